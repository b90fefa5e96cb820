// The content key of a GOST enveloped message with its algorithm parameters, and the KExp15 steps that
// wrap and unwrap it for GOST R 34.12-2015 recipients.
#include <zovivira/capi.h>
#include <secmem/secmem.h>
#include <zovivira/exceptions.h>

#include "fail.h"
#include "gost_key_steps.h"
#include "gost_key_support.h"
#include "korvelblob.h"
#include "trace.h"

using zt::capi::Guarded;

using namespace zt::cms::gostkeys;

namespace {

constexpr char kMagma[] = "1.2.643.7.1.1.5.1.1";
constexpr char kKuznyechik[] = "1.2.643.7.1.1.5.2.1";
constexpr char kMagmaKExp15[] = "1.2.643.7.1.1.7.1.1";
constexpr char kKuznyechikKExp15[] = "1.2.643.7.1.1.7.2.1";
constexpr DWORD kVerifyContextFlags = 0xF0100000u;
constexpr DWORD kKExp15Magic = 0x374A51FFu;
constexpr DWORD kKdfTreeBlob = 0x72;
constexpr DWORD kTransferBytes = 32;

bool Is(const char *oid, const char *expected) { return oid != nullptr && std::strcmp(oid, expected) == 0; }

// The cipher's block size (8 Magma, 16 Kuznyechik) or 0.
DWORD BlockOf(ALG_ID algId) {
    return algId == CALG_GR3412_2015_M ? 8 : algId == CALG_GR3412_2015_K ? 16 : 0;
}

// CTR-ACPKM as the content needs it: mode, meshing and the section of the cipher.
BOOL SetAcpkm(HCRYPTKEY key, ALG_ID algId) {
    return SetKeyWord(key, KP_MODE, kModeCtrAcpkm) && SetKeyWord(key, KP_KEY_MESHING, 1) &&
           SetKeyWord(key, KP_ACPKM_SECTION, algId == CALG_GR3412_2015_M ? 1024 : 16384);
}

class Hash {
public:
    ~Hash() {
        if (handle_ == 0) return;
        const DWORD saved = GetLastError();
        CryptDestroyHash(handle_);
        SetLastError(saved);
    }
    HCRYPTHASH handle_ = 0;
};

// A GOST 28147-89 key derived from the hash of the transfer bytes, ready to export or import keys.
BOOL TransferKey(HCRYPTPROV provider, const BYTE *bytes, HCRYPTKEY *key) {
    Hash hash;
    return CryptCreateHash(provider, CALG_GR3411, 0, 0, &hash.handle_) &&
           CryptHashData(hash.handle_, bytes, kTransferBytes, 0) &&
           CryptDeriveKey(provider, CALG_G28147, hash.handle_, 0, key);
}

// The source key moved into the message provider through two transfer keys made of the same random bytes.
BOOL TransferSource(HCRYPTPROV provider, const CMS_CONTENT_KEY_SOURCE &source, HCRYPTKEY *contentKey) {
    BYTE bytes[kTransferBytes];
    BYTE value[24] = {};
    BYTE blob[256];
    DWORD blobLength = sizeof blob;
    DWORD valueLength = sizeof value;
    OwnedKey out, in;
    const DWORD exportAlg = CALG_PRO_EXPORT;
    const BOOL done =
        CryptGenRandom(provider, sizeof bytes, bytes) && TransferKey(source.hProv, bytes, out.out()) &&
        CryptGetKeyParam(out.get(), kParamKeyValue, value, &valueLength, 0) &&
        CryptSetKeyParam(out.get(), KP_ALGID, reinterpret_cast<const BYTE *>(&exportAlg), 0) &&
        CryptExportKey(source.hKey, out.get(), SIMPLEBLOB, 0, blob, &blobLength) &&
        TransferKey(provider, bytes, in.out()) && CryptSetKeyParam(in.get(), kParamKeyValue, value, 0) &&
        CryptSetKeyParam(in.get(), KP_ALGID, reinterpret_cast<const BYTE *>(&exportAlg), 0) &&
        CryptImportKey(provider, blob, blobLength, in.get(), CRYPT_EXPORTABLE, contentKey);
    zt::SecureWipe(bytes, sizeof bytes);
    zt::SecureWipe(blob, sizeof blob);
    zt::SecureWipe(value, sizeof value);
    return done;
}

const CMS_CONTENT_KEY_SOURCE *SourceOf(const void *aux) {
    const auto *source = static_cast<const CMS_CONTENT_KEY_SOURCE *>(aux);
    return source != nullptr && source->dwMagic1 == CMS_CONTENT_KEY_SOURCE_MAGIC1 &&
                   source->dwMagic2 == CMS_CONTENT_KEY_SOURCE_MAGIC2
               ? source
               : nullptr;
}

// The DER algorithm parameters of the content key.
BOOL ContentParameters(HCRYPTPROV provider, ASN1CTXT *codec, HCRYPTKEY key, ALG_ID algId, Bytes *der) {
    if (BlockOf(algId) != 0) {
        BYTE ukm[16];
        const DWORD ukmLength = BlockOf(algId) / 2 + 8;
        if (!SetAcpkm(key, algId) || !CryptGenRandom(provider, ukmLength, ukm) ||
            !CryptSetKeyParam(key, KP_IV, ukm, 0))
            return FALSE;
        ASN1T_Gost3412_15_Encryption_Parameters parameters{};
        parameters.ukm = {ukmLength, ukm};
        return Encode(codec, asn1E_Gost3412_15_Encryption_Parameters, &parameters, der) ? TRUE : Fail(kAsn1Error);
    }
    if (algId != CALG_G28147) return Fail(kUnknownAlgorithm);
    ASN1T_Gost28147_89_Parameters parameters{};
    DWORD ivLength = sizeof parameters.iv.data;
    if (!KeyOid(key, KP_CIPHEROID, &parameters.encryptionParamSet) ||
        !CryptGetKeyParam(key, KP_IV, parameters.iv.data, &ivLength, 0))
        return FALSE;
    if (ivLength != sizeof parameters.iv.data) return Fail(static_cast<DWORD>(NTE_BAD_DATA));
    parameters.iv.numocts = ivLength;
    return Encode(codec, asn1E_Gost28147_89_Parameters, &parameters, der) ? TRUE : Fail(kAsn1Error);
}

BOOL GenContentKey(PCMSG_CONTENT_ENCRYPT_INFO info, ASN1CTXT *codec) {
    const char *oid = info->ContentEncryptionAlgorithm.pszObjId;
    const CRYPT_OID_INFO *found =
        oid != nullptr
            ? CryptFindOIDInfo(CRYPT_OID_INFO_OID_KEY, const_cast<char *>(oid), CRYPT_ENCRYPT_ALG_OID_GROUP_ID)
            : nullptr;
    if (found == nullptr) return Fail(kUnknownAlgorithm);
    if (found->Algid != CALG_G28147 && BlockOf(found->Algid) == 0) return Fail(kUnknownAlgorithm);
    if (info->hCryptProv == 0) {
        HCRYPTPROV provider = 0;
        if (!CryptAcquireContextA(&provider, nullptr, nullptr, PROV_GOST_2001_DH, kVerifyContextFlags)) return FALSE;
        info->hCryptProv = provider;
        info->dwFlags |= CMSG_CONTENT_ENCRYPT_RELEASE_CONTEXT_FLAG;
    }
    OwnedKey key;
    const CMS_CONTENT_KEY_SOURCE *source = SourceOf(info->pvEncryptionAuxInfo);
    // A source that cannot be transferred leaves the message with a fresh key of its own.
    if ((source == nullptr || !TransferSource(info->hCryptProv, *source, key.out())) &&
        !CryptGenKey(info->hCryptProv, found->Algid, CRYPT_EXPORTABLE, key.out()))
        return FALSE;
    Bytes der;
    CRYPT_DATA_BLOB parameters{};
    if (!ContentParameters(info->hCryptProv, codec, key.get(), found->Algid, &der) ||
        !HandOut(info->pfnAlloc, der.data(), static_cast<DWORD>(der.size()), &parameters))
        return FALSE;
    info->ContentEncryptionAlgorithm.Parameters = {parameters.cbData, parameters.pbData};
    info->dwFlags |= CMSG_CONTENT_ENCRYPT_FREE_PARA_FLAG;
    info->hContentEncryptKey = key.release();
    return TRUE;
}

// The KExp15 ALG_ID and block size of a key-encryption OID, or 0.
ALG_ID KExp15Of(const char *oid, DWORD *block) {
    if (oid != nullptr && std::strncmp(oid, kMagmaKExp15, sizeof kMagmaKExp15 - 1) == 0) {
        *block = 8;
        return CALG_KEXP15_MAGMA;
    }
    if (oid != nullptr && std::strncmp(oid, kKuznyechikKExp15, sizeof kKuznyechikKExp15 - 1) == 0) {
        *block = 16;
        return CALG_KEXP15_KUZNYECHIK;
    }
    return 0;
}

// The content cipher's ALG_ID of a content OID, or 0.
ALG_ID CipherOf(const char *oid) {
    return Is(oid, kMagma) ? CALG_GR3412_2015_M : Is(oid, kKuznyechik) ? CALG_GR3412_2015_K : 0;
}

}  // namespace

