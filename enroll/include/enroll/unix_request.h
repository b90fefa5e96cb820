// The interface behind which every certification-authority client sits, the base that holds what all clients
// share (credentials, server-check flags, the last disposition), and the factory that makes a client for a CA
// kind named by a short key. Texts cross the interface as BSTRs; results are HRESULT codes, and nothing throws
// but ATL's exception for a Base64 input over 0x1FFFFFFF bytes.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <SecureBuffer.h>
#include <atl/bstr.h>

// How a client authenticates to its CA.
enum X509EnrollmentAuthFlags {
    X509AuthNone = 0,
    X509AuthAnonymous = 1,
    X509AuthKerberos = 2,
    X509AuthUsername = 4,  // a user or token identifier and a password
    X509AuthCertificate = 8,  // a TLS client certificate named by its SHA-1 thumbprint
};

// How the HTTP retriever checks the CA's server; X509CheckChainRequired is always set.
enum X509EnrollmentCheckChainFlags {
    X509CheckChainRequired = 0x1,
    X509CheckChainNoHostName = 0x2,
    X509CheckChainNoServer = 0x4,  // no check of the server's certificate at all, and no credentials may be set
};

// The outcome of a submission or of a later look at it.
enum : int {
    CR_DISP_INCOMPLETE = 0,
    CR_DISP_ERROR = 1,
    CR_DISP_DENIED = 2,
    CR_DISP_ISSUED = 3,
    CR_DISP_ISSUED_OUT_OF_BAND = 4,
    CR_DISP_UNDER_SUBMISSION = 5,
    CR_DISP_REVOKED = 6,  // revoked or suspended; found in request lists only
};

// The forms GetCertificate, GetCACertificate and GetCAProperty give their texts in.
enum : int {
    CR_OUT_BASE64HEADER = 0x0,  // Base64 in its armour lines
    CR_OUT_BASE64 = 0x1,
    CR_OUT_BINARY = 0x2,
    CR_OUT_BASE64REQUESTHEADER = 0x3,
    CR_OUT_BASE64X509CRLHEADER = 0x9,
    CR_OUT_ENCODEMASK = 0xff,
    CR_OUT_CHAIN = 0x100,
    CR_OUT_CRLS = 0x200,
};

// The CA properties a client may be asked for, and the types of their values.
enum : int {
    CR_PROP_CASIGCERTCOUNT = 11,
    CR_PROP_CASIGCERTCHAIN = 13,
    CR_PROP_BASECRL = 17,
    CR_PROP_DELTACRL = 18,
};
enum : int {
    PROPTYPE_LONG = 1,
    PROPTYPE_BINARY = 3,
    PROPTYPE_STRING = 4,
};

class UnixRequest {
public:
    // What the caller supplies to ask its user; a client keeps a clone of it.
    class UserCallbacks {
    public:
        // Neither is called by the CA clients; a caller may use them for its own messages.
        virtual void showMessage(BSTR text);
        virtual bool confirm(BSTR text);
        // Asks for a password with the prompt; true with the answer in password, false when the user cancelled.
        virtual bool askPassword(BSTR prompt, CSecureBufferT<char> *password) = 0;
        // A heap copy that the receiver owns and deletes through the destructor.
        virtual UserCallbacks *clone() const = 0;
        virtual ~UserCallbacks() = default;
    };

    // One entry of a CA's list of requests or certificates. An entry made from a list holds kind 1; one that a
    // map lookup makes empty holds 0, which tells an absent entry from a listed one.
    struct RequestInfoEx {
        RequestInfoEx() = default;
        RequestInfoEx(int status, std::string sentDate, std::string approvalDate, std::string comment,
                      std::string payload);

        int kind = 0;
        int status = 0;  // a disposition
        std::string sentDate;
        std::string approvalDate;
        std::string comment;
        std::string payload;
    };

    // An attribute as a number and two texts; the vector's user frees the texts.
    struct AttrTriple {
        int id = 0;
        BSTR first = nullptr;
        BSTR second = nullptr;
    };

    // Which list a CA is asked for.
    enum ReqType {
        ReqCertificates = 1,
        ReqRequests = 2,
        ReqRevocations = 3,
    };

    // The client for a CA kind ("MSCAstd", "KvCA15", "KvCA20", compared exactly); null for any other key. The
    // caller owns it.
    static UnixRequest *URFactory(const char *key);

