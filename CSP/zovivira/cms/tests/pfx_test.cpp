// PFX import and export against OpenSSL's pkcs12 command: its files come into a memory store with their keys
// in containers of the carrier stand-in, our files are read by it, and both kinds go round; then the refusals
// and edge cases of the two functions and of the keys made from a file's parameters.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <cms/pfx.h>
#include <support/registry.h>
#include <zovivira/capi.h>

#include "carrier_standin.h"
#include "cms_testing.h"
#include "fresh_process.h"
#include "gost_engine.h"
#include "pfx_internal.h"
#include "provider/provider.h"
#include <random/prsg.h>
#include "signed_keys.h"

namespace zt::cms::testing {
namespace {

using zt::provider::testing::CarrierStandIn;
using zt::provider::testing::RunInFreshProcess;

constexpr DWORD kPfxEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

std::string PfxRun(const std::string &command) {
    std::string out;
    FILE *pipe = popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) return out;
    char buffer[4096];
    size_t n = 0;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    const int status = pclose(pipe);
    return status == 0 ? out : "FAILED: " + out;
}

// OpenSSL with the GOST engine configured, in a folder of the test.
struct PfxPeer {
    TempFolder folder;
    std::string env;
    PfxPeer() {
        std::ofstream(folder / "gost.cnf") << "openssl_conf = d\n[d]\nengines = e\n[e]\ngost = g\n[g]\n"
                                              "engine_id = gost\ndefault_algorithms = ALL\n";
        env = "OPENSSL_CONF=" + (folder / "gost.cnf") + " ";
    }
    std::string path(const std::string &name) const { return folder / name; }
    std::string run(const std::string &command) const { return PfxRun(env + command); }
};

void PfxSetup() {
    CarrierStandIn::Instance().Install();
    KvGetDefaultCSP()->generator->physicallyInitialised = 1;
}

CRYPT_DATA_BLOB PfxBlob(Bytes &bytes) { return {static_cast<DWORD>(bytes.size()), bytes.data()}; }

std::vector<PCCERT_CONTEXT> PfxCerts(HCERTSTORE store) {
    std::vector<PCCERT_CONTEXT> out;
    PCCERT_CONTEXT cert = nullptr;
    while ((cert = CertEnumCertificatesInStore(store, cert)) != nullptr)
        out.push_back(CertDuplicateCertificateContext(cert));
    return out;
}

Bytes PfxProperty(PCCERT_CONTEXT cert, DWORD id) {
    DWORD size = 0;
    if (!CertGetCertificateContextProperty(cert, id, nullptr, &size)) return {};
    Bytes out(size);
    if (!CertGetCertificateContextProperty(cert, id, out.data(), &size)) return {};
    return out;
}

std::wstring PfxContainerOf(PCCERT_CONTEXT cert, DWORD *type = nullptr, DWORD *flags = nullptr) {
    Bytes info = PfxProperty(cert, CERT_KEY_PROV_INFO_PROP_ID);
    if (info.empty()) return {};
    const auto *p = reinterpret_cast<const CRYPT_KEY_PROV_INFO *>(info.data());
    if (type) *type = p->dwProvType;
    if (flags) *flags = p->dwFlags;
    return p->pwszContainerName ? p->pwszContainerName : L"";
}

// The key context of the certificate signs a CMS message that OpenSSL verifies with the certificate, and the
// key's public part is the certificate's.
void PfxKeyWorks(PCCERT_CONTEXT cert, const char *hashOid) {
    Bytes property = PfxProperty(cert, CERT_KEY_CONTEXT_PROP_ID);
    ASSERT_EQ(property.size(), sizeof(CERT_KEY_CONTEXT));
    const auto *context = reinterpret_cast<const CERT_KEY_CONTEXT *>(property.data());
    // Where the provider gives the public part as public-key information (not for RSA keys in verify-only
    // contexts of type 80), it is the certificate's; the signature below proves the pair in every case.
    DWORD size = 0;
    if (CryptExportPublicKeyInfo(context->hCryptProv, context->dwKeySpec, kPfxEncoding, nullptr, &size)) {
        Bytes info(size);
        auto *publicKey = reinterpret_cast<CERT_PUBLIC_KEY_INFO *>(info.data());
        ASSERT_TRUE(CryptExportPublicKeyInfo(context->hCryptProv, context->dwKeySpec, kPfxEncoding, publicKey, &size));
        const CRYPT_BIT_BLOB &ours = publicKey->PublicKey, &theirs = cert->pCertInfo->SubjectPublicKeyInfo.PublicKey;
        EXPECT_EQ(Bytes(ours.pbData, ours.pbData + ours.cbData), Bytes(theirs.pbData, theirs.pbData + theirs.cbData));
    }

    CMSG_SIGNER_ENCODE_INFO signer{};
    signer.cbSize = sizeof signer;
    signer.pCertInfo = cert->pCertInfo;
    signer.hCryptProv = context->hCryptProv;
    signer.dwKeySpec = context->dwKeySpec;
    signer.HashAlgorithm.pszObjId = const_cast<char *>(hashOid);
    const Bytes der(cert->pbCertEncoded, cert->pbCertEncoded + cert->cbCertEncoded);
    CERT_BLOB certBlob = BlobOf(der);
    const Bytes content = {'p', 'f', 'x'};
    const Bytes message = SignWhole(EncodeInfo(&signer, 1, &certBlob, 1), content);
    ASSERT_FALSE(message.empty());
    Bytes recovered;
    EXPECT_TRUE(OpensslVerifies(message, {der}, &recovered));
    EXPECT_EQ(recovered, content);
}

// The signer's certificate added to a store, its key-provider information naming its container; and a memory
// store of one such certificate.
void PfxAddSigner(HCERTSTORE store, const TestSigner &signer, const wchar_t *container, DWORD providerType) {
    PCCERT_CONTEXT added = nullptr;
    EXPECT_TRUE(CertAddCertificateContextToStore(store, signer.context, CERT_STORE_ADD_ALWAYS, &added));
    std::wstring name = container;
    CRYPT_KEY_PROV_INFO info{name.data(), nullptr, providerType, 0, 0, nullptr, AT_SIGNATURE};
    EXPECT_TRUE(CertSetCertificateContextProperty(added, CERT_KEY_PROV_INFO_PROP_ID, 0, &info));
    CertFreeCertificateContext(added);
}

HCERTSTORE PfxStoreOf(const TestSigner &signer, const wchar_t *container, DWORD providerType) {
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    PfxAddSigner(store, signer, container, providerType);
    return store;
}

// The store exported by the sizing rule: the length first, then the file.
Bytes PfxExported(HCERTSTORE store, const wchar_t *password, DWORD flags) {
    CRYPT_DATA_BLOB sized{0, nullptr};
    EXPECT_TRUE(PFXExportCertStore(store, &sized, password, flags)) << std::hex << GetLastError();
    Bytes file(sized.cbData);
    CRYPT_DATA_BLOB out = PfxBlob(file);
    EXPECT_TRUE(PFXExportCertStore(store, &out, password, flags)) << std::hex << GetLastError();
    file.resize(out.cbData);
    return file;
}

// DER as hexadecimal text: tag, shortest definite length, contents (white space in the text is skipped).
std::string PfxTlv(const std::string &tag, const std::string &contents) {
    const size_t n = FromHex(contents).size();
    std::string length;
    if (n < 0x80) {
        length = zt::testing::ToHex(Bytes{static_cast<BYTE>(n)});
    } else if (n < 0x100) {
        length = "81" + zt::testing::ToHex(Bytes{static_cast<BYTE>(n)});
    } else {
        length = "82" + zt::testing::ToHex(Bytes{static_cast<BYTE>(n >> 8), static_cast<BYTE>(n)});
    }
    return tag + length + contents;
}

struct PfxOpenSslCase {
    const char *label;
    const char *newkey;      // openssl req -newkey
    const char *exportArgs;  // beside -inkey -in -passout
    const char *hashOid;
    bool gost;
    DWORD providerType;
    DWORD importFlags;  // foreign keys stay in verify-only contexts: the carrier stand-in keeps no foreign key
    bool emptyPassword = false;  // made with an empty -passout, imported with "" and again with NULL
};

// OpenSSL's files import: the certificates into the store, the key into \\.\HDIMAGE\<name>, the key's
// certificate joined to it through both properties (the extra certificate without), and the key signs.
TEST(PfxImport, OpenSslFilesComeInWithWorkingKeys) {
    REQUIRE_PEERS();
    const PfxOpenSslCase cases[] = {
        {"rsa legacy", "rsa:2048", "-legacy", "2.16.840.1.101.3.4.2.1", false, 24, PKCS12_NO_PERSIST_KEY},
        {"rsa default", "rsa:2048", "", "2.16.840.1.101.3.4.2.1", false, 24, PKCS12_NO_PERSIST_KEY},
        {"p-256 default", "ec -pkeyopt ec_paramgen_curve:P-256", "", "2.16.840.1.101.3.4.2.1", false, 16,
         PKCS12_NO_PERSIST_KEY},
        {"gost 256", "gost2012_256 -pkeyopt paramset:A", "-keypbe gost89 -certpbe gost89 -macalg md_gost12_256",
         "1.2.643.7.1.1.2.2", true, 80, 0},
        {"gost 512", "gost2012_512 -pkeyopt paramset:A", "-keypbe gost89 -certpbe gost89 -macalg md_gost12_512",
         "1.2.643.7.1.1.2.3", true, 81, 0},
        {"gost 256 empty password", "gost2012_256 -pkeyopt paramset:B",
         "-keypbe gost89 -certpbe gost89 -macalg md_gost12_256", "1.2.643.7.1.1.2.2", true, 80, 0, true},
        {"p-256 default empty password", "ec -pkeyopt ec_paramgen_curve:P-256", "", "2.16.840.1.101.3.4.2.1", false, 16,
         PKCS12_NO_PERSIST_KEY, true},
    };
    RunInFreshProcess([&] {
        PfxSetup();
        PfxPeer peer;
        for (const PfxOpenSslCase &c : cases) {
            SCOPED_TRACE(c.label);
            const std::string name = "pfx-" + std::to_string(&c - cases);
            const std::string key = peer.path("k.pem"), cert = peer.path("c.pem"), extra = peer.path("x.pem");
            ASSERT_EQ(peer.run("openssl req -x509 -newkey " + std::string(c.newkey) + " -nodes -keyout " + key +
                               " -out " + cert + " -subj /CN=pfx-key -days 30")
                          .rfind("FAILED", 0),
                      std::string::npos);
            ASSERT_EQ(peer.run("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + peer.path("xk.pem") + " -out " +
                               extra + " -subj /CN=pfx-extra -days 30")
                          .rfind("FAILED", 0),
                      std::string::npos);
            const std::string made =
                peer.run("openssl pkcs12 -export " + std::string(c.exportArgs) + " -inkey " + key + " -in " + cert +
                         " -certfile " + extra + " -name " + name +
                         " -passout pass:" + (c.emptyPassword ? "" : "fixture") + " -out " + peer.path("f.p12"));
            ASSERT_EQ(made.rfind("FAILED", 0), std::string::npos) << made;
            Bytes file = ReadFile(peer.path("f.p12"));
            CRYPT_DATA_BLOB blob = PfxBlob(file);
            const std::vector<const wchar_t *> passwords =
                c.emptyPassword ? std::vector<const wchar_t *>{L"", nullptr} : std::vector<const wchar_t *>{L"fixture"};
            if (c.emptyPassword) {
                EXPECT_EQ(PFXImportCertStore(&blob, L"fixture", c.importFlags), nullptr);
                EXPECT_EQ(GetLastError(), ERROR_INVALID_PASSWORD);
            }
            for (const wchar_t *password : passwords) {
                SCOPED_TRACE(password == nullptr ? "NULL password" : "given password");
                // the second import of one file replaces the container the first one made
                const DWORD flags = c.importFlags | (password == passwords[0] ? 0 : PKCS12_ALLOW_OVERWRITE_KEY);
                HCERTSTORE store = PFXImportCertStore(&blob, password, flags);
                ASSERT_NE(store, nullptr) << std::hex << GetLastError();
                const auto certs = PfxCerts(store);
                ASSERT_EQ(certs.size(), 2u);
                int joined = 0;
                for (PCCERT_CONTEXT one : certs) {
                    if (PfxProperty(one, CERT_KEY_CONTEXT_PROP_ID).empty()) {
                        EXPECT_TRUE(PfxContainerOf(one).empty());
                        continue;
                    }
                    ++joined;
                    PfxKeyWorks(one, c.hashOid);
                    if (c.importFlags & PKCS12_NO_PERSIST_KEY) {
                        EXPECT_TRUE(PfxContainerOf(one).empty());
                        continue;
                    }
                    DWORD type = 0;
                    const std::wstring container = PfxContainerOf(one, &type);
                    EXPECT_NE(container.find(std::wstring(name.begin(), name.end())), std::wstring::npos);
                    EXPECT_EQ(type, c.providerType);
                    const auto made = CarrierStandIn::Instance().Containers();
                    EXPECT_EQ(made.count("\\\\.\\HDIMAGE\\" + name), 1u);
                }
                EXPECT_EQ(joined, 1);
                for (PCCERT_CONTEXT one : certs) CertFreeCertificateContext(one);
                CertCloseStore(store, 0);
            }
        }
    });
}

// Our exports: OpenSSL checks the MAC and reads the certificates and the foreign keys (a GOST key's vendor PBE
// only shows in the bag); with the switch set it reads everything with the GOST engine. Each file then comes
// back here with its certificates, properties and working keys.
TEST(PfxExport, OpenSslReadsOursAndTheyComeBack) {
    REQUIRE_PEERS();
    zt::provider::testing::RunStepsInFreshProcesses(2, [](int step) {
        {
            const long tc26 = step;
            ASSERT_EQ(support_registry_put_long("\\config\\Parameters\\forceTC26PFX", tc26), 0u);
            PfxSetup();
            PfxPeer peer;
            const KeyKind kinds[] = {KeyKind::Gost256, KeyKind::Gost512, KeyKind::Rsa2048, KeyKind::EcP256};
            HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
            ASSERT_NE(store, nullptr);
            std::vector<TestSigner> signers;
            for (KeyKind kind : kinds) {
                TestSigner signer = MakeSigner(kind, CRYPT_EXPORTABLE);
                ASSERT_NE(signer.context, nullptr);
                PCCERT_CONTEXT added = nullptr;
                ASSERT_TRUE(CertAddCertificateContextToStore(store, signer.context, CERT_STORE_ADD_ALWAYS, &added));
                DWORD size = 0;
                ASSERT_TRUE(CryptGetProvParam(signer.provider, PP_CONTAINER, nullptr, &size, 0));
                std::string name(size, '\0');
                ASSERT_TRUE(CryptGetProvParam(signer.provider, PP_CONTAINER, reinterpret_cast<BYTE *>(name.data()),
                                              &size, 0));
                std::wstring wide(name.begin(), name.begin() + static_cast<long>(std::strlen(name.c_str())));
                DWORD type = 0;
                size = sizeof type;
                ASSERT_TRUE(CryptGetProvParam(signer.provider, PP_PROVTYPE, reinterpret_cast<BYTE *>(&type), &size, 0));
                CRYPT_KEY_PROV_INFO info{};
                info.pwszContainerName = wide.data();
                info.dwProvType = type;
                info.dwKeySpec = AT_SIGNATURE;
                ASSERT_TRUE(CertSetCertificateContextProperty(added, CERT_KEY_PROV_INFO_PROP_ID, 0, &info));
                const BYTE description[] = {'d', 0, 0, 0};
                CRYPT_DATA_BLOB text{sizeof description, const_cast<BYTE *>(description)};
                ASSERT_TRUE(CertSetCertificateContextProperty(added, CERT_DESCRIPTION_PROP_ID, 0, &text));
                CertFreeCertificateContext(added);
                signers.push_back(signer);
            }
            const DWORD flags = EXPORT_PRIVATE_KEYS | PKCS12_INCLUDE_EXTENDED_PROPERTIES;
            Bytes file = PfxExported(store, L"fixture", flags);
            CRYPT_DATA_BLOB out = PfxBlob(file);
            WriteFile(peer.path("ours.p12"), file);
            const std::string parsed = peer.run("openssl asn1parse -inform DER -in " + peer.path("ours.p12"));
            const std::string info =
                tc26 ? peer.run("openssl pkcs12 -info -noenc -passin pass:fixture -in " + peer.path("ours.p12"))
                     : peer.run("openssl pkcs12 -legacy -info -nokeys -passin pass:fixture -in " + peer.path("ours.p12"));
            EXPECT_EQ(info.rfind("FAILED", 0), std::string::npos) << info;
            EXPECT_NE(info.find(tc26 ? "MAC: GOST R 34.11-2012 with 512 bit hash, Iteration 2000" : "MAC: sha1, Iteration 2000"),
                      std::string::npos)
                << info;
            EXPECT_NE(info.find(tc26 ? "MAC length: 64, salt length: 32" : "MAC length: 20, salt length: 20"),
                      std::string::npos)
                << info;
            EXPECT_EQ(std::count(info.begin(), info.end(), '\n') > 0, true);
            size_t certificates = 0;
            for (size_t at = info.find("BEGIN CERTIFICATE"); at != std::string::npos;
                 at = info.find("BEGIN CERTIFICATE", at + 1))
                ++certificates;
            EXPECT_EQ(certificates, signers.size());
            if (tc26) {
                EXPECT_NE(info.find("PBES2, PBKDF2, gost89"), std::string::npos) << info;
                EXPECT_EQ(std::count(info.begin(), info.end(), 'P') > 0, true);
                size_t keys = 0;
                for (size_t at = info.find("BEGIN PRIVATE KEY"); at != std::string::npos;
                     at = info.find("BEGIN PRIVATE KEY", at + 1))
                    ++keys;
                EXPECT_EQ(keys, signers.size());
            } else {
                // the identifiers inside the authenticated safe's dump: the vendor PBE, triple DES, RC2-40
                for (const char *oid : {"2A864886F70D010C0150", "2A864886F70D010C0103", "2A864886F70D010C0106"})
                    EXPECT_NE(parsed.find(oid), std::string::npos) << oid;
                const std::string keys =
                    peer.run("openssl pkcs12 -legacy -nocerts -noenc -passin pass:fixture -in " + peer.path("ours.p12"));
                EXPECT_NE(keys.find("BEGIN PRIVATE KEY"), std::string::npos) << keys;
            }

            // the switch is read once a process: a later change does not count
            ASSERT_EQ(support_registry_put_long("\\config\\Parameters\\forceTC26PFX", 1 - tc26), 0u);
            WriteFile(peer.path("again.p12"), PfxExported(store, L"fixture", 0));
            const std::string again =
                peer.run("openssl pkcs12 -legacy -info -nokeys -passin pass:fixture -in " + peer.path("again.p12"));
            EXPECT_NE(again.find(tc26 ? "MAC length: 64, salt length: 32" : "MAC length: 20, salt length: 20"),
                      std::string::npos)
                << again;

            // back in, over the same containers
            HCERTSTORE back = PFXImportCertStore(&out, L"fixture",
                                                 PKCS12_ALLOW_OVERWRITE_KEY | PKCS12_INCLUDE_EXTENDED_PROPERTIES);
            ASSERT_NE(back, nullptr) << std::hex << GetLastError();
            const auto certs = PfxCerts(back);
            ASSERT_EQ(certs.size(), signers.size());
            for (size_t i = 0; i < certs.size(); ++i) {
                EXPECT_EQ(Bytes(certs[i]->pbCertEncoded, certs[i]->pbCertEncoded + certs[i]->cbCertEncoded),
                          signers[i].certificate);
                EXPECT_EQ(PfxProperty(certs[i], CERT_DESCRIPTION_PROP_ID), Bytes({'d', 0, 0, 0}));
                EXPECT_FALSE(PfxContainerOf(certs[i]).empty());
                PfxKeyWorks(certs[i], signers[i].hashOid);
                CertFreeCertificateContext(certs[i]);
            }
            CertCloseStore(back, 0);
            CertCloseStore(store, 0);
        }
    });
}

// A GOST key in a machine container keeps that through export and import; without the private-key flag only
// the certificates go.
TEST(PfxExport, MachineKeysAndCertificateOnlyFiles) {
    RunInFreshProcess([] {
        PfxSetup();
        TestSigner signer = MakeSigner(KeyKind::Gost256, CRYPT_EXPORTABLE);
        ASSERT_NE(signer.context, nullptr);
        HCERTSTORE store = PfxStoreOf(signer, L"signed-256", PROV_GOST_2012_256);

        struct Case {
            DWORD exportFlags;
            bool keyExpected;
        } cases[] = {{0, false}, {EXPORT_PRIVATE_KEYS, true}};
        for (const Case &c : cases) {
            SCOPED_TRACE(c.exportFlags);
            Bytes file = PfxExported(store, L"pw", c.exportFlags);
            CRYPT_DATA_BLOB out = PfxBlob(file);
            HCERTSTORE back = PFXImportCertStore(&out, L"pw", CRYPT_MACHINE_KEYSET);
            ASSERT_NE(back, nullptr) << std::hex << GetLastError();
            const auto certs = PfxCerts(back);
            ASSERT_EQ(certs.size(), 1u);
            DWORD flags = 0;
            const std::wstring container = PfxContainerOf(certs[0], nullptr, &flags);
            EXPECT_EQ(!container.empty(), c.keyExpected);
            if (c.keyExpected) {
                EXPECT_EQ(flags, static_cast<DWORD>(CRYPT_MACHINE_KEYSET));
                PfxKeyWorks(certs[0], signer.hashOid);
            }
            CertFreeCertificateContext(certs[0]);
            CertCloseStore(back, 0);
        }
        CertCloseStore(store, 0);
    });
}

// The arguments of the export in their order, the sizing rule with fresh salts on every call, the empty store
// and its refusal on import.
TEST(PfxExport, ArgumentsSizingAndEmptyStores) {
    RunInFreshProcess([] {
        PfxSetup();
        HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
        HCERTSTORE collection = CertOpenStore(CERT_STORE_PROV_COLLECTION, 0, 0, 0, nullptr);
        CRYPT_DATA_BLOB sized{0, nullptr};
        int reserved = 0;
        struct Case {
            HCERTSTORE store;
            CRYPT_DATA_BLOB *out;
            void *reserved;
            DWORD flags;
            DWORD error;
        } cases[] = {
            {store, &sized, nullptr, 0x80, ERROR_INVALID_PARAMETER},
            {store, &sized, nullptr, 0x8000 | 0x20, ERROR_INVALID_PARAMETER},
            {store, &sized, nullptr, 0x20, NTE_BAD_FLAGS},
            {nullptr, &sized, nullptr, 0, ERROR_INVALID_PARAMETER},
            {store, nullptr, nullptr, 0, ERROR_INVALID_PARAMETER},
            {store, &sized, &reserved, 0, ERROR_INVALID_PARAMETER},
            {collection, &sized, nullptr, 0, ERROR_CALL_NOT_IMPLEMENTED},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(c.flags);
            SetLastError(0);
            EXPECT_FALSE(PFXExportCertStoreEx(c.store, c.out, L"pw", c.reserved, c.flags));
            EXPECT_EQ(GetLastError(), c.error);
        }
        // the upper 16 bits and the bits 0x1 and 0x8 are not looked at
        EXPECT_TRUE(PFXExportCertStoreEx(store, &sized, L"pw", nullptr, 0x12340009));

        TestSigner signer = MakeSigner(KeyKind::Gost256, CRYPT_EXPORTABLE);
        ASSERT_TRUE(CertAddCertificateContextToStore(store, signer.context, CERT_STORE_ADD_ALWAYS, nullptr));
        sized = {0, nullptr};
        ASSERT_TRUE(PFXExportCertStore(store, &sized, L"pw", 0));
        Bytes first(sized.cbData), second(sized.cbData);
        CRYPT_DATA_BLOB shortBlob{sized.cbData - 1, first.data()};
        EXPECT_FALSE(PFXExportCertStore(store, &shortBlob, L"pw", 0));
        EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
        EXPECT_EQ(shortBlob.cbData, sized.cbData);
        CRYPT_DATA_BLOB a = PfxBlob(first), b = PfxBlob(second);
        ASSERT_TRUE(PFXExportCertStore(store, &a, L"pw", 0));
        ASSERT_TRUE(PFXExportCertStore(store, &b, L"pw", 0));
        EXPECT_EQ(a.cbData, b.cbData);
        EXPECT_NE(first, second);

        // an empty store gives a PFX with an empty authenticated safe, which the import refuses
        HCERTSTORE empty = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
        Bytes nothing = PfxExported(empty, L"pw", EXPORT_PRIVATE_KEYS);
        CRYPT_DATA_BLOB none = PfxBlob(nothing);
        EXPECT_EQ(PFXImportCertStore(&none, L"pw", 0), nullptr);
        EXPECT_EQ(GetLastError(), CRYPT_E_ASN1_ERROR);
        CertCloseStore(empty, 0);
        CertCloseStore(collection, 0);
        CertCloseStore(store, 0);
    });
}

// Passwords: a wrong one gives 86 with no container made; "" and NULL open each other's files; the flags of
// the import that refuse before anything is read.
TEST(PfxImport, PasswordsAndFlags) {
    RunInFreshProcess([] {
        PfxSetup();
        TestSigner signer = MakeSigner(KeyKind::Gost512, CRYPT_EXPORTABLE);
        HCERTSTORE store = PfxStoreOf(signer, L"signed-512", PROV_GOST_2012_512);
        auto exported = [&](const wchar_t *password) { return PfxExported(store, password, EXPORT_PRIVATE_KEYS); };
        Bytes withEmpty = exported(L""), withNull = exported(nullptr), withWord = exported(L"word");
        const size_t before = CarrierStandIn::Instance().Containers().size();
        CRYPT_DATA_BLOB blob = PfxBlob(withWord);
        EXPECT_EQ(PFXImportCertStore(&blob, L"other", 0), nullptr);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PASSWORD);
        EXPECT_EQ(PFXImportCertStore(&blob, nullptr, 0), nullptr);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PASSWORD);
        EXPECT_EQ(CarrierStandIn::Instance().Containers().size(), before);

        struct Case {
            Bytes *file;
            const wchar_t *password;
        } cases[] = {{&withEmpty, nullptr}, {&withNull, L""}, {&withEmpty, L""}, {&withNull, nullptr}};
        for (const Case &c : cases) {
            CRYPT_DATA_BLOB in = PfxBlob(*c.file);
            HCERTSTORE back = PFXImportCertStore(&in, c.password, PKCS12_NO_PERSIST_KEY);
            ASSERT_NE(back, nullptr) << std::hex << GetLastError();
            const auto certs = PfxCerts(back);
            ASSERT_EQ(certs.size(), 1u);
            // no container and no provider information, only the key context
            EXPECT_TRUE(PfxContainerOf(certs[0]).empty());
            PfxKeyWorks(certs[0], signer.hashOid);
            CertFreeCertificateContext(certs[0]);
            CertCloseStore(back, 0);
        }
        EXPECT_EQ(CarrierStandIn::Instance().Containers().size(), before);

        // the object query recognises a PFX through the import, with a NULL password that opens the "" file
        for (Bytes *file : {&withEmpty, &withWord}) {
            CRYPT_DATA_BLOB in = PfxBlob(*file);
            DWORD encoding = 0, content = 0, format = 0;
            HCERTSTORE loaded = nullptr;
            const BOOL found = CryptQueryObject(CERT_QUERY_OBJECT_BLOB, &in, CERT_QUERY_CONTENT_FLAG_PFX_AND_LOAD,
                                                CERT_QUERY_FORMAT_FLAG_BINARY, 0, &encoding, &content, &format,
                                                &loaded, nullptr, nullptr);
            EXPECT_EQ(found != FALSE, file == &withEmpty);
            if (!found) continue;
            EXPECT_EQ(content, static_cast<DWORD>(CERT_QUERY_CONTENT_PFX_AND_LOAD));
            ASSERT_NE(loaded, nullptr);
            const auto certs = PfxCerts(loaded);
            EXPECT_EQ(certs.size(), 1u);
            for (PCCERT_CONTEXT cert : certs) CertFreeCertificateContext(cert);
            CertCloseStore(loaded, 0);
        }

        CRYPT_DATA_BLOB empty{0, nullptr};
        EXPECT_EQ(PFXImportCertStore(&blob, L"word", CRYPT_USER_KEYSET | CRYPT_MACHINE_KEYSET), nullptr);
        EXPECT_EQ(GetLastError(), NTE_BAD_FLAGS);
        EXPECT_EQ(PFXImportCertStore(&empty, L"word", 0), nullptr);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
        EXPECT_EQ(PFXImportCertStore(nullptr, L"word", 0), nullptr);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
        CertCloseStore(store, 0);
    });
}

