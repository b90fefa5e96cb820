// Certificates bound to key containers: installing into system stores, the self-signed template, and the
// way back from a certificate to its container's key with its caches, PIN callback and key check.
#include <cstring>
#include <string>
#include <thread>

#include <zovivira/container_certificates.h>

#include "fresh_process.h"
#include "gost_keys_testing.h"

using namespace zt::cms::testing;
using zt::provider::testing::RunInFreshProcess;

namespace {

constexpr DWORD kCcEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

// Our key in a named container with a certificate an OpenSSL CA issued for it (DER).
struct CcKey {
    HCRYPTPROV provider = 0;
    Bytes der;
};

CcKey CcMakeKey(const Peer &peer, const char *container) {
    OurRecipient r = MakeOurRecipient(peer, PROV_GOST_2012_256, container, "1.2.643.7.1.1.3.2", "gost2012_256");
    const std::string der = peer / (std::string(container) + "-issued.der");
    EXPECT_TRUE(peer.Run("x509 -in " + r.certificatePem + " -outform DER -out " + der));
    return {r.provider, ReadFile(der)};
}

// The certificate of the bytes as the user's "My" store holds it, or null.
PCCERT_CONTEXT CcFromMyStore(const Bytes &der, DWORD location = CERT_SYSTEM_STORE_CURRENT_USER) {
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, location, L"My");
    EXPECT_NE(store, nullptr) << std::hex << GetLastError();
    if (store == nullptr) return nullptr;
    PCCERT_CONTEXT wanted = CertCreateCertificateContext(kCcEncoding, der.data(), static_cast<DWORD>(der.size()));
    PCCERT_CONTEXT found = CertFindCertificateInStore(store, kCcEncoding, 0, CERT_FIND_EXISTING, wanted, nullptr);
    CertFreeCertificateContext(wanted);
    CertCloseStore(store, 0);
    return found;
}

Bytes CcProperty(PCCERT_CONTEXT cert, DWORD id) {
    DWORD size = 0;
    if (!CertGetCertificateContextProperty(cert, id, nullptr, &size)) return {};
    Bytes value(size);
    EXPECT_TRUE(CertGetCertificateContextProperty(cert, id, value.data(), &size));
    return value;
}

std::wstring CcUniqueName(HCRYPTPROV provider) {
    DWORD size = 0;
    EXPECT_TRUE(CryptGetProvParam(provider, PP_UNIQUE_CONTAINER, nullptr, &size, 0));
    std::string name(size, '\0');
    EXPECT_TRUE(CryptGetProvParam(provider, PP_UNIQUE_CONTAINER, reinterpret_cast<BYTE *>(name.data()), &size, 0));
    return std::wstring(name.begin(), name.begin() + static_cast<long>(strlen(name.c_str())));
}

struct CcAcquired {
    DWORD error = 0;
    HCRYPTPROV provider = 0;
    DWORD keySpec = 0;
    BOOL callerFrees = -1;
};

CcAcquired CcAcquire(PCCERT_CONTEXT cert, DWORD flags) {
    CcAcquired a;
    a.error = FailureOf(
        [&] { return CryptAcquireCertificatePrivateKey(cert, flags, nullptr, &a.provider, &a.keySpec, &a.callerFrees); });
    return a;
}

BOOL CcFullPin(char *pin, DWORD size, void *) {
    memset(pin, '7', size);
    return TRUE;
}
BOOL CcRefusingPin(char *, DWORD, void *) { return FALSE; }

