// The list-module answers and level handling of the module classes ordered by a configured level.
#include "support/levellist.h"

#include <algorithm>
#include <cstring>
#include <string>

#include <winapi/errors.h>

#include "support/registry.h"

extern "C" {

// The level read for the item's section (supsys_level_get_fun) travels as the list data.
DWORD supsys_level_alloc_item(void *, void *block) {
    if (block == nullptr) return ERROR_INVALID_PARAMETER;
    auto *alloc = static_cast<TSupSysItemAllocBlock_ *>(block);
    alloc->item_value = static_cast<DWORD>(reinterpret_cast<uintptr_t>(alloc->list_data));
    return 0;
}

DWORD supsys_level_free_item(void *, void *block) { return block == nullptr ? ERROR_INVALID_PARAMETER : 0; }

DWORD supsys_level_dup_item(void *, void *block) {
    if (block == nullptr) return ERROR_INVALID_PARAMETER;
    auto *dup = static_cast<TSupSysItemDupBlock_ *>(block);
    dup->item_value = supsys_owner_context(dup->source);
    return 0;
}

int32_t supsys_level(const TSupSysContext_ *instance) { return static_cast<int32_t>(supsys_owner_context(instance)); }

DWORD supsys_level_compare_item(void *, void *block) {
    if (block == nullptr) return ERROR_INVALID_PARAMETER;
    auto *compare = static_cast<TSupSysItemCompareBlock_ *>(block);
    compare->result = supsys_level(compare->new_instance) - supsys_level(compare->listed);
    return 0;
}

DWORD supsys_level_get_fun(void *, void *block) {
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

DWORD supsys_level_free_fun(void *, void *block) { return block == nullptr ? ERROR_INVALID_PARAMETER : 0; }

DWORD supsys_level_version(void *, void *block) {
    if (block == nullptr) return ERROR_INVALID_PARAMETER;
    *static_cast<TSupSysVersionBlock_ *>(block) = {SUPSYS_MODULE_VERSION, SUPSYS_LIST_VERSION_SECOND, 0};
    return 0;
}

DWORD supsys_answer_text(void *block, const char *text) {
    if (block == nullptr) return ERROR_INVALID_PARAMETER;
    std::memcpy(block, text, std::strlen(text) + 1);
    return 0;
}

DWORD supsys_answer_base_path(void *block, const char *path) {
    if (block == nullptr) return ERROR_INVALID_PARAMETER;
    auto *text = static_cast<TSupSysStringBlock_ *>(block);
    const size_t length = std::strlen(path);
    if (text->length != 0 && text->buffer != nullptr) {
        const size_t copied = std::min<size_t>(text->length, length);
        std::memcpy(text->buffer, path, copied);
        text->buffer[copied] = '\0';
    }
    text->length = length;
    return 0;
}

DWORD supsys_level_set(const TSupSysContext_ *instance, const char *base, int32_t level) {
    if (instance == nullptr || base == nullptr) return ERROR_INVALID_PARAMETER;
    char nickname[SUPSYS_TEXT_BUFFER] = {};
    if (const DWORD rc = supsys_nickname(instance, nickname); rc != 0) return rc;
    std::string connect = "Default";
    size_t length = 0;
    DWORD rc = supsys_connect_current(instance, &length, nullptr);
    if (rc == 0 && length != 0) {
        std::string current(length + 1, '\0');
        rc = supsys_connect_current(instance, &length, current.data());
        if (rc != 0) return rc;
        current.resize(std::strlen(current.c_str()));
        if (!current.empty()) connect = current;
    } else if (rc != 0 && rc != ERROR_FILE_NOT_FOUND) {
        return rc;
    }
    const std::string path = std::string(base) + nickname + "\\" + connect + "\\Level";
    rc = support_registry_put_long(path.c_str(), level);
    if (rc == 0) return 0;
    return rc == NTE_NO_MEMORY ? NTE_NO_MEMORY : NTE_PROVIDER_DLL_FAIL;
}

}  // extern "C"
