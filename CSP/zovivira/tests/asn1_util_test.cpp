// ASN.1 value utilities: OID text, algorithm identifiers, bit names, text, integer text, signature bit
// strings and octet strings.
#include <string>
#include <vector>

#include <asn1rt/scoped_context.h>
#include <gtest/gtest.h>

#include "zovivira/ASN1Util.h"
#include "capi_testing.h"
#include "zovivira/exceptions.h"

namespace asn1_util_test {

namespace {

using capi_testing::Mentions;
using capi_testing::Thrown;

using Bytes = std::vector<unsigned char>;

Bytes BytesOf(const CACMPT_BLOB &blob) { return Bytes(blob.data, blob.data + blob.length); }

TEST(Asn1Util, OidText) {
    const struct {
        const char *text;
        int result;
        const char *dotted;
    } cases[] = {
        {"1.2.643.2.2", 0, "1.2.643.2.2"},
        {"1.2 .643", 0, "1.2.643"},
        {"0x1.2.3 ", 0, "1.2.3"},
        {"1.2a", 1, ""},
        {"1,2", 1, ""},
        {nullptr, 1, ""},
        {"", 1, ""},
        {"1..2", 1, ""},
        {"1.4294967296", 1, ""},
    };
    for (const auto &c : cases) {
        ASN1OBJID oid{};
        ASSERT_EQ(str2oid(c.text, &oid), c.result) << (c.text ? c.text : "null");
        if (c.result != 0) continue;
        std::string text;
        EXPECT_EQ(oid2str(text, &oid), 1);
        EXPECT_EQ(text, c.dotted);
    }
    std::string many = "1";
    for (int i = 1; i < 128; ++i) many += ".2";
    ASN1OBJID oid{};
    EXPECT_EQ(str2oid(many.c_str(), &oid), 0);
    EXPECT_EQ(oid.numids, 128u);
    EXPECT_EQ(str2oid((many + ".3").c_str(), &oid), 1);

    EXPECT_TRUE(Mentions(Thrown<CAException>([] { str2oid("1,2"); }), "Can't convert str to oid."));
    EXPECT_EQ(str2oid("1.2.643").numids, 3u);

    char buffer[8];
    str1cpy(buffer, str2oid("1.2.643"), 8, "no room");
    EXPECT_STREQ(buffer, "1.2.643");
    EXPECT_TRUE(
        Mentions(Thrown<Asn1DecodeException>([&] { str1cpy(buffer, str2oid("1.2.643"), 7, "no room"); }), "no room"));
    EXPECT_EQ(asn1data::id_Korvel_algorithms, str2oid("1.2.643.2.2"));
}

TEST(Asn1Util, AlgorithmIdentifiers) {
    ASN1ScopedContext ctxt;
    const Bytes null{0x05, 0x00}, octets{0x04, 0x00};
    // SEQUENCE { tc26 256 A }, the public-key parameters of GOST R 34.10-2012.
    const Bytes gostKey{0x30, 0x0B, 0x06, 0x09, 0x2A, 0x85, 0x03, 0x07, 0x01, 0x02, 0x01, 0x01, 0x01};
    const struct {
        const char *oid;
        Bytes params;
        const char *error;
    } cases[] = {
        {"1.2.840.113549.1.1.1", {}, ""},
        {"1.2.840.113549.1.1.1", null, ""},
        {"1.2.3.4", octets, ""},
        {"1.2.643.7.1.1.1.1", gostKey, ""},
        {"1.2.643.7.1.1.1.1", octets, "decode algorithm parameters failed"},
        {"1.2.840.113549.1.1.1", octets, "decode algorithm parameters failed"},
        {"1.x", {}, "str2oid failed"},
    };
    for (const auto &c : cases) {
        asn1data::ASN1T_AlgorithmIdentifier *value = nullptr;
        const std::string error = Thrown<Asn1DecodeException>([&] {
            value = ASN1T_AlgorithmIdentifier_set(ctxt.get(), c.oid, c.params.data(),
                                                  static_cast<unsigned>(c.params.size()));
        });
        if (*c.error != '\0') {
            EXPECT_TRUE(Mentions(error, c.error)) << c.oid << error;
            continue;
        }
        ASSERT_NE(value, nullptr) << error;
        EXPECT_EQ(value->m.parametersPresent, c.params.empty() ? 0u : 1u) << c.oid;
        CACMPT_AlgorithmIdentifier out;
        out.parameters.assign(octets.data(), 2);
        ASN1T_AlgorithmIdentifier_get(out, *value);
        EXPECT_STREQ(out.algorithm, c.oid);
        EXPECT_EQ(BytesOf(out.parameters), c.params) << c.oid;
    }
    const CACMPT_BLOB blob(null.data(), 2);
    EXPECT_EQ(ASN1T_AlgorithmIdentifier_set(ctxt.get(), "1.2.3", &blob)->parameters.numocts, 2u);
    EXPECT_EQ(ASN1T_AlgorithmIdentifier_set(ctxt.get(), "1.2.3", nullptr)->m.parametersPresent, 0u);
}

TEST(Asn1Util, BitNamesAndText) {
    const unsigned values[] = {1, 2};
    const char *names[] = {"A", "B"};
    EXPECT_EQ(SmallBitStringToString(values, names, 2, 3), "A|B");
    EXPECT_EQ(SmallBitStringToString(values, names, 2, 9), "A|0x8");
    EXPECT_EQ(SmallBitStringToString(values, names, 2, 8), "0x8");
    EXPECT_EQ(SmallBitStringToString(values, names, 2, 0), "");
    const struct {
        const char *text;
        unsigned bits;
    } cases[] = {{" A | B ", 3}, {"A|4", 5}, {"none", 0}, {nullptr, 0}, {" \t", 0}, {"a|x", 0}, {"0x10|B", 0x12}};
    for (const auto &c : cases)
        EXPECT_EQ(SmallBitStringFromString(values, names, 2, c.text, "none"), c.bits) << (c.text ? c.text : "null");

    EXPECT_EQ(strip_white_space(" \t a b\r\n"), "a b");
    EXPECT_EQ(strip_white_space(" \t\r\n"), "");
    EXPECT_EQ(tostring(L"abc \x0416"), "abc \xC6");
    EXPECT_EQ(towstring("abc \xC6"), L"abc \x0416");
    EXPECT_EQ(towstring(-42), L"-42");
    EXPECT_FALSE(Thrown<CAException>([] { tostring(L"\x4E2D"); }).empty());
}

TEST(Asn1Util, IntegerText) {
    const struct {
        const char *text;
        Bytes bytes;  // into two bytes; empty: throws
    } cases[] = {
        {"0x0102", {0x01, 0x02}},
        {"0x01", {0x00, 0x01}},
        {"0x010203", {0x02, 0x03}},
        {"0x080FF", {0x80, 0xFF}},
        {"", {0x00, 0x00}},
        {"0xAbCd", {0xAB, 0xCD}},
        {"0x180", {}},
        {"0102", {}},
        {"0x", {}},
        {"0x0g", {}},
    };
    for (const auto &c : cases) {
        unsigned char buf[2] = {0xEE, 0xEE};
        const std::string error = Thrown<Asn1DecodeException>([&] { ASN1T_BigInt_get(c.text, buf, 2); });
        if (c.bytes.empty())
            EXPECT_TRUE(Mentions(error, "decode integer failed")) << c.text;
        else
            EXPECT_EQ(Bytes(buf, buf + 2), c.bytes) << c.text << error;
    }
    const struct {
        Bytes bytes;
        const char *text;
    } texts[] = {{{0x80, 0x01}, "0x08001"}, {{0x7F}, "0x7f"}, {{}, "0x0"}, {{0x00, 0xAB}, "0x00ab"}};
    for (const auto &t : texts) {
        const CACMPT_BigInteger value(t.bytes.data(), static_cast<unsigned>(t.bytes.size()));
        EXPECT_EQ(BigIntegerToString(value), t.text);
        if (!t.bytes.empty()) {
            EXPECT_EQ(BytesOf(StringToBigInteger(t.text)), t.bytes) << t.text;
        }
    }
    EXPECT_EQ(BytesOf(ASN1StringToBigInteger("0x0")), Bytes{0x00});
    EXPECT_TRUE(Mentions(Thrown<Asn1DecodeException>([] { hextodgt('g'); }), "decode integer failed"));
    ASN1ScopedContext ctxt;
    const unsigned char serial[] = {0xFF, 0x01};
    EXPECT_STREQ(BigIntegerToASN1String(ctxt.get(), CACMPT_BigInteger(serial, 2)), "0x0ff01");

    unsigned char counter[] = {0x00, 0xFF, 0xFF};
    ASN1T_BigInt_inc(counter, 3, 0);
    EXPECT_EQ(Bytes(counter, counter + 3), (Bytes{0x01, 0x00, 0x00}));
    unsigned char kept[] = {0x00, 0xFF, 0xFF};
    ASN1T_BigInt_inc(kept, 3, 1);
    EXPECT_EQ(Bytes(kept, kept + 3), (Bytes{0x00, 0x00, 0x00}));
}

TEST(Asn1Util, SignaturesAndOctetStrings) {
    const unsigned char bits[] = {0x01, 0x02, 0x03};
    CACMPT_BLOB out;
    ASN1SignatureToBlob(out, ASN1TDynBitStr(24, bits), true);
    EXPECT_EQ(BytesOf(out), (Bytes{0x03, 0x02, 0x01}));
    ASN1SignatureToBlob(out, ASN1TDynBitStr(24, bits), false);
    EXPECT_EQ(BytesOf(out), (Bytes{0x01, 0x02, 0x03}));
    ASN1SignatureToBlob(out, ASN1TDynBitStr(12, bits), false);
    EXPECT_EQ(BytesOf(out), (Bytes{0x01, 0x02}));
    EXPECT_TRUE(Mentions(
        Thrown<Asn1DecodeException>([&] { ASN1SignatureToBlob(out, ASN1TDynBitStr(0xFFFFFFFFu, bits), false); }),
        "signature too long"));

    const Bytes content{0x01, 0x02};
    const CACMPT_BLOB der = toOctetString(CACMPT_BLOB(content.data(), 2));
    EXPECT_EQ(BytesOf(der), (Bytes{0x04, 0x02, 0x01, 0x02}));
    const Bytes trailed{0x04, 0x02, 0x01, 0x02, 0x05, 0x00};
    EXPECT_EQ(BytesOf(fromOctetString(trailed.data(), trailed.size())), content);
    EXPECT_EQ(BytesOf(toOctetString(CACMPT_BLOB())), (Bytes{0x04, 0x00}));
    const Bytes wrongTag{0x05, 0x00}, cut{0x04, 0x05, 0x01};
    EXPECT_FALSE(Thrown<Asn1Exception>([&] { fromOctetString(wrongTag.data(), wrongTag.size()); }).empty());
    EXPECT_FALSE(Thrown<Asn1Exception>([&] { fromOctetString(cut.data(), cut.size()); }).empty());
}

}  // namespace

}  // namespace asn1_util_test
