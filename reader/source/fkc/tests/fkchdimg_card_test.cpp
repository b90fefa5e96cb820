// The fkchdimg module against the simulator's FKC emulator card, over a link that hands APDUs to the card as the
// PC/SC transport would: the module's commands must be ones the card understands, and the card's answers ones
// the module accepts.
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cardsim/card_crypto.h"
#include "cardsim/fkc_card.h"
#include "fkc/fkc_cards.h"
#include "fkc_common.h"
#include "fkchdimg_call.h"
#include "simulated_link.h"
#include "support/registry.h"
#include "test_tree.h"

namespace zt::fkc {
namespace {

const bool emulatorOwnTree = test_tree::use_own_tree();

// A T=1 card (TD1 81, TD2 01): no answer waits behind 61xx.
const cardsim::Bytes kAtr = {0x3B, 0x80, 0x81, 0x01, 0x00};

class FkchdimgOnTheEmulator : public ::testing::Test {
protected:
    void SetUp() override {
        link_.card = cardsim::MakeFkcCard(setup_, applet_);
        TSupSysRegisterBlock_ registration{};
        ASSERT_EQ(Call(SUPSYS_FUN_REGISTER, &registration, nullptr), 0u);
        context_ = registration.handler_context;
        TReaderTransport_ transport{};
        transport.SendSimpleAPDU = SimulatedLink::Send;
        transport.reader = reinterpret_cast<TPCSCContext_ *>(&link_);
        transport.carrier_count = 1;
        ASSERT_EQ(Call(SUPSYS_FUN_CONNECT_CARRIER_MODULE, &transport), 0u);
        ASSERT_EQ(support_registry_put_long("\\config\\KeyCarriers\\fkchdimg\\Default\\02\\Auth_type", 2), 0u);
        TSupSysFlagWord_ applet{1};
        ASSERT_EQ(Call(SUPSYS_FUN_SELECT_APPLET, &applet), 0u);
    }
    void TearDown() override { Call(SUPSYS_FUN_UNREGISTER, nullptr); }

    DWORD Call(uint32_t id, void *block) { return Call(id, block, context_); }
    static DWORD Call(uint32_t id, void *block, void *context) { return CallFkchdimg(id, block, context); }
    DWORD Login(const char *pin, uint32_t role = cardsim::kFkcUserRole) {
        TRdrLoginBlock_ login{role, strlen(pin), pin, 0};
        const DWORD status = Call(SUPSYS_FUN_LOGIN, &login);
        lastTries_ = login.word;
        return status;
    }
    DWORD OpenFolder(const char *name, uint8_t mode) {
        TRdrFolderOpenBlock_ open{strlen(name), name, {8, mode, {}}};
        return Call(SUPSYS_FUN_FOLDER_OPEN, &open);
    }

