// The Rutoken FKC module against scripted card links: its own status words, the TLV answers it requires, the
// reversed numbers, and the process-wide table of open files that every context shares.
#include <string.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <winapi/crypt.h>

#include "fkc/fkc_cards.h"
#include "fkc_common.h"
#include "hex.h"
#include "scripted_card.h"
#include "support/registry.h"
#include "test_tree.h"

namespace zt::fkc {
namespace {

const bool rutokenTree = test_tree::use_own_tree();

DWORD CallRutokenFkc(uint32_t id, void *block, void *context) {
    const TSupSysFunctionTable_ *table = rutokenfkc_media_get_table();
    for (uint64_t i = 0; i < table->count; ++i)
        if (table->entries[i].id == id) return table->entries[i].handler(context, block);
    return ERROR_NOT_SUPPORTED;
}

std::string Times(const char *hexByte, size_t count) {
    std::string out;
    for (size_t i = 0; i < count; ++i) out += hexByte;
    return out;
}

std::string Reversed(const std::string &hex) {
    std::string out;
    for (size_t i = hex.size(); i >= 2; i -= 2) out += hex.substr(i - 2, 2);
    return out;
}

// The info answer of a token in the functional mode: the 4A element as given, user block id F002, serial
// 0A0B0C0D, and the two trailing bytes the search leaves out.
std::string InfoAnswer(const std::string &pinState = "0500", bool withSerial = true) {
    std::string info = "410100420100430100440100450100730100750100" + std::string("4A02") + pinState + "460100";
    if (withSerial) info += "4C040A0B0C0D";
    return info + "4D01004E0100" + "7602F002" + "9000";
}

// One module context on its own scripted card.
struct Link {
    ScriptedCard card;
    TFkcContext_ *context = nullptr;
    Link() {
        TSupSysRegisterBlock_ registration{};
        if (CallRutokenFkc(SUPSYS_FUN_REGISTER, &registration, nullptr) != 0) return;
        context = Of(registration.handler_context);
        TReaderTransport_ transport{};
        transport.SendSimpleAPDU = ScriptedCard::Send;
        transport.reader = reinterpret_cast<TPCSCContext_ *>(&card);
        CallRutokenFkc(SUPSYS_FUN_CONNECT_CARRIER_MODULE, &transport, context);
    }
    ~Link() { CallRutokenFkc(SUPSYS_FUN_UNREGISTER, nullptr, context); }
    Link(const Link &) = delete;
    Link &operator=(const Link &) = delete;
    DWORD Call(uint32_t id, void *block) { return CallRutokenFkc(id, block, context); }
    std::string Last() const { return card.log.empty() ? "" : card.log.back(); }
    DWORD Open(const char *name, uint8_t mode = RDR_MODE_READ) {
        TRdrFileOpenBlock_ open{{8, mode, {}}, strlen(name), name, 0};
        return Call(SUPSYS_FUN_FILE_OPEN, &open);
    }
};

class RutokenFkc : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(rutokenTree);
        ASSERT_NE(link_.context, nullptr);
    }
    DWORD Call(uint32_t id, void *block) { return link_.Call(id, block); }
    std::string Last() const { return link_.Last(); }
    ScriptedCard &card() { return link_.card; }
    TFkcContext_ &context() { return *link_.context; }
    void Answer(const std::string &hex, uint16_t status = 0x9000) { link_.card.Answer(hex, status); }

    Link link_;
};

