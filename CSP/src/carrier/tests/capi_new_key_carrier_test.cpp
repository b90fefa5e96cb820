// Where the CA facade puts a new key, over the carrier layer an application reaches: the reader chosen from the
// provider's reader records, a fresh container name of four random digits on the directory reader, and a key made
// there for the standard CA, under the password the user gives in the new container's window, that a fresh process
// signs with.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <enroll/container_helper.h>
#include <cms/simple_messages.h>
#include <enroll/ios_kvca_communication.h>
#include <support/registry.h>

#include "ca_peer.h"
#include "ca_service.h"
#include "capi_phases.h"
#include "engine_tls_settings.h"
#include "reader_registry.h"
#include "screen_script.h"
#include "zovivira/capi.h"
#include "zovivira/owned.h"

namespace {

using NkBytes = std::vector<BYTE>;

constexpr char kNkPhase[] = "ZT_NEW_KEY_CARRIER_PHASE";
constexpr DWORD kNkEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
constexpr char kNkSubject[] = "New key on the directory reader";
constexpr char kNkPassword[] = "new-key-password";
constexpr char kNkContent[] = "signed with the new key";
const std::regex kNkNewName(R"(\\\\\.\\HDIMAGE\\[0-9a-f]{4})");
// A card with a unique number, under a container password the engine checks (without a password kind an applet
// is no carrier).
constexpr uint32_t kNkHasFolders = 0x01, kNkPasswordFlags = 0x4 | 0x20 | 0x40, kNkContainerKind = 0x30;

// The thumbprints the CA screens' root question showed; every root is trusted.
std::vector<std::string> nkRootsAsked;
int NkTrustRoot(const char *thumbprint) {
    nkRootsAsked.emplace_back(thumbprint);
    return 1;
}

void NkWrite(const std::string &path, const NkBytes &bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

NkBytes NkProperty(PCCERT_CONTEXT certificate, DWORD id) {
    DWORD size = 0;
    if (!CertGetCertificateContextProperty(certificate, id, nullptr, &size)) return {};
    NkBytes bytes(size);
    EXPECT_TRUE(CertGetCertificateContextProperty(certificate, id, bytes.data(), &size));
    return bytes;
}

// The container the certificate's key-provider information names.
std::string NkContainerOf(PCCERT_CONTEXT certificate) {
    const NkBytes info = NkProperty(certificate, CERT_KEY_PROV_INFO_PROP_ID);
    EXPECT_FALSE(info.empty());
    if (info.empty()) return {};
    const std::wstring wide(reinterpret_cast<const CRYPT_KEY_PROV_INFO *>(info.data())->pwszContainerName);
    return std::string(wide.begin(), wide.end());
}

// The unique name of a container, opened without a window; empty when it does not open.
std::string NkUniqueName(const std::string &container) {
    zt::capi::OwnedProvider provider;
    if (!CryptAcquireContextA(provider.out(), container.c_str(), nullptr, PROV_GOST_2012_256, CRYPT_SILENT)) return {};
    std::string name(1024, '\0');
    DWORD size = static_cast<DWORD>(name.size());
    if (!CryptGetProvParam(provider.get(), PP_UNIQUE_CONTAINER, reinterpret_cast<BYTE *>(name.data()), &size, 0))
        return {};
    return name.c_str();
}

// Off card the directory reader (its record says "NO_UNIQUE"); on card nothing while the only card reader holds no
// card its record could name, and that reader once its card tells its number. The directory reader keeps no
// container without keys, so a name made stays free for the container of the key made next.
void NkChooseReaders() {
    EXPECT_EQ(ContainerHelper::GetReaderName(false), "HDIMAGE");
    EXPECT_EQ(ContainerHelper::GetReaderName(true), "");
    EXPECT_FALSE(scard_available());
    const std::string name = ContainerHelper::NewValidName(false, PROV_GOST_2012_256);
    EXPECT_TRUE(std::regex_match(name, kNkNewName)) << name;
    HCRYPTPROV provider = 0;
    EXPECT_FALSE(CryptAcquireContextA(&provider, name.c_str(), nullptr, PROV_GOST_2012_256, CRYPT_SILENT));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_KEYSET));

    test_reader::State *card = test_reader::registry::StateOf("nk1");
    ASSERT_NE(card, nullptr);
    card->universalFlags = kNkHasFolders;
    card->passwordFlags = kNkPasswordFlags;
    card->passwordTypes[kNkContainerKind] = kNkContainerKind;
    card->uniqueNumbers = true;
    card->unique = "NK000001";
    EXPECT_EQ(ContainerHelper::GetReaderName(true), "TESTRDR_nk1");
    EXPECT_TRUE(scard_available());
    EXPECT_EQ(ContainerHelper::GetReaderName(false), "HDIMAGE");
}

