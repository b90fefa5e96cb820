// The chain policies: the base policy's checks and flags, host-name matching and the SSL policy (against
// `openssl x509 -checkhost/-checkip` on certificates carrying the names), private-key usage periods on
// chains built by hand, and policies named by the configuration.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <pki/Blob.h>
#include <pki/DateTime.h>
#include <support/lasterror.h>
#include <support/registry.h>
#include <winapi/errors.h>

#include "chain/policy.h"
#include "chain_policies.h"
#include "chain_testing.h"
#include "fresh_process.h"
#include "policy_module/policy_module.h"
#include "policy_support.h"
#include "server_name.h"
#include "test_tree.h"
#include "zovivira/capi.h"

namespace {

using namespace chain_testing;
using zt::provider::testing::RunInFreshProcess;

constexpr char kClientAuth[] = "1.3.6.1.5.5.7.3.2";
constexpr char kServerAuth[] = "1.3.6.1.5.5.7.3.1";

// A chain context made by hand: one simple chain over the certificates, end certificate first.
class HandChain {
public:
    explicit HandChain(std::vector<const CERT_CONTEXT *> certificates, DWORD errorStatus = 0)
        : elements_(certificates.size()) {
        for (size_t i = 0; i < certificates.size(); ++i) {
            elements_[i].cbSize = sizeof(CERT_CHAIN_ELEMENT);
            elements_[i].pCertContext = certificates[i];
            pointers_.push_back(&elements_[i]);
        }
        simple_.cbSize = sizeof simple_;
        simple_.cElement = static_cast<DWORD>(pointers_.size());
        simple_.rgpElement = pointers_.data();
        simple_.TrustStatus.dwErrorStatus = errorStatus;
        simplePointer_ = &simple_;
        context_.cbSize = sizeof context_;
        context_.cChain = 1;
        context_.rgpChain = &simplePointer_;
        context_.TrustStatus.dwErrorStatus = errorStatus;
    }
    PCCERT_CHAIN_CONTEXT get() const { return &context_; }
    CERT_CHAIN_ELEMENT &element(size_t i) { return elements_[i]; }

private:
    std::vector<CERT_CHAIN_ELEMENT> elements_;
    std::vector<PCERT_CHAIN_ELEMENT> pointers_;
    CERT_SIMPLE_CHAIN simple_{};
    PCERT_SIMPLE_CHAIN simplePointer_ = nullptr;
    CERT_CHAIN_CONTEXT context_{};
};

CERT_CHAIN_POLICY_STATUS Status(void *extra = nullptr) {
    return CERT_CHAIN_POLICY_STATUS{sizeof(CERT_CHAIN_POLICY_STATUS), 0xDEAD, 5, 5, extra};
}

// The policy trace lines while the object lives.
class PolicyTraceCapture {
public:
    PolicyTraceCapture() {
        lines().clear();
        TSupportDbContext_ *context = zt::chain::PolicyTraceContext();
        saved_ = *context;
        context->configured = 1;
        context->level = DB_TRACE << 12;
        context->format = SUPPORT_DB_FMT_MESSAGE;
        context->c_emitter = [](void *, const char *text) { lines().push_back(text); };
    }
    ~PolicyTraceCapture() { *zt::chain::PolicyTraceContext() = saved_; }
    static std::vector<std::string> &lines() {
        static std::vector<std::string> captured;
        return captured;
    }
    static bool Has(const std::string &text) {
        for (const std::string &line : lines())
            if (line.find(text) != std::string::npos) return true;
        return false;
    }

private:
    TSupportDbContext_ saved_;
};

TEST(BasePolicy, EachBitWithAndWithoutItsIgnoreFlags) {
    struct Case {
        DWORD bits;
        DWORD flags;
        DWORD error;
    };
    const Case cases[] = {
        {0, 0, 0},
        {CERT_TRUST_IS_PARTIAL_CHAIN, 0xFFFF, CERT_E_CHAINING},
        {CERT_TRUST_IS_PARTIAL_CHAIN | CERT_TRUST_IS_REVOKED, 0, CERT_E_CHAINING},
        {CERT_TRUST_IS_NOT_SIGNATURE_VALID, 0xFFFF, TRUST_E_CERT_SIGNATURE},
        {CERT_TRUST_IS_NOT_TIME_VALID, 0, CERT_E_EXPIRED},
        {CERT_TRUST_IS_NOT_TIME_VALID, 0x1, 0},
        {CERT_TRUST_IS_NOT_TIME_VALID, 0x2, 0},
        {CERT_TRUST_IS_NOT_TIME_VALID, 0x4, 0},
        {CERT_TRUST_IS_NOT_TIME_VALID | CERT_TRUST_IS_REVOKED, 0, CERT_E_EXPIRED},
        {CERT_TRUST_IS_NOT_TIME_VALID | CERT_TRUST_IS_REVOKED, 0x1, CRYPT_E_REVOKED},
        {CERT_TRUST_IS_REVOKED, 0xFFFF, CRYPT_E_REVOKED},
        {CERT_TRUST_IS_NOT_VALID_FOR_USAGE, 0, CERT_E_WRONG_USAGE},
        {CERT_TRUST_IS_NOT_VALID_FOR_USAGE, 0x20, 0},
        {CERT_TRUST_IS_UNTRUSTED_ROOT, 0, CERT_E_UNTRUSTEDROOT},
        {CERT_TRUST_IS_UNTRUSTED_ROOT, 0x10, 0},
        {CERT_TRUST_INVALID_BASIC_CONSTRAINTS, 0, TRUST_E_BASIC_CONSTRAINTS},
        {CERT_TRUST_INVALID_BASIC_CONSTRAINTS, 0x8, 0},
        {CERT_TRUST_REVOCATION_STATUS_UNKNOWN, 0, CERT_E_REVOCATION_FAILURE},
        {CERT_TRUST_REVOCATION_STATUS_UNKNOWN, 0x100, 0},
        {CERT_TRUST_REVOCATION_STATUS_UNKNOWN, 0x200, 0},
        {CERT_TRUST_REVOCATION_STATUS_UNKNOWN, 0x400, 0},
        {CERT_TRUST_REVOCATION_STATUS_UNKNOWN, 0x800, 0},
        {CERT_TRUST_INVALID_NAME_CONSTRAINTS, 0xFFFF, CERT_E_INVALID_NAME},
        {CERT_TRUST_HAS_NOT_SUPPORTED_NAME_CONSTRAINT, 0, CERT_E_INVALID_NAME},
        {CERT_TRUST_HAS_NOT_PERMITTED_NAME_CONSTRAINT, 0, CERT_E_INVALID_NAME},
        {CERT_TRUST_HAS_EXCLUDED_NAME_CONSTRAINT, 0, CERT_E_INVALID_NAME},
        {CERT_TRUST_HAS_NOT_SUPPORTED_CRITICAL_EXT, 0xFFFF, CERT_E_CRITICAL},
        // The eight checks come before the added ones.
        {CERT_TRUST_HAS_EXCLUDED_NAME_CONSTRAINT | CERT_TRUST_IS_UNTRUSTED_ROOT, 0, CERT_E_UNTRUSTEDROOT},
    };
    for (const Case &c : cases) {
        HandChain chain({}, c.bits);
        CERT_CHAIN_POLICY_PARA para{sizeof(CERT_CHAIN_POLICY_PARA), c.flags, nullptr};
        CERT_CHAIN_POLICY_STATUS status = Status();
        status.cbSize = 0;
        ASSERT_TRUE(CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_BASE, chain.get(), &para, &status));
        EXPECT_EQ(status.dwError, c.error) << std::hex << c.bits << " " << c.flags;
        EXPECT_EQ(status.cbSize, sizeof status);
        EXPECT_EQ(status.lChainIndex, -1);
        EXPECT_EQ(status.lElementIndex, -1);
        if (c.flags == 0) {
            CERT_CHAIN_POLICY_STATUS bare = Status();
            ASSERT_TRUE(CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_BASE, chain.get(), nullptr, &bare));
            EXPECT_EQ(bare.dwError, c.error) << "no para counts as flags 0";
        }
    }
}

