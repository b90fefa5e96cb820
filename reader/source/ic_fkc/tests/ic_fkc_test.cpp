// The InfoCrypt family's core and the functional modules against a scripted card link: recognition and attach, the
// tables, the status words, selection, SESPAKE's card side, the TLS login with its session token and clock, the
// parameters, the button, and the header file, folders and keys.
#include <stdlib.h>
#include <time.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ic_fkc_card.h"
#include "test_tree.h"

namespace zt::ic_fkc {
namespace {

// The button prompt comes from the modules' catalogue in the working tree.
const bool ownTree = test_tree::use_own_tree();

const std::string kTppSelect = "00A40400:49435F4B765F464B435F4C495445/256";
const std::string kSalt = "00112233445566778899AABBCCDDEEFF";
const std::string kToken = "0102030405060708";

TEST(IcFkcTables, AreSortedWithTheirCountsAndLeaveOutWhatAModuleLacks) {
    struct Row {
        const TSupSysFunctionTable_ *table;
        uint64_t count;
        uint32_t lacking;
    } rows[] = {
        {tokenplusplus_media_get_table(), 39, SUPSYS_FUN_LOGIN},
        {tokenpluspluslite_media_get_table(), 29, SUPSYS_FUN_NEW_KEY},
        {tokenplusplustls_media_get_table(), 35, SUPSYS_FUN_PROVIDER_INFO},
        {vpnkeytls_media_get_table(), 37, SUPSYS_FUN_KEY_SET},
    };
    for (const Row &row : rows) {
        ASSERT_EQ(row.table->count, row.count);
        for (uint64_t i = 1; i < row.table->count; ++i)
            EXPECT_LT(row.table->entries[i - 1].id, row.table->entries[i].id) << row.count;
        // Through the dispatcher: the id is not there, so nothing of the module runs.
        TSupSysContext_ instance{};
        instance.table = row.table;
        TRdrLoginBlock_ block{};
        EXPECT_EQ(supsys_call(&instance, row.lacking, &block), ERROR_NOT_SUPPORTED) << row.count;
    }
}

TEST(IcFkcCore, StatusWordsMapAsTheFamilyTableSays) {
    struct Row {
        uint16_t status;
        DWORD result;
        uint32_t tries;
    } rows[] = {
        {0x9000, 0, 99},
        {0x63C4, SCARD_W_WRONG_CHV, 4},
        {0x63C0, SCARD_W_CHV_BLOCKED, 99},
        {0x6401, SCARD_W_CANCELLED_BY_USER, 99},
        {0x6402, ERROR_SIGNAL_PENDING, 99},
        {0x6701, kNoSespakeParams, 99},
        {0x6702, RDR_REQ_AUTH_USER, 99},
        {0x6703, RDR_REQ_AUTH_PIN, 99},
        {0x6A86, RDR_REQ_SELECT_APPLET, 99},
        {0x6705, RDR_REQ_DROP_SM, 99},
        {0x6706, kCardError, 99},
        {0x6A84, NTE_TOKEN_KEYSET_STORAGE_FULL, 99},
        {0x6708, RDR_REQ_REOPEN_FOLDER, 99},
        {0x6709, SCARD_E_NOT_READY, 99},
        {0x670A, SCARD_E_READ_ONLY_CARD, 99},
        {0x670B, NTE_BAD_KEY_STATE, 99},
        {0x6980, ERROR_INVALID_PARAMETER, 99},
        {0x6986, kChangeUserPin, 99},
        {0x6A71, NTE_NOT_SUPPORTED, 99},
        {0x6A88, NTE_BAD_KEYSET, 99},
        {0x6CFF, ERROR_MORE_DATA, 99},
        {0x6A83, NTE_FAIL, 99},
    };
    for (const Row &row : rows) {
        uint32_t tries = 99;
        EXPECT_EQ(get_fkc_error(row.status, &tries), row.result) << std::hex << row.status;
        EXPECT_EQ(tries, row.tries) << std::hex << row.status;
    }
}

TEST(IcFkcCore, NamesFlagsAndCapacities) {
    char nickname[SUPSYS_TEXT_BUFFER] = {};
    EXPECT_EQ(vpnkey_tls_is_info_nickname(nullptr, nickname), 0u);
    EXPECT_STREQ(nickname, "VPNKEYTLS");
    char buffer[32] = {};
    struct Row {
        uint64_t capacity;
        bool withBuffer;
        DWORD result;
        uint64_t size;
        const char *copied;
    } rows[] = {
        {0, false, 0, 18, ""},
        {17, true, ERROR_MORE_DATA, 18, ""},
        {18, true, 0, 18, "InfoCrypt Token++"},
    };
    for (const Row &row : rows) {
        memset(buffer, 0, sizeof buffer);
        TSupSysStringBlock_ name{row.capacity, row.withBuffer ? buffer : nullptr};
        EXPECT_EQ(tpp_is_info_name(nullptr, &name), row.result) << row.capacity;
        EXPECT_EQ(name.length, row.size) << row.capacity;
        EXPECT_STREQ(buffer, row.copied);
    }
    BYTE bits[2] = {0xFF, 0xFF};
    TSupSysFlagBlock_ flags{SUPSYS_FLAG_GROUP_MODULE, 40, bits};
    EXPECT_EQ(ic_info_flags(nullptr, &flags), 0u);
    EXPECT_EQ(flags.count, 6u);
    EXPECT_EQ(bits[0], 0);
    EXPECT_EQ(bits[1], 0xFF);
    flags.group = 2;
    EXPECT_EQ(ic_info_flags(nullptr, &flags), ERROR_NOT_SUPPORTED);
}

class IcAttach : public IcCardTest {};

TEST_F(IcAttach, RecognisesTheFourAtrsAndRefusesOthersWithoutTouchingTheCount) {
    struct Row {
        const TSupSysFunctionTable_ *table;
        std::string atr;
        DWORD result;
        uint32_t type;
        uint32_t count;
    } rows[] = {
        {tokenplusplus_media_get_table(), kTppAtr, 0, CT_TPP, 1},
        {tokenplusplustls_media_get_table(), kTlsAtr, 0, CT_TPP_TLS, 5},
        {tokenpluspluslite_media_get_table(), kLiteAtr, 0, CT_TPP_LITE, 1},
        {vpnkeytls_media_get_table(), kVpnAtr, 0, CT_VPNKEY_TLS, 5},
        // 24 bytes, one changed; and the right bytes with one more.
        {tokenplusplus_media_get_table(), std::string(kTppAtr).replace(46, 2, "5A"), ERROR_FILE_NOT_FOUND, CT_UNKNOWN,
         7},
        {tokenplusplus_media_get_table(), std::string(kTppAtr) + "00", ERROR_FILE_NOT_FOUND, CT_UNKNOWN, 7},
    };
    for (const Row &row : rows) {
        TearDown();
        Attach(row.table, row.atr.c_str());
        EXPECT_EQ(attached_, row.result) << row.atr;
        EXPECT_EQ(context_->card_type, row.type) << row.atr;
        EXPECT_EQ(transport_.carrier_count, row.count) << row.atr;
        EXPECT_EQ(transport_.reset_on_release, 1u) << row.atr;
    }
}

TEST_F(IcAttach, AHandlerForAnotherCardOrNoneRefusesBeforeAnyCommand) {
    Attach(tokenplusplus_media_get_table(), kLiteAtr);
    TSupSysFlagWord_ applet{0};
    EXPECT_EQ(Call(SUPSYS_FUN_SELECT_APPLET, &applet), SCARD_W_UNSUPPORTED_CARD);
    TRdrSignatureBlock_ sign{};
    EXPECT_EQ(Call(SUPSYS_FUN_SIGNATURE, &sign), SCARD_W_UNSUPPORTED_CARD);
    EXPECT_EQ(CallTable(tokenpluspluslite_media_get_table(), SUPSYS_FUN_SELECT_APPLET, context_, nullptr),
              ERROR_INVALID_PARAMETER);
    EXPECT_TRUE(card_.log.empty());
}

class Tpp : public IcCardTest {
protected:
    void SetUp() override {
        Attach(tokenplusplus_media_get_table(), kTppAtr);
        ASSERT_EQ(attached_, 0u);
    }
    void Select(const std::string &answer = "030B0210" + kSalt) {
        card_.Answer(answer);
        TSupSysFlagWord_ applet{0};
        ASSERT_EQ(Call(SUPSYS_FUN_SELECT_APPLET, &applet), 0u);
    }
};

TEST_F(Tpp, SelectionTakesThePasswordDataAndRefusesMalformedAnswers) {
    Select();
    EXPECT_EQ(Last(), kTppSelect);
    EXPECT_EQ(context_->key_length, 64u);
    EXPECT_EQ(context_->companion_length, 16u);
    TSupSysPasswordTypeBlock_ type{0x21};
    EXPECT_EQ(Call(SUPSYS_FUN_PASSWORD_TYPE, &type), 0u);
    EXPECT_EQ(type.kind_in_type_out, 0x23u);
    BYTE salt[16] = {};
    TRdrAuthBlock_ auth{};
    auth.kind = 0x21;
    auth.selector = RDR_AUTH_SESPAKE_FULL;
    auth.data = salt;
    ASSERT_EQ(Call(SUPSYS_FUN_GET_AUTH_INFO, &auth), 0u);
    EXPECT_EQ(auth.identifier, 11u);
    EXPECT_EQ(auth.value, 2u);
    EXPECT_EQ(Hex(salt, 16), kSalt);

    struct Row {
        std::string answer;
        DWORD result;
    } rows[] = {
        {"030B02", SCARD_E_UNKNOWN_CARD},
        {"020B0210", SCARD_E_UNKNOWN_CARD},
        {"030B0211", SCARD_E_UNKNOWN_CARD},
        {"03050210", SCARD_E_UNKNOWN_CARD},
        // No parameter set on the card: taken before the check, so the next question hears of it.
        {"03FF0010", SCARD_E_UNKNOWN_CARD},
    };
    for (const Row &row : rows) {
        card_.Answer(row.answer);
        TSupSysFlagWord_ applet{0};
        EXPECT_EQ(Call(SUPSYS_FUN_SELECT_APPLET, &applet), row.result) << row.answer;
    }
    auth.selector = RDR_AUTH_SESPAKE_ID;
    EXPECT_EQ(Call(SUPSYS_FUN_GET_AUTH_INFO, &auth), kNoSespakeParams);
}

TEST_F(Tpp, SespakeStepsCarryThePointsAndMacsAtTheSetsLength) {
    Select("03020110" + kSalt);  // 256-bit set: 32-byte coordinates
    BYTE point[128], cardPoint[128] = {};
    for (int i = 0; i < 128; ++i) point[i] = static_cast<BYTE>(i);
    TRdrSespakeFirstBlock_ first{0x21, 0x04030201, 1, reinterpret_cast<uintptr_t>(point),
                                 reinterpret_cast<uintptr_t>(cardPoint)};
    card_.Answer(std::string(128, 'A'));
    EXPECT_EQ(Call(SUPSYS_FUN_AUTH_CHALLENGE, &first), 0u);
    EXPECT_EQ(Last(), "00805001:0102030440" + Hex(point, 32) + Hex(point + 64, 32) + "/256");
    EXPECT_EQ(Hex(cardPoint + 64, 32), std::string(64, 'A'));
    card_.Answer(std::string(126, 'A'));
    EXPECT_EQ(Call(SUPSYS_FUN_AUTH_CHALLENGE, &first), ERROR_INVALID_PARAMETER);

    BYTE mac[32], cardMac[32] = {};
    memset(mac, 0x5A, sizeof mac);
    TRdrSespakeSecondBlock_ second{0x21, 0x04030201, 2, mac, cardMac};
    card_.Answer(std::string(64, 'C'));
    EXPECT_EQ(Call(SUPSYS_FUN_AUTH_CHALLENGE, &second), 0u);
    EXPECT_EQ(Last(), "00805000:0102030420" + Hex(mac, 32) + "/256");
    EXPECT_EQ(cardMac[31], 0xCC);
    second.step = 3;
    EXPECT_EQ(Call(SUPSYS_FUN_AUTH_CHALLENGE, &second), ERROR_BAD_ARGUMENTS);
}

TEST_F(Tpp, ChangedSespakeDataIsKeptOnlyWhenTheCardTakesIt) {
    Select("03020110" + kSalt);
    BYTE salt[16], point[128] = {};
    memset(salt, 0x77, sizeof salt);
    TRdrAuthBlock_ auth{};
    auth.kind = 0x21;
    auth.selector = 7;
    auth.identifier = 9;
    auth.data = salt;
    auth.value = 5;
    auth.last.pointer = point;
    card_.Fail(0x6982);
    EXPECT_EQ(Call(SUPSYS_FUN_SET_AUTH_INFO, &auth), SCARD_W_SECURITY_VIOLATION);
    EXPECT_EQ(Last().substr(0, 29),
              "00240105:070905"
              "10" +
                  Hex(salt, 6));
    EXPECT_EQ(Last().size(), std::string("00240105:").size() + 2 * (1 + 1 + 1 + 1 + 16 + 1 + 128) + 2);
    EXPECT_EQ(context_->key_length, 64u);  // followed the new set at once
    EXPECT_EQ(context_->param_set, 2u);
    card_.Answer("");
    EXPECT_EQ(Call(SUPSYS_FUN_SET_AUTH_INFO, &auth), 0u);
    EXPECT_EQ(context_->param_set, 9u);
    EXPECT_EQ(context_->ind, 5u);
    EXPECT_EQ(Hex(context_->salt.data(), 16), Hex(salt, 16));
}

TEST_F(Tpp, ParametersOfToken) {
    Select();
    struct Row {
        uint32_t param;
        uint32_t value;
        std::string answer;
        DWORD result;
        uint32_t after;
        std::string command;
    } rows[] = {
        // Answer bits 01 08 20 -> 0002 0001 0040 0200 0400; 0020 cleared; 8000 kept from the caller.
        {RDR_PARAM_FKC_FLAGS, 0x8034, "29000000", 0, 0x8643, "00CA0103:/256"},
        {RDR_PARAM_FKC_FLAGS, 0, "2900", ERROR_INVALID_PARAMETER, 0, "00CA0103:/256"},
        {RDR_PARAM_FKC_CRYPT_FLAGS, 0xF1, "", 0, 0xF2, ""},
        {RDR_PARAM_PASSWORD_FLAGS, 0, "00080000", 0, 0x2000, "00CA0105:/256"},
        {RDR_PARAM_PASSWORD_FLAGS, 0, "01010000", 0, 0x0101, "00CA0105:/256"},
        {RDR_PARAM_PASSWORD_FLAGS, 0, "010100", ERROR_NOT_SUPPORTED, 0, "00CA0105:/256"},
        {RDR_PARAM_UNIVERSAL_FLAGS, 0x1FF, "", 0, 0x1EF, ""},
        {RDR_PARAM_AUTH_STATE, 0x21, "", 0, 0x21, "00CA0187:/256"},
        {RDR_PARAM_AUTH_STATE, 0x11, "", 0, 0x11, "00CA0107:/256"},
        {0x11, 0, "", NTE_NOT_SUPPORTED, 0, ""},
    };
    for (const Row &row : rows) {
        card_.log.clear();
        if (!row.command.empty()) card_.Answer(row.answer);
        TRdrParamBlock_ param{row.param, row.value};
        EXPECT_EQ(Call(SUPSYS_FUN_GET_PARAM, &param), row.result) << row.param << " " << row.answer;
        if (row.result == 0) {
            EXPECT_EQ(param.value, row.after) << row.param << " " << row.answer;
        }
        EXPECT_EQ(Last(), row.command) << row.param;
    }
    TRdrSespakeCountersBlock_ counters{RDR_PARAM_SESPAKE_COUNTERS, 0x20, 0, 0};
    card_.Answer("000000010000000200000003");
    EXPECT_EQ(Call(SUPSYS_FUN_GET_PARAM, &counters), 0u);
    EXPECT_EQ(Last(), "00CA0180:/256");
    EXPECT_EQ(Hex(reinterpret_cast<BYTE *>(&counters.first), 4), "00000001");

    // The default password: an answer as long as the capacity leaves no room for the zero.
    char password[9] = {};
    struct PasswordRow {
        std::string answer;
        DWORD result;
    } passwords[] = {{"3132333435363738", ERROR_MORE_DATA}, {"31323334353637", 0}};
    for (const PasswordRow &row : passwords) {
        card_.Answer(row.answer);
        TRdrDefaultPasswordBlock_ block{RDR_PARAM_DEFAULT_PASSWORD_INTO, password, 8, 0x21};
        EXPECT_EQ(Call(SUPSYS_FUN_GET_PARAM, &block), row.result);
        EXPECT_EQ(Last(), "00CA0101:08/256");
    }
    EXPECT_STREQ(password, "1234567");
}

TEST_F(Tpp, ResetWaitsForTheCardOnlyAfterTheCardTookIt) {
    struct Row {
        uint16_t status;
        std::vector<DWORD> statuses;
        DWORD result;
        int polls;
    } rows[] = {
        {0x6E00, {}, 0, 0},  // 0x80090020: any failure but a cancel is success
        {0x6401, {}, SCARD_W_CANCELLED_BY_USER, 0},
        {0x9000, {0, 0, SCARD_W_REMOVED_CARD}, 0, 3},
        {0x9000, {0, SCARD_W_CANCELLED_BY_USER}, SCARD_W_CANCELLED_BY_USER, 2},
        {0x9000, {}, SCARD_W_CANCELLED_BY_USER, 7},
    };
    for (const Row &row : rows) {
        card_.statusCalls = 0;
        card_.statuses.assign(row.statuses.begin(), row.statuses.end());
        card_.Fail(row.status);
        EXPECT_EQ(Call(SUPSYS_FUN_RESET_DEFAULT_PIN, nullptr), row.result) << std::hex << row.status;
        EXPECT_EQ(Last(), "00240115:/-");
        EXPECT_EQ(card_.statusCalls, row.polls) << std::hex << row.status;
    }
}

TEST_F(Tpp, TheHeaderFileIsTheOnlyOneAndMovesInChunksOf225) {
    Select();
    TRdrFileOpenBlock_ open{{8, RDR_MODE_READ | RDR_MODE_WRITE | RDR_MODE_CREATE, {}}, 10, "header.key", 0};
    card_.Answer("");
    card_.Answer("2C01");
    ASSERT_EQ(Call(SUPSYS_FUN_FILE_OPEN, &open), 0u);
    EXPECT_EQ(card_.log[card_.log.size() - 2], "00E00000:00020009/-");
    EXPECT_EQ(Last(), "00A40207:0009/256");
    TSupSysSizeBlock_ size{};
    EXPECT_EQ(Call(SUPSYS_FUN_FILE_SIZE, &size), 0u);
    EXPECT_EQ(size.size, 300u);
    open.mode.mode = RDR_MODE_READ;
    card_.Answer("FFFF");
    ASSERT_EQ(Call(SUPSYS_FUN_FILE_OPEN, &open), 0u);
    EXPECT_EQ(Call(SUPSYS_FUN_FILE_SIZE, &size), 0u);
    EXPECT_EQ(static_cast<int64_t>(size.size), -1);
    card_.Answer("00");
    EXPECT_EQ(Call(SUPSYS_FUN_FILE_OPEN, &open), SCARD_E_UNKNOWN_CARD);

    card_.log.clear();
    TRdrFileOpenBlock_ masks{{8, RDR_MODE_READ, {}}, 9, "masks.key", 0};
    EXPECT_EQ(Call(SUPSYS_FUN_FILE_OPEN, &masks), ERROR_FILE_NOT_FOUND);
    EXPECT_TRUE(card_.log.empty());
    TRdrFileUnlinkBlock_ unlink{9, "masks.key", 0};
    card_.Fail(0x6A82);
    EXPECT_EQ(Call(SUPSYS_FUN_FILE_UNLINK, &unlink), 0u);
    EXPECT_EQ(Last(), "00A40206:0004/256");
    card_.Answer("1000");
    card_.Answer("");
    EXPECT_EQ(Call(SUPSYS_FUN_FILE_UNLINK, &unlink), 0u);
    EXPECT_EQ(Last(), "00E40100:/-");
    TRdrFileUnlinkBlock_ unknown{8, "other.key", 0};
    EXPECT_EQ(Call(SUPSYS_FUN_FILE_UNLINK, &unknown), ERROR_FILE_NOT_FOUND);

    std::vector<BYTE> buffer(300);
    struct ReadRow {
        uint64_t offset, length;
        DWORD result;
        uint64_t left;
        std::string command;
    } reads[] = {
        {0, 300, 0, 75, "00B00000:/225"},
        {0x7FFF, 10, 0, 0, "00B07FFF:/10"},
        {0x8000, 10, ERROR_INVALID_PARAMETER, 10, ""},
        {0, 0, ERROR_INVALID_PARAMETER, 0, ""},
    };
    for (const ReadRow &row : reads) {
        card_.log.clear();
        if (row.result == 0) card_.Answer(std::string(2 * std::min<uint64_t>(row.length, 225), '1'));
        TRdrFileIoBlock_ io{row.offset, row.length, buffer.data()};
        EXPECT_EQ(Call(SUPSYS_FUN_FILE_READ, &io), row.result) << row.offset;
        EXPECT_EQ(io.length, row.left) << row.offset;
        EXPECT_EQ(Last(), row.command) << row.offset;
    }
    card_.Answer("E100");
    TRdrFileIoBlock_ write{0x102, 300, buffer.data()};
    EXPECT_EQ(Call(SUPSYS_FUN_FILE_WRITE, &write), 0u);
    EXPECT_EQ(Last(), "00D00102:" + Hex(buffer.data(), 225) + "/256");
    EXPECT_EQ(write.length, 75u);
    TSupSysSizeBlock_ chsize{0x1234};
    card_.Answer("");
    EXPECT_EQ(Call(SUPSYS_FUN_FILE_CHSIZE, &chsize), 0u);
    EXPECT_EQ(Last(), "000A0000:3412/-");
}

TEST_F(Tpp, FoldersEnumerateOpenAndStayWithinOneCommand) {
    Select();
    card_.Fail(0x6A82);
    TRdrFolderEnum_ enumeration{};
    ASSERT_EQ(Call(SUPSYS_FUN_FOLDER_ENUM_OPEN, &enumeration), 0u);
    EXPECT_EQ(enumeration.name_capacity, 256u);
    char name[257] = {};
    enumeration.name = name;
    EXPECT_EQ(Call(SUPSYS_FUN_FOLDER_ENUM_NEXT, &enumeration), ERROR_FILE_NOT_FOUND);

    card_.log.clear();
    card_.Answer("6131");  // "a1"
    card_.Answer("6232");
    card_.Fail(0x6A82);
    ASSERT_EQ(Call(SUPSYS_FUN_FOLDER_ENUM_OPEN, &enumeration), 0u);
    EXPECT_EQ(card_.log, (std::vector<std::string>{"00A40000:/256", "00A40002:/256", "00A40002:/256"}));
    EXPECT_EQ(Call(SUPSYS_FUN_FOLDER_ENUM_NEXT, &enumeration), 0u);
    EXPECT_STREQ(name, "a1");
    EXPECT_EQ(enumeration.name_capacity, 2u);
    enumeration.name_capacity = 255;
    EXPECT_EQ(Call(SUPSYS_FUN_FOLDER_ENUM_NEXT, &enumeration), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(Call(SUPSYS_FUN_FOLDER_ENUM_CLOSE, &enumeration), 0u);

    const std::string long248(248, 'n');
    struct Row {
        uint64_t length;
        const char *name;
        uint8_t mode;
        DWORD result;
        size_t commands;
    } rows[] = {
        {248, long248.c_str(), RDR_MODE_CREATE, SCARD_E_CARD_UNSUPPORTED, 0},
        {248, long248.c_str(), 0, 0, 1},
        {247, long248.c_str(), RDR_MODE_CREATE, 0, 2},
        {250, long248.c_str(), 0, SCARD_E_CARD_UNSUPPORTED, 0},
        {0, nullptr, RDR_MODE_CREATE, ERROR_INVALID_PARAMETER, 0},
        {0, nullptr, 0, 0, 0},
    };
    for (const Row &row : rows) {
        card_.log.clear();
        card_.Answer("");
        card_.Answer("");
        TRdrFolderOpenBlock_ open{row.length, row.name, {8, row.mode, {}}};
        EXPECT_EQ(Call(SUPSYS_FUN_FOLDER_OPEN, &open), row.result) << row.length;
        EXPECT_EQ(card_.log.size(), row.commands) << row.length;
        card_.replies.clear();
    }
    card_.Fail(0x6980);
    TRdrFolderOpenBlock_ open{2, "ab", {8, 0, {}}};
    EXPECT_EQ(Call(SUPSYS_FUN_FOLDER_OPEN, &open), SCARD_E_CARD_UNSUPPORTED);
    EXPECT_EQ(Last(), "00A40100:6162/256");
    card_.Answer("");
    open.mode.mode = RDR_MODE_CREATE;
    card_.Answer("");
    EXPECT_EQ(Call(SUPSYS_FUN_FOLDER_OPEN, &open), 0u);
    EXPECT_EQ(card_.log[card_.log.size() - 2], "00E00000:01026162/-");
}

TEST_F(Tpp, DefaultFolderAnswersItsLengthWhenTheBufferIsShort) {
    Select();
    char buffer[32] = {};
    TSupSysStringBlock_ text{0, nullptr};
    EXPECT_EQ(Call(SUPSYS_FUN_GET_DEFAULT_FOLDER, &text), 0u);
    EXPECT_EQ(text.length, 256u);
    EXPECT_TRUE(card_.log.size() == 1);  // only the selection
    const std::string twenty(40, '4');
    card_.Answer(twenty);
    text = {10, buffer};
    EXPECT_EQ(Call(SUPSYS_FUN_GET_DEFAULT_FOLDER, &text), ERROR_MORE_DATA);
    EXPECT_EQ(text.length, 20u);
    card_.Answer(twenty);
    text = {20, buffer};
    EXPECT_EQ(Call(SUPSYS_FUN_GET_DEFAULT_FOLDER, &text), 0u);
    EXPECT_STREQ(buffer, "DDDDDDDDDDDDDDDDDDDD");
    card_.Answer("");
    EXPECT_EQ(Call(SUPSYS_FUN_GET_DEFAULT_FOLDER, &text), SCARD_W_UNSUPPORTED_CARD);

    const std::string tooLong(251, 'x');
    TSupSysNameBlock_ name{251, tooLong.c_str()};
    card_.log.clear();
    EXPECT_EQ(Call(SUPSYS_FUN_SET_DEFAULT_FOLDER, &name), SCARD_E_CARD_UNSUPPORTED);
    EXPECT_TRUE(card_.log.empty());
    name.length = 2;
    card_.Answer("");
    EXPECT_EQ(Call(SUPSYS_FUN_SET_DEFAULT_FOLDER, &name), 0u);
    EXPECT_EQ(Last(), "00DA01A0:7878/-");
}

TEST_F(Tpp, KeysAreMadeLoadedUsedAndAgreedOnTheCard) {
    Select();
    BYTE point[128] = {};
    TRdrKeyGenBlock_ gen{};
    gen.a2 = 9;  // a 512-bit set
    gen.a4 = 1;
    gen.a12 = point;
    card_.Answer("0380" + std::string(128, '1') + std::string(128, '2'));
    ASSERT_EQ(Call(SUPSYS_FUN_NEW_KEY, &gen), 0u);
    EXPECT_EQ(Last(), "00460000:0901/256");
    EXPECT_EQ(gen.a11, 3u);
    EXPECT_EQ(point[63], 0x11);
    EXPECT_EQ(point[64], 0x22);
    for (const char *answer : {"0340", "0382", "0380"}) {  // L not twice 64, or the length not L + 2
        card_.Answer(answer + std::string(128, '1'));
        EXPECT_EQ(Call(SUPSYS_FUN_NEW_KEY, &gen), NTE_FAIL) << answer;
    }

    BYTE key[32], pub[128] = {};
    for (int i = 0; i < 32; ++i) key[i] = static_cast<BYTE>(i);
    TRdrKeySetBlock_ set{};
    set.a2 = key;
    set.a4 = pub;
    set.a3 = 32;
    set.a5 = 1;
    set.a7 = 2;
    set.step = 1;
    card_.Answer("05");
    ASSERT_EQ(Call(SUPSYS_FUN_KEY_SET, &set), 0u);
    EXPECT_EQ(set.a12, 5u);
    EXPECT_EQ(Last().substr(0, 21), "00240103:0102201F1E1D");
    set.step = 2;
    card_.Answer("");
    ASSERT_EQ(Call(SUPSYS_FUN_KEY_SET, &set), 0u);
    EXPECT_EQ(Last().substr(0, 19), "00240183:05201F1E1D");
    EXPECT_EQ(Last().size(), 9 + 2 * (3 + 3 * 32) + 2);
    card_.Answer("0506");
    set.step = 1;
    EXPECT_EQ(Call(SUPSYS_FUN_KEY_SET, &set), NTE_FAIL);
    set.step = 3;
    EXPECT_EQ(Call(SUPSYS_FUN_KEY_SET, &set), ERROR_BAD_ARGUMENTS);

    BYTE hash[32], r[64] = {}, s[64] = {};
    memset(hash, 0xAB, sizeof hash);
    TRdrSignatureBlock_ sign{3, hash, 32, r, 0, s, 0, nullptr, 0};
    card_.Answer(std::string(64, '1') + std::string(64, '2'));
    ASSERT_EQ(Call(SUPSYS_FUN_SIGNATURE, &sign), 0u);
    EXPECT_EQ(Last(), "002A9E9A:0320" + Hex(hash, 32) + "/256");
    EXPECT_EQ(sign.a8, 32u);
    EXPECT_EQ(s[0], 0x22);
    card_.Answer(std::string(62, '1'));
    EXPECT_EQ(Call(SUPSYS_FUN_SIGNATURE, &sign), NTE_FAIL);
    std::vector<BYTE> big(250);
    TRdrSignatureBlock_ tooBig{3, big.data(), 250, r, 0, s, 0, nullptr, 0};
    card_.log.clear();
    EXPECT_EQ(Call(SUPSYS_FUN_SIGNATURE, &tooBig), NTE_BAD_LEN);
    EXPECT_TRUE(card_.log.empty());

    BYTE peer[128] = {}, ukm[8] = {}, agreed[32] = {};
    TRdrAgreementBlock_ dh{3, peer, 32, ukm, 8, nullptr, 0, agreed, 0, 0};
    EXPECT_EQ(Call(SUPSYS_FUN_DH, &dh), RDR_REQ_AUTH_USER);
    EXPECT_TRUE(card_.log.empty());
    TSupSysSmStateBlock_ on{1, 0x21};
    EXPECT_EQ(Call(SUPSYS_FUN_SET_SM_STATE, &on), 0u);
    card_.Answer(std::string(64, '9'));
    ASSERT_EQ(Call(SUPSYS_FUN_DH, &dh), 0u);
    EXPECT_EQ(Last(), "002A8081:0308" + std::string(16, '0') + "40" + std::string(128, '0') + "00/256");
    EXPECT_EQ(card_.secure.back(), 1);
    EXPECT_EQ(dh.a11, 32u);
}

class Tls : public IcCardTest {
protected:
    void SetUp() override {
        Attach(vpnkeytls_media_get_table(), kVpnAtr);
        ASSERT_EQ(attached_, 0u);
    }
    void Select(const char *button = "01") {
        card_.Answer("05");
        card_.Answer("020608");
        card_.Answer(button);
        TSupSysFlagWord_ applet{0};
        ASSERT_EQ(Call(SUPSYS_FUN_SELECT_APPLET, &applet), 0u);
    }
    void Login() {
        card_.Answer(kToken);
        card_.Answer("");
        TRdrLoginBlock_ login{0x21, 6, "123456", 0};
        ASSERT_EQ(Call(SUPSYS_FUN_LOGIN, &login), 0u);
    }
};

TEST_F(Tls, SelectionReadsTheCountAndAsksForTheButtonOnlyOnce) {
    Select();
    EXPECT_EQ(card_.log,
              (std::vector<std::string>{"00CA0109:/256", "00A40400:49435F4B765F464B435F01/256", "00CA010A:/256"}));
    EXPECT_EQ(context_->button_present, 1u);
    EXPECT_EQ(context_->min_password, 6);
    card_.log.clear();
    card_.Answer("020608");
    TSupSysFlagWord_ applet{4};
    EXPECT_EQ(Call(SUPSYS_FUN_SELECT_APPLET, &applet), 0u);
    EXPECT_EQ(card_.log, (std::vector<std::string>{"00A40400:49435F4B765F464B435F05/256"}));
    applet.value = 5;
    card_.log.clear();
    EXPECT_EQ(Call(SUPSYS_FUN_SELECT_APPLET, &applet), ERROR_FILE_NOT_FOUND);
    EXPECT_TRUE(card_.log.empty());

    struct Row {
        std::vector<std::pair<std::string, uint16_t>> answers;
        DWORD result;
        uint32_t button;
    } rows[] = {
        {{{"05", 0x9000}, {"020608", 0x9000}, {"", 0x6A70}}, 0, 0},
        {{{"05", 0x9000}, {"020608", 0x9000}, {"0101", 0x9000}}, ERROR_INVALID_PARAMETER, 0},
        {{{"05", 0x9000}, {"0206", 0x9000}}, SCARD_E_UNKNOWN_CARD, 0},
    };
    for (const Row &row : rows) {
        context_->applet_count = 0;
        context_->button_present = 1;
        for (const auto &[hex, status] : row.answers) card_.Answer(hex, status);
        applet.value = 0;
        EXPECT_EQ(Call(SUPSYS_FUN_SELECT_APPLET, &applet), row.result);
        if (row.result == 0) {
            EXPECT_EQ(context_->button_present, row.button);
        }
    }
}

TEST_F(Tls, LoginTakesSixCharactersKeepsTheTokenAndSetsTheCardsClock) {
    Select();
    const char *oldTz = getenv("TZ");
    const std::string savedTz = oldTz != nullptr ? oldTz : "";
    setenv("TZ", "UTC-3", 1);
    tzset();
    ic_fkc_clock = [] { return static_cast<int64_t>(1765965600); };  // 10:00 UTC
    card_.log.clear();
    for (const char *pin : {"12345", "1234567"}) {
        TRdrLoginBlock_ login{0x21, strlen(pin), pin, 0};
        EXPECT_EQ(Call(SUPSYS_FUN_LOGIN, &login), SCARD_E_INVALID_CHV) << pin;
    }
    EXPECT_TRUE(card_.log.empty());
    TRdrLoginBlock_ login{0x21, 6, "123456", 0};
    card_.Fail(0x63C2);
    EXPECT_EQ(Call(SUPSYS_FUN_LOGIN, &login), SCARD_W_WRONG_CHV);
    EXPECT_EQ(login.word, 2u);
    card_.Fail(0x63C0);
    EXPECT_EQ(Call(SUPSYS_FUN_LOGIN, &login), SCARD_W_CHV_BLOCKED);
    card_.Answer("01020304050607");
    EXPECT_EQ(Call(SUPSYS_FUN_LOGIN, &login), NTE_FAIL);
    EXPECT_EQ(Last(), "00200000:313233343536/256");
    card_.Answer(kToken);
    card_.Fail(0x6982);
    EXPECT_EQ(Call(SUPSYS_FUN_LOGIN, &login), SCARD_W_SECURITY_VIOLATION);
    // Seconds 0x69427F20 and the local offset 3, both low byte first, behind the token.
    EXPECT_EQ(Last(), "00240110:" + kToken + "207F4269" + "03000000/-");
    EXPECT_EQ(Hex(context_->session_token.data(), 8), kToken);
    ic_fkc_clock = [] { return static_cast<int64_t>(time(nullptr)); };
    if (oldTz != nullptr)
        setenv("TZ", savedTz.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();

    card_.Answer("");
    EXPECT_EQ(Call(SUPSYS_FUN_LOGOUT, nullptr), 0u);
    EXPECT_EQ(Last(), "00708000:/-");
    EXPECT_EQ(Hex(context_->session_token.data(), 8), std::string(16, '0'));
    TRdrParamBlock_ state{RDR_PARAM_AUTH_STATE, 0x21};
    card_.Answer("");
    EXPECT_EQ(Call(SUPSYS_FUN_GET_PARAM, &state), RDR_REQ_AUTH_USER);
    EXPECT_EQ(Last(), "00CA0187:/256");
}

TEST_F(Tls, EveryCommandThatChangesTheCardOrUsesAKeyCarriesTheToken) {
    Select();
    Login();
    std::vector<BYTE> data(300, 0x5C);
    BYTE point[128] = {}, r[64], s[64], agreed[32];
    TRdrFileOpenBlock_ open{{8, RDR_MODE_WRITE | RDR_MODE_CREATE, {}}, 10, "header.key", 0};
    TRdrFileIoBlock_ write{0, 300, data.data()};
    TSupSysSizeBlock_ chsize{0x0102};
    TRdrFileUnlinkBlock_ unlink{10, "header.key", 0};
    TRdrFolderOpenBlock_ folder{2, "ab", {8, RDR_MODE_CREATE, {}}};
    TSupSysNameBlock_ name{2, "ab"};
    TRdrKeyGenBlock_ gen{};
    gen.a2 = 1;
    gen.a4 = 2;
    gen.a12 = point;
    TRdrSignatureBlock_ sign{4, data.data(), 32, r, 0, s, 0, nullptr, 0};
    TRdrAgreementBlock_ dh{4, point, 32, data.data(), 8, nullptr, 0, agreed, 0, 0};
    struct Row {
        uint32_t id;
        void *block;
        std::vector<std::string> answers;
        size_t at;  // the command of the call that carries the token
        std::string command;
    } rows[] = {
        {SUPSYS_FUN_FILE_OPEN, &open, {"", "0000"}, 0, "00E00000:" + kToken + "00020009/-"},
        {SUPSYS_FUN_FILE_WRITE, &write, {"D800"}, 0, "00D00000:" + kToken + "D8" + Hex(data.data(), 216) + "/256"},
        {SUPSYS_FUN_FILE_CHSIZE, &chsize, {""}, 0, "000A0000:" + kToken + "0201/-"},
        {SUPSYS_FUN_FILE_UNLINK, &unlink, {"0000", ""}, 1, "00E40100:" + kToken + "/-"},
        {SUPSYS_FUN_FOLDER_OPEN, &folder, {"", ""}, 0, "00E00000:" + kToken + "01026162/-"},
        {SUPSYS_FUN_FOLDER_CLEAR, nullptr, {""}, 0, "00E40000:" + kToken + "/-"},
        {SUPSYS_FUN_SET_DEFAULT_FOLDER, &name, {""}, 0, "00DA01A0:" + kToken + "026162/-"},
        {SUPSYS_FUN_NEW_KEY, &gen, {"0140" + std::string(128, '0')}, 0, "00460000:" + kToken + "0102/256"},
        {SUPSYS_FUN_SIGNATURE,
         &sign,
         {std::string(128, '0')},
         0,
         "002A9E9A:" + kToken + "0420" + Hex(data.data(), 32) + "/256"},
        {SUPSYS_FUN_DH,
         &dh,
         {std::string(64, '0')},
         0,
         "002A8081:" + kToken + "0408" + Hex(data.data(), 8) + "40" + std::string(128, '0') + "00/256"},
    };
    for (const Row &row : rows) {
        card_.log.clear();
        for (const std::string &answer : row.answers) card_.Answer(answer);
        EXPECT_EQ(Call(row.id, row.block), 0u) << std::hex << row.id;
        ASSERT_GT(card_.log.size(), row.at) << std::hex << row.id;
        EXPECT_EQ(card_.log[row.at], row.command) << std::hex << row.id;
    }
    EXPECT_EQ(write.length, 300u - 216u);
    // The TLS modules agree keys without secure messaging.
    EXPECT_EQ(card_.secure.back(), 0);
}

TEST_F(Tls, ASignatureWaitsForTheButton) {
    BYTE hash[32] = {}, r[32], s[32];
    const std::string sign = "002A9E9A:" + std::string(16, '0') + "0020" + std::string(64, '0') + "/256";
    struct Row {
        const char *button;  // the card's answer to the button question at selection
        bool silent;
        std::vector<std::pair<std::string, uint16_t>> answers;  // after the first 6402
        DWORD result;
        std::vector<std::string> commands;
    } rows[] = {
        {"00", true, {}, ERROR_SIGNAL_PENDING, {sign}},
        {"01",
         true,
         {{"00", 0x9000}, {"01", 0x9000}, {std::string(128, '7'), 0x9000}},
         0,
         {sign, "00CA010B:/256", "00CA010B:/256", sign}},
        {"01",
         true,
         {{"0000", 0x9000}, {"", 0x9000}},
         SCARD_W_CANCELLED_BY_USER,
         {sign, "00CA010B:/256", "002A9E9A:/-"}},
        {"01", true, {{"", 0x6A82}, {"", 0x9000}}, SCARD_W_CANCELLED_BY_USER, {sign, "00CA010B:/256", "002A9E9A:/-"}},
    };
    for (const Row &row : rows) {
        TearDown();
        SetUp();
        Select(row.button);
        context_->provider.words[4] = row.silent ? kProviderSilent : 0;
        card_.log.clear();
        card_.Fail(0x6402);
        for (const auto &[hex, status] : row.answers) card_.Answer(hex, status);
        TRdrSignatureBlock_ block{0, hash, 32, r, 0, s, 0, nullptr, 0};
        EXPECT_EQ(Call(SUPSYS_FUN_SIGNATURE, &block), row.result) << row.button << row.answers.size();
        EXPECT_EQ(card_.log, row.commands) << row.button << row.answers.size();
    }

    // Twenty polls without the button end the wait.
    TearDown();
    SetUp();
    Select();
    context_->provider.words[4] = kProviderSilent;
    card_.log.clear();
    card_.Fail(0x6402);
    for (int i = 0; i < 20; ++i) card_.Answer("00");
    card_.Answer("");
    TRdrSignatureBlock_ block{0, hash, 32, r, 0, s, 0, nullptr, 0};
    EXPECT_EQ(Call(SUPSYS_FUN_SIGNATURE, &block), SCARD_W_CANCELLED_BY_USER);
    EXPECT_EQ(card_.log.size(), 22u);
    EXPECT_EQ(Last(), "002A9E9A:/-");
}

// The window's stand-in: asks the card about the button as the carrier layer's interrogation thread would.
struct Window {
    static inline std::string text;
    static inline int asked = 0;
    static inline bool giveUp = false;
    static DWORD Show(const char *message, DWORD (*routine)(void *), void *argument, DWORD kind,
                      TRdrProviderContext_ context) {
        text = message;
        EXPECT_EQ(kind, 2u);
        EXPECT_EQ(context.words[0], 0x1234u);
        for (asked = 1; asked <= 3; ++asked)
            if (routine(argument) != 0) return 0;
        giveUp = true;
        return SCARD_W_CANCELLED_BY_USER;
    }
};

TEST_F(Tls, AWindowShowsThePromptUntilTheCardReportsTheButton) {
    Select();
    TRdrProviderInfoBlock_ info{};
    info.context.words[0] = 0x1234;
    info.callbacks.words[4] = reinterpret_cast<uint64_t>(&Window::Show);
    ASSERT_EQ(Call(SUPSYS_FUN_PROVIDER_INFO, &info), 0u);
    BYTE hash[32] = {}, r[32], s[32];
    TRdrSignatureBlock_ block{0, hash, 32, r, 0, s, 0, nullptr, 0};
    card_.Fail(0x6402);
    card_.Answer("00");
    card_.Answer("01");
    card_.Answer(std::string(128, '1'));
    EXPECT_EQ(Call(SUPSYS_FUN_SIGNATURE, &block), 0u);
    EXPECT_FALSE(Window::text.empty());
    EXPECT_EQ(Window::asked, 2);
    card_.Fail(0x6402);
    for (int i = 0; i < 3; ++i) card_.Answer("00");
    card_.Answer("");
    EXPECT_EQ(Call(SUPSYS_FUN_SIGNATURE, &block), SCARD_W_CANCELLED_BY_USER);
    EXPECT_TRUE(Window::giveUp);
    EXPECT_EQ(Last(), "002A9E9A:/-");

    // Token++ tls is never handed a window: it polls.
    TearDown();
    Attach(tokenplusplustls_media_get_table(), kTlsAtr);
    Select();
    EXPECT_EQ(Call(SUPSYS_FUN_PROVIDER_INFO, &info), ERROR_NOT_SUPPORTED);
    card_.log.clear();
    card_.Fail(0x6402);
    card_.Answer("01");
    card_.Answer(std::string(128, '1'));
    EXPECT_EQ(Call(SUPSYS_FUN_SIGNATURE, &block), 0u);
    EXPECT_EQ(card_.log.size(), 3u);
}

TEST_F(Tls, ParametersAndPasswordInformation) {
    Select();
    TRdrAuthBlock_ auth{};
    auth.kind = 0x21;
    card_.Answer("0F000100");
    ASSERT_EQ(Call(SUPSYS_FUN_GET_AUTH_INFO, &auth), 0u);
    EXPECT_EQ(auth.selector, 0x1000Fu);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(auth.data), 8u);
    EXPECT_EQ(auth.value, 6u);
    auth.kind = 0x11;
    EXPECT_EQ(Call(SUPSYS_FUN_GET_AUTH_INFO, &auth), ERROR_INVALID_PARAMETER);
    struct Row {
        uint32_t param;
        std::string answer;
        DWORD result;
        uint32_t after;
    } rows[] = {
        {RDR_PARAM_SESPAKE_COUNTERS, "", NTE_NOT_SUPPORTED, 0},
        {RDR_PARAM_FKC_FLAGS, "01", NTE_NOT_SUPPORTED, 0},
        {RDR_PARAM_FKC_CRYPT_FLAGS, "", NTE_NOT_SUPPORTED, 0},
        {RDR_PARAM_PASSWORD_FLAGS, "00080000", 0, 0x800},
        {RDR_PARAM_PASSWORD_FLAGS, "000800", NTE_NOT_SUPPORTED, 0},
        {RDR_PARAM_DEFAULT_PASSWORD_INTO, "", NTE_NOT_SUPPORTED, 0},
    };
    for (const Row &row : rows) {
        card_.Answer(row.answer);
        TRdrParamBlock_ param{row.param, 0};
        EXPECT_EQ(Call(SUPSYS_FUN_GET_PARAM, &param), row.result) << row.param;
        if (row.result == 0) {
            EXPECT_EQ(param.value, row.after);
        }
        card_.replies.clear();
    }
    uint32_t algids[7] = {};
    TRdrAlgIdBlock_ list{1, 0, 6, algids};
    EXPECT_EQ(Call(SUPSYS_FUN_GET_ALGID_INFO, &list), ERROR_MORE_DATA);
    EXPECT_EQ(list.count, 7u);
    EXPECT_EQ(Call(SUPSYS_FUN_GET_ALGID_INFO, &list), 0u);
    EXPECT_EQ(algids[0], 2u);
    EXPECT_EQ(algids[6], 11u);
    char unique[8] = {};
    TSupSysStringBlock_ text{7, unique};
    card_.Answer("4142434445464748");
    EXPECT_EQ(Call(SUPSYS_FUN_UNIQUE_GET, &text), ERROR_MORE_DATA);
    EXPECT_EQ(text.length, 8u);
    text.length = 7;
    card_.Answer("41424344454647");
    EXPECT_EQ(Call(SUPSYS_FUN_UNIQUE_GET, &text), 0u);
    EXPECT_STREQ(unique, "ABCDEFG");
}

}  // namespace
}  // namespace zt::ic_fkc
