// The content key's way to and from a GOST recipient: key transport (RFC 4490, or a KExp15 wrap for GOST
// R 34.12-2015 content) and key agreement with an ephemeral key (the RFC 4357 wraps, or KExp15).
#include <winapi/errors.h>
#include <zovivira/capi.h>
#include <zovivira/exceptions.h>
#include <zovivira/pubkey_info.h>

#include "gost_key_steps.h"
#include "gost_key_support.h"
#include "trace.h"
#include "x509.h"

using zt::capi::Guarded;

using namespace zt::cms::gostkeys;

namespace {

constexpr char kGost28147Prefix[] = "1.2.643.2.2.21";
constexpr char kEsdh2001[] = "1.2.643.2.2.96";
constexpr char kNoneKeyWrap[] = "1.2.643.2.2.13.0";
constexpr char kKorvelKeyWrap[] = "1.2.643.2.2.13.1";

bool IsGost28147(const char *oid) {
    return oid != nullptr && std::strncmp(oid, kGost28147Prefix, sizeof kGost28147Prefix - 1) == 0;
}

// The ephemeral ALG_ID of a recipient's key ALG_ID, or 0.
ALG_ID EphemeralOf(ALG_ID keyAlgId) {
    switch (keyAlgId) {
    case CALG_GR3410EL:
        return CALG_DH_EL_EPHEM;
    case CALG_GR3410EL_12_512:
        return CALG_DH_GR3410_12_512_EPHEM;
    case CALG_GR3410EL_12_256:
        return CALG_DH_GR3410_12_256_EPHEM;
    default:
        return 0;
    }
}

BOOL DecodePublicKeyParameters(ASN1CTXT *codec, const CRYPT_OBJID_BLOB &der,
                               ASN1T_GostR3410_2012_PublicKeyParameters *parameters, const char *function) {
    if (!Decode(codec, asn1D_GostR3410_2012_PublicKeyParameters, parameters, der.pbData, der.cbData)) {
        zt::capi::TraceError(function, "() asn1D_GostR3410_2012_PublicKeyParameters failed");
        return Fail(kAsn1Error);
    }
    return TRUE;
}

BOOL HandOutDer(PFN_CMSG_ALLOC allocate, const Bytes &der, CRYPT_DATA_BLOB *out) {
    return HandOut(allocate, der.data(), static_cast<DWORD>(der.size()), out);
}

BOOL ExportKeyTrans(ASN1CTXT *codec, PCMSG_CONTENT_ENCRYPT_INFO info, PCMSG_KEY_TRANS_RECIPIENT_ENCODE_INFO recipient,
                    PCMSG_KEY_TRANS_ENCRYPT_INFO encrypt) {
    static const char *const kFunction = "DIzeMsgDllExportKeyTrans";
    ASN1T_GostR3410_2012_PublicKeyParameters parameters{};
    if (!DecodePublicKeyParameters(codec, recipient->KeyEncryptionAlgorithm.Parameters, &parameters, kFunction))
        return FALSE;
    const ALG_ID ephemeralAlg = EphemeralOf(PublicKeyAlgId(recipient->KeyEncryptionAlgorithm.pszObjId));
    if (ephemeralAlg == 0) {
        zt::capi::TraceError(kFunction, "() unsupported public key algorithm!");
        return Fail(kUnknownAlgorithm);
    }
    OwnedKey ephemeral, agreed;
    const CERT_PUBLIC_KEY_INFO peer{recipient->KeyEncryptionAlgorithm, recipient->RecipientPublicKey};
    if (!MakeEphemeralKey(info->hCryptProv, ephemeralAlg, parameters, ephemeral.out()) ||
        !AgreeWith(info->hCryptProv, ephemeral.get(), peer, agreed.out()))
        return FALSE;
    Bytes der;
    if (IsGost28147(info->ContentEncryptionAlgorithm.pszObjId)) {
        ASN1T_GostR3410_KeyTransport transport{};
        transport.m.transportParametersPresent = 1;
        ASN1T_GostR3410_TransportParameters &params = transport.transportParameters;
        SimpleBlobParts parts{};
        char cipher[128] = {};
        DWORD cipherLength = sizeof cipher - 1;
        if (!SetKeyWord(agreed.get(), KP_ALGID, CALG_PRO_EXPORT) ||
            !CryptGetKeyParam(info->hContentEncryptKey, KP_CIPHEROID, reinterpret_cast<BYTE *>(cipher), &cipherLength,
                              0))
            return FALSE;
        if (rtStrToOid(cipher, &params.encryptionParamSet) != 0) return Fail(NTE_NO_MEMORY);
        if (!CryptSetKeyParam(agreed.get(), KP_CIPHEROID, reinterpret_cast<const BYTE *>(cipher), 0) ||
            !ExportSimpleBlob(info->hContentEncryptKey, agreed.get(), &parts) ||
            !DIzeExportSubjectPublicKeyInfo(codec, ephemeral.get(), &params.ephemeralPublicKey))
            return FALSE;
        transport.sessionEncryptedKey.encryptedKey.numocts = sizeof parts.encryptedKey;
        std::memcpy(transport.sessionEncryptedKey.encryptedKey.data, parts.encryptedKey, sizeof parts.encryptedKey);
        transport.sessionEncryptedKey.macKey.numocts = sizeof parts.mac;
        std::memcpy(transport.sessionEncryptedKey.macKey.data, parts.mac, sizeof parts.mac);
        params.m.ephemeralPublicKeyPresent = 1;
        params.ukm.numocts = sizeof parts.ukm;
        std::memcpy(params.ukm.data, parts.ukm, sizeof parts.ukm);
        if (!Encode(codec, asn1E_GostR3410_KeyTransport, &transport, &der)) return Fail(kAsn1Error);
    } else {
        ALG_ID keyAlg = 0;
        DWORD length = sizeof keyAlg;
        BYTE ukm[kUkmBytes];
        CRYPT_DATA_BLOB wrapped{};
        if (!CryptGetKeyParam(ephemeral.get(), KP_ALGID, reinterpret_cast<BYTE *>(&keyAlg), &length, 0) ||
            !CMS_GR3412_FillKeyEncryptionAlgorithm(codec, info, &encrypt->KeyEncryptionAlgorithm, keyAlg))
            return FALSE;
        encrypt->dwFlags |= CMSG_KEY_TRANS_ENCRYPT_FREE_PARA_FLAG;
        HCRYPTKEY kek = agreed.release();
        const BOOL wrappedDone = CMS_GR3412_ExportContentEncryptionKey(codec, info, &kek, keyAlg, ukm, &wrapped);
        *agreed.out() = kek;
        if (!wrappedDone) return FALSE;
        ASN1T_GostR3410_GostR3412_KeyTransport transport{};
        transport.encryptedKey = {wrapped.cbData, wrapped.pbData};
        transport.m.ukmPresent = 1;
        transport.ukm = {kUkmBytes, ukm};
        const BOOL encoded = DIzeExportSubjectPublicKeyInfo(codec, ephemeral.get(), &transport.ephemeralPublicKey) &&
                             (Encode(codec, asn1E_GostR3410_GostR3412_KeyTransport, &transport, &der) ||
                              Fail(kAsn1Error));
        const DWORD saved = GetLastError();
        info->pfnFree(wrapped.pbData);
        SetLastError(saved);
        if (!encoded) return FALSE;
    }
    return HandOutDer(info->pfnAlloc, der, &encrypt->EncryptedKey);
}

// The key-agreement pair (recipient key, ephemeral key) of a key-encryption ALG_ID.
bool AgreementPair(ALG_ID keyEncryption, ALG_ID *key, ALG_ID *ephemeral) {
    switch (keyEncryption) {
    case CALG_GR3410EL:
    case CALG_DH_EL_KEK:
        *key = CALG_GR3410EL;
        break;
    case CALG_GR3410EL_12_512:
    case CALG_DH_GR3410_12_512_KEK:
        *key = CALG_GR3410EL_12_512;
        break;
    case CALG_GR3410EL_12_256:
    case CALG_DH_GR3410_12_256_KEK:
        *key = CALG_GR3410EL_12_256;
        break;
    default:
        return false;
    }
    *ephemeral = EphemeralOf(*key);
    return true;
}

// The identifier written in place of a GOST public key algorithm's: the agreement algorithm of its kind.
const char *AgreementIdentifier(const char *keyEncryption) {
    if (keyEncryption == nullptr) return nullptr;
    if (std::strcmp(keyEncryption, "1.2.643.7.1.1.1.1") == 0 || std::strcmp(keyEncryption, "1.2.643.7.1.1.1.2") == 0)
        return kKeg256;
    if (std::strcmp(keyEncryption, "1.2.643.2.2.19") == 0) return kEsdh2001;
    return nullptr;
}

BOOL ExportKeyAgree(ASN1CTXT *codec, PCMSG_CONTENT_ENCRYPT_INFO info, PCMSG_KEY_AGREE_RECIPIENT_ENCODE_INFO recipient,
                    PCMSG_KEY_AGREE_ENCRYPT_INFO encrypt) {
    static const char *const kFunction = "DIzeMsgDllExportKeyAgree";
    if (recipient->dwKeyChoice != CMSG_KEY_AGREE_EPHEMERAL_KEY_CHOICE || recipient->pEphemeralAlgorithm == nullptr)
        return Fail(NTE_PROVIDER_DLL_FAIL);
    if (recipient->cRecipientEncryptedKeys == 0 || recipient->rgpRecipientEncryptedKeys == nullptr ||
        recipient->rgpRecipientEncryptedKeys[0] == nullptr || encrypt->cKeyAgreeKeyEncryptInfo == 0 ||
        encrypt->rgpKeyAgreeKeyEncryptInfo == nullptr || encrypt->rgpKeyAgreeKeyEncryptInfo[0] == nullptr)
        return Fail(ERROR_INVALID_PARAMETER);
    ASN1T_GostR3410_2012_PublicKeyParameters parameters{};
    if (!DecodePublicKeyParameters(codec, recipient->pEphemeralAlgorithm->Parameters, &parameters, kFunction))
        return FALSE;
    const ALG_ID keyEncryption = PublicKeyAlgId(recipient->KeyEncryptionAlgorithm.pszObjId);
    const ALG_ID ephemeralKey = PublicKeyAlgId(recipient->pEphemeralAlgorithm->pszObjId);
    ALG_ID pairKey = 0, ephemeralAlg = 0;
    if (!AgreementPair(keyEncryption, &pairKey, &ephemeralAlg)) {
        zt::capi::TraceError(kFunction, "() unsupported keyEncryptionAlgorithm %x!", keyEncryption);
        return Fail(kUnknownAlgorithm);
    }
    if (ephemeralKey != pairKey) {
        zt::capi::TraceError(kFunction,
                             "() unsupported combination of ephemeralPublicKeyAlgorithm %x and keyEncryptionAlgorithm %x!",
                             ephemeralKey, keyEncryption);
        return Fail(kUnknownAlgorithm);
    }
    OwnedKey ephemeral, agreed;
    const CERT_PUBLIC_KEY_INFO peer{*recipient->pEphemeralAlgorithm,
                                    recipient->rgpRecipientEncryptedKeys[0]->RecipientPublicKey};
    if (!MakeEphemeralKey(info->hCryptProv, ephemeralAlg, parameters, ephemeral.out()) ||
        !AgreeWith(info->hCryptProv, ephemeral.get(), peer, agreed.out()))
        return FALSE;
    CRYPT_DATA_BLOB *encryptedKey = &encrypt->rgpKeyAgreeKeyEncryptInfo[0]->EncryptedKey;
    if (IsGost28147(info->ContentEncryptionAlgorithm.pszObjId)) {
        ASN1T_AlgorithmIdentifier wrap{};
        ASN1T_Gost28147_89_KeyWrapParameters wrapParameters{};
        SimpleBlobParts parts{};
        Bytes wrapDer, wrapAlgorithm, keyDer;
        if (!SetKeyWord(agreed.get(), KP_ALGID, CALG_SIMPLE_EXPORT) ||
            !KeyOid(agreed.get(), KP_CIPHEROID, &wrapParameters.encryptionParamSet) ||
            !ExportSimpleBlob(info->hContentEncryptKey, agreed.get(), &parts))
            return FALSE;
        rtStrToOid(kNoneKeyWrap, &wrap.algorithm);
        ASN1T_Gost28147_89_EncryptedKey sessionKey{};
        sessionKey.encryptedKey.numocts = sizeof parts.encryptedKey;
        std::memcpy(sessionKey.encryptedKey.data, parts.encryptedKey, sizeof parts.encryptedKey);
        sessionKey.macKey.numocts = sizeof parts.mac;
        std::memcpy(sessionKey.macKey.data, parts.mac, sizeof parts.mac);
        if (!Encode(codec, asn1E_Gost28147_89_KeyWrapParameters, &wrapParameters, &wrapDer)) return Fail(kAsn1Error);
        wrap.m.parametersPresent = 1;
        wrap.parameters = {static_cast<ASN1UINT>(wrapDer.size()), wrapDer.data()};
        if (!Encode(codec, asn1E_AlgorithmIdentifier, &wrap, &wrapAlgorithm) ||
            !Encode(codec, asn1E_Gost28147_89_EncryptedKey, &sessionKey, &keyDer))
            return Fail(kAsn1Error);
        CRYPT_DATA_BLOB made{};
        if (!HandOutDer(info->pfnAlloc, wrapAlgorithm, &made)) return FALSE;
        encrypt->KeyEncryptionAlgorithm.Parameters = {made.cbData, made.pbData};
        encrypt->dwFlags |= CMSG_KEY_AGREE_ENCRYPT_FREE_PARA_FLAG;
        if (const char *identifier = AgreementIdentifier(recipient->KeyEncryptionAlgorithm.pszObjId))
            encrypt->KeyEncryptionAlgorithm.pszObjId = const_cast<char *>(identifier);
        if (!HandOut(info->pfnAlloc, parts.ukm, sizeof parts.ukm, &encrypt->UserKeyingMaterial)) return FALSE;
        encrypt->dwFlags |= CMSG_KEY_AGREE_ENCRYPT_FREE_MATERIAL_FLAG;
        if (!HandOutDer(info->pfnAlloc, keyDer, encryptedKey)) return FALSE;
    } else {
        BYTE ukm[kUkmBytes];
        if (!CMS_GR3412_FillKeyEncryptionAlgorithm(codec, info, &encrypt->KeyEncryptionAlgorithm, ephemeralAlg))
            return FALSE;
        encrypt->dwFlags |= CMSG_KEY_AGREE_ENCRYPT_FREE_PARA_FLAG;
        HCRYPTKEY kek = agreed.release();
        const BOOL wrapped = CMS_GR3412_ExportContentEncryptionKey(codec, info, &kek, ephemeralAlg, ukm, encryptedKey);
        *agreed.out() = kek;
        if (!wrapped || !HandOut(info->pfnAlloc, ukm, sizeof ukm, &encrypt->UserKeyingMaterial)) return FALSE;
        encrypt->dwFlags |= CMSG_KEY_AGREE_ENCRYPT_FREE_MATERIAL_FLAG;
    }
    encrypt->dwOriginatorChoice = CMSG_KEY_AGREE_ORIGINATOR_PUBLIC_KEY;
    encrypt->OriginatorPublicKeyInfo = {};
    if (!DIzeExportPublicKeyInfo(ephemeral.get(), &encrypt->OriginatorPublicKeyInfo, info->pfnAlloc))
        return GetLastError() == CRYPT_E_ASN1_MEMORY ? Fail(kOutOfMemory) : FALSE;
    encrypt->dwFlags |= CMSG_KEY_AGREE_ENCRYPT_FREE_PUBKEY_PARA_FLAG | CMSG_KEY_AGREE_ENCRYPT_FREE_PUBKEY_BITS_FLAG;
    return TRUE;
}

// The simple-blob parts of what a message carries, with the lengths the blob needs.
BOOL PartsOf(const ASN1T_Gost28147_89_EncryptedKey &key, const BYTE *ukm, DWORD ukmLength, SimpleBlobParts *parts) {
    if (ukmLength != sizeof parts->ukm || key.encryptedKey.numocts != sizeof parts->encryptedKey ||
        key.macKey.numocts != sizeof parts->mac || key.m.maskKeyPresent)
        return Fail(kAsn1Error);
    std::memcpy(parts->ukm, ukm, sizeof parts->ukm);
    std::memcpy(parts->encryptedKey, key.encryptedKey.data, sizeof parts->encryptedKey);
    std::memcpy(parts->mac, key.macKey.data, sizeof parts->mac);
    return TRUE;
}

BOOL DecodeContentParameters(ASN1CTXT *codec, const CRYPT_ALGORITHM_IDENTIFIER *content,
                             ASN1T_Gost28147_89_Parameters *parameters, const char *function) {
    if (!Decode(codec, asn1D_Gost28147_89_Parameters, parameters, content->Parameters.pbData,
                content->Parameters.cbData) ||
        parameters->iv.numocts != sizeof parameters->iv.data) {
        zt::capi::TraceError(function, "() asn1D_Gost28147_89_Parameters failed");
        return Fail(kAsn1Error);
    }
    return TRUE;
}

// The agreed key of the user key and a peer key, made ready to import a simple blob.
BOOL AgreedKekFor(HCRYPTPROV provider, HCRYPTKEY userKey, const CERT_PUBLIC_KEY_INFO *peer,
                  const ASN1T_SubjectPublicKeyInfo *decodedPeer, ALG_ID kekAlg, const ASN1OBJID &cipher,
                  HCRYPTKEY *agreed) {
    const std::string cipherText = OidText(cipher);
    OwnedKey key;
    const BOOL made = peer != nullptr ? AgreeWith(provider, userKey, *peer, key.out())
                                      : AgreeWithDecoded(provider, userKey, *decodedPeer, key.out());
    if (!made || !SetKeyWord(key.get(), KP_ALGID, kekAlg) ||
        !CryptSetKeyParam(key.get(), KP_CIPHEROID, reinterpret_cast<const BYTE *>(cipherText.c_str()), 0))
        return FALSE;
    *agreed = key.release();
    return TRUE;
}

BOOL ImportKeyTrans(ASN1CTXT *codec, PCRYPT_ALGORITHM_IDENTIFIER content, PCMSG_CTRL_KEY_TRANS_DECRYPT_PARA para,
                    HCRYPTKEY *out) {
    static const char *const kFunction = "DIzeMsgDllImportKeyTrans";
    OwnedKey user, agreed;
    if (!CryptGetUserKey(para->hCryptProv, para->dwKeySpec, user.out())) return FALSE;
    ASN1T_GostR3410_KeyTransport transport{};
    const CRYPT_DATA_BLOB &encrypted = para->pKeyTrans->EncryptedKey;
    if (!Decode(codec, asn1D_GostR3410_KeyTransport, &transport, encrypted.pbData, encrypted.cbData)) {
        zt::capi::TraceError(kFunction, "() asn1D_GostR3410_KeyTransport failed");
        return Fail(kAsn1Error);
    }
    ASN1T_Gost28147_89_Parameters parameters{};
    if (!DecodeContentParameters(codec, content, &parameters, kFunction)) return FALSE;
    const ASN1T_GostR3410_TransportParameters &params = transport.transportParameters;
    SimpleBlobParts parts{};
    if (!transport.m.transportParametersPresent || !params.m.ephemeralPublicKeyPresent ||
        !PartsOf(transport.sessionEncryptedKey, params.ukm.data, params.ukm.numocts, &parts))
        return Fail(kAsn1Error);
    return AgreedKekFor(para->hCryptProv, user.get(), nullptr, &params.ephemeralPublicKey, CALG_PRO_EXPORT,
                        params.encryptionParamSet, agreed.out()) &&
           ImportSimpleBlob(codec, para->hCryptProv, agreed.get(), parts, parameters, out);
}

// The key-encryption-key ALG_ID of a wrap and a key-encryption identifier, or 0.
ALG_ID WrapKekOf(const std::string &wrap, const char *keyEncryption) {
    static const char *const kNoneWrapped[] = {kEsdh2001, kKeg256, "1.2.643.7.1.1.1.1", "1.2.643.7.1.1.1.2",
                                               "1.2.643.2.2.19"};
    if (keyEncryption == nullptr) return 0;
    if (wrap == kNoneKeyWrap) {
        for (const char *oid : kNoneWrapped)
            if (std::strcmp(oid, keyEncryption) == 0) return CALG_SIMPLE_EXPORT;
    }
    if (wrap == kKorvelKeyWrap && std::strcmp(keyEncryption, kEsdh2001) == 0) return CALG_PRO_EXPORT;
    return 0;
}

BOOL ImportKeyAgree(ASN1CTXT *codec, PCRYPT_ALGORITHM_IDENTIFIER content, PCMSG_CTRL_KEY_AGREE_DECRYPT_PARA para,
                    HCRYPTKEY *out) {
    static const char *const kFunction = "DIzeMsgDllImportKeyAgree";
    const CMSG_KEY_AGREE_RECIPIENT_INFO &recipient = *para->pKeyAgree;
    if (recipient.dwOriginatorChoice != CMSG_KEY_AGREE_ORIGINATOR_PUBLIC_KEY) return Fail(NTE_PROVIDER_DLL_FAIL);
    OwnedKey user, agreed;
    if (!CryptGetUserKey(para->hCryptProv, para->dwKeySpec, user.out())) return FALSE;
    if (recipient.cRecipientEncryptedKeys == 0 || recipient.rgpRecipientEncryptedKeys == nullptr ||
        recipient.rgpRecipientEncryptedKeys[0] == nullptr)
        return Fail(kAsn1Error);
    const CRYPT_DATA_BLOB &encrypted = recipient.rgpRecipientEncryptedKeys[0]->EncryptedKey;
    ASN1T_Gost28147_89_EncryptedKey sessionKey{};
    if (!Decode(codec, asn1D_Gost28147_89_EncryptedKey, &sessionKey, encrypted.pbData, encrypted.cbData)) {
        zt::capi::TraceError(kFunction, "() asn1D_Gost28147_89_EncryptedKey failed");
        return Fail(kAsn1Error);
    }
    ASN1T_AlgorithmIdentifier wrap{};
    const CRYPT_OBJID_BLOB &wrapDer = recipient.KeyEncryptionAlgorithm.Parameters;
    if (!Decode(codec, asn1D_AlgorithmIdentifier, &wrap, wrapDer.pbData, wrapDer.cbData)) {
        zt::capi::TraceError(kFunction, "() asn1D_AlgorithmIdentifier failed");
        return Fail(kAsn1Error);
    }
    const ALG_ID kekAlg = WrapKekOf(OidText(wrap.algorithm), recipient.KeyEncryptionAlgorithm.pszObjId);
    if (kekAlg == 0) return Fail(kAsn1Error);
    ASN1T_Gost28147_89_KeyWrapParameters wrapParameters{};
    if (!wrap.m.parametersPresent || !Decode(codec, asn1D_Gost28147_89_KeyWrapParameters, &wrapParameters,
                                             wrap.parameters.data, wrap.parameters.numocts)) {
        zt::capi::TraceError(kFunction, "() asn1D_AlgorithmIdentifier failed");
        return Fail(kAsn1Error);
    }
    ASN1T_Gost28147_89_Parameters parameters{};
    SimpleBlobParts parts{};
    return DecodeContentParameters(codec, content, &parameters, kFunction) &&
           PartsOf(sessionKey, recipient.UserKeyingMaterial.pbData, recipient.UserKeyingMaterial.cbData, &parts) &&
           AgreedKekFor(para->hCryptProv, user.get(), &recipient.OriginatorPublicKeyInfo, nullptr, kekAlg,
                        wrapParameters.encryptionParamSet, agreed.out()) &&
           ImportSimpleBlob(codec, para->hCryptProv, agreed.get(), parts, parameters, out);
}

BOOL ImportKeyTrans3412(ASN1CTXT *codec, PCRYPT_ALGORITHM_IDENTIFIER content, PCMSG_CTRL_KEY_TRANS_DECRYPT_PARA para,
                        HCRYPTKEY *out) {
    ASN1T_GostR3410_GostR3412_KeyTransport transport{};
    const CRYPT_DATA_BLOB &encrypted = para->pKeyTrans->EncryptedKey;
    if (!Decode(codec, asn1D_GostR3410_GostR3412_KeyTransport, &transport, encrypted.pbData, encrypted.cbData)) {
        zt::capi::TraceError("DIzeMsgDllImportKeyTrans_GR3412", "() asn1D_GostR3410_KeyTransport failed");
        return Fail(kAsn1Error);
    }
    if (!transport.m.ukmPresent || transport.ukm.numocts != kUkmBytes) return Fail(kAsn1Error);
    OwnedKey kek;
    const CRYPT_ALGORITHM_IDENTIFIER &keyEncryption = para->pKeyTrans->KeyEncryptionAlgorithm;
    return CMS_GR3412_PrepareImportKey(codec, para->hCryptProv, para->dwKeySpec, CMS_GR3412_TRANSPORT,
                                       &transport.ephemeralPublicKey, transport.ukm.data, &keyEncryption.Parameters,
                                       kek.out()) &&
           CMS_GR3412_ImportContentEncryptionKey(codec, para->hCryptProv, kek.get(), transport.encryptedKey.data,
                                                 transport.encryptedKey.numocts, transport.ukm.data, &keyEncryption,
                                                 content, out);
}

BOOL ImportKeyAgree3412(ASN1CTXT *codec, PCRYPT_ALGORITHM_IDENTIFIER content, PCMSG_CTRL_KEY_AGREE_DECRYPT_PARA para,
                        HCRYPTKEY *out) {
    const CMSG_KEY_AGREE_RECIPIENT_INFO &recipient = *para->pKeyAgree;
    if (recipient.dwOriginatorChoice != CMSG_KEY_AGREE_ORIGINATOR_PUBLIC_KEY) return Fail(NTE_PROVIDER_DLL_FAIL);
    if (recipient.UserKeyingMaterial.cbData != kUkmBytes || recipient.UserKeyingMaterial.pbData == nullptr ||
        recipient.cRecipientEncryptedKeys == 0 || recipient.rgpRecipientEncryptedKeys == nullptr ||
        recipient.rgpRecipientEncryptedKeys[0] == nullptr)
        return Fail(kAsn1Error);
    OwnedKey kek;
    const CRYPT_DATA_BLOB &encrypted = recipient.rgpRecipientEncryptedKeys[0]->EncryptedKey;
    return CMS_GR3412_PrepareImportKey(codec, para->hCryptProv, para->dwKeySpec, CMS_GR3412_AGREEMENT,
                                       &recipient.OriginatorPublicKeyInfo, recipient.UserKeyingMaterial.pbData,
                                       &recipient.KeyEncryptionAlgorithm.Parameters, kek.out()) &&
           CMS_GR3412_ImportContentEncryptionKey(codec, para->hCryptProv, kek.get(), encrypted.pbData,
                                                 encrypted.cbData, recipient.UserKeyingMaterial.pbData,
                                                 &recipient.KeyEncryptionAlgorithm, content, out);
}

// Runs an import with its own codec context; the out key is cleared first and stays 0 on failure.
template <class Para>
BOOL RunImport(BOOL (*import)(ASN1CTXT *, PCRYPT_ALGORITHM_IDENTIFIER, Para *, HCRYPTKEY *),
               PCRYPT_ALGORITHM_IDENTIFIER content, Para *para, bool valid, HCRYPTKEY *out) {
    if (out == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    *out = 0;
    if (content == nullptr || para == nullptr || !valid) return Fail(ERROR_INVALID_PARAMETER);
    ASN1ScopedContext codec;
    if (!codec.ready()) return Fail(kOutOfMemory);
    OwnedKey key;
    if (!import(codec.get(), content, para, key.out())) return FALSE;
    *out = key.release();
    return TRUE;
}

template <class Recipient, class Encrypt>
BOOL RunExport(BOOL (*exporter)(ASN1CTXT *, PCMSG_CONTENT_ENCRYPT_INFO, Recipient *, Encrypt *),
               PCMSG_CONTENT_ENCRYPT_INFO info, Recipient *recipient, Encrypt *encrypt) {
    if (info == nullptr || recipient == nullptr || encrypt == nullptr || info->pfnAlloc == nullptr ||
        info->pfnFree == nullptr || info->hContentEncryptKey == 0)
        return Fail(ERROR_INVALID_PARAMETER);
    ASN1ScopedContext codec;
    if (!codec.ready()) return Fail(kOutOfMemory);
    return exporter(codec.get(), info, recipient, encrypt);
}

}  // namespace

BOOL DIzeMsgDllExportKeyTrans(PCMSG_CONTENT_ENCRYPT_INFO info, PCMSG_KEY_TRANS_RECIPIENT_ENCODE_INFO recipient,
                              PCMSG_KEY_TRANS_ENCRYPT_INFO encrypt, DWORD, void *) {
    return Guarded({__func__, kOutOfMemory}, FALSE,
                   [&]() -> BOOL { return RunExport(ExportKeyTrans, info, recipient, encrypt); });
}

BOOL DIzeMsgDllExportKeyAgree(PCMSG_CONTENT_ENCRYPT_INFO info, PCMSG_KEY_AGREE_RECIPIENT_ENCODE_INFO recipient,
                              PCMSG_KEY_AGREE_ENCRYPT_INFO encrypt, DWORD, void *) {
    return Guarded({__func__, kOutOfMemory}, FALSE,
                   [&]() -> BOOL { return RunExport(ExportKeyAgree, info, recipient, encrypt); });
}

BOOL DIzeMsgDllImportKeyTrans(PCRYPT_ALGORITHM_IDENTIFIER content, PCMSG_CTRL_KEY_TRANS_DECRYPT_PARA para, DWORD,
                              void *, HCRYPTKEY *out) {
    return Guarded({__func__, kOutOfMemory}, FALSE, [&]() -> BOOL {
        return RunImport(ImportKeyTrans, content, para, para != nullptr && para->pKeyTrans != nullptr, out);
    });
}

BOOL DIzeMsgDllImportKeyTrans_GR3412(PCRYPT_ALGORITHM_IDENTIFIER content, PCMSG_CTRL_KEY_TRANS_DECRYPT_PARA para,
                                     DWORD, void *, HCRYPTKEY *out) {
    return RunImport(ImportKeyTrans3412, content, para, para != nullptr && para->pKeyTrans != nullptr, out);
}

BOOL DIzeMsgDllImportKeyAgree(PCRYPT_ALGORITHM_IDENTIFIER content, PCMSG_CTRL_KEY_AGREE_DECRYPT_PARA para, DWORD,
                              void *, HCRYPTKEY *out) {
    return Guarded({__func__, kOutOfMemory}, FALSE, [&]() -> BOOL {
        return RunImport(ImportKeyAgree, content, para, para != nullptr && para->pKeyAgree != nullptr, out);
    });
}

BOOL DIzeMsgDllImportKeyAgree_GR3412(PCRYPT_ALGORITHM_IDENTIFIER content, PCMSG_CTRL_KEY_AGREE_DECRYPT_PARA para,
                                     DWORD, void *, HCRYPTKEY *out) {
    return RunImport(ImportKeyAgree3412, content, para, para != nullptr && para->pKeyAgree != nullptr, out);
}
