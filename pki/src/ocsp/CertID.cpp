// OCSP certificate identifiers, request certificates and certificate statuses, with their traits.
#include "pki/ocsp/CertID.h"

#include <cstring>

#include <asn1data/attrcert.h>
#include <asn1data/ocsp.h>

#include "../traits_codec.h"
#include "pki/PrimitiveTraits.h"
#include "pki/ocsp/CertIDChecker.h"
#include "signing.h"

namespace Korvel::PKI::OCSP {

using ASN1::CopyInContext;
using ASN1::HeapNew;

struct CCertStatus::Impl {
    Impl() : revocationTime(0L, 0u) {}
    Impl(const Impl &other) : kind(other.kind), revocationTime(other.revocationTime) {
        ASN1::copy_to_auto_ptr(revocationReason, other.revocationReason.get());
    }
    void clear() { revocationReason.reset(); }

    StatusType kind = unknown;
    CDateTime revocationTime;
    std::unique_ptr<ASN1::CrlReason> revocationReason;
};

CCertStatus::CCertStatus() : impl_(new Impl()) {}
CCertStatus::CCertStatus(const CDateTime &revocationTime, const ASN1::CrlReason *reason) : CCertStatus() {
    put_revoked(revocationTime, reason);
}
CCertStatus::CCertStatus(const CCertStatus &other) : impl_(new Impl(*other.impl_)) {}
CCertStatus &CCertStatus::operator=(const CCertStatus &other) {
    if (this != &other) impl_.reset(new Impl(*other.impl_));
    return *this;
}
CCertStatus::~CCertStatus() = default;

CCertStatus::StatusType CCertStatus::get_type() const { return impl_->kind; }
const CDateTime *CCertStatus::get_revocationTime() const {
    return impl_->kind == revoked ? &impl_->revocationTime : nullptr;
}
const ASN1::CrlReason *CCertStatus::get_revocationReason() const {
    return impl_->kind == revoked ? impl_->revocationReason.get() : nullptr;
}
void CCertStatus::put_good() { impl_->kind = good; }
void CCertStatus::put_unknown() { impl_->kind = unknown; }
void CCertStatus::put_revoked(const CDateTime &revocationTime, const ASN1::CrlReason *reason) {
    impl_->kind = revoked;
    impl_->revocationTime = revocationTime;
    ASN1::copy_to_auto_ptr(impl_->revocationReason, reason);
}

CCertID::CCertID() = default;
CCertID::CCertID(const ASN1::CAlgorithmIdentifier &hashAlgorithm, const CBlob &issuerNameHash,
                 const CBlob &issuerKeyHash, const ASN1::CBigInteger &serialNumber)
    : hashAlgorithm_(hashAlgorithm),
      issuerNameHash_(issuerNameHash),
      issuerKeyHash_(issuerKeyHash),
      serialNumber_(serialNumber) {}

CCertID::CCertID(const ASN1::CAlgorithmIdentifierEx &hashAlgorithm, const CBlob &certificate, const CBlob &issuer) {
    const zt::capi::OwnedCertificate issuerContext = detail::ParseCertificate(issuer);
    const zt::capi::OwnedCertificate context = detail::ParseCertificate(certificate);
    hashAlgorithm_.assign(hashAlgorithm);
    if (hashAlgorithm.get_algId() == 0) {
        const CRYPT_OID_INFO *info =
            CryptFindOIDInfo(CRYPT_OID_INFO_OID_KEY, const_cast<char *>(hashAlgorithm.get_algorithm()), 0);
        if (info != nullptr) hashAlgorithm.put_algId(info->Algid);
    }
    const CRYPT_BIT_BLOB &key = issuerContext.get()->pCertInfo->SubjectPublicKeyInfo.PublicKey;
    const CERT_NAME_BLOB &name = context.get()->pCertInfo->Issuer;
    issuerKeyHash_ = MakeHash(0, hashAlgorithm.get_algId(), CBlob(key.pbData, key.cbData));
    issuerNameHash_ = MakeHash(0, hashAlgorithm.get_algId(), CBlob(name.pbData, name.cbData));
    serialNumber_ = ASN1::GetSerialFromCertContext(context.get());
}

CCertID::CCertID(const CCertID &other) = default;
CCertID &CCertID::operator=(const CCertID &other) = default;
CCertID::~CCertID() = default;

CBlob CCertID::encode() const { return ASN1::asn1Encode<ASN1T_CertID_traits>(*this); }
void CCertID::decode(const CBlob &der) { ASN1::asn1Decode<ASN1T_CertID_traits>(der, *this); }

namespace {

const unsigned char kNullParameters[] = {0x05, 0x00};

bool AbsentOrNull(const CBlob &parameters) {
    return parameters.cbData() == 0 || parameters == CBlob(kNullParameters, sizeof kNullParameters);
}

bool SameHashAlgorithm(const ASN1::CAlgorithmIdentifier &a, const ASN1::CAlgorithmIdentifier &b) {
    if (a == b) return true;
    return std::strcmp(a.get_algorithm(), b.get_algorithm()) == 0 && AbsentOrNull(a.get_parameters()) &&
           AbsentOrNull(b.get_parameters());
}

}  // namespace

bool operator==(const CCertID &a, const CCertID &b) {
    return SameHashAlgorithm(a.get_hashAlgorithm(), b.get_hashAlgorithm()) &&
           a.get_issuerKeyHash() == b.get_issuerKeyHash() && a.get_issuerNameHash() == b.get_issuerNameHash() &&
           a.get_serialNumber() == b.get_serialNumber();
}
bool operator!=(const CCertID &a, const CCertID &b) { return !(a == b); }

CCertIdWithSignature::CCertIdWithSignature() = default;
CCertIdWithSignature::CCertIdWithSignature(const CBlob &issuer, const ASN1::CBigInteger &serialNumber,
                                           const CBlob &tbsCertificateHash,
                                           const ASN1::CAlgorithmIdentifier &signatureAlgorithm,
                                           const CBlob &signatureValue)
    : issuer_(issuer),
      serialNumber_(serialNumber),
      tbsCertificateHash_(tbsCertificateHash),
      signatureAlgorithm_(signatureAlgorithm),
      signatureValue_(signatureValue) {}

CCertIdWithSignature::CCertIdWithSignature(const CBlob &certificate) {
    constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
    const zt::capi::OwnedCertificate context = detail::ParseCertificate(certificate);
    const CERT_INFO &info = *context.get()->pCertInfo;
    issuer_ = CBlob(info.Issuer.pbData, info.Issuer.cbData);
    serialNumber_ = ASN1::GetSerialFromCertContext(context.get());
    signatureAlgorithm_.put_algorithm(info.SignatureAlgorithm.pszObjId);
    signatureAlgorithm_.put_parameters(
        CBlob(info.SignatureAlgorithm.Parameters.pbData, info.SignatureAlgorithm.Parameters.cbData));
    ASN1BERDecodeBuffer scratch(nullptr, 0);
    asn1data::ASN1T_Certificate decoded;
    ASN1::ASN1T_Certificate_traits::set(scratch.getCtxtPtr(), decoded, certificate);
    ASN1::ASN1TDynBitStr_traits::get(decoded.signature, signatureValue_);
    DWORD size = 0;
    if (!CryptHashToBeSigned(0, kEncoding, certificate.pbData(), certificate.cbData(), nullptr, &size))
        ThrowLastError();
    CBlob hash(size);
    if (!CryptHashToBeSigned(0, kEncoding, certificate.pbData(), certificate.cbData(), hash.pbData(), &size))
        ThrowLastError();
    hash.resize_to(size);
    tbsCertificateHash_ = hash;
}

CCertIdWithSignature::CCertIdWithSignature(const CCertIdWithSignature &other) = default;
CCertIdWithSignature &CCertIdWithSignature::operator=(const CCertIdWithSignature &other) = default;
CCertIdWithSignature::~CCertIdWithSignature() = default;

CBlob CCertIdWithSignature::encode() const { return ASN1::asn1Encode<ASN1T_CertIdWithSignature_traits>(*this); }
void CCertIdWithSignature::decode(const CBlob &der) {
    ASN1::asn1Decode<ASN1T_CertIdWithSignature_traits>(der, *this);
}

bool operator==(const CCertIdWithSignature &a, const CCertIdWithSignature &b) {
    return a.get_issuer() == b.get_issuer() && a.get_serialNumber() == b.get_serialNumber() &&
           a.get_tbsCertificateHash() == b.get_tbsCertificateHash() &&
           a.get_signatureAlgorithm() == b.get_signatureAlgorithm() && a.get_signatureValue() == b.get_signatureValue();
}
bool operator!=(const CCertIdWithSignature &a, const CCertIdWithSignature &b) { return !(a == b); }

namespace {

class Impl_CertID : public CReqCert::Impl {
public:
    explicit Impl_CertID(const CCertID &value) : value_(value) {}
    const CCertID *get_certID() const override { return &value_; }
    Impl *clone() const override { return new Impl_CertID(value_); }

private:
    CCertID value_;
};

class Impl_FullCertificate : public CReqCert::Impl {
public:
    Impl_FullCertificate(CReqCert::fullCertificateType type, const CBlob &encoded) : type_(type), encoded_(encoded) {}
    const CBlob *get_fullCert() const override { return &encoded_; }
    const CReqCert::fullCertificateType *get_fullCertType() const override { return &type_; }
    Impl *clone() const override { return new Impl_FullCertificate(type_, encoded_); }

private:
    CReqCert::fullCertificateType type_;
    CBlob encoded_;
};

class Impl_CertIdWithSignature : public CReqCert::Impl {
public:
    explicit Impl_CertIdWithSignature(const CCertIdWithSignature &value) : value_(value) {}
    const CCertIdWithSignature *get_certIdWithSignature() const override { return &value_; }
    Impl *clone() const override { return new Impl_CertIdWithSignature(value_); }

private:
    CCertIdWithSignature value_;
};

}  // namespace

CReqCert::CReqCert() : impl_(new Impl_CertID(CCertID())) {}
CReqCert::CReqCert(const CCertID &certID) : impl_(new Impl_CertID(certID)) {}
CReqCert::CReqCert(fullCertificateType type, const CBlob &encoded) : impl_(new Impl_FullCertificate(type, encoded)) {}
CReqCert::CReqCert(const CCertIdWithSignature &certIdWithSignature)
    : impl_(new Impl_CertIdWithSignature(certIdWithSignature)) {}
CReqCert::CReqCert(const CReqCert &other) : impl_(other.impl().clone()) {}
CReqCert &CReqCert::operator=(const CReqCert &other) {
    if (impl_ != other.impl_) impl_.reset(other.impl().clone());
    return *this;
}
CReqCert::~CReqCert() = default;
void CReqCert::clear() { impl_.reset(); }

const CReqCert::Impl &CReqCert::impl() const {
    // A cleared object is read as a fresh one.
    if (!impl_) const_cast<CReqCert *>(this)->impl_.reset(new Impl_CertID(CCertID()));
    return *impl_;
}

const CCertID *CReqCert::get_certID() const { return impl().get_certID(); }
const CBlob *CReqCert::get_fullCert() const { return impl().get_fullCert(); }
const CReqCert::fullCertificateType *CReqCert::get_fullCertType() const { return impl().get_fullCertType(); }
const CCertIdWithSignature *CReqCert::get_certIdWithSignature() const { return impl().get_certIdWithSignature(); }
void CReqCert::put_certID(const CCertID &certID) { impl_.reset(new Impl_CertID(certID)); }
void CReqCert::put_fullCert(fullCertificateType type, const CBlob &encoded) {
    impl_.reset(new Impl_FullCertificate(type, encoded));
}
void CReqCert::put_certIdWithSignature(const CCertIdWithSignature &certIdWithSignature) {
    impl_.reset(new Impl_CertIdWithSignature(certIdWithSignature));
}

// Traits.

void ASN1T_CertStatus_traits::set(ASN1CTXT *ctxt, asn1data::ASN1T_CertStatus &out, const CCertStatus &in) {
    switch (in.get_type()) {
    case CCertStatus::good:
        out.t = T_CertStatus_good;
        break;
    case CCertStatus::revoked: {
        auto *revoked = HeapNew<asn1data::ASN1T_RevokedInfo>(ctxt);
        revoked->revocationTime = ASN1::DateToASN1GeneralizedTime(ctxt, *in.get_revocationTime(), true);
        if (const ASN1::CrlReason *reason = in.get_revocationReason()) {
            revoked->m.revocationReasonPresent = 1;
            revoked->revocationReason = *reason;
        }
        out.t = T_CertStatus_revoked;
        out.u.revoked = revoked;
        break;
    }
    case CCertStatus::unknown:
        out.t = T_CertStatus_unknown;
        break;
    }
}

void ASN1T_CertStatus_traits::get(const asn1data::ASN1T_CertStatus &in, CCertStatus &out) {
    switch (in.t) {
    case T_CertStatus_revoked: {
        const ASN1::CrlReason reason = static_cast<ASN1::CrlReason>(in.u.revoked->revocationReason);
        out.put_revoked(CDateTime(in.u.revoked->revocationTime),
                        in.u.revoked->m.revocationReasonPresent ? &reason : nullptr);
        break;
    }
    case T_CertStatus_good:
        out.put_good();
        break;
    case T_CertStatus_unknown:
        out.put_unknown();
        break;
    default:
        break;
    }
}

void ASN1T_CertID_traits::set(ASN1CTXT *ctxt, asn1data::ASN1T_CertID &out, const CCertID &in) {
    ASN1::ASN1T_AlgorithmIdentifier_traits::set(ctxt, out.hashAlgorithm, in.get_hashAlgorithm());
    ASN1::ASN1TDynOctStr_traits::set(ctxt, out.issuerNameHash, in.get_issuerNameHash());
    ASN1::ASN1TDynOctStr_traits::set(ctxt, out.issuerKeyHash, in.get_issuerKeyHash());
    out.serialNumber = ASN1::BigIntegerToASN1String(ctxt, in.get_serialNumber());
}

void ASN1T_CertID_traits::get(const asn1data::ASN1T_CertID &in, CCertID &out) {
    CCertID read;
    ASN1::CAlgorithmIdentifier algorithm;
    ASN1::ASN1T_AlgorithmIdentifier_get(algorithm, in.hashAlgorithm);
    read.put_hashAlgorithm(algorithm);
    CBlob hash;
    ASN1::ASN1TDynOctStr_traits::get(in.issuerNameHash, hash);
    read.put_issuerNameHash(hash);
    ASN1::ASN1TDynOctStr_traits::get(in.issuerKeyHash, hash);
    read.put_issuerKeyHash(hash);
    ASN1::CBigInteger serial;
    ASN1::ASN1StringToBigInteger(in.serialNumber, serial);
    read.put_serialNumber(serial);
    out = read;
}

void ASN1T_CertIdWithSignature_set(ASN1CTXT *ctxt, asn1data::ASN1T_CertIdWithSignature &out,
                                   const CCertIdWithSignature &in) {
    ASN1::ASN1T_AlgorithmIdentifier_traits::set(ctxt, out.certSignature.signatureAlgorithm, in.get_signatureAlgorithm());
    ASN1::ASN1TDynBitStr_traits::set(ctxt, out.certSignature.signature, in.get_signatureValue());
    ASN1::ASN1T_Name_traits::set(ctxt, out.issuerAndSerialNumber.issuer, in.get_issuer());
    out.issuerAndSerialNumber.serialNumber = ASN1::BigIntegerToASN1String(ctxt, in.get_serialNumber());
    ASN1::ASN1TDynBitStr_traits::set(ctxt, out.tbsCertificateHash, in.get_tbsCertificateHash());
}

void ASN1T_CertIdWithSignature_get(const asn1data::ASN1T_CertIdWithSignature &in, CCertIdWithSignature &out) {
    CCertIdWithSignature read;
    CBlob bytes;
    ASN1::ASN1T_Name_traits::get(in.issuerAndSerialNumber.issuer, bytes);
    read.put_issuer(bytes);
    ASN1::CBigInteger serial;
    ASN1::ASN1StringToBigInteger(in.issuerAndSerialNumber.serialNumber, serial);
    read.put_serialNumber(serial);
    ASN1::CAlgorithmIdentifier algorithm;
    ASN1::ASN1T_AlgorithmIdentifier_get(algorithm, in.certSignature.signatureAlgorithm);
    read.put_signatureAlgorithm(algorithm);
    ASN1::ASN1TDynBitStr_traits::get(in.certSignature.signature, bytes);
    read.put_signatureValue(bytes);
    ASN1::ASN1TDynBitStr_traits::get(in.tbsCertificateHash, bytes);
    read.put_tbsCertificateHash(bytes);
    out = read;
}

void ASN1T_CertIdWithSignature_traits::set(ASN1CTXT *ctxt, asn1data::ASN1T_CertIdWithSignature &out,
                                           const CCertIdWithSignature &in) {
    ASN1T_CertIdWithSignature_set(ctxt, out, in);
}
void ASN1T_CertIdWithSignature_traits::get(const asn1data::ASN1T_CertIdWithSignature &in, CCertIdWithSignature &out) {
    ASN1T_CertIdWithSignature_get(in, out);
}

void ASN1T_FullCertificate_set(ASN1CTXT *ctxt, asn1data::ASN1T_FullCertificate &out,
                               const CReqCert::fullCertificateType &type, const CBlob &encoded) {
    ASN1BERDecodeBuffer decoder(encoded.pbData(), encoded.cbData());
    if (type == CReqCert::certificate) {
        asn1data::ASN1T_Certificate decoded;
        if (ASN1::CCodeClassT<asn1data::ASN1T_Certificate, asn1data::ASN1C_Certificate>::decode(decoder, decoded) < 0)
            ATL::AtlThrow(kCodecFailure);
        auto *value = HeapNew<asn1data::ASN1T_Certificate>(ctxt);
        CopyInContext(ctxt, [&] { asn1data::asn1Copy_Certificate(ctxt, &decoded, value); });
        out.t = T_FullCertificate_certificate;
        out.u.certificate = value;
    } else {
        asn1data::ASN1T_AttributeCertificate decoded;
        if (ASN1::CCodeClassT<asn1data::ASN1T_AttributeCertificate, asn1data::ASN1C_AttributeCertificate>::decode(
                decoder, decoded) < 0)
            ATL::AtlThrow(kCodecFailure);
        auto *value = HeapNew<asn1data::ASN1T_AttributeCertificate>(ctxt);
        CopyInContext(ctxt, [&] { asn1data::asn1Copy_AttributeCertificate(ctxt, &decoded, value); });
        out.t = T_FullCertificate_attributeCertificate;
        out.u.attributeCertificate = value;
    }
}

void ASN1T_FullCertificate_get(const asn1data::ASN1T_FullCertificate &in, CReqCert::fullCertificateType &type,
                               CBlob &encoded) {
    ASN1BEREncodeBuffer encoder;
    int length = -1;
    if (in.t == T_FullCertificate_attributeCertificate) {
        asn1data::ASN1T_AttributeCertificate copy;
        CopyInContext(encoder.getCtxtPtr(),
                      [&] { asn1data::asn1Copy_AttributeCertificate(encoder.getCtxtPtr(), in.u.attributeCertificate, &copy); });
        length = ASN1::CCodeClassT<asn1data::ASN1T_AttributeCertificate, asn1data::ASN1C_AttributeCertificate>::encode(
            encoder, copy);
        type = CReqCert::attributeCertificate;
    } else if (in.t == T_FullCertificate_certificate) {
        asn1data::ASN1T_Certificate copy;
        CopyInContext(encoder.getCtxtPtr(),
                      [&] { asn1data::asn1Copy_Certificate(encoder.getCtxtPtr(), in.u.certificate, &copy); });
        length = ASN1::CCodeClassT<asn1data::ASN1T_Certificate, asn1data::ASN1C_Certificate>::encode(encoder, copy);
        type = CReqCert::certificate;
    }
    if (length < 1) ATL::AtlThrow(kCodecFailure);
    encoded = CBlob(encoder.getMsgPtr(), static_cast<unsigned long>(length));
}

void ASN1T_ReqCert_set(ASN1CTXT *ctxt, asn1data::ASN1T_ReqCert &out, const CReqCert &in) {
    if (const CCertID *certID = in.get_certID()) {
        auto *value = HeapNew<asn1data::ASN1T_CertID>(ctxt);
        ASN1T_CertID_traits::set(ctxt, *value, *certID);
        out.t = T_ReqCert_certID;
        out.u.certID = value;
    } else if (const CReqCert::fullCertificateType *type = in.get_fullCertType()) {
        auto *value = HeapNew<asn1data::ASN1T_FullCertificate>(ctxt);
        ASN1T_FullCertificate_set(ctxt, *value, *type, *in.get_fullCert());
        out.t = T_ReqCert_fullCertificate;
        out.u.fullCertificate = value;
    } else if (const CCertIdWithSignature *withSignature = in.get_certIdWithSignature()) {
        auto *value = HeapNew<asn1data::ASN1T_CertIdWithSignature>(ctxt);
        ASN1T_CertIdWithSignature_set(ctxt, *value, *withSignature);
        out.t = T_ReqCert_certIdWithSignature;
        out.u.certIdWithSignature = value;
    }
}

void ASN1T_ReqCert_get(const asn1data::ASN1T_ReqCert &in, CReqCert &out) {
    switch (in.t) {
    case T_ReqCert_certID: {
        CCertID value;
        ASN1T_CertID_traits::get(*in.u.certID, value);
        out.put_certID(value);
        break;
    }
    case T_ReqCert_fullCertificate: {
        CReqCert::fullCertificateType type = CReqCert::certificate;
        CBlob encoded;
        ASN1T_FullCertificate_get(*in.u.fullCertificate, type, encoded);
        out.put_fullCert(type, encoded);
        break;
    }
    case T_ReqCert_certIdWithSignature: {
        CCertIdWithSignature value;
        ASN1T_CertIdWithSignature_get(*in.u.certIdWithSignature, value);
        out.put_certIdWithSignature(value);
        break;
    }
    default:
        break;
    }
}

using ASN1::CCodeClassT;
ZT_PKI_TRAITS_CODEC(ASN1T_CertStatus_traits, CertStatus)
ZT_PKI_TRAITS_CODEC(ASN1T_CertID_traits, CertID)
ZT_PKI_TRAITS_CODEC(ASN1T_CertIdWithSignature_traits, CertIdWithSignature)

}  // namespace Korvel::PKI::OCSP

namespace Korvel::ASN1 {
template CBlob asn1Encode<PKI::OCSP::ASN1T_CertStatus_traits, PKI::OCSP::CCertStatus>(const PKI::OCSP::CCertStatus &);
template void asn1Decode<PKI::OCSP::ASN1T_CertStatus_traits, PKI::OCSP::CCertStatus>(const CBlob &,
                                                                                 PKI::OCSP::CCertStatus &);
}  // namespace Korvel::ASN1
