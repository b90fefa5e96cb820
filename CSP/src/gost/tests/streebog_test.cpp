// GOST R 34.11-2012: RFC 6986 examples and the published interop values, fed whole and in pieces, digest
// then continue, the simple context, and agreement with OpenSSL's GOST engine; on the portable routines
// and on the ones the processor-dependent filler chooses.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <random>

#include "gost/streebog.h"
#include "gost_engine.h"
#include "cipher_support.h"
#include "streebog_internal.h"

namespace zt::gost::testing {
namespace {

// The message of a vector: In, or Len copies of the byte Fill.
Bytes Message(const Vector &v) {
    if (v.Has("Fill")) return Bytes(std::stoul(v.Text("Len")), v.Hex("Fill").at(0));
    return v.Hex("In");
}

using SlotFiller = void (*)(GostHashFunctions *);

// A running hash through the Streebog slots that a filler installs.
class Streebog {
public:
    explicit Streebog(DWORD identifier, SlotFiller filler = set_SLOW_HASH) : identifier_(identifier) {
        filler(&slots_);
        SetTabs(StreebogMatrixA, tables_.get());
        EXPECT_TRUE(Stribog_initStrbga(nullptr, identifier, &state_, tables_.get()));
    }
    void Update(const BYTE *data, size_t length) {
        auto process = reinterpret_cast<STREEBOG_PROCESS_FN>(slots_.Stribog_process_c);
        ASSERT_TRUE(process(nullptr, &slots_, &state_, data, static_cast<DWORD>(length)));
    }
    void Update(const std::vector<BYTE> &data) { Update(data.data(), data.size()); }
    std::vector<BYTE> Digest() {
        DWORD length = 0;
        auto done = reinterpret_cast<STREEBOG_DONE_FN>(slots_.Stribog_done_c);
        EXPECT_TRUE(done(nullptr, &slots_, &state_, identifier_, &length));
        return std::vector<BYTE>(reinterpret_cast<BYTE *>(state_.digest),
                                 reinterpret_cast<BYTE *>(state_.digest) + length);
    }
    StreebogState &state() { return state_; }
    const GostHashFunctions &slots() const { return slots_; }

private:
    DWORD identifier_;
    GostHashFunctions slots_{};
    std::unique_ptr<uint64_t[]> tables_{new uint64_t[STREEBOG_TABLE_WORDS]};
    StreebogState state_{};
};

struct Variant {
    const char *section;
    DWORD identifier;
    const char *peer;
};
constexpr Variant kVariants[] = {{"Streebog-256", CALG_GR3411_2012_256, "md_gost12_256"},
                                 {"Streebog-512", CALG_GR3411_2012_512, "md_gost12_512"}};

// Both fillers: on a processor without the affine byte transforms the second one is the first again.
class StreebogPaths : public ::testing::TestWithParam<SlotFiller> {};
INSTANTIATE_TEST_SUITE_P(Fillers, StreebogPaths, ::testing::Values(set_SLOW_HASH, cpuident_lite),
                         [](const auto &info) { return info.index == 0 ? "Portable" : "ProcessorChosen"; });

TEST(Streebog, ProcessorFillerChoosesByFeaturesAndReportsNone) {
    GostHashFunctions slots;
    std::memset(&slots, 0xa5, sizeof slots);
    cpuident_lite(&slots);
    EXPECT_EQ(slots.features[0], 0u);
    EXPECT_EQ(slots.features[1], 0u);
    EXPECT_EQ(slots.extendedFeatures, 0u);
    GostHashFunctions portable{};
    set_SLOW_HASH(&portable);
    EXPECT_EQ(slots.StepHashSLOW, portable.StepHashSLOW);
    if (StreebogGfniAvailable()) {
        EXPECT_EQ(slots.Stribog_process_c, reinterpret_cast<GOST_HASH_FN>(&StreebogProcessGfni));
        EXPECT_EQ(slots.Stribog_done_c, reinterpret_cast<GOST_HASH_FN>(&StreebogDoneGfni));
    } else {
        std::printf("no GFNI and AVX-512 on this processor: the portable Streebog only\n");
        EXPECT_EQ(slots.Stribog_process_c, portable.Stribog_process_c);
    }
}

TEST_P(StreebogPaths, PublishedVectorsWholeAndInPieces) {
    for (const Variant &variant : kVariants) {
        const auto vectors = VectorsOf("streebog.vec", variant.section);
        ASSERT_GT(vectors.size(), 10u);
        for (const auto &v : vectors) {
            const auto message = Message(v);
            const std::string expected = v.Text("Out");
            Streebog whole(variant.identifier, GetParam());
            whole.Update(message);
            EXPECT_EQ(ToHex(whole.Digest()), expected) << variant.section << " length " << message.size();
            if (message.size() > 4096) continue;
            for (size_t piece : {1, 63, 64, 65}) {
                Streebog pieces(variant.identifier, GetParam());
                for (size_t at = 0; at < message.size(); at += piece) {
                    pieces.Update(message.data() + at, std::min(piece, message.size() - at));
                }
                EXPECT_EQ(ToHex(pieces.Digest()), expected) << variant.section << " piece " << piece;
            }
        }
    }
}

TEST_P(StreebogPaths, DigestDoesNotDisturbTheState) {
    const std::vector<BYTE> first(100, 0x5a), second(37, 0xc3);
    for (const Variant &variant : kVariants) {
        Streebog running(variant.identifier, GetParam()), whole(variant.identifier, GetParam());
        running.Update(first);
        const auto early = running.Digest();
        EXPECT_EQ(running.Digest(), early);
        running.Update(second);
        whole.Update(first);
        whole.Update(second);
        EXPECT_EQ(running.Digest(), whole.Digest());
    }
}

TEST_P(StreebogPaths, ExactBlockIsCompressedDuringTheUpdate) {
    Streebog hash(CALG_GR3411_2012_512, GetParam());
    const std::vector<BYTE> block(64, 0);
    hash.Update(block);
    EXPECT_EQ(hash.state().buffered, 0u);
    EXPECT_EQ(hash.state().N[0], 512u);
    hash.Digest();
    EXPECT_EQ(hash.state().NFinal[0], 512u);
}

// A keyed use (MAC, key derivation) hashes exactly as the plain one and keeps no message block or round
// value in its state between calls.
TEST_P(StreebogPaths, KeyedUseHashesAlikeAndLeavesNoWorkValues) {
    const std::vector<BYTE> data(150, 0x6B);
    for (auto [plain, keyed] : {std::pair{CALG_GR3411_2012_256, CALG_GR3411_2012_256_HMAC},
                                std::pair{CALG_GR3411_2012_512, CALG_GR3411_2012_512_HMAC_KEY_VALUE}}) {
        Streebog reference(plain, GetParam()), hash(keyed, GetParam());
        reference.Update(data);
        hash.Update(data);
        EXPECT_NE(reference.state().work[0] | reference.state().work[8], 0u);
        for (uint64_t word : hash.state().work) EXPECT_EQ(word, 0u);
        for (uint64_t word : hash.state().m) EXPECT_EQ(word, 0u);
        EXPECT_EQ(hash.Digest(), reference.Digest()) << std::hex << keyed;
        for (uint64_t word : hash.state().m) EXPECT_EQ(word, 0u);
    }
}

TEST(Streebog, IdentifiersOutsideTheTable) {
    StreebogState state{};
    std::vector<uint64_t> tables(STREEBOG_TABLE_WORDS);
    SetTabs(StreebogMatrixA, tables.data());
    for (DWORD identifier : {0x8034u, 0x8038u}) {
        EXPECT_TRUE(Stribog_initStrbga(nullptr, identifier, &state, tables.data()));
        EXPECT_EQ(reinterpret_cast<BYTE *>(state.h)[0], 0x01);
    }
    EXPECT_TRUE(Stribog_initStrbga(nullptr, 0x8039u, &state, tables.data()));
    EXPECT_EQ(reinterpret_cast<BYTE *>(state.h)[0], 0x00);
    EXPECT_FALSE(Stribog_initStrbga(nullptr, 0x8021u, &state, nullptr));
    for (DWORD identifier : {0x8023u, 0x8033u}) {
        EXPECT_FALSE(Stribog_initStrbga(nullptr, identifier, &state, tables.data()));
    }
    Streebog hash(CALG_GR3411_2012_512);
    hash.Update(std::vector<BYTE>(10, 1));
    DWORD length = 45;
    GostHashFunctions slots{};
    EXPECT_TRUE(Stribog_done_c(nullptr, &slots, &hash.state(), 0x8023u, &length));
    EXPECT_EQ(length, 40u);
}

TEST(Streebog, SimpleContextCarriesItsOwnTables) {
    GostHashFunctions slots{};
    cpuident_lite(&slots);
    auto context = std::make_unique<StreebogSimpleContext>();
    const auto v = VectorsOf("streebog.vec", "Streebog-256").at(0);
    const auto message = Message(v);
    ASSERT_TRUE(HContextStribogInitSimple(CALG_GR3411_2012_256, context.get()));
    ASSERT_TRUE(
        HContextStribogHashSimpleStep(&slots, message.data(), static_cast<DWORD>(message.size()), context.get()));
    BYTE out[32];
    ASSERT_TRUE(HContextStribogGetHashValSimple(&slots, context.get(), out, CALG_GR3411_2012_256));
    EXPECT_EQ(ToHex(Bytes(out, out + 32)), v.Text("Out"));

    ASSERT_TRUE(HContextStribogReinitSimple(CALG_GR3411_2012_256, context.get()));
    ASSERT_TRUE(
        HContextStribogHashSimpleStep(&slots, message.data(), static_cast<DWORD>(message.size()), context.get()));
    ASSERT_TRUE(HContextStribogGetHashValSimple(&slots, context.get(), out, CALG_GR3411_2012_256));
    EXPECT_EQ(ToHex(Bytes(out, out + 32)), v.Text("Out"));

    context->failed = 1;
    EXPECT_FALSE(HContextStribogHashSimpleStep(&slots, message.data(), 1, context.get()));
    EXPECT_FALSE(HContextStribogGetHashValSimple(&slots, context.get(), out, CALG_GR3411_2012_256));
    EXPECT_FALSE(HContextStribogInitSimple(0x8023u, context.get()));
}

TEST_P(StreebogPaths, AgreesWithTheGostEngineOnRandomPieces) {
    ZT_NEED_GOST_ENGINE();
    std::mt19937 random(2012);
    for (const Variant &variant : kVariants) {
        for (int round = 0; round < 40; ++round) {
            std::vector<BYTE> message(random() % 5000);
            for (auto &b : message) b = static_cast<BYTE>(random());
            Streebog ours(variant.identifier, GetParam());
            PeerDigest peer(variant.peer);
            for (size_t at = 0; at < message.size();) {
                const size_t piece = std::min<size_t>(random() % 200, message.size() - at);
                ours.Update(message.data() + at, piece);
                peer.Update(message.data() + at, piece);
                at += piece;
                if (random() % 8 == 0) {
                    ASSERT_EQ(ToHex(ours.Digest()), ToHex(peer.Value()));
                }
            }
            ASSERT_EQ(ToHex(ours.Digest()), ToHex(peer.Value())) << variant.peer << " length " << message.size();
        }
    }
}

}  // namespace
}  // namespace zt::gost::testing
