// The test reader's card in two exchanges. A signature made by the card through the provider's CryptoSPI entries
// (hash, sign, the carrier layer's byte order, the reader call and the host check of the card's answer) beside the
// GOST engine signing a digest alone in the same run: the card signs with that engine, so the ratio is what the
// round trip adds. One SESPAKE authentication on the 256-bit set: the time per exchange is both parties', the
// counter card_us the card's own share (OpenSSL's curve arithmetic), the rest is the engine's side.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <benchmark/benchmark.h>
#include <openssl/engine.h>

#include <string>
#include <vector>

#include "carrier/open_container.h"
#include "carrier/sespake.h"
#include "gost_engine.h"
#include "provider/provider.h"
#include "reader_script.h"
#include "sespake_script.h"
#include "sign_peer.h"
#include "test_tree.h"

namespace {

constexpr char kCsMessage[] = "signed on the card";

const KvFunctionTable *CsCsp() { return KvCSP_GetFunctionTable(); }

ENGINE *CsEngine() { return zt::gost::testing::GostEngine(); }

// A card container "sig" with a GOST R 34.10-2012 256-bit signature key made on the card.
HCRYPTPROV_CSP CsCardContainer() {
    static const HCRYPTPROV_CSP handle = [] {
        test_tree::base();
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
    test_tree::base();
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

BENCHMARK(BM_CardSignatureRoundTrip);
BENCHMARK(BM_GostEngineSignsAlone);
BENCHMARK(BM_SespakeAuthentication)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
