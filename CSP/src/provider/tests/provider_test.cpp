// Provider creation, its configuration, the forwarders and the function table, fork handling and teardown.
#include <dlfcn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include <support/lasterror.h>
#include <support/registry.h>
#include <winapi/errors.h>

#include "fresh_process.h"
#include <gost/keymaterial.h>
#include <winapi/alg_id.h>

#include "provider/alginfo.h"
#include "provider/entries.h"
#include "provider/kcar.h"
#include "provider/provider.h"
#include "provider/tester.h"

using namespace zt::provider::testing;
using namespace std::chrono_literals;

namespace {

constexpr uint64_t kUnixEpochAsFileTime = 116444736000000000ull;
uint64_t FileTime(int64_t unixSeconds) {
    return static_cast<uint64_t>(unixSeconds) * 10000000ull + kUnixEpochAsFileTime;
}
const uint64_t k2018_06_01 = FileTime(1527811200);
const uint64_t k2019_01_01 = FileTime(1546300800);
const uint64_t k2020_01_13 = FileTime(1578873600);
const uint64_t k2021_01_01 = FileTime(1609459200);

// A configuration record with room beyond its declared size, to see what is written past it.
struct OversizedConfig {
    KvC_CONFIG_ config;
    BYTE beyond[64];
};

TEST(DefaultConfig, SizesAndFlagsAreChecked) {
    OversizedConfig zero;
    std::memset(&zero, 0xA5, sizeof zero);
    zero.config.size = 0;
    ASSERT_EQ(KvCGetDefaultConfig(&zero.config, 0), 0u);
    EXPECT_EQ(zero.config.size, 0u);
    EXPECT_STREQ(zero.config.moduleName, "kvcsp");
    EXPECT_EQ(zero.config.traceFormat, 23u);
    EXPECT_EQ(zero.config.timeOfDay, kv_get_time_of_day);
    EXPECT_EQ(zero.config.TesterPeriod, 100500u);
    EXPECT_EQ(zero.config.fastFunctionMode, 0u);
    const BYTE *bytes = reinterpret_cast<const BYTE *>(&zero);
    EXPECT_EQ(bytes[KVC_CONFIG_MIN_SIZE - 1], 0) << "cleared as 648 bytes";
    EXPECT_EQ(bytes[KVC_CONFIG_MIN_SIZE], 0xA5) << "nothing written past 648 bytes";

    for (const auto &[size, flags] : {std::pair<DWORD, DWORD>{647, 0}, {648, 1}, {16384, 0}}) {
        OversizedConfig refused;
        std::memset(&refused, 0xA5, sizeof refused);
        refused.config.size = size;
        EXPECT_EQ(KvCGetDefaultConfig(&refused.config, flags), static_cast<DWORD>(E_INVALIDARG)) << size;
        EXPECT_EQ(reinterpret_cast<const BYTE *>(&refused)[8], 0xA5) << "unchanged";
    }
}

CRYPT_CSP *CreateWithSettings(KvDefaultCSP &owner) {
    KvC_CONFIG_ config{};
    config.size = KVC_CONFIG_DEFAULT_SIZE;
    EXPECT_EQ(KvCGetDefaultConfig(&config, 0), 0u);
    config.TesterPeriod = 0;
    EXPECT_EQ(KvCCreateProvider(&owner, &config), 0u);
    return owner.provider.load();
}

TEST(ProviderCreation, AnEmptyConfigurationGivesTheDefaults) {
    RunInFreshProcess([] {
        struct rlimit core {};
        getrlimit(RLIMIT_CORE, &core);
        if (core.rlim_max > 0) {
            core.rlim_cur = core.rlim_max < 4096 ? core.rlim_max : 4096;
            setrlimit(RLIMIT_CORE, &core);
        }
        CRYPT_CSP *csp = KvGetDefaultCSP();
        ASSERT_NE(csp, nullptr);
        EXPECT_EQ(csp->handleTable.maxSegments, 128);
        EXPECT_EQ(csp->config.TesterPeriod, 600u);
        EXPECT_EQ(csp->config.TesterTimeout, 900u);
        EXPECT_EQ(csp->ControlKeyTimeValidity, 1);
        EXPECT_EQ(csp->WritePublicKeyParams, 1);
        EXPECT_EQ(csp->CertStoreParamsSupported, TRUE);
        EXPECT_EQ(csp->warning_time_gen_2001, k2018_06_01);
        EXPECT_EQ(csp->warning_time_sign_2001, k2018_06_01);
        EXPECT_EQ(csp->forbidTimeSign2001Set, 0u);
        EXPECT_EQ(csp->forcedAcquireFlags, 0u);
        EXPECT_EQ(csp->algs2001.count, 7u);
        EXPECT_EQ(csp->gr3412Absent, 1u);
        EXPECT_EQ(csp->algsRsaAes.count, 20u);
        EXPECT_EQ(csp->algsEcdsaAes.count, 21u);
        EXPECT_EQ(csp->protectionLevel, 1u);
        ASSERT_NE(csp->sBoxBlob, nullptr);
        EXPECT_EQ(csp->sBoxBlob->length, 4224u);
        getrlimit(RLIMIT_CORE, &core);
        EXPECT_EQ(core.rlim_cur, 0u);
        EXPECT_EQ(core.rlim_max, 0u);
        // The live provider answers: a context handle it never issued is refused.
        const KvFunctionTable *table = KvCSP_GetFunctionTable();
        HCRYPTKEY_CSP key = 0;
        EXPECT_FALSE(table->CPGetUserKey(1, AT_SIGNATURE, &key));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_UID));
        _KV_CALL_CTX_ ctx;
        rInitCallCtx(&ctx, csp);
        EXPECT_TRUE(QueryTester(&ctx, 15));
    });
}

