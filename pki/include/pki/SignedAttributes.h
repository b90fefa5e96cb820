// CMS attributes (RFC 5652): an attribute with its values, the list of attributes, and the typed attributes
// of signed messages that keep a decoded field and its DER encoding in step (ESS signing certificate in both
// versions, other signing certificate, signing time, content type, message digest), with the CAdES list of
// certificate values.
//
// A value of an attribute type the attribute set knows is checked against that type's syntax before it is
// kept for encoding (0x80093101 when it does not fit), and is written as the DER re-encoding of what the
// check read; a type the set does not know passes unchecked and is written as given.
#pragma once

#include <list>
#include <memory>

#include <winapi/export.h>

#include "pki/Attributes.h"
#include "pki/Blob.h"
#include "pki/CertIdentifiers.h"
#include "pki/Codec.h"
#include "pki/DateTime.h"
#include "pki/DistributionPoints.h"

namespace asn1data {
struct ASN1T_Attribute;
struct ASN1T_SignedAttributes;
struct ASN1T_SigningCertificate;
struct ASN1T_SigningCertificateV2;
struct ASN1T_OtherSigningCertificate;
struct ASN1T_CertificateValues;
}  // namespace asn1data

namespace Korvel::ASN1 {

// Equal when both hold the same values, whatever their order (a SET OF).
class ZT_EXPORT CAttrValueList : public std::list<CAttrValue> {
public:
    using std::list<CAttrValue>::list;
};
ZT_EXPORT bool operator==(const CAttrValueList &a, const CAttrValueList &b);
ZT_EXPORT bool operator!=(const CAttrValueList &a, const CAttrValueList &b);

class ZT_EXPORT CAttribute {
public:
    CAttribute();
    explicit CAttribute(const char *oid);
    CAttribute(const CAttribute &other);
    CAttribute &operator=(const CAttribute &other);
    ~CAttribute();

    const char *get_oid() const;
    CAttrValueList::iterator begin();
    CAttrValueList::iterator end();
    CAttrValueList::const_iterator begin() const;
    CAttrValueList::const_iterator end() const;
    // A value under the attribute's OID text.
    void add(const CBlob &value);
    // The value as it is, whatever its OID text: only the attribute's own OID is ever encoded.
    void add(const CAttrValue &value);
    CAttrValueList::iterator erase(CAttrValueList::iterator position);
    size_t size() const;

    // An attribute without values cannot be encoded (0x80093101).
    CBlob encode() const;
    // Every value read carries the attribute's OID text.
    void decode(const CBlob &der);

private:
    struct Record;
    std::unique_ptr<Record> record_;
};
// The same OID text and the same values in any order.
ZT_EXPORT bool operator==(const CAttribute &a, const CAttribute &b);
ZT_EXPORT bool operator!=(const CAttribute &a, const CAttribute &b);

// In the order of insertion or of the input; the encoding is sorted (DER SET OF) whatever the order.
class ZT_EXPORT CAttributes : public std::list<CAttribute> {
public:
    using std::list<CAttribute>::list;
    // The first with exactly this OID text (1.2.840.113549.1.9.05 is not ...9.5), or end().
    iterator find(const char *oid);
    const_iterator find(const char *oid) const;
    // Removes the first with this OID text; nothing when there is none.
    void erase(const char *oid);
    using std::list<CAttribute>::erase;

    // An empty list cannot be encoded (0x80093101).
    CBlob encode() const;
    // Replaces the contents with the attributes read, in the order of the input.
    void decode(const CBlob &der);
};

// The three signing-certificate attributes: certificate identifiers of one kind (List) and optional
// policies. Every setter re-encodes the inherited value; an empty policy list is written as absent but kept
// as given. Copies are deep.
template <class Derived, class List>
class ZT_EXPORT CAttrSigningCertificateT : public CAttrValue {
public:
    CAttrSigningCertificateT(const CAttrSigningCertificateT &other);
    CAttrSigningCertificateT &operator=(const CAttrSigningCertificateT &other);
    ~CAttrSigningCertificateT() override;

    const List &get_certs() const;
    // Null when absent.
    const CPolicyInformationList *get_policies() const;
    void put_certs(const List &certs);
    // A copy, or none for null.
    void put_policies(const CPolicyInformationList *policies);

