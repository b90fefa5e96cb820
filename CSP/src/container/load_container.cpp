// Loading a container's private keys: the key and mask files read, the keys deciphered in masked form and checked
// against the header's fingerprints, dropped again after each operation, and rewritten under fresh masks after
// each explicit load.
#include <cstring>

#include <gost/ccontext.h>
#include <gost/gr3413.h>
#include <gost/keymaterial.h>
#include <gost/masking.h>
#include <gost/pubkey_material.h>
#include <gost/modes.h>
#include <math/curve.h>
#include <math/mpint.h>
#include <random/prsg.h>
#include <secmem/secmem.h>
#include <support/rdr.h>
#include <winapi/alg_id.h>
#include <winapi/errors.h>

#include "carrier/authentication.h"
#include "carrier/layer.h"
#include "carrier/messages.h"
#include "carrier/names.h"
#include "carrier/open_container.h"
#include "carrier/password_cache.h"
#include "carrier/reader_calls.h"
#include "container/file_readers.h"
#include "container/file_set.h"
#include "container/header.h"
#include "container/key_files.h"
#include "container/key_protection.h"
#include "container/key_sets.h"
#include "container/load_container.h"
#include "container/open_close.h"
#include "keycontainer.h"
#include <asn1rt/scoped_context.h>
#include "provider/kcar.h"
#include "provider/kvtrace.h"
#include "provider/params.h"
#include "provider/pool_secret.h"

namespace {

using zt::carrier::LastErrorOr;

constexpr DWORD kShareBytes = 32;
constexpr DWORD kMaxKey = 64;
constexpr DWORD kMacBytes = 4;
constexpr DWORD kFingerprintBytes = 8;
constexpr DWORD kMaxSeed = kShareBytes + 16;
constexpr DWORD kNewKeySet = 0x08;
constexpr DWORD kDeleteKeySet = 0x10;
constexpr DWORD kAuthOwnPassword = 1;
constexpr DWORD kAuthSplit = 3;

bool Fkc(const current_params *params) { return (params->universal_flags & UNIVERSAL_FKC) != 0; }

PRSGenerator *GeneratorOf(const _CRYPT_CONTAINER_ *container) {
    return container != nullptr ? container->generator : nullptr;
}

bool SupportFlag(const current_params *params, DWORD bit) {
    DWORD value = 0;
    return params->reader != nullptr && rdr_get_support_flag(params->reader, bit, &value) == 0 && value != 0;
}

// The main password record of the container is the engine's own: kind 0x30 checked by the engine.
bool EnginePassword(const current_params *params) { return zt::carrier::SoftwarePasswordAuth(params); }

// The authentication type word of the container's main record.
DWORD MainAuthType(const current_params *params) {
    const DWORD kind = (params->auth_flags & 0x20) != 0 ? 0x20 : 0x30;
    return params->auth_params[KCAR_AUTH_INDEX(kind)].auth_type;
}

// Codes after which the second file set is not tried: the user or the carrier said no, not the files.
bool StopsFallback(DWORD rc) {
    return rc == ERROR_NOT_ENOUGH_MEMORY || rc == ERROR_PASSWORD_EXPIRED || rc == SCARD_E_INVALID_CHV ||
           rc == SCARD_W_WRONG_CHV || rc == SCARD_W_CHV_BLOCKED || rc == SCARD_W_CANCELLED_BY_USER;
}

// Key material whose shares are the given bytes (the key share deciphered from the key file, the mask share from
// the mask file), under the mask type and parameter set given.
KeyMaterial *MaterialOfShares(_KV_CALL_CTX_ *ctx, const BYTE *key, const BYTE *mask, DWORD length, DWORD maskType,
                              const KV_OID *oid) {
    KeyMaterial *material = CreateUserKeyMaterial(ctx, nullptr, nullptr, length, KEY_OPTION_MASK, maskType, oid, 0);
    if (material == nullptr || material->maskShare == nullptr) {
        DestroyKeyMaterial(ctx, material);
        return nullptr;
    }
    std::memcpy(material->keyShare->data, key, length);
    std::memcpy(material->maskShare->data, mask, length);
    CheckKeyMaterial(material);
    return material;
}

DWORD KeyMaskType(ALG_ID algId, DWORD version) {
    if (algId == CALG_G28147 || algId == CALG_GR3412_2015_M) return KEY_MASK_ADD32;
    if (algId == CALG_GR3412_2015_K) return KEY_MASK_ADD2;
    return version == 1 ? KEY_MASK_ADD32 : KEY_MASK_MULGFQ;
}

const KV_OID *OidOf(const carrier_key &key) { return key.key_params != nullptr ? key.key_params->oid : nullptr; }

// Everything a load holds that must be wiped.
struct LoadWork {
    _KV_CALL_CTX_ *ctx;
    ASN1ScopedContext codec;
    // The decoded records live in pool memory their holders wipe; keys and masks point into it.
    zt::SecretBytes keysHeld;
    zt::SecretBytes masksHeld;
    ASN1T_GostPrivateKeys *keys = nullptr;
    ASN1T_GostPrivateMasks *masks = nullptr;
    zt::SecretArray<DWORD, kMaxKey / 4> first;
    zt::SecretArray<DWORD, kMaxKey / 4> second;
    zt::SecretArray<BYTE, kMaxKey> mask;
    zt::SecretArray<BYTE, kMaxSeed> seed;
    zt::SecretBytes passwordHeld;
    char *password = nullptr;
    KeyMaterial *m1 = nullptr;
    KeyMaterial *m2 = nullptr;

