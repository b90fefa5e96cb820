// The SmartPark module against a scripted card link: records read afresh, folders found by id, files behind their
// length prefix, exact answer lengths, and the channel that the changing commands need.
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fkc/fkc_cards.h"
#include "fkc_common.h"
#include "hex.h"
#include "scripted_card.h"
#include "support/registry.h"
#include "test_tree.h"

namespace zt::fkc {
namespace {

const bool smartparkTree = test_tree::use_own_tree();

std::string Many(const char *hexByte, size_t count) {
    std::string out;
    for (size_t i = 0; i < count; ++i) out += hexByte;
    return out;
}

std::string Backwards(const std::string &hex) {
    std::string out;
    for (size_t i = hex.size(); i >= 2; i -= 2) out += hex.substr(i - 2, 2);
    return out;
}

constexpr char kSelectApplet[] = "00A4040C:534D4152545041524B5F464B43/0";

// A record: parameter code, salt point 07, salt 00..0F, the PIN-set marker and the curve family.
std::string Record(const char *code, const char *marker, const char *family) {
    return std::string(code) + "07" + "000102030405060708090A0B0C0D0E0F" + marker + family;
}

class SmartPark : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(smartparkTree);
        TSupSysRegisterBlock_ registration{};
        ASSERT_EQ(Call(SUPSYS_FUN_REGISTER, &registration, nullptr), 0u);
        context_ = Of(registration.handler_context);
        TReaderTransport_ transport{};
        transport.SendSimpleAPDU = ScriptedCard::Send;
        transport.reader = reinterpret_cast<TPCSCContext_ *>(&card_);
        ASSERT_EQ(Call(SUPSYS_FUN_CONNECT_CARRIER_MODULE, &transport), 0u);
        EXPECT_EQ(transport.carrier_count, 1u);
    }
    void TearDown() override { Call(SUPSYS_FUN_UNREGISTER, nullptr); }
    DWORD Call(uint32_t id, void *block) { return Call(id, block, context_); }
    static DWORD Call(uint32_t id, void *block, void *context) {
        const TSupSysFunctionTable_ *table = smartparkfkc_media_get_table();
        for (uint64_t i = 0; i < table->count; ++i)
            if (table->entries[i].id == id) return table->entries[i].handler(context, block);
        return ERROR_NOT_SUPPORTED;
    }
    std::string Last() const { return card_.log.empty() ? "" : card_.log.back(); }
    void Answer(const std::string &hex, uint16_t status = 0x9000) { card_.Answer(hex, status); }

    ScriptedCard card_;
    TFkcContext_ *context_ = nullptr;
};

TEST_F(SmartPark, StatusWordsAreTheAppletsThenTheFamilys) {
    const std::pair<uint16_t, DWORD> rows[] = {
        {0x6301, kFkcCardError},
        {0x6302, 0xA52D0002u},
        {0x6305, 0xA52D0002u},
        {0x6700, ERROR_INVALID_PARAMETER},
        {0x6703, RDR_REQ_AUTH_PIN},
        {0x670A, kChangeUserPin},
        {0x670B, kChangeSecondPin},
        {0x670C, RDR_REQ_CHANGE_ALL_PASSWORDS},
        {0x6982, RDR_REQ_AUTH_USER},
        {0x6983, SCARD_W_CHV_BLOCKED},
        {0x6986, RDR_REQ_REOPEN_FOLDER},
        {0x6A82, RDR_REQ_REOPEN_FOLDER},
        {0x6987, RDR_REQ_DROP_SM},
        {0x6988, RDR_REQ_DROP_SM},
        {0x6990, RDR_REQ_DROP_SM},
        // The family's table below: no tries are kept, the nibble still names a wrong PIN.
        {0x63C2, SCARD_W_WRONG_CHV},
        {0x6A88, RDR_REQ_SELECT_APPLET},
        {0x6A83, NTE_NO_KEY},
        {0x6E00, NTE_FAIL},
    };
    for (const auto &[status, result] : rows) {
        Answer("", status);
        EXPECT_EQ(Call(SUPSYS_FUN_LOGOUT, nullptr), result) << std::hex << status;
        EXPECT_EQ(Last(), "80880000:/0");
    }
}