    cardsim::FkcSetup setup_{kAtr};
    std::shared_ptr<cardsim::FkcApplet> applet_ = std::make_shared<cardsim::FkcApplet>();
    SimulatedLink link_;
    void *context_ = nullptr;
    uint32_t lastTries_ = 0;
};

TEST_F(FkchdimgOnTheEmulator, ThePinAppletsAuthBlocksAndTriesComeFromTheCard) {
    const TFkcContext_ &c = *static_cast<TFkcContext_ *>(context_);
    EXPECT_EQ(c.user.kind, kKindPin);
    EXPECT_EQ(c.user.first, setup_.longestPin);
    EXPECT_EQ(c.folder.second, setup_.shortestPin);
    EXPECT_EQ(Login("00000000"), static_cast<DWORD>(SCARD_W_WRONG_CHV));
    EXPECT_EQ(lastTries_, 2u);
    EXPECT_EQ(Login("12345678"), 0u);
    EXPECT_EQ(applet_->triesLeft[cardsim::kFkcUserRole], 3u);
    for (uint32_t left : {2u, 1u}) {
        EXPECT_EQ(Login("1"), static_cast<DWORD>(SCARD_W_WRONG_CHV));
        EXPECT_EQ(lastTries_, left);
    }
    EXPECT_EQ(Login("1"), static_cast<DWORD>(SCARD_W_CHV_BLOCKED));
    EXPECT_EQ(Login("12345678"), static_cast<DWORD>(SCARD_W_CHV_BLOCKED));
}

// A changed PIN holds; the second PIN resets the user's tries and restores the user's first PIN, after which the
// module has selected the applet afresh (nobody is logged in).
TEST_F(FkchdimgOnTheEmulator, PinsChangeResetAndRestoreOnTheCard) {
    // The carrier layer's order: the PIN to set first, the authorising (current) PIN second.
    TRdrChangeBlock_ change{cardsim::kFkcUserRole | 0x0F, 6, "654321", cardsim::kFkcUserRole, 8, "12345678"};
    EXPECT_EQ(Call(SUPSYS_FUN_CHANGE_PIN, &change), static_cast<DWORD>(SCARD_W_SECURITY_VIOLATION));
    ASSERT_EQ(Login("12345678"), 0u);
    ASSERT_EQ(Call(SUPSYS_FUN_CHANGE_PIN, &change), 0u);
    EXPECT_EQ(Login("12345678"), static_cast<DWORD>(SCARD_W_WRONG_CHV));
    EXPECT_EQ(Login("1"), static_cast<DWORD>(SCARD_W_WRONG_CHV));
    EXPECT_EQ(lastTries_, 1u);

    TSupSysFlagWord_ role{cardsim::kFkcUserRole};
    EXPECT_EQ(Call(SUPSYS_FUN_CLEAR_TRIES, &role), static_cast<DWORD>(SCARD_W_SECURITY_VIOLATION));
    ASSERT_EQ(Login("87654321", cardsim::kFkcSecondRole), 0u);
    ASSERT_EQ(Call(SUPSYS_FUN_CLEAR_TRIES, &role), 0u);
    EXPECT_EQ(applet_->triesLeft[cardsim::kFkcUserRole], setup_.tries);
    ASSERT_EQ(Call(SUPSYS_FUN_RESET_DEFAULT_PIN, nullptr), 0u);
    EXPECT_EQ(applet_->pins[cardsim::kFkcUserRole], setup_.userPin);
    EXPECT_EQ(OpenFolder("AFTER", RDR_MODE_CREATE), static_cast<DWORD>(RDR_REQ_AUTH_USER));
    EXPECT_EQ(Login("654321"), static_cast<DWORD>(SCARD_W_WRONG_CHV));
    EXPECT_EQ(Login("12345678"), 0u);
}

// The card's names: its unique name, the user's first PIN and the default folder it keeps.
TEST_F(FkchdimgOnTheEmulator, TheCardNamesItselfAndKeepsTheDefaultFolder) {
    char text[64] = {};
    TSupSysStringBlock_ unique{sizeof text - 1, text};
    ASSERT_EQ(Call(SUPSYS_FUN_UNIQUE_GET, &unique), 0u);
    EXPECT_STREQ(text, setup_.unique.c_str());
    TRdrDefaultPasswordBlock_ password{RDR_PARAM_DEFAULT_PASSWORD_INTO, text, sizeof text - 1, cardsim::kFkcUserRole};
    ASSERT_EQ(Call(SUPSYS_FUN_GET_PARAM, &password), 0u);
    EXPECT_STREQ(text, setup_.userPin.c_str());

    TSupSysNameBlock_ name{5, "KEYS7"};
    EXPECT_EQ(Call(SUPSYS_FUN_SET_DEFAULT_FOLDER, &name), static_cast<DWORD>(RDR_REQ_AUTH_USER));
    ASSERT_EQ(Login("12345678"), 0u);
    ASSERT_EQ(Call(SUPSYS_FUN_SET_DEFAULT_FOLDER, &name), 0u);
    TSupSysStringBlock_ folder{sizeof text, text};
    ASSERT_EQ(Call(SUPSYS_FUN_GET_DEFAULT_FOLDER, &folder), 0u);
    EXPECT_STREQ(text, "KEYS7");
    // The carrier's flags come from the card's words; what the emulator does not play (a PIN applet's SESPAKE
    // counters) is refused as unsupported, not as a lost applet.
    TRdrParamBlock_ flags{RDR_PARAM_UNIVERSAL_FLAGS, 0};
    ASSERT_EQ(Call(SUPSYS_FUN_GET_PARAM, &flags), 0u);
    EXPECT_EQ(flags.value, 0x0Fu);
    TRdrSespakeCountersBlock_ counters{RDR_PARAM_SESPAKE_COUNTERS, cardsim::kFkcUserRole, 0, 0};
    EXPECT_EQ(Call(SUPSYS_FUN_GET_PARAM, &counters), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
}

TEST_F(FkchdimgOnTheEmulator, FoldersAndFilesLiveOnTheCardBehindTheUserPin) {
    EXPECT_EQ(OpenFolder("KEYS1", RDR_MODE_CREATE), static_cast<DWORD>(RDR_REQ_AUTH_USER));
    ASSERT_EQ(Login("12345678"), 0u);
    ASSERT_EQ(OpenFolder("KEYS1", RDR_MODE_CREATE), 0u);
    ASSERT_EQ(OpenFolder("KEYS2", RDR_MODE_CREATE), 0u);
    EXPECT_EQ(OpenFolder("KEYS2", RDR_MODE_CREATE), static_cast<DWORD>(NTE_EXISTS));
    EXPECT_EQ(OpenFolder("NONE", 0), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));

    TRdrFolderEnum_ enumeration{};
    ASSERT_EQ(Call(SUPSYS_FUN_FOLDER_ENUM_OPEN, &enumeration), 0u);
    char name[257];
    enumeration.name = name;
    std::vector<std::string> names;
    for (enumeration.name_capacity = 256; Call(SUPSYS_FUN_FOLDER_ENUM_NEXT, &enumeration) == 0;
         enumeration.name_capacity = 256)
        names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"KEYS1", "KEYS2"}));
    EXPECT_EQ(Call(SUPSYS_FUN_FOLDER_ENUM_CLOSE, &enumeration), 0u);
    enumeration = {};
    char stem[] = "KEYS";
    enumeration.prefix = stem;
    enumeration.flags = 1;
    ASSERT_EQ(Call(SUPSYS_FUN_FOLDER_ENUM_OPEN, &enumeration), 0u);
    EXPECT_STREQ(static_cast<TFkcContext_ *>(context_)->folderNames[0], "KEYS0");
    Call(SUPSYS_FUN_FOLDER_ENUM_CLOSE, &enumeration);

    ASSERT_EQ(OpenFolder("KEYS1", 0), 0u);
    char file[] = "header.key";
    TRdrFileOpenBlock_ open{{8, RDR_MODE_READ | RDR_MODE_WRITE | RDR_MODE_CREATE, {}}, strlen(file), file, 0};
    ASSERT_EQ(Call(SUPSYS_FUN_FILE_OPEN, &open), 0u);
    // 300 bytes go in two writes; the module moves at most 200 per command.
    std::vector<BYTE> contents(300);
    for (size_t i = 0; i < contents.size(); ++i) contents[i] = static_cast<BYTE>(i * 7);
    for (uint64_t at = 0; at < contents.size();) {
        TRdrFileIoBlock_ io{at, contents.size() - at, contents.data() + at};
        ASSERT_EQ(Call(SUPSYS_FUN_FILE_WRITE, &io), 0u);
        at = contents.size() - io.length;
    }
    EXPECT_EQ(applet_->folders["KEYS1"]["header.key"], contents);
    open.mode.mode = RDR_MODE_READ;
    ASSERT_EQ(Call(SUPSYS_FUN_FILE_OPEN, &open), 0u);
    TSupSysSizeBlock_ size{};
    ASSERT_EQ(Call(SUPSYS_FUN_FILE_SIZE, &size), 0u);
    EXPECT_EQ(size.size, 300u);
    std::vector<BYTE> back(300);
    for (uint64_t at = 0; at < back.size();) {
        TRdrFileIoBlock_ io{at, back.size() - at, back.data() + at};
        ASSERT_EQ(Call(SUPSYS_FUN_FILE_READ, &io), 0u);
        at = back.size() - io.length;
    }
    EXPECT_EQ(back, contents);
    size.size = 10;
    EXPECT_EQ(Call(SUPSYS_FUN_FILE_CHSIZE, &size), 0u);
    EXPECT_EQ(applet_->folders["KEYS1"]["header.key"].size(), 10u);

    TRdrFileUnlinkBlock_ unlink{strlen(file), file, 0};
    EXPECT_EQ(Call(SUPSYS_FUN_FILE_UNLINK, &unlink), 0u);
    EXPECT_EQ(applet_->folders["KEYS1"].count("header.key"), 0u);
    EXPECT_EQ(Call(SUPSYS_FUN_FILE_UNLINK, &unlink), 0u);  // a missing file is gone already
    ASSERT_EQ(Call(SUPSYS_FUN_FILE_OPEN, &open), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

// Keys made on the card sign hashes that the simulator's OpenSSL side verifies under the point NEW_KEY gave.
TEST_F(FkchdimgOnTheEmulator, KeysMadeOnTheCardSignUnderTheirPublicPoint) {
    struct Row {
        uint32_t curveId, generation, algId;
        size_t length;
    } rows[] = {
        {4, 2, CALG_GR3410EL_12_256, 32},
        {2, 1, CALG_GR3410EL, 32},
        {9, 2, CALG_GR3410EL_12_512, 64},
    };
    TRdrKeyGenBlock_ gen{};
    BYTE point[128] = {};
    gen.a12 = point;
    gen.a2 = 4;
    EXPECT_EQ(Call(SUPSYS_FUN_NEW_KEY, &gen), static_cast<DWORD>(RDR_REQ_AUTH_USER));
    ASSERT_EQ(Login("12345678"), 0u);
    for (const Row &row : rows) {
        SCOPED_TRACE(row.curveId);
        gen = {};
        gen.a2 = row.curveId;
        gen.a4 = row.generation;
        gen.a5 = 2;
        gen.a7 = row.algId;
        gen.a12 = point;
        ASSERT_EQ(Call(SUPSYS_FUN_NEW_KEY, &gen), 0u);
        ASSERT_EQ(applet_->keys[""].count(static_cast<uint8_t>(gen.a11)), 1u);
        const cardsim::FkcKey &key = applet_->keys[""][static_cast<uint8_t>(gen.a11)];
        cardsim::Bytes given(point, point + row.length);
        given.insert(given.end(), point + 64, point + 64 + row.length);
        EXPECT_EQ(given, key.point);

        std::vector<BYTE> hash(row.length, 0x5C), r(row.length), s(row.length);
        TRdrSignatureBlock_ sign{};
        sign.a2 = gen.a11;
        sign.a3 = 1;
        sign.a5 = hash.data();
        sign.a6 = hash.size();
        sign.a7 = r.data();
        sign.a9 = s.data();
        ASSERT_EQ(Call(SUPSYS_FUN_SIGNATURE, &sign), 0u);
        EXPECT_EQ(sign.a8, row.length);
        EXPECT_TRUE(cardsim::crypto::Verify(key.type, key.oid, key.point, hash, r, s));
        hash[0] ^= 1;
        EXPECT_FALSE(cardsim::crypto::Verify(key.type, key.oid, key.point, hash, r, s));
    }
    TRdrSignatureBlock_ sign{};
    std::vector<BYTE> hash(32), half(32);
    sign.a2 = 9;
    sign.a5 = hash.data();
    sign.a6 = hash.size();
    sign.a7 = sign.a9 = half.data();
    EXPECT_EQ(Call(SUPSYS_FUN_SIGNATURE, &sign), static_cast<DWORD>(NTE_NO_KEY));
}

// A key loaded in two steps as the host masks it (the first share less the second, word by word) is the key the
// card then holds: its point is the key's own and its signatures verify under it. A second step without a first is
// refused, and so is loading before the user's PIN.
// The weak signatures reach the card with the key's index and the parameters where the card looks for them, and
// the card's answer comes back split as the carrier layer reads it; a short answer is refused, never read past.
TEST_F(FkchdimgOnTheEmulator, WeakSignaturesCarryTheKeyAndSplitTheCardsAnswer) {
    ASSERT_EQ(Login("12345678"), 0u);
    TRdrKeyGenBlock_ gen{};
    BYTE point[128] = {};
    gen.a2 = 4;
    gen.a4 = 2;
    gen.a5 = 2;
    gen.a7 = CALG_GR3410EL_12_256;
    gen.a12 = point;
    ASSERT_EQ(Call(SUPSYS_FUN_NEW_KEY, &gen), 0u);

    const cardsim::Bytes input = {0xA1, 0xA2, 0xA3, 0xA4};
    const cardsim::Bytes three = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    BYTE first[4] = {}, second[4] = {}, third[4] = {};
    TRdrWeakSignature1Block_ weak1{};
    weak1.a2 = gen.a11;
    weak1.a3 = 0x31;
    weak1.a4 = 0x42;
    weak1.a6 = const_cast<BYTE *>(input.data());
    weak1.a7 = input.size();
    weak1.a8 = first;
    weak1.a10 = second;
    weak1.a12 = third;
    EXPECT_EQ(Call(SUPSYS_FUN_WEAK_SIGNATURE_1, &weak1), static_cast<DWORD>(ERROR_NOT_SUPPORTED));  // nothing scripted
    applet_->weakAnswers[0x9C] = three;
    ASSERT_EQ(Call(SUPSYS_FUN_WEAK_SIGNATURE_1, &weak1), 0u);
    cardsim::Bytes asked = {static_cast<BYTE>(gen.a11), 0, 0, 0, 0x42, 0x31};
    asked.insert(asked.end(), input.begin(), input.end());
    EXPECT_EQ(applet_->weakAsked[0x9C], asked);
    EXPECT_EQ(cardsim::Bytes(first, first + 4), cardsim::Bytes(three.begin(), three.begin() + 4));
    EXPECT_EQ(cardsim::Bytes(third, third + 4), cardsim::Bytes(three.begin() + 8, three.end()));
    EXPECT_EQ(second[0], 5);
    EXPECT_EQ(weak1.a9 + weak1.a11 + weak1.a13, 12u);

    BYTE result[4] = {};
    TRdrWeakSignature2Block_ weak2{};
    weak2.a2 = gen.a11;
    weak2.a3 = const_cast<BYTE *>(input.data());
    weak2.a4 = input.size();
    weak2.a6 = result;
    applet_->weakAnswers[0x9D] = {9, 8, 7, 6, 5};
    ASSERT_EQ(Call(SUPSYS_FUN_WEAK_SIGNATURE_2, &weak2), 0u);
    EXPECT_EQ(cardsim::Bytes(result, result + 4), (cardsim::Bytes{9, 8, 7, 6}));
    EXPECT_EQ(weak2.a7, 4u);

    applet_->weakAnswers[0x9C].pop_back();
    applet_->weakAnswers[0x9D] = {9, 8, 7};
    EXPECT_EQ(Call(SUPSYS_FUN_WEAK_SIGNATURE_1, &weak1), kMalformedAnswer);
    EXPECT_EQ(Call(SUPSYS_FUN_WEAK_SIGNATURE_2, &weak2), kMalformedAnswer);
    weak2.a2 = 77;
    EXPECT_EQ(Call(SUPSYS_FUN_WEAK_SIGNATURE_2, &weak2), static_cast<DWORD>(NTE_NO_KEY));
}

TEST_F(FkchdimgOnTheEmulator, KeysLoadedInTwoStepsAreTheHostsKeys) {
    struct Row {
        uint32_t curveId, generation, type, algId;
        const char *oid;
    } rows[] = {
        {4, 2, 2, CALG_GR3410EL_12_256, "1.2.643.7.1.2.1.1.1"},
        {2, 1, 1, CALG_GR3410EL, "1.2.643.2.2.35.1"},
        {9, 2, 3, CALG_GR3410EL_12_512, "1.2.643.7.1.2.1.2.1"},
    };
    const auto load = [&](uint32_t step, const Row &row, std::vector<BYTE> &share, BYTE *point) {
        TRdrKeySetBlock_ set{};
        set.a2 = share.data();
        set.a3 = static_cast<uint32_t>(share.size());
        set.a4 = point;
        set.a5 = row.curveId;
        set.a6 = const_cast<char *>(row.oid);
        set.a7 = row.generation;
        set.a8 = 2;  // the signature pair
        set.a10 = row.algId;
        set.step = step;
        const DWORD status = Call(SUPSYS_FUN_KEY_SET, &set);
        return std::make_pair(status, set.a12);
    };
    BYTE point[128] = {};
    std::vector<BYTE> share(32, 1);
    EXPECT_EQ(load(1, rows[0], share, point).first, static_cast<DWORD>(RDR_REQ_AUTH_USER));
    ASSERT_EQ(Login("12345678"), 0u);
    EXPECT_NE(load(2, rows[0], share, point).first, 0u);
    for (const Row &row : rows) {
        SCOPED_TRACE(row.curveId);
        cardsim::Bytes secret, expected;
        ASSERT_TRUE(cardsim::crypto::GenerateKey(row.type, row.oid, secret, expected));
        // Shares of the key, big-endian as the host hands them to the module: first = key + mask, second = mask.
        std::vector<BYTE> mask(secret.size()), first(secret.size());
        cardsim::crypto::RandomBytes(mask.data(), mask.size());
        for (size_t at = 0; at < secret.size(); at += 4) {
            uint32_t k = 0, m = 0;
            for (size_t i = 0; i < 4; ++i) {
                k = k << 8 | secret[at + i];
                m = m << 8 | mask[at + i];
            }
            const uint32_t sum = k + m;
            for (size_t i = 0; i < 4; ++i) first[at + i] = static_cast<BYTE>(sum >> (24 - 8 * i));
        }
        ASSERT_EQ(load(1, row, first, point).first, 0u);
        const auto [status, number] = load(2, row, mask, point);
        ASSERT_EQ(status, 0u);
        ASSERT_EQ(applet_->keys[""].count(static_cast<uint8_t>(number)), 1u);
        const cardsim::FkcKey &key = applet_->keys[""][static_cast<uint8_t>(number)];
        EXPECT_EQ(key.point, expected);

        const size_t n = secret.size();
        std::vector<BYTE> hash(n, 0x3C), r(n), s(n);
        TRdrSignatureBlock_ sign{};
        sign.a2 = number;
        sign.a3 = 1;
        sign.a5 = hash.data();
        sign.a6 = hash.size();
        sign.a7 = r.data();
        sign.a9 = s.data();
        ASSERT_EQ(Call(SUPSYS_FUN_SIGNATURE, &sign), 0u);
        EXPECT_TRUE(cardsim::crypto::Verify(key.type, key.oid, expected, hash, r, s));
        cardsim::crypto::Wipe(secret);
    }
}

// The VKO on the card meets the peer's VKO on the card's point; a point off the curve is refused.
TEST_F(FkchdimgOnTheEmulator, TheCardAgreesTheKeyThePeerAgrees) {
    ASSERT_EQ(Login("12345678"), 0u);
    TRdrKeyGenBlock_ gen{};
    BYTE point[128] = {};
    gen.a2 = 4;
    gen.a4 = 2;
    gen.a5 = 1;
    gen.a7 = CALG_DH_GR3410_12_256_EPHEM;
    gen.a12 = point;
    ASSERT_EQ(Call(SUPSYS_FUN_NEW_KEY, &gen), 0u);
    const cardsim::FkcKey &key = applet_->keys[""][static_cast<uint8_t>(gen.a11)];
    cardsim::Bytes peerSecret, peerPoint;
    ASSERT_TRUE(cardsim::crypto::GenerateKey(key.type, key.oid, peerSecret, peerPoint));
    BYTE peer[128] = {};
    memcpy(peer, peerPoint.data(), 32);
    memcpy(peer + 64, peerPoint.data() + 32, 32);
    BYTE ukm[8] = {1, 2, 3, 4, 5, 6, 7, 8}, agreed[32] = {}, expected[32] = {};
    TRdrAgreementBlock_ dh{};
    dh.a2 = gen.a11;
    dh.a3 = 1;
    dh.a4 = peer;
    dh.a5 = 32;
    dh.a6 = ukm;
    dh.a7 = sizeof ukm;
    dh.a10 = agreed;
    ASSERT_EQ(Call(SUPSYS_FUN_DH, &dh), 0u);
    ASSERT_TRUE(cardsim::crypto::Agree(key.type, key.oid, peerSecret, key.point.data(), key.point.data() + 32,
                                       cardsim::Bytes(ukm, ukm + sizeof ukm), expected));
    EXPECT_EQ(memcmp(agreed, expected, sizeof agreed), 0);

    // The exchange key as the card describes it, one element a request as the carrier layer asks.
    BYTE described[128] = {};
    char oid[32] = {};
    TRdrPubKeyBlock_ params{1, RDR_PUBKEY_KEY, described, sizeof described, 0, nullptr, 0, 0};
    ASSERT_EQ(Call(SUPSYS_FUN_PUBKEY_PARAMS, &params), 0u);
    EXPECT_EQ(memcmp(described, point, sizeof point), 0);
    params = {1, RDR_PUBKEY_OID, nullptr, sizeof oid, 0, oid, 0, 0};
    ASSERT_EQ(Call(SUPSYS_FUN_PUBKEY_PARAMS, &params), 0u);
    EXPECT_STREQ(oid, "1.2.643.7.1.2.1.1.1");
    params = {1, RDR_PUBKEY_PARAMS, nullptr, 0, 0, nullptr, 0, 0};
    ASSERT_EQ(Call(SUPSYS_FUN_PUBKEY_PARAMS, &params), 0u);
    EXPECT_EQ(params.second, static_cast<uint32_t>(CALG_DH_GR3410_12_256_EPHEM));
    EXPECT_EQ(params.first, 4u);
    params = {2, RDR_PUBKEY_KEY, described, sizeof described, 0, nullptr, 0, 0};
    EXPECT_EQ(Call(SUPSYS_FUN_PUBKEY_PARAMS, &params), static_cast<DWORD>(NTE_NO_KEY));
    cardsim::crypto::Wipe(peerSecret);
    peer[70] ^= 1;
    EXPECT_NE(Call(SUPSYS_FUN_DH, &dh), 0u);
}

// Hashing on the card takes the data in the module's chunks and gives the value of the whole.
TEST_F(FkchdimgOnTheEmulator, TheCardHashesInChunks) {
    std::vector<BYTE> message(450);
    for (size_t i = 0; i < message.size(); ++i) message[i] = static_cast<BYTE>(i);
    for (uint32_t algId : {CALG_GR3411_2012_256, CALG_GR3411_2012_512}) {
        SCOPED_TRACE(algId);
        TRdrHashInitBlock_ init{algId, nullptr};
        ASSERT_EQ(Call(SUPSYS_FUN_HASH_INIT, &init), 0u);
        for (uint64_t at = 0; at < message.size();) {
            TRdrHashDataBlock_ data{nullptr, message.size() - at, message.data() + at, 0};
            ASSERT_EQ(Call(SUPSYS_FUN_HASH_DATA, &data), 0u);
            ASSERT_GT(data.taken, 0u);
            at += data.taken;
        }
        TRdrHashValueBlock_ value{};
        ASSERT_EQ(Call(SUPSYS_FUN_HASH_GETVAL, &value), 0u);
        void *whole = cardsim::crypto::HashStart(algId);
        ASSERT_NE(whole, nullptr);
        uint8_t expected[64];
        unsigned length = 0;
        ASSERT_TRUE(cardsim::crypto::HashUpdate(whole, message.data(), message.size()));
        ASSERT_TRUE(cardsim::crypto::HashFinish(whole, expected, &length));
        cardsim::crypto::HashFree(whole);
        ASSERT_EQ(value.length, length);
        EXPECT_EQ(memcmp(value.value, expected, length), 0);
    }
    TRdrHashValueBlock_ value{};
    EXPECT_NE(Call(SUPSYS_FUN_HASH_GETVAL, &value), 0u);  // no hash runs after the value was taken
}

}  // namespace
}  // namespace zt::fkc
