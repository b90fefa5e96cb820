// The record of one open container on one carrier: its owner's user key, its making with the cross-process
// lock that every process opening the same container shares, its release, and two small helpers.
#include <fcntl.h>
#include <sys/stat.h>
#include <winapi/errors.h>

#include <cstring>
#include <string>

#include <secmem/secmem.h>
#include <support/users.h>

#include "carrier/auth_params.h"
#include "carrier/carrier_files.h"
#include "carrier/context.h"
#include "carrier/extensions.h"
#include "carrier/layer.h"
#include "carrier/names.h"
#include "carrier/open_container.h"
#include "carrier/password_cache.h"
#include "carrier/pin_changes.h"
#include "carrier/reader_calls.h"
#include "carrier/split_parts.h"
#include "container/container_info.h"
#include "container/open_close.h"
#include "gost/keymaterial.h"
#include "provider/csp.h"
#include "provider/kvtrace.h"

namespace {

// The machine key sets' lock names begin with the first of the two carrier-lock prefixes the named mutexes
// know, the users' with the second.
constexpr const char *kMachinePrefix = UBI_MUTEX_CONTAINER_PREFIX_1;
constexpr const char *kUserPrefix = UBI_MUTEX_CONTAINER_PREFIX_2;
constexpr size_t kLockNameLimit = 1024;
// The user key enters the lock name only from this protection level on.
constexpr DWORD kUserKeyLevel = 4;
constexpr unsigned kOwnerOnly = 0600;
constexpr unsigned kShared = 0666;
constexpr DWORD kFirstIdRoom = 128;
constexpr size_t kContainerNameMax = 260;
constexpr size_t kContainerNameMeasure = 4097;
constexpr int32_t kStartRetries = 10;

bool WithUserKey(_KV_CALL_CTX_ *ctx, DWORD openFlags) {
    return (openFlags & KCAR_OPEN_MACHINE_KEYSET) == 0 && ctx->provider != nullptr &&
           ctx->provider->protectionLevel >= kUserKeyLevel;
}

void FreeWiped(_KV_CALL_CTX_ *ctx, BYTE **data, DWORD *length) {
    if (*data != nullptr) {
        zt::SecureWipe(*data, *length);
        rFreeMemory(ctx, *data, KV_POOL_DATA);
    }
    *data = nullptr;
    *length = 0;
}

// Steps 7 of the creation, and the end of the release: what a record may own before it is handed out.
void FreeRecord(_KV_CALL_CTX_ *ctx, current_params *params) {
    rFreeMemory(ctx, params->sid, KV_POOL_DATA);
    carrier_names_free(ctx, params->names);
    supsys_context_free(params->reader);
    KvC_RWLOCK_DESTROY(ctx, &params->lock);
    rFreeMemory(ctx, params, KV_POOL_DATA);
}

// Step 6 of the creation: the record's cross-process lock.
DWORD InitCarrierLock(_KV_CALL_CTX_ *ctx, DWORD openFlags, current_params *params) {
    char *name = zt::carrier::CarrierLockName(ctx, openFlags, params->sid, params->names);
    if (name == nullptr) return NTE_NO_MEMORY;
    const DWORD rc = zt::carrier::OpenCarrierMutex(name, WithUserKey(ctx, openFlags), &params->carrier_mutex);
    rFreeMemory(ctx, name, KV_POOL_DATA);
    if (rc == 0) return 0;
    params->carrier_mutex = nullptr;
    KVC_TRACE_ERROR(ctx, "support_mutex_open fail");
    return NTE_FAIL;
}

}  // namespace

namespace zt::carrier {

char *CarrierLockName(_KV_CALL_CTX_ *ctx, DWORD openFlags, const char *sid, const carrier_names *names) {
    std::string name = (openFlags & KCAR_OPEN_MACHINE_KEYSET) != 0 ? kMachinePrefix : kUserPrefix;
    if (WithUserKey(ctx, openFlags) && sid != nullptr) name.append("_").append(sid);
    if (names != nullptr && names->container_name != nullptr) {
        name.append("_").append(names->container_name);
    } else {
        name.append("_").append(names != nullptr ? names->carrier_type : "");
        if (names != nullptr && names->media_unique != nullptr) name.append("_").append(names->media_unique);
        if (names != nullptr && names->folder != nullptr) name.append("_").append(names->folder);
    }
    if (name.size() >= kLockNameLimit) name.erase(0, name.size() - (kLockNameLimit - 1));
    return CopyText(ctx, name.c_str());
}

DWORD OpenCarrierMutex(const char *name, bool ownerOnly, TUbiMutex_ **mutex) {
    const int rc = ubi_mutex_open_guarded(mutex, name, ownerOnly ? kOwnerOnly : kShared);
    return rc == 0 ? 0 : static_cast<DWORD>(rc);
}

void ResetCarrierKey(_KV_CALL_CTX_ *ctx, carrier_key *key) {
    // The fingerprint tells the key apart and the certificate whose key it is: neither is left in freed memory.
    FreeWipedData(ctx, key->cert, key->cert_len);
    FreeWipedData(ctx, key->fp, key->fp_len);
    DestroyKeyMaterial(ctx, key->private_key);
    DestroyKeyMaterial(ctx, key->public_key);
    std::memset(key, 0, sizeof *key);
    key->attributes = 1;
    key->attributes2 = 1;
}

}  // namespace zt::carrier

