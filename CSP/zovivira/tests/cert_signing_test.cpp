// Public key information and certificate signatures with the engine's provider: key pairs of named
// containers sign certificates and CRLs that OpenSSL's GOST engine verifies, and certificates and CRLs that
// OpenSSL signed verify here, through a provider found for the algorithm or the caller's. The routes of the
// import and export functions are checked against the test provider.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <asn1rt/scoped_context.h>
#include <support/lasterror.h>
#include <winapi/alg_id.h>
#include <winapi/errors.h>

#include "capi_testing.h"
#include "fresh_process.h"
#include "gost_engine.h"
#include "handles.h"
#include "provider/provider.h"
#include "test_tree.h"
#include <random/prsg.h>
#include "carrier_standin.h"
#include "zovivira/ASN1Util.h"
#include "zovivira/capi.h"

namespace cert_signing_test {

namespace {

using Bytes = std::vector<BYTE>;
constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

#define REQUIRE_GOST_ENGINE()                                                                        \
    do {                                                                                             \
        if (!zt::gost::testing::GostEngineAvailable()) {                                             \
            if (zt::gost::testing::PeersRequired()) FAIL() << "OpenSSL's GOST engine does not load"; \
            GTEST_SKIP() << "OpenSSL's GOST engine is not available";                                \
        }                                                                                            \
    } while (0)

bool Openssl(const std::string &arguments, const std::string &environment = "") {
    return std::system((environment + "openssl " + arguments + " >/dev/null 2>&1").c_str()) == 0;
}

Bytes Name(const char *text) {
    DWORD size = 0;
    if (!CertStrToNameA(kEncoding, text, CERT_X500_NAME_STR, nullptr, nullptr, &size, nullptr)) return {};
    Bytes out(size);
    if (!CertStrToNameA(kEncoding, text, CERT_X500_NAME_STR, nullptr, out.data(), &size, nullptr)) return {};
    return out;
}

// The elements inside a DER element, each with its header.
std::vector<Bytes> Children(const Bytes &der) {
    auto header = [&der](size_t at, size_t *length) -> size_t {
        const BYTE first = der.at(at + 1);
        if (first < 0x80) {
            *length = first;
            return 2;
        }
        *length = 0;
        for (int i = 0; i < (first & 0x7F); ++i) *length = (*length << 8) | der.at(at + 2 + i);
        return 2 + (first & 0x7F);
    };
    std::vector<Bytes> children;
    if (der.size() < 2) return children;
    size_t length = 0;
    size_t at = header(0, &length);
    const size_t end = std::min(der.size(), at + length);
    while (at < end) {
        const size_t size = header(at, &length) + length;
        children.emplace_back(der.begin() + at, der.begin() + std::min(der.size(), at + size));
        at += size;
    }
    return children;
}

// The public key information of a container key pair in one buffer, through the size query.
Bytes ExportedInfo(HCRYPTPROV provider, DWORD keySpec) {
    DWORD size = 0;
    if (!CryptExportPublicKeyInfo(provider, keySpec, kEncoding, nullptr, &size)) return {};
    Bytes block(size);
    DWORD shorter = size - 1;
    EXPECT_FALSE(CryptExportPublicKeyInfo(provider, keySpec, kEncoding,
                                          reinterpret_cast<CERT_PUBLIC_KEY_INFO *>(block.data()), &shorter));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));
    EXPECT_EQ(shorter, size);
    if (!CryptExportPublicKeyInfo(provider, keySpec, kEncoding, reinterpret_cast<CERT_PUBLIC_KEY_INFO *>(block.data()),
                                  &size))
        return {};
    return block;
}

// Signs a structure, checking first that the size query announces the real length.
Bytes SignedEncoding(HCRYPTPROV provider, LPCSTR type, const void *structure, const char *algorithm) {
    CRYPT_ALGORITHM_IDENTIFIER signature{const_cast<char *>(algorithm), {0, nullptr}};
    DWORD size = 0;
    if (!CryptSignAndEncodeCertificate(provider, AT_SIGNATURE, kEncoding, type, structure, &signature, nullptr, nullptr,
                                       &size))
        return {};
    Bytes out(size);
    DWORD real = size;
    if (!CryptSignAndEncodeCertificate(provider, AT_SIGNATURE, kEncoding, type, structure, &signature, nullptr,
                                       out.data(), &real))
        return {};
    EXPECT_EQ(real, size);
    out.resize(real);
    return out;
}

