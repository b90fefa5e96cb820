// OCSP in whole chain builds: who may sign a stapled answer (the issuer, a delegated responder whose own path
// a nested build makes, the GOST hierarchy through the engine), and answers that a loopback server gives for
// a certificate's responder URL, with a CRL distribution point to fall back on.
#include <dlfcn.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <pki/ocsp/OcspExtensions.h>
#include <pki/ocsp/Request.h>
#include <pki/ocsp/Response.h>
#include <random/prsg.h>
#include <support/registry.h>
#include <winapi/errors.h>

#include "chain/chain.h"
#include "chain/policy.h"
#include "carrier_standin.h"
#include "chain_testing.h"
#include "fresh_process.h"
#include "loopback_server.h"
#include "ocsp_revocation.h"
#include "ocsp_testing.h"
#include "provider/provider.h"
#include "revocation_module/revocation_module.h"
#include "zovivira/capi.h"

using namespace chain_testing;
using namespace ocsp_testing;
using loopback_http::LoopbackServer;
using loopback_http::Reply;

namespace {

constexpr DWORD kRevoked = CERT_TRUST_IS_REVOKED;
constexpr DWORD kUnknown = CERT_TRUST_REVOCATION_STATUS_UNKNOWN;
const DWORD kRevokedError = static_cast<DWORD>(CRYPT_E_REVOKED);
const DWORD kFailure = static_cast<DWORD>(CERT_E_REVOCATION_FAILURE);

HCERTSTORE MemoryStore(const std::vector<Bytes> &certificates, const std::vector<Bytes> &crls) {
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    for (const Bytes &der : certificates)
        CertAddEncodedCertificateToStore(store, kEncoding, der.data(), static_cast<DWORD>(der.size()),
                                         CERT_STORE_ADD_ALWAYS, nullptr);
    for (const Bytes &der : crls)
        CertAddEncodedCRLToStore(store, kEncoding, der.data(), static_cast<DWORD>(der.size()), CERT_STORE_ADD_ALWAYS,
                                 nullptr);
    return store;
}

// The end certificate's chain with revocation checking, and the base policy's error.
struct Verdict {
    DWORD trustError = 0xDEADu, policy = 0xDEADu;
};

Verdict CheckChain(PCCERT_CONTEXT cert, HCERTSTORE store, DWORD extraFlags = 0) {
    CERT_CHAIN_PARA para{};
    para.cbSize = sizeof para;
    para.dwUrlRetrievalTimeout = 5000;
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    Verdict v;
    if (!CertGetCertificateChain(nullptr, cert, nullptr, store, &para,
                                 CERT_CHAIN_REVOCATION_CHECK_END_CERT | extraFlags, nullptr, &chain))
        return v;
    ChainPtr owned(chain);
    v.trustError = chain->TrustStatus.dwErrorStatus & (kRevoked | kUnknown);
    CERT_CHAIN_POLICY_STATUS status{sizeof status, 0, 0, 0, nullptr};
    if (CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_BASE, chain, nullptr, &status)) v.policy = status.dwError;
    return v;
}

}  // namespace

