// Password and PIN changes on a container of the test reader: the change-authentication command's refusals, the
// saving switch, forgetting saved passwords, and a credential changed only after the carrier accepted its
// authoriser.
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <support/registry.h>
#include <support/supsys_ids.h>
#include <winapi/errors.h>

#include "carrier/layer.h"
#include "carrier/open_container.h"
#include "carrier/password_cache.h"
#include "carrier/pin_changes.h"
#include "provider/container_record.h"
#include "provider/provparams_carrier.h"
#include "reader_script.h"

namespace {

using zt::carrier::testing::InstallTestReaders;
using zt::carrier::testing::OpenOnTestReader;

// Kind 2 (a carrier PIN, method 2) is the main credential; kind 1 unblocks it.
class PinChanges : public testing::Test {
protected:
    PinChanges() {
        open_.container()->carrier = open_.params();
        open_.container()->generator = reinterpret_cast<PRSGenerator *>(&generatorStandIn_);
        current_params *p = open_.params();
        p->auth_flags = 0x02 | 0x04 | 0x20;
        for (const auto &[kind, type] : {std::pair{0x20u, 0x22u}, std::pair{0x10u, 0x12u}}) {
            p->auth_params[KCAR_AUTH_INDEX(kind)].auth_type = type;
            p->auth_params[KCAR_AUTH_INDEX(kind)].max_length = 16;
        }
        p->auth_positions = 2 << 2 | 2 << 4;
    }
    ~PinChanges() override {
        LetMyPasswordGo(open_.ctx(), open_.params(), 0x22);
        open_.container()->carrier = nullptr;
        open_.container()->generator = nullptr;
    }
    std::string Answer(BOOL ok) {
        if (ok) return "0";
        char code[16];
        std::snprintf(code, sizeof code, "%X", rGetLastError(open_.ctx()));
        return code;
    }
    kcar_password *Password(DWORD kind, const char *text) {
        kcar_password *made = nullptr;
        EXPECT_EQ(CreateNewPassword(open_.ctx(), open_.params(), kind, text, &made), 0u);
        return made;
    }

