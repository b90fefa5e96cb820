// The random sources: the module class, the choice of a source, the conditioning of user sources, the
// root generator's seeding from them and the seeding before key generation. Every test runs in a process
// of its own with its own working tree, so that the stored root seed and the configured sources are its own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gost/keymaterial.h>
#include <support/modules.h>
#include <support/paths.h>
#include <support/registry.h>
#include <winapi/errors.h>

#include "fresh_process.h"
#include "gost_engine.h"
#include "random/rndm.h"
#include "random_fixture.h"
#include "source_modules.h"

using namespace zt::random::testing;
using zt::provider::testing::InFreshProcess;
using zt::provider::testing::RunInFreshProcess;

namespace {

constexpr DWORD kSilent = 0x40;

bool StoredRootSeed(BYTE (&stored)[PRSG_STORED_SEED_BYTES]) {
    DWORD size = sizeof stored;
    if (support_registry_get_hex(PRSG_ROOT_SEED_PATH, &size, stored) != 0 || size != sizeof stored) return false;
    DWORD check;
    std::memcpy(&check, stored + PRSG_SEED_BYTES, 4);
    return VerifyMem32_DWORD(stored, PRSG_SEED_WORDS, check) != 0;
}

std::vector<char> ReadFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(in), {});
}

// A container-like generator of the test, seeded through DSRFInitRSG.
class Seeding {
public:
    Seeding() {
        g_ = CreatePRSGenerator(ctx(), nullptr, call_.csp()->sBoxBlob, call_.csp()->startHashVectorBlob);
        EXPECT_NE(g_, nullptr);
    }
    ~Seeding() { PRSGeneratorDone(ctx(), g_); }
    BOOL Seed(DWORD flags, DWORD length, BYTE *out = nullptr) {
        std::vector<BYTE> own(length);
        const BOOL ok = DSRFInitRSG(ctx(), g_, flags, 0, 0, out != nullptr ? out : own.data(), length);
        if (!ok) std::printf("seeding failed with 0x%x\n", static_cast<unsigned>(rGetLastError(ctx())));
        return ok;
    }
    _KV_CALL_CTX_ *ctx() { return call_.ctx(); }
    PRSGenerator *root() { return call_.csp()->generator; }

private:
    OnProvider call_;
    PRSGenerator *g_ = nullptr;
};

TEST(RootSeeding, TheFirstSeedingTakes64BytesAndSavesTheSeedThatTheNextOneLoads) {
    RunInFreshProcess([] {
        RemoveDeliveredSources();
        ConfigureSource("tsilent");
        SilentSource().Reset();
        Seeding seeding;
        BYTE stored[PRSG_STORED_SEED_BYTES];
        EXPECT_FALSE(StoredRootSeed(stored));
        ASSERT_TRUE(seeding.Seed(kSilent, 32));
        EXPECT_EQ(SilentSource().lastLength.load(), 64u);
        ASSERT_TRUE(StoredRootSeed(stored)) << "48 bytes with a valid check word";
        EXPECT_EQ(std::memcmp(stored, seeding.root()->storedSeed->data, PRSG_SEED_BYTES), 0);
        EXPECT_EQ(seeding.root()->physicallyInitialised, 1u);

        // The next seeding loads the stored seed and takes 40 bytes; 33 bytes of output take 80 in one read.
        SilentSource().Reset();
        ASSERT_TRUE(seeding.Seed(kSilent, 32));
        EXPECT_EQ(SilentSource().lastLength.load(), 40u);
        SilentSource().Reset();
        ASSERT_TRUE(seeding.Seed(kSilent, 33));
        EXPECT_EQ(SilentSource().reads.load(), 1);
        EXPECT_EQ(SilentSource().lastLength.load(), 80u);
        BYTE again[PRSG_STORED_SEED_BYTES];
        ASSERT_TRUE(StoredRootSeed(again));
        EXPECT_NE(std::memcmp(stored, again, PRSG_SEED_BYTES), 0) << "every seeding saves";
    });
}

