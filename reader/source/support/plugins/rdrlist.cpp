// The list modules of the reader and carrier lists.
#include <string.h>

#include <algorithm>
#include <string>

#include <winapi/errors.h>

#include "supsys_internal.h"
#include "support/modules.h"
#include "support/rdrlist.h"

using namespace support::supsys;

namespace {

const TSupSysIdsRow_ RDR_IDS_BASE[] = {{4, 0x5000, 60}, {SUPSYS_KIND_CARRIER_TYPE, 0x1300, 3}};
const TSupSysIdsRow_ MEDIA_IDS_BASE[] = {{4, 0x5100, 60}, {SUPSYS_KIND_CARRIER_TYPE, 0x1300, 3}};

DWORD answer_ids(void *block, const TSupSysIdsRow_ *rows, uint64_t count) {
    if (block == nullptr) return ERROR_INVALID_PARAMETER;
    auto *ids = static_cast<TSupSysIdsBlock_ *>(block);
    ids->count = count;
    ids->rows = rows;
    return 0;
}

DWORD answer_base_path(void *block, const char *path) {
    if (block == nullptr) return ERROR_INVALID_PARAMETER;
    auto *text = static_cast<TSupSysStringBlock_ *>(block);
    const size_t length = strlen(path);
    if (text->length != 0 && text->buffer != nullptr) {
        const size_t copied = std::min<size_t>(text->length, length);
        memcpy(text->buffer, path, copied);
        text->buffer[copied] = '\0';
        text->buffer[text->length] = '\0';
    }
    text->length = length;
    return 0;
}

DWORD answer_text(void *block, const char *text) {
    if (block == nullptr) return ERROR_INVALID_PARAMETER;
    memcpy(block, text, strlen(text) + 1);
    return 0;
}

DWORD rdr_info_ids(void *, void *block) { return answer_ids(block, RDR_IDS_BASE, std::size(RDR_IDS_BASE)); }
DWORD media_info_ids(void *, void *block) { return answer_ids(block, MEDIA_IDS_BASE, std::size(MEDIA_IDS_BASE)); }
DWORD rdr_info_base_path(void *, void *block) { return answer_base_path(block, "\\CONFIG\\KeyDevices\\"); }
DWORD media_info_base_path(void *, void *block) { return answer_base_path(block, "\\CONFIG\\KeyCarriers\\"); }
DWORD reader_msi_title(void *, void *block) { return answer_text(block, "reader"); }
DWORD media_msi_title(void *, void *block) { return answer_text(block, "media"); }
DWORD reader_prefix_name(void *, void *block) { return answer_text(block, "_reader_get_table"); }
DWORD media_prefix_name(void *, void *block) { return answer_text(block, "_media_get_table"); }
DWORD reader_group_name(void *, void *block) { return answer_text(block, "_reader_get_group_table"); }
DWORD media_group_name(void *, void *block) { return answer_text(block, "_media_get_group_table"); }

DWORD rdr_info_version(void *, void *block) {
    if (block == nullptr) return ERROR_INVALID_PARAMETER;
    *static_cast<TSupSysVersionBlock_ *>(block) = {SUPSYS_MODULE_VERSION, SUPSYS_LIST_VERSION_SECOND, 0};
    return 0;
}

// The reader list's handler context is its carrier list.
DWORD rdr_init_list(void *, void *block) {
    if (block == nullptr) return ERROR_INVALID_PARAMETER;
    TSupSysList_ *media = nullptr;
    if (const DWORD rc = supsys_register_start(&media, &MEDIA_TABLE); rc != 0) return rc;
    static_cast<TSupSysRegisterBlock_ *>(block)->handler_context = media;
    return 0;
}

DWORD rdr_done_list(void *context, void *block) {
    if (block == nullptr) return ERROR_INVALID_PARAMETER;
    supsys_unregister_all(static_cast<TSupSysList_ *>(context), static_cast<TSupSysFlagWord_ *>(block)->value);
    return 0;
}

DWORD rdr_alloc_item(void *context, void *block) {
    if (block == nullptr) return ERROR_INVALID_PARAMETER;
    static_cast<TSupSysItemAllocBlock_ *>(block)->item_value = reinterpret_cast<uintptr_t>(context);
    return 0;
}

DWORD rdr_free_item(void *, void *) { return 0; }

DWORD rdr_dup_item(void *, void *block) {
    if (block == nullptr) return ERROR_INVALID_PARAMETER;
    auto *dup = static_cast<TSupSysItemDupBlock_ *>(block);
    dup->item_value = supsys_owner_context(dup->source);
    return 0;
}

DWORD rdr_refresh_media_list(void *context, void *block) {
    if (block == nullptr) return ERROR_INVALID_PARAMETER;
    return supsys_register_all_ext(static_cast<TSupSysList_ *>(context), *static_cast<DWORD *>(block));
}

constexpr TSupSysFunction_ rdr_functions[] = {
    {SUPSYS_FUN_INFO_IDS, rdr_info_ids},
    {SUPSYS_FUN_LIST_BASE_PATH, rdr_info_base_path},
    {SUPSYS_FUN_LIST_MSI_TITLE, reader_msi_title},
    {SUPSYS_FUN_LIST_PREFIX_NAME, reader_prefix_name},
    {SUPSYS_FUN_LIST_GROUP_NAME, reader_group_name},
    {SUPSYS_FUN_REGISTER, rdr_init_list},
    {SUPSYS_FUN_UNREGISTER, rdr_done_list},
    {SUPSYS_FUN_ITEM_ALLOC, rdr_alloc_item},
    {SUPSYS_FUN_ITEM_FREE, rdr_free_item},
    {SUPSYS_FUN_ITEM_DUP, rdr_dup_item},
    {SUPSYS_FUN_LIST_VERSION, rdr_info_version},
    {SUPSYS_FUN_LIST_REFRESH, rdr_refresh_media_list},
};

constexpr TSupSysFunction_ media_functions[] = {
    {SUPSYS_FUN_INFO_IDS, media_info_ids},          {SUPSYS_FUN_LIST_BASE_PATH, media_info_base_path},
    {SUPSYS_FUN_LIST_MSI_TITLE, media_msi_title},   {SUPSYS_FUN_LIST_PREFIX_NAME, media_prefix_name},
    {SUPSYS_FUN_LIST_GROUP_NAME, media_group_name}, {SUPSYS_FUN_LIST_VERSION, rdr_info_version},
};

static_assert(supsys_table_sorted(rdr_functions), "the dispatcher searches sorted tables");
static_assert(supsys_table_sorted(media_functions), "the dispatcher searches sorted tables");

}  // namespace