TEST_F(SmartPark, RecordsGiveTheSespakeDataOfEachRoleOnEveryQuery) {
    EXPECT_EQ(smartparkfkc_media_get_table()->count, 37u);
    struct Row {
        uint32_t kind;
        std::string record;
        uint16_t status;
        DWORD result;
        uint32_t paramSet;
        const char *read;
    } rows[] = {
        {0x20, Record("03", "01", "31"), 0x9000, 0, 3, "80B20001:/256"},
        {0x2F, Record("04", "01", "21"), 0x9000, 0, 4, "80B20001:/256"},
        {0x10, Record("02", "00", "32"), 0x9000, 0, 10, "80B20002:/256"},
        {0x10, Record("00", "00", "32"), 0x9000, 0, 9, "80B20002:/256"},
        // Family "2" with code 5 names no set: the block keeps what it had.
        {0x20, Record("05", "01", "32"), 0x9000, 0, 77, "80B20001:/256"},
        {0x20, Record("05", "01", "31"), 0x9000, 0, 77, "80B20001:/256"},
        {0x20, "", 0x6A82, RDR_REQ_REOPEN_FOLDER, 77, "80B20001:/256"},
        {0x20, "", 0x6A81, RDR_REQ_REOPEN_FOLDER, 77, "80B20001:/256"},
        {0x20, Record("03", "01", ""), 0x9000, kMalformedAnswer, 77, "80B20001:/256"},
        {0x30, "", 0x9000, NTE_NOT_SUPPORTED, 77, kSelectApplet},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.record);
        card_.log.clear();
        Answer("");
        Answer(row.record, row.status);
        BYTE salt[16] = {};
        TRdrAuthBlock_ auth{};
        auth.kind = row.kind;
        auth.identifier = 77;
        auth.data = salt;
        EXPECT_EQ(Call(SUPSYS_FUN_GET_AUTH_INFO, &auth), row.result);
        EXPECT_EQ(card_.log.front(), kSelectApplet);
        EXPECT_EQ(Last(), row.read);
        EXPECT_EQ(auth.identifier, row.paramSet);
        if (row.result != 0) continue;
        EXPECT_EQ(auth.value, 7u);
        EXPECT_EQ(Hex(salt, 16), "000102030405060708090A0B0C0D0E0F");
        EXPECT_EQ((row.kind & 0xF0) == 0x20 ? context_->userParamSet : context_->secondParamSet, row.paramSet);
    }
    // A failed selection ends the query.
    card_.replies.clear();
    Answer("", 0x6D00);
    TRdrAuthBlock_ auth{};
    auth.kind = 0x20;
    EXPECT_EQ(Call(SUPSYS_FUN_GET_AUTH_INFO, &auth), RDR_REQ_SELECT_APPLET);
}

