// The client of the vendor's certification authority of version 2.0, whose interface is JSON over REST. A user
// registers through a form the CA describes and receives a token identifier and password (HTTP Basic
// credentials), or authenticates with a TLS client certificate of the CA's issue on the "/2/api/" addresses.
// Request identifiers are texts. Results are HRESULT codes; nothing throws but ATL's Base64 size exception.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <enroll/unix_request.h>
#include <winapi/crypt.h>
#include <winapi/export.h>

// One identity field the CA asks for at registration.
struct ZT_EXPORT KvCA20UserField {
    std::string name;
    std::string localizedName;
    std::string oid;
    std::string value;  // the user's entry; sent when not empty
    bool prohibitAnyValue = false;
    bool prohibitChange = false;
    bool prohibitEmpty = false;
    std::vector<std::string> settingsValues;
};

// The registration form and, after RegisterUser, the CA's answer.
struct ZT_EXPORT KvCA20UserFields {
    KvCA20UserFields() = default;
    ~KvCA20UserFields();
    KvCA20UserFields(const KvCA20UserFields &) = delete;
    KvCA20UserFields &operator=(const KvCA20UserFields &) = delete;

    std::string token;
    CSecureBufferT<char> *regPassword = nullptr;  // owned; with its final zero
    int regStatus = 0;  // 0 failed or rejected, 1 completed, 2 pending
    std::string regRequestId;
    std::vector<KvCA20UserField> fields;
};

class ZT_EXPORT KvCA20Request : public UnixRequestImpl {
public:
    static constexpr unsigned kTimeoutMs = 120000;

    KvCA20Request() = default;
    ~KvCA20Request() override;

    HRESULT SetCredential(UserCallbacks *callbacks, X509EnrollmentAuthFlags authType,
                          X509EnrollmentCheckChainFlags checkFlags, BSTR credential, CSecureBufferT<char> *password,
                          int storeFlag) override;
    using UnixRequestImpl::SetCredential;
    // The key spec of the named template; the caller's value stays when the CA does not list it.
    HRESULT GetRequestParams(BSTR caAddress, BSTR templateName, BSTR *subject, BSTR *keyUsages, unsigned int *keySpec,
                             std::vector<AttrTriple> *attributes) override;
    // caAddress ends in "/"; entries keyed by the CA's request identifier.
    HRESULT ListRequestsEx(BSTR caAddress, std::map<std::string, RequestInfoEx> &requests, ReqType type) override;
    // Only the CA's HTML report of the request (format 0xC3).
    HRESULT GetRequest(int format, BSTR *text) override;
    HRESULT Submit(int flags, BSTR request, BSTR attributes, BSTR caAddress, int *disposition) override;
    // text is the CA address, "/" and the request identifier; requestId is not used.
    HRESULT RetrievePending(int requestId, BSTR text, int *disposition) override;
    HRESULT GetRequestId(int *requestId) override;
    HRESULT GetCACertificate(int exchange, BSTR caAddress, int flags, BSTR *text) override;
    HRESULT GetCertificate(int flags, BSTR *text) override;
    // form: a KvCA20UserFields.
    HRESULT RegisterUser(BSTR caAddress, void *form) override;
    HRESULT GetUserRegisterInfo(BSTR caAddress, void *form) override;
    HRESULT GetUserRegisterStatus(BSTR caAddress, int *registrationNumber, int *registrationState) override;
    // Property 300 only: per template its name, localized name, "AutoApproval" or "AutoNotApproval" and OID, each
    // followed by LF.
    HRESULT GetCAProperty(BSTR caAddress, int propertyId, int propertyIndex, int propertyType, int flags,
                          void **value) override;

    // The client's own operations, in the interface's order. GetRequestStrId writes the address of the held
    // identifier's characters, valid while the object lives and the identifier is unchanged.
    virtual HRESULT GetRequestStrId(unsigned long *text);
    virtual HRESULT CA20GetEnrollParams(const std::string &caAddress, std::vector<std::string> &names,
                                        std::vector<std::string> &usages, std::vector<std::string> &specs,
                                        std::string &subject);

    virtual PCCERT_CONTEXT GetCertContext(HCERTSTORE store);
    // An answer body checked to be UTF-8 (false when it is not); a request body the same before it is sent.
    static bool ConvertJsonResponseCodepage(std::string &text);
    static bool ConvertJsonMessageCodepage(std::string &text);

    // For tests: the time-out of every later exchange of every client (0 restores kTimeoutMs).
    static void SetTimeoutForTesting(unsigned milliseconds);

private:
    enum class Credentials { None, Basic, User };
    // Which of the caller's check flags may switch a server check off: none, the host name (0x2), or both (0x2
    // and 0x4).
    enum class Checks { Fixed, HostOptional, BothOptional };
    struct Exchange;
    // One exchange as every operation makes it: body null for a GET; User sends the client certificate for
    // authentication type 8 and the Basic line otherwise.
    HRESULT Fetch(const std::string &url, Credentials credentials, const char *contentLine, const std::string *body,
                  Checks checks, std::string &answer) const;
    // The address of an authenticating operation: "/2/api/" for the client certificate.
    std::string UserURL(const std::string &address, const char *segment) const;
    std::string UserCertRequestURL(const std::string &text, const char *segment) const;
    HRESULT FetchTemplates(BSTR caAddress, std::string &answer) const;
    void ReleaseClient();

    std::string login_;
    std::string requestId_;
    std::string issuedCertificate_;
    BSTR requestReport_ = nullptr;
    BSTR certificateReport_ = nullptr;
    HCERTSTORE clientStore_ = nullptr;
    PCCERT_CONTEXT clientCertificate_ = nullptr;
    bool releaseClientProvider_ = false;
    unsigned clientKeySpec_ = 0;
    HCRYPTPROV clientProvider_ = 0;
};
