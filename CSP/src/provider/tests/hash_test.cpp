// Hash objects through the provider's forwarders: published vectors of GOST R 34.11-2012 and GOST R 34.11-94
// fed whole, in random pieces and as packet arrays; the foreign digests' published examples and agreement
// with OpenSSL; agreement with the GOST engine on random messages; duplication, values set from outside, value
// arrays, and the checks of the hash entry points.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/evp.h>

#include <gost/foreign.h>
#include <support/lasterror.h>
#include <support/registry.h>
#include <winapi/alg_id.h>
#include <winapi/errors.h>

#include "carrier_standin.h"
#include "cipher_support.h"
#include "fresh_process.h"
#include "gost_engine.h"
#include "provider/container.h"
#include "provider/entries.h"
#include "provider/frame.h"
#include "provider/hash.h"
#include "provider/provider.h"
#include "provider_calls.h"

using zt::gost::testing::Bytes;
using zt::gost::testing::FromHex;
using zt::gost::testing::ToHex;
using zt::gost::testing::Vector;

using zt::provider::testing::Acquire;
using zt::provider::testing::Failure;
using zt::provider::testing::HashValue;
using zt::provider::testing::Table;

namespace {

constexpr DWORD kPacketFlag = 0x2;

struct Packet {
    const BYTE *data;
    uint64_t length;
};

Bytes Message(const Vector &v) {
    if (v.Has("Fill")) return Bytes(std::stoul(v.Text("Len")), v.Hex("Fill").at(0));
    return v.Hex("In");
}

class Hashes : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(KvGetDefaultCSP(), nullptr);
        provider_ = Acquire(nullptr, CRYPT_VERIFYCONTEXT);
        ASSERT_NE(provider_, 0u);
    }
    void TearDown() override { EXPECT_TRUE(Table()->CPReleaseContext(provider_, 0)); }

    HCRYPTHASH Create(ALG_ID algId, DWORD flags = 0) {
        HCRYPTHASH_CSP hash = 0;
        EXPECT_TRUE(Table()->CPCreateHash(provider_, algId, 0, flags, &hash))
            << std::hex << algId << " " << GetLastError();
        return hash;
    }
    void Feed(HCRYPTHASH hash, const BYTE *data, size_t length) {
        ASSERT_TRUE(Table()->CPHashData(provider_, hash, data, static_cast<DWORD>(length), 0))
            << std::hex << GetLastError();
    }
    // Fed in random pieces of 0 to 200 bytes.
    void FeedInPieces(HCRYPTHASH hash, const Bytes &message) {
        size_t at = 0;
        while (at < message.size()) {
            const size_t piece = std::min<size_t>(random_() % 201, message.size() - at);
            Feed(hash, message.data() + at, piece);
            at += piece;
        }
    }
    void FeedAsPackets(HCRYPTHASH hash, const Bytes &message) {
        std::vector<Packet> packets;
        for (size_t at = 0; at < message.size();) {
            // At most 1000 packets: the entry takes 1022.
            const size_t piece = std::min<size_t>(message.size() / 1000 + random_() % 100, message.size() - at);
            packets.push_back({message.data() + at, piece});
            at += piece;
        }
        packets.push_back({nullptr, 0});
        ASSERT_TRUE(Table()->CPHashData(provider_, hash, reinterpret_cast<const BYTE *>(packets.data()),
                                        static_cast<DWORD>(packets.size()), kPacketFlag))
            << std::hex << GetLastError();
    }
    Bytes Value(HCRYPTHASH hash) { return HashValue(provider_, hash); }
    DWORD Word(HCRYPTHASH hash, DWORD param) {
        DWORD value = 0, length = sizeof value;
        EXPECT_TRUE(Table()->CPGetHashParam(provider_, hash, param, reinterpret_cast<BYTE *>(&value), &length, 0));
        return value;
    }
    void Destroy(HCRYPTHASH hash) {
        EXPECT_TRUE(Table()->CPDestroyHash(provider_, hash)) << std::hex << GetLastError();
    }

    // The value of a message fed whole, in pieces and as packets, each of which must equal the expected one.
    void ExpectValue(ALG_ID algId, const Bytes &message, const std::string &expected, const std::string &what) {
        for (int way = 0; way < 3; ++way) {
            const HCRYPTHASH hash = Create(algId);
            if (way == 0) Feed(hash, message.data(), message.size());
            if (way == 1) FeedInPieces(hash, message);
            if (way == 2) FeedAsPackets(hash, message);
            EXPECT_EQ(ToHex(Value(hash)), expected) << what << " way " << way;
            Destroy(hash);
        }
    }

    HCRYPTPROV provider_ = 0;
    std::mt19937 random_{20261214};
};

TEST_F(Hashes, StreebogVectorsWholeInPiecesAndAsPackets) {
    size_t checked = 0;
    for (const Vector &v : zt::gost::testing::ReadVectors("streebog.vec")) {
        const ALG_ID algId = v.section == "Streebog-256" ? CALG_GR3411_2012_256 : CALG_GR3411_2012_512;
        ExpectValue(algId, Message(v), v.Text("Out"), v.section);
        ++checked;
    }
    EXPECT_GE(checked, 12u);
}

TEST_F(Hashes, Gost94VectorsOfTheDefaultSet) {
    size_t checked = 0;
    for (const Vector &v :
         zt::gost::testing::VectorsOf("gost3411_94.vec", "GOST-R-34.11-94(id-GostR3411-94-KorvelParamSet)")) {
        ExpectValue(0x801E, Message(v), v.Text("Out"), "GOST R 34.11-94");
        ++checked;
    }
    EXPECT_GE(checked, 5u);
}

TEST_F(Hashes, Gost94VectorsOfTheTestSetChosenByOid) {
    const char testSet[] = "1.2.643.2.2.30.0";
    size_t checked = 0;
    for (const Vector &v :
         zt::gost::testing::VectorsOf("gost3411_94.vec", "GOST-R-34.11-94(id-GostR3411-94-TestParamSet)")) {
        const Bytes message = Message(v);
        const HCRYPTHASH hash = Create(0x801E);
        ASSERT_TRUE(Table()->CPSetHashParam(provider_, hash, HP_OID, reinterpret_cast<const BYTE *>(testSet), 0));
        FeedInPieces(hash, message);
        EXPECT_EQ(ToHex(Value(hash)), v.Text("Out")) << message.size();
        Destroy(hash);
        ++checked;
    }
    EXPECT_GE(checked, 5u);
}

