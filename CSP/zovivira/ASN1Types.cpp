// Attributes, the register of name attribute types with the text of their values, and distinguished
// names with their text forms, encoding and comparison.
#include "zovivira/ASN1Types.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <cwchar>
#include <vector>

#include <asn1rt/scoped_context.h>
#include <winapi/errors.h>

#include "zovivira/ASN1Traits.h"
#include "zovivira/ASN1Util.h"
#include "zovivira/exceptions.h"

namespace {

constexpr unsigned long kNoPosition = CACMPT_ATAVRegister::kNoPosition;
constexpr unsigned long long kMaxValueLength = 32768;
constexpr DWORD kNotImplemented = static_cast<DWORD>(E_NOTIMPL);
const wchar_t kWhiteSpace[] = L" \t\n\r";
// A value holding one of these is written quoted. The backslash is among them because the reader
// drops unquoted backslashes, so an unquoted one would not survive text and back.
const wchar_t kQuotedCharacters[] = L",+=\"<>#;\n\\";

bool IsWhite(wchar_t c) { return c != L'\0' && std::wcschr(kWhiteSpace, c) != nullptr; }

[[noreturn]] void ThrowRuntime(ASN1CTXT *ctxt) { throw Asn1Exception(Asn1RuntimeErrorText(*ctxt), __FILE__, __LINE__); }

void CheckOid(const std::string &oid) {
    for (char c : oid)
        if (!(c == '.' || (c >= '0' && c <= '9')))
            throw CAException("attribute type oid format is invalid", __FILE__, __LINE__);
}

bool IsDottedOid(const std::wstring &text) {
    return std::all_of(text.begin(), text.end(), [](wchar_t c) { return c == L'.' || (c >= L'0' && c <= L'9'); });
}

bool EqualIgnoringCase(const std::wstring &a, const std::wstring &b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        const auto upper = [](wchar_t c) { return c >= 0 && c < 128 ? static_cast<wchar_t>(std::toupper(c)) : c; };
        if (upper(a[i]) != upper(b[i])) return false;
    }
    return true;
}

// The terminators of a value: the RDN separators the flags choose, then "+" unless it is off.
std::wstring ValueTerminators(unsigned flags) {
    std::wstring terminators;
    if (flags & CERT_NAME_STR_CRLF_FLAG)
        terminators = L"\r\n";
    else if (flags & CERT_NAME_STR_SEMICOLON_FLAG)
        terminators = L";";
    else if (flags & CERT_NAME_STR_COMMA_FLAG)
        terminators = L",";
    else
        terminators = L",;";
    if (!(flags & CERT_NAME_STR_NO_PLUS_FLAG)) terminators += L'+';
    return terminators;
}

std::wstring RdnSeparators(unsigned flags) {
    std::wstring terminators = ValueTerminators(flags | CERT_NAME_STR_NO_PLUS_FLAG);
    return terminators;
}

bool IsHexDigit(wchar_t c) { return (c >= L'0' && c <= L'9') || (c >= L'a' && c <= L'f') || (c >= L'A' && c <= L'F'); }

// The "#" form: hexadecimal digits, white space allowed, an even and non-zero number of digits.
bool ReadHexForm(const std::wstring &raw, CACMPT_BLOB &bytes) {
    if (raw.size() < 2 || raw[0] != L'#') return false;
    std::string digits;
    for (size_t i = 1; i < raw.size(); ++i) {
        if (IsHexDigit(raw[i]))
            digits += static_cast<char>(raw[i]);
        else if (!IsWhite(raw[i]))
            return false;
    }
    if (digits.empty() || digits.size() % 2 != 0) return false;
    bytes.readFromHexString(digits.c_str());
    return true;
}

