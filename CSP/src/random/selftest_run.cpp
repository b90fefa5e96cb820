// A self-test run: the tests of every marked parameter set in list order, the tests that take no parameter set,
// and the re-seed of the provider's generator from a physical source that ends every run.
#include <atomic>

#include <gost/keyprep.h>
#include <provider/arena.h>

#include "provider/csp.h"
#include "provider/params.h"
#include "random/prsg.h"
#include "random/rndm.h"
#include "random/selftests.h"

namespace {

std::atomic<SELFTEST_TAMPER_HOOK> tamperHook{nullptr};

constexpr DWORD kReseedBytes = 64;
constexpr DWORD kReseedType = RNDM_TYPE_SILENT | RNDM_TYPE_PERIODIC;

// The GOST R 34.11-94 test set, the one set whose S-box the UKM diversification test runs under.
const struct {
    DWORD count;
    DWORD arcs[7];
} kHashTestSet = {7, {1, 2, 643, 2, 2, 30, 0}};

// The row's test value i when it holds at least `length` bytes; null otherwise, which fails the test.
const BYTE *TestValue(const CRYPT_PARAMS_ENTRY *entry, int i, DWORD length) {
    const KV_PARAM_VALUE &value = entry->row->selfTest[i];
    return value.length >= length ? value.value : nullptr;
}

void TestHashSet(_KV_CALL_CTX_ *ctx, const CRYPT_PARAMS_ENTRY *entry, const CRYPT_PARAMS *params, DWORD *flags) {
    const BYTE *start = params->second.startVector != nullptr ? params->second.startVector->data : nullptr;
    const BYTE *digest32 = TestValue(entry, 0, 32), *digest50 = TestValue(entry, 1, 32);
    SelfTestOwn(
        flags, TESTER_BIT_HASH,
        TestHash(ctx, SELFTEST_HASH_INCREMENTAL, params, SelfTestMessage50, sizeof SelfTestMessage50, digest50, start));
    SelfTestOwn(
        flags, TESTER_BIT_HASH_SINGLE_PASS,
        TestHash(ctx, SELFTEST_HASH_SINGLE_PASS, params, SelfTestMessage32, sizeof SelfTestMessage32, digest32, start));
    SelfTestOwn(
        flags, TESTER_BIT_HASH_SINGLE_PASS,
        TestHash(ctx, SELFTEST_HASH_SINGLE_PASS, params, SelfTestMessage50, sizeof SelfTestMessage50, digest50, start));
    if (zt::provider::OidEqual(entry->row->oid, reinterpret_cast<const KV_OID *>(&kHashTestSet))) {
        SelfTestOwn(flags, TESTER_BIT_LOW_PROCESSING_KEY, TestLowProcessingKey(ctx, GOST_DIVERSIFY_RFC4357, params));
        SelfTestOwn(flags, TESTER_BIT_LOW_PROCESSING_KEY, TestLowProcessingKey(ctx, CALG_DIVERS_G28147, params));
    }
}

void TestStreebogSet(_KV_CALL_CTX_ *ctx, const CRYPT_PARAMS_ENTRY *entry, DWORD *flags) {
    const bool wide = entry->kind == CRYPT_PARAMS_KIND_HASH_2012_512;
    const DWORD kind = wide ? SELFTEST_STRIBOG_512 : SELFTEST_STRIBOG_256;
    const DWORD size = wide ? 64 : 32;
    SelfTestOwn(flags, TESTER_BIT_HASH,
                TestHashStribog(ctx, kind, SelfTestMessage32, sizeof SelfTestMessage32, TestValue(entry, 0, size)));
    SelfTestOwn(flags, TESTER_BIT_HASH,
                TestHashStribog(ctx, kind, SelfTestMessage50, sizeof SelfTestMessage50, TestValue(entry, 1, size)));
}

// The tests that the set's kind chooses, as the groups select them.
void TestSet(_KV_CALL_CTX_ *ctx, const CRYPT_PARAMS_ENTRY *entry, const CRYPT_PARAMS *params, DWORD groups,
             DWORD *flags) {
    const bool ciphers = (groups & SELFTEST_GROUP_CIPHERS) != 0;
    const bool gr3412 = ctx->provider->gr3412Absent == 0;
    switch (entry->kind) {
    case CRYPT_PARAMS_KIND_HASH:
        if (ciphers) TestHashSet(ctx, entry, params, flags);
        break;
    case CRYPT_PARAMS_KIND_HASH_2012_256:
    case CRYPT_PARAMS_KIND_HASH_2012_512:
        TestStreebogSet(ctx, entry, flags);
        break;
    case CRYPT_PARAMS_KIND_CIPHER:
        if (ciphers) TestCipherParams(ctx, CALG_G28147, params, flags);
        break;
    case CRYPT_PARAMS_KIND_KUZNYECHIK:
    case CRYPT_PARAMS_KIND_MAGMA:
        if (ciphers && gr3412)
            TestCipherParams(ctx, entry->kind == CRYPT_PARAMS_KIND_MAGMA ? CALG_GR3412_2015_M : CALG_GR3412_2015_K,
                             params, flags);
        break;
    case CRYPT_PARAMS_KIND_SIGN_EL_2001:
    case CRYPT_PARAMS_KIND_SIGN_EL_2012:
    case CRYPT_PARAMS_KIND_SIGN_EL512:
        TestSignatureParams(ctx, params, groups, (entry->flags & CRYPT_PARAMS_FLAG_SIGN_SELF_TEST) != 0, flags);
        break;
    default:
        break;
    }
}

// The list does not change while the provider lives, and the marks the walk reads are never rewritten: no lock.
// A marked set that cannot be connected ends the walk.
void TestParameterSets(_KV_CALL_CTX_ *ctx, DWORD groups, DWORD *flags) {
    for (CRYPT_PARAMS_ENTRY *entry = ctx->provider->paramsHead; entry != nullptr; entry = entry->next) {
        if ((entry->flags & CRYPT_PARAMS_FLAG_SELF_TEST) == 0) continue;
        const CRYPT_PARAMS *params = ConnectCryptParams(ctx, entry);
        if (params == nullptr) {
            *flags &= ~TESTER_BIT_ECB_ENCRYPT;
            return;
        }
        TestSet(ctx, entry, params, groups, flags);
    }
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

void RunSelfTests(_KV_CALL_CTX_ *ctx, DWORD groups, DWORD *flags) {
    TestParameterSets(ctx, groups, flags);
    TesterPassCommon(ctx, flags);
}

void TesterPassCommon(_KV_CALL_CTX_ *ctx, DWORD *flags) {
    // The two tests that write their bit rather than clear it.
    *flags = TestPhi(ctx) ? (*flags | TESTER_BIT_PHI) : (*flags & ~TESTER_BIT_PHI);
    *flags = TestMod64(ctx) ? (*flags | TESTER_BIT_MOD64) : (*flags & ~TESTER_BIT_MOD64);
    SelfTestOwn(flags, TESTER_BIT_DIVERS, TestDiversKey(ctx));
    SelfTestOwn(flags, TESTER_BIT_DIVERS, TestDiversKey_2(ctx));
    SelfTestOwn(flags, TESTER_BIT_DIVERS, TestDiversKeyHash(ctx));
    SelfTestOwn(flags, TESTER_BIT_MASTER_KEY, TestMasterKey(ctx));
    SelfTestOwn(flags, TESTER_BIT_DIVISION, TestDivision(ctx, 16));
    SelfTestOwn(flags, TESTER_BIT_DIVISION, TestDivision(ctx, 8));
    SelfTestOwn(flags, TESTER_BIT_POWMOD, TestPowMod(ctx));
    const DWORD lastError = rGetLastError(ctx);
    if (ctx->provider != nullptr && ctx->provider->generator != nullptr) Reseed(ctx);
    rSetLastError(ctx, lastError);
}

}  // extern "C"
