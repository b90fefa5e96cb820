// The layer's attribute and distinguished-name value classes: attributes with their encoded values, the
// register of name attribute types known by a short name with the text form of their values, and the
// Name with its text forms and comparison.
#pragma once

#include <list>
#include <string>
#include <vector>

#include <winapi/crypt.h>
#include <winapi/export.h>

#include "zovivira/ASN1Blob.h"

// The ASN.1 string type a name attribute's value is encoded in.
enum CACMPT_StringType : int {
    CACMPT_DefaultStringType = 0,  // the register's choice
    CACMPT_UTF8String = 1,
    CACMPT_PrintableString = 2,
    CACMPT_TeletexString = 3,
    CACMPT_BMPString = 4,
    CACMPT_IA5String = 5,
    CACMPT_UniversalString = 6,
    CACMPT_NumericString = 7
};

// The published name-string flag, beside those of winapi/crypt.h: BMPString values are written as UTF8String.
#ifndef CERT_NAME_STR_ENABLE_UTF8_UNICODE_FLAG
#define CERT_NAME_STR_ENABLE_UTF8_UNICODE_FLAG 0x00040000u
#endif

// One attribute value: the attribute's type OID and the DER encoding of the value.
class ZT_EXPORT CACMPT_AttrValue {
public:
    CACMPT_AttrValue() = default;
    CACMPT_AttrValue(const std::string &type, const CACMPT_BLOB &value) : type(type), value(value) {}

    std::string type;
    CACMPT_BLOB value;
};

// An attribute: its type OID and its values in insertion order (each value repeats the type).
class ZT_EXPORT CACMPT_Attribute {
public:
    CACMPT_Attribute() = default;
    explicit CACMPT_Attribute(const std::string &type) : type(type) {}

    void add(const CACMPT_BLOB &value);
    // SEQUENCE { type, SET OF values }.
    CACMPT_BLOB encode() const;

    std::list<CACMPT_AttrValue> values;
    std::string type;
};

// Attributes in insertion order; several may share a type.
class ZT_EXPORT CACMPT_Attributes : public std::list<CACMPT_Attribute> {
public:
    // Removes the first attribute of the type, if any.
    void Delete(const std::string &oid);
};

ZT_EXPORT CACMPT_Attributes CRYPTToCACMPTAttributes(const CRYPT_ATTRIBUTES *attrs);

// The contentType attribute value for a content-type OID.
class ZT_EXPORT CACMPT_AttrContentType : public CACMPT_AttrValue {
public:
    explicit CACMPT_AttrContentType(const std::string &contentOid);
    void encode();

    std::string contentType;
};

// The messageDigest attribute value; the caller fills `digest` and calls encode().
class ZT_EXPORT CACMPT_AttrMessageDigest : public CACMPT_AttrValue {
public:
    CACMPT_AttrMessageDigest();
    void encode();

    CACMPT_BLOB digest;
};

// A ContentInfo: the content type OID and the DER encoding of the content.
class ZT_EXPORT CACMPT_ContentInfo {
public:
    CACMPT_ContentInfo() = default;
    CACMPT_ContentInfo(const std::string &contentType, const CACMPT_BLOB &content)
        : contentType(contentType), content(content) {}

    std::string contentType;
    CACMPT_BLOB content;
};

class CACMPT_AttributeTypeAndValue;

// A name attribute type the text forms know by name. Entries live in registered_, built at load.
class ZT_EXPORT CACMPT_ATAVRegister {
public:
    using List = std::list<CACMPT_ATAVRegister>;
    using Position = List::const_iterator;
    enum ScanState : unsigned { ScanPlain = 0, ScanQuoted = 1, ScanTerminated = 2 };
    static constexpr unsigned long kNoPosition = static_cast<unsigned long>(-1);

    CACMPT_ATAVRegister(const char *oid, const wchar_t *shortName, CACMPT_StringType stringType,
                        unsigned long long maxLength);
    CACMPT_ATAVRegister(const char *oid, const wchar_t *shortName, const wchar_t *altName, CACMPT_StringType stringType,
                        unsigned long long maxLength);
    CACMPT_ATAVRegister(const char *oid, const wchar_t *shortName, CACMPT_StringType stringType,
                        CACMPT_StringType fallbackStringType, unsigned long long maxLength);

