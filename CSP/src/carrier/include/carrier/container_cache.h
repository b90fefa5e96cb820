// The container cache of open records and the cache of names of containers not yet created.
#pragma once

#include <winapi/crypt.h>

#include "carrier/context.h"
#include "carrier/lists.h"
#include "carrier/open_container.h"
#include "provider/callctx.h"
#include "provider/rwlock.h"

/* A user's record of the container cache: open records in use and released ones kept for reuse. */
typedef struct params_cache_user {
    DWORD capacity;
    car_list in_use;
    car_list released; /* most recently released first */
    KvC_RWLOCK_ lock;
} params_cache_user;

typedef struct params_cache_item {
    current_params *params;
    DWORD in_use;
} params_cache_item;

/* How a close gives a record back to the cache. */
typedef struct params_cache_close {
    DWORD delete_record;
    DWORD decrement;
    DWORD cache_enabled;
} params_cache_close;

DWORD init_current_params_cache(_KV_CALL_CTX_ *ctx, kcar_context *context);
current_params *find_current_params_in_cache(_KV_CALL_CTX_ *ctx, kcar_context *context, const current_params *probe);
DWORD put_current_params_to_cache(_KV_CALL_CTX_ *ctx, kcar_context *context, current_params *params,
                                  current_params **used);
DWORD remove_current_params_from_cache(_KV_CALL_CTX_ *ctx, kcar_context *context, current_params *params,
                                       const params_cache_close *options, DWORD *dropped, current_params **used);
void sync_current_params_cache_by_size(_KV_CALL_CTX_ *ctx, DWORD openFlags, kcar_context *context, DWORD capacity);
/* The uncreated-name cache keeps the whole names of the container (reader, carrier type, unique number, folder,
   container name), so that one name on two readers are told apart; the record stays the cache's. */
DWORD put_name_to_uncreated_cache(_KV_CALL_CTX_ *ctx, kcar_context *context, const char *sid,
                                  const carrier_names *names);
const carrier_names *get_name_from_my_uncreated_cache(_KV_CALL_CTX_ *ctx, kcar_context *context, const char *sid);
DWORD clear_my_uncreated_cache(_KV_CALL_CTX_ *ctx, kcar_context *context, const char *sid);
BOOL check_this_carrier(_KV_CALL_CTX_ *ctx, const current_params *cached, const current_params *probe);

void lpkfcu_list_terminator(_KV_CALL_CTX_ *ctx, void *user);
void carrier_list_terminator(_KV_CALL_CTX_ *ctx, void *item);
