// The reader-information record of the selection window, its serialized form with texts converted to UTF-8,
// the error texts it shows, and the order of the icon cache's keys.
#include <stdlib.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <winapi/errors.h>

#include <support/message.h>

#include "carrier/catalogue.h"
#include "carrier/names.h"
#include "carrier/selection_window.h"
#include "fresh_process.h"
#include "provider_fixture.h"
#include "test_tree.h"

namespace {

using zt::provider::testing::CallWithArena;
using zt::provider::testing::RunInFreshProcess;

char *Own(_KV_CALL_CTX_ *ctx, const char *text) { return zt::carrier::CopyText(ctx, text); }

TEST(ReaderInfo, AnEmptyRecordTakes126Bytes) {
    CallWithArena call;
    ICSR record{};
    EXPECT_EQ(ICSRGetSize(call.ctx(), &record), 126u);
    EXPECT_EQ(ICSRGetSize(call.ctx(), nullptr), 0u);
    std::vector<BYTE> buffer(126, 0xEE);
    ASSERT_EQ(zt::carrier::SerializeIcsr(call.ctx(), &record, nullptr, buffer.data(), 125),
              static_cast<DWORD>(ERROR_MORE_DATA));
    ASSERT_EQ(zt::carrier::SerializeIcsr(call.ctx(), &record, nullptr, buffer.data(), buffer.size()), 0u);
    EXPECT_EQ(buffer, std::vector<BYTE>(126, 0));
}

// "Ключ" in the engine's code page (Windows-1251) and in UTF-8.
const char kTitleKeyCp1251[] = "\xCA\xEB\xFE\xF7";
const char kTitleKeyUtf8[] = "\xD0\x9A\xD0\xBB\xD1\x8E\xD1\x87";

void Put(std::vector<BYTE> *bytes, uint64_t value, size_t width) {
    for (size_t i = 0; i < width; ++i) bytes->push_back(static_cast<BYTE>(value >> (8 * i)));
}
void Put(std::vector<BYTE> *bytes, const char *text) {
    bytes->insert(bytes->end(), text, text + std::strlen(text) + 1);
}

TEST(ReaderInfo, ARecordWithTwoAppletsIsSerializedInUtf8FieldByField) {
    RunInFreshProcess([] {
        // A process whose locale is a single-byte one, made as the catalogue build makes its locales.
        const std::string locales = test_tree::fresh_directory("locales");
        ASSERT_EQ(std::system(("localedef -i C -f CP1251 " + locales + "/ru_RU.CP1251 2>/dev/null").c_str()) >= 0,
                  true);
        setenv("LOCPATH", locales.c_str(), 1);
        setenv("LC_ALL", "ru_RU.CP1251", 1);
        CallWithArena call;
        auto *record = static_cast<ICSR *>(rAllocMemory(call.ctx(), sizeof(ICSR), KV_POOL_DATA));
        static const char keys[5][8] = {"r\0\0", "r\0\1", "r\0\2", "r\0\3", "r\0\4"};
        record->reader_label = Own(call.ctx(), kTitleKeyCp1251);
        record->unit_term = Own(call.ctx(), "slot");
        record->icon_count = 5;
        for (int i = 0; i < 5; ++i) record->icon_keys[i] = keys[i];
        record->unit_count = 2;
        record->unit_status[1] = SCARD_W_REMOVED_CARD;
        record->unit_label[0] = Own(call.ctx(), "A");
        record->unit_text[0] = Own(call.ctx(), "ok");
        record->unit_label[1] = Own(call.ctx(), "B");
        record->unit_text[1] = Own(call.ctx(), kTitleKeyCp1251);

        const int entry = 0;
        std::vector<BYTE> expected;
        Put(&expected, reinterpret_cast<uintptr_t>(&entry), 8);
        Put(&expected, 5, 8);
        for (const char *key : keys) Put(&expected, reinterpret_cast<uintptr_t>(key), 8);
        Put(&expected, 2, 8);
        Put(&expected, 0, 4);
        Put(&expected, SCARD_W_REMOVED_CARD, 4);
        for (int i = 2; i < 10; ++i) Put(&expected, 0, 4);
        for (const char *text : {kTitleKeyUtf8, "slot", "A", "ok", "B", kTitleKeyUtf8}) Put(&expected, text);
        expected.insert(expected.end(), 16, 0);

        EXPECT_EQ(ICSRGetSize(call.ctx(), record), expected.size());
        EXPECT_EQ(expected.size(), 105 + 8 + 5 + (2 + 3) + (2 + 9) + 2 * 8u);
        std::vector<BYTE> serialized(expected.size());
        ASSERT_EQ(zt::carrier::SerializeIcsr(call.ctx(), record, &entry, serialized.data(), serialized.size()), 0u);
        EXPECT_EQ(serialized, expected);
        done_icsr_info(call.ctx(), record);
    });
}

TEST(ReaderInfo, ErrorTextsComeFromTheCatalogueOrTheSystem) {
    CallWithArena call;
    auto text = [&](DWORD code) {
        char *made = set_error_text(call.ctx(), code);
        const std::string copy = made != nullptr ? made : "(none)";
        rFreeMemory(call.ctx(), made, KV_POOL_DATA);
        return copy;
    };
    auto message = [&](DWORD number) {
        char *made = kcar_get_export_tchar_string(call.ctx(), number);
        const std::string copy = made != nullptr ? made : "(none)";
        rFreeMemory(call.ctx(), made, KV_POOL_DATA);
        return copy;
    };
    EXPECT_EQ(text(ERROR_WRONG_DISK), message(2032));
    EXPECT_EQ(text(NTE_PERM), message(2034));
    EXPECT_NE(message(2032), "(none)");
    EXPECT_NE(message(2154), "(none)");
    char system[1025] = {};
    ASSERT_NE(FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, NTE_BAD_KEYSET,
                             LANG_NEUTRAL, system, sizeof system, nullptr),
              0u);
    EXPECT_EQ(text(NTE_BAD_KEYSET), system);
    EXPECT_EQ(text(0x2BADC0DE), "(none)");
    EXPECT_EQ(kcar_get_export_tchar_string(call.ctx(), 1), nullptr);
    EXPECT_EQ(call.ctx()->lastError, static_cast<DWORD>(NTE_BAD_KEY_STATE));
}

