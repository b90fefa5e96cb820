// The CA 1.5 client's exchanges: credentials and the connection set-up, registration, submission, the request
// lists and the retrieval of issued certificates, the templates and the CA chain.
#include <enroll/kvca15_request.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <http/url_retriever.h>
#include <secmem/secret_string.h>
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
using zt::enroll::WithoutTrailingSlash;
using RequestMap = std::map<std::string, UnixRequest::RequestInfoEx>;

std::atomic<unsigned> g_timeoutMs{KvCA15Request::kTimeoutMs};

constexpr int kHtmlReportFormat = 0xC3;
constexpr int kTemplatesProperty = 29;
constexpr int kOwnRequestMode = -2;
constexpr int kIssuedMode = 3;
constexpr size_t kMaxTemplateIndexDigits = 6;

// The titles of the certificate user's tables (Windows-1251).
constexpr char kCertificatesTitle[] = "\xd1\xe5\xf0\xf2\xe8\xf4\xe8\xea\xe0\xf2\xfb:";
constexpr char kRequestsTitle[] = "\xc7\xe0\xef\xf0\xee\xf1\xfb \xed\xe0 \xf1\xe5\xf0\xf2\xe8\xf4\xe8\xea\xe0\xf2\xfb";
constexpr char kRevocationsTitle[] = "\xc7\xe0\xef\xf0\xee\xf1\xfb \xed\xe0 \xee\xf2\xe7\xfb\xe2:";

bool StartsWith(const std::string &text, const char *prefix) {
    return text.compare(0, std::strlen(prefix), prefix) == 0;
}

// The keys of a list in the order of their numbers: "10" comes after "9", so the newest of the user's requests is
// the one a search in descending order meets first.
std::vector<std::string> NumericKeys(const RequestMap &map) {
    std::vector<std::string> keys;
    keys.reserve(map.size());
    for (const auto &entry : map) keys.push_back(entry.first);
    std::stable_sort(keys.begin(), keys.end(), [](const std::string &a, const std::string &b) {
        return a.size() != b.size() ? a.size() < b.size() : a < b;
    });
    return keys;
}

// The request information of a key lookup, released with the array form of delete.
struct RequestInfoDeleter {
    void operator()(CERT_REQUEST_INFO *info) const { delete[] reinterpret_cast<BYTE *>(info); }
};
using OwnedRequestInfo = std::unique_ptr<CERT_REQUEST_INFO, RequestInfoDeleter>;

bool SameKey(const CERT_REQUEST_INFO &a, const CERT_REQUEST_INFO &b) {
    const CRYPT_BIT_BLOB &x = a.SubjectPublicKeyInfo.PublicKey;
    const CRYPT_BIT_BLOB &y = b.SubjectPublicKeyInfo.PublicKey;
    return x.cbData == y.cbData && (x.cbData == 0 || std::memcmp(x.pbData, y.pbData, x.cbData) == 0);
}

// The text of an armoured request, or of the hidden request field of a page; empty when neither is there.
std::string RequestOfPage(const std::string &page) {
    const size_t begin = page.find(UnixRequestImpl::szBeginCertRequest);
    const size_t end = page.find(UnixRequestImpl::szEndCertRequest);
    if (begin != std::string::npos && end != std::string::npos && end > begin)
        return page.substr(begin, end + sizeof UnixRequestImpl::szEndCertRequest - 1 - begin);
    const size_t field = page.find("<INPUT TYPE=\"hidden\" NAME=\"PKCS10\"");
    const size_t value = field == std::string::npos ? field : page.find("VALUE=\"", field);
    if (value == std::string::npos) return {};
    const size_t close = page.find("\">", value + 7);
    if (close == std::string::npos) return {};
    return page.substr(value + 7, close - value - 7);
}

}  // namespace

KvCA15Request::Page::~Page() { zt::SecretString::Wipe(body); }

void KvCA15Request::SetTimeoutForTesting(unsigned milliseconds) {
    g_timeoutMs = milliseconds ? milliseconds : kTimeoutMs;
}

KvCA15Request::~KvCA15Request() {
    ReleaseClient();
    SysFreeString(certificatePage_);
    SysFreeString(requestPage_);
}

