// The CA 2.0 client's exchanges: credentials, the JSON exchange every operation shares, registration, templates,
// submission and retrieval, the request list, the issued and the CA certificate.
#include <enroll/kvca20_request.h>

#include <atomic>
#include <cstring>
#include <memory>

#include <atl/atlenc.h>
#include <enroll/kvca20_addresses.h>
#include <http/url_retriever.h>
#include <json/json.h>
#include <secmem/secret_string.h>
#include <support/codepage.h>
#include <winapi/errors.h>
#include <zovivira/capi.h>
#include <zovivira/container_certificates.h>

#include "enroll_capi.h"
#include "enroll_text.h"

namespace {

using zt::enroll::CopyHeld;
using zt::enroll::kEncoding;
using zt::enroll::LastError;
using zt::enroll::Narrow;
using zt::enroll::OutText;

std::atomic<unsigned> g_timeoutMs{KvCA20Request::kTimeoutMs};

constexpr int kHtmlReportFormat = 0xC3;
constexpr int kTemplateListProperty = 300;
constexpr size_t kThumbprintDigits = 40;

constexpr char kAcceptJson[] = "Accept: application/json";
constexpr char kContentJson[] = "Content-Type: application/json";
constexpr char kContentJsonUtf8[] = "Content-Type: application/json; charset=utf-8 ";
constexpr char kContentBinary[] = "Content-Type: application/octet-stream";

enum RegistrationStatus : int { kRegistrationFailed = 0, kRegistrationCompleted = 1, kRegistrationPending = 2 };

// A member of an object; null when the value is no object or lacks it.
const Json::Value *Member(const Json::Value &value, const char *name) {
    return value.isObject() ? value.find(name, name + std::strlen(name)) : nullptr;
}

// The list a member names, or the root itself when it has no such member.
const Json::Value &ListOf(const Json::Value &root, const char *name) {
    const Json::Value *list = Member(root, name);
    return list ? *list : root;
}

// The elements of an array or object in document order; nothing for any other value.
template <typename Visit>
void ForEach(const Json::Value &list, Visit visit) {
    if (!list.isArray() && !list.isObject()) return;
    for (const Json::Value &element : list) {
        if (!visit(element)) return;
    }
}

// A value read as text; empty for an array or object, which have no text form.
std::string Text(const Json::Value &value) {
    return value.isConvertibleTo(Json::stringValue) ? value.asString() : std::string();
}

std::string MemberText(const Json::Value &value, const char *name, const char *absent = "") {
    const Json::Value *member = Member(value, name);
    return member ? Text(*member) : std::string(absent);
}

// The registration status a status text's first letter stands for; -1 for any other letter.
int RegistrationStatusOf(const std::string &status) {
    switch (status.empty() ? '\0' : status[0]) {
    case 'A':
    case 'P':
    case 'Q':
        return kRegistrationPending;
    case 'C':
    case 'K':
        return kRegistrationCompleted;
    case 'E':
    case 'R':
        return kRegistrationFailed;
    default:
        return -1;
    }
}

// The disposition of a request's whole status text; -1 for any other text.
int DispositionOf(const std::string &status) {
    if (status == "A" || status == "Q" || status == "P") return CR_DISP_UNDER_SUBMISSION;
    if (status == "C" || status == "K") return CR_DISP_ISSUED;
    if (status == "R") return CR_DISP_DENIED;
    if (status == "E") return CR_DISP_ERROR;
    return -1;
}

bool IsIssued(const std::string &status) { return status == "C" || status == "K"; }

// UTF-8 through UTF-16 and back; false when the text is not UTF-8.
bool RoundTripUtf8(std::string &text) {
    if (text.empty()) return true;
    const int length = static_cast<int>(text.size());
    const int units = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), length, nullptr, 0);
    if (units <= 0) return false;
    std::vector<WCHAR> wide(static_cast<size_t>(units));
    if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), length, wide.data(), units) != units)
        return false;
    const int bytes =
        WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide.data(), units, nullptr, 0, nullptr, nullptr);
    if (bytes <= 0) return false;
    std::string converted(static_cast<size_t>(bytes), '\0');
    const bool done = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide.data(), units, converted.data(), bytes,
                                          nullptr, nullptr) == bytes;
    std::fill(wide.begin(), wide.end(), WCHAR(0));  // a registration body holds the user's identity
    if (!done) return false;
    zt::SecretString::Wipe(text);
    text.swap(converted);
    return true;
}

