// The Gemalto and NXP modules against a scripted card link: one fixture for both families, whose differences
// (names, applet, unique-name prefix, the leading answer byte) are the parameter.
#include <string.h>

#include <functional>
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

const bool gemTree = test_tree::use_own_tree();

struct FamilyCase {
    const char *nickname;
    const TSupSysFunctionTable_ *(*table)();
    const char *name;
    const char *applet;  // hex
    const char *uniquePrefix;
    uint64_t offset;
};

const FamilyCase kFamilies[] = {
    {"gemfkc", gemfkc_media_get_table, "Gemalto IDCore GOST", "4B6F72766C464B4301", "GEMFKC_", 1},
    {"nxpfkc", nxpfkc_media_get_table, "Korvel NXP", "A00000000301", "NXPFKC_", 0},
};

void PrintTo(const FamilyCase &family, std::ostream *out) { *out << family.nickname; }

std::string Repeat(const char *hexByte, size_t count) {
    std::string out;
    for (size_t i = 0; i < count; ++i) out += hexByte;
    return out;
}

class GemNxp : public ::testing::TestWithParam<FamilyCase> {
protected:
    void SetUp() override {
        ASSERT_TRUE(gemTree);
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
        const TSupSysFunctionTable_ *table = GetParam().table();
        for (uint64_t i = 0; i < table->count; ++i)
            if (table->entries[i].id == id) return table->entries[i].handler(context, block);
        return ERROR_NOT_SUPPORTED;
    }
    std::string Last() const { return card_.log.empty() ? "" : card_.log.back(); }
    // Selects the applet with user parameter set 1 (32-byte coordinates) and second set 8 (64).
    void Select() {
        card_.Answer("0107" + Repeat("11", 16) + "0805" + Repeat("22", 16) + "0000");
        TSupSysFlagWord_ applet{0};
        ASSERT_EQ(Call(SUPSYS_FUN_SELECT_APPLET, &applet), 0u);
        card_.log.clear();
        card_.secure.clear();
    }

    ScriptedCard card_;
    TFkcContext_ *context_ = nullptr;
};

TEST_P(GemNxp, FixedAnswersNeedNoCard) {
    EXPECT_EQ(GetParam().table()->count, 38u);
    char nickname[256] = {};
    EXPECT_EQ(Call(SUPSYS_FUN_INFO_NICKNAME, nickname), 0u);
    EXPECT_STREQ(nickname, GetParam().nickname);
    char name[64] = {};
    TSupSysStringBlock_ text{sizeof name - 1, name};
    EXPECT_EQ(Call(SUPSYS_FUN_INFO_NAME, &text), 0u);
    EXPECT_STREQ(name, GetParam().name);

    // Password types: SESPAKE with the role; the folder role is not there.
    const std::pair<uint32_t, uint32_t> types[] = {{0x21, 0x23}, {0x1F, 0x13}};
    for (const auto &[kind, type] : types) {
        TSupSysPasswordTypeBlock_ block{kind};
        EXPECT_EQ(Call(SUPSYS_FUN_PASSWORD_TYPE, &block), 0u);
        EXPECT_EQ(block.kind_in_type_out, type);
    }
    TSupSysPasswordTypeBlock_ folder{0x30};
    EXPECT_EQ(Call(SUPSYS_FUN_PASSWORD_TYPE, &folder), static_cast<DWORD>(ERROR_INVALID_PARAMETER));

    uint32_t ids[5] = {};
    TRdrAlgIdBlock_ list{1, 0, 0, nullptr};
    EXPECT_EQ(Call(SUPSYS_FUN_GET_ALGID_INFO, &list), 0u);
    EXPECT_EQ(list.count, 5u);
    list = {1, 0, 4, ids};
    EXPECT_EQ(Call(SUPSYS_FUN_GET_ALGID_INFO, &list), static_cast<DWORD>(ERROR_MORE_DATA));
    EXPECT_EQ(list.count, 5u);
    ASSERT_EQ(Call(SUPSYS_FUN_GET_ALGID_INFO, &list), 0u);
    EXPECT_EQ(std::vector<uint32_t>(ids, ids + 5), (std::vector<uint32_t>{2, 1, 3, 9, 10}));
    list = {0, 0, 5, ids};
    ASSERT_EQ(Call(SUPSYS_FUN_GET_ALGID_INFO, &list), 0u);
    EXPECT_EQ(list.count, 1u);
    EXPECT_EQ(ids[0], 2u);

    // Flag words made without a command; the caller's bits outside the module's mask stay.
    struct Flag {
        uint32_t param, in, out;
    } flags[] = {
        {RDR_PARAM_FKC_FLAGS, 0xFFFF, 0xFDAB},
        {RDR_PARAM_FKC_FLAGS, 0, 0x1C23},
        {RDR_PARAM_FKC_CRYPT_FLAGS, 0x1FF, 0x1FE},
        {RDR_PARAM_UNIVERSAL_FLAGS, 0x1F0, 0x1EF},
    };
    for (const Flag &flag : flags) {
        TRdrParamBlock_ param{flag.param, flag.in};
        EXPECT_EQ(Call(SUPSYS_FUN_GET_PARAM, &param), 0u);
        EXPECT_EQ(param.value, flag.out) << flag.param;
    }
    TRdrParamBlock_ unknown{RDR_PARAM_AUTH_STATE, 0};
    EXPECT_EQ(Call(SUPSYS_FUN_GET_PARAM, &unknown), NTE_NOT_SUPPORTED);
    EXPECT_TRUE(card_.log.empty());
}