void KvCA15Request::ReleaseClient() {
    keySpec_ = 0;
    if (releaseProvider_ && provider_) CryptReleaseContext(provider_, 0);
    provider_ = 0;
    releaseProvider_ = 0;
    if (clientCertificate_) CertFreeCertificateContext(clientCertificate_);
    clientCertificate_ = nullptr;
    if (store_) CertCloseStore(store_, 0);
    store_ = nullptr;
}

HRESULT KvCA15Request::CredPreValidate() {
    const bool known = authType_ == X509AuthUsername || authType_ == X509AuthCertificate;
    const bool checked =
        checkFlags_ == X509CheckChainRequired || checkFlags_ == (X509CheckChainRequired | X509CheckChainNoHostName);
    return known && checked ? S_OK : static_cast<HRESULT>(NTE_PERM);
}

HRESULT KvCA15Request::CheckTransport(const std::string &address) const {
    // The token's password, or the one the CA answers a registration with, must not cross the network in clear.
    return zt::enroll::IsTlsAddress(address) ? S_OK : static_cast<HRESULT>(NTE_PERM);
}

HRESULT KvCA15Request::SetCredential(UserCallbacks *callbacks, X509EnrollmentAuthFlags authType,
                                     X509EnrollmentCheckChainFlags checkFlags, BSTR credential,
                                     CSecureBufferT<char> *password, int storeFlag) {
    const HRESULT set =
        UnixRequestImpl::SetCredential(callbacks, authType, checkFlags, credential, password, storeFlag);
    if (set != S_OK) return set;
    ReleaseClient();
    if (authType != X509AuthCertificate) return S_OK;

    store_ = storeFlag_
                 ? CertOpenStore(
                       CERT_STORE_PROV_SYSTEM_A, 0, 0,
                       CERT_SYSTEM_STORE_LOCAL_MACHINE | CERT_STORE_OPEN_EXISTING_FLAG | CERT_STORE_READONLY_FLAG, "My")
                 : CertOpenSystemStoreA(0, "My");
    if (store_) {
        clientCertificate_ = GetCertContext(store_);
        if (!clientCertificate_) SetLastError(NTE_FAIL);
    }
    BOOL callerFrees = FALSE;
    DWORD keySpec = 0;
    bool ready = clientCertificate_ &&
                 CryptAcquireCertificatePrivateKey(clientCertificate_, 0, nullptr, &provider_, &keySpec, &callerFrees);
    releaseProvider_ = ready && callerFrees;
    keySpec_ = static_cast<int>(keySpec);
    if (ready && password_ && password_->data()) {
        ready = CryptSetProvParam(provider_, PP_KEYEXCHANGE_PIN, reinterpret_cast<const BYTE *>(password_->data()), 0);
    }
    if (ready) return S_OK;
    const HRESULT failure = LastError();
    ReleaseClient();
    return failure;
}

PCCERT_CONTEXT KvCA15Request::GetCertContext(HCERTSTORE store) {
    BYTE hash[20];
    if (credential_.size() != 2 * sizeof hash || !HexToHashEx(credential_.c_str(), hash, 2 * sizeof hash, 0, FALSE)) {
        return nullptr;
    }
    CRYPT_HASH_BLOB blob{sizeof hash, hash};
    return CertFindCertificateInStore(store, kEncoding, 0, CERT_FIND_SHA1_HASH, &blob, nullptr);
}

HRESULT KvCA15Request::GetTokenStr(std::string &text) {
    CSecureBufferT<char> asked;
    const CSecureBufferT<char> *password = password_;
    if (!password) {
        if (!callbacks_) return E_UNEXPECTED;
        BSTR prompt = ConvertStringToBSTR("Password:");
        const bool given = callbacks_->askPassword(prompt, &asked);
        SysFreeString(prompt);
        if (!given) return static_cast<HRESULT>(SCARD_W_CANCELLED_BY_USER);
        password = &asked;
    }
    const char *bytes = password->data();
    std::string secret(bytes ? bytes : "", bytes ? strnlen(bytes, password->size()) : 0);
    // Encoded: a "&" or "=" in the password must not open another field of the form. Every copy that held the
    // password is wiped; the text is sized first so that no growth leaves one behind.
    std::string encoded = kvca15::Str2HTTP(secret);
    zt::SecretString::Wipe(secret);
    const std::string id = kvca15::Str2HTTP(credential_);
    zt::SecretString::Wipe(text);
    text.reserve(id.size() + encoded.size() + 32);
    text += "TokenID=";
    text += id;
    text += "&Password=";
    text += encoded;
    zt::SecretString::Wipe(encoded);
    return S_OK;
}

