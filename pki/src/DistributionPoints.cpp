// Distribution points, access descriptions, the Time choice and policy information, with their traits.
#include "pki/DistributionPoints.h"

#include <cstdio>
#include <cstring>

#include <asn1data/certext.h>
#include <asn1data/certificate.h>

#include "pki/PrimitiveTraits.h"
#include "traits_codec.h"

namespace Korvel::ASN1 {
namespace {

using PointList = ASN1TSeqOfList_traits<asn1data::ASN1T_DistributionPoint, ASN1T_DistributionPoint_traits,
                                        CDistributionPoint, CCRLDistPointsSyntax>;
using AccessList = ASN1TSeqOfList_traits<asn1data::ASN1T_AccessDescription, ASN1T_AccessDescription_traits,
                                         CAccessDescription, CAuthorityInfoAccessSyntax>;

// The first year after those that a UTCTime text holds, and the first one it holds.
constexpr unsigned int kFirstGeneralTimeYear = 2050;
constexpr unsigned int kFirstUtcYear = 1950;
const HRESULT kInvalidTime = ATL::AtlHresultFromWin32(ERROR_INVALID_TIME);

// A time text read: the fields, the fraction dropped, the offset applied (UTC).
CDateTime ReadTime(const char *text, bool utc) {
    const char *bound = nullptr;
    ASN1CUTCTime utcParser(bound);
    ASN1CGeneralizedTime generalParser(bound);
    ASN1CTime::Parts parts;
    if (text == nullptr || !(utc ? utcParser.parse(text, parts) : generalParser.parse(text, parts)))
        ATL::AtlThrow(kInvalidTime);
    const CDateTime local(parts.year, parts.month, parts.day, parts.hour, parts.minute, parts.second, 0, 0);
    const long long offset = static_cast<long long>(parts.diff) * 60 * 10000000;
    return CDateTime::FromTicks(local.ticks() - static_cast<unsigned long long>(offset));
}

}  // namespace

CDistributionPointNameImpl::~CDistributionPointNameImpl() = default;

const ChoiceValueTraits *CDistributionPointNameImpl::findTraits(unsigned int kind) const {
    if (kind == 1) return &ChoiceValueTraitsT<CGeneralNames, 1>::instance();
    return &ChoiceFallbackTraits::instance();
}

CDistributionPointName::CDistributionPointName() : impl_(new CDistributionPointNameImpl()) {}
CDistributionPointName::CDistributionPointName(const CGeneralNames &fullName) : CDistributionPointName() {
    put_fullName(fullName);
}
CDistributionPointName::CDistributionPointName(const CDistributionPointName &other)
    : impl_(new CDistributionPointNameImpl(*other.impl_)) {}
CDistributionPointName &CDistributionPointName::operator=(const CDistributionPointName &other) {
    assignChoiceImpl(impl_, *other.impl_);
    return *this;
}
CDistributionPointName::~CDistributionPointName() { clear(); }
void CDistributionPointName::clear() {
    delete impl_;
    impl_ = nullptr;
}

CBlob CDistributionPointName::encode() const { return asn1Encode<ASN1T_DistributionPointName_traits>(*this); }
void CDistributionPointName::decode(const CBlob &der) { asn1Decode<ASN1T_DistributionPointName_traits>(der, *this); }

bool operator==(const CDistributionPointName &a, const CDistributionPointName &b) {
    if (a.get_type() != b.get_type()) return false;
    return a.get_type() != 1 || *a.get_fullName() == *b.get_fullName();
}
bool operator!=(const CDistributionPointName &a, const CDistributionPointName &b) { return !(a == b); }

void CReasonFlags::put_bit(unsigned int n, bool set) {
    const unsigned int mask = 1u << (n % 32);
    value_ = set ? value_ | mask : value_ & ~mask;
}

struct CDistributionPoint::Record {
    Record() = default;
    Record(const Record &other) {
        copy_to_auto_ptr(distributionPoint, other.distributionPoint.get());
        copy_to_auto_ptr(reasons, other.reasons.get());
        copy_to_auto_ptr(cRLIssuer, other.cRLIssuer.get());
    }
    std::unique_ptr<CDistributionPointName> distributionPoint;
    std::unique_ptr<CReasonFlags> reasons;
    std::unique_ptr<CGeneralNames> cRLIssuer;
};

CDistributionPoint::CDistributionPoint() : record_(new Record()) {}
CDistributionPoint::CDistributionPoint(const CDistributionPoint &other) : record_(new Record(*other.record_)) {}
CDistributionPoint &CDistributionPoint::operator=(const CDistributionPoint &other) {
    if (record_ != other.record_) record_.reset(new Record(*other.record_));
    return *this;
}
CDistributionPoint::~CDistributionPoint() = default;
void CDistributionPoint::clear() { record_.reset(); }

const CDistributionPointName *CDistributionPoint::get_distributionPoint() const {
    return record_->distributionPoint.get();
}
const CReasonFlags *CDistributionPoint::get_reasons() const { return record_->reasons.get(); }
const CGeneralNames *CDistributionPoint::get_cRLIssuer() const { return record_->cRLIssuer.get(); }
void CDistributionPoint::put_distributionPoint(const CDistributionPointName *distributionPoint) {
    copy_to_auto_ptr(record_->distributionPoint, distributionPoint);
}
void CDistributionPoint::put_reasons(const CReasonFlags *reasons) { copy_to_auto_ptr(record_->reasons, reasons); }
void CDistributionPoint::put_cRLIssuer(const CGeneralNames *cRLIssuer) {
    copy_to_auto_ptr(record_->cRLIssuer, cRLIssuer);
}

CBlob CDistributionPoint::encode() const { return asn1Encode<ASN1T_DistributionPoint_traits>(*this); }
void CDistributionPoint::decode(const CBlob &der) { asn1Decode<ASN1T_DistributionPoint_traits>(der, *this); }

bool operator==(const CDistributionPoint &a, const CDistributionPoint &b) {
    auto same = [](const auto *x, const auto *y) { return x == nullptr || y == nullptr ? x == y : *x == *y; };
    return same(a.get_cRLIssuer(), b.get_cRLIssuer()) && same(a.get_distributionPoint(), b.get_distributionPoint()) &&
           same(a.get_reasons(), b.get_reasons());
}
bool operator!=(const CDistributionPoint &a, const CDistributionPoint &b) { return !(a == b); }

CBlob CCRLDistPointsSyntax::encode() const { return asn1Encode<ASN1T_CRLDistPointsSyntax_traits>(*this); }
void CCRLDistPointsSyntax::decode(const CBlob &der) { asn1Decode<ASN1T_CRLDistPointsSyntax_traits>(der, *this); }

CAccessDescription::CAccessDescription() : accessMethod_("") {}
CAccessDescription::CAccessDescription(const char *accessMethod, const CGeneralName &accessLocation)
    : accessMethod_(accessMethod), accessLocation_(accessLocation) {}
CAccessDescription::CAccessDescription(const CAccessDescription &other) = default;
CAccessDescription &CAccessDescription::operator=(const CAccessDescription &other) = default;
CAccessDescription::~CAccessDescription() = default;

CBlob CAccessDescription::encode() const { return asn1Encode<ASN1T_AccessDescription_traits>(*this); }
void CAccessDescription::decode(const CBlob &der) { asn1Decode<ASN1T_AccessDescription_traits>(der, *this); }

bool operator==(const CAccessDescription &a, const CAccessDescription &b) {
    return std::strcmp(a.get_accessMethod(), b.get_accessMethod()) == 0 &&
           a.get_accessLocation() == b.get_accessLocation();
}
bool operator!=(const CAccessDescription &a, const CAccessDescription &b) { return !(a == b); }

CBlob CAuthorityInfoAccessSyntax::encode() const { return asn1Encode<ASN1T_AuthorityInfoAccessSyntax_traits>(*this); }
void CAuthorityInfoAccessSyntax::decode(const CBlob &der) {
    asn1Decode<ASN1T_AuthorityInfoAccessSyntax_traits>(der, *this);
}

CTimeChoiceImpl::~CTimeChoiceImpl() = default;

const ChoiceValueTraits *CTimeChoiceImpl::findTraits(unsigned int kind) const {
    if (kind == 1) return &ChoiceValueTraitsT<CDateTime, 1>::instance();
    if (kind == 2) return &ChoiceValueTraitsT<CDateTime, 2>::instance();
    return &ChoiceFallbackTraits::instance();
}

CTimeChoice::CTimeChoice() : impl_(new CTimeChoiceImpl()) { put_time(CDateTime(0L, 0u)); }
CTimeChoice::CTimeChoice(const CDateTime &time) : impl_(new CTimeChoiceImpl()) { put_time(time); }
CTimeChoice::CTimeChoice(const CTimeChoice &other) : impl_(new CTimeChoiceImpl(*other.impl_)) {}
CTimeChoice &CTimeChoice::operator=(const CTimeChoice &other) {
    assignChoiceImpl(impl_, *other.impl_);
    return *this;
}
CTimeChoice::~CTimeChoice() { clear(); }
void CTimeChoice::clear() {
    delete impl_;
    impl_ = nullptr;
}

const CDateTime *CTimeChoice::get_time() const {
    return get_type() == 1 || get_type() == 2 ? impl_->get_as<CDateTime>(get_type()) : nullptr;
}

void CTimeChoice::put_time(const CDateTime &time) { impl_->put(time.year() >= kFirstGeneralTimeYear ? 2 : 1, &time); }

CBlob CTimeChoice::encode() const { return asn1Encode<ASN1T_Time_traits>(*this); }
void CTimeChoice::decode(const CBlob &der) { asn1Decode<ASN1T_Time_traits>(der, *this); }

CPolicyInformation::CPolicyInformation() : policyIdentifier_("") {}
CPolicyInformation::CPolicyInformation(const char *policyIdentifier) : policyIdentifier_(policyIdentifier) {}
CPolicyInformation::CPolicyInformation(const CPolicyInformation &other) = default;
CPolicyInformation &CPolicyInformation::operator=(const CPolicyInformation &other) = default;
CPolicyInformation::~CPolicyInformation() = default;

CBlob CPolicyInformation::encode() const { return asn1Encode<ASN1T_PolicyInformation_traits>(*this); }
void CPolicyInformation::decode(const CBlob &der) { asn1Decode<ASN1T_PolicyInformation_traits>(der, *this); }

std::string GetASN1CTimeString(const CDateTime &date, ASN1CTime &time) {
    time.clear();
    // The object checks each field against what its kind of text holds.
    const ASN1CTime::Fields fields{static_cast<int>(date.year()),   static_cast<int>(date.month()),
                                   static_cast<int>(date.day()),    static_cast<int>(date.hour()),
                                   static_cast<int>(date.minute()), static_cast<int>(date.second())};
    if (time.setFields(fields) != 0) ATL::AtlThrow(kCodecFailure);
    // DER writes the seconds always, which the object's own shortest form leaves out when they are zero.
    char text[32];
    if (dynamic_cast<ASN1CUTCTime *>(&time) != nullptr)
        std::snprintf(text, sizeof text, "%02d%02d%02d%02d%02d%02dZ", fields.year % 100, fields.month, fields.day,
                      fields.hour, fields.minute, fields.second);
    else
        std::snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02dZ", fields.year, fields.month, fields.day,
                      fields.hour, fields.minute, fields.second);
    return text;
}