TEST(ProviderCreation, ConfiguredValuesAreReadAndBounded) {
    RunInFreshProcess([] {
        struct rlimit core {};
        getrlimit(RLIMIT_CORE, &core);
        core.rlim_cur = core.rlim_max < 4096 ? core.rlim_max : 4096;
        setrlimit(RLIMIT_CORE, &core);
        const rlim_t before = core.rlim_cur;
        const auto put = [](const char *name, int64_t value) {
            ASSERT_EQ(support_registry_put_long_long((std::string("\\config\\parameters\\") + name).c_str(), value),
                      0u);
        };
        put("warning_time_sign_2001", static_cast<int64_t>(k2019_01_01));
        put("warning_time_gen_2001", static_cast<int64_t>(k2021_01_01));
        put("forbid_time_sign_2001", static_cast<int64_t>(k2021_01_01));
        ASSERT_EQ(support_registry_put_long("\\config\\parameters\\StrengthenedKeyUsageControl", 1), 0u);
        ASSERT_EQ(support_registry_put_long("\\config\\parameters\\ControlKeyTimeValidity", 0), 0u);
        ASSERT_EQ(support_registry_put_long("\\config\\parameters\\force_silent", 1), 0u);
        ASSERT_EQ(support_registry_put_long("\\config\\parameters\\disable_rlimit_core", 1), 0u);
        ASSERT_EQ(support_registry_put_long("\\config\\Parameters\\MaxHandles", 4097), 0u);

        // Providers of their own: each creation reads the configuration again.
        static KvDefaultCSP owners[3];
        CRYPT_CSP *csp = CreateWithSettings(owners[0]);
        ASSERT_NE(csp, nullptr);
        EXPECT_EQ(csp->warning_time_sign_2001, k2020_01_13);
        EXPECT_EQ(csp->warning_time_gen_2001, k2021_01_01);
        EXPECT_EQ(csp->forbid_time_sign_2001, k2021_01_01);
        EXPECT_EQ(csp->forbidTimeSign2001Set, 1u);
        EXPECT_EQ(csp->StrengthenedKeyUsageControl, 1);
        EXPECT_EQ(csp->ControlKeyTimeValidity, 2);
        EXPECT_EQ(csp->forcedAcquireFlags, 0x40u);
        EXPECT_EQ(csp->handleTable.maxSegments, 32);
        getrlimit(RLIMIT_CORE, &core);
        EXPECT_EQ(core.rlim_cur, before) << "core files stay as they were";

        const struct {
            long value;
            DWORD entries;
        } gr3412[] = {{0, 7}, {1, 11}};
        for (int i = 0; i < 2; ++i) {
            ASSERT_EQ(support_registry_put_long("\\config\\parameters\\enable_gr3412", gr3412[i].value), 0u);
            CRYPT_CSP *lists = CreateWithSettings(owners[1 + i]);
            ASSERT_NE(lists, nullptr);
            for (const KvC_ALG_LIST_ &list : {lists->algs2001, lists->algs2012_256, lists->algs2012_512}) {
                ASSERT_EQ(list.count, gr3412[i].entries);
                EXPECT_EQ(list.entries[0]->aiAlgid, CALG_G28147);
                EXPECT_EQ(list.entries[list.count - 2 - (i == 0 ? 0 : 4)]->aiAlgid, CALG_G28147_IMIT);
            }
            EXPECT_EQ(lists->algs2012_512.entries[lists->algs2012_512.count - 1]->aiAlgid, CALG_GR3411_2012_512_HMAC);
            EXPECT_EQ(lists->gr3412Absent, i == 0 ? 1u : 0u);
        }
        EXPECT_STREQ(AlgInfo_Table[AlgInfo_GR3412_2015_K].szLongName, "GOST R 34.12-2015 128 Kuznyechik");
        EXPECT_EQ(AlgInfo_Table[AlgInfo_GR3412_2015_K].dwLongNameLen, 33u);
    });
}

