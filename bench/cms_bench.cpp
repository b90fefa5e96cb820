// Decoding and re-encoding a GOST signed message of about 10 KB with three certificates through the
// class codecs (content and signed attributes typed through the object sets), the function codecs
// (the content info, then its SignedData) and libcrypto's d2i_CMS_ContentInfo / i2d_CMS_ContentInfo;
// BM_CmsRatios runs all three in one loop and reports their times over libcrypto's. The scaling
// benchmarks grow the signer and certificate counts from 10 to 10,000 for the complexity report.
#include "asn1data/msgmembers.h"
#include "cms.h"  // the function codecs

#include <asn1rt/scoped_context.h>
#include <benchmark/benchmark.h>
#include <openssl/cms.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <new>
#include <string>
#include <vector>

namespace {

using Octets = std::vector<ASN1OCTET>;

Octets vectorFile(const std::string &path) {
    std::ifstream in(std::string(ZT_TEST_VECTORS) + "/" + path, std::ios::binary);
    return Octets(std::istreambuf_iterator<char>(in), {});
}

// signed-gost.der (one GOST R 34.10-2012 256-bit signer and its certificate) with `certs` more
// certificates (GOST 256 and 512 in turn), the signer `signers` times and `content` octets of content.
Octets gostMessage(unsigned signers, unsigned certs, size_t content) {
    const Octets base = vectorFile("cms/signed-gost.der");
    const Octets extra[] = {vectorFile("x509/class-gost256-ee-cert.der"), vectorFile("x509/class-gost512-ee-cert.der")};
    ASN1BERDecodeBuffer in(base.data(), base.size());
    asn1data::ASN1T_ContentInfo ci;
    asn1data::ASN1C_ContentInfo ctl(in, ci);
    if (base.empty() || ctl.Decode() != 0) std::abort();
    ASN1CTXT *ctxt = in.getCtxtPtr();
    auto &sd = *static_cast<asn1data::ASN1T_SignedData *>(ci.content.decoded);
    for (unsigned i = 0; i < certs; ++i) {
        const Octets &der = extra[i % 2];
        auto *choice = new (rtMemHeapAllocZ(ctxt, sizeof(asn1data::ASN1T_CertificateChoicesRaw)))
            asn1data::ASN1T_CertificateChoicesRaw();
        choice->t = T_CertificateChoicesRaw_certRaw;
        choice->u.certRaw =
            new (rtMemHeapAllocZ(ctxt, sizeof(asn1data::ASN1T_SignedOpenType))) asn1data::ASN1T_SignedOpenType();
        xd_setp(ctxt, der.data(), der.size());
        if (asn1data::asn1D_SignedOpenType(ctxt, choice->u.certRaw, ASN1EXPL, 0) != 0) std::abort();
        rtDListAppend(ctxt, &sd.certificates, choice);
    }
    void *signer = sd.signerInfos.head->data;
    for (unsigned i = 1; i < signers; ++i) rtDListAppend(ctxt, &sd.signerInfos, signer);
    auto *data = static_cast<ASN1OCTET *>(rtMemHeapAllocZ(ctxt, content ? content : 1));
    for (size_t i = 0; i < content; ++i) data[i] = static_cast<ASN1OCTET>('a' + i % 26);
    sd.encapContentInfo.eContent = ASN1TDynOctStr(static_cast<ASN1UINT>(content), data);
    ASN1BEREncodeBuffer out;
    int len = asn1data::ASN1C_ContentInfo(out, ci).Encode();
    if (len <= 0) std::abort();
    return Octets(out.getMsgPtr(), out.getMsgPtr() + len);
}

const Octets &tenKilobytes() {
    static const Octets message = gostMessage(1, 2, 8 * 1024);
    return message;
}

// One decode and re-encode; each returns the length written (checked against the input).
size_t classCodecs(const Octets &der) {
    ASN1BERDecodeBuffer in(der.data(), der.size());
    asn1data::ASN1T_ContentInfo ci;
    if (asn1data::ASN1C_ContentInfo(in, ci).Decode() != 0) std::abort();
    ASN1BEREncodeBuffer out;
    return static_cast<size_t>(asn1data::ASN1C_ContentInfo(out, ci).Encode());
}

size_t functionCodecs(const Octets &der) {
    ASN1ScopedContext ctxt;
    ASN1T_ContentInfo ci{};
    ASN1T_SignedData sd{};
    xd_setp(ctxt.get(), der.data(), der.size());
    if (asn1D_ContentInfo(ctxt.get(), &ci, ASN1EXPL, 0) != 0) std::abort();
    xd_setp(ctxt.get(), ci.content.data, ci.content.numocts);
    if (asn1D_SignedData(ctxt.get(), &sd, ASN1EXPL, 0) != 0) std::abort();
    xe_setp(ctxt.get(), nullptr, 0);
    int inner = asn1E_SignedData(ctxt.get(), &sd, ASN1EXPL);
    ci.content.data = xe_getp(ctxt.get());
    ci.content.numocts = static_cast<ASN1UINT>(inner);
    ASN1ScopedContext outer(ctxt.get());  // the content's octets live on the first context's heap
    xe_setp(outer.get(), nullptr, 0);
    int len = asn1E_ContentInfo(outer.get(), &ci, ASN1EXPL);
    return static_cast<size_t>(len);
}

size_t libcrypto(const Octets &der) {
    const unsigned char *p = der.data();
    CMS_ContentInfo *cms = d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(der.size()));
    if (!cms) std::abort();
    unsigned char *out = nullptr;
    int len = i2d_CMS_ContentInfo(cms, &out);
    OPENSSL_free(out);
    CMS_ContentInfo_free(cms);
    return static_cast<size_t>(len);
}