TEST(CertSigning, ContainerKeysSignCertificatesAndCrlsThatOpenSslVerifies) {
    REQUIRE_GOST_ENGINE();
    zt::provider::testing::RunInFreshProcess([] {
        ASSERT_NE(KvCSP_GetFunctionTable(), nullptr);
        zt::provider::testing::CarrierStandIn &standIn = zt::provider::testing::CarrierStandIn::Instance();
        standIn.Install();
        KvGetDefaultCSP()->generator->physicallyInitialised = 1;  // keys are stored only by a seeded provider
        struct Case {
            DWORD type;
            const char *container, *keyOid, *signatureOid;
        } const cases[] = {
            {PROV_GOST_2001_DH, "sign-2001", "1.2.643.2.2.19", "1.2.643.2.2.3"},
            {PROV_GOST_2012_256, "sign-2012-256", "1.2.643.7.1.1.1.1", "1.2.643.7.1.1.3.2"},
            {PROV_GOST_2012_512, "sign-2012-512", "1.2.643.7.1.1.1.2", "1.2.643.7.1.1.3.3"},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(c.container);
            HCRYPTPROV provider = 0;
            ASSERT_TRUE(CryptAcquireContextA(&provider, c.container, nullptr, c.type, CRYPT_NEWKEYSET | 0x40))
                << std::hex << GetLastError();
            HCRYPTKEY key = 0;
            ASSERT_TRUE(CryptGenKey(provider, AT_SIGNATURE, 0, &key)) << std::hex << GetLastError();
            CryptDestroyKey(key);

            Bytes infoBlock = ExportedInfo(provider, AT_SIGNATURE);
            ASSERT_FALSE(infoBlock.empty()) << std::hex << GetLastError();
            auto *info = reinterpret_cast<CERT_PUBLIC_KEY_INFO *>(infoBlock.data());
            EXPECT_STREQ(info->Algorithm.pszObjId, c.keyOid);
            const Bytes spki = capi_testing::encode(X509_PUBLIC_KEY_INFO, info);
            const BYTE *in = spki.data();
            EVP_PKEY *peerKey = d2i_PUBKEY(nullptr, &in, static_cast<long>(spki.size()));
            ASSERT_NE(peerKey, nullptr);
            // OpenSSL reads the key with the container's parameter set: it writes back the same key, algorithm
            // and parameter set (the provider adds its cipher set to the parameters, which OpenSSL drops).
            unsigned char *again = nullptr;
            const int againLength = i2d_PUBKEY(peerKey, &again);
            const Bytes peerSpki(again, again + std::max(againLength, 0));
            OPENSSL_free(again);
            const std::vector<Bytes> ours = Children(spki), theirs = Children(peerSpki);
            ASSERT_EQ(ours.size(), 2u);
            ASSERT_EQ(theirs.size(), 2u);
            EXPECT_EQ(ours[1], theirs[1]);
            const std::vector<Bytes> ourAlgorithm = Children(ours[0]), theirAlgorithm = Children(theirs[0]);
            ASSERT_EQ(ourAlgorithm.size(), 2u);
            ASSERT_EQ(theirAlgorithm.size(), 2u);
            EXPECT_EQ(ourAlgorithm[0], theirAlgorithm[0]);
            EXPECT_EQ(Children(ourAlgorithm[1]).at(0), Children(theirAlgorithm[1]).at(0));

            const Bytes name = Name("CN=Zentaro signing fixture, O=Zentaro");
            BYTE serial[] = {0x05, 0x04, 0x03, 0x02, 0x01};
            CERT_INFO cert{};
            cert.dwVersion = CERT_V3;
            cert.SerialNumber = {sizeof serial, serial};
            cert.SignatureAlgorithm = {const_cast<char *>(c.signatureOid), {0, nullptr}};
            cert.Issuer = cert.Subject = {static_cast<DWORD>(name.size()), const_cast<BYTE *>(name.data())};
            cert.NotBefore = {0xD5B28000u, 0x01DAD1CAu};  // 2024
            cert.NotAfter = {0xD5B28000u, 0x01E4D1CAu};
            cert.SubjectPublicKeyInfo = *info;
            const Bytes certificate = SignedEncoding(provider, X509_CERT_TO_BE_SIGNED, &cert, c.signatureOid);
            ASSERT_FALSE(certificate.empty()) << std::hex << GetLastError();
            in = certificate.data();
            X509 *peerCert = d2i_X509(nullptr, &in, static_cast<long>(certificate.size()));
            ASSERT_NE(peerCert, nullptr);
            EXPECT_EQ(X509_verify(peerCert, peerKey), 1);
            const ASN1_INTEGER *peerSerial = X509_get0_serialNumber(peerCert);
            EXPECT_EQ(Bytes(peerSerial->data, peerSerial->data + peerSerial->length),
                      Bytes(std::rbegin(serial), std::rend(serial)));
            char subject[256];
            X509_NAME_oneline(X509_get_subject_name(peerCert), subject, sizeof subject);
            EXPECT_STREQ(subject, "/CN=Zentaro signing fixture/O=Zentaro");
            X509_free(peerCert);
            EXPECT_TRUE(CryptVerifyCertificateSignature(0, kEncoding, certificate.data(),
                                                        static_cast<DWORD>(certificate.size()), info))
                << std::hex << GetLastError();
            EXPECT_TRUE(CryptVerifyCertificateSignature(provider, kEncoding, certificate.data(),
                                                        static_cast<DWORD>(certificate.size()), info))
                << std::hex << GetLastError();

            CRL_INFO crl{};
            crl.dwVersion = CRL_V2;
            crl.SignatureAlgorithm = cert.SignatureAlgorithm;
            crl.Issuer = cert.Issuer;
            crl.ThisUpdate = cert.NotBefore;
            crl.NextUpdate = cert.NotAfter;
            const Bytes list = SignedEncoding(provider, X509_CERT_CRL_TO_BE_SIGNED, &crl, c.signatureOid);
            ASSERT_FALSE(list.empty()) << std::hex << GetLastError();
            in = list.data();
            X509_CRL *peerCrl = d2i_X509_CRL(nullptr, &in, static_cast<long>(list.size()));
            ASSERT_NE(peerCrl, nullptr);
            EXPECT_EQ(X509_CRL_verify(peerCrl, peerKey), 1);
            X509_CRL_free(peerCrl);

            // The tools verify both as they would any GOST certificate and CRL.
            const std::string dir = test_tree::fresh_directory(c.container);
            std::ofstream(dir + "/cert.der", std::ios::binary)
                .write(reinterpret_cast<const char *>(certificate.data()),
                       static_cast<std::streamsize>(certificate.size()));
            std::ofstream(dir + "/crl.der", std::ios::binary)
                .write(reinterpret_cast<const char *>(list.data()), static_cast<std::streamsize>(list.size()));
            EXPECT_TRUE(Openssl("x509 -inform DER -in " + dir + "/cert.der -out " + dir + "/cert.pem"));
            EXPECT_TRUE(Openssl("verify -engine gost -CAfile " + dir + "/cert.pem " + dir + "/cert.pem"));
            // The crl tool takes no engine option: a configuration of the test's own loads the engine for it.
            std::ofstream(dir + "/gost.cnf") << "openssl_conf = d\n[d]\nengines = e\n[e]\ngost = g\n[g]\n"
                                                "engine_id = gost\ndefault_algorithms = ALL\n";
            EXPECT_TRUE(Openssl("crl -inform DER -in " + dir + "/crl.der -verify -CAfile " + dir + "/cert.pem -noout",
                                "OPENSSL_CONF=" + dir + "/gost.cnf "));
            EVP_PKEY_free(peerKey);
            EXPECT_TRUE(CryptReleaseContext(provider, 0));
        }
        standIn.Uninstall();
    });
}

