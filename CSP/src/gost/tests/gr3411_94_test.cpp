// GOST R 34.11-94: RFC 5831 examples and published values for the test and the Korvel parameter sets,
// through the one-pass hash and the update-and-finish path, in pieces, value-then-continue, and
// agreement with OpenSSL's GOST engine.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "cipher_support.h"
#include "gost/gr3411_94.h"
#include "gost_engine.h"

namespace zt::gost::testing {
namespace {

Bytes Message(const Vector &v) {
    if (v.Has("Fill")) return Bytes(std::stoul(v.Text("Len")), v.Hex("Fill").at(0));
    return v.Hex("In");
}

// The parameter set named in a section "GOST-R-34.11-94(<set>)".
std::string SetOf(const std::string &section) {
    const auto open = section.find('(');
    return section.substr(open + 1, section.size() - open - 2);
}

class Gr3411 : public ::testing::Test {
protected:
    const DWORD *Tables(const std::string &set) { return reinterpret_cast<const DWORD *>(bench_.SBox(set)->data); }
    Bytes OnePass(const std::string &set, const Bytes &message) {
        Bytes out(32);
        alignas(16) BYTE work[GR3411_WORK_BYTES];
        EXPECT_TRUE(GR3411HashSinglePassNative(bench_.ctx(), nullptr, out.data(), message.data(),
                                               static_cast<DWORD>(message.size()), Tables(set), nullptr, StepHashSLOW,
                                               work));
        return out;
    }
    Bytes Value(const GR3411State &state, const DWORD *tables) {
        Bytes out(32);
        EXPECT_TRUE(HContextGR3411GetHashValNative(bench_.ctx(), nullptr, out.data(), &state, &tables, StepHashSLOW));
        return out;
    }
    void Update(GR3411State &state, const DWORD *tables, const BYTE *data, size_t length) {
        EXPECT_TRUE(HContextGR3411HashNative(bench_.ctx(), nullptr, data, static_cast<DWORD>(length), &state, &tables,
                                             StepHashSLOW));
    }

    CipherBench bench_;
};

TEST_F(Gr3411, PublishedVectorsOnePassAndInPieces) {
    size_t checked = 0;
    for (const Vector &v : ReadVectors("gost3411_94.vec")) {
        const std::string set = SetOf(v.section);
        const Bytes message = Message(v);
        const std::string expected = v.Text("Out");
        EXPECT_EQ(ToHex(OnePass(set, message)), expected) << set << " length " << message.size();
        for (size_t piece : {1, 31, 32, 33}) {
            if (message.size() > 4096 && piece < 32) continue;
            GR3411State state{};
            for (size_t at = 0; at < message.size(); at += piece) {
                Update(state, Tables(set), message.data() + at, std::min(piece, message.size() - at));
            }
            EXPECT_EQ(ToHex(Value(state, Tables(set))), expected) << set << " piece " << piece;
        }
        ++checked;
    }
    EXPECT_GE(checked, 20u);
}

TEST_F(Gr3411, ValueDoesNotEndTheState) {
    const DWORD *tables = Tables("id-GostR3411-94-KorvelParamSet");
    const Bytes first(45, 0x11), second(19, 0x22);
    GR3411State state{};
    Update(state, tables, first.data(), first.size());
    const Bytes early = Value(state, tables);
    EXPECT_EQ(Value(state, tables), early);
    EXPECT_EQ(early, OnePass("id-GostR3411-94-KorvelParamSet", first));
    Update(state, tables, second.data(), second.size());
    Bytes both = first;
    both.insert(both.end(), second.begin(), second.end());
    EXPECT_EQ(Value(state, tables), OnePass("id-GostR3411-94-KorvelParamSet", both));
}

TEST_F(Gr3411, LongAddCarriesThroughAllBytes) {
    BYTE a[32], one[32] = {1};
    std::memset(a, 0xff, sizeof a);
    LongAdd(a, one);
    EXPECT_EQ(ToHex(Bytes(a, a + 32)), std::string(64, '0'));
}

TEST_F(Gr3411, AgreesWithTheGostEngineOnRandomPieces) {
    ZT_NEED_GOST_ENGINE();
    // The engine hashes with the Korvel set; it differs from the published value for the empty message
    // only, so lengths start at 1.
    const DWORD *tables = Tables("id-GostR3411-94-KorvelParamSet");
    std::mt19937 random(94);
    for (int round = 0; round < 30; ++round) {
        Bytes message(1 + random() % 5000);
        for (auto &b : message) b = static_cast<BYTE>(random());
        GR3411State state{};
        PeerDigest peer("md_gost94");
        for (size_t at = 0; at < message.size();) {
            const size_t piece = std::min<size_t>(random() % 100, message.size() - at);
            Update(state, tables, message.data() + at, piece);
            peer.Update(message.data() + at, piece);
            at += piece;
        }
        ASSERT_EQ(ToHex(Value(state, tables)), ToHex(peer.Value())) << "length " << message.size();
    }
}

}  // namespace
}  // namespace zt::gost::testing
