// One acquired container used by many threads at once, as a server's threads share one set of credentials:
// every thread opens the stored keys while none is in the container's cache yet, reads their usage ends and
// signs, and all of them find one container whose expired key has lost its rights.
#include <sched.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <random/prsg.h>
#include <support/supporttime.h>
#include <winapi/errors.h>

#include "carrier_standin.h"
#include "fresh_process.h"
#include "handles.h"
#include "provider/callctx.h"
#include "provider/container.h"
#include "provider/provider.h"
#include "zovivira/capi.h"

namespace shared_user_keys_test {
namespace {

using Bytes = std::vector<BYTE>;

constexpr char kContainer[] = "shared-user-keys";
constexpr int kThreads = 12;
constexpr int kRounds = 3;

// A PrivateKeyUsagePeriod with only its notAfter ([1] IMPLICIT GeneralizedTime).
Bytes UsagePeriodEnding(const char *notAfter) {
    const size_t length = std::strlen(notAfter);
    Bytes der{0x30, static_cast<BYTE>(length + 2), 0x81, static_cast<BYTE>(length)};
    der.insert(der.end(), notAfter, notAfter + length);
    return der;
}

FILETIME FileTimeOf(WORD year, WORD month, WORD day, WORD hour, WORD minute, WORD second) {
    const SYSTEMTIME t{year, month, 0, day, hour, minute, second, 0};
    FILETIME value{};
    EXPECT_TRUE(SystemTimeToFileTime(&t, &value));
    return value;
}

bool SameTime(const FILETIME &a, const FILETIME &b) {
    return a.dwLowDateTime == b.dwLowDateTime && a.dwHighDateTime == b.dwHighDateTime;
}

// What one thread saw.
struct Seen {
    BOOL signatureKey = FALSE, exchangeKey = FALSE;
    FILETIME signatureEnd{}, exchangeEnd{};
    BOOL signed_ = TRUE;
    DWORD signError = 0;
};

FILETIME UsageEnd(HCRYPTKEY key) {
    FILETIME end{};
    DWORD length = sizeof end;
    if (!CryptGetKeyParam(key, KP_USAGE_END, reinterpret_cast<BYTE *>(&end), &length, 0)) end = FILETIME{};
    return end;
}

Seen OpenAndSign(HCRYPTPROV provider) {
    Seen seen;
    HCRYPTKEY signature = 0, exchange = 0;
    seen.signatureKey = CryptGetUserKey(provider, AT_SIGNATURE, &signature);
    seen.exchangeKey = CryptGetUserKey(provider, AT_KEYEXCHANGE, &exchange);
    if (seen.signatureKey) seen.signatureEnd = UsageEnd(signature);
    if (seen.exchangeKey) seen.exchangeEnd = UsageEnd(exchange);
    HCRYPTHASH hash = 0;
    const BYTE message[] = "signed by a key whose time is up";
    if (CryptCreateHash(provider, CALG_GR3411_2012_256, 0, 0, &hash) &&
        CryptHashData(hash, message, sizeof message, 0)) {
        BYTE value[64];
        DWORD length = sizeof value;
        seen.signed_ = CryptSignHashA(hash, AT_SIGNATURE, nullptr, 0, value, &length);
        seen.signError = seen.signed_ ? 0 : GetLastError();
    }
    if (hash != 0) CryptDestroyHash(hash);
    for (HCRYPTKEY key : {signature, exchange})
        if (key != 0) CryptDestroyKey(key);
    return seen;
}

_CRYPT_CONTAINER_ *ContainerBehind(HCRYPTPROV provider) {
    zt::capi::Resolved resolved;
    if (!zt::capi::ResolveProvider(provider, resolved)) return nullptr;
    _KV_CALL_CTX_ ctx{};
    rInitCallCtx(&ctx, KvGetDefaultCSP());
    auto *container = static_cast<_CRYPT_CONTAINER_ *>(
        KvCSPGetHandle(&ctx, static_cast<DWORD>(resolved.context), CRYPT_OBJECT_KIND_CONTAINER, CRWLOCK_NONE));
    if (container != nullptr)
        KvCSPReleaseHandle(&ctx, reinterpret_cast<_CRYPT_OBJECT_HEADER_ *>(container), CRWLOCK_NONE);
    return container;
}

}  // namespace

// The signature key's usage ended in 2020, the exchange key's runs to 2099. Each round a fresh context of the
// container meets the threads with an empty key cache.
TEST(SharedUserKeys, ThreadsOpeningOneContainerAtOnceRecordTheEndsAndWithdrawTheExpiredKeysRights) {
    zt::provider::testing::RunInFreshProcess([] {
        ASSERT_NE(KvCSP_GetFunctionTable(), nullptr);
        zt::provider::testing::CarrierStandIn &standIn = zt::provider::testing::CarrierStandIn::Instance();
        standIn.Install();
        KvGetDefaultCSP()->generator->physicallyInitialised = 1;  // keys are stored only by a seeded provider
        HCRYPTPROV maker = 0;
        ASSERT_TRUE(CryptAcquireContextA(&maker, kContainer, nullptr, PROV_GOST_2012_256, CRYPT_NEWKEYSET | 0x40))
            << std::hex << GetLastError();
        for (DWORD spec : {AT_SIGNATURE, AT_KEYEXCHANGE}) {
            HCRYPTKEY key = 0;
            ASSERT_TRUE(CryptGenKey(maker, spec, 0, &key)) << std::hex << GetLastError();
            CryptDestroyKey(key);
        }
        ASSERT_TRUE(CryptReleaseContext(maker, 0));
        standIn.SetExtension(kContainer, "1.2.643.2.2.37.3.9", UsagePeriodEnding("20200101000000Z"));
        standIn.SetExtension(kContainer, "1.2.643.2.2.37.3.10", UsagePeriodEnding("20991231235959Z"));
        const FILETIME signatureEnd = FileTimeOf(2020, 1, 1, 0, 0, 0);
        const FILETIME exchangeEnd = FileTimeOf(2099, 12, 31, 23, 59, 59);

        for (int round = 0; round < kRounds; ++round) {
            SCOPED_TRACE(round);
            HCRYPTPROV shared = 0;
            ASSERT_TRUE(CryptAcquireContextA(&shared, kContainer, nullptr, PROV_GOST_2012_256, 0x40))
                << std::hex << GetLastError();
            std::vector<Seen> seen(kThreads);
            std::atomic<int> ready{0};
            std::vector<std::thread> threads;
            for (int t = 0; t < kThreads; ++t)
                threads.emplace_back([&, t] {
                    ready.fetch_add(1);
                    while (ready.load() < kThreads) sched_yield();
                    seen[t] = OpenAndSign(shared);
                });
            for (std::thread &thread : threads) thread.join();
            for (int t = 0; t < kThreads; ++t) {
                SCOPED_TRACE(t);
                EXPECT_TRUE(seen[t].signatureKey) << "an expired key still opens";
                EXPECT_TRUE(seen[t].exchangeKey);
                EXPECT_TRUE(SameTime(seen[t].signatureEnd, signatureEnd));
                EXPECT_TRUE(SameTime(seen[t].exchangeEnd, exchangeEnd));
                EXPECT_FALSE(seen[t].signed_);
                EXPECT_EQ(seen[t].signError, static_cast<DWORD>(NTE_PERM));
            }
            // Encryption and signing with the signature key are withdrawn; the exchange key keeps its rights.
            const _CRYPT_CONTAINER_ *container = ContainerBehind(shared);
            ASSERT_NE(container, nullptr);
            EXPECT_EQ(container->permission, 0x7A);
            EXPECT_EQ(container->keyUsageEnds[1].wYear, 2020);
            EXPECT_EQ(container->keyUsageEnds[1].wMonth, 1);
            EXPECT_EQ(container->keyUsageEnds[1].wDay, 1);
            EXPECT_EQ(container->keyUsageEnds[0].wYear, 2099);
            EXPECT_EQ(container->keyUsageEnds[0].wSecond, 59);
            EXPECT_TRUE(CryptReleaseContext(shared, 0));
        }
        standIn.Uninstall();
    });
}

}  // namespace shared_user_keys_test
