// The JSON field table of every coded model: key and member, in the order the keys are read
// and written. The coder in coding/JsonCoder.h does the rest.
#pragma once

#include <coding/JsonCoder.h>
#include <quillon/VessaApproveRequest.h>
#include <quillon/VessaCertificate.h>
#include <quillon/VessaDevice.h>
#include <quillon/VessaOperation.h>
#include <quillon/VessaPolicy.h>

#include <tuple>

namespace quillon::coding {

template <>
struct Fields<VessaDevice> {
    using D = VessaDevice;
    static constexpr auto list = std::tuple{
        field("kid", &D::QuillonKeyId),
        field("uid", &D::vessaUserId),
        field("notBefore", &D::notBefore),
        field("notAfter", &D::notAfter),
        field("state", &D::state),
        field("userName", &D::userName),
        field("deviceName", &D::deviceName),
        field("profile", &D::profile),
        field("serviceUrl", &D::serviceURL),
        field("activationRequired", &D::activationRequired),
        field("alias", &D::alias),
        field("publicKey", &D::publicKey),
        field("encryptedBlobs", &D::encryptedBlobs),
        field("seed", &D::seed),
        field("nonceRequired", &D::nonceRequired),
    };
};

template <>
struct Fields<VessaOperation::Description> {
    using D = VessaOperation::Description;
    static constexpr auto list = std::tuple{
        field("type", &D::type),
        field("caption", &D::caption),
        field("description", &D::description),
    };
};

template <>
struct Fields<VessaDocument> {
    using D = VessaDocument;
    static constexpr auto list = std::tuple{
        field("id", &D::id),
        field("documentInfo", &D::documentInfo),
        field("documentHash", &D::documentHash),
        field("snippet", &D::snippet),
        field("snippetHash", &D::snippetHash),
        field("fileSize", &D::fileSize),
        field("pageCount", &D::pageCount),
    };
};

template <>
struct Fields<VessaOperation> {
    using O = VessaOperation;
    static constexpr auto list = std::tuple{
        field("description", &O::description),     field("expiresAt", &O::expiresAt),
        field("documentCount", &O::documentCount), field("transactionId", &O::transactionId),
        field("parameters", &O::parameters),       field("documents", &O::documents),
    };
};

template <>
struct Fields<VessaSignParams> {
    using P = VessaSignParams;
    static constexpr auto list = std::tuple{
        field("signTemplateId", &P::signTemplateId),
        field("certId", &P::certId),
        field("pinCode", &P::pinCode),
    };
};

template <>
struct Fields<VessaSignResult> {
    using R = VessaSignResult;
    static constexpr auto list = std::tuple{
        field("refId", &R::refId), field("originalRefId", &R::originalRefId),       field("status", &R::status),
        field("error", &R::error), field("errorDescription", &R::errorDescription),
    };
};

template <>
struct Fields<VessaOperationsHistory::AuditRecord> {
    using A = VessaOperationsHistory::AuditRecord;
    static constexpr auto list = std::tuple{
        field("id", &A::id),
        field("operationCode", &A::operationCode),
        field("text", &A::text),
        field("date", &A::date),
    };
};

template <>
struct Fields<VessaOperationsHistory> {
    using H = VessaOperationsHistory;
    static constexpr auto list = std::tuple{
        field("records", &H::records),
        field("totalCount", &H::totalCount),
        field("bookmark", &H::bookmark),
    };
};

template <>
struct Fields<VessaApproveRequest::ProcessedDocument> {
    using D = VessaApproveRequest::ProcessedDocument;
    static constexpr auto list = std::tuple{
        field("id", &D::id),
        field("documentHash", &D::documentHash),
        field("snippetHash", &D::snippetHash),
        field("reason", &D::reason),
    };
};

template <>
struct Fields<VessaApproveRequest::ApprovedOperation> {
    using A = VessaApproveRequest::ApprovedOperation;
    static constexpr auto list = std::tuple{
        field("id", &A::id),
        field("type", &A::type),
        field("caption", &A::caption),
        field("parameters", &A::parameters),
        field("confirmedDocuments", &A::confirmedDocuments),
        field("declinedDocuments", &A::declinedDocuments),
        field("timeStamp", &A::timeStamp),
    };
};

// Encoded only; the user is never written.
template <>
struct Fields<VessaApproveRequest> {
    using R = VessaApproveRequest;
    static constexpr auto list = std::tuple{
        field("approvedOperation", &R::approvedOperation_),
        field("hmac", &R::hmac_),
    };
};

template <>
struct Fields<VessaParams> {
    using P = VessaParams;
    static constexpr auto list = std::tuple{
        field("selfRegistrationEnabled", &P::selfRegistrationEnabled),
        field("externalLoginRequired", &P::externalLoginRequired),
        field("keyActivationRequired", &P::keyActivationRequired),
        lenientField("keyActivationTypes", &P::keyActivationTypes),
    };
};

template <>
struct Fields<VessaSignServerParams::SubjectNameComponent> {
    using C = VessaSignServerParams::SubjectNameComponent;
    static constexpr auto list = std::tuple{
        field("isRequired", &C::isRequired),
        field("order", &C::order),
        field("oid", &C::oid),
        field("name", &C::name),
        field("value", &C::value),
        field("stringIdentifier", &C::stringIdentifier),
    };
};

template <>
struct Fields<VessaSignServerParams::CaPolicy> {
    using C = VessaSignServerParams::CaPolicy;
    static constexpr auto list = std::tuple{
        field("id", &C::id),
        field("name", &C::name),
        field("active", &C::active),
        field("snChangesEnable", &C::snChangesEnable),
        field("allowUserMode", &C::allowUserMode),
        field("namePolicy", &C::namePolicy),
        field("caType", &C::caType),
        field("ekuTemplates", &C::ekuTemplates),
    };
};

template <>
struct Fields<VessaSignServerParams::ProccessingTemplate> {
    using T = VessaSignServerParams::ProccessingTemplate;
    static constexpr auto list = std::tuple{
        field("id", &T::id),
        field("description", &T::description),
    };
};

template <>
struct Fields<VessaSignServerParams> {
    using P = VessaSignServerParams;
    static constexpr auto list = std::tuple{
        field("caPolicies", &P::caPolicies),
        field("processingTemplates", &P::processingTemplates),
    };
};

template <>
struct Fields<VessaCertificate> {
    using C = VessaCertificate;
    static constexpr auto list = std::tuple{
        field("type", &C::type),           field("cid", &C::vessaCertificateId),
        field("rid", &C::vessaRequestId),  field("caId", &C::caID),
        field("content", &C::content),     field("friendlyName", &C::friendlyName),
        field("state", &C::state),         field("dn", &C::dn),
        field("notBefore", &C::notBefore), field("notAfter", &C::notAfter),
        field("isDefault", &C::isDefault),
    };
};

}  // namespace quillon::coding
