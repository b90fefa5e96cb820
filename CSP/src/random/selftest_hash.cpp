// The self-tests of the hash functions through the provider's installed hash slots.
#include <cstring>

#include <gost/streebog.h>

#include "provider/compare.h"
#include "provider/csp.h"
#include "provider/params.h"
#include "random/rndm.h"
#include "random/selftests.h"

extern "C" {

BOOL TestHashStribog(_KV_CALL_CTX_ *ctx, DWORD kind, const BYTE *message, DWORD length, const BYTE *expected) {
    if (kind != SELFTEST_STRIBOG_256 && kind != SELFTEST_STRIBOG_512) return TRUE;
    const ALG_ID algId = kind == SELFTEST_STRIBOG_256 ? CALG_GR3411_2012_256 : CALG_GR3411_2012_512;
    const DWORD size = kind == SELFTEST_STRIBOG_256 ? 32 : 64;
    const uint64_t *tables =
        CryptParamsStreebogTables(connect_container_lpcrypt_params(ctx, CRYPT_PARAMS_KIND_HASH_2012_256, nullptr));
    StreebogState *state = CreateStrbgaContext(ctx, algId, tables);
    if (state == nullptr) return FALSE;
    const GostHashFunctions &slots = ctx->provider->gostFunctions.hash;
    auto process = reinterpret_cast<STREEBOG_PROCESS_FN>(slots.Stribog_process_c);
    auto done = reinterpret_cast<STREEBOG_DONE_FN>(slots.Stribog_done_c);
    DWORD digestLength = 0;
    const bool ok = process != nullptr && done != nullptr && process(ctx, &slots, state, message, length) &&
                    done(ctx, &slots, state, algId, &digestLength) && digestLength == size &&
                    CmpMemory(state->digest, expected, size) == CMP_MEMORY_EQUAL;
    DestroyStrbgaContext(ctx, state);
    return ok ? TRUE : FALSE;
}

}  // extern "C"
