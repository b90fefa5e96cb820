// The test reader's card in two exchanges. A signature made by the card through the provider's CryptoSPI entries
// (hash, sign, the carrier layer's byte order, the reader call and the host check of the card's answer) beside the
// GOST engine signing a digest alone in the same run: the card signs with that engine, so the ratio is what the
// round trip adds. One SESPAKE authentication on the 256-bit set: the time per exchange is both parties', the
// counter card_us the card's own share (OpenSSL's curve arithmetic), the rest is the engine's side. The same login
// over the whole PC/SC road: the emulator module in the PC/SC reader, pcscd, the virtual reader's driver and the
// card simulator's SESPAKE applet, which starts its secure messaging after the exchange (skipped with the reason
// where the stack cannot start).
#define OPENSSL_SUPPRESS_DEPRECATED
#include <benchmark/benchmark.h>
#include <json/json.h>
#include <openssl/engine.h>
#include <support/registry.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "carrier/carrier_files.h"
#include "carrier/open_container.h"
#include "carrier/provider_callbacks.h"
#include "carrier/reader_calls.h"
#include "carrier/sespake.h"
#include "fkc/fkc_cards.h"
#include "gost_engine.h"
#include "hex.h"
#include "pcsc_testing.h"
#include "pcscd_fixture.h"
#include "provider/provider.h"
#include "provider_services.h"
#include "reader_script.h"
#include "sespake_script.h"
#include "sign_peer.h"
#include "support/sandbox.h"
#include "test_tree.h"

