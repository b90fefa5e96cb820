// The container parameters of the provider that rest on the configuration alone: the container cache size
// (parameter 115), the enabled carrier types (217) and the password-cache positions (165).
#include <cstring>

#include <support/registry.h>
#include <winapi/errors.h>

#include "carrier/container_cache.h"
#include "carrier/context.h"
#include "carrier/open_container.h"
#include "container/configuration.h"
#include "provider/frame.h"

namespace {

constexpr char kParameters[] = "\\config\\parameters";
constexpr char kCached[] = "\\config\\parameters\\cached";
constexpr char kEnabledTypes[] = "\\config\\parameters\\EnabledCarrierTypes";
constexpr char kEnabledOperations[] = "\\config\\parameters\\EnabledOperationsForDisabledCarriers";
constexpr DWORD kAllTypes = 0xFFFFFFFFu;
constexpr DWORD kTypeBits = 7;
constexpr DWORD kOperationBits = 3;
constexpr DWORD kReadWrite = 3;
// The caller asks that the store be left alone: only the provider's context changes.
constexpr DWORD kContextOnly = 0x2000;

DWORD ReadWord(const char *path, DWORD absent) {
    long value = 0;
    return support_registry_get_long(path, &value) == 0 ? static_cast<DWORD>(value) : absent;
}

// The stored positions (five fields one nibble apart) packed into the internal form, nothing filled.
DWORD PackPositions(DWORD stored) {
    DWORD positions = 0;
    for (int i = 0; i < 5; ++i) positions |= ((stored >> (4 * i)) & 3) << (2 * i);
    return positions;
}

}  // namespace

void read_carrier_permissons(DWORD *types, DWORD *operations) {
    if (types != nullptr) *types = ReadWord(kEnabledTypes, kAllTypes) & kTypeBits;
    if (operations != nullptr) *operations = ReadWord(kEnabledOperations, 0) & kOperationBits;
}

BOOL kcar_cache_size_get(BYTE *record) {
    kcar_cache_size size{0, KCAR_CACHE_SIZE_MAX, 0};
    long value = 0;
    if (support_registry_get_long(kCached, &value) == 0 && value > 0)
        size.size = value > static_cast<long>(KCAR_CACHE_SIZE_MAX) ? KCAR_CACHE_SIZE_MAX : static_cast<DWORD>(value);
    support_registry_put_section(kParameters);
    DWORD access = kReadWrite;
    if (support_registry_check_access(kParameters, &access) == 0 && access == kReadWrite) size.writable = 1;
    if (record != nullptr) std::memcpy(record, &size, sizeof size);
    return TRUE;
}

BOOL kcar_cache_size_set(_KV_CALL_CTX_ *ctx, DWORD acquireFlags, void *context, const BYTE *record) {
    if (record == nullptr) return KVC_REFUSE(ctx, ERROR_INVALID_PARAMETER);
    kcar_cache_size size{};
    std::memcpy(&size.size, record, sizeof size.size);
    if (size.size > KCAR_CACHE_SIZE_MAX) return FALSE;
    if (support_registry_put_long(kCached, static_cast<long>(size.size)) != 0)
        return KVC_REFUSE(ctx, ERROR_INVALID_PARAMETER);
    if (context != nullptr)
        sync_current_params_cache_by_size(ctx, acquireFlags, static_cast<kcar_context *>(context), size.size);
    return TRUE;
}

BOOL kcar_get_carrier_types(_KV_CALL_CTX_ *ctx, BYTE *record) {
    kcar_carrier_types pair{};
    if (const DWORD rc = get_default_carrier_types(ctx, &pair.types, &pair.operations); rc != 0)
        return KVC_REFUSE(ctx, rc);
    if (record != nullptr) std::memcpy(record, &pair, sizeof pair);
    return TRUE;
}

BOOL kcar_set_carrier_types(_KV_CALL_CTX_ *ctx, const BYTE *record, DWORD flags) {
    if (record == nullptr) return KVC_REFUSE(ctx, ERROR_INVALID_PARAMETER);
    kcar_carrier_types pair{};
    std::memcpy(&pair, record, sizeof pair);
    pair.types &= kTypeBits;
    pair.operations &= kOperationBits;
    if ((flags & kContextOnly) == 0) {
        if (const DWORD rc = support_registry_put_long(kEnabledTypes, static_cast<long>(pair.types)); rc != 0)
            return KVC_REFUSE(ctx, rc);
        if (const DWORD rc = support_registry_put_long(kEnabledOperations, static_cast<long>(pair.operations)); rc != 0)
            return KVC_REFUSE(ctx, rc);
    }
    if (const DWORD rc = set_default_carrier_types(ctx, pair.types, pair.operations); rc != 0)
        return KVC_REFUSE(ctx, rc);
    return TRUE;
}

BOOL kcar_password_cache_get(_KV_CALL_CTX_ *ctx, void *record, DWORD openFlags, DWORD *out) {
    if (out == nullptr) return KVC_REFUSE(ctx, ERROR_INVALID_PARAMETER);
    auto *params = static_cast<current_params *>(record);
    DWORD positions = 0;
    if (params != nullptr) {
        if (const DWORD rc = ubi_mutex_lock(params->carrier_mutex); rc != 0) return KVC_REFUSE(ctx, rc);
        positions = params->auth_positions;
        ubi_mutex_unlock(params->carrier_mutex);
    } else if (zt::carrier::ContextOf(ctx) != nullptr) {
        get_start_auth_positions(ctx, openFlags, &positions);
    } else {
        // A provider that has not needed its carrier layer yet answers from the configuration store.
        positions = zt::carrier::StoredStartPositions(openFlags);
    }
    *out = zt::carrier::EncodeAuthPositions(positions);
    return TRUE;
}

BOOL kcar_password_cache_set(_KV_CALL_CTX_ *ctx, DWORD stored) {
    if (const DWORD rc = set_default_auth_positions(ctx, PackPositions(stored)); rc != 0) return KVC_REFUSE(ctx, rc);
    return TRUE;
}
