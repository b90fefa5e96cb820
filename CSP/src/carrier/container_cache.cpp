// The container cache: handles of one user that name one container share one open record, and a closed record
// is kept open for reuse up to the user's capacity, the least recently released going first. Beside it, the
// names of the containers each user announced for creation and closed before anything was written.
//
// Lock order: the cache's lock (read for lookup, removal and trimming, write for insertion and the uncreated
// names), then a user record's lock (always write), then a cached record's own lock (read, to compare names).
#include <strings.h>

#include <cstring>

#include <support/rdr.h>
#include <winapi/errors.h>

#include "carrier/container_cache.h"
#include "carrier/context.h"
#include "carrier/lists.h"
#include "carrier/names.h"
#include "carrier/open_container.h"
#include "provider/csp.h"

namespace {

// The code of a lock primitive that failed, as the call context keeps it.
DWORD LockError(_KV_CALL_CTX_ *ctx) {
    const DWORD rc = rGetLastError(ctx);
    return rc != 0 ? rc : NTE_FAIL;
}

bool Same(const char *a, const char *b) { return a != nullptr && b != nullptr && std::strcmp(a, b) == 0; }
bool SameIgnoringCase(const char *a, const char *b) { return a != nullptr && b != nullptr && strcasecmp(a, b) == 0; }

// Steps 3 to 6 of the comparison, under the cached record's lock.
bool SameContainer(const current_params *cached, const carrier_names *have, const carrier_names *want) {
    if (have == nullptr || want == nullptr) return false;
    if (want->container_name != nullptr) {
        if (!Same(have->container_name, want->container_name)) return false;
    } else if (want->folder != nullptr) {
        DWORD unique = 0;
        const bool told = rdr_get_support_flag(cached->reader, 1, &unique) == 0;
        const bool wantsUnique = want->media_unique != nullptr;
        if (told ? wantsUnique != (unique != 0) : wantsUnique) return false;
        if (!Same(have->folder, want->folder)) return false;
    } else if ((have->flags & CARRIER_ONLY) == 0 || (want->flags & CARRIER_ONLY) == 0) {
        return false;
    }
    if (want->carrier_type[0] != '\0' && strcasecmp(have->carrier_type, want->carrier_type) != 0) return false;
    if (want->media_unique != nullptr && !Same(have->media_unique, want->media_unique)) return false;
    if (want->reader_name != nullptr && !SameIgnoringCase(have->reader_name, want->reader_name)) return false;
    return true;
}

params_cache_item *Item(const car_list_node *node) { return static_cast<params_cache_item *>(node->value); }

// The node of the user's record that holds the probe's container: the records in use from the most recent
// insertion back, then the released ones from the most recently released on.
car_list_node *Search(_KV_CALL_CTX_ *ctx, params_cache_user *user, const current_params *probe) {
    for (car_list_node *node = user->in_use.last; node != nullptr; node = node->previous)
        if (check_this_carrier(ctx, Item(node)->params, probe)) return node;
    for (car_list_node *node = user->released.first; node != nullptr; node = node->next)
        if (check_this_carrier(ctx, Item(node)->params, probe)) return node;
    return nullptr;
}

// A found record is in use again: a released one moves to the front of the records in use.
void TakeBack(params_cache_user *user, car_list_node *node) {
    params_cache_item *item = Item(node);
    if (item->in_use == 0) {
        car_list_erase_node(&user->released, node);
        car_list_push_front_node(&user->in_use, node);
        item->in_use = 1;
    }
    ++item->params->ref_count;
}

void DeleteRecord(_KV_CALL_CTX_ *ctx, current_params *params) {
    delete_current_params(ctx, nullptr, params, FALSE, TRUE);
}

// Deletes released records, the least recently released first, until at most `keep` remain.
void TrimReleased(_KV_CALL_CTX_ *ctx, params_cache_user *user, uint64_t keep) {
    while (user->released.count > keep)
        carrier_list_terminator(ctx, car_list_erase(ctx, &user->released, user->released.last));
}

params_cache_user *FindUser(kcar_context *context, const char *sid) {
    void *user = nullptr;
    return car_tree_find_val(&context->params_cache, sid, &user) ? static_cast<params_cache_user *>(user) : nullptr;
}

void FreeNames(_KV_CALL_CTX_ *ctx, void *names) { carrier_names_free(ctx, static_cast<carrier_names *>(names)); }

// Makes the user's record with the record as its first one in use; the cache is left as it was on failure.
DWORD AddUser(_KV_CALL_CTX_ *ctx, kcar_context *context, current_params *params) {
    char *key = nullptr;
    if (params->sid != nullptr && (key = zt::carrier::CopyText(ctx, params->sid)) == nullptr) return NTE_NO_MEMORY;
    auto *user = static_cast<params_cache_user *>(rAllocMemory(ctx, sizeof(params_cache_user), KV_POOL_DATA));
    auto *item = static_cast<params_cache_item *>(rAllocMemory(ctx, sizeof(params_cache_item), KV_POOL_DATA));
    bool locked = false;
    if (user != nullptr && item != nullptr) {
        user->capacity = context->params_cache_capacity;
        car_list_init(&user->in_use, carrier_list_terminator);
        car_list_init(&user->released, carrier_list_terminator);
        locked = KvC_RWLOCK_INIT(ctx, &user->lock, ctx->provider->usePlatformLocks) != FALSE;
        item->params = params;
        item->in_use = 1;
        if (locked && car_list_push_front(ctx, &user->in_use, item) == 0) {
            if (car_tree_add(ctx, &context->params_cache, key, user, nullptr) == 0) {
                params->ref_count = 1;
                return 0;
            }
            car_list_erase(ctx, &user->in_use, user->in_use.first);
        }
    }
    if (locked) KvC_RWLOCK_DESTROY(ctx, &user->lock);
    rFreeMemory(ctx, item, KV_POOL_DATA);
    rFreeMemory(ctx, user, KV_POOL_DATA);
    rFreeMemory(ctx, key, KV_POOL_DATA);
    return NTE_NO_MEMORY;
}

}  // namespace

