// The registration exchange: the transport key pair, the service's key blob decrypted under the agreement of
// the transport key with the service's key, the service's seed material handed to the random generator as a
// wrapped seed blob, and nonces.
#include <cstring>
#include <new>
#include <string>

#include <secmem/secmem.h>
#include <support/registry.h>

#include "bridge/key_interface.h"
#include "bridge_internal.h"
#include "handles.h"

using namespace zt::bridge;

namespace {

constexpr DWORD kModeCounter = 3;
constexpr DWORD kZeroPadding = 3;
constexpr DWORD kMacStartVector = 8;  // hash parameter of a GOST 28147-89 MAC object
constexpr uint32_t kSeedLength = 32;
constexpr uint32_t kSeedBlobLength = 115;
constexpr uint32_t kSimpleBlobMagic = 0x374A51FD;
constexpr uint8_t kParamSetA[] = {0x30, 0x09, 0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x1F, 0x01};
constexpr char kParamSetAOid[] = "1.2.643.2.2.31.1";
constexpr char kSeedKeySetting[] = "\\config\\Parameters\\RandomBlobKey";

void PutWord(uint8_t *at, uint32_t value) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}

// The key that wraps the seed blob: the configured value parameter 100 unwraps with, through a hash object.
HCRYPTKEY SeedBlobKey() {
    uint8_t value[32] = {};
    DWORD size = sizeof value;
    HashObject hash;
    KeyObject key;
    const bool made = support_registry_get_hex(kSeedKeySetting, &size, value) == 0 && size == sizeof value &&
                      CryptCreateHash(SharedContext(), CALG_GR3411, 0, 0, hash.out()) &&
                      CryptSetHashParam(hash.get(), HP_HASHVAL, value, 0) &&
                      CryptDeriveKey(SharedContext(), CALG_G28147, hash.get(), 0, key.out()) &&
                      CryptSetKeyParam(key.get(), KP_CIPHEROID, reinterpret_cast<const BYTE *>(kParamSetAOid), 0);
    zt::SecureWipe(value, sizeof value);
    return made ? key.release() : 0;
}

}  // namespace

bool zt::bridge::ReadSetting8(const char *name, uint8_t *value) {
    const std::string path = std::string("\\config\\Parameters\\") + name;
    uint8_t buffer[16] = {};
    DWORD size = sizeof buffer;
    if (support_registry_get_hex(path.c_str(), &size, buffer) != 0 || size != 8) return false;
    std::memcpy(value, buffer, 8);
    return true;
}

uint32_t create_transport_key(HCRYPTKEY *key) {
    return CryptGenKey(SharedContext(), CALG_DH_GR3410_12_256_EPHEM, 0, key) ? BRIDGE_OK : BRIDGE_FAILED;
}

uint32_t export_transport_public_key(HCRYPTKEY key, uint8_t *out, int32_t *length) {
    DWORD size = 0;
    if (!CryptExportKey(key, 0, PUBLICKEYBLOB, 0, nullptr, &size)) return BRIDGE_FAILED;
    if (out == nullptr) {
        *length = static_cast<int32_t>(size);
        return BRIDGE_OK;
    }
    if (*length < static_cast<int32_t>(size)) {
        *length = static_cast<int32_t>(size);
        return BRIDGE_BUFFER_TOO_SMALL;
    }
    if (!CryptExportKey(key, 0, PUBLICKEYBLOB, 0, out, &size)) return BRIDGE_FAILED;
    *length = static_cast<int32_t>(size);
    return BRIDGE_OK;
}

HCRYPTKEY create_encryption_key(HCRYPTKEY transportKey, const uint8_t *publicKeyBlob, uint32_t length) {
    uint8_t ukm[8] = {}, startVector[8] = {};
    if (!ReadSetting8("BridgeAgreementUkm", ukm) || !ReadSetting8("BridgeCounterStartVector", startVector)) return 0;
    const ALG_ID cipher = CALG_G28147;
    KeyObject key;
    if (!CryptImportKey(SharedContext(), publicKeyBlob, length, transportKey, 0, key.out()) ||
        !CryptSetKeyParam(key.get(), KP_IV, ukm, 0) ||
        !CryptSetKeyParam(key.get(), KP_ALGID, reinterpret_cast<const BYTE *>(&cipher), 0) ||
        !CryptSetKeyParam(key.get(), KP_MODE, reinterpret_cast<const BYTE *>(&kModeCounter), 0) ||
        !CryptSetKeyParam(key.get(), KP_IV, startVector, 0))
        return 0;
    return key.release();
}

uint32_t decrypt_encrypted_keys(HCRYPTKEY agreementKey, const uint8_t *blob, uint32_t length, uint8_t *first,
                                uint8_t *second, int32_t *halfLength) {
    zt::SecretBytes plain;
    try {
        plain.resize(length);
    } catch (const std::bad_alloc &) {
        return BRIDGE_NO_MEMORY;
    }
    if (length != 0) std::memcpy(plain.data(), blob, length);
    DWORD done = length;
    if (!CryptDecrypt(agreementKey, 0, TRUE, 0, plain.data(), &done)) return BRIDGE_FAILED;
    const DWORD half = done / 2;
    std::memcpy(first, plain.data(), half);
    std::memcpy(second, plain.data() + half, half);
    *halfLength = static_cast<int32_t>(half);
    return BRIDGE_OK;
}

