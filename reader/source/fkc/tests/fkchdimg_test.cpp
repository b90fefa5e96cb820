// The functional-key-carrier common layer and the fkchdimg module against a scripted card link: the commands the
// module sends (header, data, expected length, secure flag) and what it makes of the card's answers.
#include <string.h>

#include <deque>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fkc/fkc_cards.h"
#include "fkc_common.h"
#include "fkchdimg_call.h"
#include "hex.h"
#include "scripted_card.h"
#include "support/registry.h"
#include "test_tree.h"

namespace zt::fkc {
namespace {

const bool ownTree = test_tree::use_own_tree();

// One module instance attached to a scripted card.
class Fkchdimg : public ::testing::Test {
protected:
    void SetUp() override {
        TSupSysRegisterBlock_ registration{};
        ASSERT_EQ(Call(SUPSYS_FUN_REGISTER, &registration, nullptr), 0u);
        context_ = Of(registration.handler_context);
        TReaderTransport_ transport{};
        transport.SendSimpleAPDU = ScriptedCard::Send;
        transport.reader = reinterpret_cast<TPCSCContext_ *>(&card_);
        transport.carrier_count = 1;
        ASSERT_EQ(Call(SUPSYS_FUN_CONNECT_CARRIER_MODULE, &transport), 0u);
        EXPECT_EQ(transport.carrier_count, 10u);
    }
    void TearDown() override { Call(SUPSYS_FUN_UNREGISTER, nullptr); }

    DWORD Call(uint32_t id, void *block) { return Call(id, block, context_); }
    static DWORD Call(uint32_t id, void *block, void *context) { return CallFkchdimg(id, block, context); }
    std::string Last() const { return card_.log.empty() ? "" : card_.log.back(); }

