// Signing and verifying the signed envelope of certificates, CRLs and requests. The provider signs and
// verifies in its own byte order, the reverse of the encoded bit string's, unless the signature algorithm's
// OID information says its bytes keep their order; signing and verification read that flag alike, so an
// algorithm always verifies its own signatures.
#include <algorithm>
#include <new>
#include <vector>

#include <support/lasterror.h>
#include <winapi/errors.h>

#include "cert_signatures.h"
#include "fail.h"
#include "trace.h"
#include "zovivira/ASN1Util.h"
#include "zovivira/capi.h"
#include "zovivira/exceptions.h"
#include "zovivira/owned.h"

namespace zt::capi {
namespace {

constexpr BYTE kSizeQueryFiller = 0xFF;

bool KeepsOrder(const CRYPT_OID_INFO &info) {
    const SignatureWords words = WordsOf(info);
    return words.hasFlags && (words.flags & 1) != 0;
}

// Runs a body and turns the layer's ASN.1 and memory exceptions into last errors.
template <class Body>
BOOL AsnGuarded(Body &&body) {
    try {
        return body();
    } catch (const Asn1Exception &) {
        SetLastError(CRYPT_E_ASN1_ERROR);
    } catch (const std::bad_alloc &) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    }
    return FALSE;
}

// The objects a function made, destroyed with the last error of the step that failed kept: the key after
// the hash.
struct Made {
    OwnedKey key;
    OwnedHash hash;
};

BOOL SignToBeSigned(HCRYPTPROV provider, DWORD keySpec, const BYTE *toBeSigned, DWORD length,
                    const CRYPT_ALGORITHM_IDENTIFIER *algorithm, BYTE *signature, DWORD *signatureLength) {
    if (algorithm == nullptr || algorithm->pszObjId == nullptr || signatureLength == nullptr)
        return Fail(ERROR_INVALID_PARAMETER);
    auto *oid = const_cast<char *>(algorithm->pszObjId);
    const CRYPT_OID_INFO *info = CryptFindOIDInfo(CRYPT_OID_INFO_OID_KEY, oid, CRYPT_SIGN_ALG_OID_GROUP_ID);
    if (info == nullptr) {
        // A hash algorithm "signs" with the hash itself.
        const CRYPT_OID_INFO *hash = CryptFindOIDInfo(CRYPT_OID_INFO_OID_KEY, oid, CRYPT_HASH_ALG_OID_GROUP_ID);
        if (hash == nullptr) return Fail(static_cast<DWORD>(NTE_BAD_ALGID));
        return CryptHashCertificate(provider, hash->Algid, 0, toBeSigned, length, signature, signatureLength);
    }
    Made made;
    if (!CryptCreateHash(provider, info->Algid, 0, 0, made.hash.out()) ||
        !CryptHashData(made.hash.get(), toBeSigned, length, 0) ||
        !CryptSignHashA(made.hash.get(), keySpec, nullptr, 0, signature, signatureLength))
        return FALSE;
    if (signature != nullptr && *signatureLength >= 2 && !KeepsOrder(*info))
        std::reverse(signature, signature + *signatureLength);
    return TRUE;
}

// Encodes a structure through the size query; empty with the encoder's error.
bool Encode(DWORD encoding, LPCSTR type, const void *structure, std::vector<BYTE> *encoded) {
    DWORD size = 0;
    if (!CryptEncodeObject(encoding, type, structure, nullptr, &size)) return false;
    encoded->resize(size);
    if (!CryptEncodeObject(encoding, type, structure, encoded->data(), &size)) return false;
    encoded->resize(size);
    return true;
}

BOOL SignAndEncode(HCRYPTPROV provider, DWORD keySpec, DWORD encoding, LPCSTR type, const void *structure,
                   const CRYPT_ALGORITHM_IDENTIFIER *algorithm, BYTE *encoded, DWORD *encodedLength) {
    std::vector<BYTE> toBeSigned;
    if (!Encode(encoding, type, structure, &toBeSigned)) return FALSE;
    DWORD signatureLength = 0;
    if (!SignToBeSigned(provider, keySpec, toBeSigned.data(), static_cast<DWORD>(toBeSigned.size()), algorithm, nullptr,
                        &signatureLength))
        return FALSE;
    std::vector<BYTE> signature(signatureLength, kSizeQueryFiller);
    // A size query never signs: a signature of the announced length gives the same encoded length.
    if (encoded != nullptr) {
        if (!SignToBeSigned(provider, keySpec, toBeSigned.data(), static_cast<DWORD>(toBeSigned.size()), algorithm,
                            signature.data(), &signatureLength))
            return FALSE;
        signature.resize(signatureLength);
    }
    CERT_SIGNED_CONTENT_INFO content{};
    content.ToBeSigned = {static_cast<DWORD>(toBeSigned.size()), toBeSigned.data()};
    content.SignatureAlgorithm = *algorithm;
    content.Signature = {static_cast<DWORD>(signature.size()), signature.data(), 0};
    return CryptEncodeObject(encoding, X509_CERT, &content, encoded, encodedLength);
}

BOOL VerifySignature(HCRYPTPROV hProv, DWORD encoding, const BYTE *encoded, DWORD length,
                     CERT_PUBLIC_KEY_INFO *publicKey) {
    return WithSignedObject(
        hProv, encoded, length,
        [&](HCRYPTPROV provider, const CRYPT_OID_INFO &info, const asn1data::ASN1T_SignedOpenType &object) -> BOOL {
            const SignatureWords words = WordsOf(info);
            Made made;
            if (!CryptImportPublicKeyInfoEx(provider, encoding, publicKey, words.hasKeyAlg ? words.keyAlg : 0, 0,
                                            nullptr, made.key.out()) ||
                !CryptCreateHash(provider, info.Algid, 0, 0, made.hash.out()) ||
                !CryptHashData(made.hash.get(), object.toBeSigned.data, object.toBeSigned.numocts, 0))
                return FALSE;
            CACMPT_BLOB signature;
            ASN1SignatureToBlob(signature, object.signature, !KeepsOrder(info));
            return CryptVerifySignatureA(made.hash.get(), signature.data, signature.length, made.key.get(), nullptr, 0);
        });
}

}  // namespace
}  // namespace zt::capi