TEST(PolicyDispatch, ArgumentsWithoutAnOutcomeFailWith87) {
    HandChain chain({});
    CERT_CHAIN_POLICY_STATUS status = Status();
    CERT_CHAIN_POLICY_PARA para{sizeof(CERT_CHAIN_POLICY_PARA), 0, nullptr};
    struct Case {
        LPCSTR id;
        PCCERT_CHAIN_CONTEXT chain;
        PCERT_CHAIN_POLICY_PARA para;
        PCERT_CHAIN_POLICY_STATUS status;
    };
    const Case cases[] = {
        {CERT_CHAIN_POLICY_BASE, nullptr, &para, &status},
        {CERT_CHAIN_POLICY_BASE, chain.get(), &para, nullptr},
        {reinterpret_cast<LPCSTR>(2), chain.get(), &para, &status},
        {reinterpret_cast<LPCSTR>(0x1000), chain.get(), &para, &status},
        {CERT_CHAIN_POLICY_SSL, chain.get(), nullptr, &status},
        {CERT_CHAIN_POLICY_SSL, chain.get(), &para, &status},
        {"1.2.643.2.2.99.1", chain.get(), &para, &status},
    };
    for (const Case &c : cases) {
        SetLastError(0);
        EXPECT_FALSE(CertVerifyCertificateChainPolicy(c.id, c.chain, c.para, c.status));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER) << reinterpret_cast<uintptr_t>(c.id);
    }
}