TEST_F(SmartPark, ParametersAndTheirAnswers) {
    TRdrSespakeCountersBlock_ counters{RDR_PARAM_SESPAKE_COUNTERS, 0x21, 0, 0};
    EXPECT_EQ(Call(SUPSYS_FUN_GET_PARAM, &counters), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
    EXPECT_TRUE(card_.log.empty());
    Answer(
        "0A"
        "00000009"
        "00000064");
    counters.kind_group = 0x10;
    ASSERT_EQ(Call(SUPSYS_FUN_GET_PARAM, &counters), 0u);
    EXPECT_EQ(Last(), "80800202:/256");
    EXPECT_EQ(Hex(reinterpret_cast<const BYTE *>(&counters.first), 4), "00000064");
    EXPECT_EQ(Hex(reinterpret_cast<const BYTE *>(&counters.second_third), 8), "000000090A000000");
    Answer("0A00000009000000");
    counters.kind_group = 0x20;
    EXPECT_EQ(Call(SUPSYS_FUN_GET_PARAM, &counters), kMalformedAnswer);

    // Password flags: the flags answer, then both records' PIN-set markers.
    struct Row {
        std::string flags, user, second;
        DWORD status;
        uint32_t value;
        uint8_t pins;
    } rows[] = {
        {"01" + Many("00", 12), Record("02", "01", "31"), Record("02", "01", "31"), 0, 0x323, 3},
        {"02" + Many("00", 12), Record("02", "00", "31"), Record("02", "01", "31"), 0, 0x347 | 0x400, 1},
        {"00" + Many("00", 12), Record("02", "01", "31"), Record("02", "00", "31"), 0, 0x307 | 0x20000, 2},
        {Many("00", 12), "", "", kMalformedAnswer, 0x55, 0xFF},
        {Many("00", 14), "", "", kMalformedAnswer, 0x55, 0xFF},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.flags);
        card_.log.clear();
        context_->pinSetFlags = 0xFF;
        Answer(row.flags);
        if (!row.user.empty()) Answer(row.user);
        if (!row.second.empty()) Answer(row.second);
        TRdrParamBlock_ param{RDR_PARAM_PASSWORD_FLAGS, 0x55};
        EXPECT_EQ(Call(SUPSYS_FUN_GET_PARAM, &param), row.status);
        EXPECT_EQ(param.value, row.value);
        EXPECT_EQ(card_.log.front(), "80B00015:/256");
        if (row.status == 0) {
            EXPECT_EQ(context_->pinSetFlags, 0xFC | row.pins);
            EXPECT_EQ(card_.log, (std::vector<std::string>{"80B00015:/256", "80B20001:/256", "80B20002:/256"}));
        }
    }

    // The default PIN, by both numbers, never past the buffer; a setting replaces it.
    char buffer[8];
    for (const uint32_t number : {RDR_PARAM_DEFAULT_PASSWORD_OLD, RDR_PARAM_DEFAULT_PASSWORD_INTO}) {
        memset(buffer, 'x', sizeof buffer);
        TRdrDefaultPasswordBlock_ pin{number, buffer, 5, 0x20};
        EXPECT_EQ(Call(SUPSYS_FUN_GET_PARAM, &pin), static_cast<DWORD>(ERROR_MORE_DATA));
        EXPECT_EQ(pin.capacity, 6u);
        EXPECT_EQ(buffer[0], 'x');
        ASSERT_EQ(Call(SUPSYS_FUN_GET_PARAM, &pin), 0u);
        EXPECT_STREQ(buffer, "907418");
    }
    ASSERT_EQ(support_registry_put_string("\\CONFIG\\KeyCarriers\\smartparkfkc\\DefaultPIN", "1234"), 0u);
    TRdrDefaultPasswordBlock_ pin{RDR_PARAM_DEFAULT_PASSWORD_INTO, buffer, 6, 0x20};
    ASSERT_EQ(Call(SUPSYS_FUN_GET_PARAM, &pin), 0u);
    EXPECT_STREQ(buffer, "1234");
    ASSERT_EQ(support_registry_delete_param("\\CONFIG\\KeyCarriers\\smartparkfkc\\DefaultPIN", nullptr), 0u);

    const std::pair<uint32_t, uint32_t> flags[][2] = {
        {{RDR_PARAM_FKC_FLAGS, 0xFFFF}, {0, 0xFDCF}},
        {{RDR_PARAM_FKC_FLAGS, 0}, {0, 0x0C47}},
        {{RDR_PARAM_FKC_CRYPT_FLAGS, 0x1FF}, {0, 0x1FE}},
    };
    for (const auto &flag : flags) {
        TRdrParamBlock_ param{flag[0].first, flag[0].second};
        ASSERT_EQ(Call(SUPSYS_FUN_GET_PARAM, &param), 0u);
        EXPECT_EQ(param.value, flag[1].second);
    }
    uint32_t ids[4] = {};
    TRdrAlgIdBlock_ list{0, 0, 4, ids};
    ASSERT_EQ(Call(SUPSYS_FUN_GET_ALGID_INFO, &list), 0u);
    EXPECT_EQ(std::vector<uint32_t>(ids, ids + 4), (std::vector<uint32_t>{2, 1, 3, 4}));
}

