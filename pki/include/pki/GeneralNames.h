// General names and distinguished names of X.509 (RFC 5280): one GeneralName of the six supported kinds,
// lists of them, relative distinguished names and names, with their text forms.
//
// The text form of names is "type=value" per attribute, joined by "+" within an RDN and by "," between
// RDNs. Nothing is escaped or quoted: a value that holds "," or "+" does not read back as the same name,
// so callers that show names to users, or keep names as text, must not rely on the text for such values.
#pragma once

#include <list>

#include <winapi/export.h>

#include "pki/Attributes.h"
#include "pki/Blob.h"
#include "pki/Choice.h"
#include "pki/Codec.h"
#include "pki/PrimitiveTraits.h"
#include "pki/SeqOfList.h"

namespace asn1data {
struct ASN1T_GeneralName;
struct ASN1T_GeneralNames;
struct ASN1T_RelativeDistinguishedName;
struct ASN1T_Name;
}  // namespace asn1data

namespace Korvel::ASN1 {

class ZT_EXPORT CGeneralNameImpl : public Choice {
public:
    CGeneralNameImpl() = default;
    CGeneralNameImpl(const CGeneralNameImpl &other) = default;
    ~CGeneralNameImpl() override;
    const ChoiceValueTraits *findTraits(unsigned int kind) const override;
};

// Kinds are the GeneralName alternatives numbered from 1 (2 rfc822Name, 3 dNSName, 5 directoryName, 7 URI,
// 8 iPAddress, 9 registeredID); 0 is no value. The IA5 kinds hold wide text, read and written through
// code page 0; a directory name is held as the DER of the Name.
class ZT_EXPORT CGeneralName {
public:
    enum Kind : unsigned int {
        kNone = 0,
        kOtherName = 1,
        kRfc822Name = 2,
        kDNSName = 3,
        kX400Address = 4,
        kDirectoryName = 5,
        kEdiPartyName = 6,
        kURI = 7,
        kIPAddress = 8,
        kRegisteredID = 9,
    };

    CGeneralName();
    CGeneralName(const CGeneralName &other);
    CGeneralName &operator=(const CGeneralName &other);
    ~CGeneralName();
    // Only destruction or assignment may follow.
    void clear();

    unsigned int get_type() const { return impl_->get_type(); }
    const wchar_t *get_rfc822Name() const { return Text(kRfc822Name); }
    const wchar_t *get_dNSName() const { return Text(kDNSName); }
    const wchar_t *get_uniformResourceIdentifier() const { return Text(kURI); }
    const wchar_t *get_registeredID() const { return Text(kRegisteredID); }
    const CBlob *get_directoryName() const { return impl_->get_as<CBlob>(kDirectoryName); }
    const CBlob *get_iPAddress() const { return impl_->get_as<CBlob>(kIPAddress); }
    // A null text throws E_INVALIDARG; the directory name is not checked here (encoding does).
    void put_rfc822Name(const wchar_t *text) { PutText(kRfc822Name, text); }
    void put_dNSName(const wchar_t *text) { PutText(kDNSName, text); }
    void put_uniformResourceIdentifier(const wchar_t *text) { PutText(kURI, text); }
    void put_registeredID(const wchar_t *text) { PutText(kRegisteredID, text); }
    void put_directoryName(const CBlob &name) { impl_->put(kDirectoryName, &name); }
    void put_iPAddress(const CBlob &address) { impl_->put(kIPAddress, &address); }

    // Kinds 0, 1, 4 and 6 cannot be written, and otherName, x400Address and ediPartyName are not read
    // (E_INVALIDARG); an IA5 kind whose text code page 0 cannot carry, or that holds a character above
    // 0x7F, is not written either (E_INVALIDARG).
    CBlob encode() const;
    void decode(const CBlob &der);
    // "rfc822Name: text" and so on; the empty text for kinds without a value.
    CWStringProxy toString() const;

private:
    const wchar_t *Text(unsigned int kind) const;
    void PutText(unsigned int kind, const wchar_t *text);

