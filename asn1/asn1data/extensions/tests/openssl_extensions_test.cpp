// Certificates and CRLs made by OpenSSL 3 (RSA, P-256, GOST R 34.10-2012 256 and 512) carrying every
// extension of the extension set (tests/vectors/x509/make-extension-fixtures.sh, the constr-* files):
// each decodes with its registered extensions typed and the others as octets, the values are those the
// script wrote, and each is written back byte for byte, also from a deep copy made after the decode
// heap is gone.
#include "asn1data/crl.h"
#include "ext_test_util.h"

#include <gtest/gtest.h>

#include <string>

namespace openssl_extensions_test {

using namespace asn1data;

namespace {

Octets fixture(const std::string &name) { return readFile(std::string(ZT_TEST_VECTORS) + "/x509/" + name); }

// A fixture decoded through the control class C, with the octets and the buffer its value lives in.
template <class C, class T>
struct Decoded {
    explicit Decoded(const std::string &name) : der(fixture(name)), in(der.data(), der.size()) {
        status = decode<C>(in, value);
    }
    Octets der;
    ASN1BERDecodeBuffer in;
    T value;
    int status;
};
using DecodedCertificate = Decoded<ASN1C_Certificate, ASN1T_Certificate>;
using DecodedCrl = Decoded<ASN1C_CertificateList, ASN1T_CertificateList>;

const char *const kKinds[] = {"rsa", "ec", "gost256", "gost512"};
const char *const kCrlForms[] = {"user", "ca", "aa", "indirect"};

// Each extension of the list is typed exactly when the set has an object for it; the NULL-valued
// object holds no value either way.
void expectTypedWhenRegistered(ASN1T_Extensions &exts) {
    ExtensionSet *set = ExtensionSet::instance(nullptr);
    for (Asn1RTDListNode *node = exts.head; node; node = node->next) {
        auto &ext = *static_cast<ASN1T_Extension *>(node->data);
        EXTENSION *object = set->lookupObject(ext.extnID);
        bool holdsValue = object && !dynamic_cast<ocspTreatsExpKeyOrExpCertRev *>(object);
        EXPECT_EQ(ext.extnValueObject.decoded != nullptr, holdsValue) << ext.extnID.numids;
    }
}

// The typed value of the extension id of the list (null when absent or not typed).
template <class T>
T *valueOf(ASN1T_Extensions &exts, const char *id) {
    for (Asn1RTDListNode *node = exts.head; node; node = node->next) {
        auto &ext = *static_cast<ASN1T_Extension *>(node->data);
        if (ext.extnID == oid(id)) return static_cast<T *>(ext.extnValueObject.decoded);
    }
    ADD_FAILURE() << "no extension " << id;
    return nullptr;
}

bool has(ASN1T_Extensions &exts, const char *id) {
    for (Asn1RTDListNode *node = exts.head; node; node = node->next) {
        if (static_cast<ASN1T_Extension *>(node->data)->extnID == oid(id)) return true;
    }
    return false;
}

TEST(OpenSslExtensions, EveryFileRoundTripsWithItsRegisteredExtensionsTyped) {
    for (const char *kind : kKinds) {
        for (const char *role : {"ca", "ee"}) {
            DecodedCertificate decoded(std::string("constr-") + kind + "-" + role + "-cert.der");
            SCOPED_TRACE(kind);
            ASSERT_EQ(decoded.status, 0) << role;
            expectTypedWhenRegistered(decoded.value.tbsCertificate.extensions);
            roundTrip<ASN1C_Certificate, ASN1T_Certificate>(decoded.der);
        }
        for (const char *form : kCrlForms) {
            DecodedCrl decoded(std::string("constr-") + kind + "-crl-" + form + ".der");
            SCOPED_TRACE(form);
            ASSERT_EQ(decoded.status, 0) << kind;
            expectTypedWhenRegistered(decoded.value.tbsCertList.crlExtensions);
            roundTrip<ASN1C_CertificateList, ASN1T_CertificateList>(decoded.der);
        }
    }
    roundTrip<ASN1C_CertificateList, ASN1T_CertificateList>(fixture("constr-rsa-crl-certificate-issuer.der"));
}

TEST(OpenSslExtensions, ConstraintsOfTheCa) {
    for (const char *kind : kKinds) {
        SCOPED_TRACE(kind);
        DecodedCertificate decoded(std::string("constr-") + kind + "-ca-cert.der");
        ASSERT_EQ(decoded.status, 0);
        ASN1T_Certificate &cert = decoded.value;
        ASN1T_Extensions &exts = cert.tbsCertificate.extensions;
        auto *basic = valueOf<ASN1T_BasicConstraintsSyntax>(exts, "2.5.29.19");
        ASSERT_NE(basic, nullptr);
        EXPECT_TRUE(basic->cA);
        EXPECT_EQ(basic->pathLenConstraint, 3u);
        // DNS, e-mail, IPv4, IPv6 and directory name permitted; DNS, e-mail and IPv4 excluded
        auto *names = valueOf<ASN1T_NameConstraintsSyntax>(exts, "2.5.29.30");
        ASSERT_NE(names, nullptr);
        EXPECT_EQ(names->permittedSubtrees.count, 5u);
        EXPECT_EQ(names->excludedSubtrees.count, 3u);
        auto *ipv6 = static_cast<ASN1T_GeneralSubtree *>(names->permittedSubtrees.head->next->next->next->data);
        ASSERT_EQ(ipv6->base->t, static_cast<ASN1UINT>(T_GeneralName_iPAddress));
        EXPECT_EQ(ipv6->base->u.iPAddress->numocts, 32u);  // address and mask
        auto *policy = valueOf<ASN1T_PolicyConstraintsSyntax>(exts, "2.5.29.36");
        ASSERT_NE(policy, nullptr);
        EXPECT_EQ(policy->requireExplicitPolicy, 1u);
        EXPECT_EQ(policy->inhibitPolicyMapping, 2u);
        auto *mappings = valueOf<ASN1T_PolicyMappingsSyntax>(exts, "2.5.29.33");
        ASSERT_NE(mappings, nullptr);
        EXPECT_EQ(mappings->count, 2u);
        // inhibitAnyPolicy has no object: its octets stay as they are
        EXPECT_TRUE(has(exts, "2.5.29.54"));
        EXPECT_EQ(ExtensionSet::instance(nullptr)->lookupObject(oid("2.5.29.54")), nullptr);
    }
}

TEST(OpenSslExtensions, EverythingOfTheEndEntity) {
    for (const char *kind : kKinds) {
        SCOPED_TRACE(kind);
        DecodedCertificate decoded(std::string("constr-") + kind + "-ee-cert.der");
        ASSERT_EQ(decoded.status, 0);
        ASN1T_Certificate &cert = decoded.value;
        ASN1T_Extensions &exts = cert.tbsCertificate.extensions;

        auto *basic = valueOf<ASN1T_BasicConstraintsSyntax>(exts, "2.5.29.19");
        ASSERT_NE(basic, nullptr);
        EXPECT_FALSE(basic->cA);
        EXPECT_FALSE(basic->m.pathLenConstraintPresent);

        auto *points = valueOf<ASN1T_CRLDistPointsSyntax>(exts, "2.5.29.31");
        ASSERT_NE(points, nullptr);
        ASSERT_EQ(points->count, 2u);
        auto *full = static_cast<ASN1T_DistributionPoint *>(points->head->data);
        auto *relative = static_cast<ASN1T_DistributionPoint *>(points->tail->data);
        EXPECT_EQ(full->distributionPoint.t, static_cast<ASN1UINT>(T_DistributionPointName_fullName));
        EXPECT_TRUE(full->m.reasonsPresent);
        EXPECT_EQ(full->reasons.data[0], 0x68);  // keyCompromise, cACompromise, superseded
        EXPECT_TRUE(full->m.cRLIssuerPresent);
        EXPECT_EQ(relative->distributionPoint.t,
                  static_cast<ASN1UINT>(T_DistributionPointName_nameRelativeToCRLIssuer));
        ASSERT_NE(valueOf<ASN1T_CRLDistPointsSyntax>(exts, "2.5.29.46"), nullptr);

        auto *aia = valueOf<ASN1T_AuthorityInfoAccessSyntax>(exts, "1.3.6.1.5.5.7.1.1");
        ASSERT_NE(aia, nullptr);
        ASSERT_EQ(aia->count, 2u);
        auto *ocsp = static_cast<ASN1T_AccessDescription *>(aia->head->data);
        EXPECT_EQ(ocsp->accessMethod, oid("1.3.6.1.5.5.7.48.1"));
        EXPECT_STREQ(ocsp->accessLocation->u.uniformResourceIdentifier, "http://ocsp.example/");
        auto *sia = valueOf<ASN1T_SubjectInfoAccessSyntax>(exts, "1.3.6.1.5.5.7.1.11");
        ASSERT_NE(sia, nullptr);
        EXPECT_EQ(sia->count, 2u);

        // a registered attribute typed, an unregistered one (date of birth) opaque
        auto *attrs = valueOf<ASN1T_AttributesSyntax>(exts, "2.5.29.9");
        ASSERT_NE(attrs, nullptr);
        ASSERT_EQ(attrs->count, 2u);
        auto *cn = static_cast<ASN1T_Attribute *>(attrs->head->data);
        auto *birth = static_cast<ASN1T_Attribute *>(attrs->tail->data);
        EXPECT_NE(static_cast<Asn1TObject *>(cn->values.head->data)->decoded, nullptr);
        EXPECT_EQ(static_cast<Asn1TObject *>(birth->values.head->data)->decoded, nullptr);

        auto *limits = valueOf<ASN1T_NameConstraintsSyntax>(exts, "2.5.29.30");
        ASSERT_NE(limits, nullptr);
        auto *subtree = static_cast<ASN1T_GeneralSubtree *>(limits->permittedSubtrees.head->data);
        EXPECT_EQ(subtree->minimum, 1u);
        EXPECT_TRUE(subtree->m.maximumPresent);
        EXPECT_EQ(subtree->maximum, 5u);

        auto *crlId = valueOf<ASN1T_CrlID>(exts, "1.3.6.1.5.5.7.48.1.3");
        ASSERT_NE(crlId, nullptr);
        EXPECT_STREQ(crlId->crlUrl, "http://crl.example/ca.crl");
        EXPECT_EQ(crlId->crlNum, 42);
        EXPECT_STREQ(crlId->crlTime, "20250101000000Z");
        auto *historical = valueOf<ASN1T_CrlID>(exts, "1.2.643.2.2.47.5");
        ASSERT_NE(historical, nullptr);
        EXPECT_EQ(historical->m.crlUrlPresent, 0u);
        EXPECT_EQ(historical->crlNum, 7);
        auto *acceptable = valueOf<ASN1T_AcceptableResponses>(exts, "1.3.6.1.5.5.7.48.1.4");
        ASSERT_NE(acceptable, nullptr);
        ASSERT_EQ(acceptable->n, 1u);
        EXPECT_EQ(acceptable->elem[0], oid("1.3.6.1.5.5.7.48.1.1"));
        auto *cutoff = valueOf<const char *>(exts, "1.3.6.1.5.5.7.48.1.6");
        ASSERT_NE(cutoff, nullptr);
        EXPECT_STREQ(*cutoff, "20240101000000Z");
        auto *locator = valueOf<ASN1T_ServiceLocator>(exts, "1.3.6.1.5.5.7.48.1.7");
        ASSERT_NE(locator, nullptr);
        EXPECT_TRUE(locator->m.locatorPresent);
        EXPECT_EQ(locator->locator.count, 1u);
        auto *crlLocator = valueOf<ASN1T_CRLDistPointsSyntax>(exts, "1.2.643.2.2.47.2");
        ASSERT_NE(crlLocator, nullptr);
        EXPECT_EQ(crlLocator->count, 1u);
        EXPECT_TRUE(has(exts, "1.2.643.2.2.47.1"));
        EXPECT_TRUE(has(exts, "1.3.6.1.5.5.7.48.1.5"));

        if (std::string(kind).rfind("gost", 0) == 0) {
            auto *subjectTool = valueOf<const char *>(exts, "1.2.643.100.111");
            ASSERT_NE(subjectTool, nullptr);
            EXPECT_STREQ(*subjectTool, "Signing tool 2.0");
            auto *issuerTools = valueOf<ASN1T_IssuerSignTool>(exts, "1.2.643.100.112");
            ASSERT_NE(issuerTools, nullptr);
            EXPECT_STREQ(issuerTools->cATool, "CA tool 1.5");
            EXPECT_STREQ(issuerTools->cAToolCert, "Certificate SF/128-0002");
        }
    }
}

TEST(OpenSslExtensions, CrlExtensions) {
    struct Form {
        const char *name;
        ASN1BOOL user, ca, attribute, indirect;
        bool reasons;
    } forms[] = {
        {"user", 1, 0, 0, 0, true},
        {"ca", 0, 1, 0, 0, false},
        {"aa", 0, 0, 1, 0, false},
        {"indirect", 0, 0, 0, 1, false},
    };
    for (const char *kind : kKinds) {
        for (const Form &form : forms) {
            std::string name = std::string("constr-") + kind + "-crl-" + form.name + ".der";
            SCOPED_TRACE(name);
            DecodedCrl decoded(name);
            ASSERT_EQ(decoded.status, 0);
            ASN1T_CertificateList &crl = decoded.value;
            ASN1T_Extensions &exts = crl.tbsCertList.crlExtensions;
            auto *idp = valueOf<ASN1T_IssuingDistPointSyntax>(exts, "2.5.29.28");
            ASSERT_NE(idp, nullptr);
            EXPECT_EQ(idp->onlyContainsUserCerts, form.user);
            EXPECT_EQ(idp->onlyContainsCACerts, form.ca);
            EXPECT_EQ(idp->onlyContainsAttributeCerts, form.attribute);
            EXPECT_EQ(idp->indirectCRL, form.indirect);
            EXPECT_EQ(idp->m.onlySomeReasonsPresent, form.reasons);
            auto *delta = valueOf<const char *>(exts, "2.5.29.27");
            ASSERT_NE(delta, nullptr);
            EXPECT_STREQ(*delta, "0x29");
            auto *issuerNames = valueOf<ASN1T_GeneralNames>(exts, "2.5.29.18");
            ASSERT_NE(issuerNames, nullptr);
            EXPECT_EQ(issuerNames->count, 2u);
            ASSERT_NE(valueOf<ASN1T_CRLDistPointsSyntax>(exts, "2.5.29.46"), nullptr);
            ASSERT_NE(valueOf<ASN1T_AuthorityInfoAccessSyntax>(exts, "1.3.6.1.5.5.7.1.1"), nullptr);
        }
    }

    // the indirect CRL's first entry names another issuer, which the second entry inherits
    DecodedCrl decoded("constr-rsa-crl-certificate-issuer.der");
    ASSERT_EQ(decoded.status, 0);
    ASN1T_CertificateList &crl = decoded.value;
    ASSERT_EQ(crl.tbsCertList.revokedCertificates.count, 2u);
    auto *first =
        static_cast<ASN1T_TBSCertList_revokedCertificates_element *>(crl.tbsCertList.revokedCertificates.head->data);
    expectTypedWhenRegistered(first->crlEntryExtensions);
    auto *issuer = valueOf<ASN1T_GeneralNames>(first->crlEntryExtensions, "2.5.29.29");
    ASSERT_NE(issuer, nullptr);
    ASSERT_EQ(issuer->count, 1u);
    EXPECT_EQ(static_cast<ASN1T_GeneralName *>(issuer->head->data)->t,
              static_cast<ASN1UINT>(T_GeneralName_directoryName));
    EXPECT_EQ(valueOf<ASN1T_IssuingDistPointSyntax>(crl.tbsCertList.crlExtensions, "2.5.29.28")->indirectCRL, 1);
}

}  // namespace

}  // namespace openssl_extensions_test
