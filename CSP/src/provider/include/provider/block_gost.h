// The steps of GOST block encryption that the single MGM packet shares with the block path: the key's
// operation code, the first piece of a message, the mode run and the end of a message.
#pragma once

#include "provider/block_encrypt.h"

namespace zt::provider {

/* Key flag: the key has no value. */
constexpr DWORD kKeyNoValue = 0x400;

/* Starts a hash object again (hash parameter 11 set to 0). */
bool StartHashAgain(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_HASH_OBJECT *hash);

/* The GOST part and the operation code of the key's mode; NTE_BAD_KEY, NTE_BAD_ALGID, or for MGM a missing
   tag object (NTE_BAD_KEY) or a caller's hash (NTE_BAD_HASH). */
bool GostOperation(_KV_CALL_CTX_ *ctx, CRYPT_KEY_OBJECT *key, CRYPT_HASH_OBJECT *hash, bool encrypt,
                   CRYPT_SESSION_KEY **partOut, DWORD *operationOut);
/* NTE_PERM (traced "dwTunnelMode" for function) when another operation is in progress. */
bool RefuseOtherOperation(_KV_CALL_CTX_ *ctx, const CRYPT_SESSION_KEY *part, DWORD operation, const char *function);
/* The checks of the first piece of a message and the start of its MAC objects, before any IV is loaded. */
bool CheckMessageStart(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_KEY_OBJECT *key, CRYPT_SESSION_KEY *part,
                       CRYPT_HASH_OBJECT *hash, DWORD operation, DWORD direction, const char *function);
/* The first piece of a message up to the loaded IV; the MGM associated data stays open. */
bool BeginMessage(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_KEY_OBJECT *key, CRYPT_SESSION_KEY *part,
                  CRYPT_HASH_OBJECT *hash, DWORD operation, DWORD direction, const char *function);
bool RunMode(_KV_CALL_CTX_ *ctx, CRYPT_SESSION_KEY *part, BYTE *data, DWORD length, DWORD operation);
/* Resets the context (a generator draws the next IV) and clears the operation state; the error is kept. */
void EndMessage(_KV_CALL_CTX_ *ctx, CRYPT_SESSION_KEY *part, PRSGenerator *generator);

}  // namespace zt::provider