void carrier_list_terminator(_KV_CALL_CTX_ *ctx, void *value) {
    auto *item = static_cast<params_cache_item *>(value);
    if (item == nullptr) return;
    DeleteRecord(ctx, item->params);
    rFreeMemory(ctx, item, KV_POOL_DATA);
}

void lpkfcu_list_terminator(_KV_CALL_CTX_ *ctx, void *value) {
    auto *user = static_cast<params_cache_user *>(value);
    if (user == nullptr) return;
    car_list_clear(ctx, &user->released);
    car_list_clear(ctx, &user->in_use);
    KvC_RWLOCK_DESTROY(ctx, &user->lock);
    rFreeMemory(ctx, user, KV_POOL_DATA);
}

DWORD init_current_params_cache(_KV_CALL_CTX_ *ctx, kcar_context *context) {
    car_tree_init(tchar_string_comparator, mp_work_terminator, lpkfcu_list_terminator, &context->params_cache);
    car_tree_init(tchar_string_comparator, mp_work_terminator, FreeNames, &context->uncreated_names);
    if (!KvC_RWLOCK_INIT(ctx, &context->params_cache_lock, ctx->provider->usePlatformLocks)) return LockError(ctx);
    return 0;
}

BOOL check_this_carrier(_KV_CALL_CTX_ *ctx, const current_params *cached, const current_params *probe) {
    if (cached == probe) return TRUE;
    if (cached == nullptr || probe == nullptr) return FALSE;
    auto *lock = const_cast<KvC_RWLOCK_ *>(&cached->lock);
    if (!KvC_RWLOCK_RDLOCK(ctx, lock)) return FALSE;
    const bool same = SameContainer(cached, cached->names, probe->names);
    KvC_RWLOCK_UNLOCK(ctx, lock);
    return same ? TRUE : FALSE;
}

