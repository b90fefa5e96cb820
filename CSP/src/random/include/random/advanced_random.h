// The elliptic-curve advanced generator: a random stream of a GOST key pair's own, from two 128-byte shift
// registers over GF(2^8) kept with the private key, built from point multiplications by a root two-point
// generator stored once per installation and from the private key itself.
//
// The register steps are linear: enough of the output predicts the rest of the stream. Nothing in the provider
// may use it as key material.
#pragma once

#include <provider/callctx.h>
#include <winapi/types.h>

#ifdef __cplusplus
extern "C" {
#endif

struct _CRYPT_CONTAINER_;
struct CRYPT_KEY_OBJECT;
struct CRYPT_PARAMS;
struct DataBlob;
struct EllipticCurve;
struct EllipticPoint;

#define ADVANCED_RANDOM_BYTES 28u
#define ADVANCED_RANDOM_REGISTER_BYTES 128u
/* A state that has given this many outputs is made anew. */
#define ADVANCED_RANDOM_RENEWAL 1000000000u
#define APRNG_ROOT_PATH "\\local\\APRNG\\AdvancedRandomParameters\\"
/* The curve of the root generator: 1.2.643.7.1.2.1.2.1, arc count first. */
extern const DWORD APRNG_CURVE_OID[10];

/* The fixed values of the generator, the same for every installation. Each derives from a text that anyone can
   hash: A and B are the first points of the curve whose x is SHA-512("Zentaro advanced generator point A" or
   "... B" followed by a 32-bit big-endian counter) reduced modulo p, with the even y; the mask is SHA-512 of
   "Zentaro advanced generator mask" and the fill the first 22 bytes of SHA-512 of "Zentaro advanced generator
   fill". So nobody knows a relation between A and B. Points are x then y, 64 bytes each, little-endian. */
extern const BYTE AdvancedRandom_A[128];
extern const BYTE AdvancedRandom_B[128];
extern const BYTE ADVANCED_RANDOM_MASK[64];
extern const BYTE ADVANCED_RANDOM_FILL[22];

/* Reads the root generator: both points on the curve and T1 of the curve's length, or FALSE and nothing out.
   The points become the caller's. */
BOOL ReadAPRNGData(_KV_CALL_CTX_ *ctx, const struct EllipticCurve *curve, const char *path, struct EllipticPoint **q1,
                   struct EllipticPoint **q2, BYTE *t1);
BOOL WriteAPRNGData(_KV_CALL_CTX_ *ctx, const struct EllipticCurve *curve, const char *path,
                    const struct EllipticPoint *q1, const struct EllipticPoint *q2, const BYTE *t1);
/* Points from two affine x-then-y arrays and a window-3 table of each. */
BOOL PrepareRootAPRNGTables(_KV_CALL_CTX_ *ctx, struct _CRYPT_CONTAINER_ *container, const struct CRYPT_PARAMS *params,
                            const BYTE *point1, const BYTE *point2, struct DataBlob **table1, struct DataBlob **table2);
/* steps register steps: append R[63] ^ R[49] ^ 2 R[0], drop R[0]. */
BOOL AdvancedRandom_IterateRegister(_KV_CALL_CTX_ *ctx, BYTE *reg, DWORD steps);
/* 28 bytes of the key pair's stream; its stored state advances. */
BOOL GetAdvancedRandom(_KV_CALL_CTX_ *ctx, struct _CRYPT_CONTAINER_ *container, struct CRYPT_KEY_OBJECT *key,
                       BYTE *out);

#ifdef __cplusplus
}
#endif
