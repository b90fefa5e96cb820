// The key operations of the SDK over the engine's bridge.
#include "security/Cryptor.h"

#include "security/Bridge.h"
#include "security/SecureEnclave.h"
#include "system/Clock.h"

#include <coding/Base64.h>
#include <extensions/Extensions.h>
#include <logging/Logger.h>
#include <quillon/VessaError.h>

#include <cmath>
#include <cstring>
#include <initializer_list>

namespace quillon {
namespace {

constexpr double kInitInterval = 180.0;

std::string base64(std::span<const std::uint8_t> bytes) { return coding::base64Encode(bytes); }

std::span<const std::uint8_t> bytesOf(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t *>(text.data()), text.size()};
}

// floor(now / interval) as a 64-bit number; nothing where the quotient is not finite or does not
// fit, since converting such a double is undefined.
std::optional<std::int64_t> timeStep(double now, double interval) {
    const double step = std::floor(now / interval);
    // 2^63 is exact in a double; every double below it in magnitude converts.
    constexpr double kLimit = 9223372036854775808.0;
    if (!std::isfinite(step) || step < -kLimit || step >= kLimit) return std::nullopt;
    return static_cast<std::int64_t>(step);
}

std::optional<std::int64_t> timeStepOrError(double interval) {
    const double now = Clock::now();
    std::optional<std::int64_t> step = timeStep(now, interval);
    if (!step)
        Logger::error(Logger::security(), [&] {
            return "TimeDelta unavailable: " + std::to_string(now) + " / " + std::to_string(interval) +
                   " has no whole number of steps";
        });
    return step;
}

// The HMAC input in one wiped holder, as it may carry a signing PIN.
zt::SecretBytes concatenate(std::initializer_list<std::span<const std::uint8_t>> parts) {
    std::size_t size = 0;
    for (const auto &part : parts) size += part.size();
    zt::SecretBytes input(size);
    std::size_t at = 0;
    for (const auto &part : parts) {
        if (!part.empty()) std::memcpy(input.data() + at, part.data(), part.size());
        at += part.size();
    }
    return input;
}

std::optional<std::string> calculateHeader(const KeyDataHandle &key, const std::string &kid,
                                           const zt::SecretBytes &input, const Data &nonce) {
    const std::optional<Data> hmac = Cryptor::calculateHMAC(input, key);
    if (!hmac) return std::nullopt;
    Logger::sensitive(Logger::security(), [&] { return "Data: " + base64(input) + " HMAC: " + base64(*hmac); });
    return "Quillon " + kid + ":" + base64(*hmac) + ":" + base64(nonce);
}

KeyDataHandle importDelivered(std::span<const std::uint8_t> data, const std::string &kid, const std::string &password) {
    std::optional<KeyDataHandle> key = detail::bridge().importEncryptedKey(data, kid, password);
    if (!key) throw VessaError::wrongPassword();
    return *key;
}

bool flagsFitTogether(KeyFlags authKey, KeyFlags confirmKey) {
    return authKey.passPolicy() == VessaPasswordPolicy::optional &&
           authKey.fingerprintIsRequired() == confirmKey.fingerprintIsRequired() &&
           authKey.denyStoreWithOSProtection() == confirmKey.denyStoreWithOSProtection() &&
           authKey.weakness() == confirmKey.weakness();
}

}  // namespace

Data Cryptor::nonce() {
    std::optional<Data> nonce = detail::bridge().genNonce();
    if (nonce) return std::move(*nonce);
    Logger::error(Logger::security(), "Nonce unavailable");
    return {};
}

std::optional<Data> Cryptor::calculateHMAC(std::span<const std::uint8_t> data, const KeyDataHandle &key) {
    return detail::bridge().generateHMAC(key, data);
}

std::optional<std::string> Cryptor::calculateAuthorizationHeader(const KeyDataHandle &key, const VessaUser &user,
                                                                 const std::optional<std::string> &fingerprint,
                                                                 const std::optional<Data> &body) {
    const auto &log = Logger::security();
    Logger::standard(log, "Calculating authorization code");
    const std::string &kid = user.QuillonKeyId();
    Logger::standard(log, [&] { return "Kid: " + kid + " (" + base64(bytesOf(kid)) + ")"; });
    std::span<const std::uint8_t> fingerprintBytes;
    if (fingerprint && user.keyFlags().contains(KeyFlags::withFingerprint)) {
        fingerprintBytes = bytesOf(*fingerprint);
        Logger::sensitive(log, [&] { return "Fingerprint: " + *fingerprint + " (" + base64(fingerprintBytes) + ")"; });
    }
    std::span<const std::uint8_t> bodyBytes;
    if (body) {
        bodyBytes = *body;
        Logger::sensitive(log, [&] { return "Body: " + base64(bodyBytes); });
    }
    // The step is settled before the engine is asked for anything: without one there is no header.
    const std::optional<std::int64_t> step = timeStepOrError(user.codeExpirationInterval());
    if (!step) return std::nullopt;
    const Data nonce = Cryptor::nonce();
    Logger::standard(log, [&] { return "Nonce: " + base64(nonce); });
    const std::string stepText = std::to_string(*step);
    Logger::standard(log, [&] { return "TimeDelta: " + stepText + " (" + base64(bytesOf(stepText)) + ")"; });
    const zt::SecretBytes input = concatenate({bytesOf(kid), fingerprintBytes, bodyBytes, nonce, bytesOf(stepText)});
    return calculateHeader(key, kid, input, nonce);
}