void KvCA15Request::ClearCertificateData() {
    requestId_ = "-1";
    certificateId_ = "-1";
    disposition_ = CR_DISP_ERROR;
    SysFreeString(certificatePage_);
    certificatePage_ = nullptr;
    SysFreeString(requestPage_);
    requestPage_ = nullptr;
    certificate_.clear();
    serial_.clear();
}

HRESULT KvCA15Request::Exchange(const std::string &url, const std::string *form, bool clientCertificate,
                                Page &page) const {
    UrlRetriever retriever;
    if (checkFlags_ & X509CheckChainNoHostName) retriever.set_verify_host(0);
    if (clientCertificate) retriever.set_client_cert(credential_.c_str(), storeFlag_);
    retriever.set_timeout(g_timeoutMs.load());
    if (form) {
        retriever.set_postmessage(*form);
        retriever.set_raw_post(1);
    }
    const bool retrieved = retriever.retrieve_url(url.c_str());
    page.exchanged = true;
    page.status = retriever.get_code();
    page.body.assign(reinterpret_cast<const char *>(retriever.get_data()), retriever.get_data_len());
    page.result = retrieved ? S_OK : static_cast<HRESULT>(retriever.get_connection_error());
    return page.result;
}

HRESULT KvCA15Request::UserExchange(const std::string &address, const char *userPage, const char *tokenPage,
                                    const std::string &tokenFormHead, const std::string &tokenFormTail, Page &page) {
    if (authType_ == X509AuthCertificate) return Exchange(address + userPage, nullptr, true, page);
    if (authType_ != X509AuthUsername) return static_cast<HRESULT>(ERROR_INTERNAL_ERROR);
    HRESULT result = CheckTransport(address);
    if (result != S_OK) return result;
    std::string token;
    if ((result = GetTokenStr(token)) != S_OK) return result;
    std::string form;
    form.reserve(tokenFormHead.size() + token.size() + tokenFormTail.size());
    form += tokenFormHead;
    form += token;
    form += tokenFormTail;
    zt::SecretString::Wipe(token);
    result = Exchange(address + tokenPage, &form, false, page);
    zt::SecretString::Wipe(form);
    return result;
}

HRESULT KvCA15Request::GetRequestId(int *requestId) {
    const HRESULT valid = CredPreValidate();
    if (valid != S_OK) return valid;
    if (requestId_ == "-1") return E_UNEXPECTED;
    if (!requestId) return E_INVALIDARG;
    *requestId = std::atoi(requestId_.c_str());
    return S_OK;
}

HRESULT KvCA15Request::AcknowledgeInstallCert(int requestId, BSTR caAddress) {
    const HRESULT valid = CredPreValidate();
    if (valid != S_OK) return valid;
    if (authType_ != X509AuthUsername) return E_NOTIMPL;
    if (!caAddress) return E_INVALIDARG;
    Page page;
    // The whole id: one cut to its first digits would confirm another request.
    return UserExchange(Narrow(caAddress), "", "/Register/RegConfirmCert.asp", "",
                        "&RequestID=" + std::to_string(requestId), page);
}

// Registration.

HRESULT KvCA15Request::GetUserRegisterInfo(BSTR caAddress, void *form) {
    auto *info = static_cast<KvCA15UserInfo *>(form);
    if (!caAddress || !info || info->tag != KvCA15UserInfo::kTag) return E_INVALIDARG;
    info->fields.clear();
    Page page;
    if (Exchange(Narrow(caAddress) + "/Register/RegGetSubject.asp", nullptr, false, page) != S_OK) return page.result;
    return info->parse(page.body) ? S_OK : static_cast<HRESULT>(ERROR_INTERNAL_ERROR);
}

