// The local key pair's wrapping as the SDK uses it (key row read and unsealed on every call),
// beside one bare P-256 ECDH of OpenSSL for scale.
#include <security/SecureEnclave.h>

#include <host/HostEnvironment.h>

#include <benchmark/benchmark.h>

#include <openssl/evp.h>

#include <cstdlib>
#include <filesystem>

namespace {

// A private folder of its own, removed at exit.
struct BenchEnvironment {
    std::filesystem::path root;
    BenchEnvironment() {
        std::string pattern = (std::filesystem::temp_directory_path() / "ql-device-bench-XXXXXX").string();
        if (!mkdtemp(pattern.data())) std::abort();
        root = pattern;
        host::HostEnvironment environment;
        environment.bundleIdentifier = "org.quillon.bench";
        environment.documents = root / "Documents";
        environment.privateFolder = root / "Private";
        host::setEnvironment(environment);
        quillon::SecureEnclave::local().createLocalKeyPairIfNeeded();
    }
    ~BenchEnvironment() {
        std::error_code error;
        std::filesystem::remove_all(root, error);
    }
};

const BenchEnvironment &environment() {
    static BenchEnvironment instance;
    return instance;
}

const quillon::Data plaintext(81, 0x42);

void BM_LocalEncrypt81(benchmark::State &state) {
    environment();
    for (auto _ : state) benchmark::DoNotOptimize(quillon::SecureEnclave::local().encrypt(plaintext));
}
BENCHMARK(BM_LocalEncrypt81);

void BM_LocalDecrypt81(benchmark::State &state) {
    environment();
    const auto wrapped = quillon::SecureEnclave::local().encrypt(plaintext);
    if (!wrapped) {
        state.SkipWithError("no local key pair");
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(quillon::SecureEnclave::local().decrypt(*wrapped));
}
BENCHMARK(BM_LocalDecrypt81);

void BM_OpenSslEcdhP256(benchmark::State &state) {
    EVP_PKEY *own = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    EVP_PKEY *peer = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    unsigned char shared[32];
    for (auto _ : state) {
        EVP_PKEY_CTX *context = EVP_PKEY_CTX_new_from_pkey(nullptr, own, nullptr);
        std::size_t length = sizeof shared;
        EVP_PKEY_derive_init(context);
        EVP_PKEY_derive_set_peer(context, peer);
        EVP_PKEY_derive(context, shared, &length);
        EVP_PKEY_CTX_free(context);
        benchmark::DoNotOptimize(shared);
    }
    EVP_PKEY_free(peer);
    EVP_PKEY_free(own);
}
BENCHMARK(BM_OpenSslEcdhP256);

}  // namespace

BENCHMARK_MAIN();
