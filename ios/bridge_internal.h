// The bridge's inner functions: the shared provider context, keys from raw bytes, the keyed digests and
// PBKDF2 they rest on, and the record and blob steps of the key blobs. Not exported; the tests call them.
#pragma once

#include <stdint.h>

#include <winapi/crypt.h>

namespace zt::bridge {

constexpr DWORD kModeEcb = 2;  // KP_MODE
constexpr uint32_t kDigestCapacity = 32;
constexpr char kParamSetZ[] = "1.2.643.7.1.2.5.1.1";

// An 8-byte value of the configuration under "\\config\\Parameters\\"; false when it is missing or of another
// length.
bool ReadSetting8(const char *name, uint8_t *value);

// The context every bridge call works in; 0 when it cannot be acquired (the next provider call then fails).
HCRYPTPROV SharedContext();

}  // namespace zt::bridge

uint32_t create_transport_key(HCRYPTKEY *key);
uint32_t export_transport_public_key(HCRYPTKEY key, uint8_t *out, int32_t *length);
HCRYPTKEY create_encryption_key(HCRYPTKEY transportKey, const uint8_t *publicKeyBlob, uint32_t length);
uint32_t decrypt_encrypted_keys(HCRYPTKEY agreementKey, const uint8_t *blob, uint32_t length, uint8_t *first,
                                uint8_t *second, int32_t *halfLength);
uint32_t add_entropy_internal(const uint8_t *seed, uint32_t length);
uint32_t generate_random(uint8_t *out, uint32_t length);

uint32_t SetSymKey(ALG_ID algorithm, const uint8_t *bytes, uint32_t length, HCRYPTKEY *key);
HCRYPTKEY create_KEK(const uint8_t *kid, uint32_t kidLength, const uint8_t *password, uint32_t passwordLength,
                     uint32_t derivation);
uint32_t aes_crypt_internal(HCRYPTKEY key, uint8_t *data, uint32_t length, bool encrypt);
uint32_t calc_hash_internal(HCRYPTKEY key, uint32_t identifier, const uint8_t *data, uint32_t length, uint8_t *out);
uint32_t calc_pbkdf2_internal(uint32_t identifier, const uint8_t *salt, uint32_t saltLength, const uint8_t *password,
                              uint32_t passwordLength, uint32_t iterations, uint8_t *out, uint32_t outLength);
uint32_t export_key_to_blob(HCRYPTKEY key, HCRYPTKEY kek, uint8_t *record, uint8_t *check);
uint32_t import_key_from_blob(HCRYPTKEY *key, HCRYPTKEY kek, const uint8_t *record, const uint8_t *check,
                              uint8_t version);
uint32_t export_key_to_blob_with_protection_flags(HCRYPTKEY key, HCRYPTKEY kek, const uint32_t *flags, uint8_t *out);
uint32_t import_key_from_blob_with_protection_flags(HCRYPTKEY *key, uint32_t *flags, HCRYPTKEY kek,
                                                    const uint8_t *blob);
