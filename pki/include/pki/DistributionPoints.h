// CRL distribution points, access descriptions, the X.509 Time choice and certificate policy
// information (RFC 5280, RFC 5652), with their traits.
#pragma once

#include <list>
#include <memory>
#include <string>

#include <winapi/export.h>

#include "pki/Blob.h"
#include "pki/Choice.h"
#include "pki/Codec.h"
#include "pki/DateTime.h"
#include "pki/GeneralNames.h"
#include "pki/SeqOfList.h"

namespace asn1data {
struct ASN1T_DistributionPointName;
struct ASN1T_DistributionPoint;
struct ASN1T_ReasonFlags;
struct ASN1T_CRLDistPointsSyntax;
struct ASN1T_AccessDescription;
struct ASN1T_AuthorityInfoAccessSyntax;
struct ASN1T_Time;
struct ASN1T_PolicyInformation;
}  // namespace asn1data

namespace Korvel::ASN1 {

class ZT_EXPORT CDistributionPointNameImpl : public Choice {
public:
    CDistributionPointNameImpl() = default;
    CDistributionPointNameImpl(const CDistributionPointNameImpl &other) = default;
    ~CDistributionPointNameImpl() override;
    const ChoiceValueTraits *findTraits(unsigned int kind) const override;
};

// Kind 1 fullName; nameRelativeToCRLIssuer has no kind: it reads as kind 0 and cannot be written.
class ZT_EXPORT CDistributionPointName {
public:
    CDistributionPointName();
    explicit CDistributionPointName(const CGeneralNames &fullName);
    CDistributionPointName(const CDistributionPointName &other);
    CDistributionPointName &operator=(const CDistributionPointName &other);
    ~CDistributionPointName();
    // Only destruction or assignment may follow.
    void clear();

    unsigned int get_type() const { return impl_->get_type(); }
    const CGeneralNames *get_fullName() const { return impl_->get_as<CGeneralNames>(1); }
    void put_fullName(const CGeneralNames &fullName) { impl_->put(1, &fullName); }

    CBlob encode() const;
    void decode(const CBlob &der);

private:
    CDistributionPointNameImpl *impl_;
};
ZT_EXPORT bool operator==(const CDistributionPointName &a, const CDistributionPointName &b);
ZT_EXPORT bool operator!=(const CDistributionPointName &a, const CDistributionPointName &b);

// Bit n of the value is bit n of the ReasonFlags BIT STRING; bits 0 to 15 are written.
class ZT_EXPORT CReasonFlags {
public:
    enum Flag : unsigned int {
        unused = 1u << 0,
        keyCompromise = 1u << 1,
        cACompromise = 1u << 2,
        affiliationChanged = 1u << 3,
        superseded = 1u << 4,
        cessationOfOperation = 1u << 5,
        certificateHold = 1u << 6,
        privilegeWithdrawn = 1u << 7,
        aACompromise = 1u << 8,
    };

    explicit CReasonFlags(unsigned int value = 0) : value_(value) {}
    unsigned int get_value() const { return value_; }
    void put_value(unsigned int value) { value_ = value; }
    // Bit n modulo 32.
    bool get_bit(unsigned int n) const { return (value_ >> (n % 32) & 1u) != 0; }
    void put_bit(unsigned int n, bool set);
    void add_flag(Flag flag) { value_ |= flag; }
    void remove_flag(Flag flag) { value_ &= ~static_cast<unsigned int>(flag); }
    // Any bit of the flag.
    bool get_flag(Flag flag) const { return (value_ & flag) != 0; }

private:
    unsigned int value_;
};
inline bool operator==(const CReasonFlags &a, const CReasonFlags &b) { return a.get_value() == b.get_value(); }
inline bool operator!=(const CReasonFlags &a, const CReasonFlags &b) { return !(a == b); }

// Each member optional (null when absent); an empty cRLIssuer is not written.
class ZT_EXPORT CDistributionPoint {
public:
    CDistributionPoint();
    CDistributionPoint(const CDistributionPoint &other);
    CDistributionPoint &operator=(const CDistributionPoint &other);
    ~CDistributionPoint();
    // Only destruction or assignment may follow.
    void clear();

