// The client of a Windows Server certification authority reached through its standard web enrollment pages: it
// posts a Base64 PKCS#10 request as the page "certfnsh.asp" would, tells the outcome from markers in the page it
// gets back, keeps the certificate the page embeds in its script, asks again for a pending request, and downloads
// the CA certificate, its chain and the CA's CRLs. Every exchange is a new UrlRetriever with its server and
// host-name checks on.
#pragma once

#include <string>

#include <enroll/unix_request.h>

class MSCAstdRequest : public UnixRequestImpl {
public:
    // A stalled CA must not hold the calling thread (the CA screens call on their main thread) for ever.
    static constexpr unsigned kTimeoutMs = 60000;

    MSCAstdRequest() = default;
    ~MSCAstdRequest() override = default;

    HRESULT GetRequestParams(BSTR caAddress, BSTR templateName, BSTR *subject, BSTR *keyUsages, unsigned int *keySpec,
                             std::vector<AttrTriple> *attributes) override;
    // Posts the request; the flags and the attributes are not used. The disposition is stored and written out;
    // a failed exchange is disposition 1 with its code, any page that came back is a disposition with 0.
    HRESULT Submit(int flags, BSTR request, BSTR attributes, BSTR caAddress, int *disposition) override;
    HRESULT RetrievePending(int requestId, BSTR caAddress, int *disposition) override;
    HRESULT GetRequestId(int *requestId) override;
    // The certificate text of the issued page: flags 0 armoured, 1 as it is.
    HRESULT GetCertificate(int flags, BSTR *text) override;
    // The CA certificate (flag 0x100: the chain as PKCS#7); flags 0 the whole answer, 1 the text in its armour.
    HRESULT GetCACertificate(int exchange, BSTR caAddress, int flags, BSTR *text) override;
    // Property 11 (a long: *value is taken as the int it points to) is 1 without a request; 13 (the chain), 17
    // (base CRL) and 18 (delta CRL) are texts of type 3 stored as a new BSTR in *value.
    HRESULT GetCAProperty(BSTR caAddress, int propertyId, int propertyIndex, int propertyType, int flags,
                          void **value) override;

    // For tests: the time-out of every later exchange of every client (0 restores kTimeoutMs).
    static void SetTimeoutForTesting(unsigned milliseconds);

private:
    // The common reading of a page that came back with status 200: the disposition, or pending.
    enum class Answer { kDisposition, kPending };
    Answer Analyse(const std::string &page);
    bool ExtractCertificate(const std::string &page);

    int requestId_ = -1;
    bool issued_ = false;
    std::string certificate_;  // the Base64 lines of the page, each followed by LF
};
