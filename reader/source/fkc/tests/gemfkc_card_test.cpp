// The Gemalto and NXP modules against the simulator's applet of those cards, both families as the parameter: the
// module's commands must be ones the card understands, and the card's answers (its SESPAKE half, its keys, its
// two-step signature) ones the module takes.
#include <string.h>

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "cardsim/card_crypto.h"
#include "cardsim/gem_fkc_card.h"
#include "fkc/fkc_cards.h"
#include "fkc_common.h"
#include "simulated_link.h"
#include "test_tree.h"

namespace zt::fkc {
namespace {

const bool gemCardTree = test_tree::use_own_tree();

struct CardFamily {
    const char *nickname;
    const TSupSysFunctionTable_ *(*table)();
    bool nxp;
    const char *unique;
};
const CardFamily kCardFamilies[] = {
    {"gemfkc", gemfkc_media_get_table, false, "GEMFKC_1032547698BADCFE"},
    {"nxpfkc", nxpfkc_media_get_table, true, "NXPFKC_1032547698BADCFE"},
};
void PrintTo(const CardFamily &family, std::ostream *out) { *out << family.nickname; }

class GemNxpOnTheCard : public ::testing::TestWithParam<CardFamily> {
protected:
    void SetUp() override {
        ASSERT_TRUE(gemCardTree);
        // A T=1 card (TD1 81, TD2 01): no answer waits behind 61xx.
        setup_.atr = {0x3B, 0x80, 0x81, 0x01, 0x00};
        setup_.nxp = GetParam().nxp;
        link_.card = cardsim::MakeGemFkcCard(setup_, applet_, state_);
        TSupSysRegisterBlock_ registration{};
        ASSERT_EQ(Call(SUPSYS_FUN_REGISTER, &registration, nullptr), 0u);
        context_ = Of(registration.handler_context);
        TReaderTransport_ transport{};
        transport.SendSimpleAPDU = SimulatedLink::Send;
        transport.reader = reinterpret_cast<TPCSCContext_ *>(&link_);
        ASSERT_EQ(Call(SUPSYS_FUN_CONNECT_CARRIER_MODULE, &transport), 0u);
        TSupSysFlagWord_ applet{0};
        ASSERT_EQ(Call(SUPSYS_FUN_SELECT_APPLET, &applet), 0u);
    }
    void TearDown() override { Call(SUPSYS_FUN_UNREGISTER, nullptr); }

    DWORD Call(uint32_t id, void *block) { return Call(id, block, context_); }
    static DWORD Call(uint32_t id, void *block, void *context) {
        const TSupSysFunctionTable_ *table = GetParam().table();
        for (uint64_t i = 0; i < table->count; ++i)
            if (table->entries[i].id == id) return table->entries[i].handler(context, block);
        return ERROR_NOT_SUPPORTED;
    }
    uint32_t FirstCounter(uint32_t role) {
        TRdrSespakeCountersBlock_ counters{RDR_PARAM_SESPAKE_COUNTERS, role, 0, 0};
        EXPECT_EQ(Call(SUPSYS_FUN_GET_PARAM, &counters), 0u);
        // The block keeps the card's bytes, big-endian.
        return __builtin_bswap32(counters.first);
    }
    // The exchange is the carrier layer's; the tests that need the channel stand for one both sides finished.
    void OpenChannel(uint8_t role = cardsim::kFkcUserRole) {
        context_->channelState = 1;
        context_->channelRole = role;
        state_->present = role;
    }