// Friendly names become container names only when the carrier can take them; the others and a name whose
// container exists get 39 random characters; the overwrite flag replaces only the named container.
TEST(PfxImport, ContainerNamesFromFriendlyNames) {
    REQUIRE_PEERS();
    RunInFreshProcess([] {
        PfxSetup();
        PfxPeer peer;
        ASSERT_EQ(peer.run("openssl req -x509 -newkey gost2012_256 -pkeyopt paramset:A -nodes -keyout " +
                           peer.path("k.pem") + " -out " + peer.path("c.pem") + " -subj /CN=names -days 30")
                      .rfind("FAILED", 0),
                  std::string::npos);
        auto fileNamed = [&](const std::string &name) {
            const std::string nameArg = name.empty() ? "" : " -name '" + name + "'";
            const std::string made = peer.run("openssl pkcs12 -export -keypbe gost89 -certpbe gost89 -macalg md_gost12_256 -inkey " +
                                              peer.path("k.pem") + " -in " + peer.path("c.pem") + nameArg +
                                              " -passout pass:pw -out " + peer.path("n.p12"));
            EXPECT_EQ(made.rfind("FAILED", 0), std::string::npos) << made;
            return ReadFile(peer.path("n.p12"));
        };
        auto importedName = [&](Bytes file, DWORD flags) {
            CRYPT_DATA_BLOB blob = PfxBlob(file);
            HCERTSTORE store = PFXImportCertStore(&blob, L"pw", flags);
            EXPECT_NE(store, nullptr) << std::hex << GetLastError();
            if (store == nullptr) return std::wstring();
            const auto certs = PfxCerts(store);
            std::wstring container = certs.empty() ? L"" : PfxContainerOf(certs[0]);
            for (PCCERT_CONTEXT c : certs) CertFreeCertificateContext(c);
            CertCloseStore(store, 0);
            return container;
        };
        auto isRandom = [](const std::wstring &name) {
            const size_t slash = name.find_last_of(L'\\');
            const std::wstring tail = slash == std::wstring::npos ? name : name.substr(slash + 1);
            return tail.size() == 39 &&
                   std::all_of(tail.begin(), tail.end(), [](wchar_t c) { return (c >= L'a' && c <= L'z') || (c >= L'0' && c <= L'9'); });
        };
        const std::wstring cont = importedName(fileNamed("a\\b\\cont"), 0);
        EXPECT_NE(cont.find(L"cont"), std::wstring::npos);
        EXPECT_FALSE(isRandom(cont));
        EXPECT_EQ(CarrierStandIn::Instance().Containers().count("\\\\.\\HDIMAGE\\cont"), 1u);
        // the same name again: the container exists, so a random one
        EXPECT_TRUE(isRandom(importedName(fileNamed("a\\b\\cont"), 0)));
        // overwrite: the named container made again, the others untouched
        const auto before = CarrierStandIn::Instance().Containers();
        EXPECT_FALSE(isRandom(importedName(fileNamed("cont"), PKCS12_ALLOW_OVERWRITE_KEY)));
        EXPECT_EQ(CarrierStandIn::Instance().Containers(), before);

        const std::string unusable[] = {"", "../x", "a/b", ".", "..", "tab\there", "ends\\"};
        for (const std::string &name : unusable) {
            SCOPED_TRACE(name);
            EXPECT_TRUE(isRandom(importedName(fileNamed(name), 0)));
        }
        // a BMPString friendly name holds at most 255 characters: a longer one is refused before any key
        const size_t count = CarrierStandIn::Instance().Containers().size();
        Bytes tooLong = fileNamed(std::string(300, 'n'));
        CRYPT_DATA_BLOB blob = PfxBlob(tooLong);
        EXPECT_EQ(PFXImportCertStore(&blob, L"pw", 0), nullptr);
        EXPECT_EQ(GetLastError(), CRYPT_E_ASN1_ERROR);
        EXPECT_EQ(CarrierStandIn::Instance().Containers().size(), count);
    });
}

