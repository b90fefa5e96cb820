// Scripted replies first in first out, the endpoint table, the error object, the journal and the control
// commands.
#include "service.h"

#include "delivery.h"
#include "tls_front.h"

#include <openssl/rand.h>

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>

namespace vessa_service {
namespace {

struct Endpoint {
    const char *method;
    const char *pattern;  // path under "/v1"; "*" stands for one segment
    SigningKey key;
    bool bodySigned;
    const char *contentType;  // of the request body; null: no body expected
    Handler handler;
};

Reply Echo(const Request &request, Context &) {
    Reply reply;
    reply.headerLines.push_back("Content-Type: application/octet-stream");
    reply.body = request.body;
    return reply;
}

using K = SigningKey;
// The service's REST interface: for each call, the key that signs it and whether the body is signed.
constexpr Endpoint kEndpoints[] = {
    {"GET", "/v1/echo", K::kAny, false, nullptr, &Echo},
    {"POST", "/v1/echo", K::kAny, false, nullptr, &Echo},
    {"GET", "/v1/policy", K::kNone, false, nullptr, &Policy},
    {"GET", "/v1/policy/signserver", K::kAuth, false, nullptr, &SignServerPolicy},
    {"POST", "/v1/devices/add", K::kNone, false, "application/json", &Registration},
    {"POST", "/v1/devices", K::kNone, false, "application/json", &Registration},
    {"POST", "/v1/devices/kinit", K::kInit, true, "application/json", &Registration},
    {"POST", "/v1/devices/confirm", K::kAuth, false, nullptr, &RegistrationConfirm},
    {"POST", "/v1/devices/check", K::kAuth, false, "application/json", &ApprovalCheck},
    {"POST", "/v1/devices/verify", K::kAuth, true, "application/json", &Verification},
    {"POST", "/v1/devices/approve", K::kConfirm, true, "application/json", &AboutDevice},
    {"POST", "/v1/devices/reject", K::kConfirm, true, "application/json", &AboutDevice},
    {"POST", "/v1/devices/delete", K::kConfirm, true, "application/json", &AboutDevice},
    {"GET", "/v1/devices", K::kAuth, false, nullptr, &DeviceList},
    {"GET", "/v1/devices/*", K::kAuth, false, nullptr, &DeviceList},
    {"GET", "/v1/operations", K::kAuth, false, nullptr, &OperationsList},
    {"POST", "/v1/operations/sign", K::kAuth, true, "application/json", &OperationsSign},
    {"POST", "/v1/operations/confirm", K::kAuth, true, "application/json", &OperationsConfirm},
    {"GET", "/v1/data/*", K::kAuth, false, nullptr, &DocumentRecord},
    {"GET", "/v1/data/*/preview", K::kAuth, false, nullptr, &DocumentPreview},
    {"POST", "/v1/data", K::kAuth, false, "application/octet-stream", &DocumentUpload},
    {"POST", "/v1/certificates/create", K::kConfirm, true, "application/json", &Certificates},
    {"POST", "/v1/certificates/get", K::kAuth, false, nullptr, &Certificates},
    {"POST", "/v1/certificates/install", K::kConfirm, true, "application/json", &Certificates},
    {"POST", "/v1/certificates/friendlyname", K::kAuth, true, "application/json", &Certificates},
    {"POST", "/v1/certificates/default", K::kAuth, true, "application/json", &Certificates},
    {"POST", "/v1/certificates/delete", K::kConfirm, true, "application/json", &Certificates},
    {"POST", "/v1/certificates/hold", K::kConfirm, true, "application/json", &Certificates},
    {"POST", "/v1/certificates/unhold", K::kConfirm, true, "application/json", &Certificates},
    {"POST", "/v1/certificates/revoke", K::kConfirm, true, "application/json", &Certificates},
    {"GET", "/v1/history", K::kAuth, false, nullptr, &History},
};

bool Matches(const char *pattern, const std::string &path) {
    std::string_view p(pattern);
    std::string_view rest(path);
    for (;;) {
        size_t patternEnd = std::min(p.find('/', 1), p.size());
        size_t pathEnd = std::min(rest.find('/', 1), rest.size());
        std::string_view patternSegment = p.substr(0, patternEnd);
        std::string_view pathSegment = rest.substr(0, pathEnd);
        if (patternSegment != "/*" ? patternSegment != pathSegment : pathSegment.size() < 2) return false;
        p.remove_prefix(patternEnd);
        rest.remove_prefix(pathEnd);
        if (p.empty() || rest.empty()) return p.empty() && rest.empty();
    }
}

const char *ErrorName(int status) {
    switch (status) {
    case 404:
        return "not_found";
    case 405:
        return "method_not_allowed";
    case 408:
        return "request_timeout";
    case 401:
        return "unauthorized";
    default:
        return "bad_request";
    }
}

Json::Value Strings(const std::vector<std::string> &items) {
    Json::Value out(Json::arrayValue);
    for (const std::string &item : items) out.append(item);
    return out;
}

}  // namespace

void Service::Serve(int socket, const std::string &tlsSuite) {
    Request request = ReadRequest(socket);
    Reply reply;
    if (request.refusal != 0) {
        reply = ErrorReply(request.refusal, ErrorName(request.refusal), request.verdict);
    } else {
        reply = Answer(request, &request.verdict);
    }
    // Before the reply: a client that has its answer finds its request in the journal.
    Journal(request, reply.closeWithoutReply ? 0 : reply.status, tlsSuite);
    WriteReply(socket, reply);
    shutdown(socket, SHUT_WR);
    // Drain what the client still sends, so that closing does not reset the connection under its reply;
    // a client that never closes is given up after the read bound.
    timeval bound{kReadSeconds, 0};
    setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    char sink[4096];
    while (read(socket, sink, sizeof sink) > 0) {}
    close(socket);
}

double Service::Now() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (fixedNow_) return *fixedNow_ + static_cast<double>(clockOffset_);
    timeval now{};
    gettimeofday(&now, nullptr);
    return static_cast<double>(now.tv_sec) + now.tv_usec / 1e6 + static_cast<double>(clockOffset_);
}

