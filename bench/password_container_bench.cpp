// The first use of a password-protected container: open on the test reader, the password from the cache, its check
// value, the key-encryption key, the load with its rewrite under fresh masks, and one GOST R 34.10-2012 signature;
// beside OpenSSL's GOST engine signing the same hash in the same run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gost/gost_functions.h>
#include <gost/keymaterial.h>
#include <random/prsg.h>
#include <winapi/alg_id.h>

#include "carrier/context.h"
#include "carrier/open_container.h"
#include "carrier/password_cache.h"
#include "container/header.h"
#include "container/key_sets.h"
#include "container/load_container.h"
#include "container/open_close.h"
#include "provider/hmac.h"
#include "provider/kcar.h"
#include "provider/params.h"
#include "provider_fixture.h"
#include "reader_script.h"
#include "screen_script.h"
#include "sign_peer.h"
#include "test_tree.h"

namespace {

constexpr char kCurve[] = "1.2.643.7.1.2.1.1.1";
const std::string kPassword = "bench-password-0123456789";

// The provider's side of the container: its parameter slots, generator and carrier-layer context.
struct PwBench {
    zt::provider::testing::CallWithArena call;
    _CRYPT_CONTAINER_ container{};
    PRSGenerator *generator = nullptr;
    std::vector<std::vector<DWORD>> oids;
    zt::math::testing::PeerSigner peer = zt::math::testing::PeerSigner::Gost("gost2012_256", kCurve);
    std::vector<BYTE> hash = std::vector<BYTE>(32, 0x5A);
    bool ready = false;

    _KV_CALL_CTX_ *ctx() { return call.ctx(); }
    CRYPT_PARAMS_ENTRY *Entry(const char *dotted) {
        oids.push_back(zt::carrier::testing::OidArcs(dotted));
        return FindeOIDPointer(ctx(), reinterpret_cast<const KV_OID *>(oids.back().data()));
    }

    PwBench() {
        test_tree::base();
        set_GOST_functions(ctx());
        if (!CreateParamsStorage(ctx())) return;
        generator = zt::carrier::testing::NewGenerator(ctx());
        BYTE seed[64] = {7, 0, 3};
        if (generator == nullptr || !InitPRSG(ctx(), generator, nullptr, nullptr, seed, 0, 0)) return;
        container.generator = generator;
        container.callbacks[KVC_CALLBACK_COMPUTE_FULL_HASH] = reinterpret_cast<KvCCarrierCallback>(&ComputeFullHash);
        container.callbacks[KVC_CALLBACK_COMPUTE_FULL_KEY_HASH] =
            reinterpret_cast<KvCCarrierCallback>(&ComputeFullKeyHash);
        const std::pair<KvCContainerParamSlot, const char *> slots[] = {{KVC_SLOT_HASH, "1.2.643.2.2.30.1"},
                                                                        {KVC_SLOT_HASH_2012_256, "1.2.643.7.1.1.2.2"},
                                                                        {KVC_SLOT_HASH_2012_512, "1.2.643.7.1.1.2.3"},
                                                                        {KVC_SLOT_CIPHER, "1.2.643.2.2.31.1"},
                                                                        {KVC_SLOT_CIPHER_2012, "1.2.643.7.1.2.5.1.1"}};
        for (const auto &[slot, oid] : slots) container.params[slot] = Entry(oid);
        zt::carrier::testing::InstallTestReaders({"pwbench"});
        test_reader::State &reader = zt::carrier::testing::ReaderState("pwbench");
        for (const auto &entry : std::filesystem::directory_iterator(reader.folder))
            std::filesystem::remove_all(entry.path());
        reader.universalFlags = UNIVERSAL_HAS_FOLDERS | UNIVERSAL_NEW_NEEDS_PASSWORD;
        reader.passwordFlags = 0x4;
        reader.passwordTypes[0x30] = 0x30;
        reader.proposedFolder = "pw.000";
        ctx()->provider->kcar_context = kcar_init(ctx());
        auto *context = static_cast<kcar_context *>(ctx()->provider->kcar_context);
        if (context == nullptr) return;
        context->params_cache_capacity = 0;
        context->default_header_version = 4;
        ready = Store();
    }
    ~PwBench() {
        kcar_done(ctx(), ctx()->provider->kcar_context);
        ctx()->provider->kcar_context = nullptr;
        DestroyParamsStorage(ctx());
        PRSGeneratorDone(ctx(), generator);
    }