CACMPT_BLOB EncodeValue(const std::wstring &value, CACMPT_StringType type) {
    ASN1ScopedContext ctxt;
    if (!ctxt.ready()) throw CAException("Cannot initialize context.", __FILE__, __LINE__);
    if (xe_setp(ctxt.get(), nullptr, 0) != 0) ThrowRuntime(ctxt.get());
    int length = 0;
    switch (type) {
    case CACMPT_UTF8String: {
        size_t size = 1;
        for (wchar_t c : value) size += static_cast<size_t>(rtUTF8CharSize(c));
        auto *utf8 = static_cast<ASN1OCTET *>(rtMemHeapAlloc(ctxt.get(), size));
        if (utf8 == nullptr) throw CAException("out of memory", __FILE__, __LINE__);
        if (rtWCSToUTF8(ctxt.get(), value.c_str(), utf8, size) < 0)
            throw CAException("invalid string", __FILE__, __LINE__);
        length = xe_charstr(ctxt.get(), reinterpret_cast<const char *>(utf8), ASN1EXPL, ASN1UNIV_UTF8STR);
        break;
    }
    case CACMPT_PrintableString:
    case CACMPT_TeletexString:
    case CACMPT_IA5String:
    case CACMPT_NumericString: {
        static const ASN1TagType tags[] = {
            0, 0, ASN1UNIV_PRINTABLESTR, ASN1UNIV_TELETEXSTR, 0, ASN1UNIV_IA5STR, 0, ASN1UNIV_NUMERICSTR};
        const std::string narrow = tostring(value.c_str());
        length = xe_charstr(ctxt.get(), narrow.c_str(), ASN1EXPL, tags[type]);
        break;
    }
    case CACMPT_BMPString: {
        // one 16-bit unit per character, no surrogate pairs
        Asn116BitCharString units{static_cast<ASN1UINT>(value.size()), asn1NewArray(ctxt.get(), value.size() + 1)};
        for (size_t i = 0; i < value.size(); ++i) units.data[i] = static_cast<ASN116BITCHAR>(value[i] & 0xFFFF);
        length = xe_16BitCharStr(ctxt.get(), &units, ASN1EXPL, ASN1UNIV_BMPSTR);
        break;
    }
    case CACMPT_UniversalString: {
        Asn132BitCharString chars{};
        if (rtWCSToUCSString(ctxt.get(), value.c_str(), &chars) == nullptr)
            throw CAException("out of memory", __FILE__, __LINE__);
        length = xe_32BitCharStr(ctxt.get(), &chars, ASN1EXPL, ASN1UNIV_UNIVERSALSTR);
        break;
    }
    default:
        throw CAException("Unsupported string type", __FILE__, __LINE__);
    }
    if (length < 0) ThrowRuntime(ctxt.get());
    return CACMPT_BLOB(xe_getp(ctxt.get()), static_cast<unsigned>(length));
}

std::wstring Utf8ToWide(ASN1CTXT *ctxt, const char *utf8) {
    const int count = rtUTF8ToWCS(ctxt, reinterpret_cast<const ASN1OCTET *>(utf8), nullptr, 0);
    if (count < 0) ThrowRuntime(ctxt);
    std::vector<wchar_t> wide(static_cast<size_t>(count) + 1);
    if (rtUTF8ToWCS(ctxt, reinterpret_cast<const ASN1OCTET *>(utf8), wide.data(), wide.size()) < 0) ThrowRuntime(ctxt);
    return std::wstring(wide.data(), static_cast<size_t>(count));
}

std::wstring PostalAddressToStr(const CACMPT_BLOB &value) {
    ASN1BERDecodeBuffer buffer(value.data, value.length);
    asn1data::ASN1T_PostalAddress address;
    asn1data::ASN1C_PostalAddress control(buffer, address);
    if (control.Decode() != 0) ThrowRuntime(buffer.getCtxtPtr());
    std::wstring text;
    for (const Asn1RTDListNode *node = address.head; node != nullptr; node = node->next) {
        const auto *line = static_cast<const asn1data::ASN1T_PostalAddress_element *>(node->data);
        if (line->t == T__postalCode_Type_printableString)
            text += towstring(line->u.printableString);
        else if (line->t == T__postalCode_Type_utf8String)
            text += Utf8ToWide(buffer.getCtxtPtr(), line->u.utf8String);
        else
            throw CAException("Unsupported string type in PostalAddres", __FILE__, __LINE__);
    }
    return text;
}

}  // namespace

// ---- attributes ----

void CACMPT_Attribute::add(const CACMPT_BLOB &value) { values.emplace_back(type, value); }

CACMPT_BLOB CACMPT_Attribute::encode() const {
    return asn1Encode<asn1data::ASN1T_Attribute, ASN1T_Attribute_traits, CACMPT_Attribute>(*this);
}