Reply Service::Answer(const Request &request, std::string *verdict) {
    std::string path = request.path();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto found = std::find_if(script_.begin(), script_.end(), [&](const Scripted &s) {
            return !s.checked && (!s.method || *s.method == request.method) && (!s.path || *s.path == path);
        });
        if (found != script_.end()) {
            Reply reply = found->reply;
            script_.erase(found);
            return reply;
        }
    }
    bool pathKnown = false;
    for (const Endpoint &endpoint : kEndpoints) {
        if (!Matches(endpoint.pattern, path)) continue;
        pathKnown = true;
        if (request.method != endpoint.method) continue;
        if (std::optional<std::string> refused = authorizer_.Check(request, endpoint.key, endpoint.bodySigned, Now())) {
            *verdict = *refused;
            const int status = endpoint.key == SigningKey::kNone ? 400 : 401;
            return ErrorReply(status, ErrorName(status), *verdict);
        }
        if (endpoint.key != SigningKey::kAny) {
            const std::optional<std::string> type = request.header("Content-Type");
            if (endpoint.contentType != nullptr ? type != endpoint.contentType : type || !request.body.empty()) {
                *verdict = endpoint.contentType != nullptr ? "wrong content type" : "unexpected body";
                return ErrorReply(400, ErrorName(400), *verdict);
            }
        }
        Context context{authorizer_, documents_, accounts_, verdict};
        Reply reply = endpoint.handler(request, context);
        if (reply.status != 200) return reply;
        // A reply scripted for after the checks stands in for the endpoint's own.
        std::lock_guard<std::mutex> lock(mutex_);
        auto found = std::find_if(script_.begin(), script_.end(), [&](const Scripted &s) {
            return s.checked && (!s.method || *s.method == request.method) && (!s.path || *s.path == path);
        });
        if (found != script_.end()) {
            reply = found->reply;
            script_.erase(found);
        }
        return reply;
    }
    *verdict = pathKnown ? "method not allowed" : "unknown path";
    int status = pathKnown ? 405 : 404;
    return ErrorReply(status, ErrorName(status), *verdict);
}

