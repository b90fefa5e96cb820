// New user key pairs: the private key drawn from the container's generator over seed bytes of the
// physical sources, and written to the carrier with its usage-period and control-mode extensions.
#include <cstring>

#include <asn1rt/asn1rt.h>
#include <gost/keymaterial.h>
#include <gost/owned_key_material.h>
#include <gost/masking.h>
#include <math/curve.h>
#include <random/prsg.h>
#include <secmem/secmem.h>
#include <winapi/errors.h>

#include "keycontainer.h"
#include <asn1rt/scoped_context.h>
#include "provider/container.h"
#include "provider/key_pairs.h"
#include "provider/kvtrace.h"
#include "provider/params.h"
#include "provider/uec.h"
#include "provider/user_keys.h"

namespace {

constexpr DWORD kPregen = 0x40;
constexpr DWORD kOpenExisting = 0x1000;
constexpr DWORD kArchivable = 0x4000;
constexpr DWORD kMaxSeedBytes = 64;
constexpr DWORD kUserPairPermissions = 0x20018;
constexpr DWORD kPkeArcs[] = {8, 1, 2, 643, 2, 2, 37, 3, KVC_PKE_CONTROL_MODE};

CRYPT_KEY_PAIR *RecordOf(CRYPT_KEY_OBJECT *key) { return static_cast<CRYPT_KEY_PAIR *>(key->payload); }

// The control-mode extension of the container's configured mode; trailing zero bits are not written.
bool ControlModeExtension(_KV_CALL_CTX_ *ctx, ASN1CTXT *codec, LONG mode, KvCKeyExtension *extension) {
    const bool byCertificate = (mode & KVC_KEY_TIME_BY_CERTIFICATE) != 0;
    const bool byPeriod = (mode & KVC_KEY_TIME_BY_USAGE_PERIOD) != 0;
    ASN1T_PrivateKeyTimeValidityControlMode bits{};
    bits.numbits = byPeriod ? 2 : byCertificate ? 1 : 0;
    bits.data[0] = static_cast<ASN1OCTET>((byCertificate ? 0x80 : 0) | (byPeriod ? 0x40 : 0));
    if (xe_setp(codec, nullptr, 0) != 0) {
        rSetLastError(ctx, NTE_NO_MEMORY);
        return false;
    }
    const int encoded = asn1E_PrivateKeyTimeValidityControlMode(codec, &bits, ASN1EXPL);
    if (encoded <= 0) {
        rSetLastError(ctx, NTE_FAIL);
        return false;
    }
    extension->oid = reinterpret_cast<const KV_OID *>(kPkeArcs);
    extension->length = static_cast<DWORD>(encoded);
    extension->value = xe_getp(codec);
    return true;
}

}  // namespace

