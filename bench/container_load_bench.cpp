// The use of a passwordless container: the first one (open on the test reader, read its information, the load with
// its rewrite under fresh masks, one GOST R 34.10-2012 signature, close) and a second one on the container kept open
// (the load finds the keys already in memory, one signature); beside OpenSSL's GOST engine signing the same hash in
// the same run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gost/gost_functions.h>
#include <gost/keymaterial.h>
#include <random/prsg.h>
#include <winapi/alg_id.h>

#include "carrier/context.h"
#include "carrier/open_container.h"
#include "container/header.h"
#include "container/key_sets.h"
#include "container/load_container.h"
#include "container/open_close.h"
#include "provider/hmac.h"
#include "provider/kcar.h"
#include "provider/params.h"
#include "provider_fixture.h"
#include "reader_script.h"
#include "sign_peer.h"
#include "test_tree.h"

namespace {

constexpr char kCurve[] = "1.2.643.7.1.2.1.1.1";

// The provider's side of the container: its parameter slots, generator and carrier-layer context.
struct LoadBench {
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

    LoadBench() {
        test_tree::base();
        set_GOST_functions(ctx());
        if (!CreateParamsStorage(ctx())) return;
        generator = zt::carrier::testing::NewGenerator(ctx());
        BYTE seed[64] = {5, 0, 9};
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
        zt::carrier::testing::InstallTestReaders({"loadbench"});
        test_reader::State &reader = zt::carrier::testing::ReaderState("loadbench");
        for (const auto &entry : std::filesystem::directory_iterator(reader.folder))
            std::filesystem::remove_all(entry.path());
        reader.universalFlags = UNIVERSAL_HAS_FOLDERS | UNIVERSAL_NEW_NEEDS_PASSWORD;
        reader.passwordFlags = 0x4 | 0x20 | 0x40;
        reader.passwordTypes[0x30] = 0x30;
        reader.proposedFolder = "plain.000";
        ctx()->provider->kcar_context = kcar_init(ctx());
        auto *context = static_cast<kcar_context *>(ctx()->provider->kcar_context);
        if (context == nullptr) return;
        context->params_cache_capacity = 0;
        ready = Store();
    }
    ~LoadBench() {
        kcar_done(ctx(), ctx()->provider->kcar_context);
        ctx()->provider->kcar_context = nullptr;
        DestroyParamsStorage(ctx());
        PRSGeneratorDone(ctx(), generator);
    }

    // Writes the container with the peer's key and no password.
    bool Store() {
        CRYPT_PARAMS *curve = ConnectCryptParams(ctx(), Entry(kCurve));
        if (curve == nullptr) return false;
        std::vector<BYTE> d = peer.PrivateKey();
        std::reverse(d.begin(), d.end());
        KeyMaterial *key =
            CreateUserKeyMaterial(ctx(), generator, d.data(), 32, KEY_OPTION_MASK, KEY_MASK_MULGFQ, curve->oid, 0);
        container.acquireFlags = CRYPT_NEWKEYSET;
        bool stored = key != nullptr && kcar_open(ctx(), &container, "plain", CRYPT_NEWKEYSET, &container.carrier);
        // The engine's password is left empty: the container keeps no check value.
        if (stored) static_cast<current_params *>(container.carrier)->auth_state &= static_cast<uint8_t>(~0x08);
        const KvCNewKeyRecord record{
            nullptr, CALG_GR3410EL_12_256, AT_SIGNATURE, CRYPT_EXPORTABLE, curve, nullptr, nullptr, 0, 0};
        stored = stored && kcar_set_material(ctx(), &container, container.carrier, key, 0, curve, &record);
        if (container.carrier != nullptr) kcar_close(ctx(), &container, container.carrier);
        container.carrier = nullptr;
        DestroyKeyMaterial(ctx(), key);
        return stored;
    }

    bool Open() {
        container.acquireFlags = 0;
        return kcar_open(ctx(), &container, "\\\\.\\TESTRDR_loadbench\\plain", 0, &container.carrier) &&
               kcar_read_carrier(ctx(), &container, container.carrier);
    }
    void Close() {
        if (container.carrier != nullptr) kcar_close(ctx(), &container, container.carrier);
        container.carrier = nullptr;
    }
    // The load (from the files with their rewrite, or nothing when the keys are in memory) and one signature.
    bool LoadAndSign() {
        if (!kcar_load_container(ctx(), &container)) return false;
        const carrier_key &slot = static_cast<current_params *>(container.carrier)->keys[0].key;
        BYTE signature[64];
        DWORD length = sizeof signature;
        return create_signature_internal(ctx(), slot.key_params, generator, hash.data(), 32, slot.private_key,
                                         signature, &length, TRUE) == 0;
    }
};

LoadBench &Bench() {
    static LoadBench *bench = new LoadBench();
    return *bench;
}

void Fail(benchmark::State &state, const char *what) {
    state.SkipWithError((std::string(what) + ": " + std::to_string(rGetLastError(Bench().ctx()))).c_str());
}

void BM_ContainerFirstUse(benchmark::State &state) {
    LoadBench &bench = Bench();
    if (!bench.ready) state.SkipWithError("the container could not be written");
    for (auto _ : state) {
        const bool used = bench.Open() && bench.LoadAndSign();
        bench.Close();
        if (!used) {
            Fail(state, "the first use failed");
            break;
        }
    }
}

void BM_ContainerSecondUse(benchmark::State &state) {
    LoadBench &bench = Bench();
    if (!bench.ready) state.SkipWithError("the container could not be written");
    if (!bench.Open() || !bench.LoadAndSign()) Fail(state, "the container does not load");
    for (auto _ : state) {
        if (!bench.LoadAndSign()) {
            Fail(state, "the second use failed");
            break;
        }
    }
    bench.Close();
}

void BM_GostEngineSign(benchmark::State &state) {
    LoadBench &bench = Bench();
    for (auto _ : state) benchmark::DoNotOptimize(bench.peer.Sign(bench.hash));
}

BENCHMARK(BM_ContainerFirstUse)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ContainerSecondUse)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GostEngineSign)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