// The committed OpenSSL files: keys joined to their certificates (GOST keys in containers, the others in
// verify-only contexts), a plain key bag skipped, a file without MAC and one holding only a key refused.
TEST(PfxImport, CommittedFilesAndRefusals) {
    REQUIRE_PEERS();
    RunInFreshProcess([] {
        PfxSetup();
        struct Case {
            const char *file;
            DWORD flags;
            DWORD error;  // 0: imports
            size_t certs, joined;
        } cases[] = {
            {"cms/pfx-default.p12", PKCS12_NO_PERSIST_KEY, 0, 1, 1},
            {"cms/pfx-legacy.p12", PKCS12_NO_PERSIST_KEY, 0, 1, 1},
            {"cms/pfx-rc4.p12", PKCS12_NO_PERSIST_KEY, 0, 1, 1},
            {"cms/pfx-nomaciter.p12", PKCS12_NO_PERSIST_KEY, 0, 1, 1},
            {"cms/pfx-names.p12", PKCS12_NO_PERSIST_KEY, 0, 2, 1},
            {"cms/pfx-plain.p12", PKCS12_NO_PERSIST_KEY, 0, 1, 0},
            {"cms/pfx-gost.p12", 0, 0, 1, 1},
            {"cms/pfx-gost512.p12", 0, 0, 1, 1},
            {"gost-pkcs12/openssl-gost89.p12", 0, 0, 1, 1},
            {"cms/pfx-nomac.p12", 0, CRYPT_E_ASN1_ERROR, 0, 0},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(c.file);
            Bytes file = ReadFile(std::string(ZT_TEST_VECTORS) + "/" + c.file);
            ASSERT_FALSE(file.empty());
            CRYPT_DATA_BLOB blob = PfxBlob(file);
            const size_t containers = CarrierStandIn::Instance().Containers().size();
            HCERTSTORE store = PFXImportCertStore(&blob, L"fixture", c.flags);
            if (c.error != 0) {
                EXPECT_EQ(store, nullptr);
                EXPECT_EQ(GetLastError(), c.error);
                EXPECT_EQ(CarrierStandIn::Instance().Containers().size(), containers);
                continue;
            }
            ASSERT_NE(store, nullptr) << std::hex << GetLastError();
            const auto certs = PfxCerts(store);
            EXPECT_EQ(certs.size(), c.certs);
            size_t joined = 0;
            for (PCCERT_CONTEXT cert : certs) {
                if (!PfxProperty(cert, CERT_KEY_CONTEXT_PROP_ID).empty()) ++joined;
                EXPECT_EQ(PfxContainerOf(cert).empty(), (c.flags & PKCS12_NO_PERSIST_KEY) != 0 ||
                                                            PfxProperty(cert, CERT_KEY_CONTEXT_PROP_ID).empty());
                CertFreeCertificateContext(cert);
            }
            EXPECT_EQ(joined, c.joined);
            CertCloseStore(store, 0);
        }

        // an authenticated safe of another content type (signed data) is refused
        Bytes signedSafe = ReadFile(std::string(ZT_TEST_VECTORS) + "/cms/pfx-gost.p12");
        const Bytes idData = FromHex("06092A864886F70D010701");
        const auto type = std::search(signedSafe.begin(), signedSafe.end(), idData.begin(), idData.end());
        ASSERT_NE(type, signedSafe.end());
        type[idData.size() - 1] = 0x02;
        CRYPT_DATA_BLOB signedBlob = PfxBlob(signedSafe);
        EXPECT_EQ(PFXImportCertStore(&signedBlob, L"fixture", 0), nullptr);
        EXPECT_EQ(GetLastError(), CRYPT_E_ASN1_ERROR);

        // a file of keys only: refused before any key goes into a container
        PfxPeer peer;
        ASSERT_EQ(peer.run("openssl req -x509 -newkey gost2012_256 -pkeyopt paramset:A -nodes -keyout " +
                           peer.path("k.pem") + " -out " + peer.path("c.pem") + " -subj /CN=keys-only -days 30")
                      .rfind("FAILED", 0),
                  std::string::npos);
        ASSERT_EQ(peer.run("openssl pkcs12 -export -nocerts -keypbe gost89 -macalg md_gost12_256 -inkey " +
                           peer.path("k.pem") + " -name only -passout pass:pw -out " + peer.path("k.p12"))
                      .rfind("FAILED", 0),
                  std::string::npos);
        Bytes keysOnly = ReadFile(peer.path("k.p12"));
        CRYPT_DATA_BLOB blob = PfxBlob(keysOnly);
        const size_t containers = CarrierStandIn::Instance().Containers().size();
        EXPECT_EQ(PFXImportCertStore(&blob, L"pw", 0), nullptr);
        EXPECT_EQ(GetLastError(), CRYPT_E_ASN1_ERROR);
        EXPECT_EQ(CarrierStandIn::Instance().Containers().size(), containers);
    });
}

