// The JSON entry points of the service client's own bodies.
#include "network/RequestBodies.h"

#include <system/Device.h>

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
