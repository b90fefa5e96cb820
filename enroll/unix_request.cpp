// The CA request interface's defaults, the shared base of the clients and the factory.
#include <enroll/unix_request.h>

#include <enroll/kvca15_request.h>
#include <enroll/kvca20_request.h>
#include <enroll/mscastd_request.h>

#include <cstring>
#include <memory>

#include <secmem/secmem.h>
#include <support/codepage.h>
#include <winapi/errors.h>

namespace {

// The clients by their keys, in the order the keys are compared. A client not built yet has no maker, and its key
// answers as an unknown one does.
template <class Client>
UnixRequest *Make() {
    return new Client;
}
struct ClientKind {
    const char *key;
    UnixRequest *(*make)();
};
constexpr ClientKind kClients[] = {
    {"MSCAstd", &Make<MSCAstdRequest>},
    {"KvCA15", &Make<KvCA15Request>},
    {"KvCA20", &Make<KvCA20Request>},
};

constexpr const char *kDispositionTexts[] = {
    "Request did not complete",
    "Request failed",
    "Request denied",
    "Certificate issued",
    "Certificate issued separately",
    "Request taken under submission",
};

bool Given(BSTR text) { return text && SysStringLen(text) != 0; }

}  // namespace

void UnixRequest::UserCallbacks::showMessage(BSTR) {}

bool UnixRequest::UserCallbacks::confirm(BSTR) { return false; }

UnixRequest::RequestInfoEx::RequestInfoEx(int status, std::string sentDate, std::string approvalDate,
                                          std::string comment, std::string payload)
    : kind(1),
      status(status),
      sentDate(std::move(sentDate)),
      approvalDate(std::move(approvalDate)),
      comment(std::move(comment)),
      payload(std::move(payload)) {}

UnixRequest *UnixRequest::URFactory(const char *key) {
    if (!key) return nullptr;
    for (const ClientKind &kind : kClients) {
        if (std::strcmp(key, kind.key) == 0) return kind.make ? kind.make() : nullptr;
    }
    return nullptr;
}

HRESULT UnixRequest::GetRequestParams(BSTR, BSTR, BSTR *, BSTR *, unsigned int *, std::vector<AttrTriple> *) {
    return E_NOTIMPL;
}
HRESULT UnixRequest::ListRequests(BSTR, std::map<std::string, int> &) { return E_NOTIMPL; }
HRESULT UnixRequest::ListRequestsEx(BSTR, std::map<std::string, RequestInfoEx> &, ReqType) { return E_NOTIMPL; }
HRESULT UnixRequest::GetRequest(int, BSTR *) { return E_NOTIMPL; }
HRESULT UnixRequest::AcknowledgeInstallCert(int, BSTR) { return E_NOTIMPL; }
HRESULT UnixRequest::GetLastStatus(int *) { return E_NOTIMPL; }
HRESULT UnixRequest::GetIssuedCertificate(BSTR, int, BSTR, int *) { return E_NOTIMPL; }
HRESULT UnixRequest::GetErrorMessageText(int, int, BSTR *) { return E_NOTIMPL; }
HRESULT UnixRequest::RegisterUser(BSTR, void *) { return E_NOTIMPL; }
HRESULT UnixRequest::GetUserRegisterInfo(BSTR, void *) { return E_NOTIMPL; }
HRESULT UnixRequest::GetUserRegisterStatus(BSTR, int *, int *) { return E_NOTIMPL; }
HRESULT UnixRequest::GetCAPropertyFlags(BSTR, int, int *) { return E_NOTIMPL; }
HRESULT UnixRequest::GetCAPropertyDisplayName(BSTR, int, BSTR *) { return E_NOTIMPL; }
HRESULT UnixRequest::GetFullResponseProperty(int, int, int, int, void **) { return E_NOTIMPL; }
HRESULT UnixRequest::GetRequestIdString(BSTR *) { return E_NOTIMPL; }
HRESULT UnixRequest::GetIssuedCertificate2(BSTR, BSTR, BSTR, int *) { return E_NOTIMPL; }
HRESULT UnixRequest::GetRefreshPolicy(unsigned short *) { return E_NOTIMPL; }

