// The call by function id and the questions every module answers, with their catalogue fallbacks.
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <algorithm>
#include <string>

#include <winapi/errors.h>

#include "supsys_internal.h"
#include "support/codepage.h"
#include "support/registry.h"
#include "support/resource.h"
#include "support/supsys.h"

namespace support::supsys {

void copy_text(const std::string &text, size_t *length, char *buffer) {
    if (buffer != nullptr) {
        const size_t capacity = *length;
        const size_t copied = std::min(capacity, text.size());
        memcpy(buffer, text.data(), copied);
        buffer[copied] = '\0';
        buffer[capacity] = '\0';
    }
    *length = text.size();
}

bool duplicate_text(const char *text, char **copy) {
    *copy = nullptr;
    if (text == nullptr) return true;
    *copy = strdup(text);
    return *copy != nullptr;
}

const TSupSysContext_ *list_module_of(const TSupSysContext_ *instance) {
    return instance->list != nullptr ? &instance->list->list_module : nullptr;
}

bool list_base_path(const TSupSysList_ *list, std::string &path) {
    TSupSysStringBlock_ block{0, nullptr};
    if (supsys_call(&list->list_module, SUPSYS_FUN_LIST_BASE_PATH, &block) != 0) return false;
    std::string text(block.length + 1, '\0');
    block.buffer = text.data();
    if (supsys_call(&list->list_module, SUPSYS_FUN_LIST_BASE_PATH, &block) != 0) return false;
    text.resize(strlen(text.c_str()));
    path = std::move(text);
    return true;
}

DWORD nickname_of(const TSupSysContext_ *instance, std::string &nickname) {
    char buffer[SUPSYS_TEXT_BUFFER] = {};
    if (const DWORD rc = supsys_nickname(instance, buffer); rc != 0) return rc;
    nickname = buffer;
    return 0;
}

void release_instance(TSupSysContext_ *instance) {
    if (instance == nullptr) return;
    free(instance->registered_name);
    free(instance->connect);
    free(instance);
}

void fill_connect_block(TSupSysConnectBlock_ &block, const char *connect) {
    block.length = connect != nullptr ? strlen(connect) : 0;
    block.connect = connect;
    DWORD port = 0;
    block.standard_port = supsys_connect2standart(&port, connect) == 0 ? port : 0;
}

DWORD read_config_string(const std::string &path, std::string &value) {
    DWORD length = 0;
    if (const DWORD rc = support_registry_get_string(path.c_str(), &length, nullptr); rc != 0) return rc;
    std::string text(length + 1, '\0');
    DWORD capacity = length;
    if (const DWORD rc = support_registry_get_string(path.c_str(), &capacity, text.data()); rc != 0) return rc;
    text.resize(std::min<size_t>(capacity, length));
    value = std::move(text);
    return 0;
}

}  // namespace support::supsys

using namespace support::supsys;

