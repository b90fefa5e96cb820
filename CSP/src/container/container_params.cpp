// What the provider asks about an open container and the few properties it changes: one frame for every member,
// driven by each member's row (how much of the frame it takes, whether the container information is brought up to
// date first, what a missing argument answers and how the result is given back), then each member's own step.
#include <cstring>
#include <functional>

#include <gost/keymaterial.h>
#include <math/curve.h>
#include <winapi/errors.h>

#include "carrier/carrier_files.h"
#include "carrier/logins.h"
#include "carrier/names.h"
#include "carrier/open_container.h"
#include "carrier/password_cache.h"
#include "carrier/reader_calls.h"
#include "container/container_params.h"
#include "container/curve_maps.h"
#include "container/file_readers.h"
#include "container/file_set.h"
#include "container/header.h"
#include "container/key_sets.h"
#include "container/load_container.h"
#include "container/open_close.h"
#include <asn1rt/scoped_context.h>
#include "provider/kcar.h"
#include "provider/params.h"
#include "x509.h"

namespace {

// How much of the frame a member takes.
enum class FrameKind {
    Full,       // lock, prepare (optionally bringing the information up to date), step, release the reader, unlock
    LockOnly,   // lock, step, release the reader, unlock
    MutexOnly,  // lock, step, unlock: the reader is never touched
};

enum class Style { Bool, Code };

// A failure whose error is already in the call context (or that deliberately leaves none).
constexpr DWORD kKeptError = 0xFFFFFFFFu;

struct Member {
    FrameKind frame;
    DWORD synchronise;
    DWORD missing;  // answer to a missing container, context or out argument; kKeptError: 0 without error
    Style style;
};

constexpr Member kKeyParam{FrameKind::Full, 1, kKeptError, Style::Bool};
constexpr Member kContainerParam{FrameKind::Full, 1, ERROR_INVALID_PARAMETER, Style::Code};
constexpr Member kPrivKeyLen{FrameKind::Full, 1, kKeptError, Style::Bool};
constexpr Member kAttributes{FrameKind::Full, 1, kKeptError, Style::Bool};
constexpr Member kKeyOids{FrameKind::LockOnly, 0, NTE_BAD_TYPE, Style::Code};
constexpr Member kKeyAlgId{FrameKind::Full, 1, ERROR_INVALID_PARAMETER, Style::Bool};
constexpr Member kKeysetEnum{FrameKind::Full, 1, NTE_FAIL, Style::Bool};
constexpr Member kVersion{FrameKind::Full, 1, ERROR_INVALID_PARAMETER, Style::Bool};
constexpr Member kSameMedia{FrameKind::LockOnly, 0, kKeptError, Style::Bool};
constexpr Member kNkHeaderGet{FrameKind::Full, 1, NTE_FAIL, Style::Bool};
constexpr Member kNkHeaderSet{FrameKind::Full, 0, NTE_FAIL, Style::Bool};
constexpr Member kSetAsDefault{FrameKind::Full, 0, ERROR_INVALID_PARAMETER, Style::Bool};
constexpr Member kRawParam{FrameKind::Full, 0, ERROR_INVALID_PARAMETER, Style::Bool};
constexpr Member kHardwareFlags{FrameKind::LockOnly, 0, ERROR_INVALID_PARAMETER, Style::Bool};
constexpr Member kCarrierFlags{FrameKind::MutexOnly, 0, ERROR_INVALID_PARAMETER, Style::Bool};

constexpr DWORD kRawParamLast = 8;
constexpr DWORD kUserProtected = 0x02;
constexpr DWORD kFunctionalVersion = 4;
constexpr DWORD kFkcImportsKeys = 0x04;

current_params *OpenOf(_CRYPT_CONTAINER_ *container) {
    return container != nullptr ? static_cast<current_params *>(container->carrier) : nullptr;
}

bool IsFunctional(const current_params *params) { return (params->universal_flags & UNIVERSAL_FKC) != 0; }
bool KeysLoaded(const current_params *params) { return (params->state_flags & STATE_HAS_KEYS) != 0; }

// The slot of a key spec among loaded keys, or null.
const carrier_key *SlotOf(const current_params *params, DWORD keySpec) {
    if (!KeysLoaded(params) || keySpec >= 3) return nullptr;
    return params->key_by_spec[keySpec];
}

// The frame around one member's step; the missing-argument answer is the caller's, before the frame. A container
// not yet written has nothing on the carrier to bring up to date: its members see the state the open gave it.
DWORD Framed(_KV_CALL_CTX_ *ctx, const Member &member, _CRYPT_CONTAINER_ *container, current_params *params,
             const std::function<DWORD(current_params *)> &step) {
    if (const DWORD rc = ubi_mutex_lock(params->carrier_mutex); rc != 0) return rc;
    DWORD rc = 0;
    if (member.frame == FrameKind::Full) {
        const DWORD synchronise = (params->state_flags & STATE_NEW) != 0 ? 0 : member.synchronise;
        rc = prepare_for_container_operation(ctx, container, params, synchronise);
    }
    if (rc == 0) rc = step(params);
    if (member.frame != FrameKind::MutexOnly) car_release_reader(params);
    ubi_mutex_unlock(params->carrier_mutex);
    return rc;
}

// The result in the member's style.
BOOL AsBool(_KV_CALL_CTX_ *ctx, DWORD rc) {
    if (rc == 0) return TRUE;
    if (rc != kKeptError) rSetLastError(ctx, rc);
    return FALSE;
}

BOOL Finish(_KV_CALL_CTX_ *ctx, const Member &member, DWORD rc) {
    return member.style == Style::Bool ? AsBool(ctx, rc) : static_cast<BOOL>(rc);
}

// Runs a member: its missing-argument answer when the container, its context or a needed argument is absent,
// else its step inside its frame.
BOOL Run(_KV_CALL_CTX_ *ctx, const Member &member, _CRYPT_CONTAINER_ *container, bool argumentsPresent,
         const std::function<DWORD(current_params *)> &step) {
    current_params *params = OpenOf(container);
    if (params == nullptr || !argumentsPresent) return Finish(ctx, member, member.missing);
    return Finish(ctx, member, Framed(ctx, member, container, params, step));
}

// The length of an RSA key's modulus in bytes from its encoded public key.
DWORD RsaModulusBytes(const KeyMaterial *publicKey, DWORD *length) {
    ASN1ScopedContext codec;
    if (!codec.ready()) return NTE_NO_MEMORY;
    ASN1T_RsaPubKey decoded{};
    const DataBlob *blob = publicKey->keyShare;
    if (blob == nullptr || xd_setp(codec.get(), blob->data, blob->length) != 0 ||
        asn1D_RsaPubKey(codec.get(), &decoded, ASN1EXPL, 0) != 0 || decoded.modulus == nullptr)
        return kKeptError;
    const size_t text = std::strlen(decoded.modulus);
    if (text < 2) return kKeptError;
    *length = static_cast<DWORD>((text - 2) / 2);
    return 0;
}

DWORD PrivateKeyLength(const current_params *params, DWORD keySpec, DWORD *length) {
    const carrier_key *slot = SlotOf(params, keySpec);
    if (slot == nullptr) return NTE_NO_KEY;
    if (slot->key_params != nullptr && slot->key_params->curve != nullptr) {
        *length = slot->key_params->curve->len;
        return 0;
    }
    if (slot->public_key == nullptr || slot->public_key->keyShare == nullptr) return NTE_NO_KEY;
    if ((slot->alg_id | 0x8000) == CALG_RSA_KEYX) return RsaModulusBytes(slot->public_key, length);
    *length = slot->public_key->keyShare->length / 2;
    return 0;
}

// A container under another header version is written anew from its loaded keys.
DWORD RewriteWithVersion(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD version) {
    DWORD fileSet = 0;
    if (!load_exportable_container(ctx, container, params, &fileSet)) return kKeptError;
    if (const DWORD rc = MakeSameSetInfo(ctx, container, params, version, 1); rc != 0) return rc;
    DWORD changes = SET_CHANGE_ALL | SET_CHANGE_FIRST_FILES;
    const carrier_key *protectedBy = params->key_by_spec[AT_SIGNATURE] != nullptr ? params->key_by_spec[AT_SIGNATURE]
                                                                                  : params->key_by_spec[AT_KEYEXCHANGE];
    if (protectedBy != nullptr && (protectedBy->attributes & kUserProtected) != 0) changes |= SET_CHANGE_CONSENT;
    if (fileSet != 0) changes |= SET_CHANGE_BOTH_FILES;
    params->set_info->changes |= changes;
    const DWORD rc = SetContainer(ctx, container, params);
    DeleteSetInfo(ctx, params);
    return rc;
}

DWORD SetVersion(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD version) {
    if (IsFunctional(params)) return version == kFunctionalVersion ? 0 : NTE_BAD_DATA;
    if (KeysLoaded(params) && is_foreign_key_pair(params->keys[0].key.alg_id) && version != kFunctionalVersion)
        return NTE_BAD_DATA;
    if (version == params->header_version) return 0;
    if (version == 1) return NTE_BAD_DATA;
    if ((params->state_flags & STATE_NEW) != 0) {
        params->header_version = version;
        return 0;
    }
    return RewriteWithVersion(ctx, container, params, version);
}

// A lost or unready carrier reads as a removed one; the container's cached passwords no longer belong to it.
DWORD UniqueNameFailed(_KV_CALL_CTX_ *ctx, current_params *params, DWORD rc) {
    DeleteAllMyPasswords(ctx, params);
    return rc == SCARD_E_NOT_READY || rc == ERROR_FILE_NOT_FOUND ? SCARD_W_REMOVED_CARD : rc;
}

// The length of the carrier's unique name without its NUL.
DWORD UniqueNameLength(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, uint64_t *needed) {
    *needed = 0;
    const DWORD rc = car_unique_get(ctx, container, params, needed, nullptr);
    return rc == 0 || rc == ERROR_MORE_DATA ? 0 : UniqueNameFailed(ctx, params, rc);
}

DWORD SameMedia(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, KvCBuffer *media) {
    uint64_t needed = 0;
    if (media->data != nullptr && media->length > 1) {
        uint64_t room = media->length - 1;
        const DWORD rc = car_unique_get(ctx, container, params, &room, reinterpret_cast<char *>(media->data));
        if (rc == 0) return 0;
        if (rc != ERROR_MORE_DATA) return UniqueNameFailed(ctx, params, rc);
        if (const DWORD failed = UniqueNameLength(ctx, container, params, &needed); failed != 0) return failed;
        media->length = static_cast<DWORD>(needed + 1);
        return ERROR_MORE_DATA;
    }
    DWORD supported = 0;
    if (rdr_get_support_flag(params->reader, 1, &supported) == 0 && supported != 0) {
        if (const DWORD failed = UniqueNameLength(ctx, container, params, &needed); failed != 0) return failed;
    }
    media->length = static_cast<DWORD>(needed + 1);
    return media->data == nullptr ? 0 : ERROR_MORE_DATA;
}

DWORD NkHeader(const current_params *params, BYTE *buffer, DWORD *length) {
    if (IsFunctional(params) || !zt::carrier::SoftwarePasswordAuth(params) || params->auth_source != 3)
        return NTE_BAD_TYPE;
    if (params->old_header == nullptr || params->old_header_len == 0) return NTE_FAIL;
    const auto kept = static_cast<DWORD>(params->old_header_len);
    const DWORD given = *length;
    *length = kept;
    if (buffer == nullptr) return 0;
    if (given < kept) return ERROR_MORE_DATA;
    std::memcpy(buffer, params->old_header, kept);
    return 0;
}

// The form of a raw container parameter before any reader sees it.
DWORD CheckRawParam(_KV_CALL_CTX_ *ctx, const current_params *params, DWORD index, const BYTE *data, DWORD size) {
    switch (index) {
    case 0:
        return check_header_correctness(ctx, IsFunctional(params) ? 0 : 1, data, size) == 0 ? 0 : NTE_BAD_KEYSET_PARAM;
    case 1:
    case 2:
    case 3:
    case 4:
        return strnlen(reinterpret_cast<const char *>(data), size) + 1 == size ? 0 : NTE_BAD_KEYSET_PARAM;
    case 8:
        return size == sizeof(DWORD) ? 0 : NTE_BAD_KEYSET_PARAM;
    default:
        return 0;
    }
}

DWORD NotSupportedAsProvider(DWORD rc) { return rc == ERROR_NOT_SUPPORTED ? NTE_NOT_SUPPORTED : rc; }

}  // namespace