// The key that signed an object among the fixtures, as OpenSSL finds it.
struct Pair {
    std::string object;
    Bytes encoded, issuer;
};

EVP_PKEY *KeyOf(const Bytes &certificate) {
    const BYTE *in = certificate.data();
    X509 *x509 = d2i_X509(nullptr, &in, static_cast<long>(certificate.size()));
    if (x509 == nullptr) return nullptr;
    EVP_PKEY *key = X509_get_pubkey(x509);
    X509_free(x509);
    return key;
}

bool SignedBy(const Bytes &object, bool crl, EVP_PKEY *key) {
    const BYTE *in = object.data();
    if (crl) {
        X509_CRL *list = d2i_X509_CRL(nullptr, &in, static_cast<long>(object.size()));
        const bool ok = list != nullptr && X509_CRL_verify(list, key) == 1;
        X509_CRL_free(list);
        return ok;
    }
    X509 *x509 = d2i_X509(nullptr, &in, static_cast<long>(object.size()));
    const bool ok = x509 != nullptr && X509_verify(x509, key) == 1;
    X509_free(x509);
    return ok;
}

// GOST and RSA certificates and CRLs of the fixtures (no provider here verifies ECDSA or DSA) with the certificate
// whose key signed them. The 512-bit test parameter set is left out: the provider's curve under that OID is not the
// examples'.
std::vector<Pair> SignedFixtures() {
    std::vector<std::pair<std::string, Bytes>> certificates, objects;
    for (const std::string &name : capi_testing::x509_vectors(".der")) {
        if (name.find("-cert.der") == std::string::npos && name.find("-crl.der") == std::string::npos) continue;
        if (name.find("-ec-") != std::string::npos || name.find("-dsa-") != std::string::npos ||
            name.find("512-testparam") != std::string::npos)
            continue;
        objects.emplace_back("x509/" + name, capi_testing::read_x509_vector(name));
        if (name.find("-cert.der") != std::string::npos) certificates.push_back(objects.back());
    }
    for (const char *name :
         {"gost2001-A-cert.der", "gost2012-256-A-cert.der", "gost2012-512-A-cert.der", "gost2012-512-C-cert.der",
          "rfc9215-256-paramseta-cert.der", "rfc9215-256-testparam-cert.der"}) {
        objects.emplace_back(std::string("gost-certs/") + name,
                             capi_testing::read_vector(std::string("gost-certs/") + name));
        certificates.push_back(objects.back());
    }
    std::vector<Pair> pairs;
    for (const auto &[name, object] : objects) {
        const bool crl = name.find("-crl.der") != std::string::npos;
        for (const auto &[issuerName, issuer] : certificates) {
            EVP_PKEY *key = KeyOf(issuer);
            const bool signedBy = key != nullptr && SignedBy(object, crl, key);
            EVP_PKEY_free(key);
            if (signedBy) {
                pairs.push_back({name, object, issuer});
                break;
            }
        }
    }
    return pairs;
}