// The service's chain installed through the facade (the root question answered yes), then a key made off card and
// its certificate issued at once over https and installed; the service's CA left in the tree for the peer.
void NkEnroll(const std::string &tree) {
    ca_testing::CaService service;
    for (const char *name : {"root", "issuer"}) {
        const std::string der = ca_testing::CaService::Unbase64(service.ca()[name].asString());
        NkWrite(tree + "/" + name + ".der", NkBytes(der.begin(), der.end()));
    }
    ENGINE_SCREEN_ENTRIES entries{};
    entries.verify_root_cert_thumbprint = &NkTrustRoot;
    KvSetEngineScreenEntries(&entries);
    zt::carrier::testing::ScriptedScreen screen;
    // The user's "Root" store asks before it takes the root.
    screen.display = [](const KV_MESSAGE_RECORD *) { return DWORD{0}; };
    // The new password and its repetition, the password again when the key is opened once more, one to spare.
    for (int entry = 0; entry < 4; ++entry) screen.Enter(kNkPassword);

    int count = -1;
    EXPECT_EQ(iOSKvCACommunication::get_and_install_ca_cert(service.url("/certsrv"), 1, &count), S_OK);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(nkRootsAsked.size(), 1u);

    const std::string address = "https://127.0.0.1:" + std::to_string(service.listenTls("127.0.0.1")) + "/certsrv";
    int64_t disposition = -1, number = -1;
    ASSERT_EQ(iOSKvCACommunication::create_and_send_msca_request(address, std::string("CN=") + kNkSubject,
                                                                 "1.3.6.1.5.5.7.3.2", &disposition, &number, false,
                                                                 PROV_GOST_2012_256),
              S_OK);
    EXPECT_EQ(disposition, CR_DISP_ISSUED);
    // The new container's window asked for its new password twice, and every later question was about it too.
    ASSERT_GE(screen.pinAsked.size(), 2u);
    EXPECT_EQ(screen.pinAsked[0].which, KV_PIN_NEW);
    EXPECT_EQ(screen.pinAsked[1].which, KV_PIN_REPEAT);
    for (const auto &asked : screen.pinAsked) {
        EXPECT_EQ(asked.readerName, "HDIMAGE");
        EXPECT_EQ(asked.containerName, screen.pinAsked[0].containerName);
    }
    const zt::capi::OwnedStore my(CertOpenStore(CERT_STORE_PROV_SYSTEM_A, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, "My"));
    const zt::capi::OwnedCertificate certificate(
        CertFindCertificateInStore(my.get(), kNkEncoding, 0, CERT_FIND_SUBJECT_STR_A, kNkSubject, nullptr));
    ASSERT_TRUE(certificate);
    // Bound to the container the window asked about.
    const std::string container = "\\\\.\\HDIMAGE\\" + screen.pinAsked[0].containerName;
    EXPECT_TRUE(std::regex_match(container, kNkNewName)) << container;
    const std::string unique = NkUniqueName(container);
    EXPECT_FALSE(unique.empty()) << std::hex << GetLastError();
    EXPECT_EQ(NkContainerOf(certificate.get()), unique);
}

