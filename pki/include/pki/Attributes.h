// Attribute type-and-value pairs, the elements of distinguished names, with their text form "type=value":
// the type a short name from the attribute register (CN, SNILS ...) or a dotted OID, the value plain text
// for a registered type and "#" with the hex of the value's DER for any other. The register also says
// which string type a text is written as, and how long it may be.
#pragma once

#include <list>
#include <string>

#include <winapi/export.h>

#include "pki/Blob.h"
#include "pki/Codec.h"

namespace asn1data {
struct ASN1T_AttributeTypeAndValue;
}  // namespace asn1data

namespace Korvel::ASN1 {

// The string types a text is written as; the values are part of the interface. NumericString is read
// but never written.
enum StringType : int {
    kStringOfRegister = 0,  // the register's type for the attribute (only where a register lookup happens)
    kUTF8String = 1,
    kPrintableString = 2,
    kTeletexString = 3,
    kBMPString = 4,
    kIA5String = 5,
    kUniversalString = 6,
};

// The type and the complete DER of one attribute value.
class ZT_EXPORT CAttrValue {
public:
    CAttrValue();
    explicit CAttrValue(const char *oid);
    CAttrValue(const char *oid, const CBlob &value);
    CAttrValue(const CAttrValue &other);
    CAttrValue &operator=(const CAttrValue &other);
    virtual ~CAttrValue();

    const char *get_oid() const { return oid_.c_str(); }
    const CBlob &get_value() const { return value_; }
    CBlob &value() { return value_; }

protected:
    CStringProxy oid_;
    CBlob value_;
};
ZT_EXPORT bool operator==(const CAttrValue &a, const CAttrValue &b);
ZT_EXPORT bool operator!=(const CAttrValue &a, const CAttrValue &b);

class CAttributeTypeAndValue;

// One entry of the attribute register. Constructing an entry appends a copy of it to the register;
// entries are never removed. The register is read without locks: entries added after start-up must not
// race with lookups.
class ZT_EXPORT CATAVRegister {
public:
    using List = std::list<CATAVRegister>;

    CATAVRegister(const char *oid, const wchar_t *name, StringType type, unsigned long maxLength);

    const std::string &get_oid() const { return oid_; }
    const std::wstring &get_name() const { return name_; }
    StringType get_type() const { return type_; }
    unsigned long get_maxLength() const { return maxLength_; }

    // The first entry with exactly this OID, or with exactly this (case-sensitive) short name; end() when
    // there is none.
    static List::const_iterator find(const char *oid);
    static List::const_iterator find(const wchar_t *name);
    static List::const_iterator end() { return registered_.cend(); }

    // The short name of a registered OID, else the OID text.
    static std::wstring typeToStr(const char *oid);
    // The OID of a short name, else the text itself, taken as an OID text unchecked.
    static std::string typeFromStr(const wchar_t *text);
    // A registered type's value as text; any other as "#" and the hex of its whole DER.
    static std::wstring valueToStr(const char *oid, const CBlob &value);
    // The DER of a value text: a registered type's text written as the given string type (0: the
    // register's), E_INVALIDARG when it is longer than the entry allows; for any other type the text
    // after its first character is the hex of the value's DER, which must be exactly one complete DER
    // element (E_INVALIDARG otherwise), so outside text cannot put several elements, or a cut one, into a
    // name.
    static CBlob valueFromStr(const char *oid, const wchar_t *text, StringType type);
    static CAttributeTypeAndValue makeATAV(const wchar_t *type, const wchar_t *value, StringType stringType);
    // Cut at the first "=" (E_INVALIDARG without one); nothing is trimmed, unquoted or unescaped.
    static CAttributeTypeAndValue makeATAV(const wchar_t *text, StringType stringType);

    static List registered_;

private:
    std::string oid_;
    std::wstring name_;
    StringType type_;
    unsigned long maxLength_;
};

// The twenty registered name attributes, in registration order.
extern ZT_EXPORT CATAVRegister commonNameAttribute;
extern ZT_EXPORT CATAVRegister countryNameAttribute;
extern ZT_EXPORT CATAVRegister localityNameAttribute;
extern ZT_EXPORT CATAVRegister stateOrProvinceNameAttribute;
extern ZT_EXPORT CATAVRegister emailAddressAttribute;
extern ZT_EXPORT CATAVRegister organizationNameAttribute;
extern ZT_EXPORT CATAVRegister organizationUnitNameAttribute;
extern ZT_EXPORT CATAVRegister titleAttribute;
extern ZT_EXPORT CATAVRegister givenNameAttribute;
extern ZT_EXPORT CATAVRegister initialsAttribute;
extern ZT_EXPORT CATAVRegister surnameAttribute;
extern ZT_EXPORT CATAVRegister pseudonymAttribute;
extern ZT_EXPORT CATAVRegister ogrnAttribute;
extern ZT_EXPORT CATAVRegister ogrnipAttribute;
extern ZT_EXPORT CATAVRegister snilsAttribute;
extern ZT_EXPORT CATAVRegister innAttribute;
extern ZT_EXPORT CATAVRegister streetAddressAttribute;
extern ZT_EXPORT CATAVRegister domainComponentAttribute;
extern ZT_EXPORT CATAVRegister unstructuredNameAttribute;
extern ZT_EXPORT CATAVRegister PostalCodeAttribute;

// One AttributeTypeAndValue. Setters and fromString compute the new value before storing it, so a
// failure leaves the object as it was.
class ZT_EXPORT CAttributeTypeAndValue {
public:
    CAttributeTypeAndValue();
    explicit CAttributeTypeAndValue(const CAttrValue &value);
    CAttributeTypeAndValue(const char *oid, const CBlob &value);
    CAttributeTypeAndValue(const wchar_t *type, const wchar_t *value, StringType stringType);
    CAttributeTypeAndValue(const wchar_t *text, StringType stringType);
    CAttributeTypeAndValue(const CAttributeTypeAndValue &other);
    CAttributeTypeAndValue &operator=(const CAttributeTypeAndValue &other);
    ~CAttributeTypeAndValue();

