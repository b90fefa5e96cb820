// The lists of SESPAKE parameter-set ids: the configured preferred and banned lists, the working lists made
// from them, and the choice of a parameter set that the card offers.
#include <cstdlib>
#include <cstring>
#include <iterator>

#include <support/registry.h>
#include <winapi/errors.h>

#include "carrier/context.h"
#include "carrier/sespake.h"
#include "container/curve_maps.h"

namespace {

constexpr DWORD kKnownIds[] = {1, 2, 3, 4, 9, 10, 11, 12, 13, 14, 15};
constexpr DWORD kPreferredFkc[] = {11, 9, 10, 4, 2};
constexpr DWORD kPreferred[] = {9, 10, 11, 2};

bool Known(DWORD id) {
    for (DWORD known : kKnownIds)
        if (known == id) return true;
    return false;
}

bool Contains(const kcar_id_list *list, DWORD id) {
    if (list == nullptr) return false;
    for (uint64_t i = 0; i < list->count; ++i)
        if (list->ids[i] == id) return true;
    return false;
}

// An owned copy of count ids; the working lists are always copies, so that list_done frees any of them.
DWORD CopyIds(const DWORD *ids, uint64_t count, kcar_id_list *out) {
    *out = {nullptr, 0};
    if (count == 0) return 0;
    out->ids = static_cast<DWORD *>(std::malloc(count * sizeof(DWORD)));
    if (out->ids == nullptr) return NTE_NO_MEMORY;
    std::memcpy(out->ids, ids, count * sizeof(DWORD));
    out->count = count;
    return 0;
}

// An id the card offers that is not banned and names a parameter set of the provider.
bool Usable(_KV_CALL_CTX_ *ctx, DWORD id, const kcar_id_list *banned, CRYPT_PARAMS **params) {
    if (Contains(banned, id)) return false;
    CRYPT_PARAMS *found = IDg_2_LPCRYPT_PARAMS(ctx, id, 0);
    if (found == nullptr) return false;
    *params = found;
    return true;
}

}  // namespace

DWORD ReadSMList(_KV_CALL_CTX_ *, const char *path, kcar_id_list *list) {
    *list = {nullptr, 0};
    DWORD length = 0;
    if (support_registry_get_hex(path, &length, nullptr) != 0 || length == 0) return 0;
    auto *bytes = static_cast<BYTE *>(std::malloc(length));
    if (bytes == nullptr) return NTE_NO_MEMORY;
    DWORD read = length;
    if (support_registry_get_hex(path, &read, bytes) != 0) {
        std::free(bytes);
        return NTE_FAIL;
    }
    for (DWORD i = 0; i < read; ++i) {
        if (!Known(bytes[i])) {
            // One unknown id makes the whole configured list void.
            std::free(bytes);
            return 0;
        }
    }
    auto *ids = static_cast<DWORD *>(std::malloc(read * sizeof(DWORD)));
    if (ids == nullptr) {
        std::free(bytes);
        return NTE_NO_MEMORY;
    }
    for (DWORD i = 0; i < read; ++i) ids[i] = bytes[i];
    std::free(bytes);
    *list = {ids, read};
    return 0;
}

DWORD init_prefer_list(kcar_context *context, kcar_id_list *list, DWORD fkc) {
    if (context != nullptr && context->prefer_sespake_params.count != 0)
        return CopyIds(context->prefer_sespake_params.ids, context->prefer_sespake_params.count, list);
    if (fkc != 0) return CopyIds(kPreferredFkc, std::size(kPreferredFkc), list);
    return CopyIds(kPreferred, std::size(kPreferred), list);
}

DWORD init_ban_list(kcar_context *context, kcar_id_list *list) {
    if (context == nullptr) {
        *list = {nullptr, 0};
        return 0;
    }
    return CopyIds(context->banned_sespake_params.ids, context->banned_sespake_params.count, list);
}

void list_done(kcar_id_list *list) {
    if (list == nullptr) return;
    std::free(list->ids);
    *list = {nullptr, 0};
}

DWORD find_suitable_id(_KV_CALL_CTX_ *ctx, const kcar_id_list *preferred, const kcar_id_list *banned,
                       const kcar_id_list *card, CRYPT_PARAMS **params) {
    if (preferred != nullptr) {
        for (uint64_t i = 0; i < preferred->count; ++i) {
            const DWORD id = preferred->ids[i];
            if (Contains(card, id) && Usable(ctx, id, banned, params)) return 0;
        }
    }
    if (card != nullptr) {
        for (uint64_t i = 0; i < card->count; ++i)
            if (Usable(ctx, card->ids[i], banned, params)) return 0;
    }
    return SCARD_E_CARD_UNSUPPORTED;
}
