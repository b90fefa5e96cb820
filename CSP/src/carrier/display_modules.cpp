// The class of hash-visualisation (display) modules as the plug-in dispatcher registers them: where their
// configuration lives ("\Config\Display\<nickname>\<connect>") and their level, which orders their list.
#include <iterator>

#include <support/levellist.h>
#include <support/modules.h>
#include <winapi/errors.h>

#include "carrier/hashing.h"

namespace {

constexpr char HVIS_BASE_PATH[] = "\\Config\\Display\\";
const TSupSysIdsRow_ HVIS_IDS_BASE[] = {{4, 0x5300, 0}, {0x3C, 0x400, 0}};

DWORD hvis_info_ids(void *, void *block) {
    if (block == nullptr) return ERROR_INVALID_PARAMETER;
    auto *ids = static_cast<TSupSysIdsBlock_ *>(block);
    ids->count = std::size(HVIS_IDS_BASE);
    ids->rows = HVIS_IDS_BASE;
    return 0;
}

DWORD hvis_info_base_path(void *, void *block) { return supsys_answer_base_path(block, HVIS_BASE_PATH); }
DWORD hvis_msi_title(void *, void *block) { return supsys_answer_text(block, "hvis"); }
DWORD hvis_prefix_name(void *, void *block) { return supsys_answer_text(block, "_hvis_get_table"); }
DWORD hvis_group_name(void *, void *block) { return supsys_answer_text(block, "_hvis_get_group_table"); }

constexpr TSupSysFunction_ HVIS_FUNS[] = {
    {SUPSYS_FUN_INFO_IDS, hvis_info_ids},
    {SUPSYS_FUN_LIST_BASE_PATH, hvis_info_base_path},
    {SUPSYS_FUN_LIST_MSI_TITLE, hvis_msi_title},
    {SUPSYS_FUN_LIST_PREFIX_NAME, hvis_prefix_name},
    {SUPSYS_FUN_LIST_GROUP_NAME, hvis_group_name},
    {SUPSYS_FUN_ITEM_ALLOC, supsys_level_alloc_item},
    {SUPSYS_FUN_ITEM_FREE, supsys_level_free_item},
    {SUPSYS_FUN_ITEM_DUP, supsys_level_dup_item},
    {SUPSYS_FUN_ITEM_COMPARE, supsys_level_compare_item},
    {SUPSYS_FUN_ITEM_GET_FUN, supsys_level_get_fun},
    {SUPSYS_FUN_ITEM_FREE_FUN, supsys_level_free_fun},
    {SUPSYS_FUN_LIST_VERSION, supsys_level_version},
};
static_assert(supsys_table_sorted(HVIS_FUNS), "the dispatcher searches sorted tables");

}  // namespace

const TSupSysFunctionTable_ HVIS_TABLE = {std::size(HVIS_FUNS), HVIS_FUNS};

DWORD hvis_register_start(TSupSysList_ **list) { return supsys_register_start(list, &HVIS_TABLE); }
