// The key-parameter DER of elliptic public keys: the GOST public-key parameter sequence (curve, digest and
// cipher set OIDs) or the named curve of an ECDSA key, written from a pair and read against the parameter
// store; and the body of an elliptic key blob (head, parameters, key) written from a pair.
#pragma once

#include "provider/key_objects.h"
#include "provider/keypair.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The parameter sets a blob's parameter DER names, and whether it named a digest set. */
typedef struct CERT_GR3410_PARAMETERS {
    CRYPT_PARAMS *curve;
    CRYPT_PARAMS *digest;
    const KV_OID *cipherOid;
    DWORD writeDigest;
} CERT_GR3410_PARAMETERS;

/* The parameter DER of a pair: its length, written to out when out is given; 0 on failure. */
DWORD b2e_CERT_GR3410_PARAMETERS_EX(_KV_CALL_CTX_ *ctx, const CRYPT_KEY_PAIR *pair, BYTE *out);
/* The same from separate sets: the curve OID, the digest set OID or none, the cipher OID or none. */
DWORD b2e_CERT_GR3410_PARAMETERS(ALG_ID algId, const KV_OID *curve, const KV_OID *digest, const KV_OID *cipher,
                                 BYTE *out);
/* Reads the parameter DER at the head of data: the bytes it took, 0 on failure (NTE_BAD_DATA). DER NULL
   takes the sets already in params (the caller's), which must then name a curve. Sets given by the
   caller must match the ones named. */
DWORD e2b_CERT_GR3410_PARAMETERS(_KV_CALL_CTX_ *ctx, const BYTE *data, DWORD available, ALG_ID algId,
                                 CERT_GR3410_PARAMETERS *params);
/* What b2e_KeyMaterial writes: the point (X then Y), the compressed point (X and the parity byte of Y), or
   the private key wrapped under an exchange key. */
#define KEY_MATERIAL_POINT 2u
#define KEY_MATERIAL_COMPRESSED_POINT 2050u
#define KEY_MATERIAL_WRAPPED_PRIVATE 1u

/* Writes a key blob of a pair at *cursor (head, parameter DER, key) and moves the cursor on; adds the bytes
   to *size. Without a cursor (or with a null one) only the size is added. Public types 6 and 10 write the
   point, compressed with CRYPT_EXPORT_COMPRESSED in flags; type 7 writes the wrapped private key. */
BOOL b2e_CRYPT_COMMON_KEY(_KV_CALL_CTX_ *ctx, BYTE **cursor, DWORD *size, CRYPT_KEY_OBJECT *key,
                          _CRYPT_CONTAINER_ *container, CRYPT_KEY_OBJECT *exchangeKey, DWORD blobType, DWORD flags);
/* Writes one key material of a blob as kind says; a point's coordinates take coordinate bytes each,
   least significant first, from a plain material holding X then Y. Cursor and size as above. */
BOOL b2e_KeyMaterial(_KV_CALL_CTX_ *ctx, BYTE **cursor, DWORD *size, _CRYPT_CONTAINER_ *container,
                     const struct KeyMaterial *material, DWORD coordinate, CRYPT_KEY_OBJECT *exchangeKey, DWORD kind);
/* The parameter kind of the public-key sets of an algorithm (0: any curve kind). */
DWORD KeyPairParamsKind(ALG_ID algId);
/* The DER of Gost28147_89_BlobParameters (a SEQUENCE of the cipher set OID, no extension): its length,
   written to out when out is given; 0 for an OID that cannot be written. */
DWORD b2e_Gost28147_89_BlobParameters(const KV_OID *cipherOid, BYTE *out);
/* The cipher parameter set that the Gost28147_89_BlobParameters at data names (the whole of data), or null
   when it cannot be read or names no set. */
CRYPT_PARAMS_ENTRY *e2b_Gost28147_89_BlobParameters(_KV_CALL_CTX_ *ctx, const BYTE *data, DWORD available);

#ifdef __cplusplus
}
#endif
