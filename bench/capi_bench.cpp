// The CryptoAPI layer's cost per call: CryptHashData of 64 bytes through the layer (handle check,
// resolution, slot call) beside the same provider slot called directly, in one run. The provider is a
// table of the benchmark's own whose hash slot only folds the bytes, so the difference is the layer.
// Then the decoder of the predefined structures beside OpenSSL's: a certificate's TBSCertificate and a
// CRL of 100,000 entries made here.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <openssl/x509.h>

#include <capi/cspi.h>
#include <support/modules.h>
#include <support/registry.h>
#include <support/sandbox.h>

#include "predefined_codec.h"
#include "zovivira/capi.h"

namespace {

constexpr char kName[] = "Benchmark Provider";

BOOL acquire(HCRYPTPROV_CSP *context, LPCSTR, DWORD, PVTableProvStruc) {
    *context = 1;
    return TRUE;
}
BOOL release(HCRYPTPROV_CSP, DWORD) { return TRUE; }
BOOL create_hash(HCRYPTPROV_CSP, ALG_ID, HCRYPTKEY_CSP, DWORD, HCRYPTHASH_CSP *hash) {
    *hash = 1;
    return TRUE;
}
BOOL destroy_hash(HCRYPTPROV_CSP, HCRYPTHASH_CSP) { return TRUE; }
BOOL hash_data(HCRYPTPROV_CSP, HCRYPTHASH_CSP, const BYTE *data, DWORD length, DWORD) {
    BYTE folded = 0;
    for (DWORD i = 0; i < length; ++i) folded ^= data[i];
    benchmark::DoNotOptimize(folded);
    return TRUE;
}

const KvFunctionTable *table() {
    static const KvFunctionTable made = [] {
        KvFunctionTable t{};
        t.CPAcquireContext = acquire;
        t.CPReleaseContext = release;
        t.CPCreateHash = create_hash;
        t.CPDestroyHash = destroy_hash;
        t.CPHashData = hash_data;
        return t;
    }();
    return &made;
}

// A working tree of its own with the benchmark provider configured; removed at exit.
struct Tree {
    std::string base = std::filesystem::temp_directory_path() / "zt-capi-bench-XXXXXX";
    Tree() {
        if (mkdtemp(base.data()) == nullptr) abort();
        setenv(SUPPORT_BASE_DIR_ENV, base.c_str(), 1);
        support_register_builtin_symbol("BenchProvider_GetFunctionTable", reinterpret_cast<void *>(table));
        const std::string key = std::string("\\cryptography\\Defaults\\Provider\\") + kName + "\\";
        support_registry_put_long((key + "Type").c_str(), PROV_GOST_2012_256);
        support_registry_put_string((key + "Image Path").c_str(), "bench-none.so");
        support_registry_put_string((key + "Function Table Name").c_str(), "BenchProvider_GetFunctionTable");
    }
    ~Tree() { std::filesystem::remove_all(base); }
};

void BM_HashDataThroughTheLayer(benchmark::State &state) {
    static Tree tree;
    HCRYPTPROV provider = 0;
    HCRYPTHASH hash = 0;
    if (!CryptAcquireContextA(&provider, nullptr, kName, PROV_GOST_2012_256, CRYPT_VERIFYCONTEXT) ||
        !CryptCreateHash(provider, CALG_GR3411_2012_256, 0, 0, &hash)) {
        state.SkipWithError("the benchmark provider does not bind");
        return;
    }
    BYTE data[64] = {};
    for (auto _ : state) benchmark::DoNotOptimize(CryptHashData(hash, data, sizeof data, 0));
    CryptDestroyHash(hash);
    CryptReleaseContext(provider, 0);
}
BENCHMARK(BM_HashDataThroughTheLayer)->ThreadRange(1, 8);

void BM_HashDataSlotDirectly(benchmark::State &state) {
    const KvFunctionTable *slots = table();
    HCRYPTHASH_CSP hash = 0;
    slots->CPCreateHash(1, CALG_GR3411_2012_256, 0, 0, &hash);
    BYTE data[64] = {};
    for (auto _ : state) benchmark::DoNotOptimize(slots->CPHashData(1, hash, data, sizeof data, 0));
}
BENCHMARK(BM_HashDataSlotDirectly);

using Bytes = std::vector<BYTE>;

Bytes der(BYTE identifier, const Bytes &content) {
    Bytes out{identifier};
    if (content.size() < 0x80) {
        out.push_back(static_cast<BYTE>(content.size()));
    } else {
        int octets = 0;
        for (size_t rest = content.size(); rest != 0; rest >>= 8) ++octets;
        out.push_back(static_cast<BYTE>(0x80 | octets));
        for (int i = octets - 1; i >= 0; --i) out.push_back(static_cast<BYTE>(content.size() >> (8 * i)));
    }
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

Bytes text(const char *value) { return Bytes(value, value + strlen(value)); }

// A signed v2 CRL (signature of zeros) revoking 100,000 serials, each with a reason code.
const Bytes &large_crl() {
    static const Bytes made = [] {
        const Bytes algorithm = der(0x30, der(0x06, {0x2A, 0x85, 0x03, 0x07, 0x01, 0x01, 0x03, 0x02}));
        const Bytes when = der(0x17, text("250101000000Z"));
        Bytes entries;
        for (uint32_t serial = 1; serial <= 100000; ++serial) {
            const Bytes number = der(0x02, {0x01, static_cast<BYTE>(serial >> 16), static_cast<BYTE>(serial >> 8),
                                            static_cast<BYTE>(serial)});
            Bytes content = number;
            content.insert(content.end(), when.begin(), when.end());
            const Bytes reason = {0x30, 0x0C, 0x30, 0x0A, 0x06, 0x03, 0x55, 0x1D, 0x15, 0x04, 0x03, 0x0A, 0x01, 0x01};
            content.insert(content.end(), reason.begin(), reason.end());
            const Bytes entry = der(0x30, content);
            entries.insert(entries.end(), entry.begin(), entry.end());
        }
        Bytes tbs = {0x02, 0x01, 0x01};
        tbs.insert(tbs.end(), algorithm.begin(), algorithm.end());
        const Bytes issuer = der(0x30, der(0x31, der(0x30, {0x06, 0x03, 0x55, 0x04, 0x03, 0x0C, 0x02, 'C', 'A'})));
        tbs.insert(tbs.end(), issuer.begin(), issuer.end());
        tbs.insert(tbs.end(), when.begin(), when.end());
        tbs.insert(tbs.end(), when.begin(), when.end());
        const Bytes list = der(0x30, entries);
        tbs.insert(tbs.end(), list.begin(), list.end());
        Bytes whole = der(0x30, tbs);
        whole.insert(whole.end(), algorithm.begin(), algorithm.end());
        const Bytes signature = der(0x03, Bytes(65, 0));
        whole.insert(whole.end(), signature.begin(), signature.end());
        return der(0x30, whole);
    }();
    return made;
}

// The largest certificate among the fixtures (RSA 2048 with alternative names and policies, 992 bytes).
const Bytes &certificate() {
    static const Bytes made = [] {
        std::ifstream file(std::string(ZT_TEST_VECTORS) + "/x509/openssl-rsa-cert.der", std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(file), {});
    }();
    return made;
}

void decode_with_layer(benchmark::State &state, LPCSTR type, const Bytes &encoded) {
    std::vector<uint64_t> block;
    DWORD size = 0;
    if (!zt::capi::KvDecodeObject(FALSE, type, encoded.data(), static_cast<DWORD>(encoded.size()), 0, nullptr, &size)) {
        state.SkipWithError("does not decode");
        return;
    }
    block.resize((size + 7) / 8);
    for (auto _ : state) {
        DWORD given = size;
        benchmark::DoNotOptimize(zt::capi::KvDecodeObject(FALSE, type, encoded.data(),
                                                          static_cast<DWORD>(encoded.size()), 0, block.data(), &given));
    }
    state.counters["block_bytes"] = size;
}

void BM_DecodeLargeCrl(benchmark::State &state) { decode_with_layer(state, X509_CERT_CRL_TO_BE_SIGNED, large_crl()); }
BENCHMARK(BM_DecodeLargeCrl)->Unit(benchmark::kMillisecond);

void BM_OpenSslLargeCrl(benchmark::State &state) {
    const Bytes &encoded = large_crl();
    for (auto _ : state) {
        const unsigned char *cursor = encoded.data();
        X509_CRL *crl = d2i_X509_CRL(nullptr, &cursor, static_cast<long>(encoded.size()));
        benchmark::DoNotOptimize(crl);
        X509_CRL_free(crl);
    }
}
BENCHMARK(BM_OpenSslLargeCrl)->Unit(benchmark::kMillisecond);

void BM_DecodeCertificate(benchmark::State &state) { decode_with_layer(state, X509_CERT_TO_BE_SIGNED, certificate()); }
BENCHMARK(BM_DecodeCertificate);

void BM_OpenSslCertificate(benchmark::State &state) {
    const Bytes &encoded = certificate();
    for (auto _ : state) {
        const unsigned char *cursor = encoded.data();
        X509 *parsed = d2i_X509(nullptr, &cursor, static_cast<long>(encoded.size()));
        benchmark::DoNotOptimize(parsed);
        X509_free(parsed);
    }
}
BENCHMARK(BM_OpenSslCertificate);

}  // namespace

BENCHMARK_MAIN();
