// The screens as the carrier layer reaches them: the container-selection window's contract against a scripted
// enumeration and responder, and every screen cancelling when nothing can show it.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <winapi/errors.h>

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
    EXPECT_EQ(KvQueryPinEx(context, &pin), static_cast<DWORD>(SCARD_W_CANCELLED_BY_USER));
    int asked = 0;
    screen.queryPin = [&](PWDFKC_CONTEXT *given, const CRYPTOAPI_PASSWORD_FKC_WND_CONFIG *config) {
        EXPECT_EQ(given, context);
        EXPECT_EQ(config, &pin);
        ++asked;
        return DWORD{0};
    };
    EXPECT_EQ(KvQueryPinEx(context, &pin), 0u);
    EXPECT_EQ(asked, 1);
}

}  // namespace
