// Registration from the configuration store over the reader list: built-in test getters, and one module
// built as a shared library of its own (ZT_TEST_MODULE) loaded through "\config\apppath\".
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <winapi/errors.h>

#include "fake_modules.h"
#include "support/modules.h"
#include "support/rdrlist.h"
#include "support/registry.h"
#include "support/supsys.h"
#include "syslog_capture.h"

namespace {

const char kReaders[] = "\\CONFIG\\KeyDevices\\";

struct Listed {
    std::string nickname;
    std::string connect;  // "" for none
    uint32_t state;
    std::string name;  // registered name
};

std::vector<Listed> listed(TSupSysList_ *list) {
    std::vector<Listed> found;
    TSupSysFind_ *find = nullptr;
    EXPECT_EQ(supsys_find_open(list, &find), 0u);
    TSupSysContext_ *instance = nullptr;
    while (supsys_find_next(find, &instance) == 0) {
        char nickname[SUPSYS_TEXT_BUFFER] = {};
        EXPECT_EQ(supsys_nickname(instance, nickname), 0u);
        found.push_back({nickname, instance->connect ? instance->connect : "", instance->state,
                         instance->registered_name ? instance->registered_name : ""});
        supsys_context_free(instance);
    }
    supsys_find_close(find);
    return found;
}

class Registration : public testing::Test {
protected:
    void SetUp() override {
        fake::reset();
        fake::register_getters();
        clear_configuration();
        // Built-in modules name a library that does not exist: their getters are then found among the
        // symbols already loaded.
        ASSERT_EQ(support_registry_put_string("\\config\\apppath\\builtin", "/nonexistent/libbuiltin.so"), 0u);
    }
    void TearDown() override {
        if (list_ != nullptr) supsys_unregister_all(list_, 1);
        clear_configuration();
    }
    static void clear_configuration() {
        for (const char *key : {"\\CONFIG\\KeyDevices", "\\CONFIG\\KeyCarriers", "\\config\\apppath"})
            support_registry_delete_section(key, nullptr);
    }
    static void module(const std::string &name, const std::string &dll = "builtin") {
        ASSERT_EQ(support_registry_put_string((kReaders + name + "\\DLL").c_str(), dll.c_str()), 0u);
    }
    static void section(const std::string &path) {
        ASSERT_EQ(support_registry_put_section((kReaders + path).c_str()), 0u);
    }
    void start() { ASSERT_EQ(rdr_register_start(&list_), 0u); }

    SyslogCapture syslog_;
    TSupSysList_ *list_ = nullptr;
};

TEST_F(Registration, DefaultAndComConnectsGiveTwoInstancesTheLaterFirst) {
    module("FAKE");
    section("FAKE\\Default");
    section("FAKE\\COM2");
    ASSERT_EQ(support_registry_put_string((std::string(kReaders) + "FAKE\\COM2\\Name").c_str(), "Port two"), 0u);
    start();
    ASSERT_EQ(supsys_register_all(list_), 0u);

    const auto items = listed(list_);
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].connect, "COM2");
    EXPECT_EQ(items[0].name, "Port two");
    EXPECT_EQ(items[0].state, SUPSYS_STATE_CONNECT_VALID);
    EXPECT_EQ(items[1].connect, "");
    EXPECT_EQ(items[1].name, "");
    EXPECT_EQ(fake::behaviour().validated, (std::vector<std::string>{"", "COM2"}));
    EXPECT_EQ(fake::behaviour().ports, (std::vector<uint32_t>{0, 17}));

    // Every reader instance carries the reader list's carrier list.
    TSupSysContext_ *reader = nullptr;
    ASSERT_EQ(supsys_find_nickname(list_, "fake", &reader), 0u);
    EXPECT_EQ(supsys_owner_context(reader), reinterpret_cast<uintptr_t>(list_->list_module.handler_context));
    EXPECT_NE(supsys_owner_context(reader), 0u);
    supsys_context_free(reader);
    ASSERT_EQ(supsys_parse_internal_name(list_, "fake_com2", &reader), 0u);
    EXPECT_STREQ(reader->connect, "COM2");
    supsys_context_free(reader);
    EXPECT_EQ(supsys_parse_internal_name(list_, "fake_com3", &reader), SCARD_E_READER_UNAVAILABLE);
}

