// The SDK's device key pair in the secure key store and the wrapping of secrets with it.
#include "security/SecureEnclave.h"

#include <extensions/Extensions.h>
#include <keychain/SecItem.h>
#include <logging/Logger.h>
#include <quillon/VessaError.h>
#include <system/Device.h>

namespace quillon {
namespace {

using securekey::SecKeyAlgorithm;
using securekey::SecKeyRef;

constexpr auto algorithm = SecKeyAlgorithm::eciesEncryptionCofactorX963SHA256AESGCM;
constexpr std::string_view localLabel = "local";

// The keychain's application label of a pair: the label's bytes followed by "-private".
Data applicationLabel(std::string_view label) { return utf8Data(std::string(label) + "-private"); }

std::string statusText(OSStatus status) { return std::string(osStatusDescription(status)); }

}  // namespace

const char *SecureEnclave::SecureEnclaveError::what() const noexcept {
    return case_ == Case::undefined ? "SecureEnclaveError.undefined" : "SecureEnclaveError.retrievingError";
}

securekey::KeyClass SecureEnclave::value(KeyClass keyClass) {
    return keyClass == KeyClass::private_ ? securekey::KeyClass::privateKey : securekey::KeyClass::publicKey;
}

SecureEnclave::SecureEnclave(std::string applicationTag) : applicationTag_(std::move(applicationTag)) {}

const SecureEnclave &SecureEnclave::local() {
    static const SecureEnclave instance(std::string(Logger::subsystem) + ".local");
    return instance;
}

SecureEnclave::KeyPair SecureEnclave::createKeyPair(std::string_view applicationTag, std::string_view label) const {
    const auto &log = Logger::security();
    Logger::standard(log, [&] { return "Generating a keypair with label: " + std::string(label); });
    // Usable without user presence or biometry.
    const auto access = securekey::SecAccessControlCreateWithFlags(securekey::Accessibility::alwaysThisDeviceOnly,
                                                                   securekey::AccessControlFlags::privateKeyUsage);
    if (!access) throw VessaError::internalError();
    keychain::KeyGenerationParameters parameters;
    parameters.keyType = securekey::KeyType::ecSecPrimeRandom;
    parameters.keySizeInBits = 256;
    parameters.privateKeyAttrs.isPermanent = true;
    parameters.privateKeyAttrs.applicationTag = utf8Data(applicationTag);
    parameters.privateKeyAttrs.applicationLabel = applicationLabel(label);
    parameters.privateKeyAttrs.accessControl = access;
    if (!Device::isSimulator()) parameters.tokenID = keychain::TokenID::secureEnclave;
    KeyPair pair;
    const OSStatus status = keychain::SecKeyGeneratePair(parameters, &pair.publicKey, &pair.privateKey);
    if (status != 0) {
        Logger::error(log, [&] { return "Could not generate the keypair. OSStatus: " + statusText(status); });
        throw VessaError::internalError();
    }
    return pair;
}

bool SecureEnclave::removeKeyPair(std::string_view label) const { return removeKey(label, KeyClass::private_); }

bool SecureEnclave::removeKey(std::string_view label, KeyClass keyClass) const {
    const auto &log = Logger::security();
    Logger::standard(log, [&] { return "Removing the key with label: " + std::string(label); });
    keychain::Query query;
    query.itemClass = keychain::ItemClass::key;
    query.keyClass = value(keyClass);
    query.keyType = securekey::KeyType::ecSecPrimeRandom;
    query.applicationTag = utf8Data(applicationTag_);
    query.applicationLabel = applicationLabel(label);
    const OSStatus status = keychain::SecItemDelete(query);
    if (status != 0) Logger::error(log, [&] { return "Could not remove the key. OSStatus: " + statusText(status); });
    return status == 0;
}

SecureEnclave::KeyPair SecureEnclave::retrieveKeyPair(std::string_view label) const {
    Logger::standard(Logger::security(), [&] { return "Retrieving the keypair with label: " + std::string(label); });
    KeyPair pair;
    pair.privateKey = retrievePrivateKey(label);
    pair.publicKey = retrievePublicKey(pair.privateKey);
    return pair;
}

SecKeyRef SecureEnclave::retrievePrivateKey(std::string_view label) const {
    Logger::standard(Logger::security(), "Getting the private key");
    keychain::Query query;
    query.itemClass = keychain::ItemClass::key;
    query.keyClass = securekey::KeyClass::privateKey;
    query.keyType = securekey::KeyType::ecSecPrimeRandom;
    query.applicationTag = utf8Data(applicationTag_);
    query.applicationLabel = applicationLabel(label);
    query.returnRef = true;
    return retrieveSecKey(query);
}

SecKeyRef SecureEnclave::retrieveSecKey(const keychain::Query &query) const {
    keychain::CopyResult result;
    const OSStatus status = keychain::SecItemCopyMatching(query, &result);
    const auto *key = std::get_if<SecKeyRef>(&result);
    if (status != 0 || !key || !*key) {
        Logger::error(Logger::security(),
                      [&] { return "Could not retrieve the key from the keychain. OSStatus: " + statusText(status); });
        throw SecureEnclaveError::retrievingError();
    }
    return *key;
}

SecKeyRef SecureEnclave::retrievePublicKey(const SecKeyRef &privateKey) const {
    Logger::standard(Logger::security(), "Getting the public key");
    SecKeyRef publicKey = securekey::SecKeyCopyPublicKey(privateKey);
    if (!publicKey) throw SecureEnclaveError::retrievingError();
    // Key material: written only when the host asked for keys too.
    Logger::sensitive(Logger::security(), [&] { return secKeyDer(publicKey->publicHalf()).value_or(""); });
    return publicKey;
}

void SecureEnclave::createLocalKeyPairIfNeeded() const {
    Logger::standard(Logger::security(), "Checking the local keypair");
    try {
        retrieveKeyPair(localLabel);
        return;
    } catch (const SecureEnclaveError &) {}
    try {
        // A pair made meanwhile by another thread or process wins: this creation then fails
        // as a duplicate, and the next retrieval finds that pair.
        createKeyPair(applicationTag_, localLabel);
    } catch (const VessaError &) {}
}

std::optional<SecureEnclave::KeyPair> SecureEnclave::localKeyPair() const {
    try {
        return retrieveKeyPair(localLabel);
    } catch (const SecureEnclaveError &) {
        return std::nullopt;
    }
}

std::optional<Data> SecureEnclave::encrypt(std::span<const std::uint8_t> data) const {
    try {
        const std::optional<KeyPair> pair = localKeyPair();
        if (!pair) return std::nullopt;
        return encrypt(data, pair->publicKey);
    } catch (const std::exception &) {
        return std::nullopt;
    }
}

std::optional<zt::SecretBytes> SecureEnclave::decrypt(std::span<const std::uint8_t> data) const {
    try {
        const std::optional<KeyPair> pair = localKeyPair();
        if (!pair) return std::nullopt;
        return decrypt(data, pair->privateKey);
    } catch (const std::exception &) {
        return std::nullopt;
    }
}

Data SecureEnclave::encrypt(std::span<const std::uint8_t> data, const SecKeyRef &publicKey) const {
    std::optional<securekey::Error> error;
    std::optional<Data> encrypted = securekey::SecKeyCreateEncryptedData(publicKey, algorithm, data, &error);
    if (encrypted) return std::move(*encrypted);
    if (error) throw *error;
    throw SecureEnclaveError::undefined();
}

zt::SecretBytes SecureEnclave::decrypt(std::span<const std::uint8_t> data, const SecKeyRef &privateKey) const {
    const auto &log = Logger::unmanaged();
    if (!securekey::SecKeyIsAlgorithmSupported(privateKey, securekey::KeyOperationType::decrypt, algorithm)) {
        Logger::error(log, "Algorithm is not supported");
        throw VessaError::internalError();
    }
    std::optional<securekey::Error> error;
    std::optional<zt::SecretBytes> decrypted =
        securekey::SecKeyCreateDecryptedData(privateKey, algorithm, data, &error);
    if (!decrypted) {
        if (error)
            Logger::error(log, [&] { return "Could not decrypt the data. Error: " + error->localizedDescription(); });
        throw VessaError::internalError();
    }
    return std::move(*decrypted);
}

}  // namespace quillon
