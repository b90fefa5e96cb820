// The typed OCSP extensions and the clock precision.
#include "pki/ocsp/OcspExtensions.h"

#include <limits>

#include <asn1data/ocsp.h>

#include "../traits_codec.h"
#include "pki/PrimitiveTraits.h"

namespace Korvel::PKI::OCSP {

using ASN1::CCodeClassT;
using ASN1::CopyInContext;

namespace {

constexpr char kNonce[] = "1.3.6.1.5.5.7.48.1.2";
constexpr char kCrlID[] = "1.3.6.1.5.5.7.48.1.3";
constexpr char kAcceptableResponses[] = "1.3.6.1.5.5.7.48.1.4";
constexpr char kArchiveCutoff[] = "1.3.6.1.5.5.7.48.1.6";
constexpr char kServiceLocator[] = "1.3.6.1.5.5.7.48.1.7";
constexpr char kCrlLocator[] = "1.2.643.2.2.47.2";
constexpr char kInstantRevocationIndicator[] = "1.2.643.2.2.47.3";
constexpr char kRevocationAnnouncementReference[] = "1.2.643.2.2.47.4";
constexpr char kHistoricalRequest[] = "1.2.643.2.2.47.5";

struct CrlID_traits {
    using ASN1_T = asn1data::ASN1T_CrlID;
    static int encode(ASN1BEREncodeBuffer &buffer, ASN1_T &value) {
        return CCodeClassT<ASN1_T, asn1data::ASN1C_CrlID>::encode(buffer, value);
    }
    static int decode(ASN1BERDecodeBuffer &buffer, ASN1_T &value) {
        return CCodeClassT<ASN1_T, asn1data::ASN1C_CrlID>::decode(buffer, value);
    }
    static void set(ASN1CTXT *ctxt, ASN1_T &out, const CCrlIDImpl &in) { in.fillASN1T_CrlID(ctxt, out); }
    static void get(const ASN1_T &in, CCrlIDImpl &out) { out.readASN1T_CrlID(in); }
};

}  // namespace

CExtNonce::CExtNonce() : CExtValue(kNonce) {}
CExtNonce::CExtNonce(const CBlob &nonce) : CExtValue(kNonce, nonce) {}

CCrlIDImpl::CCrlIDImpl() = default;
CCrlIDImpl::CCrlIDImpl(const CCrlIDImpl &other) { *this = other; }
CCrlIDImpl &CCrlIDImpl::operator=(const CCrlIDImpl &other) {
    if (this == &other) return *this;
    ASN1::copy_to_auto_ptr(crlUrl, other.crlUrl.get());
    ASN1::copy_to_auto_ptr(crlNum, other.crlNum.get());
    ASN1::copy_to_auto_ptr(crlTime, other.crlTime.get());
    return *this;
}
CCrlIDImpl::~CCrlIDImpl() = default;

void CCrlIDImpl::fillASN1T_CrlID(ASN1CTXT *ctxt, asn1data::ASN1T_CrlID &out) const {
    out = asn1data::ASN1T_CrlID();
    if (crlUrl) {
        out.m.crlUrlPresent = 1;
        ASN1::ASN1IA5String_traits::set(ctxt, out.crlUrl, crlUrl->c_str());
    }
    if (crlNum) {
        out.m.crlNumPresent = 1;
        out.crlNum = static_cast<ASN1INT>(*crlNum);
    }
    if (crlTime) {
        out.m.crlTimePresent = 1;
        out.crlTime = ASN1::DateToASN1GeneralizedTime(ctxt, *crlTime, true);
    }
}

void CCrlIDImpl::readASN1T_CrlID(const asn1data::ASN1T_CrlID &in) {
    clear();
    if (in.m.crlUrlPresent) crlUrl.reset(new std::string(in.crlUrl));
    if (in.m.crlNumPresent) crlNum.reset(new unsigned int(static_cast<unsigned int>(in.crlNum)));
    if (in.m.crlTimePresent) crlTime.reset(new CDateTime(in.crlTime));
}

void CCrlIDImpl::clear() {
    crlUrl.reset();
    crlNum.reset();
    crlTime.reset();
}

CBlob CCrlIDImpl::encode() const { return ASN1::asn1Encode<CrlID_traits>(*this); }
void CCrlIDImpl::decode(const CBlob &der) {
    CCrlIDImpl read;
    ASN1::asn1Decode<CrlID_traits>(der, read);
    *this = read;
}

CExtCrlReference::CExtCrlReference(const char *oid) : CExtValue(oid), crlID_(new CCrlIDImpl()) {}
CExtCrlReference::CExtCrlReference(const char *oid, const CBlob &value)
    : CExtValue(oid, value), crlID_(new CCrlIDImpl()) {
    crlID_->decode(value);
}
CExtCrlReference::CExtCrlReference(const CExtCrlReference &other)
    : CExtValue(other), crlID_(new CCrlIDImpl(*other.crlID_)) {}
CExtCrlReference &CExtCrlReference::operator=(const CExtCrlReference &other) {
    if (this == &other) return *this;
    CExtValue::operator=(other);
    *crlID_ = *other.crlID_;
    return *this;
}
CExtCrlReference::~CExtCrlReference() = default;

const char *CExtCrlReference::get_crlUrl() const { return crlID_->crlUrl ? crlID_->crlUrl->c_str() : nullptr; }

void CExtCrlReference::put_crlUrl(const char *crlUrl) {
    crlID_->crlUrl.reset(crlUrl != nullptr ? new std::string(crlUrl) : nullptr);
    encodeValue();
}

void CExtCrlReference::put_crlNum(const unsigned int *crlNum) {
    // The INTEGER is held signed: a larger number would be written as a negative one.
    if (crlNum != nullptr && *crlNum > static_cast<unsigned int>(std::numeric_limits<int>::max()))
        ATL::AtlThrow(E_INVALIDARG);
    ASN1::copy_to_auto_ptr(crlID_->crlNum, crlNum);
    encodeValue();
}

void CExtCrlReference::put_crlTime(const CDateTime *crlTime) {
    ASN1::copy_to_auto_ptr(crlID_->crlTime, crlTime);
    encodeValue();
}

void CExtCrlReference::clear() { crlID_->clear(); }

void CExtCrlReference::encodeValue() { value() = crlID_->encode(); }

CExtCrlID::CExtCrlID() : CExtCrlReference(kCrlID) {}
CExtCrlID::CExtCrlID(const CBlob &value) : CExtCrlReference(kCrlID, value) {}
CExtHistoricalRequest::CExtHistoricalRequest() : CExtCrlReference(kHistoricalRequest) {}
CExtHistoricalRequest::CExtHistoricalRequest(const CBlob &value) : CExtCrlReference(kHistoricalRequest, value) {}

CExtAcceptableResponses::CExtAcceptableResponses() : CExtValue(kAcceptableResponses) {}
CExtAcceptableResponses::CExtAcceptableResponses(const CBlob &value) : CExtValue(kAcceptableResponses, value) {
    decode();
}
CExtAcceptableResponses::CExtAcceptableResponses(const CStringList &responses)
    : CExtValue(kAcceptableResponses), responses_(responses) {
    encode();
}
void CExtAcceptableResponses::put_acceptableResponses(const CStringList &responses) {
    if (&responses != &responses_) responses_ = responses;
    encode();
}
void CExtAcceptableResponses::encode() {
    value() = ASN1::asn1Encode<ASN1T_AcceptableResponses_traits>(responses_);
}
void CExtAcceptableResponses::decode() {
    ASN1::asn1Decode<ASN1T_AcceptableResponses_traits>(get_value(), responses_);
}

CExtArchiveCutoff::CExtArchiveCutoff() : CExtValue(kArchiveCutoff), archiveCutoff_(0L, 0u) {}
CExtArchiveCutoff::CExtArchiveCutoff(const CBlob &value) : CExtValue(kArchiveCutoff, value), archiveCutoff_(0L, 0u) {
    decode();
}
CExtArchiveCutoff::CExtArchiveCutoff(const CDateTime &archiveCutoff)
    : CExtValue(kArchiveCutoff), archiveCutoff_(archiveCutoff) {
    encode();
}
void CExtArchiveCutoff::put_archiveCutoff(const CDateTime &archiveCutoff) {
    archiveCutoff_ = archiveCutoff;
    encode();
}
void CExtArchiveCutoff::encode() {
    value() = ASN1::asn1Encode<ASN1::ASN1GeneralizedTime_traits>(archiveCutoff_);
}
void CExtArchiveCutoff::decode() {
    ASN1::asn1Decode<ASN1::ASN1GeneralizedTime_traits>(get_value(), archiveCutoff_);
}

CExtServiceLocatorImpl::CExtServiceLocatorImpl() = default;
CExtServiceLocatorImpl::CExtServiceLocatorImpl(const CExtServiceLocatorImpl &other) : issuer(other.issuer) {
    ASN1::copy_to_auto_ptr(locator, other.locator.get());
}
CExtServiceLocatorImpl &CExtServiceLocatorImpl::operator=(const CExtServiceLocatorImpl &other) {
    if (this == &other) return *this;
    issuer = other.issuer;
    ASN1::copy_to_auto_ptr(locator, other.locator.get());
    return *this;
}
CExtServiceLocatorImpl::~CExtServiceLocatorImpl() = default;

CExtServiceLocator::CExtServiceLocator() : CExtValue(kServiceLocator), impl_(new CExtServiceLocatorImpl()) {}
CExtServiceLocator::CExtServiceLocator(const CBlob &value)
    : CExtValue(kServiceLocator, value), impl_(new CExtServiceLocatorImpl()) {
    decode();
}
CExtServiceLocator::CExtServiceLocator(const CExtServiceLocator &other)
    : CExtValue(other), impl_(new CExtServiceLocatorImpl(*other.impl_)) {}
CExtServiceLocator &CExtServiceLocator::operator=(const CExtServiceLocator &other) {
    if (this == &other) return *this;
    CExtValue::operator=(other);
    *impl_ = *other.impl_;
    return *this;
}
CExtServiceLocator::~CExtServiceLocator() = default;

void CExtServiceLocator::put_issuer(const CBlob &issuer) {
    impl_->issuer = issuer;
    encode();
}
void CExtServiceLocator::put_locator(const ASN1::CAuthorityInfoAccessSyntax *locator) {
    ASN1::copy_to_auto_ptr(impl_->locator, locator);
    if (impl_->issuer.cbData() != 0) encode();
}
void CExtServiceLocator::encode() { value() = ASN1::asn1Encode<ASN1T_ServiceLocator_traits>(*this); }
void CExtServiceLocator::decode() {
    const CBlob input(get_value());
    ASN1::asn1Decode<ASN1T_ServiceLocator_traits>(input, *this);
}

CExtCRLLocator::CExtCRLLocator() : CExtValue(kCrlLocator) {}
CExtCRLLocator::CExtCRLLocator(const CBlob &value) : CExtValue(kCrlLocator, value) { decode(); }
CExtCRLLocator::CExtCRLLocator(const ASN1::CCRLDistPointsSyntax &distributionPoints)
    : CExtValue(kCrlLocator), distributionPoints_(distributionPoints) {
    encode();
}
void CExtCRLLocator::put_distributionPoints(const ASN1::CCRLDistPointsSyntax &distributionPoints) {
    if (&distributionPoints != &distributionPoints_) distributionPoints_ = distributionPoints;
    encode();
}
// The locator is a CRLDistPointsSyntax under another name: the same DER.
void CExtCRLLocator::encode() { value() = distributionPoints_.encode(); }
void CExtCRLLocator::decode() { distributionPoints_.decode(get_value()); }

CExtInstantRevocationIndicator::CExtInstantRevocationIndicator() : CExtValue(kInstantRevocationIndicator) {}
CExtInstantRevocationIndicator::CExtInstantRevocationIndicator(const CBlob &value)
    : CExtValue(kInstantRevocationIndicator, value) {}
CExtRevocationAnnouncementReference::CExtRevocationAnnouncementReference()
    : CExtValue(kRevocationAnnouncementReference) {}
CExtRevocationAnnouncementReference::CExtRevocationAnnouncementReference(const CBlob &value)
    : CExtValue(kRevocationAnnouncementReference, value) {}

void CClockPrecision::put_clockPrecisionDigits(int digits) {
    if (digits < 0 || digits > 6) ATL::AtlThrow(E_INVALIDARG);
    int unit = 1;
    for (int i = digits; i < 6; ++i) unit *= 10;
    unit_ = unit;
}

CDateTime CClockPrecision::truncateDigits(const CDateTime &time) const {
    const unsigned int fraction = time.millisecond() * 1000 + time.microsecond();
    if (isSecondPrecision()) {
        CDateTime whole(time.year(), time.month(), time.day(), time.hour(), time.minute(), time.second(), 0, 0);
        if (fraction > 500000) whole += CDateTimeSpan::OneSecond();
        return whole;
    }
    const unsigned int kept = fraction - fraction % static_cast<unsigned int>(unit_);
    return CDateTime(time.year(), time.month(), time.day(), time.hour(), time.minute(), time.second(), kept / 1000,
                     kept % 1000);
}

void ASN1T_AcceptableResponses_traits::set(ASN1CTXT *ctxt, ASN1_T &out, const CStringList &in) {
    const size_t count = in.size();
    if (count > std::numeric_limits<size_t>::max() / sizeof(ASN1TObjId)) ATL::AtlThrow(kCodecMemory);
    auto *elements = CheckedAlloc<ASN1TObjId>(rtMemHeapAllocZ(ctxt, count * sizeof(ASN1TObjId) + 1));
    size_t i = 0;
    for (const CStringProxy &oid : in) ASN1::ASN1TObjId_traits::set(ctxt, elements[i++], oid.c_str());
    out.n = static_cast<ASN1UINT>(count);
    out.elem = elements;
}

void ASN1T_AcceptableResponses_traits::get(const ASN1_T &in, CStringList &out) {
    CStringList read;
    for (ASN1UINT i = 0; i < in.n; ++i) {
        CStringProxy text(nullptr);
        ASN1::ASN1TObjId_traits::get(in.elem[i], text);
        read.push_back(text);
    }
    out.swap(read);
}

void ASN1T_ServiceLocator_traits::set(ASN1CTXT *ctxt, ASN1_T &out, const CExtServiceLocator &in) {
    out = asn1data::ASN1T_ServiceLocator();
    ASN1::ASN1T_Name_traits::set(ctxt, out.issuer, in.get_issuer());
    const ASN1::CAuthorityInfoAccessSyntax *locator = in.get_locator();
    if (locator != nullptr && !locator->empty()) {
        out.m.locatorPresent = 1;
        ASN1::ASN1T_AuthorityInfoAccessSyntax_traits::set(ctxt, out.locator, *locator);
    }
}

void ASN1T_ServiceLocator_traits::get(const ASN1_T &in, CExtServiceLocator &out) {
    out.put_locator(nullptr);
    CBlob issuer;
    ASN1::ASN1T_Name_traits::get(in.issuer, issuer);
    out.put_issuer(issuer);
    if (in.m.locatorPresent) {
        ASN1::CAuthorityInfoAccessSyntax locator;
        ASN1::ASN1T_AuthorityInfoAccessSyntax_traits::get(in.locator, locator);
        out.put_locator(&locator);
    }
}

ZT_PKI_TRAITS_CODEC(ASN1T_AcceptableResponses_traits, AcceptableResponses)
ZT_PKI_TRAITS_CODEC(ASN1T_ServiceLocator_traits, ServiceLocator)

}  // namespace Korvel::PKI::OCSP
