// Protocol bits and record versions, the suite table, matching an offer, and the signature pairs.
#include <cstring>

#include <gtest/gtest.h>

#include <winapi/alg_id.h>

#include "ciphers.h"
#include "fresh_process.h"
#include "records.h"
#include "ssp_testing.h"

using namespace zt::ssp;
using zt::provider::testing::RunInFreshProcess;

namespace {

const CipherSuite &Suite(WORD id) {
    const CipherSuite *suite = get_cipher_by_id(get_all_ciphers(), id);
    EXPECT_NE(suite, nullptr) << std::hex << id;
    return *suite;
}

TEST(Ciphers, TheTableListsTheElevenSuitesInTheOrderOfPreference) {
    const WORD ids[] = {0xC101, 0xC100, 0xFF85, 0x0081, 0x0032, 0x0031, 0x003D, 0x003C, 0x0035, 0x002F, 0x000A};
    SuiteList all = get_all_ciphers();
    ASSERT_EQ(all[0], 11);
    ASSERT_EQ(get_cipher_count(), 11u);
    for (size_t i = 0; i < 11; ++i) {
        EXPECT_EQ(all[i + 1], i);
        EXPECT_EQ(g_ciphers[i].id, ids[i]);
    }
    // A few columns that the handshake and the record layer lean on.
    EXPECT_EQ(Suite(0xC101).cipher, CALG_GR3412_2015_M);
    EXPECT_EQ(Suite(0xC100).macSize, 16u);
    EXPECT_STREQ(Suite(0xFF85).cipherParameters, "1.2.643.7.1.2.5.1.1");
    EXPECT_EQ(Suite(0x0081).runningMac, 1u);
    EXPECT_EQ(Suite(0x0032).runningMac, 0u);
    EXPECT_EQ(Suite(0x000A).keyBits, 112u);
    EXPECT_EQ(Suite(0x003D).minimumVersion, 0x0303u);
    EXPECT_EQ(std::wcscmp(Suite(0x0031).name, L"TLS_GOST_R_3410_WITH_28147_LEGACY"), 0);
    // 0xFF85 is not reported under the name of 0xC102, a suite the table does not hold and no client offers.
    EXPECT_EQ(std::wcscmp(Suite(0xFF85).name, L"TLS_GOSTR341112_256_WITH_28147_CNT_IMIT_LEGACY"), 0);
    EXPECT_EQ(get_cipher_by_id(all, 0xC102), nullptr);
}

TEST(Ciphers, ProtocolBitsAndRecordVersionsConvert) {
    struct Case {
        DWORD usable, start, highest;
    } const downgrades[] = {
        {0x20, 0x800, 0x80}, {0xFFF, 0x800, 0x800},     {0xFFF, 0x400, 0x400},       {0x2AA & ~0x800u, 0x800, 0x200},
        {0x10, 0x400, 0x40}, {0x0, 0x800, 0xFFFFFFFFu}, {0x555, 0x800, 0xFFFFFFFFu},
    };
    for (const Case &c : downgrades) EXPECT_EQ(downgrade_tls_version(c.usable, c.start), c.highest) << c.usable;
    struct Conversion {
        DWORD record;
        DWORD server, client;
    } const records[] = {
        {0x0001, 0x40, 0x80},   {0x0300, 0x40, 0x80},   {0x0301, 0x40, 0x80},
        {0x0302, 0x100, 0x200}, {0x0303, 0x400, 0x800}, {0x0304, 0xFFFFFFFFu, 0xFFFFFFFFu},
    };
    for (const Conversion &c : records) {
        EXPECT_EQ(convert_proto_rec_to_sp(c.record, TRUE), c.server) << c.record;
        EXPECT_EQ(convert_proto_rec_to_sp(c.record, FALSE), c.client) << c.record;
    }
    for (DWORD bit = 1; bit <= 0x80; bit <<= 1) EXPECT_EQ(convert_proto_sp_to_rec(bit), 0x0301u);
    EXPECT_EQ(convert_proto_sp_to_rec(0x200), 0x0302u);
    EXPECT_EQ(convert_proto_sp_to_rec(0x400), 0x0303u);
    for (DWORD bad : {0x0u, 0x3u, 0x1000u, 0xC0u}) EXPECT_EQ(convert_proto_sp_to_rec(bad), 0xFFFFFFFFu) << bad;
}

TEST(Ciphers, TheConfiguredVersionsComeFromTheProtocolValues) {
    RunInFreshProcess([] {
        EXPECT_EQ(read_supported_tls_version_list(nullptr), 0xFFFu);
        ssp_testing::SetProtocol("TLS 1.2", "Client", 0);
        DWORD bits = 0;
        EXPECT_EQ(read_supported_tls_version_list(&bits), 0x7FFu);
        EXPECT_EQ(bits, 0x7FFu);
        EXPECT_EQ(downgrade_tls_version(bits, 0x800), 0x200u);
        // Only a present 0 switches a version off.
        ssp_testing::SetProtocol("TLS 1.2", "Client", 5);
        ssp_testing::SetProtocol("TLS 1.0", "Server", 0);
        EXPECT_EQ(read_supported_tls_version_list(nullptr), 0xFFFu & ~0x55u);
    });
}

TEST(Ciphers, MatchingFollowsTheChosenPreferenceAndTheVersion) {
    const BYTE own[] = {3, 0, 1, 2};  // 0xC101, 0xC100, 0xFF85
    const BYTE wire[] = {0xFF, 0x85, 0xC1, 0x00};
    const WORD native[] = {0xFF85, 0xC100};
    EXPECT_EQ(match_cipher(own, wire, 2, TRUE, FALSE, 0)->id, 0xC100);
    EXPECT_EQ(match_cipher(own, wire, 2, FALSE, FALSE, 0)->id, 0xFF85);
    EXPECT_EQ(match_cipher(own, native, 2, TRUE, TRUE, 0)->id, 0xC100);
    EXPECT_EQ(match_cipher(own, native, 2, FALSE, TRUE, 0)->id, 0xFF85);
    // TLS 1.1 rules out the suites that need TLS 1.2.
    const WORD newer[] = {0xC101, 0xC100, 0x003D, 0x003C};
    EXPECT_EQ(match_cipher(get_all_ciphers(), newer, 4, TRUE, TRUE, 0x0302), nullptr);
    EXPECT_EQ(match_cipher(get_all_ciphers(), newer, 4, TRUE, TRUE, 0x0303)->id, 0xC101);
    const WORD mixed[] = {0x003C, 0x002F};
    EXPECT_EQ(match_cipher(get_all_ciphers(), mixed, 2, FALSE, TRUE, 0x0302)->id, 0x002F);
    const WORD foreign[] = {0x1301};
    EXPECT_EQ(match_cipher(get_all_ciphers(), foreign, 1, TRUE, TRUE, 0), nullptr);
    EXPECT_EQ(get_cipher_by_id(own, 0x0081), nullptr);
}

TEST(Ciphers, SignaturePairsOfSuitesAndAlgorithms) {
    const CipherSuite &kuznyechik = Suite(0xC100);
    EXPECT_TRUE(is_sigpair_allowed(&kuznyechik, 0x08, 0x40));
    EXPECT_TRUE(is_sigpair_allowed(&kuznyechik, 0xEE, 0xEE));
    EXPECT_FALSE(is_sigpair_allowed(&kuznyechik, 0x40, 0x08));
    EXPECT_FALSE(is_sigpair_allowed(&kuznyechik, 0x41, 0xEE));
    EXPECT_TRUE(is_sigpair_allowed(&Suite(0x002F), 0x02, 0x01));
    EXPECT_FALSE(is_sigpair_allowed(&Suite(0x0031), 0xEE, 0xEE));

    struct Word {
        ALG_ID hash, signature;
        BOOL found;
        WORD word;
    } const words[] = {
        {CALG_GR3411_2012_256, CALG_GR3410EL_12_256, TRUE, 0xEEEE},
        {CALG_GR3411, CALG_GR3410EL, TRUE, 0xEDED},
        {CALG_SHA_512, CALG_ECDSA, TRUE, 0x0603},
        {CALG_SHA1, CALG_RSA_KEYX, TRUE, 0x0201},
        {CALG_GR3411_2012_256, 0x2E99, FALSE, 0},
        {CALG_MD5, CALG_RSA_KEYX, FALSE, 0},
    };
    for (const Word &w : words) {
        WORD word = 0;
        EXPECT_EQ(get_sigpair_word_from_algid(w.hash, w.signature, &word), w.found) << std::hex << w.hash;
        EXPECT_EQ(word, w.word);
    }
    EXPECT_EQ(get_verify_hash_count(), 8u);
    EXPECT_EQ(get_verify_sign_count(), 6u);

    struct Bits {
        WORD id;
        BYTE bits;
    } const bits[] = {{0xC101, 6}, {0xFF85, 7}, {0x0031, 7}, {0x000A, 8}};
    for (const Bits &b : bits) {
        BYTE set = 0;
        set_enabled_sigpairs_by_cipher(&set, &Suite(b.id));
        EXPECT_EQ(set, b.bits) << std::hex << b.id;
    }
}

TEST(Ciphers, OldClientsGetNoRsaSuite) {
    KvSSPSession session;
    KvSSPContext context;
    context.session = &session;
    session.offeredVersion = 0x0300;
    ssp_testing::TraceCapture trace;
    EXPECT_TRUE(is_client_version_too_old(&context, 0x002F));
    EXPECT_TRUE(trace.contains("RSA suites only supported at TLS >= 1.0"));
    EXPECT_FALSE(is_client_version_too_old(&context, 0x0081));
    session.offeredVersion = 0x0301;
    EXPECT_FALSE(is_client_version_too_old(&context, 0x002F));
}

}  // namespace
