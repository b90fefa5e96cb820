// The provider's key material in a container: a new key written into the open container through a pending key set,
// and the stored keys handed back to the provider with their public keys.
#include <cstring>

#include <gost/keymaterial.h>
#include <gost/masking.h>
#include <gost/pubkey_material.h>
#include <math/curve.h>
#include <secmem/secmem.h>
#include <support/undo.h>
#include <winapi/alg_id.h>
#include <winapi/errors.h>

#include "carrier/layer.h"
#include "carrier/open_container.h"
#include "carrier/split_parts.h"
#include "container/curve_maps.h"
#include "container/file_set.h"
#include "container/header.h"
#include "container/key_sets.h"
#include "container/load_container.h"
#include "container/open_close.h"
#include "provider/hmac.h"
#include "provider/kcar.h"
#include "provider/kvtrace.h"
#include "provider/params.h"
#include "provider/pool_secret.h"

namespace {

using zt::carrier::LastErrorOr;
using zt::carrier::LogCreatedKey;

constexpr DWORD kFingerprintBytes = 8;
constexpr DWORD kSplit = 3;
const DWORD kStreebog256Set[] = {8, 1, 2, 643, 7, 1, 1, 2, 2};

using KeyHashFn = DWORD (*)(_KV_CALL_CTX_ *, _CRYPT_CONTAINER_ *, const KeyMaterial *, ALG_ID, CRYPT_PARAMS *, BYTE *,
                            DWORD *);

bool HasKeyFiles(const current_params *params) { return (params->state_flags & STATE_HAS_KEYS) != 0; }

CRYPT_PARAMS *ParamsOf(_KV_CALL_CTX_ *ctx, const void *oid) {
    if (oid == nullptr) return nullptr;
    CRYPT_PARAMS_ENTRY *entry = FindeOIDPointer(ctx, static_cast<const KV_OID *>(oid));
    return entry != nullptr ? ConnectCryptParams(ctx, entry) : nullptr;
}

void FreeFingerprint(_KV_CALL_CTX_ *ctx, carrier_key *key) {
    if (key->fp == nullptr) return;
    zt::provider::ReleasePoolSecret(ctx, key->fp, key->fp_len, KV_POOL_DATA);
    key->fp = nullptr;
    key->fp_len = 0;
}

// What the operation put into a set slot and still owns.
void DropNewSlot(_KV_CALL_CTX_ *ctx, carrier_key *key) {
    DestroyKeyMaterial(ctx, key->private_key);
    DestroyKeyMaterial(ctx, key->public_key);
    key->private_key = key->public_key = nullptr;
    FreeFingerprint(ctx, key);
}

// The first bytes of a public key: an RSA key's modulus, else X of the point, least significant byte first.
DWORD PublicFingerprint(_KV_CALL_CTX_ *ctx, const carrier_key &key, BYTE *fp) {
    const KeyMaterial *pub = key.public_key;
    if (pub == nullptr || pub->keyShare == nullptr) return NTE_BAD_KEY;
    if (is_rsa_key(key.alg_id))
        return get_fp_from_rsa_pubkey(ctx, pub->keyShare->data, pub->keyShare->length, fp, kFingerprintBytes);
    if (pub->maskShare == nullptr) {
        if (pub->keyShare->length < kFingerprintBytes) return NTE_BAD_KEY;
        std::memcpy(fp, pub->keyShare->data, kFingerprintBytes);
        return 0;
    }
    if (key.key_params == nullptr || key.key_params->curve == nullptr) return NTE_BAD_KEY;
    KeyMaterial *plain = DuplicateKeyMaterial_(ctx, nullptr, pub, 0);
    const bool ok = plain != nullptr && RemaskPubliclow(ctx, nullptr, key.key_params->curve, plain, 1) == 1 &&
                    plain->keyShare->length >= kFingerprintBytes;
    if (ok) std::memcpy(fp, plain->keyShare->data, kFingerprintBytes);
    DestroyKeyMaterial(ctx, plain);
    return ok ? 0 : static_cast<DWORD>(NTE_BAD_KEY);
}

// The new key's material, public key and fingerprint in its set slot.
DWORD FillMaterial(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD index,
                   const KeyMaterial *material) {
    set_info *set = params->set_info;
    carrier_key &slot = set->keys[index];
    PRSGenerator *generator = container->generator;
    if ((slot.private_key = DuplicateKeyMaterial_(ctx, generator, material, 1)) == nullptr) {
        KVC_TRACE_ERROR(ctx, "Can not create same key");
        return LastErrorOr(ctx, NTE_NO_MEMORY);
    }
    if ((slot.fp = static_cast<BYTE *>(rAllocMemory(ctx, kFingerprintBytes, KV_POOL_DATA))) == nullptr) {
        KVC_TRACE_ERROR(ctx, "Can not allocate memory");
        return NTE_NO_MEMORY;
    }
    slot.fp_len = kFingerprintBytes;
    if (is_secret_key(slot.alg_id)) {
        set->header_version = 4;
        return hash_sym_key(ctx, container, slot.alg_id, slot.private_key, slot.key_params, slot.fp);
    }
    KeyMaterial *copy = DuplicateKeyMaterial_(ctx, generator, slot.private_key, 0);
    if (copy == nullptr) {
        KVC_TRACE_ERROR(ctx, "Can not allocate memory");
        return NTE_NO_MEMORY;
    }
    slot.public_key = get_public_material_from_private(ctx, generator, slot.alg_id, copy, slot.key_params);
    if (slot.public_key == nullptr) return LastErrorOr(ctx, NTE_BAD_KEY);
    DestroyKeyMaterial(ctx, copy);
    if (const DWORD rc = PublicFingerprint(ctx, slot, slot.fp); rc != 0) return rc;
    if (is_foreign_key_pair(slot.alg_id)) set->header_version = 4;
    if (index == 0 && (set->header_version == 1 || set->header_version == 2) && set->auth_source == 1) {
        std::memcpy(set->password_salt, slot.fp, kFingerprintBytes);
        set->password_salt_len = kFingerprintBytes;
    }
    return 0;
}

constexpr DWORD kStoredSecretSpec = 0x80000005u;

}  // namespace

