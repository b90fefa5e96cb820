// The carrier-layer context of a provider: its creation from the configuration store, its release, and the
// authentication positions, cache switch and carrier types it keeps for the rest of the layer.
#include <cstring>

#include <support/modules.h>
#include <support/registry.h>
#include <winapi/errors.h>

#include "carrier/container_cache.h"
#include "carrier/context.h"
#include "carrier/hashing.h"
#include "carrier/lists.h"
#include "carrier/open_container.h"
#include "carrier/password_cache.h"
#include "carrier/sespake.h"
#include "container/configuration.h"
#include "provider/csp.h"
#include "provider/kvtrace.h"

namespace {

constexpr char kCached[] = "\\config\\parameters\\cached";
constexpr char kCacheSlots[] = "\\config\\parameters\\dynamic_rdr_cache_size";
constexpr char kDynamicReaders[] = "\\config\\parameters\\dynamic_readers";
constexpr char kRefreshMs[] = "\\config\\parameters\\dynamic_rdr_refresh_ms";
constexpr char kCacheDisable[] = "\\config\\parameters\\ContainerCacheDisable";
constexpr char kAuthPositions[] = "\\config\\parameters\\AuthPositions";
constexpr char kFilterEnum[] = "\\config\\parameters\\FilterEnumByProviderType";
constexpr char kHeaderVersion[] = "\\config\\parameters\\DefaultLegacyHeaderVersion";
constexpr char kSelectOnDelete[] = "\\config\\Parameters\\show_select_window_on_delete";
constexpr char kPolicyCachePasswords[] = "\\policies\\Korvel\\CSP\\DisableCachePasswords";
constexpr char kCachePasswords[] = "\\config\\Parameters\\DisableCachePasswords";
constexpr char kPolicySavedPasswords[] = "\\policies\\Korvel\\CSP\\DisableSavedPasswords";
constexpr char kSavedPasswords[] = "\\config\\Parameters\\DisableSavedPasswords";
constexpr char kPreferSespake[] = "\\config\\parameters\\DefaultPreferSESPAKEParams";
constexpr char kBannedSespake[] = "\\config\\parameters\\BannedSESPAKEParams";
constexpr char kPasswordRetry[] = "\\global\\password_retry";

constexpr uint64_t kDefaultSlots = 10;
constexpr long kMaxSlots = 1024;
constexpr int32_t kDefaultRefreshMicroseconds = 100000;
constexpr long kMaxRefreshMs = 3600000;
constexpr DWORD kDefaultPositions = 0x3DE;
constexpr DWORD kMachinePositions = 0x29A;
constexpr DWORD kPositionBits = 0x3FF;
constexpr DWORD kDefaultRetries = 5;

// A number of the store when present and inside [low, high].
bool ReadInRange(const char *path, long low, long high, long *value) {
    long read = 0;
    if (support_registry_get_long(path, &read) != 0 || read < low || read > high) return false;
    *value = read;
    return true;
}

// A boolean of the store: 0 or 1, or -1 when it cannot be read.
int ReadFlag(const char *path) {
    DWORD flag = 0;
    if (support_registry_get_bool(path, &flag) != 0) return -1;
    return flag != 0 ? 1 : 0;
}

// The policy's value when it can be read, else the configuration's, else 0.
DWORD ReadPolicyFlag(const char *policy, const char *configuration) {
    int flag = ReadFlag(policy);
    if (flag < 0) flag = ReadFlag(configuration);
    return flag > 0 ? 1 : 0;
}

// One field of the internal form: kind order 0x30, 0x20, 0x10, 0x40, 0x50 at bits 0, 2, 4, 6, 8.
DWORD Field(DWORD positions, int index) { return (positions >> (2 * index)) & 3; }
DWORD WithField(DWORD positions, int index, DWORD value) {
    return (positions & ~(3u << (2 * index))) | ((value & 3) << (2 * index));
}

// Every thing the context owns goes, in the order that no cache outlives its lock and no reader list outlives
// its slot mutex.
void Release(_KV_CALL_CTX_ *ctx, kcar_context *context) {
    clear_password_cache(ctx, context);
    KvC_RWLOCK_DESTROY(ctx, &context->password_cache_lock);
    clear_sm_cache(ctx, context);
    KvC_RWLOCK_DESTROY(ctx, &context->sm_cache_lock);
    if (context->password_cache_key != nullptr && context->password_cache_key_destroy != nullptr)
        context->password_cache_key_destroy(ctx, context->password_cache_key);
    context->password_cache_key = nullptr;
    pthread_mutex_destroy(&context->password_key_mutex);
    car_tree_clear(ctx, &context->params_cache);
    car_tree_clear(ctx, &context->uncreated_names);
    KvC_RWLOCK_DESTROY(ctx, &context->params_cache_lock);
    KvC_RWLOCK_DESTROY(ctx, &context->config_lock);
    list_done(&context->prefer_sespake_params);
    list_done(&context->banned_sespake_params);
    pthread_mutex_lock(&context->rdr_mutex);
    for (uint64_t i = 0; i < context->rdr_cache_size; ++i) {
        if (context->rdr_cache[i].modules != nullptr) supsys_unregister_all(context->rdr_cache[i].modules, 1);
        context->rdr_cache[i].modules = nullptr;
    }
    rFreeMemory(ctx, context->rdr_cache, KV_POOL_DATA);
    context->rdr_cache = nullptr;
    context->rdr_cache_size = 0;
    pthread_mutex_unlock(&context->rdr_mutex);
    pthread_mutex_destroy(&context->rdr_mutex);
    if (context->hvis_modules != nullptr) supsys_unregister_all(context->hvis_modules, 1);
    context->hvis_modules = nullptr;
    rFreeMemory(ctx, context, KV_POOL_DATA);
}

// Steps 5 to 21 of the creation, after the record and its slot mutex exist; 0 or the code of the failing step.
DWORD ReadConfiguration(_KV_CALL_CTX_ *ctx, kcar_context *context) {
    long value = 0;
    context->rdr_cache_size =
        ReadInRange(kCacheSlots, 0, kMaxSlots, &value) ? static_cast<uint64_t>(value) : kDefaultSlots;
    if (context->rdr_cache_size != 0) {
        context->rdr_cache =
            static_cast<rdr_list *>(rAllocMemory(ctx, context->rdr_cache_size * sizeof(rdr_list), KV_POOL_DATA));
        if (context->rdr_cache == nullptr) {
            context->rdr_cache_size = 0;
            return NTE_NO_MEMORY;
        }
    }
    context->dynamic_readers = ReadInRange(kDynamicReaders, 0, 1, &value) ? static_cast<DWORD>(value) : 0;
    context->rdr_refresh_interval = {0, kDefaultRefreshMicroseconds};
    if (ReadInRange(kRefreshMs, 0, kMaxRefreshMs, &value))
        context->rdr_refresh_interval = {value / 1000, static_cast<int32_t>(value % 1000) * 1000};
    context->cache_disabled = ReadInRange(kCacheDisable, 1, 1, &value) ? 1 : 0;
    if (support_registry_get_long(kAuthPositions, &value) != 0)
        context->auth_positions = kDefaultPositions;
    else
        context->auth_positions = static_cast<uint16_t>(zt::carrier::DecodeAuthPositions(static_cast<DWORD>(value)));
    const int filter = ReadFlag(kFilterEnum);
    context->filter_enum_by_provider_type = filter < 0 ? 2 : static_cast<DWORD>(filter);
    context->default_header_version =
        ReadInRange(kHeaderVersion, 2, 4, &value) && value != 3 ? static_cast<DWORD>(value) : 2;
    context->show_select_window_on_delete = ReadFlag(kSelectOnDelete) > 0 ? 1 : 0;
    context->disable_cache_passwords = ReadPolicyFlag(kPolicyCachePasswords, kCachePasswords);
    // The cache's failure is acted on only after the saved-password switch is read.
    const DWORD cache = init_current_params_cache(ctx, context);
    context->disable_saved_passwords = ReadPolicyFlag(kPolicySavedPasswords, kSavedPasswords);
    if (cache != 0) return cache;
    if (const DWORD rc = ReadSMList(ctx, kPreferSespake, &context->prefer_sespake_params); rc != 0) return rc;
    if (const DWORD rc = ReadSMList(ctx, kBannedSespake, &context->banned_sespake_params); rc != 0) return rc;
    read_carrier_permissons(&context->enabled_carrier_types, &context->enabled_ops_for_disabled_carriers);
    if (const DWORD rc = InitPassStack(ctx, context); rc != 0) return rc;
    init_sm_cache(ctx, context);
    if (!KvC_RWLOCK_INIT(ctx, &context->config_lock, ctx->provider->usePlatformLocks)) {
        const DWORD rc = rGetLastError(ctx);
        return rc != 0 ? rc : NTE_FAIL;
    }
    context->password_retry = ReadInRange(kPasswordRetry, 1, 254, &value) ? static_cast<DWORD>(value) : kDefaultRetries;
    if (const DWORD rc = hvis_register_start(&context->hvis_modules); rc != 0) return rc;
    return supsys_register_all(context->hvis_modules);
}

}  // namespace

