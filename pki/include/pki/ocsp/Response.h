// OCSP responses as value classes: the outer response message with its status and typed bytes, the
// responder's identifier, the single responses, and the signed basic response made and checked through
// the CryptoAPI.
#pragma once

#include <list>
#include <memory>

#include <winapi/export.h>

#include "pki/AlgorithmIdentifier.h"
#include "pki/Blob.h"
#include "pki/Codec.h"
#include "pki/DateTime.h"
#include "pki/Extensions.h"
#include "pki/ocsp/CertID.h"

namespace asn1data {
struct ASN1T_OCSPResponse;
struct ASN1T_ResponderID;
struct ASN1T_BasicOCSPResponse;
}  // namespace asn1data

namespace Korvel::PKI::OCSP {

enum ResponseStatus : int {
    successful = 0,
    malformedRequest = 1,
    internalError = 2,
    tryLater = 3,
    sigRequired = 5,
    unauthorized = 6,
};

class ZT_EXPORT CResponseMessage {
public:
    // internalError, without response bytes.
    CResponseMessage();
    CResponseMessage(const CResponseMessage &other);
    CResponseMessage &operator=(const CResponseMessage &other);
    ~CResponseMessage();
    // Leaves no record; the next use finds a fresh message.
    void clear();

    ResponseStatus get_responseStatus() const;
    void put_responseStatus(ResponseStatus status);
    // Both null when there are no response bytes.
    const char *get_responseType() const;
    const CBlob *get_response() const;
    // Both or neither: one null argument throws E_INVALIDARG and changes nothing.
    void put_response(const char *type, const CBlob *response);

    CBlob encode() const;
    // An empty blob throws E_INVALIDARG.
    void decode(const CBlob &der);

    struct Impl;

private:
    Impl &impl() const;
    mutable std::unique_ptr<Impl> impl_;
};

class ZT_EXPORT CResponderID {
public:
    enum Type { byName = 0, byKey = 1 };

    CResponderID();
    CResponderID(Type type, const CBlob &value);
    CResponderID(const CResponderID &other);
    CResponderID &operator=(const CResponderID &other);
    ~CResponderID();

    // From a DER certificate: its subject Name, or the SHA-1 of its public-key bits.
    CResponderID &fromCert(Type type, const CBlob &certificate);
    Type get_type() const { return type_; }
    const CBlob &get_value() const { return value_; }
    void put_value(Type type, const CBlob &value);

    CBlob encode() const;
    void decode(const CBlob &der);

private:
    Type type_;
    CBlob value_;
};
// Names compare by meaning through the CryptoAPI, key hashes by bytes.
ZT_EXPORT bool operator==(const CResponderID &a, const CResponderID &b);
ZT_EXPORT bool operator!=(const CResponderID &a, const CResponderID &b);

class ZT_EXPORT CSingleResponse {
public:
    // An empty full certificate, unknown, thisUpdate 1970-01-01.
    CSingleResponse();
    CSingleResponse(const CReqCert &reqCert, const CCertStatus &certStatus, const CDateTime &thisUpdate);
    CSingleResponse(const CSingleResponse &other);
    CSingleResponse &operator=(const CSingleResponse &other);
    ~CSingleResponse();
    // Leaves no record; the next use finds a fresh default one.
    void clear();

    const CReqCert &get_reqCert() const;
    const CCertStatus &get_certStatus() const;
    const CDateTime &get_thisUpdate() const;
    const CDateTime *get_nextUpdate() const;
    const ASN1::CExtensions *get_singleExtensions() const;
    void put_nextUpdate(const CDateTime *nextUpdate);
    void put_singleExtensions(const ASN1::CExtensions *extensions);

    struct Impl;

private:
    Impl &impl() const;
    mutable std::unique_ptr<Impl> impl_;
};

class ZT_EXPORT CSingleResponseList : public std::list<CSingleResponse> {
public:
    using std::list<CSingleResponse>::list;
};

// verify checks the signature only: whether the signer is the responder it names, or may answer for the
// certificates, is the caller's to decide.
class ZT_EXPORT CBasicResponse {
public:
    CBasicResponse();
    CBasicResponse(const CDateTime &producedAt, const CResponderID &responderID);
    // The copy keeps no received bytes: it verifies its own re-encoding.
    CBasicResponse(const CBasicResponse &other);
    CBasicResponse &operator=(const CBasicResponse &other);
    ~CBasicResponse();
    // Leaves no record; the next use finds a fresh response.
    void clear();

    unsigned int get_version() const;
    const CDateTime &get_producedAt() const;
    const CResponderID &get_responderID() const;
    const ASN1::CAlgorithmIdentifierEx *get_signatureAlgorithm() const;
    const CBlob *get_signature() const;
    const CSingleResponseList &get_responses() const;
    const CBlobList *get_certs() const;
    const ASN1::CExtensions *get_responseExtensions() const;

    // Version 2 when a response names its certificate by anything but a CertID.
    void put_responses(const CSingleResponseList &responses);
    void put_certs(const CBlobList *certs);
    void put_responseExtensions(const ASN1::CExtensions *extensions);
    // 0 to 6 fraction digits kept in the times written; anything else throws E_INVALIDARG.
    void put_clockPrecisionDigits(int digits);

    // An unsigned response throws E_FAIL.
    CBlob encode() const;
    // An empty blob throws E_INVALIDARG, bad DER 0x80093101.
    void decode(const CBlob &der);
    // A signature algorithm unknown to the signature group throws CRYPT_E_NOT_FOUND.
    void sign(unsigned long long provider, unsigned int keySpec, const ASN1::CAlgorithmIdentifierEx &algorithm);
    // Checks the received response data after a decode, else the current fields. Unsigned: E_FAIL.
    bool verify(const CBlob &certificate) const;

    struct Impl;

private:
    Impl &impl() const;
    mutable std::unique_ptr<Impl> impl_;
};

ZT_PKI_DECLARE_TRAITS(OCSPResponse, CResponseMessage)
ZT_PKI_DECLARE_TRAITS(ResponderID, CResponderID)
ZT_PKI_DECLARE_TRAITS(BasicOCSPResponse, CBlob)

}  // namespace Korvel::PKI::OCSP