// UTF-8 text as a BSTR; null when it is not UTF-8.
BSTR Utf8ToBSTR(const std::string &text) { return ConvertStringToBSTREx(text.c_str(), CP_UTF8); }

// Checked and parsed answer; false (13 to the caller) when it is not UTF-8 or not JSON.
bool ParseAnswer(std::string &answer, Json::Value &root) {
    if (!KvCA20Request::ConvertJsonResponseCodepage(answer)) return false;
    Json::Reader reader;
    return reader.parse(answer.data(), answer.data() + answer.size(), root, false);
}

// A fetched answer checked and parsed: the fetch's own failure first, then 13 for an answer that is no JSON.
HRESULT ParsedAnswer(HRESULT fetched, std::string &answer, Json::Value &root) {
    if (fetched != S_OK) return fetched;
    return ParseAnswer(answer, root) ? S_OK : static_cast<HRESULT>(ERROR_INVALID_DATA);
}

// Base64 with CR LF after every 76 characters; false when the encoder fails.
bool Base64Lines(const std::string &bytes, std::string &text) {
    const int length = static_cast<int>(bytes.size());
    int room = ATL::Base64EncodeGetRequiredLength(length);
    text.assign(static_cast<size_t>(room), '\0');
    if (!ATL::Base64Encode(reinterpret_cast<const BYTE *>(bytes.data()), length, text.data(), &room)) return false;
    text.resize(static_cast<size_t>(room));
    return true;
}

std::string Pem(const std::string &base64) {
    return std::string(UnixRequestImpl::szBeginCert) + base64 + "\r\n" + UnixRequestImpl::szEndCert;
}

// Overwrites a string value's characters inside the document, so that its release leaves no copy.
void WipeStringValue(const Json::Value *value) {
    const char *begin = nullptr;
    const char *end = nullptr;
    if (value && value->isString() && value->getString(&begin, &end) && end > begin)
        std::memset(const_cast<char *>(begin), 0, static_cast<size_t>(end - begin));
}

}  // namespace

KvCA20UserFields::~KvCA20UserFields() {
    if (regPassword && regPassword->data()) std::memset(regPassword->data(), 0, regPassword->size());
    delete regPassword;
}

void KvCA20Request::SetTimeoutForTesting(unsigned milliseconds) {
    g_timeoutMs = milliseconds ? milliseconds : kTimeoutMs;
}

KvCA20Request::~KvCA20Request() {
    SysFreeString(requestReport_);
    SysFreeString(certificateReport_);
    ReleaseClient();
}

void KvCA20Request::ReleaseClient() {
    clientKeySpec_ = 0;
    if (releaseClientProvider_ && clientProvider_) CryptReleaseContext(clientProvider_, 0);
    clientProvider_ = 0;
    releaseClientProvider_ = false;
    if (clientCertificate_) CertFreeCertificateContext(clientCertificate_);
    clientCertificate_ = nullptr;
    if (clientStore_) CertCloseStore(clientStore_, 0);
    clientStore_ = nullptr;
}

HRESULT KvCA20Request::SetCredential(UserCallbacks *callbacks, X509EnrollmentAuthFlags authType,
                                     X509EnrollmentCheckChainFlags checkFlags, BSTR credential,
                                     CSecureBufferT<char> *password, int storeFlag) {
    const HRESULT set =
        UnixRequestImpl::SetCredential(callbacks, authType, checkFlags, credential, password, storeFlag);
    if (set != S_OK) return set;
    // The password stays in the base's wiping buffer only; the Basic line is built from it for each exchange.
    login_ = Narrow(credential);
    ReleaseClient();
    if (authType != X509AuthCertificate) return S_OK;

    clientStore_ = CertOpenSystemStoreA(0, "My");
    if (!clientStore_) return LastError();
    clientCertificate_ = GetCertContext(clientStore_);
    if (!clientCertificate_) {
        CertCloseStore(clientStore_, 0);
        clientStore_ = CertOpenStore(CERT_STORE_PROV_SYSTEM_A, 0, 0,
                                     CERT_SYSTEM_STORE_LOCAL_MACHINE | CERT_STORE_OPEN_EXISTING_FLAG, "My");
        if (clientStore_) clientCertificate_ = GetCertContext(clientStore_);
        if (!clientCertificate_) {
            ReleaseClient();
            return static_cast<HRESULT>(NTE_FAIL);
        }
    }
    BOOL callerFrees = FALSE;
    DWORD keySpec = 0;
    bool ready =
        CryptAcquireCertificatePrivateKey(clientCertificate_, 0, nullptr, &clientProvider_, &keySpec, &callerFrees);
    releaseClientProvider_ = ready && callerFrees;
    clientKeySpec_ = keySpec;
    if (ready && password_ && password_->data()) {
        ready = CryptSetProvParam(clientProvider_, PP_KEYEXCHANGE_PIN,
                                  reinterpret_cast<const BYTE *>(password_->data()), 0);
    }
    if (ready) return S_OK;
    const HRESULT failure = LastError();
    ReleaseClient();
    return failure;
}