    explicit LoadWork(_KV_CALL_CTX_ *c) : ctx(c) {}
    ~LoadWork() {
        DestroyKeyMaterial(ctx, m1);
        DestroyKeyMaterial(ctx, m2);
    }
    LoadWork(const LoadWork &) = delete;
    LoadWork &operator=(const LoadWork &) = delete;

    bool Allocate() {
        keysHeld = zt::provider::PoolSecret(ctx, sizeof *keys, KV_POOL_KEY_SHARE);
        masksHeld = zt::provider::PoolSecret(ctx, sizeof *masks, KV_POOL_MASK_SHARE);
        if (!keysHeld || !masksHeld || !codec.ready()) return false;
        keys = reinterpret_cast<ASN1T_GostPrivateKeys *>(keysHeld.data());
        masks = reinterpret_cast<ASN1T_GostPrivateMasks *>(masksHeld.data());
        std::memset(keys, 0, sizeof *keys);
        std::memset(masks, 0, sizeof *masks);
        return true;
    }

    // The password for the key, held until the load ends.
    DWORD TakePassword(_CRYPT_CONTAINER_ *container, current_params *params) {
        const DWORD rc = HoldPasswordForLoadKey(ctx, container, params, &passwordHeld);
        password = reinterpret_cast<char *>(passwordHeld.data());
        return rc;
    }
};

// Little-endian words back to bytes.
void FromWords(const DWORD *words, DWORD length, BYTE *out) {
    for (DWORD i = 0; i < length; ++i) out[i] = static_cast<BYTE>(words[i / 4] >> (8 * (i % 4)));
}

// A loaded key replaces the slot's and is dropped after the operation.
void TakeLoaded(_KV_CALL_CTX_ *ctx, current_params *params, DWORD index, KeyMaterial **key) {
    carrier_key &slot = params->keys[index].key;
    DestroyKeyMaterial(ctx, slot.private_key);
    slot.private_key = *key;
    *key = nullptr;
    params->keys[index].unmasked = 1;
}

// The generator of the container from the mask file's seed: the last 32 bytes of the mask, then the status.
DWORD SeedFromMasks(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, LoadWork &w, DWORD L) {
    const DWORD status = w.masks->randomStatus.numocts;
    if (status > w.seed.size() - kShareBytes) return NTE_BAD_KEY_STATE;
    std::memcpy(w.seed.data(), w.mask.data() + L - kShareBytes, kShareBytes);
    std::memcpy(w.seed.data() + kShareBytes, w.masks->randomStatus.data, status);
    PRSGenerator *generator = GeneratorOf(container);
    rSetLastError(ctx, 0);
    if (!PRSGSetRandomSeed(ctx, generator, w.seed.data(), kShareBytes + status) ||
        !zt::carrier::SeedMixedWithFresh(ctx, generator, w.seed.data(), kShareBytes + status))
        return LastErrorOr(ctx, NTE_FAIL);
    return 0;
}

// The mask file's own check: the MAC of its status under the mask's last 32 bytes.
DWORD CheckMasks(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, LoadWork &w, CRYPT_PARAMS *P, DWORD L,
                 CContext **keyed) {
    const ALG_ID macAlgId = P->kind == CRYPT_PARAMS_KIND_KUZNYECHIK ? CALG_GR3412_2015_K
                            : P->kind == CRYPT_PARAMS_KIND_MAGMA    ? CALG_GR3412_2015_M
                                                                    : CALG_G28147;
    KeyMaterial *macKey = CreateUserKeyMaterial(
        ctx, GeneratorOf(container), w.mask.data() + L - kShareBytes, kShareBytes, KEY_OPTION_MASK,
        macAlgId == CALG_GR3412_2015_K ? KEY_MASK_ADD2 : KEY_MASK_ADD32, nullptr, 0);
    if (macKey == nullptr) return NTE_NO_MEMORY;
    BYTE mac[16] = {};
    const DWORD rc = get_imito_4(ctx, GeneratorOf(container), macKey, macAlgId, P, w.masks->randomStatus.data,
                                 w.masks->randomStatus.numocts, mac, keyed);
    if (rc != 0) return rc;
    return w.masks->maskMac.numocts >= kMacBytes && std::memcmp(mac, w.masks->maskMac.data, kMacBytes) == 0
               ? 0
               : NTE_BAD_KEY_STATE;
}

struct ContextHolder {
    _KV_CALL_CTX_ *ctx;
    CContext *context;
    ~ContextHolder() { CContextDestroyContext(ctx, context); }
};

// A key enciphered in ECB mode under a keyed context, deciphered into masked form: a fresh additive mask, the key
// share the plain key plus that mask.
KeyMaterial *DecipherMasked(_KV_CALL_CTX_ *ctx, PRSGenerator *generator, const BYTE *enciphered, const KV_OID *oid,
                            CContext *context, const CRYPT_PARAMS *cipher) {
    KeyMaterial *key = CreateUserKeyMaterial(ctx, generator, nullptr, kShareBytes, KEY_OPTION_MASK, KEY_MASK_ADD32,
                                             oid, 0);
    if (key == nullptr || key->maskShare == nullptr) {
        DestroyKeyMaterial(ctx, key);
        return nullptr;
    }
    std::memcpy(key->keyShare->data, enciphered, kShareBytes);
    if (!CContextG28147DecryptMaskECB_O(ctx, key->keyShare->data, key->maskShare->data, kShareBytes, context,
                                        cipher->tables, 1)) {
        DestroyKeyMaterial(ctx, key);
        return nullptr;
    }
    CheckKeyMaterial(key);
    return key;
}

bool MacAgrees(_KV_CALL_CTX_ *ctx, const KeyMaterial *key, CContext *context, const CRYPT_PARAMS *cipher,
               const BYTE *expected) {
    BYTE mac[8] = {};
    return CContextG28147ImitMaskSinglePass(ctx, mac, key->keyShare->data, key->maskShare->data, kShareBytes, context,
                                            cipher->tables, 1) &&
           std::memcmp(mac, expected, kMacBytes) == 0;
}

// Version 1: the key enciphered under the mask file's key, with the password's hash added before, and its MAC.
DWORD LoadVersion1(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, LoadWork &w,
                   CRYPT_PARAMS *P, CContext *keyed) {
    if (keyed == nullptr) return NTE_BAD_KEY_STATE;
    if (const DWORD rc = w.TakePassword(container, params); rc != 0) return rc;
    BYTE enciphered[kShareBytes];
    const zt::WipeOnExit wipe(enciphered);
    FromWords(w.first.data(), kShareBytes, enciphered);
    carrier_key &slot = params->keys[0].key;
    w.m1 = DecipherMasked(ctx, GeneratorOf(container), enciphered, OidOf(slot), keyed, P);
    if (w.m1 == nullptr) return LastErrorOr(ctx, NTE_BAD_KEY_STATE);
    BYTE hash[kShareBytes];
    const zt::WipeOnExit wipeHash(hash);
    if (!hash_password(ctx, w.password != nullptr ? w.password : "", params->key_protection[1], hash))
        return LastErrorOr(ctx, NTE_FAIL);
    BigSub(w.m1->keyShare->data, hash, w.m1->keyShare->data, kShareBytes);
    CheckKeyMaterial(w.m1);
    if (!MacAgrees(ctx, w.m1, keyed, P, w.keys->privateKeysMac.data)) return NTE_BAD_KEY_STATE;
    TakeLoaded(ctx, params, 0, &w.m1);
    params->keys[1].unmasked = 1;
    return 0;
}

DWORD LoadMaster(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD index) {
    carrier_key &firstSlot = params->keys[0].key;
    carrier_key &secondSlot = params->keys[1].key;
    CRYPT_PARAMS *P = is_gost_secret_key(firstSlot.alg_id) ? firstSlot.key_params : params->key_protection[0];
    if (P == nullptr) return NTE_BAD_KEY_STATE;
    const DWORD version = params->header_version;
    LoadWork w(ctx);
    if (!w.Allocate()) return NTE_NO_MEMORY;
    DWORD fileLength = 0;
    if (const DWORD rc = read_master(ctx, container, params, index, w.codec.get(), w.keys, w.first.data(),
                                     w.second.data(), &fileLength);
        rc != 0)
        return rc;
    const DWORD n1 = w.keys->primaryPrivateKey.numocts;
    const bool hasSecond = w.keys->m.secondaryPrivateKeyPresent != 0;
    const DWORD n2 = hasSecond ? w.keys->secondaryPrivateKey.numocts : 0;
    if (n1 < kShareBytes || n1 > kMaxKey || n2 > kMaxKey || (hasSecond && n2 < kShareBytes))
        return NTE_BAD_KEY_STATE;
    if (version == 1 && (!w.keys->m.privateKeysMacPresent || hasSecond)) return NTE_BAD_KEY_STATE;
    const DWORD L = n1 > n2 ? n1 : n2;
    if (const DWORD rc =
            read_mask(ctx, container, params, index + 1, w.codec.get(), w.masks, w.mask.data(), &fileLength);
        rc != 0)
        return rc;
    if (w.masks->mask.numocts < L) return NTE_BAD_KEY_STATE;
    if (const DWORD rc = SeedFromMasks(ctx, container, w, L); rc != 0) return rc;
    CContext *keyed = nullptr;
    if (const DWORD rc = CheckMasks(ctx, container, w, P, L, version == 1 ? &keyed : nullptr); rc != 0) return rc;
    if (version == 1) {
        const ContextHolder holder{ctx, keyed};
        return LoadVersion1(ctx, container, params, w, P, keyed);
    }
    if (params->auth_source == kAuthSplit) return NTE_BAD_KEYSET;
    if (params->auth_source == kAuthOwnPassword) {
        const DWORD rc = w.TakePassword(container, params);
        const bool required = EnginePassword(params) && (params->auth_state & 0x08) != 0;
        if (rc != 0) return rc;
        if (required && w.password == nullptr) return NTE_SILENT_CONTEXT;
    }
    BYTE k1[kMaxKey] = {}, k2[kMaxKey] = {};
    const zt::WipeOnExit wipe1(k1);
    const zt::WipeOnExit wipe2(k2);
    FromWords(w.first.data(), n1, k1);
    if (hasSecond) FromWords(w.second.data(), n2, k2);
    BYTE *second = hasSecond ? k2 : nullptr;
    if (const DWORD rc = decrypt_private_key(ctx, GeneratorOf(container), params->key_protection[1], P, w.password,
                                             params->enc_parent, 1, k1, n1, second, n2, w.masks->randomStatus.data,
                                             w.masks->randomStatus.numocts, nullptr, 0);
        rc != 0)
        return rc;
    if (params->enc_carrier_params != nullptr) {
        if (const DWORD rc = decrypt_private_key(ctx, GeneratorOf(container), params->key_protection[1], P, nullptr,
                                                 params->enc_carrier_params, 1, k1, n1, second, n2, nullptr, 0,
                                                 nullptr, 0);
            rc != 0)
            return rc;
    }
    // A 64-byte key takes the whole mask, a 32-byte one the mask's last 32 bytes.
    w.m1 =
        MaterialOfShares(ctx, k1, w.mask.data() + L - n1, n1, KeyMaskType(firstSlot.alg_id, version), OidOf(firstSlot));
    if (w.m1 == nullptr) return NTE_NO_MEMORY;
    if (hasSecond) {
        w.m2 = MaterialOfShares(ctx, k2, w.mask.data() + L - n2, n2, KEY_MASK_MULGFQ, OidOf(secondSlot));
        if (w.m2 == nullptr) return NTE_NO_MEMORY;
    }
    if (is_secret_key(firstSlot.alg_id)) {
        // Secret keys are checked by the key hash of the key sets, which come with their own writer.
        return NTE_FAIL;
    }
    if (!verify_fp(ctx, GeneratorOf(container), &firstSlot, w.m1)) return NTE_BAD_KEY_STATE;
    if ((w.m2 != nullptr || secondSlot.public_key != nullptr) &&
        (w.m2 == nullptr || !verify_fp(ctx, GeneratorOf(container), &secondSlot, w.m2)))
        return NTE_BAD_KEY_STATE;
    TakeLoaded(ctx, params, 0, &w.m1);
    TakeLoaded(ctx, params, 1, &w.m2);
    return 0;
}

// A public key of the slot's kind as the header knows its bytes: an RSA key's encoding, a point's affine X then Y.
bool KeyBytes(_KV_CALL_CTX_ *ctx, const carrier_key &slot, const KeyMaterial *key, BYTE *out, DWORD *length) {
    carrier_key of = slot;
    of.public_key = const_cast<KeyMaterial *>(key);
    return zt::carrier::PublicKeyBytes(ctx, of, out, length);
}

// Whether two public keys of the slot's kind have the same bytes.
bool SameBytes(_KV_CALL_CTX_ *ctx, const carrier_key &slot, const KeyMaterial *a, const KeyMaterial *b) {
    BYTE first[2048], second[2048];
    DWORD firstLength = sizeof first, secondLength = sizeof second;
    return KeyBytes(ctx, slot, a, first, &firstLength) && KeyBytes(ctx, slot, b, second, &secondLength) &&
           firstLength == secondLength && std::memcmp(first, second, firstLength) == 0;
}

// A version-1 header keeps the second key enciphered under the first, with its MAC.
DWORD SecondKeyOfVersion1(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params) {
    if (params->wrapped_key2_len != kShareBytes || params->wrapped_key2_mac == nullptr ||
        params->wrapped_key2_mac_len != kMacBytes)
        return NTE_BAD_KEY_STATE;
    const CRYPT_PARAMS *cipher = params->key_protection[0];
    const KeyMaterial *first = params->keys[0].key.private_key;
    if (cipher == nullptr || first == nullptr) return NTE_BAD_KEY_STATE;
    KeyMaterial *copy = DuplicateKeyMaterial_(ctx, GeneratorOf(container), first, 0);
    if (copy == nullptr) return NTE_NO_MEMORY;
    CContext *context = CContextCreateContext(ctx, GeneratorOf(container), CALG_G28147, copy, 0);
    if (context == nullptr) {
        DestroyKeyMaterial(ctx, copy);
        return NTE_BAD_KEY_STATE;
    }
    const ContextHolder holder{ctx, context};
    carrier_key &slot = params->keys[1].key;
    KeyMaterial *second =
        DecipherMasked(ctx, GeneratorOf(container), params->wrapped_key2, OidOf(slot), context, cipher);
    if (second == nullptr) return NTE_BAD_KEY_STATE;
    if (!MacAgrees(ctx, second, context, cipher, params->wrapped_key2_mac)) {
        DestroyKeyMaterial(ctx, second);
        return NTE_BAD_KEY_STATE;
    }
    TakeLoaded(ctx, params, 1, &second);
    return 0;
}

DWORD ExportableLoad(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD *fileSet) {
    const DWORD flags = container != nullptr ? container->acquireFlags : 0;
    if ((flags & kDeleteKeySet) != 0) return 0;
    if ((flags & kNewKeySet) == 0) {
        const bool named = params->enc_carrier_name != nullptr || params->enc_carrier_params != nullptr;
        if (!SupportFlag(params, 2)) {
            if (named) return NTE_BAD_KEY_STATE;
        } else if (params->enc_carrier_params == nullptr) {
            if (params->enc_carrier_name == nullptr) return NTE_BAD_KEY_STATE;
            if (const DWORD rc = zt::carrier::OpenNamedEncryptionCarrier(ctx, container, params); rc != 0) return rc;
        }
    }
    const bool enginePassword = EnginePassword(params);
    if (enginePassword && (params->auth_source != kAuthOwnPassword || (params->auth_state & 0x08) != 0)) {
        if (const DWORD rc = PerformAuth(ctx, container, params, 0x30); rc != 0) return rc;
    }
    if (enginePassword && params->auth_source == kAuthSplit) {
        if (load_random(ctx, container, params, CARRIER_FILE_PRIMARY)) {
            *fileSet = 0;
            return 0;
        }
        const DWORD rc = LastErrorOr(ctx, NTE_FAIL);
        if (StopsFallback(rc) && rc != ERROR_PASSWORD_EXPIRED) return rc;
        *fileSet = 1;
        if ((params->auth_state & 0x04) != 0)
            return load_random(ctx, container, params, CARRIER_FILE_PRIMARY2) ? 0 : LastErrorOr(ctx, NTE_FAIL);
        return DSRFInitRSG(ctx, GeneratorOf(container), flags, 0, 0, nullptr, 0) ? 0 : LastErrorOr(ctx, NTE_FAIL);
    }
    const carrier_key &first = params->keys[0].key;
    if ((params->state_flags & STATE_HAS_KEYS) != 0 && first.private_key == nullptr) {
        const auto load = is_foreign_key(first.alg_id) ? load_foreign_private_key : load_master;
        *fileSet = 0;
        if (!load(ctx, container, params, CARRIER_FILE_PRIMARY)) {
            const DWORD rc = LastErrorOr(ctx, NTE_FAIL);
            if (StopsFallback(rc) || (params->auth_state & 0x04) == 0) return rc;
            *fileSet = 1;
            if (!load(ctx, container, params, CARRIER_FILE_PRIMARY2)) return LastErrorOr(ctx, NTE_FAIL);
        }
        for (DWORD spec : {2u, 1u}) {
            const carrier_key *key = params->key_by_spec[spec];
            if (key == nullptr || (key->attributes & CRYPT_USER_PROTECTED) == 0) continue;
            if ((flags & KCAR_OPEN_SILENT) != 0) return NTE_SILENT_CONTEXT;
            if (carrier_wnd_read(ctx, container->description) != 0) return SCARD_W_CANCELLED_BY_USER;
            break;
        }
    }
    if ((params->state_flags & STATE_HAS_KEYS) != 0 && params->keys[1].key.private_key == nullptr &&
        params->wrapped_key2 != nullptr && params->wrapped_key2_len != 0)
        return SecondKeyOfVersion1(ctx, container, params);
    return 0;
}

DWORD RemaskKeys(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params) {
    if ((params->state_flags & STATE_NEW) != 0) return 0;
    if ((params->state_flags & STATE_HAS_KEYS) != 0 && params->keys[0].key.private_key != nullptr) return 0;
    params->state_flags = static_cast<uint16_t>(params->state_flags & ~STATE_INFO_CURRENT);
    DWORD fileSet = 0;
    if (!synchronize_container_info(ctx, container, params) ||
        !load_exportable_container(ctx, container, params, &fileSet))
        return LastErrorOr(ctx, NTE_FAIL);
    carrier_key &first = params->keys[0].key;
    const char *unique = params->names != nullptr ? params->names->media_unique : nullptr;
    if (is_secret_key(first.alg_id) && SupportFlag(params, 1) && unique != nullptr &&
        std::strstr(unique, "NSPK_") != nullptr) {
        // This carrier's key files are not rewritten: the key is remasked where it lies, in memory.
        if (first.private_key == nullptr) return 0;
        if (RemaskKeyMaterial(ctx, GeneratorOf(container), first.private_key) == 1) return 0;
        const DWORD rc = LastErrorOr(ctx, NTE_FAIL);
        clear_unmasked_keys_info(ctx, params);
        return rc;
    }
    DWORD rc = MakeSameSetInfo(ctx, container, params, params->header_version, 0);
    if (rc == 0 && params->set_info != nullptr) {
        params->set_info->changes |= SET_CHANGE_FIRST_FILES;
        if (fileSet != 0) params->set_info->changes |= SET_CHANGE_BOTH_FILES;
        rc = SetContainer(ctx, container, params);
    }
    DeleteSetInfo(ctx, params);
    clear_unmasked_keys_info(ctx, params);
    return rc;
}

DWORD LoadContainer(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params) {
    if ((params->state_flags & STATE_DELETED) != 0) return NTE_BAD_KEYSET;
    const DWORD exists = (params->state_flags & STATE_FOLDER_EXISTS) != 0 ? 1 : 0;
    if (const DWORD rc = prepare_for_container_operation(ctx, container, params, exists); rc != 0) return rc;
    if (exists != 0) {
        if ((params->state_flags & STATE_HAS_KEYS) != 0 && !Fkc(params))
            return car_load_remask_keys(ctx, container, params) ? 0 : LastErrorOr(ctx, NTE_FAIL);
        return PerformAuth(ctx, container, params, MainAuthType(params));
    }
    DWORD rc = MakeSameSetInfo(ctx, container, params, params->header_version, 1);
    if (rc == 0 && params->set_info != nullptr) {
        if (!Fkc(params)) params->set_info->changes = SET_CHANGE_ALL | SET_CHANGE_REBUILD_PARTS;
        rc = SetContainer(ctx, container, params);
    }
    DeleteSetInfo(ctx, params);
    return rc;
}

current_params *ParamsOf(const _CRYPT_CONTAINER_ *container) {
    return container != nullptr ? static_cast<current_params *>(container->carrier) : nullptr;
}

}  // namespace

