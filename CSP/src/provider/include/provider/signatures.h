// GOST R 34.10 and ECDSA signatures of hash values with a container's key, their verification with a key
// object, the preparation of the hash values, the one-signature step and the DER coding of ECDSA
// signatures.
#pragma once

#include "provider/hash.h"
#include "provider/key_objects.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Flags of signing and verification. */
#define CRYPT_SIGN_RAW_ECDSA 0x8u
#define CRYPT_SIGN_AUDITED 0x10u
#define CRYPT_VERIFY_NO_KEEP 0x40u
#define CRYPT_VERIFY_TRUST 0x80000000u

BOOL SignHash(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_HASH_OBJECT *hash, DWORD keySpec,
              const wchar_t *description, DWORD flags, BYTE *buffer, DWORD *length);
BOOL VerifySignature(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_HASH_OBJECT *hash, const BYTE *signature,
                     DWORD signatureLength, CRYPT_KEY_OBJECT *key, const wchar_t *description, DWORD flags);
/* One signature of a prepared value (L bytes, least significant first) with a private key: r in the first
   64-byte half of out, s in the second; seven nonces at most. */
BOOL SignOneHashInternal(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, ALG_ID algId, struct KeyMaterial *key,
                         const CRYPT_PARAMS *params, const BYTE *value, BYTE *out);
/* r (L bytes at offset 0) and s (L bytes at offset 64) as the reversed DER of ECDSA_Sig_Value. */
BOOL WriteEncodedEcdsaSignature(_KV_CALL_CTX_ *ctx, const BYTE *rs, DWORD publicBytes, BYTE *out, DWORD *length);
/* The reversed DER read back into r and s, little-endian, in two halves of publicBytes / 2 (caller frees,
   pool 3); null when it is not a strict encoding of two non-negative integers that fit. */
BYTE *DecodeEcdsaSignature(_KV_CALL_CTX_ *ctx, const BYTE *signature, DWORD length, DWORD publicBytes);

#ifdef __cplusplus
}
#endif
