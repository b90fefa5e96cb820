// The endpoint checks and answers. Bodies are read with jsoncpp's own reader, independent of the SDK's
// coder, and every member is checked for presence, type and that nothing else comes along.
#include "endpoints.h"

#include "delivery.h"
#include "pdf.h"

#include <openssl/evp.h>

#include <sys/time.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <set>
#include <sstream>
#include <vector>

namespace vessa_service {
namespace {

Reply Json200(const Json::Value &value) {
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "";
    Reply reply;
    reply.headerLines.push_back("Content-Type: application/json");
    reply.body = Json::writeString(writer, value);
    return reply;
}

Reply Refuse(Context &context, const std::string &reason) {
    *context.verdict = reason;
    return ErrorReply(400, "bad_request", reason);
}

// The body as one JSON value; false when it is not JSON.
bool Parse(const std::string &text, Json::Value *out) {
    Json::CharReaderBuilder builder;
    builder["collectComments"] = false;
    builder["failIfExtra"] = true;
    builder["rejectDupKeys"] = true;
    std::string errors;
    std::istringstream in(text);
    return Json::parseFromStream(builder, in, out, &errors);
}

// Exactly these members (each present when required), no other.
bool HasMembers(const Json::Value &object, const std::set<std::string> &required,
                const std::set<std::string> &optional = {}) {
    if (!object.isObject()) return false;
    for (const std::string &name : required)
        if (!object.isMember(name)) return false;
    for (const std::string &name : object.getMemberNames())
        if (!required.count(name) && !optional.count(name)) return false;
    return true;
}

bool IsDecimal(const std::string &text) {
    size_t start = !text.empty() && text[0] == '-' ? 1 : 0;
    if (start == text.size()) return false;
    for (size_t i = start; i < text.size(); ++i)
        if (text[i] < '0' || text[i] > '9') return false;
    return text.size() - start == 1 || text[start] != '0';
}

bool IsStringMap(const Json::Value &value) {
    if (!value.isObject()) return false;
    for (const std::string &name : value.getMemberNames())
        if (!value[name].isString()) return false;
    return true;
}

// The approved operation as the SDK seals it.
bool IsApprovedOperation(const Json::Value &value) {
    if (!HasMembers(value, {"timeStamp"},
                    {"id", "type", "caption", "parameters", "confirmedDocuments", "declinedDocuments"}))
        return false;
    if (!value["timeStamp"].isInt64()) return false;
    for (const char *text : {"id", "type", "caption"})
        if (value.isMember(text) && !value[text].isString()) return false;
    if (value.isMember("parameters") &&
        !(HasMembers(value["parameters"], {"signTemplateId", "certId", "pinCode"}) && IsStringMap(value["parameters"])))
        return false;
    for (const char *list : {"confirmedDocuments", "declinedDocuments"}) {
        if (!value.isMember(list)) continue;
        if (!value[list].isArray()) return false;
        for (const Json::Value &document : value[list])
            if (!HasMembers(document, {"id", "documentHash", "snippetHash"}, {"reason"}) || !IsStringMap(document))
                return false;
    }
    return true;
}

std::optional<std::string> Base64Decode(const std::string &text) {
    static const std::string kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    if (text.size() % 4 != 0) return std::nullopt;
    std::string out;
    uint32_t bits = 0;
    int count = 0;
    size_t padding = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '=') {
            if (i + 2 < text.size() || ++padding > 2) return std::nullopt;
            continue;
        }
        if (padding != 0) return std::nullopt;
        const size_t value = kAlphabet.find(text[i]);
        if (value == std::string::npos) return std::nullopt;
        bits = (bits << 6) | static_cast<uint32_t>(value);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out.push_back(static_cast<char>((bits >> count) & 0xFF));
        }
    }
    return out;
}

std::string Page(int number) { return "%page " + std::to_string(number) + "\n"; }