BOOL DIzeMsgDllGenContentEncryptKey(PCMSG_CONTENT_ENCRYPT_INFO info, DWORD, void *) {
    return Guarded({__func__, kOutOfMemory}, FALSE, [&]() -> BOOL {
        if (info == nullptr || info->pfnAlloc == nullptr) return Fail(ERROR_INVALID_PARAMETER);
        info->hContentEncryptKey = 0;
        const HCRYPTPROV given = info->hCryptProv;
        ASN1ScopedContext codec;
        const BOOL done = codec.ready() ? GenContentKey(info, codec.get()) : Fail(kOutOfMemory);
        if (!done && given == 0 && info->hCryptProv != 0) {
            // A context made here for a call that failed goes with it.
            const DWORD saved = GetLastError();
            CryptReleaseContext(info->hCryptProv, 0);
            info->hCryptProv = 0;
            info->dwFlags &= ~CMSG_CONTENT_ENCRYPT_RELEASE_CONTEXT_FLAG;
            SetLastError(saved);
        }
        return done;
    });
}

BOOL CMS_GR3412_FillKeyEncryptionAlgorithm(ASN1CTXT *codec, PCMSG_CONTENT_ENCRYPT_INFO info,
                                           CRYPT_ALGORITHM_IDENTIFIER *algorithm, ALG_ID ephemeralAlgId) {
    const char *content = info->ContentEncryptionAlgorithm.pszObjId;
    const char *wrap = Is(content, kMagma) ? kMagmaKExp15 : Is(content, kKuznyechik) ? kKuznyechikKExp15 : nullptr;
    if (wrap == nullptr) {
        zt::capi::TraceError(__func__, "() Unsupported encryption algorithm");
        return Fail(kUnknownAlgorithm);
    }
    const char *keg = ephemeralAlgId == CALG_DH_GR3410_12_256_EPHEM   ? kKeg256
                      : ephemeralAlgId == CALG_DH_GR3410_12_512_EPHEM ? kKeg512
                                                                     : nullptr;
    if (keg == nullptr) return Fail(kUnknownAlgorithm);
    ASN1T_GostR3410_12_KEG_Parameters parameters{};
    Bytes der;
    if (rtStrToOid(keg, &parameters.algorithm) != 0 ||
        !Encode(codec, asn1E_GostR3410_12_KEG_Parameters, &parameters, &der))
        return Fail(kAsn1Error);
    CRYPT_DATA_BLOB made{};
    if (!HandOut(info->pfnAlloc, der.data(), static_cast<DWORD>(der.size()), &made)) return FALSE;
    algorithm->pszObjId = const_cast<char *>(wrap);
    algorithm->Parameters = {made.cbData, made.pbData};
    return TRUE;
}

