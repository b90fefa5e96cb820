// The simple card modules on simulated cards: each table's ids against the id matrix, the status-word mappers
// row by row, and the transcripts of the edge cases of the inpaspot and kst modules (chunks and boundaries, the
// retry rule, folders, PIN blocks and the day number, unique names, wrong-length answers).
#include <gtest/gtest.h>
#include <winapi/errors.h>

#include <ctime>
#include <set>
#include <string>
#include <vector>

#include "card_fixture.h"
#include "cardsim/applet_cards.h"
#include "fresh_process.h"
#include "hex.h"
#include "simple/simple_cards.h"
#include "simple_frame.h"
#include "support/registry.h"

namespace zt::simple::testing {
namespace {

using cardsim::AppletFamily;
using cardsim::AppletSetup;
using zt::testing::FromHex;
using zt::testing::ToHex;
using Strings = std::vector<std::string>;

// ---- The id matrix ----

// One row per id; one mark per table, in the order of kTables ('x': the table implements the id).
struct IdRow {
    uint32_t id;
    const char *marks;
};
// inpaspot, inpaspot1, inpaspot2, morphokst, mskey, rosan, mpcosemv, gemalto, novacard, ric, oscar, oscar2, trust,
// trustd, trusts. Every table answers the password type and information: the carrier layer asks both of each kind
// a card announces before it opens anything on the card.
const IdRow kMatrix[] = {
    {SUPSYS_FUN_INFO_VERSION, "...x..........."},
    {SUPSYS_FUN_INFO_NICKNAME, "xxxx.xxxxxxxxxx"},
    {SUPSYS_FUN_INFO_NAME, "...x.xxxxxxxxxx"},
    {SUPSYS_FUN_INFO_COPYRIGHT, "...x..........."},
    {SUPSYS_FUN_INFO_INSTANCE, "xxxxxxxxxxxxxxx"},
    {SUPSYS_FUN_CONTEXT_DUP, "xxxxxxxxxxxxxxx"},
    {SUPSYS_FUN_CONTEXT_FREE, "xxxxxxxxxxxxxxx"},
    {SUPSYS_FUN_INFO_IDS, "xxxxx..x..xxxxx"},
    {SUPSYS_FUN_INFO_COMPANY, "...x..........."},
    {SUPSYS_FUN_INFO_FLAGS, "xxx............"},
    {SUPSYS_FUN_INFO_VERSIONSUPPORT, "xxxxxxxxxxxxxxx"},
    {SUPSYS_FUN_REGISTER, "xxxxxxxxxxxxxxx"},
    {SUPSYS_FUN_UNREGISTER, "xxxxxxxxxxxxxxx"},
    {SUPSYS_FUN_LOCK, "xxx............"},
    {SUPSYS_FUN_CONNECT_CARRIER, "xxx............"},
    {SUPSYS_FUN_DISCONNECT_CARRIER, "xxxxx.........."},
    {SUPSYS_FUN_GET_PARAM, "xxxxxxxxxxxxxxx"},
    {SUPSYS_FUN_GET_AUTH_INFO, "xxxxxxxxxxxxxxx"},
    {SUPSYS_FUN_SELECT_APPLET, "xxxxxxxxx......"},
    {SUPSYS_FUN_PASSWORD_TYPE, "xxxxxxxxxxxxxxx"},
    {SUPSYS_FUN_CONNECT_CARRIER_MODULE, "xxxxxxxxxxxxxxx"},
    {SUPSYS_FUN_UNIQUE_GET, "xxxxxxxxxxxxxxx"},
    {SUPSYS_FUN_FOLDER_ENUM_OPEN, "xx.xx.......xxx"},
    {SUPSYS_FUN_FOLDER_ENUM_NEXT, "xx.xx.......xxx"},
    {SUPSYS_FUN_FOLDER_ENUM_CLOSE, "xx.xx.......xxx"},
    {SUPSYS_FUN_FOLDER_OPEN, "xxxxxxxxxxxxxxx"},
    {SUPSYS_FUN_FOLDER_CLOSE, "......xxx......"},
    {SUPSYS_FUN_LOGOUT, "xxxxxxxxxxxxxxx"},
    {SUPSYS_FUN_LOGIN, "xxxxxxxxxxxxxxx"},
    {SUPSYS_FUN_FOLDER_CLEAR, "xxxx..........."},
    {SUPSYS_FUN_FILE_OPEN, "xxxxxxxxxxxxxxx"},
    {SUPSYS_FUN_FILE_CLOSE, "xxxxxxxxxxxxxxx"},
    {SUPSYS_FUN_FILE_UNLINK, "xxxx..........."},
    {SUPSYS_FUN_CHANGE_PIN, "xxxxxxxxxxxxxxx"},
    {SUPSYS_FUN_FILE_READ, "xxxxxxxxxxxxxxx"},
    {SUPSYS_FUN_FILE_WRITE, "xxxxxxxxxxxxxxx"},
    {SUPSYS_FUN_FILE_CHSIZE, "xxxxxxxxxxxxxxx"},
    {SUPSYS_FUN_FILE_SIZE, "xxxxxxxxxxxxxxx"},
};

struct Table {
    const char *name;
    const TSupSysFunctionTable_ *(*getter)();
    size_t entries;
};
const Table kTables[] = {
    {"inpaspot", inpaspot_media_get_table, 33},   {"inpaspot1", inpaspot1_media_get_table, 33},
    {"inpaspot2", inpaspot2_media_get_table, 30}, {"morphokst", morphokst_media_get_table, 34},
    {"mskey", mskey_media_get_table, 27},         {"rosan", rosan_media_get_table, 24},
    {"mpcosemv", mpcosemv_media_get_table, 25},   {"gemalto", gemalto_media_get_table, 26},
    {"novacard", novacard_media_get_table, 25},   {"ric", ric_media_get_table, 23},
    {"oscar", oscar_media_get_table, 24},         {"oscar2", oscar2_media_get_table, 24},
    {"trust", trust_media_get_table, 27},         {"trustd", trustd_media_get_table, 27},
    {"trusts", trusts_media_get_table, 27},
};

TEST(SimpleCardTables, EachTableImplementsTheIdsOfTheMatrixInAscendingOrder) {
    for (size_t column = 0; column < std::size(kTables); ++column) {
        const Table &table = kTables[column];
        SCOPED_TRACE(table.name);
        const TSupSysFunctionTable_ *functions = table.getter();
        ASSERT_NE(functions, nullptr);
        std::set<uint32_t> have, want;
        for (uint64_t i = 0; i < functions->count; ++i) {
            have.insert(static_cast<uint32_t>(functions->entries[i].id));
            EXPECT_NE(functions->entries[i].handler, nullptr);
            if (i > 0) {
                EXPECT_LT(functions->entries[i - 1].id, functions->entries[i].id);
            }
        }
        for (const IdRow &row : kMatrix) {
            if (row.marks[column] == 'x') want.insert(row.id);
        }
        EXPECT_EQ(have, want);
        EXPECT_EQ(functions->count, table.entries);
    }
}

// ---- The mappers ----

struct MapperRow {
    DWORD (*mapper)(uint16_t, void *);
    uint16_t status;
    DWORD result;
    int tries;  // -1: untouched
};
const MapperRow kMappers[] = {
    {inpaspot_error, 0x63C0, SCARD_W_CHV_BLOCKED, -1},
    {inpaspot_error, 0x63C2, SCARD_W_WRONG_CHV, 2},
    {inpaspot_error, 0x63CF, SCARD_W_WRONG_CHV, 15},
    {inpaspot_error, 0x62F3, NTE_TOKEN_KEYSET_STORAGE_FULL, -1},
    {inpaspot_error, 0x6B00, NTE_TOKEN_KEYSET_STORAGE_FULL, -1},
    {inpaspot_error, 0x6982, RDR_REQ_AUTH_PIN, -1},
    {inpaspot_error, 0x6983, SCARD_W_CHV_BLOCKED, -1},
    {inpaspot_error, 0x6985, RDR_REQ_REOPEN_FOLDER, -1},
    {inpaspot_error, 0x6A80, ERROR_PASSWORD_EXPIRED, -1},
    {inpaspot_error, 0x6A82, ERROR_FILE_NOT_FOUND, -1},
    {inpaspot_error, 0x6D00, RDR_REQ_SELECT_APPLET, -1},
    {inpaspot_error, 0x6A84, SCARD_W_UNSUPPORTED_CARD, -1},
    {kst_error, 0x63C0, SCARD_W_CHV_BLOCKED, -1},
    {kst_error, 0x63C1, SCARD_W_WRONG_CHV, 1},
    {kst_error, 0x62F3, NTE_PROVIDER_DLL_FAIL, -1},
    {kst_error, 0x6B00, NTE_PROVIDER_DLL_FAIL, -1},
    {kst_error, 0x65F0, NTE_PROVIDER_DLL_FAIL, -1},
    {kst_error, 0x6982, NTE_PROVIDER_DLL_FAIL, -1},
    {kst_error, 0x6985, RDR_REQ_AUTH_PIN, -1},
    {kst_error, 0x6A80, NTE_TOKEN_KEYSET_STORAGE_FULL, -1},
    {kst_error, 0x6A82, ERROR_FILE_NOT_FOUND, -1},
    {kst_error, 0x6D00, NTE_PROVIDER_DLL_FAIL, -1},
    {mskey_error, 0x63C0, SCARD_W_CHV_BLOCKED, 0},
    {mskey_error, 0x63C3, SCARD_W_WRONG_CHV, 3},
    {mskey_error, 0x62F3, NTE_TOKEN_KEYSET_STORAGE_FULL, -1},
    {mskey_error, 0x6B00, NTE_TOKEN_KEYSET_STORAGE_FULL, -1},
    {mskey_error, 0x65F0, SCARD_W_UNSUPPORTED_CARD, -1},
    {mskey_error, 0x6982, RDR_REQ_AUTH_USER, -1},
    {mskey_error, 0x6985, NTE_FAIL, -1},
    {mskey_error, 0x6A80, NTE_FAIL, -1},
    {mskey_error, 0x6A82, ERROR_FILE_NOT_FOUND, -1},
    {mskey_error, 0x6983, NTE_FAIL, -1},
    {rs_err, 0x63C0, SCARD_W_WRONG_CHV, 0},
    {rs_err, 0x63C2, SCARD_W_WRONG_CHV, 2},
    {rs_err, 0x6284, ERROR_FILE_NOT_FOUND, -1},
    {rs_err, 0x6A82, ERROR_FILE_NOT_FOUND, -1},
    {rs_err, 0x65F0, SCARD_E_UNKNOWN_CARD, -1},
    {rs_err, 0x6700, NTE_TOKEN_KEYSET_STORAGE_FULL, -1},
    {rs_err, 0x6707, NTE_TOKEN_KEYSET_STORAGE_FULL, -1},
    {rs_err, 0x6A84, NTE_TOKEN_KEYSET_STORAGE_FULL, -1},
    {rs_err, 0x6701, RDR_REQ_AUTH_ADMIN, -1},
    {rs_err, 0x6702, RDR_REQ_AUTH_USER, -1},
    {rs_err, 0x6982, RDR_REQ_AUTH_USER, -1},
    {rs_err, 0x6708, RDR_REQ_REOPEN_FOLDER, -1},
    {rs_err, 0x6709, RDR_REQ_REOPEN_FILE, -1},
    {rs_err, 0x6983, SCARD_W_CHV_BLOCKED, -1},
    {rs_err, 0x6A86, RDR_REQ_SELECT_APPLET, -1},
    {rs_err, 0x6E00, RDR_REQ_SELECT_APPLET, -1},
    {rs_err, 0x6D00, NTE_FAIL, -1},
    {ric_error, 0x63C0, SCARD_W_CHV_BLOCKED, 0},
    {ric_error, 0x63C4, SCARD_W_WRONG_CHV, 4},
    {ric_error, 0x62F3, NTE_TOKEN_KEYSET_STORAGE_FULL, -1},
    {ric_error, 0x6B00, NTE_TOKEN_KEYSET_STORAGE_FULL, -1},
    {ric_error, 0x6982, RDR_REQ_AUTH_USER, -1},
    {ric_error, 0x6983, SCARD_W_CHV_BLOCKED, -1},
    {ric_error, 0x6985, RDR_REQ_REOPEN_FOLDER, -1},
    {ric_error, 0x6A82, ERROR_FILE_NOT_FOUND, -1},
    {ric_error, 0x6A86, SCARD_W_UNSUPPORTED_CARD, -1},
    {emv_err, 0x63C0, SCARD_W_CHV_BLOCKED, 0},
    {emv_err, 0x63C1, SCARD_W_WRONG_CHV, 1},
    {emv_err, 0x6283, SCARD_E_NOT_READY, -1},
    {emv_err, 0x6284, ERROR_FILE_NOT_FOUND, -1},
    {emv_err, 0x6300, RDR_REQ_AUTH_USER, -1},
    {emv_err, 0x65F0, SCARD_W_UNSUPPORTED_CARD, -1},
    {emv_err, 0x6700, NTE_TOKEN_KEYSET_STORAGE_FULL, -1},
    {emv_err, 0x6982, RDR_REQ_AUTH_USER, -1},
    {emv_err, 0x6983, SCARD_W_CHV_BLOCKED, -1},
    {emv_err, 0x6984, NTE_PROVIDER_DLL_FAIL, -1},
    {emv_err, 0x6985, RDR_REQ_AUTH_USER, -1},
    {emv_err, 0x6A82, ERROR_FILE_NOT_FOUND, -1},
    {emv_err, 0x6A84, NTE_TOKEN_KEYSET_STORAGE_FULL, -1},
    {emv_err, 0x6A86, NTE_PROVIDER_DLL_FAIL, -1},
    {emv_err, 0x6D00, RDR_REQ_SELECT_APPLET, -1},
    {emv_err, 0x6E00, NTE_PROVIDER_DLL_FAIL, -1},
    {emv_err, 0x6A80, NTE_PROVIDER_DLL_FAIL, -1},
    {nova_err, 0x63C0, SCARD_W_CHV_BLOCKED, 0},
    {nova_err, 0x63CF, SCARD_W_WRONG_CHV, 15},
    {nova_err, 0x6283, NTE_FAIL, -1},
    {nova_err, 0x6284, ERROR_FILE_NOT_FOUND, -1},
    {nova_err, 0x6300, RDR_REQ_AUTH_USER, -1},
    {nova_err, 0x65F0, SCARD_E_UNKNOWN_CARD, -1},
    {nova_err, 0x6700, NTE_TOKEN_KEYSET_STORAGE_FULL, -1},
    {nova_err, 0x6982, RDR_REQ_AUTH_USER, -1},
    {nova_err, 0x6983, NTE_FAIL, -1},
    {nova_err, 0x6984, SCARD_W_CHV_BLOCKED, -1},
    {nova_err, 0x6985, NTE_FAIL, -1},
    {nova_err, 0x6A82, ERROR_FILE_NOT_FOUND, -1},
    {nova_err, 0x6A84, NTE_TOKEN_KEYSET_STORAGE_FULL, -1},
    {nova_err, 0x6A86, RDR_REQ_SELECT_APPLET, -1},
    {nova_err, 0x6D00, NTE_FAIL, -1},
    {nova_err, 0x6E00, RDR_REQ_REOPEN_FOLDER, -1},
    {nova_err, 0x6A80, NTE_FAIL, -1},
};

TEST(SimpleCardMappers, EveryStatusWordOfEachTableAndOneOutsideMapAsTheModuleSays) {
    for (const MapperRow &row : kMappers) {
        SCOPED_TRACE(::testing::Message() << std::hex << row.status);
        uint32_t tries = 0xAA;
        EXPECT_EQ(row.mapper(row.status, &tries), row.result);
        EXPECT_EQ(tries, row.tries < 0 ? 0xAAu : static_cast<uint32_t>(row.tries));
        EXPECT_EQ(row.mapper(row.status, nullptr), row.result);
    }
}

// ---- inpaspot ----

std::unique_ptr<cardsim::Card> Inpaspot(AppletSetup setup = {}) {
    setup.atr = FromHex(kInpaspotAtr);
    return cardsim::MakeAppletCard(AppletFamily::Inpaspot, setup);
}

// An inpaspot module on a card whose folder A holds file 3 of `size` bytes (bytes 0, 1, 2 ...), opened and
// logged in.
struct InpaspotFile {
    explicit InpaspotFile(size_t size, AppletSetup setup = {}) : module(inpaspot_media_get_table(), Inpaspot(setup)) {
        cardsim::Bytes data(size);
        for (size_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>(i);
        module.card().AddFile(*cardsim::AppletFolder(module.card(), 'A'), 3, data);
        EXPECT_EQ(module.openFolder(nullptr), 0u);
        EXPECT_EQ(module.openFolder("A"), 0u);
        EXPECT_EQ(module.openFile(3), 0u);
        EXPECT_EQ(module.login("123456"), 0u);
        module.sent();
    }
    AttachedModule module;
};

TEST(Inpaspot, ReadsAndWritesKeepToTheChunkTheBoundaryAndTheEndOfTheFile) {
    InpaspotFile f(1000);
    std::vector<uint8_t> got;
    uint64_t left = 0;
    // At the file's size: nothing is sent.
    EXPECT_EQ(f.module.read(1000, 10, got, &left), NTE_TOKEN_KEYSET_STORAGE_FULL);
    EXPECT_TRUE(f.module.sent().empty());
    // 300 at 0: one chunk of 254, the rest left for the caller.
    EXPECT_EQ(f.module.read(0, 300, got, &left), RDR_STATUS_PARTIAL);
    EXPECT_EQ(left, 46u);
    EXPECT_EQ(got.size(), 254u);
    EXPECT_EQ(got[253], 253);
    EXPECT_EQ(f.module.sent(), Strings{"80EA0000FE"});
    // Past the end: the bytes up to the end, and the end reported.
    EXPECT_EQ(f.module.read(990, 20, got, &left), NTE_TOKEN_KEYSET_STORAGE_FULL);
    EXPECT_EQ(got.size(), 10u);
    EXPECT_EQ(f.module.sent(), Strings{"80EA03DE0A"});
    // 300 at 250: 4 bytes up to the 254-byte boundary.
    EXPECT_EQ(f.module.write(250, std::vector<uint8_t>(300, 0xEE), &left), RDR_STATUS_PARTIAL);
    EXPECT_EQ(left, 296u);
    EXPECT_EQ(f.module.sent(), Strings{"80EC00FA04EEEEEEEE"});
    // A write that runs past the end writes up to it and says so.
    EXPECT_EQ(f.module.write(998, std::vector<uint8_t>(5, 0x11), &left), NTE_TOKEN_KEYSET_STORAGE_FULL);
    EXPECT_EQ(f.module.sent(), Strings{"80EC03E6021111"});
    // Bounds of the offsets and counts.
    EXPECT_EQ(f.module.read(0x8000, 1, got), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(f.module.write(0, std::vector<uint8_t>(0x10000, 0)), ERROR_INVALID_PARAMETER);
    EXPECT_TRUE(f.module.sent().empty());
}

TEST(Inpaspot, TwoRefusalsInARowAskForALoginThenForNewPasswordsAndTheLockStartsAfresh) {
    InpaspotFile f(100);
    std::vector<uint8_t> got;
    const auto refuse = [&] { f.module.card().ScriptFault(1, {cardsim::Fault::Kind::ReplaceStatus, 0, 0x6982}); };
    refuse();
    EXPECT_EQ(f.module.read(0, 10, got), RDR_REQ_AUTH_PIN);
    refuse();
    EXPECT_EQ(f.module.read(0, 10, got), RDR_REQ_CHANGE_ALL_PASSWORDS);
    refuse();
    EXPECT_EQ(f.module.read(0, 10, got), RDR_REQ_AUTH_PIN);
    EXPECT_EQ(f.module.call(SUPSYS_FUN_LOCK, nullptr), 0u);
    refuse();
    EXPECT_EQ(f.module.read(0, 10, got), RDR_REQ_AUTH_PIN);
    // 6985 asks for a login too; size changes turn 6A80 into "card unsupported".
    f.module.card().ScriptFault(1, {cardsim::Fault::Kind::ReplaceStatus, 0, 0x6985});
    EXPECT_EQ(f.module.read(0, 10, got), RDR_REQ_AUTH_PIN);
    f.module.card().ScriptFault(1, {cardsim::Fault::Kind::ReplaceStatus, 0, 0x6A80});
    uint64_t size = 200;
    EXPECT_EQ(f.module.chsize(size), SCARD_E_CARD_UNSUPPORTED);
}

TEST(Inpaspot, SizesChangeAsTheCardAnswersAndDeletesRemoveTheFile) {
    AppletSetup setup;
    setup.largestFile = 500;
    InpaspotFile f(100, setup);
    uint64_t size = 300;
    EXPECT_EQ(f.module.chsize(size), 0u);
    EXPECT_EQ(size, 300u);
    EXPECT_EQ(f.module.sent(), Strings{"80E8012C02"});
    size = 600;
    EXPECT_EQ(f.module.chsize(size), SCARD_E_CARD_UNSUPPORTED);
    EXPECT_EQ(size, 500u);
    EXPECT_EQ(f.module.size(size), 0u);
    EXPECT_EQ(size, 500u);
    TRdrFileUnlinkBlock_ unlink{0, nullptr, 3};
    EXPECT_EQ(f.module.call(SUPSYS_FUN_FILE_UNLINK, &unlink), 0u);
    EXPECT_EQ(cardsim::AppletFolder(f.module.card(), 'A')->Child(3), nullptr);
    f.module.sent();
    EXPECT_EQ(f.module.call(SUPSYS_FUN_FILE_CLOSE, nullptr), 0u);
    EXPECT_EQ(f.module.sent(), Strings{"80E20000"});
    // The card's refusal of a close does not matter; a card gone from the reader does.
    f.module.card().ScriptFault(1, {cardsim::Fault::Kind::ReplaceStatus, 0, 0x6A82});
    EXPECT_EQ(f.module.call(SUPSYS_FUN_FILE_CLOSE, nullptr), 0u);
    f.module.card().ScriptFault(1, {cardsim::Fault::Kind::RemoveBefore});
    EXPECT_EQ(f.module.call(SUPSYS_FUN_FILE_CLOSE, nullptr), DWORD{SCARD_W_REMOVED_CARD});
}

// The folder enumeration as the carrier layer drives it.
std::vector<std::string> Folders(AttachedModule &module, DWORD *end) {
    TRdrFolderEnum_ enumeration{};
    std::vector<std::string> names;
    if ((*end = module.call(SUPSYS_FUN_FOLDER_ENUM_OPEN, &enumeration)) != 0) return names;
    EXPECT_EQ(enumeration.name_capacity, 2u);
    char name[3];
    for (;;) {
        enumeration.name = name;
        enumeration.name_capacity = 2;
        if ((*end = module.call(SUPSYS_FUN_FOLDER_ENUM_NEXT, &enumeration)) != 0) break;
        names.emplace_back(name);
    }
    EXPECT_EQ(module.call(SUPSYS_FUN_FOLDER_ENUM_CLOSE, &enumeration), 0u);
    return names;
}

TEST(Inpaspot, FoldersAreTheLettersTheCardCountsAndOpenWithTheDoubledName) {
    AppletSetup setup;
    setup.folders = 3;
    AttachedModule module(inpaspot_media_get_table(), Inpaspot(setup));
    EXPECT_EQ(module.openFolder(""), 0u);
    module.sent();
    DWORD end = 0;
    EXPECT_EQ(Folders(module, &end), (Strings{"A", "B", "C"}));
    EXPECT_EQ(end, ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(module.sent(), Strings{"80C2000002"});
    EXPECT_EQ(module.openFolder("B"), 0u);
    EXPECT_EQ(module.sent(), Strings{"80D00000024200"});
    EXPECT_EQ(module.openFolder("D"), ERROR_FILE_NOT_FOUND);
    // A count the card should not give enumerates nothing; a short answer is refused.
    setup.folders = 7;
    AttachedModule odd(inpaspot_media_get_table(), Inpaspot(setup));
    EXPECT_EQ(odd.openFolder(nullptr), 0u);
    EXPECT_TRUE(Folders(odd, &end).empty());
    odd.card().ScriptFault(1, {cardsim::Fault::Kind::Resize, 1});
    EXPECT_TRUE(Folders(odd, &end).empty());
    EXPECT_EQ(end, NTE_NO_MEMORY);
    // Without a state the next name is refused.
    TRdrFolderEnum_ none{};
    EXPECT_EQ(module.call(SUPSYS_FUN_FOLDER_ENUM_NEXT, &none), ERROR_INVALID_PARAMETER);
}

TEST(Inpaspot, PinBlocksArePaddedWithOnesAndChecksBeforeTheCardSeesThem) {
    AttachedModule module(inpaspot_media_get_table(), Inpaspot());
    EXPECT_EQ(module.openFolder(nullptr), 0u);
    module.sent();
    uint32_t tries = 0;
    EXPECT_EQ(module.login("12345", 0x30, &tries), SCARD_W_WRONG_CHV);
    EXPECT_EQ(tries, 2u);
    // The parameters are read once per attachment.
    EXPECT_EQ(module.sent(), (Strings{"80C2030009", "80200000083132333435313131"}));
    EXPECT_EQ(module.login("123456789"), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(module.login("1234", 5, 0x30, nullptr), ERROR_INVALID_PARAMETER);
    // No PIN and no default PIN of the installation: nothing is sent.
    EXPECT_EQ(module.login(nullptr), SCARD_E_INVALID_CHV);
    EXPECT_TRUE(module.sent().empty());
    EXPECT_EQ(module.login("123456"), 0u);
    // A wrong PIN to the end blocks the card; then the right one is refused too.
    EXPECT_EQ(module.login("000000", 0x30, &tries), SCARD_W_WRONG_CHV);
    EXPECT_EQ(module.login("000000", 0x30, &tries), SCARD_W_WRONG_CHV);
    EXPECT_EQ(tries, 1u);
    EXPECT_EQ(module.login("000000"), SCARD_W_CHV_BLOCKED);
    EXPECT_EQ(module.login("123456"), SCARD_W_CHV_BLOCKED);
}

// In a working tree of its own: the setting must reach neither the user's tree nor a test running beside it.
TEST(Inpaspot, TheInstallationsDefaultPinStandsInForAMissingOne) {
    zt::provider::testing::RunInFreshProcess([] {
        ASSERT_EQ(support_registry_put_string("\\CONFIG\\KeyCarriers\\inpaspot\\DefaultPIN", "123456"), 0u);
        AttachedModule module(inpaspot_media_get_table(), Inpaspot());
        EXPECT_EQ(module.openFolder(nullptr), 0u);
        module.sent();
        EXPECT_EQ(module.login(nullptr), 0u);
        EXPECT_EQ(module.sent(), (Strings{"80C2030009", "80200000083132333435363131"}));
    });
}

time_t FixedClock() {
    struct tm day {};
    day.tm_year = 2024 - 1900;
    day.tm_mon = 2;  // 1 March 2024: day 60 of a leap year, 0-based
    day.tm_mday = 1;
    day.tm_hour = 12;
    return timegm(&day);
}

TEST(Inpaspot, TheDayNumberFollowsThePinWhenTheCardAsksForIt) {
    struct tm day {};
    day.tm_year = 2010 - 1900;
    day.tm_mday = 1;
    EXPECT_EQ(DayNumber(timegm(&day)), 1u);  // years before 2016 count as 2016
    EXPECT_EQ(DayNumber(FixedClock()), 2921u + 60 + 1);  // trunc(8 x 365.2425) = 2921
    AppletSetup setup;
    setup.pinParams = FromHex("060000000600000000");  // day number asked, minimum length 6
    AttachedModule module(inpaspot_media_get_table(), Inpaspot(setup));
    simpleClock = FixedClock;
    EXPECT_EQ(module.openFolder(nullptr), 0u);
    module.sent();
    EXPECT_EQ(module.login("123456"), 0u);
    const std::string dayBytes = "00000BA6";  // 2982
    EXPECT_EQ(module.sent(), (Strings{"80C2030009", "802000000C3132333435363131" + dayBytes}));
    TRdrChangeBlock_ change{0x30, 6, "654321", 0, 0, nullptr};
    EXPECT_EQ(module.call(SUPSYS_FUN_CHANGE_PIN, &change), 0u);
    EXPECT_EQ(module.sent(), Strings{"802400000C3635343332313131" + dayBytes});
    simpleClock = [] { return time(nullptr); };
    TRdrAuthBlock_ auth{};
    auth.kind = 0x30;
    EXPECT_EQ(module.call(SUPSYS_FUN_GET_AUTH_INFO, &auth), 0u);
    EXPECT_EQ(auth.selector, 3u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(auth.data), 8u);
    EXPECT_EQ(auth.value, 6u);
    auth.kind = 0x31;
    EXPECT_EQ(module.call(SUPSYS_FUN_GET_AUTH_INFO, &auth), ERROR_INVALID_PARAMETER);
}

TEST(Inpaspot, UniqueNamesComeFromTheSerialAndAskingTheLengthSendsNothing) {
    AttachedModule module(inpaspot_media_get_table(), Inpaspot());
    TSupSysStringBlock_ text{0, nullptr};
    EXPECT_EQ(module.call(SUPSYS_FUN_UNIQUE_GET, &text), 0u);
    EXPECT_EQ(text.length, 17u);
    EXPECT_TRUE(module.sent().empty());
    char name[18];
    text = {17, name};
    EXPECT_EQ(module.call(SUPSYS_FUN_UNIQUE_GET, &text), 0u);
    EXPECT_STREQ(name, "INPASPOT_1234ABCD");
    EXPECT_EQ(module.sent(), (Strings{"00A404000BF643494E504153504F5401", "80C4000004"}));
    // A short buffer gets what it holds.
    text = {4, name};
    EXPECT_EQ(module.call(SUPSYS_FUN_UNIQUE_GET, &text), 0u);
    EXPECT_STREQ(name, "INPA");
    EXPECT_EQ(text.length, 17u);
}

// Answers of the wrong length, each given by the card to the command it follows.
struct BadAnswer {
    const char *what;
    size_t dataLength;
    DWORD result;
};

TEST(Inpaspot, AnswersOfTheWrongLengthAreRefusedWithoutBeingRead) {
    InpaspotFile f(100);
    const BadAnswer rows[] = {
        {"a size of one byte", 1, SCARD_W_UNSUPPORTED_CARD},
        {"a size of 256 bytes", 256, SCARD_W_UNSUPPORTED_CARD},
    };
    for (const BadAnswer &row : rows) {
        SCOPED_TRACE(row.what);
        f.module.card().ScriptFault(1, {cardsim::Fault::Kind::Resize, row.dataLength});
        uint64_t size = 0;
        EXPECT_EQ(f.module.size(size), row.result);
        EXPECT_EQ(size, 0u);
    }
    f.module.card().ScriptFault(1, {cardsim::Fault::Kind::Resize, 3});
    EXPECT_EQ(f.module.openFile(3), SCARD_W_UNSUPPORTED_CARD);
    // A read answered with more than asked.
    EXPECT_EQ(f.module.openFile(3), 0u);
    std::vector<uint8_t> got;
    f.module.card().ScriptFault(1, {cardsim::Fault::Kind::Resize, 20});
    EXPECT_EQ(f.module.read(0, 10, got), SCARD_W_UNSUPPORTED_CARD);
    // A serial of three bytes, PIN parameters of eight.
    AppletSetup setup;
    setup.serial = {1, 2, 3};
    setup.pinParams = cardsim::Bytes(8, 0);
    AttachedModule odd(inpaspot_media_get_table(), Inpaspot(setup));
    char name[18];
    TSupSysStringBlock_ text{17, name};
    EXPECT_EQ(odd.call(SUPSYS_FUN_UNIQUE_GET, &text), SCARD_W_UNSUPPORTED_CARD);
    EXPECT_EQ(odd.login("123456"), SCARD_W_UNSUPPORTED_CARD);
}

TEST(Inpaspot, InformationParametersAndPasswordTypesAnswerAsTheModuleIs) {
    AttachedModule module(inpaspot2_media_get_table(), Inpaspot());
    char nickname[SUPSYS_TEXT_BUFFER];
    EXPECT_EQ(module.call(SUPSYS_FUN_INFO_NICKNAME, nickname), 0u);
    EXPECT_STREQ(nickname, "INPASPOT2");
    TSupSysIdsBlock_ ids{};
    EXPECT_EQ(module.call(SUPSYS_FUN_INFO_IDS, &ids), 0u);
    ASSERT_EQ(ids.count, 2u);
    EXPECT_EQ(ids.rows[0].base, 0x4000u);
    EXPECT_EQ(ids.rows[1].base, 0x3000u);
    BYTE bits = 0;
    TSupSysFlagBlock_ flags{SUPSYS_FLAG_GROUP_SUPPORT, 8, &bits};
    EXPECT_EQ(module.call(SUPSYS_FUN_INFO_FLAGS, &flags), 0u);
    EXPECT_EQ(bits, 0xC0);
    EXPECT_EQ(flags.count, 3u);
    flags = {SUPSYS_FLAG_GROUP_SYSTEM, 8, &bits};
    bits = 0;
    EXPECT_EQ(module.call(SUPSYS_FUN_INFO_FLAGS, &flags), 0u);
    EXPECT_EQ(bits, 0);
    TRdrParamBlock_ param{RDR_PARAM_UNIVERSAL_FLAGS, 0x16};
    EXPECT_EQ(module.call(SUPSYS_FUN_GET_PARAM, &param), 0u);
    EXPECT_EQ(param.value, 1u);
    param = {RDR_PARAM_PASSWORD_FLAGS, 0};
    EXPECT_EQ(module.call(SUPSYS_FUN_GET_PARAM, &param), 0u);
    EXPECT_EQ(param.value, 0x1004u);
    param = {RDR_PARAM_AUTH_STATE, 0};
    EXPECT_EQ(module.call(SUPSYS_FUN_GET_PARAM, &param), NTE_NOT_SUPPORTED);
    TSupSysPasswordTypeBlock_ type{0x30};
    EXPECT_EQ(module.call(SUPSYS_FUN_PASSWORD_TYPE, &type), 0u);
    EXPECT_EQ(type.kind_in_type_out, 0x32u);
    type = {0x20};
    EXPECT_EQ(module.call(SUPSYS_FUN_PASSWORD_TYPE, &type), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(module.call(SUPSYS_FUN_FOLDER_ENUM_OPEN, &ids), ERROR_NOT_SUPPORTED);
    EXPECT_TRUE(module.sent().empty());
}

// ---- kst ----

std::unique_ptr<cardsim::Card> Kst(AppletSetup setup = {}) {
    setup.atr = FromHex(kKstAtr);
    return cardsim::MakeAppletCard(AppletFamily::Kst, setup);
}

TEST(Kst, FilesNeverShrinkAndADeleteEmptiesTheFile) {
    AttachedModule module(morphokst_media_get_table(), Kst());
    // The card's files come from personalisation: this one was written before.
    cardsim::AppletFolder(module.card(), 'B')->Child(3)->data = cardsim::Bytes(100, 7);
    TSupSysFlagWord_ applet{0};
    EXPECT_EQ(module.call(SUPSYS_FUN_SELECT_APPLET, &applet), 0u);
    EXPECT_EQ(module.sent(), (Strings{"00A404000BF64D6F7270686F4B737401", "80CA010004"}));
    EXPECT_EQ(module.openFolder("B"), 0u);
    EXPECT_EQ(module.openFile(3), 0u);
    EXPECT_EQ(module.login("123456"), 0u);
    EXPECT_EQ(module.sent(), (Strings{"80A20000024200", "80A40003", "80200000083132333435363131"}));
    uint64_t size = 50;
    EXPECT_EQ(module.chsize(size), 0u);
    EXPECT_EQ(size, 50u);
    EXPECT_EQ(module.sent(), Strings{"80B2000002"});
    size = 300;
    EXPECT_EQ(module.chsize(size), 0u);
    EXPECT_EQ(module.sent(), (Strings{"80B2000002", "80D2012C"}));
    EXPECT_EQ(module.size(size), 0u);
    EXPECT_EQ(size, 300u);
    TRdrFileUnlinkBlock_ unlink{0, nullptr, 3};
    EXPECT_EQ(module.openFile(1), 0u);
    module.sent();
    EXPECT_EQ(module.call(SUPSYS_FUN_FILE_UNLINK, &unlink), 0u);
    EXPECT_EQ(module.sent(), (Strings{"80A40003", "80D20000"}));
    EXPECT_EQ(module.size(size), 0u);
    EXPECT_EQ(size, 0u);
    ASSERT_NE(cardsim::AppletFolder(module.card(), 'B')->Child(3), nullptr);
    // Without an open file the carrier layer is asked to open it again.
    EXPECT_EQ(module.call(SUPSYS_FUN_FILE_CLOSE, nullptr), 0u);
    EXPECT_EQ(module.sent(), (Strings{"80B2000002", "80A40000"}));
    EXPECT_EQ(module.size(size), RDR_REQ_REOPEN_FILE);
    std::vector<uint8_t> got;
    EXPECT_EQ(module.read(0, 1, got), RDR_REQ_REOPEN_FILE);
}

TEST(Kst, ReadsAndWritesKeepToChunksButLeaveTheEndToTheCard) {
    AttachedModule module(morphokst_media_get_table(), Kst());
    cardsim::AppletFolder(module.card(), 'A')->Child(2)->data = cardsim::Bytes(1000, 1);
    EXPECT_EQ(module.openFolder(nullptr), 0u);
    EXPECT_EQ(module.openFolder("A"), 0u);
    EXPECT_EQ(module.openFile(2), 0u);
    EXPECT_EQ(module.login("123456"), 0u);
    module.sent();
    std::vector<uint8_t> got;
    uint64_t left = 0;
    EXPECT_EQ(module.read(0, 300, got, &left), RDR_STATUS_PARTIAL);
    EXPECT_EQ(left, 46u);
    EXPECT_EQ(module.write(250, std::vector<uint8_t>(300, 2), &left), RDR_STATUS_PARTIAL);
    EXPECT_EQ(left, 296u);
    EXPECT_EQ(module.sent(), (Strings{"80B00000FE", "80D000FA0402020202"}));
    // The card's own answer at the end.
    EXPECT_EQ(module.read(1000, 10, got), NTE_TOKEN_KEYSET_STORAGE_FULL);
}

TEST(Kst, PinsCountersLogoutAndTheUniqueName) {
    AttachedModule module(morphokst_media_get_table(), Kst());
    EXPECT_EQ(module.openFolder(nullptr), 0u);
    uint32_t tries = 0;
    EXPECT_EQ(module.login("1", 0x99, &tries), SCARD_W_WRONG_CHV);
    EXPECT_EQ(tries, 2u);
    EXPECT_EQ(module.login("123456789"), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(module.login(nullptr), SCARD_E_INVALID_CHV);
    EXPECT_EQ(module.login("2", 0x30, &tries), SCARD_W_WRONG_CHV);
    EXPECT_EQ(module.login("3"), SCARD_W_CHV_BLOCKED);
    EXPECT_EQ(module.login("123456"), SCARD_W_CHV_BLOCKED);
    module.sent();
    EXPECT_EQ(module.call(SUPSYS_FUN_LOGOUT, nullptr), 0u);
    EXPECT_EQ(module.sent(), Strings{"80200000"});
    module.card().ScriptFault(1, {cardsim::Fault::Kind::RemoveBefore});
    EXPECT_EQ(module.call(SUPSYS_FUN_LOGOUT, nullptr), 0u);
    module.card().PowerOn();
    char name[19];
    TSupSysStringBlock_ text{18, name};
    EXPECT_EQ(module.call(SUPSYS_FUN_UNIQUE_GET, &text), 0u);
    EXPECT_STREQ(name, "MorphoKst_1234ABCD");
    EXPECT_EQ(text.length, 18u);
    module.card().ScriptFault(2, {cardsim::Fault::Kind::Resize, 3});
    EXPECT_EQ(module.call(SUPSYS_FUN_UNIQUE_GET, &text), NTE_PROVIDER_DLL_FAIL);
    TRdrFolderEnum_ enumeration{};
    module.card().ScriptFault(1, {cardsim::Fault::Kind::Resize, 1});
    EXPECT_EQ(module.call(SUPSYS_FUN_FOLDER_ENUM_OPEN, &enumeration), NTE_PROVIDER_DLL_FAIL);
}

TEST(Kst, InformationTextsAndVersion) {
    AttachedModule module(morphokst_media_get_table(), Kst());
    char buffer[64];
    TSupSysStringBlock_ text{9, buffer};
    EXPECT_EQ(module.call(SUPSYS_FUN_INFO_NAME, &text), ERROR_MORE_DATA);
    EXPECT_EQ(text.length, 10u);
    text = {sizeof(buffer), buffer};
    EXPECT_EQ(module.call(SUPSYS_FUN_INFO_NAME, &text), 0u);
    EXPECT_STREQ(buffer, "Morpho KST");
    text = {0, nullptr};
    EXPECT_EQ(module.call(SUPSYS_FUN_INFO_COPYRIGHT, &text), 0u);
    EXPECT_EQ(text.length, 29u);
    text = {28, buffer};
    EXPECT_EQ(module.call(SUPSYS_FUN_INFO_COPYRIGHT, &text), ERROR_INVALID_PARAMETER);
    text = {6, buffer};
    EXPECT_EQ(module.call(SUPSYS_FUN_INFO_COMPANY, &text), NTE_NO_MEMORY);
    EXPECT_EQ(text.length, 7u);
    uint64_t version[2] = {9, 9};
    EXPECT_EQ(module.call(SUPSYS_FUN_INFO_VERSION, version), 0u);
    EXPECT_EQ(version[0], 1u);
    EXPECT_EQ(version[1], 0u);
    TSupSysPasswordTypeBlock_ type{0x31};
    EXPECT_EQ(module.call(SUPSYS_FUN_PASSWORD_TYPE, &type), 0u);
    EXPECT_EQ(type.kind_in_type_out, 0x32u);
}

}  // namespace
}  // namespace zt::simple::testing