    cardsim::GemFkcSetup setup_;
    std::shared_ptr<cardsim::FkcApplet> applet_ = std::make_shared<cardsim::FkcApplet>();
    std::shared_ptr<cardsim::GemFkcState> state_ = std::make_shared<cardsim::GemFkcState>();
    SimulatedLink link_;
    TFkcContext_ *context_ = nullptr;
};

TEST_P(GemNxpOnTheCard, TheSelectionGivesEachRolesSespakeDataAndTheCardItsName) {
    const struct {
        const TFkcAuthBlock_ &block;
        const cardsim::GemFkcRole &role;
    } roles[] = {{context_->user, setup_.user}, {context_->second, setup_.second}};
    for (const auto &[block, role] : roles) {
        EXPECT_EQ(block.paramSet, role.sespakeSet);
        EXPECT_EQ(block.coordinateLength, 32u);
        EXPECT_EQ(block.saltPoint, role.ind);
        BYTE salt[16];
        GetSalt(block, salt);
        EXPECT_EQ(cardsim::Bytes(salt, salt + 16), role.salt);
    }
    char text[24] = {};
    TSupSysStringBlock_ unique{23, text};
    ASSERT_EQ(Call(SUPSYS_FUN_UNIQUE_GET, &unique), 0u);
    EXPECT_STREQ(text, GetParam().unique);

    // Both roles keep the passwords the card was issued with until the owner sets new points.
    TRdrParamBlock_ flags{};
    flags.param = RDR_PARAM_PASSWORD_FLAGS;
    ASSERT_EQ(Call(SUPSYS_FUN_GET_PARAM, &flags), 0u);
    EXPECT_EQ(flags.value & (RDR_PASSWORD_FLAG_DEFAULT_PUK | RDR_PASSWORD_FLAG_DEFAULT_PIN),
              RDR_PASSWORD_FLAG_DEFAULT_PUK | RDR_PASSWORD_FLAG_DEFAULT_PIN);
    EXPECT_EQ(context_->pinSetFlags & (kUserPinSet | kSecondPinSet), 0u);
}

// The card's first step answers a point of the set behind the family's offset; a wrong MAC costs a try of the
// role's own counter, and the last one blocks the role: its next exchange is refused at the first step.
TEST_P(GemNxpOnTheCard, WrongPasswordsCostTriesDownToBlocked) {
    for (const uint32_t role : {uint32_t{cardsim::kFkcUserRole}, uint32_t{cardsim::kFkcSecondRole}}) {
        SCOPED_TRACE(role);
        const TFkcAuthBlock_ &block = role == cardsim::kFkcUserRole ? context_->user : context_->second;
        BYTE salt[16];
        GetSalt(block, salt);
        cardsim::Bytes point;
        ASSERT_TRUE(cardsim::crypto::SespakePasswordPoint(block.paramSet, "wrong", cardsim::Bytes(salt, salt + 16),
                                                          block.saltPoint, point));
        BYTE u1[128] = {}, u2[128] = {};
        memcpy(u1, point.data(), 32);
        memcpy(u1 + 64, point.data() + 32, 32);
        const auto exchange = [&] {
            TRdrSespakeFirstBlock_ first{role, 0x01020304, 1, reinterpret_cast<uintptr_t>(u1),
                                         reinterpret_cast<uintptr_t>(u2)};
            if (const DWORD status = Call(SUPSYS_FUN_AUTH_CHALLENGE, &first); status != 0) return status;
            EXPECT_NE(cardsim::Bytes(u2, u2 + 32), cardsim::Bytes(32, 0));
            BYTE mac[32] = {}, cardMac[32];
            TRdrSespakeSecondBlock_ second{role, 0x01020304, 2, mac, cardMac};
            return Call(SUPSYS_FUN_AUTH_CHALLENGE, &second);
        };
        const uint32_t tries = FirstCounter(role);
        EXPECT_EQ(exchange(), static_cast<DWORD>(SCARD_W_WRONG_CHV));
        EXPECT_EQ(FirstCounter(role), tries - 1);
        EXPECT_EQ(context_->channelRole, role);
        if (role == cardsim::kFkcUserRole) {
            applet_->counters[0] = 1;
            EXPECT_EQ(exchange(), static_cast<DWORD>(SCARD_W_CHV_BLOCKED));
            const size_t steps = state_->firstSteps;
            EXPECT_EQ(exchange(), static_cast<DWORD>(SCARD_W_CHV_BLOCKED));
            EXPECT_EQ(state_->firstSteps, steps);
        }
        EXPECT_EQ(state_->present, 0u);
    }
}

// The owner's new point, a folder and its one file, keys made on the card that sign in two steps under their public
// point and agree the key the peer agrees; clearing the folder takes its keys.
TEST_P(GemNxpOnTheCard, UnderTheChannelTheCardKeepsPasswordsFoldersKeysAndSigns) {
    OpenChannel();
    cardsim::Bytes point;
    const cardsim::Bytes salt(16, 0x3C);
    ASSERT_TRUE(cardsim::crypto::SespakePasswordPoint(2, "fresh", salt, 3, point));
    BYTE room[128] = {};
    memcpy(room, point.data(), 32);
    memcpy(room + 64, point.data() + 32, 32);
    TRdrAuthBlock_ auth{};
    auth.kind = cardsim::kFkcUserRole;
    auth.identifier = 2;
    auth.value = 3;
    auth.data = const_cast<uint8_t *>(salt.data());
    auth.last.pointer = room;
    ASSERT_EQ(Call(SUPSYS_FUN_SET_AUTH_INFO, &auth), 0u);
    EXPECT_EQ(state_->issued, cardsim::kFkcSecondRole);
    TRdrParamBlock_ flags{};
    flags.param = RDR_PARAM_PASSWORD_FLAGS;
    ASSERT_EQ(Call(SUPSYS_FUN_GET_PARAM, &flags), 0u);
    EXPECT_EQ(context_->pinSetFlags & (kUserPinSet | kSecondPinSet), kUserPinSet);

    TRdrFolderOpenBlock_ folder{5, "road", {8, RDR_MODE_CREATE, {}}};
    ASSERT_EQ(Call(SUPSYS_FUN_FOLDER_OPEN, &folder), 0u);
    TRdrFileOpenBlock_ file{{8, 0, {}}, 10, "header.key", 0};
    ASSERT_EQ(Call(SUPSYS_FUN_FILE_OPEN, &file), 0u);
    EXPECT_EQ(context_->fileSize, 0);
    BYTE data[300], back[300] = {};
    for (size_t i = 0; i < sizeof data; ++i) data[i] = static_cast<BYTE>(i * 7);
    for (uint64_t at = 0; at < sizeof data;) {
        TRdrFileIoBlock_ io{at, sizeof data - at, data + at};
        ASSERT_EQ(Call(SUPSYS_FUN_FILE_WRITE, &io), 0u);
        at = sizeof data - io.length;
    }
    for (uint64_t at = 0; at < sizeof back;) {
        TRdrFileIoBlock_ io{at, sizeof back - at, back + at};
        ASSERT_EQ(Call(SUPSYS_FUN_FILE_READ, &io), 0u);
        at = sizeof back - io.length;
    }
    EXPECT_EQ(memcmp(data, back, sizeof data), 0);

    // Curve ids 2 (32-byte coordinates) and 9 (64), in slots 0 and 1.
    for (const auto &[curve, slot] : {std::pair{2u, 0u}, std::pair{9u, 1u}}) {
        SCOPED_TRACE(curve);
        BYTE publicPoint[128] = {};
        TRdrKeyGenBlock_ gen{};
        gen.a2 = curve;
        gen.a11 = slot;
        gen.a12 = publicPoint;
        ASSERT_EQ(Call(SUPSYS_FUN_NEW_KEY, &gen), 0u);
        EXPECT_EQ(gen.a11, slot);
        const cardsim::FkcKey &key = applet_->keys["road"][static_cast<uint8_t>(slot)];
        const size_t n = key.point.size() / 2;
        EXPECT_EQ(cardsim::Bytes(publicPoint, publicPoint + n),
                  cardsim::Bytes(key.point.begin(), key.point.begin() + n));

        cardsim::Bytes hash(n), r(n), s(n), t3(n), h(n, 0x5A), t2(n);
        for (size_t i = 0; i < n; ++i) hash[i] = static_cast<uint8_t>(0xA0 + i);
        TRdrWeakSignature1Block_ one{0x11223344, slot, hash.data(), n, r.data(),  0,
                                     s.data(),   0,    nullptr,     0, t3.data(), 0};
        ASSERT_EQ(Call(SUPSYS_FUN_WEAK_SIGNATURE_1, &one), 0u);
        EXPECT_TRUE(cardsim::crypto::Verify(key.type, key.oid, key.point, hash, r, s));
        // The second step answers only the transaction of the first.
        TRdrWeakSignature2Block_ other{0x11223345, h.data(), n, t2.data(), 0, slot};
        EXPECT_EQ(Call(SUPSYS_FUN_WEAK_SIGNATURE_2, &other), static_cast<DWORD>(NTE_FAIL));
        ASSERT_EQ(Call(SUPSYS_FUN_WEAK_SIGNATURE_1, &one), 0u);
        TRdrWeakSignature2Block_ two{0x11223344, h.data(), n, t2.data(), 0, slot};
        ASSERT_EQ(Call(SUPSYS_FUN_WEAK_SIGNATURE_2, &two), 0u);
        EXPECT_EQ(two.a7, n);

        cardsim::Bytes peerSecret, peerPoint;
        ASSERT_TRUE(cardsim::crypto::GenerateKey(key.type, key.oid, peerSecret, peerPoint));
        BYTE peer[128] = {}, agreed[32] = {}, expected[32] = {};
        memcpy(peer, peerPoint.data(), n);
        memcpy(peer + 64, peerPoint.data() + n, n);
        BYTE ukm[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        TRdrAgreementBlock_ dh{slot, peer, n, ukm, sizeof ukm, nullptr, 0, agreed, 32, 0};
        ASSERT_EQ(Call(SUPSYS_FUN_DH, &dh), 0u);
        ASSERT_TRUE(cardsim::crypto::Agree(key.type, key.oid, peerSecret, key.point.data(), key.point.data() + n,
                                           cardsim::Bytes(ukm, ukm + sizeof ukm), expected));
        EXPECT_EQ(memcmp(agreed, expected, 32), 0);
        cardsim::crypto::Wipe(peerSecret);
    }
    ASSERT_EQ(Call(SUPSYS_FUN_FOLDER_CLEAR, nullptr), 0u);
    EXPECT_EQ(applet_->folders.count("road"), 0u);
    EXPECT_EQ(applet_->keys.count("road"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Families, GemNxpOnTheCard, ::testing::ValuesIn(kCardFamilies),
                         [](const ::testing::TestParamInfo<CardFamily> &info) { return info.param.nickname; });

}  // namespace
}  // namespace zt::fkc
