// The password-protected key blobs: keys from raw bytes, the key-encryption key derived by PBKDF2 from
// the kid and the password, the two-key blob (AES-128 records with their CMAC) and the single-key blob
// (the provider's simple blob, the flags word and a GOST 28147-89 MAC).
#include <cstring>

#include <openssl/crypto.h>
#include <secmem/secmem.h>
#include <support/registry.h>

#include "bridge/key_interface.h"
#include "bridge_internal.h"
#include "handles.h"

using namespace zt::bridge;

namespace {

constexpr uint32_t kIterations = 100;
constexpr uint32_t kKeyValueLength = 32;
constexpr uint32_t kSimpleBlobLength = 73;
constexpr uint32_t kSimpleBlobKeyOffset = 24;
constexpr uint32_t kFlagsOffset = 73;
constexpr uint32_t kMacOffset = 77;
constexpr uint32_t kMacLength = 4;
constexpr uint32_t kCheckLength = 16;
constexpr uint32_t kHeaderLength = 16;
constexpr uint8_t kHeaderTag = 0x11;
constexpr uint8_t kWrittenVersion = 3;
constexpr DWORD kZeroPadding = 3;  // KP_PADDING
constexpr char kRawPasswordSetting[] = "\\config\\Parameters\\BridgeRawKeyPassword";

void PutWord(uint8_t *at, uint32_t value) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}
uint32_t Word(const uint8_t *at) { return at[0] | at[1] << 8 | at[2] << 16 | static_cast<uint32_t>(at[3]) << 24; }

// Records are whole AES blocks: ECB with zero padding keeps their length.
bool SetEcbZeroPadding(HCRYPTKEY key) {
    return CryptSetKeyParam(key, KP_MODE, reinterpret_cast<const BYTE *>(&kModeEcb), 0) &&
           CryptSetKeyParam(key, KP_PADDING, reinterpret_cast<const BYTE *>(&kZeroPadding), 0);
}

bool SetAlgorithm(HCRYPTKEY key, ALG_ID algorithm) {
    return CryptSetKeyParam(key, KP_ALGID, reinterpret_cast<const BYTE *>(&algorithm), 0);
}

void WriteHeader(uint8_t *at, uint32_t derivation) {
    std::memset(at, 0, kHeaderLength);
    at[0] = kHeaderTag;
    at[1] = kWrittenVersion;
    PutWord(at + 4, CALG_GR3411_2012_256_HMAC);
    PutWord(at + 8, CALG_AES_128);
    PutWord(at + 12, derivation);
}

bool HeaderValid(const uint8_t *at) {
    const uint32_t derivation = Word(at + 12);
    return at[0] == kHeaderTag && (at[1] == 2 || at[1] == 3) && at[2] == 0 && at[3] == 0 &&
           Word(at + 4) == CALG_GR3411_2012_256_HMAC && Word(at + 8) == CALG_AES_128 &&
           (derivation == BRIDGE_DERIVE_SHA1_HMAC || derivation == BRIDGE_DERIVE_AES_CMAC);
}

// The value of a GOST 28147-89 key, read back through its simple blob under a temporary key.
uint32_t ExtractKeyValue(HCRYPTKEY key, uint8_t *value) {
    KeyObject wrap;
    if (!CryptGenKey(SharedContext(), CALG_G28147, CRYPT_EXPORTABLE, wrap.out()) ||
        !SetAlgorithm(wrap.get(), CALG_SIMPLE_EXPORT))
        return BRIDGE_FAILED;
    DWORD length = 0;
    if (!CryptExportKey(key, wrap.get(), SIMPLEBLOB, 0, nullptr, &length) || length != kSimpleBlobLength)
        return BRIDGE_FAILED;
    uint8_t blob[kSimpleBlobLength] = {};
    const DWORD mode = kModeEcb;
    bool done = CryptExportKey(key, wrap.get(), SIMPLEBLOB, 0, blob, &length) &&
                CryptSetKeyParam(wrap.get(), KP_MODE, reinterpret_cast<const BYTE *>(&mode), 0) &&
                SetAlgorithm(wrap.get(), CALG_G28147);
    DWORD decrypted = kKeyValueLength;
    done = done && CryptDecrypt(wrap.get(), 0, FALSE, 0, blob + kSimpleBlobKeyOffset, &decrypted) &&
           decrypted == kKeyValueLength;
    if (done) std::memcpy(value, blob + kSimpleBlobKeyOffset, kKeyValueLength);
    zt::SecureWipe(blob, sizeof blob);
    return done ? BRIDGE_OK : BRIDGE_FAILED;
}

