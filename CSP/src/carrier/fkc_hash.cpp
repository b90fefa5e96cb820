// Hashing on the carrier and trusted displays: a carrier hash handle runs the card's hash beside the provider's
// and hands the same data, then the value, to the connected display modules, which ask the user.
#include <cstring>
#include <string>

#include <secmem/secmem.h>
#include <support/memory.h>
#include <support/registry.h>
#include <support/supsys.h>
#include <support/ubimutex.h>
#include <winapi/errors.h>

#include "carrier/catalogue.h"
#include "carrier/context.h"
#include "carrier/hashing.h"
#include "carrier/layer.h"
#include "carrier/lists.h"
#include "carrier/messages.h"
#include "carrier/open_container.h"
#include "carrier/reader_calls.h"
#include "carrier/selection_window.h"
#include "provider/container_record.h"

using namespace zt::carrier;

struct kcar_hash_handle {
    car_list modules;
    TRdrHash_ *carrier;
};

namespace {

constexpr DWORD kTitleMessage = 2140;
constexpr DWORD kUtf8CodePage = 65001;
constexpr DWORD kNotShown = 1630;  // ERROR_UNSUPPORTED_TYPE
constexpr DWORD kHashValueMax = 64;

void FreeInstance(_KV_CALL_CTX_ *, void *instance) { supsys_context_free(static_cast<TSupSysContext_ *>(instance)); }

bool WantsVisualisation(const current_params *params) { return (params->state_flags & STATE_HASH_VISUALISATION) != 0; }

// Hands the bytes to each module; a module that does not take them drops out.
void HandToModules(_KV_CALL_CTX_ *ctx, kcar_hash_handle *handle, const BYTE *bytes, DWORD length, bool value) {
    if (handle == nullptr) return;
    for (car_list_node *node = handle->modules.first; node != nullptr;) {
        car_list_node *next = node->next;
        auto *instance = static_cast<TSupSysContext_ *>(node->value);
        const DWORD rc = value ? hvis_set_hash(instance, bytes, length) : hvis_set_data(instance, bytes, length);
        if (rc != 0) FreeInstance(ctx, car_list_erase(ctx, &handle->modules, node));
        node = next;
    }
}

}  // namespace

// ---- The display modules' calls -------------------------------------------------------------------------------

DWORD hvis_init_ctx(TSupSysContext_ *instance, uint64_t parent, const char *title, DWORD codePage, const char *name) {
    if (instance == nullptr) return ERROR_INVALID_PARAMETER;
    TSupSysHvisInitBlock_ block{parent, title, codePage, const_cast<char *>(name)};
    const DWORD rc = supsys_call(instance, SUPSYS_FUN_HVIS_INIT, &block);
    return rc == ERROR_NOT_SUPPORTED ? 0 : rc;
}

DWORD hvis_set_data(TSupSysContext_ *instance, const BYTE *data, DWORD length) {
    if (instance == nullptr || data == nullptr) return ERROR_INVALID_PARAMETER;
    if (length == 0) return 0;
    TSupSysDataBlock_ block{data, length};
    return supsys_call(instance, SUPSYS_FUN_HVIS_SET_DATA, &block);
}

DWORD hvis_set_hash(TSupSysContext_ *instance, const BYTE *value, DWORD length) {
    if (instance == nullptr || value == nullptr) return ERROR_INVALID_PARAMETER;
    TSupSysDataBlock_ block{value, length};
    return supsys_call(instance, SUPSYS_FUN_HVIS_SET_HASH, &block);
}

DWORD hvis_ask_user(TSupSysContext_ *instance, DWORD silent) {
    if (instance == nullptr) return ERROR_INVALID_PARAMETER;
    TSupSysFlagWord_ block{silent};
    return supsys_call(instance, SUPSYS_FUN_HVIS_ASK_USER, &block);
}

uint64_t hvis_level_get(const TSupSysContext_ *instance) { return supsys_owner_context(instance); }