// Whether a page of [first, end) was seeded as one whose previews are not PDF bytes.
bool NotPdf(const Documents::Document::Pages &pages, size_t first, size_t end) {
    const auto found = pages.notPdf.lower_bound(first);
    return found != pages.notPdf.end() && *found < end;
}

// The user of a queued enrollment: its keys delivered to the device's transport key, its raw keys handed to
// the checks of Authorization, and its device record.
bool Enroll(const Json::Value &enrollment, const Json::Value &body, Json::Value *record, Context &context) {
    const auto hex = [&](const char *name) { return *FromHex(enrollment[name].asString()); };
    const std::string kid = enrollment["kid"].asString(), password = enrollment["password"].asString();
    const auto flags = static_cast<uint32_t>(enrollment.get("flags", 0).asInt64());
    const std::optional<std::string> authBlob = SingleKeyBlob(hex("authKey"), flags, kid, password),
                                     confirmBlob = SingleKeyBlob(hex("confirmKey"), flags, kid, password);
    std::string error = "single-key blob";
    const std::optional<Delivery> delivery =
        authBlob && confirmBlob ? DeliverKeys(*Base64Decode(body["publicKey"].asString()), *authBlob + *confirmBlob,
                                              hex("ukm"), hex("startVector"), &error)
                                : std::nullopt;
    if (!delivery) {
        *context.verdict = "key delivery: " + error;
        return false;
    }
    Json::Value user;
    user["kid"] = enrollment["kid"];
    user["authKey"] = enrollment["authKey"];
    user["confirmKey"] = enrollment["confirmKey"];
    user["flags"] = enrollment.get("flags", 0);
    user["fingerprint"] = body["deviceFingerprint"];
    user["interval"] = 180.0;
    if (!context.authorizer.AddUser(user, &error)) {
        *context.verdict = error;
        return false;
    }
    context.accounts.SetState(enrollment["kid"].asString(), enrollment.get("confirmState", "Active").asString());
    timeval now{};
    gettimeofday(&now, nullptr);
    (*record)["kid"] = enrollment["kid"];
    (*record)["uid"] = enrollment["uid"];
    (*record)["notBefore"] = static_cast<Json::Int64>(now.tv_sec);
    (*record)["notAfter"] = static_cast<Json::Int64>(now.tv_sec + 365 * 86400);
    (*record)["serviceUrl"] = enrollment["serviceUrl"];
    (*record)["publicKey"] = Base64(delivery->publicKey);
    (*record)["encryptedBlobs"] = Base64(delivery->encryptedBlobs);
    return true;
}

// The key id of a request's "Quillon <kid>:..." Authorization value.
std::string AuthorizedKid(const Request &request) {
    const std::string value = request.header("Authorization").value_or("");
    const size_t blank = value.find(' '), colon = value.find(':');
    if (blank == std::string::npos || colon == std::string::npos || colon < blank) return "";
    return value.substr(blank + 1, colon - blank - 1);
}

}  // namespace

std::string Documents::Add(Document document) {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::string id = "doc-" + std::to_string(next_++);
    documents_[id] = std::move(document);
    return id;
}

bool Documents::Find(const std::string &id, Document *out) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = documents_.find(id);
    if (found == documents_.end()) return false;
    *out = found->second;
    return true;
}

bool Documents::Seed(const Json::Value &seed, std::string *error) {
    Document::Pages pages;
    const Json::Value &texts = seed["pages"], &notPdf = seed["notPdf"], &total = seed["totalPageCount"];
    bool sound = seed["id"].isString() && !seed["id"].asString().empty() && seed["title"].isString() &&
                 seed.get("snippet", "").isString() && texts.isArray() && (notPdf.isNull() || notPdf.isArray()) &&
                 (!seed.isMember("totalPageCount") || total.isNull() ||
                  (total.isString() && total.asString().find_first_of("\r\n") == std::string::npos));
    for (const Json::Value &text : texts) sound = sound && text.isString();
    for (const Json::Value &page : notPdf) sound = sound && page.isUInt();
    if (!sound) {
        *error = "a document needs an id, a title and its pages' texts";
        return false;
    }
    for (const Json::Value &text : texts) pages.texts.push_back(text.asString());
    for (const Json::Value &page : notPdf) pages.notPdf.insert(page.asUInt());
    if (!seed.isMember("totalPageCount"))
        pages.totalPageCount = std::to_string(pages.texts.size());
    else if (total.isString())
        pages.totalPageCount = total.asString();
    Document document;
    document.bytes = WritePdf(pages.texts);
    document.title = seed["title"].asString();
    document.snippet = seed.get("snippet", "").asString();
    document.pages = std::move(pages);
    std::lock_guard<std::mutex> lock(mutex_);
    documents_[seed["id"].asString()] = std::move(document);
    return true;
}