TEST(RootSeeding, ABrokenStoredSeedIsReplacedFromTheSource) {
    RunInFreshProcess([] {
        RemoveDeliveredSources();
        ConfigureSource("tsilent");
        BYTE broken[PRSG_STORED_SEED_BYTES] = {1, 2, 3};
        ASSERT_EQ(support_registry_put_hex(PRSG_ROOT_SEED_PATH, sizeof broken, broken), 0u);
        SilentSource().Reset();
        Seeding seeding;
        ASSERT_TRUE(seeding.Seed(kSilent, 32));
        EXPECT_EQ(SilentSource().lastLength.load(), 64u);
        BYTE stored[PRSG_STORED_SEED_BYTES];
        EXPECT_TRUE(StoredRootSeed(stored));
    });
}

TEST(RootSeeding, ASilentContextWithOnlyAUserSourceIsRefused) {
    RunInFreshProcess([] {
        RemoveDeliveredSources();
        ConfigureSource("tuser");
        Seeding seeding;
        rSetLastError(seeding.ctx(), 0);
        EXPECT_FALSE(seeding.Seed(kSilent, 32));
        EXPECT_EQ(rGetLastError(seeding.ctx()), NTE_SILENT_CONTEXT);
        UserSource().Reset();
        EXPECT_TRUE(seeding.Seed(0, 0)) << "a context that may ask the user takes it";
        EXPECT_EQ(UserSource().lastLength.load(), 67u) << "64 bytes conditioned from 43 + 24";
    });
}

TEST(RootSeeding, AFailingSourceLeavesAWorkingRootGeneratorInInitMode) {
    RunInFreshProcess([] {
        RemoveDeliveredSources();
        ConfigureSource("tsilent");
        Seeding seeding;
        ASSERT_TRUE(seeding.Seed(kSilent, 32));
        ASSERT_EQ(seeding.root()->physicallyInitialised, 1u);
        const struct {
            DWORD sourceCode;
            DWORD expected;
        } cases[] = {{NTE_FAIL, NTE_PROVIDER_DLL_FAIL}, {SCARD_W_CANCELLED_BY_USER, SCARD_W_CANCELLED_BY_USER}};
        for (const auto &c : cases) {
            SilentSource().fail = c.sourceCode;
            rSetLastError(seeding.ctx(), 0);
            EXPECT_FALSE(seeding.Seed(kSilent, 32));
            EXPECT_EQ(rGetLastError(seeding.ctx()), c.expected);
            PRSGenerator *root = seeding.root();
            ASSERT_NE(root, nullptr);
            EXPECT_EQ(root->physicallyInitialised, 0u);
            BYTE out[64];
            EXPECT_TRUE(root->MakeRandom(seeding.ctx(), root, out, sizeof out, 0));
        }
        SilentSource().fail = 0;
        EXPECT_TRUE(seeding.Seed(kSilent, 32)) << "the next seeding tries again";
    });
}

TEST(RootSeeding, AFreshTreeSeedsSilentlyFromTheOperatingSystemAThousandTimes) {
    RunInFreshProcess([] {
        const std::string seedFile = std::string(csp_get_paths()->path[CSP_PATH_DSRF]) + "/db1/kis_1";
        const auto before = ReadFile(seedFile);
        Seeding seeding;
        for (int i = 0; i < 1000; ++i) ASSERT_TRUE(seeding.Seed(kSilent, 32)) << i;
        BYTE stored[PRSG_STORED_SEED_BYTES];
        EXPECT_TRUE(StoredRootSeed(stored));
        EXPECT_EQ(ReadFile(seedFile), before) << "the seed files are untouched";
    });
}