    static const List &registered();
    static const CACMPT_ATAVRegister &defaultEntry();
    static Position find(const std::string &oid);
    static Position find(const std::wstring &name);
    static std::wstring typeToStr(const std::string &oid);
    static std::string typeFromStr(const std::wstring &text);
    CACMPT_StringType typeForString(const std::wstring &value) const;

    static std::wstring valueToStr(const std::string &oid, const CACMPT_BLOB &value);
    static CACMPT_BLOB valueFromStr(const std::string &oid, const std::wstring &text, unsigned long &pos,
                                    CACMPT_StringType type, unsigned flags);
    static CACMPT_BLOB valueFromStr(const std::string &oid, const std::wstring &text, CACMPT_StringType type,
                                    unsigned flags);

    static bool CanEncodeStringInStringType(const std::wstring &text, CACMPT_StringType type, unsigned long *badIndex);
    static unsigned long ScanString(const std::wstring &text, unsigned long pos, const wchar_t *terminators,
                                    bool noQuoting, ScanState &state, std::wstring *out);
    static unsigned long SkipWhitespace(const std::wstring &text, unsigned long &pos);
    static std::wstring TrimWhitespace(const std::wstring &text);

    static CACMPT_AttributeTypeAndValue makeATAV(const std::wstring &typeText, const std::wstring &text,
                                                 unsigned long &pos, CACMPT_StringType type, unsigned flags);
    static CACMPT_AttributeTypeAndValue makeATAV(const std::wstring &text, unsigned long &pos, CACMPT_StringType type,
                                                 unsigned flags);

    std::string oid;
    std::wstring shortName;
    std::wstring altName;
    CACMPT_StringType stringType;
    CACMPT_StringType fallbackStringType = CACMPT_DefaultStringType;
    unsigned long long maxLength;

private:
    static List &registered_();
};

// A name attribute: the type OID and the DER encoding of its value.
class ZT_EXPORT CACMPT_AttributeTypeAndValue {
public:
    CACMPT_AttributeTypeAndValue() = default;
    explicit CACMPT_AttributeTypeAndValue(const CACMPT_AttrValue &value);
    CACMPT_AttributeTypeAndValue(const std::string &oid, const CACMPT_BLOB &value);
    CACMPT_AttributeTypeAndValue(const std::wstring &typeText, const std::wstring &text, unsigned long &pos,
                                 CACMPT_StringType type, unsigned flags);
    CACMPT_AttributeTypeAndValue(const std::wstring &text, unsigned long &pos, CACMPT_StringType type, unsigned flags);

    void fromString(const std::wstring &text, unsigned long &pos, CACMPT_StringType type, unsigned flags);
    std::wstring get_type_str(unsigned flags) const;
    void set_type_str(const std::wstring &typeText);
    std::wstring get_value_str(unsigned flags) const;
    void set_value_str(const std::wstring &text, CACMPT_StringType type);
    std::wstring toString(unsigned flags) const;

    std::string type;
    CACMPT_BLOB value;
};

// One RDN: its attributes in the order of parsing or decoding.
class ZT_EXPORT CACMPT_RelativeDistinguishedName : public std::vector<CACMPT_AttributeTypeAndValue> {
public:
    CACMPT_RelativeDistinguishedName() = default;
    CACMPT_RelativeDistinguishedName(const std::wstring &text, unsigned flags);
    CACMPT_RelativeDistinguishedName(const std::wstring &text, unsigned flags, unsigned long &pos);

    void fromString(const std::wstring &text, unsigned flags);
    void fromString(const std::wstring &text, unsigned flags, unsigned long &pos);
    std::wstring toString(unsigned flags) const;
};

// An X.501 Name: its RDNs, the first RDN of the encoding first.
class ZT_EXPORT CACMPT_Name : public std::list<CACMPT_RelativeDistinguishedName> {
public:
    CACMPT_Name() = default;
    CACMPT_Name(const std::wstring &text, unsigned flags, unsigned long *errorPos);

    // Appends the RDNs read from the text; on failure the position reached goes to errorPos.
    void fromString(const std::wstring &text, unsigned flags, unsigned long *errorPos);
    std::wstring toString(unsigned flags) const;
    // Appends the RDNs of a DER Name.
    void decode(const CACMPT_BLOB &der);
    CACMPT_BLOB encode() const;

    // Equal when the RDN texts of both names are the same multiset: RDN order does not count, attribute
    // order inside an RDN does, string types do not. A member, so that the class's export covers it.
    bool operator==(const CACMPT_Name &other) const;
};