TEST_F(RutokenFkc, StatusWordsAreTheTokensOwn) {
    const std::pair<uint16_t, DWORD> rows[] = {
        {0x6982, RDR_REQ_AUTH_USER},
        {0x6FA5, RDR_REQ_AUTH_USER},
        {0x6FA6, RDR_REQ_AUTH_USER},
        {0x6983, SCARD_W_CHV_BLOCKED},
        {0x6985, RDR_REQ_DROP_SM},
        {0x6FA4, RDR_REQ_DROP_SM},
        {0x6FA7, RDR_REQ_DROP_SM},
        {0x6986, RDR_REQ_REOPEN_FOLDER},
        {0x6996, SCARD_W_WRONG_CHV},
        {0x6A70, ERROR_NOT_SUPPORTED},
        {0x6A81, ERROR_FILE_NOT_FOUND},
        {0x6A82, ERROR_FILE_NOT_FOUND},
        {0x6A83, NTE_NO_KEY},
        {0x6A84, NTE_TOKEN_KEYSET_STORAGE_FULL},
        {0x6A89, NTE_EXISTS},
        {0x6CFF, ERROR_MORE_DATA},
        {0x6F8B, RDR_REQ_CHANGE_ALL_PASSWORDS},
        {0x6FA9, NTE_BAD_ALGID},
        {0x6FAA, CRYPT_E_HASH_VALUE},
        {0x6FAB, CRYPT_E_HASH_VALUE},
        // No tries nibble, and the family's own words mean nothing here.
        {0x63C2, NTE_FAIL},
        {0x6700, NTE_FAIL},
        {0x6E00, NTE_FAIL},
    };
    for (const auto &[status, result] : rows) {
        Answer("", status);
        TRdrAuthBlock_ auth{};
        auth.kind = 0x10;
        EXPECT_EQ(Call(SUPSYS_FUN_GET_AUTH_INFO, &auth), result) << std::hex << status;
        EXPECT_EQ(Last(), "80240200:7002F001/256");
    }
}

TEST_F(RutokenFkc, SelectionChecksTheModeAndTheInfoAndInstallsTheUserSespakeData) {
    struct Row {
        const char *mode;
        std::string info;
        DWORD status;
        size_t commands;
    } rows[] = {
        {"000000001F", "", ERROR_FILE_NOT_FOUND, 1},
        {"00000000", "", ERROR_FILE_NOT_FOUND, 1},
        {"0000000020", InfoAnswer("0508"), SCARD_W_UNSUPPORTED_CARD, 2},
        {"0000000020", InfoAnswer("0500", false), SCARD_W_UNSUPPORTED_CARD, 2},
        {"0000000020",
         "41010042010043010044010045010073010075010046"
         "01004C01004D01004E01009000",
         SCARD_W_UNSUPPORTED_CARD, 2},
        {"00000000FF", InfoAnswer("0D00"), 0, 2},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.mode + (" " + row.info));
        card().log.clear();
        context().pinSetFlags = 0xF0;
        Answer(row.mode);
        if (!row.info.empty()) Answer(row.info);
        TSupSysFlagWord_ applet{0};
        EXPECT_EQ(Call(SUPSYS_FUN_SELECT_APPLET, &applet), row.status);
        ASSERT_EQ(card().log.size(), row.commands);
        EXPECT_EQ(card().log[0], "00CA018C:/256");
        if (row.commands > 1) {
            EXPECT_EQ(card().log[1], "80210100:/256");
        }
    }
    EXPECT_EQ(context().pinSetFlags, 0xF5);
    EXPECT_EQ(context().user.kind, kKindSespake);
    EXPECT_EQ(context().folder.kind, kKindSespake);
    EXPECT_EQ(context().user.paramSet, 2u);
    EXPECT_EQ(context().user.saltPoint, 1u);
    EXPECT_EQ(context().user.coordinateLength, 32u);
    EXPECT_EQ(card().secure, std::vector<int32_t>(card().secure.size(), 0));

    // The salt is a setting: a token's own value replaces the built-in one.
    const std::string salt = "000102030405060708090A0B0C0D0E0F";
    const std::vector<BYTE> bytes = zt::testing::FromHex(salt);
    ASSERT_EQ(support_registry_put_hex("\\CONFIG\\KeyCarriers\\rutokenfkc\\UserSalt", static_cast<DWORD>(bytes.size()),
                                       bytes.data()),
              0u);
    Answer("0000000020");
    Answer(InfoAnswer());
    TSupSysFlagWord_ applet{0};
    ASSERT_EQ(Call(SUPSYS_FUN_SELECT_APPLET, &applet), 0u);
    ASSERT_EQ(support_registry_delete_param("\\CONFIG\\KeyCarriers\\rutokenfkc\\UserSalt", nullptr), 0u);
    BYTE got[16] = {};
    GetSalt(context().user, got);
    EXPECT_EQ(Hex(got, 16), salt);
}