void CACMPT_Attributes::Delete(const std::string &oid) {
    auto found = std::find_if(begin(), end(), [&](const CACMPT_Attribute &a) { return a.type == oid; });
    if (found != end()) erase(found);
}

CACMPT_Attributes CRYPTToCACMPTAttributes(const CRYPT_ATTRIBUTES *attrs) {
    CACMPT_Attributes result;
    for (DWORD i = 0; i < attrs->cAttr; ++i) {
        const CRYPT_ATTRIBUTE &in = attrs->rgAttr[i];
        CACMPT_Attribute attribute(in.pszObjId != nullptr ? in.pszObjId : "");
        for (DWORD j = 0; j < in.cValue; ++j) {
            CACMPT_BLOB value;
            value.assign(in.rgValue[j].pbData, in.rgValue[j].cbData);
            attribute.add(value);
        }
        result.push_back(attribute);
    }
    return result;
}

CACMPT_AttrContentType::CACMPT_AttrContentType(const std::string &contentOid) : contentType(contentOid) {
    type = "1.2.840.113549.1.9.3";
    encode();
}

void CACMPT_AttrContentType::encode() { value = asn1Encode<ASN1TObjId, ASN1TObjId_traits, std::string>(contentType); }

CACMPT_AttrMessageDigest::CACMPT_AttrMessageDigest() { type = "1.2.840.113549.1.9.4"; }

void CACMPT_AttrMessageDigest::encode() { value = toOctetString(digest); }

// ---- the register ----

CACMPT_ATAVRegister::List &CACMPT_ATAVRegister::registered_() {
    static List list;
    return list;
}

CACMPT_ATAVRegister::CACMPT_ATAVRegister(const char *oid, const wchar_t *shortName, CACMPT_StringType stringType,
                                         unsigned long long maxLength)
    : oid(oid), shortName(shortName), stringType(stringType), maxLength(maxLength) {
    registered_().push_back(*this);
}

CACMPT_ATAVRegister::CACMPT_ATAVRegister(const char *oid, const wchar_t *shortName, const wchar_t *altName,
                                         CACMPT_StringType stringType, unsigned long long maxLength)
    : oid(oid), shortName(shortName), altName(altName), stringType(stringType), maxLength(maxLength) {
    registered_().push_back(*this);
}

CACMPT_ATAVRegister::CACMPT_ATAVRegister(const char *oid, const wchar_t *shortName, CACMPT_StringType stringType,
                                         CACMPT_StringType fallbackStringType, unsigned long long maxLength)
    : oid(oid),
      shortName(shortName),
      stringType(stringType),
      fallbackStringType(fallbackStringType),
      maxLength(maxLength) {
    registered_().push_back(*this);
}

