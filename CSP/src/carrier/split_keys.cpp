// A container whose keys are held by other containers: defining and presenting its parts, re-splitting its keys
// over new parts, writing one part again, and restoring the keys from any K of the N parts when it is used.
#include <cstring>
#include <vector>

#include <gost/keymaterial.h>
#include <gost/masking.h>
#include <math/curve.h>
#include <random/prsg.h>
#include <random/secret_sharing.h>
#include <winapi/alg_id.h>
#include <winapi/errors.h>

#include "carrier/authentication.h"
#include "carrier/container_cache.h"
#include "carrier/context.h"
#include "carrier/layer.h"
#include "carrier/names.h"
#include "carrier/open_container.h"
#include "carrier/pin_changes.h"
#include "carrier/reader_calls.h"
#include "carrier/split_parts.h"
#include "container/container_info.h"
#include "container/header.h"
#include "container/key_sets.h"
#include "container/load_container.h"
#include "container/open_close.h"
#include "provider/kvtrace.h"
#include "provider/params.h"
#include "provider/provparams_carrier.h"

namespace {

constexpr DWORD kOwnPassword = 1, kProtectingContainer = 2, kSplit = 3;
constexpr DWORD kNotForParts = CRYPT_NEWKEYSET | CRYPT_DELETEKEYSET;
constexpr size_t kMaxPartName = 260;
constexpr size_t kNameBuffer = 4096;
// Marks of a part's share in the list's `merged` bytes: taken by the merge running now, and part of a merge whose
// key passed the fingerprint check.
constexpr BYTE kShareTaken = 0x02, kShareMerged = 0x01;

using zt::carrier::Answer;

DWORD ErrorOf(_KV_CALL_CTX_ *ctx, BOOL ok) { return ok ? 0u : zt::carrier::LastErrorOr(ctx, NTE_FAIL); }

current_params *OpenOf(_CRYPT_CONTAINER_ *container) {
    return container != nullptr ? static_cast<current_params *>(container->carrier) : nullptr;
}
bool CarrierOnly(const current_params *params) {
    return params->names != nullptr && (params->names->flags & CARRIER_ONLY) != 0;
}
bool IsNew(const current_params *params) { return (params->state_flags & STATE_NEW) != 0; }
bool Silent(const _CRYPT_CONTAINER_ *container) { return (container->acquireFlags & KCAR_OPEN_SILENT) != 0; }

// The main record's lock around an entry point; the reader is given back on every path.
template <typename Step>
DWORD Locked(current_params *params, Step step) {
    if (const DWORD rc = ubi_mutex_lock(params->carrier_mutex); rc != 0) return rc;
    const DWORD rc = step();
    car_release_reader(params);
    ubi_mutex_unlock(params->carrier_mutex);
    return rc;
}

// The pending key set and the unmasked key copies released on every path of a rewrite.
struct SplitSetRelease {
    _KV_CALL_CTX_ *ctx;
    current_params *params;
    ~SplitSetRelease() {
        DeleteSetInfo(ctx, params);
        clear_unmasked_keys_info(ctx, params);
    }
};

// A record's container name, or false when it cannot be read.
bool NameOf(_KV_CALL_CTX_ *ctx, current_params *record, char (&name)[kNameBuffer]) {
    DWORD length = kNameBuffer;
    if (!kcar_get_container_name(ctx, record, &length, name) || length == 0 || length > kNameBuffer) return false;
    name[length - 1] = '\0';
    return true;
}

// The record of a part handle's container as the container cache shares it, with a reference of the list's own;
// none when the cache does not hold it.
current_params *SharedRecordOf(_KV_CALL_CTX_ *ctx, current_params *record) {
    if (ubi_mutex_lock(record->carrier_mutex) != 0) return nullptr;
    current_params *shared = find_current_params_in_cache(ctx, zt::carrier::ContextOf(ctx), record);
    ubi_mutex_unlock(record->carrier_mutex);
    return shared;
}

// The split request a provider call carries: N part handles in part order and the threshold K.
struct SplitRequest {
    DWORD n;
    DWORD k;
    _CRYPT_CONTAINER_ *const *containers;
};

SplitRequest RequestOf(const KvCContainerList *list) {
    SplitRequest request{list->count, 0, list->containers};
    if (list->handles != nullptr) request.k = list->handles->capacity;
    return request;
}

// 0 for a request the sharing can make: 87 outside 0 < K <= N, NTE_BAD_KEYSET beyond the sharing's N and K (the
// main container would be written before its keys could be split).
DWORD CheckRequest(const SplitRequest &request) {
    if (request.k == 0 || request.k > request.n || request.n > 65535u) return ERROR_INVALID_PARAMETER;
    if (request.n > SHARED_SECRET_MAX_SHARES || request.k > SHARED_SECRET_MAX_THRESHOLD) return NTE_BAD_KEYSET;
    return 0;
}

// The records of the handles, checked before anything changes: each handle has an open record, none is the main
// container and no container is given twice (two shares in one container would leave fewer than K parts).
DWORD CheckHandles(_KV_CALL_CTX_ *ctx, current_params *params, _CRYPT_CONTAINER_ *const *containers, DWORD count,
                   DWORD itself) {
    for (DWORD i = 0; i < count; ++i)
        if (containers[i] == nullptr || containers[i]->carrier == nullptr) return NTE_BAD_FLAGS;
    char name[kNameBuffer], other[kNameBuffer];
    for (DWORD i = 0; i < count; ++i) {
        auto *record = static_cast<current_params *>(containers[i]->carrier);
        if (record == params) return itself;
        for (DWORD j = 0; j < i; ++j) {
            auto *earlier = static_cast<current_params *>(containers[j]->carrier);
            if (earlier == record) return itself;
            if (NameOf(ctx, record, name) && NameOf(ctx, earlier, other) && std::strcmp(name, other) == 0)
                return itself;
        }
    }
    return 0;
}

// Part names of a header that name the container itself or one container twice: a forged header would make the
// engine open, and ask the password of, a container that is no part.
bool ForgedPartNames(_KV_CALL_CTX_ *ctx, current_params *params, const auth_params_nk *info) {
    char own[kNameBuffer];
    const bool named = NameOf(ctx, params, own);
    for (int32_t i = 0; i < info->parts_total; ++i) {
        const char *name = info->containers[i] != nullptr ? info->containers[i] : "";
        if (named && std::strcmp(name, own) == 0) return true;
        for (int32_t j = 0; j < i; ++j)
            if (info->containers[j] != nullptr && std::strcmp(name, info->containers[j]) == 0) return true;
    }
    return false;
}

KeyMaterial **&SharesOf(carrier_part_of *parts, DWORD keySpec) {
    return keySpec == AT_SIGNATURE ? parts->shares_signature : parts->shares_exchange;
}

DWORD ShareLength(const CRYPT_PARAMS *keyParams) {
    return keyParams != nullptr && keyParams->curve != nullptr ? keyParams->curve->len : 32;
}

// The secret-sharing self-test run before and after every split and merge.
bool SharingSelfTest(_KV_CALL_CTX_ *ctx, PRSGenerator *generator, DWORD mode) {
    return TestSharedScret_1(ctx, generator, mode) != FALSE;
}

// The part container of a name opened and its keys loaded; null when either fails.
current_params *OpenPart(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, const char *name, DWORD openFlags) {
    _CRYPT_CONTAINER_ partObject = *container;
    partObject.acquireFlags = openFlags;
    partObject.carrier = nullptr;
    current_params *record = nullptr;
    if (open_carrier(ctx, &partObject, name, openFlags, &record) != 0 || record == nullptr) return nullptr;
    partObject.carrier = record;
    if (kcar_load_container(ctx, &partObject)) return record;
    close_carrier_with_cache(ctx, &partObject, record);
    return nullptr;
}

}  // namespace

