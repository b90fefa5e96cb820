// Threshold secret sharing of key material: n shares (at most 5) of which any m (at most 3) give the secret
// back, by evaluating and interpolating a polynomial modulo a prime (a curve's group order for multiplicatively
// masked curve keys, the common modulus 2^288 - 167 otherwise). Every value stays masked: the secret, the
// coefficients and the shares are only ever handled multiplied by a fresh power of a random mask.
#pragma once

#include <gost/keymaterial.h>
#include <provider/callctx.h>
#include <provider/params.h>
#include <random/prsg.h>
#include <winapi/types.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SHARED_SECRET_MAX_SHARES 5u
#define SHARED_SECRET_MAX_THRESHOLD 3u
/* Symmetric secrets are shared in pieces of this many bytes, each share piece 40 bytes. */
#define SHARED_SECRET_PIECE_BYTES 32u

BOOL FillSharedSecretParameters(_KV_CALL_CTX_ *ctx, DWORD maskType, const CRYPT_PARAMS *params, const KV_OID **oid,
                                const DWORD **q32, const uint64_t **q64, DWORD *length);
/* The share arguments as key material of length bytes, mask type 48 modulo the order the OID names. */
BOOL PrepareSharedKeyArgs(_KV_CALL_CTX_ *ctx, PRSGenerator *generator, DWORD count, const KV_OID *oid, DWORD length,
                          const DWORD *args, KeyMaterial **materials);
BOOL SplitKeyMaterial(_KV_CALL_CTX_ *ctx, PRSGenerator *generator, DWORD n, DWORD m, const KV_OID *oid, const DWORD *q,
                      DWORD length, KeyMaterial *secret, KeyMaterial **args, KeyMaterial **shares);
BOOL MergeKeyMaterial(_KV_CALL_CTX_ *ctx, PRSGenerator *generator, DWORD m, const KV_OID *oid, const DWORD *q32,
                      const uint64_t *q64, DWORD length, KeyMaterial **args, KeyMaterial **shares,
                      KeyMaterial **secret);
/* y_a x_b / (x_b - x_a), carrying the masks' product along; fails for equal arguments. */
BOOL LagrangKoeff2(_KV_CALL_CTX_ *ctx, const KeyMaterial *share, const KeyMaterial *xa, const KeyMaterial *xb,
                   uint64_t *out, const uint64_t *q, DWORD words);
/* y_a x_b x_c / ((x_a - x_b)(x_a - x_c)), carrying the masks' product along. */
BOOL LagrangKoeff3(_KV_CALL_CTX_ *ctx, const KeyMaterial *share, const KeyMaterial *xa, const KeyMaterial *xb,
                   const KeyMaterial *xc, uint64_t *out, const uint64_t *q, DWORD words);
/* The unmasked value into out (the material's length); the caller wipes it. */
BOOL CleanKeyMaterial(_KV_CALL_CTX_ *ctx, const KeyMaterial *material, BYTE *out);

/* Splits *secret (a random one of the parameter set's length when *secret is null, handed back) into n shares
   for the arguments; the shares are the caller's. */
BOOL CreateSharedSecret_1(_KV_CALL_CTX_ *ctx, PRSGenerator *generator, DWORD n, DWORD m, const CRYPT_PARAMS *params,
                          KeyMaterial **secret, const DWORD *args, KeyMaterial **shares);
/* Merges m shares with their arguments into a new secret. */
BOOL PrepareSecretShared_1(_KV_CALL_CTX_ *ctx, PRSGenerator *generator, DWORD n, DWORD m, const CRYPT_PARAMS *params,
                           const DWORD *args, KeyMaterial **shares, KeyMaterial **secret);
/* Splits a secret of the 512-bit curve into 5 shares with threshold 3 and merges every 3 of them back. */
BOOL TestSharedScret_1(_KV_CALL_CTX_ *ctx, PRSGenerator *generator, DWORD fixedKey);

#ifdef __cplusplus
}
#endif