UnixRequestImpl::~UnixRequestImpl() {
    delete callbacks_;
    delete password_;
}

HRESULT UnixRequestImpl::SetCredential(UserCallbacks *callbacks, X509EnrollmentAuthFlags authType,
                                       X509EnrollmentCheckChainFlags checkFlags, BSTR credential,
                                       CSecureBufferT<char> *password, int storeFlag) {
    const bool hasCredential = Given(credential);
    switch (authType) {
    case X509AuthNone:
        return E_INVALIDARG;
    case X509AuthAnonymous:
        if (hasCredential || password) return E_INVALIDARG;
        break;
    case X509AuthKerberos:
        return E_NOTIMPL;
    case X509AuthUsername:
        if (!hasCredential || (!callbacks && !password)) return E_INVALIDARG;
        break;
    case X509AuthCertificate:
        // A client certificate replaces a password; one left from an earlier call would be sent beside it.
        if (!hasCredential || password_) return E_INVALIDARG;
        break;
    default:
        break;
    }
    if ((checkFlags & X509CheckChainRequired) == 0) return E_INVALIDARG;
    if ((checkFlags & X509CheckChainNoServer) && (callbacks || hasCredential || password)) return E_INVALIDARG;

    // The credential is converted before anything is replaced, so that one the code page cannot hold leaves the
    // object as it was.
    std::string narrowCredential;
    if (hasCredential) {
        std::unique_ptr<char[]> narrow(ConvertBSTRToString(credential));
        if (!narrow) return E_INVALIDARG;
        narrowCredential = narrow.get();
    }
    std::unique_ptr<UserCallbacks> newCallbacks(callbacks ? callbacks->clone() : nullptr);
    std::unique_ptr<CSecureBufferT<char>> newPassword;
    if (password) {
        newPassword = std::make_unique<CSecureBufferT<char>>();
        newPassword->copy(*password);
    }

    delete callbacks_;
    callbacks_ = newCallbacks.release();
    delete password_;
    password_ = newPassword.release();
    credential_ = std::move(narrowCredential);
    if (hasCredential) storeFlag_ = storeFlag;
    authType_ = authType;
    checkFlags_ = checkFlags;
    return S_OK;
}

HRESULT UnixRequestImpl::GetDispositionMessage(BSTR *text) {
    if (!text) return E_INVALIDARG;
    *text = nullptr;
    if (disposition_ < CR_DISP_INCOMPLETE || disposition_ > CR_DISP_UNDER_SUBMISSION) {
        return static_cast<HRESULT>(NTE_INVALID_PARAMETER);
    }
    *text = ConvertStringToBSTR(kDispositionTexts[disposition_]);
    return S_OK;
}

HRESULT UnixRequestImpl::SetCredential(int, X509EnrollmentAuthFlags authType, BSTR credential, BSTR password) {
    CSecureBufferT<char> secret;
    switch (authType) {
    case X509AuthAnonymous:
    case X509AuthKerberos:
    case X509AuthCertificate:
        if (Given(password)) return E_INVALIDARG;
        break;
    case X509AuthUsername: {
        if (!password) return E_INVALIDARG;
        std::unique_ptr<char[]> narrow(ConvertBSTRToString(password));
        if (!narrow) return E_INVALIDARG;
        const size_t length = std::strlen(narrow.get()) + 1;
        // The narrow copy is wiped before it is freed, whichever way this block is left.
        const zt::WipeOnExit wipe(narrow.get(), length);
        CSecureBufferT<char> taken(narrow.get(), length);
        secret.swap(taken);
        break;
    }
    default:
        return E_INVALIDARG;
    }
    // Only a password is handed on: an empty buffer would count as one and refuse anonymous authentication, or
    // stop a later change to certificate authentication.
    return SetCredential(nullptr, authType, X509CheckChainRequired, credential,
                         authType == X509AuthUsername ? &secret : nullptr, 0);
}