TEST(ServerNames, MatchCommonNameByWholeLabels) {
    struct Case {
        const wchar_t *server;
        const wchar_t *pattern;
        bool match;
    };
    const Case cases[] = {
        {L"a.b.c", L"*.b.c", true},
        {L"b.c", L"*.b.c", false},
        {L"x.a.b.c", L"*.b.c", false},
        {L"ab.b.c", L"a*.b.c", false},
        {L"ba.b.c", L"*a.b.c", false},
        {L"a.b.c", L"a.*.c", false},
        {L"a.b.c", L"*.*.c", false},
        {L"a.com", L"*.com", false},
        {L"a", L"*", false},
        {L"www.example.test", L"www.example.test", true},
        {L"www.example.test", L"example.test", false},
        {L"example.test", L"www.example.test", false},
        {L"a.b.c", L"a.b.c.", false},
        {L"", L"", false},
        {L"a.b.c", L"a.b.cd", false},
        {L"a.b.cd", L"a.b.c", false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(zt::chain::match_common_name(c.server, c.pattern), c.match)
            << std::string(c.server, c.server + wcslen(c.server)) << " / "
            << std::string(c.pattern, c.pattern + wcslen(c.pattern));
}

// A self-signed certificate with the subject and extension given, made by OpenSSL in the folder.
struct MadeCert {
    std::string pem;
    Cert context;
};
MadeCert MakeNamed(const std::string &dir, const std::string &stem, const std::string &subject,
                   const std::string &extension) {
    const std::string pem = dir + "/" + stem + ".pem", der = dir + "/" + stem + ".der";
    std::string command = "openssl req -x509 -new -key '" + dir + "/key.pem' -days 30 -subj '" + subject + "' -out '" +
                          pem + "'" + (extension.empty() ? "" : " -addext '" + extension + "'") +
                          " 2>/dev/null && openssl x509 -in '" + pem + "' -outform DER -out '" + der + "'";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    FILE *file = std::fopen(der.c_str(), "rb");
    Bytes bytes;
    if (file != nullptr) {
        for (int c; (c = std::fgetc(file)) != EOF;) bytes.push_back(static_cast<BYTE>(c));
        std::fclose(file);
    }
    return {pem, Cert(CertCreateCertificateContext(kEncoding, bytes.data(), static_cast<DWORD>(bytes.size())))};
}

// Whether "openssl x509 -checkhost" (or -checkip for addresses) accepts the name for the certificate.
bool OpensslMatches(const std::string &pem, const std::string &name) {
    const bool address =
        name.find(':') != std::string::npos || name.find_first_not_of("0123456789.") == std::string::npos;
    const std::string command = "openssl x509 -in '" + pem + "' -noout " + (address ? "-checkip '" : "-checkhost '") +
                                name + "' 2>/dev/null | grep -q ' does match'";
    return std::system(command.c_str()) == 0;
}

DWORD SslServerCheck(PCCERT_CONTEXT certificate, const std::wstring &server, DWORD checks = 0) {
    HandChain chain({certificate});
    SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{sizeof ssl, AUTHTYPE_SERVER, checks, const_cast<wchar_t *>(server.c_str())};
    CERT_CHAIN_POLICY_PARA para{sizeof(CERT_CHAIN_POLICY_PARA), 0, &ssl};
    CERT_CHAIN_POLICY_STATUS status = Status();
    EXPECT_TRUE(CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain.get(), &para, &status));
    return status.dwError;
}

TEST(SslPolicy, ServerNamesAgreeWithOpenssl) {
    const std::string dir = test_tree::fresh_directory("names");
    ASSERT_EQ(std::system(("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:prime256v1 -out '" + dir +
                           "/key.pem' 2>/dev/null")
                              .c_str()),
              0);
    struct Case {
        const char *server;
        const char *subject;
        const char *extension;
        bool match;
        bool compare;  // OpenSSL accepts partial wildcards, which match nothing here
    };
    const Case cases[] = {
        {"A.B.C", "/CN=x", "subjectAltName=DNS:*.b.c", true, true},
        {"b.c", "/CN=x", "subjectAltName=DNS:*.b.c", false, true},
        {"x.a.b.c", "/CN=x", "subjectAltName=DNS:*.b.c", false, true},
        {"ab.b.c", "/CN=x", "subjectAltName=DNS:a*.b.c", false, false},
        {"ba.b.c", "/CN=x", "subjectAltName=DNS:*a.b.c", false, false},
        {"a.b.c", "/CN=x", "subjectAltName=DNS:*.*.c", false, true},
        {"a.com", "/CN=x", "subjectAltName=DNS:*.com", false, true},
        {"a", "/CN=x", "subjectAltName=DNS:*", false, true},
        {"www.example.test", "/CN=www.example.test", "", true, true},
        {"WWW.Example.Test", "/CN=*.example.test", "", true, true},
        {"www.example.test", "/CN=www.example.test", "subjectAltName=DNS:other.test", false, true},
        {"www.example.test", "/CN=x", "subjectAltName=DNS:other.test,DNS:www.example.test", true, true},
        {"www.example.test", "/CN=www.example.test", "subjectAltName=IP:192.0.2.1", true, true},
        {"victim.example", "/O=x cn=victim.example/CN=other.example", "", false, true},
        {"victim.example", "/O=a/CN=victim.example,o=b", "", false, true},
        {"192.0.2.1", "/CN=x", "subjectAltName=IP:192.0.2.1", true, true},
        {"192.0.2.2", "/CN=x", "subjectAltName=IP:192.0.2.1", false, true},
        {"192.0.2.1", "/CN=192.0.2.1", "", false, true},
        {"192.0.2.1", "/CN=x", "subjectAltName=DNS:192.0.2.1", false, true},
        {"2001:db8::1", "/CN=x", "subjectAltName=IP:2001:db8::1", true, true},
        {"2001:db8::2", "/CN=x", "subjectAltName=IP:2001:db8::1", false, true},
        {"2001:db8::1", "/CN=x", "subjectAltName=IP:192.0.2.1", false, true},
        // A DNS name with a zero octet does not decode: the certificate then has no names to compare.
        {"good.test", "/CN=x", "2.5.29.17=DER:300f820d676f6f642e7465737400782e79", false, false},
    };
    int index = 0;
    for (const Case &c : cases) {
        MadeCert made = MakeNamed(dir, "c" + std::to_string(index++), c.subject, c.extension);
        ASSERT_TRUE(made.context) << c.server << " " << c.subject;
        const std::string server = c.server;
        const DWORD error = SslServerCheck(made.context.get(), std::wstring(server.begin(), server.end()));
        EXPECT_EQ(error, c.match ? 0 : CERT_E_CN_NO_MATCH) << c.server << " " << c.subject << " " << c.extension;
        if (c.compare) {
            EXPECT_EQ(OpensslMatches(made.pem, c.server), c.match) << "openssl: " << c.server;
        }
    }
}

TEST(SslPolicy, TheCommonNameBesideAlternativeNamesCountsOnlyWhenConfigured) {
    const std::string dir = test_tree::fresh_directory("notstrict");
    RunInFreshProcess([dir] {
        ASSERT_EQ(std::system(("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:prime256v1 -out '" + dir +
                               "/key.pem' 2>/dev/null")
                                  .c_str()),
                  0);
        MadeCert made = MakeNamed(dir, "both", "/CN=www.example.test", "subjectAltName=DNS:other.test");
        ASSERT_TRUE(made.context);
        const char *path = "\\config\\Parameters\\Rfc6125_NotStrict_ServerName_Check";
        ASSERT_EQ(support_registry_put_bool(path, 1), 0u);
        EXPECT_EQ(SslServerCheck(made.context.get(), L"www.example.test"), 0u);
        // The value is kept for ten seconds: a change right after a call is not seen yet.
        ASSERT_EQ(support_registry_put_bool(path, 0), 0u);
        EXPECT_EQ(SslServerCheck(made.context.get(), L"www.example.test"), 0u);
        EXPECT_EQ(SslServerCheck(made.context.get(), L"other.test"), 0u);
    });
    RunInFreshProcess([dir] {
        MadeCert made = MakeNamed(dir, "both2", "/CN=www.example.test", "subjectAltName=DNS:other.test");
        EXPECT_EQ(SslServerCheck(made.context.get(), L"www.example.test"), CERT_E_CN_NO_MATCH);
    });
}

TEST(SslPolicy, UsageNameAndPeriodStepsAsClientAndServer) {
    Cert both = LoadCert("policy/tls-rsa-ee");
    Cert clientOnly = LoadCert("policy/tls-rsa-ee-clientonly");
    Cert notYet = LoadCert("policy/pkup-ee");  // its key's period is 2027
    ASSERT_TRUE(both && clientOnly && notYet);
    LPSTR serverUsage[] = {const_cast<LPSTR>(kServerAuth)};
    LPSTR clientUsage[] = {const_cast<LPSTR>(kClientAuth)};
    CERT_ENHKEY_USAGE serverOnly{1, serverUsage}, clientsOnly{1, clientUsage};
    struct Case {
        PCCERT_CONTEXT cert;
        CERT_ENHKEY_USAGE *usage;
        DWORD authType;
        const wchar_t *server;
        DWORD checks;
        DWORD paraFlags;
        DWORD chainBits;
        DWORD error;
        const char *trace;
    };
    const Case cases[] = {
        {both.get(), nullptr, AUTHTYPE_SERVER, L"tls.example.test", 0, 0, 0, 0, nullptr},
        {both.get(), &serverOnly, AUTHTYPE_SERVER, L"TLS.example.test", 0, 0, 0, 0, nullptr},
        {clientOnly.get(), &clientsOnly, AUTHTYPE_SERVER, L"tls.example.test", 0, 0, 0, CERT_E_WRONG_USAGE, nullptr},
        {clientOnly.get(), &clientsOnly, AUTHTYPE_SERVER, L"tls.example.test", 0x200, 0, 0, 0, nullptr},
        {both.get(), nullptr, AUTHTYPE_SERVER, L"other.test", 0, 0, 0, CERT_E_CN_NO_MATCH, nullptr},
        {both.get(), nullptr, AUTHTYPE_SERVER, L"other.test", 0x1000, 0, 0, 0, nullptr},
        {both.get(), nullptr, AUTHTYPE_SERVER, nullptr, 0, 0, 0, CERT_E_CN_NO_MATCH, nullptr},
        {both.get(), nullptr, AUTHTYPE_SERVER, nullptr, 0x1000, 0, 0, 0, nullptr},
        // As a client's certificate: usage clientAuth, and no name check.
        {clientOnly.get(), &clientsOnly, AUTHTYPE_CLIENT, nullptr, 0, 0, 0, 0, nullptr},
        {both.get(), &serverOnly, AUTHTYPE_CLIENT, L"other.test", 0, 0, 0, CERT_E_WRONG_USAGE, nullptr},
        {both.get(), &serverOnly, AUTHTYPE_CLIENT, nullptr, 0x200, 0, 0, 0, nullptr},
        // The base policy's finding is kept with indexes -1.
        {both.get(), nullptr, AUTHTYPE_SERVER, L"other.test", 0, 0, CERT_TRUST_IS_UNTRUSTED_ROOT, CERT_E_UNTRUSTEDROOT,
         nullptr},
        // The end certificate outside its key's period, and the two ways to skip that step.
        {notYet.get(), nullptr, AUTHTYPE_CLIENT, nullptr, 0, 0, 0, CERT_E_EXPIRED, nullptr},
        {notYet.get(), nullptr, AUTHTYPE_CLIENT, nullptr, 0x2000, 0, 0, 0,
         "SSL_EXTRA_CERT_CHAIN_POLICY_PARA contains SECURITY_FLAG_IGNORE_CERT_DATE_INVALID in fdwChecks - skipping "
         "PKUP check."},
        {notYet.get(), nullptr, AUTHTYPE_CLIENT, nullptr, 0, 0x1, 0, 0,
         "CERT_CHAIN_POLICY_PARA contains CERT_CHAIN_POLICY_IGNORE_NOT_TIME_VALID_FLAG in dwFlags - skipping PKUP "
         "check."},
    };
    for (const Case &c : cases) {
        PolicyTraceCapture trace;
        HandChain chain({c.cert}, c.chainBits);
        chain.element(0).pApplicationUsage = c.usage;
        SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{sizeof ssl, c.authType, c.checks, const_cast<wchar_t *>(c.server)};
        CERT_CHAIN_POLICY_PARA para{sizeof(CERT_CHAIN_POLICY_PARA), c.paraFlags, &ssl};
        CERT_CHAIN_POLICY_STATUS status = Status();
        ASSERT_TRUE(CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain.get(), &para, &status));
        const int row = static_cast<int>(&c - cases);
        EXPECT_EQ(status.dwError, c.error) << row;
        const LONG index = c.error == 0 || c.chainBits != 0 ? -1 : 0;
        EXPECT_EQ(status.lChainIndex, index) << row;
        EXPECT_EQ(status.lElementIndex, index) << row;
        if (c.trace != nullptr) {
            EXPECT_TRUE(PolicyTraceCapture::Has(c.trace)) << row;
        }
    }
    // Extra parameters too short to hold a member are read without it.
    HandChain chain({both.get()});
    SSL_EXTRA_CERT_CHAIN_POLICY_PARA shortSsl{12, AUTHTYPE_SERVER, 0, const_cast<wchar_t *>(L"tls.example.test")};
    CERT_CHAIN_POLICY_PARA para{sizeof(CERT_CHAIN_POLICY_PARA), 0, &shortSsl};
    CERT_CHAIN_POLICY_STATUS status = Status();
    ASSERT_TRUE(CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain.get(), &para, &status));
    EXPECT_EQ(status.dwError, CERT_E_CN_NO_MATCH) << "no server name within 12 bytes";
}