current_params *find_current_params_in_cache(_KV_CALL_CTX_ *ctx, kcar_context *context, const current_params *probe) {
    if (context == nullptr || probe == nullptr) return nullptr;
    if (!KvC_RWLOCK_RDLOCK(ctx, &context->params_cache_lock)) return nullptr;
    current_params *found = nullptr;
    params_cache_user *user = FindUser(context, probe->sid);
    if (user != nullptr && KvC_RWLOCK_WRLOCK(ctx, &user->lock)) {
        if (car_list_node *node = Search(ctx, user, probe); node != nullptr) {
            TakeBack(user, node);
            found = Item(node)->params;
        }
        KvC_RWLOCK_UNLOCK(ctx, &user->lock);
    }
    KvC_RWLOCK_UNLOCK(ctx, &context->params_cache_lock);
    return found;
}

DWORD put_current_params_to_cache(_KV_CALL_CTX_ *ctx, kcar_context *context, current_params *params,
                                  current_params **used) {
    if (context == nullptr || params == nullptr || used == nullptr) return ERROR_INVALID_PARAMETER;
    if (!KvC_RWLOCK_WRLOCK(ctx, &context->params_cache_lock)) return LockError(ctx);
    DWORD rc = 0;
    params_cache_user *user = FindUser(context, params->sid);
    if (user == nullptr) {
        rc = AddUser(ctx, context, params);
        if (rc == 0) *used = params;
    } else if (!KvC_RWLOCK_WRLOCK(ctx, &user->lock)) {
        rc = LockError(ctx);
    } else {
        if (car_list_node *node = Search(ctx, user, params); node != nullptr) {
            TakeBack(user, node);
            *used = Item(node)->params;
        } else {
            auto *item = static_cast<params_cache_item *>(rAllocMemory(ctx, sizeof(params_cache_item), KV_POOL_DATA));
            if (item != nullptr) {
                item->params = params;
                item->in_use = 1;
            }
            if (item == nullptr || car_list_push_front(ctx, &user->in_use, item) != 0) {
                rFreeMemory(ctx, item, KV_POOL_DATA);
                rc = NTE_NO_MEMORY;
            } else {
                params->ref_count = 1;
                *used = params;
            }
        }
        KvC_RWLOCK_UNLOCK(ctx, &user->lock);
    }
    KvC_RWLOCK_UNLOCK(ctx, &context->params_cache_lock);
    return rc;
}

DWORD remove_current_params_from_cache(_KV_CALL_CTX_ *ctx, kcar_context *context, current_params *params,
                                       const params_cache_close *options, DWORD *dropped, current_params **used) {
    if (context == nullptr || params == nullptr || options == nullptr || dropped == nullptr || used == nullptr)
        return ERROR_INVALID_PARAMETER;
    *dropped = 0;
    if (!KvC_RWLOCK_RDLOCK(ctx, &context->params_cache_lock)) return LockError(ctx);
    DWORD rc = ERROR_FILE_NOT_FOUND;
    params_cache_user *user = FindUser(context, params->sid);
    if (user != nullptr && !KvC_RWLOCK_WRLOCK(ctx, &user->lock)) {
        rc = LockError(ctx);
    } else if (user != nullptr) {
        if (car_list_node *node = Search(ctx, user, params); node != nullptr) {
            params_cache_item *item = Item(node);
            current_params *record = item->params;
            car_list *list = item->in_use != 0 ? &user->in_use : &user->released;
            if (options->decrement != 0 && record->ref_count > 0) --record->ref_count;
            rc = 0;
            if (options->delete_record != 0) {
                rFreeMemory(ctx, car_list_erase(ctx, list, node), KV_POOL_DATA);
                *dropped = 1;
            } else if (record->ref_count > 0) {
                // Other handles still count on it: it stays in use.
            } else if (item->in_use == 0 && user->capacity != 0) {
                rc = NTE_FAIL;
            } else if (user->capacity > 0) {
                TrimReleased(ctx, user, user->capacity - 1);
                car_list_erase_node(&user->in_use, node);
                car_list_push_front_node(&user->released, node);
                item->in_use = 0;
            } else {
                // The item leaves its list before the released records go, so that it is never among them.
                rFreeMemory(ctx, car_list_erase(ctx, list, node), KV_POOL_DATA);
                TrimReleased(ctx, user, 0);
                *dropped = 1;
            }
            if (rc == 0) *used = record;
        }
        KvC_RWLOCK_UNLOCK(ctx, &user->lock);
    }
    KvC_RWLOCK_UNLOCK(ctx, &context->params_cache_lock);
    return rc;
}

