// The CA 2.0 personality's REST pages: the registration form, registrations and their status, templates,
// requests with their reports and certificates, the user's certificates and the CA certificate, as JSON in UTF-8.
#include "ca20.h"

#include <cstdlib>
#include <utility>

namespace ca_service {
namespace {

using loopback_http::Reply;
using loopback_http::Request;

Reply JsonReply(int status, const Json::Value &value) {
    Reply reply = Reply::Text(status, Json::FastWriter().write(value));
    reply.header_lines.push_back("Content-Type: application/json; charset=utf-8");
    return reply;
}

Reply Bytes(const std::string &der) {
    Reply reply = Reply::Text(200, der);
    reply.header_lines.push_back("Content-Type: application/octet-stream");
    return reply;
}

Reply Report(const std::string &what) {
    Reply reply = Reply::Text(200, "<html><body><h3>" + what + "</h3></body></html>");
    reply.header_lines.push_back("Content-Type: text/html; charset=utf-8");
    return reply;
}

std::string Header(const Request &request, const std::string &name) {
    for (const std::string &line : request.header_lines) {
        if (line.size() > name.size() && line.compare(0, name.size(), name) == 0 && line[name.size()] == ':') {
            const size_t start = line.find_first_not_of(' ', name.size() + 1);
            return start == std::string::npos ? std::string() : line.substr(start);
        }
    }
    return {};
}

Json::Value Template(const char *name, const char *localized, const char *oid, bool autoApproval, int keySpec) {
    Json::Value entry;
    entry["Name"] = name;
    entry["LocalizedName"] = localized;
    entry["Oid"] = oid;
    entry["AutoApproval"] = autoApproval;
    entry["KeySpec"] = keySpec;
    return entry;
}

}  // namespace

void Ca20::Reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    folder_ = "ui";
    wrapped_ = false;
    expectBody_.clear();
    regStatus_.clear();
    statuses_.clear();
    fault_.clear();
    nextPassword_.clear();
    tokens_.clear();
    held_.clear();
    nextToken_ = 1;
    nextId_ = 1234;
}

bool Ca20::Control(const std::string &name, const Json::Value &command, Json::Value &answer) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (name == "ca20") {
        folder_ = command.get("folder", folder_).asString();
        wrapped_ = command.get("wrapped", wrapped_).asBool();
        expectBody_ = command.get("expectBody", expectBody_).asString();
        fault_ = command.get("fault", fault_).asString();
        nextPassword_ = command.get("password", nextPassword_).asString();
        for (const Json::Value &letter : command["regStatus"]) regStatus_.push_back(letter.asString());
        for (const Json::Value &letter : command["statuses"]) statuses_.push_back(letter.asString());
        for (const std::string &login : command["tokenStatus"].getMemberNames()) {
            const auto token = tokens_.find(login);
            if (token != tokens_.end()) token->second.status = command["tokenStatus"][login].asString();
        }
    } else if (name == "state") {
        Json::Value tokens(Json::objectValue);
        for (const auto &[login, token] : tokens_) tokens[login] = token.body;
        Json::Value requests(Json::objectValue);
        for (const auto &[id, held] : held_) {
            Json::Value entry;
            entry["owner"] = held.owner;
            entry["status"] = held.status;
            entry["certificate"] = Base64(held.certificate);
            requests[std::to_string(id)] = entry;
        }
        answer["tokens"] = tokens;
        answer["requests"] = requests;
    } else {
        return false;
    }
    return true;
}

std::string Ca20::Owner(const Request &request, bool secure, const std::string &clientSha1, const Check &check) {
    if (secure) return check("client certificate", !clientSha1.empty()) ? "cert:" + clientSha1 : std::string();
    const std::string authorization = Header(request, "Authorization");
    static const std::string kBasic = "Basic ";
    if (!check("basic credentials", authorization.compare(0, kBasic.size(), kBasic) == 0)) return {};
    const std::string pair = Unbase64(authorization.substr(kBasic.size()));
    const size_t colon = pair.find(':');
    const std::string login = pair.substr(0, colon);
    std::lock_guard<std::mutex> lock(mutex_);
    const auto token = tokens_.find(login);
    const bool known =
        colon != std::string::npos && token != tokens_.end() && token->second.password == pair.substr(colon + 1);
    return check("token issued here", known) ? "token:" + login : std::string();
}