TEST_F(RutokenFkc, ParametersReadTheInfoAndTheUserChannelStatusFollowsThem) {
    // Before parameter 5 a signature outside the user's channel is refused outright; after it, a login is asked.
    BYTE hash[32] = {}, r[32], s[32];
    TRdrSignatureBlock_ sign{};
    sign.a5 = hash;
    sign.a6 = 32;
    sign.a7 = r;
    sign.a9 = s;
    context().channelState = 1;
    context().channelRole = 0x10;
    EXPECT_EQ(Call(SUPSYS_FUN_SIGNATURE, &sign), NTE_FAIL);

    struct Row {
        std::string info;
        DWORD status;
        uint32_t flags;
        uint8_t pins;
    } rows[] = {
        {InfoAnswer("0300"), 0, 0x223, 3},
        {InfoAnswer("0000"), 0, 0x223 | RDR_PASSWORD_FLAG_DEFAULT_PIN | RDR_PASSWORD_FLAG_DEFAULT_PUK, 0},
        {InfoAnswer("0600"), 0, 0x223 | RDR_PASSWORD_FLAG_DEFAULT_PIN, 6},
        {InfoAnswer("0308"), SCARD_W_UNSUPPORTED_CARD, 0, 0xFF},
        {"4A030300007602F0029000", SCARD_W_UNSUPPORTED_CARD, 0, 0xFF},
        {"4A0203007601F09000", SCARD_W_UNSUPPORTED_CARD, 0, 0xFF},
    };
    for (const Row &row : rows) {
        context().pinSetFlags = 0xFF;
        Answer(row.info);
        TRdrParamBlock_ param{RDR_PARAM_PASSWORD_FLAGS, 0};
        EXPECT_EQ(Call(SUPSYS_FUN_GET_PARAM, &param), row.status) << row.info;
        EXPECT_EQ(Last(), "80210100:/256");
        if (row.status != 0) continue;
        EXPECT_EQ(param.value, row.flags) << row.info;
        EXPECT_EQ(context().passwordFlags, row.flags) << row.info;
        EXPECT_EQ(context().pinSetFlags, 0xF8 | row.pins) << row.info;
        EXPECT_EQ(context().userAuthBlockId, 0xF002);
    }
    const size_t sent = card().log.size();
    EXPECT_EQ(Call(SUPSYS_FUN_SIGNATURE, &sign), RDR_REQ_AUTH_USER);
    EXPECT_EQ(card().log.size(), sent);

    Answer(InfoAnswer("0501"));
    TRdrParamBlock_ carrier{RDR_PARAM_FKC_FLAGS, 0xFFFF};
    ASSERT_EQ(Call(SUPSYS_FUN_GET_PARAM, &carrier), 0u);
    EXPECT_EQ(carrier.value, 0xFFCDu);
    Answer(InfoAnswer("0502"));
    carrier.value = 0;
    ASSERT_EQ(Call(SUPSYS_FUN_GET_PARAM, &carrier), 0u);
    EXPECT_EQ(carrier.value, 0x643u);
    TRdrParamBlock_ crypt{RDR_PARAM_FKC_CRYPT_FLAGS, 0x1FF};
    ASSERT_EQ(Call(SUPSYS_FUN_GET_PARAM, &crypt), 0u);
    EXPECT_EQ(crypt.value, 0x1FEu);

    // Default PINs: eight digits by role, never past the buffer.
    char buffer[10];
    struct Pin {
        uint32_t kind;
        uint64_t capacity;
        DWORD status;
        const char *pin;
    } pins[] = {{0x21, 8, 0, "80615297"},
                {0x21, 7, ERROR_MORE_DATA, nullptr},
                {0x1F, 9, 0, "59203746"},
                {0x30, 9, ERROR_INVALID_PARAMETER, nullptr}};
    for (const Pin &pin : pins) {
        memset(buffer, 'x', sizeof buffer);
        TRdrDefaultPasswordBlock_ block{RDR_PARAM_DEFAULT_PASSWORD_INTO, buffer, pin.capacity, pin.kind};
        EXPECT_EQ(Call(SUPSYS_FUN_GET_PARAM, &block), pin.status) << pin.kind << "/" << pin.capacity;
        if (pin.pin != nullptr) {
            EXPECT_STREQ(buffer, pin.pin);
        }
        if (pin.status == ERROR_MORE_DATA) {
            EXPECT_EQ(block.capacity, 8u);
            EXPECT_EQ(buffer[0], 'x');
        }
    }
}

