// The reader and container walks over several test-reader instances (carriers with and without folders, with and
// without unique numbers, two applets, no carrier inserted), record by record, and PP_ENUMCONTAINERS through the
// provider's entries.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <winapi/errors.h>

#include <support/lasterror.h>
#include <support/supsys.h>

#include "carrier/context.h"
#include "carrier/enumeration.h"
#include "carrier/names.h"
#include "carrier/open_container.h"
#include "container/open_close.h"
#include "fresh_process.h"
#include "provider/kcar.h"
#include "provider/provider.h"
#include "provider_contexts.h"
#include "provider_fixture.h"
#include "random/screen.h"
#include "reader_script.h"

namespace {

using zt::carrier::testing::InstallTestReaders;
using zt::carrier::testing::ReaderState;
using EnumRecords = std::vector<std::string>;

constexpr DWORD kEnumNoCarrier = SCARD_E_NO_SMARTCARD;
constexpr DWORD kEnumUnique = 0x8, kEnumQualified = 0x10;

std::string EnumText(const BYTE *data, DWORD length) { return std::string(reinterpret_cast<const char *>(data), length); }

class EnumWalk : public testing::Test {
protected:
    ~EnumWalk() override {
        if (ctx()->provider->kcar_context != nullptr) kcar_done(ctx(), ctx()->provider->kcar_context);
        ctx()->provider->kcar_context = nullptr;
    }
    _KV_CALL_CTX_ *ctx() { return call_.ctx(); }
    kcar_context *Context() { return static_cast<kcar_context *>(ctx()->provider->kcar_context); }

    // Empty carriers with folders, one instance per connect string.
    void Install(std::initializer_list<const char *> connects) {
        InstallTestReaders(connects);
        for (const char *connect : connects) {
            test_reader::State &state = ReaderState(connect);
            for (const auto &entry : std::filesystem::directory_iterator(state.folder))
                std::filesystem::remove_all(entry.path());
            state.universalFlags = UNIVERSAL_HAS_FOLDERS;
            // Containers under a password the engine checks: an applet without a password kind is no carrier.
            state.passwordFlags = 0x4 | 0x20 | 0x40;
            state.passwordTypes[0x30] = 0x30;
        }
        if (ctx()->provider->kcar_context != nullptr) kcar_done(ctx(), ctx()->provider->kcar_context);
        ctx()->provider->kcar_context = kcar_init(ctx());
        ASSERT_NE(ctx()->provider->kcar_context, nullptr);
        Context()->params_cache_capacity = 0;
    }
    // A container's name file in a folder of the carrier ("" its root, for a carrier without folders).
    void Put(const char *connect, const std::string &folder, const char *name) {
        zt::carrier::testing::PutContainerName(ReaderState(connect).folder + (folder.empty() ? "" : "/" + folder),
                                               name);
    }
    // The internal name of a reader and its carrier type, as the names module gives them.
    std::string Internal(const char *connect, std::string *registered = nullptr) {
        void *list = nullptr;
        EXPECT_EQ(kcar_open_rdr_list(ctx(), &list), 0u);
        TSupSysContext_ *reader = nullptr;
        EXPECT_EQ(supsys_parse_internal_name(static_cast<rdr_list *>(list)->modules,
                                             (std::string("testrdr_") + connect).c_str(), &reader),
                  0u);
        char type[256] = {};
        char *name = nullptr;
        EXPECT_EQ(get_reader_names(ctx(), reader, type, &name), 0u);
        const std::string text = name != nullptr ? name : "";
        rFreeMemory(ctx(), name, KV_POOL_DATA);
        if (registered != nullptr) {
            char buffer[512] = {};
            size_t length = sizeof buffer - 1;
            EXPECT_EQ(supsys_register_name(reader, &length, buffer), 0u);
            *registered = buffer;
        }
        supsys_context_free(reader);
        kcar_close_rdr_list(ctx(), list);
        return text;
    }
    // The unique name the names module makes for a container of a carrier.
    std::string Unique(const char *unique, const char *folder, const char *name) {
        carrier_names names{};
        std::strcpy(names.carrier_type, "TESTCARRIER");
        names.media_unique = const_cast<char *>(unique);
        names.folder = const_cast<char *>(folder);
        names.container_name = const_cast<char *>(name);
        char *text = nullptr;
        EXPECT_EQ(make_unique_name(ctx(), &names, &text), 0u);
        const std::string out = text != nullptr ? text : "";
        rFreeMemory(ctx(), text, KV_POOL_DATA);
        return out;
    }

