// Choosing the carrier of a container over several test-reader instances, the reader-selection window's protocol
// walked by a scripted window, and opening, creating, closing and deleting containers.
#include <sys/stat.h>
#include <winapi/errors.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <support/lasterror.h>
#include <support/rdr.h>
#include <support/supsys.h>
#include <support/ubimutex.h>

#include "carrier/carrier_files.h"
#include "carrier/choice.h"
#include "carrier/context.h"
#include "carrier/names.h"
#include "carrier/open_container.h"
#include "carrier/reader_calls.h"
#include "carrier/selection_window.h"
#include "container/open_close.h"
#include "fresh_process.h"
#include "provider/provider.h"
#include "provider_contexts.h"
#include "provider_fixture.h"
#include "random/screen.h"
#include "reader_script.h"
#include "trace_recorder.h"

namespace {

using zt::carrier::testing::InstallTestReaders;
using zt::carrier::testing::ReaderState;
using Bytes = std::vector<BYTE>;

constexpr DWORD kNew = 0x8, kDelete = 0x10, kSilent = 0x40, kOptional = 0x80;
constexpr DWORD kNoWindow = 0x12345678;  // what the scripted window answers when it only looks

// The window put in for a test: it runs the responder and counts its calls.
std::function<DWORD(reader_selection *, const reader_select_config *)> responder;
int windowCalls = 0;

DWORD ScriptedWindow(void *selection, const void *config) {
    ++windowCalls;
    return responder ? responder(static_cast<reader_selection *>(selection),
                                 static_cast<const reader_select_config *>(config))
                     : kNoWindow;
}

class Carriers : public testing::Test {
protected:
    Carriers() {
        previous_ = KvSetSelectReaderWindow(ScriptedWindow);
        responder = nullptr;
        windowCalls = 0;
    }
    ~Carriers() override {
        KvSetSelectReaderWindow(previous_);
        responder = nullptr;
        if (ctx()->provider->kcar_context != nullptr) kcar_done(ctx(), ctx()->provider->kcar_context);
        ctx()->provider->kcar_context = nullptr;
    }

    // Readers with folders that keep name files, empty, each with its own state.
    void Install(std::initializer_list<const char *> connects) {
        InstallTestReaders(connects);
        for (const char *connect : connects) {
            test_reader::State &state = ReaderState(connect);
            for (const auto &entry : std::filesystem::directory_iterator(state.folder))
                std::filesystem::remove_all(entry.path());
            state.universalFlags = UNIVERSAL_HAS_FOLDERS;
            // Containers under a password the engine checks.
            state.passwordFlags = 0x4 | 0x20 | 0x40;
            state.passwordTypes[0x30] = 0x30;
        }
        // A second installation within one test replaces the layer made for the first.
        if (ctx()->provider->kcar_context != nullptr) kcar_done(ctx(), ctx()->provider->kcar_context);
        ctx()->provider->kcar_context = kcar_init(ctx());
        ASSERT_NE(ctx()->provider->kcar_context, nullptr);
        Context()->params_cache_capacity = 0;
        Context()->show_select_window_on_delete = 0;
    }
    kcar_context *Context() { return static_cast<kcar_context *>(ctx()->provider->kcar_context); }
    _KV_CALL_CTX_ *ctx() { return call_.ctx(); }
    _CRYPT_CONTAINER_ *container(DWORD flags) {
        container_.acquireFlags = flags;
        return &container_;
    }

public:
    // The name a container name gives for the reader of a connect string.
    std::string Reader(const char *connect) {
        void *list = nullptr;
        EXPECT_EQ(kcar_open_rdr_list(ctx(), &list), 0u);
        std::string internal = std::string("testrdr_") + connect;
        TSupSysContext_ *reader = nullptr;
        EXPECT_EQ(supsys_parse_internal_name(static_cast<rdr_list *>(list)->modules, internal.c_str(), &reader), 0u);
        return NameAndClose(list, reader);
    }
    // The name of a reader found in an open list; the reader and the list are released.
    std::string NameAndClose(void *list, TSupSysContext_ *reader) {
        char type[256] = {};
        char *name = nullptr;
        EXPECT_EQ(get_reader_names(ctx(), reader, type, &name), 0u);
        const std::string text = name != nullptr ? name : "";
        rFreeMemory(ctx(), name, KV_POOL_DATA);
        supsys_context_free(reader);
        kcar_close_rdr_list(ctx(), list);
        return text;
    }
    // The reader a search over the list meets first.
    std::string FirstReader() {
        void *list = nullptr;
        EXPECT_EQ(kcar_open_rdr_list(ctx(), &list), 0u);
        TSupSysFind_ *find = nullptr;
        TSupSysContext_ *reader = nullptr;
        EXPECT_EQ(supsys_find_open(static_cast<rdr_list *>(list)->modules, &find), 0u);
        EXPECT_EQ(supsys_find_next(find, &reader), 0u);
        supsys_find_close(find);
        return NameAndClose(list, reader);
    }
    std::string Qualified(const char *connect, const char *name) { return "\\\\.\\" + Reader(connect) + "\\" + name; }

    // A folder of a reader with a name file for the container.
    void PutContainer(const char *connect, const std::string &folder, const char *name) {
        zt::carrier::testing::PutContainerName(ReaderState(connect).folder + "/" + folder, name);
    }
protected:
    void Put(const char *connect, const std::string &file, const Bytes &bytes) {
        std::ofstream(ReaderState(connect).folder + "/" + file, std::ios::binary)
            .write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }

    // make_choice_carrier for a name: its code, and the connect string of the chosen reader.
    DWORD Choose(const std::string &name, DWORD flags, std::string *chosen = nullptr) {
        void *list = nullptr;
        EXPECT_EQ(kcar_open_rdr_list(ctx(), &list), 0u);
        carrier_names *names = nullptr;
        EXPECT_EQ(carrier_name_assembler(ctx(), nullptr, name.c_str(), flags, &names), 0u);
        current_params *params = nullptr;
        const DWORD rc =
            make_choice_carrier(ctx(), container(flags), static_cast<rdr_list *>(list), names, 0x3DE, &params);
        if (chosen != nullptr) *chosen = params != nullptr ? params->names->reader_name : "";
        if (params != nullptr) {
            EXPECT_EQ(params->reader_state & READER_CAPTURED, 0u);
            delete_current_params(ctx(), &container_, params, FALSE, FALSE);
        }
        carrier_names_free(ctx(), names);
        kcar_close_rdr_list(ctx(), list);
        return rc;
    }

    // A context open on one reader, for the tests of the single checks.
    current_params *OpenOn(const char *connect, const char *name, DWORD flags = 0) {
        void *list = nullptr;
        EXPECT_EQ(kcar_open_rdr_list(ctx(), &list), 0u);
        lists_.push_back(list);
        std::string internal = std::string("testrdr_") + connect;
        TSupSysContext_ *reader = nullptr;
        EXPECT_EQ(supsys_parse_internal_name(static_cast<rdr_list *>(list)->modules, internal.c_str(), &reader), 0u);
        carrier_names names{};
        names.container_name = const_cast<char *>(name);
        current_params *params = nullptr;
        EXPECT_EQ(create_new_current_params(ctx(), flags, nullptr, &names, reader, static_cast<rdr_list *>(list),
                                            0x3DE, &params),
                  0u);
        supsys_context_free(reader);
        EXPECT_EQ(car_select_applet(ctx(), container(flags), params, 0, 1), 0u);
        opened_.push_back(params);
        return params;
    }
    void TearDown() override {
        for (current_params *params : opened_) delete_current_params(ctx(), &container_, params, FALSE, FALSE);
        for (void *list : lists_) kcar_close_rdr_list(ctx(), list);
    }

