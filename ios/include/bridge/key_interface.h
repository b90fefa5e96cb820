// The engine's key interface for the SDK: password-protected key blobs (two keys in 224 bytes, one key in
// 81 bytes), the HMAC of its requests and its folding into decimal digits, and key release. Every function
// returns one of the codes below; a null output buffer asks for the size.
#pragma once

#include <stdint.h>

#include <winapi/alg_id.h>
#include <winapi/export.h>

#define BRIDGE_OK 0u
#define BRIDGE_FAILED 1u
#define BRIDGE_BAD_ARGUMENT 2u
#define BRIDGE_NO_MEMORY 3u
#define BRIDGE_BUFFER_TOO_SMALL 4u
#define BRIDGE_MALFORMED_BLOB 5u
#define BRIDGE_CHECK_MISMATCH 6u

// Derivation identifiers of the key-encryption key.
#define BRIDGE_DERIVE_STREEBOG_HMAC CALG_GR3411_2012_256_HMAC
#define BRIDGE_DERIVE_AES_CMAC 0x8014u
#define BRIDGE_DERIVE_SHA1_HMAC 0x80098004u

#define BRIDGE_TWO_KEY_BLOB_SIZE 224
#define BRIDGE_SINGLE_KEY_BLOB_SIZE 81

#ifdef __cplusplus
extern "C" {
#endif

ZT_EXPORT uint32_t exportKeys(uint64_t firstKey, uint64_t secondKey, const uint8_t *kid, int32_t kidLength,
                              const uint8_t *password, int32_t passwordLength, uint32_t derivation, uint8_t *out,
                              int32_t *size);
ZT_EXPORT uint32_t importEncryptedKeys(const uint8_t *kid, int32_t kidLength, const uint8_t *blob,
                                       const uint8_t *password, int32_t passwordLength, uint64_t *firstKey,
                                       uint64_t *secondKey);
ZT_EXPORT uint32_t importRawKeys(const uint8_t *kid, int32_t kidLength, const uint8_t *blob, uint64_t *firstKey,
                                 uint64_t *secondKey);
ZT_EXPORT uint32_t exportKey(uint64_t key, const uint8_t *kid, int32_t kidLength, const uint8_t *password,
                             int32_t passwordLength, uint32_t derivation, const uint32_t *flags, uint8_t *out,
                             int32_t *size);
ZT_EXPORT uint32_t importEncryptedKey(const uint8_t *kid, int32_t kidLength, const uint8_t *blob,
                                      const uint8_t *password, int32_t passwordLength, uint64_t *key, uint32_t *flags);
ZT_EXPORT uint32_t importRawKey(const uint8_t *kid, int32_t kidLength, const uint8_t *blob, uint64_t *key,
                                uint32_t *flags);
ZT_EXPORT uint32_t freeHandle(uint64_t key);

// The registration exchange: the transport key pair and its public-key blob, the service's key blob decrypted
// under the agreement of the two keys, the service's seed material, and nonces.
#define BRIDGE_HALVES_TOO_SMALL 234u

ZT_EXPORT uint32_t getTransportKey(uint64_t *key);
ZT_EXPORT uint32_t getPublicKeyInfo(uint64_t key, uint8_t *out, int32_t *length);
ZT_EXPORT uint32_t decryptEncryptedKey(uint64_t transportKey, const uint8_t *publicKeyBlob, int32_t publicKeyLength,
                                       const uint8_t *blob, int32_t blobLength, uint8_t *first, uint8_t *second,
                                       int32_t *halfLength);
ZT_EXPORT uint32_t addEntropy(const uint8_t *seed);
ZT_EXPORT uint32_t genNonce(uint8_t *out);

ZT_EXPORT uint32_t generateHMAC(uint64_t key, const uint8_t *data, int32_t dataLength, int32_t digits, uint8_t *out);
ZT_EXPORT uint32_t TruncateHmacValue(uint8_t *out, const uint8_t *hmac, int32_t digits);

#ifdef __cplusplus
}
#endif
