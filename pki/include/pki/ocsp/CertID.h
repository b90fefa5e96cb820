// What an OCSP request or response says about one certificate: the identifier that names it (the RFC 6960
// CertID, the version-2 identifier with the certificate's signature, or the whole certificate) and the
// status a responder reports for it, with their conversions to the generated values.
#pragma once

#include <memory>

#include <winapi/export.h>

#include "pki/AlgorithmIdentifier.h"
#include "pki/BigInteger.h"
#include "pki/Blob.h"
#include "pki/Codec.h"
#include "pki/DateTime.h"
#include "pki/Extensions.h"

namespace asn1data {
struct ASN1T_CertID;
struct ASN1T_CertIdWithSignature;
struct ASN1T_FullCertificate;
struct ASN1T_ReqCert;
struct ASN1T_CertStatus;
}  // namespace asn1data

namespace Korvel::PKI::OCSP {

class ZT_EXPORT CCertStatus {
public:
    enum StatusType { good = 0, revoked = 1, unknown = 2 };

    // Unknown, with the time of 1970-01-01 and no reason.
    CCertStatus();
    // Revoked; the reason is copied when given.
    CCertStatus(const CDateTime &revocationTime, const ASN1::CrlReason *reason);
    CCertStatus(const CCertStatus &other);
    CCertStatus &operator=(const CCertStatus &other);
    ~CCertStatus();

    bool isGood() const { return get_type() == good; }
    bool isRevoked() const { return get_type() == revoked; }
    bool isUnknown() const { return get_type() == unknown; }
    StatusType get_type() const;
    // Null unless revoked (and, for the reason, unless one is held).
    const CDateTime *get_revocationTime() const;
    const ASN1::CrlReason *get_revocationReason() const;
    // Change the kind only: time and reason wait for the next put_revoked.
    void put_good();
    void put_unknown();
    // A null reason removes the one held.
    void put_revoked(const CDateTime &revocationTime, const ASN1::CrlReason *reason);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

class ZT_EXPORT CCertID {
public:
    CCertID();
    CCertID(const ASN1::CAlgorithmIdentifier &hashAlgorithm, const CBlob &issuerNameHash, const CBlob &issuerKeyHash,
            const ASN1::CBigInteger &serialNumber);
    // The identifier of a DER certificate under its issuer's DER certificate: the hashes of the certificate's
    // own issuer field and of the issuer's public-key bits. Failures of the CryptoAPI throw their HRESULT.
    CCertID(const ASN1::CAlgorithmIdentifierEx &hashAlgorithm, const CBlob &certificate, const CBlob &issuer);
    CCertID(const CCertID &other);
    CCertID &operator=(const CCertID &other);
    ~CCertID();

    CBlob encode() const;
    void decode(const CBlob &der);

    const ASN1::CAlgorithmIdentifier &get_hashAlgorithm() const { return hashAlgorithm_; }
    const CBlob &get_issuerNameHash() const { return issuerNameHash_; }
    const CBlob &get_issuerKeyHash() const { return issuerKeyHash_; }
    const ASN1::CBigInteger &get_serialNumber() const { return serialNumber_; }
    void put_hashAlgorithm(const ASN1::CAlgorithmIdentifier &value) { hashAlgorithm_ = value; }
    void put_issuerNameHash(const CBlob &value) { issuerNameHash_ = value; }
    void put_issuerKeyHash(const CBlob &value) { issuerKeyHash_ = value; }
    void put_serialNumber(const ASN1::CBigInteger &value) { serialNumber_ = value; }

private:
    ASN1::CAlgorithmIdentifier hashAlgorithm_;
    CBlob issuerNameHash_;
    CBlob issuerKeyHash_;
    ASN1::CBigInteger serialNumber_;
};
// Absent and NULL parameters of the hash algorithm count as equal: responders write NULL after the hashes
// whatever the request held, and an id must match its own response.
ZT_EXPORT bool operator==(const CCertID &a, const CCertID &b);
ZT_EXPORT bool operator!=(const CCertID &a, const CCertID &b);

class ZT_EXPORT CCertIdWithSignature {
public:
    CCertIdWithSignature();
    CCertIdWithSignature(const CBlob &issuer, const ASN1::CBigInteger &serialNumber, const CBlob &tbsCertificateHash,
                         const ASN1::CAlgorithmIdentifier &signatureAlgorithm, const CBlob &signatureValue);
    // Everything from a DER certificate; the to-be-signed hash under the hash of its signature algorithm.
    explicit CCertIdWithSignature(const CBlob &certificate);
    CCertIdWithSignature(const CCertIdWithSignature &other);
    CCertIdWithSignature &operator=(const CCertIdWithSignature &other);
    ~CCertIdWithSignature();

    // An issuer that is no DER Name throws 0x80093101.
    CBlob encode() const;
    void decode(const CBlob &der);