namespace zt::carrier {

kcar_context *ContextOf(_KV_CALL_CTX_ *ctx) {
    if (ctx == nullptr || ctx->provider == nullptr) return nullptr;
    return static_cast<kcar_context *>(ctx->provider->kcar_context);
}

DWORD FillAuthPositions(DWORD positions) {
    constexpr DWORD kEmptyFill[] = {2, 3, 1, 3, 3};
    for (int i = 0; i < 5; ++i)
        if (Field(positions, i) == 0) positions = WithField(positions, i, kEmptyFill[i]);
    return positions;
}

DWORD DecodeAuthPositions(DWORD stored) {
    DWORD positions = 0;
    for (int i = 0; i < 5; ++i) positions = WithField(positions, i, (stored >> (4 * i)) & 3);
    positions = FillAuthPositions(positions);
    if (Field(positions, 2) == 3) positions = WithField(positions, 2, 2);
    if (Field(positions, 0) == 1) positions = WithField(positions, 0, 2);
    return positions;
}

DWORD StartPositions(DWORD positions, bool cacheDisabled, DWORD openFlags) {
    if ((openFlags & (KCAR_OPEN_NO_CACHE | KCAR_OPEN_NO_PASSWORD_CACHE)) != 0 || cacheDisabled) {
        for (int i = 0; i < 5; ++i)
            if (Field(positions, i) == 3) positions = WithField(positions, i, 2);
    }
    if ((openFlags & KCAR_OPEN_MACHINE_KEYSET) != 0) positions = (positions & ~kPositionBits) | kMachinePositions;
    return positions & 0xFFFF;
}

DWORD StoredStartPositions(DWORD openFlags) {
    long value = 0;
    const DWORD positions = support_registry_get_long(kAuthPositions, &value) == 0
                                ? DecodeAuthPositions(static_cast<DWORD>(value))
                                : kDefaultPositions;
    return StartPositions(positions, ReadInRange(kCacheDisable, 1, 1, &value), openFlags);
}

DWORD EncodeAuthPositions(DWORD positions) {
    DWORD stored = 0;
    for (int i = 0; i < 5; ++i) stored |= Field(positions, i) << (4 * i);
    return stored;
}

}  // namespace zt::carrier

