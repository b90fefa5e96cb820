// Issuer and serial, the ESS and CAdES certificate identifiers, the CRMF certificate identifier and the
// OCTET STRING wrapping, with their traits.
#include "pki/CertIdentifiers.h"

#include <cstring>

#include <asn1data/crmf.h>
#include <asn1data/ess.h>

#include "pki/PrimitiveTraits.h"
#include "traits_codec.h"

namespace Korvel::ASN1 {
namespace {

const char kSha256[] = "2.16.840.1.101.3.4.2.1";

bool SameIssuerSerial(const CIssuerSerial *a, const CIssuerSerial *b) {
    if (a == nullptr || b == nullptr) return a == b;
    return *a == *b;
}

// The issuer serial of a generated identifier: present only when the object has one.
void SetIssuerSerial(ASN1CTXT *ctxt, asn1data::ASN1T_IssuerSerial &out, const CIssuerSerial *in, unsigned &present) {
    present = in != nullptr ? 1 : 0;
    if (in != nullptr) ASN1T_IssuerSerial_traits::set(ctxt, out, *in);
}

template <class Target>
void GetIssuerSerial(const asn1data::ASN1T_IssuerSerial &in, bool present, Target &out) {
    if (!present) {
        out.put_issuerSerial(nullptr);
        return;
    }
    CIssuerSerial issuerSerial;
    ASN1T_IssuerSerial_traits::get(in, issuerSerial);
    out.put_issuerSerial(&issuerSerial);
}

}  // namespace

CIssuerSerial::CIssuerSerial() = default;
CIssuerSerial::CIssuerSerial(const CGeneralNames &issuer, const CBigInteger &serialNumber)
    : issuer_(issuer), serialNumber_(serialNumber) {}
CIssuerSerial::CIssuerSerial(const CIssuerSerial &other) = default;
CIssuerSerial &CIssuerSerial::operator=(const CIssuerSerial &other) = default;
CIssuerSerial::~CIssuerSerial() = default;

CBlob CIssuerSerial::encode() const { return asn1Encode<ASN1T_IssuerSerial_traits>(*this); }
void CIssuerSerial::decode(const CBlob &der) { asn1Decode<ASN1T_IssuerSerial_traits>(der, *this); }

bool operator==(const CIssuerSerial &a, const CIssuerSerial &b) {
    return a.get_issuer() == b.get_issuer() && a.get_serialNumber() == b.get_serialNumber();
}
bool operator!=(const CIssuerSerial &a, const CIssuerSerial &b) { return !(a == b); }

struct CESSCertID::Record {
    Record() = default;
    Record(const Record &other) : certHash(other.certHash) { copy_to_auto_ptr(issuerSerial, other.issuerSerial.get()); }
    CBlob certHash;
    std::unique_ptr<CIssuerSerial> issuerSerial;
};

CESSCertID::CESSCertID() : record_(new Record()) {}
CESSCertID::CESSCertID(const CBlob &certHash) : CESSCertID() { record_->certHash = certHash; }
CESSCertID::CESSCertID(const CESSCertID &other) : record_(new Record(*other.record_)) {}
CESSCertID &CESSCertID::operator=(const CESSCertID &other) {
    if (record_ != other.record_) record_.reset(new Record(*other.record_));
    return *this;
}
CESSCertID::~CESSCertID() = default;

const CBlob &CESSCertID::get_certHash() const { return record_->certHash; }
const CIssuerSerial *CESSCertID::get_issuerSerial() const { return record_->issuerSerial.get(); }
void CESSCertID::put_certHash(const CBlob &certHash) { record_->certHash = certHash; }
void CESSCertID::put_issuerSerial(const CIssuerSerial *issuerSerial) {
    copy_to_auto_ptr(record_->issuerSerial, issuerSerial);
}

CBlob CESSCertID::encode() const { return asn1Encode<ASN1T_ESSCertID_traits>(*this); }
void CESSCertID::decode(const CBlob &der) { asn1Decode<ASN1T_ESSCertID_traits>(der, *this); }

bool operator==(const CESSCertID &a, const CESSCertID &b) {
    return a.get_certHash() == b.get_certHash() && SameIssuerSerial(a.get_issuerSerial(), b.get_issuerSerial());
}
bool operator!=(const CESSCertID &a, const CESSCertID &b) { return !(a == b); }

struct CESSCertIDv2::Record {
    Record() : hashAlgorithm(kSha256) {}
    Record(const Record &other) : hashAlgorithm(other.hashAlgorithm), certHash(other.certHash) {
        copy_to_auto_ptr(issuerSerial, other.issuerSerial.get());
    }
    CAlgorithmIdentifier hashAlgorithm;
    CBlob certHash;
    std::unique_ptr<CIssuerSerial> issuerSerial;
};

CESSCertIDv2::CESSCertIDv2() : record_(new Record()) {}
CESSCertIDv2::CESSCertIDv2(const CBlob &certHash) : CESSCertIDv2() { record_->certHash = certHash; }
CESSCertIDv2::CESSCertIDv2(const CBlob &certHash, const CAlgorithmIdentifier &hashAlgorithm) : CESSCertIDv2() {
    record_->certHash = certHash;
    record_->hashAlgorithm = hashAlgorithm;
}
CESSCertIDv2::CESSCertIDv2(const CESSCertIDv2 &other) : record_(new Record(*other.record_)) {}
CESSCertIDv2 &CESSCertIDv2::operator=(const CESSCertIDv2 &other) {
    if (record_ != other.record_) record_.reset(new Record(*other.record_));
    return *this;
}
CESSCertIDv2::~CESSCertIDv2() = default;

const CAlgorithmIdentifier &CESSCertIDv2::get_hashAlgorithm() const { return record_->hashAlgorithm; }
const CBlob &CESSCertIDv2::get_certHash() const { return record_->certHash; }
const CIssuerSerial *CESSCertIDv2::get_issuerSerial() const { return record_->issuerSerial.get(); }
void CESSCertIDv2::put_hashAlgorithm(const CAlgorithmIdentifier &hashAlgorithm) {
    record_->hashAlgorithm = hashAlgorithm;
}
void CESSCertIDv2::put_certHash(const CBlob &certHash) { record_->certHash = certHash; }
void CESSCertIDv2::put_issuerSerial(const CIssuerSerial *issuerSerial) {
    copy_to_auto_ptr(record_->issuerSerial, issuerSerial);
}

CBlob CESSCertIDv2::encode() const { return asn1Encode<ASN1T_ESSCertIDv2_traits>(*this); }
void CESSCertIDv2::decode(const CBlob &der) { asn1Decode<ASN1T_ESSCertIDv2_traits>(der, *this); }

bool operator==(const CESSCertIDv2 &a, const CESSCertIDv2 &b) {
    return a.get_hashAlgorithm() == b.get_hashAlgorithm() && a.get_certHash() == b.get_certHash() &&
           SameIssuerSerial(a.get_issuerSerial(), b.get_issuerSerial());
}
bool operator!=(const CESSCertIDv2 &a, const CESSCertIDv2 &b) { return !(a == b); }

COtherHashAlgAndValue::COtherHashAlgAndValue() = default;
COtherHashAlgAndValue::COtherHashAlgAndValue(const CBlob &hashValue, const CAlgorithmIdentifier &hashAlgorithm)
    : hashAlgorithm_(hashAlgorithm), hashValue_(hashValue) {}
COtherHashAlgAndValue::COtherHashAlgAndValue(const COtherHashAlgAndValue &other) = default;
COtherHashAlgAndValue &COtherHashAlgAndValue::operator=(const COtherHashAlgAndValue &other) = default;
COtherHashAlgAndValue::~COtherHashAlgAndValue() = default;

CBlob COtherHashAlgAndValue::encode() const { return asn1Encode<ASN1T_OtherHashAlgAndValue_traits>(*this); }
void COtherHashAlgAndValue::decode(const CBlob &der) { asn1Decode<ASN1T_OtherHashAlgAndValue_traits>(der, *this); }

bool operator==(const COtherHashAlgAndValue &a, const COtherHashAlgAndValue &b) {
    return a.get_hashAlgorithm() == b.get_hashAlgorithm() && a.get_hashValue() == b.get_hashValue();
}
bool operator!=(const COtherHashAlgAndValue &a, const COtherHashAlgAndValue &b) { return !(a == b); }

COtherHashImpl::~COtherHashImpl() = default;

const ChoiceValueTraits *COtherHashImpl::findTraits(unsigned int kind) const {
    if (kind == 1) return &ChoiceValueTraitsT<CBlob, 1>::instance();
    if (kind == 2) return &ChoiceValueTraitsT<COtherHashAlgAndValue, 2>::instance();
    return &ChoiceFallbackTraits::instance();
}

COtherHash::COtherHash() : impl_(new COtherHashImpl()) {}
COtherHash::COtherHash(const CBlob &sha1Hash) : COtherHash() { put_sha1Hash(sha1Hash); }
COtherHash::COtherHash(const COtherHashAlgAndValue &otherHash) : COtherHash() { put_otherHash(otherHash); }
COtherHash::COtherHash(const COtherHash &other) : impl_(new COtherHashImpl(*other.impl_)) {}
COtherHash &COtherHash::operator=(const COtherHash &other) {
    assignChoiceImpl(impl_, *other.impl_);
    return *this;
}
COtherHash::~COtherHash() { clear(); }
void COtherHash::clear() {
    delete impl_;
    impl_ = nullptr;
}

bool COtherHash::compare_hashValue(const COtherHash &other) const {
    if (get_type() != other.get_type()) return false;
    if (get_type() == 1) return *get_sha1Hash() == *other.get_sha1Hash();
    if (get_type() == 2) return get_otherHash()->compare_hashValue(*other.get_otherHash());
    return true;
}

CBlob COtherHash::encode() const { return asn1Encode<ASN1T_OtherHash_traits>(*this); }
void COtherHash::decode(const CBlob &der) { asn1Decode<ASN1T_OtherHash_traits>(der, *this); }

bool operator==(const COtherHash &a, const COtherHash &b) {
    if (a.get_type() != b.get_type()) return false;
    if (a.get_type() == 1) return *a.get_sha1Hash() == *b.get_sha1Hash();
    if (a.get_type() == 2) return *a.get_otherHash() == *b.get_otherHash();
    return true;
}
bool operator!=(const COtherHash &a, const COtherHash &b) { return !(a == b); }

struct COtherCertID::Record {
    Record() = default;
    Record(const Record &other) : otherCertHash(other.otherCertHash) {
        copy_to_auto_ptr(issuerSerial, other.issuerSerial.get());
    }
    COtherHash otherCertHash;
    std::unique_ptr<CIssuerSerial> issuerSerial;
};

COtherCertID::COtherCertID() : record_(new Record()) {}
COtherCertID::COtherCertID(const CBlob &sha1Hash) : COtherCertID() { record_->otherCertHash.put_sha1Hash(sha1Hash); }
COtherCertID::COtherCertID(const CBlob &hash, const CAlgorithmIdentifier &hashAlgorithm) : COtherCertID() {
    record_->otherCertHash.put_otherHash(COtherHashAlgAndValue(hash, hashAlgorithm));
}
COtherCertID::COtherCertID(const COtherCertID &other) : record_(new Record(*other.record_)) {}
COtherCertID &COtherCertID::operator=(const COtherCertID &other) {
    if (record_ != other.record_) record_.reset(new Record(*other.record_));
    return *this;
}
COtherCertID::~COtherCertID() = default;

const COtherHash &COtherCertID::get_otherCertHash() const { return record_->otherCertHash; }
const CIssuerSerial *COtherCertID::get_issuerSerial() const { return record_->issuerSerial.get(); }
void COtherCertID::put_otherCertHash(const COtherHash &otherCertHash) { record_->otherCertHash = otherCertHash; }
void COtherCertID::put_issuerSerial(const CIssuerSerial *issuerSerial) {
    copy_to_auto_ptr(record_->issuerSerial, issuerSerial);
}

bool COtherCertID::compare_noHashParam(const COtherCertID &other) const {
    return get_otherCertHash().compare_hashValue(other.get_otherCertHash()) &&
           SameIssuerSerial(get_issuerSerial(), other.get_issuerSerial());
}

CBlob COtherCertID::encode() const { return asn1Encode<ASN1T_OtherCertID_traits>(*this); }
void COtherCertID::decode(const CBlob &der) { asn1Decode<ASN1T_OtherCertID_traits>(der, *this); }

bool operator==(const COtherCertID &a, const COtherCertID &b) {
    return a.get_otherCertHash() == b.get_otherCertHash() &&
           SameIssuerSerial(a.get_issuerSerial(), b.get_issuerSerial());
}
bool operator!=(const COtherCertID &a, const COtherCertID &b) { return !(a == b); }

CBlob CCertId::encode() const { return asn1Encode<ASN1T_CertId_traits>(*this); }
void CCertId::decode(const CBlob &der) { asn1Decode<ASN1T_CertId_traits>(der, *this); }

bool operator==(const CCertId &a, const CCertId &b) {
    return a.get_issuer() == b.get_issuer() && a.get_serialNumber() == b.get_serialNumber();
}
bool operator!=(const CCertId &a, const CCertId &b) { return !(a == b); }

CBlob toOctetString(const CBlob &bytes) {
    ASN1BEREncodeBuffer encoder;
    if (encoder.init() != 0) ATL::AtlThrow(kCodecMemory);
    const int length = xe_octstr(encoder.getCtxtPtr(), bytes.pbData(), bytes.cbData(), ASN1EXPL);
    if (length < 0) ThrowCodecStatus(length);
    return CBlob(encoder.getMsgPtr(), static_cast<unsigned long>(length));
}

CBlob fromOctetString(const CBlob &der) {
    ASN1BERDecodeBuffer decoder(der.pbData(), der.cbData());
    if (decoder.init() != 0) ATL::AtlThrow(kCodecFailure);
    // The contents are never longer than the input.
    CBlob contents(der.cbData());
    ASN1UINT length = der.cbData();
    const int status = xd_octstr_s(decoder.getCtxtPtr(), contents.pbData(), &length, ASN1EXPL, 0);
    if (status < 0) ThrowCodecStatus(status);
    return CBlob(contents.pbData(), length);
}

void ASN1T_IssuerSerial_traits::set(ASN1CTXT *ctxt, ASN1_T &out, const CIssuerSerial &in) {
    ASN1T_GeneralNames_traits::set(ctxt, out.issuer, in.get_issuer());
    out.serialNumber = BigIntegerToASN1String(ctxt, in.get_serialNumber());
    out.m.issuerUIDPresent = 0;
}

void ASN1T_IssuerSerial_traits::get(const ASN1_T &in, CIssuerSerial &out) {
    CGeneralNames issuer;
    ASN1T_GeneralNames_traits::get(in.issuer, issuer);
    CBigInteger serialNumber;
    ASN1StringToBigInteger(in.serialNumber, serialNumber);
    out.put_issuer(issuer);
    out.put_serialNumber(serialNumber);
}
ZT_PKI_TRAITS_CODEC(ASN1T_IssuerSerial_traits, IssuerSerial)

void ASN1T_ESSCertID_traits::set(ASN1CTXT *ctxt, ASN1_T &out, const CESSCertID &in) {
    ASN1TDynOctStr_traits::set(ctxt, out.certHash, in.get_certHash());
    unsigned present = 0;
    SetIssuerSerial(ctxt, out.issuerSerial, in.get_issuerSerial(), present);
    out.m.issuerSerialPresent = present;
}

void ASN1T_ESSCertID_traits::get(const ASN1_T &in, CESSCertID &out) {
    CBlob certHash;
    ASN1TDynOctStr_traits::get(in.certHash, certHash);
    out.put_certHash(certHash);
    GetIssuerSerial(in.issuerSerial, in.m.issuerSerialPresent != 0, out);
}
ZT_PKI_TRAITS_CODEC(ASN1T_ESSCertID_traits, ESSCertID)

void ASN1T_ESSCertIDv2_traits::set(ASN1CTXT *ctxt, ASN1_T &out, const CESSCertIDv2 &in) {
    // The default is told by its OID alone: SHA-256 with parameters is left out as well.
    const bool written = std::strcmp(in.get_hashAlgorithm().get_algorithm(), kSha256) != 0;
    out.m.hashAlgorithmPresent = written ? 1 : 0;
    if (written) ASN1T_AlgorithmIdentifier_traits::set(ctxt, out.hashAlgorithm, in.get_hashAlgorithm());
    ASN1TDynOctStr_traits::set(ctxt, out.certHash, in.get_certHash());
    unsigned present = 0;
    SetIssuerSerial(ctxt, out.issuerSerial, in.get_issuerSerial(), present);
    out.m.issuerSerialPresent = present;
}

void ASN1T_ESSCertIDv2_traits::get(const ASN1_T &in, CESSCertIDv2 &out) {
    CAlgorithmIdentifier hashAlgorithm(kSha256);
    if (in.m.hashAlgorithmPresent) ASN1T_AlgorithmIdentifier_traits::get(in.hashAlgorithm, hashAlgorithm);
    out.put_hashAlgorithm(hashAlgorithm);
    CBlob certHash;
    ASN1TDynOctStr_traits::get(in.certHash, certHash);
    out.put_certHash(certHash);
    GetIssuerSerial(in.issuerSerial, in.m.issuerSerialPresent != 0, out);
}
ZT_PKI_TRAITS_CODEC(ASN1T_ESSCertIDv2_traits, ESSCertIDv2)

void ASN1T_OtherHashAlgAndValue_traits::set(ASN1CTXT *ctxt, ASN1_T &out, const COtherHashAlgAndValue &in) {
    ASN1T_AlgorithmIdentifier_traits::set(ctxt, out.hashAlgorithm, in.get_hashAlgorithm());
    ASN1TDynOctStr_traits::set(ctxt, out.hashValue, in.get_hashValue());
}

void ASN1T_OtherHashAlgAndValue_traits::get(const ASN1_T &in, COtherHashAlgAndValue &out) {
    CAlgorithmIdentifier hashAlgorithm;
    ASN1T_AlgorithmIdentifier_traits::get(in.hashAlgorithm, hashAlgorithm);
    CBlob hashValue;
    ASN1TDynOctStr_traits::get(in.hashValue, hashValue);
    out.put_hashAlgorithm(hashAlgorithm);
    out.put_hashValue(hashValue);
}
ZT_PKI_TRAITS_CODEC(ASN1T_OtherHashAlgAndValue_traits, OtherHashAlgAndValue)

void ASN1T_OtherHash_traits::set(ASN1CTXT *ctxt, ASN1_T &out, const COtherHash &in) {
    if (in.get_type() == 1) {
        out.u.sha1Hash = HeapNew<ASN1TDynOctStr>(ctxt);
        ASN1TDynOctStr_traits::set(ctxt, *out.u.sha1Hash, *in.get_sha1Hash());
        out.t = 1;
    } else if (in.get_type() == 2) {
        out.u.otherHash = HeapNew<asn1data::ASN1T_OtherHashAlgAndValue>(ctxt);
        ASN1T_OtherHashAlgAndValue_traits::set(ctxt, *out.u.otherHash, *in.get_otherHash());
        out.t = 2;
    }
}

void ASN1T_OtherHash_traits::get(const ASN1_T &in, COtherHash &out) {
    if (in.t == 1) {
        CBlob hash;
        ASN1TDynOctStr_traits::get(*in.u.sha1Hash, hash);
        out.put_sha1Hash(hash);
    } else if (in.t == 2) {
        COtherHashAlgAndValue hash;
        ASN1T_OtherHashAlgAndValue_traits::get(*in.u.otherHash, hash);
        out.put_otherHash(hash);
    }
}
ZT_PKI_TRAITS_CODEC(ASN1T_OtherHash_traits, OtherHash)

void ASN1T_OtherCertID_traits::set(ASN1CTXT *ctxt, ASN1_T &out, const COtherCertID &in) {
    ASN1T_OtherHash_traits::set(ctxt, out.otherCertHash, in.get_otherCertHash());
    unsigned present = 0;
    SetIssuerSerial(ctxt, out.issuerSerial, in.get_issuerSerial(), present);
    out.m.issuerSerialPresent = present;
}

void ASN1T_OtherCertID_traits::get(const ASN1_T &in, COtherCertID &out) {
    COtherHash hash;
    ASN1T_OtherHash_traits::get(in.otherCertHash, hash);
    out.put_otherCertHash(hash);
    GetIssuerSerial(in.issuerSerial, in.m.issuerSerialPresent != 0, out);
}
ZT_PKI_TRAITS_CODEC(ASN1T_OtherCertID_traits, OtherCertID)

void ASN1T_CertId_traits::set(ASN1CTXT *ctxt, ASN1_T &out, const CCertId &in) {
    ASN1T_GeneralName_traits::set(ctxt, out.issuer, in.get_issuer());
    out.serialNumber = BigIntegerToASN1String(ctxt, in.get_serialNumber());
}

void ASN1T_CertId_traits::get(const ASN1_T &in, CCertId &out) {
    CGeneralName issuer;
    ASN1T_GeneralName_traits::get(in.issuer, issuer);
    CBigInteger serialNumber;
    ASN1StringToBigInteger(in.serialNumber, serialNumber);
    out.put_issuer(issuer);
    out.put_serialNumber(serialNumber);
}
ZT_PKI_TRAITS_CODEC(ASN1T_CertId_traits, CertId)

template struct ASN1TSeqOfList_traits<asn1data::ASN1T_ESSCertID, ASN1T_ESSCertID_traits, CESSCertID, CESSCertIDList>;
template struct ASN1TSeqOfList_traits<asn1data::ASN1T_ESSCertIDv2, ASN1T_ESSCertIDv2_traits, CESSCertIDv2,
                                      CESSCertIDv2List>;
template struct ASN1TSeqOfList_traits<asn1data::ASN1T_OtherCertID, ASN1T_OtherCertID_traits, COtherCertID,
                                      COtherCertIDList>;

}  // namespace Korvel::ASN1