// A key that may not leave its container: the certificate goes without it, unless the caller asked to hear
// of such keys.
TEST(PfxExport, KeysThatCannotLeave) {
    RunInFreshProcess([] {
        PfxSetup();
        TestSigner signer = MakeSigner(KeyKind::Gost512);
        ASSERT_NE(signer.context, nullptr);
        HCERTSTORE store = PfxStoreOf(signer, L"signed-512", PROV_GOST_2012_512);

        CRYPT_DATA_BLOB sized{0, nullptr};
        EXPECT_FALSE(PFXExportCertStore(store, &sized, L"pw", EXPORT_PRIVATE_KEYS | REPORT_NOT_ABLE_TO_EXPORT_PRIVATE_KEY));
        EXPECT_EQ(GetLastError(), NTE_BAD_KEY_STATE);
        Bytes file = PfxExported(store, L"pw", EXPORT_PRIVATE_KEYS);
        CRYPT_DATA_BLOB out = PfxBlob(file);
        HCERTSTORE back = PFXImportCertStore(&out, L"pw", 0);
        ASSERT_NE(back, nullptr) << std::hex << GetLastError();
        const auto certs = PfxCerts(back);
        ASSERT_EQ(certs.size(), 1u);
        EXPECT_TRUE(PfxProperty(certs[0], CERT_KEY_CONTEXT_PROP_ID).empty());
        CertFreeCertificateContext(certs[0]);
        CertCloseStore(back, 0);
        CertCloseStore(store, 0);
    });
}