void Documents::Reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    documents_.clear();
    next_ = 1;
}

bool Accounts::Enroll(const Json::Value &seed, std::string *error) {
    for (const char *hex : {"authKey", "confirmKey", "ukm", "startVector"})
        if (!seed[hex].isString() || !FromHex(seed[hex].asString())) {
            *error = std::string("an enrollment needs ") + hex + " in hex";
            return false;
        }
    if (!seed["kid"].isString() || !seed["uid"].isString() || !seed["serviceUrl"].isString() ||
        !seed["password"].isString()) {
        *error = "an enrollment needs a kid, a uid, a serviceUrl and the key password";
        return false;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    enrollments_.push_back(seed);
    return true;
}

std::optional<Json::Value> Accounts::TakeEnrollment() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (enrollments_.empty()) return std::nullopt;
    Json::Value next = enrollments_.front();
    enrollments_.pop_front();
    return next;
}

void Accounts::SetState(const std::string &kid, const std::string &state) {
    std::lock_guard<std::mutex> lock(mutex_);
    states_[kid] = state;
}

std::optional<std::string> Accounts::State(const std::string &kid) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = states_.find(kid);
    if (found == states_.end()) return std::nullopt;
    return found->second;
}

void Accounts::SetOperations(const Json::Value &list) {
    std::lock_guard<std::mutex> lock(mutex_);
    operations_ = list;
}

std::optional<Json::Value> Accounts::Operations() {
    std::lock_guard<std::mutex> lock(mutex_);
    return operations_;
}

void Accounts::Settle(const Json::Value &approved) {
    std::set<std::string> documents;
    for (const char *list : {"confirmedDocuments", "declinedDocuments"})
        for (const Json::Value &document : approved[list]) documents.insert(document["id"].asString());
    std::lock_guard<std::mutex> lock(mutex_);
    if (!operations_) return;
    Json::Value kept(Json::arrayValue);
    for (const Json::Value &operation : *operations_) {
        bool settled = approved.isMember("id") && operation["transactionId"] == approved["id"];
        if (!approved.isMember("id") && operation["documents"].isArray() && !operation["documents"].empty()) {
            settled = true;
            for (const Json::Value &document : operation["documents"])
                settled = settled && documents.count(document["id"].asString()) != 0;
        }
        if (!settled) kept.append(operation);
    }
    operations_ = kept;
}

void Accounts::Reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    enrollments_.clear();
    states_.clear();
    operations_.reset();
}

Reply ErrorReply(int status, const std::string &error, const std::string &description) {
    Json::Value object;
    object["error"] = error;
    object["errorDescription"] = description;
    object["errorSource"] = "vessa-test-service";
    Reply reply = Json200(object);
    reply.status = status;
    return reply;
}

std::string Sha256Hex(const std::string &bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    std::string hex;
    char pair[3];
    for (unsigned int i = 0; i < length; ++i) {
        std::snprintf(pair, sizeof pair, "%02x", digest[i]);
        hex += pair;
    }
    return hex;
}

Reply Accepted(const Request &, Context &) { return Json200(Json::Value(Json::objectValue)); }

Reply Policy(const Request &, Context &) {
    Json::Value policy;
    policy["selfRegistrationEnabled"] = true;
    policy["externalLoginRequired"] = false;
    policy["keyActivationRequired"] = false;
    policy["keyActivationTypes"] = Json::Value(Json::arrayValue);
    return Json200(policy);
}

