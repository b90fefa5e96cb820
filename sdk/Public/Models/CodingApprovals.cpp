// The public JSON entry points of the approval requests and the operations history.
#include "CodingInstances.h"

using namespace quillon;

QL_DECODABLE(VessaOperationsHistory)
QL_DECODABLE(VessaOperationsHistory::AuditRecord)
QL_DECODABLE(VessaApproveRequest::ApprovedOperation)
QL_ENCODABLE(VessaApproveRequest::ApprovedOperation)
QL_DECODABLE(VessaApproveRequest::ProcessedDocument)
QL_ENCODABLE(VessaApproveRequest::ProcessedDocument)
QL_ENCODABLE(VessaApproveRequest)