PCCERT_CONTEXT KvCA20Request::GetCertContext(HCERTSTORE store) {
    BYTE hash[kThumbprintDigits / 2];
    // A longer text is read up to its last thumbprint digit.
    if (credential_.size() < kThumbprintDigits ||
        !HexToHashEx(credential_.c_str(), hash, static_cast<int>(kThumbprintDigits), 0, FALSE)) {
        return nullptr;
    }
    CRYPT_HASH_BLOB blob{sizeof hash, hash};
    return CertFindCertificateInStore(store, kEncoding, 0, CERT_FIND_SHA1_HASH, &blob, nullptr);
}

bool KvCA20Request::ConvertJsonResponseCodepage(std::string &text) { return RoundTripUtf8(text); }

bool KvCA20Request::ConvertJsonMessageCodepage(std::string &text) { return RoundTripUtf8(text); }

std::string KvCA20Request::UserURL(const std::string &address, const char *segment) const {
    return authType_ == X509AuthCertificate ? kvca20::makeSecureURL(address, segment)
                                            : kvca20::makeURL(address, segment);
}

std::string KvCA20Request::UserCertRequestURL(const std::string &text, const char *segment) const {
    return authType_ == X509AuthCertificate ? kvca20::makeSecureCertRequestURL(text, segment)
                                            : kvca20::makeCertRequestURL(text, segment);
}

HRESULT KvCA20Request::Fetch(const std::string &url, Credentials credentials, const char *contentLine,
                             const std::string *body, Checks checks, std::string &answer) const {
    const bool clientCertificate = credentials == Credentials::User && authType_ == X509AuthCertificate;
    const bool basic = credentials != Credentials::None && !clientCertificate;
    const bool secret = basic && password_ && password_->data() && password_->data()[0];
    // A token's password must not cross the network in clear.
    if (secret && !zt::enroll::IsTlsAddress(url)) return static_cast<HRESULT>(NTE_PERM);

    // The retriever keeps the header lines by reference: the Basic line lives until the exchange is over.
    std::string basicLine;
    std::vector<std::string> headers;
    if (basic) {
        const CSecureBufferT<char> none;
        basicLine = kvca20::makeBasicAuth(login_, password_ ? *password_ : none);
        headers.push_back(basicLine);
    }
    if (contentLine) headers.emplace_back(contentLine);
    HRESULT result = S_OK;
    {
        UrlRetriever retriever;
        retriever.set_headers(headers);
        if (checks != Checks::Fixed && (checkFlags_ & X509CheckChainNoHostName)) retriever.set_verify_host(0);
        if (checks == Checks::BothOptional && (checkFlags_ & X509CheckChainNoServer)) retriever.set_verify_server(0);
        if (clientCertificate) retriever.set_client_cert(credential_.c_str(), storeFlag_);
        retriever.set_timeout(g_timeoutMs.load());
        const UrlRetriever::FormFields noFields;
        if (body) {
            retriever.set_postfields(noFields);
            retriever.set_postmessage(reinterpret_cast<const unsigned char *>(body->data()), body->size());
            retriever.set_raw_post(1);
        }
        if (retriever.retrieve_url(url.c_str())) {
            answer.assign(reinterpret_cast<const char *>(retriever.get_data()), retriever.get_data_len());
        } else {
            result = static_cast<HRESULT>(retriever.get_connection_error());
        }
    }
    for (std::string &line : headers) zt::SecretString::Wipe(line);
    zt::SecretString::Wipe(basicLine);
    return result;
}

