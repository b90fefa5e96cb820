// Module instances: duplicates for every caller, their release, and their configuration sections.
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>

#include <winapi/errors.h>

#include "supsys_internal.h"
#include "support/registry.h"
#include "support/supsys.h"

using namespace support::supsys;

extern "C" {

DWORD supsys_context_dup(const TSupSysContext_ *instance, TSupSysContext_ **copy) {
    if (instance == nullptr || copy == nullptr) return ERROR_INVALID_PARAMETER;
    auto *made = static_cast<TSupSysContext_ *>(calloc(1, sizeof(TSupSysContext_)));
    if (made == nullptr) return NTE_NO_MEMORY;
    made->table = instance->table;
    made->list = instance->list;
    memcpy(made->group_name, instance->group_name, sizeof(made->group_name));
    // A duplicate is never connected.
    made->state = std::min(instance->state, SUPSYS_STATE_CONNECT_VALID);
    if (!duplicate_text(instance->registered_name, &made->registered_name) ||
        !duplicate_text(instance->connect, &made->connect)) {
        release_instance(made);
        return NTE_NO_MEMORY;
    }
    TSupSysItemDupBlock_ dup{instance, made, instance->item_value};
    if (const TSupSysContext_ *list_module = list_module_of(instance)) {
        const DWORD rc = supsys_call(list_module, SUPSYS_FUN_ITEM_DUP, &dup);
        if (rc != 0 && rc != ERROR_NOT_SUPPORTED) {
            release_instance(made);
            return rc;
        }
    }
    made->atr_length = std::min<uint64_t>(instance->atr_length, SUPSYS_ATR_MAX);
    memcpy(made->atr, instance->atr, made->atr_length);
    made->mask_length = std::min<uint64_t>(instance->mask_length, SUPSYS_ATR_MAX);
    memcpy(made->mask, instance->mask, made->mask_length);
    made->item_value = dup.item_value;
    if (instance->handler_context != nullptr) {
        void *context = nullptr;
        const DWORD rc = supsys_call(instance, SUPSYS_FUN_CONTEXT_DUP, &context);
        if (rc == 0) {
            made->handler_context = context;
        } else if (rc == ERROR_NOT_SUPPORTED) {
            made->handler_context = instance->handler_context;
        } else {
            release_instance(made);
            return rc;
        }
    }
    *copy = made;
    return 0;
}

DWORD supsys_context_free(TSupSysContext_ *instance) {
    if (instance == nullptr) return 0;
    if (instance->state > SUPSYS_STATE_CONNECT_VALID) supsys_disconnect(instance);
    supsys_call(instance, SUPSYS_FUN_CONTEXT_FREE, nullptr);
    instance->handler_context = nullptr;
    if (const TSupSysContext_ *list_module = list_module_of(instance))
        supsys_call(list_module, SUPSYS_FUN_ITEM_FREE, instance);
    release_instance(instance);
    return 0;
}

DWORD supsys_enable(TSupSysContext_ *instance, const char *connect, const char *registered_name, BOOL enable) {
    if (instance == nullptr || instance->list == nullptr) return ERROR_INVALID_PARAMETER;
    std::string section;
    if (!list_base_path(instance->list, section)) return NTE_NO_MEMORY;
    std::string nickname;
    if (const DWORD rc = nickname_of(instance, nickname); rc != 0) return rc;
    const bool grouped = instance->group_name[0] != '\0';
    if (grouped) section.append(instance->group_name).append("\\");
    section.append(nickname);

    if (!enable) {
        const char *current = instance->connect != nullptr ? instance->connect : "Default";
        if (!grouped) section.append("\\").append(current);
        TSupSysConnectBlock_ block{};
        fill_connect_block(block, instance->connect);
        supsys_call(instance, SUPSYS_FUN_ENABLE, &block);
        return support_registry_delete_section(section.c_str(), nullptr);
    }

    section.append("\\").append(connect != nullptr ? connect : "Default");
    bool write_name = false;
    if (registered_name != nullptr) {
        size_t length = 0;
        if (const DWORD rc = supsys_name(instance, &length, nullptr); rc != 0) return rc;
        std::string display(length + 1, '\0');
        if (const DWORD rc = supsys_name(instance, &length, display.data()); rc != 0) return rc;
        display.resize(strlen(display.c_str()));
        write_name = display != registered_name;
    }
    char *new_name = nullptr, *new_connect = nullptr;
    if ((write_name && !duplicate_text(registered_name, &new_name)) || !duplicate_text(connect, &new_connect)) {
        free(new_name);
        return NTE_NO_MEMORY;
    }
    DWORD rc = support_registry_put_section(section.c_str());
    if (rc == 0 && write_name) rc = support_registry_put_string((section + "\\Name").c_str(), registered_name);
    if (rc != 0) {
        free(new_name);
        free(new_connect);
        return rc;
    }
    free(instance->registered_name);
    free(instance->connect);
    instance->registered_name = new_name;
    instance->connect = new_connect;
    return 0;
}

}  // extern "C"