BOOL load_master(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD index) {
    if (params == nullptr || (index != CARRIER_FILE_PRIMARY && index != CARRIER_FILE_PRIMARY2))
        return KVC_REFUSE(ctx, ERROR_INVALID_PARAMETER);
    const DWORD rc = LoadMaster(ctx, container, params, index);
    return rc == 0 ? TRUE : KVC_REFUSE(ctx, rc);
}

BOOL load_random(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD index) {
    if (params == nullptr || (index != CARRIER_FILE_PRIMARY && index != CARRIER_FILE_PRIMARY2))
        return KVC_REFUSE(ctx, ERROR_INVALID_PARAMETER);
    LoadWork w(ctx);
    if (!w.Allocate()) return KVC_REFUSE(ctx, NTE_NO_MEMORY);
    DWORD fileLength = 0;
    if (const DWORD rc =
            read_mask(ctx, container, params, index + 1, w.codec.get(), w.masks, w.mask.data(), &fileLength);
        rc != 0)
        return KVC_REFUSE(ctx, rc);
    const DWORD L = w.masks->mask.numocts;
    if (L < kShareBytes || L > kMaxKey) return KVC_REFUSE(ctx, NTE_BAD_KEY_STATE);
    const DWORD rc = SeedFromMasks(ctx, container, w, L);
    return rc == 0 ? TRUE : KVC_REFUSE(ctx, rc);
}

