// CMS attributes, their list, the typed signed attributes and the certificate values, with their traits.
#include "pki/SignedAttributes.h"

#include <algorithm>
#include <cstring>

#include <asn1data/cades.h>
#include <asn1data/certext.h>
#include <asn1data/cms.h>
#include <asn1data/crl.h>
#include <asn1data/ess.h>

#include "pki/PrimitiveTraits.h"
#include "traits_codec.h"

namespace Korvel::ASN1 {
namespace {

using AttributeList = ASN1TSeqOfList_traits<asn1data::ASN1T_Attribute, ASN1T_Attribute_traits, CAttribute, CAttributes>;

// What distinguishes the three signing-certificate attributes: their OID, their traits and the list
// traits of their identifiers.
template <class Derived>
struct SigningCertificateKind;
template <>
struct SigningCertificateKind<CAttrSigningCertificate> {
    static constexpr const char *kOid = "1.2.840.113549.1.9.16.2.12";
    using Traits = ASN1T_SigningCertificate_traits;
    using ListTraits = CESSCertIDList_traits;
};
template <>
struct SigningCertificateKind<CAttrSigningCertificateV2> {
    static constexpr const char *kOid = "1.2.840.113549.1.9.16.2.47";
    using Traits = ASN1T_SigningCertificateV2_traits;
    using ListTraits = CESSCertIDv2List_traits;
};
template <>
struct SigningCertificateKind<CAttrOtherSigningCertificate> {
    static constexpr const char *kOid = "1.2.840.113549.1.9.16.2.19";
    using Traits = ASN1T_OtherSigningCertificate_traits;
    using ListTraits = COtherCertIDList_traits;
};

template <class Derived, class Generated>
void SetSigningCertificate(ASN1CTXT *ctxt, Generated &out, const Derived &in) {
    out.m.policiesPresent = 0;
    SigningCertificateKind<Derived>::ListTraits::set(ctxt, out.certs, in.get_certs());
    // An empty list is written as absent: the syntax asks for at least one policy.
    if (in.get_policies() != nullptr && !in.get_policies()->empty()) {
        CPolicyInformationList_traits::set(ctxt, out.policies, *in.get_policies());
        out.m.policiesPresent = 1;
    }
}

template <class Derived, class Generated, class List>
void GetSigningCertificate(const Generated &in, Derived &out) {
    List certs;
    SigningCertificateKind<Derived>::ListTraits::get(in.certs, certs);
    out.put_certs(certs);
    if (in.m.policiesPresent) {
        CPolicyInformationList policies;
        CPolicyInformationList_traits::get(in.policies, policies);
        out.put_policies(&policies);
    } else {
        out.put_policies(nullptr);
    }
}

bool SameOid(const char *a, const char *b) { return std::strcmp(a, b) == 0; }

}  // namespace

bool operator==(const CAttrValueList &a, const CAttrValueList &b) {
    return a.size() == b.size() && std::is_permutation(a.begin(), a.end(), b.begin());
}
bool operator!=(const CAttrValueList &a, const CAttrValueList &b) { return !(a == b); }

struct CAttribute::Record {
    CAttrValueList values;
    std::string oid;
};

CAttribute::CAttribute() : record_(new Record()) {}
CAttribute::CAttribute(const char *oid) : CAttribute() { record_->oid = oid != nullptr ? oid : ""; }
CAttribute::CAttribute(const CAttribute &other) : record_(new Record(*other.record_)) {}
CAttribute &CAttribute::operator=(const CAttribute &other) {
    if (this != &other) record_.reset(new Record(*other.record_));
    return *this;
}
CAttribute::~CAttribute() = default;

const char *CAttribute::get_oid() const { return record_->oid.c_str(); }
CAttrValueList::iterator CAttribute::begin() { return record_->values.begin(); }
CAttrValueList::iterator CAttribute::end() { return record_->values.end(); }
CAttrValueList::const_iterator CAttribute::begin() const { return record_->values.begin(); }
CAttrValueList::const_iterator CAttribute::end() const { return record_->values.end(); }
void CAttribute::add(const CBlob &value) { record_->values.push_back(CAttrValue(get_oid(), value)); }
void CAttribute::add(const CAttrValue &value) { record_->values.push_back(value); }
CAttrValueList::iterator CAttribute::erase(CAttrValueList::iterator position) {
    return record_->values.erase(position);
}
size_t CAttribute::size() const { return record_->values.size(); }

CBlob CAttribute::encode() const { return asn1Encode<ASN1T_Attribute_traits>(*this); }
void CAttribute::decode(const CBlob &der) { asn1Decode<ASN1T_Attribute_traits>(der, *this); }

bool operator==(const CAttribute &a, const CAttribute &b) {
    return SameOid(a.get_oid(), b.get_oid()) &&
           CAttrValueList(a.begin(), a.end()) == CAttrValueList(b.begin(), b.end());
}
bool operator!=(const CAttribute &a, const CAttribute &b) { return !(a == b); }

CAttributes::iterator CAttributes::find(const char *oid) {
    return std::find_if(begin(), end(), [&](const CAttribute &a) { return SameOid(a.get_oid(), oid); });
}
CAttributes::const_iterator CAttributes::find(const char *oid) const {
    return std::find_if(begin(), end(), [&](const CAttribute &a) { return SameOid(a.get_oid(), oid); });
}
void CAttributes::erase(const char *oid) {
    const auto found = find(oid);
    if (found != end()) std::list<CAttribute>::erase(found);
}

CBlob CAttributes::encode() const { return asn1Encode<ASN1T_Attributes_traits>(*this); }
void CAttributes::decode(const CBlob &der) { asn1Decode<ASN1T_Attributes_traits>(der, *this); }

template <class Derived, class List>
struct CAttrSigningCertificateT<Derived, List>::Record {
    Record() = default;
    Record(const Record &other) : certs(other.certs) { copy_to_auto_ptr(policies, other.policies.get()); }
    List certs;
    std::unique_ptr<CPolicyInformationList> policies;
};

template <class Derived, class List>
CAttrSigningCertificateT<Derived, List>::CAttrSigningCertificateT(const char *oid)
    : CAttrValue(oid), record_(new Record()) {}
template <class Derived, class List>
CAttrSigningCertificateT<Derived, List>::CAttrSigningCertificateT(const char *oid, const CBlob &value)
    : CAttrValue(oid, value), record_(new Record()) {}
template <class Derived, class List>
CAttrSigningCertificateT<Derived, List>::CAttrSigningCertificateT(const CAttrSigningCertificateT &other)
    : CAttrValue(other), record_(new Record(*other.record_)) {}
template <class Derived, class List>
CAttrSigningCertificateT<Derived, List> &CAttrSigningCertificateT<Derived, List>::operator=(
    const CAttrSigningCertificateT &other) {
    if (this != &other) {
        CAttrValue::operator=(other);
        record_.reset(new Record(*other.record_));
    }
    return *this;
}
template <class Derived, class List>
CAttrSigningCertificateT<Derived, List>::~CAttrSigningCertificateT() = default;

template <class Derived, class List>
const List &CAttrSigningCertificateT<Derived, List>::get_certs() const {
    return record_->certs;
}
template <class Derived, class List>
const CPolicyInformationList *CAttrSigningCertificateT<Derived, List>::get_policies() const {
    return record_->policies.get();
}
template <class Derived, class List>
void CAttrSigningCertificateT<Derived, List>::put_certs(const List &certs) {
    record_->certs = certs;
    encode();
}
template <class Derived, class List>
void CAttrSigningCertificateT<Derived, List>::put_policies(const CPolicyInformationList *policies) {
    copy_to_auto_ptr(record_->policies, policies);
    encode();
}
template <class Derived, class List>
void CAttrSigningCertificateT<Derived, List>::encode() {
    value() = asn1Encode<typename SigningCertificateKind<Derived>::Traits>(static_cast<const Derived &>(*this));
}
template <class Derived, class List>
void CAttrSigningCertificateT<Derived, List>::decode() {
    // Reading stores through the setters, which replace the encoded value: the decoder reads a copy.
    const CBlob encoded(get_value());
    asn1Decode<typename SigningCertificateKind<Derived>::Traits>(encoded, static_cast<Derived &>(*this));
}

template class CAttrSigningCertificateT<CAttrSigningCertificate, CESSCertIDList>;
template class CAttrSigningCertificateT<CAttrSigningCertificateV2, CESSCertIDv2List>;
template class CAttrSigningCertificateT<CAttrOtherSigningCertificate, COtherCertIDList>;

// The derived object is whole only in its own constructor's body: encoding and decoding run there.
#define ZT_PKI_SIGNING_CERTIFICATE(Class, List)                                                               \
    Class::Class() : CAttrSigningCertificateT(SigningCertificateKind<Class>::kOid) {}                         \
    Class::Class(const List &certs) : CAttrSigningCertificateT(SigningCertificateKind<Class>::kOid) {         \
        put_certs(certs);                                                                                     \
    }                                                                                                         \
    Class::Class(const CBlob &value) : CAttrSigningCertificateT(SigningCertificateKind<Class>::kOid, value) { \
        decode();                                                                                             \
    }
ZT_PKI_SIGNING_CERTIFICATE(CAttrSigningCertificate, CESSCertIDList)
ZT_PKI_SIGNING_CERTIFICATE(CAttrSigningCertificateV2, CESSCertIDv2List)
ZT_PKI_SIGNING_CERTIFICATE(CAttrOtherSigningCertificate, COtherCertIDList)
#undef ZT_PKI_SIGNING_CERTIFICATE

CAttrSigningTime::CAttrSigningTime(const CDateTime &time)
    : CAttrValue("1.2.840.113549.1.9.5"), time_(new CTimeChoice(time)) {
    encode();
}
CAttrSigningTime::CAttrSigningTime(const CBlob &value)
    : CAttrValue("1.2.840.113549.1.9.5", value), time_(new CTimeChoice()) {
    decode();
}
CAttrSigningTime::CAttrSigningTime(const CAttrSigningTime &other)
    : CAttrValue(other), time_(new CTimeChoice(*other.time_)) {}
CAttrSigningTime &CAttrSigningTime::operator=(const CAttrSigningTime &other) {
    if (this != &other) {
        CAttrValue::operator=(other);
        time_.reset(new CTimeChoice(*other.time_));
    }
    return *this;
}
CAttrSigningTime::~CAttrSigningTime() = default;

CDateTime CAttrSigningTime::get_time() const { return *time_->get_time(); }
void CAttrSigningTime::put_time(const CDateTime &time) {
    time_->put_time(time);
    encode();
}
void CAttrSigningTime::encode() { value() = time_->encode(); }
void CAttrSigningTime::decode() { time_->decode(get_value()); }

CAttrContentType::CAttrContentType(const char *contentType)
    : CAttrValue("1.2.840.113549.1.9.3"), contentType_(contentType) {
    encode();
}
CAttrContentType::CAttrContentType(const CBlob &value) : CAttrValue("1.2.840.113549.1.9.3", value), contentType_("") {
    decode();
}
void CAttrContentType::put_contentType(const char *contentType) {
    contentType_ = CStringProxy(contentType);
    encode();
}
void CAttrContentType::encode() {
    const char *text = contentType_.c_str();
    value() = asn1Encode<ASN1TObjId_traits>(text);
}
void CAttrContentType::decode() { asn1Decode<ASN1TObjId_traits>(get_value(), contentType_); }

CAttrMessageDigest::CAttrMessageDigest() : CAttrValue("1.2.840.113549.1.9.4") {}
CAttrMessageDigest::CAttrMessageDigest(const CBlob &value) : CAttrValue("1.2.840.113549.1.9.4", value) { decode(); }
void CAttrMessageDigest::put_messageDigest(const CBlob &messageDigest) {
    messageDigest_ = messageDigest;
    encode();
}
void CAttrMessageDigest::encode() { value() = toOctetString(messageDigest_); }
void CAttrMessageDigest::decode() { messageDigest_ = fromOctetString(get_value()); }

CBlob CCertificateValues::encode() const { return asn1Encode<ASN1T_CertificateValues_traits>(*this); }
void CCertificateValues::decode(const CBlob &der) { asn1Decode<ASN1T_CertificateValues_traits>(der, *this); }

void ASN1T_Attribute_traits::set(ASN1CTXT *ctxt, ASN1_T &out, const CAttribute &in) {
    ASN1BERDecodeBuffer scratch(nullptr, 0);
    asn1data::ASN1T_Attribute built;
    ASN1TObjId_traits::set(scratch.getCtxtPtr(), built.type, in.get_oid());
    CBlobList values;
    for (const CAttrValue &value : in) values.push_back(value.get_value());
    CBlobList_Asn1TObject_traits::set(scratch.getCtxtPtr(), built.values, values);
    // Kept with what the check read: the generated encoder writes a known type's values from it.
    if (asn1data::asn1DTC_Attribute(scratch.getCtxtPtr(), &built) != 0) ATL::AtlThrow(kCodecFailure);
    copy(ctxt, built, out);
}

void ASN1T_Attribute_traits::get(const ASN1_T &in, CAttribute &out) {
    CStringProxy oid("");
    ASN1TObjId_traits::get(in.type, oid);
    CAttribute read(oid.c_str());
    CBlobList values;
    CBlobList_Asn1TObject_traits::get(in.values, values);
    for (const CBlob &value : values) read.add(value);
    out = read;
}
ZT_PKI_TRAITS_CODEC(ASN1T_Attribute_traits, Attribute)

void ASN1T_Attributes_traits::set(ASN1CTXT *ctxt, Asn1RTDList &out, const CAttributes &in) {
    AttributeList::set(ctxt, out, in);
}
void ASN1T_Attributes_traits::get(const Asn1RTDList &in, CAttributes &out) { AttributeList::get(in, out); }
ZT_PKI_TRAITS_CODEC(ASN1T_Attributes_traits, SignedAttributes)

void ASN1T_CertificateValues_traits::set(ASN1CTXT *ctxt, Asn1RTDList &out, const CCertificateValues &in) {
    CBlobList_Certificate_traits::set(ctxt, out, in);
}
void ASN1T_CertificateValues_traits::get(const Asn1RTDList &in, CCertificateValues &out) {
    CBlobList_Certificate_traits::get(in, out);
}
ZT_PKI_TRAITS_CODEC(ASN1T_CertificateValues_traits, CertificateValues)

void ASN1T_SigningCertificate_traits::set(ASN1CTXT *ctxt, ASN1_T &out, const CAttrSigningCertificate &in) {
    SetSigningCertificate(ctxt, out, in);
}
void ASN1T_SigningCertificate_traits::get(const ASN1_T &in, CAttrSigningCertificate &out) {
    GetSigningCertificate<CAttrSigningCertificate, ASN1_T, CESSCertIDList>(in, out);
}
ZT_PKI_TRAITS_CODEC(ASN1T_SigningCertificate_traits, SigningCertificate)

void ASN1T_SigningCertificateV2_traits::set(ASN1CTXT *ctxt, ASN1_T &out, const CAttrSigningCertificateV2 &in) {
    SetSigningCertificate(ctxt, out, in);
}
void ASN1T_SigningCertificateV2_traits::get(const ASN1_T &in, CAttrSigningCertificateV2 &out) {
    GetSigningCertificate<CAttrSigningCertificateV2, ASN1_T, CESSCertIDv2List>(in, out);
}
ZT_PKI_TRAITS_CODEC(ASN1T_SigningCertificateV2_traits, SigningCertificateV2)

void ASN1T_OtherSigningCertificate_traits::set(ASN1CTXT *ctxt, ASN1_T &out, const CAttrOtherSigningCertificate &in) {
    SetSigningCertificate(ctxt, out, in);
}
void ASN1T_OtherSigningCertificate_traits::get(const ASN1_T &in, CAttrOtherSigningCertificate &out) {
    GetSigningCertificate<CAttrOtherSigningCertificate, ASN1_T, COtherCertIDList>(in, out);
}
ZT_PKI_TRAITS_CODEC(ASN1T_OtherSigningCertificate_traits, OtherSigningCertificate)

template struct ASN1TSeqOfList_traits<asn1data::ASN1T_Attribute, ASN1T_Attribute_traits, CAttribute, CAttributes>;

}  // namespace Korvel::ASN1
