// List items, enumerations over a list, and the group-module device sets that a refresh compares.
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>

#include <winapi/errors.h>

#include "supsys_internal.h"
#include "support/modules.h"
#include "support/supsys.h"

namespace support::supsys {

void destroy_item(TSupSysList_ *list, TSupSysListItem_ *item, uint32_t flag) {
    if (flag != 0) {
        TSupSysFlagWord_ unregister{flag};
        supsys_call(item->instance, SUPSYS_FUN_UNREGISTER, &unregister);
        supsys_call(&list->list_module, SUPSYS_FUN_ITEM_FREE, item->instance);
    }
    release_instance(item->instance);
    free(item);
}

void remove_item(TSupSysList_ *list, TSupSysListItem_ *item, uint32_t flag) {
    if (item->references > 0) {
        item->flags |= SUPSYS_ITEM_DELETED;
        return;
    }
    for (TSupSysListItem_ **link = list->items; *link != nullptr; link = &(*link)->next) {
        if (*link == item) {
            *link = item->next;
            break;
        }
    }
    destroy_item(list, item, flag);
}

}  // namespace support::supsys

using namespace support::supsys;

namespace {

class ItemLock {
public:
    explicit ItemLock(TSupSysList_ *list) : mutex_(&list->item_mutex) { pthread_mutex_lock(mutex_); }
    ~ItemLock() { pthread_mutex_unlock(mutex_); }
    ItemLock(const ItemLock &) = delete;
    ItemLock &operator=(const ItemLock &) = delete;

private:
    pthread_mutex_t *mutex_;
};

DWORD open_find(TSupSysList_ *list, TSupSysFind_ **find, void *user_data, TSupSysFilter_ filter,
                TSupSysContextFilter_ context_filter) {
    if (list == nullptr || find == nullptr) return ERROR_INVALID_PARAMETER;
    auto *made = static_cast<TSupSysFind_ *>(calloc(1, sizeof(TSupSysFind_)));
    if (made == nullptr) return NTE_NO_MEMORY;
    made->user_data = user_data;
    made->filter = filter;
    made->context_filter = context_filter;
    made->list = list;
    {
        ItemLock lock(list);
        made->current = *list->items;
        if (made->current != nullptr) ++made->current->references;
    }
    *find = made;
    return 0;
}

// Drops the handle's reference on its item; the last reference on a replaced item removes it, and the
// handle then stands on the item's successor.
void release_current(TSupSysFind_ *find) {
    TSupSysListItem_ *item = find->current;
    if (item == nullptr) return;
    if (--item->references == 0 && (item->flags & SUPSYS_ITEM_DELETED) != 0) {
        find->current = item->next;
        remove_item(find->list, item, 1);
    }
}

DWORD next_match(void *caller_context, bool with_context, TSupSysFind_ *find, TSupSysContext_ **instance) {
    if (find == nullptr || find->list == nullptr) return ERROR_INVALID_PARAMETER;
    ItemLock lock(find->list);
    release_current(find);
    TSupSysListItem_ *item = find->current;
    for (; item != nullptr; item = item->next) {
        if ((item->flags & SUPSYS_ITEM_DELETED) != 0) continue;
        int verdict = 0;
        if (with_context && find->context_filter != nullptr)
            verdict = find->context_filter(caller_context, find->user_data, item->instance);
        else if (find->filter != nullptr)
            verdict = find->filter(find->user_data, item->instance);
        if (verdict == 0) break;
    }
    if (item == nullptr) {
        find->current = nullptr;
        return SCARD_E_READER_UNAVAILABLE;
    }
    if (instance == nullptr) {
        find->current = item;
        ++item->references;
        return SCARD_E_READER_UNAVAILABLE;
    }
    const DWORD rc = supsys_context_dup(item->instance, instance);
    find->current = item->next;
    if (find->current != nullptr) ++find->current->references;
    return rc;
}

int nickname_filter(void *user_data, const TSupSysContext_ *instance) {
    std::string nickname;
    if (nickname_of(instance, nickname) != 0) return 1;
    return strcasecmp(nickname.c_str(), static_cast<const char *>(user_data)) == 0 ? 0 : 1;
}

int internal_name_filter(void *user_data, const TSupSysContext_ *instance) {
    size_t length = 0;
    if (support_default_internal_register_name(instance, &length, nullptr, instance->connect) != 0) return 1;
    std::string name(length + 1, '\0');
    if (support_default_internal_register_name(instance, &length, name.data(), instance->connect) != 0) return 1;
    return strcasecmp(name.c_str(), static_cast<const char *>(user_data)) == 0 ? 0 : 1;
}

DWORD first_match(TSupSysList_ *list, const char *text, TSupSysFilter_ filter, TSupSysContext_ **instance) {
    if (text == nullptr || instance == nullptr) return ERROR_INVALID_PARAMETER;
    TSupSysFind_ *find = nullptr;
    if (const DWORD rc = supsys_find_open_ext(list, &find, const_cast<char *>(text), filter); rc != 0) return rc;
    const DWORD rc = supsys_find_next(find, instance);
    supsys_find_close(find);
    return rc;
}

}  // namespace