void sync_current_params_cache_by_size(_KV_CALL_CTX_ *ctx, DWORD openFlags, kcar_context *context, DWORD capacity) {
    if (context == nullptr) return;
    char *sid = nullptr;
    if (makeSID(ctx, openFlags, nullptr, &sid) != 0) return;
    if (KvC_RWLOCK_RDLOCK(ctx, &context->params_cache_lock)) {
        params_cache_user *user = FindUser(context, sid);
        if (user != nullptr && KvC_RWLOCK_WRLOCK(ctx, &user->lock)) {
            TrimReleased(ctx, user, capacity);
            user->capacity = capacity;
            KvC_RWLOCK_UNLOCK(ctx, &user->lock);
        }
        KvC_RWLOCK_UNLOCK(ctx, &context->params_cache_lock);
    }
    rFreeMemory(ctx, sid, KV_POOL_DATA);
}

DWORD put_name_to_uncreated_cache(_KV_CALL_CTX_ *ctx, kcar_context *context, const char *sid,
                                  const carrier_names *names) {
    if (context == nullptr || sid == nullptr || names == nullptr) return ERROR_INVALID_PARAMETER;
    char *key = zt::carrier::CopyText(ctx, sid);
    carrier_names *copy = nullptr;
    if (key == nullptr || carrier_names_copy(ctx, names, &copy) != 0) {
        rFreeMemory(ctx, key, KV_POOL_DATA);
        return NTE_NO_MEMORY;
    }
    if (!KvC_RWLOCK_WRLOCK(ctx, &context->params_cache_lock)) {
        const DWORD rc = LockError(ctx);
        carrier_names_free(ctx, copy);
        rFreeMemory(ctx, key, KV_POOL_DATA);
        return rc;
    }
    const bool known = car_tree_find_val(&context->uncreated_names, key, nullptr) != FALSE;
    void *old = nullptr;
    DWORD rc = car_tree_add(ctx, &context->uncreated_names, key, copy, &old);
    KvC_RWLOCK_UNLOCK(ctx, &context->params_cache_lock);
    if (rc != 0) carrier_names_free(ctx, copy);
    if (rc != 0 || known) rFreeMemory(ctx, key, KV_POOL_DATA);
    carrier_names_free(ctx, static_cast<carrier_names *>(old));
    return rc;
}

const carrier_names *get_name_from_my_uncreated_cache(_KV_CALL_CTX_ *ctx, kcar_context *context, const char *sid) {
    if (context == nullptr || !KvC_RWLOCK_WRLOCK(ctx, &context->params_cache_lock)) return nullptr;
    void *names = nullptr;
    if (!car_tree_find_val(&context->uncreated_names, sid, &names)) names = nullptr;
    KvC_RWLOCK_UNLOCK(ctx, &context->params_cache_lock);
    return static_cast<const carrier_names *>(names);
}

DWORD clear_my_uncreated_cache(_KV_CALL_CTX_ *ctx, kcar_context *context, const char *sid) {
    if (context == nullptr) return ERROR_INVALID_PARAMETER;
    if (!KvC_RWLOCK_WRLOCK(ctx, &context->params_cache_lock)) return LockError(ctx);
    car_tree_erase(ctx, &context->uncreated_names, sid, nullptr, nullptr);
    KvC_RWLOCK_UNLOCK(ctx, &context->params_cache_lock);
    return 0;
}