TEST(ContainerCertificates, InstalledCertificateFindsItsContainer) {
    REQUIRE_PEERS();
    RunInFreshProcess([] {
        ASSERT_NO_FATAL_FAILURE(StartProviderWithGr3412());
        Peer peer;
        CcKey key = CcMakeKey(peer, "cc-one");
        DWORD keyParamError = 0xFFFFFFFF;
        ASSERT_TRUE(KvCryptInstallCertificate(key.provider, AT_KEYEXCHANGE, key.der.data(),
                                              static_cast<DWORD>(key.der.size()), L"My",
                                              CERT_SYSTEM_STORE_CURRENT_USER, TRUE, &keyParamError))
            << std::hex << GetLastError();
        // This carrier keeps no certificates in its keys: the key refuses, the installation stands.
        EXPECT_EQ(keyParamError, NTE_FAIL);

        PCCERT_CONTEXT cert = CcFromMyStore(key.der);
        ASSERT_NE(cert, nullptr);
        const Bytes stored = CcProperty(cert, CERT_KEY_PROV_INFO_PROP_ID);
        ASSERT_FALSE(stored.empty());
        const auto *info = reinterpret_cast<const CRYPT_KEY_PROV_INFO *>(stored.data());
        EXPECT_EQ(std::wstring(info->pwszContainerName), CcUniqueName(key.provider));
        EXPECT_EQ(info->dwProvType, PROV_GOST_2012_256);
        // The container was opened silently, and so is it through the certificate.
        EXPECT_EQ(info->dwFlags, CRYPT_SILENT);
        EXPECT_EQ(info->dwKeySpec, AT_KEYEXCHANGE);
        EXPECT_EQ(info->cProvParam, 0u);

        // Without a PIN callback the thread answers an empty PIN and the key check runs.
        const CcAcquired checked = CcAcquire(cert, CRYPT_ACQUIRE_COMPARE_KEY_FLAG);
        ASSERT_EQ(checked.error, 0u);
        EXPECT_EQ(checked.keySpec, AT_KEYEXCHANGE);
        EXPECT_TRUE(checked.callerFrees);
        EXPECT_EQ(CcUniqueName(checked.provider), CcUniqueName(key.provider));
        CryptReleaseContext(checked.provider, 0);

        // A callback that refuses, or fills the whole buffer without an end, stops the check.
        for (KV_PIN_CALLBACK callback : {CcRefusingPin, CcFullPin}) {
            KvCryptSetPinCallback(callback, nullptr);
            EXPECT_EQ(CcAcquire(cert, CRYPT_ACQUIRE_COMPARE_KEY_FLAG).error, NTE_FAIL);
        }
        KvCryptSetPinCallback(nullptr, nullptr);

        // Another key's certificate pointing at this container fails the check.
        CcKey other = CcMakeKey(peer, "cc-other");
        PCCERT_CONTEXT foreign =
            CertCreateCertificateContext(kCcEncoding, other.der.data(), static_cast<DWORD>(other.der.size()));
        ASSERT_TRUE(CertSetCertificateContextProperty(foreign, CERT_KEY_PROV_INFO_PROP_ID, 0, info));
        EXPECT_EQ(CcAcquire(foreign, CRYPT_ACQUIRE_COMPARE_KEY_FLAG).error, NTE_BAD_PUBLIC_KEY);
        EXPECT_EQ(CcAcquire(foreign, 0).error, 0u) << "without the check any certificate opens the container";
        CertFreeCertificateContext(foreign);
        CertFreeCertificateContext(cert);

        // A machine store records the machine key set.
        ASSERT_TRUE(KvCryptInstallCertificate(other.provider, AT_KEYEXCHANGE, other.der.data(),
                                              static_cast<DWORD>(other.der.size()), L"My",
                                              CERT_SYSTEM_STORE_LOCAL_MACHINE, FALSE, nullptr))
            << std::hex << GetLastError();
        PCCERT_CONTEXT machine = CcFromMyStore(other.der, CERT_SYSTEM_STORE_LOCAL_MACHINE);
        ASSERT_NE(machine, nullptr);
        const Bytes machineInfo = CcProperty(machine, CERT_KEY_PROV_INFO_PROP_ID);
        EXPECT_EQ(reinterpret_cast<const CRYPT_KEY_PROV_INFO *>(machineInfo.data())->dwFlags,
                  CRYPT_MACHINE_KEYSET | CRYPT_SILENT);
        CertFreeCertificateContext(machine);

        // A context that may ask its user leaves the certificate's way to the key free to ask as well.
        HCRYPTPROV asking = 0;
        ASSERT_TRUE(CryptAcquireContextW(&asking, CcUniqueName(key.provider).c_str(), nullptr, PROV_GOST_2012_256, 0))
            << std::hex << GetLastError();
        ASSERT_TRUE(KvCryptInstallCertificate(asking, AT_KEYEXCHANGE, key.der.data(),
                                              static_cast<DWORD>(key.der.size()), L"My", CERT_SYSTEM_STORE_CURRENT_USER,
                                              FALSE, nullptr))
            << std::hex << GetLastError();
        PCCERT_CONTEXT reinstalled = CcFromMyStore(key.der);
        ASSERT_NE(reinstalled, nullptr);
        const Bytes askingInfo = CcProperty(reinstalled, CERT_KEY_PROV_INFO_PROP_ID);
        ASSERT_FALSE(askingInfo.empty());
        EXPECT_EQ(reinterpret_cast<const CRYPT_KEY_PROV_INFO *>(askingInfo.data())->dwFlags, 0u);
        CertFreeCertificateContext(reinstalled);
        CryptReleaseContext(asking, 0);
        CryptReleaseContext(key.provider, 0);
        CryptReleaseContext(other.provider, 0);
    });
}