void ASN1T_DistributionPointName_traits::set(ASN1CTXT *ctxt, ASN1_T &out, const CDistributionPointName &in) {
    out.t = 0;
    if (in.get_type() != 1) return;
    auto *names = HeapNew<asn1data::ASN1T_GeneralNames>(ctxt);
    ASN1T_GeneralNames_traits::set(ctxt, *names, *in.get_fullName());
    out.u.fullName = names;
    out.t = 1;
}

void ASN1T_DistributionPointName_traits::get(const ASN1_T &in, CDistributionPointName &out) {
    if (in.t != 1) return;
    CGeneralNames names;
    ASN1T_GeneralNames_traits::get(*in.u.fullName, names);
    out.put_fullName(names);
}
ZT_PKI_TRAITS_CODEC(ASN1T_DistributionPointName_traits, DistributionPointName)

void ASN1T_ReasonFlags_traits::set(ASN1CTXT *, asn1data::ASN1T_ReasonFlags &out, const CReasonFlags &in) {
    std::memset(out.data, 0, sizeof out.data);
    out.numbits = 0;
    for (unsigned int n = 0; n < 16; ++n) {
        if (!in.get_bit(n)) continue;
        out.data[n / 8] |= static_cast<ASN1OCTET>(0x80 >> (n % 8));
        out.numbits = n + 1;
    }
}

