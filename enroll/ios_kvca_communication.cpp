// The CA screens' facade: one client per call, made, credentialed, used and destroyed inside the operation.
#include <enroll/ios_kvca_communication.h>

#include <enroll/container_helper.h>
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
#include <utility>
#include <vector>

#include <atl/bstr.h>
#include <random/screen.h>
#include <secmem/secret_string.h>
#include <support/codepage.h>
#include <winapi/errors.h>
#include <zovivira/capi.h>

#include "enroll_capi.h"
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

// A certificate's retrieval: the standard CA hands an issued certificate to whoever knows its request number, so
// with no credentials given it is asked anonymously; the vendor CAs ask who fetches it.
HRESULT SetRetrievalCredentials(const CAConnectionData &data, UnixRequest &client) {
    const bool none = data.credentialKind != kCredentialToken && data.credentialKind != kCredentialCertificate;
    if (data.caType == kCaTypeStandard && none) return SetAnonymous(data, client);
    return SetCredentials(data, client);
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
constexpr size_t kThumbprintDigits = 2 * kThumbprintBytes;
constexpr char kTemplateNameOid[] = "1.3.6.1.4.1.311.20.2";
constexpr int kPlainRequest = 1;
constexpr int kSignedRequest = 2;

using zt::enroll::kEncoding;
using zt::enroll::LastErrorOr;

// The client certificate named by exactly 40 hexadecimal digits, from the user's "MY"; null with the failure in
// `result`.
zt::capi::OwnedCertificate ClientCertificate(const std::string &thumbprint, HRESULT &result) {
    BYTE hash[kThumbprintBytes] = {};
    if (thumbprint.size() != kThumbprintDigits ||
        !HexToHashEx(thumbprint.c_str(), hash, static_cast<int>(kThumbprintDigits), 0, FALSE)) {
        result = kFail;
        return {};
    }
    SetLastError(0);
    const zt::capi::OwnedStore store(
        CertOpenStore(CERT_STORE_PROV_SYSTEM_A, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, "MY"));
    if (!store) {
        result = LastErrorOr(kFail);
        return {};
    }
    CRYPT_HASH_BLOB blob{sizeof hash, hash};
    zt::capi::OwnedCertificate found(
        CertFindCertificateInStore(store.get(), kEncoding, 0, CERT_FIND_SHA1_HASH, &blob, nullptr));
    if (!found) result = LastErrorOr(kFail);
    return found;
}

// A new container on the chosen carrier, or the reason there is none.
std::string NewContainer(bool onCard, unsigned int providerType, HRESULT &result) {
    SetLastError(0);
    std::string name = ContainerHelper::NewValidName(onCard, providerType);
    if (name.empty()) result = LastErrorOr(kFail);
    return name;
}

// The key pair of a request in the container NewValidName made; the enrollment object then takes it as an
// existing key set. Carriers differ: some keep the new container as it is, so that a request for a new key set
// would meet it, others keep no container without keys, so that it is gone again and is made anew here.
HRESULT GenerateKey(const std::string &container, unsigned int providerType, unsigned int keySpec) {
    SetLastError(0);
    zt::capi::OwnedProvider provider;
    if (!CryptAcquireContextA(provider.out(), container.c_str(), nullptr, providerType, 0) &&
        (GetLastError() != static_cast<DWORD>(NTE_BAD_KEYSET) ||
         !CryptAcquireContextA(provider.out(), container.c_str(), nullptr, providerType, CRYPT_NEWKEYSET)))
        return LastErrorOr(kFail);
    zt::capi::OwnedKey key;
    if (!CryptGenKey(provider.get(), keySpec, 0, key.out())) return LastErrorOr(kFail);
    return S_OK;
}

// The value of the certificate-template-name extension: an IA5 name value of the template's bytes and one zero
// byte, DER as Base64 text.
HRESULT TemplateNameValue(const std::string &templateName, std::string &value) {
    // The zero byte belongs to the value, as the CAs that read this extension expect it.
    std::vector<BYTE> bytes(templateName.begin(), templateName.end());
    bytes.push_back(0);
    CERT_NAME_VALUE name{CERT_RDN_IA5_STRING, {static_cast<DWORD>(bytes.size()), bytes.data()}};
    SetLastError(0);
    DWORD size = 0;
    if (!CryptEncodeObject(kEncoding, X509_NAME_VALUE, &name, nullptr, &size)) return LastErrorOr(kFail);
    std::vector<BYTE> der(size);
    if (!CryptEncodeObject(kEncoding, X509_NAME_VALUE, &name, der.data(), &size)) return LastErrorOr(kFail);
    der.resize(size);
    BSTR text = nullptr;
    if (ConvertBinToBSTR(der, &text) != S_OK) throw std::runtime_error("ConvertBinToBSTR failed");
    const Bstr owned(text);
    value = Narrow(text);
    return S_OK;
}

// Deletes the new container unless the request left the device: a request the CA holds needs its key.
class NewKeyGuard {
public:
    NewKeyGuard(std::string container, unsigned int providerType)
        : container_(std::move(container)), providerType_(providerType) {}
    ~NewKeyGuard() {
        if (!kept_ && !container_.empty()) iOSKvCACommunication::DiscardNewKey(container_, providerType_);
    }
    NewKeyGuard(const NewKeyGuard &) = delete;
    NewKeyGuard &operator=(const NewKeyGuard &) = delete;
    void Keep() { kept_ = true; }

private:
    std::string container_;
    unsigned int providerType_;
    bool kept_ = false;
};

}  // namespace