// A stapled response counts only when its signer is the issuer or a responder the issuer certified for OCSP
// signing, found by a nested build whose path passes through the issuer; a responder without the no-check
// extension is trusted only while its own status is known and good.
TEST(OcspChains, StapledAnswersCountOnlyFromAuthorisedSigners) {
    const OcspFixtures &f = OcspWithChains();
    if (!f.HasGost() && std::getenv("ZT_REQUIRE_PEERS") != nullptr)
        ADD_FAILURE() << "OpenSSL's GOST engine made no GOST hierarchy";
    TrustRootEncodings({f.Der("ca"), f.Der("other-ca"), f.Der("impostor-ca")});
    if (f.HasGost()) TrustRootEncodings({f.Der("gost-ca")});
    // What the judging function gives for the response alone, with the check of a delegated responder that
    // needs no path (rows whose answer hangs on the responder's path have none).
    const OcspVerdict good{0xFFFF, 0}, keyCompromise{1, 0}, expired{0xFFFE, 0xC2110122}, stale{0xFFFE, 0xC2110123};
    struct Row {
        const char *name, *cert, *signer;
        const char *crl;  // a CRL of the CA in the additional store (empty: none)
        DWORD trustError, policy;
        const OcspVerdict *alone = nullptr;
        const char *clock = "", *options = "-nmin 60";  // the responder's time offset and options
        bool gost = false;
    };
    const std::vector<Row> rows = {
        {"good from the delegated responder", "good", "responder", "", 0, 0, &good},
        {"revoked from the delegated responder", "revoked", "responder", "", kRevoked, kRevokedError, &keyCompromise},
        {"revoked from the CA itself", "revoked", "ca", "", kRevoked, kRevokedError, &keyCompromise},
        {"made two days ago, due an hour later", "good", "responder", "", kUnknown, kFailure, &expired, "-2d"},
        {"made two days ago without nextUpdate", "good", "responder", "", kUnknown, kFailure, &stale, "-2d", ""},
        {"made a day ahead", "good", "responder", "", kUnknown, kFailure, &stale, "+1d"},
        {"an end entity without the signing usage", "revoked", "plain", "", kUnknown, kFailure},
        {"another CA", "revoked", "other-ca", "", kUnknown, kFailure},
        {"the impostor's responder: its path ends at the impostor", "revoked", "impostor-responder", "", kUnknown,
         kFailure},
        {"a responder without no-check, its own status unknown", "revoked", "checked-responder", "", kUnknown,
         kFailure},
        {"a responder without no-check, not on the CA's CRL", "revoked", "checked-responder", "crl-none", kRevoked,
         kRevokedError},
        // The responder is refused, and the CRL, which lists the responder alone, decides for the certificate.
        {"a responder without no-check, revoked itself", "revoked", "checked-responder", "crl-checked", 0, 0},
        {"good from the GOST R 34.10-2012 responder", "gost-good", "gost-responder", "", 0, 0, &good, "", "-nmin 60",
         true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        if (row.gost && !f.HasGost()) continue;
        const OcspAuthority authority = row.gost ? GostAuthority(f) : OcspAuthority{};
        const OcspAsked asked = OcspAsk(f.dir, row.cert, {}, authority.ca);
        const Bytes response = OcspAnswer(f.dir, asked.file, row.signer, row.options, authority, row.clock);
        ASSERT_FALSE(response.empty());
        Cert cert = f.Load(row.cert);
        ASSERT_TRUE(cert);
        if (row.alone != nullptr) {
            Cert issuer = f.Load(authority.ca);
            OcspQuestion q;
            q.issuer = issuer.get();
            q.id = &asked.id;
            q.now = q.time = OcspShifted(0);
            q.delegated = [&](PCCERT_CONTEXT responder, const Korvel::CBlobList &) {
                return DelegatedResponderIssuedBy(responder, issuer.get(), q.time);
            };
            const OcspVerdict verdict = JudgeOcspResponse(OcspBlob(response), q);
            EXPECT_EQ(verdict.result, row.alone->result);
            EXPECT_EQ(verdict.code, row.alone->code);
        }
        CRYPT_DATA_BLOB value{static_cast<DWORD>(response.size()), const_cast<BYTE *>(response.data())};
        ASSERT_TRUE(CertSetCertificateContextProperty(cert.get(), 70, 0, &value));
        std::vector<Bytes> crls;
        if (*row.crl != '\0') crls.push_back(f.Der(row.crl));
        HCERTSTORE store = MemoryStore({f.Der(authority.ca), f.Der("impostor-ca")}, crls);
        const Verdict v = CheckChain(cert.get(), store);
        CertCloseStore(store, 0);
        EXPECT_EQ(v.trustError, row.trustError);
        EXPECT_EQ(v.policy, row.policy);
    }
}

namespace {

// End certificates issued at test time whose authorityInfoAccess names a loopback server, some with a CRL
// distribution point on it.
struct Served {
    const OcspFixtures &f = OcspWithChains();
    LoopbackServer server;

    Bytes Issue(const std::string &serial, bool distributionPoint) {
        {
            std::ofstream cnf(f.dir + "/served.cnf");
            cnf << "[ee]\nbasicConstraints = critical,CA:false\nkeyUsage = critical,digitalSignature\n"
                << "authorityInfoAccess = OCSP;URI:" << server.Url("/ocsp") << "\n";
            if (distributionPoint) cnf << "crlDistributionPoints = URI:" << server.Url("/ca.crl") << "\n";
        }
        OcspRun("cd '" + f.dir +
                "' && OPENSSL_CONF= openssl req -new -key good.key -subj '/CN=ocsp served' -out served.csr 2>&1 && "
                "openssl x509 -req -in served.csr -CA ca.pem -CAkey ca.key -set_serial " +
                serial + " -days 30 -extfile served.cnf -extensions ee -outform DER -out served.der 2>&1");
        return OcspFileBytes(f.dir + "/served.der");
    }
    size_t Requests(const std::string &path) const {
        size_t n = 0;
        for (const auto &r : server.Journal()) n += r.Path() == path;
        return n;
    }
};

}  // namespace

// What a certificate's responder says decides only when it passes every check; the request is an OCSP POST,
// and nothing is asked in cache-only mode or while an external revocation library answers.
TEST(OcspChains, TheResponderUrlIsAskedAndItsAnswerJudged) {
    Served s;
    const OcspFixtures &f = s.f;
    TrustRootEncodings({f.Der("ca")});
    const Bytes ca = f.Der("ca");
    Cert caCert = f.Load("ca");
    struct Row {
        const char *name, *serial;
        bool distributionPoint;
        const char *body;  // "tryLater", "otherNonce" (OpenSSL's own request), "answer" (ours without nonce)
        DWORD extraFlags, trustError, policy, judged, code;
        bool asked;  // an undetermined answer may be asked for again on the search's next path
    };
    const DWORD cacheOnly = CERT_CHAIN_REVOCATION_CHECK_CACHE_ONLY;
    const Row rows[] = {
        {"good", "0x80AA01F0", false, "answer", 0, 0, 0, 0xFFFF, 0, true},
        {"tryLater", "0x80AA01F0", false, "tryLater", 0, kUnknown, kFailure, 0xFFFE, 0xC2110128, true},
        {"a nonce of another request", "0x80AA01F0", false, "otherNonce", 0, kUnknown, kFailure, 0xFFFE, 0xC2110120,
         true},
        {"unknown, no distribution point", "0x77", false, "answer", 0, kUnknown, kFailure, 0xFFFE, 0xC2110127, true},
        {"unknown, the distribution point's CRL decides", "0x77", true, "answer", 0, 0, 0, 0xFFFE, 0xC2110127, true},
        {"good, cache only: nothing asked", "0x80AA01F0", false, "answer", cacheOnly, kUnknown, kFailure, 0xFFFF, 0,
         false},
    };
    s.server.Script("/ca.crl", Reply::Text(200, [&] {
                        const Bytes crl = f.Der("crl-none");
                        return std::string(crl.begin(), crl.end());
                    }()));
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        ClearUrlCache();
        const Bytes der = s.Issue(row.serial, row.distributionPoint);
        Cert cert(CertCreateCertificateContext(kEncoding, der.data(), static_cast<DWORD>(der.size())));
        ASSERT_TRUE(cert);
        Bytes body;
        const std::string kind = row.body;
        if (kind == "tryLater") {
            Korvel::PKI::OCSP::CResponseMessage later;
            later.put_responseStatus(Korvel::PKI::OCSP::tryLater);
            const Korvel::CBlob der = later.encode();
            body.assign(der.pbData(), der.pbData() + der.cbData());
        } else if (kind == "otherNonce") {
            OcspRun("cd '" + f.dir +
                    "' && OPENSSL_CONF= openssl x509 -inform DER -in served.der -out served.pem && OPENSSL_CONF= "
                    "openssl ocsp -issuer ca.pem -cert served.pem -reqout served-req.der >/dev/null 2>&1");
            body = OcspAnswer(f.dir, f.dir + "/served-req.der", "responder", "-nmin 60");
        } else {
            body = OcspAnswer(f.dir, OcspAsk(f.dir, "served", {}).file, "responder", "-nmin 60");
        }
        ASSERT_FALSE(body.empty());
        s.server.Script("/ocsp", Reply::Text(200, std::string(body.begin(), body.end())));

        // The judging function alone, against a nonce of ours.
        const Korvel::PKI::OCSP::CCertID id(Korvel::ASN1::CAlgorithmIdentifierEx("1.3.14.3.2.26"), OcspBlob(der),
                                            OcspBlob(ca));
        const Bytes ours(16, 0x5A);
        const Korvel::CBlob nonce = OcspBlob(ours);
        OcspQuestion q;
        q.issuer = caCert.get();
        q.id = &id;
        q.nonce = &nonce;
        q.now = q.time = OcspShifted(0);
        q.delegated = [&](PCCERT_CONTEXT responder, const Korvel::CBlobList &) {
            return DelegatedResponderIssuedBy(responder, caCert.get(), q.time);
        };
        const OcspVerdict judged = JudgeOcspResponse(OcspBlob(body), q);
        EXPECT_EQ(judged.result, row.judged);
        EXPECT_EQ(judged.code, row.code);

        const size_t before = s.Requests("/ocsp");
        HCERTSTORE store = MemoryStore({ca}, {});
        const Verdict v = CheckChain(cert.get(), store, row.extraFlags);
        CertCloseStore(store, 0);
        EXPECT_EQ(v.trustError, row.trustError);
        EXPECT_EQ(v.policy, row.policy);
        EXPECT_EQ(s.Requests("/ocsp") > before, row.asked);
    }
    for (const auto &r : s.server.Journal()) {
        if (r.Path() != "/ocsp") continue;
        EXPECT_EQ(r.method, "POST");
        EXPECT_EQ(r.Header("Content-Type").value_or(""), "application/ocsp-request");
        EXPECT_EQ(r.Header("Accept").value_or(""), "application/ocsp-response");
    }

    // With the external revocation library configured, it answers and the responder hears nothing.
    void *module = dlopen(ZT_REVOCATION_MODULE, RTLD_NOW);
    ASSERT_NE(module, nullptr) << dlerror();
    auto *record = static_cast<RevocationModuleRecord *>(dlsym(module, "revocation_module_record"));
    ASSERT_NE(record, nullptr);
    const char *dir = "\\config\\OID\\EncodingType 1\\CertDllVerifyRevocation\\DEFAULT";
    const std::string value = std::string(dir) + "\\DLL";
    ASSERT_EQ(support_registry_put_string("\\config\\apppath\\revtest", ZT_REVOCATION_MODULE), 0u);
    ASSERT_EQ(support_registry_put_string(value.c_str(), "revtest"), 0u);
    *record = RevocationModuleRecord{};
    record->answer = 1;
    const Bytes der = s.Issue("0x80AA01F0", true);
    Cert cert(CertCreateCertificateContext(kEncoding, der.data(), static_cast<DWORD>(der.size())));
    const size_t before = s.server.Journal().size();
    HCERTSTORE store = MemoryStore({ca}, {});
    const Verdict v = CheckChain(cert.get(), store);
    CertCloseStore(store, 0);
    support_registry_delete_param(dir, "DLL");
    EXPECT_EQ(v.trustError, kRevoked);
    EXPECT_GE(record->calls, 1);
    EXPECT_EQ(s.server.Journal().size(), before);
    dlclose(module);
}