TEST_F(Hashes, ParameterSetOidsAreReadAndSetWhereTheHashHasOne) {
    const struct {
        ALG_ID algId;
        const char *oid;
    } cases[] = {{0x801E, "1.2.643.2.2.30.1"}, {0x8021, "1.2.643.7.1.1.2.2"}, {0x8022, "1.2.643.7.1.1.2.3"}};
    const char testSet[] = "1.2.643.2.2.30.0";
    for (const auto &c : cases) {
        const HCRYPTHASH hash = Create(c.algId);
        for (DWORD param : {10u, 102u, 103u}) {
            char text[64] = {};
            DWORD length = sizeof text;
            EXPECT_TRUE(Table()->CPGetHashParam(provider_, hash, param, reinterpret_cast<BYTE *>(text), &length, 0));
            EXPECT_STREQ(text, c.oid);
            EXPECT_EQ(length, std::strlen(c.oid) + 1);
        }
        const bool settable = c.algId == CALG_GR3411;
        EXPECT_EQ(Table()->CPSetHashParam(provider_, hash, HP_OID, reinterpret_cast<const BYTE *>(testSet), 0),
                  settable ? TRUE : FALSE);
        if (!settable) {
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_TYPE));
        }
        Destroy(hash);
    }
    const HCRYPTHASH hash = Create(0x801E);
    for (const char *unknown : {"1.2.643.7.1.1.2.2", "1.2.3.4", "not an oid"}) {
        EXPECT_EQ(Failure([&] {
                      return Table()->CPSetHashParam(provider_, hash, HP_OID, reinterpret_cast<const BYTE *>(unknown),
                                                     0);
                  }),
                  static_cast<DWORD>(NTE_BAD_TYPE))
            << unknown;
    }
    Feed(hash, nullptr, 0);
    EXPECT_EQ(Failure([&] {
                  return Table()->CPSetHashParam(provider_, hash, HP_OID, reinterpret_cast<const BYTE *>(testSet), 0);
              }),
              static_cast<DWORD>(NTE_BAD_HASH));
    Destroy(hash);
}

TEST_F(Hashes, RestartStartsAgainOrReopens) {
    const Bytes first(70, 0x01), second(50, 0x02);
    Bytes both = first;
    both.insert(both.end(), second.begin(), second.end());
    const DWORD restart = 0, reopen = 1;
    const auto *restartData = reinterpret_cast<const BYTE *>(&restart);
    const auto *reopenData = reinterpret_cast<const BYTE *>(&reopen);
    auto valueOf = [&](ALG_ID algId, const Bytes &message) {
        const HCRYPTHASH hash = Create(algId);
        Feed(hash, message.data(), message.size());
        const Bytes value = Value(hash);
        Destroy(hash);
        return value;
    };
    for (ALG_ID algId : {0x800Cu, 0x801Eu, 0x8021u, 0x8022u}) {
        const HCRYPTHASH hash = Create(algId);
        EXPECT_TRUE(Table()->CPSetHashParam(provider_, hash, 11, restartData, 0));  // fresh: nothing to do
        Feed(hash, first.data(), first.size());
        Value(hash);
        EXPECT_TRUE(Table()->CPSetHashParam(provider_, hash, 11, restartData, 0));
        Feed(hash, second.data(), second.size());
        EXPECT_EQ(Value(hash), valueOf(algId, second)) << std::hex << algId;
        const bool reopens = algId != CALG_SHA_256;
        EXPECT_EQ(Table()->CPSetHashParam(provider_, hash, 11, reopenData, 0), reopens ? TRUE : FALSE);
        if (!reopens) {
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_TYPE));
        } else {
            Feed(hash, first.data(), first.size());
            Bytes longer = second;
            longer.insert(longer.end(), first.begin(), first.end());
            EXPECT_EQ(Value(hash), valueOf(algId, longer)) << std::hex << algId;
        }
        Destroy(hash);
    }
}

TEST_F(Hashes, ObjectsThatTakeNoDataRefuseIt) {
    const BYTE byte = 1;
    for (const ALG_ID algId : {ALG_ID{0x9033}, ALG_ID{0x8008}}) {
        const HCRYPTHASH hash = Create(algId);
        EXPECT_EQ(Failure([&] { return Table()->CPHashData(provider_, hash, &byte, 1, 0); }),
                  static_cast<DWORD>(NTE_BAD_KEY))
            << std::hex << algId;
        Destroy(hash);
    }
}

TEST_F(Hashes, KeyUseCounterAndValueWord) {
    const HCRYPTHASH hash = Create(0x801E);
    const DWORD signature = 2, exchange = CALG_DH_EL_SF, counter = 0x17;
    EXPECT_TRUE(Table()->CPSetHashParam(provider_, hash, 16, reinterpret_cast<const BYTE *>(&signature), 0));
    EXPECT_EQ(Failure([&] {
                  return Table()->CPSetHashParam(provider_, hash, 16, reinterpret_cast<const BYTE *>(&exchange), 0);
              }),
              static_cast<DWORD>(NTE_BAD_TYPE));
    EXPECT_TRUE(Table()->CPSetHashParam(provider_, hash, 18, reinterpret_cast<const BYTE *>(&counter), 0));
    EXPECT_EQ(Word(hash, 18), 7u);
    Destroy(hash);

    const HCRYPTHASH wide = Create(0x8022);
    DWORD length = 0;
    EXPECT_TRUE(Table()->CPGetHashParam(provider_, wide, 22, nullptr, &length, 0));
    EXPECT_EQ(length, 4u);
    const DWORD word = Word(wide, 22);
    const Bytes value = Value(wide);
    EXPECT_EQ(std::memcmp(&word, value.data() + 32, 4), 0);
    Destroy(wide);
    const HCRYPTHASH narrow = Create(0x8021);
    length = 4;
    DWORD out = 0;
    EXPECT_EQ(Failure([&] {
                  return Table()->CPGetHashParam(provider_, narrow, 22, reinterpret_cast<BYTE *>(&out), &length, 0);
              }),
              static_cast<DWORD>(NTE_BAD_TYPE));
    EXPECT_EQ(Failure([&] {
                  return Table()->CPSetHashParam(provider_, narrow, 16, reinterpret_cast<const BYTE *>(&signature), 0);
              }),
              static_cast<DWORD>(NTE_BAD_TYPE));
    Destroy(narrow);
}