std::optional<std::string> Cryptor::calculateAuthorizationHeaderWithKInit(const KeyDataHandle &kInitHandle,
                                                                          std::span<const std::uint8_t> bodyData,
                                                                          const std::string &kid) {
    const auto &log = Logger::security();
    Logger::standard(log, "Calculating authorization code with kInit");
    Logger::standard(log, [&] { return "Kid: " + base64(bytesOf(kid)) + "\n" + kid; });
    Logger::sensitive(log, [&] { return "Body: " + base64(bodyData) + "\n" + utf8String(bodyData); });
    const std::optional<std::int64_t> step = timeStepOrError(kInitInterval);
    if (!step) return std::nullopt;
    const Data nonce = Cryptor::nonce();
    Logger::standard(log, [&] { return "Nonce: " + base64(nonce) + "\n" + utf8String(nonce); });
    const std::string stepText = std::to_string(*step);
    Logger::standard(log, [&] { return "TimeDelta: " + base64(bytesOf(stepText)) + "\n" + stepText; });
    const zt::SecretBytes input = concatenate({bytesOf(kid), bodyData, nonce, bytesOf(stepText)});
    return calculateHeader(kInitHandle, kid, input, nonce);
}

Data Cryptor::encrypt(const KeyDataHandle &key, const std::string &kid, const std::string &password) {
    const std::optional<zt::SecretBytes> exported = detail::bridge().exportKey(key, kid, password);
    if (!exported) throw VessaError::encryptionError();
    std::optional<Data> stored = SecureEnclave::local().encrypt(*exported);
    if (!stored) throw VessaError::encryptionError();
    return std::move(*stored);
}

KeyDataHandle Cryptor::decrypt(std::span<const std::uint8_t> stored, const std::string &kid,
                               const std::string &password) {
    std::optional<zt::SecretBytes> exported;
    try {
        const SecureEnclave &local = SecureEnclave::local();
        const SecureEnclave::KeyPair pair = local.retrieveKeyPair("local");
        exported = local.decrypt(stored, pair.privateKey);
    } catch (const std::exception &) {
        throw VessaError::decryptionError();
    }
    std::optional<KeyDataHandle> key = detail::bridge().importEncryptedKey(*exported, kid, password);
    if (!key) throw VessaError::wrongPassword();
    return *key;
}

KeyDataHandle Cryptor::activate(std::span<const std::uint8_t> data, const std::string &kid,
                                const std::string &password) {
    return importDelivered(data, kid, password);
}

std::pair<KeyDataHandle, KeyDataHandle> Cryptor::activate(std::span<const std::uint8_t> authKey,
                                                          std::span<const std::uint8_t> confirmKey,
                                                          const std::string &kid, const std::string &password) {
    Logger::sensitive(Logger::users(), [&] { return "Activating user using: " + password; });
    const KeyDataHandle confirm = importDelivered(confirmKey, kid, password);
    KeyDataHandle auth;
    try {
        auth = importDelivered(authKey, kid, password);
    } catch (...) {
        // A half-activated user is never handed out, so nothing else would release this key.
        freeHandles(std::span(&confirm, 1));
        throw;
    }
    if (!flagsFitTogether(auth.flags, confirm.flags)) {
        const KeyDataHandle imported[] = {confirm, auth};
        freeHandles(imported);
        throw VessaError::keyFlagsCorrupted();
    }
    return {auth, confirm};
}

void Cryptor::freeHandles(std::span<const KeyDataHandle> handles) {
    for (const KeyDataHandle &handle : handles) detail::bridge().freeHandle(handle);
}

Data Cryptor::getPublicKeyInfo(std::int64_t handle) {
    const auto &log = Logger::security();
    Logger::standard(log, "Getting public key");
    std::optional<Data> info = detail::bridge().getPublicKeyInfo(handle);
    if (info) return std::move(*info);
    Logger::error(log, "Public key unavailable");
    return {};
}

std::int64_t Cryptor::importTransportKey() { return detail::bridge().importTransportKey(); }

void Cryptor::addEntropy(std::span<const std::uint8_t> data) { detail::bridge().addEntropy(data); }

std::shared_ptr<VessaKeysBlobs> Cryptor::decrypt(const Data &blob, std::int64_t transportKey, const Data &publicKey) {
    return detail::bridge().decryptEncryptedBlob(blob, transportKey, publicKey);
}

}  // namespace quillon