TEST(CertSigning, OpenSslSignedObjectsVerifyWithAFoundProviderAndTheCallers) {
    REQUIRE_GOST_ENGINE();
    const std::vector<Pair> pairs = SignedFixtures();
    ASSERT_GE(pairs.size(), 20u);
    zt::provider::testing::RunInFreshProcess([pairs] {
        ASSERT_NE(KvCSP_GetFunctionTable(), nullptr);
        int gost = 0, rsa = 0;
        for (const Pair &pair : pairs) {
            SCOPED_TRACE(pair.object);
            PCCERT_CONTEXT issuer =
                CertCreateCertificateContext(kEncoding, pair.issuer.data(), static_cast<DWORD>(pair.issuer.size()));
            ASSERT_NE(issuer, nullptr);
            CERT_PUBLIC_KEY_INFO *key = &issuer->pCertInfo->SubjectPublicKeyInfo;
            const bool isRsa = std::strcmp(key->Algorithm.pszObjId, "1.2.840.113549.1.1.1") == 0;
            (isRsa ? rsa : gost)++;
            const DWORD length = static_cast<DWORD>(pair.encoded.size());
            EXPECT_TRUE(CryptVerifyCertificateSignature(0, kEncoding, pair.encoded.data(), length, key))
                << std::hex << GetLastError();
            // Once the default provider of the type is cached, a call leaves the live handles as they were.
            const size_t live = zt::capi::LiveRecordCount();
            EXPECT_TRUE(CryptVerifyCertificateSignature(0, kEncoding, pair.encoded.data(), length, key));
            EXPECT_EQ(zt::capi::LiveRecordCount(), live);

            const DWORD type = isRsa                                                            ? PROV_RSA_AES
                               : std::strcmp(key->Algorithm.pszObjId, "1.2.643.7.1.1.1.2") == 0 ? PROV_GOST_2012_512
                               : std::strcmp(key->Algorithm.pszObjId, "1.2.643.2.2.19") == 0    ? PROV_GOST_2001_DH
                                                                                                : PROV_GOST_2012_256;
            HCRYPTPROV provider = 0;
            ASSERT_TRUE(CryptAcquireContextA(&provider, nullptr, nullptr, type, CRYPT_VERIFYCONTEXT));
            EXPECT_TRUE(CryptVerifyCertificateSignature(provider, kEncoding, pair.encoded.data(), length, key))
                << std::hex << GetLastError();

            // The last bit of the to-be-signed part's first byte after its header: the provider refuses.
            Bytes changed = pair.encoded;
            changed[8] ^= 0x01;
            EXPECT_FALSE(CryptVerifyCertificateSignature(provider, kEncoding, changed.data(), length, key));
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_SIGNATURE));
            Bytes damaged = pair.encoded;
            damaged[1] ^= 0x40;  // the outer length no longer fits
            EXPECT_FALSE(CryptVerifyCertificateSignature(provider, kEncoding, damaged.data(), length, key));
            EXPECT_EQ(GetLastError(), CRYPT_E_ASN1_ERROR);
            EXPECT_TRUE(CryptReleaseContext(provider, 0));
            CertFreeCertificateContext(issuer);
        }
        EXPECT_GE(gost, 10);
        EXPECT_GE(rsa, 3);
    });
}