// The test suites of RFC 1319, 1320 and 1321, in this order of messages, for MD2, MD4 and MD5.
const char *const kRfcMessages[] = {"",
                                    "a",
                                    "abc",
                                    "message digest",
                                    "abcdefghijklmnopqrstuvwxyz",
                                    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
                                    "1234567890123456789012345678901234567890123456789012345678901234567890123456789"
                                    "0"};
const struct {
    ALG_ID algId;
    const char *values[7];
} kRfcSuites[] = {
    {0x8001,
     {"8350e5a3e24c153df2275c9f80692773", "32ec01ec4a6dac72c0ab96fb34c0b5d1", "da853b0d3f88d99b30283a69e6ded6bb",
      "ab4f496bfb2a530b219ff33031fe06b0", "4e8ddff3650292ab5a4108c3aa47940b", "da33def2a42df13975352846c30338cd",
      "d5976f79d83d3a0dc9806c3c66f3efd8"}},
    {0x8002,
     {"31d6cfe0d16ae931b73c59d7e0c089c0", "bde52cb31de33e46245e05fbdbd6fb24", "a448017aaf21d8525fc10ae87aa6729d",
      "d9130a8164549fe818874806e1c7014b", "d79e1c308aa5bbcdeea8ed63df412da9", "043f8582f241db351ce627e153e7f0e4",
      "e33b4ddc9c38f2199c3e7b164fcc0536"}},
    {0x8003,
     {"d41d8cd98f00b204e9800998ecf8427e", "0cc175b9c0f1b6a831c399e269772661", "900150983cd24fb0d6963f7d28e17f72",
      "f96b697d7cb7938d525a2f31aaf161d0", "c3fcd3d76192e4007dfb496cca67e13b", "d174ab98d277d9f5a5611c2c9f419d9f",
      "57edf4a22be3c955ac49da2e2107b67a"}},
};

