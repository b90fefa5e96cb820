// The key blobs that involve a second key: public blobs imported under an own pair (agreement) and the
// simple blobs of session keys under an exchange key, with the checks of that key.
#pragma once

#include "provider/key_objects.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A public blob (types 6 and 10, head already checked) under an own pair with its private key: the agreed key or
   ECDH secret. */
CRYPT_KEY_OBJECT *ImportPublicKeyUnderKey(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, const BYTE *blob,
                                          DWORD blobLength, CRYPT_KEY_OBJECT *importKey, DWORD flags);
/* Types 1 and 9 on import: the frame, the import key's checks, then the body's reader. */
CRYPT_KEY_OBJECT *ImportSimpleBlob(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, const BYTE *blob, DWORD blobLength,
                                   CRYPT_KEY_OBJECT *importKey, DWORD flags);
/* Types 1 and 9 on export: the keys' permissions and limits, then the body's writer. */
BOOL ExportSimpleBlob(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_KEY_OBJECT *key,
                      CRYPT_KEY_OBJECT *exportKey, DWORD blobType, DWORD flags, BYTE *buffer, DWORD *length);

/* Types 7 (GOST algorithms), 25, 112 and 114 on import: their frames and the import key's checks; the GOST
   private key is read, the other bodies come with their families (NTE_NOT_SUPPORTED). */
CRYPT_KEY_OBJECT *ImportFramedBlob(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, const BYTE *blob, DWORD blobLength,
                                   CRYPT_KEY_OBJECT *importKey, DWORD flags);
/* Types 24 and 25 on export: the keys' permissions, then the RSA body (the PKCS#8 body comes with its family). */
BOOL ExportPrivateFramed(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_KEY_OBJECT *key,
                         CRYPT_KEY_OBJECT *exportKey, DWORD blobType, BYTE *buffer, DWORD *length);

#ifdef __cplusplus
}
#endif
