// Changing the shares of key material without changing its value: refreshing masks, converting
// between mask types, fixing a chosen mask, joining the shares, duplicating and copying.
#pragma once

#include "gost/keymaterial.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Largest key material the conversions take: their temporaries hold 64 bytes. */
#define KEY_MATERIAL_MAX_CONVERTED 64u

ZT_EXPORT int RemaskKeyMaterial(_KV_CALL_CTX_ *ctx, PRSGenerator *generator, KeyMaterial *keyMaterial);
ZT_EXPORT int RemaskKeyMaterialMULGFQ(_KV_CALL_CTX_ *ctx, PRSGenerator *generator, KeyMaterial *keyMaterial,
                                      const DWORD *q, int fromAdditive);
ZT_EXPORT int RemaskKeyMaterialMULGFQEx(_KV_CALL_CTX_ *ctx, PRSGenerator *generator, KeyMaterial *keyMaterial,
                                        const CRYPT_PARAMS *parameters);
ZT_EXPORT int RemaskKeyMaterialToMULGFQ(_KV_CALL_CTX_ *ctx, PRSGenerator *generator, KeyMaterial *keyMaterial,
                                        const DWORD *q);
ZT_EXPORT int RemaskKeyMaterialToMULGFQEx(_KV_CALL_CTX_ *ctx, PRSGenerator *generator, KeyMaterial *keyMaterial,
                                          const CRYPT_PARAMS *parameters);
ZT_EXPORT int RemaskKeyMaterialToADD32(_KV_CALL_CTX_ *ctx, PRSGenerator *generator, KeyMaterial *keyMaterial,
                                       const DWORD *q);
ZT_EXPORT int RemaskKeyMaterialADD32ToADD2(_KV_CALL_CTX_ *ctx, PRSGenerator *generator, KeyMaterial *keyMaterial);
ZT_EXPORT int RemaskKeyMaterialADD2ToADD32(_KV_CALL_CTX_ *ctx, PRSGenerator *generator, KeyMaterial *keyMaterial);
ZT_EXPORT int RemaskKeyMaterialAny(_KV_CALL_CTX_ *ctx, PRSGenerator *generator, KeyMaterial *keyMaterial,
                                   const DWORD *q, DWORD target);
ZT_EXPORT int RemaskKeyMaterialAnyEx(_KV_CALL_CTX_ *ctx, PRSGenerator *generator, KeyMaterial *keyMaterial,
                                     const CRYPT_PARAMS *parameters, DWORD target);
ZT_EXPORT int RemaskKeyMaterialMULGFQ_Fix(_KV_CALL_CTX_ *ctx, const BYTE *newMask, DWORD newMaskLength,
                                          KeyMaterial *keyMaterial, const DWORD *q);
ZT_EXPORT int DemaskKeyMaterial(_KV_CALL_CTX_ *ctx, const DWORD *modulus, const KeyMaterial *keyMaterial, BYTE *out);

ZT_EXPORT KeyMaterial *DuplicateKeyMaterial_(_KV_CALL_CTX_ *ctx, PRSGenerator *generator,
                                             const KeyMaterial *keyMaterial, int remask);
ZT_EXPORT KeyMaterial *DuplicateUserKeyMaterial(_KV_CALL_CTX_ *ctx, PRSGenerator *generator,
                                                const KeyMaterial *keyMaterial, const CRYPT_PARAMS *parameters,
                                                DWORD maskType);
ZT_EXPORT int CopyKeyMaterial(_KV_CALL_CTX_ *ctx, PRSGenerator *generator, KeyMaterial *destination,
                              const KeyMaterial *source);

#ifdef __cplusplus
}
#endif