BOOL verify_fp(_KV_CALL_CTX_ *ctx, PRSGenerator *generator, carrier_key *slot, KeyMaterial *privateKey) {
    if (slot == nullptr || privateKey == nullptr || slot->fp == nullptr || slot->fp_len == 0) return FALSE;
    KeyMaterial *copy = DuplicateKeyMaterial_(ctx, generator, privateKey, 0);
    if (copy == nullptr) return FALSE;
    // The copy goes with a failure, and stays ours on success.
    KeyMaterial *publicKey = get_public_material_from_private(ctx, generator, slot->alg_id, copy, slot->key_params);
    if (publicKey == nullptr) return FALSE;
    DestroyKeyMaterial(ctx, copy);
    BYTE fp[kFingerprintBytes] = {};
    bool match;
    if (is_rsa_key(slot->alg_id)) {
        match = get_fp_from_rsa_pubkey(ctx, publicKey->keyShare->data, publicKey->keyShare->length, fp,
                                       kFingerprintBytes) == 0;
    } else {
        BYTE point[2048];
        DWORD length = sizeof point;
        match = KeyBytes(ctx, *slot, publicKey, point, &length) && length >= kFingerprintBytes;
        if (match) std::memcpy(fp, point, kFingerprintBytes);
    }
    DWORD n = slot->fp_len < kFingerprintBytes ? slot->fp_len : kFingerprintBytes;
    match = match && std::memcmp(fp, slot->fp, n) == 0;
    if (match && slot->public_key == nullptr) {
        slot->public_key = publicKey;
        return TRUE;
    }
    match = match && SameBytes(ctx, *slot, slot->public_key, publicKey);
    DestroyKeyMaterial(ctx, publicKey);
    return match ? TRUE : FALSE;
}

