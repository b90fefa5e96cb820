// Elliptic-curve key pairs: creation from parameters, private material or a public-key blob, duplication
// and destruction, the public-key blob head and body, the public point check, the turning of imported
// private material into a cached or stored pair, and the facts of the twelve key-pair algorithms that
// signing, verification and the blob layer share.
#pragma once

#include "provider/key_objects.h"
#include "provider/keypair.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Key-object flags of pairs beyond the permission and state bits of key_objects.h. */
#define CRYPT_KEY_PAIR_NO_VALUE 0x400u
#define CRYPT_KEY_PAIR_MAY_AGREE 0x10000u
#define CRYPT_KEY_PAIR_MAY_SIGN 0x100000u
#define CRYPT_KEY_PAIR_TRUSTED 0x200000u
#define CRYPT_KEY_PAIR_FLAG_8000 0x400000u
/* The reserved field of a public blob that marks its key as trusted for verification. */
#define CRYPT_KEY_PAIR_TRUSTED_BLOB 0xBEEFu
/* Public-key blob types and the compressed-point flag of an export. */
#define CRYPT_PUBLICKEYBLOB 6u
#define CRYPT_PUBLICKEYBLOBEX 10u
#define CRYPT_EXPORT_COMPRESSED 0x800u
#define IsPublicBlobType(type) ((type) == CRYPT_PUBLICKEYBLOB || (type) == CRYPT_PUBLICKEYBLOBEX)
/* Size of the public blob head: the 8-byte blob header, the magic and the bit length. */
#define CRYPT_PUBLIC_BLOB_HEAD 16u

/* The signature algorithm of an algorithm's family (0 for none). */
ALG_ID KeyPairSignatureAlgorithm(ALG_ID algId);
/* The fixed public-key bit length of a GOST family (0 for ECDSA/ECDH and unknown ids). */
DWORD KeyPairPublicBits(ALG_ID algId);

CRYPT_KEY_OBJECT *CreateKeyPair(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, const BYTE *blob, DWORD blobLength,
                                DWORD keySpec, ALG_ID algId, void *importKey, DWORD permissions, DWORD flags,
                                struct KeyMaterial *privateMaterial, struct KeyMaterial *publicMaterial,
                                CRYPT_PARAMS *curve, CRYPT_PARAMS *digestParams, const KV_OID *cipherOid,
                                DWORD writeDigestParams);
CRYPT_KEY_OBJECT *DuplicateKeyPair(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_KEY_OBJECT *pair);
void DestroyKeyPairObject(_KV_CALL_CTX_ *ctx, CRYPT_KEY_OBJECT *pair);

/* The 16-byte head of a public blob. */
void FillEllipticKeyBlobHeader(const CRYPT_KEY_OBJECT *pair, DWORD flags, BYTE *out, DWORD blobType);
/* A public blob of the pair: two-call manner, ERROR_MORE_DATA with the needed length on a short buffer. */
BOOL ExportKeyPair(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_KEY_OBJECT *pair, void *exportKey,
                   DWORD blobType, DWORD flags, BYTE *buffer, DWORD *length);
/* A public blob for a bare point (X then Y, least significant byte first) of a key kept on a functional
   carrier, named by its parameter set; two-call manner. */
BOOL MakePublicBlobForOpenKey(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, const KV_OID *cipherOid, ALG_ID algId,
                              const BYTE *point, DWORD pointBytes, const KV_OID *paramOid, BYTE *buffer, DWORD *length);
/* TRUE when the pair's public point may be used: on its curve, not the base point (nor -P for DH keys). */
BOOL CheckECCPubKey(_KV_CALL_CTX_ *ctx, CRYPT_KEY_OBJECT *pair);
/* Builds the pair's precomputed public table now, when it has none. */
BOOL BuildKeyPairPublicTable(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_KEY_OBJECT *pair);
/* A key of imported private material (taken over): cached in a verify-only context, a duplicate returned. */
CRYPT_KEY_OBJECT *CreateCommonKeyFromImportedEllipticPrivateKeyMaterial(
    _KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, struct KeyMaterial *material, ALG_ID algId, DWORD attributeFlags,
    const KV_OID *paramOid, const KV_OID *cipherOid, DWORD writeDigestParams);
/* Key-pair parameters (103-107 read; 14 and 103-106 set), called by the key-parameter dispatch. */
BOOL GetKeyPairParam(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_KEY_OBJECT *key, DWORD param, BYTE *data,
                     DWORD *length);
BOOL SetKeyPairParam(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_KEY_OBJECT *key, DWORD param,
                     const BYTE *data);
/* ECDSA private keys under a foreign session key (DES, RC2, 3DES, AES, RC4): the pair's 8-byte blob head
   with type 7, then the encrypted RFC 5915 ECPrivateKey; and the reverse into the context's key. */
BOOL ExportEcdsaPrivateKey(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_KEY_OBJECT *key,
                           CRYPT_KEY_OBJECT *exportKey, BYTE *buffer, DWORD *length);
CRYPT_KEY_OBJECT *ImportEcdsaPrivateKey(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, const BYTE *blob,
                                        DWORD blobLength, CRYPT_KEY_OBJECT *importKey, DWORD flags);
/* Room for the ECPrivateKey and for the named-curve DER that ExportEcdsaPrivateKey_base writes. */
#define ECDSA_PRIVATE_KEY_DER_MAX 129u
#define ECDSA_CURVE_DER_MAX 127u
/* The plain ECPrivateKey of an ECDSA or ECDH pair (version 1, the key on the coordinate length, the named curve
   in [0] when withCurve) into der, and the named-curve DER into curveDer when it is given: the ECPrivateKey's
   length, 0 with the code set. The caller wipes der. */
DWORD ExportEcdsaPrivateKey_base(_KV_CALL_CTX_ *ctx, CRYPT_KEY_OBJECT *key, BOOL withCurve, BYTE *der, BYTE *curveDer,
                                 DWORD *curveLength);
/* A pair of algId from a plain ECPrivateKey; its own [0] curve wins over curveDer, one of them must be there. */
CRYPT_KEY_OBJECT *ImportEcdsaPrivateKey_base(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, const BYTE *der,
                                             DWORD length, const BYTE *curveDer, DWORD curveLength, ALG_ID algId,
                                             DWORD flags);
/* The detail-level trace of the public point a signature is made with. */
void log_public_key_in_sign(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_KEY_OBJECT *pair);

/* Fills the key-pair rows of a families' table; the provider's start fills the built table. */
void FillKeyPairFamily(KvCKeyFamilies *families);
void InstallKeyPairs(void);

#ifdef __cplusplus
}
#endif