TEST_F(SmartPark, FoldersAreFoundAndMadeBySearchingTheirIds) {
    struct Enumeration {
        const char *what;
        std::vector<std::pair<std::string, uint16_t>> answers;
        std::vector<std::string> names;
        size_t commands;
    } enumerations[] = {
        {"6A82 ends", {{"", 0x9000}, {"41", 0x9000}, {"4243", 0x9000}, {"", 0x6A82}}, {"A", "BC"}, 4},
        {"6A88 skips", {{"", 0x9000}, {"41", 0x9000}, {"4243", 0x9000}}, {"A", "BC"}, 17},
        {"no applet", {{"", 0x6A82}}, {}, 1},
    };
    for (const Enumeration &row : enumerations) {
        SCOPED_TRACE(row.what);
        card_.log.clear();
        card_.replies.clear();
        for (const auto &[answer, status] : row.answers) Answer(answer, status);
        if (row.commands == 17)
            for (int i = 0; i < 14; ++i) Answer("", 0x6A88);
        TRdrFolderEnum_ enumeration{};
        ASSERT_EQ(Call(SUPSYS_FUN_FOLDER_ENUM_OPEN, &enumeration), 0u);
        EXPECT_EQ(card_.log.size(), row.commands);
        if (row.commands > 1) {
            EXPECT_EQ(card_.log[1], "80A4000C:F300/256");
            EXPECT_EQ(Last(), row.commands == 17 ? "80A4000C:F30F/256" : "80A4000C:F302/256");
        }
        ASSERT_EQ(context_->folderCount, row.names.size());
        for (size_t i = 0; i < row.names.size(); ++i) EXPECT_EQ(context_->folderNames[i], row.names[i]);
    }

    card_.log.clear();
    card_.replies.clear();
    const std::string longName(98, 'n');
    TRdrFolderOpenBlock_ open{98, longName.c_str(), {8, 0, {}}};
    EXPECT_EQ(Call(SUPSYS_FUN_FOLDER_OPEN, &open), SCARD_E_CARD_UNSUPPORTED);
    EXPECT_TRUE(card_.log.empty());

    // By name: the id whose selection answers the name; 6A88 moves on; 6A82 at the first id asks for the applet.
    struct Find {
        std::vector<std::pair<std::string, uint16_t>> answers;
        DWORD result;
        size_t commands;
    } finds[] = {
        {{{"41", 0x9000}, {"", 0x6A88}, {"4B4559", 0x9000}}, 0, 3},
        {{{"", 0x6A82}}, RDR_REQ_SELECT_APPLET, 1},
        {{{"41", 0x9000}, {"", 0x6A82}}, ERROR_FILE_NOT_FOUND, 2},
        {{{"4B45", 0x9000}, {"", 0x6E00}}, NTE_FAIL, 2},
    };
    open = {3, "KEY", {8, 0, {}}};
    for (const Find &find : finds) {
        card_.log.clear();
        card_.replies.clear();
        for (const auto &[answer, status] : find.answers) Answer(answer, status);
        EXPECT_EQ(Call(SUPSYS_FUN_FOLDER_OPEN, &open), find.result) << find.commands;
        EXPECT_EQ(card_.log.size(), find.commands);
    }
    card_.log.clear();
    open = {0, nullptr, {8, 0, {}}};
    Answer("");
    EXPECT_EQ(Call(SUPSYS_FUN_FOLDER_OPEN, &open), 0u);
    EXPECT_EQ(Last(), kSelectApplet);

    // Creation: needs the channel; the search stops at the first free id, a full card is 0x80090023.
    open = {3, "KEY", {8, RDR_MODE_CREATE, {}}};
    card_.log.clear();
    context_->pinSetFlags = kUserPinSet | kSecondPinSet;
    EXPECT_EQ(Call(SUPSYS_FUN_FOLDER_OPEN, &open), RDR_REQ_AUTH_USER);
    EXPECT_TRUE(card_.log.empty());
    context_->channelState = 1;
    card_.secure.clear();
    Answer("41");
    Answer("", 0x6A88);
    Answer("");
    ASSERT_EQ(Call(SUPSYS_FUN_FOLDER_OPEN, &open), 0u);
    EXPECT_EQ(card_.log, (std::vector<std::string>{"80A4000C:F300/256", "80A4000C:F301/256", "80DA0086:4B4559/0"}));
    EXPECT_EQ(card_.secure, (std::vector<int32_t>{0, 0, 1}));
    Answer("41");
    Answer("", 0x6A82);
    EXPECT_EQ(Call(SUPSYS_FUN_FOLDER_OPEN, &open), NTE_TOKEN_KEYSET_STORAGE_FULL);
}