TEST(ProviderCreation, BadArgumentsAndConfigurationsAreRefused) {
    KvDefaultCSP owner;
    KvC_CONFIG_ config{};
    config.size = KVC_CONFIG_DEFAULT_SIZE;
    ASSERT_EQ(KvCGetDefaultConfig(&config, 0), 0u);
    EXPECT_EQ(KvCCreateProvider(nullptr, &config), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(KvCCreateProvider(&owner, nullptr), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(KvCCreateProvider(reinterpret_cast<KvDefaultCSP *>(reinterpret_cast<BYTE *>(&owner) + 4), &config),
              static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    KvC_CONFIG_ small = config;
    small.size = 600;
    EXPECT_EQ(KvCCreateProvider(&owner, &small), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    KvC_CONFIG_ noClock = config;
    noClock.timeOfDay = nullptr;
    EXPECT_EQ(KvCCreateProvider(&owner, &noClock), static_cast<DWORD>(NTE_PROVIDER_DLL_FAIL));
    EXPECT_EQ(owner.provider.load(), nullptr);
}

int BrokenCompareAndSwap(volatile LONG *target, LONG newValue, LONG) {
    *target = newValue;
    return 1;
}

TEST(ProviderCreation, AFailureAfterAllocationEndsCreationForTheProcess) {
    RunInFreshProcess([] {
        KvDefaultCSP owner;
        KvC_CONFIG_ config{};
        config.size = KVC_CONFIG_DEFAULT_SIZE;
        ASSERT_EQ(KvCGetDefaultConfig(&config, 0), 0u);
        config.TesterPeriod = 0;
        KvC_CONFIG_ broken = config;
        broken.interlockedExchangeAdd = KvInterlockedExchangeAdd;
        broken.interlockedCASL = BrokenCompareAndSwap;
        broken.interlockedCASLL = KvInterlockedCASLL;
        EXPECT_EQ(KvCCreateProvider(&owner, &broken), static_cast<DWORD>(NTE_FAIL)) << "the handle table's self-test";
        EXPECT_EQ(owner.provider.load(), nullptr);
        EXPECT_EQ(KvCCreateProvider(&owner, &config), static_cast<DWORD>(NTE_BAD_PROVIDER));
        EXPECT_EQ(KvGetDefaultCSP(), nullptr);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_PROVIDER));
    });
}

TEST(DefaultProvider, SixteenFirstCallsCreateOneProvider) {
    RunInFreshProcess([] {
        constexpr int kThreads = 16;
        std::atomic<int> ready{0};
        std::vector<CRYPT_CSP *> seen(kThreads);
        std::vector<DWORD> errors(kThreads);
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i) {
            threads.emplace_back([&, i] {
                ++ready;
                while (ready < kThreads) std::this_thread::yield();
                HCRYPTKEY_CSP key = 0;
                EXPECT_FALSE(KvCSP_GetFunctionTable()->CPGetUserKey(1, AT_SIGNATURE, &key));
                errors[i] = GetLastError();
                seen[i] = KvGetDefaultCSP();
            });
        }
        for (std::thread &thread : threads) thread.join();
        for (int i = 0; i < kThreads; ++i) {
            EXPECT_EQ(errors[i], static_cast<DWORD>(NTE_BAD_UID));
            EXPECT_EQ(seen[i], seen[0]);
        }
        EXPECT_NE(seen[0], nullptr);
    });
}

TEST(DefaultProvider, AForkedChildGetsNone) {
    RunInFreshProcess([] {
        CRYPT_CSP *parent = KvGetDefaultCSP();
        ASSERT_NE(parent, nullptr);
        const pid_t child = fork();
        if (child == 0) {
            BYTE buffer[4];
            const KvFunctionTable *table = KvCSP_GetFunctionTable();
            const bool refused = !table->CPGenRandom(1, sizeof buffer, buffer) &&
                                 GetLastError() == NTE_PROVIDER_DLL_FAIL && !table->CPDestroyKey(1, 2) &&
                                 GetLastError() == NTE_PROVIDER_DLL_FAIL && KvGetDefaultCSP() == nullptr;
            _exit(refused ? 0 : 1);
        }
        int status = -1;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        EXPECT_EQ(KvGetDefaultCSP(), parent);
        HCRYPTKEY_CSP key = 0;
        EXPECT_FALSE(KvCSP_GetFunctionTable()->CPGetUserKey(1, AT_SIGNATURE, &key));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_UID)) << "the parent's provider works on";
    });
}