namespace {

constexpr char kCsMessage[] = "signed on the card";

const KvFunctionTable *CsCsp() { return KvCSP_GetFunctionTable(); }

ENGINE *CsEngine() { return zt::gost::testing::GostEngine(); }

// A card container "sig" with a GOST R 34.10-2012 256-bit signature key made on the card.
HCRYPTPROV_CSP CsCardContainer() {
    static const HCRYPTPROV_CSP handle = [] {
        // A working tree of the benchmarks' own: what they make and register leaves the user's folder alone.
        test_tree::base_without_tests();
        zt::carrier::testing::InstallTestReaders({"bench"});
        test_reader::State &state = zt::carrier::testing::ReaderState("bench");
        state.universalFlags =
            UNIVERSAL_HAS_FOLDERS | UNIVERSAL_FOLDER_IS_NAME | UNIVERSAL_NEW_NEEDS_PASSWORD | UNIVERSAL_FKC;
        state.fkcFlags = 0x02;
        state.card.store = state.folder + "/card.keys";
        state.neverDemandsLogin = true;
        state.passwordFlags = 0x22;
        state.passwordTypes[0x20] = 0x22;
        state.passwordInfo[0x20] = {4, 8, 0};
        VTableProvStruc description{};
        description.Version = 3;
        description.dwProvType = 80;
        description.pszProvName = const_cast<char *>("Bench Provider");
        HCRYPTPROV_CSP made = 0;
        HCRYPTKEY_CSP key = 0;
        if (!CsCsp()->CPAcquireContext(&made, "\\\\.\\TESTRDR_bench\\sig", CRYPT_NEWKEYSET | CRYPT_SILENT,
                                       &description) ||
            !CsCsp()->CPGenKey(made, AT_SIGNATURE, 0, &key))
            return HCRYPTPROV_CSP{0};
        CsCsp()->CPDestroyKey(made, key);
        return made;
    }();
    return handle;
}

void BM_CardSignatureRoundTrip(benchmark::State &state) {
    const HCRYPTPROV_CSP handle = CsEngine() != nullptr ? CsCardContainer() : 0;
    if (handle == 0) {
        state.SkipWithError("the card container could not be made (is OpenSSL's GOST engine there?)");
        return;
    }
    BYTE signature[64];
    for (auto _ : state) {
        HCRYPTHASH_CSP hash = 0;
        DWORD length = sizeof signature;
        const bool ok =
            CsCsp()->CPCreateHash(handle, CALG_GR3411_2012_256, 0, 0, &hash) &&
            CsCsp()->CPHashData(handle, hash, reinterpret_cast<const BYTE *>(kCsMessage), sizeof kCsMessage - 1, 0) &&
            CsCsp()->CPSignHash(handle, hash, AT_SIGNATURE, nullptr, 0, signature, &length);
        CsCsp()->CPDestroyHash(handle, hash);
        if (!ok) {
            state.SkipWithError("the card did not sign");
            break;
        }
    }
}

// An engine key of parameter set 1.2.643.2.2.35.1 signing a digest, without the round trip.
void BM_GostEngineSignsAlone(benchmark::State &state) {
    if (CsEngine() == nullptr) {
        state.SkipWithError("OpenSSL's GOST engine is not available");
        return;
    }
    const auto peer = zt::math::testing::PeerSigner::Gost("gost2012_256", "1.2.643.2.2.35.1");
    std::vector<BYTE> digest{1, 2, 3};
    digest.resize(32);
    for (auto _ : state) benchmark::DoNotOptimize(peer.Sign(digest));
}

void BM_SespakeAuthentication(benchmark::State &state) {
    if (CsEngine() == nullptr) {
        state.SkipWithError("OpenSSL's GOST engine is not available");
        return;
    }
    test_tree::base_without_tests();
    zt::carrier::testing::SespakeOnTestReader card;
    if (!card.CardPassword(4, "bench-pin") || card.Authenticate("bench-pin") != 0) {
        state.SkipWithError("the card exchange did not succeed");
        return;
    }
    drop_sm(card.ctx(), card.container(), card.params());
    card.reader().card.seconds = 0;
    for (auto _ : state) {
        if (card.Authenticate("bench-pin") != 0) {
            state.SkipWithError("the card exchange did not succeed");
            break;
        }
        state.PauseTiming();
        drop_sm(card.ctx(), card.container(), card.params());
        state.ResumeTiming();
    }
    state.counters["card_us"] =
        benchmark::Counter(card.reader().card.seconds * 1e6, benchmark::Counter::kAvgIterations);
}

// The simulator's emulator card with a SESPAKE applet, its password, and what the module is registered by.
constexpr char kCsPcscCard[] = "spk";
constexpr char kCsPcscAtr[] = "3B8801464B43454D554C31E7";
constexpr char kCsPcscPassword[] = "12345678";
constexpr DWORD kCsUserSespake = 0x23;  // the user's kind, authenticated by the exchange

// The installation as the road tests make it: the emulator module for the simulator's ATR, its first applet slot a
// functional carrier that authenticates by SESPAKE.
void CsRegisterEmulator() {
    constexpr char kSection[] = "\\CONFIG\\KeyCarriers\\fkchdimg";
    constexpr char kLibrary[] = "librdrfkc.so";
    const std::vector<uint8_t> atr = zt::testing::FromHex(kCsPcscAtr), mask(atr.size(), 0xFF);
    support_registry_put_string((std::string("\\config\\apppath\\") + kLibrary).c_str(), kLibrary);
    support_registry_put_string((std::string(kSection) + "\\DLL").c_str(), kLibrary);
    support_registry_put_hex((std::string(kSection) + "\\Default\\ATR").c_str(), static_cast<DWORD>(atr.size()),
                             atr.data());
    support_registry_put_hex((std::string(kSection) + "\\Default\\Mask").c_str(), static_cast<DWORD>(mask.size()),
                             mask.data());
    support_registry_put_long((std::string(kSection) + "\\Default\\01\\Auth_type").c_str(), 3);
    support_registry_put_long((std::string(kSection) + "\\Default\\01\\Is_functional").c_str(), 1);
}

// The stack and a carrier-layer record on the emulator's applet through it, kept for the process (pcsc-lite reads
// its socket's name once per process).
struct CsPcscRoad {
    std::unique_ptr<zt::testing::PcscdFixture> stack;
    std::unique_ptr<zt::pcsc::testing::ReaderList> list;
    std::unique_ptr<zt::pcsc::testing::Reader> reader;
    std::unique_ptr<zt::carrier::testing::RecordOnReader> record;
    std::string failure;

