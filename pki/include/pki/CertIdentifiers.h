// Certificate identifiers and hash values: issuer and serial number, the ESS certificate identifiers
// (RFC 2634, RFC 5035), the CAdES other-hash identifiers (RFC 5126), the CRMF certificate identifier, and
// the OCTET STRING wrapping of byte strings. Copies are deep: no two objects share a record.
#pragma once

#include <list>
#include <memory>

#include <winapi/export.h>

#include "pki/AlgorithmIdentifier.h"
#include "pki/BigInteger.h"
#include "pki/Blob.h"
#include "pki/Choice.h"
#include "pki/Codec.h"
#include "pki/GeneralNames.h"
#include "pki/SeqOfList.h"

namespace asn1data {
struct ASN1T_IssuerSerial;
struct ASN1T_ESSCertID;
struct ASN1T_ESSCertIDv2;
struct ASN1T_OtherHashAlgAndValue;
struct ASN1T_OtherHash;
struct ASN1T_OtherCertID;
struct ASN1T_CertId;
}  // namespace asn1data

namespace Korvel::ASN1 {

class ZT_EXPORT CIssuerSerial {
public:
    CIssuerSerial();
    CIssuerSerial(const CGeneralNames &issuer, const CBigInteger &serialNumber);
    CIssuerSerial(const CIssuerSerial &other);
    CIssuerSerial &operator=(const CIssuerSerial &other);
    ~CIssuerSerial();

    const CGeneralNames &get_issuer() const { return issuer_; }
    const CBigInteger &get_serialNumber() const { return serialNumber_; }
    void put_issuer(const CGeneralNames &issuer) { issuer_ = issuer; }
    void put_serialNumber(const CBigInteger &serialNumber) { serialNumber_ = serialNumber; }

    // issuerUID is never written, and dropped when read.
    CBlob encode() const;
    void decode(const CBlob &der);

private:
    CGeneralNames issuer_;
    CBigInteger serialNumber_;
};
ZT_EXPORT bool operator==(const CIssuerSerial &a, const CIssuerSerial &b);
ZT_EXPORT bool operator!=(const CIssuerSerial &a, const CIssuerSerial &b);

class ZT_EXPORT CESSCertID {
public:
    CESSCertID();
    explicit CESSCertID(const CBlob &certHash);
    CESSCertID(const CESSCertID &other);
    CESSCertID &operator=(const CESSCertID &other);
    ~CESSCertID();

    const CBlob &get_certHash() const;
    // Null when absent.
    const CIssuerSerial *get_issuerSerial() const;
    void put_certHash(const CBlob &certHash);
    // A deep copy, or none for null.
    void put_issuerSerial(const CIssuerSerial *issuerSerial);

    CBlob encode() const;
    void decode(const CBlob &der);

private:
    struct Record;
    std::unique_ptr<Record> record_;
};
ZT_EXPORT bool operator==(const CESSCertID &a, const CESSCertID &b);
ZT_EXPORT bool operator!=(const CESSCertID &a, const CESSCertID &b);

// The hash algorithm defaults to SHA-256 (2.16.840.1.101.3.4.2.1), which is not written, whatever
// parameters it carries.
class ZT_EXPORT CESSCertIDv2 {
public:
    CESSCertIDv2();
    explicit CESSCertIDv2(const CBlob &certHash);
    CESSCertIDv2(const CBlob &certHash, const CAlgorithmIdentifier &hashAlgorithm);
    CESSCertIDv2(const CESSCertIDv2 &other);
    CESSCertIDv2 &operator=(const CESSCertIDv2 &other);
    ~CESSCertIDv2();

    const CAlgorithmIdentifier &get_hashAlgorithm() const;
    const CBlob &get_certHash() const;
    const CIssuerSerial *get_issuerSerial() const;
    void put_hashAlgorithm(const CAlgorithmIdentifier &hashAlgorithm);
    void put_certHash(const CBlob &certHash);
    void put_issuerSerial(const CIssuerSerial *issuerSerial);

