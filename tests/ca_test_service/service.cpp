// The standard Windows CA's personality: "certfnsh.asp" (new requests and pending ones), "certnew.cer",
// "certnew.p7b" and "certcrl.crl" under the base path; the checks of each request, the journal and the control
// commands.
#include "service.h"

#include <sys/socket.h>
#include <unistd.h>

#include <regex>
#include <utility>
#include <vector>

namespace ca_service {
namespace {

using loopback_http::Reply;
using loopback_http::Request;
using Form = std::vector<std::pair<std::string, std::string>>;  // raw names and values, in order

// The plaintext of a TLS connection as the HTTP core's byte stream.
class PlainStream : public loopback_http::ByteStream {
public:
    explicit PlainStream(int fd) : fd_(fd) {}
    ~PlainStream() override { close(fd_); }
    size_t Read(void *buffer, size_t size) override {
        const ssize_t got = read(fd_, buffer, size);
        return got > 0 ? static_cast<size_t>(got) : 0;
    }
    bool Write(const void *data, size_t size) override {
        const char *bytes = static_cast<const char *>(data);
        while (size > 0) {
            const ssize_t sent = write(fd_, bytes, size);
            if (sent <= 0) return false;
            bytes += sent;
            size -= static_cast<size_t>(sent);
        }
        return true;
    }
    void FinishWriting() override { shutdown(fd_, SHUT_WR); }
    void Abort() override { shutdown(fd_, SHUT_RDWR); }
    std::string Peer() const override { return "tls"; }

private:
    int fd_;
};

Form ParseForm(const std::string &body) {
    Form form;
    size_t start = 0;
    while (start <= body.size() && !body.empty()) {
        size_t end = body.find('&', start);
        if (end == std::string::npos) end = body.size();
        const std::string item = body.substr(start, end - start);
        const size_t equals = item.find('=');
        form.emplace_back(item.substr(0, equals), equals == std::string::npos ? "" : item.substr(equals + 1));
        start = end + 1;
    }
    return form;
}

bool NamesAre(const Form &form, std::initializer_list<const char *> names) {
    if (form.size() != names.size()) return false;
    size_t i = 0;
    for (const char *name : names)
        if (form[i++].first != name) return false;
    return true;
}

std::string Value(const Form &form, const std::string &name) {
    for (const auto &[key, value] : form)
        if (key == name) return value;
    return {};
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The request as the standard CA's page encodes it: every byte as "%" and two upper-case hexadecimal digits (the
// Base64 text has no byte below 0x10), none of them CR or LF. Nothing when one escape breaks the rule.
std::optional<std::string> DecodeEscapes(const std::string &raw) {
    if (raw.empty() || raw.size() % 3 != 0) return std::nullopt;
    std::string text;
    for (size_t i = 0; i < raw.size(); i += 3) {
        const int high = HexDigit(raw[i + 1]);
        const int low = HexDigit(raw[i + 2]);
        if (raw[i] != '%' || high < 0 || low < 0 || high == 0) return std::nullopt;
        const char c = static_cast<char>(high * 16 + low);
        if (c == '\r' || c == '\n') return std::nullopt;
        text.push_back(c);
    }
    return text;
}

Reply Page(const std::string &body) {
    Reply reply = Reply::Text(200, "<HTML><Head><Title>Certificate Services</Title>\r\n" + body + "</Body></HTML>\r\n");
    reply.header_lines.push_back("Content-Type: text/html");
    return reply;
}

Reply MarkerPage(const char *marker) {
    return Page(std::string("<Script Language=\"JavaScript\">var ") + marker + " = 1;</Script></Head><Body>\r\n");
}

// The issued page: the chain in the script's sPKCS7 variable, one Base64 line an assignment.
Reply IssuedPage(const std::string &chain) {
    const std::string text = Base64(chain);
    std::string script = "<Script Language=\"VBScript\">\r\nSub GetCertificate\r\n    sPKCS7=\"\"\r\n";
    for (size_t i = 0; i < text.size(); i += 64)
        script += "    sPKCS7=sPKCS7 & \"" + text.substr(i, 64) + "\" & vbNewLine\r\n";
    return Page(script + "End Sub\r\n</Script></Head><Body>Certificate Issued\r\n");
}

Reply FromJson(const Json::Value &spec) {
    // bodyBase64 carries bytes a JSON string cannot: DER, text that is not UTF-8.
    const std::string body =
        spec.isMember("bodyBase64") ? Unbase64(spec["bodyBase64"].asString()) : spec.get("body", "").asString();
    Reply reply = Reply::Text(spec.get("status", 200).asInt(), body);
    for (const Json::Value &line : spec["headers"]) reply.header_lines.push_back(line.asString());
    reply.delay = std::chrono::milliseconds(spec.get("delayMs", 0).asInt());
    if (spec.get("stall", false).asBool()) reply.action = Reply::Action::kStall;
    if (spec.get("close", false).asBool()) reply.action = Reply::Action::kCloseWithoutAnswer;
    return reply;
}

Json::Value Strings(const std::vector<std::string> &items) {
    Json::Value out(Json::arrayValue);
    for (const std::string &item : items) out.append(item);
    return out;
}

}  // namespace

bool Service::Verdict::Check(const char *name, bool ok) {
    Json::Value entry;
    entry["check"] = name;
    entry["ok"] = ok;
    checks.append(entry);
    if (!ok && refusal.empty()) refusal = name;
    return ok;
}

void Service::ServeTls(int plain, const tls_front::Session &session) {
    uint64_t number;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Numbered apart from the plain connections, which the loopback server counts from 1.
        number = (uint64_t{1} << 32) + ++tlsConnections_;
        sessions_[number] = session;
    }
    PlainStream stream(plain);
    loopback_http::ServeConnection(stream, *this, number);
}

Reply Service::Respond(const Request &request) {
    Verdict verdict;
    Reply reply;
    bool scripted = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto it = script_.begin(); it != script_.end(); ++it) {
            if (!it->path || *it->path == request.Path()) {
                reply = it->reply;
                script_.erase(it);
                scripted = true;
                break;
            }
        }
    }
    if (!scripted) reply = Answer(request, verdict);

    Json::Value entry;
    entry["method"] = request.method;
    entry["target"] = request.target;
    entry["path"] = request.Path();
    entry["headers"] = Strings(request.header_lines);
    entry["body"] = Base64(request.body);
    entry["checks"] = verdict.checks;
    entry["verdict"] = scripted ? "scripted" : verdict.refusal.empty() ? "accepted" : verdict.refusal;
    entry["status"] = reply.action == Reply::Action::kAnswer ? reply.status : 0;
    std::lock_guard<std::mutex> lock(mutex_);
    const auto session = sessions_.find(request.connection);
    entry["tls"] = session != sessions_.end() ? session->second.suite : "";
    entry["clientSha1"] = session != sessions_.end() ? session->second.clientSha1 : "";
    journal_.append(entry);
    return reply;
}

