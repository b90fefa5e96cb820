// What the bridge relies on of the CryptoAPI layer and the engine's provider, each against an independent
// value: keys derived from a set hash value carry its leading bytes, the CMAC and HMAC-SHA-1 hash objects,
// and the GOST 28147-89 counter mode of an agreement-style cipher key.
#include <gtest/gtest.h>

#include "bridge_internal.h"
#include "bridge_testing.h"
#include "hex.h"
#include "gost_engine.h"
#include "handles.h"
#include "zovivira/capi.h"

using namespace bridge_testing;
using namespace zt::bridge;

namespace {

TEST(ProviderContract, AesKeyFromSha512ValueHoldsItsLeadingSixteenBytes) {
    const Bytes raw = RandomBytes(16), block = RandomBytes(32);
    KeyObject key;
    ASSERT_EQ(SetSymKey(CALG_AES_128, raw.data(), 16, key.out()), 0u);
    ASSERT_TRUE(CryptSetKeyParam(key.get(), KP_MODE, reinterpret_cast<const BYTE *>(&kModeEcb), 0));
    const DWORD zeroPadding = 3;
    ASSERT_TRUE(CryptSetKeyParam(key.get(), KP_PADDING, reinterpret_cast<const BYTE *>(&zeroPadding), 0));
    Bytes data = block;
    DWORD length = 32;
    ASSERT_TRUE(CryptEncrypt(key.get(), 0, TRUE, 0, data.data(), &length, 32));
    EXPECT_EQ(data, Aes128Ecb(raw, block, true));
}

TEST(ProviderContract, CmacMatchesRfc4493) {
    const Bytes raw = Hex("2b7e151628aed2a6abf7158809cf4f3c");
    KeyObject key;
    ASSERT_EQ(SetSymKey(CALG_AES_128, raw.data(), 16, key.out()), 0u);
    uint8_t out[32] = {};
    ASSERT_EQ(calc_hash_internal(key.get(), 0x8014, nullptr, 0, out), 0u);
    EXPECT_EQ(Bytes(out, out + 16), Hex("bb1d6929e95937287fa37d129b756746"));
    const Bytes message = Hex("6bc1bee22e409f96e93d7e117393172a");
    ASSERT_EQ(calc_hash_internal(key.get(), 0x8014, message.data(), 16, out), 0u);
    EXPECT_EQ(Bytes(out, out + 16), Hex("070a16b46b4d4144f79bdd9dd04a287c"));
}

TEST(ProviderContract, HmacSha1KeyOfTheGivenLengthMatchesRfc2202) {
    struct Case {
        Bytes key, data;
        const char *expected;
    } cases[] = {
        {Bytes(20, 0x0b), FromText("Hi There"), "b617318655057264e28bc0b6fb378c8ef146be00"},
        {FromText("Jefe"), FromText("what do ya want for nothing?"), "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
    };
    for (const Case &c : cases) {
        Bytes padded = c.key;
        padded.resize(64, 0);
        KeyObject key;
        ASSERT_EQ(SetSymKey(CALG_GENERIC_SECRET, padded.data(), 64, key.out()), 0u);
        uint8_t out[32] = {};
        ASSERT_EQ(calc_hash_internal(key.get(), 0x80098004, c.data.data(), static_cast<uint32_t>(c.data.size()), out),
                  0u);
        EXPECT_EQ(Bytes(out, out + 20), Hex(c.expected));
    }
}

TEST(ProviderContract, CounterModeMatchesTheGostEngine) {
    ZT_NEED_GOST_ENGINE();
    const Bytes raw = RandomBytes(32), iv = RandomBytes(8), plain = RandomBytes(45);
    KeyObject key;
    ASSERT_EQ(SetSymKey(CALG_G28147, raw.data(), 32, key.out()), 0u);
    const DWORD counter = 3;
    ASSERT_TRUE(CryptSetKeyParam(key.get(), KP_MODE, reinterpret_cast<const BYTE *>(&counter), 0));
    ASSERT_TRUE(CryptSetKeyParam(key.get(), KP_IV, iv.data(), 0));
    Bytes data = plain;
    DWORD length = static_cast<DWORD>(data.size());
    ASSERT_TRUE(CryptEncrypt(key.get(), 0, TRUE, 0, data.data(), &length, length));
    Bytes expected = plain;
    zt::gost::testing::PeerCipher("gost89-cnt-12", raw, iv).Update(expected.data(), expected.size());
    EXPECT_EQ(data, expected);
}

}  // namespace
