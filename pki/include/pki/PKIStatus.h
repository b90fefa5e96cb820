// The status and information types of the certificate management protocol (RFC 4210): the status with its
// failure bits and language-tagged free text, the lists of information types, the revocation announcement,
// and the conversions between 32-bit numbers and the runtime's integer text.
//
// Every string of a free text carries its language inside the UTF-8 text: U+0E01, then U+0E00 + c for
// every byte c of the tag, then U+0E7E, then the text. A string of language "*" carries no prefix. The
// marker U+0E7E is also the image of '~', so a tag holding '~' does not come back whole.
#pragma once

#include <list>
#include <memory>
#include <string>

#include <winapi/export.h>

#include "pki/Blob.h"
#include "pki/CertIdentifiers.h"
#include "pki/Codec.h"
#include "pki/DateTime.h"
#include "pki/Extensions.h"

namespace asn1data {
struct ASN1T_PKIStatusInfo;
struct ASN1T_PKIFailureInfo;
struct ASN1T_PKIFreeText;
struct ASN1T_RevAnnContent;
}  // namespace asn1data

namespace Korvel::ASN1 {

// Values outside RFC 4210's range pass to and from the encoding unchanged.
enum PKIStatusEnum : unsigned int {
    granted = 0,
    grantedWithMods = 1,
    rejection = 2,
    waiting = 3,
    revocationWarning = 4,
    revocationNotification = 5,
    keyUpdateWarning = 6,
};

// Bit n of the value (mask 1 << n) is bit n of the BIT STRING, bit 0 first.
class ZT_EXPORT CPKIFailureInfo {
public:
    CPKIFailureInfo(unsigned int value = 0) : value_(value) {}
    CPKIFailureInfo(const CPKIFailureInfo &other) = default;
    CPKIFailureInfo &operator=(const CPKIFailureInfo &other) = default;
    ~CPKIFailureInfo() = default;

    unsigned int get_value() const { return value_; }
    void put_value(unsigned int value) { value_ = value; }
    // Bit numbers of 32 and more throw E_INVALIDARG.
    bool get_bit(unsigned int n) const;
    void put_bit(unsigned int n, bool set);

    // The shortest string holding every set bit: 0 is the empty BIT STRING.
    CBlob encode() const;
    // A set bit beyond bit 31 throws E_INVALIDARG and leaves the value as it was.
    void decode(const CBlob &der);

private:
    unsigned int value_;
};
ZT_EXPORT bool operator==(const CPKIFailureInfo &a, const CPKIFailureInfo &b);
ZT_EXPORT bool operator!=(const CPKIFailureInfo &a, const CPKIFailureInfo &b);

// Always lower case; the empty tag is a language of its own, unlike "*" (no language on the wire, and in
// lookups whatever string comes first).
class ZT_EXPORT CLanguageTag {
public:
    CLanguageTag() : tag_("") {}
    CLanguageTag(const char *tag) : tag_(normalize(tag).c_str()) {}
    CLanguageTag(const wchar_t *tag);
    CLanguageTag(const CLanguageTag &other) = default;
    CLanguageTag &operator=(const CLanguageTag &other) = default;
    void assign(const CLanguageTag &other) { *this = other; }

    // Every byte lowered as an unsigned character, whatever the locale gives bytes of 0x80 and above.
    static std::string normalize(const char *tag);

    bool operator==(const CLanguageTag &other) const;
    bool operator!=(const CLanguageTag &other) const { return !(*this == other); }
    CStringProxy tostring() const { return tag_; }
    const char *c_str() const { return tag_.c_str(); }

private:
    CStringProxy tag_;
};

class ZT_EXPORT CLanguageTagRuRu : public CLanguageTag {
public:
    CLanguageTagRuRu() : CLanguageTag("ru-ru") {}
};
class ZT_EXPORT CLanguageTagEnUs : public CLanguageTag {
public:
    CLanguageTagEnUs() : CLanguageTag("en-us") {}
};
class ZT_EXPORT CLanguageTagDefaultRead : public CLanguageTag {
public:
    CLanguageTagDefaultRead() : CLanguageTag("*") {}
};

class ZT_EXPORT CPKIFreeTextString {
public:
    explicit CPKIFreeTextString(CLanguageTag language) : value_(L""), language_(language) {}
    CPKIFreeTextString(const wchar_t *value, CLanguageTag language) : value_(value), language_(language) {}
    // Widened through code page 0.
    CPKIFreeTextString(const char *value, CLanguageTag language);
    CPKIFreeTextString(const CPKIFreeTextString &other) = default;
    CPKIFreeTextString &operator=(const CPKIFreeTextString &other) = default;
    void assign(const CPKIFreeTextString &other) { *this = other; }