TEST_F(Hashes, ForeignDigestsGiveThePublishedExamples) {
    const std::string twoBlockText = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
    const Bytes abc = {'a', 'b', 'c'};
    const Bytes twoBlock(twoBlockText.begin(), twoBlockText.end());
    const Bytes million(1000000, 'a');
    struct Case {
        ALG_ID algId;
        Bytes message;
        std::string expected;
    };
    std::vector<Case> cases = {
        {0x8004, abc, "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {0x8004, twoBlock, "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {0x8004, million, "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
        {0x811D, abc, "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7"},
        {0x800C, abc, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {0x800C, twoBlock, "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {0x800C, million, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
        {0x800D, abc,
         "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"},
        {0x800E, abc,
         "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce"
         "80e2a9ac94fa54ca49f"},
    };
    for (const auto &suite : kRfcSuites) {
        for (size_t i = 0; i < std::size(kRfcMessages); ++i) {
            const std::string text = kRfcMessages[i];
            cases.push_back({suite.algId, Bytes(text.begin(), text.end()), suite.values[i]});
        }
    }
    for (const Case &c : cases) {
        const HCRYPTHASH hash = Create(c.algId);
        FeedInPieces(hash, c.message);
        EXPECT_EQ(ToHex(Value(hash)), c.expected) << std::hex << c.algId << " of " << c.message.size() << " bytes";
        EXPECT_EQ(Word(hash, HP_ALGID), c.algId);
        EXPECT_EQ(Word(hash, HP_HASHSIZE), c.expected.size() / 2);
        Destroy(hash);
    }
}

TEST_F(Hashes, ForeignDigestsAgreeWithOpenSslOnRandomData) {
    LoadForeignProviders();
    EVP_MD *md4 = EVP_MD_fetch(nullptr, "MD4", nullptr);
    ASSERT_NE(md4, nullptr);
    const struct {
        ALG_ID algId;
        const EVP_MD *md;
    } digests[] = {{0x8002, md4},          {0x8003, EVP_md5()},    {0x8004, EVP_sha1()},  {0x811D, EVP_sha224()},
                   {0x800C, EVP_sha256()}, {0x800D, EVP_sha384()}, {0x800E, EVP_sha512()}};
    for (const auto &d : digests) {
        for (int round = 0; round < 4; ++round) {
            Bytes message(random_() % 3000);
            for (BYTE &b : message) b = static_cast<BYTE>(random_());
            Bytes expected(EVP_MD_get_size(d.md));
            EVP_Digest(message.data(), message.size(), expected.data(), nullptr, d.md, nullptr);
            const HCRYPTHASH hash = Create(d.algId);
            FeedInPieces(hash, message);
            EXPECT_EQ(ToHex(Value(hash)), ToHex(expected)) << std::hex << d.algId;
            Destroy(hash);
        }
    }
    EVP_MD_free(md4);
}

TEST_F(Hashes, GostHashesAgreeWithTheGostEngineOnRandomMessages) {
    if (!zt::gost::testing::GostEngineAvailable()) {
        if (zt::gost::testing::PeersRequired()) FAIL() << zt::gost::testing::GostEngineLoadError();
        GTEST_SKIP() << "the GOST engine is not installed";
    }
    const struct {
        ALG_ID algId;
        const char *peer;
        size_t shortest;
    } hashes[] = {{0x8021, "md_gost12_256", 0}, {0x8022, "md_gost12_512", 0}, {0x801E, "md_gost94", 1}};
    for (const auto &h : hashes) {
        for (int round = 0; round < 6; ++round) {
            Bytes message(h.shortest + random_() % (5 * 1024));
            for (BYTE &b : message) b = static_cast<BYTE>(random_());
            zt::gost::testing::PeerDigest peer(h.peer);
            peer.Update(message.data(), message.size());
            const HCRYPTHASH hash = Create(h.algId);
            FeedInPieces(hash, message);
            EXPECT_EQ(ToHex(Value(hash)), ToHex(peer.Value())) << h.peer << " length " << message.size();
            Destroy(hash);
        }
    }
}

TEST_F(Hashes, ADuplicateOfAFedHashContinuesToTheSameValue) {
    const Bytes message(300, 0x5A);
    for (ALG_ID algId : {0x8021u, 0x8022u, 0x801Eu, 0x800Cu, 0x8001u}) {
        const HCRYPTHASH hash = Create(algId);
        Feed(hash, message.data(), 100);
        HCRYPTHASH_CSP copy = 0;
        ASSERT_TRUE(Table()->CPDuplicateHash(provider_, hash, nullptr, 0, &copy));
        EXPECT_NE(copy, hash);
        Feed(hash, message.data() + 100, 200);
        Feed(copy, message.data() + 100, 200);
        const HCRYPTHASH whole = Create(algId);
        Feed(whole, message.data(), message.size());
        const Bytes expected = Value(whole);
        EXPECT_EQ(Value(hash), expected) << std::hex << algId;
        EXPECT_EQ(Value(copy), expected) << std::hex << algId;
        // NTE_BAD_FLAGS is outside the entry's codes: it comes back as NTE_BAD_HASH.
        EXPECT_EQ(Failure([&] { return Table()->CPDuplicateHash(provider_, hash, nullptr, 1, &copy); }),
                  static_cast<DWORD>(NTE_BAD_HASH));
        for (HCRYPTHASH h : {hash, copy, whole}) Destroy(h);
    }
}

TEST_F(Hashes, TheValueIsReadInTwoCallsAndEndsTheData) {
    const HCRYPTHASH hash = Create(0x8022);
    DWORD length = 0;
    EXPECT_TRUE(Table()->CPGetHashParam(provider_, hash, HP_HASHVAL, nullptr, &length, 0));
    EXPECT_EQ(length, 64u);
    BYTE shortBuffer[63];
    length = sizeof shortBuffer;
    EXPECT_EQ(Failure([&] { return Table()->CPGetHashParam(provider_, hash, HP_HASHVAL, shortBuffer, &length, 0); }),
              static_cast<DWORD>(ERROR_MORE_DATA));
    EXPECT_EQ(length, 64u);
    // Neither call closed the hash.
    Feed(hash, shortBuffer, 0);
    EXPECT_EQ(ToHex(Value(hash)).size(), 128u);
    EXPECT_EQ(Failure([&] { return Table()->CPHashData(provider_, hash, shortBuffer, 1, 0); }),
              static_cast<DWORD>(NTE_BAD_HASH_STATE));
    length = 4;
    EXPECT_EQ(Failure([&] { return Table()->CPGetHashParam(provider_, hash, HP_HASHVAL, nullptr, &length, 1); }),
              static_cast<DWORD>(NTE_BAD_FLAGS));
    EXPECT_EQ(Failure([&] { return Table()->CPGetHashParam(provider_, hash, 99, nullptr, &length, 0); }),
              static_cast<DWORD>(NTE_BAD_TYPE));
    Destroy(hash);
}

TEST_F(Hashes, ValuesSetFromOutsideAndValueArrays) {
    // A value set on a fresh SHA-1 hash closes it; after data it is refused.
    const Bytes sha1Value(20, 0x11);
    HCRYPTHASH hash = Create(0x8004);
    EXPECT_TRUE(Table()->CPSetHashParam(provider_, hash, HP_HASHVAL, sha1Value.data(), 0));
    EXPECT_EQ(Value(hash), sha1Value);
    EXPECT_EQ(Failure([&] { return Table()->CPHashData(provider_, hash, sha1Value.data(), 1, 0); }),
              static_cast<DWORD>(NTE_BAD_HASH_STATE));
    Destroy(hash);
    hash = Create(0x8004);
    Feed(hash, nullptr, 0);  // null data of length 0 marks the hash fed
    EXPECT_EQ(Failure([&] { return Table()->CPSetHashParam(provider_, hash, HP_HASHVAL, sha1Value.data(), 0); }),
              static_cast<DWORD>(NTE_BAD_HASH));
    Destroy(hash);

    // A Streebog-512 value through the data-blob form, which must carry exactly 64 bytes.
    Bytes wide(64, 0x22);
    hash = Create(0x8022);
    CRYPT_DATA_BLOB blob{63, wide.data()};
    EXPECT_EQ(Failure([&] {
                  return Table()->CPSetHashParam(provider_, hash, HP_HASHVAL_DATA, reinterpret_cast<BYTE *>(&blob), 0);
              }),
              static_cast<DWORD>(NTE_BAD_DATA));
    blob.cbData = 64;
    EXPECT_TRUE(Table()->CPSetHashParam(provider_, hash, HP_HASHVAL_DATA, reinterpret_cast<BYTE *>(&blob), 0));
    EXPECT_EQ(Value(hash), wide);
    Destroy(hash);

    // Three SHA-1 values: 60 bytes, no data, and no value before they are set.
    hash = Create(0x8004, 0x03000008);
    EXPECT_EQ(Word(hash, HP_HASHSIZE), 60u);
    // The array's NTE_BAD_TYPE is outside the entry's codes: it comes back as NTE_FAIL.
    EXPECT_EQ(Failure([&] { return Table()->CPHashData(provider_, hash, wide.data(), 1, 0); }),
              static_cast<DWORD>(NTE_FAIL));
    Bytes out(60);
    DWORD length = 60;
    EXPECT_EQ(Failure([&] { return Table()->CPGetHashParam(provider_, hash, HP_HASHVAL, out.data(), &length, 0); }),
              static_cast<DWORD>(NTE_BAD_HASH));
    Bytes values(60);
    for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<BYTE>(i);
    EXPECT_TRUE(Table()->CPSetHashParam(provider_, hash, HP_HASHVAL, values.data(), 0));
    EXPECT_EQ(Value(hash), values);
    Destroy(hash);
}

TEST_F(Hashes, CreationChecksAlgorithmsAndFlags) {
    HCRYPTHASH_CSP hash = 0;
    const struct {
        ALG_ID algId;
        DWORD flags;
        DWORD error;
    } refused[] = {
        {0x661E, 0, static_cast<DWORD>(NTE_BAD_ALGID)},
        {0x800B, 0, static_cast<DWORD>(NTE_BAD_ALGID)},
        {0x8004, 8, static_cast<DWORD>(NTE_BAD_FLAGS)},
        {0x8004, 0x41000008, static_cast<DWORD>(NTE_BAD_FLAGS)},
        {0x801E, 4, static_cast<DWORD>(NTE_BAD_FLAGS)},
        {0x8004, 0x10, static_cast<DWORD>(NTE_BAD_FLAGS)},
        {0x8034, 0, static_cast<DWORD>(NTE_BAD_KEY)},
        {0x800A, 0, static_cast<DWORD>(NTE_BAD_KEY)},
        {0x8005, 0x04000008, static_cast<DWORD>(NTE_BAD_ALGID)},
    };
    for (const auto &r : refused) {
        EXPECT_EQ(Failure([&] { return Table()->CPCreateHash(provider_, r.algId, 0, r.flags, &hash); }), r.error)
            << std::hex << r.algId << " " << r.flags;
    }
    const HCRYPTHASH array = Create(0x8021, 0x04000008);
    EXPECT_EQ(Word(array, HP_HASHSIZE), 128u);
    Destroy(array);
    EXPECT_EQ(Failure([&] { return Table()->CPCreateHash(provider_, 0x8021, 0, 0, nullptr); }),
              static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

std::vector<std::string> coreEntries;
void RecordCore(const char *entry) { coreEntries.emplace_back(entry); }

TEST_F(Hashes, TheTlsKeyBlockReachesTheCoreAndACipherIdDoesNot) {
    HCRYPTHASH_CSP hash = 0;
    KvCSetCoreObserverForTesting(RecordCore);
    coreEntries.clear();
    EXPECT_EQ(Failure([&] { return Table()->CPCreateHash(provider_, 0x661E, 0, 0, &hash); }),
              static_cast<DWORD>(NTE_BAD_ALGID));
    EXPECT_TRUE(coreEntries.empty());
    // The TLS key block passes the entry's checks; without a master key its object is refused.
    EXPECT_EQ(Failure([&] { return Table()->CPCreateHash(provider_, 0x4C02, 0, 0, &hash); }),
              static_cast<DWORD>(NTE_BAD_KEY));
    KvCSetCoreObserverForTesting(nullptr);
    EXPECT_EQ(coreEntries, std::vector<std::string>{"KvCCreateHash"});
}

TEST_F(Hashes, PacketArraysAreBoundedAndChecked) {
    const HCRYPTHASH hash = Create(0x8021);
    std::vector<Packet> packets(1023, Packet{nullptr, 0});
    const BYTE *raw = reinterpret_cast<const BYTE *>(packets.data());
    EXPECT_EQ(Failure([&] { return Table()->CPHashData(provider_, hash, raw, 1023, kPacketFlag); }),
              static_cast<DWORD>(NTE_BAD_LEN));
    EXPECT_TRUE(Table()->CPHashData(provider_, hash, raw, 1022, kPacketFlag));
    EXPECT_TRUE(Table()->CPHashData(provider_, hash, raw, 0, kPacketFlag));
    packets[1].length = 5;
    EXPECT_EQ(Failure([&] { return Table()->CPHashData(provider_, hash, raw, 3, kPacketFlag); }),
              static_cast<DWORD>(NTE_BAD_LEN));
    EXPECT_EQ(Failure([&] { return Table()->CPHashData(provider_, hash, nullptr, 5, 0); }),
              static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    // Only empty packets reached the hash: its value is that of the empty message.
    EXPECT_EQ(ToHex(Value(hash)), "3f539a213e97c802cc229d474c6aa32a825a360b2a933a949fd925208d9ce1bb");
    Destroy(hash);
}

TEST_F(Hashes, HandlesAreFreshCountedAndDestroyedOnce) {
    _KV_CALL_CTX_ ctx;
    rInitCallCtx(&ctx, KvGetDefaultCSP());
    auto *container = static_cast<_CRYPT_CONTAINER_ *>(
        KvCSPGetHandle(&ctx, static_cast<DWORD>(provider_), CRYPT_OBJECT_KIND_CONTAINER, CRWLOCK_NONE));
    ASSERT_NE(container, nullptr);
    KvCSPReleaseHandle(&ctx, reinterpret_cast<_CRYPT_OBJECT_HEADER_ *>(container), CRWLOCK_NONE);
    const LONG before = container->objectCount;
    const HCRYPTHASH hash = Create(0x8021);
    HCRYPTHASH_CSP copy = 0;
    ASSERT_TRUE(Table()->CPDuplicateHash(provider_, hash, nullptr, 0, &copy));
    EXPECT_EQ(container->objectCount, before + 2);
    EXPECT_NE(copy, hash);
    Destroy(copy);
    EXPECT_EQ(container->objectCount, before + 1);
    EXPECT_EQ(Failure([&] { return Table()->CPDestroyHash(provider_, copy); }), static_cast<DWORD>(NTE_BAD_HASH));
    // A hash held by another call is busy for the destroy after its 19 pairs of attempts.
    auto *object = KvCSPGetHandle(&ctx, static_cast<DWORD>(hash), CRYPT_OBJECT_KIND_HASH, CRWLOCK_READ);
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(Failure([&] { return Table()->CPDestroyHash(provider_, hash); }), static_cast<DWORD>(ERROR_BUSY));
    KvCSPReleaseHandle(&ctx, static_cast<_CRYPT_OBJECT_HEADER_ *>(object), CRWLOCK_READ);
    Destroy(hash);
    EXPECT_EQ(container->objectCount, before);
}

class StateBlobs : public Hashes {
protected:
    static constexpr DWORD kStateBlob = 36;

    Bytes Export(HCRYPTHASH hash) {
        DWORD length = 0;
        EXPECT_TRUE(Table()->CPGetHashParam(provider_, hash, kStateBlob, nullptr, &length, 0))
            << std::hex << GetLastError();
        Bytes blob(length);
        DWORD shorter = length - 1;
        EXPECT_EQ(
            Failure([&] { return Table()->CPGetHashParam(provider_, hash, kStateBlob, blob.data(), &shorter, 0); }),
            static_cast<DWORD>(ERROR_MORE_DATA));
        EXPECT_EQ(shorter, length);
        EXPECT_TRUE(Table()->CPGetHashParam(provider_, hash, kStateBlob, blob.data(), &length, 0));
        return blob;
    }
    BOOL Import(HCRYPTPROV provider, HCRYPTHASH hash, Bytes blob) {
        CRYPT_DATA_BLOB data{static_cast<DWORD>(blob.size()), blob.data()};
        SetLastError(0);
        return Table()->CPSetHashParam(provider, hash, kStateBlob, reinterpret_cast<const BYTE *>(&data), 0);
    }
    Bytes Random(size_t length) {
        Bytes message(length);
        for (BYTE &b : message) b = static_cast<BYTE>(random_());
        return message;
    }
    Bytes WholeValue(ALG_ID algId, const Bytes &message) {
        const HCRYPTHASH hash = Create(algId);
        Feed(hash, message.data(), message.size());
        const Bytes value = Value(hash);
        Destroy(hash);
        return value;
    }
};

// What `openssl asn1parse` prints of a blob: OpenSSL's own parser must read all of it.
std::string Asn1Parse(const Bytes &der) {
    BIO *out = BIO_new(BIO_s_mem());
    const int parsed = ASN1_parse_dump(out, der.data(), static_cast<long>(der.size()), 0, 0);
    char *text = nullptr;
    const long length = BIO_get_mem_data(out, &text);
    std::string printed = parsed == 1 ? std::string(text, static_cast<size_t>(length)) : std::string();
    BIO_free(out);
    return printed;
}

TEST_F(StateBlobs, AHashCarriedToAnotherContextMidwayGivesTheValueOfTheWholeMessage) {
    const HCRYPTPROV others[] = {Acquire(nullptr, CRYPT_VERIFYCONTEXT, 75), Acquire(nullptr, CRYPT_VERIFYCONTEXT, 81)};
    for (ALG_ID algId : {0x801Eu, 0x8021u, 0x8022u}) {
        for (int round = 0; round < 4; ++round) {
            const HCRYPTPROV other = others[round % 2];
            const Bytes message = Random(1 + random_() % 400);
            const size_t split = round == 0 ? 0 : random_() % (message.size() + 1);
            const HCRYPTHASH source = Create(algId);
            FeedInPieces(source, Bytes(message.begin(), message.begin() + static_cast<long>(split)));
            const Bytes blob = Export(source);
            const std::string printed = Asn1Parse(blob);
            EXPECT_NE(printed.find("SEQUENCE"), std::string::npos);
            EXPECT_NE(printed.find("OCTET STRING"), std::string::npos) << printed;

            HCRYPTHASH_CSP target = 0;
            ASSERT_TRUE(Table()->CPCreateHash(other, algId, 0, 0, &target));
            ASSERT_TRUE(Import(other, target, blob)) << std::hex << GetLastError();
            ASSERT_TRUE(Table()->CPHashData(other, target, message.data() + split,
                                            static_cast<DWORD>(message.size() - split), 0));
            DWORD length = 64;
            Bytes value(length);
            ASSERT_TRUE(Table()->CPGetHashParam(other, target, HP_HASHVAL, value.data(), &length, 0));
            value.resize(length);
            EXPECT_EQ(ToHex(value), ToHex(WholeValue(algId, message))) << std::hex << algId << " split " << split;
            EXPECT_TRUE(Table()->CPDestroyHash(other, target));
            Destroy(source);
        }
    }
    for (HCRYPTPROV other : others) EXPECT_TRUE(Table()->CPReleaseContext(other, 0));
}

TEST_F(StateBlobs, AFinalBlobCarriesTheValueAndAHashOfTheTestSetItsSet) {
    const char testSet[] = "1.2.643.2.2.30.0";
    const Bytes message = Random(77);
    HCRYPTHASH source = Create(0x801E);
    ASSERT_TRUE(Table()->CPSetHashParam(provider_, source, HP_OID, reinterpret_cast<const BYTE *>(testSet), 0));
    Feed(source, message.data(), message.size());
    const Bytes value = Value(source);
    const Bytes blob = Export(source);
    const HCRYPTHASH target = Create(0x801E);
    ASSERT_TRUE(Import(provider_, target, blob)) << std::hex << GetLastError();
    EXPECT_EQ(Value(target), value);
    char oid[32] = {};
    DWORD length = sizeof oid;
    EXPECT_TRUE(Table()->CPGetHashParam(provider_, target, HP_OID, reinterpret_cast<BYTE *>(oid), &length, 0));
    EXPECT_STREQ(oid, testSet);
    EXPECT_EQ(Failure([&] { return Table()->CPHashData(provider_, target, message.data(), 1, 0); }),
              static_cast<DWORD>(NTE_BAD_HASH_STATE));
    Destroy(target);
    Destroy(source);
}

TEST_F(StateBlobs, RefusedBlobsLeaveTheObjectComputingItsOwnValue) {
    const Bytes message = Random(150);
    auto blobOf = [&](ALG_ID algId, size_t fed) {
        const HCRYPTHASH hash = Create(algId);
        Feed(hash, message.data(), fed);
        const Bytes blob = Export(hash);
        Destroy(hash);
        return blob;
    };
    const Bytes narrow = blobOf(0x8021, 70), gost94 = blobOf(0x801E, 70);
    Bytes unknownSet = gost94;
    const Bytes defaultSet = {0x2a, 0x85, 0x03, 0x02, 0x02, 0x1e, 0x01};
    auto at = std::search(unknownSet.begin(), unknownSet.end(), defaultSet.begin(), defaultSet.end());
    ASSERT_NE(at, unknownSet.end());
    at[6] = 0x63;  // 1.2.643.2.2.30.99 names no hash set
    Bytes finalWithoutValue = narrow;
    finalWithoutValue.back() = 0x03;  // the flags, last in the blob, claim a final value the blob lacks
    Bytes cut = narrow;
    cut.pop_back();
    const struct {
        ALG_ID algId;
        const Bytes &blob;
        DWORD error;
        const char *what;
    } refused[] = {
        {0x8022, narrow, static_cast<DWORD>(NTE_BAD_TYPE), "a 256-bit blob into a 512-bit hash"},
        {0x801E, narrow, static_cast<DWORD>(NTE_BAD_TYPE), "a 2012 blob into a 94 hash"},
        {0x801E, unknownSet, static_cast<DWORD>(NTE_BAD_TYPE), "an unknown hash set"},
        {0x8021, finalWithoutValue, static_cast<DWORD>(NTE_BAD_TYPE), "final without a value"},
        {0x8021, cut, static_cast<DWORD>(NTE_BAD_DATA), "a cut blob"},
        {0x8021, Bytes(), static_cast<DWORD>(NTE_BAD_DATA), "an empty blob"},
    };
    for (const auto &r : refused) {
        const HCRYPTHASH hash = Create(r.algId);
        Feed(hash, message.data(), 20);
        Bytes blob = r.blob;
        CRYPT_DATA_BLOB data{static_cast<DWORD>(blob.size()), blob.empty() ? nullptr : blob.data()};
        EXPECT_EQ(Failure([&] {
                      return Table()->CPSetHashParam(provider_, hash, kStateBlob, reinterpret_cast<BYTE *>(&data), 0);
                  }),
                  r.error)
            << r.what;
        Feed(hash, message.data() + 20, message.size() - 20);
        EXPECT_EQ(Value(hash), WholeValue(r.algId, message)) << r.what;
        Destroy(hash);
    }
    // Hashes of other algorithms have no state blob either way.
    const HCRYPTHASH sha = Create(0x800C);
    DWORD length = 0;
    EXPECT_EQ(Failure([&] { return Table()->CPGetHashParam(provider_, sha, kStateBlob, nullptr, &length, 0); }),
              static_cast<DWORD>(NTE_BAD_HASH));
    EXPECT_FALSE(Import(provider_, sha, narrow));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_HASH));
    Destroy(sha);
}

TEST_F(StateBlobs, DamagedBlobsAreTakenWholeOrNotAtAll) {
    // Every byte changed in turn, and bytes cut off the end: each import either takes a blob that fits or
    // refuses it, and the hash stays usable either way.
    for (ALG_ID algId : {0x801Eu, 0x8021u}) {
        const HCRYPTHASH source = Create(algId);
        const Bytes message = Random(45);
        Feed(source, message.data(), message.size());
        const Bytes blob = Export(source);
        Destroy(source);
        for (size_t i = 0; i < blob.size() * 2; ++i) {
            Bytes damaged = blob;
            if (i < blob.size())
                damaged[i] ^= static_cast<BYTE>(1 + random_() % 255);
            else
                damaged.resize(i - blob.size());
            const HCRYPTHASH hash = Create(algId);
            Import(provider_, hash, damaged);
            BYTE value[64];
            DWORD length = sizeof value;
            Table()->CPGetHashParam(provider_, hash, HP_HASHVAL, value, &length, 0);
            Destroy(hash);
        }
    }
}

// A carrier layer whose carrier hashes only record what they are given; the rest is the stand-in's.
struct TwinRecorder {
    struct Twin {
        ALG_ID algId;
        Bytes fed;
    };
    static TwinRecorder &Instance() {
        static TwinRecorder recorder;
        return recorder;
    }
    KvCCarrierLayer layer{};
    std::vector<std::string> calls;
    Bytes lastFed, lastChecked;
    DWORD checkAnswer = 0;
    int live = 0;

    static DWORD Init(KcarCtx *, KcarContainer *, void *carrier, ALG_ID algId, void **twin) {
        Instance().calls.push_back("init");
        if (carrier == nullptr || twin == nullptr) return ERROR_INVALID_PARAMETER;
        *twin = new Twin{algId, {}};
        ++Instance().live;
        return 0;
    }
    static DWORD Data(KcarCtx *, KcarContainer *, void *carrier, void *twin, const BYTE *data, DWORD length) {
        Instance().calls.push_back("data");
        if (carrier == nullptr || twin == nullptr || data == nullptr) return ERROR_INVALID_PARAMETER;
        Bytes &fed = static_cast<Twin *>(twin)->fed;
        fed.insert(fed.end(), data, data + length);
        return 0;
    }
    static DWORD Check(KcarCtx *, KcarContainer *, void *, void *twin, const BYTE *value, DWORD length) {
        Instance().calls.push_back("check");
        Instance().lastFed = static_cast<Twin *>(twin)->fed;
        Instance().lastChecked.assign(value, value + length);
        return Instance().checkAnswer;
    }
    static DWORD Destroy(KcarCtx *, KcarContainer *, void *, void **twin) {
        Instance().calls.push_back("destroy");
        if (twin == nullptr) return ERROR_INVALID_PARAMETER;
        if (*twin == nullptr) return 0;
        delete static_cast<Twin *>(*twin);
        *twin = nullptr;
        --Instance().live;
        return 0;
    }
};

class CarrierTwins : public Hashes {
protected:
    static constexpr DWORD kCarrierHash = 20;

    void SetUp() override {
        ASSERT_NE(KvGetDefaultCSP(), nullptr);
        using zt::provider::testing::CarrierStandIn;
        TwinRecorder &r = TwinRecorder::Instance();
        r = TwinRecorder{};
        r.layer = *CarrierStandIn::Instance().Layer();
        r.layer.kcar_hash_init = TwinRecorder::Init;
        r.layer.kcar_hash_data = TwinRecorder::Data;
        r.layer.kcar_hash_check_hashval = TwinRecorder::Check;
        r.layer.kcar_hash_destroy = TwinRecorder::Destroy;
        KvCInstallCarrierLayer(&r.layer);
        CarrierStandIn::Instance().Reset();
        CarrierStandIn::Instance().AddContainer("twinned");
        provider_ = Acquire("twinned", 0);
        ASSERT_NE(provider_, 0u);
    }
    void TearDown() override {
        Hashes::TearDown();
        EXPECT_EQ(TwinRecorder::Instance().live, 0) << "every twin ends";
        KvCInstallCarrierLayer(nullptr);
    }
    HCRYPTHASH Twinned(ALG_ID algId) {
        const HCRYPTHASH hash = Create(algId);
        EXPECT_TRUE(Table()->CPSetHashParam(provider_, hash, kCarrierHash, nullptr, 0)) << std::hex << GetLastError();
        return hash;
    }
    static TwinRecorder &Twins() { return TwinRecorder::Instance(); }
};

TEST_F(CarrierTwins, TheTwinSeesTheSameBytesAndChecksTheValue) {
    const Bytes message = [&] {
        Bytes m(3000);
        for (BYTE &b : m) b = static_cast<BYTE>(random_());
        return m;
    }();
    for (ALG_ID algId : {0x801Eu, 0x8021u, 0x8022u}) {
        for (int way = 0; way < 3; ++way) {
            const HCRYPTHASH hash = Twinned(algId);
            EXPECT_EQ(Twins().live, 1);
            if (way == 0) Feed(hash, message.data(), message.size());
            if (way == 1) FeedInPieces(hash, message);
            if (way == 2) FeedAsPackets(hash, message);
            const Bytes value = Value(hash);
            EXPECT_EQ(Twins().lastFed, message) << std::hex << algId << " way " << way;
            EXPECT_EQ(Twins().lastChecked, value);
            EXPECT_EQ(Twins().live, 0) << "the check ends the twin";
            Destroy(hash);
        }
    }
}

TEST_F(CarrierTwins, ChangesAndDestructionEndTheTwin) {
    const DWORD reopen = 1;
    HCRYPTHASH hash = Twinned(0x8021);
    EXPECT_TRUE(Table()->CPSetHashParam(provider_, hash, kCarrierHash, nullptr, 0)) << "a second start keeps the twin";
    EXPECT_EQ(Twins().live, 1);
    // A refused change ends the twin as well.
    EXPECT_FALSE(Table()->CPSetHashParam(provider_, hash, 11, nullptr, 0));
    EXPECT_EQ(Twins().live, 0);
    EXPECT_TRUE(Table()->CPSetHashParam(provider_, hash, 11, reinterpret_cast<const BYTE *>(&reopen), 0));
    Destroy(hash);

    hash = Twinned(0x801E);
    EXPECT_EQ(Failure([&] { return Table()->CPHashData(provider_, hash, nullptr, 0, 0); }),
              static_cast<DWORD>(ERROR_INVALID_PARAMETER))
        << "the carrier refuses a null pointer";
    Twins().calls.clear();
    Destroy(hash);
    EXPECT_EQ(Twins().calls, std::vector<std::string>{"destroy"});
    EXPECT_EQ(Twins().live, 0);

    // A hash still twinned when its context goes ends its twin too.
    Twinned(0x8022);
    EXPECT_EQ(Twins().live, 1);

    const HCRYPTHASH sha = Create(0x800C);
    EXPECT_EQ(Failure([&] { return Table()->CPSetHashParam(provider_, sha, kCarrierHash, nullptr, 0); }),
              static_cast<DWORD>(NTE_BAD_ALGID));
    Destroy(sha);
}

TEST_F(CarrierTwins, AValueTheCarrierRefusesIsNotDelivered) {
    for (ALG_ID algId : {0x801Eu, 0x8022u}) {
        const HCRYPTHASH hash = Twinned(algId);
        Feed(hash, reinterpret_cast<const BYTE *>("abc"), 3);
        Twins().checkAnswer = static_cast<DWORD>(NTE_PERM);
        Bytes value(64, 0xEE);
        DWORD length = static_cast<DWORD>(value.size());
        EXPECT_EQ(
            Failure([&] { return Table()->CPGetHashParam(provider_, hash, HP_HASHVAL, value.data(), &length, 0); }),
            static_cast<DWORD>(NTE_PERM));
        EXPECT_EQ(value, Bytes(64, algId == CALG_GR3411 ? 0xEE : 0x00)) << std::hex << algId;
        Twins().checkAnswer = 0;
        Destroy(hash);
    }
}

TEST_F(Hashes, AVerifyContextHasNoCarrierToTwinOn) {
    const HCRYPTHASH hash = Create(0x8021);
    EXPECT_TRUE(Table()->CPSetHashParam(provider_, hash, 20, nullptr, 0));
    Feed(hash, nullptr, 0);
    EXPECT_EQ(ToHex(Value(hash)), "3f539a213e97c802cc229d474c6aa32a825a360b2a933a949fd925208d9ce1bb");
    Destroy(hash);
}

// Rule A: a key given to a plain digest is ignored, unless StrengthenedKeyUsageControl is set. Key handles
// join with the key objects, so the rule is checked where it lives, at the object's creation.
void ExpectKeyRuleA(bool strengthened) {
    _KV_CALL_CTX_ ctx;
    rInitCallCtx(&ctx, KvGetDefaultCSP());
    int key = 0;
    for (ALG_ID algId : {0x8001u, 0x8002u, 0x8003u, 0x8004u, 0x8008u, 0x800Cu, 0x800Du, 0x800Eu, 0x801Eu, 0x8021u,
                         0x8022u, 0x811Du, 0x9033u}) {
        rSetLastError(&ctx, 0);
        CRYPT_HASH_OBJECT *hash = CreateHash(&ctx, nullptr, algId, &key, 0, nullptr);
        EXPECT_EQ(hash == nullptr, strengthened) << std::hex << algId;
        if (strengthened) {
            EXPECT_EQ(rGetLastError(&ctx), static_cast<DWORD>(NTE_BAD_KEY)) << std::hex << algId;
        }
        DestroyHash(&ctx, hash);
    }
}

TEST(HashKeyRule, AKeyGivenToAPlainDigestIsIgnored) {
    ASSERT_NE(KvGetDefaultCSP(), nullptr);
    ASSERT_EQ(KvGetDefaultCSP()->StrengthenedKeyUsageControl, 0);
    ExpectKeyRuleA(false);
}

TEST(HashKeyRule, StrengthenedKeyUsageControlRefusesIt) {
    zt::provider::testing::RunInFreshProcess([] {
        ASSERT_EQ(support_registry_put_long("\\config\\parameters\\StrengthenedKeyUsageControl", 1), 0u);
        ASSERT_NE(KvGetDefaultCSP(), nullptr);
        ExpectKeyRuleA(true);
    });
}

}  // namespace
