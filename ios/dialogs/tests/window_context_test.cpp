// The password window context over a configuration whose callbacks answer as a scripted carrier.
#include "dialogs/pin_dialog.h"
#include "dialogs/window_context.h"

#include <nl_types.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <support/registry.h>
#include <winapi/errors.h>

#include "fresh_process.h"
#include "test_tree.h"

namespace {

const bool ownTree = test_tree::use_own_tree();

constexpr DWORD kUserKind = 0x11, kUnblockKind = 0x22;

// What the carrier answers, and what it was given.
struct Carrier {
    DWORD present = 0, change = 0, state = 0, tries = 5, unblockTries = 9;
    std::vector<std::string> presented, changed;
    std::vector<DWORD> presentedKinds;
    std::vector<std::vector<BYTE>> oldBlocks;
};

Carrier &Of(PWDFKC_CONTEXT *context) { return *reinterpret_cast<Carrier *>(context); }

DWORD GetAuthInfo(PWDFKC_CONTEXT *context, uint64_t, BYTE *bytes) {
    window_auth_info info{};
    info.tries_left = Of(context).tries;
    info.unblock_tries_left = Of(context).unblockTries;
    info.state = Of(context).state;
    std::memcpy(bytes, &info, sizeof info);
    return 0;
}

DWORD Present(PWDFKC_CONTEXT *context, uint64_t, const window_answer *answer) {
    Of(context).presented.emplace_back(answer->text, answer->length - 1);
    Of(context).presentedKinds.push_back(answer->type);
    return Of(context).present;
}

DWORD Change(PWDFKC_CONTEXT *context, uint64_t, const window_answer *answer) {
    Of(context).changed.emplace_back(answer->text, answer->length - 1);
    Of(context).oldBlocks.emplace_back(answer->old_block, answer->old_block + answer->old_length);
    return Of(context).change;
}

CRYPTOAPI_PASSWORD_FKC_WND_CONFIG Configuration(DWORD mode, BYTE flags) {
    CRYPTOAPI_PASSWORD_FKC_WND_CONFIG config{};
    config.window_handle = 0x77;
    config.mode = mode;
    config.mode_flags = flags;
    config.main_type = kUserKind;
    config.main_term = const_cast<char *>("PIN");
    config.main_min_length = 4;
    config.main_max_length = 8;
    config.unblock_type = kUnblockKind;
    config.unblock_term = const_cast<char *>("PUK");
    config.unblock_min_length = 6;
    config.unblock_max_length = 10;
    config.get_auth_info = GetAuthInfo;
    config.set_password = Present;
    config.set_container = Change;
    return config;
}

std::string Take(char *text) {
    std::string copy = text != nullptr ? text : "<null>";
    std::free(text);
    return copy;
}

}  // namespace