// A certificate names the container's key whatever form the CA gave the key's parameters: the digest and cipher
// sets that may follow the curve set, present or not, leave the key what it is; another curve set, another point or
// another algorithm make another key. CertComparePublicKeyInfo and the store's public-key search keep comparing the
// encodings; the search compares the keys under its GOST key-identity flag.
TEST(ContainerCertificates, TheKeyCheckComparesTheKeyNotTheFormOfItsParameters) {
    REQUIRE_PEERS();
    RunInFreshProcess([] {
        ASSERT_NO_FATAL_FAILURE(StartProviderWithGr3412());
        Peer peer;
        CcKey key = CcMakeKey(peer, "cc-forms");
        DWORD size = 0;
        ASSERT_TRUE(CryptExportPublicKeyInfo(key.provider, AT_KEYEXCHANGE, kCcEncoding, nullptr, &size));
        Bytes exportedBlock(size);
        auto *exported = reinterpret_cast<CERT_PUBLIC_KEY_INFO *>(exportedBlock.data());
        ASSERT_TRUE(CryptExportPublicKeyInfo(key.provider, AT_KEYEXCHANGE, kCcEncoding, exported, &size));
        // The curve set is the first element of the exported parameters.
        const CRYPT_OBJID_BLOB &parameters = exported->Algorithm.Parameters;
        ASSERT_GE(parameters.cbData, 4u);
        ASSERT_EQ(parameters.pbData[0], 0x30);
        ASSERT_EQ(parameters.pbData[2], 0x06);
        const Bytes curve(parameters.pbData + 2, parameters.pbData + 4 + parameters.pbData[3]);
        const Bytes digest = {0x06, 0x08, 0x2A, 0x85, 0x03, 0x07, 0x01, 0x01, 0x02, 0x02};  // 1.2.643.7.1.1.2.2
        const Bytes cipher = {0x06, 0x09, 0x2A, 0x85, 0x03, 0x07, 0x01, 0x02, 0x05, 0x01, 0x01};  // 1.2.643.7.1.2.5.1.1
        const Bytes setC = {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x23, 0x03};  // 1.2.643.2.2.35.3
        ASSERT_NE(curve, setC);
        const auto sequence = [](std::initializer_list<Bytes> parts) {
            Bytes body;
            for (const Bytes &part : parts) body.insert(body.end(), part.begin(), part.end());
            body.insert(body.begin(), {0x30, static_cast<BYTE>(body.size())});
            return body;
        };
        Bytes otherPoint(exported->PublicKey.pbData, exported->PublicKey.pbData + exported->PublicKey.cbData);
        otherPoint.back() ^= 0x01;
        const struct {
            const char *name;
            const char *algorithm;
            Bytes parameters;
            bool otherPoint;
            DWORD expected;
        } rows[] = {
            {"curve set alone", "1.2.643.7.1.1.1.1", sequence({curve}), false, 0},
            {"curve and digest sets", "1.2.643.7.1.1.1.1", sequence({curve, digest}), false, 0},
            {"curve and cipher sets", "1.2.643.7.1.1.1.1", sequence({curve, cipher}), false, 0},
            {"all three sets", "1.2.643.7.1.1.1.1", sequence({curve, digest, cipher}), false, 0},
            {"another curve set", "1.2.643.7.1.1.1.1", sequence({setC, digest}), false, NTE_BAD_PUBLIC_KEY},
            {"another point", "1.2.643.7.1.1.1.1", sequence({curve, digest}), true, NTE_BAD_PUBLIC_KEY},
            {"another algorithm", "1.2.643.2.2.19", sequence({curve, digest}), false, NTE_BAD_PUBLIC_KEY},
            {"no parameters", "1.2.643.7.1.1.1.1", {}, false, NTE_BAD_PUBLIC_KEY},
        };
        const std::wstring unique = CcUniqueName(key.provider);
        for (const auto &row : rows) {
            SCOPED_TRACE(row.name);
            CERT_PUBLIC_KEY_INFO variant = *exported;
            variant.Algorithm.pszObjId = const_cast<char *>(row.algorithm);
            variant.Algorithm.Parameters = {static_cast<DWORD>(row.parameters.size()),
                                            const_cast<BYTE *>(row.parameters.data())};
            if (row.otherPoint) variant.PublicKey.pbData = otherPoint.data();
            BYTE name[] = {0x30, 0x0F, 0x31, 0x0D, 0x30, 0x0B, 0x06, 0x03, 0x55,
                           0x04, 0x03, 0x0C, 0x04, 'F',  'o',  'r',  'm'};
            BYTE serial[] = {0x17};
            CERT_INFO info{};
            info.dwVersion = CERT_V3;
            info.SerialNumber = {sizeof serial, serial};
            info.SignatureAlgorithm = {const_cast<char *>("1.2.643.7.1.1.3.2"), {0, nullptr}};
            info.Issuer = info.Subject = {sizeof name, name};
            info.NotBefore = {0xD5B28000u, 0x01DAD1CAu};
            info.NotAfter = {0xD5B28000u, 0x01E4D1CAu};
            info.SubjectPublicKeyInfo = variant;
            DWORD length = 0;
            ASSERT_TRUE(CryptSignAndEncodeCertificate(key.provider, AT_KEYEXCHANGE, kCcEncoding, X509_CERT_TO_BE_SIGNED,
                                                      &info, &info.SignatureAlgorithm, nullptr, nullptr, &length));
            Bytes der(length);
            ASSERT_TRUE(CryptSignAndEncodeCertificate(key.provider, AT_KEYEXCHANGE, kCcEncoding, X509_CERT_TO_BE_SIGNED,
                                                      &info, &info.SignatureAlgorithm, nullptr, der.data(), &length));
            PCCERT_CONTEXT cert = CertCreateCertificateContext(kCcEncoding, der.data(), length);
            ASSERT_NE(cert, nullptr);
            CRYPT_KEY_PROV_INFO provInfo{
                const_cast<LPWSTR>(unique.c_str()), nullptr, PROV_GOST_2012_256, 0, 0, nullptr, AT_KEYEXCHANGE};
            ASSERT_TRUE(CertSetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, 0, &provInfo));
            const CcAcquired acquired = CcAcquire(cert, CRYPT_ACQUIRE_COMPARE_KEY_FLAG);
            EXPECT_EQ(acquired.error, row.expected) << std::hex << acquired.error;
            if (acquired.error == 0) CryptReleaseContext(acquired.provider, 0);
            const bool sameBytes = row.parameters.size() == parameters.cbData &&
                                   memcmp(row.parameters.data(), parameters.pbData, parameters.cbData) == 0 &&
                                   !row.otherPoint && strcmp(row.algorithm, exported->Algorithm.pszObjId) == 0;
            EXPECT_EQ(CertComparePublicKeyInfo(kCcEncoding, exported, &cert->pCertInfo->SubjectPublicKeyInfo) != FALSE,
                      sameBytes);
            // The store's public-key search: by the encoding, or by the key itself when asked to.
            HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
            ASSERT_TRUE(CertAddCertificateContextToStore(store, cert, CERT_STORE_ADD_ALWAYS, nullptr));
            for (const DWORD flags : {0u, CERT_FIND_GOST_KEY_IDENTITY_FLAG}) {
                PCCERT_CONTEXT found =
                    CertFindCertificateInStore(store, kCcEncoding, flags, CERT_FIND_PUBLIC_KEY, exported, nullptr);
                EXPECT_EQ(found != nullptr, flags == 0 ? sameBytes : row.expected == 0) << std::hex << flags;
                if (found) CertFreeCertificateContext(found);
            }
            CertCloseStore(store, 0);
            CertFreeCertificateContext(cert);
        }
        CryptReleaseContext(key.provider, 0);
    });
}

