// The key blobs that involve a second key: a peer's public blob imported under an own key pair (a GOST agreed
// key or an ECDH secret), and the simple blobs of session keys, imported and exported under an exchange key,
// with the checks of the import and export key in their order.
#include "provider/key_blob_exchange.h"

#include <cstring>

#include <capi/algorithms.h>
#include <random/divers.h>
#include <winapi/errors.h>

#include "provider/block_encrypt.h"
#include "provider/container.h"
#include "provider/foreign_opaque.h"
#include "provider/foreign_simple_blob.h"
#include "provider/frame.h"
#include "provider/kexp15.h"
#include "provider/key_agreement.h"
#include "provider/key_pairs.h"
#include "provider/kvtrace.h"
#include "provider/pkcs8_blob.h"
#include "provider/uec.h"
#include "provider/private_key_blob.h"
#include "provider/rsa_keys.h"
#include "provider/session_exchange.h"
#include "provider/tls_master.h"
#include "provider/words.h"

namespace {

using zt::provider::Word;

constexpr DWORD kSimpleMagic = 0x374A51FD;
constexpr DWORD kUseImport = 4;
constexpr DWORD kUseAgree = 8;
constexpr DWORD kFlagOnCopy = 0x40;
constexpr DWORD kFlagBuildTable = 0x2000;
constexpr DWORD kPublicPermissions = 0x218;
constexpr DWORD kImportedPermissions = 0x2FB;
constexpr DWORD kCountedExports = 0x2000;
constexpr DWORD kExportsExhausted = 0x4000;
constexpr BYTE kForeignWrappedPrivate = 24;
constexpr BYTE kPkcs8Private = 25;
constexpr BYTE kDiversBlob = 112;
constexpr BYTE kKdfDiversBlob = 114;
constexpr DWORD kDiversMagic = 0x31564944;  // "DIV1"
constexpr DWORD kNewKeySetFlag = 0x8;
constexpr BYTE kPrivateBlob = 7;
constexpr int64_t kPrivateLoadLimit = 0x400000;

bool OneOf(ALG_ID algId, std::initializer_list<ALG_ID> ids) {
    for (ALG_ID id : ids)
        if (id == algId) return true;
    return false;
}

// The import or export key's usage limits for one wrapped key.
bool LoadAllowed(_KV_CALL_CTX_ *ctx, CRYPT_KEY_OBJECT *kek) {
    const ALG_ID algId = kek->header.algId;
    if (algId == CALG_G28147) return false;
    CRYPT_SESSION_KEY *part = GostSessionPart(kek);
    if (part == nullptr || part->context == nullptr) return true;
    if (algId == CALG_PRO_EXPORT) return CheckKeyLoadConstraints(ctx, part->context, part->keyMeshing, 32, TRUE, 0);
    if (algId == CALG_SIMPLE_EXPORT) return CheckKeyLoadConstraints(ctx, part->context, part->keyMeshing, 64, TRUE, 0);
    return true;
}

bool AgreementPendingKey(CRYPT_KEY_OBJECT *key) {
    CRYPT_SESSION_KEY *part = key != nullptr ? GostSessionPart(key) : nullptr;
    return part != nullptr && AgreementPending(part);
}

}  // namespace