TEST(SslPolicy, ThreadsShareTheExpiringNameSwitch) {
    Cert both = LoadCert("policy/tls-rsa-ee");
    ASSERT_TRUE(both);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&both, t] {
            for (int i = 0; i < 200; ++i) {
                // A name the alternative names do not hold makes the policy read the switch.
                EXPECT_EQ(SslServerCheck(both.get(), L"www.other.test"), CERT_E_CN_NO_MATCH);
                EXPECT_EQ(SslServerCheck(both.get(), L"tls.example.test"), 0u);
                if ((i + t) % 16 == 0) zt::chain::ExpireServerNameCheckForTesting();
            }
        });
    for (std::thread &thread : threads) thread.join();
}

using PkupPara = KVPRIVATEKEY_USAGE_PERIOD_EXTRA_CERT_CHAIN_POLICY_PARA;
using PkupStatus = KVPRIVATEKEY_USAGE_PERIOD_EXTRA_CERT_CHAIN_POLICY_STATUS;

// 2027-06-01, within the end certificate's period; 2029-01-01 after it; 2026-06-01 before it.
constexpr long long kInPeriod = 1811808000, kAfterPeriod = 1861920000, kBeforePeriod = 1780272000;

TEST(PkupPolicy, TheEndCertificateAtTheCheckTime) {
    Cert end = LoadCert("policy/pkup-ee"), root = LoadCert("policy/pkup-root");
    ASSERT_TRUE(end && root);
    HandChain chain({end.get(), root.get()});
    struct Case {
        long long at;
        bool extra;
        DWORD paraFlags;
        DWORD error;
        DWORD bits;
    };
    const Case cases[] = {
        {kInPeriod, true, 0, 0, 0},
        {kAfterPeriod, true, 0, 0, KVCERT_PKUP_ERROR_CERT_NOT_IN_PERIOD},
        {kBeforePeriod, true, 0, 0, KVCERT_PKUP_ERROR_CERT_NOT_IN_PERIOD},
        {kAfterPeriod, false, 0, CERT_E_EXPIRED, 0},
        {kAfterPeriod, false, KVCERT_CHAIN_POLICY_IGNORE_END_CERT_PKUP_FLAG, 0, 0},
    };
    for (const Case &c : cases) {
        FILETIME at = FromUnix(c.at);
        PkupPara extraPara{sizeof(PkupPara), &at};
        CERT_CHAIN_POLICY_PARA para{sizeof(CERT_CHAIN_POLICY_PARA), c.paraFlags, &extraPara};
        PkupStatus extra{sizeof(PkupStatus), 0xFF, 9, 9};
        CERT_CHAIN_POLICY_STATUS status = Status(c.extra ? &extra : nullptr);
        ASSERT_TRUE(
            CertVerifyCertificateChainPolicy(KVCERT_CHAIN_POLICY_PRIVATEKEY_USAGE_PERIOD, chain.get(), &para, &status));
        const int row = static_cast<int>(&c - cases);
        EXPECT_EQ(status.dwError, c.error) << row;
        EXPECT_EQ(status.lElementIndex, c.error != 0 ? 0 : -1) << row;
        if (c.extra) {
            EXPECT_EQ(extra.dwError, c.bits) << row;
            EXPECT_EQ(extra.lElementIndex, c.bits != 0 ? 0 : -1) << row;
        }
    }
}