    // Every record of one walk over the containers, each call with the given buffer size (0: the maximum); the
    // code that ended the walk goes to *end.
    EnumRecords Containers(DWORD flags, DWORD *end = nullptr, const char *media = nullptr) {
        EnumRecords records;
        void *list = nullptr;
        EXPECT_EQ(kcar_open_rdr_list(ctx(), &list), 0u);
        void *walk = nullptr;
        DWORD maximum = 0;
        const DWORD opened = kcar_enum_containers_open(ctx(), &container_, list, media, &walk, &maximum, flags);
        EXPECT_EQ(opened, 0u);
        EXPECT_EQ(maximum, kcar_enum_containers_get_maxlen(flags));
        for (DWORD rc = opened; rc == 0;) {
            std::vector<BYTE> buffer(maximum);
            KvCBuffer out{maximum, buffer.data()};
            rc = kcar_enum_containers_next(ctx(), walk, &out);
            if (rc == 0) records.push_back(EnumText(buffer.data(), out.length));
            if (rc != 0 && end != nullptr) *end = rc;
        }
        kcar_enum_containers_close(ctx(), walk);
        kcar_close_rdr_list(ctx(), list);
        std::sort(records.begin(), records.end());
        return records;
    }
    EnumRecords Readers(DWORD flags, const char *carrierType = nullptr) {
        EnumRecords records;
        void *list = nullptr;
        EXPECT_EQ(kcar_open_rdr_list(ctx(), &list), 0u);
        void *walk = nullptr;
        DWORD maximum = 0;
        EXPECT_EQ(kcar_enum_readers_open(ctx(), &container_, list, &walk, flags, &maximum), 0u);
        EXPECT_EQ(maximum, 298u);
        for (;;) {
            std::vector<BYTE> buffer(maximum);
            KvCBuffer out{maximum, buffer.data()};
            const DWORD rc = kcar_enum_readers_next(ctx(), walk, carrierType, &out);
            if (rc != 0) {
                EXPECT_EQ(rc, static_cast<DWORD>(ERROR_NO_MORE_ITEMS));
                break;
            }
            EXPECT_LE(out.length, 298u);
            records.push_back(EnumText(buffer.data(), out.length));
        }
        kcar_enum_readers_close(ctx(), walk);
        kcar_close_rdr_list(ctx(), list);
        std::sort(records.begin(), records.end());
        return records;
    }

