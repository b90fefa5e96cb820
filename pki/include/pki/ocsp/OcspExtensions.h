// The typed extensions of OCSP requests and responses (RFC 6960's nonce, CRL reference, acceptable
// responses, archive cutoff and service locator, and the 1.2.643.2.2.47 family), each keeping its typed
// value and the encoded extnValue contents in step, and the clock precision of a basic response's times.
#pragma once

#include <memory>
#include <string>

#include <winapi/export.h>

#include "pki/Blob.h"
#include "pki/DateTime.h"
#include "pki/DistributionPoints.h"
#include "pki/Extensions.h"

namespace asn1data {
struct ASN1T_CrlID;
struct ASN1T_AcceptableResponses;
struct ASN1T_ServiceLocator;
}  // namespace asn1data

namespace Korvel::PKI::OCSP {

// The bytes of the extension value are the nonce, as they are.
class ZT_EXPORT CExtNonce : public ASN1::CExtValue {
public:
    CExtNonce();
    explicit CExtNonce(const CBlob &nonce);
    const CBlob &get_nonce() const { return get_value(); }
    void put_nonce(const CBlob &nonce) { value() = nonce; }
};

// The CrlID value: three optional members, null when absent.
class ZT_EXPORT CCrlIDImpl {
public:
    CCrlIDImpl();
    CCrlIDImpl(const CCrlIDImpl &other);
    CCrlIDImpl &operator=(const CCrlIDImpl &other);
    ~CCrlIDImpl();

    void fillASN1T_CrlID(ASN1CTXT *ctxt, asn1data::ASN1T_CrlID &out) const;
    void readASN1T_CrlID(const asn1data::ASN1T_CrlID &in);
    void clear();
    // Nothing present gives 30 00.
    CBlob encode() const;
    void decode(const CBlob &der);

    std::unique_ptr<std::string> crlUrl;
    // Written as a signed 32-bit INTEGER: setters refuse 2^31 and above.
    std::unique_ptr<unsigned int> crlNum;
    // Written in whole seconds.
    std::unique_ptr<CDateTime> crlTime;
};

// What the CRL reference and the historical request share: a CrlID under the extension's OID.
class ZT_EXPORT CExtCrlReference : public ASN1::CExtValue {
public:
    const char *get_crlUrl() const;
    const unsigned int *get_crlNum() const { return crlID_->crlNum.get(); }
    const CDateTime *get_crlTime() const { return crlID_->crlTime.get(); }
    // A copy replaces the member, null removes it; the value is encoded again. A number of 2^31 or more
    // throws E_INVALIDARG and changes nothing.
    void put_crlUrl(const char *crlUrl);
    void put_crlNum(const unsigned int *crlNum);
    void put_crlTime(const CDateTime *crlTime);
    void clear();

protected:
    explicit CExtCrlReference(const char *oid);
    CExtCrlReference(const char *oid, const CBlob &value);
    CExtCrlReference(const CExtCrlReference &other);
    CExtCrlReference &operator=(const CExtCrlReference &other);
    ~CExtCrlReference() override;

private:
    void encodeValue();
    std::unique_ptr<CCrlIDImpl> crlID_;
};

class ZT_EXPORT CExtCrlID : public CExtCrlReference {
public:
    CExtCrlID();
    explicit CExtCrlID(const CBlob &value);
};

class ZT_EXPORT CExtHistoricalRequest : public CExtCrlReference {
public:
    CExtHistoricalRequest();
    explicit CExtHistoricalRequest(const CBlob &value);
};

class ZT_EXPORT CExtAcceptableResponses : public ASN1::CExtValue {
public:
    CExtAcceptableResponses();
    explicit CExtAcceptableResponses(const CBlob &value);
    explicit CExtAcceptableResponses(const CStringList &responses);
    const CStringList &get_acceptableResponses() const { return responses_; }
    // An OID text that does not convert throws E_INVALIDARG.
    void put_acceptableResponses(const CStringList &responses);
    void encode();
    void decode();

private:
    CStringList responses_;
};

// Keeps the bytes it was built from, canonical or not.
class ZT_EXPORT CExtArchiveCutoff : public ASN1::CExtValue {
public:
    CExtArchiveCutoff();
    explicit CExtArchiveCutoff(const CBlob &value);
    explicit CExtArchiveCutoff(const CDateTime &archiveCutoff);
    const CDateTime &get_archiveCutoff() const { return archiveCutoff_; }
    void put_archiveCutoff(const CDateTime &archiveCutoff);
    void encode();
    void decode();

private:
    CDateTime archiveCutoff_;
};

// The service locator's value: the issuer's DER Name and the optional locator.
class ZT_EXPORT CExtServiceLocatorImpl {
public:
    CExtServiceLocatorImpl();
    CExtServiceLocatorImpl(const CExtServiceLocatorImpl &other);
    CExtServiceLocatorImpl &operator=(const CExtServiceLocatorImpl &other);
    ~CExtServiceLocatorImpl();

