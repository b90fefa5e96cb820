// Paths built and judged end to end through CertGetCertificateChain: agreement with "openssl verify" on
// the fixture hierarchies, the bounds of the search, chain contexts and the chain functions.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>

#include <gtest/gtest.h>

#include <support/lasterror.h>
#include <support/registry.h>
#include <winapi/errors.h>

#include "chain/chain.h"
#include "chain/policy.h"
#include "chain_builder.h"
#include "chain_testing.h"
#include "fresh_process.h"
#include "gost_engine.h"
#include "store_file_cache.h"
#include "store_files.h"
#include "test_tree.h"
#include "zovivira/capi.h"

namespace {

using namespace chain_testing;

#define REQUIRE_GOST_ENGINE()                                                                        \
    do {                                                                                             \
        if (!zt::gost::testing::GostEngineAvailable()) {                                             \
            if (zt::gost::testing::PeersRequired()) FAIL() << "OpenSSL's GOST engine does not load"; \
            GTEST_SKIP() << "OpenSSL's GOST engine is not available";                                \
        }                                                                                            \
    } while (0)

// Whether "openssl verify" (GOST engine loaded) accepts the end certificate at the judging time.
bool OpensslAccepts(const std::string &end, const std::vector<std::string> &others,
                    const std::vector<std::string> &roots, const std::string &options) {
    const std::string dir = test_tree::fresh_directory("verify");
    auto pem = [&](const std::vector<std::string> &names, const std::string &file) {
        std::string command = "true";
        for (const std::string &n : names)
            command +=
                " && openssl x509 -inform DER -in '" + FixturePath(n + ".der") + "' >> '" + dir + "/" + file + "'";
        return std::system(command.c_str()) == 0;
    };
    std::ofstream(dir + "/gost.cnf") << "openssl_conf = c\n[c]\nengines = e\n[e]\ngost = g\n[g]\n"
                                        "default_algorithms = ALL\n";
    if (!pem({end}, "end.pem") || !pem(roots, "roots.pem")) return false;
    std::string command = "OPENSSL_CONF='" + dir + "/gost.cnf' openssl verify -attime " +
                          std::to_string(kJudgingEpoch) + " " + options + " -CAfile '" + dir + "/roots.pem'";
    if (!others.empty()) {
        pem(others, "others.pem");
        command += " -untrusted '" + dir + "/others.pem'";
    }
    command += " '" + dir + "/end.pem' >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

Bytes StoreFileBytes(const std::string &path) {
    std::ifstream file(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(file), {});
}

// A file replaced whole, through a new file renamed over it, as the store code writes.
bool ReplaceWhole(const std::string &path, const Bytes &content) {
    const std::string made = path + ".new";
    std::ofstream(made, std::ios::binary)
        .write(reinterpret_cast<const char *>(content.data()), static_cast<std::streamsize>(content.size()));
    return std::rename(made.c_str(), path.c_str()) == 0;
}

// The same file written over from its start, without truncating it.
bool RewriteInPlace(const std::string &path, const Bytes &content) {
    const int fd = open(path.c_str(), O_WRONLY);
    const bool written = fd >= 0 && write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
    return close(fd) == 0 && written;
}

struct Row {
    const char *what;
    const char *end;
    std::vector<std::string> others;
    DWORD status;
    const char *options = "";
};

TEST(ChainPaths, VerdictsAgreeWithOpenSsl) {
    REQUIRE_GOST_ENGINE();
    const std::vector<std::string> roots = {"rsa-root", "gost256-root", "gost512-root"};
    const std::vector<Row> rows = {
        {"valid RSA", "rsa-ee", {"rsa-ca"}, 0},
        {"valid GOST 256", "gost256-ee", {"gost256-ca"}, 0},
        {"valid GOST 512", "gost512-ee", {"gost512-ca"}, 0},
        {"expired intermediate", "rsa-ee-under-expired", {"rsa-ca-expired"}, CERT_TRUST_IS_NOT_TIME_VALID},
        {"end certificate not yet valid", "rsa-ee-future", {"rsa-ca"}, CERT_TRUST_IS_NOT_TIME_VALID},
        {"flipped end signature", "rsa-ee-badsig", {"rsa-ca"}, CERT_TRUST_IS_NOT_SIGNATURE_VALID},
        {"flipped CA signature", "rsa-ee", {"rsa-ca-badsig"}, CERT_TRUST_IS_NOT_SIGNATURE_VALID},
        {"CA without constraints", "rsa-ee-under-nobc", {"rsa-ca-nobc"}, CERT_TRUST_INVALID_BASIC_CONSTRAINTS},
        {"path length 0 over a sub-CA",
         "rsa-ee-under-subca",
         {"rsa-ca-pathlen0", "rsa-subca"},
         CERT_TRUST_INVALID_BASIC_CONSTRAINTS},
        {"CA without certificate signing",
         "rsa-ee-under-nocertsign",
         {"rsa-ca-nocertsign"},
         CERT_TRUST_IS_NOT_VALID_FOR_USAGE},
        {"root found but not trusted", "linear-01", {"linear-00"}, CERT_TRUST_IS_UNTRUSTED_ROOT},
        {"root absent", "rsa-ee", {}, CERT_TRUST_IS_PARTIAL_CHAIN},
        {"explicit policy met", "rsa-ee-explicit-policy", {"rsa-ca-explicit"}, 0, "-policy_check -policy 2.5.29.32.0"},
        {"explicit policy missing",
         "rsa-ee-explicit-nopolicy",
         {"rsa-ca-explicit"},
         CERT_TRUST_IS_NOT_VALID_FOR_USAGE,
         "-policy_check -policy 2.5.29.32.0"},
        {"unknown critical extension", "rsa-ee-critical", {"rsa-ca"}, CERT_TRUST_HAS_NOT_SUPPORTED_CRITICAL_EXT},
        {"names inside the constraints", "nc-ee-ok", {"nc-ca"}, 0},
        {"DNS name outside the permitted", "nc-ee-dns-other", {"nc-ca"}, CERT_TRUST_HAS_NOT_PERMITTED_NAME_CONSTRAINT},
        {"excluded DNS name", "nc-ee-dns-bad", {"nc-ca"}, CERT_TRUST_HAS_EXCLUDED_NAME_CONSTRAINT},
        {"e-mail outside the permitted", "nc-ee-email-other", {"nc-ca"}, CERT_TRUST_HAS_NOT_PERMITTED_NAME_CONSTRAINT},
        {"directory name outside the permitted",
         "nc-ee-dn-other",
         {"nc-ca"},
         CERT_TRUST_HAS_NOT_PERMITTED_NAME_CONSTRAINT},
        {"commonName alone outside the permitted",
         "nc-ee-cn-only",
         {"nc-ca"},
         CERT_TRUST_HAS_NOT_PERMITTED_NAME_CONSTRAINT},
        {"authority key identifier naming its own key", "selfaki", {"rsa-ca"}, CERT_TRUST_IS_PARTIAL_CHAIN},
    };
    std::vector<bool> accepted;
    for (const Row &row : rows) {
        std::vector<std::string> others;
        for (const std::string &o : row.others) others.push_back(o.rfind("linear", 0) == 0 ? "linear/" + o : o);
        const std::string end =
            std::string(row.end).rfind("linear", 0) == 0 ? "linear/" + std::string(row.end) : row.end;
        accepted.push_back(OpensslAccepts(end, others, roots, row.options));
    }
    zt::provider::testing::RunInFreshProcess([&] {
        TrustRoots(roots);
        for (size_t k = 0; k < rows.size(); ++k) {
            const Row &row = rows[k];
            SCOPED_TRACE(row.what);
            std::vector<std::string> others;
            for (const std::string &o : row.others) others.push_back(o.rfind("linear", 0) == 0 ? "linear/" + o : o);
            const std::string end =
                std::string(row.end).rfind("linear", 0) == 0 ? "linear/" + std::string(row.end) : row.end;
            ChainPtr chain = BuildChain(end, others);
            ASSERT_TRUE(chain);
            EXPECT_EQ(chain->TrustStatus.dwErrorStatus, row.status);
            EXPECT_EQ(chain->TrustStatus.dwErrorStatus == 0, accepted[k]);
        }
    });
}

// Forged server paths under one trusted root, each with a fault of its own, judged as a TLS client judges them
// (server authentication asked for, the SSL policy with the host name) without a revocation check, with one
// that finds no CRL, and with every CA's CRL. An undecided revocation never hides the fault, and each is
// refused by the policy that ignores undecided revocations, as "openssl verify" refuses it.
struct Forgery {
    const char *what;
    const char *end;
    std::vector<std::string> others;
    DWORD bit;  // the path's fault, beside any undecided revocation
    DWORD refusal;  // what the SSL policy answers (and the base policy, for a fault of the path)
    const char *host = "tls.example.test";
};

// A memory store of the named certificates and, when asked, every CRL of the forgery set.
HCERTSTORE ForgeryStore(const std::vector<std::string> &names, bool crls) {
    std::vector<std::string> paths;
    for (const std::string &n : names) paths.push_back("forgeries/" + n);
    HCERTSTORE store = StoreOf(paths);
    for (const char *issuer :
         {"f-root", "f-ca", "f-ee", "f-sub-nobc", "f-sub-nocertsign", "f-ca-pathlen0", "f-sub-under-pathlen0",
          "f-ca-excluded", "f-ca-email", "f-ca-client", "f-ca-permitted"}) {
        if (!crls) break;
        const Bytes der = Fixture(std::string("forgeries/") + issuer + ".crl");
        EXPECT_TRUE(CertAddEncodedCRLToStore(store, kEncoding, der.data(), static_cast<DWORD>(der.size()),
                                             CERT_STORE_ADD_ALWAYS, nullptr))
            << issuer;
    }
    return store;
}

DWORD PolicyError(LPCSTR policy, PCCERT_CHAIN_CONTEXT chain, const char *host) {
    const std::wstring server(host, host + std::strlen(host));
    SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
    ssl.cbSize = sizeof ssl;
    ssl.dwAuthType = AUTHTYPE_SERVER;
    ssl.pwszServerName = const_cast<wchar_t *>(server.c_str());
    CERT_CHAIN_POLICY_PARA para{sizeof para, CERT_CHAIN_POLICY_IGNORE_ALL_REV_UNKNOWN_FLAGS, &ssl};
    CERT_CHAIN_POLICY_STATUS status{sizeof status, 0, -1, -1, nullptr};
    EXPECT_TRUE(CertVerifyCertificateChainPolicy(policy, chain, &para, &status));
    return status.dwError;
}

TEST(ChainPaths, ForgedServerPathsAreRefusedHoweverRevocationIsChecked) {
    REQUIRE_GOST_ENGINE();
    const std::vector<Forgery> forgeries = {
        {"a server certificate's key issuing",
         "f-forged-by-ee",
         {"f-ca", "f-ee"},
         CERT_TRUST_INVALID_BASIC_CONSTRAINTS,
         static_cast<DWORD>(TRUST_E_BASIC_CONSTRAINTS)},
        {"a CA without basic constraints",
         "f-ee-under-nobc",
         {"f-ca", "f-sub-nobc"},
         CERT_TRUST_INVALID_BASIC_CONSTRAINTS,
         static_cast<DWORD>(TRUST_E_BASIC_CONSTRAINTS)},
        {"a CA without certificate signing",
         "f-ee-under-nocertsign",
         {"f-ca", "f-sub-nocertsign"},
         CERT_TRUST_IS_NOT_VALID_FOR_USAGE,
         static_cast<DWORD>(CERT_E_WRONG_USAGE)},
        {"a path past its length",
         "f-ee-past-pathlen",
         {"f-ca-pathlen0", "f-sub-under-pathlen0"},
         CERT_TRUST_INVALID_BASIC_CONSTRAINTS,
         static_cast<DWORD>(TRUST_E_BASIC_CONSTRAINTS)},
        {"a host the CA excludes",
         "f-ee-excluded",
         {"f-ca-excluded"},
         CERT_TRUST_HAS_EXCLUDED_NAME_CONSTRAINT,
         static_cast<DWORD>(CERT_E_INVALID_NAME)},
        {"an unknown critical extension",
         "f-ee-critical",
         {"f-ca"},
         CERT_TRUST_HAS_NOT_SUPPORTED_CRITICAL_EXT,
         static_cast<DWORD>(CERT_E_CRITICAL)},
        {"a certificate for clients only",
         "f-ee-clientonly",
         {"f-ca"},
         CERT_TRUST_IS_NOT_VALID_FOR_USAGE,
         static_cast<DWORD>(CERT_E_WRONG_USAGE)},
        {"a server certificate of an e-mail CA",
         "f-ee-under-email",
         {"f-ca-email"},
         CERT_TRUST_IS_NOT_VALID_FOR_USAGE,
         static_cast<DWORD>(CERT_E_WRONG_USAGE)},
        {"a certificate without usages under an e-mail CA",
         "f-ee-noeku-under-email",
         {"f-ca-email"},
         CERT_TRUST_IS_NOT_VALID_FOR_USAGE,
         static_cast<DWORD>(CERT_E_WRONG_USAGE)},
        {"a server certificate of a client CA",
         "f-ee-under-client",
         {"f-ca-client"},
         CERT_TRUST_IS_NOT_VALID_FOR_USAGE,
         static_cast<DWORD>(CERT_E_WRONG_USAGE)},
        {"a BMPString common name outside the permitted",
         "f-ee-bmp-cn",
         {"f-ca-permitted"},
         CERT_TRUST_HAS_NOT_PERMITTED_NAME_CONSTRAINT,
         static_cast<DWORD>(CERT_E_INVALID_NAME),
         "evil.test"},
        {"a URI entry outside the permitted",
         "f-ee-uri",
         {"f-ca-permitted"},
         0,
         static_cast<DWORD>(CERT_E_CN_NO_MATCH),
         "evil.test"},
        {"a good server certificate", "f-ee", {"f-ca"}, 0, 0},
        {"a good one inside the permitted", "f-ee-permitted", {"f-ca-permitted"}, 0, 0},
    };
    std::vector<bool> accepted;
    for (const Forgery &f : forgeries) {
        std::vector<std::string> others;
        for (const std::string &o : f.others) others.push_back("forgeries/" + o);
        accepted.push_back(OpensslAccepts(std::string("forgeries/") + f.end, others, {"forgeries/f-root"},
                                          std::string("-purpose sslserver -verify_hostname ") + f.host));
    }
    zt::provider::testing::RunInFreshProcess([&] {
        TrustRoots({"forgeries/f-root"});
        LPSTR serverAuth = const_cast<LPSTR>("1.3.6.1.5.5.7.3.1");
        CERT_CHAIN_PARA para{};
        para.cbSize = sizeof para;
        para.RequestedUsage = {USAGE_MATCH_TYPE_AND, {1, &serverAuth}};
        struct Revocation {
            const char *what;
            DWORD flags;
            bool crls;
        };
        for (const Revocation &r :
             {Revocation{"no revocation check", 0, false},
              Revocation{"a check without CRLs", CERT_CHAIN_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT, false},
              Revocation{"a check with the CRLs", CERT_CHAIN_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT, true}}) {
            for (size_t k = 0; k < forgeries.size(); ++k) {
                const Forgery &f = forgeries[k];
                SCOPED_TRACE(std::string(f.what) + ", " + r.what);
                EXPECT_EQ(f.refusal == 0, accepted[k]) << "openssl verify";
                Cert end = LoadCert(std::string("forgeries/") + f.end);
                ASSERT_TRUE(end);
                HCERTSTORE store = ForgeryStore(f.others, r.crls);
                FILETIME at = JudgingTime();
                PCCERT_CHAIN_CONTEXT raw = nullptr;
                ASSERT_TRUE(CertGetCertificateChain(nullptr, end.get(), &at, store, &para, r.flags, nullptr, &raw));
                CertCloseStore(store, 0);
                const ChainPtr chain(raw);
                const DWORD status = chain->TrustStatus.dwErrorStatus;
                if (r.flags == 0)
                    EXPECT_EQ(status, f.bit);
                else if (!r.crls)
                    EXPECT_EQ(status, f.bit | CERT_TRUST_REVOCATION_STATUS_UNKNOWN);
                else
                    EXPECT_EQ(status & ~CERT_TRUST_REVOCATION_STATUS_UNKNOWN, f.bit);
                // The fault stands on the certificate that has it, beside the undecided bits of its own.
                DWORD elements = 0;
                for (DWORD e = 0; e < chain->rgpChain[0]->cElement; ++e)
                    elements |= chain->rgpChain[0]->rgpElement[e]->TrustStatus.dwErrorStatus;
                EXPECT_EQ(elements, status);
                EXPECT_EQ(PolicyError(CERT_CHAIN_POLICY_BASE, chain.get(), f.host), f.bit != 0 ? f.refusal : 0u);
                EXPECT_EQ(PolicyError(CERT_CHAIN_POLICY_SSL, chain.get(), f.host), f.refusal);
            }
        }
    });
}

// The usages a path leaves its certificates: what the CAs allow and the certificate names, null only where
// every CA and the certificate leave any usage, and an empty list, not null, where nothing is left.
TEST(ChainPaths, ApplicationUsagesAreWhatThePathsCasLeave) {
    REQUIRE_GOST_ENGINE();
    zt::provider::testing::RunInFreshProcess([] {
        TrustRoots({"forgeries/f-root"});
        const auto usages = [](const std::string &end, const std::vector<std::string> &others) {
            std::vector<std::string> paths;
            for (const std::string &o : others) paths.push_back("forgeries/" + o);
            const ChainPtr chain = BuildChain("forgeries/" + end, paths);
            std::vector<std::string> out;
            for (DWORD e = 0; chain && e < chain->rgpChain[0]->cElement; ++e) {
                const CERT_ENHKEY_USAGE *usage = chain->rgpChain[0]->rgpElement[e]->pApplicationUsage;
                std::string line = usage == nullptr ? "any" : "";
                for (DWORD i = 0; usage != nullptr && i < usage->cUsageIdentifier; ++i)
                    line += (i != 0 ? " " : "") + std::string(usage->rgpszUsageIdentifier[i]);
                out.push_back(usage != nullptr && usage->cUsageIdentifier == 0 ? "none" : line);
            }
            return out;
        };
        using Lines = std::vector<std::string>;
        EXPECT_EQ(usages("f-ee", {"f-ca"}), (Lines{"1.3.6.1.5.5.7.3.1", "any", "any"}));
        EXPECT_EQ(usages("f-ee-under-email", {"f-ca-email"}), (Lines{"none", "1.3.6.1.5.5.7.3.4", "any"}));
        EXPECT_EQ(usages("f-ee-noeku-under-email", {"f-ca-email"}),
                  (Lines{"1.3.6.1.5.5.7.3.4", "1.3.6.1.5.5.7.3.4", "any"}));
        EXPECT_EQ(usages("f-ee-under-client", {"f-ca-client"}), (Lines{"none", "1.3.6.1.5.5.7.3.2", "any"}));
    });
}

TEST(ChainPaths, AValidPathBecomesAContextOfOneSimpleChain) {
    zt::provider::testing::RunInFreshProcess([] {
        TrustRoots({"rsa-root"});
        ChainPtr chain = BuildChain("rsa-ee", {"rsa-ca"});
        ASSERT_TRUE(chain);
        EXPECT_EQ(chain->cbSize, 48u);
        EXPECT_EQ(chain->TrustStatus.dwErrorStatus, 0u);
        EXPECT_EQ(chain->TrustStatus.dwInfoStatus, 0u);
        ASSERT_EQ(chain->cChain, 1u);
        EXPECT_EQ(chain->cLowerQualityChainContext, 0u);
        EXPECT_FALSE(chain->fHasRevocationFreshnessTime);
        const CERT_SIMPLE_CHAIN *simple = chain->rgpChain[0];
        EXPECT_EQ(simple->cbSize, 40u);
        ASSERT_EQ(simple->cElement, 3u);
        const char *order[] = {"rsa-ee", "rsa-ca", "rsa-root"};
        for (DWORD k = 0; k < 3; ++k) {
            const CERT_CHAIN_ELEMENT *e = simple->rgpElement[k];
            EXPECT_EQ(e->cbSize, 56u);
            const Bytes der = Fixture(std::string(order[k]) + ".der");
            EXPECT_EQ(
                Bytes(e->pCertContext->pbCertEncoded, e->pCertContext->pbCertEncoded + e->pCertContext->cbCertEncoded),
                der)
                << k;
            EXPECT_EQ(e->TrustStatus.dwErrorStatus, 0u);
            EXPECT_EQ(e->pRevocationInfo, nullptr);
        }
        // The root's anyPolicy issues no usage; the CA's policy reaches the end certificate.
        EXPECT_EQ(simple->rgpElement[2]->pIssuanceUsage, nullptr);
        for (DWORD k : {0u, 1u}) {
            const CERT_ENHKEY_USAGE *usage = simple->rgpElement[k]->pIssuanceUsage;
            ASSERT_NE(usage, nullptr) << k;
            ASSERT_EQ(usage->cUsageIdentifier, 1u);
            EXPECT_STREQ(usage->rgpszUsageIdentifier[0], "1.2.643.100.113.1");
        }
        const CERT_ENHKEY_USAGE *application = simple->rgpElement[0]->pApplicationUsage;
        ASSERT_NE(application, nullptr);
        EXPECT_EQ(application->cUsageIdentifier, 2u);

        // A duplicate keeps the context alive through the first free; the second releases it.
        PCCERT_CHAIN_CONTEXT raw = chain.release();
        EXPECT_EQ(CertDuplicateCertificateChain(raw), raw);
        CertFreeCertificateChain(raw);
        EXPECT_EQ(raw->rgpChain[0]->cElement, 3u);
        CertFreeCertificateChain(raw);
        SetLastError(0);
        CertFreeCertificateChain(raw);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
        EXPECT_EQ(CertDuplicateCertificateChain(raw), nullptr);
    });
}

TEST(ChainPaths, AUserWithoutARootFileTrustsTheMachinesRoots) {
    zt::provider::testing::RunInFreshProcess([] {
        HCERTSTORE root =
            CertOpenStore(CERT_STORE_PROV_SYSTEM_A, kEncoding, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, "Root");
        ASSERT_NE(root, nullptr) << std::hex << GetLastError();
        const Bytes der = Fixture("rsa-root.der");
        ASSERT_TRUE(CertAddEncodedCertificateToStore(root, kEncoding, der.data(), static_cast<DWORD>(der.size()),
                                                     CERT_STORE_ADD_REPLACE_EXISTING, nullptr));
        CertCloseStore(root, 0);
        ChainPtr chain = BuildChain("rsa-ee", {"rsa-ca"});
        ASSERT_TRUE(chain);
        EXPECT_EQ(chain->TrustStatus.dwErrorStatus, 0u);
        ASSERT_EQ(chain->cChain, 1u);
        EXPECT_EQ(chain->rgpChain[0]->cElement, 3u);
    });
}

TEST(ChainPaths, RequestedUsageAndRevocationBitsReachTheElements) {
    zt::provider::testing::RunInFreshProcess([] {
        TrustRoots({"rsa-root"});
        LPSTR codeSigning = const_cast<LPSTR>("1.3.6.1.5.5.7.3.3");
        CERT_CHAIN_PARA para{};
        para.cbSize = offsetof(CERT_CHAIN_PARA, RequestedIssuancePolicy);
        para.RequestedUsage = {USAGE_MATCH_TYPE_AND, {1, &codeSigning}};
        ChainPtr chain = BuildChain("rsa-ee", {"rsa-ca"}, 0, &para);
        ASSERT_TRUE(chain);
        EXPECT_EQ(chain->TrustStatus.dwErrorStatus, CERT_TRUST_IS_NOT_VALID_FOR_USAGE);
        EXPECT_EQ(chain->rgpChain[0]->rgpElement[0]->TrustStatus.dwErrorStatus, CERT_TRUST_IS_NOT_VALID_FOR_USAGE);
        // A para too small to hold the usage asks for none.
        para.cbSize = 8;
        chain = BuildChain("rsa-ee", {"rsa-ca"}, 0, &para);
        EXPECT_EQ(chain->TrustStatus.dwErrorStatus, 0u);

        // Until revocation checking exists a check that is asked for cannot be decided.
        chain = BuildChain("rsa-ee", {"rsa-ca"}, CERT_CHAIN_REVOCATION_CHECK_CHAIN);
        ASSERT_TRUE(chain);
        EXPECT_EQ(chain->TrustStatus.dwErrorStatus, CERT_TRUST_REVOCATION_STATUS_UNKNOWN);
        const CERT_SIMPLE_CHAIN *simple = chain->rgpChain[0];
        const auto *revocation = static_cast<const CERT_REVOCATION_INFO *>(simple->rgpElement[1]->pRevocationInfo);
        ASSERT_NE(revocation, nullptr);
        EXPECT_EQ(revocation->cbSize, 40u);
        EXPECT_EQ(simple->rgpElement[1]->TrustStatus.dwErrorStatus, CERT_TRUST_REVOCATION_STATUS_UNKNOWN);
        EXPECT_EQ(revocation->dwRevocationResult, CRYPT_E_NO_REVOCATION_CHECK);
        EXPECT_FALSE(revocation->fHasFreshnessTime);
        EXPECT_EQ(revocation->pCrlInfo, nullptr);
        // The end certificate alone: the CA is not checked.
        chain = BuildChain("rsa-ee", {"rsa-ca"}, CERT_CHAIN_REVOCATION_CHECK_END_CERT);
        EXPECT_EQ(chain->rgpChain[0]->rgpElement[0]->TrustStatus.dwErrorStatus, CERT_TRUST_REVOCATION_STATUS_UNKNOWN);
        EXPECT_EQ(chain->rgpChain[0]->rgpElement[1]->TrustStatus.dwErrorStatus, 0u);
    });
}

TEST(ChainPaths, LowerQualityChainsEndInOtherTrustedRoots) {
    zt::provider::testing::RunInFreshProcess([] {
        TrustRoots({"rsa-root", "rsa-root2"});
        ChainPtr one = BuildChain("rsa-ee", {"rsa-ca"}, CERT_CHAIN_RETURN_LOWER_QUALITY_CONTEXTS);
        ASSERT_TRUE(one);
        EXPECT_EQ(one->cLowerQualityChainContext, 0u);
        ChainPtr two = BuildChain("rsa-ee", {"rsa-ca", "rsa-ca-by-root2"}, CERT_CHAIN_RETURN_LOWER_QUALITY_CONTEXTS);
        ASSERT_TRUE(two);
        EXPECT_EQ(two->TrustStatus.dwErrorStatus, 0u);
        ASSERT_EQ(two->cLowerQualityChainContext, 1u);
        auto rootOf = [](PCCERT_CHAIN_CONTEXT c) {
            const CERT_SIMPLE_CHAIN *s = c->rgpChain[0];
            const CERT_CONTEXT *root = s->rgpElement[s->cElement - 1]->pCertContext;
            return Bytes(root->pbCertEncoded, root->pbCertEncoded + root->cbCertEncoded);
        };
        EXPECT_NE(rootOf(two.get()), rootOf(two->rgpLowerQualityChainContext[0]));
        EXPECT_EQ(two->rgpLowerQualityChainContext[0]->TrustStatus.dwErrorStatus, 0u);
    });
}

TEST(ChainPaths, CraftedMeshesAndLongPathsEndWithinTheBounds) {
    zt::provider::testing::RunInFreshProcess([] {
        TrustRoots({"linear/linear-00"});
        ChainPtr loop = BuildChain("loop-ee", {"loop-a-by-b", "loop-b-by-a"});
        ASSERT_TRUE(loop);
        EXPECT_EQ(loop->TrustStatus.dwErrorStatus, CERT_TRUST_IS_PARTIAL_CHAIN);

        std::vector<std::string> mesh;
        for (int i = 0; i < 12; ++i)
            for (int j = 0; j < 12; ++j)
                if (i != j) mesh.push_back("mesh/mesh-" + std::to_string(i) + "-by-" + std::to_string(j));
        ChainPtr meshed = BuildChain("mesh/mesh-ee", mesh);
        ASSERT_TRUE(meshed);
        EXPECT_NE(meshed->TrustStatus.dwErrorStatus, 0u);
        EXPECT_EQ(ChainSearchExaminations(), kMaxCandidateExaminations);

        std::vector<std::string> linear;
        for (int k = 0; k < 39; ++k)
            linear.push_back("linear/linear-" + std::string(k < 10 ? "0" : "") + std::to_string(k));
        ChainPtr deep = BuildChain("linear/linear-39", linear);
        ASSERT_TRUE(deep);
        EXPECT_EQ(deep->TrustStatus.dwErrorStatus, CERT_TRUST_IS_PARTIAL_CHAIN);
        ChainPtr shallow = BuildChain("linear/linear-20", linear);
        EXPECT_EQ(shallow->TrustStatus.dwErrorStatus, 0u);
        EXPECT_EQ(shallow->rgpChain[0]->cElement, 21u);
    });
}

// Validations that answer from the kept content of the store files see every change another process makes
// to them: a file replaced whole, as the store code writes, and a file rewritten in place to the same length.
TEST(ChainPaths, AnotherProcesssChangeToAStoreFileReachesTheNextValidation) {
    zt::provider::testing::RunInFreshProcess([] {
        TrustRoots({"rsa-root"});
        HCERTSTORE ca = CertOpenStore(CERT_STORE_PROV_SYSTEM_A, kEncoding, 0, CERT_SYSTEM_STORE_CURRENT_USER, "CA");
        ASSERT_NE(ca, nullptr);
        const Bytes caDer = Fixture("rsa-ca.der");
        ASSERT_TRUE(CertAddEncodedCertificateToStore(ca, kEncoding, caDer.data(), static_cast<DWORD>(caDer.size()),
                                                     CERT_STORE_ADD_ALWAYS, nullptr));
        CertCloseStore(ca, 0);
        std::string folder;
        ASSERT_TRUE(zt::capi::StoreDirectory(false, folder));
        const std::string rootFile = folder + "root.sto", caFile = folder + "ca.sto";
        const Bytes rootContent = StoreFileBytes(rootFile), caContent = StoreFileBytes(caFile);
        // The root renamed in its subject (the issuer's name comes first), the length kept: no root names the
        // intermediate's issuer any more.
        const std::string name = "Root rsa";
        const auto subject = std::find_end(rootContent.begin(), rootContent.end(), name.begin(), name.end());
        ASSERT_NE(subject, rootContent.end());
        Bytes renamedRoot = rootContent;
        renamedRoot[static_cast<size_t>(subject - rootContent.begin())] = 'Q';
        const Bytes emptyStore = {0, 0, 0, 0, 'C', 'E', 'R', 'T', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

        // Validates until the store files answer from kept content, which they do once their last change
        // lies a clock tick behind; then another process changes a file and the next validation judges.
        auto verdictAfter = [&](const std::function<bool()> &change) {
            const unsigned long served = zt::capi::KeptContentServed();
            for (int i = 0; i < 500 && zt::capi::KeptContentServed() == served; ++i) {
                EXPECT_TRUE(BuildChain("rsa-ee", {}));
                usleep(2000);
            }
            EXPECT_GT(zt::capi::KeptContentServed(), served) << "the store files are never served from kept content";
            const pid_t child = fork();
            if (child == 0) _exit(change() ? 0 : 1);
            int status = 0;
            EXPECT_EQ(waitpid(child, &status, 0), child);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
            ChainPtr chain = BuildChain("rsa-ee", {});
            return chain ? chain->TrustStatus.dwErrorStatus : ~0u;
        };
        EXPECT_EQ(verdictAfter([] { return true; }), 0u) << "valid while nothing changes";
        EXPECT_EQ(verdictAfter([&] { return ReplaceWhole(caFile, emptyStore); }), DWORD{CERT_TRUST_IS_PARTIAL_CHAIN});
        EXPECT_EQ(verdictAfter([&] { return ReplaceWhole(caFile, caContent); }), 0u);
        EXPECT_EQ(verdictAfter([&] { return RewriteInPlace(rootFile, renamedRoot); }),
                  DWORD{CERT_TRUST_IS_PARTIAL_CHAIN});
        EXPECT_EQ(verdictAfter([&] { return RewriteInPlace(rootFile, rootContent); }), 0u);
    });
}

TEST(ChainFunctions, ArgumentsEnginesAndCrlsFromStores) {
    zt::provider::testing::RunInFreshProcess([] {
        Cert ee = LoadCert("rsa-ee"), ca = LoadCert("rsa-ca");
        CERT_CHAIN_PARA para{};
        para.cbSize = sizeof para;
        PCCERT_CHAIN_CONTEXT chain = nullptr;
        SetLastError(0);
        EXPECT_FALSE(CertGetCertificateChain(nullptr, nullptr, nullptr, nullptr, &para, 0, nullptr, &chain));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
        EXPECT_FALSE(CertGetCertificateChain(nullptr, ee.get(), nullptr, nullptr, nullptr, 0, nullptr, &chain));
        int notAnEngine = 0;
        EXPECT_FALSE(CertGetCertificateChain(&notAnEngine, ee.get(), nullptr, nullptr, &para, 0, nullptr, &chain));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
        CertFreeCertificateChain(nullptr);

        HCERTSTORE store = StoreOf({});
        const Bytes crlDer = Fixture("rsa-ca-crl.der");
        ASSERT_TRUE(CertAddEncodedCRLToStore(store, kEncoding, crlDer.data(), static_cast<DWORD>(crlDer.size()),
                                             CERT_STORE_ADD_ALWAYS, nullptr));
        DWORD flags = CERT_STORE_SIGNATURE_FLAG | CERT_STORE_TIME_VALIDITY_FLAG;
        PCCRL_CONTEXT found = CertGetCRLFromStore(store, nullptr, nullptr, &flags);
        ASSERT_NE(found, nullptr);
        EXPECT_EQ(flags & 0x20001u, 0x20001u);
        CertFreeCRLContext(found);
        flags = CERT_STORE_SIGNATURE_FLAG | CERT_STORE_BASE_CRL_FLAG | CERT_STORE_DELTA_CRL_FLAG;
        found = CertGetCRLFromStore(store, ca.get(), nullptr, &flags);
        ASSERT_NE(found, nullptr);
        EXPECT_EQ(flags, static_cast<DWORD>(CERT_STORE_DELTA_CRL_FLAG));
        EXPECT_EQ(CertGetCRLFromStore(store, ca.get(), found, &flags), nullptr);
        CertCloseStore(store, 0);

        Cert gost = LoadCert("gost256-ee"), gost512 = LoadCert("gost512-ee");
        SetLastError(0);
        EXPECT_EQ(CertGetPublicKeyLength(kEncoding, &gost->pCertInfo->SubjectPublicKeyInfo), 512u)
            << std::hex << GetLastError();
        SetLastError(0);
        EXPECT_EQ(CertGetPublicKeyLength(kEncoding, &gost512->pCertInfo->SubjectPublicKeyInfo), 1024u)
            << std::hex << GetLastError();
    });
}

// The time-out each certificate download is given, as the retrieval function sees it.
DWORD seenTimeout = 0, seenFlags = 0;
std::string seenUrl;
BOOL Recording(LPCSTR url, LPCSTR, DWORD flags, DWORD timeout, void **) {
    seenUrl = url;
    seenFlags = flags;
    seenTimeout = timeout;
    SetLastError(CRYPT_E_NOT_FOUND);
    return FALSE;
}

TEST(ChainFunctions, TimeOutsComeFromTheEngineTheConfigurationAndThePara) {
    zt::provider::testing::RunInFreshProcess([] {
        SetChainRetrieveFunction(Recording);
        // An end certificate whose issuer is looked for by URL: build one with an AIA through the layer.
        HCERTSTORE none = StoreOf({});
        CERT_CHAIN_ENGINE_CONFIG config{};
        config.cbSize = sizeof config;
        HCERTCHAINENGINE engine = nullptr;
        ASSERT_TRUE(CertCreateCertificateChainEngine(&config, &engine));
        Cert ee = LoadCert("aia-ee");
        ASSERT_TRUE(ee);
        auto run = [&](DWORD flags, DWORD paraSize, DWORD paraTimeout) {
            seenTimeout = 0xFFFFFFFF;
            CERT_CHAIN_PARA para{};
            para.cbSize = paraSize;
            para.dwUrlRetrievalTimeout = paraTimeout;
            PCCERT_CHAIN_CONTEXT chain = nullptr;
            FILETIME at = JudgingTime();
            EXPECT_TRUE(CertGetCertificateChain(engine, ee.get(), &at, none, &para, flags, nullptr, &chain));
            CertFreeCertificateChain(chain);
            return seenTimeout;
        };
        const std::string path = "\\CRYPTOGRAPHY\\OID\\EncodingType 0\\CertDllCreateCertificateChainEngine\\Config\\";
        EXPECT_EQ(run(0, 56, 7), 15000u);
        EXPECT_EQ(seenUrl, "http://ca.example.test/ca.der");
        EXPECT_EQ(seenFlags & 1u, 1u);
        EXPECT_EQ(run(CERT_CHAIN_REVOCATION_ACCUMULATIVE_TIMEOUT, 56, 7), 20000u);
        for (long value : {0L, 70000L}) {
            support_registry_put_long((path + "ChainUrlRetrievalTimeoutMilliseconds").c_str(), value);
            EXPECT_EQ(run(0, 56, 7), 15000u) << value;
        }
        support_registry_put_long((path + "ChainUrlRetrievalTimeoutMilliseconds").c_str(), 65535);
        EXPECT_EQ(run(0, 56, 7), 65535u);
        EXPECT_EQ(run(0, 64, 0), 0u);
        EXPECT_EQ(run(0, 64, 1234), 1234u);
        EXPECT_EQ(run(CERT_CHAIN_CACHE_ONLY_URL_RETRIEVAL, 56, 0), 65535u);
        EXPECT_EQ(seenFlags & 2u, 2u);
        CertFreeCertificateChainEngine(engine);
        CertCloseStore(none, 0);
    });
}

TEST(ChainTrace, DetailsGoToStandardOutputAsUtf8) {
    // The copy of the test in the fresh process finds the parent's file through the environment.
    if (getenv("ZT_CHAIN_TRACE_FILE") == nullptr)
        setenv("ZT_CHAIN_TRACE_FILE", (test_tree::fresh_directory("trace") + "/out.txt").c_str(), 1);
    const std::string captured = getenv("ZT_CHAIN_TRACE_FILE");
    setenv("KV_PRINT_CHAIN_DETAIL", "1", 1);
    zt::provider::testing::RunInFreshProcess([captured] {
        TrustRoots({"rsa-root"});
        std::fflush(stdout);
        const int saved = dup(1);
        const int file = open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(file, 1);
        ChainPtr chain = BuildChain("rsa-ee-cyrillic", {"rsa-ca"});
        std::fflush(stdout);
        dup2(saved, 1);
        close(file);
        close(saved);
        ASSERT_TRUE(chain);
        EXPECT_EQ(chain->TrustStatus.dwErrorStatus, 0u);
    });
    unsetenv("KV_PRINT_CHAIN_DETAIL");
    unsetenv("ZT_CHAIN_TRACE_FILE");
    std::ifstream in(captured);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_NE(text.find("CN=Тест"), std::string::npos) << text.substr(0, 2000);
    EXPECT_NE(text.find("----------- Valid chain -----------"), std::string::npos);
    // Each step dumps the certificate it looks for, not only the chain at the end.
    const size_t step = text.find("Find path for:");
    ASSERT_NE(step, std::string::npos);
    EXPECT_LT(text.find("Subject:'", step), text.find("----------- Valid chain -----------"));
    EXPECT_NE(text.find("Build chain is valid."), std::string::npos);
}

}  // namespace