    const CDistributionPointName *get_distributionPoint() const;
    const CReasonFlags *get_reasons() const;
    const CGeneralNames *get_cRLIssuer() const;
    // A deep copy replaces the member; null removes it.
    void put_distributionPoint(const CDistributionPointName *distributionPoint);
    void put_reasons(const CReasonFlags *reasons);
    void put_cRLIssuer(const CGeneralNames *cRLIssuer);

    CBlob encode() const;
    void decode(const CBlob &der);

private:
    struct Record;
    std::unique_ptr<Record> record_;
};
ZT_EXPORT bool operator==(const CDistributionPoint &a, const CDistributionPoint &b);
ZT_EXPORT bool operator!=(const CDistributionPoint &a, const CDistributionPoint &b);

class ZT_EXPORT CCRLDistPointsSyntax : public std::list<CDistributionPoint> {
public:
    using std::list<CDistributionPoint>::list;
    CBlob encode() const;
    // Clears the list, then appends the decoded points in order.
    void decode(const CBlob &der);
};

class ZT_EXPORT CAccessDescription {
public:
    CAccessDescription();
    CAccessDescription(const char *accessMethod, const CGeneralName &accessLocation);
    CAccessDescription(const CAccessDescription &other);
    CAccessDescription &operator=(const CAccessDescription &other);
    ~CAccessDescription();

    const char *get_accessMethod() const { return accessMethod_.c_str(); }
    const CGeneralName &get_accessLocation() const { return accessLocation_; }
    void put_accessMethod(const char *accessMethod) { accessMethod_ = CStringProxy(accessMethod); }
    void put_accessLocation(const CGeneralName &accessLocation) { accessLocation_ = accessLocation; }

    // A method text that is no dotted OID throws E_INVALIDARG.
    CBlob encode() const;
    void decode(const CBlob &der);

private:
    CStringProxy accessMethod_;
    CGeneralName accessLocation_;
};
ZT_EXPORT bool operator==(const CAccessDescription &a, const CAccessDescription &b);
ZT_EXPORT bool operator!=(const CAccessDescription &a, const CAccessDescription &b);

class ZT_EXPORT CAuthorityInfoAccessSyntax : public std::list<CAccessDescription> {
public:
    using std::list<CAccessDescription>::list;
    CBlob encode() const;
    // Clears the list, then appends the decoded descriptions in order.
    void decode(const CBlob &der);
};

class ZT_EXPORT CTimeChoiceImpl : public Choice {
public:
    CTimeChoiceImpl() = default;
    CTimeChoiceImpl(const CTimeChoiceImpl &other) = default;
    ~CTimeChoiceImpl() override;
    const ChoiceValueTraits *findTraits(unsigned int kind) const override;
};

// Kind 1 utcTime, 2 generalTime, chosen by the year: above 2049 generalTime, else utcTime. A utcTime of a
// year before 1950, which a UTCTime text cannot carry, is written as a GeneralizedTime (RFC 5280's rule),
// so it reads back as the same date. Whole seconds are written; a fraction read is dropped, and a
// time-zone offset read is applied.
class ZT_EXPORT CTimeChoice {
public:
    // Kind 1 at 1970-01-01 00:00:00.
    CTimeChoice();
    explicit CTimeChoice(const CDateTime &time);
    CTimeChoice(const CTimeChoice &other);
    CTimeChoice &operator=(const CTimeChoice &other);
    ~CTimeChoice();
    // Only destruction or assignment may follow.
    void clear();

    unsigned int get_type() const { return impl_->get_type(); }
    const CDateTime *get_time() const;
    void put_time(const CDateTime &time);

