// OCSP value classes beside libcrypto in one run: a basic response of one single response and one
// certificate decoded (CResponseMessage and CBasicResponse against d2i_OCSP_RESPONSE with
// OCSP_response_get1_basic), its signature verified with GOST R 34.10-2012 256 and P-256 signers (verify
// against OCSP_basic_verify with the signer given, and the provider's bare hash, key import and signature
// check), and a CertID computed (CCertID against OCSP_cert_to_id). The responses are made by "openssl ocsp"
// from the OCSP fixtures when the program starts.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/ocsp.h>
#include <openssl/x509.h>

#include <pki/ocsp/CertID.h>
#include <pki/ocsp/Response.h>
#include <support/sandbox.h>
#include <support/supporttime.h>

#include "gost_engine.h"
#include "ocsp_revocation.h"
#include "provider/provider.h"
#include "zovivira/capi.h"

namespace {

using Bytes = std::vector<unsigned char>;
using Korvel::CBlob;
constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

Bytes ReadAll(const std::string &path) {
    std::ifstream file(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(file), {});
}
CBlob Blob(const Bytes &bytes) { return CBlob(bytes.data(), static_cast<unsigned long>(bytes.size())); }

// A working tree in the delivered configuration, and the responses of the three signers; removed at exit.
struct Made {
    std::string base = std::filesystem::temp_directory_path() / "zt-ocsp-bench-XXXXXX";
    bool ok = false;
    Bytes caDer, certDer;
    struct Signer {
        Bytes response, certificate;
    } rsa, gost, ec;