TEST(WindowContext, OnConfirmationAnswersByTheCarrierAndMovesBetweenModes) {
    const char *const none = nullptr;
    const struct {
        const char *name;
        DWORD mode;
        BYTE flags;
        const char *old, *fresh, *confirmation;
        DWORD present, change, state;
        DWORD result, modeAfter, lastError;
    } cases[] = {
        {"accepted", 1, 0, "1234", none, none, 0, 0, 0, KV_CONFIRM_DONE, 1, 0},
        {"old missing", 1, 0, none, none, none, 0, 0, 0, KV_CONFIRM_FAILED, 1, 0},
        {"old short", 1, 0, "123", none, none, 0, 0, 0, KV_CONFIRM_OLD_SHORT, 1, 0},
        {"old long", 1, 0, "123456789", none, none, 0, 0, 0, KV_CONFIRM_OLD_LONG, 1, 0},
        {"unblock short", 3, 0, "12345", "1234", "1234", 0, 0, 0, KV_CONFIRM_OLD_SHORT, 3, 0},
        {"new short", 2, 0, none, "123", "123", 0, 0, 0, KV_CONFIRM_NEW_SHORT, 2, 0},
        {"new long", 2, 0, none, "123456789", "123456789", 0, 0, 0, KV_CONFIRM_NEW_LONG, 2, 0},
        {"mismatch", 2, 0, none, "1234", "1235", 0, 0, 0, KV_CONFIRM_MISMATCH, 2, 0},
        {"wrong, tries left", 1, 2, "1234", none, none, SCARD_W_WRONG_CHV, 0, 0, KV_CONFIRM_WRONG, 1, 0},
        {"wrong, now locked", 1, 2, "1234", none, none, SCARD_W_WRONG_CHV, 0, KV_AUTH_BLOCKED, KV_CONFIRM_TO_UNBLOCK, 3,
         0},
        {"locked, no unblocking", 1, 0, "1234", none, none, SCARD_W_CHV_BLOCKED, 0, 0, KV_CONFIRM_BLOCKED, 1,
         SCARD_W_CHV_BLOCKED},
        {"unblocking PIN locked", 3, 2, "123456", "1234", "1234", SCARD_W_WRONG_CHV, 0,
         KV_AUTH_BLOCKED | KV_AUTH_UNBLOCK_BLOCKED, KV_CONFIRM_BLOCKED, 3, SCARD_W_CHV_BLOCKED},
        {"carrier fails", 1, 0, "1234", none, none, NTE_FAIL, 0, 0, KV_CONFIRM_FAILED, 1, NTE_FAIL},
        {"change wants the PIN first", 2, 1, none, "1234", "1234", 0, SCARD_W_CARD_NOT_AUTHENTICATED, 0,
         KV_CONFIRM_MODE_CHANGED, 4, 0},
        {"change wants unblocking", 2, 2, none, "1234", "1234", 0, SCARD_W_CARD_NOT_AUTHENTICATED, 0,
         KV_CONFIRM_MODE_CHANGED, 3, 0},
        {"change refused outright", 2, 0, none, "1234", "1234", 0, SCARD_W_CARD_NOT_AUTHENTICATED, 0, KV_CONFIRM_FAILED,
         2, SCARD_W_CARD_NOT_AUTHENTICATED},
        {"new PIN refused", 4, 0, "1234", "5678", "5678", 0, SCARD_E_INVALID_CHV, 0, KV_CONFIRM_REFUSED, 4, 0},
        {"changed", 4, 0, "1234", "5678", "5678", 0, 0, 0, KV_CONFIRM_DONE, 4, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Carrier carrier;
        carrier.present = c.present;
        carrier.change = c.change;
        carrier.state = c.state;
        const CRYPTOAPI_PASSWORD_FKC_WND_CONFIG config = Configuration(c.mode, c.flags);
        KVUIFKCWndPasswdContext_ context;
        ASSERT_EQ(init_window_context(&context, reinterpret_cast<PWDFKC_CONTEXT *>(&carrier), &config), 0u);
        EXPECT_EQ(on_confirmation(&context, config.window_handle, c.old, c.fresh, c.confirmation, 1, 0), c.result);
        EXPECT_EQ(context.mode, c.modeAfter);
        EXPECT_EQ(context.last_error, c.lastError);
        done_window_context(&context);
    }
}

TEST(WindowContext, TheOldPinIsPresentedAloneThenInTheNewPinsOldBlock) {
    // The engine's code page is Windows-1251 outside a UTF-8 locale: the carrier gets UTF-8 either way.
    setenv("LC_ALL", "ru_RU.CP1251", 1);
    Carrier carrier;
    const CRYPTOAPI_PASSWORD_FKC_WND_CONFIG config = Configuration(KV_WINDOW_UNBLOCK, 0);
    KVUIFKCWndPasswdContext_ context;
    ASSERT_EQ(init_window_context(&context, reinterpret_cast<PWDFKC_CONTEXT *>(&carrier), &config), 0u);
    const char *puk = "\xCF\xD3\xCA-\xEA\xEE\xE4";  // "ПУК-код"
    EXPECT_EQ(on_confirmation(&context, 0, puk, "1234", "1234", 0, 0), KV_CONFIRM_DONE);
    done_window_context(&context);
    unsetenv("LC_ALL");
    const std::string utf8 = "ПУК-код";
    ASSERT_EQ(carrier.presented.size(), 1u);
    EXPECT_EQ(carrier.presented[0], utf8);
    EXPECT_EQ(carrier.presentedKinds[0], kUnblockKind);
    ASSERT_EQ(carrier.changed.size(), 1u);
    EXPECT_EQ(carrier.changed[0], "1234");
    std::vector<BYTE> block = {kUnblockKind, 0, 0, 0};
    block.insert(block.end(), utf8.begin(), utf8.end());
    block.push_back(0);
    EXPECT_EQ(carrier.oldBlocks[0], block) << "the kind least significant byte first, the PIN and a zero";
}

TEST(WindowContext, ParameterRecordsKeepTheOptionBitsTheyDoNotSet) {
    window_answer record{};
    record.options = 0x80;
    ASSERT_EQ(init_pass_param_struct(kUserKind, "1234", 1, 1, 0, nullptr, &record), 0u);
    EXPECT_EQ(record.options, 0x83);
    EXPECT_EQ(record.type, kUserKind);
    EXPECT_EQ(record.length, 5u);
    EXPECT_EQ(record.old_block, nullptr);
    free_pass_param_struct(&record);
    EXPECT_EQ(record.text, nullptr);
    ASSERT_EQ(init_pass_param_struct(0, "1234", 0, 0, 0, nullptr, &record), 0u);
    EXPECT_EQ(record.text, nullptr) << "no kind, no record";
}

TEST(WindowContext, PasswordEntropy) {
    const struct {
        const char *password;
        double minimum;
        int secure;
    } cases[] = {{"aaaa", 0.01, 0}, {"aaaa", 0.0, 1}, {"ab", 1.0, 1},
                 {"ab", 1.01, 0},   {"", 0.0, 0},     {"\xE0\x61", 1.0, 1}};
    for (const auto &c : cases) {
        int secure = -1;
        EXPECT_EQ(is_passwd_secure(c.password, &secure, c.minimum), 0u);
        EXPECT_EQ(secure, c.secure) << c.password << " " << c.minimum;
    }
    const char high = static_cast<char>(0xE0), low = 'a';
    EXPECT_EQ(TCHAR_COMPARE(&high, &low), -1) << "characters compare as signed bytes";
}

TEST(WindowContext, TextsAndLimitsFollowTheMode) {
    Carrier carrier;
    CRYPTOAPI_PASSWORD_FKC_WND_CONFIG config = Configuration(KV_WINDOW_CHANGE, 0);
    config.header_change = const_cast<char *>("Смена PIN");
    config.rows[2] = {0, "скрытый"};
    config.rows[3] = {1, "Пользователь"};
    KVUIFKCWndPasswdContext_ context;
    ASSERT_EQ(init_window_context(&context, reinterpret_cast<PWDFKC_CONTEXT *>(&carrier), &config), 0u);
    int maximum = 0, minimum = 0;
    EXPECT_EQ(get_ask_pass_restrictions(&context, &maximum, &minimum), ERROR_INVALID_STATE);
    EXPECT_EQ(get_new_pass_restrictions(&context, &maximum, &minimum), 0u);
    EXPECT_EQ(maximum, 8);
    EXPECT_EQ(minimum, 4);
    EXPECT_EQ(Take(get_header_string(&context)), "Смена PIN");
    EXPECT_EQ(Take(get_old_password_term(&context)), "<null>");
    EXPECT_EQ(Take(get_counter_name_by_id(&context, 2)), "<null>") << "present flag 0";
    EXPECT_EQ(Take(get_counter_name_by_id(&context, 3)), "Пользователь");
    EXPECT_EQ(Take(get_counter_name_by_id(&context, KV_WINDOW_COUNTERS)), "<null>");
    context.mode = KV_WINDOW_UNBLOCK;
    EXPECT_EQ(get_ask_pass_restrictions(&context, &maximum, nullptr), 0u);
    EXPECT_EQ(maximum, 10);
    EXPECT_EQ(Take(get_old_password_term(&context)), "PUK");
    EXPECT_EQ(Take(get_header_string(&context)), "<null>");
    DWORD tries = 0;
    EXPECT_EQ(get_lowest_counter(&context, &tries), 0u);
    EXPECT_EQ(tries, 9u);
    EXPECT_EQ(get_lowest_counter(&context, nullptr), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(get_ask_pass_restrictions(nullptr, &maximum, &minimum), ERROR_INVALID_PARAMETER);
    done_window_context(&context);
}

TEST(WindowContext, TimeSettingsAndUnusableConfigurations) {
    ASSERT_EQ(support_registry_put_long("\\local\\KeyDevices\\passwd_time", -1), 0u);
    Carrier carrier;
    CRYPTOAPI_PASSWORD_FKC_WND_CONFIG config = Configuration(KV_WINDOW_ASK, 0);
    KVUIFKCWndPasswdContext_ context;
    ASSERT_EQ(init_window_context(&context, reinterpret_cast<PWDFKC_CONTEXT *>(&carrier), &config), 0u);
    EXPECT_EQ(context.passwd_time, 2147483647u);
    EXPECT_EQ(context.passwd_time_copy, 2147483647u);
    EXPECT_EQ(context.passwd_show_time, 60u);
    EXPECT_EQ(context.passwd_resume_time, 0u);
    done_window_context(&context);
    support_registry_delete_param("\\local\\KeyDevices", "passwd_time");
    config.get_auth_info = nullptr;
    EXPECT_EQ(init_window_context(&context, reinterpret_cast<PWDFKC_CONTEXT *>(&carrier), &config),
              NTE_INVALID_PARAMETER);
    EXPECT_EQ(context.config, nullptr) << "zeroed first";
    EXPECT_EQ(init_window_context(nullptr, nullptr, nullptr), NTE_INVALID_PARAMETER);
}

TEST(WindowContext, TimeSettingsWrittenByOneProcessAreReadByTheNextFromTheConfiguration) {
    // The user's value wins over the machine's; a negative one means no limit; an absent one is the default.
    const struct {
        const char *local, *global;  // the settings under \local and \global, or null
        long localValue, globalValue;
        DWORD KVUIFKCWndPasswdContext_::*field;
        DWORD expected;
    } cases[] = {
        {"passwd_time", "passwd_time", -1, 30, &KVUIFKCWndPasswdContext_::passwd_time, 2147483647u},
        {nullptr, "passwd_show_time", 0, 45, &KVUIFKCWndPasswdContext_::passwd_show_time, 45},
        {nullptr, nullptr, 0, 0, &KVUIFKCWndPasswdContext_::passwd_resume_time, 0},
    };
    zt::provider::testing::RunStepsInFreshProcesses(2, [&](int step) {
        if (step == 0) {
            const auto put = [](const char *root, const char *name, long value) {
                if (name == nullptr) return;
                ASSERT_EQ(support_registry_put_long((std::string(root) + name).c_str(), value), 0u) << name;
            };
            for (const auto &c : cases) {
                put("\\local\\KeyDevices\\", c.local, c.localValue);
                put("\\global\\KeyDevices\\", c.global, c.globalValue);
            }
            return;
        }
        Carrier carrier;
        const CRYPTOAPI_PASSWORD_FKC_WND_CONFIG config = Configuration(KV_WINDOW_ASK, 0);
        KVUIFKCWndPasswdContext_ context;
        ASSERT_EQ(init_window_context(&context, reinterpret_cast<PWDFKC_CONTEXT *>(&carrier), &config), 0u);
        for (const auto &c : cases) EXPECT_EQ(context.*c.field, c.expected) << c.expected;
        EXPECT_EQ(context.passwd_time_copy, 2147483647u);
        done_window_context(&context);
    });
}

TEST(PinDialog, TheTriesWarningFollowsTheCount) {
    const struct {
        DWORD tries;
        const char *line;
    } cases[] = {{0xFFFF, ""}, {0, "There are no tries left"}, {0x8000, "Wrong PIN"}, {2, "Wrong PIN, 2 tries left"}};
    for (const auto &c : cases) EXPECT_EQ(KvuiLogic::get_tries_warning_string(c.tries, "PIN"), c.line) << c.tries;
}

TEST(PinDialog, WithoutAResponderOrAScreenLibraryThePromptIsCancelledAtOnce) {
    Carrier carrier;
    const CRYPTOAPI_PASSWORD_FKC_WND_CONFIG config = Configuration(KV_WINDOW_ASK, 0);
    EXPECT_EQ(KvQueryPinEx(reinterpret_cast<PWDFKC_CONTEXT *>(&carrier), &config), SCARD_W_CANCELLED_BY_USER);
    EXPECT_TRUE(carrier.presented.empty());
}

namespace {

// The first run of three words that a text holds twice (case aside), or empty: a sentence whose filled-in name
// repeats the words around it reads as two sentences run together.
std::string RepeatedPhrase(const std::string &text) {
    std::vector<std::string> words;
    std::string word;
    for (const char c : text + " ") {
        if (std::isalnum(static_cast<unsigned char>(c)) != 0 || (c & 0x80) != 0) {
            word.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
        } else if (!word.empty()) {
            words.push_back(word);
            word.clear();
        }
    }
    std::set<std::string> seen;
    for (size_t i = 0; i + 3 <= words.size(); ++i) {
        const std::string phrase = words[i] + " " + words[i + 1] + " " + words[i + 2];
        if (!seen.insert(phrase).second) return phrase;
    }
    return {};
}

}  // namespace

// Every sentence of the password windows that names a secret, filled with every name the catalogue gives a secret,
// in every language the catalogue is delivered in.
TEST(PinDialog, EverySentenceThatNamesASecretReadsOnce) {
    // The names of the secrets by kind and method, then the sentences they are put into.
    const int names[] = {2080, 2081, 2082, 2148, 2149, 2150, 2151, 2152, 2153};
    const int sentences[] = {2101, 2102, 2103, 2104, 2105, 2106, 2107, 2108, 2109, 2110, 2144, 2163};
    int languages = 0;
    for (const auto &entry : std::filesystem::recursive_directory_iterator(std::string(ZT_RESOURCE_DIR) + "/locale")) {
        if (entry.path().filename() != "zovodu.zez") continue;
        const std::string file = entry.path().string();
        ++languages;
        nl_catd catalogue = catopen(file.c_str(), NL_CAT_LOCALE);
        ASSERT_NE(catalogue, reinterpret_cast<nl_catd>(-1)) << file;
        const auto text = [&](int number) { return std::string(catgets(catalogue, 1, number, "")); };
        for (const int sentence : sentences) {
            ASSERT_FALSE(text(sentence).empty()) << file << " " << sentence;
            for (const int name : names) {
                ASSERT_FALSE(text(name).empty()) << file << " " << name;
                std::string filled = text(sentence);
                // The provider's name first where the sentence has two places, then the secret's.
                if (const size_t first = filled.find("%s");
                    first != std::string::npos && filled.find("%s", first + 2) != std::string::npos)
                    filled.replace(first, 2, "Zentaro CSP");
                filled.replace(filled.find("%s"), 2, text(name));
                EXPECT_EQ(RepeatedPhrase(filled), "") << file << ": " << filled;
            }
        }
        catclose(catalogue);
    }
    EXPECT_GE(languages, 1);
}