namespace {

// A new GOST R 34.10-2012 (256) container key of the engine's provider, on the carrier stand-in of a fresh
// process, that signs certificates here.
class EngineSigner {
public:
    explicit EngineSigner(const char *container) {
        zt::provider::testing::CarrierStandIn::Instance().Install();
        KvGetDefaultCSP()->generator->physicallyInitialised = 1;  // keys are stored only by a seeded provider
        if (!CryptAcquireContextA(&provider_, container, nullptr, PROV_GOST_2012_256, CRYPT_NEWKEYSET | 0x40)) return;
        HCRYPTKEY key = 0;
        if (!CryptGenKey(provider_, AT_SIGNATURE, 0, &key)) return;
        CryptDestroyKey(key);
        DWORD size = 0;
        if (!CryptExportPublicKeyInfo(provider_, AT_SIGNATURE, kEncoding, nullptr, &size)) return;
        info_.resize(size);
        if (!CryptExportPublicKeyInfo(provider_, AT_SIGNATURE, kEncoding,
                                      reinterpret_cast<CERT_PUBLIC_KEY_INFO *>(info_.data()), &size))
            info_.clear();
    }
    ~EngineSigner() {
        if (provider_ != 0) CryptReleaseContext(provider_, 0);
    }
    EngineSigner(const EngineSigner &) = delete;
    EngineSigner &operator=(const EngineSigner &) = delete;
    bool Ready() const { return !info_.empty(); }
    HCRYPTPROV Provider() const { return provider_; }

