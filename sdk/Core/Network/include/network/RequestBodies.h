// The JSON bodies that only the service client writes: the certificate requests' body and the upload's
// metadata, with their field tables.
#pragma once

#include "network/Request.h"

#include <coding/JsonCoder.h>
#include <quillon/Coding.h>
#include <quillon/VessaCertificate.h>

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

template <>
std::string encodeJson<CertificatesRequestBody>(const CertificatesRequestBody &value);
template <>
CertificatesRequestBody decodeJson<CertificatesRequestBody>(std::string_view json);
template <>
std::string encodeJson<Request::UploadData>(const Request::UploadData &value);
template <>
Request::UploadData decodeJson<Request::UploadData>(std::string_view json);

}  // namespace quillon

namespace quillon::coding {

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
