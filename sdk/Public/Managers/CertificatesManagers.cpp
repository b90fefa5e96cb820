// The manager of the certificates of a user's account at the service: issue, list, import, name, choose the
// default, delete, suspend, resume and revoke.
#include <quillon/VessaCertificatesManager.h>

#include "ManagerSupport.h"

#include <cmath>

namespace quillon {

using namespace managers;

void VessaCertificatesManager::createCertificate(const VessaUser &user, const std::map<std::string, std::string> &dn,
                                                 const std::string &templateId, std::int64_t caId,
                                                 Callback<VessaCertificate> callback) {
    withConfirmKey(
        user,
        [&](APIInteractor &interactor, const KeyDataHandle &key) {
            return interactor.createCertificate(user, dn, templateId, caId, key);
        },
        std::move(callback));
}

void VessaCertificatesManager::listCertificates(const VessaUser &user,
                                                Callback<std::vector<VessaCertificate>> callback) {
    withAuthKey(
        user, Release::byManager,
        [&](APIInteractor &interactor, const KeyDataHandle &key) { return interactor.listCertificates(user, key); },
        std::move(callback));
}

void VessaCertificatesManager::setCertificate(const VessaUser &user, const std::string &certContent,
                                              Callback<Empty> callback) {
    withConfirmKey(
        user,
        [&](APIInteractor &interactor, const KeyDataHandle &key) {
            return interactor.setCertificate(user, certContent, key);
        },
        std::move(callback));
}

void VessaCertificatesManager::setCertificateFriendlyName(const VessaUser &user, const std::string &vessaCertificateId,
                                                          const std::string &friendlyName, Callback<Empty> callback) {
    withAuthKey(
        user, Release::byManager,
        [&](APIInteractor &interactor, const KeyDataHandle &key) {
            return interactor.setCertificateFriendlyName(user, vessaCertificateId, friendlyName, key);
        },
        std::move(callback));
}

void VessaCertificatesManager::setDefaultCertificate(const VessaUser &user, const std::string &vessaCertificateId,
                                                     Callback<Empty> callback) {
    withAuthKey(
        user, Release::byManager,
        [&](APIInteractor &interactor, const KeyDataHandle &key) {
            return interactor.setDefaultCertificate(user, vessaCertificateId, key);
        },
        std::move(callback));
}

void VessaCertificatesManager::deleteCertificate(const VessaUser &user,
                                                 const std::optional<std::string> &vessaCertificateId,
                                                 const std::optional<std::string> &vessaRequestId,
                                                 Callback<Empty> callback) {
    withConfirmKey(
        user,
        [&](APIInteractor &interactor, const KeyDataHandle &key) {
            return interactor.deleteCertificate(user, vessaCertificateId, vessaRequestId, key);
        },
        std::move(callback));
}

void VessaCertificatesManager::suspendCertificate(const VessaUser &user, const std::string &vessaCertificateId,
                                                  double fromTimeStamp, double toTimeStamp, Callback<Empty> callback) {
    // Converting a value outside the 64-bit range is undefined, so such a stamp is refused before anything.
    const auto convertible = [](double stamp) { return std::isfinite(stamp) && stamp >= -0x1p63 && stamp < 0x1p63; };
    if (!convertible(fromTimeStamp) || !convertible(toTimeStamp)) {
        fail(callback, std::make_exception_ptr(VessaError::internalError()));
        return;
    }
    withConfirmKey(
        user,
        [&](APIInteractor &interactor, const KeyDataHandle &key) {
            return interactor.suspendCertificate(user, vessaCertificateId, fromTimeStamp, toTimeStamp, key);
        },
        std::move(callback));
}

void VessaCertificatesManager::unSuspendCertificate(const VessaUser &user, const std::string &vessaCertificateId,
                                                    Callback<Empty> callback) {
    withConfirmKey(
        user,
        [&](APIInteractor &interactor, const KeyDataHandle &key) {
            return interactor.unSuspendCertificate(user, vessaCertificateId, key);
        },
        std::move(callback));
}

void VessaCertificatesManager::revokeCertificate(const VessaUser &user, const std::string &vessaCertificateId,
                                                 CertificateRevokingReason reason, Callback<Empty> callback) {
    withConfirmKey(
        user,
        [&](APIInteractor &interactor, const KeyDataHandle &key) {
            return interactor.revokeCertificate(user, vessaCertificateId, reason, key);
        },
        std::move(callback));
}

}  // namespace quillon