uint32_t KeyAlgorithm(HCRYPTKEY key, ALG_ID *algorithm) {
    DWORD length = sizeof *algorithm;
    return CryptGetKeyParam(key, KP_ALGID, reinterpret_cast<BYTE *>(algorithm), &length, 0) ? BRIDGE_OK : BRIDGE_FAILED;
}

// The raw-key password of the configuration, read at each call; empty when it is not set.
zt::SecretBytes RawPassword() {
    constexpr DWORD kMaxPassword = 256;
    zt::SecretBytes buffer(kMaxPassword);
    DWORD size = kMaxPassword;
    if (support_registry_get_hex(kRawPasswordSetting, &size, buffer.data()) != 0 || size == 0 || size > kMaxPassword)
        return {};
    zt::SecretBytes password(size);
    std::memcpy(password.data(), buffer.data(), size);
    return password;
}

}  // namespace

uint32_t SetSymKey(ALG_ID algorithm, const uint8_t *bytes, uint32_t length, HCRYPTKEY *key) {
    if (key == nullptr || length > 64 || (length != 0 && bytes == nullptr)) return BRIDGE_FAILED;
    ALG_ID hashAlgorithm = 0;
    DWORD flags = 0;
    if (algorithm == CALG_AES_128 || algorithm == CALG_GENERIC_SECRET) {
        hashAlgorithm = CALG_SHA_512;
        flags = (length * 8) << 16;
    } else if (algorithm == CALG_G28147) {
        hashAlgorithm = CALG_GR3411_2012_512;
        flags = CRYPT_EXPORTABLE;
    } else {
        return BRIDGE_FAILED;
    }
    HashObject hash;
    if (!CryptCreateHash(SharedContext(), hashAlgorithm, 0, 0, hash.out())) return BRIDGE_FAILED;
    uint8_t value[64] = {};
    if (length != 0) std::memcpy(value, bytes, length);
    const bool set = CryptSetHashParam(hash.get(), HP_HASHVAL, value, 0);
    zt::SecureWipe(value, sizeof value);
    KeyObject made;
    if (!set || !CryptDeriveKey(SharedContext(), algorithm, hash.get(), flags, made.out())) return BRIDGE_FAILED;
    if (algorithm == CALG_G28147 &&
        !CryptSetKeyParam(made.get(), KP_CIPHEROID, reinterpret_cast<const BYTE *>(kParamSetZ), 0))
        return BRIDGE_FAILED;
    *key = made.release();
    return BRIDGE_OK;
}

HCRYPTKEY create_KEK(const uint8_t *kid, uint32_t kidLength, const uint8_t *password, uint32_t passwordLength,
                     uint32_t derivation) {
    ALG_ID algorithm = 0;
    uint32_t length = 0;
    switch (derivation) {
    case BRIDGE_DERIVE_STREEBOG_HMAC:
        algorithm = CALG_G28147, length = 32;
        break;
    case BRIDGE_DERIVE_AES_CMAC:
    case BRIDGE_DERIVE_SHA1_HMAC:
        algorithm = CALG_AES_128, length = 16;
        break;
    default:
        return 0;
    }
    uint8_t derived[32] = {};
    HCRYPTKEY key = 0;
    if (calc_pbkdf2_internal(derivation, kid, kidLength, password, passwordLength, kIterations, derived, length) != 0 ||
        SetSymKey(algorithm, derived, length, &key) != 0)
        key = 0;
    zt::SecureWipe(derived, sizeof derived);
    return key;
}

uint32_t aes_crypt_internal(HCRYPTKEY key, uint8_t *data, uint32_t length, bool encrypt) {
    if (key == 0 || data == nullptr || length % 16 != 0) return BRIDGE_BAD_ARGUMENT;
    ALG_ID algorithm = 0;
    DWORD mode = 0, size = sizeof mode;
    if (KeyAlgorithm(key, &algorithm) != 0 || algorithm != CALG_AES_128 ||
        !CryptGetKeyParam(key, KP_MODE, reinterpret_cast<BYTE *>(&mode), &size, 0) || mode != kModeEcb)
        return BRIDGE_BAD_ARGUMENT;
    DWORD done = length;
    const bool ok =
        encrypt ? CryptEncrypt(key, 0, TRUE, 0, data, &done, length) : CryptDecrypt(key, 0, TRUE, 0, data, &done);
    return ok && done == length ? BRIDGE_OK : BRIDGE_FAILED;
}