Reply Service::Answer(const Request &request, Verdict &verdict) {
    std::string base;
    std::string personality;
    std::string clientSha1;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        base = base_;
        personality = personality_;
        const auto session = sessions_.find(request.connection);
        if (session != sessions_.end()) clientSha1 = session->second.clientSha1;
    }
    // Repeated slashes name the same page, as the CA's web server takes them.
    const std::string path = std::regex_replace(request.Path(), std::regex("/+"), "/");
    if (personality == "KvCA15") {
        return ca15_.Answer(request, path, clientSha1,
                            [&verdict](const char *name, bool ok) { return verdict.Check(name, ok); });
    }
    if (personality == "KvCA20") {
        return ca20_.Answer(request, path, base, clientSha1,
                            [&verdict](const char *name, bool ok) { return verdict.Check(name, ok); });
    }
    const std::string query = request.target.find('?') == std::string::npos
                                  ? std::string()
                                  : request.target.substr(request.target.find('?') + 1);
    if (path == base + "/certfnsh.asp") {
        if (!verdict.Check("method POST", request.method == "POST")) return Reply::Text(405, "");
        return Submission(request, verdict);
    }
    const Form asked = ParseForm(query);
    if (path == base + "/certnew.cer" || path == base + "/certnew.p7b") {
        const bool chain = path.back() == 'b';
        const bool shaped = chain ? NamesAre(asked, {"ReqID", "enc"}) || NamesAre(asked, {"ReqID", "Renewal", "enc"})
                                  : NamesAre(asked, {"ReqID", "enc"});
        if (!verdict.Check("query", shaped && Value(asked, "ReqID") == "CACert" && Value(asked, "enc") == "b64"))
            return Reply::Text(400, "");
        return Reply::Text(200, Armour(chain ? authority_.caChain() : authority_.issuer(), "CERTIFICATE"));
    }
    if (path == base + "/certcrl.crl") {
        const std::string type = Value(asked, "Type");
        if (!verdict.Check("query", NamesAre(asked, {"Type", "Renewal", "enc"}) &&
                                        (type == "base" || type == "delta") && Value(asked, "enc") == "b64"))
            return Reply::Text(400, "");
        return Reply::Text(200, Armour(type == "base" ? authority_.baseCrl() : authority_.deltaCrl(), "X509 CRL"));
    }
    verdict.Check("known page", false);
    return Reply::Text(404, "");
}

