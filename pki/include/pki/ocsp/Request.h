// The OCSP request as a value class: the certificates asked about, an optional requestor name and
// extensions, and an optional signature made and checked through the CryptoAPI.
#pragma once

#include <list>
#include <memory>

#include <winapi/export.h>

#include "pki/AlgorithmIdentifier.h"
#include "pki/Blob.h"
#include "pki/Extensions.h"
#include "pki/ocsp/CertID.h"

namespace Korvel::PKI::OCSP {

class ZT_EXPORT CSingleRequest {
public:
    CSingleRequest();
    explicit CSingleRequest(const CReqCert &reqCert);
    CSingleRequest(const CSingleRequest &other);
    CSingleRequest &operator=(const CSingleRequest &other);
    ~CSingleRequest();

    const CReqCert &get_reqCert() const;
    const ASN1::CExtensions *get_singleRequestExtensions() const;
    // A copy replaces the extensions; null removes them.
    void put_singleRequestExtensions(const ASN1::CExtensions *extensions);

    struct Impl;

private:
    Impl &impl() const;
    mutable std::unique_ptr<Impl> impl_;
};

class ZT_EXPORT CSingleRequestList : public std::list<CSingleRequest> {
public:
    using std::list<CSingleRequest>::list;
};

// Signing and verifying check the signature only: whether the signer may ask, or is the requestor it
// names, is the caller's to decide.
class ZT_EXPORT CRequestMessage {
public:
    CRequestMessage();
    // The copy keeps no received bytes: it verifies its own re-encoding.
    CRequestMessage(const CRequestMessage &other);
    CRequestMessage &operator=(const CRequestMessage &other);
    ~CRequestMessage();

    unsigned int get_version() const;
    const CBlob *get_requestorName() const;
    const CSingleRequestList &get_requestList() const;
    const ASN1::CExtensions *get_requestExtensions() const;
    const ASN1::CAlgorithmIdentifierEx *get_signatureAlgorithm() const;
    // Most significant byte first.
    const CBlob *get_signature() const;
    const CBlobList *get_signatureCerts() const;

    // The DER of a Name, written as a directoryName; null removes it.
    void put_requestorName(const CBlob *name);
    // Version 2 when a request names its certificate by anything but a CertID.
    void put_requestList(const CSingleRequestList &requests);
    void put_requestExtensions(const ASN1::CExtensions *extensions);

    CBlob encode() const;
    // An empty blob throws 0x80093102, bad DER 0x80093101. A requestor name that is no directory name is
    // dropped.
    void decode(const CBlob &der);
    // Signs the current fields with the key of the provider; certificates given replace those held, null
    // keeps them. A signature algorithm unknown to the signature group throws CRYPT_E_NOT_FOUND.
    void sign(unsigned long long provider, unsigned int keySpec, const ASN1::CAlgorithmIdentifierEx &algorithm,
              const CBlobList *certs);
    // Checks the received to-be-signed bytes after a decode, else the current fields. Unsigned: E_INVALIDARG.
    bool verify(const CBlob &certificate) const;

    struct Impl;

private:
    Impl &impl() const;
    mutable std::unique_ptr<Impl> impl_;
};

}  // namespace Korvel::PKI::OCSP