BOOL CMS_GR3412_FinalizeExchangeKey(HCRYPTPROV provider, const BYTE *ukm, ALG_ID keyAlgId, HCRYPTKEY *key) {
    const bool wide = keyAlgId == CALG_GR3410EL_12_512 || keyAlgId == CALG_DH_GR3410_12_512_SF ||
                      keyAlgId == CALG_DH_GR3410_12_512_EPHEM;
    const bool narrow = keyAlgId == CALG_GR3410EL_12_256 || keyAlgId == CALG_DH_GR3410_12_256_SF ||
                        keyAlgId == CALG_DH_GR3410_12_256_EPHEM;
    if (!wide && !narrow) return Fail(kBadArgument);
    BYTE reversed[16];
    for (int i = 0; i < 16; ++i) reversed[i] = ukm[15 - i];
    const CRYPT_DATA_BLOB agreementUkm{sizeof reversed, reversed};
    if (!CryptSetKeyParam(*key, KP_IV_EX, reinterpret_cast<const BYTE *>(&agreementUkm), 0)) return FALSE;
    if (wide) return TRUE;
    // 256-bit agreements give the key-encryption key through the KDF tree seeded by UKM bytes 16 to 23.
    BYTE blob[48] = {};
    const DWORD words[] = {CALG_SYMMETRIC_512, CALG_DIVERS_KDF_TREE, 1, 0x200, 1, 8, 8};
    blob[0] = kKdfTreeBlob;
    blob[1] = 0x20;
    std::memcpy(blob + 4, words, sizeof words);
    std::memcpy(blob + 32, ukm + 16, 8);
    std::memcpy(blob + 40, "kdf tree", 8);
    OwnedKey derived;
    if (!SetKeyWord(*key, KP_ALGID, CALG_G28147) ||
        !CryptImportKey(provider, blob, sizeof blob, *key, 0, derived.out()))
        return FALSE;
    const DWORD saved = GetLastError();
    CryptDestroyKey(*key);
    SetLastError(saved);
    *key = derived.release();
    return TRUE;
}

