// Decoding, walking and re-encoding OpenSSL's pfx-plain (a certificate bag and a key bag in two data
// safes) through the class codecs, typed from the PFX down to every bag and written back at each level,
// and through libcrypto (d2i_PKCS12, PKCS12_unpack_authsafes, PKCS12_unpack_p7data, i2d_PKCS12);
// BM_Pkcs12Ratio runs both in one loop and reports the class codecs' time over libcrypto's.
#include "asn1data/pkcs12members.h"

#include <benchmark/benchmark.h>
#include <openssl/pkcs12.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using Octets = std::vector<ASN1OCTET>;

const Octets &pfxPlain() {
    static const Octets file = [] {
        std::ifstream in(std::string(ZT_TEST_VECTORS) + "/cms/pfx-plain.p12", std::ios::binary);
        Octets bytes{std::istreambuf_iterator<char>(in), {}};
        if (bytes.empty()) std::abort();
        return bytes;
    }();
    return file;
}

template <class C, class T>
size_t reencode(T &value) {
    ASN1BEREncodeBuffer out;
    int len = C(out, value).Encode();
    if (len <= 0) std::abort();
    return static_cast<size_t>(len);
}

// The octets of a data content info, typed by the content-type set.
const ASN1TDynOctStr &dataOf(const asn1data::ASN1T_ContentInfo &ci) {
    auto *octets = static_cast<ASN1TDynOctStr *>(ci.content.decoded);
    if (!octets) std::abort();
    return *octets;
}

// Every level decoded and written again; the bags come out typed through the bag sets.
size_t classCodecs(const Octets &der) {
    ASN1BERDecodeBuffer in(der.data(), der.size());
    asn1data::ASN1T_PFX pfx;
    if (asn1data::ASN1C_PFX(in, pfx).Decode() != 0) std::abort();
    const ASN1TDynOctStr &safeOctets = dataOf(pfx.authSafe);
    ASN1BERDecodeBuffer safeIn(safeOctets.data, safeOctets.numocts);
    asn1data::ASN1T_AuthenticatedSafe safe;
    if (asn1data::ASN1C_AuthenticatedSafe(safeIn, safe).Decode() != 0) std::abort();
    size_t written = 0, bags = 0;
    for (Asn1RTDListNode *n = safe.head; n; n = n->next) {
        const ASN1TDynOctStr &contentsOctets = dataOf(*static_cast<asn1data::ASN1T_ContentInfo *>(n->data));
        ASN1BERDecodeBuffer contentsIn(contentsOctets.data, contentsOctets.numocts);
        asn1data::ASN1T_SafeContents contents;
        if (asn1data::ASN1C_SafeContents(contentsIn, contents).Decode() != 0) std::abort();
        for (Asn1RTDListNode *b = contents.head; b; b = b->next) {
            bags += static_cast<asn1data::ASN1T_SafeBag *>(b->data)->bagValue.decoded != nullptr;
        }
        written += reencode<asn1data::ASN1C_SafeContents>(contents);
    }
    written += reencode<asn1data::ASN1C_AuthenticatedSafe>(safe);
    written += reencode<asn1data::ASN1C_PFX>(pfx);
    if (bags != 2) std::abort();
    return written;
}

size_t libcrypto(const Octets &der) {
    const unsigned char *p = der.data();
    PKCS12 *p12 = d2i_PKCS12(nullptr, &p, static_cast<long>(der.size()));
    if (!p12) std::abort();
    STACK_OF(PKCS7) *safes = PKCS12_unpack_authsafes(p12);
    size_t bags = 0;
    for (int i = 0; i < sk_PKCS7_num(safes); ++i) {
        STACK_OF(PKCS12_SAFEBAG) *contents = PKCS12_unpack_p7data(sk_PKCS7_value(safes, i));
        bags += static_cast<size_t>(sk_PKCS12_SAFEBAG_num(contents));
        sk_PKCS12_SAFEBAG_pop_free(contents, PKCS12_SAFEBAG_free);
    }
    sk_PKCS7_pop_free(safes, PKCS7_free);
    unsigned char *out = nullptr;
    int len = i2d_PKCS12(p12, &out);
    PKCS12_free(p12);
    OPENSSL_clear_free(out, len > 0 ? static_cast<size_t>(len) : 0);
    if (len <= 0 || bags != 2) std::abort();
    return static_cast<size_t>(len);
}

void BM_Pkcs12ClassCodecs(benchmark::State &state) {
    for (auto _ : state) benchmark::DoNotOptimize(classCodecs(pfxPlain()));
}
BENCHMARK(BM_Pkcs12ClassCodecs);

void BM_Pkcs12Libcrypto(benchmark::State &state) {
    for (auto _ : state) benchmark::DoNotOptimize(libcrypto(pfxPlain()));
}
BENCHMARK(BM_Pkcs12Libcrypto);

void BM_Pkcs12Ratio(benchmark::State &state) {
    const Octets &der = pfxPlain();
    using Clock = std::chrono::steady_clock;
    Clock::duration classTime{}, cryptoTime{};
    for (auto _ : state) {
        auto t0 = Clock::now();
        benchmark::DoNotOptimize(classCodecs(der));
        auto t1 = Clock::now();
        benchmark::DoNotOptimize(libcrypto(der));
        auto t2 = Clock::now();
        classTime += t1 - t0;
        cryptoTime += t2 - t1;
    }
    state.counters["class/libcrypto"] =
        static_cast<double>(classTime.count()) / static_cast<double>(cryptoTime.count());
    state.counters["bytes"] = static_cast<double>(der.size());
}
BENCHMARK(BM_Pkcs12Ratio);

}  // namespace

BENCHMARK_MAIN();