TEST_P(GemNxp, TheDefaultPinIsTheInstallationsAndFitsTheBuffer) {
    const std::string path = std::string("\\CONFIG\\KeyCarriers\\") + GetParam().nickname + "\\DefaultPIN";
    char buffer[8] = {};
    TRdrDefaultPasswordBlock_ pin{RDR_PARAM_DEFAULT_PASSWORD_INTO, buffer, 6, 0x20};
    // None built in.
    EXPECT_EQ(Call(SUPSYS_FUN_GET_PARAM, &pin), NTE_NOT_SUPPORTED);
    ASSERT_EQ(support_registry_put_string(path.c_str(), "314159"), 0u);
    struct Row {
        uint32_t kind;
        uint64_t capacity;
        DWORD status;
    } rows[] = {{0x20, 5, ERROR_MORE_DATA}, {0x10, 6, 0}, {0x2F, 7, 0}, {0x30, 7, ERROR_INVALID_PARAMETER}};
    for (const Row &row : rows) {
        memset(buffer, 'x', sizeof buffer);
        pin = {RDR_PARAM_DEFAULT_PASSWORD_INTO, buffer, row.capacity, row.kind};
        EXPECT_EQ(Call(SUPSYS_FUN_GET_PARAM, &pin), row.status) << row.kind << "/" << row.capacity;
        if (row.status == ERROR_INVALID_PARAMETER) continue;
        EXPECT_EQ(pin.capacity, 6u);
        if (row.status == 0) {
            EXPECT_STREQ(buffer, "314159");
        }
        // A refused buffer is left as it was.
        if (row.status != 0) {
            EXPECT_EQ(buffer[0], 'x');
        }
    }
    ASSERT_EQ(support_registry_delete_param(path.c_str(), nullptr), 0u);
    EXPECT_TRUE(card_.log.empty());
}

