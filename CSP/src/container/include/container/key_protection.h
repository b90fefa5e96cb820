// The protection of the keys: the MACs of headers and passwords and the encryption of private keys under a
// password or a protecting container.
#pragma once

#include <asn1rt/asn1rt.h>
#include <winapi/crypt.h>

#include "carrier/open_container.h"
#include "provider/callctx.h"
#include "provider/container_record.h"

/* The GOST 28147-89 context under the all-zero key that MACs version 1 and 2 headers and passwords. */
struct CContext *get_null_content_cipher(_KV_CALL_CTX_ *ctx, struct PRSGenerator *generator);
DWORD get_content_imito_1_2(_KV_CALL_CTX_ *ctx, struct PRSGenerator *generator, struct CRYPT_PARAMS *cipherParams,
                            const BYTE *data, DWORD length, BYTE *out);
/* Takes the key material; a Magma or Kuznyechik key gives a full block, any other the 4-byte GOST 28147-89 MAC.
   With outContext the keyed context is the caller's. */
DWORD get_imito_4(_KV_CALL_CTX_ *ctx, struct PRSGenerator *generator, struct KeyMaterial *key, ALG_ID algId,
                  struct CRYPT_PARAMS *cipherParams, const BYTE *data, DWORD length, BYTE *out,
                  struct CContext **outContext);
DWORD get_password_imito_length(const ASN1OBJID *oid);
const ASN1OBJID *get_password_imito_objid(ALG_ID keyAlgId, DWORD headerVersion,
                                          const struct CRYPT_PARAMS *cipherParams);
/* The password check value (get_password_imito_length(oid) bytes into out); with a null out only whether the
   inputs fit. */
BOOL get_passwd_universal_mac(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, ALG_ID keyAlgId, const ASN1OBJID *oid,
                              DWORD headerVersion, const BYTE *salt, DWORD saltLength,
                              struct CRYPT_PARAMS *cipherParams, struct CRYPT_PARAMS *hashParams, const char *password,
                              BYTE *out);
BOOL calc_aes256_cmac(_KV_CALL_CTX_ *ctx, struct PRSGenerator *generator, const BYTE *key, const BYTE *data,
                      DWORD length, BYTE *out, DWORD outLength);
BOOL hash_password(_KV_CALL_CTX_ *ctx, const char *password, struct CRYPT_PARAMS *hashParams, BYTE *out);
struct CContext *create_context_for_key_encryption(_KV_CALL_CTX_ *ctx, struct PRSGenerator *generator,
                                                   struct CRYPT_PARAMS *cipherParams, struct CRYPT_PARAMS *hashParams,
                                                   current_params *protecting, const char *password, const BYTE *salt,
                                                   DWORD saltLength, const BYTE *iv, DWORD ivLength);
/* Mode 0: GOST 28147-89 counter mode with key meshing; mode 1: ECB for GOST 28147-89 sets, CTR for Magma and
   Kuznyechik sets. Only the key share is touched; a missing second buffer is skipped. */
DWORD decrypt_private_key(_KV_CALL_CTX_ *ctx, struct PRSGenerator *generator, struct CRYPT_PARAMS *hashParams,
                          struct CRYPT_PARAMS *cipherParams, const char *password, current_params *protecting,
                          DWORD mode, BYTE *first, DWORD firstLength, BYTE *second, DWORD secondLength,
                          const BYTE *salt, DWORD saltLength, const BYTE *iv, DWORD ivLength);
DWORD encrypt_private_key(_KV_CALL_CTX_ *ctx, struct PRSGenerator *generator, struct CRYPT_PARAMS *hashParams,
                          struct CRYPT_PARAMS *cipherParams, const char *password, current_params *protecting,
                          DWORD mode, BYTE *first, DWORD firstLength, BYTE *second, DWORD secondLength,
                          const BYTE *salt, DWORD saltLength, const BYTE *iv, DWORD ivLength);
BOOL simple_encrypt_matherial(_KV_CALL_CTX_ *ctx, struct CRYPT_PARAMS *cipherParams, BYTE *buffer, DWORD length,
                              DWORD mode, struct CContext *context);
