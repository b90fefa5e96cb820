// The part of a self-test run that follows the parameter-set tests: the tests that take no parameter set, in
// their order, and the re-seed of the provider's generator from a physical source that ends every run.
#include <provider/arena.h>

#include <atomic>

#include "provider/csp.h"
#include "random/prsg.h"
#include "random/rndm.h"
#include "random/selftests.h"

namespace {

std::atomic<SELFTEST_TAMPER_HOOK> tamperHook{nullptr};

constexpr DWORD kReseedBytes = 64;
constexpr DWORD kReseedType = RNDM_TYPE_SILENT | RNDM_TYPE_PERIODIC;

void Own(DWORD *flags, DWORD bit, BOOL passed) {
    if (!passed) *flags &= ~bit;
}

// A source that works without the user and is meant for the periodic re-seed gives 64 bytes of seed material;
// the generator's state is saved in every case.
void Reseed(_KV_CALL_CTX_ *ctx) {
    CRYPT_CSP *csp = ctx->provider;
    auto *source = static_cast<const TSupSysContext_ *>(csp->randomSourceContext);
    if (source != nullptr) {
        zt::provider::ScratchBlock seed(ctx, kReseedBytes);
        DWORD type = 0;
        if (seed && rndm_type_get(source, &type) == 0 && (type & kReseedType) == kReseedType &&
            rndm(source, kReseedBytes, seed.as<BYTE>()) == 0)
            InitPRSG(ctx, csp->generator, nullptr, nullptr, seed.as<BYTE>(), 0, 0);
    }
    PRSGSaveRandom(ctx, csp->generator);
}

}  // namespace

extern "C" {

void SetSelfTestTamperHookForTesting(SELFTEST_TAMPER_HOOK hook) { tamperHook.store(hook); }

void SelfTestTamper(DWORD bit, BYTE *data, DWORD length) {
    if (SELFTEST_TAMPER_HOOK hook = tamperHook.load(std::memory_order_relaxed)) hook(bit, data, length);
}

void TesterPassCommon(_KV_CALL_CTX_ *ctx, DWORD *flags) {
    // The two tests that write their bit rather than clear it.
    *flags = TestPhi(ctx) ? (*flags | TESTER_BIT_PHI) : (*flags & ~TESTER_BIT_PHI);
    *flags = TestMod64(ctx) ? (*flags | TESTER_BIT_MOD64) : (*flags & ~TESTER_BIT_MOD64);
    Own(flags, TESTER_BIT_DIVERS, TestDiversKey(ctx));
    Own(flags, TESTER_BIT_DIVERS, TestDiversKey_2(ctx));
    Own(flags, TESTER_BIT_DIVERS, TestDiversKeyHash(ctx));
    Own(flags, TESTER_BIT_MASTER_KEY, TestMasterKey(ctx));
    Own(flags, TESTER_BIT_DIVISION, TestDivision(ctx, 16));
    Own(flags, TESTER_BIT_DIVISION, TestDivision(ctx, 8));
    Own(flags, TESTER_BIT_POWMOD, TestPowMod(ctx));
    const DWORD lastError = rGetLastError(ctx);
    if (ctx->provider != nullptr && ctx->provider->generator != nullptr) Reseed(ctx);
    rSetLastError(ctx, lastError);
}

}  // extern "C"
