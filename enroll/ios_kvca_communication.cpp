// The CA screens' facade: one client per call, made, credentialed, used and destroyed inside the operation.
#include <enroll/ios_kvca_communication.h>

#include <enroll/kvca15_request.h>
#include <enroll/kvca20_request.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iterator>
#include <map>
#include <memory>
#include <stdexcept>

#include <atl/bstr.h>
#include <random/screen.h>
#include <secmem/secret_string.h>
#include <support/codepage.h>
#include <winapi/errors.h>
#include <zovivira/capi.h>

#include "enroll_text.h"

namespace {

using zt::enroll::Bstr;
using zt::enroll::Narrow;

// The template lists: every kind but CA 1.5 names its templates by property 300 (UTF-8), CA 1.5 by 29.
constexpr int kTemplateListProperty = 300;
constexpr int kCa15TemplatesProperty = 29;
constexpr int kHtmlReportFormat = 0xC3;
constexpr uint64_t kCaType15 = 0;
constexpr uint64_t kCaTypeStandard = 1;
constexpr uint64_t kCaType20 = 2;
constexpr int64_t kCredentialCertificate = 1;
constexpr int64_t kCredentialToken = 2;

constexpr const char *kClientKeys[] = {"KvCA15", "MSCAstd", "KvCA20"};

// Status texts of the request list (Windows-1251).
constexpr char kPendingText[] = "\xc2 \xee\xe6\xe8\xe4\xe0\xed\xe8\xe8";
constexpr char kDeniedText[] = "\xce\xf2\xea\xeb\xee\xed\xe5\xed";
constexpr char kIssuedText[] = "\xc7\xe0\xe2\xe5\xf0\xf8\xe5\xed";
constexpr char kUnknownText[] = "\xd1\xf2\xe0\xf2\xf3\xf1 \xed\xe5\xe8\xe7\xe2\xe5\xf1\xf2\xe5\xed";

constexpr HRESULT kFail = static_cast<HRESULT>(NTE_FAIL);

Bstr MakeBstr(const std::string &text) { return Bstr(ConvertStringToBSTR(text.c_str())); }

// The client for the connection's CA kind with its server-check flags; null for a kind outside the three.
std::unique_ptr<UnixRequest> MakeClient(const CAConnectionData &data) {
    if (data.caType >= std::size(kClientKeys)) return nullptr;
    return std::unique_ptr<UnixRequest>(UnixRequest::URFactory(kClientKeys[data.caType]));
}

X509EnrollmentCheckChainFlags CheckFlags(const CAConnectionData &data) {
    return static_cast<X509EnrollmentCheckChainFlags>(
        data.verify_server_CN ? X509CheckChainRequired : X509CheckChainRequired | X509CheckChainNoHostName);
}

HRESULT SetAnonymous(const CAConnectionData &data, UnixRequest &client) {
    return client.SetCredential(nullptr, X509AuthAnonymous, CheckFlags(data), nullptr, nullptr, 0);
}

// The connection's credentials. The token password travels whole, in a buffer of its own length and its zero,
// wiped when the client has taken its copy.
HRESULT SetCredentials(const CAConnectionData &data, UnixRequest &client) {
    if (data.credentialKind == kCredentialToken) {
        Bstr id = MakeBstr(data.tokenID);
        if (!id) return kFail;
        CSecureBufferT<char> password(data.caPassword.c_str(), data.caPassword.size() + 1);
        return client.SetCredential(nullptr, X509AuthUsername, CheckFlags(data), id.get(), &password, 0);
    }
    if (data.credentialKind == kCredentialCertificate) {
        Bstr thumbprint = MakeBstr(data.thumbprint);
        if (!thumbprint) return kFail;
        return client.SetCredential(nullptr, X509AuthCertificate, CheckFlags(data), thumbprint.get(), nullptr, 0);
    }
    return kFail;
}

// The connection's client signed in by `signIn` (its credentials, or anonymously); null, with the failure in
// `result`, when either step fails.
std::unique_ptr<UnixRequest> ReadyClient(const CAConnectionData &data,
                                         HRESULT (*signIn)(const CAConnectionData &, UnixRequest &), HRESULT &result) {
    auto client = MakeClient(data);
    if (!client) {
        result = kFail;
        return nullptr;
    }
    result = signIn(data, *client);
    if (result != S_OK) return nullptr;
    return client;
}

// A request number as the CA 1.5 and standard CA clients take it; a text that is no number throws.
int RequestNumber(const std::string &text) { return std::stoi(text); }

// The request number or the CA 2.0 address of a request, as RetrievePending takes them.
HRESULT Retrieve(const CAConnectionData &data, UnixRequest &client, const std::string &requestId, int *disposition) {
    const bool ca20 = data.caType == kCaType20;
    const int number = ca20 ? -1 : RequestNumber(requestId);
    Bstr address =
        MakeBstr(ca20 ? iOSKvCACommunication::URLWithoutFolder(data.url, data.caType) + requestId : data.url);
    if (!address) return kFail;
    return client.RetrievePending(number, address.get(), disposition);
}

// Runs an operation's body; a standard exception becomes kUnhandledException, any other passes on.
template <class Body>
long Guarded(Body body) {
    try {
        return body();
    } catch (const std::exception &) {
        return kUnhandledException;
    }
}

// The request list of the connection's CA. A CA 2.0 that fails the list over one request in error still hands
// out the entries it read, so that a single failed request does not hide the others from the screens.
HRESULT ListRequests(const CAConnectionData &data, UnixRequest &client,
                     std::map<std::string, UnixRequest::RequestInfoEx> &requests) {
    Bstr address = MakeBstr(iOSKvCACommunication::URLWithoutFolder(data.url, data.caType));
    if (!address) return kFail;
    const HRESULT result = client.ListRequestsEx(address.get(), requests, UnixRequest::ReqRequests);
    if (result == E_FAIL && data.caType == kCaType20 && !requests.empty()) return S_OK;
    return result;
}

// The request list as the signed-in client reads it; the client stays with the caller for what follows.
HRESULT ListSignedIn(const CAConnectionData &data, std::unique_ptr<UnixRequest> &client,
                     std::map<std::string, UnixRequest::RequestInfoEx> &requests) {
    HRESULT result = S_OK;
    client = ReadyClient(data, SetCredentials, result);
    if (!client) return result;
    return ListRequests(data, *client, requests);
}

}  // namespace

