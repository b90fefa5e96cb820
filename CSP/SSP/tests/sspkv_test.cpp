// The TLS engine's CryptoAPI wrappers: the algorithm tables, the byte helpers, the keyless HMAC against
// the GOST engine's HMAC, the transfer key between two provider types and the EAP key block's P_hash part.
#include <cstring>
#include <vector>

#include <asn1rt/scoped_context.h>
#include <gtest/gtest.h>

#include <support/lasterror.h>
#include <support/memory.h>
#include <winapi/alg_id.h>
#include <winapi/errors.h>
#include <zovivira/capi.h>

#include "bare_records.h"
#include "fresh_process.h"
#include "gost_engine.h"
#include "package.h"
#include "ssp_testing.h"
#include "sspkv.h"
#include "x509.h"

using namespace zt::ssp;
using Bytes = std::vector<BYTE>;
using zt::provider::testing::RunInFreshProcess;

namespace {

#define REQUIRE_GOST_ENGINE()                                                                        \
    do {                                                                                             \
        if (!zt::gost::testing::GostEngineAvailable()) {                                             \
            if (zt::gost::testing::PeersRequired()) FAIL() << "OpenSSL's GOST engine does not load"; \
            GTEST_SKIP() << "OpenSSL's GOST engine is not available";                                \
        }                                                                                            \
    } while (0)

TEST(Wrappers, KeyExchangeAlgorithmsOfPublicKeyOids) {
    struct Case {
        const char *oid;
        ALG_ID algId;
    } const cases[] = {
        {"1.2.643.2.2.98", 0xAA24},  {"1.2.643.7.1.1.6.1", 0xAA46}, {"1.2.643.7.1.1.6.2", 0xAA42},
        {"1.2.643.2.2.19", 0x2E23},  {"1.2.643.7.1.1.1.1", 0x2E49}, {"1.2.643.7.1.1.1.2", 0x2E3D},
        {"1.2.840.113549.1.1.1", 0}, {"1.2.643.7.1.1.1", 0},        {nullptr, 0},
    };
    for (const Case &c : cases) EXPECT_EQ(OID_2_ALGID(c.oid), c.algId) << (c.oid ? c.oid : "null");
}

TEST(Wrappers, SuiteHashAndPrfFollowTheProtocolForRsaSuites) {
    KvSSPSession session;
    KvSSPContext context;
    EXPECT_EQ(GetSuiteHashOrPRFAlgid(&context, 2), 0u);
    context.session = &session;
    EXPECT_EQ(GetSuiteHashOrPRFAlgid(&context, 2), 0u);
    struct Case {
        WORD id;
        DWORD protocol;
        ALG_ID prf, hash;
    } const cases[] = {
        {0x002F, SP_PROT_TLS1_0_CLIENT, CALG_TLS_PRF_MD5_SHA1, CALG_SSL3_SHAMD5},
        {0x002F, SP_PROT_TLS1_1_SERVER, CALG_TLS_PRF_MD5_SHA1, CALG_SSL3_SHAMD5},
        {0x002F, SP_PROT_TLS1_2_CLIENT, CALG_SHA_256, CALG_SHA_256},
        {0x002F, 0x1000, 0, 0},
        {0xC100, SP_PROT_TLS1_0_CLIENT, CALG_TLS1PRF_2012, CALG_GR3411_2012_256},
        {0x0081, SP_PROT_TLS1_2_CLIENT, CALG_TLS1PRF, CALG_GR3411},
    };
    for (const Case &c : cases) {
        session.suite = get_cipher_by_id(get_all_ciphers(), c.id);
        session.protocol = c.protocol;
        EXPECT_EQ(GetSuiteHashOrPRFAlgid(&context, 2), c.prf) << std::hex << c.id << " " << c.protocol;
        EXPECT_EQ(GetSuiteHashOrPRFAlgid(&context, 1), c.hash) << std::hex << c.id << " " << c.protocol;
    }
}

TEST(Wrappers, ByteHelpers) {
    Bytes source(17);
    for (size_t i = 0; i < source.size(); ++i) source[i] = static_cast<BYTE>(i + 1);
    Bytes copy(17);
    memcpy_rev(copy.data(), source.data(), copy.size());
    for (size_t i = 0; i < copy.size(); ++i) EXPECT_EQ(copy[i], source[16 - i]);
    rev(copy.data(), copy.size());
    EXPECT_EQ(copy, source);
    Bytes odd = {1, 2, 3};
    rev(odd.data(), odd.size());
    EXPECT_EQ(odd, (Bytes{3, 2, 1}));

    SecBuffer buffer = {0, SECBUFFER_TOKEN, nullptr};
    BYTE *tail = nullptr;
    ASSERT_EQ(SecBuffer_put(&buffer, 3, "abc", &tail), SEC_E_OK);
    EXPECT_EQ(tail, static_cast<BYTE *>(buffer.pvBuffer));
    ASSERT_EQ(SecBuffer_put(&buffer, 2, nullptr, &tail), SEC_E_OK);
    EXPECT_EQ(tail, static_cast<BYTE *>(buffer.pvBuffer) + 3);
    std::memcpy(tail, "de", 2);
    ASSERT_EQ(SecBuffer_put(&buffer, 1, "f", nullptr), SEC_E_OK);
    EXPECT_EQ(buffer.cbBuffer, 6u);
    EXPECT_EQ(std::memcmp(buffer.pvBuffer, "abcdef", 6), 0);
    KvSUPFreeMemory(buffer.pvBuffer);
}

// A context whose session's credentials hold a verify context of the engine's provider.
struct ProviderContext {
    ProviderContext() {
        ssp_testing::UseEnginesProvider();
        credentials = ssp_testing::BareCredentials();
        EXPECT_TRUE(SSPKvAcquireVerifyContext(credentials, nullptr, 0, nullptr)) << std::hex << GetLastError();
        context = KvCreateSecurityContext(credentials, FALSE, nullptr, TRUE);
    }
    ~ProviderContext() {
        KvDeleteKvSSPContext(context);
        KvDeleteKvSSPCredentials(credentials, TRUE);
    }
    KvSSPCredentials *credentials;
    KvSSPContext *context;
};

TEST(Wrappers, TheKeylessHmacIsTheGostHmacUnderAZeroKey) {
    REQUIRE_GOST_ENGINE();
    RunInFreshProcess([] {
        ProviderContext provider;
        for (size_t length : {size_t{0}, size_t{1024}}) {
            Bytes data(length);
            for (size_t i = 0; i < length; ++i) data[i] = static_cast<BYTE>(i * 7 + 1);
            Bytes mac(32);
            ASSERT_TRUE(HMAC3411NoKey(provider.context, data.data(), static_cast<DWORD>(length), mac.data()))
                << std::hex << GetLastError();
            EXPECT_EQ(mac, zt::gost::testing::PeerHmac94(Bytes(32, 0), data)) << length;
        }
        // A context without credentials has no provider to run on.
        KvSSPContext bare;
        BYTE mac[32];
        EXPECT_FALSE(HMAC3411NoKey(&bare, nullptr, 0, mac));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    });
}

TEST(Wrappers, EapKeyBlockEndsWithTheKeylessPHash) {
    REQUIRE_GOST_ENGINE();
    RunInFreshProcess([] {
        ProviderContext provider;
        KvSSPSession *session = provider.context->session;
        for (size_t i = 0; i < 64; ++i) session->randoms[i] = static_cast<BYTE>(i);
        ASSERT_TRUE(SSPKvGenKey(provider.credentials, CALG_TLS1_MASTER, 0, &session->masterSecret))
            << std::hex << GetLastError();
        Bytes block(192);
        ASSERT_TRUE(SSPKvImportEAPKeyBlock(provider.context, block.data())) << std::hex << GetLastError();
        const std::string label = "client EAP encryption";
        Bytes text(label.begin(), label.end());
        text.insert(text.end(), session->randoms, session->randoms + 64);
        const Bytes zero(32, 0);
        const Bytes a1 = zt::gost::testing::PeerHmac94(zero, text);
        Bytes first = a1;
        first.insert(first.end(), text.begin(), text.end());
        const Bytes a2 = zt::gost::testing::PeerHmac94(zero, a1);
        Bytes second = a2;
        second.insert(second.end(), text.begin(), text.end());
        Bytes expected = zt::gost::testing::PeerHmac94(zero, first);
        const Bytes next = zt::gost::testing::PeerHmac94(zero, second);
        expected.insert(expected.end(), next.begin(), next.end());
        EXPECT_EQ(Bytes(block.begin() + 128, block.end()), expected);
    });
}

TEST(Wrappers, TransferKeysOfTwoProviderTypesDecryptEachOther) {
    RunInFreshProcess([] {
        ssp_testing::UseEnginesProvider();
        const Bytes secret = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17};
        HCRYPTPROV gost2012 = 0, gost2001 = 0;
        ASSERT_TRUE(CryptAcquireContextA(&gost2012, nullptr, nullptr, PROV_GOST_2012_256, CRYPT_VERIFYCONTEXT));
        ASSERT_TRUE(CryptAcquireContextA(&gost2001, nullptr, nullptr, PROV_GOST_2001_DH, CRYPT_VERIFYCONTEXT));
        const HCRYPTKEY one = create_inter_provider_key(gost2012, secret.data(), static_cast<DWORD>(secret.size()));
        const HCRYPTKEY other = create_inter_provider_key(gost2001, secret.data(), static_cast<DWORD>(secret.size()));
        ASSERT_NE(one, 0u) << std::hex << GetLastError();
        ASSERT_NE(other, 0u) << std::hex << GetLastError();
        // A session key wrapped under one transfer key is unwrapped under the other, both ways.
        const Bytes iv(8, 0x5A), plain(64, 0xA5);
        struct Way {
            HCRYPTPROV fromProvider, toProvider;
            HCRYPTKEY fromKey, toKey;
        } const ways[] = {{gost2012, gost2001, one, other}, {gost2001, gost2012, other, one}};
        for (const Way &way : ways) {
            HCRYPTKEY session = 0, unwrapped = 0;
            ASSERT_TRUE(CryptGenKey(way.fromProvider, CALG_G28147, CRYPT_EXPORTABLE, &session));
            DWORD blobLength = 0;
            ASSERT_TRUE(CryptExportKey(session, way.fromKey, SIMPLEBLOB, 0, nullptr, &blobLength))
                << std::hex << GetLastError();
            Bytes blob(blobLength);
            ASSERT_TRUE(CryptExportKey(session, way.fromKey, SIMPLEBLOB, 0, blob.data(), &blobLength));
            ASSERT_TRUE(CryptImportKey(way.toProvider, blob.data(), blobLength, way.toKey, 0, &unwrapped))
                << std::hex << GetLastError();
            for (HCRYPTKEY key : {session, unwrapped}) EXPECT_TRUE(CryptSetKeyParam(key, KP_IV, iv.data(), 0));
            Bytes data = plain;
            DWORD length = static_cast<DWORD>(data.size());
            ASSERT_TRUE(CryptEncrypt(session, 0, TRUE, 0, data.data(), &length, length)) << std::hex << GetLastError();
            EXPECT_NE(data, plain);
            ASSERT_TRUE(CryptDecrypt(unwrapped, 0, TRUE, 0, data.data(), &length)) << std::hex << GetLastError();
            EXPECT_EQ(data, plain);
            CryptDestroyKey(session);
            CryptDestroyKey(unwrapped);
        }
        DWORD algId = 0, size = sizeof algId;
        EXPECT_TRUE(CryptGetKeyParam(one, KP_ALGID, reinterpret_cast<BYTE *>(&algId), &size, 0));
        EXPECT_EQ(algId, CALG_SIMPLE_EXPORT);
        CryptDestroyKey(one);
        CryptDestroyKey(other);
        CryptReleaseContext(gost2012, 0);
        CryptReleaseContext(gost2001, 0);
    });
}

