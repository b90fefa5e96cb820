// Loading a container's private keys and checking them against their fingerprints.
#pragma once

#include <secmem/secmem.h>
#include <winapi/crypt.h>

#include "carrier/open_container.h"
#include "provider/callctx.h"
#include "provider/container_record.h"

/* Loads the keys of an open container (of the provider's encryption carrier, for one it protects). */
BOOL ins_kcar_load_container(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params);

BOOL load_exportable_container(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params,
                               DWORD *fileSet);

void clear_unmasked_keys_info(_KV_CALL_CTX_ *ctx, current_params *params);

DWORD GetPasswordForLoadKey(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, char **password);
/* The same text held (its size without the terminator), so that it is wiped and handed back to its pool when it
   goes, whatever the code; empty when there is none. */
DWORD HoldPasswordForLoadKey(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params,
                             zt::SecretBytes *password);

BOOL kcar_load_container(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container);
/* The fingerprint of the key of a key spec: into the buffer when it is given and long enough, else into a new
   one (pool 3) that the caller frees. */
BOOL kcar_get_fp(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, DWORD keySpec, struct KvCBuffer *fingerprint);
BOOL car_load_remask_keys(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params);
/* index: the key file of the set, 1 (primary.key) or 3 (primary2.key). */
BOOL load_master(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD index);
BOOL load_random(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD index);
/* 1 when the public key of the private material matches the slot's fingerprint (and its stored public key). */
BOOL verify_fp(_KV_CALL_CTX_ *ctx, struct PRSGenerator *generator, carrier_key *slot, struct KeyMaterial *privateKey);