CAConnectionData::~CAConnectionData() { zt::SecretString::Wipe(caPassword); }

std::string iOSKvCACommunication::URLWithoutFolder(const std::string &url, uint64_t caType) {
    if (caType != kCaType20) return url;
    std::string rest = url;
    while (!rest.empty() && rest.back() == '/') rest.pop_back();
    const size_t slash = rest.rfind('/');
    const std::string last = slash == std::string::npos ? rest : rest.substr(slash + 1);
    if (last == "ui") return rest + "/";
    return slash == std::string::npos ? std::string("/") : rest.substr(0, slash + 1);
}

long iOSKvCACommunication::SplitTemplates(const std::string &text, uint64_t caType, std::vector<std::string> &names,
                                          std::vector<std::string> &displayNames) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    if (caType == kCaType15) {
        // The text after the last line feed counts as a line of its own here.
        lines.push_back(text.substr(start));
        for (size_t i = 0; i < lines.size(); i += 2) {
            if (!lines[i].empty()) names.push_back(lines[i]);
        }
        return S_OK;
    }
    size_t added = 0;
    size_t addedDisplay = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i % 4 == 0) {
            names.push_back(lines[i]);
            ++added;
        } else if (i % 4 == 1) {
            displayNames.push_back(lines[i]);
            ++addedDisplay;
        }
    }
    return added == addedDisplay ? S_OK : kFail;
}

const char *iOSKvCACommunication::StatusText(int disposition) {
    switch (disposition) {
    case CR_DISP_INCOMPLETE:
    case CR_DISP_UNDER_SUBMISSION:
        return kPendingText;
    case CR_DISP_DENIED:
        return kDeniedText;
    case CR_DISP_ISSUED:
    case CR_DISP_ISSUED_OUT_OF_BAND:
        return kIssuedText;
    default:
        return kUnknownText;
    }
}

std::string iOSKvCACommunication::PageBytes(BSTR page) {
    if (!page) return std::string();
    std::string bytes(reinterpret_cast<const char *>(page), SysStringLen(page) * sizeof(OLECHAR));
    for (size_t pad = 1; pad < sizeof(OLECHAR) && !bytes.empty() && bytes.back() == '\0'; ++pad) bytes.pop_back();
    return bytes;
}

long iOSKvCACommunication::register_user(const CAConnectionData &data, void *form) {
    return Guarded([&]() -> long {
        HRESULT result = S_OK;
        auto client = ReadyClient(data, SetAnonymous, result);
        if (!client) return result;
        Bstr address = MakeBstr(data.url);
        if (!address) return kFail;
        return client->RegisterUser(address.get(), form);
    });
}

