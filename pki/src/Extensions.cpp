// Extensions, their list and the typed extensions of CRL entries and certificates, with their traits.
#include "pki/Extensions.h"

#include <algorithm>
#include <cstring>

#include <asn1data/certext.h>
#include <asn1data/certificate.h>

#include "pki/PrimitiveTraits.h"
#include "traits_codec.h"

namespace Korvel::ASN1 {
namespace {

using ExtensionList = ASN1TSeqOfList_traits<asn1data::ASN1T_Extension, ASN1T_Extension_traits, CExtension, CExtensions>;

}  // namespace

CExtValue::CExtValue() : oid_("") {}
CExtValue::CExtValue(const char *oid) : oid_(oid) {}
CExtValue::CExtValue(const char *oid, const CBlob &value) : oid_(oid), value_(value) {}
CExtValue::CExtValue(const CExtValue &other) = default;
CExtValue &CExtValue::operator=(const CExtValue &other) = default;
CExtValue::~CExtValue() = default;

CExtension::CExtension() : critical_(false) {}
CExtension::CExtension(const CExtValue &value, bool critical) : CExtValue(value), critical_(critical) {}
CExtension::CExtension(const CExtension &other) = default;
CExtension &CExtension::operator=(const CExtension &other) = default;

CBlob CExtension::encode() const { return asn1Encode<ASN1T_Extension_traits>(*this); }
void CExtension::decode(const CBlob &der) { asn1Decode<ASN1T_Extension_traits>(der, *this); }

bool operator==(const CExtension &a, const CExtension &b) {
    return a.get_critical() == b.get_critical() && std::strcmp(a.get_oid(), b.get_oid()) == 0 &&
           a.get_value() == b.get_value();
}
bool operator!=(const CExtension &a, const CExtension &b) { return !(a == b); }

CExtensions::iterator CExtensions::find(const char *oid) {
    return std::find_if(begin(), end(), [&](const CExtension &e) { return std::strcmp(e.get_oid(), oid) == 0; });
}

CExtensions::const_iterator CExtensions::find(const char *oid) const {
    return std::find_if(begin(), end(), [&](const CExtension &e) { return std::strcmp(e.get_oid(), oid) == 0; });
}

void CExtensions::insert(const CExtension &extension) {
    const auto present = find(extension.get_oid());
    if (present == end())
        push_back(extension);
    else
        *present = extension;
}

CExtensions::iterator CExtensions::erase(const char *oid) {
    const auto present = find(oid);
    return present == end() ? end() : std::list<CExtension>::erase(present);
}

CBlob CExtensions::encode() const { return asn1Encode<ASN1T_Extensions_traits>(*this); }
void CExtensions::decode(const CBlob &der) { asn1Decode<ASN1T_Extensions_traits>(der, *this); }

bool operator==(const CExtensions &a, const CExtensions &b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}
bool operator!=(const CExtensions &a, const CExtensions &b) { return !(a == b); }

CExtCRLReason::CExtCRLReason() : CExtValue("2.5.29.21"), reason_(unspecified) {}
CExtCRLReason::CExtCRLReason(CrlReason reason) : CExtCRLReason() { put_reason(reason); }
CExtCRLReason::CExtCRLReason(const CBlob &value) : CExtValue("2.5.29.21", value), reason_(unspecified) { decode(); }
void CExtCRLReason::put_reason(CrlReason reason) {
    reason_ = reason;
    encode();
}
void CExtCRLReason::encode() { value() = asn1Encode<ASN1T_CRLReason_traits>(reason_); }
void CExtCRLReason::decode() { asn1Decode<ASN1T_CRLReason_traits>(get_value(), reason_); }

CExtHoldInstructionCode::CExtHoldInstructionCode() : CExtValue("2.5.29.23"), code_("") {}
CExtHoldInstructionCode::CExtHoldInstructionCode(const char *code) : CExtHoldInstructionCode() { put_code(code); }
CExtHoldInstructionCode::CExtHoldInstructionCode(const CBlob &value) : CExtValue("2.5.29.23", value), code_("") {
    decode();
}
void CExtHoldInstructionCode::put_code(const char *code) {
    code_ = CStringProxy(code);
    encode();
}
void CExtHoldInstructionCode::encode() {
    const char *code = code_.c_str();
    value() = asn1Encode<ASN1TObjId_traits>(code);
}
void CExtHoldInstructionCode::decode() { asn1Decode<ASN1TObjId_traits>(get_value(), code_); }

CExtInvalidityDate::CExtInvalidityDate() : CExtValue("2.5.29.24"), invalidityDate_(0L, 0u) {}
CExtInvalidityDate::CExtInvalidityDate(const CDateTime &invalidityDate) : CExtInvalidityDate() {
    put_invalidityDate(invalidityDate);
}
CExtInvalidityDate::CExtInvalidityDate(const CBlob &value) : CExtValue("2.5.29.24", value), invalidityDate_(0L, 0u) {
    decode();
}
void CExtInvalidityDate::put_invalidityDate(const CDateTime &invalidityDate) {
    invalidityDate_ = invalidityDate;
    encode();
}
void CExtInvalidityDate::encode() { value() = asn1Encode<ASN1GeneralizedTime_traits>(invalidityDate_); }
void CExtInvalidityDate::decode() { asn1Decode<ASN1GeneralizedTime_traits>(get_value(), invalidityDate_); }

CExtCertificateIssuer::CExtCertificateIssuer() : CExtValue("2.5.29.29") {}
CExtCertificateIssuer::CExtCertificateIssuer(const CGeneralNames &issuer) : CExtCertificateIssuer() {
    put_issuer(issuer);
}
CExtCertificateIssuer::CExtCertificateIssuer(const CBlob &value) : CExtValue("2.5.29.29", value) { decode(); }
void CExtCertificateIssuer::put_issuer(const CGeneralNames &issuer) {
    issuer_ = issuer;
    encode();
}
void CExtCertificateIssuer::encode() { value() = asn1Encode<ASN1T_GeneralNames_traits>(issuer_); }
void CExtCertificateIssuer::decode() { asn1Decode<ASN1T_GeneralNames_traits>(get_value(), issuer_); }

CExtPrivateKeyUsagePeriod::CExtPrivateKeyUsagePeriod() : CExtValue("2.5.29.16") {}
CExtPrivateKeyUsagePeriod::CExtPrivateKeyUsagePeriod(const CDateTime *notBefore, const CDateTime *notAfter)
    : CExtPrivateKeyUsagePeriod() {
    copy_to_auto_ptr(notBefore_, notBefore);
    copy_to_auto_ptr(notAfter_, notAfter);
    encode();
}
CExtPrivateKeyUsagePeriod::CExtPrivateKeyUsagePeriod(const CBlob &value) : CExtValue("2.5.29.16", value) { decode(); }
CExtPrivateKeyUsagePeriod::CExtPrivateKeyUsagePeriod(const CExtPrivateKeyUsagePeriod &other) : CExtValue(other) {
    copy_to_auto_ptr(notBefore_, other.notBefore_.get());
    copy_to_auto_ptr(notAfter_, other.notAfter_.get());
}
CExtPrivateKeyUsagePeriod &CExtPrivateKeyUsagePeriod::operator=(const CExtPrivateKeyUsagePeriod &other) {
    if (this != &other) {
        CExtValue::operator=(other);
        copy_to_auto_ptr(notBefore_, other.notBefore_.get());
        copy_to_auto_ptr(notAfter_, other.notAfter_.get());
    }
    return *this;
}
void CExtPrivateKeyUsagePeriod::put_notBefore(const CDateTime *notBefore) {
    copy_to_auto_ptr(notBefore_, notBefore);
    encode();
}
void CExtPrivateKeyUsagePeriod::put_notAfter(const CDateTime *notAfter) {
    copy_to_auto_ptr(notAfter_, notAfter);
    encode();
}
void CExtPrivateKeyUsagePeriod::encode() { value() = asn1Encode<ASN1T_PrivateKeyUsagePeriod_traits>(*this); }
void CExtPrivateKeyUsagePeriod::decode() {
    // The setters that reading calls replace the encoded value: the decoder reads a copy.
    const CBlob encoded(get_value());
    asn1Decode<ASN1T_PrivateKeyUsagePeriod_traits>(encoded, *this);
}

void ASN1T_Extension_traits::set(ASN1CTXT *ctxt, ASN1_T &out, const CExtension &in) {
    ctxt_handle scratch;
    if (!scratch.init()) ATL::AtlThrow(kCodecMemory);
    asn1data::ASN1T_Extension built;
    if (str2oid(in.get_oid(), &built.extnID) != 0) ATL::AtlThrow(kCodecFailure);
    built.critical = in.get_critical() ? 1 : 0;
    ASN1TDynOctStr_traits::set(scratch.get(), built.extnValue, in.get_value());
    if (asn1data::asn1DTC_Extension(scratch.get(), &built) != 0) ATL::AtlThrow(kCodecFailure);
    // The value was only checked: the bytes are written as they are, not re-encoded from what was read.
    built.extnValueObject.decoded = nullptr;
    copy(ctxt, built, out);
}

void ASN1T_Extension_traits::get(const ASN1_T &in, CExtension &out) {
    CBlob value;
    ASN1TDynOctStr_traits::get(in.extnValue, value);
    out = CExtension(CExtValue(toOID(in.extnID).c_str(), value), in.critical != 0);
}
ZT_PKI_TRAITS_CODEC(ASN1T_Extension_traits, Extension)

void ASN1T_Extensions_traits::set(ASN1CTXT *ctxt, Asn1RTDList &out, const CExtensions &in) {
    ExtensionList::set(ctxt, out, in);
}
void ASN1T_Extensions_traits::get(const Asn1RTDList &in, CExtensions &out) { ExtensionList::get(in, out); }
ZT_PKI_TRAITS_CODEC(ASN1T_Extensions_traits, Extensions)

void ASN1T_CRLReason_traits::set(ASN1CTXT *, ASN1ENUM &out, const CrlReason &in) { out = in; }
void ASN1T_CRLReason_traits::get(const ASN1ENUM &in, CrlReason &out) { out = static_cast<CrlReason>(in); }
void ASN1T_CRLReason_traits::copy(ASN1CTXT *ctxt, const ASN1ENUM &in, ASN1ENUM &out) {
    asn1data::asn1Copy_CRLReason(ctxt, const_cast<ASN1ENUM *>(&in), &out);
}
int ASN1T_CRLReason_traits::encode(ASN1BEREncodeBuffer &buffer, ASN1ENUM &value) {
    return CCodeClassT<ASN1ENUM, asn1data::ASN1C_CRLReason>::encode(buffer, value);
}
int ASN1T_CRLReason_traits::decode(ASN1BERDecodeBuffer &buffer, ASN1ENUM &value) {
    return CCodeClassT<ASN1ENUM, asn1data::ASN1C_CRLReason>::decode(buffer, value);
}

void ASN1T_PrivateKeyUsagePeriod_traits::set(ASN1CTXT *ctxt, ASN1_T &out, const CExtPrivateKeyUsagePeriod &in) {
    out.m.notBeforePresent = 0;
    out.m.notAfterPresent = 0;
    if (in.get_notBefore() != nullptr) {
        ASN1GeneralizedTime_traits::set(ctxt, out.notBefore, *in.get_notBefore());
        out.m.notBeforePresent = 1;
    }
    if (in.get_notAfter() != nullptr) {
        ASN1GeneralizedTime_traits::set(ctxt, out.notAfter, *in.get_notAfter());
        out.m.notAfterPresent = 1;
    }
}

void ASN1T_PrivateKeyUsagePeriod_traits::get(const ASN1_T &in, CExtPrivateKeyUsagePeriod &out) {
    CDateTime notBefore(0L, 0u), notAfter(0L, 0u);
    if (in.m.notBeforePresent) ASN1GeneralizedTime_traits::get(in.notBefore, notBefore);
    if (in.m.notAfterPresent) ASN1GeneralizedTime_traits::get(in.notAfter, notAfter);
    out.put_notBefore(in.m.notBeforePresent ? &notBefore : nullptr);
    out.put_notAfter(in.m.notAfterPresent ? &notAfter : nullptr);
}
ZT_PKI_TRAITS_CODEC(ASN1T_PrivateKeyUsagePeriod_traits, PrivateKeyUsagePeriod)

template struct ASN1TSeqOfList_traits<asn1data::ASN1T_Extension, ASN1T_Extension_traits, CExtension, CExtensions>;

}  // namespace Korvel::ASN1