BOOL kcar_get_key_param(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, const void **out, DWORD keySpec) {
    return Run(ctx, kKeyParam, container, out != nullptr, [&](current_params *params) -> DWORD {
        const carrier_key *slot = SlotOf(params, keySpec);
        if (slot == nullptr) return NTE_BAD_KEYSET;
        *out = slot->key_params;
        return 0;
    });
}

DWORD kcar_get_container_param(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, DWORD which, const void **out) {
    return static_cast<DWORD>(
        Run(ctx, kContainerParam, container, out != nullptr && which < 2, [&](current_params *params) -> DWORD {
            if (!KeysLoaded(params)) return NTE_NO_KEY;
            *out = params->key_protection[which];
            return 0;
        }));
}

DWORD kcar_get_container_cipher_params(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, const void **out) {
    return kcar_get_container_param(ctx, container, 0, out);
}

DWORD kcar_get_container_hash_params(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, const void **out) {
    return kcar_get_container_param(ctx, container, 1, out);
}

BOOL kcar_get_priv_keylen(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, DWORD keySpec, DWORD *length) {
    return Run(ctx, kPrivKeyLen, container, length != nullptr,
               [&](current_params *params) { return PrivateKeyLength(params, keySpec, length); });
}

BOOL kcar_get_attributes(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, DWORD keySpec, DWORD maskA, DWORD *a,
                         DWORD maskB, DWORD *b) {
    return Run(ctx, kAttributes, container, a != nullptr || b != nullptr, [&](current_params *params) -> DWORD {
        const carrier_key *slot = SlotOf(params, keySpec);
        if (slot == nullptr) return NTE_NO_KEY;
        if (a != nullptr) *a = (maskA & slot->attributes) | (*a & ~maskA);
        if (b != nullptr) *b = (maskB & slot->attributes2) | (*b & ~maskB);
        return 0;
    });
}

