// The public JSON entry points, one instantiation per model that the service sends or the SDK
// writes.
#include <models/ModelFields.h>

namespace quillon {

template <class T>
T decodeJson(std::string_view json) {
    return coding::decode<T>(json);
}

template <class T>
std::string encodeJson(const T &value) {
    return coding::encode(value);
}

#define QL_DECODABLE(T) template T decodeJson<T>(std::string_view);
#define QL_ENCODABLE(T) template std::string encodeJson<T>(const T &);

QL_DECODABLE(VessaDevice)
QL_DECODABLE(std::vector<VessaDevice>)
QL_ENCODABLE(VessaDevice)
QL_DECODABLE(VessaOperation)
QL_DECODABLE(std::vector<VessaOperation>)
QL_DECODABLE(VessaOperation::Description)
QL_DECODABLE(VessaDocument)
QL_DECODABLE(VessaSignParams)
QL_ENCODABLE(VessaSignParams)
QL_DECODABLE(VessaSignResult)
QL_DECODABLE(std::vector<VessaSignResult>)
QL_DECODABLE(VessaSignResult::OperationStatus)
QL_DECODABLE(VessaOperationsHistory)
QL_DECODABLE(VessaOperationsHistory::AuditRecord)
QL_DECODABLE(VessaApproveRequest::ApprovedOperation)
QL_ENCODABLE(VessaApproveRequest::ApprovedOperation)
QL_DECODABLE(VessaApproveRequest::ProcessedDocument)
QL_ENCODABLE(VessaApproveRequest::ProcessedDocument)
QL_ENCODABLE(VessaApproveRequest)
QL_DECODABLE(VessaParams)
QL_DECODABLE(VessaSignServerParams)
QL_DECODABLE(VessaCertificate)
QL_DECODABLE(std::vector<VessaCertificate>)
QL_DECODABLE(CertificateRevokingReason)
QL_ENCODABLE(CertificateRevokingReason)

}  // namespace quillon