    // Writes the container with the peer's key under the password the new-password window is given.
    bool Store() {
        CRYPT_PARAMS *curve = ConnectCryptParams(ctx(), Entry(kCurve));
        if (curve == nullptr) return false;
        std::vector<BYTE> d = peer.PrivateKey();
        std::reverse(d.begin(), d.end());
        KeyMaterial *key =
            CreateUserKeyMaterial(ctx(), generator, d.data(), 32, KEY_OPTION_MASK, KEY_MASK_MULGFQ, curve->oid, 0);
        zt::carrier::testing::ScriptedScreen screen;
        screen.EnterTwice(kPassword);
        container.acquireFlags = CRYPT_NEWKEYSET;
        bool stored = key != nullptr && kcar_open(ctx(), &container, "pw", CRYPT_NEWKEYSET, &container.carrier);
        const KvCNewKeyRecord record{
            nullptr, CALG_GR3410EL_12_256, AT_SIGNATURE, CRYPT_EXPORTABLE, curve, nullptr, nullptr, 0, 0};
        stored = stored && kcar_set_material(ctx(), &container, container.carrier, key, 0, curve, &record);
        if (container.carrier != nullptr) kcar_close(ctx(), &container, container.carrier);
        container.carrier = nullptr;
        DestroyKeyMaterial(ctx(), key);
        return stored;
    }

    // One first use: 0 when the container opened, took the cached password, loaded and signed.
    bool FirstUse() {
        container.acquireFlags = 0;
        if (!kcar_open(ctx(), &container, "\\\\.\\TESTRDR_pwbench\\pw", 0, &container.carrier)) return false;
        auto *params = static_cast<current_params *>(container.carrier);
        // The provider reads the container's information when it acquires it; the password is cached after that.
        kcar_password *cached = nullptr;
        bool ok = kcar_read_carrier(ctx(), &container, container.carrier) &&
                  CreateNewPassword(ctx(), params, 0x30, kPassword.c_str(), &cached) == 0 &&
                  SetMyPassword(ctx(), &container, params, cached) == 0;
        DeletePassword(ctx(), cached);
        ok = ok && kcar_load_container(ctx(), &container);
        if (ok) {
            const carrier_key &slot = params->keys[0].key;
            BYTE signature[64];
            DWORD length = sizeof signature;
            ok = create_signature_internal(ctx(), slot.key_params, generator, hash.data(), 32, slot.private_key,
                                           signature, &length, TRUE) == 0;
        }
        kcar_close(ctx(), &container, container.carrier);
        container.carrier = nullptr;
        return ok;
    }
};

PwBench &Bench() {
    static PwBench *bench = new PwBench();
    return *bench;
}

void BM_PasswordContainerFirstUse(benchmark::State &state) {
    PwBench &bench = Bench();
    if (!bench.ready) state.SkipWithError("the container could not be written");
    for (auto _ : state) {
        if (!bench.FirstUse()) {
            state.SkipWithError(("the first use failed: " + std::to_string(rGetLastError(bench.ctx()))).c_str());
            break;
        }
    }
}

void BM_GostEngineSign(benchmark::State &state) {
    PwBench &bench = Bench();
    for (auto _ : state) benchmark::DoNotOptimize(bench.peer.Sign(bench.hash));
}

BENCHMARK(BM_PasswordContainerFirstUse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GostEngineSign)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
