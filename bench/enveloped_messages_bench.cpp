// Enveloped messages of 1 MiB and 100 MiB for one GOST R 34.10-2012 256-bit key-transport recipient, made
// and opened through the message functions (one update each way, control 2), with GOST 28147-89 and with
// Kuznyechik CTR-ACPKM content; beside the provider's raw CryptEncrypt of the same bytes under a content key
// and libcrypto's CMS_encrypt (the recipient added as the openssl command line adds it) and CMS_decrypt with
// the GOST engine (CMS_BINARY) in the same run. The message benchmark reports its time as a ratio to the raw
// encryption's, and every benchmark the process's peak resident size (getrusage); run each alone
// (--benchmark_filter) to read a benchmark's own peak.
#include <chrono>

#include "message_bench_keys.h"

namespace {

using namespace zt::bench::messages;

const char *const kCiphers[] = {"1.2.643.2.2.21", "1.2.643.7.1.1.5.2.1"};
const char *const kPeerCiphers[] = {"gost89", "kuznyechik-ctr-acpkm"};

std::vector<unsigned char> Answer(HCRYPTMSG message, DWORD param) {
    DWORD size = 0;
    if (!CryptMsgGetParam(message, param, 0, nullptr, &size)) std::abort();
    std::vector<unsigned char> bytes(size);
    if (!CryptMsgGetParam(message, param, 0, bytes.data(), &size)) std::abort();
    return bytes;
}

// CryptEncrypt of a copy of the content under a fresh content key of the cipher.
double RawEncryption(const char *cipher, const std::vector<unsigned char> &content) {
    TheOurKey();
    const auto start = std::chrono::steady_clock::now();
    {
        const ContentKey key(cipher);
        std::vector<unsigned char> bytes(content);
        DWORD length = static_cast<DWORD>(bytes.size());
        if (!CryptEncrypt(key.get(), 0, TRUE, 0, bytes.data(), &length, length)) std::abort();
        benchmark::DoNotOptimize(bytes.data());
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_EnvelopeAndOpenThroughMessageFunctions(benchmark::State &state) {
    const char *cipher = kCiphers[state.range(0)];
    const auto &content = Content(static_cast<size_t>(state.range(1)));
    const OurKey &recipient = TheOurKey();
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

void BM_EnvelopeAndOpenThroughLibcrypto(benchmark::State &state) {
    const auto &content = Content(static_cast<size_t>(state.range(1)));
    const PeerKey &recipient = ThePeerKey();
    const EVP_CIPHER *cipher = PeerCipher(kPeerCiphers[state.range(0)]);
    if (recipient.key == nullptr || recipient.certificate == nullptr || cipher == nullptr) {
        state.SkipWithError("OpenSSL's GOST engine or its recipient key is not available");
        return;
    }
    for (auto _ : state) {
        BIO *in = BIO_new_mem_buf(content.data(), static_cast<int>(content.size()));
        CMS_ContentInfo *made = PeerEnvelope(recipient.certificate, in, cipher, CMS_BINARY);
        if (made == nullptr) {
            state.SkipWithError("CMS_encrypt failed");
            break;
        }
        unsigned char *der = nullptr;
        const int length = i2d_CMS_ContentInfo(made, &der);
        CMS_ContentInfo_free(made);
        BIO_free(in);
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