namespace zt::carrier {

void LogCreatedKey(_KV_CALL_CTX_ *ctx, const current_params *params, ALG_ID algId, DWORD keySpec) {
    TSupportDbContext_ *trace = KvCTraceContext(ctx);
    if (!support_print_is(trace, SUPPORT_DB_ALL_SINKS(DB_CRUCIAL))) return;
    const carrier_names *names = params->names;
    const auto orEmpty = [](const char *text) { return text != nullptr ? text : ""; };
    const char *name = names != nullptr ? names->container_name : nullptr;
    const char *folder = names != nullptr && names->folder != nullptr ? names->folder : name;
    support_cprint_print_N_DB_CRUCIAL(trace,
                                      "A new key was created. AlgId: 0x%X, KeySpec: 0x%X, Container: \"%s\", Reader: "
                                      "\"%s\", Media unique name: \"%s\", Folder: \"%s\".",
                                      __FILE__, __LINE__, "log_create_key_info", algId, keySpec, orEmpty(name),
                                      orEmpty(names != nullptr ? names->reader_name : nullptr),
                                      names != nullptr && names->media_unique != nullptr ? names->media_unique : "n/a",
                                      orEmpty(folder));
}

}  // namespace zt::carrier

namespace {

bool AllPartsOpen(const carrier_part_of *parts) {
    if (parts == nullptr) return false;
    for (int32_t i = 0; i < parts->count; ++i)
        if (parts->part_params[i] == nullptr) return false;
    return true;
}

// The new key split over the parts, and each part given its share.
DWORD SyncParts(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params) {
    rSetLastError(ctx, 0);
    if (!split_parts(ctx, container, params)) return NTE_FAIL;
    for (int32_t i = 0; i < params->parts->count; ++i)
        if (!carrier_sync(ctx, container, params, params->parts->part_params[i], static_cast<DWORD>(i)))
            return LastErrorOr(ctx, NTE_FAIL);
    return 0;
}

DWORD SetMaterial(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params,
                  const KeyMaterial *material, CRYPT_PARAMS *keyParams, const KvCNewKeyRecord *key) {
    // A stored container opened but never read looks keyless: a set written from that would keep only the new key
    // and drop the other key pair (signature or exchange).
    if ((params->state_flags & (STATE_NEW | STATE_INFO_CURRENT)) == 0 &&
        !synchronize_container_info(ctx, container, params))
        return LastErrorOr(ctx, NTE_FAIL);
    if (HasKeyFiles(params) && !ins_kcar_load_container(ctx, container, params)) {
        KVC_TRACE_ERROR(ctx, "Can not load key containers");
        return LastErrorOr(ctx, NTE_FAIL);
    }
    const bool symmetric = is_secret_key(key->algId);
    CRYPT_PARAMS *cipher = symmetric ? keyParams : ParamsOf(ctx, key->cipherParams);
    // A stored secret key sits in the exchange slot: the header knows only the two pair kinds, and the provider
    // asks for a stored key by the exchange spec.
    const DWORD keySpec = symmetric && key->keySpec == kStoredSecretSpec ? AT_KEYEXCHANGE : key->keySpec;
    carrier_key *slot = nullptr;
    DWORD replaced = 0;
    if (const DWORD rc = prepare_new_set_key(ctx, container, params, key->algId, keySpec, key->flags,
                                             key->writeDigestParams, keyParams, cipher, &slot,
                                             &replaced);
        rc != 0)
        return rc;
    set_info *set = params->set_info;
    const DWORD index = static_cast<DWORD>(slot - set->keys);
    set->changes = SET_CHANGE_ALL | SET_CHANGE_BOTH_FILES | (set->auth_source == kSplit ? SET_CHANGE_REBUILD_PARTS : 0);
    const bool replacedProtected =
        replaced != 0 && (params->keys[index].key.attributes & CRYPT_USER_PROTECTED) != 0;
    if ((key->flags & CRYPT_USER_PROTECTED) != 0 || replacedProtected) set->changes |= SET_CHANGE_CONSENT;
    // Parts that are not open would keep the old shares of a key the main container no longer has: the key is
    // refused before anything is written.
    if (set->auth_source == kSplit && !AllPartsOpen(params->parts)) {
        DeleteSetInfo(ctx, params);
        return (container->acquireFlags & KCAR_OPEN_SILENT) != 0 ? NTE_SILENT_CONTEXT : SCARD_W_WRONG_CHV;
    }
    DWORD rc = FillMaterial(ctx, container, params, index, material);
    if (rc == 0) {
        rc = SetContainer(ctx, container, params);
        if (rc != 0) KVC_TRACE_ERROR(ctx, "Can not set container");
    }
    if (rc != 0) {
        DropNewSlot(ctx, slot);
        DeleteSetInfo(ctx, params);
        return rc;
    }
    done_new_set_key(ctx, params, slot, index, replaced);
    if (params->auth_source == kSplit) rc = SyncParts(ctx, container, params);
    DeleteSetInfo(ctx, params);
    if (rc != 0) return rc;
    params->state_flags |= STATE_HAS_KEYS;
    LogCreatedKey(ctx, params, key->algId, key->keySpec);
    return 0;
}

// The copy mode of a stored key as the provider takes it. A public point is kept in projective coordinates,
// whose Z share is no scalar mask: its copy gets a fresh Z on the key's curve.
enum class CopyMode { MaskedWithParams, Plain, PlainWithParams, AsStored, Masked, Point };

CopyMode ModeOf(ALG_ID algId) {
    switch (algId) {
    case CALG_GR3410EL:
    case CALG_GR3410EL_12_256:
    case CALG_GR3410EL_12_512:
    case CALG_ECDSA:
    case CALG_ECDH:
    case CALG_DH_EL_SF:
    case CALG_DH_GR3410_12_512_SF:
    case CALG_DH_GR3410_12_256_SF:
        return CopyMode::MaskedWithParams;
    case CALG_GR3412_2015_K:
        return CopyMode::PlainWithParams;
    case CALG_G28147:
    case CALG_GR3412_2015_M:
        return CopyMode::AsStored;
    case CALG_RC4:
        return CopyMode::Plain;
    default:
        return is_rsa_key(algId) || is_foreign_secret_key(algId) ? CopyMode::Plain : CopyMode::Masked;
    }
}

// The stored key copied into the caller's record: an empty record learns only the length, one of another length
// is refused.
DWORD CopyOut(_KV_CALL_CTX_ *ctx, PRSGenerator *generator, const KeyMaterial *stored, const CRYPT_PARAMS *params,
              CopyMode mode, KeyMaterial *out, bool anyLength = false) {
    if (stored == nullptr || stored->keyShare == nullptr) return NTE_NO_KEY;
    const DWORD length = stored->keyShare->length;
    if (out->keyShare == nullptr || out->keyShare->data == nullptr) {
        if (out->keyShare != nullptr) out->keyShare->length = length;
        return 0;
    }
    // An RSA key's holder is filled whatever its size: the provider knows the modulus, not the stored form's length.
    if (out->keyShare->length != length && !anyLength) return NTE_BAD_KEY_STATE;
    KeyMaterial *copy = nullptr;
    switch (mode) {
    case CopyMode::MaskedWithParams:
        copy = DuplicateUserKeyMaterial(ctx, generator, stored, params, KEY_MASK_MULGFQ);
        break;
    case CopyMode::Plain:
    case CopyMode::PlainWithParams:
        copy = DuplicateKeyMaterial_(ctx, generator, stored, 0);
        if (copy != nullptr && RemaskKeyMaterialAnyEx(ctx, generator, copy, params, KEY_MASK_ADD2) != 1) {
            DestroyKeyMaterial(ctx, copy);
            copy = nullptr;
        }
        break;
    case CopyMode::AsStored:
    case CopyMode::Masked:
        copy = DuplicateKeyMaterial_(ctx, generator, stored, 1);
        break;
    case CopyMode::Point:
        if (params == nullptr || params->curve == nullptr) return NTE_BAD_KEY;
        copy = DuplicateKeyMaterial_(ctx, generator, stored, 0);
        if (copy != nullptr && RemaskPubliclow(ctx, generator, params->curve, copy, 0) != 1) {
            DestroyKeyMaterial(ctx, copy);
            copy = nullptr;
        }
        break;
    }
    if (copy == nullptr) return NTE_FAIL;
    // The record keeps its own blobs: the copy's shares take their place.
    std::swap(out->keyShare, copy->keyShare);
    std::swap(out->maskShare, copy->maskShare);
    out->maskType = copy->maskType;
    out->flags = copy->flags;
    if (mode != CopyMode::Masked && mode != CopyMode::Plain && mode != CopyMode::Point)
        out->parameterOid = copy->parameterOid;
    DestroyKeyMaterial(ctx, copy);
    CheckKeyMaterial(out);
    return 0;
}

DWORD GetMaterial(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, KeyMaterial *privateOut,
                  KeyMaterial *publicOut, DWORD keySpec) {
    if (keySpec >= 3 || !HasKeyFiles(params) || params->key_by_spec[keySpec] == nullptr) return NTE_NO_KEY;
    // A container opened by a later process knows its keys from the header only: the key files are read on
    // the first use of a private key.
    if (params->key_by_spec[keySpec]->private_key == nullptr &&
        !load_exportable_container(ctx, container, params, nullptr))
        return LastErrorOr(ctx, NTE_FAIL);
    if (params->key_by_spec[keySpec] == nullptr || params->key_by_spec[keySpec]->private_key == nullptr)
        return NTE_NO_KEY;
    carrier_key *key = params->key_by_spec[keySpec];
    const CopyMode mode = ModeOf(key->alg_id);
    if (const DWORD rc = CopyOut(ctx, container->generator, key->private_key, key->key_params, mode, privateOut,
                                 is_rsa_key(key->alg_id));
        rc != 0)
        return rc;
    if (publicOut == nullptr) return 0;
    if (key->public_key == nullptr) {
        KeyMaterial *copy = DuplicateKeyMaterial_(ctx, container->generator, key->private_key, 0);
        if (copy == nullptr) return NTE_NO_MEMORY;
        key->public_key = get_public_material_from_private(ctx, container->generator, key->alg_id, copy,
                                                           key->key_params);
        if (key->public_key == nullptr) return LastErrorOr(ctx, NTE_BAD_KEY);
        DestroyKeyMaterial(ctx, copy);
    }
    return CopyOut(ctx, container->generator, key->public_key, key->key_params,
                   mode == CopyMode::MaskedWithParams ? CopyMode::Point : CopyMode::AsStored, publicOut);
}

using zt::carrier::Answer;

}  // namespace

