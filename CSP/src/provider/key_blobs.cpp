// Key blobs: the checks every import makes in their order, the dispatch by blob type in both directions,
// and the elliptic public-key blobs read without an import key and written from key pairs. The other blob
// bodies join with the families that read and write them; until then they are refused as not supported.
#include "provider/key_blobs.h"

#include <cstring>

#include <capi/algorithms.h>
#include <winapi/errors.h>

#include "provider/container.h"
#include "provider/derivation_blobs.h"
#include "provider/key_blob_exchange.h"
#include "provider/private_key_blob.h"
#include "provider/key_pairs.h"
#include "provider/kvtrace.h"
#include "provider/frame.h"
#include "provider/rsa_keys.h"

namespace {

constexpr DWORD kHeader = 8;
constexpr DWORD kFlagDeferredImportKey = 0x40;
constexpr DWORD kFlagBuildTable = 0x2000;
constexpr DWORD kPublicPermissions = 0x218;
constexpr BYTE kPrivateBlob = 7;
constexpr BYTE kForeignPrivateBlob = 24;
constexpr DWORD kNewKeySet = 0x8;

bool KnownVersion(BYTE version) { return version <= 2 || version == 0x20 || version == 0x21; }

// An RSA public blob: no import key may take part; registered as an imported public key.
CRYPT_KEY_OBJECT *ImportRsaPublicKey(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, const BYTE *blob,
                                     DWORD blobLength, CRYPT_KEY_OBJECT *importKey) {
    if (importKey != nullptr) return KVC_REFUSE(ctx, NTE_BAD_KEY);
    CRYPT_KEY_OBJECT *pair = CreateRsaKeyPair(ctx, container, blob, blobLength, 0, 0, kPublicPermissions, 0);
    if (pair == nullptr) return nullptr;
    AddCryptObjToContainer(ctx, container, pair->header.algId, CRYPT_OBJECT_KIND_PUBLIC_KEY, &pair->header);
    return pair;
}

// Types 6 and 10 without an import key: the pair parsed, its point checked, registered as an imported public
// key of its family's signature class (its own algorithm stays).
CRYPT_KEY_OBJECT *ImportPublicKey(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, const BYTE *blob, DWORD blobLength,
                                  CRYPT_KEY_OBJECT *importKey, DWORD flags) {
    DWORD algId;
    std::memcpy(&algId, blob + 4, 4);
    if (zt::alg::IsRsa(algId)) return ImportRsaPublicKey(ctx, container, blob, blobLength, importKey);
    if (blobLength < CRYPT_PUBLIC_BLOB_HEAD) return KVC_REFUSE(ctx, NTE_BAD_ALGID);
    DWORD magic;
    std::memcpy(&magic, blob + 8, 4);
    if (magic != CRYPT_KEY_PAIR_MAGIC) return KVC_REFUSE(ctx, NTE_BAD_DATA);
    const CRYPT_KEY_PAIR *lender = nullptr;
    if (importKey != nullptr) {
        // The agreed key carries the exchange class bits but holds no pair of its own to agree with.
        if (importKey->header.algId == CALG_AGREED_KEY) return KVC_REFUSE(ctx, NTE_BAD_KEY);
        const DWORD cls = importKey->header.algId & CRYPT_OBJECT_CLASS_MASK;
        if (cls == CRYPT_OBJECT_CLASS_SIGNATURE || cls == CRYPT_OBJECT_CLASS_EXCHANGE) {
            lender = static_cast<const CRYPT_KEY_PAIR *>(importKey->payload);
            if (lender == nullptr || !zt::alg::IsCurvePair(importKey->header.algId))
                return KVC_REFUSE(ctx, NTE_NOT_SUPPORTED);
            // With its private key the import key agrees a key with the blob's.
            if (lender->privateKey != nullptr)
                return ImportPublicKeyUnderKey(ctx, container, blob, blobLength, importKey, flags);
        }
        // A GOST 28147-89 key contributes nothing to a public point.
        if (cls == CRYPT_OBJECT_CLASS_SESSION &&
            (importKey->header.algId == CALG_PRO_EXPORT || importKey->header.algId == CALG_SIMPLE_EXPORT ||
             importKey->header.algId == CALG_PRO12_EXPORT))
            return KVC_REFUSE(ctx, NTE_BAD_KEY);
        if (lender == nullptr) return KVC_REFUSE(ctx, NTE_BAD_ALGID);
    }
    // The import's 0x2000 asks for the table; to the pair it would mean "may agree". An import key lends its
    // sets, which the blob's parameters must match.
    CRYPT_KEY_OBJECT *pair = CreateKeyPair(
        ctx, container, blob, blobLength, 0, 0, lender != nullptr ? importKey : nullptr, kPublicPermissions,
        flags & ~kFlagBuildTable, nullptr, nullptr, lender != nullptr ? lender->curveParams : nullptr,
        lender != nullptr ? lender->digestParams : nullptr, lender != nullptr ? lender->cipherParamsOid : nullptr, 0);
    if (pair == nullptr) return nullptr;
    bool ok = CheckECCPubKey(ctx, pair) != FALSE ||
              KVC_REFUSE(ctx, NTE_BAD_DATA, "fail, possible reason - invalid public key");
    if (ok && (flags & kFlagBuildTable) != 0) ok = BuildKeyPairPublicTable(ctx, container, pair) != FALSE;
    if (!ok) {
        const DWORD code = rGetLastError(ctx);
        DestroyKeyPairObject(ctx, pair);
        rSetLastError(ctx, code);
        return nullptr;
    }
    // A moved point is a public key of the exchange class; a plain one has its family's signature class.
    AddCryptObjToContainer(
        ctx, container, lender != nullptr ? CRYPT_OBJECT_CLASS_EXCHANGE : KeyPairSignatureAlgorithm(pair->header.algId),
        CRYPT_OBJECT_KIND_PUBLIC_KEY, &pair->header);
    return pair;
}

// Types 7 (ECDSA algorithms) and 24: private keys under a foreign session key.
CRYPT_KEY_OBJECT *ImportPrivateKeyUnderForeignKey(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, const BYTE *blob,
                                                  DWORD blobLength, CRYPT_KEY_OBJECT *importKey, DWORD flags) {
    DWORD algId;
    std::memcpy(&algId, blob + 4, 4);
    const bool ecdsa = blob[0] == kPrivateBlob && zt::alg::IsEcdsa(algId);
    // The GOST private-key blob: its frame and the import key's checks.
    if (blob[0] == kPrivateBlob && !ecdsa && !zt::alg::IsRsa(algId))
        return ImportFramedBlob(ctx, container, blob, blobLength, importKey, flags);
    if (!ecdsa && !zt::alg::IsRsa(algId)) return KVC_REFUSE(ctx, NTE_BAD_KEY_STATE);
    if (importKey == nullptr) return KVC_REFUSE(ctx, NTE_BAD_KEY_STATE);
    if ((importKey->flags & CRYPT_KEY_PERM_IMPORT_KEY) == 0) return KVC_REFUSE(ctx, NTE_PERM);
    if (!ecdsa) return ImportRsaPrivateKey(ctx, container, blob, blobLength, importKey, flags);
    return ImportEcdsaPrivateKey(ctx, container, blob, blobLength, importKey, flags);
}

// Type 7: the export key and the permissions, then the ECDSA body; the GOST and RSA bodies join with their
// families.
BOOL ExportPrivateKeyBlob(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_KEY_OBJECT *key,
                          CRYPT_KEY_OBJECT *exportKey, BYTE *buffer, DWORD *length) {
    const bool archived = (key->flags & CRYPT_KEY_PERM_ARCHIVE) != 0 && (container->acquireFlags & kNewKeySet) != 0;
    if (exportKey == nullptr || ((key->flags & CRYPT_KEY_PERM_EXPORT) == 0 && !archived) ||
        (exportKey->flags & CRYPT_KEY_PERM_EXPORT_KEY) == 0)
        return KVC_REFUSE(ctx, NTE_BAD_KEY_STATE);
    if (zt::alg::IsEcdsa(key->header.algId))
        return ExportEcdsaPrivateKey(ctx, container, key, exportKey, buffer, length);
    if (zt::alg::IsRsa(key->header.algId))
        return ExportRsaPrivateKey(ctx, container, key, exportKey, kPrivateBlob, buffer, length);
    return ExportGostPrivateKey(ctx, container, key, exportKey, buffer, length) || KVC_REFUSE(ctx, rGetLastError(ctx));
}

}  // namespace