BOOL init_params_for_parts(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *const *containers, current_params *params,
                           DWORD count) {
    carrier_part_of *parts = params->parts;
    if (parts == nullptr || params->nk_params == nullptr) return Answer(ctx, NTE_BAD_KEY_STATE);
    if (const DWORD rc = CheckHandles(ctx, params, containers, count, SCARD_W_WRONG_CHV); rc != 0)
        return Answer(ctx, rc);
    std::vector<int32_t> slots(count);
    for (DWORD i = 0; i < count; ++i) {
        slots[i] = found_part(ctx, params->nk_params, static_cast<current_params *>(containers[i]->carrier),
                              parts->count);
        if (slots[i] < 0) return Answer(ctx, SCARD_W_WRONG_CHV);
    }
    for (DWORD i = 0; i < count; ++i) {
        current_params *shared = SharedRecordOf(ctx, static_cast<current_params *>(containers[i]->carrier));
        if (shared == nullptr) return Answer(ctx, SCARD_W_WRONG_CHV);
        current_params *&slot = parts->part_params[slots[i]];
        if (slot != nullptr) close_carrier_with_cache(ctx, containers[i], slot);
        slot = shared;
        parts->merged[slots[i]] = 0;
    }
    return TRUE;
}

BOOL int_set_pin_nk(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params,
                    _CRYPT_CONTAINER_ *const *containers, DWORD count, DWORD threshold) {
    if (!IsNew(params) && !synchronize_container_info(ctx, container, params)) return FALSE;
    if ((params->state_flags & STATE_HAS_KEYS) != 0) {
        // Parts presented for a container split already.
        const auth_params_nk *info = params->nk_params;
        if (params->auth_source != kSplit || info == nullptr) return Answer(ctx, SCARD_W_WRONG_CHV);
        if (params->parts == nullptr &&
            (params->parts = carrier_part_of_new(ctx, info->parts_total, info->parts_threshold)) == nullptr)
            return Answer(ctx, NTE_NO_MEMORY);
        if (count < static_cast<DWORD>(params->parts->threshold)) return Answer(ctx, SCARD_W_WRONG_CHV);
        return init_params_for_parts(ctx, containers, params, count);
    }
    // The parts of a new split: the shares reach them when key material is written.
    if (const DWORD rc = CheckRequest({count, threshold, containers}); rc != 0) return Answer(ctx, rc);
    if (const DWORD rc = CheckHandles(ctx, params, containers, count, SCARD_W_WRONG_CHV); rc != 0)
        return Answer(ctx, rc);
    carrier_part_of *parts = carrier_part_of_new(ctx, static_cast<int32_t>(count), static_cast<int32_t>(threshold));
    if (parts == nullptr) return Answer(ctx, NTE_NO_MEMORY);
    for (DWORD i = 0; i < count; ++i) {
        parts->part_params[i] = SharedRecordOf(ctx, static_cast<current_params *>(containers[i]->carrier));
        if (parts->part_params[i] == nullptr) {
            carrier_part_of_free(ctx, container, parts);
            return Answer(ctx, NTE_BAD_FLAGS);
        }
    }
    if (params->auth_source == kOwnPassword) Logout(ctx, container, params);
    if (params->auth_source == kProtectingContainer) clear_passwd_enc(ctx, container, params);
    params->auth_source = kSplit;
    carrier_part_of_free(ctx, container, params->parts);
    params->parts = parts;
    free_auth_params_nk(ctx, params->nk_params);
    params->nk_params = nullptr;
    return TRUE;
}

