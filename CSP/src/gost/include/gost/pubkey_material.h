// Key material that holds a public key (a curve point) in place of a secret: the public key of a
// private key computed without joining the private key, re-randomising, normalising and converting a
// stored point, and two reshapings of secret key material (a cut-out range, fixed leading bytes).
#pragma once

#include <math/curve.h>

#include "gost/keymaterial.h"

#ifdef __cplusplus
extern "C" {
#endif

ZT_EXPORT KeyMaterial *CreatePublicKeyMaterial(_KV_CALL_CTX_ *ctx, PRSGenerator *generator,
                                               const CRYPT_KEY_PAIR *keyPairData);
ZT_EXPORT KeyMaterial *CreatePublicKeyMaterialLow(_KV_CALL_CTX_ *ctx, PRSGenerator *generator,
                                                  const CRYPT_PARAMS *parameters, const KeyMaterial *privateKey,
                                                  DWORD algorithm, DWORD keyBytes);
ZT_EXPORT KeyMaterial *CreateUserPublicKeyMaterialLow(_KV_CALL_CTX_ *ctx, PRSGenerator *generator,
                                                      const CRYPT_PARAMS *parameters, KeyMaterial *privateKey,
                                                      DWORD algorithm);
ZT_EXPORT KeyMaterial *CreateUserPublicKeyMaterialOID(_KV_CALL_CTX_ *ctx, PRSGenerator *generator,
                                                      KeyMaterial *privateKey, const CRYPT_PARAMS *parameters);

ZT_EXPORT int RemaskPubliclow(_KV_CALL_CTX_ *ctx, PRSGenerator *generator, const EllipticCurve *curve,
                              KeyMaterial *keyMaterial, int normalise);
ZT_EXPORT int ChangeKeyMaterialPointType(_KV_CALL_CTX_ *ctx, KeyMaterial *keyMaterial, const EllipticCurve *curve);
ZT_EXPORT int SubvertForeignPremasterKeyLeadingBytes(_KV_CALL_CTX_ *ctx, PRSGenerator *generator,
                                                     KeyMaterial *keyMaterial, WORD version);
ZT_EXPORT int TruncateKeyMaterial(_KV_CALL_CTX_ *ctx, PRSGenerator *generator, KeyMaterial *keyMaterial, DWORD length,
                                  DWORD offset, DWORD maskType);

#ifdef __cplusplus
}
#endif
