// RSA key pairs of the provider (0x2400 signature, 0xA400 exchange) over LibTomCrypt's key record: the pair's
// payload, its creation, copy and end, the public blob, the key parameters, PKCS#1 v1.5 and OAEP encryption, the
// signature blocks, signing and verification, and the private-key blobs under a foreign key.
#pragma once

#include "provider/hash.h"
#include "provider/key_objects.h"

#ifdef __cplusplus
extern "C" {
#endif

struct Rsa_key;

#define RSA_PAD_PKCS1 80u
#define RSA_PAD_NONE 81u
#define RSA_PUBLIC_MAGIC 0x31415352u /* "RSA1" */
#define RSA_PRIVATE_MAGIC 0x32415352u /* "RSA2" */
#define CRYPT_RSA_OAEP 0x40u

/* The payload of an RSA key object. */
typedef struct CRYPT_RSA_KEY {
    struct Rsa_key *key; /* none while a user key is not loaded */
    DWORD padding; /* RSA_PAD_* */
    DWORD labelLength;
    BYTE *label; /* OAEP label, none when empty */
} CRYPT_RSA_KEY;

/* The payload of an RSA key object, or null. */
CRYPT_RSA_KEY *RsaPartOf(CRYPT_KEY_OBJECT *key);

/* The family's rows (called once at provider start). */
void InstallRsaKeys(void);

CRYPT_KEY_OBJECT *CreateRsaKeyPair(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, const BYTE *blob, DWORD blobLength,
                                   DWORD keySpec, ALG_ID algId, DWORD permissions, DWORD flags);
/* A private key object from the fields of an "RSA2" body (after its 12-byte head), checked for consistency. */
CRYPT_KEY_OBJECT *CreateRsaPrivateKeyPair(_KV_CALL_CTX_ *ctx, const BYTE *fields, DWORD publicExponent, DWORD n,
                                          ALG_ID algId, DWORD keySpec, DWORD keyFlags);
CRYPT_KEY_OBJECT *DuplicateRsaKeyPair(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_KEY_OBJECT *pair);
void DestroyRsaKeyPair(_KV_CALL_CTX_ *ctx, CRYPT_KEY_OBJECT *pair);
void DestroyRsaKey(_KV_CALL_CTX_ *ctx, struct Rsa_key *key);

/* The public blob (type 6): header, "RSA1", bit length, exponent, modulus. */
BOOL ExportRsaKeyPair(_KV_CALL_CTX_ *ctx, CRYPT_KEY_OBJECT *key, DWORD blobType, BYTE *out, DWORD *length);

BOOL GetRsaKeyPairParam(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_KEY_OBJECT *key, DWORD param,
                        BYTE *data, DWORD *length);
BOOL SetRsaKeyPairParam(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_KEY_OBJECT *key, DWORD param,
                        const BYTE *data);

/* Raw exponentiation of an n-byte big-endian block in place: the public or the private (CRT) operation. */
BOOL RsaExptmod(_KV_CALL_CTX_ *ctx, struct Rsa_key *key, BYTE *block, DWORD n, BOOL privateOp);
/* N - block for an n-byte big-endian block (an X9.31 signature may be either of the two). */
BOOL RsaModulusMinus(_KV_CALL_CTX_ *ctx, struct Rsa_key *key, BYTE *block, DWORD n);
/* Modulus bytes of a LibTomCrypt key. */
DWORD RsaModulusBytes(const struct Rsa_key *key);

BOOL EncryptRsa(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_KEY_OBJECT *key, CRYPT_HASH_OBJECT *hash,
                BOOL final, DWORD flags, BYTE *buffer, DWORD *length, DWORD bufferLength);
BOOL DecryptRsa(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_KEY_OBJECT *key, CRYPT_HASH_OBJECT *hash,
                BOOL final, DWORD flags, BYTE *buffer, DWORD *length);

/* MGF1 with SHA-1; SHA-1 of one buffer. */
BOOL MGF1(_KV_CALL_CTX_ *ctx, const BYTE *seed, DWORD seedLength, BYTE *out, DWORD outLength);
BOOL SHA1_(_KV_CALL_CTX_ *ctx, const BYTE *data, DWORD length, BYTE *out);

/* The padded signature block(s) of the hash object's value(s): blocks of n bytes, rAllocMemory pool 3. */
BYTE *InitRSASignState(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_HASH_OBJECT *hash,
                       const wchar_t *description, DWORD flags, DWORD n, DWORD *blocks);
BOOL SignHashRsa(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_HASH_OBJECT *hash, CRYPT_KEY_OBJECT *key,
                 const wchar_t *description, DWORD flags, BYTE *out, DWORD *length);
BOOL VerifyRsaSignature(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_HASH_OBJECT *hash,
                        const BYTE *signature, DWORD signatureLength, struct Rsa_key *key, const wchar_t *description,
                        DWORD flags);

/* Private-key blobs (types 7 and 24) under a foreign session key. */
BOOL ExportRsaPrivateKey(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_KEY_OBJECT *key,
                         CRYPT_KEY_OBJECT *wrapKey, DWORD blobType, BYTE *out, DWORD *length);
CRYPT_KEY_OBJECT *ImportRsaPrivateKey(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, const BYTE *blob,
                                      DWORD blobLength, CRYPT_KEY_OBJECT *wrapKey, DWORD flags);

/* The "RSA2" body of a key (pool 3; DestroyRsaPrivateBody zeroes and frees it); its PKCS#1 DER (out null or *size 0
   asks for the length); the body of a PKCS#1 DER (pool 3, null when it does not decode); a key object from a body,
   in a verify-only context the container's cached pair of its key spec. */
BYTE *ExportRsaPrivateKey_base(_KV_CALL_CTX_ *ctx, CRYPT_KEY_OBJECT *key, DWORD *length);
void DestroyRsaPrivateBody(_KV_CALL_CTX_ *ctx, BYTE *body, DWORD length);
BOOL encode_pkcs1_wrapper(_KV_CALL_CTX_ *ctx, const BYTE *body, DWORD length, BYTE *out, DWORD *size);
BYTE *decode_pkcs1_body(_KV_CALL_CTX_ *ctx, const BYTE *der, DWORD derLength, DWORD *length);
CRYPT_KEY_OBJECT *ImportRsaPrivateKey_base(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, BYTE *body, DWORD length,
                                           ALG_ID algId, DWORD flags);

/* Stored user keys: the PKCS#15 RSAPrivateKeyObject of a key as an XOR-masked material; a key object from such a
   material (none: deferred, flag 0x800), the deferred load; the public key of a DER RsaPubKey material. */
struct KeyMaterial *EncodePkcs15RsaPrivateKeyObject(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container,
                                                    CRYPT_KEY_OBJECT *key);
CRYPT_KEY_OBJECT *CreateRsaUserKeyPair(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container,
                                       const struct KeyMaterial *material, DWORD keySpec, ALG_ID algId,
                                       DWORD permissions, DWORD flags);
BOOL DecodePkcs15RsaPrivateKeyObject(_KV_CALL_CTX_ *ctx, CRYPT_KEY_OBJECT *pair, const BYTE *holder);
struct Rsa_key *CreateRsaPublicKeyFromKeyMaterial(_KV_CALL_CTX_ *ctx, const struct KeyMaterial *material);
/* An empty key object of the family (flags as a generated pair's) and a public record from a little-endian modulus. */
CRYPT_KEY_OBJECT *CreateRsaKeyShell(_KV_CALL_CTX_ *ctx, ALG_ID algId, DWORD keySpec, DWORD permissions, DWORD flags);
struct Rsa_key *ImportRsaPublicRecord(_KV_CALL_CTX_ *ctx, const BYTE *modulus, DWORD publicExponent, DWORD n);

/* Writes a pair to the container's carrier as its stored user key; opens the stored key of a key spec (loaded at
   once on a simple carrier unless openFlags defer it), registered. */
BOOL WriteRsaKeyPairToContainer(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_KEY_OBJECT *pair);
CRYPT_KEY_OBJECT *OpenRsaUserKey(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, ALG_ID algId, DWORD keySpec,
                                 DWORD attributes, DWORD openFlags);

/* The carrier layer's callbacks: 0 or the error code. */
DWORD ComputeRsaSignatureCallback(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, ALG_ID algId, ALG_ID hashAlgId,
                                  const struct KeyMaterial *material, const BYTE *data, DWORD length, BYTE *out,
                                  DWORD *size);
DWORD VerifyRsaSignatureCallback(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, ALG_ID hashAlgId,
                                 const struct KeyMaterial *publicMaterial, const BYTE *data, DWORD length,
                                 const BYTE *signature, DWORD signatureLength);

#ifdef __cplusplus
}
#endif