uint32_t export_key_to_blob(HCRYPTKEY key, HCRYPTKEY kek, uint8_t *record, uint8_t *check) {
    ALG_ID algorithm = 0;
    if (KeyAlgorithm(key, &algorithm) != 0) return BRIDGE_FAILED;
    if (algorithm != CALG_G28147) return BRIDGE_BAD_ARGUMENT;
    zt::SecretBytes plain(2 * kKeyValueLength);
    uint8_t *mask = plain.data() + kKeyValueLength;
    if (ExtractKeyValue(key, plain.data()) != 0 || !CryptGenRandom(SharedContext(), kKeyValueLength, mask))
        return BRIDGE_FAILED;
    for (uint32_t i = 0; i < kKeyValueLength; ++i) plain.data()[i] ^= mask[i];
    uint8_t digest[kDigestCapacity] = {};
    if (calc_hash_internal(kek, BRIDGE_DERIVE_AES_CMAC, plain.data(), 2 * kKeyValueLength, digest) != 0)
        return BRIDGE_FAILED;
    std::memcpy(check, digest, kCheckLength);
    std::memcpy(record, plain.data(), 2 * kKeyValueLength);
    return aes_crypt_internal(kek, record, 2 * kKeyValueLength, true) == 0 ? BRIDGE_OK : BRIDGE_FAILED;
}

uint32_t import_key_from_blob(HCRYPTKEY *key, HCRYPTKEY kek, const uint8_t *record, const uint8_t *check,
                              uint8_t version) {
    const uint32_t recordLength = version == 3 ? 2 * kKeyValueLength : kKeyValueLength;
    zt::SecretBytes plain;
    try {
        plain.resize(recordLength);
    } catch (const std::bad_alloc &) {
        return BRIDGE_NO_MEMORY;
    }
    std::memcpy(plain.data(), record, recordLength);
    if (aes_crypt_internal(kek, plain.data(), recordLength, false) != 0) return BRIDGE_FAILED;
    uint8_t digest[kDigestCapacity] = {};
    if (calc_hash_internal(kek, BRIDGE_DERIVE_AES_CMAC, plain.data(), recordLength, digest) != 0) return BRIDGE_FAILED;
    if (CRYPTO_memcmp(digest, check, kCheckLength) != 0) return BRIDGE_CHECK_MISMATCH;
    if (version == 3)
        for (uint32_t i = 0; i < kKeyValueLength; ++i) plain.data()[i] ^= plain.data()[kKeyValueLength + i];
    return SetSymKey(CALG_G28147, plain.data(), kKeyValueLength, key) == 0 ? BRIDGE_OK : BRIDGE_FAILED;
}

uint32_t export_key_to_blob_with_protection_flags(HCRYPTKEY key, HCRYPTKEY kek, const uint32_t *flags, uint8_t *out) {
    ALG_ID algorithm = 0;
    if (KeyAlgorithm(key, &algorithm) != 0 || algorithm != CALG_G28147 || !SetAlgorithm(kek, CALG_SIMPLE_EXPORT))
        return BRIDGE_FAILED;
    DWORD length = 0;
    if (!CryptExportKey(key, kek, SIMPLEBLOB, 0, nullptr, &length) || length != kSimpleBlobLength ||
        !CryptExportKey(key, kek, SIMPLEBLOB, 0, out, &length))
        return BRIDGE_FAILED;
    PutWord(out + kFlagsOffset, *flags);
    uint8_t digest[kDigestCapacity] = {};
    if (!SetAlgorithm(kek, CALG_G28147) || calc_hash_internal(kek, CALG_G28147_IMIT, out, kMacOffset, digest) != 0)
        return BRIDGE_FAILED;
    std::memcpy(out + kMacOffset, digest, kMacLength);
    return BRIDGE_OK;
}

