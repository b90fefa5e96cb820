// The entry class: set-up at start-up, the QR analysis and the kInit activation.
#include <quillon/Quillon.h>

#include <managers/Certificate.h>

#include <bridge/libvessa.h>
#include <coding/JsonCoder.h>
#include <coding/JsonWriter.h>
#include <host/HostEnvironment.h>
#include <logging/Logger.h>
#include <models/QRCodeAccess.h>
#include <quillon/VessaError.h>
#include <security/Bridge.h>
#include <security/SecureEnclave.h>
#include <system/Device.h>

#include <json/value.h>
#include <json/writer.h>

#include <cerrno>
#include <fstream>
#include <system_error>
#include <iterator>
#include <mutex>

namespace quillon {
namespace {

struct Envelope {
    std::string type;
    std::string data;  // the "data" object written back as JSON
};

// The {"type": ..., "data": {...}} wrapper of every code; anything else is no QR payload.
Envelope open(std::string_view text) {
    Json::Value root;
    try {
        root = coding::parseDocument(text);
    } catch (const DecodingError &) {
        throw VessaError::qrTypeInvalid();
    }
    if (!root.isObject()) throw VessaError::qrTypeInvalid();
    const Json::Value *type = root.find("type", "type" + 4);
    const Json::Value *data = root.find("data", "data" + 4);
    if (type == nullptr || !type->isString() || data == nullptr || !data->isObject()) throw VessaError::qrTypeInvalid();
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "";
    Envelope envelope{type->asString(), Json::writeString(writer, *data)};
    Logger::standard(Logger::common(), [&] { return "QR code type: " + envelope.type; });
    return envelope;
}

void logAnalyzing(std::string_view text) {
    // A kInit code carries its key, which the fixed password opens: the text is a secret.
    Logger::sensitive(Logger::common(), [&] { return "Analyzing QR: " + std::string(text); });
}

std::mutex versionLock;
std::string &versionText() {
    static std::string text = "2.0";
    return text;
}

}  // namespace

std::string fileName(RootCertificateType type) {
    return type == RootCertificateType::production ? "production_root_cert.crt" : "development_root_cert.crt";
}

std::filesystem::path url(RootCertificateType type) { return host::environment().resources / fileName(type); }

void Quillon::setLogLevel(LogLevels levels) { Logger::setLevel(levels); }

void Quillon::initialize() { SecureEnclave::local().createLocalKeyPairIfNeeded(); }

void Quillon::setDeviceProperties(std::string deviceName, std::string pushId, std::optional<std::string> phoneNumber,
                                  std::optional<std::string> email) {
    Device::setName(std::move(deviceName));
    Device::setDeviceToken(std::move(pushId));
    Device::setPhoneNumber(std::move(phoneNumber));
    Device::setEmail(std::move(email));
    Device::setNotificationService(std::nullopt);
}

void Quillon::setDeviceProperties(std::string deviceName, std::string pushId, std::string userSecurityHash,
                                  std::string deviceUid, std::string providerUid,
                                  std::optional<std::string> phoneNumber, std::optional<std::string> email) {
    Device::setName(std::move(deviceName));
    Device::setDeviceToken(std::move(pushId));
    Device::setPhoneNumber(std::move(phoneNumber));
    Device::setEmail(std::move(email));
    Device::setNotificationService(
        Device::NotificationService{std::move(userSecurityHash), std::move(deviceUid), std::move(providerUid)});
}

void Quillon::setRootCertificateType(RootCertificateType type) {
    CSPCertificatesManager::removeCertificates();
    try {
        std::ifstream file(url(type), std::ios::binary);
        if (!file) throw std::system_error(errno, std::generic_category(), url(type).string());
        const Data bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        CSPCertificatesManager::addCertificate(Certificate::toDER(bytes));
    } catch (const std::exception &error) {
        Logger::error(Logger::storage(), [&] {
            return std::string("Не удалось установить сертификат для взаимодействия ") + "с сервером. " + error.what();
        });
    }
}

VessaQRCode Quillon::analyzeQR(std::string_view text) {
    logAnalyzing(text);
    const Envelope envelope = open(text);
    if (envelope.type == VessaQRCodeKinit::associatedType) return decodeJson<VessaQRCodeKinit>(envelope.data);
    if (envelope.type == VessaQRCodeVerification::associatedType)
        return decodeJson<VessaQRCodeVerification>(envelope.data);
    throw VessaError::qrTypeInvalid();
}

namespace {

template <VessaQRCodeType T>
T analyzeTyped(std::string_view text) {
    logAnalyzing(text);
    const Envelope envelope = open(text);
    if (envelope.type != T::associatedType) throw VessaError::qrTypeInvalid();
    try {
        return decodeJson<T>(envelope.data);
    } catch (...) {
        throw VessaError::qrTypeInvalid();
    }
}

}  // namespace

VessaQRCodeKinit Quillon::analyzeKinitQR(std::string_view text) { return analyzeTyped<VessaQRCodeKinit>(text); }

VessaQRCodeVerification Quillon::analyzeVerificationQR(std::string_view text) {
    return analyzeTyped<VessaQRCodeVerification>(text);
}

VessaQRCodeKinit Quillon::activate(const VessaQRCodeKinit &qrCodeKinit, const std::string &code) {
    using Access = detail::QRCodeAccess;
    const Data *key = Access::content(qrCodeKinit).asNotActivated();
    if (key == nullptr) return qrCodeKinit;
    Logger::standard(Logger::security(), "Activating kInit");
    Logger::sensitive(Logger::security(), [&] { return "Password: " + code; });
    const std::optional<KeyDataHandle> handle =
        detail::bridge().importEncryptedKey(*key, Access::kid(qrCodeKinit), code);
    if (!handle) throw VessaError::wrongPassword();
    return Access::makeKinit(Access::kid(qrCodeKinit), Access::uid(qrCodeKinit), Access::serviceURL(qrCodeKinit),
                             Access::weakness(qrCodeKinit), VessaQRCodeKinit::QRContentState::activated(*handle));
}

void Quillon::initRNG() { CSPRNG::initRNG(); }

std::string Quillon::version() {
    std::lock_guard guard(versionLock);
    return versionText();
}

void Quillon::setVersion(std::string version) {
    std::lock_guard guard(versionLock);
    versionText() = std::move(version);
}

}  // namespace quillon
