// Signer information and signatures: a SignerInfo filled from the caller's signer structure, the hash that
// follows the content for it, its contentType and messageDigest attributes, the signature made by its
// provider key, and the estimates of signature and message lengths.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <new>
#include <vector>

#include <asn1rt/asn1rt.h>
#include <support/lasterror.h>
#include <winapi/errors.h>
#include <zovivira/ASN1Traits.h>
#include <zovivira/ASN1Util.h>
#include <zovivira/capi.h>
#include <zovivira/exceptions.h>

#include "CMSSignedMessage.h"
#include "signed_internal.h"

namespace zt::cms {

using asn1data::ASN1T_AlgorithmIdentifier;
using asn1data::ASN1T_SignerInfo;

namespace {

// The signer structure's CMS fields are read only when the caller's structure holds them.
constexpr DWORD kSignerIdEnd = offsetof(CMSG_SIGNER_ENCODE_INFO, SignerId) + sizeof(CERT_ID);

constexpr unsigned char kNullParams[] = {0x05, 0x00};

CRYPT_ATTRIBUTES AttributesOf(DWORD count, PCRYPT_ATTRIBUTE attributes) { return CRYPT_ATTRIBUTES{count, attributes}; }

// The signature length reserved for a signer before it signs, by its certificate's key.
unsigned long SignatureEstimate(const CERT_PUBLIC_KEY_INFO &key) {
    const char *oid = key.Algorithm.pszObjId ? key.Algorithm.pszObjId : "";
    if (strcmp(oid, "1.2.643.7.1.1.1.2") == 0) return 128;
    if (strcmp(oid, "1.2.643.7.1.1.1.1") == 0 || strcmp(oid, "1.2.643.2.2.19") == 0) return 64;
    if (strcmp(oid, "1.2.840.113549.1.1.1") == 0) return key.PublicKey.cbData;
    if (strcmp(oid, "1.2.840.10045.2.1") == 0) return key.PublicKey.cbData + 8;
    return 4096;
}

}  // namespace

void SignedMessage::fillSignerInfo(ASN1T_SignerInfo &signer, const CMSG_SIGNER_ENCODE_INFO &info) {
    if (info.pCertInfo == nullptr) throw CAException("Invalid argument: pSignerEncodeInfo", __FILE__, __LINE__);
    signer.version = 1;
    if (info.cbSize >= kSignerIdEnd && info.SignerId.dwIdChoice != 0) {
        const CERT_ID &id = info.SignerId;
        switch (id.dwIdChoice) {
        case CERT_ID_KEY_IDENTIFIER: {
            auto *key = new (allocate(sizeof(ASN1TDynOctStr))) ASN1TDynOctStr();
            if (id.KeyId.cbData != 0) {
                auto *bytes = static_cast<ASN1OCTET *>(allocate(id.KeyId.cbData));
                memcpy(bytes, id.KeyId.pbData, id.KeyId.cbData);
                key->data = bytes;
                key->numocts = id.KeyId.cbData;
            }
            signer.sid.t = T_SignerIdentifier_subjectKeyIdentifier;
            signer.sid.u.subjectKeyIdentifier = key;
            break;
        }
        case CERT_ID_ISSUER_SERIAL_NUMBER:
            fillIssuerAndSerialNumber(ctxt(), &signer.sid.u.issuerAndSerialNumber, id.IssuerSerialNumber.Issuer,
                                      id.IssuerSerialNumber.SerialNumber);
            signer.sid.t = T_SignerIdentifier_issuerAndSerialNumber;
            break;
        default:
            ZT_THROW_CRYPT(static_cast<DWORD>(E_INVALIDARG));
        }
    } else {
        fillIssuerAndSerialNumber(ctxt(), &signer.sid.u.issuerAndSerialNumber, info.pCertInfo->Issuer,
                                  info.pCertInfo->SerialNumber);
        signer.sid.t = T_SignerIdentifier_issuerAndSerialNumber;
    }
    signer.digestAlgorithm.algorithm = str2oid(info.HashAlgorithm.pszObjId);
    fillNullParams(signer.digestAlgorithm);
    if (info.cAuthAttr != 0) {
        const CRYPT_ATTRIBUTES attributes = AttributesOf(info.cAuthAttr, info.rgAuthAttr);
        storeAttributes(signer.signedAttrs, CRYPTToCACMPTAttributes(&attributes));
        signer.m.signedAttrsPresent = 1;
    }
    if (info.cUnauthAttr != 0) {
        const CRYPT_ATTRIBUTES attributes = AttributesOf(info.cUnauthAttr, info.rgUnauthAttr);
        storeAttributes(signer.unsignedAttrs, CRYPTToCACMPTAttributes(&attributes));
        signer.m.unsignedAttrsPresent = 1;
    }
    fillSignatureAlgorithm(signer.signatureAlgorithm, info);
}

void SignedMessage::fillSignatureAlgorithm(ASN1T_AlgorithmIdentifier &algorithm, const CMSG_SIGNER_ENCODE_INFO &info) {
    if (info.pCertInfo == nullptr) throw CAException("Invalid argument: pSignerEncodeInfo", __FILE__, __LINE__);
    if (str2oid(info.pCertInfo->SubjectPublicKeyInfo.Algorithm.pszObjId, &algorithm.algorithm) != 0)
        throw CAException("Can't convert pszOID to ASN1OBJID.", __FILE__, __LINE__);
    fillNullParams(algorithm);
}

void SignedMessage::fillNullParams(ASN1T_AlgorithmIdentifier &algorithm) {
    auto *bytes = static_cast<ASN1OCTET *>(allocate(sizeof kNullParams));
    memcpy(bytes, kNullParams, sizeof kNullParams);
    algorithm.parameters.data = bytes;
    algorithm.parameters.numocts = sizeof kNullParams;
    algorithm.parameters.decoded = nullptr;
    algorithm.m.parametersPresent = 1;
    if (asn1data::asn1DTC_AlgorithmIdentifier(ctxt(), &algorithm) != 0)
        throw Asn1Exception(Asn1RuntimeErrorText(*ctxt()), __FILE__, __LINE__);
}

HCRYPTHASH SignedMessage::createHash(const ASN1T_SignerInfo &signer, HCRYPTPROV provider,
                                     const CVerifyHashSet *verifySet) {
    const std::string oid = OidText(signer.digestAlgorithm.algorithm);
    PCCRYPT_OID_INFO found =
        CryptFindOIDInfo(CRYPT_OID_INFO_OID_KEY, const_cast<char *>(oid.c_str()), CRYPT_HASH_ALG_OID_GROUP_ID);
    if (found == nullptr) throw CAException("CryptFindOIDInfo() failed.", __FILE__, __LINE__);
    HCRYPTHASH made = 0;
    if (!CryptCreateHash(provider, found->Algid, 0, 0, &made)) ThrowLastError();
    OwnedHash hash(made);
    if (verifySet != nullptr) {
        const HCRYPTHASH computed = verifySet->find(found->Algid);
        if (computed == 0) {
            SetLastError(CRYPT_E_UNKNOWN_ALGO);
            ZT_THROW_CRYPT(CRYPT_E_UNKNOWN_ALGO);
        }
        const CACMPT_BLOB value = runningHashValue(computed);
        if (!CryptSetHashParam(hash.get(), HP_HASHVAL, value.data, 0)) ThrowLastError();
    }
    return hash.release();
}

void SignedMessage::processSignedAttrs(ASN1T_SignerInfo &signer, HCRYPTHASH hash) {
    if (!signer.m.signedAttrsPresent) return;
    CACMPT_Attributes attributes;
    ASN1T_Attributes_traits::get(signer.signedAttrs, attributes);
    const std::string contentType = OidText(data_.encapContentInfo.eContentType);
    attributes.remove_if([](const CACMPT_Attribute &a) { return a.type == kContentTypeOid; });
    CACMPT_Attribute typeAttribute(kContentTypeOid);
    typeAttribute.add(CACMPT_AttrContentType(contentType).value);
    attributes.push_back(typeAttribute);
    CACMPT_AttrMessageDigest digest;
    digest.digest = runningHashValue(hash);
    digest.encode();
    attributes.remove_if([](const CACMPT_Attribute &a) { return a.type == kMessageDigestOid; });
    CACMPT_Attribute digestAttribute(kMessageDigestOid);
    digestAttribute.add(digest.value);
    attributes.push_back(digestAttribute);
    storeAttributes(signer.signedAttrs, attributes);
}

void SignedMessage::makeSignature(ASN1T_SignerInfo &signer, HCRYPTHASH finalHash, DWORD keySpec) {
    DWORD length = 0;
    if (!CryptSignHashA(finalHash, keySpec, nullptr, 0, nullptr, &length)) ThrowLastError();
    std::vector<BYTE> signature(length);
    if (!CryptSignHashA(finalHash, keySpec, nullptr, 0, signature.data(), &length)) ThrowLastError();
    auto *stored = static_cast<ASN1OCTET *>(allocate(std::max<DWORD>(length, 1)));
    // The provider writes its integers little-endian; the message carries them big-endian.
    std::reverse_copy(signature.begin(), signature.begin() + length, stored);
    signer.signature.data = stored;
    signer.signature.numocts = length;
}

void SignedMessage::calcSignatureLength(unsigned index) {
    ASN1T_SignerInfo &signer = getSigner(index);
    const auto found = signers_.find(&signer);
    const HCRYPTPROV provider = found == signers_.end() ? 0 : found->second.provider;
    const DWORD keySpec = found == signers_.end() ? 0 : found->second.keySpec;
    OwnedHash hash(createHash(signer, provider, nullptr));
    static const BYTE kOne = 0x01;
    if (!CryptHashData(hash.get(), &kOne, 1, 0)) ThrowLastError();
    processSignedAttrs(signer, hash.get());
    DWORD length = 0;
    if (!CryptSignHashA(hash.get(), keySpec, nullptr, 0, nullptr, &length)) ThrowLastError();
    auto *placeholder = static_cast<ASN1OCTET *>(allocate(std::max<DWORD>(length, 1)));
    signer.signature.data = placeholder;
    signer.signature.numocts = length;
}

unsigned long SignedMessage::countSignedAttrsAdditionalLength(const ASN1T_SignerInfo &signer, HCRYPTHASH hash) {
    if (!signer.m.signedAttrsPresent) return 0;
    unsigned long length = runningHashValue(hash).length;
    length += OidText(data_.encapContentInfo.eContentType).size();
    bool type = false, digest = false;
    for (const Asn1RTDListNode *n = signer.signedAttrs.head; n != nullptr; n = n->next) {
        const std::string oid = OidText(static_cast<const asn1data::ASN1T_Attribute *>(n->data)->type);
        type = type || oid == kContentTypeOid;
        digest = digest || oid == kMessageDigestOid;
    }
    if (!type) length += strlen(kContentTypeOid) + 4;
    if (!digest) length += strlen(kMessageDigestOid) + 4;
    return length;
}

unsigned long SignedMessage::getMaxEncodedLength(unsigned long cbData, bool bare, const CMSG_SIGNED_ENCODE_INFO *info) {
    if (info == nullptr) throw CAException("Invalid argument: pEncodeInfo must be not NULL", __FILE__, __LINE__);
    data_.version = determineVersion();
    if (bare) EncodeInto(ctxt(), [&](ASN1CTXT *c) { return asn1data::asn1E_SignedData(c, &data_, ASN1EXPL); });
    unsigned long total = EncodeInto(ctxt(), [&](ASN1CTXT *c) { return EncodeSignedData(c, data_, false); }).second;
    for (const auto &[signer, record] : signers_) total += countSignedAttrsAdditionalLength(*signer, record.hash);
    const CMSG_SIGNER_ENCODE_INFO *signer = info->rgSigners;
    for (DWORD i = 0; i < info->cSigners; ++i, signer = NextSigner(signer)) {
        if (signer->pCertInfo == nullptr) throw CAException("Invalid argument: pSignerEncodeInfo", __FILE__, __LINE__);
        total += 20 + SignatureEstimate(signer->pCertInfo->SubjectPublicKeyInfo);
    }
    if (cbData != 0) total += cbData + 62;
    return total;
}

}  // namespace zt::cms
