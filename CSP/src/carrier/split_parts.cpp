// The parts of a split container as the carrier layer keeps them: the list of open part records and their shares,
// finding a part by its container name, the part information written into the header, and its report.
#include <cstring>
#include <new>

#include <gost/keymaterial.h>
#include <winapi/errors.h>

#include "carrier/layer.h"
#include "carrier/names.h"
#include "carrier/open_container.h"
#include "carrier/split_parts.h"
#include "container/container_info.h"
#include "container/open_close.h"
#include "keycontainer.h"

namespace {

constexpr size_t kPartNameBuffer = 4096;
constexpr DWORD kInfoKind = 2;
constexpr DWORD kInfoFixed = 15;  // the 8 bytes before the names and room the report keeps besides them

template <typename T>
T *AllocArray(_KV_CALL_CTX_ *ctx, int32_t count) {
    auto *array = static_cast<T *>(rAllocMemory(ctx, sizeof(T) * static_cast<uint64_t>(count), KV_POOL_DATA));
    if (array != nullptr) std::memset(array, 0, sizeof(T) * static_cast<uint64_t>(count));
    return array;
}

void DestroyShares(_KV_CALL_CTX_ *ctx, KeyMaterial **shares, int32_t count) {
    if (shares == nullptr) return;
    for (int32_t i = 0; i < count; ++i) DestroyKeyMaterial(ctx, shares[i]);
    rFreeMemory(ctx, shares, KV_POOL_DATA);
}

const char *PartName(const auth_params_nk *info, int32_t index) {
    const char *name = static_cast<uint32_t>(index) < info->container_count ? info->containers[index] : nullptr;
    return name != nullptr ? name : "";
}

void PutWord(BYTE *at, DWORD value) {
    at[0] = static_cast<BYTE>(value);
    at[1] = static_cast<BYTE>(value >> 8);
}

}  // namespace

carrier_part_of *carrier_part_of_new(_KV_CALL_CTX_ *ctx, int32_t count, int32_t threshold) {
    if (count <= 0) return nullptr;
    auto *list = AllocArray<carrier_part_of>(ctx, 1);
    if (list == nullptr) return nullptr;
    list->count = count;
    list->threshold = threshold;
    list->part_params = AllocArray<current_params *>(ctx, count);
    list->merged = AllocArray<BYTE>(ctx, count);
    if (list->part_params == nullptr || list->merged == nullptr) {
        carrier_part_of_free(ctx, nullptr, list);
        return nullptr;
    }
    return list;
}

void carrier_part_of_free(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, carrier_part_of *parts) {
    if (parts == nullptr) return;
    if (parts->part_params != nullptr) {
        for (int32_t i = 0; i < parts->count; ++i)
            if (parts->part_params[i] != nullptr) close_carrier_with_cache(ctx, container, parts->part_params[i]);
        rFreeMemory(ctx, parts->part_params, KV_POOL_DATA);
    }
    DestroyShares(ctx, parts->shares_exchange, parts->count);
    DestroyShares(ctx, parts->shares_signature, parts->count);
    if (parts->merged != nullptr) rFreeMemory(ctx, parts->merged, KV_POOL_DATA);
    rFreeMemory(ctx, parts, KV_POOL_DATA);
}

int32_t found_part(_KV_CALL_CTX_ *ctx, const auth_params_nk *info, current_params *record, int32_t count) {
    if (info == nullptr || record == nullptr || count <= 0) return -1;
    char *name = static_cast<char *>(rAllocMemory(ctx, kPartNameBuffer, KV_POOL_DATA));
    if (name == nullptr) return -1;
    DWORD length = kPartNameBuffer;
    int32_t found = -1;
    if (kcar_get_container_name(ctx, record, &length, name) && length != 0 && length <= kPartNameBuffer) {
        name[length - 1] = '\0';
        // Byte for byte: two names that differ only in case are two containers.
        for (int32_t i = 0; i < count && found == -1; ++i)
            if (std::strcmp(PartName(info, i), name) == 0) found = i;
    }
    rFreeMemory(ctx, name, KV_POOL_DATA);
    return found;
}

