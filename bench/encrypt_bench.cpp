// Throughput of CPEncrypt on 64 KiB buffers through the provider's forwarders (Kuznyechik and Magma in CTR
// and CBC, GOST 28147-89 in CFB with key meshing, Kuznyechik MGM), of GOST 28147-89 counter-mode packets of
// 1 KB and 16 KB with a GOST MAC tag (beside the engine's gost89-cnt and gost-mac over the same bytes), of
// sixteen such CFB packets in one multi-packet call beside sixteen one-packet calls, of
// the HMAC 0x8034 through CPHashData and of the AES-256-GCM state of session keys beside OpenSSL's,
// beside the mode routines called directly on a cipher context (the mode level) and the EVP ciphers of
// OpenSSL's GOST engine, in one run. The ratios entry / mode level (target: at least 0.95) and entry / engine
// are printed at the end. Then Kuznyechik CTR on 64-byte pieces through the exported CryptEncrypt (the
// CryptoAPI layer's handle checks and resolution in front of the same slot), through CPEncrypt and through the
// engine, which gives the layer's cost per call on small buffers.
//
// Each call is one piece of a message that goes on, so the figures hold the entry's cost per call and not
// the cost of starting messages. A key that reaches its load limit is replaced outside the timing.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <benchmark/benchmark.h>
#include <openssl/engine.h>
#include <openssl/evp.h>
#include <openssl/objects.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include <gost/foreign.h>
#include <gost/gr3413.h>
#include <gost/keymaterial.h>
#include <gost/meshing.h>
#include <gost/streebog.h>
#include <support/lasterror.h>
#include <support/registry.h>
#include <winapi/errors.h>

#include "cipher_support.h"
#include "gost_engine.h"
#include "provider/hash.h"
#include "provider/params.h"
#include "provider/provider.h"
#include "provider_contexts.h"
#include "zovivira/capi.h"

using namespace zt::gost::testing;

