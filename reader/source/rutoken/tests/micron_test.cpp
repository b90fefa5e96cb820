// The micron layer against a scripted transport: its templates and commands byte for byte, the status words of
// its dialect, the scopes (what each sends first and last, with and without stored PINs), the key files, the
// free-id search, the answers it refuses, and the processor's slots that differ from the Rutoken one.
#include <gtest/gtest.h>
#include <support/rdr.h>
#include <winapi/errors.h>

#include <string.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "cardsim/card_crypto.h"
#include "cardsim/micron.h"
#include "hex.h"
#include "rutoken/micron.h"
#include "rutoken/token_context.h"
#include "token_testing.h"

namespace micron {
namespace {

using zt::testing::FromHex;
using zt::testing::ToHex;

std::string Hex(const std::string &text) { return ToHex(FromHex(text)); }
std::string Hex(const ByteVector &bytes) { return ToHex(bytes); }

// The provider's stored PINs by role, behind the cached-password callback ({length, text}, asked for the length
// first).
class StoredPins {
public:
    void bind(TRuTokenContext_ &context) {
        context.storedPinCallback = &Callback;
        context.storedPinArgs[0] = reinterpret_cast<uint64_t>(this);
    }
    void store(uint8_t role, const std::string &pin) { pins_[role] = pin; }
    void forget(uint8_t role) { pins_.erase(role); }

private:
    static DWORD Callback(BYTE role, void *password, TRdrProviderContext_ words) {
        auto &self = *reinterpret_cast<StoredPins *>(words.words[0]);
        struct Buffer {
            uint64_t length;
            char *text;
        } &buffer = *static_cast<Buffer *>(password);
        const auto found = self.pins_.find(role);
        if (found == self.pins_.end()) return ERROR_FILE_NOT_FOUND;
        if (buffer.text != nullptr) memcpy(buffer.text, found->second.data(), found->second.size());
        buffer.length = found->second.size();
        return 0;
    }
    std::map<uint8_t, std::string> pins_;
};

// One command as the transport received it: header and data in hexadecimal, and the answer room asked for.
struct Sent {
    std::string apdu;
    uint64_t room;  // 0: no answer buffer
};

// Answers by the command's leading bytes: the first rule whose prefix matches and has uses left; 9000 otherwise.
class ScriptedToken {
public:
    struct Rule {
        std::string prefix;
        std::string data;
        uint16_t status = 0x9000;
        int left = 1;  // -1: any number of times
        DWORD transportFailure = 0;
    };

    ScriptedToken() : context_(kRutokenModelEcpM) {
        context_.model = kRutokenModelEcpM;
        context_.sendSimpleApdu = &Exchange;
        context_.transportContext = reinterpret_cast<TPCSCContext_ *>(this);
        stored_.bind(context_);
    }

    TRuTokenContext_ &context() { return context_; }
    void on(const std::string &prefix, const std::string &data, uint16_t status = 0x9000, int uses = 1) {
        rules_.push_back({Hex(prefix), Hex(data), status, uses, 0});
    }
    void fail(const std::string &prefix, DWORD failure) { rules_.push_back({Hex(prefix), "", 0x9000, 1, failure}); }
    void store(uint8_t role, const std::string &pin) { stored_.store(role, pin); }
    const std::vector<Sent> &sent() const { return sent_; }
    std::vector<std::string> apdus() const {
        std::vector<std::string> out;
        for (const Sent &s : sent_) out.push_back(s.apdu);
        return out;
    }
    void clear() { sent_.clear(); }

private:
    static DWORD Exchange(TPCSCContext_ *reader, int32_t, TReaderStatusMapper_ mapper, const BYTE *header,
                          const BYTE *data, uint64_t length, BYTE *answer, uint64_t *answerLength, void *argument) {
        auto &self = *reinterpret_cast<ScriptedToken *>(reader);
        std::string apdu = ToHex(header, 4) + (length == 0 ? "" : ToHex(data, static_cast<size_t>(length)));
        self.sent_.push_back({apdu, answerLength == nullptr ? 0 : *answerLength});
        for (Rule &rule : self.rules_) {
            if (rule.left == 0 || apdu.compare(0, rule.prefix.size(), rule.prefix) != 0) continue;
            if (rule.left > 0) --rule.left;
            if (rule.transportFailure != 0) return rule.transportFailure;
            const ByteVector bytes = FromHex(rule.data);
            if (answer != nullptr) {
                std::copy_n(bytes.begin(), std::min<size_t>(bytes.size(), static_cast<size_t>(*answerLength)), answer);
                *answerLength = bytes.size();
            }
            return rule.status == 0x9000 ? 0 : mapper(rule.status, argument);
        }
        if (answerLength != nullptr) *answerLength = 0;
        return 0;
    }