    zt::provider::testing::CallWithArena call_;
    _CRYPT_CONTAINER_ container_{};
};

TEST_F(EnumWalk, ContainerRecordsFollowTheFlagsOnCarriersWithAndWithoutFolders) {
    Install({"ea", "eb"});
    Put("ea", "a.000", "alpha");
    Put("ea", "b.000", "beta");
    ReaderState("eb").universalFlags = 0;
    ReaderState("eb").uniqueNumbers = true;
    ReaderState("eb").unique = "U7";
    Put("eb", "", "gamma");
    const std::string ea = "\\\\.\\" + Internal("ea") + "\\", eb = "\\\\.\\" + Internal("eb") + "\\";
    const std::string z(1, '\0');
    const std::string ua = Unique(nullptr, "a.000", "alpha"), ub = Unique(nullptr, "b.000", "beta"),
                      ug = Unique("U7", nullptr, "gamma");
    const struct {
        DWORD flags;
        EnumRecords expected;
    } rows[] = {
        {0, {"alpha" + z, "beta" + z, "gamma" + z}},
        {0x8, {ua + z + "alpha" + z, ub + z + "beta" + z, ug + z + "gamma" + z}},
        {0x10, {ea + "alpha" + z, ea + "beta" + z, eb + "gamma" + z}},
        {0x18, {ea + ua + z + ea + "alpha" + z, ea + ub + z + ea + "beta" + z, eb + ug + z + eb + "gamma" + z}},
        // The exportable byte is read from the header: folders without one are passed over.
        {0x400, {"gamma" + z + z + z}},
        {0x408, {ug + z + "gamma" + z + z + z}},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(testing::Message() << std::hex << row.flags);
        EnumRecords expected = row.expected;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(Containers(row.flags), expected);
    }
    // The filter on the provider type reads every header too; the carrier without folders reads none.
    Context()->filter_enum_by_provider_type = 1;
    std::ofstream(ReaderState("ea").folder + "/a.000/header.key") << "not a header";
    EXPECT_EQ(Containers(0), EnumRecords{"gamma" + z});
    Context()->filter_enum_by_provider_type = 2;
    EXPECT_EQ(Containers(0x100), EnumRecords{"gamma" + z});
    EXPECT_EQ(Containers(0).size(), 3u);
    // A configured carrier type limits the walk to its readers, in any case.
    ReaderState("ea").carrierType = "Flash";
    EXPECT_EQ(Containers(0, nullptr, "FLASH"), (EnumRecords{"alpha" + z, "beta" + z}));
}

TEST_F(EnumWalk, ARecordThatDoesNotFitStaysForTheNextCallAndTheEndStays) {
    Install({"ec"});
    for (const char *name : {"one", "two", "three"}) Put("ec", std::string(name) + ".000", name);
    const struct {
        DWORD flags, maximum;
    } lengths[] = {{0, 656}, {0x8, 1312}, {0x400, 658}, {0x408, 1314}, {0x18, 1312}};
    for (const auto &row : lengths) EXPECT_EQ(kcar_enum_containers_get_maxlen(row.flags), row.maximum);
    EXPECT_EQ(kcar_enum_containers_get_flags(nullptr), 0u);
    kcar_enum_containers_set_flag(nullptr, 0x10000);

    void *list = nullptr;
    ASSERT_EQ(kcar_open_rdr_list(ctx(), &list), 0u);
    void *walk = nullptr;
    DWORD maximum = 0;
    ASSERT_EQ(kcar_enum_containers_open(ctx(), &container_, list, nullptr, &walk, &maximum, 0), 0u);
    kcar_enum_containers_set_flag(walk, 0x10000);
    EXPECT_EQ(kcar_enum_containers_get_flags(walk), 0x10000u);
    EnumRecords seen;
    BYTE buffer[700];
    for (int round = 0; round < 3; ++round) {
        // A size question answers the maximum and takes nothing; a zero length gives the record's own size.
        KvCBuffer question{0, nullptr};
        ASSERT_EQ(kcar_enum_containers_next(ctx(), walk, &question), 0u);
        EXPECT_EQ(question.length, 656u);
        KvCBuffer empty{0, buffer};
        ASSERT_EQ(kcar_enum_containers_next(ctx(), walk, &empty), 0u);
        KvCBuffer small{3, buffer};
        EXPECT_EQ(kcar_enum_containers_next(ctx(), walk, &small), static_cast<DWORD>(ERROR_MORE_DATA));
        EXPECT_EQ(small.length, 656u);
        KvCBuffer room{sizeof buffer, buffer};
        ASSERT_EQ(kcar_enum_containers_next(ctx(), walk, &room), 0u);
        EXPECT_EQ(room.length, empty.length);
        seen.push_back(EnumText(buffer, room.length - 1));
    }
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (EnumRecords{"one", "three", "two"}));
    for (int i = 0; i < 2; ++i) {
        KvCBuffer room{sizeof buffer, buffer};
        EXPECT_EQ(kcar_enum_containers_next(ctx(), walk, &room), static_cast<DWORD>(ERROR_NO_MORE_ITEMS));
    }
    kcar_enum_containers_close(ctx(), walk);
    kcar_close_rdr_list(ctx(), list);
}

