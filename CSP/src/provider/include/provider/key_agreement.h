// Key agreement: the agreed key of two GOST key pairs (its key-encryption key computed on first use), the
// shared point of a private key and a peer's public key, the ECDH secret, and the placement of an agreed
// key-encryption key into a session key's context.
#pragma once

#include <math/curve.h>

#include "provider/key_objects.h"
#include "provider/session_key.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Placements of PrepareExchangeECCDHKey: the current and original slots, or the import slots. */
#define AGREEMENT_PLACE_CURRENT 64u
#define AGREEMENT_PLACE_IMPORT 128u

/* An agreed key (0xA621) holding a duplicate of own and the peer's pair (taken over on success), or null. */
CRYPT_KEY_OBJECT *CreateDHExchangeKey(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_KEY_OBJECT *own,
                                      CRYPT_KEY_OBJECT *peer);
/* The shared point (affine Weierstrass) of a private material and a peer pair, or null; the caller destroys it. */
EllipticPoint *CalculateEccDH(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, const struct KeyMaterial *privateKey,
                              CRYPT_KEY_PAIR *peer);
/* The X coordinate of the shared point as a 0x6615 key (or, with 0x4000, a TLS master secret), or null. */
CRYPT_KEY_OBJECT *CreateForeignAgreedSecret(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, CRYPT_KEY_OBJECT *own,
                                            CRYPT_KEY_OBJECT *peer, DWORD genFlags);
/* Computes the agreed secret of the part's two pairs into the placement, or (out given) copies X and Y out. */
BOOL PrepareExchangeECCDHKey(_KV_CALL_CTX_ *ctx, PRSGenerator *generator, _CRYPT_CONTAINER_ *container,
                             CRYPT_SESSION_KEY *part, DWORD placement, BYTE *out);
/* Swaps the context's current and original key slots with its two import slots. */
void SetImportKeyMaterial(CRYPT_SESSION_KEY *part);
/* Whether the part holds pairs whose agreed key is not computed into the current slots yet. */
BOOL AgreementPending(const CRYPT_SESSION_KEY *part);

#ifdef __cplusplus
}
#endif