void iOSKvCACommunication::DiscardNewKey(const std::string &container, unsigned int providerType) {
    const DWORD code = GetLastError();
    {
        zt::capi::OwnedProvider provider;
        const zt::capi::OwnedStore requests(
            CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"Request"));
        if (requests && CryptAcquireContextA(provider.out(), container.c_str(), nullptr, providerType, CRYPT_SILENT)) {
            for (DWORD keySpec : {AT_KEYEXCHANGE, AT_SIGNATURE}) {
                DWORD size = 0;
                if (!CryptExportPublicKeyInfo(provider.get(), keySpec, kEncoding, nullptr, &size)) continue;
                std::vector<BYTE> info(size);
                auto *key = reinterpret_cast<CERT_PUBLIC_KEY_INFO *>(info.data());
                if (!CryptExportPublicKeyInfo(provider.get(), keySpec, kEncoding, key, &size)) continue;
                while (PCCERT_CONTEXT placeholder = CertFindCertificateInStore(requests.get(), kEncoding, 0,
                                                                               CERT_FIND_PUBLIC_KEY, key, nullptr)) {
                    if (!CertDeleteCertificateFromStore(placeholder)) break;
                }
            }
        }
    }
    HCRYPTPROV deleted = 0;
    CryptAcquireContextA(&deleted, container.c_str(), nullptr, providerType, CRYPT_DELETEKEYSET | CRYPT_SILENT);
    // The caller reports its own failure, not the clean-up's.
    SetLastError(code);
}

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