    zt::provider::testing::CallWithArena call_;
    _CRYPT_CONTAINER_ container_{};
    KV_SELECT_READER_WINDOW previous_ = nullptr;
    std::vector<current_params *> opened_;
    std::vector<void *> lists_;
};

// ---- Choice of carrier ----------------------------------------------------------------------------------------

TEST_F(Carriers, TheChoiceAsksTheWindowOnlyWhereTheUserMustChooseAndNeverWhenSilent) {
    struct Row {
        const char *what;
        std::function<void(Carriers *)> setUp;
        std::function<std::string(Carriers *)> name;
        DWORD flags;
        DWORD expected;
        bool window;
        const char *chosen;  // connect string of the chosen reader, or ""
    } rows[] = {
        {"unregistered reader, silent", nullptr, [](Carriers *) { return std::string("\\\\.\\nosuch\\x"); }, kSilent,
         static_cast<DWORD>(NTE_KEYSET_ENTRY_BAD), false, ""},
        {"unregistered reader", nullptr, [](Carriers *) { return std::string("\\\\.\\nosuch\\x"); }, 0, kNoWindow,
         true, ""},
        {"unregistered reader, deleting", nullptr, [](Carriers *) { return std::string("\\\\.\\nosuch\\x"); },
         kDelete, static_cast<DWORD>(NTE_BAD_KEYSET), false, ""},
        {"two carriers hold it",
         [](Carriers *t) {
             t->PutContainer("r1", "x.000", "x");
             t->PutContainer("r2", "x.000", "x");
         },
         [](Carriers *) { return std::string("x"); }, 0, kNoWindow, true, ""},
        {"two carriers hold it, silent",
         [](Carriers *t) {
             t->PutContainer("r1", "x.000", "x");
             t->PutContainer("r2", "x.000", "x");
         },
         [](Carriers *) { return std::string("x"); }, kSilent, 0, false, "first"},
        {"two carriers can take it", nullptr, [](Carriers *) { return std::string("y"); }, kNew, kNoWindow, true, ""},
        {"two carriers can take it, silent", nullptr, [](Carriers *) { return std::string("y"); }, kNew | kSilent,
         static_cast<DWORD>(NTE_SILENT_CONTEXT), false, ""},
        {"the named fixed reader lacks it", nullptr, [](Carriers *t) { return t->Qualified("r1", "x"); }, 0,
         static_cast<DWORD>(NTE_BAD_KEYSET), false, ""},
        {"one carrier holds the new name", [](Carriers *t) { t->PutContainer("r1", "x.000", "x"); },
         [](Carriers *) { return std::string("x"); }, kNew, kNoWindow, true, ""},
        {"one carrier holds the new name, silent", [](Carriers *t) { t->PutContainer("r1", "x.000", "x"); },
         [](Carriers *) { return std::string("x"); }, kNew | kSilent, 0, false, "r2"},
        {"the named fixed reader holds the new name", [](Carriers *t) { t->PutContainer("r1", "x.000", "x"); },
         [](Carriers *t) { return t->Qualified("r1", "x"); }, kNew, static_cast<DWORD>(NTE_EXISTS), false, ""},
        {"nowhere, deleting", nullptr, [](Carriers *) { return std::string("x"); }, kDelete,
         static_cast<DWORD>(NTE_BAD_KEYSET), false, ""},
        {"the window without searching", [](Carriers *t) { t->PutContainer("r1", "x.000", "x"); },
         [](Carriers *) { return std::string("x"); }, 0x40000, kNoWindow, true, ""},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        Install({"r1", "r2"});
        for (const char *connect : {"r1", "r2"}) {
            ReaderState(connect).universalFlags = UNIVERSAL_HAS_FOLDERS | UNIVERSAL_NEW_NEEDS_PASSWORD;
            ReaderState(connect).proposedFolder = "new.000";
        }
        if (row.setUp) row.setUp(this);
        windowCalls = 0;
        std::string chosen;
        EXPECT_EQ(Choose(row.name(this), row.flags, &chosen), row.expected);
        EXPECT_EQ(windowCalls, row.window ? 1 : 0);
        const std::string expected = std::strcmp(row.chosen, "first") == 0 ? FirstReader()
                                     : row.chosen[0] != '\0'              ? Reader(row.chosen)
                                                                           : "";
        EXPECT_EQ(chosen, expected);
        kcar_done(ctx(), ctx()->provider->kcar_context);
        ctx()->provider->kcar_context = nullptr;
    }
}

TEST_F(Carriers, ANameThatNoReaderAnswersSaysSoInTheTrace) {
    Install({"r1"});
    zt::provider::testing::TraceRecorder recorder(ctx()->provider);
    std::string chosen;
    EXPECT_EQ(Choose("\\\\.\\nosuch\\x", kSilent, &chosen), static_cast<DWORD>(NTE_KEYSET_ENTRY_BAD));
    const std::string line = "No key carrier answers: no reader matches the name. Container: \"x\", Reader: \"nosuch\".";
    bool found = false;
    for (const std::string &text : recorder.Lines()) found = found || text.find(line) != std::string::npos;
    EXPECT_TRUE(found) << line;
    kcar_done(ctx(), ctx()->provider->kcar_context);
    ctx()->provider->kcar_context = nullptr;
}

TEST_F(Carriers, AUniqueNumberInTheNameTakesItsCarrierAtOnceAndAMissingDefaultGivesACarrierOnlyContext) {
    Install({"r1", "r2"});
    for (const char *connect : {"r1", "r2"}) {
        ReaderState(connect).uniqueNumbers = true;
        PutContainer(connect, "x.000", "x");
    }
    ReaderState("r1").unique = "U1";
    ReaderState("r2").unique = "U2";
    std::string chosen;
    EXPECT_EQ(Choose("TESTCARRIER\\U2\\x", 0, &chosen), 0u);
    EXPECT_EQ(chosen, Reader("r2"));
    EXPECT_EQ(windowCalls, 0);

    // Opening with the default container optional where the carrier has none: a context for the carrier alone.
    Install({"r1"});
    void *list = nullptr;
    ASSERT_EQ(kcar_open_rdr_list(ctx(), &list), 0u);
    carrier_names *names = nullptr;
    ASSERT_EQ(carrier_name_assembler(ctx(), nullptr, nullptr, kOptional | kSilent, &names), 0u);
    current_params *params = nullptr;
    ASSERT_EQ(make_choice_carrier(ctx(), container(kOptional | kSilent), static_cast<rdr_list *>(list), names, 0x3DE,
                                  &params),
              0u);
    EXPECT_EQ(params->names->flags, static_cast<DWORD>(CARRIER_ONLY));
    EXPECT_EQ(params->names->container_name, nullptr);
    delete_current_params(ctx(), &container_, params, FALSE, FALSE);
    carrier_names_free(ctx(), names);
    kcar_close_rdr_list(ctx(), list);
}

TEST_F(Carriers, FreeSpaceIsEnoughFrom8192BytesOrWhenTheCarrierCannotTell) {
    Install({"r1"});
    current_params *params = OpenOn("r1", "x");
    for (const auto &[space, expected] : {std::pair<int64_t, DWORD>{8191, NTE_TOKEN_KEYSET_STORAGE_FULL},
                                          {8192, 0}, {50, NTE_TOKEN_KEYSET_STORAGE_FULL}, {-1, 0}}) {
        ReaderState("r1").freeSpace = space;
        EXPECT_EQ(is_exist_free_space(ctx(), &container_, params), expected) << space;
    }
}

TEST_F(Carriers, ExistenceAndFreeFoldersFollowTheCarriersFolderForm) {
    Install({"r1"});
    PutContainer("r1", "alpha.000", "alpha");
    PutContainer("r1", "beta.000", "beta");
    current_params *params = OpenOn("r1", "alpha");
    carrier_names wanted{};
    char *text = nullptr;

    // A named folder whose stored name does not give the checksum of the name asked: not there.
    wanted.folder = const_cast<char *>("alpha.000");
    wanted.flags = NAME_CRC_VALID;
    wanted.name_crc = 0x1234;
    EXPECT_EQ(is_exist_container(ctx(), &container_, params, &wanted, &text), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    wanted.name_crc = 0;
    zt::carrier::NameChecksum(&wanted.name_crc, "alpha");
    ASSERT_EQ(is_exist_container(ctx(), &container_, params, &wanted, &text), 0u);
    EXPECT_STREQ(text, "alpha");
    rFreeMemory(ctx(), text, KV_POOL_DATA);
    wanted = {};
    wanted.container_name = const_cast<char *>("beta");
    ASSERT_EQ(is_exist_container(ctx(), &container_, params, &wanted, &text), 0u);
    EXPECT_STREQ(text, "beta.000");
    rFreeMemory(ctx(), text, KV_POOL_DATA);

    // Every folder holds another container: the carrier is full; one that holds the name: it exists.
    PutContainer("r1", "gamma.002", "delta");
    wanted.container_name = const_cast<char *>("gamma");
    EXPECT_EQ(is_exist_free_folder(ctx(), &container_, params, &wanted, &text),
              static_cast<DWORD>(NTE_TOKEN_KEYSET_STORAGE_FULL));
    wanted.container_name = const_cast<char *>("beta");
    EXPECT_EQ(is_exist_free_folder(ctx(), &container_, params, &wanted, &text), static_cast<DWORD>(NTE_EXISTS));
    // A folder the carrier lists but does not have yet holds nothing: it is free.
    ReaderState("r1").listedFolders = {"gamma.009"};
    wanted.container_name = const_cast<char *>("gamma");
    for (DWORD universal : {UNIVERSAL_HAS_FOLDERS, UNIVERSAL_HAS_FOLDERS | UNIVERSAL_NEW_NEEDS_PASSWORD}) {
        params->universal_flags = universal;
        ASSERT_EQ(is_exist_free_folder(ctx(), &container_, params, &wanted, &text), 0u) << universal;
        EXPECT_STREQ(text, "gamma.009");
        rFreeMemory(ctx(), text, KV_POOL_DATA);
    }
    ReaderState("r1").listedFolders.clear();

    // A folder that is there but holds no file at all (a card's fixed folder, never written) is free, whether the
    // carrier proposes folders or not.
    std::filesystem::create_directories(ReaderState("r1").folder + "/gamma.000");
    wanted.container_name = const_cast<char *>("gamma");
    for (DWORD universal : {UNIVERSAL_HAS_FOLDERS, UNIVERSAL_HAS_FOLDERS | UNIVERSAL_NEW_NEEDS_PASSWORD}) {
        params->universal_flags = universal;
        ASSERT_EQ(is_exist_free_folder(ctx(), &container_, params, &wanted, &text), 0u) << universal;
        EXPECT_STREQ(text, "gamma.000");
        rFreeMemory(ctx(), text, KV_POOL_DATA);
    }

    // Files that are there but hold nothing (a card's files from personalisation, emptied or zeroed by a deletion
    // that cannot remove them) leave the folder free; a key file with data keeps it.
    Put("r1", "gamma.000/name.key", {});
    Put("r1", "gamma.000/header.key", Bytes(16, 0));
    Put("r1", "gamma.000/primary.key", Bytes(64, 0));
    for (DWORD universal : {UNIVERSAL_HAS_FOLDERS, UNIVERSAL_HAS_FOLDERS | UNIVERSAL_NEW_NEEDS_PASSWORD}) {
        params->universal_flags = universal;
        ASSERT_EQ(is_exist_free_folder(ctx(), &container_, params, &wanted, &text), 0u) << universal;
        EXPECT_STREQ(text, "gamma.000");
        rFreeMemory(ctx(), text, KV_POOL_DATA);
    }
    Put("r1", "gamma.000/primary.key", {0x30, 0x00});
    for (DWORD universal : {UNIVERSAL_HAS_FOLDERS, UNIVERSAL_HAS_FOLDERS | UNIVERSAL_NEW_NEEDS_PASSWORD}) {
        params->universal_flags = universal;
        EXPECT_NE(is_exist_free_folder(ctx(), &container_, params, &wanted, &text), 0u) << universal;
    }
    std::filesystem::remove(ReaderState("r1").folder + "/gamma.000/header.key");

    // A folder whose name data is damaged (the walk looks at the folders the name hints at) is taken only while it holds no key file.
    Put("r1", "gamma.000/name.key", {0x30, 0x03, 0x02, 0x01, 0x05});
    Put("r1", "gamma.000/primary.key", {0x30, 0x00});
    wanted.container_name = const_cast<char *>("gamma");
    for (DWORD universal : {UNIVERSAL_HAS_FOLDERS, UNIVERSAL_HAS_FOLDERS | UNIVERSAL_NEW_NEEDS_PASSWORD}) {
        params->universal_flags = universal;
        EXPECT_NE(is_exist_free_folder(ctx(), &container_, params, &wanted, &text), 0u) << universal;
    }
    // Key files that keep the size they were made with hold zero bytes (or an erased card's 0xFF) before the first
    // container and after a deletion: they hold no key; one that begins as a DER structure does.
    params->universal_flags = UNIVERSAL_HAS_FOLDERS;
    Bytes derStart(64, 0);
    derStart[0] = 0x30;
    for (const auto &[content, isFree] :
         {std::pair<Bytes, bool>{Bytes(64, 0), true}, {Bytes(64, 0xFF), true}, {Bytes{}, true}, {derStart, false}}) {
        Put("r1", "gamma.000/primary.key", content);
        if (!isFree) {
            EXPECT_NE(is_exist_free_folder(ctx(), &container_, params, &wanted, &text), 0u);
            continue;
        }
        ASSERT_EQ(is_exist_free_folder(ctx(), &container_, params, &wanted, &text), 0u) << content.size();
        EXPECT_STREQ(text, "gamma.000");
        rFreeMemory(ctx(), text, KV_POOL_DATA);
    }
    std::filesystem::remove(ReaderState("r1").folder + "/gamma.000/primary.key");
    for (DWORD universal : {UNIVERSAL_HAS_FOLDERS, UNIVERSAL_HAS_FOLDERS | UNIVERSAL_NEW_NEEDS_PASSWORD}) {
        params->universal_flags = universal;
        ASSERT_EQ(is_exist_free_folder(ctx(), &container_, params, &wanted, &text), 0u) << universal;
        EXPECT_STREQ(text, "gamma.000");
        rFreeMemory(ctx(), text, KV_POOL_DATA);
    }
    // A carrier that proposes folders gives its proposal before a damaged folder.
    ReaderState("r1").proposedFolder = "gamma.001";
    ASSERT_EQ(is_exist_free_folder(ctx(), &container_, params, &wanted, &text), 0u);
    EXPECT_STREQ(text, "gamma.001");
    rFreeMemory(ctx(), text, KV_POOL_DATA);
}

// ---- The window protocol ----------------------------------------------------------------------------------------

struct Listed {
    uint64_t entry = 0;
    std::vector<uint64_t> keys;
    uint64_t units = 0;
    std::vector<DWORD> status;
    std::vector<std::string> texts;  // label, term, then label and text of each of ten rows
};

Listed Parse(const Bytes &bytes) {
    Listed out;
    size_t at = 0;
    auto take64 = [&] {
        uint64_t value = 0;
        std::memcpy(&value, bytes.data() + at, 8);
        at += 8;
        return value;
    };
    out.entry = take64();
    const uint64_t icons = take64();
    for (int i = 0; i < 5; ++i) {
        const uint64_t key = take64();
        if (static_cast<uint64_t>(i) < icons) out.keys.push_back(key);
    }
    out.units = take64();
    for (int i = 0; i < 10; ++i) {
        DWORD status = 0;
        std::memcpy(&status, bytes.data() + at, 4);
        at += 4;
        out.status.push_back(status);
    }
    while (at < bytes.size()) {
        const std::string text(reinterpret_cast<const char *>(bytes.data() + at));
        at += text.size() + 1;
        out.texts.push_back(text);
    }
    return out;
}

TEST_F(Carriers, TheScriptedWindowWalksTheProtocolFromTheListToTheAnswer) {
    Install({"r1", "r2"});
    PutContainer("r1", "x.000", "x");
    ReaderState("r1").appletText = "first applet";
    ReaderState("r1").icon = {{32, 32, 8, 100}, {32, 32, 32, 2500}, {32, 32, 4, 60}, {16, 16, 32, 50}};
    ReaderState("r2").answers[SUPSYS_FUN_CONNECT_CARRIER] =
        std::deque<uint32_t>(40, static_cast<uint32_t>(SCARD_E_NO_SMARTCARD));
    std::vector<Listed> listed;
    std::vector<Bytes> raw;
    std::vector<DWORD> chunks;
    DWORD whole = 0, missing = 0, ninth = 0;
    DWORD spare = 0;
    responder = [&](reader_selection *selection, const reader_select_config *config) -> DWORD {
        const auto *info = reinterpret_cast<const kvui_window_info *>(selection);
        EXPECT_EQ(info->container, &container_);
        EXPECT_EQ(config->open_flags, 0x40000u);
        EXPECT_NE(std::string(config->prompt).find("x"), std::string::npos);
        BYTE handle[8] = {};
        if (const DWORD rc = config->list_open(info, nullptr, handle); rc != 0) return rc;
        void *list = nullptr;
        std::memcpy(&list, handle, sizeof list);
        for (;;) {
            DWORD size = 0;
            if (config->list_next(info, list, &size, nullptr) != 0) break;
            Bytes bytes(size);
            EXPECT_EQ(config->list_next(info, list, &size, bytes.data()), 0u);
            raw.push_back(bytes);
            listed.push_back(Parse(bytes));
        }
        EXPECT_EQ(config->list_free(info, list), 0u);
        EXPECT_EQ(listed.size(), 2u);
        if (listed.size() != 2) return NTE_FAIL;
        // The list follows the readers' order; the tests look at the readers by their labels.
        if (listed[0].texts.at(0) != Reader("r1")) {
            std::swap(listed[0], listed[1]);
            std::swap(raw[0], raw[1]);
        }
        // The first reader's icon 0, whole and then in chunks; the second reader has none.
        const void *key = reinterpret_cast<const void *>(listed[0].keys.at(0));
        Bytes icon(4096);
        EXPECT_EQ(config->icon_transmit(info, nullptr, key, 32, 32, 32, &whole, nullptr), 0u);
        DWORD room = static_cast<DWORD>(icon.size());
        EXPECT_EQ(config->icon_transmit(info, nullptr, key, 32, 32, 32, &room, icon.data()), 0u);
        EXPECT_EQ(std::count(icon.begin(), icon.end(), BYTE{2500 & 0xFF}), 2500);
        _KV_CALL_CTX_ call{};
        rInitCallCtx(&call, info->provider);
        const wnd_request request{7, selection, const_cast<void *>(key), {32, 32, 32}};
        EXPECT_EQ(kcar_set_wnd_reader_info(&call, &container_, &request), 0u);
        for (;;) {
            DWORD size = 0;
            if (const DWORD rc = kcar_get_wnd_reader_icon(&call, &container_, &size, nullptr, 2); rc != 0) {
                chunks.push_back(rc);
                break;
            }
            chunks.push_back(size);
            DWORD length = 1024;
            EXPECT_EQ(kcar_get_wnd_reader_icon(&call, &container_, &length, icon.data(), 2), 0u);
        }
        missing = config->icon_transmit(info, nullptr, reinterpret_cast<const void *>(listed[1].keys.at(0)), 32, 32,
                                        32, &spare, icon.data());
        const wnd_request unknown{9, selection, nullptr, {}};
        ninth = kcar_set_wnd_reader_info(&call, &container_, &unknown);
        EXPECT_EQ(container_.wnd_selection, nullptr);
        // The default reader, the answer, and the entry left over freed.
        auto *first = reinterpret_cast<void *>(listed[0].entry);
        EXPECT_EQ(config->set_default(info, nullptr, first), 0u);
        EXPECT_EQ(config->set_answer(info, nullptr, first, 0), 0u);
        EXPECT_EQ(config->delete_hselreader(info, nullptr, first), 0u);
        EXPECT_EQ(config->delete_hselreader(info, nullptr, reinterpret_cast<void *>(listed[1].entry)), 0u);
        return 0;
    };
    std::string chosen;
    ASSERT_EQ(Choose("x", 0x40000, &chosen), 0u);
    EXPECT_EQ(chosen, Reader("r1"));
    ASSERT_EQ(listed.size(), 2u);

    // The first reader: five icon keys, one applet that holds the container, its term and texts.
    const Listed &one = listed[0];
    EXPECT_EQ(one.keys.size(), 5u);
    EXPECT_EQ(one.units, 1u);
    EXPECT_EQ(one.status[0], 0u);
    ASSERT_EQ(one.texts.size(), 22u);
    EXPECT_EQ(one.texts[0], Reader("r1"));
    EXPECT_EQ(one.texts[1], "Applet");
    EXPECT_EQ(one.texts[2], "Key carrier");
    EXPECT_EQ(one.texts[3], "first applet");
    for (size_t i = 4; i < 22; ++i) EXPECT_EQ(one.texts[i], "");
    uint64_t fixed = 8 + 8 + 40 + 8 + 40;
    for (const std::string &text : one.texts) fixed += text.size() + 1;
    EXPECT_EQ(raw[0].size(), fixed);
    // The second reader did not connect: one row with the error and its text, no label.
    const Listed &two = listed[1];
    EXPECT_EQ(two.units, 1u);
    EXPECT_EQ(two.status[0], static_cast<DWORD>(SCARD_E_NO_SMARTCARD));
    EXPECT_EQ(two.texts[2], "");
    EXPECT_NE(two.texts[3], "");

    EXPECT_EQ(whole, 2500u);
    EXPECT_EQ(chunks, (std::vector<DWORD>{1024, 1024, 452, ERROR_NO_MORE_ITEMS}));
    EXPECT_EQ(missing, static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(ninth, static_cast<DWORD>(NTE_BAD_TYPE));

    // The default reader is stored.
    void *list = nullptr;
    ASSERT_EQ(kcar_open_rdr_list(ctx(), &list), 0u);
    TSupSysContext_ *standard = nullptr;
    ASSERT_EQ(rdr_context_default_get(static_cast<rdr_list *>(list)->modules, &standard), 0u);
    char type[256] = {};
    char *name = nullptr;
    ASSERT_EQ(get_reader_names(ctx(), standard, type, &name), 0u);
    EXPECT_EQ(std::string(name), Reader("r1"));
    rFreeMemory(ctx(), name, KV_POOL_DATA);
    supsys_context_free(standard);
    kcar_close_rdr_list(ctx(), list);
}

// ---- Open, close and delete ---------------------------------------------------------------------------------------

class Containers : public Carriers {
protected:
    DWORD Open(const std::string &name, DWORD flags, void **carrier) {
        return kcar_open(ctx(), container(flags), name.c_str(), flags, carrier) ? 0 : rGetLastError(ctx());
    }
    size_t Calls(const char *connect) { return ReaderState(connect).log.size(); }
    void Forget(std::initializer_list<const char *> connects) {
        for (const char *connect : connects) {
            ReaderState(connect).log.clear();
            ReaderState(connect).calls = 0;
        }
    }
};

TEST_F(Containers, NewContainersAnnouncedAndLeftUnwrittenAreDeletedByTheirWholeName) {
    Install({"r1", "r2"});
    for (const char *connect : {"r1", "r2"}) {
        ReaderState(connect).universalFlags = UNIVERSAL_HAS_FOLDERS | UNIVERSAL_NEW_NEEDS_PASSWORD;
        ReaderState(connect).proposedFolder = "new.000";
    }
    void *carrier = nullptr;
    EXPECT_EQ(Open("z", kNew | 0x10000000, &carrier), static_cast<DWORD>(NTE_BAD_FLAGS));
    EXPECT_EQ(Calls("r1") + Calls("r2"), 0u);

    ASSERT_EQ(Open(Qualified("r1", "z"), kNew, &carrier), 0u);
    EXPECT_EQ(kcar_close(ctx(), container(kNew), carrier), 0u);
    Forget({"r1", "r2"});
    ASSERT_EQ(Open(Qualified("r1", "z"), kDelete, &carrier), 0u);
    EXPECT_EQ(carrier, nullptr);
    EXPECT_EQ(Calls("r1") + Calls("r2"), 0u);
    // The name was forgotten: the next delete goes to the carrier.
    EXPECT_EQ(Open(Qualified("r1", "z"), kDelete, &carrier), static_cast<DWORD>(NTE_BAD_KEYSET));
    EXPECT_NE(Calls("r1"), 0u);

    // One name on another reader is another container.
    ASSERT_EQ(Open(Qualified("r1", "z"), kNew, &carrier), 0u);
    EXPECT_EQ(kcar_close(ctx(), container(kNew), carrier), 0u);
    Forget({"r1", "r2"});
    EXPECT_EQ(Open(Qualified("r2", "z"), kDelete, &carrier), static_cast<DWORD>(NTE_BAD_KEYSET));
    EXPECT_NE(Calls("r2"), 0u);
}

TEST_F(Containers, HandlesShareAnOpenContainerAndTheLastCloseOrDeleteEndsIt) {
    Install({"r1"});
    PutContainer("r1", "x.000", "x");
    void *first = nullptr, *second = nullptr;
    ASSERT_EQ(Open("x", 0, &first), 0u);
    Forget({"r1"});
    ASSERT_EQ(Open("x", 0, &second), 0u);
    EXPECT_EQ(second, first);
    EXPECT_EQ(Calls("r1"), 0u);
    // Without the container cache the open goes to the carrier.
    void *third = nullptr;
    ASSERT_EQ(Open("x", KCAR_OPEN_NO_CACHE, &third), 0u);
    EXPECT_NE(Calls("r1"), 0u);
    EXPECT_EQ(kcar_close(ctx(), container(KCAR_OPEN_NO_CACHE), third), 0u);
    EXPECT_EQ(kcar_close(ctx(), container(0), first), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    EXPECT_EQ(kcar_close(ctx(), container(0), second), 0u);

    // A delete while another handle holds the context marks it; that handle's delete needs no carrier.
    ASSERT_EQ(Open("x", 0, &first), 0u);
    ASSERT_EQ(Open("x", 0, &second), 0u);
    EXPECT_EQ(kcar_delete(ctx(), container(0), first), 0u);
    EXPECT_NE(static_cast<current_params *>(second)->state_flags & STATE_DELETED, 0u);
    EXPECT_FALSE(std::filesystem::exists(ReaderState("r1").folder + "/x.000"));
    Forget({"r1"});
    EXPECT_EQ(kcar_delete(ctx(), container(0), second), 0u);
    for (const test_reader::Call &call : ReaderState("r1").log)
        EXPECT_TRUE(call.id != SUPSYS_FUN_FOLDER_OPEN && call.id != SUPSYS_FUN_FOLDER_CLEAR &&
                    call.id != SUPSYS_FUN_FILE_OPEN)
            << std::hex << call.id;
    EXPECT_EQ(Open("x", kSilent, &first), static_cast<DWORD>(NTE_BAD_KEYSET));

    // A context for the carrier alone names no container to delete.
    ASSERT_EQ(Open("", kOptional | kSilent, &first), 0u);
    EXPECT_EQ(kcar_delete(ctx(), container(kOptional | kSilent), first),
              static_cast<DWORD>(SCARD_E_NO_KEY_CONTAINER));
    EXPECT_EQ(kcar_close(ctx(), container(kOptional | kSilent), first), 0u);
}

TEST_F(Containers, ADeletionLeavesItsCrucialLineAndFoldersAreMadeUnderTheReadersLock) {
    struct Row {
        DWORD universal;
        bool unique;
        const char *folder;  // what the line shows as the folder
        const char *media;
    } rows[] = {{UNIVERSAL_HAS_FOLDERS, true, "x.000", "U7"},
                {UNIVERSAL_HAS_FOLDERS | UNIVERSAL_FOLDER_IS_NAME | UNIVERSAL_NEW_NEEDS_PASSWORD, false, "x", "n/a"}};
    for (const Row &row : rows) {
        Install({"r1"});
        ReaderState("r1").universalFlags = row.universal;
        ReaderState("r1").uniqueNumbers = row.unique;
        ReaderState("r1").unique = "U7";
        if ((row.universal & UNIVERSAL_FOLDER_IS_NAME) != 0)
            std::filesystem::create_directories(ReaderState("r1").folder + "/x");
        else
            PutContainer("r1", "x.000", "x");
        zt::provider::testing::TraceRecorder recorder(ctx()->provider);
        void *carrier = nullptr;
        ASSERT_EQ(Open("x", kDelete, &carrier), 0u);
        const std::string line = "A key container was deleted. Container: \"x\", Reader: \"" + Reader("r1") +
                                 "\", Media unique name: \"" + row.media + "\", Folder: \"" + row.folder + "\".";
        bool found = false;
        for (const std::string &text : recorder.Lines())
            found = found || (text.find(line) != std::string::npos && text.find("log_delete_container") != std::string::npos);
        EXPECT_TRUE(found) << line;
    }

    char *name = zt::carrier::CreateLockNameOf(ctx(), "My Reader 1");
    EXPECT_STREQ(name, "create_lock_My_Reader_1");
    rFreeMemory(ctx(), name, KV_POOL_DATA);
    // A new container's folder is made under the lock of its reader.
    Install({"r1"});
    ReaderState("r1").universalFlags = UNIVERSAL_HAS_FOLDERS | UNIVERSAL_NEW_NEEDS_PASSWORD;
    ReaderState("r1").proposedFolder = "new.000";
    void *carrier = nullptr;
    ASSERT_EQ(Open("fresh", kNew, &carrier), 0u);
    auto *params = static_cast<current_params *>(carrier);
    ASSERT_EQ(ubi_mutex_lock(params->carrier_mutex), 0u);
    EXPECT_EQ(create_container_folder(ctx(), container(kNew), params), 0u);
    car_release_reader(params);
    ubi_mutex_unlock(params->carrier_mutex);
    EXPECT_TRUE(std::filesystem::is_directory(ReaderState("r1").folder + "/new.000"));
    EXPECT_STREQ(params->names->folder, "new.000");
    char path[1024] = {};
    ASSERT_EQ(ubi_mutex_lockfile_path(("create_lock_" + Reader("r1")).c_str(), path, sizeof path), 0);
    EXPECT_TRUE(std::filesystem::exists(path)) << path;
    EXPECT_EQ(kcar_close(ctx(), container(kNew), carrier), 0u);
}

}  // namespace

namespace {

// ---- End to end through the provider's entries, one process per step over one working tree -------------------

std::string ProvParam(HCRYPTPROV_CSP handle, DWORD param) {
    DWORD length = 0;
    if (!KvCSP_GetFunctionTable()->CPGetProvParam(handle, param, nullptr, &length, 0)) return "(fails)";
    std::string text(length, '\0');
    if (!KvCSP_GetFunctionTable()->CPGetProvParam(handle, param, reinterpret_cast<BYTE *>(text.data()), &length, 0))
        return "(fails)";
    return text.c_str();
}

BOOL AcquireContext(HCRYPTPROV_CSP *handle, const char *name, DWORD flags) {
    VTableProvStruc description = zt::provider::testing::TestDescription();
    return KvCSP_GetFunctionTable()->CPAcquireContext(handle, name, flags, &description);
}

TEST(AcquireOnTestReader, AContainerOpensByEachOfItsNamesAndIsDeletedForTheNextProcess) {
    zt::provider::testing::RunStepsInFreshProcesses(2, [](int step) {
        InstallTestReaders({"e2e"});
        test_reader::State &state = ReaderState("e2e");
        state.folder = std::string(std::getenv("ZENTARO_BASE_DIR")) + "/e2e-carrier";
        std::filesystem::create_directories(state.folder);
        // Folders that keep name files, and a carrier password: the container has no software password.
        state.universalFlags = UNIVERSAL_HAS_FOLDERS;
        state.passwordFlags = 0x2;
        state.passwordTypes[0x20] = 0x22;
        state.passwordInfo[0x20] = {4, 8, 0};
        state.uniqueNumbers = true;
        state.unique = "U9";
        const std::string folder = state.folder + "/x.000/";
        HCRYPTPROV_CSP handle = 0;
        if (step == 1) {
            EXPECT_FALSE(AcquireContext(&handle, "x", CRYPT_SILENT));
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_KEYSET));
            return;
        }
        zt::carrier::testing::PutContainerName(folder, "x");
        for (const char *file : {"header.key", "primary.key", "masks.key"})
            std::ofstream(folder + file, std::ios::binary) << std::string(40, '\x5A');

        // The unique name names the folder, with the checksum of the container name.
        const std::string unique = "TESTCARRIER\\U9\\x.000\\0022";
        for (const std::string &name : {std::string("x"), std::string("\\\\.\\TESTRDR_e2e\\x"), unique}) {
            SCOPED_TRACE(name);
            ASSERT_TRUE(AcquireContext(&handle, name.c_str(), 0)) << std::hex << GetLastError();
            EXPECT_EQ(ProvParam(handle, PP_CONTAINER), "x");
            EXPECT_EQ(ProvParam(handle, PP_UNIQUE_CONTAINER), unique);
            EXPECT_EQ(ProvParam(handle, 111), "\\\\.\\TESTRDR_e2e\\x");  // the fully qualified name
            EXPECT_TRUE(KvCSP_GetFunctionTable()->CPReleaseContext(handle, 0));
        }
        // Named on its fixed reader, the carrier's verdict is final.
        EXPECT_FALSE(AcquireContext(&handle, "\\\\.\\TESTRDR_e2e\\x", CRYPT_NEWKEYSET));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_EXISTS));

        state.writes.clear();
        ASSERT_TRUE(AcquireContext(&handle, "x", CRYPT_DELETEKEYSET)) << std::hex << GetLastError();
        const std::vector<std::string> expected = {
            "header.key 00 16",  "primary.key 00 40", "primary.key FF 40", "primary.key 00 40",
            "masks.key 00 40",   "masks.key FF 40",   "masks.key 00 40", "name.key 00 5"};
        EXPECT_EQ(state.writes, expected);
        EXPECT_FALSE(std::filesystem::exists(folder));
    });
}

}  // namespace
