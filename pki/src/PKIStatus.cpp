// The status, free text, information list and revocation announcement of the certificate management
// protocol, with their traits.
#include "pki/PKIStatus.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include <asn1data/cmp.h>
#include <asn1data/cmpaudit.h>

#include "pki/BigInteger.h"
#include "pki/PrimitiveTraits.h"
#include "traits_codec.h"
#include "utf8.h"

namespace Korvel::ASN1 {
namespace {

constexpr wchar_t kTagStart = 0x0E01;
constexpr wchar_t kTagEnd = 0x0E7E;
constexpr wchar_t kTagBlock = 0x0E00;
constexpr unsigned int kFailureBits = 32;

void CheckBitNumber(unsigned int n) {
    if (n >= kFailureBits) ATL::AtlThrow(E_INVALIDARG);
}

bool IsDefaultRead(const CLanguageTag &language) { return std::strcmp(language.c_str(), "*") == 0; }

// The wire text of one string: the text alone for "*", else the tag mapped into the U+0E00 block first.
// A text of language "*" that itself starts with U+0E01 would read as a prefix: it is written with the
// tag "*", which reads back as the same language and text.
std::wstring TaggedText(const CPKIFreeTextString &text) {
    if (IsDefaultRead(text.get_language()) && text.get_value()[0] != kTagStart) return text.get_value();
    std::wstring tagged(1, kTagStart);
    for (const char *c = text.get_language().c_str(); *c != 0; ++c)
        tagged += static_cast<wchar_t>(kTagBlock + static_cast<unsigned char>(*c));
    tagged += kTagEnd;
    return tagged + text.get_value();
}

CPKIFreeTextString ParseTaggedText(const char *utf8) {
    const std::wstring wide = UTF8ToWide(utf8, static_cast<HRESULT>(CRYPT_E_ASN1_UTF8));
    if (wide.empty() || wide[0] != kTagStart) return CPKIFreeTextString(wide.c_str(), CLanguageTagDefaultRead());
    // wchar_t holds whole code points here: only characters of the U+0E00 block carry tag bytes.
    std::string tag;
    size_t at = 1;
    for (; at < wide.size() && (wide[at] & ~0xFF) == kTagBlock && wide[at] != kTagEnd; ++at)
        tag += static_cast<char>(wide[at] & 0xFF);
    if (at == wide.size() || wide[at] != kTagEnd) ATL::AtlThrow(E_INVALIDARG);
    return CPKIFreeTextString(wide.c_str() + at + 1, CLanguageTag(tag.c_str()));
}

void FailureBitsSet(const CPKIFailureInfo &in, asn1data::ASN1T_PKIFailureInfo &out) {
    out = asn1data::ASN1T_PKIFailureInfo();
    for (unsigned int n = 0; n < kFailureBits; ++n) {
        if ((in.get_value() >> n & 1u) == 0) continue;
        out.data[n / 8] |= static_cast<ASN1OCTET>(0x80u >> (n % 8));
        out.numbits = n + 1;
    }
}

CPKIFailureInfo FailureBitsGet(const asn1data::ASN1T_PKIFailureInfo &in) {
    CPKIFailureInfo value(0);
    // The generated value holds at most 32 bits; a longer string never reaches here.
    for (unsigned int n = 0; n < in.numbits; ++n)
        if ((in.data[n / 8] & (0x80u >> (n % 8))) != 0) value.put_bit(n, true);
    return value;
}

}  // namespace

bool CPKIFailureInfo::get_bit(unsigned int n) const {
    CheckBitNumber(n);
    return (value_ >> n & 1u) != 0;
}

void CPKIFailureInfo::put_bit(unsigned int n, bool set) {
    CheckBitNumber(n);
    value_ = set ? value_ | 1u << n : value_ & ~(1u << n);
}

CBlob CPKIFailureInfo::encode() const { return asn1Encode<ASN1T_PKIFailureInfo_traits>(*this); }
void CPKIFailureInfo::decode(const CBlob &der) {
    CPKIFailureInfo decoded;
    asn1Decode<ASN1T_PKIFailureInfo_traits>(der, decoded);
    *this = decoded;
}

bool operator==(const CPKIFailureInfo &a, const CPKIFailureInfo &b) { return a.get_value() == b.get_value(); }
bool operator!=(const CPKIFailureInfo &a, const CPKIFailureInfo &b) { return !(a == b); }

CLanguageTag::CLanguageTag(const wchar_t *tag) : tag_(normalize(ASN1::tostring(tag).c_str()).c_str()) {}

std::string CLanguageTag::normalize(const char *tag) {
    std::string lowered(tag != nullptr ? tag : "");
    for (char &c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lowered;
}

bool CLanguageTag::operator==(const CLanguageTag &other) const {
    return std::strcmp(tag_.c_str(), other.tag_.c_str()) == 0;
}

CPKIFreeTextString::CPKIFreeTextString(const char *value, CLanguageTag language)
    : value_(towstring(value).c_str()), language_(language) {}

bool CPKIFreeTextString::operator==(const CPKIFreeTextString &other) const {
    return language_ == other.language_ && std::wcscmp(value_.c_str(), other.value_.c_str()) == 0;
}

CPKIFreeText::CPKIFreeText(const wchar_t *value, CLanguageTag language) {
    push_back(CPKIFreeTextString(value, language));
}
CPKIFreeText::CPKIFreeText(const CPKIFreeTextString &text) { push_back(text); }

CPKIFreeText::iterator CPKIFreeText::find(CLanguageTag language) {
    if (IsDefaultRead(language)) return begin();
    return std::find_if(begin(), end(), [&](const CPKIFreeTextString &s) { return s.get_language() == language; });
}

CPKIFreeText::const_iterator CPKIFreeText::find(CLanguageTag language) const {
    if (IsDefaultRead(language)) return begin();
    return std::find_if(begin(), end(), [&](const CPKIFreeTextString &s) { return s.get_language() == language; });
}

CPKIFreeText::operator CPKIFreeTextString() {
    return static_cast<const CPKIFreeText &>(*this).operator const CPKIFreeTextString &();
}

CPKIFreeText::operator const CPKIFreeTextString &() const {
    static const CPKIFreeTextString empty_text{L"", CLanguageTagDefaultRead()};
    return empty() ? empty_text : front();
}

void CPKIFreeText::remove(const CLanguageTag &language) {
    for (auto found = find(language); found != end(); found = find(language)) erase(found);
}

void CPKIFreeText::insert(const CPKIFreeTextString &text) {
    const auto found = IsDefaultRead(text.get_language()) ? end() : find(text.get_language());
    if (found == end())
        push_back(text);
    else
        *found = text;
}

void CPKIFreeText_Encode(ASN1CTXT *ctxt, asn1data::ASN1T_PKIFreeText &out, const CPKIFreeText &in) {
    auto **strings = CheckedAlloc<const char *>(rtMemHeapAlloc(ctxt, sizeof(const char *) * (in.size() + 1)));
    ASN1UINT count = 0;
    for (const CPKIFreeTextString &text : in)
        strings[count++] = WideToUTF8(ctxt, TaggedText(text).c_str(), kCodecFailure);
    out.n = count;
    out.elem = strings;
}

void CPKIFreeText_Parse(ASN1CTXT *, CPKIFreeText &out, const asn1data::ASN1T_PKIFreeText &in) {
    CPKIFreeText parsed;
    for (ASN1UINT i = 0; i < in.n; ++i) parsed.push_back(ParseTaggedText(in.elem[i]));
    out.splice(out.end(), parsed);
}

CBlob CPKIStatusInfo::encode() const { return asn1Encode<ASN1T_PKIStatusInfo_traits>(*this); }
void CPKIStatusInfo::decode(const CBlob &der) {
    CPKIStatusInfo decoded;
    asn1Decode<ASN1T_PKIStatusInfo_traits>(der, decoded);
    *this = decoded;
}

bool CInfoTypeAndValue::operator==(const CInfoTypeAndValue &other) const {
    return std::strcmp(get_infoType(), other.get_infoType()) == 0 && infoValue_ == other.infoValue_;
}

CInfoTypeAndValueList::iterator CInfoTypeAndValueList::find(const char *infoType) {
    return std::find_if(begin(), end(), findByOid(infoType));
}
CInfoTypeAndValueList::const_iterator CInfoTypeAndValueList::find(const char *infoType) const {
    return std::find_if(begin(), end(), findByOid(infoType));
}

void CInfoTypeAndValueList::insert(const CInfoTypeAndValue &element) {
    const auto found = find(element.get_infoType());
    if (found == end())
        push_back(element);
    else
        *found = element;
}

void CInfoTypeAndValueList::remove(const char *infoType) {
    const auto found = find(infoType);
    if (found != end()) erase(found);
}

void ASN1TavList_Parse(const ASN1TSeqOfList &in, CInfoTypeAndValueList &out) {
    CInfoTypeAndValueList parsed;
    for (const Asn1RTDListNode *node = in.head; node != nullptr; node = node->next) {
        const auto &element = *static_cast<const asn1data::ASN1T_InfoTypeAndValue *>(node->data);
        CBlob value;
        if (element.m.infoValuePresent) Asn1TObject_traits::get(element.infoValue, value);
        parsed.push_back(CInfoTypeAndValue(toOID(element.infoType).c_str(), value));
    }
    out.swap(parsed);
}

void ASN1TavList_Encode(const CInfoTypeAndValueList &in, ASN1TSeqOfList &out, ASN1BERDecodeBuffer &buffer) {
    ASN1CTXT *ctxt = buffer.getCtxtPtr();
    for (const CInfoTypeAndValue &element : in) {
        auto *item = HeapNew<asn1data::ASN1T_InfoTypeAndValue>(ctxt);
        if (element.get_infoValue().cbData() != 0) {
            item->m.infoValuePresent = 1;
            Asn1TObject_traits::set(ctxt, item->infoValue, element.get_infoValue());
        }
        ASN1TObjId_traits::set(ctxt, item->infoType, element.get_infoType());
        if (asn1data::asn1DTC_InfoTypeAndValue(ctxt, item) != 0) ATL::AtlThrow(kCodecFailure);
        // Only checked: the value's bytes are written as given, not re-encoded from what was read.
        item->infoValue.decoded = nullptr;
        if (rtDListAppend(ctxt, &out, item) == nullptr) ATL::AtlThrow(kCodecMemory);
    }
}

struct CRevAnnContent::Record {
    Record() : status(granted), willBeRevokedAt(0L, 0u), badSinceDate(0L, 0u) {}
    Record(const Record &other)
        : status(other.status),
          certId(other.certId),
          willBeRevokedAt(other.willBeRevokedAt),
          badSinceDate(other.badSinceDate) {
        copy_to_auto_ptr(crlDetails, other.crlDetails.get());
    }
    PKIStatusEnum status;
    CCertId certId;
    CDateTime willBeRevokedAt;
    CDateTime badSinceDate;
    std::unique_ptr<CExtensions> crlDetails;
};

CRevAnnContent::CRevAnnContent() : record_(new Record()) {}
CRevAnnContent::CRevAnnContent(const PKIStatusEnum &status, const CCertId &certId, const CDateTime &willBeRevokedAt,
                               const CDateTime &badSinceDate)
    : CRevAnnContent() {
    record_->status = status;
    record_->certId = certId;
    record_->willBeRevokedAt = willBeRevokedAt;
    record_->badSinceDate = badSinceDate;
}
CRevAnnContent::CRevAnnContent(const CRevAnnContent &other) : record_(new Record(*other.record_)) {}
CRevAnnContent &CRevAnnContent::operator=(const CRevAnnContent &other) {
    if (this != &other) record_.reset(new Record(*other.record_));
    return *this;
}
CRevAnnContent::~CRevAnnContent() = default;

const PKIStatusEnum &CRevAnnContent::get_status() const { return record_->status; }
const CCertId &CRevAnnContent::get_certId() const { return record_->certId; }
const CDateTime &CRevAnnContent::get_willBeRevokedAt() const { return record_->willBeRevokedAt; }
const CDateTime &CRevAnnContent::get_badSinceDate() const { return record_->badSinceDate; }
const CExtensions *CRevAnnContent::get_crlDetails() const { return record_->crlDetails.get(); }
void CRevAnnContent::put_status(const PKIStatusEnum &status) { record_->status = status; }
void CRevAnnContent::put_certId(const CCertId &certId) { record_->certId = certId; }
void CRevAnnContent::put_willBeRevokedAt(const CDateTime &date) { record_->willBeRevokedAt = date; }
void CRevAnnContent::put_badSinceDate(const CDateTime &date) { record_->badSinceDate = date; }
void CRevAnnContent::put_crlDetails(const CExtensions *crlDetails) {
    copy_to_auto_ptr(record_->crlDetails, crlDetails);
}

CBlob CRevAnnContent::encode() const { return asn1Encode<ASN1T_RevAnnContent_traits>(*this); }
void CRevAnnContent::decode(const CBlob &der) {
    CRevAnnContent decoded;
    asn1Decode<ASN1T_RevAnnContent_traits>(der, decoded);
    *this = decoded;
}

const char *DWORDToASN1BigInteger(ASN1CTXT *ctxt, unsigned int value) {
    const unsigned char bytes[4] = {static_cast<unsigned char>(value >> 24), static_cast<unsigned char>(value >> 16),
                                    static_cast<unsigned char>(value >> 8), static_cast<unsigned char>(value)};
    CBlob text;
    BigIntegerToString(CBigInteger(bytes, sizeof bytes), text);
    auto *copy = static_cast<char *>(rtMemHeapAlloc(ctxt, text.cbData()));
    if (copy == nullptr) ATL::AtlThrow(E_OUTOFMEMORY);
    std::memcpy(copy, text.pbData(), text.cbData());
    return copy;
}

unsigned int ASN1BigIntegerToDWORD(const char *text) {
    CBigInteger integer;
    StringToBigInteger(text, integer);
    const CBlob &bytes = integer.get_bytes();
    if (bytes.cbData() > 4) ATL::AtlThrow(E_INVALIDARG);
    unsigned int value = 0;
    for (unsigned long i = 0; i < bytes.cbData(); ++i) value = value * 256 + bytes.pbData()[i];
    return value;
}

void ASN1T_PKIFailureInfo_traits::set(ASN1CTXT *, ASN1_T &out, const CPKIFailureInfo &in) { FailureBitsSet(in, out); }
void ASN1T_PKIFailureInfo_traits::get(const ASN1_T &in, CPKIFailureInfo &out) { out = FailureBitsGet(in); }
ZT_PKI_TRAITS_CODEC(ASN1T_PKIFailureInfo_traits, PKIFailureInfo)

void ASN1T_PKIStatusInfo_traits::set(ASN1CTXT *ctxt, ASN1_T &out, const CPKIStatusInfo &in) {
    out.m.statusStringPresent = 0;
    out.m.failInfoPresent = 0;
    out.status = in.get_pkiStatus();
    if (in.get_failureInfo().get_value() != 0) {
        FailureBitsSet(in.get_failureInfo(), out.failInfo);
        out.m.failInfoPresent = 1;
    }
    if (!in.get_statusString().empty()) {
        CPKIFreeText_Encode(ctxt, out.statusString, in.get_statusString());
        out.m.statusStringPresent = 1;
    }
}

void ASN1T_PKIStatusInfo_traits::get(const ASN1_T &in, CPKIStatusInfo &out) {
    out.put_pkiStatus(static_cast<PKIStatusEnum>(in.status));
    out.put_failureInfo(in.m.failInfoPresent ? FailureBitsGet(in.failInfo) : CPKIFailureInfo(0));
    CPKIFreeText text;
    if (in.m.statusStringPresent) {
        ASN1BERDecodeBuffer scratch(nullptr, 0);
        CPKIFreeText_Parse(scratch.getCtxtPtr(), text, in.statusString);
    }
    out.put_statusString(text);
}
ZT_PKI_TRAITS_CODEC(ASN1T_PKIStatusInfo_traits, PKIStatusInfo)

void ASN1T_RevAnnContent_traits::set(ASN1CTXT *ctxt, ASN1_T &out, const CRevAnnContent &in) {
    out.m.crlDetailsPresent = 0;
    out.status = in.get_status();
    ASN1T_CertId_traits::set(ctxt, out.certId, in.get_certId());
    ASN1GeneralizedTime_traits::set(ctxt, out.willBeRevokedAt, in.get_willBeRevokedAt());
    ASN1GeneralizedTime_traits::set(ctxt, out.badSinceDate, in.get_badSinceDate());
    if (in.get_crlDetails() != nullptr && !in.get_crlDetails()->empty()) {
        ASN1T_Extensions_traits::set(ctxt, out.crlDetails, *in.get_crlDetails());
        out.m.crlDetailsPresent = 1;
    }
}

void ASN1T_RevAnnContent_traits::get(const ASN1_T &in, CRevAnnContent &out) {
    out.put_status(static_cast<PKIStatusEnum>(in.status));
    CCertId certId;
    ASN1T_CertId_traits::get(in.certId, certId);
    out.put_certId(certId);
    CDateTime willBeRevokedAt(0L, 0u), badSinceDate(0L, 0u);
    ASN1GeneralizedTime_traits::get(in.willBeRevokedAt, willBeRevokedAt);
    ASN1GeneralizedTime_traits::get(in.badSinceDate, badSinceDate);
    out.put_willBeRevokedAt(willBeRevokedAt);
    out.put_badSinceDate(badSinceDate);
    if (in.m.crlDetailsPresent) {
        CExtensions crlDetails;
        ASN1T_Extensions_traits::get(in.crlDetails, crlDetails);
        out.put_crlDetails(&crlDetails);
    } else {
        out.put_crlDetails(nullptr);
    }
}
ZT_PKI_TRAITS_CODEC(ASN1T_RevAnnContent_traits, RevAnnContent)

}  // namespace Korvel::ASN1