HRESULT KvCA20Request::GetUserRegisterInfo(BSTR caAddress, void *form) {
    auto *fields = static_cast<KvCA20UserFields *>(form);
    if (!fields) return E_FAIL;
    fields->fields.clear();
    std::string answer;
    Json::Value root;
    HRESULT result = ParsedAnswer(Fetch(kvca20::makeURLwithFolder(Narrow(caAddress), kvca20::optionsControllerURL),
                                        Credentials::None, kAcceptJson, nullptr, Checks::HostOptional, answer),
                                  answer, root);
    if (result != S_OK) return result;
    ForEach(ListOf(root, "RDN"), [&](const Json::Value &element) {
        const Json::Value *oid = Member(element, "Oid");
        const Json::Value *name = Member(element, "Name");
        const Json::Value *localizedName = Member(element, "LocalizedName");
        if (!oid || !name || !localizedName) return true;
        KvCA20UserField field;
        field.oid = Text(*oid);
        field.name = Text(*name);
        field.localizedName = Text(*localizedName);
        const Json::Value *values = Member(element, "SettingsValues");
        if (values && values->isArray()) {
            for (const Json::Value &value : *values) field.settingsValues.push_back(Text(value));
        }
        const auto flag = [&](const char *member, bool &target) {
            const Json::Value *value = Member(element, member);
            if (value && value->isConvertibleTo(Json::booleanValue)) target = value->asBool();
        };
        flag("ProhibitEmpty", field.prohibitEmpty);
        flag("ProhibitAnyValue", field.prohibitAnyValue);
        flag("ProhibitChange", field.prohibitChange);
        fields->fields.push_back(std::move(field));
        return true;
    });
    return S_OK;
}

HRESULT KvCA20Request::RegisterUser(BSTR caAddress, void *form) {
    auto *fields = static_cast<KvCA20UserFields *>(form);
    if (!fields) return E_FAIL;
    const std::string url = kvca20::makeURLwithFolder(Narrow(caAddress), kvca20::registrationRequestControllerURL);
    // The answer carries the token's password.
    if (!zt::enroll::IsTlsAddress(url)) return static_cast<HRESULT>(NTE_PERM);
    Json::Value request(Json::objectValue);
    for (const char *member : {"Comment", "Email", "KeyPhrase", "Description"}) request[member] = "";
    Json::Value &oids = request["OidArray"] = Json::Value(Json::arrayValue);
    for (const KvCA20UserField &field : fields->fields) {
        if (field.value.empty()) continue;
        Json::Value entry(Json::objectValue);
        entry[field.oid] = field.value;
        oids.append(entry);
    }
    std::string body = Json::FastWriter().write(request);
    if (body.empty() || !ConvertJsonMessageCodepage(body)) return static_cast<HRESULT>(ERROR_INVALID_DATA);
    std::string answer;
    HRESULT result = Fetch(url, Credentials::None, kContentJsonUtf8, &body, Checks::Fixed, answer);
    zt::SecretString::Wipe(body);
    if (result != S_OK) return result;
    Json::Value root;
    const bool parsed = ParseAnswer(answer, root);
    zt::SecretString::Wipe(answer);
    if (!parsed) return static_cast<HRESULT>(ERROR_INVALID_DATA);
    const Json::Value *reg = Member(root, "RegRequest");
    const Json::Value *password = reg ? Member(*reg, "Password") : nullptr;
    const std::string status = reg ? MemberText(*reg, "Status") : std::string();
    const int state = RegistrationStatusOf(status);
    const Json::Value *token = reg ? Member(*reg, "Token") : nullptr;
    result = E_FAIL;
    if (state >= 0) {
        fields->regStatus = state;
        if (token && password) {
            fields->token = Text(*token);
            const char *begin = nullptr;
            const char *end = nullptr;
            const bool text = password->isString() && password->getString(&begin, &end);
            const size_t length = text ? static_cast<size_t>(end - begin) : 0;
            auto *secret = new CSecureBufferT<char>(length + 1);
            if (length) std::memcpy(secret->data(), begin, length);
            secret->data()[length] = '\0';
            delete fields->regPassword;
            fields->regPassword = secret;
            fields->regRequestId = MemberText(*reg, "RegRequestId");
            result = S_OK;
        }
    }
    WipeStringValue(password);
    return result;
}

