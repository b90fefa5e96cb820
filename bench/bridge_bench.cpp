// The SDK bridge's costs: a single-key blob exported and imported again (two PBKDF2 derivations of 100
// rounds each), and the request HMAC of 1 KiB beside OpenSSL's HMAC-Streebog-256 of the same data under the
// GOST provider, in one run.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <support/sandbox.h>

#include "bridge/key_interface.h"
#include "bridge_internal.h"
#include "gost_engine.h"
#include "provider/provider.h"

namespace {

// A working tree of its own, removed at exit.
struct Tree {
    std::string base = std::filesystem::temp_directory_path() / "zt-bridge-bench-XXXXXX";
    Tree() {
        if (mkdtemp(base.data()) == nullptr) abort();
        setenv(SUPPORT_BASE_DIR_ENV, base.c_str(), 1);
        if (KvCSP_GetFunctionTable() == nullptr) abort();
    }
    ~Tree() { std::filesystem::remove_all(base); }
};

uint64_t Key() {
    static Tree tree;
    static const uint64_t key = [] {
        uint8_t value[32];
        for (int i = 0; i < 32; ++i) value[i] = static_cast<uint8_t>(i * 7 + 1);
        HCRYPTKEY made = 0;
        if (SetSymKey(CALG_G28147, value, sizeof value, &made) != 0) abort();
        return static_cast<uint64_t>(made);
    }();
    return key;
}

void BM_ExportAndImportSingleKeyBlob(benchmark::State &state) {
    const uint64_t key = Key();
    const uint8_t kid[] = "kid-0001", password[] = "12345678";
    const uint32_t flags = 0;
    uint8_t blob[81];
    for (auto _ : state) {
        int32_t size = sizeof blob;
        uint64_t imported = 0;
        uint32_t back = 0;
        if (exportKey(key, kid, 8, password, 8, BRIDGE_DERIVE_STREEBOG_HMAC, &flags, blob, &size) != 0 ||
            importEncryptedKey(kid, 8, blob, password, 8, &imported, &back) != 0)
            state.SkipWithError("blob pair failed");
        freeHandle(imported);
    }
}
BENCHMARK(BM_ExportAndImportSingleKeyBlob)->Unit(benchmark::kMillisecond);

void BM_GenerateHmac1KiB(benchmark::State &state) {
    const uint64_t key = Key();
    std::vector<uint8_t> data(1024, 0x5A);
    uint8_t out[32];
    for (auto _ : state)
        if (generateHMAC(key, data.data(), static_cast<int32_t>(data.size()), 0, out) != 0)
            state.SkipWithError("HMAC failed");
}
BENCHMARK(BM_GenerateHmac1KiB)->Unit(benchmark::kMicrosecond);

void BM_OpenSslHmacStreebog1KiB(benchmark::State &state) {
    OSSL_LIB_CTX *library = zt::gost::testing::GostProviderLibrary();
    EVP_MAC *mac = library != nullptr ? EVP_MAC_fetch(library, "HMAC", nullptr) : nullptr;
    if (mac == nullptr) {
        state.SkipWithError("the GOST provider is not available");
        return;
    }
    std::vector<uint8_t> key(32, 0x11), data(1024, 0x5A);
    char digest[] = "md_gost12_256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                           OSSL_PARAM_construct_end()};
    uint8_t out[32];
    size_t length = 0;
    for (auto _ : state) {
        EVP_MAC_CTX *context = EVP_MAC_CTX_new(mac);
        EVP_MAC_init(context, key.data(), key.size(), params);
        EVP_MAC_update(context, data.data(), data.size());
        EVP_MAC_final(context, out, &length, sizeof out);
        EVP_MAC_CTX_free(context);
    }
    EVP_MAC_free(mac);
}
BENCHMARK(BM_OpenSslHmacStreebog1KiB)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