DWORD makeSID(_KV_CALL_CTX_ *ctx, DWORD openFlags, const char *given, char **sid) {
    *sid = nullptr;
    if (given != nullptr) {
        *sid = zt::carrier::CopyText(ctx, given);
        return *sid != nullptr ? 0 : NTE_NO_MEMORY;
    }
    DWORD room = kFirstIdRoom;
    auto *text = static_cast<char *>(rAllocMemory(ctx, room + 2, KV_POOL_DATA));
    if (text == nullptr) return NTE_NO_MEMORY;
    DWORD needed = room;
    DWORD rc = support_user_id(&needed, text + 1);
    // A short buffer is answered with the size it needs, as 122 or as the runtime's no-memory code.
    if (rc == ERROR_INSUFFICIENT_BUFFER || rc == NTE_NO_MEMORY) {
        rFreeMemory(ctx, text, KV_POOL_DATA);
        room = needed;
        text = static_cast<char *>(rAllocMemory(ctx, static_cast<uint64_t>(room) + 2, KV_POOL_DATA));
        if (text == nullptr) return NTE_NO_MEMORY;
        needed = room;
        rc = support_user_id(&needed, text + 1);
    }
    if (rc != 0) {
        rFreeMemory(ctx, text, KV_POOL_DATA);
        return rc;
    }
    text[0] = (openFlags & KCAR_OPEN_MACHINE_KEYSET) != 0 ? 'M' : 'U';
    *sid = text;
    return 0;
}

DWORD create_new_current_params(_KV_CALL_CTX_ *ctx, DWORD openFlags, const char *sid, const carrier_names *names,
                                const TSupSysContext_ *reader, rdr_list *list, DWORD positions, current_params **out) {
    if (out == nullptr) return ERROR_INVALID_PARAMETER;
    *out = nullptr;
    auto *params = static_cast<current_params *>(rAllocMemory(ctx, sizeof(current_params), KV_POOL_DATA));
    if (params == nullptr) return NTE_NO_MEMORY;
    if (!KvC_RWLOCK_INIT(ctx, &params->lock, ctx->provider->usePlatformLocks)) {
        rFreeMemory(ctx, params, KV_POOL_DATA);
        return NTE_FAIL;
    }
    DWORD rc = 0;
    if (reader != nullptr) rc = supsys_context_dup(reader, &params->reader);
    if (rc == 0) {
        const kcar_context *context = zt::carrier::ContextOf(ctx);
        params->rdr_list = list;
        params->header_version = context != nullptr ? context->default_header_version : 2;
        params->secure_level = 1;
        params->auth_positions = static_cast<uint16_t>(positions);
        params->auth_positions_default = positions;
        params->password_retry_left = kStartRetries;
        params->disable_saved_passwords = context != nullptr ? context->disable_saved_passwords : 0;
        params->disable_cache_passwords = context != nullptr ? context->disable_cache_passwords : 0;
        for (carrier_key_slot &slot : params->keys) slot.key.attributes = slot.key.attributes2 = 1;
        rc = makeSID(ctx, openFlags, sid, &params->sid);
    }
    if (rc == 0) {
        if (names != nullptr) {
            rc = carrier_names_copy(ctx, names, &params->names);
            if (rc == 0 && params->names == nullptr) rc = NTE_FAIL;
        } else {
            params->names = carrier_names_new(ctx);
            if (params->names == nullptr) rc = NTE_NO_MEMORY;
        }
    }
    // A record is handed out only with its lock: without one every later operation on it would fail.
    if (rc == 0) rc = InitCarrierLock(ctx, openFlags, params);
    if (rc != 0) {
        FreeRecord(ctx, params);
        return rc;
    }
    *out = params;
    return 0;
}

