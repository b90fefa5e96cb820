// The one-call message functions on 1 MiB: CryptSignMessage then CryptVerifyMessageSignature with a GOST
// R 34.10-2012 256-bit key of a container (found through its certificate, the context cached there), and
// CryptEncryptMessage then CryptDecryptMessage with GOST 28147-89 and Kuznyechik CTR-ACPKM content; beside
// libcrypto's CMS_sign/CMS_verify and CMS_encrypt/CMS_decrypt with the GOST engine (CMS_BINARY) in the same run.
// Each pair reports its time as a ratio to libcrypto's ("to_openssl", measured in the same iteration).
#include <benchmark/benchmark.h>
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <cms/simple_messages.h>
#include <support/lasterror.h>
#include <support/registry.h>
#include <zovivira/capi.h>

#include "carrier_standin.h"
#include "gost_engine.h"
#include "message_bench_keys.h"
#include "provider/provider.h"
#include <random/prsg.h>

namespace {

constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
constexpr size_t kSize = 1 << 20;
const char *const kCiphers[] = {"1.2.643.2.2.21", "1.2.643.7.1.1.5.2.1"};
const char *const kPeerCiphers[] = {"gost89", "kuznyechik-ctr-acpkm"};

const std::vector<BYTE> &Content() {
    static const std::vector<BYTE> bytes = [] {
        std::vector<BYTE> made(kSize);
        for (size_t i = 0; i < kSize; ++i) made[i] = static_cast<BYTE>(i * 131 + (i >> 13));
        return made;
    }();
    return bytes;
}

double Since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Our key: a container of the carrier stand-in with one key pair and a self-signed certificate whose
// key-provider information names the container and asks for the context to be cached.
PCCERT_CONTEXT OurCertificate() {
    static const PCCERT_CONTEXT certificate = [] {
        char folder[] = "/tmp/zt-simple-messages-bench-XXXXXX";
        if (mkdtemp(folder) == nullptr || setenv("ZENTARO_BASE_DIR", folder, 1) != 0 ||
            support_registry_put_long("\\config\\parameters\\enable_gr3412", 1) != 0 ||
            KvCSP_GetFunctionTable() == nullptr)
            std::abort();
        zt::provider::testing::CarrierStandIn::Instance().Install();
        KvGetDefaultCSP()->generator->physicallyInitialised = 1;
        HCRYPTPROV provider = 0;
        HCRYPTKEY key = 0;
        if (!CryptAcquireContextA(&provider, "bench-simple", nullptr, PROV_GOST_2012_256, CRYPT_NEWKEYSET | 0x40) ||
            !CryptGenKey(provider, AT_KEYEXCHANGE, 0, &key))
            std::abort();
        CryptDestroyKey(key);
        PCCERT_CONTEXT made = zt::bench::messages::SelfSignedCertificate(provider, AT_KEYEXCHANGE);
        CryptReleaseContext(provider, 0);
        CRYPT_KEY_PROV_INFO prov{const_cast<LPWSTR>(L"bench-simple"), nullptr, PROV_GOST_2012_256,
                                 CERT_SET_KEY_CONTEXT_PROP_ID, 0, nullptr, AT_KEYEXCHANGE};
        if (made == nullptr || !CertSetCertificateContextProperty(made, CERT_KEY_PROV_INFO_PROP_ID, 0, &prov))
            std::abort();
        return made;
    }();
    return certificate;
}

// libcrypto's signer and recipient: a GOST R 34.10-2012 256-bit key of parameter set A and its self-signed
// certificate, made by the openssl command line with the GOST engine and read back.
struct PeerKey {
    EVP_PKEY *key = nullptr;
    X509 *certificate = nullptr;
    X509_STORE *trusted = nullptr;
};

const PeerKey &ThePeerKey() {
    static const PeerKey peer = [] {
        PeerKey made;
        if (zt::gost::testing::GostEngine() == nullptr) return made;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
        ENGINE_set_default(zt::gost::testing::GostEngine(), ENGINE_METHOD_ALL);
#pragma GCC diagnostic pop
        const std::string dir = "/tmp/zt-simple-messages-peer-" + std::to_string(getpid());
        if (std::system(("mkdir -p " + dir).c_str()) != 0) return made;
        std::FILE *config = std::fopen((dir + "/gost.cnf").c_str(), "w");
        if (config == nullptr) return made;
        std::fputs("openssl_conf = d\n[d]\nengines = e\n[e]\ngost = g\n[g]\nengine_id = gost\ndefault_algorithms = ALL\n",
                   config);
        std::fclose(config);
        const std::string run = "OPENSSL_CONF=" + dir + "/gost.cnf openssl ";
        if (std::system((run + "genpkey -algorithm gost2012_256 -pkeyopt paramset:A -out " + dir + "/key.pem").c_str()) !=
                0 ||
            std::system((run + "req -new -x509 -days 1 -subj /CN=Peer -key " + dir + "/key.pem -out " + dir +
                         "/cert.pem")
                            .c_str()) != 0)
            return made;
        BIO *bio = BIO_new_file((dir + "/key.pem").c_str(), "r");
        made.key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
        BIO_free(bio);
        bio = BIO_new_file((dir + "/cert.pem").c_str(), "r");
        made.certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
        BIO_free(bio);
        made.trusted = X509_STORE_new();
        if (made.certificate != nullptr) X509_STORE_add_cert(made.trusted, made.certificate);
        return made;
    }();
    return peer;
}

// libcrypto's sign and verify of the content; false when either fails.
bool PeerSignAndVerify(const PeerKey &peer) {
    const auto &content = Content();
    BIO *in = BIO_new_mem_buf(content.data(), static_cast<int>(content.size()));
    CMS_ContentInfo *made = CMS_sign(peer.certificate, peer.key, nullptr, in, CMS_BINARY);
    BIO_free(in);
    if (made == nullptr) return false;
    unsigned char *der = nullptr;
    const int length = i2d_CMS_ContentInfo(made, &der);
    CMS_ContentInfo_free(made);
    const unsigned char *at = der;
    CMS_ContentInfo *read = d2i_CMS_ContentInfo(nullptr, &at, length);
    BIO *out = BIO_new(BIO_s_mem());
    const bool verified = read != nullptr && CMS_verify(read, nullptr, peer.trusted, nullptr, out,
                                                        CMS_BINARY | CMS_NO_SIGNER_CERT_VERIFY) == 1;
    BIO_free(out);
    CMS_ContentInfo_free(read);
    OPENSSL_free(der);
    return verified;
}

bool PeerEncryptAndDecrypt(const PeerKey &peer, const EVP_CIPHER *cipher) {
    const auto &content = Content();
    BIO *in = BIO_new_mem_buf(content.data(), static_cast<int>(content.size()));
    CMS_ContentInfo *made = zt::bench::messages::PeerEnvelope(peer.certificate, in, cipher, CMS_BINARY);
    BIO_free(in);
    if (made == nullptr) return false;
    unsigned char *der = nullptr;
    const int length = i2d_CMS_ContentInfo(made, &der);
    CMS_ContentInfo_free(made);
    const unsigned char *at = der;
    CMS_ContentInfo *read = d2i_CMS_ContentInfo(nullptr, &at, length);
    BIO *out = BIO_new(BIO_s_mem());
    const bool opened = read != nullptr && CMS_decrypt(read, peer.key, nullptr, nullptr, out, CMS_BINARY) == 1;
    BIO_free(out);
    CMS_ContentInfo_free(read);
    OPENSSL_free(der);
    return opened;
}

std::vector<BYTE> Sign(PCCERT_CONTEXT certificate) {
    CRYPT_SIGN_MESSAGE_PARA para{};
    para.cbSize = sizeof para;
    para.dwMsgEncodingType = kEncoding;
    para.pSigningCert = certificate;
    para.HashAlgorithm.pszObjId = const_cast<char *>("1.2.643.7.1.1.2.2");
    para.cMsgCert = 1;
    para.rgpMsgCert = &certificate;
    const BYTE *parts[] = {Content().data()};
    DWORD lengths[] = {static_cast<DWORD>(kSize)};
    DWORD size = 0;
    if (!CryptSignMessage(&para, FALSE, 1, parts, lengths, nullptr, &size)) std::abort();
    std::vector<BYTE> message(size);
    if (!CryptSignMessage(&para, FALSE, 1, parts, lengths, message.data(), &size)) std::abort();
    message.resize(size);
    return message;
}

void BM_SignAndVerify(benchmark::State &state) {
    PCCERT_CONTEXT certificate = OurCertificate();
    const PeerKey &peer = ThePeerKey();
    if (peer.key == nullptr || peer.certificate == nullptr) {
        state.SkipWithError("OpenSSL's GOST engine or its key is not available");
        return;
    }
    double ours = 0, theirs = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        const std::vector<BYTE> message = Sign(certificate);
        CRYPT_VERIFY_MESSAGE_PARA para{sizeof para, kEncoding, 0, nullptr, nullptr};
        DWORD size = 0;
        if (!CryptVerifyMessageSignature(&para, 0, message.data(), static_cast<DWORD>(message.size()), nullptr, &size,
                                         nullptr))
            std::abort();
        std::vector<BYTE> content(size);
        if (!CryptVerifyMessageSignature(&para, 0, message.data(), static_cast<DWORD>(message.size()), content.data(),
                                         &size, nullptr))
            std::abort();
        ours += Since(start);
        state.PauseTiming();
        start = std::chrono::steady_clock::now();
        if (!PeerSignAndVerify(peer)) {
            ERR_print_errors_fp(stderr);
            state.SkipWithError("CMS_sign or CMS_verify failed");
            break;
        }
        theirs += Since(start);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
    state.counters["to_openssl"] = theirs > 0 ? ours / theirs : 0;
}

void BM_EncryptAndDecrypt(benchmark::State &state) {
    PCCERT_CONTEXT certificate = OurCertificate();
    const PeerKey &peer = ThePeerKey();
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    const EVP_CIPHER *peerCipher =
        zt::gost::testing::GostEngine() == nullptr
            ? nullptr
            : ENGINE_get_cipher(zt::gost::testing::GostEngine(), OBJ_sn2nid(kPeerCiphers[state.range(0)]));
#pragma GCC diagnostic pop
    if (peer.key == nullptr || peer.certificate == nullptr || peerCipher == nullptr) {
        state.SkipWithError("OpenSSL's GOST engine or its key is not available");
        return;
    }
    CRYPT_ENCRYPT_MESSAGE_PARA encrypt{};
    encrypt.cbSize = sizeof encrypt;
    encrypt.dwMsgEncodingType = kEncoding;
    encrypt.ContentEncryptionAlgorithm.pszObjId = const_cast<char *>(kCiphers[state.range(0)]);
    PCCERT_CONTEXT recipients[] = {certificate};
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    CertAddCertificateContextToStore(store, certificate, CERT_STORE_ADD_ALWAYS, nullptr);
    CRYPT_DECRYPT_MESSAGE_PARA decrypt{sizeof decrypt, kEncoding, 1, &store};
    double ours = 0, theirs = 0;
    bool peerFailed = false;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        DWORD size = 0;
        if (!CryptEncryptMessage(&encrypt, 1, recipients, Content().data(), static_cast<DWORD>(kSize), nullptr, &size))
            std::abort();
        std::vector<BYTE> message(size);
        if (!CryptEncryptMessage(&encrypt, 1, recipients, Content().data(), static_cast<DWORD>(kSize), message.data(),
                                 &size))
            std::abort();
        DWORD opened = 0;
        if (!CryptDecryptMessage(&decrypt, message.data(), size, nullptr, &opened, nullptr)) std::abort();
        std::vector<BYTE> content(opened);
        if (!CryptDecryptMessage(&decrypt, message.data(), size, content.data(), &opened, nullptr)) std::abort();
        ours += Since(start);
        state.PauseTiming();
        start = std::chrono::steady_clock::now();
        // libcrypto's GOST key transport in-process can refuse the recipient; our side is still measured.
        if (!peerFailed && !PeerEncryptAndDecrypt(peer, peerCipher)) {
            ERR_print_errors_fp(stderr);
            state.SetLabel("libcrypto's CMS_encrypt or CMS_decrypt failed: no ratio");
            peerFailed = true;
        }
        if (!peerFailed) theirs += Since(start);
        state.ResumeTiming();
    }
    CertCloseStore(store, 0);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
    if (!peerFailed) state.counters["to_openssl"] = theirs > 0 ? ours / theirs : 0;
}

}  // namespace

BENCHMARK(BM_SignAndVerify)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncryptAndDecrypt)->Arg(0)->Arg(1)->ArgName("cipher")->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
