// Hashing of encoded certificates and of the to-be-signed part of signed objects through a provider,
// and the extension lookup of decoded certificates.
#include <algorithm>
#include <cstring>
#include <new>

#include <asn1data/certificate.h>
#include <atl/atlexcept.h>
#include <support/lasterror.h>
#include <winapi/errors.h>

#include "cert_signatures.h"
#include "default_providers.h"
#include "fail.h"
#include "trace.h"
#include "zovivira/ASN1Util.h"
#include "zovivira/capi.h"
#include "zovivira/exceptions.h"

using zt::capi::Fail;

namespace zt::capi {
namespace {

constexpr unsigned long kLongestOidText = 256;  // 255 characters and the terminator

// Creates a hash of the algorithm, hashes the data and reads the value (or its size); the hash object
// is destroyed on every path.
BOOL HashData(HCRYPTPROV provider, ALG_ID algid, const BYTE *data, DWORD length, BYTE *value, DWORD *size) {
    HCRYPTHASH hash = 0;
    if (!CryptCreateHash(provider, algid, 0, 0, &hash)) return FALSE;
    BOOL done = CryptHashData(hash, data, length, 0) && CryptGetHashParam(hash, HP_HASHVAL, value, size, 0);
    const DWORD code = GetLastError();
    CryptDestroyHash(hash);
    if (!done) SetLastError(code);
    return done;
}

}  // namespace

HCRYPTPROV DefaultProviderFor(ALG_ID algid) {
    HCRYPTPROV found = 0;
    try {
        found = Korvel::KvGetDefaultCSPThrow(algid, 0);
    } catch (const ATL::CAtlException &e) {
        SetLastError(static_cast<DWORD>(static_cast<HRESULT>(e)));
        return 0;
    }
    if (found == 0 && GetLastError() == 0) SetLastError(static_cast<DWORD>(NTE_BAD_ALGID));
    return found;
}

SignatureWords WordsOf(const CRYPT_OID_INFO &info) {
    SignatureWords words;
    DWORD value[3] = {};
    const DWORD count = std::min<DWORD>(info.ExtraInfo.cbData / sizeof(DWORD), 3);
    if (info.ExtraInfo.pbData != nullptr && count != 0)
        std::memcpy(value, info.ExtraInfo.pbData, count * sizeof(DWORD));
    words.hasKeyAlg = count >= 1;
    words.hasFlags = count >= 2;
    words.hasProviderType = count >= 3;
    words.keyAlg = value[0];
    words.flags = value[1];
    words.providerType = value[2];
    return words;
}

BOOL WithSignedObject(HCRYPTPROV hProv, const BYTE *pbEncoded, DWORD cbEncoded, const SignedObjectUse &use) {
    if (pbEncoded == nullptr) return Fail(CRYPT_E_ASN1_ERROR);
    ASN1BERDecodeBuffer buffer(pbEncoded, cbEncoded);
    asn1data::ASN1T_SignedOpenType signed_object;
    asn1data::ASN1C_SignedOpenType control(buffer, signed_object);
    if (control.Decode() != 0) return Fail(CRYPT_E_ASN1_ERROR);
    char oid[kLongestOidText];
    str1cpy(oid, signed_object.signatureAlgorithm.algorithm, sizeof oid, "Invalid ASN1T_AlgorithmIdentifier");
    const CRYPT_OID_INFO *info = CryptFindOIDInfo(CRYPT_OID_INFO_OID_KEY, oid, CRYPT_SIGN_ALG_OID_GROUP_ID);
    if (info == nullptr) return Fail(static_cast<DWORD>(NTE_BAD_ALGID));
    HCRYPTPROV found = 0;
    if (hProv == 0) {
        const SignatureWords words = WordsOf(*info);
        if (info->dwGroupId == CRYPT_SIGN_ALG_OID_GROUP_ID && words.hasProviderType && words.providerType != 0)
            found = KvCAPI_I_GetDefaultProvider(words.providerType);
        else
            found = DefaultProviderFor(info->Algid);
        if (found == 0) return FALSE;
    }
    const OwnedProvider owned(found);
    return use(hProv != 0 ? hProv : found, *info, signed_object);
}

namespace {

// The hash of the signature algorithm over the to-be-signed bytes as they stand.
BOOL HashToBeSigned(HCRYPTPROV hProv, const BYTE *pbEncoded, DWORD cbEncoded, BYTE *value, DWORD *size) {
    return WithSignedObject(
        hProv, pbEncoded, cbEncoded,
        [&](HCRYPTPROV provider, const CRYPT_OID_INFO &info, const asn1data::ASN1T_SignedOpenType &object) -> BOOL {
            return HashData(provider, info.Algid, object.toBeSigned.data, object.toBeSigned.numocts, value, size);
        });
}

}  // namespace
}  // namespace zt::capi

extern "C" {

BOOL CryptHashCertificate(HCRYPTPROV_LEGACY hCryptProv, ALG_ID Algid, DWORD /*dwFlags*/, const BYTE *pbEncoded,
                          DWORD cbEncoded, BYTE *pbComputedHash, DWORD *pcbComputedHash) {
    return zt::capi::Guarded(__func__, FALSE, [&, function = __func__]() -> BOOL {
        using namespace zt::capi;
        if (Algid == 0) Algid = CALG_SHA1;
        BOOL done = FALSE;
        const HCRYPTPROV found = hCryptProv == 0 ? DefaultProviderFor(Algid) : 0;
        if (hCryptProv != 0 || found != 0) {
            const OwnedProvider owned(found);
            done = HashData(hCryptProv != 0 ? hCryptProv : found, Algid, pbEncoded, cbEncoded, pbComputedHash,
                            pcbComputedHash);
        }
        if (!done) TraceFailed(function);
        return done;
    });
}

BOOL CryptHashToBeSigned(HCRYPTPROV_LEGACY hCryptProv, DWORD /*dwCertEncodingType*/, const BYTE *pbEncoded,
                         DWORD cbEncoded, BYTE *pbComputedHash, DWORD *pcbComputedHash) {
    return zt::capi::Guarded(__func__, FALSE, [&, function = __func__]() -> BOOL {
        using namespace zt::capi;
        BOOL done = FALSE;
        try {
            done = HashToBeSigned(hCryptProv, pbEncoded, cbEncoded, pbComputedHash, pcbComputedHash);
        } catch (const Asn1Exception &) {
            // An algorithm OID whose text is too long to look up.
            SetLastError(CRYPT_E_ASN1_ERROR);
        } catch (const std::bad_alloc &) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        }
        if (!done) TraceFailed(function);
        return done;
    });
}

PCERT_EXTENSION CertFindExtension(LPCSTR pszObjId, DWORD cExtensions, CERT_EXTENSION rgExtensions[]) {
    return zt::capi::Guarded(__func__, nullptr, [&]() -> PCERT_EXTENSION {
        if (pszObjId == nullptr || rgExtensions == nullptr) return Fail(ERROR_INVALID_PARAMETER);
        for (DWORD i = 0; i < cExtensions; ++i)
            if (rgExtensions[i].pszObjId != nullptr && std::strcmp(rgExtensions[i].pszObjId, pszObjId) == 0)
                return &rgExtensions[i];
        return nullptr;
    });
}

}  // extern "C"
