// A named container on the delivered configuration's key-folder reader, driven by an application linked only
// against the engine library: one process makes it and its keys (with the default header and with version 4 where
// the configuration asks for it), a fresh one signs with them, OpenSSL's GOST engine verifies the signature against
// the public key the first exported, and a third removes the container. The same road runs on the test reader's
// card, whose PIN the card's password-authenticated exchange protects.
#include <stdlib.h>
#include <sys/stat.h>
#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/asn1.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <support/lasterror.h>
#include <support/registry.h>

#include "capi_phases.h"
#include "pcscd_fixture.h"
#include "gost_engine.h"
#include "random/screen.h"
#include "reader_registry.h"
#include "cms/pfx.h"
#include "cms/simple_messages.h"
#include "cms/messages.h"
#include "zovivira/capi.h"
#include "zovivira/container_certificates.h"

namespace {

using KrBytes = std::vector<BYTE>;

constexpr char kKrPhase[] = "ZT_KEY_ROAD_PHASE";
constexpr char kKrMessage[] = "a message signed in one process and checked by another";
constexpr DWORD kKrEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
const DWORD kKrSpecs[] = {AT_SIGNATURE, AT_KEYEXCHANGE};
constexpr char kKrHeaderVersion[] = "\\config\\parameters\\DefaultLegacyHeaderVersion";

// One container per provider type, each with the digest it signs and the engine's name for that digest, and a
// GOST R 34.10-2012 256 one on a GOST R 34.10-2001 curve set, whose public key names its digest set too. A
// GOST R 34.10-2001 key signs silently: otherwise the user is warned in a window that such keys are retired.
struct KrCase {
    DWORD type;
    const char *name;
    ALG_ID digest;
    const char *peerDigest;
    DWORD signatureBytes;
    DWORD signFlags;
    const char *curveSet = nullptr;
};
const KrCase kKrCases[] = {
    {PROV_GOST_2001_DH, "e2e-2001", CALG_GR3411, "md_gost94", 64, CRYPT_SILENT},
    {PROV_GOST_2012_256, "e2e-256", CALG_GR3411_2012_256, "md_gost12_256", 64, 0},
    {PROV_GOST_2012_512, "e2e-512", CALG_GR3411_2012_512, "md_gost12_512", 128, 0},
    {PROV_GOST_2012_256, "e2e-256-2001-set", CALG_GR3411_2012_256, "md_gost12_256", 64, 0, "1.2.643.2.2.35.1"},
};
// The provider parameters that choose the curve set of the next signature and exchange key.

std::string KrContainer(const KrCase &c) { return std::string("\\\\.\\HDIMAGE\\") + c.name; }

// Where a phase leaves a key's public key or signature for the next.
std::string KrFile(const std::string &tree, const KrCase &c, DWORD spec, const char *kind) {
    return tree + "/" + c.name + "-" + std::to_string(spec) + kind;
}

void KrWrite(const std::string &path, const KrBytes &bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

KrBytes KrRead(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return KrBytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The key's SubjectPublicKeyInfo, DER.
KrBytes KrPublicKey(HCRYPTPROV provider, DWORD spec) {
    DWORD size = 0;
    if (!CryptExportPublicKeyInfo(provider, spec, kKrEncoding, nullptr, &size)) return {};
    KrBytes block(size);
    auto *info = reinterpret_cast<CERT_PUBLIC_KEY_INFO *>(block.data());
    if (!CryptExportPublicKeyInfo(provider, spec, kKrEncoding, info, &size)) return {};
    DWORD length = 0;
    if (!CryptEncodeObject(X509_ASN_ENCODING, X509_PUBLIC_KEY_INFO, info, nullptr, &length)) return {};
    KrBytes der(length);
    if (!CryptEncodeObject(X509_ASN_ENCODING, X509_PUBLIC_KEY_INFO, info, der.data(), &length)) return {};
    der.resize(length);
    return der;
}

// A new signature key in the provider's container, its public key written to the file for the later processes.
void KrMakeSignatureKey(HCRYPTPROV provider, const std::string &spkiFile) {
    HCRYPTKEY key = 0;
    ASSERT_TRUE(CryptGenKey(provider, AT_SIGNATURE, 0, &key)) << std::hex << GetLastError();
    EXPECT_TRUE(CryptDestroyKey(key));
    const KrBytes spki = KrPublicKey(provider, AT_SIGNATURE);
    ASSERT_FALSE(spki.empty()) << std::hex << GetLastError();
    KrWrite(spkiFile, spki);
}

KrBytes KrSign(HCRYPTPROV provider, ALG_ID digest, DWORD spec) {
    HCRYPTHASH hash = 0;
    EXPECT_TRUE(CryptCreateHash(provider, digest, 0, 0, &hash)) << std::hex << GetLastError();
    EXPECT_TRUE(CryptHashData(hash, reinterpret_cast<const BYTE *>(kKrMessage), sizeof kKrMessage - 1, 0));
    DWORD length = 0;
    EXPECT_TRUE(CryptSignHashA(hash, spec, nullptr, 0, nullptr, &length)) << std::hex << GetLastError();
    KrBytes signature(length);
    EXPECT_TRUE(CryptSignHashA(hash, spec, nullptr, 0, signature.data(), &length)) << std::hex << GetLastError();
    signature.resize(length);
    CryptDestroyHash(hash);
    return signature;
}

// OpenSSL's verdict on a signature in the engine's order (the reverse of the little-endian one made here).
bool KrPeerVerifies(const char *digestName, const KrBytes &spki, KrBytes signature,
                    const KrBytes &data = KrBytes(kKrMessage, kKrMessage + sizeof kKrMessage - 1)) {
    const unsigned char *at = spki.data();
    EVP_PKEY *key = d2i_PUBKEY(nullptr, &at, static_cast<long>(spki.size()));
    if (key == nullptr) return false;
    std::reverse(signature.begin(), signature.end());
    EVP_MD_CTX *context = EVP_MD_CTX_new();
    const EVP_MD *digest = EVP_get_digestbyname(digestName);
    const bool ok = digest != nullptr &&
                    EVP_DigestVerifyInit(context, nullptr, digest, zt::gost::testing::GostEngine(), key) == 1 &&
                    EVP_DigestVerify(context, signature.data(), signature.size(), data.data(), data.size()) == 1;
    EVP_MD_CTX_free(context);
    EVP_PKEY_free(key);
    return ok;
}

// The folders under the tree whose name starts with the container's.
std::vector<std::filesystem::path> KrContainerFolders(const std::string &tree) {
    std::vector<std::filesystem::path> found;
    for (const auto &entry : std::filesystem::recursive_directory_iterator(tree))
        if (entry.is_directory() && entry.path().filename().string().rfind("e2e", 0) == 0)
            found.push_back(entry.path());
    return found;
}

mode_t KrMode(const std::filesystem::path &path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

// The tag of a header's last element: a version-4 header ends in its signature ([1] BIT STRING), a version-2 one
// in its content MAC (OCTET STRING); 0 for what is no DER SEQUENCE.
BYTE KrHeaderTail(const KrBytes &der) {
    const unsigned char *at = der.data();
    long length = 0;
    int tag = 0, tagClass = 0;
    if (der.empty() || der[0] != 0x30 ||
        (ASN1_get_object(&at, &length, &tag, &tagClass, static_cast<long>(der.size())) & 0x80) != 0 ||
        at + length != der.data() + der.size())
        return 0;
    BYTE tail = 0;
    for (const unsigned char *end = at + length; at < end; at += length) {
        tail = *at;
        if ((ASN1_get_object(&at, &length, &tag, &tagClass, end - at) & 0x80) != 0) return 0;
    }
    return tail;
}

TEST(KeyRoad, ANamedContainerIsMadeSignedWithByAFreshProcessVerifiedByOpenSslAndRemoved) {
    const std::string phase = capi_phases::Current(kKrPhase);
    if (phase.empty()) {
        if (!zt::gost::testing::GostEngineAvailable()) {
            if (zt::gost::testing::PeersRequired()) FAIL() << "OpenSSL's GOST engine does not load";
            GTEST_SKIP() << "OpenSSL's GOST engine is not available";
        }
        // The default header, and version 4 where the configuration asks for it.
        for (const BYTE version : {2, 4}) {
            SCOPED_TRACE(testing::Message() << "header version " << int{version});
            const capi_phases::Tree tree("zt-key-road");
            ASSERT_FALSE(tree.path().empty());
            const std::string &base = tree.path();
            ASSERT_NO_FATAL_FAILURE(capi_phases::Run(base, kKrPhase, version == 4 ? "make-v4" : "make"));
            const std::vector<std::filesystem::path> folders = KrContainerFolders(base);
            ASSERT_EQ(folders.size(), std::size(kKrCases));
            for (const std::filesystem::path &folder : folders) {
                EXPECT_EQ(KrMode(folder), 0700u) << folder;
                size_t files = 0;
                for (const auto &entry : std::filesystem::directory_iterator(folder)) {
                    ++files;
                    EXPECT_EQ(KrMode(entry.path()), 0600u) << entry.path();
                }
                EXPECT_GT(files, 0u) << folder;
                EXPECT_EQ(KrHeaderTail(KrRead(folder / "header.key")), version == 4 ? 0x81 : 0x04) << folder;
            }
            ASSERT_NO_FATAL_FAILURE(capi_phases::Run(base, kKrPhase, "sign"));
            for (const KrCase &c : kKrCases) {
                const auto file = [&](DWORD spec, const char *kind) { return KrRead(KrFile(base, c, spec, kind)); };
                for (DWORD spec : kKrSpecs)
                    EXPECT_TRUE(KrPeerVerifies(c.peerDigest, file(spec, ".spki"), file(spec, ".sig")))
                        << c.name << " " << spec;
                // Each signature is bound to its own key.
                EXPECT_FALSE(KrPeerVerifies(c.peerDigest, file(AT_SIGNATURE, ".spki"), file(AT_KEYEXCHANGE, ".sig")))
                    << c.name;
            }
            ASSERT_NO_FATAL_FAILURE(capi_phases::Run(base, kKrPhase, "delete"));
            EXPECT_TRUE(KrContainerFolders(base).empty());
        }
        return;
    }
    if (phase == "make-v4") {
        ASSERT_EQ(support_registry_put_long(kKrHeaderVersion, 4), 0u);
    }
    const std::string tree = std::getenv("ZENTARO_BASE_DIR");
    for (const KrCase &c : kKrCases) {
        SCOPED_TRACE(c.name);
        const std::string container = KrContainer(c);
        HCRYPTPROV provider = 0;
        if (phase.rfind("make", 0) == 0) {
            // Silent: a new container made otherwise asks the user for its password, and a test has no window.
            ASSERT_TRUE(
                CryptAcquireContextA(&provider, container.c_str(), nullptr, c.type, CRYPT_NEWKEYSET | CRYPT_SILENT))
                << std::hex << GetLastError();
            for (DWORD spec : kKrSpecs) {
                if (c.curveSet != nullptr) {
                    ASSERT_TRUE(CryptSetProvParam(provider, spec == AT_SIGNATURE ? PP_SIGNATURE_OID : PP_DH_OID,
                                                  reinterpret_cast<const BYTE *>(c.curveSet), 0))
                        << spec << " " << std::hex << GetLastError();
                }
                HCRYPTKEY key = 0;
                ASSERT_TRUE(CryptGenKey(provider, spec, 0, &key)) << spec << " " << std::hex << GetLastError();
                EXPECT_TRUE(CryptDestroyKey(key));
                const KrBytes spki = KrPublicKey(provider, spec);
                ASSERT_FALSE(spki.empty()) << spec << " " << std::hex << GetLastError();
                if (c.curveSet != nullptr) {
                    const KrBytes digestSet = {0x06, 0x08, 0x2A, 0x85, 0x03, 0x07, 0x01, 0x01, 0x02, 0x02};
                    EXPECT_NE(std::search(spki.begin(), spki.end(), digestSet.begin(), digestSet.end()), spki.end())
                        << spec << ": the public key names its digest set";
                }
                KrWrite(KrFile(tree, c, spec, ".spki"), spki);
            }
            EXPECT_TRUE(CryptReleaseContext(provider, 0));
        } else if (phase == "sign") {
            ASSERT_TRUE(CryptAcquireContextA(&provider, container.c_str(), nullptr, c.type, c.signFlags))
                << std::hex << GetLastError();
            for (DWORD spec : kKrSpecs) {
                // A certificate made over the first export must match the key in every later process.
                EXPECT_EQ(KrPublicKey(provider, spec), KrRead(KrFile(tree, c, spec, ".spki"))) << spec;
                const KrBytes signature = KrSign(provider, c.digest, spec);
                EXPECT_EQ(signature.size(), c.signatureBytes);
                KrWrite(KrFile(tree, c, spec, ".sig"), signature);
            }
            EXPECT_TRUE(CryptReleaseContext(provider, 0));
        } else {
            EXPECT_TRUE(CryptAcquireContextA(&provider, container.c_str(), nullptr, c.type, CRYPT_DELETEKEYSET))
                << std::hex << GetLastError();
            EXPECT_FALSE(CryptAcquireContextA(&provider, container.c_str(), nullptr, c.type, 0));
            EXPECT_EQ(GetLastError(), DWORD{NTE_BAD_KEYSET});
        }
    }
    std::fflush(nullptr);
    std::exit(testing::Test::HasFailure() ? 1 : 0);
}

// A container on the test reader's card whose PIN is protected by the card's password-authenticated exchange, on
// a 256-bit and on a 512-bit parameter set: one process makes the key on the card, a fresh one gives the PIN with
// PP_SIGNATURE_PIN, which runs the exchange, and signs with the card's key (OpenSSL verifies), a further one runs a
// new exchange and signs again; a wrong PIN is the card's MAC mismatch, and a card whose counters ran out is
// refused before its first step. The card forgets its password point between processes, so each phase sets it as
// its owner would.
struct SpRoadCase {
    DWORD readerId;  // of the exchange's parameter set
    const char *set;
    DWORD type;
    ALG_ID digest;
    const char *peerDigest;
};
const SpRoadCase kSpRoadCases[] = {
    {4, "1.2.643.7.1.2.1.1.1", PROV_GOST_2012_256, CALG_GR3411_2012_256, "md_gost12_256"},
    {9, "1.2.643.7.1.2.1.2.1", PROV_GOST_2012_512, CALG_GR3411_2012_512, "md_gost12_512"},
};
constexpr char kSpRoadPhase[] = "ZT_SESPAKE_ROAD_PHASE";
constexpr char kSpRoadPin[] = "card-pin-7";
constexpr DWORD kSpKind = 0x20;
// The reader's flags as the carrier layer reads them (its header is not the application's): folders named by the
// container, a password for a new container, a functional carrier.
constexpr uint32_t kSpUniversalFlags = 0x01 | 0x02 | 0x04 | 0x08;

// The card of the phase: it makes keys and keeps them in a file of the tree; the container's PIN is a kind the
// card protects by the exchange (once the key exists), whose login the card asks for until the exchange ends.
test_reader::State *SpRoadCard(const std::string &tree, const SpRoadCase &c, bool making) {
    const std::string connect = "spk" + std::to_string(c.readerId);
    test_reader::State *state = test_reader::registry::StateOf(connect.c_str());
    if (state == nullptr) return nullptr;
    state->folder = tree + "/" + connect;
    std::filesystem::create_directories(state->folder);
    state->universalFlags = kSpUniversalFlags;
    state->fkcFlags = 0x02;  // the card makes keys
    state->card.store = state->folder + "/card.keys";
    state->passwordFlags = 0x22;
    state->passwordInfo[kSpKind] = {4, 16, 0};
    if (making) {
        state->neverDemandsLogin = true;
        state->passwordTypes[kSpKind] = 0x22;
        return state;
    }
    state->passwordTypes[kSpKind] = kSpKind | 3;
    state->sespakeIds = {c.readerId};
    state->logins[kSpKind] = {};
    const uint8_t salt[16] = {0x5A, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    if (!test_reader::registry::SetSespakePassword(connect.c_str(), kSpKind, c.readerId, kSpRoadPin, salt, 1))
        return nullptr;
    return state;
}

std::string SpRoadContainer(const SpRoadCase &c) {
    return "\\\\.\\TESTRDR_spk" + std::to_string(c.readerId) + "\\road";
}

TEST(KeyRoad, ACardPinProtectedByTheExchangeSignsThroughTheCryptoApi) {
    const std::string phase = capi_phases::Current(kSpRoadPhase);
    if (phase.empty()) {
        if (!zt::gost::testing::GostEngineAvailable()) {
            if (zt::gost::testing::PeersRequired()) FAIL() << "OpenSSL's GOST engine does not load";
            GTEST_SKIP() << "OpenSSL's GOST engine is not available";
        }
        const capi_phases::Tree tree("zt-sespake-road");
        ASSERT_FALSE(tree.path().empty());
        const std::string &base = tree.path();
        ASSERT_NO_FATAL_FAILURE(capi_phases::Run(base, kSpRoadPhase, "make"));
        for (const char *sign : {"sign", "sign-again"}) {
            ASSERT_NO_FATAL_FAILURE(capi_phases::Run(base, kSpRoadPhase, sign));
            for (const SpRoadCase &c : kSpRoadCases) {
                const std::string stem = base + "/spk" + std::to_string(c.readerId);
                EXPECT_TRUE(KrPeerVerifies(c.peerDigest, KrRead(stem + ".spki"), KrRead(stem + ".sig")))
                    << c.set << " " << sign;
            }
        }
        ASSERT_NO_FATAL_FAILURE(capi_phases::Run(base, kSpRoadPhase, "refuse"));
        return;
    }
    const std::string tree = std::getenv("ZENTARO_BASE_DIR");
    // The card's OpenSSL engine is loaded before the engine library's first call.
    ASSERT_TRUE(zt::gost::testing::GostEngineAvailable());
    ASSERT_EQ(test_reader::registry::RegisterReaders({"spk4", "spk9"}), 0u);
    for (const SpRoadCase &c : kSpRoadCases) {
        SCOPED_TRACE(c.set);
        test_reader::State *card = SpRoadCard(tree, c, phase == "make");
        ASSERT_NE(card, nullptr) << dlerror();
        const std::string stem = tree + "/spk" + std::to_string(c.readerId);
        HCRYPTPROV provider = 0;
        if (phase == "make") {
            ASSERT_TRUE(CryptAcquireContextA(&provider, SpRoadContainer(c).c_str(), nullptr, c.type,
                                             CRYPT_NEWKEYSET | CRYPT_SILENT))
                << std::hex << GetLastError();
            ASSERT_NO_FATAL_FAILURE(KrMakeSignatureKey(provider, stem + ".spki"));
            EXPECT_TRUE(CryptReleaseContext(provider, 0));
            continue;
        }
        ASSERT_TRUE(CryptAcquireContextA(&provider, SpRoadContainer(c).c_str(), nullptr, c.type, CRYPT_SILENT))
            << std::hex << GetLastError();
        if (phase == "refuse") {
            const auto pin = [&](const char *text) {
                return CryptSetProvParam(provider, PP_SIGNATURE_PIN, reinterpret_cast<const BYTE *>(text), 0)
                           ? DWORD{0}
                           : GetLastError();
            };
            const uint32_t tries = card->card.sespake[kSpKind].counters[0];
            EXPECT_EQ(pin("wrong-pin"), DWORD{SCARD_W_WRONG_CHV});
            EXPECT_EQ(card->card.sespakeFirstSteps, 1);
            EXPECT_EQ(card->card.sespake[kSpKind].counters[0], tries - 1);
            card->card.sespake[kSpKind].counters[0] = 0;
            card->card.sespakeFirstSteps = 0;
            EXPECT_EQ(pin(kSpRoadPin), DWORD{SCARD_W_CHV_BLOCKED});
            EXPECT_EQ(card->card.sespakeFirstSteps, 0) << "the card's first step ran on exhausted counters";
        } else {
            ASSERT_TRUE(CryptSetProvParam(provider, PP_SIGNATURE_PIN, reinterpret_cast<const BYTE *>(kSpRoadPin), 0))
                << std::hex << GetLastError();
            EXPECT_EQ(card->card.sespakeFirstSteps, 1) << "no exchange in this process";
            KrWrite(stem + ".sig", KrSign(provider, c.digest, AT_SIGNATURE));
            EXPECT_EQ(card->card.sespakeFirstSteps, 1) << "the signature ran a second exchange";
        }
        EXPECT_TRUE(CryptReleaseContext(provider, 0));
    }
    std::fflush(nullptr);
    std::exit(testing::Test::HasFailure() ? 1 : 0);
}

// RSA-2048, ECDSA P-256 and a stored AES-256 key in containers of the same reader: made in one process, signing
// and enciphering in a fresh one. The signatures are self-signed certificates over the public key the first
// process exported, which OpenSSL checks; the AES key enciphers as it did before it was stored.
struct FkCase {
    DWORD type;
    const char *name;
    DWORD spec;
    DWORD generation;
    const char *signatureOid;
};
const FkCase kFkCases[] = {
    {PROV_RSA_AES, "fk-rsa", AT_KEYEXCHANGE, 2048u << 16, "1.2.840.113549.1.1.11"},
    {PROV_EC_ECDSA_FULL, "fk-ecdsa", AT_SIGNATURE, 0, "1.2.840.10045.4.3.2"},
};
constexpr char kFkAes[] = "fk-aes";
constexpr DWORD kFkStoredSpec = 0x80000005u;
constexpr DWORD kFkStore = 0x800000FFu;
const BYTE kFkIv[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

std::string FkContainer(const char *name) { return std::string("\\\\.\\HDIMAGE\\") + name; }

// A self-signed certificate over the key's own public key, signed by the container's private key; a current one
// starts a day ago (a GOST key's usage ends some time after its certificate's start) and runs for a year.
KrBytes FkCertificate(HCRYPTPROV provider, const FkCase &c, bool current = false) {
    DWORD size = 0;
    if (!CryptExportPublicKeyInfo(provider, c.spec, kKrEncoding, nullptr, &size)) return {};
    KrBytes info(size);
    auto *publicKey = reinterpret_cast<CERT_PUBLIC_KEY_INFO *>(info.data());
    if (!CryptExportPublicKeyInfo(provider, c.spec, kKrEncoding, publicKey, &size)) return {};
    // CN=fk
    BYTE name[] = {0x30, 0x0D, 0x31, 0x0B, 0x30, 0x09, 0x06, 0x03, 0x55, 0x04, 0x03, 0x0C, 0x02, 'f', 'k'};
    BYTE serial[] = {0x01, 0x45};
    CERT_INFO cert{};
    cert.dwVersion = CERT_V3;
    cert.SerialNumber = {sizeof serial, serial};
    cert.SignatureAlgorithm = {const_cast<char *>(c.signatureOid), {0, nullptr}};
    cert.Issuer = cert.Subject = {sizeof name, name};
    cert.NotBefore = {0, 0x01D00000};
    cert.NotAfter = {0, 0x02000000};
    if (current) {
        constexpr uint64_t kDay = 864000000000ull;  // in 100 ns units
        const uint64_t now = (static_cast<uint64_t>(std::time(nullptr)) + 11644473600ull) * 10000000ull;
        const uint64_t start = now - kDay, end = now + 365 * kDay;
        cert.NotBefore = {static_cast<DWORD>(start), static_cast<DWORD>(start >> 32)};
        cert.NotAfter = {static_cast<DWORD>(end), static_cast<DWORD>(end >> 32)};
    }
    cert.SubjectPublicKeyInfo = *publicKey;
    CRYPT_ALGORITHM_IDENTIFIER signature{const_cast<char *>(c.signatureOid), {0, nullptr}};
    size = 0;
    if (!CryptSignAndEncodeCertificate(provider, c.spec, kKrEncoding, X509_CERT_TO_BE_SIGNED, &cert, &signature,
                                       nullptr, nullptr, &size))
        return {};
    KrBytes der(size);
    if (!CryptSignAndEncodeCertificate(provider, c.spec, kKrEncoding, X509_CERT_TO_BE_SIGNED, &cert, &signature,
                                       nullptr, der.data(), &size))
        return {};
    der.resize(size);
    return der;
}

bool FkPeerVerifies(const KrBytes &spki, const KrBytes &certificate) {
    const unsigned char *at = spki.data();
    EVP_PKEY *key = d2i_PUBKEY(nullptr, &at, static_cast<long>(spki.size()));
    at = certificate.data();
    X509 *cert = d2i_X509(nullptr, &at, static_cast<long>(certificate.size()));
    const bool ok = key != nullptr && cert != nullptr && X509_verify(cert, key) == 1;
    X509_free(cert);
    EVP_PKEY_free(key);
    return ok;
}

// The fixed text enciphered in CBC mode under the vector above.
KrBytes FkEncipher(HCRYPTKEY key) {
    EXPECT_TRUE(CryptSetKeyParam(key, KP_IV, kFkIv, 0)) << std::hex << GetLastError();
    KrBytes data(reinterpret_cast<const BYTE *>(kKrMessage), reinterpret_cast<const BYTE *>(kKrMessage) + 40);
    DWORD length = static_cast<DWORD>(data.size());
    data.resize(length + 16);
    EXPECT_TRUE(CryptEncrypt(key, 0, TRUE, 0, data.data(), &length, static_cast<DWORD>(data.size())))
        << std::hex << GetLastError();
    data.resize(length);
    return data;
}

// The first process's keys of the foreign road: each pair's container with its exported public key beside it, and
// the AES key's container with what the key enciphered before it was stored.
void FkMakeKeys(const std::string &tree) {
    for (const FkCase &c : kFkCases) {
        SCOPED_TRACE(c.name);
        HCRYPTPROV provider = 0;
        ASSERT_TRUE(CryptAcquireContextA(&provider, FkContainer(c.name).c_str(), nullptr, c.type,
                                         CRYPT_NEWKEYSET | CRYPT_SILENT))
            << std::hex << GetLastError();
        HCRYPTKEY key = 0;
        ASSERT_TRUE(CryptGenKey(provider, c.spec, c.generation, &key)) << std::hex << GetLastError();
        EXPECT_TRUE(CryptDestroyKey(key));
        KrWrite(tree + "/" + c.name + ".spki", KrPublicKey(provider, c.spec));
        EXPECT_TRUE(CryptReleaseContext(provider, 0));
    }
    HCRYPTPROV provider = 0;
    HCRYPTKEY key = 0;
    ASSERT_TRUE(CryptAcquireContextA(&provider, FkContainer(kFkAes).c_str(), nullptr, PROV_RSA_AES,
                                     CRYPT_NEWKEYSET | CRYPT_SILENT))
        << std::hex << GetLastError();
    ASSERT_TRUE(CryptGenKey(provider, CALG_AES_256, 0, &key)) << std::hex << GetLastError();
    KrWrite(tree + "/" + kFkAes + ".enc", FkEncipher(key));
    const DWORD spec = kFkStoredSpec;
    EXPECT_TRUE(CryptSetKeyParam(key, kFkStore, reinterpret_cast<const BYTE *>(&spec), 0))
        << std::hex << GetLastError();
    EXPECT_TRUE(CryptDestroyKey(key));
    EXPECT_TRUE(CryptReleaseContext(provider, 0));
}

TEST(KeyRoad, ForeignKeysAreWrittenInTheExportableFormatAndServeAFreshProcess) {
    const std::string phase = capi_phases::Current(kKrPhase);
    if (phase.empty()) {
        const capi_phases::Tree tree("zt-foreign-road");
        ASSERT_FALSE(tree.path().empty());
        const std::string &base = tree.path();
        [&] {
            ASSERT_NO_FATAL_FAILURE(capi_phases::Run(base, kKrPhase, "make"));
            ASSERT_NO_FATAL_FAILURE(capi_phases::Run(base, kKrPhase, "sign"));
            for (const FkCase &c : kFkCases)
                EXPECT_TRUE(FkPeerVerifies(KrRead(base + "/" + c.name + ".spki"), KrRead(base + "/" + c.name + ".cer")))
                    << c.name;
            EXPECT_FALSE(FkPeerVerifies(KrRead(base + "/fk-rsa.spki"), KrRead(base + "/fk-ecdsa.cer")));
        }();
        return;
    }
    const std::string tree = std::getenv("ZENTARO_BASE_DIR");
    if (phase == "make") {
        FkMakeKeys(tree);
        std::fflush(nullptr);
        std::exit(testing::Test::HasFailure() ? 1 : 0);
    }
    for (const FkCase &c : kFkCases) {
        SCOPED_TRACE(c.name);
        HCRYPTPROV provider = 0;
        ASSERT_TRUE(CryptAcquireContextA(&provider, FkContainer(c.name).c_str(), nullptr, c.type, CRYPT_SILENT))
            << std::hex << GetLastError();
        EXPECT_EQ(KrPublicKey(provider, c.spec), KrRead(tree + "/" + c.name + ".spki"));
        const KrBytes certificate = FkCertificate(provider, c);
        EXPECT_FALSE(certificate.empty()) << std::hex << GetLastError();
        KrWrite(tree + "/" + c.name + ".cer", certificate);
        EXPECT_TRUE(CryptReleaseContext(provider, 0));
    }
    HCRYPTPROV provider = 0;
    HCRYPTKEY key = 0;
    ASSERT_TRUE(CryptAcquireContextA(&provider, FkContainer(kFkAes).c_str(), nullptr, PROV_RSA_AES, CRYPT_SILENT))
        << std::hex << GetLastError();
    ASSERT_TRUE(CryptGetUserKey(provider, kFkStoredSpec, &key)) << std::hex << GetLastError();
    EXPECT_EQ(FkEncipher(key), KrRead(tree + "/" + kFkAes + ".enc"));
    EXPECT_TRUE(CryptDestroyKey(key));
    EXPECT_TRUE(CryptReleaseContext(provider, 0));
    std::fflush(nullptr);
    std::exit(testing::Test::HasFailure() ? 1 : 0);
}

// RSA and P-256 keys of PKCS#12 files that OpenSSL made, imported into containers by one process and reopened
// through their certificates by a fresh one: what the key signs verifies under the file's certificate.
const FkCase kFkPfxCases[] = {
    {0, "fk-pfx-rsa", 0, 0, "1.2.840.113549.1.1.11"},
    {0, "fk-pfx-p256", 0, 0, "1.2.840.10045.4.3.2"},
};
const char *const kFkPfxKeys[] = {"rsa:2048", "ec -pkeyopt ec_paramgen_curve:P-256"};

bool FkShell(const std::string &command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

KrBytes FkCertificatePublicKey(const KrBytes &certificate) {
    const unsigned char *at = certificate.data();
    X509 *cert = d2i_X509(nullptr, &at, static_cast<long>(certificate.size()));
    KrBytes spki;
    if (cert != nullptr) {
        unsigned char *out = nullptr;
        const int length = i2d_PUBKEY(X509_get0_pubkey(cert), &out);
        if (length > 0) spki.assign(out, out + length);
        OPENSSL_free(out);
    }
    X509_free(cert);
    return spki;
}

// Keys, certificates and PKCS#12 files that OpenSSL makes: NAME.pem, NAME.crt and NAME.p12 under the tree.
void FkMakePfxFiles(const std::string &tree) {
    for (size_t i = 0; i < std::size(kFkPfxCases); ++i) {
        const std::string stem = tree + "/" + kFkPfxCases[i].name;
        ASSERT_TRUE(FkShell("openssl req -x509 -newkey " + std::string(kFkPfxKeys[i]) + " -nodes -keyout " + stem +
                            ".pem -out " + stem + ".crt -subj /CN=fk-pfx -days 30"));
        ASSERT_TRUE(FkShell("openssl pkcs12 -export -inkey " + stem + ".pem -in " + stem + ".crt -name " +
                            kFkPfxCases[i].name + " -passout pass:fixture -out " + stem + ".p12"));
    }
}

// Imports each PKCS#12 file into a container; beside it the certificate (NAME.der), the container's name
// (NAME.prov) and its provider type and key spec (NAME.type).
void FkImportPfxFiles(const std::string &tree) {
    for (const FkCase &c : kFkPfxCases) {
        SCOPED_TRACE(c.name);
        const std::string stem = tree + "/" + c.name;
        KrBytes file = KrRead(stem + ".p12");
        CRYPT_DATA_BLOB blob{static_cast<DWORD>(file.size()), file.data()};
        HCERTSTORE store = PFXImportCertStore(&blob, L"fixture", CRYPT_EXPORTABLE | PKCS12_IMPORT_SILENT);
        ASSERT_NE(store, nullptr) << std::hex << GetLastError();
        PCCERT_CONTEXT cert = CertEnumCertificatesInStore(store, nullptr);
        ASSERT_NE(cert, nullptr);
        DWORD size = 0;
        ASSERT_TRUE(CertGetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size));
        KrBytes info(size);
        ASSERT_TRUE(CertGetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, info.data(), &size));
        const auto *prov = reinterpret_cast<const CRYPT_KEY_PROV_INFO *>(info.data());
        const std::wstring container = prov->pwszContainerName;
        KrWrite(stem + ".der", KrBytes(cert->pbCertEncoded, cert->pbCertEncoded + cert->cbCertEncoded));
        KrWrite(stem + ".prov", KrBytes(reinterpret_cast<const BYTE *>(container.c_str()),
                                        reinterpret_cast<const BYTE *>(container.c_str() + container.size())));
        KrWrite(stem + ".type", {static_cast<BYTE>(prov->dwProvType), static_cast<BYTE>(prov->dwKeySpec)});
        CertFreeCertificateContext(cert);
        CertCloseStore(store, 0);
    }
}

TEST(KeyRoad, KeysImportedFromPkcs12FilesPersistAndAreReopenedByTheirCertificates) {
    const std::string phase = capi_phases::Current(kKrPhase);
    if (phase.empty()) {
        const capi_phases::Tree tree("zt-pfx-road");
        ASSERT_FALSE(tree.path().empty());
        const std::string &base = tree.path();
        [&] {
            if (!FkShell("openssl version")) {
                if (zt::gost::testing::PeersRequired()) FAIL() << "the openssl program does not run";
                GTEST_SKIP() << "no openssl program";
            }
            ASSERT_NO_FATAL_FAILURE(FkMakePfxFiles(base));
            ASSERT_NO_FATAL_FAILURE(capi_phases::Run(base, kKrPhase, "make"));
            ASSERT_NO_FATAL_FAILURE(capi_phases::Run(base, kKrPhase, "sign"));
            for (const FkCase &c : kFkPfxCases) {
                const std::string stem = base + "/" + c.name;
                EXPECT_TRUE(FkPeerVerifies(FkCertificatePublicKey(KrRead(stem + ".der")), KrRead(stem + ".cer")))
                    << c.name;
            }
        }();
        return;
    }
    const std::string tree = std::getenv("ZENTARO_BASE_DIR");
    if (phase == "make") {
        FkImportPfxFiles(tree);
        std::fflush(nullptr);
        std::exit(testing::Test::HasFailure() ? 1 : 0);
    }
    for (const FkCase &c : kFkPfxCases) {
        SCOPED_TRACE(c.name);
        const std::string stem = tree + "/" + c.name;
        // A fresh process knows only the certificate and where its key lives.
        const KrBytes der = KrRead(stem + ".der"), name = KrRead(stem + ".prov"), type = KrRead(stem + ".type");
        ASSERT_EQ(type.size(), 2u);
        std::wstring container(name.size() / sizeof(wchar_t), L'\0');
        std::memcpy(container.data(), name.data(), name.size());
        PCCERT_CONTEXT cert = CertCreateCertificateContext(kKrEncoding, der.data(), static_cast<DWORD>(der.size()));
        ASSERT_NE(cert, nullptr);
        CRYPT_KEY_PROV_INFO prov{container.data(), nullptr, type[0], 0, 0, nullptr, type[1]};
        ASSERT_TRUE(CertSetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, 0, &prov));
        HCRYPTPROV provider = 0;
        DWORD spec = 0;
        BOOL release = FALSE;
        ASSERT_TRUE(
            CryptAcquireCertificatePrivateKey(cert, CRYPT_ACQUIRE_SILENT_FLAG, nullptr, &provider, &spec, &release))
            << std::hex << GetLastError();
        const FkCase signing{type[0], c.name, spec, 0, c.signatureOid};
        const KrBytes signed_ = FkCertificate(provider, signing);
        EXPECT_FALSE(signed_.empty()) << std::hex << GetLastError();
        KrWrite(stem + ".cer", signed_);
        if (release) CryptReleaseContext(provider, 0);
        CertFreeCertificateContext(cert);
    }
    std::fflush(nullptr);
    std::exit(testing::Test::HasFailure() ? 1 : 0);
}

// ---- PKCS#12 files both ways --------------------------------------------------------------------------------------

// Where each row's file comes from, and what its import gives in a fresh process: the key in a new container, with
// the certificate's public key, signing what OpenSSL verifies; or the refusal's code, which has a message text.
enum class PrSource {
    Engine,  // the engine's export of a certificate whose key-provider information names the container
    EngineKeyContext,  // the same with only a key context on the certificate
    OpenSsl,  // openssl pkcs12 -export with the row's arguments
};

struct PrRow {
    const char *name;
    PrSource source;
    long forceTc26;  // the export's setting (engine rows)
    const char *opensslArgs;  // OpenSSL rows: protection arguments of openssl pkcs12 -export
    const KrCase *key;  // provider type, digests and signature size of the key
    DWORD spec;
    const wchar_t *password;  // given to the import; the files are made under "fixture"
    DWORD importError;  // 0: the key comes back and signs
};

const KrCase kPr256{PROV_GOST_2012_256, "", CALG_GR3411_2012_256, "md_gost12_256", 64, 0};
const KrCase kPr512{PROV_GOST_2012_512, "", CALG_GR3411_2012_512, "md_gost12_512", 128, 0};
constexpr char kPrGost89[] = "-keypbe gost89 -certpbe gost89 -macalg md_gost12_256";

// The engine's keys are made on the provider's default curve sets (for 256 bits a GOST R 34.10-2001 one, whose
// parameters must name their digest set). OpenSSL's GOST protection of a key: PBES2 1.2.840.113549.1.5.13 with PBKDF2 1.2.840.113549.1.5.12 (HMAC GOST
// R 34.11-2012 512, 1.2.643.7.1.1.4.2) and GOST 28147-89 1.2.643.2.2.21; its default is PBES2 with AES-256-CBC
// 2.16.840.1.101.3.4.1.42, which the engine does not take for a GOST key.
const PrRow kPrRows[] = {
    {"pr-default", PrSource::Engine, 0, nullptr, &kPr256, AT_KEYEXCHANGE, L"fixture", 0},
    {"pr-default-512", PrSource::Engine, 0, nullptr, &kPr512, AT_SIGNATURE, L"fixture", 0},
    {"pr-tc26", PrSource::Engine, 1, nullptr, &kPr256, AT_KEYEXCHANGE, L"fixture", 0},
    {"pr-tc26-512", PrSource::Engine, 1, nullptr, &kPr512, AT_SIGNATURE, L"fixture", 0},
    {"pr-key-context", PrSource::EngineKeyContext, 1, nullptr, &kPr256, AT_SIGNATURE, L"fixture", 0},
    {"pr-openssl-gost89", PrSource::OpenSsl, 0, kPrGost89, &kPr256, AT_KEYEXCHANGE, L"fixture", 0},
    {"pr-openssl-wrong-password", PrSource::OpenSsl, 0, kPrGost89, &kPr256, AT_KEYEXCHANGE, L"other",
     ERROR_INVALID_PASSWORD},
    {"pr-openssl-aes", PrSource::OpenSsl, 0, "", &kPr256, AT_KEYEXCHANGE, L"fixture", NTE_BAD_ALGID},
};

std::string PrStem(const std::string &tree, const PrRow &row) { return tree + "/" + row.name; }

// The configuration under the tree that loads OpenSSL's GOST engine for PrOpenSsl.
void PrGostConfig(const std::string &tree) {
    std::ofstream(tree + "/gost.cnf") << "openssl_conf = d\n[d]\nengines = e\n[e]\ngost = g\n[g]\n"
                                         "engine_id = gost\ndefault_algorithms = ALL\n";
}

// OpenSSL with the GOST engine, configured for the child only.
bool PrOpenSsl(const std::string &tree, const std::string &arguments) {
    return FkShell("OPENSSL_CONF=" + tree + "/gost.cnf openssl " + arguments);
}

// The message text of a code, as an application shows it.
std::string PrMessage(DWORD code) {
    char text[512] = {};
    const DWORD length = CSP_FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
                                            0, text, sizeof text, nullptr);
    return std::string(text, std::min<size_t>(length, sizeof text));
}

// The export process of an engine row: a new container and key, its self-signed certificate bound to it, the
// PFX of that store (NAME.p12, NAME.der); the container is then removed, so that only the file holds the key.
void PrExport(const std::string &tree, const PrRow &row) {
    ASSERT_EQ(support_registry_put_long("\\config\\Parameters\\forceTC26PFX", row.forceTc26), 0u);
    const std::string container = std::string("\\\\.\\HDIMAGE\\") + row.name;
    HCRYPTPROV provider = 0;
    ASSERT_TRUE(
        CryptAcquireContextA(&provider, container.c_str(), nullptr, row.key->type, CRYPT_NEWKEYSET | CRYPT_SILENT))
        << std::hex << GetLastError();
    HCRYPTKEY key = 0;
    ASSERT_TRUE(CryptGenKey(provider, row.spec, CRYPT_EXPORTABLE, &key)) << std::hex << GetLastError();
    CryptDestroyKey(key);
    const char *signatureOid = row.key->type == PROV_GOST_2012_256 ? "1.2.643.7.1.1.3.2" : "1.2.643.7.1.1.3.3";
    const KrBytes der = FkCertificate(provider, {row.key->type, row.name, row.spec, 0, signatureOid}, true);
    ASSERT_FALSE(der.empty()) << std::hex << GetLastError();
    KrWrite(PrStem(tree, row) + ".der", der);

    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    PCCERT_CONTEXT cert = nullptr;
    ASSERT_TRUE(CertAddEncodedCertificateToStore(store, kKrEncoding, der.data(), static_cast<DWORD>(der.size()),
                                                 CERT_STORE_ADD_ALWAYS, &cert));
    std::wstring name(container.begin(), container.end());
    if (row.source == PrSource::Engine) {
        CRYPT_KEY_PROV_INFO info{name.data(), nullptr, row.key->type, 0, 0, nullptr, row.spec};
        ASSERT_TRUE(CertSetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, 0, &info));
    } else {
        ASSERT_TRUE(CryptContextAddRef(provider, nullptr, 0));
        CERT_KEY_CONTEXT context{sizeof context, {provider}, row.spec};
        ASSERT_TRUE(CertSetCertificateContextProperty(cert, CERT_KEY_CONTEXT_PROP_ID, 0, &context));
    }
    CRYPT_DATA_BLOB blob{0, nullptr};
    ASSERT_TRUE(PFXExportCertStore(store, &blob, L"fixture", EXPORT_PRIVATE_KEYS)) << std::hex << GetLastError();
    KrBytes file(blob.cbData);
    blob.pbData = file.data();
    ASSERT_TRUE(PFXExportCertStore(store, &blob, L"fixture", EXPORT_PRIVATE_KEYS)) << std::hex << GetLastError();
    file.resize(blob.cbData);
    KrWrite(PrStem(tree, row) + ".p12", file);
    CertFreeCertificateContext(cert);
    CertCloseStore(store, 0);
    EXPECT_TRUE(CryptReleaseContext(provider, 0));
    EXPECT_TRUE(CryptAcquireContextA(&provider, container.c_str(), nullptr, row.key->type, CRYPT_DELETEKEYSET))
        << std::hex << GetLastError();
}

// The import process: the PFX into a new memory store and a new container; the certificate's key signs the
// message (NAME.sig, the certificate as NAME.der) with the certificate's public key. A refused file leaves its
// code's message text in NAME.text.
void PrImport(const std::string &tree, const PrRow &row) {
    KrBytes file = KrRead(PrStem(tree, row) + ".p12");
    ASSERT_FALSE(file.empty());
    CRYPT_DATA_BLOB blob{static_cast<DWORD>(file.size()), file.data()};
    HCERTSTORE store = PFXImportCertStore(&blob, row.password, PKCS12_IMPORT_SILENT);
    if (row.importError != 0) {
        EXPECT_EQ(store, nullptr);
        const DWORD code = GetLastError();
        EXPECT_EQ(code, row.importError) << std::hex << code;
        const std::string text = PrMessage(code);
        KrWrite(PrStem(tree, row) + ".text", KrBytes(text.begin(), text.end()));
        return;
    }
    ASSERT_NE(store, nullptr) << std::hex << GetLastError();
    PCCERT_CONTEXT cert = CertEnumCertificatesInStore(store, nullptr);
    ASSERT_NE(cert, nullptr);
    HCRYPTPROV provider = 0;
    DWORD spec = 0;
    BOOL release = FALSE;
    ASSERT_TRUE(CryptAcquireCertificatePrivateKey(cert, CRYPT_ACQUIRE_SILENT_FLAG | CRYPT_ACQUIRE_USE_PROV_INFO_FLAG,
                                                  nullptr, &provider, &spec, &release))
        << std::hex << GetLastError();
    EXPECT_EQ(spec, row.spec);
    // The key of the new container is the certificate's.
    DWORD size = 0;
    ASSERT_TRUE(CryptExportPublicKeyInfo(provider, spec, kKrEncoding, nullptr, &size)) << std::hex << GetLastError();
    KrBytes info(size);
    auto *publicKey = reinterpret_cast<CERT_PUBLIC_KEY_INFO *>(info.data());
    ASSERT_TRUE(CryptExportPublicKeyInfo(provider, spec, kKrEncoding, publicKey, &size));
    const CRYPT_BIT_BLOB &ours = publicKey->PublicKey, &theirs = cert->pCertInfo->SubjectPublicKeyInfo.PublicKey;
    EXPECT_EQ(KrBytes(ours.pbData, ours.pbData + ours.cbData), KrBytes(theirs.pbData, theirs.pbData + theirs.cbData));
    const KrBytes signature = KrSign(provider, row.key->digest, spec);
    EXPECT_EQ(signature.size(), row.key->signatureBytes);
    KrWrite(PrStem(tree, row) + ".sig", signature);
    KrWrite(PrStem(tree, row) + ".der", KrBytes(cert->pbCertEncoded, cert->pbCertEncoded + cert->cbCertEncoded));
    if (release) CryptReleaseContext(provider, 0);
    CertFreeCertificateContext(cert);
    CertCloseStore(store, 0);
}

// OpenSSL's GOST engine reads the key of an engine file made with forceTC26PFX: it is the certificate's.
void PrOpenSslReads(const std::string &tree, const PrRow &row) {
    const std::string stem = PrStem(tree, row);
    ASSERT_TRUE(
        PrOpenSsl(tree, "pkcs12 -in " + stem + ".p12 -passin pass:fixture -nocerts -noenc -out " + stem + "-key.pem"))
        << row.name;
    ASSERT_TRUE(PrOpenSsl(tree, "pkey -in " + stem + "-key.pem -pubout -outform DER -out " + stem + "-key.spki"));
    const KrBytes theirs = KrRead(stem + "-key.spki"), certificate = FkCertificatePublicKey(KrRead(stem + ".der"));
    const unsigned char *at = theirs.data();
    EVP_PKEY *read = d2i_PUBKEY(nullptr, &at, static_cast<long>(theirs.size()));
    at = certificate.data();
    EVP_PKEY *certified = d2i_PUBKEY(nullptr, &at, static_cast<long>(certificate.size()));
    EXPECT_TRUE(read != nullptr && certified != nullptr && EVP_PKEY_eq(read, certified) == 1) << row.name;
    EVP_PKEY_free(read);
    EVP_PKEY_free(certified);
}

// OpenSSL's file of a row: a GOST key and its self-signed certificate, protected as the row says.
void PrOpenSslFile(const std::string &tree, const PrRow &row) {
    const std::string stem = PrStem(tree, row);
    const char *algorithm = row.key->type == PROV_GOST_2012_256 ? "gost2012_256" : "gost2012_512";
    ASSERT_TRUE(PrOpenSsl(tree, "req -x509 -newkey " + std::string(algorithm) + " -pkeyopt paramset:A -nodes -keyout " +
                                    stem + ".pem -out " + stem + ".crt -subj /CN=" + row.name + " -days 30"));
    ASSERT_TRUE(PrOpenSsl(tree, "pkcs12 -export " + std::string(row.opensslArgs) + " -inkey " + stem + ".pem -in " +
                                    stem + ".crt -name " + row.name + " -passout pass:fixture -out " + stem + ".p12"));
}

TEST(KeyRoad, PfxFilesGoRoundBetweenTheEngineAndOpenSsl) {
    const std::string phase = capi_phases::Current(kKrPhase);
    if (phase.empty()) {
        if (!zt::gost::testing::GostEngineAvailable()) {
            if (zt::gost::testing::PeersRequired()) FAIL() << "OpenSSL's GOST engine does not load";
            GTEST_SKIP() << "OpenSSL's GOST engine is not available";
        }
        const capi_phases::Tree tree("zt-pfx-round");
        ASSERT_FALSE(tree.path().empty());
        const std::string &base = tree.path();
        PrGostConfig(base);
        for (const PrRow &row : kPrRows) {
            SCOPED_TRACE(row.name);
            const std::string index = std::to_string(&row - kPrRows);
            if (row.source == PrSource::OpenSsl) {
                ASSERT_NO_FATAL_FAILURE(PrOpenSslFile(base, row));
            } else {
                capi_phases::Run(base, kKrPhase, ("pfx-export:" + index).c_str());
                if (row.forceTc26 != 0) PrOpenSslReads(base, row);
            }
            capi_phases::Run(base, kKrPhase, ("pfx-import:" + index).c_str());
            const std::string stem = PrStem(base, row);
            if (row.importError != 0) {
                const KrBytes text = KrRead(stem + ".text");
                EXPECT_FALSE(text.empty());
                EXPECT_EQ(std::string(text.begin(), text.end()).find("Bad key"), std::string::npos);
                continue;
            }
            EXPECT_TRUE(KrPeerVerifies(row.key->peerDigest, FkCertificatePublicKey(KrRead(stem + ".der")),
                                       KrRead(stem + ".sig")));
        }
        return;
    }
    const std::string tree = std::getenv("ZENTARO_BASE_DIR");
    const size_t colon = phase.find(':');
    const PrRow &row = kPrRows[std::stoul(phase.substr(colon + 1))];
    if (phase.rfind("pfx-export", 0) == 0) {
        PrExport(tree, row);
    } else {
        PrImport(tree, row);
    }
    std::fflush(nullptr);
    std::exit(testing::Test::HasFailure() ? 1 : 0);
}

// ---- The exportable key files read by independent tools ----------------------------------------------------------

// What a command printed on its standard output, whether it succeeded or not.
std::string FkOutput(const std::string &command) {
    std::string out;
    FILE *pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return out;
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
    pclose(pipe);
    return out;
}

KrBytes FkFromHex(const std::string &hex) {
    KrBytes bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<BYTE>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

// The independent reader's key lines ("rsa HEX", "ec CURVE HEX", "secret HEX") of each key-file set of the
// containers under the tree, keyed by the first word.
struct FkRecovered {
    std::vector<std::string> rsa, ec, secret;
};

EVP_PKEY *FkPrivateKey(const std::string &hex) {
    const KrBytes der = FkFromHex(hex);
    const unsigned char *at = der.data();
    return d2i_AutoPrivateKey(nullptr, &at, static_cast<long>(der.size()));
}

EVP_PKEY *FkPemKey(const std::string &path) {
    EVP_PKEY *key = nullptr;
    if (FILE *file = std::fopen(path.c_str(), "r")) {
        key = PEM_read_PrivateKey(file, nullptr, nullptr, nullptr);
        std::fclose(file);
    }
    return key;
}

// DER of a private key (the key's own form: PKCS#1 for RSA, SEC 1 for EC).
KrBytes FkPrivateDer(EVP_PKEY *key) {
    unsigned char *out = nullptr;
    const int length = key != nullptr ? i2d_PrivateKey(key, &out) : 0;
    KrBytes der(out, out + std::max(length, 0));
    OPENSSL_free(out);
    return der;
}

// OpenSSL's AES-256-CBC decryption of what the stored key enciphered under the fixed vector.
std::string FkPeerDecrypts(const KrBytes &key, const KrBytes &enciphered) {
    if (key.size() != 32) return {};
    EVP_CIPHER_CTX *context = EVP_CIPHER_CTX_new();
    std::string plain(enciphered.size(), '\0');
    int first = 0, last = 0;
    auto *out = reinterpret_cast<unsigned char *>(plain.data());
    const bool ok =
        EVP_DecryptInit_ex(context, EVP_aes_256_cbc(), nullptr, key.data(), kFkIv) == 1 &&
        EVP_DecryptUpdate(context, out, &first, enciphered.data(), static_cast<int>(enciphered.size())) == 1 &&
        EVP_DecryptFinal_ex(context, out + first, &last) == 1;
    EVP_CIPHER_CTX_free(context);
    plain.resize(ok ? static_cast<size_t>(first + last) : 0);
    return plain;
}

// The key files the engine writes for RSA, ECDSA and AES keys are what RFC 5652 and PKCS #15 describe: OpenSSL's
// CMS parser prints the key file, and a reader written apart with python3-cryptography (PBKDF2, AES key unwrap,
// AES-256-CBC, HMAC-SHA-256, AES-CMAC) checks both files and recovers every key. The RSA and P-256 keys OpenSSL made
// and the engine imported come back as OpenSSL made them, the engine's own pairs match the public keys it exports,
// and OpenSSL decrypts under the recovered AES key what the stored key enciphered.
TEST(KeyRoad, ExportableKeyFilesAreReadBackByIndependentTools) {
    const std::string phase = capi_phases::Current(kKrPhase);
    if (phase == "make") {
        const std::string tree = std::getenv("ZENTARO_BASE_DIR");
        FkMakeKeys(tree);
        FkImportPfxFiles(tree);
        std::fflush(nullptr);
        std::exit(testing::Test::HasFailure() ? 1 : 0);
    }
    if (!FkShell("python3 -c 'import cryptography'") || !FkShell("openssl version")) {
        if (zt::gost::testing::PeersRequired()) FAIL() << "python3-cryptography or the openssl program is missing";
        GTEST_SKIP() << "python3-cryptography or the openssl program is missing";
    }
    const capi_phases::Tree tree("zt-exportable-peers");
    ASSERT_FALSE(tree.path().empty());
    const std::string &base = tree.path();
    ASSERT_NO_FATAL_FAILURE(FkMakePfxFiles(base));
    ASSERT_NO_FATAL_FAILURE(capi_phases::Run(base, kKrPhase, "make"));
    std::string folders;
    size_t containers = 0;
    for (const auto &entry : std::filesystem::recursive_directory_iterator(base)) {
        if (entry.path().filename() != "primary.key") continue;
        ++containers;
        const std::string folder = entry.path().parent_path().string();
        folders += " " + folder;
        SCOPED_TRACE(folder);
        // CMS carries an AuthenticatedData in a ContentInfo of type id-ct-authData; the key file is its content.
        const KrBytes key = KrRead(folder + "/primary.key");
        ASSERT_LT(key.size(), 0x10000u);
        const BYTE type[] = {0x06, 0x0B, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x10, 0x01, 0x02};
        const size_t outer = sizeof type + 4 + key.size();
        KrBytes wrapped = {0x30, 0x82, static_cast<BYTE>(outer >> 8), static_cast<BYTE>(outer)};
        wrapped.insert(wrapped.end(), std::begin(type), std::end(type));
        wrapped.insert(wrapped.end(), {0xA0, 0x82, static_cast<BYTE>(key.size() >> 8), static_cast<BYTE>(key.size())});
        wrapped.insert(wrapped.end(), key.begin(), key.end());
        KrWrite(base + "/content-info.der", wrapped);
        const std::string printed =
            FkOutput("openssl cms -cmsout -print -inform DER -in " + base + "/content-info.der");
        for (const char *field : {"d.authenticatedData", "kekri", "hmacWithSHA256", "sha256", "messageDigest"})
            EXPECT_NE(printed.find(field), std::string::npos) << field << "\n" << printed;
        for (const char *file : {"/header.key", "/masks.key", "/name.key"})
            EXPECT_TRUE(FkShell("openssl asn1parse -inform DER -in " + folder + file)) << file;
    }
    // One run of the reader over every folder: each is checked before its keys are given.
    FkRecovered recovered;
    std::istringstream lines(FkOutput(std::string("python3 ") + ZT_EXPORTABLE_READER + folders));
    size_t read = 0;
    for (std::string line; std::getline(lines, line);) {
        const std::string kind = line.substr(0, line.find(' '));
        const std::string value = line.substr(line.find_last_of(' ') + 1);
        if (kind == "folder") {
            ++read;
            for (const char *checked : {"masks cmac-ok", "digest ok", "mac ok 40"}) {
                std::getline(lines, line);
                EXPECT_EQ(line, checked) << value;
            }
        }
        if (kind == "rsa") recovered.rsa.push_back(value);
        if (kind == "ec") recovered.ec.push_back(value);
        if (kind == "secret") recovered.secret.push_back(value);
    }
    EXPECT_EQ(read, containers);
    EXPECT_EQ(containers, std::size(kFkCases) + std::size(kFkPfxCases) + 1);
    // Each key recovered matches one of the keys it must be, and every one of those is found.
    const auto found = [](const std::vector<std::string> &keys, EVP_PKEY *expected, bool wholeKey) {
        bool match = false;
        for (const std::string &hex : keys) {
            EVP_PKEY *key = FkPrivateKey(hex);
            match = match || (key != nullptr && EVP_PKEY_eq(key, expected) == 1 &&
                              (!wholeKey || FkPrivateDer(key) == FkPrivateDer(expected)));
            EVP_PKEY_free(key);
        }
        EVP_PKEY_free(expected);
        return match;
    };
    EXPECT_EQ(recovered.rsa.size(), 2u);
    EXPECT_EQ(recovered.ec.size(), 2u);
    for (const FkCase &c : kFkPfxCases) {
        EVP_PKEY *made = FkPemKey(base + "/" + c.name + ".pem");
        ASSERT_NE(made, nullptr) << c.name;
        EXPECT_TRUE(found(EVP_PKEY_get_base_id(made) == EVP_PKEY_RSA ? recovered.rsa : recovered.ec, made, true))
            << c.name;
    }
    for (const FkCase &c : kFkCases) {
        const KrBytes spki = KrRead(base + "/" + c.name + ".spki");
        const unsigned char *at = spki.data();
        EVP_PKEY *exported = d2i_PUBKEY(nullptr, &at, static_cast<long>(spki.size()));
        ASSERT_NE(exported, nullptr) << c.name;
        EXPECT_TRUE(found(c.type == PROV_RSA_AES ? recovered.rsa : recovered.ec, exported, false)) << c.name;
    }
    ASSERT_EQ(recovered.secret.size(), 1u);
    EXPECT_EQ(FkPeerDecrypts(FkFromHex(recovered.secret[0]), KrRead(base + "/" + kFkAes + ".enc")),
              std::string(kKrMessage, 40));
}

// ---- Containers on the simple cards behind pcscd -----------------------------------------------------------------

// A card of a simple family in the simulator, reached through the real PC/SC stack: one process makes a container
// and its signature key with the PIN given through the provider, a fresh one signs with it (OpenSSL verifies against
// the public key the first exported), a third deletes it, and the simulator's file tree shows where the files were
// and what a delete leaves. The installation registers each module for its cards' ATR, unless the delivered
// configuration does.
struct ScRoadCase {
    const char *name;  // the simulated card's
    const char *family;  // the simulator's family
    const char *module;  // the module's registered name; null for a module the delivered configuration registers
    const char *atr;
    const char *pin;
    const char *keyFile;  // the card file holding the container's file 2 (primary key), as the simulator lists it
    bool fileStays;  // after the delete: the file is still there (emptied or overwritten), or gone
    const char *verify = nullptr;  // the header of the module's VERIFY, where the road checks the card's PIN counter
    const char *write = nullptr;  // the start of the module's WRITE, where a removal test looks for the writes
    const char *folders = nullptr;  // the folders the installation names for a module that cannot list them
    const char *mask = nullptr;  // the ATR's mask, when the module takes cards whose ATRs differ (all bits: none)
    void (*configure)() = nullptr;  // what the installation sets for these cards besides the module
    const char *wrongPin = nullptr;  // a wrong PIN of the length the module takes; null: kScWrongPin
    // A new container can be made silently on a named reader: not where the installation enables functional
    // carriers only, as the carrier layer stops at the first applet that refuses it.
    bool silentNew = true;
};
// The oscar2 cards keep several container files in each card file, by lengths the installation sets.
void ScOscar2Layout() {
    const long sizes[][2] = {{1, 64}, {2, 64}, {4, 64}, {5, 64}, {6, 32}};
    for (const auto &[number, size] : sizes) {
        const std::string path = "\\config\\KeyCarriers\\Oscar2\\Default\\size_" + std::to_string(number);
        ASSERT_EQ(support_registry_put_long(path.c_str(), size), 0u);
    }
}
// The FKC emulator's applet slots: a PIN applet and a SESPAKE applet, both of a functional carrier; a card has the
// one its selection finds. The delivered configuration does not register the emulator, whose ATR is the
// simulator's.
void ScFkcApplets() {
    const struct {
        const char *slot;
        long kind;
    } applets[] = {{"01", 2}, {"02", 3}};
    for (const auto &[slot, kind] : applets) {
        const std::string path = std::string("\\config\\KeyCarriers\\fkchdimg\\Default\\") + slot;
        ASSERT_EQ(support_registry_put_long((path + "\\Auth_type").c_str(), kind), 0u);
        ASSERT_EQ(support_registry_put_long((path + "\\Is_functional").c_str(), 1), 0u);
    }
}
// The Rutoken models on their file-system applet: ECP (T=1), ECP smart card (T=0), Lite and S, whose user PIN is
// still the factory one.
constexpr char kRutokenPin[] = "80615297";
// The installation's switch of the carrier types it enables, and its value for functional carriers only.
constexpr char kRtEnabledTypes[] = "\\config\\parameters\\EnabledCarrierTypes";
constexpr long kRtFunctionalCarriers = 0x6;
// A Rutoken whose keys are made and used on its ECP applet: the installation enables functional carriers only.
void ScFunctionalCarriersOnly() { ASSERT_EQ(support_registry_put_long(kRtEnabledTypes, kRtFunctionalCarriers), 0u); }
// Rows in the groups the road tests take (each group shares its processes and its pcscd).
const ScRoadCase kScRoadCases[] = {
    {"inpaspot", "inpaspot", "inpaspot", "3B888001495041535054303107", "123456", "5000/0041/0002", false, "80200000",
     "80EC"},
    {"kst", "kst", "morphokst", "3B084B53544341524430", "123456", "5000/0041/0002", true, "80200000", "80D0"},
    {"mskey", "mskey", "mskey", "3B88014D534B45594B4331F9", "123456", "4D53/0002", true, "0020007D", "00D6"},
    {"rosan", "rosan", "rosan", "3B88015253414E4341524493", "123456", "5200/0001/0002", true, "B0200000", "B0D0",
     "D01\\D02\\D03"},
    {"ric", "ric", "ric", "3B88015249434341524431F4", "123456", "0B12", true, "00200000", "00D6", "0B10"},
    {"oscar", "oscar", "oscar", "3B88014F53434152434431F3", "123456", "0B12", true, "00200000", "00D6", "0B10"},
    {"oscar2", "oscar2", "oscar2", "3B88014F53434152434432F0", "123456", "0B13", true, "00200000", "00D6", "0B10",
     nullptr, ScOscar2Layout},
    {"magistra", "magistra", "trust", "3B88014D414749535452419F", "123456", "7F10/0102", true, "00200000", "00D6"},
    {"gemalto", "gemalto", "gemalto", "3B880147454D414C544F31E1", "123456", "1000/1002", true, "00200000", "00D6",
     "KEYS"},
    {"novacard", "novacard", "novacard", "3B88014E4F5641434152448B", "123456", "1A2B/1A2D", true, "0020000A", "00D6",
     "1A2B"},
    // Both MPCOS-EMV cards, offsets counted in bytes and in 4-byte units: one module entry, the ATRs' twelfth byte
    // and check byte masked.
    {"mpcosemv", "mpcosemv", "mpcosemv", "3B8A014D50434F53454D563141E7", "123456", "1000/1003", true, "00200400",
     "00D6", "KEYS", "FFFFFFFFFFFFFFFFFFFFFFFF0000"},
    // The PIN counter is shown on the first only: both cards carry one serial, so a process that gave the right PIN
    // to the first takes the second for the same card.
    {"mpcosemv4", "mpcosemv", "mpcosemv", "3B8A014D50434F53454D563157F1", "123456", "1000/1003", true, nullptr, "00D6",
     "KEYS", "FFFFFFFFFFFFFFFFFFFFFFFF0000"},
    {"rutoken-ecp", "rutoken", nullptr, "3B8B015275746F6B656E20445320C1", kRutokenPin, "1000/1003/0A00/0A02", false},
    {"rutoken-ecp-sc", "rutoken", nullptr, "3B9C96005275746F6B656E4543507363", kRutokenPin, "1000/1003/0A00/0A02",
     false},
    {"rutoken-lite", "rutoken", nullptr, "3B8B015275746F6B656E6C697465C2", kRutokenPin, "1000/1003/0A00/0A02", false},
    {"rutoken-s", "rutoken-s", nullptr, "3B8B015275746F6B656E20454350A0", kRutokenPin, "0000/0000/0002/0A00/0A02",
     false},
    // The FKC emulator's cards: a PIN applet (in the road) and a SESPAKE applet (outside the road's groups).
    {"fkc", "fkc", "fkchdimg", "3B8801464B43454D554C31E7", "12345678", "road/#key0", false, "00200000", nullptr,
     nullptr, nullptr, ScFkcApplets},
    {"fkc-sespake", "fkc-sespake", "fkchdimg", "3B8801464B43454D554C31E7", "12345678", "road/#key0", false, nullptr,
     nullptr, nullptr, nullptr, ScFkcApplets},
    // The Rutoken ECP's containers on its ECP applet, keys on the token (outside the road's groups).
    {"rutoken-ecp-applet", "rutoken", nullptr, "3B8B015275746F6B656E20445320C1", kRutokenPin, nullptr, false, nullptr,
     nullptr, nullptr, nullptr, ScFunctionalCarriersOnly, nullptr, false},
    // Token++ lite, registered by the delivered configuration: a container is a folder of a hexadecimal name that
    // the configuration offers, its key files made from their templates; the delete takes the folder.
    {"tpplite", "tpp-lite", nullptr, "3BDF18008131FE670056496E666F43727330200000900054", "12345678", "1000/0600", false,
     "00200001", "00D0", nullptr, nullptr, nullptr, "99999999"},
    // A Token++ lite still on its factory PIN, which the carrier layer takes from the card's file 3000.
    {"tpplitefactory", "tpp-lite-factory", nullptr, "3BDF18008131FE670056496E666F43727330200000900054", "12345678",
     "1000/0600", false},
    // Token++: the login is a SESPAKE exchange that starts secure messaging; keys made on the card.
    {"tpp", "tpp", nullptr, "3BDF18008131FE67005C49434DD49147D277000038330059", "12345678", "1000/0900", false},
    // Token++ tls and VPN-Key-TLS, registered by the delivered configuration: keys made on the card behind a session
    // token, a signature held for the token's button (the simulator reports it pressed), the header file in a folder
    // named by the container.
    {"tpptls", "tpp-tls", nullptr, "3BDF18008131FE67005C49434DD49147D279000038330057", "123456", "1000/0900", false,
     "00200000"},
    {"vpnkeytls", "tpp-tls", nullptr, "3BDF18008131FE67005C49434DD49147D276000038330058", "123456", "1000/0900", false,
     "00200000"},
    // A micron model (outside the road's groups): its PINs, kept by both of its applications.
    {"rutoken-ecp-m", "rutoken-micron", nullptr, "3B18967275746F6B656E6D", kRutokenPin, "1000/1003/0A00/0A02", false},
    // The functional carrier families, SESPAKE only, on test ATRs (none is delivered).
    {"gemfkc", "gemfkc", "gemfkc", "3B8801474B43464D454731FE", "12345678", "/header.key", false},
    {"nxpfkc", "nxpfkc", "nxpfkc", "3B88014E4B43464D585031FD", "12345678", "/header.key", false},
    {"smartparkfkc", "smartparkfkc", "smartparkfkc", "3B880153504B46434B5031EE", "12345678", "/header.key", false},
    {"rutokenfkc", "rutokenfkc", "rutokenfkc", "3B88015254464B43313031F1", "12345678", "/header.key", false},
};
constexpr char kScRoadPhase[] = "ZT_SIMPLE_CARD_ROAD_PHASE";
constexpr char kScReader[] = "SimpleCards";

size_t ScCaseIndex(const char *name) {
    for (size_t i = 0; i < std::size(kScRoadCases); ++i)
        if (std::strcmp(kScRoadCases[i].name, name) == 0) return i;
    ADD_FAILURE() << name;
    return 0;
}

void ScRegister(const ScRoadCase &c) {
    if (c.module == nullptr) return;
    const std::string library = std::string("librdr") + c.family + ".so";
    const std::string section = std::string("\\CONFIG\\KeyCarriers\\") + c.module;
    ASSERT_EQ(support_registry_put_string(("\\config\\apppath\\" + library).c_str(), library.c_str()), 0u);
    ASSERT_EQ(support_registry_put_string((section + "\\DLL").c_str(), library.c_str()), 0u);
    KrBytes atr = FkFromHex(c.atr);
    const KrBytes mask = c.mask != nullptr ? FkFromHex(c.mask) : KrBytes(atr.size(), 0xFF);
    // The installation keeps the ATR as the mask leaves it: the card's bytes are masked before they are compared.
    for (size_t i = 0; i < atr.size() && i < mask.size(); ++i) atr[i] &= mask[i];
    ASSERT_EQ(
        support_registry_put_hex((section + "\\Default\\ATR").c_str(), static_cast<DWORD>(atr.size()), atr.data()), 0u);
    ASSERT_EQ(
        support_registry_put_hex((section + "\\Default\\Mask").c_str(), static_cast<DWORD>(mask.size()), mask.data()),
        0u);
    if (c.folders != nullptr) {
        ASSERT_EQ(support_registry_put_string((section + "\\Default\\Folders").c_str(), c.folders), 0u);
    }
    if (c.configure != nullptr) c.configure();
}

// The file is listed (and, with holdsData, is neither empty nor only zero bytes).
bool ScHasFile(const Json::Value &files, const std::string &file, bool holdsData) {
    for (const Json::Value &entry : files) {
        const std::string line = entry.asString();
        if (line.rfind(file + " ", 0) != 0) continue;
        const std::string size = line.substr(file.size() + 1);
        return !holdsData || (size != "0" && size.find(" zeros") == std::string::npos);
    }
    return false;
}

constexpr char kScWrongPin[] = "999999";
const char *ScWrongPin(const ScRoadCase &c) { return c.wrongPin != nullptr ? c.wrongPin : kScWrongPin; }
// The new PIN of a change, as long as the row's PIN (the Lite takes 8 characters only).
std::string ScNewPin(const ScRoadCase &c) { return std::string("6543210987").substr(0, std::strlen(c.pin)); }

// The texts the application's box showed in this process's step.
std::string &ScShownTexts() {
    static std::string shown;
    return shown;
}

// The provider's answer to a PIN: 0 or the error.
DWORD ScGivePin(HCRYPTPROV provider, const char *pin) {
    return CryptSetProvParam(provider, PP_KEYEXCHANGE_PIN, reinterpret_cast<const BYTE *>(pin), 0) ? 0 : GetLastError();
}

// The code a step leaves for the test in STEM.code: four bytes, the most significant first.
void ScWriteCode(const std::string &stem, DWORD code) {
    KrWrite(stem + ".code", KrBytes{BYTE(code >> 24), BYTE(code >> 16), BYTE(code >> 8), BYTE(code)});
}

// One step of the road in this (fresh) process: "STEP|CASE|READER". Where the card is not logged in yet and the
// row names its VERIFY, a wrong PIN goes to the card before the right one.
void ScRoadStep(const std::string &phase) {
    const size_t bar = phase.find('|'), second = phase.find('|', bar + 1);
    const std::string step = phase.substr(0, bar);
    const ScRoadCase &c = kScRoadCases[std::stoul(phase.substr(bar + 1, second - bar - 1))];
    const std::string container = "\\\\.\\" + phase.substr(second + 1) + "\\road";
    const std::string stem = std::string(std::getenv("ZENTARO_BASE_DIR")) + "/" + c.name;
    // The carrier layer reads its list of card modules once per process: all are registered before the first call.
    for (const ScRoadCase &each : kScRoadCases) ScRegister(each);
    if (c.module == nullptr && c.configure != nullptr) c.configure();
    HCRYPTPROV provider = 0;
    const DWORD newFlags = c.silentNew ? CRYPT_NEWKEYSET | CRYPT_SILENT : CRYPT_NEWKEYSET;
    // "window": a context that may show windows, as an application's.
    const DWORD flags = step == "make" || step == "regen" || step == "nopin" ? newFlags
                        : step == "window"                                   ? 0
                                                                             : CRYPT_SILENT;
    const bool probing = step == "regen" || step == "check";
    if (probing && !CryptAcquireContextA(&provider, container.c_str(), nullptr, PROV_GOST_2012_256, flags)) {
        const DWORD code = GetLastError();
        ScWriteCode(stem, code);
        return;
    }
    if (!probing) {
        ASSERT_TRUE(CryptAcquireContextA(&provider, container.c_str(), nullptr, PROV_GOST_2012_256, flags))
            << std::hex << GetLastError();
    }
    if (probing) {
        // A new container and its key, the outcome kept for the first process; or, after the card came back, the
        // container's state: a signature with the key it holds (and then the container deleted for the next
        // round), or the code that refuses it.
        const DWORD pin = ScGivePin(provider, c.pin);
        DWORD code = pin;
        HCRYPTKEY key = 0;
        if (pin == 0 && step == "regen") code = CryptGenKey(provider, AT_SIGNATURE, 0, &key) ? 0 : GetLastError();
        if (key != 0) CryptDestroyKey(key);
        if (pin == 0 && step == "check") {
            const KrBytes spki = KrPublicKey(provider, AT_SIGNATURE);
            code = spki.empty() ? GetLastError() : 0;
            KrWrite(stem + ".spki", spki);
            if (code == 0) KrWrite(stem + ".sig", KrSign(provider, CALG_GR3411_2012_256, AT_SIGNATURE));
        }
        CryptReleaseContext(provider, 0);
        if (code == 0 && step == "check" &&
            !CryptAcquireContextA(&provider, container.c_str(), nullptr, PROV_GOST_2012_256,
                                  CRYPT_DELETEKEYSET | CRYPT_SILENT))
            code = GetLastError();
        ScWriteCode(stem, code);
        return;
    }
    if (step == "nopin") {
        // A key made with no PIN given: the code is kept for the test, the container removed again.
        HCRYPTKEY key = 0;
        const DWORD code = CryptGenKey(provider, AT_SIGNATURE, 0, &key) ? 0 : GetLastError();
        if (key != 0) CryptDestroyKey(key);
        CryptReleaseContext(provider, 0);
        ScWriteCode(stem, code);
        CryptAcquireContextA(&provider, container.c_str(), nullptr, PROV_GOST_2012_256,
                             CRYPT_DELETEKEYSET | CRYPT_SILENT);
        return;
    }
    if (step == "block") {
        // Wrong PINs until the card blocks it; the right one is refused after that.
        for (const DWORD expected : {SCARD_W_WRONG_CHV, SCARD_W_WRONG_CHV, SCARD_W_CHV_BLOCKED})
            EXPECT_EQ(ScGivePin(provider, ScWrongPin(c)), DWORD(expected));
        EXPECT_EQ(ScGivePin(provider, c.pin), DWORD{SCARD_W_CHV_BLOCKED});
        EXPECT_TRUE(CryptReleaseContext(provider, 0));
        return;
    }
    if (step == "change") {
        // The PIN changed through the provider's PIN record (kind 0: a text); the outcome is kept for the test.
        const std::string fresh = ScNewPin(c);
        struct {
            BYTE kind;
            const char *pin;
        } const record{0, fresh.c_str()};
        ASSERT_EQ(ScGivePin(provider, c.pin), 0u) << std::hex << GetLastError();
        const DWORD changed =
            CryptSetProvParam(provider, PP_CHANGE_PIN, reinterpret_cast<const BYTE *>(&record), 0) ? 0 : GetLastError();
        ScWriteCode(stem, changed);
        EXPECT_TRUE(CryptReleaseContext(provider, 0));
        return;
    }
    if (step == "changed") {
        EXPECT_EQ(ScGivePin(provider, c.pin), DWORD{SCARD_W_WRONG_CHV});
        EXPECT_EQ(ScGivePin(provider, ScNewPin(c).c_str()), 0u);
        EXPECT_TRUE(CryptReleaseContext(provider, 0));
        return;
    }
    if (step != "make" && c.verify != nullptr) {
        EXPECT_EQ(ScGivePin(provider, ScWrongPin(c)), DWORD{SCARD_W_WRONG_CHV});
    }
    ASSERT_EQ(ScGivePin(provider, c.pin), 0u) << std::hex << GetLastError();
    if (step == "make") {
        ASSERT_NO_FATAL_FAILURE(KrMakeSignatureKey(provider, stem + ".spki"));
    } else if (step == "unpressed") {
        // A signature the card holds for a button nobody presses: its code is kept for the test.
        HCRYPTHASH hash = 0;
        EXPECT_TRUE(CryptCreateHash(provider, CALG_GR3411_2012_256, 0, 0, &hash));
        EXPECT_TRUE(CryptHashData(hash, reinterpret_cast<const BYTE *>(kKrMessage), sizeof kKrMessage - 1, 0));
        BYTE signature[128];
        DWORD length = sizeof signature;
        const DWORD code = CryptSignHashA(hash, AT_SIGNATURE, nullptr, 0, signature, &length) ? 0 : GetLastError();
        CryptDestroyHash(hash);
        ScWriteCode(stem, code);
    } else if (step == "sign" || step == "window") {
        // Through the window, the application's box shows each text it is given (kept for the test, one a line);
        // it closes once the event it is told of comes, and is cancelled if none comes in ten seconds.
        std::string &shown = ScShownTexts();
        shown.clear();
        ENGINE_SCREEN_ENTRIES box{};
        box.display_message_auto = [](const char *message, const int *closed) {
            ScShownTexts() += std::string(message) + "\n";
            for (int waited = 0; waited < 1000; ++waited) {
                if (__atomic_load_n(closed, __ATOMIC_SEQ_CST) != 0) return KV_MESSAGE_CLOSED_BY_EVENT;
                usleep(10000);
            }
            return 0;
        };
        const ENGINE_SCREEN_ENTRIES previous = KvSetEngineScreenEntries(&box);
        EXPECT_EQ(KrPublicKey(provider, AT_SIGNATURE), KrRead(stem + ".spki"));
        KrWrite(stem + ".sig", KrSign(provider, CALG_GR3411_2012_256, AT_SIGNATURE));
        KvSetEngineScreenEntries(&previous);
        KrWrite(stem + ".shown", KrBytes(shown.begin(), shown.end()));
    }
    EXPECT_TRUE(CryptReleaseContext(provider, 0));
    if (step != "delete") return;
    // The PIN given above stays in the process's cache for the silent deletion.
    EXPECT_TRUE(CryptAcquireContextA(&provider, container.c_str(), nullptr, PROV_GOST_2012_256,
                                     CRYPT_DELETEKEYSET | CRYPT_SILENT))
        << std::hex << GetLastError();
    EXPECT_FALSE(CryptAcquireContextA(&provider, container.c_str(), nullptr, PROV_GOST_2012_256, CRYPT_SILENT));
    EXPECT_EQ(GetLastError(), DWORD{NTE_BAD_KEYSET});
}

// The card's answers to the PINs of its log (commands with a PIN block after the module's VERIFY header; a packed
// block of eight digits is the shortest).
constexpr size_t kScShortestPinBlock = 4;
std::vector<std::string> ScPinAnswers(zt::testing::PcscdFixture &fixture, const std::string &card,
                                      const std::string &verify) {
    std::vector<std::string> answers;
    for (const auto &[command, answer] : fixture.log(card)) {
        std::string upper = command;
        std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
        if (upper.rfind(verify, 0) == 0 && upper.size() >= verify.size() + 2 * (1 + kScShortestPinBlock)) {
            std::string status = answer.substr(answer.size() - 4);
            std::transform(status.begin(), status.end(), status.begin(), ::toupper);
            answers.push_back(status);
        }
    }
    return answers;
}
std::vector<std::string> ScPinAnswers(zt::testing::PcscdFixture &fixture, const ScRoadCase &c) {
    return ScPinAnswers(fixture, c.name, c.verify);
}

// The card refused the first PIN of the step with two tries left and took the second (a module may log in again
// later in the step).
bool ScWrongThenRight(zt::testing::PcscdFixture &fixture, const ScRoadCase &c) {
    const std::vector<std::string> answers = ScPinAnswers(fixture, c);
    return answers.size() >= 2 && answers[0] == "63C2" && answers[1] == "9000";
}

// In a child process: runs the steps its phase names (one "STEP|CASE|READER" per card, joined by ';') and ends the
// process. False in the test's own process.
bool ScRoadChild() {
    const std::string phase = capi_phases::Current(kScRoadPhase);
    if (phase.empty()) return false;
    if (zt::gost::testing::GostEngineAvailable()) {
        std::istringstream steps(phase);
        for (std::string step; std::getline(steps, step, ';');) ScRoadStep(step);
    } else {
        ADD_FAILURE() << "OpenSSL's GOST engine does not load";
    }
    std::fflush(nullptr);
    std::exit(testing::Test::HasFailure() ? 1 : 0);
}

// The stack and OpenSSL's GOST engine as peers: the test is skipped without them, or fails under ZT_REQUIRE_PEERS.
#define SC_REQUIRE_PEERS()                                                                           \
    do {                                                                                             \
        ZT_REQUIRE_PCSC_STACK();                                                                     \
        if (!zt::gost::testing::GostEngineAvailable()) {                                             \
            if (zt::gost::testing::PeersRequired()) FAIL() << "OpenSSL's GOST engine does not load"; \
            GTEST_SKIP() << "OpenSSL's GOST engine is not available";                                \
        }                                                                                            \
    } while (0)

// The roads of the rows from `first` to before `last`, two cards at a time in the reader's two slots: each process
// takes its step on both, so the cards of a round share the processes and pcscd's waits for card events. The file
// tree shows the container's key file after the make, and after the delete what the module allows. Where a row
// names its VERIFY, the card's answers to the wrong PIN given before the right one show its counter: 63C2 in the
// process that signs, and 63C2 again in the one that deletes, the right PIN having reset it in between.
void ScRoad(size_t first, size_t last) {
    const capi_phases::Tree tree("zt-simple-cards");
    ASSERT_FALSE(tree.path().empty());
    zt::testing::PcscSocketFolder();
    constexpr size_t kSlots = 2;
    std::vector<zt::testing::SimulatedCard> cards;
    std::vector<std::string> inserted;
    for (size_t i = first; i < last; ++i) {
        cards.push_back({kScRoadCases[i].name, kScRoadCases[i].atr, kScRoadCases[i].family});
        if (inserted.size() < kSlots) inserted.push_back(kScRoadCases[i].name);
    }
    zt::testing::PcscdFixture fixture(cards, kScReader, inserted);
    ASSERT_TRUE(fixture.ok());
    for (size_t round = first; round < last; round += kSlots) {
        const size_t end = std::min(last, round + kSlots);
        for (size_t i = round; i < end && round > first; ++i) fixture.swap(i - round, kScRoadCases[i].name);
        for (const std::string step : {"make", "sign", "delete"}) {
            std::string phases;
            for (size_t i = round; i < end; ++i) {
                fixture.clearLog(kScRoadCases[i].name);
                phases +=
                    (phases.empty() ? "" : ";") + step + "|" + std::to_string(i) + "|" + fixture.readerName(i - round);
            }
            capi_phases::Run(tree.path(), kScRoadPhase, phases.c_str());
            if (testing::Test::HasFatalFailure()) return;
            for (size_t i = round; i < end; ++i) {
                const ScRoadCase &c = kScRoadCases[i];
                SCOPED_TRACE(c.name);
                Json::Value request;
                request["op"] = "files";
                request["card"] = c.name;
                const Json::Value files = fixture.command(request)["files"];
                if (c.verify != nullptr && step != "make") {
                    EXPECT_TRUE(ScWrongThenRight(fixture, c)) << testing::PrintToString(ScPinAnswers(fixture, c));
                }
                if (step == "make") {
                    EXPECT_TRUE(ScHasFile(files, c.keyFile, true)) << files;
                } else if (step == "sign") {
                    const std::string stem = tree.path() + "/" + c.name;
                    EXPECT_TRUE(KrPeerVerifies("md_gost12_256", KrRead(stem + ".spki"), KrRead(stem + ".sig")));
                } else {
                    EXPECT_EQ(ScHasFile(files, c.keyFile, false), c.fileStays) << files;
                    EXPECT_FALSE(ScHasFile(files, c.keyFile, true)) << files;
                }
            }
        }
    }
}

// The groups keep each test under a minute through pcscd, and ctest runs them side by side.
TEST(KeyRoad, ContainersOnInpaspotAndKstCardsBehindPcscdSignAndGo) {
    if (ScRoadChild()) return;
    SC_REQUIRE_PEERS();
    ScRoad(ScCaseIndex("inpaspot"), ScCaseIndex("kst") + 1);
}

// MSKEY and Rosan cards keep files of a fixed size that a deletion overwrites; Rosan's folders are the installation's.
TEST(KeyRoad, ContainersOnMskeyAndRosanCardsBehindPcscdSignAndGo) {
    if (ScRoadChild()) return;
    SC_REQUIRE_PEERS();
    ScRoad(ScCaseIndex("mskey"), ScCaseIndex("rosan") + 1);
}

// RIC, OSCAR (both layouts), Magistra, Gemalto, Novacard and MPCOS-EMV (both units) cards: their files are there
// from the start, of their own sizes; a new container takes a folder whose files hold nothing, and a deletion leaves them so.
TEST(KeyRoad, ContainersOnRicAndOscarCardsBehindPcscdSignAndGo) {
    if (ScRoadChild()) return;
    SC_REQUIRE_PEERS();
    ScRoad(ScCaseIndex("ric"), ScCaseIndex("oscar2") + 1);
}

TEST(KeyRoad, ContainersOnMagistraGemaltoAndNovacardCardsBehindPcscdSignAndGo) {
    if (ScRoadChild()) return;
    SC_REQUIRE_PEERS();
    ScRoad(ScCaseIndex("magistra"), ScCaseIndex("novacard") + 1);
}

TEST(KeyRoad, ContainersOnMpcosEmvCardsOfBothUnitsBehindPcscdSignAndGo) {
    if (ScRoadChild()) return;
    SC_REQUIRE_PEERS();
    ScRoad(ScCaseIndex("mpcosemv"), ScCaseIndex("mpcosemv4") + 1);
}

// The file-system applet of four Rutoken models, registered by the delivered configuration: the container's
// folder is one of the four-digit names the configuration offers, made on the token with its numbered files.
TEST(KeyRoad, ContainersOnRutokenEcpFileSystemsBehindPcscdSignAndGo) {
    if (ScRoadChild()) return;
    SC_REQUIRE_PEERS();
    ScRoad(ScCaseIndex("rutoken-ecp"), ScCaseIndex("rutoken-ecp-sc") + 1);
}

TEST(KeyRoad, ContainersOnRutokenLiteAndSFileSystemsBehindPcscdSignAndGo) {
    if (ScRoadChild()) return;
    SC_REQUIRE_PEERS();
    ScRoad(ScCaseIndex("rutoken-lite"), ScCaseIndex("rutoken-s") + 1);
}

// Token++ lite: software keys in the card's files behind its 8-character PIN.
TEST(KeyRoad, ContainersOnTokenPlusPlusLiteCardsBehindPcscdSignAndGo) {
    if (ScRoadChild()) return;
    SC_REQUIRE_PEERS();
    ScRoad(ScCaseIndex("tpplite"), ScCaseIndex("tpplite") + 1);
}

// Token++ lite's factory PIN: the carrier layer logs in with it while file 3000 holds it, and only then.
TEST(KeyRoad, TokenPlusPlusLiteFactoryPinServesOnlyWhileItsFileIsThere) {
    if (ScRoadChild()) return;
    SC_REQUIRE_PEERS();
    const capi_phases::Tree tree("zt-tpp-factory");
    ASSERT_FALSE(tree.path().empty());
    zt::testing::PcscSocketFolder();
    const size_t factory = ScCaseIndex("tpplitefactory"), plain = ScCaseIndex("tpplite");
    std::vector<zt::testing::SimulatedCard> cards;
    for (const size_t i : {factory, plain})
        cards.push_back({kScRoadCases[i].name, kScRoadCases[i].atr, kScRoadCases[i].family});
    zt::testing::PcscdFixture fixture(cards, kScReader, {kScRoadCases[factory].name, kScRoadCases[plain].name});
    ASSERT_TRUE(fixture.ok());
    const std::string phases = "nopin|" + std::to_string(factory) + "|" + fixture.readerName(0) + ";nopin|" +
                               std::to_string(plain) + "|" + fixture.readerName(1);
    capi_phases::Run(tree.path(), kScRoadPhase, phases.c_str());
    EXPECT_EQ(KrRead(tree.path() + "/tpplitefactory.code"), (KrBytes{0, 0, 0, 0}));
    EXPECT_NE(KrRead(tree.path() + "/tpplite.code"), (KrBytes{0, 0, 0, 0}));
    // The factory card's PIN went to the card from its file; the other card heard no PIN at all.
    const auto verified = [&](const char *card) {
        size_t count = 0;
        for (const auto &[command, answer] : fixture.log(card)) {
            std::string upper = command;
            std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
            count += upper.rfind("00200001083132333435363738", 0) == 0 ? 1 : 0;
        }
        return count;
    };
    EXPECT_GE(verified("tpplitefactory"), 1u);
    EXPECT_EQ(verified("tpplite"), 0u);
}

// Token++: the key is made on the card and signs there, every command after the login in secure messaging.
TEST(KeyRoad, ContainersOnTokenPlusPlusCardsBehindPcscdSignAndGo) {
    if (ScRoadChild()) return;
    SC_REQUIRE_PEERS();
    ScRoad(ScCaseIndex("tpp"), ScCaseIndex("tpp") + 1);
}

// Token++ tls and VPN-Key-TLS: the key is made on the card and signs there once the button is pressed.
TEST(KeyRoad, ContainersOnTokenPlusPlusTlsAndVpnKeyTlsCardsBehindPcscdSignAndGo) {
    if (ScRoadChild()) return;
    SC_REQUIRE_PEERS();
    ScRoad(ScCaseIndex("tpptls"), ScCaseIndex("vpnkeytls") + 1);
}

// The token's button on both TLS models. Not pressed, the module polls it (the context is silent), then ends the
// card's wait with the bare header and the signature fails as cancelled; pressed, the same key signs and OpenSSL
// verifies. The login set the card's clock to the time and the local offset of that moment. The unpressed step waits
// out the module's twenty polls of half a second on each card: that wait is what it checks.
TEST(KeyRoad, TokenPlusPlusTlsSignaturesWaitForTheButton) {
    if (ScRoadChild()) return;
    SC_REQUIRE_PEERS();
    const capi_phases::Tree tree("zt-tpp-button");
    ASSERT_FALSE(tree.path().empty());
    zt::testing::PcscSocketFolder();
    const size_t first = ScCaseIndex("tpptls"), last = ScCaseIndex("vpnkeytls") + 1;
    std::vector<zt::testing::SimulatedCard> cards;
    std::vector<std::string> inserted;
    for (size_t i = first; i < last; ++i) {
        cards.push_back({kScRoadCases[i].name, kScRoadCases[i].atr, kScRoadCases[i].family});
        inserted.push_back(kScRoadCases[i].name);
    }
    zt::testing::PcscdFixture fixture(cards, kScReader, inserted);
    ASSERT_TRUE(fixture.ok());
    // The last card (VPN-Key-TLS) is the one whose button stays up in the held step; the other signs meanwhile.
    const size_t held = last - 1;
    const auto run = [&](const std::string &step, const std::string &heldStep) {
        std::string phases;
        for (size_t i = first; i < last; ++i)
            phases += (phases.empty() ? "" : ";") + (i == held ? heldStep : step) + "|" + std::to_string(i) + "|" +
                      fixture.readerName(i - first);
        capi_phases::Run(tree.path(), kScRoadPhase, phases.c_str());
    };
    const auto button = [&](const char *card, int pressed) {
        Json::Value request;
        request["op"] = "button";
        request["card"] = card;
        if (pressed >= 0) request["pressed"] = pressed != 0;
        return fixture.command(request);
    };
    const time_t before = time(nullptr);
    run("make", "make");
    // The make signs too (with the button pressed): the waits are counted from here.
    std::vector<int> waits;
    ASSERT_FALSE(testing::Test::HasFatalFailure());
    for (size_t i = first; i < last; ++i) {
        const ScRoadCase &c = kScRoadCases[i];
        SCOPED_TRACE(c.name);
        const KrBytes clock = FkFromHex(button(c.name, -1)["clock"].asString());
        ASSERT_EQ(clock.size(), 8u);
        const uint32_t seconds = clock[0] | clock[1] << 8 | clock[2] << 16 | uint32_t{clock[3]} << 24;
        EXPECT_GE(seconds, static_cast<uint32_t>(before));
        EXPECT_LE(seconds, static_cast<uint32_t>(time(nullptr)));
        const time_t at = seconds;
        tm local{}, utc{};
        ASSERT_TRUE(localtime_r(&at, &local) != nullptr && gmtime_r(&at, &utc) != nullptr);
        const int32_t offset = clock[4] | clock[5] << 8 | clock[6] << 16 | clock[7] << 24;
        EXPECT_EQ(offset, local.tm_hour - utc.tm_hour);
        waits.push_back(button(c.name, i == held ? 0 : 1)["waits"].asInt());
        fixture.clearLog(c.name);
    }
    run("sign", "unpressed");
    for (size_t i = first; i < last; ++i) {
        const ScRoadCase &c = kScRoadCases[i];
        SCOPED_TRACE(c.name);
        const Json::Value state = button(c.name, 1);
        EXPECT_EQ(state["waits"].asInt(), waits[i - first] + 1);
        EXPECT_EQ(state["bare"].asInt(), i == held ? 1 : 0);
        if (i != held) continue;
        EXPECT_EQ(KrRead(tree.path() + "/" + c.name + ".code"), (KrBytes{0x80, 0x10, 0x00, 0x6E}));
        bool bare = false;
        for (const auto &[command, answer] : fixture.log(c.name))
            bare = bare || command == "002A9E9A" || command == "002a9e9a";
        EXPECT_TRUE(bare);
    }
    run("sign", "sign");
    for (size_t i = first; i < last; ++i) {
        const std::string stem = tree.path() + "/" + kScRoadCases[i].name;
        EXPECT_TRUE(KrPeerVerifies("md_gost12_256", KrRead(stem + ".spki"), KrRead(stem + ".sig")));
        EXPECT_EQ(button(kScRoadCases[i].name, -1)["waits"].asInt(), waits[i - first] + 2);
    }
    // In a context that may show windows, VPN-Key-TLS's module shows its prompt once in the application's box, which
    // closes itself when the carrier layer's interrogation finds the button pressed; Token++ tls, handed no window,
    // polls and shows nothing. Both sign.
    run("window", "window");
    for (size_t i = first; i < last; ++i) {
        const ScRoadCase &c = kScRoadCases[i];
        SCOPED_TRACE(c.name);
        const std::string stem = tree.path() + "/" + c.name;
        EXPECT_TRUE(KrPeerVerifies("md_gost12_256", KrRead(stem + ".spki"), KrRead(stem + ".sig")));
        EXPECT_EQ(button(c.name, -1)["waits"].asInt(), waits[i - first] + 3);
        const KrBytes shown = KrRead(stem + ".shown");
        EXPECT_EQ(std::count(shown.begin(), shown.end(), '\n'), i == held ? 1 : 0)
            << std::string(shown.begin(), shown.end());
    }
    run("delete", "delete");
}

// The FKC emulator's PIN applet: the key is made on the card and signs there.
TEST(KeyRoad, ContainersOnAnFkcEmulatorsPinAppletBehindPcscdSignAndGo) {
    if (ScRoadChild()) return;
    SC_REQUIRE_PEERS();
    ScRoad(ScCaseIndex("fkc"), ScCaseIndex("fkc") + 1);
}

// Containers of both GOST R 34.10-2012 sizes (the 256-bit one on a TC 26 set and on a GOST R 34.10-2001 set) on the
// FKC emulator's PIN applet behind pcscd, their keys made and used on the card: one process makes each container's
// signature and exchange keys, a fresh one signs (OpenSSL verifies), opens a message that `openssl cms -encrypt`
// made for a certificate of the exchange key (the agreement runs on the card) and hashes on the card
// (HP_CARRIER_HASH, equal to OpenSSL's digest), and a third deletes the containers, which takes their keys off the
// card.
struct FcCase {
    DWORD type;
    const char *name;
    ALG_ID digest;
    const char *peerDigest;
    const char *curveSet;  // of both keys; null for the provider's default
    DWORD genFlags = 0;  // CRYPT_ARCHIVABLE on a card that takes keys: the provider makes them, the card loads them
};
const FcCase kFcCases[] = {
    {PROV_GOST_2012_256, "fc-256", CALG_GR3411_2012_256, "md_gost12_256", "1.2.643.7.1.2.1.1.1"},
    {PROV_GOST_2012_256, "fc-256-2001-set", CALG_GR3411_2012_256, "md_gost12_256", "1.2.643.2.2.35.1"},
    {PROV_GOST_2012_512, "fc-512", CALG_GR3411_2012_512, "md_gost12_512", nullptr},
};
// The curves the functional carrier families make keys on: 2001 set A (their id 2) and 2012 512-bit set A (9).
const FcCase kFfCases[] = {
    {PROV_GOST_2012_256, "ff-256", CALG_GR3411_2012_256, "md_gost12_256", "1.2.643.2.2.35.1"},
    {PROV_GOST_2012_512, "ff-512", CALG_GR3411_2012_512, "md_gost12_512", "1.2.643.7.1.2.1.2.1"},
};
// SmartPark's cards make 256-bit keys only: 2001 set A (id 2) and 2012 set A (4).
const FcCase kSpCases[] = {
    {PROV_GOST_2012_256, "sp-2001-set", CALG_GR3411_2012_256, "md_gost12_256", "1.2.643.2.2.35.1"},
    {PROV_GOST_2012_256, "sp-256", CALG_GR3411_2012_256, "md_gost12_256", "1.2.643.7.1.2.1.1.1"},
    {PROV_GOST_2012_256, "sp-loaded", CALG_GR3411_2012_256, "md_gost12_256", "1.2.643.7.1.2.1.1.1", CRYPT_ARCHIVABLE},
};
// The SESPAKE-only families' cards take their own curves and hash only on a hash-showing reader; the emulator's and
// the Token++ cards take the emulator's curves.
bool FcFamilyCard(const ScRoadCase &card) {
    for (const char *family : {"gemfkc", "nxpfkc", "rutokenfkc", "smartparkfkc"})
        if (std::strcmp(card.family, family) == 0) return true;
    return false;
}
std::vector<FcCase> FcCasesOf(const ScRoadCase &card) {
    if (std::strcmp(card.family, "smartparkfkc") == 0)
        return std::vector<FcCase>(std::begin(kSpCases), std::end(kSpCases));
    return FcFamilyCard(card) ? std::vector<FcCase>(std::begin(kFfCases), std::end(kFfCases))
                              : std::vector<FcCase>(std::begin(kFcCases), std::end(kFcCases));
}
constexpr char kFcPhase[] = "ZT_FKC_ROAD_PHASE";
// What the road looks for in a card's log: the header of its SESPAKE step 1 (none without SESPAKE), of its signature
// and of its agreement; whether it hashes on the card; and whether the simulator lists a container's keys by name.
struct FcCard {
    const char *row;
    const char *exchange;
    const char *sign, *agree;
    const char *logout;  // its instruction byte
    bool cardHash;
    bool keysListed;
};
const FcCard kFcCards[] = {
    {"fkc", nullptr, "002A9E00", "002A8000", "22", true, true},
    {"fkc-sespake", "00804001", "002A9E00", "002A8000", "22", true, true},
    {"tpp", "00805001", "002A9E9A", "002A8081", "70", false, false},
    {"vpnkeytls", nullptr, "002A9E9A", "002A8081", "70", false, false},
    {"tpptls", nullptr, "002A9E9A", "002A8081", "70", false, false},
};
const FcCard &FcCardOf(const char *row) {
    for (const FcCard &card : kFcCards)
        if (std::strcmp(card.row, row) == 0) return card;
    ADD_FAILURE() << row;
    return kFcCards[0];
}
constexpr int kFcSespakeTries = 10;  // the emulator's first SESPAKE counter
constexpr char kFcPlain[] = "a message only the card's exchange key opens";
// The provider's hash parameter that twins a hash on the carrier (it has no name for applications).
constexpr DWORD kFcCarrierHash = 20;

// The message the hash-showing reader hashes: 500 bytes, which go to the reader in three commands.
KrBytes FcHashedMessage() {
    KrBytes message(500);
    for (size_t i = 0; i < message.size(); ++i) message[i] = static_cast<BYTE>(i * 13 + 1);
    return message;
}

// The card's hash of the message: the provider's hash twinned on the card, whose value the card checks.
KrBytes FcCardHash(HCRYPTPROV provider, ALG_ID digest,
                   const KrBytes &message = KrBytes(kKrMessage, kKrMessage + sizeof kKrMessage - 1)) {
    HCRYPTHASH hash = 0;
    if (!CryptCreateHash(provider, digest, 0, 0, &hash)) return {};
    const BYTE unused = 0;
    KrBytes value(64);
    DWORD length = static_cast<DWORD>(value.size());
    const bool done = CryptSetHashParam(hash, kFcCarrierHash, &unused, 0) &&
                      CryptHashData(hash, message.data(), static_cast<DWORD>(message.size()), 0) &&
                      CryptGetHashParam(hash, HP_HASHVAL, value.data(), &length, 0);
    CryptDestroyHash(hash);
    value.resize(done ? length : 0);
    return value;
}

// What CryptDecryptMessage opens with the certificate in a store that names the container's exchange key.
KrBytes FcOpen(const FcCase &c, const std::string &container, const KrBytes &certificate, const KrBytes &message) {
    PCCERT_CONTEXT cert =
        CertCreateCertificateContext(kKrEncoding, certificate.data(), static_cast<DWORD>(certificate.size()));
    if (cert == nullptr) return {};
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    PCCERT_CONTEXT added = nullptr;
    std::wstring name(container.begin(), container.end());
    CRYPT_KEY_PROV_INFO info{name.data(), nullptr, c.type, CRYPT_SILENT, 0, nullptr, AT_KEYEXCHANGE};
    KrBytes opened;
    if (CertAddCertificateContextToStore(store, cert, CERT_STORE_ADD_ALWAYS, &added) &&
        CertSetCertificateContextProperty(added, CERT_KEY_PROV_INFO_PROP_ID, 0, &info)) {
        CRYPT_DECRYPT_MESSAGE_PARA para{sizeof para, kKrEncoding, 1, &store};
        DWORD size = 0;
        if (CryptDecryptMessage(&para, message.data(), static_cast<DWORD>(message.size()), nullptr, &size, nullptr)) {
            opened.resize(size);
            if (CryptDecryptMessage(&para, message.data(), static_cast<DWORD>(message.size()), opened.data(), &size,
                                    nullptr))
                opened.resize(size);
            else
                opened.clear();
        }
    }
    if (opened.empty()) ADD_FAILURE() << "the message did not open: " << std::hex << GetLastError();
    if (added != nullptr) CertFreeCertificateContext(added);
    CertFreeCertificateContext(cert);
    CertCloseStore(store, 0);
    return opened;
}

// One step in this (fresh) process: "STEP|CASE|READER".
void FcStep(const std::string &phase) {
    const size_t bar = phase.find('|'), second = phase.find('|', bar + 1);
    const std::string step = phase.substr(0, bar), reader = phase.substr(second + 1);
    const ScRoadCase &card = kScRoadCases[std::stoul(phase.substr(bar + 1, second - bar - 1))];
    ScRegister(card);
    const std::string tree = std::getenv("ZENTARO_BASE_DIR");
    if (step == "hash" || step == "decline") {
        // Behind the hash-showing reader: the carrier's hash of a 500-byte message by each GOST digest, made on the
        // reader; then a signature over a carrier hash whose finish the reader's user declines.
        HCRYPTPROV provider = 0;
        const std::string container = "\\\\.\\" + reader + "\\fc-hash";
        ASSERT_TRUE(CryptAcquireContextA(&provider, container.c_str(), nullptr, PROV_GOST_2012_256,
                                         step == "hash" ? CRYPT_NEWKEYSET | CRYPT_SILENT : CRYPT_SILENT))
            << std::hex << GetLastError();
        ASSERT_EQ(ScGivePin(provider, card.pin), 0u);
        const KrBytes message = FcHashedMessage();
        if (step == "hash") {
            HCRYPTKEY key = 0;
            ASSERT_TRUE(CryptGenKey(provider, AT_SIGNATURE, 0, &key)) << std::hex << GetLastError();
            CryptDestroyKey(key);
            for (const ALG_ID digest : {CALG_GR3411, CALG_GR3411_2012_256, CALG_GR3411_2012_512})
                KrWrite(tree + "/hash-" + std::to_string(digest), FcCardHash(provider, digest, message));
        } else {
            HCRYPTHASH hash = 0;
            const BYTE unused = 0;
            DWORD length = 0;
            ASSERT_TRUE(CryptCreateHash(provider, CALG_GR3411_2012_256, 0, 0, &hash));
            EXPECT_TRUE(CryptSetHashParam(hash, kFcCarrierHash, &unused, 0));
            EXPECT_TRUE(CryptHashData(hash, message.data(), static_cast<DWORD>(message.size()), 0));
            EXPECT_FALSE(CryptSignHashA(hash, AT_SIGNATURE, nullptr, 0, nullptr, &length));
            EXPECT_EQ(GetLastError(), DWORD{SCARD_W_CANCELLED_BY_USER});
            CryptDestroyHash(hash);
        }
        CryptReleaseContext(provider, 0);
        return;
    }
    if (step == "change" || step == "changed" || step == "restored") {
        // The owner's password changed through the provider's PIN record (kind 0: a text) in one process; in the
        // next, the old one is the card's MAC mismatch and the new one opens the exchange ("restored": once changed
        // back, the other way round).
        HCRYPTPROV provider = 0;
        const std::string container = "\\\\.\\" + reader + "\\fc-" + step;
        ASSERT_TRUE(CryptAcquireContextA(&provider, container.c_str(), nullptr, PROV_GOST_2012_256,
                                         CRYPT_NEWKEYSET | CRYPT_SILENT))
            << std::hex << GetLastError();
        const std::string fresh = ScNewPin(card);
        if (step == "change") {
            struct {
                BYTE kind;
                const char *pin;
            } const record{0, fresh.c_str()};
            ASSERT_EQ(ScGivePin(provider, card.pin), 0u);
            EXPECT_TRUE(CryptSetProvParam(provider, PP_CHANGE_PIN, reinterpret_cast<const BYTE *>(&record), 0))
                << std::hex << GetLastError();
        } else {
            const std::string old = step == "changed" ? card.pin : fresh, now = step == "changed" ? fresh : card.pin;
            EXPECT_EQ(ScGivePin(provider, old.c_str()), DWORD{SCARD_W_WRONG_CHV});
            EXPECT_EQ(ScGivePin(provider, now.c_str()), 0u);
        }
        CryptReleaseContext(provider, 0);
        return;
    }
    if (step == "list") {
        // The card's containers as the provider enumerates them (the module's folders), one name a line.
        HCRYPTPROV provider = 0;
        ASSERT_TRUE(CryptAcquireContextA(&provider, ("\\\\.\\" + reader + "\\").c_str(), nullptr, PROV_GOST_2012_256,
                                         CRYPT_VERIFYCONTEXT | CRYPT_SILENT))
            << std::hex << GetLastError();
        std::string names;
        for (DWORD flags = CRYPT_FIRST;; flags = 0) {
            char name[512];
            DWORD length = sizeof name;
            if (!CryptGetProvParam(provider, PP_ENUMCONTAINERS, reinterpret_cast<BYTE *>(name), &length, flags)) {
                EXPECT_EQ(GetLastError(), DWORD{ERROR_NO_MORE_ITEMS});
                break;
            }
            names += std::string(name) + "\n";
        }
        CryptReleaseContext(provider, 0);
        KrWrite(tree + "/list", KrBytes(names.begin(), names.end()));
        return;
    }
    if (step == "cached") {
        // The password given in one context only; the next ones, given none, add a key made on the card (generation
        // and the header's writes under the channel), sign and delete the container under the session it opened.
        const std::string container = "\\\\.\\" + reader + "\\fc-cached";
        HCRYPTPROV provider = 0;
        ASSERT_TRUE(CryptAcquireContextA(&provider, container.c_str(), nullptr, PROV_GOST_2012_256,
                                         CRYPT_NEWKEYSET | CRYPT_SILENT))
            << std::hex << GetLastError();
        ASSERT_EQ(ScGivePin(provider, card.pin), 0u);
        ASSERT_NO_FATAL_FAILURE(KrMakeSignatureKey(provider, tree + "/cached.spki"));
        CryptReleaseContext(provider, 0);
        const auto silently = [&] {
            provider = 0;
            EXPECT_TRUE(CryptAcquireContextA(&provider, container.c_str(), nullptr, PROV_GOST_2012_256, CRYPT_SILENT))
                << std::hex << GetLastError();
            return provider;
        };
        HCRYPTKEY key = 0;
        if (silently() != 0) {
            EXPECT_TRUE(CryptGenKey(provider, AT_KEYEXCHANGE, 0, &key)) << std::hex << GetLastError();
            if (key != 0) CryptDestroyKey(key);
            CryptReleaseContext(provider, 0);
        }
        if (silently() != 0) {
            EXPECT_TRUE(KrPeerVerifies("md_gost12_256", KrRead(tree + "/cached.spki"),
                                       KrSign(provider, CALG_GR3411_2012_256, AT_SIGNATURE)));
            key = 0;
            EXPECT_TRUE(CryptGetUserKey(provider, AT_KEYEXCHANGE, &key)) << std::hex << GetLastError();
            if (key != 0) CryptDestroyKey(key);
            CryptReleaseContext(provider, 0);
        }
        EXPECT_TRUE(CryptAcquireContextA(&provider, container.c_str(), nullptr, PROV_GOST_2012_256,
                                         CRYPT_DELETEKEYSET | CRYPT_SILENT))
            << std::hex << GetLastError();
        return;
    }
    if (step == "back") {
        // The password changed back in a second context given none: only the process's cache knows the password,
        // so the new point meets a module context with no channel, whose refusal the carrier answers by logging in.
        const std::string container = "\\\\.\\" + reader + "\\fc-back";
        HCRYPTPROV given = 0, provider = 0;
        ASSERT_TRUE(CryptAcquireContextA(&given, container.c_str(), nullptr, PROV_GOST_2012_256,
                                         CRYPT_NEWKEYSET | CRYPT_SILENT))
            << std::hex << GetLastError();
        ASSERT_EQ(ScGivePin(given, ScNewPin(card).c_str()), 0u);
        CryptReleaseContext(given, 0);
        ASSERT_TRUE(CryptAcquireContextA(&provider, (container + "-2").c_str(), nullptr, PROV_GOST_2012_256,
                                         CRYPT_NEWKEYSET | CRYPT_SILENT))
            << std::hex << GetLastError();
        struct {
            BYTE kind;
            const char *pin;
        } const record{0, card.pin};
        EXPECT_TRUE(CryptSetProvParam(provider, PP_CHANGE_PIN, reinterpret_cast<const BYTE *>(&record), 0))
            << std::hex << GetLastError();
        CryptReleaseContext(provider, 0);
        return;
    }
    if (step == "again") {
        // A card that lost its session between two containers of one process (pcscd powers a card down soon after
        // its last connection ends; another application may reset it): the password given to the second container
        // is the one the process holds, so it is not presented; the card asks for the login and the carrier gives it.
        for (size_t at = 0; at < 2; ++at) {
            const FcCase &c = kFcCases[at];
            SCOPED_TRACE(c.name);
            if (at == 1) {
                ASSERT_TRUE(zt::testing::ResetCardInReader(reader));
            }
            HCRYPTPROV provider = 0;
            ASSERT_TRUE(CryptAcquireContextA(&provider, ("\\\\.\\" + reader + "\\" + c.name).c_str(), nullptr, c.type,
                                             CRYPT_SILENT))
                << std::hex << GetLastError();
            EXPECT_TRUE(CryptSetProvParam(provider, PP_SIGNATURE_PIN, reinterpret_cast<const BYTE *>(card.pin), 0))
                << std::hex << GetLastError();
            KrWrite(tree + "/" + c.name + ".again", KrSign(provider, c.digest, AT_SIGNATURE));
            CryptReleaseContext(provider, 0);
        }
        return;
    }
    if (step == "refuse") {
        // Wrong passwords, each the card's MAC mismatch, until its counter runs out; then the right one is refused.
        HCRYPTPROV provider = 0;
        const std::string container = "\\\\.\\" + reader + "\\fc-refused";
        ASSERT_TRUE(CryptAcquireContextA(&provider, container.c_str(), nullptr, PROV_GOST_2012_256,
                                         CRYPT_NEWKEYSET | CRYPT_SILENT))
            << std::hex << GetLastError();
        const auto pin = [&](const char *text) {
            return CryptSetProvParam(provider, PP_SIGNATURE_PIN, reinterpret_cast<const BYTE *>(text), 0)
                       ? DWORD{0}
                       : GetLastError();
        };
        for (int wrong = 1; wrong < kFcSespakeTries; ++wrong) EXPECT_EQ(pin("wrong-pin"), DWORD{SCARD_W_WRONG_CHV});
        EXPECT_EQ(pin("wrong-pin"), DWORD{SCARD_W_CHV_BLOCKED});
        EXPECT_EQ(pin(card.pin), DWORD{SCARD_W_CHV_BLOCKED});
        CryptReleaseContext(provider, 0);
        return;
    }
    for (const FcCase &c : FcCasesOf(card)) {
        SCOPED_TRACE(c.name);
        const std::string container = "\\\\.\\" + reader + "\\" + c.name, stem = tree + "/" + c.name;
        HCRYPTPROV provider = 0;
        ASSERT_TRUE(CryptAcquireContextA(&provider, container.c_str(), nullptr, c.type,
                                         step == "make" ? CRYPT_NEWKEYSET | CRYPT_SILENT : CRYPT_SILENT))
            << std::hex << GetLastError();
        ASSERT_TRUE(CryptSetProvParam(provider, PP_SIGNATURE_PIN, reinterpret_cast<const BYTE *>(card.pin), 0))
            << std::hex << GetLastError();
        for (const DWORD spec : kKrSpecs) {
            const std::string spki = stem + "-" + std::to_string(spec) + ".spki";
            if (step == "make") {
                if (c.curveSet != nullptr) {
                    ASSERT_TRUE(CryptSetProvParam(provider, spec == AT_SIGNATURE ? PP_SIGNATURE_OID : PP_DH_OID,
                                                  reinterpret_cast<const BYTE *>(c.curveSet), 0));
                }
                HCRYPTKEY key = 0;
                ASSERT_TRUE(CryptGenKey(provider, spec, c.genFlags, &key)) << spec << " " << std::hex << GetLastError();
                EXPECT_TRUE(CryptDestroyKey(key));
                KrWrite(spki, KrPublicKey(provider, spec));
            } else if (step == "use") {
                EXPECT_EQ(KrPublicKey(provider, spec), KrRead(spki)) << spec;
            }
        }
        if (step == "use") {
            KrWrite(stem + ".sig", KrSign(provider, c.digest, AT_SIGNATURE));
            if (!FcFamilyCard(card) && FcCardOf(card.name).cardHash)
                KrWrite(stem + ".hash", FcCardHash(provider, c.digest));
            KrWrite(stem + ".opened", FcOpen(c, container, KrRead(stem + ".crt"), KrRead(stem + ".cms")));
        }
        EXPECT_TRUE(CryptReleaseContext(provider, 0));
        if (step != "delete") continue;
        EXPECT_TRUE(
            CryptAcquireContextA(&provider, container.c_str(), nullptr, c.type, CRYPT_DELETEKEYSET | CRYPT_SILENT))
            << std::hex << GetLastError();
    }
}

// In a child process: runs the step its phase names ("STEP|CASE|READER") and ends the process. False in the test's
// own process.
bool FcRoadChild() {
    const std::string phase = capi_phases::Current(kFcPhase);
    if (phase.empty()) return false;
    if (zt::gost::testing::GostEngineAvailable()) {
        FcStep(phase);
    } else {
        ADD_FAILURE() << "OpenSSL's GOST engine does not load";
    }
    std::fflush(nullptr);
    std::exit(testing::Test::HasFailure() ? 1 : 0);
}

// The commands of the card's log (as the card read them, secure ones deciphered), upper case, power events left out;
// with `carriedOut`, also those the card refused asking for the user's login, which the carrier repeats once logged in
// (a card that lost its session while the process held the password, as when pcscd powered it down).
std::vector<std::string> FcRead(zt::testing::PcscdFixture &fixture, const char *card, bool carriedOut = false) {
    std::vector<std::string> read;
    for (auto [command, answer] : fixture.log(card)) {
        if (command.empty() || command[0] == '#' || (carriedOut && answer == "6702")) continue;
        std::transform(command.begin(), command.end(), command.begin(), ::toupper);
        read.push_back(command);
    }
    return read;
}

// How many times the card was powered up again after the log's first command: pcscd powers down a card that no
// connection holds, as between two contexts of a slow process, and the card loses its session.
size_t FcRepowered(zt::testing::PcscdFixture &fixture, const char *card) {
    size_t repowered = 0;
    bool commanded = false;
    for (const auto &[command, answer] : fixture.log(card)) {
        if (command == "#power on" && commanded) ++repowered;
        commanded = commanded || (!command.empty() && command[0] != '#');
    }
    return repowered;
}

// How many of the commands start with the header.
size_t FcCommands(const std::vector<std::string> &read, const std::string &header) {
    return static_cast<size_t>(std::count_if(
        read.begin(), read.end(), [&](const std::string &command) { return command.rfind(header, 0) == 0; }));
}

// The FKC emulator's cards: the PIN applet's, and the SESPAKE applet's, whose exchange each process runs anew and
// whose secure messaging carries the commands after it; a Token++, whose SESPAKE login does the same; and a
// VPN-Key-TLS and a Token++ tls, whose session token goes with every command and whose signatures wait for their
// button.
class FkcCardRoad : public testing::TestWithParam<size_t> {};

TEST_P(FkcCardRoad, KeysSignOpenMessagesAndHashOnTheCard) {
    if (FcRoadChild()) return;
    SC_REQUIRE_PEERS();
    const capi_phases::Tree tree("zt-fkc-road");
    ASSERT_FALSE(tree.path().empty());
    const std::string &base = tree.path();
    zt::testing::PcscSocketFolder();
    const FcCard &fc = kFcCards[GetParam()];
    const size_t row = ScCaseIndex(fc.row);
    const ScRoadCase &card = kScRoadCases[row];
    const bool sespake = fc.exchange != nullptr;
    zt::testing::PcscdFixture fixture({{card.name, card.atr, card.family}}, kScReader, {card.name});
    ASSERT_TRUE(fixture.ok());
    if (sespake) {
        // The card honours its user only inside the session: a command the carrier sends plain after the exchange
        // (as for the next container of a process, once the last one's release ended the channel) is refused.
        Json::Value strict;
        strict["op"] = "secure-plain";
        strict["card"] = card.name;
        strict["refuse"] = true;
        ASSERT_TRUE(fixture.command(strict)["ok"].asBool());
    }
    const auto run = [&](const char *step) {
        fixture.clearLog(card.name);
        capi_phases::Run(base, kFcPhase,
                         (std::string(step) + "|" + std::to_string(row) + "|" + fixture.readerName(0)).c_str());
        if (!sespake) return;
        // A new exchange in every process; the session it opens carries the commands that follow, also those for the
        // process's later containers (the card refuses plain ones but selections, GET DATA and logout).
        const std::vector<std::string> read = FcRead(fixture, card.name);
        EXPECT_GE(FcCommands(read, fc.exchange), 1u) << step;
        const auto second = std::find_if(read.rbegin(), read.rend(),
                                         [](const std::string &command) { return command.rfind("00805000", 0) == 0; });
        ASSERT_NE(second, read.rend()) << step;
        Json::Value request;
        request["op"] = "secure-log";
        request["card"] = card.name;
        std::vector<std::string> secure;
        const Json::Value log = fixture.command(request)["read"];
        for (const Json::Value &command : log) {
            std::string upper = command.asString();
            std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
            secure.push_back(upper);
        }
        size_t sealed = 0;
        for (auto at = second.base(); at != read.end(); ++at) {
            if (sealed < secure.size() && *at == secure[sealed]) {
                ++sealed;
            } else {
                const std::string ins = at->substr(2, 2);
                EXPECT_TRUE(ins == "A4" || ins == "CA" || ins == fc.logout) << step << " " << *at;
            }
        }
        EXPECT_EQ(sealed, secure.size()) << step;
        // The making process's key generation and the using process's signature came under secure messaging.
        if (std::string(step) == "make") {
            EXPECT_GE(FcCommands(secure, "00460000"), 1u);
        } else if (std::string(step) == "use") {
            EXPECT_GE(FcCommands(secure, fc.sign), 1u);
        }
    };
    const auto files = [&] {
        Json::Value request;
        request["op"] = "files";
        request["card"] = card.name;
        return fixture.command(request)["files"];
    };
    ASSERT_NO_FATAL_FAILURE(run("make"));
    for (const FcCase &c : kFcCases) {
        for (const char *key : {"/#key0", "/#key1"}) {
            if (fc.keysListed) {
                EXPECT_TRUE(ScHasFile(files(), c.name + std::string(key), true)) << c.name << key << files();
            }
        }
    }
    // Where the keys are not listed, each container's header file is.
    if (!fc.keysListed) {
        EXPECT_EQ(files().size(), std::size(kFcCases)) << files();
    }

    // A certificate of each exchange key, which an OpenSSL CA issues, and a message to it.
    PrGostConfig(base);
    KrWrite(base + "/plain", KrBytes(kFcPlain, kFcPlain + sizeof kFcPlain - 1));
    ASSERT_TRUE(
        PrOpenSsl(base, "genpkey -algorithm gost2012_256 -pkeyopt paramset:A -out " + base + "/ca.key") &&
        PrOpenSsl(base, "req -new -x509 -days 30 -subj /CN=CA -key " + base + "/ca.key -out " + base + "/ca.pem"));
    for (const FcCase &c : kFcCases) {
        const std::string stem = base + "/" + c.name;
        ASSERT_TRUE(PrOpenSsl(base, "pkey -pubin -inform DER -in " + stem + "-1.spki -out " + stem + ".pub") &&
                    PrOpenSsl(base, "x509 -new -subj /CN=" + std::string(c.name) + " -force_pubkey " + stem +
                                        ".pub -CA " + base + "/ca.pem -CAkey " + base +
                                        "/ca.key -days 30 -set_serial 7 -out " + stem + ".pem") &&
                    PrOpenSsl(base, "x509 -in " + stem + ".pem -outform DER -out " + stem + ".crt") &&
                    PrOpenSsl(base, "cms -encrypt -binary -gost89 -in " + base + "/plain -outform DER -out " + stem +
                                        ".cms " + stem + ".pem"))
            << c.name;
    }
    ASSERT_NO_FATAL_FAILURE(run("use"));
    for (const FcCase &c : kFcCases) {
        SCOPED_TRACE(c.name);
        const std::string stem = base + "/" + c.name;
        EXPECT_TRUE(KrPeerVerifies(c.peerDigest, KrRead(stem + "-2.spki"), KrRead(stem + ".sig")));
        zt::gost::testing::PeerDigest peer(c.peerDigest);
        peer.Update(reinterpret_cast<const BYTE *>(kKrMessage), sizeof kKrMessage - 1);
        if (fc.cardHash) {
            EXPECT_EQ(KrRead(stem + ".hash"), peer.Value());
        }
        EXPECT_EQ(KrRead(stem + ".opened"), KrRead(base + "/plain"));
    }
    // Each container signed, hashed and agreed on the card.
    const std::vector<std::string> read = FcRead(fixture, card.name);
    if (fc.keysListed) {
        EXPECT_EQ(FcCommands(FcRead(fixture, card.name, true), fc.sign), std::size(kFcCases));
    } else {
        // A Token++ hears a signature again after one sent plain behind a session that ended, which it refused.
        EXPECT_GE(FcCommands(read, fc.sign), std::size(kFcCases));
    }
    if (fc.cardHash) {
        EXPECT_GE(FcCommands(read, "00EA01"), std::size(kFcCases));
    }
    EXPECT_GE(FcCommands(read, fc.agree), std::size(kFcCases));
    if (std::strcmp(fc.row, "fkc") == 0) {
        // The PIN applet's login ends with the card's session: a reset between two containers of one process.
        ASSERT_NO_FATAL_FAILURE(run("again"));
        const auto log = fixture.log(card.name);
        EXPECT_EQ(std::count_if(log.begin(), log.end(), [](const auto &entry) { return entry.first == "#reset"; }), 1);
        for (size_t at = 0; at < 2; ++at) {
            const std::string stem = base + "/" + kFcCases[at].name;
            EXPECT_TRUE(KrPeerVerifies(kFcCases[at].peerDigest, KrRead(stem + "-2.spki"), KrRead(stem + ".again")))
                << kFcCases[at].name;
        }
    }
    ASSERT_NO_FATAL_FAILURE(run("delete"));
    EXPECT_EQ(files().size(), 0u) << files();
    if (!sespake) return;
    // The counter drops with each wrong password, and a card whose counter ran out gets no further exchange.
    ASSERT_NO_FATAL_FAILURE(run("refuse"));
    EXPECT_EQ(FcCommands(FcRead(fixture, card.name), "00805000"), size_t{kFcSespakeTries});
    EXPECT_EQ(FcCommands(FcRead(fixture, card.name), fc.exchange), size_t{kFcSespakeTries});
}

std::string FcCardName(const testing::TestParamInfo<size_t> &info) {
    static const char *const kNames[] = {"PinApplet", "SespakeApplet", "TokenPlusPlus", "VpnKeyTls",
                                         "TokenPlusPlusTls"};
    return kNames[info.param];
}
INSTANTIATE_TEST_SUITE_P(KeyRoad, FkcCardRoad, testing::Range(size_t{0}, std::size(kFcCards)), FcCardName);

// The functional carrier families' cards, one row each: the same processes as the emulator's road (a fresh exchange
// in each, keys made under the channel, signatures OpenSSL verifies, a message that opens, deletion). Their cards
// sign in two steps, the second answering the host's challenge, which the provider checks before it hands the
// signature out.
class FkcFamilyRoad : public testing::TestWithParam<size_t> {};

// The headers of the families' commands the roads look for in the card's log.
struct FfCommands {
    const char *family, *firstStep, *secondStep, *newKey, *changePoint, *agree;
    const char *write;  // a file's write under the channel
    std::vector<const char *> signs;  // each once per signature
    std::vector<const char *> loads;  // each once per key loaded in two steps
};
const FfCommands kFfCommands[] = {
    {"gemfkc", "00804001", "00805000", "0046", "00240105", "002A80", "00D0", {"002A9E9C", "002A9E9D"}, {}},
    {"nxpfkc", "00804001", "00805000", "0046", "00240105", "002A80", "00D0", {"002A9E9C", "002A9E9D"}, {}},
    {"smartparkfkc",
     "80840101",
     "80840201",
     "804600",
     "80860101",
     "8082",
     "00D6",
     {"802A"},
     {"808E01", "808E02", "804601"}},
    {"rutokenfkc", "80240300", "80240301", "802303", "80240000", "802505", "802602", {"802500"}, {}},
};
const FfCommands &FfCommandsOf(const ScRoadCase &card) {
    for (const FfCommands &commands : kFfCommands)
        if (std::strcmp(commands.family, card.family) == 0) return commands;
    ADD_FAILURE() << card.family;
    return kFfCommands[0];
}

TEST_P(FkcFamilyRoad, KeysMadeOnTheCardSignAndOpenMessagesUnderTheChannel) {
    if (FcRoadChild()) return;
    SC_REQUIRE_PEERS();
    const capi_phases::Tree tree("zt-fkc-family-road");
    ASSERT_FALSE(tree.path().empty());
    const std::string &base = tree.path();
    zt::testing::PcscSocketFolder();
    const ScRoadCase &card = kScRoadCases[GetParam()];
    const FfCommands &commands = FfCommandsOf(card);
    zt::testing::PcscdFixture fixture({{card.name, card.atr, card.family}}, kScReader, {card.name});
    ASSERT_TRUE(fixture.ok());
    const auto files = [&] {
        Json::Value request;
        request["op"] = "files";
        request["card"] = card.name;
        return fixture.command(request)["files"];
    };
    // Each process runs its own exchange, and the session it opens carries the commands after it: the card's log
    // shows the commands as it read them, the session's those it deciphered.
    const auto run = [&](const char *step, bool sealed = true) {
        fixture.clearLog(card.name);
        capi_phases::Run(base, kFcPhase,
                         (std::string(step) + "|" + std::to_string(GetParam()) + "|" + fixture.readerName(0)).c_str());
        const std::vector<std::string> read = FcRead(fixture, card.name);
        EXPECT_GE(FcCommands(read, commands.firstStep), 1u) << step;
        EXPECT_GE(FcCommands(read, commands.secondStep), 1u) << step;
        Json::Value request;
        request["op"] = "secure-log";
        request["card"] = card.name;
        EXPECT_EQ(fixture.command(request)["read"].empty(), !sealed) << step;
        return read;
    };
    const std::vector<FcCase> cases = FcCasesOf(card);
    const size_t loaded =
        static_cast<size_t>(std::count_if(cases.begin(), cases.end(), [](const FcCase &c) { return c.genFlags != 0; }));
    const std::vector<std::string> made = run("make");
    EXPECT_GE(FcCommands(made, commands.newKey), (cases.size() - loaded) * 2);
    for (const char *load : commands.loads) EXPECT_EQ(FcCommands(made, load), loaded * 2) << load;
    for (const FcCase &c : cases)
        EXPECT_TRUE(ScHasFile(files(), c.name + std::string(card.keyFile), true)) << c.name << files();
    // The provider lists the containers the card's folders hold, each once.
    capi_phases::Run(base, kFcPhase, ("list|" + std::to_string(GetParam()) + "|" + fixture.readerName(0)).c_str());
    const KrBytes listed = KrRead(base + "/list");
    std::vector<std::string> names, expected;
    std::istringstream lines(std::string(listed.begin(), listed.end()));
    for (std::string name; std::getline(lines, name);) names.push_back(name);
    for (const FcCase &c : cases) expected.push_back(c.name);
    std::sort(names.begin(), names.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names, expected);

    PrGostConfig(base);
    KrWrite(base + "/plain", KrBytes(kFcPlain, kFcPlain + sizeof kFcPlain - 1));
    ASSERT_TRUE(
        PrOpenSsl(base, "genpkey -algorithm gost2012_256 -pkeyopt paramset:A -out " + base + "/ca.key") &&
        PrOpenSsl(base, "req -new -x509 -days 30 -subj /CN=CA -key " + base + "/ca.key -out " + base + "/ca.pem"));
    for (const FcCase &c : cases) {
        const std::string stem = base + "/" + c.name;
        ASSERT_TRUE(PrOpenSsl(base, "pkey -pubin -inform DER -in " + stem + "-1.spki -out " + stem + ".pub") &&
                    PrOpenSsl(base, "x509 -new -subj /CN=" + std::string(c.name) + " -force_pubkey " + stem +
                                        ".pub -CA " + base + "/ca.pem -CAkey " + base +
                                        "/ca.key -days 30 -set_serial 7 -out " + stem + ".pem") &&
                    PrOpenSsl(base, "x509 -in " + stem + ".pem -outform DER -out " + stem + ".crt") &&
                    PrOpenSsl(base, "cms -encrypt -binary -gost89 -in " + base + "/plain -outform DER -out " + stem +
                                        ".cms " + stem + ".pem"))
            << c.name;
    }
    const std::vector<std::string> used = run("use");
    for (const char *sign : commands.signs) EXPECT_EQ(FcCommands(used, sign), cases.size()) << sign;
    EXPECT_GE(FcCommands(used, commands.agree), cases.size());
    for (const FcCase &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string stem = base + "/" + c.name;
        EXPECT_TRUE(KrPeerVerifies(c.peerDigest, KrRead(stem + "-2.spki"), KrRead(stem + ".sig")));
        EXPECT_EQ(KrRead(stem + ".opened"), KrRead(base + "/plain"));
    }
    run("delete");
    EXPECT_EQ(files().size(), 0u) << files();
    // The session the password opened in one context carries the next contexts' commands: one exchange, and another
    // only after the card lost power between them.
    const std::vector<std::string> cached = run("cached");
    EXPECT_LE(FcCommands(cached, commands.secondStep), 1u + FcRepowered(fixture, card.name));
    EXPECT_EQ(files().size(), 0u) << files();
    // The password changes under the channel (the new point goes sealed), and the next process logs in with it.
    run("change");
    EXPECT_EQ(FcCommands(FcRead(fixture, card.name), commands.changePoint), 1u);
    // A login alone sends nothing sealed.
    run("changed", false);
    // Changed back in a context of a process that gave the password in another one only: the card takes the new
    // point once (a Rutoken FKC card refuses it sent plain first), and the next process logs in with it.
    fixture.clearLog(card.name);
    capi_phases::Run(base, kFcPhase, ("back|" + std::to_string(GetParam()) + "|" + fixture.readerName(0)).c_str());
    const auto taken = fixture.log(card.name);
    EXPECT_EQ(std::count_if(taken.begin(), taken.end(),
                            [&](const auto &entry) {
                                std::string command = entry.first;
                                std::transform(command.begin(), command.end(), command.begin(), ::toupper);
                                return command.rfind(commands.changePoint, 0) == 0 && entry.second == "9000";
                            }),
              1);
    run("restored", false);
    // Each wrong password costs the card's counter a try down to SCARD_W_CHV_BLOCKED; then no exchange starts.
    fixture.clearLog(card.name);
    capi_phases::Run(base, kFcPhase, ("refuse|" + std::to_string(GetParam()) + "|" + fixture.readerName(0)).c_str());
    EXPECT_EQ(FcCommands(FcRead(fixture, card.name), commands.secondStep), size_t{kFcSespakeTries});
    EXPECT_EQ(FcCommands(FcRead(fixture, card.name), commands.firstStep), size_t{kFcSespakeTries});
}

// A Gemalto card in a hash-showing reader: the carrier's hash runs on the reader, in chunks of 224 bytes, its value
// is OpenSSL's for each GOST digest, and a finish the user declines ends the signature over it.
TEST(FkcFamilyRoad, BehindTheHashShowingReaderTheCarrierHashesOnTheReader) {
    if (FcRoadChild()) return;
    SC_REQUIRE_PEERS();
    const capi_phases::Tree tree("zt-fkc-hash-reader");
    ASSERT_FALSE(tree.path().empty());
    zt::testing::PcscSocketFolder();
    const size_t index = ScCaseIndex("gemfkc");
    const ScRoadCase &card = kScRoadCases[index];
    zt::testing::PcscdFixture fixture({{card.name, card.atr, card.family}}, "Cardsim Nimbrel Pellmark 100",
                                      {card.name});
    ASSERT_TRUE(fixture.ok());
    const auto simulator = [&](const char *op) {
        Json::Value request;
        request["op"] = op;
        request["card"] = card.name;
        return fixture.command(request);
    };
    ASSERT_TRUE(simulator("hash-reader")["ok"].asBool());
    const auto run = [&](const char *step) {
        capi_phases::Run(tree.path(), kFcPhase,
                         (std::string(step) + "|" + std::to_string(index) + "|" + fixture.readerName(0)).c_str());
    };
    run("hash");
    const KrBytes message = FcHashedMessage();
    const struct {
        ALG_ID digest;
        const char *peer;
    } digests[] = {
        {CALG_GR3411, "md_gost94"}, {CALG_GR3411_2012_256, "md_gost12_256"}, {CALG_GR3411_2012_512, "md_gost12_512"}};
    for (const auto &[digest, peerName] : digests) {
        zt::gost::testing::PeerDigest peer(peerName);
        peer.Update(message.data(), message.size());
        EXPECT_EQ(KrRead(tree.path() + "/hash-" + std::to_string(digest)), peer.Value()) << peerName;
    }
    // The reader's data commands (P2 02) carry the hash's handle and a chunk each.
    const Json::Value log = simulator("hash-log");
    std::vector<size_t> chunks;
    for (const Json::Value &command : log["commands"]) {
        const KrBytes apdu = FkFromHex(command.asString());
        if (apdu.size() > 5 && apdu[3] == 0x02) chunks.push_back(apdu[4] - 1u);
    }
    EXPECT_EQ(chunks, (std::vector<size_t>{224, 224, 52, 224, 224, 52, 224, 224, 52}));
    EXPECT_EQ(log["shown"].size(), 3u);

    ASSERT_TRUE(simulator("hash-decline")["ok"].asBool());
    run("decline");
}

INSTANTIATE_TEST_SUITE_P(KeyRoad, FkcFamilyRoad,
                         testing::Values(ScCaseIndex("gemfkc"), ScCaseIndex("nxpfkc"), ScCaseIndex("smartparkfkc"),
                                         ScCaseIndex("rutokenfkc")),
                         [](const testing::TestParamInfo<size_t> &info) { return kScRoadCases[info.param].name; });

// Keys made and used on the Rutoken's ECP applet, model 1 (T=1) and model 4 (T=0) side by side: the installation
// enables functional carriers only, so the carrier layer passes the file-system applet by and each container is a
// folder of the token's container directory whose keys never leave the token. One process makes the containers and
// their keys on the token, a fresh one finds each container by its name file and signs with both keys (OpenSSL's
// GOST engine verifies against the public keys the first exported, which proves the byte orders), a third gives wrong
// PINs down to the token's block, and with the tries given back a fourth deletes them.
const ScRoadCase kRtKeyCases[] = {
    {"rutoken-ecp-keys", "rutoken", nullptr, "3B8B015275746F6B656E20445320C1", kRutokenPin, nullptr, false},
    {"rutoken-ecp-sc-keys", "rutoken", nullptr, "3B9C96005275746F6B656E4543507363", kRutokenPin, nullptr, false},
};
constexpr char kRtKeyPhase[] = "ZT_RUTOKEN_KEY_ROAD_PHASE";

// The containers of each token: a GOST R 34.10-2012 256 one and a 512 one (the simulated tokens support 512-bit
// keys), each with a signature key and an exchange key on the token, on the providers' default parameter sets; and
// one for each other set the token takes, named through the provider (the token's sets 1 and 3, and 10).
struct RtKeyContainer {
    const char *name;
    DWORD type;
    ALG_ID digest;
    const char *digestName;
    const char *signatureSet = nullptr;  // null: the provider's default
    const char *exchangeSet = nullptr;
};
const RtKeyContainer kRtKeyContainers[] = {
    {"keys on the token", PROV_GOST_2012_256, CALG_GR3411_2012_256, "md_gost12_256"},
    {"512-bit keys", PROV_GOST_2012_512, CALG_GR3411_2012_512, "md_gost12_512"},
    {"set B", PROV_GOST_2012_256, CALG_GR3411_2012_256, "md_gost12_256", "1.2.643.2.2.35.2", "1.2.643.2.2.35.2"},
    {"set C", PROV_GOST_2012_256, CALG_GR3411_2012_256, "md_gost12_256", "1.2.643.2.2.35.3", "1.2.643.2.2.36.1"},
    {"512-bit set B", PROV_GOST_2012_512, CALG_GR3411_2012_512, "md_gost12_512", "1.2.643.7.1.2.1.2.2",
     "1.2.643.7.1.2.1.2.2"},
};

// Whether the public key's DER names the parameter set (its OID's encoding is in it).
bool RtNamesSet(const KrBytes &spki, const char *oid) {
    ASN1_OBJECT *object = OBJ_txt2obj(oid, 1);
    unsigned char *encoded = nullptr;
    const int length = object != nullptr ? i2d_ASN1_OBJECT(object, &encoded) : 0;
    const bool named = length > 0 && std::search(spki.begin(), spki.end(), encoded, encoded + length) != spki.end();
    OPENSSL_free(encoded);
    ASN1_OBJECT_free(object);
    return named;
}

// The codes a step leaves for the test's process, one word a line.
void RtWriteCodes(const std::string &file, const std::vector<DWORD> &codes) {
    std::ofstream out(file);
    for (const DWORD code : codes) out << std::hex << code << "\n";
}
std::vector<DWORD> RtReadCodes(const std::string &file) {
    std::ifstream in(file);
    std::vector<DWORD> codes;
    for (DWORD code = 0; in >> std::hex >> code;) codes.push_back(code);
    return codes;
}

std::string RtKeyFile(const std::string &stem, size_t container, DWORD spec, const char *kind) {
    return stem + "-" + std::to_string(container) + "-" + std::to_string(spec) + kind;
}

// Binds the certificate to the key `spec` of the provider's container (its key-provider information).
bool RtBindToContainer(PCCERT_CONTEXT certificate, HCRYPTPROV provider, const std::string &container, DWORD spec) {
    char name[256] = {};
    DWORD length = sizeof name;
    DWORD type = 0, typeLength = sizeof type;
    if (!CryptGetProvParam(provider, PP_NAME, reinterpret_cast<BYTE *>(name), &length, 0) ||
        !CryptGetProvParam(provider, PP_PROVTYPE, reinterpret_cast<BYTE *>(&type), &typeLength, 0))
        return false;
    std::wstring wide(container.begin(), container.end());
    std::wstring providerName(name, name + strnlen(name, sizeof name));
    CRYPT_KEY_PROV_INFO info{};
    info.pwszContainerName = wide.data();
    info.pwszProvName = providerName.data();
    info.dwProvType = type;
    info.dwKeySpec = spec;
    return CertSetCertificateContextProperty(certificate, CERT_KEY_PROV_INFO_PROP_ID, 0, &info);
}

// CryptDecryptMessage of the message OpenSSL made for the exchange key's certificate, the certificate bound to the
// key in the container; what it opens is kept for the test's process.
void RtOpenMessage(HCRYPTPROV provider, const std::string &stem, const std::string &container) {
    const KrBytes certificate = KrRead(stem + ".cer");
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    ASSERT_NE(store, nullptr);
    PCCERT_CONTEXT context = nullptr;
    ASSERT_TRUE(CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, certificate.data(),
                                                 static_cast<DWORD>(certificate.size()), CERT_STORE_ADD_ALWAYS,
                                                 &context))
        << std::hex << GetLastError();
    EXPECT_TRUE(RtBindToContainer(context, provider, container, AT_KEYEXCHANGE)) << std::hex << GetLastError();
    const KrBytes message = KrRead(stem + ".msg");
    CRYPT_DECRYPT_MESSAGE_PARA para{sizeof para, kKrEncoding, 1, &store};
    DWORD size = 0;
    EXPECT_TRUE(CryptDecryptMessage(&para, message.data(), static_cast<DWORD>(message.size()), nullptr, &size, nullptr))
        << std::hex << GetLastError();
    KrBytes opened(size);
    EXPECT_TRUE(
        CryptDecryptMessage(&para, message.data(), static_cast<DWORD>(message.size()), opened.data(), &size, nullptr))
        << std::hex << GetLastError();
    opened.resize(size);
    KrWrite(stem + ".opened", opened);
    CertFreeCertificateContext(context);
    CertCloseStore(store, 0);
}

void RtKeyStep(const std::string &phase) {
    const size_t bar = phase.find('|'), second = phase.find('|', bar + 1);
    const std::string step = phase.substr(0, bar);
    const ScRoadCase &c = kRtKeyCases[std::stoul(phase.substr(bar + 1, second - bar - 1))];
    const std::string stem = std::string(std::getenv("ZENTARO_BASE_DIR")) + "/" + c.name;
    ASSERT_EQ(support_registry_put_long(kRtEnabledTypes, kRtFunctionalCarriers), 0u);
    if (step == "block") {
        // Three wrong PINs and the right one to the first container, their codes kept in STEM.codes.
        const std::string container = "\\\\.\\" + phase.substr(second + 1) + "\\" + kRtKeyContainers[0].name;
        HCRYPTPROV provider = 0;
        ASSERT_TRUE(CryptAcquireContextA(&provider, container.c_str(), nullptr, kRtKeyContainers[0].type, CRYPT_SILENT))
            << std::hex << GetLastError();
        std::vector<DWORD> codes;
        for (const char *pin : {kScWrongPin, kScWrongPin, kScWrongPin, c.pin})
            codes.push_back(ScGivePin(provider, pin));
        EXPECT_TRUE(CryptReleaseContext(provider, 0));
        RtWriteCodes(stem + ".codes", codes);
        return;
    }
    for (size_t i = 0; i < std::size(kRtKeyContainers); ++i) {
        const RtKeyContainer &k = kRtKeyContainers[i];
        SCOPED_TRACE(k.name);
        const std::string container = "\\\\.\\" + phase.substr(second + 1) + "\\" + k.name;
        HCRYPTPROV provider = 0;
        if (step == "delete") {
            ASSERT_TRUE(
                CryptAcquireContextA(&provider, container.c_str(), nullptr, k.type, CRYPT_DELETEKEYSET | CRYPT_SILENT))
                << std::hex << GetLastError();
            EXPECT_FALSE(CryptAcquireContextA(&provider, container.c_str(), nullptr, k.type, CRYPT_SILENT));
            EXPECT_EQ(GetLastError(), DWORD{NTE_BAD_KEYSET});
            continue;
        }
        // A silent new container on a named reader stops at the first applet that refuses it, the file-system
        // applet the installation disabled: the container is made without CRYPT_SILENT (the PIN still comes from
        // the test).
        const DWORD flags = step == "make" ? CRYPT_NEWKEYSET : CRYPT_SILENT;
        ASSERT_TRUE(CryptAcquireContextA(&provider, container.c_str(), nullptr, k.type, flags))
            << std::hex << GetLastError();
        ASSERT_EQ(ScGivePin(provider, c.pin), 0u) << std::hex << GetLastError();
        for (const DWORD spec : kKrSpecs) {
            if (step == "make") {
                const char *set = spec == AT_SIGNATURE ? k.signatureSet : k.exchangeSet;
                if (set != nullptr) {
                    ASSERT_TRUE(CryptSetProvParam(provider, spec == AT_SIGNATURE ? PP_SIGNATURE_OID : PP_DH_OID,
                                                  reinterpret_cast<const BYTE *>(set), 0))
                        << std::hex << GetLastError();
                }
                HCRYPTKEY key = 0;
                ASSERT_TRUE(CryptGenKey(provider, spec, 0, &key)) << std::hex << GetLastError();
                EXPECT_TRUE(CryptDestroyKey(key));
                const KrBytes spki = KrPublicKey(provider, spec);
                ASSERT_FALSE(spki.empty()) << std::hex << GetLastError();
                if (set != nullptr) {
                    EXPECT_TRUE(RtNamesSet(spki, set)) << spec;
                }
                KrWrite(RtKeyFile(stem, i, spec, ".spki"), spki);
            } else {
                EXPECT_EQ(KrPublicKey(provider, spec), KrRead(RtKeyFile(stem, i, spec, ".spki")));
                KrWrite(RtKeyFile(stem, i, spec, ".sig"), KrSign(provider, k.digest, spec));
            }
        }
        // The exchange key's certificate, for the message OpenSSL enciphers to it; the message is opened with the
        // key agreement on the token.
        if (step == "make" && i == 0) {
            const FkCase exchange{k.type, k.name, AT_KEYEXCHANGE, 0, "1.2.643.7.1.1.3.2"};
            const KrBytes certificate = FkCertificate(provider, exchange, true);
            ASSERT_FALSE(certificate.empty()) << std::hex << GetLastError();
            KrWrite(stem + ".cer", certificate);
        } else if (step == "sign" && i == 0) {
            ASSERT_NO_FATAL_FAILURE(RtOpenMessage(provider, stem, container));
        }
        EXPECT_TRUE(CryptReleaseContext(provider, 0));
    }
}

bool RtKeyChild() {
    const std::string phase = capi_phases::Current(kRtKeyPhase);
    if (phase.empty()) return false;
    std::istringstream steps(phase);
    for (std::string step; std::getline(steps, step, ';');) RtKeyStep(step);
    std::fflush(nullptr);
    std::exit(testing::Test::HasFailure() ? 1 : 0);
}

// The files of the token under a path prefix, as the simulator lists them.
std::vector<std::string> RtFilesUnder(const Json::Value &files, const std::string &prefix) {
    std::vector<std::string> found;
    for (const Json::Value &entry : files)
        if (entry.asString().rfind(prefix, 0) == 0) found.push_back(entry.asString());
    return found;
}

TEST(KeyRoad, KeysMadeOnRutokenEcpAppletsBehindPcscdSignAndGo) {
    if (RtKeyChild()) return;
    SC_REQUIRE_PEERS();
    const capi_phases::Tree tree("zt-rutoken-keys");
    ASSERT_FALSE(tree.path().empty());
    PrGostConfig(tree.path());
    zt::testing::PcscSocketFolder();
    std::vector<zt::testing::SimulatedCard> cards;
    std::vector<std::string> inserted;
    for (const ScRoadCase &c : kRtKeyCases) {
        cards.push_back({c.name, c.atr, c.family});
        inserted.push_back(c.name);
    }
    zt::testing::PcscdFixture fixture(cards, kScReader, inserted);
    ASSERT_TRUE(fixture.ok());
    for (const std::string step : {"make", "sign", "block", "delete"}) {
        // Wrong PINs count down on the token to its block, which then refuses the right PIN; the tries are given
        // back before the containers go.
        const auto tries = [&](unsigned left) {
            for (const ScRoadCase &c : kRtKeyCases) {
                Json::Value pin;
                pin["op"] = "pin";
                pin["card"] = c.name;
                pin["reference"] = 2;
                pin["tries"] = left;
                fixture.command(pin);
            }
        };
        if (step == "block") {
            tries(3);
            for (const ScRoadCase &c : kRtKeyCases) fixture.clearLog(c.name);
        }
        std::string phases;
        for (size_t i = 0; i < std::size(kRtKeyCases); ++i)
            phases += (phases.empty() ? "" : ";") + step + "|" + std::to_string(i) + "|" + fixture.readerName(i);
        capi_phases::Run(tree.path(), kRtKeyPhase, phases.c_str());
        if (testing::Test::HasFatalFailure()) return;
        // OpenSSL enciphers a message to each token's exchange-key certificate, which the next process opens.
        for (const ScRoadCase &c : kRtKeyCases) {
            if (step != std::string("make")) break;
            const std::string stem = tree.path() + "/" + c.name;
            KrWrite(stem + ".plain", KrBytes(kKrMessage, kKrMessage + sizeof kKrMessage - 1));
            ASSERT_TRUE(PrOpenSsl(tree.path(), "x509 -inform DER -in " + stem + ".cer -out " + stem + ".pem"));
            ASSERT_TRUE(PrOpenSsl(tree.path(), "cms -encrypt -binary -gost89 -in " + stem +
                                                   ".plain -outform DER -out " + stem + ".msg " + stem + ".pem"));
        }
        for (const ScRoadCase &c : kRtKeyCases) {
            SCOPED_TRACE(c.name);
            Json::Value request;
            request["op"] = "files";
            request["card"] = c.name;
            const Json::Value files = fixture.command(request)["files"];
            const std::vector<std::string> containers = RtFilesUnder(files, "1000/1004/000");
            const std::vector<std::string> privateKeys = RtFilesUnder(files, "1000/1000/6002/");
            if (step == "make") {
                EXPECT_FALSE(RtFilesUnder(files, "1000/1004/0002/0001").empty()) << files;
                EXPECT_FALSE(RtFilesUnder(files, "1000/1004/0003/0001").empty()) << files;
                EXPECT_EQ(privateKeys.size(), 2 * std::size(kRtKeyContainers)) << files;
            } else if (step == "sign") {
                const std::string stem = tree.path() + "/" + c.name;
                for (size_t i = 0; i < std::size(kRtKeyContainers); ++i)
                    for (const DWORD spec : kKrSpecs)
                        EXPECT_TRUE(KrPeerVerifies(kRtKeyContainers[i].digestName,
                                                   KrRead(RtKeyFile(stem, i, spec, ".spki")),
                                                   KrRead(RtKeyFile(stem, i, spec, ".sig"))))
                            << i << " " << spec;
                EXPECT_EQ(KrRead(stem + ".opened"), KrRead(stem + ".plain"));
            } else if (step == "block") {
                const std::vector<DWORD> codes = RtReadCodes(tree.path() + "/" + c.name + ".codes");
                EXPECT_EQ(codes, (std::vector<DWORD>{SCARD_W_WRONG_CHV, SCARD_W_WRONG_CHV, SCARD_W_CHV_BLOCKED,
                                                     SCARD_W_CHV_BLOCKED}));
                EXPECT_EQ(ScPinAnswers(fixture, c.name, "00200002"),
                          (std::vector<std::string>{"63C2", "63C1", "6983", "6983"}));
            } else {
                EXPECT_TRUE(containers.empty()) << files;
                EXPECT_TRUE(privateKeys.empty()) << files;
                EXPECT_TRUE(RtFilesUnder(files, "1000/1000/6001/").empty()) << files;
                EXPECT_TRUE(RtFilesUnder(files, "1000/1000/6003/").empty()) << files;
            }
        }
        if (step == "block") tries(10);
    }
}

// A key pair that PKCS#11 software keeps on the Rutoken (a key the token made, an OpenSSL certificate for it and the
// two objects paired by their identifier) is a read-only container named by the identifier in lower-case hexadecimal:
// it signs a message that OpenSSL accepts with that certificate; a key object without a certificate is no container.
constexpr char kRtPkcsPhase[] = "ZT_RUTOKEN_PKCS_ROAD_PHASE";
constexpr char kRtPkcsSource[] = "pkcs source";

// CryptSignMessage of the road's message with the certificate bound to the container's signature key: 0 and the
// signed message, or the error the signature ended with (no message).
DWORD RtSignMessage(HCRYPTPROV provider, const std::string &container, const KrBytes &der, KrBytes *signedMessage) {
    signedMessage->clear();
    PCCERT_CONTEXT certificate = CertCreateCertificateContext(kKrEncoding, der.data(), static_cast<DWORD>(der.size()));
    if (certificate == nullptr) return GetLastError();
    EXPECT_TRUE(RtBindToContainer(certificate, provider, container, AT_SIGNATURE)) << std::hex << GetLastError();
    CRYPT_SIGN_MESSAGE_PARA para{};
    para.cbSize = sizeof para;
    para.dwMsgEncodingType = kKrEncoding;
    para.pSigningCert = certificate;
    para.HashAlgorithm.pszObjId = const_cast<char *>("1.2.643.7.1.1.2.2");
    para.cMsgCert = 1;
    para.rgpMsgCert = &certificate;
    const BYTE *parts[] = {reinterpret_cast<const BYTE *>(kKrMessage)};
    DWORD lengths[] = {sizeof kKrMessage - 1};
    DWORD size = 0;
    DWORD failure = 0;
    if (!CryptSignMessage(&para, FALSE, 1, parts, lengths, nullptr, &size)) failure = GetLastError();
    KrBytes made(size);
    if (failure == 0 && !CryptSignMessage(&para, FALSE, 1, parts, lengths, made.data(), &size))
        failure = GetLastError();
    if (failure == 0) *signedMessage = KrBytes(made.begin(), made.begin() + size);
    CertFreeCertificateContext(certificate);
    return failure;
}

// A new container on the token with a signature key made there; its public key is kept in `spkiFile`.
void RtMakeSignatureKey(const std::string &container, const char *pin, const std::string &spkiFile) {
    HCRYPTPROV provider = 0;
    ASSERT_TRUE(CryptAcquireContextA(&provider, container.c_str(), nullptr, PROV_GOST_2012_256, CRYPT_NEWKEYSET))
        << std::hex << GetLastError();
    ASSERT_EQ(ScGivePin(provider, pin), 0u) << std::hex << GetLastError();
    HCRYPTKEY key = 0;
    ASSERT_TRUE(CryptGenKey(provider, AT_SIGNATURE, 0, &key)) << std::hex << GetLastError();
    EXPECT_TRUE(CryptDestroyKey(key));
    KrWrite(spkiFile, KrPublicKey(provider, AT_SIGNATURE));
    EXPECT_TRUE(CryptReleaseContext(provider, 0));
}

// The certificate an OpenSSL CA (ca.pem in `base`) issues for the public key in STEM.spki, as STEM.crt (DER).
bool RtIssueCertificate(const std::string &base, const std::string &stem) {
    return PrOpenSsl(base, "genpkey -algorithm gost2012_256 -pkeyopt paramset:A -out " + base + "/ca.key") &&
           PrOpenSsl(base, "req -new -x509 -days 30 -subj /CN=CA -key " + base + "/ca.key -out " + base + "/ca.pem") &&
           PrOpenSsl(base, "pkey -pubin -inform DER -in " + stem + ".spki -out " + stem + ".pub") &&
           PrOpenSsl(base, "x509 -new -subj /CN=pkcs -force_pubkey " + stem + ".pub -CA " + base + "/ca.pem -CAkey " +
                               base + "/ca.key -days 30 -set_serial 7 -out " + stem + ".pem") &&
           PrOpenSsl(base, "x509 -in " + stem + ".pem -outform DER -out " + stem + ".crt");
}

void RtPkcsStep(const std::string &phase) {
    const size_t bar = phase.find('|');
    const std::string step = phase.substr(0, bar), reader = "\\\\.\\" + phase.substr(bar + 1) + "\\";
    const ScRoadCase &c = kRtKeyCases[0];
    const std::string stem = std::string(std::getenv("ZENTARO_BASE_DIR")) + "/" + c.name;
    ASSERT_EQ(support_registry_put_long(kRtEnabledTypes, kRtFunctionalCarriers), 0u);
    HCRYPTPROV provider = 0;
    if (step == "make") return RtMakeSignatureKey(reader + kRtPkcsSource, c.pin, stem + ".spki");
    EXPECT_FALSE(CryptAcquireContextA(&provider, (reader + "cd").c_str(), nullptr, PROV_GOST_2012_256, CRYPT_SILENT));
    EXPECT_EQ(GetLastError(), DWORD{NTE_BAD_KEYSET});
    const std::string container = reader + "ab01";
    ASSERT_TRUE(CryptAcquireContextA(&provider, container.c_str(), nullptr, PROV_GOST_2012_256, CRYPT_SILENT))
        << std::hex << GetLastError();
    ASSERT_EQ(ScGivePin(provider, c.pin), 0u) << std::hex << GetLastError();
    KrBytes signature;
    EXPECT_EQ(RtSignMessage(provider, container, KrRead(stem + ".crt"), &signature), 0u) << std::hex;
    KrWrite(stem + ".signed", signature);
    EXPECT_TRUE(CryptReleaseContext(provider, 0));
}

bool RtPkcsChild() {
    const std::string phase = capi_phases::Current(kRtPkcsPhase);
    if (phase.empty()) return false;
    RtPkcsStep(phase);
    std::fflush(nullptr);
    std::exit(testing::Test::HasFailure() ? 1 : 0);
}

// A private-key object and a certificate object as PKCS#11 software writes them, hex: the key's id on the token, its
// attribute byte (no key agreement), and the identifier; the identifier and the certificate.
std::string RtKeyObject(unsigned keyId, const std::string &identifier) {
    char head[64];
    std::snprintf(head, sizeof head, "0000000000000000%02X%02X0300010000", keyId & 0xFF, keyId >> 8);
    char tail[16];
    std::snprintf(tail, sizeof tail, "0200%02X00", static_cast<unsigned>(identifier.size() / 2));
    return head + std::string(tail) + identifier;
}
std::string RtCertObject(const std::string &identifier, const KrBytes &certificate) {
    char head[64];
    std::snprintf(head, sizeof head, "000000000000000000000200%02X00", static_cast<unsigned>(identifier.size() / 2));
    char tail[16];
    std::snprintf(tail, sizeof tail, "0800%02X%02X", static_cast<unsigned>(certificate.size() & 0xFF),
                  static_cast<unsigned>(certificate.size() >> 8));
    std::string object = head + identifier + tail;
    for (const BYTE byte : certificate) {
        char two[3];
        std::snprintf(two, sizeof two, "%02X", byte);
        object += two;
    }
    return object;
}

TEST(KeyRoad, PkcsPairsOnRutokenSignAsReadOnlyContainers) {
    if (RtPkcsChild()) return;
    SC_REQUIRE_PEERS();
    const capi_phases::Tree tree("zt-rutoken-pkcs");
    ASSERT_FALSE(tree.path().empty());
    const std::string base = tree.path();
    PrGostConfig(base);
    zt::testing::PcscSocketFolder();
    const ScRoadCase &c = kRtKeyCases[0];
    zt::testing::PcscdFixture fixture({{c.name, c.atr, c.family}}, kScReader, {c.name});
    ASSERT_TRUE(fixture.ok());
    capi_phases::Run(base, kRtPkcsPhase, ("make|" + fixture.readerName(0)).c_str());
    if (testing::Test::HasFatalFailure()) return;
    Json::Value request;
    request["op"] = "files";
    request["card"] = c.name;
    const std::vector<std::string> privateKeys = RtFilesUnder(fixture.command(request)["files"], "1000/1000/6002/");
    ASSERT_EQ(privateKeys.size(), 1u);
    const unsigned keyId = std::stoul(privateKeys[0].substr(15, 4), nullptr, 16);

    // The certificate an OpenSSL CA issues for the token's key, and the objects beside the key.
    const std::string stem = base + "/" + c.name;
    ASSERT_TRUE(RtIssueCertificate(base, stem));
    const std::pair<const char *, std::string> objects[] = {
        {"1000/1001/0201", RtKeyObject(keyId, "AB01")},
        {"1000/1001/8001/0301", RtCertObject("AB01", KrRead(stem + ".crt"))},
        {"1000/1001/0202", RtKeyObject(keyId, "CD")},
    };
    for (const auto &[path, value] : objects) {
        Json::Value put;
        put["op"] = "put";
        put["card"] = c.name;
        put["path"] = path;
        put["value"] = value;
        ASSERT_TRUE(fixture.command(put)["ok"].asBool()) << path;
    }
    capi_phases::Run(base, kRtPkcsPhase, ("sign|" + fixture.readerName(0)).c_str());
    if (testing::Test::HasFatalFailure()) return;
    KrWrite(stem + ".plain", KrBytes(kKrMessage, kKrMessage + sizeof kKrMessage - 1));
    EXPECT_TRUE(PrOpenSsl(base, "cms -verify -binary -inform DER -in " + stem + ".signed -CAfile " + base +
                                    "/ca.pem -out " + stem + ".verified"));
    EXPECT_EQ(KrRead(stem + ".verified"), KrRead(stem + ".plain"));
}

// The Rutoken PIN-pad (model 6) signs a document only when its owner confirms what its display shows. Its key is
// made on it through the CryptoAPI; CryptSignMessage hands the document and the signed attributes to the token
// beside the provider's own hashing, so the token runs its confirmed transaction over the signed attributes while
// showing the document. Confirmed, the signature is one OpenSSL accepts; declined, the call fails with the owner's
// refusal and no message is made. Data hashed on the token for CryptSignHash runs the transaction in the mode of its
// kind, and a key made where the installation asks for no visual signing signs without the owner.
constexpr char kRtPinPadPhase[] = "ZT_RUTOKEN_PINPAD_ROAD_PHASE";
const ScRoadCase kRtPinPadCase{"rutoken-pinpad", "rutoken-pinpad", nullptr, "3B8B01527450494E5061642020329C",
                               kRutokenPin,      nullptr,          false};
constexpr uint8_t kRtModeText = 1, kRtModeSignedAttributes = 2, kRtModeRequest = 3, kRtModeOther = 5;
// The installation's switch under which the PIN-pad makes keys that sign without the owner's confirmation.
constexpr char kRtNoVisualSign[] = "\\config\\KeyCarriers\\RutokenPinPad\\Default\\NoVisualSign";
// The data signed by CryptSignHash in the transaction's other modes, each in STEM.NAME, with the mode it runs.
const struct {
    const char *name;
    uint8_t mode;
} kRtPinPadData[] = {{"text", kRtModeText}, {"request", kRtModeRequest}, {"octets", kRtModeOther}};

// CryptSignHash of the data with the container's signature key, the hash twinned on the token where `twin`: the
// signature, or the error.
DWORD RtSignData(HCRYPTPROV provider, const KrBytes &data, bool twin, KrBytes *signature) {
    HCRYPTHASH hash = 0;
    if (!CryptCreateHash(provider, CALG_GR3411_2012_256, 0, 0, &hash)) return GetLastError();
    const BYTE unused = 0;
    signature->assign(64, 0);
    DWORD length = static_cast<DWORD>(signature->size());
    const bool done = (!twin || CryptSetHashParam(hash, kFcCarrierHash, &unused, 0)) &&
                      CryptHashData(hash, data.data(), static_cast<DWORD>(data.size()), 0) &&
                      CryptSignHashA(hash, AT_SIGNATURE, nullptr, 0, signature->data(), &length);
    const DWORD code = done ? 0 : GetLastError();
    CryptDestroyHash(hash);
    signature->resize(done ? length : 0);
    return code;
}

// The first element inside a DER SEQUENCE (the information part of a certificate request); empty if none.
KrBytes RtFirstElement(const KrBytes &der) {
    const auto header = [&](size_t at, size_t &contents, size_t &end) {
        if (at + 2 > der.size()) return false;
        size_t length = der[at + 1], bytes = 0;
        if (length > 0x80) {
            bytes = length & 0x7F;
            if (bytes > 2 || at + 2 + bytes > der.size()) return false;
            length = 0;
            for (size_t i = 0; i < bytes; ++i) length = length << 8 | der[at + 2 + i];
        }
        contents = at + 2 + bytes;
        end = contents + length;
        return end <= der.size();
    };
    size_t outer = 0, outerEnd = 0, inner = 0, innerEnd = 0;
    if (der.empty() || der[0] != 0x30 || !header(0, outer, outerEnd) || !header(outer, inner, innerEnd)) return {};
    return KrBytes(der.begin() + static_cast<long>(outer), der.begin() + static_cast<long>(innerEnd));
}

bool RtPinPadChild() {
    const std::string phase = capi_phases::Current(kRtPinPadPhase);
    if (phase.empty()) return false;
    [&] {
        const size_t bar = phase.find('|');
        const std::string step = phase.substr(0, bar), reader = "\\\\.\\" + phase.substr(bar + 1) + "\\";
        const bool free = step.find("free") != std::string::npos;
        const std::string container = reader + (free ? "pinpad-free" : "pinpad");
        const std::string stem = std::string(std::getenv("ZENTARO_BASE_DIR")) + "/" + kRtPinPadCase.name;
        ASSERT_EQ(support_registry_put_long(kRtEnabledTypes, kRtFunctionalCarriers), 0u);
        if (step == "make") return RtMakeSignatureKey(container, kRtPinPadCase.pin, stem + ".spki");
        if (step == "make-free") {
            ASSERT_EQ(support_registry_put_long(kRtNoVisualSign, 1), 0u);
            RtMakeSignatureKey(container, kRtPinPadCase.pin, stem + "-free.spki");
            ASSERT_EQ(support_registry_put_long(kRtNoVisualSign, 0), 0u);
            return;
        }
        HCRYPTPROV provider = 0;
        ASSERT_TRUE(CryptAcquireContextA(&provider, container.c_str(), nullptr, PROV_GOST_2012_256, CRYPT_SILENT))
            << std::hex << GetLastError();
        ASSERT_EQ(ScGivePin(provider, kRtPinPadCase.pin), 0u) << std::hex << GetLastError();
        KrBytes signature;
        if (step == "modes" || step == "sign-free") {
            // Each data hashed on the token as well, which shows it in the transaction's mode for its kind; a key
            // made without confirmation signs as on any token, with the provider's hash alone.
            for (const auto &[name, mode] : kRtPinPadData) {
                if (free && std::strcmp(name, "text") != 0) continue;
                const std::string data = stem + "." + name;
                EXPECT_EQ(RtSignData(provider, KrRead(data), !free, &signature), 0u) << name << std::hex;
                KrWrite(data + (free ? ".free-sig" : ".sig"), signature);
            }
            EXPECT_TRUE(CryptReleaseContext(provider, 0));
            return;
        }
        const DWORD failure = RtSignMessage(provider, container, KrRead(stem + ".crt"), &signature);
        if (step == "sign") {
            EXPECT_EQ(failure, 0u) << std::hex << failure;
            KrWrite(stem + ".signed", signature);
        } else {
            EXPECT_EQ(failure, DWORD{step == "pulled" ? SCARD_W_REMOVED_CARD : SCARD_W_CANCELLED_BY_USER})
                << std::hex << failure;
            EXPECT_TRUE(signature.empty());
        }
        EXPECT_TRUE(CryptReleaseContext(provider, 0));
    }();
    std::fflush(nullptr);
    std::exit(testing::Test::HasFailure() ? 1 : 0);
}

TEST(KeyRoad, ThePinPadSignsAMessageOnlyWhenItsOwnerConfirmsTheDocumentShown) {
    if (RtPinPadChild()) return;
    SC_REQUIRE_PEERS();
    const capi_phases::Tree tree("zt-rutoken-pinpad");
    ASSERT_FALSE(tree.path().empty());
    const std::string base = tree.path(), stem = base + "/" + kRtPinPadCase.name;
    PrGostConfig(base);
    zt::testing::PcscSocketFolder();
    const ScRoadCase &c = kRtPinPadCase;
    zt::testing::PcscdFixture fixture({{c.name, c.atr, c.family}}, kScReader, {c.name});
    ASSERT_TRUE(fixture.ok());
    const auto pinpad = [&](const char *confirms) {
        Json::Value request;
        request["op"] = "pinpad";
        request["card"] = c.name;
        if (confirms != nullptr) request["confirms"] = std::string(confirms) == "yes";
        return fixture.command(request)["shown"];
    };
    capi_phases::Run(base, kRtPinPadPhase, ("make|" + fixture.readerName(0)).c_str());
    if (testing::Test::HasFatalFailure()) return;
    ASSERT_TRUE(RtIssueCertificate(base, stem));

    capi_phases::Run(base, kRtPinPadPhase, ("sign|" + fixture.readerName(0)).c_str());
    if (testing::Test::HasFatalFailure()) return;
    const Json::Value shown = pinpad(nullptr);
    ASSERT_EQ(shown.size(), 1u) << shown;
    EXPECT_EQ(shown[0][0].asUInt(), kRtModeSignedAttributes);
    EXPECT_EQ(FkFromHex(shown[0][1].asString()), KrBytes(kKrMessage, kKrMessage + sizeof kKrMessage - 1));
    KrWrite(stem + ".plain", KrBytes(kKrMessage, kKrMessage + sizeof kKrMessage - 1));
    EXPECT_TRUE(PrOpenSsl(base, "cms -verify -binary -inform DER -in " + stem + ".signed -CAfile " + base +
                                    "/ca.pem -out " + stem + ".verified"));
    EXPECT_EQ(KrRead(stem + ".verified"), KrRead(stem + ".plain"));

    // The owner saw the same document again and declined.
    pinpad("no");
    capi_phases::Run(base, kRtPinPadPhase, ("decline|" + fixture.readerName(0)).c_str());
    const Json::Value again = pinpad(nullptr);
    ASSERT_EQ(again.size(), 2u) << again;
    EXPECT_EQ(again[1], shown[0]);

    // The other modes through CryptSignHash: text; the information part of a request `openssl req` made; the same
    // bytes with an OCTET STRING where the request's version INTEGER stands, which is no request.
    pinpad("yes");
    KrWrite(stem + ".text", KrBytes(kKrMessage, kKrMessage + sizeof kKrMessage - 1));
    ASSERT_TRUE(PrOpenSsl(
        base, "req -new -subj /CN=pinpad/O=road -key " + base + "/ca.key -outform DER -out " + stem + ".csr"));
    KrBytes request = RtFirstElement(KrRead(stem + ".csr"));
    ASSERT_GT(request.size(), 4u);
    KrWrite(stem + ".request", request);
    constexpr BYTE kDerInteger = 0x02, kDerOctetString = 0x04;
    const size_t version = request[1] > 0x80 ? 2 + (request[1] & 0x7F) : 2;
    ASSERT_EQ(request[version], kDerInteger);
    request[version] = kDerOctetString;
    KrWrite(stem + ".octets", request);
    capi_phases::Run(base, kRtPinPadPhase, ("modes|" + fixture.readerName(0)).c_str());
    if (testing::Test::HasFatalFailure()) return;
    const Json::Value modes = pinpad(nullptr);
    ASSERT_EQ(modes.size(), 2 + std::size(kRtPinPadData)) << modes;
    for (size_t i = 0; i < std::size(kRtPinPadData); ++i) {
        const std::string data = stem + "." + kRtPinPadData[i].name;
        SCOPED_TRACE(kRtPinPadData[i].name);
        EXPECT_EQ(modes[static_cast<int>(2 + i)][0].asUInt(), kRtPinPadData[i].mode);
        EXPECT_EQ(FkFromHex(modes[static_cast<int>(2 + i)][1].asString()), KrRead(data));
        EXPECT_TRUE(KrPeerVerifies("md_gost12_256", KrRead(stem + ".spki"), KrRead(data + ".sig"), KrRead(data)));
    }

    // A key made under "NoVisualSign" signs while the owner would decline, and nothing is shown.
    pinpad("no");
    capi_phases::Run(base, kRtPinPadPhase, ("make-free|" + fixture.readerName(0)).c_str());
    if (testing::Test::HasFatalFailure()) return;
    capi_phases::Run(base, kRtPinPadPhase, ("sign-free|" + fixture.readerName(0)).c_str());
    if (testing::Test::HasFatalFailure()) return;
    EXPECT_EQ(pinpad(nullptr).size(), modes.size());
    EXPECT_TRUE(KrPeerVerifies("md_gost12_256", KrRead(stem + "-free.spki"), KrRead(stem + ".text.free-sig"),
                               KrRead(stem + ".text")));
}

// The PIN-pad pulled out inside its confirmed transaction (before the begin, the first marker and the signature):
// CryptSignMessage fails with the removed-card code and makes no message, and with the token back the next
// transaction starts clean, shows the document and signs.
TEST(KeyRoad, APinPadPulledInItsTransactionGivesTheRemovedCardCodeAndTheNextStartsClean) {
    if (RtPinPadChild()) return;
    SC_REQUIRE_PEERS();
    const capi_phases::Tree tree("zt-rutoken-pinpad-pulled");
    ASSERT_FALSE(tree.path().empty());
    const std::string base = tree.path(), stem = base + "/" + kRtPinPadCase.name;
    PrGostConfig(base);
    zt::testing::PcscSocketFolder();
    const ScRoadCase &c = kRtPinPadCase;
    zt::testing::PcscdFixture fixture({{c.name, c.atr, c.family}}, kScReader, {c.name});
    ASSERT_TRUE(fixture.ok());
    capi_phases::Run(base, kRtPinPadPhase, ("make|" + fixture.readerName(0)).c_str());
    if (testing::Test::HasFatalFailure()) return;
    ASSERT_TRUE(RtIssueCertificate(base, stem));
    KrWrite(stem + ".plain", KrBytes(kKrMessage, kKrMessage + sizeof kKrMessage - 1));
    const auto shown = [&] {
        Json::Value request;
        request["op"] = "pinpad";
        request["card"] = c.name;
        return fixture.command(request)["shown"].size();
    };
    for (const char *header : {"8064", "8066", "002A9E9A"}) {
        SCOPED_TRACE(header);
        Json::Value fault;
        fault["op"] = "fault";
        fault["card"] = c.name;
        fault["kind"] = "remove_before";
        fault["on"] = header;
        ASSERT_TRUE(fixture.command(fault)["ok"].asBool());
        capi_phases::Run(base, kRtPinPadPhase, ("pulled|" + fixture.readerName(0)).c_str());
        if (testing::Test::HasFatalFailure()) return;
        ASSERT_TRUE(fixture.waitCard(0, false));
        fixture.insert(0, c.name);
        ASSERT_TRUE(fixture.waitCard(0, true));
        const auto before = shown();
        capi_phases::Run(base, kRtPinPadPhase, ("sign|" + fixture.readerName(0)).c_str());
        if (testing::Test::HasFatalFailure()) return;
        EXPECT_EQ(shown(), before + 1);
        EXPECT_TRUE(PrOpenSsl(base, "cms -verify -binary -inform DER -in " + stem + ".signed -CAfile " + base +
                                        "/ca.pem -out " + stem + ".verified"));
        EXPECT_EQ(KrRead(stem + ".verified"), KrRead(stem + ".plain"));
    }
}

// One card in the reader per test, for what a road does not show: a PIN counted down to its block, and a card
// pulled out while a key set is written.
class SimpleCardRoad : public testing::TestWithParam<size_t> {
protected:
    const ScRoadCase &Case() const { return kScRoadCases[GetParam()]; }
    // The stack with the row's card in the reader, and beside it `spares` fresh cards of the row ("NAME-1" ...), the
    // first of them in a second slot when asked.
    bool Start(size_t spares = 0, bool spareInSecondSlot = false) {
        if (tree_.path().empty()) return false;
        zt::testing::PcscSocketFolder();
        std::vector<zt::testing::SimulatedCard> cards{{Case().name, Case().atr, Case().family}};
        for (size_t i = 1; i <= spares; ++i) cards.push_back({Spare(i), Case().atr, Case().family});
        card_ = Case().name;
        std::vector<std::string> inserted{card_};
        if (spareInSecondSlot && spares > 0) inserted.push_back(Spare(1));
        fixture_ = std::make_unique<zt::testing::PcscdFixture>(cards, kScReader, inserted);
        return fixture_->ok();
    }
    std::string Spare(size_t i) const { return Case().name + std::string("-") + std::to_string(i); }
    // The card Start put into the slot.
    std::string CardIn(size_t slot) const { return slot == 0 ? card_ : Spare(1); }
    // Runs one step in a fresh process, on the card in the slot.
    void Step(const std::string &step, size_t slot = 0) {
        fixture_->clearLog(CardIn(slot));
        const std::string phase = step + "|" + std::to_string(GetParam()) + "|" + fixture_->readerName(slot);
        capi_phases::Run(tree_.path(), kScRoadPhase, phase.c_str());
    }

    const capi_phases::Tree tree_{"zt-simple-cards"};
    std::unique_ptr<zt::testing::PcscdFixture> fixture_;
    std::string card_;  // the one in the reader
};

// Wrong PINs through the provider count down on the card to its block, which then refuses the right PIN as well.
TEST_P(SimpleCardRoad, WrongPinsCountDownToABlockedCard) {
    if (ScRoadChild()) return;
    SC_REQUIRE_PEERS();
    ASSERT_NE(Case().verify, nullptr);
    ASSERT_TRUE(Start());
    Step("make");
    if (HasFatalFailure()) return;
    Step("block");
    const std::vector<std::string> answers = ScPinAnswers(*fixture_, Case());
    ASSERT_EQ(answers.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(answers.begin(), answers.begin() + 2),
              (std::vector<std::string>{"63C2", "63C1"}));
    // The third wrong PIN blocks it: the card says so with no tries left or as a blocked PIN.
    for (const size_t i : {2, 3}) EXPECT_TRUE(answers[i] == "63C0" || answers[i] == "6983") << i << ": " << answers[i];
}

// The card pulled out in the middle of writing a new container's key set: before the first, a middle and the last
// of its writes, and before the command after the last where one follows. The call ends with the removed-card code; once the card
// is back the container signs with a key that its own public key verifies (never a mixture of two keys), or is
// refused as missing (its name never reached the card) or as damaged. The writes are found in an undisturbed round
// on a fresh card; each removal happens on a fresh card of its own, so that it meets the same commands.
class SimpleCardPulled : public SimpleCardRoad {
protected:
    DWORD Code() {
        const KrBytes code = KrRead(tree_.path() + "/" + Case().name + ".code");
        return code.size() == 4 ? DWORD(code[0]) << 24 | DWORD(code[1]) << 16 | DWORD(code[2]) << 8 | code[3]
                                : 0xFFFFFFFF;
    }
};

TEST_P(SimpleCardPulled, DuringAKeyWriteFailsWithTheRemovalAndLeavesAWholeKeyOrARefusal) {
    if (ScRoadChild()) return;
    SC_REQUIRE_PEERS();
    constexpr size_t kPositions = 4;
    ASSERT_TRUE(Start(kPositions));
    const ScRoadCase &c = Case();
    Step("regen");
    if (HasFatalFailure()) return;
    ASSERT_EQ(Code(), 0u);
    std::vector<unsigned> writes;
    unsigned commands = 0;
    for (const auto &[command, answer] : fixture_->log(card_)) {
        if (command.empty() || command[0] == '#') continue;
        ++commands;
        std::string upper = command;
        std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
        if (upper.rfind(c.write, 0) == 0) writes.push_back(commands);
    }
    ASSERT_GE(writes.size(), 3u);
    std::vector<unsigned> positions = {writes.front(), writes[writes.size() / 2], writes.back()};
    // A module that closes a file with a command of its own (inpaspot) sends it after the last write.
    if (commands > writes.back()) positions.push_back(writes.back() + 1);
    const std::string stem = tree_.path() + "/" + c.name;
    for (size_t i = 0; i < positions.size(); ++i) {
        SCOPED_TRACE(testing::Message() << "removed before command " << positions[i]);
        fixture_->swap(0, Spare(i + 1));
        card_ = Spare(i + 1);
        Json::Value fault;
        fault["kind"] = "remove_before";
        fixture_->fault(card_, fault, positions[i]);
        Step("regen");
        if (HasFatalFailure()) return;
        EXPECT_EQ(Code(), DWORD{SCARD_W_REMOVED_CARD}) << std::hex << Code();
        fixture_->insert(0, card_);
        ASSERT_TRUE(fixture_->waitCard(0, true));
        Step("check");
        if (HasFatalFailure()) return;
        const DWORD code = Code();
        if (code == 0) {
            EXPECT_TRUE(KrPeerVerifies("md_gost12_256", KrRead(stem + ".spki"), KrRead(stem + ".sig")));
        } else {
            // Missing, or damaged: a header gone, or a key that its file does not give whole.
            EXPECT_TRUE(code == DWORD{NTE_BAD_KEYSET} || code == DWORD{NTE_BAD_KEY_STATE} || code == DWORD{NTE_BAD_KEY})
                << std::hex << code;
        }
    }
}

// A PIN changed through the provider: a change the card refuses fails and leaves the PIN as it was; one it
// takes makes the new PIN the only one a fresh process can give. The refusal is 6A82 (no such PIN).
class SimpleCardPinChange : public SimpleCardPulled {};

TEST_P(SimpleCardPinChange, ARefusedChangeFailsAndATakenOneLeavesOnlyTheNewPin) {
    if (ScRoadChild()) return;
    SC_REQUIRE_PEERS();
    ASSERT_NE(Case().verify, nullptr);
    // The card's CHANGE REFERENCE DATA names the PIN its VERIFY does.
    std::string change = Case().verify;
    change.replace(2, 2, "24");
    ASSERT_TRUE(Start());
    Step("make");
    if (HasFatalFailure()) return;
    Json::Value refusal;
    refusal["kind"] = "refuse";
    refusal["status"] = "6A82";
    refusal["on"] = change;
    fixture_->fault(card_, refusal);
    Step("change");
    if (HasFatalFailure()) return;
    EXPECT_NE(Code(), 0u);
    size_t refused = 0;
    for (const auto &[command, answer] : fixture_->log(card_)) {
        std::string upper = command + " " + answer;
        std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
        refused += upper.rfind(change, 0) == 0 && upper.size() > 5 && upper.substr(upper.size() - 5) == " 6A82";
    }
    EXPECT_EQ(refused, 1u);
    Step("change");
    if (HasFatalFailure()) return;
    EXPECT_EQ(Code(), 0u) << std::hex << Code();
    Step("changed");
}

std::string ScCaseName(const testing::TestParamInfo<size_t> &info) { return kScRoadCases[info.param].name; }

INSTANTIATE_TEST_SUITE_P(KeyRoad, SimpleCardPulled, testing::Values(ScCaseIndex("inpaspot")), ScCaseName);
// One card of each module of the fixed-file cards: ric (also OSCAR and Magistra), emv with offsets in units of four
// bytes (its writes read and rewrite the units they cut), nova.
INSTANTIATE_TEST_SUITE_P(FixedFiles, SimpleCardPulled,
                         testing::Values(ScCaseIndex("ric"), ScCaseIndex("mpcosemv4"), ScCaseIndex("novacard")),
                         ScCaseName);

INSTANTIATE_TEST_SUITE_P(FixedFiles, SimpleCardPinChange, testing::Values(ScCaseIndex("novacard")), ScCaseName);
INSTANTIATE_TEST_SUITE_P(TokenPlusPlus, SimpleCardPinChange, testing::Values(ScCaseIndex("tpplite")), ScCaseName);

// The rows that name their VERIFY.
INSTANTIATE_TEST_SUITE_P(KeyRoad, SimpleCardRoad, testing::Range(ScCaseIndex("inpaspot"), ScCaseIndex("rosan") + 1),
                         ScCaseName);
INSTANTIATE_TEST_SUITE_P(FkcRoad, SimpleCardRoad, testing::Values(ScCaseIndex("fkc")), ScCaseName);
INSTANTIATE_TEST_SUITE_P(TokenPlusPlus, SimpleCardRoad,
                         testing::Values(ScCaseIndex("tpplite"), ScCaseIndex("tpptls"), ScCaseIndex("vpnkeytls")),
                         ScCaseName);
// One card of each family of the fixed-file cards.
INSTANTIATE_TEST_SUITE_P(FixedFiles, SimpleCardRoad,
                         testing::Values(ScCaseIndex("ric"), ScCaseIndex("oscar"), ScCaseIndex("magistra"),
                                         ScCaseIndex("mpcosemv"), ScCaseIndex("gemalto"), ScCaseIndex("novacard")),
                         ScCaseName);

}  // namespace

// ---- The user PIN of a Rutoken behind pcscd -----------------------------------------------------------------------

// A Rutoken's file-system applet through the provider, its user PIN's tries, value and the authentication policy's
// "changed" bit set through the simulator before each row. A PIN the token can never take must not reach it, and a
// token that says its PIN was changed must never be offered the factory PIN: that would cost a try behind the
// user's back.
constexpr char kRtPinPhase[] = "ZT_RUTOKEN_PIN_PHASE";
constexpr char kRtVerify[] = "00200002";  // VERIFY of the user PIN
constexpr unsigned kRtMicronUserPin = 9;  // the user PIN of a micron model's micron application
constexpr char kRtChangedPin[] = "24681357";
// The policy byte: both may change the user PIN; with 0x08 the user PIN is no longer the factory one.
constexpr unsigned kRtPolicyByte = 6;
constexpr char kRtPolicyDefault[] = "03";
constexpr char kRtPolicyChanged[] = "0B";

// A PIN's bytes as they show in a command of the card's log, upper-cased.
std::string RtHex(const std::string &text) {
    std::string hex;
    for (const unsigned char c : text) {
        char two[3];
        std::snprintf(two, sizeof two, "%02X", c);
        hex += two;
    }
    return hex;
}

// A signature with the container's key and no PIN given: 0 or the error.
DWORD RtSignsSilently(HCRYPTPROV provider) {
    HCRYPTHASH hash = 0;
    if (!CryptCreateHash(provider, CALG_GR3411_2012_256, 0, 0, &hash)) return GetLastError();
    BYTE signature[64];
    DWORD length = sizeof signature;
    const DWORD code = CryptHashData(hash, reinterpret_cast<const BYTE *>(kKrMessage), sizeof kKrMessage - 1, 0) &&
                               CryptSignHashA(hash, AT_SIGNATURE, nullptr, 0, signature, &length)
                           ? 0
                           : GetLastError();
    CryptDestroyHash(hash);
    return code;
}

// An exchange key added to the container's signature key, under the PIN, told to the test by a byte into `done`;
// then, once the test writes a byte into `signal` (the token back in its reader), a fresh context of this process:
// a signature without the PIN (a PIN given before the token was pulled must be forgotten), then the PIN, the
// signature key's public key and a signature, and whether the exchange key is there. The container is then made
// afresh with a signature key alone, for the next round. Codes: the addition's, the silent signature's, the one
// with the PIN, the exchange key's lookup. With `sign`, a signature with the container's key under the PIN stands in
// for the addition (its code first), and the container keeps its signature key alone.
void RtAddExchangeKey(const ScRoadCase &c, const std::string &container, const std::string &pin, int signal, int done,
                      bool sign = false) {
    const std::string stem = std::string(std::getenv("ZENTARO_BASE_DIR")) + "/" + c.name;
    std::vector<DWORD> codes;
    HCRYPTPROV provider = 0;
    DWORD code = CryptAcquireContextA(&provider, container.c_str(), nullptr, PROV_GOST_2012_256, CRYPT_SILENT)
                     ? ScGivePin(provider, pin.c_str())
                     : GetLastError();
    HCRYPTKEY key = 0;
    if (code == 0 && sign) code = RtSignsSilently(provider);
    if (code == 0 && !sign) code = CryptGenKey(provider, AT_KEYEXCHANGE, 0, &key) ? 0 : GetLastError();
    if (key != 0) CryptDestroyKey(key);
    if (provider != 0) CryptReleaseContext(provider, 0);
    codes.push_back(code);
    ASSERT_EQ(write(done, "+", 1), 1);
    char byte = 0;
    ASSERT_EQ(read(signal, &byte, 1), 1);
    provider = 0;
    if (!CryptAcquireContextA(&provider, container.c_str(), nullptr, PROV_GOST_2012_256, CRYPT_SILENT)) {
        code = GetLastError();
        codes.insert(codes.end(), {code, code, code});
    } else {
        codes.push_back(RtSignsSilently(provider));
        code = ScGivePin(provider, pin.c_str());
        const KrBytes spki = code == 0 ? KrPublicKey(provider, AT_SIGNATURE) : KrBytes();
        if (code == 0 && spki.empty()) code = GetLastError();
        if (code == 0) {
            KrWrite(stem + ".spki", spki);
            KrWrite(stem + ".sig", KrSign(provider, CALG_GR3411_2012_256, AT_SIGNATURE));
        }
        codes.push_back(code);
        key = 0;
        codes.push_back(CryptGetUserKey(provider, AT_KEYEXCHANGE, &key) ? 0 : GetLastError());
        if (key != 0) CryptDestroyKey(key);
        CryptReleaseContext(provider, 0);
    }
    RtWriteCodes(stem + ".codes", codes);
    // The PIN is in this process's cache again: the container goes, and comes back, without a question.
    CryptAcquireContextA(&provider, container.c_str(), nullptr, PROV_GOST_2012_256, CRYPT_DELETEKEYSET | CRYPT_SILENT);
    ASSERT_TRUE(CryptAcquireContextA(&provider, container.c_str(), nullptr, PROV_GOST_2012_256,
                                     c.silentNew ? CRYPT_NEWKEYSET | CRYPT_SILENT : CRYPT_NEWKEYSET))
        << std::hex << GetLastError();
    ASSERT_EQ(ScGivePin(provider, pin.c_str()), 0u);
    ASSERT_NO_FATAL_FAILURE(KrMakeSignatureKey(provider, stem + ".old"));
    CryptReleaseContext(provider, 0);
}

// Where a "pins" step leaves its codes, by reader and process: processes on one reader or two may run at once.
std::string RtPinCodes(const std::string &tree, const ScRoadCase &c, const std::string &reader, pid_t process) {
    return tree + "/" + c.name + " " + reader + " " + std::to_string(process) + ".codes";
}

// "pins|CASE|READER|PIN|PIN...": the road's container opened silently, each PIN given in turn ("-": none, a
// signature instead); the codes go to RtPinCodes. "add|CASE|READER|PIN|SIGNAL|DONE|SPARE|SPARE":
// RtAddExchangeKey with the pipes' ends, those it does not use closed; "sign|..." the same with a signature.
void RtPinStep(const std::string &phase) {
    std::vector<std::string> fields;
    std::istringstream split(phase);
    for (std::string field; std::getline(split, field, '|');) fields.push_back(field);
    ASSERT_GE(fields.size(), 4u);
    const ScRoadCase &c = kScRoadCases[std::stoul(fields[1])];
    if (c.module == nullptr && c.configure != nullptr) c.configure();
    const std::string container = "\\\\.\\" + fields[2] + "\\road";
    if (fields[0] == "add" || fields[0] == "sign") {
        ASSERT_EQ(fields.size(), 8u);
        close(std::stoi(fields[6]));
        close(std::stoi(fields[7]));
        RtAddExchangeKey(c, container, fields[3], std::stoi(fields[4]), std::stoi(fields[5]), fields[0] == "sign");
        return;
    }
    HCRYPTPROV provider = 0;
    ASSERT_TRUE(CryptAcquireContextA(&provider, container.c_str(), nullptr, PROV_GOST_2012_256, CRYPT_SILENT))
        << std::hex << GetLastError();
    std::vector<DWORD> codes;
    for (size_t i = 3; i < fields.size(); ++i)
        codes.push_back(fields[i] == "-" ? RtSignsSilently(provider) : ScGivePin(provider, fields[i].c_str()));
    CryptReleaseContext(provider, 0);
    RtWriteCodes(RtPinCodes(std::getenv("ZENTARO_BASE_DIR"), c, fields[2], getpid()), codes);
}

bool RtPinChild() {
    const std::string phase = capi_phases::Current(kRtPinPhase);
    if (phase.empty()) return false;
    RtPinStep(phase);
    std::fflush(nullptr);
    std::exit(testing::Test::HasFailure() ? 1 : 0);
}

struct RtPinRow {
    const char *name;
    unsigned tries;  // the user PIN's tries left before the row
    bool changed;  // the token's policy says the user PIN was changed (and the PIN is kRtChangedPin)
    std::vector<std::string> given;  // in turn; "-": no PIN, a signature
    std::vector<DWORD> codes;  // the provider's answers
    std::vector<std::string> verifies;  // the token's answers to the VERIFYs that carried a PIN
    unsigned triesAfter;
    const char *family = nullptr;  // the simulator's family the row is for; null: every one
    bool policyTells = true;  // with `changed`: the policy says so (else the token still claims its factory PIN)
};

const std::string kRtWrongPin = "999999";
// Stands for a PIN of a length the model refuses: below the ECP family's minimum of 6 (the token's policy), above
// Rutoken S's fixed maximum of 16.
const std::string kRtOutsideLimits = "<outside>";
std::string RtPinFor(const ScRoadCase &c, const std::string &pin) {
    if (pin != kRtOutsideLimits) return pin;
    return std::strcmp(c.family, "rutoken-s") == 0 ? std::string(17, '1') : "12345";
}
const RtPinRow kRtPinRows[] = {
    // Two tries left after the first wrong PIN, none after the third; then even the right PIN is refused.
    {"wrong PINs down to the block",
     3,
     false,
     {kRtWrongPin, kRtWrongPin, kRtWrongPin, kRutokenPin},
     {SCARD_W_WRONG_CHV, SCARD_W_WRONG_CHV, SCARD_W_CHV_BLOCKED, SCARD_W_CHV_BLOCKED},
     {"63C2", "63C1", "6983", "6983"},
     0},
    {"161 characters", 10, false, {std::string(161, '1')}, {SCARD_E_INVALID_CHV}, {}, 10},
    {"outside the model's limits", 10, false, {kRtOutsideLimits}, {SCARD_E_INVALID_CHV}, {}, 10},
    // A token of the ECP family at its factory PIN: the carrier logs in with it by itself. Rutoken S offers the
    // carrier no factory PIN, so a silent signature has nobody to ask.
    {"factory PIN, logged in silently", 10, false, {"-"}, {0}, {"9000"}, 10, "rutoken"},
    {"factory PIN not offered", 10, false, {"-"}, {NTE_SILENT_CONTEXT}, {}, 10, "rutoken-s"},
    // The token's PIN changed: no silent login, and only the PIN the user gives reaches it.
    {"changed PIN, never the factory one",
     10,
     true,
     {"-", kRtChangedPin, "-"},
     {NTE_SILENT_CONTEXT, 0, 0},
     {"9000"},
     10},
    // Changed where the policy does not say so: the factory PIN is guessed once, and the token's refusal stands for
    // the rest of the process; the user's own PIN is taken as before.
    {"changed PIN behind the policy, the factory one guessed once",
     10,
     true,
     {"-", "-", "-", "-", "-", "-", "-", "-", "-", "-", kRtChangedPin, "-"},
     {NTE_SILENT_CONTEXT, NTE_SILENT_CONTEXT, NTE_SILENT_CONTEXT, NTE_SILENT_CONTEXT, NTE_SILENT_CONTEXT,
      NTE_SILENT_CONTEXT, NTE_SILENT_CONTEXT, NTE_SILENT_CONTEXT, NTE_SILENT_CONTEXT, NTE_SILENT_CONTEXT, 0, 0},
     {"63C9", "9000"},
     10,
     "rutoken",
     false},
    // The same with two tries left, which the token tells without spending one: no guess at all.
    {"changed PIN behind the policy, two tries left", 2, true, {"-"}, {NTE_SILENT_CONTEXT}, {}, 2, "rutoken", false},
};

class RutokenPins : public SimpleCardRoad {
protected:
    // The token's user PIN, its tries left (0: as they are) and the policy's word on it; the row's token, or another.
    void TokenAs(unsigned tries, bool changed, bool policyTells = true, const std::string &token = "") {
        const std::string card = token.empty() ? Case().name : token;
        Json::Value pin;
        pin["op"] = "pin";
        pin["card"] = card;
        pin["reference"] = 2;
        if (tries != 0) pin["tries"] = tries;
        pin["value"] = RtHex(changed ? kRtChangedPin : kRutokenPin);
        pin["guards"] = true;
        fixture_->command(pin);
        // A micron model keeps the user PIN in its micron application too, with a counter of its own.
        if (Micron()) {
            pin["reference"] = kRtMicronUserPin;
            fixture_->command(pin);
        }
        Json::Value policy;
        policy["op"] = "data";
        policy["card"] = card;
        policy["tag"] = "0189";
        policy["at"] = kRtPolicyByte;
        policy["value"] = changed && policyTells ? kRtPolicyChanged : kRtPolicyDefault;
        fixture_->command(policy);
    }
    unsigned TriesLeft(unsigned reference = 2, const std::string &token = "") {
        Json::Value pin;
        pin["op"] = "pin";
        pin["card"] = token.empty() ? Case().name : token;
        pin["reference"] = reference;
        return fixture_->command(pin)["tries"].asUInt();
    }
    bool Micron() { return std::strcmp(Case().family, "rutoken-micron") == 0; }
    // The process that gives the PINs in turn to the container of the token in the slot, started; the token's log
    // cleared first unless other processes use it already.
    pid_t StartPins(const std::vector<std::string> &given, size_t slot = 0, bool clearLog = true) {
        std::string phase = "pins|" + std::to_string(GetParam()) + "|" + fixture_->readerName(slot);
        for (const std::string &pin : given) phase += "|" + RtPinFor(Case(), pin);
        if (clearLog) fixture_->clearLog(CardIn(slot));
        return lastPins_[slot] = capi_phases::Start(tree_.path(), kRtPinPhase, phase.c_str());
    }
    void Pins(const std::vector<std::string> &given, size_t slot = 0) {
        capi_phases::Wait(StartPins(given, slot), "pins");
    }
    // The codes of the process, or of the last one started on the slot.
    std::vector<DWORD> Codes(size_t slot = 0, pid_t process = 0) {
        return RtReadCodes(
            RtPinCodes(tree_.path(), Case(), fixture_->readerName(slot), process != 0 ? process : lastPins_[slot]));
    }

private:
    std::map<size_t, pid_t> lastPins_;
};

TEST_P(RutokenPins, ReachTheTokenOnlyAsItsTriesAndPolicyAllow) {
    if (RtPinChild() || ScRoadChild()) return;
    SC_REQUIRE_PEERS();
    ASSERT_TRUE(Start());
    Step("make");
    if (HasFatalFailure()) return;
    for (const RtPinRow &row : kRtPinRows) {
        if (row.family != nullptr && std::strcmp(row.family, Case().family) != 0) continue;
        SCOPED_TRACE(row.name);
        TokenAs(row.tries, row.changed, row.policyTells);
        Pins(row.given);
        if (HasFatalFailure()) return;
        EXPECT_EQ(Codes(), row.codes);
        EXPECT_EQ(ScPinAnswers(*fixture_, Case().name, kRtVerify), row.verifies);
        EXPECT_EQ(TriesLeft(), row.triesAfter);
        if (Micron()) {
            EXPECT_EQ(TriesLeft(kRtMicronUserPin), row.triesAfter);
        }
        // Neither a PIN refused before the token nor the factory PIN of a changed token reaches it.
        for (const auto &[command, answer] : fixture_->log(Case().name)) {
            std::string upper = command;
            std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
            for (const std::string &pin : row.given) {
                if (row.verifies.empty() && pin != "-") {
                    EXPECT_EQ(upper.find(RtHex(RtPinFor(Case(), pin))), std::string::npos) << command;
                }
            }
            if (row.changed && row.policyTells) {
                EXPECT_EQ(upper.find(RtHex(kRutokenPin)), std::string::npos) << command;
            }
        }
        TokenAs(10, false);
    }
}

// The row's name as a test name takes it.
std::string RtCaseName(const testing::TestParamInfo<size_t> &info) {
    std::string name = kScRoadCases[info.param].name;
    std::replace(name.begin(), name.end(), '-', '_');
    return name;
}

INSTANTIATE_TEST_SUITE_P(KeyRoad, RutokenPins,
                         testing::Values(ScCaseIndex("rutoken-ecp"), ScCaseIndex("rutoken-s"),
                                         ScCaseIndex("rutoken-ecp-m"), ScCaseIndex("rutoken-ecp-applet")),
                         RtCaseName);

// A token whose PIN was changed behind its policy's back, used the way a program that runs one process per
// operation uses it: the factory PIN that the carrier guesses for a silent call must cost the owner one try in
// all, not one a process.
class RutokenGuesses : public RutokenPins {
protected:
    // The user's records of refused guesses, by file name.
    std::vector<std::filesystem::path> Records() {
        std::vector<std::filesystem::path> records;
        for (const auto &entry : std::filesystem::recursive_directory_iterator(tree_.path()))
            if (entry.path().parent_path().filename() == "refused_guesses") records.push_back(entry.path());
        return records;
    }
    // Silent signatures at once, one process for each slot named (a slot twice: two processes on its token), each
    // answered with the code; the tokens' answers to a PIN.
    std::vector<std::string> SilentSignatures(const std::vector<size_t> &slots, DWORD code = NTE_SILENT_CONTEXT) {
        const std::set<size_t> tokens(slots.begin(), slots.end());
        for (const size_t slot : tokens) fixture_->clearLog(CardIn(slot));
        std::vector<pid_t> children;
        for (const size_t slot : slots) children.push_back(StartPins({"-"}, slot, false));
        for (size_t i = 0; i < slots.size(); ++i) {
            capi_phases::Wait(children[i], "pins");
            EXPECT_EQ(Codes(slots[i], children[i]), (std::vector<DWORD>{code})) << slots[i];
        }
        std::vector<std::string> answers;
        for (const size_t slot : tokens)
            for (const std::string &answer : ScPinAnswers(*fixture_, CardIn(slot), kRtVerify))
                answers.push_back(answer);
        return answers;
    }
};

// What may stand where the user's records of refused guesses go, so that none can be kept there.
const struct {
    const char *name;
    void (*damage)(const std::filesystem::path &folder);
    void (*mend)(const std::filesystem::path &folder);
} kRtRecordFolderDamages[] = {
    {"a file in the folder's place",
     [](const std::filesystem::path &folder) {
         std::filesystem::remove_all(folder);
         std::ofstream(folder) << "";
     },
     [](const std::filesystem::path &folder) { std::filesystem::remove(folder); }},
    {"a folder open to others",
     [](const std::filesystem::path &folder) {
         std::filesystem::create_directory(folder);
         std::filesystem::permissions(folder, std::filesystem::perms::all);
     },
     [](const std::filesystem::path &folder) {
         std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
     }},
};

TEST_P(RutokenGuesses, ARefusedGuessIsNotMadeAgainByLaterProcessesUntilALoginSucceeds) {
    if (RtPinChild() || ScRoadChild()) return;
    SC_REQUIRE_PEERS();
    ASSERT_TRUE(Start(1, true));
    // The second token needs a serial number of its own: the carrier's unique name, and so the card's identity,
    // is made of it.
    Json::Value serial;
    serial["op"] = "data";
    serial["card"] = Spare(1);
    serial["tag"] = "0181";
    serial["value"] = "0102030405060709";
    fixture_->command(serial);
    Step("make");
    Step("make", 1);
    if (HasFatalFailure()) return;

    TokenAs(10, true, false);
    // Ten silent signatures without a PIN, one process each; the token's answers to a PIN.
    const auto tenProcesses = [&] {
        std::vector<std::string> answers;
        for (int process = 0; process < 10 && !HasFatalFailure(); ++process)
            for (const std::string &answer : SilentSignatures({0})) answers.push_back(answer);
        return answers;
    };
    EXPECT_EQ(tenProcesses(), (std::vector<std::string>{"63C9"}));
    EXPECT_EQ(TriesLeft(), 9u);
    const std::vector<std::filesystem::path> records = Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(std::filesystem::status(records[0]).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    // The owner's PIN fills the counter and takes the record away.
    Pins({kRtChangedPin});
    EXPECT_EQ(Codes(), (std::vector<DWORD>{0}));
    EXPECT_EQ(TriesLeft(), 10u);
    EXPECT_TRUE(Records().empty());

    // Something in the record's place that is no record: no guess, no try.
    std::ofstream(records[0]) << "damaged";
    std::filesystem::permissions(records[0], std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_TRUE(SilentSignatures({0}).empty());
    EXPECT_EQ(TriesLeft(), 10u);
    Pins({kRtChangedPin});
    EXPECT_TRUE(Records().empty());

    // Where no record could be kept, a refusal would be news to every later process: no guess at all.
    for (const auto &damage : kRtRecordFolderDamages) {
        SCOPED_TRACE(damage.name);
        TokenAs(10, true, false);
        damage.damage(records[0].parent_path());
        EXPECT_TRUE(tenProcesses().empty());
        EXPECT_EQ(TriesLeft(), 10u);
        damage.mend(records[0].parent_path());
        if (HasFatalFailure()) return;
    }

    // Back at its factory PIN, the token signs silently in a fresh process, and in two at once.
    TokenAs(10, false);
    Pins({"-"});
    EXPECT_EQ(Codes(), (std::vector<DWORD>{0}));
    EXPECT_EQ(ScPinAnswers(*fixture_, Case().name, kRtVerify), (std::vector<std::string>{"9000"}));
    const std::vector<std::string> both = SilentSignatures({0, 0}, 0);
    EXPECT_FALSE(both.empty());
    EXPECT_EQ(std::count(both.begin(), both.end(), "9000"), static_cast<long>(both.size()));
    EXPECT_TRUE(Records().empty());

    // Two tokens refuse the guess in two processes at once: both records stay, and neither token is asked again.
    TokenAs(10, true, false);
    TokenAs(10, true, false, Spare(1));
    EXPECT_EQ(SilentSignatures({0, 1}), (std::vector<std::string>{"63C9", "63C9"}));
    EXPECT_EQ(Records().size(), 2u);
    EXPECT_TRUE(SilentSignatures({0, 1}).empty());
    EXPECT_EQ(TriesLeft(), 9u);
    EXPECT_EQ(TriesLeft(2, Spare(1)), 9u);
}

INSTANTIATE_TEST_SUITE_P(KeyRoad, RutokenGuesses, testing::Values(ScCaseIndex("rutoken-ecp")), RtCaseName);

// The token pulled out before each of the commands that write a key set, in turn (an exchange key added to a
// container with a signature key; the token's PIN changed, so that no factory PIN stands in for a forgotten one):
// the write fails with the removed-card code, the carrier layer forgets the PIN given for the token, and with the
// token back the container holds its signature key as it was and the exchange key whole or not at all, or is
// refused as damaged. One process and one removal and reinsertion through pcscd per write, the token put back while
// the process waits: some 15 seconds, since a write left out is where a half-written key set would hide. On the ECP
// applet the exchange key is made on the token and the new header signed there: the removals fall around both.
class RutokenPulled : public RutokenPins {
protected:
    // The key set written, the token pulled before the command at `pulled` (from the step's start; 0: never); the
    // token's log of the writing.
    std::vector<std::pair<std::string, std::string>> AddExchangeKey(unsigned pulled,
                                                                    const std::string &pin = kRtChangedPin,
                                                                    const char *step = "add") {
        int signal[2], done[2];
        if (pipe(signal) != 0 || pipe(done) != 0) {
            ADD_FAILURE() << "no pipe";
            return {};
        }
        fixture_->clearLog(Case().name);
        if (pulled != 0) {
            Json::Value fault;
            fault["kind"] = "remove_before";
            fixture_->fault(Case().name, fault, pulled);
        }
        const std::string phase = step + ("|" + std::to_string(GetParam())) + "|" + fixture_->readerName(0) + "|" +
                                  pin + "|" + std::to_string(signal[0]) + "|" + std::to_string(done[1]) + "|" +
                                  std::to_string(signal[1]) + "|" + std::to_string(done[0]);
        const pid_t child = capi_phases::Start(tree_.path(), kRtPinPhase, phase.c_str());
        close(signal[0]);
        close(done[1]);
        char byte = 0;
        EXPECT_EQ(read(done[0], &byte, 1), 1);
        const auto log = fixture_->log(Case().name);
        if (pulled != 0) {
            EXPECT_TRUE(fixture_->waitCard(0, false));
            fixture_->insert(0, Case().name);
            EXPECT_TRUE(fixture_->waitCard(0, true));
        }
        EXPECT_EQ(write(signal[1], "+", 1), 1);
        capi_phases::Wait(child, phase.c_str());
        close(signal[1]);
        close(done[0]);
        return log;
    }
};

TEST_P(RutokenPulled, DuringAKeySetWriteForgetsThePinAndLeavesTheOldSetTheNewOneOrARefusal) {
    if (RtPinChild() || ScRoadChild()) return;
    SC_REQUIRE_PEERS();
    ASSERT_TRUE(Start());
    Step("make");
    if (HasFatalFailure()) return;
    TokenAs(0, true);
    const std::string stem = tree_.path() + "/" + Case().name;
    // Undisturbed, the PIN given in one context serves the next of the same process without a question. The second
    // round starts from the container as every later one does (made afresh by the round before), and shows where
    // the writes fall.
    std::vector<std::pair<std::string, std::string>> undisturbed;
    for (int round = 0; round < 2; ++round) {
        undisturbed = AddExchangeKey(0);
        if (HasFatalFailure()) return;
        ASSERT_EQ(RtReadCodes(stem + ".codes"), (std::vector<DWORD>{0, 0, 0, 0}));
    }
    std::vector<unsigned> writes;
    unsigned index = 0;
    for (const auto &[command, answer] : undisturbed) {
        if (command.empty() || command[0] == '#') continue;
        ++index;
        std::string upper = command;
        std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
        // The writes, and on the ECP applet the signature on the token that seals the new header.
        for (const char *write : {"00E0", "00D6", "00E4", "002A9E9A"})
            if (upper.rfind(write, 0) == 0) writes.push_back(index);
    }
    ASSERT_GE(writes.size(), 2u);
    unsigned old = 0, fresh = 0, refused = 0;
    for (const unsigned at : writes) {
        SCOPED_TRACE(at);
        const KrBytes signatureKey = KrRead(stem + ".old");
        AddExchangeKey(at);
        if (HasFatalFailure()) return;
        const std::vector<DWORD> codes = RtReadCodes(stem + ".codes");
        ASSERT_EQ(codes.size(), 4u);
        EXPECT_EQ(codes[0], DWORD{SCARD_W_REMOVED_CARD});
        EXPECT_NE(codes[1], 0u);
        if (codes[2] != 0) {
            ++refused;
            continue;
        }
        EXPECT_EQ(KrRead(stem + ".spki"), signatureKey);
        EXPECT_TRUE(KrPeerVerifies("md_gost12_256", KrRead(stem + ".spki"), KrRead(stem + ".sig")));
        EXPECT_TRUE(codes[3] == 0 || codes[3] == DWORD{NTE_NO_KEY}) << std::hex << codes[3];
        ++(codes[3] == 0 ? fresh : old);
    }
    // Both sides of the point where the new key set takes over are reached on the file-system applet (19 writes: 13
    // old, 6 new, 0 refused). On the ECP applet the set takes over with the rewritten header, the last write: every
    // removal leaves the old set, the new key made on the token but named by no header.
    EXPECT_GT(old, 0u);
    if (Case().configure == ScFunctionalCarriersOnly) {
        EXPECT_EQ(fresh, 0u);
    } else {
        EXPECT_GT(fresh, 0u);
    }
    EXPECT_EQ(old + fresh + refused, writes.size());
}

INSTANTIATE_TEST_SUITE_P(KeyRoad, RutokenPulled,
                         testing::Values(ScCaseIndex("rutoken-ecp"), ScCaseIndex("rutoken-ecp-applet")), RtCaseName);

namespace {

// The FKC emulator's SESPAKE applet pulled out in the same round (an exchange key added under the password, the card
// back while the process waits): before each step of the exchange, and before the first and a later command of the
// session it opened (on a TLS token also before the new key's header write). The call gives the removed-card code,
// the password given before is forgotten, and with the card back the password runs a new exchange (the card's
// session ended with its power) and the container signs.
class FkcCardPulled : public RutokenPulled {
protected:
    // The commands the card read after the round's first part, whose log is `before`: those of the process's
    // fresh context once the card was back.
    std::vector<std::string> ReadAfter(const std::vector<std::pair<std::string, std::string>> &before) {
        const auto heard = std::count_if(before.begin(), before.end(), [](const auto &entry) {
            return !entry.first.empty() && entry.first[0] != '#';
        });
        const std::vector<std::string> after = FcRead(*fixture_, Case().name);
        EXPECT_GT(after.size(), static_cast<size_t>(heard));
        return after.size() > static_cast<size_t>(heard) ? std::vector<std::string>(after.begin() + heard, after.end())
                                                         : std::vector<std::string>();
    }
};

TEST_P(FkcCardPulled, DuringTheExchangeOrTheSessionGivesTheRemovedCardCodeAndANewExchangeAfter) {
    if (RtPinChild() || ScRoadChild()) return;
    SC_REQUIRE_PEERS();
    ASSERT_TRUE(Start());
    Step("make");
    if (HasFatalFailure()) return;
    const std::string stem = tree_.path() + "/" + Case().name;
    std::vector<std::pair<std::string, std::string>> undisturbed;
    for (int round = 0; round < 2; ++round) {
        undisturbed = AddExchangeKey(0, Case().pin);
        if (HasFatalFailure()) return;
        ASSERT_EQ(RtReadCodes(stem + ".codes"), (std::vector<DWORD>{0, 0, 0, 0}));
    }
    // The commands' places in the round: the exchange's steps, the first command of the session and the key's
    // generation.
    std::vector<std::string> read;
    for (const auto &[command, answer] : undisturbed) {
        if (command.empty() || command[0] == '#') continue;
        std::string upper = command;
        std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
        read.push_back(upper);
    }
    // The first command from `after` on (a place) that starts with the header; 0 for none.
    const auto place = [&](const char *header, unsigned after = 0) {
        const auto found = std::find_if(read.begin() + std::min<size_t>(after, read.size()), read.end(),
                                        [&](const std::string &command) { return command.rfind(header, 0) == 0; });
        return found == read.end() ? 0u : static_cast<unsigned>(found - read.begin() + 1);
    };
    // A SESPAKE card's login is the exchange's two steps, a TLS token's its VERIFY and the clock command after it;
    // then the first command of the session, and the key's generation.
    const bool tls = std::strcmp(Case().family, "tpp-tls") == 0;
    // A family card's headers are those of its row in the family roads.
    const FfCommands *family = FcFamilyCard(Case()) ? &FfCommandsOf(Case()) : nullptr;
    const char *exchange = tls ? Case().verify : family != nullptr ? family->firstStep : FcCardOf(Case().name).exchange;
    const char *closing = tls ? "00240110" : family != nullptr ? family->secondStep : "00805000";
    const unsigned second = place(closing);
    ASSERT_NE(place(exchange), 0u);
    ASSERT_NE(second, 0u);
    const unsigned generation = place(family != nullptr ? family->newKey : "0046");
    ASSERT_NE(generation, 0u);
    // Where the card goes; whether the container may be refused after (the header rewritten in part).
    struct Pull {
        unsigned at;
        bool damages;
    };
    std::vector<Pull> pulls = {{place(exchange), false}, {second, false}, {second + 1, false}, {generation, false}};
    // A TLS token also while its module polls the button for the signature that seals the new header, and before
    // the new header's WRITE BINARY: the header file was made afresh just before, so the container may then be
    // refused as missing its keys.
    if (tls) {
        pulls.push_back({place("00CA010B", generation), false});
        pulls.push_back({place("00D0", generation), true});
        for (const Pull &pull : pulls) ASSERT_NE(pull.at, 0u);
    }
    // A family card also before the first and the last of the writes under the channel that put the header naming
    // the new key over the old one: the container may then be refused as missing its keys (each family keeps the
    // header in one file, rewritten in place), never read as a mixture.
    if (family != nullptr) {
        const unsigned first = place(family->write, generation);
        ASSERT_NE(first, 0u);
        unsigned last = first;
        for (unsigned next = first; next != 0; next = place(family->write, next)) last = next;
        pulls.push_back({first, true});
        if (last != first) pulls.push_back({last, true});
    }
    for (const auto &[at, damages] : pulls) {
        SCOPED_TRACE(read[at - 1]);
        const KrBytes signatureKey = KrRead(stem + ".old");
        const auto before = AddExchangeKey(at, Case().pin);
        if (HasFatalFailure()) return;
        const std::vector<DWORD> codes = RtReadCodes(stem + ".codes");
        ASSERT_EQ(codes.size(), 4u);
        EXPECT_EQ(codes[0], DWORD{SCARD_W_REMOVED_CARD}) << std::hex << codes[0];
        EXPECT_NE(codes[1], 0u);
        if (damages && codes[2] != 0) {
            EXPECT_TRUE(codes[2] == DWORD{NTE_NO_KEY} || codes[2] == DWORD{NTE_BAD_KEYSET} ||
                        codes[2] == DWORD{NTE_BAD_KEY_STATE})
                << std::hex << codes[2];
        } else {
            ASSERT_EQ(codes[2], 0u) << std::hex << codes[2];
            EXPECT_EQ(KrRead(stem + ".spki"), signatureKey);
            EXPECT_TRUE(KrPeerVerifies("md_gost12_256", KrRead(stem + ".spki"), KrRead(stem + ".sig")));
            EXPECT_TRUE(codes[3] == 0 || codes[3] == DWORD{NTE_NO_KEY}) << std::hex << codes[3];
        }
        // After the reinsertion: a new exchange (or login), whose session carries the signature.
        const std::vector<std::string> later = ReadAfter(before);
        EXPECT_GE(FcCommands(later, exchange), 1u);
        EXPECT_GE(FcCommands(later, closing), 1u);
    }
}

INSTANTIATE_TEST_SUITE_P(KeyRoad, FkcCardPulled,
                         testing::Values(ScCaseIndex("fkc-sespake"), ScCaseIndex("tpp"), ScCaseIndex("vpnkeytls"),
                                         ScCaseIndex("gemfkc"), ScCaseIndex("nxpfkc"), ScCaseIndex("rutokenfkc"),
                                         ScCaseIndex("smartparkfkc")),
                         RtCaseName);

// A family card pulled out before each command of a signature under the channel (both steps of a two-step one): the
// signature gives the removed-card code, the container keeps its signature key as it was, and with the card back the
// password runs a new exchange whose session signs with that key.
class FkcFamilyPulled : public FkcCardPulled {};

TEST_P(FkcFamilyPulled, DuringASignatureGivesTheRemovedCardCodeAndKeepsTheKey) {
    if (RtPinChild() || ScRoadChild()) return;
    SC_REQUIRE_PEERS();
    ASSERT_TRUE(Start());
    Step("make");
    if (HasFatalFailure()) return;
    const std::string stem = tree_.path() + "/" + Case().name;
    const FfCommands &family = FfCommandsOf(Case());
    // The second round starts from the container as every later one does (made afresh by the round before).
    std::vector<std::string> read;
    for (int round = 0; round < 2; ++round) {
        AddExchangeKey(0, Case().pin, "sign");
        if (HasFatalFailure()) return;
        ASSERT_EQ(RtReadCodes(stem + ".codes"), (std::vector<DWORD>{0, 0, 0, NTE_NO_KEY}));
        read = FcRead(*fixture_, Case().name);
    }
    for (const char *header : family.signs) {
        const auto found = std::find_if(read.begin(), read.end(),
                                        [&](const std::string &command) { return command.rfind(header, 0) == 0; });
        ASSERT_NE(found, read.end()) << header;
        const unsigned at = static_cast<unsigned>(found - read.begin() + 1);
        SCOPED_TRACE(header);
        const KrBytes signatureKey = KrRead(stem + ".old");
        const auto before = AddExchangeKey(at, Case().pin, "sign");
        if (HasFatalFailure()) return;
        const std::vector<DWORD> codes = RtReadCodes(stem + ".codes");
        ASSERT_EQ(codes.size(), 4u);
        EXPECT_EQ(codes, (std::vector<DWORD>{SCARD_W_REMOVED_CARD, codes[1], 0, NTE_NO_KEY})) << std::hex << codes[0];
        EXPECT_NE(codes[1], 0u);
        EXPECT_EQ(KrRead(stem + ".spki"), signatureKey);
        EXPECT_TRUE(KrPeerVerifies("md_gost12_256", KrRead(stem + ".spki"), KrRead(stem + ".sig")));
        const std::vector<std::string> later = ReadAfter(before);
        EXPECT_GE(FcCommands(later, family.firstStep), 1u);
        EXPECT_GE(FcCommands(later, family.secondStep), 1u);
        EXPECT_GE(FcCommands(later, header), 1u);
    }
}

INSTANTIATE_TEST_SUITE_P(KeyRoad, FkcFamilyPulled,
                         testing::Values(ScCaseIndex("gemfkc"), ScCaseIndex("rutokenfkc"), ScCaseIndex("smartparkfkc")),
                         RtCaseName);

// The SESPAKE applet's session faulted at one secure command of a process that gives the password and signs: a card
// that answers a bare 69 82 has lost the session, so the carrier layer drops the channel, logs out, runs a new
// exchange with the password it was given and the call goes through; a secure answer with a changed bit is refused
// as a security violation, never taken.
struct FcFaultRow {
    const char *name;
    // The start of the command (as the card reads it) whose secure answer is faulted; null: the session's first.
    const char *faulted;
    bool bare;  // a bare 69 82, or a bit of the answer flipped
    std::vector<DWORD> codes;  // the password's and the signature's
    size_t exchanges;  // the process's
};
const FcFaultRow kFcFaultRows[] = {
    {"bare 6982 at the session's start", nullptr, true, {0, 0}, 2},
    {"bare 6982 on the signature", "002A9E00", true, {0, 0}, 2},
    {"a changed bit in the signature's answer", "002A9E00", false, {0, SCARD_W_SECURITY_VIOLATION}, 1},
};

class FkcSessionFaults : public RutokenPins {
protected:
    // The commands the card read from secure commands in its current session, upper case.
    std::vector<std::string> SecureRead() {
        Json::Value request;
        request["op"] = "secure-log";
        request["card"] = Case().name;
        const Json::Value log = fixture_->command(request)["read"];
        std::vector<std::string> read;
        for (const Json::Value &command : log) {
            std::string upper = command.asString();
            std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
            read.push_back(upper);
        }
        return read;
    }
};

TEST_P(FkcSessionFaults, ABareRefusalRunsANewExchangeAndAChangedAnswerIsRefused) {
    if (RtPinChild() || ScRoadChild()) return;
    SC_REQUIRE_PEERS();
    ASSERT_TRUE(Start());
    Step("make");
    if (HasFatalFailure()) return;
    Pins({Case().pin, "-"});
    if (HasFatalFailure()) return;
    ASSERT_EQ(Codes(), (std::vector<DWORD>{0, 0}));
    const std::vector<std::string> undisturbed = SecureRead();
    for (const FcFaultRow &row : kFcFaultRows) {
        SCOPED_TRACE(row.name);
        size_t at = 1;
        if (row.faulted != nullptr) {
            const auto found = std::find_if(undisturbed.begin(), undisturbed.end(), [&](const std::string &command) {
                return command.rfind(row.faulted, 0) == 0;
            });
            ASSERT_NE(found, undisturbed.end());
            at = static_cast<size_t>(found - undisturbed.begin()) + 1;
        }
        Json::Value arm;
        arm["op"] = "secure-arm";
        arm["card"] = Case().name;
        arm["at"] = static_cast<Json::UInt>(at);
        if (row.bare) {
            arm["bare"] = true;
        } else {
            arm["tamper"] = 0;
        }
        ASSERT_TRUE(fixture_->command(arm)["ok"].asBool());
        Pins({Case().pin, "-"});
        if (HasFatalFailure()) return;
        EXPECT_EQ(Codes(), row.codes);
        const std::vector<std::string> read = FcRead(*fixture_, Case().name);
        EXPECT_EQ(FcCommands(read, "00804001"), row.exchanges);
        EXPECT_EQ(FcCommands(read, "00805000"), row.exchanges);
    }
}

INSTANTIATE_TEST_SUITE_P(KeyRoad, FkcSessionFaults, testing::Values(ScCaseIndex("fkc-sespake")), RtCaseName);

// Keys of the micron models (8 and 9, both T=0) made in their micron application through the ECP applet: the
// container's name file stays in the Rutoken application, the key files go to the micron file system, and every
// micron operation returns the token to the Rutoken application with the user PIN verified again. One process
// makes a container with a signature key for each of the parameter sets A, B and C, a fresh one opens them and
// signs (OpenSSL's GOST engine verifies against the exported keys), a third deletes the containers. Between them,
// the first token is pulled out in the middle of a signature.
const ScRoadCase kMiKeyCases[] = {
    {"rutoken-ecp-m", "rutoken-micron", nullptr, "3B18967275746F6B656E6D", kRutokenPin, nullptr, false},
    {"rutoken-ecp-m-sc", "rutoken-micron", nullptr, "3B1A967275746F6B656E6D7363", kRutokenPin, nullptr, false},
};
constexpr char kMiKeyPhase[] = "ZT_MICRON_KEY_ROAD_PHASE";
constexpr char kMiKeyFolder[] = "3F02/3F01/0001/1000/";
// One container for each parameter set the micron application makes keys of, by OID.
const char *const kMiParamSets[] = {"1.2.643.2.2.35.1", "1.2.643.2.2.35.2", "1.2.643.2.2.35.3"};

void MiKeyStep(const std::string &phase) {
    const size_t bar = phase.find('|'), second = phase.find('|', bar + 1);
    const std::string step = phase.substr(0, bar);
    const ScRoadCase &c = kMiKeyCases[std::stoul(phase.substr(bar + 1, second - bar - 1))];
    const std::string stem = std::string(std::getenv("ZENTARO_BASE_DIR")) + "/" + c.name;
    ASSERT_EQ(support_registry_put_long(kRtEnabledTypes, kRtFunctionalCarriers), 0u);
    if (step == "pulled") {
        // A signature whose token goes while the micron application has it; the code is kept for the test.
        const std::string container = "\\\\.\\" + phase.substr(second + 1) + "\\micron 0";
        HCRYPTPROV provider = 0;
        ASSERT_TRUE(CryptAcquireContextA(&provider, container.c_str(), nullptr, PROV_GOST_2012_256, CRYPT_SILENT))
            << std::hex << GetLastError();
        ASSERT_EQ(ScGivePin(provider, c.pin), 0u) << std::hex << GetLastError();
        RtWriteCodes(stem + ".codes", {RtSignsSilently(provider)});
        CryptReleaseContext(provider, 0);
        return;
    }
    for (size_t i = 0; i < std::size(kMiParamSets); ++i) {
        SCOPED_TRACE(kMiParamSets[i]);
        const std::string container = "\\\\.\\" + phase.substr(second + 1) + "\\micron " + std::to_string(i);
        const std::string keyStem = stem + "-" + std::to_string(i);
        HCRYPTPROV provider = 0;
        if (step == "delete") {
            ASSERT_TRUE(CryptAcquireContextA(&provider, container.c_str(), nullptr, PROV_GOST_2012_256,
                                             CRYPT_DELETEKEYSET | CRYPT_SILENT))
                << std::hex << GetLastError();
            continue;
        }
        ASSERT_TRUE(CryptAcquireContextA(&provider, container.c_str(), nullptr, PROV_GOST_2012_256,
                                         step == "make" ? CRYPT_NEWKEYSET : CRYPT_SILENT))
            << std::hex << GetLastError();
        ASSERT_EQ(ScGivePin(provider, c.pin), 0u) << std::hex << GetLastError();
        if (step == "make") {
            ASSERT_TRUE(
                CryptSetProvParam(provider, PP_SIGNATURE_OID, reinterpret_cast<const BYTE *>(kMiParamSets[i]), 0))
                << std::hex << GetLastError();
            HCRYPTKEY key = 0;
            ASSERT_TRUE(CryptGenKey(provider, AT_SIGNATURE, 0, &key)) << std::hex << GetLastError();
            EXPECT_TRUE(CryptDestroyKey(key));
            const KrBytes spki = KrPublicKey(provider, AT_SIGNATURE);
            ASSERT_FALSE(spki.empty()) << std::hex << GetLastError();
            // The key's parameter set, in its public key: 1.2.643.2.2.35.1, .2 or .3.
            const KrBytes oid{0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x23, static_cast<BYTE>(1 + i)};
            EXPECT_NE(std::search(spki.begin(), spki.end(), oid.begin(), oid.end()), spki.end());
            KrWrite(keyStem + ".spki", spki);
        } else {
            EXPECT_EQ(KrPublicKey(provider, AT_SIGNATURE), KrRead(keyStem + ".spki"));
            KrWrite(keyStem + ".sig", KrSign(provider, CALG_GR3411_2012_256, AT_SIGNATURE));
        }
        EXPECT_TRUE(CryptReleaseContext(provider, 0));
    }
}

bool MiKeyChild() {
    const std::string phase = capi_phases::Current(kMiKeyPhase);
    if (phase.empty()) return false;
    std::istringstream steps(phase);
    for (std::string step; std::getline(steps, step, ';');) MiKeyStep(step);
    std::fflush(nullptr);
    std::exit(testing::Test::HasFailure() ? 1 : 0);
}

TEST(KeyRoad, KeysMadeInTheMicronApplicationBehindPcscdSignAndGo) {
    if (MiKeyChild()) return;
    SC_REQUIRE_PEERS();
    const capi_phases::Tree tree("zt-micron-keys");
    ASSERT_FALSE(tree.path().empty());
    PrGostConfig(tree.path());
    zt::testing::PcscSocketFolder();
    std::vector<zt::testing::SimulatedCard> cards;
    std::vector<std::string> inserted;
    for (const ScRoadCase &c : kMiKeyCases) {
        cards.push_back({c.name, c.atr, c.family});
        inserted.push_back(c.name);
    }
    zt::testing::PcscdFixture fixture(cards, kScReader, inserted);
    ASSERT_TRUE(fixture.ok());
    for (const std::string step : {"make", "pulled", "sign", "delete"}) {
        if (step == "pulled") {
            // The first token pulled out before the signature's security environment is set, inside the scope; back
            // in its reader, the next process's signatures start in the Rutoken application and succeed.
            Json::Value fault;
            fault["op"] = "fault";
            fault["card"] = kMiKeyCases[0].name;
            fault["on"] = "002241B6";
            fault["kind"] = "remove_before";
            fixture.command(fault);
            capi_phases::Run(tree.path(), kMiKeyPhase, ("pulled|0|" + fixture.readerName(0)).c_str());
            if (testing::Test::HasFatalFailure()) return;
            EXPECT_EQ(RtReadCodes(tree.path() + "/" + kMiKeyCases[0].name + ".codes"),
                      std::vector<DWORD>{SCARD_W_REMOVED_CARD});
            fixture.insert(0, kMiKeyCases[0].name);
            ASSERT_TRUE(fixture.waitCard(0, true));
            continue;
        }
        std::string phases;
        for (size_t i = 0; i < std::size(kMiKeyCases); ++i)
            phases += (phases.empty() ? "" : ";") + step + "|" + std::to_string(i) + "|" + fixture.readerName(i);
        capi_phases::Run(tree.path(), kMiKeyPhase, phases.c_str());
        if (testing::Test::HasFatalFailure()) return;
        for (const ScRoadCase &c : kMiKeyCases) {
            SCOPED_TRACE(c.name);
            Json::Value request;
            request["op"] = "files";
            request["card"] = c.name;
            const Json::Value files = fixture.command(request)["files"];
            const std::vector<std::string> privateKeys = RtFilesUnder(files, std::string(kMiKeyFolder) + "6002/");
            const std::vector<std::string> publicKeys = RtFilesUnder(files, std::string(kMiKeyFolder) + "6001/");
            if (step == "make") {
                // Key ids 2, 3 and 4, each a private key of 32 bytes and a public key of 64.
                std::vector<std::string> expectedPrivate, expectedPublic;
                for (const char *id : {"0002", "0003", "0004"}) {
                    expectedPrivate.push_back(std::string(kMiKeyFolder) + "6002/" + id + " 32");
                    expectedPublic.push_back(std::string(kMiKeyFolder) + "6001/" + id + " 64");
                }
                EXPECT_EQ(privateKeys, expectedPrivate) << files;
                EXPECT_EQ(publicKeys, expectedPublic) << files;
                for (const char *folder : {"0002", "0003", "0004"})
                    EXPECT_FALSE(RtFilesUnder(files, std::string("1000/1004/") + folder + "/0001").empty()) << files;
            } else if (step == "sign") {
                for (size_t i = 0; i < std::size(kMiParamSets); ++i) {
                    const std::string stem = tree.path() + "/" + c.name + "-" + std::to_string(i);
                    EXPECT_TRUE(KrPeerVerifies("md_gost12_256", KrRead(stem + ".spki"), KrRead(stem + ".sig")))
                        << kMiParamSets[i];
                }
            } else {
                EXPECT_TRUE(privateKeys.empty()) << files;
                EXPECT_TRUE(publicKeys.empty()) << files;
                EXPECT_TRUE(RtFilesUnder(files, "1000/1004/000").empty()) << files;
            }
            // Every micron exchange ended in the Rutoken application: the last application selected is its own.
            Json::Value logRequest;
            logRequest["op"] = "log";
            logRequest["card"] = c.name;
            std::string lastApplication;
            const Json::Value log = fixture.command(logRequest)["log"];
            for (const Json::Value &entry : log) {
                std::string command = entry[0].asString();
                std::transform(command.begin(), command.end(), command.begin(),
                               [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
                if (command.rfind("00a4040c", 0) == 0) lastApplication = command;
            }
            EXPECT_NE(lastApplication.find("f00000000010000000000100"), std::string::npos) << lastApplication;
        }
    }
}

}  // namespace