    TRuTokenContext_ context_;
    std::vector<Rule> rules_;
    std::vector<Sent> sent_;
    StoredPins stored_;
};

constexpr uint8_t kUserRole = 0x22;
constexpr uint8_t kAdminRole = 0x12;
const std::string kUserPin = "3132333435363738";  // "12345678"
const std::string kAdminPin = "3837363534333231";

// The commands every scope starts and ends with.
const std::string kToMicron = Hex("00A4040C A0000001 51000000");
const std::string kSelectMf = Hex("00A4080C 3F023F01");
const std::string kToRutoken = Hex("00A4040C F0000000 00100000 00000100");
const std::string kVerifyStoredUser = Hex("00200002") + kUserPin;
const std::string kLoginUser = Hex("00200009") + kUserPin;
const std::string kLogoutUser = Hex("0020FF09");

// A key file's FCP as the token answers it: kind, flags and parameter set in the proprietary block.
std::string KeyFcp(uint8_t id, const std::string &proprietary) {
    const std::string body = "8201118302 00" + ToHex(&id, 1) + proprietary;
    const ByteVector bytes = FromHex(body);
    const uint8_t length = static_cast<uint8_t>(bytes.size());
    return "62" + ToHex(&length, 1) + ToHex(bytes);
}
std::string ChildFcp(uint16_t fid) {
    const uint8_t b[] = {static_cast<uint8_t>(fid >> 8), static_cast<uint8_t>(fid)};
    return "620882011183 02" + ToHex(b, 2) + "A000";
}

TEST(MicronTemplates, EncodeByteForByte) {
    const SecurityAttributes privateKey{{0x5E, &userAccess}, {0x88, &userAccess}, {0x01, &alwaysAccess}};
    const Gost2001Key keyA(2, 'A', false, false, false, privateKey);
    const Gost2001Key publicB(3, 'B', true, true, true, {});
    const PasswordFCP pin(0xF009, 9, 10, {});
    NonStandardTags empty;
    const struct {
        const char *what;
        ByteVector bytes;
        const char *expected;
    } rows[] = {
        {"always", alwaysAccess.toBuffer(), "9000"},
        {"never", neverAccess.toBuffer(), "9700"},
        {"user", userAccess.toBuffer(), "A403830109"},
        {"private key attributes", privateKey.toBuffer(),
         "A01BAB08 80015E A403830109 AB08 800188 A403830109 AB05 800101 9000"},
        {"administrator or user", SimpleSecurityAttributes(0x06, &adminOrUserAccess).toBuffer(),
         "AB0F 800106 A00A A40383010B A403830109"},
        {"folder 3F01", FCP(FCP::kFolder, {}, 0x3F01, 0).toBuffer(), "620C 800100 820138 83023F01 A000"},
        {"empty attributes", SecurityAttributes().toBuffer(), "A000"},
        {"empty usage modes", KeyUsageModes().toBuffer(), ""},
        {"empty proprietary block", empty.toBuffer(), "A500"},
        {"size 0x0100", FCP(0x01, {}, 0x0002, 0x0100).toBuffer(), "620D 80020100 820101 83020002 A000"},
        {"size 0xFF", FCP(0x01, {}, 0x0002, 0x00FF).toBuffer(), "620C 8001FF 820101 83020002 A000"},
        {"private key 2, letter A", keyA.toBuffer(),
         "6244 820111 83020002 A01BAB08 80015E A403830109 AB08 800188 A403830109 AB05 800101 9000"
         "A51E 850121 870142 8E0102 8901FF 860200C0 AB0C 800108 810100 820100 830100"},
        {"public key 3, letter B, RSF and the extra bit", publicB.toBuffer(),
         "6229 820111 83020003 A000 A51E 850121 870183 8E0103 8901FF 86020480 AB0C 800108 810105 820100 830100"},
        {"user PIN object", pin.toBuffer(),
         "6226 820111 8302F009 A000 A51B 850100 870109 89010A 86020800 AB0C 800100 810100 820100 830100"},
    };
    for (const auto &row : rows) EXPECT_EQ(Hex(row.bytes), Hex(row.expected)) << row.what;
}

TEST(MicronTemplates, ALetterOutsideABCMakesNoKeyObject) {
    for (char letter : {'F', 'G', 'a', '\0'}) {
        const Gost2001Key key(2, letter, false, false, false, {});
        EXPECT_EQ(key.status(), static_cast<DWORD>(ERROR_INVALID_PARAMETER)) << letter;
        EXPECT_EQ(Hex(key.toBuffer()), Hex("6215 820111 83020002 A000 A50A 850121 870142 860200C0")) << letter;
    }
    EXPECT_EQ(Gost2001Key(2, 'C', false, false, false, {}).status(), 0u);
}

TEST(MicronCommands, SendTheirBytesWithTheirAnswerRoom) {
    const struct {
        const char *what;
        std::function<DWORD(MicronAPDU &)> call;
        std::vector<std::string> apdus;
        uint64_t room;  // of the last command
    } rows[] = {
        {"selectFromMF 0001", [](MicronAPDU &m) { return m.selectFromMF(0x0001); }, {"00A4080C 3F023F01 0001"}, 258},
        {"selectMF", [](MicronAPDU &m) { return m.selectMF(); }, {"00A4080C 3F023F01"}, 258},
        {"selectRealMF", [](MicronAPDU &m) { return m.selectRealMF(); }, {"00A4000C 3F00"}, 256},
        {"select FID", [](MicronAPDU &m) { return m.select(0x1000); }, {"00A4010C 1000"}, 256},
        {"select relative",
         [](MicronAPDU &m) {
             return m.select(ByteVector{0x10, 0x00, 0x60, 0x01});
         },
         {"00A4090C 10006001"},
         256},
        {"createXF",
         [](MicronAPDU &m) {
             return m.createXF(ByteVector{0x62, 0x00});
         },
         {"00E00000 6200"},
         256},
        {"activateXF", [](MicronAPDU &m) { return m.activateXF(); }, {"00440000"}, 256},
        {"createPublicKey",
         [](MicronAPDU &m) { return m.createPublicKey(ByteVector(64, 0xAB)); },
         {"00240300" + Hex(ByteVector(64, 0xAB))},
         256},
        {"switchToMicron", [](MicronAPDU &m) { return m.switchToMicron(); }, {kToMicron}, 256},
        {"switchToRutoken", [](MicronAPDU &m) { return m.switchToRutoken(); }, {kToRutoken}, 2},
        {"loginMicron",
         [](MicronAPDU &m) { return m.loginMicron(11, FromHex(kAdminPin).data(), 8); },
         {"0020000B" + kAdminPin},
         256},
        {"logoutMicron", [](MicronAPDU &m) { return m.logoutMicron(9); }, {kLogoutUser}, 0},
        {"changePin",
         [](MicronAPDU &m) { return m.changePin(9, FromHex(kUserPin).data(), 8); },
         {"00240109" + kUserPin},
         2},
        {"deleteFolder", [](MicronAPDU &m) { return m.deleteFolder(0x3F01); }, {"00E40000 3F01"}, 256},
        {"mseSign", [](MicronAPDU &m) { return m.mseSign(3); }, {"002241B6 830143"}, 256},
        {"mseVerify", [](MicronAPDU &m) { return m.mseVerify(3); }, {"002281B6 830183"}, 256},
        {"sign",
         [](MicronAPDU &m) {
             ByteVector out;
             return m.sign(ByteVector{1, 2}, out);
         },
         {"002A9E9A 0102"},
         256},
        {"verify",
         [](MicronAPDU &m) { return m.verify(ByteVector(32, 0x11), ByteVector(64, 0x22)); },
         {"002A00A8 9A20" + Hex(ByteVector(32, 0x11)) + "9E40" + Hex(ByteVector(64, 0x22))},
         256},
        {"selectMicronParentFolder", [](MicronAPDU &m) { return m.selectMicronParentFolder(); }, {"00A40300"}, 256},
        {"unblockPin", [](MicronAPDU &m) { return m.unblockPin(); }, {"00A4080C 3F023F01", "002C0309"}, 256},
        {"loginRutoken",
         [](MicronAPDU &m) { return m.loginRutoken(2, FromHex(kUserPin).data(), 8); },
         {kVerifyStoredUser},
         2},
        {"loginRutoken without a PIN", [](MicronAPDU &m) { return m.loginRutoken(1, nullptr, 0); }, {"00200001"}, 2},
        {"getPublicKey",
         [](MicronAPDU &m) {
             ByteVector out;
             return m.getPublicKey(3, out);
         },
         {"00468183"},
         256},
    };
    for (const auto &row : rows) {
        ScriptedToken token;
        MicronAPDU micron(&token.context());
        EXPECT_EQ(row.call(micron), 0u) << row.what;
        std::vector<std::string> expected;
        for (const std::string &apdu : row.apdus) expected.push_back(Hex(apdu));
        EXPECT_EQ(token.apdus(), expected) << row.what;
        ASSERT_FALSE(token.sent().empty()) << row.what;
        EXPECT_EQ(token.sent().back().room, row.room) << row.what;
    }
}

TEST(MicronCommands, TheVerifyOfAHashAndSignatureCarriesOneHundredBytes) {
    ScriptedToken token;
    MicronAPDU micron(&token.context());
    ASSERT_EQ(micron.verify(ByteVector(32, 1), ByteVector(64, 2)), 0u);
    EXPECT_EQ(token.apdus().at(0).size(), 2u * (4 + 100));
}

TEST(MicronCommands, StatusWordsOfTheMicronDialectMapAsTheRutokenOnes) {
    // Only 6900 comes out otherwise than on the Rutoken application.
    EXPECT_EQ(get_rutoken_micron_error(0x6900, nullptr), static_cast<DWORD>(NTE_FAIL));
    EXPECT_EQ(get_rutoken_error(0x6900, nullptr), static_cast<DWORD>(NTE_PROVIDER_DLL_FAIL));
    for (uint16_t word : {0x6283, 0x6981, 0x6A87, 0x6982, 0x6983, 0x6A82, 0x6A84, 0x6A89, 0x6700, 0x6FB1, 0x6F00}) {
        EXPECT_EQ(get_rutoken_micron_error(word, nullptr), get_rutoken_error(word, nullptr)) << std::hex << word;
    }

    ScriptedToken token;
    MicronAPDU micron(&token.context());
    token.on("00200009", "", 0x63C2);
    EXPECT_EQ(micron.loginMicron(9, FromHex(kUserPin).data(), 8), static_cast<DWORD>(SCARD_W_WRONG_CHV));
    EXPECT_EQ(token.context().triesLeft, 2u);
    token.on("00200009", "", 0x63C0);
    EXPECT_EQ(micron.loginMicron(9, FromHex(kUserPin).data(), 8), static_cast<DWORD>(SCARD_W_CHV_BLOCKED));
    token.on("00E40000", "", 0x6A82);
    EXPECT_EQ(micron.deleteFile(5), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST(MicronCommands, FcpAnswersAreCheckedAndPathsLimited) {
    ScriptedToken token;
    MicronAPDU micron(&token.context());
    ByteVector fcp;
    EXPECT_EQ(micron.getFCPByPath(Path(129, 0x1000), fcp), MICRON_E_PATH_TOO_LONG);
    EXPECT_TRUE(token.sent().empty());

    const struct {
        const char *answer;
        DWORD result;
        const char *fcp;
    } rows[] = {
        {"6203820138 9000", 0, "6203820138"},  // bytes after the template are not handed out
        {"6F03820138", RUTOKEN_E_BAD_ANSWER, ""},
        {"6205820138", RUTOKEN_E_BAD_ANSWER, ""},  // a template longer than the answer
        {"", RUTOKEN_E_BAD_ANSWER, ""},
    };
    for (const auto &row : rows) {
        token.on("00A40904", row.answer);
        fcp.clear();
        EXPECT_EQ(micron.getFCPByPath(Path(128, 0x1000), fcp), row.result) << row.answer;
        EXPECT_EQ(Hex(fcp), Hex(row.fcp)) << row.answer;
    }
    EXPECT_EQ(token.sent().back().apdu.size(), 2u * (4 + 256));
}

TEST(MicronScopes, EveryScopeEndsInTheRutokenApplicationWithTheStoredUserPinVerified) {
    ScriptedToken token;
    token.store(kUserRole, "12345678");
    MicronAPDU micron(&token.context());
    {
        MicronWrapper scope(&token.context(), &micron, MicronWrapper::kUserState);
        ASSERT_EQ(scope.status(), 0u);
    }
    EXPECT_EQ(token.apdus(),
              (std::vector<std::string>{kToMicron, kSelectMf, kLoginUser, kLogoutUser, kToRutoken, kVerifyStoredUser}));

    // No stored PIN: nothing to restore, the scope ends with the switch.
    ScriptedToken bare;
    MicronAPDU bareMicron(&bare.context());
    {
        MicronWrapper scope(&bare.context(), &bareMicron, MicronWrapper::kNoState);
        ASSERT_EQ(scope.status(), 0u);
    }
    EXPECT_EQ(bare.apdus(), (std::vector<std::string>{kToMicron, kSelectMf, kToRutoken}));
}

TEST(MicronScopes, AScopeThatCannotOpenReportsWhyAndHasSwitchedBack) {
    const struct {
        const char *what;
        std::function<void(ScriptedToken &)> setUp;
        MicronWrapper::rutokenState state;
        DWORD status;
        std::vector<std::string> apdus;
    } rows[] = {
        {"no stored user PIN",
         [](ScriptedToken &) {},
         MicronWrapper::kUserState,
         RDR_REQ_AUTH_USER,
         {kToMicron, kSelectMf, kToRutoken}},
        {"no stored administrator PIN",
         [](ScriptedToken &t) { t.store(kUserRole, "12345678"); },
         MicronWrapper::kAdminState,
         RDR_REQ_AUTH_ADMIN,
         {kToMicron, kSelectMf, kToRutoken, kVerifyStoredUser}},
        {"wrong stored PIN",
         [](ScriptedToken &t) {
             t.store(kUserRole, "12345678");
             t.on("00200009", "", 0x63C4);
         },
         MicronWrapper::kUserState,
         SCARD_W_WRONG_CHV,
         {kToMicron, kSelectMf, kLoginUser, kToRutoken, kVerifyStoredUser}},
        {"no micron application",
         [](ScriptedToken &t) {
             t.store(kUserRole, "12345678");
             t.on("00A4040CA0", "", 0x6A82);
         },
         MicronWrapper::kUserState,
         ERROR_INVALID_PARAMETER,
         {kToMicron, kVerifyStoredUser}},
        {"no micron root",
         [](ScriptedToken &t) {
             t.store(kUserRole, "12345678");
             t.on("00A4080C", "", 0x6A82);
         },
         MicronWrapper::kUserState,
         ERROR_INVALID_PARAMETER,
         {kToMicron, kSelectMf, kToRutoken, kVerifyStoredUser}},
    };
    for (const auto &row : rows) {
        ScriptedToken token;
        row.setUp(token);
        MicronAPDU micron(&token.context());
        {
            MicronWrapper scope(&token.context(), &micron, row.state);
            EXPECT_EQ(scope.status(), row.status) << row.what;
        }
        EXPECT_EQ(token.apdus(), row.apdus) << row.what;
    }
}

TEST(MicronScopes, TheFreeKeyIdSkipsTakenAndReservedIds) {
    const struct {
        std::vector<uint16_t> publicKeys, privateKeys;
        DWORD result;
        uint16_t id;
    } rows[] = {
        {{2, 3}, {2, 3}, 0, 0x8004},
        {{}, {}, 0, 0x8002},
        {{2, 3, 4}, {6}, 0, 0x8008},
        {{2, 3, 4, 6, 8, 10}, {12, 13}, 0, 0x800E},
    };
    for (const auto &row : rows) {
        ScriptedToken token;
        for (const auto *keys : {&row.publicKeys, &row.privateKeys}) {
            bool first = true;
            for (uint16_t fid : *keys) {
                token.on(first ? "00A40004" : "00A40006", ChildFcp(fid));
                first = false;
            }
            token.on(first ? "00A40004" : "00A40006", "", 0x6A82);
        }
        MicronFuncs funcs(&token.context());
        uint16_t id = 0;
        EXPECT_EQ(funcs.GetFreeId4KeyOnMicron(id), row.result);
        EXPECT_EQ(id, row.id);
        EXPECT_EQ(token.apdus().back(), kToRutoken);
    }

    // Every id below 64 taken: no room.
    ScriptedToken full;
    full.on("00A40004", ChildFcp(2));
    for (uint16_t fid = 3; fid < 64; ++fid) full.on("00A40006", ChildFcp(fid));
    full.on("00A40006", "", 0x6A82, -1);
    full.on("00A40004", "", 0x6A82, -1);
    MicronFuncs funcs(&full.context());
    uint16_t id = 0;
    EXPECT_EQ(funcs.GetFreeId4KeyOnMicron(id), static_cast<DWORD>(ERROR_OUTOFMEMORY));
}

TEST(MicronScopes, AListingRefusesChildrenWithoutTheirTagsAndMoreThanItHolds) {
    ScriptedToken token;
    MicronAPDU micron(&token.context());
    MicronWrapper scope(&token.context(), &micron, MicronWrapper::kNoState);
    std::vector<uint16_t> ids;
    token.on("00A40004", "62048302 0002");  // no descriptor
    EXPECT_EQ(scope.enumFilesAndFoldersInCurrentFolder(ids), RUTOKEN_E_BAD_ANSWER);
    token.on("00A40004", ChildFcp(1));
    token.on("00A40006", ChildFcp(2), 0x9000, -1);
    EXPECT_EQ(scope.enumFilesAndFoldersInCurrentFolder(ids), static_cast<DWORD>(ERROR_MORE_DATA));
    EXPECT_EQ(ids.size(), 256u);
}

TEST(MicronScopes, KeyCreationWritesBothFilesOrNeither) {
    const std::string point(128, 'C');
    const struct {
        const char *what;
        char letter;
        std::function<void(ScriptedToken &)> setUp;
        DWORD result;
        size_t creates;
        bool privateRemoved;
    } rows[] = {
        {"A", 'A', [&](ScriptedToken &t) { t.on("00460000", point); }, 0, 2, false},
        {"letter F", 'F', [](ScriptedToken &) {}, ERROR_INVALID_PARAMETER, 0, false},
        {"public key refused", 'B',
         [&](ScriptedToken &t) {
             t.on("00460000", point);
             t.on("00240300", "", 0x6A84);
         },
         NTE_TOKEN_KEYSET_STORAGE_FULL, 2, true},
        {"public key one byte short", 'C', [&](ScriptedToken &t) { t.on("00460000", point.substr(2)); },
         RUTOKEN_E_BAD_ANSWER, 1, true},
    };
    for (const auto &row : rows) {
        ScriptedToken token;
        token.store(kUserRole, "12345678");
        row.setUp(token);
        MicronFuncs funcs(&token.context());
        ByteVector key;
        EXPECT_EQ(funcs.GenGostKeyPairOnMicron(row.letter, false, 4, key), row.result) << row.what;
        size_t creates = 0;
        bool removed = false;
        std::string lastSelect;
        for (const std::string &apdu : token.apdus()) {
            if (apdu.rfind(Hex("00E00000"), 0) == 0) ++creates;
            if (apdu.rfind(Hex("00A4080C"), 0) == 0) lastSelect = apdu;
            if (apdu == Hex("00E40000 0004")) removed = lastSelect == Hex("00A4080C 3F023F01 0001 1000 6002");
        }
        EXPECT_EQ(creates, row.creates) << row.what;
        EXPECT_EQ(removed, row.privateRemoved) << row.what;
        const std::vector<std::string> apdus = token.apdus();
        EXPECT_EQ(std::vector<std::string>(apdus.end() - 2, apdus.end()),
                  (std::vector<std::string>{kToRutoken, kVerifyStoredUser}))
            << row.what;
    }
}

TEST(MicronScopes, AKeyFilesParametersComeFromItsProprietaryBlock) {
    const std::string good = "A50D 850121 870183 8E0103 86020480";
    const struct {
        const char *what;
        std::string fcp;
        DWORD result;
    } rows[] = {
        {"public key, B, RSF", KeyFcp(3, good), 0},
        {"no 8E", KeyFcp(3, "A50A 850121 870183 86020480"), RUTOKEN_E_BAD_ANSWER},
        {"no proprietary block", KeyFcp(3, ""), RUTOKEN_E_BAD_ANSWER},
        {"not a GOST key", KeyFcp(3, "A50D 850122 870183 8E0103 86020480"), MICRON_E_NOT_GOST_KEY},
        {"not a template", "6F" + KeyFcp(3, good).substr(2), RUTOKEN_E_BAD_ANSWER},
    };
    for (const auto &row : rows) {
        ScriptedToken token;
        token.on("00A40904", row.fcp);
        token.on("00468183", std::string(128, 'D'));
        MicronFuncs funcs(&token.context());
        uint32_t kind = 7;
        uint8_t rsf = 0, paramset = 0;
        ByteVector key;
        EXPECT_EQ(funcs.SelectKeyAndGetParamsOnMicron(0x8003, &kind, &rsf, &paramset, &key, kPublicKeyDir), row.result)
            << row.what;
        EXPECT_EQ(token.apdus().at(2), Hex("00A40904 0001 1000 6001 0003")) << row.what;
        if (row.result != 0) continue;
        EXPECT_EQ(kind, 0u);
        EXPECT_EQ(rsf, kRsf);
        EXPECT_EQ(paramset, kParamsetB);
        EXPECT_EQ(key.size(), 64u);
    }
    ScriptedToken token;
    MicronFuncs funcs(&token.context());
    EXPECT_EQ(funcs.SelectKeyAndGetParamsOnMicron(3, nullptr, nullptr, nullptr, nullptr, 5),
              static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(token.apdus().back(), kToRutoken);
}

TEST(MicronScopes, AFormatCreatesTheFileSystemItsFilesInOrder) {
    ScriptedToken token;
    MicronAPDU micron(&token.context());
    MicronWrapper scope(&token.context(), &micron, MicronWrapper::kNoState);
    token.clear();
    ASSERT_EQ(scope.format(FromHex(kAdminPin), 10, FromHex(kUserPin), 10, kPolicyAdminOrUser), 0u);
    // Each template's FID: the micron root path's folder, the two PIN objects, then the file system's folders.
    std::vector<uint16_t> fids;
    for (const std::string &apdu : token.apdus()) {
        if (apdu.rfind(Hex("00E00000"), 0) != 0) continue;
        const ByteVector fcp = FromHex(apdu.substr(8));
        uint16_t fid = 0;
        ASSERT_EQ(GetFileIDFromFCPStruct(fcp.data(), fcp.size(), &fid), 1);
        fids.push_back(fid);
    }
    EXPECT_EQ(fids, (std::vector<uint16_t>{0x3F01, 0xF00B, 0xF009, 0x0001, 0x1000, 0x6001, 0x6002}));
    EXPECT_EQ(token.apdus().back(), Hex("00440000"));
    EXPECT_EQ(scope.createPIN(FromHex(kUserPin), 9, 4, 10), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST(MicronProcessor, TheSlotsThatDifferFromTheRutokenOnes) {
    ScriptedToken token;
    RutokenMicronApduProcesser processor(&token.context());
    EXPECT_EQ(processor.ChangePIN("12345678", "87654321", 0, false, 2, false), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
    EXPECT_EQ(processor.ChangePIN(nullptr, "87654321", 2, false, 2, false), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
    EXPECT_EQ(processor.ClearTries(nullptr, 0), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
    uint8_t out[32];
    EXPECT_EQ(processor.VKO_DH(2, out, out, 64, out), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
    EXPECT_TRUE(token.sent().empty());

    // A login reaches both applications; the micron result comes first.
    token.on("00200009", "", 0x63C1);
    EXPECT_EQ(processor.Authenticate("12345678", false, 2), static_cast<DWORD>(SCARD_W_WRONG_CHV));
    EXPECT_EQ(token.context().triesLeft, 1u);
    EXPECT_EQ(token.apdus().back(), kVerifyStoredUser);

    // The public key is handed out reversed, half by half, and only whole.
    ScriptedToken keyed;
    RutokenMicronApduProcesser reader(&keyed.context());
    keyed.on("00A40904", KeyFcp(3, "A50D 850121 870183 8E0102 86020080"), 0x9000, 2);
    std::string point;
    for (int i = 0; i < 64; ++i) point += ToHex(std::vector<uint8_t>{static_cast<uint8_t>(i)});
    keyed.on("00468183", point);
    uint8_t x[32], y[32];
    ASSERT_EQ(reader.GetGost3410KeyPairPubKey(3, 32, x, y), 0u);
    EXPECT_EQ(x[0], 31);
    EXPECT_EQ(y[0], 63);
    keyed.on("00468183", point.substr(2));
    EXPECT_EQ(reader.GetGost3410KeyPairPubKey(3, 32, x, y), RUTOKEN_E_BAD_ANSWER);
}

TEST(MicronProcessor, ACardRemovedInsideAScopeFailsTheOperationAndTheNextStartsAfresh) {
    ScriptedToken token;
    token.store(kUserRole, "12345678");
    RutokenMicronApduProcesser processor(&token.context());
    token.fail("002241B6", SCARD_W_REMOVED_CARD);
    uint8_t hash[32] = {}, signature[64] = {};
    EXPECT_EQ(processor.SignOnToken(2, hash, signature, 32), static_cast<DWORD>(SCARD_W_REMOVED_CARD));
    token.clear();
    token.on("002A9E9A", std::string(128, 'E'));
    ASSERT_EQ(processor.SignOnToken(2, hash, signature, 32), 0u);
    EXPECT_EQ(token.apdus(),
              (std::vector<std::string>{kToMicron, kSelectMf, kLoginUser, Hex("00A4080C 3F023F01 0001 1000 6002"),
                                        Hex("002241B6 830142"), Hex("002A9E9A") + Hex(ByteVector(32, 0)), kLogoutUser,
                                        kToRutoken, kVerifyStoredUser}));
    EXPECT_EQ(signature[0], 0xEE);
}

// ---- The micron application of the simulated token ----

using cardsim::Bytes;
using zt::rutoken::testing::kAtrEcpM;
using zt::rutoken::testing::LinkedToken;
using zt::rutoken::testing::OpenContainer;

Bytes Text(const char *text) { return Bytes(text, text + strlen(text)); }

// A micron token whose provider keeps the user PIN, as after a login through the carrier layer.
struct MicronToken {
    MicronToken() : token(kRutokenModelEcpM, kAtrEcpM) {
        pins.store(kUserRole, cardsim::kRutokenUserPin);
        pins.bind(token.context());
    }
    RutokenMicronApduProcesser &processor() { return static_cast<RutokenMicronApduProcesser &>(token.processor()); }
    cardsim::File *keyFile(uint16_t folder, uint8_t id) {
        cardsim::File *at = token.card().MasterFile().Child(0x3F02);
        for (uint16_t fid : {uint16_t{0x3F01}, uint16_t{0x0001}, uint16_t{0x1000}, folder}) {
            at = at != nullptr ? at->Child(fid) : nullptr;
        }
        return at != nullptr ? at->Child(id) : nullptr;
    }

    LinkedToken token;
    StoredPins pins;
};

TEST(MicronOnTheToken, KeysOfEachParameterSetAreMadeReadSignedWithAndDeleted) {
    const struct {
        char letter;
        const char *oid;
    } rows[] = {{'A', "1.2.643.2.2.35.1"}, {'B', "1.2.643.2.2.35.2"}, {'C', "1.2.643.2.2.35.3"}};
    MicronToken t;
    OpenContainer(t.token.context(), 0x0002, "micron keys");
    uint8_t id = 2;
    for (const auto &row : rows) {
        SCOPED_TRACE(row.letter);
        uint8_t x[32], y[32];
        t.token.clear();
        ASSERT_EQ(
            t.processor().GenGost3410KeyPairOnToken(1, row.letter, false, false, false, nullptr, nullptr, x, y, 0, 0),
            0u);
        EXPECT_EQ(t.token.context().keyPairs[1].keyId, 0x8000 | id);
        // The micron part of the transcript ends back in the Rutoken application with the user PIN verified.
        const std::vector<std::string> sent = t.token.commands();
        EXPECT_NE(std::find(sent.begin(), sent.end(), Hex("00A4040C0C F0000000 00100000 00000100")), sent.end());
        ASSERT_NE(t.keyFile(0x6002, id), nullptr);
        ASSERT_NE(t.keyFile(0x6001, id), nullptr);

        uint8_t readX[32], readY[32];
        ASSERT_EQ(t.processor().GetGost3410KeyPairPubKey(id, 32, readX, readY), 0u);
        EXPECT_EQ(ToHex(readX, 32), ToHex(x, 32));
        EXPECT_EQ(ToHex(readY, 32), ToHex(y, 32));
        int letter = 0;
        bool f1 = false, f2 = true, f3 = true;
        ASSERT_EQ(t.processor().SelectKeyAndGetParams(static_cast<uint16_t>(0x8000 | id), &letter, &f1, &f2, &f3), 0u);
        EXPECT_EQ(letter, row.letter);
        EXPECT_TRUE(f1);
        EXPECT_FALSE(f2 || f3);

        uint8_t hash[32], signature[64];
        for (uint8_t i = 0; i < 32; ++i) hash[i] = static_cast<uint8_t>(i * 5 + row.letter);
        t.token.clear();
        ASSERT_EQ(t.processor().SignOnToken(id, hash, signature, 32), 0u);
        EXPECT_EQ(t.token.commands().back(), Hex("0020000208") + ToHex(Text(cardsim::kRutokenUserPin)));
        // OpenSSL's GOST engine checks it: the token takes and gives numbers least significant byte first.
        Bytes point(x, x + 32);
        point.insert(point.end(), y, y + 32);
        const auto reversed = [](const uint8_t *bytes) {
            return Bytes(std::reverse_iterator<const uint8_t *>(bytes + 32),
                         std::reverse_iterator<const uint8_t *>(bytes));
        };
        EXPECT_TRUE(
            cardsim::crypto::Verify(2, row.oid, point, reversed(hash), reversed(signature), reversed(signature + 32)));
        // The application's own verification, of the signature and of a changed one.
        MicronWrapper scope(&t.token.context(), t.processor().funcs().apdu(), MicronWrapper::kNoState);
        const ByteVector h(hash, hash + 32), good(signature, signature + 64);
        ByteVector bad = good;
        bad[5] ^= 1;
        EXPECT_EQ(scope.verify(id, h, good), 0u);
        EXPECT_NE(scope.verify(id, h, bad), 0u);
        ++id;
    }
    uint16_t next = 0;
    ASSERT_EQ(t.processor().funcs().GetFreeId4KeyOnMicron(next), 0u);
    EXPECT_EQ(next, 0x8006);  // 5 is reserved

    t.token.clear();
    uint8_t x[32], y[32];
    EXPECT_EQ(t.processor().GenGost3410KeyPairOnToken(0, 'F', false, false, false, nullptr, nullptr, x, y, 0, 0),
              static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    for (const std::string &command : t.token.commands()) EXPECT_NE(command.substr(0, 4), "00e0");

    EXPECT_EQ(t.processor().DelPrivKey(2), 0u);
    EXPECT_EQ(t.processor().DelPubKey(2), 0u);
    EXPECT_EQ(t.keyFile(0x6002, 2), nullptr);
    EXPECT_EQ(t.keyFile(0x6001, 2), nullptr);
    EXPECT_EQ(t.processor().DelPubKey(2), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST(MicronOnTheToken, ACardPulledInsideAScopeFailsAndTheNextOperationStartsInTheRutokenApplication) {
    MicronToken t;
    OpenContainer(t.token.context(), 0x0002, "pulled");
    uint8_t x[32], y[32], hash[32] = {7}, signature[64];
    ASSERT_EQ(t.processor().GenGost3410KeyPairOnToken(1, 'A', false, false, false, nullptr, nullptr, x, y, 0, 0), 0u);
    cardsim::Fault pulled;
    pulled.kind = cardsim::Fault::Kind::RemoveBefore;
    t.token.card().ScriptFaultOn({0x00, 0x22, 0x41, 0xB6}, pulled);
    EXPECT_EQ(t.processor().SignOnToken(2, hash, signature, 32), static_cast<DWORD>(SCARD_W_REMOVED_CARD));
    t.token.card().PowerOn();
    t.token.clear();
    ASSERT_EQ(t.processor().SignOnToken(2, hash, signature, 32), 0u);
    const std::vector<std::string> sent = t.token.commands();
    ASSERT_GE(sent.size(), 2u);
    EXPECT_EQ(sent.front().substr(0, 10), "00a4040c08");
    EXPECT_EQ(sent.back(), Hex("0020000208") + ToHex(Text(cardsim::kRutokenUserPin)));
    EXPECT_TRUE(t.token.card().FindPin(kRutokenUserPin)->verified);
    EXPECT_FALSE(t.token.card().FindPin(cardsim::kMicronUserPin)->verified);
}

TEST(MicronOnTheToken, AFormatWritesTemplatesTheTokenReadsBackToTheSameRules) {
    MicronToken t;
    MicronFuncs funcs(&t.token.context());
    {
        MicronWrapper scope(&t.token.context(), funcs.apdu(), MicronWrapper::kNoState);
        ASSERT_EQ(
            scope.format(Text(cardsim::kRutokenAdminPin), 5, Text(cardsim::kRutokenUserPin), 7, kPolicyAdminOrUser),
            0u);
    }
    using Rules = std::vector<std::pair<uint8_t, std::string>>;
    const Rules folder{{0x10, "always"}, {0x48, "never"}, {0x88, "never"}, {0x06, "9"}};
    const struct {
        std::vector<uint16_t> path;
        Rules rules;
    } rows[] = {
        {{0x3F01}, {{0x50, "always"}, {0x06, "11|9"}, {0x08, "never"}, {0x88, "never"}}},
        {{0x3F01, 0xF00B}, {{0x02, "11"}, {0x14, "always"}, {0x88, "always"}, {0x48, "never"}, {0x90, "never"}}},
        {{0x3F01, 0xF009}, {{0x02, "11|9"}, {0x14, "always"}, {0x88, "always"}, {0x48, "never"}, {0x90, "11"}}},
        {{0x3F01, 0x0001}, {{0x10, "always"}, {0x08, "never"}, {0x88, "never"}, {0x40, "11"}, {0x06, "9"}}},
        {{0x3F01, 0x0001, 0x1000}, folder},
        {{0x3F01, 0x0001, 0x1000, 0x6001}, folder},
        {{0x3F01, 0x0001, 0x1000, 0x6002}, folder},
    };
    for (const auto &row : rows) {
        cardsim::File *file = t.token.card().MasterFile().Child(0x3F02);
        for (uint16_t fid : row.path) file = file != nullptr ? file->Child(fid) : nullptr;
        ASSERT_NE(file, nullptr) << row.path.back();
        EXPECT_EQ(cardsim::MicronAccessRules(*file), row.rules) << row.path.back();
        EXPECT_EQ(file->lifeCycle, cardsim::kActivated) << row.path.back();
    }
    EXPECT_EQ(t.token.card().FindPin(cardsim::kMicronUserPin)->maxTries, 7);
    EXPECT_EQ(t.token.card().FindPin(cardsim::kMicronAdminPin)->maxTries, 5);
    EXPECT_FALSE(t.token.card().FindPin(cardsim::kMicronUserPin)->verified);

    // The new file system takes keys under the user PIN, and refuses them without it.
    ByteVector point;
    EXPECT_EQ(funcs.GenGostKeyPairOnMicron('A', true, 2, point), 0u);
    EXPECT_EQ(point.size(), 64u);
    t.pins.store(kUserRole, "00000000");
    EXPECT_EQ(funcs.GenGostKeyPairOnMicron('A', false, 3, point), static_cast<DWORD>(SCARD_W_WRONG_CHV));
}

TEST(MicronOnTheToken, PinsCountOnBothApplicationsAndTheAdministratorUnblocksTheUser) {
    MicronToken t;
    // Nobody has logged in yet: the provider keeps no PIN that would restore the Rutoken login (and its tries).
    t.pins.forget(kUserRole);
    cardsim::Pin *micronUser = t.token.card().FindPin(cardsim::kMicronUserPin);
    cardsim::Pin *rutokenUser = t.token.card().FindPin(kRutokenUserPin);
    EXPECT_EQ(t.processor().Authenticate("00000000", false, kRutokenUserPin), static_cast<DWORD>(SCARD_W_WRONG_CHV));
    EXPECT_EQ(micronUser->tries, 9);
    EXPECT_EQ(rutokenUser->tries, 9);
    micronUser->tries = 1;
    rutokenUser->tries = 1;
    EXPECT_EQ(t.processor().Authenticate("00000000", false, kRutokenUserPin), static_cast<DWORD>(SCARD_W_CHV_BLOCKED));
    EXPECT_EQ(micronUser->tries, 0);
    EXPECT_EQ(rutokenUser->tries, 0);
    EXPECT_EQ(t.processor().Authenticate(cardsim::kRutokenUserPin, false, kRutokenUserPin),
              static_cast<DWORD>(SCARD_W_CHV_BLOCKED));

    EXPECT_EQ(t.processor().ClearTries("00000000", 8), static_cast<DWORD>(SCARD_W_WRONG_CHV));
    EXPECT_EQ(micronUser->tries, 0);
    ASSERT_EQ(t.processor().ClearTries(cardsim::kRutokenAdminPin, strlen(cardsim::kRutokenAdminPin)), 0u);
    EXPECT_EQ(micronUser->tries, micronUser->maxTries);
    EXPECT_EQ(rutokenUser->tries, rutokenUser->maxTries);
    EXPECT_EQ(t.processor().Authenticate(cardsim::kRutokenUserPin, false, kRutokenUserPin), 0u);
    // The scope has logged the micron PIN out again; the Rutoken one stays verified.
    EXPECT_FALSE(micronUser->verified);
    EXPECT_TRUE(rutokenUser->verified);
}

}  // namespace
}  // namespace micron