namespace {

// Built at load in this order; the entry for unregistered types comes last.
const CACMPT_ATAVRegister commonNameAttribute("2.5.4.3", L"CN", CACMPT_UTF8String, kMaxValueLength);
const CACMPT_ATAVRegister countryNameAttribute("2.5.4.6", L"C", CACMPT_PrintableString, kMaxValueLength);
const CACMPT_ATAVRegister localityNameAttribute("2.5.4.7", L"L", CACMPT_UTF8String, kMaxValueLength);
const CACMPT_ATAVRegister stateOrProvinceNameAttribute("2.5.4.8", L"S", L"ST", CACMPT_UTF8String, kMaxValueLength);
const CACMPT_ATAVRegister emailAddressAttribute("1.2.840.113549.1.9.1", L"E", L"Email", CACMPT_IA5String,
                                                kMaxValueLength);
const CACMPT_ATAVRegister organizationNameAttribute("2.5.4.10", L"O", CACMPT_UTF8String, kMaxValueLength);
const CACMPT_ATAVRegister organizationUnitNameAttribute("2.5.4.11", L"OU", CACMPT_UTF8String, kMaxValueLength);
const CACMPT_ATAVRegister titleAttribute("2.5.4.12", L"T", L"Title", CACMPT_UTF8String, kMaxValueLength);
const CACMPT_ATAVRegister givenNameAttribute("2.5.4.42", L"G", L"GivenName", CACMPT_UTF8String, kMaxValueLength);
const CACMPT_ATAVRegister initialsAttribute("2.5.4.43", L"I", L"Initials", CACMPT_UTF8String, kMaxValueLength);
const CACMPT_ATAVRegister surnameAttribute("2.5.4.4", L"SN", CACMPT_UTF8String, kMaxValueLength);
const CACMPT_ATAVRegister pseudonymAttribute("2.5.4.65", L"PS", CACMPT_UTF8String, kMaxValueLength);
// IA5String, the attribute's syntax: a UTF8String would fail the attribute set's check at encoding
const CACMPT_ATAVRegister domainComponentAttribute("0.9.2342.19200300.100.1.25", L"DC", CACMPT_IA5String,
                                                   kMaxValueLength);
const CACMPT_ATAVRegister streetAddressAttribute("2.5.4.9", L"STREET", CACMPT_UTF8String, kMaxValueLength);
const CACMPT_ATAVRegister x21AddressAttribute("2.5.4.24", L"", CACMPT_NumericString, kMaxValueLength);
const CACMPT_ATAVRegister OGRNAttribute("1.2.643.100.1", L"OGRN", CACMPT_NumericString, kMaxValueLength);
const CACMPT_ATAVRegister OGRNIPAttribute("1.2.643.100.5", L"OGRNIP", CACMPT_NumericString, kMaxValueLength);
const CACMPT_ATAVRegister INNAttribute("1.2.643.3.131.1.1", L"INN", CACMPT_NumericString, kMaxValueLength);
const CACMPT_ATAVRegister SNILSAttribute("1.2.643.100.3", L"SNILS", CACMPT_NumericString, kMaxValueLength);
const CACMPT_ATAVRegister UnstructuredNameAttribute("1.2.840.113549.1.9.2", L"UnstructuredName", CACMPT_UTF8String,
                                                    kMaxValueLength);
const CACMPT_ATAVRegister PostalAddressAttribute("2.5.4.16", L"PostalAddress", CACMPT_UTF8String, kMaxValueLength);
const CACMPT_ATAVRegister PostalCodeAttribute("2.5.4.17", L"PostalCode", CACMPT_UTF8String, kMaxValueLength);
const CACMPT_ATAVRegister defaultAttribute("", L"", CACMPT_PrintableString, CACMPT_UTF8String, kMaxValueLength);

}  // namespace

const CACMPT_ATAVRegister::List &CACMPT_ATAVRegister::registered() { return registered_(); }

const CACMPT_ATAVRegister &CACMPT_ATAVRegister::defaultEntry() { return registered_().back(); }

CACMPT_ATAVRegister::Position CACMPT_ATAVRegister::find(const std::string &oid) {
    const List &list = registered_();
    return std::find_if(list.begin(), list.end(), [&](const CACMPT_ATAVRegister &e) { return e.oid == oid; });
}

CACMPT_ATAVRegister::Position CACMPT_ATAVRegister::find(const std::wstring &name) {
    const List &list = registered_();
    return std::find_if(list.begin(), list.end(), [&](const CACMPT_ATAVRegister &e) {
        return EqualIgnoringCase(e.shortName, name) || (!e.altName.empty() && EqualIgnoringCase(e.altName, name));
    });
}

std::wstring CACMPT_ATAVRegister::typeToStr(const std::string &oid) {
    const Position found = find(oid);
    return found != registered_().end() ? found->shortName : towstring(oid.c_str());
}

std::string CACMPT_ATAVRegister::typeFromStr(const std::wstring &text) {
    std::wstring rest = text;
    if (rest.size() >= 5 && rest.compare(0, 4, L"OID.") == 0) rest.erase(0, 4);
    const Position found = find(rest);
    return found != registered_().end() ? found->oid : tostring(rest.c_str());
}

CACMPT_StringType CACMPT_ATAVRegister::typeForString(const std::wstring &value) const {
    if (fallbackStringType != CACMPT_DefaultStringType && !CanEncodeStringInStringType(value, stringType, nullptr))
        return fallbackStringType;
    return stringType;
}

