// Password derivations of PKCS#12 files through the provider, each beside libcrypto's in the same run: RFC 7292
// B.2 (SHA-1, SHA-256; 2048 iterations, 24 octets) beside PKCS12_key_gen_uni, the GOST R 34.11-94 derivation
// (2048) beside the same rounds on the GOST engine's digest, PBKDF2 with HMAC GOST R 34.11-2012 512 and with
// HMAC-SHA-256 (2048, 32 octets) beside libcrypto's PBKDF2 with the GOST provider. The "Cap" runs give the time
// of one derivation at the highest iteration count accepted from a file (10,000,000; 65,534 for the GOST
// R 34.11-94 derivation). The aims: 100,000 SHA-1 iterations a second, PBKDF2-Streebog-512 at 2048 under 50 ms.
#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/pkcs12.h>

#include <cstdlib>
#include <vector>

#include <winapi/alg_id.h>
#include <zovivira/capi.h>

#include "gost_engine.h"
#include "pfx_derivation.h"
#include "provider/provider.h"

namespace {

using Bytes = std::vector<BYTE>;
const Bytes kSalt = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// The engine's working tree goes to a folder of this run, set before the first call into the engine; the
// provider is linked in by name.
HCRYPTPROV Provider(DWORD type) {
    static const bool ready = [] {
        char folder[] = "/tmp/zt-pfx-bench-XXXXXX";
        return mkdtemp(folder) != nullptr && setenv("ZENTARO_BASE_DIR", folder, 1) == 0 &&
               KvCSP_GetFunctionTable() != nullptr;
    }();
    if (!ready) std::abort();
    HCRYPTPROV provider = 0;
    if (!CryptAcquireContextA(&provider, nullptr, nullptr, type, CRYPT_VERIFYCONTEXT)) std::abort();
    return provider;
}

HCRYPTPROV Rsa() {
    static const HCRYPTPROV provider = Provider(PROV_RSA_AES);
    return provider;
}

HCRYPTPROV Gost() {
    static const HCRYPTPROV provider = Provider(PROV_GOST_2012_256);
    return provider;
}

void BM_Rfc7292(benchmark::State &state, ALG_ID hash) {
    const DWORD iterations = static_cast<DWORD>(state.range(0));
    BYTE out[24];
    for (auto _ : state) {
        if (!pfx_PasswordDeriveKeyData(Rsa(), L"password", hash, 1, iterations, kSalt.data(), 8, out, sizeof out))
            state.SkipWithError("derivation failed");
        benchmark::DoNotOptimize(out);
    }
    // 24 octets take two SHA-1 blocks and one SHA-256 block, each of `iterations` hashes.
    state.counters["hashes_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * iterations * (hash == CALG_SHA1 ? 2 : 1),
                           benchmark::Counter::kIsRate);
}

void BM_Rfc7292Libcrypto(benchmark::State &state, const EVP_MD *md) {
    const int iterations = static_cast<int>(state.range(0));
    BYTE out[24];
    for (auto _ : state) {
        PKCS12_key_gen_utf8("password", 8, const_cast<BYTE *>(kSalt.data()), 8, 1, iterations, sizeof out, out, md);
        benchmark::DoNotOptimize(out);
    }
}

void BM_Korvel(benchmark::State &state) {
    const DWORD iterations = static_cast<DWORD>(state.range(0));
    BYTE out[32];
    for (auto _ : state) {
        if (!pfx_KorvelPasswordDeriveKeyData(Gost(), L"password", 0x801E, 1, iterations, kSalt.data(), 8, out, 32))
            state.SkipWithError("derivation failed");
        benchmark::DoNotOptimize(out);
    }
}

void BM_KorvelEngine(benchmark::State &state) {
    if (!zt::gost::testing::GostEngineAvailable()) {
        state.SkipWithError("OpenSSL's GOST engine is not available");
        return;
    }
    const unsigned iterations = static_cast<unsigned>(state.range(0));
    zt::gost::testing::PeerDigest digest("md_gost94");
    for (auto _ : state) {
        digest.Restart();
        Bytes first = {'p', 0, 'a', 0, 's', 0, 's', 0, 'w', 0, 'o', 0, 'r', 0, 'd', 0};
        first.insert(first.end(), kSalt.begin(), kSalt.begin() + 8);
        first.insert(first.end(), {0, 1});
        digest.Update(first.data(), first.size());
        Bytes h = digest.Value();
        for (unsigned k = 2; k <= iterations; ++k) {
            digest.Restart();
            h.insert(h.end(), kSalt.begin(), kSalt.begin() + 8);
            h.insert(h.end(), {static_cast<BYTE>(k >> 8), static_cast<BYTE>(k)});
            digest.Update(h.data(), h.size());
            h = digest.Value();
        }
        benchmark::DoNotOptimize(h.data());
    }
}

void BM_Pbkdf2(benchmark::State &state, ALG_ID algorithm) {
    const DWORD iterations = static_cast<DWORD>(state.range(0));
    BYTE out[32];
    CRYPT_DATA_BLOB blob{32, out};
    for (auto _ : state) {
        if (!pfx_CreateGostKeyWithPbkdf2(Gost(), L"password", algorithm, iterations, kSalt.data(), 16, 0, &blob))
            state.SkipWithError("derivation failed");
        benchmark::DoNotOptimize(out);
    }
}

void BM_Pbkdf2Libcrypto(benchmark::State &state, const char *digest) {
    OSSL_LIB_CTX *library = zt::gost::testing::GostProviderLibrary();
    EVP_KDF *kdf = library ? EVP_KDF_fetch(library, "PBKDF2", nullptr) : nullptr;
    if (kdf == nullptr) {
        state.SkipWithError("OpenSSL's GOST provider is not available");
        return;
    }
    unsigned iterations = static_cast<unsigned>(state.range(0));
    BYTE out[32];
    for (auto _ : state) {
        EVP_KDF_CTX *context = EVP_KDF_CTX_new(kdf);
        OSSL_PARAM params[] = {
            OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_PASSWORD, const_cast<char *>("password"), 8),
            OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<BYTE *>(kSalt.data()), 16),
            OSSL_PARAM_construct_uint(OSSL_KDF_PARAM_ITER, &iterations),
            OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char *>(digest), 0),
            OSSL_PARAM_construct_end()};
        if (EVP_KDF_derive(context, out, sizeof out, params) != 1) state.SkipWithError("libcrypto failed");
        EVP_KDF_CTX_free(context);
        benchmark::DoNotOptimize(out);
    }
    EVP_KDF_free(kdf);
}

}  // namespace

BENCHMARK_CAPTURE(BM_Rfc7292, Sha1, 0x8004)->Arg(2048)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Rfc7292Libcrypto, Sha1, EVP_sha1())->Arg(2048)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Rfc7292, Sha256, 0x800C)->Arg(2048)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Rfc7292Libcrypto, Sha256, EVP_sha256())->Arg(2048)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Korvel)->Arg(2048)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KorvelEngine)->Arg(2048)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Pbkdf2, Streebog512, 0x803A)->Arg(2048)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Pbkdf2Libcrypto, Streebog512, "md_gost12_512")->Arg(2048)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Pbkdf2, Sha256, 0x803F)->Arg(2048)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Pbkdf2Libcrypto, Sha256, "SHA256")->Arg(2048)->Unit(benchmark::kMillisecond);
// One derivation at each cap.
BENCHMARK_CAPTURE(BM_Rfc7292, CapSha1, 0x8004)->Arg(10000000)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_Rfc7292, CapSha256, 0x800C)->Arg(10000000)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_Korvel)->Name("BM_Korvel/Cap")->Arg(65534)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_Pbkdf2, CapStreebog512, 0x803A)->Arg(10000000)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_Pbkdf2, CapSha256, 0x803F)->Arg(10000000)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_MAIN();
