// The GOST R 34.13-2015 gamma modes (OFB, CTR, CTR over XOR-masked data), the GOST MACs (GOST 28147-89
// imitation, CMAC) and MGM, on a cipher context.
#pragma once

#include "gost/ccontext.h"

#ifdef __cplusplus
extern "C" {
#endif

/* CContextGR3412GammaMaskCTR: where the XOR mask is removed or applied. */
#define GAMMA_MASK_OUTPUT 1u
#define GAMMA_MASK_INPUT 2u

ZT_EXPORT BOOL CContextGR3412GammaOFB_O(_KV_CALL_CTX_ *ctx, BYTE *data, DWORD length, CContext *context,
                                        const void *cipherTables, DWORD modeArgument);
ZT_EXPORT BOOL CContextGR3412GammaCTR_O(_KV_CALL_CTX_ *ctx, BYTE *data, DWORD length, CContext *context,
                                        const void *cipherTables, DWORD modeArgument);
ZT_EXPORT BOOL CContextGR3412GammaMaskCTR(_KV_CALL_CTX_ *ctx, BYTE *data, const BYTE *mask, DWORD length,
                                          CContext *context, const void *cipherTables, DWORD maskMode);

ZT_EXPORT BOOL CContextG28147Imit_OLD(_KV_CALL_CTX_ *ctx, BYTE *data, DWORD length, CContext *context,
                                      const void *cipherTables, DWORD modeArgument);
ZT_EXPORT void CContextG28147GetImitVal(BYTE *macOut, const CContext *context, const void *cipherTables);
ZT_EXPORT BOOL CContextG28147ImitMaskSinglePass(_KV_CALL_CTX_ *ctx, BYTE *macOut, const BYTE *data, const BYTE *mask,
                                                DWORD length, CContext *context, const void *cipherTables,
                                                DWORD verify);
ZT_EXPORT BOOL CContextGR3413Imit_O(_KV_CALL_CTX_ *ctx, BYTE *data, DWORD length, CContext *context,
                                    const void *cipherTables, DWORD modeArgument);
ZT_EXPORT BOOL CContextGR3413ImitMask(_KV_CALL_CTX_ *ctx, const BYTE *data, const BYTE *mask, DWORD length,
                                      CContext *context, const void *cipherTables);
ZT_EXPORT void CContextGR3413GetImitVal(BYTE *macOut, CContext *context, const void *cipherTables,
                                        const KeyMaterial *k1, const KeyMaterial *k2);

ZT_EXPORT BOOL CContextGR3412MGMCrypt_O(_KV_CALL_CTX_ *ctx, BYTE *data, DWORD length, CContext *cipherContext,
                                        const void *cipherTables, DWORD modeArgument);
ZT_EXPORT BOOL CContextGR3412MGMAuth_O(_KV_CALL_CTX_ *ctx, BYTE *data, DWORD length, CContext *macContext,
                                       const void *cipherTables, DWORD modeArgument);
ZT_EXPORT BOOL CContextGR3412GetMGMAuthCode(_KV_CALL_CTX_ *ctx, BYTE *tagOut, DWORD associatedLength,
                                            CContext *macContext, const void *cipherTables);
ZT_EXPORT void mult_GF_2_64(const BYTE *a, const BYTE *b, BYTE *product);
ZT_EXPORT void mult_GF_2_128(const BYTE *a, const BYTE *b, BYTE *product);

#ifdef __cplusplus
}
#endif