TEST_F(Registration, RegisteringAgainReplacesEvenUnderAnEnumeration) {
    module("FAKE");
    section("FAKE\\Default");
    section("FAKE\\COM2");
    start();
    ASSERT_EQ(supsys_register_all(list_), 0u);

    // The enumeration holds the last reference on the first item when the registration replaces it.
    TSupSysFind_ *find = nullptr;
    ASSERT_EQ(supsys_find_open(list_, &find), 0u);
    ASSERT_EQ(supsys_register_all(list_), 0u);
    TSupSysContext_ *instance = nullptr;
    EXPECT_EQ(supsys_find_next(find, &instance), SCARD_E_READER_UNAVAILABLE);
    supsys_find_close(find);

    const auto items = listed(list_);
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].connect, "COM2");
    EXPECT_EQ(items[1].connect, "");

    // An enumeration that stands on an item whose neighbour is replaced goes on with the live items.
    ASSERT_EQ(supsys_find_open(list_, &find), 0u);
    ASSERT_EQ(supsys_find_next(find, &instance), 0u);
    supsys_context_free(instance);
    ASSERT_EQ(supsys_register_all(list_), 0u);
    EXPECT_EQ(supsys_find_next(find, &instance), SCARD_E_READER_UNAVAILABLE);
    supsys_find_close(find);
    EXPECT_EQ(listed(list_).size(), 2u);
}

TEST_F(Registration, StrictAndNonStrict) {
    module("FAKE");
    section("FAKE\\COM1");
    const struct {
        DWORD register_status, valid_status, flags;
        size_t count;
        uint32_t state;
    } cases[] = {
        {0, 0x80100009u, SUPSYS_REGISTER_STRICT, 0, 0},
        {0, 0x80100009u, 0, 1, SUPSYS_STATE_CONNECT_READY},
        {0x80090020u, 0, SUPSYS_REGISTER_STRICT, 0, 0},
        {0x80090020u, 0, 0, 1, SUPSYS_STATE_CONNECT_FAILED},
        {1154, 0, 0, 1, SUPSYS_STATE_CONNECT_UNINIT},
        {0, 0x80100009u, SUPSYS_REGISTER_STRICT | SUPSYS_REGISTER_NO_VALIDATE, 1, SUPSYS_STATE_CONNECT_READY},
    };
    for (const auto &c : cases) {
        fake::behaviour().register_status = c.register_status;
        fake::behaviour().connect_valid_status = c.valid_status;
        TSupSysList_ *list = nullptr;
        ASSERT_EQ(rdr_register_start(&list), 0u);
        ASSERT_EQ(supsys_register_all_ext(list, c.flags), 0u);
        const auto items = listed(list);
        ASSERT_EQ(items.size(), c.count) << c.register_status << " " << c.flags;
        if (c.count == 1) {
            EXPECT_EQ(items[0].state, c.state) << c.register_status << " " << c.flags;
        }
        supsys_unregister_all(list, 1);
    }
}

TEST_F(Registration, EnablingWritesAndDisablingDeletesTheInstanceSection) {
    module("FAKE");
    section("FAKE\\COM2");
    start();
    ASSERT_EQ(supsys_register_all(list_), 0u);
    TSupSysContext_ *reader = nullptr;
    ASSERT_EQ(supsys_find_nickname(list_, "FAKE", &reader), 0u);

    ASSERT_EQ(supsys_enable(reader, "COM3", "Third port", TRUE), 0u);
    EXPECT_STREQ(reader->connect, "COM3");
    EXPECT_STREQ(reader->registered_name, "Third port");
    char name[32];
    DWORD length = sizeof name - 1;
    ASSERT_EQ(support_registry_get_string("\\CONFIG\\KeyDevices\\FAKE\\COM3\\Name", &length, name), 0u);
    EXPECT_STREQ(name, "Third port");

    // A registered name equal to the display name (here the nickname) is not stored.
    ASSERT_EQ(supsys_enable(reader, nullptr, "FAKE", TRUE), 0u);
    EXPECT_EQ(reader->connect, nullptr);
    EXPECT_EQ(reader->registered_name, nullptr);
    EXPECT_EQ(support_registry_test_section("\\CONFIG\\KeyDevices\\FAKE\\Default"), 0u);
    length = sizeof name - 1;
    EXPECT_EQ(support_registry_get_string("\\CONFIG\\KeyDevices\\FAKE\\Default\\Name", &length, name), 2u);

    ASSERT_EQ(supsys_enable(reader, nullptr, nullptr, FALSE), 0u);
    EXPECT_EQ(support_registry_test_section("\\CONFIG\\KeyDevices\\FAKE\\Default"), 2u);
    EXPECT_EQ(support_registry_test_section("\\CONFIG\\KeyDevices\\FAKE\\COM3"), 0u);
    supsys_context_free(reader);

    ASSERT_EQ(supsys_register_all_ext(list_, SUPSYS_REGISTER_STRICT), 0u);
    std::vector<std::string> connects;
    for (const auto &item : listed(list_)) connects.push_back(item.connect);
    EXPECT_EQ(connects, (std::vector<std::string>{"COM3", "COM2"}));
}