Reply Service::Submission(const Request &request, Verdict &verdict) {
    const Form form = ParseForm(request.body);
    if (Value(form, "Mode") == "chkpnd") {
        if (!verdict.Check("fields in order", NamesAre(form, {"Mode", "TargetStoreFlags", "SaveCert", "ReqID"}) &&
                                                  Value(form, "TargetStoreFlags") == "0" &&
                                                  Value(form, "SaveCert") == "no"))
            return MarkerPage("locReqFailed");
        const long id = std::atol(Value(form, "ReqID").c_str());
        Held held;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            const auto found = held_.find(id);
            if (!verdict.Check("request known", found != held_.end())) return MarkerPage("locReqFailed");
            held = found->second;
        }
        if (held.state == "pending") return MarkerPage("locTimeoutWarning");
        if (held.state == "denied") return MarkerPage("locDenied");
        return Issue(held.request, verdict);
    }

    const bool ordered = NamesAre(form, {"CertRequest", "Mode", "TargetStoreFlags", "SaveCert", "FriendlyType"}) &&
                         Value(form, "Mode") == "newreq" && Value(form, "TargetStoreFlags") == "0" &&
                         Value(form, "SaveCert") == "no";
    const std::string friendlyType = Value(form, "FriendlyType");
    const bool friendly = std::regex_match(friendlyType, std::regex("CryptKv%3A[A-Y]{20}"));
    const std::optional<std::string> text = DecodeEscapes(Value(form, "CertRequest"));
    const std::string der = text ? Unbase64(*text) : std::string();
    std::string refusal;
    // Every check is journaled, also those after the first that fails.
    if (!verdict.Check("fields in order", ordered) | !verdict.Check("friendly type", friendly) |
        !verdict.Check("percent escapes", text.has_value()) |
        !verdict.Check("request signature", authority_.Verify(der, &refusal)))
        return MarkerPage("locReqFailed");

    std::string outcome = "issue";
    long id = 0;
    std::string base;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        base = base_;
        if (!outcomes_.empty()) {
            outcome = outcomes_.front();
            outcomes_.pop_front();
        }
        if (outcome == "pending") {
            id = nextId_++;
            held_[id].request = der;
        }
    }
    if (outcome == "deny") return MarkerPage("locDenied");
    if (outcome == "fail") return MarkerPage("locReqFailed");
    if (outcome == "revoked") return MarkerPage("locIssRev");
    if (outcome == "pending") {
        Reply reply = MarkerPage("locTimeoutWarning");
        reply.header_lines.push_back("Set-Cookie: RequestList=%5B" + std::to_string(id) + "%2C" + friendlyType +
                                     "%5D; path=" + base);
        return reply;
    }
    return Issue(der, verdict);
}

