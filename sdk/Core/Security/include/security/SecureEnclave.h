// The device's key pair that wraps every user key the SDK stores: created once, found again in
// the keychain, used for ECIES encryption and decryption. On this machine the "Secure Enclave"
// is the software key store of platform/securekey and platform/keychain: its private key is
// sealed under the installation secret, not held in hardware.
#pragma once

#include <quillon/Foundation.h>
#include <securekey/SecKey.h>

#include <exception>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace keychain {
struct Query;
}

namespace quillon {

class SecureEnclave {
public:
    struct KeyPair {
        securekey::SecKeyRef publicKey;
        securekey::SecKeyRef privateKey;
    };

    class SecureEnclaveError : public std::exception {
    public:
        enum class Case { undefined, retrievingError };
        static SecureEnclaveError undefined() { return SecureEnclaveError(Case::undefined); }
        static SecureEnclaveError retrievingError() { return SecureEnclaveError(Case::retrievingError); }
        Case kind() const { return case_; }
        const char *what() const noexcept override;
        bool operator==(const SecureEnclaveError &) const = default;

    private:
        explicit SecureEnclaveError(Case kind) : case_(kind) {}
        Case case_;
    };

    // The keychain key class of a query.
    enum class KeyClass { public_, private_ };
    static securekey::KeyClass value(KeyClass keyClass);

    explicit SecureEnclave(std::string applicationTag);
    const std::string &applicationTag() const { return applicationTag_; }

    // The instance of the local key pair: the SDK's identifier followed by ".local".
    static const SecureEnclave &local();

    // Throws VessaError::internalError.
    KeyPair createKeyPair(std::string_view applicationTag, std::string_view label) const;
    // Delete the pair's stored key (only the private key is stored); true when one was deleted.
    bool removeKeyPair(std::string_view label) const;
    bool removeKey(std::string_view label, KeyClass keyClass) const;
    // Throws SecureEnclaveError::retrievingError.
    KeyPair retrieveKeyPair(std::string_view label) const;

    // Makes the local key pair unless it exists; failures are dropped.
    void createLocalKeyPairIfNeeded() const;
    std::optional<KeyPair> localKeyPair() const;
    // With the local key pair; nothing on any failure. What decryption gives are user keys: they
    // come in their wiping holder, so that no exit between decrypting and using them leaves a copy.
    std::optional<Data> encrypt(std::span<const std::uint8_t> data) const;
    std::optional<zt::SecretBytes> decrypt(std::span<const std::uint8_t> data) const;
    // Throws the platform error (securekey::Error) or SecureEnclaveError::undefined.
    Data encrypt(std::span<const std::uint8_t> data, const securekey::SecKeyRef &publicKey) const;
    // Throws VessaError::internalError.
    zt::SecretBytes decrypt(std::span<const std::uint8_t> data, const securekey::SecKeyRef &privateKey) const;

private:
    securekey::SecKeyRef retrievePrivateKey(std::string_view label) const;
    securekey::SecKeyRef retrieveSecKey(const keychain::Query &query) const;
    securekey::SecKeyRef retrievePublicKey(const securekey::SecKeyRef &privateKey) const;

    std::string applicationTag_;
};

}  // namespace quillon