    DWORD Authenticate() {
        kcar_password password{};
        password.auth_type = kCsUserSespake;
        std::strncpy(password.text, kCsPcscPassword, sizeof password.text - 1);
        return car_authentication_sespake(record->ctx(), record->container(), record->params(), &password);
    }
    void Drop() { drop_sm(record->ctx(), record->container(), record->params()); }
    // The commands the card read from secure commands in its current session.
    unsigned SecureReads() {
        Json::Value request;
        request["op"] = "secure-log";
        request["card"] = kCsPcscCard;
        return stack->command(request)["read"].size();
    }
};

CsPcscRoad &CsPcsc() {
    static CsPcscRoad road = [] {
        CsPcscRoad made;
        if (const std::string missing = zt::testing::PcscStackMissing(); !missing.empty()) {
            made.failure = missing;
            return made;
        }
        test_tree::base_without_tests();
        static const std::string socketFolder = zt::testing::PcscSocketFolder();
        // Runs after the stack (made later) has stopped.
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(socketFolder, ignored);
        });
        // Referenced so that the module, which registers its table by name, is linked in.
        if (fkchdimg_media_get_table() == nullptr) {
            made.failure = "no emulator module";
            return made;
        }
        CsRegisterEmulator();
        made.stack = std::make_unique<zt::testing::PcscdFixture>(
            std::vector<zt::testing::SimulatedCard>{{kCsPcscCard, kCsPcscAtr, "fkc-sespake"}}, "Bench",
            std::vector<std::string>{kCsPcscCard});
        if (!made.stack->ok()) {
            made.failure = "pcscd or the card simulator did not start";
            return made;
        }
        made.list = std::make_unique<zt::pcsc::testing::ReaderList>();
        made.reader = std::make_unique<zt::pcsc::testing::Reader>(*made.list, made.stack->readerName(0));
        if (made.reader->instance == nullptr) {
            made.failure = "no PC/SC reader " + made.stack->readerName(0);
            return made;
        }
        made.record = std::make_unique<zt::carrier::testing::RecordOnReader>(made.reader->instance);
        current_params *params = made.record->params();
        params->universal_flags |= UNIVERSAL_FKC;
        params->fkc_flags = FKC_SECURE_MESSAGING;
        params->auth_params[KCAR_AUTH_INDEX(kCsUserSespake)].auth_type = kCsUserSespake;
        if (crdr_select_applet(made.record->ctx(), made.record->container(), params, 0) != 0 ||
            car_set_provider_callbacks(made.record->ctx(), made.record->container(), params,
                                       &zt::carrier::CarrierProviderCallbacks()) != 0) {
            made.failure = "the emulator's applet could not be selected";
            return made;
        }
        // One login whose session carries a command the card reads under it.
        char unique[64] = {};
        uint64_t length = sizeof unique - 1;
        if (const DWORD rc = made.Authenticate(); rc != 0) {
            made.failure = "the exchange failed: " + std::to_string(rc);
        } else if (car_unique_get(made.record->ctx(), made.record->container(), params, &length, unique) != 0 ||
                   made.SecureReads() == 0) {
            made.failure = "no command went under the session";
        }
        made.Drop();
        return made;
    }();
    return road;
}

void BM_SespakeAuthenticationOverPcsc(benchmark::State &state) {
    if (CsEngine() == nullptr) {
        state.SkipWithError("OpenSSL's GOST engine is not available");
        return;
    }
    CsPcscRoad &road = CsPcsc();
    if (!road.failure.empty()) {
        state.SkipWithError(("the PC/SC road could not start: " + road.failure).c_str());
        return;
    }
    for (auto _ : state) {
        if (road.Authenticate() != 0) {
            state.SkipWithError("the card exchange did not succeed");
            break;
        }
        state.PauseTiming();
        road.Drop();
        state.ResumeTiming();
    }
}

// The PC/SC road first: pcsc-lite must meet the private pcscd's socket before any other PC/SC call of the process.
BENCHMARK(BM_SespakeAuthenticationOverPcsc)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CardSignatureRoundTrip);
BENCHMARK(BM_GostEngineSignsAlone);
BENCHMARK(BM_SespakeAuthentication)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