BOOL kcar_set_pin_nk(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, const void *data, DWORD flags) {
    (void)flags;
    current_params *params = OpenOf(container);
    const auto *list = static_cast<const KvCContainerList *>(data);
    if (params == nullptr || list == nullptr || list->containers == nullptr) return Answer(ctx, NTE_BAD_KEY_STATE);
    const SplitRequest request = RequestOf(list);
    return Answer(ctx, Locked(params, [&]() -> DWORD {
                      if (CarrierOnly(params)) return SCARD_E_NO_KEY_CONTAINER;
                      if ((params->universal_flags & UNIVERSAL_FKC) != 0) return NTE_BAD_KEY_STATE;
                      return ErrorOf(ctx, int_set_pin_nk(ctx, container, params, request.containers, request.n,
                                                         request.k));
                  }));
}

DWORD prepare_set_info_for_nk(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, DWORD count, DWORD threshold,
                              _CRYPT_CONTAINER_ *const *containers, current_params *const *records,
                              carrier_part_of **out) {
    *out = nullptr;
    current_params *params = OpenOf(container);
    if (containers != nullptr) {
        if (const DWORD rc = CheckHandles(ctx, params, containers, count, SCARD_E_INVALID_CHV); rc != 0) return rc;
    }
    carrier_part_of *parts = carrier_part_of_new(ctx, static_cast<int32_t>(count), static_cast<int32_t>(threshold));
    if (parts == nullptr) return NTE_NO_MEMORY;
    for (DWORD i = 0; i < count; ++i) {
        current_params *record = containers != nullptr ? static_cast<current_params *>(containers[i]->carrier)
                                                       : (records != nullptr ? records[i] : nullptr);
        if (record == nullptr) continue;
        if (record == params) {
            carrier_part_of_free(ctx, container, parts);
            return SCARD_E_INVALID_CHV;
        }
        parts->part_params[i] = SharedRecordOf(ctx, record);
    }
    *out = parts;
    return 0;
}