long iOSKvCACommunication::check_reg_status(const CAConnectionData &data, int *detail, int *status) {
    return Guarded([&]() -> long {
        if (data.credentialKind != kCredentialToken) return kFail;
        HRESULT result = S_OK;
        auto client = ReadyClient(data, SetCredentials, result);
        if (!client) return result;
        Bstr address = MakeBstr(URLWithoutFolder(data.url, data.caType));
        if (!address) return kFail;
        return client->GetUserRegisterStatus(address.get(), detail, status);
    });
}

long iOSKvCACommunication::get_reg_info(const CAConnectionData &data, void **form) {
    if (form) *form = nullptr;
    return Guarded([&]() -> long {
        if (!form) return E_INVALIDARG;
        HRESULT result = S_OK;
        auto client = ReadyClient(data, SetAnonymous, result);
        if (!client) return result;
        Bstr address = MakeBstr(data.url);
        if (!address) return kFail;
        if (data.caType == kCaType20) {
            auto fields = std::make_unique<KvCA20UserFields>();
            result = client->GetUserRegisterInfo(address.get(), fields.get());
            if (result == S_OK) *form = fields.release();
        } else {
            auto info = std::make_unique<KvCA15UserInfo>();
            result = client->GetUserRegisterInfo(address.get(), info.get());
            if (result == S_OK) *form = info.release();
        }
        return result;
    });
}

long iOSKvCACommunication::get_templates(const CAConnectionData &data, std::vector<std::string> &names,
                                         std::vector<std::string> &displayNames) {
    return Guarded([&]() -> long {
        HRESULT result = S_OK;
        auto client = ReadyClient(data, SetCredentials, result);
        if (!client) return result;
        Bstr address = MakeBstr(URLWithoutFolder(data.url, data.caType));
        if (!address) return kFail;
        const bool ca15 = data.caType == kCaType15;
        BSTR text = nullptr;
        result = client->GetCAProperty(address.get(), ca15 ? kCa15TemplatesProperty : kTemplateListProperty, 0,
                                       PROPTYPE_STRING, 0, reinterpret_cast<void **>(&text));
        const Bstr owned(text);
        if (result != S_OK) return result;
        const std::string narrow = Narrow(text, ca15 ? CP_ACP : CP_UTF8);
        return SplitTemplates(narrow, data.caType, names, displayNames);
    });
}

long iOSKvCACommunication::list_all_requests(const CAConnectionData &data, bool, bool, bool,
                                             std::vector<CARequestRow> &rows) {
    return Guarded([&]() -> long {
        std::unique_ptr<UnixRequest> client;
        std::map<std::string, UnixRequest::RequestInfoEx> requests;
        const HRESULT result = ListSignedIn(data, client, requests);
        if (result != S_OK) return result;
        for (const auto &[id, info] : requests) {
            rows.emplace_back(id, StatusText(info.status), info.comment, info.sentDate, info.approvalDate);
        }
        return S_OK;
    });
}

long iOSKvCACommunication::get_cert_html(const CAConnectionData &data, const std::string &requestId, bool ofRequest,
                                         std::string &html) {
    return Guarded([&]() -> long {
        HRESULT result = S_OK;
        auto client = ReadyClient(data, SetCredentials, result);
        if (!client) return result;
        int disposition = 0;
        result = Retrieve(data, *client, requestId, &disposition);
        if (result != S_OK) return result;
        BSTR text = nullptr;
        result =
            ofRequest ? client->GetRequest(kHtmlReportFormat, &text) : client->GetCertificate(kHtmlReportFormat, &text);
        const Bstr owned(text);
        if (result != S_OK) return result;
        html = data.caType == kCaType20 ? Narrow(text, CP_ACP) : PageBytes(text);
        return S_OK;
    });
}

long iOSKvCACommunication::confirm_cert_installation(const CAConnectionData &data) {
    return Guarded([&]() -> long {
        if (data.credentialKind != kCredentialToken) return kFail;
        std::unique_ptr<UnixRequest> client;
        std::map<std::string, UnixRequest::RequestInfoEx> requests;
        const HRESULT result = ListSignedIn(data, client, requests);
        if (result != S_OK) return result;
        for (const auto &[id, info] : requests) {
            if (info.status != CR_DISP_ISSUED) continue;
            if (data.caType == kCaType20) return S_OK;
            Bstr address = MakeBstr(URLWithoutFolder(data.url, data.caType));
            if (!address) return kFail;
            return client->AcknowledgeInstallCert(RequestNumber(id), address.get());
        }
        return static_cast<HRESULT>(NTE_BAD_DATA);
    });
}

namespace {

constexpr char kMyStore[] = "My";
constexpr int kSubmitFlags = CR_OUT_CHAIN;
constexpr size_t kThumbprintBytes = 20;

}  // namespace

