// The reader lists of the carrier-layer context: slots of registered reader modules handed out to openers,
// registered on first use and registered again when they have gone stale.
#include <support/modules.h>
#include <support/rdr.h>
#include <support/rdrlist.h>
#include <winapi/errors.h>

#include "carrier/context.h"
#include "carrier/open_container.h"
#include "provider/kvtrace.h"

namespace {

// The refresh pass of a stale list: re-read the key-device section and register what is new.
constexpr DWORD kRefreshOptions = SUPSYS_REGISTER_STRICT | SUPSYS_REGISTER_REFRESH;

bool InArray(const kcar_context *context, const rdr_list *list) {
    return context->rdr_cache != nullptr && list >= context->rdr_cache &&
           list < context->rdr_cache + context->rdr_cache_size;
}

void SetExpiry(rdr_list *list, const TSupportTime_ *interval) {
    TSupportTime_ now{};
    support_gettimeofday(&now);
    support_time_add(&now, interval, &list->expires);
}

void FreeTemporary(_KV_CALL_CTX_ *ctx, rdr_list *list) {
    if (list->modules != nullptr) supsys_unregister_all(list->modules, 1);
    rFreeMemory(ctx, list, KV_POOL_DATA);
}

}  // namespace

namespace zt::carrier {

BOOL CloseReaderList(_KV_CALL_CTX_ *ctx, rdr_list *list) {
    kcar_context *context = ContextOf(ctx);
    if (context == nullptr || list == nullptr) return FALSE;
    pthread_mutex_lock(&context->rdr_mutex);
    BOOL given = TRUE;
    if (context->dynamic_readers == 0) {
        given = TRUE;
    } else if (InArray(context, list)) {
        given = list->busy != 0 ? TRUE : FALSE;
        list->busy = 0;
    } else {
        FreeTemporary(ctx, list);
    }
    pthread_mutex_unlock(&context->rdr_mutex);
    return given;
}

}  // namespace zt::carrier

BOOL kcar_refresh_rdr_list(_KV_CALL_CTX_ *ctx, rdr_list *list) {
    kcar_context *context = zt::carrier::ContextOf(ctx);
    if (context == nullptr || list == nullptr) {
        rSetLastError(ctx, ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    TSupportTime_ now{};
    support_gettimeofday(&now);
    int later = 0;
    support_time_sub(&now, &list->expires, nullptr, &later);
    if (later <= 0 || context->dynamic_readers != 1) return TRUE;
    if (supsys_register_all_ext(list->modules, kRefreshOptions) != 0) {
        KVC_TRACE_ERROR(ctx, " supsys_register_all_ext fail");
        rSetLastError(ctx, NTE_PROVIDER_DLL_FAIL);
        return FALSE;
    }
    SetExpiry(list, &context->rdr_refresh_interval);
    return TRUE;
}

DWORD get_fullfilled_rdr_list(_KV_CALL_CTX_ *ctx, const TSupportTime_ *interval, rdr_list *list) {
    if (list->modules != nullptr) {
        if (kcar_refresh_rdr_list(ctx, list)) return 0;
        return rGetLastError(ctx);
    }
    if (rdr_register_start(&list->modules) != 0) {
        list->modules = nullptr;
        return NTE_PROVIDER_DLL_FAIL;
    }
    if (supsys_register_all(list->modules) != 0) {
        supsys_unregister_all(list->modules, 1);
        list->modules = nullptr;
        return NTE_PROVIDER_DLL_FAIL;
    }
    SetExpiry(list, interval);
    return 0;
}

DWORD kcar_open_rdr_list(_KV_CALL_CTX_ *ctx, void **out) {
    kcar_context *context = zt::carrier::ContextOf(ctx);
    if (context == nullptr || out == nullptr) return ERROR_INVALID_PARAMETER;
    *out = nullptr;
    if (context->dynamic_readers == 0) {
        // The one shared list is filled and refreshed under the mutex, so that it is registered only once.
        if (context->rdr_cache_size == 0) return ERROR_INVALID_PARAMETER;
        pthread_mutex_lock(&context->rdr_mutex);
        const DWORD rc = get_fullfilled_rdr_list(ctx, &context->rdr_refresh_interval, &context->rdr_cache[0]);
        pthread_mutex_unlock(&context->rdr_mutex);
        if (rc == 0) *out = &context->rdr_cache[0];
        return rc;
    }
    rdr_list *list = nullptr;
    pthread_mutex_lock(&context->rdr_mutex);
    for (uint64_t i = 0; i < context->rdr_cache_size && list == nullptr; ++i) {
        if (context->rdr_cache[i].busy == 0) {
            list = &context->rdr_cache[i];
            list->busy = 1;
        }
    }
    pthread_mutex_unlock(&context->rdr_mutex);
    const bool temporary = list == nullptr;
    if (temporary) {
        list = static_cast<rdr_list *>(rAllocMemory(ctx, sizeof(rdr_list), KV_POOL_DATA));
        if (list == nullptr) return NTE_NO_MEMORY;
    }
    const DWORD rc = get_fullfilled_rdr_list(ctx, &context->rdr_refresh_interval, list);
    if (rc != 0) {
        if (temporary) {
            FreeTemporary(ctx, list);
        } else {
            pthread_mutex_lock(&context->rdr_mutex);
            list->busy = 0;
            pthread_mutex_unlock(&context->rdr_mutex);
        }
        return rc;
    }
    *out = list;
    return 0;
}

void kcar_close_rdr_list(_KV_CALL_CTX_ *ctx, void *list) {
    zt::carrier::CloseReaderList(ctx, static_cast<rdr_list *>(list));
}

BOOL kcar_get_refreshed_rdr_list(_KV_CALL_CTX_ *ctx, void *record, void **out) {
    if (out == nullptr) return FALSE;
    *out = nullptr;
    auto *params = static_cast<current_params *>(record);
    if (params == nullptr || params->rdr_list == nullptr) return FALSE;
    if (!kcar_refresh_rdr_list(ctx, params->rdr_list)) return FALSE;
    *out = params->rdr_list;
    return TRUE;
}