// A certificate whose key is known only by its key context (a verify-only import leaves no key-provider
// information): the export carries the key through that context, without a friendly name, as no container holds
// it; the file comes back with a working key.
TEST(PfxExport, KeysKnownOnlyByTheirContext) {
    RunInFreshProcess([] {
        PfxSetup();
        TestSigner signer = MakeSigner(KeyKind::Gost256, CRYPT_EXPORTABLE);
        HCERTSTORE store = PfxStoreOf(signer, L"signed-256", PROV_GOST_2012_256);
        Bytes file = PfxExported(store, L"pw", EXPORT_PRIVATE_KEYS);
        CertCloseStore(store, 0);
        CRYPT_DATA_BLOB blob = PfxBlob(file);
        HCERTSTORE loaded = PFXImportCertStore(&blob, L"pw", PKCS12_NO_PERSIST_KEY | CRYPT_EXPORTABLE);
        ASSERT_NE(loaded, nullptr) << std::hex << GetLastError();
        auto certs = PfxCerts(loaded);
        ASSERT_EQ(certs.size(), 1u);
        EXPECT_TRUE(PfxContainerOf(certs[0]).empty());
        EXPECT_FALSE(PfxProperty(certs[0], CERT_KEY_CONTEXT_PROP_ID).empty());
        CertFreeCertificateContext(certs[0]);
        Bytes again = PfxExported(loaded, L"again", EXPORT_PRIVATE_KEYS);
        CertCloseStore(loaded, 0);

        const size_t containers = CarrierStandIn::Instance().Containers().size();
        CRYPT_DATA_BLOB back = PfxBlob(again);
        HCERTSTORE keyed = PFXImportCertStore(&back, L"again", 0);
        ASSERT_NE(keyed, nullptr) << std::hex << GetLastError();
        certs = PfxCerts(keyed);
        ASSERT_EQ(certs.size(), 1u);
        // no friendly name: a container of a random name
        const std::wstring container = PfxContainerOf(certs[0]);
        EXPECT_EQ(container.size() - container.find_last_of(L'\\') - 1, 39u);
        EXPECT_EQ(CarrierStandIn::Instance().Containers().size(), containers + 1);
        PfxKeyWorks(certs[0], signer.hashOid);
        CertFreeCertificateContext(certs[0]);
        CertCloseStore(keyed, 0);
    });
}