template <size_t (*Run)(const Octets &)>
void BM_Cms(benchmark::State &state) {
    const Octets &der = tenKilobytes();
    if (Run(der) != der.size()) state.SkipWithError("not written back whole");
    for (auto _ : state) benchmark::DoNotOptimize(Run(der));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * der.size()));
}
BENCHMARK(BM_Cms<classCodecs>)->Name("BM_CmsClassCodecs");
BENCHMARK(BM_Cms<functionCodecs>)->Name("BM_CmsFunctionCodecs");
BENCHMARK(BM_Cms<libcrypto>)->Name("BM_CmsLibcrypto");

// All three in one loop: each one's time over libcrypto's.
void BM_CmsRatios(benchmark::State &state) {
    const Octets &der = tenKilobytes();
    using Clock = std::chrono::steady_clock;
    Clock::duration classTime{}, functionTime{}, cryptoTime{};
    for (auto _ : state) {
        auto t0 = Clock::now();
        benchmark::DoNotOptimize(classCodecs(der));
        auto t1 = Clock::now();
        benchmark::DoNotOptimize(functionCodecs(der));
        auto t2 = Clock::now();
        benchmark::DoNotOptimize(libcrypto(der));
        auto t3 = Clock::now();
        classTime += t1 - t0;
        functionTime += t2 - t1;
        cryptoTime += t3 - t2;
    }
    const double crypto = static_cast<double>(cryptoTime.count());
    state.counters["class/libcrypto"] = static_cast<double>(classTime.count()) / crypto;
    state.counters["function/libcrypto"] = static_cast<double>(functionTime.count()) / crypto;
    state.counters["bytes"] = static_cast<double>(der.size());
}
BENCHMARK(BM_CmsRatios);

// Decoding and re-encoding with the signer (or certificate) count growing.
template <bool Signers>
void BM_CmsClassCodecsScaling(benchmark::State &state) {
    const unsigned n = static_cast<unsigned>(state.range(0));
    const Octets der = Signers ? gostMessage(n, 2, 1024) : gostMessage(1, n, 1024);
    for (auto _ : state) benchmark::DoNotOptimize(classCodecs(der));
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_CmsClassCodecsScaling<true>)
    ->Name("BM_CmsClassCodecsSigners")
    ->RangeMultiplier(10)
    ->Range(10, 10000)
    ->Complexity(benchmark::oN);
BENCHMARK(BM_CmsClassCodecsScaling<false>)
    ->Name("BM_CmsClassCodecsCertificates")
    ->RangeMultiplier(10)
    ->Range(10, 10000)
    ->Complexity(benchmark::oN);

}  // namespace

BENCHMARK_MAIN();