bool CACMPT_ATAVRegister::CanEncodeStringInStringType(const std::wstring &text, CACMPT_StringType type,
                                                      unsigned long *badIndex) {
    if (badIndex != nullptr) *badIndex = kNoPosition;
    if (text.empty()) return true;
    const auto accepts = [type](wchar_t c) {
        switch (type) {
        case CACMPT_UTF8String:
        case CACMPT_BMPString:
        case CACMPT_UniversalString:
            return true;
        case CACMPT_PrintableString:
            return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z') || (c >= L'0' && c <= L'9') ||
                   (c != L'\0' && std::wcschr(L" '()+,-./:=?", c) != nullptr);
        case CACMPT_IA5String:
            return c >= 0 && c < 0x80;
        case CACMPT_NumericString:
            return (c >= L'0' && c <= L'9') || c == L' ';
        default:
            ZT_THROW_CRYPT(kNotImplemented);
        }
    };
    for (size_t i = 0; i < text.size(); ++i) {
        if (!accepts(text[i])) {
            if (badIndex != nullptr) *badIndex = i;
            return false;
        }
    }
    return true;
}

unsigned long CACMPT_ATAVRegister::ScanString(const std::wstring &text, unsigned long pos, const wchar_t *terminators,
                                              bool noQuoting, ScanState &state, std::wstring *out) {
    if (out != nullptr) out->clear();
    state = ScanPlain;
    unsigned long quote = kNoPosition;
    for (unsigned long i = pos; i < text.size(); ++i) {
        const wchar_t c = text[i];
        if (state == ScanPlain) {
            if (c == L'"' && !noQuoting) {
                state = ScanQuoted;
                quote = i;
                continue;
            }
            if (c != L'\0' && std::wcschr(terminators, c) != nullptr) {
                // only the one character before it can protect a terminator
                if (i == 0 || text[i - 1] != L'\\') {
                    state = ScanTerminated;
                    return i;
                }
            }
            if (c != L'\\' && out != nullptr) *out += c;
        } else {
            if (c == L'"') {
                if (i + 1 < text.size() && text[i + 1] == L'"') {
                    if (out != nullptr) *out += L'"';
                    ++i;
                } else {
                    state = ScanPlain;
                }
                continue;
            }
            if (out != nullptr) *out += c;
        }
    }
    return state == ScanQuoted ? quote : kNoPosition;
}

unsigned long CACMPT_ATAVRegister::SkipWhitespace(const std::wstring &text, unsigned long &pos) {
    while (pos < text.size() && IsWhite(text[pos])) ++pos;
    if (pos >= text.size()) pos = kNoPosition;
    return pos;
}

std::wstring CACMPT_ATAVRegister::TrimWhitespace(const std::wstring &text) {
    const size_t first = text.find_first_not_of(kWhiteSpace);
    if (first == std::wstring::npos) return std::wstring();
    const size_t last = text.find_last_not_of(kWhiteSpace);
    return text.substr(first, last - first + 1);
}

CACMPT_BLOB CACMPT_ATAVRegister::valueFromStr(const std::string &oid, const std::wstring &text, unsigned long &pos,
                                              CACMPT_StringType type, unsigned flags) {
    const std::wstring terminators = ValueTerminators(flags);
    const bool noQuoting = (flags & CERT_NAME_STR_NO_QUOTING_FLAG) != 0;
    ScanState state;
    const unsigned long end = ScanString(text, pos, terminators.c_str(), noQuoting, state, nullptr);
    if (state == ScanQuoted) {
        pos = end;
        ZT_THROW_CRYPT(CRYPT_E_INVALID_X500_STRING);
    }
    const size_t stop = end == kNoPosition ? text.size() : end;
    const std::wstring raw = TrimWhitespace(pos < stop ? text.substr(pos, stop - pos) : std::wstring());
    if (raw.empty()) {
        pos = end;
        ZT_THROW_CRYPT(CRYPT_E_INVALID_X500_STRING);
    }

    CACMPT_BLOB bytes;
    if (ReadHexForm(raw, bytes)) {
        pos = end;
        return toOctetString(bytes);
    }

    const Position found = find(oid);
    const CACMPT_ATAVRegister &entry = found != registered_().end() ? *found : defaultEntry();
    std::wstring value;
    ScanString(raw, 0, L"", noQuoting, state, &value);
    if (value.size() > entry.maxLength) ZT_THROW_CRYPT(CRYPT_E_INVALID_X500_STRING);

    CACMPT_StringType chosen = type != CACMPT_DefaultStringType ? type : entry.typeForString(value);
    if (chosen == CACMPT_BMPString && (flags & CERT_NAME_STR_ENABLE_UTF8_UNICODE_FLAG)) chosen = CACMPT_UTF8String;

    unsigned long bad = kNoPosition;
    if (!CanEncodeStringInStringType(value, chosen, &bad)) {
        const size_t at = text.find(value[bad], pos);
        pos = at == std::wstring::npos ? kNoPosition : at;
        switch (chosen) {
        case CACMPT_NumericString:
            ZT_THROW_CRYPT(CRYPT_E_INVALID_NUMERIC_STRING);
        case CACMPT_PrintableString:
            ZT_THROW_CRYPT(CRYPT_E_INVALID_PRINTABLE_STRING);
        case CACMPT_IA5String:
            ZT_THROW_CRYPT(CRYPT_E_INVALID_IA5_STRING);
        default:
            ZT_THROW_CRYPT(CRYPT_E_INVALID_X500_STRING);
        }
    }
    CACMPT_BLOB encoded = EncodeValue(value, chosen);
    pos = end;
    return encoded;
}