TEST(ContainerCertificates, CachingRulesAndFailures) {
    REQUIRE_PEERS();
    RunInFreshProcess([] {
        ASSERT_NO_FATAL_FAILURE(StartProviderWithGr3412());
        Peer peer;
        CcKey key = CcMakeKey(peer, "cc-cache");
        const std::wstring unique = CcUniqueName(key.provider);
        DWORD size = 0;
        ASSERT_TRUE(CryptGetProvParam(key.provider, PP_NAME, nullptr, &size, 0));
        std::string providerName(size, '\0');
        ASSERT_TRUE(CryptGetProvParam(key.provider, PP_NAME, reinterpret_cast<BYTE *>(providerName.data()), &size, 0));
        const std::wstring wideProvider(providerName.begin(), providerName.begin() + static_cast<long>(strlen(providerName.c_str())));

        auto fresh = [&](DWORD infoFlags) {
            PCCERT_CONTEXT cert = CertCreateCertificateContext(kCcEncoding, key.der.data(), static_cast<DWORD>(key.der.size()));
            CRYPT_KEY_PROV_INFO info{const_cast<LPWSTR>(unique.c_str()), const_cast<LPWSTR>(wideProvider.c_str()),
                                     PROV_GOST_2012_256, infoFlags, 0, nullptr, AT_KEYEXCHANGE};
            EXPECT_TRUE(CertSetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, 0, &info));
            return cert;
        };
        struct Case {
            const char *name;
            DWORD infoFlags, first, second;
            bool cached;
        } cases[] = {
            {"no cache flags", 0, 0, 0, false},
            {"cache flag", 0, CRYPT_ACQUIRE_CACHE_FLAG, CRYPT_ACQUIRE_CACHE_FLAG | CRYPT_ACQUIRE_COMPARE_KEY_FLAG, true},
            {"provider info asks for the cache", CERT_SET_KEY_CONTEXT_PROP_ID, CRYPT_ACQUIRE_USE_PROV_INFO_FLAG,
             CRYPT_ACQUIRE_USE_PROV_INFO_FLAG, true},
            {"provider info without the cache bit", 0, CRYPT_ACQUIRE_USE_PROV_INFO_FLAG,
             CRYPT_ACQUIRE_USE_PROV_INFO_FLAG, false},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(c.name);
            PCCERT_CONTEXT cert = fresh(c.infoFlags);
            const CcAcquired one = CcAcquire(cert, c.first);
            const CcAcquired two = CcAcquire(cert, c.second);
            ASSERT_EQ(one.error, 0u);
            ASSERT_EQ(two.error, 0u);
            EXPECT_EQ(one.callerFrees, !c.cached);
            EXPECT_EQ(two.callerFrees, !c.cached);
            EXPECT_EQ(one.provider == two.provider, c.cached);
            if (!c.cached) {
                CryptReleaseContext(one.provider, 0);
                CryptReleaseContext(two.provider, 0);
            } else {
                EXPECT_FALSE(CcProperty(cert, CERT_KEY_CONTEXT_PROP_ID).empty());
            }
            CertFreeCertificateContext(cert);
        }

        // Two threads acquiring with the cache share one context.
        PCCERT_CONTEXT shared = fresh(0);
        CcAcquired a, b;
        std::thread first([&] { a = CcAcquire(shared, CRYPT_ACQUIRE_CACHE_FLAG); });
        std::thread second([&] { b = CcAcquire(shared, CRYPT_ACQUIRE_CACHE_FLAG); });
        first.join();
        second.join();
        EXPECT_EQ(a.error | b.error, 0u);
        EXPECT_EQ(a.provider, b.provider);
        CertFreeCertificateContext(shared);

        // Failures: no key-provider information, a dead context, a container that is not there.
        PCCERT_CONTEXT bare = CertCreateCertificateContext(kCcEncoding, key.der.data(), static_cast<DWORD>(key.der.size()));
        EXPECT_EQ(CcAcquire(bare, 0).error, CRYPT_E_NO_KEY_PROPERTY);
        CRYPT_KEY_PROV_INFO missing{const_cast<LPWSTR>(L"no such container"), const_cast<LPWSTR>(wideProvider.c_str()),
                                    PROV_GOST_2012_256, 0, 0, nullptr, AT_KEYEXCHANGE};
        ASSERT_TRUE(CertSetCertificateContextProperty(bare, CERT_KEY_PROV_INFO_PROP_ID, 0, &missing));
        EXPECT_EQ(CcAcquire(bare, CRYPT_ACQUIRE_SILENT_FLAG).error, NTE_BAD_KEYSET);
        CertFreeCertificateContext(bare);
        EXPECT_EQ(CcAcquire(nullptr, 0).error, static_cast<DWORD>(ERROR_INVALID_PARAMETER));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
        CryptReleaseContext(key.provider, 0);
    });
}

