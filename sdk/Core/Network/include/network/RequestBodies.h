// The JSON bodies that only the service client writes or reads: the device and certificate requests' bodies,
// the upload's metadata and the approval state (their field tables stay with their coder).
#pragma once

#include "network/Request.h"

#include <quillon/Coding.h>
#include <quillon/VessaCertificate.h>
#include <quillon/VessaDevice.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>

namespace quillon {

// Each certificate request fills only the members it needs; absent members are not written.
struct CertificatesRequestBody {
    std::optional<std::int64_t> caId;
    std::optional<std::string> tid;
    std::optional<std::map<std::string, std::string>> dn;
    std::optional<std::string> cid;
    std::optional<std::string> rid;
    std::optional<std::string> friendlyName;
    std::optional<std::string> crt;
    std::optional<bool> isDefault;
    std::optional<double> date;
    std::optional<CertificateRevokingReason> reason;
    std::optional<std::int64_t> holdDate;
    std::optional<std::int64_t> unholdDate;

    bool operator==(const CertificatesRequestBody &) const = default;
};

// The body of the device requests: each fills only the members it needs.
struct DevicesRequestBody {
    std::optional<std::string> deviceFingerprint;
    std::optional<std::string> userName;
    std::optional<std::string> alias;
    std::optional<std::string> uid;
    std::optional<std::string> kid;
    std::optional<std::string> pushAddress;
    std::optional<std::int64_t> osType;
    std::optional<std::string> osVersion;
    std::optional<std::string> deviceModel;
    std::optional<std::string> deviceName;
    std::optional<std::string> locale;
    std::optional<std::int64_t> timeZoneUTCOffset;
    std::optional<std::string> appVersion;
    std::optional<std::string> phone;
    std::optional<std::string> email;
    std::optional<Data> publicKey;
    std::optional<Data> nonce;
    std::optional<Data> profileHmac;

    // The nine members that describe this device and installation, read now; the others stay.
    void setDeviceInfo();

    bool operator==(const DevicesRequestBody &) const = default;
};

// The state of a registration that waits for approval.
struct DeviceStateResponse {
    VessaDevice::State state = VessaDevice::State::created;

    bool operator==(const DeviceStateResponse &) const = default;
};

template <>
std::string encodeJson<DevicesRequestBody>(const DevicesRequestBody &value);
template <>
DevicesRequestBody decodeJson<DevicesRequestBody>(std::string_view json);
template <>
std::string encodeJson<DeviceStateResponse>(const DeviceStateResponse &value);
template <>
DeviceStateResponse decodeJson<DeviceStateResponse>(std::string_view json);
template <>
std::string encodeJson<CertificatesRequestBody>(const CertificatesRequestBody &value);
template <>
CertificatesRequestBody decodeJson<CertificatesRequestBody>(std::string_view json);
template <>
std::string encodeJson<Request::UploadData>(const Request::UploadData &value);
template <>
Request::UploadData decodeJson<Request::UploadData>(std::string_view json);

}  // namespace quillon