    const wchar_t *get_value() const { return value_.c_str(); }
    const CLanguageTag &get_language() const { return language_; }
    void set_value(const wchar_t *value) { value_ = CWStringProxy(value); }

    bool operator==(const CPKIFreeTextString &other) const;
    bool operator!=(const CPKIFreeTextString &other) const { return !(*this == other); }

private:
    CWStringProxy value_;
    CLanguageTag language_;
};

// In the order of the PKIFreeText SEQUENCE OF.
class ZT_EXPORT CPKIFreeText : public std::list<CPKIFreeTextString> {
public:
    CPKIFreeText() = default;
    CPKIFreeText(const wchar_t *value, CLanguageTag language);
    explicit CPKIFreeText(const CPKIFreeTextString &text);

    // "*" finds the first string whatever its language; any other tag only a string of that language.
    iterator find(CLanguageTag language);
    const_iterator find(CLanguageTag language) const;
    // The first string; an empty list gives an empty string of language "*".
    operator CPKIFreeTextString();
    operator const CPKIFreeTextString &() const;
    // Every string of the language; "*" empties the list.
    void remove(const CLanguageTag &language);
    // Replaces the text of the string of that language in place, else appends; strings of language "*"
    // are always appended.
    void insert(const CPKIFreeTextString &text);
};

// The element codec of PKIFreeText. Encoding fills the count and the array in the context's memory; a text
// UTF-8 cannot carry throws 0x80093101. Parsing appends to the target without clearing it: text that is
// not UTF-8 throws 0x8009310E, a language prefix that never ends E_INVALIDARG; on a throw the target is
// as it was.
ZT_EXPORT void CPKIFreeText_Encode(ASN1CTXT *ctxt, asn1data::ASN1T_PKIFreeText &out, const CPKIFreeText &in);
ZT_EXPORT void CPKIFreeText_Parse(ASN1CTXT *ctxt, CPKIFreeText &out, const asn1data::ASN1T_PKIFreeText &in);

class ZT_EXPORT CPKIStatusInfo {
public:
    CPKIStatusInfo(PKIStatusEnum status = granted) : pkiStatus_(status) {}
    CPKIStatusInfo(const CPKIStatusInfo &other) = default;
    CPKIStatusInfo &operator=(const CPKIStatusInfo &other) = default;
    ~CPKIStatusInfo() = default;

    PKIStatusEnum get_pkiStatus() const { return pkiStatus_; }
    const CPKIFailureInfo &get_failureInfo() const { return failureInfo_; }
    const CPKIFreeText &get_statusString() const { return statusString_; }
    void put_pkiStatus(PKIStatusEnum status) { pkiStatus_ = status; }
    void put_failureInfo(const CPKIFailureInfo &failureInfo) { failureInfo_ = failureInfo; }
    void put_statusString(const CPKIFreeText &statusString) { statusString_ = statusString; }

    // failInfo is written only when a bit is set, statusString only when the text has a string.
    CBlob encode() const;
    // All or nothing: a text that does not parse leaves the three fields as they were.
    void decode(const CBlob &der);

private:
    PKIStatusEnum pkiStatus_;
    CPKIFailureInfo failureInfo_;
    CPKIFreeText statusString_;
};

class ZT_EXPORT CInfoTypeAndValue {
public:
    CInfoTypeAndValue() : infoType_("") {}
    explicit CInfoTypeAndValue(const char *infoType) : infoType_(infoType) {}
    CInfoTypeAndValue(const char *infoType, const CBlob &infoValue) : infoType_(infoType), infoValue_(infoValue) {}
    CInfoTypeAndValue(const CInfoTypeAndValue &other) = default;
    CInfoTypeAndValue &operator=(const CInfoTypeAndValue &other) = default;
    ~CInfoTypeAndValue() = default;

