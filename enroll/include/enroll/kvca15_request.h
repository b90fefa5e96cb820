// The client of the vendor's certification authority of version 1.5, whose interface is a set of HTML pages. A
// user reaches it either as a token user (a temporary access token's identifier and password, sent in each form
// to the pages under "/Register/") or as a certificate user (TLS client authentication with a certificate of the
// CA's issue, whose key also signs the requests, on the pages under "/User/"). The CA gives no request numbers to
// certificate users: their requests are found in the CA's lists by public key. Answers are HTML in Windows-1251
// and are searched as bytes. Results are HRESULT codes; nothing throws.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <enroll/unix_request.h>
#include <winapi/crypt.h>
#include <winapi/export.h>

// Codes of the CA's own range that this client answers with.
constexpr HRESULT kCaPropertyEmpty = static_cast<HRESULT>(0x80094005u);  // a chain page without a certificate
constexpr HRESULT kCaUnsupportedTemplate = static_cast<HRESULT>(0x80094800u);
// The code RetrieveIssued gives when the certificate page could not be fetched.
constexpr HRESULT kCaConnectionInvalid = 1229;

// One row of the CA's registration form.
struct ZT_EXPORT KvCA15UserField {
    std::string name;
    std::string label;  // the caption without its last character (the colon)
    std::string value;
    bool mandatory = false;  // the caption is red
    bool emptyCaption = false;  // such rows are dropped, so no stored field has it
    int64_t maxLength = -1;  // -1: no limit given
    std::set<std::string> options;  // the allowed values of a choice control

    // Reads the row's text (what lies between "<TR>" and "</TR>"); false when the row cannot be understood.
    bool parse(const std::string &row);
    std::string post_string() const;
};

// The registration form, and after RegisterUser the CA's answer: the token identifier and password.
struct ZT_EXPORT KvCA15UserInfo {
    static constexpr uint32_t kTag = 0xDEDA1001u;

    KvCA15UserInfo() = default;
    ~KvCA15UserInfo();
    KvCA15UserInfo(const KvCA15UserInfo &) = delete;
    KvCA15UserInfo &operator=(const KvCA15UserInfo &) = delete;

    // Reads the form page; false for a page that is no form or a row that cannot be understood (the rows read
    // before stay).
    bool parse(const std::string &page);
    // Reads the registration answer into tokenId, tokenPassword and nextStep; true when all three were found.
    bool parse_response(const std::string &page);
    std::string post_string() const;

    uint32_t tag = kTag;
    std::vector<KvCA15UserField> fields;
    std::string tokenId;
    CSecureBufferT<char> *tokenPassword = nullptr;  // owned; with its final zero
    int nextStep = 0;  // 1: the user may request certificates; 2: the registration awaits the operator
};

// The text routines and page readers of the client, free of any exchange (the fuzz target and the tests reach
// them directly).
namespace kvca15 {

// Every byte but letters, digits and '_' as "%XX" (upper-case), a space as '+'.
ZT_EXPORT std::string Str2HTTP(const std::string &text);
// The Base64 of an armoured or bare request on one line.
ZT_EXPORT std::string BareB64(std::string text);
// Without the HTML fillers "<nobr>", "&nbsp;", "</nobr>", "&quot;" and trimmed of white space.
ZT_EXPORT std::string ClearString(std::string text);
ZT_EXPORT void ReplaceAll(std::string &text, const std::string &what);
// The disposition a status text of the CA's lists stands for (Windows-1251 bytes, compared whole).
ZT_EXPORT int StrToStatus(const std::string &text);

// The next cell from the cursor, between open and close, cleared; false when either marker is missing. The
// search is the caller's to bound.
ZT_EXPORT bool GetNextEntry(const std::string &page, size_t &cursor, const char *open, const char *close,
                            std::string &text);
// Reads the table titled title into the map; false for a page without the title or a row that cannot be read
// (the rows stored before stay).
ZT_EXPORT bool ResponseToMap(const std::string &page, const std::string &title, const char *rowMarker,
                             UnixRequest::ReqType type, bool userLayout,
                             std::map<std::string, UnixRequest::RequestInfoEx> &map);

// The position behind the "=" of the next script assignment to an element of the array name, from start;
// npos when there is none.
ZT_EXPORT size_t FindEkuKeySpecStart(const std::string &page, const char *name, size_t start);

// What the request page offers: the subject prepared for the user, and per template its name, its extended key
// usages (without spaces) and its key spec (one character).
struct EnrollParams {
    std::string subject;
    std::vector<std::string> names;
    std::vector<std::string> usages;
    std::vector<std::string> specs;
};
ZT_EXPORT void ReadEnrollParams(const std::string &page, EnrollParams &params);

// The registration state a token page of the CA's refusals stands for: -1 when none of its texts is there.
ZT_EXPORT int RegistrationRefusalState(const std::string &page);

// The serial of the certificate in the PKCS#7 or certificate text whose public key is that of the request, as
// upper-case hexadecimal from the most significant byte. GOST keys are compared by family, parameter set and
// point, so a CA that re-encodes the key's parameters still gives the right certificate.
ZT_EXPORT HRESULT GetSerial(const std::string &certificateText, const CERT_REQUEST_INFO *request, std::string &serial);

}  // namespace kvca15

class ZT_EXPORT KvCA15Request : public UnixRequestImpl {
public:
    static constexpr unsigned kTimeoutMs = 60000;
    // The prefix that names a template by its index in the CA's list.
    static constexpr char szKvOIDPrefix[] = "NUMBER=";

