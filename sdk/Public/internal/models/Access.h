// What the SDK reaches of its public types that hosts do not: a user's storage key and keys,
// and the making of users and approval requests.
#pragma once

#include <quillon/VessaApproveRequest.h>
#include <quillon/VessaUser.h>

namespace quillon::detail {

struct UserAccess {
    // Every field, in the order of the user's record.
    static VessaUser make(std::optional<std::string> externalId, std::optional<std::string> alias,
                          std::optional<std::string> name, std::string vessaUserId, std::string QuillonKeyId,
                          double notBefore, double notAfter, URL serviceURL, KeyFlags keyFlags, VessaUser::Keys keys,
                          VessaDevice::State state, double codeExpirationInterval, std::optional<std::string> profile,
                          VessaUser::VerificationType verification, std::string storageId) {
        VessaUser user(std::move(serviceURL));
        user.externalId_ = std::move(externalId);
        user.alias_ = std::move(alias);
        user.name_ = std::move(name);
        user.vessaUserId_ = std::move(vessaUserId);
        user.QuillonKeyId_ = std::move(QuillonKeyId);
        user.notBefore_ = notBefore;
        user.notAfter_ = notAfter;
        user.keyFlags_ = keyFlags;
        user.keys_ = std::move(keys);
        user.state_ = state;
        user.codeExpirationInterval_ = codeExpirationInterval;
        user.profile_ = std::move(profile);
        user.verification_ = verification;
        user.storageId_ = std::move(storageId);
        return user;
    }

    static const std::string &storageId(const VessaUser &user) { return user.storageId_; }
    static const VessaUser::Keys &keys(const VessaUser &user) { return user.keys_; }
    static void setKeys(VessaUser &user, VessaUser::Keys keys) { user.keys_ = std::move(keys); }
    static void setState(VessaUser &user, VessaDevice::State state) { user.state_ = state; }
};

struct ApproveRequestAccess {
    static VessaApproveRequest make(VessaApproveRequest::ApprovedOperation approvedOperation, std::string hmac,
                                    VessaUser user) {
        return VessaApproveRequest(std::move(approvedOperation), std::move(hmac), std::move(user));
    }

    // Builds and seals a request under the user's unlocked confirmation key (compiled with the device
    // layer, which reaches the engine). Throws the encoder's error; an HMAC the engine cannot make
    // leaves `hmac` empty.
    static VessaApproveRequest make(const std::optional<VessaOperation> &operation,
                                    const std::vector<VessaDocument> &confirmedDocuments,
                                    const std::vector<VessaDocument> &declinedDocuments, const VessaUser &user,
                                    const std::optional<VessaSignParams> &signParams,
                                    const KeyDataHandle &confirmKeyHandle);

    // The one text of an approved operation: what is sealed and what the confirm and sign bodies carry.
    static std::string encode(const VessaApproveRequest::ApprovedOperation &approvedOperation) {
        return encodeJson(approvedOperation);
    }
};

}  // namespace quillon::detail