CACMPT_BLOB CACMPT_ATAVRegister::valueFromStr(const std::string &oid, const std::wstring &text, CACMPT_StringType type,
                                              unsigned flags) {
    unsigned long pos = 0;
    return valueFromStr(oid, text, pos, type, flags);
}

std::wstring CACMPT_ATAVRegister::valueToStr(const std::string &oid, const CACMPT_BLOB &value) {
    if (find(oid) == registered_().end()) return L"#" + towstring(value.writeToHexString().c_str());

    ASN1ScopedContext ctxt;

    if (!ctxt.ready()) throw CAException("Cannot initialize context.", __FILE__, __LINE__);
    if (xd_setp(ctxt.get(), value.data, value.length) != 0) ThrowRuntime(ctxt.get());
    ASN1TagType tag = 0;
    int length = 0;
    if (xd_tag_len(ctxt.get(), &tag, &length, 0) != 0) ThrowRuntime(ctxt.get());
    switch (tag) {
    case ASN1UNIV_UTF8STR:
    case ASN1UNIV_NUMERICSTR:
    case ASN1UNIV_PRINTABLESTR:
    case ASN1UNIV_TELETEXSTR:
    case ASN1UNIV_IA5STR: {
        const char *text = nullptr;
        if (xd_charstr(ctxt.get(), &text, ASN1EXPL, tag, 0) != 0) ThrowRuntime(ctxt.get());
        return tag == ASN1UNIV_UTF8STR ? Utf8ToWide(ctxt.get(), text) : towstring(text);
    }
    case ASN1UNIV_UNIVERSALSTR: {
        Asn132BitCharString chars{};
        if (xd_32BitCharStr(ctxt.get(), &chars, ASN1EXPL, tag, 0) != 0) ThrowRuntime(ctxt.get());
        std::vector<wchar_t> wide(static_cast<size_t>(chars.nchars) + 1);
        if (rtUCSToWCSString(&chars, wide.data(), wide.size()) == nullptr) ThrowRuntime(ctxt.get());
        return std::wstring(wide.data(), chars.nchars);
    }
    case ASN1UNIV_BMPSTR: {
        Asn116BitCharString units{};
        if (xd_16BitCharStr(ctxt.get(), &units, ASN1EXPL, tag, 0) != 0) ThrowRuntime(ctxt.get());
        return std::wstring(units.data, units.data + units.nchars);
    }
    case ASN1TAG_SEQUENCE:
        return PostalAddressToStr(value);
    default:
        throw CAException("Unsupported string type", __FILE__, __LINE__);
    }
}

CACMPT_AttributeTypeAndValue CACMPT_ATAVRegister::makeATAV(const std::wstring &typeText, const std::wstring &text,
                                                           unsigned long &pos, CACMPT_StringType type, unsigned flags) {
    const std::string oid = typeFromStr(typeText);
    const CACMPT_BLOB value = valueFromStr(oid, text, pos, type, flags);
    return CACMPT_AttributeTypeAndValue(oid, value);
}