extern "C" {

CRYPT_KEY_OBJECT *ImportPublicKeyUnderKey(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, const BYTE *blob,
                                          DWORD blobLength, CRYPT_KEY_OBJECT *importKey, DWORD flags) {
    const ALG_ID importAlgId = importKey->header.algId;
    const auto *own = static_cast<const CRYPT_KEY_PAIR *>(importKey->payload);
    if ((importKey->flags & CRYPT_KEY_PERM_IMPORT_KEY) == 0 ||
        !KvCContainerPermits(ctx, container, importKey->keySpec, kUseImport))
        return KVC_REFUSE(ctx, NTE_PERM);
    if (importAlgId != CALG_GR3410EL && ((importKey->flags & CRYPT_KEY_PAIR_MAY_AGREE) == 0 ||
                                         !KvCContainerPermits(ctx, container, importKey->keySpec, kUseAgree)))
        return KVC_REFUSE(ctx, NTE_PERM);
    // A blob that defers its sets (DER NULL) takes the own pair's; a blob that names its own is read as it
    // is, so that a mismatch shows as a failed agreement.
    const bool deferred = blobLength >= 18 && blob[16] == 0x05 && blob[17] == 0x00;
    CRYPT_KEY_OBJECT *peer =
        CreateKeyPair(ctx, container, blob, blobLength, 0, 0, deferred ? importKey : nullptr, kPublicPermissions,
                      flags & ~kFlagBuildTable, nullptr, nullptr, deferred ? own->curveParams : nullptr,
                      deferred ? own->digestParams : nullptr, deferred ? own->cipherParamsOid : nullptr, 0);
    if (peer == nullptr) return nullptr;
    bool ok = CheckECCPubKey(ctx, peer) != FALSE ||
              KVC_REFUSE(ctx, NTE_BAD_DATA, "fail, possible reason - invalid public key");
    if (ok && (flags & kFlagBuildTable) != 0) ok = BuildKeyPairPublicTable(ctx, container, peer) != FALSE;
    if (!ok) {
        const DWORD code = rGetLastError(ctx);
        DestroyKeyPairObject(ctx, peer);
        rSetLastError(ctx, code);
        return nullptr;
    }
    const ALG_ID blobAlgId = Word(blob + 4);
    CRYPT_KEY_OBJECT *key = nullptr;
    if (zt::alg::IsEcdsa(blobAlgId)) {
        key = CreateForeignAgreedSecret(ctx, container, importKey, peer, flags & ~kFlagBuildTable);
        DestroyKeyPairObject(ctx, peer);
    } else {
        // The agreed key takes the peer's pair over when it is made.
        key = CreateDHExchangeKey(ctx, container, importKey, peer);
        if (key == nullptr) DestroyKeyPairObject(ctx, peer);
    }
    if (key == nullptr) return KVC_REFUSE(ctx, NTE_BAD_TYPE, "fail, possible reason - parameters mismatch");
    CRYPT_SESSION_KEY *part = GostSessionPart(key);
    if (part != nullptr && (part->state & SESSION_STATE_AGREED_COMPUTED) != 0) {
        key->header.algId = CALG_PRO_EXPORT;
        part->state &= ~(SESSION_STATE_AGREED_COMPUTED | SESSION_STATE_AGREEMENT_PAIRS);
    }
    AddCryptObjToContainer(ctx, container, key->header.algId, CRYPT_OBJECT_KIND_KEY, &key->header);
    return key;
}

CRYPT_KEY_OBJECT *ImportSimpleBlob(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, const BYTE *blob, DWORD blobLength,
                                   CRYPT_KEY_OBJECT *importKey, DWORD flags) {
    if (blobLength < 16) return KVC_REFUSE(ctx, NTE_BAD_ALGID);
    if (blob[1] == 0x20 && Word(blob + 8) != kSimpleMagic) return KVC_REFUSE(ctx, NTE_BAD_DATA);
    if (importKey == nullptr) return KVC_REFUSE(ctx, NTE_BAD_KEY_STATE);
    if ((importKey->flags & CRYPT_KEY_PERM_IMPORT_KEY) == 0 ||
        !KvCContainerPermits(ctx, container, importKey->keySpec, kUseImport))
        return KVC_REFUSE(ctx, NTE_PERM);
    if (!LoadAllowed(ctx, importKey)) return KVC_REFUSE(ctx, NTE_BAD_KEY);
    const ALG_ID blobAlgId = Word(blob + 4);
    if ((flags & kFlagOnCopy) != 0 && (blobAlgId == CALG_SYMMETRIC_512 || AgreementPendingKey(importKey)))
        return KVC_REFUSE(ctx, NTE_BAD_FLAGS);
    if (blob[0] == 9 && zt::alg::IsForeignSessionKey(blobAlgId))
        return ImportOpaqueForeignSessionKey(ctx, container, blob, blobLength, importKey, flags);
    if (blobAlgId == CALG_TLS1_MASTER) return ImportMasterKey(ctx, container, blob, blobLength, importKey, flags);
    if (zt::alg::IsForeignSessionKey(blobAlgId))
        return ImportForeignSessionKey(ctx, container, blob, blobLength, importKey, kImportedPermissions, flags);
    const ALG_ID importAlgId = importKey->header.algId;
    if (importAlgId == CALG_KEXP15_MAGMA || importAlgId == CALG_KEXP15_KUZNYECHIK)
        return ImportKExp15Key(ctx, container, blob, blobLength, importKey, flags);
    if (!zt::alg::IsGostExport(importAlgId) && importAlgId != CALG_AGREED_KEY) return KVC_REFUSE(ctx, NTE_BAD_KEY);
    if (!OneOf(blobAlgId, {CALG_G28147, CALG_SYMMETRIC_512, CALG_GR3412_2015_M, CALG_GR3412_2015_K, CALG_UEC_MASTER,
                           CALG_UEC_MASTER_LOCAL}))
        return KVC_REFUSE(ctx, NTE_BAD_KEY);
    CRYPT_KEY_OBJECT *key = ImportSessionKey(ctx, container, blob, blobLength, importKey, kImportedPermissions, flags);
    // A UEC master imported into a container of its own is also stored there (it destroys the key on failure).
    if (key != nullptr && blobAlgId == CALG_UEC_MASTER && !zt::provider::IsVerifyContext(container) &&
        !InputUserUecMaster(ctx, container, key))
        return nullptr;
    return key;
}

BOOL ExportSimpleBlob(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_KEY_OBJECT *key,
                      CRYPT_KEY_OBJECT *exportKey, DWORD blobType, DWORD flags, BYTE *buffer, DWORD *length) {
    if (exportKey == nullptr || (key->flags & CRYPT_KEY_PERM_EXPORT) == 0 ||
        (exportKey->flags & CRYPT_KEY_PERM_EXPORT_KEY) == 0)
        return KVC_REFUSE(ctx, NTE_BAD_KEY_STATE);
    const ALG_ID algId = key->header.algId;
    if (zt::alg::IsForeignSessionKey(algId) && blobType == 9)
        return ExportOpaqueForeignSessionKey(ctx, container, key, exportKey, buffer, length) ||
               KVC_REFUSE(ctx, rGetLastError(ctx));
    if (zt::alg::IsForeignSessionKey(algId))
        return ExportForeignSessionKey(ctx, container, key, exportKey, blobType, buffer, length, flags);
    if (((flags & kFlagOnCopy) == 0 || buffer != nullptr) && !LoadAllowed(ctx, exportKey))
        return KVC_REFUSE(ctx, NTE_BAD_KEY);
    if ((flags & kFlagOnCopy) != 0 && AgreementPendingKey(exportKey)) return KVC_REFUSE(ctx, NTE_BAD_FLAGS);
    const ALG_ID exportAlgId = exportKey->header.algId;
    if (algId == CALG_TLS1_MASTER && blobType == 1)
        return ExportMasterKey(ctx, container, key, exportKey, buffer, length, flags);
    if (exportAlgId == CALG_KEXP15_MAGMA || exportAlgId == CALG_KEXP15_KUZNYECHIK)
        return ExportKExp15Key(ctx, container, key, exportKey, buffer, length);
    if (!zt::alg::IsWrappableGostKey(algId) ||
        (!zt::alg::IsGostExport(exportAlgId) && exportAlgId != CALG_AGREED_KEY) ||
        (key->flags & (kCountedExports | kExportsExhausted)) == (kCountedExports | kExportsExhausted))
        return KVC_REFUSE(ctx, NTE_BAD_KEY);
    return ExportSessionKey(ctx, container, key, exportKey, blobType, buffer, length, flags);
}

CRYPT_KEY_OBJECT *ImportFramedBlob(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, const BYTE *blob, DWORD blobLength,
                                   CRYPT_KEY_OBJECT *importKey, DWORD flags) {
    const ALG_ID algId = Word(blob + 4);
    switch (blob[0]) {
    case kPrivateBlob: {
        if (blobLength < 16) return KVC_REFUSE(ctx, NTE_BAD_ALGID);
        if (Word(blob + 8) != CRYPT_KEY_PAIR_MAGIC) return KVC_REFUSE(ctx, NTE_BAD_DATA);
        if (importKey == nullptr) return KVC_REFUSE(ctx, NTE_BAD_KEY_STATE);
        if ((importKey->flags & CRYPT_KEY_PERM_IMPORT_KEY) == 0 ||
            !KvCContainerPermits(ctx, container, importKey->keySpec, kUseImport))
            return KVC_REFUSE(ctx, NTE_PERM);
        CRYPT_SESSION_KEY *part = GostSessionPart(importKey);
        if (importKey->header.algId == CALG_PRO_EXPORT && part != nullptr && part->context != nullptr &&
            part->context->loadBytes > kPrivateLoadLimit - 32)
            return KVC_REFUSE(ctx, NTE_BAD_KEY);
        if (!zt::alg::IsGostPair(algId)) return KVC_REFUSE(ctx, NTE_BAD_KEY);
        if (blobLength == 16) return KVC_REFUSE(ctx, NTE_BAD_DATA);
        return ImportGostPrivateKey(ctx, container, blob, blobLength, importKey, flags);
    }
    case kPkcs8Private:
        if (importKey == nullptr) return KVC_REFUSE(ctx, NTE_BAD_KEY_STATE);
        if ((importKey->flags & CRYPT_KEY_PERM_IMPORT_KEY) == 0 ||
            !KvCContainerPermits(ctx, container, importKey->keySpec, kUseImport))
            return KVC_REFUSE(ctx, NTE_PERM);
        return ImportPkcs8PrivateKey(ctx, container, blob, blobLength, importKey, flags);
    case kDiversBlob: {
        if (blobLength < 20) return KVC_REFUSE(ctx, NTE_BAD_DATA);
        const DWORD kind = Word(blob + 8);
        if (Word(blob + 12) != kDiversMagic && kind != CALG_DIVERS_KDF) return KVC_REFUSE(ctx, NTE_BAD_DATA);
        if ((kind != CALG_DIVERS_G28147 && kind != CALG_DIVERS_COUNTER && kind != CALG_DIVERS_KDF) ||
            algId != CALG_G28147)
            return KVC_REFUSE(ctx, NTE_BAD_ALGID);
        if (importKey == nullptr) return KVC_REFUSE(ctx, NTE_BAD_KEY_STATE);
        const ALG_ID importAlgId = importKey->header.algId;
        if (zt::alg::IsGost28147Key(importAlgId) && kind == CALG_DIVERS_G28147) {
            CRYPT_SESSION_KEY *part = GostSessionPart(importKey);
            if (part != nullptr && part->context != nullptr &&
                !CheckKeyLoadConstraints(ctx, part->context, part->keyMeshing, 32, TRUE, 0))
                return KVC_REFUSE(ctx, NTE_BAD_KEY);
        }
        return CreateDiversKey(ctx, container, blob, blobLength, importKey, CRYPT_SESSION_KEY_PERMISSIONS, flags);
    }
    case kKdfDiversBlob:
        if (blobLength < 16) return KVC_REFUSE(ctx, NTE_BAD_DATA, "bad blob size");
        if (Word(blob + 8) != CALG_DIVERS_KDF_TREE) return KVC_REFUSE(ctx, NTE_BAD_ALGID, "bad algid");
        if (Word(blob + 12) == 0) return KVC_REFUSE(ctx, NTE_BAD_DATA, "bad iter number");
        if (importKey == nullptr) return KVC_REFUSE(ctx, NTE_BAD_KEY_STATE);
        return CreateDiversKey(ctx, container, blob, blobLength, importKey, CRYPT_SESSION_KEY_PERMISSIONS, flags);
    default:
        return KVC_REFUSE(ctx, NTE_BAD_TYPE);
    }
}

BOOL ExportPrivateFramed(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_KEY_OBJECT *key,
                         CRYPT_KEY_OBJECT *exportKey, DWORD blobType, BYTE *buffer, DWORD *length) {
    if (blobType == kForeignWrappedPrivate && key->header.algId != CALG_RSA_SIGN && key->header.algId != CALG_RSA_KEYX)
        return KVC_REFUSE(ctx, NTE_BAD_KEY_STATE);
    const bool archivable =
        (key->flags & CRYPT_KEY_PERM_ARCHIVE) != 0 && (container->acquireFlags & kNewKeySetFlag) != 0;
    if (exportKey == nullptr || ((key->flags & CRYPT_KEY_PERM_EXPORT) == 0 && !archivable) ||
        (exportKey->flags & CRYPT_KEY_PERM_EXPORT_KEY) == 0)
        return KVC_REFUSE(ctx, NTE_BAD_KEY_STATE);
    if (blobType == kForeignWrappedPrivate)
        return ExportRsaPrivateKey(ctx, container, key, exportKey, blobType, buffer, length);
    return ExportPkcs8PrivateKey(ctx, container, key, exportKey, buffer, length);
}

}  // extern "C"