extern "C" {

DWORD supsys_find_open(TSupSysList_ *list, TSupSysFind_ **find) {
    return open_find(list, find, nullptr, nullptr, nullptr);
}

DWORD supsys_find_open_ext(TSupSysList_ *list, TSupSysFind_ **find, void *user_data, TSupSysFilter_ filter) {
    return open_find(list, find, user_data, filter, nullptr);
}

DWORD supsys_find_open_ext_cc(TSupSysList_ *list, TSupSysFind_ **find, void *user_data, TSupSysContextFilter_ filter) {
    return open_find(list, find, user_data, nullptr, filter);
}

DWORD supsys_find_next(TSupSysFind_ *find, TSupSysContext_ **instance) {
    return next_match(nullptr, false, find, instance);
}

DWORD supsys_find_next_cc(void *caller_context, TSupSysFind_ *find, TSupSysContext_ **instance) {
    return next_match(caller_context, true, find, instance);
}

DWORD supsys_find_close(TSupSysFind_ *find) {
    if (find == nullptr) return 0;
    if (find->list != nullptr) {
        ItemLock lock(find->list);
        release_current(find);
    }
    free(find);
    return 0;
}

DWORD supsys_find_nickname(TSupSysList_ *list, const char *nickname, TSupSysContext_ **instance) {
    return first_match(list, nickname, nickname_filter, instance);
}

DWORD supsys_parse_internal_name(TSupSysList_ *list, const char *internal_name, TSupSysContext_ **instance) {
    return first_match(list, internal_name, internal_name_filter, instance);
}

DWORD supsys_clear_check_list(TSupSysList_ *list) {
    if (list == nullptr) return ERROR_INVALID_PARAMETER;
    while (TSupSysCheckNode_ *node = list->check_list) {
        list->check_list = node->next;
        supsys_context_free(node->instance);
        free(node);
    }
    return 0;
}

DWORD supsys_add_ctx_to_check_list(TSupSysList_ *list, const TSupSysContext_ *instance) {
    if (list == nullptr || instance == nullptr) return ERROR_INVALID_PARAMETER;
    TSupSysContext_ *copy = nullptr;
    if (const DWORD rc = supsys_context_dup(instance, &copy); rc != 0) return rc;
    auto *node = static_cast<TSupSysCheckNode_ *>(malloc(sizeof(TSupSysCheckNode_)));
    if (node == nullptr) {
        supsys_context_free(copy);
        return NTE_NO_MEMORY;
    }
    *node = {copy, list->check_list};
    list->check_list = node;
    return 0;
}

DWORD supsys_get_item_marks(TSupSysList_ *list, uint16_t *marks) {
    if (list == nullptr || marks == nullptr) return ERROR_INVALID_PARAMETER;
    uint16_t folded = 0;
    for (TSupSysCheckNode_ *node = list->check_list; node != nullptr; node = node->next) {
        TSupSysGroupEnum_ enumeration{};
        uint16_t checksum = 0;
        if (supsys_group_enum_open(node->instance, &enumeration, &checksum) != 0) continue;
        folded ^= checksum;
        supsys_group_enum_close(node->instance, &enumeration);
    }
    *marks = folded;
    return 0;
}

DWORD supsys_group_enum_open(TSupSysContext_ *group, TSupSysGroupEnum_ *enumeration, uint16_t *checksum) {
    if (group == nullptr || enumeration == nullptr || checksum == nullptr) return ERROR_INVALID_PARAMETER;
    *enumeration = TSupSysGroupEnum_{group, 0, nullptr, 0, nullptr, 0, CRC16l};
    const DWORD rc = supsys_call(group, SUPSYS_FUN_GROUP_ENUM_OPEN, enumeration);
    if (rc == ERROR_NOT_SUPPORTED)
        enumeration->name_capacity = SUPSYS_TEXT_BUFFER - 1;
    else if (rc != 0)
        return rc;
    enumeration->name = static_cast<char *>(calloc(enumeration->name_capacity + 1, 1));
    if (enumeration->name == nullptr) {
        supsys_call(group, SUPSYS_FUN_GROUP_ENUM_CLOSE, enumeration);
        return NTE_NO_MEMORY;
    }
    *checksum = enumeration->checksum;
    return 0;
}

DWORD supsys_group_enum_close(TSupSysContext_ *group, TSupSysGroupEnum_ *enumeration) {
    if (group == nullptr || enumeration == nullptr) return ERROR_INVALID_PARAMETER;
    DWORD rc = supsys_call(group, SUPSYS_FUN_GROUP_ENUM_CLOSE, enumeration);
    if (rc == ERROR_NOT_SUPPORTED) rc = 0;
    free(enumeration->name);
    enumeration->name = nullptr;
    return rc;
}

}  // extern "C"