long iOSKvCACommunication::create_request(const CAConnectionData &data, const std::string &templateName, bool onCard,
                                          std::string &request) {
    return Guarded([&]() -> long {
        HRESULT result = S_OK;
        auto client = ReadyClient(data, SetCredentials, result);
        if (!client) return result;
        Bstr address = MakeBstr(URLWithoutFolder(data.url, data.caType));
        Bstr name = MakeBstr(templateName);
        if (!address || !name) return kFail;
        BSTR subjectText = nullptr, usagesText = nullptr;
        unsigned int keySpec = 0;
        std::vector<UnixRequest::AttrTriple> attributes;
        result = client->GetRequestParams(address.get(), name.get(), &subjectText, &usagesText, &keySpec, &attributes);
        const Bstr proposed(subjectText), usages(usagesText);
        for (UnixRequest::AttrTriple &attribute : attributes) {
            SysFreeString(attribute.first);
            SysFreeString(attribute.second);
        }
        if (result != S_OK) return result;
        const std::string proposedSubject = Narrow(proposed.get(), CP_ACP);
        Bstr subject = MakeBstr(proposedSubject.empty() ? data.rdn : proposedSubject);
        if (!subject) return kFail;
        // A template the CA 2.0 does not list names no key spec.
        if (data.caType == kCaType20 && keySpec == 0) keySpec = AT_KEYEXCHANGE;
        if (keySpec != AT_KEYEXCHANGE && keySpec != AT_SIGNATURE) return kFail;

        const std::string container = NewContainer(onCard, data.providerType, result);
        if (container.empty()) return result;
        NewKeyGuard guard(container, data.providerType);
        // Made after the guard, the enrollment object lets the container go before the guard may delete it.
        const bool withCertificate = data.credentialKind == kCredentialCertificate;
        const iOSUserCallbacks callbacks;
        UnixEnroll enroll(&callbacks, withCertificate);
        enroll.put_KeySpec(keySpec);
        Bstr containerName = MakeBstr(container);
        if (!containerName) return kFail;
        result = GenerateKey(container, data.providerType, keySpec);
        if (result != S_OK) return result;
        enroll.put_UseExistingKeySet(true);
        enroll.put_ContainerName(containerName.get());
        enroll.put_ProviderType(data.providerType);
        enroll.put_RequestStoreFlags(CERT_SYSTEM_STORE_CURRENT_USER);
        if (data.caType == kCaType20) {
            std::string value;
            result = TemplateNameValue(templateName, value);
            if (result != S_OK) return result;
            Bstr oid = MakeBstr(kTemplateNameOid);
            Bstr encoded = MakeBstr(value);
            if (!oid || !encoded) return kFail;
            result = enroll.addExtensionToRequest(FALSE, oid.get(), encoded.get());
            if (result != S_OK) return result;
        }

        int kind = kPlainRequest;
        if (withCertificate) {
            const zt::capi::OwnedCertificate signer = ClientCertificate(data.thumbprint, result);
            if (!signer) return result;
            result = enroll.SetSignerCertificate(signer.get());
            if (result != S_OK) return result;
            kind = kSignedRequest;
        }
        BSTR made = nullptr;
        result = enroll.createRequest(kind, subject.get(), usages.get(), &made);
        const Bstr text(made);
        if (result != S_OK) return result;
        request = Narrow(text.get(), CP_ACP);
        guard.Keep();
        return S_OK;
    });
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
        auto client = ReadyClient(data, SetRetrievalCredentials, result);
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

long iOSKvCACommunication::create_and_send_msca_request(const std::string &address, const std::string &subject,
                                                        const std::string &keyUsages, int64_t *disposition,
                                                        int64_t *requestNumber, bool onCard, int providerType) {
    return Guarded([&]() -> long {
        std::unique_ptr<UnixRequest> client(UnixRequest::URFactory(kClientKeys[kCaTypeStandard]));
        if (!client) return kFail;
        const auto type = static_cast<unsigned int>(providerType);
        HRESULT result = S_OK;
        const std::string container = NewContainer(onCard, type, result);
        if (container.empty()) return result;
        NewKeyGuard guard(container, type);
        const iOSUserCallbacks callbacks;
        UnixEnroll enroll(&callbacks, false);
        Bstr containerName = MakeBstr(container);
        Bstr subjectText = MakeBstr(subject);
        Bstr usages = MakeBstr(keyUsages);
        Bstr caAddress = MakeBstr(address);
        if (!containerName || !subjectText || !usages || !caAddress) return kFail;
        result = GenerateKey(container, type, AT_KEYEXCHANGE);
        if (result != S_OK) return result;
        enroll.put_UseExistingKeySet(true);
        enroll.put_ContainerName(containerName.get());
        enroll.put_KeySpec(AT_KEYEXCHANGE);
        enroll.put_LimitExchangeKeyToEncipherment(false);
        enroll.put_ProviderType(type);
        enroll.put_RequestStoreFlags(CERT_SYSTEM_STORE_CURRENT_USER);
        BSTR made = nullptr;
        result = enroll.createRequest(kPlainRequest, subjectText.get(), usages.get(), &made);
        const Bstr request(made);
        if (result != S_OK) return result;
        // From here on the CA may hold the request, and a pending one needs its key.
        guard.Keep();
        int answered = 0;
        result = client->Submit(kSubmitFlags, request.get(), nullptr, caAddress.get(), &answered);
        if (disposition) *disposition = answered;
        if (result != S_OK) return result;
        if (answered == CR_DISP_ISSUED) {
            BSTR text = nullptr;
            result = client->GetCertificate(CR_OUT_BASE64HEADER, &text);
            const Bstr certificate(text);
            if (result != S_OK) return result;
            return UnixEnrollWrapper::InstallCert(certificate.get());
        }
        if (answered == CR_DISP_UNDER_SUBMISSION) {
            int number = 0;
            result = client->GetRequestId(&number);
            if (requestNumber) *requestNumber = number;
            return result;
        }
        return S_OK;
    });
}
