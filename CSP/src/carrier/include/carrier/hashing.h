// Hashing on a carrier and hash visualisation by the display modules.
#pragma once

#include <stdint.h>

#include <support/rdr.h>
#include <support/supsys.h>
#include <winapi/crypt.h>

#include "carrier/open_container.h"
#include "provider/callctx.h"
#include "provider/container_record.h"

extern const TSupSysFunctionTable_ HVIS_TABLE;
DWORD hvis_register_start(TSupSysList_ **list);

typedef struct kcar_hash_handle kcar_hash_handle;
DWORD kcar_hash_init(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, void *carrier, ALG_ID algId, void **out);
DWORD kcar_hash_data(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, void *carrier, void *carrierHash,
                     const BYTE *data, DWORD length);
DWORD kcar_hash_check_hashval(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, void *carrier, void *carrierHash,
                              const BYTE *value, DWORD length);
/* The provider's kcar_hash_destroy (the name is taken by the secure-messaging hash destructor's type). */
DWORD kcar_hash_handle_destroy(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, void *carrier, void **carrierHash);
DWORD car_hash_init(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, ALG_ID algId,
                    struct TRdrHash_ **hash);
DWORD car_hash_data(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, struct TRdrHash_ *hash,
                    const BYTE *data, DWORD length, uint64_t *taken);
DWORD car_hash_getval(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, struct TRdrHash_ *hash,
                      BYTE *value, uint64_t *length);
DWORD car_hash_destroy(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params,
                       struct TRdrHash_ *hash);
DWORD car_hvis_init(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, kcar_hash_handle *handle);
void car_hvis_data(_KV_CALL_CTX_ *ctx, kcar_hash_handle *handle, const BYTE *data, DWORD length);
DWORD car_hvis_doing_all(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params,
                         kcar_hash_handle *handle, const BYTE *data, DWORD length);
void car_hvis_hash(_KV_CALL_CTX_ *ctx, kcar_hash_handle *handle, const BYTE *value, DWORD length);
DWORD car_hvis_ask(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, kcar_hash_handle *handle);
DWORD car_hvis_hash_doing_all(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params,
                              const BYTE *value, DWORD length);
/* The four calls every display module answers, and its Level value ("\Config\Display\<nickname>\<connect name
   or Default>\Level"). */
DWORD hvis_init_ctx(TSupSysContext_ *instance, uint64_t parent, const char *title, DWORD codePage, const char *name);
DWORD hvis_set_data(TSupSysContext_ *instance, const BYTE *data, DWORD length);
DWORD hvis_set_hash(TSupSysContext_ *instance, const BYTE *value, DWORD length);
DWORD hvis_ask_user(TSupSysContext_ *instance, DWORD silent);
uint64_t hvis_level_get(const TSupSysContext_ *instance);
DWORD hvis_level_set(const TSupSysContext_ *instance, DWORD level);