    const char *get_infoType() const { return infoType_.c_str(); }
    // The complete DER of the value; empty when the value is absent.
    const CBlob &get_infoValue() const { return infoValue_; }

    bool operator==(const CInfoTypeAndValue &other) const;
    bool operator!=(const CInfoTypeAndValue &other) const { return !(*this == other); }

private:
    CStringProxy infoType_;
    CBlob infoValue_;
};

// True for an element whose type text is exactly the held one: 1.2.03 is not 1.2.3.
class ZT_EXPORT findByOid {
public:
    explicit findByOid(const char *oid) : oid_(oid != nullptr ? oid : "") {}
    bool operator()(const CInfoTypeAndValue &element) const { return oid_ == element.get_infoType(); }

private:
    std::string oid_;
};

class ZT_EXPORT CInfoTypeAndValueList : public std::list<CInfoTypeAndValue> {
public:
    using std::list<CInfoTypeAndValue>::list;
    iterator find(const char *infoType);
    const_iterator find(const char *infoType) const;
    // Replaces the element of the same type in place, else appends.
    void insert(const CInfoTypeAndValue &element);
    // Removes the first element of the type; an absent type removes nothing.
    void remove(const char *infoType);
};

// Clears the target and appends one element per decoded InfoTypeAndValue, in order.
ZT_EXPORT void ASN1TavList_Parse(const ASN1TSeqOfList &in, CInfoTypeAndValueList &out);
// Appends one element per list element to the target, in the buffer's context; a value that does not fit
// what the information set knows of its type throws 0x80093101 (an unknown type passes unchecked).
ZT_EXPORT void ASN1TavList_Encode(const CInfoTypeAndValueList &in, ASN1TSeqOfList &out, ASN1BERDecodeBuffer &buffer);

class ZT_EXPORT CRevAnnContent {
public:
    // Status 0, an empty certificate id, both dates at 0 and no CRL details.
    CRevAnnContent();
    CRevAnnContent(const PKIStatusEnum &status, const CCertId &certId, const CDateTime &willBeRevokedAt,
                   const CDateTime &badSinceDate);
    CRevAnnContent(const CRevAnnContent &other);
    CRevAnnContent &operator=(const CRevAnnContent &other);
    ~CRevAnnContent();

    const PKIStatusEnum &get_status() const;
    const CCertId &get_certId() const;
    const CDateTime &get_willBeRevokedAt() const;
    const CDateTime &get_badSinceDate() const;
    // Null when absent.
    const CExtensions *get_crlDetails() const;
    void put_status(const PKIStatusEnum &status);
    void put_certId(const CCertId &certId);
    void put_willBeRevokedAt(const CDateTime &willBeRevokedAt);
    void put_badSinceDate(const CDateTime &badSinceDate);
    // A copy, or none for null.
    void put_crlDetails(const CExtensions *crlDetails);

    // An empty list of CRL details is not written.
    CBlob encode() const;
    void decode(const CBlob &der);

private:
    struct Record;
    std::unique_ptr<Record> record_;
};

// The number as the runtime's integer text of four bytes ("0x0000002A") in the context's heap
// (E_OUTOFMEMORY when it has none), and back: more than four bytes throw E_INVALIDARG, a malformed text
// 0x80093101.
ZT_EXPORT const char *DWORDToASN1BigInteger(ASN1CTXT *ctxt, unsigned int value);
ZT_EXPORT unsigned int ASN1BigIntegerToDWORD(const char *text);

ZT_PKI_DECLARE_TRAITS(PKIStatusInfo, CPKIStatusInfo)
ZT_PKI_DECLARE_TRAITS(PKIFailureInfo, CPKIFailureInfo)
ZT_PKI_DECLARE_TRAITS(RevAnnContent, CRevAnnContent)

}  // namespace Korvel::ASN1