DWORD kcar_get_key_oids(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, const void **sets, DWORD *count) {
    return static_cast<DWORD>(
        Run(ctx, kKeyOids, container, count != nullptr, [&](current_params *params) -> DWORD {
            if (!IsFunctional(params)) return SCARD_E_UNSUPPORTED_FEATURE;
            DWORD *ids = nullptr;
            DWORD idCount = 0;
            DWORD rc = car_userkey_oids_list(ctx, container, params, &ids, &idCount);
            if (rc == 0) {
                auto **list = reinterpret_cast<CRYPT_PARAMS **>(const_cast<void **>(sets));
                rc = MakeListLPCRYPT_PARAMS_for_rdr_ID(ctx, ids, idCount, list, count);
            }
            if (ids != nullptr) rFreeMemory(ctx, ids, KV_POOL_DATA);
            return rc;
        }));
}

BOOL kcar_get_key_alg_id(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, ALG_ID *algId, DWORD keySpec) {
    return Run(ctx, kKeyAlgId, container, algId != nullptr, [&](current_params *params) -> DWORD {
        const carrier_key *slot = SlotOf(params, keySpec);
        if (slot == nullptr) return NTE_BAD_KEYSET;
        *algId = slot->alg_id;
        return 0;
    });
}

BOOL kcar_get_keyset_enum(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, BYTE *record) {
    return Run(ctx, kKeysetEnum, container, record != nullptr, [&](current_params *params) -> DWORD {
        kcar_key_list list{};
        if (KeysLoaded(params)) {
            for (DWORD spec : {DWORD{AT_KEYEXCHANGE}, DWORD{AT_SIGNATURE}}) {
                const carrier_key *slot = params->key_by_spec[spec];
                if (slot == nullptr || slot->alg_id == 0) continue;
                list.entries[list.count].kind = is_secret_key(slot->alg_id) ? KCAR_SECRET_KEY_KIND : slot->key_spec;
                list.entries[list.count].alg_id = slot->alg_id;
                ++list.count;
            }
        }
        std::memcpy(record, &list, sizeof list);
        return 0;
    });
}