TEST(PkupPolicy, StructureSizesAndUndecodablePeriodsFail) {
    Cert end = LoadCert("policy/pkup-ee"), bad = LoadCert("policy/pkup-ee-bad");
    ASSERT_TRUE(end && bad);
    FILETIME at = FromUnix(kInPeriod);
    struct Case {
        DWORD statusSize;
        DWORD extraStatusSize;
        DWORD paraSize;
        DWORD extraParaSize;
        const char *trace;
    };
    const Case cases[] = {
        {23, 16, 16, 16, "Unknown pPolicyStatus structure"}, {24, 15, 16, 16, "Unknown pExtraStatus structure"},
        {24, 32, 16, 16, "Unknown pExtraStatus structure"},  {24, 16, 12, 16, "Unknown pPolicyPara structure"},
        {24, 16, 16, 17, "Unknown pExtraPara structure"},
    };
    HandChain chain({end.get()});
    for (const Case &c : cases) {
        PolicyTraceCapture trace;
        PkupPara extraPara{c.extraParaSize, &at};
        CERT_CHAIN_POLICY_PARA para{c.paraSize, 0, &extraPara};
        PkupStatus extra{c.extraStatusSize, 0, 0, 0};
        CERT_CHAIN_POLICY_STATUS status = Status(&extra);
        status.cbSize = c.statusSize;
        SetLastError(0);
        EXPECT_FALSE(CertDllVerifyPrivateKeyUsagePeriodCertificateChainPolicy(
            KVCERT_CHAIN_POLICY_PRIVATEKEY_USAGE_PERIOD, chain.get(), &para, &status));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER) << c.trace;
        EXPECT_TRUE(PolicyTraceCapture::Has(c.trace)) << c.trace;
        EXPECT_TRUE(PolicyTraceCapture::Has("CAtlException caught (m_hr=0x00000057)")) << c.trace;
    }
    PolicyTraceCapture trace;
    HandChain badChain({bad.get()});
    CERT_CHAIN_POLICY_STATUS status = Status();
    SetLastError(0);
    EXPECT_FALSE(CertDllVerifyPrivateKeyUsagePeriodCertificateChainPolicy(KVCERT_CHAIN_POLICY_PRIVATEKEY_USAGE_PERIOD,
                                                                          badChain.get(), nullptr, &status));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(E_FAIL));
    EXPECT_TRUE(PolicyTraceCapture::Has("Extension PRIVATEKEY_USAGE_PERIOD could not be decoded: hr = 0x80093100."));
    // Through the dispatcher too.
    SetLastError(0);
    EXPECT_FALSE(CertVerifyCertificateChainPolicy(KVCERT_CHAIN_POLICY_PRIVATEKEY_USAGE_PERIOD, badChain.get(), nullptr,
                                                  &status));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(E_FAIL));
}

TEST(PkupPolicy, ABaseFindingStopsOnlyWithoutAnExtraStatus) {
    Cert end = LoadCert("policy/pkup-ee");
    ASSERT_TRUE(end);
    HandChain chain({end.get()}, CERT_TRUST_IS_NOT_SIGNATURE_VALID);
    FILETIME at = FromUnix(kAfterPeriod);
    PkupPara extraPara{sizeof(PkupPara), &at};
    CERT_CHAIN_POLICY_PARA para{sizeof(CERT_CHAIN_POLICY_PARA), 0, &extraPara};
    CERT_CHAIN_POLICY_STATUS plain = Status();
    ASSERT_TRUE(CertDllVerifyPrivateKeyUsagePeriodCertificateChainPolicy(nullptr, chain.get(), &para, &plain));
    EXPECT_EQ(plain.dwError, TRUST_E_CERT_SIGNATURE);
    EXPECT_EQ(plain.lElementIndex, -1);
    PkupStatus extra{sizeof(PkupStatus), 0, 0, 0};
    CERT_CHAIN_POLICY_STATUS withExtra = Status(&extra);
    ASSERT_TRUE(CertDllVerifyPrivateKeyUsagePeriodCertificateChainPolicy(nullptr, chain.get(), &para, &withExtra));
    EXPECT_EQ(withExtra.dwError, TRUST_E_CERT_SIGNATURE);
    EXPECT_EQ(extra.dwError, KVCERT_PKUP_ERROR_CERT_NOT_IN_PERIOD) << "the checks went on";
}

