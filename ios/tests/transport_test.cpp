// The registration exchange: the transport key's public-key blob and its size rules, the service's key blob
// decrypted into its halves with its argument and size cases, seed material and nonces.
#include <cstring>

#include <gtest/gtest.h>

#include "bridge/key_interface.h"
#include "bridge_internal.h"
#include "bridge_testing.h"
#include "zovivira/capi.h"

using namespace bridge_testing;

namespace {

Bytes PublicBlob(uint64_t key) {
    int32_t length = 0;
    EXPECT_EQ(getPublicKeyInfo(key, nullptr, &length), 0u);
    Bytes blob(length);
    EXPECT_EQ(getPublicKeyInfo(key, blob.data(), &length), 0u);
    return blob;
}

class Transport : public testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(getTransportKey(&transport_), 0u); }
    void TearDown() override { EXPECT_EQ(freeHandle(transport_), 0u); }
    uint64_t transport_ = 0;
};

TEST_F(Transport, PublicKeyBlobSizeRules) {
    int32_t size = 0;
    ASSERT_EQ(getPublicKeyInfo(transport_, nullptr, &size), 0u);
    ASSERT_GT(size, 64);
    Bytes blob(size);
    int32_t length = size - 1;
    EXPECT_EQ(getPublicKeyInfo(transport_, blob.data(), &length), 4u);
    EXPECT_EQ(length, size);
    EXPECT_EQ(getPublicKeyInfo(transport_, blob.data(), &length), 0u);
    EXPECT_EQ(length, size);
    EXPECT_EQ(blob[0], PUBLICKEYBLOB);
    EXPECT_EQ(getPublicKeyInfo(0, blob.data(), &length), 2u);
    EXPECT_EQ(getPublicKeyInfo(transport_, blob.data(), nullptr), 2u);
    EXPECT_EQ(getTransportKey(nullptr), 2u);
}

TEST_F(Transport, ServiceBlobDecryptsIntoItsHalves) {
    // The service's side: its own key pair, agreed with the transport key's public part under the same settings.
    uint64_t service = 0;
    ASSERT_EQ(getTransportKey(&service), 0u);
    const Bytes transportBlob = PublicBlob(transport_), serviceBlob = PublicBlob(service);
    HCRYPTKEY agreed =
        create_encryption_key(service, transportBlob.data(), static_cast<uint32_t>(transportBlob.size()));
    ASSERT_NE(agreed, 0u);
    const Bytes plain = RandomBytes(2 * 81);
    Bytes encrypted = plain;
    DWORD length = static_cast<DWORD>(encrypted.size());
    ASSERT_TRUE(CryptEncrypt(agreed, 0, TRUE, 0, encrypted.data(), &length, length));
    ASSERT_EQ(length, plain.size());
    EXPECT_NE(encrypted, plain);
    CryptDestroyKey(agreed);

    Bytes first(81, 0), second(81, 0);
    int32_t half = 81;
    ASSERT_EQ(
        decryptEncryptedKey(transport_, serviceBlob.data(), static_cast<int32_t>(serviceBlob.size()), encrypted.data(),
                            static_cast<int32_t>(encrypted.size()), first.data(), second.data(), &half),
        0u);
    EXPECT_EQ(half, 81);
    EXPECT_EQ(first, Bytes(plain.begin(), plain.begin() + 81));
    EXPECT_EQ(second, Bytes(plain.begin() + 81, plain.end()));
    freeHandle(service);
}

TEST_F(Transport, DecryptionSizeAndArgumentCases) {
    const Bytes serviceBlob = PublicBlob(transport_), blob = RandomBytes(20);
    Bytes first(10), second(10);
    struct Case {
        uint8_t *first, *second;
        int32_t declared, blobLength;
        uint32_t result;
        int32_t half;
    } cases[] = {
        {nullptr, nullptr, 0, 20, 0, 10},
        {first.data(), nullptr, 10, 20, 0, 10},
        {first.data(), second.data(), 9, 20, 234, 10},
        {first.data(), second.data(), 10, 19, 2, -1},
    };
    for (const Case &c : cases) {
        int32_t half = c.declared;
        EXPECT_EQ(decryptEncryptedKey(transport_, serviceBlob.data(), static_cast<int32_t>(serviceBlob.size()),
                                      blob.data(), c.blobLength, c.first, c.second, &half),
                  c.result)
            << c.declared << " " << c.blobLength;
        EXPECT_EQ(half, c.half == -1 ? c.declared : c.half);
    }
    int32_t half = 10;
    EXPECT_EQ(decryptEncryptedKey(0, serviceBlob.data(), 1, blob.data(), 20, first.data(), second.data(), &half), 2u);
    EXPECT_EQ(decryptEncryptedKey(transport_, nullptr, 1, blob.data(), 20, first.data(), second.data(), &half), 2u);
    EXPECT_EQ(decryptEncryptedKey(transport_, serviceBlob.data(), 1, nullptr, 20, first.data(), second.data(), &half),
              2u);
    // A public-key blob that is none makes no agreement key.
    const Bytes garbage(serviceBlob.size(), 0x5A);
    EXPECT_EQ(decryptEncryptedKey(transport_, garbage.data(), static_cast<int32_t>(garbage.size()), blob.data(), 20,
                                  first.data(), second.data(), &half),
              1u);
}

TEST(Nonces, AreThirtyTwoFreshBytes) {
    uint8_t a[32] = {}, b[32] = {};
    ASSERT_EQ(genNonce(a), 0u);
    ASSERT_EQ(genNonce(b), 0u);
    EXPECT_NE(std::memcmp(a, b, 32), 0);
    EXPECT_EQ(genNonce(nullptr), 2u);
}

TEST(Entropy, SeedMaterialIsAcceptedAndNullRefused) {
    const Bytes seed = RandomBytes(32);
    EXPECT_EQ(addEntropy(seed.data()), 0u);
    EXPECT_EQ(addEntropy(nullptr), 1u);
    uint8_t nonce[32] = {};
    EXPECT_EQ(genNonce(nonce), 0u);
}

}  // namespace
