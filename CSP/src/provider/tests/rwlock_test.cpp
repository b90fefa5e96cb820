// Spin locks, interlocked operations and the installation of the provider's services.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include <winapi/errors.h>

#include "provider/rwlock.h"
#include "provider_fixture.h"

using zt::provider::testing::DefaultTestConfig;
using zt::provider::testing::TestProvider;

namespace {

class SpinLockTest : public ::testing::TestWithParam<DWORD> {
protected:
    SpinLockTest() : provider_(ConfigWithNonSMP(GetParam())) { rInitCallCtx(&ctx_, provider_.csp()); }
    static KvC_CONFIG_ ConfigWithNonSMP(DWORD nonSMP) {
        KvC_CONFIG_ config = DefaultTestConfig();
        config.nonSMP = nonSMP;
        return config;
    }
    TestProvider provider_;
    _KV_CALL_CTX_ ctx_{};
};

// Runs the body in four threads at once, each with a call context of its own on the provider.
void OnFourThreads(TestProvider &provider, const std::function<void(_KV_CALL_CTX_ *)> &body) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            _KV_CALL_CTX_ own;
            rInitCallCtx(&own, provider.csp());
            body(&own);
        });
    }
    for (auto &thread : threads) thread.join();
}

TEST_P(SpinLockTest, ReadersCountAndExcludeTheWriter) {
    KvC_RWLOCK_ lock;
    ASSERT_TRUE(KvC_RWLOCK_INIT(&ctx_, &lock, 0));
    EXPECT_EQ(lock.mode, 0u);
    EXPECT_TRUE(KvC_RWLOCK_RDLOCK(&ctx_, &lock));
    EXPECT_TRUE(KvC_RWLOCK_RDLOCK(&ctx_, &lock));
    EXPECT_FALSE(KvC_RWLOCK_WRLOCK(&ctx_, &lock));
    EXPECT_TRUE(KvC_RWLOCK_UNLOCK(&ctx_, &lock));
    EXPECT_FALSE(KvC_RWLOCK_WRLOCK(&ctx_, &lock));
    EXPECT_TRUE(KvC_RWLOCK_UNLOCK(&ctx_, &lock));
    EXPECT_TRUE(KvC_RWLOCK_WRLOCK(&ctx_, &lock));
    EXPECT_FALSE(KvC_RWLOCK_RDLOCK(&ctx_, &lock));
    EXPECT_FALSE(KvC_RWLOCK_WRLOCK(&ctx_, &lock));
    EXPECT_TRUE(KvC_RWLOCK_UNLOCK(&ctx_, &lock));
    EXPECT_EQ(lock.spinState, 0);
    KvC_RWLOCK_DESTROY(&ctx_, &lock);
}

// Readers in several threads at once: each one's count goes in and out by compare-and-swap, none is lost.
TEST(SpinLock, ReadersOfManyThreadsAtOnceEachGetTheLockAndLeaveItFree) {
    TestProvider provider;
    KvC_RWLOCK_ lock;
    _KV_CALL_CTX_ ctx;
    rInitCallCtx(&ctx, provider.csp());
    ASSERT_TRUE(KvC_RWLOCK_INIT(&ctx, &lock, 0));
    std::atomic<int> refused{0};
    OnFourThreads(provider, [&](_KV_CALL_CTX_ *own) {
        for (int i = 0; i < 5000; ++i) {
            if (!KvC_RWLOCK_RDLOCK(own, &lock) || !KvC_RWLOCK_UNLOCK(own, &lock)) ++refused;
        }
    });
    EXPECT_EQ(refused.load(), 0);
    EXPECT_EQ(lock.spinState, 0);
    EXPECT_TRUE(KvC_RWLOCK_WRLOCK(&ctx, &lock));
    EXPECT_TRUE(KvC_RWLOCK_UNLOCK(&ctx, &lock));
    KvC_RWLOCK_DESTROY(&ctx, &lock);
}