    const CERT_PUBLIC_KEY_INFO &Key() const { return *reinterpret_cast<const CERT_PUBLIC_KEY_INFO *>(info_.data()); }

    // A certificate this key signs for a key (its own when null, then a CA's): subject and issuer as X.500
    // text, valid from a day ago for a year.
    Bytes Certify(const char *subject, const char *issuer, BYTE serial, const EngineSigner *holder = nullptr) const {
        const Bytes subjectName = Name(subject), issuerName = Name(issuer);
        CERT_INFO cert{};
        cert.dwVersion = CERT_V3;
        cert.SerialNumber = {1, &serial};
        cert.SignatureAlgorithm = {const_cast<char *>(kSignature), {0, nullptr}};
        cert.Subject = {static_cast<DWORD>(subjectName.size()), const_cast<BYTE *>(subjectName.data())};
        cert.Issuer = {static_cast<DWORD>(issuerName.size()), const_cast<BYTE *>(issuerName.data())};
        cert.NotBefore = OcspShifted(-kDay);
        cert.NotAfter = OcspShifted(365 * kDay);
        cert.SubjectPublicKeyInfo = (holder != nullptr ? holder : this)->Key();
        BYTE caTrue[] = {0x30, 0x03, 0x01, 0x01, 0xFF};  // basicConstraints cA TRUE: its own key makes a CA
        CERT_EXTENSION basicConstraints{const_cast<char *>("2.5.29.19"), TRUE, {sizeof caTrue, caTrue}};
        if (holder == nullptr) {
            cert.cExtension = 1;
            cert.rgExtension = &basicConstraints;
        }
        CRYPT_ALGORITHM_IDENTIFIER algorithm{const_cast<char *>(kSignature), {0, nullptr}};
        DWORD size = 0;
        if (!CryptSignAndEncodeCertificate(provider_, AT_SIGNATURE, kEncoding, X509_CERT_TO_BE_SIGNED, &cert,
                                           &algorithm, nullptr, nullptr, &size))
            return {};
        Bytes out(size);
        if (!CryptSignAndEncodeCertificate(provider_, AT_SIGNATURE, kEncoding, X509_CERT_TO_BE_SIGNED, &cert,
                                           &algorithm, nullptr, out.data(), &size))
            return {};
        out.resize(size);
        return out;
    }

