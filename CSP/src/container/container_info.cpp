// What a container's header says beyond its keys: the part information of a split container.
#include <new>

#include <winapi/errors.h>

#include "carrier/carrier.h"
#include "keycontainer.h"

namespace {

constexpr int32_t kMaxParts = 65535;

}  // namespace

DWORD unpack_auth_params_nk(_KV_CALL_CTX_ *ctx, const BYTE *encoded, DWORD length, auth_params_nk **out) {
    if (out == nullptr) return NTE_BAD_KEYSET;
    *out = nullptr;
    if (encoded == nullptr || length == 0) return NTE_BAD_KEYSET;
    auto *record = static_cast<auth_params_nk *>(rAllocMemory(ctx, sizeof(auth_params_nk), KV_POOL_DATA));
    if (record == nullptr) return NTE_NO_MEMORY;
    new (record) auth_params_nk{};
    if (rtInitContext(&record->codec) != 0) {
        rFreeMemory(ctx, record, KV_POOL_DATA);
        return NTE_NO_MEMORY;
    }
    ASN1T_GostKeyPartInfo info{};
    const bool decoded = xd_setp(&record->codec, encoded, length) == 0 &&
                         asn1D_GostKeyPartInfo(&record->codec, &info, ASN1EXPL, 0) == 0;
    // K of N: at least one part is needed, never more than there are, and every part must be named.
    if (!decoded || info.partsThreshold <= 0 || info.partsThreshold > info.partsTotal || info.partsTotal > kMaxParts ||
        info.containers.n < static_cast<ASN1UINT>(info.partsTotal)) {
        free_auth_params_nk(ctx, record);
        return NTE_BAD_KEYSET;
    }
    record->parts_total = info.partsTotal;
    record->parts_threshold = info.partsThreshold;
    record->container_count = info.containers.n;
    record->containers = info.containers.elem;
    *out = record;
    return 0;
}

void free_auth_params_nk(_KV_CALL_CTX_ *ctx, auth_params_nk *params) {
    if (params == nullptr) return;
    rtFreeContext(&params->codec);
    rFreeMemory(ctx, params, KV_POOL_DATA);
}