TEST_P(SpinLockTest, InterlockedOperations) {
    volatile LONG value = 5;
    EXPECT_EQ(KvC_INTERLOCKED_EXCHANGE_ADD(&ctx_, &value, 3), 5);
    EXPECT_EQ(KvC_INTERLOCKED_INCREMENT(&ctx_, &value), 9);
    EXPECT_EQ(KvC_INTERLOCKED_DECREMENT(&ctx_, &value), 8);
    EXPECT_EQ(KvC_INTERLOCKED_CASL(&ctx_, &value, 1, 7), 0);
    EXPECT_EQ(value, 8);
    EXPECT_EQ(KvC_INTERLOCKED_CASL(&ctx_, &value, 1, 8), 1);
    EXPECT_EQ(value, 1);
    volatile LONGLONG wide = 0x100000000ll;
    EXPECT_EQ(KvC_INTERLOCKED_CASLL(&ctx_, &wide, 2, 0), 0);
    EXPECT_EQ(KvC_INTERLOCKED_CASLL(&ctx_, &wide, 2, 0x100000000ll), 1);
    EXPECT_EQ(wide, 2);
}

INSTANTIATE_TEST_SUITE_P(AtomicAndSingleProcessor, SpinLockTest, ::testing::Values(0u, 1u));

TEST(ProviderServices, InstallsAtomicOrPlainInterlockedFunctions) {
    KvC_CONFIG_ config = DefaultTestConfig();
    TestProvider smp(config);
    EXPECT_EQ(smp.csp()->config.interlockedCASL, &KvInterlockedCASL);
    EXPECT_EQ(smp.csp()->usePlatformLocks, 1u);
    EXPECT_EQ(smp.csp()->protectionLevel, 1u);
    config.nonSMP = 1;
    config.lockRead = nullptr;
    TestProvider single(config);
    EXPECT_EQ(single.csp()->config.interlockedCASL, &KvInterlockedNONSMPCASL);
    EXPECT_EQ(single.csp()->config.lockRead, &kv_rwlock_wrlock);
    config.lockUnlock = nullptr;
    TestProvider spinOnly(config);
    EXPECT_EQ(spinOnly.csp()->usePlatformLocks, 0u);
}

TEST(ProviderServices, RejectsConfigurationSizesOutOfRange) {
    TestProvider provider;
    KvC_CONFIG_ config = DefaultTestConfig();
    config.size = KVC_CONFIG_MIN_SIZE - 1;
    EXPECT_EQ(KvCInstallProviderServices(provider.csp(), &config), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    config.size = KVC_CONFIG_MAX_SIZE + 1;
    EXPECT_EQ(KvCInstallProviderServices(provider.csp(), &config), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST(PlatformLock, TooSmallStorageIsRefused) {
    alignas(8) BYTE storage[256];
    EXPECT_EQ(kv_rwlock_init(storage, 199, nullptr), NTE_NO_MEMORY);
    EXPECT_EQ(kv_rwlock_init(storage, 200, nullptr), 0u);
    EXPECT_EQ(kv_rwlock_destroy(storage), 0u);
}

TEST(PlatformLock, ProtectsACounterAcrossThreads) {
    TestProvider provider;
    _KV_CALL_CTX_ ctx;
    rInitCallCtx(&ctx, provider.csp());
    KvC_RWLOCK_ lock;
    ASSERT_TRUE(KvC_RWLOCK_INIT(&ctx, &lock, 1));
    ASSERT_EQ(lock.mode, 1u);
    long counter = 0;
    OnFourThreads(provider, [&](_KV_CALL_CTX_ *own) {
        for (int i = 0; i < 10000; ++i) {
            KvC_RWLOCK_WRLOCK(own, &lock);
            ++counter;
            KvC_RWLOCK_UNLOCK(own, &lock);
        }
    });
    EXPECT_EQ(counter, 40000);
    EXPECT_TRUE(KvC_RWLOCK_RDLOCK(&ctx, &lock));
    EXPECT_TRUE(KvC_RWLOCK_UNLOCK(&ctx, &lock));
    KvC_RWLOCK_DESTROY(&ctx, &lock);
}

DWORD FailingLockInit(void *, DWORD, void *) { return NTE_NO_MEMORY; }

TEST(PlatformLock, InitFailureIsTheLastError) {
    KvC_CONFIG_ config = DefaultTestConfig();
    config.lockInit = FailingLockInit;
    TestProvider provider(config);
    _KV_CALL_CTX_ ctx;
    rInitCallCtx(&ctx, provider.csp());
    KvC_RWLOCK_ lock;
    EXPECT_FALSE(KvC_RWLOCK_INIT(&ctx, &lock, 1));
    EXPECT_EQ(ctx.lastError, NTE_NO_MEMORY);
}

}  // namespace