void *kcar_init(_KV_CALL_CTX_ *ctx) {
    // The support runtime loads nothing by name on this platform, so there is no library step to run first.
    auto *context = static_cast<kcar_context *>(rAllocMemory(ctx, sizeof(kcar_context), KV_POOL_DATA));
    if (context == nullptr) {
        rSetLastError(ctx, NTE_NO_MEMORY);
        return nullptr;
    }
    kcar_cache_size size{};
    kcar_cache_size_get(reinterpret_cast<BYTE *>(&size));
    context->params_cache_capacity = size.size;
    if (pthread_mutex_init(&context->rdr_mutex, nullptr) != 0) {
        rFreeMemory(ctx, context, KV_POOL_DATA);
        rSetLastError(ctx, NTE_FAIL);
        return nullptr;
    }
    if (const DWORD rc = ReadConfiguration(ctx, context); rc != 0) {
        KVC_TRACE_ERROR(ctx, "kcar_init fail (0x%lx)", static_cast<unsigned long>(rc));
        Release(ctx, context);
        rSetLastError(ctx, rc);
        return nullptr;
    }
    return context;
}

void kcar_done(_KV_CALL_CTX_ *ctx, void *context) {
    if (context != nullptr) Release(ctx, static_cast<kcar_context *>(context));
}