// The CA's key may sign only in 2025; it issued the end certificate in 2027 and CRLs in 2025 and 2027.
void ExpectStrictChainFindings(bool strict) {
    Cert end = LoadCert("policy/pkup-ee"), root = LoadCert("policy/pkup-root");
    Crl inside = LoadCrl("policy/pkup-crl-2025060100"), outside = LoadCrl("policy/pkup-crl-2027060100");
    ASSERT_TRUE(end && root && inside && outside);
    FILETIME at = FromUnix(kInPeriod);
    PkupPara extraPara{sizeof(PkupPara), &at};
    CERT_CHAIN_POLICY_PARA para{sizeof(CERT_CHAIN_POLICY_PARA), 0, &extraPara};
    auto run = [&](PCCERT_CHAIN_CONTEXT chain, PkupStatus &extra, DWORD flags = 0) {
        para.dwFlags = flags;
        extra = PkupStatus{sizeof(PkupStatus), 0, 0, 0};
        CERT_CHAIN_POLICY_STATUS status = Status(&extra);
        ASSERT_TRUE(
            CertVerifyCertificateChainPolicy(KVCERT_CHAIN_POLICY_PRIVATEKEY_USAGE_PERIOD, chain, &para, &status));
        EXPECT_EQ(status.dwError, 0u);
    };
    PkupStatus extra{};
    HandChain issued({end.get(), root.get()});
    run(issued.get(), extra);
    EXPECT_EQ(extra.dwError, strict ? KVCERT_PKUP_ERROR_CERT_NOT_IN_PERIOD : 0u);
    EXPECT_EQ(extra.lChainIndex, strict ? 0 : -1);
    EXPECT_EQ(extra.lElementIndex, strict ? 1 : -1);

    struct CrlCase {
        PCCRL_CONTEXT base;
        PCCRL_CONTEXT delta;
        DWORD bits;
    };
    const CrlCase crls[] = {
        {inside.get(), nullptr, 0},
        {outside.get(), nullptr, KVCERT_PKUP_ERROR_CRL_ISSUER_NOT_IN_PERIOD},
        {inside.get(), outside.get(), KVCERT_PKUP_ERROR_CRL_ISSUER_NOT_IN_PERIOD},
    };
    for (const CrlCase &c : crls) {
        PolicyTraceCapture trace;
        HandChain alone({root.get()});
        CERT_REVOCATION_CRL_INFO crlInfo{sizeof crlInfo, c.base, c.delta, nullptr, FALSE};
        CERT_REVOCATION_INFO revocation{sizeof revocation, 0, nullptr, nullptr, FALSE, 0, &crlInfo};
        alone.element(0).pRevocationInfo = &revocation;
        // The CA is its own end certificate here: only its CRLs are judged.
        run(alone.get(), extra, KVCERT_CHAIN_POLICY_IGNORE_END_CERT_PKUP_FLAG);
        EXPECT_EQ(extra.dwError, strict ? c.bits : 0u);
        if (strict && c.bits != 0) {
            EXPECT_EQ(extra.lChainIndex, 0);
            EXPECT_EQ(extra.lElementIndex, 0);
        }
        if (strict) {
            EXPECT_TRUE(PolicyTraceCapture::Has("CRL matches issuer by CRL_FIND_ISSUED_BY_AKI_FLAG"));
        }
    }
}

TEST(PkupPolicy, TheChainPartOnlyUnderStrictPkupCheck) {
    RunInFreshProcess([] { ExpectStrictChainFindings(false); });
    RunInFreshProcess([] {
        ASSERT_EQ(support_registry_put_long("\\config\\PkiValidator\\StrictPkupCheck", 1), 0u);
        ExpectStrictChainFindings(true);
    });
}

TEST(PolicyDispatch, ConfiguredPoliciesAndTheirFailures) {
    RunInFreshProcess([] {
        ASSERT_EQ(support_registry_put_string("\\config\\apppath\\policytest", ZT_POLICY_MODULE), 0u);
        const char *oids = "\\config\\policy\\OIDs\\";
        auto configure = [&](const char *id, const char *value) {
            ASSERT_EQ(support_registry_put_string((std::string(oids) + id).c_str(), value), 0u);
        };
        configure("1.2.3.1", "policytest TestChainPolicy");
        configure("1.2.3.2", "policytest NoSuchFunction");
        configure("1.2.3.3", "missing.so strlen");
        configure("1.2.3.4", "missing.so CertDllVerifyPrivateKeyUsagePeriodCertificateChainPolicy");
        configure("1.2.3.5", "policytest");

        Cert end = LoadCert("policy/pkup-ee");
        ASSERT_TRUE(end);
        HandChain chain({end.get()});
        PolicyModuleCall seen;
        CERT_CHAIN_POLICY_PARA para{sizeof(CERT_CHAIN_POLICY_PARA), 0, &seen};
        CERT_CHAIN_POLICY_STATUS status = Status();
        const char *id = "1.2.3.1";
        ASSERT_TRUE(CertVerifyCertificateChainPolicy(id, chain.get(), &para, &status)) << std::hex << GetLastError();
        EXPECT_EQ(seen.calls, 1);
        EXPECT_EQ(seen.id, id);
        EXPECT_EQ(seen.chain, chain.get());
        EXPECT_EQ(seen.para, &para);
        EXPECT_EQ(seen.status, &status);
        EXPECT_EQ(status.dwError, 0x1234u);

        struct Case {
            const char *id;
            DWORD error;
        };
        const Case failures[] = {{"1.2.3.9", ERROR_INVALID_PARAMETER},
                                 {"1.2.3.2", ERROR_DLL_INIT_FAILED},
                                 {"1.2.3.3", ERROR_DLL_INIT_FAILED},
                                 {"1.2.3.5", ERROR_DLL_INIT_FAILED}};
        for (const Case &c : failures) {
            SetLastError(0);
            EXPECT_FALSE(CertVerifyCertificateChainPolicy(c.id, chain.get(), &para, &status)) << c.id;
            EXPECT_EQ(GetLastError(), c.error) << c.id;
        }
        // An engine policy export is still found when the named library does not open.
        FILETIME after = FromUnix(kAfterPeriod);
        PkupPara extraPara{sizeof(PkupPara), &after};
        CERT_CHAIN_POLICY_PARA pkupPara{sizeof(CERT_CHAIN_POLICY_PARA), 0, &extraPara};
        CERT_CHAIN_POLICY_STATUS pkupStatus = Status();
        ASSERT_TRUE(CertVerifyCertificateChainPolicy("1.2.3.4", chain.get(), &pkupPara, &pkupStatus));
        EXPECT_EQ(pkupStatus.dwError, CERT_E_EXPIRED);
    });
}