BOOL CMS_GR3412_ExportContentEncryptionKey(ASN1CTXT *codec, PCMSG_CONTENT_ENCRYPT_INFO info, HCRYPTKEY *agreedKey,
                                           ALG_ID ephemeralAlgId, BYTE *ukm, CRYPT_DATA_BLOB *encryptedKey) {
    const ALG_ID wrap = CipherOf(info->ContentEncryptionAlgorithm.pszObjId) == CALG_GR3412_2015_M ? CALG_KEXP15_MAGMA
                        : CipherOf(info->ContentEncryptionAlgorithm.pszObjId) == CALG_GR3412_2015_K
                            ? CALG_KEXP15_KUZNYECHIK
                            : 0;
    if (wrap == 0) {
        zt::capi::TraceError(__func__, "() Unsupported encryption algorithm");
        return Fail(kUnknownAlgorithm);
    }
    if (!CryptGenRandom(info->hCryptProv, kUkmBytes, ukm) ||
        !CMS_GR3412_FinalizeExchangeKey(info->hCryptProv, ukm, ephemeralAlgId, agreedKey) ||
        !SetKeyWord(*agreedKey, KP_ALGID, wrap) || !CryptSetKeyParam(*agreedKey, KP_IV, ukm + 24, 0))
        return FALSE;
    DWORD length = 0;
    if (!CryptExportKey(info->hContentEncryptKey, *agreedKey, SIMPLEBLOB, 0, nullptr, &length)) return FALSE;
    Bytes blob(length);
    BOOL done = CryptExportKey(info->hContentEncryptKey, *agreedKey, SIMPLEBLOB, 0, blob.data(), &length);
    ASN1T_GostKeyTransportKExp15 body{};
    if (done && (length <= 16 || !Decode(codec, asn1D_GostKeyTransportKExp15, &body, blob.data() + 16, length - 16))) {
        zt::capi::TraceError(__func__, "() asn1D_GostKeyTransportKExp15 failed");
        done = Fail(kAsn1Error);
    }
    if (done) {
        Bytes wrapped(body.encryptedKey.data, body.encryptedKey.data + body.encryptedKey.numocts);
        wrapped.insert(wrapped.end(), body.mac.data, body.mac.data + body.mac.numocts);
        done = HandOut(info->pfnAlloc, wrapped.data(), static_cast<DWORD>(wrapped.size()), encryptedKey);
    }
    zt::SecureWipe(blob.data(), blob.size());
    return done;
}

