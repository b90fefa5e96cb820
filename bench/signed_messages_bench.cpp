// Attached GOST R 34.10-2012 256-bit signed messages of 1 MiB and 100 MiB made through the message
// functions in 64 KiB updates (whole, or streamed into an output function that drops the pieces), the signer
// certificate in the message so that the CAdES signing-certificate and signing-time attributes are added,
// beside the provider's raw hashing of the same bytes and libcrypto's CMS_sign with the GOST engine
// (CMS_BINARY | CMS_CADES, whole, or with CMS_STREAM written by i2d_CMS_bio_stream into a null BIO) in the
// same run; and such messages made by libcrypto verified through the message functions (the whole message in
// one update, as the whole-buffer decoder takes it, or in 64 KiB updates through the streamed decoder) beside
// raw hashing and libcrypto's CMS_verify (CMS_BINARY | CMS_NO_SIGNER_CERT_VERIFY). Signing and verifying report their
// time as a ratio to the raw hashing's (the aims: within 2 for signing, raw hashing over verifying at least
// 0.8) and every benchmark the process's peak resident size (getrusage); run each alone (--benchmark_filter)
// to read a benchmark's own peak, since the peak only grows.
#include <benchmark/benchmark.h>
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <cms/messages.h>
#include <zovivira/capi.h>

#include "carrier_standin.h"
#include "gost_engine.h"
#include "message_bench_keys.h"
#include "provider/provider.h"
#include <random/prsg.h>

namespace {

constexpr size_t kUpdate = size_t{64} << 10;
using zt::bench::messages::Content;
using zt::bench::messages::kEncoding;
using zt::bench::messages::PeakCounter;
using zt::bench::messages::SelfSignedCertificate;

// The signer: a key pair in a container of the carrier stand-in with a self-signed certificate.
struct Signer {
    HCRYPTPROV provider = 0;
    PCCERT_CONTEXT certificate = nullptr;
};

const Signer &OurSigner() {
    static const Signer signer = [] {
        Signer made;
        zt::provider::testing::CarrierStandIn::Instance().Install();
        KvGetDefaultCSP()->generator->physicallyInitialised = 1;
        HCRYPTKEY key = 0;
        if (!CryptAcquireContextA(&made.provider, "bench-signed", nullptr, PROV_GOST_2012_256,
                                  CRYPT_NEWKEYSET | 0x40) ||
            !CryptGenKey(made.provider, AT_SIGNATURE, 0, &key))
            std::abort();
        CryptDestroyKey(key);
        made.certificate = SelfSignedCertificate(made.provider, AT_SIGNATURE);
        return made;
    }();
    return signer;
}

// The output function of the streamed benchmarks: the pieces are dropped.
BOOL Discard(const void *, BYTE *, DWORD, BOOL) { return TRUE; }

// Argument 1: whole-buffer (0) or streamed (1).
void BM_SignThroughMessageFunctions(benchmark::State &state) {
    const auto &content = Content(static_cast<size_t>(state.range(0)));
    const bool streamed = state.range(1) != 0;
    CMSG_STREAM_INFO stream{CMSG_INDEFINITE_LENGTH, Discard, nullptr};
    const Signer &signer = OurSigner();
    CMSG_SIGNER_ENCODE_INFO info{};
    info.cbSize = sizeof info;
    info.pCertInfo = signer.certificate->pCertInfo;
    info.hCryptProv = signer.provider;
    info.dwKeySpec = AT_SIGNATURE;
    info.HashAlgorithm.pszObjId = const_cast<char *>("1.2.643.7.1.1.2.2");
    CERT_BLOB certificate{signer.certificate->cbCertEncoded, signer.certificate->pbCertEncoded};
    CMSG_SIGNED_ENCODE_INFO signedInfo{};
    signedInfo.cbSize = sizeof signedInfo;
    signedInfo.cSigners = 1;
    signedInfo.rgSigners = &info;
    signedInfo.cCertEncoded = 1;
    signedInfo.rgCertEncoded = &certificate;
    double hashing = 0, signing = 0;
    for (auto _ : state) {
        // The raw hashing of the same bytes, outside the timed part, gives the ratio.
        state.PauseTiming();
        auto start = std::chrono::steady_clock::now();
        HCRYPTHASH hash = 0;
        if (!CryptCreateHash(signer.provider, CALG_GR3411_2012_256, 0, 0, &hash)) std::abort();
        for (size_t at = 0; at < content.size(); at += kUpdate)
            CryptHashData(hash, content.data() + at, static_cast<DWORD>(std::min(kUpdate, content.size() - at)), 0);
        CryptDestroyHash(hash);
        hashing += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.ResumeTiming();
        start = std::chrono::steady_clock::now();
        HCRYPTMSG message =
            CryptMsgOpenToEncode(kEncoding, 0, CMSG_SIGNED, &signedInfo, nullptr, streamed ? &stream : nullptr);
        for (size_t at = 0; at < content.size(); at += kUpdate) {
            const size_t piece = std::min(kUpdate, content.size() - at);
            if (!CryptMsgUpdate(message, content.data() + at, static_cast<DWORD>(piece), at + piece == content.size()))
                std::abort();
        }
        if (streamed) {
            CryptMsgClose(message);
            signing += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            continue;
        }
        DWORD size = 0;
        if (!CryptMsgGetParam(message, CMSG_CONTENT_PARAM, 0, nullptr, &size)) std::abort();
        std::vector<unsigned char> encoded(size);
        if (!CryptMsgGetParam(message, CMSG_CONTENT_PARAM, 0, encoded.data(), &size)) std::abort();
        CryptMsgClose(message);
        benchmark::DoNotOptimize(encoded.data());
        signing += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * content.size()));
    state.counters["to_hashing"] = hashing > 0 ? signing / hashing : 0;
    PeakCounter(state);
}

