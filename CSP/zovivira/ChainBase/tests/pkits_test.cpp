// The path-validation suite PKITS: end certificates of the sections that need no revocation data or DSA,
// judged at 2025-01-01 with the trust anchor in the user's "Root" and every other certificate beside it, and
// those of the revocation sections judged now with every PKITS CRL beside them as well.
#include <ctime>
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

// Judges each test's end certificate with the trust anchor in the user's "Root" and every other certificate
// (and, with crls, every CRL) in one additional store; a test passes when the chain has no error bit exactly
// when its name says Valid, unless it is listed among the differences.
void JudgePkits(const std::vector<std::string> &tests, const std::map<std::string, const char *> &differences,
                bool crls, DWORD flags, const FILETIME *at, const std::set<std::string> &eitherVerdict = {}) {
    TrustRoots({"../pkits/certs/TrustAnchorRootCertificate"});
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    for (const auto &entry : std::filesystem::directory_iterator(FixturePath("../pkits/certs"))) {
        const std::string file = entry.path().filename().string();
        if (file == "TrustAnchorRootCertificate.crt") continue;
        const Bytes der = Fixture("../pkits/certs/" + file);
        ASSERT_TRUE(CertAddEncodedCertificateToStore(store, kEncoding, der.data(), static_cast<DWORD>(der.size()),
                                                     CERT_STORE_ADD_ALWAYS, nullptr))
            << file;
    }
    if (crls)
        for (const auto &entry : std::filesystem::directory_iterator(FixturePath("../pkits/crls"))) {
            const Bytes der = Fixture("../pkits/crls/" + entry.path().filename().string());
            ASSERT_TRUE(CertAddEncodedCRLToStore(store, kEncoding, der.data(), static_cast<DWORD>(der.size()),
                                                 CERT_STORE_ADD_ALWAYS, nullptr))
                << entry.path();
        }
    CERT_CHAIN_PARA para{};
    para.cbSize = sizeof para;
    for (const std::string &test : tests) {
        const Bytes der = Fixture("../pkits/certs/" + test + "EE.crt");
        Cert ee(CertCreateCertificateContext(kEncoding, der.data(), static_cast<DWORD>(der.size())));
        ASSERT_TRUE(ee) << test;
        PCCERT_CHAIN_CONTEXT chain = nullptr;
        ASSERT_TRUE(CertGetCertificateChain(nullptr, ee.get(), const_cast<FILETIME *>(at), store, &para, flags,
                                            nullptr, &chain))
            << test;
        const DWORD status = chain->TrustStatus.dwErrorStatus;
        CertFreeCertificateChain(chain);
        if (eitherVerdict.count(test) != 0) continue;
        const bool named = test.rfind("Valid", 0) == 0;
        const auto difference = differences.find(test);
        const bool expected = difference == differences.end() ? named : !named;
        EXPECT_EQ(status == 0, expected)
            << test << " status 0x" << std::hex << status
            << (difference != differences.end() ? std::string(" (") + difference->second + ")" : "");
    }
    CertCloseStore(store, 0);
}

TEST(Pkits, VerdictsFollowTheTestNamesSaveTheListedDifferences) {
    const std::vector<std::string> tests = AllTests();
    ASSERT_EQ(tests.size(), 52u + 38u);
    zt::provider::testing::RunInFreshProcess([tests] {
        const FILETIME at = FromUnix(1735689600);  // 2025-01-01
        JudgePkits(tests, kDifferences, false, 0, &at);
    });
}