Reply SignServerPolicy(const Request &, Context &) {
    Json::Value policy;
    policy["caPolicies"] = Json::Value(Json::arrayValue);
    policy["processingTemplates"] = Json::Value(Json::arrayValue);
    return Json200(policy);
}

// The device record of a registration: the registration's names and the state "Created".
Reply Registration(const Request &request, Context &context) {
    Json::Value parsed;
    const bool add = request.segments().back() == "add";
    if (!Parse(request.body, &parsed)) return Refuse(context, "not a registration");
    const Json::Value &body = parsed;
    std::set<std::string> required = {"deviceFingerprint", "osType",    "osVersion", "deviceModel", "locale",
                                      "timeZoneUTCOffset", "appVersion"};
    if (add) required.insert("uid");
    const std::set<std::string> optional = {"userName", "alias",       "publicKey", "phone",
                                            "email",    "pushAddress", "deviceName"};
    if (!HasMembers(body, required, optional)) return Refuse(context, "bad registration members");
    for (const std::string &name : body.getMemberNames()) {
        const bool number = name == "osType" || name == "timeZoneUTCOffset";
        if (number ? !body[name].isInt64() : !body[name].isString()) return Refuse(context, "bad " + name);
    }
    if (body["osType"].asInt64() != 1 || body["timeZoneUTCOffset"].asInt64() < 0 ||
        (body.isMember("publicKey") && !Base64Decode(body["publicKey"].asString())))
        return Refuse(context, "bad registration values");
    Json::Value record;
    record["kid"] = "kid-new";
    record["uid"] = add ? body["uid"].asString() : "uid-new";
    record["notBefore"] = 0;
    record["notAfter"] = 0;
    record["state"] = "Created";
    if (body.isMember("userName")) record["userName"] = body["userName"];
    if (body.isMember("alias")) record["alias"] = body["alias"];
    if (std::optional<Json::Value> enrollment = context.accounts.TakeEnrollment()) {
        if (!body.isMember("publicKey")) return Refuse(context, "no public key to deliver to");
        if (!Enroll(*enrollment, body, &record, context)) return ErrorReply(500, "internal", *context.verdict);
        if (add) record["uid"] = body["uid"];
        // A faulty record, as a test asks for it: each member given replaces the delivered one, null removes it.
        const Json::Value &changes = (*enrollment)["record"];
        for (const std::string &name : changes.isObject() ? changes.getMemberNames() : std::vector<std::string>()) {
            if (changes[name].isNull())
                record.removeMember(name);
            else
                record[name] = changes[name];
        }
    }
    return Json200(record);
}

Reply RegistrationConfirm(const Request &request, Context &context) {
    const std::string kid = AuthorizedKid(request);
    const std::optional<std::string> state = context.accounts.State(kid);
    Json::Value record;
    record["kid"] = state ? kid : "kid-new";
    record["uid"] = "uid-new";
    record["notBefore"] = 0;
    record["notAfter"] = 0;
    record["state"] = state.value_or("Active");
    return Json200(record);
}

Reply ApprovalCheck(const Request &request, Context &context) {
    Json::Value body;
    if (!Parse(request.body, &body) || !HasMembers(body, {"uid", "kid"}) || !IsStringMap(body))
        return Refuse(context, "bad check members");
    Json::Value state;
    state["state"] = context.accounts.State(body["kid"].asString()).value_or("ApproveRequired");
    return Json200(state);
}

// A verification asked with a verification QR code; the device's record with the state the service holds.
Reply Verification(const Request &request, Context &context) {
    Json::Value body;
    std::string uid;
    if (!Parse(request.body, &body) || !body.isObject()) return Refuse(context, "bad verification members");
    if (auto refused = context.authorizer.CheckVerification(request, body, &uid)) return Refuse(context, *refused);
    const std::string kid = Authorizer::KidOf(request);
    Json::Value record;
    record["kid"] = kid;
    record["uid"] = uid;
    record["notBefore"] = 0;
    record["notAfter"] = 0;
    record["state"] = context.accounts.State(kid).value_or("Active");
    return Json200(record);
}

