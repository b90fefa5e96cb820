// Hash objects through the provider's forwarders: published vectors of GOST R 34.11-2012 and GOST R 34.11-94
// fed whole, in random pieces and as packet arrays; the foreign digests' published examples and agreement
// with OpenSSL; agreement with the GOST engine on random messages; duplication, values set from outside, value
// arrays, and the checks of the hash entry points.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <openssl/evp.h>

#include <support/lasterror.h>
#include <winapi/errors.h>

#include "cipher_support.h"
#include "gost_engine.h"
#include "provider/container.h"
#include "provider/entries.h"
#include "provider/hash.h"
#include "provider/provider.h"

using zt::gost::testing::Bytes;
using zt::gost::testing::FromHex;
using zt::gost::testing::ToHex;
using zt::gost::testing::Vector;

namespace {

constexpr DWORD kVerify = 0xF0000000u;
constexpr DWORD kPacketFlag = 0x2;

const KvFunctionTable *Table() { return KvCSP_GetFunctionTable(); }

struct Packet {
    const BYTE *data;
    uint64_t length;
};

HCRYPTPROV AcquireVerify(DWORD type) {
    VTableProvStruc vtable{};
    vtable.Version = 3;
    vtable.dwProvType = type;
    vtable.pszProvName = const_cast<char *>("Test Provider");
    HCRYPTPROV_CSP handle = 0;
    EXPECT_TRUE(Table()->CPAcquireContext(&handle, nullptr, kVerify, &vtable)) << std::hex << GetLastError();
    return handle;
}

template <class Call>
DWORD Failure(Call call) {
    SetLastError(0);
    EXPECT_FALSE(call());
    return GetLastError();
}

Bytes Message(const Vector &v) {
    if (v.Has("Fill")) return Bytes(std::stoul(v.Text("Len")), v.Hex("Fill").at(0));
    return v.Hex("In");
}

class Hashes : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(KvGetDefaultCSP(), nullptr);
        provider_ = AcquireVerify(80);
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
    Bytes Value(HCRYPTHASH hash) {
        DWORD length = 0;
        EXPECT_TRUE(Table()->CPGetHashParam(provider_, hash, HP_HASHVAL, nullptr, &length, 0));
        Bytes value(length);
        EXPECT_TRUE(Table()->CPGetHashParam(provider_, hash, HP_HASHVAL, value.data(), &length, 0))
            << std::hex << GetLastError();
        return value;
    }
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
        const ALG_ID algId = v.section == "Streebog-256" ? 0x8021 : 0x8022;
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
        const bool settable = c.algId == 0x801E;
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
        const bool reopens = algId != 0x800C;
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
    const DWORD signature = 2, exchange = 0xAA24, counter = 0x17;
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

TEST_F(Hashes, ForeignDigestsGiveThePublishedExamples) {
    const Bytes abc = {'a', 'b', 'c'};
    const std::string twoBlockText = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
    const Bytes twoBlock(twoBlockText.begin(), twoBlockText.end());
    const Bytes million(1000000, 'a');
    struct Case {
        ALG_ID algId;
        const Bytes &message;
        const char *expected;
    } cases[] = {
        {0x8002, abc, "a448017aaf21d8525fc10ae87aa6729d"},
        {0x8003, abc, "900150983cd24fb0d6963f7d28e17f72"},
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
    for (const Case &c : cases) {
        const HCRYPTHASH hash = Create(c.algId);
        FeedInPieces(hash, c.message);
        EXPECT_EQ(ToHex(Value(hash)), c.expected) << std::hex << c.algId;
        EXPECT_EQ(Word(hash, HP_ALGID), c.algId);
        EXPECT_EQ(Word(hash, HP_HASHSIZE), std::strlen(c.expected) / 2);
        Destroy(hash);
    }
}

TEST_F(Hashes, ForeignDigestsAgreeWithOpenSslOnRandomData) {
    const struct {
        ALG_ID algId;
        const EVP_MD *md;
    } digests[] = {{0x8003, EVP_md5()},    {0x8004, EVP_sha1()},   {0x811D, EVP_sha224()},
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
    for (ALG_ID algId : {0x8021u, 0x8022u, 0x801Eu, 0x800Cu}) {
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
        {0x8034, 0, static_cast<DWORD>(NTE_BAD_ALGID)},
        {0x800A, 0, static_cast<DWORD>(NTE_BAD_ALGID)},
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

}  // namespace
