// The running state of a GOST 28147-89 session key carried in an opaque blob (type 9): its original key, the
// cipher registers, byte counters, mode, meshing, state, padding, algorithm and key flags, sealed by a keyed
// check so that nobody without the exchange key can change a permission or rewind a stream.
#pragma once

#include <gost/ccontext.h>

#include "provider/session_key.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Layout of the opaque blob after the 24-byte head and the 36-byte wrapped current key. */
#define GOST_OPAQUE_ORIGINAL_AT 60u
#define GOST_OPAQUE_STATE_AT 96u
#define GOST_OPAQUE_CHECK_AT 148u
#define GOST_OPAQUE_PARAMS_AT 152u

/* Whether the key's running state fits the blob: a 32-byte key whose cipher registers lie in the first eight
   bytes (GOST 28147-89 in any mode; the other ciphers only between messages). NTE_BAD_KEY or
   NTE_BAD_KEY_STATE when not. */
BOOL GostOpaqueExportable(_KV_CALL_CTX_ *ctx, CRYPT_KEY_OBJECT *key);

/* Writes the original key wrapped under the KEK context (already diversified by the UKM at offset 16), the
   state fields, and at offset 148 the keyed check over bytes 0-147 and the parameter set from offset 152 (the
   blob's whole length given, the parameter set already in place). */
BOOL WriteGostOpaqueState(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_KEY_OBJECT *key,
                          CRYPT_KEY_OBJECT *exchangeKey, CContext *kek, BYTE *blob, DWORD blobLength);

/* Checks the keyed check of an opaque blob under the diversified KEK; NTE_BAD_KEY when it does not match. */
BOOL CheckGostOpaqueBlob(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_KEY_OBJECT *exchangeKey, CContext *kek,
                         const BYTE *blob, DWORD blobLength);

/* Restores the original key and the state fields of a checked blob into the new key. */
BOOL RestoreGostOpaqueState(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_KEY_OBJECT *key,
                            CRYPT_KEY_OBJECT *exchangeKey, CContext *kek, const BYTE *blob);

#ifdef __cplusplus
}
#endif
