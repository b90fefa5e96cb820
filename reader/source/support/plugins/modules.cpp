// Lists filled from the configuration store: the walk over a list's modules, instances per connect or
// device, the refresh of the reader list and the teardown of a list.
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include <winapi/errors.h>

#include "supsys_internal.h"
#include "support/modules.h"
#include "support/registry.h"
#include "support/supsys.h"

using namespace support::supsys;

namespace {

const char kReaderBasePath[] = "\\CONFIG\\KeyDevices\\";
const char kAtrBasePath[] = "\\CONFIG\\KeyCarriers\\";
const size_t kMaxGetterModuleName = 1024;

// The subsection names of a key, read whole before any module is called, so that no module code runs
// while the store's lock is held. 0, 2 when the key is absent, or the store's failure.
DWORD subsections(const std::string &key, std::vector<std::string> &names) {
    TSupportRegistrySearch_ *search = nullptr;
    if (const DWORD rc = support_registry_search_open(key.c_str(), &search, nullptr, 1); rc != 0) return rc;
    DWORD rc = 0;
    for (;;) {
        TSupportRegistryValue_ *value = nullptr;
        rc = support_registry_search_next(search, &value);
        if (rc != 0) break;
        DWORD length = 0;
        if (support_registry_value_name(value, &length, nullptr) == 0) {
            std::string name(length + 1, '\0');
            if (support_registry_value_name(value, &length, name.data()) == 0) {
                name.resize(strlen(name.c_str()));
                names.push_back(std::move(name));
            }
        }
        support_registry_value_free(value);
    }
    support_registry_search_close(search);
    return rc == ERROR_FILE_NOT_FOUND || rc == ERROR_INVALID_PARAMETER ? 0 : rc;
}

// 0 when the key has at least one subsection.
DWORD has_connects(const std::string &key) {
    std::vector<std::string> names;
    if (const DWORD rc = subsections(key, names); rc != 0) return rc;
    return names.empty() ? ERROR_FILE_NOT_FOUND : 0;
}

// A text that the list module gives by function, else from its catalogue (kind 6).
bool list_text(const TSupSysList_ *list, DWORD id, DWORD index, std::string &text) {
    char buffer[SUPSYS_TEXT_BUFFER] = {};
    if (supsys_get_string_from_module(&list->list_module, buffer, id, SUPSYS_KIND_LIST_TEXT, index) != 0) return false;
    text = buffer;
    return !text.empty();
}

// The getter module+suffix in lower case, else "default"+suffix; null when neither is there.
TSupSysGetter_ get_export_fun(void *library, const std::string &module, const std::string &suffix) {
    if (module.size() > kMaxGetterModuleName) return nullptr;
    std::string symbol = module + suffix;
    std::transform(symbol.begin(), symbol.end(), symbol.begin(),
                   [](unsigned char c) { return static_cast<char>(tolower(c)); });
    void *address = support_load_library_getaddr(library, symbol.c_str());
    if (address == nullptr) address = support_load_library_getaddr(library, ("default" + suffix).c_str());
    return reinterpret_cast<TSupSysGetter_>(address);
}

bool is_reader_list(const std::string &base_path) { return base_path == kReaderBasePath; }

TSupSysContext_ *new_instance(TSupSysList_ *list, const TSupSysFunctionTable_ *table, uint32_t state) {
    auto *made = static_cast<TSupSysContext_ *>(calloc(1, sizeof(TSupSysContext_)));
    if (made != nullptr) {
        made->table = table;
        made->list = list;
        made->state = state;
    }
    return made;
}

// Drops an instance that the list module has seen but that never entered the chain.
void drop_instance(TSupSysList_ *list, TSupSysContext_ *instance, TSupSysListItem_ *item) {
    supsys_call(&list->list_module, SUPSYS_FUN_ITEM_FREE, instance);
    release_instance(instance);
    free(item);
}

bool version_supported(TSupSysList_ *list, const TSupSysContext_ *instance) {
    TSupSysVersionBlock_ module{}, wanted{};
    return supsys_call(instance, SUPSYS_FUN_INFO_VERSIONSUPPORT, &module) == 0 &&
           supsys_call(&list->list_module, SUPSYS_FUN_LIST_VERSION, &wanted) == 0 && module.version >= wanted.version;
}

// ATR and mask of an instance from the carrier configuration: 0 (lengths 0 when either is absent) or the
// store's failure.
DWORD read_atr(TSupSysContext_ *instance, const std::string &nickname) {
    const std::string base =
        kAtrBasePath + nickname + "\\" + (instance->connect != nullptr ? instance->connect : "Default") + "\\";
    DWORD atr_size = SUPSYS_ATR_MAX, mask_size = SUPSYS_ATR_MAX;
    DWORD rc = support_registry_get_hex((base + "ATR").c_str(), &atr_size, instance->atr);
    if (rc == 0) rc = support_registry_get_hex((base + "Mask").c_str(), &mask_size, instance->mask);
    if (rc == ERROR_FILE_NOT_FOUND) {
        instance->atr_length = instance->mask_length = 0;
        return 0;
    }
    if (rc != 0) return rc;
    instance->atr_length = std::min<DWORD>(atr_size, SUPSYS_ATR_MAX);
    instance->mask_length = std::min<DWORD>(mask_size, SUPSYS_ATR_MAX);
    return 0;
}

// Puts a registered item into the chain, replacing an earlier one of the same module and connect.
void insert_item(TSupSysList_ *list, TSupSysListItem_ *item, const std::string &nickname, DWORD flags) {
    const char *connect = item->instance->connect;
    for (TSupSysListItem_ *listed = *list->items; listed != nullptr; listed = listed->next) {
        if ((listed->flags & SUPSYS_ITEM_DELETED) != 0) continue;
        const char *other = listed->instance->connect;
        const bool same_connect = (connect == nullptr && other == nullptr) ||
                                  (connect != nullptr && other != nullptr && strcmp(connect, other) == 0);
        std::string listed_nickname;
        if (!same_connect || nickname_of(listed->instance, listed_nickname) != 0 || listed_nickname != nickname)
            continue;
        remove_item(list, listed, 1);
        break;
    }
    TSupSysListItem_ **link = list->items;
    for (; *link != nullptr; link = &(*link)->next) {
        TSupSysItemCompareBlock_ compare{item->instance, (*link)->instance, -1};
        const DWORD rc = supsys_call(&list->list_module, SUPSYS_FUN_ITEM_COMPARE, &compare);
        if (rc == ERROR_NOT_SUPPORTED || (rc == 0 && compare.result < 0)) break;
    }
    item->next = *link;
    *link = item;
    if ((flags & SUPSYS_REGISTER_REFRESH) != 0) item->flags |= SUPSYS_ITEM_SEEN;
}

// One instance (steps 2 to 11 of a registration; the list data of step 1 is the caller's).
DWORD register_one(TSupSysList_ *list, const TSupSysFunctionTable_ *table, void *library, DWORD flags, bool from_group,
                   bool standalone, const std::string &section, const char *connect, const char *device,
                   void *list_data, TSupSysContext_ **out) {
    std::string name;
    const DWORD name_rc = read_config_string(section + "\\Name", name);
    if (name_rc != 0 && name_rc != ERROR_FILE_NOT_FOUND) return 0;
    auto *item = static_cast<TSupSysListItem_ *>(calloc(1, sizeof(TSupSysListItem_)));
    TSupSysContext_ *instance =
        new_instance(list, table, from_group ? SUPSYS_STATE_PLAIN_UNINIT : SUPSYS_STATE_CONNECT_UNINIT);
    if (item == nullptr || instance == nullptr ||
        !duplicate_text(name_rc == 0 ? name.c_str() : nullptr, &instance->registered_name) ||
        !duplicate_text(connect, &instance->connect)) {
        release_instance(instance);
        free(item);
        return NTE_NO_MEMORY;
    }
    item->instance = instance;
    item->library = library;

    TSupSysItemAllocBlock_ alloc{instance, 0, flags, section.c_str(), list_data};
    supsys_call(&list->list_module, SUPSYS_FUN_ITEM_ALLOC, &alloc);
    instance->item_value = alloc.item_value;

    if (!version_supported(list, instance)) {
        drop_instance(list, instance, item);
        return SCARD_W_CANCELLED_BY_USER;
    }

    TSupSysRegisterBlock_ registration{nullptr, device != nullptr ? strlen(device) : 0, device, section.size(),
                                       section.c_str()};
    const DWORD rc = supsys_call(instance, SUPSYS_FUN_REGISTER, &registration);
    instance->handler_context = registration.handler_context;
    const bool strict = (flags & SUPSYS_REGISTER_STRICT) != 0;
    if (rc == 0 || rc == ERROR_NOT_SUPPORTED) {
        instance->state = from_group ? SUPSYS_STATE_PLAIN_READY : SUPSYS_STATE_CONNECT_READY;
        if ((flags & SUPSYS_REGISTER_NO_VALIDATE) == 0) {
            const DWORD valid = supsys_connect_valid(instance, connect);
            if (valid != 0 && strict) {
                supsys_call(&list->list_module, SUPSYS_FUN_ITEM_FREE, instance);
                TSupSysFlagWord_ unregister{1};
                supsys_call(instance, SUPSYS_FUN_UNREGISTER, &unregister);
                release_instance(instance);
                free(item);
                return valid;
            }
            if (valid == 0 && instance->state == SUPSYS_STATE_CONNECT_READY)
                instance->state = SUPSYS_STATE_CONNECT_VALID;
        }
    } else if (strict) {
        drop_instance(list, instance, item);
        return rc;
    } else if (rc != kModuleNotInitialised) {
        instance->state = from_group ? SUPSYS_STATE_PLAIN_FAILED : SUPSYS_STATE_CONNECT_FAILED;
    }

    if (supsys_get_string_from_module(instance, instance->group_name, SUPSYS_FUN_INFO_GROUP_NAME, SUPSYS_KIND_TEXT,
                                      4) != 0) {
        instance->group_name[0] = '\0';
    }
    std::string nickname;
    if (const DWORD nick_rc = nickname_of(instance, nickname); nick_rc != 0) {
        drop_instance(list, instance, item);
        return nick_rc;
    }
    if (const DWORD atr_rc = read_atr(instance, nickname); atr_rc != 0) {
        drop_instance(list, instance, item);
        return atr_rc;
    }
    if (standalone) {
        free(item);
        if (out != nullptr)
            *out = instance;
        else
            supsys_context_free(instance);
        return 0;
    }
    pthread_mutex_lock(&list->item_mutex);
    insert_item(list, item, nickname, flags);
    DWORD result = 0;
    if (out != nullptr) result = supsys_context_dup(instance, out);
    pthread_mutex_unlock(&list->item_mutex);
    return result;
}

// The walk over one list, with the flags and base path of one supsys_register_all_ext call.
class Registration {
public:
    Registration(TSupSysList_ *list, DWORD flags, std::string base)
        : list_(list), flags_(flags), base_(std::move(base)), readers_(is_reader_list(base_)) {}

