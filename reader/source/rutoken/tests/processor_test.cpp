// The Rutoken processors against a simulated token: the commands byte for byte, the edge cases of the status
// words, the property probe and the free-id search, the on-token keys checked with OpenSSL's GOST engine, bad
// answers, a token removed half-way, and the main transcripts again through pcscd on a T=1 and a T=0 token.
#include <gtest/gtest.h>
#include <winapi/errors.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "cardsim/card_crypto.h"
#include "hex.h"
#include "pcsc/smartcard_manager.h"
#include "pcsc_testing.h"
#include "pcscd_fixture.h"
#include "token_testing.h"
#include "vectors.h"

namespace zt::rutoken::testing {
namespace {

using cardsim::Bytes;
using zt::testing::FromHex;
using zt::testing::ToHex;

constexpr const char *kOidA = "1.2.643.2.2.35.1";
constexpr uint32_t kGost2012 = 2;  // the simulator's key type of 256-bit keys
const uint16_t kRoot[] = {kRutokenAppFolder, kRutokenContainerRoot};

std::string Hex(const std::string &text) { return ToHex(FromHex(text)); }
std::vector<std::string> Hexes(const std::vector<std::string> &texts) {
    std::vector<std::string> normal;
    for (const std::string &text : texts) normal.push_back(Hex(text));
    return normal;
}
std::string Zeros(size_t count) { return std::string(2 * count, '0'); }

// The first `length` hexadecimal characters of every command, and the commands that start with a prefix.
std::vector<std::string> Heads(const std::vector<std::string> &commands, size_t length) {
    std::vector<std::string> heads;
    for (const std::string &command : commands) heads.push_back(command.substr(0, length));
    return heads;
}
std::vector<std::string> Starting(const std::vector<std::string> &commands, const std::string &prefix) {
    std::vector<std::string> found;
    for (const std::string &command : commands) {
        if (command.compare(0, prefix.size(), Hex(prefix)) == 0) found.push_back(command);
    }
    return found;
}

cardsim::File *Dir(cardsim::Card &card, uint16_t dir) {
    return card.MasterFile().Child(kRutokenAppFolder)->Child(kRutokenAppFolder)->Child(dir);
}
constexpr uint16_t kPublicDir = 0x6001, kEnvironmentDir = 0x6003, kPrivateDir = 0x6002;

Bytes Reversed(const uint8_t *bytes, size_t length) {
    return Bytes(std::reverse_iterator<const uint8_t *>(bytes + length), std::reverse_iterator<const uint8_t *>(bytes));
}

Bytes Pattern(size_t length) {
    Bytes bytes(length);
    for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 1);
    return bytes;
}

TEST(RutokenProcessor, WritesItsTemplatesByteForByte) {
    LinkedToken token(kRutokenModelEcp, kAtrEcp);
    ASSERT_EQ(token.processor().SelectFileByPath(kRoot, 2), 0u);
    EXPECT_EQ(token.commands(), std::vector<std::string>{Hex("00A408040410001004"
                                                             "00")});
    token.clear();
    EXPECT_EQ(token.processor().CreateEF(0x0002, 0x0100, true), 0u);
    EXPECT_EQ(token.processor().CreateEF(0x0003, 0x0020, false), 0u);
    ASSERT_EQ(token.processor().SelectFileByPath(kRoot, 2), 0u);
    EXPECT_EQ(token.processor().CreateDF(0x0005), 0u);
    EXPECT_EQ(token.processor().CreateSE_RSF(7), 0u);
    EXPECT_EQ(Starting(token.commands(), "00E00000"), (std::vector<std::string>{
                                                          Hex("00E000001F"
                                                              "621D"
                                                              "82020100"
                                                              "80020100"
                                                              "83020002"
                                                              "860F"
                                                              "430202"
                                                              "00000000"
                                                              "02" +
                                                              Zeros(7)),
                                                          Hex("00E000001F"
                                                              "621D"
                                                              "82020100"
                                                              "80020020"
                                                              "83020003"
                                                              "860F"
                                                              "420002"
                                                              "00000000"
                                                              "02" +
                                                              Zeros(7)),
                                                          Hex("00E000001F"
                                                              "621D"
                                                              "82023800"
                                                              "80020010"
                                                              "83020005"
                                                              "860F"
                                                              "430202"
                                                              "00000000"
                                                              "02" +
                                                              Zeros(7)),
                                                          Hex("00E0000027"
                                                              "6225"
                                                              "82021000"
                                                              "8002001A"
                                                              "83020007"
                                                              "8506"
                                                              "1F0000FF0000"
                                                              "860F"
                                                              "460002"
                                                              "00000000"
                                                              "02" +
                                                              Zeros(7)),
                                                      }));
    // The token answers the templates as they were written: the size form reads tag 80.
    uint32_t size = 0;
    uint8_t security = 0;
    ASSERT_EQ(token.processor().SelectFileByPath(kRoot, 2), 0u);
    EXPECT_EQ(token.processor().SelectFile(0x0002, &size, &security), 0u);
    EXPECT_EQ(size, 0x0100u);
    EXPECT_EQ(security, 0x43);
}

TEST(RutokenProcessor, TheSDialectSendsIdentifiersLowByteFirst) {
    LinkedToken token(kRutokenModelS, kAtrS);
    EXPECT_EQ(token.processor().SelectFile(0x1000), 0u);
    EXPECT_EQ(token.processor().SelectFile(0x1004), 0u);
    EXPECT_EQ(token.commands(), (std::vector<std::string>{Hex("00A40004020010"
                                                              "00"),
                                                          Hex("00A40004020410"
                                                              "00")}));
    token.clear();
    EXPECT_EQ(token.processor().CreateEF(0x0002, 0x0100, true), 0u);
    EXPECT_EQ(token.processor().CreateDF(0x0009), 0u);
    EXPECT_EQ(token.commands(), (std::vector<std::string>{
                                    Hex("00E0000038"
                                        "6236"
                                        "80020001"
                                        "82020100"
                                        "83020200"
                                        "8628"
                                        "43010100000000010200000002" +
                                        Zeros(19) + "02" + Zeros(7)),
                                    Hex("00E0000038"
                                        "6236"
                                        "80020000"
                                        "82023800"
                                        "83020900"
                                        "8628"
                                        "43010100000000010200000002" +
                                        Zeros(19) + "02" + Zeros(7)),
                                }));
    uint32_t size = 0;
    ASSERT_EQ(token.processor().SelectFileByPath(kRoot, 2), 0u);
    EXPECT_EQ(token.commands().back(), Hex("00A408040400100410"
                                           "00"));
    EXPECT_EQ(token.processor().SelectFile(0x0002, &size), 0u);
    EXPECT_EQ(size, 0x0100u);

    uint8_t id[8] = {};
    EXPECT_EQ(token.processor().GetID(id), 0u);
    EXPECT_EQ(ToHex(id, 8), Hex("0807060504030201"));

    ASSERT_EQ(token.processor().Authenticate(cardsim::kRutokenUserPin, false, kRutokenUserPin), 0u);
    token.clear();
    EXPECT_EQ(token.processor().ChangePIN("ignored", "4321", 0, true, kRutokenUserPin, true), 0u);
    EXPECT_EQ(token.commands(), std::vector<std::string>{Hex("0024010204"
                                                             "34333231")});
    EXPECT_EQ(token.card().FindPin(kRutokenUserPin)->value, Bytes({'4', '3', '2', '1'}));
}

TEST(RutokenProcessor, ReadsAndWritesInThePiecesTheTokenTakes) {
    LinkedToken token(kRutokenModelEcp, kAtrEcp);
    const Bytes contents = Pattern(700);
    token.card().AddFile(token.card().MasterFile(), 0x0A01, contents);
    ASSERT_EQ(token.processor().SelectFile(0x0A01), 0u);
    struct Row {
        uint32_t length;
        std::vector<std::string> commands;
    };
    const Row rows[] = {
        {116, {"00B0000073", "00B0007301"}},
        {115, {"00B0000073"}},
        {117, {"00B0000075"}},
        {52, {"00B0000033", "00B0003301"}},
        {180, {"00B00000B3", "00B000B301"}},
        {53, {"00B0000035"}},
        {256, {"00B0000000"}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.length);
        token.clear();
        uint8_t buffer[256] = {};
        uint32_t length = row.length;
        ASSERT_EQ(token.processor().ReadBinary(&length, buffer, 0), 0u);
        EXPECT_EQ(length, row.length);
        EXPECT_EQ(token.commands(), Hexes(row.commands));
        EXPECT_TRUE(std::equal(buffer, buffer + row.length, contents.begin()));
    }

    CTokenFileAccess access(&token.context());
    std::vector<uint8_t> read(600);
    token.clear();
    ASSERT_EQ(access.ReadFile(0, read.data(), 600), 0u);
    EXPECT_EQ(token.commands(), Hexes({"00B0000000", "00B0010000", "00B0020058"}));
    EXPECT_TRUE(std::equal(read.begin(), read.end(), contents.begin()));

    const Bytes written = Pattern(620);
    token.clear();
    ASSERT_EQ(access.UpdateFile(10, written.data(), 600), 0u);
    EXPECT_EQ(Heads(token.commands(), 10), Hexes({"00D6000AFF", "00D60109FF", "00D602085A"}));
    EXPECT_TRUE(std::equal(written.begin(), written.begin() + 600, token.card().CurrentFile()->data.begin() + 10));
    EXPECT_EQ(access.ReadFile(0, read.data(), 0), 0u);
    // The 16-bit offset would wrap to the file's start.
    EXPECT_EQ(access.ReadFile(0xFF00, read.data(), 0x200), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(access.UpdateFile(0xFFFF, written.data(), 1), ERROR_INVALID_PARAMETER);
}

TEST(RutokenProcessor, HashesOnTheTokenWithCommandChaining) {
    LinkedToken token(kRutokenModelEcp, kAtrEcp);
    const Bytes data = Pattern(421);
    uint8_t out[64];
    token.clear();
    ASSERT_EQ(token.rutoken().HashGostOnToken(data.data(), 420, 0, 256, out), 0u);
    EXPECT_EQ(Heads(token.commands(), 10), Hexes({"002241AA03", "102A9080D2", "002A9080D2"}));
    EXPECT_EQ(token.commands()[0], Hex("002241AA03800102"));
    EXPECT_EQ(token.commands()[2].size(), 2u * (5 + 210 + 1));
    token.clear();
    ASSERT_EQ(token.rutoken().HashGostOnToken(data.data(), 421, 0, 512, out), 0u);
    EXPECT_EQ(token.commands(),
              (std::vector<std::string>{
                  Hex("002241AA03800101"), ToHex(Bytes{0x10, 0x2A, 0x90, 0x80, 0xD2}) + ToHex(data.data(), 210),
                  ToHex(Bytes{0x10, 0x2A, 0x90, 0x80, 0xD2}) + ToHex(data.data() + 210, 210),
                  ToHex(Bytes{0x00, 0x2A, 0x90, 0x80, 0x01}) + ToHex(data.data() + 420, 1) + Hex("40")}));
    token.clear();
    EXPECT_EQ(token.rutoken().HashGostOnToken(data.data(), 0, 0, 256, out), 1u);
    EXPECT_EQ(token.rutoken().HashGostOnToken(data.data(), 1, 0, 384, out), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(token.rutoken().HashGostOnToken(data.data(), 1, 'X', 256, out), ERROR_INVALID_PARAMETER);
    EXPECT_TRUE(token.commands().empty());
    ASSERT_EQ(token.rutoken().HashGostOnToken(data.data(), 1, 'T', 0, out), 0u);
    EXPECT_EQ(token.commands(), Hexes({"002241AA068B0120800100", "002A908001" + ToHex(data.data(), 1) + "20"}));
}

TEST(RutokenProcessor, HashesEqualThePublishedVectors) {
    LinkedToken token(kRutokenModelEcp, kAtrEcp);
    struct Suite {
        const char *file, *section;
        int letter;
        uint32_t bits;
    };
    const Suite suites[] = {{"streebog.vec", "Streebog-256", 0, 256},
                            {"streebog.vec", "Streebog-512", 0, 512},
                            {"gost3411_94.vec", "GOST-R-34.11-94(id-GostR3411-94-KorvelParamSet)", 'H', 0},
                            {"gost3411_94.vec", "GOST-R-34.11-94(id-GostR3411-94-TestParamSet)", 'T', 0}};
    for (const Suite &suite : suites) {
        size_t checked = 0;
        for (const zt::testing::Vector &vector : zt::testing::VectorsOf(suite.file, suite.section)) {
            // The million-byte messages would take seconds of chained commands.
            if (vector.Text("In").empty() || vector.Text("In").size() > 8192) continue;
            const Bytes in = vector.Hex("In");
            SCOPED_TRACE(std::string(suite.section) + " of " + std::to_string(in.size()) + " bytes");
            uint8_t out[64];
            ASSERT_EQ(token.rutoken().HashGostOnToken(in.data(), in.size(), suite.letter, suite.bits, out), 0u);
            const Bytes expected = vector.Hex("Out");
            EXPECT_EQ(ToHex(out, expected.size()), ToHex(expected));
            ++checked;
        }
        EXPECT_GE(checked, 2u) << suite.section;
    }
}

TEST(RutokenProcessor, WrongPinAnswersReachTheContext) {
    LinkedToken token(kRutokenModelEcp, kAtrEcp);
    token.context().triesLeft = 7;
    struct Row {
        uint16_t status;
        DWORD result;
        uint8_t attempts;
        uint32_t triesLeft;
    };
    const Row rows[] = {{0x63C3, SCARD_W_WRONG_CHV, 3, 3},
                        {0x63C0, SCARD_W_CHV_BLOCKED, 0, 3},
                        {0x6FB6, NTE_PROVIDER_DLL_FAIL, 0xEE, 3},
                        {0x6983, SCARD_W_CHV_BLOCKED, 0, 3},
                        {0x9000, 0, 15, 3}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.status);
        token.fault(1, cardsim::Fault::Kind::ReplaceStatus, 0, row.status);
        uint8_t attempts = 0xEE;
        EXPECT_EQ(token.processor().getRetryCounter(&attempts, false, kRutokenUserPin), row.result);
        EXPECT_EQ(attempts, row.attempts);
        EXPECT_EQ(token.context().triesLeft, row.triesLeft);
    }
    uint8_t attempts = 0;
    EXPECT_EQ(token.processor().getRetryCounter(&attempts, false, kRutokenUserPin), SCARD_W_WRONG_CHV);
    EXPECT_EQ(attempts, 10);
    ASSERT_EQ(token.processor().Authenticate(cardsim::kRutokenUserPin, false, kRutokenUserPin), 0u);
    EXPECT_EQ(token.processor().getRetryCounter(&attempts, false, kRutokenUserPin), 0u);
    EXPECT_EQ(attempts, 15);
    token.clear();
    EXPECT_EQ(token.processor().Authenticate("0000", false, kRutokenUserPin), SCARD_W_WRONG_CHV);
    EXPECT_EQ(token.context().triesLeft, 9u);
    EXPECT_EQ(token.commands(), std::vector<std::string>{Hex("002000020430303030")});
    EXPECT_EQ(token.processor().ClearTries(nullptr, 0), RDR_REQ_AUTH_ADMIN);
    ASSERT_EQ(token.processor().Authenticate(cardsim::kRutokenAdminPin, false, kRutokenAdminPin), 0u);
    token.clear();
    EXPECT_EQ(token.processor().ClearTries(nullptr, 0), 0u);
    EXPECT_EQ(token.processor().ChangePIN(nullptr, "123456", 0, false, kRutokenUserPin, false), 0u);
    EXPECT_EQ(token.processor().ResetAccessRights(kRutokenUserPin), 0u);
    EXPECT_EQ(token.commands(),
              (std::vector<std::string>{Hex("002C0302"), Hex("002401020C80020006A506313233343536"), Hex("80400000")}));
    EXPECT_EQ(token.card().FindPin(kRutokenUserPin)->value, Bytes({'1', '2', '3', '4', '5', '6'}));
}

TEST(RutokenProcessor, ThePropertyProbeFallsBackToTheVersionOnce) {
    for (uint8_t version : {20, 19}) {
        SCOPED_TRACE(static_cast<int>(version));
        LinkedToken token(kRutokenModelEcp, kAtrEcp);
        token.card().SetData(0x0189, {0x01, 0x02, 0x03, 0x04, version, 0x06, 0x01, 0x08, 0x09, 0x0A, 0x0B, 0x0C});
        token.context().paramSetBSupported = true;
        token.fault(1, cardsim::Fault::Kind::ReplaceStatus, 0, 0x6D00);
        ASSERT_EQ(token.processor().selectApplet(), 0u);
        EXPECT_EQ(token.context().gost512Supported, version == 20);
        EXPECT_FALSE(token.context().paramSetBSupported);
        EXPECT_FALSE(token.context().applet1Disabled);
        EXPECT_TRUE(token.context().adminMayChangeUserPin);
        EXPECT_FALSE(token.context().userMayChangeUserPin);
        SRutokenInfo info;
        ASSERT_EQ(token.processor().GetInfo(&info), 0u);
        EXPECT_EQ(ToHex(info.bytes, 10), Hex("01020A0304") + ToHex(&version, 1) + Hex("06010809"));
        EXPECT_EQ(token.commands(), Hexes({"00CA018C00", "00CA01890C"}));
        token.processor().InitTokenProperties();
        ASSERT_EQ(token.processor().selectApplet(), 0u);
        EXPECT_EQ(token.commands().size(), 2u);
    }
    LinkedToken token(kRutokenModelEcp, kAtrEcp);
    struct Row {
        const char *answer;
        bool gost512, paramSetB, applet1Disabled;
    };
    for (const Row &row :
         {Row{"02000000", true, false, false}, Row{"0000000030", false, true, true}, Row{"", false, false, false}}) {
        SCOPED_TRACE(row.answer);
        token.card().SetData(0x018C, FromHex(row.answer));
        token.context().propertiesValid = false;
        token.processor().InitTokenProperties();
        EXPECT_EQ(token.context().gost512Supported, row.gost512);
        EXPECT_EQ(token.context().paramSetBSupported, row.paramSetB);
        EXPECT_EQ(token.context().applet1Disabled, row.applet1Disabled);
    }
}

TEST(RutokenProcessor, FreeSpaceAndPinInformation) {
    LinkedToken token(kRutokenModelEcp, kAtrEcp);
    uint64_t space = 0;
    EXPECT_EQ(token.processor().GetTokenFreeSpace(true, &space), 0u);
    EXPECT_EQ(space, 65536u);
    EXPECT_EQ(token.processor().GetTokenFreeSpace(false, &space), 0u);
    EXPECT_EQ(space, 256u);

    bool utf8 = false;
    uint16_t minimum = 0, maximum = 0;
    EXPECT_EQ(token.processor().GetPinInfo(kRutokenUserPin, &utf8, &minimum, &maximum), 0u);
    EXPECT_TRUE(utf8);
    EXPECT_EQ(minimum, 6);
    EXPECT_EQ(maximum, 32);
    uint32_t wideMinimum = 0, wideMaximum = 0;
    EXPECT_EQ(token.context().dynamicHandler.GetPinInfo(kRutokenUserPin, utf8, wideMinimum, wideMaximum), 0u);
    EXPECT_TRUE(utf8);
    EXPECT_EQ(token.processor().GetPinInfo(kRutokenAdminPin, &utf8, &minimum, &maximum), 0u);
    EXPECT_FALSE(utf8);
    EXPECT_EQ(minimum, 8);

    uint32_t flags = 0x1;
    EXPECT_EQ(token.context().dynamicHandler.AddAuthTypes(flags), 0u);
    EXPECT_EQ(flags, 0x0D01u);
    token.card().SetData(0x0189, {0x01, 0x02, 0x03, 0x04, 16, 0x06, 0x0B, 0x08, 0x09, 0x0A, 0x0B, 0x0C});
    token.context().infoValid = false;
    flags = 0;
    EXPECT_EQ(token.context().dynamicHandler.AddAuthTypes(flags), 0u);
    EXPECT_EQ(flags, 0x0900u);
    // Below version 17 the token's UTF-8 flag does not count.
    EXPECT_EQ(token.processor().GetPinInfo(kRutokenUserPin, &utf8, &minimum, &maximum), 0u);
    EXPECT_FALSE(utf8);
}

TEST(RutokenProcessor, TheMicronModelsAskTheRutokenApplicationForPinsAndAuthKinds) {
    LinkedToken token(kRutokenModelEcpM, "3B18967275746F6B656E6D");
    uint32_t flags = 0x1;
    EXPECT_EQ(token.context().dynamicHandler.AddAuthTypes(flags), 0u);
    EXPECT_EQ(flags, 0x4401u);
    bool utf8 = false;
    uint32_t minimum = 0, maximum = 0;
    EXPECT_EQ(token.context().dynamicHandler.GetPinInfo(kRutokenUserPin, utf8, minimum, maximum), 0u);
    EXPECT_EQ(minimum, 6u);
    EXPECT_EQ(maximum, 32u);
    // A policy without a minimum asks for one character, not for 255.
    token.card().SetData(0x0102, {0x62, 0x05, 0x85, 0x03, 0x0A, 0x00, 0x00});
    EXPECT_EQ(token.context().dynamicHandler.GetPinInfo(kRutokenUserPin, utf8, minimum, maximum), 0u);
    EXPECT_EQ(minimum, 1u);
    token.card().SetData(0x0189, {0x01, 0x02, 0x03, 0x04, 16, 0x06, 0x0B, 0x08, 0x09, 0x0A, 0x0B, 0x0C});
    token.context().infoValid = false;
    flags = 0;
    EXPECT_EQ(token.context().dynamicHandler.AddAuthTypes(flags), 0u);
    EXPECT_EQ(flags, 0x4000u);
}

TEST(RutokenProcessor, ThePinPadFileSizeComesFromTheFilesPrefix) {
    LinkedToken token(kRutokenModelPinPad, kAtrEcp);
    token.card().AddFile(token.card().MasterFile(), 0x0A02, {0x08, 0x00, 0x01});
    ASSERT_EQ(token.processor().SelectFile(0x0A02), 0u);
    uint64_t size = 0;
    EXPECT_EQ(token.context().dynamicHandler.GetFileSize(0x0A02, 2046, &size), ERROR_BAD_FORMAT);
    EXPECT_EQ(size, 2048u);
    EXPECT_EQ(token.context().dynamicHandler.GetFileSize(0x0A02, 2048, &size), 0u);
    EXPECT_EQ(token.context().dynamicHandler.GetFileSize(0x8001, 77, &size), 0u);
    EXPECT_EQ(size, 77u);
    bool utf8 = true;
    uint32_t minimum = 0, maximum = 0;
    EXPECT_EQ(token.context().dynamicHandler.GetPinInfo(kRutokenUserPin, utf8, minimum, maximum), 0u);
    EXPECT_FALSE(utf8);
    EXPECT_EQ(maximum, 32u);
}

TEST(RutokenHelpers, FreeIdsSkipTakenDuplicateAndOutOfRangeIds) {
    struct Row {
        const char *what;
        std::vector<uint16_t> publicIds, privateIds;
        bool found;
        uint16_t id;
    };
    std::vector<uint16_t> all;
    for (uint16_t id = 2; id <= 253; ++id) all.push_back(id);
    const Row rows[] = {
        {"an empty token", {}, {}, true, 2},
        {"every id taken", all, {}, false, 0},
        {"ids in both directories count once", {2, 3}, {2, 3, 4}, true, 5},
        {"0, 1 and 254 are never handed out", {0, 1, 254, 255}, {}, true, 2},
        {"the last id", std::vector<uint16_t>(all.begin(), all.end() - 1), {}, true, 253},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        LinkedToken token(kRutokenModelEcp, kAtrEcp);
        for (uint16_t id : row.publicIds) token.card().AddFile(*Dir(token.card(), kPublicDir), id, {});
        for (uint16_t id : row.privateIds) token.card().AddFile(*Dir(token.card(), kPrivateDir), id, {});
        uint16_t id = 0;
        EXPECT_EQ(GetFreeID(&token.context(), true, &id), row.found);
        EXPECT_EQ(id, row.id);
    }
    LinkedToken token(kRutokenModelEcp, kAtrEcp);
    cardsim::File &root = *token.card().MasterFile().Child(kRutokenAppFolder)->Child(kRutokenContainerRoot);
    token.card().AddFolder(root, 2);
    token.card().AddFolder(root, 3);
    uint16_t id = 0;
    EXPECT_TRUE(GetFreeID(&token.context(), false, &id));
    EXPECT_EQ(id, 4u);
}

TEST(RutokenHelpers, EnumerationLeavesFoldersItEntersAndKnowsAnEmptyOne) {
    LinkedToken token(kRutokenModelEcp, kAtrEcp);
    const uint16_t certs[] = {kRutokenAppFolder, kRutokenPkcsKeys, kRutokenPkcsCerts};
    ASSERT_EQ(token.processor().SelectFileByPath(certs, 3), 0u);
    uint16_t ids[5] = {};
    size_t count = 5;
    EXPECT_EQ(EnumFilesInCurrentFolder(&token.context(), ids, &count), 0u);
    EXPECT_EQ(count, 0u);

    const uint16_t app[] = {kRutokenAppFolder};
    ASSERT_EQ(token.processor().SelectFileByPath(app, 1), 0u);
    token.card().AddFile(*token.card().CurrentFolder(), 0x0A0A, {1, 2});
    count = 5;
    EXPECT_EQ(EnumFilesInCurrentFolder(&token.context(), ids, &count), 0u);
    EXPECT_EQ(std::vector<uint16_t>(ids, ids + count), (std::vector<uint16_t>{0x1004, 0x1003, 0x1001, 0x1000, 0x0A0A}));
    count = 4;
    EXPECT_EQ(EnumFilesInCurrentFolder(&token.context(), ids, &count), ERROR_MORE_DATA);
    uint8_t folder[8];
    uint32_t length = sizeof folder;
    EXPECT_EQ(token.processor().GetCurrentFolder(folder, &length), 0u);
    EXPECT_EQ(ToHex(folder, length), "1000");

    ASSERT_EQ(SelectRootKorvelFolder(&token.context()), 0u);
    length = 0;
    EXPECT_EQ(token.processor().GetCurrentFolder(nullptr, &length), 0u);
    EXPECT_EQ(length, 4u);
    length = 2;
    EXPECT_EQ(token.processor().GetCurrentFolder(folder, &length), 0xFFFFFFFFu);
    EXPECT_EQ(length, 4u);
}

TEST(RutokenHelpers, DeletingAFolderThatNeedsALoginLeavesItAndSucceeds) {
    LinkedToken token(kRutokenModelEcp, kAtrEcp);
    cardsim::File &root = *token.card().MasterFile().Child(kRutokenAppFolder)->Child(kRutokenContainerRoot);
    token.card().AddFolder(root, 0x0033).access[static_cast<size_t>(cardsim::Operation::Delete)] = kRutokenUserPin;
    ASSERT_EQ(SelectContainerFolderByID(&token.context(), 0x0033), 0u);
    EXPECT_EQ(token.processor().DeleteDF(), 0u);
    EXPECT_NE(root.Child(0x0033), nullptr);
    EXPECT_EQ(token.processor().DeleteEF(), RDR_REQ_AUTH_USER);
    ASSERT_EQ(token.processor().Authenticate(cardsim::kRutokenUserPin, false, kRutokenUserPin), 0u);
    ASSERT_EQ(SelectContainerFolderByID(&token.context(), 0x0033), 0u);
    EXPECT_EQ(token.processor().DeleteDF(), 0u);
    EXPECT_EQ(root.Child(0x0033), nullptr);
}

// Generates a key pair with parameter set A into the container of folder 2 and returns its id.
uint8_t GenerateOnToken(LinkedToken &token, uint8_t *x, uint8_t *y) {
    OpenContainer(token.context(), 2, "test");
    EXPECT_EQ(token.processor().GenGost3410KeyPairOnToken(0, 'A', true, false, true, nullptr, nullptr, x, y, 0, 0x03),
              0u);
    return static_cast<uint8_t>(token.context().keyPairs[0].keyId);
}

TEST(RutokenKeys, AGeneratedKeyPairIsTheOneOpenSslHoldsForTheTokensKey) {
    LinkedToken token(kRutokenModelEcp, kAtrEcp);
    uint8_t x[32], y[32];
    const uint8_t id = GenerateOnToken(token, x, y);
    ASSERT_EQ(id, 2);
    const std::vector<std::string> creates = Starting(token.commands(), "00E00000");
    EXPECT_EQ(creates, (std::vector<std::string>{
                           Hex("00E0000027"
                               "6225"
                               "82021000"
                               "8002001A"
                               "83020002"
                               "8506"
                               "1F0000FF0000"
                               "860F"
                               "460002"
                               "00000000"
                               "02" +
                               Zeros(7)),
                           Hex("00E0000027"
                               "6225"
                               "82021000"
                               "80020020"
                               "83020002"
                               "8506"
                               "032021AA0000"
                               "860F"
                               "470202"
                               "02000000"
                               "02" +
                               Zeros(7)),
                           Hex("00E0000027"
                               "6225"
                               "82021000"
                               "80020040"
                               "83020002"
                               "8506"
                               "132021FF0000"
                               "860F"
                               "460002"
                               "00000000"
                               "00" +
                               Zeros(7)),
                           Hex("00E000001F"
                               "621D"
                               "82023800"
                               "80020010"
                               "83020002"
                               "860F"
                               "430202"
                               "00000000"
                               "02" +
                               Zeros(7)),
                           Hex("00E000001F"
                               "621D"
                               "82020100"
                               "8002000C"
                               "83020001"
                               "860F"
                               "420002"
                               "00000000"
                               "02" +
                               Zeros(7)),
                       }));
    EXPECT_EQ(Starting(token.commands(), "00468002"), std::vector<std::string>{Hex("0046800240")});
    // The token keeps numbers little-endian; OpenSSL's point of the token's scalar is X and Y as returned.
    const cardsim::File *privateKey = Dir(token.card(), kPrivateDir)->Child(id);
    ASSERT_NE(privateKey, nullptr);
    Bytes point;
    ASSERT_TRUE(cardsim::crypto::PointOf(kGost2012, kOidA, Reversed(privateKey->data.data(), 32), point));
    EXPECT_EQ(ToHex(x, 32) + ToHex(y, 32), ToHex(point));
    uint8_t x2[32], y2[32];
    ASSERT_EQ(token.processor().GetGost3410KeyPairPubKey(id, 32, x2, y2), 0u);
    EXPECT_EQ(ToHex(x2, 32) + ToHex(y2, 32), ToHex(point));
    // The container's name file records the pair.
    const cardsim::File *nameFile =
        token.card().MasterFile().Child(kRutokenAppFolder)->Child(kRutokenContainerRoot)->Child(2)->Child(1);
    ASSERT_NE(nameFile, nullptr);
    EXPECT_EQ(ToHex(nameFile->data), ToHex(Bytes{0x00, 0x04, 0x00, 't', 'e', 's', 't', 0x03, 0x02, 0x00, 0x00, 0x00}));
    EXPECT_EQ(token.context().keyPairs[0].exchangeOid, 1);
    EXPECT_EQ(token.context().keyPairs[1].exchangeOid, 0);
    ASSERT_EQ(SelectPrivKeyDir(&token.context()), 0u);
    int letter = 0;
    bool agreement = false;
    EXPECT_EQ(SelectKeyAndGetParams(&token.context(), id, &letter, &agreement), 0u);
    EXPECT_EQ(letter, 'A');
    EXPECT_TRUE(agreement);
    ASSERT_EQ(SelectPubKeyDir(&token.context()), 0u);
    EXPECT_EQ(SelectKeyAndGetParams(&token.context(), id, &letter, &agreement), 0u);
    EXPECT_EQ(letter, 'A');

    // A second pair of the same container gets the next id, and the name file keeps its size.
    token.clear();
    EXPECT_EQ(token.processor().GenGost3410KeyPairOnToken(1, 'A', false, false, false, nullptr, nullptr, x, y, 2, 0x03),
              0u);
    EXPECT_EQ(token.context().keyPairs[1].keyId, 3u);
    EXPECT_EQ(nameFile->data[10], 0x03);
    EXPECT_EQ(token.processor().DelPrivKey(3), 0u);
    EXPECT_EQ(token.processor().DelPubKey(3), 0u);
    EXPECT_EQ(Dir(token.card(), kPrivateDir)->Child(3), nullptr);
    EXPECT_EQ(Dir(token.card(), kPublicDir)->Child(3), nullptr);
}

TEST(RutokenKeys, GivenKeyValuesAreWrittenAndNothingIsGenerated) {
    const Bytes secret = Pattern(32), publicKey = Pattern(64);
    {
        SCOPED_TRACE("both values");
        LinkedToken token(kRutokenModelEcp, kAtrEcp);
        OpenContainer(token.context(), 2, "both");
        uint8_t x[32], y[32];
        memset(x, 0xEE, sizeof x);
        memset(y, 0xEE, sizeof y);
        ASSERT_EQ(token.processor().GenGost3410KeyPairOnToken(0, 'A', false, false, false, secret.data(),
                                                              publicKey.data(), x, y, 0, 0),
                  0u);
        EXPECT_EQ(ToHex(x, 32) + ToHex(y, 32), std::string(128, 'e'));
        EXPECT_EQ(Starting(token.commands(), "00240100").size(), 2u);
        EXPECT_TRUE(Starting(token.commands(), "004680").empty());
        EXPECT_EQ(Dir(token.card(), kPrivateDir)->Child(2)->data, secret);
        EXPECT_EQ(Dir(token.card(), kPublicDir)->Child(2)->data, publicKey);
    }
    {
        SCOPED_TRACE("the public key only");
        LinkedToken token(kRutokenModelEcp, kAtrEcp);
        OpenContainer(token.context(), 2, "public");
        ASSERT_EQ(token.processor().GenGost3410KeyPairOnToken(0, 'A', false, false, false, nullptr, publicKey.data(),
                                                              nullptr, nullptr, 2, 0),
                  0u);
        EXPECT_EQ(Dir(token.card(), kPrivateDir)->Child(2), nullptr);
        EXPECT_EQ(Dir(token.card(), kPublicDir)->Child(2)->data, publicKey);
        EXPECT_EQ(Starting(token.commands(), "00E00000").size(), 4u);  // environment, public key, folder, name file
    }
    LinkedToken token(kRutokenModelEcp, kAtrEcp);
    uint8_t x[32], y[32];
    token.clear();
    for (const auto &[letter, usage] : {std::pair<int, uint8_t>{'X', 0}, {'E', 0}, {'A', 1}}) {
        EXPECT_EQ(token.processor().GenGost3410KeyPairOnToken(0, letter, false, false, false, nullptr, nullptr, x, y,
                                                              usage, 0),
                  ERROR_INVALID_PARAMETER);
    }
    EXPECT_TRUE(token.commands().empty());
}

TEST(RutokenKeys, ASignatureOnTheTokenVerifiesWithOpenSsl) {
    LinkedToken token(kRutokenModelEcp, kAtrEcp);
    uint8_t x[32], y[32];
    const uint8_t id = GenerateOnToken(token, x, y);
    const Bytes hash = Pattern(32);  // as the token takes it, least significant byte first
    uint8_t signature[64];
    token.clear();
    ASSERT_EQ(token.processor().SignOnToken(id, hash.data(), signature, 32), 0u);
    EXPECT_EQ(Heads(token.commands(), 10), Hexes({"002241B606", "002A9E9A20"}));
    EXPECT_EQ(token.commands()[0], Hex("002241B606950140840102"));
    Bytes point(x, x + 32);
    point.insert(point.end(), y, y + 32);
    EXPECT_TRUE(cardsim::crypto::Verify(kGost2012, kOidA, point, Reversed(hash.data(), 32), Reversed(signature, 32),
                                        Reversed(signature + 32, 32)));
    EXPECT_FALSE(cardsim::crypto::Verify(kGost2012, kOidA, point, Reversed(hash.data(), 32),
                                         Reversed(signature + 32, 32), Reversed(signature, 32)));
}

TEST(RutokenKeys, KeyAgreementCreatesAMissingEnvironmentAndMatchesThePeer) {
    LinkedToken token(kRutokenModelEcp, kAtrEcp);
    uint8_t x[32], y[32];
    const uint8_t id = GenerateOnToken(token, x, y);
    auto &environments = Dir(token.card(), kEnvironmentDir)->children;
    environments.clear();
    Bytes peerSecret, peerPoint;
    ASSERT_TRUE(cardsim::crypto::GenerateKey(kGost2012, kOidA, peerSecret, peerPoint));
    Bytes peer = Reversed(peerPoint.data(), 32);
    const Bytes peerY = Reversed(peerPoint.data() + 32, 32);
    peer.insert(peer.end(), peerY.begin(), peerY.end());
    const Bytes ukm = FromHex("0102030405060708");
    uint8_t agreed[32];
    token.clear();
    ASSERT_EQ(token.processor().VKO_DH(id, ukm.data(), peer.data(), 64, agreed), 0u);
    ASSERT_EQ(environments.size(), 1u);
    EXPECT_EQ(Heads(token.commands(), 10), Hexes({"00A4080408", "00E0000027", "0024010020", "0022F302", "002A808640"}));
    EXPECT_EQ(token.commands()[2], Hex("00240100208002001AA51A7B0E800102A61395014084010280012087080102030405060708"));
    uint8_t expected[32];
    ASSERT_TRUE(cardsim::crypto::Agree(kGost2012, kOidA, peerSecret, x, y, Reversed(ukm.data(), 8), expected));
    EXPECT_EQ(ToHex(agreed, 32), ToHex(expected, 32));
    // With the environment in place it is reused; 2001 keys select algorithm 00.
    token.context().dhVariant = 1;
    token.clear();
    ASSERT_EQ(token.processor().VKO_DH(id, ukm.data(), peer.data(), 64, agreed), 0u);
    EXPECT_EQ(Heads(token.commands(), 10), Hexes({"00A4080408", "0024010020", "0022F302", "002A808640"}));
    EXPECT_EQ(token.commands()[1].substr(52, 2), "00");
    ASSERT_TRUE(cardsim::crypto::Agree(1, kOidA, peerSecret, x, y, Reversed(ukm.data(), 8), expected));
    EXPECT_EQ(ToHex(agreed, 32), ToHex(expected, 32));
}

TEST(RutokenAnswers, BadAnswersGiveClearCodesAndNoReadPastAnyBuffer) {
    LinkedToken token(kRutokenModelEcp, kAtrEcp);
    struct Row {
        const char *what;
        const char *fcp;
        DWORD whole;  // SelectAndGetFCP, which needs the template only
    };
    const Row rows[] = {
        {"no FCP template", "6F0880020010830200B1", RUTOKEN_E_BAD_ANSWER},
        {"no size tag", "6204830200B1", 0},
        {"a size of one byte", "620780010183020B01", 0},
        {"the size lies past the template's end", "62048302100480020010", 0},
        {"the size's value runs past the template", "620683021004800200", 0},
        {"the template runs past the answer", "6204800200", RUTOKEN_E_BAD_ANSWER},
        {"nothing but the tag", "62", RUTOKEN_E_BAD_ANSWER},
    };
    cardsim::File &file = token.card().AddFile(token.card().MasterFile(), 0x0B01, {});
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        file.fcp = FromHex(row.fcp);
        uint32_t size = 0;
        EXPECT_EQ(token.processor().SelectFile(0x0B01, &size), RUTOKEN_E_BAD_ANSWER);
        uint8_t fcp[256];
        EXPECT_EQ(token.processor().SelectAndGetFCP(0x0B01, fcp), row.whole);
        int letter = 0;
        bool f1, f2, f3;
        EXPECT_NE(token.processor().SelectKeyAndGetParams(0x0B01, &letter, &f1, &f2, &f3), 0u);
    }
    {
        SCOPED_TRACE("a child without its FID");
        const uint16_t certs[] = {kRutokenAppFolder, kRutokenPkcsKeys, kRutokenPkcsCerts};
        ASSERT_EQ(token.processor().SelectFileByPath(certs, 3), 0u);
        token.card().AddFile(*token.card().CurrentFolder(), 0x0301, {}).fcp = FromHex("620482020100");
        size_t count = 4;
        uint16_t ids[4];
        EXPECT_EQ(EnumFilesInCurrentFolder(&token.context(), ids, &count), RUTOKEN_E_BAD_ANSWER);
    }
    struct DataRow {
        const char *what;
        uint16_t object;
        size_t length;
    };
    for (const DataRow &row :
         {DataRow{"an information answer of 5 bytes", 0x0189, 5}, DataRow{"an id of 3 bytes", 0x0181, 3},
          DataRow{"a path of 300 bytes", 0x0122, 300}, DataRow{"a path of 3 bytes", 0x0123, 3},
          DataRow{"a free space of 2 bytes", 0x018A, 2}, DataRow{"PIN information without its policy", 0x0102, 7}}) {
        SCOPED_TRACE(row.what);
        LinkedToken bad(kRutokenModelEcp, kAtrEcp);
        bad.card().SetData(row.object, Bytes(row.length, 0x62));
        SRutokenInfo info;
        uint8_t id[4];
        uint64_t space = 0;
        bool utf8;
        uint16_t minimum, maximum;
        const DWORD result = row.object == 0x0189   ? bad.processor().GetInfo(&info)
                             : row.object == 0x0181 ? bad.processor().GetID(id)
                             : row.object == 0x0122 ? SelectPubKeyDir(&bad.context())
                             : row.object == 0x0123 ? SelectPrivKeyDir(&bad.context())
                             : row.object == 0x018A
                                 ? bad.processor().GetTokenFreeSpace(true, &space)
                                 : bad.processor().GetPinInfo(kRutokenUserPin, &utf8, &minimum, &maximum);
        EXPECT_EQ(result, RUTOKEN_E_BAD_ANSWER);
        EXPECT_FALSE(bad.context().infoValid);
        EXPECT_FALSE(bad.context().cryptoDirPaths[0].cached);
    }
    {
        SCOPED_TRACE("a current folder of 300 bytes");
        token.fault(1, cardsim::Fault::Kind::Lengthen, 302);
        uint32_t length = 256;
        uint8_t folder[256];
        EXPECT_EQ(token.processor().GetCurrentFolder(folder, &length), RUTOKEN_E_BAD_ANSWER);
    }
}

TEST(RutokenAnswers, ATokenRemovedHalfWayReturnsTheTransportsCodeAndKeepsWhatWasMade) {
    size_t privateCreate = 0;
    {
        LinkedToken dry(kRutokenModelEcp, kAtrEcp);
        uint8_t x[32], y[32];
        GenerateOnToken(dry, x, y);
        const std::vector<std::string> commands = dry.commands();
        const auto at = std::find_if(commands.begin(), commands.end(), [](const std::string &command) {
            const std::string prefix = Hex("00E000002762258202100080020020");
            return command.compare(0, prefix.size(), prefix) == 0;
        });
        ASSERT_NE(at, commands.end());
        privateCreate = static_cast<size_t>(at - commands.begin()) + 1;
    }
    LinkedToken token(kRutokenModelEcp, kAtrEcp);
    token.fault(privateCreate, cardsim::Fault::Kind::RemoveBefore);
    uint8_t x[32], y[32];
    OpenContainer(token.context(), 2, "test");
    EXPECT_EQ(token.processor().GenGost3410KeyPairOnToken(0, 'A', false, false, false, nullptr, nullptr, x, y, 0, 0),
              SCARD_W_REMOVED_CARD);
    EXPECT_NE(Dir(token.card(), kEnvironmentDir)->Child(2), nullptr);
    EXPECT_EQ(Dir(token.card(), kPrivateDir)->Child(2), nullptr);
}

TEST(RutokenContexts, ADuplicateInheritsWhatTheTokenToldAndGetsItsOwnProcessor) {
    LinkedToken token(kRutokenModelEcp, kAtrEcp);
    ASSERT_EQ(token.processor().selectApplet(), 0u);
    uint8_t path[256], length = 0;
    ASSERT_EQ(token.processor().GetPath2CryptoDir(RU_CRYPTO_PUBLIC_KEY, path, &length), 0u);
    token.context().containerName = "copied";
    token.context().file = 5;
    TRuTokenContext_ *copy = DuplicateRuTokenContext(token.context());
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->containerName, "copied");
    EXPECT_EQ(copy->file, 0);
    EXPECT_EQ(copy->transportContext, nullptr);
    EXPECT_TRUE(copy->infoValid);
    EXPECT_TRUE(copy->propertiesValid);
    EXPECT_TRUE(copy->cryptoDirPaths[0].cached);
    ASSERT_NE(copy->processor, nullptr);
    EXPECT_NE(copy->processor, token.context().processor);
    EXPECT_NE(dynamic_cast<RutokenApduProcesser *>(copy->processor), nullptr);
    delete copy->processor;
    delete copy;
}

