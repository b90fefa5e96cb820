// The builders of a document's requests: its description, its preview, its PDF pages and its upload.
#include "network/FutureExtensions.h"
#include "network/Request.h"
#include "network/RequestBodies.h"

#include <coding/Base64.h>
#include <coding/JsonCoder.h>
#include <quillon/VessaError.h>

#include <charconv>

namespace quillon {
namespace {

using HTTPMethod = Request::HTTPMethod;
using Response = VessaURLSession::Response;

constexpr std::string_view kTotalPageCountHeader = "KvVessa-TotalPageCount";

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

}  // namespace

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
        const std::string metadata = encodeJson(UploadData{title, snippetTemplate, previewTemplate});
        call.uploadHeader = coding::base64Encode(Data(metadata.begin(), metadata.end()));
    } catch (...) {
        return Promise<std::string>(std::current_exception());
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
