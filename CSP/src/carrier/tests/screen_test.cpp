// The screens as the carrier layer reaches them: the container-selection window's contract against a scripted
// enumeration and responder, and every screen cancelling when nothing can show it.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <winapi/errors.h>

#include "carrier/enumeration.h"
#include "carrier/password_window.h"
#include "screen_script.h"

namespace {

using zt::carrier::testing::ScriptedScreen;

struct Enumeration {
    std::vector<std::pair<std::string, std::string>> containers;  // nickname, name
    DWORD openError = 0;
    DWORD closeError = 0;
    std::vector<std::string> calls{};
    size_t next = 0;
};

DWORD Open(void *data, void **state, DWORD flags) {
    auto *e = static_cast<Enumeration *>(data);
    e->calls.push_back("open " + std::to_string(flags));
    *state = e;
    return e->openError;
}

DWORD Next(void *data, void *state, selectwnd_item *item) {
    auto *e = static_cast<Enumeration *>(data);
    EXPECT_EQ(state, data);
    e->calls.push_back("next");
    if (e->next == e->containers.size()) return 0x80090304u;
    const auto &[nickname, name] = e->containers[e->next++];
    std::strncpy(item->nickname, nickname.c_str(), sizeof item->nickname - 1);
    std::strncpy(item->container_name, name.c_str(), sizeof item->container_name - 1);
    return 0;
}

DWORD Close(void *data, void *) {
    auto *e = static_cast<Enumeration *>(data);
    e->calls.push_back("close");
    return e->closeError;
}

selectwnd_config Config(Enumeration *e) { return {sizeof(selectwnd_config), 0x408, e, Open, Next, Close}; }

static_assert(sizeof(selectwnd_item) == 1538 && offsetof(selectwnd_item, info) == 1536);

TEST(SelectContainer, ListsTheItemsInOrderAndAnswersTheChosenFullName) {
    Enumeration e{{{"FLASH", "first"}, {"HDIMAGE", "second"}, {"FLASH", "third"}}};
    ScriptedScreen screen;
    std::vector<std::string> listed;
    screen.chooseContainer = [&](const std::vector<selectwnd_item> &items, size_t *choice) {
        for (const selectwnd_item &item : items) listed.push_back(item.container_name);
        *choice = 1;
        return true;
    };
    const selectwnd_config config = Config(&e);
    char name[513] = {};
    ASSERT_EQ(KvSelectContainer(&config, name), 0u);
    EXPECT_STREQ(name, "\\\\.\\HDIMAGE\\second");
    EXPECT_EQ(listed, (std::vector<std::string>{"first", "second", "third"}));
    EXPECT_EQ(e.calls, (std::vector<std::string>{"open 1032", "next", "next", "next", "next", "close"}));
}

TEST(SelectContainer, NoChoiceCancelsAndTheEnumerationsErrorsComeBack) {
    ScriptedScreen screen;
    screen.chooseContainer = [](const std::vector<selectwnd_item> &, size_t *) { return false; };
    char name[513] = {};
    Enumeration e{{{"FLASH", "first"}}};
    selectwnd_config config = Config(&e);
    EXPECT_EQ(KvSelectContainer(&config, name), static_cast<DWORD>(SCARD_W_CANCELLED_BY_USER));
    Enumeration failing{{}, NTE_FAIL};
    config = Config(&failing);
    EXPECT_EQ(KvSelectContainer(&config, name), static_cast<DWORD>(NTE_FAIL));
    EXPECT_EQ(failing.calls, (std::vector<std::string>{"open 1032"}));
    Enumeration unclosed{{{"FLASH", "first"}}, 0, ERROR_ACCESS_DENIED};
    config = Config(&unclosed);
    EXPECT_EQ(KvSelectContainer(&config, name), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_STREQ(name, "");
}

TEST(SelectContainer, MissingArgumentsAndNamesTooLongForTheBufferAreRefused) {
    ScriptedScreen screen;
    screen.chooseContainer = [](const std::vector<selectwnd_item> &, size_t *choice) {
        *choice = 0;
        return true;
    };
    Enumeration e{{{std::string(255, 'n'), std::string(255, 'c')}}};
    selectwnd_config config = Config(&e);
    char name[513] = {};
    EXPECT_EQ(KvSelectContainer(nullptr, name), static_cast<DWORD>(E_INVALIDARG));
    EXPECT_EQ(KvSelectContainer(&config, nullptr), static_cast<DWORD>(E_INVALIDARG));
    config.selectwnd_enum_next = nullptr;
    EXPECT_EQ(KvSelectContainer(&config, name), static_cast<DWORD>(E_INVALIDARG));
    EXPECT_TRUE(e.calls.empty());
    config = Config(&e);
    EXPECT_EQ(KvSelectContainer(&config, name), static_cast<DWORD>(ERROR_MORE_DATA));
    EXPECT_STREQ(name, "");
}

DWORD NoAuthInfo(PWDFKC_CONTEXT *, uint64_t, BYTE *) { return 0; }

TEST(Screens, EveryScreenCancelsWithoutAResponder) {
    ScriptedScreen screen;
    const KV_MESSAGE_RECORD message{0, 65001, 3, nullptr, "text", nullptr};
    EXPECT_EQ(KvDisplayMessageEx(&message), static_cast<DWORD>(SCARD_W_CANCELLED_BY_USER));
    EXPECT_EQ(KvDisplayMessageAuto(nullptr, &message), static_cast<DWORD>(SCARD_W_CANCELLED_BY_USER));
    EXPECT_EQ(KvDisplayMessageAuto(nullptr, nullptr), static_cast<DWORD>(E_INVALIDARG));
    Enumeration e{{{"FLASH", "first"}}};
    const selectwnd_config config = Config(&e);
    char name[513] = {};
    EXPECT_EQ(KvSelectContainer(&config, name), static_cast<DWORD>(SCARD_W_CANCELLED_BY_USER));
    EXPECT_EQ(KvSelectReader(nullptr, nullptr), static_cast<DWORD>(E_NOTIMPL));

    auto *context = reinterpret_cast<PWDFKC_CONTEXT *>(&e);
    CRYPTOAPI_PASSWORD_FKC_WND_CONFIG pin{};
    EXPECT_EQ(KvQueryPinEx(context, &pin), static_cast<DWORD>(NTE_INVALID_PARAMETER)) << "no get-auth-info callback";
    pin.get_auth_info = NoAuthInfo;
    EXPECT_EQ(KvQueryPinEx(nullptr, &pin), static_cast<DWORD>(NTE_INVALID_PARAMETER));
    EXPECT_EQ(KvQueryPinEx(context, nullptr), static_cast<DWORD>(NTE_INVALID_PARAMETER));
    EXPECT_EQ(KvQueryPinEx(context, &pin), static_cast<DWORD>(NTE_FAIL));
    EXPECT_EQ(screen.pinAsked.size(), 0u) << "an unknown mode asks nothing";
    pin.mode = 1;
    EXPECT_EQ(KvQueryPinEx(context, &pin), static_cast<DWORD>(SCARD_W_CANCELLED_BY_USER));
    EXPECT_EQ(screen.pinAsked.size(), 1u) << "the user was asked and cancelled";
}

// A carrier behind the dialog's callbacks: its password, the attempts it reports, what it saw.
struct PinCarrier {
    std::string password = "right", unblocking = "puk";
    DWORD left = 3, unblockLeft = 3;
    DWORD changeAnswer = 0;
    bool throwOnSet = false;
    std::vector<std::string> seen;
};
PinCarrier *pinCarrier = nullptr;
constexpr DWORD kUnblockKind = 0x12;

DWORD PinInfo(PWDFKC_CONTEXT *, uint64_t, BYTE *info) {
    auto *out = reinterpret_cast<window_auth_info *>(info);
    *out = {};
    out->tries_left = pinCarrier->left;
    out->unblock_tries_left = pinCarrier->unblockLeft;
    return 0;
}

DWORD PinSet(PWDFKC_CONTEXT *, uint64_t, const window_answer *answer) {
    if (pinCarrier->throwOnSet) throw 1;
    pinCarrier->seen.push_back("set " + std::to_string(answer->type) + " " + answer->text + " " +
                               std::to_string(answer->options));
    if (answer->text == (answer->type == kUnblockKind ? pinCarrier->unblocking : pinCarrier->password)) return 0;
    if (pinCarrier->left > 0) --pinCarrier->left;
    return SCARD_W_WRONG_CHV;
}

DWORD PinChange(PWDFKC_CONTEXT *, uint64_t, const window_answer *answer) {
    std::string line = "change " + std::to_string(answer->type) + " " + answer->text;
    if (answer->old_block != nullptr)
        line += " old " + std::to_string(answer->old_block[0]) + " " +
                reinterpret_cast<const char *>(answer->old_block + 4);
    pinCarrier->seen.push_back(line);
    const DWORD rc = pinCarrier->changeAnswer;
    pinCarrier->changeAnswer = 0;
    return rc;
}

TEST(Screens, ThePasswordDialogAsksAgainWhileAttemptsAreLeft) {
    struct Case {
        const char *name;
        DWORD mode;
        BYTE modeFlags;
        std::vector<std::string> texts;
        DWORD changeAnswer;
        DWORD rc;
        std::vector<std::string> seen;
        std::string modes;  // the dialog's mode at each text asked
    };
    const Case cases[] = {
        {"right at once", 1, 0, {"right"}, 0, 0, {"set 34 right 0"}, "1"},
        {"wrong then right", 1, 0, {"no", "right"}, 0, 0, {"set 34 no 0", "set 34 right 0"}, "11"},
        {"attempts run out", 1, 0, {"a", "b", "c", "d"}, 0, SCARD_W_CHV_BLOCKED,
         {"set 34 a 0", "set 34 b 0", "set 34 c 0"}, "111"},
        // The unblocking PIN is presented alone until the carrier takes it, then goes along with the new one.
        {"out of attempts, then unblocking", 1, 0x02, {"a", "b", "c", "puk", "new", "new"}, 0, 0,
         {"set 34 a 0", "set 34 b 0", "set 34 c 0", "set 18 puk 0", "change 34 new old 18 puk"}, "111333"},
        {"entries that differ are asked again", 2, 0, {"one", "two", "new", "new"}, 0, 0, {"change 34 new"}, "2222"},
        {"a change that needs the old one", 2, 0x01, {"new", "new", "right", "newer", "newer"},
         SCARD_W_CARD_NOT_AUTHENTICATED, 0, {"change 34 new", "set 34 right 0", "change 34 newer old 34 right"},
         "22444"},
        {"cancel", 4, 0, {}, 0, SCARD_W_CANCELLED_BY_USER, {}, "4"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedScreen screen;
        PinCarrier carrier;
        pinCarrier = &carrier;
        carrier.changeAnswer = c.changeAnswer;
        for (const std::string &text : c.texts) screen.Enter(text);
        CRYPTOAPI_PASSWORD_FKC_WND_CONFIG config{};
        config.mode = c.mode;
        config.mode_flags = c.modeFlags;
        config.main_type = 0x22;
        config.unblock_type = kUnblockKind;
        config.get_auth_info = PinInfo;
        config.set_password = PinSet;
        config.set_container = PinChange;
        EXPECT_EQ(KvQueryPinEx(reinterpret_cast<PWDFKC_CONTEXT *>(&carrier), &config), c.rc);
        EXPECT_EQ(carrier.seen, c.seen);
        std::string modes;
        for (const auto &asked : screen.pinAsked) modes += std::to_string(asked.mode);
        EXPECT_EQ(modes, c.modes);
    }
    // The save box takes the user's choice only when it may be changed; an escaping exception is reported.
    ScriptedScreen screen;
    PinCarrier carrier;
    pinCarrier = &carrier;
    CRYPTOAPI_PASSWORD_FKC_WND_CONFIG config{};
    config.mode = 1;
    config.main_type = 0x22;
    config.get_auth_info = PinInfo;
    config.set_password = PinSet;
    config.save_box = 0x01;
    screen.Enter("right", 0x02);
    EXPECT_EQ(KvQueryPinEx(reinterpret_cast<PWDFKC_CONTEXT *>(&carrier), &config), 0u);
    config.save_box = 0x03;
    screen.Enter("right", 0x02);
    EXPECT_EQ(KvQueryPinEx(reinterpret_cast<PWDFKC_CONTEXT *>(&carrier), &config), 0u);
    EXPECT_EQ(carrier.seen, (std::vector<std::string>{"set 34 right 0", "set 34 right 2"}));
    carrier.throwOnSet = true;
    screen.Enter("right");
    EXPECT_EQ(KvQueryPinEx(reinterpret_cast<PWDFKC_CONTEXT *>(&carrier), &config), 0x80040205u);
    pinCarrier = nullptr;
}

}  // namespace