TEST_F(SmartPark, FilesSitBehindTheirLengthPrefix) {
    struct Open {
        const char *name;
        std::string fcp;
        DWORD status;
        int64_t size;
        const char *sent;
    } opens[] = {
        {"header.key",
         "6200"
         "8202110080020100",
         0, 32, "00A40000:F20B/256"},
        {"def.key",
         "6200"
         "820201008002012C",
         0, 0x12C, "00A40000:F103/256"},
        {"header.key", "6200", NTE_FAIL, -7, "00A40000:F20B/256"},
        {"header.key",
         "6200"
         "80020100",
         NTE_FAIL, -7, "00A40000:F20B/256"},
        {"header.key",
         "6200"
         "82020100",
         NTE_FAIL, -7, "00A40000:F20B/256"},
        {"cert.key", "", ERROR_INVALID_PARAMETER, -7, nullptr},
    };
    for (const Open &open : opens) {
        card_.log.clear();
        context_->fileSize = -7;
        if (open.sent != nullptr) Answer(open.fcp);
        TRdrFileOpenBlock_ block{{8, RDR_MODE_READ, {}}, strlen(open.name), open.name, 0};
        EXPECT_EQ(Call(SUPSYS_FUN_FILE_OPEN, &block), open.status) << open.fcp;
        EXPECT_EQ(context_->fileSize, open.size) << open.fcp;
        EXPECT_EQ(Last(), open.sent != nullptr ? open.sent : "");
    }

    BYTE buffer[300] = {};
    Answer(Many("61", 10));
    TRdrFileIoBlock_ io{0, 10, buffer};
    ASSERT_EQ(Call(SUPSYS_FUN_FILE_READ, &io), 0u);
    EXPECT_EQ(Last(), "00B00002:/10");
    EXPECT_EQ(io.length, 0u);
    io = {0x7FFE, 10, buffer};
    EXPECT_EQ(Call(SUPSYS_FUN_FILE_READ, &io), static_cast<DWORD>(ERROR_INVALID_PARAMETER));

    context_->pinSetFlags = 0;
    io = {0, 3, buffer};
    EXPECT_EQ(Call(SUPSYS_FUN_FILE_WRITE, &io), RDR_REQ_CHANGE_ALL_PASSWORDS);
    context_->channelState = 1;
    memset(buffer, 0x77, sizeof buffer);
    io = {0x100, 300, buffer};
    ASSERT_EQ(Call(SUPSYS_FUN_FILE_WRITE, &io), 0u);
    EXPECT_EQ(Last(), "00D60102:" + Many("77", 200) + "/0");
    EXPECT_EQ(io.length, 100u);
    TSupSysSizeBlock_ size{0x40};
    ASSERT_EQ(Call(SUPSYS_FUN_FILE_CHSIZE, &size), 0u);
    EXPECT_EQ(Last(), "00D60000:0040/0");
    EXPECT_EQ(context_->fileSize, 0x40);
}

