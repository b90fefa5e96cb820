// A 100 MiB data message encoded and decoded through the message functions in 64 KiB updates (whole-buffer,
// and streamed through an output function that keeps nothing), beside
// libcrypto's CMS_data_create and CMS_data over the same content in the same run. Each benchmark reports the
// process's peak resident size (getrusage) as a counter; run each alone (--benchmark_filter) to read a
// benchmark's own peak, since the peak only grows.
#include <benchmark/benchmark.h>
#include <openssl/bio.h>
#include <openssl/cms.h>

#include <sys/resource.h>

#include <cstdlib>
#include <vector>

#include <cms/messages.h>

namespace {

constexpr size_t kContent = size_t{100} << 20;
constexpr size_t kUpdate = size_t{64} << 10;

const std::vector<unsigned char> &Content() {
    static const std::vector<unsigned char> content = [] {
        std::vector<unsigned char> bytes(kContent);
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(i * 131 + (i >> 13));
        return bytes;
    }();
    return content;
}

void PeakCounter(benchmark::State &state) {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    state.counters["peak_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}

std::vector<unsigned char> EncodeOurs(const std::vector<unsigned char> &content) {
    HCRYPTMSG message =
        CryptMsgOpenToEncode(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0, CMSG_DATA, nullptr, nullptr, nullptr);
    for (size_t at = 0; at < content.size(); at += kUpdate) {
        const size_t piece = std::min(kUpdate, content.size() - at);
        if (!CryptMsgUpdate(message, content.data() + at, static_cast<DWORD>(piece), at + piece == content.size()))
            std::abort();
    }
    DWORD size = 0;
    if (!CryptMsgGetParam(message, CMSG_CONTENT_PARAM, 0, nullptr, &size)) std::abort();
    std::vector<unsigned char> encoded(size);
    if (!CryptMsgGetParam(message, CMSG_CONTENT_PARAM, 0, encoded.data(), &size)) std::abort();
    CryptMsgClose(message);
    return encoded;
}

void BM_EncodeThroughMessageFunctions(benchmark::State &state) {
    const auto &content = Content();
    for (auto _ : state) benchmark::DoNotOptimize(EncodeOurs(content).size());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kContent));
    PeakCounter(state);
}

void BM_EncodeThroughLibcrypto(benchmark::State &state) {
    const auto &content = Content();
    for (auto _ : state) {
        BIO *in = BIO_new_mem_buf(content.data(), static_cast<int>(content.size()));
        CMS_ContentInfo *cms = CMS_data_create(in, CMS_BINARY);
        unsigned char *der = nullptr;
        const int length = i2d_CMS_ContentInfo(cms, &der);
        benchmark::DoNotOptimize(length);
        OPENSSL_free(der);
        CMS_ContentInfo_free(cms);
        BIO_free(in);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kContent));
    PeakCounter(state);
}

void BM_DecodeThroughMessageFunctions(benchmark::State &state) {
    const std::vector<unsigned char> encoded = EncodeOurs(Content());
    for (auto _ : state) {
        HCRYPTMSG message = CryptMsgOpenToDecode(PKCS_7_ASN_ENCODING, 0, 0, 0, nullptr, nullptr);
        // A whole-buffer decoder takes the message in one update.
        if (!CryptMsgUpdate(message, encoded.data(), static_cast<DWORD>(encoded.size()), TRUE)) std::abort();
        DWORD size = 0;
        if (!CryptMsgGetParam(message, CMSG_CONTENT_PARAM, 0, nullptr, &size)) std::abort();
        std::vector<unsigned char> content(size);
        if (!CryptMsgGetParam(message, CMSG_CONTENT_PARAM, 0, content.data(), &size)) std::abort();
        benchmark::DoNotOptimize(content.data());
        CryptMsgClose(message);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kContent));
    PeakCounter(state);
}

BOOL Discard(const void *, BYTE *, DWORD, BOOL) { return TRUE; }

// The pieces of a stream, kept to be decoded.
BOOL Keep(const void *argument, BYTE *data, DWORD n, BOOL) {
    auto *kept = static_cast<std::vector<unsigned char> *>(const_cast<void *>(argument));
    kept->insert(kept->end(), data, data + n);
    return TRUE;
}

void Stream(HCRYPTMSG message, const std::vector<unsigned char> &bytes) {
    for (size_t at = 0; at < bytes.size(); at += kUpdate) {
        const size_t piece = std::min(kUpdate, bytes.size() - at);
        if (!CryptMsgUpdate(message, bytes.data() + at, static_cast<DWORD>(piece), at + piece == bytes.size()))
            std::abort();
    }
}

void BM_EncodeStreamed(benchmark::State &state) {
    const auto &content = Content();
    CMSG_STREAM_INFO stream{CMSG_INDEFINITE_LENGTH, Discard, nullptr};
    for (auto _ : state) {
        HCRYPTMSG message =
            CryptMsgOpenToEncode(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0, CMSG_DATA, nullptr, nullptr, &stream);
        Stream(message, content);
        CryptMsgClose(message);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kContent));
    PeakCounter(state);
}

void BM_DecodeStreamed(benchmark::State &state) {
    std::vector<unsigned char> encoded;
    CMSG_STREAM_INFO keep{CMSG_INDEFINITE_LENGTH, Keep, &encoded};
    HCRYPTMSG encoder =
        CryptMsgOpenToEncode(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0, CMSG_DATA, nullptr, nullptr, &keep);
    Stream(encoder, Content());
    CryptMsgClose(encoder);
    CMSG_STREAM_INFO stream{CMSG_INDEFINITE_LENGTH, Discard, nullptr};
    for (auto _ : state) {
        HCRYPTMSG message = CryptMsgOpenToDecode(PKCS_7_ASN_ENCODING, 0, 0, 0, nullptr, &stream);
        Stream(message, encoded);
        CryptMsgClose(message);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kContent));
    PeakCounter(state);
}

void BM_DecodeThroughLibcrypto(benchmark::State &state) {
    const std::vector<unsigned char> encoded = EncodeOurs(Content());
    for (auto _ : state) {
        const unsigned char *p = encoded.data();
        CMS_ContentInfo *cms = d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(encoded.size()));
        BIO *out = BIO_new(BIO_s_mem());
        if (cms == nullptr || !CMS_data(cms, out, CMS_BINARY)) std::abort();
        benchmark::DoNotOptimize(BIO_pending(out));
        BIO_free(out);
        CMS_ContentInfo_free(cms);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kContent));
    PeakCounter(state);
}

}  // namespace

BENCHMARK(BM_EncodeThroughMessageFunctions)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeThroughLibcrypto)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeThroughMessageFunctions)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeThroughLibcrypto)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeStreamed)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeStreamed)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