TEST_F(EnumWalk, ReaderRecordsNameTheReaderItsMediaAndItsCarrierFlags) {
    Install({"ra", "rb", "rc"});
    ReaderState("ra").uniqueNumbers = true;
    ReaderState("ra").removable = true;
    ReaderState("ra").unique = "U1";
    ReaderState("rb").applets = 2;
    ReaderState("rb").carrierType = "Flash";
    ReaderState("rc").answers[SUPSYS_FUN_CONNECT_CARRIER] = std::deque<uint32_t>(400, kEnumNoCarrier);
    std::string ra, rb, rc;
    const std::string ia = Internal("ra", &ra), ib = Internal("rb", &rb), ic = Internal("rc", &rc);
    const std::string z(1, '\0');
    const std::string fa(1, '\x03'), none(1, '\0');
    const struct {
        DWORD flags;
        const char *type;
        EnumRecords expected;
    } rows[] = {
        {0, nullptr, {ra + z + ia + z + fa, rb + z + ib + z + none, rc + z + ic + z + none}},
        {0x20,
         nullptr,
         {ra + z + ia + z + "U1" + z + fa, rb + z + ib + z + "NO_UNIQUE" + z + none,
          rb + z + ib + z + "NO_UNIQUE" + z + none, rc + z + ic + z + "NO_MEDIA" + z + none}},
        {0x40, nullptr, {ra + z + ia + z + fa, rb + z + ib + z + none}},
        {0x63, nullptr, {ra + z + ia + z + "U1" + z + fa, rb + z + ib + z + "NO_UNIQUE" + z + none,
                         rb + z + ib + z + "NO_UNIQUE" + z + none}},
        {0, "FLASH", {rb + z + ib + z + none}},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(testing::Message() << std::hex << row.flags << " " << (row.type != nullptr ? row.type : ""));
        EnumRecords expected = row.expected;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(Readers(row.flags, row.type), expected);
    }

    void *list = nullptr;
    ASSERT_EQ(kcar_open_rdr_list(ctx(), &list), 0u);
    void *walk = nullptr;
    DWORD maximum = 0;
    EXPECT_EQ(kcar_enum_readers_open(ctx(), &container_, list, &walk, 0x04, &maximum),
              static_cast<DWORD>(NTE_BAD_FLAGS));
    ASSERT_EQ(kcar_enum_readers_open(ctx(), &container_, list, &walk, 0, &maximum), 0u);
    BYTE buffer[298];
    KvCBuffer question{0, nullptr};
    EXPECT_EQ(kcar_enum_readers_next(ctx(), walk, nullptr, &question), 0u);
    EXPECT_EQ(question.length, 298u);
    KvCBuffer shorter{297, buffer};
    EXPECT_EQ(kcar_enum_readers_next(ctx(), walk, nullptr, &shorter), static_cast<DWORD>(ERROR_MORE_DATA));
    EXPECT_EQ(shorter.length, 298u);
    kcar_enum_readers_close(ctx(), walk);
    kcar_close_rdr_list(ctx(), list);
}

std::vector<selectwnd_item> enumListed;
size_t enumChoice = 0;

int EnumChoose(const selectwnd_item *items, size_t count, size_t *choice) {
    enumListed.assign(items, items + count);
    *choice = enumChoice;
    return 0;
}

TEST_F(EnumWalk, TheSelectionWindowListsTheWalkedContainersAndAnswersTheChosenOne) {
    Install({"sa", "sb"});
    Put("sa", "alpha.000", "alpha");
    Put("sb", "beta.000", "beta");
    ENGINE_SCREEN_HOOKS hooks{};
    hooks.chooseContainer = EnumChoose;
    const ENGINE_SCREEN_HOOKS previous = KvSetEngineScreenHooks(&hooks);
    void *list = nullptr;
    ASSERT_EQ(kcar_open_rdr_list(ctx(), &list), 0u);
    std::string chosen;
    for (size_t choice : {0u, 1u}) {
        enumChoice = choice;
        char name[600] = {};
        DWORD length = sizeof name;
        ASSERT_EQ(kcar_select_container(ctx(), &container_, list, nullptr, 0x10, nullptr, name, &length), 0u);
        ASSERT_EQ(enumListed.size(), 2u);
        const selectwnd_item &item = enumListed[choice];
        const std::string container = item.container_name;
        EXPECT_TRUE(container == "alpha" || container == "beta") << container;
        const char *connect = container == "alpha" ? "sa" : "sb";
        std::string registered;
        Internal(connect, &registered);
        EXPECT_EQ(std::string(item.reader_name), registered);
        EXPECT_EQ(std::string(item.connect), connect);
        EXPECT_EQ(std::string(item.unique_name),
                  Unique(nullptr, (container + ".000").c_str(), container.c_str()));
        EXPECT_EQ(std::string(name), "\\\\.\\" + std::string(item.nickname) + "\\" + container);
        EXPECT_EQ(length, std::strlen(name) + 1);
        chosen += container;
        // The answer opens the chosen container.
        _CRYPT_CONTAINER_ opened{};
        opened.acquireFlags = KCAR_OPEN_SILENT;
        void *carrier = nullptr;
        ASSERT_TRUE(kcar_open(ctx(), &opened, name, KCAR_OPEN_SILENT, &carrier)) << name << std::hex << " " << ctx()->lastError;
        EXPECT_EQ(kcar_close(ctx(), &opened, carrier), 0u);
        // A short buffer learns the size.
        DWORD shorter = 4;
        EXPECT_EQ(kcar_select_container(ctx(), &container_, list, nullptr, 0, nullptr, name, &shorter),
                  static_cast<DWORD>(ERROR_MORE_DATA));
        EXPECT_GT(shorter, 4u);
    }
    EXPECT_TRUE(chosen == "alphabeta" || chosen == "betaalpha") << chosen;
    kcar_close_rdr_list(ctx(), list);
    KvSetEngineScreenHooks(&previous);
}

