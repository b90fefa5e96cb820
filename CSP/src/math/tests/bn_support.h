// Numbers as word arrays and as OpenSSL BIGNUMs, for differential tests, and the call-context fixture
// that checks the scratch arena is back where it started after every call.
#pragma once

#include <gtest/gtest.h>
#include <openssl/bn.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "provider_fixture.h"

namespace zt::math::testing {

struct BnDeleter {
    void operator()(BIGNUM *bn) const { BN_free(bn); }
};
using Bn = std::unique_ptr<BIGNUM, BnDeleter>;

struct BnCtxDeleter {
    void operator()(BN_CTX *ctx) const { BN_CTX_free(ctx); }
};
using BnCtx = std::unique_ptr<BN_CTX, BnCtxDeleter>;

template <class W>
Bn ToBn(const std::vector<W> &words) {
    return Bn(BN_lebin2bn(reinterpret_cast<const unsigned char *>(words.data()),
                          static_cast<int>(words.size() * sizeof(W)), nullptr));
}

template <class W>
std::vector<W> FromBn(const BIGNUM *bn, size_t count) {
    std::vector<W> words(count);
    EXPECT_GT(BN_bn2lebinpad(bn, reinterpret_cast<unsigned char *>(words.data()), static_cast<int>(count * sizeof(W))),
              0)
        << "value does not fit " << count << " words";
    return words;
}

inline Bn NewBn() { return Bn(BN_new()); }

// Random words with a varied shape: full, with leading zero words, with a top word of 1 or all ones.
class WordSource {
public:
    explicit WordSource(uint64_t seed) : engine_(seed) {}

    template <class W>
    std::vector<W> Random(size_t count) {
        std::vector<W> words(count);
        for (auto &w : words) w = static_cast<W>(engine_());
        switch (engine_() % 6) {
        case 0:
            if (count > 1) words.back() = 0;
            break;
        case 1:
            words.back() = 1;
            break;
        case 2:
            words.back() = static_cast<W>(~W(0));
            break;
        default:
            break;
        }
        return words;
    }

    template <class W>
    std::vector<W> RandomNonZero(size_t count) {
        for (;;) {
            auto words = Random<W>(count);
            for (W w : words)
                if (w != 0) return words;
        }
    }

    // Odd, with its top word non-zero.
    std::vector<uint64_t> OddModulus(size_t count) {
        auto words = Random<uint64_t>(count);
        if (words.back() == 0) words.back() = engine_() | 1;
        words[0] |= 1;
        return words;
    }

    uint64_t Next() { return engine_(); }

private:
    std::mt19937_64 engine_;
};

// A call context with an arena whose free count is checked against its start when the test ends.
class ArenaTest : public ::testing::Test {
protected:
    void SetUp() override { start_ = call_.freeBytes(); }
    void TearDown() override { EXPECT_EQ(call_.freeBytes(), start_) << "arena not restored"; }
    _KV_CALL_CTX_ *ctx() { return call_.ctx(); }
    void ExpectArenaRestored() { EXPECT_EQ(call_.freeBytes(), start_); }
    // Takes all but `left` bytes of the arena until the scope ends.
    std::unique_ptr<zt::provider::ScratchBlock> Exhaust(DWORD left) {
        return std::make_unique<zt::provider::ScratchBlock>(ctx(), call_.freeBytes() - left);
    }

    zt::provider::testing::CallWithArena call_;
    DWORD start_ = 0;
    BnCtx bnCtx_{BN_CTX_new()};
    WordSource source_{0x5eed};
};

}  // namespace zt::math::testing