void delete_current_params(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, BOOL unlock,
                           BOOL closeList) {
    if (params == nullptr) return;
    static constexpr struct {
        DWORD bit;
        DWORD kind;
    } kPresentKinds[] = {{0x01, 0x30}, {0x02, 0x20}, {0x04, 0x10}, {0x08, 0x40}, {0x10, 0x50}};
    for (const auto &present : kPresentKinds)
        if ((params->auth_flags & present.bit) != 0) LetMyPasswordGo(ctx, params, present.kind);
    DeleteAuthParams(ctx, params);
    if (params->auth_source == 3) {
        free_auth_params_nk(ctx, params->nk_params);
        params->nk_params = nullptr;
        carrier_part_of_free(ctx, container, params->parts);
        params->parts = nullptr;
    } else if (params->auth_source == 2) {
        clear_passwd_enc(ctx, container, params);
        rFreeMemory(ctx, params->enc_container_name, KV_POOL_DATA);
        params->enc_container_name = nullptr;
    }
    for (carrier_key_slot &slot : params->keys) zt::carrier::ResetCarrierKey(ctx, &slot.key);
    if (params->enc_carrier_params != nullptr) close_carrier_with_cache(ctx, container, params->enc_carrier_params);
    params->enc_carrier_params = nullptr;
    FreeWiped(ctx, &params->wrapped_key2, &params->wrapped_key2_len);
    FreeWiped(ctx, &params->wrapped_key2_mac, &params->wrapped_key2_mac_len);
    car_deselect_applet(ctx, container, params);
    // A secure-messaging context the record holds itself (not one of the process-wide cache) goes with the record.
    if (params->sm_context != nullptr && has_global_sm_cache(params, params->sm_kind) == 0)
        delete_sm_context_from_cache(ctx, params);
    if ((params->reader_state & READER_CONNECTED) != 0 && params->reader != nullptr)
        car_disconnect_carrier(ctx, container, params);
    if ((params->reader_state & READER_CAPTURED) != 0) car_release_reader(params);
    if (params->reader != nullptr) supsys_disconnect(params->reader);
    DeleteExtensionsStruct(ctx, params->extensions);
    params->extensions = nullptr;
    FreeWiped(ctx, &params->cert_blob_1, &params->cert_blob_1_len);
    FreeWiped(ctx, &params->cert_blob_2, &params->cert_blob_2_len);
    rFreeMemory(ctx, params->enc_carrier_name, KV_POOL_DATA);
    params->enc_carrier_name = nullptr;
    if (closeList && params->rdr_list != nullptr) kcar_close_rdr_list(ctx, params->rdr_list);
    rFreeMemory(ctx, params->old_header, KV_POOL_DATA);
    params->old_header = nullptr;
    params->old_header_len = 0;
    if (params->carrier_mutex != nullptr) {
        if (unlock) ubi_mutex_unlock(params->carrier_mutex);
        ubi_mutex_close(params->carrier_mutex);
    }
    // The record itself is not wiped: every secret it held was wiped or destroyed above.
    FreeRecord(ctx, params);
}

DWORD remake_current_params(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params **params) {
    if (params == nullptr) return ERROR_INVALID_PARAMETER;
    current_params *old = *params;
    const DWORD openFlags = container != nullptr ? container->acquireFlags : 0;
    current_params *made = nullptr;
    const DWORD rc = create_new_current_params(ctx, openFlags, old != nullptr ? old->sid : nullptr, nullptr, nullptr,
                                               old != nullptr ? old->rdr_list : nullptr,
                                               old != nullptr ? old->auth_positions : 0, &made);
    if (rc != 0) return rc;
    delete_current_params(ctx, container, old, FALSE, FALSE);
    *params = made;
    return 0;
}

char *asn_get_container_name(_KV_CALL_CTX_ *ctx, const char *text) {
    if (text == nullptr || strnlen(text, kContainerNameMeasure) > kContainerNameMax) return nullptr;
    return zt::carrier::CopyText(ctx, text);
}

DWORD copy_data(const void *source, uint64_t length, void *target, DWORD *size) {
    if (target != nullptr && *size < length) {
        *size = static_cast<DWORD>(length);
        return ERROR_MORE_DATA;
    }
    if (target != nullptr && length != 0) std::memcpy(target, source, length);
    *size = static_cast<DWORD>(length);
    return 0;
}