namespace {

// The built-in catalogue rows, searched after the module's and the list module's own.
const TSupSysIdsRow_ supsys_ids_base_items[] = {
    {SUPSYS_KIND_TEXT, 0x1000, 6},
    {1, 0x1100, 3839},
    {SUPSYS_KIND_ICON, 0x1000, 1},
    {4, 0x3000, 60},
    {3, 0x2000, 12287},
    {SUPSYS_KIND_LIST_TEXT, 0x4000, 3},
    {SUPSYS_KIND_EXTRA_ICON, 0x1020, 5},
};

const TSupSysFunction_ *find_function(const TSupSysFunctionTable_ *table, DWORD id) {
    if (table == nullptr || table->entries == nullptr) return nullptr;
    size_t low = 0, high = table->count;
    while (low < high) {
        const size_t middle = low + (high - low) / 2;
        const auto difference = static_cast<int32_t>(id - static_cast<uint32_t>(table->entries[middle].id));
        if (difference == 0) return &table->entries[middle];
        if (difference < 0)
            high = middle;
        else
            low = middle + 1;
    }
    return nullptr;
}

// Looks the kind up in a set of rows: 0 and the number, 50 when the rows do not know it.
DWORD number_from_rows(const TSupSysIdsRow_ *rows, uint64_t count, DWORD kind, DWORD index, DWORD *number) {
    for (uint64_t i = 0; i < count; ++i) {
        if (rows[i].kind != kind) continue;
        if (index >= rows[i].count) return ERROR_NOT_SUPPORTED;
        *number = rows[i].base + index;
        return 0;
    }
    return ERROR_NOT_SUPPORTED;
}

// The rows a module (or list module) reports: 0 with a number, 50 to go on, or the module's error.
DWORD number_from_module(const TSupSysContext_ *module, DWORD kind, DWORD index, DWORD *number) {
    if (module == nullptr) return ERROR_NOT_SUPPORTED;
    TSupSysIdsBlock_ block{0, nullptr};
    const DWORD rc = supsys_call(module, SUPSYS_FUN_INFO_IDS, &block);
    if (rc != 0) return rc;
    if (block.rows == nullptr) return ERROR_NOT_SUPPORTED;
    return number_from_rows(block.rows, block.count, kind, index, number);
}

DWORD fifty_is_success(DWORD rc) { return rc == ERROR_NOT_SUPPORTED ? 0 : rc; }

// A catalogue icon: 50 when it cannot be numbered (no id, or the module has no catalogue descriptor).
DWORD catalogue_icon(const TSupSysContext_ *instance, DWORD kind, DWORD index, HANDLE *icon) {
    DWORD number = 0;
    if (const DWORD rc = supsys_get_ids(instance, kind, index, &number); rc != 0) return rc;
    TSupportResource_ *resource = nullptr;
    if (const DWORD rc = supsys_get_instance(instance, &resource); rc != 0) return rc;
    // A module without a catalogue of its own has no such icon.
    if (resource == nullptr) {
        *icon = nullptr;
        return 0;
    }
    return support_resource_icon(resource, number, icon);
}

DWORD main_icon(const TSupSysContext_ *instance, HANDLE *icon) {
    const DWORD rc = supsys_call(instance, SUPSYS_FUN_INFO_ICON, icon);
    if (rc != ERROR_NOT_SUPPORTED) return rc;
    return catalogue_icon(instance, SUPSYS_KIND_ICON, 0, icon);
}

}  // namespace

