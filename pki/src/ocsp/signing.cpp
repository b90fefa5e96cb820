// Signing and checking of the OCSP messages' to-be-signed bytes.
#include "signing.h"

#include <vector>

#include <asn1rt/asn1cpp.h>
#include <atl/atlexcept.h>
#include <winapi/errors.h>

#include "default_providers.h"
#include "../errors.h"

namespace Korvel::PKI::OCSP::detail {
namespace {

constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

ALG_ID FindAlgId(const char *oid, DWORD group) {
    const CRYPT_OID_INFO *info = CryptFindOIDInfo(CRYPT_OID_INFO_OID_KEY, const_cast<char *>(oid), group);
    return info != nullptr ? info->Algid : 0;
}

}  // namespace

zt::capi::OwnedCertificate ParseCertificate(const CBlob &der) {
    zt::capi::OwnedCertificate certificate(CertCreateCertificateContext(kEncoding, der.pbData(), der.cbData()));
    if (!certificate) ThrowLastError();
    return certificate;
}

CBlob SignBytes(HCRYPTPROV provider, DWORD keySpec, const ASN1::CAlgorithmIdentifierEx &algorithm, const CBlob &bytes) {
    const ALG_ID hashAlgId = FindAlgId(algorithm.get_algorithm(), CRYPT_SIGN_ALG_OID_GROUP_ID);
    if (hashAlgId == 0) ATL::AtlThrow(static_cast<HRESULT>(CRYPT_E_NOT_FOUND));
    // Only a reference this call added is given back: the caller's own stays with the caller.
    zt::capi::OwnedProvider reference;
    if (provider != 0 && CryptContextAddRef(provider, nullptr, 0)) reference.reset(provider);
    zt::capi::OwnedHash hash;
    if (!CryptCreateHash(provider, hashAlgId, 0, 0, hash.out())) ThrowLastError();
    if (!CryptHashData(hash.get(), bytes.pbData(), bytes.cbData(), 0)) ThrowLastError();
    DWORD size = 0;
    if (!CryptSignHashA(hash.get(), keySpec, nullptr, 0, nullptr, &size)) ThrowLastError();
    CBlob signature(size);
    if (!CryptSignHashA(hash.get(), keySpec, nullptr, 0, signature.pbData(), &size)) ThrowLastError();
    signature.resize_to(size);
    signature.reverse();
    hash.reset();
    if (reference && !CryptReleaseContext(reference.release(), 0)) ThrowLastError();
    return signature;
}

bool VerifyBytes(const CBlob &bytes, const CBlob &signature, const ASN1::CAlgorithmIdentifierEx &algorithm,
                 const CBlob &certificate) {
    const zt::capi::OwnedCertificate parsed = ParseCertificate(certificate);
    const CERT_PUBLIC_KEY_INFO &keyInfo = parsed.get()->pCertInfo->SubjectPublicKeyInfo;
    const ALG_ID keyAlgId = FindAlgId(keyInfo.Algorithm.pszObjId, 0);
    if (algorithm.get_algId() == 0) algorithm.put_algId(FindAlgId(algorithm.get_algorithm(), 0));
    zt::capi::OwnedProvider provider;
    try {
        provider.reset(KvGetDefaultCSPThrow(keyAlgId, algorithm.get_algId()));
    } catch (const ATL::CAtlException &) {
        // As when no provider offers the pair: the last error tells why.
    }
    if (!provider) ThrowLastError();
    zt::capi::OwnedHash hash;
    if (!CryptCreateHash(provider.get(), algorithm.get_algId(), 0, 0, hash.out())) ThrowLastError();
    if (!CryptHashData(hash.get(), bytes.pbData(), bytes.cbData(), 0)) ThrowLastError();
    CBlob reversed(signature);
    reversed.reverse();
    zt::capi::OwnedKey key;
    if (!CryptImportPublicKeyInfo(provider.get(), kEncoding, const_cast<CERT_PUBLIC_KEY_INFO *>(&keyInfo), key.out()))
        ThrowLastError();
    if (CryptVerifySignatureA(hash.get(), reversed.pbData(), reversed.cbData(), key.get(), nullptr, 0)) return true;
    if (GetLastError() == static_cast<DWORD>(NTE_BAD_SIGNATURE)) return false;
    ThrowLastError();
}

CBlob DecodedTbs(const CBlob &der, TbsDecoder decoder) {
    ASN1BERDecodeBuffer buffer(der.pbData(), der.cbData());
    ASN1CTXT *ctxt = buffer.getCtxtPtr();
    ASN1CCB outer;
    if (buffer.init() != 0 || xd_beginContents(ctxt, &outer, 0x10, ASN1EXPL, 0) != 0) ATL::AtlThrow(kCodecFailure);
    const size_t start = ctxt->buffer.byteIndex;
    // The length octet after a one-octet tag: 0x80 opens an indefinite length.
    if (start + 1 < ctxt->buffer.size && ctxt->buffer.data[start + 1] == 0x80) return CBlob();
    if (decoder(ctxt) != 0) ATL::AtlThrow(kCodecFailure);
    return CBlob(der.pbData() + start, static_cast<unsigned long>(ctxt->buffer.byteIndex - start));
}

}  // namespace Korvel::PKI::OCSP::detail
