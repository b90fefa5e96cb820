// Carrier logins and the password window on the test reader: PINs counted, blocked and unblocked, the codes the
// login operations hand back without serving them, the password texts on their way to a UTF-8 carrier, and the
// small rules of container authentication as tables.
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <winapi/errors.h>

#include "carrier/auth_params.h"
#include "carrier/authentication.h"
#include "carrier/carrier_files.h"
#include "carrier/guessed_pins.h"
#include "carrier/logins.h"
#include "carrier/names.h"
#include "carrier/open_container.h"
#include "carrier/password_cache.h"
#include "carrier/password_window.h"
#include "carrier/reader_calls.h"
#include "container/file_set.h"
#include "fresh_process.h"
#include "provider_contexts.h"
#include "reader_script.h"
#include "screen_script.h"
#include "test_tree.h"
#include "trace_recorder.h"

namespace {

using zt::carrier::testing::InstallTestReaders;
using zt::carrier::testing::OpenOnTestReader;
using zt::carrier::testing::ReaderState;
using zt::carrier::testing::ScriptedScreen;

constexpr DWORD kLgPin = 0x22, kLgUnblock = 0x12;

// A carrier whose main credential is a PIN of kind 2 (three attempts) with an unblocking PIN of kind 1 that
// unblocks by a change; the record's kinds are read from it as an applet selection does.
class LgCarrier : public testing::Test {
protected:
    LgCarrier() {
        InstallTestReaders({"lg"});
        Kinds(true);
    }
    void Kinds(bool unblocking) {
        test_reader::State &r = ReaderState("lg");
        r.passwordFlags = 0x2 | 0x20 | (unblocking ? 0x1 | 0x200 : 0);
        r.passwordTypes = {{0x20, kLgPin}};
        r.passwordInfo[0x20] = {4, 8, 0};
        r.logins[0x20] = {"1234", 3, 3, false, ""};
        if (unblocking) {
            r.passwordTypes[0x10] = kLgUnblock;
            r.passwordInfo[0x10] = {4, 8, 0};
            r.logins[0x10] = {"87654321", 10, 10, false, ""};
            r.unblockingKind = 0x10;
        }
    }
    // The open record with its kinds; the window needs the reader's name.
    OpenOnTestReader &Open() {
        on_ = std::make_unique<OpenOnTestReader>("lg");
        EXPECT_EQ(FillConstantAuthParams(on_->ctx(), on_->container(), on_->params()), 0u);
        if (on_->params()->names->reader_name == nullptr)
            on_->params()->names->reader_name = zt::carrier::CopyText(on_->ctx(), "TESTRDR_lg");
        return *on_;
    }
    test_reader::State &reader() { return ReaderState("lg"); }
    // The open record, silent, of a card whose PIN (5678) is no longer the default (1234) it claims, named as the
    // unique name makes it.
    OpenOnTestReader &OpenChangedCard(const char *unique) {
        reader().passwordFlags |= RDR_PASSWORD_FLAG_DEFAULT_PUK;
        reader().logins[0x20] = {"5678", 3, 3, false, "1234"};
        OpenOnTestReader &on = Open();
        on.container()->acquireFlags = KCAR_OPEN_SILENT;
        NameCard(unique);
        return on;
    }
    void NameCard(const char *unique) {
        carrier_names &names = *on_->params()->names;
        rFreeMemory(on_->ctx(), names.media_unique, KV_POOL_DATA);
        names.media_unique = zt::carrier::CopyText(on_->ctx(), unique);
    }