HRESULT KvCA15Request::RegisterUser(BSTR caAddress, void *form) {
    auto *info = static_cast<KvCA15UserInfo *>(form);
    if (!caAddress || !info || info->tag != KvCA15UserInfo::kTag) return E_INVALIDARG;
    for (const KvCA15UserField &field : info->fields) {
        if (field.maxLength > 0 && static_cast<uint64_t>(field.maxLength) < field.value.size())
            return static_cast<HRESULT>(NTE_BAD_DATA);
        if (field.mandatory && field.value.empty()) return static_cast<HRESULT>(NTE_BAD_DATA);
        const bool listed = field.options.empty() || field.options.count(field.value) != 0;
        if (!field.value.empty() && !listed) return static_cast<HRESULT>(NTE_BAD_DATA);
    }
    const std::string address = Narrow(caAddress);
    // The answer carries the new token's password.
    const HRESULT transport = CheckTransport(address);
    if (transport != S_OK) return transport;
    const std::string body = "GetSubjectFormPosted=1&" + info->post_string();
    Page page;
    if (Exchange(address + "/Register/RegGetSubject.asp", &body, false, page) != S_OK) return page.result;
    return info->parse_response(page.body) ? S_OK : static_cast<HRESULT>(ERROR_INTERNAL_ERROR);
}

HRESULT KvCA15Request::GetUserRegisterStatus(BSTR caAddress, int *registrationNumber, int *registrationState) {
    const HRESULT valid = CredPreValidate();
    if (valid != S_OK) return valid;
    if (authType_ != X509AuthUsername) return E_NOTIMPL;
    if (!caAddress || !registrationNumber || !registrationState) return E_INVALIDARG;
    Page page;
    const HRESULT fetched = UserExchange(Narrow(caAddress), "", "/Register/RegTemporaryUser.asp", "", "", page);
    if (fetched != S_OK) {
        // Refused before any traffic: no page to read a state from.
        if (!page.exchanged) return fetched;
        *registrationState = kvca15::RegistrationRefusalState(page.body);
        return fetched;
    }
    const std::string &text = page.body;
    size_t at = text.find("tblRegRequests");
    if (at != std::string::npos) at = text.find("<TR>", at);
    if (at != std::string::npos) at = text.find("<TR>", at + 4);
    if (at != std::string::npos) at = text.find('>', at + 4);
    const size_t close = at == std::string::npos ? at : text.find('<', at);
    if (close == std::string::npos) return static_cast<HRESULT>(ERROR_INTERNAL_ERROR);
    *registrationNumber = std::atoi(text.substr(at + 1, close - at - 1).c_str());
    *registrationState = text.find("CreateCertReqButton") != std::string::npos ? 1 : 2;
    return S_OK;
}

// Lists and retrieval.

HRESULT KvCA15Request::ListRequestsAllEx(BSTR caAddress, RequestMap &certificates, RequestMap &requests,
                                         RequestMap &revocations) {
    if (!caAddress) return E_INVALIDARG;
    Page page;
    const HRESULT fetched =
        UserExchange(Narrow(caAddress), "/User/User.asp", "/Register/RegTemporaryUser.asp", "", "", page);
    if (fetched != S_OK) return fetched;
    certificates.clear();
    requests.clear();
    revocations.clear();
    bool read;
    if (authType_ == X509AuthCertificate) {
        read = kvca15::ResponseToMap(page.body, kCertificatesTitle, "<tr", ReqCertificates, true, certificates) &&
               kvca15::ResponseToMap(page.body, kRequestsTitle, "<tr", ReqRequests, true, requests) &&
               kvca15::ResponseToMap(page.body, kRevocationsTitle, "<tr", ReqRevocations, true, revocations);
    } else {
        read = kvca15::ResponseToMap(page.body, "tblCertRequests", "<TR>", ReqRequests, false, requests);
    }
    return read ? S_OK : static_cast<HRESULT>(NTE_BAD_DATA);
}

HRESULT KvCA15Request::ListRequestsEx(BSTR caAddress, RequestMap &requests, ReqType type) {
    const HRESULT valid = CredPreValidate();
    if (valid != S_OK) return valid;
    RequestMap certificates, pending, revocations;
    RequestMap &a = type == ReqCertificates ? requests : certificates;
    RequestMap &b = type == ReqRequests ? requests : pending;
    RequestMap &c = type == ReqRevocations ? requests : revocations;
    return ListRequestsAllEx(caAddress, a, b, c);
}

HRESULT KvCA15Request::ListRequests(BSTR caAddress, std::map<std::string, int> &requests) {
    const HRESULT valid = CredPreValidate();
    if (valid != S_OK) return valid;
    RequestMap listed;
    const HRESULT result = ListRequestsEx(caAddress, listed, ReqRequests);
    if (result != S_OK) return result;
    requests.clear();
    for (const auto &entry : listed) requests[entry.first] = entry.second.status;
    return S_OK;
}

