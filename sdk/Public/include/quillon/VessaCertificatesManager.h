// A user's certificates and certificate requests at the service. Creating, installing, deleting,
// suspending, resuming and revoking need the user's unlocked confirmation key; listing, naming and the
// default mark the stored authentication key.
#pragma once

#include "Result.h"
#include "VessaCertificate.h"
#include "VessaUser.h"

#include <winapi/export.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quillon {

class ZT_EXPORT VessaCertificatesManager {
public:
    VessaCertificatesManager() = delete;

    static void createCertificate(const VessaUser &user, const std::map<std::string, std::string> &dn,
                                  const std::string &templateId, std::int64_t caId,
                                  Callback<VessaCertificate> callback);
    static void listCertificates(const VessaUser &user, Callback<std::vector<VessaCertificate>> callback);
    static void setCertificate(const VessaUser &user, const std::string &certContent, Callback<Empty> callback);
    static void setCertificateFriendlyName(const VessaUser &user, const std::string &vessaCertificateId,
                                           const std::string &friendlyName, Callback<Empty> callback);
    static void setDefaultCertificate(const VessaUser &user, const std::string &vessaCertificateId,
                                      Callback<Empty> callback);
    static void deleteCertificate(const VessaUser &user, const std::optional<std::string> &vessaCertificateId,
                                  const std::optional<std::string> &vessaRequestId, Callback<Empty> callback);
    // Time stamps that are not finite or do not fit 64 bits give internalError at once, nothing sent.
    static void suspendCertificate(const VessaUser &user, const std::string &vessaCertificateId, double fromTimeStamp,
                                   double toTimeStamp, Callback<Empty> callback);
    static void unSuspendCertificate(const VessaUser &user, const std::string &vessaCertificateId,
                                     Callback<Empty> callback);
    static void revokeCertificate(const VessaUser &user, const std::string &vessaCertificateId,
                                  CertificateRevokingReason reason, Callback<Empty> callback);
};

}  // namespace quillon