    // Registers module M; false when the walk must end (its status is then in walk_status()).
    bool module(const std::string &name);
    DWORD walk_status() const { return walk_status_; }

private:
    bool all() const { return (flags_ & SUPSYS_REGISTER_ALL) != 0; }
    bool register_connects(const std::string &section, const char *device, const TSupSysFunctionTable_ *table,
                           void *library, const std::string &dll, const std::string &module);
    void register_group_enabled(const std::string &section, const std::string &dll, const std::string &module);
    DWORD register_devices(TSupSysContext_ *group, const std::string &section, const std::string &template_section,
                           const std::string &dll, const std::string &module);

    TSupSysList_ *list_;
    DWORD flags_;
    std::string base_;
    bool readers_;
    DWORD walk_status_ = 0;
};

bool Registration::register_connects(const std::string &section, const char *device, const TSupSysFunctionTable_ *table,
                                     void *library, const std::string &dll, const std::string &module) {
    if (all()) {
        const DWORD rc = device != nullptr ? supsys_load_connect(list_, flags_, TRUE, FALSE, dll.c_str(),
                                                                 module.c_str(), section.c_str(), nullptr, device)
                                           : supsys_register(list_, table, library, flags_, TRUE, FALSE,
                                                             section.c_str(), nullptr, nullptr, nullptr);
        return rc == 0;
    }
    std::vector<std::string> connects;
    subsections(section, connects);
    bool registered = false, first = true;
    for (const std::string &connect_name : connects) {
        const char *connect = strcasecmp(connect_name.c_str(), "Default") == 0 ? nullptr : connect_name.c_str();
        const std::string instance_section = section + "\\" + connect_name;
        DWORD rc;
        // Later instances bind the library again, so that each item holds its own binding.
        if (first && device == nullptr && table != nullptr)
            rc = supsys_register(list_, table, library, flags_, FALSE, FALSE, instance_section.c_str(), connect,
                                 nullptr, nullptr);
        else
            rc = supsys_load_connect(list_, flags_, FALSE, FALSE, dll.c_str(), module.c_str(), instance_section.c_str(),
                                     connect, device);
        first = false;
        registered = registered || rc == 0;
    }
    return registered;
}

void Registration::register_group_enabled(const std::string &section, const std::string &dll,
                                          const std::string &module) {
    std::vector<std::string> devices;
    subsections(section, devices);
    for (const std::string &device : devices)
        register_connects(section + "\\" + device, device.c_str(), nullptr, nullptr, dll, module);
}

// Every device the group reports; with a template, each device without a section of its own uses it.
DWORD Registration::register_devices(TSupSysContext_ *group, const std::string &section,
                                     const std::string &template_section, const std::string &dll,
                                     const std::string &module) {
    TSupSysGroupEnum_ enumeration{};
    uint16_t checksum = 0;
    if (const DWORD rc = supsys_group_enum_open(group, &enumeration, &checksum); rc != 0) return rc;
    const uint64_t capacity = enumeration.name_capacity;
    for (;;) {
        enumeration.name_capacity = capacity;
        memset(enumeration.name, 0, capacity + 1);
        if (supsys_call(group, SUPSYS_FUN_GROUP_ENUM_NEXT, &enumeration) != 0) break;
        const std::string device(enumeration.name, strnlen(enumeration.name, capacity));
        if (all()) {
            supsys_load_connect(list_, flags_, TRUE, FALSE, dll.c_str(), module.c_str(), section.c_str(), nullptr,
                                device.c_str());
            continue;
        }
        const std::string own = section + "\\" + device;
        const std::string &device_section = support_registry_test_section(own.c_str()) == 0 ? own : template_section;
        register_connects(device_section, device.c_str(), nullptr, nullptr, dll, module);
    }
    supsys_group_enum_close(group, &enumeration);
    list_->marks ^= checksum;
    return 0;
}

bool Registration::module(const std::string &name) {
    const std::string section = base_ + name;
    std::string dll;
    if (const DWORD rc = read_config_string(section + "\\DLL", dll); rc != 0) {
        if (rc == ERROR_INVALID_PARAMETER || rc == NTE_NO_MEMORY) {
            walk_status_ = rc;
            return false;
        }
        return true;
    }
    if (!all() && has_connects(section) != 0) return true;
    void *library = support_load_library_registry(dll.c_str(), 0);
    if (library == nullptr) return true;
    std::string table_suffix, group_suffix;
    if (!list_text(list_, SUPSYS_FUN_LIST_PREFIX_NAME, 1, table_suffix) ||
        !list_text(list_, SUPSYS_FUN_LIST_GROUP_NAME, 2, group_suffix)) {
        return true;
    }
    const TSupSysGetter_ table_getter = get_export_fun(library, name, table_suffix);
    if (table_getter == nullptr) return true;
    const TSupSysGetter_ group_getter = get_export_fun(library, name, group_suffix);

    if (group_getter == nullptr) {
        register_connects(section, nullptr, table_getter(), library, dll, name);
        return true;
    }
    const TSupSysFunctionTable_ *group_table = group_getter();
    TSupSysContext_ *group = nullptr;
    if (supsys_register(list_, group_table, library, flags_, FALSE, TRUE, section.c_str(), nullptr, nullptr, &group) !=
        0) {
        return true;
    }
    BOOL devices = FALSE;
    if (supsys_flag(group, SUPSYS_FLAG_GROUP_MODULE, SUPSYS_MODULE_FLAG_DEVICES, &devices) != 0) {
        supsys_context_free(group);
        return true;
    }
    std::string template_section;
    if (!all()) {
        std::string nickname;
        bool has_template = false;
        if (devices && nickname_of(group, nickname) == 0) {
            template_section = section + "\\" + nickname;
            has_template = has_connects(template_section) == 0;
        }
        if (!has_template) {
            // A static group: its configured device sections are its devices.
            supsys_context_free(group);
            register_group_enabled(section, dll, name);
            return true;
        }
    }
    if (devices && (flags_ & SUPSYS_REGISTER_GROUP_SELF) != 0) {
        supsys_context_free(group);
        group = nullptr;
        supsys_register(list_, group_table, library, flags_, FALSE, FALSE, section.c_str(), nullptr, nullptr, &group);
        if (!all() || group == nullptr) {
            supsys_context_free(group);
            return true;
        }
    }
    if (readers_) supsys_add_ctx_to_check_list(list_, group);
    register_devices(group, section, template_section, dll, name);
    supsys_context_free(group);
    return true;
}

// Removes what a refresh pass did not register again, or marks it while enumerations stand on it.
void sweep(TSupSysList_ *list) {
    pthread_mutex_lock(&list->item_mutex);
    TSupSysListItem_ *item = *list->items;
    while (item != nullptr) {
        TSupSysListItem_ *next = item->next;
        if ((item->flags & SUPSYS_ITEM_SEEN) != 0)
            item->flags &= ~SUPSYS_ITEM_SEEN;
        else
            remove_item(list, item, 1);
        item = next;
    }
    pthread_mutex_unlock(&list->item_mutex);
}

}  // namespace

