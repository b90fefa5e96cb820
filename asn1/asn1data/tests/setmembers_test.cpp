// The members of the attribute, algorithm and extension sets on OpenSSL's output (tests/vectors/ess,
// made by make-fixtures.sh there): signed attributes of CAdES signatures and time-stamp tokens,
// a qualified GOST certificate, DSA and Diffie-Hellman keys and a request's extensionRequest, each
// value typed through its object and written back byte for byte.
#include "asn1data/crl.h"
#include "asn1data/extnmembers.h"
#include "class_test_util.h"
#include "pkixmembers.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace setmembers_test {

using namespace asn1data;

namespace {

Octets fixture(const std::string &name) { return readFile(std::string(ZT_TEST_VECTORS) + "/ess/" + name); }

ASN1TObjId oid(const char *dotted) {
    ASN1TObjId out;
    EXPECT_EQ(rtStrToOid(dotted, &out), 0) << dotted;
    return out;
}

template <class T>
T *firstOf(const Asn1RTDList &list) {
    return list.head ? static_cast<T *>(list.head->data) : nullptr;
}

bool sameOctets(const ASN1TDynOctStr &value, const Octets &expected) {
    return value.numocts == expected.size() && std::memcmp(value.data, expected.data(), expected.size()) == 0;
}

TEST(SigningCertificateAttributes, OpenSslSignaturesAndTokens) {
    struct Case {
        const char *attrs, *hash;
    } cases[] = {
        {"cms-sha256-signed-attrs.der", "signer-cert.sha256"},
        {"cms-sha1-signed-attrs.der", "signer-cert.sha1"},
        {"ts-sha256-signed-attrs.der", "tsa-cert.sha256"},
        {"ts-sha1-signed-attrs.der", "tsa-cert.sha1"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.attrs);
        const Octets set = fixture(c.attrs), hash = fixture(c.hash);
        ASSERT_GT(set.size(), 4u);
        ASSERT_FALSE(hash.empty());
        int typed = 0;
        for (size_t pos = elementAt(set, 0).header; pos < set.size(); pos = elementAt(set, pos).end(pos)) {
            const Octets der(set.begin() + pos, set.begin() + elementAt(set, pos).end(pos));
            checkedRoundTrip<ASN1C_Attribute, ASN1T_Attribute>(der, [&](ASN1T_Attribute &attr) {
                Asn1TObject *value = firstOf<Asn1TObject>(attr.values);
                ASSERT_NE(value, nullptr);
                // the S/MIME capabilities are no set member and stay an open type
                bool member = !(attr.type == oid("1.2.840.113549.1.9.15"));
                EXPECT_EQ(value->decoded != nullptr, member);
                if (attr.type == oid("1.2.840.113549.1.9.16.2.47")) {
                    auto *sc = static_cast<ASN1T_SigningCertificateV2 *>(value->decoded);
                    auto *id = firstOf<ASN1T_ESSCertIDv2>(sc->certs);
                    ASSERT_NE(id, nullptr);
                    EXPECT_EQ(id->m.hashAlgorithmPresent, 0u) << "SHA-256 is the default and left out";
                    EXPECT_TRUE(sameOctets(id->certHash, hash));
                    ++typed;
                } else if (attr.type == oid("1.2.840.113549.1.9.16.2.12")) {
                    auto *sc = static_cast<ASN1T_SigningCertificate *>(value->decoded);
                    auto *id = firstOf<ASN1T_ESSCertID>(sc->certs);
                    ASSERT_NE(id, nullptr);
                    EXPECT_TRUE(sameOctets(id->certHash, hash));
                    ++typed;
                }
            });
        }
        EXPECT_EQ(typed, 1);
    }
}

TEST(QualifiedCertificate, RegistrationNumbersAndSigningToolsAreTyped) {
    const Octets der = fixture("qualified-gost-cert.der");
    ASN1BERDecodeBuffer in(der.data(), der.size());
    ASN1T_Certificate cert;
    ASSERT_EQ(decode<ASN1C_Certificate>(in, cert), 0);

    int numbers = 0;
    ASN1T_Name &subject = cert.tbsCertificate.subject;
    ASSERT_EQ(subject.t, static_cast<ASN1UINT>(T_Name_rdnSequence));
    for (Asn1RTDListNode *rdn = subject.u.rdnSequence->head; rdn; rdn = rdn->next) {
        auto *atv = firstOf<ASN1T_AttributeTypeAndValue>(*static_cast<ASN1T_RelativeDistinguishedName *>(rdn->data));
        ASSERT_NE(atv, nullptr);
        if (atv->type.numids < 5 || atv->type.subid[1] != 2 || atv->type.subid[2] != 643) continue;
        ASSERT_NE(atv->value.decoded, nullptr);
        auto *number = static_cast<ASN1T_OGRN *>(atv->value.decoded);  // the four share one structure
        // as OpenSSL writes them: OGRNIP as a UTF8String, the others as NumericStrings
        bool ogrnip = atv->type == oid("1.2.643.100.5");
        EXPECT_EQ(number->t, static_cast<ASN1UINT>(ogrnip ? T_OGRN_utf8String : T_OGRN_numericString));
        ++numbers;
        if (atv->type == oid("1.2.643.100.5")) {
            EXPECT_STREQ(number->u.numericString, "304500116000157");
        }
        if (atv->type == oid("1.2.643.3.131.1.1")) {
            EXPECT_STREQ(number->u.numericString, "007712345678");
        }
    }
    EXPECT_EQ(numbers, 4);

    int tools = 0;
    for (Asn1RTDListNode *node = cert.tbsCertificate.extensions.head; node; node = node->next) {
        auto *ext = static_cast<ASN1T_Extension *>(node->data);
        if (ext->extnID == oid("1.2.643.100.111")) {
            ASSERT_NE(ext->extnValueObject.decoded, nullptr);
            EXPECT_STREQ(*static_cast<const char **>(ext->extnValueObject.decoded), "Signing tool 2.0");
            ++tools;
        } else if (ext->extnID == oid("1.2.643.100.112")) {
            ASSERT_NE(ext->extnValueObject.decoded, nullptr);
            auto *issuer = static_cast<ASN1T_IssuerSignTool *>(ext->extnValueObject.decoded);
            EXPECT_STREQ(issuer->signTool, "CA tool 1");
            EXPECT_STREQ(issuer->cAToolCert, "Cert 2");
            ++tools;
        }
    }
    EXPECT_EQ(tools, 2);
    Octets back;
    ASSERT_GT(encode<ASN1C_Certificate>(cert, &back), 0);
    EXPECT_EQ(back, der);
}

// Parameters of a member that has a parameter type are typed; NULL parameters hold no value.
void expectTypedParameters(ASN1T_AlgorithmIdentifier &alg) {
    ALGORITHM_ID *object = SupportedAlgorithms::instance(nullptr)->lookupObject(alg.algorithm);
    if (!alg.m.parametersPresent || !object || !object->m.TypePresent) return;
    bool nullParams = dynamic_cast<NullParamsAlgorithm *>(object) != nullptr;
    EXPECT_EQ(alg.parameters.decoded != nullptr, !nullParams);
}

TEST(SupportedAlgorithms, KeyAndSignatureParametersAreTyped) {
    const char *const files[] = {
        "ess/qualified-gost-cert.der",
        "ess/dsa-cert.der",
        "ess/dhx-cert.der",
        "ess/signer-cert.der",
        "gost-certs/gost2001-A-cert.der",
        "gost-certs/gost2012-256-A-cert.der",
        "gost-certs/gost2012-512-A-cert.der",
        "gost-certs/gost2012-512-C-cert.der",
        "x509/openssl-gost2012-256-cert.der",
        "x509/openssl-gost2012-256-xa-cert.der",
        "x509/rfc5280-c1-ca-cert.der",
        "x509/class-gost512-ee-cert.der",
    };
    int keysTyped = 0;
    for (const char *file : files) {
        SCOPED_TRACE(file);
        const Octets der = readFile(std::string(ZT_TEST_VECTORS) + "/" + file);
        ASN1BERDecodeBuffer in(der.data(), der.size());
        ASN1T_Certificate cert;
        ASSERT_EQ(decode<ASN1C_Certificate>(in, cert), 0);
        ASN1T_AlgorithmIdentifier &key = cert.tbsCertificate.subjectPublicKeyInfo.algorithm;
        expectTypedParameters(key);
        expectTypedParameters(cert.tbsCertificate.signature);
        expectTypedParameters(cert.signatureAlgorithm);
        keysTyped += key.parameters.decoded != nullptr;
        if (key.algorithm == oid("1.2.840.10046.2.1")) {
            auto *dh = static_cast<ASN1T_DomainParameters *>(key.parameters.decoded);
            ASSERT_NE(dh, nullptr);
            EXPECT_EQ(std::strncmp(dh->p, "0x", 2), 0);
        }
        Octets back;
        ASSERT_GT(encode<ASN1C_Certificate>(cert, &back), 0);
        EXPECT_EQ(back, der);
    }
    EXPECT_EQ(keysTyped, 10) << "all but the RSA keys, whose NULL holds no value";

    for (const char *file : {"x509/openssl-gost2012-256-crl.der", "x509/rfc9215-512-testparam-crl.der"}) {
        SCOPED_TRACE(file);
        const Octets der = readFile(std::string(ZT_TEST_VECTORS) + "/" + file);
        ASN1BERDecodeBuffer in(der.data(), der.size());
        ASN1T_CertificateList crl;
        ASSERT_EQ(decode<ASN1C_CertificateList>(in, crl), 0);
        expectTypedParameters(crl.signatureAlgorithm);
        Octets back;
        ASSERT_GT(encode<ASN1C_CertificateList>(crl, &back), 0);
        EXPECT_EQ(back, der);
    }
}

TEST(ExtensionRequest, ExtensionsOfARequestAreTyped) {
    checkedRoundTrip<ASN1C_Attribute, ASN1T_Attribute>(
        fixture("request-extension-attr.der"), [](ASN1T_Attribute &attr) {
            EXPECT_EQ(attr.type, oid("1.2.840.113549.1.9.14"));
            Asn1TObject *value = firstOf<Asn1TObject>(attr.values);
            ASSERT_NE(value, nullptr);
            auto *extensions = static_cast<ASN1T_Extensions *>(value->decoded);
            ASSERT_NE(extensions, nullptr);
            ASSERT_EQ(extensions->count, 2u);
            for (Asn1RTDListNode *node = extensions->head; node; node = node->next)
                EXPECT_NE(static_cast<ASN1T_Extension *>(node->data)->extnValueObject.decoded, nullptr);
        });
}

TEST(SupportedAttributes, QualifiedObjectIdentifiers) {
    struct Case {
        const char *id, *der;
    } cases[] = {
        {"1.2.643.100.1", "06 05 2A 85 03 64 01"},
        {"1.2.643.3.131.1.1", "06 08 2A 85 03 03 81 03 01 01"},
        {"1.2.643.100.112", "06 05 2A 85 03 64 70"},
    };
    for (const Case &c : cases) {
        ASN1TObjId id = oid(c.id);
        Octets out;
        ASSERT_GT(encode<ASN1C_ContentTypeIdentifier>(id, &out), 0);
        EXPECT_EQ(out, FromHex(c.der)) << c.id;
    }
    EXPECT_NE(dynamic_cast<ogrn *>(SupportedAttributes::instance(nullptr)->lookupObject(oid("1.2.643.100.1"))),
              nullptr);
    EXPECT_NE(dynamic_cast<inn *>(SupportedAttributes::instance(nullptr)->lookupObject(oid("1.2.643.3.131.1.1"))),
              nullptr);
    EXPECT_NE(dynamic_cast<issuerSignTool *>(ExtensionSet::instance(nullptr)->lookupObject(oid("1.2.643.100.112"))),
              nullptr);

    // an OGRNIP in a name and a subject signing tool in an extension, by hand
    Octets atv = FromHex("30 0E 06 05 2A 85 03 64 05 12 05 31 32 33 34 35");
    ASN1BERDecodeBuffer in(atv.data(), atv.size());
    ASN1T_AttributeTypeAndValue value;
    ASSERT_EQ(decode<ASN1C_AttributeTypeAndValue>(in, value), 0);
    ASSERT_NE(value.value.decoded, nullptr);
    EXPECT_EQ(static_cast<ASN1T_OGRNIP *>(value.value.decoded)->t, static_cast<ASN1UINT>(T_OGRNIP_numericString));
    Octets ext = FromHex("30 0D 06 05 2A 85 03 64 6F 04 04 0C 02 41 42");
    ASN1BERDecodeBuffer extIn(ext.data(), ext.size());
    ASN1T_Extension extension;
    ASSERT_EQ(decode<ASN1C_Extension>(extIn, extension), 0);
    ASSERT_NE(extension.extnValueObject.decoded, nullptr);
    EXPECT_STREQ(*static_cast<const char **>(extension.extnValueObject.decoded), "AB");
}

TEST(SupportedAlgorithms, MembersAndEdges) {
    SupportedAlgorithms *algs = SupportedAlgorithms::instance(nullptr);
    EXPECT_NE(dynamic_cast<gost2001PubKey *>(algs->lookupObject(oid("1.2.643.2.2.19"))), nullptr);
    EXPECT_NE(dynamic_cast<pbeGost28147And3411 *>(algs->lookupObject(oid("1.2.643.2.2.1.1.969.1"))), nullptr);
    EXPECT_NE(dynamic_cast<dssPublicKey *>(algs->lookupObject(oid("1.2.840.10040.4.1"))), nullptr);
    // the two key-agreement classes exist outside the set
    gost2012_256DH_PubKey dh256;
    gost2012_512DH_PubKey dh512;
    EXPECT_EQ(dh256.id, oid("1.2.643.7.1.1.6.1"));
    EXPECT_EQ(dh512.m.TypePresent, 1u);
    EXPECT_EQ(algs->lookupObject(dh256.id), nullptr);
    EXPECT_EQ(algs->lookupObject(dh512.id), nullptr);

    // dsaSHA_1 with parameters marked present: the identifier alone, the stored length emptied
    ASN1T_AlgorithmIdentifier dsa;
    dsa.algorithm = oid("1.2.840.10040.4.3");
    dsa.m.parametersPresent = 1;
    ASN1OCTET stale[] = {0x05, 0x00};
    dsa.parameters.numocts = sizeof stale;
    dsa.parameters.data = stale;
    Octets out;
    ASSERT_GT(encode<ASN1C_AlgorithmIdentifier>(dsa, &out), 0);
    EXPECT_EQ(out, FromHex("30 09 06 07 2A 86 48 CE 38 04 03"));
    EXPECT_EQ(dsa.parameters.numocts, 0u);

    // RSA parameters other than NULL fail with the NULL decoder's status
    Octets rsa = FromHex("30 0F 06 09 2A 86 48 86 F7 0D 01 01 01 02 02 01 01");
    ASN1BERDecodeBuffer in(rsa.data(), rsa.size());
    ASN1T_AlgorithmIdentifier alg;
    EXPECT_EQ(decode<ASN1C_AlgorithmIdentifier>(in, alg), ASN1_ERR_TAG_MISMATCH);
}

TEST(SupportedAttributes, ThreeCharacterCountryName) {
    Octets atv = FromHex("30 0A 06 03 55 04 06 13 03 52 55 53");
    ASN1BERDecodeBuffer in(atv.data(), atv.size());
    ASN1T_AttributeTypeAndValue value;
    ASSERT_EQ(decode<ASN1C_AttributeTypeAndValue>(in, value), 0);
    ASSERT_NE(value.value.decoded, nullptr);
    EXPECT_STREQ(*static_cast<const char **>(value.value.decoded), "RUS");
    Octets back;
    ASSERT_GT(encode<ASN1C_AttributeTypeAndValue>(value, &back), 0);
    EXPECT_EQ(back, atv);
}

}  // namespace

}  // namespace setmembers_test
