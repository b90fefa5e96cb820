// The key-derivation blobs (types 2, 3, 4, 5, 14, 15, 17): a foreign session key derived from a foreign base key
// and the blob's data.
#pragma once

#include "provider/key_objects.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Derives and registers the key a derivation blob describes (header checked) over the base key. For type 2 the
   data holds the locked second key's object. flags: CryptImportKey's (bits 7 and up: the offset of type 14). */
CRYPT_KEY_OBJECT *PKCS11_ImportKey(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, const BYTE *blob, DWORD blobLength,
                                   CRYPT_KEY_OBJECT *importKey, DWORD flags);

#ifdef __cplusplus
}
#endif
