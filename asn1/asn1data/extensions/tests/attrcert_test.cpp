// Version-1 attribute certificates: the body's optional components and subject alternatives as
// octets and statuses, and certificates from two independent encoders written back byte for byte;
// certification paths, attribute-certificate paths and assertions built on them.
#include "asn1data/attrcert.h"
#include "asn1data/extnobjects.h"
#include "pkixobjects.h"
#include "class_test_util.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace attrcert_test {

using namespace asn1data;

namespace {

// subject [0] IssuerSerial { issuer: dNSName "a", serial 5 }
const std::string kSubject = "A0 0A 30 08 30 03 82 01 61 02 01 05 ";
// issuer dNSName "a", signature { 1.2 }, serial 7, validity "A" to "B" (no GeneralizedTime: carried
// unchanged), no attributes
const std::string kMiddle = "30 03 82 01 61 30 03 06 01 2A 02 01 07 30 06 18 01 41 18 01 42 ";
const std::string kNoAttributes = "30 00 ";
// one subjectKeyIdentifier extension holding the key identifier 01 02
const std::string kExtensions = "30 0D 30 0B 06 03 55 1D 0E 04 04 04 02 01 02 ";

Octets body(const std::string &header, const std::string &contents) { return FromHex((header + contents).c_str()); }

Octets fixture(const std::string &name) { return readFile(std::string(ZT_TEST_VECTORS) + "/" + name); }

// One DER element around the given contents.
Octets tlv(ASN1OCTET tag, const Octets &contents) {
    Octets out{tag};
    size_t n = contents.size();
    if (n < 0x80) {
        out.push_back(static_cast<ASN1OCTET>(n));
    } else {
        int octets = n > 0xFF ? 2 : 1;
        out.push_back(static_cast<ASN1OCTET>(0x80 | octets));
        for (int i = octets - 1; i >= 0; --i) out.push_back(static_cast<ASN1OCTET>(n >> (8 * i)));
    }
    out.insert(out.end(), contents.begin(), contents.end());
    return out;
}
Octets cat(std::initializer_list<Octets> parts) {
    Octets out;
    for (const Octets &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST(AttributeCertificateInfo, BodiesDecodeOrFailAsTheirFirstElementsSay) {
    struct Case {
        const char *what;
        Octets input;
        int status;
        unsigned versionBit, extensionsBit;
    } cases[] = {
        {"no version", body("30 23 ", kSubject + kMiddle + kNoAttributes), 0, 0, 0},
        {"version 0 written out", body("30 26 02 01 00 ", kSubject + kMiddle + kNoAttributes), 0, 1, 0},
        {"extensions", body("30 32 ", kSubject + kMiddle + kNoAttributes + kExtensions), 0, 0, 1},
        {"implicitly tagged subject: the IssuerSerial's own header is missing",
         body("30 21 ", "A0 08 30 03 82 01 61 02 01 05 " + kMiddle + kNoAttributes), -1, 0, 0},
        {"subject [2]", body("30 23 ", "A2 0A 30 08 30 03 82 01 61 02 01 05 " + kMiddle + kNoAttributes), -11, 0, 0},
        {"an element after the extensions", body("30 34 ", kSubject + kMiddle + kNoAttributes + kExtensions + "05 00"),
         -10, 0, 1},
        {"ends after the validity period", body("30 21 ", kSubject + kMiddle), -8, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASN1BERDecodeBuffer in(c.input.data(), c.input.size());
        ASN1T_AttributeCertificateInfo info;
        info.version = 77;
        int stat = decode<ASN1C_AttributeCertificateInfo>(in, info);
        if (c.status == -1) {
            EXPECT_NE(stat, 0);
            continue;
        }
        ASSERT_EQ(stat, c.status);
        if (stat != 0) continue;
        EXPECT_EQ(info.m.versionPresent, c.versionBit);
        EXPECT_EQ(info.version, c.versionBit ? 0u : 77u) << "an absent version keeps what it held";
        EXPECT_EQ(info.m.extensionsPresent, c.extensionsBit);
        EXPECT_EQ(info.attributes.count, 0u);
        EXPECT_STREQ(info.attCertValidityPeriod.notBeforeTime, "A");
        ASSERT_EQ(info.subject.t, 1);
        EXPECT_STREQ(info.subject.u.baseCertificateID->serialNumber, "0x05");
        Octets back;
        ASSERT_GT(encode<ASN1C_AttributeCertificateInfo>(info, &back), 0);
        EXPECT_EQ(back, c.input);
    }
}

// A body that a caller fills: [1] subject of one dNSName, the middle components as above.
struct FilledBody {
    ASN1OCTET a = 'a';
    ASN1T_GeneralNames names;
    ASN1T_AttributeCertificateInfo info;
    ASN1BEREncodeBuffer home;

    FilledBody() {
        ASN1T_GeneralNames decodedNames;
        Octets dns = FromHex("30 03 82 01 61");
        ASN1BERDecodeBuffer in(dns.data(), dns.size());
        EXPECT_EQ(decode<ASN1C_GeneralNames>(in, decodedNames), 0);
        ASN1C_GeneralNames(home, decodedNames).getCopy(&names);
        info.subject.t = 2;
        info.subject.u.subjectName = &names;
        info.issuer = names;
        EXPECT_EQ(rtStrToOid("1.2", &info.signature.algorithm), 0);
        info.serialNumber = "0x07";
        info.attCertValidityPeriod.notBeforeTime = "A";
        info.attCertValidityPeriod.notAfterTime = "B";
    }
};
const std::string kNamesSubject = "A1 05 30 03 82 01 61 ";

TEST(AttributeCertificateInfo, EncodesWhatTheCallerSet) {
    FilledBody b;
    Octets out;
    ASSERT_GT(encode<ASN1C_AttributeCertificateInfo>(b.info, &out), 0);
    EXPECT_EQ(out, body("30 1E ", kNamesSubject + kMiddle + kNoAttributes));

    b.info.m.versionPresent = 1;
    b.info.version = 0;
    ASSERT_GT(encode<ASN1C_AttributeCertificateInfo>(b.info, &out), 0);
    EXPECT_EQ(out, body("30 21 02 01 00 ", kNamesSubject + kMiddle + kNoAttributes)) << "the default is written";

    struct Failing {
        const char *what;
        void (*spoil)(ASN1T_AttributeCertificateInfo &);
        int status;
    } failing[] = {
        {"present extensions without an element", [](ASN1T_AttributeCertificateInfo &i) { i.m.extensionsPresent = 1; },
         -23},
        {"subject alternative 3", [](ASN1T_AttributeCertificateInfo &i) { i.subject.t = 3; }, -11},
        {"subject alternative without its value",
         [](ASN1T_AttributeCertificateInfo &i) { i.subject.u.subjectName = nullptr; }, -19},
        {"no validity text", [](ASN1T_AttributeCertificateInfo &i) { i.attCertValidityPeriod.notAfterTime = nullptr; },
         -19},
        {"no serial number text", [](ASN1T_AttributeCertificateInfo &i) { i.serialNumber = nullptr; }, -18},
    };
    for (const Failing &f : failing) {
        SCOPED_TRACE(f.what);
        FilledBody spoilt;
        f.spoil(spoilt.info);
        EXPECT_EQ(encode<ASN1C_AttributeCertificateInfo>(spoilt.info, &out), f.status);
    }
}

// Values never filled in (null texts, a chosen alternative without its block) do not encode, and a
// copy and its release pass them over: the copy holds nulls where the original did.
TEST(AttributeCertificateInfo, CopyAndReleaseSkipValuesNeverFilledIn) {
    for (int alternative : {1, 2}) {
        SCOPED_TRACE(alternative);
        FilledBody b;
        b.info.subject.t = alternative;
        b.info.subject.u.subjectName = nullptr;  // the one pointer of both alternatives
        b.info.serialNumber = nullptr;
        b.info.attCertValidityPeriod.notBeforeTime = nullptr;
        b.info.attCertValidityPeriod.notAfterTime = nullptr;
        ASN1BEREncodeBuffer home;
        {
            ASN1T_AttributeCertificateInfo copy;
            ASN1C_AttributeCertificateInfo(home, b.info).getCopy(&copy);  // released when it goes
            EXPECT_EQ(copy.subject.t, alternative);
            EXPECT_EQ(copy.subject.u.subjectName, nullptr);
            EXPECT_EQ(copy.serialNumber, nullptr);
            EXPECT_EQ(copy.attCertValidityPeriod.notBeforeTime, nullptr);
            EXPECT_EQ(copy.attCertValidityPeriod.notAfterTime, nullptr);
            EXPECT_EQ(copy.issuer.count, 1u);
            Octets out;
            EXPECT_EQ(encode<ASN1C_AttributeCertificateInfo>(copy, &out), -19);
        }
    }
}

TEST(AttributeCertificateAssertion, CopyAndReleaseSkipValuesNeverFilledIn) {
    ASN1T_AttributeCertificateAssertion a;
    a.m.subjectPresent = 1;
    a.subject.t = 1;
    a.subject.u.baseCertificateID = nullptr;
    a.m.attCertValidityPresent = 1;
    a.attCertValidity = nullptr;
    Octets out;
    EXPECT_EQ(encode<ASN1C_AttributeCertificateAssertion>(a, &out), -19) << "the subject's alternative is missing";
    a.m.subjectPresent = 0;
    EXPECT_EQ(encode<ASN1C_AttributeCertificateAssertion>(a, &out), -19) << "the validity text is missing";
    a.m.subjectPresent = 1;
    ASN1BEREncodeBuffer home;
    ASN1T_AttributeCertificateAssertion copy;
    ASN1C_AttributeCertificateAssertion(home, a).getCopy(&copy);
    EXPECT_EQ(copy.m.subjectPresent, 1u);
    EXPECT_EQ(copy.subject.t, 1);
    EXPECT_EQ(copy.subject.u.baseCertificateID, nullptr);
    EXPECT_EQ(copy.m.attCertValidityPresent, 1u);
    EXPECT_EQ(copy.attCertValidity, nullptr);
}

TEST(AttributeCertificate, EmptySignatureIsAnEmptyBitString) {
    FilledBody b;
    ASN1T_AttributeCertificate cert;
    cert.toBeSigned = b.info;
    ASSERT_EQ(rtStrToOid("1.2", &cert.algorithmIdentifier.algorithm), 0);
    Octets out;
    ASSERT_GT(encode<ASN1C_AttributeCertificate>(cert, &out), 0);
    EXPECT_EQ(out, body("30 28 30 1E ", kNamesSubject + kMiddle + kNoAttributes + "30 03 06 01 2A 03 01 00"));
    cert.toBeSigned.subject.t = 0;  // the caller's value was copied by member: nothing to release twice
}

const char *kFixtures[] = {
    "genconf-attcert_issuer_serial.der",
    "genconf-attcert_names.der",
    "asn1crypto-by-issuer-serial.der",
    "asn1crypto-by-names.der",
};

TEST(AttributeCertificate, IndependentEncodingsDecodeAndReencodeByteForByte) {
    for (const char *file : kFixtures) {
        SCOPED_TRACE(file);
        roundTrip<ASN1C_AttributeCertificate, ASN1T_AttributeCertificate>(fixture(std::string("attrcert/") + file));
    }
}

// Every attribute value and every extension value is typed exactly when its identifier is registered.
void expectTypedWhereRegistered(const ASN1T_AttributeCertificateInfo &info) {
    for (Asn1RTDListNode *node = info.attributes.head; node; node = node->next) {
        auto *attr = static_cast<ASN1T_Attribute *>(node->data);
        bool registered = SupportedAttributes::instance(nullptr)->lookupObject(attr->type) != nullptr;
        for (Asn1RTDListNode *v = attr->values.head; v; v = v->next)
            EXPECT_EQ(static_cast<Asn1TObject *>(v->data)->decoded != nullptr, registered);
    }
    if (!info.m.extensionsPresent) return;
    for (Asn1RTDListNode *node = info.extensions.head; node; node = node->next) {
        auto *ext = static_cast<ASN1T_Extension *>(node->data);
        bool registered = ExtensionSet::instance(nullptr)->lookupObject(ext->extnID) != nullptr;
        EXPECT_EQ(ext->extnValueObject.decoded != nullptr, registered);
    }
}

template <class T>
T *element(const Asn1RTDList &list, size_t index) {
    Asn1RTDListNode *node = list.head;
    for (size_t i = 0; node && i < index; ++i) node = node->next;
    return node ? static_cast<T *>(node->data) : nullptr;
}

TEST(AttributeCertificate, FixtureFieldsAreTyped) {
    checkedRoundTrip<ASN1C_AttributeCertificate, ASN1T_AttributeCertificate>(
        fixture("attrcert/genconf-attcert_issuer_serial.der"), [](ASN1T_AttributeCertificate &ac) {
            const ASN1T_AttributeCertificateInfo &info = ac.toBeSigned;
            EXPECT_EQ(info.m.versionPresent, 1u);
            EXPECT_EQ(info.version, 0u);
            ASSERT_EQ(info.subject.t, 1);
            EXPECT_STREQ(info.subject.u.baseCertificateID->serialNumber, "0x51");
            EXPECT_EQ(info.subject.u.baseCertificateID->m.issuerUIDPresent, 1u);
            EXPECT_EQ(info.issuer.count, 2u);
            EXPECT_STREQ(info.serialNumber, "0x0102030405060708090a");
            EXPECT_STREQ(info.attCertValidityPeriod.notBeforeTime, "20260101000000Z");
            EXPECT_STREQ(info.attCertValidityPeriod.notAfterTime, "20270101000000Z");
            ASSERT_EQ(info.attributes.count, 3u);
            auto *org = element<ASN1T_Attribute>(info.attributes, 0);
            EXPECT_NE(static_cast<Asn1TObject *>(org->values.head->data)->decoded, nullptr)
                << "organizationName resolves typed";
            auto *role = element<ASN1T_Attribute>(info.attributes, 1);
            EXPECT_EQ(static_cast<Asn1TObject *>(role->values.head->data)->decoded, nullptr) << "role stays opaque";
            EXPECT_EQ(element<ASN1T_Attribute>(info.attributes, 2)->values.count, 2u);
            ASSERT_EQ(info.m.issuerUniqueIDPresent, 1u);
            EXPECT_EQ(info.issuerUniqueID.numbits, 16u);
            ASSERT_EQ(info.m.extensionsPresent, 1u);
            ASSERT_EQ(info.extensions.count, 3u);
            auto *aki = element<ASN1T_Extension>(info.extensions, 0);
            ASSERT_NE(aki->extnValueObject.decoded, nullptr) << "the authority key identifier resolves typed";
            auto *kid = static_cast<ASN1T_AuthorityKeyIdentifier *>(aki->extnValueObject.decoded);
            EXPECT_EQ(kid->m.keyIdentifierPresent, 1u);
            EXPECT_EQ(kid->keyIdentifier.numocts, 8u);
            auto *noRevAvail = element<ASN1T_Extension>(info.extensions, 2);
            EXPECT_TRUE(noRevAvail->critical);
            EXPECT_EQ(noRevAvail->extnValueObject.decoded, nullptr) << "noRevAvail is registered nowhere";
            EXPECT_EQ(noRevAvail->extnValue.numocts, 2u);
            expectTypedWhereRegistered(info);
            EXPECT_EQ(ac.encrypted.numbits, 2048u);
        });
    checkedRoundTrip<ASN1C_AttributeCertificate, ASN1T_AttributeCertificate>(
        fixture("attrcert/genconf-attcert_names.der"), [](ASN1T_AttributeCertificate &ac) {
            const ASN1T_AttributeCertificateInfo &info = ac.toBeSigned;
            EXPECT_EQ(info.m.versionPresent, 0u);
            ASSERT_EQ(info.subject.t, 2);
            EXPECT_EQ(info.subject.u.subjectName->count, 2u);
            EXPECT_STREQ(info.serialNumber, "0x07");
            EXPECT_EQ(info.m.issuerUniqueIDPresent, 0u);
            EXPECT_EQ(info.m.extensionsPresent, 0u);
            expectTypedWhereRegistered(info);
        });
    struct Theirs {
        const char *file;
        int subject;
        unsigned uniqueId, extensions;
    } theirs[] = {{"asn1crypto-by-issuer-serial.der", 1, 1, 2}, {"asn1crypto-by-names.der", 2, 0, 0}};
    for (const Theirs &t : theirs) {
        SCOPED_TRACE(t.file);
        checkedRoundTrip<ASN1C_AttributeCertificate, ASN1T_AttributeCertificate>(
            fixture(std::string("attrcert/") + t.file), [&](ASN1T_AttributeCertificate &ac) {
                const ASN1T_AttributeCertificateInfo &info = ac.toBeSigned;
                EXPECT_EQ(info.m.versionPresent, 0u) << "the default version is left out";
                EXPECT_EQ(info.subject.t, t.subject);
                EXPECT_STREQ(info.serialNumber, "0x1122334455");
                EXPECT_EQ(info.attributes.count, 2u);
                EXPECT_EQ(info.m.issuerUniqueIDPresent, t.uniqueId);
                EXPECT_EQ(info.m.extensionsPresent ? info.extensions.count : 0u, t.extensions);
                expectTypedWhereRegistered(info);
            });
    }
}

// The authority information access joins the extension set with the access descriptions: enable once
// the set holds it.
TEST(AttributeCertificate, AuthorityInformationAccessResolvesTyped) {
    checkedRoundTrip<ASN1C_AttributeCertificate, ASN1T_AttributeCertificate>(
        fixture("attrcert/genconf-attcert_issuer_serial.der"), [](ASN1T_AttributeCertificate &ac) {
            auto *aia = element<ASN1T_Extension>(ac.toBeSigned.extensions, 1);
            ASSERT_NE(aia, nullptr);
            EXPECT_NE(aia->extnValueObject.decoded, nullptr);
        });
}

// A directory below /tmp, removed with what it holds.
struct ScratchDir {
    std::filesystem::path path;
    ScratchDir() {
        char name[] = "/tmp/attrcert-test-XXXXXX";
        path = mkdtemp(name);
    }
    ~ScratchDir() { std::filesystem::remove_all(path); }
    std::string put(const char *name, const ASN1OCTET *data, size_t n) const {
        std::ofstream(path / name, std::ios::binary).write(reinterpret_cast<const char *>(data), n);
        return (path / name).string();
    }
};

// `openssl dgst -verify` over a body and a signature under the attribute authority's public key.
bool opensslVerifies(const Octets &body, const ASN1TDynBitStr &signature) {
    ScratchDir dir;
    std::string command = "openssl dgst -sha256 -verify " + std::string(ZT_TEST_VECTORS) +
                          "/attrcert/aa-public-key.pem -signature " +
                          dir.put("sig", signature.data, signature.numbits / 8) + " " +
                          dir.put("body", body.data(), body.size()) + " >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

TEST(AttributeCertificate, SignatureVerifiesOverOurReencodedBody) {
    if (std::system("openssl version >/dev/null 2>&1") != 0) GTEST_SKIP() << "openssl not installed";
    for (const char *file : kFixtures) {
        SCOPED_TRACE(file);
        Octets der = fixture(std::string("attrcert/") + file);
        ASN1BEREncodeBuffer copyHome;
        ASN1T_AttributeCertificate copy;
        {
            ASN1BERDecodeBuffer in(der.data(), der.size());
            ASN1T_AttributeCertificate ac;
            ASSERT_EQ(decode<ASN1C_AttributeCertificate>(in, ac), 0);
            ASN1C_AttributeCertificate(copyHome, ac).getCopy(&copy);
        }
        Octets body;
        ASSERT_GT(encode<ASN1C_AttributeCertificateInfo>(copy.toBeSigned, &body), 0);
        EXPECT_TRUE(opensslVerifies(body, copy.encrypted));
        body[body.size() / 2] ^= 1;
        EXPECT_FALSE(opensslVerifies(body, copy.encrypted)) << "a changed body fails";
    }
}

TEST(AttributeCertificate, NoSubjectNamesHolderOfVersionTwo) {
    // AttributeCertificateV2's holder is a SEQUENCE where the first version has a [0] or [1] subject;
    // here the version 1 (v2) is followed by Holder { entityName [1] { dNSName "a" } }.
    Octets v2 = body("30 21 ", "02 01 01 30 05 A1 03 82 01 61 " + kMiddle + kNoAttributes);
    ASN1BERDecodeBuffer in(v2.data(), v2.size());
    ASN1T_AttributeCertificateInfo info;
    EXPECT_EQ(decode<ASN1C_AttributeCertificateInfo>(in, info), -11);
    Octets theirs = fixture("attrcert/asn1crypto-v2.der");
    ASN1BERDecodeBuffer in2(theirs.data(), theirs.size());
    ASN1T_AttributeCertificate ac;
    EXPECT_EQ(decode<ASN1C_AttributeCertificate>(in2, ac), -11);
}

// Certificates of two key kinds: in DER order EC comes before RSA (the lengths' first octets).
struct PathCertificates {
    Octets rsa = fixture("x509/class-rsa-ca-cert.der");
    Octets ec = fixture("x509/class-ec-ca-cert.der");
};

TEST(CertificationPaths, CrossCertificatesAreWrittenSortedAndReadInTheirOrder) {
    PathCertificates c;
    Octets received = tlv(0x31, cat({c.rsa, c.ec}));
    ASN1BERDecodeBuffer in(received.data(), received.size());
    ASN1T_CrossCertificates set;
    ASSERT_EQ(decode<ASN1C_CrossCertificates>(in, set), 0);
    ASSERT_EQ(set.count, 2u);
    Octets first;
    ASSERT_GT(encode<ASN1C_Certificate>(*static_cast<ASN1T_Certificate *>(set.head->data), &first), 0);
    EXPECT_EQ(first, c.rsa) << "the order of the encoding is kept";
    Octets written;
    ASSERT_GT(encode<ASN1C_CrossCertificates>(set, &written), 0);
    EXPECT_EQ(written, tlv(0x31, cat({c.ec, c.rsa})));
}

TEST(CertificationPaths, AssembledPathsRoundTrip) {
    auto path = [](const char *name) { return fixture(std::string("attrcert/") + name); };
    roundTrip<ASN1C_CertificatePair, ASN1T_CertificatePair>(path("certificate-pair.der"));
    checkedRoundTrip<ASN1C_CertificatePair, ASN1T_CertificatePair>(path("certificate-pair-reverse-only.der"),
                                                                   [](ASN1T_CertificatePair &p) {
                                                                       EXPECT_EQ(p.m.forwardPresent, 0u);
                                                                       EXPECT_EQ(p.m.reversePresent, 1u);
                                                                   });
    roundTrip<ASN1C_CrossCertificates, ASN1T_CrossCertificates>(path("cross-certificates.der"));
    roundTrip<ASN1C_ForwardCertificationPath, ASN1T_ForwardCertificationPath>(path("forward-certification-path.der"));
    roundTrip<ASN1C_CertificationPath, ASN1T_CertificationPath>(path("certification-path.der"));
    checkedRoundTrip<ASN1C_CertificationPath, ASN1T_CertificationPath>(
        path("certification-path-empty-ca-list.der"), [](ASN1T_CertificationPath &p) {
            EXPECT_EQ(p.m.theCACertificatesPresent, 1u) << "a present empty list";
            EXPECT_EQ(p.theCACertificates.count, 0u);
        });
    for (const char *name : {"attribute-certification-path.der", "genconf-path_body.der"}) {
        SCOPED_TRACE(name);
        roundTrip<ASN1C_AttributeCertificationPath, ASN1T_AttributeCertificationPath>(path(name));
    }
}

TEST(CertificationPaths, OutOfOrderAndEmpty) {
    PathCertificates c;
    struct Case {
        const char *what;
        Octets input;
        int status;
    } cases[] = {
        {"pair with [1] before [0]", tlv(0x30, cat({tlv(0xA1, c.ec), tlv(0xA0, c.rsa)})), -10},
        {"empty pair", FromHex("30 00"), 0},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        ASN1BERDecodeBuffer in(k.input.data(), k.input.size());
        ASN1T_CertificatePair pair;
        EXPECT_EQ(decode<ASN1C_CertificatePair>(in, pair), k.status);
    }
    Octets empty = FromHex("30 00");
    ASN1BERDecodeBuffer in(empty.data(), empty.size());
    ASN1T_CertificationPath path;
    EXPECT_EQ(decode<ASN1C_CertificationPath>(in, path), -8);
    ASN1BERDecodeBuffer in2(empty.data(), empty.size());
    ASN1T_AttributeCertificationPath acPath;
    EXPECT_EQ(decode<ASN1C_AttributeCertificationPath>(in2, acPath), -8);
}

TEST(AttributeTypes, SetIsWrittenInDerOrder) {
    ASN1TObjId types[2];
    ASSERT_EQ(rtStrToOid("2.5.4.10", &types[0]), 0);
    ASSERT_EQ(rtStrToOid("2.5.4.3", &types[1]), 0);
    ASN1T__SetOfAttributeType set;
    set.n = 2;
    set.elem = types;
    Octets out;
    ASSERT_GT(encode<ASN1C__SetOfAttributeType>(set, &out), 0);
    EXPECT_EQ(out, FromHex("31 0A 06 03 55 04 03 06 03 55 04 0A"));
    set.elem = nullptr;  // the caller's array: nothing of it is given back
    set.n = 0;
}

TEST(AttributeCertificateAssertion, ComponentsAsOctets) {
    // "20260601120000Z"
    const std::string time = "18 0F 32 30 32 36 30 36 30 31 31 32 30 30 30 30 5A";
    struct Case {
        const char *what;
        Octets input;
        int status;
        unsigned subject, issuer, validity, types;
    } cases[] = {
        {"validity only", FromHex(("30 13 A2 11 " + time).c_str()), 0, 0, 0, 1, 0},
        {"empty", FromHex("30 00"), 0, 0, 0, 0, 0},
        {"subject by name", FromHex("30 06 A0 04 A1 02 30 00"), 0, 1, 0, 0, 0},
        {"every component", fixture("attrcert/genconf-assertion_body.der"), 0, 1, 1, 1, 1},
        {"inner alternative [2]", FromHex("30 06 A0 04 A2 02 30 00"), -10, 0, 0, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASN1BERDecodeBuffer in(c.input.data(), c.input.size());
        ASN1T_AttributeCertificateAssertion a;
        ASSERT_EQ(decode<ASN1C_AttributeCertificateAssertion>(in, a), c.status);
        if (c.status) continue;
        EXPECT_EQ(a.m.subjectPresent, c.subject);
        EXPECT_EQ(a.m.issuerPresent, c.issuer);
        EXPECT_EQ(a.m.attCertValidityPresent, c.validity);
        EXPECT_EQ(a.m.attTypePresent, c.types);
        if (c.validity) {
            EXPECT_STREQ(a.attCertValidity, "20260601120000Z");
        }
        Octets back;
        ASSERT_GT(encode<ASN1C_AttributeCertificateAssertion>(a, &back), 0);
        EXPECT_EQ(back, c.input);
    }
}

TEST(AttributeCertificateAssertion, SubjectOnItsOwn) {
    Octets byName = FromHex("A0 04 A1 02 30 00");
    checkedRoundTrip<ASN1C_AttributeCertificateAssertion_subject, ASN1T_AttributeCertificateAssertion_subject>(
        byName, [](ASN1T_AttributeCertificateAssertion_subject &s) { EXPECT_EQ(s.t, 2); });
    Octets other = FromHex("A0 04 A2 02 30 00");
    ASN1BERDecodeBuffer in(other.data(), other.size());
    ASN1T_AttributeCertificateAssertion_subject s;
    EXPECT_EQ(decode<ASN1C_AttributeCertificateAssertion_subject>(in, s), -11);
}

}  // namespace

}  // namespace attrcert_test