HRESULT KvCA15Request::StoreView(BSTR &view, const std::string &bytes) {
    const size_t characters = (bytes.size() + sizeof(OLECHAR) - 1) / sizeof(OLECHAR);
    BSTR page = SysAllocStringLen(nullptr, static_cast<UINT>(characters));
    if (!page) return static_cast<HRESULT>(NTE_NO_MEMORY);
    std::memset(page, 0, characters * sizeof(OLECHAR));
    if (!bytes.empty()) std::memcpy(page, bytes.data(), bytes.size());
    SysFreeString(view);
    view = page;
    return S_OK;
}

HRESULT KvCA15Request::GetHTML(BSTR caAddress, bool certificateView, const std::string &data) {
    if (requestId_ == "-1") return E_UNEXPECTED;
    if (certificateView && disposition_ != CR_DISP_ISSUED && disposition_ != CR_DISP_REVOKED) return E_UNEXPECTED;
    if (!caAddress) return E_INVALIDARG;
    const std::string address = Narrow(caAddress);
    Page page;
    HRESULT fetched;
    if (authType_ == X509AuthCertificate && !certificateView) {
        const std::string form = "PKCS10=" + kvca15::Str2HTTP(data);
        fetched = Exchange(address + "/user/ViewCertRequest.asp", &form, true, page);
    } else if (authType_ == X509AuthCertificate) {
        if (certificateId_ == "-1") return E_UNEXPECTED;
        // The whole id: one cut to its first digits would show another certificate.
        fetched = Exchange(address + "/user/UserViewCert.asp?ID=" + certificateId_, nullptr, true, page);
    } else {
        fetched =
            UserExchange(address, "", certificateView ? "/Register/RegViewCert.asp" : "/Register/RegViewRequest.asp",
                         "", (certificateView ? "&PKCS=" : "&PKCS10=") + kvca15::Str2HTTP(data), page);
    }
    if (fetched != S_OK) return fetched;
    return StoreView(certificateView ? certificatePage_ : requestPage_, page.body);
}

HRESULT KvCA15Request::RetrieveIssued(BSTR caAddress) {
    if (requestId_ == "-1") return E_UNEXPECTED;
    if (!caAddress) return E_INVALIDARG;
    const std::string address = WithoutTrailingSlash(Narrow(caAddress));
    Page page;
    // The whole id: one cut to its first digits would fetch another request's certificate.
    const HRESULT fetched =
        UserExchange(address, ("/User/UserGetCert.asp?ID=" + requestId_).c_str(), "/Register/RegInstallCert.asp", "",
                     "&ConfirmReq_" + requestId_ + "=NoText", page);
    if (fetched != S_OK) return page.exchanged ? kCaConnectionInvalid : fetched;
    std::string certificate;
    if (authType_ == X509AuthUsername) {
        size_t cursor = page.body.find("<INPUT TYPE=\"hidden\" NAME=\"PKCS\"");
        if (cursor != std::string::npos) {
            const size_t open = page.body.find("VALUE=\"", cursor);
            const size_t close = open == std::string::npos ? open : page.body.find('"', open + 7);
            if (close != std::string::npos) certificate = page.body.substr(open + 7, close - open - 7);
        }
    } else {
        for (size_t at = 0; (at = page.body.find("sCert=sCert &", at)) != std::string::npos;) {
            const size_t open = page.body.find('"', at);
            const size_t close = open == std::string::npos ? open : page.body.find('"', open + 1);
            if (close == std::string::npos) break;
            certificate += page.body.substr(open + 1, close - open - 1) + "\r\n";
            at = close;
        }
    }
    certificate_ = std::move(certificate);
    return certificate_.empty() ? static_cast<HRESULT>(NTE_FAIL) : S_OK;
}

HRESULT KvCA15Request::PKCS10ToRequestId(BSTR caAddress, const std::string &request) {
    RequestMap requests;
    const HRESULT listed = ListRequestsEx(caAddress, requests, ReqRequests);
    if (listed != S_OK) return listed;
    const std::string wanted = kvca15::BareB64(request);
    for (const std::string &key : NumericKeys(requests)) {
        if (kvca15::BareB64(requests[key].payload) != wanted) continue;
        requestId_ = key;
        GetHTML(caAddress, false, request);
        return S_OK;
    }
    return static_cast<HRESULT>(NTE_NOT_FOUND);
}