BOOL kcar_get_container_version(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, DWORD *version) {
    return Run(ctx, kVersion, container, version != nullptr, [&](current_params *params) -> DWORD {
        if ((params->state_flags & STATE_NEW) != 0 && IsFunctional(params)) params->header_version = kFunctionalVersion;
        *version = params->header_version;
        return 0;
    });
}

BOOL kcar_set_container_version(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, DWORD version) {
    return Run(ctx, kVersion, container, true, [&](current_params *params) {
        const DWORD rc = SetVersion(ctx, container, params, version);
        clear_unmasked_keys_info(ctx, params);
        return rc;
    });
}

BOOL kcar_same_media(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, const KvCBuffer *media) {
    auto *buffer = const_cast<KvCBuffer *>(media);
    return Run(ctx, kSameMedia, container, true, [&](current_params *params) -> DWORD {
        if (ctx == nullptr || buffer == nullptr) return NTE_BAD_FLAGS;
        return SameMedia(ctx, container, params, buffer);
    });
}

BOOL kcar_get_smartcard_reader(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, DWORD *length, BYTE *buffer) {
    if (OpenOf(container) == nullptr) return FALSE;
    const DWORD rc = make_reader_name_ascii(ctx, container, length, reinterpret_cast<char *>(buffer));
    rSetLastError(ctx, rc);
    return rc == 0;
}