    CBlob encode() const;
    void decode(const CBlob &der);

private:
    struct Record;
    std::unique_ptr<Record> record_;
};
ZT_EXPORT bool operator==(const CESSCertIDv2 &a, const CESSCertIDv2 &b);
ZT_EXPORT bool operator!=(const CESSCertIDv2 &a, const CESSCertIDv2 &b);

class ZT_EXPORT COtherHashAlgAndValue {
public:
    COtherHashAlgAndValue();
    COtherHashAlgAndValue(const CBlob &hashValue, const CAlgorithmIdentifier &hashAlgorithm);
    COtherHashAlgAndValue(const COtherHashAlgAndValue &other);
    COtherHashAlgAndValue &operator=(const COtherHashAlgAndValue &other);
    ~COtherHashAlgAndValue();

    const CAlgorithmIdentifier &get_hashAlgorithm() const { return hashAlgorithm_; }
    const CBlob &get_hashValue() const { return hashValue_; }
    void put_hashAlgorithm(const CAlgorithmIdentifier &hashAlgorithm) { hashAlgorithm_ = hashAlgorithm; }
    void put_hashValue(const CBlob &hashValue) { hashValue_ = hashValue; }
    // Equal values, whatever the algorithms.
    bool compare_hashValue(const COtherHashAlgAndValue &other) const { return hashValue_ == other.hashValue_; }

    CBlob encode() const;
    void decode(const CBlob &der);

private:
    CAlgorithmIdentifier hashAlgorithm_;
    CBlob hashValue_;
};
ZT_EXPORT bool operator==(const COtherHashAlgAndValue &a, const COtherHashAlgAndValue &b);
ZT_EXPORT bool operator!=(const COtherHashAlgAndValue &a, const COtherHashAlgAndValue &b);

class ZT_EXPORT COtherHashImpl : public Choice {
public:
    COtherHashImpl() = default;
    COtherHashImpl(const COtherHashImpl &other) = default;
    ~COtherHashImpl() override;
    const ChoiceValueTraits *findTraits(unsigned int kind) const override;
};

// Kind 1 sha1Hash (a blob), 2 otherHash; 0 no value, which cannot be written.
class ZT_EXPORT COtherHash {
public:
    COtherHash();
    explicit COtherHash(const CBlob &sha1Hash);
    explicit COtherHash(const COtherHashAlgAndValue &otherHash);
    COtherHash(const COtherHash &other);
    COtherHash &operator=(const COtherHash &other);
    virtual ~COtherHash();
    // Only destruction or assignment may follow.
    void clear();

    unsigned int get_type() const { return impl_->get_type(); }
    const CBlob *get_sha1Hash() const { return impl_->get_as<CBlob>(1); }
    const COtherHashAlgAndValue *get_otherHash() const { return impl_->get_as<COtherHashAlgAndValue>(2); }
    void put_sha1Hash(const CBlob &sha1Hash) { impl_->put(1, &sha1Hash); }
    void put_otherHash(const COtherHashAlgAndValue &otherHash) { impl_->put(2, &otherHash); }
    // Same kind and equal hash values, whatever the algorithms.
    bool compare_hashValue(const COtherHash &other) const;

    CBlob encode() const;
    void decode(const CBlob &der);

private:
    COtherHashImpl *impl_;
};
ZT_EXPORT bool operator==(const COtherHash &a, const COtherHash &b);
ZT_EXPORT bool operator!=(const COtherHash &a, const COtherHash &b);

class ZT_EXPORT COtherCertID {
public:
    COtherCertID();
    explicit COtherCertID(const CBlob &sha1Hash);
    // The otherHash alternative whatever the algorithm, SHA-1 included.
    COtherCertID(const CBlob &hash, const CAlgorithmIdentifier &hashAlgorithm);
    COtherCertID(const COtherCertID &other);
    COtherCertID &operator=(const COtherCertID &other);
    ~COtherCertID();

    const COtherHash &get_otherCertHash() const;
    const CIssuerSerial *get_issuerSerial() const;
    void put_otherCertHash(const COtherHash &otherCertHash);
    void put_issuerSerial(const CIssuerSerial *issuerSerial);
    // Equality with the hash algorithms left out.
    bool compare_noHashParam(const COtherCertID &other) const;