TEST(CatalogueTexts, TitlesAndTemplatesAreFilledWithoutFormattingDirectives) {
    CallWithArena call;
    char *title = nullptr;
    ASSERT_EQ(get_full_title(call.ctx(), 2162, &title), 0u);
    char *head = kcar_get_export_utf8_string(call.ctx(), 2162);
    char *tail = kcar_get_export_utf8_string(call.ctx(), 2010);
    EXPECT_EQ(std::string(title), std::string(head) + " - " + tail);
    rFreeMemory(call.ctx(), title, KV_POOL_DATA);
    rFreeMemory(call.ctx(), head, KV_POOL_DATA);
    rFreeMemory(call.ctx(), tail, KV_POOL_DATA);
    EXPECT_EQ(get_full_title(call.ctx(), 1, &title), static_cast<DWORD>(NTE_FAIL));
    EXPECT_EQ(title, nullptr);

    char *text = Own(call.ctx(), "%s asks for %s; 100%% %d %n %s");
    ASSERT_EQ(include_strings_to_string(call.ctx(), &text, "Provider", "the PIN"), 0u);
    EXPECT_STREQ(text, "Provider asks for the PIN; 100% %d %n %s");
    rFreeMemory(call.ctx(), text, KV_POOL_DATA);
}

TEST(IconKeys, SortByReaderLabelThenByIconNumber) {
    const char a0[] = "alpha\0\0", a1[] = "alpha\0\1", b0[] = "beta\0\0", ab[] = "alphabet\0\0";
    EXPECT_TRUE(reader_icon_comparator(a0, a1));
    EXPECT_FALSE(reader_icon_comparator(a1, a0));
    EXPECT_FALSE(reader_icon_comparator(a0, a0));
    EXPECT_TRUE(reader_icon_comparator(a1, b0));
    EXPECT_TRUE(reader_icon_comparator(a1, ab));
    EXPECT_FALSE(reader_icon_comparator(b0, a0));
}

}  // namespace
