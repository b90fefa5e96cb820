// User keys of functional key carriers: the card makes (or takes) the private key and keeps it; the provider
// holds the public point as an imported public key, with a placeholder in the pair's private slot, and signs and
// agrees through the carrier.
#include <cstring>

#include <gost/keymaterial.h>
#include <math/curve.h>
#include <random/prsg.h>
#include <secmem/secmem.h>
#include <winapi/errors.h>

#include <asn1rt/scoped_context.h>
#include "provider/container.h"
#include "provider/key_blobs.h"
#include "provider/key_pairs.h"
#include "provider/kvtrace.h"
#include "provider/params.h"
#include "provider/user_keys.h"

namespace {

constexpr DWORD kMaxPointBytes = 128;
constexpr DWORD kArchivable = 0x4000;
constexpr DWORD kMayAgree = 0x2000;
constexpr DWORD kStoredBit = 0x8000;
constexpr DWORD kUsageEndKnown = 0x20000;
constexpr DWORD kMaterialPrivate = 1;
constexpr DWORD kPointMaskType = 0x30;
constexpr DWORD kMaxSeedBytes = 64;

void DestroyRegistered(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_KEY_OBJECT *key) {
    const DWORD code = rGetLastError(ctx);
    DestroyCryptObject(ctx, container, &key->header);
    rSetLastError(ctx, code);
}

}  // namespace