DWORD hash_sym_key(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, ALG_ID algId, const KeyMaterial *material,
                   CRYPT_PARAMS *params, BYTE *out) {
    auto hash = container != nullptr
                    ? reinterpret_cast<KeyHashFn>(container->callbacks[KVC_CALLBACK_COMPUTE_FULL_KEY_HASH])
                    : nullptr;
    if (hash == nullptr) return NTE_FAIL;
    BYTE value[64] = {};
    DWORD length = sizeof value;
    const zt::WipeOnExit wipe(value);
    if (const DWORD rc = hash(ctx, container, material, algId, params, value, &length); rc != 0) return rc;
    if (length < kFingerprintBytes) return NTE_BAD_ALGID;
    std::memcpy(out, value, kFingerprintBytes);
    return 0;
}

DWORD prepare_new_set_key(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, ALG_ID algId,
                          DWORD keySpec, DWORD attributes, DWORD attributes2, CRYPT_PARAMS *keyParams,
                          CRYPT_PARAMS *cipherParams, carrier_key **slot, DWORD *replaced) {
    const bool files = HasKeyFiles(params);
    const carrier_key *existing = files && keySpec < 3 ? params->key_by_spec[keySpec] : nullptr;
    *replaced = existing != nullptr && existing->private_key != nullptr ? 1 : 0;
    const DWORD index = *replaced != 0 ? static_cast<DWORD>(reinterpret_cast<const carrier_key_slot *>(existing) -
                                                            params->keys)
                                       : (files ? 1 : 0);
    if (const DWORD rc = MakeSameSetInfo(ctx, container, params, params->header_version, *replaced); rc != 0)
        return rc;
    set_info *set = params->set_info;
    support::UndoUnlessKept deleteSet([&] { DeleteSetInfo(ctx, params); });
    carrier_key &target = set->keys[index];
    if (*replaced != 0) {
        if (existing->alg_id != algId || (params->universal_flags & UNIVERSAL_FKC) != 0) return NTE_BAD_ALGID;
    }
    target = carrier_key{};
    const carrier_key &other = set->keys[1 - index];
    const bool otherHolds = index == 0 ? (set->flags & SET_INFO_SECOND_KEY) != 0 : (set->flags & SET_INFO_NO_KEY) == 0;
    if (otherHolds && other.alg_id != 0) {
        if (is_secret_key(algId) || is_secret_key(other.alg_id) || !check_keys_non_hybrid(other.alg_id, algId))
            return NTE_BAD_ALGID;
    }
    if (index == 0) {
        if (is_foreign_secret_key(algId)) {
            set->key_protection[0] = keyParams;
            set->key_protection[1] = nullptr;
        } else if (is_gost_secret_key(algId)) {
            set->key_protection[0] = keyParams;
            set->key_protection[1] = ParamsOf(ctx, kStreebog256Set);
        } else if (is_foreign_key_pair(algId)) {
            set->key_protection[0] = set->key_protection[1] = nullptr;
        } else {
            set->key_protection[0] =
                cipherParams != nullptr ? cipherParams : get_def_cipher_params_by_algid(container, algId);
            set->key_protection[1] = get_def_hash_params_by_algid(container, algId);
            if (set->key_protection[0] == nullptr || set->key_protection[1] == nullptr) return NTE_BAD_TYPE;
        }
    }
    target.alg_id = algId;
    target.attributes = attributes;
    target.attributes2 = attributes2;
    target.key_params = keyParams;
    target.key_spec = keySpec;
    set->flags &= static_cast<uint8_t>(~SET_INFO_NO_KEY);
    if (index == 1) set->flags |= SET_INFO_SECOND_KEY;
    deleteSet.Keep();
    *slot = &target;
    return 0;
}