Reply Ca20::Answer(const Request &request, const std::string &path, const std::string &base,
                   const std::string &clientSha1, const Check &check) {
    std::string fault, folder;
    bool wrapped;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        fault = std::exchange(fault_, std::string());
        folder = folder_;
        wrapped = wrapped_;
    }
    if (fault == "notjson") return Reply::Text(200, "<html>not JSON</html>");
    if (fault == "badutf8") return Reply::Text(200, "{\"RegRequest\":{\"Status\":\"C\xC3\x28\"}}");
    if (fault == "404") return Reply::Text(404, "");
    if (fault == "missing") return JsonReply(200, Json::Value(Json::objectValue));

    // "<base>/api/", "/api/<folder>/" or "<base>/2/api/", the last only over TLS with a client certificate.
    const size_t api = path.find("/api/");
    if (!check("REST path", api != std::string::npos)) return Reply::Text(404, "");
    const bool secure = api >= 2 && path.compare(api - 2, 2, "/2") == 0;
    std::string rest = path.substr(api + 5);
    const std::string prefix = path.substr(0, secure ? api - 2 : api);
    if (prefix.empty() && rest.compare(0, folder.size() + 1, folder + "/") == 0) rest = rest.substr(folder.size() + 1);
    if (!check("base path", prefix.empty() || prefix == base)) return Reply::Text(404, "");
    const size_t slash = rest.find('/');
    const std::string controller = rest.substr(0, slash);
    rest = slash == std::string::npos ? std::string() : rest.substr(slash + 1);

    if (controller == "userattr") {
        Json::Value fields(Json::arrayValue);
        Json::Value name;
        name["Oid"] = "2.5.4.3";
        name["Name"] = "CN";
        name["LocalizedName"] = "Общее имя";
        name["SettingsValues"] = Json::Value(Json::arrayValue);
        fields.append(name);
        Json::Value country = name;
        country["Oid"] = "2.5.4.6";
        country["Name"] = "C";
        country["LocalizedName"] = "Страна";
        country["SettingsValues"].append("RU");
        country["SettingsValues"].append("KZ");
        fields.append(country);
        if (!wrapped) return JsonReply(200, fields);
        Json::Value root;
        root["RDN"] = fields;
        return JsonReply(200, root);
    }
    if (controller == "cacertificate") return Bytes(authority_.issuer());
    if (controller == "regrequest") return Registration(request, clientSha1, check);

    const std::string owner = Owner(request, secure, clientSha1, check);
    if (owner.empty()) return Reply::Text(401, "");
    if (controller == "certtemplate") {
        Json::Value root;
        root["Template"].append(Template("User", "Пользователь", "1.2.643.2.2.46.0.8", true, 1));
        root["Template"].append(Template("Server", "Сервер", "1.2.643.2.2.46.0.9", false, 2));
        return JsonReply(200, root);
    }
    if (controller == "certrequest") return Requests(request, owner, rest, check);
    if (controller == "certificate") return Certificates(owner, rest, check);
    check("known page", false);
    return Reply::Text(404, "");
}

Reply Ca20::Registration(const Request &request, const std::string &clientSha1, const Check &check) {
    if (request.method == "GET") {
        const std::string owner = Owner(request, false, clientSha1, check);
        if (owner.empty()) return Reply::Text(401, "");
        Json::Value root;
        std::lock_guard<std::mutex> lock(mutex_);
        root["RegRequest"]["Status"] = tokens_[owner.substr(6)].status;
        return JsonReply(200, root);
    }
    Json::Value body;
    std::string expected;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        expected = expectBody_;
    }
    if (!check("body as expected", expected.empty() || request.body == expected) |
        !check("body is JSON",
               Json::Reader().parse(request.body, body, false) && body.isObject() && body["OidArray"].isArray()))
        return Reply::Text(400, "");
    std::lock_guard<std::mutex> lock(mutex_);
    const std::string login = "t-" + std::to_string(nextToken_);
    Token &token = tokens_[login];
    // A password with characters a Basic line's Base64 must carry whole.
    token.password = "p:w " + std::to_string(nextToken_ * 7919 % 100000);
    if (!nextPassword_.empty()) token.password = std::exchange(nextPassword_, std::string());
    token.body = body;
    if (!regStatus_.empty()) {
        token.status = regStatus_.front();
        regStatus_.pop_front();
    }
    Json::Value root;
    root["RegRequest"]["Status"] = token.status;
    root["RegRequest"]["Token"] = login;
    root["RegRequest"]["Password"] = token.password;
    root["RegRequest"]["RegRequestId"] = std::to_string(100 + nextToken_++);
    return JsonReply(200, root);
}

