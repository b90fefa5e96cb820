// The CAdES and ESS signing-certificate attributes (SigningCertificate, SigningCertificateV2,
// OtherSigningCertificate) through the generated function codecs, with the conversions the OID-function
// members share: algorithm identifiers, issuer and serial number, policy lists.
#include <cstring>

#include <support/lasterror.h>
#include <winapi/errors.h>

#include "certext.h"
#include "oid_functions.h"
#include "x509.h"
#include "zovivira/capi.h"

namespace zt::capi {

namespace {

constexpr size_t kOidTextSize = 512;
constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
constexpr char kSha256[] = "2.16.840.1.101.3.4.2.1";
constexpr char kSha1[] = "1.3.14.3.2.26";
// ECDSA with SHA-1: an identifier that callers give for the SHA-1 hash of a certificate.
constexpr char kEcdsaWithSha1[] = "1.2.840.10045.4.1";

// A list element with its node, zeroed; null when the heap is exhausted.
template <class T>
T *AppendElement(ASN1CTXT *ctxt, Asn1RTDList &list) {
    Asn1RTDListNode *node = rtDListNewNode(ctxt, sizeof(T));
    if (node == nullptr) return nullptr;
    rtDListAppendNode(&list, node);
    return static_cast<T *>(node->data);
}

template <class T>
T &Element(const Asn1RTDListNode *node) {
    return *static_cast<T *>(node->data);
}

// The dotted text of an OID with its NUL, and its size.
BOOL OidText(const char *function, const ASN1OBJID &oid, char (&text)[kOidTextSize], size_t &size) {
    if (rtOidToStr(oid.numids, oid.subid, text, sizeof text) == nullptr)
        return Fail(function, CRYPT_E_ASN1_ERROR, "rtOidToStr() failed");
    size = std::strlen(text) + 1;
    return TRUE;
}

BOOL OidFromText(const char *function, const char *text, ASN1OBJID &oid) {
    if (text == nullptr || rtStrToOid(text, &oid) != 0)
        return Fail(function, CRYPT_E_ASN1_ERROR, "rtStrToOid() failed");
    return TRUE;
}

// --- Issuer and serial number ---

// The issuer's DER Name and the little-endian serial of one certificate entry, made by the size callback.
struct IssuerSerialScratch {
    BYTE *issuer;
    DWORD issuer_length;
    CRYPT_INTEGER_BLOB *serial;
};

BOOL IssuerSerial_FillAsn1cObject(ASN1CTXT *ctxt, const CERT_ISSUER_SERIAL_NUMBER &given, ASN1T_IssuerSerial &value) {
    if ((given.Issuer.cbData == 0) != (given.SerialNumber.cbData == 0) ||
        (given.Issuer.cbData != 0 && given.Issuer.pbData == nullptr) ||
        (given.SerialNumber.cbData != 0 && given.SerialNumber.pbData == nullptr))
        return Fail(__func__, ERROR_INVALID_PARAMETER, "Invalid IssuerSerial");
    rtDListInit(&value.issuer);
    auto *name = AppendElement<ASN1T_GeneralName>(ctxt, value.issuer);
    if (name == nullptr) return Fail(__func__, NTE_NO_MEMORY, "ALLOC_ASN1ELEM() failed");
    void *decoded = nullptr;
    if (!FillAsn1cEncodedObject(ctxt, given.Issuer.pbData, given.Issuer.cbData, sizeof(ASN1T_Name),
                                ErasedDecoder<ASN1T_Name, asn1D_Name>, &decoded))
        return FALSE;
    name->t = T_GeneralName_directoryName;
    name->u.directoryName = static_cast<ASN1T_Name *>(decoded);
    BYTE *integer = nullptr;
    DWORD length = 0;
    if (!CryptEncodeObjectContextAlloc(ctxt, kEncoding, X509_MULTI_BYTE_INTEGER, &given.SerialNumber, &integer,
                                       &length))
        return FALSE;
    return Asn1cObjectDecode(ctxt, integer, length, &value.serialNumber,
                             ErasedDecoder<ASN1T_CertificateSerialNumber, asn1D_CertificateSerialNumber>);
}

BOOL IssuerSerial_GetBufferSize(ASN1CTXT *ctxt, ASN1T_IssuerSerial &value, IssuerSerialScratch &scratch,
                                uint64_t &size) {
    if (value.issuer.count != 1) return Fail(__func__, CRYPT_E_ISSUER_SERIALNUMBER, "Zero or multiple GeneralNames");
    auto &name = Element<ASN1T_GeneralName>(value.issuer.head);
    if (name.t != T_GeneralName_directoryName)
        return Fail(__func__, CRYPT_E_ISSUER_SERIALNUMBER, "GeneralName is not directoryName");
    if (!Asn1cObjectEncodeContextAlloc(ctxt, name.u.directoryName, ErasedEncoder<ASN1T_Name, asn1E_Name>,
                                       &scratch.issuer, &scratch.issuer_length))
        return FALSE;
    BYTE *integer = nullptr;
    DWORD length = 0;
    if (!Asn1cObjectEncodeContextAlloc(ctxt, &value.serialNumber,
                                       ErasedEncoder<ASN1T_CertificateSerialNumber, asn1E_CertificateSerialNumber>,
                                       &integer, &length))
        return FALSE;
    void *serial = nullptr;
    if (!CryptDecodeObjectContextAlloc(ctxt, kEncoding, X509_MULTI_BYTE_INTEGER, integer, length, 0, &serial))
        return FALSE;
    scratch.serial = static_cast<CRYPT_INTEGER_BLOB *>(serial);
    size += uint64_t{scratch.issuer_length} + scratch.serial->cbData;
    return TRUE;
}

void IssuerSerial_FillBuffer(const IssuerSerialScratch &scratch, CERT_ISSUER_SERIAL_NUMBER &out, Cursor &cursor) {
    if (scratch.issuer == nullptr) {
        out = {};
        return;
    }
    cursor.blob(scratch.issuer, scratch.issuer_length, out.Issuer);
    cursor.blob(scratch.serial->pbData, scratch.serial->cbData, out.SerialNumber);
}

// --- Policy lists ---

BOOL SeqOfPolicyInformation_FillAsn1cObject(ASN1CTXT *ctxt, DWORD count, const CERT_POLICY_INFO *given,
                                            ASN1T__SeqOfPolicyInformation &list) {
    rtDListInit(&list);
    for (DWORD i = 0; i < count; ++i) {
        const CERT_POLICY_INFO &policy = given[i];
        auto *info = AppendElement<ASN1T_PolicyInformation>(ctxt, list);
        if (info == nullptr) return Fail(__func__, NTE_NO_MEMORY, "ALLOC_ASN1ELEM() failed");
        if (!OidFromText(__func__, policy.pszPolicyIdentifier, info->policyIdentifier)) return FALSE;
        if (policy.cPolicyQualifier == 0) continue;
        if (policy.rgPolicyQualifier == nullptr)
            return Fail(__func__, ERROR_INVALID_PARAMETER, "Malformed CERT_POLICY_INFO");
        info->m.policyQualifiersPresent = 1;
        rtDListInit(&info->policyQualifiers);
        for (DWORD q = 0; q < policy.cPolicyQualifier; ++q) {
            const CERT_POLICY_QUALIFIER_INFO &qualifier = policy.rgPolicyQualifier[q];
            auto *element = AppendElement<ASN1T_PolicyQualifierInfo>(ctxt, info->policyQualifiers);
            if (element == nullptr) return Fail(__func__, NTE_NO_MEMORY, "ALLOC_ASN1ELEM() failed");
            if (!OidFromText(__func__, qualifier.pszPolicyQualifierId, element->policyQualifierId)) return FALSE;
            if (qualifier.Qualifier.cbData == 0) continue;
            if (qualifier.Qualifier.pbData == nullptr)
                return Fail(__func__, ERROR_INVALID_PARAMETER, "Malformed CERT_POLICY_QUALIFIER_INFO");
            element->m.qualifierPresent = 1;
            element->qualifier = {qualifier.Qualifier.cbData, qualifier.Qualifier.pbData};
        }
    }
    return TRUE;
}

BOOL SeqOfPolicyInformation_GetBufferSize(const ASN1T__SeqOfPolicyInformation &list, uint64_t &size) {
    char text[kOidTextSize];
    size_t length = 0;
    for (const Asn1RTDListNode *node = list.head; node != nullptr; node = node->next) {
        const auto &info = Element<ASN1T_PolicyInformation>(node);
        if (!OidText(__func__, info.policyIdentifier, text, length)) return FALSE;
        size += length;
        if (!info.m.policyQualifiersPresent || info.policyQualifiers.count == 0) continue;
        // The qualifier array is a structure inside the data: it keeps its alignment.
        size = (size + 7) & ~uint64_t{7};
        size += uint64_t{sizeof(CERT_POLICY_QUALIFIER_INFO)} * info.policyQualifiers.count;
        for (const Asn1RTDListNode *q = info.policyQualifiers.head; q != nullptr; q = q->next) {
            const auto &qualifier = Element<ASN1T_PolicyQualifierInfo>(q);
            if (!OidText(__func__, qualifier.policyQualifierId, text, length)) return FALSE;
            size += length + (qualifier.m.qualifierPresent ? qualifier.qualifier.numocts : 0);
        }
    }
    return TRUE;
}

BOOL SeqOfPolicyInformation_FillBuffer(const ASN1T__SeqOfPolicyInformation &list, CERT_POLICY_INFO *out,
                                       Cursor &cursor) {
    char text[kOidTextSize];
    size_t length = 0;
    for (const Asn1RTDListNode *node = list.head; node != nullptr; node = node->next, ++out) {
        const auto &info = Element<ASN1T_PolicyInformation>(node);
        if (!OidText(__func__, info.policyIdentifier, text, length)) return FALSE;
        *out = {cursor.text(text, length), 0, nullptr};
        if (!info.m.policyQualifiersPresent) continue;
        out->cPolicyQualifier = info.policyQualifiers.count;
        if (info.policyQualifiers.count == 0) continue;
        cursor.align8();
        auto *qualifiers = reinterpret_cast<CERT_POLICY_QUALIFIER_INFO *>(
            cursor.take(uint64_t{sizeof(CERT_POLICY_QUALIFIER_INFO)} * info.policyQualifiers.count));
        std::memset(qualifiers, 0, sizeof(CERT_POLICY_QUALIFIER_INFO) * info.policyQualifiers.count);
        out->rgPolicyQualifier = qualifiers;
        for (const Asn1RTDListNode *q = info.policyQualifiers.head; q != nullptr; q = q->next, ++qualifiers) {
            const auto &qualifier = Element<ASN1T_PolicyQualifierInfo>(q);
            if (!OidText(__func__, qualifier.policyQualifierId, text, length)) return FALSE;
            qualifiers->pszPolicyQualifierId = cursor.text(text, length);
            if (qualifier.m.qualifierPresent)
                cursor.blob(qualifier.qualifier.data, qualifier.qualifier.numocts, qualifiers->Qualifier);
        }
    }
    return TRUE;
}

// --- The three members ---

// The header of a decoded attribute: certificate entries, then policies, then the variable data.
template <class Value, class Info, class Entry>
void LayHeader(const Value &value, BYTE *out, DWORD size, Cursor &cursor, Entry *&entries, Info *&info) {
    const DWORD n = value.certs.count;
    const DWORD p = value.m.policiesPresent ? value.policies.count : 0;
    info = reinterpret_cast<Info *>(out);
    cursor = {out, out + size, out};
    cursor.take(sizeof(Info));
    entries = reinterpret_cast<Entry *>(cursor.take(uint64_t{sizeof(Entry)} * n));
    auto *policies = reinterpret_cast<CERT_POLICY_INFO *>(cursor.take(uint64_t{sizeof(CERT_POLICY_INFO)} * p));
    std::memset(out, 0, static_cast<size_t>(cursor.at - out));
    *info = {n, n != 0 ? entries : nullptr, p, p != 0 ? policies : nullptr};
}

template <class Value>
uint64_t HeaderSize(const Value &value, size_t entry_size, size_t info_size) {
    const DWORD p = value.m.policiesPresent ? value.policies.count : 0;
    return info_size + uint64_t{entry_size} * value.certs.count + uint64_t{sizeof(CERT_POLICY_INFO)} * p;
}

// The policies' data follows the certificates' data, as the fill lays it.
template <class Value>
BOOL FinishSize(const char *function, const Value &value, uint64_t size, DWORD *out) {
    if (value.m.policiesPresent && !SeqOfPolicyInformation_GetBufferSize(value.policies, size)) return FALSE;
    return SizeOf(function, size, out);
}

template <class Value>
BOOL FillPolicies(const Value &value, CERT_POLICY_INFO *policies, Cursor &cursor) {
    return !value.m.policiesPresent || SeqOfPolicyInformation_FillBuffer(value.policies, policies, cursor);
}

template <class Value>
IssuerSerialScratch *AllocScratch(ASN1CTXT *ctxt, const Value &value) {
    auto *scratch = static_cast<IssuerSerialScratch *>(
        rtMemHeapAllocZ(ctxt, sizeof(IssuerSerialScratch) * (value.certs.count + 1)));
    if (scratch == nullptr) Fail("GetBufferSize", NTE_NO_MEMORY, "ASN1MALLOC() failed");
    return scratch;
}

// The header of every signing-certificate attribute: no count without its array.
template <class Info>
BOOL HeaderValid(const Info &info, const char *function, const char *malformed) {
    if ((info.cCert != 0 && info.rgCert == nullptr) || (info.cPolicy != 0 && info.rgPolicy == nullptr))
        return Fail(function, ERROR_INVALID_PARAMETER, "%s", malformed);
    return TRUE;
}

template <class Info, class Value>
BOOL BuildPolicies(ASN1CTXT *ctxt, const Info &info, Value &value) {
    if (info.cPolicy == 0) return TRUE;
    value.m.policiesPresent = 1;
    return SeqOfPolicyInformation_FillAsn1cObject(ctxt, info.cPolicy, info.rgPolicy, value.policies);
}

// SigningCertificate (RFC 2634): ESSCertID entries, SHA-1 by definition.
BOOL SigningCertificate_FillAsn1cObject(ASN1CTXT *ctxt, const void *pvStructInfo, void *pvalue) {
    const auto &info = *static_cast<const KvCMSG_SIGNING_CERTIFICATE *>(pvStructInfo);
    auto &value = *static_cast<ASN1T_SigningCertificate *>(pvalue);
    if (!HeaderValid(info, __func__, "Malformed KvCMSG_SIGNING_CERTIFICATE")) return FALSE;
    rtDListInit(&value.certs);
    for (DWORD i = 0; i < info.cCert; ++i) {
        const KvCMSG_SIGNING_CERT_ID &given = info.rgCert[i];
        auto *id = AppendElement<ASN1T_ESSCertID>(ctxt, value.certs);
        if (id == nullptr) return Fail(__func__, NTE_NO_MEMORY, "ALLOC_ASN1ELEM() failed");
        id->certHash = {given.CertHash.cbData, given.CertHash.pbData};
        if (given.IssuerSerial.Issuer.cbData != 0) {
            id->m.issuerSerialPresent = 1;
            if (!IssuerSerial_FillAsn1cObject(ctxt, given.IssuerSerial, id->issuerSerial)) return FALSE;
        }
    }
    return BuildPolicies(ctxt, info, value);
}

BOOL SigningCertificate_GetBufferSize(ASN1CTXT *ctxt, void *pvalue, DWORD *out, void **aux) {
    auto &value = *static_cast<ASN1T_SigningCertificate *>(pvalue);
    IssuerSerialScratch *scratch = AllocScratch(ctxt, value);
    if (scratch == nullptr) return FALSE;
    uint64_t size = HeaderSize(value, sizeof(KvCMSG_SIGNING_CERT_ID), sizeof(KvCMSG_SIGNING_CERTIFICATE));
    size_t i = 0;
    for (Asn1RTDListNode *node = value.certs.head; node != nullptr; node = node->next, ++i) {
        auto &id = Element<ASN1T_ESSCertID>(node);
        size += id.certHash.numocts;
        if (id.m.issuerSerialPresent && !IssuerSerial_GetBufferSize(ctxt, id.issuerSerial, scratch[i], size))
            return FALSE;
    }
    *aux = scratch;
    return FinishSize(__func__, value, size, out);
}

BOOL SigningCertificate_FillBuffer(ASN1CTXT *, void *pvalue, BYTE *out, DWORD size, void *aux) {
    const auto &value = *static_cast<const ASN1T_SigningCertificate *>(pvalue);
    const auto *scratch = static_cast<const IssuerSerialScratch *>(aux);
    Cursor cursor{};
    KvCMSG_SIGNING_CERT_ID *entries = nullptr;
    KvCMSG_SIGNING_CERTIFICATE *info = nullptr;
    LayHeader(value, out, size, cursor, entries, info);
    size_t i = 0;
    for (const Asn1RTDListNode *node = value.certs.head; node != nullptr; node = node->next, ++i) {
        const auto &id = Element<ASN1T_ESSCertID>(node);
        cursor.blob(id.certHash.data, id.certHash.numocts, entries[i].CertHash);
        IssuerSerial_FillBuffer(scratch[i], entries[i].IssuerSerial, cursor);
    }
    return FillPolicies(value, info->rgPolicy, cursor) && CheckFilled(__func__, cursor);
}

// SigningCertificateV2 (RFC 5035): SHA-256 is the DEFAULT hash algorithm, so it is left out.
BOOL SigningCertificateV2_FillAsn1cObject(ASN1CTXT *ctxt, const void *pvStructInfo, void *pvalue) {
    const auto &info = *static_cast<const KvCMSG_SIGNING_CERTIFICATEV2 *>(pvStructInfo);
    auto &value = *static_cast<ASN1T_SigningCertificateV2 *>(pvalue);
    if (!HeaderValid(info, __func__, "Malformed KvCMSG_SIGNING_CERTIFICATEV2")) return FALSE;
    rtDListInit(&value.certs);
    for (DWORD i = 0; i < info.cCert; ++i) {
        const KvCMSG_SIGNING_CERT_IDV2 &given = info.rgCert[i];
        auto *id = AppendElement<ASN1T_ESSCertIDv2>(ctxt, value.certs);
        if (id == nullptr) return Fail(__func__, NTE_NO_MEMORY, "ALLOC_ASN1ELEM() failed");
        const char *oid = given.HashAlgorithm.pszObjId;
        if (oid == nullptr || std::strcmp(oid, kSha256) != 0) {
            id->m.hashAlgorithmPresent = 1;
            if (!AlgorithmIdentifier_FillAsn1cObject(ctxt, given.HashAlgorithm, id->hashAlgorithm)) return FALSE;
        }
        id->certHash = {given.CertHash.cbData, given.CertHash.pbData};
        if (given.IssuerSerial.Issuer.cbData != 0) {
            id->m.issuerSerialPresent = 1;
            if (!IssuerSerial_FillAsn1cObject(ctxt, given.IssuerSerial, id->issuerSerial)) return FALSE;
        }
    }
    return BuildPolicies(ctxt, info, value);
}

BOOL SigningCertificateV2_GetBufferSize(ASN1CTXT *ctxt, void *pvalue, DWORD *out, void **aux) {
    auto &value = *static_cast<ASN1T_SigningCertificateV2 *>(pvalue);
    IssuerSerialScratch *scratch = AllocScratch(ctxt, value);
    if (scratch == nullptr) return FALSE;
    uint64_t size = HeaderSize(value, sizeof(KvCMSG_SIGNING_CERT_IDV2), sizeof(KvCMSG_SIGNING_CERTIFICATEV2));
    size_t i = 0;
    for (Asn1RTDListNode *node = value.certs.head; node != nullptr; node = node->next, ++i) {
        auto &id = Element<ASN1T_ESSCertIDv2>(node);
        if (!id.m.hashAlgorithmPresent)
            size += sizeof kSha256;
        else if (!AlgorithmIdentifier_GetBufferSize(id.hashAlgorithm, size))
            return FALSE;
        size += id.certHash.numocts;
        if (id.m.issuerSerialPresent && !IssuerSerial_GetBufferSize(ctxt, id.issuerSerial, scratch[i], size))
            return FALSE;
    }
    *aux = scratch;
    return FinishSize(__func__, value, size, out);
}

BOOL SigningCertificateV2_FillBuffer(ASN1CTXT *, void *pvalue, BYTE *out, DWORD size, void *aux) {
    const auto &value = *static_cast<const ASN1T_SigningCertificateV2 *>(pvalue);
    const auto *scratch = static_cast<const IssuerSerialScratch *>(aux);
    Cursor cursor{};
    KvCMSG_SIGNING_CERT_IDV2 *entries = nullptr;
    KvCMSG_SIGNING_CERTIFICATEV2 *info = nullptr;
    LayHeader(value, out, size, cursor, entries, info);
    size_t i = 0;
    for (const Asn1RTDListNode *node = value.certs.head; node != nullptr; node = node->next, ++i) {
        const auto &id = Element<ASN1T_ESSCertIDv2>(node);
        if (id.m.hashAlgorithmPresent)
            AlgorithmIdentifier_FillBuffer(id.hashAlgorithm, entries[i].HashAlgorithm, cursor);
        else
            entries[i].HashAlgorithm = {cursor.text(kSha256, sizeof kSha256), {0, nullptr}};
        cursor.blob(id.certHash.data, id.certHash.numocts, entries[i].CertHash);
        IssuerSerial_FillBuffer(scratch[i], entries[i].IssuerSerial, cursor);
    }
    return FillPolicies(value, info->rgPolicy, cursor) && CheckFilled(__func__, cursor);
}

// OtherSigningCertificate (RFC 3126): SHA-1 as the sha1Hash alternative, any other hash with its algorithm.
BOOL OtherSigningCertificate_FillAsn1cObject(ASN1CTXT *ctxt, const void *pvStructInfo, void *pvalue) {
    const auto &info = *static_cast<const KvCMSG_OTHER_SIGNING_CERTIFICATE *>(pvStructInfo);
    auto &value = *static_cast<ASN1T_OtherSigningCertificate *>(pvalue);
    if (!HeaderValid(info, __func__, "Malformed KvCMSG_OTHER_SIGNING_CERTIFICATE")) return FALSE;
    rtDListInit(&value.certs);
    for (DWORD i = 0; i < info.cCert; ++i) {
        const KvCMSG_SIGNING_CERT_IDV2 &given = info.rgCert[i];
        auto *id = AppendElement<ASN1T_OtherCertID>(ctxt, value.certs);
        if (id == nullptr) return Fail(__func__, NTE_NO_MEMORY, "ALLOC_ASN1ELEM() failed");
        const char *oid = given.HashAlgorithm.pszObjId;
        const bool sha1 = oid != nullptr && (std::strcmp(oid, kSha1) == 0 || std::strcmp(oid, kEcdsaWithSha1) == 0);
        if (sha1) {
            id->otherCertHash.t = T_OtherHash_sha1Hash;
            id->otherCertHash.u.sha1Hash =
                static_cast<ASN1T_OtherHashValue *>(rtMemHeapAllocZ(ctxt, sizeof(ASN1T_OtherHashValue)));
            if (id->otherCertHash.u.sha1Hash == nullptr)
                return Fail(__func__, NTE_NO_MEMORY, "ALLOC_ASN1ELEM() failed");
            *id->otherCertHash.u.sha1Hash = {given.CertHash.cbData, given.CertHash.pbData};
        } else {
            id->otherCertHash.t = T_OtherHash_otherHash;
            auto *other =
                static_cast<ASN1T_OtherHashAlgAndValue *>(rtMemHeapAllocZ(ctxt, sizeof(ASN1T_OtherHashAlgAndValue)));
            if (other == nullptr) return Fail(__func__, NTE_NO_MEMORY, "ALLOC_ASN1ELEM() failed");
            id->otherCertHash.u.otherHash = other;
            if (!AlgorithmIdentifier_FillAsn1cObject(ctxt, given.HashAlgorithm, other->hashAlgorithm)) return FALSE;
            other->hashValue = {given.CertHash.cbData, given.CertHash.pbData};
        }
        if (given.IssuerSerial.Issuer.cbData != 0) {
            id->m.issuerSerialPresent = 1;
            if (!IssuerSerial_FillAsn1cObject(ctxt, given.IssuerSerial, id->issuerSerial)) return FALSE;
        }
    }
    return BuildPolicies(ctxt, info, value);
}

BOOL OtherSigningCertificate_GetBufferSize(ASN1CTXT *ctxt, void *pvalue, DWORD *out, void **aux) {
    auto &value = *static_cast<ASN1T_OtherSigningCertificate *>(pvalue);
    IssuerSerialScratch *scratch = AllocScratch(ctxt, value);
    if (scratch == nullptr) return FALSE;
    uint64_t size = HeaderSize(value, sizeof(KvCMSG_SIGNING_CERT_IDV2), sizeof(KvCMSG_OTHER_SIGNING_CERTIFICATE));
    size_t i = 0;
    for (Asn1RTDListNode *node = value.certs.head; node != nullptr; node = node->next, ++i) {
        auto &id = Element<ASN1T_OtherCertID>(node);
        switch (id.otherCertHash.t) {
        case T_OtherHash_sha1Hash:
            size += sizeof kSha1 + id.otherCertHash.u.sha1Hash->numocts;
            break;
        case T_OtherHash_otherHash:
            if (!AlgorithmIdentifier_GetBufferSize(id.otherCertHash.u.otherHash->hashAlgorithm, size)) return FALSE;
            size += id.otherCertHash.u.otherHash->hashValue.numocts;
            break;
        default:
            return Fail(__func__, ERROR_INVALID_PARAMETER, "Malformed OtherCertID");
        }
        if (id.m.issuerSerialPresent && !IssuerSerial_GetBufferSize(ctxt, id.issuerSerial, scratch[i], size))
            return FALSE;
    }
    *aux = scratch;
    return FinishSize(__func__, value, size, out);
}

BOOL OtherSigningCertificate_FillBuffer(ASN1CTXT *, void *pvalue, BYTE *out, DWORD size, void *aux) {
    const auto &value = *static_cast<const ASN1T_OtherSigningCertificate *>(pvalue);
    const auto *scratch = static_cast<const IssuerSerialScratch *>(aux);
    Cursor cursor{};
    KvCMSG_SIGNING_CERT_IDV2 *entries = nullptr;
    KvCMSG_OTHER_SIGNING_CERTIFICATE *info = nullptr;
    LayHeader(value, out, size, cursor, entries, info);
    size_t i = 0;
    for (const Asn1RTDListNode *node = value.certs.head; node != nullptr; node = node->next, ++i) {
        const auto &id = Element<ASN1T_OtherCertID>(node);
        KvCMSG_SIGNING_CERT_IDV2 &entry = entries[i];
        if (id.otherCertHash.t == T_OtherHash_sha1Hash) {
            entry.HashAlgorithm = {cursor.text(kSha1, sizeof kSha1), {0, nullptr}};
            const ASN1T_OtherHashValue &hash = *id.otherCertHash.u.sha1Hash;
            cursor.blob(hash.data, hash.numocts, entry.CertHash);
        } else {
            const ASN1T_OtherHashAlgAndValue &other = *id.otherCertHash.u.otherHash;
            AlgorithmIdentifier_FillBuffer(other.hashAlgorithm, entry.HashAlgorithm, cursor);
            cursor.blob(other.hashValue.data, other.hashValue.numocts, entry.CertHash);
        }
        IssuerSerial_FillBuffer(scratch[i], entry.IssuerSerial, cursor);
    }
    return FillPolicies(value, info->rgPolicy, cursor) && CheckFilled(__func__, cursor);
}

}  // namespace

// --- Shared pieces ---

BOOL CheckFilled(const char *function, const Cursor &cursor) {
    if (cursor.at != cursor.end) return Fail(function, CRYPT_E_BAD_ENCODE, "Wrong buffer size");
    return TRUE;
}

BOOL SizeOf(const char *function, uint64_t size, DWORD *out) {
    if (size > UINT32_MAX) return Fail(function, CRYPT_E_BAD_ENCODE, "Wrong buffer size");
    *out = static_cast<DWORD>(size);
    return TRUE;
}

BOOL RefuseAllocFlag(const char *function, DWORD dwFlags) {
    if (dwFlags & CRYPT_DECODE_ALLOC_FLAG)
        return Fail(function, NTE_BAD_FLAGS, "Unsupported dwFlags (%ld), no flags supported (dwFlags must be 0)",
                    static_cast<long>(dwFlags));
    return TRUE;
}

BOOL AlgorithmIdentifier_FillAsn1cObject(ASN1CTXT *, const CRYPT_ALGORITHM_IDENTIFIER &given,
                                         ASN1T_AlgorithmIdentifier &value) {
    if (!OidFromText(__func__, given.pszObjId, value.algorithm)) return FALSE;
    if (given.Parameters.cbData == 0) return TRUE;
    if (given.Parameters.pbData == nullptr)
        return Fail(__func__, ERROR_INVALID_PARAMETER, "Malformed CRYPT_ALGORITHM_IDENTIFIER");
    value.m.parametersPresent = 1;
    value.parameters = {given.Parameters.cbData, given.Parameters.pbData};
    return TRUE;
}

BOOL AlgorithmIdentifier_GetBufferSize(const ASN1T_AlgorithmIdentifier &value, uint64_t &size) {
    char text[kOidTextSize];
    size_t length = 0;
    if (!OidText(__func__, value.algorithm, text, length)) return FALSE;
    size += length + (value.m.parametersPresent ? value.parameters.numocts : 0);
    return TRUE;
}

void AlgorithmIdentifier_FillBuffer(const ASN1T_AlgorithmIdentifier &value, CRYPT_ALGORITHM_IDENTIFIER &out,
                                    Cursor &cursor) {
    // The size callback converted this text already.
    char text[kOidTextSize];
    rtOidToStr(value.algorithm.numids, value.algorithm.subid, text, sizeof text);
    out.pszObjId = cursor.text(text, std::strlen(text) + 1);
    out.Parameters = {0, nullptr};
    if (value.m.parametersPresent) cursor.blob(value.parameters.data, value.parameters.numocts, out.Parameters);
}

}  // namespace zt::capi

using namespace zt::capi;

extern "C" {

ZT_OID_ENCODE_FORMS(SigningCertificate, SigningCertificate, SigningCertificate)
ZT_OID_DECODE_FORMS(SigningCertificate, SigningCertificate, SigningCertificate)
ZT_OID_ENCODE_FORMS(SigningCertificateV2, SigningCertificateV2, SigningCertificateV2)
ZT_OID_DECODE_FORMS(SigningCertificateV2, SigningCertificateV2, SigningCertificateV2)
ZT_OID_ENCODE_FORMS(OtherSigningCertificate, OtherSigningCertificate, OtherSigningCertificate)
ZT_OID_DECODE_FORMS(OtherSigningCertificate, OtherSigningCertificate, OtherSigningCertificate)

}  // extern "C"