void done_new_set_key(_KV_CALL_CTX_ *ctx, current_params *params, carrier_key *slot, DWORD index, DWORD replaced) {
    (void)replaced;
    // A replaced key goes; a keyless context's slot held only the random fingerprint its set was made with.
    carrier_key &target = params->keys[index].key;
    FreeFingerprint(ctx, &target);
    zt::carrier::ResetCarrierKey(ctx, &target);
    target = *slot;
    *slot = carrier_key{};
    params->keys[index].unmasked = 0;
    if (target.key_spec < 3) params->key_by_spec[target.key_spec] = &target;
}

BOOL kcar_set_material(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, void *carrier, const KeyMaterial *material,
                       DWORD option, const void *params, const void *description) {
    (void)option;
    const auto *key = static_cast<const KvCNewKeyRecord *>(description);
    if (container == nullptr || carrier == nullptr || key == nullptr || material == nullptr) return FALSE;
    if (params == nullptr && !is_rsa_key(key->algId) && !is_secret_key(key->algId)) return FALSE;
    auto *keyParams = const_cast<CRYPT_PARAMS *>(static_cast<const CRYPT_PARAMS *>(params));
    const DWORD rc = zt::carrier::ContainerOperation(ctx, container, 0, [&](current_params *open) {
        return SetMaterial(ctx, container, open, material, keyParams, key);
    });
    return Answer(ctx, rc);
}