TEST(Wrappers, ProvidersOfTheCredentialsAndTheCodesOfTheWrappers) {
    RunInFreshProcess([] {
        ssp_testing::UseEnginesProvider();
        ssp_testing::TraceCapture trace;
        KvSSPCredentials *credentials = ssp_testing::BareCredentials();
        // An unknown provider type falls back to type 80.
        ASSERT_TRUE(SSPKvAcquireVerifyContext(credentials, L"no such provider", 9999, nullptr));
        DWORD type = 0, size = sizeof type;
        ASSERT_TRUE(CryptGetProvParam(credentials->provider, PP_PROVTYPE, reinterpret_cast<BYTE *>(&type), &size, 0));
        EXPECT_EQ(type, PROV_GOST_2012_256);
        EXPECT_EQ(credentials->providerRelease, 1u);
        EXPECT_GE(credentials->providerVersion, 0x500u);
        // Without credentials the handle goes to the caller.
        HCRYPTPROV own = 0;
        ASSERT_TRUE(SSPKvAcquireVerifyContext(nullptr, nullptr, PROV_GOST_2001_DH, &own));
        EXPECT_TRUE(CryptReleaseContext(own, 0));

        BYTE random[16] = {};
        EXPECT_TRUE(SSPKvGenRandom(credentials, sizeof random, random));
        HCRYPTKEY key = 0;
        ASSERT_TRUE(SSPKvGenKey(credentials, CALG_G28147, 0, &key));
        BYTE data[8] = {};
        DWORD length = 7;  // not a whole block of a final ECB-free decryption
        SetLastError(0);
        const DWORD code = SSPKvCDecrypt(credentials, 0x12345678, 0, TRUE, 0, data, &length);
        EXPECT_NE(code, 0u);
        EXPECT_TRUE(trace.contains("(failed: 0x"));
        EXPECT_FALSE(SSPKvEncrypt(credentials, 0x12345678, 0, TRUE, 0, data, &length, sizeof data));
        EXPECT_TRUE(SSPKvDestroyKey(credentials, key));
        // A server needs an exchange key; a credentials record without a certificate has one.
        KvSSPCredentials *server = ssp_testing::BareCredentials(64, true);
        EXPECT_TRUE(SSPKvAcquireProvider(server, AT_KEYEXCHANGE));
        EXPECT_FALSE(SSPKvAcquireProvider(server, AT_SIGNATURE));
        EXPECT_TRUE(trace.contains(" certificate unusable, bad KeySpec!"));
        EXPECT_TRUE(
            trace.contains("Korvel TLS. Server requires exchange key (AT_KEYEXCHANGE), use another certificate"));
        EXPECT_TRUE(SSPKvReleaseContext(server, 0));
        EXPECT_EQ(server->provider, 0u);
        KvDeleteKvSSPCredentials(server, TRUE);
        KvDeleteKvSSPCredentials(credentials, TRUE);
    });
}

}  // namespace