Reply DeviceList(const Request &request, Context &context) {
    if (!request.queryItems().empty()) return Refuse(context, "unexpected query items");
    Json::Value reply;
    reply["devices"] = Json::Value(Json::arrayValue);
    return Json200(reply);
}

Reply AboutDevice(const Request &request, Context &context) {
    Json::Value body;
    if (!Parse(request.body, &body) || !HasMembers(body, {"kid"}) || !IsStringMap(body))
        return Refuse(context, "bad device members");
    return Json200(Json::Value(Json::objectValue));
}

Reply OperationsList(const Request &request, Context &context) {
    const auto items = request.queryItems();
    // "type" before "opid", each at most once.
    static const std::vector<std::string> kOrder = {"type", "opid"};
    size_t next = 0;
    for (const auto &[name, value] : items) {
        while (next < kOrder.size() && kOrder[next] != name) ++next;
        if (next == kOrder.size()) return Refuse(context, "unexpected query items");
        ++next;
    }
    // Each filter given keeps the operations that match it.
    Json::Value kept(Json::arrayValue);
    for (const Json::Value &operation : context.accounts.Operations().value_or(Json::Value(Json::arrayValue))) {
        bool matches = true;
        for (const auto &[name, value] : items)
            matches = matches && (name == "type" ? operation["description"]["type"] : operation["transactionId"]) ==
                                     Json::Value(value);
        if (matches) kept.append(operation);
    }
    Json::Value reply;
    reply["operations"] = kept;
    return Json200(reply);
}

Reply OperationsSign(const Request &request, Context &context) {
    Json::Value body;
    if (!Parse(request.body, &body) || !HasMembers(body, {"approvedOperation", "hmac"}) ||
        !IsApprovedOperation(body["approvedOperation"]) || !body["hmac"].isString())
        return Refuse(context, "not an approval request");
    // The HMAC covers the nested object's bytes as they stand in the body.
    const Json::Value &approved = body["approvedOperation"];
    const std::string bytes =
        request.body.substr(approved.getOffsetStart(), approved.getOffsetLimit() - approved.getOffsetStart());
    if (auto refused = context.authorizer.CheckApproval(request, bytes, body["hmac"].asString()))
        return Refuse(context, *refused);
    context.accounts.Settle(approved);
    Json::Value reply;
    reply["results"] = Json::Value(Json::arrayValue);
    for (const Json::Value &document : approved["confirmedDocuments"]) {
        Json::Value result;
        result["refId"] = "sig-" + document["id"].asString();
        result["originalRefId"] = document["id"];
        result["status"] = "Completed";
        reply["results"].append(result);
    }
    return Json200(reply);
}

Reply OperationsConfirm(const Request &request, Context &context) {
    Json::Value body, approved;
    if (!Parse(request.body, &body) || !HasMembers(body, {"approvedOperation", "hmac"}) ||
        !body["approvedOperation"].isString() || !body["hmac"].isString() ||
        !Parse(body["approvedOperation"].asString(), &approved) || !IsApprovedOperation(approved))
        return Refuse(context, "not an approval request");
    if (auto refused =
            context.authorizer.CheckApproval(request, body["approvedOperation"].asString(), body["hmac"].asString()))
        return Refuse(context, *refused);
    context.accounts.Settle(approved);
    return Json200(Json::Value(Json::objectValue));
}