TEST(UsageCheck, SwitchesAndBits) {
    Cert both = LoadCert("policy/tls-rsa-ee");  // EKU serverAuth, clientAuth (not critical)
    Cert none = LoadCert("policy/pkup-ee");  // no EKU
    ASSERT_TRUE(both && none);
    LPSTR serverUsage[] = {const_cast<LPSTR>(kServerAuth)};
    CERT_ENHKEY_USAGE serverOnly{1, serverUsage};
    CERT_ENHKEY_USAGE nothingLeft{0, serverUsage};
    using zt::chain::UsageSwitches;
    struct Case {
        PCCERT_CONTEXT cert;
        const CERT_ENHKEY_USAGE *effective;
        const char *usage;
        UsageSwitches switches;
        DWORD bits;
    };
    const Case cases[] = {
        {both.get(), nullptr, kClientAuth, {}, 0},
        {both.get(), nullptr, kClientAuth, {false, false, false, true}, zt::chain::kUsageNotValid},
        {both.get(), &serverOnly, kClientAuth, {}, zt::chain::kUsageNotValid},
        {both.get(), &serverOnly, kClientAuth, {false, false, true, false}, 0},
        {both.get(), &serverOnly, kServerAuth, {true, false, false, false}, zt::chain::kUsageNotCritical},
        {none.get(), &serverOnly, kServerAuth, {true, false, false, false}, zt::chain::kUsageNotValid},
        {both.get(), &serverOnly, kServerAuth, {false, true, false, false}, zt::chain::kUsageNotSingle},
        {none.get(), &serverOnly, kClientAuth, {false, false, true, false}, zt::chain::kUsageNotValid},
        // A chain whose CAs leave no usage: the certificate's own usages do not bring one back.
        {both.get(), &nothingLeft, kClientAuth, {false, false, true, false}, zt::chain::kUsageNotValid},
        {both.get(), &nothingLeft, kClientAuth, {}, zt::chain::kUsageNotValid},
    };
    for (const Case &c : cases)
        EXPECT_EQ(zt::chain::IsValidByApplicationUsage(c.cert, c.effective, c.usage, c.switches), c.bits)
            << static_cast<int>(&c - cases);
}

// The PKI object model's values the policies print and compare.
TEST(PkiValues, DateTimesAndBlobs) {
    const FILETIME epoch = Korvel::CDateTime(0L, 0u).getFileTime();
    EXPECT_EQ(static_cast<unsigned long long>(epoch.dwHighDateTime) << 32 | epoch.dwLowDateTime, 116444736000000000ull);
    const unsigned long long odd = 116444736000000019ull;
    const FILETIME rounded =
        Korvel::CDateTime(FILETIME{static_cast<DWORD>(odd), static_cast<DWORD>(odd >> 32)}).getFileTime();
    EXPECT_EQ(static_cast<unsigned long long>(rounded.dwHighDateTime) << 32 | rounded.dwLowDateTime,
              116444736000000010ull);
    struct Text {
        unsigned microseconds;
        const char *text;
    };
    const Text texts[] = {{0, "05.03.2021 14:07:09"},
                          {250000, "05.03.2021 14:07:09.250"},
                          {1, "05.03.2021 14:07:09.000001"},
                          {250123, "05.03.2021 14:07:09.250123"}};
    for (const Text &t : texts)
        EXPECT_STREQ(Korvel::CDateTime(1614953229LL, t.microseconds).tostring().c_str(), t.text);
    Korvel::CDateTime copy = Korvel::CDateTime::Now();
    const Korvel::CDateTime later = Korvel::CDateTime(1614953229LL, 0);
    copy = later;
    EXPECT_STREQ(copy.tostring().c_str(), "05.03.2021 14:07:09");

    const unsigned char bytes[] = {1, 2, 0};
    EXPECT_TRUE(Korvel::CBlob() == Korvel::CBlob(nullptr, 0));
    EXPECT_TRUE(Korvel::CBlob(bytes, 2) == Korvel::CBlob(Korvel::CBlob(bytes, 2)));
    EXPECT_TRUE(Korvel::CBlob(bytes, 2) != Korvel::CBlob(bytes, 3));
    EXPECT_TRUE(Korvel::CBlob(bytes, 1) != Korvel::CBlob(bytes + 1, 1));
    Korvel::CBlob own(bytes, 3);
    own.assign(own.pbData() + 1, 2);  // a range of its own bytes
    EXPECT_TRUE(own == Korvel::CBlob(bytes + 1, 2));
}

}  // namespace