namespace {

TEST(Wrappers, PublicKeysAndOidParametersThroughTheProvider) {
    RunInFreshProcess([] {
        ssp_testing::UseEnginesProvider();
        HCRYPTPROV provider = 0, other = 0;
        ASSERT_TRUE(CryptAcquireContextA(&provider, nullptr, nullptr, PROV_GOST_2012_256, CRYPT_VERIFYCONTEXT));
        ASSERT_TRUE(CryptAcquireContextA(&other, nullptr, nullptr, PROV_GOST_2012_256, CRYPT_VERIFYCONTEXT));
        HCRYPTKEY ephemeral = 0;
        ASSERT_TRUE(CryptGenKey(provider, CALG_DH_GR3410_12_256_EPHEM, CRYPT_EXPORTABLE, &ephemeral));
        DWORD size = 0;
        ASSERT_TRUE(SSPKvExportPublicKeyInfoEx(ephemeral, nullptr, nullptr, &size)) << std::hex << GetLastError();
        std::vector<BYTE> buffer(size);
        auto *info = reinterpret_cast<CERT_PUBLIC_KEY_INFO *>(buffer.data());
        DWORD shorter = size - 1;
        EXPECT_FALSE(SSPKvExportPublicKeyInfoEx(ephemeral, nullptr, info, &shorter));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));
        ASSERT_TRUE(SSPKvExportPublicKeyInfoEx(ephemeral, nullptr, info, &size));
        EXPECT_EQ(info->PublicKey.cbData, 66u);
        // Imported elsewhere and exported again, the key information is the same.
        HCRYPTKEY imported = 0;
        ASSERT_TRUE(SSPKvImportPublicKeyInfoEx(other, info, 0, &imported)) << std::hex << GetLastError();
        DWORD againSize = 0;
        ASSERT_TRUE(SSPKvExportPublicKeyInfoEx(imported, nullptr, nullptr, &againSize));
        std::vector<BYTE> again(againSize);
        ASSERT_TRUE(SSPKvExportPublicKeyInfoEx(imported, nullptr,
                                               reinterpret_cast<CERT_PUBLIC_KEY_INFO *>(again.data()), &againSize))
            << std::hex << GetLastError();
        const auto *back = reinterpret_cast<CERT_PUBLIC_KEY_INFO *>(again.data());
        EXPECT_STREQ(back->Algorithm.pszObjId, info->Algorithm.pszObjId);
        EXPECT_EQ(Bytes(back->PublicKey.pbData, back->PublicKey.pbData + back->PublicKey.cbData),
                  Bytes(info->PublicKey.pbData, info->PublicKey.pbData + info->PublicKey.cbData));
        // The ASN.1 form and back.
        ASN1ScopedContext codec;
        ASSERT_TRUE(codec.ready());
        ASN1T_SubjectPublicKeyInfo value{};
        ASSERT_TRUE(SSPKvExportSubjectPublicKeyInfo(codec.get(), ephemeral, &value));
        CERT_PUBLIC_KEY_INFO converted{};
        ASSERT_TRUE(pubKeyInfo2CertPubKeyInfo(&value, nullptr, &converted));
        EXPECT_STREQ(converted.Algorithm.pszObjId, info->Algorithm.pszObjId);
        EXPECT_EQ(Bytes(converted.Algorithm.Parameters.pbData,
                        converted.Algorithm.Parameters.pbData + converted.Algorithm.Parameters.cbData),
                  Bytes(info->Algorithm.Parameters.pbData,
                        info->Algorithm.Parameters.pbData + info->Algorithm.Parameters.cbData));
        EXPECT_EQ(Bytes(converted.PublicKey.pbData, converted.PublicKey.pbData + converted.PublicKey.cbData),
                  Bytes(info->PublicKey.pbData, info->PublicKey.pbData + info->PublicKey.cbData));
        KvSUPFreeMemory(converted.Algorithm.pszObjId);
        // Without parameters in the value, the given ones stand in.
        value.algorithm.m.parametersPresent = 0;
        BYTE fallback[] = {0x05, 0x00};
        const CRYPT_OBJID_BLOB given = {sizeof fallback, fallback};
        ASSERT_TRUE(pubKeyInfo2CertPubKeyInfo(&value, &given, &converted));
        EXPECT_EQ(converted.Algorithm.Parameters.pbData, fallback);
        KvSUPFreeMemory(converted.Algorithm.pszObjId);

        // An OID parameter of a key, set and read back as an ASN.1 value.
        KvSSPCredentials *credentials = ssp_testing::BareCredentials();
        credentials->provider = provider;
        HCRYPTKEY key = 0;
        ASSERT_TRUE(SSPKvGenKey(credentials, CALG_G28147, 0, &key));
        ASN1OBJID set{}, read{};
        ASSERT_EQ(rtStrToOid("1.2.643.2.2.31.1", &set), 0);
        ASSERT_TRUE(SSPKvImportOIDKeyParam(credentials, key, KP_CIPHEROID, &set)) << std::hex << GetLastError();
        ASSERT_TRUE(SSPKvExportOIDKeyParam(credentials, key, KP_CIPHEROID, &read)) << std::hex << GetLastError();
        EXPECT_TRUE(rtOidEqual(&set, &read));
        credentials->provider = 0;
        KvDeleteKvSSPCredentials(credentials, TRUE);
        CryptDestroyKey(key);
        CryptDestroyKey(imported);
        CryptDestroyKey(ephemeral);
        CryptReleaseContext(provider, 0);
        CryptReleaseContext(other, 0);
    });
}

}  // namespace
