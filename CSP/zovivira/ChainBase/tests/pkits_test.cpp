// The path-validation suite PKITS: end certificates of the sections that need no revocation data or DSA,
// judged at 2025-01-01 with the trust anchor in the user's "Root" and every other certificate beside it.
#include <filesystem>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "chain_testing.h"
#include "fresh_process.h"

namespace {

using namespace chain_testing;

const char *const kTests[] = {
    // Signature verification (the DSA tests need DSA keys, which no provider here takes).
    "ValidCertificatePathTest1", "InvalidCASignatureTest2", "InvalidEESignatureTest3",
    // Validity periods.
    "InvalidCAnotBeforeDateTest1", "InvalidEEnotBeforeDateTest2", "Validpre2000UTCnotBeforeDateTest3",
    "ValidGeneralizedTimenotBeforeDateTest4", "InvalidCAnotAfterDateTest5", "InvalidEEnotAfterDateTest6",
    "Invalidpre2000UTCEEnotAfterDateTest7", "ValidGeneralizedTimenotAfterDateTest8",
    // Name chaining.
    "InvalidNameChainingTest1", "InvalidNameChainingOrderTest2", "ValidNameChainingWhitespaceTest3",
    "ValidNameChainingWhitespaceTest4", "ValidNameChainingCapitalizationTest5", "ValidNameUIDsTest6",
    "ValidRFC3280MandatoryAttributeTypesTest7", "ValidRFC3280OptionalAttributeTypesTest8",
    "ValidUTF8StringEncodedNamesTest9", "ValidRolloverfromPrintableStringtoUTF8StringTest10",
    "ValidUTF8StringCaseInsensitiveMatchTest11",
    // Basic constraints.
    "InvalidMissingbasicConstraintsTest1", "InvalidcAFalseTest2", "InvalidcAFalseTest3",
    "ValidbasicConstraintsNotCriticalTest4", "InvalidpathLenConstraintTest5", "InvalidpathLenConstraintTest6",
    "ValidpathLenConstraintTest7", "ValidpathLenConstraintTest8", "InvalidpathLenConstraintTest9",
    "InvalidpathLenConstraintTest10", "InvalidpathLenConstraintTest11", "InvalidpathLenConstraintTest12",
    "ValidpathLenConstraintTest13", "ValidpathLenConstraintTest14", "ValidSelfIssuedpathLenConstraintTest15",
    "InvalidSelfIssuedpathLenConstraintTest16", "ValidSelfIssuedpathLenConstraintTest17",
    // Key usage.
    "InvalidkeyUsageCriticalkeyCertSignFalseTest1", "InvalidkeyUsageNotCriticalkeyCertSignFalseTest2",
    "ValidkeyUsageNotCriticalTest3",
    // Require explicit policy.
    "ValidrequireExplicitPolicyTest1", "ValidrequireExplicitPolicyTest2", "InvalidrequireExplicitPolicyTest3",
    "ValidrequireExplicitPolicyTest4", "InvalidrequireExplicitPolicyTest5", "ValidSelfIssuedrequireExplicitPolicyTest6",
    "InvalidSelfIssuedrequireExplicitPolicyTest7", "InvalidSelfIssuedrequireExplicitPolicyTest8",
    // Private certificate extensions.
    "ValidUnknownNotCriticalCertificateExtensionTest1", "InvalidUnknownCriticalCertificateExtensionTest2"};

// Where this engine's verdict differs from the test's name, and why.
const std::map<std::string, const char *> kDifferences = {
    {"ValidRolloverfromPrintableStringtoUTF8StringTest10", "UTF8String names compare byte for byte"},
    {"ValidUTF8StringCaseInsensitiveMatchTest11", "UTF8String names compare byte for byte"},
    {"ValidSelfIssuedpathLenConstraintTest15", "self-issued certificates count against the path length"},
    {"ValidSelfIssuedpathLenConstraintTest17", "self-issued certificates count against the path length"},
    // The explicit-policy condition is tested at each certificate before its own decrement, so a counter that
    // reaches 0 only with the end certificate never fails the path.
    {"InvalidrequireExplicitPolicyTest3", "explicit policy tested before the certificate's own decrement"},
    {"InvalidSelfIssuedrequireExplicitPolicyTest7", "explicit policy tested before the certificate's own decrement"},
    {"InvalidSelfIssuedrequireExplicitPolicyTest8", "explicit policy tested before the certificate's own decrement"},
    // The trust anchor is part of the path and carries no certificate policies, so the policy tree is empty.
    {"ValidrequireExplicitPolicyTest4", "the root's missing policies empty the policy tree"},
};

std::vector<std::string> AllTests() {
    std::vector<std::string> names(std::begin(kTests), std::end(kTests));
    // Name constraints: every test of the section.
    for (const auto &entry : std::filesystem::directory_iterator(FixturePath("../pkits/certs"))) {
        const std::string file = entry.path().filename().string();
        if (file.find("nameConstraintsTest") != std::string::npos && file.size() > 6 &&
            file.compare(file.size() - 6, 6, "EE.crt") == 0)
            names.push_back(file.substr(0, file.size() - 6));
    }
    return names;
}

TEST(Pkits, VerdictsFollowTheTestNamesSaveTheListedDifferences) {
    const std::vector<std::string> tests = AllTests();
    ASSERT_EQ(tests.size(), 52u + 38u);
    zt::provider::testing::RunInFreshProcess([tests] {
        TrustRoots({"../pkits/certs/TrustAnchorRootCertificate"});
        std::vector<std::string> others;
        for (const auto &entry : std::filesystem::directory_iterator(FixturePath("../pkits/certs"))) {
            const std::string file = entry.path().filename().string();
            if (file != "TrustAnchorRootCertificate.crt")
                others.push_back("../pkits/certs/" + file.substr(0, file.size() - 4));
        }
        HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
        for (const std::string &name : others) {
            const Bytes der = Fixture(name + ".crt");
            ASSERT_TRUE(CertAddEncodedCertificateToStore(store, kEncoding, der.data(), static_cast<DWORD>(der.size()),
                                                         CERT_STORE_ADD_ALWAYS, nullptr))
                << name;
        }
        FILETIME at = FromUnix(1735689600);  // 2025-01-01
        CERT_CHAIN_PARA para{};
        para.cbSize = sizeof para;
        for (const std::string &test : tests) {
            const Bytes der = Fixture("../pkits/certs/" + test + "EE.crt");
            Cert ee(CertCreateCertificateContext(kEncoding, der.data(), static_cast<DWORD>(der.size())));
            ASSERT_TRUE(ee) << test;
            PCCERT_CHAIN_CONTEXT chain = nullptr;
            ASSERT_TRUE(CertGetCertificateChain(nullptr, ee.get(), &at, store, &para, 0, nullptr, &chain)) << test;
            const DWORD status = chain->TrustStatus.dwErrorStatus;
            CertFreeCertificateChain(chain);
            const bool named = test.rfind("Valid", 0) == 0;
            const auto difference = kDifferences.find(test);
            const bool expected = difference == kDifferences.end() ? named : !named;
            EXPECT_EQ(status == 0, expected)
                << test << " status 0x" << std::hex << status
                << (difference != kDifferences.end() ? std::string(" (") + difference->second + ")" : "");
        }
        CertCloseStore(store, 0);
    });
}

}  // namespace
