// Token++ lite against a scripted card: the file-control records, the ISO commands of containers and files, the
// PIN with its factory file, the card data, and the selection the module puts back.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ic_fkc_card.h"

namespace zt::ic_fkc {
namespace {

// A select answer: size, descriptor, identifier and the three conditions.
std::string Fcp(const char *size, const char *descriptor, const char *id, const char *conditions = "009191") {
    return std::string("62148002") + size + "8201" + descriptor + "8302" + id + "8A01008C0487" + conditions;
}

TEST(LiteRecords, ParseFcpTakesWhatItKnowsAndRefusesBadLengths) {
    TIcFcp_ fcp{};
    struct Row {
        std::string answer;
        bool parsed;
        uint16_t size, id;
        uint8_t mode, first, third;
    } rows[] = {
        {Fcp("012C", "01", "0900"), true, 300, 0x0900, 0x87, 0x00, 0x91},
        {"620285 00", true, 0xFFFF, 0xFFFF, 0x80, 0xFF, 0xFF},  // below 3: the empty record
        {"6F0A800200108C02040A8801", true, 0x10, 0xFFFF, 0x04, 0xFF, 0x0A},  // the last object is not walked
        {"6208A5FF00000000000000", false, 0, 0, 0, 0, 0},  // an object's length FF
        {"62FF8002001000", false, 0, 0, 0, 0, 0},  // template length FF
        {"620680020010", false, 0, 0, 0, 0, 0},  // length not below the answer's
        {"6206800100820101", false, 0, 0, 0, 0, 0},  // 80 of length 1
        {"620683030009000000", false, 0, 0, 0, 0, 0},  // 83 of length 3
        {"62068C0307AABBCC", false, 0, 0, 0, 0, 0},  // 8C: three conditions need length 4
        {"6206820201010000", false, 0, 0, 0, 0, 0},  // 82 of length 2
        {"620480050010", false, 0, 0, 0, 0, 0},  // an object past the answer
        {"6406800200108201", false, 0, 0, 0, 0, 0},
    };
    for (const Row &row : rows) {
        std::string hex = row.answer;
        hex.erase(std::remove(hex.begin(), hex.end(), ' '), hex.end());
        const std::vector<BYTE> bytes = zt::testing::FromHex(hex);
        EXPECT_EQ(parse_fcp(bytes.data(), bytes.size(), &fcp), row.parsed) << row.answer;
        if (!row.parsed) continue;
        EXPECT_EQ(fcp.size, row.size) << row.answer;
        EXPECT_EQ(fcp.id, row.id) << row.answer;
        EXPECT_EQ(fcp.access_mode, row.mode) << row.answer;
        EXPECT_EQ(fcp.conditions[0], row.first) << row.answer;
        EXPECT_EQ(fcp.conditions[2], row.third) << row.answer;
    }
    const TIcFcp_ made{0x0102, 0x38, 0x1A2B, 0x00, 0x87, {0x91, 0x92, 0x93}};
    BYTE packed[22];
    EXPECT_FALSE(pack_fcp(made, packed, 21));
    ASSERT_TRUE(pack_fcp(made, packed, sizeof packed));
    EXPECT_EQ(Hex(packed, 22), "62148002010282013883021A2B8A01008C0487919293");
    ASSERT_TRUE(parse_fcp(packed, sizeof packed, &fcp));
    EXPECT_EQ(fcp.size, made.size);
    EXPECT_EQ(fcp.descriptor, made.descriptor);
    EXPECT_EQ(fcp.id, made.id);
    EXPECT_EQ(fcp.conditions[1], 0x92);
}

TEST(LiteRecords, StatusWordsMapAsTheIsoTableSays) {
    struct Row {
        uint16_t status;
        DWORD result;
    } rows[] = {
        {0x9000, 0},
        {0x63C0, SCARD_W_CHV_BLOCKED},
        {0x6983, SCARD_W_CHV_BLOCKED},
        {0x6400, SCARD_E_NOT_READY},
        {0x6600, SCARD_E_READ_ONLY_CARD},
        {0x6882, RDR_REQ_DROP_SM},
        {0x6900, NTE_PERM},
        {0x6A87, ERROR_INVALID_PARAMETER},
        {0x6982, RDR_REQ_AUTH_USER},
        {0x6A82, ERROR_FILE_NOT_FOUND},
        {0x6A84, NTE_TOKEN_KEYSET_STORAGE_FULL},
        {0x6A89, NTE_EXISTS},
        {0x6D00, ERROR_NOT_SUPPORTED},
        {0x6A88, NTE_FAIL},
    };
    for (const Row &row : rows)
        EXPECT_EQ(get_tpp_lite_iso_error(row.status, nullptr), row.result) << std::hex << row.status;
    uint32_t tries = 0;
    EXPECT_EQ(get_tpp_lite_iso_error(0x63C5, &tries), SCARD_W_WRONG_CHV);
    EXPECT_EQ(tries, 5u);
}

class Lite : public IcCardTest {
protected:
    void SetUp() override {
        Attach(tokenpluspluslite_media_get_table(), kLiteAtr);
        ASSERT_EQ(attached_, 0u);
        TSupSysFlagWord_ applet{0};
        ASSERT_EQ(Call(SUPSYS_FUN_SELECT_APPLET, &applet), 0u);
        EXPECT_TRUE(card_.log.empty());
    }
    DWORD OpenFolder(const char *name, uint8_t mode = 0) {
        TRdrFolderOpenBlock_ open{strlen(name), name, {8, mode, {}}};
        return Call(SUPSYS_FUN_FOLDER_OPEN, &open);
    }
    DWORD OpenHeader(uint8_t mode) {
        TRdrFileOpenBlock_ open{{8, mode, {}}, 10, "header.key", 0};
        return Call(SUPSYS_FUN_FILE_OPEN, &open);
    }
    // Folder 1A2B with header.key of `size` open in it.
    void OpenBoth(const char *size = "0064") {
        card_.Answer(Fcp("0000", "38", "1A2B", "919191"));
        ASSERT_EQ(OpenFolder("1A2B"), 0u);
        card_.Answer(Fcp(size, "01", "0900"));
        ASSERT_EQ(OpenHeader(RDR_MODE_READ), 0u);
        card_.log.clear();
    }
};

TEST_F(Lite, ContainersAreHexadecimalFoldersUnderTheMasterFile) {
    card_.Answer("");
    card_.Answer("");
    card_.Answer(Fcp("0000", "38", "1A2B", "919191"));
    ASSERT_EQ(OpenFolder("1A2B", RDR_MODE_CREATE), 0u);
    EXPECT_EQ(card_.log,
              (std::vector<std::string>{"00A4000C:3F00/-", "00E00000:62148002000082013883021A2B8A01008C0487919191/-",
                                        "00A40800:1A2B/256"}));
    EXPECT_EQ(context_->id_df, 0x1A2B);
    card_.log.clear();
    EXPECT_EQ(OpenFolder("1A2G"), SCARD_W_UNSUPPORTED_CARD);
    EXPECT_EQ(OpenFolder("12345"), SCARD_W_UNSUPPORTED_CARD);
    EXPECT_TRUE(card_.log.empty());
    card_.Answer(Fcp("0000", "01", "1A2C"));
    EXPECT_EQ(OpenFolder("1a2c"), NTE_FAIL);  // an EF where a folder was wanted
    card_.Answer("6A02");
    EXPECT_EQ(OpenFolder("1A2C"), NTE_FAIL);  // no record at all
    card_.Answer("");
    EXPECT_EQ(OpenFolder(""), 0u);
    EXPECT_EQ(Last(), "00A4000C:3F00/-");
    EXPECT_EQ(context_->id_df, 0);
}

TEST_F(Lite, FilesAreMadeFromTheirTemplatesAndResizedByMakingThemAgain) {
    card_.Answer(Fcp("0000", "38", "1A2B", "919191"));
    ASSERT_EQ(OpenFolder("1A2B"), 0u);
    card_.log.clear();
    card_.Answer("");
    card_.Answer(Fcp("0000", "01", "0900"));
    ASSERT_EQ(OpenHeader(RDR_MODE_WRITE | RDR_MODE_CREATE), 0u);
    EXPECT_EQ(card_.log, (std::vector<std::string>{"00E00000:621480020000820101830209008A01008C0487009191/-",
                                                   "00A40900:0900/256"}));
    EXPECT_EQ(context_->id_ef, 0x0900);
    EXPECT_EQ(context_->file_length, 0);
    card_.Answer(Fcp("0000", "01", "0A00"));
    EXPECT_EQ(OpenHeader(RDR_MODE_READ), NTE_FAIL);  // another identifier
    TRdrFileOpenBlock_ unknown{{8, RDR_MODE_READ, {}}, 5, "x.key", 0};
    EXPECT_EQ(Call(SUPSYS_FUN_FILE_OPEN, &unknown), ERROR_FILE_NOT_FOUND);

    OpenBoth("0064");
    card_.Answer(Fcp("0064", "01", "0900"));
    card_.Answer("");
    card_.Answer("");
    card_.Answer(Fcp("012C", "01", "0900"));
    TSupSysSizeBlock_ size{300};
    ASSERT_EQ(Call(SUPSYS_FUN_FILE_CHSIZE, &size), 0u);
    EXPECT_EQ(card_.log, (std::vector<std::string>{"00A40900:0900/256", "00E40000:/-",
                                                   "00E00000:62148002012C820101830209008A01008C0487009191/-",
                                                   "00A40900:0900/256"}));
    EXPECT_EQ(context_->file_length, 300);
    card_.Answer(Fcp("012C", "01", "0901"));
    EXPECT_EQ(Call(SUPSYS_FUN_FILE_CHSIZE, &size), NTE_FAIL);
    EXPECT_EQ(context_->id_ef, 0);  // the failed change closed the file
}

TEST_F(Lite, ReadWriteAndClearNeedWhatTheyWorkOn) {
    std::vector<BYTE> buffer(300, 0x33);
    TRdrFileIoBlock_ io{0, 300, buffer.data()};
    TSupSysSizeBlock_ size{10};
    EXPECT_EQ(Call(SUPSYS_FUN_FILE_READ, &io), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(Call(SUPSYS_FUN_FILE_WRITE, &io), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(Call(SUPSYS_FUN_FILE_CHSIZE, &size), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(Call(SUPSYS_FUN_FOLDER_CLEAR, nullptr), ERROR_INVALID_PARAMETER);
    EXPECT_TRUE(card_.log.empty());

    OpenBoth();
    card_.Answer(std::string(510, '1'));
    ASSERT_EQ(Call(SUPSYS_FUN_FILE_READ, &io), 0u);
    EXPECT_EQ(Last(), "00B00000:/255");
    EXPECT_EQ(io.length, 45u);
    io.offset = 0x8000;
    EXPECT_EQ(Call(SUPSYS_FUN_FILE_READ, &io), ERROR_INVALID_PARAMETER);
    io = {0x0101, 300, buffer.data()};
    card_.Answer("");
    ASSERT_EQ(Call(SUPSYS_FUN_FILE_WRITE, &io), 0u);
    EXPECT_EQ(Last(), "00D00101:" + Hex(buffer.data(), 250) + "/-");
    EXPECT_EQ(io.length, 50u);

    TRdrFileUnlinkBlock_ unlink{10, "header.key", 0};
    card_.Fail(0x6A82);
    EXPECT_EQ(Call(SUPSYS_FUN_FILE_UNLINK, &unlink), 0u);
    EXPECT_EQ(Last(), "00E40000:0900/-");
    EXPECT_EQ(context_->id_ef, 0);
    card_.Fail(0x6982);
    EXPECT_EQ(Call(SUPSYS_FUN_FOLDER_CLEAR, nullptr), RDR_REQ_AUTH_USER);
    EXPECT_EQ(Last(), "00E40000:1A2B/-");
    EXPECT_EQ(context_->id_df, 0);
}

TEST_F(Lite, TheFactoryPinIsProbedAndTheSelectionPutBack) {
    OpenBoth();
    struct Row {
        uint16_t probe;
        DWORD result;
        uint32_t flags;
    } rows[] = {{0x9000, 0, 0x6422}, {0x6A82, 0, 0x6022}, {0x6982, RDR_REQ_AUTH_USER, 0}};
    for (const Row &row : rows) {
        card_.log.clear();
        card_.Fail(row.probe);
        TRdrParamBlock_ param{RDR_PARAM_PASSWORD_FLAGS, 0};
        EXPECT_EQ(Call(SUPSYS_FUN_GET_PARAM, &param), row.result) << std::hex << row.probe;
        if (row.result == 0) {
            EXPECT_EQ(param.value, row.flags);
        }
        EXPECT_EQ(card_.log, (std::vector<std::string>{"00A4080C:3000/-", "00A4000C:3F00/-", "00A4080C:1A2B0900/-"}));
    }

    char pin[9] = {};
    struct PinRow {
        std::string fcpSize, answer;
        uint64_t capacity;
        DWORD result;
    } pins[] = {
        {"0008", "3132333435363738", 9, 0},
        {"0008", "3132333435363738", 8, ERROR_MORE_DATA},
        {"0081", "", 9, ERROR_MORE_DATA},  // larger than the module's area
        {"0004", "3132333435", 9, ERROR_INVALID_PARAMETER},
        // An empty file: the transport takes up to 256 bytes, none of which may reach the module's area.
        {"0000", std::string(400, 'A'), 9, ERROR_INVALID_PARAMETER},
    };
    for (const PinRow &row : pins) {
        card_.log.clear();
        card_.Answer(Fcp(row.fcpSize.c_str(), "01", "3000"));
        if (row.fcpSize != "0081") card_.Answer(row.answer);
        TRdrDefaultPasswordBlock_ block{RDR_PARAM_DEFAULT_PASSWORD_INTO, pin, row.capacity, 0x21};
        EXPECT_EQ(Call(SUPSYS_FUN_GET_PARAM, &block), row.result) << row.answer;
        EXPECT_EQ(card_.log.back(), "00A4080C:1A2B0900/-") << row.answer;
        card_.replies.clear();
    }
    EXPECT_STREQ(pin, "12345678");
}

TEST_F(Lite, PinsAreEightCharactersAndLogoutIsNotOffered) {
    TRdrLoginBlock_ login{0x21, 7, "1234567", 0};
    EXPECT_EQ(Call(SUPSYS_FUN_LOGIN, &login), SCARD_E_INVALID_CHV);
    EXPECT_TRUE(card_.log.empty());
    login = {0x21, 8, "12345678", 0};
    card_.Fail(0x63C1);
    EXPECT_EQ(Call(SUPSYS_FUN_LOGIN, &login), SCARD_W_WRONG_CHV);
    EXPECT_EQ(login.word, 1u);
    EXPECT_EQ(Last(), "00200001:3132333435363738/-");
    card_.Fail(0x6983);
    EXPECT_EQ(Call(SUPSYS_FUN_LOGIN, &login), SCARD_W_CHV_BLOCKED);
    TRdrChangeBlock_ change{0x21, 8, "87654321", 0x21, 8, "12345678"};
    card_.Answer("");
    EXPECT_EQ(Call(SUPSYS_FUN_CHANGE_PIN, &change), 0u);
    EXPECT_EQ(Last(), "00240001:31323334353637383837363534333231/-");
    change.new_length = 9;
    EXPECT_EQ(Call(SUPSYS_FUN_CHANGE_PIN, &change), SCARD_E_INVALID_CHV);
    EXPECT_EQ(Call(SUPSYS_FUN_LOGOUT, nullptr), SCARD_E_UNSUPPORTED_FEATURE);
    TRdrAuthBlock_ auth{};
    auth.kind = 0x21;
    EXPECT_EQ(Call(SUPSYS_FUN_GET_AUTH_INFO, &auth), 0u);
    EXPECT_EQ(auth.selector, 15u);
    EXPECT_EQ(auth.value, 8u);
    card_.Fail(0x6E00);
    EXPECT_EQ(Call(SUPSYS_FUN_RESET_DEFAULT_PIN, nullptr), 0u);
    EXPECT_EQ(Last(), "00E40000:3F00/-");
    EXPECT_EQ(card_.statusCalls, 0);
}

TEST_F(Lite, CardDataGivesTheUniqueNameThePinStateAndFreeSpace) {
    // 66 L 73 L, then 45 holding a template with 81 "AB12", and 67 holding the PIN state.
    const std::string card =
        "6614"
        "7312"
        "4508"
        "7306"
        "81044142"
        "3132"
        "6706"
        "73048502";
    char name[8] = {};
    TSupSysStringBlock_ text{7, name};
    card_.Answer(card + "9000");
    ASSERT_EQ(Call(SUPSYS_FUN_UNIQUE_GET, &text), 0u);
    EXPECT_EQ(Last(), "00CA0266:/256");
    EXPECT_STREQ(name, "AB12");
    EXPECT_EQ(text.length, 4u);
    text.length = 3;
    card_.Answer(card + "9000");
    EXPECT_EQ(Call(SUPSYS_FUN_UNIQUE_GET, &text), ERROR_MORE_DATA);
    EXPECT_EQ(text.length, 4u);
    for (const char *broken : {"6604730245 00", "660A7308460673048104414231", "6608730645047302810030"}) {
        std::string hex = broken;
        hex.erase(std::remove(hex.begin(), hex.end(), ' '), hex.end());
        card_.Answer(hex);
        EXPECT_EQ(Call(SUPSYS_FUN_UNIQUE_GET, &text), ERROR_INVALID_PARAMETER) << broken;
    }
    struct Row {
        std::string state;
        DWORD result;
    } rows[] = {{"9000", 0},
                {"6982", RDR_REQ_AUTH_USER},
                {"6983", SCARD_W_CHV_BLOCKED},
                {"6600", SCARD_E_READ_ONLY_CARD},
                {"6A82", NTE_FAIL}};
    for (const Row &row : rows) {
        card_.Answer(card + row.state);
        TRdrParamBlock_ param{RDR_PARAM_AUTH_STATE, 0x21};
        EXPECT_EQ(Call(SUPSYS_FUN_GET_PARAM, &param), row.result) << row.state;
    }
    card_.Answer("6604730245");
    TRdrParamBlock_ param{RDR_PARAM_AUTH_STATE, 0x21};
    EXPECT_EQ(Call(SUPSYS_FUN_GET_PARAM, &param), ERROR_INVALID_PARAMETER);

    TSupSysSizeBlock_ space{};
    card_.Answer("8101FF820400010000");
    ASSERT_EQ(Call(SUPSYS_FUN_GET_FREE_SPACE, &space), 0u);
    EXPECT_EQ(Last(), "00CAFF21:/256");
    EXPECT_EQ(space.size, 0x10000u);
    card_.Answer("82040001000000" + std::string(498, '0'));
    EXPECT_EQ(Call(SUPSYS_FUN_GET_FREE_SPACE, &space), ERROR_INVALID_PARAMETER);
    card_.Answer("820200FF");
    EXPECT_EQ(Call(SUPSYS_FUN_GET_FREE_SPACE, &space), ERROR_INVALID_PARAMETER);
}

}  // namespace
}  // namespace zt::ic_fkc