    Made() {
        if (mkdtemp(base.data()) == nullptr) abort();
        setenv(SUPPORT_BASE_DIR_ENV, base.c_str(), 1);
        if (KvCSP_GetFunctionTable() == nullptr) abort();
        const std::string fixtures = std::string(ZT_TEST_VECTORS) + "/protocols/ocsp-smime/";
        std::ofstream(base + "/gost.cnf") << "openssl_conf = d\n[d]\nengines = e\n[e]\ngost = g\n[g]\n"
                                             "engine_id = gost\ndefault_algorithms = ALL\n";
        const std::string openssl = "OPENSSL_CONF=" + base + "/gost.cnf openssl ";
        const auto run = [&](const std::string &arguments) {
            return std::system((openssl + arguments + " >/dev/null 2>&1").c_str()) == 0;
        };
        const auto answer = [&](const std::string &name, const std::string &cert, const std::string &key,
                                const std::string &digest) {
            const std::string out = base + "/" + name;
            return run("ocsp -index " + fixtures + "index.txt -CA " + fixtures + "ca.pem -rsigner " + cert +
                       " -rkey " + key + " -rmd " + digest + " -reqin " + fixtures +
                       "ocspreq-one-sha1.der -respout " + out + ".der") &&
                   run("x509 -in " + cert + " -outform DER -out " + out + "-signer.der");
        };
        const auto signer = [&](const std::string &name, const std::string &keyOptions, const std::string &digest) {
            const std::string out = base + "/" + name;
            return run("genpkey " + keyOptions + " -out " + out + ".key") &&
                   run("req -x509 -new -key " + out + ".key -" + digest + " -subj /CN=" + name + " -days 30 -out " +
                       out + ".pem") &&
                   answer(name + "-response", out + ".pem", out + ".key", digest);
        };
        ok = run("x509 -in " + fixtures + "ca.pem -outform DER -out " + base + "/ca.der") &&
             answer("rsa-response", fixtures + "ca.pem", fixtures + "ca.key", "sha256") &&
             signer("gost", "-algorithm gost2012_256 -pkeyopt paramset:1.2.643.7.1.2.1.1.1", "md_gost12_256") &&
             signer("ec", "-algorithm EC -pkeyopt ec_paramgen_curve:P-256", "sha256");
        caDer = ReadAll(base + "/ca.der");
        certDer = ReadAll(fixtures + "cert-one.der");
        for (auto [signer, name] : {std::pair{&rsa, "rsa"}, std::pair{&gost, "gost"}, std::pair{&ec, "ec"}}) {
            signer->response = ReadAll(base + "/" + name + "-response.der");
            signer->certificate = ReadAll(base + "/" + name + "-response-signer.der");
        }
    }
    ~Made() { std::filesystem::remove_all(base); }
};

const Made &made() {
    static const Made instance;
    return instance;
}

bool Ready(benchmark::State &state) {
    if (made().ok) return true;
    state.SkipWithError("openssl ocsp made no responses");
    return false;
}

void BM_DecodeBasicResponse(benchmark::State &state) {
    if (!Ready(state)) return;
    const CBlob der = Blob(made().rsa.response);
    state.counters["bytes"] = static_cast<double>(der.cbData());
    for (auto _ : state) {
        Korvel::PKI::OCSP::CResponseMessage message;
        message.decode(der);
        Korvel::PKI::OCSP::CBasicResponse basic;
        basic.decode(*message.get_response());
        benchmark::DoNotOptimize(basic.get_responses().size());
    }
}
BENCHMARK(BM_DecodeBasicResponse);

void BM_OpenSslDecodeBasicResponse(benchmark::State &state) {
    if (!Ready(state)) return;
    const Bytes &der = made().rsa.response;
    for (auto _ : state) {
        const unsigned char *in = der.data();
        OCSP_RESPONSE *response = d2i_OCSP_RESPONSE(nullptr, &in, static_cast<long>(der.size()));
        OCSP_BASICRESP *basic = response != nullptr ? OCSP_response_get1_basic(response) : nullptr;
        if (basic == nullptr) state.SkipWithError("OpenSSL does not read the response");
        benchmark::DoNotOptimize(OCSP_resp_count(basic));
        OCSP_BASICRESP_free(basic);
        OCSP_RESPONSE_free(response);
    }
}
BENCHMARK(BM_OpenSslDecodeBasicResponse);

const Made::Signer &SignerOf(int kind) { return kind == 0 ? made().gost : made().ec; }
const char *NameOf(int kind) { return kind == 0 ? "GOST R 34.10-2012 256" : "P-256"; }

void BM_Verify(benchmark::State &state) {
    if (!Ready(state)) return;
    const Made::Signer &signer = SignerOf(static_cast<int>(state.range(0)));
    state.SetLabel(NameOf(static_cast<int>(state.range(0))));
    Korvel::PKI::OCSP::CResponseMessage message;
    message.decode(Blob(signer.response));
    Korvel::PKI::OCSP::CBasicResponse basic;
    basic.decode(*message.get_response());
    const CBlob certificate = Blob(signer.certificate);
    for (auto _ : state)
        if (!basic.verify(certificate)) state.SkipWithError("the response does not verify");
}
BENCHMARK(BM_Verify)->Arg(0)->Arg(1);

// The provider's own work for the same check: a provider found for the pair, the hash of the response
// data, the key imported and the signature checked.
void BM_ProviderBareVerify(benchmark::State &state) {
    if (!Ready(state)) return;
    const Made::Signer &signer = SignerOf(static_cast<int>(state.range(0)));
    state.SetLabel(NameOf(static_cast<int>(state.range(0))));
    Korvel::PKI::OCSP::CResponseMessage message;
    message.decode(Blob(signer.response));
    const CBlob &der = *message.get_response();
    // The response data is the first element of the basic response; the signature its third.
    const unsigned char *p = der.pbData();
    const auto header = [](const unsigned char *at) { return at[1] < 0x80 ? 2u : 2u + (at[1] & 0x7Fu); };
    const auto length = [&](const unsigned char *at) {
        if (at[1] < 0x80) return static_cast<size_t>(at[1]);
        size_t n = 0;
        for (unsigned i = 0; i < (at[1] & 0x7Fu); ++i) n = n << 8 | at[2 + i];
        return n;
    };
    const unsigned char *tbs = p + header(p);
    const size_t tbsSize = header(tbs) + length(tbs);
    const unsigned char *algorithm = tbs + tbsSize;
    const unsigned char *bits = algorithm + header(algorithm) + length(algorithm);
    Bytes signature(bits + header(bits) + 1, bits + header(bits) + length(bits));
    std::reverse(signature.begin(), signature.end());
    PCCERT_CONTEXT context = CertCreateCertificateContext(kEncoding, signer.certificate.data(),
                                                          static_cast<DWORD>(signer.certificate.size()));
    const bool gost = state.range(0) == 0;
    HCRYPTPROV provider = 0;
    if (context == nullptr ||
        !CryptAcquireContextA(&provider, nullptr, nullptr, gost ? PROV_GOST_2012_256 : PROV_EC_ECDSA_FULL,
                              CRYPT_VERIFYCONTEXT)) {
        state.SkipWithError("no context or no provider");
        return;
    }
    for (auto _ : state) {
        HCRYPTHASH hash = 0;
        HCRYPTKEY key = 0;
        const bool verified =
            CryptCreateHash(provider, gost ? CALG_GR3411_2012_256 : CALG_SHA_256, 0, 0, &hash) &&
            CryptHashData(hash, tbs, static_cast<DWORD>(tbsSize), 0) &&
            CryptImportPublicKeyInfo(provider, kEncoding, &context->pCertInfo->SubjectPublicKeyInfo, &key) &&
            CryptVerifySignatureA(hash, signature.data(), static_cast<DWORD>(signature.size()), key, nullptr, 0);
        if (key != 0) CryptDestroyKey(key);
        if (hash != 0) CryptDestroyHash(hash);
        if (!verified) state.SkipWithError("the provider does not verify");
    }
    CryptReleaseContext(provider, 0);
    CertFreeCertificateContext(context);
}
BENCHMARK(BM_ProviderBareVerify)->Arg(0)->Arg(1);

void BM_OpenSslBasicVerify(benchmark::State &state) {
    if (!Ready(state)) return;
    if (state.range(0) == 0 && !zt::gost::testing::GostEngineAvailable()) {
        state.SkipWithError("OpenSSL's GOST engine is not available");
        return;
    }
    const Made::Signer &signer = SignerOf(static_cast<int>(state.range(0)));
    state.SetLabel(NameOf(static_cast<int>(state.range(0))));
    const unsigned char *in = signer.response.data();
    OCSP_RESPONSE *response = d2i_OCSP_RESPONSE(nullptr, &in, static_cast<long>(signer.response.size()));
    OCSP_BASICRESP *basic = response != nullptr ? OCSP_response_get1_basic(response) : nullptr;
    in = signer.certificate.data();
    X509 *certificate = d2i_X509(nullptr, &in, static_cast<long>(signer.certificate.size()));
    STACK_OF(X509) *given = sk_X509_new_null();
    sk_X509_push(given, certificate);
    X509_STORE *store = X509_STORE_new();
    for (auto _ : state)
        if (OCSP_basic_verify(basic, given, store, OCSP_NOINTERN | OCSP_NOVERIFY) != 1)
            state.SkipWithError("OpenSSL does not verify the response");
    X509_STORE_free(store);
    sk_X509_pop_free(given, X509_free);
    OCSP_BASICRESP_free(basic);
    OCSP_RESPONSE_free(response);
}
BENCHMARK(BM_OpenSslBasicVerify)->Arg(0)->Arg(1);

void BM_ComputeCertID(benchmark::State &state) {
    if (!Ready(state)) return;
    const CBlob certificate = Blob(made().certDer), issuer = Blob(made().caDer);
    const Korvel::ASN1::CAlgorithmIdentifierEx sha1("1.3.14.3.2.26");
    for (auto _ : state) benchmark::DoNotOptimize(Korvel::PKI::OCSP::CCertID(sha1, certificate, issuer));
}
BENCHMARK(BM_ComputeCertID);

void BM_OpenSslCertToId(benchmark::State &state) {
    if (!Ready(state)) return;
    for (auto _ : state) {
        const unsigned char *in = made().certDer.data();
        X509 *certificate = d2i_X509(nullptr, &in, static_cast<long>(made().certDer.size()));
        in = made().caDer.data();
        X509 *issuer = d2i_X509(nullptr, &in, static_cast<long>(made().caDer.size()));
        OCSP_CERTID *id = OCSP_cert_to_id(EVP_sha1(), certificate, issuer);
        if (id == nullptr) state.SkipWithError("OpenSSL makes no id");
        OCSP_CERTID_free(id);
        X509_free(issuer);
        X509_free(certificate);
    }
}
BENCHMARK(BM_OpenSslCertToId);

// Judging a good response the CA signed, as a stapled one is judged, against libcrypto's checks of the same.
void BM_JudgeStapledGood(benchmark::State &state) {
    if (!Ready(state)) return;
    PCCERT_CONTEXT ca =
        CertCreateCertificateContext(kEncoding, made().caDer.data(), static_cast<DWORD>(made().caDer.size()));
    const Korvel::PKI::OCSP::CCertID id(Korvel::ASN1::CAlgorithmIdentifierEx("1.3.14.3.2.26"), Blob(made().certDer),
                                        Blob(made().caDer));
    OcspQuestion q;
    q.issuer = ca;
    q.id = &id;
    GetSystemTimeAsFileTime(&q.now);
    q.time = q.now;
    const CBlob response = Blob(made().rsa.response);
    for (auto _ : state)
        if (JudgeOcspResponse(response, q).result != 0xFFFF) state.SkipWithError("the response is not good");
    CertFreeCertificateContext(ca);
}
BENCHMARK(BM_JudgeStapledGood);

void BM_OpenSslJudgeStapledGood(benchmark::State &state) {
    if (!Ready(state)) return;
    const Bytes &der = made().rsa.response;
    const unsigned char *in = made().caDer.data();
    X509 *ca = d2i_X509(nullptr, &in, static_cast<long>(made().caDer.size()));
    in = made().certDer.data();
    X509 *cert = d2i_X509(nullptr, &in, static_cast<long>(made().certDer.size()));
    STACK_OF(X509) *given = sk_X509_new_null();
    sk_X509_push(given, ca);
    X509_STORE *store = X509_STORE_new();
    OCSP_CERTID *id = OCSP_cert_to_id(EVP_sha1(), cert, ca);
    for (auto _ : state) {
        in = der.data();
        OCSP_RESPONSE *response = d2i_OCSP_RESPONSE(nullptr, &in, static_cast<long>(der.size()));
        OCSP_BASICRESP *basic = response != nullptr ? OCSP_response_get1_basic(response) : nullptr;
        int status = -1, reason = 0;
        ASN1_GENERALIZEDTIME *revoked = nullptr, *thisUpdate = nullptr, *nextUpdate = nullptr;
        const bool good = basic != nullptr && OCSP_basic_verify(basic, given, store, OCSP_NOVERIFY) == 1 &&
                          OCSP_resp_find_status(basic, id, &status, &reason, &revoked, &thisUpdate, &nextUpdate) &&
                          OCSP_check_validity(thisUpdate, nextUpdate, 300, -1) && status == V_OCSP_CERTSTATUS_GOOD;
        if (!good) state.SkipWithError("OpenSSL does not find the response good");
        OCSP_BASICRESP_free(basic);
        OCSP_RESPONSE_free(response);
    }
    OCSP_CERTID_free(id);
    X509_STORE_free(store);
    sk_X509_pop_free(given, X509_free);
    X509_free(cert);
}
BENCHMARK(BM_OpenSslJudgeStapledGood);

}  // namespace
BENCHMARK_MAIN();
