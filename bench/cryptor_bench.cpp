// The SDK's key operations at their cost: the Authorization header over a 1 KiB body beside OpenSSL's
// HMAC-Streebog-256 of an input of the same size, and unwrapping a stored key (ECIES, the engine's two
// PBKDF2 derivations, import) beside the ECIES decryption alone, in one run.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <string>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <host/HostEnvironment.h>
#include <models/Access.h>
#include <security/Cryptor.h>
#include <security/SecureEnclave.h>
#include <support/sandbox.h>

#include "bridge_internal.h"
#include "gost_engine.h"
#include "provider/provider.h"

namespace {

using namespace quillon;

// A working tree and a private folder of their own, removed at exit.
struct Environment {
    std::filesystem::path root;
    KeyDataHandle key;
    Environment() {
        std::string pattern = (std::filesystem::temp_directory_path() / "ql-cryptor-bench-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) abort();
        root = pattern;
        setenv(SUPPORT_BASE_DIR_ENV, (root / "engine").c_str(), 1);
        if (KvCSP_GetFunctionTable() == nullptr) abort();
        host::HostEnvironment environment;
        environment.bundleIdentifier = "org.quillon.bench";
        environment.documents = root / "Documents";
        environment.privateFolder = root / "Private";
        host::setEnvironment(environment);
        SecureEnclave::local().createLocalKeyPairIfNeeded();
        uint8_t value[32];
        for (int i = 0; i < 32; ++i) value[i] = static_cast<uint8_t>(i * 7 + 1);
        HCRYPTKEY made = 0;
        if (SetSymKey(CALG_G28147, value, sizeof value, &made) != 0) abort();
        key = {static_cast<std::int64_t>(made), {}};
    }
    ~Environment() {
        std::error_code error;
        std::filesystem::remove_all(root, error);
    }
};

const Environment &environment() {
    static Environment instance;
    return instance;
}

const std::string kKid = "kid-0001";

void BM_AuthorizationHeader1KiB(benchmark::State &state) {
    const KeyDataHandle key = environment().key;
    const VessaUser user = detail::UserAccess::make(std::nullopt, std::nullopt, std::nullopt, "user", kKid, 0, 0,
                                                    *URL::make("https://vessa.test"), KeyFlags::withFingerprint,
                                                    VessaUser::Keys::stored(), VessaDevice::State::active, 60,
                                                    std::nullopt, VessaUser::VerificationType::notRequired, "S1");
    const std::optional<Data> body = Data(1024, 0x5A);
    const std::optional<std::string> fingerprint = std::string(64, 'f');
    for (auto _ : state)
        if (!Cryptor::calculateAuthorizationHeader(key, user, fingerprint, body)) state.SkipWithError("no header");
}
BENCHMARK(BM_AuthorizationHeader1KiB)->Unit(benchmark::kMicrosecond);

// The header's HMAC input: kid, fingerprint, body, nonce and step.
void BM_OpenSslHmacStreebogOfTheSameInput(benchmark::State &state) {
    OSSL_LIB_CTX *library = zt::gost::testing::GostProviderLibrary();
    EVP_MAC *mac = library != nullptr ? EVP_MAC_fetch(library, "HMAC", nullptr) : nullptr;
    if (mac == nullptr) {
        state.SkipWithError("the GOST provider is not available");
        return;
    }
    const Data key(32, 0x11), data(kKid.size() + 64 + 1024 + 32 + 8, 0x5A);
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
BENCHMARK(BM_OpenSslHmacStreebogOfTheSameInput)->Unit(benchmark::kMicrosecond);

void BM_CryptorDecryptStoredKey(benchmark::State &state) {
    const Data stored = Cryptor::encrypt(environment().key, kKid, "123456");
    for (auto _ : state) {
        const KeyDataHandle key = Cryptor::decrypt(stored, kKid, "123456");
        Cryptor::freeHandles(std::span(&key, 1));
    }
}
BENCHMARK(BM_CryptorDecryptStoredKey)->Unit(benchmark::kMillisecond);

void BM_LocalDecryptAlone(benchmark::State &state) {
    const Data stored = Cryptor::encrypt(environment().key, kKid, "123456");
    for (auto _ : state) benchmark::DoNotOptimize(SecureEnclave::local().decrypt(stored));
}
BENCHMARK(BM_LocalDecryptAlone)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