namespace {

constexpr size_t kSize = 64 * 1024;
constexpr size_t kPiece = 64;
constexpr DWORD kVerify = 0xF0000000u;
const char kKorvelA[] = "1.2.643.2.2.31.1";
const char kSBox[] = "id-Gost28147-89-Korvel-A-ParamSet";

struct Case {
    const char *name;
    ALG_ID algId;
    DWORD mode;  // the key's mode
    DWORD code;  // the mode routine's code
    bool meshing;
    const char *engine;  // the engine's cipher, or null
};

const Case kCases[] = {
    {"Kuznyechik/CTR", CALG_GR3412_2015_K, 32, GOST_MODE_CTR, false, "kuznyechik-ctr"},
    {"Kuznyechik/CBC", CALG_GR3412_2015_K, 1, GOST_MODE_CBC_ENCRYPT, false, "kuznyechik-cbc"},
    {"Magma/CTR", CALG_GR3412_2015_M, 32, GOST_MODE_CTR, false, "magma-ctr"},
    {"Magma/CBC", CALG_GR3412_2015_M, 1, GOST_MODE_CBC_ENCRYPT, false, "magma-cbc"},
    {"GOST28147/CFB-meshing", CALG_G28147, 4, GOST_MODE_CFB_ENCRYPT, true, "gost89"},
    {"Kuznyechik/MGM", CALG_GR3412_2015_K, 33, GOST_MODE_MGM, false, nullptr},
};

const Bytes kKey(32, 0x5C), kIv(32, 0x11);

// The engine's working tree goes to a folder of the benchmark's own with GOST R 34.12-2015 enabled; removed at
// exit.
struct Tree {
    std::string base = (std::filesystem::temp_directory_path() / "zt-encrypt-bench-XXXXXX").string();
    Tree() {
        if (mkdtemp(base.data()) == nullptr) abort();
        setenv("ZENTARO_BASE_DIR", base.c_str(), 1);
        support_registry_put_long("\\config\\parameters\\enable_gr3412", 1);
    }
    ~Tree() { std::filesystem::remove_all(base); }
};

const KvFunctionTable *Table() { return KvCSP_GetFunctionTable(); }

HCRYPTPROV_CSP EntryContext() {
    static Tree tree;
    static HCRYPTPROV_CSP context = [] {
        if (KvGetDefaultCSP() == nullptr) return HCRYPTPROV_CSP{0};
        HCRYPTPROV_CSP made = 0;
        if (!zt::provider::testing::AcquireContext(&made, nullptr, kVerify)) made = 0;
        return made;
    }();
    return context;
}

// The calls a key is made with, through the provider's slots or through the CryptoAPI layer.
struct SlotRoad {
    using Key = HCRYPTKEY_CSP;
    using Hash = HCRYPTHASH_CSP;
    HCRYPTPROV_CSP context;
    bool CreateHash(ALG_ID id, Hash *hash) const { return Table()->CPCreateHash(context, id, 0, 0, hash); }
    bool SetHashValue(Hash hash, const BYTE *value) const {
        return Table()->CPSetHashParam(context, hash, HP_HASHVAL, value, 0);
    }
    bool Derive(ALG_ID id, Hash hash, Key *key) const { return Table()->CPDeriveKey(context, id, hash, 0, key); }
    void DestroyHash(Hash hash) const { Table()->CPDestroyHash(context, hash); }
    bool SetKeyParam(Key key, DWORD param, const BYTE *value) const {
        return Table()->CPSetKeyParam(context, key, param, value, 0);
    }
    void DestroyKey(Key key) const { Table()->CPDestroyKey(context, key); }
    bool Encrypt(Key key, BYTE *data, DWORD *length, DWORD size) const {
        return Table()->CPEncrypt(context, key, 0, FALSE, 0, data, length, size);
    }
};

struct LayerRoad {
    using Key = HCRYPTKEY;
    using Hash = HCRYPTHASH;
    HCRYPTPROV provider;
    bool CreateHash(ALG_ID id, Hash *hash) const { return CryptCreateHash(provider, id, 0, 0, hash); }
    bool SetHashValue(Hash hash, const BYTE *value) const { return CryptSetHashParam(hash, HP_HASHVAL, value, 0); }
    bool Derive(ALG_ID id, Hash hash, Key *key) const { return CryptDeriveKey(provider, id, hash, 0, key); }
    void DestroyHash(Hash hash) const { CryptDestroyHash(hash); }
    bool SetKeyParam(Key key, DWORD param, const BYTE *value) const { return CryptSetKeyParam(key, param, value, 0); }
    void DestroyKey(Key key) const { CryptDestroyKey(key); }
    bool Encrypt(Key key, BYTE *data, DWORD *length, DWORD size) const {
        return CryptEncrypt(key, 0, FALSE, 0, data, length, size);
    }
};

// A key of the benchmark's value, set up for the case; 0 when the provider refuses it.
template <class Road>
typename Road::Key MakeKey(const Road &road, const Case &c) {
    typename Road::Hash hash = 0;
    typename Road::Key key = 0;
    if (!road.CreateHash(CALG_GR3411_2012_256, &hash)) return 0;
    const bool made = road.SetHashValue(hash, kKey.data()) && road.Derive(c.algId, hash, &key);
    road.DestroyHash(hash);
    if (!made) return 0;
    const DWORD meshing = c.meshing ? 1 : 0;
    bool ok = true;
    if (c.algId == CALG_G28147) ok = road.SetKeyParam(key, KP_CIPHEROID, reinterpret_cast<const BYTE *>(kKorvelA));
    ok = ok && road.SetKeyParam(key, KP_MODE, reinterpret_cast<const BYTE *>(&c.mode)) &&
         road.SetKeyParam(key, KP_KEY_MESHING, reinterpret_cast<const BYTE *>(&meshing));
    const DWORD n = CContextBlockLength(c.algId);
    CRYPT_DATA_BLOB iv{c.mode == 32 ? n / 2 : n, const_cast<BYTE *>(kIv.data())};
    if (c.algId == CALG_G28147)
        ok = ok && road.SetKeyParam(key, KP_IV, kIv.data());
    else
        ok = ok && road.SetKeyParam(key, KP_IV_EX, reinterpret_cast<const BYTE *>(&iv));
    if (!ok) {
        road.DestroyKey(key);
        return 0;
    }
    return key;
}

HCRYPTKEY_CSP EntryKey(const Case &c) {
    const HCRYPTPROV_CSP context = EntryContext();
    return context == 0 ? 0 : MakeKey(SlotRoad{context}, c);
}

// One message going on, `size` bytes a call, through a road's encryption.
template <class Road>
void Encrypting(benchmark::State &state, const Road &road, const Case &c, size_t size) {
    typename Road::Key key = MakeKey(road, c);
    if (key == 0) {
        state.SkipWithError("the provider refused the key");
        return;
    }
    Bytes data(size, 0xA5);
    for (auto _ : state) {
        DWORD length = static_cast<DWORD>(size);
        if (!road.Encrypt(key, data.data(), &length, static_cast<DWORD>(size))) {
            // The key has carried what it may: a new one, outside the timing.
            state.PauseTiming();
            const bool limit = GetLastError() == static_cast<DWORD>(NTE_BAD_KEY);
            road.DestroyKey(key);
            key = limit ? MakeKey(road, c) : 0;
            state.ResumeTiming();
            if (key == 0) {
                state.SkipWithError("encryption failed");
                return;
            }
        }
        benchmark::DoNotOptimize(data.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
    road.DestroyKey(key);
}

void Entry(benchmark::State &state, const Case &c, size_t size = kSize) {
    const HCRYPTPROV_CSP context = EntryContext();
    if (context == 0) {
        state.SkipWithError("no provider context");
        return;
    }
    Encrypting(state, SlotRoad{context}, c, size);
}

// The same through the exported functions, which bind the engine's provider through the delivered configuration.
void Layer(benchmark::State &state, const Case &c, size_t size) {
    EntryContext();
    HCRYPTPROV provider = 0;
    if (!CryptAcquireContextA(&provider, nullptr, nullptr, PROV_GOST_2012_256, CRYPT_VERIFYCONTEXT)) {
        state.SkipWithError("the engine's provider does not bind through the layer");
        return;
    }
    Encrypting(state, LayerRoad{provider}, c, size);
    CryptReleaseContext(provider, 0);
}

// The mode routines on a context of the same key, with the register loaded as the entries load it.
void ModeLevel(benchmark::State &state, const Case &c) {
    CipherBench bench;
    auto generator = zt::random::testing::MakeDeterministicGenerator(1);
    CContext *cipher = bench.Context(c.algId, kKey, generator.get(), false, kSBox);
    CContext *mac = c.code == GOST_MODE_MGM ? bench.Context(c.algId, kKey, generator.get(), false, kSBox) : nullptr;
    const DWORD n = CContextBlockLength(c.algId);
    const void *tables = bench.TablesFor(c.algId, kSBox);
    if (c.algId == CALG_G28147) {
        std::memcpy(cipher->gamma, kIv.data(), 8);
    } else {
        cipher->ivLength = c.code == GOST_MODE_CTR ? n / 2 : n;
        std::memcpy(cipher->state, kIv.data(), cipher->ivLength);
        if (mac != nullptr) {
            mac->ivLength = n;
            std::memcpy(mac->state, kIv.data(), n);
            mac->state[0] |= 0x80;
        }
    }
    Bytes data(kSize, 0xA5);
    for (auto _ : state) {
        int ok;
        if (c.code == GOST_MODE_MGM) {
            const CipherModeTable &t = bench.ctx()->provider->gostFunctions.cipherModes;
            ok = t.CContextGR3412MGMCrypt_O(bench.ctx(), data.data(), kSize, cipher, tables, GOST_MODE_MGM) &&
                 t.CContextGR3412MGMAuth_O(bench.ctx(), data.data(), kSize, mac, tables, GOST_MODE_MGM);
        } else if (c.meshing) {
            ok = CContextG28147Common1K(bench.ctx(), data.data(), kSize, cipher, tables, c.code);
        } else {
            ok = CContextG28147Common_NoDivers(bench.ctx(), data.data(), kSize, cipher, tables, c.code);
        }
        if (!ok) state.SkipWithError("mode failed");
        benchmark::DoNotOptimize(data.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
    CContextDestroyContext(bench.ctx(), cipher);
    CContextDestroyContext(bench.ctx(), mac);
}

ENGINE *Engine() {
    static ENGINE *engine = [] {
        ENGINE *e = GostEngineAvailable() ? GostEngine() : nullptr;
        if (e != nullptr) ENGINE_ctrl_cmd_string(e, "CRYPT_PARAMS", kKorvelA, 0);
        return e;
    }();
    return engine;
}

// One message going on through an EVP cipher, 64 KiB (or `size` bytes) a call.
void EvpCipher(benchmark::State &state, const EVP_CIPHER *cipher, ENGINE *engine, size_t size = kSize) {
    EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(c, cipher, engine, kKey.data(), kIv.data());
    EVP_CIPHER_CTX_set_padding(c, 0);
    Bytes data(size, 0xA5), out(size + 32);
    int length = 0;
    for (auto _ : state) {
        EVP_EncryptUpdate(c, out.data(), &length, data.data(), static_cast<int>(size));
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
    EVP_CIPHER_CTX_free(c);
}

void EngineCipher(benchmark::State &state, const char *name, size_t size = kSize) {
    const EVP_CIPHER *cipher = Engine() != nullptr ? ENGINE_get_cipher(Engine(), OBJ_sn2nid(name)) : nullptr;
    if (cipher == nullptr) {
        state.SkipWithError("engine cipher not available");
        return;
    }
    EvpCipher(state, cipher, Engine(), size);
}

// The HMAC keyed by a GOST key of the benchmark's value, fed 64 KiB per call.
void HmacEntry(benchmark::State &state) {
    const HCRYPTPROV_CSP context = EntryContext();
    const HCRYPTKEY_CSP key = EntryKey(kCases[4]);
    HCRYPTHASH_CSP hash = 0;
    if (key == 0 || !Table()->CPCreateHash(context, CALG_GR3411_2012_256_HMAC, key, 0, &hash)) {
        state.SkipWithError("the provider refused the HMAC");
        return;
    }
    Bytes data(kSize, 0xA5);
    for (auto _ : state)
        if (!Table()->CPHashData(context, hash, data.data(), kSize, 0)) state.SkipWithError("hashing failed");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
    Table()->CPDestroyHash(context, hash);
    Table()->CPDestroyKey(context, key);
}

// The HMAC's work per call is the inner hash's update: the provider's Streebog routine on its own.
// The engine has no HMAC object of its own here: its Streebog digest stands beside it.
void HmacModeLevel(benchmark::State &state) {
    EntryContext();
    CRYPT_CSP *csp = KvGetDefaultCSP();
    _KV_CALL_CTX_ ctx;
    rInitCallCtx(&ctx, csp);
    CRYPT_PARAMS *params = connect_container_lpcrypt_params(&ctx, CRYPT_PARAMS_KIND_HASH_2012_256, nullptr);
    const uint64_t *tables = params != nullptr ? CryptParamsStreebogTables(params) : nullptr;
    if (tables == nullptr) {
        state.SkipWithError("no Streebog tables");
        return;
    }
    const GostHashFunctions *slots = &csp->gostFunctions.hash;
    auto process = reinterpret_cast<STREEBOG_PROCESS_FN>(slots->Stribog_process_c);
    StreebogState streebog{};
    Stribog_initStrbga(&ctx, 0x8021, &streebog, tables);
    Bytes data(kSize, 0xA5);
    for (auto _ : state) process(&ctx, slots, &streebog, data.data(), kSize);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}

void HmacEngine(benchmark::State &state) {
    if (!GostEngineAvailable()) {
        state.SkipWithError("GOST engine not available");
        return;
    }
    PeerDigest peer("md_gost12_256");
    Bytes data(kSize, 0xA5);
    for (auto _ : state) peer.Update(data.data(), kSize);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}

// ---- AES-256-GCM of the provider's session keys: the GCM state the key's encryption runs on, beside
// OpenSSL's EVP aes-256-gcm, one message going on in 64 KiB calls ----

void GcmModeLevel(benchmark::State &state) {
    CipherBench bench;
    auto generator = zt::random::testing::MakeDeterministicGenerator(2);
    KeyMaterial *key = CreateUserKeyMaterial(bench.ctx(), generator.get(), kKey.data(), 32, KEY_OPTION_MASK,
                                             KEY_MASK_ADD2, nullptr, 0);
    ForeignGcm *gcm = key != nullptr ? ForeignGcmStart(bench.ctx(), key, kIv.data(), 12) : nullptr;
    if (gcm == nullptr) {
        state.SkipWithError("no GCM state");
        return;
    }
    Bytes data(kSize, 0xA5);
    for (auto _ : state) {
        if (ForeignGcmCrypt(gcm, 1, data.data(), kSize) != 1) {
            // The message has carried what one IV may: a new one, outside the timing.
            state.PauseTiming();
            ForeignGcmFree(gcm);
            gcm = ForeignGcmStart(bench.ctx(), key, kIv.data(), 12);
            state.ResumeTiming();
        }
        benchmark::DoNotOptimize(data.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
    ForeignGcmFree(gcm);
    DestroyKeyMaterial(bench.ctx(), key);
}

void GcmOpenSsl(benchmark::State &state) { EvpCipher(state, EVP_aes_256_gcm(), nullptr); }

// ---- Packets: GOST 28147-89 in counter mode with a GOST MAC tag over the header and the ciphertext ----

constexpr DWORD kPacketHeader = 8, kPacketTag = 4;
// Packet mode, an 8-byte header, an IV in the packet, a fresh 4-byte tag of the MAC after encryption.
constexpr DWORD kPacketFlags = 0x80 | 0x200 | 0x800 | 0x10 | (kPacketTag / 4) << 12 | kPacketHeader << 24;
const Case kPacketCase{"GOST28147/CNT-packet", CALG_G28147, 3, GOST_MODE_CNT_SESSION, true, "gost89-cnt"};

// GOST 28147-89 CFB packets (same layout, a key and MAC without key meshing), 16 of them a call: as 16
// one-packet calls or as one multi-packet call (flag 0x20), whose CFB and MAC passes run the packets side by
// side.
constexpr DWORD kBatch = 16;
const Case kCfbPacketCase{"GOST28147/CFB-packet-x16", CALG_G28147, 4, GOST_MODE_CFB_ENCRYPT, false, "gost89"};

struct BatchEntry {
    void *data;
    DWORD length, bufferLength, status, unused;
};

// `count` packets of the case a call, each its own call (the key's message starts from the packet's IV and ends
// with the packet), or all in one multi-packet call with array.
void Packets(benchmark::State &state, const Case &c, size_t size, DWORD count, bool array) {
    const HCRYPTPROV_CSP context = EntryContext();
    HCRYPTKEY_CSP key = EntryKey(c), macKey = EntryKey(c);
    HCRYPTHASH_CSP mac = 0;
    if (key == 0 || macKey == 0 || !Table()->CPCreateHash(context, 0x801F, macKey, 0, &mac) ||
        !Table()->CPSetHashParam(context, mac, HP_OID, reinterpret_cast<const BYTE *>(kKorvelA), 0)) {
        state.SkipWithError("the provider refused the key or the MAC");
        return;
    }
    const DWORD length = static_cast<DWORD>(kPacketHeader + 8 + size + kPacketTag);
    std::vector<Bytes> packets(count, Bytes(length, 0xA5));
    std::vector<BatchEntry> entries(count);
    for (auto _ : state) {
        bool ok = true;
        if (array) {
            for (DWORD i = 0; i < count; ++i) entries[i] = {packets[i].data(), length, length, 1, 0};
            DWORD n = count;
            ok = Table()->CPEncrypt(context, key, mac, TRUE, kPacketFlags | 0x20,
                                    reinterpret_cast<BYTE *>(entries.data()), &n, 0);
        } else {
            for (Bytes &p : packets) {
                DWORD n = length;
                ok = ok && Table()->CPEncrypt(context, key, mac, TRUE, kPacketFlags, p.data(), &n, length);
            }
        }
        if (!ok) {
            state.PauseTiming();
            const bool limit = GetLastError() == static_cast<DWORD>(NTE_BAD_KEY);
            Table()->CPDestroyKey(context, key);
            key = limit ? EntryKey(c) : 0;
            state.ResumeTiming();
            if (key == 0) {
                state.SkipWithError("encryption failed");
                break;
            }
        }
        benchmark::DoNotOptimize(packets[0].data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size * count));
    Table()->CPDestroyHash(context, mac);
    Table()->CPDestroyKey(context, macKey);
    if (key != 0) Table()->CPDestroyKey(context, key);
}

// The same bytes through the engine: the case's cipher from the packet's IV over the data, gost-mac over the
// header and the ciphertext, each set up afresh per packet as the entry's message is.
void PacketEngine(benchmark::State &state, size_t size, const char *cipherName = "gost89-cnt") {
    if (Engine() == nullptr) {
        state.SkipWithError("GOST engine not available");
        return;
    }
    Bytes packet(kPacketHeader + 8 + size + kPacketTag, 0xA5);
    const Bytes iv(packet.begin() + kPacketHeader, packet.begin() + kPacketHeader + 8);
    for (auto _ : state) {
        PeerCipher cipher(cipherName, kKey, iv);
        cipher.Update(packet.data() + kPacketHeader + 8, size);
        PeerDigest mac("gost-mac", kKey);
        mac.Update(packet.data(), kPacketHeader);
        mac.Update(packet.data() + kPacketHeader + 8, size);
        const Bytes value = mac.Value();
        std::memcpy(packet.data() + packet.size() - kPacketTag, value.data(), kPacketTag);
        benchmark::DoNotOptimize(packet.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

// Keeps the throughput of every run (the median with repetitions) and prints the ratios after the table.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &run : runs) {
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
            auto it = run.counters.find("bytes_per_second");
            if (it != run.counters.end() && !run.error_occurred) speed_[run.run_name.str()] = it->second.value;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void PrintRatios(const std::vector<std::string> &names, const std::string &pieces) const {
        std::printf(
            "\nThroughput ratios, 64 KiB per call (packets: the size named): entry / mode level (target at least "
            "0.95), entry / engine\n");
        for (const std::string &name : names) {
            const double entry = Find(name + "/entry"), mode = Find(name + "/mode"), engine = Find(name + "/engine");
            if (entry == 0 && mode != 0 && engine != 0) {
                std::printf("  %-24s mode level %8.1f MB/s   OpenSSL %8.1f MB/s  ratio %.2f\n", name.c_str(),
                            mode / 1e6, engine / 1e6, mode / engine);
                continue;
            }
            const double batch = Find(name + "/array");
            if (entry != 0 && batch != 0)
                std::printf("  %-24s one-packet calls %8.1f MB/s   one array call %8.1f MB/s  ratio %.2f\n",
                            name.c_str(), entry / 1e6, batch / 1e6, batch / entry);
            if (entry == 0) continue;
            std::printf("  %-24s %8.1f MB/s", name.c_str(), entry / 1e6);
            if (mode != 0) std::printf("   mode level %8.1f MB/s  ratio %.3f", mode / 1e6, entry / mode);
            if (engine != 0) std::printf("   engine %8.1f MB/s  ratio %.2f", engine / 1e6, entry / engine);
            std::printf("\n");
        }
        // Per call, from the throughput of the pieces.
        const double layer = Find(pieces + "/layer"), slot = Find(pieces + "/entry"), peer = Find(pieces + "/engine");
        if (layer == 0 || slot == 0) return;
        const auto ns = [](double speed) { return speed == 0 ? 0.0 : kPiece * 1e9 / speed; };
        std::printf(
            "\n%s: CryptEncrypt %.0f ns, CPEncrypt %.0f ns, engine %.0f ns a call; the layer's cost %.0f ns, "
            "CryptEncrypt / engine %.2f\n",
            pieces.c_str(), ns(layer), ns(slot), ns(peer), ns(layer) - ns(slot),
            peer == 0 ? 0.0 : ns(layer) / ns(peer));
    }

private:
    double Find(const std::string &name) const {
        auto it = speed_.find(name);
        return it != speed_.end() ? it->second : 0;
    }
    std::map<std::string, double> speed_;
};

}  // namespace

int main(int argc, char **argv) {
    std::vector<std::string> names;
    for (const Case &c : kCases) {
        names.push_back(c.name);
        benchmark::RegisterBenchmark((std::string(c.name) + "/entry").c_str(),
                                     [&c](benchmark::State &s) { Entry(s, c); });
        benchmark::RegisterBenchmark((std::string(c.name) + "/mode").c_str(),
                                     [&c](benchmark::State &s) { ModeLevel(s, c); });
        if (c.engine != nullptr)
            benchmark::RegisterBenchmark((std::string(c.name) + "/engine").c_str(),
                                         [&c](benchmark::State &s) { EngineCipher(s, c.engine); });
    }
    names.push_back("HMAC-0x8034");
    benchmark::RegisterBenchmark("HMAC-0x8034/entry", HmacEntry);
    benchmark::RegisterBenchmark("HMAC-0x8034/mode", HmacModeLevel);
    benchmark::RegisterBenchmark("HMAC-0x8034/engine", HmacEngine);
    names.push_back("AES-256/GCM");
    benchmark::RegisterBenchmark("AES-256/GCM/mode", GcmModeLevel);
    benchmark::RegisterBenchmark("AES-256/GCM/engine", GcmOpenSsl);
    for (size_t size : {size_t{1024}, size_t{16384}}) {
        const std::string name = std::string(kPacketCase.name) + "-" + std::to_string(size / 1024) + "KB";
        names.push_back(name);
        benchmark::RegisterBenchmark((name + "/entry").c_str(),
                                     [size](benchmark::State &s) { Packets(s, kPacketCase, size, 1, false); });
        benchmark::RegisterBenchmark((name + "/engine").c_str(),
                                     [size](benchmark::State &s) { PacketEngine(s, size); });
    }
    for (size_t size : {size_t{1024}, size_t{16384}}) {
        const std::string name = std::string(kCfbPacketCase.name) + "-" + std::to_string(size / 1024) + "KB";
        names.push_back(name);
        benchmark::RegisterBenchmark((name + "/entry").c_str(),
                                     [size](benchmark::State &s) { Packets(s, kCfbPacketCase, size, kBatch, false); });
        benchmark::RegisterBenchmark((name + "/array").c_str(),
                                     [size](benchmark::State &s) { Packets(s, kCfbPacketCase, size, kBatch, true); });
        benchmark::RegisterBenchmark((name + "/engine").c_str(),
                                     [size](benchmark::State &s) { PacketEngine(s, size, kCfbPacketCase.engine); });
    }
    const Case &piece = kCases[0];
    const std::string pieces = std::string(piece.name) + "-" + std::to_string(kPiece) + "B";
    benchmark::RegisterBenchmark((pieces + "/layer").c_str(),
                                 [&piece](benchmark::State &s) { Layer(s, piece, kPiece); });
    benchmark::RegisterBenchmark((pieces + "/entry").c_str(),
                                 [&piece](benchmark::State &s) { Entry(s, piece, kPiece); });
    benchmark::RegisterBenchmark((pieces + "/engine").c_str(),
                                 [&piece](benchmark::State &s) { EngineCipher(s, piece.engine, kPiece); });
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios(names, pieces);
    benchmark::Shutdown();
    return 0;
}