TEST(DefaultProvider, AProviderLibraryWithAnotherGetterIsRefused) {
    RunInFreshProcess([] {
        ASSERT_EQ(support_registry_put_string("\\config\\apppath\\rodudi.so", ZT_TEST_RODUDI), 0u);
        EXPECT_EQ(KvGetDefaultCSP(), nullptr);
        EXPECT_EQ(GetLastError(), KVC_LIBRARY_CHECK_FAILED);
        EXPECT_EQ(kvDefaultCSP.library, nullptr);
        BYTE buffer[4];
        EXPECT_FALSE(KvCSP_GetFunctionTable()->CPGenRandom(1, sizeof buffer, buffer));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_PROVIDER_DLL_FAIL));
    });
}

TEST(DefaultProvider, AHostThatLoadsTheEngineLocallyPassesTheLibraryCheck) {
    RunInFreshProcess([] {
        void *engine = dlopen(ZT_ENGINE_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(engine, nullptr) << dlerror();
        auto getter = reinterpret_cast<PFN_GetFunctionTable>(dlsym(engine, "KvCSP_GetFunctionTable"));
        auto lastError = reinterpret_cast<DWORD (*)(void)>(dlsym(engine, "GetLastError"));
        ASSERT_NE(getter, nullptr);
        ASSERT_NE(lastError, nullptr);
        HCRYPTKEY_CSP key = 0;
        EXPECT_FALSE(getter()->CPGetUserKey(1, AT_SIGNATURE, &key));
        EXPECT_EQ(lastError(), static_cast<DWORD>(NTE_BAD_UID)) << "the engine made its provider";
    });
}

TEST(CarrierLayer, UntilTheLayersArriveEveryEntryAnswersNoCarrierLayer) {
    const KvCCarrierLayer *layer = KvCCarrierFunctions();
    ASSERT_EQ(layer, KvCNoCarrierLayer());
    _KV_CALL_CTX_ ctx;
    rInitCallCtx(&ctx, nullptr);
    _CRYPT_CONTAINER_ container{};
    void *carrier = nullptr;
    EXPECT_FALSE(layer->kcar_open(&ctx, &container, "name", 0, &carrier));
    EXPECT_EQ(ctx.lastError, static_cast<DWORD>(NTE_PROVIDER_DLL_FAIL));
    void *enumeration = nullptr;
    DWORD length = 0;
    EXPECT_EQ(layer->kcar_enum_containers_open(&ctx, &container, nullptr, nullptr, &enumeration, &length, 0),
              static_cast<DWORD>(NTE_PROVIDER_DLL_FAIL));
    EXPECT_EQ(layer->kcar_delete(&ctx, &container, nullptr), static_cast<DWORD>(NTE_PROVIDER_DLL_FAIL));
    EXPECT_EQ(layer->kcar_init(&ctx), nullptr);
    EXPECT_TRUE(layer->kcar_is_old_csp(&container));
    EXPECT_EQ(layer->kcar_enum_extensions_open(&ctx, &container), reinterpret_cast<void *>(-1));
    layer->kcar_done(&ctx, nullptr);
}

// The carrier layer as the teardown sees it: only its context's release is recorded.
std::atomic<int> carrierLayerDone{0};
KvCCarrierLayer RecordingCarrierLayer() {
    KvCCarrierLayer layer = *KvCNoCarrierLayer();
    layer.kcar_done = [](_KV_CALL_CTX_ *, void *context) {
        EXPECT_EQ(context, reinterpret_cast<void *>(0x5A));
        ++carrierLayerDone;
    };
    return layer;
}

TEST(ProviderTeardown, SlotTwentySixEndsTheProviderForTheProcess) {
    RunInFreshProcess([] {
        static const KvCCarrierLayer recording = RecordingCarrierLayer();
        KvCInstallCarrierLayer(&recording);
        CRYPT_CSP *csp = KvGetDefaultCSP();
        ASSERT_NE(csp, nullptr);
        csp->kcar_context = reinterpret_cast<void *>(0x5A);
        std::atomic<bool> entered{false};
        std::atomic<bool> entryDone{false};
        std::thread entry([&] {
            KvCEntryScope scope(csp);
            EXPECT_TRUE(scope.admitted());
            entered = true;
            std::this_thread::sleep_for(200ms);
            entryDone = true;
        });
        while (!entered) std::this_thread::yield();
        auto destroy = reinterpret_cast<decltype(&KvCDestroyProvider)>(csp->table.KvCDestroyProvider);
        EXPECT_EQ(destroy(csp), 0u);
        EXPECT_TRUE(entryDone) << "the teardown waited for the entry that was running";
        entry.join();
        EXPECT_EQ(carrierLayerDone, 1);
        EXPECT_EQ(csp->kcar_context, nullptr);

        KvDefaultCSP owner;
        KvC_CONFIG_ config{};
        config.size = KVC_CONFIG_DEFAULT_SIZE;
        ASSERT_EQ(KvCGetDefaultConfig(&config, 0), 0u);
        EXPECT_EQ(KvCCreateProvider(&owner, &config), static_cast<DWORD>(NTE_BAD_PROVIDER));
        BYTE buffer[4];
        EXPECT_FALSE(KvCSP_GetFunctionTable()->CPGenRandom(1, sizeof buffer, buffer));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_PROVIDER_DLL_FAIL));
        EXPECT_EQ(KvGetDefaultCSP(), nullptr);
        auto stale = reinterpret_cast<decltype(&KvCGenRandom)>(csp->table.KvCGenRandom);
        EXPECT_EQ(stale(csp, 1, sizeof buffer, buffer), static_cast<DWORD>(NTE_PROVIDER_DLL_FAIL));
        EXPECT_EQ(destroy(csp), static_cast<DWORD>(NTE_PROVIDER_DLL_FAIL));
        KvCEntryScope late(csp);
        EXPECT_FALSE(late.admitted());
    });
}

}  // namespace