// ---- Through the provider's entries -------------------------------------------------------------------------

BOOL EnumAcquire(HCRYPTPROV_CSP *handle) {
    VTableProvStruc description = zt::provider::testing::TestDescription();
    return KvCSP_GetFunctionTable()->CPAcquireContext(handle, nullptr, CRYPT_VERIFYCONTEXT, &description);
}

// Every name of PP_ENUMCONTAINERS from CRYPT_FIRST on, each asked first with a buffer of `first` bytes.
EnumRecords EnumThroughProvider(HCRYPTPROV_CSP handle, DWORD flags, DWORD first) {
    EnumRecords names;
    for (DWORD start = CRYPT_FIRST;; start = 0) {
        std::vector<BYTE> buffer(2048);
        DWORD length = first;
        if (first != 0 && !KvCSP_GetFunctionTable()->CPGetProvParam(handle, PP_ENUMCONTAINERS, buffer.data(), &length,
                                                                    flags | start)) {
            if (GetLastError() != ERROR_MORE_DATA) break;
            start = 0;
        } else if (first != 0) {
            names.push_back(EnumText(buffer.data(), length));
            continue;
        }
        length = static_cast<DWORD>(buffer.size());
        if (!KvCSP_GetFunctionTable()->CPGetProvParam(handle, PP_ENUMCONTAINERS, buffer.data(), &length,
                                                      flags | start)) {
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_ITEMS));
            break;
        }
        names.push_back(EnumText(buffer.data(), length));
    }
    std::sort(names.begin(), names.end());
    return names;
}

TEST(EnumThroughProviderEntries, ListsEachContainerOnceWhateverTheBufferAndTheForm) {
    zt::provider::testing::RunStepsInFreshProcesses(1, [](int) {
        InstallTestReaders({"pe"});
        test_reader::State &state = ReaderState("pe");
        state.folder = std::string(std::getenv("ZENTARO_BASE_DIR")) + "/pe-carrier";
        state.universalFlags = UNIVERSAL_HAS_FOLDERS;
        state.passwordFlags = 0x2;
        state.passwordTypes[0x20] = 0x22;
        state.passwordInfo[0x20] = {4, 8, 0};
        for (const char *name : {"first", "second", "third"})
            zt::carrier::testing::PutContainerName(state.folder + "/" + name + ".000", name);
        HCRYPTPROV_CSP handle = 0;
        ASSERT_TRUE(EnumAcquire(&handle)) << std::hex << GetLastError();
        const std::string z(1, '\0');
        const EnumRecords plain = {"first" + z, "second" + z, "third" + z};
        EXPECT_EQ(EnumThroughProvider(handle, 0, 0), plain);
        // A name offered to a buffer that is too small comes again to the next, larger one.
        EXPECT_EQ(EnumThroughProvider(handle, 0, 5), plain);
        const std::string reader = "\\\\.\\TESTRDR_pe\\";
        EXPECT_EQ(EnumThroughProvider(handle, kEnumQualified, 0),
                  (EnumRecords{reader + "first" + z, reader + "second" + z, reader + "third" + z}));
        const EnumRecords unique = EnumThroughProvider(handle, kEnumUnique, 0);
        ASSERT_EQ(unique.size(), 3u);
        for (const std::string &entry : unique) {
            EXPECT_EQ(entry.rfind("TESTCARRIER\\\\", 0), 0u) << entry;
            EXPECT_EQ(std::count(entry.begin(), entry.end(), '\0'), 2) << "the unique name, then the container's";
        }
        EXPECT_TRUE(KvCSP_GetFunctionTable()->CPReleaseContext(handle, 0));
    });
}

}  // namespace
