// One call of the Vessa service: its endpoint, method, headers and body, and the steps that every
// request builder takes to make, sign and send one.
#pragma once

#include "network/Endpoint.h"
#include "network/VessaURLSession.h"

#include <quillon/Coding.h>
#include <quillon/RawValue.h>
#include <quillon/VessaUser.h>

#include <promise/Future.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillon {

// A model that a request carries as its JSON body.
template <class T>
concept RequestBody = requires(const T &value, std::string_view text) {
    { encodeJson(value) } -> std::same_as<std::string>;
    { decodeJson<T>(text) } -> std::same_as<T>;
};

class Request {
public:
    enum class HTTPMethod { get, post };
    enum class BodyDataType { json, octetStream };
    enum class HeaderFieldKey { authorizationHeader, uploadHeader };

    Request(Endpoint endpoint, HTTPMethod method) : endpoint_(std::move(endpoint)), method_(method) {}

    const Endpoint &endpoint() const { return endpoint_; }
    const std::optional<Data> &body() const { return body_; }
    // Left absent by every builder: the Authorization value travels in the headers.
    const std::optional<std::string> &authorization() const { return authorization_; }
    void setAuthorization(std::optional<std::string> authorization) { authorization_ = std::move(authorization); }
    HTTPMethod method() const { return method_; }
    const std::map<std::string, std::string> &headers() const { return headers_; }

    // Absent bytes change nothing; otherwise the body and its two content headers.
    void setBody(const std::optional<Data> &bytes, BodyDataType type);
    // Without a value the header goes.
    void setHeader(const std::optional<std::string> &value, HeaderFieldKey key);
    // "Name: value" per header, in the map's (sorted) order.
    std::vector<std::string> headersDescription() const;

    Future<VessaURLSession::Response> perform() const;

    // What a request builder's table row says of its call.
    struct Call {
        std::string_view logMessage;
        HTTPMethod method = HTTPMethod::get;
        std::vector<std::string> path;
        std::vector<QueryItem> queryItems;
        std::optional<Data> body;  // already encoded (see encodedBody)
        BodyDataType bodyType = BodyDataType::json;
        // The key that signs the Authorization header and whose user it is; none for an unsigned call.
        const KeyDataHandle *signingKey = nullptr;
        const VessaUser *user = nullptr;
        bool bodySigned = true;
    };
    // The builder steps up to the reply body: log, endpoint, request, body, Authorization, perform,
    // and the reply's headers dropped.
    static Future<Data> send(const URL &base, const Call &call);
    // The same, keeping the reply's headers, for the builders that read one.
    static Future<VessaURLSession::Response> sendKeepingHeaders(const URL &base, const Call &call);

    // A model's JSON body; a model that cannot be encoded gives empty bytes, as the request still goes.
    template <RequestBody T>
    static Data encodedBody(const T &model) {
        try {
            const std::string text = encodeJson(model);
            return Data(text.begin(), text.end());
        } catch (const EncodingError &) {
            return {};
        }
    }

private:
    Endpoint endpoint_;
    std::optional<Data> body_;
    std::optional<std::string> authorization_;
    HTTPMethod method_;
    std::map<std::string, std::string> headers_;
};

template <>
struct RawValues<Request::HTTPMethod> {
    using T = Request::HTTPMethod;
    static constexpr std::array<std::pair<T, std::string_view>, 2> table{{{T::get, "GET"}, {T::post, "POST"}}};
};

template <>
struct RawValues<Request::HeaderFieldKey> {
    using T = Request::HeaderFieldKey;
    static constexpr std::array<std::pair<T, std::string_view>, 2> table{
        {{T::authorizationHeader, "Authorization"}, {T::uploadHeader, "TRUV-UPLOAD"}}};
};

// The content type of a body type.
std::string_view contentType(Request::BodyDataType type);

}  // namespace quillon
