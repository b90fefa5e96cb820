// Decoding the "data" object of the two QR payloads. A kInit key that needs no activation code is
// imported while it is decoded, so that decoding lives with the engine calls of the device layer.
#include <models/QRCodeAccess.h>

#include <coding/JsonCoder.h>
#include <quillon/VessaError.h>
#include <security/Bridge.h>
#include <security/FixedKeyPassword.h>

#include <json/value.h>

namespace quillon {
namespace {

template <class V>
V required(const Json::Value &object, std::string_view key) {
    const Json::Value *value = object.find(key.data(), key.data() + key.size());
    try {
        if (value == nullptr) coding::keyNotFound(key);
        if (value->isNull()) coding::valueNotFound(key);
        return coding::decodeValue<V>(*value);
    } catch (const DecodingError &e) {
        throw e.within(key);
    }
}

}  // namespace

template <>
VessaQRCodeKinit decodeJson<VessaQRCodeKinit>(std::string_view json) {
    const Json::Value object = coding::parseDocument(json);
    coding::requireObject(object);
    std::string kid = required<std::string>(object, "kid");
    std::string uid = required<std::string>(object, "uid");
    URL serviceURL = required<URL>(object, "service_url");
    const bool weakness = required<bool>(object, "weakness");
    const bool activationRequired = required<bool>(object, "activation_required");
    Data key = required<Data>(object, "key_content");
    if (activationRequired)
        return detail::QRCodeAccess::makeKinit(std::move(kid), std::move(uid), std::move(serviceURL), weakness,
                                               VessaQRCodeKinit::QRContentState::notActivated(std::move(key)));

    const std::optional<SecretText> password = fixedKeyPassword();
    if (!password) throw VessaError::wrongPassword();
    const std::optional<KeyDataHandle> handle = detail::bridge().importEncryptedKey(key, kid, password->value());
    if (!handle) throw VessaError::wrongPassword();
    return detail::QRCodeAccess::makeKinit(std::move(kid), std::move(uid), std::move(serviceURL), weakness,
                                           VessaQRCodeKinit::QRContentState::activated(*handle));
}

template <>
VessaQRCodeVerification decodeJson<VessaQRCodeVerification>(std::string_view json) {
    const Json::Value object = coding::parseDocument(json);
    coding::requireObject(object);
    std::string kid = required<std::string>(object, "kid");
    std::string uid = required<std::string>(object, "uid");
    URL serviceURL = required<URL>(object, "service_url");
    Data seed = required<Data>(object, "seed");
    Data nonce = required<Data>(object, "nonce");
    return detail::QRCodeAccess::makeVerification(std::move(kid), std::move(uid), std::move(serviceURL),
                                                  std::move(seed), std::move(nonce));
}

}  // namespace quillon