DWORD set_default_auth_positions(_KV_CALL_CTX_ *ctx, DWORD value) {
    const DWORD positions = zt::carrier::FillAuthPositions(value);
    if (Field(positions, 2) == 3 || Field(positions, 0) == 1) return NTE_BAD_DATA;
    const long stored = static_cast<long>(zt::carrier::EncodeAuthPositions(positions));
    if (const DWORD rc = support_registry_put_long(kAuthPositions, stored); rc != 0) return rc;
    kcar_context *context = zt::carrier::ContextOf(ctx);
    // Without a context the store alone holds the positions; the context made next reads them from there.
    if (context == nullptr) return 0;
    if (!KvC_RWLOCK_WRLOCK(ctx, &context->config_lock)) return rGetLastError(ctx);
    context->auth_positions = static_cast<uint16_t>(positions);
    context->auth_positions_high = static_cast<uint16_t>(value >> 16);
    KvC_RWLOCK_UNLOCK(ctx, &context->config_lock);
    return 0;
}

void get_start_auth_positions(_KV_CALL_CTX_ *ctx, DWORD openFlags, DWORD *out) {
    kcar_context *context = zt::carrier::ContextOf(ctx);
    if (context == nullptr || out == nullptr || !KvC_RWLOCK_RDLOCK(ctx, &context->config_lock)) return;
    const DWORD positions = context->auth_positions;
    const DWORD high = context->auth_positions_high;
    const bool noCache = context->cache_disabled != 0;
    KvC_RWLOCK_UNLOCK(ctx, &context->config_lock);
    *out = zt::carrier::StartPositions(positions, noCache, openFlags) | (high << 16);
}

void get_cache_enable_flag(_KV_CALL_CTX_ *ctx, DWORD openFlags, DWORD *enabled) {
    kcar_context *context = zt::carrier::ContextOf(ctx);
    if (enabled == nullptr) return;
    *enabled = (openFlags & KCAR_OPEN_NO_CACHE) == 0 && context != nullptr && context->cache_disabled == 0 ? 1 : 0;
}

DWORD get_default_carrier_types(_KV_CALL_CTX_ *ctx, DWORD *types, DWORD *operations) {
    kcar_context *context = zt::carrier::ContextOf(ctx);
    if (context == nullptr) {
        read_carrier_permissons(types, operations);
        return 0;
    }
    if (!KvC_RWLOCK_RDLOCK(ctx, &context->config_lock)) return NTE_FAIL;
    if (types != nullptr) *types = context->enabled_carrier_types;
    if (operations != nullptr) *operations = context->enabled_ops_for_disabled_carriers;
    KvC_RWLOCK_UNLOCK(ctx, &context->config_lock);
    return 0;
}

DWORD set_default_carrier_types(_KV_CALL_CTX_ *ctx, DWORD types, DWORD operations) {
    kcar_context *context = zt::carrier::ContextOf(ctx);
    if (context == nullptr) return 0;
    if (!KvC_RWLOCK_WRLOCK(ctx, &context->config_lock)) return NTE_FAIL;
    context->enabled_carrier_types = types;
    context->enabled_ops_for_disabled_carriers = operations;
    KvC_RWLOCK_UNLOCK(ctx, &context->config_lock);
    return 0;
}
