// The self-tests of the hash functions through the provider's installed hash slots.
#include <cstring>

#include <gost/gr3411_94.h>
#include <gost/keymaterial.h>
#include <gost/streebog.h>
#include <secmem/secmem.h>

#include "provider/compare.h"
#include "provider/csp.h"
#include "provider/params.h"
#include "random/rndm.h"
#include "random/selftests.h"

extern "C" {

BOOL TestHash(_KV_CALL_CTX_ *ctx, DWORD kind, const CRYPT_PARAMS *params, const BYTE *message, DWORD length,
              const BYTE *expected, const BYTE *startVector) {
    if (kind != SELFTEST_HASH_INCREMENTAL && kind != SELFTEST_HASH_SINGLE_PASS) return TRUE;
    if (params == nullptr || params->tables == nullptr || startVector == nullptr || expected == nullptr) return FALSE;
    const DWORD *tables = reinterpret_cast<const DWORD *>(static_cast<const DataBlob *>(params->tables)->data);
    const GostHashFunctions &slots = ctx->provider->gostFunctions.hash;
    auto step = reinterpret_cast<GR3411_STEP_FN>(slots.StepHashSLOW);
    BYTE digest[GR3411_BLOCK];
    bool ok = false;
    if (kind == SELFTEST_HASH_INCREMENTAL) {
        auto update = reinterpret_cast<GR3411_UPDATE_FN>(slots.HContextGR3411HashNative);
        auto value = reinterpret_cast<GR3411_VALUE_FN>(slots.HContextGR3411GetHashValNative);
        GR3411State state{};
        std::memcpy(state.H, startVector, GR3411_BLOCK);
        ok = step != nullptr && update != nullptr && value != nullptr &&
             update(ctx, &slots, message, length, &state, &tables, step) &&
             value(ctx, &slots, digest, &state, &tables, step);
        zt::SecureWipe(&state, sizeof state);
    } else {
        auto single = reinterpret_cast<GR3411_SINGLE_PASS_FN>(slots.GR3411HashSinglePassNative);
        BYTE work[GR3411_WORK_BYTES];
        ok = step != nullptr && single != nullptr &&
             single(ctx, &slots, digest, message, length, tables, startVector, step, work);
        zt::SecureWipe(work, sizeof work);
    }
    SelfTestTamper(kind == SELFTEST_HASH_INCREMENTAL ? TESTER_BIT_HASH : TESTER_BIT_HASH_SINGLE_PASS, digest,
                   sizeof digest);
    return ok && CmpMemory(digest, expected, GR3411_BLOCK) == CMP_MEMORY_EQUAL ? TRUE : FALSE;
}

BOOL TestHashStribog(_KV_CALL_CTX_ *ctx, DWORD kind, const BYTE *message, DWORD length, const BYTE *expected) {
    if (kind != SELFTEST_STRIBOG_256 && kind != SELFTEST_STRIBOG_512) return TRUE;
    if (expected == nullptr) return FALSE;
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
    bool ok = process != nullptr && done != nullptr && process(ctx, &slots, state, message, length) &&
              done(ctx, &slots, state, algId, &digestLength) && digestLength == size;
    if (ok) SelfTestTamper(TESTER_BIT_HASH, reinterpret_cast<BYTE *>(state->digest), size);
    ok = ok && CmpMemory(state->digest, expected, size) == CMP_MEMORY_EQUAL;
    DestroyStrbgaContext(ctx, state);
    return ok ? TRUE : FALSE;
}

}  // extern "C"