Json::Value Ca20::RequestEntry(long id, const Held &held) const {
    Json::Value entry;
    entry["CertRequestId"] = std::to_string(id);
    entry["Status"] = held.status;
    entry["CreatedWhen"] = "2026-12-01T10:00:00";
    if (!held.certificate.empty()) entry["AuthRepliedWhen"] = "2026-12-01T10:05:00";
    return entry;
}

Reply Ca20::Requests(const Request &request, const std::string &owner, const std::string &rest, const Check &check) {
    if (request.method == "POST") {
        std::string refusal;
        if (!check("request signature", authority_.Verify(request.body, &refusal))) return Reply::Text(400, "");
        if (!check("template extension", authority_.NamesTemplate(request.body))) return Reply::Text(400, "");
        std::lock_guard<std::mutex> lock(mutex_);
        const long id = nextId_++;
        Held &held = held_[id];
        held.owner = owner;
        held.status = "C";
        if (!statuses_.empty()) {
            held.status = statuses_.front();
            statuses_.pop_front();
        }
        if (held.status == "C" || held.status == "K") {
            const std::optional<Issued> issued = authority_.Issue(request.body, IssueOptions(), &refusal);
            if (!check("issued", issued.has_value())) return Reply::Text(500, "");
            held.certificate = issued->certificate;
        }
        Json::Value root;
        root["CertRequest"] = RequestEntry(id, held);
        if (!held.certificate.empty()) root["CertRequest"]["Cert"] = Base64(held.certificate);
        return JsonReply(200, root);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (rest.empty()) {
        Json::Value root;
        root["CertRequest"] = Json::Value(Json::arrayValue);
        for (const auto &[id, held] : held_)
            if (held.owner == owner) root["CertRequest"].append(RequestEntry(id, held));
        return JsonReply(200, root);
    }
    const size_t slash = rest.find('/');
    const auto held = held_.find(std::atol(rest.substr(0, slash).c_str()));
    if (!check("request of the user", held != held_.end() && held->second.owner == owner)) return Reply::Text(404, "");
    const std::string page = slash == std::string::npos ? std::string() : rest.substr(slash + 1);
    if (page.empty()) {
        Json::Value root;
        root["CertRequest"] = RequestEntry(held->first, held->second);
        return JsonReply(200, root);
    }
    if (page == "report") return Report("Request " + std::to_string(held->first));
    if (page == "rawcert" && check("request issued", !held->second.certificate.empty()))
        return Bytes(held->second.certificate);
    return Reply::Text(404, "");
}

Reply Ca20::Certificates(const std::string &owner, const std::string &rest, const Check &check) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (rest.empty()) {
        Json::Value root;
        root["Certificate"] = Json::Value(Json::arrayValue);
        for (const auto &[id, held] : held_) {
            if (held.owner != owner || held.certificate.empty()) continue;
            Json::Value entry;
            entry["CertId"] = "c" + std::to_string(id);
            entry["CertRequestId"] = std::to_string(id);
            root["Certificate"].append(entry);
        }
        return JsonReply(200, root);
    }
    const long id = rest[0] == 'c' ? std::atol(rest.c_str() + 1) : 0;
    const auto held = held_.find(id);
    if (!check("certificate of the user", held != held_.end() && held->second.owner == owner &&
                                              !held->second.certificate.empty() &&
                                              rest == "c" + std::to_string(id) + "/report"))
        return Reply::Text(404, "");
    return Report("Certificate c" + std::to_string(id));
}

}  // namespace ca_service
