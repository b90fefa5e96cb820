// Key material wrapped under a GOST 28147-89 key-encryption key: the key encrypted in ECB mode and the MAC
// of the plain key, written and read from the two shares without joining them.
#pragma once

#include <gost/ccontext.h>

#include "provider/key_objects.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The wrapped form of the first L bytes of an additively masked material (L + 4 bytes into out): its MAC
   and, in mode 1, its ECB encryption. */
BOOL ExportKeyMaterial(_KV_CALL_CTX_ *ctx, const struct KeyMaterial *material, DWORD L, BYTE *out,
                       CRYPT_KEY_OBJECT *kek, CContext *context, DWORD mode);
/* A new material of L bytes (options as CreateUserKeyMaterial's) from a wrapped key: bit 0 of the mode
   decrypts; the upper 16 bits CALG_G28147_NO_MAC_CHECK skip the MAC check, any other non-zero value refuses. */
struct KeyMaterial *ImportKeyMaterial(_KV_CALL_CTX_ *ctx, PRSGenerator *generator, DWORD L, CRYPT_KEY_OBJECT *kek,
                                      CContext *context, const BYTE *wrapped, DWORD mode, DWORD kind);

/* A private key that travels as its two shares, each of L bytes ECB-encrypted, then the MAC over both
   decrypted halves (2L + 4 bytes): a new multiplicatively masked material on the curve's group order. */
struct KeyMaterial *ImportUserKeyMaterial(_KV_CALL_CTX_ *ctx, PRSGenerator *generator, DWORD L, CRYPT_KEY_OBJECT *kek,
                                          const BYTE *blob, const KV_OID *curveOid, DWORD kind);

#ifdef __cplusplus
}
#endif
