// The JSON entry points of the service client's own bodies.
#include "network/RequestBodies.h"

#include <coding/JsonCoder.h>
#include <system/Device.h>

// The field tables of the bodies: only the entry points below code them.
namespace quillon::coding {

template <>
struct Fields<DevicesRequestBody> {
    using B = DevicesRequestBody;
    static constexpr auto list = std::tuple{
        field("deviceFingerprint", &B::deviceFingerprint),
        field("userName", &B::userName),
        field("alias", &B::alias),
        field("uid", &B::uid),
        field("kid", &B::kid),
        field("pushAddress", &B::pushAddress),
        field("osType", &B::osType),
        field("osVersion", &B::osVersion),
        field("deviceModel", &B::deviceModel),
        field("deviceName", &B::deviceName),
        field("locale", &B::locale),
        field("timeZoneUTCOffset", &B::timeZoneUTCOffset),
        field("appVersion", &B::appVersion),
        field("phone", &B::phone),
        field("email", &B::email),
        field("publicKey", &B::publicKey),
        field("nonce", &B::nonce),
        field("profileHmac", &B::profileHmac),
    };
};

template <>
struct Fields<DeviceStateResponse> {
    static constexpr auto list = std::tuple{field("state", &DeviceStateResponse::state)};
};

template <>
struct Fields<CertificatesRequestBody> {
    using B = CertificatesRequestBody;
    static constexpr auto list = std::tuple{
        field("caId", &B::caId),
        field("tid", &B::tid),
        field("dn", &B::dn),
        field("cid", &B::cid),
        field("rid", &B::rid),
        field("friendlyName", &B::friendlyName),
        field("crt", &B::crt),
        field("isDefault", &B::isDefault),
        field("date", &B::date),
        field("reason", &B::reason),
        field("holdDate", &B::holdDate),
        field("unholdDate", &B::unholdDate),
    };
};

template <>
struct Fields<Request::UploadData> {
    using U = Request::UploadData;
    static constexpr auto list = std::tuple{
        field("documentInfo", &U::documentInfo),
        field("snippetTemplate", &U::snippetTemplate),
        field("previewTemplate", &U::previewTemplate),
    };
};

}  // namespace quillon::coding

namespace quillon {

void DevicesRequestBody::setDeviceInfo() {
    deviceFingerprint = Device::fingerprint();
    pushAddress = Device::deviceToken();
    // Without UIKit the system version is the kernel release, the platform's own version text.
    osVersion = Device::osVersion();
    deviceModel = Device::machine();
    deviceName = Device::name();
    locale = Device::localeIdentifier();
    timeZoneUTCOffset = Device::timezoneOffset();
    appVersion = Device::appVersion();
    osType = 1;
}

template <>
std::string encodeJson<DevicesRequestBody>(const DevicesRequestBody &value) {
    return coding::encode(value);
}

template <>
DevicesRequestBody decodeJson<DevicesRequestBody>(std::string_view json) {
    return coding::decode<DevicesRequestBody>(json);
}

template <>
std::string encodeJson<DeviceStateResponse>(const DeviceStateResponse &value) {
    return coding::encode(value);
}

template <>
DeviceStateResponse decodeJson<DeviceStateResponse>(std::string_view json) {
    return coding::decode<DeviceStateResponse>(json);
}

template <>
std::string encodeJson<CertificatesRequestBody>(const CertificatesRequestBody &value) {
    return coding::encode(value);
}

template <>
CertificatesRequestBody decodeJson<CertificatesRequestBody>(std::string_view json) {
    return coding::decode<CertificatesRequestBody>(json);
}

template <>
std::string encodeJson<Request::UploadData>(const Request::UploadData &value) {
    return coding::encode(value);
}

template <>
Request::UploadData decodeJson<Request::UploadData>(std::string_view json) {
    return coding::decode<Request::UploadData>(json);
}

}  // namespace quillon
