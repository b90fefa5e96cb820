// The carrier-layer context of a provider (its caches, configuration and reader-list slots), its making and
// release, the reader lists it hands out and the authentication positions it keeps.
#pragma once

#include <pthread.h>
#include <stdint.h>

#include <support/supporttime.h>
#include <support/supsys.h>
#include <winapi/crypt.h>

#include "carrier/lists.h"
#include "carrier/open_container.h"
#include "provider/callctx.h"
#include "provider/rwlock.h"

/* Parameter-set ids of SESPAKE as readers number them; an empty list has no array and count 0. */
typedef struct kcar_id_list {
    DWORD *ids;
    uint64_t count;
} kcar_id_list;

/* One reader-list slot: the registered reader modules and when they go stale. */
typedef struct rdr_list {
    TSupportTime_ expires;
    TSupSysList_ *modules;
    DWORD busy;
} rdr_list;

typedef struct kcar_context {
    pthread_mutex_t rdr_mutex;
    DWORD dynamic_readers;
    TSupportTime_ rdr_refresh_interval;
    uint64_t rdr_cache_size;
    rdr_list *rdr_cache;
    KvC_RWLOCK_ params_cache_lock;
    car_tree params_cache;
    car_tree uncreated_names;
    DWORD params_cache_capacity;
    KvC_RWLOCK_ password_cache_lock;
    car_tree password_cache;
    KvC_RWLOCK_ sm_cache_lock;
    car_tree sm_cache;
    KvC_RWLOCK_ config_lock;
    DWORD cache_disabled;
    DWORD disable_saved_passwords;
    DWORD disable_cache_passwords;
    DWORD filter_enum_by_provider_type;
    uint16_t auth_positions;
    uint16_t auth_positions_high;
    DWORD default_header_version;
    DWORD enabled_carrier_types;
    DWORD enabled_ops_for_disabled_carriers;
    DWORD show_select_window_on_delete;
    DWORD password_retry;
    struct CRYPT_KEY_OBJECT *password_cache_key;
    kcar_key_destroy password_cache_key_destroy;
    pthread_mutex_t password_key_mutex; /* serialises the making of password_cache_key */
    kcar_id_list prefer_sespake_params;
    kcar_id_list banned_sespake_params;
    TSupSysList_ *hvis_modules;
} kcar_context;

void *kcar_init(_KV_CALL_CTX_ *ctx);
void kcar_done(_KV_CALL_CTX_ *ctx, void *context);
DWORD kcar_open_rdr_list(_KV_CALL_CTX_ *ctx, void **list);
void kcar_close_rdr_list(_KV_CALL_CTX_ *ctx, void *list);
BOOL kcar_get_refreshed_rdr_list(_KV_CALL_CTX_ *ctx, void *params, void **list);
BOOL kcar_refresh_rdr_list(_KV_CALL_CTX_ *ctx, rdr_list *list);
DWORD get_fullfilled_rdr_list(_KV_CALL_CTX_ *ctx, const TSupportTime_ *interval, rdr_list *list);
void get_start_auth_positions(_KV_CALL_CTX_ *ctx, DWORD openFlags, DWORD *positions);
void get_cache_enable_flag(_KV_CALL_CTX_ *ctx, DWORD openFlags, DWORD *enabled);
DWORD get_default_carrier_types(_KV_CALL_CTX_ *ctx, DWORD *types, DWORD *operations);
DWORD set_default_carrier_types(_KV_CALL_CTX_ *ctx, DWORD types, DWORD operations);
DWORD set_default_auth_positions(_KV_CALL_CTX_ *ctx, DWORD positions);

namespace zt::carrier {

/* The carrier-layer context of the call's provider, or null. */
kcar_context *ContextOf(_KV_CALL_CTX_ *ctx);

/* Authentication positions: the stored form keeps five 2-bit fields one nibble apart, the internal form packs
   them into bits 0-9; the empty fields of either are filled as the configuration reader does. */
DWORD DecodeAuthPositions(DWORD stored);
DWORD EncodeAuthPositions(DWORD positions);
DWORD FillAuthPositions(DWORD positions);
/* The positions a new open starts with: kept process-wide lowered to kept in the record when caching is off,
   and the fixed machine positions for a machine key set. */
DWORD StartPositions(DWORD positions, bool cacheDisabled, DWORD openFlags);
/* The same from the configuration store, for a provider that has no carrier-layer context yet. */
DWORD StoredStartPositions(DWORD openFlags);

/* Gives a reader-list slot back: 1 when it was given back or freed, 0 when it was not handed out. */
BOOL CloseReaderList(_KV_CALL_CTX_ *ctx, rdr_list *list);

}  // namespace zt::carrier
