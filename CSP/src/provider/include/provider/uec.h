// UEC master keys: a secret GOST key (0xC62E) kept in a container's signature-key place with its usage period
// and derive counter as private-key extensions; made, opened from the carrier, or stored when imported.
#pragma once

#include "provider/handles.h"

#ifdef __cplusplus
extern "C" {
#endif

struct CRYPT_KEY_OBJECT;

/* Writes the usage period (when a time is given) and the derive counter (when given). */
BOOL set_uec_params(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, const DWORD *counter, const SYSTEMTIME *start,
                    const SYSTEMTIME *end);
/* How many of the two extensions were found and decoded (0 also on a decoding failure); the times are zeroed
   first and filled when present. */
int get_uec_params(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, DWORD *counter, SYSTEMTIME *start,
                   SYSTEMTIME *end);
/* A new UEC master from a hash object's value or at random; with key spec 0x80000004 written to the carrier
   with a new derive counter and usage period. Registered. */
struct CRYPT_KEY_OBJECT *CreateUECMaster(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, ALG_ID algId, DWORD keySpec,
                                         void *hash, DWORD flags);
/* The stored UEC master (key spec 0x80000004), registered, with its validity state. */
struct CRYPT_KEY_OBJECT *CreateUserUECMaster(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, DWORD keySpec,
                                             DWORD attributes, DWORD flags);
/* KP_UEC_DERIVE_COUNTER of a key with UEC state bits: the container's derive counter read (4 bytes, two-call
   manner), or lowered (a higher value NTE_BAD_DATA, the same value nothing). */
BOOL GetUecDeriveCounter(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, const struct CRYPT_KEY_OBJECT *key,
                         BYTE *data, DWORD *length);
BOOL SetUecDeriveCounter(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, const struct CRYPT_KEY_OBJECT *key,
                         const BYTE *data);
/* One exportable derivation from a UEC master: the container's derive counter lowered by one; a zero or
   unreadable counter refuses it with NTE_PERM. */
BOOL TakeUecDerivation(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container);
/* Stores an imported UEC master unless the container has one (then TRUE with NTE_EXISTS). */
BOOL InputUserUecMaster(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, struct CRYPT_KEY_OBJECT *key);

#ifdef __cplusplus
}
#endif