    // The order of these operations is the interface's; the unimplemented ones answer E_NOTIMPL.
    virtual ~UnixRequest() = default;
    virtual HRESULT SetCredential(UserCallbacks *callbacks, X509EnrollmentAuthFlags authType,
                                  X509EnrollmentCheckChainFlags checkFlags, BSTR credential,
                                  CSecureBufferT<char> *password, int storeFlag) = 0;
    virtual HRESULT GetRequestParams(BSTR caAddress, BSTR templateName, BSTR *subject, BSTR *keyUsages,
                                     unsigned int *keySpec, std::vector<AttrTriple> *attributes);
    virtual HRESULT ListRequests(BSTR caAddress, std::map<std::string, int> &requests);
    virtual HRESULT ListRequestsEx(BSTR caAddress, std::map<std::string, RequestInfoEx> &requests, ReqType type);
    virtual HRESULT GetRequest(int format, BSTR *text);
    virtual HRESULT Submit(int flags, BSTR request, BSTR attributes, BSTR caAddress, int *disposition) = 0;
    virtual HRESULT RetrievePending(int requestId, BSTR caAddress, int *disposition) = 0;
    virtual HRESULT AcknowledgeInstallCert(int requestId, BSTR caAddress);
    virtual HRESULT GetLastStatus(int *status);
    virtual HRESULT GetRequestId(int *requestId) = 0;
    virtual HRESULT GetDispositionMessage(BSTR *text) = 0;
    virtual HRESULT GetCACertificate(int exchange, BSTR caAddress, int flags, BSTR *text) = 0;
    virtual HRESULT GetCertificate(int flags, BSTR *text) = 0;
    virtual HRESULT GetIssuedCertificate(BSTR caAddress, int requestId, BSTR serial, int *disposition);
    virtual HRESULT GetErrorMessageText(int code, int flags, BSTR *text);
    // form: a KvCA15UserInfo or a KvCA20UserFields, by the client's CA kind.
    virtual HRESULT RegisterUser(BSTR caAddress, void *form);
    virtual HRESULT GetUserRegisterInfo(BSTR caAddress, void *form);
    virtual HRESULT GetUserRegisterStatus(BSTR caAddress, int *registrationNumber, int *registrationState);
    virtual HRESULT GetCAProperty(BSTR caAddress, int propertyId, int propertyIndex, int propertyType, int flags,
                                  void **value) = 0;
    virtual HRESULT GetCAPropertyFlags(BSTR caAddress, int propertyId, int *flags);
    virtual HRESULT GetCAPropertyDisplayName(BSTR caAddress, int propertyId, BSTR *text);
    virtual HRESULT GetFullResponseProperty(int propertyId, int propertyIndex, int propertyType, int flags,
                                            void **value);
    virtual HRESULT SetCredential(int window, X509EnrollmentAuthFlags authType, BSTR credential, BSTR password) = 0;
    virtual HRESULT GetRequestIdString(BSTR *text);
    virtual HRESULT GetIssuedCertificate2(BSTR caAddress, BSTR requestId, BSTR serial, int *disposition);
    virtual HRESULT GetRefreshPolicy(unsigned short *value);
};

// What every client shares: the credentials set last, the server-check flags and the last disposition.
class UnixRequestImpl : public UnixRequest {
public:
    // The armour lines that wrap the Base64 blocks the clients find and make.
    static constexpr char szBeginCert[] = "-----BEGIN CERTIFICATE-----\r\n";
    static constexpr char szEndCert[] = "-----END CERTIFICATE-----\r\n";
    static constexpr char szBeginCertRequest[] = "-----BEGIN NEW CERTIFICATE REQUEST-----\r\n";
    static constexpr char szEndCertRequest[] = "-----END NEW CERTIFICATE REQUEST-----\r\n";
    static constexpr char szBeginCRL[] = "-----BEGIN X509 CRL-----\r\n";
    static constexpr char szEndCRL[] = "-----END X509 CRL-----\r\n";

    UnixRequestImpl() = default;
    ~UnixRequestImpl() override;
    UnixRequestImpl(const UnixRequestImpl &) = delete;
    UnixRequestImpl &operator=(const UnixRequestImpl &) = delete;

    // Checks the arguments (E_INVALIDARG at the first fault, E_NOTIMPL for Kerberos), then replaces the
    // callbacks, the password and the credential with copies of the given ones.
    HRESULT SetCredential(UserCallbacks *callbacks, X509EnrollmentAuthFlags authType,
                          X509EnrollmentCheckChainFlags checkFlags, BSTR credential, CSecureBufferT<char> *password,
                          int storeFlag) override;
    // The text of the last disposition; NTE_INVALID_PARAMETER before any submission.
    HRESULT GetDispositionMessage(BSTR *text) override;
    // A password given as text (for identifier-and-password authentication only), handed on to the form above
    // as the client overrides it. The window is not used.
    HRESULT SetCredential(int window, X509EnrollmentAuthFlags authType, BSTR credential, BSTR password) override;

protected:
    UserCallbacks *callbacks_ = nullptr;
    int disposition_ = -1;
    int authType_ = X509AuthAnonymous;
    int checkFlags_ = X509CheckChainRequired;
    std::string credential_;
    CSecureBufferT<char> *password_ = nullptr;
    int storeFlag_ = 0;
};
