// The secure wipe and the holder of secret bytes.
#include <gtest/gtest.h>

#include <vector>

#include "secmem/secmem.h"

namespace {

TEST(SecureWipe, ZeroesOrFillsExactlyTheRange) {
    std::vector<unsigned char> bytes(12, 0xA5);
    zt::SecureWipe(bytes.data() + 2, 8);
    EXPECT_EQ(bytes, (std::vector<unsigned char>{0xA5, 0xA5, 0, 0, 0, 0, 0, 0, 0, 0, 0xA5, 0xA5}));
    zt::SecureWipe(bytes.data(), 4, 0x42);
    EXPECT_EQ(bytes, (std::vector<unsigned char>{0x42, 0x42, 0x42, 0x42, 0, 0, 0, 0, 0, 0, 0xA5, 0xA5}));
    zt::SecureWipe(nullptr, 4);
}

// What a pool saw when the holder handed its bytes back.
struct Pool {
    std::vector<unsigned char> returned;
    unsigned long tag = 0;
    int releases = 0;
    static void Release(void *owner, void *bytes, unsigned long tag) {
        auto *pool = static_cast<Pool *>(owner);
        auto *b = static_cast<unsigned char *>(bytes);
        pool->returned.assign(b, b + 6);
        pool->tag = tag;
        ++pool->releases;
        delete[] b;
    }
};

TEST(SecretBytes, WipesBeforeHandingBackAndMovesOwnership) {
    Pool pool;
    {
        auto *raw = new unsigned char[6]{1, 2, 3, 4, 5, 6};
        zt::SecretBytes held(raw, 6, Pool::Release, &pool, 7);
        ASSERT_TRUE(held);
        EXPECT_EQ(held.data()[5], 6);
        zt::SecretBytes moved = std::move(held);
        EXPECT_FALSE(held);
        EXPECT_EQ(moved.size(), 6u);
        EXPECT_EQ(pool.releases, 0);
    }
    EXPECT_EQ(pool.releases, 1);
    EXPECT_EQ(pool.tag, 7u);
    EXPECT_EQ(pool.returned, std::vector<unsigned char>(6, 0));

    zt::SecretBytes failed(nullptr, 6, Pool::Release, &pool, 7);
    EXPECT_FALSE(failed);
    EXPECT_EQ(failed.size(), 0u);

    zt::SecretBytes heap(4);
    EXPECT_EQ(std::vector<unsigned char>(heap.data(), heap.data() + 4), std::vector<unsigned char>(4, 0));
    heap.data()[0] = 9;
    heap.resize(3);
    EXPECT_EQ(heap.size(), 3u);
    EXPECT_EQ(heap.data()[0], 0);
}

}  // namespace