    CGeneralNameImpl *impl_;
};
ZT_EXPORT bool operator==(const CGeneralName &a, const CGeneralName &b);
ZT_EXPORT bool operator!=(const CGeneralName &a, const CGeneralName &b);

class ZT_EXPORT CGeneralNames : public std::list<CGeneralName> {
public:
    using std::list<CGeneralName>::list;
    CBlob encode() const;
    void decode(const CBlob &der);
};
// Same length and pairwise equal in order.
ZT_EXPORT bool operator==(const CGeneralNames &a, const CGeneralNames &b);
ZT_EXPORT bool operator!=(const CGeneralNames &a, const CGeneralNames &b);

// The attributes of one RDN in the order given or decoded; DER writes them sorted. Equality is that of
// the attribute sets, whatever the order.
class ZT_EXPORT CRelativeDistinguishedName : public std::list<CAttributeTypeAndValue> {
public:
    CRelativeDistinguishedName() = default;
    explicit CRelativeDistinguishedName(const wchar_t *text);
    // Appends one attribute per piece cut at "+"; a piece without "=" throws E_INVALIDARG, the pieces
    // before it kept.
    void fromString(const wchar_t *text);
    CWStringProxy toString() const;
    CBlob encode() const;
    void decode(const CBlob &der);
};
ZT_EXPORT bool operator==(const CRelativeDistinguishedName &a, const CRelativeDistinguishedName &b);
ZT_EXPORT bool operator!=(const CRelativeDistinguishedName &a, const CRelativeDistinguishedName &b);

class ZT_EXPORT CRDNSequence : public std::list<CRelativeDistinguishedName> {
public:
    using std::list<CRelativeDistinguishedName>::list;
};

// A distinguished name; the first element is the first RDN of the encoding. Names compare as DER.
class ZT_EXPORT CName : public CRDNSequence {
public:
    CName() = default;
    explicit CName(const wchar_t *text);
    // Appends one RDN per piece cut at "," (an empty piece included, which fails); the list is not
    // cleared first.
    void fromString(const wchar_t *text);
    CWStringProxy toString() const;
    CBlob encode() const;
    void decode(const CBlob &der);
};

struct ZT_EXPORT ASN1T_GeneralName_traits {
    using ASN1_T = asn1data::ASN1T_GeneralName;
    static void set(ASN1CTXT *ctxt, ASN1_T &out, const CGeneralName &in);
    static void get(const ASN1_T &in, CGeneralName &out);
    static void copy(ASN1CTXT *ctxt, const ASN1_T &in, ASN1_T &out);
    static int encode(ASN1BEREncodeBuffer &buffer, ASN1_T &value);
    static int decode(ASN1BERDecodeBuffer &buffer, ASN1_T &value);
};

struct ZT_EXPORT ASN1T_GeneralNames_traits {
    using ASN1_T = asn1data::ASN1T_GeneralNames;
    static void set(ASN1CTXT *ctxt, Asn1RTDList &out, const CGeneralNames &in);
    static void get(const Asn1RTDList &in, CGeneralNames &out);
    static void copy(ASN1CTXT *ctxt, const ASN1_T &in, ASN1_T &out);
    static int encode(ASN1BEREncodeBuffer &buffer, ASN1_T &value);
    static int decode(ASN1BERDecodeBuffer &buffer, ASN1_T &value);
};

struct ZT_EXPORT ASN1T_RelativeDistinguishedName_traits {
    using ASN1_T = asn1data::ASN1T_RelativeDistinguishedName;
    static void set(ASN1CTXT *ctxt, Asn1RTDList &out, const CRelativeDistinguishedName &in);
    static void get(const Asn1RTDList &in, CRelativeDistinguishedName &out);
    static void copy(ASN1CTXT *ctxt, const ASN1_T &in, ASN1_T &out);
    static int encode(ASN1BEREncodeBuffer &buffer, ASN1_T &value);
    static int decode(ASN1BERDecodeBuffer &buffer, ASN1_T &value);
};

// The instances the library makes.
extern template CBlob asn1Encode<ASN1T_GeneralName_traits, CGeneralName>(const CGeneralName &);
extern template void asn1Decode<ASN1T_GeneralName_traits, CGeneralName>(const CBlob &, CGeneralName &);
extern template CBlob asn1Encode<ASN1T_GeneralNames_traits, CGeneralNames>(const CGeneralNames &);
extern template void asn1Decode<ASN1T_GeneralNames_traits, CGeneralNames>(const CBlob &, CGeneralNames &);
extern template CBlob asn1Encode<ASN1T_Name_traits, CName>(const CName &);
extern template void asn1Decode<ASN1T_Name_traits, CName>(const CBlob &, CName &);

}  // namespace Korvel::ASN1
