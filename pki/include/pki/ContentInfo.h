// CMS content info (RFC 5652): the content type with the DER of its content, and a read-only view of a
// signer's information (version, issuer and serial number, algorithms, signature).
#pragma once

#include <winapi/export.h>

#include "pki/AlgorithmIdentifier.h"
#include "pki/BigInteger.h"
#include "pki/Blob.h"
#include "pki/Codec.h"

namespace asn1data {
struct ASN1T_ContentInfo;
struct ASN1T_SignerInfo;
}  // namespace asn1data

namespace Korvel::ASN1 {

// The content is the value inside the [0] EXPLICIT wrapper (for signed data the whole SignedData), without
// the wrapper's own tag and length. A content type the content-type set knows must hold content of that
// type (0x80093101 on encoding); the content of an unknown type passes unchecked.
class ZT_EXPORT CContentInfo {
public:
    CContentInfo() : contentType_("") {}
    CContentInfo(const char *contentType, const CBlob &content) : contentType_(contentType), content_(content) {}
    CContentInfo(const CContentInfo &other) = default;
    CContentInfo &operator=(const CContentInfo &other) = default;
    ~CContentInfo() = default;

    const char *get_contentType() const { return contentType_.c_str(); }
    const CBlob &get_content() const { return content_; }
    void put_contentType(const char *contentType) { contentType_ = CStringProxy(contentType); }
    void put_content(const CBlob &content) { content_ = content; }

    // The content of a known type is written as the DER re-encoding of what the check read.
    CBlob encode() const;
    void decode(const CBlob &der);

private:
    CStringProxy contentType_;
    CBlob content_;
};

// Filled from a decoded SignerInfo only; the attributes are not part of it. A default view has version 0.
class ZT_EXPORT CSignerInfo {
public:
    CSignerInfo() : version_(0) {}
    CSignerInfo(const CSignerInfo &other) = default;
    CSignerInfo &operator=(const CSignerInfo &other) = default;
    ~CSignerInfo() = default;

    unsigned int get_version() const { return version_; }
    // The DER of the issuer Name of the signer's certificate.
    const CBlob &get_issuer() const { return issuer_; }
    const CBigInteger &get_serialNumber() const { return serialNumber_; }
    const CAlgorithmIdentifier &get_signatureAlgorithm() const { return signatureAlgorithm_; }
    const CAlgorithmIdentifier &get_digestAlgorithm() const { return digestAlgorithm_; }
    const CBlob &get_signature() const { return signature_; }
    void put_version(unsigned int version) { version_ = version; }
    void put_issuer(const CBlob &issuer) { issuer_ = issuer; }
    void put_serialNumber(const CBigInteger &serialNumber) { serialNumber_ = serialNumber; }
    void put_signatureAlgorithm(const CAlgorithmIdentifier &algorithm) { signatureAlgorithm_ = algorithm; }
    void put_digestAlgorithm(const CAlgorithmIdentifier &algorithm) { digestAlgorithm_ = algorithm; }
    void put_signature(const CBlob &signature) { signature_ = signature; }

private:
    unsigned int version_;
    CBlob issuer_;
    CBigInteger serialNumber_;
    CAlgorithmIdentifier signatureAlgorithm_;
    CAlgorithmIdentifier digestAlgorithm_;
    CBlob signature_;
};
// The issuers compare as encodings: one name in two string types is two issuers.
ZT_EXPORT bool operator==(const CSignerInfo &a, const CSignerInfo &b);
ZT_EXPORT bool operator!=(const CSignerInfo &a, const CSignerInfo &b);

// Version, algorithms and signature first; then a signer named by subject key identifier throws
// 0x80093101 with those kept; then serial number and issuer.
ZT_EXPORT void ASN1T_SignerInfo_get(CSignerInfo &out, const asn1data::ASN1T_SignerInfo &in);

// Two forms: the fields of a CContentInfo, and a whole DER ContentInfo in a blob (written back as the
// generated encoder's DER).
struct ZT_EXPORT ASN1T_ContentInfo_traits {
    using ASN1_T = asn1data::ASN1T_ContentInfo;
    static void set(ASN1CTXT *ctxt, ASN1_T &out, const CContentInfo &in);
    static void get(const ASN1_T &in, CContentInfo &out);
    static void set(ASN1CTXT *ctxt, ASN1_T &out, const CBlob &in);
    static void get(const ASN1_T &in, CBlob &out);
    static void copy(ASN1CTXT *ctxt, const ASN1_T &in, ASN1_T &out);
    static int encode(ASN1BEREncodeBuffer &buffer, ASN1_T &value);
    static int decode(ASN1BERDecodeBuffer &buffer, ASN1_T &value);
};

struct ZT_EXPORT ASN1T_SignerInfo_traits {
    using ASN1_T = asn1data::ASN1T_SignerInfo;
    static void get(const ASN1_T &in, CSignerInfo &out);
    static void copy(ASN1CTXT *ctxt, const ASN1_T &in, ASN1_T &out);
};

// The whole-blob form, made in the library.
extern template CBlob asn1Encode<ASN1T_ContentInfo_traits, CBlob>(const CBlob &);
extern template void asn1Decode<ASN1T_ContentInfo_traits, CBlob>(const CBlob &, CBlob &);

}  // namespace Korvel::ASN1