    ScriptedCard card_;
    TFkcContext_ *context_ = nullptr;
};

TEST(FkcCommon, StatusWordsMapByMaskAndTable) {
    struct Row {
        uint16_t status;
        DWORD result;
        uint32_t tries;
    } rows[] = {
        {0x63C3, SCARD_W_WRONG_CHV, 3},
        {0x63C0, SCARD_W_CHV_BLOCKED, 99},
        {0x6FC5, SCARD_W_WRONG_CHV, 5},
        {0x9000, 0, 99},
        {0x6700, RDR_REQ_AUTH_ADMIN, 99},
        {0x6701, kNoSespakeParams, 99},
        {0x6705, RDR_REQ_DROP_SM, 99},
        {0x6706, kFkcCardError, 99},
        {0x6A84, NTE_TOKEN_KEYSET_STORAGE_FULL, 99},
        {0x670A, kChangeUserPin, 99},
        {0x670B, kChangeSecondPin, 99},
        {0x6F8B, RDR_REQ_CHANGE_ALL_PASSWORDS, 99},
        {0x6D00, RDR_REQ_SELECT_APPLET, 99},
        {0x6A82, ERROR_FILE_NOT_FOUND, 99},
        {0x6CFF, ERROR_MORE_DATA, 99},
        {0x6A83, NTE_NO_KEY, 99},
        {0x6A89, NTE_EXISTS, 99},
        {0x6E00, NTE_FAIL, 99},
    };
    for (const Row &row : rows) {
        uint32_t tries = 99;
        EXPECT_EQ(get_fkc_error(row.status, &tries), row.result) << std::hex << row.status;
        EXPECT_EQ(tries, row.tries) << std::hex << row.status;
    }
    EXPECT_EQ(get_fkc_error(0x63C2, nullptr), SCARD_W_WRONG_CHV);
}

TEST(FkcCommon, TlvWalkAndReversedCopyStayInsideTheirBuffers) {
    const std::vector<BYTE> pastEnd = zt::testing::FromHex("2109AABB");
    uint64_t length = 0;
    EXPECT_EQ(getTLV(0x21, pastEnd.data(), static_cast<int64_t>(pastEnd.size()), &length), nullptr);
    const std::vector<BYTE> two = zt::testing::FromHex("2001FF2302AABB2405CC");
    const BYTE *found = getTLV(0x23, two.data(), static_cast<int64_t>(two.size()), &length);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(length, 2u);
    EXPECT_EQ(found[0], 0xAA);
    // The last element claims five bytes with one left: the walk stops there.
    EXPECT_EQ(getTLV(0x24, two.data(), static_cast<int64_t>(two.size()), &length), nullptr);
    EXPECT_EQ(getTLV(0x20, two.data(), 0, &length), nullptr);
    EXPECT_EQ(getTLV(0x20, two.data(), -1, &length), nullptr);

    BYTE source[17], target[17];
    for (BYTE i = 0; i < 17; ++i) source[i] = i;
    memset(target, 0xEE, sizeof target);
    memcpy_rev(target, source, 0);
    EXPECT_EQ(target[0], 0xEE);
    memcpy_rev(target, source, 17);
    for (BYTE i = 0; i < 17; ++i) EXPECT_EQ(target[i], 16 - i);

    const uint64_t sespake[] = {0, 32, 32, 32, 32, 0, 0, 0, 64, 64, 64, 64, 0};
    for (uint32_t i = 0; i < std::size(sespake); ++i) EXPECT_EQ(get_coord_length_by_sespake(i), sespake[i]) << i;
    const uint64_t curves[] = {32, 32, 32, 32, 32, 32, 32, 32, 64, 64, 64, 64, 32, 32, 32, 64, 32};
    for (uint32_t i = 0; i < std::size(curves); ++i) EXPECT_EQ(get_coord_length_by_algid(i), curves[i]) << i;
}

TEST(FkcCommon, TheNoChannelStatusFollowsThePinSetFlags) {
    TFkcContext_ c{};
    const std::pair<uint8_t, DWORD> rows[] = {{kSecondPinSet | kUserPinSet, RDR_REQ_AUTH_USER},
                                              {kSecondPinSet, kChangeUserPin},
                                              {kUserPinSet, kChangeSecondPin},
                                              {0, RDR_REQ_CHANGE_ALL_PASSWORDS}};
    for (const auto &[flags, status] : rows) {
        c.pinSetFlags = flags;
        EXPECT_EQ(NoChannelStatus(c), status) << int{flags};
    }
}

TEST_F(Fkchdimg, CommonHandlersAnswerWithoutTheCard) {
    BYTE bits[2] = {0xFF, 0xFF};
    TSupSysFlagBlock_ flags{2, 8, bits};
    EXPECT_EQ(Call(SUPSYS_FUN_INFO_FLAGS, &flags), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
    flags = {SUPSYS_FLAG_GROUP_MODULE, 3, bits};
    EXPECT_EQ(Call(SUPSYS_FUN_INFO_FLAGS, &flags), 0u);
    EXPECT_EQ(flags.count, 6u);
    EXPECT_EQ(bits[0], 0);
    EXPECT_EQ(bits[1], 0xFF);

    TSupSysSmStateBlock_ state{1, 0x2F};
    EXPECT_EQ(Call(SUPSYS_FUN_SET_SM_STATE, &state), NTE_FAIL);
    EXPECT_EQ(context_->channelState, 1u);
    EXPECT_EQ(context_->channelRole, 0x20u);
    state = {0, 0x2F};
    EXPECT_EQ(Call(SUPSYS_FUN_SET_SM_STATE, &state), NTE_FAIL);
    EXPECT_EQ(context_->channelRole, 0u);
    EXPECT_EQ(Call(SUPSYS_FUN_SET_SM_STATE, nullptr), static_cast<DWORD>(ERROR_INVALID_PARAMETER));

    context_->appletIndex = 4;
    context_->user.kind = kKindSespake;
    void *copy = nullptr;
    ASSERT_EQ(Call(SUPSYS_FUN_CONTEXT_DUP, &copy), 0u);
    EXPECT_EQ(Of(copy)->appletIndex, 0u);
    EXPECT_EQ(Of(copy)->user.kind, 0u);
    EXPECT_EQ(Of(copy)->simpleExchange, nullptr);
    EXPECT_EQ(Call(SUPSYS_FUN_CONTEXT_FREE, nullptr, copy), 0u);
    EXPECT_EQ(Call(SUPSYS_FUN_CONTEXT_DUP, &copy, nullptr), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    TSupSysRegisterBlock_ registration{};
    EXPECT_EQ(Call(SUPSYS_FUN_REGISTER, &registration), static_cast<DWORD>(ERROR_INVALID_PARAMETER));

    char name[20] = {};
    TSupSysStringBlock_ text{0, nullptr};
    EXPECT_EQ(Call(SUPSYS_FUN_INFO_NAME, &text), 0u);
    EXPECT_EQ(text.length, 13u);
    text = {12, name};
    EXPECT_EQ(Call(SUPSYS_FUN_INFO_NAME, &text), static_cast<DWORD>(ERROR_MORE_DATA));
    text = {13, name};
    EXPECT_EQ(Call(SUPSYS_FUN_INFO_NAME, &text), 0u);
    EXPECT_STREQ(name, "FKC emulator");
    char nickname[256];
    EXPECT_EQ(Call(SUPSYS_FUN_INFO_NICKNAME, nickname), 0u);
    EXPECT_STREQ(nickname, "fkchdimg");
    EXPECT_TRUE(card_.log.empty());
}

TEST_F(Fkchdimg, FolderEnumerationListsTheCardsNamesOnceEach) {
    card_.Answer("41");
    card_.Answer("4243");
    card_.Answer("", 0x6A82);
    TRdrFolderEnum_ enumeration{};
    ASSERT_EQ(Call(SUPSYS_FUN_FOLDER_ENUM_OPEN, &enumeration), 0u);
    EXPECT_EQ(enumeration.name_capacity, 256u);
    EXPECT_EQ(card_.log, (std::vector<std::string>{"00A40000:/256", "00A40002:/256", "00A40002:/256"}));
    char name[257];
    enumeration.name = name;
    enumeration.name_capacity = 255;
    EXPECT_EQ(Call(SUPSYS_FUN_FOLDER_ENUM_NEXT, &enumeration), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    std::vector<std::string> names;
    for (;;) {
        enumeration.name_capacity = 256;
        const DWORD status = Call(SUPSYS_FUN_FOLDER_ENUM_NEXT, &enumeration);
        if (status != 0) {
            EXPECT_EQ(status, static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
            break;
        }
        names.push_back(name);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"A", "BC"}));
    EXPECT_EQ(context_->enumPosition, 2u);
    EXPECT_EQ(Call(SUPSYS_FUN_FOLDER_ENUM_NEXT, &enumeration), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(context_->enumPosition, 2u);
    EXPECT_EQ(Call(SUPSYS_FUN_FOLDER_ENUM_CLOSE, &enumeration), 0u);
    EXPECT_EQ(context_->folderCount, 0u);
}

TEST_F(Fkchdimg, TheFreeNameSearchTriesThePatternsStemWithANumber) {
    card_.Answer("");
    card_.Answer("");
    card_.Answer("", 0x6A82);
    char pattern[] = "ABCDEF";
    TRdrFolderEnum_ enumeration{};
    enumeration.prefix = pattern;
    enumeration.prefix_length = 6;
    enumeration.flags = 1;
    ASSERT_EQ(Call(SUPSYS_FUN_FOLDER_ENUM_OPEN, &enumeration), 0u);
    EXPECT_EQ(card_.log, (std::vector<std::string>{"00A40100:4142434430/256", "00A40100:4142434431/256",
                                                   "00A40100:4142434432/256"}));
    ASSERT_EQ(context_->folderCount, 1u);
    EXPECT_STREQ(context_->folderNames[0], "ABCD2");
}

TEST_F(Fkchdimg, AppletSelectionSendsTheSlotsDescriptionAndFillsTheAuthBlocks) {
    ASSERT_EQ(support_registry_put_long("\\config\\KeyCarriers\\fkchdimg\\Default\\0A\\Auth_type", 0x103), 0u);
    ASSERT_EQ(support_registry_put_long("\\config\\KeyCarriers\\fkchdimg\\Default\\0A\\Is_functional", 1), 0u);
    ASSERT_EQ(support_registry_put_string("\\config\\KeyCarriers\\fkchdimg\\Default\\0A\\Unique", "AB"), 0u);
    const std::string salt = "000102030405060708090A0B0C0D0E0F";
    struct Row {
        const char *answer;
        DWORD status;
        uint32_t kind;
        uint32_t userParamSet;
        uint64_t userFirst;
    } rows[] = {
        // SESPAKE: the user block with salt point and salt, the second block without a parameter set.
        {"86xx17010320010121010723100001020304050607"
         "08090A0B0C0D0E0F3001FF",
         0, 3, 1, 0x0706050403020100},
        // PIN kind: lengths of all three blocks.
        {"86xx1701022201102401042201082401064201204401", 0x8010000D, 2, 0, 16},
        {"86xx17010222011024010432010834010642012044010F", 0, 2, 0, 16},
        {"8605170102", 0x8010000D, 2, 0, 0},
        {"85051701", ERROR_FILE_NOT_FOUND, 0, 0, 0},
        {"8605170203", 0x8010000D, 0, 0, 0},
        {"86xx17010320", 0x8010000D, 3, 0, 0},
        {"86xx17010320010121010723050001020304", 0x8010000D, 3, 1, 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.answer);
        std::string hex = row.answer;
        if (hex.substr(2, 2) == "xx") hex.replace(2, 2, "00");
        context_->user = context_->second = context_->folder = {};
        card_.log.clear();
        card_.Answer(hex);
        TSupSysFlagWord_ applet{9};
        EXPECT_EQ(Call(SUPSYS_FUN_SELECT_APPLET, &applet), row.status);
        EXPECT_EQ(context_->appletIndex, 9u);
        EXPECT_EQ(Last(), "00A40400:0301414200/256");
        EXPECT_EQ(context_->user.kind, row.kind);
        if (row.kind == kKindSespake) {
            EXPECT_EQ(context_->user.paramSet, row.userParamSet);
            if (row.status == 0) {
                EXPECT_EQ(context_->user.coordinateLength, 32u);
                EXPECT_EQ(context_->user.saltPoint, 7u);
                EXPECT_EQ(context_->user.first, row.userFirst);
                EXPECT_EQ(context_->second.paramSet, kNoParamSet);
            }
        } else if (row.kind == kKindPin) {
            EXPECT_EQ(context_->user.first, row.userFirst);
        }
    }
    card_.Answer("860017010222011024010432010834010642012044010F");
    TSupSysFlagWord_ pinApplet{9};
    ASSERT_EQ(Call(SUPSYS_FUN_SELECT_APPLET, &pinApplet), 0u);
    EXPECT_EQ(context_->folder.first, 0x20u);
    EXPECT_EQ(context_->folder.second, 0x0Fu);

    // The blocks answer GET_AUTH_INFO: PIN lengths here, the SESPAKE rule after a SESPAKE selection.
    TRdrAuthBlock_ auth{};
    auth.kind = 0x11;
    EXPECT_EQ(Call(SUPSYS_FUN_GET_AUTH_INFO, &auth), 0u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(auth.data), 8u);
    EXPECT_EQ(auth.value, 6u);
    auth.kind = 0x40;
    EXPECT_EQ(Call(SUPSYS_FUN_GET_AUTH_INFO, &auth), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    card_.Answer(
        "860017010320010121010723100001020304050607"
        "08090A0B0C0D0E0F3001FF");
    TSupSysFlagWord_ applet{9};
    ASSERT_EQ(Call(SUPSYS_FUN_SELECT_APPLET, &applet), 0u);
    BYTE got[16] = {};
    auth = {};
    auth.kind = 0x20;
    auth.selector = RDR_AUTH_SESPAKE_FULL;
    auth.data = got;
    EXPECT_EQ(Call(SUPSYS_FUN_GET_AUTH_INFO, &auth), 0u);
    EXPECT_EQ(auth.identifier, 1u);
    EXPECT_EQ(auth.value, 7u);
    EXPECT_EQ(Hex(got, 16), salt);
    auth.kind = 0x10;
    EXPECT_EQ(Call(SUPSYS_FUN_GET_AUTH_INFO, &auth), kNoSespakeParams);
}

TEST_F(Fkchdimg, ParametersMapTheCardsAnswers) {
    TRdrParamBlock_ param{RDR_PARAM_UNIVERSAL_FLAGS, 0xF0};
    card_.Answer("01000100");
    EXPECT_EQ(Call(SUPSYS_FUN_GET_PARAM, &param), 0u);
    EXPECT_EQ(param.value, 0xE0u | 0x04 | 0x02);
    EXPECT_EQ(context_->universalFlags, param.value);
    EXPECT_EQ(Last(), "00CA0106:/256");
    card_.Answer("010001");
    EXPECT_EQ(Call(SUPSYS_FUN_GET_PARAM, &param), static_cast<DWORD>(ERROR_NOT_SUPPORTED));

    param = {RDR_PARAM_FKC_FLAGS, 0xFFFF};
    card_.Answer("0000000000000000");
    EXPECT_EQ(Call(SUPSYS_FUN_GET_PARAM, &param), 0u);
    EXPECT_EQ(param.value, 0xE888u);
    param = {RDR_PARAM_FKC_FLAGS, 0};
    card_.Answer("0101010103010301");
    EXPECT_EQ(Call(SUPSYS_FUN_GET_PARAM, &param), 0u);
    EXPECT_EQ(param.value, 0x1777u);

    param = {RDR_PARAM_FKC_CRYPT_FLAGS, 0x01};
    card_.Answer("01");
    EXPECT_EQ(Call(SUPSYS_FUN_GET_PARAM, &param), 0u);
    EXPECT_EQ(param.value, 0x06u);

    TRdrSespakeCountersBlock_ counters{RDR_PARAM_SESPAKE_COUNTERS, 0x21, 0, 0};
    card_.Answer("00000003000000090000000A");
    EXPECT_EQ(Call(SUPSYS_FUN_GET_PARAM, &counters), 0u);
    EXPECT_EQ(Last(), "00CA0180:/256");
    EXPECT_EQ(Hex(reinterpret_cast<BYTE *>(&counters.first), 4), "00000003");
    card_.Answer("0000000300000009");
    EXPECT_EQ(Call(SUPSYS_FUN_GET_PARAM, &counters), kMalformedAnswer);

    char password[5] = {};
    TRdrDefaultPasswordBlock_ fallback{RDR_PARAM_DEFAULT_PASSWORD_INTO, password, 4, 0x10};
    EXPECT_EQ(Call(SUPSYS_FUN_GET_PARAM, &fallback), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    fallback.kind = 0x20;
    card_.Answer("3132333435");
    EXPECT_EQ(Call(SUPSYS_FUN_GET_PARAM, &fallback), static_cast<DWORD>(ERROR_MORE_DATA));
    EXPECT_EQ(fallback.capacity, 5u);
    EXPECT_EQ(password[4], 0);
    fallback.capacity = 4;
    card_.Answer("31323334");
    EXPECT_EQ(Call(SUPSYS_FUN_GET_PARAM, &fallback), 0u);
    EXPECT_STREQ(password, "1234");
    EXPECT_EQ(Last(), "00CA0101:/256");

    param = {RDR_PARAM_AUTH_STATE, 0};
    EXPECT_EQ(Call(SUPSYS_FUN_GET_PARAM, &param), NTE_NOT_SUPPORTED);
}

TEST_F(Fkchdimg, FilesMoveInChunksAndReportTheirSize) {
    char name[] = "key";
    TRdrFileOpenBlock_ open{{8, RDR_MODE_READ | RDR_MODE_WRITE | RDR_MODE_CREATE, {}}, 3, name, 0};
    card_.Answer("");
    card_.Answer("8102FFFF");
    ASSERT_EQ(Call(SUPSYS_FUN_FILE_OPEN, &open), 0u);
    EXPECT_EQ(card_.log, (std::vector<std::string>{"00E00000:8504006B6579/0", "00A40207:6B6579/256"}));
    TSupSysSizeBlock_ size{};
    EXPECT_EQ(Call(SUPSYS_FUN_FILE_SIZE, &size), 0u);
    EXPECT_EQ(static_cast<int64_t>(size.size), -1);
    open.mode.bits = 7;
    EXPECT_EQ(Call(SUPSYS_FUN_FILE_OPEN, &open), static_cast<DWORD>(ERROR_INVALID_PARAMETER));

    std::vector<BYTE> buffer(300);
    card_.Answer(std::vector<BYTE>(200, 0x5A));
    TRdrFileIoBlock_ io{0x0102, 300, buffer.data()};
    EXPECT_EQ(Call(SUPSYS_FUN_FILE_READ, &io), 0u);
    EXPECT_EQ(Last(), "00B00102:/200");
    EXPECT_EQ(io.length, 100u);
    EXPECT_EQ(buffer[199], 0x5A);
    io.offset = 0x8000;
    EXPECT_EQ(Call(SUPSYS_FUN_FILE_READ, &io), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    card_.Answer(std::vector<BYTE>(201, 0x5A));
    io = {0, 300, buffer.data()};
    EXPECT_EQ(Call(SUPSYS_FUN_FILE_READ, &io), static_cast<DWORD>(ERROR_MORE_DATA));

    card_.Answer("00C8");
    io = {0, 250, buffer.data()};
    EXPECT_EQ(Call(SUPSYS_FUN_FILE_WRITE, &io), 0u);
    EXPECT_EQ(Last().substr(0, 9), "00D00000:");
    EXPECT_EQ(Last().size(), 9 + 400 + 4u);
    EXPECT_EQ(io.length, 50u);
    card_.Answer("00");
    EXPECT_EQ(Call(SUPSYS_FUN_FILE_WRITE, &io), kMalformedAnswer);

    TRdrFileUnlinkBlock_ unlink{3, name, 0};
    card_.Answer("", 0x6A82);
    EXPECT_EQ(Call(SUPSYS_FUN_FILE_UNLINK, &unlink), 0u);
    EXPECT_EQ(Last(), "00A40206:6B6579/256");
    size.size = 0x0123;
    EXPECT_EQ(Call(SUPSYS_FUN_FILE_CHSIZE, &size), 0u);
    EXPECT_EQ(Last(), "000A0000:0123/0");
}

TEST_F(Fkchdimg, PinsGoWithTheirRoleAndTheCardsTries) {
    const char pin[] = "12345678";
    TRdrLoginBlock_ login{0x21, 8, pin, 77};
    card_.Answer("", 0x63C2);
    EXPECT_EQ(Call(SUPSYS_FUN_LOGIN, &login), SCARD_W_WRONG_CHV);
    EXPECT_EQ(Last(), "00200000:213132333435363738/256");
    EXPECT_EQ(login.word, 2u);
    EXPECT_EQ(context_->triesLeft, 2u);
    card_.Answer("", 0x63C0);
    EXPECT_EQ(Call(SUPSYS_FUN_LOGIN, &login), SCARD_W_CHV_BLOCKED);
    card_.Answer("0A000000");
    EXPECT_EQ(Call(SUPSYS_FUN_LOGIN, &login), 0u);
    EXPECT_EQ(login.word, 10u);

    TRdrChangeBlock_ change{0x2F, 4, "4321", 0x20, 8, pin};
    EXPECT_EQ(Call(SUPSYS_FUN_CHANGE_PIN, &change), 0u);
    EXPECT_EQ(Last(), "00240108:2034333231/0");
    TSupSysFlagWord_ role{0x21};
    EXPECT_EQ(Call(SUPSYS_FUN_CLEAR_TRIES, &role), 0u);
    EXPECT_EQ(Last(), "00260000:21/0");

    // Restoring the default PIN selects the applet again.
    context_->user.kind = kKindPin;
    context_->appletIndex = 0;
    card_.Answer("");
    card_.Answer("86001701022201102401042201082401064201204401");
    EXPECT_EQ(Call(SUPSYS_FUN_RESET_DEFAULT_PIN, nullptr), kMalformedAnswer);
    card_.log.clear();
    context_->user.kind = kKindPin;
    card_.Answer("");
    card_.Answer("8600170102220110240104320108340106420120440110");
    EXPECT_EQ(Call(SUPSYS_FUN_RESET_DEFAULT_PIN, nullptr), 0u);
    ASSERT_EQ(card_.log.size(), 2u);
    EXPECT_EQ(card_.log[0], "00240118:20/0");
    EXPECT_EQ(card_.log[1].substr(0, 9), "00A40400:");
    context_->user.kind = kKindSespake;
    card_.Answer("", 0x6982);
    EXPECT_EQ(Call(SUPSYS_FUN_RESET_DEFAULT_PIN, nullptr), SCARD_W_SECURITY_VIOLATION);
    EXPECT_EQ(Last(), "00240115:/0");
    context_->user.kind = 1;
    EXPECT_EQ(Call(SUPSYS_FUN_RESET_DEFAULT_PIN, nullptr), NTE_NOT_SUPPORTED);
}

TEST_F(Fkchdimg, SespakeStepsCarryPointsAndMacsAndRecordTheChannelsRole) {
    SetParamSet(context_->user, 1);
    BYTE host[128], card[128] = {};
    for (int i = 0; i < 128; ++i) host[i] = static_cast<BYTE>(i);
    TRdrSespakeFirstBlock_ first{0x21, 0x04030201, 1, reinterpret_cast<uintptr_t>(host),
                                 reinterpret_cast<uintptr_t>(card)};
    std::vector<BYTE> point(64);
    for (int i = 0; i < 64; ++i) point[i] = static_cast<BYTE>(0x80 + i);
    card_.Answer(point);
    ASSERT_EQ(Call(SUPSYS_FUN_AUTH_CHALLENGE, &first), 0u);
    EXPECT_EQ(Last(), "00804001:01020304" + Hex(host, 32) + Hex(host + 64, 32) + "/256");
    EXPECT_EQ(Hex(card, 32), Hex(point.data(), 32));
    EXPECT_EQ(Hex(card + 64, 32), Hex(point.data() + 32, 32));
    card_.Answer(std::vector<BYTE>(63, 1));
    EXPECT_EQ(Call(SUPSYS_FUN_AUTH_CHALLENGE, &first), kMalformedAnswer);

    BYTE hostMac[32], cardMac[32] = {};
    memset(hostMac, 0x11, sizeof hostMac);
    TRdrSespakeSecondBlock_ second{0x2F, 0x04030201, 2, hostMac, cardMac};
    card_.Answer(std::vector<BYTE>(32, 0x22));
    ASSERT_EQ(Call(SUPSYS_FUN_AUTH_CHALLENGE, &second), 0u);
    EXPECT_EQ(Last(), "00805000:01020304" + Hex(hostMac, 32) + "/256");
    EXPECT_EQ(cardMac[31], 0x22);
    EXPECT_EQ(context_->channelRole, 0x20u);
    context_->channelRole = 0;
    second.kind = 0x10;
    card_.Answer("", 0x63C1);
    EXPECT_EQ(Call(SUPSYS_FUN_AUTH_CHALLENGE, &second), SCARD_W_WRONG_CHV);
    EXPECT_EQ(Last().substr(0, 8), "00807000");
    EXPECT_EQ(context_->channelRole, 0x10u);

    second.step = 3;
    second.kind = 0x20;
    EXPECT_EQ(Call(SUPSYS_FUN_AUTH_CHALLENGE, &second), static_cast<DWORD>(ERROR_BAD_ARGUMENTS));
    second.kind = 0x40;
    EXPECT_EQ(Call(SUPSYS_FUN_AUTH_CHALLENGE, &second), static_cast<DWORD>(ERROR_INVALID_PARAMETER));

    // Every command follows the channel's state once the carrier layer sets it.
    TSupSysSmStateBlock_ state{1, 0x20};
    Call(SUPSYS_FUN_SET_SM_STATE, &state);
    Call(SUPSYS_FUN_LOGOUT, nullptr);
    EXPECT_EQ(card_.secure.back(), 1);
    EXPECT_EQ(Last(), "00220000:/0");
    state = {0, 0};
    Call(SUPSYS_FUN_SET_SM_STATE, &state);
    Call(SUPSYS_FUN_LOGOUT, nullptr);
    EXPECT_EQ(card_.secure.back(), 0);
}

TEST_F(Fkchdimg, KeysAreMadeUsedAndDescribedOnTheCard) {
    BYTE point[128] = {};
    char oid[] = "1.2.643.2.2.36.0";
    TRdrKeyGenBlock_ gen{};
    gen.a2 = 2;
    gen.a12 = point;
    gen.a4 = 1;
    gen.a5 = 1;
    gen.a7 = 0x2E23;
    gen.a6 = 1;
    gen.a3 = oid;
    gen.a10 = 0x8000;
    std::vector<BYTE> answer(65, 0x33);
    answer[64] = 5;
    card_.Answer(answer);
    ASSERT_EQ(Call(SUPSYS_FUN_NEW_KEY, &gen), 0u);
    EXPECT_EQ(Last(), "00460000:86062001012101022201012304232E0000240101250101280101/256");
    EXPECT_EQ(gen.a11, 5u);
    EXPECT_EQ(point[64], 0x33);
    gen.a2 = 9;
    card_.Answer(std::vector<BYTE>(127, 1));
    EXPECT_EQ(Call(SUPSYS_FUN_NEW_KEY, &gen), kMalformedAnswer);

    BYTE hash[32], r[32], s[32];
    memset(hash, 0x44, sizeof hash);
    TRdrSignatureBlock_ sign{1, hash, 32, r, 0, s, 0, nullptr, 2};
    card_.Answer(std::vector<BYTE>(64, 0x55));
    ASSERT_EQ(Call(SUPSYS_FUN_SIGNATURE, &sign), 0u);
    EXPECT_EQ(Last(), "002A9E00:0201" + Hex(hash, 32) + "/256");
    EXPECT_EQ(sign.a8, 32u);
    EXPECT_EQ(sign.a10, 32u);

    BYTE ukm[8] = {1, 2, 3, 4, 5, 6, 7, 8}, agreed[32];
    TRdrAgreementBlock_ dh{0, point, 32, ukm, 8, nullptr, 0, agreed, 0, 1};
    for (const size_t length : {31, 33}) {
        card_.Answer(std::vector<BYTE>(length, 0x66));
        EXPECT_EQ(Call(SUPSYS_FUN_DH, &dh), NTE_FAIL) << length;
    }
    card_.Answer(std::vector<BYTE>(32, 0x66));
    ASSERT_EQ(Call(SUPSYS_FUN_DH, &dh), 0u);
    EXPECT_EQ(Last(), "002A8000:010008" + Hex(ukm, 8) + Hex(point, 32) + Hex(point + 64, 32) + "/256");
    EXPECT_EQ(dh.a11, 32u);

    TRdrPubKeyBlock_ key{};
    key.key_number = 3;
    EXPECT_EQ(Call(SUPSYS_FUN_PUBKEY_PARAMS, &key), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    char text[40];
    struct Row {
        uint8_t what;
        const char *answer;
        DWORD status;
        const char *oid;
    } rows[] = {
        {RDR_PUBKEY_OID, "8600250104260100", 0, "1.2.643.7.1.2.1.1.1"},
        {RDR_PUBKEY_OID, "8600250102260101", 0, "1.2.643.2.2.36.0"},
        {RDR_PUBKEY_OID, "8600250106260100", NTE_BAD_KEYSET, nullptr},
        {RDR_PUBKEY_OID, "8500250104260100", ERROR_FILE_NOT_FOUND, nullptr},
        {RDR_PUBKEY_OID, "86002501", kMalformedAnswer, nullptr},
        {RDR_PUBKEY_PARAMS, "860020042E0000002101", kMalformedAnswer, nullptr},
        {RDR_PUBKEY_PARAMS, "860020042E000000210101", 0, nullptr},
        {RDR_PUBKEY_PERMISSIONS, "8600280101", 0, nullptr},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.answer);
        key = {};
        key.key_number = 2;
        key.what = row.what;
        key.oid = text;
        key.first = sizeof text;
        card_.Answer(row.answer);
        EXPECT_EQ(Call(SUPSYS_FUN_PUBKEY_PARAMS, &key), row.status);
        if (row.oid != nullptr) {
            EXPECT_STREQ(text, row.oid);
        }
    }
    EXPECT_EQ(key.permissions, 0x8000u);
    EXPECT_EQ(Last(), "00CA01D0:02000000000001/256");

    // The public key: both coordinates of one length, as long as the curve's.
    BYTE publicKey[128];
    key = {};
    key.key_number = 1;
    key.what = RDR_PUBKEY_KEY;
    key.public_key = publicKey;
    key.first = sizeof publicKey;
    card_.Answer("860022010223020A0B24020C0D");
    ASSERT_EQ(Call(SUPSYS_FUN_PUBKEY_PARAMS, &key), 0u);
    EXPECT_EQ(publicKey[1], 0x0B);
    EXPECT_EQ(publicKey[65], 0x0D);
    card_.Answer("860022010223020A0B24010C");
    EXPECT_EQ(Call(SUPSYS_FUN_PUBKEY_PARAMS, &key), kMalformedAnswer);
    card_.Answer("86002201412341");
    EXPECT_EQ(Call(SUPSYS_FUN_PUBKEY_PARAMS, &key), kMalformedAnswer);
}

TEST_F(Fkchdimg, HashingOnTheCardFeedsChunksAndReadsTheValue) {
    TRdrHashInitBlock_ init{0x8021, reinterpret_cast<void *>(1)};
    ASSERT_EQ(Call(SUPSYS_FUN_HASH_INIT, &init), 0u);
    EXPECT_EQ(Last(), "00EA0000:21800000/256");
    EXPECT_EQ(init.handle, nullptr);
    std::vector<BYTE> data(250, 0x61);
    TRdrHashDataBlock_ feed{nullptr, 250, data.data(), 0};
    card_.Answer("00C8");
    ASSERT_EQ(Call(SUPSYS_FUN_HASH_DATA, &feed), 0u);
    EXPECT_EQ(Last().substr(0, 15), "00EA0100:C80000");
    EXPECT_EQ(feed.taken, 200u);
    card_.Answer("00C9");
    EXPECT_EQ(Call(SUPSYS_FUN_HASH_DATA, &feed), kMalformedAnswer);
    TRdrHashValueBlock_ value{};
    card_.Answer("20" + std::string(64, '7'));
    ASSERT_EQ(Call(SUPSYS_FUN_HASH_GETVAL, &value), 0u);
    EXPECT_EQ(value.length, 32u);
    card_.Answer("41" + std::string(130, '7'));
    EXPECT_EQ(Call(SUPSYS_FUN_HASH_GETVAL, &value), kMalformedAnswer);
    card_.Answer("20" + std::string(62, '7'));
    EXPECT_EQ(Call(SUPSYS_FUN_HASH_GETVAL, &value), kMalformedAnswer);
}

// The carrier interface's rdr_* calls fill the blocks the module reads and read what it writes.
TEST_F(Fkchdimg, TheCarrierInterfaceMeetsTheModuleInEveryBlock) {
    TSupSysContext_ instance{};
    instance.table = fkchdimg_media_get_table();
    instance.handler_context = context_;

    DWORD word = 0;
    card_.Answer("", 0x63C2);
    EXPECT_EQ(rdr_login_ex(&instance, 0x21, "1234", &word), SCARD_W_WRONG_CHV);
    EXPECT_EQ(word, 2u);
    EXPECT_EQ(Last(), "00200000:2131323334/256");
    // The PIN to set comes first, the authorising one second; only the new one reaches the card.
    EXPECT_EQ(rdr_auth_change(&instance, 0x20, "1234", 0x20, "9876"), 0u);
    EXPECT_EQ(Last(), "00240108:2031323334/0");

    card_.Answer(
        "860017010320010121010723100001020304050607"
        "08090A0B0C0D0E0F3001FF");
    ASSERT_EQ(rdr_select_applet(&instance, 0), 0u);
    DWORD identifier = 0;
    BYTE salt[16] = {}, saltPoint = 0;
    EXPECT_EQ(rdr_get_sespake_full(&instance, 0x20, &identifier, reinterpret_cast<uintptr_t>(salt), &saltPoint), 0u);
    EXPECT_EQ(identifier, 1u);
    EXPECT_EQ(saltPoint, 7u);
    EXPECT_EQ(salt[15], 0x0F);
    // The exchange's steps: the host's point and MAC go to the card, the card's come back beside them.
    BYTE hostPoint[128], cardPoint[128] = {}, hostMac[32], cardMac[32] = {};
    for (int i = 0; i < 128; ++i) hostPoint[i] = static_cast<BYTE>(0x40 + i);
    memset(hostMac, 0x11, sizeof hostMac);
    card_.Answer(std::vector<BYTE>(64, 0x5A));
    ASSERT_EQ(rdr_sespake_first_step(&instance, 0x20, 0x04030201, reinterpret_cast<uintptr_t>(hostPoint),
                                     reinterpret_cast<uintptr_t>(cardPoint)),
              0u);
    EXPECT_EQ(Last(), "00804001:01020304" + Hex(hostPoint, 32) + Hex(hostPoint + 64, 32) + "/256");
    EXPECT_EQ(cardPoint[64 + 31], 0x5A);
    card_.Answer(std::vector<BYTE>(32, 0x22));
    ASSERT_EQ(rdr_sespake_second_step(&instance, 0x20, 0x04030201, hostMac, cardMac), 0u);
    EXPECT_EQ(Last(), "00805000:01020304" + Hex(hostMac, 32) + "/256");
    EXPECT_EQ(cardMac[31], 0x22);
    BYTE point[128];
    for (int i = 0; i < 128; ++i) point[i] = static_cast<BYTE>(i);
    EXPECT_EQ(rdr_set_sespake_full(&instance, 0x10, 8, salt, 9, point), 0u);
    EXPECT_EQ(Last(), "00240124:070809" + Hex(salt, 16) + Hex(point, 128) + "/0");
    EXPECT_EQ(context_->second.paramSet, 8u);
    EXPECT_EQ(context_->second.coordinateLength, 64u);
    EXPECT_EQ(context_->second.saltPoint, 9u);

    DWORD counters[3] = {};
    card_.Answer("00000003000000090000000A");
    ASSERT_EQ(rdr_get_sespake_counters(&instance, 0x2F, counters), 0u);
    EXPECT_EQ(counters[0], 3u);
    EXPECT_EQ(counters[1], 9u);
    EXPECT_EQ(counters[2], 10u);
    char fallback[9] = {};
    uint64_t capacity = 8;
    card_.Answer("3131313131313131");
    ASSERT_EQ(rdr_get_default_password(&instance, 0x20, fallback, &capacity), 0u);
    EXPECT_STREQ(fallback, "11111111");

    card_.Answer("", 0x6A82);
    TRdrFolderEnum_ *enumeration = nullptr;
    uint64_t longest = 0;
    ASSERT_EQ(rdr_folder_enum_open(&instance, &enumeration, &longest, "Keys", 1), 0u);
    EXPECT_EQ(longest, 256u);
    char name[257];
    EXPECT_EQ(rdr_folder_enum_next(enumeration, name), 0u);
    EXPECT_STREQ(name, "Keys0");
    EXPECT_EQ(rdr_folder_enum_next(enumeration, name), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(rdr_folder_enum_close(enumeration), 0u);

    char oid[40] = {};
    DWORD length = sizeof oid - 1;
    card_.Answer("8600250109260100");
    ASSERT_EQ(rdr_crypt_get_public_key_oid(&instance, 2, oid, &length), 0u);
    EXPECT_STREQ(oid, "1.2.643.7.1.2.1.2.1");
    DWORD algid = 0, paramSet = 0;
    card_.Answer("860020043D660000210104");
    ASSERT_EQ(rdr_crypt_get_public_key_param(&instance, 2, &algid, &paramSet), 0u);
    EXPECT_EQ(algid, 0x663Du);
    EXPECT_EQ(paramSet, 4u);
    EXPECT_EQ(Last(), "00CA01D0:02010100000000/256");

    TRdrHash_ *hash = nullptr;
    ASSERT_EQ(rdr_crypt_hash_init(&instance, 0x8021, &hash), 0u);
    std::vector<BYTE> data(250, 0x61);
    card_.Answer("00C8");
    card_.Answer("0032");
    uint64_t taken = 0;
    ASSERT_EQ(rdr_crypt_hash_data(&instance, hash, data.data(), data.size(), &taken), 0u);
    EXPECT_EQ(taken, 250u);
    EXPECT_EQ(Last().substr(0, 15), "00EA0100:320000");
    BYTE value[64];
    uint64_t valueLength = sizeof value;
    card_.Answer("20" + std::string(64, 'A'));
    ASSERT_EQ(rdr_crypt_hash_getval(&instance, hash, value, &valueLength), 0u);
    EXPECT_EQ(valueLength, 32u);
    EXPECT_EQ(value[0], 0xAA);
    EXPECT_EQ(rdr_crypt_hash_destroy(&instance, hash), 0u);
}

}  // namespace
}  // namespace zt::fkc
