// The attribute register, attribute values and their text form, and the character strings that name
// values are written as.
#include "pki/Attributes.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include <asn1data/names.h>

#include "pki/PrimitiveTraits.h"
#include "traits_codec.h"

namespace Korvel::ASN1 {

// Defined before the entries below, which append themselves to it as they are constructed.
CATAVRegister::List CATAVRegister::registered_;

CATAVRegister commonNameAttribute("2.5.4.3", L"CN", kUTF8String, 32768);
CATAVRegister countryNameAttribute("2.5.4.6", L"C", kPrintableString, 32768);
CATAVRegister localityNameAttribute("2.5.4.7", L"L", kUTF8String, 32768);
CATAVRegister stateOrProvinceNameAttribute("2.5.4.8", L"ST", kUTF8String, 32768);
CATAVRegister emailAddressAttribute("1.2.840.113549.1.9.1", L"E", kIA5String, 32768);
CATAVRegister organizationNameAttribute("2.5.4.10", L"O", kUTF8String, 32768);
CATAVRegister organizationUnitNameAttribute("2.5.4.11", L"OU", kUTF8String, 32768);
CATAVRegister titleAttribute("2.5.4.12", L"T", kUTF8String, 32768);
CATAVRegister givenNameAttribute("2.5.4.42", L"GN", kUTF8String, 32768);
CATAVRegister initialsAttribute("2.5.4.43", L"I", kUTF8String, 32768);
CATAVRegister surnameAttribute("2.5.4.4", L"SN", kUTF8String, 32768);
CATAVRegister pseudonymAttribute("2.5.4.65", L"PS", kUTF8String, 32768);
CATAVRegister ogrnAttribute("1.2.643.100.1", L"OGRN", kUTF8String, 32768);
CATAVRegister ogrnipAttribute("1.2.643.100.5", L"OGRNIP", kUTF8String, 32768);
CATAVRegister snilsAttribute("1.2.643.100.3", L"SNILS", kUTF8String, 32768);
CATAVRegister innAttribute("1.2.643.3.131.1.1", L"INN", kUTF8String, 32768);
CATAVRegister streetAddressAttribute("2.5.4.9", L"STREET", kUTF8String, 32768);
CATAVRegister domainComponentAttribute("0.9.2342.19200300.100.1.25", L"DC", kIA5String, 32768);
CATAVRegister unstructuredNameAttribute("1.2.840.113549.1.9.2", L"UnstructuredName", kUTF8String, 32768);
CATAVRegister PostalCodeAttribute("2.5.4.17", L"PostalCode", kUTF8String, 32768);

namespace {

// Whether bytes are exactly one DER element: a tag, a definite length in its shortest form, and the
// contents, with nothing after them.
bool IsOneDerElement(const CBlob &bytes) {
    const unsigned char *p = bytes.pbData();
    const unsigned long size = bytes.cbData();
    unsigned long at = 0;
    if (size == 0) return false;
    if ((p[at++] & 0x1F) == 0x1F) {
        do {
            if (at == size) return false;
        } while ((p[at++] & 0x80) != 0);
    }
    if (at == size) return false;
    unsigned long length = p[at++];
    if (length == 0x80) return false;
    if (length > 0x80) {
        const unsigned long octets = length & 0x7F;
        if (octets > 4 || size - at < octets || p[at] == 0) return false;
        length = 0;
        for (unsigned long i = 0; i < octets; ++i) length = length << 8 | p[at++];
        if (length < 0x80) return false;
    }
    return size - at == length;
}

bool IsPrintable(wchar_t c) {
    return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z') || (c >= L'0' && c <= L'9') ||
           std::wcschr(L" '()+,-./:=?", c) != nullptr;
}

int EncodeNarrow(ASN1CTXT *ctxt, const wchar_t *text, ASN1TagType tag) {
    const std::string narrow = tostring(text);
    return xe_charstr(ctxt, narrow.c_str(), ASN1EXPL, tag);
}

int EncodeUTF8(ASN1CTXT *ctxt, const wchar_t *text) {
    size_t size = 1;
    for (const wchar_t *c = text; *c != 0; ++c) {
        const int octets = rtUTF8CharSize(*c);
        if (octets <= 0) ATL::AtlThrow(kCodecFailure);
        size += static_cast<size_t>(octets);
    }
    auto *block = CheckedAlloc<ASN1OCTET>(rtMemHeapAlloc(ctxt, size));
    if (rtWCSToUTF8(ctxt, text, block, size) < 0) ATL::AtlThrow(kCodecFailure);
    return xe_charstr(ctxt, reinterpret_cast<const char *>(block), ASN1EXPL, ASN1UNIV_UTF8STR);
}

int EncodeBMP(ASN1CTXT *ctxt, const wchar_t *text) {
    const size_t count = std::wcslen(text);
    Asn116BitCharString string{static_cast<ASN1UINT>(count), nullptr};
    string.data = CheckedAlloc<ASN116BITCHAR>(rtMemHeapAlloc(ctxt, (count + 1) * sizeof(ASN116BITCHAR)));
    for (size_t i = 0; i < count; ++i) string.data[i] = static_cast<ASN116BITCHAR>(text[i]);
    return xe_16BitCharStr(ctxt, &string, ASN1EXPL, ASN1UNIV_BMPSTR);
}

int EncodeUniversal(ASN1CTXT *ctxt, const wchar_t *text) {
    Asn132BitCharString string{};
    if (rtWCSToUCSString(ctxt, text, &string) == nullptr) ATL::AtlThrow(kCodecMemory);
    return xe_32BitCharStr(ctxt, &string, ASN1EXPL, ASN1UNIV_UNIVERSALSTR);
}

// Each code unit one character; a zero unit would cut the text short, so it is refused.
template <class Units>
CWStringProxy WideFromUnits(const Units &string) {
    std::wstring text;
    for (ASN1UINT i = 0; i < string.nchars; ++i) {
        if (string.data[i] == 0) ATL::AtlThrow(kCodecFailure);
        text += static_cast<wchar_t>(string.data[i]);
    }
    return CWStringProxy(text.c_str());
}

void CheckStatus(int status) {
    if (status < 0) ThrowCodecStatus(status);
}

}  // namespace

CAttrValue::CAttrValue() : oid_("") {}
CAttrValue::CAttrValue(const char *oid) : oid_(oid) {}
CAttrValue::CAttrValue(const char *oid, const CBlob &value) : oid_(oid), value_(value) {}
CAttrValue::CAttrValue(const CAttrValue &other) = default;
CAttrValue &CAttrValue::operator=(const CAttrValue &other) = default;
CAttrValue::~CAttrValue() = default;

bool operator==(const CAttrValue &a, const CAttrValue &b) {
    return std::strcmp(a.get_oid(), b.get_oid()) == 0 && a.get_value() == b.get_value();
}
bool operator!=(const CAttrValue &a, const CAttrValue &b) { return !(a == b); }

CATAVRegister::CATAVRegister(const char *oid, const wchar_t *name, StringType type, unsigned long maxLength)
    : oid_(oid != nullptr ? oid : ""), name_(name != nullptr ? name : L""), type_(type), maxLength_(maxLength) {
    registered_.push_back(*this);
}

CATAVRegister::List::const_iterator CATAVRegister::find(const char *oid) {
    if (oid == nullptr) return end();
    return std::find_if(registered_.cbegin(), registered_.cend(),
                        [&](const CATAVRegister &entry) { return entry.oid_ == oid; });
}

CATAVRegister::List::const_iterator CATAVRegister::find(const wchar_t *name) {
    if (name == nullptr) return end();
    return std::find_if(registered_.cbegin(), registered_.cend(),
                        [&](const CATAVRegister &entry) { return entry.name_ == name; });
}

std::wstring CATAVRegister::typeToStr(const char *oid) {
    const auto entry = find(oid);
    return entry != end() ? entry->name_ : towstring(oid);
}

std::string CATAVRegister::typeFromStr(const wchar_t *text) {
    const auto entry = find(text);
    return entry != end() ? entry->oid_ : tostring(text);
}

std::wstring CATAVRegister::valueToStr(const char *oid, const CBlob &value) {
    if (find(oid) != end()) return decodeCharString(value).c_str();
    return L"#" + towstring(value.writeToHexString(0).c_str());
}

CBlob CATAVRegister::valueFromStr(const char *oid, const wchar_t *text, StringType type) {
    if (text == nullptr) ATL::AtlThrow(E_INVALIDARG);
    const auto entry = find(oid);
    if (entry != end()) {
        if (std::wcslen(text) > entry->maxLength_) ATL::AtlThrow(E_INVALIDARG);
        return encodeCharString(text, type == kStringOfRegister ? entry->type_ : type);
    }
    // The first character, normally "#", is not looked at.
    CBlob value;
    if (*text != 0) value.readFromHexString(tostring(text + 1).c_str());
    if (!IsOneDerElement(value)) ATL::AtlThrow(E_INVALIDARG);
    return CBlob(value.pbData(), value.cbData());
}

CAttributeTypeAndValue CATAVRegister::makeATAV(const wchar_t *type, const wchar_t *value, StringType stringType) {
    const std::string oid = typeFromStr(type);
    return CAttributeTypeAndValue(oid.c_str(), valueFromStr(oid.c_str(), value, stringType));
}

CAttributeTypeAndValue CATAVRegister::makeATAV(const wchar_t *text, StringType stringType) {
    if (text == nullptr) ATL::AtlThrow(E_INVALIDARG);
    const wchar_t *equals = std::wcschr(text, L'=');
    if (equals == nullptr) ATL::AtlThrow(E_INVALIDARG);
    const std::wstring type(text, equals);
    return makeATAV(type.c_str(), equals + 1, stringType);
}

CAttributeTypeAndValue::CAttributeTypeAndValue() : type_("") {}
CAttributeTypeAndValue::CAttributeTypeAndValue(const CAttrValue &value)
    : type_(value.get_oid()), value_(value.get_value()) {}
CAttributeTypeAndValue::CAttributeTypeAndValue(const char *oid, const CBlob &value) : type_(oid), value_(value) {}
CAttributeTypeAndValue::CAttributeTypeAndValue(const wchar_t *type, const wchar_t *value, StringType stringType)
    : CAttributeTypeAndValue(CATAVRegister::makeATAV(type, value, stringType)) {}
CAttributeTypeAndValue::CAttributeTypeAndValue(const wchar_t *text, StringType stringType)
    : CAttributeTypeAndValue(CATAVRegister::makeATAV(text, stringType)) {}
CAttributeTypeAndValue::CAttributeTypeAndValue(const CAttributeTypeAndValue &other) = default;
CAttributeTypeAndValue &CAttributeTypeAndValue::operator=(const CAttributeTypeAndValue &other) = default;
CAttributeTypeAndValue::~CAttributeTypeAndValue() = default;

CWStringProxy CAttributeTypeAndValue::get_type_str() const {
    return CWStringProxy(CATAVRegister::typeToStr(get_type()).c_str());
}

CWStringProxy CAttributeTypeAndValue::get_value_str() const {
    return CWStringProxy(CATAVRegister::valueToStr(get_type(), value_).c_str());
}

void CAttributeTypeAndValue::put_type(const char *oid) { type_ = CStringProxy(oid); }

void CAttributeTypeAndValue::put_type_str(const wchar_t *type) {
    type_ = CStringProxy(CATAVRegister::typeFromStr(type).c_str());
}

void CAttributeTypeAndValue::put_value(const CBlob &value) { value_ = value; }

void CAttributeTypeAndValue::put_value_str(const wchar_t *value, StringType stringType) {
    value_ = CATAVRegister::valueFromStr(get_type(), value, stringType);
}

CWStringProxy CAttributeTypeAndValue::toString() const {
    const std::wstring text = std::wstring(get_type_str().c_str()) + L"=" + get_value_str().c_str();
    return CWStringProxy(text.c_str());
}

void CAttributeTypeAndValue::fromString(const wchar_t *text, StringType stringType) {
    *this = CATAVRegister::makeATAV(text, stringType);
}

CBlob CAttributeTypeAndValue::encode() const { return asn1Encode<ASN1T_AttributeTypeAndValue_traits>(*this); }

void CAttributeTypeAndValue::decode(const CBlob &der) { asn1Decode<ASN1T_AttributeTypeAndValue_traits>(der, *this); }

bool operator==(const CAttributeTypeAndValue &a, const CAttributeTypeAndValue &b) {
    return std::strcmp(a.get_type(), b.get_type()) == 0 && a.get_value() == b.get_value();
}
bool operator!=(const CAttributeTypeAndValue &a, const CAttributeTypeAndValue &b) { return !(a == b); }

bool operator==(const CAttributeTypeAndValueSet &a, const CAttributeTypeAndValueSet &b) {
    if (a.size() != b.size()) return false;
    // Each element of a pairs with a distinct equal element of b: duplicates count.
    std::vector<bool> used(b.size(), false);
    for (const CAttributeTypeAndValue &element : a) {
        size_t i = 0;
        auto match = b.begin();
        for (; match != b.end(); ++match, ++i)
            if (!used[i] && *match == element) break;
        if (match == b.end()) return false;
        used[i] = true;
    }
    return true;
}
bool operator!=(const CAttributeTypeAndValueSet &a, const CAttributeTypeAndValueSet &b) { return !(a == b); }

CAttrStringValue::CAttrStringValue(const char *oid, const char *text)
    : CAttrStringValue(oid, towstring(text).c_str()) {}

CAttrStringValue::CAttrStringValue(const char *oid, const wchar_t *text)
    : CAttrValue(oid, CATAVRegister::valueFromStr(oid, text, kStringOfRegister)) {}

#define ZT_PKI_NAME_ATTRIBUTE(Class, oid) \
    Class::Class(const char *text) : CAttrStringValue(oid, text) {}
ZT_PKI_NAME_ATTRIBUTE(CAttrCommonName, "2.5.4.3")
ZT_PKI_NAME_ATTRIBUTE(CAttrSurname, "2.5.4.4")
ZT_PKI_NAME_ATTRIBUTE(CAttrCountry, "2.5.4.6")
ZT_PKI_NAME_ATTRIBUTE(CAttrLocality, "2.5.4.7")
ZT_PKI_NAME_ATTRIBUTE(CAttrStateOrProvinceName, "2.5.4.8")
ZT_PKI_NAME_ATTRIBUTE(CAttrOrganizationName, "2.5.4.10")
ZT_PKI_NAME_ATTRIBUTE(CAttrOrganizationalUnitName, "2.5.4.11")
ZT_PKI_NAME_ATTRIBUTE(CAttrTitle, "2.5.4.12")
ZT_PKI_NAME_ATTRIBUTE(CAttrGivenName, "2.5.4.42")
ZT_PKI_NAME_ATTRIBUTE(CAttrInitials, "2.5.4.43")
ZT_PKI_NAME_ATTRIBUTE(CAttrPseudonym, "2.5.4.65")
ZT_PKI_NAME_ATTRIBUTE(CAttrEmailAddress, "1.2.840.113549.1.9.1")
#undef ZT_PKI_NAME_ATTRIBUTE

CBlob encodeCharString(const wchar_t *text, StringType type) {
    if (text == nullptr) ATL::AtlThrow(E_INVALIDARG);
    switch (type) {
    case kPrintableString:
        if (!std::all_of(text, text + std::wcslen(text), IsPrintable)) ATL::AtlThrow(E_INVALIDARG);
        break;
    case kIA5String:
        if (!std::all_of(text, text + std::wcslen(text), [](wchar_t c) { return c >= 0 && c <= 0x7F; }))
            ATL::AtlThrow(E_INVALIDARG);
        break;
    case kBMPString:
        // No surrogate pairs are formed, and cutting a character to 16 bits would write another one.
        if (!std::all_of(text, text + std::wcslen(text), [](wchar_t c) { return c >= 0 && c <= 0xFFFF; }))
            ATL::AtlThrow(E_INVALIDARG);
        break;
    default:
        break;
    }
    ASN1BEREncodeBuffer encoder;
    if (encoder.init() != 0) ATL::AtlThrow(kCodecFailure);
    ASN1CTXT *ctxt = encoder.getCtxtPtr();
    int length = 0;
    switch (type) {
    case kUTF8String:
        length = EncodeUTF8(ctxt, text);
        break;
    case kPrintableString:
        length = EncodeNarrow(ctxt, text, ASN1UNIV_PRINTABLESTR);
        break;
    case kTeletexString:
        length = EncodeNarrow(ctxt, text, ASN1UNIV_TELETEXSTR);
        break;
    case kIA5String:
        length = EncodeNarrow(ctxt, text, ASN1UNIV_IA5STR);
        break;
    case kBMPString:
        length = EncodeBMP(ctxt, text);
        break;
    case kUniversalString:
        length = EncodeUniversal(ctxt, text);
        break;
    default:
        ATL::AtlThrow(kCodecFailure);
    }
    CheckStatus(length);
    return CBlob(encoder.getMsgPtr(), static_cast<unsigned long>(length));
}

CWStringProxy decodeCharString(const CBlob &der) {
    ASN1BERDecodeBuffer decoder(der.pbData(), der.cbData());
    CheckStatus(decoder.init());
    ASN1CTXT *ctxt = decoder.getCtxtPtr();
    ASN1TagType tag = 0;
    int length = 0;
    CheckStatus(xd_tag_len(ctxt, &tag, &length, 0));
    const char *narrow = nullptr;
    switch (tag) {
    case ASN1UNIV_UTF8STR: {
        CheckStatus(xd_charstrNoNul(ctxt, &narrow, ASN1EXPL, ASN1UNIV_UTF8STR, 0, "UTF8String"));
        CWStringProxy wide(nullptr);
        ASN1UTF8String_traits::get(narrow, wide);
        return wide;
    }
    case ASN1UNIV_NUMERICSTR:
    case ASN1UNIV_PRINTABLESTR:
    case ASN1UNIV_TELETEXSTR:
    case ASN1UNIV_IA5STR:
        CheckStatus(xd_charstrNoNul(ctxt, &narrow, ASN1EXPL, tag, 0, "DirectoryString"));
        return CWStringProxy(towstring(narrow).c_str());
    case ASN1UNIV_UNIVERSALSTR: {
        Asn132BitCharString string{};
        CheckStatus(xd_32BitCharStr(ctxt, &string, ASN1EXPL, ASN1UNIV_UNIVERSALSTR, 0));
        return WideFromUnits(string);
    }
    case ASN1UNIV_BMPSTR: {
        Asn116BitCharString string{};
        CheckStatus(xd_16BitCharStr(ctxt, &string, ASN1EXPL, ASN1UNIV_BMPSTR, 0));
        return WideFromUnits(string);
    }
    default:
        ATL::AtlThrow(kCodecFailure);
    }
}

void ASN1T_AttributeTypeAndValue_traits::set(ASN1CTXT *ctxt, ASN1_T &out, const CAttributeTypeAndValue &in) {
    ctxt_handle scratch;
    if (!scratch.init()) ATL::AtlThrow(kCodecMemory);
    asn1data::ASN1T_AttributeTypeAndValue built;
    ASN1TObjId_traits::set(scratch.get(), built.type, in.get_type());
    Asn1TObject_traits::set(scratch.get(), built.value, in.get_value());
    if (asn1data::asn1DTC_AttributeTypeAndValue(scratch.get(), &built) != 0) ATL::AtlThrow(kCodecFailure);
    copy(ctxt, built, out);
}

void ASN1T_AttributeTypeAndValue_traits::get(const ASN1_T &in, CAttributeTypeAndValue &out) {
    CStringProxy type(nullptr);
    ASN1TObjId_traits::get(in.type, type);
    CBlob value;
    Asn1TObject_traits::get(in.value, value);
    out.put_type(type.c_str());
    out.put_value(value);
}

ZT_PKI_TRAITS_CODEC(ASN1T_AttributeTypeAndValue_traits, AttributeTypeAndValue)

template CBlob asn1Encode<ASN1T_AttributeTypeAndValue_traits, CAttributeTypeAndValue>(const CAttributeTypeAndValue &);
template void asn1Decode<ASN1T_AttributeTypeAndValue_traits, CAttributeTypeAndValue>(const CBlob &,
                                                                                     CAttributeTypeAndValue &);

}  // namespace Korvel::ASN1
