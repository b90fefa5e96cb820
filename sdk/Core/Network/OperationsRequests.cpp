// The builders of the pending operations and their documents: listing, signing or declining, confirming,
// and a document's description, preview, PDF pages and upload.
#include "network/FutureExtensions.h"
#include "network/Request.h"
#include "network/RequestBodies.h"

#include <coding/Base64.h>
#include <coding/JsonCoder.h>
#include <coding/JsonWriter.h>
#include <models/Access.h>
#include <quillon/VessaError.h>

#include <charconv>

namespace quillon {
namespace {

using HTTPMethod = Request::HTTPMethod;
using Response = VessaURLSession::Response;

constexpr std::string_view kTotalPageCountHeader = "KvVessa-TotalPageCount";

Data bytesOf(const std::string &text) { return Data(text.begin(), text.end()); }

std::string_view textOf(const Data &bytes) {
    return std::string_view(reinterpret_cast<const char *>(bytes.data()), bytes.size());
}

// Optional sign, then one or more digits, inside the signed 64-bit range; anything else is 0.
std::int64_t pageCountOf(std::string_view text) {
    std::string_view digits = text;
    const bool negative = !digits.empty() && digits.front() == '-';
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
    if (digits.empty()) return 0;
    for (const char c : digits)
        if (c < '0' || c > '9') return 0;
    // Read with its sign, so that the most negative value fits.
    const std::string signedDigits = (negative ? "-" : "") + std::string(digits);
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(signedDigits.data(), signedDigits.data() + signedDigits.size(), value);
    if (error != std::errc() || end != signedDigits.data() + signedDigits.size()) return 0;
    return value;
}

// The approved operation as a JSON string inside the confirm body: the text is the one the HMAC covers,
// so it is made by the same encoding and embedded unchanged.
Data confirmBody(const VessaApproveRequest &approveRequest) {
    const std::string approved = detail::ApproveRequestAccess::encode(approveRequest.approvedOperation());
    coding::JsonWriter out;
    out.beginObject();
    out.key("approvedOperation");
    out.string(approved);
    out.key("hmac");
    out.string(approveRequest.hmac());
    out.endObject();
    return bytesOf(out.take());
}

template <class Value>
Future<Value> failed(std::exception_ptr error) {
    Promise<Value> promise;
    promise.reject(std::move(error));
    return promise;
}

}  // namespace

Future<std::vector<VessaOperation>> Request::getOperationsList(const URL &on, const VessaUser &user,
                                                               const std::optional<std::string> &operationType,
                                                               const std::optional<std::string> &operationId,
                                                               const KeyDataHandle &authKeyHandle) {
    Call call{.logMessage = "Getting operations list", .method = HTTPMethod::get, .path = {"operations"}};
    if (operationType) call.queryItems.push_back({"type", *operationType});
    if (operationId) call.queryItems.push_back({"opid", *operationId});
    call.signingKey = &authKeyHandle;
    call.user = &user;
    return decode<std::vector<VessaOperation>>(unwrap(send(on, std::move(call)), "operations"));
}

Future<std::vector<VessaSignResult>> Request::signDocuments(const URL &on, const VessaApproveRequest &approveRequest,
                                                            const KeyDataHandle &authKeyHandle) {
    Call call{.logMessage = "Signing/declining documents", .method = HTTPMethod::post, .path = {"operations", "sign"}};
    try {
        call.body = bytesOf(encodeJson(approveRequest));
    } catch (...) {
        return failed<std::vector<VessaSignResult>>(std::current_exception());
    }
    call.signingKey = &authKeyHandle;
    call.user = &approveRequest.user();
    return decode<std::vector<VessaSignResult>>(unwrap(send(on, std::move(call)), "results"));
}

Future<Empty> Request::confirmOperation(const URL &on, const VessaApproveRequest &approveRequest,
                                        const KeyDataHandle &authKeyHandle) {
    Call call{.logMessage = "Confirming operation", .method = HTTPMethod::post, .path = {"operations", "confirm"}};
    try {
        call.body = confirmBody(approveRequest);
    } catch (...) {
        return failed<Empty>(std::current_exception());
    }
    call.signingKey = &authKeyHandle;
    call.user = &approveRequest.user();
    return send(on, std::move(call), [](Response &&) { return Empty{}; });
}

Future<VessaDocument> Request::getDocumentDescription(const URL &on, const std::string &documentId,
                                                      const VessaUser &user, const KeyDataHandle &authKeyHandle) {
    Call call{.logMessage = "Getting document description", .method = HTTPMethod::get, .path = {"data", documentId}};
    call.signingKey = &authKeyHandle;
    call.user = &user;
    return decode<VessaDocument>(send(on, std::move(call)));
}

Future<Data> Request::getDocumentPreview(const URL &on, const std::string &documentId, const VessaUser &user,
                                         const KeyDataHandle &authKeyHandle) {
    Call call{.logMessage = "Getting document preview",
              .method = HTTPMethod::get,
              .path = {"data", documentId, "preview"},
              .queryItems = {{"type", "printable"}}};
    call.signingKey = &authKeyHandle;
    call.user = &user;
    return send(on, std::move(call));
}

Future<VessaRawPDFData> Request::getDocumentRawPDF(const URL &on, const std::string &documentId,
                                                   std::optional<std::int64_t> pageCount,
                                                   std::optional<std::int64_t> pageOffset, const VessaUser &user,
                                                   const KeyDataHandle &authKeyHandle) {
    Call call{.logMessage = "Getting document raw PDF",
              .method = HTTPMethod::get,
              .path = {"data", documentId, "preview"},
              .queryItems = {{"type", "raw"}}};
    if (pageCount) call.queryItems.push_back({"pageCount", std::to_string(*pageCount)});
    if (pageOffset) call.queryItems.push_back({"pageOffset", std::to_string(*pageOffset)});
    call.signingKey = &authKeyHandle;
    call.user = &user;
    return send(on, std::move(call), [](Response &&reply) {
        const auto header = reply.headers.find(std::string(kTotalPageCountHeader));
        const std::int64_t total = header == reply.headers.end() ? 0 : pageCountOf(header->second);
        return VessaRawPDFData{total, std::move(reply.data)};
    });
}

Future<std::string> Request::uploadDocument(const URL &on, Data documentContent, const std::string &title,
                                            const std::string &snippetTemplate, const std::string &previewTemplate,
                                            const VessaUser &user, const KeyDataHandle &authKeyHandle) {
    Call call{.logMessage = "Uploading document", .method = HTTPMethod::post, .path = {"data"}};
    try {
        call.uploadHeader =
            coding::base64Encode(bytesOf(encodeJson(UploadData{title, snippetTemplate, previewTemplate})));
    } catch (...) {
        return failed<std::string>(std::current_exception());
    }
    call.body = std::move(documentContent);
    call.bodyType = BodyDataType::octetStream;
    // The service signs uploads without their bytes: the header covers the user and the time step only.
    call.bodySigned = false;
    call.signingKey = &authKeyHandle;
    call.user = &user;
    return send(on, std::move(call)).transformed([](const Data &body) {
        const Json::Value reply = coding::parseDocument(textOf(body));
        if (!reply.isObject() || !reply.isMember("docId") || !reply["docId"].isString())
            throw VessaError::missingRequiredData();
        return reply["docId"].asString();
    });
}

}  // namespace quillon