TEST_F(Registration, ModulesBelowTheListVersionAreRefused) {
    module("FAKE");
    section("FAKE\\Default");
    fake::behaviour().version = 2;
    start();
    ASSERT_EQ(supsys_register_all(list_), 0u);
    EXPECT_TRUE(listed(list_).empty());
}

TEST_F(Registration, SectionsWithoutDllOrInstancesAreSkipped) {
    section("NODLL\\Default");
    module("EMPTY");
    module("FAKE");
    section("FAKE\\Default");
    start();
    ASSERT_EQ(supsys_register_all(list_), 0u);
    const auto items = listed(list_);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].nickname, "FAKE");
    // Registering every module also takes the module without configured instances.
    ASSERT_EQ(supsys_register_all_ext(list_, SUPSYS_REGISTER_ALL), 0u);
    EXPECT_EQ(listed(list_).size(), 1u);  // the same module and connect replace each other
}

TEST_F(Registration, GettersAreLookedUpInLowerCaseThenAsDefault) {
    module("FaKe");
    section("FaKe\\Default");
    module("PCSC");
    section("PCSC\\COM1");
    start();
    ASSERT_EQ(supsys_register_all(list_), 0u);
    ASSERT_EQ(listed(list_).size(), 1u);  // "pcsc_reader_get_table" is not there, nor a default one

    support_register_builtin_symbol("default_reader_get_table",
                                    reinterpret_cast<void *>(+[] { return fake::plain_table(); }));
    fake::behaviour().nickname = "DEFAULT";
    ASSERT_EQ(supsys_register_all(list_), 0u);
    support_register_builtin_symbol("default_reader_get_table", nullptr);
    const auto items = listed(list_);
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].nickname, "DEFAULT");
    EXPECT_EQ(items[0].connect, "COM1");
}

TEST_F(Registration, ARefreshWithAnUnchangedDeviceSetReturnsAtOnce) {
    module("FAKEGROUP");
    section("FAKEGROUP\\FAKEGROUP\\Default");  // the template of the devices
    fake::behaviour().devices = {"dev1", "dev2"};
    start();
    ASSERT_EQ(supsys_register_all(list_), 0u);
    auto items = listed(list_);
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].nickname, "dev2");
    EXPECT_EQ(items[1].nickname, "dev1");

    // A newly configured module is not looked at while the devices stay the same.
    module("FAKE");
    section("FAKE\\Default");
    ASSERT_EQ(supsys_register_all_ext(list_, SUPSYS_REGISTER_STRICT | SUPSYS_REGISTER_REFRESH), 0u);
    EXPECT_EQ(listed(list_).size(), 2u);

    // A changed device set registers again and sweeps the devices that are gone.
    fake::behaviour().devices = {"dev1", "dev3"};
    ASSERT_EQ(supsys_register_all_ext(list_, SUPSYS_REGISTER_STRICT | SUPSYS_REGISTER_REFRESH), 0u);
    items = listed(list_);
    std::vector<std::string> nicknames;
    for (const auto &item : items) nicknames.push_back(item.nickname);
    std::sort(nicknames.begin(), nicknames.end());
    EXPECT_EQ(nicknames, (std::vector<std::string>{"FAKE", "dev1", "dev3"}));
}

TEST_F(Registration, ARefreshMarksAnInstanceThatIsGoneButStillEnumerated) {
    module("FAKEGROUP");
    section("FAKEGROUP\\FAKEGROUP\\Default");
    fake::behaviour().devices = {"dev1"};
    start();
    ASSERT_EQ(supsys_register_all(list_), 0u);

    TSupSysFind_ *find = nullptr;
    ASSERT_EQ(supsys_find_open(list_, &find), 0u);
    // Without a result the enumeration stays on the match.
    EXPECT_EQ(supsys_find_next(find, nullptr), SCARD_E_READER_UNAVAILABLE);
    fake::behaviour().devices = {"dev2"};
    ASSERT_EQ(supsys_register_all_ext(list_, SUPSYS_REGISTER_STRICT | SUPSYS_REGISTER_REFRESH), 0u);
    // dev1 is only marked while the enumeration stands on it, and is never returned again.
    EXPECT_EQ(list_->items[0]->next->flags & SUPSYS_ITEM_DELETED, SUPSYS_ITEM_DELETED);
    TSupSysContext_ *instance = nullptr;
    EXPECT_EQ(supsys_find_next(find, &instance), SCARD_E_READER_UNAVAILABLE);
    supsys_find_close(find);
    const auto items = listed(list_);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].nickname, "dev2");
    EXPECT_EQ(list_->items[0]->next, nullptr);
}