TEST_F(RutokenFkc, AuthBlocksComeByIdAndKeepTheSespakeKind) {
    const std::string salt = "000102030405060708090A0B0C0D0E0F";
    struct Row {
        std::string answer;
        DWORD status;
        uint32_t paramSet;
        uint8_t saltPoint;
        uint64_t coordinate;
    } rows[] = {
        {"7002F0018A0101530108651000010203040506070809"
         "0A0B0C0D0E0F640105",
         0, 8, 5, 64},
        // Parameter set 0 is none: the salt point and coordinate length stay as they were.
        {"7002F0018A0101530100651000010203040506070809"
         "0A0B0C0D0E0F640109",
         0, kNoParamSet, 5, 64},
        {"7002F0018A0101530102651000010203040506070809"
         "0A0B0C0D0E0F",
         SCARD_W_UNSUPPORTED_CARD, 0, 0, 0},
        {"7002F0018A0101530102650F000102030405060708090A0B0C0D0E640105", SCARD_W_UNSUPPORTED_CARD, 0, 0, 0},
    };
    for (const Row &row : rows) {
        Answer(row.answer);
        BYTE got[16] = {};
        TRdrAuthBlock_ auth{};
        auth.kind = 0x10;
        auth.selector = RDR_AUTH_SESPAKE_RANDOMS;
        auth.data = got;
        EXPECT_EQ(Call(SUPSYS_FUN_GET_AUTH_INFO, &auth), row.status) << row.answer;
        if (row.status != 0) continue;
        EXPECT_EQ(context().second.paramSet, row.paramSet);
        EXPECT_EQ(context().second.saltPoint, row.saltPoint);
        EXPECT_EQ(context().second.coordinateLength, row.coordinate);
        EXPECT_EQ(Hex(got, 16), salt);
    }
    TSupSysPasswordTypeBlock_ type{0x20};
    ASSERT_EQ(Call(SUPSYS_FUN_PASSWORD_TYPE, &type), 0u);
    EXPECT_EQ(type.kind_in_type_out, 0x23u);
    type = {0x12};
    ASSERT_EQ(Call(SUPSYS_FUN_PASSWORD_TYPE, &type), 0u);
    EXPECT_EQ(type.kind_in_type_out, 0x13u);

    // Without a user block id the user's role is answered from what selection installed; a foreign role fails.
    TRdrAuthBlock_ auth{};
    auth.kind = 0x20;
    auth.selector = RDR_AUTH_SESPAKE_ID;
    context().user.paramSet = 2;
    const size_t sent = card().log.size();
    ASSERT_EQ(Call(SUPSYS_FUN_GET_AUTH_INFO, &auth), 0u);
    EXPECT_EQ(auth.identifier, 2u);
    EXPECT_EQ(card().log.size(), sent);
    auth.kind = 0x30;
    EXPECT_EQ(Call(SUPSYS_FUN_GET_AUTH_INFO, &auth), NTE_FAIL);
}

TEST_F(RutokenFkc, SetAuthInfoSendsEveryPartWithThePointReversed) {
    BYTE salt[16], point[128] = {};
    for (int i = 0; i < 16; ++i) salt[i] = static_cast<BYTE>(i);
    for (int i = 0; i < 32; ++i) point[i] = static_cast<BYTE>(i), point[64 + i] = static_cast<BYTE>(0x80 + i);
    TRdrAuthBlock_ auth{};
    auth.kind = 0x20;
    auth.selector = 3;
    auth.identifier = 2;
    auth.value = 1;
    auth.data = salt;
    auth.last.pointer = point;
    EXPECT_EQ(Call(SUPSYS_FUN_SET_AUTH_INFO, &auth), SCARD_W_UNSUPPORTED_CARD);
    EXPECT_TRUE(card().log.empty());
    auth.selector = 7;
    context().pinSetFlags = 0;
    ASSERT_EQ(Call(SUPSYS_FUN_SET_AUTH_INFO, &auth), 0u);
    const std::string x = Hex(point, 32), y = Hex(point + 64, 32);
    EXPECT_EQ(Last(), "80240000:5301026401016510" + Hex(salt, 16) + "6340" + Reversed(x) + Reversed(y) + "7002F002/0");
    EXPECT_EQ(context().pinSetFlags, kUserPinSet);
    EXPECT_EQ(context().user.paramSet, 2u);
    // The second role's login is its own.
    auth.kind = 0x10;
    Answer("", 0x6982);
    EXPECT_EQ(Call(SUPSYS_FUN_SET_AUTH_INFO, &auth), RDR_REQ_AUTH_ADMIN);
    EXPECT_EQ(Last().substr(Last().size() - 10), "7002F001/0");
    EXPECT_EQ(context().pinSetFlags, kUserPinSet);
    auth.kind = 0x30;
    EXPECT_EQ(Call(SUPSYS_FUN_SET_AUTH_INFO, &auth), NTE_FAIL);
}

