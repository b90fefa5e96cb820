// The simulator's ISO 7816-4 core through the in-process way in: each table runs its commands in order on one
// card and checks the whole answer (data and status word, hexadecimal).
#include <gtest/gtest.h>

#include "cardsim/card.h"
#include "cardsim/card_crypto.h"
#include "hex.h"
#include "vectors.h"

namespace cardsim {
namespace {

using zt::testing::FromHex;
using zt::testing::ToHex;

constexpr const char *kT1Atr = "3B8B015275746F6B656E20445320C1";
constexpr const char *kT0Atr = "3B9C96005275746F6B656E4543507363";

struct Step {
    const char *command;
    const char *answer;
};

// MF 3F00 { EF 0101 (8 bytes), DF 1000 "A000000001" { EF 1001 (4 bytes, read needs PIN 1) }, DF 2000 "A000000002" }
std::unique_ptr<Card> MakeCard(const char *atr) {
    auto card = std::make_unique<Card>(PlainPersonality(FromHex(atr)));
    card->AddFile(card->MasterFile(), 0x0101, FromHex("0102030405060708"));
    File &application = card->AddFolder(card->MasterFile(), 0x1000, FromHex("A000000001"));
    File &secret = card->AddFile(application, 0x1001, FromHex("CAFEBABE"));
    secret.access[static_cast<size_t>(Operation::Read)] = 1;
    card->AddFolder(card->MasterFile(), 0x2000, FromHex("A000000002"));
    card->AddPin(1, {'1', '2', '3', '4'}, 3, {'9', '9'});
    card->SetData(0x9F7F, FromHex("0011223344"));
    card->PowerOn();
    return card;
}

std::string Send(Card &card, const std::string &command) {
    Exchange exchange = card.Transmit(FromHex(command));
    if (!exchange.answer) return exchange.removed ? "removed" : "silent";
    return ToHex(*exchange.answer) + (exchange.removed ? " removed" : "");
}

// The expected answer in hexadecimal (spaces allowed), or "removed" and "silent" as Send gives them.
void RunSteps(Card &card, const std::vector<Step> &steps) {
    for (const Step &step : steps) {
        std::string expected = step.answer;
        if (expected.find_first_not_of("0123456789abcdefABCDEF ") == std::string::npos) {
            expected = ToHex(FromHex(expected));
        }
        EXPECT_EQ(Send(card, step.command), expected) << step.command;
    }
}

// The FCP the core answers: 62 { 82 descriptor, 83 id, [80 size], [84 name], 8A life cycle, 86 access }.
constexpr const char *kFcpMaster = "6211 8201 38 8302 3F00 8A01 05 8605 0000000000";
constexpr const char *kFcp0101 = "6215 8201 01 8302 0101 8002 0008 8A01 05 8605 0000000000";
constexpr const char *kFcp1000 = "6218 8201 38 8302 1000 8405 A000000001 8A01 05 8605 0000000000";
constexpr const char *kFcp2000 = "6218 8201 38 8302 2000 8405 A000000002 8A01 05 8605 0000000000";
constexpr const char *kFcp1001 = "6215 8201 01 8302 1001 8002 0004 8A01 05 8605 0100000000";

std::string WithOk(const char *fcp) { return std::string(fcp) + "9000"; }

TEST(CardCore, EverySelectFormFindsItsFile) {
    auto card = MakeCard(kT1Atr);
    const std::string master = WithOk(kFcpMaster), ef0101 = WithOk(kFcp0101), df1000 = WithOk(kFcp1000),
                      df2000 = WithOk(kFcp2000), ef1001 = WithOk(kFcp1001);
    RunSteps(*card, {
                        {"00A4000002 3F00", master.c_str()},
                        {"00A4000002 0101", ef0101.c_str()},
                        {"00A4000002 1001", "6A82"},  // not a child of the master file
                        {"00A4010002 1000", df1000.c_str()},
                        {"00A4010002 0101", "6A82"},  // an elementary file is no folder
                        {"00A4020002 1001", ef1001.c_str()},
                        {"00A4000002 2000", df2000.c_str()},  // a sibling of the current folder
                        {"00A4030000", master.c_str()},  // the parent
                        {"00A4030000", "6A82"},  // the master file has none
                        {"00A4080004 10001001", ef1001.c_str()},  // path from the master file
                        {"00A4080004 10009999", "6A82"},
                        {"00A4090002 1001", ef1001.c_str()},  // path from the current folder (1000)
                        {"00A40400 05 A000000001", df1000.c_str()},
                        {"00A40400 04 A0000000", df1000.c_str()},  // a prefix: the first occurrence
                        {"00A40402 04 A0000000", df2000.c_str()},  // its next occurrence
                        {"00A40402 04 A0000000", "6A82"},
                        {"00A4000C02 3F00", "9000"},  // no answer data asked
                        {"00A40200", ef0101.c_str()},  // the first child of the current folder
                        {"00A40202", df1000.c_str()},  // the next ones
                        {"00A40202", df2000.c_str()},
                        {"00A40202", "6A82"},
                        {"00A4050002 3F00", "6A86"},
                    });
}

TEST(CardCore, ReadsAndUpdatesStayWithinTheFileSize) {
    auto card = MakeCard(kT1Atr);
    RunSteps(*card, {
                        {"00B0000004", "6986"},  // no current elementary file
                        {"00A4000C02 0101", "9000"},
                        {"00B0000008", "0102030405060708 9000"},
                        {"00B0000600", "0708 6282"},  // Le 256 reaches past the end
                        {"00B0000802", "6282"},  // at the size: nothing left
                        {"00B0000902", "6B00"},  // past the size
                        {"00D6000602 AABB", "9000"},  // up to the last byte
                        {"00D6000702 AABB", "6A84"},  // one byte over
                        {"00D6000901 AA", "6B00"},
                        {"00B0000008", "010203040506AABB 9000"},
                        {"00B0810002", "0102 9000"},  // short identifier 1 (the identifier's low five bits) in P1
                        {"00A4080004 10001001", WithOk(kFcp1001).c_str()},
                        {"00B0000004", "6982"},  // read needs PIN 1
                        {"00D6000001 00", "9000"},  // update does not
                        {"0020000104 31323334", "9000"},
                        {"00B0000004", "00FEBABE 9000"},
                        {"0020FF01", "9000"},  // logout
                        {"00B0000004", "6982"},
                    });
}

TEST(CardCore, CreatesActivatesAndDeletesFiles) {
    auto card = MakeCard(kT1Atr);
    RunSteps(*card, {
                        // EF 0202, 3 bytes, deactivated, delete needs PIN 1
                        {"00E0000017 6215 8201 01 8302 0202 8002 0003 8A01 04 8605 0000000100", "9000"},
                        {"00B0000003", "6985"},  // deactivated
                        {"0044000000", "9000"},
                        {"00B0000003", "000000 9000"},
                        {"00E0000017 6215 8201 01 8302 0202 8002 0003 8A01 04 8605 0000000100", "6A89"},
                        {"00E0000009 6207 8201 38 8302 3000", "9000"},  // a folder, now current
                        {"00A4030000", WithOk(kFcpMaster).c_str()},
                        {"00E4000002 0202", "6982"},
                        {"0020000104 31323334", "9000"},
                        {"00E4000002 0202", "9000"},
                        {"00A4000002 0202", "6A82"},
                        {"00E4000002 3000", "9000"},
                        {"00E4000000", "6985"},  // the master file stays
                        {"00E0000003 6201 82", "6A80"},
                    });
}

TEST(CardCore, PinCountsDownBlocksAndRecovers) {
    auto card = MakeCard(kT1Atr);
    RunSteps(*card, {
                        {"0020000100", "63C3"},  // the counter, nothing verified
                        {"0020000104 30303030", "63C2"},
                        {"0020000104 30303030", "63C1"},
                        {"0020000104 31323334", "9000"},
                        {"0020000100", "9000"},
                        {"0020FF0100", "9000"},
                        {"0020000100", "63C3"},  // the right PIN gave the three tries back
                        {"0020000104 30303030", "63C2"},
                        {"0020000104 30303030", "63C1"},
                        {"0020000104 30303030", "6983"},
                        {"0020000104 31323334", "6983"},  // blocked: the right PIN too
                        {"002C010102 3030", "6982"},  // a wrong unblocking value
                        {"002C010102 3939", "9000"},
                        {"0020000100", "63C3"},
                        {"002C000106 3939 35363738", "9000"},  // unblocked with a new PIN
                        {"0020000104 31323334", "63C2"},
                        {"0020000104 35363738", "9000"},
                        {"0020000200", "6A88"},  // no PIN 2
                        {"00CA9F7F05", "0011223344 9000"},
                        {"00CA9F7E00", "6A88"},
                    });
}

TEST(CardCore, AT0CardWaitsForGetResponseAndCorrectsLe) {
    auto card = MakeCard(kT0Atr);
    ASSERT_TRUE(card->IsT0());
    ASSERT_FALSE(MakeCard(kT1Atr)->IsT0());
    const std::string fcp = WithOk(kFcp0101);
    RunSteps(*card, {
                        {"00A4000002 0101", "6117"},  // case 4: the FCP waits
                        {"00C0000020", "6C17"},  // a wrong Le
                        {"00C0000010", "6215 8201 01 8302 0101 8002 0008 8A01 05 6107"},
                        {"00C0000007", "8605 0000000000 9000"},
                        {"00C0000007", "6985"},  // nothing waits any more
                        {"00B0000004", "6C08"},  // case 2 with a wrong Le
                        {"00B0000008", "0102030405060708 9000"},
                        {"00B0000400", "6C04"},  // Le 256 where 4 bytes are left
                        {"00CA9F7F05", "0011223344 9000"},
                        {"00CA9F7F00", "6C05"},
                    });
}

TEST(CardCore, ScriptedFaultsChangeOneAnswerEach) {
    auto card = MakeCard(kT1Atr);
    Send(*card, "00A4000C02 0101");
    struct Case {
        Fault fault;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {{Fault::Kind::Cut, 3}, {{"00B0000008", "010203"}, {"00B0000002", "0102 9000"}}},
        {{Fault::Kind::Lengthen, 14}, {{"00B0000002", "0102 A5A5A5A5A5A5A5A5A5A5 9000"}}},
        {{Fault::Kind::ReplaceStatus, 0, 0x6F00}, {{"00B0000008", "6F00"}}},
        {{Fault::Kind::Garbage, 3}, {{"00B0000008", "5A7F10"}}},
        {{Fault::Kind::Chain61, 0, 0, 3},
         {{"00B0000008", "6103"},
          {"00C0000003", "010203 6103"},
          {"00C0000003", "040506 6102"},
          {"00C0000002", "0708 9000"}}},
        {{Fault::Kind::Loop6C, 0, 0, 3},
         {{"00B0000008", "6C08"},
          {"00B0000008", "6C08"},
          {"00B0000008", "6C08"},
          {"00B0000008", "0102030405060708 9000"}}},
        // A refused update changes nothing either.
        {{Fault::Kind::Refuse, 0, 0x6A82}, {{"00D6000001 DD", "6A82"}, {"00B0000001", "01 9000"}}},
        // The interrupted update changes nothing; the card answers again once powered.
        {{Fault::Kind::RemoveBefore}, {{"00D6000001 FF", "removed"}, {"00B0000001", "silent"}}},
        {{Fault::Kind::RemoveAfter}, {{"00D6000001 EE", "9000 removed"}}},
    };
    for (const Case &each : cases) {
        card->ScriptFault(1, each.fault);
        RunSteps(*card, each.steps);
        if (!card->Powered()) {
            card->PowerOn();
            Send(*card, "00A4000C02 0101");
        }
    }
    EXPECT_EQ(Send(*card, "00B0000001"), "ee9000");
    // A fault scripted for a command by its first bytes waits for that command, and meets it once.
    card->ScriptFaultOn(FromHex("00D6"), {Fault::Kind::Refuse, 0, 0x6982});
    EXPECT_EQ(Send(*card, "00B0000001"), "ee9000");
    EXPECT_EQ(Send(*card, "00D6000001 11"), "6982");
    EXPECT_EQ(Send(*card, "00D6000001 EE"), "9000");
    // A lengthened answer may reach 64 KiB of data.
    card->ScriptFault(1, {Fault::Kind::Lengthen, 65538});
    EXPECT_EQ(card->Transmit(FromHex("00B0000001")).answer->size(), 65538u);
    // The log holds what was answered, and the removal with no answer.
    bool sawRemoval = false;
    for (const LogEntry &entry : card->Log())
        sawRemoval |= ToHex(entry.command) == "00d6000001ff" && entry.answer.empty();
    EXPECT_TRUE(sawRemoval);
}

TEST(CardCore, ResetEndsTheVerifiedStateAndSelectsTheMasterFile) {
    auto card = MakeCard(kT1Atr);
    RunSteps(*card, {{"0020000104 31323334", "9000"}, {"00A4080004 10001001", WithOk(kFcp1001).c_str()}});
    card->Reset();
    RunSteps(*card, {{"00B0000004", "6986"}, {"0020000100", "63C3"}});
    card->PowerOff();
    EXPECT_EQ(Send(*card, "00A4000002 3F00"), "silent");
}

}  // namespace
}  // namespace cardsim