// A fresh process finds the certificate in "My", bound to its container whose key holds it (key parameter 26),
// and signs with the key once the user gives the password; the certificate and the message left for the peer.
void NkSign(const std::string &tree) {
    zt::carrier::testing::ScriptedScreen screen;
    screen.Enter(kNkPassword);
    const zt::capi::OwnedStore my(CertOpenStore(CERT_STORE_PROV_SYSTEM_A, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, "My"));
    ASSERT_TRUE(my);
    const zt::capi::OwnedCertificate certificate(
        CertFindCertificateInStore(my.get(), kNkEncoding, 0, CERT_FIND_SUBJECT_STR_A, kNkSubject, nullptr));
    ASSERT_TRUE(certificate);
    const NkBytes der(certificate.get()->pbCertEncoded,
                      certificate.get()->pbCertEncoded + certificate.get()->cbCertEncoded);
    EXPECT_FALSE(NkContainerOf(certificate.get()).empty());

    zt::capi::OwnedProvider provider;
    DWORD spec = 0;
    BOOL release = FALSE;
    ASSERT_TRUE(CryptAcquireCertificatePrivateKey(certificate.get(), 0, nullptr, provider.out(), &spec, &release))
        << std::hex << GetLastError();
    if (!release) provider.release();
    zt::capi::OwnedKey key;
    ASSERT_TRUE(CryptGetUserKey(provider.get(), spec, key.out())) << std::hex << GetLastError();
    DWORD size = 0;
    ASSERT_TRUE(CryptGetKeyParam(key.get(), KP_CERTIFICATE, nullptr, &size, 0)) << std::hex << GetLastError();
    NkBytes held(size);
    ASSERT_TRUE(CryptGetKeyParam(key.get(), KP_CERTIFICATE, held.data(), &size, 0));
    held.resize(size);
    EXPECT_EQ(held, der);

    const NkBytes content(kNkContent, kNkContent + sizeof kNkContent - 1);
    CRYPT_SIGN_MESSAGE_PARA para{};
    para.cbSize = sizeof para;
    para.dwMsgEncodingType = kNkEncoding;
    para.pSigningCert = certificate.get();
    para.HashAlgorithm.pszObjId = const_cast<char *>("1.2.643.7.1.1.2.2");
    PCCERT_CONTEXT carried[] = {certificate.get()};
    para.cMsgCert = 1;
    para.rgpMsgCert = carried;
    const BYTE *parts[] = {content.data()};
    DWORD lengths[] = {static_cast<DWORD>(content.size())};
    size = 0;
    ASSERT_TRUE(CryptSignMessage(&para, FALSE, 1, parts, lengths, nullptr, &size)) << std::hex << GetLastError();
    NkBytes signature(size);
    ASSERT_TRUE(CryptSignMessage(&para, FALSE, 1, parts, lengths, signature.data(), &size))
        << std::hex << GetLastError();
    signature.resize(size);
    NkWrite(tree + "/user.der", der);
    NkWrite(tree + "/signed.der", signature);
    // The key opened under the password given when it was made.
    ASSERT_FALSE(screen.pinAsked.empty());
    for (const auto &asked : screen.pinAsked) EXPECT_EQ(asked.which, KV_PIN_CURRENT);
}

// OpenSSL accepts the certificate under the service's root and intermediate, and the message its key signed.
void NkPeerChecks(const std::string &tree) {
    const ca_testing::Peer peer;
    for (const char *name : {"root", "issuer", "user"})
        ASSERT_TRUE(
            peer.Run("x509 -inform DER -in " + tree + "/" + name + ".der -out " + peer.dir + "/" + name + ".pem"));
    EXPECT_TRUE(peer.Run("verify -CAfile " + peer.dir + "/root.pem -untrusted " + peer.dir + "/issuer.pem " + peer.dir +
                         "/user.pem"));
    // OpenSSL takes no intermediate from outside the message: both stand as its trusted CA.
    ASSERT_EQ(std::system(
                  ("cat " + peer.dir + "/root.pem " + peer.dir + "/issuer.pem > " + peer.dir + "/bundle.pem").c_str()),
              0);
    EXPECT_TRUE(peer.Run("cms -verify -inform DER -in " + tree + "/signed.der -CAfile " + peer.dir +
                         "/bundle.pem -purpose any -out " + peer.dir + "/content"));
    EXPECT_EQ(peer.Read("content"), ca_testing::Peer::Bytes(kNkContent, kNkContent + sizeof kNkContent - 1));
}

TEST(NewKeyCarrier, TheChosenReaderTakesAStandardCaKeyThatAFreshProcessSignsWith) {
    const std::string phase = capi_phases::Current(kNkPhase);
    if (phase.empty()) {
        const capi_phases::Tree tree("zt-new-key-carrier");
        ASSERT_FALSE(tree.path().empty());
        ASSERT_NO_FATAL_FAILURE(capi_phases::Run(tree.path(), kNkPhase, "enroll"));
        ASSERT_NO_FATAL_FAILURE(capi_phases::Run(tree.path(), kNkPhase, "sign"));
        NkPeerChecks(tree.path());
        return;
    }
    const std::string tree = std::getenv("ZENTARO_BASE_DIR");
    // Before the first provider call, which reads them.
    ASSERT_TRUE(engine_tls::Settings());
    // A system without a key server: the delivered configuration lists the key server's folder first, and its
    // record says "NO_UNIQUE" too.
    support_registry_delete_section("\\CONFIG\\KeyDevices", "HSM");
    ASSERT_EQ(test_reader::registry::RegisterReaders({"nk1"}), 0u);
    if (phase == "enroll") {
        NkChooseReaders();
        NkEnroll(tree);
    } else {
        NkSign(tree);
    }
    std::fflush(nullptr);
    std::exit(testing::Test::HasFailure() ? 1 : 0);
}

}  // namespace