extern "C" {

// The carrier keeps a key's attributes in the form of the generation flags (0x1 exportable, 0x2000 may
// agree, 0x4000 archivable, 0x8000), which opening the key and its private-key blob read back.
DWORD StoredAttributes(const CRYPT_KEY_OBJECT *pair) {
    DWORD attributes = 0;
    if ((pair->flags & CRYPT_KEY_PERM_EXPORT) != 0) attributes |= CRYPT_EXPORTABLE;
    if ((pair->flags & CRYPT_KEY_PAIR_MAY_AGREE) != 0) attributes |= 0x2000;
    if ((pair->flags & CRYPT_KEY_PERM_ARCHIVE) != 0) attributes |= 0x4000;
    if ((pair->flags & CRYPT_KEY_PAIR_FLAG_8000) != 0) attributes |= 0x8000;
    return attributes;
}

BOOL set_material_with_extensions(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, const KeyMaterial *material,
                                  const void *curveParams, const KvCNewKeyRecord *key) {
    const DWORD keySpec = key->keySpec;
    const DWORD functional = is_simple_csp(ctx, container) ? 0 : 1;
    // Each extension's DER lives in a codec context of its own until the carrier has it.
    ASN1ScopedContext periodCodec;
    ASN1ScopedContext modeCodec;
    if (!periodCodec.ready() || !modeCodec.ready()) {
        rSetLastError(ctx, NTE_NO_MEMORY);
        return FALSE;
    }
    DWORD periodOid[9] = {
        8,   1, 2,
        643, 2, 2,
        37,  3, keySpec == AT_SIGNATURE ? KVC_PKE_SIGNATURE_USAGE_PERIOD : KVC_PKE_EXCHANGE_USAGE_PERIOD};
    KvCKeyExtension extensions[2]{};
    extensions[0].oid = reinterpret_cast<const KV_OID *>(periodOid);
    if (!make_private_key_usage_period_extension(ctx, periodCodec.get(), keySpec, functional, &extensions[0],
                                                 container))
        return FALSE;
    DWORD count = 1;
    if (container->keyTimeControlMode != -1) {
        if (!ControlModeExtension(ctx, modeCodec.get(), container->keyTimeControlMode, &extensions[1])) return FALSE;
        count = 2;
    }
    KvCNewKeyRecord description = *key;
    description.extensions = extensions;
    description.extensionCount = count;
    return KvCCarrierFunctions()->kcar_set_material(ctx, container, container->carrier, material, 0, curveParams,
                                                    &description);
}

BOOL set_private_key_with_extensions(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_KEY_OBJECT *pair,
                                     DWORD keySpec) {
    CRYPT_KEY_PAIR *record = RecordOf(pair);
    const KvCNewKeyRecord description{record->publicKey,
                                      pair->header.algId,
                                      keySpec,
                                      StoredAttributes(pair),
                                      record->curveParams,
                                      record->cipherParamsOid,
                                      nullptr,
                                      0,
                                      (record->flags & CRYPT_KEY_PAIR_WRITE_DIGEST_PARAMS) != 0};
    return set_material_with_extensions(ctx, container, record->privateKey, record->curveParams, &description);
}

BOOL write_key_to_carrier(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_KEY_OBJECT *pair, DWORD keySpec) {
    rSetLastError(ctx, 0);
    if (set_private_key_with_extensions(ctx, container, pair, keySpec)) return TRUE;
    KVC_TRACE_ERROR(ctx, "set_private_key_usage_period fail");
    if (rGetLastError(ctx) == 0) rSetLastError(ctx, NTE_FAIL);
    return FALSE;
}

CRYPT_KEY_OBJECT *create_random_key(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, DWORD keySpec, ALG_ID algId,
                                    DWORD flags, CRYPT_PARAMS *curve, CRYPT_PARAMS *hashParams,
                                    CRYPT_PARAMS *cipherParams) {
    if (curve == nullptr || curve->curve == nullptr) {
        rSetLastError(ctx, NTE_BAD_KEYSET);
        return nullptr;
    }
    const DWORD privateLength = curve->curve->len < kMaxSeedBytes ? curve->curve->len : kMaxSeedBytes;
    KvCSetKeyParams(container, 3, cipherParams);
    BYTE seed[kMaxSeedBytes] = {};
    const zt::WipeOnExit wipeSeed(seed);
    // A pre-generated pair draws no physical seed: its material comes from the generator alone (an all-zero
    // seed would be refused as a key value).
    const bool pregen = (flags & kPregen) != 0;
    if (!pregen && !DSRFInitRSG(ctx, ctx->provider->generator, container->acquireFlags, 0, 0, seed, privateLength)) {
        KVC_TRACE_ERROR(ctx, "DSRFInitRSG fail");
        return nullptr;
    }
    KeyMaterial *material = CreateUserKeyMaterial(ctx, container->generator, pregen ? nullptr : seed, privateLength,
                                                  KEY_OPTION_ENTROPY | KEY_OPTION_MASK, KEY_MASK_MULGFQ, curve->oid, 0);
    if (material == nullptr) {
        return KVC_REFUSE(ctx, NTE_FAIL, "CreateUserKeyMaterial fail");
    }
    CRYPT_KEY_OBJECT *pair = CreateKeyPair(
        ctx, container, nullptr, 0, keySpec, algId, nullptr, kUserPairPermissions, flags, material, nullptr, curve,
        hashParams, cipherParams != nullptr ? cipherParams->oid : nullptr, KvCWriteDigestParams(ctx, curve));
    if (pair == nullptr) KVC_TRACE_ERROR(ctx, "pCreateObj");
    return pair;
}

CRYPT_KEY_OBJECT *StoreImportedUserKey(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, KeyMaterial *material,
                                       ALG_ID algId, DWORD keySpec, DWORD flags, CRYPT_PARAMS *params,
                                       const KV_OID *cipherOid, DWORD writeDigestParams) {
    OwnedKeyMaterial owned(ctx, material);
    if (keySpec != AT_KEYEXCHANGE && keySpec != AT_SIGNATURE) return KVC_REFUSE(ctx, KVC_KEPT_CODE);
    if (void *existing = OpenUserKey(ctx, container, keySpec, kOpenExisting)) {
        DestroyCryptObject(ctx, container, static_cast<_CRYPT_OBJECT_HEADER_ *>(existing));
        return KVC_REFUSE(ctx, NTE_EXISTS);
    }
    const DWORD lookup = rGetLastError(ctx);
    if (lookup != 0 && lookup != NTE_NO_KEY && lookup != NTE_BAD_KEYSET) return KVC_REFUSE(ctx, lookup);
    rSetLastError(ctx, 0);
    if (RemaskKeyMaterialAnyEx(ctx, container->generator, material, params, KEY_MASK_MULGFQ) != 1)
        return KVC_REFUSE(ctx, NTE_FAIL);
    CRYPT_KEY_OBJECT *pair =
        CreateKeyPair(ctx, container, nullptr, 0, keySpec, algId, nullptr, kUserPairPermissions, flags, owned.release(),
                      nullptr, params, nullptr, cipherOid, writeDigestParams);
    if (pair == nullptr) return nullptr;
    if (is_simple_csp(ctx, container)) {
        // Written to the carrier with its extensions, then opened as the container's user key.
        const bool written = write_key_to_carrier(ctx, container, pair, keySpec) != FALSE;
        const DWORD code = rGetLastError(ctx);
        DestroyKeyPairObject(ctx, pair);
        if (!written) return KVC_REFUSE(ctx, code);
        return CreateUserCryptObject(ctx, container, keySpec, 0, 0);
    }
    // A functional carrier takes the pair only when it accepts keys from outside.
    DWORD able = 0;
    if (const DWORD rc = KvCCarrierFunctions()->kcar_is_able_set_key(ctx, container, &able); rc != 0 || able == 0) {
        DestroyKeyPairObject(ctx, pair);
        return KVC_REFUSE(ctx, rc != 0 ? rc : NTE_NOT_SUPPORTED);
    }
    void *&slot = container->verifyKeys[keySpec == AT_SIGNATURE ? 0 : 1];
    DestroyKeyPairCommon(ctx, slot);
    slot = pair;
    return create_fkc_key_with_extensions(ctx, container, algId, flags | kArchivable, params,
                                          get_def_cipher_params_by_algid(container, algId), keySpec, TRUE,
                                          writeDigestParams);
}

void InstallUserKeys(void) {
    KvCKeyFamilies *families = KvCBuiltKeyFamilies();
    families->create_random_key = create_random_key;
    families->write_key_to_carrier = write_key_to_carrier;
    families->warning_for_2001_keys = warning_for_2001_keys;
    families->CreateUserCryptObject = CreateUserCryptObject;
    families->create_fkc_key_with_extensions = create_fkc_key_with_extensions;
    families->CreateUECMaster = CreateUECMaster;
}

}  // extern "C"