DWORD hvis_level_set(const TSupSysContext_ *instance, DWORD level) {
    if (instance == nullptr) return ERROR_INVALID_PARAMETER;
    char nickname[256] = {};
    if (const DWORD rc = supsys_nickname(instance, nickname); rc != 0) return rc;
    const char *connect = instance->connect != nullptr && instance->connect[0] != '\0' ? instance->connect : "Default";
    std::string path;
    try {
        path = std::string("\\Config\\Display\\") + nickname + "\\" + connect + "\\Level";
    } catch (...) {
        return NTE_NO_MEMORY;
    }
    const DWORD rc = support_registry_put_long(path.c_str(), static_cast<long>(level));
    if (rc == 0) return 0;
    return rc == NTE_NO_MEMORY ? NTE_NO_MEMORY : NTE_PROVIDER_DLL_FAIL;
}

// ---- Visualisation ----------------------------------------------------------------------------------------------

DWORD car_hvis_init(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params,
                    kcar_hash_handle *handle) {
    if (params == nullptr || handle == nullptr) return ERROR_INVALID_PARAMETER;
    kcar_context *context = ContextOf(ctx);
    car_list found;
    car_list_init(&found, FreeInstance);
    TSupSysFind_ *find = nullptr;
    if (context != nullptr && context->hvis_modules != nullptr) {
        if (const DWORD rc = supsys_find_open(context->hvis_modules, &find); rc != 0) return rc;
        char *title = kcar_get_export_utf8_string(ctx, kTitleMessage);
        support_wnd_language_update();
        const DWORD codePage = support_wnd_language_get();
        const char *name = params->names != nullptr ? params->names->container_name : nullptr;
        char *converted = name != nullptr && !Utf8Locale() ? pcallctx_tchar2utf8(ctx, name) : nullptr;
        const char *shownName = Utf8Locale() ? name : converted;
        const auto parent = reinterpret_cast<uint64_t>(ParentWindowOf(container));
        TSupSysContext_ *instance = nullptr;
        while (supsys_find_next(find, &instance) == 0) {
            if (supsys_connect(instance) != 0 ||
                hvis_init_ctx(instance, parent, title, codePage != 0 ? codePage : kUtf8CodePage, shownName) != 0 ||
                car_list_push_back(ctx, &found, instance) != 0)
                supsys_context_free(instance);
            instance = nullptr;
        }
        supsys_find_close(find);
        FreeDataText(ctx, &title);
        FreeDataText(ctx, &converted);
    }
    if (found.count != 0) {
        car_list_clear(ctx, &handle->modules);
        handle->modules = found;
    } else {
        // Nothing can show the data: the container stops asking for it.
        params->state_flags &= static_cast<uint16_t>(~STATE_HASH_VISUALISATION);
        car_list_clear(ctx, &found);
    }
    return 0;
}

void car_hvis_data(_KV_CALL_CTX_ *ctx, kcar_hash_handle *handle, const BYTE *data, DWORD length) {
    HandToModules(ctx, handle, data, length, false);
}

void car_hvis_hash(_KV_CALL_CTX_ *ctx, kcar_hash_handle *handle, const BYTE *value, DWORD length) {
    HandToModules(ctx, handle, value, length, true);
}

DWORD car_hvis_ask(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, kcar_hash_handle *handle) {
    if (handle == nullptr || handle->modules.count == 0) return kNotShown;
    const DWORD silent = container != nullptr && (container->acquireFlags & KCAR_OPEN_SILENT) != 0 ? 1 : 0;
    bool anySilent = false, anyNotShown = false;
    DWORD answer = kNotShown;
    for (car_list_node *node = handle->modules.first; node != nullptr; node = node->next) {
        answer = hvis_ask_user(static_cast<TSupSysContext_ *>(node->value), silent);
        if (answer == NTE_SILENT_CONTEXT)
            anySilent = true;
        else if (answer == kNotShown)
            anyNotShown = true;
        else
            break;
    }
    if (anySilent) return NTE_SILENT_CONTEXT;
    if (!anyNotShown) return answer;
    // Some module cannot show this data: the user decides whether to sign what was not shown.
    return ask_unknown_format(ctx, container != nullptr ? container->description : nullptr) == 0
               ? 0
               : SCARD_W_CANCELLED_BY_USER;
}

