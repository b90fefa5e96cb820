// The CryptoAPI layer's cost per call: CryptHashData of 64 bytes through the layer (handle check,
// resolution, slot call) beside the same provider slot called directly, in one run. The provider is a
// table of the benchmark's own whose hash slot only folds the bytes, so the difference is the layer.
// Then the decoder of the predefined structures beside OpenSSL's: the TBSCertificate of a certificate of
// about 1.5 KB and a CRL of 100,000 entries; and the encoder beside OpenSSL's re-encoding: the same
// TBSCertificate and a name of six RDNs.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <unistd.h>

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

Bytes read_file(const std::string &path) {
    std::ifstream file(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(file), {});
}

// A CRL of 100,000 entries with reason codes, made by make-large-crl.sh when the benchmark is built.
const Bytes &large_crl() {
    static const Bytes made = read_file(ZT_LARGE_CRL);
    return made;
}

// A certificate of about 1.5 KB: P-256 with every extension OpenSSL writes (1515 bytes).
const Bytes &certificate() {
    static const Bytes made = read_file(std::string(ZT_TEST_VECTORS) + "/x509/certext-ec-cert.der");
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

// A decoded structure of a type, kept for the encoding benchmarks.
std::vector<uint64_t> decoded(LPCSTR type, const Bytes &encoded) {
    DWORD size = 0;
    zt::capi::KvDecodeObject(FALSE, type, encoded.data(), static_cast<DWORD>(encoded.size()), 0, nullptr, &size);
    std::vector<uint64_t> block((size + 7) / 8 + 1);
    if (!zt::capi::KvDecodeObject(FALSE, type, encoded.data(), static_cast<DWORD>(encoded.size()), 0, block.data(),
                                  &size))
        block.clear();
    return block;
}

void encode_with_layer(benchmark::State &state, LPCSTR type, const std::vector<uint64_t> &structure) {
    static Tree tree;  // the encoder reads the OID information of the delivered configuration
    DWORD size = 0;
    if (structure.empty() || !zt::capi::KvEncodeObject(type, structure.data(), nullptr, &size)) {
        state.SkipWithError("does not encode");
        return;
    }
    Bytes out(size);
    for (auto _ : state) {
        DWORD given = size;
        benchmark::DoNotOptimize(zt::capi::KvEncodeObject(type, structure.data(), out.data(), &given));
    }
    state.counters["bytes"] = size;
}

void BM_EncodeCertificateInfo(benchmark::State &state) {
    static const std::vector<uint64_t> info = decoded(X509_CERT_TO_BE_SIGNED, certificate());
    encode_with_layer(state, X509_CERT_TO_BE_SIGNED, info);
}
BENCHMARK(BM_EncodeCertificateInfo);

void BM_OpenSslReencodeCertificateInfo(benchmark::State &state) {
    const Bytes &encoded = certificate();
    const unsigned char *cursor = encoded.data();
    X509 *parsed = d2i_X509(nullptr, &cursor, static_cast<long>(encoded.size()));
    Bytes out(encoded.size());
    for (auto _ : state) {
        unsigned char *write = out.data();
        benchmark::DoNotOptimize(i2d_re_X509_tbs(parsed, &write));  // marks the cached encoding stale each time
    }
    X509_free(parsed);
}
BENCHMARK(BM_OpenSslReencodeCertificateInfo);

// A name of six RDNs: C, ST, L, O, OU, CN.
const Bytes &six_rdn_name() {
    static const Bytes made = [] {
        struct X509_name_st *name = X509_NAME_new();
        const char *fields[][2] = {{"C", "RU"},      {"ST", "Moscow"},  {"L", "Moscow"},
                                   {"O", "Example"}, {"OU", "Signing"}, {"CN", "Benchmark User"}};
        for (const auto &field : fields)
            X509_NAME_add_entry_by_txt(name, field[0], MBSTRING_UTF8, reinterpret_cast<const unsigned char *>(field[1]),
                                       -1, -1, 0);
        unsigned char *der = nullptr;
        const int length = i2d_X509_NAME(name, &der);
        Bytes bytes(der, der + length);
        OPENSSL_free(der);
        X509_NAME_free(name);
        return bytes;
    }();
    return made;
}

void BM_EncodeName(benchmark::State &state) {
    static const std::vector<uint64_t> name = decoded(X509_NAME, six_rdn_name());
    encode_with_layer(state, X509_NAME, name);
}
BENCHMARK(BM_EncodeName);

void BM_OpenSslReencodeName(benchmark::State &state) {
    const Bytes &encoded = six_rdn_name();
    const unsigned char *cursor = encoded.data();
    struct X509_name_st *name = d2i_X509_NAME(nullptr, &cursor, static_cast<long>(encoded.size()));
    Bytes out(encoded.size());
    for (auto _ : state) {
        // Taking the last entry out and back marks the name changed, so i2d encodes it again (the
        // figure includes that move).
        X509_NAME_ENTRY *entry = X509_NAME_delete_entry(name, 5);
        X509_NAME_add_entry(name, entry, -1, 0);
        X509_NAME_ENTRY_free(entry);
        unsigned char *write = out.data();
        benchmark::DoNotOptimize(i2d_X509_NAME(name, &write));
    }
    X509_NAME_free(name);
}
BENCHMARK(BM_OpenSslReencodeName);

}  // namespace

BENCHMARK_MAIN();