void Service::Journal(const Request &request, int status, const std::string &tlsSuite) {
    Json::Value entry;
    entry["method"] = request.method;
    entry["target"] = request.target;
    entry["segments"] = request.refusal == 0 ? Strings(request.segments()) : Json::Value(Json::arrayValue);
    Json::Value query(Json::arrayValue);
    if (request.refusal == 0) {
        for (const auto &[name, value] : request.queryItems()) {
            Json::Value item(Json::arrayValue);
            item.append(name);
            item.append(value);
            query.append(item);
        }
    }
    entry["query"] = query;
    entry["headers"] = Strings(request.headerLines);
    entry["body"] = Base64(request.body);
    entry["bodyLength"] = static_cast<Json::UInt64>(request.body.size());
    entry["bodySha256"] = Sha256Hex(request.body);
    entry["tls"] = tlsSuite;
    entry["verdict"] = request.verdict;
    entry["status"] = status;
    std::lock_guard<std::mutex> lock(mutex_);
    journal_.append(entry);
}

bool Service::Script(const Json::Value &spec, std::string *error) {
    if (!spec.isObject()) {
        *error = "reply is not an object";
        return false;
    }
    Scripted scripted;
    Reply &reply = scripted.reply;
    try {
        if (spec.isMember("method")) scripted.method = spec["method"].asString();
        if (spec.isMember("path")) scripted.path = spec["path"].asString();
        scripted.checked = spec.get("checked", false).asBool();
        reply.status = spec.get("status", 200).asInt();
        reply.statusLine = spec.get("statusLine", "").asString();
        for (const Json::Value &line : spec["headers"]) reply.headerLines.push_back(line.asString());
        reply.body = spec.get("body", "").asString();
        if (spec.isMember("bodyLength")) reply.generatedLength = spec["bodyLength"].asUInt64();
        reply.delayMs = spec.get("delayMs", 0).asInt();
        reply.chunkDelayMs = spec.get("chunkDelayMs", 0).asInt();
        reply.shortBy = spec.get("shortBy", 0).asUInt64();
        reply.closeWithoutReply = spec.get("close", false).asBool();
        if (spec.isMember("redirectTo")) {
            if (!spec.isMember("status")) reply.status = 301;
            reply.headerLines.push_back("Location: http://127.0.0.1:" + std::to_string(port_) +
                                        spec["redirectTo"].asString());
        }
    } catch (const Json::Exception &e) {
        *error = e.what();
        return false;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    script_.push_back(std::move(scripted));
    return true;
}

// A kInit QR code of a fresh key that the service accepts from now on, its content under the key password, or
// under a fresh six-digit activation code when one is required (the code comes back as a user would receive it).
Json::Value Service::IssueKInit(const Json::Value &command) {
    Json::Value answer;
    std::string key(32, '\0');
    unsigned char digits[6];
    RAND_bytes(reinterpret_cast<unsigned char *>(key.data()), 32);
    RAND_bytes(digits, sizeof digits);
    std::string code;
    for (unsigned char digit : digits) code.push_back(static_cast<char>('0' + digit % 10));
    const bool activation = command.get("activationRequired", false).asBool();
    const std::string kid = command["kid"].asString();
    const std::optional<std::string> content =
        SingleKeyBlob(key, 0, kid, activation ? code : command["password"].asString());
    Json::Value kinit;
    kinit["kid"] = kid;
    kinit["key"] = ToHex(key);
    std::string error;
    if (!content || !authorizer_.AddKInit(kinit, &error)) {
        answer["ok"] = false;
        answer["error"] = content ? error : "single-key blob";
        return answer;
    }
    Json::Value qr;
    qr["type"] = "Kinit";
    qr["data"]["kid"] = kid;
    qr["data"]["uid"] = command["uid"];
    qr["data"]["service_url"] = command.get("serviceUrl", "http://127.0.0.1:" + std::to_string(port_)).asString();
    qr["data"]["weakness"] = false;
    qr["data"]["activation_required"] = activation;
    qr["data"]["key_content"] = Base64(*content);
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "";
    answer["ok"] = true;
    answer["qr"] = Json::writeString(writer, qr);
    if (activation) answer["code"] = code;
    return answer;
}

// {"kid", "uid", "profile", "serviceUrl"?, "code"?}: a verification QR payload for the device; its nonce is
// good for one verification. With "code" false the verification is asked without a code (none is to be sent).
Json::Value Service::IssueVerification(const Json::Value &command) {
    const std::string kid = command["kid"].asString();
    const auto [seed, nonce] = authorizer_.IssueVerification(
        kid, command["uid"].asString(), command["profile"].asString(), command.get("code", true).asBool());
    Json::Value qr;
    qr["type"] = "Verification";
    qr["data"]["kid"] = kid;
    qr["data"]["uid"] = command["uid"];
    qr["data"]["service_url"] = command.get("serviceUrl", "http://127.0.0.1:" + std::to_string(port_)).asString();
    qr["data"]["seed"] = Base64(seed);
    qr["data"]["nonce"] = Base64(nonce);
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "";
    Json::Value answer;
    answer["ok"] = true;
    answer["qr"] = Json::writeString(writer, qr);
    return answer;
}

Json::Value Service::Control(const Json::Value &command) {
    Json::Value answer;
    answer["ok"] = true;
    std::string name = command.isObject() ? command.get("command", "").asString() : "";
    if (name == "reset") {
        std::lock_guard<std::mutex> lock(mutex_);
        script_.clear();
        journal_ = Json::Value(Json::arrayValue);
        clockOffset_ = 0;
        fixedNow_.reset();
        authorizer_.Reset();
        documents_.Reset();
        accounts_.Reset();
    } else if (name == "clock") {
        std::lock_guard<std::mutex> lock(mutex_);
        clockOffset_ = command.get("offsetSeconds", 0).asInt64();
        fixedNow_.reset();
        if (command.isMember("now")) fixedNow_ = command["now"].asDouble();
    } else if (name == "user" || name == "kinit") {
        std::string error;
        if (!(name == "user" ? authorizer_.AddUser(command, &error) : authorizer_.AddKInit(command, &error))) {
            answer["ok"] = false;
            answer["error"] = error;
        }
    } else if (name == "enroll") {
        std::string error;
        if (!accounts_.Enroll(command, &error)) {
            answer["ok"] = false;
            answer["error"] = error;
        }
    } else if (name == "kinitQR") {
        answer = IssueKInit(command);
    } else if (name == "state") {
        accounts_.SetState(command["kid"].asString(), command["state"].asString());
    } else if (name == "document") {
        std::string error;
        if (!documents_.Seed(command, &error)) {
            answer["ok"] = false;
            answer["error"] = error;
        }
    } else if (name == "operations") {
        accounts_.SetOperations(command["list"]);
    } else if (name == "script") {
        std::string error;
        if (!Script(command["reply"], &error)) {
            answer["ok"] = false;
            answer["error"] = error;
        }
    } else if (name == "verificationQR") {
        answer = IssueVerification(command);
    } else if (name == "tls") {
        tls_front::Spec spec;
        for (const Json::Value &file : command["certificates"]) spec.chainPem += tls_front::ReadFile(file.asString());
        spec.keyPem = tls_front::ReadFile(command["key"].asString());
        spec.ciphers = command["ciphers"].asString();
        std::string error;
        const uint16_t port = tls_front::Listen(
            spec, [this](int plain, const tls_front::Session &session) { Serve(plain, session.suite); }, kReadSeconds,
            &error);
        if (port == 0) {
            answer["ok"] = false;
            answer["error"] = error;
        }
        answer["port"] = port;
    } else if (name == "journal") {
        std::lock_guard<std::mutex> lock(mutex_);
        answer["journal"] = journal_;
    } else {
        answer["ok"] = false;
        answer["error"] = "unknown command: " + name;
    }
    return answer;
}

}  // namespace vessa_service