TEST(RootSeeding, TheSeedFilesServeWhenAnAdministratorOrdersThemFirst) {
    RunInFreshProcess([] {
        ASSERT_EQ(support_registry_put_long("\\CONFIG\\Random\\OSRNG\\Default\\Level", 9), 0u);
        const std::string dsrf = csp_get_paths()->path[CSP_PATH_DSRF];
        const size_t before = ReadFile(dsrf + "/db1/kis_1").size();
        ASSERT_GE(before, 72u);
        Seeding seeding;
        ASSERT_TRUE(seeding.Seed(kSilent, 32));
        EXPECT_EQ(ReadFile(dsrf + "/db1/kis_1").size(), before - 72) << "64 bytes take two records";
        EXPECT_EQ(ReadFile(dsrf + "/db2/kis_1"), ReadFile(dsrf + "/db1/kis_1"));
    });
}

// The first 32 bytes of each of two processes, written to files named after the parent.
TEST(RootSeeding, TwoProcessesDrawDifferentBytes) {
    const pid_t parent = InFreshProcess() ? getppid() : getpid();
    auto file = [parent](int run) {
        return "/tmp/zt_random_draw_" + std::to_string(parent) + "_" + std::to_string(run);
    };
    for (int i = 0; i < 2; ++i) {
        const std::string path = file(i);
        if (!InFreshProcess()) std::remove(path.c_str());
        RunInFreshProcess([&] {
            const std::string own = std::ifstream(file(0)).good() ? file(1) : file(0);
            Seeding seeding;
            BYTE out[32];
            ASSERT_TRUE(seeding.Seed(kSilent, sizeof out, out));
            std::ofstream(own, std::ios::binary).write(reinterpret_cast<const char *>(out), sizeof out);
        });
    }
    const auto a = ReadFile(file(0)), b = ReadFile(file(1));
    EXPECT_EQ(a.size(), 32u);
    EXPECT_EQ(b.size(), 32u);
    EXPECT_NE(a, b);
    std::remove(file(0).c_str());
    std::remove(file(1).c_str());
}

TEST(Sources, AUserSourceIsConditionedWithStreebog512) {
    RunInFreshProcess([] {
        RemoveDeliveredSources();
        ConfigureSource("tuser");
        OnProvider call;
        TSupSysList_ *list = nullptr;
        ASSERT_EQ(rndm_register_start(&list), 0u);
        ASSERT_EQ(supsys_register_all_ext(list, 1), 0u);
        TSupSysContext_ *module = nullptr;
        ASSERT_EQ(rndm_find_mask(list, &module, RNDM_USER_MASK, RNDM_USER_VALUE), 0u);
        UserSource().Reset();
        BYTE out[40];
        ASSERT_EQ(rndm_universal(call.ctx(), module, sizeof out, out), 0u);
        EXPECT_EQ(UserSource().lastLength.load(), 43u);
        if (zt::gost::testing::GostEngineAvailable() || std::getenv("ZT_REQUIRE_PEERS") != nullptr) {
            zt::gost::testing::PeerDigest peer("md_gost12_512");
            peer.Update(UserSource().lastBytes.data(), UserSource().lastBytes.size());
            const std::vector<BYTE> digest = peer.Value();
            EXPECT_EQ(std::vector<BYTE>(out, out + 40), std::vector<BYTE>(digest.begin(), digest.begin() + 40));
        }
        supsys_context_free(module);
        EXPECT_EQ(rndm_find_mask(list, &module, RNDM_SILENT_MASK, RNDM_SILENT_VALUE), NTE_PROVIDER_DLL_FAIL)
            << "no silent source";
        supsys_unregister_all(list, 1);
    });
}