Reply DocumentRecord(const Request &request, Context &context) {
    if (!request.queryItems().empty()) return Refuse(context, "unexpected query items");
    const std::string id = request.segments().back();
    Documents::Document document;
    if (!context.documents.Find(id, &document)) {
        for (int page = 1; page <= kStoredPdfPages; ++page) document.bytes += Page(page);
        document.title = "Document " + id;
    }
    Json::Value record;
    record["id"] = id;
    record["documentInfo"] = document.title;
    record["documentHash"] = Sha256Hex(document.bytes);
    record["snippet"] = document.snippet;
    record["snippetHash"] = document.snippet.empty() ? "" : Sha256Hex(document.snippet);
    record["fileSize"] = static_cast<Json::UInt64>(document.bytes.size());
    record["pageCount"] = document.pages ? static_cast<Json::UInt64>(document.pages->texts.size()) : kStoredPdfPages;
    return Json200(record);
}

Reply DocumentPreview(const Request &request, Context &context) {
    const auto items = request.queryItems();
    if (items.empty() || items[0].first != "type") return Refuse(context, "no preview type");
    const std::string id = request.segments()[request.segments().size() - 2];
    Reply reply;
    reply.headerLines.push_back("Content-Type: application/octet-stream");
    Documents::Document document;
    const bool seeded = context.documents.Find(id, &document) && document.pages;
    if (items[0].second == "printable" && items.size() == 1) {
        reply.body = !seeded ? "printable " + id : NotPdf(*document.pages, 0, SIZE_MAX) ? "not a PDF" : document.bytes;
        return reply;
    }
    if (items[0].second != "raw") return Refuse(context, "unknown preview type");
    // "pageCount" before "pageOffset", each at most once, both decimal and not negative.
    long long count = seeded ? static_cast<long long>(document.pages->texts.size()) : kStoredPdfPages, offset = 0;
    std::string last = "type";
    for (size_t i = 1; i < items.size(); ++i) {
        const auto &[name, value] = items[i];
        const bool inOrder = (name == "pageCount" && last == "type") || (name == "pageOffset" && last != "pageOffset");
        if (!inOrder || !IsDecimal(value) || value[0] == '-') return Refuse(context, "bad page items");
        (name == "pageCount" ? count : offset) = std::stoll(value);
        last = name;
    }
    if (seeded) {
        const Documents::Document::Pages &pages = *document.pages;
        const size_t first = std::min<size_t>(static_cast<size_t>(offset), pages.texts.size()),
                     end = first + std::min<size_t>(static_cast<size_t>(count), pages.texts.size() - first);
        reply.body = NotPdf(pages, first, end)
                         ? "not a PDF"
                         : WritePdf(std::vector<std::string>(pages.texts.begin() + static_cast<std::ptrdiff_t>(first),
                                                             pages.texts.begin() + static_cast<std::ptrdiff_t>(end)));
        if (pages.totalPageCount) reply.headerLines.push_back("KvVessa-TotalPageCount: " + *pages.totalPageCount);
        return reply;
    }
    for (long long page = offset; page < offset + count && page < kStoredPdfPages; ++page)
        reply.body += Page(static_cast<int>(page) + 1);
    reply.headerLines.push_back("KvVessa-TotalPageCount: " + std::to_string(kStoredPdfPages));
    return reply;
}

// The service's templates name the document's title "{{title}}"; it goes in as HTML text.
static std::string FillTemplate(const std::string &pattern, const std::string &title) {
    std::string escaped;
    for (const char c : title)
        escaped += c == '<' ? "&lt;" : c == '>' ? "&gt;" : c == '&' ? "&amp;" : c == '"' ? "&quot;" : std::string(1, c);
    static const std::string kPlaceholder = "{{title}}";
    std::string filled = pattern;
    for (size_t at = 0; (at = filled.find(kPlaceholder, at)) != std::string::npos; at += escaped.size())
        filled.replace(at, kPlaceholder.size(), escaped);
    return filled;
}

Reply DocumentUpload(const Request &request, Context &context) {
    const std::optional<std::string> header = request.header("TRUV-UPLOAD");
    std::optional<std::string> decoded = header ? Base64Decode(*header) : std::nullopt;
    Json::Value metadata;
    if (!decoded || !Parse(*decoded, &metadata) ||
        !HasMembers(metadata, {"documentInfo", "snippetTemplate", "previewTemplate"}) || !IsStringMap(metadata))
        return Refuse(context, "bad upload metadata");
    Json::Value reply;
    const std::string title = metadata["documentInfo"].asString();
    reply["docId"] = context.documents.Add(
        {request.body, title, FillTemplate(metadata["snippetTemplate"].asString(), title), std::nullopt});
    return Json200(reply);
}

