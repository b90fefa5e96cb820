// The mskey and rosan modules on simulated cards: folder bases and file identifiers, the size field of the file
// control parameters, the probing enumeration, fixed file sizes, Rosan's folder names, PIN rules and counters,
// the parameter that asks for a login and its unique name.
#include <gtest/gtest.h>
#include <winapi/errors.h>

#include <string>
#include <vector>

#include "card_fixture.h"
#include "cardsim/applet_cards.h"
#include "hex.h"
#include "simple/simple_cards.h"
#include "simple_frame.h"

namespace zt::simple::testing {
namespace {

using zt::testing::FromHex;
using Strings = std::vector<std::string>;

// ---- mskey ----

std::unique_ptr<cardsim::Card> Mskey(cardsim::MskeySetup setup = {}) {
    setup.atr = FromHex(kMskeyAtr);
    return cardsim::MakeMskeyCard(setup);
}

TEST(Mskey, FoldersAreBasesOfIdentifiersAndFileSevenIsShared) {
    AttachedModule module(mskey_media_get_table(), Mskey());
    struct Row {
        const char *folder;
        uint32_t number;
        const char *select;
    } rows[] = {
        {"B", 2, "00A40004020012FF"},  // 0x12
        {"B", 7, "00A40004020007FF"},     {"A", 7, "00A40004020007FF"}, {"Q", 1, "00A40004020001FF"},  // Q is A again
        {nullptr, 3, "00A40004020003FF"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.select);
        EXPECT_EQ(module.openFolder(row.folder), 0u);
        EXPECT_EQ(module.sent(), Strings{"00A4040C074D534B45594B43"});
        EXPECT_EQ(module.openFile(row.number), 0u);
        EXPECT_EQ(module.sent(), Strings{row.select});
        uint64_t size = 0;
        EXPECT_EQ(module.size(size), 0u);
        EXPECT_EQ(size, 1024u);
        EXPECT_TRUE(module.sent().empty());
    }
    EXPECT_EQ(module.openFile(8), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(module.openFile(0), ERROR_INVALID_PARAMETER);
}

TEST(Mskey, TheSizeFieldHasOneOrTwoBytesAndFilesKeepTheirSize) {
    cardsim::MskeySetup setup;
    setup.fileSize = 64;
    setup.sizeFieldLength = 1;
    AttachedModule module(mskey_media_get_table(), Mskey(setup));
    EXPECT_EQ(module.openFolder("A"), 0u);
    EXPECT_EQ(module.openFile(1), 0u);
    uint64_t size = 100;
    EXPECT_EQ(module.chsize(size), NTE_TOKEN_KEYSET_STORAGE_FULL);
    EXPECT_EQ(size, 64u);
    size = 10;
    EXPECT_EQ(module.chsize(size), 0u);
    EXPECT_EQ(size, 64u);
    setup.sizeFieldLength = 3;
    AttachedModule odd(mskey_media_get_table(), Mskey(setup));
    EXPECT_EQ(odd.openFolder("A"), 0u);
    EXPECT_EQ(odd.openFile(1), SCARD_W_UNSUPPORTED_CARD);
    EXPECT_EQ(odd.size(size), 0u);
    EXPECT_EQ(size, 0u);
    std::vector<uint8_t> got;
    EXPECT_EQ(odd.read(0, 1, got), ERROR_INVALID_PARAMETER);
}

TEST(Mskey, TheEnumerationProbesEachFolderAndEndsAtTheFirstMissingOne) {
    cardsim::MskeySetup setup;
    setup.folders = "AC";
    AttachedModule module(mskey_media_get_table(), Mskey(setup));
    TRdrFolderEnum_ enumeration{};
    ASSERT_EQ(module.call(SUPSYS_FUN_FOLDER_ENUM_OPEN, &enumeration), 0u);
    char name[3];
    enumeration.name = name;
    enumeration.name_capacity = 2;
    EXPECT_EQ(module.call(SUPSYS_FUN_FOLDER_ENUM_NEXT, &enumeration), 0u);
    EXPECT_STREQ(name, "A");
    EXPECT_EQ(module.call(SUPSYS_FUN_FOLDER_ENUM_NEXT, &enumeration), ERROR_FILE_NOT_FOUND);
    EXPECT_STREQ(name, "B");
    EXPECT_EQ(module.call(SUPSYS_FUN_FOLDER_ENUM_CLOSE, &enumeration), 0u);
    EXPECT_EQ(module.sent(), (Strings{"00A4040C074D534B45594B43", "00A4000C020001", "00A4000C020011"}));
}

TEST(Mskey, ReadsAndWritesGoIn192ByteChunksUnderTheUserPin) {
    AttachedModule module(mskey_media_get_table(), Mskey());
    EXPECT_EQ(module.openFolder("A"), 0u);
    EXPECT_EQ(module.openFile(2), 0u);
    module.sent();
    uint64_t left = 0;
    EXPECT_EQ(module.write(100, std::vector<uint8_t>(300, 5), &left), RDR_REQ_AUTH_USER);
    uint32_t tries = 0;
    EXPECT_EQ(module.login("1", 0x20, &tries), SCARD_W_WRONG_CHV);
    EXPECT_EQ(tries, 2u);
    EXPECT_EQ(module.login("123456"), 0u);
    module.sent();
    EXPECT_EQ(module.write(100, std::vector<uint8_t>(300, 5), &left), RDR_STATUS_PARTIAL);
    EXPECT_EQ(left, 208u);  // 92 bytes up to the boundary at 192
    std::vector<uint8_t> got;
    EXPECT_EQ(module.read(0, 300, got, &left), RDR_STATUS_PARTIAL);
    EXPECT_EQ(got.size(), 192u);
    EXPECT_EQ(got[100], 5);
    // A change of PIN selects the open file again.
    module.sent();
    TRdrChangeBlock_ change{0x20, 4, "4321", 0x20, 0, nullptr};
    EXPECT_EQ(module.call(SUPSYS_FUN_CHANGE_PIN, &change), 0u);
    const Strings sent = module.sent();
    ASSERT_GE(sent.size(), 2u);
    EXPECT_EQ(sent[0], "0024017D083433323131313131");
    EXPECT_EQ(sent[1], "00A40004020002FF");
    // Wrong PINs to the end: blocked, and the right one is refused too.
    EXPECT_EQ(module.login("0000"), SCARD_W_WRONG_CHV);
    EXPECT_EQ(module.login("0000"), SCARD_W_WRONG_CHV);
    EXPECT_EQ(module.login("0000"), SCARD_W_CHV_BLOCKED);
    EXPECT_EQ(module.login("4321"), SCARD_W_CHV_BLOCKED);
}

TEST(Mskey, UniqueNameAndBadSerials) {
    AttachedModule module(mskey_media_get_table(), Mskey());
    char name[15];
    TSupSysStringBlock_ text{14, name};
    EXPECT_EQ(module.call(SUPSYS_FUN_UNIQUE_GET, &text), 0u);
    EXPECT_STREQ(name, "MSkey_0A0B0C0D");
    EXPECT_EQ(text.length, 14u);
    cardsim::MskeySetup setup;
    setup.serial = {1, 2, 3};
    AttachedModule odd(mskey_media_get_table(), Mskey(setup));
    EXPECT_EQ(odd.call(SUPSYS_FUN_UNIQUE_GET, &text), SCARD_W_UNSUPPORTED_CARD);
    TSupSysPasswordTypeBlock_ type{0x21};
    EXPECT_EQ(module.call(SUPSYS_FUN_PASSWORD_TYPE, &type), 0u);
    EXPECT_EQ(type.kind_in_type_out, 0x22u);
    TRdrParamBlock_ param{RDR_PARAM_UNIVERSAL_FLAGS, 0};
    EXPECT_EQ(module.call(SUPSYS_FUN_GET_PARAM, &param), 0u);
    EXPECT_EQ(param.value, 0x11u);
}

// ---- rosan ----

std::unique_ptr<cardsim::Card> Rosan(cardsim::RosanSetup setup = {}) {
    setup.atr = FromHex(kRosanAtr);
    return cardsim::MakeRosanCard(setup);
}

TEST(Rosan, FolderNamesAreDAndTwoDigits) {
    AttachedModule module(rosan_media_get_table(), Rosan());
    EXPECT_EQ(module.call(SUPSYS_FUN_SELECT_APPLET, nullptr), 0u);
    module.sent();
    for (const char *refused : {"D7", "D00", "E01", "D0A", "D100"})
        EXPECT_EQ(module.openFolder(refused), ERROR_FILE_NOT_FOUND) << refused;
    EXPECT_TRUE(module.sent().empty());
    EXPECT_EQ(module.openFolder("D03"), 0u);
    EXPECT_EQ(module.openFolder("D07"), ERROR_FILE_NOT_FOUND);  // the card has three
    EXPECT_EQ(module.openFolder(nullptr), 0u);
    EXPECT_EQ(module.sent(), (Strings{"B0A40103", "B0A40107", "B0A40100"}));
}

TEST(Rosan, PinRulesHoldBeforeAnyCommandAndCountersAreTheCards) {
    AttachedModule module(rosan_media_get_table(), Rosan());
    EXPECT_EQ(module.call(SUPSYS_FUN_SELECT_APPLET, nullptr), 0u);
    module.sent();
    EXPECT_EQ(module.login("12345", 0x20, nullptr), SCARD_E_INVALID_CHV);
    EXPECT_EQ(module.login("1234567", 0x10, nullptr), SCARD_E_INVALID_CHV);
    EXPECT_EQ(module.login(nullptr, 0x20, nullptr), SCARD_E_INVALID_CHV);
    EXPECT_EQ(module.login("123456", 7, 0x20, nullptr), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(module.login("123456", 0x30, nullptr), ERROR_INVALID_PARAMETER);
    EXPECT_TRUE(module.sent().empty());
    uint32_t tries = 9;
    EXPECT_EQ(module.login("000000", 0x20, &tries), SCARD_W_WRONG_CHV);
    EXPECT_EQ(tries, 2u);
    EXPECT_EQ(module.sent(), Strings{"B02000000700303030303030"});
    // Parameter 7: the user is asked for while tries are left.
    TRdrParamBlock_ param{RDR_PARAM_AUTH_STATE, 0x20};
    EXPECT_EQ(module.call(SUPSYS_FUN_GET_PARAM, &param), RDR_REQ_AUTH_USER);
    EXPECT_EQ(module.sent(), Strings{"B02000000100"});
    EXPECT_EQ(module.login("000000", 0x20, &tries), SCARD_W_WRONG_CHV);
    EXPECT_EQ(module.login("000000", 0x20, &tries), SCARD_W_CHV_BLOCKED);
    EXPECT_EQ(tries, 0u);
    EXPECT_EQ(module.login("123456", 0x20, nullptr), SCARD_W_CHV_BLOCKED);
    // A blocked user PIN sends the user to the administrator.
    EXPECT_EQ(module.call(SUPSYS_FUN_GET_PARAM, &param), RDR_REQ_AUTH_ADMIN);
    param.value = 0x10;
    EXPECT_EQ(module.call(SUPSYS_FUN_GET_PARAM, &param), RDR_REQ_AUTH_ADMIN);
    EXPECT_EQ(module.login("87654321", 0x10, nullptr), 0u);
    EXPECT_EQ(module.call(SUPSYS_FUN_GET_PARAM, &param), 0u);
    // The administrator sets a new user PIN, which starts its counter afresh.
    TRdrChangeBlock_ change{0x20, 6, "654321", 0x10, 8, "87654321"};
    EXPECT_EQ(module.call(SUPSYS_FUN_CHANGE_PIN, &change), 0u);
    EXPECT_EQ(module.login("654321", 0x20, nullptr), 0u);
    change = {0x10, 8, "11111111", 0x20, 6, "654321"};
    EXPECT_EQ(module.call(SUPSYS_FUN_CHANGE_PIN, &change), RDR_REQ_AUTH_ADMIN);
    change = {0x30, 8, "11111111", 0x20, 6, "654321"};
    EXPECT_EQ(module.call(SUPSYS_FUN_CHANGE_PIN, &change), ERROR_NOT_SUPPORTED);
    // A blocked administrator.
    cardsim::RosanSetup setup;
    setup.tries = 1;
    AttachedModule blocked(rosan_media_get_table(), Rosan(setup));
    EXPECT_EQ(blocked.call(SUPSYS_FUN_SELECT_APPLET, nullptr), 0u);
    EXPECT_EQ(blocked.login("00000000", 0x10, nullptr), SCARD_W_CHV_BLOCKED);
    param = {RDR_PARAM_AUTH_STATE, 0x10};
    EXPECT_EQ(blocked.call(SUPSYS_FUN_GET_PARAM, &param), SCARD_W_CHV_BLOCKED);
}

TEST(Rosan, FilesHaveFixedSizesAndReadsNeverRunPastThem) {
    AttachedModule module(rosan_media_get_table(), Rosan());
    EXPECT_EQ(module.call(SUPSYS_FUN_SELECT_APPLET, nullptr), 0u);
    EXPECT_EQ(module.openFolder("D01"), 0u);
    EXPECT_EQ(module.openFile(4), 0u);
    module.sent();
    std::vector<uint8_t> got;
    uint64_t left = 0;
    EXPECT_EQ(module.read(950, 100, got), NTE_TOKEN_KEYSET_STORAGE_FULL);
    EXPECT_TRUE(module.sent().empty());
    EXPECT_EQ(module.read(0, 300, got, &left), 0u);
    EXPECT_EQ(left, 52u);
    EXPECT_EQ(module.sent(), Strings{"B0B0000001F8F8"});
    EXPECT_EQ(module.write(0, std::vector<uint8_t>(10, 1)), RDR_REQ_AUTH_USER);
    EXPECT_EQ(module.login("123456", 0x20, nullptr), 0u);
    EXPECT_EQ(module.write(0, std::vector<uint8_t>(300, 1), &left), RDR_STATUS_PARTIAL);
    EXPECT_EQ(left, 52u);
    EXPECT_EQ(module.write(995, std::vector<uint8_t>(10, 1)), NTE_TOKEN_KEYSET_STORAGE_FULL);
    uint64_t size = 2000;
    EXPECT_EQ(module.chsize(size), NTE_TOKEN_KEYSET_STORAGE_FULL);
    EXPECT_EQ(size, 1000u);
    EXPECT_EQ(module.openFile(8), ERROR_INVALID_PARAMETER);
    module.card().ScriptFault(1, {cardsim::Fault::Kind::Resize, 1});
    EXPECT_EQ(module.openFile(4), NTE_FAIL);
    EXPECT_EQ(module.size(size), 0u);
    EXPECT_EQ(size, 0u);
}

TEST(Rosan, TheUniqueNameComesFromTheCardManagersProductionData) {
    AttachedModule module(rosan_media_get_table(), Rosan());
    TSupSysStringBlock_ text{0, nullptr};
    EXPECT_EQ(module.call(SUPSYS_FUN_UNIQUE_GET, &text), 0u);
    EXPECT_EQ(text.length, 18u);
    char name[19];
    text = {17, name};
    EXPECT_EQ(module.call(SUPSYS_FUN_UNIQUE_GET, &text), ERROR_MORE_DATA);
    EXPECT_EQ(text.length, 18u);
    EXPECT_TRUE(module.sent().empty());
    text = {18, name};
    EXPECT_EQ(module.call(SUPSYS_FUN_UNIQUE_GET, &text), 0u);
    EXPECT_STREQ(name, "Rosan_409001020304");
    EXPECT_EQ(module.sent(), (Strings{"00A4040C08A00000000300000000", "80CA9F7F2D", "00A4040007526F73616E0001"}));
    module.card().ScriptFault(2, {cardsim::Fault::Kind::Resize, 44});
    EXPECT_EQ(module.call(SUPSYS_FUN_UNIQUE_GET, &text), NTE_FAIL);
    TRdrAuthBlock_ auth{};
    auth.kind = 0x20;
    EXPECT_EQ(module.call(SUPSYS_FUN_GET_AUTH_INFO, &auth), 0u);
    EXPECT_EQ(auth.selector, 5u);
    EXPECT_EQ(auth.value, 6u);
    auth.kind = 0x21;
    EXPECT_EQ(module.call(SUPSYS_FUN_GET_AUTH_INFO, &auth), ERROR_INVALID_PARAMETER);
    char buffer[8];
    TSupSysStringBlock_ nameBlock{4, buffer};
    EXPECT_EQ(module.call(SUPSYS_FUN_INFO_NAME, &nameBlock), ERROR_MORE_DATA);
    EXPECT_EQ(nameBlock.length, 5u);
}

}  // namespace
}  // namespace zt::simple::testing