DWORD car_hvis_hash_doing_all(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params,
                              const BYTE *value, DWORD length) {
    kcar_hash_handle local{};
    car_list_init(&local.modules, FreeInstance);
    if (const DWORD rc = car_hvis_init(ctx, container, params, &local); rc != 0) return rc;
    DWORD rc = 0;
    if (local.modules.count != 0) {
        car_hvis_hash(ctx, &local, value, length);
        rc = local.modules.count == 0 ? kNotShown : car_hvis_ask(ctx, container, &local);
    }
    car_list_clear(ctx, &local.modules);
    return rc;
}

DWORD car_hvis_doing_all(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params,
                         kcar_hash_handle *handle, const BYTE *data, DWORD length) {
    if (const DWORD rc = car_hvis_init(ctx, container, params, handle); rc != 0) return rc;
    car_hvis_data(ctx, handle, data, length);
    return 0;
}

// ---- The card's hash --------------------------------------------------------------------------------------------

DWORD car_hash_init(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, ALG_ID algId,
                    TRdrHash_ **hash) {
    if (params == nullptr || hash == nullptr) return ERROR_INVALID_PARAMETER;
    return ReaderRounds(ctx, container, params, 0, [&](RoundEnd *) {
        *hash = nullptr;
        return rdr_crypt_hash_init(params->reader, algId, hash);
    });
}

DWORD car_hash_data(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, TRdrHash_ *hash,
                    const BYTE *data, DWORD length, uint64_t *taken) {
    if (params == nullptr || hash == nullptr || (data == nullptr && length != 0) || taken == nullptr)
        return ERROR_INVALID_PARAMETER;
    return ReaderRounds(ctx, container, params, 0, [&](RoundEnd *) {
        *taken = 0;
        return rdr_crypt_hash_data(params->reader, hash, data, length, taken);
    });
}

DWORD car_hash_getval(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, TRdrHash_ *hash,
                      BYTE *value, uint64_t *length) {
    if (params == nullptr || hash == nullptr || value == nullptr || length == nullptr) return ERROR_INVALID_PARAMETER;
    const uint64_t room = *length;
    return ReaderRounds(ctx, container, params, 0, [&](RoundEnd *) {
        *length = room;
        return rdr_crypt_hash_getval(params->reader, hash, value, length);
    });
}

DWORD car_hash_destroy(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, TRdrHash_ *hash) {
    if (params == nullptr || hash == nullptr) return ERROR_INVALID_PARAMETER;
    if (const DWORD rc = car_capture_reader(ctx, container, params); rc != 0) return rc;
    return rdr_crypt_hash_destroy(params->reader, hash);
}

// ---- The provider's entries ---------------------------------------------------------------------------------------

DWORD kcar_hash_init(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, void *carrier, ALG_ID algId, void **out) {
    auto *params = static_cast<current_params *>(carrier);
    if (ctx == nullptr || container == nullptr || out == nullptr || params == nullptr) return ERROR_INVALID_PARAMETER;
    if (const DWORD rc = ubi_mutex_lock(params->carrier_mutex); rc != 0) return rc;
    DWORD rc = 0;
    kcar_hash_handle *handle = nullptr;
    if ((params->fkc_flags & FKC_HASHES) == 0) {
        rc = NTE_NOT_SUPPORTED;
    } else if ((handle = static_cast<kcar_hash_handle *>(rAllocMemory(ctx, sizeof *handle, KV_POOL_DATA))) == nullptr) {
        rc = NTE_NO_MEMORY;
    } else {
        std::memset(handle, 0, sizeof *handle);
        car_list_init(&handle->modules, FreeInstance);
        if (WantsVisualisation(params)) rc = car_hvis_init(ctx, container, params, handle);
        if (rc == 0) rc = car_hash_init(ctx, container, params, algId, &handle->carrier);
        car_release_reader(params);
    }
    ubi_mutex_unlock(params->carrier_mutex);
    if (rc != 0 && handle != nullptr) {
        car_list_clear(ctx, &handle->modules);
        rFreeMemory(ctx, handle, KV_POOL_DATA);
        handle = nullptr;
    }
    if (rc == 0) *out = handle;
    return rc;
}