HRESULT KvCA20Request::GetUserRegisterStatus(BSTR caAddress, int *, int *registrationState) {
    if (!registrationState) return E_FAIL;
    std::string answer;
    Json::Value root;
    HRESULT result = ParsedAnswer(Fetch(kvca20::makeURL(Narrow(caAddress), kvca20::registrationRequestControllerURL),
                                        Credentials::Basic, kContentJson, nullptr, Checks::HostOptional, answer),
                                  answer, root);
    if (result != S_OK) return result;
    const Json::Value *reg = Member(root, "RegRequest");
    const std::string status = reg ? MemberText(*reg, "Status") : std::string();
    if (status.empty()) return E_FAIL;
    const int state = RegistrationStatusOf(status);
    if (state < 0) return S_FALSE;
    *registrationState = state;
    return S_OK;
}

HRESULT KvCA20Request::FetchTemplates(BSTR caAddress, std::string &answer) const {
    return Fetch(UserURL(Narrow(caAddress), kvca20::certificateTemplateControllerURL), Credentials::User, kAcceptJson,
                 nullptr, Checks::BothOptional, answer);
}

HRESULT KvCA20Request::GetRequestParams(BSTR caAddress, BSTR templateName, BSTR *subject, BSTR *, unsigned int *keySpec,
                                        std::vector<AttrTriple> *) {
    if (!caAddress || !templateName || !subject || !keySpec) return E_INVALIDARG;
    std::unique_ptr<char[]> name(ConvertBSTRToStringEx(templateName, CP_UTF8));
    if (!name || Narrow(caAddress).empty()) return static_cast<HRESULT>(NTE_FAIL);
    *subject = SysAllocString(L"");
    if (!*subject) return static_cast<HRESULT>(NTE_FAIL);
    std::string answer;
    Json::Value root;
    HRESULT result = ParsedAnswer(FetchTemplates(caAddress, answer), answer, root);
    if (result != S_OK) return result;
    ForEach(ListOf(root, "Template"), [&](const Json::Value &element) {
        const Json::Value *spec = Member(element, "KeySpec");
        const Json::Value *listed = Member(element, "Name");
        if (!spec || !listed) {
            result = static_cast<HRESULT>(NTE_FAIL);
            return false;
        }
        if (Text(*listed) != name.get()) return true;
        if (spec->isConvertibleTo(Json::uintValue)) *keySpec = spec->asUInt();
        return false;
    });
    return result;
}

HRESULT KvCA20Request::GetCAProperty(BSTR caAddress, int propertyId, int, int propertyType, int, void **value) {
    if (!caAddress || !value) return E_INVALIDARG;
    if (propertyId != kTemplateListProperty) return E_NOTIMPL;
    if (propertyType != PROPTYPE_STRING) return E_INVALIDARG;
    if (Narrow(caAddress).empty()) return static_cast<HRESULT>(NTE_FAIL);
    std::string answer;
    Json::Value root;
    HRESULT result = ParsedAnswer(FetchTemplates(caAddress, answer), answer, root);
    if (result != S_OK) return result;
    std::string lines;
    ForEach(ListOf(root, "Template"), [&](const Json::Value &element) {
        const Json::Value *name = Member(element, "Name");
        const Json::Value *localizedName = Member(element, "LocalizedName");
        const Json::Value *oid = Member(element, "Oid");
        const Json::Value *autoApproval = Member(element, "AutoApproval");
        if (!name || !localizedName || !oid || !autoApproval) {
            result = static_cast<HRESULT>(NTE_FAIL);
            return false;
        }
        const bool approved = autoApproval->isConvertibleTo(Json::booleanValue) && autoApproval->asBool();
        lines += Text(*name) + "\n" + Text(*localizedName) + "\n" + (approved ? "AutoApproval" : "AutoNotApproval") +
                 "\n" + Text(*oid) + "\n";
        return true;
    });
    if (result != S_OK) return result;
    BSTR text = Utf8ToBSTR(lines);
    if (!text) return static_cast<HRESULT>(NTE_FAIL);
    *reinterpret_cast<BSTR *>(value) = text;
    return S_OK;
}