// What the codec heaps give back after an import: the decrypted PrivateKeyInfo of a vendor-PBE bag (its head
// {0, {id-tc26-gost3410-12-256, NULL}}) must be found in no released chunk.
struct PfxReleased {
    Bytes needle;
    size_t chunks = 0;
    bool found = false;
};

void PfxWatchRelease(const void *data, size_t size, void *arg) {
    auto *watch = static_cast<PfxReleased *>(arg);
    ++watch->chunks;
    const auto *bytes = static_cast<const BYTE *>(data);
    if (std::search(bytes, bytes + size, watch->needle.begin(), watch->needle.end()) != bytes + size)
        watch->found = true;
}

TEST(PfxImport, NoDecryptedKeyBagInReleasedHeaps) {
    RunInFreshProcess([] {
        PfxSetup();
        TestSigner signer = MakeSigner(KeyKind::Gost256, CRYPT_EXPORTABLE);
        HCERTSTORE store = PfxStoreOf(signer, L"signed-256", PROV_GOST_2012_256);
        Bytes ours = PfxExported(store, L"pw", EXPORT_PRIVATE_KEYS);
        Bytes theirs = ReadFile(std::string(ZT_TEST_VECTORS) + "/gost-pkcs12/openssl-gost89.p12");

        PfxReleased watch;
        watch.needle = FromHex("020100 300C 06082A85030701010101 0500 04");
        rtMemHeapSetReleaseHook(PfxWatchRelease, &watch);
        struct Case {
            Bytes *file;
            const wchar_t *password;
        } cases[] = {{&ours, L"pw"}, {&theirs, L"fixture"}};
        for (const Case &c : cases) {
            CRYPT_DATA_BLOB blob = PfxBlob(*c.file);
            HCERTSTORE back = PFXImportCertStore(&blob, c.password, PKCS12_NO_PERSIST_KEY);
            EXPECT_NE(back, nullptr) << std::hex << GetLastError();
            if (back != nullptr) CertCloseStore(back, 0);
        }
        rtMemHeapSetReleaseHook(nullptr, nullptr);
        EXPECT_GT(watch.chunks, 0u);
        EXPECT_FALSE(watch.found);
        CertCloseStore(store, 0);
    });
}