    KvCA15Request() = default;
    ~KvCA15Request() override;

    HRESULT SetCredential(UserCallbacks *callbacks, X509EnrollmentAuthFlags authType,
                          X509EnrollmentCheckChainFlags checkFlags, BSTR credential, CSecureBufferT<char> *password,
                          int storeFlag) override;
    using UnixRequestImpl::SetCredential;
    HRESULT GetRequestParams(BSTR caAddress, BSTR templateName, BSTR *subject, BSTR *keyUsages, unsigned int *keySpec,
                             std::vector<AttrTriple> *attributes) override;
    HRESULT ListRequests(BSTR caAddress, std::map<std::string, int> &requests) override;
    HRESULT ListRequestsEx(BSTR caAddress, std::map<std::string, RequestInfoEx> &requests, ReqType type) override;
    // Only the CA's HTML view of the request (format 0xC3).
    HRESULT GetRequest(int format, BSTR *text) override;
    HRESULT Submit(int flags, BSTR request, BSTR attributes, BSTR caAddress, int *disposition) override;
    HRESULT RetrievePending(int requestId, BSTR caAddress, int *disposition) override;
    HRESULT AcknowledgeInstallCert(int requestId, BSTR caAddress) override;
    HRESULT GetRequestId(int *requestId) override;
    HRESULT GetCACertificate(int exchange, BSTR caAddress, int flags, BSTR *text) override;
    HRESULT GetCertificate(int flags, BSTR *text) override;
    HRESULT RegisterUser(BSTR caAddress, void *form) override;
    HRESULT GetUserRegisterInfo(BSTR caAddress, void *form) override;
    HRESULT GetUserRegisterStatus(BSTR caAddress, int *registrationNumber, int *registrationState) override;
    // Property 29 only: the template names, each followed by LF, "NUMBER=", its index and LF.
    HRESULT GetCAProperty(BSTR caAddress, int propertyId, int propertyIndex, int propertyType, int flags,
                          void **value) override;

    // The client's own operations, in the interface's order.
    virtual HRESULT CA15GetEnrollParams(const std::string &caAddress, std::vector<std::string> &names,
                                        std::vector<std::string> &usages, std::vector<std::string> &specs,
                                        std::string &subject);
    // "TokenID=<id>&Password=<password>", both URL-encoded; the caller wipes it.
    virtual HRESULT GetTokenStr(std::string &text);
    virtual HRESULT CredPreValidate();
    virtual HRESULT RetrieveIssued(BSTR caAddress);
    virtual HRESULT PKCS10ToRequestId(BSTR caAddress, const std::string &request);
    virtual HRESULT MakePKCS7x2(BSTR request, BSTR *signedRequest);
    virtual PCCERT_CONTEXT GetCertContext(HCERTSTORE store);
    virtual HRESULT encodeRequestToPKCS7(std::vector<unsigned char> &bytes);
    virtual HRESULT decodeRequestFromPKCS7(std::vector<unsigned char> &bytes);
    // The request information of a request text (released with delete[] as bytes); mode 5 takes a bare
    // PKCS#10 as it is, -2 refuses the UTF-16 fall-back.
    virtual HRESULT GetPubKeyFromPKCS7(const std::string &text, CERT_REQUEST_INFO **info, int mode);
    virtual HRESULT GetRequestIdFromPKCS7(BSTR caAddress, BSTR request);
    virtual HRESULT GetHTML(BSTR caAddress, bool certificateView, const std::string &data);
    virtual HRESULT ListRequestsAllEx(BSTR caAddress, std::map<std::string, RequestInfoEx> &certificates,
                                      std::map<std::string, RequestInfoEx> &requests,
                                      std::map<std::string, RequestInfoEx> &revocations);
    virtual void ClearCertificateData();

    // For tests: the time-out of every later exchange of every client (0 restores kTimeoutMs).
    static void SetTimeoutForTesting(unsigned milliseconds);

private:
    struct Page {
        HRESULT result = 0;  // 0 or the connection error
        bool exchanged = false;  // false when the client refused before any traffic
        int64_t status = 0;
        std::string body;
        ~Page();
    };
    // One exchange with the connection set-up every operation shares; form null for a GET.
    HRESULT Exchange(const std::string &url, const std::string *form, bool clientCertificate, Page &page) const;
    // The exchange of a registered user: the certificate user's page (a GET) with the client certificate, or the
    // token user's page with the form head + token text + tail. 1359 for any other authentication type.
    HRESULT UserExchange(const std::string &address, const char *userPage, const char *tokenPage,
                         const std::string &tokenFormHead, const std::string &tokenFormTail, Page &page);
    // Refuses to send a credential over plain http.
    HRESULT CheckTransport(const std::string &address) const;
    void ReleaseClient();
    HRESULT StoreView(BSTR &view, const std::string &bytes);
    HRESULT KeepIssuedView(BSTR caAddress, const std::string &payload, int mode,
                           const std::map<std::string, RequestInfoEx> &certificates);

    std::string requestId_ = "-1";
    std::string certificateId_ = "-1";
    std::string certificate_;
    std::string serial_;
    HCERTSTORE store_ = nullptr;
    PCCERT_CONTEXT clientCertificate_ = nullptr;
    int releaseProvider_ = 0;
    int keySpec_ = 0;
    HCRYPTPROV provider_ = 0;
    BSTR certificatePage_ = nullptr;
    BSTR requestPage_ = nullptr;
};