HRESULT KvCA15Request::KeepIssuedView(BSTR caAddress, const std::string &payload, int mode,
                                      const RequestMap &certificates) {
    certificateId_ = "-1";
    HRESULT result = RetrieveIssued(caAddress);
    if (result != S_OK) return result;
    if (certificate_.empty()) return static_cast<HRESULT>(NTE_BAD_DATA);
    CERT_REQUEST_INFO *raw = nullptr;
    if ((result = GetPubKeyFromPKCS7(payload, &raw, mode)) != S_OK) return result;
    OwnedRequestInfo info(raw);
    if ((result = kvca15::GetSerial(certificate_, info.get(), serial_)) != S_OK) return result;
    for (const auto &entry : certificates) {
        if (entry.second.payload == serial_) certificateId_ = entry.first;
    }
    GetHTML(caAddress, true, certificate_);
    return S_OK;
}

HRESULT KvCA15Request::GetRequestIdFromPKCS7(BSTR caAddress, BSTR request) {
    if (!request) return static_cast<HRESULT>(NTE_NO_MEMORY);
    const std::string sent = Narrow(request);
    CERT_REQUEST_INFO *raw = nullptr;
    HRESULT result = GetPubKeyFromPKCS7(sent, &raw, kOwnRequestMode);
    if (result != S_OK) return result;
    OwnedRequestInfo own(raw);
    RequestMap certificates, requests, revocations;
    if ((result = ListRequestsAllEx(caAddress, certificates, requests, revocations)) != S_OK) return result;
    if (requests.empty()) return static_cast<HRESULT>(NTE_NOT_FOUND);
    const std::vector<std::string> keys = NumericKeys(requests);
    for (auto key = keys.rbegin(); key != keys.rend(); ++key) {
        const RequestInfoEx &entry = requests[*key];
        raw = nullptr;
        if ((result = GetPubKeyFromPKCS7(entry.payload, &raw, entry.status)) != S_OK) return result;
        OwnedRequestInfo listed(raw);
        if (!SameKey(*listed, *own)) continue;
        requestId_ = *key;
        disposition_ = entry.status;
        GetHTML(caAddress, false, entry.payload);
        if (entry.status != CR_DISP_ISSUED) return S_OK;
        return KeepIssuedView(caAddress, entry.payload, kOwnRequestMode, certificates);
    }
    return static_cast<HRESULT>(NTE_NOT_FOUND);
}

HRESULT KvCA15Request::Submit(int, BSTR request, BSTR, BSTR caAddress, int *disposition) {
    ClearCertificateData();
    HRESULT result = CredPreValidate();
    if (result != S_OK) return result;
    if (!request || !caAddress) return E_INVALIDARG;
    const std::string address = WithoutTrailingSlash(Narrow(caAddress));
    const std::string text = Narrow(request);
    Page page;
    if (authType_ == X509AuthCertificate) {
        BSTR signedRequest = nullptr;
        if ((result = MakePKCS7x2(request, &signedRequest)) != S_OK) return result;
        const std::string form =
            "PKCS7=" + kvca15::Str2HTTP(text) + "&PKCS7x2=" + kvca15::Str2HTTP(Narrow(signedRequest)) + "&UserInfo=1";
        SysFreeString(signedRequest);
        result = Exchange(address + "/User/UserSubmitCertReq.asp", &form, true, page);
        // The CA answers a refusal with a redirect to its error page.
        if (result != S_OK && page.status != 302) return result;
        const bool errorPage = page.body.find("Error.asp") != std::string::npos;
        if (errorPage && page.status == 302) return result;
        int found = CR_DISP_DENIED;
        if (!errorPage) {
            result = GetRequestIdFromPKCS7(caAddress, request);
            if (result == static_cast<HRESULT>(NTE_NOT_FOUND)) {
                found = CR_DISP_ERROR;
            } else if (result != S_OK) {
                return result;
            } else {
                found = disposition_;
            }
        }
        disposition_ = found;
        if (disposition) *disposition = found;
        return S_OK;
    }
    result = UserExchange(address, "", "/Register/RegSubmitCertRequest.asp",
                          "PKCS10=" + kvca15::Str2HTTP(text) + "&UserInfo=&", "", page);
    if (result != S_OK) return result;
    const size_t confirm = page.body.find("ConfirmReq_");
    if (confirm != std::string::npos) {
        // Issued at once: the number of the confirmation button is the request's.
        requestId_ = std::to_string(std::strtoll(page.body.c_str() + confirm + 11, nullptr, 10));
        disposition_ = CR_DISP_ISSUED;
        if (disposition) *disposition = CR_DISP_ISSUED;
        RequestMap requests;
        if ((result = ListRequestsEx(caAddress, requests, ReqRequests)) != S_OK) return result;
        const auto listed = requests.find(requestId_);
        if (listed != requests.end()) GetHTML(caAddress, false, listed->second.payload);
        if ((result = RetrieveIssued(caAddress)) != S_OK) return result;
        GetHTML(caAddress, true, certificate_);
        return S_OK;
    }
    const std::string echoed = RequestOfPage(page.body);
    if (echoed.empty()) {
        requestId_ = "-1";
        disposition_ = CR_DISP_ERROR;
        if (disposition) *disposition = CR_DISP_ERROR;
        return S_OK;
    }
    if ((result = PKCS10ToRequestId(caAddress, echoed)) != S_OK) return result;
    disposition_ = CR_DISP_UNDER_SUBMISSION;
    if (disposition) *disposition = CR_DISP_UNDER_SUBMISSION;
    return S_OK;
}