    CBlob encode() const;
    void decode(const CBlob &der);

private:
    struct Record;
    std::unique_ptr<Record> record_;
};
ZT_EXPORT bool operator==(const COtherCertID &a, const COtherCertID &b);
ZT_EXPORT bool operator!=(const COtherCertID &a, const COtherCertID &b);

// The CRMF certificate identifier: one issuer name and a serial number.
class ZT_EXPORT CCertId {
public:
    CCertId() = default;
    CCertId(const CGeneralName &issuer, const CBigInteger &serialNumber)
        : issuer_(issuer), serialNumber_(serialNumber) {}

    const CGeneralName &get_issuer() const { return issuer_; }
    const CBigInteger &get_serialNumber() const { return serialNumber_; }
    void put_issuer(const CGeneralName &issuer) { issuer_ = issuer; }
    void put_serialNumber(const CBigInteger &serialNumber) { serialNumber_ = serialNumber; }

    CBlob encode() const;
    void decode(const CBlob &der);

private:
    CGeneralName issuer_;
    CBigInteger serialNumber_;
};
ZT_EXPORT bool operator==(const CCertId &a, const CCertId &b);
ZT_EXPORT bool operator!=(const CCertId &a, const CCertId &b);

class ZT_EXPORT CESSCertIDList : public std::list<CESSCertID> {
public:
    using std::list<CESSCertID>::list;
};
class ZT_EXPORT CESSCertIDv2List : public std::list<CESSCertIDv2> {
public:
    using std::list<CESSCertIDv2>::list;
};
class ZT_EXPORT COtherCertIDList : public std::list<COtherCertID> {
public:
    using std::list<COtherCertID>::list;
};

// The DER OCTET STRING of the bytes, and the contents of the BER or DER OCTET STRING at the start of
// der (0x80093101 for anything else).
ZT_EXPORT CBlob toOctetString(const CBlob &bytes);
ZT_EXPORT CBlob fromOctetString(const CBlob &der);

ZT_PKI_DECLARE_TRAITS(IssuerSerial, CIssuerSerial)
ZT_PKI_DECLARE_TRAITS(ESSCertID, CESSCertID)
ZT_PKI_DECLARE_TRAITS(ESSCertIDv2, CESSCertIDv2)
ZT_PKI_DECLARE_TRAITS(OtherHashAlgAndValue, COtherHashAlgAndValue)
// Kind 0 writes nothing, so the generated encoder refuses the value; an unknown alternative read leaves
// the target as it was.
ZT_PKI_DECLARE_TRAITS(OtherHash, COtherHash)
ZT_PKI_DECLARE_TRAITS(OtherCertID, COtherCertID)
ZT_PKI_DECLARE_TRAITS(CertId, CCertId)

using CESSCertIDList_traits =
    ASN1TSeqOfList_traits<asn1data::ASN1T_ESSCertID, ASN1T_ESSCertID_traits, CESSCertID, CESSCertIDList>;
using CESSCertIDv2List_traits =
    ASN1TSeqOfList_traits<asn1data::ASN1T_ESSCertIDv2, ASN1T_ESSCertIDv2_traits, CESSCertIDv2, CESSCertIDv2List>;
using COtherCertIDList_traits =
    ASN1TSeqOfList_traits<asn1data::ASN1T_OtherCertID, ASN1T_OtherCertID_traits, COtherCertID, COtherCertIDList>;
extern template struct ASN1TSeqOfList_traits<asn1data::ASN1T_ESSCertID, ASN1T_ESSCertID_traits, CESSCertID,
                                             CESSCertIDList>;
extern template struct ASN1TSeqOfList_traits<asn1data::ASN1T_ESSCertIDv2, ASN1T_ESSCertIDv2_traits, CESSCertIDv2,
                                             CESSCertIDv2List>;
extern template struct ASN1TSeqOfList_traits<asn1data::ASN1T_OtherCertID, ASN1T_OtherCertID_traits, COtherCertID,
                                             COtherCertIDList>;

}  // namespace Korvel::ASN1
