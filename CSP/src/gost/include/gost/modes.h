// ECB, CBC and CFB of GOST 28147-89, Magma and Kuznyechik, the GOST 28147-89 counter mode, and the ECB
// routines over masked data with which keys are wrapped, unwrapped and meshed.
#pragma once

#include "gost/ccontext.h"

#ifdef __cplusplus
extern "C" {
#endif

/* CContextG28147EncryptMaskECB maskMode bits. */
#define GOST_MASK_INPUT 0x1u
#define GOST_MASK_OUTPUT 0x2u

ZT_EXPORT BOOL CContextG28147EncryptECB_O(_KV_CALL_CTX_ *ctx, BYTE *data, DWORD length, CContext *context,
                                          const void *cipherTables, DWORD modeArgument);
ZT_EXPORT BOOL CContextG28147DecryptECB_O(_KV_CALL_CTX_ *ctx, BYTE *data, DWORD length, CContext *context,
                                          const void *cipherTables, DWORD modeArgument);
ZT_EXPORT BOOL CContextG28147EncryptCBC_O(_KV_CALL_CTX_ *ctx, BYTE *data, DWORD length, CContext *context,
                                          const void *cipherTables, DWORD modeArgument);
ZT_EXPORT BOOL CContextG28147DecryptCBC_O(_KV_CALL_CTX_ *ctx, BYTE *data, DWORD length, CContext *context,
                                          const void *cipherTables, DWORD modeArgument);
ZT_EXPORT BOOL CContextG28147EncryptCFB_O(_KV_CALL_CTX_ *ctx, BYTE *data, DWORD length, CContext *context,
                                          const void *cipherTables, DWORD modeArgument);
ZT_EXPORT BOOL CContextG28147DecryptCFB_O(_KV_CALL_CTX_ *ctx, BYTE *data, DWORD length, CContext *context,
                                          const void *cipherTables, DWORD modeArgument);
ZT_EXPORT BOOL CContextG28147GammaCNT_O(_KV_CALL_CTX_ *ctx, BYTE *data, DWORD length, CContext *context,
                                        const void *cipherTables, DWORD modeArgument);

ZT_EXPORT BOOL CContextG28147EncryptMaskECB(_KV_CALL_CTX_ *ctx, BYTE *data, const BYTE *mask, DWORD length,
                                            CContext *context, const void *cipherTables, DWORD maskMode,
                                            DWORD ignoredFlag, DWORD verify);
ZT_EXPORT BOOL CContextG28147DecryptMaskECB_O(_KV_CALL_CTX_ *ctx, BYTE *data, const BYTE *mask, DWORD length,
                                              CContext *context, const void *cipherTables, DWORD verify);

#ifdef __cplusplus
}
#endif
