// Distinguished names: attribute values resolved through the attribute set, DER-sorted RDNs, the
// Name choice, and the names of the fixture certificates decoded typed and written back unchanged.
#include "asn1data/names.h"
#include "class_test_util.h"
#include "pkixmembers.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace names_test {

using namespace asn1data;

namespace {

const char *const kNamedCertificates[] = {
    "x509/rfc5280-c1-ca-cert.der",         "x509/rfc5280-c2-ee-cert.der",
    "x509/openssl-rsa-cert.der",           "x509/openssl-ec-cert.der",
    "x509/openssl-gost2012-256-cert.der",  "x509/openssl-gost2012-256-xa-cert.der",
    "x509/openssl-gost2012-512-cert.der",  "x509/rfc9215-256-testparam-cert.der",
    "x509/rfc9215-256-paramseta-cert.der", "x509/rfc9215-512-testparam-cert.der",
    "gost-certs/gost2001-A-cert.der",      "gost-certs/gost2012-256-A-cert.der",
    "gost-certs/gost2012-512-A-cert.der",  "gost-certs/gost2012-512-C-cert.der",
};

ASN1T_AttributeTypeAndValue atv(const char *type, const Octets &value) {
    ASN1T_AttributeTypeAndValue a;
    rtStrToOid(type, &a.type);
    a.value.numocts = static_cast<ASN1UINT>(value.size());
    a.value.data = value.data();
    return a;
}

const Octets kCnValue = {0x13, 0x02, 'A', 'b'};  // PrintableString "Ab"
const Octets kOtherValue = {0x0C, 0x01, 'z'};  // UTF8String "z"

const char *const kNamedCrls[] = {
    "x509/rfc5280-c4-crl.der",
    "x509/rfc9215-256-testparam-crl.der",
    "x509/rfc9215-512-testparam-crl.der",
    "x509/openssl-gost2012-256-crl.der",
};

TEST(Names, FixtureNamesDecodeTypedAndReencodeUnchanged) {
    std::vector<std::pair<std::string, CertParts>> fixtures;
    auto parts = [](const char *file, bool crl) {
        return signedParts(readFile(std::string(ZT_TEST_VECTORS) + "/" + file), crl);
    };
    for (const char *file : kNamedCertificates) fixtures.emplace_back(file, parts(file, false));
    for (const char *file : kNamedCrls) fixtures.emplace_back(file, parts(file, true));
    for (auto &[file, names] : fixtures) {
        SCOPED_TRACE(file);
        for (const Octets *der : {&names.issuer, &names.subject}) {
            if (der->empty()) continue;  // a CRL has no subject
            ASN1BERDecodeBuffer in(der->data(), der->size());
            ASN1T_Name name;
            ASSERT_EQ(decode<ASN1C_Name>(in, name), 0);
            ASSERT_EQ(name.t, static_cast<ASN1UINT>(T_Name_rdnSequence));
            int typed = 0;
            for (auto *rdn = name.u.rdnSequence->head; rdn; rdn = rdn->next) {
                auto *set = static_cast<ASN1T_RelativeDistinguishedName *>(rdn->data);
                for (auto *n = set->head; n; n = n->next) {
                    auto *a = static_cast<ASN1T_AttributeTypeAndValue *>(n->data);
                    bool known = SupportedAttributes::instance(nullptr)->lookupObject(a->type) != nullptr;
                    EXPECT_EQ(a->value.decoded != nullptr, known);
                    typed += known;
                }
            }
            EXPECT_GT(typed, 0);
            Octets back;
            ASSERT_GT(encode<ASN1C_Name>(name, &back), 0);
            EXPECT_EQ(back, *der);

            // a deep copy in another heap writes the same octets after the decode buffer is gone
            ASN1BEREncodeBuffer other;
            ASN1C_Name ctl(other, name);
            ASN1T_Name *copy = ctl.getCopy();
            ASSERT_NE(copy, nullptr);
            Octets fromCopy;
            ASSERT_GT(encode<ASN1C_Name>(*copy, &fromCopy), 0);
            EXPECT_EQ(fromCopy, *der);
        }
    }
}

TEST(Names, RegisteredValueIsTypedAndReencodedFromIt) {
    Octets der;
    ASN1T_AttributeTypeAndValue cn = atv("2.5.4.3", kCnValue);
    // a registered type is encoded from its typed value only
    EXPECT_EQ(encode<ASN1C_AttributeTypeAndValue>(cn, &der), ASN1_ERR_BAD_VALUE);

    const Octets input = {0x30, 0x09, 0x06, 0x03, 0x55, 0x04, 0x03, 0x13, 0x02, 'A', 'b'};
    ASN1BERDecodeBuffer in(input.data(), input.size());
    ASN1T_AttributeTypeAndValue back;
    ASSERT_EQ(decode<ASN1C_AttributeTypeAndValue>(in, back), 0);
    auto *typed = static_cast<ASN1T__commonName_Type *>(back.value.decoded);
    ASSERT_NE(typed, nullptr);
    EXPECT_EQ(typed->t, static_cast<ASN1UINT>(T__commonName_Type_printableString));
    EXPECT_STREQ(typed->u.printableString, "Ab");
    ASSERT_GT(encode<ASN1C_AttributeTypeAndValue>(back, &der), 0);
    EXPECT_EQ(der, input);

    // the typed value, not the stored open type, decides what is written
    typed->t = T__commonName_Type_utf8String;
    typed->u.utf8String = "Xy";
    ASN1BEREncodeBuffer out;
    ASN1C_AttributeTypeAndValue ctl(out, back);
    int len = ctl.Encode();
    ASSERT_GT(len, 0);
    EXPECT_EQ(Octets(out.getMsgPtr(), out.getMsgPtr() + len),
              (Octets{0x30, 0x09, 0x06, 0x03, 0x55, 0x04, 0x03, 0x0C, 0x02, 'X', 'y'}));
    // the stored octets are now the fresh ones, in the encoding context's heap
    EXPECT_EQ(Octets(back.value.data, back.value.data + back.value.numocts), (Octets{0x0C, 0x02, 'X', 'y'}));
    EXPECT_TRUE(rtMemHeapCheckPtr(out.getCtxtPtr(), back.value.data));
}

TEST(Names, SigningTimeValueIsATime) {
    // 1.2.840.113549.1.9.5 with UTCTime "260101000000Z"
    const Octets input = {0x30, 0x1A, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x05, 0x17,
                          0x0D, '2',  '6',  '0',  '1',  '0',  '1',  '0',  '0',  '0',  '0',  '0',  '0',  'Z'};
    ASN1BERDecodeBuffer in(input.data(), input.size());
    ASN1T_AttributeTypeAndValue back;
    ASSERT_EQ(decode<ASN1C_AttributeTypeAndValue>(in, back), 0);
    auto *time = static_cast<ASN1T_Time *>(back.value.decoded);
    ASSERT_NE(time, nullptr);
    EXPECT_EQ(time->t, static_cast<ASN1UINT>(T_Time_utcTime));
    EXPECT_STREQ(time->u.utcTime, "260101000000Z");
    Octets der;
    ASSERT_GT(encode<ASN1C_AttributeTypeAndValue>(back, &der), 0);
    EXPECT_EQ(der, input);
}

TEST(Names, CopyAfterTheEncodingContextIsGone) {
    const Octets input = {0x30, 0x09, 0x06, 0x03, 0x55, 0x04, 0x03, 0x13, 0x02, 'A', 'b'};
    ASN1BERDecodeBuffer in(input.data(), input.size());
    ASN1T_AttributeTypeAndValue back;
    ASSERT_EQ(decode<ASN1C_AttributeTypeAndValue>(in, back), 0);
    Octets der;
    ASSERT_GT(encode<ASN1C_AttributeTypeAndValue>(back, &der), 0);  // its buffer, and heap, are gone now
    ASN1BEREncodeBuffer other;
    ASN1C_AttributeTypeAndValue ctl(other, back);
    ASN1T_AttributeTypeAndValue *copy = ctl.getCopy();
    ASSERT_NE(copy, nullptr);
    ASSERT_NE(copy->value.decoded, nullptr);
    EXPECT_EQ(copy->value.numocts, 0u) << "made from the typed value when encoded";
    ASSERT_GT(encode<ASN1C_AttributeTypeAndValue>(*copy, &der), 0);
    EXPECT_EQ(der, input);
}

TEST(Names, UnregisteredValueStaysOpen) {
    const Octets input = {0x30, 0x0A, 0x06, 0x05, 0x2A, 0x03, 0x04, 0x05, 0x06, 0x0C, 0x01, 'z'};
    ASN1BERDecodeBuffer in(input.data(), input.size());
    ASN1T_AttributeTypeAndValue back;
    ASSERT_EQ(decode<ASN1C_AttributeTypeAndValue>(in, back), 0);
    EXPECT_EQ(back.value.decoded, nullptr);
    EXPECT_EQ(Octets(back.value.data, back.value.data + back.value.numocts), kOtherValue);
    Octets der;
    ASSERT_GT(encode<ASN1C_AttributeTypeAndValue>(back, &der), 0);
    EXPECT_EQ(der, input);
}

TEST(Names, AttributeTypeAndValueFailures) {
    struct Case {
        Octets input;
        int status;
    } cases[] = {
        {{0x30, 0x0A, 0x06, 0x03, 0x55, 0x04, 0x03, 0x13, 0x01, 'A', 0x05, 0x00}, ASN1_ERR_TOO_MANY},
        {{0x30, 0x05, 0x06, 0x03, 0x55, 0x04, 0x03}, ASN1_ERR_MISSING},
        // a commonName whose value is no directory string
        {{0x30, 0x08, 0x06, 0x03, 0x55, 0x04, 0x03, 0x02, 0x01, 0x01}, ASN1_ERR_BAD_CHOICE},
    };
    for (const Case &c : cases) {
        ASN1BERDecodeBuffer in(c.input.data(), c.input.size());
        ASN1T_AttributeTypeAndValue back;
        Failure f{};
        EXPECT_EQ(decode<ASN1C_AttributeTypeAndValue>(in, back, &f), c.status);
        EXPECT_EQ(f.status, c.status);
        if (c.status == ASN1_ERR_BAD_CHOICE) {
            // the partly decoded value stays for the free, which releases it and clears it
            EXPECT_NE(back.value.decoded, nullptr);
            asn1Free_AttributeTypeAndValue(in.getCtxtPtr(), &back);
            EXPECT_EQ(back.value.decoded, nullptr);
        }
    }
}

TEST(Names, CountryNameHasNoSizeBound) {
    const Octets input = {0x30, 0x0A, 0x06, 0x03, 0x55, 0x04, 0x06, 0x13, 0x03, 'R', 'U', 'S'};
    ASN1BERDecodeBuffer in(input.data(), input.size());
    ASN1T_AttributeTypeAndValue back;
    ASSERT_EQ(decode<ASN1C_AttributeTypeAndValue>(in, back), 0);
    ASSERT_NE(back.value.decoded, nullptr);
    EXPECT_STREQ(*static_cast<const char **>(back.value.decoded), "RUS");
    Octets der;
    ASSERT_GT(encode<ASN1C_AttributeTypeAndValue>(back, &der), 0);
    EXPECT_EQ(der, input);
}

TEST(Names, RdnIsWrittenInDerOrder) {
    // two unregistered attributes given in descending order of their encodings
    ASN1T_RelativeDistinguishedName rdn;
    ASN1T_AttributeTypeAndValue high = atv("1.2.3.9", kOtherValue), low = atv("1.2.3.1", kOtherValue);
    ASN1C_RelativeDistinguishedName ctl(rdn);
    ASSERT_TRUE(ctl.append(&high));
    ASSERT_TRUE(ctl.append(&low));
    Octets der;
    ASSERT_GT(encode<ASN1C_RelativeDistinguishedName>(rdn, &der), 0);
    const Octets expected = {0x31, 0x14, 0x30, 0x08, 0x06, 0x03, 0x2A, 0x03, 0x01, 0x0C, 0x01,
                             'z',  0x30, 0x08, 0x06, 0x03, 0x2A, 0x03, 0x09, 0x0C, 0x01, 'z'};
    EXPECT_EQ(der, expected);

    ASN1BERDecodeBuffer in(der.data(), der.size());
    ASN1T_RelativeDistinguishedName back;
    ASSERT_EQ(decode<ASN1C_RelativeDistinguishedName>(in, back), 0);
    ASSERT_EQ(back.count, 2u);
    EXPECT_EQ(static_cast<ASN1T_AttributeTypeAndValue *>(back.head->data)->type.subid[3], 1u);
    EXPECT_EQ(static_cast<ASN1T_AttributeTypeAndValue *>(back.tail->data)->type.subid[3], 9u);
}

TEST(Names, EmptyRdnIsRefused) {
    ASN1T_RelativeDistinguishedName rdn;
    Octets der;
    Failure f{};
    EXPECT_EQ(encode<ASN1C_RelativeDistinguishedName>(rdn, &der, &f), ASN1_ERR_CONSTRAINT);
    EXPECT_EQ(f.path, "pvalue->count");
    EXPECT_EQ(f.value, 0);
    const Octets empty = {0x31, 0x00};
    ASN1BERDecodeBuffer in(empty.data(), empty.size());
    EXPECT_EQ(decode<ASN1C_RelativeDistinguishedName>(in, rdn, &f), ASN1_ERR_CONSTRAINT);
    EXPECT_EQ(f.path, "pvalue->count");
    EXPECT_EQ(f.value, 0);
}

TEST(Names, NameChoice) {
    for (const Octets &input : {Octets{0xA0, 0x00}, Octets{0x31, 0x00}}) {
        ASN1BERDecodeBuffer in(input.data(), input.size());
        ASN1T_Name name;
        EXPECT_EQ(decode<ASN1C_Name>(in, name), ASN1_ERR_BAD_CHOICE);
    }
    ASN1T_Name none;
    Octets der;
    EXPECT_EQ(encode<ASN1C_Name>(none, &der), ASN1_ERR_BAD_CHOICE);

    // an empty RDNSequence
    const Octets empty = {0x30, 0x00};
    ASN1BERDecodeBuffer in(empty.data(), empty.size());
    ASN1T_Name name;
    ASSERT_EQ(decode<ASN1C_Name>(in, name), 0);
    ASSERT_EQ(name.t, static_cast<ASN1UINT>(T_Name_rdnSequence));
    EXPECT_EQ(name.u.rdnSequence->count, 0u);
    ASSERT_EQ(encode<ASN1C_Name>(name, &der), 2);
    EXPECT_EQ(der, empty);
    ASN1T_RDNSequence seq;
    ASSERT_EQ(encode<ASN1C_DistinguishedName>(seq, &der), 2);
    EXPECT_EQ(der, empty);
}

}  // namespace

}  // namespace names_test