HRESULT KvCA15Request::RetrievePending(int requestId, BSTR caAddress, int *disposition) {
    ClearCertificateData();
    HRESULT result = CredPreValidate();
    if (result != S_OK) return result;
    if (!caAddress || !disposition) return E_INVALIDARG;
    const std::string key = std::to_string(requestId);
    RequestMap certificates, requests, revocations;
    if ((result = ListRequestsAllEx(caAddress, certificates, requests, revocations)) != S_OK) return result;
    const auto found = requests.find(key);
    if (found == requests.end()) {
        *disposition = CR_DISP_ERROR;
        return S_OK;
    }
    const RequestInfoEx entry = found->second;
    disposition_ = entry.status;
    *disposition = entry.status;
    requestId_ = key;
    GetHTML(caAddress, false, entry.payload);
    if (entry.status != CR_DISP_ISSUED) return S_OK;
    if (authType_ == X509AuthUsername) {
        if ((result = RetrieveIssued(caAddress)) != S_OK) return result;
        GetHTML(caAddress, true, certificate_);
        return S_OK;
    }
    return KeepIssuedView(caAddress, entry.payload, kIssuedMode, certificates);
}

HRESULT KvCA15Request::GetCertificate(int flags, BSTR *text) {
    const HRESULT valid = CredPreValidate();
    if (valid != S_OK) return valid;
    if (!text) return E_INVALIDARG;
    *text = nullptr;
    if ((flags & CR_OUT_ENCODEMASK) == kHtmlReportFormat) return CopyHeld(certificatePage_, text);
    if (certificate_.empty()) return E_UNEXPECTED;
    if (flags & CR_OUT_CRLS) return E_NOTIMPL;
    switch (flags & CR_OUT_ENCODEMASK) {
    case CR_OUT_BASE64HEADER:
        return OutText(szBeginCert + certificate_ + szEndCert, text);
    case CR_OUT_BASE64:
        return OutText(certificate_, text);
    case CR_OUT_BINARY:
        return E_NOTIMPL;
    default:
        return static_cast<HRESULT>(NTE_FAIL);
    }
}

HRESULT KvCA15Request::GetRequest(int format, BSTR *text) {
    const HRESULT valid = CredPreValidate();
    if (valid != S_OK) return valid;
    if ((format & CR_OUT_ENCODEMASK) != kHtmlReportFormat) return E_NOTIMPL;
    if (!text) return E_INVALIDARG;
    *text = nullptr;
    return CopyHeld(requestPage_, text);
}

// Templates and the CA chain.

HRESULT KvCA15Request::CA15GetEnrollParams(const std::string &caAddress, std::vector<std::string> &names,
                                           std::vector<std::string> &usages, std::vector<std::string> &specs,
                                           std::string &subject) {
    Page page;
    const HRESULT fetched =
        UserExchange(caAddress, "/User/UserMakeCertReq.asp", "/Register/RegCreateCertRequest.asp", "", "", page);
    if (fetched != S_OK) return fetched;
    kvca15::EnrollParams params;
    kvca15::ReadEnrollParams(page.body, params);
    subject = std::move(params.subject);
    names = std::move(params.names);
    usages = std::move(params.usages);
    specs = std::move(params.specs);
    return S_OK;
}