namespace {

bool AllPartsOpen(const carrier_part_of *parts) {
    for (int32_t i = 0; i < parts->count; ++i)
        if (parts->part_params[i] == nullptr) return false;
    return true;
}

DWORD WritePart(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD index) {
    return ErrorOf(ctx, carrier_sync(ctx, container, params, params->parts->part_params[index], index));
}

DWORD ChangeSplit(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params,
                  const SplitRequest &request) {
    if (!synchronize_container_info(ctx, container, params)) return zt::carrier::LastErrorOr(ctx, NTE_FAIL);
    const carrier_key *exchange = params->key_by_spec[AT_KEYEXCHANGE];
    const carrier_key *signature = params->key_by_spec[AT_SIGNATURE];
    if ((exchange != nullptr && exchange->alg_id == CALG_RSA_KEYX) ||
        (signature != nullptr && signature->alg_id == CALG_RSA_SIGN))
        return NTE_BAD_KEYSET;
    carrier_part_of *parts = nullptr;
    if (const DWORD rc = prepare_set_info_for_nk(ctx, container, request.n, request.k, request.containers, nullptr,
                                                 &parts);
        rc != 0)
        return rc;
    // Parts that are not open would keep shares of keys the main container no longer describes.
    if (!AllPartsOpen(parts)) {
        carrier_part_of_free(ctx, container, parts);
        return Silent(container) ? NTE_SILENT_CONTEXT : SCARD_W_WRONG_CHV;
    }
    SplitSetRelease release{ctx, params};
    DWORD fileSet = 0;
    DWORD rc = 0;
    if (!load_exportable_container(ctx, container, params, &fileSet)) rc = zt::carrier::LastErrorOr(ctx, NTE_FAIL);
    if (rc == 0) rc = MakeSameSetInfo(ctx, container, params, params->header_version, 0);
    if (rc != 0) {
        carrier_part_of_free(ctx, container, parts);
        return rc;
    }
    set_info *set = params->set_info;
    set->parts = parts;
    set->auth_source = kSplit;
    set->flags &= static_cast<uint8_t>(~(SET_INFO_PASSWORD | SET_INFO_AUTH_STATE));
    set->changes |= SET_CHANGE_ALL | SET_CHANGE_REBUILD_PARTS;
    if (fileSet != 0) set->changes |= SET_CHANGE_BOTH_FILES;
    HANDLE window = zt::carrier::ParentWindowOf(container);
    for (const carrier_key &key : set->keys) {
        if ((key.attributes & CRYPT_USER_PROTECTED) != 0) set->changes |= SET_CHANGE_CONSENT;
        if (key.private_key == nullptr) continue;
        rSetLastError(ctx, 0);
        if (!split_parts_key(ctx, parts, container->generator, key.key_spec, container->acquireFlags, key.private_key,
                             key.key_params, window)) {
            rc = zt::carrier::LastErrorOr(ctx, NTE_FAIL);
            break;
        }
    }
    if (rc == 0) rc = SetContainer(ctx, container, params);
    if (rc != 0) {
        // A written set handed its parts to the context; one that failed still holds them.
        if (set->parts == parts) {
            set->parts = nullptr;
            carrier_part_of_free(ctx, container, parts);
        }
        return rc;
    }
    for (int32_t i = 0; i < params->parts->count; ++i)
        if (const DWORD written = WritePart(ctx, container, params, static_cast<DWORD>(i)); written != 0)
            return written;
    return 0;
}

}  // namespace

