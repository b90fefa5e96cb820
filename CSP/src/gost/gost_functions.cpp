// Installation of the provider's GOST functions. It lives with the cipher routines because it needs
// their fillers, and the provider's generators (which sit below this component) need nothing of it.
#include "gost/gost_functions.h"

#include <math/modp.h>

#include "gost/ccontext.h"
#include "gost/streebog.h"

extern "C" {

int set_GOST_functions(_KV_CALL_CTX_ *ctx) {
    GostFunctions *functions = &ctx->provider->gostFunctions;
    // The processor-dependent fillers: the portable routines, with the faster cipher bulk and Streebog
    // where the processor has what they need.
    cpuident_cipher(functions);
    cpuident_lite(&functions->hash);
    functions->MultModP_256Ex_OLD = MultModP_256Ex_OLD;
    return 1;
}

void GetFASTFunctions(_KV_CALL_CTX_ *, DWORD *mask) {
    *mask &= ~0x8000000u;
    if (*mask & 0x10000000u) *mask &= 0xEF870000u;
}

DWORD get_StandartFuncMask(void) { return 0; }

DWORD cpuident(void) { return 0; }

}  // extern "C"