void clear_unmasked_keys_info(_KV_CALL_CTX_ *ctx, current_params *params) {
    if (params == nullptr) return;
    for (carrier_key_slot &slot : params->keys) {
        if (slot.unmasked == 0) continue;
        DestroyKeyMaterial(ctx, slot.key.private_key);
        slot.key.private_key = nullptr;
        slot.unmasked = 0;
    }
}

DWORD GetPasswordForLoadKey(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params,
                            char **password) {
    if (password == nullptr) return ERROR_INVALID_PARAMETER;
    *password = nullptr;
    if (params == nullptr || !EnginePassword(params) || params->auth_source != kAuthOwnPassword ||
        (params->auth_state & 0x08) == 0)
        return 0;
    if (const DWORD rc = PerformAuth(ctx, container, params, 0x30); rc != 0) return rc;
    const DWORD type = MainAuthType(params);
    kcar_password *cached = nullptr;
    if (GetMyPassword(ctx, container, params, type, &cached) != 0 || cached == nullptr) return 0;
    *password = zt::carrier::CopyText(ctx, cached->text);
    // The copy fetched goes; the cached password stays, since the rewrite after the load needs it again.
    DeletePassword(ctx, cached);
    return *password != nullptr ? 0 : NTE_NO_MEMORY;
}

