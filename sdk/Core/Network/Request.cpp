// Requests and the builder steps that every service call shares.
#include "network/Request.h"

#include <security/Cryptor.h>
#include <system/Device.h>

#include <logging/Logger.h>

namespace quillon {

std::string_view contentType(Request::BodyDataType type) {
    return type == Request::BodyDataType::json ? "application/json" : "application/octet-stream";
}

void Request::setBody(const std::optional<Data> &bytes, BodyDataType type) {
    setBody(std::optional<Data>(bytes), type);
}

void Request::setBody(std::optional<Data> &&bytes, BodyDataType type) {
    if (!bytes) return;
    headers_["Content-Length"] = std::to_string(bytes->size());
    headers_["Content-Type"] = std::string(contentType(type));
    body_ = std::move(bytes);
}

void Request::setHeader(const std::optional<std::string> &value, HeaderFieldKey key) {
    const std::string name(rawValue(key));
    if (value)
        headers_[name] = *value;
    else
        headers_.erase(name);
}

std::vector<std::string> Request::headersDescription() const {
    std::vector<std::string> lines;
    lines.reserve(headers_.size());
    for (const auto &[name, value] : headers_) lines.push_back(name + ": " + value);
    return lines;
}

Future<VessaURLSession::Response> Request::perform() const { return VessaURLSession::shared().perform(*this); }

Request Request::prepare(const URL &base, Call &&call) {
    if (!call.logMessage.empty()) Logger::standard(Logger::network(), call.logMessage);
    Request request(Endpoint(base, call.path, call.queryItems), call.method);
    if (call.signingKey != nullptr && call.kInitKid) {
        const Data noBytes;
        request.setHeader(Cryptor::calculateAuthorizationHeaderWithKInit(*call.signingKey, call.body.value_or(noBytes),
                                                                         *call.kInitKid),
                          HeaderFieldKey::authorizationHeader);
    } else if (call.signingKey != nullptr && call.user != nullptr) {
        static const std::optional<Data> kNoBody;
        const std::optional<Data> &signedBody = call.bodySigned ? call.body : kNoBody;
        request.setHeader(
            Cryptor::calculateAuthorizationHeader(*call.signingKey, *call.user, Device::fingerprint(), signedBody),
            HeaderFieldKey::authorizationHeader);
    }
    if (call.uploadHeader) request.setHeader(call.uploadHeader, HeaderFieldKey::uploadHeader);
    request.setBody(std::move(call.body), call.bodyType);
    return request;
}

Future<VessaURLSession::Response> Request::sendKeepingHeaders(const URL &base, Call call) {
    return send(base, std::move(call), [](VessaURLSession::Response &&reply) { return std::move(reply); });
}

Future<Data> Request::send(const URL &base, Call call) {
    return send(base, std::move(call), [](VessaURLSession::Response &&reply) { return std::move(reply.data); });
}

}  // namespace quillon