// A file whose second key bag cannot be opened (one octet of it changed, the MAC made again over the changed
// safe) fails, and the container that its first key went into is deleted again.
TEST(PfxImport, AFailedImportTakesBackItsContainers) {
    RunInFreshProcess([] {
        PfxSetup();
        TestSigner first = MakeSigner(KeyKind::Gost256, CRYPT_EXPORTABLE);
        TestSigner second = MakeSigner(KeyKind::Gost512, CRYPT_EXPORTABLE);
        HCERTSTORE store = PfxStoreOf(first, L"signed-256", PROV_GOST_2012_256);
        PfxAddSigner(store, second, L"signed-512", PROV_GOST_2012_512);
        Bytes file = PfxExported(store, L"pw", EXPORT_PRIVATE_KEYS);
        CertCloseStore(store, 0);

        using namespace asn1data;
        ASN1ScopedContext codec;
        ASN1T_PFX pfx;
        ASSERT_TRUE(pfx::Decode(codec.get(), asn1D_PFX, &pfx, file.data(), file.size()));
        const auto *authSafe = static_cast<ASN1TDynOctStr *>(pfx.authSafe.content.decoded);
        ASSERT_NE(authSafe, nullptr);
        Bytes safe(authSafe->data, authSafe->data + authSafe->numocts);
        ASN1T_AuthenticatedSafe contents;
        ASSERT_TRUE(pfx::Decode(codec.get(), asn1D_AuthenticatedSafe, &contents, safe.data(), safe.size()));
        const auto &keys = *static_cast<ASN1T_ContentInfo *>(contents.head->data);
        const auto *keysOctets = static_cast<ASN1TDynOctStr *>(keys.content.decoded);
        ASN1T_SafeContents bags;
        ASSERT_TRUE(pfx::Decode(codec.get(), asn1D_SafeContents, &bags, keysOctets->data, keysOctets->numocts));
        ASSERT_EQ(bags.count, 2u);
        const auto &bag = *static_cast<ASN1T_SafeBag *>(bags.head->next->data);
        const auto *key = static_cast<ASN1T_EncryptedPrivateKeyInfo *>(bag.bagValue.decoded);
        ASSERT_NE(key, nullptr);
        const Bytes tail(key->encryptedData.data + key->encryptedData.numocts - 16,
                         key->encryptedData.data + key->encryptedData.numocts);
        const auto at = std::search(safe.begin(), safe.end(), tail.begin(), tail.end());
        ASSERT_NE(at, safe.end());
        at[0] ^= 0x01;

        ASN1T_MacData mac;
        ASSERT_TRUE(pfx::SetOid("1.3.14.3.2.26", &mac.mac.digestAlgorithm.algorithm));
        mac.macSalt.numocts = 20;
        mac.iterations = 2000;
        ASSERT_TRUE(pfx::pfx_CalculateMac(codec.get(), &mac, safe.data(), static_cast<DWORD>(safe.size()), L"pw",
                                          pfx::MAC_SAVE_MODE));
        Bytes macDer;
        ASSERT_TRUE(pfx::Encode(codec.get(), asn1E_MacData, &mac, &macDer));
        Bytes changed = FromHex(PfxTlv("30", "020103" +
                                                 PfxTlv("30", "06092A864886F70D010701" +
                                                                  PfxTlv("A0", PfxTlv("04", zt::testing::ToHex(safe)))) +
                                                 zt::testing::ToHex(macDer)));

        const auto before = CarrierStandIn::Instance().Containers();
        CRYPT_DATA_BLOB blob = PfxBlob(changed);
        EXPECT_EQ(PFXImportCertStore(&blob, L"pw", 0), nullptr);
        EXPECT_NE(GetLastError(), ERROR_INVALID_PASSWORD);
        EXPECT_EQ(CarrierStandIn::Instance().Containers(), before);
        // the file as written imports, both keys into containers of their own
        CRYPT_DATA_BLOB whole = PfxBlob(file);
        HCERTSTORE back = PFXImportCertStore(&whole, L"pw", 0);
        ASSERT_NE(back, nullptr) << std::hex << GetLastError();
        CertCloseStore(back, 0);
        EXPECT_EQ(CarrierStandIn::Instance().Containers().size(), before.size() + 2);
    });
}

