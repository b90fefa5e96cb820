// Preparing keys for use: Magma and Kuznyechik round keys, diversification of a key-encryption key by
// a UKM, the CMAC subkeys, and the expansion of a packed S-box into round-function tables.
#pragma once

#include "gost/ccontext.h"

#ifdef __cplusplus
extern "C" {
#endif

/* CLowProcessingKey variants: RFC 4357, or the short rounds of CALG_DIVERS_G28147. */
#define GOST_DIVERSIFY_RFC4357 0u

ZT_EXPORT int PrepareGR3412ExtendedKeyMaterial(_KV_CALL_CTX_ *ctx, PRSGenerator *generator, CContext *context,
                                               const void *cipherTables, DWORD which);
ZT_EXPORT int PrepareGR3412AllExtendedKeyMaterial(_KV_CALL_CTX_ *ctx, PRSGenerator *generator, CContext *context,
                                                  const void *cipherTables, DWORD which);
ZT_EXPORT void CLowProcessingKey(CContext *context, DWORD variant, const void *cipherTables, const BYTE *ukm);
ZT_EXPORT int ExtendSBox64bTo4KbAnd128b(const BYTE *packed, DWORD *tables, BYTE *rows);
ZT_EXPORT int PrepareCmacDerivedKeyMaterial(_KV_CALL_CTX_ *ctx, PRSGenerator *generator, const BYTE *encryptedZeroBlock,
                                            DWORD length, KeyMaterial **k1Out, KeyMaterial **k2Out);

#ifdef __cplusplus
}
#endif
