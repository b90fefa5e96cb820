// The self-tests of the arithmetic under the provider: the generator's mixing function, the processor's
// 64-bit remainder, multi-precision division and modular exponentiation.
#include <cstring>

#include "math/division.h"
#include "math/montgomery.h"
#include "math/mpint.h"
#include "provider/arena.h"
#include "provider/compare.h"
#include "provider/csp.h"
#include "provider/kvtrace.h"
#include "random/prsg.h"
#include "random/selftests.h"

using zt::provider::ScratchBlock;

extern "C" {

BOOL TestPhi(_KV_CALL_CTX_ *ctx) {
    DWORD state[SELFTEST_PHI_WORDS];
    std::memcpy(state, SelfTestPhiState, sizeof state);
    SelfTestTamper(TESTER_BIT_PHI, reinterpret_cast<BYTE *>(state), sizeof state);
    phi(state, SelfTestPhiKey, 4);
    if (CmpMemory(state, SelfTestPhiResult4, sizeof state) != CMP_MEMORY_EQUAL) {
        KVC_TRACE_ERROR(ctx, "hCSP=%p INTERNAL ERROR 4\n", static_cast<void *>(ctx->provider));
        return FALSE;
    }
    std::memcpy(state, SelfTestPhiState, sizeof state);
    phi(state, SelfTestPhiKey, 5);
    if (CmpMemory(state, SelfTestPhiResult5, sizeof state) != CMP_MEMORY_EQUAL) {
        KVC_TRACE_ERROR(ctx, "hCSP=%p INTERNAL ERROR 5\n", static_cast<void *>(ctx->provider));
        return FALSE;
    }
    return TRUE;
}

BOOL TestMod64(_KV_CALL_CTX_ *) {
    for (const auto &row : SelfTestMod64Table) {
        // The copy passes through the tamper hook, which the compiler cannot see into: the remainder is the
        // processor's, not one folded at build time.
        uint64_t cell[3] = {row[0], row[1], row[2]};
        SelfTestTamper(TESTER_BIT_MOD64, reinterpret_cast<BYTE *>(cell), sizeof cell);
        const uint64_t a = cell[0], b = cell[1], c = cell[2];
        if (a % b != c) return FALSE;
    }
    return TRUE;
}

BOOL TestDivision(_KV_CALL_CTX_ *ctx, int n) {
    if (n < 2) return FALSE;
    const int half = n / 2;
    // Dividend, divisor, quotient (room for n digits, as a one-word divisor gives), remainder and the
    // product of quotient and divisor: 3 * (n + n/2) words.
    ScratchBlock block(ctx, static_cast<DWORD>((n + half) * 24));
    if (!block) return FALSE;
    uint64_t *dividend = block.as<uint64_t>();
    uint64_t *divisor = dividend + n;
    uint64_t *quotient = divisor + half;
    uint64_t *remainder = quotient + n;
    uint64_t *product = remainder + half;

    PRSGenerator *generator = PRSGForCall(ctx, ctx->provider != nullptr ? ctx->provider->generator : nullptr);
    if (generator == nullptr ||
        !generator->MakeRandom(ctx, generator, reinterpret_cast<BYTE *>(dividend), 8u * (n + half), 0))
        return FALSE;
    if (!ndiv64(ctx, quotient, remainder, dividend, divisor, n, n, half)) return FALSE;
    nmul64(ctx, product, quotient, divisor, n, half);
    if (nadd0_64(product, remainder, half) != 0) incriment64(product + half, n);
    SelfTestTamper(TESTER_BIT_DIVISION, reinterpret_cast<BYTE *>(product), 8u * n);
    if (CmpMemory(product, dividend, 8u * n) != CMP_MEMORY_EQUAL) return FALSE;
    for (int i = n; i < n + half; ++i)
        if (product[i] != 0) return FALSE;
    return TRUE;
}

BOOL TestPowMod(_KV_CALL_CTX_ *ctx) {
    uint64_t exponent[4];
    std::memcpy(exponent, SelfTestClientRandom, sizeof exponent);
    SelfTestTamper(TESTER_BIT_POWMOD, reinterpret_cast<BYTE *>(exponent), sizeof exponent);
    uint64_t result[SELFTEST_POWMOD_WORDS];
    if (!big_cpow64(ctx, result, SelfTestPowModBase, exponent, SelfTestPowModPrime, 4, SELFTEST_POWMOD_WORDS))
        return FALSE;
    return CmpMemory(result, SelfTestPowModResult, sizeof result) == CMP_MEMORY_EQUAL ? TRUE : FALSE;
}

}  // extern "C"