DWORD HoldPasswordForLoadKey(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params,
                             zt::SecretBytes *password) {
    if (password == nullptr) return ERROR_INVALID_PARAMETER;
    char *text = nullptr;
    const DWORD rc = GetPasswordForLoadKey(ctx, container, params, &text);
    *password =
        zt::SecretBytes(text, text != nullptr ? std::strlen(text) : 0, zt::provider::ReleaseToPool, ctx, KV_POOL_DATA);
    return rc;
}

BOOL load_exportable_container(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params,
                               DWORD *fileSet) {
    if (params == nullptr) return KVC_REFUSE(ctx, ERROR_INVALID_PARAMETER);
    if (!synchronize_container_info(ctx, container, params)) return FALSE;
    DWORD used = 0;
    const DWORD rc = ExportableLoad(ctx, container, params, &used);
    if (fileSet != nullptr) *fileSet = used;
    return rc == 0 ? TRUE : KVC_REFUSE(ctx, rc);
}

BOOL car_load_remask_keys(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params) {
    if (params == nullptr) return KVC_REFUSE(ctx, ERROR_INVALID_PARAMETER);
    const DWORD rc = RemaskKeys(ctx, container, params);
    return rc == 0 ? TRUE : KVC_REFUSE(ctx, rc);
}

BOOL ins_kcar_load_container(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params) {
    if (params == nullptr) return KVC_REFUSE(ctx, ERROR_INVALID_PARAMETER);
    const DWORD rc = LoadContainer(ctx, container, params);
    return rc == 0 ? TRUE : KVC_REFUSE(ctx, rc);
}

