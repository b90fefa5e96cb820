// Public key information and the provider's public key blob: certificates made by OpenSSL (with the GOST
// engine, GOST parameter sets chosen by OID, and a P-256 one) and the RFC 9215 examples go into the engine's
// provider and come back out byte for byte; each key verifies a signature OpenSSL made with it.
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <support/lasterror.h>
#include <support/memory.h>
#include <winapi/alg_id.h>
#include <winapi/errors.h>

#include "capi_testing.h"
#include "fresh_process.h"
#include "gost_engine.h"
#include "provider/provider.h"
#include "test_tree.h"
#include "zovivira/capi.h"
#include "zovivira/pubkey_info.h"

namespace pubkey_info_test {

namespace {

using Bytes = std::vector<BYTE>;

Bytes ReadFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A certificate, a message and OpenSSL's signature of it with the certificate's key.
struct Signed {
    Bytes certificate, message, signature;
    ALG_ID hash;
};

// Runs the openssl tool; false when it fails.
bool Openssl(const std::string &arguments) {
    return std::system(("openssl " + arguments + " >/dev/null 2>&1").c_str()) == 0;
}

// A key of the given algorithm and options, a self-signed certificate and a signature, made by the tool.
Signed MadeByOpenssl(const std::string &engine, const std::string &keyOptions, const std::string &digest, ALG_ID hash) {
    const std::string dir = test_tree::fresh_directory("openssl");
    Signed made;
    made.hash = hash;
    made.message = Bytes{'m', 'e', 's', 's', 'a', 'g', 'e', '\n'};
    std::ofstream(dir + "/message", std::ios::binary).write("message\n", 8);
    const bool done = Openssl("genpkey " + engine + " " + keyOptions + " -out " + dir + "/key.pem") &&
                      Openssl("req " + engine + " -new -x509 -key " + dir + "/key.pem -" + digest +
                              " -subj /CN=fixture -days 30 -outform DER -out " + dir + "/cert.der") &&
                      Openssl("dgst " + engine + " -" + digest + " -sign " + dir + "/key.pem -out " + dir +
                              "/signature " + dir + "/message");
    if (done) {
        made.certificate = ReadFile(dir + "/cert.der");
        made.signature = ReadFile(dir + "/signature");
    }
    return made;
}

#define REQUIRE_GOST_ENGINE()                                                                        \
    do {                                                                                             \
        if (!zt::gost::testing::GostEngineAvailable()) {                                             \
            if (zt::gost::testing::PeersRequired()) FAIL() << "OpenSSL's GOST engine does not load"; \
            GTEST_SKIP() << "OpenSSL's GOST engine is not available";                                \
        }                                                                                            \
    } while (0)

// The provider keeps a GOST R 34.10-2012 key with the cipher parameter set it uses (the default Z set,
// 1.2.643.7.1.2.5.1.1, when the certificate names none) and exports it as the last element of the
// parameters; everything before it is the certificate's as it stood.
bool SameParameters(const Bytes &exported, const Bytes &given) {
    if (exported == given) return true;
    const Bytes cipherSet = {0x06, 0x09, 0x2A, 0x85, 0x03, 0x07, 0x01, 0x02, 0x05, 0x01, 0x01};
    if (given.size() < 2 || given[0] != 0x30 || given[1] >= 0x80) return false;
    Bytes expected = given;
    expected.insert(expected.end(), cipherSet.begin(), cipherSet.end());
    expected[1] = static_cast<BYTE>(expected[1] + cipherSet.size());
    return exported == expected;
}

// Goes through the provider: certificate info into a blob, the blob into a public key, the key back into
// public key information; answers the imported key.
HCRYPTKEY RoundTrip(HCRYPTPROV provider, const Bytes &certificate, bool ecdsa) {
    PCCERT_CONTEXT context =
        CertCreateCertificateContext(X509_ASN_ENCODING, certificate.data(), static_cast<DWORD>(certificate.size()));
    EXPECT_NE(context, nullptr);
    if (context == nullptr) return 0;
    const CERT_PUBLIC_KEY_INFO &info = context->pCertInfo->SubjectPublicKeyInfo;
    auto convert = ecdsa ? DIzeEcdsaConvertPublicKeyInfo : DIzeConvertPublicKeyInfo;
    DWORD size = 0;
    EXPECT_TRUE(convert(X509_ASN_ENCODING, &info, 0, nullptr, nullptr, &size));
    BYTE *blob = nullptr;
    DWORD length = 0;
    EXPECT_TRUE(convert(X509_ASN_ENCODING, &info, 0, nullptr, &blob, &length)) << std::hex << GetLastError();
    EXPECT_EQ(length, size);
    HCRYPTKEY key = 0;
    EXPECT_TRUE(CryptImportKey(provider, blob, length, 0, 0x10000, &key))
        << info.Algorithm.pszObjId << " " << std::hex << GetLastError();
    if (key != 0 && !ecdsa) {
        CERT_PUBLIC_KEY_INFO back{};
        EXPECT_TRUE(DIzeExportPublicKeyInfo(key, &back, pfnAllocMemory)) << std::hex << GetLastError();
        EXPECT_STREQ(back.Algorithm.pszObjId, info.Algorithm.pszObjId);
        EXPECT_TRUE(SameParameters(Bytes(back.Algorithm.Parameters.pbData,
                                         back.Algorithm.Parameters.pbData + back.Algorithm.Parameters.cbData),
                                   Bytes(info.Algorithm.Parameters.pbData,
                                         info.Algorithm.Parameters.pbData + info.Algorithm.Parameters.cbData)))
            << info.Algorithm.pszObjId;
        EXPECT_EQ(Bytes(back.PublicKey.pbData, back.PublicKey.pbData + back.PublicKey.cbData),
                  Bytes(info.PublicKey.pbData, info.PublicKey.pbData + info.PublicKey.cbData));
        pfnFreeMemory(back.Algorithm.Parameters.pbData);
        pfnFreeMemory(back.PublicKey.pbData);
    }
    KvSUPFreeMemory(blob);
    CertFreeCertificateContext(context);
    return key;
}

bool Verifies(HCRYPTPROV provider, HCRYPTKEY key, const Signed &made, const Bytes &signature) {
    HCRYPTHASH hash = 0;
    if (!CryptCreateHash(provider, made.hash, 0, 0, &hash)) return false;
    CryptHashData(hash, made.message.data(), static_cast<DWORD>(made.message.size()), 0);
    const bool verified =
        CryptVerifySignatureA(hash, signature.data(), static_cast<DWORD>(signature.size()), key, nullptr, 0);
    CryptDestroyHash(hash);
    return verified;
}

TEST(PublicKeyInfo, OpensslKeysGoThroughTheProviderAndVerifyItsSignatures) {
    REQUIRE_GOST_ENGINE();
    zt::provider::testing::RunInFreshProcess([] {
        ASSERT_NE(KvCSP_GetFunctionTable(), nullptr);
        struct Case {
            const char *algorithm, *set, *digest;
            ALG_ID hash;
            DWORD type;
        } const cases[] = {
            {"gost2001", "1.2.643.2.2.35.1", "md_gost94", CALG_GR3411, PROV_GOST_2001_DH},
            {"gost2012_256", "1.2.643.7.1.2.1.1.1", "md_gost12_256", CALG_GR3411_2012_256, PROV_GOST_2012_256},
            {"gost2012_512", "1.2.643.7.1.2.1.2.1", "md_gost12_512", CALG_GR3411_2012_512, PROV_GOST_2012_512},
        };
        for (const Case &c : cases) {
            const Signed made =
                MadeByOpenssl("-engine gost", std::string("-algorithm ") + c.algorithm + " -pkeyopt paramset:" + c.set,
                              c.digest, c.hash);
            ASSERT_FALSE(made.certificate.empty()) << c.algorithm;
            HCRYPTPROV provider = 0;
            ASSERT_TRUE(CryptAcquireContextA(&provider, nullptr, nullptr, c.type, CRYPT_VERIFYCONTEXT));
            const HCRYPTKEY key = RoundTrip(provider, made.certificate, false);
            ASSERT_NE(key, 0u) << c.algorithm;
            // OpenSSL writes s then r, most significant first; the provider reads the reverse.
            const Bytes reversed(made.signature.rbegin(), made.signature.rend());
            EXPECT_TRUE(Verifies(provider, key, made, reversed)) << c.algorithm << " " << std::hex << GetLastError();
            EXPECT_FALSE(Verifies(provider, key, made, made.signature)) << c.algorithm;
            CryptDestroyKey(key);
            // The same through the public-key-information entry point.
            PCCERT_CONTEXT context = CertCreateCertificateContext(X509_ASN_ENCODING, made.certificate.data(),
                                                                  static_cast<DWORD>(made.certificate.size()));
            ASSERT_NE(context, nullptr);
            HCRYPTKEY imported = 0;
            ASSERT_TRUE(CryptImportPublicKeyInfo(provider, X509_ASN_ENCODING, &context->pCertInfo->SubjectPublicKeyInfo,
                                                 &imported))
                << c.algorithm << " " << std::hex << GetLastError();
            EXPECT_TRUE(Verifies(provider, imported, made, reversed)) << c.algorithm;
            CryptDestroyKey(imported);
            CertFreeCertificateContext(context);
            CryptReleaseContext(provider, 0);
        }
        const Signed p256 = MadeByOpenssl("", "-algorithm EC -pkeyopt ec_paramgen_curve:P-256", "sha256", CALG_SHA_256);
        ASSERT_FALSE(p256.certificate.empty());
        HCRYPTPROV provider = 0;
        ASSERT_TRUE(CryptAcquireContextA(&provider, nullptr, nullptr, PROV_EC_ECDSA_FULL, CRYPT_VERIFYCONTEXT));
        const HCRYPTKEY key = RoundTrip(provider, p256.certificate, true);
        ASSERT_NE(key, 0u);
        // The provider reads an ECDSA signature as its DER form reversed.
        const Bytes reversed(p256.signature.rbegin(), p256.signature.rend());
        EXPECT_TRUE(Verifies(provider, key, p256, reversed)) << std::hex << GetLastError();
        EXPECT_FALSE(Verifies(provider, key, p256, p256.signature));
        CryptDestroyKey(key);
        PCCERT_CONTEXT context = CertCreateCertificateContext(X509_ASN_ENCODING, p256.certificate.data(),
                                                              static_cast<DWORD>(p256.certificate.size()));
        ASSERT_NE(context, nullptr);
        HCRYPTKEY imported = 0;
        ASSERT_TRUE(
            CryptImportPublicKeyInfo(provider, X509_ASN_ENCODING, &context->pCertInfo->SubjectPublicKeyInfo, &imported))
            << std::hex << GetLastError();
        EXPECT_TRUE(Verifies(provider, imported, p256, reversed));
        CryptDestroyKey(imported);
        CertFreeCertificateContext(context);
        CryptReleaseContext(provider, 0);
    });
}

TEST(PublicKeyInfo, TheRfc9215ExamplesComeBackAsTheyWent) {
    zt::provider::testing::RunInFreshProcess([] {
        ASSERT_NE(KvCSP_GetFunctionTable(), nullptr);
        HCRYPTPROV provider = 0;
        ASSERT_TRUE(CryptAcquireContextA(&provider, nullptr, nullptr, PROV_GOST_2012_256, CRYPT_VERIFYCONTEXT));
        // The 512-bit test set's curve is not the provider's (see the README): that key converts, and the
        // provider refuses it.
        const Bytes test512 = ReadFile(std::string(ZT_TEST_VECTORS) + "/gost-certs/rfc9215-512-testparam-cert.der");
        PCCERT_CONTEXT context =
            CertCreateCertificateContext(X509_ASN_ENCODING, test512.data(), static_cast<DWORD>(test512.size()));
        ASSERT_NE(context, nullptr);
        DWORD size = 0;
        EXPECT_TRUE(DIzeConvertPublicKeyInfo(X509_ASN_ENCODING, &context->pCertInfo->SubjectPublicKeyInfo, 0, nullptr,
                                             nullptr, &size));
        EXPECT_EQ(size, 16u + context->pCertInfo->SubjectPublicKeyInfo.Algorithm.Parameters.cbData + 128);
        CertFreeCertificateContext(context);
        for (const char *name : {"rfc9215-256-paramseta-cert.der", "rfc9215-256-testparam-cert.der"}) {
            const Bytes certificate = ReadFile(std::string(ZT_TEST_VECTORS) + "/gost-certs/" + name);
            ASSERT_FALSE(certificate.empty()) << name;
            const HCRYPTKEY key = RoundTrip(provider, certificate, false);
            EXPECT_NE(key, 0u) << name;
            if (key != 0) CryptDestroyKey(key);
        }
        CryptReleaseContext(provider, 0);
    });
}

// Key information of a given OID, parameters and key bits.
struct Info {
    Info(const char *oid, Bytes parameters, Bytes key) : parameters_(std::move(parameters)), key_(std::move(key)) {
        info.Algorithm.pszObjId = const_cast<char *>(oid);
        info.Algorithm.Parameters = {static_cast<DWORD>(parameters_.size()),
                                     parameters_.empty() ? nullptr : parameters_.data()};
        info.PublicKey = {static_cast<DWORD>(key_.size()), key_.data(), 0};
    }
    CERT_PUBLIC_KEY_INFO info{};
    Bytes parameters_, key_;
};

Bytes OctetString(size_t length, BYTE fill) {
    Bytes bytes = {0x04, static_cast<BYTE>(length)};
    for (size_t i = 0; i < length; ++i) bytes.push_back(static_cast<BYTE>(fill + i));
    return bytes;
}

TEST(PublicKeyInfo, BlobsOfKeyInformation) {
    // Without parameters the blob carries 05 00; a size query gives the size alone.
    Info gost("1.2.643.7.1.1.1.1", {}, OctetString(64, 1));
    DWORD size = 0;
    ASSERT_TRUE(DIzeConvertPublicKeyInfo(X509_ASN_ENCODING, &gost.info, 0, nullptr, nullptr, &size));
    EXPECT_EQ(size, 16u + 2 + 64);
    BYTE *blob = nullptr;
    ASSERT_TRUE(DIzeConvertPublicKeyInfo(X509_ASN_ENCODING, &gost.info, 0, nullptr, &blob, &size));
    const Bytes header = {0x06, 0x20, 0xEF, 0xBE, 0x49, 0x2E, 0, 0, 'M', 'A', 'G', '1', 0x00, 0x02, 0, 0, 0x05, 0x00};
    EXPECT_EQ(Bytes(blob, blob + header.size()), header);
    EXPECT_EQ(Bytes(blob + 18, blob + size), Bytes(gost.key_.begin() + 2, gost.key_.end()));
    // The blob's parameters and key come back as they went in.
    BYTE *key = nullptr, *parameters = nullptr;
    DWORD keyLength = 0, parametersLength = 0;
    ASSERT_TRUE(DIzeEncodePublicKeyAndParameters(X509_ASN_ENCODING, "1.2.643.7.1.1.1.1", blob, size, 0, nullptr, &key,
                                                 &keyLength, &parameters, &parametersLength));
    EXPECT_EQ(Bytes(key, key + keyLength), gost.key_);
    EXPECT_EQ(Bytes(parameters, parameters + parametersLength), (Bytes{0x05, 0x00}));
    pfnFreeMemory(key);
    pfnFreeMemory(parameters);
    KvSUPFreeMemory(blob);

    // An ECDSA point: X and Y reversed each, reserved 1; and back to the point.
    Bytes point = {0x04};
    for (BYTE i = 1; i <= 64; ++i) point.push_back(i);
    const Bytes curve = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
    Info ecdsa("1.2.840.10045.2.1", curve, point);
    ASSERT_TRUE(DIzeEcdsaConvertPublicKeyInfo(X509_ASN_ENCODING, &ecdsa.info, 0, nullptr, &blob, &size));
    EXPECT_EQ(size, 16u + curve.size() + 64);
    EXPECT_EQ(blob[2], 1);
    EXPECT_EQ(blob[4], 0x03);
    EXPECT_EQ(blob[16 + curve.size()], 32);
    EXPECT_EQ(blob[16 + curve.size() + 32], 64);
    ASSERT_TRUE(DIzeEcdsaEncodePublicKeyAndParameters(X509_ASN_ENCODING, nullptr, blob, size, 0, nullptr, &key,
                                                      &keyLength, &parameters, &parametersLength));
    EXPECT_EQ(Bytes(key, key + keyLength), point);
    EXPECT_EQ(Bytes(parameters, parameters + parametersLength), curve);
    pfnFreeMemory(key);
    pfnFreeMemory(parameters);
    // b2e counts and writes the same.
    DWORD counted = 0;
    const CRYPT_DATA_BLOB keyBlob = {64, blob + 16 + curve.size()};
    ASSERT_TRUE(b2e_CRYPT_PUBKEY_INFO(nullptr, &counted, &ecdsa.info.Algorithm.Parameters, &keyBlob, CALG_ECDSA));
    EXPECT_EQ(counted, size);
    Bytes written(counted);
    BYTE *at = written.data();
    ASSERT_TRUE(b2e_CRYPT_PUBKEY_INFO(&at, nullptr, &ecdsa.info.Algorithm.Parameters, &keyBlob, CALG_ECDSA));
    EXPECT_EQ(at, written.data() + counted);
    EXPECT_EQ(written, Bytes(blob, blob + size));
    KvSUPFreeMemory(blob);
}

TEST(PublicKeyInfo, MalformedKeysAreRefused) {
    struct Case {
        const char *what;
        bool ecdsa;
        const char *oid;
        Bytes key;
        DWORD code;
    } const cases[] = {
        {"compressed point", true, "1.2.840.10045.2.1", Bytes(33, 0x02), 0x80093101},
        {"point one byte short", true, "1.2.840.10045.2.1",
         [] {
             Bytes b(64, 7);
             b[0] = 4;
             return b;
         }(),
         0x80093101},
        {"point of even length", true, "1.2.840.10045.2.1",
         [] {
             Bytes b(66, 7);
             b[0] = 4;
             return b;
         }(),
         0x80093101},
        {"lone 04", true, "1.2.840.10045.2.1", Bytes{0x04}, 0x80093101},
        {"GOST OID to the ECDSA converter", true, "1.2.643.7.1.1.1.1", OctetString(64, 1),
         static_cast<DWORD>(NTE_BAD_ALGID)},
        {"key of 63 octets", false, "1.2.643.7.1.1.1.1", OctetString(63, 1), 0x80093101},
        {"no OCTET STRING", false, "1.2.643.7.1.1.1.1", Bytes(66, 0x30), 0x80093101},
        {"octets after the key", false, "1.2.643.2.2.19",
         [] {
             Bytes b = OctetString(64, 1);
             b.push_back(0);
             return b;
         }(),
         0x80093101},
        {"unknown OID", false, "1.2.3.4", OctetString(64, 1), static_cast<DWORD>(NTE_BAD_ALGID)},
    };
    for (const Case &c : cases) {
        Info info(c.oid, {}, c.key);
        DWORD size = 0;
        BYTE *blob = nullptr;
        auto convert = c.ecdsa ? DIzeEcdsaConvertPublicKeyInfo : DIzeConvertPublicKeyInfo;
        SetLastError(0);
        EXPECT_FALSE(convert(X509_ASN_ENCODING, &info.info, 0, nullptr, &blob, &size)) << c.what;
        EXPECT_EQ(GetLastError(), c.code) << c.what;
        EXPECT_EQ(blob, nullptr) << c.what;
    }
}

TEST(PublicKeyInfo, ExportedKeyInformationOfAUserKeyFillsOneBuffer) {
    using namespace capi_testing;
    // The provider's blob of a GOST R 34.10-2012 256-bit key on parameter set 1.2.643.7.1.2.1.1.1.
    const Bytes parameters = {0x30, 0x0B, 0x06, 0x09, 0x2A, 0x85, 0x03, 0x07, 0x01, 0x02, 0x01, 0x01, 0x01};
    Bytes blob = {0x06, 0x20, 0, 0, 0x49, 0x2E, 0, 0, 'M', 'A', 'G', '1', 0x00, 0x02, 0, 0};
    blob.insert(blob.end(), parameters.begin(), parameters.end());
    for (BYTE i = 0; i < 64; ++i) blob.push_back(i);
    provider().reset();
    {
        std::lock_guard lock(provider().mutex);
        provider().values[{kExportKey, PUBLICKEYBLOBEX}] = blob;
    }
    Context context;
    DWORD size = 0;
    ASSERT_TRUE(DIzeDllExportPublicKeyInfoEx(context.handle(), AT_KEYEXCHANGE, X509_ASN_ENCODING, nullptr, 0, nullptr,
                                             nullptr, &size))
        << std::hex << GetLastError();
    const DWORD needed = sizeof(CERT_PUBLIC_KEY_INFO) + sizeof "1.2.643.7.1.1.1.1" + parameters.size() + 66;
    EXPECT_EQ(size, needed);
    std::vector<BYTE> buffer(size);
    auto *info = reinterpret_cast<CERT_PUBLIC_KEY_INFO *>(buffer.data());
    DWORD shorter = size - 1;
    EXPECT_FALSE(DIzeDllExportPublicKeyInfoEx(context.handle(), AT_KEYEXCHANGE, X509_ASN_ENCODING, nullptr, 0, nullptr,
                                              info, &shorter));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));
    EXPECT_EQ(shorter, needed);
    ASSERT_TRUE(DIzeDllExportPublicKeyInfoEx(context.handle(), AT_KEYEXCHANGE, X509_ASN_ENCODING, nullptr, 0, nullptr,
                                             info, &size));
    EXPECT_STREQ(info->Algorithm.pszObjId, "1.2.643.7.1.1.1.1");
    EXPECT_EQ(
        Bytes(info->Algorithm.Parameters.pbData, info->Algorithm.Parameters.pbData + info->Algorithm.Parameters.cbData),
        parameters);
    EXPECT_EQ(info->PublicKey.cbData, 66u);
    EXPECT_EQ(info->PublicKey.pbData[0], 0x04);
    EXPECT_EQ(info->PublicKey.pbData[1], 0x40);
    EXPECT_EQ(info->PublicKey.pbData[65], 63);
    EXPECT_EQ(info->PublicKey.cUnusedBits, 0u);
    EXPECT_LE(info->PublicKey.pbData + 66, buffer.data() + buffer.size());

