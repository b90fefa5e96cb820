// The dispatcher over hand-made module tables: dispatch, names, flags, instances and the list modules.
#include <string.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <winapi/errors.h>

#include "fake_modules.h"
#include "support/modules.h"
#include "support/registry.h"
#include "support/rdrlist.h"
#include "support/supsys.h"

namespace {

// What the handlers below saw last.
struct Seen {
    void *context = nullptr;
    TSupSysWrapperBlock_ wrapped{};
    int calls = 0;
} seen;

DWORD record(void *context, void *) {
    seen.context = context;
    ++seen.calls;
    return 7;
}

DWORD throw_runtime(void *, void *block) {
    *static_cast<int *>(block) = 42;
    throw std::runtime_error("module failure");
}

DWORD throw_anything(void *, void *) { throw 5; }

DWORD wrapper(void *context, void *block) {
    seen.context = context;
    seen.wrapped = *static_cast<TSupSysWrapperBlock_ *>(block);
    return 0x1234;
}

template <size_t N>
TSupSysContext_ instance_over(const TSupSysFunction_ (&functions)[N], TSupSysFunctionTable_ &table) {
    table = {N, functions};
    TSupSysContext_ instance{};
    instance.table = &table;
    instance.handler_context = &seen;
    return instance;
}

TEST(Dispatch, FindsHandlersByBinarySearchAndPassesTheHandlerContext) {
    static constexpr TSupSysFunction_ functions[] = {
        {0x0001, record}, {0x0008, record}, {0x1000, record}, {0x2307, record}, {0x7310, record},
    };
    TSupSysFunctionTable_ table;
    TSupSysContext_ instance = instance_over(functions, table);
    for (const auto &entry : functions) {
        seen = {};
        EXPECT_EQ(supsys_call(&instance, static_cast<DWORD>(entry.id), nullptr), 7u) << entry.id;
        EXPECT_EQ(seen.context, &seen);
        EXPECT_EQ(supsys_fun(&instance, static_cast<DWORD>(entry.id)), 0u);
    }
    for (DWORD missing : {0x0000u, 0x0002u, 0x2306u, 0x7311u, 0x7FFFu}) {
        EXPECT_EQ(supsys_call(&instance, missing, nullptr), 50u) << missing;
        EXPECT_EQ(supsys_fun(&instance, missing), 50u);
    }
    EXPECT_EQ(supsys_call(nullptr, 1, nullptr), 87u);
}

TEST(Dispatch, ExceptionsFromHandlersBecomeModuleFailures) {
    static constexpr TSupSysFunction_ functions[] = {{0x0001, throw_runtime}, {0x0002, throw_anything}};
    TSupSysFunctionTable_ table;
    TSupSysContext_ instance = instance_over(functions, table);
    int block = 0;
    EXPECT_EQ(supsys_call(&instance, 0x0001, &block), NTE_PROVIDER_DLL_FAIL);
    EXPECT_EQ(block, 42);  // left as the handler left it
    EXPECT_EQ(supsys_call(&instance, 0x0002, nullptr), NTE_PROVIDER_DLL_FAIL);
}

TEST(Dispatch, TheWrapperReceivesEveryCallWithTheHandlerOrNull) {
    static constexpr TSupSysFunction_ functions[] = {{0x0001, record}, {SUPSYS_FUN_CALL_WRAPPER, wrapper}};
    TSupSysFunctionTable_ table;
    TSupSysContext_ instance = instance_over(functions, table);
    int block = 0;
    seen = {};
    EXPECT_EQ(supsys_call(&instance, 0x5302, &block), 0x1234u);
    EXPECT_EQ(seen.wrapped.id, 0x5302u);
    EXPECT_EQ(seen.wrapped.handler, nullptr);
    EXPECT_EQ(seen.wrapped.block, &block);
    EXPECT_EQ(seen.context, &seen);

    EXPECT_EQ(supsys_call(&instance, 0x0001, &block), 0x1234u);
    EXPECT_EQ(seen.wrapped.handler, &record);
    EXPECT_EQ(seen.calls, 0);  // the wrapper decides whether to call it
    // Asking for the table entry does not go through the wrapper.
    EXPECT_EQ(supsys_fun(&instance, 0x5302), 50u);
}

TEST(Connect, StandardPorts) {
    const struct {
        const char *connect;
        DWORD result;
        DWORD port;
    } cases[] = {
        {"COM1", 0, 16}, {"com3", 0, 18}, {"COM2", 0, 17}, {"LPT4xyz", 0, 35}, {"lpt1", 0, 32},
        {"COM5", 87, 0}, {"COM0", 87, 0}, {"COM", 87, 0},  {"USB1", 87, 0},    {"", 87, 0},
    };
    for (const auto &c : cases) {
        DWORD port = 0;
        EXPECT_EQ(supsys_connect2standart(&port, c.connect), c.result) << c.connect;
        if (c.result == 0) {
            EXPECT_EQ(port, c.port) << c.connect;
        }
    }
    DWORD port = 0;
    EXPECT_EQ(supsys_connect2standart(&port, nullptr), 87u);
}

// A module that answers names and flags as a test sets them.
struct Answers {
    std::string name = "Reader";  // six characters
    std::string nickname = "NICK";
    size_t flag_bits = 6;
    BYTE flags = 0xFF;
} answers;

DWORD answer_name(void *, void *block) {
    auto *text = static_cast<TSupSysStringBlock_ *>(block);
    if (text->buffer != nullptr) {
        const size_t copied = std::min<size_t>(text->length, answers.name.size());
        memcpy(text->buffer, answers.name.data(), copied);
        text->buffer[copied] = '\0';
    }
    text->length = answers.name.size();
    return 0;
}

DWORD answer_nickname(void *, void *block) {
    strcpy(static_cast<char *>(block), answers.nickname.c_str());
    return 0;
}

DWORD answer_flags(void *, void *block) {
    auto *flags = static_cast<TSupSysFlagBlock_ *>(block);
    if (flags->count > 0) flags->bits[0] = answers.flags;
    flags->count = answers.flag_bits;
    return 0;
}

DWORD answer_connect(void *, void *) { return 0; }

DWORD answer_instance(void *, void *block) {
    *static_cast<TSupportResource_ **>(block) = fake::resource();
    return 0;
}

constexpr TSupSysFunction_ named_functions[] = {
    {SUPSYS_FUN_INFO_NICKNAME, answer_nickname}, {SUPSYS_FUN_INFO_NAME, answer_name},
    {SUPSYS_FUN_INFO_INSTANCE, answer_instance}, {SUPSYS_FUN_INFO_FLAGS, answer_flags},
    {SUPSYS_FUN_CONNECT, answer_connect},
};
const TSupSysFunctionTable_ named_table = {std::size(named_functions), named_functions};

TSupSysContext_ named_instance() {
    answers = {};
    TSupSysContext_ instance{};
    instance.table = &named_table;
    return instance;
}

TEST(Names, DefaultRegisterNameJoinsNameAndConnect) {
    TSupSysContext_ instance = named_instance();
    size_t length = 0;
    ASSERT_EQ(supsys_default_register_name(&instance, &length, nullptr, "COM2"), 0u);
    EXPECT_EQ(length, 12u);
    char buffer[13];
    length = 12;
    ASSERT_EQ(supsys_default_register_name(&instance, &length, buffer, "COM2"), 0u);
    EXPECT_STREQ(buffer, "Reader, COM2");
    // A short capacity cuts the text, clears the byte at the capacity and still reports the whole length.
    length = 4;
    memset(buffer, 'x', sizeof buffer);
    ASSERT_EQ(supsys_default_register_name(&instance, &length, buffer, "COM2"), 0u);
    EXPECT_STREQ(buffer, "Read");
    EXPECT_EQ(length, 12u);

    length = sizeof buffer - 1;
    ASSERT_EQ(support_default_internal_register_name(&instance, &length, buffer, "COM2"), 0u);
    EXPECT_STREQ(buffer, "NICK_COM2");
    EXPECT_EQ(length, 9u);
    length = sizeof buffer - 1;
    ASSERT_EQ(support_default_internal_register_name(&instance, &length, buffer, nullptr), 0u);
    EXPECT_STREQ(buffer, "NICK");
}

TEST(Names, RegisterNameFallsBackToTheDefaultName) {
    TSupSysContext_ instance = named_instance();
    char connect[] = "LPT1";
    instance.connect = connect;
    char buffer[32];
    size_t length = sizeof buffer - 1;
    ASSERT_EQ(supsys_register_name(&instance, &length, buffer), 0u);
    EXPECT_STREQ(buffer, "Reader, LPT1");
    char registered[] = "My reader";
    instance.registered_name = registered;
    length = sizeof buffer - 1;
    ASSERT_EQ(supsys_register_name(&instance, &length, buffer), 0u);
    EXPECT_STREQ(buffer, "My reader");
}

TEST(Names, ModuleWithoutNameOrCatalogueIsNamedByItsNickname) {
    static constexpr TSupSysFunction_ functions[] = {{SUPSYS_FUN_INFO_NICKNAME, answer_nickname},
                                                     {SUPSYS_FUN_INFO_INSTANCE, answer_instance}};
    const TSupSysFunctionTable_ table = {2, functions};
    answers = {};
    TSupSysContext_ instance{};
    instance.table = &table;
    char buffer[8];
    size_t length = 7;
    ASSERT_EQ(supsys_name(&instance, &length, buffer), 0u);
    EXPECT_STREQ(buffer, "NICK");
    EXPECT_EQ(length, 4u);
}

TEST(Names, CatalogueNumbersComeFromTheBuiltInRows) {
    TSupSysContext_ instance = named_instance();
    DWORD number = 0;
    EXPECT_EQ(supsys_get_ids(&instance, SUPSYS_KIND_TEXT, 4, &number), 0u);
    EXPECT_EQ(number, 0x1004u);
    EXPECT_EQ(supsys_get_ids(&instance, SUPSYS_KIND_EXTRA_ICON, 2, &number), 0u);
    EXPECT_EQ(number, 0x1022u);
    EXPECT_EQ(supsys_get_ids(&instance, SUPSYS_KIND_TEXT, 6, &number), 50u);  // no built-in applet term
    EXPECT_EQ(supsys_get_ids(&instance, 0x400, 2, &number), 50u);
    // The support library's own catalogue stands for a null descriptor; a missing text is 4316 there.
    char text[SUPSYS_TEXT_BUFFER];
    size_t text_length = 3;
    ASSERT_EQ(support_resource_string(nullptr, 0x1001, text, &text_length), 0u);
    EXPECT_GT(text_length, 0u);
    EXPECT_LE(strlen(text), 3u);
    EXPECT_EQ(support_resource_string(nullptr, 0x7FFF, text, &text_length), 4316u);
    // A module whose catalogue lacks the text has none.
    char buffer[SUPSYS_TEXT_BUFFER];
    size_t length = SUPSYS_TEXT_BUFFER - 1;
    EXPECT_EQ(supsys_get_string(&instance, SUPSYS_KIND_TEXT, 4, &length, buffer), 50u);
}

// The length given is the buffer's size: every size from none to more than enough, in a heap block of exactly that
// size (a sanitizer build sees a byte past it) and in one with a marker byte after it (any build sees it).
TEST(Names, ACatalogueTextStaysInsideTheBufferItIsGiven) {
    size_t whole = 0;
    ASSERT_EQ(support_resource_string(nullptr, 0x1001, nullptr, &whole), 0u);
    ASSERT_GT(whole, 3u);
    std::string text(whole + 1, '\0');
    size_t size = text.size();
    ASSERT_EQ(support_resource_string(nullptr, 0x1001, text.data(), &size), 0u);
    text.resize(whole);
    for (size_t given : {size_t{0}, size_t{1}, size_t{3}, whole, whole + 1}) {
        SCOPED_TRACE(given);
        std::unique_ptr<char[]> exact(new char[given]);
        size_t length = given;
        ASSERT_EQ(support_resource_string(nullptr, 0x1001, exact.get(), &length), 0u);
        EXPECT_EQ(length, whole) << "the whole text's length, also when it was cut";
        std::vector<char> marked(given + 1, '#');
        length = given;
        ASSERT_EQ(support_resource_string(nullptr, 0x1001, marked.data(), &length), 0u);
        EXPECT_EQ(marked[given], '#');
        if (given > 0) {
            EXPECT_EQ(std::string(marked.data()), text.substr(0, given - 1));
        }
    }
}

TEST(Names, CompanyFromConfigurationModuleOrCatalogue) {
    TSupSysContext_ instance = named_instance();
    char buffer[64];
    size_t length = sizeof buffer - 1;
    ASSERT_EQ(supsys_company(&instance, &length, buffer), 0u);
    EXPECT_STREQ(buffer, "Fake Modules Ltd");
    ASSERT_EQ(support_registry_put_string("\\CONFIG\\KeyCarriers\\NICK\\Producer", "Configured Producer"), 0u);
    length = sizeof buffer - 1;
    ASSERT_EQ(supsys_company(&instance, &length, buffer), 0u);
    EXPECT_STREQ(buffer, "Configured Producer");
    support_registry_delete_section("\\CONFIG\\KeyCarriers\\NICK", nullptr);
    // The support library's own descriptor stands for modules without one.
    length = sizeof buffer - 1;
    ASSERT_EQ(support_resource_company(nullptr, buffer, &length), 0u);
    EXPECT_STREQ(buffer, "UNDEFINED");
}

TEST(Flags, BitsAreTakenOnlyWhenTheModuleKnowsThem) {
    TSupSysContext_ instance = named_instance();
    BOOL result = TRUE;
    EXPECT_EQ(supsys_flag(&instance, 1, 63, &result), NTE_FAIL);
    EXPECT_EQ(result, FALSE);
    result = TRUE;
    EXPECT_EQ(supsys_flag(&instance, 1, 62, &result), 0u);  // the module reports 6 bits
    EXPECT_EQ(result, FALSE);
    EXPECT_EQ(supsys_flag_ex(&instance, 1, 62, TRUE, &result), 0u);
    EXPECT_EQ(result, TRUE);
    answers.flags = 0x04;  // bit 5
    EXPECT_EQ(supsys_flag(&instance, 1, 5, &result), 0u);
    EXPECT_EQ(result, TRUE);
    EXPECT_EQ(supsys_flag(&instance, 1, 4, &result), 0u);
    EXPECT_EQ(result, FALSE);

    static constexpr TSupSysFunction_ none[] = {{SUPSYS_FUN_INFO_NICKNAME, answer_nickname}};
    const TSupSysFunctionTable_ table = {1, none};
    TSupSysContext_ without{};
    without.table = &table;
    EXPECT_EQ(supsys_flag_ex(&without, 1, 3, TRUE, &result), 0u);
    EXPECT_EQ(result, TRUE);
    BYTE bits[2] = {0xFF, 0xFF};
    size_t count = 16;
    EXPECT_EQ(supsys_flags(&without, 1, &count, bits), 0u);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(bits[0] | bits[1], 0);
}

TEST(Instances, ADuplicateOfAConnectedInstanceIsNotConnected) {
    TSupSysContext_ instance = named_instance();
    char connect[] = "COM1";
    instance.connect = connect;
    instance.atr_length = 3;
    memcpy(instance.atr, "\x3B\x02\x14", 3);
    ASSERT_EQ(supsys_connect(&instance), 0u);
    EXPECT_EQ(instance.state, SUPSYS_STATE_CONNECTED);
    TSupSysContext_ *copy = nullptr;
    ASSERT_EQ(supsys_context_dup(&instance, &copy), 0u);
    EXPECT_EQ(copy->state, SUPSYS_STATE_CONNECT_VALID);
    EXPECT_STREQ(copy->connect, "COM1");
    EXPECT_NE(copy->connect, instance.connect);
    BYTE atr[2];
    size_t length = sizeof atr;
    EXPECT_EQ(supsys_atr_current(copy, atr, &length), 234u);
    EXPECT_EQ(length, 3u);
    EXPECT_EQ(supsys_mask_current(copy, atr, &length), 2u);
    EXPECT_EQ(supsys_context_free(copy), 0u);
    EXPECT_EQ(supsys_context_free(nullptr), 0u);
}

TEST(Icons, NoIconObjectsExistOnThisPlatform) {
    TSupSysContext_ instance = named_instance();
    HANDLE icon = nullptr;
    // The catalogue gives no icon object, which the handle conversion refuses.
    EXPECT_EQ(supsys_icon(&instance, &icon), 87u);
    HANDLE icons[5] = {};
    EXPECT_EQ(supsys_icons(&instance, icons, 4), NTE_PROVIDER_DLL_FAIL);
    EXPECT_EQ(supsys_icons(&instance, icons, 5), 0u);
    for (HANDLE each : icons) EXPECT_EQ(each, nullptr);
}

TEST(Checksum, LowerCaseCrc16OfEveryString) {
    uint16_t lower = 0, upper = 0;
    CRC16l("abc\0", &lower);
    CRC16l("ABC\0", &upper);
    EXPECT_EQ(lower, 0x9738);
    EXPECT_EQ(upper, 0x9738);
    // Strings are fed one after the other without their terminators, from the caller's value.
    uint16_t split = 0, whole = 0;
    CRC16l("ab\0c\0", &split);
    CRC16l("abc\0", &whole);
    EXPECT_EQ(split, whole);
    uint16_t untouched = 0x1234;
    CRC16l(nullptr, &untouched);
    CRC16l("\0", &untouched);
    EXPECT_EQ(untouched, 0x1234);
}

// The list modules answer through the dispatcher like any module.
TEST(ListModules, BasePathsTextsAndVersion) {
    TSupSysContext_ readers{}, carriers{};
    readers.table = &RDR_TABLE;
    carriers.table = &MEDIA_TABLE;
    char buffer[SUPSYS_TEXT_BUFFER];
    memset(buffer, 'x', sizeof buffer);
    TSupSysStringBlock_ path{5, buffer};
    ASSERT_EQ(supsys_call(&readers, SUPSYS_FUN_LIST_BASE_PATH, &path), 0u);
    EXPECT_STREQ(buffer, "\\CONF");
    EXPECT_EQ(path.length, 19u);
    path = {0, nullptr};
    ASSERT_EQ(supsys_call(&carriers, SUPSYS_FUN_LIST_BASE_PATH, &path), 0u);
    EXPECT_EQ(path.length, 20u);

    const struct {
        TSupSysContext_ *list;
        DWORD id;
        const char *text;
    } texts[] = {
        {&readers, SUPSYS_FUN_LIST_MSI_TITLE, "reader"},
        {&carriers, SUPSYS_FUN_LIST_MSI_TITLE, "media"},
        {&readers, SUPSYS_FUN_LIST_PREFIX_NAME, "_reader_get_table"},
        {&carriers, SUPSYS_FUN_LIST_PREFIX_NAME, "_media_get_table"},
        {&readers, SUPSYS_FUN_LIST_GROUP_NAME, "_reader_get_group_table"},
        {&carriers, SUPSYS_FUN_LIST_GROUP_NAME, "_media_get_group_table"},
    };
    for (const auto &t : texts) {
        ASSERT_EQ(supsys_call(t.list, t.id, buffer), 0u);
        EXPECT_STREQ(buffer, t.text);
        EXPECT_EQ(supsys_call(t.list, t.id, nullptr), 87u);
    }
    for (TSupSysContext_ *list : {&readers, &carriers}) {
        TSupSysVersionBlock_ version{};
        ASSERT_EQ(supsys_call(list, SUPSYS_FUN_LIST_VERSION, &version), 0u);
        EXPECT_EQ(version.version, 3u);
        EXPECT_EQ(version.second, 6u);
    }
    EXPECT_EQ(RDR_TABLE.count, 12u);
    EXPECT_EQ(MEDIA_TABLE.count, 6u);
    EXPECT_EQ(supsys_call(&readers, SUPSYS_FUN_ITEM_FREE, nullptr), 0u);
}

DWORD carrier_type_failing(void *, void *block) {
    strcpy(static_cast<char *>(block), "FKC");
    return 0x80090020u;
}

TEST(ListModules, ACarrierTypeAnswerCountsWhateverItsStatus) {
    static constexpr TSupSysFunction_ functions[] = {{SUPSYS_FUN_CARRIER_TYPE, carrier_type_failing}};
    const TSupSysFunctionTable_ table = {1, functions};
    TSupSysContext_ reader{};
    reader.table = &table;
    char buffer[SUPSYS_TEXT_BUFFER];
    ASSERT_EQ(rdr_info_carrier_type(&reader, buffer), 0u);
    EXPECT_STREQ(buffer, "FKC");
    // Without the function and without a catalogue text the reader module has failed.
    TSupSysContext_ silent = named_instance();
    EXPECT_EQ(rdr_info_carrier_type(&silent, buffer), NTE_PROVIDER_DLL_FAIL);
}

}  // namespace
