// A stand-in for the platform's secure key store: software P-256 keys behind a SecKey-style
// interface, access-control records, and the platform's one ECIES algorithm. The keys live in
// ordinary process memory; nothing here gives hardware isolation.
//
// Key references are counted (`SecKeyRef`). A private key's scalar never leaves this layer and
// the keychain beside it: there is no accessor, its external representation fails, and it is
// wiped when the last reference goes. Every key carries its public half as an `EVP_PKEY`, which
// the SDK's key helpers read.
#pragma once

#include <openssl/types.h>
#include <secmem/secmem.h>

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace securekey {

using Bytes = std::vector<std::uint8_t>;
using OSStatus = std::int32_t;

// The result codes this layer and the keychain report.
inline constexpr OSStatus errSecSuccess = 0;
inline constexpr OSStatus errSecUnimplemented = -4;
inline constexpr OSStatus errSecIO = -36;
inline constexpr OSStatus errSecParam = -50;
inline constexpr OSStatus errSecAllocate = -108;
inline constexpr OSStatus errSecUserCanceled = -128;
inline constexpr OSStatus errSecNotAvailable = -25291;
inline constexpr OSStatus errSecDuplicateItem = -25299;
inline constexpr OSStatus errSecItemNotFound = -25300;
inline constexpr OSStatus errSecDecode = -26275;

// A platform error object: a result code with a readable description (never carrying secrets).
class Error : public std::exception {
public:
    Error(OSStatus code, std::string description) : code_(code), description_(std::move(description)) {}

    // The domain of result codes of the security layer.
    static constexpr std::string_view domain = "OSStatus";
    OSStatus code() const { return code_; }
    const std::string &localizedDescription() const { return description_; }
    const char *what() const noexcept override { return description_.c_str(); }

private:
    OSStatus code_;
    std::string description_;
};

// When an item may be used. Recorded with keys and items; nothing here enforces it.
enum class Accessibility {
    whenUnlocked,
    afterFirstUnlock,
    always,
    whenPasscodeSetThisDeviceOnly,
    whenUnlockedThisDeviceOnly,
    afterFirstUnlockThisDeviceOnly,
    alwaysThisDeviceOnly,
};

// The stable text of an accessibility class (as stored), and back.
std::string_view accessibilityName(Accessibility accessibility);
std::optional<Accessibility> accessibilityFromName(std::string_view name);

// The flags of an access-control object, with the platform's values.
namespace AccessControlFlags {
inline constexpr std::uint64_t userPresence = 1u << 0;
inline constexpr std::uint64_t biometryAny = 1u << 1;
inline constexpr std::uint64_t biometryCurrentSet = 1u << 3;
inline constexpr std::uint64_t devicePasscode = 1u << 4;
inline constexpr std::uint64_t watch = 1u << 5;
inline constexpr std::uint64_t or_ = 1u << 14;
inline constexpr std::uint64_t and_ = 1u << 15;
inline constexpr std::uint64_t privateKeyUsage = 1u << 30;
inline constexpr std::uint64_t applicationPassword = 1ull << 31;
}  // namespace AccessControlFlags

// An access-control record: kept with a key, not enforced.
struct AccessControl {
    Accessibility protection = Accessibility::whenUnlocked;
    std::uint64_t flags = 0;
    bool operator==(const AccessControl &) const = default;
};

// Makes an access-control record; unknown flags are refused with errSecParam.
std::optional<AccessControl> SecAccessControlCreateWithFlags(Accessibility protection, std::uint64_t flags,
                                                             std::optional<Error> *error = nullptr);

enum class KeyType { ecSecPrimeRandom };
enum class KeyClass { publicKey, privateKey };
enum class KeyOperationType { encrypt, decrypt };

enum class SecKeyAlgorithm {
    // Fresh ephemeral P-256 key, cofactor ECDH, ANS X9.63 KDF with SHA-256 over the shared
    // x-coordinate with the 65-byte ephemeral point as shared information, AES-128-GCM with a
    // 16-byte all-zero IV; output point || ciphertext || 16-byte tag.
    eciesEncryptionCofactorX963SHA256AESGCM,
    // Named so that callers can ask; not supported here.
    eciesEncryptionStandardVariableIVX963SHA256AESGCM,
};

class SecKey;
using SecKeyRef = std::shared_ptr<const SecKey>;

// A P-256 key. A private key holds its scalar privately; every key holds its public half.
class SecKey {
public:
    ~SecKey();
    SecKey(const SecKey &) = delete;
    SecKey &operator=(const SecKey &) = delete;

    KeyType keyType() const { return KeyType::ecSecPrimeRandom; }
    int sizeInBits() const { return 256; }
    KeyClass keyClass() const { return private_ ? KeyClass::privateKey : KeyClass::publicKey; }
    // The public half, for the SDK's key helpers (SPKI, external representation).
    const EVP_PKEY *publicHalf() const { return public_; }

private:
    friend struct KeyAccess;
    SecKey(EVP_PKEY *publicHalf, EVP_PKEY *privateKey) : public_(publicHalf), private_(privateKey) {}

    EVP_PKEY *public_;
    EVP_PKEY *private_;  // null for a public key
};

// A fresh P-256 private key (not stored anywhere).
SecKeyRef SecKeyGenerateRandomPrivateKey(std::optional<Error> *error = nullptr);

// The public key of a key (itself for a public key).
SecKeyRef SecKeyCopyPublicKey(const SecKeyRef &key);

// The uncompressed public point 0x04 || X || Y of a public key; a private key has none here
// (errSecUnimplemented).
std::optional<Bytes> SecKeyCopyExternalRepresentation(const SecKeyRef &key, std::optional<Error> *error = nullptr);

// Whether `key` can do `operation` with `algorithm`: encryption with a public key, decryption
// with a private one, and only with the cofactor ECIES algorithm.
bool SecKeyIsAlgorithmSupported(const SecKeyRef &key, KeyOperationType operation, SecKeyAlgorithm algorithm);

std::optional<Bytes> SecKeyCreateEncryptedData(const SecKeyRef &key, SecKeyAlgorithm algorithm,
                                               std::span<const std::uint8_t> plaintext,
                                               std::optional<Error> *error = nullptr);

// Checks the length, the ephemeral point (on the curve, not infinity) and the tag before any
// plaintext is returned. The plaintext is a secret (a wrapped key): it comes in its wiping holder.
std::optional<zt::SecretBytes> SecKeyCreateDecryptedData(const SecKeyRef &key, SecKeyAlgorithm algorithm,
                                                         std::span<const std::uint8_t> ciphertext,
                                                         std::optional<Error> *error = nullptr);

}  // namespace securekey