HRESULT KvCA20Request::GetCACertificate(int, BSTR caAddress, int flags, BSTR *text) {
    if (!text) return E_INVALIDARG;
    std::string answer;
    HRESULT result = Fetch(kvca20::makeURL(Narrow(caAddress), kvca20::CACertificateControllerURL), Credentials::None,
                           nullptr, nullptr, Checks::BothOptional, answer);
    if (result != S_OK) return result;
    if (answer.empty()) return E_UNEXPECTED;
    if ((flags & CR_OUT_CRLS) || (flags & CR_OUT_ENCODEMASK) == CR_OUT_BINARY) return E_NOTIMPL;
    const int form = flags & CR_OUT_ENCODEMASK;
    if (form != CR_OUT_BASE64 && form != CR_OUT_BASE64HEADER) return E_FAIL;
    std::string base64;
    if (!Base64Lines(answer, base64)) return LastError();
    return OutText(form == CR_OUT_BASE64 ? base64 : Pem(base64), text);
}

HRESULT KvCA20Request::Submit(int, BSTR request, BSTR, BSTR caAddress, int *disposition) {
    if (!disposition) return E_FAIL;
    const DWORD length = request ? SysStringLen(request) : 0;
    DWORD size = 0;
    if (!CryptStringToBinaryW(request, length, CRYPT_STRING_ANY, nullptr, &size, nullptr, nullptr)) return LastError();
    std::string der(size, '\0');
    if (!CryptStringToBinaryW(request, length, CRYPT_STRING_ANY, reinterpret_cast<BYTE *>(der.data()), &size, nullptr,
                              nullptr))
        return LastError();
    der.resize(size);
    std::string answer;
    Json::Value root;
    HRESULT result = ParsedAnswer(Fetch(UserURL(Narrow(caAddress), kvca20::certificateRequestControllerURL),
                                        Credentials::User, kContentBinary, &der, Checks::HostOptional, answer),
                                  answer, root);
    if (result != S_OK) return result;
    const Json::Value *entry = Member(root, "CertRequest");
    const std::string status = entry ? MemberText(*entry, "Status", "E") : "E";
    requestId_ = entry ? MemberText(*entry, "CertRequestId") : std::string();
    int next = DispositionOf(status);
    if (IsIssued(status)) {
        const Json::Value *cert = Member(*entry, "Cert");
        if (cert) {
            issuedCertificate_ = Text(*cert);
        } else {
            next = CR_DISP_ERROR;
        }
    }
    if (next >= 0) disposition_ = next;
    *disposition = disposition_;
    return S_OK;
}

HRESULT KvCA20Request::RetrievePending(int, BSTR text, int *disposition) {
    if (!disposition) return E_FAIL;
    const std::string address = Narrow(text);
    const std::string requestUrl = UserCertRequestURL(address, kvca20::certificateRequestControllerURL);
    std::string answer;
    Json::Value root;
    HRESULT result = ParsedAnswer(
        Fetch(requestUrl, Credentials::User, kContentJson, nullptr, Checks::HostOptional, answer), answer, root);
    if (result != S_OK) return result;
    const Json::Value *entry = Member(root, "CertRequest");
    const std::string status = entry ? MemberText(*entry, "Status", "E") : "E";
    requestId_ = entry ? MemberText(*entry, "CertRequestId") : std::string();

    std::string report;
    if ((result = Fetch(requestUrl + "/report?type=html", Credentials::User, kContentJson, nullptr,
                        Checks::HostOptional, report)) != S_OK)
        return result;
    SysFreeString(requestReport_);
    requestReport_ = Utf8ToBSTR(report);

    const int next = DispositionOf(status);
    if (IsIssued(status)) {
        std::string der;
        if ((result = Fetch(requestUrl + "/rawcert", Credentials::User, kContentJson, nullptr, Checks::HostOptional,
                            der)) != S_OK)
            return result;
        if (!Base64Lines(der, issuedCertificate_)) return LastError();
    }
    if (next >= 0) disposition_ = next;
    *disposition = disposition_;
    if (status == "E") return E_FAIL;
    if (!IsIssued(status)) return S_OK;

    // The issued certificate's report, found through the user's certificate list.
    const size_t slash = address.rfind('/');
    if (slash == std::string::npos) return E_FAIL;
    const std::string base = address.substr(0, slash + 1);
    std::string list;
    if ((result = Fetch(UserURL(base, kvca20::certificateGetControllerURL), Credentials::User, kContentJson, nullptr,
                        Checks::HostOptional, list)) != S_OK)
        return result;
    Json::Value certificates;
    if (!ParseAnswer(list, certificates)) return static_cast<HRESULT>(ERROR_INVALID_DATA);
    std::string certificateId;
    ForEach(ListOf(certificates, "Certificate"), [&](const Json::Value &element) {
        const Json::Value *request = Member(element, "CertRequestId");
        const Json::Value *id = Member(element, "CertId");
        if (!request || !id || Text(*request) != requestId_) return true;
        certificateId = Text(*id);
        return false;
    });
    if (certificateId.empty()) return S_OK;
    std::string certificateReport;
    if ((result =
             Fetch(UserCertRequestURL(base + certificateId, kvca20::certificateGetControllerURL) + "/report?type=html",
                   Credentials::User, kContentJson, nullptr, Checks::HostOptional, certificateReport)) != S_OK)
        return result;
    SysFreeString(certificateReport_);
    certificateReport_ = Utf8ToBSTR(certificateReport);
    return S_OK;
}