TEST(ContainerCertificates, PinCallbackIsPerThread) {
    KV_PIN_CALLBACK callback = nullptr;
    void *argument = nullptr;
    int marker = 0;
    KvCryptSetPinCallback(CcFullPin, &marker);
    std::thread([&] { KvCryptGetPinCallback(&callback, &argument); }).join();
    EXPECT_EQ(callback, nullptr);
    EXPECT_EQ(argument, nullptr);
    KvCryptGetPinCallback(&callback, &argument);
    EXPECT_EQ(callback, CcFullPin);
    EXPECT_EQ(argument, &marker);
    char pin[4] = {'x', 'x', 'x', 'x'};
    EXPECT_TRUE(KvCryptGetPinFromCallback(pin, sizeof pin));
    EXPECT_EQ(std::string(pin, 4), "7777");
    KvCryptSetPinCallback(nullptr, nullptr);
    EXPECT_TRUE(KvCryptGetPinFromCallback(pin, sizeof pin));
    EXPECT_EQ(pin[0], 0);
}

TEST(ContainerCertificates, TemplateIsSelfSignedForTenYears) {
    REQUIRE_PEERS();
    RunInFreshProcess([] {
        ASSERT_NO_FATAL_FAILURE(StartProviderWithGr3412());
        InstallCarrier();
        Peer peer;
        HCRYPTPROV provider = 0;
        HCRYPTKEY key = 0;
        ASSERT_TRUE(CryptAcquireContextA(&provider, "cc-template", nullptr, PROV_GOST_2012_512, CRYPT_NEWKEYSET | 0x40));
        ASSERT_TRUE(CryptGenKey(provider, AT_SIGNATURE, 0, &key));
        CryptDestroyKey(key);
        DWORD size = 0;
        ASSERT_TRUE(CryptExportPublicKeyInfo(provider, AT_SIGNATURE, kCcEncoding, nullptr, &size));
        Bytes publicKey(size);
        ASSERT_TRUE(CryptExportPublicKeyInfo(provider, AT_SIGNATURE, kCcEncoding,
                                             reinterpret_cast<CERT_PUBLIC_KEY_INFO *>(publicKey.data()), &size));
        // CN=Template, in a non-canonical form that a re-encoding would change (a PrintableString).
        BYTE subject[] = {0x30, 0x13, 0x31, 0x11, 0x30, 0x0F, 0x06, 0x03, 0x55, 0x04, 0x03, 0x13, 0x08,
                          'T',  'e',  'm',  'p',  'l',  'a',  't',  'e'};
        CERT_REQUEST_INFO request{};
        request.Subject = {sizeof subject, subject};
        request.SubjectPublicKeyInfo = *reinterpret_cast<CERT_PUBLIC_KEY_INFO *>(publicKey.data());
        ASSERT_TRUE(KvCryptInstallTemplate(provider, AT_SIGNATURE, kCcEncoding, &request, L"My",
                                           CERT_SYSTEM_STORE_CURRENT_USER))
            << std::hex << GetLastError();

        HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"My");
        CERT_NAME_BLOB name{sizeof subject, subject};
        PCCERT_CONTEXT cert = CertFindCertificateInStore(store, kCcEncoding, 0, CERT_FIND_SUBJECT_NAME, &name, nullptr);
        CertCloseStore(store, 0);
        ASSERT_NE(cert, nullptr);
        const CERT_INFO &info = *cert->pCertInfo;
        EXPECT_EQ(info.dwVersion, CERT_V1);
        EXPECT_EQ(Bytes(info.Issuer.pbData, info.Issuer.pbData + info.Issuer.cbData), Bytes(subject, subject + sizeof subject));
        EXPECT_EQ(info.SerialNumber.cbData, 16u);
        EXPECT_EQ(info.SerialNumber.pbData[15] & 0x80, 0);
        EXPECT_STREQ(info.SignatureAlgorithm.pszObjId, "1.2.643.7.1.1.3.3");
        SYSTEMTIME from{}, to{};
        ASSERT_TRUE(CSP_FileTimeToSystemTime(&info.NotBefore, &from));
        ASSERT_TRUE(CSP_FileTimeToSystemTime(&info.NotAfter, &to));
        EXPECT_EQ(to.wYear, from.wYear + 10);
        EXPECT_EQ(to.wMonth, from.wMonth);
        const CcAcquired acquired = CcAcquire(cert, CRYPT_ACQUIRE_COMPARE_KEY_FLAG);
        EXPECT_EQ(acquired.error, 0u);
        if (acquired.error == 0) CryptReleaseContext(acquired.provider, 0);

        const std::string der = peer / "template.der";
        WriteFile(der, Bytes(cert->pbCertEncoded, cert->pbCertEncoded + cert->cbCertEncoded));
        EXPECT_TRUE(peer.Run("x509 -inform DER -in " + der + " -out " + der + ".pem"));
        EXPECT_TRUE(peer.Run("verify -check_ss_sig -CAfile " + der + ".pem " + der + ".pem > " + der + ".out"));
        CertFreeCertificateContext(cert);
        CryptReleaseContext(provider, 0);
    });
}

}  // namespace