DWORD kcar_hash_data(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, void *carrier, void *carrierHash,
                     const BYTE *data, DWORD length) {
    auto *params = static_cast<current_params *>(carrier);
    auto *handle = static_cast<kcar_hash_handle *>(carrierHash);
    if (ctx == nullptr || params == nullptr || handle == nullptr || (data == nullptr && length != 0))
        return ERROR_INVALID_PARAMETER;
    if (const DWORD rc = ubi_mutex_lock(params->carrier_mutex); rc != 0) return rc;
    if (WantsVisualisation(params)) car_hvis_data(ctx, handle, data, length);
    DWORD rc = 0;
    if ((params->fkc_flags & FKC_HASHES) != 0) {
        uint64_t taken = 0;
        rc = car_hash_data(ctx, container, params, handle->carrier, data, length, &taken);
        car_release_reader(params);
        if (rc == 0 && taken < length) rc = NTE_FAIL;
    }
    ubi_mutex_unlock(params->carrier_mutex);
    return rc;
}

DWORD kcar_hash_check_hashval(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, void *carrier, void *carrierHash,
                              const BYTE *value, DWORD length) {
    auto *params = static_cast<current_params *>(carrier);
    auto *handle = static_cast<kcar_hash_handle *>(carrierHash);
    if (ctx == nullptr || params == nullptr || handle == nullptr || value == nullptr) return ERROR_INVALID_PARAMETER;
    if (const DWORD rc = ubi_mutex_lock(params->carrier_mutex); rc != 0) return rc;
    DWORD rc = 0;
    if (WantsVisualisation(params)) {
        car_hvis_hash(ctx, handle, value, length);
        rc = car_hvis_ask(ctx, container, handle);
    }
    if (rc == 0 && (params->fkc_flags & FKC_HASHES) != 0) {
        BYTE own[kHashValueMax];
        uint64_t ownLength = sizeof own;
        const DWORD read = car_hash_getval(ctx, container, params, handle->carrier, own, &ownLength);
        car_release_reader(params);
        // A value the card could not give (a declined display among them) is that failure, not a mismatch.
        if (read != 0)
            rc = read;
        else if (ownLength != length || std::memcmp(own, value, length) != 0)
            rc = NTE_BAD_HASH;
        zt::SecureWipe(own, sizeof own);
    }
    ubi_mutex_unlock(params->carrier_mutex);
    return rc;
}

DWORD kcar_hash_handle_destroy(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, void *carrier, void **carrierHash) {
    auto *params = static_cast<current_params *>(carrier);
    if (ctx == nullptr || params == nullptr || carrierHash == nullptr) return ERROR_INVALID_PARAMETER;
    auto *handle = static_cast<kcar_hash_handle *>(*carrierHash);
    if (handle == nullptr) return 0;
    car_list_clear(ctx, &handle->modules);
    DWORD rc = 0;
    if ((params->fkc_flags & FKC_HASHES) != 0 && handle->carrier != nullptr) {
        if ((rc = ubi_mutex_lock(params->carrier_mutex)) != 0) return rc;
        rc = car_hash_destroy(ctx, container, params, handle->carrier);
        car_release_reader(params);
        ubi_mutex_unlock(params->carrier_mutex);
    }
    rFreeMemory(ctx, handle, KV_POOL_DATA);
    *carrierHash = nullptr;
    return rc;
}
