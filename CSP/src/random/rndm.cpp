// The random-source class of the plug-in dispatcher: its list table, the module questions (read, type,
// level) and the choice of a source by its type bits.
#include <algorithm>
#include <cstring>
#include <iterator>
#include <string>

#include <support/levellist.h>
#include <support/modules.h>
#include <support/registry.h>
#include <winapi/errors.h>

#include "random/bio.h"
#include "random/module_answers.h"
#include "random/rndm.h"
#include "random/seedfiles.h"

namespace {

constexpr char kBasePath[] = RNDM_CONFIG_PATH;
const TSupSysIdsRow_ RNDM_IDS_BASE[] = {{4, 0x5200, 0}, {0x3C, 0x400, 0}};

DWORD rndm_info_ids(void *, void *block) {
    if (block == nullptr) return ERROR_INVALID_PARAMETER;
    auto *ids = static_cast<TSupSysIdsBlock_ *>(block);
    ids->count = std::size(RNDM_IDS_BASE);
    ids->rows = RNDM_IDS_BASE;
    return 0;
}

DWORD rndm_info_base_path(void *, void *block) { return supsys_answer_base_path(block, kBasePath); }
DWORD rndm_msi_title(void *, void *block) { return supsys_answer_text(block, "rndm"); }
DWORD rndm_prefix_name(void *, void *block) { return supsys_answer_text(block, "_rndm_get_table"); }
DWORD rndm_group_name(void *, void *block) { return supsys_answer_text(block, "_rndm_get_group_table"); }

constexpr TSupSysFunction_ kFunctions[] = {
    {SUPSYS_FUN_INFO_IDS, rndm_info_ids},
    {SUPSYS_FUN_LIST_BASE_PATH, rndm_info_base_path},
    {SUPSYS_FUN_LIST_MSI_TITLE, rndm_msi_title},
    {SUPSYS_FUN_LIST_PREFIX_NAME, rndm_prefix_name},
    {SUPSYS_FUN_LIST_GROUP_NAME, rndm_group_name},
    {SUPSYS_FUN_ITEM_ALLOC, supsys_level_alloc_item},
    {SUPSYS_FUN_ITEM_FREE, supsys_level_free_item},
    {SUPSYS_FUN_ITEM_DUP, supsys_level_dup_item},
    {SUPSYS_FUN_ITEM_COMPARE, supsys_level_compare_item},
    {SUPSYS_FUN_ITEM_GET_FUN, supsys_level_get_fun},
    {SUPSYS_FUN_ITEM_FREE_FUN, supsys_level_free_fun},
    {SUPSYS_FUN_LIST_VERSION, supsys_level_version},
};
static_assert(supsys_table_sorted(kFunctions), "the dispatcher searches sorted tables");

struct MaskFilter {
    DWORD mask;
    DWORD value;
};

int MatchesMask(void *userData, const TSupSysContext_ *module) {
    const auto *filter = static_cast<const MaskFilter *>(userData);
    DWORD type = 0;
    if (rndm_type_get(module, &type) != 0) return 1;
    return (type & filter->mask) == filter->value ? 0 : 1;
}

}  // namespace

namespace zt::random {

DWORD AnswerModuleFlags(void *, void *block) {
    if (block == nullptr) return ERROR_INVALID_PARAMETER;
    auto *flags = static_cast<TSupSysFlagBlock_ *>(block);
    if (flags->group != 1) return ERROR_NOT_SUPPORTED;
    const uint64_t bits = std::min<uint64_t>(flags->count, 6);
    if (flags->bits != nullptr) std::memset(flags->bits, 0, (bits + 7) / 8);
    flags->count = bits;
    return 0;
}

DWORD AnswerNickname(void *block, const char *nickname) {
    if (block == nullptr) return ERROR_INVALID_PARAMETER;
    std::memcpy(block, nickname, std::strlen(nickname) + 1);
    return 0;
}

DWORD AnswerType(void *block, DWORD type) {
    if (block == nullptr) return ERROR_INVALID_PARAMETER;
    static_cast<TSupSysFlagWord_ *>(block)->value = type;
    return 0;
}

}  // namespace zt::random

extern "C" {

const TSupSysFunctionTable_ RNDM_TABLE = {std::size(kFunctions), kFunctions};

DWORD rndm(const TSupSysContext_ *module, DWORD length, BYTE *out) {
    if (length == 0) return 0;
    if (module == nullptr || out == nullptr) return ERROR_INVALID_PARAMETER;
    TSupSysRandomBlock_ block{length, out};
    return supsys_call(module, SUPSYS_FUN_RANDOM, &block);
}

DWORD rndm_type_get(const TSupSysContext_ *module, DWORD *type) {
    if (module == nullptr || type == nullptr) return ERROR_INVALID_PARAMETER;
    TSupSysFlagWord_ word{*type};
    const DWORD rc = supsys_call(module, SUPSYS_FUN_RANDOM_TYPE, &word);
    if (rc == ERROR_NOT_SUPPORTED) return 0;
    if (rc == 0) *type = word.value;
    return rc;
}

DWORD rndm_level_get(const TSupSysContext_ *module, int32_t *level) {
    if (module == nullptr || level == nullptr) return ERROR_INVALID_PARAMETER;
    *level = supsys_level(module);
    return 0;
}

DWORD rndm_level_set(const TSupSysContext_ *module, int32_t level) {
    return supsys_level_set(module, "\\Config\\Random\\", level);
}

// The engine's own sources are also built-in symbols of the loader, found whatever the visibility of the
// final binary.
DWORD rndm_register_start(TSupSysList_ **list) {
    static const bool ownSourcesKnown = [] {
        support_register_builtin_symbol("osrng_rndm_get_table", reinterpret_cast<void *>(&osrng_rndm_get_table));
        support_register_builtin_symbol("kvsd_rndm_get_table", reinterpret_cast<void *>(&kvsd_rndm_get_table));
        support_register_builtin_symbol("dsrf_rndm_get_table", reinterpret_cast<void *>(&dsrf_rndm_get_table));
        support_register_builtin_symbol("dsrf_ex_rndm_get_table", reinterpret_cast<void *>(&dsrf_ex_rndm_get_table));
        support_register_builtin_symbol("bio_gui_rndm_get_table", reinterpret_cast<void *>(&bio_gui_rndm_get_table));
        return true;
    }();
    (void)ownSourcesKnown;
    return supsys_register_start(list, &RNDM_TABLE);
}

int rndm_find_mask_valid(void *, const TSupSysContext_ *module) {
    DWORD type = 0;
    return rndm_type_get(module, &type) == 0 && (type & RNDM_TYPE_SILENT) != 0 ? 0 : 1;
}

DWORD rndm_find_mask(TSupSysList_ *list, TSupSysContext_ **module, DWORD mask, DWORD value) {
    if (list == nullptr || module == nullptr) return ERROR_INVALID_PARAMETER;
    MaskFilter filter{mask, value};
    TSupSysFind_ *find = nullptr;
    DWORD rc = supsys_find_open_ext(list, &find, &filter, MatchesMask);
    if (rc != 0) return rc;
    rc = supsys_find_next(find, module);
    supsys_find_close(find);
    return rc == SCARD_E_READER_UNAVAILABLE ? NTE_PROVIDER_DLL_FAIL : rc;
}

}  // extern "C"
