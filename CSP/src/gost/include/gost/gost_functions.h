// Filling the provider's slots of GOST cipher modes, hashes and field multiplication at its creation (the
// cipher bulk and Streebog on the processor's vector instructions where it has them), and the answer to
// which optimised function sets a caller may request (none are reported).
#pragma once

#include <provider/csp.h>

#ifdef __cplusplus
extern "C" {
#endif

ZT_EXPORT int set_GOST_functions(_KV_CALL_CTX_ *ctx);
ZT_EXPORT void GetFASTFunctions(_KV_CALL_CTX_ *ctx, DWORD *mask);
ZT_EXPORT DWORD get_StandartFuncMask(void);
/* The processor-feature probe: no optional features, whatever the processor. */
ZT_EXPORT DWORD cpuident(void);

#ifdef __cplusplus
}
#endif