void BM_RawHashing(benchmark::State &state) {
    const auto &content = Content(static_cast<size_t>(state.range(0)));
    const Signer &signer = OurSigner();
    for (auto _ : state) {
        HCRYPTHASH hash = 0;
        if (!CryptCreateHash(signer.provider, CALG_GR3411_2012_256, 0, 0, &hash)) std::abort();
        for (size_t at = 0; at < content.size(); at += kUpdate)
            CryptHashData(hash, content.data() + at, static_cast<DWORD>(std::min(kUpdate, content.size() - at)), 0);
        BYTE value[32];
        DWORD size = sizeof value;
        CryptGetHashParam(hash, HP_HASHVAL, value, &size, 0);
        CryptDestroyHash(hash);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * content.size()));
    PeakCounter(state);
}

// libcrypto's signer: a GOST key of parameter set A made by the engine and a self-signed certificate.
struct PeerSigner {
    EVP_PKEY *key = nullptr;
    X509 *certificate = nullptr;
};

const PeerSigner &ThePeerSigner() {
    static const PeerSigner signer = [] {
        PeerSigner made;
        if (zt::gost::testing::GostEngine() == nullptr) return made;
        EVP_PKEY_CTX *context = EVP_PKEY_CTX_new_id(NID_id_GostR3410_2012_256, zt::gost::testing::GostEngine());
        if (context == nullptr || EVP_PKEY_keygen_init(context) <= 0 ||
            EVP_PKEY_CTX_ctrl_str(context, "paramset", "A") <= 0 || EVP_PKEY_keygen(context, &made.key) <= 0)
            std::abort();
        EVP_PKEY_CTX_free(context);
        made.certificate = X509_new();
        X509_set_version(made.certificate, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(made.certificate), 1);
        X509_gmtime_adj(X509_getm_notBefore(made.certificate), 0);
        X509_gmtime_adj(X509_getm_notAfter(made.certificate), 3600);
        X509_name_st *name = X509_get_subject_name(made.certificate);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>("Peer"), -1, -1,
                                   0);
        X509_set_issuer_name(made.certificate, name);
        X509_set_pubkey(made.certificate, made.key);
        const EVP_MD *digest = EVP_get_digestbyname("md_gost12_256");
        if (digest == nullptr || X509_sign(made.certificate, made.key, digest) <= 0) std::abort();
        return made;
    }();
    return signer;
}

// Argument 1: whole DER (0) or CMS_STREAM into a null BIO (1).
void BM_SignThroughLibcrypto(benchmark::State &state) {
    const auto &content = Content(static_cast<size_t>(state.range(0)));
    const bool streamed = state.range(1) != 0;
    const PeerSigner &signer = ThePeerSigner();
    if (signer.key == nullptr) {
        state.SkipWithError("OpenSSL's GOST engine is not available");
        return;
    }
    const unsigned flags = CMS_BINARY | CMS_CADES | (streamed ? CMS_STREAM : 0);
    for (auto _ : state) {
        BIO *in = BIO_new_mem_buf(content.data(), static_cast<int>(content.size()));
        CMS_ContentInfo *cms = CMS_sign(signer.certificate, signer.key, nullptr, in, flags);
        if (cms == nullptr) std::abort();
        if (streamed) {
            BIO *out = BIO_new(BIO_s_null());
            if (i2d_CMS_bio_stream(out, cms, in, static_cast<int>(flags)) != 1) std::abort();
            BIO_free(out);
        } else {
            unsigned char *der = nullptr;
            benchmark::DoNotOptimize(i2d_CMS_ContentInfo(cms, &der));
            OPENSSL_free(der);
        }
        CMS_ContentInfo_free(cms);
        BIO_free(in);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * content.size()));
    PeakCounter(state);
}