    std::unique_ptr<OpenOnTestReader> on_;
    ScriptedScreen screen_;
};

TEST_F(LgCarrier, AWrongPinSpendsAnAttemptThatTheWindowShows) {
    OpenOnTestReader &on = Open();
    screen_.Enter("0000");
    screen_.Enter("1234");
    EXPECT_EQ(PerformAuth(on.ctx(), on.container(), on.params(), 0x20), 0u);
    ASSERT_EQ(screen_.pinAsked.size(), 2u);
    EXPECT_EQ(screen_.pinAsked[0].mode, 1u);
    EXPECT_EQ(screen_.pinAsked[0].mainType, kLgPin);
    EXPECT_EQ(screen_.pinAsked[0].triesLeft, 10u) << "nothing is known of the carrier's counter yet";
    EXPECT_EQ(screen_.pinAsked[1].triesLeft, 2u) << "the reader's count after the wrong PIN";
    EXPECT_EQ(on.params()->auth_params[KCAR_AUTH_INDEX(0x20)].u.password.tries_left, 2u);
    EXPECT_EQ(screen_.pinAsked[0].rows, "1 2 3 9 11 ");
    EXPECT_EQ(screen_.pinAsked[0].title, "Password - Zentaro CSP");
    EXPECT_EQ(screen_.pinAsked[0].saveBox, 0x03) << "the main kind's password may be saved";
    EXPECT_EQ(screen_.pinAsked[0].keepBox, 0x01) << "shown, not changeable, off a functional carrier";
    EXPECT_EQ(screen_.pinAsked[0].headerAsk, ": enter the PIN of the key carrier");
    EXPECT_TRUE(reader().logins[0x20].loggedIn);
    EXPECT_EQ(reader().presented, (std::vector<std::string>{"0000", "1234"}));
    EXPECT_EQ(Logout(on.ctx(), on.container(), on.params()), 0u);
    EXPECT_FALSE(reader().logins[0x20].loggedIn);
}

TEST_F(LgCarrier, AnotherKindThanTheMainOneIsAskedWithoutEitherBox) {
    OpenOnTestReader &on = Open();
    screen_.Enter("87654321");
    EXPECT_EQ(PerformAuth(on.ctx(), on.container(), on.params(), 0x10), 0u);
    ASSERT_EQ(screen_.pinAsked.size(), 1u);
    EXPECT_EQ(screen_.pinAsked[0].mainType, kLgUnblock);
    EXPECT_EQ(screen_.pinAsked[0].saveBox, 0);
    EXPECT_EQ(screen_.pinAsked[0].keepBox, 0);
}

TEST_F(LgCarrier, ABlockedPinOpensTheUnblockingWindowOnlyWhenTheCarrierHasAnUnblockingKind) {
    OpenOnTestReader &on = Open();
    reader().logins[0x20].tries = 0;
    EXPECT_EQ(PerformAuth(on.ctx(), on.container(), on.params(), 0x20), static_cast<DWORD>(SCARD_W_CANCELLED_BY_USER));
    ASSERT_EQ(screen_.pinAsked.size(), 1u);
    EXPECT_EQ(screen_.pinAsked[0].configMode, 3u) << "asked for the unblocking PIN and a new one";
    EXPECT_EQ(screen_.pinAsked[0].unblockType, kLgUnblock);
    EXPECT_EQ(screen_.pinAsked[0].modeFlags, 0x02);
    EXPECT_EQ(screen_.pinAsked[0].state & KV_AUTH_BLOCKED, KV_AUTH_BLOCKED);

    InstallTestReaders({"lg"});
    Kinds(false);
    screen_.pinAsked.clear();
    OpenOnTestReader &plain = Open();
    reader().logins[0x20].tries = 0;
    EXPECT_EQ(PerformAuth(plain.ctx(), plain.container(), plain.params(), 0x20),
              static_cast<DWORD>(SCARD_W_CHV_BLOCKED));
    EXPECT_TRUE(screen_.pinAsked.empty()) << "no window without an unblocking kind";
}

TEST_F(LgCarrier, ASilentContainerNeverAsks) {
    OpenOnTestReader &on = Open();
    on.container()->acquireFlags = KCAR_OPEN_SILENT;
    screen_.Enter("1234");
    EXPECT_EQ(PerformAuth(on.ctx(), on.container(), on.params(), 0x20), static_cast<DWORD>(NTE_SILENT_CONTEXT));
    EXPECT_EQ(change_password_wnd(on.ctx(), on.container(), on.params(), 0, kLgPin),
              static_cast<DWORD>(NTE_SILENT_CONTEXT));
    EXPECT_EQ(DoSoftwareAuthentication(on.ctx(), on.container(), on.params(), 0x30, nullptr),
              static_cast<DWORD>(SCARD_W_CARD_NOT_AUTHENTICATED));
    EXPECT_TRUE(screen_.pinAsked.empty());
    EXPECT_TRUE(reader().presented.empty());
}

TEST_F(LgCarrier, LoginOperationsHandBackWhatTheyMustNotServe) {
    OpenOnTestReader &on = Open();
    current_params *p = on.params();
    // A login demand of the carrier comes back as it is, without a window.
    reader().answers[SUPSYS_FUN_GET_PARAM] = {RDR_REQUEST_LOGIN_20};
    EXPECT_EQ(car_get_auth_state(on.ctx(), on.container(), p, kLgPin), RDR_REQUEST_LOGIN_20);
    reader().logins[0x20].loggedIn = true;
    EXPECT_EQ(car_get_auth_state(on.ctx(), on.container(), p, 0x23), static_cast<DWORD>(NTE_NOT_SUPPORTED))
        << "a SESPAKE kind is never taken as logged in by the state alone";
    kcar_password old{}, fresh{};
    old.auth_type = kLgPin;
    std::strcpy(old.text, "1234");
    fresh.auth_type = kLgPin;
    std::strcpy(fresh.text, "4321");
    reader().answers[SUPSYS_FUN_CHANGE_PIN] = {RDR_REQUEST_LOGIN_10};
    EXPECT_EQ(car_change_password_under_login(on.ctx(), on.container(), p, &old, &fresh, 0), RDR_REQUEST_LOGIN_10);
    // A second post-action cannot wait behind a pending one.
    p->post_action = 1;
    reader().answers[SUPSYS_FUN_CLEAR_TRIES] = {RDR_REQUEST_LOGIN_10};
    EXPECT_EQ(car_clear_tries(on.ctx(), on.container(), p, 0x20), static_cast<DWORD>(NTE_FAIL));
    p->post_action = 0;
    char *saved = nullptr;
    EXPECT_EQ(car_get_default_passwd(on.ctx(), on.container(), p, &saved), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    p->disable_saved_passwords = 1;
    EXPECT_EQ(car_get_default_passwd(on.ctx(), on.container(), p, &saved), static_cast<DWORD>(NTE_PERM));
    EXPECT_EQ(saved, nullptr);
}

TEST_F(LgCarrier, AUtf8CarrierGetsTheTextConvertedOnlyOutsideAUtf8Locale) {
    reader().passwordInfo[0x20] = {0, 160, 1};
    OpenOnTestReader &on = Open();
    const char *saved = std::getenv("LC_ALL");
    const std::string keep = saved != nullptr ? saved : "";
    // 130 Latin letters and 20 Cyrillic ones of the engine's code page: 150 bytes here, 170 in UTF-8.
    const std::string local = std::string(130, 'a') + std::string(20, '\xC0');
    DWORD tries = 0;
    setenv("LC_ALL", "C", 1);
    EXPECT_EQ(car_simple_login(on.ctx(), on.container(), on.params(), kLgPin, local.c_str(), &tries),
              static_cast<DWORD>(SCARD_E_INVALID_CHV));
    EXPECT_TRUE(reader().presented.empty()) << "nothing reaches the carrier";
    const std::string shorter = std::string(10, 'a') + "\xC0\xE0";
    EXPECT_EQ(car_simple_login(on.ctx(), on.container(), on.params(), kLgPin, shorter.c_str(), &tries),
              static_cast<DWORD>(SCARD_W_WRONG_CHV));
    ASSERT_EQ(reader().presented.size(), 1u);
    EXPECT_EQ(reader().presented[0], std::string(10, 'a') + "\xD0\x90\xD0\xB0");
    setenv("LC_ALL", "C.UTF-8", 1);
    const std::string full(160, '\xC0');
    EXPECT_EQ(car_simple_login(on.ctx(), on.container(), on.params(), kLgPin, full.c_str(), &tries),
              static_cast<DWORD>(SCARD_W_WRONG_CHV));
    ASSERT_EQ(reader().presented.size(), 2u);
    EXPECT_EQ(reader().presented[1], full) << "a UTF-8 locale sends the text as it is";
    if (saved != nullptr)
        setenv("LC_ALL", keep.c_str(), 1);
    else
        unsetenv("LC_ALL");
}

TEST_F(LgCarrier, TheRulesOfPresentingAPassword) {
    OpenOnTestReader &on = Open();
    current_params *p = on.params();
    kcar_password unknown{};
    unknown.auth_type = 0x24;
    EXPECT_EQ(ShowPassword(on.ctx(), on.container(), p, &unknown, 3), static_cast<DWORD>(NTE_FAIL))
        << "a method the engine does not know opens nothing";
    EXPECT_EQ(ShowTextPassword(on.ctx(), on.container(), p, 0x10, "87654321", 0x1000),
              static_cast<DWORD>(NTE_BAD_FLAGS))
        << "only the main kind's password is saved";
    EXPECT_TRUE(reader().presented.empty());
    // A reader asks a cached password only of kinds that keep one.
    p->auth_params[KCAR_AUTH_INDEX(0x40)].auth_type = 0x43;
    kcar_password_buffer buffer{};
    TRdrProviderContext_ context{{reinterpret_cast<uint64_t>(on.ctx()), reinterpret_cast<uint64_t>(p),
                                  reinterpret_cast<uint64_t>(on.container()), 0, 0}};
    EXPECT_EQ(Carrier_GetCachedPassword(0x40, &buffer, context), static_cast<DWORD>(NTE_BAD_KEY_STATE));
    EXPECT_EQ(Carrier_GetCachedPassword(0x20, &buffer, context), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));

    const struct {
        const char *text;
        const char *stripped;
    } uniques[] = {{"rutoken_lite_0a1b_3c4d", "3c4d"}, {"_abc", "_abc"}, {"abc", "abc"}, {"a_", ""}};
    for (const auto &u : uniques) {
        EXPECT_STREQ(get_unique_for_password_string(u.text, TRUE), u.stripped) << u.text;
        EXPECT_STREQ(get_unique_for_password_string(u.text, FALSE), u.text);
    }
    const struct {
        const char *text;
        DWORD rc;
    } filters[] = {{"", 0},
                   {" ~azAZ09", 0},
                   {"tab\there", SCARD_E_INVALID_CHV},
                   {"\x7F", SCARD_E_INVALID_CHV},
                   {"\xC0", SCARD_E_INVALID_CHV},
                   {nullptr, SCARD_E_INVALID_CHV}};
    for (const auto &f : filters) EXPECT_EQ(password_filter(f.text), f.rc) << (f.text != nullptr ? f.text : "null");
}

TEST_F(LgCarrier, ARejectedCachedPinGivesWayToTheCarriersDefaultBeforeAnyWindow) {
    reader().passwordFlags |= RDR_PASSWORD_FLAG_DEFAULT_PUK;
    reader().logins[0x20].defaultPassword = "1234";
    OpenOnTestReader &on = Open();
    kcar_password *stale = nullptr;
    ASSERT_EQ(CreateNewPassword(on.ctx(), on.params(), kLgPin, "9999", &stale), 0u);
    ASSERT_EQ(SetMyPassword(on.ctx(), on.container(), on.params(), stale), 0u);
    DeletePassword(on.ctx(), stale);
    EXPECT_EQ(PerformAuth(on.ctx(), on.container(), on.params(), 0x20), 0u);
    EXPECT_TRUE(screen_.pinAsked.empty());
    EXPECT_EQ(reader().presented, (std::vector<std::string>{"9999", "1234"}));
    kcar_password *kept = nullptr;
    ASSERT_EQ(GetMyPassword(on.ctx(), on.container(), on.params(), kLgPin, &kept), 0u);
    ASSERT_NE(kept, nullptr);
    EXPECT_STREQ(kept->text, "1234") << "the default that worked is kept in place of the stale one";
    DeletePassword(on.ctx(), kept);
}

// A card whose PIN is no longer the default it claims, the default saved as well: a silent authentication gives the
// value once though it is both defaults, and the card's refusal holds for later ones; another card (another unique
// name) is given the guess in its turn, and the user's own PIN is taken as before.
TEST_F(LgCarrier, ADefaultACardRefusedIsNotGuessedOnItAgain) {
    zt::carrier::guesses::ForgetAll();
    OpenOnTestReader &on = OpenChangedCard("card-1");
    ASSERT_EQ(zt::carrier::SaveDefaultPassword(on.ctx(), on.container(), on.params(), "1234"), 0u);
    for (int call = 0; call < 3; ++call)
        EXPECT_EQ(PerformAuth(on.ctx(), on.container(), on.params(), 0x20), static_cast<DWORD>(NTE_SILENT_CONTEXT));
    EXPECT_EQ(reader().presented, (std::vector<std::string>{"1234"}));
    EXPECT_EQ(reader().logins[0x20].tries, 2u);

    NameCard("card-2");
    reader().logins[0x20].tries = 3;
    EXPECT_EQ(PerformAuth(on.ctx(), on.container(), on.params(), 0x20), static_cast<DWORD>(NTE_SILENT_CONTEXT));
    EXPECT_EQ(reader().presented, (std::vector<std::string>{"1234", "1234"}));
    EXPECT_EQ(ShowTextPassword(on.ctx(), on.container(), on.params(), 0x20, "5678", 0), 0u);
    EXPECT_TRUE(screen_.pinAsked.empty());
}

// The user's record of a card's refusal, kept for later processes: private, read back by card and kind, gone after a
// good login; anything else in its place reads as unreadable, which stops a guess as a record does.
TEST(GuessRecords, AreReadBackByCardAndKindAndAnythingElseInTheirPlaceIsUnreadable) {
    namespace guesses = zt::carrier::guesses;
    namespace fs = std::filesystem;
    const std::string card = "test\nrecords-card";
    const auto store = [&] {
        guesses::PreparedRecord record;
        const std::string why = record.Prepare(card, 0x20);
        return why.empty() ? record.Keep() : why;
    };
    // The files of the user's record folder: the record is the one the first refusal adds.
    const auto records = [] {
        std::set<fs::path> files;
        for (const auto &entry : fs::recursive_directory_iterator(std::getenv("ZENTARO_BASE_DIR")))
            if (entry.path().parent_path().filename() == "refused_guesses") files.insert(entry.path());
        return files;
    };
    std::string why;
    ASSERT_EQ(guesses::StoredRefusal(card, 0x20, &why), guesses::Stored::kNone);
    EXPECT_EQ(guesses::ForgetStoredRefusal(card, 0x20), "") << "nothing to forget is no failure";
    const std::set<fs::path> before = records();
    ASSERT_EQ(store(), "");
    ASSERT_EQ(store(), "") << "a second refusal replaces the record";
    std::vector<fs::path> added;
    for (const fs::path &file : records())
        if (before.count(file) == 0) added.push_back(file);
    ASSERT_EQ(added.size(), 1u);
    const fs::path record = added[0];
    EXPECT_EQ(guesses::StoredRefusal(card, 0x20, &why), guesses::Stored::kRefused);
    EXPECT_EQ(guesses::StoredRefusal(card, 0x10, &why), guesses::Stored::kNone);
    EXPECT_EQ(guesses::StoredRefusal("test\nanother-card", 0x20, &why), guesses::Stored::kNone);
    EXPECT_EQ(fs::status(record.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(fs::status(record).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    {
        guesses::PreparedRecord unused;
        ASSERT_EQ(unused.Prepare(card, 0x10), "");
    }
    EXPECT_EQ(records().size(), before.size() + 1) << "a record not put in place goes";
    EXPECT_EQ(guesses::StoredRefusal(card, 0x10, &why), guesses::Stored::kNone);

    const struct {
        const char *name;
        void (*damage)(const fs::path &);
    } kDamages[] = {
        {"other text", [](const fs::path &at) { std::ofstream(at) << "refused\nand more\n"; }},
        {"others may read it",
         [](const fs::path &at) { fs::permissions(at, fs::perms::group_read, fs::perm_options::add); }},
        {"a folder",
         [](const fs::path &at) {
             fs::remove(at);
             fs::create_directory(at);
         }},
        {"a link to a record",
         [](const fs::path &at) {
             fs::remove(at);
             fs::create_symlink(at.string() + ".kept", at);
         }},
    };
    for (const auto &damage : kDamages) {
        SCOPED_TRACE(damage.name);
        ASSERT_EQ(store(), "");
        std::ofstream(record.string() + ".kept") << "refused\n";
        fs::permissions(record.string() + ".kept", fs::perms::owner_read | fs::perms::owner_write);
        damage.damage(record);
        why.clear();
        EXPECT_EQ(guesses::StoredRefusal(card, 0x20, &why), guesses::Stored::kUnreadable);
        EXPECT_NE(why.find(record.filename().string()), std::string::npos) << why;
        fs::remove_all(record);
        fs::remove(record.string() + ".kept");
    }
    ASSERT_EQ(store(), "");
    EXPECT_EQ(guesses::ForgetStoredRefusal(card, 0x20), "");
    EXPECT_EQ(guesses::StoredRefusal(card, 0x20, &why), guesses::Stored::kNone);
}

// Where a refusal of the default could not be recorded for later processes, each of them would guess again: no
// guess is made, and the trace line says why before the path it names, which a working tree with a long path
// (here 150 characters) would otherwise push the reason out of.
TEST_F(LgCarrier, NoGuessIsMadeWhereItsRefusalCannotBeRecordedAndTheTraceSaysWhy) {
    namespace fs = std::filesystem;
    std::string tree;
    if (zt::provider::testing::InFreshProcess()) {
        tree = std::getenv("ZENTARO_BASE_DIR");
    } else {
        const std::string stem = test_tree::fresh_directory("long");
        tree = stem + "/" + std::string(150 - stem.size() - 1, 'w');
        ASSERT_TRUE(fs::create_directories(tree));
    }
    ASSERT_EQ(tree.size(), 150u);
    zt::provider::testing::RunInFreshProcessOver(tree, [&] {
        std::signal(SIGXFSZ, SIG_IGN);
        OpenOnTestReader &on = OpenChangedCard("long-card");
        const std::string card = zt::carrier::guesses::CardOf(on.params());
        // The record of the card, made as a refusal makes it, to be found and damaged.
        const auto store = [&] {
            zt::carrier::guesses::PreparedRecord record;
            ASSERT_EQ(record.Prepare(card, 0x20), "");
            ASSERT_EQ(record.Keep(), "");
        };
        fs::path record;
        store();
        for (const auto &entry : fs::recursive_directory_iterator(tree))
            if (entry.path().parent_path().filename() == "refused_guesses") record = entry.path();
        ASSERT_FALSE(record.empty());
        const fs::path folder = record.parent_path();
        rlimit sizes{};
        ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &sizes), 0);

        const struct {
            const char *name;
            std::function<void()> damage, mend;
            std::string reason;
        } kCases[] = {
            {"a damaged record",
             [&] {
                 store();
                 std::ofstream(record) << "damaged";
             },
             [&] { fs::remove(record); },
             "no PIN is guessed on the card: its record of refused guesses holds something other than a record: " +
                 record.string()},
            {"the folder a file",
             [&] {
                 fs::remove_all(folder);
                 std::ofstream(folder) << "";
             },
             [&] { fs::remove(folder); },
             "no PIN is guessed on the card: its refusal could not be recorded, as the folder of records is not a "
             "folder: " +
                 folder.string()},
            {"the folder open to others",
             [&] {
                 fs::create_directory(folder);
                 fs::permissions(folder, fs::perms::all);
             },
             [&] { fs::permissions(folder, fs::perms::owner_all); },
             "no PIN is guessed on the card: its refusal could not be recorded, as the folder of records is open to "
             "other users: " +
                 folder.string()},
            {"a write the disk refuses",
             [&] {
                 rlimit none = sizes;
                 none.rlim_cur = 0;
                 setrlimit(RLIMIT_FSIZE, &none);
             },
             [&] { setrlimit(RLIMIT_FSIZE, &sizes); },
             "no PIN is guessed on the card: its refusal could not be recorded, as the record cannot be written (" +
                 std::string(std::strerror(EFBIG)) + "): " + folder.string()},
        };
        for (const auto &c : kCases) {
            SCOPED_TRACE(c.name);
            c.damage();
            std::vector<std::string> lines;
            {
                zt::provider::testing::TraceRecorder trace(on.ctx()->provider);
                EXPECT_EQ(PerformAuth(on.ctx(), on.container(), on.params(), 0x20),
                          static_cast<DWORD>(NTE_SILENT_CONTEXT));
                lines = trace.Lines();
            }
            c.mend();
            EXPECT_TRUE(reader().presented.empty());
            EXPECT_EQ(reader().logins[0x20].tries, 3u);
            std::string line;
            for (const std::string &each : lines)
                if (each.find("no PIN is guessed") != std::string::npos) line = each.substr(each.find("no PIN"));
            // Cut inside the path: the whole reason, and the path's start.
            EXPECT_LE(line.size(), 256u);
            EXPECT_EQ(line, c.reason.substr(0, line.size()));
            EXPECT_GT(line.size(), c.reason.find(tree) + 20) << line;
        }
        // With the folder mended, the default is guessed once more: the refusal is recorded this time.
        EXPECT_EQ(PerformAuth(on.ctx(), on.container(), on.params(), 0x20), static_cast<DWORD>(NTE_SILENT_CONTEXT));
        EXPECT_EQ(reader().presented, (std::vector<std::string>{"1234"}));
        EXPECT_TRUE(fs::is_regular_file(record));
    });
}

// The application's window, and the window each carrier saw as its parent while its dialog's callback ran.
void LgApplicationWindow(HANDLE *window) { *window = reinterpret_cast<HANDLE>(0x1); }

TEST_F(LgCarrier, TwoWindowsOnTwoThreadsEachParentTheirOwnDialogs) {
    InstallTestReaders({"lg", "lh"});
    Kinds(false);
    ReaderState("lh").passwordFlags = reader().passwordFlags;
    ReaderState("lh").passwordTypes = reader().passwordTypes;
    ReaderState("lh").passwordInfo = reader().passwordInfo;
    ReaderState("lh").logins = reader().logins;
    std::atomic<int> inside{0};
    struct Side {
        const char *connect;
        uint64_t window;
        HANDLE seen = nullptr;
        DWORD rc = 1;
    } sides[] = {{"lg", 0xA}, {"lh", 0xB}};
    std::vector<std::thread> threads;
    for (Side &side : sides) {
        threads.emplace_back([&side, &inside] {
            OpenOnTestReader on(side.connect);
            ASSERT_EQ(FillConstantAuthParams(on.ctx(), on.container(), on.params()), 0u);
            VTableProvStruc description = zt::provider::testing::TestDescription();
            description.FuncReturnhWnd = LgApplicationWindow;
            on.container()->description = &description;
            // Both callbacks are inside the carrier at once when the parents are looked at.
            ReaderState(side.connect).onLogin = [&] {
                ++inside;
                for (int i = 0; i < 2000 && inside.load() < 2; ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                side.seen = zt::carrier::ParentWindowOf(on.container());
            };
            PWDFKC_CONTEXT *context = nullptr;
            ASSERT_EQ(create_window_context(on.ctx(), on.container(), on.params(), kLgPin, 0, 1, &context), 0u);
            on.params()->state_flags |= STATE_WINDOW_OPEN;
            window_answer answer{};
            answer.type = kLgPin;
            answer.text = "1234";
            answer.length = 5;
            side.rc = kvui_callback_set_password(context, side.window, &answer);
            EXPECT_EQ(zt::carrier::ParentWindowOf(on.container()), reinterpret_cast<HANDLE>(0x1))
                << "the application's window is back after the callback";
            ReaderState(side.connect).onLogin = nullptr;
            on.container()->description = nullptr;
            pthread_mutex_destroy(&context->state->lock);
            rFreeMemory(on.ctx(), context->state, KV_POOL_DATA);
            rFreeMemory(on.ctx(), context, KV_POOL_DATA);
        });
    }
    for (std::thread &thread : threads) thread.join();
    for (const Side &side : sides) {
        EXPECT_EQ(side.rc, 0u) << side.connect;
        EXPECT_EQ(side.seen, reinterpret_cast<HANDLE>(side.window)) << side.connect;
    }
}

TEST_F(LgCarrier, ThePinInformationTellsTheMainKindOrTheRunningWindowsAttempts) {
    reader().passwordFlags |= RDR_PASSWORD_FLAG_DEFAULT_PUK;
    OpenOnTestReader &on = Open();
    on.container()->carrier = on.params();
    on.params()->state_flags |= STATE_NEW;
    DWORD length = 0;
    ASSERT_TRUE(kcar_pin_info(on.ctx(), on.container(), &length, nullptr));
    EXPECT_EQ(length, 16u);
    BYTE info[16] = {};
    length = sizeof info;
    ASSERT_TRUE(kcar_pin_info(on.ctx(), on.container(), &length, info));
    const BYTE expected[16] = {5, 0, 0, 0, 4, 0, 0, 0, 8, 0, 0, 0, kLgPin, 0, 0, 0};
    EXPECT_EQ(std::memcmp(info, expected, sizeof info), 0) << "the carrier's default PIN is still in force";

    // While a window runs, its attempts in the 56-byte form.
    PWDFKC_CONTEXT *context = nullptr;
    ASSERT_EQ(create_window_context(on.ctx(), on.container(), on.params(), kLgPin, 0, 1, &context), 0u);
    on.params()->state_flags |= STATE_WINDOW_OPEN;
    ASSERT_TRUE(kcar_window_pin_set(on.ctx(), on.container(), 1, context, nullptr));
    length = 0;
    ASSERT_TRUE(kcar_pin_info(on.ctx(), on.container(), &length, nullptr));
    EXPECT_EQ(length, 56u);
    window_auth_info auth{};
    length = 55;
    EXPECT_FALSE(kcar_pin_info(on.ctx(), on.container(), &length, reinterpret_cast<BYTE *>(&auth)));
    EXPECT_EQ(rGetLastError(on.ctx()), static_cast<DWORD>(ERROR_MORE_DATA));
    length = sizeof auth;
    ASSERT_TRUE(kcar_pin_info(on.ctx(), on.container(), &length, reinterpret_cast<BYTE *>(&auth)));
    EXPECT_EQ(auth.tries_left, 10u);
    EXPECT_EQ(auth.state, KV_AUTH_MUST_ENTER) << "the PIN is not presented yet";
    ASSERT_TRUE(kcar_window_pin_set(on.ctx(), on.container(), 0, context, nullptr));
    length = 0;
    ASSERT_TRUE(kcar_pin_info(on.ctx(), on.container(), &length, nullptr));
    EXPECT_EQ(length, 16u) << "unlinked, the container answers again";
    on.container()->carrier = nullptr;
    pthread_mutex_destroy(&context->state->lock);
    rFreeMemory(on.ctx(), context->state, KV_POOL_DATA);
    rFreeMemory(on.ctx(), context, KV_POOL_DATA);
}

TEST_F(LgCarrier, AFileTheCarrierGuardsOpensAfterThePinAskedForItsLoginRequest) {
    reader().demandLogin = 0x20;
    OpenOnTestReader &on = Open();
    std::fclose(std::fopen((reader().folder + "/header.key").c_str(), "w"));
    screen_.Enter("1234");
    EXPECT_EQ(car_file_open(on.ctx(), on.container(), on.params(), "r", CARRIER_FILE_HEADER), 0u);
    EXPECT_EQ(screen_.pinAsked.size(), 1u);
    EXPECT_TRUE(reader().logins[0x20].loggedIn);
    car_file_close(on.ctx(), on.container(), on.params());
    // Once logged in, the next open asks nothing.
    EXPECT_EQ(car_file_open(on.ctx(), on.container(), on.params(), "r", CARRIER_FILE_HEADER), 0u);
    EXPECT_EQ(screen_.pinAsked.size(), 1u);
    car_release_reader(on.params());
}

TEST_F(LgCarrier, TheUnblockingWindowRestoresABlockedPinAndEveryKindIsThenChangedInTurn) {
    OpenOnTestReader &on = Open();
    on.container()->carrier = on.params();
    reader().logins[0x20].tries = 0;
    // The unblocking PIN is asked alone until the carrier takes it, then the new PIN twice.
    screen_.Enter("00000000");
    screen_.Enter("87654321");
    screen_.EnterTwice("4321");
    ASSERT_EQ(PerformAuth(on.ctx(), on.container(), on.params(), 0x20), 0u);
    ASSERT_EQ(screen_.pinAsked.size(), 4u);
    EXPECT_EQ(screen_.pinAsked[0].configMode, 3u);
    EXPECT_EQ(screen_.pinAsked[1].which, KV_PIN_CURRENT);
    EXPECT_EQ(screen_.pinAsked[1].unblockTriesLeft, 9u) << "the wrong unblocking PIN spent one of its attempts";
    EXPECT_EQ(screen_.pinAsked[2].which, KV_PIN_NEW);
    EXPECT_EQ(reader().logins[0x20].password, "4321");
    EXPECT_EQ(reader().logins[0x20].tries, 3u) << "the carrier's counter is full again";
    EXPECT_EQ(reader().presented, (std::vector<std::string>{"00000000", "87654321", "87654321", "4321"}))
        << "the unblocking PIN is presented alone, then again to authorise the new one";

    // Every kind the carrier has, the unblocking one first; each under the login the carrier holds.
    screen_.pinAsked.clear();
    screen_.EnterTwice("11223344");
    screen_.EnterTwice("5678");
    ASSERT_EQ(change_every_password_wnd(on.ctx(), on.container(), on.params()), 0u);
    ASSERT_EQ(screen_.pinAsked.size(), 4u);
    EXPECT_EQ(screen_.pinAsked[0].mainType, kLgUnblock);
    EXPECT_EQ(screen_.pinAsked[2].mainType, kLgPin);
    EXPECT_EQ(reader().logins[0x10].password, "11223344");
    EXPECT_EQ(reader().logins[0x20].password, "5678");
    on.container()->carrier = nullptr;
}

}  // namespace

namespace {

TEST_F(LgCarrier, AClearOrRestoreThatTheCarrierHoldsForALoginIsCarriedOutOnceTheUnblockingPinIsIn) {
    for (const bool clear : {true, false}) {
        SCOPED_TRACE(clear ? "tries cleared" : "default login restored");
        Kinds(true);
        reader().logins[0x20] = {"1234", 0, 3, false, "0000"};
        reader().presented.clear();
        OpenOnTestReader &on = Open();
        current_params *p = on.params();
        screen_.pinAsked.clear();
        screen_.Enter("87654321");
        const DWORD rc = clear ? car_clear_tries(on.ctx(), on.container(), p, 0x20)
                               : car_restore_default_login(on.ctx(), on.container(), p);
        EXPECT_EQ(rc, 0u);
        EXPECT_EQ(reader().presented, std::vector<std::string>{"87654321"}) << "one login, then the action";
        EXPECT_EQ(p->post_action, 0u) << "nothing left pending";
        EXPECT_EQ(reader().logins[0x20].tries, 3u);
        EXPECT_EQ(reader().logins[0x20].password, clear ? "1234" : "0000");
        EXPECT_EQ(screen_.pinAsked.size(), 1u) << "the user is asked once";
        LetMyPasswordGo(on.ctx(), p, kLgUnblock);
    }
}

}  // namespace

namespace {

TEST_F(LgCarrier, AWrongUnblockingPinOnACarrierThatFormatsItselfWarnsInAWindowOnce) {
    constexpr DWORD kFormatsItself = 0x400;
    constexpr char kWarning[] = "After more wrong entries the key carrier erases its keys";
    struct Row {
        const char *what;
        DWORD type;
        bool silent;
        DWORD windowAnswer;
        size_t windows;  // after two wrong entries
    } rows[] = {
        {"shown once, then never again", kLgUnblock, false, 0, 1},
        {"a window that could not be shown is tried again", kLgUnblock, false, NTE_FAIL, 2},
        {"a silent container", kLgUnblock, true, 0, 0},
        {"a wrong main PIN", kLgPin, false, 0, 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        Kinds(true);
        OpenOnTestReader &on = Open();
        on.params()->auth_flags |= kFormatsItself;
        on.container()->acquireFlags = row.silent ? KCAR_OPEN_SILENT : 0;
        std::vector<std::string> shown;
        screen_.display = [&](const KV_MESSAGE_RECORD *record) {
            shown.push_back(record->text);
            return row.windowAnswer;
        };
        for (int i = 0; i < 2; ++i)
            EXPECT_EQ(ShowTextPassword(on.ctx(), on.container(), on.params(), row.type, "00000000", 0),
                      static_cast<DWORD>(SCARD_W_WRONG_CHV));
        EXPECT_EQ(shown.size(), row.windows);
        for (const std::string &text : shown) EXPECT_EQ(text, kWarning);
        screen_.display = nullptr;
    }
}

}  // namespace