Reply History(const Request &request, Context &context) {
    // "Count", then "Bookmark" when given, then "OperationCodes" when given.
    const auto items = request.queryItems();
    if (items.empty() || items[0].first != "Count" || !IsDecimal(items[0].second)) return Refuse(context, "no count");
    size_t at = 1;
    if (at < items.size() && items[at].first == "Bookmark") {
        if (!IsDecimal(items[at].second)) return Refuse(context, "bad bookmark");
        ++at;
    }
    if (at < items.size() && items[at].first == "OperationCodes") {
        std::string codes = items[at].second;
        for (size_t start = 0;;) {
            const size_t comma = codes.find(',', start);
            if (!IsDecimal(codes.substr(start, comma - start))) return Refuse(context, "bad operation codes");
            if (comma == std::string::npos) break;
            start = comma + 1;
        }
        ++at;
    }
    if (at != items.size()) return Refuse(context, "unexpected query items");
    Json::Value page;
    page["records"] = Json::Value(Json::arrayValue);
    page["totalCount"] = 0;
    page["bookmark"] = 0;
    return Json200(page);
}

Reply Certificates(const Request &request, Context &context) {
    const std::string verb = request.segments().back();
    if (verb == "get") {
        if (!request.body.empty() || request.header("Content-Type")) return Refuse(context, "unexpected body");
        Json::Value reply;
        reply["certificates"] = Json::Value(Json::arrayValue);
        return Json200(reply);
    }
    Json::Value parsed;
    if (!Parse(request.body, &parsed) || !parsed.isObject()) return Refuse(context, "not a certificate request");
    const Json::Value &body = parsed;
    const auto text = [&](const char *name) { return body[name].isString(); };
    bool sound = false;
    if (verb == "create") {
        sound =
            HasMembers(body, {"caId", "tid", "dn"}) && body["caId"].isInt64() && text("tid") && IsStringMap(body["dn"]);
    } else if (verb == "install") {
        sound = HasMembers(body, {"crt"}) && text("crt");
    } else if (verb == "friendlyname") {
        sound = HasMembers(body, {"cid", "friendlyName"}) && text("cid") && text("friendlyName");
    } else if (verb == "default") {
        sound = HasMembers(body, {"cid", "isDefault"}) && text("cid") && body["isDefault"].isBool() &&
                body["isDefault"].asBool();
    } else if (verb == "delete") {
        sound = HasMembers(body, {}, {"cid", "rid"}) && (!body.isMember("cid") || text("cid")) &&
                (!body.isMember("rid") || text("rid"));
    } else if (verb == "hold") {
        sound = HasMembers(body, {"cid", "holdDate", "unholdDate"}) && text("cid") && body["holdDate"].isInt64() &&
                body["unholdDate"].isInt64();
    } else if (verb == "unhold") {
        sound = HasMembers(body, {"cid"}) && text("cid");
    } else if (verb == "revoke") {
        sound = HasMembers(body, {"cid", "date", "reason"}) && text("cid") && body["date"].isNumeric() &&
                body["reason"].isInt() && body["reason"].asInt() >= 0 && body["reason"].asInt() <= 5;
    }
    if (!sound) return Refuse(context, "bad " + verb + " members");
    if (verb != "create") return Json200(Json::Value(Json::objectValue));
    Json::Value record;
    record["type"] = "Req";
    record["rid"] = "req-1";
    record["caId"] = body["caId"];
    record["content"] = "";
    record["state"] = "pending";
    record["dn"] = body["dn"];
    record["notBefore"] = 0;
    record["notAfter"] = 0;
    record["isDefault"] = false;
    return Json200(record);
}

}  // namespace vessa_service