    const CBlob &get_issuer() const { return issuer_; }
    const ASN1::CBigInteger &get_serialNumber() const { return serialNumber_; }
    const CBlob &get_tbsCertificateHash() const { return tbsCertificateHash_; }
    const ASN1::CAlgorithmIdentifier &get_signatureAlgorithm() const { return signatureAlgorithm_; }
    const CBlob &get_signatureValue() const { return signatureValue_; }
    void put_issuer(const CBlob &value) { issuer_ = value; }
    void put_serialNumber(const ASN1::CBigInteger &value) { serialNumber_ = value; }
    void put_tbsCertificateHash(const CBlob &value) { tbsCertificateHash_ = value; }
    void put_signatureAlgorithm(const ASN1::CAlgorithmIdentifier &value) { signatureAlgorithm_ = value; }
    void put_signatureValue(const CBlob &value) { signatureValue_ = value; }

private:
    CBlob issuer_;
    ASN1::CBigInteger serialNumber_;
    CBlob tbsCertificateHash_;
    ASN1::CAlgorithmIdentifier signatureAlgorithm_;
    CBlob signatureValue_;
};
ZT_EXPORT bool operator==(const CCertIdWithSignature &a, const CCertIdWithSignature &b);
ZT_EXPORT bool operator!=(const CCertIdWithSignature &a, const CCertIdWithSignature &b);

// One of three alternatives; the getters of the others give null.
class ZT_EXPORT CReqCert {
public:
    enum fullCertificateType { certificate = 0, attributeCertificate = 1 };

    class Impl {
    public:
        virtual ~Impl() = default;
        virtual const CCertID *get_certID() const { return nullptr; }
        virtual const CBlob *get_fullCert() const { return nullptr; }
        virtual const fullCertificateType *get_fullCertType() const { return nullptr; }
        virtual const CCertIdWithSignature *get_certIdWithSignature() const { return nullptr; }
        virtual Impl *clone() const = 0;
    };

    // A default CCertID.
    CReqCert();
    explicit CReqCert(const CCertID &certID);
    CReqCert(fullCertificateType type, const CBlob &encoded);
    explicit CReqCert(const CCertIdWithSignature &certIdWithSignature);
    CReqCert(const CReqCert &other);
    CReqCert &operator=(const CReqCert &other);
    ~CReqCert();
    // Leaves no alternative; the next use of a cleared object finds a default CCertID.
    void clear();

    const CCertID *get_certID() const;
    const CBlob *get_fullCert() const;
    const fullCertificateType *get_fullCertType() const;
    const CCertIdWithSignature *get_certIdWithSignature() const;
    void put_certID(const CCertID &certID);
    void put_fullCert(fullCertificateType type, const CBlob &encoded);
    void put_certIdWithSignature(const CCertIdWithSignature &certIdWithSignature);

private:
    const Impl &impl() const;
    std::unique_ptr<Impl> impl_;
};

ZT_PKI_DECLARE_TRAITS(CertStatus, CCertStatus)
ZT_PKI_DECLARE_TRAITS(CertID, CCertID)
ZT_PKI_DECLARE_TRAITS(CertIdWithSignature, CCertIdWithSignature)

ZT_EXPORT void ASN1T_CertIdWithSignature_set(ASN1CTXT *ctxt, asn1data::ASN1T_CertIdWithSignature &out,
                                             const CCertIdWithSignature &in);
ZT_EXPORT void ASN1T_CertIdWithSignature_get(const asn1data::ASN1T_CertIdWithSignature &in, CCertIdWithSignature &out);
ZT_EXPORT void ASN1T_FullCertificate_set(ASN1CTXT *ctxt, asn1data::ASN1T_FullCertificate &out,
                                         const CReqCert::fullCertificateType &type, const CBlob &encoded);
ZT_EXPORT void ASN1T_FullCertificate_get(const asn1data::ASN1T_FullCertificate &in, CReqCert::fullCertificateType &type,
                                         CBlob &encoded);
// A ReqCert that holds none of the three alternatives is left untouched either way.
ZT_EXPORT void ASN1T_ReqCert_set(ASN1CTXT *ctxt, asn1data::ASN1T_ReqCert &out, const CReqCert &in);
ZT_EXPORT void ASN1T_ReqCert_get(const asn1data::ASN1T_ReqCert &in, CReqCert &out);

}  // namespace Korvel::PKI::OCSP

namespace Korvel::ASN1 {
extern template CBlob asn1Encode<PKI::OCSP::ASN1T_CertStatus_traits, PKI::OCSP::CCertStatus>(const PKI::OCSP::CCertStatus &);
extern template void asn1Decode<PKI::OCSP::ASN1T_CertStatus_traits, PKI::OCSP::CCertStatus>(const CBlob &,
                                                                                        PKI::OCSP::CCertStatus &);
}  // namespace Korvel::ASN1