    static constexpr char kSignature[] = "1.2.643.7.1.1.3.2";

private:
    static Bytes Name(const char *text) {
        DWORD size = 0;
        if (!CertStrToNameA(kEncoding, text, CERT_X500_NAME_STR, nullptr, nullptr, &size, nullptr)) return {};
        Bytes out(size);
        if (!CertStrToNameA(kEncoding, text, CERT_X500_NAME_STR, nullptr, out.data(), &size, nullptr)) return {};
        out.resize(size);
        return out;
    }

    HCRYPTPROV provider_ = 0;
    Bytes info_;
};

}  // namespace

// Responses made with the value classes and signed by the issuer's key through the engine: an extension the
// judge does not know counts only while it is not critical, wherever it stands; the nonce may be critical.
TEST(OcspChains, CriticalExtensionsOfResponsesBuiltHere) {
    using namespace Korvel::PKI::OCSP;
    using Korvel::ASN1::CExtension;
    using Korvel::ASN1::CExtensions;
    using Korvel::ASN1::CExtValue;
    zt::provider::testing::RunInFreshProcess([] {
        EngineSigner signer("ocsp-ca"), holder("ocsp-ee");
        ASSERT_TRUE(signer.Ready() && holder.Ready()) << std::hex << GetLastError();
        const Bytes caDer = signer.Certify("CN=ocsp built ca", "CN=ocsp built ca", 1);
        const Bytes eeDer = signer.Certify("CN=ocsp built ee", "CN=ocsp built ca", 2, &holder);
        ASSERT_FALSE(caDer.empty() || eeDer.empty()) << std::hex << GetLastError();
        Cert ca(CertCreateCertificateContext(kEncoding, caDer.data(), static_cast<DWORD>(caDer.size())));
        ASSERT_TRUE(ca);
        TrustRootEncodings({caDer});
        const CCertID id(Korvel::ASN1::CAlgorithmIdentifierEx("1.3.14.3.2.26"), OcspBlob(eeDer), OcspBlob(caDer));
        const Bytes ours(16, 0x33), theirs(16, 0x44);
        const CExtension unknown(CExtValue("1.2.643.2.2.99.1", OcspBlob({0x05, 0x00})), true);
        const CExtension known = CExtension(CExtValue("1.2.643.2.2.99.1", OcspBlob({0x05, 0x00})), false);
        enum Where { kNone, kResponse, kSingle };
        struct Row {
            const char *name;
            Where where;
            bool critical;
            const Bytes *nonce;  // a critical nonce in the response data
            DWORD result, code;
        };
        const Row rows[] = {
            {"a critical unknown extension in the response data", kResponse, true, nullptr, 0xFFFE, 0xC2110129},
            {"a critical unknown extension in the single response", kSingle, true, nullptr, 0xFFFE, 0xC2110129},
            {"the same, not critical, in the response data", kResponse, false, nullptr, 0xFFFF, 0},
            {"the same, not critical, in the single response", kSingle, false, nullptr, 0xFFFF, 0},
            {"our nonce, critical", kNone, false, &ours, 0xFFFF, 0},
            {"another nonce, critical", kNone, false, &theirs, 0xFFFE, 0xC2110120},
        };
        for (const Row &row : rows) {
            SCOPED_TRACE(row.name);
            CCertStatus good;
            good.put_good();
            CSingleResponse single(CReqCert(id), good, Korvel::CDateTime(OcspShifted(-60)));
            const Korvel::CDateTime next(OcspShifted(3600));
            single.put_nextUpdate(&next);
            const CExtensions extra{row.critical ? unknown : known};
            if (row.where == kSingle) single.put_singleExtensions(&extra);
            CBasicResponse basic(Korvel::CDateTime(OcspShifted(0)),
                                 CResponderID().fromCert(CResponderID::byKey, OcspBlob(caDer)));
            basic.put_responses({single});
            CExtensions extensions;
            if (row.where == kResponse) extensions.push_back(row.critical ? unknown : known);
            if (row.nonce != nullptr) extensions.push_back(CExtension(CExtNonce(OcspBlob(*row.nonce)), true));
            if (!extensions.empty()) basic.put_responseExtensions(&extensions);
            basic.sign(signer.Provider(), AT_SIGNATURE, Korvel::ASN1::CAlgorithmIdentifierEx(EngineSigner::kSignature));
            const Korvel::CBlob basicDer = basic.encode();
            CResponseMessage message;
            message.put_responseStatus(successful);
            message.put_response("1.3.6.1.5.5.7.48.1.1", &basicDer);
            const Korvel::CBlob response = message.encode();

            const Korvel::CBlob nonce = OcspBlob(ours);
            OcspQuestion q;
            q.issuer = ca.get();
            q.id = &id;
            q.nonce = &nonce;
            q.now = q.time = OcspShifted(0);
            const OcspVerdict verdict = JudgeOcspResponse(response, q);
            EXPECT_EQ(verdict.result, row.result);
            EXPECT_EQ(verdict.code, row.code);
            if (row.nonce != nullptr) continue;  // a staple is judged without a nonce of ours

            // Stapled to the certificate, the response decides its chain alike.
            Cert ee(CertCreateCertificateContext(kEncoding, eeDer.data(), static_cast<DWORD>(eeDer.size())));
            CRYPT_DATA_BLOB value{static_cast<DWORD>(response.cbData()), const_cast<BYTE *>(response.pbData())};
            ASSERT_TRUE(CertSetCertificateContextProperty(ee.get(), 70, 0, &value));
            HCERTSTORE store = MemoryStore({caDer}, {});
            const Verdict v = CheckChain(ee.get(), store);
            CertCloseStore(store, 0);
            EXPECT_EQ(v.trustError, row.result == 0xFFFF ? 0 : kUnknown);
        }
    });
}