extern "C" {

BOOL CryptSignCertificate(HCRYPTPROV_OR_NCRYPT_KEY_HANDLE hCryptProvOrNCryptKey, DWORD dwKeySpec,
                          DWORD /*dwCertEncodingType*/, const BYTE *pbEncodedToBeSigned, DWORD cbEncodedToBeSigned,
                          PCRYPT_ALGORITHM_IDENTIFIER pSignatureAlgorithm, const void * /*pvHashAuxInfo*/,
                          BYTE *pbSignature, DWORD *pcbSignature) {
    return zt::capi::Guarded(__func__, FALSE, [&, function = __func__]() -> BOOL {
        using namespace zt::capi;
        const BOOL done = AsnGuarded([&] {
            return SignToBeSigned(hCryptProvOrNCryptKey, dwKeySpec, pbEncodedToBeSigned, cbEncodedToBeSigned,
                                  pSignatureAlgorithm, pbSignature, pcbSignature);
        });
        if (!done) TraceFailed(function);
        return done;
    });
}

BOOL CryptSignAndEncodeCertificate(HCRYPTPROV_OR_NCRYPT_KEY_HANDLE hCryptProvOrNCryptKey, DWORD dwKeySpec,
                                   DWORD dwCertEncodingType, LPCSTR lpszStructType, const void *pvStructInfo,
                                   PCRYPT_ALGORITHM_IDENTIFIER pSignatureAlgorithm, const void * /*pvHashAuxInfo*/,
                                   BYTE *pbEncoded, DWORD *pcbEncoded) {
    return zt::capi::Guarded(__func__, FALSE, [&, function = __func__]() -> BOOL {
        using namespace zt::capi;
        const BOOL done = AsnGuarded([&] {
            return SignAndEncode(hCryptProvOrNCryptKey, dwKeySpec, dwCertEncodingType, lpszStructType, pvStructInfo,
                                 pSignatureAlgorithm, pbEncoded, pcbEncoded);
        });
        if (!done) TraceFailed(function);
        return done;
    });
}

BOOL CryptVerifyCertificateSignature(HCRYPTPROV_LEGACY hCryptProv, DWORD dwCertEncodingType, const BYTE *pbEncoded,
                                     DWORD cbEncoded, PCERT_PUBLIC_KEY_INFO pPublicKey) {
    return zt::capi::Guarded(__func__, FALSE, [&, function = __func__]() -> BOOL {
        using namespace zt::capi;
        const BOOL done = AsnGuarded(
            [&] { return VerifySignature(hCryptProv, dwCertEncodingType, pbEncoded, cbEncoded, pPublicKey); });
        if (!done) TraceFailed(function);
        return done;
    });
}

}  // extern "C"
