// The helpers of the GOST content-key functions: keys, OIDs, peer keys and the GOST 28147-89 simple blob.
#include "gost_key_support.h"

#include <zovivira/capi.h>
#include <zovivira/pubkey_info.h>
#include <secmem/secmem.h>
#include <winapi/errors.h>

namespace zt::cms::gostkeys {
namespace {

constexpr DWORD kSimpleBlobMagic = 0x374A51FDu;
constexpr DWORD kSimpleBlobHeader = 16;
constexpr DWORD kSimpleBlobMax = 256;
constexpr DWORD kParamsAt = 60;  // the DER blob parameters after UKM, key and MAC

void PutWord(BYTE *at, DWORD value) { std::memcpy(at, &value, 4); }

// A blob of the provider in the support runtime's memory, freed at the end of its scope.
struct ConvertedKey {
    ~ConvertedKey() { pfnFreeMemory(blob); }
    BYTE *blob = nullptr;
    DWORD size = 0;
};

}  // namespace

std::string OidText(const ASN1OBJID &oid) {
    char text[256];
    const char *made = rtOidToStr(oid.numids, oid.subid, text, sizeof text);
    return made != nullptr ? std::string(made) : std::string();
}

BOOL KeyOid(HCRYPTKEY key, DWORD param, ASN1OBJID *oid) {
    char text[128] = {};
    DWORD length = sizeof text - 1;
    if (!CryptGetKeyParam(key, param, reinterpret_cast<BYTE *>(text), &length, 0)) return FALSE;
    text[sizeof text - 1] = 0;
    if (rtStrToOid(text, oid) != 0) return Fail(NTE_NO_MEMORY);
    return TRUE;
}

BOOL SetKeyWord(HCRYPTKEY key, DWORD param, DWORD value) {
    return CryptSetKeyParam(key, param, reinterpret_cast<const BYTE *>(&value), 0);
}

BOOL HandOut(PFN_CMSG_ALLOC allocate, const BYTE *data, DWORD length, CRYPT_DATA_BLOB *out) {
    auto *copy = allocate != nullptr ? static_cast<BYTE *>(allocate(length == 0 ? 1 : length)) : nullptr;
    if (copy == nullptr) return Fail(kOutOfMemory);
    if (length != 0) std::memcpy(copy, data, length);
    out->cbData = length;
    out->pbData = copy;
    return TRUE;
}

ALG_ID PublicKeyAlgId(const char *oid) {
    if (oid == nullptr) return 0;
    const CRYPT_OID_INFO *info =
        CryptFindOIDInfo(CRYPT_OID_INFO_OID_KEY, const_cast<char *>(oid), CRYPT_PUBKEY_ALG_OID_GROUP_ID);
    return info != nullptr ? info->Algid : 0;
}

BOOL AgreeWith(HCRYPTPROV provider, HCRYPTKEY ownKey, const CERT_PUBLIC_KEY_INFO &peer, HCRYPTKEY *agreed) {
    ConvertedKey converted;
    if (!DIzeConvertPublicKeyInfo(X509_ASN_ENCODING, &peer, 0, nullptr, &converted.blob, &converted.size))
        return FALSE;
    return CryptImportKey(provider, converted.blob, converted.size, ownKey, 0, agreed);
}

BOOL AgreeWithDecoded(HCRYPTPROV provider, HCRYPTKEY ownKey, const ASN1T_SubjectPublicKeyInfo &peer,
                      HCRYPTKEY *agreed) {
    std::string oid = OidText(peer.algorithm.algorithm);
    if (oid.empty()) return Fail(kAsn1Error);
    CERT_PUBLIC_KEY_INFO info{};
    info.Algorithm.pszObjId = oid.data();
    if (peer.algorithm.m.parametersPresent)
        info.Algorithm.Parameters = {peer.algorithm.parameters.numocts,
                                     const_cast<BYTE *>(peer.algorithm.parameters.data)};
    info.PublicKey = {(peer.subjectPublicKey.numbits + 7) / 8, const_cast<BYTE *>(peer.subjectPublicKey.data), 0};
    return AgreeWith(provider, ownKey, info, agreed);
}

BOOL MakeEphemeralKey(HCRYPTPROV provider, ALG_ID algId, const ASN1T_GostR3410_2012_PublicKeyParameters &parameters,
                      HCRYPTKEY *out) {
    OwnedKey key;
    if (!CryptGenKey(provider, algId, CRYPT_EXPORTABLE | CRYPT_PREGEN, key.out())) return FALSE;
    const std::string curve = OidText(parameters.publicKeyParamSet);
    if (!CryptSetKeyParam(key.get(), KP_DHOID, reinterpret_cast<const BYTE *>(curve.c_str()), 0)) return FALSE;
    if (parameters.m.digestParamSetPresent) {
        const std::string digest = OidText(parameters.digestParamSet);
        if (!CryptSetKeyParam(key.get(), KP_HASHOID, reinterpret_cast<const BYTE *>(digest.c_str()), 0))
            return FALSE;
    }
    if (!CryptSetKeyParam(key.get(), KP_X, nullptr, 0)) return FALSE;
    *out = key.release();
    return TRUE;
}

BOOL ExportSimpleBlob(HCRYPTKEY contentKey, HCRYPTKEY agreedKey, SimpleBlobParts *parts) {
    BYTE blob[kSimpleBlobMax];
    DWORD length = sizeof blob;
    BOOL done = CryptExportKey(contentKey, agreedKey, SIMPLEBLOB, 0, blob, &length);
    if (done && length < kParamsAt) done = Fail(static_cast<DWORD>(NTE_BAD_DATA));
    if (done) {
        std::memcpy(parts->ukm, blob + 16, sizeof parts->ukm);
        std::memcpy(parts->encryptedKey, blob + 24, sizeof parts->encryptedKey);
        std::memcpy(parts->mac, blob + 56, sizeof parts->mac);
    }
    zt::SecureWipe(blob, sizeof blob);
    return done;
}

BOOL ImportSimpleBlob(ASN1CTXT *codec, HCRYPTPROV provider, HCRYPTKEY agreedKey, const SimpleBlobParts &parts,
                      const ASN1T_Gost28147_89_Parameters &content, HCRYPTKEY *out) {
    ASN1T_Gost28147_89_BlobParameters parameters{};
    parameters.encryptionParamSet = content.encryptionParamSet;
    Bytes der;
    if (!Encode(codec, asn1E_Gost28147_89_BlobParameters, &parameters, &der)) return Fail(kAsn1Error);
    Bytes blob(kParamsAt + der.size());
    blob[0] = SIMPLEBLOB;
    blob[1] = 0x20;
    PutWord(&blob[4], CALG_G28147);
    PutWord(&blob[8], kSimpleBlobMagic);
    PutWord(&blob[12], CALG_G28147);
    std::memcpy(&blob[kSimpleBlobHeader], parts.ukm, sizeof parts.ukm);
    std::memcpy(&blob[24], parts.encryptedKey, sizeof parts.encryptedKey);
    std::memcpy(&blob[56], parts.mac, sizeof parts.mac);
    std::memcpy(&blob[kParamsAt], der.data(), der.size());
    OwnedKey key;
    BOOL done = CryptImportKey(provider, blob.data(), static_cast<DWORD>(blob.size()), agreedKey, 0, key.out());
    zt::SecureWipe(blob.data(), blob.size());
    if (done) done = CryptSetKeyParam(key.get(), KP_IV, content.iv.data, 0);
    if (done) *out = key.release();
    return done;
}

}  // namespace zt::cms::gostkeys