    CBlob encode() const;
    void decode(const CBlob &der);

private:
    CTimeChoiceImpl *impl_;
};

// Qualifiers are never written, and dropped when read.
class ZT_EXPORT CPolicyInformation {
public:
    CPolicyInformation();
    explicit CPolicyInformation(const char *policyIdentifier);
    CPolicyInformation(const CPolicyInformation &other);
    CPolicyInformation &operator=(const CPolicyInformation &other);
    ~CPolicyInformation();

    const char *get_policyIdentifier() const { return policyIdentifier_.c_str(); }
    void put_policyIdentifier(const char *policyIdentifier) { policyIdentifier_ = CStringProxy(policyIdentifier); }

    // A text that is no dotted OID throws E_INVALIDARG.
    CBlob encode() const;
    void decode(const CBlob &der);

private:
    CStringProxy policyIdentifier_;
};

class ZT_EXPORT CPolicyInformationList : public std::list<CPolicyInformation> {
public:
    using std::list<CPolicyInformation>::list;
};

ZT_PKI_DECLARE_TRAITS(DistributionPointName, CDistributionPointName)
ZT_PKI_DECLARE_TRAITS(DistributionPoint, CDistributionPoint)
ZT_PKI_DECLARE_TRAITS(AccessDescription, CAccessDescription)
ZT_PKI_DECLARE_TRAITS(Time, CTimeChoice)
ZT_PKI_DECLARE_TRAITS(PolicyInformation, CPolicyInformation)

struct ZT_EXPORT ASN1T_ReasonFlags_traits {
    static void set(ASN1CTXT *ctxt, asn1data::ASN1T_ReasonFlags &out, const CReasonFlags &in);
    static void get(const asn1data::ASN1T_ReasonFlags &in, CReasonFlags &out);
};

struct ZT_EXPORT ASN1T_CRLDistPointsSyntax_traits {
    using ASN1_T = asn1data::ASN1T_CRLDistPointsSyntax;
    static void set(ASN1CTXT *ctxt, Asn1RTDList &out, const CCRLDistPointsSyntax &in);
    static void get(const Asn1RTDList &in, CCRLDistPointsSyntax &out);
    static void copy(ASN1CTXT *ctxt, const ASN1_T &in, ASN1_T &out);
    static int encode(ASN1BEREncodeBuffer &buffer, ASN1_T &value);
    static int decode(ASN1BERDecodeBuffer &buffer, ASN1_T &value);
};

struct ZT_EXPORT ASN1T_AuthorityInfoAccessSyntax_traits {
    using ASN1_T = asn1data::ASN1T_AuthorityInfoAccessSyntax;
    static void set(ASN1CTXT *ctxt, Asn1RTDList &out, const CAuthorityInfoAccessSyntax &in);
    static void get(const Asn1RTDList &in, CAuthorityInfoAccessSyntax &out);
    static void copy(ASN1CTXT *ctxt, const ASN1_T &in, ASN1_T &out);
    static int encode(ASN1BEREncodeBuffer &buffer, ASN1_T &value);
    static int decode(ASN1BERDecodeBuffer &buffer, ASN1_T &value);
};

using CPolicyInformationList_traits =
    ASN1TSeqOfList_traits<asn1data::ASN1T_PolicyInformation, ASN1T_PolicyInformation_traits, CPolicyInformation,
                          CPolicyInformationList>;
extern template struct ASN1TSeqOfList_traits<asn1data::ASN1T_PolicyInformation, ASN1T_PolicyInformation_traits,
                                             CPolicyInformation, CPolicyInformationList>;

// The DER text of a date for a runtime time object (UTCTime or GeneralizedTime as the object is), whole
// seconds, the fraction dropped; 0x80093101 when the object refuses a field or makes no text.
ZT_EXPORT std::string GetASN1CTimeString(const CDateTime &date, ASN1CTime &time);

}  // namespace Korvel::ASN1
