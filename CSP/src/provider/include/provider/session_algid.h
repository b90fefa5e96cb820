// The algorithm change of a GOST session key (KP_ALGID).
#pragma once

#include "provider/session_key.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Changes the key's algorithm id to value by the rules of its current id; the agreed key may compute its
   key-encryption key now. */
BOOL SetSessionKeyAlgId(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_KEY_OBJECT *key,
                        CRYPT_SESSION_KEY *part, ALG_ID value);

#ifdef __cplusplus
}
#endif