void ASN1T_ReasonFlags_traits::get(const asn1data::ASN1T_ReasonFlags &in, CReasonFlags &out) {
    CReasonFlags flags(0);
    for (unsigned int n = 0; n < in.numbits && n < 8 * sizeof in.data; ++n)
        if ((in.data[n / 8] & (0x80 >> (n % 8))) != 0) flags.put_bit(n, true);
    out = flags;
}

void ASN1T_DistributionPoint_traits::set(ASN1CTXT *ctxt, ASN1_T &out, const CDistributionPoint &in) {
    out.m.distributionPointPresent = 0;
    out.m.reasonsPresent = 0;
    out.m.cRLIssuerPresent = 0;
    if (in.get_distributionPoint() != nullptr) {
        ASN1T_DistributionPointName_traits::set(ctxt, out.distributionPoint, *in.get_distributionPoint());
        out.m.distributionPointPresent = 1;
    }
    if (in.get_reasons() != nullptr) {
        ASN1T_ReasonFlags_traits::set(ctxt, out.reasons, *in.get_reasons());
        out.m.reasonsPresent = 1;
    }
    if (in.get_cRLIssuer() != nullptr && !in.get_cRLIssuer()->empty()) {
        ASN1T_GeneralNames_traits::set(ctxt, out.cRLIssuer, *in.get_cRLIssuer());
        out.m.cRLIssuerPresent = 1;
    }
}