TEST_F(Registration, AGroupModuleCanStandForItsDevices) {
    module("FAKEGROUP");
    section("FAKEGROUP\\FAKEGROUP\\Default");
    fake::behaviour().devices = {"dev1", "dev2"};
    start();
    ASSERT_EQ(supsys_register_all_ext(list_, SUPSYS_REGISTER_STRICT | SUPSYS_REGISTER_GROUP_SELF), 0u);
    const auto items = listed(list_);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].nickname, "FAKEGROUP");
}

TEST_F(Registration, AStaticGroupRegistersItsConfiguredDevices) {
    module("FAKEGROUP");
    section("FAKEGROUP\\left\\Default");
    section("FAKEGROUP\\right\\COM1");
    fake::behaviour().group_lists_devices = false;
    fake::behaviour().devices = {"unused"};
    start();
    ASSERT_EQ(supsys_register_all(list_), 0u);
    const auto items = listed(list_);
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].nickname, "right");
    EXPECT_EQ(items[0].connect, "COM1");
    EXPECT_EQ(items[1].nickname, "left");
}

TEST_F(Registration, ARefreshOfAnotherListDoesNothing) {
    TSupSysList_ *carriers = nullptr;
    ASSERT_EQ(rdr_media_register_start(&carriers), 0u);
    ASSERT_EQ(supsys_register_all_ext(carriers, SUPSYS_REGISTER_REFRESH), 0u);
    ASSERT_EQ(supsys_register_all(carriers), 0u);  // nothing configured
    supsys_unregister_all(carriers, 1);
}

TEST_F(Registration, AModuleLibraryIsLoadedFromItsConfiguredPath) {
    ASSERT_EQ(support_registry_put_string("\\config\\apppath\\libtestmod.so", ZT_TEST_MODULE), 0u);
    module("TestMod", "libtestmod.so");
    section("TestMod\\COM1");
    start();
    ASSERT_EQ(supsys_register_all(list_), 0u);

    TSupSysContext_ *reader = nullptr;
    ASSERT_EQ(supsys_find_nickname(list_, "TESTMOD", &reader), 0u);
    char unique[64];
    TSupSysStringBlock_ text{sizeof unique - 1, unique};
    ASSERT_EQ(supsys_call(reader, SUPSYS_FUN_UNIQUE_GET, &text), 0u);
    EXPECT_STREQ(unique, "\\CONFIG\\KeyDevices\\TestMod\\COM1");
    EXPECT_EQ(supsys_call(reader, SUPSYS_FUN_FILE_OPEN, nullptr), 50u);
    supsys_context_free(reader);

    void *library = support_load_library_registry("libtestmod.so", 0);
    ASSERT_NE(library, nullptr);
    EXPECT_NE(library, SUPPORT_DEFAULT_LIBRARY);
    EXPECT_NE(support_load_library_getaddr(library, "testmod_reader_get_table"), nullptr);
}

TEST_F(Registration, LibrariesThatCannotBeOpenedLeaveTheSymbolsAlreadyLoaded) {
    EXPECT_EQ(support_load_library_registry("unconfigured", 0), nullptr);
    EXPECT_EQ(support_load_library_registry("builtin", 0), SUPPORT_DEFAULT_LIBRARY);
    EXPECT_EQ(support_load_library_registry("/nonexistent/by-name.so", SUPPORT_LOAD_BY_NAME), SUPPORT_DEFAULT_LIBRARY);
    EXPECT_NE(support_load_library_getaddr(SUPPORT_DEFAULT_LIBRARY, "fake_reader_get_table"), nullptr);
    EXPECT_EQ(support_load_library_getaddr(SUPPORT_DEFAULT_LIBRARY, "absent_reader_get_table"), nullptr);

    // One failed open is one error line, not a retry loop.
    SyslogCapture::clear();
    EXPECT_EQ(support_load_dll("/nonexistent/libbuiltin.so", 0), nullptr);
    const auto lines = SyslogCapture::lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].first, SUPPORT_SYSLOG_ERROR);
    EXPECT_EQ(lines[0].second.rfind("sup_lib ", 0), 0u);
    EXPECT_NE(lines[0].second.find("support_n_dlopen(/nonexistent/libbuiltin.so, 2) = (nil) fail "), std::string::npos)
        << lines[0].second;
}

// The child of a fork gets a loader mutex of its own and can still open libraries.
TEST(Loader, AForkedChildOpensLibraries) {
    ASSERT_NE(support_load_dll(ZT_TEST_MODULE, 0), nullptr);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) _exit(support_load_dll(ZT_TEST_MODULE, SUPPORT_LOAD_LAZY) != nullptr ? 0 : 1);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