TEST(CertSigning, SignaturesComeOutInTheReverseOfTheProvidersOrder) {
    zt::provider::testing::RunInFreshProcess([] {
        ASSERT_NE(KvCSP_GetFunctionTable(), nullptr);
        zt::provider::testing::CarrierStandIn &standIn = zt::provider::testing::CarrierStandIn::Instance();
        standIn.Install();
        KvGetDefaultCSP()->generator->physicallyInitialised = 1;
        HCRYPTPROV provider = 0;
        ASSERT_TRUE(CryptAcquireContextA(&provider, "reversal", nullptr, PROV_GOST_2012_256, CRYPT_NEWKEYSET | 0x40));
        HCRYPTKEY key = 0;
        ASSERT_TRUE(CryptGenKey(provider, AT_SIGNATURE, 0, &key));
        const BYTE toBeSigned[] = {0x30, 0x03, 0x02, 0x01, 0x07};
        CRYPT_ALGORITHM_IDENTIFIER algorithm{const_cast<char *>("1.2.643.7.1.1.3.2"), {0, nullptr}};
        DWORD size = 0;
        ASSERT_TRUE(CryptSignCertificate(provider, AT_SIGNATURE, kEncoding, toBeSigned, sizeof toBeSigned, &algorithm,
                                         nullptr, nullptr, &size));
        ASSERT_EQ(size, 64u);
        Bytes signature(size);
        ASSERT_TRUE(CryptSignCertificate(provider, AT_SIGNATURE, kEncoding, toBeSigned, sizeof toBeSigned, &algorithm,
                                         nullptr, signature.data(), &size));
        HCRYPTHASH hash = 0;
        ASSERT_TRUE(CryptCreateHash(provider, CALG_GR3411_2012_256, 0, 0, &hash));
        ASSERT_TRUE(CryptHashData(hash, toBeSigned, sizeof toBeSigned, 0));
        const Bytes providerOrder(signature.rbegin(), signature.rend());
        EXPECT_TRUE(CryptVerifySignatureA(hash, providerOrder.data(), 64, key, nullptr, 0));
        EXPECT_FALSE(CryptVerifySignatureA(hash, signature.data(), 64, key, nullptr, 0));

        // A hash algorithm in place of a signature algorithm gives the hash itself.
        CRYPT_ALGORITHM_IDENTIFIER hashOnly{const_cast<char *>("1.2.643.7.1.1.2.2"), {0, nullptr}};
        Bytes value(32);
        size = 32;
        ASSERT_TRUE(CryptSignCertificate(provider, AT_SIGNATURE, kEncoding, toBeSigned, sizeof toBeSigned, &hashOnly,
                                         nullptr, value.data(), &size));
        Bytes expected(32);
        DWORD expectedSize = 32;
        ASSERT_TRUE(CryptGetHashParam(hash, HP_HASHVAL, expected.data(), &expectedSize, 0));
        EXPECT_EQ(value, expected);
        CRYPT_ALGORITHM_IDENTIFIER unknown{const_cast<char *>("1.2.3.4.5"), {0, nullptr}};
        EXPECT_FALSE(CryptSignCertificate(provider, AT_SIGNATURE, kEncoding, toBeSigned, sizeof toBeSigned, &unknown,
                                          nullptr, value.data(), &size));
        CryptDestroyHash(hash);
        CryptDestroyKey(key);

        // The signature algorithm that fits the container's key, for the structures the layer signs.
        ASN1ScopedContext context;
        ASSERT_TRUE(context.ready());
        const asn1data::ASN1T_AlgorithmIdentifier *fitting =
            ASN1T_AlgorithmIdentifier_set(context.get(), provider, AT_SIGNATURE);
        CACMPT_AlgorithmIdentifier text;
        ASN1T_AlgorithmIdentifier_get(text, *fitting);
        EXPECT_STREQ(text.algorithm, "1.2.643.7.1.1.3.2");
        EXPECT_EQ(fitting->m.parametersPresent, 0u);
        EXPECT_TRUE(CryptReleaseContext(provider, 0));
        standIn.Uninstall();
    });
}