TEST_F(RutokenFkc, SespakeStepsReverseThePointsAndCheckTheirTags) {
    context().userAuthBlockId = 0xF002;
    BYTE host[128] = {}, cardPoint[128] = {}, mac[32], cardMac[32] = {};
    for (int i = 0; i < 32; ++i) host[i] = static_cast<BYTE>(i), host[64 + i] = static_cast<BYTE>(0x40 + i);
    memset(mac, 0x33, sizeof mac);
    TRdrSespakeFirstBlock_ first{0x20, 0x04030201, 1, reinterpret_cast<uintptr_t>(host),
                                 reinterpret_cast<uintptr_t>(cardPoint)};
    const std::string x = Times("A1", 16) + Times("A2", 16), y = Times("B1", 16) + Times("B2", 16);
    for (const std::string &bad : {"6740" + x + y, "68" + x + y, "6840" + x}) {
        Answer(bad);
        EXPECT_EQ(Call(SUPSYS_FUN_AUTH_CHALLENGE, &first), SCARD_W_UNSUPPORTED_CARD) << bad.substr(0, 4);
    }
    Answer("6840" + x + y);
    ASSERT_EQ(Call(SUPSYS_FUN_AUTH_CHALLENGE, &first), 0u);
    EXPECT_EQ(Last(),
              "80240300:670401020304"
              "6640" +
                  Reversed(Hex(host, 32)) + Reversed(Hex(host + 64, 32)) + "7002F002/256");
    EXPECT_EQ(Hex(cardPoint, 32), Reversed(x));
    EXPECT_EQ(Hex(cardPoint + 64, 32), Reversed(y));

    TRdrSespakeSecondBlock_ second{0x1F, 0x04030201, 2, mac, cardMac};
    Answer("6A20" + Times("44", 32));
    EXPECT_EQ(Call(SUPSYS_FUN_AUTH_CHALLENGE, &second), SCARD_W_UNSUPPORTED_CARD);
    Answer("6920" + Times("44", 32));
    ASSERT_EQ(Call(SUPSYS_FUN_AUTH_CHALLENGE, &second), 0u);
    EXPECT_EQ(Last(), "80240301:6920" + Times("33", 32) + "670401020304" + "7002F001/256");
    EXPECT_EQ(Hex(cardMac, 32), Times("44", 32));
    EXPECT_EQ(card().secure, std::vector<int32_t>(card().secure.size(), 0));

    first.step = 3;
    EXPECT_EQ(Call(SUPSYS_FUN_AUTH_CHALLENGE, &first), static_cast<DWORD>(ERROR_BAD_ARGUMENTS));
    first.kind = 0x30;
    EXPECT_EQ(Call(SUPSYS_FUN_AUTH_CHALLENGE, &first), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST_F(RutokenFkc, FilesGoThroughTheProcessWideTable) {
    // A read-only open that the token answers with "change every PIN" is a file that is not there.
    Answer("", 0x6F8B);
    EXPECT_EQ(link_.Open("cert.key"), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(Last(), "80260500:/256");
    Answer("", 0x6F8B);
    EXPECT_EQ(link_.Open("cert.key", RDR_MODE_READ | RDR_MODE_WRITE), RDR_REQ_CHANGE_ALL_PASSWORDS);
    EXPECT_EQ(link_.Open("name.key"), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    Answer("81020010");
    EXPECT_EQ(link_.Open("def.key"), SCARD_W_UNSUPPORTED_CARD);
    // Without an open file the file commands have nothing to address.
    BYTE buffer[300] = {};
    TRdrFileIoBlock_ io{0, 10, buffer};
    EXPECT_EQ(Call(SUPSYS_FUN_FILE_READ, &io), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(Call(SUPSYS_FUN_FILE_CLOSE, nullptr), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));

    // Five contexts hold entries; a sixth gets none until one closes.
    std::vector<std::unique_ptr<Link>> others;
    for (int i = 0; i < 4; ++i) {
        others.push_back(std::make_unique<Link>());
        others.back()->card.Answer("80020010");
        ASSERT_EQ(others.back()->Open("header.key"), 0u);
    }
    Answer("80020123");
    ASSERT_EQ(link_.Open("def.key"), 0u);
    TSupSysSizeBlock_ size{};
    Answer("8002FFFF");
    ASSERT_EQ(Call(SUPSYS_FUN_FILE_SIZE, &size), 0u);
    EXPECT_EQ(size.size, 0xFFFFu);
    EXPECT_EQ(Last(), "80260503:/256");
    Link sixth;
    sixth.card.Answer("80020010");
    EXPECT_EQ(sixth.Open("header.key"), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    ASSERT_EQ(others.front()->Call(SUPSYS_FUN_FILE_CLOSE, nullptr), 0u);
    sixth.card.Answer("80020010");
    EXPECT_EQ(sixth.Open("header.key"), 0u);

    // A context that goes without closing gives its entry back.
    Link seventh;
    others.back().reset();
    seventh.card.Answer("80020010");
    EXPECT_EQ(seventh.Open("def.key"), 0u);

    // A second open by the same context addresses the new file.
    Answer("80020040");
    ASSERT_EQ(link_.Open("header.key"), 0u);
    Answer(Times("61", 200));
    io = {0x0102, 300, buffer};
    ASSERT_EQ(Call(SUPSYS_FUN_FILE_READ, &io), 0u);
    EXPECT_EQ(Last(), "80260102:0102/200");
    EXPECT_EQ(io.length, 100u);
    context().channelState = 1;
    context().channelRole = 0x20;
    Answer(Times("61", 10));
    io = {0, 100, buffer};
    ASSERT_EQ(Call(SUPSYS_FUN_FILE_READ, &io), 0u);
    EXPECT_EQ(Last(), "80260002:0000/100");
    EXPECT_EQ(io.length, 90u);
    memset(buffer, 0x77, sizeof buffer);
    io = {0x10, 3, buffer};
    ASSERT_EQ(Call(SUPSYS_FUN_FILE_WRITE, &io), 0u);
    EXPECT_EQ(Last(), "80260202:0010777777/0");
    EXPECT_EQ(io.length, 0u);
    // "Change every PIN" on a file command names the PIN still at its default.
    const std::pair<uint8_t, DWORD> changes[] = {
        {0, kChangeUserPin}, {kUserPinSet, kChangeSecondPin}, {kUserPinSet | kSecondPinSet, SCARD_E_CARD_UNSUPPORTED}};
    for (const auto &[pins, status] : changes) {
        context().pinSetFlags = pins;
        Answer("", 0x6F8B);
        size.size = 0x20;
        EXPECT_EQ(Call(SUPSYS_FUN_FILE_CHSIZE, &size), status) << int{pins};
        EXPECT_EQ(Last(), "80260302:0020/0");
    }
}

TEST_F(RutokenFkc, FoldersAndUniqueNameComeFromTlvAnswers) {
    Answer("510341424370028A0100");
    Answer("51024445");
    Answer("52024445");
    TRdrFolderEnum_ enumeration{};
    ASSERT_EQ(Call(SUPSYS_FUN_FOLDER_ENUM_OPEN, &enumeration), 0u);
    EXPECT_EQ(card().log, (std::vector<std::string>{"80220100:/256", "80220101:/256", "80220101:/256"}));
    ASSERT_EQ(context().folderCount, 2u);
    EXPECT_STREQ(context().folderNames[0], "ABC");
    EXPECT_STREQ(context().folderNames[1], "DE");

    // Selection reads the auth block the folder names; inside the user's channel it also enters the folder.
    card().log.clear();
    Answer("510241427002F0018A0100");
    Answer(
        "7002F0018A0101530102651000010203040506070809"
        "0A0B0C0D0E0F640103");
    Answer("");
    context().channelState = 1;
    context().channelRole = 0x20;
    TRdrFolderOpenBlock_ open{2, "AB", {8, 0, {}}};
    ASSERT_EQ(Call(SUPSYS_FUN_FOLDER_OPEN, &open), 0u);
    EXPECT_EQ(card().log, (std::vector<std::string>{"80220200:51024142/256", "80240200:7002F001/256", "80220501:/0"}));
    EXPECT_EQ(context().second.saltPoint, 3u);
    struct Refusal {
        uint16_t status;
        uint8_t mode;
        DWORD result;
    } refusals[] = {{0x6E00, 0, SCARD_E_CARD_UNSUPPORTED},
                    {0x6F8B, 0, ERROR_FILE_NOT_FOUND},
                    {0x6F8B, RDR_MODE_CREATE, kChangeUserPin},
                    {0x6A89, RDR_MODE_CREATE, NTE_EXISTS}};
    context().pinSetFlags = 0;
    for (const Refusal &refusal : refusals) {
        Answer("", refusal.status);
        open.mode.mode = refusal.mode;
        EXPECT_EQ(Call(SUPSYS_FUN_FOLDER_OPEN, &open), refusal.result) << std::hex << refusal.status;
    }
    const std::string longName(254, 'n');
    open = {254, longName.c_str(), {8, 0, {}}};
    const size_t sent = card().log.size();
    EXPECT_EQ(Call(SUPSYS_FUN_FOLDER_OPEN, &open), SCARD_E_CARD_UNSUPPORTED);
    EXPECT_EQ(card().log.size(), sent);

    // Clearing asks for the folder again inside the channel and for the login outside it.
    for (const uint32_t state : {1u, 0u}) {
        context().channelState = state;
        Answer("", 0x6986);
        EXPECT_EQ(Call(SUPSYS_FUN_FOLDER_CLEAR, nullptr), state != 0 ? RDR_REQ_REOPEN_FOLDER : RDR_REQ_AUTH_USER);
    }
    for (const uint16_t status : {0x6982, 0x9000}) {
        Answer("", status);
        EXPECT_EQ(Call(SUPSYS_FUN_LOGOUT, nullptr), 0u);
        EXPECT_EQ(Last(), "80240600:/0");
    }

    char name[32] = {};
    TSupSysStringBlock_ text{19, name};
    EXPECT_EQ(Call(SUPSYS_FUN_UNIQUE_GET, &text), static_cast<DWORD>(ERROR_MORE_DATA));
    EXPECT_EQ(text.length, 20u);
    Answer(InfoAnswer("0500", false));
    text = {20, name};
    EXPECT_EQ(Call(SUPSYS_FUN_UNIQUE_GET, &text), SCARD_W_UNSUPPORTED_CARD);
    Answer(InfoAnswer());
    ASSERT_EQ(Call(SUPSYS_FUN_UNIQUE_GET, &text), 0u);
    EXPECT_STREQ(name, "rutoken_fkc_0a0b0c0d");
}

TEST_F(RutokenFkc, KeysSignAndAgreeWithReversedValuesInTheUsersChannel) {
    BYTE point[128] = {};
    TRdrKeyGenBlock_ gen{};
    gen.a2 = 4;
    gen.a4 = 2;
    gen.a11 = 0x107;
    gen.a12 = point;
    // Outside the user's channel the generation is refused by the token: a login where the user logs in by one.
    context().passwordFlags = 0x223;
    Answer("", 0x6982);
    EXPECT_EQ(Call(SUPSYS_FUN_NEW_KEY, &gen), RDR_REQ_AUTH_USER);
    context().passwordFlags = 0;
    Answer("", 0x6982);
    EXPECT_EQ(Call(SUPSYS_FUN_NEW_KEY, &gen), NTE_FAIL);
    const std::string x = Times("01", 16) + Times("02", 16), y = Times("03", 16) + Times("04", 16);
    Answer("");
    Answer(x + y + "09");
    ASSERT_EQ(Call(SUPSYS_FUN_NEW_KEY, &gen), 0u);
    EXPECT_EQ(card().log[card().log.size() - 2], "80230307:530104520101580102/0");
    EXPECT_EQ(Last(), "80230407:/256");
    EXPECT_EQ(Hex(point, 32), Reversed(x));
    EXPECT_EQ(Hex(point + 64, 32), Reversed(y));
    EXPECT_EQ(gen.a11, 9u);

    context().channelState = 1;
    context().channelRole = 0x20;
    BYTE hash[32], r[32] = {}, s[32] = {};
    for (int i = 0; i < 32; ++i) hash[i] = static_cast<BYTE>(i);
    TRdrSignatureBlock_ sign{};
    sign.a2 = 5;
    sign.a5 = hash;
    sign.a6 = 32;
    sign.a7 = r;
    sign.a9 = s;
    const std::pair<size_t, DWORD> lengths[] = {{65, NTE_FAIL}, {63, kMalformedAnswer}};
    for (const auto &[length, status] : lengths) {
        Answer(Times("00", length));
        EXPECT_EQ(Call(SUPSYS_FUN_SIGNATURE, &sign), status) << length;
    }
    Answer(x + y);
    ASSERT_EQ(Call(SUPSYS_FUN_SIGNATURE, &sign), 0u);
    EXPECT_EQ(Last(), "80250005:" + Reversed(Hex(hash, 32)) + "/256");
    EXPECT_EQ(Hex(r, 32), Reversed(x));
    EXPECT_EQ(Hex(s, 32), Reversed(y));
    EXPECT_EQ(sign.a8, 32u);
    context().pinSetFlags = kUserPinSet;
    Answer("", 0x6F8B);
    EXPECT_EQ(Call(SUPSYS_FUN_SIGNATURE, &sign), kChangeSecondPin);

    BYTE peer[128], ukm[8], extra[32], agreed[32] = {};
    for (int i = 0; i < 128; ++i) peer[i] = static_cast<BYTE>(i);
    for (int i = 0; i < 8; ++i) ukm[i] = static_cast<BYTE>(0xC0 + i);
    memset(extra, 0xEE, sizeof extra);
    TRdrAgreementBlock_ dh{};
    dh.a2 = 3;
    dh.a4 = peer;
    dh.a5 = 32;
    dh.a6 = ukm;
    dh.a7 = 8;
    dh.a8 = extra;
    dh.a9 = 32;
    dh.a10 = agreed;
    dh.a11 = 32;
    Answer(Times("5A", 33));
    EXPECT_EQ(Call(SUPSYS_FUN_DH, &dh), static_cast<DWORD>(ERROR_MORE_DATA));
    EXPECT_EQ(agreed[0], 0);
    dh.a11 = 32;
    Answer(Times("5A", 32));
    ASSERT_EQ(Call(SUPSYS_FUN_DH, &dh), 0u);
    EXPECT_EQ(Last(), "80250503:" + Reversed(Hex(peer, 32)) + Reversed(Hex(peer + 64, 32)) + Reversed(Hex(ukm, 8)) +
                          Times("EE", 32) + "/256");
    EXPECT_EQ(Hex(agreed, 32), Times("5A", 32));
    EXPECT_EQ(dh.a11, 32u);
    context().channelRole = 0x10;
    EXPECT_EQ(Call(SUPSYS_FUN_DH, &dh), NTE_FAIL);
}

// Five contexts on five cards open, read and close their files at once; run under ThreadSanitizer this is the
// table's race check. None of them reads through another's entry.
TEST(RutokenFkcFiles, ContextsOpenReadAndCloseInParallelEachOnItsOwnFile) {
    ASSERT_TRUE(rutokenTree);
    constexpr int kContexts = 5, kRounds = 20;
    const char *names[] = {"header.key", "cert.key", "def.key"};
    const char *ids[] = {"02", "00", "03"};
    std::vector<std::unique_ptr<Link>> links;
    for (int i = 0; i < kContexts; ++i) links.push_back(std::make_unique<Link>());
    std::vector<std::thread> threads;
    std::vector<int> wrong(kContexts, 0);
    for (int i = 0; i < kContexts; ++i) {
        threads.emplace_back([&, i] {
            Link &link = *links[static_cast<size_t>(i)];
            for (int round = 0; round < kRounds; ++round) {
                const int file = (i + round) % 3;
                link.card.Answer("80020010");
                link.card.Answer("6161");
                if (link.Open(names[file]) != 0) ++wrong[static_cast<size_t>(i)];
                BYTE buffer[2];
                TRdrFileIoBlock_ io{0, 2, buffer};
                if (link.Call(SUPSYS_FUN_FILE_READ, &io) != 0 ||
                    link.Last() != std::string("802601") + ids[file] + ":0000/2")
                    ++wrong[static_cast<size_t>(i)];
                if (link.Call(SUPSYS_FUN_FILE_CLOSE, nullptr) != 0) ++wrong[static_cast<size_t>(i)];
            }
        });
    }
    for (std::thread &thread : threads) thread.join();
    EXPECT_EQ(wrong, std::vector<int>(kContexts, 0));
}

}  // namespace
}  // namespace zt::fkc
