// The JSON entry points of the service client's own bodies.
#include "network/RequestBodies.h"

namespace quillon {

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