void reorder_parts(_KV_CALL_CTX_ *ctx, carrier_part_of *fresh, carrier_part_of *old, const auth_params_nk *info) {
    if (fresh == nullptr || old == nullptr || info == nullptr) return;
    for (int32_t i = 0; i < old->count; ++i) {
        current_params *record = old->part_params[i];
        if (record == nullptr) continue;
        const int32_t index = found_part(ctx, info, record, fresh->count);
        if (index < 0 || fresh->part_params[index] != nullptr) continue;
        fresh->part_params[index] = record;
        old->part_params[i] = nullptr;
    }
}

DWORD pack_part_of(_KV_CALL_CTX_ *ctx, ASN1CTXT *codec, const carrier_part_of *parts, ASN1T_GostKeyPartInfo *out) {
    if (codec == nullptr || parts == nullptr || out == nullptr || parts->count <= 0) return ERROR_INVALID_PARAMETER;
    out->partsTotal = parts->count;
    out->partsThreshold = parts->threshold;
    out->containers.n = static_cast<ASN1UINT>(parts->count);
    auto **names = static_cast<const char **>(rtMemHeapAllocZ(codec, sizeof(char *) * parts->count));
    if (names == nullptr) return NTE_NO_MEMORY;
    out->containers.elem = names;
    for (int32_t i = 0; i < parts->count; ++i) {
        current_params *record = parts->part_params[i];
        DWORD length = 0;
        rSetLastError(ctx, 0);
        if (!kcar_get_container_name(ctx, record, &length, nullptr))
            return zt::carrier::LastErrorOr(ctx, NTE_BAD_KEY_STATE);
        auto *name = static_cast<char *>(rtMemHeapAllocZ(codec, length + 1));
        if (name == nullptr) return NTE_NO_MEMORY;
        if (!kcar_get_container_name(ctx, record, &length, name))
            return zt::carrier::LastErrorOr(ctx, NTE_BAD_KEY_STATE);
        names[i] = name;
    }
    return 0;
}

DWORD kv_make_auth_params_nk(_KV_CALL_CTX_ *ctx, carrier_part_of *parts, auth_params_nk **out) {
    if (out == nullptr) return ERROR_INVALID_PARAMETER;
    *out = nullptr;
    auto *record = static_cast<auth_params_nk *>(rAllocMemory(ctx, sizeof(auth_params_nk), KV_POOL_DATA));
    if (record == nullptr) return NTE_NO_MEMORY;
    std::memset(record, 0, sizeof *record);
    if (rtInitContext(&record->codec) != 0) {
        rFreeMemory(ctx, record, KV_POOL_DATA);
        return NTE_NO_MEMORY;
    }
    ASN1T_GostKeyPartInfo info{};
    if (const DWORD rc = pack_part_of(ctx, &record->codec, parts, &info); rc != 0) {
        free_auth_params_nk(ctx, record);
        return rc;
    }
    record->parts_total = info.partsTotal;
    record->parts_threshold = info.partsThreshold;
    record->container_count = info.containers.n;
    record->containers = info.containers.elem;
    *out = record;
    return 0;
}

DWORD nk_info(const auth_params_nk *info, DWORD *size, BYTE *buffer) {
    if (info == nullptr || size == nullptr) return ERROR_INVALID_PARAMETER;
    uint64_t needed = kInfoFixed;
    for (int32_t i = 0; i < info->parts_total; ++i) needed += std::strlen(PartName(info, i)) + 1;
    if (needed > 0xFFFFFFFFu) return ERROR_INVALID_PARAMETER;
    if (buffer == nullptr) {
        *size = static_cast<DWORD>(needed);
        return 0;
    }
    if (*size >= kInfoFixed) {
        buffer[0] = static_cast<BYTE>(kInfoKind);
        PutWord(buffer + 4, static_cast<DWORD>(info->parts_total));
        PutWord(buffer + 6, static_cast<DWORD>(info->parts_threshold));
        if (*size >= needed) {
            size_t at = 8;
            for (int32_t i = 0; i < info->parts_total; ++i) {
                const char *name = PartName(info, i);
                const size_t length = std::strlen(name) + 1;
                std::memcpy(buffer + at, name, length);
                at += length;
            }
            return 0;
        }
    }
    *size = static_cast<DWORD>(needed);
    return ERROR_MORE_DATA;
}
