// RSA keys over LibTomMath and LibTomCrypt: our Montgomery exponentiation plugged into LibTomCrypt's
// math descriptor, LibTomMath integers as little-endian 64-bit word arrays, and raw RSA key bodies.
// Integers are LibTomMath's mp_int, passed as void* the way LibTomCrypt's descriptor passes them, so
// this header needs neither library's headers (whose mp_* names clash with each other).
#pragma once

#include <provider/callctx.h>
#include <winapi/export.h>
#include <winapi/types.h>

#ifdef __cplusplus
extern "C" {
#endif

struct Rsa_key; /* LibTomCrypt's rsa_key */

/* Installs LibTomMath as LibTomCrypt's math back end with our exponentiation for odd moduli. */
void init_LTM(void);

/* Y = G^X mod P on our Montgomery arithmetic; 0, -2 out of memory, -3 zero exponent or failed step. */
int kv_exptmod_fast(_KV_CALL_CTX_ *ctx, void *G, void *X, void *P, void *Y);
/* C = A^-1 mod M for an odd M above 1 and A >= 0, in constant time for operands of a given length; 0, -2 out of memory, -3 no inverse or
   operands it does not take. */
int kv_invmod_fast(_KV_CALL_CTX_ *ctx, void *A, void *M, void *C);
/* The private operation out = in^d mod N on the key's integers as LibTomMath's {N, e, p, q, dP, dQ, qP}: both
   primes' halves side by side, the input blinded, the result checked against the public exponent. in is big-endian,
   out gets outLength big-endian bytes. 0; -2 out of memory; -3 a key it does not take or a failed draw (LibTomCrypt's
   own operation runs it); -4 the input is above N; -5 the result failed its check. */
int kv_rsa_private_crt(_KV_CALL_CTX_ *ctx, const BYTE *in, DWORD inLength, BYTE *out, DWORD outLength,
                       void *const key[7]);
/* LibTomCrypt's rsa_exptmod for a private key, with its results and errors, through kv_rsa_private_crt where that
   takes the key. */
int rsa_private_exptmod(_KV_CALL_CTX_ *ctx, const BYTE *in, unsigned long inLength, BYTE *out, unsigned long *outLength,
                        struct Rsa_key *key);
/* Nonzero: the exponentiation keeps to its 64-bit word products where the processor would take its 52-bit
   limb ones (for tests and benchmarks of the portable path). */
void rsa_set_portable_arithmetic(int portable);
/* Sliding-window width for an exponent whose highest set bit has index i. */
int kv_exptmod_window(int highestBit);

int mp_read_unsigned_bin64(_KV_CALL_CTX_ *ctx, void *a, const uint64_t *words, int count);
int mp_to_unsigned_bin64(_KV_CALL_CTX_ *ctx, void *a, uint64_t *words);
int mp_unsigned_bin64_size(_KV_CALL_CTX_ *ctx, void *a);

int rsa_import_public_key(_KV_CALL_CTX_ *ctx, const BYTE *body, DWORD publicExponent, DWORD n, struct Rsa_key *key);
int rsa_import_private_key(_KV_CALL_CTX_ *ctx, const BYTE *body, DWORD publicExponent, DWORD n, struct Rsa_key *key);
int rsa_export_public_key(_KV_CALL_CTX_ *ctx, const struct Rsa_key *key, DWORD n, BYTE *body, DWORD *publicExponent);
int rsa_export_private_key(_KV_CALL_CTX_ *ctx, const struct Rsa_key *key, DWORD n, BYTE *body, DWORD *publicExponent);
int rsa_copy_key(_KV_CALL_CTX_ *ctx, struct Rsa_key *destination, const struct Rsa_key *source);

/* Length of a private key body for an n-byte modulus. */
#define RSA_PRIVATE_BODY_LENGTH(n) (2u * (n) + 5u * (((n) + 1u) / 2u))

/* The call context that LibTomCrypt's exponentiations on this thread run under (null: LibTomMath's own).
   LibTomCrypt's descriptor has no room for it, so the caller lends it for the duration of a call. */
void rsa_set_thread_call_context(_KV_CALL_CTX_ *ctx);

#ifdef __cplusplus
}
#endif