TEST_P(GemNxp, SelectionFillsBothRolesFromThirtyEightBytes) {
    for (const size_t length : {37u, 39u}) {
        card_.Answer(Repeat("01", length));
        TSupSysFlagWord_ applet{3};
        EXPECT_EQ(Call(SUPSYS_FUN_SELECT_APPLET, &applet), kMalformedAnswer) << length;
    }
    EXPECT_EQ(Last(), std::string("00A40400:") + GetParam().applet + "/256");
    card_.Answer(
        "01070001020304050607"
        "08090A0B0C0D0E0F"
        "FF05" +
        Repeat("22", 16) + "0000");
    TSupSysFlagWord_ applet{3};
    ASSERT_EQ(Call(SUPSYS_FUN_SELECT_APPLET, &applet), 0u);
    EXPECT_EQ(context_->appletIndex, 3u);
    EXPECT_EQ(card_.secure, (std::vector<int32_t>{0, 0, 0}));
    EXPECT_EQ(context_->user.coordinateLength, 32u);
    EXPECT_EQ(context_->user.kind, 0u);

    BYTE salt[16] = {};
    TRdrAuthBlock_ auth{};
    auth.kind = 0x2F;
    auth.selector = RDR_AUTH_SESPAKE_FULL;
    auth.data = salt;
    ASSERT_EQ(Call(SUPSYS_FUN_GET_AUTH_INFO, &auth), 0u);
    EXPECT_EQ(auth.identifier, 1u);
    EXPECT_EQ(auth.value, 7u);
    EXPECT_EQ(Hex(salt, 16), "000102030405060708090A0B0C0D0E0F");
    // The second role was issued without a parameter set; the folder role does not exist here.
    auth.kind = 0x10;
    EXPECT_EQ(Call(SUPSYS_FUN_GET_AUTH_INFO, &auth), kNoSespakeParams);
    auth.kind = 0x30;
    EXPECT_EQ(Call(SUPSYS_FUN_GET_AUTH_INFO, &auth), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST_P(GemNxp, PasswordFlagsFollowTheCardsDefaultBits) {
    struct Row {
        const char *answer;
        DWORD status;
        uint32_t flags;
        uint8_t pinsSet;
    } rows[] = {
        {"0000", 0, 0x00040223, kSecondPinSet | kUserPinSet},
        {"0003", 0, 0x00060623, 0},
        {"FF01", 0, 0x00040623, kSecondPinSet},
        {"0002", 0, 0x00060223, kUserPinSet},
        {"000000", kMalformedAnswer, 0x77, 0x03},
        {"00", kMalformedAnswer, 0x77, 0x03},
    };
    for (const Row &row : rows) {
        context_->pinSetFlags = 0x03;
        card_.Answer(row.answer);
        TRdrParamBlock_ param{RDR_PARAM_PASSWORD_FLAGS, 0x77};
        EXPECT_EQ(Call(SUPSYS_FUN_GET_PARAM, &param), row.status) << row.answer;
        EXPECT_EQ(param.value, row.flags) << row.answer;
        EXPECT_EQ(context_->pinSetFlags, row.pinsSet) << row.answer;
        EXPECT_EQ(Last(), "00CA0105:/256");
    }
    // The counters: exactly twelve bytes, P2 by role.
    card_.Answer(Repeat("0A", 12));
    TRdrSespakeCountersBlock_ counters{RDR_PARAM_SESPAKE_COUNTERS, 0x10, 0, 0};
    EXPECT_EQ(Call(SUPSYS_FUN_GET_PARAM, &counters), 0u);
    EXPECT_EQ(Last(), "00CA0140:/256");
    card_.Answer(Repeat("0A", 13));
    counters.kind_group = 0x20;
    EXPECT_EQ(Call(SUPSYS_FUN_GET_PARAM, &counters), kMalformedAnswer);
    EXPECT_EQ(Last(), "00CA0180:/256");
}

// Every command that needs the channel, with the header it goes with once the channel is open.
struct ChannelRow {
    const char *what;
    uint32_t id;
    std::function<void(void *)> fill;  // fills the block, in a room of 512 bytes
    const char *header;
    const char *answer;
};

std::vector<ChannelRow> ChannelRows() {
    static BYTE point[128], out[128], hash[32], parts[3][32], mac[32];
    static char folder[] = "keys";
    static char file[] = "header.key";
    return {
        {"folder create", SUPSYS_FUN_FOLDER_OPEN,
         [](void *b) {
             auto *open = static_cast<TRdrFolderOpenBlock_ *>(b);
             *open = {4, folder, {8, RDR_MODE_CREATE, {}}};
         },
         "00E00000:6B65797300", ""},
        {"set default", SUPSYS_FUN_SET_DEFAULT_FOLDER,
         [](void *b) {
             *static_cast<TSupSysNameBlock_ *>(b) = {4, folder};
         },
         "00DA01A0:6B65797300", ""},
        {"folder clear", SUPSYS_FUN_FOLDER_CLEAR, [](void *) {}, "00E40000:", ""},
        {"unlink", SUPSYS_FUN_FILE_UNLINK,
         [](void *b) {
             *static_cast<TRdrFileUnlinkBlock_ *>(b) = {10, file, 0};
         },
         "00E40100:", ""},
        {"write", SUPSYS_FUN_FILE_WRITE,
         [](void *b) {
             *static_cast<TRdrFileIoBlock_ *>(b) = {0x0102, 2, hash};
         },
         "00D00102:0000", "0002"},
        {"chsize", SUPSYS_FUN_FILE_CHSIZE, [](void *b) { static_cast<TSupSysSizeBlock_ *>(b)->size = 0x1234; },
         "000A0000:1234", ""},
        {"new key", SUPSYS_FUN_NEW_KEY,
         [](void *b) {
             auto *gen = static_cast<TRdrKeyGenBlock_ *>(b);
             gen->a2 = 1;
             gen->a11 = 0x105;
             gen->a12 = out;
             gen->a8 = hash;
             gen->a9 = 2;
         },
         "00460105:0000", nullptr},
        {"agreement", SUPSYS_FUN_DH,
         [](void *b) {
             auto *dh = static_cast<TRdrAgreementBlock_ *>(b);
             dh->a2 = 7;
             dh->a4 = point;
             dh->a5 = 0;
             dh->a10 = out;
         },
         "002A8007:00", nullptr},
        {"weak signature 1", SUPSYS_FUN_WEAK_SIGNATURE_1,
         [](void *b) {
             auto *sign = static_cast<TRdrWeakSignature1Block_ *>(b);
             sign->a2 = 0x04030201;
             sign->a3 = 0x55;
             sign->a6 = hash;
             sign->a7 = 1;
             sign->a8 = parts[0];
             sign->a10 = parts[1];
             sign->a12 = parts[2];
         },
         "002A9E9C:550102030400", "AABBCC"},
        {"weak signature 2", SUPSYS_FUN_WEAK_SIGNATURE_2,
         [](void *b) {
             auto *sign = static_cast<TRdrWeakSignature2Block_ *>(b);
             sign->a2 = 0x04030201;
             sign->a5 = 0x66;
             sign->a3 = hash;
             sign->a4 = 2;
             sign->a6 = mac;
         },
         "002A9E9D:66010203040000", "AABB"},
    };
}

TEST_P(GemNxp, ChannelCommandsStayOffTheCardWithoutTheChannel) {
    const std::string agreed = Repeat("5A", 32);
    const std::string key = Repeat("00", GetParam().offset) + Repeat("01", 64) + "09";
    for (const ChannelRow &row : ChannelRows()) {
        SCOPED_TRACE(row.what);
        alignas(8) BYTE block[512] = {};
        const std::pair<uint8_t, DWORD> states[] = {{0, RDR_REQ_CHANGE_ALL_PASSWORDS},
                                                    {kSecondPinSet | kUserPinSet, RDR_REQ_AUTH_USER}};
        context_->channelState = 0;
        for (const auto &[pins, status] : states) {
            context_->pinSetFlags = pins;
            row.fill(block);
            EXPECT_EQ(Call(row.id, block), status);
        }
        EXPECT_TRUE(card_.log.empty());
        context_->channelState = 1;
        const std::string answer = row.answer != nullptr ? row.answer : row.id == SUPSYS_FUN_DH ? agreed : key;
        card_.Answer(answer);
        if (row.id == SUPSYS_FUN_FOLDER_OPEN) card_.Answer("");
        row.fill(block);
        EXPECT_EQ(Call(row.id, block), 0u);
        ASSERT_FALSE(card_.log.empty());
        const std::string sent = card_.log.front();
        EXPECT_EQ(sent.substr(0, sent.rfind('/')), row.header);
        EXPECT_EQ(card_.secure.front(), 1);
        // A folder is selected plain after it is made.
        if (row.id == SUPSYS_FUN_FOLDER_OPEN) {
            EXPECT_EQ(Last(), "00A40100:6B65797300/0");
            EXPECT_EQ(card_.secure.back(), 0);
        }
        card_.log.clear();
        card_.secure.clear();
    }
}

TEST_P(GemNxp, SetAuthInfoSendsEveryPartUnderTheChannelAndMarksThePinSet) {
    Select();
    BYTE salt[16], point[128];
    for (int i = 0; i < 16; ++i) salt[i] = static_cast<BYTE>(i);
    memset(point, 0xAA, 64);
    memset(point + 64, 0xBB, 64);
    TRdrAuthBlock_ auth{};
    auth.kind = 0x20;
    auth.selector = 2;  // the flags do not narrow what is sent
    auth.identifier = 8;
    auth.data = salt;
    auth.value = 4;
    auth.last.pointer = point;
    // Before the channel: the role's login, nothing sent.
    EXPECT_EQ(Call(SUPSYS_FUN_SET_AUTH_INFO, &auth), RDR_REQ_AUTH_USER);
    auth.kind = 0x10;
    EXPECT_EQ(Call(SUPSYS_FUN_SET_AUTH_INFO, &auth), RDR_REQ_AUTH_ADMIN);
    EXPECT_TRUE(card_.log.empty());

    context_->channelState = 1;
    context_->pinSetFlags = 0;
    auth.kind = 0x20;
    ASSERT_EQ(Call(SUPSYS_FUN_SET_AUTH_INFO, &auth), 0u);
    EXPECT_EQ(Last(), "00240105:0804" + Hex(salt, 16) + Repeat("AA", 64) + Repeat("BB", 64) + "/0");
    EXPECT_EQ(card_.secure.back(), 1);
    EXPECT_EQ(context_->pinSetFlags, kUserPinSet);
    EXPECT_EQ(context_->user.paramSet, 8u);
    EXPECT_EQ(context_->user.coordinateLength, 64u);
    EXPECT_EQ(context_->user.saltPoint, 4u);
    auth.kind = 0x1A;
    auth.identifier = 2;
    ASSERT_EQ(Call(SUPSYS_FUN_SET_AUTH_INFO, &auth), 0u);
    EXPECT_EQ(Last(), "00240124:0204" + Hex(salt, 16) + Repeat("AA", 32) + Repeat("BB", 32) + "/0");
    EXPECT_EQ(context_->pinSetFlags, kUserPinSet | kSecondPinSet);
    // A refusal leaves the flags and the block.
    context_->pinSetFlags = 0;
    card_.Answer("", 0x6982);
    EXPECT_EQ(Call(SUPSYS_FUN_SET_AUTH_INFO, &auth), SCARD_W_SECURITY_VIOLATION);
    EXPECT_EQ(context_->pinSetFlags, 0);
    auth.kind = 0x30;
    EXPECT_EQ(Call(SUPSYS_FUN_SET_AUTH_INFO, &auth), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST_P(GemNxp, SespakeStepsTakeThePointAfterTheFamilysOffset) {
    Select();
    const uint64_t offset = GetParam().offset;
    BYTE host[128], card[128] = {}, mac[32], cardMac[32] = {};
    memset(host, 0x11, 32);
    memset(host + 64, 0x22, 32);
    memset(mac, 0x33, sizeof mac);
    TRdrSespakeFirstBlock_ first{0x20, 0x04030201, 1, reinterpret_cast<uintptr_t>(host),
                                 reinterpret_cast<uintptr_t>(card)};
    // One byte too few and too many for L = 32.
    for (const uint64_t length : {63 + offset, 65 + offset}) {
        card_.Answer(Repeat("00", length));
        EXPECT_EQ(Call(SUPSYS_FUN_AUTH_CHALLENGE, &first), kMalformedAnswer) << length;
    }
    card_.Answer(Repeat("EE", offset) + Repeat("AA", 32) + Repeat("BB", 32));
    ASSERT_EQ(Call(SUPSYS_FUN_AUTH_CHALLENGE, &first), 0u);
    EXPECT_EQ(Last(), "00804001:01020304" + Repeat("11", 32) + Repeat("22", 32) + "/256");
    EXPECT_EQ(Hex(card, 32), Repeat("AA", 32));
    EXPECT_EQ(Hex(card + 64, 32), Repeat("BB", 32));

    TRdrSespakeSecondBlock_ second{0x20, 0x04030201, 2, mac, cardMac};
    card_.Answer(Repeat("44", 31));
    EXPECT_EQ(Call(SUPSYS_FUN_AUTH_CHALLENGE, &second), kMalformedAnswer);
    card_.Answer(Repeat("44", 32));
    context_->channelRole = 0;
    ASSERT_EQ(Call(SUPSYS_FUN_AUTH_CHALLENGE, &second), 0u);
    EXPECT_EQ(Last(), "00805000:01020304" + Repeat("33", 32) + "/256");
    EXPECT_EQ(Hex(cardMac, 32), Repeat("44", 32));
    EXPECT_EQ(context_->channelRole, 0x20u);
    EXPECT_EQ(card_.secure, std::vector<int32_t>(card_.log.size(), 0));

    // The second role: P1 60 and 70, 64-byte coordinates.
    memset(host, 0x11, sizeof host);
    first.kind = 0x10;
    card_.Answer(Repeat("EE", offset) + Repeat("AA", 128));
    ASSERT_EQ(Call(SUPSYS_FUN_AUTH_CHALLENGE, &first), 0u);
    EXPECT_EQ(Last().substr(0, 17), "00806001:01020304");
    second.kind = 0x10;
    card_.Answer(Repeat("44", 32));
    ASSERT_EQ(Call(SUPSYS_FUN_AUTH_CHALLENGE, &second), 0u);
    EXPECT_EQ(Last().substr(0, 9), "00807000:");

    const size_t sent = card_.log.size();
    first.kind = 0x30;
    EXPECT_EQ(Call(SUPSYS_FUN_AUTH_CHALLENGE, &first), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    second.kind = 0x30;
    EXPECT_EQ(Call(SUPSYS_FUN_AUTH_CHALLENGE, &second), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(context_->channelRole, 0x30u);
    first.kind = 0x20;
    first.step = 3;
    EXPECT_EQ(Call(SUPSYS_FUN_AUTH_CHALLENGE, &first), static_cast<DWORD>(ERROR_BAD_ARGUMENTS));
    // An open channel is dropped before a new exchange.
    first.step = 1;
    context_->channelState = 1;
    EXPECT_EQ(Call(SUPSYS_FUN_AUTH_CHALLENGE, &first), RDR_REQ_DROP_SM);
    EXPECT_EQ(card_.log.size(), sent);
}

TEST_P(GemNxp, KeysAndAgreementAnswersHaveExactLengths) {
    context_->channelState = 1;
    const uint64_t offset = GetParam().offset;
    BYTE point[128] = {}, data[4] = {1, 2, 3, 4};
    TRdrKeyGenBlock_ gen{};
    gen.a2 = 9;
    gen.a11 = 0x0203;
    gen.a12 = point;
    gen.a8 = data;
    gen.a9 = 4;
    // Curve 9 has 64-byte coordinates: 2L + 1 + offset bytes (129 on NXP, 130 on Gemalto).
    for (const uint64_t length : {128 + offset, 130 + offset}) {
        card_.Answer(Repeat("00", length));
        EXPECT_EQ(Call(SUPSYS_FUN_NEW_KEY, &gen), kMalformedAnswer) << length;
    }
    card_.Answer(Repeat("EE", offset) + Repeat("AA", 64) + Repeat("BB", 64) + "07");
    ASSERT_EQ(Call(SUPSYS_FUN_NEW_KEY, &gen), 0u);
    EXPECT_EQ(Last(), "00460903:01020304/256");
    EXPECT_EQ(Hex(point, 128), Repeat("AA", 64) + Repeat("BB", 64));
    EXPECT_EQ(gen.a11, 7u);

    BYTE ukm[8], peer[128], agreed[64] = {};
    memset(ukm, 0x0C, sizeof ukm);
    memset(peer, 0xDD, sizeof peer);
    TRdrAgreementBlock_ dh{};
    dh.a2 = 2;
    dh.a4 = peer;
    dh.a5 = 32;
    dh.a6 = ukm;
    dh.a7 = 8;
    dh.a10 = agreed;
    dh.a11 = 64;
    for (const size_t length : {31u, 33u, 64u}) {
        card_.Answer(Repeat("5A", length));
        EXPECT_EQ(Call(SUPSYS_FUN_DH, &dh), kMalformedAnswer) << length;
    }
    card_.Answer(Repeat("5A", 32));
    ASSERT_EQ(Call(SUPSYS_FUN_DH, &dh), 0u);
    EXPECT_EQ(Last(), "002A8002:08" + Repeat("0C", 8) + Repeat("DD", 64) + "/256");
    EXPECT_EQ(Hex(agreed, 33), Repeat("5A", 32) + "00");
    EXPECT_EQ(dh.a11, 64u);

    BYTE hash[32], parts[3][32];
    memset(hash, 0x48, sizeof hash);
    TRdrWeakSignature1Block_ weak{};
    weak.a6 = hash;
    weak.a7 = 32;
    weak.a8 = parts[0];
    weak.a10 = parts[1];
    weak.a12 = parts[2];
    card_.Answer(Repeat("01", 95));
    EXPECT_EQ(Call(SUPSYS_FUN_WEAK_SIGNATURE_1, &weak), kMalformedAnswer);
    card_.Answer(Repeat("01", 32) + Repeat("02", 32) + Repeat("03", 32));
    ASSERT_EQ(Call(SUPSYS_FUN_WEAK_SIGNATURE_1, &weak), 0u);
    EXPECT_EQ(Hex(parts[2], 32), Repeat("03", 32));
    EXPECT_EQ(weak.a13, 32u);
    TRdrWeakSignature2Block_ weak2{};
    weak2.a3 = hash;
    weak2.a4 = 32;
    weak2.a6 = parts[0];
    card_.Answer(Repeat("01", 33));
    EXPECT_EQ(Call(SUPSYS_FUN_WEAK_SIGNATURE_2, &weak2), kMalformedAnswer);
}

TEST_P(GemNxp, UniqueNameIsTheFamilysPrefixAndEightBytes) {
    TSupSysStringBlock_ text{0, nullptr};
    EXPECT_EQ(Call(SUPSYS_FUN_UNIQUE_GET, &text), 0u);
    EXPECT_EQ(text.length, 23u);
    char name[32] = {};
    text = {22, name};
    EXPECT_EQ(Call(SUPSYS_FUN_UNIQUE_GET, &text), static_cast<DWORD>(ERROR_MORE_DATA));
    EXPECT_EQ(text.length, 23u);
    EXPECT_TRUE(card_.log.empty());
    for (const char *answer : {"01020304050607", "010203040506070809"}) {
        card_.Answer(answer);
        text = {23, name};
        EXPECT_EQ(Call(SUPSYS_FUN_UNIQUE_GET, &text), kMalformedAnswer) << answer;
    }
    card_.Answer("0102030405A6B7C8");
    text = {23, name};
    ASSERT_EQ(Call(SUPSYS_FUN_UNIQUE_GET, &text), 0u);
    EXPECT_EQ(Last(), "00CA9F00:/256");
    EXPECT_EQ(std::string(name), std::string(GetParam().uniquePrefix) + "0102030405A6B7C8");
    EXPECT_EQ(text.length, 23u);
}

TEST_P(GemNxp, OnlyTheKeyFileOpensAndItsIoGoesInChecked200ByteSteps) {
    struct Open {
        const char *name;
        uint64_t given;
        const char *answer;
        DWORD status;
        int64_t size;
    } opens[] = {
        {"name.key", 8, nullptr, ERROR_INVALID_PARAMETER, 0},
        {"header.key", 0, nullptr, ERROR_INVALID_PARAMETER, 0},
        {"header.ke", 9, nullptr, ERROR_INVALID_PARAMETER, 0},
        {"header.key", 10, "0123", 0, 0x123},
        {"header.key", 40, "FFFF", 0, -1},
        {"header.key", 10, "012345", kMalformedAnswer, -1},
    };
    for (const Open &open : opens) {
        card_.log.clear();
        if (open.answer != nullptr) card_.Answer(open.answer);
        TRdrFileOpenBlock_ block{{8, RDR_MODE_READ, {}}, open.given, open.name, 0};
        EXPECT_EQ(Call(SUPSYS_FUN_FILE_OPEN, &block), open.status) << open.name;
        EXPECT_EQ(card_.log.size(), open.answer != nullptr ? 1u : 0u) << open.name;
        if (open.answer != nullptr) {
            EXPECT_EQ(Last(), "00A40200:/256");
        }
        TSupSysSizeBlock_ size{};
        EXPECT_EQ(Call(SUPSYS_FUN_FILE_SIZE, &size), 0u);
        EXPECT_EQ(static_cast<int64_t>(size.size), open.size);
    }

    BYTE buffer[300] = {};
    struct Read {
        uint64_t offset, length;
        size_t answered;
        DWORD status;
        uint64_t left;
        const char *sent;
    } reads[] = {
        {0x8000, 10, 0, ERROR_INVALID_PARAMETER, 10, nullptr},
        {0x7FFF, 300, 200, 0, 100, "00B07FFF:/200"},
        {2, 10, 10, 0, 0, "00B00002:/10"},
        {2, 10, 9, kMalformedAnswer, 10, "00B00002:/10"},
        {2, 10, 11, kMalformedAnswer, 10, "00B00002:/10"},
    };
    for (const Read &read : reads) {
        card_.log.clear();
        if (read.sent != nullptr) card_.Answer(Repeat("61", read.answered));
        TRdrFileIoBlock_ io{read.offset, read.length, buffer};
        EXPECT_EQ(Call(SUPSYS_FUN_FILE_READ, &io), read.status) << read.offset << "/" << read.answered;
        EXPECT_EQ(io.length, read.left);
        EXPECT_EQ(Last(), read.sent != nullptr ? read.sent : "");
        if (read.sent != nullptr) {
            EXPECT_EQ(card_.secure.back(), 0);
        }
    }

    context_->channelState = 1;
    memset(buffer, 0, sizeof buffer);
    struct Write {
        uint64_t length;
        const char *answer;
        DWORD status;
        uint64_t left;
    } writes[] = {
        {300, "00C8", 0, 100}, {5, "0003", 0, 2}, {5, "0006", kMalformedAnswer, 5}, {5, "03", kMalformedAnswer, 5}};
    for (const Write &write : writes) {
        card_.Answer(write.answer);
        TRdrFileIoBlock_ io{0x10, write.length, buffer};
        EXPECT_EQ(Call(SUPSYS_FUN_FILE_WRITE, &io), write.status) << write.answer;
        EXPECT_EQ(io.length, write.left) << write.answer;
        EXPECT_EQ(Last(), "00D00010:" + Repeat("00", std::min<uint64_t>(write.length, 200)) + "/256");
    }
    TRdrFileUnlinkBlock_ unlink{8, "name.key", 0};
    EXPECT_EQ(Call(SUPSYS_FUN_FILE_UNLINK, &unlink), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST_P(GemNxp, FoldersAreNamedWithTheirZeroByte) {
    // Enumeration ends at a failure, at an empty answer or at one of 256 bytes.
    const std::vector<std::vector<const char *>> lists = {{"41", "4243", ""}, {"41", nullptr}, {"41", "257"}};
    const std::vector<std::vector<std::string>> names = {{"A", "BC"}, {"A"}, {"A"}};
    for (size_t i = 0; i < lists.size(); ++i) {
        card_.log.clear();
        for (const char *answer : lists[i]) {
            if (answer == nullptr)
                card_.Answer("", 0x6A82);
            else if (std::string(answer) == "257")
                card_.Answer(Repeat("41", 256));
            else
                card_.Answer(answer);
        }
        TRdrFolderEnum_ enumeration{};
        ASSERT_EQ(Call(SUPSYS_FUN_FOLDER_ENUM_OPEN, &enumeration), 0u);
        EXPECT_EQ(enumeration.name_capacity, 256u);
        EXPECT_EQ(card_.log.front(), "00A40000:/256");
        EXPECT_EQ(card_.log.size(), lists[i].size());
        ASSERT_EQ(context_->folderCount, names[i].size());
        for (size_t n = 0; n < names[i].size(); ++n) EXPECT_EQ(context_->folderNames[n], names[i][n]);
    }

    const std::string longName(256, 'n');
    card_.log.clear();
    TRdrFolderOpenBlock_ open{256, longName.c_str(), {8, 0, {}}};
    EXPECT_EQ(Call(SUPSYS_FUN_FOLDER_OPEN, &open), SCARD_E_CARD_UNSUPPORTED);
    open = {0, "", {8, 0, {}}};
    EXPECT_EQ(Call(SUPSYS_FUN_FOLDER_OPEN, &open), 0u);
    EXPECT_TRUE(card_.log.empty());
    open = {4, "keys", {8, 0, {}}};
    card_.Answer("", 0x6A82);
    EXPECT_EQ(Call(SUPSYS_FUN_FOLDER_OPEN, &open), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(Last(), "00A40100:6B65797300/0");
    // A card error on creation reads as a carrier that cannot hold the folder; other refusals stay.
    context_->channelState = 1;
    open.mode.mode = RDR_MODE_CREATE;
    const std::pair<uint16_t, DWORD> creations[] = {
        {0x6E00, SCARD_E_CARD_UNSUPPORTED}, {0x6A89, NTE_EXISTS}, {0x6A84, NTE_TOKEN_KEYSET_STORAGE_FULL}};
    for (const auto &[status, result] : creations) {
        card_.log.clear();
        card_.Answer("", status);
        EXPECT_EQ(Call(SUPSYS_FUN_FOLDER_OPEN, &open), result) << std::hex << status;
        EXPECT_EQ(card_.log.size(), 1u);
    }

    char name[300] = {};
    TSupSysStringBlock_ text{0, nullptr};
    EXPECT_EQ(Call(SUPSYS_FUN_GET_DEFAULT_FOLDER, &text), 0u);
    EXPECT_EQ(text.length, 260u);
    struct Default {
        std::string answer;
        uint64_t room;
        DWORD status;
    } defaults[] = {{"6B657973", 260, 0},
                    {"6B657973", 3, kMalformedAnswer},
                    {"", 260, kMalformedAnswer},
                    {Repeat("41", 255), 260, 0}};
    for (const Default &row : defaults) {
        card_.Answer(row.answer);
        text = {row.room, name};
        EXPECT_EQ(Call(SUPSYS_FUN_GET_DEFAULT_FOLDER, &text), row.status) << row.answer.size();
        if (row.status == 0) {
            EXPECT_EQ(text.length, row.answer.size() / 2);
        }
        EXPECT_EQ(Last(), "00CA01A0:/256");
    }
    EXPECT_EQ(std::string(name), std::string(255, 'A'));
}

INSTANTIATE_TEST_SUITE_P(Families, GemNxp, ::testing::ValuesIn(kFamilies),
                         [](const auto &info) { return std::string(info.param.nickname); });

}  // namespace
}  // namespace zt::fkc