BOOL kcar_get_material_with_public(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, void *carrier,
                                   KeyMaterial *privateMaterial, void *publicMaterial, DWORD keySpec) {
    (void)carrier;
    if (privateMaterial == nullptr) return FALSE;
    const DWORD rc = zt::carrier::ContainerOperation(ctx, container, 0, [&](current_params *open) {
        return GetMaterial(ctx, container, open, privateMaterial, static_cast<KeyMaterial *>(publicMaterial), keySpec);
    });
    return Answer(ctx, rc);
}

BOOL kcar_get_key_length(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, void *carrier, DWORD keySpec,
                         DWORD *length) {
    (void)carrier;
    if (keySpec != AT_KEYEXCHANGE && keySpec != AT_SIGNATURE) return Answer(ctx, NTE_FAIL);
    if (length == nullptr) return Answer(ctx, ERROR_INVALID_PARAMETER);
    const DWORD rc = zt::carrier::ContainerOperation(ctx, container, 0, [&](current_params *open) -> DWORD {
        const carrier_key *key = open->key_by_spec[keySpec];
        if (!HasKeyFiles(open) || key == nullptr) return NTE_NO_KEY;
        // A later process knows the key from the header only: its length is the loaded key's.
        if (key->private_key == nullptr && !load_exportable_container(ctx, container, open, nullptr))
            return LastErrorOr(ctx, NTE_FAIL);
        key = open->key_by_spec[keySpec];
        if (key == nullptr || key->private_key == nullptr) return NTE_NO_KEY;
        // In bytes, as the provider sizes the material it asks for.
        if (key->key_params != nullptr && key->key_params->curve != nullptr) {
            *length = key->key_params->curve->len;
        } else {
            *length = key->private_key->keyShare != nullptr ? key->private_key->keyShare->length : 0;
        }
        return 0;
    });
    return Answer(ctx, rc);
}

BOOL kcar_is_old_csp(_CRYPT_CONTAINER_ *container) {
    const auto *params = container != nullptr ? static_cast<const current_params *>(container->carrier) : nullptr;
    return params != nullptr && (params->universal_flags & UNIVERSAL_FKC) != 0 ? FALSE : TRUE;
}
