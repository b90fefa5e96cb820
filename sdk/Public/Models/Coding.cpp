// The public JSON entry points of the devices, the policies and the certificates, one instantiation per
// model that the service sends or the SDK writes.
#include "CodingInstances.h"

using namespace quillon;

QL_DECODABLE(VessaDevice)
QL_DECODABLE(std::vector<VessaDevice>)
QL_ENCODABLE(VessaDevice)
QL_DECODABLE(VessaParams)
QL_DECODABLE(VessaSignServerParams)
QL_DECODABLE(VessaCertificate)
QL_DECODABLE(std::vector<VessaCertificate>)
QL_DECODABLE(CertificateRevokingReason)
QL_ENCODABLE(CertificateRevokingReason)
