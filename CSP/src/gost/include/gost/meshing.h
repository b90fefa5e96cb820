// Key meshing: replacing the key of a context at fixed boundaries while data flows (RFC 4357 for
// GOST 28147-89, ACPKM for Magma and Kuznyechik in CTR), and the driver that cuts data at them.
#pragma once

#include "gost/ccontext.h"

#ifdef __cplusplus
extern "C" {
#endif

ZT_EXPORT DWORD ComputeKeyMeshingLength(const CContext *context);
ZT_EXPORT DWORD ComputeLeftoverDataLengthOnKey(const CContext *context, DWORD *offsetOut, DWORD *lengthOut);
ZT_EXPORT int CContextG28147Common1K(_KV_CALL_CTX_ *ctx, BYTE *data, DWORD length, CContext *context,
                                     const void *cipherTables, DWORD modeCode);
ZT_EXPORT int UniversalChangeSeanceKeyAndSynchr(_KV_CALL_CTX_ *ctx, CContext *context, const void *cipherTables,
                                                DWORD modeCode);

#ifdef __cplusplus
}
#endif
