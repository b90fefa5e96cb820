// The delivered configuration names the engine's own provider for every provider type it serves, and
// that provider serves a verify-only context: random bytes and the GOST R 34.11-2012 hashes through the
// CryptoAPI layer.
#include <cstring>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include <support/lasterror.h>

#include "cipher_support.h"
#include "default_providers.h"
#include "fresh_process.h"
#include "gost_engine.h"
#include "provider/provider.h"
#include "zovivira/capi.h"

namespace delivered_test {

namespace {

TEST(DeliveredConfiguration, EveryTypeHasTheEnginesProviderAsItsDefault) {
    for (DWORD type : {PROV_EC_ECDSA_FULL, PROV_RSA_AES, PROV_GOST_2001_DH, PROV_GOST_2012_256, PROV_GOST_2012_512}) {
        char name[128] = {};
        DWORD size = sizeof name;
        ASSERT_TRUE(CryptGetDefaultProviderA(type, nullptr, 0, name, &size)) << type << std::hex << GetLastError();
        char image[128] = {};
        size = sizeof image;
        ASSERT_TRUE(CryptGetProviderDll(name, image, &size)) << name;
        EXPECT_STREQ(image, "rodudi.so");
    }
}

TEST(DeliveredConfiguration, AVerifyContextOfType80DrawsRandomBytesFromTheEnginesProvider) {
    // A process of its own: once bound here, the engine would stay bound for the other tests of this binary.
    zt::provider::testing::RunInFreshProcess([] {
        // Linked into this test, the engine's provider is found by the loader as one of its built-in symbols.
        ASSERT_NE(KvCSP_GetFunctionTable(), nullptr);
        HCRYPTPROV provider = 0;
        ASSERT_TRUE(CryptAcquireContextA(&provider, nullptr, nullptr, PROV_GOST_2012_256, CRYPT_VERIFYCONTEXT))
            << std::hex << GetLastError();
        BYTE first[32] = {}, second[32] = {};
        EXPECT_TRUE(CryptGenRandom(provider, sizeof first, first));
        EXPECT_TRUE(CryptGenRandom(provider, sizeof second, second));
        EXPECT_NE(std::memcmp(first, second, sizeof first), 0);
        EXPECT_TRUE(CryptReleaseContext(provider, 0));
    });
}

using zt::gost::testing::Bytes;

// The value of a message hashed through the layer, fed in pieces of the given size.
Bytes HashThroughTheLayer(HCRYPTPROV provider, ALG_ID algId, const Bytes &message, size_t piece) {
    HCRYPTHASH hash = 0;
    EXPECT_TRUE(CryptCreateHash(provider, algId, 0, 0, &hash)) << std::hex << GetLastError();
    for (size_t at = 0; at < message.size() || at == 0; at += piece) {
        const size_t length = std::min(piece, message.size() - at);
        EXPECT_TRUE(CryptHashData(hash, message.data() + at, static_cast<DWORD>(length), 0))
            << std::hex << GetLastError();
        if (message.empty()) break;
    }
    DWORD size = 0;
    EXPECT_TRUE(CryptGetHashParam(hash, HP_HASHVAL, nullptr, &size, 0));
    Bytes value(size);
    EXPECT_TRUE(CryptGetHashParam(hash, HP_HASHVAL, value.data(), &size, 0)) << std::hex << GetLastError();
    EXPECT_TRUE(CryptDestroyHash(hash));
    return value;
}

TEST(DeliveredConfiguration, TheEnginesProviderHashesThroughTheLayer) {
    zt::provider::testing::RunInFreshProcess([] {
        ASSERT_NE(KvCSP_GetFunctionTable(), nullptr);
        HCRYPTPROV provider = 0;
        ASSERT_TRUE(CryptAcquireContextA(&provider, nullptr, nullptr, PROV_GOST_2012_256, CRYPT_VERIFYCONTEXT))
            << std::hex << GetLastError();
        size_t checked = 0;
        for (const auto &v : zt::gost::testing::ReadVectors("streebog.vec")) {
            const ALG_ID algId = v.section == "Streebog-256" ? CALG_GR3411_2012_256 : CALG_GR3411_2012_512;
            const Bytes message = v.Has("Fill") ? Bytes(std::stoul(v.Text("Len")), v.Hex("Fill").at(0)) : v.Hex("In");
            for (size_t piece : {message.size() + 1, size_t{7}})
                EXPECT_EQ(zt::gost::testing::ToHex(HashThroughTheLayer(provider, algId, message, piece)), v.Text("Out"))
                    << v.section << " " << message.size() << " in pieces of " << piece;
            ++checked;
        }
        EXPECT_GE(checked, 12u);

        if (zt::gost::testing::GostEngineAvailable()) {
            std::mt19937 random(20261214);
            for (const auto &[algId, peerName] :
                 {std::pair<ALG_ID, const char *>{CALG_GR3411_2012_256, "md_gost12_256"},
                  {CALG_GR3411_2012_512, "md_gost12_512"}}) {
                for (int round = 0; round < 8; ++round) {
                    Bytes message(random() % 5000);
                    for (BYTE &b : message) b = static_cast<BYTE>(random());
                    zt::gost::testing::PeerDigest peer(peerName);
                    peer.Update(message.data(), message.size());
                    EXPECT_EQ(HashThroughTheLayer(provider, algId, message, 1 + random() % 300), peer.Value())
                        << peerName << " length " << message.size();
                }
            }
        } else {
            EXPECT_FALSE(zt::gost::testing::PeersRequired()) << zt::gost::testing::GostEngineLoadError();
        }
        EXPECT_TRUE(CryptReleaseContext(provider, 0));
    });
}

DWORD ProviderType(HCRYPTPROV provider) {
    DWORD type = 0, size = sizeof type;
    EXPECT_TRUE(CryptGetProvParam(provider, PP_PROVTYPE, reinterpret_cast<BYTE *>(&type), &size, 0));
    return type;
}

TEST(DeliveredConfiguration, TheEnginesProvidersServeTheDefaultVerifyContexts) {
    // The default-provider cache lives for the process, and no provider serves a forked child.
    zt::provider::testing::RunInFreshProcess([] {
        ASSERT_NE(KvCSP_GetFunctionTable(), nullptr);
        // No type-1 provider is delivered: type 0 takes the type-75 context.
        const HCRYPTPROV any = KvCAPI_I_GetDefaultProvider(0);
        ASSERT_NE(any, 0u) << std::hex << GetLastError();
        EXPECT_EQ(ProviderType(any), PROV_GOST_2001_DH);
        EXPECT_TRUE(CryptReleaseContext(any, 0));

        // RSA reaches the type-24 provider through the finder, alone and with its exchange twin.
        for (const auto &[first, second] :
             {std::pair<ALG_ID, ALG_ID>{CALG_RSA_SIGN, 0}, {CALG_RSA_SIGN, CALG_RSA_KEYX}}) {
            const HCRYPTPROV rsa = Korvel::KvGetDefaultCSPThrow(first, second);
            ASSERT_NE(rsa, 0u) << std::hex << first << " " << second;
            EXPECT_EQ(ProviderType(rsa), PROV_RSA_AES);
            EXPECT_TRUE(CryptReleaseContext(rsa, 0));
        }
        // A GOST R 34.10-2012 256-bit signature has a provider type of its own.
        const HCRYPTPROV gost = Korvel::KvGetDefaultCSPThrow(CALG_GR3410EL_12_256, 0);
        ASSERT_NE(gost, 0u);
        EXPECT_EQ(ProviderType(gost), PROV_GOST_2012_256);
        EXPECT_TRUE(CryptReleaseContext(gost, 0));
    });
}

}  // namespace

}  // namespace delivered_test