HRESULT KvCA20Request::ListRequestsEx(BSTR caAddress, std::map<std::string, RequestInfoEx> &requests, ReqType) {
    std::string answer;
    Json::Value root;
    HRESULT result = ParsedAnswer(Fetch(UserCertRequestURL(Narrow(caAddress), kvca20::certificateRequestControllerURL),
                                        Credentials::User, kContentJson, nullptr, Checks::HostOptional, answer),
                                  answer, root);
    if (result != S_OK) return result;
    ForEach(ListOf(root, "CertRequest"), [&](const Json::Value &element) {
        const Json::Value *id = Member(element, "CertRequestId");
        const Json::Value *state = Member(element, "Status");
        if (!id || !state) return true;
        const std::string status = Text(*state);
        RequestInfoEx info;
        info.status = DispositionOf(status);
        info.sentDate = MemberText(element, "CreatedWhen");
        if (IsIssued(status)) info.approvalDate = MemberText(element, "AuthRepliedWhen");
        if (status == "E") result = E_FAIL;
        requests.emplace(Text(*id), std::move(info));
        return true;
    });
    return result;
}

HRESULT KvCA20Request::GetRequest(int format, BSTR *text) {
    if (format != kHtmlReportFormat) return E_NOTIMPL;
    if (!text) return E_FAIL;
    return CopyHeld(requestReport_, text);
}

HRESULT KvCA20Request::GetCertificate(int flags, BSTR *text) {
    if (!text) return E_FAIL;
    if ((flags & CR_OUT_ENCODEMASK) == kHtmlReportFormat) return CopyHeld(certificateReport_, text);
    if (issuedCertificate_.empty()) return E_UNEXPECTED;
    if (flags & CR_OUT_CRLS) return E_NOTIMPL;
    switch (flags & CR_OUT_ENCODEMASK) {
    case CR_OUT_BASE64HEADER:
        return OutText(Pem(issuedCertificate_), text);
    case CR_OUT_BASE64:
        return OutText(issuedCertificate_, text);
    case CR_OUT_BINARY:
        return E_NOTIMPL;
    default:
        return static_cast<HRESULT>(NTE_FAIL);
    }
}

HRESULT KvCA20Request::GetRequestStrId(unsigned long *text) {
    if (!text || requestId_.empty()) return E_FAIL;
    *text = reinterpret_cast<unsigned long>(requestId_.c_str());
    return S_OK;
}

HRESULT KvCA20Request::GetRequestId(int *requestId) {
    if (!requestId || requestId_.empty()) return E_FAIL;
    return S_OK;
}

HRESULT KvCA20Request::CA20GetEnrollParams(const std::string &, std::vector<std::string> &, std::vector<std::string> &,
                                           std::vector<std::string> &, std::string &) {
    return E_NOTIMPL;
}