    CBlob issuer;
    std::unique_ptr<ASN1::CAuthorityInfoAccessSyntax> locator;
};

// Built from bytes, it holds the canonical re-encoding of what it read.
class ZT_EXPORT CExtServiceLocator : public ASN1::CExtValue {
public:
    CExtServiceLocator();
    explicit CExtServiceLocator(const CBlob &value);
    CExtServiceLocator(const CExtServiceLocator &other);
    CExtServiceLocator &operator=(const CExtServiceLocator &other);
    ~CExtServiceLocator() override;
    const CBlob &get_issuer() const { return impl_->issuer; }
    const ASN1::CAuthorityInfoAccessSyntax *get_locator() const { return impl_->locator.get(); }
    void put_issuer(const CBlob &issuer);
    // Encodes only once there is an issuer, so that the locator may come first.
    void put_locator(const ASN1::CAuthorityInfoAccessSyntax *locator);
    void encode();
    void decode();

private:
    std::unique_ptr<CExtServiceLocatorImpl> impl_;
};

class ZT_EXPORT CExtCRLLocator : public ASN1::CExtValue {
public:
    CExtCRLLocator();
    explicit CExtCRLLocator(const CBlob &value);
    explicit CExtCRLLocator(const ASN1::CCRLDistPointsSyntax &distributionPoints);
    const ASN1::CCRLDistPointsSyntax &get_distributionPoints() const { return distributionPoints_; }
    void put_distributionPoints(const ASN1::CCRLDistPointsSyntax &distributionPoints);
    void encode();
    void decode();

private:
    ASN1::CCRLDistPointsSyntax distributionPoints_;
};

// Values the extension set checks as PKI messages; held as their bytes.
class ZT_EXPORT CExtInstantRevocationIndicator : public ASN1::CExtValue {
public:
    CExtInstantRevocationIndicator();
    explicit CExtInstantRevocationIndicator(const CBlob &value);
};

class ZT_EXPORT CExtRevocationAnnouncementReference : public ASN1::CExtValue {
public:
    CExtRevocationAnnouncementReference();
    explicit CExtRevocationAnnouncementReference(const CBlob &value);
};

// The unit in microseconds to which a response's times are cut.
class ZT_EXPORT CClockPrecision {
public:
    explicit CClockPrecision(int unit = 1) : unit_(unit) {}
    // 0 to 6 fraction digits; anything else throws E_INVALIDARG and keeps the unit.
    void put_clockPrecisionDigits(int digits);
    // Whole seconds round up only above half a second; finer units cut.
    CDateTime truncateDigits(const CDateTime &time) const;
    bool isSecondPrecision() const { return unit_ == 1000000; }
    int get_unit() const { return unit_; }

private:
    int unit_;
};

struct ZT_EXPORT ASN1T_AcceptableResponses_traits {
    using ASN1_T = asn1data::ASN1T_AcceptableResponses;
    static void set(ASN1CTXT *ctxt, ASN1_T &out, const CStringList &in);
    static void get(const ASN1_T &in, CStringList &out);
    static void copy(ASN1CTXT *ctxt, const ASN1_T &in, ASN1_T &out);
    static int encode(ASN1BEREncodeBuffer &buffer, ASN1_T &value);
    static int decode(ASN1BERDecodeBuffer &buffer, ASN1_T &value);
};

struct ZT_EXPORT ASN1T_ServiceLocator_traits {
    using ASN1_T = asn1data::ASN1T_ServiceLocator;
    static void set(ASN1CTXT *ctxt, ASN1_T &out, const CExtServiceLocator &in);
    // Through the target's setters, so that it re-encodes itself.
    static void get(const ASN1_T &in, CExtServiceLocator &out);
    static void copy(ASN1CTXT *ctxt, const ASN1_T &in, ASN1_T &out);
    static int encode(ASN1BEREncodeBuffer &buffer, ASN1_T &value);
    static int decode(ASN1BERDecodeBuffer &buffer, ASN1_T &value);
};

}  // namespace Korvel::PKI::OCSP