BOOL kcar_load_container(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container) {
    current_params *params = ParamsOf(container);
    if (ctx == nullptr || params == nullptr) return FALSE;
    if (const DWORD rc = ubi_mutex_lock(params->carrier_mutex); rc != 0) return KVC_REFUSE(ctx, rc);
    const BOOL loaded = ins_kcar_load_container(ctx, container, params);
    car_release_reader(params);
    ubi_mutex_unlock(params->carrier_mutex);
    return loaded;
}

BOOL kcar_get_fp(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, DWORD keySpec, KvCBuffer *fingerprint) {
    if (ParamsOf(container) == nullptr || fingerprint == nullptr) return KVC_REFUSE(ctx, ERROR_INVALID_PARAMETER);
    const DWORD rc = zt::carrier::ContainerOperation(ctx, container, 1, [&](current_params *params) -> DWORD {
        const carrier_key *key = keySpec == AT_KEYEXCHANGE || keySpec == AT_SIGNATURE ? params->key_by_spec[keySpec]
                                                                                      : nullptr;
        if (key == nullptr) return NTE_BAD_KEY;
        BYTE value[kFingerprintBytes];
        const BYTE *source = key->fp;
        DWORD length = key->fp_len;
        if (source == nullptr) {
            const KeyMaterial *publicKey = key->public_key;
            if (publicKey == nullptr || publicKey->keyShare == nullptr ||
                publicKey->keyShare->length < kFingerprintBytes)
                return NTE_NOT_SUPPORTED;
            std::memcpy(value, publicKey->keyShare->data, kFingerprintBytes);
            source = value;
            length = kFingerprintBytes;
        }
        if (fingerprint->data != nullptr && fingerprint->length >= length) {
            std::memcpy(fingerprint->data, source, length);
        } else {
            auto *copy = static_cast<BYTE *>(rAllocMemory(ctx, length, KV_POOL_DATA));
            if (copy == nullptr) return NTE_NO_MEMORY;
            std::memcpy(copy, source, length);
            fingerprint->data = copy;
        }
        fingerprint->length = length;
        return 0;
    });
    return rc == 0 ? TRUE : KVC_REFUSE(ctx, rc);
}