    bool installed_ = (InstallTestReaders({"pins"}), true);
    OpenOnTestReader open_{"pins", "changed"};
    int generatorStandIn_ = 0;
};

TEST_F(PinChanges, TheCommandIsRefusedBeforeAnyCarrierCallForMissingPartsAndUnsupportedOperations) {
    struct Row {
        const char *what;
        BYTE operation, target, authoriser;
        DWORD authFlags;
        DWORD acquireFlags;
        const char *answer;
    } rows[] = {
        {"a kind number above 5", KCAR_AUTH_SET, 6, 0, 0, 0, "8009000A"},
        {"a kind the container lacks", KCAR_AUTH_SET, 4, 0, 0, 0, "8009000A"},
        {"an authoriser the container lacks", KCAR_AUTH_SET, 0, 5, 0, 0, "8009000A"},
        {"a login without authoriser", KCAR_AUTH_SET, 0, 0, 0, 0, "8009000A"},
        {"forgetting without authoriser", KCAR_AUTH_FORGET, 0, 0, 0, 0, "8009000A"},
        {"clearing tries on a carrier that cannot", KCAR_AUTH_CLEAR_TRIES, 0, 0, 0, 0, "80100022"},
        {"restoring the login on a carrier that cannot", KCAR_AUTH_RESTORE_LOGIN, 0, 0, 0, 0, "80100022"},
        {"restoring a kind other than 2", KCAR_AUTH_RESTORE_LOGIN, 0, 0, 0x4000, 0, "8009000A"},
        {"an unknown operation", 0xF7, 0, 0, 0, 0, "57"},
        {"a verify-only container", KCAR_AUTH_SET, 2, 0, 0, 0xF0000000u, "8009001A"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        kcar_change_auth_command command{};
        command.operation = row.operation;
        command.target = row.target;
        command.authoriser = row.authoriser;
        open_.params()->auth_flags = (0x02 | 0x04 | 0x20) | row.authFlags;
        open_.container()->acquireFlags = row.acquireFlags;
        open_.reader().log.clear();
        EXPECT_EQ(Answer(kcar_change_auth(open_.ctx(), open_.container(), &command, 0)), row.answer);
        EXPECT_EQ(open_.ids(), "") << "nothing reaches the carrier";
    }
    open_.container()->acquireFlags = 0;
    EXPECT_EQ(Answer(kcar_change_auth(open_.ctx(), open_.container(), nullptr, 0)), "8009000A");
    _CRYPT_CONTAINER_ none{};
    kcar_change_auth_command command{};
    EXPECT_EQ(Answer(kcar_change_auth(open_.ctx(), &none, &command, 0)), "8009000A");
}

TEST_F(PinChanges, APinIsChangedOnlyOnceTheCarrierAcceptedItsAuthoriser) {
    // A silent open on a carrier that never asked for a login: the change is refused before any change call.
    open_.container()->acquireFlags = KCAR_OPEN_SILENT;
    kcar_password *fresh = Password(0x20, "new-pin");
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(ChangeAuthenthification(open_.ctx(), open_.container(), open_.params(), 0, nullptr, fresh),
              DWORD{SCARD_W_CARD_NOT_AUTHENTICATED});
    EXPECT_EQ(open_.ids().find("change"), std::string::npos) << open_.calls();
    kcar_password *cached = nullptr;
    GetMyPassword(open_.ctx(), open_.container(), open_.params(), 0x22, &cached);
    EXPECT_EQ(cached, nullptr) << "a refused change keeps nothing";

    // A cached old password that differs from the one given is a wrong PIN, compared over the whole text area.
    kcar_password *old = Password(0x20, "old-pin");
    ASSERT_EQ(SetMyPassword(open_.ctx(), open_.container(), open_.params(), old), 0u);
    kcar_password *claimed = Password(0x20, "old-pio");
    open_.reader().log.clear();
    EXPECT_EQ(ChangeSimpleWithAuthentication(open_.ctx(), open_.container(), open_.params(), fresh, claimed),
              DWORD{SCARD_W_WRONG_CHV});
    EXPECT_EQ(open_.ids(), "");
    for (kcar_password *p : {fresh, old, claimed}) DeletePassword(open_.ctx(), p);
}

TEST_F(PinChanges, SavingPasswordsCannotBeSwitchedOnAgainAndAVerifyContextMayKeepTheSavedOnes) {
    EXPECT_EQ(Answer(kcar_set_disable_passwords(open_.ctx(), open_.container(), nullptr, 1)), "0");
    EXPECT_EQ(Answer(kcar_set_disable_passwords(open_.ctx(), open_.container(), nullptr, 0)), "80090010");
    EXPECT_EQ(open_.params()->disable_saved_passwords, 1u);
    EXPECT_EQ(Answer(kcar_change_pin_enc(open_.ctx(), open_.container(), open_.params(), 0)), "8010002A")
        << "a container cannot protect itself";

    const char *saved = "\\local\\KeyDevices\\passwords\\TESTCARRIER\\passwd";
    ASSERT_EQ(support_registry_put_string(saved, "kept"), 0u);
    open_.container()->acquireFlags = 0xF0000000u;
    EXPECT_EQ(Answer(kcar_clear_passwd(open_.ctx(), open_.container(), nullptr, 0x2000)), "0");
    char value[16] = {};
    DWORD length = sizeof value;
    EXPECT_EQ(support_registry_get_string(saved, &length, value), 0u) << "0x2000 keeps the saved passwords";
    EXPECT_EQ(Answer(kcar_clear_passwd(open_.ctx(), open_.container(), nullptr, 0)), "0");
    length = sizeof value;
    EXPECT_NE(support_registry_get_string(saved, &length, value), 0u);
    open_.container()->acquireFlags = 0;
}

TEST_F(PinChanges, CommandsNamingKindsLogInChangeOrRefuseAsTheirTextsAndFlagsAllow) {
    const std::string tooLong(161, 'a');
    struct Row {
        const char *what;
        BYTE operation, target;
        std::string targetText;
        BYTE authoriser;
        std::string authoriserText;
        DWORD flags;
        DWORD readerFailure;  // a scripted answer of the reader's change call (0: none)
        const char *answer;
        std::vector<std::string> presented;
        const char *pinAfter;
    } rows[] = {
        {"only the authoriser: a login", KCAR_AUTH_SET, 0, "", 2, "1234", 0, 0, "0", {"1234"}, "1234"},
        {"a login with a wrong PIN", KCAR_AUTH_SET, 0, "", 2, "9999", 0, 0, "8010006B", {"9999"}, "1234"},
        {"a new PIN of 161 bytes", KCAR_AUTH_SET, 2, tooLong, 2, "1234", 0, 0, "57", {}, "1234"},
        {"an authorising PIN of 161 bytes", KCAR_AUTH_SET, 2, "5678", 2, tooLong, 0, 0, "8010002A", {}, "1234"},
        {"a new PIN outside printable ASCII", KCAR_AUTH_SET, 2, "56\t8", 2, "1234", 0, 0, "8010002A", {}, "1234"},
        {"caller flags with the unblocking kind",
         KCAR_AUTH_SET,
         0,
         "",
         1,
         "87654321",
         0x1000,
         0,
         "80090009",
         {},
         "1234"},
        {"a change under the PIN", KCAR_AUTH_SET, 2, "5678", 2, "1234", 0, 0, "0", {"1234", "5678"}, "5678"},
        {"a change the carrier does not support",
         KCAR_AUTH_SET,
         2,
         "5678",
         2,
         "1234",
         0,
         ERROR_NOT_SUPPORTED,
         "80100022",
         {"1234"},
         "1234"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        open_.reader().logins[0x20] = {"1234", 3, 3, false, ""};
        open_.reader().logins[0x10] = {"87654321", 10, 10, false, ""};
        open_.reader().unblockingKind = 0x10;
        open_.reader().presented.clear();
        open_.reader().answers.clear();
        if (row.readerFailure != 0) open_.reader().answers[SUPSYS_FUN_CHANGE_PIN].push_back(row.readerFailure);
        LetMyPasswordGo(open_.ctx(), open_.params(), 0x22);
        kcar_change_auth_command command{};
        command.operation = row.operation;
        command.target = row.target;
        command.authoriser = row.authoriser;
        std::memcpy(command.target_password, row.targetText.data(), row.targetText.size());
        std::memcpy(command.authoriser_password, row.authoriserText.data(), row.authoriserText.size());
        EXPECT_EQ(Answer(kcar_change_auth(open_.ctx(), open_.container(), &command, row.flags)), row.answer)
            << open_.calls();
        EXPECT_EQ(open_.reader().presented, row.presented);
        EXPECT_EQ(open_.reader().logins[0x20].password, row.pinAfter);
    }
}

TEST_F(PinChanges, ForgettingTheMainKindDropsItsUnmaskedKeysAndForgettingAnotherKeepsThem) {
    for (const auto &[authoriser, keysKept] : {std::pair{BYTE{2}, false}, std::pair{BYTE{1}, true}}) {
        SCOPED_TRACE(authoriser);
        const DWORD type = authoriser == 2 ? 0x22 : 0x12;
        kcar_password *password = Password(authoriser * 0x10, "remembered");
        ASSERT_EQ(SetMyPassword(open_.ctx(), open_.container(), open_.params(), password), 0u);
        DeletePassword(open_.ctx(), password);
        for (carrier_key_slot &slot : open_.params()->keys) slot.unmasked = 1;
        kcar_change_auth_command command{};
        command.operation = KCAR_AUTH_FORGET;
        command.authoriser = authoriser;
        EXPECT_EQ(Answer(kcar_change_auth(open_.ctx(), open_.container(), &command, 0)), "0");
        for (const carrier_key_slot &slot : open_.params()->keys) EXPECT_EQ(slot.unmasked != 0, keysKept);
        kcar_password *cached = nullptr;
        GetMyPassword(open_.ctx(), open_.container(), open_.params(), type, &cached);
        EXPECT_EQ(cached, nullptr) << "the named kind's password is forgotten";
        for (carrier_key_slot &slot : open_.params()->keys) slot.unmasked = 0;
    }
}

TEST_F(PinChanges, OnACardThatNeverDemandsALoginEachChangeLogsInFirstAndASilentOneIsRefused) {
    // The card would take each of these calls without a login: the engine authenticates the user itself first.
    struct Row {
        const char *what;
        BYTE operation;  // 0: a PIN record change
        DWORD authFlags;
        DWORD authorisingKind;
        const char *authorising;
        uint32_t changeCall;
    } rows[] = {
        {"a PIN record's new text", 0, 0, 0x20, "1234", SUPSYS_FUN_CHANGE_PIN},
        {"a new PIN without authoriser", KCAR_AUTH_SET, 0, 0x20, "1234", SUPSYS_FUN_CHANGE_PIN},
        {"tries cleared", KCAR_AUTH_CLEAR_TRIES, 0x1000, 0x10, "87654321", SUPSYS_FUN_CLEAR_TRIES},
        {"the login restored", KCAR_AUTH_RESTORE_LOGIN, 0x4000, 0x10, "87654321", SUPSYS_FUN_RESET_DEFAULT_PIN},
    };
    test_reader::State &card = open_.reader();
    card.loginFreeCard = true;
    for (const bool silent : {false, true}) {
        for (const Row &row : rows) {
            SCOPED_TRACE(std::string(row.what) + (silent ? ", silent" : ""));
            card.logins[0x20] = {"1234", 3, 2, false, "0000"};
            card.logins[0x10] = {"87654321", 10, 10, false, ""};
            card.unblockingKind = 0x10;
            card.presented.clear();
            card.log.clear();
            open_.params()->auth_flags = (0x02 | 0x04 | 0x20) | row.authFlags;
            open_.container()->acquireFlags = silent ? KCAR_OPEN_SILENT : 0;
            for (const DWORD type : {0x22u, 0x12u}) LetMyPasswordGo(open_.ctx(), open_.params(), type);
            if (!silent) {
                kcar_password *cached = Password(row.authorisingKind, row.authorising);
                ASSERT_EQ(SetMyPassword(open_.ctx(), open_.container(), open_.params(), cached), 0u);
                DeletePassword(open_.ctx(), cached);
            }
            BOOL done;
            if (row.operation == 0) {
                KvCPinRecord record{};
                record.kind = KVC_PIN_TEXT;
                record.u.pin = "5678";
                done = kcar_change_pin(open_.ctx(), open_.container(), &record, 0);
            } else {
                kcar_change_auth_command command{};
                command.operation = row.operation;
                command.target = 2;
                if (row.operation == KCAR_AUTH_SET) std::memcpy(command.target_password, "5678", 4);
                done = kcar_change_auth(open_.ctx(), open_.container(), &command, 0);
            }
            const std::string ids = open_.ids();
            char changeId[8], loginId[8];
            std::snprintf(changeId, sizeof changeId, "%04X", row.changeCall);
            std::snprintf(loginId, sizeof loginId, "%04X", SUPSYS_FUN_LOGIN);
            if (silent) {
                EXPECT_EQ(Answer(done), "8010006F");
                EXPECT_EQ(ids.find(changeId), std::string::npos) << ids;
                EXPECT_TRUE(card.presented.empty());
                continue;
            }
            EXPECT_EQ(Answer(done), "0") << open_.calls();
            ASSERT_FALSE(card.presented.empty());
            EXPECT_EQ(card.presented[0], row.authorising) << "the login comes first";
            const size_t login = ids.find(loginId), change = ids.find(changeId);
            EXPECT_NE(change, std::string::npos) << ids;
            EXPECT_LT(login, change) << ids;
        }
    }
    open_.container()->acquireFlags = 0;
}

}  // namespace
