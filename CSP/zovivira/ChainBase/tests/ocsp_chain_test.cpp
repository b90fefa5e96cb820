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
#include <support/registry.h>
#include <winapi/errors.h>

#include "chain/chain.h"
#include "chain/policy.h"
#include "chain_testing.h"
#include "loopback_server.h"
#include "ocsp_revocation.h"
#include "ocsp_testing.h"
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
    struct Row {
        const char *name, *cert, *signer;
        const char *crl;  // a CRL of the CA in the additional store (empty: none)
        DWORD trustError, policy;
        bool gost = false;
    };
    const std::vector<Row> rows = {
        {"good from the delegated responder", "good", "responder", "", 0, 0},
        {"revoked from the delegated responder", "revoked", "responder", "", kRevoked, kRevokedError},
        {"revoked from the CA itself", "revoked", "ca", "", kRevoked, kRevokedError},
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
        {"good from the GOST R 34.10-2012 responder", "gost-good", "gost-responder", "", 0, 0, true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        if (row.gost && !f.HasGost()) continue;
        const OcspAuthority authority = row.gost ? GostAuthority(f) : OcspAuthority{};
        const OcspAsked asked = OcspAsk(f.dir, row.cert, {}, authority.ca);
        const Bytes response = OcspAnswer(f.dir, asked.file, row.signer, "-nmin 60", authority);
        ASSERT_FALSE(response.empty());
        Cert cert = f.Load(row.cert);
        ASSERT_TRUE(cert);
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
            body = {0x30, 0x03, 0x0A, 0x01, 0x03};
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