BOOL kcar_change_pin_nk(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, const void *data, DWORD flags) {
    (void)flags;
    current_params *params = OpenOf(container);
    const auto *list = static_cast<const KvCContainerList *>(data);
    if (params == nullptr || list == nullptr) return Answer(ctx, NTE_BAD_KEY_STATE);
    const SplitRequest request = RequestOf(list);
    if (request.n == 0 && request.k == 0) return TRUE;
    if (list->containers == nullptr) return Answer(ctx, NTE_BAD_KEY_STATE);
    return Answer(ctx, Locked(params, [&]() -> DWORD {
                      if (CarrierOnly(params)) return SCARD_E_NO_KEY_CONTAINER;
                      if ((params->universal_flags & UNIVERSAL_FKC) != 0) return NTE_BAD_KEY_STATE;
                      if (const DWORD rc = CheckRequest(request); rc != 0) return rc;
                      if (IsNew(params))
                          return ErrorOf(ctx, int_set_pin_nk(ctx, container, params, request.containers, request.n,
                                                             request.k));
                      return ChangeSplit(ctx, container, params, request);
                  }));
}

BOOL kcar_nk_sync(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, void *part) {
    current_params *params = OpenOf(container);
    auto *record = static_cast<current_params *>(part);
    if (params == nullptr || record == nullptr) return Answer(ctx, NTE_BAD_KEY_STATE);
    bool unnamed = false;
    const DWORD rc = Locked(params, [&]() -> DWORD {
        if (CarrierOnly(params)) return SCARD_E_NO_KEY_CONTAINER;
        if (params->auth_source != kSplit || params->parts == nullptr || params->nk_params == nullptr)
            return NTE_BAD_KEY_STATE;
        if (record == params) return SCARD_W_WRONG_CHV;
        const int32_t index = found_part(ctx, params->nk_params, record, params->parts->count);
        if (index < 0) {
            unnamed = true;
            return 0;
        }
        return ErrorOf(ctx, carrier_sync(ctx, container, params, record, static_cast<DWORD>(index)));
    });
    if (unnamed) return FALSE;
    return Answer(ctx, rc);
}

BOOL split_parts_key(_KV_CALL_CTX_ *ctx, carrier_part_of *parts, PRSGenerator *generator, DWORD keySpec, DWORD flags,
                     const KeyMaterial *privateKey, const CRYPT_PARAMS *keyParams, HANDLE window) {
    (void)window;
    if (parts == nullptr || (keySpec != AT_SIGNATURE && keySpec != AT_KEYEXCHANGE)) return Answer(ctx, NTE_FAIL);
    if (privateKey == nullptr ||
        (privateKey->maskType == KEY_MASK_MULGFQ && (keyParams == nullptr || keyParams->curve == nullptr)))
        return Answer(ctx, NTE_BAD_KEY);
    const DWORD count = static_cast<DWORD>(parts->count);
    DWORD numbers[SHARED_SECRET_MAX_SHARES];
    if (count > SHARED_SECRET_MAX_SHARES) return Answer(ctx, NTE_BAD_KEYSET);
    for (DWORD i = 0; i < count; ++i) numbers[i] = i + 1;
    KeyMaterial **&shares = SharesOf(parts, keySpec);
    if (shares == nullptr) {
        shares = static_cast<KeyMaterial **>(rAllocMemory(ctx, sizeof(KeyMaterial *) * count, KV_POOL_DATA));
        if (shares == nullptr) return Answer(ctx, NTE_NO_MEMORY);
    } else {
        for (DWORD i = 0; i < count; ++i) DestroyKeyMaterial(ctx, shares[i]);
    }
    std::memset(shares, 0, sizeof(KeyMaterial *) * count);
    if (!SharingSelfTest(ctx, generator, 0) || !DSRFInitRSG(ctx, generator, flags, 0, 0, nullptr, 0)) return FALSE;
    // The split's secret is a copy: the sharing re-masks what it is given.
    KeyMaterial *secret = DuplicateKeyMaterial_(ctx, generator, privateKey, 0);
    if (secret == nullptr) return Answer(ctx, NTE_NO_MEMORY);
    const BOOL made = CreateSharedSecret_1(ctx, generator, count, static_cast<DWORD>(parts->threshold), keyParams,
                                           &secret, numbers, shares);
    DestroyKeyMaterial(ctx, secret);
    if (!made || !SharingSelfTest(ctx, generator, 1)) {
        for (DWORD i = 0; i < count; ++i) {
            DestroyKeyMaterial(ctx, shares[i]);
            shares[i] = nullptr;
        }
        return FALSE;
    }
    return TRUE;
}