Reply Service::Issue(const std::string &request, Verdict &verdict) {
    IssueOptions options;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        options = std::exchange(options_, IssueOptions());
    }
    std::string refusal;
    const std::optional<Issued> issued = authority_.Issue(request, options, &refusal);
    if (!verdict.Check("issued", issued.has_value())) return MarkerPage("locReqFailed");
    Json::Value entry;
    entry["certificate"] = Base64(issued->certificate);
    entry["chain"] = Base64(issued->chain);
    entry["serial"] = issued->serial;
    std::lock_guard<std::mutex> lock(mutex_);
    issued_.append(entry);
    return IssuedPage(issued->chain);
}

Json::Value Service::ListenTls(const Json::Value &command) {
    tls_front::Spec spec;
    authority_.ServerIdentity(command.get("name", "127.0.0.1").asString(), &spec.chainPem, &spec.keyPem);
    spec.ciphers = command
                       .get("ciphers",
                            "GOST2012-KUZNYECHIK-KUZNYECHIKOMAC:GOST2012-MAGMA-MAGMAOMAC:"
                            "LEGACY-GOST2012-GOST8912-GOST8912:@SECLEVEL=0")
                       .asString();
    if (command.get("clientCertificate", false).asBool()) spec.clientCaPem = authority_.CaPem();
    Json::Value answer;
    std::string error;
    const uint16_t port = tls_front::Listen(
        spec, [this](int plain, const tls_front::Session &session) { ServeTls(plain, session); }, 10, &error);
    answer["ok"] = port != 0;
    answer["port"] = port;
    if (port == 0) answer["error"] = error;
    return answer;
}

Json::Value Service::Control(const Json::Value &command) {
    Json::Value answer;
    answer["ok"] = true;
    const std::string name = command.isObject() ? command.get("command", "").asString() : "";
    if (name == "tls") return ListenTls(command);
    std::string personality;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        personality = personality_;
    }
    if (name == "reset") {
        ca15_.Reset();
        ca20_.Reset();
    }
    if (personality == "KvCA15" && ca15_.Control(name, command, answer)) return answer;
    if (personality == "KvCA20" && ca20_.Control(name, command, answer)) return answer;
    std::lock_guard<std::mutex> lock(mutex_);
    if (name == "reset") {
        base_ = "/certsrv";
        personality_ = "MSCAstd";
        outcomes_.clear();
        options_ = IssueOptions();
        held_.clear();
        script_.clear();
        journal_ = Json::Value(Json::arrayValue);
        issued_ = Json::Value(Json::arrayValue);
    } else if (name == "personality") {
        const std::string chosen = command.get("name", "").asString();
        if (chosen != "MSCAstd" && chosen != "KvCA15" && chosen != "KvCA20") {
            answer["ok"] = false;
            answer["error"] = "unknown personality";
        } else {
            personality_ = chosen;
        }
        base_ = command.get("base", "/certsrv").asString();
    } else if (name == "outcomes") {
        for (const Json::Value &outcome : command["outcomes"]) outcomes_.push_back(outcome.asString());
        options_.highSerial = command.get("highSerial", false).asBool();
        options_.copyKey = command.get("copyKey", false).asBool();
        if (command.isMember("nextId")) nextId_ = command["nextId"].asInt64();
    } else if (name == "approve" || name == "deny") {
        const auto found = held_.find(command["id"].asInt64());
        if (found == held_.end()) {
            answer["ok"] = false;
            answer["error"] = "no such request";
        } else {
            found->second.state = name == "approve" ? "approved" : "denied";
        }
    } else if (name == "script") {
        Scripted scripted{std::nullopt, FromJson(command["reply"])};
        if (command["reply"].isMember("path")) scripted.path = command["reply"]["path"].asString();
        script_.push_back(std::move(scripted));
    } else if (name == "ca") {
        answer["root"] = Base64(authority_.root());
        answer["issuer"] = Base64(authority_.issuer());
        answer["chain"] = Base64(authority_.caChain());
        answer["baseCrl"] = Base64(authority_.baseCrl());
        answer["deltaCrl"] = Base64(authority_.deltaCrl());
    } else if (name == "issued") {
        answer["issued"] = issued_;
    } else if (name == "journal") {
        answer["journal"] = journal_;
    } else {
        answer["ok"] = false;
        answer["error"] = "unknown command: " + name;
    }
    return answer;
}

}  // namespace ca_service
