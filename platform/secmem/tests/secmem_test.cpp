// The secure wipe and the holder of secret bytes.
#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "secmem/secmem.h"
#include "secmem/secret_string.h"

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
    {
        zt::SecretBytes marked(new unsigned char[6]{1, 2, 3, 4, 5, 6}, 6, Pool::Release, &pool, 8);
        marked.wipeWith(0x42);
        zt::SecretBytes moved = std::move(marked);
    }
    EXPECT_EQ(pool.returned, std::vector<unsigned char>(6, 0x42));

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

TEST(SecretBytes, CopiesOnPurposeAndReadsAsARange) {
    const unsigned char plain[] = {7, 8, 9};
    zt::SecretBytes copy = zt::SecretBytes::copyOf(plain, sizeof plain);
    const std::span<const unsigned char> view = copy;
    EXPECT_EQ(view.data(), copy.data());
    EXPECT_EQ(std::vector<unsigned char>(copy.begin(), copy.end()), (std::vector<unsigned char>{7, 8, 9}));
    // Nothing copied is still a holder, told apart from none.
    const zt::SecretBytes none = zt::SecretBytes::copyOf(nullptr, 0);
    EXPECT_TRUE(none);
    EXPECT_EQ(none.begin(), none.end());
}

TEST(SecretArray, StartsZeroedAndIsWipedWhenItGoes) {
    using Key = zt::SecretArray<unsigned, 8>;
    alignas(Key) unsigned char storage[sizeof(Key)];
    std::memset(storage, 0xA5, sizeof storage);
    auto *key = new (storage) Key;
    EXPECT_EQ(std::vector<unsigned>(key->begin(), key->end()), std::vector<unsigned>(8, 0));
    for (unsigned i = 0; i < key->size(); ++i) (*key)[i] = 0xDEAD0000 + i;
    const Key copy = *key;
    EXPECT_EQ(copy[7], 0xDEAD0007u);
    key->~Key();
    EXPECT_EQ(std::vector<unsigned char>(storage, storage + sizeof storage),
              std::vector<unsigned char>(sizeof storage, 0));
    EXPECT_EQ(copy[7], 0xDEAD0007u) << "a copy is a secret of its own";
}

// A routine that guards its scratch and leaves it by a return, early or late, or by an exception.
enum class Exit { early, late, thrown };
int UseScratch(unsigned char (&scratch)[16], Exit exit) {
    zt::WipeOnExit guard(scratch);
    std::memset(scratch, 0x5A, sizeof scratch);
    if (exit == Exit::early) return 1;
    if (exit == Exit::thrown) throw std::runtime_error("between filling and wiping");
    scratch[0] = 0x77;
    return 2;
}

TEST(WipeOnExit, WipesOnEveryWayOut) {
    for (const Exit exit : {Exit::early, Exit::late, Exit::thrown}) {
        unsigned char scratch[16] = {};
        try {
            UseScratch(scratch, exit);
        } catch (const std::runtime_error &) {
            EXPECT_EQ(exit, Exit::thrown);
        }
        EXPECT_EQ(std::vector<unsigned char>(scratch, scratch + 16), std::vector<unsigned char>(16, 0))
            << static_cast<int>(exit);
    }
    // A range given by address and length: only that range goes.
    unsigned char bytes[6] = {1, 2, 3, 4, 5, 6};
    { zt::WipeOnExit part(bytes + 1, 4); }
    EXPECT_EQ(std::vector<unsigned char>(bytes, bytes + 6), (std::vector<unsigned char>{1, 0, 0, 0, 0, 6}));
}

// Whether the characters of text are anywhere in the bytes of an object (a short string keeps them in place).
// The first is left out: emptying a string ends it there and leaves the rest.
bool Holds(const unsigned char *bytes, size_t size, const std::string &text) {
    return std::string(reinterpret_cast<const char *>(bytes), size).find(text.substr(1)) != std::string::npos;
}

TEST(SecretString, LeavesNoCopyInTheStringsItCameFromNorWhenItGoes) {
    const std::string secret = "pin-1234";  // short enough to sit inside the string object
    using Text = zt::SecretString;
    alignas(Text) unsigned char first[sizeof(Text)];
    alignas(Text) unsigned char second[sizeof(Text)];
    std::string source = secret;
    auto *text = new (first) Text(std::move(source));
    EXPECT_EQ(text->value(), secret);
    EXPECT_FALSE(Holds(reinterpret_cast<const unsigned char *>(&source), sizeof source, secret));

    auto *moved = new (second) Text(std::move(*text));
    EXPECT_EQ(moved->value(), secret);
    EXPECT_TRUE(text->value().empty());
    EXPECT_FALSE(Holds(first, sizeof first, secret));
    text->~Text();

    Text replaced(std::string("other"));
    replaced = std::move(*moved);
    EXPECT_EQ(replaced.value(), secret);
    EXPECT_FALSE(Holds(second, sizeof second, secret));
    moved->~Text();

    // A text that outgrew a longer one: the wipe reaches the whole buffer, the old tail included.
    std::string grown(40, 'k');
    grown.resize(3);
    const char *buffer = grown.data();
    zt::SecretString::Wipe(grown);
    EXPECT_TRUE(grown.empty());
    EXPECT_EQ(grown.data(), buffer);
    EXPECT_EQ(std::string(buffer, 40), std::string(40, '\0'));
}

}  // namespace
