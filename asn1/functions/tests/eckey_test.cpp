// The elliptic-curve private-key codec.
#include "eckey.h"

#include "codec_test_util.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace eckey_test {

namespace {

const Bytes kPoint = FromHex("04 11 22");
const ASN1OCTET kPrivate[] = {0x01, 0x02, 0x03};

ASN1T_ECPrivateKey key(bool parameters, bool publicKey, ASN1OBJID *curve) {
    ASN1T_ECPrivateKey k{};
    k.version = 1;
    k.privateKey = {3, kPrivate};
    if (parameters) {
        k.m.parametersPresent = 1;
        k.parameters.t = T_ECParameters_namedCurve;
        rtSetOID(curve, &prime256v1);
        k.parameters.u.namedCurve = curve;
    }
    if (publicKey) {
        k.m.publicKeyPresent = 1;
        k.publicKey = {static_cast<ASN1UINT>(kPoint.size() * 8), kPoint.data()};
    }
    return k;
}

TEST(ECPrivateKey, EncodesOptionalPartsInTheirWrappers) {
    ASN1OBJID curve;
    ASN1T_ECPrivateKey bare = key(false, false, &curve);
    EXPECT_EQ(encode(asn1E_ECPrivateKey, bare), FromHex("30 08 02 01 01 04 03 01 02 03"));
    ASN1T_ECPrivateKey full = key(true, true, &curve);
    EXPECT_EQ(encode(asn1E_ECPrivateKey, full),
              FromHex("30 1c 02 01 01 04 03 01 02 03 a0 0a 06 08 2a 86 48 ce 3d 03 01 07 a1 06 03 04 00 04 11 22"));
}

TEST(ECPrivateKey, DecodesPublicKeyAlone) {
    Context ctx;
    ASN1T_ECPrivateKey k{};
    ASSERT_EQ(decode(ctx, asn1D_ECPrivateKey, FromHex("30 10 02 01 01 04 03 01 02 03 a1 06 03 04 00 04 11 22"), k), 0);
    EXPECT_FALSE(k.m.parametersPresent);
    EXPECT_TRUE(k.m.publicKeyPresent);
    EXPECT_EQ(k.publicKey.numbits, 24u);
    EXPECT_EQ(ctx.status(), 0);
}

TEST(ECPrivateKey, DecodingStatuses) {
    struct Case {
        const char *what, *der;
        int status;
    };
    const Case cases[] = {
        {"one element too many", "30 0b 02 01 01 04 03 01 02 03 02 01 00", ASN1_ERR_TOO_MANY},
        {"ends after the version", "30 03 02 01 01", ASN1_ERR_MISSING},
        {"explicit curve parameters", "30 0e 02 01 01 04 03 01 02 03 a0 04 30 02 02 00", ASN1_ERR_BAD_CHOICE},
        {"[1] before [0]", "30 1c 02 01 01 04 03 01 02 03 a1 06 03 04 00 04 11 22 a0 0a 06 08 2a 86 48 ce 3d 03 01 07",
         ASN1_ERR_TOO_MANY},
        {"not a SEQUENCE", "31 03 02 01 01", ASN1_ERR_TAG_MISMATCH},
        {"privateKey not an OCTET STRING", "30 06 02 01 01 02 01 00", ASN1_ERR_TAG_MISMATCH},
        {"cut off", "30 08 02 01 01 04 03 01 02", ASN1_ERR_END_OF_DATA},
        {"implicitly-CA NULL", "30 0c 02 01 01 04 03 01 02 03 a0 02 05 00", ASN1_ERR_BAD_CHOICE},
    };
    for (const Case &k : cases) {
        Context ctx;
        ASN1T_ECPrivateKey v{};
        EXPECT_EQ(decode(ctx, asn1D_ECPrivateKey, FromHex(k.der), v), k.status) << k.what;
        EXPECT_EQ(ctx.status(), k.status) << k.what;
    }
}

TEST(ECPrivateKey, AcceptsAnyVersionAndPrimitiveSequenceIdentifier) {
    for (const char *der : {"30 08 02 01 02 04 03 01 02 03", "10 08 02 01 02 04 03 01 02 03"}) {
        Context ctx;
        ASN1T_ECPrivateKey k{};
        ASSERT_EQ(decode(ctx, asn1D_ECPrivateKey, FromHex(der), k), 0) << der;
        EXPECT_EQ(k.version, 2u);
        EXPECT_EQ(encode(asn1E_ECPrivateKey, k), FromHex("30 08 02 01 02 04 03 01 02 03"));
    }
}

TEST(ECPrivateKey, DecodesNestedIndefiniteLengths) {
    Context ctx;
    ASN1T_ECPrivateKey k{};
    Bytes ber = FromHex(
        "30 80 02 01 01 04 03 01 02 03 a0 80 06 08 2a 86 48 ce 3d 03 01 07 00 00 a1 80 03 04 00 04 11 22 00 00 00 00");
    ASSERT_EQ(decode(ctx, asn1D_ECPrivateKey, ber, k), 0);
    EXPECT_EQ(ctx.c.buffer.byteIndex, ber.size());
    EXPECT_TRUE(rtOidEqual(k.parameters.u.namedCurve, &prime256v1));
    EXPECT_EQ(encode(asn1E_ECPrivateKey, k),
              FromHex("30 1c 02 01 01 04 03 01 02 03 a0 0a 06 08 2a 86 48 ce 3d 03 01 07 a1 06 03 04 00 04 11 22"));
}

TEST(ECPrivateKey, CopiesShareNothingAndCopyOntoItselfChangesNothing) {
    ASN1OBJID curve;
    ASN1T_ECPrivateKey original = key(true, true, &curve);
    Bytes der = encode(asn1E_ECPrivateKey, original);
    Context copyCtx;
    ASN1T_ECPrivateKey copy{};
    {
        Context decodeCtx;
        ASN1T_ECPrivateKey decoded{};
        ASSERT_EQ(decode(decodeCtx, asn1D_ECPrivateKey, der, decoded), 0);
        asn1Copy_ECPrivateKey(&copyCtx, &decoded, &copy);
        EXPECT_NE(copy.privateKey.data, decoded.privateKey.data);
        EXPECT_NE(copy.parameters.u.namedCurve, decoded.parameters.u.namedCurve);
        EXPECT_NE(copy.publicKey.data, decoded.publicKey.data);
    }  // the decoded value's heap is gone; the copy must not need it
    asn1Copy_ECPrivateKey(&copyCtx, &copy, &copy);
    EXPECT_EQ(encode(asn1E_ECPrivateKey, copy), der);

    Context starved;
    rtMemHeapSetLimit(&starved, 1);
    ASN1T_ECPrivateKey none{};
    asn1Copy_ECPrivateKey(&starved, &copy, &none);
    EXPECT_EQ(starved.status(), ASN1_ERR_NO_MEMORY);
    EXPECT_EQ(none.privateKey.data, nullptr);
}

TEST(ECParameters, SelectorAndTagOutsideTheChoice) {
    Context ctx;
    xe_setp(&ctx, nullptr, 0);
    ASN1T_ECParameters p{};
    size_t before = ctx.c.buffer.byteIndex;
    EXPECT_EQ(asn1E_ECParameters(&ctx, &p, ASN1EXPL), ASN1_ERR_BAD_CHOICE);
    EXPECT_EQ(ctx.c.buffer.byteIndex, before);
    Context d;
    EXPECT_EQ(decode(d, asn1D_ECParameters, FromHex("30 00"), p), ASN1_ERR_BAD_CHOICE);

    Context starved;
    rtMemHeapSetLimit(&starved, 1);
    EXPECT_EQ(decode(starved, asn1D_ECParameters, FromHex("06 03 2a 86 48"), p), ASN1_ERR_NO_MEMORY);
}

TEST(ECDSASigValue, SignDigitAndOrder) {
    Context ctx;
    ASN1T_ECDSA_Sig_Value sig{};
    Bytes der = FromHex("30 07 02 02 00 80 02 01 7f");
    ASSERT_EQ(decode(ctx, asn1D_ECDSA_Sig_Value, der, sig), 0);
    EXPECT_STREQ(sig.r, "0x080");
    EXPECT_STREQ(sig.s, "0x7f");
    EXPECT_EQ(encode(asn1E_ECDSA_Sig_Value, sig), der);
    Context missing, extra;
    EXPECT_EQ(decode(missing, asn1D_ECDSA_Sig_Value, FromHex("30 03 02 01 01"), sig), ASN1_ERR_MISSING);
    EXPECT_EQ(decode(extra, asn1D_ECDSA_Sig_Value, FromHex("30 09 02 01 01 02 01 02 02 01 03"), sig),
              ASN1_ERR_TOO_MANY);
}

TEST(ECKeyModule, ObjectIdentifierConstants) {
    struct Case {
        const ASN1OBJID *oid;
        const char *dotted;
    };
    const Case cases[] = {
        {&id_ecPublicKey, "1.2.840.10045.2.1"},      {&id_ecDH, "1.3.132.1.12"},
        {&ecdsa_with_SHA256, "1.2.840.10045.4.3.2"}, {&c2tnb431r1, "1.2.840.10045.3.0.20"},
        {&prime256v1, "1.2.840.10045.3.1.7"},        {&secp521r1, "1.3.132.0.35"},
        {&ecdsa_with_SHA1, "1.2.840.10045.4.1"},     {&c_TwoCurve, "1.2.840.10045.3.0"},
    };
    for (const Case &k : cases) {
        ASN1OBJID expected;
        ASSERT_EQ(rtStrToOid(k.dotted, &expected), 0);
        EXPECT_TRUE(rtOidEqual(k.oid, &expected)) << k.dotted;
    }
}

// ---- interoperability with OpenSSL as an independent peer ----

namespace fs = std::filesystem;

TEST(ECKeyOpenSSL, GeneratedKeyAndSignatureRoundTrip) {
    if (!run("openssl version")) GTEST_SKIP() << "openssl not installed";
    TempDir dir;
    fs::path keyFile = dir.path / "key.der", sigFile = dir.path / "sig.der", data = dir.path / "data";
    ASSERT_TRUE(run("openssl ecparam -name prime256v1 -genkey -noout -outform DER -out " + keyFile.string()));
    writeFile(data, FromHex("61 62 63"));
    ASSERT_TRUE(run("openssl dgst -sha256 -keyform DER -sign " + keyFile.string() + " -out " + sigFile.string() + " " +
                    data.string()));

    Bytes der = readFile(keyFile);
    Context ctx;
    ASN1T_ECPrivateKey k{};
    ASSERT_EQ(decode(ctx, asn1D_ECPrivateKey, der, k), 0);
    EXPECT_EQ(k.version, 1u);
    EXPECT_EQ(k.privateKey.numocts, 32u);
    ASSERT_TRUE(k.m.parametersPresent);
    EXPECT_TRUE(rtOidEqual(k.parameters.u.namedCurve, &prime256v1));
    ASSERT_TRUE(k.m.publicKeyPresent);
    EXPECT_EQ(k.publicKey.numbits, 65u * 8);
    Bytes again = encode(asn1E_ECPrivateKey, k);
    EXPECT_EQ(again, der);

    Bytes sigDer = readFile(sigFile);
    ASN1T_ECDSA_Sig_Value sig{};
    ASSERT_EQ(decode(ctx, asn1D_ECDSA_Sig_Value, sigDer, sig), 0);
    EXPECT_EQ(encode(asn1E_ECDSA_Sig_Value, sig), sigDer);

    // our own re-encoding reads the same to an independent parser, and the fields we decoded show there
    fs::path ours = dir.path / "ours.der";
    writeFile(ours, again);
    std::string theirs = capture("openssl asn1parse -inform DER -in " + keyFile.string());
    EXPECT_EQ(capture("openssl asn1parse -inform DER -in " + ours.string()), theirs);
    EXPECT_NE(theirs.find("INTEGER           :01"), std::string::npos) << theirs;
    EXPECT_NE(theirs.find("prime256v1"), std::string::npos) << theirs;
    EXPECT_NE(theirs.find("cont [ 1 ]"), std::string::npos) << theirs;
    std::string sigText = capture("openssl asn1parse -inform DER -in " + sigFile.string());
    std::string r = sig.r + 2;
    for (char &c : r) c = static_cast<char>(toupper(c));
    if (r.size() % 2) r.erase(0, 1);  // the sign digit
    EXPECT_NE(sigText.find(":" + r), std::string::npos) << sigText << r;
}

TEST(ECKeyOpenSSL, OpenSSLReadsKeysWeEncode) {
    if (!run("openssl version")) GTEST_SKIP() << "openssl not installed";
    TempDir dir;
    fs::path keyFile = dir.path / "gen.der";
    ASSERT_TRUE(run("openssl ecparam -name prime256v1 -genkey -noout -outform DER -out " + keyFile.string()));
    Context ctx;
    ASN1T_ECPrivateKey k{};
    ASSERT_EQ(decode(ctx, asn1D_ECPrivateKey, readFile(keyFile), k), 0);
    // without the optional parts, the key still carries what OpenSSL needs with the curve named apart
    k.m.publicKeyPresent = 0;
    fs::path ours = dir.path / "ours.der";
    writeFile(ours, encode(asn1E_ECPrivateKey, k));
    EXPECT_TRUE(run("openssl ec -inform DER -in " + ours.string() + " -check -noout"));
}

}  // namespace

}  // namespace eckey_test