// The routes, as the test provider sees them: GOST information goes in as the provider's blob with
// 0x10000, an RSA provider's key as an RSA blob with the caller's flags, and rsaEncryption goes to the RSA
// exporter whatever the provider. A size query of a signed encoding never signs.
TEST(CertSigning, ImportAndExportTakeTheirRoutesAndASizeQueryNeverSigns) {
    constexpr char kRsaProvider[] = "Zentaro Test RSA Provider";
    capi_testing::configure_provider(kRsaProvider, PROV_RSA_AES);
    TestProviderState &state = capi_testing::provider();
    const Bytes gostCert = capi_testing::read_x509_vector("openssl-gost2012-256-cert.der");
    const Bytes rsaCert = capi_testing::read_x509_vector("openssl-rsa-cert.der");
    PCCERT_CONTEXT gost = CertCreateCertificateContext(kEncoding, gostCert.data(), static_cast<DWORD>(gostCert.size()));
    PCCERT_CONTEXT rsa = CertCreateCertificateContext(kEncoding, rsaCert.data(), static_cast<DWORD>(rsaCert.size()));
    ASSERT_NE(gost, nullptr);
    ASSERT_NE(rsa, nullptr);

    auto importCall = [&state]() -> TestProviderCall {
        for (const TestProviderCall &call : state.take_calls())
            if (call.slot == kImportKey) return call;
        return {};
    };
    {
        capi_testing::Context context(PROV_GOST_2012_256);
        state.reset();
        HCRYPTKEY key = 0;
        ASSERT_TRUE(CryptImportPublicKeyInfo(context.handle(), kEncoding, &gost->pCertInfo->SubjectPublicKeyInfo, &key))
            << std::hex << GetLastError();
        const TestProviderCall call = importCall();
        ASSERT_EQ(call.slot, unsigned{kImportKey});
        EXPECT_EQ(call.args[4], 0x10000u);
        CryptDestroyKey(key);

        state.reset();
        state.fail_slot = kImportKey;
        state.fail_code = static_cast<DWORD>(NTE_BAD_KEY);
        EXPECT_FALSE(CryptImportPublicKeyInfoEx(context.handle(), kEncoding, &gost->pCertInfo->SubjectPublicKeyInfo, 0,
                                                0x1, nullptr, &key));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_KEY));
        state.reset();

        // rsaEncryption asked of a GOST provider: the RSA exporter exports a PUBLICKEYBLOB.
        DWORD size = 0;
        CryptExportPublicKeyInfoEx(context.handle(), AT_KEYEXCHANGE, kEncoding,
                                   const_cast<char *>("1.2.840.113549.1.1.1"), 0, nullptr, nullptr, &size);
        bool rsaExport = false;
        for (const TestProviderCall &call : state.take_calls())
            if (call.slot == kExportKey && call.args[3] == PUBLICKEYBLOB) rsaExport = true;
        EXPECT_TRUE(rsaExport);
    }
    {
        HCRYPTPROV context = 0;
        ASSERT_TRUE(CryptAcquireContextA(&context, nullptr, kRsaProvider, PROV_RSA_AES, CRYPT_VERIFYCONTEXT))
            << std::hex << GetLastError();
        state.reset();
        HCRYPTKEY key = 0;
        ASSERT_TRUE(CryptImportPublicKeyInfoEx(context, kEncoding, &rsa->pCertInfo->SubjectPublicKeyInfo, 0,
                                               CRYPT_EXPORTABLE, nullptr, &key))
            << std::hex << GetLastError();
        const TestProviderCall call = importCall();
        ASSERT_EQ(call.slot, unsigned{kImportKey});
        EXPECT_EQ(call.args[4], ULONG_PTR{CRYPT_EXPORTABLE});
        ASSERT_GE(call.args[2], 20u);
        CryptDestroyKey(key);
        EXPECT_TRUE(CryptReleaseContext(context, 0));
    }
    {
        capi_testing::Context context(PROV_GOST_2012_256);
        const Bytes name = Name("CN=size query");
        CRL_INFO crl{};
        crl.dwVersion = CRL_V2;
        crl.SignatureAlgorithm = {const_cast<char *>("1.2.643.7.1.1.3.2"), {0, nullptr}};
        crl.Issuer = {static_cast<DWORD>(name.size()), const_cast<BYTE *>(name.data())};
        crl.ThisUpdate = {0xD5B28000u, 0x01DAD1CAu};
        state.reset();
        DWORD size = 0;
        ASSERT_TRUE(CryptSignAndEncodeCertificate(context.handle(), AT_SIGNATURE, kEncoding, X509_CERT_CRL_TO_BE_SIGNED,
                                                  &crl, &crl.SignatureAlgorithm, nullptr, nullptr, &size))
            << std::hex << GetLastError();
        EXPECT_GT(size, 0u);
        for (const TestProviderCall &call : state.take_calls()) {
            if (call.slot == kSignHash) {
                EXPECT_EQ(call.args[5], 0u) << "a signature was asked for";
            }
        }
    }
    CertFreeCertificateContext(gost);
    CertFreeCertificateContext(rsa);
}