CACMPT_AttributeTypeAndValue CACMPT_ATAVRegister::makeATAV(const std::wstring &text, unsigned long &pos,
                                                           CACMPT_StringType type, unsigned flags) {
    unsigned long start = pos;
    if (SkipWhitespace(text, start) == kNoPosition) ZT_THROW_CRYPT(CRYPT_E_INVALID_X500_STRING);
    pos = start;
    const size_t equals = text.find(L'=', pos);
    if (equals == std::wstring::npos || equals == pos) ZT_THROW_CRYPT(CRYPT_E_INVALID_X500_STRING);
    const std::wstring typeText = TrimWhitespace(text.substr(pos, equals - pos));
    if (!IsDottedOid(typeText) && find(typeFromStr(typeText)) == registered_().end())
        ZT_THROW_CRYPT(CRYPT_E_INVALID_X500_STRING);
    pos = static_cast<unsigned long>(equals + 1);
    return makeATAV(typeText, text, pos, type, flags);
}

// ---- distinguished names ----

CACMPT_AttributeTypeAndValue::CACMPT_AttributeTypeAndValue(const CACMPT_AttrValue &value)
    : type(value.type), value(value.value) {
    CheckOid(type);
}

CACMPT_AttributeTypeAndValue::CACMPT_AttributeTypeAndValue(const std::string &oid, const CACMPT_BLOB &value)
    : type(oid), value(value) {
    CheckOid(type);
}

CACMPT_AttributeTypeAndValue::CACMPT_AttributeTypeAndValue(const std::wstring &typeText, const std::wstring &text,
                                                           unsigned long &pos, CACMPT_StringType type, unsigned flags) {
    *this = CACMPT_ATAVRegister::makeATAV(typeText, text, pos, type, flags);
}

CACMPT_AttributeTypeAndValue::CACMPT_AttributeTypeAndValue(const std::wstring &text, unsigned long &pos,
                                                           CACMPT_StringType type, unsigned flags) {
    fromString(text, pos, type, flags);
}

void CACMPT_AttributeTypeAndValue::fromString(const std::wstring &text, unsigned long &pos, CACMPT_StringType type,
                                              unsigned flags) {
    *this = CACMPT_ATAVRegister::makeATAV(text, pos, type, flags);
}

std::wstring CACMPT_AttributeTypeAndValue::get_type_str(unsigned flags) const {
    if ((flags & 3) == CERT_OID_NAME_STR) return towstring(type.c_str());
    return CACMPT_ATAVRegister::typeToStr(type);
}

void CACMPT_AttributeTypeAndValue::set_type_str(const std::wstring &typeText) {
    type = CACMPT_ATAVRegister::typeFromStr(typeText);
}

std::wstring CACMPT_AttributeTypeAndValue::get_value_str(unsigned flags) const {
    std::wstring text = CACMPT_ATAVRegister::valueToStr(type, value);
    if (flags & CERT_NAME_STR_NO_QUOTING_FLAG) return text;
    const bool quote = text.empty() || IsWhite(text.front()) || IsWhite(text.back()) ||
                       text.find_first_of(kQuotedCharacters) != std::wstring::npos;
    if (!quote) return text;
    std::wstring quoted = L"\"";
    for (wchar_t c : text) {
        if (c == L'"') quoted += L'"';
        quoted += c;
    }
    return quoted + L'"';
}

void CACMPT_AttributeTypeAndValue::set_value_str(const std::wstring &text, CACMPT_StringType type) {
    unsigned long pos = 0;
    value = CACMPT_ATAVRegister::valueFromStr(this->type, text, pos, type, 0);
}

std::wstring CACMPT_AttributeTypeAndValue::toString(unsigned flags) const {
    switch (flags & 3) {
    case CERT_SIMPLE_NAME_STR:
        return get_value_str(flags);
    case CERT_OID_NAME_STR:
        return towstring(type.c_str()) + L"=" + get_value_str(flags);
    default:
        return CACMPT_ATAVRegister::typeToStr(type) + L"=" + get_value_str(flags);
    }
}

CACMPT_RelativeDistinguishedName::CACMPT_RelativeDistinguishedName(const std::wstring &text, unsigned flags) {
    fromString(text, flags);
}