    void encode();
    // The inherited value becomes the DER re-encoding of what was read.
    void decode();

protected:
    // No identifiers, no policies, and a value of zero bytes, or the given value not yet decoded.
    explicit CAttrSigningCertificateT(const char *oid);
    CAttrSigningCertificateT(const char *oid, const CBlob &value);

private:
    struct Record;
    std::unique_ptr<Record> record_;
};

class CAttrSigningCertificate;
class CAttrSigningCertificateV2;
class CAttrOtherSigningCertificate;
extern template class CAttrSigningCertificateT<CAttrSigningCertificate, CESSCertIDList>;
extern template class CAttrSigningCertificateT<CAttrSigningCertificateV2, CESSCertIDv2List>;
extern template class CAttrSigningCertificateT<CAttrOtherSigningCertificate, COtherCertIDList>;

class ZT_EXPORT CAttrSigningCertificate : public CAttrSigningCertificateT<CAttrSigningCertificate, CESSCertIDList> {
public:
    CAttrSigningCertificate();
    explicit CAttrSigningCertificate(const CESSCertIDList &certs);
    explicit CAttrSigningCertificate(const CBlob &value);
};

class ZT_EXPORT CAttrSigningCertificateV2
    : public CAttrSigningCertificateT<CAttrSigningCertificateV2, CESSCertIDv2List> {
public:
    CAttrSigningCertificateV2();
    explicit CAttrSigningCertificateV2(const CESSCertIDv2List &certs);
    explicit CAttrSigningCertificateV2(const CBlob &value);
};

class ZT_EXPORT CAttrOtherSigningCertificate
    : public CAttrSigningCertificateT<CAttrOtherSigningCertificate, COtherCertIDList> {
public:
    CAttrOtherSigningCertificate();
    explicit CAttrOtherSigningCertificate(const COtherCertIDList &certs);
    explicit CAttrOtherSigningCertificate(const CBlob &value);
};

// The constructor from an encoded value and decode keep the given bytes; a value that is no DER Time
// throws 0x80093101.
class ZT_EXPORT CAttrSigningTime : public CAttrValue {
public:
    explicit CAttrSigningTime(const CDateTime &time);
    explicit CAttrSigningTime(const CBlob &value);
    CAttrSigningTime(const CAttrSigningTime &other);
    CAttrSigningTime &operator=(const CAttrSigningTime &other);
    ~CAttrSigningTime() override;

    CDateTime get_time() const;
    void put_time(const CDateTime &time);
    void encode();
    void decode();

private:
    std::unique_ptr<CTimeChoice> time_;
};

class ZT_EXPORT CAttrContentType : public CAttrValue {
public:
    explicit CAttrContentType(const char *contentType);
    explicit CAttrContentType(const CBlob &value);

    const char *get_contentType() const { return contentType_.c_str(); }
    void put_contentType(const char *contentType);
    void encode();
    void decode();

private:
    CStringProxy contentType_;
};

class ZT_EXPORT CAttrMessageDigest : public CAttrValue {
public:
    // An empty digest and a value of zero bytes.
    CAttrMessageDigest();
    explicit CAttrMessageDigest(const CBlob &value);

    const CBlob &get_messageDigest() const { return messageDigest_; }
    void put_messageDigest(const CBlob &messageDigest);
    void encode();
    void decode();

private:
    CBlob messageDigest_;
};

// The DER certificates of the CAdES certificate-values attribute, in order; every element must be a
// certificate (0x80093101), and is written as the re-encoding of what was read.
class ZT_EXPORT CCertificateValues : public CBlobList {
public:
    using CBlobList::CBlobList;
    CBlob encode() const;
    void decode(const CBlob &der);
};

ZT_PKI_DECLARE_TRAITS(Attribute, CAttribute)
ZT_PKI_DECLARE_TRAITS(SigningCertificate, CAttrSigningCertificate)
ZT_PKI_DECLARE_TRAITS(SigningCertificateV2, CAttrSigningCertificateV2)
ZT_PKI_DECLARE_TRAITS(OtherSigningCertificate, CAttrOtherSigningCertificate)

struct ZT_EXPORT ASN1T_Attributes_traits {
    using ASN1_T = asn1data::ASN1T_SignedAttributes;
    static void set(ASN1CTXT *ctxt, Asn1RTDList &out, const CAttributes &in);
    static void get(const Asn1RTDList &in, CAttributes &out);
    static void copy(ASN1CTXT *ctxt, const ASN1_T &in, ASN1_T &out);
    static int encode(ASN1BEREncodeBuffer &buffer, ASN1_T &value);
    static int decode(ASN1BERDecodeBuffer &buffer, ASN1_T &value);
};

struct ZT_EXPORT ASN1T_CertificateValues_traits {
    using ASN1_T = asn1data::ASN1T_CertificateValues;
    static void set(ASN1CTXT *ctxt, Asn1RTDList &out, const CCertificateValues &in);
    static void get(const Asn1RTDList &in, CCertificateValues &out);
    static void copy(ASN1CTXT *ctxt, const ASN1_T &in, ASN1_T &out);
    static int encode(ASN1BEREncodeBuffer &buffer, ASN1_T &value);
    static int decode(ASN1BERDecodeBuffer &buffer, ASN1_T &value);
};

}  // namespace Korvel::ASN1
