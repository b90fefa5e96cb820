// Big integers, algorithm identifiers, issuer and serial, the ESS and CAdES certificate identifiers, the
// CRMF certificate identifier and OCTET STRING wrapping.
#include <string>

#include <gtest/gtest.h>

#include <pki/CertIdentifiers.h>
#include <winapi/crypt.h>

#include "pki_testing.h"

using namespace Korvel;
using namespace Korvel::ASN1;
using pki_testing::Bytes;
using pki_testing::FromHex;
using pki_testing::Hex;
using pki_testing::Thrown;

// Apart from the other files of its unity batch.
namespace identifiers_test {
namespace {

constexpr HRESULT kCodec = static_cast<HRESULT>(CRYPT_E_ASN1_INTERNAL);
const char kSha256[] = "2.16.840.1.101.3.4.2.1";
const char kSha1[] = "1.3.14.3.2.26";

CBigInteger Big(const char *hex) {
    const CBlob bytes = FromHex(hex);
    return CBigInteger(bytes.pbData(), bytes.cbData());
}

CIssuerSerial IssuerSerial() {
    CGeneralName issuer;
    issuer.put_directoryName(
        FromHex("300C310A30080603550403"
                "0C0141"));
    return CIssuerSerial(CGeneralNames{issuer}, Big("0102"));
}

}  // namespace

TEST(BigInteger, ComparesByValue) {
    const struct {
        const char *a, *b;
        int sign;
    } cases[] = {
        {"0080", "80", 1}, {"000005", "05", 0},  {"FFFF", "FF", 0}, {"", "00", -1},     {"", "80", 1},
        {"", "", 0},       {"01", "0100", -1},   {"FF80", "80", 0}, {"FF7F", "80", -1},  // -129 below -128, as values go
        {"80", "7F", -1},  {"0102", "0103", -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.a << " " << c.b);
        const int result = Big(c.a).compare(Big(c.b));
        EXPECT_EQ((result > 0) - (result < 0), c.sign);
        const int reverse = Big(c.b).compare(Big(c.a));
        EXPECT_EQ((reverse > 0) - (reverse < 0), -c.sign);
    }
    EXPECT_TRUE(Big("0080") > Big("80"));
    EXPECT_TRUE(Big("05") <= Big("000005"));
}

TEST(BigInteger, CountsWithinItsWidth) {
    CBigInteger a = Big("00FF");
    EXPECT_EQ(Hex((++a).get_bytes()), "0100");
    CBigInteger b = Big("FFFF");
    const CBigInteger before = b++;
    EXPECT_EQ(Hex(before.get_bytes()), "FFFF");
    EXPECT_EQ(Hex(b.get_bytes()), "0000");
    CBigInteger c = Big("05FF");
    c.increment(1);
    EXPECT_EQ(Hex(c.get_bytes()), "0500");
    CBigInteger d = Big("FF");
    EXPECT_TRUE(d.add(Big("01")));
    EXPECT_EQ(Hex(d.get_bytes()), "00");
    CBigInteger e = Big("7F01");
    EXPECT_FALSE(e.add(Big("00FF")));
    EXPECT_EQ(Hex(e.get_bytes()), "8000");
    EXPECT_EQ(Thrown([&] { e.add(Big("01")); }), E_INVALIDARG);
    EXPECT_EQ(Hex(e.get_bytes()), "8000");
    EXPECT_EQ(Hex(e.abs().get_bytes()), "0000");
    EXPECT_EQ(Hex(CBigInteger(3ul).get_bytes()), "000000");
    // Nothing to count in: nothing changes, and nothing outside the bytes is written.
    CBigInteger empty;
    ++empty;
    empty.increment(0);
    EXPECT_FALSE(empty.add(CBigInteger()));
    EXPECT_EQ(empty.get_bytes().cbData(), 0u);
    unsigned char buffer[3] = {1, 0xFF, 7};
    ASN1T_BigInt_inc(buffer, 2, 2);
    ASN1T_BigInt_inc(buffer, 0, 0);
    EXPECT_EQ(buffer[0] + buffer[1] * 0 + buffer[2], 8);
    EXPECT_EQ(buffer[1], 0xFF);
    ASN1T_BigInt_inc(buffer, 2, 1);
    EXPECT_EQ(buffer[0], 1);
    EXPECT_EQ(buffer[1], 0);
}

TEST(BigInteger, ReadsAndWritesDerIntegers) {
    const struct {
        const char *der, *bytes;
    } cases[] = {{"020180", "80"}, {"02020080", "0080"}, {"020100", "00"}, {"0203010203", "010203"}};
    for (const auto &c : cases) {
        CBigInteger value;
        value.decode(FromHex(c.der));
        EXPECT_EQ(Hex(value.get_bytes()), c.bytes) << c.der;
        EXPECT_EQ(Hex(value.encode()), c.der);
    }
    for (const char *bad : {"", "02", "0202", "0201", "040100", "0381"}) {
        CBigInteger kept = Big("07");
        EXPECT_EQ(Thrown([&] { kept.decode(FromHex(bad)); }), kCodec) << bad;
        EXPECT_EQ(Hex(kept.get_bytes()), "07");
    }
    ctxt_handle ctxt;
    ASSERT_TRUE(ctxt.init());
    EXPECT_STREQ(BigIntegerToASN1String(ctxt.get(), Big("00AB")), "0x00AB");
    CBigInteger read;
    ASN1StringToBigInteger("0x080", read);
    EXPECT_EQ(Hex(read.get_bytes()), "0080");
}

TEST(AlgorithmIdentifier, KeepsParametersAsGiven) {
    CAlgorithmIdentifier absent(kSha1), null(kSha1);
    null.put_parameters(FromHex("0500"));
    EXPECT_NE(absent, null);
    EXPECT_EQ(Hex(absent.encode()), "300706052B0E03021A");
    EXPECT_EQ(Hex(null.encode()), "300906052B0E03021A0500");
    CAlgorithmIdentifier back;
    back.decode(null.encode());
    EXPECT_EQ(back, null);
    back.decode(absent.encode());
    EXPECT_EQ(back, absent);

    ctxt_handle ctxt;
    ASSERT_TRUE(ctxt.init());
    const CBlob none;
    EXPECT_EQ(ASN1T_AlgorithmIdentifier_set(ctxt.get(), kSha1, &none)->m.parametersPresent, 0u);
    EXPECT_EQ(ASN1T_AlgorithmIdentifier_set(ctxt.get(), kSha1, nullptr)->m.parametersPresent, 0u);
    EXPECT_EQ(Thrown([&] { ASN1T_AlgorithmIdentifier_set(ctxt.get(), "1.x", nullptr); }), kCodec);

    CAlgorithmIdentifierEx cached(kSha1);
    cached.put_algId(CALG_SHA1);
    cached.put_algorithm(kSha1);
    EXPECT_EQ(cached.get_algId(), static_cast<ALG_ID>(CALG_SHA1));
    // Reading goes through the virtual put_algorithm: another OID forgets the cached id.
    cached.decode(CAlgorithmIdentifier(kSha256).encode());
    EXPECT_EQ(cached.get_algId(), 0u);
    EXPECT_STREQ(cached.get_algorithm(), kSha256);
}

TEST(EssCertIds, OmitTheDefaultAndTheAbsent) {
    CESSCertIDv2 plain(Bytes({1, 2}));
    EXPECT_EQ(Hex(plain.encode()), "300404020102");
    CAlgorithmIdentifier withNull(kSha256);
    withNull.put_parameters(FromHex("0500"));
    CESSCertIDv2 nullParams(Bytes({1, 2}), withNull);
    EXPECT_EQ(Hex(nullParams.encode()), "300404020102");
    CESSCertIDv2 read(Bytes({9}), CAlgorithmIdentifier(kSha1));
    read.decode(nullParams.encode());
    EXPECT_STREQ(read.get_hashAlgorithm().get_algorithm(), kSha256);
    EXPECT_EQ(read.get_hashAlgorithm().get_parameters().cbData(), 0u);
    EXPECT_EQ(read, plain);

    CESSCertIDv2 other(Bytes({1, 2}), CAlgorithmIdentifier("1.2.643.7.1.1.2.2"));
    const CIssuerSerial issuerSerial = IssuerSerial();
    other.put_issuerSerial(&issuerSerial);
    CESSCertIDv2 otherBack;
    otherBack.decode(other.encode());
    EXPECT_EQ(otherBack, other);
    ASSERT_NE(otherBack.get_issuerSerial(), nullptr);
    EXPECT_EQ(Hex(otherBack.get_issuerSerial()->get_serialNumber().get_bytes()), "0102");
    // Copies are deep.
    CESSCertIDv2 copy(other);
    other.put_issuerSerial(nullptr);
    EXPECT_NE(copy.get_issuerSerial(), nullptr);
    EXPECT_NE(copy, other);

    CESSCertID v1(Bytes({0xAA}));
    EXPECT_EQ(Hex(v1.encode()), "30030401AA");
    v1.put_issuerSerial(&issuerSerial);
    CESSCertID v1Back;
    v1Back.decode(v1.encode());
    EXPECT_EQ(v1Back, v1);
    CESSCertID assigned;
    assigned = v1;
    v1.put_certHash(Bytes({0xBB}));
    EXPECT_EQ(Hex(assigned.get_certHash()), "AA");
    EXPECT_EQ(Hex(assigned.get_issuerSerial()->encode()), Hex(issuerSerial.encode()));
}

TEST(OtherCertIds, KeepTheirKindAndCompareWithoutParameters) {
    const CBlob hash = Bytes({1, 2, 3});
    const COtherCertID bySha1Algorithm(hash, CAlgorithmIdentifier(kSha1));
    const COtherCertID bySha1Hash(hash);
    EXPECT_EQ(bySha1Algorithm.get_otherCertHash().get_type(), 2u);
    EXPECT_EQ(bySha1Hash.get_otherCertHash().get_type(), 1u);
    EXPECT_FALSE(bySha1Algorithm.compare_noHashParam(bySha1Hash));
    CAlgorithmIdentifier withNull(kSha1);
    withNull.put_parameters(FromHex("0500"));
    const COtherCertID withParameters(hash, withNull);
    EXPECT_NE(withParameters, bySha1Algorithm);
    EXPECT_TRUE(withParameters.compare_noHashParam(bySha1Algorithm));

    for (const COtherCertID *id : {&bySha1Algorithm, &bySha1Hash, &withParameters}) {
        COtherCertID back;
        back.decode(id->encode());
        EXPECT_EQ(back, *id);
    }
    EXPECT_EQ(Hex(bySha1Hash.encode()),
              "3005"
              "0403010203");
    EXPECT_EQ(Thrown([&] { COtherHash().encode(); }), kCodec);
    // An alternative the hash does not know leaves it as it was: none exists in DER, so a wrong tag fails.
    COtherHash kept(Bytes({7}));
    EXPECT_EQ(Thrown([&] { kept.decode(FromHex("020107")); }), kCodec);
    EXPECT_EQ(Hex(*kept.get_sha1Hash()), "07");
}

TEST(CertIdentifiers, IssuerSerialAndCrmfIdRoundTrip) {
    const CIssuerSerial issuerSerial = IssuerSerial();
    CIssuerSerial back;
    back.decode(issuerSerial.encode());
    EXPECT_EQ(back, issuerSerial);
    // An issuerUID read is dropped.
    const std::string withUid = "3016" + Hex(issuerSerial.encode()).substr(4) + "03020700";
    CIssuerSerial dropped;
    dropped.decode(FromHex(withUid.c_str()));
    EXPECT_EQ(dropped.encode(), issuerSerial.encode());

    CGeneralName issuer;
    issuer.put_dNSName(L"ca.example");
    const CCertId id(issuer, Big("00FF"));
    CCertId idBack;
    idBack.decode(id.encode());
    EXPECT_EQ(idBack, id);
    EXPECT_EQ(Hex(id.encode()), "3010820A63612E6578616D706C65020200FF");
}

TEST(OctetStrings, WrapAndUnwrap) {
    EXPECT_EQ(Hex(toOctetString(Bytes({1, 2}))), "04020102");
    EXPECT_EQ(Hex(toOctetString(CBlob())), "0400");
    EXPECT_EQ(Hex(fromOctetString(FromHex("04020102"))), "0102");
    EXPECT_EQ(Hex(fromOctetString(FromHex("0400"))), "");
    for (const char *bad : {"", "0302000102", "040301", "04"})
        EXPECT_EQ(Thrown([&] { fromOctetString(FromHex(bad)); }), kCodec) << bad;
}

}  // namespace identifiers_test