TEST_F(SmartPark, KeysNeedTheChannelAndAnswersOfExactLength) {
    BYTE point[128] = {}, generation[32];
    memset(generation, 0x5E, sizeof generation);
    TRdrKeyGenBlock_ gen{};
    gen.a2 = 4;
    gen.a12 = point;
    gen.a8 = generation;
    gen.a9 = 31;
    context_->channelState = 1;
    EXPECT_EQ(Call(SUPSYS_FUN_NEW_KEY, &gen), NTE_FAIL);
    EXPECT_TRUE(card_.log.empty());
    gen.a9 = 32;
    const std::string x = Many("A1", 32), y = Many("B1", 32);
    for (const std::string &bad : {x + y, x + y + "0203"}) {
        Answer(bad);
        EXPECT_EQ(Call(SUPSYS_FUN_NEW_KEY, &gen), kMalformedAnswer) << bad.size();
    }
    Answer(x + y + "05");
    ASSERT_EQ(Call(SUPSYS_FUN_NEW_KEY, &gen), 0u);
    EXPECT_EQ(Last(), "80460004:A6229420" + Many("5E", 32) + "/256");
    EXPECT_EQ(Hex(point, 32), x);
    EXPECT_EQ(Hex(point + 64, 32), y);
    EXPECT_EQ(gen.a11, 5u);

    // Two-step loading: the key-loading file first, the shares reversed, then the card's key checked.
    BYTE share[32];
    for (int i = 0; i < 32; ++i) share[i] = static_cast<BYTE>(i);
    TRdrKeySetBlock_ set{};
    set.a2 = share;
    set.a3 = 32;
    set.a4 = point;
    set.a5 = 4;
    set.step = 1;
    card_.log.clear();
    Answer(
        "6200"
        "820201008002002A");
    Answer("");
    ASSERT_EQ(Call(SUPSYS_FUN_KEY_SET, &set), 0u);
    EXPECT_EQ(card_.log,
              (std::vector<std::string>{"00A40000:F203/256", "808E0104:" + Backwards(Hex(share, 32)) + "/256"}));
    set.step = 2;
    card_.log.clear();
    Answer("0009");
    Answer(x + y);
    ASSERT_EQ(Call(SUPSYS_FUN_KEY_SET, &set), 0u);
    EXPECT_EQ(card_.log, (std::vector<std::string>{"808E0204:" + Backwards(Hex(share, 32)) + "/256", "80460104:/256"}));
    EXPECT_EQ(set.a12, 9u);
    Answer("0009");
    Answer(y + x);
    EXPECT_EQ(Call(SUPSYS_FUN_KEY_SET, &set), static_cast<DWORD>(ERROR_INVALID_PARAMETER));

    BYTE hash[32], r[32], s[32];
    for (int i = 0; i < 32; ++i) hash[i] = static_cast<BYTE>(i);
    TRdrSignatureBlock_ sign{};
    sign.a2 = 3;
    sign.a5 = hash;
    sign.a6 = 32;
    sign.a7 = r;
    sign.a9 = s;
    for (const size_t length : {63u, 65u}) {
        Answer(Many("00", length));
        EXPECT_EQ(Call(SUPSYS_FUN_SIGNATURE, &sign), kMalformedAnswer) << length;
    }
    Answer(x + y);
    ASSERT_EQ(Call(SUPSYS_FUN_SIGNATURE, &sign), 0u);
    EXPECT_EQ(Last(), "802A0300:" + Backwards(Hex(hash, 32)) + "/256");
    EXPECT_EQ(Hex(r, 32), Backwards(x));

    BYTE peer[128], ukm[8], agreed[32] = {};
    memset(peer, 0xDD, sizeof peer);
    for (int i = 0; i < 8; ++i) ukm[i] = static_cast<BYTE>(i);
    TRdrAgreementBlock_ dh{};
    dh.a2 = 2;
    dh.a4 = peer;
    dh.a5 = 32;
    dh.a6 = ukm;
    dh.a7 = 8;
    dh.a10 = agreed;
    dh.a11 = 99;
    Answer(Many("5A", 31));
    EXPECT_EQ(Call(SUPSYS_FUN_DH, &dh), kMalformedAnswer);
    Answer(Many("5A", 32));
    ASSERT_EQ(Call(SUPSYS_FUN_DH, &dh), 0u);
    EXPECT_EQ(Last(), "80820200:0706050403020100" + Many("DD", 64) + "/256");
    EXPECT_EQ(dh.a11, 99u);

    // Outside the channel none of them reaches the card.
    context_->channelState = 0;
    context_->pinSetFlags = kUserPinSet;
    card_.log.clear();
    EXPECT_EQ(Call(SUPSYS_FUN_NEW_KEY, &gen), kChangeSecondPin);
    EXPECT_EQ(Call(SUPSYS_FUN_KEY_SET, &set), kChangeSecondPin);
    EXPECT_EQ(Call(SUPSYS_FUN_SIGNATURE, &sign), kChangeSecondPin);
    EXPECT_EQ(Call(SUPSYS_FUN_DH, &dh), kChangeSecondPin);
    EXPECT_EQ(Call(SUPSYS_FUN_FOLDER_CLEAR, nullptr), kChangeSecondPin);
    TSupSysFlagWord_ role{0x20};
    EXPECT_EQ(Call(SUPSYS_FUN_CLEAR_TRIES, &role), kChangeSecondPin);
    role.value = 0x10;
    EXPECT_EQ(Call(SUPSYS_FUN_CLEAR_TRIES, &role), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_TRUE(card_.log.empty());
}

TEST_F(SmartPark, SespakeAndSetAuthInfoUseTheRolesParameterSet) {
    BYTE host[128], cardPoint[128] = {}, mac[32], cardMac[32] = {};
    memset(host, 0x11, sizeof host);
    memset(mac, 0x33, sizeof mac);
    TRdrSespakeFirstBlock_ first{0x20, 0x04030201, 1, reinterpret_cast<uintptr_t>(host),
                                 reinterpret_cast<uintptr_t>(cardPoint)};
    EXPECT_EQ(Call(SUPSYS_FUN_AUTH_CHALLENGE, &first), kNoSespakeParams);
    context_->userParamSet = 9;
    Answer(Many("AA", 127));
    EXPECT_EQ(Call(SUPSYS_FUN_AUTH_CHALLENGE, &first), kMalformedAnswer);
    Answer(Many("AA", 64) + Many("BB", 64));
    ASSERT_EQ(Call(SUPSYS_FUN_AUTH_CHALLENGE, &first), 0u);
    EXPECT_EQ(Last(), "80840101:01020304" + Many("11", 128) + "/256");
    EXPECT_EQ(Hex(cardPoint + 64, 64), Many("BB", 64));
    TRdrSespakeSecondBlock_ second{0x10, 0x04030201, 2, mac, cardMac};
    for (const size_t length : {31u, 33u}) {
        Answer(Many("44", length));
        EXPECT_EQ(Call(SUPSYS_FUN_AUTH_CHALLENGE, &second), kMalformedAnswer) << length;
    }
    Answer(Many("44", 32));
    ASSERT_EQ(Call(SUPSYS_FUN_AUTH_CHALLENGE, &second), 0u);
    EXPECT_EQ(Last(), "80840202:01020304" + Many("33", 32) + "/256");
    EXPECT_EQ(card_.secure, std::vector<int32_t>(card_.secure.size(), 0));
    first.step = 4;
    EXPECT_EQ(Call(SUPSYS_FUN_AUTH_CHALLENGE, &first), static_cast<DWORD>(ERROR_BAD_ARGUMENTS));

    BYTE salt[16] = {}, point[128];
    memset(point, 0xC1, 64);
    memset(point + 64, 0xD1, 64);
    TRdrAuthBlock_ auth{};
    auth.kind = 0x10;
    auth.identifier = 2;
    auth.value = 1;
    auth.data = salt;
    auth.last.pointer = point;
    context_->pinSetFlags = kSecondPinSet | kUserPinSet;
    EXPECT_EQ(Call(SUPSYS_FUN_SET_AUTH_INFO, &auth), RDR_REQ_AUTH_ADMIN);
    auth.kind = 0x20;
    EXPECT_EQ(Call(SUPSYS_FUN_SET_AUTH_INFO, &auth), RDR_REQ_AUTH_USER);
    context_->channelState = 1;
    context_->pinSetFlags = 0;
    Answer("");
    ASSERT_EQ(Call(SUPSYS_FUN_SET_AUTH_INFO, &auth), 0u);
    EXPECT_EQ(Last(), "80860101:0201" + Many("00", 16) + Many("C1", 32) + Many("D1", 32) + "/256");
    EXPECT_EQ(context_->userParamSet, 2u);
    EXPECT_EQ(context_->pinSetFlags, kUserPinSet);
    auth.kind = 0x10;
    Answer("", 0x6982);
    EXPECT_EQ(Call(SUPSYS_FUN_SET_AUTH_INFO, &auth), RDR_REQ_AUTH_ADMIN);

    char name[40] = {};
    TSupSysStringBlock_ text{29, name};
    EXPECT_EQ(Call(SUPSYS_FUN_UNIQUE_GET, &text), static_cast<DWORD>(ERROR_MORE_DATA));
    EXPECT_EQ(text.length, 30u);
    Answer("0102030405A6B7C8FF");
    text = {30, name};
    ASSERT_EQ(Call(SUPSYS_FUN_UNIQUE_GET, &text), 0u);
    EXPECT_EQ(Last(), "80FE0600:/256");
    EXPECT_STREQ(name, "smartpark_fkc_0102030405A6B7C8");
}

}  // namespace
}  // namespace zt::fkc
