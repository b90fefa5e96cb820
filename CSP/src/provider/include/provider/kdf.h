// Key derivation over the HMACs: the key-diversification KDF of GOST R 34.11-2012 256 (plain and tree
// forms) applied to the key of a cipher context in place, and PBKDF2 with a GOST or a foreign HMAC.
#pragma once

#include <winapi/crypt.h>

#include "provider/hash.h"

#ifdef __cplusplus
extern "C" {
#endif

struct KeyMaterial;
struct CContext;

/* Replaces the current key of the cipher context by KDF_GOSTR3411_2012_256 (i, R and L all 0) or K(i) of
   KDF_TREE_GOSTR3411_2012_256 (all non-zero; a 64-byte key takes K(2i-1) || K(2i)) under the HMAC key. The
   key stays masked; a context whose key cannot be rewritten is left as it was. */
BOOL DiversKeyMaterialWithKDF(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, struct CContext *context,
                              const struct KeyMaterial *hmacKey, const BYTE *seed, DWORD seedLength, const BYTE *label,
                              DWORD labelLength, DWORD i, DWORD R, DWORD L);
/* The same keyed by the context's own current key. */
BOOL DiversKDF(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, struct CContext *context, const BYTE *seed,
               DWORD seedLength, const BYTE *label, DWORD labelLength, DWORD i, DWORD R, DWORD L);

/* PBKDF2 (RFC 8018) with the HMAC 0x8027, 0x8034, 0x8035 or CALG_HMAC over SHA-1, SHA-224, SHA-256, SHA-384
   or SHA-512 (CALG_SHA1, CALG_SHA_224, CALG_SHA_256, CALG_SHA_384, CALG_SHA_512). */
BOOL PBKDF2(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, ALG_ID prf, const BYTE *password, DWORD passwordLength,
            const BYTE *salt, DWORD saltLength, DWORD iterations, BYTE *out, DWORD outLength);

#ifdef __cplusplus
}
#endif