TEST(Sources, LevelsOrderTheListAndAreWrittenUnderDefault) {
    RunInFreshProcess([] {
        RemoveDeliveredSources();
        ConfigureSource("tsilent", 7);
        ConfigureSource("OSRNG", 2);
        OnProvider call;
        TSupSysList_ *list = nullptr;
        ASSERT_EQ(rndm_register_start(&list), 0u);
        ASSERT_EQ(supsys_register_all_ext(list, 1), 0u);
        TSupSysContext_ *module = nullptr;
        ASSERT_EQ(rndm_find_mask(list, &module, 1, 1), 0u);
        char nickname[SUPSYS_TEXT_BUFFER];
        ASSERT_EQ(supsys_nickname(module, nickname), 0u);
        EXPECT_STREQ(nickname, "OSRNG") << "the lower level comes first";
        int32_t level = 0;
        EXPECT_EQ(rndm_level_get(module, &level), 0u);
        EXPECT_EQ(level, 2);
        EXPECT_EQ(rndm_level_set(module, 9), 0u);
        long stored = 0;
        EXPECT_EQ(support_registry_get_long("\\Config\\Random\\OSRNG\\Default\\Level", &stored), 0u);
        EXPECT_EQ(stored, 9);
        supsys_context_free(module);
        supsys_unregister_all(list, 1);
        EXPECT_EQ(rndm(nullptr, 8, nullptr), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
        EXPECT_EQ(rndm(nullptr, 0, nullptr), 0u);
    });
}

TEST(Sources, TheEngineModulesNameThemselvesFromTheirCatalogues) {
    RunInFreshProcess([] {
        TSupSysList_ *list = nullptr;
        ASSERT_EQ(rndm_register_start(&list), 0u);
        ASSERT_EQ(supsys_register_all_ext(list, 1), 0u);
        const struct {
            const char *nickname;
            const char *name;
        } cases[] = {
            {"KVSD", "Random seed files"}, {"DSRF", "Random seed files"}, {"BIO_GUI", "Random seeding by touches"}};
        for (const auto &c : cases) {
            TSupSysContext_ *module = nullptr;
            ASSERT_EQ(supsys_find_nickname(list, c.nickname, &module), 0u) << c.nickname;
            char name[256] = {};
            size_t length = sizeof name - 1;
            EXPECT_EQ(supsys_name(module, &length, name), 0u);
            EXPECT_STREQ(name, c.name);
            supsys_context_free(module);
        }
        TSupSysContext_ *absent = nullptr;
        EXPECT_NE(supsys_find_nickname(list, "DSRF_EX", &absent), 0u) << "no files of its stock were placed";
        supsys_unregister_all(list, 1);
    });
}

// Each kind of module, the engine's and the tests' own, through the class's list: registered, found by nickname,
// duplicated with its level, compared by level through the list module and freed. Registering a nickname again
// replaces the item of that nickname and connect rather than being refused.
TEST(Sources, EveryModuleKindIsRegisteredFoundDuplicatedComparedAndFreed) {
    RunInFreshProcess([] {
        // A stock for DSRF_EX, which registers only when its eight files open.
        const std::string dsrf = csp_get_paths()->path[CSP_PATH_DSRF];
        for (int i = 1; i <= 8; ++i) {
            const std::string folder = dsrf + "/hdb" + std::to_string(i);
            std::filesystem::create_directories(folder);
            std::ofstream(folder + "/kis_1", std::ios::binary) << std::string(72, static_cast<char>(i));
        }
        ConfigureSource("tsilent", 3);
        ConfigureSource("tuser", 5);
        TSupSysList_ *list = nullptr;
        ASSERT_EQ(rndm_register_start(&list), 0u);
        ASSERT_EQ(supsys_register_all_ext(list, 1), 0u);
        const auto compare = [&](TSupSysContext_ *first, const TSupSysContext_ *second) {
            TSupSysItemCompareBlock_ block{first, second, -1};
            EXPECT_EQ(supsys_call(&list->list_module, SUPSYS_FUN_ITEM_COMPARE, &block), 0u);
            return block.result;
        };
        const struct {
            const char *nickname;
            DWORD type;
            bool engine;  // answers the class's flag question: six clear bits of group 1
        } modules[] = {{"KVSD", 5, true},    {"DSRF", 21, true},    {"DSRF_EX", 21, true},
                       {"BIO_GUI", 4, true}, {"tsilent", 5, false}, {"tuser", 4, false}};
        for (const auto &m : modules) {
            SCOPED_TRACE(m.nickname);
            TSupSysContext_ *module = nullptr, *copy = nullptr;
            ASSERT_EQ(supsys_find_nickname(list, m.nickname, &module), 0u);
            DWORD type = 0;
            EXPECT_EQ(rndm_type_get(module, &type), 0u);
            EXPECT_EQ(type, m.type);
            if (m.engine) {
                BYTE bits[2] = {0xFF, 0xFF};
                size_t count = 16;
                EXPECT_EQ(supsys_flags(module, 1, &count, bits), 0u);
                EXPECT_EQ(count, 6u);
                EXPECT_EQ(bits[0], 0);
            }
            ASSERT_EQ(supsys_context_dup(module, &copy), 0u);
            char nickname[SUPSYS_TEXT_BUFFER];
            ASSERT_EQ(supsys_nickname(copy, nickname), 0u);
            EXPECT_STREQ(nickname, m.nickname);
            int32_t level = 0, copied = 1;
            EXPECT_EQ(rndm_level_get(module, &level), 0u);
            EXPECT_EQ(rndm_level_get(copy, &copied), 0u);
            EXPECT_EQ(copied, level) << "the copy takes the level of what it copies";
            EXPECT_EQ(compare(copy, module), 0);
            EXPECT_EQ(supsys_context_free(copy), 0u);
            EXPECT_EQ(supsys_context_free(module), 0u);
        }
        TSupSysContext_ *silent = nullptr, *user = nullptr;
        ASSERT_EQ(supsys_find_nickname(list, "tsilent", &silent), 0u);
        ASSERT_EQ(supsys_find_nickname(list, "tuser", &user), 0u);
        EXPECT_EQ(compare(silent, user), 3 - 5) << "level of the first minus level of the second";
        supsys_context_free(silent);
        supsys_context_free(user);

        ConfigureSource("tsilent", 9);
        ASSERT_EQ(supsys_register_all_ext(list, 1), 0u);
        TSupSysFind_ *find = nullptr;
        ASSERT_EQ(supsys_find_open(list, &find), 0u);
        std::vector<int32_t> silentLevels;
        for (TSupSysContext_ *module = nullptr; supsys_find_next(find, &module) == 0; supsys_context_free(module)) {
            char nickname[SUPSYS_TEXT_BUFFER];
            int32_t level = 0;
            if (supsys_nickname(module, nickname) == 0 && std::string(nickname) == "tsilent" &&
                rndm_level_get(module, &level) == 0)
                silentLevels.push_back(level);
        }
        supsys_find_close(find);
        EXPECT_EQ(silentLevels, std::vector<int32_t>{9});
        supsys_unregister_all(list, 1);
    });
}

TEST(Sources, TheEnumerationListsEverySourceWithItsLevelAndAvailability) {
    RunInFreshProcess([] {
        RemoveDeliveredSources();
        ConfigureSource("tsilent", 1);
        ConfigureSource("tuser", 2);
        OnProvider call;
        RNDM_ENUM_ *handle = nullptr;
        ASSERT_EQ(RandomEnumOpen(call.ctx(), 0x40, 1, &handle), 0u);
        std::vector<std::tuple<std::string, BOOL, int32_t>> seen;
        char nickname[SUPSYS_TEXT_BUFFER], name[256];
        BOOL available = FALSE;
        int32_t level = 0;
        DWORD rc;
        while ((rc = RandomEnumNext(handle, 1, nickname, name, &available, &level)) == 0)
            seen.emplace_back(nickname, available, level);
        EXPECT_EQ(rc, static_cast<DWORD>(ERROR_NO_MORE_ITEMS));
        RandomEnumClose(call.ctx(), handle);
        const std::vector<std::tuple<std::string, BOOL, int32_t>> expected = {{"tsilent", TRUE, 1},
                                                                              {"tuser", FALSE, 2}};
        EXPECT_EQ(seen, expected) << "the filter test-reads only silent sources";
        EXPECT_EQ(RandomEnumNext(nullptr, 0, nickname, name, &available, &level), static_cast<DWORD>(NTE_BAD_FLAGS));
    });
}

}  // namespace