extern "C" {

CRYPT_KEY_OBJECT *CreateUserKeyByPoint(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, DWORD keySpec, ALG_ID algId,
                                       const KV_OID *curveOid, const BYTE *point, DWORD pointLength, DWORD archivable) {
    if (point == nullptr || pointLength == 0 || pointLength > kMaxPointBytes)
        return KVC_REFUSE(ctx, NTE_BAD_DATA, "CreateUserKeyByPoint");
    const KvCCarrierLayer *layer = KvCCarrierFunctions();
    DWORD attributes = (archivable & kArchivable) | 0x2;
    DWORD mode = 0;
    const DWORD before = rGetLastError(ctx);
    if (layer->kcar_is_able_dh(ctx, container, keySpec, &mode)) attributes |= kMayAgree;
    rSetLastError(ctx, before);
    const void *encOid = nullptr;
    if (const DWORD rc = layer->kcar_get_key_enc_oid(ctx, container, keySpec, &encOid); rc != 0)
        return KVC_REFUSE(ctx, rc, "kcar_get_key_enc_oid fail");
    if (!layer->kcar_get_attributes(ctx, container, keySpec, kStoredBit, &attributes, 0, nullptr))
        return KVC_REFUSE(ctx, KVC_KEPT_CODE, "kcar_get_attributes fail");
    const auto *cipherOid = static_cast<const KV_OID *>(encOid);
    DWORD blobLength = 0;
    if (!MakePublicBlobForOpenKey(ctx, container, cipherOid, algId, point, pointLength, curveOid, nullptr, &blobLength))
        return KVC_REFUSE(ctx, KVC_KEPT_CODE, "MakePublicBlobForOpenKey fail");
    auto *blob = static_cast<BYTE *>(rAllocMemory(ctx, blobLength, KV_POOL_DATA));
    if (blob == nullptr) return KVC_REFUSE(ctx, NTE_NO_MEMORY, "CreateUserKeyByPoint");
    CRYPT_KEY_OBJECT *key = nullptr;
    if (MakePublicBlobForOpenKey(ctx, container, cipherOid, algId, point, pointLength, curveOid, blob, &blobLength))
        key = ImportKey(ctx, container, blob, blobLength, nullptr, attributes);
    rFreeMemory(ctx, blob, KV_POOL_DATA);
    if (key == nullptr) return KVC_REFUSE(ctx, KVC_KEPT_CODE, "ImportKey fail");
    // To the import 0x2000 only asks for the public table; a key the card agrees with may agree and import
    // other keys.
    if ((attributes & kMayAgree) != 0) key->flags |= CRYPT_KEY_PAIR_MAY_AGREE;
    if ((key->flags & CRYPT_KEY_PAIR_MAY_AGREE) != 0) key->flags |= CRYPT_KEY_PERM_IMPORT_KEY;
    key->flags |= kUsageEndKnown;
    key->keySpec = keySpec;
    key->header.algId = algId;
    // The card keeps the private key: the pair's private slot holds a placeholder of its length.
    auto *record = static_cast<CRYPT_KEY_PAIR *>(key->payload);
    record->algId = algId;
    KeyMaterial *placeholder = CreateUserKeyMaterial(ctx, container->generator, nullptr, pointLength / 2,
                                                     kMaterialPrivate, kPointMaskType, nullptr, 0);
    if (placeholder == nullptr) {
        DestroyRegistered(ctx, container, key);
        return KVC_REFUSE(ctx, KVC_KEPT_CODE, "CreateUserKeyMaterial fail");
    }
    DestroyKeyMaterial(ctx, record->privateKey);
    record->privateKey = placeholder;
    return key;
}

CRYPT_KEY_OBJECT *GetUserKeyFromFKC(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, DWORD keySpec) {
    const KvCCarrierLayer *layer = KvCCarrierFunctions();
    BYTE point[kMaxPointBytes];
    KvCBuffer publicPoint{sizeof point, point};
    const void *params = nullptr;
    if (!layer->kcar_get_public_key(ctx, container, keySpec, &publicPoint, &params))
        return KVC_REFUSE(ctx, KVC_KEPT_CODE, "kcar_get_public_key fail");
    ALG_ID algId = 0;
    if (!layer->kcar_get_key_alg_id(ctx, container, &algId, keySpec))
        return KVC_REFUSE(ctx, KVC_KEPT_CODE, "kcar_get_key_alg_id fail");
    const auto *curve = static_cast<const CRYPT_PARAMS *>(params);
    CRYPT_KEY_OBJECT *key = CreateUserKeyByPoint(ctx, container, keySpec, algId,
                                                 curve != nullptr ? curve->oid : nullptr, point, publicPoint.length, 0);
    if (key == nullptr) return nullptr;
    if (!SetupAndCheckKeyTimeValidity(ctx, container, keySpec)) {
        DestroyRegistered(ctx, container, key);
        return KVC_REFUSE(ctx, KVC_KEPT_CODE, "CheckKeyTimeValidity");
    }
    return key;
}

CRYPT_KEY_OBJECT *create_fkc_key_with_extensions(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, ALG_ID algId,
                                                 DWORD flags, CRYPT_PARAMS *curve, CRYPT_PARAMS *cipherParams,
                                                 DWORD keySpec, DWORD writeExtensions, DWORD writeDigestParams) {
    const KvCCarrierLayer *layer = KvCCarrierFunctions();
    if (curve == nullptr || curve->curve == nullptr)
        return KVC_REFUSE(ctx, NTE_BAD_KEYSET, "create_fkc_key_with_extensions");
    const DWORD privateLength = curve->curve->len < kMaxSeedBytes ? curve->curve->len : kMaxSeedBytes;
    ASN1ScopedContext codec;
    if (!codec.ready()) return KVC_REFUSE(ctx, NTE_NO_MEMORY, "create_fkc_key_with_extensions");
    DWORD periodOid[9] = {
        8,   1, 2,
        643, 2, 2,
        37,  3, keySpec == AT_SIGNATURE ? KVC_PKE_SIGNATURE_USAGE_PERIOD : KVC_PKE_EXCHANGE_USAGE_PERIOD};
    KvCKeyExtension extension{};
    extension.oid = reinterpret_cast<const KV_OID *>(periodOid);
    if (writeExtensions != 0 &&
        !make_private_key_usage_period_extension(ctx, codec.get(), keySpec, 1, &extension, container))
        return KVC_REFUSE(ctx, KVC_KEPT_CODE, "make_private_key_usage_period_extension fail");
    // A pair the provider made for a carrier that takes keys from outside is still archivable; else the card
    // makes the key, over a seed of the physical sources when its own generator must not be used alone.
    const KeyMaterial *given = nullptr;
    if ((flags & kArchivable) != 0) {
        const auto *cached = static_cast<CRYPT_KEY_OBJECT *>(container->verifyKeys[keySpec == AT_SIGNATURE ? 0 : 1]);
        if (cached != nullptr) given = static_cast<const CRYPT_KEY_PAIR *>(cached->payload)->privateKey;
    }
    BYTE seed[kMaxSeedBytes] = {};
    DWORD seedLength = 0;
    if (given == nullptr) {
        DWORD bad = 0;
        if (const DWORD rc = layer->kcar_is_bad_rng(ctx, container, &bad); rc != 0)
            return KVC_REFUSE(ctx, rc, "kcar_is_bad_rng fail");
        if (bad != 0) {
            if (!DSRFInitRSG(ctx, ctx->provider->generator, container->acquireFlags, 0, 0, seed, privateLength))
                return KVC_REFUSE(ctx, KVC_KEPT_CODE, "DSRFInitRSG fail");
            seedLength = privateLength;
        }
    }
    BYTE point[kMaxPointBytes];
    KvCBuffer publicPoint{sizeof point, point};
    const DWORD rc = layer->kcar_fkc_create_user_key(ctx, container, given, flags, curve, algId, keySpec, cipherParams,
                                                     writeExtensions != 0 ? &extension : nullptr, writeDigestParams,
                                                     seedLength != 0 ? seed : nullptr, seedLength, &publicPoint);
    zt::SecureWipe(seed, sizeof seed);
    if (rc != 0) return KVC_REFUSE(ctx, rc, "kcar_fkc_create_user_key fail");
    CRYPT_KEY_OBJECT *key = CreateUserKeyByPoint(ctx, container, keySpec, algId, curve->oid, point, publicPoint.length,
                                                 flags & kArchivable);
    if (key == nullptr) return KVC_REFUSE(ctx, KVC_KEPT_CODE, "CreateUserKeyByPoint fail");
    return key;
}

}  // extern "C"
