// One TLS 1.2 key-block derivation with the GOST R 34.11-2012 256 PRF: ours through the CryptoSPI forwarders
// (a fresh 32-byte GOST premaster, both randoms, the 0x8036 key block, which expands the master secret first)
// and OpenSSL's TLS1-PRF over the GOST provider's md_gost12_256 (master secret, then the 144-byte key block).
#include <benchmark/benchmark.h>

#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/provider.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <winapi/crypt.h>

#include "provider/provider.h"
#include "provider_contexts.h"

namespace {

using Bytes = std::vector<BYTE>;

constexpr DWORD kVerify = 0xF0000000u;
constexpr size_t kKeyBlockBytes = 144;  // 2 x (32 MAC key + 32 cipher key + 8 IV)

// The engine's working tree in a folder of the benchmark's own, removed at exit.
struct Tree {
    std::string base = (std::filesystem::temp_directory_path() / "zt-tls-bench-XXXXXX").string();
    Tree() {
        if (mkdtemp(base.data()) == nullptr) abort();
        setenv("ZENTARO_BASE_DIR", base.c_str(), 1);
    }
    ~Tree() { std::filesystem::remove_all(base); }
};

const KvFunctionTable *Table() { return KvCSP_GetFunctionTable(); }

HCRYPTPROV_CSP Context() {
    static Tree tree;
    static HCRYPTPROV_CSP context = [] {
        HCRYPTPROV_CSP made = 0;
        if (!zt::provider::testing::AcquireContext(&made, nullptr, kVerify)) made = 0;
        return made;
    }();
    return context;
}

void Ours(benchmark::State &state) {
    const HCRYPTPROV_CSP prov = Context();
    if (prov == 0) {
        state.SkipWithError("no provider context");
        return;
    }
    const Bytes client(32, 0x11), server(32, 0x22);
    for (auto _ : state) {
        HCRYPTKEY_CSP master = 0;
        HCRYPTHASH_CSP block = 0;
        const bool ok = Table()->CPGenKey(prov, CALG_TLS1_MASTER, 256u << 16, &master) &&
                        Table()->CPSetKeyParam(prov, master, KP_CLIENT_RANDOM, client.data(), 0) &&
                        Table()->CPSetKeyParam(prov, master, KP_SERVER_RANDOM, server.data(), 0) &&
                        Table()->CPCreateHash(prov, CALG_TLS_KEY_BLOCK_2012_256, master, 0, &block);
        if (!ok) {
            state.SkipWithError("the key block was refused");
            return;
        }
        Table()->CPDestroyHash(prov, block);
        Table()->CPDestroyKey(prov, master);
    }
}

OSSL_LIB_CTX *PeerLibrary() {
    static OSSL_LIB_CTX *library = [] {
        OSSL_LIB_CTX *l = OSSL_LIB_CTX_new();
        OSSL_PROVIDER_load(l, "default");
        OSSL_PROVIDER_load(l, "gostprov");
        return l;
    }();
    return library;
}

bool PeerPrf(EVP_KDF *kdf, const Bytes &secret, const Bytes &seed, BYTE *out, size_t n) {
    EVP_KDF_CTX *kctx = EVP_KDF_CTX_new(kdf);
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char *>("md_gost12_256"), 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SECRET, const_cast<BYTE *>(secret.data()), secret.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SEED, const_cast<BYTE *>(seed.data()), seed.size()),
        OSSL_PARAM_construct_end()};
    const bool ok = kctx != nullptr && EVP_KDF_derive(kctx, out, n, params) == 1;
    EVP_KDF_CTX_free(kctx);
    return ok;
}

void OpenSsl(benchmark::State &state) {
    EVP_KDF *kdf = EVP_KDF_fetch(PeerLibrary(), "TLS1-PRF", nullptr);
    const Bytes premaster(32, 0x33);
    Bytes masterSeed(13 + 64, 0x11), blockSeed(13 + 64, 0x22);
    std::memcpy(masterSeed.data(), "master secret", 13);
    std::memcpy(blockSeed.data(), "key expansion", 13);
    Bytes master(48), block(kKeyBlockBytes);
    for (auto _ : state) {
        if (kdf == nullptr || !PeerPrf(kdf, premaster, masterSeed, master.data(), master.size()) ||
            !PeerPrf(kdf, master, blockSeed, block.data(), block.size())) {
            state.SkipWithError("OpenSSL's TLS1-PRF with md_gost12_256 is not available");
            break;
        }
        benchmark::DoNotOptimize(block.data());
    }
    EVP_KDF_free(kdf);
}

BENCHMARK(Ours)->Name("TlsKeyBlock/Streebog/ours");
BENCHMARK(OpenSsl)->Name("TlsKeyBlock/Streebog/openssl");

}  // namespace

BENCHMARK_MAIN();