extern "C" {

CRYPT_KEY_OBJECT *ImportKey(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, const BYTE *blob, DWORD blobLength,
                            CRYPT_KEY_OBJECT *importKey, DWORD flags) {
    if (importKey != nullptr && (importKey->flags & CRYPT_KEY_PRIVATE_NOT_LOADED) != 0 &&
        (flags & kFlagDeferredImportKey) != 0)
        return KVC_REFUSE(ctx, NTE_BAD_FLAGS);
    if (!CompleteUserKey(ctx, container, importKey)) return nullptr;
    if (blob == nullptr || blobLength < kHeader) return KVC_REFUSE(ctx, NTE_BAD_DATA);
    if (!KnownVersion(blob[1])) return KVC_REFUSE(ctx, NTE_BAD_DATA);
    switch (blob[0]) {
    case CRYPT_PUBLICKEYBLOB:
    case CRYPT_PUBLICKEYBLOBEX:
        return ImportPublicKey(ctx, container, blob, blobLength, importKey, flags);
    case kPrivateBlob:
    case kForeignPrivateBlob:
        return ImportPrivateKeyUnderForeignKey(ctx, container, blob, blobLength, importKey, flags);
    case 1:
    case 9:
        return ImportSimpleBlob(ctx, container, blob, blobLength, importKey, flags);
    case 25:
    case 112:
    case 114:
        return ImportFramedBlob(ctx, container, blob, blobLength, importKey, flags);
    case 2:
    case 3:
    case 4:
    case 5:
    case 14:
    case 15:
    case 17:
        return PKCS11_ImportKey(ctx, container, blob, blobLength, importKey, flags);
    default:
        return KVC_REFUSE(ctx, NTE_BAD_TYPE);
    }
}

BOOL ExportKey(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_KEY_OBJECT *key, CRYPT_KEY_OBJECT *exportKey,
               DWORD blobType, DWORD flags, BYTE *buffer, DWORD *length) {
    if (key == nullptr) return KVC_REFUSE(ctx, NTE_BAD_KEY);
    const ALG_ID algId = key->header.algId;
    if (!CompleteUserKey(ctx, container, key) || !CompleteUserKey(ctx, container, exportKey)) return FALSE;
    switch (blobType) {
    case CRYPT_PUBLICKEYBLOB:
    case CRYPT_PUBLICKEYBLOBEX: {
        if (zt::alg::IsRsa(algId)) return ExportRsaKeyPair(ctx, key, blobType, buffer, length);
        if (!zt::alg::IsCurvePair(algId)) return KVC_REFUSE(ctx, NTE_BAD_KEY);
        const auto *record = static_cast<const CRYPT_KEY_PAIR *>(key->payload);
        if (record == nullptr || record->publicKey == nullptr ||
            (exportKey != nullptr && (exportKey->flags & CRYPT_KEY_PERM_EXPORT_KEY) == 0))
            return KVC_REFUSE(ctx, NTE_BAD_KEY_STATE);
        return ExportKeyPair(ctx, container, key, exportKey, blobType, flags, buffer, length);
    }
    case kPrivateBlob:
        return ExportPrivateKeyBlob(ctx, container, key, exportKey, buffer, length);
    case 1:
    case 9:
        return ExportSimpleBlob(ctx, container, key, exportKey, blobType, flags, buffer, length);
    case kForeignPrivateBlob:
    case 25:
        return ExportPrivateFramed(ctx, container, key, exportKey, blobType, buffer, length);
    default:
        return KVC_REFUSE(ctx, NTE_BAD_TYPE);
    }
}

}  // extern "C"
