// The sealing of an approval request: its documents, its time stamp and the HMAC of its text under
// the user's confirmation key.
#include <models/Access.h>

#include "security/Cryptor.h"
#include "system/Clock.h"
#include "system/Device.h"

#include <coding/Base64.h>
#include <secmem/secmem.h>

#include <cstring>

namespace quillon::detail {
namespace {

std::vector<VessaApproveRequest::ProcessedDocument> processed(const std::vector<VessaDocument> &documents,
                                                              const std::optional<std::string> &reason) {
    std::vector<VessaApproveRequest::ProcessedDocument> list;
    list.reserve(documents.size());
    for (const VessaDocument &document : documents)
        list.push_back({document.id, document.documentHash, document.snippetHash, reason});
    return list;
}

void append(zt::SecretBytes &to, std::size_t &at, std::string_view text) {
    if (!text.empty()) std::memcpy(to.data() + at, text.data(), text.size());
    at += text.size();
}

}  // namespace

VessaApproveRequest ApproveRequestAccess::make(const std::optional<VessaOperation> &operation,
                                               const std::vector<VessaDocument> &confirmedDocuments,
                                               const std::vector<VessaDocument> &declinedDocuments,
                                               const VessaUser &user, const std::optional<VessaSignParams> &signParams,
                                               const KeyDataHandle &confirmKeyHandle) {
    VessaApproveRequest::ApprovedOperation approved;
    approved.confirmedDocuments = processed(confirmedDocuments, std::nullopt);
    approved.declinedDocuments = processed(declinedDocuments, "Undefined");
    // Truncated toward zero, as the service reads whole seconds.
    approved.timeStamp = static_cast<std::int64_t>(Clock::now());
    if (operation) {
        approved.id = operation->transactionId;
        approved.type = operation->description.type;
        approved.caption = operation->description.caption;
    }
    approved.parameters = signParams;

    // The text may hold a signing PIN, so it and the HMAC input are wiped once sealed.
    std::string json = encode(approved);
    const zt::WipeOnExit wipeJson(json.data(), json.size());
    const std::string &kid = user.QuillonKeyId();
    const std::string_view fingerprint =
        user.keyFlags().contains(KeyFlags::withFingerprint) ? std::string_view(Device::fingerprint()) : "";
    zt::SecretBytes input(kid.size() + fingerprint.size() + json.size());
    std::size_t at = 0;
    append(input, at, kid);
    append(input, at, fingerprint);
    append(input, at, json);

    const std::optional<Data> hmac = Cryptor::calculateHMAC(input, confirmKeyHandle);
    return make(std::move(approved), hmac ? coding::base64Encode(*hmac) : std::string(), user);
}

}  // namespace quillon::detail
