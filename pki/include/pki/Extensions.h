// X.509 extensions (RFC 5280): an identifier with its encoded value, an extension with its critical flag,
// the ordered list of them, and the typed extensions of CRL entries and certificates that keep a decoded
// value and its encoding in step.
#pragma once

#include <list>
#include <memory>

#include <winapi/export.h>

#include "pki/Blob.h"
#include "pki/Codec.h"
#include "pki/DateTime.h"
#include "pki/GeneralNames.h"

namespace asn1data {
struct ASN1T_Extension;
struct ASN1T_Extensions;
struct ASN1T_PrivateKeyUsagePeriod;
}  // namespace asn1data

namespace Korvel::ASN1 {

// The identifier and the contents of the extnValue OCTET STRING (without its own tag and length).
class ZT_EXPORT CExtValue {
public:
    CExtValue();
    explicit CExtValue(const char *oid);
    CExtValue(const char *oid, const CBlob &value);
    CExtValue(const CExtValue &other);
    CExtValue &operator=(const CExtValue &other);
    virtual ~CExtValue();

    const char *get_oid() const { return oid_.c_str(); }
    const CBlob &get_value() const { return value_; }
    CBlob &value() { return value_; }

private:
    CStringProxy oid_;
    CBlob value_;
};

class ZT_EXPORT CExtension : public CExtValue {
public:
    CExtension();
    explicit CExtension(const CExtValue &value, bool critical = false);
    CExtension(const CExtension &other);
    CExtension &operator=(const CExtension &other);

    const char *get_extnID() const { return get_oid(); }
    const CBlob &get_extnValue() const { return get_value(); }
    bool get_critical() const { return critical_; }

    // A value that does not match what the extension object set knows of the OID is refused
    // (0x80093101); an unknown OID or an empty value passes unchecked.
    CBlob encode() const;
    void decode(const CBlob &der);

private:
    bool critical_;
};
ZT_EXPORT bool operator==(const CExtension &a, const CExtension &b);
ZT_EXPORT bool operator!=(const CExtension &a, const CExtension &b);

// In the order of the SEQUENCE OF; decoding keeps two extensions of one OID, insert never adds a second.
class ZT_EXPORT CExtensions : public std::list<CExtension> {
public:
    using std::list<CExtension>::list;
    // The first with exactly this OID text, or end().
    iterator find(const char *oid);
    const_iterator find(const char *oid) const;
    // Replaces value and flag of the first with the same OID in place, else appends.
    void insert(const CExtension &extension);
    // Removes the first with this OID; the position after it, or end().
    iterator erase(const char *oid);
    using std::list<CExtension>::erase;