uint32_t import_key_from_blob_with_protection_flags(HCRYPTKEY *key, uint32_t *flags, HCRYPTKEY kek,
                                                    const uint8_t *blob) {
    uint8_t digest[kDigestCapacity] = {};
    if (!SetAlgorithm(kek, CALG_G28147) || calc_hash_internal(kek, CALG_G28147_IMIT, blob, kMacOffset, digest) != 0)
        return BRIDGE_FAILED;
    if (CRYPTO_memcmp(digest, blob + kMacOffset, kMacLength) != 0) return BRIDGE_CHECK_MISMATCH;
    KeyObject imported;
    if (!SetAlgorithm(kek, CALG_SIMPLE_EXPORT) ||
        !CryptImportKey(SharedContext(), blob, kSimpleBlobLength, kek, CRYPT_EXPORTABLE, imported.out()) ||
        !CryptSetKeyParam(imported.get(), KP_CIPHEROID, reinterpret_cast<const BYTE *>(kParamSetZ), 0))
        return BRIDGE_FAILED;
    *key = imported.release();
    *flags = Word(blob + kFlagsOffset);
    return BRIDGE_OK;
}

uint32_t exportKeys(uint64_t firstKey, uint64_t secondKey, const uint8_t *kid, int32_t kidLength,
                    const uint8_t *password, int32_t passwordLength, uint32_t derivation, uint8_t *out, int32_t *size) {
    if (out == nullptr) {
        if (size == nullptr) return BRIDGE_BAD_ARGUMENT;
        *size = BRIDGE_TWO_KEY_BLOB_SIZE;
        return BRIDGE_OK;
    }
    if (size == nullptr || firstKey == 0 || secondKey == 0 || kid == nullptr || password == nullptr || kidLength < 0 ||
        passwordLength < 0 || (derivation != BRIDGE_DERIVE_AES_CMAC && derivation != BRIDGE_DERIVE_SHA1_HMAC))
        return BRIDGE_BAD_ARGUMENT;
    if (*size < BRIDGE_TWO_KEY_BLOB_SIZE) {
        *size = BRIDGE_TWO_KEY_BLOB_SIZE;
        return BRIDGE_BUFFER_TOO_SMALL;
    }
    KeyObject kek(create_KEK(kid, kidLength, password, passwordLength, derivation));
    std::memset(out, 0, BRIDGE_TWO_KEY_BLOB_SIZE);
    if (kek.get() == 0) return BRIDGE_FAILED;
    if (!SetEcbZeroPadding(kek.get())) return BRIDGE_FAILED;
    WriteHeader(out, derivation);
    WriteHeader(out + 112, derivation);
    uint32_t result = export_key_to_blob(static_cast<HCRYPTKEY>(firstKey), kek.get(), out + 32, out + 96);
    if (result == BRIDGE_OK)
        result = export_key_to_blob(static_cast<HCRYPTKEY>(secondKey), kek.get(), out + 144, out + 208);
    if (result != BRIDGE_OK) {
        std::memset(out, 0, BRIDGE_TWO_KEY_BLOB_SIZE);
        return result == BRIDGE_BAD_ARGUMENT ? BRIDGE_BAD_ARGUMENT : BRIDGE_FAILED;
    }
    return BRIDGE_OK;
}

uint32_t importEncryptedKeys(const uint8_t *kid, int32_t kidLength, const uint8_t *blob, const uint8_t *password,
                             int32_t passwordLength, uint64_t *firstKey, uint64_t *secondKey) {
    if (kid == nullptr || blob == nullptr || password == nullptr || firstKey == nullptr || secondKey == nullptr ||
        kidLength < 0 || passwordLength < 0)
        return BRIDGE_BAD_ARGUMENT;
    const uint8_t version = blob[1];
    const uint32_t second = version == 2 ? 80 : 112;
    if (!HeaderValid(blob) || !HeaderValid(blob + second)) return BRIDGE_MALFORMED_BLOB;
    KeyObject kek(create_KEK(kid, kidLength, password, passwordLength, Word(blob + 12)));
    if (kek.get() == 0 || !SetEcbZeroPadding(kek.get())) return BRIDGE_FAILED;
    const uint32_t recordLength = version == 3 ? 64 : 32;
    KeyObject first, other;
    uint32_t result = import_key_from_blob(first.out(), kek.get(), blob + 32, blob + 32 + recordLength, version);
    if (result != BRIDGE_OK) return result;
    result =
        import_key_from_blob(other.out(), kek.get(), blob + second + 32, blob + second + 32 + recordLength, version);
    if (result != BRIDGE_OK) return result;
    *firstKey = first.release();
    *secondKey = other.release();
    return BRIDGE_OK;
}