uint32_t add_entropy_internal(const uint8_t *seed, uint32_t length) {
    if (seed == nullptr || length != kSeedLength) return BRIDGE_FAILED;
    uint8_t drawn[4] = {};
    DWORD state = 0, size = sizeof state;
    if (!CryptGenRandom(SharedContext(), sizeof drawn, drawn) ||
        !CryptGetProvParam(SharedContext(), PP_ROOT_GENERATOR_COUNTER, reinterpret_cast<BYTE *>(&state), &size, 0))
        return BRIDGE_FAILED;
    // The generator draws nothing from outside seed material while its state word says it needs none.
    if (state == 0) return BRIDGE_OK;

    uint8_t ukm[8] = {};
    if (!ReadSetting8("BridgeSeedBlobUkm", ukm)) return BRIDGE_FAILED;
    KeyObject key(SeedBlobKey());
    HashObject mac;
    if (key.get() == 0 || !CryptCreateHash(SharedContext(), CALG_G28147_IMIT, key.get(), 0, mac.out()) ||
        !CryptSetKeyParam(key.get(), KP_MODE, reinterpret_cast<const BYTE *>(&kModeEcb), 0) ||
        !CryptSetKeyParam(key.get(), KP_PADDING, reinterpret_cast<const BYTE *>(&kZeroPadding), 0) ||
        !CryptSetHashParam(mac.get(), kMacStartVector, ukm, 0))
        return BRIDGE_FAILED;
    zt::SecretBytes blob(kSeedBlobLength);
    uint8_t *at = blob.data();
    at[0] = SIMPLEBLOB;
    at[1] = 0x20;
    PutWord(at + 4, CALG_G28147);
    PutWord(at + 8, kSimpleBlobMagic);
    PutWord(at + 12, CALG_G28147);
    std::memcpy(at + 16, ukm, sizeof ukm);
    std::memcpy(at + 24, seed, kSeedLength);
    DWORD done = kSeedLength, macLength = 4;
    if (!CryptEncrypt(key.get(), mac.get(), TRUE, 0, at + 24, &done, kSeedLength) || done != kSeedLength ||
        !CryptGetHashParam(mac.get(), HP_HASHVAL, at + 56, &macLength, 0))
        return BRIDGE_FAILED;
    std::memcpy(at + 60, kParamSetA, sizeof kParamSetA);
    CRYPT_DATA_BLOB data{kSeedBlobLength, at};
    if (!CryptSetProvParam(SharedContext(), PP_RANDOM_KEY_BLOB, reinterpret_cast<const BYTE *>(&data), 0))
        return BRIDGE_FAILED;

    HCRYPTPROV second = 0;
    if (!CryptAcquireContextA(&second, nullptr, nullptr, PROV_GOST_2012_256, CRYPT_VERIFYCONTEXT | CRYPT_SILENT))
        return BRIDGE_FAILED;
    KeyObject pair;
    const bool made = CryptGenKey(SharedContext(), CALG_GR3410EL_12_256, 0, pair.out());
    CryptReleaseContext(second, 0);
    return made ? BRIDGE_OK : BRIDGE_FAILED;
}

uint32_t generate_random(uint8_t *out, uint32_t length) {
    return CryptGenRandom(SharedContext(), length, out) ? BRIDGE_OK : BRIDGE_FAILED;
}

uint32_t getTransportKey(uint64_t *key) {
    if (key == nullptr) return BRIDGE_BAD_ARGUMENT;
    HCRYPTKEY made = 0;
    if (create_transport_key(&made) != BRIDGE_OK) return BRIDGE_FAILED;
    *key = made;
    return BRIDGE_OK;
}

uint32_t getPublicKeyInfo(uint64_t key, uint8_t *out, int32_t *length) {
    if (key == 0 || length == nullptr) return BRIDGE_BAD_ARGUMENT;
    return export_transport_public_key(static_cast<HCRYPTKEY>(key), out, length);
}

uint32_t decryptEncryptedKey(uint64_t transportKey, const uint8_t *publicKeyBlob, int32_t publicKeyLength,
                             const uint8_t *blob, int32_t blobLength, uint8_t *first, uint8_t *second,
                             int32_t *halfLength) {
    if (transportKey == 0 || publicKeyBlob == nullptr || blob == nullptr || halfLength == nullptr ||
        publicKeyLength < 0 || blobLength < 0 || blobLength % 2 != 0)
        return BRIDGE_BAD_ARGUMENT;
    if (first == nullptr || second == nullptr || *halfLength < blobLength / 2) {
        const bool query = first == nullptr || second == nullptr;
        *halfLength = blobLength / 2;
        return query ? BRIDGE_OK : BRIDGE_HALVES_TOO_SMALL;
    }
    KeyObject key(create_encryption_key(static_cast<HCRYPTKEY>(transportKey), publicKeyBlob,
                                        static_cast<uint32_t>(publicKeyLength)));
    if (key.get() == 0) return BRIDGE_FAILED;
    const uint32_t result =
        decrypt_encrypted_keys(key.get(), blob, static_cast<uint32_t>(blobLength), first, second, halfLength);
    return CryptDestroyKey(key.release()) ? result : BRIDGE_FAILED;
}

uint32_t addEntropy(const uint8_t *seed) {
    return seed == nullptr ? BRIDGE_FAILED : add_entropy_internal(seed, kSeedLength);
}

uint32_t genNonce(uint8_t *out) {
    if (out == nullptr) return BRIDGE_BAD_ARGUMENT;
    return generate_random(out, kSeedLength);
}