extern "C" {

DWORD supsys_register_start(TSupSysList_ **list, const TSupSysFunctionTable_ *list_table) {
    if (list == nullptr || list_table == nullptr) return ERROR_INVALID_PARAMETER;
    auto *made = static_cast<TSupSysList_ *>(calloc(1, sizeof(TSupSysList_)));
    if (made == nullptr) return NTE_NO_MEMORY;
    made->items = static_cast<TSupSysListItem_ **>(calloc(1, sizeof(TSupSysListItem_ *)));
    if (made->items == nullptr) {
        free(made);
        return NTE_NO_MEMORY;
    }
    made->list_module.table = list_table;
    made->list_module.item_value = reinterpret_cast<uintptr_t>(&made->list_module);
    made->list_module.list = made;
    pthread_mutex_init(&made->refresh_mutex, nullptr);
    pthread_mutex_init(&made->item_mutex, nullptr);
    TSupSysRegisterBlock_ registration{};
    const DWORD rc = supsys_call(&made->list_module, SUPSYS_FUN_REGISTER, &registration);
    if (rc != 0 && rc != ERROR_NOT_SUPPORTED) {
        pthread_mutex_destroy(&made->refresh_mutex);
        pthread_mutex_destroy(&made->item_mutex);
        free(made->items);
        free(made);
        return rc;
    }
    made->list_module.handler_context = registration.handler_context;
    *list = made;
    return 0;
}

DWORD supsys_register_all_ext(TSupSysList_ *list, DWORD flags) {
    if (list == nullptr) return ERROR_INVALID_PARAMETER;
    std::string base;
    if (!list_base_path(list, base)) return NTE_NO_MEMORY;
    const bool readers = is_reader_list(base);
    if (readers) {
        if (const DWORD rc = supsys_call(&list->list_module, SUPSYS_FUN_LIST_REFRESH, &flags); rc != 0) return rc;
    }
    const bool refresh = (flags & SUPSYS_REGISTER_REFRESH) != 0;
    if (refresh) {
        if (!readers) return 0;
        pthread_mutex_lock(&list->refresh_mutex);
        uint16_t marks = 0;
        if (const DWORD rc = supsys_get_item_marks(list, &marks); rc != 0 || marks == list->marks) {
            pthread_mutex_unlock(&list->refresh_mutex);
            return rc;
        }
    }
    std::vector<std::string> modules;
    if (const DWORD rc = subsections(base, modules); rc != 0) {
        if (refresh) pthread_mutex_unlock(&list->refresh_mutex);
        if (rc == NTE_NO_MEMORY) return rc;
        return rc == ERROR_FILE_NOT_FOUND ? 0 : NTE_PROVIDER_DLL_FAIL;
    }
    list->marks = 0;
    supsys_clear_check_list(list);
    Registration registration(list, flags, base);
    for (const std::string &module : modules)
        if (!registration.module(module)) break;
    if (refresh) {
        sweep(list);
        pthread_mutex_unlock(&list->refresh_mutex);
    }
    return registration.walk_status() == NTE_NO_MEMORY ? NTE_NO_MEMORY : 0;
}

DWORD supsys_register_all(TSupSysList_ *list) { return supsys_register_all_ext(list, SUPSYS_REGISTER_STRICT); }

DWORD supsys_unregister_all(TSupSysList_ *list, DWORD flag) {
    if (list == nullptr) return 0;
    pthread_mutex_lock(&list->item_mutex);
    while (TSupSysListItem_ *item = *list->items) {
        *list->items = item->next;
        destroy_item(list, item, flag);
    }
    pthread_mutex_unlock(&list->item_mutex);
    if (flag != 0) {
        TSupSysFlagWord_ unregister{flag};
        supsys_call(&list->list_module, SUPSYS_FUN_UNREGISTER, &unregister);
    }
    pthread_mutex_destroy(&list->refresh_mutex);
    pthread_mutex_destroy(&list->item_mutex);
    supsys_clear_check_list(list);
    free(list->items);
    free(list);
    return 0;
}

DWORD supsys_list_notificator(TSupSysList_ *list, HANDLE *) {
    if (list == nullptr) return ERROR_INVALID_PARAMETER;
    std::string base;
    return list_base_path(list, base) ? 0 : NTE_NO_MEMORY;
}

DWORD supsys_register(TSupSysList_ *list, const TSupSysFunctionTable_ *table, void *library, DWORD flags,
                      BOOL from_group, BOOL standalone, const char *section, const char *connect, const char *device,
                      TSupSysContext_ **instance) {
    if (list == nullptr || table == nullptr || section == nullptr) return ERROR_INVALID_PARAMETER;
    TSupSysItemGetFunBlock_ data{strlen(section), section, {0, nullptr}};
    const DWORD rc = supsys_call(&list->list_module, SUPSYS_FUN_ITEM_GET_FUN, &data);
    if (rc != 0 && rc != ERROR_NOT_SUPPORTED) return rc;
    const DWORD result = register_one(list, table, library, flags, from_group != FALSE, standalone != FALSE, section,
                                      connect, device, data.data.data, instance);
    supsys_call(&list->list_module, SUPSYS_FUN_ITEM_FREE_FUN, &data.data);
    return result;
}

DWORD supsys_load_connect(TSupSysList_ *list, DWORD flags, BOOL from_group, BOOL standalone, const char *library,
                          const char *module, const char *section, const char *connect, const char *device) {
    if (list == nullptr || library == nullptr || module == nullptr || section == nullptr)
        return ERROR_INVALID_PARAMETER;
    void *handle = support_load_library_registry(library, 0);
    std::string suffix;
    if (handle == nullptr || !list_text(list, SUPSYS_FUN_LIST_PREFIX_NAME, 1, suffix)) return NTE_PROVIDER_DLL_FAIL;
    const TSupSysGetter_ getter = get_export_fun(handle, module, suffix);
    if (getter == nullptr) return NTE_PROVIDER_DLL_FAIL;
    return supsys_register(list, getter(), handle, flags, from_group, standalone, section, connect, device, nullptr);
}

}  // extern "C"