HRESULT KvCA15Request::GetCAProperty(BSTR caAddress, int propertyId, int, int propertyType, int, void **value) {
    const HRESULT valid = CredPreValidate();
    if (valid != S_OK) return valid;
    if (propertyId != kTemplatesProperty) return E_NOTIMPL;
    if (propertyType != PROPTYPE_STRING || !value) return E_INVALIDARG;
    if (!caAddress) return E_INVALIDARG;
    std::vector<std::string> names, usages, specs;
    std::string subject;
    const HRESULT read = CA15GetEnrollParams(WithoutTrailingSlash(Narrow(caAddress)), names, usages, specs, subject);
    if (read != S_OK) return read;
    std::string text;
    for (size_t i = 0; i < names.size(); ++i) {
        text += names[i] + "\n" + szKvOIDPrefix + std::to_string(i).substr(0, kMaxTemplateIndexDigits) + "\n";
    }
    return OutText(text, reinterpret_cast<BSTR *>(value));
}

HRESULT KvCA15Request::GetRequestParams(BSTR caAddress, BSTR templateName, BSTR *subject, BSTR *keyUsages,
                                        unsigned int *keySpec, std::vector<AttrTriple> *attributes) {
    const HRESULT valid = CredPreValidate();
    if (valid != S_OK) return valid;
    if (!caAddress || !templateName || !subject || !keyUsages || !keySpec || !attributes) return E_INVALIDARG;
    const std::string wanted = Narrow(templateName);
    const bool byNumber = StartsWith(wanted, szKvOIDPrefix);
    const long number = byNumber ? std::strtol(wanted.c_str() + sizeof szKvOIDPrefix - 1, nullptr, 10) : -1;
    std::vector<std::string> names, usages, specs;
    std::string dn;
    const HRESULT read = CA15GetEnrollParams(WithoutTrailingSlash(Narrow(caAddress)), names, usages, specs, dn);
    if (read != S_OK) return read;
    size_t index = names.size();
    if (byNumber) {
        if (number >= 0) index = static_cast<size_t>(number);
    } else {
        index = static_cast<size_t>(std::find(names.begin(), names.end(), wanted) - names.begin());
    }
    // The page's three lists run in parallel; a template without its usages or key spec is not offered whole.
    if (index >= names.size() || index >= usages.size() || index >= specs.size()) return kCaUnsupportedTemplate;
    for (AttrTriple &attribute : *attributes) {
        SysFreeString(attribute.first);
        SysFreeString(attribute.second);
    }
    attributes->clear();
    HRESULT written = OutText(dn, subject);
    if (written == S_OK) written = OutText(usages[index], keyUsages);
    if (written != S_OK) return written;
    *keySpec = static_cast<unsigned int>(std::atoi(specs[index].c_str()));
    return S_OK;
}

HRESULT KvCA15Request::GetCACertificate(int, BSTR caAddress, int flags, BSTR *text) {
    if ((flags & CR_OUT_BASE64REQUESTHEADER) == CR_OUT_BINARY) return E_NOTIMPL;
    if (!caAddress || !text) return E_INVALIDARG;
    *text = nullptr;
    UrlRetriever retriever;
    if (checkFlags_ & X509CheckChainNoServer) retriever.set_verify_server(0);
    if (checkFlags_ & X509CheckChainNoHostName) retriever.set_verify_host(0);
    if (authType_ == X509AuthCertificate) retriever.set_client_cert(credential_.c_str(), storeFlag_);
    retriever.set_timeout(g_timeoutMs.load());
    const std::string url = WithoutTrailingSlash(Narrow(caAddress)) + "/certnew.asp?Type=chain&Enc=b64";
    if (!retriever.retrieve_url(url.c_str())) return static_cast<HRESULT>(retriever.get_connection_error());
    if (retriever.get_code() != 200) return static_cast<HRESULT>(NTE_FAIL);
    const std::string answer(reinterpret_cast<const char *>(retriever.get_data()), retriever.get_data_len());
    if ((flags & CR_OUT_BASE64REQUESTHEADER) == CR_OUT_BASE64HEADER) return OutText(answer, text);
    const size_t begin = answer.find(szBeginCert);
    const size_t end = answer.find(szEndCert);
    if (begin == std::string::npos || end == std::string::npos) return kCaPropertyEmpty;
    const size_t from = begin + sizeof szBeginCert - 1;
    return OutText(end > from ? answer.substr(from, end - from) : std::string(), text);
}