uint32_t importRawKeys(const uint8_t *kid, int32_t kidLength, const uint8_t *blob, uint64_t *firstKey,
                       uint64_t *secondKey) {
    if (kid == nullptr || blob == nullptr || firstKey == nullptr || secondKey == nullptr) return BRIDGE_BAD_ARGUMENT;
    const zt::SecretBytes password = RawPassword();
    if (password.size() == 0) return BRIDGE_FAILED;
    return importEncryptedKeys(kid, kidLength, blob, password.data(), static_cast<int32_t>(password.size()), firstKey,
                               secondKey);
}

uint32_t exportKey(uint64_t key, const uint8_t *kid, int32_t kidLength, const uint8_t *password, int32_t passwordLength,
                   uint32_t derivation, const uint32_t *flags, uint8_t *out, int32_t *size) {
    if (out == nullptr) {
        if (size == nullptr) return BRIDGE_BAD_ARGUMENT;
        *size = BRIDGE_SINGLE_KEY_BLOB_SIZE;
        return BRIDGE_OK;
    }
    if (size == nullptr || key == 0 || kid == nullptr || password == nullptr || flags == nullptr || kidLength < 0 ||
        passwordLength < 0 || derivation != BRIDGE_DERIVE_STREEBOG_HMAC)
        return BRIDGE_BAD_ARGUMENT;
    if (*size <= BRIDGE_SINGLE_KEY_BLOB_SIZE - 1) {
        *size = BRIDGE_SINGLE_KEY_BLOB_SIZE;
        return BRIDGE_BUFFER_TOO_SMALL;
    }
    KeyObject kek(create_KEK(kid, kidLength, password, passwordLength, derivation));
    std::memset(out, 0, BRIDGE_SINGLE_KEY_BLOB_SIZE);
    if (kek.get() == 0) return BRIDGE_FAILED;
    if (export_key_to_blob_with_protection_flags(static_cast<HCRYPTKEY>(key), kek.get(), flags, out) != 0) {
        std::memset(out, 0, BRIDGE_SINGLE_KEY_BLOB_SIZE);
        return BRIDGE_FAILED;
    }
    return BRIDGE_OK;
}

uint32_t importEncryptedKey(const uint8_t *kid, int32_t kidLength, const uint8_t *blob, const uint8_t *password,
                            int32_t passwordLength, uint64_t *key, uint32_t *flags) {
    if (kid == nullptr || blob == nullptr || password == nullptr || key == nullptr || flags == nullptr ||
        kidLength < 0 || passwordLength < 0)
        return BRIDGE_BAD_ARGUMENT;
    KeyObject kek(create_KEK(kid, kidLength, password, passwordLength, BRIDGE_DERIVE_STREEBOG_HMAC));
    if (kek.get() == 0) return BRIDGE_FAILED;
    HCRYPTKEY made = 0;
    uint32_t word = 0;
    const uint32_t result = import_key_from_blob_with_protection_flags(&made, &word, kek.get(), blob);
    if (result != BRIDGE_OK) return result;
    *key = made;
    *flags = word;
    return BRIDGE_OK;
}

uint32_t importRawKey(const uint8_t *kid, int32_t kidLength, const uint8_t *blob, uint64_t *key, uint32_t *flags) {
    if (kid == nullptr || blob == nullptr || key == nullptr || flags == nullptr) return BRIDGE_BAD_ARGUMENT;
    const zt::SecretBytes password = RawPassword();
    if (password.size() == 0) return BRIDGE_FAILED;
    return importEncryptedKey(kid, kidLength, blob, password.data(), static_cast<int32_t>(password.size()), key, flags);
}

uint32_t freeHandle(uint64_t key) {
    if (key == 0) return BRIDGE_BAD_ARGUMENT;
    return CryptDestroyKey(static_cast<HCRYPTKEY>(key)) ? BRIDGE_OK : BRIDGE_FAILED;
}