extern "C" {

DWORD supsys_call(const TSupSysContext_ *instance, DWORD id, void *block) {
    if (instance == nullptr) return ERROR_INVALID_PARAMETER;
    try {
        const TSupSysFunction_ *function = find_function(instance->table, id);
        if (const TSupSysFunction_ *wrapper = find_function(instance->table, SUPSYS_FUN_CALL_WRAPPER)) {
            TSupSysWrapperBlock_ wrapped{id, function != nullptr ? function->handler : nullptr, block};
            return wrapper->handler(instance->handler_context, &wrapped);
        }
        if (function == nullptr) return ERROR_NOT_SUPPORTED;
        return function->handler(instance->handler_context, block);
    } catch (...) {
        // A module's failure must never unwind through its callers.
        return NTE_PROVIDER_DLL_FAIL;
    }
}

DWORD supsys_fun(const TSupSysContext_ *instance, DWORD id) {
    if (instance == nullptr) return ERROR_INVALID_PARAMETER;
    return find_function(instance->table, id) != nullptr ? 0 : ERROR_NOT_SUPPORTED;
}

DWORD supsys_connect2standart(DWORD *port, const char *connect) {
    if (port == nullptr || connect == nullptr || strlen(connect) < 4) return ERROR_INVALID_PARAMETER;
    const char digit = connect[3];
    if (digit < '1' || digit > '4') return ERROR_INVALID_PARAMETER;
    if (strncasecmp(connect, "COM", 3) == 0)
        *port = SUPSYS_PORT_COM1 + (digit - '1');
    else if (strncasecmp(connect, "LPT", 3) == 0)
        *port = SUPSYS_PORT_LPT1 + (digit - '1');
    else
        return ERROR_INVALID_PARAMETER;
    return 0;
}

DWORD supsys_connect(TSupSysContext_ *instance) {
    if (instance == nullptr) return ERROR_INVALID_PARAMETER;
    TSupSysConnectBlock_ block{};
    fill_connect_block(block, instance->connect);
    const DWORD rc = fifty_is_success(supsys_call(instance, SUPSYS_FUN_CONNECT, &block));
    if (rc == 0) instance->state = SUPSYS_STATE_CONNECTED;
    return rc;
}

DWORD supsys_connect_valid(const TSupSysContext_ *instance, const char *connect) {
    if (instance == nullptr) return ERROR_INVALID_PARAMETER;
    TSupSysConnectBlock_ block{};
    fill_connect_block(block, connect);
    return fifty_is_success(supsys_call(instance, SUPSYS_FUN_CONNECT_VALID, &block));
}

DWORD supsys_disconnect(const TSupSysContext_ *instance) {
    if (instance == nullptr) return 0;
    return fifty_is_success(supsys_call(instance, SUPSYS_FUN_DISCONNECT, nullptr));
}

DWORD supsys_connect_current(const TSupSysContext_ *instance, size_t *length, char *buffer) {
    if (instance == nullptr || length == nullptr) return ERROR_INVALID_PARAMETER;
    copy_text(instance->connect != nullptr ? instance->connect : "", length, buffer);
    return 0;
}

static DWORD copy_bytes(const BYTE *bytes, uint64_t count, BYTE *buffer, size_t *length) {
    if (length == nullptr) return ERROR_INVALID_PARAMETER;
    if (count == 0) return ERROR_FILE_NOT_FOUND;
    if (buffer != nullptr) {
        if (*length < count) {
            *length = count;
            return ERROR_MORE_DATA;
        }
        memcpy(buffer, bytes, count);
    }
    *length = count;
    return 0;
}

DWORD supsys_atr_current(const TSupSysContext_ *instance, BYTE *buffer, size_t *length) {
    if (instance == nullptr) return ERROR_INVALID_PARAMETER;
    return copy_bytes(instance->atr, instance->atr_length, buffer, length);
}

DWORD supsys_mask_current(const TSupSysContext_ *instance, BYTE *buffer, size_t *length) {
    if (instance == nullptr) return ERROR_INVALID_PARAMETER;
    return copy_bytes(instance->mask, instance->mask_length, buffer, length);
}

DWORD supsys_register_name(const TSupSysContext_ *instance, size_t *length, char *buffer) {
    if (instance == nullptr || length == nullptr) return ERROR_INVALID_PARAMETER;
    if (instance->registered_name == nullptr)
        return supsys_default_register_name(instance, length, buffer, instance->connect);
    copy_text(instance->registered_name, length, buffer);
    return 0;
}

DWORD supsys_default_register_name(const TSupSysContext_ *instance, size_t *length, char *buffer, const char *connect) {
    if (instance == nullptr || length == nullptr) return ERROR_INVALID_PARAMETER;
    size_t name_length = 0;
    if (const DWORD rc = supsys_name(instance, &name_length, nullptr); rc != 0) return rc;
    std::string name(name_length + 1, '\0');
    if (const DWORD rc = supsys_name(instance, &name_length, name.data()); rc != 0) return rc;
    name.resize(strlen(name.c_str()));
    if (connect != nullptr) name.append(", ").append(connect);
    copy_text(name, length, buffer);
    return 0;
}

DWORD support_default_internal_register_name(const TSupSysContext_ *instance, size_t *length, char *buffer,
                                             const char *connect) {
    if (instance == nullptr || length == nullptr) return ERROR_INVALID_PARAMETER;
    std::string name;
    if (const DWORD rc = nickname_of(instance, name); rc != 0) return rc;
    if (connect != nullptr) name.append("_").append(connect);
    copy_text(name, length, buffer);
    return 0;
}

DWORD supsys_get_string_from_module(const TSupSysContext_ *instance, char *buffer, DWORD id, DWORD kind, DWORD index) {
    if (instance == nullptr || buffer == nullptr) return ERROR_INVALID_PARAMETER;
    char answer[SUPSYS_TEXT_BUFFER] = {};
    if (supsys_call(instance, id, answer) == 0) {
        answer[SUPSYS_TEXT_BUFFER - 1] = '\0';
        memcpy(buffer, answer, SUPSYS_TEXT_BUFFER);
        return 0;
    }
    size_t length = SUPSYS_TEXT_BUFFER - 1;
    return supsys_get_string(instance, kind, index, &length, buffer);
}

DWORD supsys_nickname(const TSupSysContext_ *instance, char *buffer) {
    return supsys_get_string_from_module(instance, buffer, SUPSYS_FUN_INFO_NICKNAME, SUPSYS_KIND_TEXT, 1);
}

DWORD supsys_applet_term(const TSupSysContext_ *instance, char *buffer) {
    return supsys_get_string_from_module(instance, buffer, SUPSYS_FUN_INFO_APPLET_TERM, SUPSYS_KIND_TEXT, 6);
}

DWORD supsys_name(const TSupSysContext_ *instance, size_t *length, char *buffer) {
    if (instance == nullptr || length == nullptr) return ERROR_INVALID_PARAMETER;
    TSupSysStringBlock_ block{*length, buffer};
    DWORD rc = supsys_call(instance, SUPSYS_FUN_INFO_NAME, &block);
    if (rc == 0) {
        if (buffer != nullptr) buffer[*length] = '\0';
        *length = block.length;
        return 0;
    }
    if (rc == ERROR_NOT_SUPPORTED) {
        BOOL devices = FALSE;
        if (const DWORD flag_rc = supsys_flag(instance, SUPSYS_FLAG_GROUP_MODULE, SUPSYS_MODULE_FLAG_DEVICES, &devices);
            flag_rc != 0) {
            return flag_rc;
        }
        rc = supsys_get_string(instance, SUPSYS_KIND_TEXT, devices ? 5 : 0, length, buffer);
    }
    if (rc == ERROR_NOT_SUPPORTED) {
        std::string nickname;
        if (const DWORD nick_rc = nickname_of(instance, nickname); nick_rc != 0) return nick_rc;
        copy_text(nickname, length, buffer);
        return 0;
    }
    return rc;
}

DWORD supsys_get_ids(const TSupSysContext_ *instance, DWORD kind, DWORD index, DWORD *number) {
    if (instance == nullptr || number == nullptr) return ERROR_INVALID_PARAMETER;
    for (const TSupSysContext_ *module : {instance, list_module_of(instance)}) {
        const DWORD rc = number_from_module(module, kind, index, number);
        if (rc != ERROR_NOT_SUPPORTED) return rc;
    }
    return number_from_rows(supsys_ids_base_items, std::size(supsys_ids_base_items), kind, index, number);
}

DWORD supsys_get_instance(const TSupSysContext_ *instance, TSupportResource_ **resource) {
    if (instance == nullptr || resource == nullptr) return ERROR_INVALID_PARAMETER;
    *resource = nullptr;
    const DWORD rc = supsys_call(instance, SUPSYS_FUN_INFO_INSTANCE, resource);
    if (rc == ERROR_NOT_SUPPORTED) *resource = nullptr;
    return fifty_is_success(rc);
}

DWORD supsys_get_string(const TSupSysContext_ *instance, DWORD kind, DWORD index, size_t *length, char *buffer) {
    if (instance == nullptr || length == nullptr) return ERROR_INVALID_PARAMETER;
    DWORD number = 0;
    if (const DWORD rc = supsys_get_ids(instance, kind, index, &number); rc != 0) return rc;
    TSupportResource_ *resource = nullptr;
    if (const DWORD rc = supsys_get_instance(instance, &resource); rc != 0) return rc;
    // Its callers pass a buffer one byte longer than the length, as for every getter of names and strings.
    size_t size = *length + 1;
    const DWORD rc = support_resource_string(resource, number, buffer, &size);
    if (rc == 0) *length = size;
    return rc == kNoCatalogueText ? ERROR_NOT_SUPPORTED : rc;
}

DWORD info_versionsupport(void *, void *block) {
    if (block == nullptr) return ERROR_INVALID_PARAMETER;
    *static_cast<TSupSysVersionBlock_ *>(block) = {SUPSYS_MODULE_VERSION, 0, 0};
    return 0;
}

DWORD support_resource_string(const TSupportResource_ *resource, DWORD number, char *buffer, size_t *length) {
    if (length == nullptr) return ERROR_INVALID_PARAMETER;
    std::string text;
    if (!support_resource_message(resource, 1, static_cast<int>(number), text)) return kNoCatalogueText;
    // The length given is the buffer's whole size: the text is cut short of it to leave room for the terminator.
    if (buffer != nullptr && *length == 0) {
        *length = text.size();
        return 0;
    }
    size_t capacity = buffer != nullptr ? *length - 1 : 0;
    copy_text(text, &capacity, buffer);
    *length = capacity;
    return 0;
}

DWORD support_resource_company(const TSupportResource_ *resource, char *buffer, size_t *length) {
    if (length == nullptr) return ERROR_INVALID_PARAMETER;
    if (resource == nullptr) resource = &SUPPORT_RESOURCE;
    std::string company;
    if (resource->version != nullptr) {
        const WCHAR *wide = resource->version->company;
        size_t units = 0;
        while (units < kSupportCompanyLength && wide[units] != 0) ++units;
        company.assign(units, '\0');
        if (units > 0) {
            const int written = safe_wcsrtombs(company.data(), wide, static_cast<int>(units));
            company.resize(written > 0 ? static_cast<size_t>(written) : 0);
        }
    }
    copy_text(company, length, buffer);
    return 0;
}

DWORD supsys_company(const TSupSysContext_ *instance, size_t *length, char *buffer) {
    if (instance == nullptr || length == nullptr) return ERROR_INVALID_PARAMETER;
    std::string nickname;
    if (const DWORD rc = nickname_of(instance, nickname); rc != 0) return rc;
    std::string producer;
    const DWORD config_rc = read_config_string("\\CONFIG\\KeyCarriers\\" + nickname + "\\Producer", producer);
    if (config_rc == 0) {
        copy_text(producer, length, buffer);
        return 0;
    }
    if (config_rc != ERROR_FILE_NOT_FOUND) return config_rc;
    TSupSysStringBlock_ block{*length, buffer};
    const DWORD rc = supsys_call(instance, SUPSYS_FUN_INFO_COMPANY, &block);
    if (rc == 0) {
        if (buffer != nullptr) buffer[*length] = '\0';
        *length = block.length;
        return 0;
    }
    if (rc != ERROR_NOT_SUPPORTED) return rc;
    TSupportResource_ *resource = nullptr;
    if (supsys_get_instance(instance, &resource) != 0) resource = nullptr;
    return support_resource_company(resource, buffer, length);
}

DWORD supsys_flags(const TSupSysContext_ *instance, uint64_t group, size_t *count, BYTE *bits) {
    if (instance == nullptr || count == nullptr) return ERROR_INVALID_PARAMETER;
    if (bits != nullptr) memset(bits, 0, (*count + 7) / 8);
    TSupSysFlagBlock_ block{group, *count, bits};
    const DWORD rc = supsys_call(instance, SUPSYS_FUN_INFO_FLAGS, &block);
    if (rc == ERROR_NOT_SUPPORTED) {
        *count = 0;
        return 0;
    }
    if (rc != 0) return rc;
    *count = block.count;
    return 0;
}

DWORD supsys_flag_ex(const TSupSysContext_ *instance, uint64_t group, DWORD bit, BOOL default_value, BOOL *result) {
    if (instance == nullptr || result == nullptr) return ERROR_INVALID_PARAMETER;
    *result = FALSE;
    if (bit >= 63) return NTE_FAIL;
    BYTE bits[8] = {};
    TSupSysFlagBlock_ block{group, bit + 1u, bits};
    const DWORD rc = supsys_call(instance, SUPSYS_FUN_INFO_FLAGS, &block);
    if (rc == ERROR_NOT_SUPPORTED) {
        *result = default_value;
        return 0;
    }
    if (rc != 0) return rc;
    if (block.count > bit)
        *result = (bits[bit / 8] & (0x80u >> (bit % 8))) != 0 ? TRUE : FALSE;
    else
        *result = default_value;
    return 0;
}

DWORD supsys_flag(const TSupSysContext_ *instance, uint64_t group, DWORD bit, BOOL *result) {
    return supsys_flag_ex(instance, group, bit, FALSE, result);
}

DWORD supsys_icon(const TSupSysContext_ *instance, HANDLE *icon) {
    if (instance == nullptr || icon == nullptr) return ERROR_INVALID_PARAMETER;
    HANDLE raw = nullptr;
    if (const DWORD rc = main_icon(instance, &raw); rc != 0) return rc;
    // The conversion takes the icon where it expects a module context: no icon, no handle.
    return support_get_icon_handle(static_cast<const TSupSysContext_ *>(raw), icon);
}

DWORD supsys_icons(const TSupSysContext_ *instance, HANDLE *icons, DWORD count) {
    if (instance == nullptr || icons == nullptr) return ERROR_INVALID_PARAMETER;
    if (count != 5) return NTE_PROVIDER_DLL_FAIL;
    HANDLE made[5] = {};
    DWORD rc = main_icon(instance, &made[0]);
    for (DWORD i = 1; rc == 0 && i < 5; ++i) rc = catalogue_icon(instance, SUPSYS_KIND_EXTRA_ICON, i, &made[i]);
    if (rc != 0) {
        for (HANDLE icon : made)
            if (icon != nullptr) support_icon_free(icon);
        return rc;
    }
    std::copy(std::begin(made), std::end(made), icons);
    return 0;
}

uint64_t supsys_owner_context(const TSupSysContext_ *instance) {
    return instance != nullptr ? instance->item_value : 0;
}

}  // extern "C"