BOOL CMS_GR3412_ImportContentEncryptionKey(ASN1CTXT *codec, HCRYPTPROV provider, HCRYPTKEY keyEncryptionKey,
                                           const BYTE *encryptedKey, DWORD encryptedKeyLength, const BYTE *ukm,
                                           const CRYPT_ALGORITHM_IDENTIFIER *keyEncryptionAlgorithm,
                                           const CRYPT_ALGORITHM_IDENTIFIER *contentAlgorithm, HCRYPTKEY *out) {
    DWORD block = 0;
    const ALG_ID wrap = KExp15Of(keyEncryptionAlgorithm->pszObjId, &block);
    if (wrap == 0) {
        zt::capi::TraceError(__func__, "() Unsupported key encryption algorithm");
        return Fail(kUnknownAlgorithm);
    }
    const ALG_ID cipher = CipherOf(contentAlgorithm->pszObjId);
    if (cipher == 0) {
        zt::capi::TraceError(__func__, "() Unsupported content encryption algorithm");
        return Fail(kUnknownAlgorithm);
    }
    if (encryptedKey == nullptr || encryptedKeyLength != 32 + block) return Fail(kAsn1Error);
    ASN1T_GostKeyTransportKExp15 body{};
    body.iv = {block / 2, ukm + 24};
    body.encryptedKey = {32, encryptedKey};
    body.mac = {block, encryptedKey + 32};
    Bytes der;
    if (!Encode(codec, asn1E_GostKeyTransportKExp15, &body, &der)) {
        zt::capi::TraceError(__func__, "() asn1E_GostKeyTransportKExp15 failed");
        return Fail(kAsn1Error);
    }
    Bytes blob(16);
    const DWORD header[] = {cipher, kKExp15Magic, wrap};
    blob[0] = SIMPLEBLOB;
    blob[1] = 0x21;
    std::memcpy(&blob[4], header, sizeof header);
    blob.insert(blob.end(), der.begin(), der.end());
    OwnedKey key;
    BOOL done = SetKeyWord(keyEncryptionKey, KP_ALGID, wrap) &&
                CryptImportKey(provider, blob.data(), static_cast<DWORD>(blob.size()), keyEncryptionKey, 0,
                               key.out()) &&
                SetAcpkm(key.get(), cipher);
    zt::SecureWipe(blob.data(), blob.size());
    if (!done) return FALSE;
    ASN1T_Gost3412_15_Encryption_Parameters parameters{};
    if (!Decode(codec, asn1D_Gost3412_15_Encryption_Parameters, &parameters, contentAlgorithm->Parameters.pbData,
                contentAlgorithm->Parameters.cbData)) {
        zt::capi::TraceError(__func__, "() asn1D_Gost3412_15_Encryption_Parameters failed");
        return Fail(kAsn1Error);
    }
    if (parameters.ukm.numocts != block / 2 + 8) return Fail(kAsn1Error);
    if (!CryptSetKeyParam(key.get(), KP_IV, parameters.ukm.data, 0)) return FALSE;
    *out = key.release();
    return TRUE;
}

BOOL CMS_GR3412_PrepareImportKey(ASN1CTXT *codec, HCRYPTPROV provider, DWORD keySpec, DWORD kind, const void *peerKey,
                                 const BYTE *ukm, const CRYPT_OBJID_BLOB *kegParameters, HCRYPTKEY *out) {
    OwnedKey user;
    ALG_ID userAlg = 0;
    DWORD length = sizeof userAlg;
    if (!CryptGetUserKey(provider, keySpec, user.out()) ||
        !CryptGetKeyParam(user.get(), KP_ALGID, reinterpret_cast<BYTE *>(&userAlg), &length, 0))
        return FALSE;
    ASN1T_GostR3410_12_KEG_Parameters parameters{};
    if (kegParameters == nullptr ||
        !Decode(codec, asn1D_GostR3410_12_KEG_Parameters, &parameters, kegParameters->pbData, kegParameters->cbData))
        return Fail(kAsn1Error);
    const std::string keg = OidText(parameters.algorithm);
    if (userAlg == CALG_GR3410EL_12_256 || userAlg == CALG_DH_GR3410_12_256_SF) {
        if (keg != kKeg256) return Fail(kUnknownAlgorithm);
    } else if (userAlg == CALG_GR3410EL_12_512 || userAlg == CALG_DH_GR3410_12_512_SF) {
        if (keg != kKeg512) return Fail(kUnknownAlgorithm);
    } else {
        return Fail(kBadArgument);
    }
    OwnedKey agreed;
    const BOOL agreedDone =
        kind == CMS_GR3412_TRANSPORT
            ? AgreeWithDecoded(provider, user.get(), *static_cast<const ASN1T_SubjectPublicKeyInfo *>(peerKey),
                               agreed.out())
            : AgreeWith(provider, user.get(), *static_cast<const CERT_PUBLIC_KEY_INFO *>(peerKey), agreed.out());
    if (!agreedDone) return FALSE;
    HCRYPTKEY key = agreed.release();
    if (!CMS_GR3412_FinalizeExchangeKey(provider, ukm, userAlg, &key)) {
        const DWORD saved = GetLastError();
        CryptDestroyKey(key);
        return Fail(saved);
    }
    *out = key;
    return TRUE;
}