extern "C" {

const TSupSysFunctionTable_ RDR_TABLE = {std::size(rdr_functions), rdr_functions};
const TSupSysFunctionTable_ MEDIA_TABLE = {std::size(media_functions), media_functions};

DWORD rdr_register_start(TSupSysList_ **list) { return supsys_register_start(list, &RDR_TABLE); }

DWORD rdr_media_register_start(TSupSysList_ **list) { return supsys_register_start(list, &MEDIA_TABLE); }

DWORD rdr_info_carrier_type(const TSupSysContext_ *reader, char *buffer) {
    if (reader == nullptr || buffer == nullptr) return ERROR_INVALID_PARAMETER;
    char answer[264] = {};
    if (supsys_call(reader, SUPSYS_FUN_CARRIER_TYPE, answer) != ERROR_NOT_SUPPORTED) {
        const size_t length = strnlen(answer, SUPSYS_TEXT_BUFFER - 1);
        memcpy(buffer, answer, length);
        buffer[length] = '\0';
        return 0;
    }
    size_t length = SUPSYS_TEXT_BUFFER - 1;
    const DWORD rc = supsys_get_string(reader, SUPSYS_KIND_CARRIER_TYPE, 2, &length, buffer);
    if (rc == ERROR_NOT_SUPPORTED) return NTE_PROVIDER_DLL_FAIL;
    if (rc != 0) return rc;
    if (length >= SUPSYS_TEXT_BUFFER) buffer[0] = '\0';
    return 0;
}

}  // extern "C"