bool ios_verify_root_cert_thumbprint(const std::string &thumbprint) {
    const ENGINE_SCREEN_ENTRIES screens = KvEngineScreenEntries();
    return screens.verify_root_cert_thumbprint && screens.verify_root_cert_thumbprint(thumbprint.c_str()) == 1;
}

bool iOSUserCallbacks::askPermissionToAddToRootStore(const unsigned char *certificate, unsigned int length, bool) {
    // No bytes are no certificate, though they would hash.
    if (!certificate || length == 0) return false;
    BYTE hash[kThumbprintBytes] = {};
    DWORD size = sizeof hash;
    if (!CryptHashCertificate(0, 0, 0, certificate, length, hash, &size) || size != sizeof hash) return false;
    char thumbprint[2 * kThumbprintBytes + 1];
    DWORD digits = sizeof thumbprint;
    if (!HashToHex(hash, sizeof hash, thumbprint, &digits, 0, FALSE)) return false;
    return ios_verify_root_cert_thumbprint(thumbprint);
}

HRESULT UnixEnrollWrapper::InstallCert(BSTR certificate) {
    const iOSUserCallbacks callbacks;
    UnixEnroll enroll(&callbacks, false);
    Bstr myStore = MakeBstr(kMyStore);
    if (!myStore) return kFail;
    enroll.put_CAStoreFlags(CERT_SYSTEM_STORE_CURRENT_USER);
    enroll.put_MyStoreFlags(CERT_SYSTEM_STORE_CURRENT_USER);
    enroll.put_RootStoreFlags(CERT_SYSTEM_STORE_CURRENT_USER);
    enroll.put_RequestStoreFlags(CERT_SYSTEM_STORE_CURRENT_USER);
    enroll.put_MyStoreName(myStore.get());
    enroll.put_ProviderType(PROV_GOST_2012_256);
    enroll.put_DeleteRequestCert(true);
    enroll.put_WriteCertToCSP(true);
    return enroll.acceptPKCS7(certificate);
}

long iOSKvCACommunication::send_request(const CAConnectionData &data, const std::string &request) {
    return Guarded([&]() -> long {
        HRESULT result = S_OK;
        auto client = ReadyClient(data, SetCredentials, result);
        if (!client) return result;
        Bstr text = MakeBstr(request);
        Bstr address = MakeBstr(URLWithoutFolder(data.url, data.caType));
        if (!text || !address) return kFail;
        int disposition = 0;
        return client->Submit(kSubmitFlags, text.get(), nullptr, address.get(), &disposition);
    });
}

long iOSKvCACommunication::get_and_install_cert(const CAConnectionData &data, const std::string &requestId) {
    return Guarded([&]() -> long {
        HRESULT result = S_OK;
        auto client = ReadyClient(data, SetCredentials, result);
        if (!client) return result;
        int disposition = 0;
        result = Retrieve(data, *client, requestId, &disposition);
        if (result != S_OK) return result;
        if (disposition == CR_DISP_UNDER_SUBMISSION) return kRequestPending;
        if (disposition != CR_DISP_ISSUED && disposition != CR_DISP_ISSUED_OUT_OF_BAND) return E_INVALIDARG;
        BSTR text = nullptr;
        result = client->GetCertificate(CR_OUT_BASE64HEADER, &text);
        const Bstr certificate(text);
        if (result != S_OK) return result;
        return UnixEnrollWrapper::InstallCert(certificate.get());
    });
}

long iOSKvCACommunication::get_and_install_ca_cert(const std::string &address, unsigned long caType, int *count) {
    return Guarded([&]() -> long {
        CAConnectionData data;
        data.url = address;
        data.caType = caType;
        auto client = MakeClient(data);
        if (!client) return kFail;
        // The CA's own certificate is what would vouch for its server, so the server cannot be checked yet; what
        // comes is trusted only through the thumbprint question.
        HRESULT result = client->SetCredential(
            nullptr, X509AuthAnonymous,
            static_cast<X509EnrollmentCheckChainFlags>(X509CheckChainRequired | X509CheckChainNoServer), nullptr,
            nullptr, 0);
        if (result != S_OK) return result;
        Bstr caAddress = MakeBstr(URLWithoutFolder(address, caType));
        if (!caAddress) return kFail;
        BSTR text = nullptr;
        result = client->GetCACertificate(0, caAddress.get(), caType == kCaTypeStandard ? CR_OUT_CHAIN : 0, &text);
        const Bstr chain(text);
        if (result != S_OK) return result;
        const iOSUserCallbacks callbacks;
        UnixEnroll enroll(&callbacks, true);
        int added = 0;
        result = enroll.installPKCS7Ex(chain.get(), &added);
        if (count) *count = added;
        return result;
    });
}