// A message of the size signed by libcrypto's signer, DER.
const std::vector<unsigned char> &PeerMessage(size_t size) {
    static std::map<size_t, std::vector<unsigned char>> messages;
    auto &bytes = messages[size];
    if (bytes.empty()) {
        const PeerSigner &signer = ThePeerSigner();
        const auto &content = Content(size);
        BIO *in = BIO_new_mem_buf(content.data(), static_cast<int>(content.size()));
        CMS_ContentInfo *cms = CMS_sign(signer.certificate, signer.key, nullptr, in, CMS_BINARY);
        if (cms == nullptr) std::abort();
        unsigned char *der = nullptr;
        const int length = i2d_CMS_ContentInfo(cms, &der);
        if (length <= 0) std::abort();
        bytes.assign(der, der + length);
        OPENSSL_free(der);
        CMS_ContentInfo_free(cms);
        BIO_free(in);
    }
    return bytes;
}

// The peer signer's certificate as a context of ours.
PCCERT_CONTEXT PeerCertificate() {
    static const PCCERT_CONTEXT context = zt::bench::messages::ContextOf(ThePeerSigner().certificate);
    return context;
}

// Argument 1: the whole message in one update (0) or 64 KiB updates through the streamed decoder (1).
void BM_VerifyThroughMessageFunctions(benchmark::State &state) {
    const size_t size = static_cast<size_t>(state.range(0));
    const bool streamed = state.range(1) != 0;
    CMSG_STREAM_INFO stream{CMSG_INDEFINITE_LENGTH, Discard, nullptr};
    if (ThePeerSigner().key == nullptr) {
        state.SkipWithError("OpenSSL's GOST engine is not available");
        return;
    }
    const auto &message = PeerMessage(size);
    const auto &content = Content(size);
    const Signer &signer = OurSigner();
    PCCERT_CONTEXT certificate = PeerCertificate();
    double hashing = 0, verifying = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto start = std::chrono::steady_clock::now();
        HCRYPTHASH hash = 0;
        if (!CryptCreateHash(signer.provider, CALG_GR3411_2012_256, 0, 0, &hash)) std::abort();
        for (size_t at = 0; at < content.size(); at += kUpdate)
            CryptHashData(hash, content.data() + at, static_cast<DWORD>(std::min(kUpdate, content.size() - at)), 0);
        CryptDestroyHash(hash);
        hashing += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.ResumeTiming();
        start = std::chrono::steady_clock::now();
        HCRYPTMSG decoder = CryptMsgOpenToDecode(kEncoding, 0, 0, 0, nullptr, streamed ? &stream : nullptr);
        const size_t update = streamed ? kUpdate : message.size();
        for (size_t at = 0; at < message.size(); at += update) {
            const size_t piece = std::min(update, message.size() - at);
            if (!CryptMsgUpdate(decoder, message.data() + at, static_cast<DWORD>(piece), at + piece == message.size()))
                std::abort();
        }
        CMSG_CTRL_VERIFY_SIGNATURE_EX_PARA para{sizeof para, 0, 0, CMSG_VERIFY_SIGNER_CERT,
                                                const_cast<CERT_CONTEXT *>(certificate)};
        if (!CryptMsgControl(decoder, 0, CMSG_CTRL_VERIFY_SIGNATURE_EX, &para)) std::abort();
        CryptMsgClose(decoder);
        verifying += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
    state.counters["hashing_to"] = verifying > 0 ? hashing / verifying : 0;
    PeakCounter(state);
}

void BM_VerifyThroughLibcrypto(benchmark::State &state) {
    const size_t size = static_cast<size_t>(state.range(0));
    if (ThePeerSigner().key == nullptr) {
        state.SkipWithError("OpenSSL's GOST engine is not available");
        return;
    }
    const auto &message = PeerMessage(size);
    for (auto _ : state) {
        const unsigned char *at = message.data();
        CMS_ContentInfo *cms = d2i_CMS_ContentInfo(nullptr, &at, static_cast<long>(message.size()));
        if (cms == nullptr || CMS_verify(cms, nullptr, nullptr, nullptr, nullptr,
                                         CMS_BINARY | CMS_NO_SIGNER_CERT_VERIFY) != 1)
            std::abort();
        CMS_ContentInfo_free(cms);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
    PeakCounter(state);
}

// The engine's working tree: a fresh folder of this run, set before the first call into the engine.
const bool workingTree = [] {
    char folder[] = "/tmp/zt-signed-bench-XXXXXX";
    if (mkdtemp(folder) == nullptr) std::abort();
    setenv("ZENTARO_BASE_DIR", folder, 1);
    return true;
}();

}  // namespace

BENCHMARK(BM_SignThroughMessageFunctions)
    ->ArgsProduct({{1 << 20, 100 << 20}, {0, 1}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawHashing)->Arg(1 << 20)->Arg(100 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SignThroughLibcrypto)->ArgsProduct({{1 << 20, 100 << 20}, {0, 1}})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VerifyThroughMessageFunctions)
    ->ArgsProduct({{1 << 20, 100 << 20}, {0, 1}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VerifyThroughLibcrypto)->Arg(1 << 20)->Arg(100 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
