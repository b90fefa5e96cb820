// The public JSON entry points of the operations, their documents and the signing results.
#include "CodingInstances.h"

using namespace quillon;

QL_DECODABLE(VessaOperation)
QL_DECODABLE(std::vector<VessaOperation>)
QL_DECODABLE(VessaOperation::Description)
QL_DECODABLE(VessaDocument)
QL_DECODABLE(VessaSignParams)
QL_ENCODABLE(VessaSignParams)
QL_DECODABLE(VessaSignResult)
QL_DECODABLE(std::vector<VessaSignResult>)
QL_DECODABLE(VessaSignResult::OperationStatus)