    const char *get_type() const { return type_.c_str(); }
    CBlob get_value() const { return value_; }
    CWStringProxy get_type_str() const;
    CWStringProxy get_value_str() const;
    void put_type(const char *oid);
    void put_type_str(const wchar_t *type);
    void put_value(const CBlob &value);
    void put_value_str(const wchar_t *value, StringType stringType);

    CWStringProxy toString() const;
    void fromString(const wchar_t *text, StringType stringType);

    CBlob encode() const;
    void decode(const CBlob &der);

private:
    CStringProxy type_;
    CBlob value_;
};
ZT_EXPORT bool operator==(const CAttributeTypeAndValue &a, const CAttributeTypeAndValue &b);
ZT_EXPORT bool operator!=(const CAttributeTypeAndValue &a, const CAttributeTypeAndValue &b);

// The attributes of one relative distinguished name. They form a SET: two sets are equal when they hold
// the same attributes, in whatever order.
class ZT_EXPORT CAttributeTypeAndValueSet : public std::list<CAttributeTypeAndValue> {
public:
    using std::list<CAttributeTypeAndValue>::list;
};
ZT_EXPORT bool operator==(const CAttributeTypeAndValueSet &a, const CAttributeTypeAndValueSet &b);
ZT_EXPORT bool operator!=(const CAttributeTypeAndValueSet &a, const CAttributeTypeAndValueSet &b);

// A value written from text through the register, with the register's string type.
class ZT_EXPORT CAttrStringValue : public CAttrValue {
public:
    CAttrStringValue(const char *oid, const char *text);
    CAttrStringValue(const char *oid, const wchar_t *text);
};

#define ZT_PKI_NAME_ATTRIBUTE(Class)                  \
    class ZT_EXPORT Class : public CAttrStringValue { \
    public:                                           \
        explicit Class(const char *text);             \
    };
ZT_PKI_NAME_ATTRIBUTE(CAttrCommonName)
ZT_PKI_NAME_ATTRIBUTE(CAttrSurname)
ZT_PKI_NAME_ATTRIBUTE(CAttrCountry)
ZT_PKI_NAME_ATTRIBUTE(CAttrLocality)
ZT_PKI_NAME_ATTRIBUTE(CAttrStateOrProvinceName)
ZT_PKI_NAME_ATTRIBUTE(CAttrOrganizationName)
ZT_PKI_NAME_ATTRIBUTE(CAttrOrganizationalUnitName)
ZT_PKI_NAME_ATTRIBUTE(CAttrTitle)
ZT_PKI_NAME_ATTRIBUTE(CAttrGivenName)
ZT_PKI_NAME_ATTRIBUTE(CAttrInitials)
ZT_PKI_NAME_ATTRIBUTE(CAttrPseudonym)
ZT_PKI_NAME_ATTRIBUTE(CAttrEmailAddress)
#undef ZT_PKI_NAME_ATTRIBUTE

// A text as a DER character string of the given type. What the type cannot carry is refused with
// E_INVALIDARG: characters outside the PrintableString alphabet, IA5 characters above 0x7F, BMPString
// characters above U+FFFF. TeletexString is written byte for byte from code page 0. Type 0 or an unknown
// type throws 0x80093101.
ZT_EXPORT CBlob encodeCharString(const wchar_t *text, StringType type);
// The text of a DER UTF8String, NumericString, PrintableString, TeletexString (code page 0), IA5String,
// UniversalString or BMPString; any other value, or one holding a zero character, throws 0x80093101.
ZT_EXPORT CWStringProxy decodeCharString(const CBlob &der);

// A type the attribute object set knows has its value checked against the attribute's syntax on the way
// out (0x80093101); any other type passes unchecked.
struct ZT_EXPORT ASN1T_AttributeTypeAndValue_traits {
    using ASN1_T = asn1data::ASN1T_AttributeTypeAndValue;
    static void set(ASN1CTXT *ctxt, ASN1_T &out, const CAttributeTypeAndValue &in);
    static void get(const ASN1_T &in, CAttributeTypeAndValue &out);
    static void copy(ASN1CTXT *ctxt, const ASN1_T &in, ASN1_T &out);
    static int encode(ASN1BEREncodeBuffer &buffer, ASN1_T &value);
    static int decode(ASN1BERDecodeBuffer &buffer, ASN1_T &value);
};

}  // namespace Korvel::ASN1