void ASN1T_DistributionPoint_traits::get(const ASN1_T &in, CDistributionPoint &out) {
    out.put_distributionPoint(nullptr);
    out.put_reasons(nullptr);
    out.put_cRLIssuer(nullptr);
    if (in.m.distributionPointPresent) {
        CDistributionPointName name;
        ASN1T_DistributionPointName_traits::get(in.distributionPoint, name);
        out.put_distributionPoint(&name);
    }
    if (in.m.reasonsPresent) {
        CReasonFlags reasons;
        ASN1T_ReasonFlags_traits::get(in.reasons, reasons);
        out.put_reasons(&reasons);
    }
    if (in.m.cRLIssuerPresent) {
        CGeneralNames issuer;
        ASN1T_GeneralNames_traits::get(in.cRLIssuer, issuer);
        out.put_cRLIssuer(&issuer);
    }
}
ZT_PKI_TRAITS_CODEC(ASN1T_DistributionPoint_traits, DistributionPoint)

void ASN1T_CRLDistPointsSyntax_traits::set(ASN1CTXT *ctxt, Asn1RTDList &out, const CCRLDistPointsSyntax &in) {
    PointList::set(ctxt, out, in);
}
void ASN1T_CRLDistPointsSyntax_traits::get(const Asn1RTDList &in, CCRLDistPointsSyntax &out) {
    PointList::get(in, out);
}
ZT_PKI_TRAITS_CODEC(ASN1T_CRLDistPointsSyntax_traits, CRLDistPointsSyntax)

void ASN1T_AccessDescription_traits::set(ASN1CTXT *ctxt, ASN1_T &out, const CAccessDescription &in) {
    ASN1TObjId_traits::set(ctxt, out.accessMethod, in.get_accessMethod());
    auto *location = HeapNew<asn1data::ASN1T_GeneralName>(ctxt);
    ASN1T_GeneralName_traits::set(ctxt, *location, in.get_accessLocation());
    out.accessLocation = location;
}