BOOL kcar_get_nk_header(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, BYTE *buffer, DWORD *length) {
    return Run(ctx, kNkHeaderGet, container, length != nullptr,
               [&](current_params *params) { return NkHeader(params, buffer, length); });
}

BOOL kcar_set_nk_header(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, const void *header) {
    return Run(ctx, kNkHeaderSet, container, true,
               [&](current_params *params) { return import_header(ctx, container, params, header); });
}

BOOL kcar_set_as_default(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container) {
    return Run(ctx, kSetAsDefault, container, true, [&](current_params *params) -> DWORD {
        if ((params->state_flags & STATE_FOLDER_EXISTS) == 0) return NTE_KEYSET_NOT_DEF;
        return set_default_folder(ctx, container, params);
    });
}

BOOL kcar_set_container_param(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, DWORD index, const BYTE *data,
                              DWORD size) {
    if (container == nullptr || ctx == nullptr || data == nullptr || size == 0)
        return AsBool(ctx, ERROR_INVALID_PARAMETER);
    if (index > kRawParamLast) return AsBool(ctx, NTE_BAD_KEYSET_PARAM);
    // Only a header's form depends on the carrier, so only it waits for the open context.
    if (index != 0) {
        if (const DWORD rc = CheckRawParam(ctx, nullptr, index, data, size); rc != 0) return AsBool(ctx, rc);
    }
    return Run(ctx, kRawParam, container, true, [&](current_params *params) -> DWORD {
        if (const DWORD rc = CheckRawParam(ctx, params, index, data, size); rc != 0) return rc;
        return car_set_container_param(ctx, container, params, index, data, size);
    });
}

BOOL kcar_set_hardware_store_flags(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, DWORD flags) {
    return Run(ctx, kHardwareFlags, container, true, [&](current_params *params) {
        return NotSupportedAsProvider(car_set_hardware_store_flags(ctx, container, params, flags));
    });
}

BOOL kcar_get_hardware_store_flags(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, DWORD *flags) {
    return Run(ctx, kHardwareFlags, container, flags != nullptr, [&](current_params *params) {
        return NotSupportedAsProvider(car_get_hardware_store_flags(ctx, container, params, flags));
    });
}

BYTE get_carrier_flags(const current_params *params) {
    const auto supports = [params](DWORD flag) {
        DWORD value = 0;
        return params->reader != nullptr && rdr_get_support_flag(params->reader, flag, &value) == 0 && value != 0;
    };
    BYTE flags = 0;
    if (supports(0)) flags |= 0x01;
    if (supports(1)) flags |= 0x02;
    if (supports(2)) flags |= 0x04;
    if (IsFunctional(params)) {
        flags |= 0x08;
        if ((params->fkc_flags & FKC_SECURE_MESSAGING) != 0) flags |= 0x10;
        if ((params->fkc_flags & kFkcImportsKeys) != 0) flags |= 0x20;
        if ((params->fkc_flags & FKC_HASHES) != 0) flags |= 0x40;
    }
    return flags;
}

BOOL kcar_get_carrier_flags(_KV_CALL_CTX_ *ctx, void *carrier, BYTE *out) {
    auto *params = static_cast<current_params *>(carrier);
    if (params == nullptr || out == nullptr) return Finish(ctx, kCarrierFlags, kCarrierFlags.missing);
    return Finish(ctx, kCarrierFlags, Framed(ctx, kCarrierFlags, nullptr, params, [&](current_params *open) -> DWORD {
                      *out = get_carrier_flags(open);
                      return 0;
                  }));
}
