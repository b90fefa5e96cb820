// The carrier settings a provider reads and writes as parameters: the cache size, the carrier types and the
// password positions.
#pragma once

#include <winapi/crypt.h>

#include "provider/callctx.h"

/* The cache-size record of provider parameter 115 and the carrier-type pair of parameter 217. */
typedef struct kcar_cache_size {
    DWORD size;
    DWORD maximum;
    DWORD writable;
} kcar_cache_size;
typedef struct kcar_carrier_types {
    DWORD types;
    DWORD operations;
} kcar_carrier_types;

#define KCAR_CACHE_SIZE_MAX 256u

void read_carrier_permissons(DWORD *types, DWORD *operations);
BOOL kcar_cache_size_get(BYTE *record);
BOOL kcar_cache_size_set(_KV_CALL_CTX_ *ctx, DWORD acquireFlags, void *context, const BYTE *record);
BOOL kcar_get_carrier_types(_KV_CALL_CTX_ *ctx, BYTE *record);
BOOL kcar_set_carrier_types(_KV_CALL_CTX_ *ctx, const BYTE *record, DWORD flags);
BOOL kcar_password_cache_get(_KV_CALL_CTX_ *ctx, void *params, DWORD openFlags, DWORD *positions);
BOOL kcar_password_cache_set(_KV_CALL_CTX_ *ctx, DWORD positions);