// The tests that need revocation data: CRLs (4.4), self-issued certificates and CRL signing keys (4.5), CAs
// without cRLSign (4.7.4, 4.7.5), distribution points (4.14) and delta CRLs (4.15).
const char *const kRevocationTests[] = {
    "InvalidMissingCRLTest1", "InvalidRevokedCATest2", "InvalidRevokedEETest3", "InvalidBadCRLSignatureTest4",
    "InvalidBadCRLIssuerNameTest5", "InvalidWrongCRLTest6", "ValidTwoCRLsTest7", "InvalidUnknownCRLEntryExtensionTest8",
    "InvalidUnknownCRLExtensionTest9", "InvalidUnknownCRLExtensionTest10", "InvalidOldCRLnextUpdateTest11",
    "Invalidpre2000CRLnextUpdateTest12", "ValidGeneralizedTimeCRLnextUpdateTest13", "ValidNegativeSerialNumberTest14",
    "InvalidNegativeSerialNumberTest15", "ValidLongSerialNumberTest16", "ValidLongSerialNumberTest17",
    "InvalidLongSerialNumberTest18", "ValidSeparateCertificateandCRLKeysTest19",
    "InvalidSeparateCertificateandCRLKeysTest20", "InvalidSeparateCertificateandCRLKeysTest21",
    "ValidBasicSelfIssuedOldWithNewTest1", "InvalidBasicSelfIssuedOldWithNewTest2",
    "ValidBasicSelfIssuedNewWithOldTest3", "ValidBasicSelfIssuedNewWithOldTest4",
    "InvalidBasicSelfIssuedNewWithOldTest5", "ValidBasicSelfIssuedCRLSigningKeyTest6",
    "InvalidBasicSelfIssuedCRLSigningKeyTest7", "InvalidBasicSelfIssuedCRLSigningKeyTest8",
    "InvalidkeyUsageCriticalcRLSignFalseTest4", "InvalidkeyUsageNotCriticalcRLSignFalseTest5",
    "ValiddistributionPointTest1", "InvaliddistributionPointTest2", "InvaliddistributionPointTest3",
    "ValiddistributionPointTest4", "ValiddistributionPointTest5", "InvaliddistributionPointTest6",
    "ValiddistributionPointTest7", "InvaliddistributionPointTest8", "InvaliddistributionPointTest9",
    "ValidNoissuingDistributionPointTest10", "InvalidonlyContainsUserCertsTest11", "InvalidonlyContainsCACertsTest12",
    "ValidonlyContainsCACertsTest13", "InvalidonlyContainsAttributeCertsTest14", "InvalidonlySomeReasonsTest15",
    "InvalidonlySomeReasonsTest16", "InvalidonlySomeReasonsTest17", "ValidonlySomeReasonsTest18",
    "ValidonlySomeReasonsTest19", "InvalidonlySomeReasonsTest20", "InvalidonlySomeReasonsTest21",
    "ValidIDPwithindirectCRLTest22", "InvalidIDPwithindirectCRLTest23", "ValidIDPwithindirectCRLTest24",
    "ValidIDPwithindirectCRLTest25", "InvalidIDPwithindirectCRLTest26", "InvalidcRLIssuerTest27",
    "ValidcRLIssuerTest28", "ValidcRLIssuerTest29", "ValidcRLIssuerTest30", "InvalidcRLIssuerTest31",
    "InvalidcRLIssuerTest32", "ValidcRLIssuerTest33", "InvalidcRLIssuerTest34", "InvalidcRLIssuerTest35",
    "InvaliddeltaCRLIndicatorNoBaseTest1", "ValiddeltaCRLTest2", "InvaliddeltaCRLTest3", "InvaliddeltaCRLTest4",
    "ValiddeltaCRLTest5", "InvaliddeltaCRLTest6", "ValiddeltaCRLTest7", "ValiddeltaCRLTest8", "InvaliddeltaCRLTest9",
    "InvaliddeltaCRLTest10"};

// Distribution points match by their full-name URLs alone, so a CRL whose issuing distribution point names a
// directory name (or a name relative to its issuer) covers every certificate of its issuer; and indirect CRLs
// are not read (a cRLIssuer in the certificate's distribution point finds no CRL of that issuer's own, and a
// critical certificateIssuer entry extension makes a CRL unusable).
constexpr char kDirectoryNameDp[] = "distribution points are matched by URL only, not by directory name";
constexpr char kIndirectCrl[] = "indirect CRLs are not read: the status stays unknown";
const std::map<std::string, const char *> kRevocationDifferences = {
    {"InvaliddistributionPointTest3", kDirectoryNameDp}, {"InvaliddistributionPointTest8", kDirectoryNameDp},
    {"InvaliddistributionPointTest9", kDirectoryNameDp}, {"ValidIDPwithindirectCRLTest24", kIndirectCrl},
    {"ValidIDPwithindirectCRLTest25", kIndirectCrl},     {"ValidcRLIssuerTest30", kIndirectCrl},
    {"ValidcRLIssuerTest33", kIndirectCrl},
};

// Several CRLs of the issuer's name qualify here (two keys under one name, or distribution points told apart
// only by directory name), and the CRL cache hands the first of them in an order of its own: the
// verdict varies from one process to the next.
const std::set<std::string> kRevocationEitherVerdict = {
    "InvalidBasicSelfIssuedNewWithOldTest5", "InvalidBasicSelfIssuedCRLSigningKeyTest7",
    "InvalidonlySomeReasonsTest20", "InvalidonlySomeReasonsTest21"};

TEST(Pkits, RevocationVerdictsFollowTheTestNamesSaveTheListedDifferences) {
    // Revocation is judged now: PKITS' CRLs (and certificates) are current until the end of 2030.
    if (std::time(nullptr) >= 1924991999) GTEST_SKIP() << "PKITS' CRLs expired on 2030-12-31";
    const std::vector<std::string> tests(std::begin(kRevocationTests), std::end(kRevocationTests));
    zt::provider::testing::RunInFreshProcess(
        [tests] {
            JudgePkits(tests, kRevocationDifferences, true, CERT_CHAIN_REVOCATION_CHECK_CHAIN, nullptr,
                       kRevocationEitherVerdict);
        });
}

}  // namespace
