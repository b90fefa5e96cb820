// Decoding and re-encoding the ir and ip messages of OpenSSL's CMP transcript through the class codecs
// (the body typed down to the certificate, the header's names and MAC parameters) and through libcrypto
// (d2i_OSSL_CMP_MSG_bio, i2d_OSSL_CMP_MSG_bio over memory BIOs); BM_CmpRatio runs both in one loop and
// reports the class codecs' time over libcrypto's.
#include "asn1data/cmp.h"

#include <benchmark/benchmark.h>
#include <openssl/bio.h>
#include <openssl/cmp.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using Octets = std::vector<ASN1OCTET>;

Octets transcript(const char *name) {
    std::ifstream in(std::string(ZT_TEST_VECTORS) + "/protocols/cmp/" + name + ".der", std::ios::binary);
    Octets bytes{std::istreambuf_iterator<char>(in), {}};
    if (bytes.empty()) std::abort();
    return bytes;
}

const std::vector<Octets> &messages() {
    static const std::vector<Octets> both{transcript("ir-ir"), transcript("ir-ip")};
    return both;
}

size_t classCodecs(const Octets &der) {
    ASN1BERDecodeBuffer in(der.data(), der.size());
    asn1data::ASN1T_PKIMessage message;
    if (asn1data::ASN1C_PKIMessage(in, message).Decode() != 0) std::abort();
    ASN1BEREncodeBuffer out;
    const int len = asn1data::ASN1C_PKIMessage(out, message).Encode();
    if (len != static_cast<int>(der.size())) std::abort();
    return static_cast<size_t>(len);
}

size_t libcrypto(const Octets &der) {
    BIO *in = BIO_new_mem_buf(der.data(), static_cast<int>(der.size()));
    OSSL_CMP_MSG *message = d2i_OSSL_CMP_MSG_bio(in, nullptr);
    BIO_free(in);
    if (!message) std::abort();
    BIO *out = BIO_new(BIO_s_mem());
    const int ok = i2d_OSSL_CMP_MSG_bio(out, message);
    const long len = BIO_pending(out);
    BIO_free(out);
    OSSL_CMP_MSG_free(message);
    if (ok != 1 || len != static_cast<long>(der.size())) std::abort();
    return static_cast<size_t>(len);
}

void BM_CmpClassCodecs(benchmark::State &state) {
    for (auto _ : state) {
        for (const Octets &der : messages()) benchmark::DoNotOptimize(classCodecs(der));
    }
}
BENCHMARK(BM_CmpClassCodecs);

void BM_CmpLibcrypto(benchmark::State &state) {
    for (auto _ : state) {
        for (const Octets &der : messages()) benchmark::DoNotOptimize(libcrypto(der));
    }
}
BENCHMARK(BM_CmpLibcrypto);

void BM_CmpRatio(benchmark::State &state) {
    using Clock = std::chrono::steady_clock;
    Clock::duration classTime{}, cryptoTime{};
    for (auto _ : state) {
        for (const Octets &der : messages()) {
            auto t0 = Clock::now();
            benchmark::DoNotOptimize(classCodecs(der));
            auto t1 = Clock::now();
            benchmark::DoNotOptimize(libcrypto(der));
            auto t2 = Clock::now();
            classTime += t1 - t0;
            cryptoTime += t2 - t1;
        }
    }
    state.counters["class/libcrypto"] =
        static_cast<double>(classTime.count()) / static_cast<double>(cryptoTime.count());
}
BENCHMARK(BM_CmpRatio);

}  // namespace

BENCHMARK_MAIN();