CACMPT_RelativeDistinguishedName::CACMPT_RelativeDistinguishedName(const std::wstring &text, unsigned flags,
                                                                   unsigned long &pos) {
    fromString(text, flags, pos);
}

void CACMPT_RelativeDistinguishedName::fromString(const std::wstring &text, unsigned flags) {
    unsigned long pos = 0;
    fromString(text, flags, pos);
}

void CACMPT_RelativeDistinguishedName::fromString(const std::wstring &text, unsigned flags, unsigned long &pos) {
    for (size_t round = 0; round < text.size(); ++round) {
        push_back(CACMPT_ATAVRegister::makeATAV(text, pos, CACMPT_DefaultStringType, flags));
        if (pos == kNoPosition || (flags & CERT_NAME_STR_NO_PLUS_FLAG) || text[pos] != L'+' || pos + 1 == text.size())
            return;
        ++pos;
        if (CACMPT_ATAVRegister::SkipWhitespace(text, pos) == kNoPosition) return;
    }
}

std::wstring CACMPT_RelativeDistinguishedName::toString(unsigned flags) const {
    const wchar_t *join = (flags & CERT_NAME_STR_NO_PLUS_FLAG) ? L" " : L" + ";
    std::wstring text;
    for (size_t i = 0; i < size(); ++i) {
        if (i > 0) text += join;
        text += (*this)[i].toString(flags);
    }
    return text;
}

CACMPT_Name::CACMPT_Name(const std::wstring &text, unsigned flags, unsigned long *errorPos) {
    fromString(text, flags, errorPos);
}

void CACMPT_Name::fromString(const std::wstring &text, unsigned flags, unsigned long *errorPos) {
    const std::wstring separators = RdnSeparators(flags);
    unsigned long pos = 0;
    const size_t before = size();
    try {
        for (size_t round = 0; round < text.size(); ++round) {
            // the RDN is kept as far as it was read, whatever fails inside it
            emplace_back();
            back().fromString(text, flags, pos);
            if (pos == kNoPosition || separators.find(text[pos]) == std::wstring::npos || pos + 1 == text.size()) break;
            ++pos;
            if (CACMPT_ATAVRegister::SkipWhitespace(text, pos) == kNoPosition) break;
        }
    } catch (...) {
        if (!empty() && size() > before && back().empty()) pop_back();
        if (errorPos != nullptr) *errorPos = pos;
        throw;
    }
    if ((flags & CERT_NAME_STR_REVERSE_FLAG) && size() >= 2) reverse();
}

std::wstring CACMPT_Name::toString(unsigned flags) const {
    const wchar_t *join = (flags & CERT_NAME_STR_SEMICOLON_FLAG) ? L"; "
                          : (flags & CERT_NAME_STR_CRLF_FLAG)    ? L"\r\n"
                                                                 : L", ";
    std::vector<const CACMPT_RelativeDistinguishedName *> order;
    for (const auto &rdn : *this) order.push_back(&rdn);
    if (flags & CERT_NAME_STR_REVERSE_FLAG) std::reverse(order.begin(), order.end());
    std::wstring text;
    for (size_t i = 0; i < order.size(); ++i) {
        if (i > 0) text += join;
        text += order[i]->toString(flags);
    }
    return text;
}

void CACMPT_Name::decode(const CACMPT_BLOB &der) {
    asn1Decode<asn1data::ASN1T_Name, ASN1T_Name_traits, CACMPT_Name>(der, *this);
}

CACMPT_BLOB CACMPT_Name::encode() const {
    return asn1Encode<asn1data::ASN1T_Name, ASN1T_Name_traits, CACMPT_Name>(*this);
}

bool CACMPT_Name::operator==(const CACMPT_Name &other) const {
    if (size() != other.size()) return false;
    std::vector<std::wstring> left, right;
    for (const auto &rdn : *this) left.push_back(rdn.toString(CERT_NAME_STR_NO_PLUS_FLAG));
    for (const auto &rdn : other) right.push_back(rdn.toString(CERT_NAME_STR_NO_PLUS_FLAG));
    // each RDN of one name matched to a distinct RDN of the other
    std::sort(left.begin(), left.end());
    std::sort(right.begin(), right.end());
    return left == right;
}