    CBlob encode() const;
    // Clears the list, then appends every decoded extension in order.
    void decode(const CBlob &der);
};
// Same size and pairwise equal in order.
ZT_EXPORT bool operator==(const CExtensions &a, const CExtensions &b);
ZT_EXPORT bool operator!=(const CExtensions &a, const CExtensions &b);

enum CrlReason : int {
    unspecified = 0,
    keyCompromise = 1,
    cACompromise = 2,
    affiliationChanged = 3,
    superseded = 4,
    cessationOfOperation = 5,
    certificateHold = 6,
    removeFromCRL = 8,
    privilegeWithdrawn = 9,
    aACompromise = 10,
};

// The typed extensions: a constructor from the typed value and every setter encode it into the inherited
// value; the constructor from an encoded value decodes it. A setter that throws has replaced the typed
// field while the encoded value keeps its former content.
class ZT_EXPORT CExtCRLReason : public CExtValue {
public:
    // The reason is unspecified (0) until set or decoded.
    CExtCRLReason();
    explicit CExtCRLReason(CrlReason reason);
    explicit CExtCRLReason(const CBlob &value);
    CrlReason get_reason() const { return reason_; }
    // Values 0 to 10 are written; above them 0x80093101.
    void put_reason(CrlReason reason);
    void encode();
    void decode();

private:
    CrlReason reason_;
};

class ZT_EXPORT CExtHoldInstructionCode : public CExtValue {
public:
    CExtHoldInstructionCode();
    explicit CExtHoldInstructionCode(const char *code);
    explicit CExtHoldInstructionCode(const CBlob &value);
    const char *get_code() const { return code_.c_str(); }
    void put_code(const char *code);
    void encode();
    void decode();

private:
    CStringProxy code_;
};

// Written with whole seconds, rounded to the nearest.
class ZT_EXPORT CExtInvalidityDate : public CExtValue {
public:
    CExtInvalidityDate();
    explicit CExtInvalidityDate(const CDateTime &invalidityDate);
    explicit CExtInvalidityDate(const CBlob &value);
    const CDateTime &get_invalidityDate() const { return invalidityDate_; }
    void put_invalidityDate(const CDateTime &invalidityDate);
    void encode();
    void decode();

private:
    CDateTime invalidityDate_;
};

class ZT_EXPORT CExtCertificateIssuer : public CExtValue {
public:
    CExtCertificateIssuer();
    explicit CExtCertificateIssuer(const CGeneralNames &issuer);
    explicit CExtCertificateIssuer(const CBlob &value);
    const CGeneralNames &get_issuer() const { return issuer_; }
    void put_issuer(const CGeneralNames &issuer);
    void encode();
    void decode();

private:
    CGeneralNames issuer_;
};

// Decoding stores the canonical re-encoding of the period read, not necessarily the input bytes.
class ZT_EXPORT CExtPrivateKeyUsagePeriod : public CExtValue {
public:
    CExtPrivateKeyUsagePeriod();
    // Null means absent; a given date is copied.
    CExtPrivateKeyUsagePeriod(const CDateTime *notBefore, const CDateTime *notAfter);
    explicit CExtPrivateKeyUsagePeriod(const CBlob &value);
    CExtPrivateKeyUsagePeriod(const CExtPrivateKeyUsagePeriod &other);
    CExtPrivateKeyUsagePeriod &operator=(const CExtPrivateKeyUsagePeriod &other);
    const CDateTime *get_notBefore() const { return notBefore_.get(); }
    const CDateTime *get_notAfter() const { return notAfter_.get(); }
    void put_notBefore(const CDateTime *notBefore);
    void put_notAfter(const CDateTime *notAfter);
    void encode();
    void decode();

private:
    std::unique_ptr<CDateTime> notBefore_;
    std::unique_ptr<CDateTime> notAfter_;
};

struct ZT_EXPORT ASN1T_Extension_traits {
    using ASN1_T = asn1data::ASN1T_Extension;
    static void set(ASN1CTXT *ctxt, ASN1_T &out, const CExtension &in);
    static void get(const ASN1_T &in, CExtension &out);
    static void copy(ASN1CTXT *ctxt, const ASN1_T &in, ASN1_T &out);
    static int encode(ASN1BEREncodeBuffer &buffer, ASN1_T &value);
    static int decode(ASN1BERDecodeBuffer &buffer, ASN1_T &value);
};

struct ZT_EXPORT ASN1T_Extensions_traits {
    using ASN1_T = asn1data::ASN1T_Extensions;
    static void set(ASN1CTXT *ctxt, Asn1RTDList &out, const CExtensions &in);
    static void get(const Asn1RTDList &in, CExtensions &out);
    static void copy(ASN1CTXT *ctxt, const ASN1_T &in, ASN1_T &out);
    static int encode(ASN1BEREncodeBuffer &buffer, ASN1_T &value);
    static int decode(ASN1BERDecodeBuffer &buffer, ASN1_T &value);
};

struct ZT_EXPORT ASN1T_CRLReason_traits {
    using ASN1_T = ASN1ENUM;
    static void set(ASN1CTXT *ctxt, ASN1ENUM &out, const CrlReason &in);
    static void get(const ASN1ENUM &in, CrlReason &out);
    static void copy(ASN1CTXT *ctxt, const ASN1ENUM &in, ASN1ENUM &out);
    static int encode(ASN1BEREncodeBuffer &buffer, ASN1ENUM &value);
    static int decode(ASN1BERDecodeBuffer &buffer, ASN1ENUM &value);
};

struct ZT_EXPORT ASN1T_PrivateKeyUsagePeriod_traits {
    using ASN1_T = asn1data::ASN1T_PrivateKeyUsagePeriod;
    static void set(ASN1CTXT *ctxt, ASN1_T &out, const CExtPrivateKeyUsagePeriod &in);
    // Through the target's setters, so that it re-encodes itself.
    static void get(const ASN1_T &in, CExtPrivateKeyUsagePeriod &out);
    static void copy(ASN1CTXT *ctxt, const ASN1_T &in, ASN1_T &out);
    static int encode(ASN1BEREncodeBuffer &buffer, ASN1_T &value);
    static int decode(ASN1BERDecodeBuffer &buffer, ASN1_T &value);
};

}  // namespace Korvel::ASN1