// Keys made from a file's parameters: the PBES2 rules, and iteration counts of unknown files bounded before any
// derivation.
TEST(PfxKeys, ParametersOfUnknownFilesAreChecked) {
    RunInFreshProcess([] {
        pfx::Provider provider;
        ASSERT_TRUE(provider.AcquireVerify());
        const std::string pbkdf2 = "06092A864886F70D01050C";
        const std::string salt = "0410" + std::string(32, 'A');
        const std::string prf = "300C06082A85030701010402 0500";
        const std::string gostScheme = "301F06062A8503020215 3015 0408 1122334455667788 06092A8503070102050101";
        auto pbes2 = [&](const std::string &kdfParams, const std::string &scheme) {
            return "06092A864886F70D01050D" + PfxTlv("30", PfxTlv("30", pbkdf2 + PfxTlv("30", kdfParams)) + scheme);
        };
        struct Case {
            const char *label;
            std::string alg;  // the contents of the AlgorithmIdentifier
            DWORD error;       // 0: a key is made
        } cases[] = {
            {"pbes2 gost", pbes2(salt + "020207D0" + prf, gostScheme), 0},
            {"keyLength 32", pbes2(salt + "020207D0" + "020120" + prf, gostScheme), 0},
            {"keyLength 16", pbes2(salt + "020207D0" + "020110" + prf, gostScheme), CRYPT_E_ASN1_ERROR},
            {"prf without NULL", pbes2(salt + "020207D0" + "300A06082A85030701010402", gostScheme), 0},
            {"prf parameters not NULL", pbes2(salt + "020207D0" + "300D06082A85030701010402 040100", gostScheme),
             CRYPT_E_ASN1_ERROR},
            {"no prf", pbes2(salt + "020207D0", gostScheme), CRYPT_E_ASN1_ERROR},
            {"otherSource salt", pbes2("300406022A03020207D0" + prf, gostScheme),
             CRYPT_E_ASN1_ERROR},
            {"gost iv of 16", pbes2(salt + "020207D0" + prf,
                                    PfxTlv("30", "06062A8503020215" + PfxTlv("30", "0410 00112233445566778899AABBCCDDEEFF 06092A8503070102050101"))),
             CRYPT_E_ASN1_ERROR},
            {"aes iv of 8", pbes2(salt + "020207D0" + "300C06082A864886F70D02090500",
                                  PfxTlv("30", "060960864801650304012A 0408 0011223344556677")),
             CRYPT_E_ASN1_ERROR},
            {"aes-256 iv of 16", pbes2(salt + "020207D0" + "300C06082A864886F70D02090500",
                                       PfxTlv("30", "060960864801650304012A 0410 00112233445566778899AABBCCDDEEFF")),
             0},
            {"unknown scheme", pbes2(salt + "020207D0" + prf, PfxTlv("30", "0609608648016503040116 0500")),
             CRYPT_E_ASN1_ERROR},
            {"pbkdf2 count 0", pbes2(salt + "020100" + prf, gostScheme), CRYPT_E_ASN1_ERROR},
            {"pbkdf2 count over the limit", pbes2(salt + "02030F4241" + prf, gostScheme), CRYPT_E_ASN1_ERROR},
            {"no parameters", "06092A864886F70D01050D", CRYPT_E_ASN1_ERROR},
            {"3des 2000", "060A2A864886F70D010C0103" + PfxTlv("30", "0410" + std::string(32, 'B') + "020207D0"), 0},
            {"pbe count 0", "060A2A864886F70D010C0103" + PfxTlv("30", "0410" + std::string(32, 'B') + "020100"),
             CRYPT_E_ASN1_ERROR},
            {"pbe count -1", "060A2A864886F70D010C0103" + PfxTlv("30", "0410" + std::string(32, 'B') + "0201FF"),
             CRYPT_E_ASN1_ERROR},
            {"pbe count 2^31-1", "060A2A864886F70D010C0103" + PfxTlv("30", "0410" + std::string(32, 'B') + "02047FFFFFFF"),
             CRYPT_E_ASN1_ERROR},
            {"vendor pbe 65534", "060A2A864886F70D010C0150" + PfxTlv("30", "0410" + std::string(32, 'B') + "020300FFFE"), 0},
            {"vendor pbe 65535", "060A2A864886F70D010C0150" + PfxTlv("30", "0410" + std::string(32, 'B') + "020300FFFF"),
             CRYPT_E_ASN1_ERROR},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(c.label);
            const Bytes der = FromHex(PfxTlv("30", c.alg));
            ASN1ScopedContext codec;
            asn1data::ASN1T_AlgorithmIdentifier alg;
            ASSERT_TRUE(pfx::Decode(codec.get(), asn1data::asn1D_AlgorithmIdentifier, &alg, der.data(), der.size()));
            HCRYPTKEY key = 0;
            SetLastError(0);
            const BOOL made =
                pfx::pfx_PasswordDeriveEncryptKeyFromAlgIdentifier(codec.get(), alg, provider.get(), L"pw", &key);
            EXPECT_EQ(made != FALSE, c.error == 0) << std::hex << GetLastError();
            if (c.error != 0) {
                EXPECT_EQ(GetLastError(), c.error);
            }
            if (key != 0) CryptDestroyKey(key);
        }
    });
}

}  // namespace
}  // namespace zt::cms::testing