// An algorithm OID whose text runs past 255 characters cannot be looked up: an ASN.1 error, not a crash.
TEST(CertSigning, ASignatureAlgorithmTooLongToLookUpIsAnAsn1Error) {
    Bytes oid = {0x2A};  // 1.2, then 200 arcs of 3
    oid.insert(oid.end(), 200, 0x03);
    Bytes algorithm = {0x06, 0x81, static_cast<BYTE>(oid.size())};
    algorithm.insert(algorithm.end(), oid.begin(), oid.end());
    algorithm.insert(algorithm.begin(), {0x30, 0x81, static_cast<BYTE>(algorithm.size())});
    Bytes body = {0x30, 0x00};
    body.insert(body.end(), algorithm.begin(), algorithm.end());
    body.insert(body.end(), {0x03, 0x02, 0x00, 0x01});
    Bytes der = {0x30, 0x81, static_cast<BYTE>(body.size())};
    der.insert(der.end(), body.begin(), body.end());
    CERT_PUBLIC_KEY_INFO key{{const_cast<char *>("1.2.643.7.1.1.1.1"), {0, nullptr}}, {0, nullptr, 0}};
    EXPECT_FALSE(CryptVerifyCertificateSignature(0, kEncoding, der.data(), static_cast<DWORD>(der.size()), &key));
    EXPECT_EQ(GetLastError(), CRYPT_E_ASN1_ERROR);
    DWORD size = 0;
    EXPECT_FALSE(CryptHashToBeSigned(0, kEncoding, der.data(), static_cast<DWORD>(der.size()), nullptr, &size));
    EXPECT_EQ(GetLastError(), CRYPT_E_ASN1_ERROR);
}

TEST(CertSigning, ACompressedEcdsaPointIsRefused) {
    capi_testing::Context context(PROV_GOST_2012_256);
    BYTE point[65] = {0x02};
    CERT_PUBLIC_KEY_INFO info{{const_cast<char *>("1.2.840.10045.2.1"), {0, nullptr}}, {33, point, 0}};
    HCRYPTKEY key = 0;
    EXPECT_FALSE(CryptImportPublicKeyInfoEx(context.handle(), kEncoding, &info, CALG_ECDSA, 0, nullptr, &key));
    EXPECT_EQ(GetLastError(), CRYPT_E_ASN1_INTERNAL);
    EXPECT_TRUE(CertVerifySubjectCertificateContext(nullptr, nullptr, nullptr));
}

}  // namespace

}  // namespace cert_signing_test