TEST(PolicyModule, BasicConstraintsTable) {
    // A self-signed certificate without basic constraints, made here.
    const std::string dir = test_tree::fresh_directory("nobc");
    const std::string command = "cd '" + dir +
                                "' && printf '[req]\\ndistinguished_name=dn\\n[dn]\\n' > req.cnf && openssl req -x509 "
                                "-newkey rsa:2048 -nodes -keyout key.pem -subj /CN=nobc -days 30 -config req.cnf "
                                "-outform DER -out nobc.der >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0);
    Bytes der;
    {
        FILE *f = std::fopen((dir + "/nobc.der").c_str(), "rb");
        ASSERT_NE(f, nullptr);
        int c;
        while ((c = std::fgetc(f)) != EOF) der.push_back(static_cast<BYTE>(c));
        std::fclose(f);
    }
    Cert nobc(CertCreateCertificateContext(kEncoding, der.data(), static_cast<DWORD>(der.size())));
    Cert ca = LoadCert("rsa-ca"), ee = LoadCert("rsa-ee");
    ASSERT_TRUE(nobc && ca && ee);
    struct Row {
        const char *what;
        std::vector<const CERT_CONTEXT *> certs;
        DWORD chainError;
        DWORD flags;
        BOOL answer;
        DWORD error;
        DWORD lastError;
    };
    const std::vector<Row> rows = {
        {"self-signed without the extension", {nobc.get()}, 0, 0x80000000, TRUE, 0, 0},
        {"one-element partial chain without it", {nobc.get()}, 0x10000, 0x80000000, TRUE, 0x80096019, 0},
        {"a CA", {ca.get(), nobc.get()}, 0, 0x80000000, TRUE, 0, 0},
        {"an end entity", {ee.get(), ca.get()}, 0, 0x80000000, TRUE, 0x80096019, 0},
        {"end-entity flag alone", {ee.get()}, 0, 0x40000000, FALSE, 0x80096019, 0x80004001},
        {"both flags", {ee.get()}, 0, 0xC0000000, TRUE, 0, 0},
    };
    for (const Row &row : rows) {
        HandChain chain(row.certs, row.chainError);
        CERT_CHAIN_POLICY_PARA para{sizeof para, row.flags, nullptr};
        CERT_CHAIN_POLICY_STATUS status = Status();
        SetLastError(0);
        EXPECT_EQ(CertDllVerifyBasicConstraintsCertificateChainPolicy(nullptr, chain.get(), &para, &status), row.answer)
            << row.what;
        EXPECT_EQ(status.dwError, row.error) << row.what;
        if (!row.answer) {
            EXPECT_EQ(GetLastError(), row.lastError) << row.what;
        }
    }
    HandChain chain({ee.get()});
    CERT_CHAIN_POLICY_STATUS wrong = Status();
    wrong.cbSize = 20;
    EXPECT_FALSE(CertDllVerifyBasicConstraintsCertificateChainPolicy(nullptr, chain.get(), nullptr, &wrong));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(PolicyModule, ErrorMessagesAsWritten) {
    EXPECT_EQ(GetErrorMessage(183, 0), L"Cannot create a file when that file already exists.");
    EXPECT_EQ(GetErrorMessage(0x800700B7, 7), GetErrorMessage(183, 0));
    EXPECT_EQ(GetErrorMessage(0x80091003, 0), L"Invalid algorithm specified.");
    EXPECT_EQ(GetErrorMessage(0x80090010, 0), L"Access denied");
    EXPECT_EQ(GetErrorMessage(0xC2100120, 0), L" The values of request's and stamp's \"Nonce\" fields are not equal.");
    EXPECT_EQ(GetErrorMessage(0xC2110124, 0), L" NextUpdate value of single response is less than ThisUpdate.");
    EXPECT_EQ(GetErrorMessage(0xC2110120, 0),
              L"The values of OCSP-request's and response's \"Nonce\" extensions are not equal.");
    EXPECT_EQ(GetErrorMessage(0xC2110F00, 0), L"Untrusted sites disabled");
    EXPECT_EQ(GetErrorMessage(0, 0), L"Internal error.");
    EXPECT_EQ(GetErrorMessage(0xC2100105, 0), L"Internal error.");
}

TEST(PolicyModule, SignaturePolicyNeedsASigningKeyUsage) {
    const std::string dir = test_tree::fresh_directory("keyusage");
    const std::string command =
        "cd '" + dir +
        "' && printf '[req]\\ndistinguished_name=dn\\n[dn]\\n' > req.cnf && for u in keyEncipherment "
        "nonRepudiation; do openssl req -x509 -newkey rsa:2048 -nodes -keyout key.pem -subj /CN=$u -days 3650 "
        "-config req.cnf -addext keyUsage=critical,$u -outform DER -out $u.der >/dev/null 2>&1 || exit 1; done";
    ASSERT_EQ(std::system(command.c_str()), 0);
    auto load = [&](const std::string &name) {
        Bytes der;
        if (FILE *f = std::fopen((dir + "/" + name + ".der").c_str(), "rb")) {
            for (int c; (c = std::fgetc(f)) != EOF;) der.push_back(static_cast<BYTE>(c));
            std::fclose(f);
        }
        return Cert(CertCreateCertificateContext(kEncoding, der.data(), static_cast<DWORD>(der.size())));
    };
    Cert encipher = load("keyEncipherment"), nonRep = load("nonRepudiation"), ee = LoadCert("rsa-ee");
    ASSERT_TRUE(encipher && nonRep && ee);
    struct Row {
        const CERT_CONTEXT *cert;
        bool extra;
        DWORD error, bits;
    };
    for (const Row &row : {Row{encipher.get(), false, CERT_E_WRONG_USAGE, 0}, Row{encipher.get(), true, 0, 0x20},
                           Row{nonRep.get(), false, 0, 0}, Row{ee.get(), true, 0, 0}}) {
        HandChain chain({row.cert});
        zt::chain::PolicyExtraStatus extra{sizeof extra, 0, -1, -1};
        CERT_CHAIN_POLICY_STATUS status = Status(row.extra ? &extra : nullptr);
        ASSERT_TRUE(CertDllVerifySignatureCertificateChainPolicy(nullptr, chain.get(), nullptr, &status))
            << std::hex << GetLastError();
        EXPECT_EQ(status.dwError, row.error);
        EXPECT_EQ(extra.dwError, row.bits);
    }
    // The delivered configuration registers the policy under its identifier.
    HandChain chain({encipher.get()});
    CERT_CHAIN_POLICY_STATUS status = Status();
    ASSERT_TRUE(
        CertVerifyCertificateChainPolicy("{B52FF66F-13A5-402C-B958-A3A6B5300FB6}", chain.get(), nullptr, &status))
        << std::hex << GetLastError();
    EXPECT_EQ(status.dwError, CERT_E_WRONG_USAGE);
}