BOOL split_parts(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params) {
    if (container == nullptr || params == nullptr || params->parts == nullptr) return Answer(ctx, NTE_BAD_KEY_STATE);
    HANDLE window = zt::carrier::ParentWindowOf(container);
    for (const DWORD keySpec : {static_cast<DWORD>(AT_KEYEXCHANGE), static_cast<DWORD>(AT_SIGNATURE)}) {
        const carrier_key *key = params->key_by_spec[keySpec];
        if (key == nullptr || key->private_key == nullptr) continue;
        if (!split_parts_key(ctx, params->parts, container->generator, keySpec, container->acquireFlags,
                             key->private_key, key->key_params, window))
            return FALSE;
    }
    return TRUE;
}

DWORD verify_nk_password(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params) {
    if (container == nullptr || params == nullptr) return NTE_BAD_KEY_STATE;
    if (!IsNew(params) && params->enc_parent != nullptr) clear_passwd_enc(ctx, container, params);
    const auth_params_nk *info = params->nk_params;
    if (info == nullptr) return NTE_BAD_KEY_STATE;
    if (ForgedPartNames(ctx, params, info)) return SCARD_W_WRONG_CHV;
    carrier_part_of *fresh = carrier_part_of_new(ctx, info->parts_total, info->parts_threshold);
    if (fresh == nullptr) return NTE_NO_MEMORY;
    if (params->parts != nullptr) {
        reorder_parts(ctx, fresh, params->parts, info);
        carrier_part_of_free(ctx, container, params->parts);
    }
    params->parts = fresh;
    rSetLastError(ctx, 0);
    if (!load_parts_containers_k(ctx, container, params) || !merge_parts(ctx, container, params))
        return zt::carrier::LastErrorOr(ctx, NTE_FAIL);
    return 0;
}

BOOL load_parts_containers_k(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params) {
    carrier_part_of *parts = params->parts;
    const auth_params_nk *info = params->nk_params;
    if (parts == nullptr || info == nullptr) return Answer(ctx, NTE_BAD_KEY_STATE);
    int32_t open = 0;
    for (int32_t i = 0; i < parts->count; ++i)
        if (parts->part_params[i] != nullptr) ++open;
    if (open >= parts->threshold) return TRUE;
    if (Silent(container)) return Answer(ctx, SCARD_W_WRONG_CHV);
    int32_t candidates = 0;
    for (int32_t i = 0; i < parts->count; ++i) {
        if (parts->part_params[i] != nullptr) continue;
        const char *name = static_cast<uint32_t>(i) < info->container_count ? info->containers[i] : nullptr;
        if (name == nullptr || strnlen(name, kMaxPartName + 1) > kMaxPartName) break;
        ++candidates;
    }
    if (candidates < parts->threshold - open) return Answer(ctx, SCARD_W_WRONG_CHV);
    // Parts are opened as they are: never created or deleted by an open the caller meant for the main container.
    const DWORD openFlags = container->acquireFlags & ~kNotForParts;
    for (int32_t i = 0; i < parts->count && open < parts->threshold && candidates > 0; ++i) {
        if (parts->part_params[i] != nullptr) continue;
        --candidates;
        current_params *record = OpenPart(ctx, container, info->containers[i], openFlags);
        if (record == nullptr) continue;
        parts->part_params[i] = record;
        ++open;
    }
    return open >= parts->threshold ? TRUE : Answer(ctx, SCARD_W_WRONG_CHV);
}

