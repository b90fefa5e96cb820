// The random-source class of the plug-in dispatcher: its list table, the module questions (read, type,
// level) and the choice of a source by its type bits.
#include <algorithm>
#include <cstring>
#include <iterator>
#include <string>

#include <support/modules.h>
#include <support/registry.h>
#include <winapi/errors.h>

#include "random/bio.h"
#include "random/module_answers.h"
#include "random/rndm.h"
#include "random/seedfiles.h"

namespace {

constexpr char kBasePath[] = RNDM_CONFIG_PATH;
constexpr DWORD kLevelMissing = static_cast<DWORD>(-1);
const TSupSysIdsRow_ RNDM_IDS_BASE[] = {{4, 0x5200, 0}, {0x3C, 0x400, 0}};

DWORD rndm_info_ids(void *, void *block) {
    if (block == nullptr) return ERROR_INVALID_PARAMETER;
    auto *ids = static_cast<TSupSysIdsBlock_ *>(block);
    ids->count = std::size(RNDM_IDS_BASE);
    ids->rows = RNDM_IDS_BASE;
    return 0;
}

DWORD rndm_info_base_path(void *, void *block) {
    if (block == nullptr) return ERROR_INVALID_PARAMETER;
    auto *text = static_cast<TSupSysStringBlock_ *>(block);
    const size_t length = sizeof kBasePath - 1;
    if (text->length != 0 && text->buffer != nullptr) {
        const size_t copied = std::min<size_t>(text->length, length);
        std::memcpy(text->buffer, kBasePath, copied);
        text->buffer[copied] = '\0';
    }
    text->length = length;
    return 0;
}

DWORD AnswerText(void *block, const char *text) {
    if (block == nullptr) return ERROR_INVALID_PARAMETER;
    std::memcpy(block, text, std::strlen(text) + 1);
    return 0;
}

DWORD rndm_msi_title(void *, void *block) { return AnswerText(block, "rndm"); }
DWORD rndm_prefix_name(void *, void *block) { return AnswerText(block, "_rndm_get_table"); }
DWORD rndm_group_name(void *, void *block) { return AnswerText(block, "_rndm_get_group_table"); }

// The level read for the item's section travels as the value of the list data.
DWORD rndm_alloc_item(void *, void *block) {
    if (block == nullptr) return ERROR_INVALID_PARAMETER;
    auto *alloc = static_cast<TSupSysItemAllocBlock_ *>(block);
    alloc->item_value = static_cast<DWORD>(reinterpret_cast<uintptr_t>(alloc->list_data));
    return 0;
}

DWORD rndm_free_item(void *, void *block) { return block == nullptr ? ERROR_INVALID_PARAMETER : 0; }

DWORD rndm_dup_item(void *, void *block) {
    if (block == nullptr) return ERROR_INVALID_PARAMETER;
    auto *dup = static_cast<TSupSysItemDupBlock_ *>(block);
    dup->item_value = supsys_owner_context(dup->source);
    return 0;
}

int32_t LevelOf(const TSupSysContext_ *instance) { return static_cast<int32_t>(supsys_owner_context(instance)); }

DWORD rndm_compare_item(void *, void *block) {
    if (block == nullptr) return ERROR_INVALID_PARAMETER;
    auto *compare = static_cast<TSupSysItemCompareBlock_ *>(block);
    compare->result = LevelOf(compare->new_instance) - LevelOf(compare->listed);
    return 0;
}

DWORD rndm_info_get_fun(void *, void *block) {
    if (block == nullptr) return ERROR_INVALID_PARAMETER;
    auto *item = static_cast<TSupSysItemGetFunBlock_ *>(block);
    const std::string path = std::string(item->section, item->section_length) + "\\Level";
    long level = 0;
    const DWORD rc = support_registry_get_long(path.c_str(), &level);
    if (rc == ERROR_FILE_NOT_FOUND)
        level = -1;
    else if (rc != 0)
        return rc;
    item->data.length = sizeof(DWORD);
    item->data.data = reinterpret_cast<void *>(static_cast<uintptr_t>(static_cast<DWORD>(level)));
    return 0;
}

DWORD rndm_info_free_fun(void *, void *block) { return block == nullptr ? ERROR_INVALID_PARAMETER : 0; }

DWORD rndm_info_version(void *, void *block) {
    if (block == nullptr) return ERROR_INVALID_PARAMETER;
    *static_cast<TSupSysVersionBlock_ *>(block) = {SUPSYS_MODULE_VERSION, SUPSYS_LIST_VERSION_SECOND, 0};
    return 0;
}

constexpr TSupSysFunction_ kFunctions[] = {
    {SUPSYS_FUN_INFO_IDS, rndm_info_ids},           {SUPSYS_FUN_LIST_BASE_PATH, rndm_info_base_path},
    {SUPSYS_FUN_LIST_MSI_TITLE, rndm_msi_title},    {SUPSYS_FUN_LIST_PREFIX_NAME, rndm_prefix_name},
    {SUPSYS_FUN_LIST_GROUP_NAME, rndm_group_name},  {SUPSYS_FUN_ITEM_ALLOC, rndm_alloc_item},
    {SUPSYS_FUN_ITEM_FREE, rndm_free_item},         {SUPSYS_FUN_ITEM_DUP, rndm_dup_item},
    {SUPSYS_FUN_ITEM_COMPARE, rndm_compare_item},   {SUPSYS_FUN_ITEM_GET_FUN, rndm_info_get_fun},
    {SUPSYS_FUN_ITEM_FREE_FUN, rndm_info_free_fun}, {SUPSYS_FUN_LIST_VERSION, rndm_info_version},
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

DWORD AnswerModuleVersion(void *, void *block) {
    if (block == nullptr) return ERROR_INVALID_PARAMETER;
    *static_cast<TSupSysVersionBlock_ *>(block) = {SUPSYS_MODULE_VERSION, 0, 0};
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
    *level = LevelOf(module);
    return 0;
}

DWORD rndm_level_set(const TSupSysContext_ *module, int32_t level) {
    if (module == nullptr) return ERROR_INVALID_PARAMETER;
    char nickname[SUPSYS_TEXT_BUFFER] = {};
    if (const DWORD rc = supsys_nickname(module, nickname); rc != 0) return rc;
    std::string connect = "Default";
    size_t length = 0;
    DWORD rc = supsys_connect_current(module, &length, nullptr);
    if (rc == 0 && length != 0) {
        std::string current(length + 1, '\0');
        rc = supsys_connect_current(module, &length, current.data());
        if (rc != 0) return rc;
        current.resize(std::strlen(current.c_str()));
        if (!current.empty()) connect = current;
    } else if (rc != 0 && rc != ERROR_FILE_NOT_FOUND) {
        return rc;
    }
    const std::string path = std::string("\\Config\\Random\\") + nickname + "\\" + connect + "\\Level";
    rc = support_registry_put_long(path.c_str(), level);
    if (rc == 0) return 0;
    return rc == NTE_NO_MEMORY ? NTE_NO_MEMORY : NTE_PROVIDER_DLL_FAIL;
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