    // A key-agreement key is named by its own OID; an ephemeral GOST R 34.10-2012 256-bit key exports so.
    blob[4] = 0x46;
    blob[5] = 0xAA;
    {
        std::lock_guard lock(provider().mutex);
        provider().values[{kExportKey, PUBLICKEYBLOBEX}] = blob;
    }
    HCRYPTKEY ephemeral = 0;
    ASSERT_TRUE(CryptGenKey(context.handle(), CALG_DH_GR3410_12_256_EPHEM, 0, &ephemeral));
    CERT_PUBLIC_KEY_INFO agreed{};
    ASSERT_TRUE(DIzeExportPublicKeyInfo(ephemeral, &agreed, pfnAllocMemory)) << std::hex << GetLastError();
    EXPECT_STREQ(agreed.Algorithm.pszObjId, "1.2.643.7.1.1.6.1");
    EXPECT_EQ(Bytes(agreed.Algorithm.Parameters.pbData,
                    agreed.Algorithm.Parameters.pbData + agreed.Algorithm.Parameters.cbData),
              parameters);
    pfnFreeMemory(agreed.Algorithm.Parameters.pbData);
    pfnFreeMemory(agreed.PublicKey.pbData);
    // The user-key export takes only signature keys and ECDSA keys.
    DWORD refused = 0;
    EXPECT_FALSE(DIzeDllExportPublicKeyInfoEx(context.handle(), AT_KEYEXCHANGE, X509_ASN_ENCODING, nullptr, 0, nullptr,
                                              nullptr, &refused));
    CryptDestroyKey(ephemeral);
    provider().reset();
}

}  // namespace

}  // namespace pubkey_info_test