void ASN1T_AccessDescription_traits::get(const ASN1_T &in, CAccessDescription &out) {
    CStringProxy method(nullptr);
    ASN1TObjId_traits::get(in.accessMethod, method);
    CGeneralName location;
    if (in.accessLocation == nullptr) ATL::AtlThrow(kCodecFailure);
    ASN1T_GeneralName_traits::get(*in.accessLocation, location);
    out.put_accessMethod(method.c_str());
    out.put_accessLocation(location);
}
ZT_PKI_TRAITS_CODEC(ASN1T_AccessDescription_traits, AccessDescription)

void ASN1T_AuthorityInfoAccessSyntax_traits::set(ASN1CTXT *ctxt, Asn1RTDList &out,
                                                 const CAuthorityInfoAccessSyntax &in) {
    AccessList::set(ctxt, out, in);
}
void ASN1T_AuthorityInfoAccessSyntax_traits::get(const Asn1RTDList &in, CAuthorityInfoAccessSyntax &out) {
    AccessList::get(in, out);
}
ZT_PKI_TRAITS_CODEC(ASN1T_AuthorityInfoAccessSyntax_traits, AuthorityInfoAccessSyntax)

void ASN1T_Time_traits::set(ASN1CTXT *ctxt, ASN1_T &out, const CTimeChoice &in) {
    const CDateTime *date = in.get_time();
    if (date == nullptr) return;
    // A utcTime of a year a UTCTime text cannot hold is written as a GeneralizedTime, not as another date.
    const bool utc = in.get_type() == 1 && date->year() >= kFirstUtcYear;
    ASN1BEREncodeBuffer scratch;
    const char *bound = nullptr;
    ASN1CUTCTime utcTime(scratch, bound);
    ASN1CGeneralizedTime generalTime(scratch, bound);
    const std::string text = utc ? GetASN1CTimeString(*date, utcTime) : GetASN1CTimeString(*date, generalTime);
    auto *copy = CheckedAlloc<char>(rtMemHeapAlloc(ctxt, text.size() + 1));
    std::memcpy(copy, text.c_str(), text.size() + 1);
    out.t = utc ? 1 : 2;
    if (utc)
        out.u.utcTime = copy;
    else
        out.u.generalTime = copy;
}

void ASN1T_Time_traits::get(const ASN1_T &in, CTimeChoice &out) {
    if (in.t != 1 && in.t != 2) ATL::AtlThrow(kCodecFailure);
    out.put_time(ReadTime(in.t == 1 ? in.u.utcTime : in.u.generalTime, in.t == 1));
}
ZT_PKI_TRAITS_CODEC(ASN1T_Time_traits, Time)

void ASN1T_PolicyInformation_traits::set(ASN1CTXT *ctxt, ASN1_T &out, const CPolicyInformation &in) {
    ASN1TObjId_traits::set(ctxt, out.policyIdentifier, in.get_policyIdentifier());
    out.m.policyQualifiersPresent = 0;
}

void ASN1T_PolicyInformation_traits::get(const ASN1_T &in, CPolicyInformation &out) {
    CStringProxy identifier(nullptr);
    ASN1TObjId_traits::get(in.policyIdentifier, identifier);
    out.put_policyIdentifier(identifier.c_str());
}
ZT_PKI_TRAITS_CODEC(ASN1T_PolicyInformation_traits, PolicyInformation)

template struct ASN1TSeqOfList_traits<asn1data::ASN1T_DistributionPoint, ASN1T_DistributionPoint_traits,
                                      CDistributionPoint, CCRLDistPointsSyntax>;
template struct ASN1TSeqOfList_traits<asn1data::ASN1T_AccessDescription, ASN1T_AccessDescription_traits,
                                      CAccessDescription, CAuthorityInfoAccessSyntax>;
template struct ASN1TSeqOfList_traits<asn1data::ASN1T_PolicyInformation, ASN1T_PolicyInformation_traits,
                                      CPolicyInformation, CPolicyInformationList>;

}  // namespace Korvel::ASN1