// The main transcripts through pcscd, on model 1's T=1 token and model 4's T=0 smart card.
TEST(RutokenOverPcscd, TheMainTranscriptsHoldOnAT1AndAT0Token) {
    ZT_REQUIRE_PCSC_STACK();
    zt::pcsc::testing::RunOverPrivatePcscd([] {
        zt::testing::PcscdFixture stack({{"ecp", kAtrEcp, "rutoken"}, {"ecpsc", kAtrEcpSc, "rutoken"}},
                                        "Cardsim Rutoken", {"ecp", "ecpsc"});
        ASSERT_TRUE(stack.ok());
        const std::pair<const char *, int32_t> tokens[] = {{"ecp", kRutokenModelEcp}, {"ecpsc", kRutokenModelEcpSc}};
        for (size_t slot = 0; slot < 2; ++slot) {
            const auto &[name, model] = tokens[slot];
            SCOPED_TRACE(name);
            zt::pcsc::testing::ReaderContext reader(stack.readerName(slot));
            TSharedSmartcard_ *card = nullptr;
            ASSERT_EQ(get_shared_smartcardhandle(reader.get(), 3, &card), 0u);
            ASSERT_EQ(reader.remember(card), 0u);
            reader.get()->shared_card = card;
            reader.get()->atr = nullptr;
            TReaderTransport_ transport;
            pcsc_fill_transport(reader.get(), nullptr, &transport);
            BoundContext bound(model, transport);
            ApduProcesserBase &processor = bound.processor();
            const auto sent = [&] {
                std::vector<std::string> commands;
                for (const auto &[command, answer] : stack.log(name)) {
                    if (command.compare(0, 4, Hex("00C0")) != 0) commands.push_back(Hex(command));
                }
                stack.clearLog(name);
                return commands;
            };

            ASSERT_EQ(processor.selectApplet(), 0u);
            ASSERT_EQ(processor.SelectFileByPath(kRoot, 2), 0u);
            stack.clearLog(name);
            ASSERT_EQ(processor.CreateEF(0x0011, 600, false), 0u);
            EXPECT_EQ(sent(), std::vector<std::string>{Hex("00E000001F"
                                                           "621D"
                                                           "82020100"
                                                           "80020258"
                                                           "83020011"
                                                           "860F"
                                                           "420002"
                                                           "00000000"
                                                           "02" +
                                                           Zeros(7))});
            const Bytes contents = Pattern(600);
            CTokenFileAccess access(&bound.context());
            ASSERT_EQ(access.UpdateFile(0, contents.data(), 600), 0u);
            EXPECT_EQ(Heads(sent(), 10), Hexes({"00D60000FF", "00D600FFFF", "00D601FE5A"}));
            std::vector<uint8_t> read(600);
            ASSERT_EQ(access.ReadFile(0, read.data(), 600), 0u);
            EXPECT_EQ(sent(), Hexes({"00B0000000", "00B0010000", "00B0020058"}));
            EXPECT_EQ(read, contents);
            uint32_t length = 116;
            ASSERT_EQ(processor.ReadBinary(&length, read.data(), 0), 0u);
            EXPECT_EQ(length, 116u);
            EXPECT_EQ(sent(), Hexes({"00B0000073", "00B0007301"}));

            uint8_t hash[32];
            ASSERT_EQ(bound.rutoken().HashGostOnToken(contents.data(), 420, 0, 256, hash), 0u);
            EXPECT_EQ(Heads(sent(), 10), Hexes({"002241AA03", "102A9080D2", "002A9080D2"}));

            OpenContainer(bound.context(), 2, "pcscd");
            uint8_t x[32], y[32], signature[64];
            ASSERT_EQ(processor.GenGost3410KeyPairOnToken(0, 'A', true, false, false, nullptr, nullptr, x, y, 0, 0),
                      0u);
            const uint8_t id = static_cast<uint8_t>(bound.context().keyPairs[0].keyId);
            ASSERT_EQ(processor.SignOnToken(id, hash, signature, 32), 0u);
            Bytes point(x, x + 32);
            point.insert(point.end(), y, y + 32);
            EXPECT_TRUE(cardsim::crypto::Verify(kGost2012, kOidA, point, Reversed(hash, 32), Reversed(signature, 32),
                                                Reversed(signature + 32, 32)));
            EXPECT_EQ(end_transaction(reader.get(), card), 0u);
            EXPECT_EQ(release_shared_smartcardhandle(card, 0), 0u);
        }
    });
}

}  // namespace
}  // namespace zt::rutoken::testing
