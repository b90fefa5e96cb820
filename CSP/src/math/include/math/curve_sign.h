// GOST R 34.10 and ECDSA signatures with multiplicatively masked private keys and nonces, and the
// checks of points that come from outside: public key material on its curve, point decompression and
// the Jacobi symbol under it.
#pragma once

#include <provider/callctx.h>
#include <provider/params.h>
#include <random/prsg.h>
#include <winapi/types.h>

#include "math/curve.h"
#include "math/curve_scalar.h"

#ifdef __cplusplus
extern "C" {
#endif

struct KeyMaterial;

/* Offsets of t1, t2 and t3 in the extra block of a weak-mode carrier signature. */
#define UNTRUSTED_CHECK_SLOT_BYTES 64u
#define UNTRUSTED_CHECK_BLOCK_BYTES (3u * UNTRUSTED_CHECK_SLOT_BYTES)

/* Parity bytes of a compressed point. */
#define COMPRESSED_POINT_Y_EVEN 2u
#define COMPRESSED_POINT_Y_ODD 3u

/* Point checks. */
int IsEllipticPKM(_KV_CALL_CTX_ *ctx, const struct KeyMaterial *key, const EllipticCurve *curve);
/* The input is x (the curve's len bytes, least significant first) and a parity byte, its length given in
   bits; the output receives x and then y. */
int RestoreY(_KV_CALL_CTX_ *ctx, PRSGenerator *generator, const CRYPT_PARAMS *params, const BYTE *compressed,
             DWORD compressedBits, BYTE *out);
/* (a/n) for odd n > a > 0; n and a are working storage, work holds len bytes. */
int JACOBYFn64(_KV_CALL_CTX_ *ctx, uint64_t *n, DWORD nBits, uint64_t *a, DWORD aBits, int *symbol, uint64_t *work,
               DWORD len);

/* Signing: 1 with (r, s) written, 0 on failure (the caller draws a new nonce and tries again).
   e is the hash as an integer, kMasked the nonce times the key's mask, key of mask type 48. */
int EllipticSignatureEx(_KV_CALL_CTX_ *ctx, const CRYPT_PARAMS *params, uint64_t *s, uint64_t *r, const uint64_t *e,
                        const uint64_t *kMasked, const struct KeyMaterial *key, const EllipticTab *tableG,
                        DWORD method);
int EllipticSignECDSA(_KV_CALL_CTX_ *ctx, const CRYPT_PARAMS *params, uint64_t *s, uint64_t *r, const uint64_t *e,
                      const uint64_t *kMasked, const struct KeyMaterial *key, const EllipticTab *tableG, DWORD method);

/* Verification: 0 when the signature is valid, non-zero otherwise. */
int EllipticVerify(_KV_CALL_CTX_ *ctx, const CRYPT_PARAMS *params, const uint64_t *s, const uint64_t *r,
                   const uint64_t *e, const EllipticPoint *Q, const EllipticTab *tableG, const EllipticTab *tableQ,
                   DWORD methodG, DWORD methodQ);
int EllipticVerifyWithUntrustedCheck(_KV_CALL_CTX_ *ctx, const CRYPT_PARAMS *params, const uint64_t *s,
                                     const uint64_t *r, const uint64_t *e, const BYTE *extra, const EllipticPoint *Q,
                                     const EllipticTab *tableG, const EllipticTab *tableQ, DWORD methodG,
                                     DWORD methodQ);
int EllipticVerifyECDSA(_KV_CALL_CTX_ *ctx, const CRYPT_PARAMS *params, const uint64_t *s, const uint64_t *r,
                        const uint64_t *e, const EllipticPoint *Q, const EllipticTab *tableG, const EllipticTab *tableQ,
                        DWORD methodG, DWORD methodQ);

#ifdef __cplusplus
}
#endif