namespace cardsim {
namespace {

// The secure channel's MAC runs on the parameter set 1.2.643.7.1.2.5.1.1: OpenSSL gives the published value of
// that set, and its counter stream goes on across calls as one stream.
TEST(CardCrypto, TheSecureChannelsPrimitivesUseTheIsoParameterSet) {
    for (const zt::testing::Vector &vector : zt::testing::VectorsOf("gost28147.vec", "GOST-28147-89-MAC")) {
        if (vector.Text("Sbox") != "id-tc26-gost-28147-param-Z") continue;
        const Bytes in = vector.Hex("In");
        uint8_t mac[4];
        ASSERT_TRUE(crypto::Imit(vector.Hex("Key"), in.data(), in.size(), mac));
        EXPECT_EQ(ToHex(Bytes(mac, mac + 4)), vector.Text("Out"));
    }
    const Bytes key(32, 0x5C), iv(8, 0x17);
    Bytes whole(40, 0), pieces(40, 0);
    crypto::CounterStream one(key, iv), two(key, iv);
    ASSERT_TRUE(one.Apply(whole.data(), whole.size()));
    ASSERT_TRUE(two.Apply(pieces.data(), 13));
    ASSERT_TRUE(two.Apply(pieces.data() + 13, 27));
    EXPECT_EQ(ToHex(pieces), ToHex(whole));
}

}  // namespace
}  // namespace cardsim
