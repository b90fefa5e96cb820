// Enveloped messages of 1 MiB and 100 MiB for one GOST R 34.10-2012 256-bit key-transport recipient, made
// and opened through the message functions (one update each way, control 2), with GOST 28147-89 and with
// Kuznyechik CTR-ACPKM content; beside the provider's raw CryptEncrypt of the same bytes under a content key
// and libcrypto's CMS_encrypt/CMS_decrypt with the GOST engine (CMS_BINARY) in the same run. The message
// benchmark reports its time as a ratio to the raw encryption's, and every benchmark the process's peak
// resident size (getrusage); run each alone (--benchmark_filter) to read a benchmark's own peak.
#include <benchmark/benchmark.h>
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <cms/gost_keys.h>
#include <cms/messages.h>
#include <support/lasterror.h>
#include <support/registry.h>
#include <zovivira/capi.h>

#include "carrier_standin.h"
#include "gost_engine.h"
#include "provider/provider.h"
#include <random/prsg.h>

namespace {

constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
const char *const kCiphers[] = {"1.2.643.2.2.21", "1.2.643.7.1.1.5.2.1"};
const char *const kPeerCiphers[] = {"gost89", "kuznyechik-ctr-acpkm"};

const std::vector<unsigned char> &Content(size_t size) {
    static std::map<size_t, std::vector<unsigned char>> contents;
    auto &bytes = contents[size];
    if (bytes.empty()) {
        bytes.resize(size);
        for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<unsigned char>(i * 131 + (i >> 13));
    }
    return bytes;
}

void PeakCounter(benchmark::State &state) {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    state.counters["peak_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// The recipient: an exchange key pair in a container of the carrier stand-in with a self-signed certificate.
struct Recipient {
    HCRYPTPROV provider = 0;
    PCCERT_CONTEXT certificate = nullptr;
};

const Recipient &OurRecipient() {
    static const Recipient recipient = [] {
        Recipient made;
        // The engine's working tree goes to a folder of this run, where Kuznyechik keys are switched on before the
        // provider starts.
        char folder[] = "/tmp/zt-enveloped-bench-XXXXXX";
        if (mkdtemp(folder) == nullptr || setenv("ZENTARO_BASE_DIR", folder, 1) != 0 ||
            support_registry_put_long("\\config\\parameters\\enable_gr3412", 1) != 0 ||
            KvCSP_GetFunctionTable() == nullptr)
            std::abort();
        zt::provider::testing::CarrierStandIn::Instance().Install();
        KvGetDefaultCSP()->generator->physicallyInitialised = 1;
        HCRYPTKEY key = 0;
        if (!CryptAcquireContextA(&made.provider, "bench-enveloped", nullptr, PROV_GOST_2012_256,
                                  CRYPT_NEWKEYSET | 0x40) ||
            !CryptGenKey(made.provider, AT_KEYEXCHANGE, 0, &key))
            std::abort();
        CryptDestroyKey(key);
        DWORD size = 0;
        CryptExportPublicKeyInfo(made.provider, AT_KEYEXCHANGE, kEncoding, nullptr, &size);
        static std::vector<BYTE> info(size);
        auto *publicKey = reinterpret_cast<CERT_PUBLIC_KEY_INFO *>(info.data());
        if (!CryptExportPublicKeyInfo(made.provider, AT_KEYEXCHANGE, kEncoding, publicKey, &size)) std::abort();
        BYTE name[] = {0x30, 0x0F, 0x31, 0x0D, 0x30, 0x0B, 0x06, 0x03, 0x55,
                       0x04, 0x03, 0x0C, 0x04, 'B',  'e',  'n',  'c'};
        BYTE serial[] = {1};
        CERT_INFO cert{};
        cert.dwVersion = CERT_V3;
        cert.SerialNumber = {sizeof serial, serial};
        cert.SignatureAlgorithm = {const_cast<char *>("1.2.643.7.1.1.3.2"), {0, nullptr}};
        cert.Issuer = cert.Subject = {sizeof name, name};
        cert.NotBefore = {0xD5B28000u, 0x01DAD1CAu};
        cert.NotAfter = {0xD5B28000u, 0x01E4D1CAu};
        cert.SubjectPublicKeyInfo = *publicKey;
        CRYPT_ALGORITHM_IDENTIFIER algorithm = cert.SignatureAlgorithm;
        DWORD encodedSize = 0;
        CryptSignAndEncodeCertificate(made.provider, AT_KEYEXCHANGE, kEncoding, X509_CERT_TO_BE_SIGNED, &cert,
                                      &algorithm, nullptr, nullptr, &encodedSize);
        std::vector<BYTE> encoded(encodedSize);
        if (!CryptSignAndEncodeCertificate(made.provider, AT_KEYEXCHANGE, kEncoding, X509_CERT_TO_BE_SIGNED, &cert,
                                           &algorithm, nullptr, encoded.data(), &encodedSize))
            std::abort();
        made.certificate = CertCreateCertificateContext(kEncoding, encoded.data(), encodedSize);
        if (made.certificate == nullptr) std::abort();
        return made;
    }();
    return recipient;
}

std::vector<unsigned char> Answer(HCRYPTMSG message, DWORD param) {
    DWORD size = 0;
    if (!CryptMsgGetParam(message, param, 0, nullptr, &size)) std::abort();
    std::vector<unsigned char> bytes(size);
    if (!CryptMsgGetParam(message, param, 0, bytes.data(), &size)) std::abort();
    return bytes;
}

// CryptEncrypt of a copy of the content under a fresh content key of the cipher.
double RawEncryption(const char *cipher, const std::vector<unsigned char> &content) {
    OurRecipient();
    const auto start = std::chrono::steady_clock::now();
    // As the message encoder asks for it: the generator acquires a context of its own.
    CMSG_CONTENT_ENCRYPT_INFO info{};
    info.cbSize = sizeof info;
    info.ContentEncryptionAlgorithm.pszObjId = const_cast<char *>(cipher);
    info.pfnAlloc = std::malloc;
    info.pfnFree = std::free;
    if (!DIzeMsgDllGenContentEncryptKey(&info, 0, nullptr)) {
        std::fprintf(stderr, "content key: 0x%x\n", static_cast<unsigned>(GetLastError()));
        std::abort();
    }
    std::vector<unsigned char> bytes(content);
    DWORD length = static_cast<DWORD>(bytes.size());
    if (!CryptEncrypt(info.hContentEncryptKey, 0, TRUE, 0, bytes.data(), &length, length)) std::abort();
    benchmark::DoNotOptimize(bytes.data());
    CryptDestroyKey(info.hContentEncryptKey);
    if (info.dwFlags & CMSG_CONTENT_ENCRYPT_RELEASE_CONTEXT_FLAG) CryptReleaseContext(info.hCryptProv, 0);
    std::free(info.ContentEncryptionAlgorithm.Parameters.pbData);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_EnvelopeAndOpenThroughMessageFunctions(benchmark::State &state) {
    const char *cipher = kCiphers[state.range(0)];
    const auto &content = Content(static_cast<size_t>(state.range(1)));
    const Recipient &recipient = OurRecipient();
    PCERT_INFO recipients[] = {recipient.certificate->pCertInfo};
    CMSG_ENVELOPED_ENCODE_INFO info{};
    info.cbSize = sizeof info;
    info.ContentEncryptionAlgorithm.pszObjId = const_cast<char *>(cipher);
    info.cRecipients = 1;
    info.rgpRecipients = recipients;
    double raw = 0, ours = 0;
    for (auto _ : state) {
        state.PauseTiming();
        raw += RawEncryption(cipher, content);
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        HCRYPTMSG encoder = CryptMsgOpenToEncode(kEncoding, 0, CMSG_ENVELOPED, &info, nullptr, nullptr);
        if (encoder == nullptr || !CryptMsgUpdate(encoder, content.data(), static_cast<DWORD>(content.size()), TRUE))
            std::abort();
        const std::vector<unsigned char> message = Answer(encoder, CMSG_CONTENT_PARAM);
        CryptMsgClose(encoder);
        HCRYPTMSG decoder = CryptMsgOpenToDecode(kEncoding, 0, 0, 0, nullptr, nullptr);
        if (!CryptMsgUpdate(decoder, message.data(), static_cast<DWORD>(message.size()), TRUE)) std::abort();
        CMSG_CTRL_DECRYPT_PARA para{sizeof para, recipient.provider, AT_KEYEXCHANGE, 0};
        if (!CryptMsgControl(decoder, 0, CMSG_CTRL_DECRYPT, &para)) std::abort();
        const std::vector<unsigned char> opened = Answer(decoder, CMSG_CONTENT_PARAM);
        CryptMsgClose(decoder);
        if (opened.size() != content.size()) std::abort();
        ours += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * content.size()));
    state.counters["to_raw_encryption"] = raw > 0 ? ours / raw : 0;
    PeakCounter(state);
}

void BM_RawEncryption(benchmark::State &state) {
    const char *cipher = kCiphers[state.range(0)];
    const auto &content = Content(static_cast<size_t>(state.range(1)));
    for (auto _ : state) RawEncryption(cipher, content);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * content.size()));
    PeakCounter(state);
}

// libcrypto's recipient: a GOST key of parameter set A and its self-signed certificate, made by the openssl
// command line with the GOST engine and read back.
struct PeerRecipient {
    EVP_PKEY *key = nullptr;
    X509 *certificate = nullptr;
};

const PeerRecipient &ThePeerRecipient() {
    static const PeerRecipient recipient = [] {
        PeerRecipient made;
        if (zt::gost::testing::GostEngine() == nullptr) return made;
            // CMS_decrypt looks the content cipher up among the default ones.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
        ENGINE_set_default(zt::gost::testing::GostEngine(), ENGINE_METHOD_CIPHERS);
#pragma GCC diagnostic pop
        const std::string dir = "/tmp/zt-enveloped-peer-" + std::to_string(getpid());
        if (std::system(("mkdir -p " + dir).c_str()) != 0) return made;
        std::FILE *config = std::fopen((dir + "/gost.cnf").c_str(), "w");
        if (config == nullptr) return made;
        std::fputs(
            "openssl_conf = d\n[d]\nengines = e\n[e]\ngost = g\n[g]\nengine_id = gost\n"
            "default_algorithms = ALL\n",
            config);
        std::fclose(config);
        const std::string run = "OPENSSL_CONF=" + dir + "/gost.cnf openssl ";
        if (std::system(
                (run + "genpkey -algorithm gost2012_256 -pkeyopt paramset:A -out " + dir + "/key.pem").c_str()) != 0 ||
            std::system(
                (run + "req -new -x509 -days 1 -subj /CN=Peer -key " + dir + "/key.pem -out " + dir + "/cert.pem")
                    .c_str()) != 0)
            return made;
        BIO *bio = BIO_new_file((dir + "/key.pem").c_str(), "r");
        made.key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
        BIO_free(bio);
        bio = BIO_new_file((dir + "/cert.pem").c_str(), "r");
        made.certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
        BIO_free(bio);
        return made;
    }();
    return recipient;
}

void BM_EnvelopeAndOpenThroughLibcrypto(benchmark::State &state) {
    const auto &content = Content(static_cast<size_t>(state.range(1)));
    const PeerRecipient &recipient = ThePeerRecipient();
    // The engine's own cipher: the engine is the default for key methods only.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    const EVP_CIPHER *cipher =
        zt::gost::testing::GostEngine() == nullptr
            ? nullptr
            : ENGINE_get_cipher(zt::gost::testing::GostEngine(), OBJ_sn2nid(kPeerCiphers[state.range(0)]));
#pragma GCC diagnostic pop
    if (recipient.key == nullptr || recipient.certificate == nullptr || cipher == nullptr) {
        state.SkipWithError("OpenSSL's GOST engine or its recipient key is not available");
        return;
    }
    for (auto _ : state) {
        STACK_OF(X509) *recipients = sk_X509_new_null();
        sk_X509_push(recipients, recipient.certificate);
        BIO *in = BIO_new_mem_buf(content.data(), static_cast<int>(content.size()));
        CMS_ContentInfo *made = CMS_encrypt(recipients, in, cipher, CMS_BINARY);
        if (made == nullptr) {
            ERR_print_errors_fp(stderr);
            state.SkipWithError("CMS_encrypt failed");
            break;
        }
        unsigned char *der = nullptr;
        const int length = i2d_CMS_ContentInfo(made, &der);
        CMS_ContentInfo_free(made);
        BIO_free(in);
        sk_X509_free(recipients);
        const unsigned char *at = der;
        CMS_ContentInfo *read = d2i_CMS_ContentInfo(nullptr, &at, length);
        BIO *out = BIO_new(BIO_s_mem());
        const bool opened = read != nullptr && CMS_decrypt(read, recipient.key, nullptr, nullptr, out, CMS_BINARY) == 1;
        BIO_free(out);
        CMS_ContentInfo_free(read);
        OPENSSL_free(der);
        if (!opened) {
            state.SkipWithError("CMS_decrypt failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * content.size()));
    PeakCounter(state);
}

void Sizes(benchmark::internal::Benchmark *benchmark) {
    for (int cipher : {0, 1})
        for (int size : {1 << 20, 100 << 20}) benchmark->Args({cipher, size});
    benchmark->ArgNames({"cipher", "bytes"})->Unit(benchmark::kMillisecond);
}

}  // namespace

BENCHMARK(BM_EnvelopeAndOpenThroughMessageFunctions)->Apply(Sizes);
BENCHMARK(BM_RawEncryption)->Apply(Sizes);
BENCHMARK(BM_EnvelopeAndOpenThroughLibcrypto)->Apply(Sizes);
BENCHMARK_MAIN();