KeyMaterial *merge_parts_key(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, carrier_part_of *parts,
                             DWORD keySpec, const CRYPT_PARAMS *keyParams) {
    PRSGenerator *generator = container->generator;
    const DWORD threshold = static_cast<DWORD>(parts->threshold);
    KeyMaterial *taken[SHARED_SECRET_MAX_THRESHOLD] = {};
    DWORD numbers[SHARED_SECRET_MAX_THRESHOLD] = {};
    DWORD collected = 0;
    KeyMaterial **&shares = SharesOf(parts, keySpec);
    if (threshold > SHARED_SECRET_MAX_THRESHOLD) {
        rSetLastError(ctx, NTE_BAD_KEY);
        return nullptr;
    }
    if (shares == nullptr) {
        shares = static_cast<KeyMaterial **>(rAllocMemory(ctx, sizeof(KeyMaterial *) * parts->count, KV_POOL_DATA));
        if (shares == nullptr) {
            rSetLastError(ctx, NTE_NO_MEMORY);
            return nullptr;
        }
        std::memset(shares, 0, sizeof(KeyMaterial *) * parts->count);
    }
    for (int32_t i = 0; i < parts->count && collected < threshold; ++i) {
        current_params *part = parts->part_params[i];
        if (part == nullptr) continue;
        if (shares[i] == nullptr) {
            KeyMaterial *share =
                CreateUserKeyMaterial(ctx, generator, nullptr, ShareLength(keyParams), KEY_OPTION_MASK,
                                      KEY_MASK_MULGFQ, keyParams != nullptr ? keyParams->oid : nullptr, 0);
            _CRYPT_CONTAINER_ partObject = *container;
            partObject.carrier = part;
            if (share != nullptr && kcar_get_material_with_public(ctx, &partObject, part, share, nullptr, keySpec))
                shares[i] = share;
            else
                DestroyKeyMaterial(ctx, share);
        }
        if (shares[i] == nullptr) continue;
        if ((taken[collected] = DuplicateKeyMaterial_(ctx, generator, shares[i], 0)) == nullptr) continue;
        numbers[collected++] = static_cast<DWORD>(i) + 1;
        parts->merged[i] |= kShareTaken;
    }
    KeyMaterial *merged = nullptr;
    if (collected < threshold) {
        rSetLastError(ctx, NTE_BAD_KEY);
    } else if (SharingSelfTest(ctx, generator, 0) &&
               PrepareSecretShared_1(ctx, generator, static_cast<DWORD>(parts->count), threshold, keyParams, numbers,
                                     taken, &merged) &&
               !SharingSelfTest(ctx, generator, 1)) {
        DestroyKeyMaterial(ctx, merged);
        merged = nullptr;
    }
    for (DWORD i = 0; i < collected; ++i) DestroyKeyMaterial(ctx, taken[i]);
    if (merged == nullptr) rSetLastError(ctx, zt::carrier::LastErrorOr(ctx, NTE_BAD_KEY));
    return merged;
}

BOOL merge_parts(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params) {
    carrier_part_of *parts = params->parts;
    if (parts == nullptr) return Answer(ctx, NTE_BAD_KEY_STATE);
    bool ok = true;
    for (const DWORD keySpec : {static_cast<DWORD>(AT_KEYEXCHANGE), static_cast<DWORD>(AT_SIGNATURE)}) {
        carrier_key *slot = params->key_by_spec[keySpec];
        if (slot == nullptr) continue;
        KeyMaterial *merged = merge_parts_key(ctx, container, parts, keySpec, slot->key_params);
        if (merged == nullptr) {
            ok = false;
            break;
        }
        if (!verify_fp(ctx, container->generator, slot, merged)) {
            DestroyKeyMaterial(ctx, merged);
            rSetLastError(ctx, NTE_BAD_KEY);
            ok = false;
            break;
        }
        DestroyKeyMaterial(ctx, slot->private_key);
        slot->private_key = merged;
    }
    // Only shares whose merged key matched the stored fingerprint vouch for their part.
    for (int32_t i = 0; i < parts->count; ++i)
        parts->merged[i] = static_cast<BYTE>(ok && (parts->merged[i] & kShareTaken) != 0 ? kShareMerged
                                                                                         : parts->merged[i] & kShareMerged);
    return ok ? TRUE : FALSE;
}

void delete_merged_parts(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, carrier_part_of *parts) {
    if (container == nullptr || parts == nullptr) return;
    for (int32_t i = 0; i < parts->count; ++i) {
        current_params *record = parts->part_params[i];
        if (record == nullptr || (parts->merged[i] & kShareMerged) == 0) continue;
        parts->part_params[i] = nullptr;
        parts->merged[i] = 0;
        _CRYPT_CONTAINER_ partObject = *container;
        partObject.carrier = record;
        if (const DWORD rc = kcar_delete(ctx, &partObject, record); rc != 0)
            KVC_TRACE_ERROR(ctx, "a part of a split container could not be deleted (0x%lx)",
                            static_cast<unsigned long>(rc));
    }
}
