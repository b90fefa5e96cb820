// The X.509 function codecs on real certificates and CRLs, their constraints and conversions.
#include "x509_support.h"
#include "objid.h"

#include "codec_test_util.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

namespace x509_test {

namespace {

Bytes readFixture(const std::string &name) {
    std::ifstream in(std::string(ZT_TEST_VECTORS) + "/x509/" + name, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Encodes value with the given tagging into ctx's own buffer; the octets, or empty on failure
// (the status and its parameters stay in ctx).
template <class T>
Bytes encodeIn(Context &ctx, int (*enc)(ASN1CTXT *, T *, ASN1TagType), T &value, ASN1TagType tagging = ASN1EXPL) {
    xe_setp(&ctx, nullptr, 0);
    int len = enc(&ctx, &value, tagging);
    if (len < 0) return {};
    return Bytes(xe_getp(&ctx), xe_getp(&ctx) + len);
}

template <class T>
Bytes reencode(int (*enc)(ASN1CTXT *, T *, ASN1TagType), T &value) {
    Context ctx;
    return encodeIn(ctx, enc, value);
}

// ---------------------------------------------------------------------------------------------
// Real certificates and CRLs

const char *const kCertificates[] = {
    "rfc5280-c1-ca-cert.der",
    "rfc5280-c2-ee-cert.der",
    "rfc9215-256-testparam-cert.der",
    "rfc9215-256-paramseta-cert.der",
    "rfc9215-512-testparam-cert.der",
    "openssl-rsa-cert.der",
    "openssl-ec-cert.der",
    "openssl-gost2012-256-cert.der",
    "openssl-gost2012-256-xa-cert.der",
    "openssl-gost2012-512-cert.der",
    "class-rsa-ca-cert.der",
    "class-rsa-ee-cert.der",
    "class-ec-ca-cert.der",
    "class-ec-ee-cert.der",
    "class-gost256-ca-cert.der",
    "class-gost256-ee-cert.der",
    "class-gost512-ca-cert.der",
    "class-gost512-ee-cert.der",
    "ext-rsa-ca-cert.der",
    "ext-rsa-aki-keyid-cert.der",
    "ext-rsa-aki-keyid-issuer-cert.der",
    "ext-rsa-aki-issuer-cert.der",
    "ext-ec-ca-cert.der",
    "ext-ec-aki-keyid-cert.der",
    "ext-ec-aki-keyid-issuer-cert.der",
    "ext-ec-aki-issuer-cert.der",
    "ext-gost256-ca-cert.der",
    "ext-gost256-aki-keyid-cert.der",
    "ext-gost256-aki-keyid-issuer-cert.der",
    "ext-gost256-aki-issuer-cert.der",
    "tolerated-notices-cert.der",
    "tolerated-serial-negative-cert.der",
    "tolerated-serial-zero-cert.der",
    "tolerated-serial-31-cert.der",
    "constr-rsa-ca-cert.der",
    "constr-rsa-ee-cert.der",
    "constr-ec-ca-cert.der",
    "constr-ec-ee-cert.der",
    "constr-gost256-ca-cert.der",
    "constr-gost256-ee-cert.der",
    "constr-gost512-ca-cert.der",
    "constr-gost512-ee-cert.der",
};
const char *const kCrls[] = {
    "rfc5280-c4-crl.der",
    "rfc9215-256-testparam-crl.der",
    "rfc9215-512-testparam-crl.der",
    "openssl-gost2012-256-crl.der",
    "class-rsa-crl.der",
    "class-ec-crl.der",
    "class-gost256-crl.der",
    "class-gost512-crl.der",
    "ext-rsa-crl.der",
    "ext-ec-crl.der",
    "ext-gost256-crl.der",
    "constr-rsa-crl-user.der",
    "constr-rsa-crl-ca.der",
    "constr-rsa-crl-aa.der",
    "constr-rsa-crl-indirect.der",
    "constr-ec-crl-user.der",
    "constr-ec-crl-ca.der",
    "constr-ec-crl-aa.der",
    "constr-ec-crl-indirect.der",
    "constr-gost256-crl-user.der",
    "constr-gost256-crl-ca.der",
    "constr-gost256-crl-aa.der",
    "constr-gost256-crl-indirect.der",
    "constr-gost512-crl-user.der",
    "constr-gost512-crl-ca.der",
    "constr-gost512-crl-aa.der",
    "constr-gost512-crl-indirect.der",
    "constr-rsa-crl-certificate-issuer.der",
};

// The element that begins at der[0]: its whole encoding (definite lengths only).
Bytes firstInner(const Bytes &der) {
    size_t at = 1;  // inside the outer SEQUENCE: skip its tag and length
    at += (der[at] & 0x80) ? 1 + (der[at] & 0x7F) : 1;
    size_t len = der[at + 1], hdr = 2;
    if (len & 0x80) {
        size_t n = len & 0x7F;
        len = 0;
        for (size_t i = 0; i < n; ++i) len = len << 8 | der[at + 2 + i];
        hdr += n;
    }
    return Bytes(der.begin() + static_cast<long>(at), der.begin() + static_cast<long>(at + hdr + len));
}

template <class T>
void expectRoundTrip(const std::string &file, int (*dec)(ASN1CTXT *, T *, ASN1TagType, int),
                     int (*enc)(ASN1CTXT *, T *, ASN1TagType), void (*cpy)(ASN1CTXT *, T *, T *)) {
    SCOPED_TRACE(file);
    Bytes der = readFixture(file);
    ASSERT_FALSE(der.empty());
    Context ctx;
    T value{};
    ASSERT_EQ(decode(ctx, dec, der, value), 0);
    EXPECT_EQ(ctx.c.buffer.byteIndex, der.size());
    EXPECT_EQ(reencode(enc, value), der);
    // a copy on another heap outlives the decoded value's heap
    Context copyCtx;
    T copy{};
    cpy(&copyCtx, &value, &copy);
    ctx.held.Reset();
    EXPECT_EQ(reencode(enc, copy), der);
}

TEST(X509Fixtures, CertificatesDecodeAndEncodeByteForByte) {
    for (const char *file : kCertificates)
        expectRoundTrip<ASN1T_Certificate>(file, asn1D_Certificate, asn1E_Certificate, asn1Copy_Certificate);
}

TEST(X509Fixtures, CrlsDecodeAndEncodeByteForByte) {
    for (const char *file : kCrls)
        expectRoundTrip<ASN1T_CertificateList>(file, asn1D_CertificateList, asn1E_CertificateList,
                                               asn1Copy_CertificateList);
}

TEST(X509Fixtures, SignedOpenTypeKeepsTheSignedOctetsAsReceived) {
    for (const char *file : {"rfc5280-c2-ee-cert.der", "openssl-gost2012-512-cert.der", "rfc5280-c4-crl.der"}) {
        SCOPED_TRACE(file);
        Bytes der = readFixture(file);
        Context ctx;
        ASN1T_SignedOpenType signedValue{};
        ASSERT_EQ(decode(ctx, asn1D_SignedOpenType, der, signedValue), 0);
        EXPECT_EQ(Bytes(signedValue.toBeSigned.data, signedValue.toBeSigned.data + signedValue.toBeSigned.numocts),
                  firstInner(der));
        EXPECT_EQ(reencode(asn1E_SignedOpenType, signedValue), der);
    }
}

TEST(X509Fixtures, SignedOpenTypeWritesNonDerSignedPartUnchanged) {
    // a to-be-signed part with a non-minimal length form (81 03) stays as it came
    Bytes der = FromHex("30 10 30 81 03 02 01 05 30 04 06 02 2a 03 03 02 00 ff");
    Context ctx;
    ASN1T_SignedOpenType v{};
    ASSERT_EQ(decode(ctx, asn1D_SignedOpenType, der, v), 0);
    EXPECT_EQ(Bytes(v.toBeSigned.data, v.toBeSigned.data + v.toBeSigned.numocts), FromHex("30 81 03 02 01 05"));
    EXPECT_EQ(reencode(asn1E_SignedOpenType, v), der);
}

TEST(X509Fixtures, CertificateFieldsOfARealCertificate) {
    Bytes der = readFixture("rfc9215-512-testparam-cert.der");
    Context ctx;
    ASN1T_Certificate cert{};
    ASSERT_EQ(decode(ctx, asn1D_Certificate, der, cert), 0);
    const ASN1T_TBSCertificate &tbs = cert.tbsCertificate;
    EXPECT_STREQ(tbs.serialNumber, "0x0b");
    ASN1OBJID gost512 = oid({1, 2, 643, 7, 1, 1, 1, 2});
    EXPECT_TRUE(rtOidEqual(&tbs.subjectPublicKeyInfo.algorithm.algorithm, &gost512));
    EXPECT_TRUE(tbs.subjectPublicKeyInfo.algorithm.m.parametersPresent);
    ASSERT_EQ(tbs.issuer.t, T_Name_rdnSequence);
    EXPECT_EQ(tbs.issuer.u.rdnSequence->count, 1u);
    EXPECT_EQ(tbs.validity.notBefore.t, T_Time_utcTime);
}

// ---------------------------------------------------------------------------------------------
// Names, algorithm identifiers, attributes and extensions

TEST(X509Names, RdnElementsComeOutInDerOrder) {
    ASN1T_AttributeTypeAndValue cn{oid({2, 5, 4, 3}), {}}, c{oid({2, 5, 4, 6}), {}};
    Bytes cnValue = FromHex("0c 01 41"), cValue = FromHex("13 02 52 55");
    cn.value = {static_cast<ASN1UINT>(cnValue.size()), cnValue.data()};
    c.value = {static_cast<ASN1UINT>(cValue.size()), cValue.data()};
    Context ctx;
    ASN1T_RelativeDistinguishedName rdn;
    rtDListInit(&rdn);
    rtDListAppend(&ctx, &rdn, &c);  // 30 09 ... sorts after the 30 08 of the common name
    rtDListAppend(&ctx, &rdn, &cn);
    Bytes der = encodeIn(ctx, asn1E_RelativeDistinguishedName, rdn);
    EXPECT_EQ(der, FromHex("31 15 30 08 06 03 55 04 03 0c 01 41 30 09 06 03 55 04 06 13 02 52 55"));
    Context dctx;
    ASN1T_RelativeDistinguishedName back{};
    ASSERT_EQ(decode(dctx, asn1D_RelativeDistinguishedName, der, back), 0);
    auto *first = static_cast<ASN1T_AttributeTypeAndValue *>(back.head->data);
    ASN1OBJID commonName = oid({2, 5, 4, 3});
    EXPECT_TRUE(rtOidEqual(&first->type, &commonName));
}

TEST(X509Names, EmptySetsAndListsAreRefused) {
    Context e1, e2, e3;
    ASN1T_RelativeDistinguishedName rdn;
    rtDListInit(&rdn);
    EXPECT_TRUE(encodeIn(e1, asn1E_RelativeDistinguishedName, rdn).empty());
    expectConstraint(e1, "pvalue->count", 0);
    ASN1T_Attribute_values values;
    rtDListInit(&values);
    EXPECT_TRUE(encodeIn(e2, asn1E_Attribute_values, values).empty());
    expectConstraint(e2, "pvalue->count", 0);
    ASN1T_Extensions exts;
    rtDListInit(&exts);
    EXPECT_TRUE(encodeIn(e3, asn1E_Extensions, exts).empty());
    expectConstraint(e3, "pvalue->count", 0);

    Context d1, d2, d3;
    EXPECT_EQ(decode(d1, asn1D_RelativeDistinguishedName, FromHex("31 00"), rdn), ASN1_ERR_CONSTRAINT);
    expectConstraint(d1, "pvalue->count", 0);
    EXPECT_EQ(decode(d2, asn1D_Attribute_values, FromHex("31 00"), values), ASN1_ERR_CONSTRAINT);
    expectConstraint(d2, "pvalue->count", 0);
    EXPECT_EQ(decode(d3, asn1D_Extensions, FromHex("30 00"), exts), ASN1_ERR_CONSTRAINT);
    expectConstraint(d3, "pvalue->count", 0);

    ASN1T_RDNSequence seq;
    rtDListInit(&seq);
    EXPECT_EQ(reencode(asn1E_RDNSequence, seq), FromHex("30 00"));
    Context d4;
    EXPECT_EQ(decode(d4, asn1D_RDNSequence, FromHex("30 00"), seq), 0);
    EXPECT_EQ(seq.count, 0u);
}

TEST(X509Names, AttributeValuesInDescendingOrderAreWrittenAscending) {
    Bytes high = FromHex("04 01 ff"), low = FromHex("04 01 01");
    ASN1OpenType a{3, high.data()}, b{3, low.data()};
    Context ctx;
    ASN1T_Attribute attr{oid({1, 2, 3}), {}};
    rtDListInit(&attr.values);
    rtDListAppend(&ctx, &attr.values, &a);
    rtDListAppend(&ctx, &attr.values, &b);
    EXPECT_EQ(encodeIn(ctx, asn1E_Attribute, attr), FromHex("30 0c 06 02 2a 03 31 06 04 01 01 04 01 ff"));
}

TEST(X509Names, NameAndTimeSelectors) {
    for (ASN1UINT t : {0u, 3u}) {
        Context n, tm;
        ASN1T_Name name{};
        name.t = t;
        EXPECT_TRUE(encodeIn(n, asn1E_Name, name).empty());
        EXPECT_EQ(n.status(), ASN1_ERR_BAD_CHOICE);
        ASN1T_Time time{};
        time.t = t;
        EXPECT_TRUE(encodeIn(tm, asn1E_Time, time).empty());
        EXPECT_EQ(tm.status(), ASN1_ERR_BAD_CHOICE);
        // a copy takes the selector alone
        ASN1T_Name nameCopy{};
        asn1Copy_Name(&n, &name, &nameCopy);
        EXPECT_EQ(nameCopy.t, t);
        EXPECT_EQ(nameCopy.u.rdnSequence, nullptr);
    }
    EXPECT_EQ(decodeStatus(asn1D_Name, "31 00"), ASN1_ERR_BAD_CHOICE);
    EXPECT_EQ(decodeStatus(asn1D_Name, "a0 00"), ASN1_ERR_BAD_CHOICE);
    EXPECT_EQ(decodeStatus(asn1D_Time, "04 00"), ASN1_ERR_BAD_CHOICE);
    EXPECT_EQ(decodeStatus(asn1D_Time, "37 00"), ASN1_ERR_BAD_CHOICE);
    // the time text is carried unexamined
    Context ctx;
    ASN1T_Time time{};
    ASSERT_EQ(decode(ctx, asn1D_Time, FromHex("17 03 61 62 63"), time), 0);
    EXPECT_EQ(time.t, T_Time_utcTime);
    EXPECT_STREQ(time.u.utcTime, "abc");
}

TEST(X509AlgorithmIdentifier, ParametersAreAnyElementKeptWhole) {
    struct Case {
        const char *der;
        bool present;
        const char *params;
    };
    const Case cases[] = {
        {"30 0a 06 08 2a 85 03 07 01 01 01 01", false, ""},
        {"30 0d 06 09 2a 86 48 86 f7 0d 01 01 05 05 00", true, "05 00"},
        // a SEQUENCE where NULL is usual, and an identifier no object set holds
        {"30 0f 06 09 2a 86 48 86 f7 0d 01 01 05 30 02 05 00", true, "30 02 05 00"},
        {"30 07 06 02 2a 03 02 01 07", true, "02 01 07"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.der);
        Context ctx;
        ASN1T_AlgorithmIdentifier alg{};
        ASSERT_EQ(decode(ctx, asn1D_AlgorithmIdentifier, FromHex(k.der), alg), 0);
        EXPECT_EQ(alg.m.parametersPresent, k.present);
        EXPECT_EQ(Bytes(alg.parameters.data, alg.parameters.data + alg.parameters.numocts), FromHex(k.params));
        EXPECT_EQ(reencode(asn1E_AlgorithmIdentifier, alg), FromHex(k.der));
    }
    EXPECT_EQ(decodeStatus(asn1D_AlgorithmIdentifier, "30 08 06 02 2a 03 05 00 05 00"), ASN1_ERR_TOO_MANY);
    EXPECT_EQ(decodeStatus(asn1D_AlgorithmIdentifier, "30 00"), ASN1_ERR_MISSING);
    EXPECT_EQ(decodeStatus(asn1D_DigestInfo, "30 06 30 04 06 02 2a 03"), ASN1_ERR_MISSING);
}

TEST(X509Extension, CriticalFalseIsNeverWritten) {
    Bytes value = FromHex("04 00");
    ASN1T_Extension ext{oid({2, 5, 29, 14}), 0, {2, value.data()}};
    EXPECT_EQ(reencode(asn1E_Extension, ext), FromHex("30 09 06 03 55 1d 0e 04 02 04 00"));
    ext.critical = 1;
    EXPECT_EQ(reencode(asn1E_Extension, ext), FromHex("30 0c 06 03 55 1d 0e 01 01 ff 04 02 04 00"));
    for (const char *der : {"30 09 06 03 55 1d 0e 04 02 04 00", "30 0c 06 03 55 1d 0e 01 01 00 04 02 04 00"}) {
        Context ctx;
        ASN1T_Extension back{};
        back.critical = 7;
        ASSERT_EQ(decode(ctx, asn1D_Extension, FromHex(der), back), 0);
        EXPECT_EQ(back.critical, 0);
        EXPECT_EQ(reencode(asn1E_Extension, back), FromHex("30 09 06 03 55 1d 0e 04 02 04 00"));
    }
    // a key-usage extension whose value is no BIT STRING is still an octet string
    Context ctx;
    ASN1T_Extension odd{};
    ASSERT_EQ(decode(ctx, asn1D_Extension, FromHex("30 0a 06 03 55 1d 0f 04 03 02 01 05"), odd), 0);
    EXPECT_EQ(odd.extnValue.numocts, 3u);
}

TEST(X509Certificate, VersionWithItsBitIsWrittenEvenWhenDefault) {
    ASN1T_Certificate cert{};
    Context ctx;
    ASSERT_EQ(decode(ctx, asn1D_Certificate, readFixture("rfc5280-c1-ca-cert.der"), cert), 0);
    ASN1T_TBSCertificate &tbs = cert.tbsCertificate;
    ASSERT_TRUE(tbs.m.versionPresent);
    tbs.version = 0;
    Bytes der = reencode(asn1E_TBSCertificate, tbs);
    ASSERT_GT(der.size(), 8u);
    size_t at = (der[1] & 0x80) ? 2 + (der[1] & 0x7F) : 2;
    EXPECT_EQ(Bytes(der.begin() + static_cast<long>(at), der.begin() + static_cast<long>(at + 5)),
              FromHex("a0 03 02 01 00"));
    // without the bit no [0] element at all, and the decoder sees a v1 certificate
    tbs.m.versionPresent = 0;
    tbs.m.extensionsPresent = 0;
    Bytes v1 = reencode(asn1E_TBSCertificate, tbs);
    EXPECT_EQ(v1[at], 0x02);
    Context d;
    ASN1T_TBSCertificate back{};
    ASSERT_EQ(decode(d, asn1D_TBSCertificate, v1, back), 0);
    EXPECT_FALSE(back.m.versionPresent || back.m.issuerUniqueIDPresent || back.m.subjectUniqueIDPresent ||
                 back.m.extensionsPresent);
    // one more element after the extensions
    tbs.m.versionPresent = tbs.m.extensionsPresent = 1;
    Context e;
    Bytes contents = encodeIn(e, asn1E_TBSCertificate, tbs, ASN1IMPL);
    contents.insert(contents.end(), {0x05, 0x00});
    ASSERT_LT(contents.size(), 0x10000u);
    Bytes extra = {0x30, 0x82, static_cast<ASN1OCTET>(contents.size() >> 8), static_cast<ASN1OCTET>(contents.size())};
    extra.insert(extra.end(), contents.begin(), contents.end());
    Context f;
    ASN1T_TBSCertificate t3{};
    EXPECT_EQ(decode(f, asn1D_TBSCertificate, extra, t3), ASN1_ERR_TOO_MANY);
}

TEST(X509Crl, OptionalMembersByTheirPlaces) {
    // v1 CRL, no nextUpdate: the revoked list follows thisUpdate directly
    const char *good =
        "30 2f 30 06 06 02 2a 03 05 00 30 00 17 0d 32 34 30 31 30 31 30 30 30 30 30 30 5a"
        " 30 14 30 12 02 01 2a 17 0d 32 34 30 31 30 31 30 30 30 30 30 30 5a";
    Context ctx;
    ASN1T_TBSCertList crl2{};
    ASSERT_EQ(decode(ctx, asn1D_TBSCertList, FromHex(good), crl2), 0);
    EXPECT_FALSE(crl2.m.versionPresent);
    EXPECT_FALSE(crl2.m.nextUpdatePresent);
    EXPECT_TRUE(crl2.m.revokedCertificatesPresent);
    EXPECT_FALSE(crl2.m.crlExtensionsPresent);
    EXPECT_EQ(reencode(asn1E_TBSCertList, crl2), FromHex(good));

    // version as a plain INTEGER; an empty revoked list is written as 30 00
    crl2.m.versionPresent = 1;
    crl2.version = 1;
    rtDListInit(&crl2.revokedCertificates);
    Bytes v2 = reencode(asn1E_TBSCertList, crl2);
    EXPECT_EQ(Bytes(v2.begin() + 2, v2.begin() + 5), FromHex("02 01 01"));
    EXPECT_EQ(Bytes(v2.end() - 2, v2.end()), FromHex("30 00"));
    Context c3;
    ASN1T_TBSCertList back{};
    ASSERT_EQ(decode(c3, asn1D_TBSCertList, v2, back), 0);
    EXPECT_TRUE(back.m.versionPresent);
    EXPECT_EQ(back.version, 1u);

    // an entry with an empty extension list and its bit set is refused
    ASN1T_TBSCertList_revokedCertificates_element entry{};
    entry.userCertificate = "0x2a";
    entry.revocationDate.t = T_Time_utcTime;
    entry.revocationDate.u.utcTime = "240101000000Z";
    entry.m.crlEntryExtensionsPresent = 1;
    rtDListInit(&entry.crlEntryExtensions);
    Context e;
    EXPECT_TRUE(encodeIn(e, asn1E_TBSCertList_revokedCertificates_element, entry).empty());
    expectConstraint(e, "pvalue->count", 0);
}

TEST(X509Decoding, IndefiniteLengthsAndTruncation) {
    // contents of indefinite length given by the caller end at two zero octets
    Context ctx;
    ASN1T_AlgorithmIdentifier alg{};
    Bytes in = FromHex("06 02 2a 03 05 00 00 00");
    xd_setp(&ctx, in.data(), in.size());
    ASSERT_EQ(asn1D_AlgorithmIdentifier(&ctx, &alg, ASN1IMPL, ASN_K_INDEFLEN), 0);
    EXPECT_EQ(ctx.c.buffer.byteIndex, in.size());
    EXPECT_TRUE(alg.m.parametersPresent);
    // a SEQUENCE of indefinite length inside a Name
    Context n;
    ASN1T_Name name{};
    ASSERT_EQ(decode(n, asn1D_Name, FromHex("30 80 31 80 30 80 06 02 2a 03 05 00 00 00 00 00 00 00"), name), 0);
    EXPECT_EQ(name.u.rdnSequence->count, 1u);
    // cut off before its mandatory members
    EXPECT_EQ(decodeStatus(asn1D_Validity, "30 0f 17 0d 32 34 30 31 30 31 30 30 30 30 30 30 5a"), ASN1_ERR_MISSING);
    Context v;
    ASN1T_DigestInfo di{};
    Bytes part = FromHex("30 04 06 02 2a 03 00 00");
    xd_setp(&v, part.data(), part.size());
    EXPECT_EQ(asn1D_DigestInfo(&v, &di, ASN1IMPL, ASN_K_INDEFLEN), ASN1_ERR_MISSING);
}

TEST(X509Decoding, IdentifierOf129ArcsIsRefused) {
    std::string der = "06 81 81 2a";
    for (int i = 0; i < 128; ++i) der += " 01";
    EXPECT_EQ(decodeStatus(asn1D_ContentTypeIdentifier, der), ASN1_ERR_BAD_OBJID);
}

TEST(X509Copy, OntoItselfChangesNothing) {
    Context ctx;
    ASN1T_Certificate cert{};
    Bytes der = readFixture("openssl-rsa-cert.der");
    ASSERT_EQ(decode(ctx, asn1D_Certificate, der, cert), 0);
    const char *serial = cert.tbsCertificate.serialNumber;
    asn1Copy_Certificate(&ctx, &cert, &cert);
    EXPECT_EQ(cert.tbsCertificate.serialNumber, serial);
    EXPECT_EQ(reencode(asn1E_Certificate, cert), der);
}

// ---------------------------------------------------------------------------------------------
// Attribute value types and directory strings

TEST(X509Strings, Ia5TextBounds) {
    using Codec = int (*)(ASN1CTXT *, const char **, ASN1TagType);
    struct Type {
        const char *name;
        Codec enc;
        int lo;
    };
    const Type types[] = {{"strict", asn1E_CaseIgnoreIA5StringSyntax, 1},
                          {"PHG", asn1E_PHGString, 1},
                          {"nonstrict", asn1E_CaseIgnoreIA5StringSyntaxNonStrict, 0},
                          {"PHG nonstrict", asn1E_PHGStringNonStrict, 0},
                          {"os version", asn1E__msOsVersion_Type, 1}};
    std::string longest(32768, 'a'), tooLong(32769, 'a');
    for (const Type &t : types) {
        SCOPED_TRACE(t.name);
        const char *empty = "", *max = longest.c_str(), *over = tooLong.c_str();
        Context a, b, c;
        Bytes e = encodeIn(a, t.enc, empty);
        if (t.lo == 0) {
            EXPECT_EQ(e, FromHex("16 00"));
        } else {
            EXPECT_TRUE(e.empty());
            expectConstraint(a, "*pvalue", 0);
        }
        EXPECT_EQ(encodeIn(b, t.enc, max).size(), 32768u + 4);
        EXPECT_TRUE(encodeIn(c, t.enc, over).empty());
        expectConstraint(c, "*pvalue", 32769);
    }
    Context d;
    const char *text = nullptr;
    EXPECT_EQ(decode(d, asn1D_CaseIgnoreIA5StringSyntax, FromHex("16 00"), text), ASN1_ERR_CONSTRAINT);
    expectConstraint(d, "*pvalue", 0);
    EXPECT_EQ(decodeStatus(asn1D_CaseIgnoreIA5StringSyntaxNonStrict, "16 00"), 0);
}

TEST(X509Strings, DirectoryStringSetsAndBounds) {
    ASN1T__commonName_Type cn{};
    cn.t = 3;
    cn.u.printableString = "";
    EXPECT_EQ(reencode(asn1E__commonName_Type, cn), FromHex("13 00"));
    ASN1T__postalCode_Type pc{};
    pc.t = 2;
    pc.u.printableString = "";
    Context a;
    EXPECT_TRUE(encodeIn(a, asn1E__postalCode_Type, pc).empty());
    expectConstraint(a, "pvalue->u.printableString", 0);
    for (ASN1UINT t : {0u, 8u}) {
        ASN1T__name_Type n{};
        n.t = t;
        Context c;
        EXPECT_TRUE(encodeIn(c, asn1E__name_Type, n).empty());
        EXPECT_EQ(c.status(), ASN1_ERR_BAD_CHOICE);
    }
    pc.t = 6;
    Context b;
    EXPECT_TRUE(encodeIn(b, asn1E__postalCode_Type, pc).empty());
    EXPECT_EQ(b.status(), ASN1_ERR_BAD_CHOICE);

    struct Case {
        const char *der;
        int setA;
        int setB;
    };
    const Case cases[] = {
        {"12 01 31", 0, ASN1_ERR_BAD_CHOICE},  // NumericString
        {"16 01 41", 0, ASN1_ERR_BAD_CHOICE},  // IA5String
        {"2c 03 0c 01 41", ASN1_ERR_BAD_CHOICE, ASN1_ERR_BAD_CHOICE},  // constructed UTF8String
        {"1e 00", 0, ASN1_ERR_CONSTRAINT},
        {"0c 02 c3 a9", 0, 0},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.der);
        EXPECT_EQ(decodeStatus(asn1D__localityName_Type, k.der), k.setA);
        EXPECT_EQ(decodeStatus(asn1D__postalCode_Type, k.der), k.setB);
        EXPECT_EQ(decodeStatus(asn1D_PostalAddress_element, k.der), k.setB);
    }
    // a failed size check leaves the selector of a fresh value at 0
    Context d;
    ASN1T__postalCode_Type fresh{};
    EXPECT_EQ(decode(d, asn1D__postalCode_Type, FromHex("1e 00"), fresh), ASN1_ERR_CONSTRAINT);
    expectConstraint(d, "pvalue->u.bmpString.nchars", 0);
    EXPECT_EQ(fresh.t, 0u);
}

TEST(X509Strings, Utf8CountsCharactersAndRefusesBrokenText) {
    std::string twoOctets;
    for (int i = 0; i < 32768; ++i) twoOctets += "\xc3\xa9";
    ASN1T__title_Type title{};
    title.t = 1;
    title.u.utf8String = twoOctets.c_str();
    EXPECT_EQ(reencode(asn1E__title_Type, title).size(), 65536u + 5);
    title.u.utf8String = "\x80";
    Context c;
    EXPECT_TRUE(encodeIn(c, asn1E__title_Type, title).empty());
    expectConstraint(c, "pvalue->u.utf8String", -26);
    // BMP: 32768 characters in both sets, none only in set A
    std::vector<ASN1USINT> chars(32768, 0x41);
    ASN1T__postalCode_Type pc{};
    pc.t = 5;
    pc.u.bmpString = {32768, chars.data()};
    EXPECT_EQ(reencode(asn1E__postalCode_Type, pc).size(), 65536u + 5);
}

TEST(X509Strings, PostalAddressHoldsOneToSixLines) {
    Context ctx;
    ASN1T_PostalAddress_element lines[7];
    ASN1T_PostalAddress pa;
    rtDListInit(&pa);
    for (auto &l : lines) {
        l = {};
        l.t = 2;
        l.u.printableString = "x";
    }
    for (int i = 0; i < 6; ++i) rtDListAppend(&ctx, &pa, &lines[i]);
    Bytes six = encodeIn(ctx, asn1E_PostalAddress, pa);
    EXPECT_EQ(six.size(), 2u + 6 * 3);
    rtDListAppend(&ctx, &pa, &lines[6]);
    Context e;
    EXPECT_TRUE(encodeIn(e, asn1E_PostalAddress, pa).empty());
    expectConstraint(e, "pvalue->count", 7);
    std::string seven = "30 15";
    for (int i = 0; i < 7; ++i) seven += " 13 01 78";
    EXPECT_EQ(decodeStatus(asn1D_PostalAddress, seven), ASN1_ERR_TOO_MANY);
    Context z;
    ASN1T_PostalAddress empty{};
    EXPECT_EQ(decode(z, asn1D_PostalAddress, FromHex("30 00"), empty), ASN1_ERR_CONSTRAINT);
    expectConstraint(z, "pvalue->count", 0);
}

TEST(X509Strings, EnrollmentCspInfo) {
    ASN1USINT ch = 0x0041;
    ASN1T_EnrollmentCSPInfo info{1, {1, &ch}, {0, nullptr}};
    EXPECT_EQ(reencode(asn1E_EnrollmentCSPInfo, info), FromHex("30 0a 02 01 01 1e 02 00 41 03 01 00"));
    info.name.nchars = 0;
    Context c;
    EXPECT_TRUE(encodeIn(c, asn1E_EnrollmentCSPInfo, info).empty());
    expectConstraint(c, "pvalue->name.nchars", 0);
    EXPECT_EQ(decodeStatus(asn1D_EnrollmentCSPInfo, "30 07 02 01 01 1e 00 03 01 00"), ASN1_ERR_CONSTRAINT);
    EXPECT_EQ(decodeStatus(asn1D_EnrollmentCSPInfo, "30 07 02 01 01 1e 02 00 41"), ASN1_ERR_MISSING);
    EXPECT_EQ(decodeStatus(asn1D_EnrollmentCSPInfo, "30 0c 02 01 01 1e 02 00 41 03 01 00 05 00"), ASN1_ERR_TOO_MANY);
    EXPECT_EQ(decodeStatus(asn1D_EnrollmentCSPInfo, "30 09 1e 02 00 41 02 01 01 03 01 00"), ASN1_ERR_TAG_MISMATCH);
    EXPECT_EQ(decodeStatus(asn1D_CertHash, "04 00"), 0);
}

// ---------------------------------------------------------------------------------------------
// X.400 O/R address

TEST(X400, StringBoundsAndChoices) {
    std::string max(32768, '1'), over(32769, '1');
    const char *ok = max.c_str(), *bad = over.c_str();
    EXPECT_EQ(reencode(asn1E_OrganizationName, ok).size(), 32768u + 4);
    Context c;
    EXPECT_TRUE(encodeIn(c, asn1E_OrganizationName, bad).empty());
    expectConstraint(c, "*pvalue", 32769);
    Bytes overDer = FromHex("13 82 80 01");
    overDer.insert(overDer.end(), over.begin(), over.end());
    Context d;
    const char *text = nullptr;
    EXPECT_EQ(decode(d, asn1D_OrganizationName, overDer, text), ASN1_ERR_CONSTRAINT);
    expectConstraint(d, "*pvalue", 32769);

    ASN1T_AdministrationDomainName adm{};
    adm.t = 2;
    adm.u.printable = "";
    EXPECT_EQ(reencode(asn1E_AdministrationDomainName, adm), FromHex("62 02 13 00"));
    ASN1T_PrivateDomainName pdn{};
    pdn.t = 1;
    pdn.u.numeric = "";
    Context p;
    EXPECT_TRUE(encodeIn(p, asn1E_PrivateDomainName, pdn).empty());
    expectConstraint(p, "pvalue->u.numeric", 0);
    ASN1T_CountryName cn{};
    cn.t = 2;
    cn.u.iso_3166_alpha2_code = "RU";
    EXPECT_EQ(reencode(asn1E_CountryName, cn), FromHex("61 04 13 02 52 55"));
    cn.u.iso_3166_alpha2_code = "RUS";
    Context q;
    EXPECT_TRUE(encodeIn(q, asn1E_CountryName, cn).empty());
    expectConstraint(q, "pvalue->u.iso_3166_alpha2_code", 3);
    for (ASN1UINT t : {0u, 3u}) {
        cn.t = t;
        Context r;
        EXPECT_TRUE(encodeIn(r, asn1E_CountryName, cn).empty());
        EXPECT_EQ(r.status(), ASN1_ERR_BAD_CHOICE);
    }
    // repertoires are not checked
    const char *odd = "a*\xe9";
    EXPECT_EQ(reencode(asn1E_CommonName, odd), FromHex("13 03 61 2a e9"));
}

TEST(X400, ListsAndArrays) {
    ASN1T_OrganizationalUnitNames ous{};
    Context a, b;
    EXPECT_TRUE(encodeIn(a, asn1E_OrganizationalUnitNames, ous).empty());
    expectConstraint(a, "pvalue->n", 0);
    ous.n = 2;
    ous.elem[0] = "A";
    ous.elem[1] = "B";
    Bytes two = reencode(asn1E_OrganizationalUnitNames, ous);
    EXPECT_EQ(two, FromHex("30 06 13 01 41 13 01 42"));
    Context c;
    ASN1T_OrganizationalUnitNames back{};
    ASSERT_EQ(decode(c, asn1D_OrganizationalUnitNames, two, back), 0);
    EXPECT_EQ(back.n, 2u);
    EXPECT_STREQ(back.elem[1], "B");
    ASN1T_OrganizationalUnitNames copy{};
    asn1Copy_OrganizationalUnitNames(&c, &back, &copy);
    EXPECT_EQ(copy.n, 2u);
    EXPECT_NE(copy.elem[0], back.elem[0]);
    ous.n = 5;
    EXPECT_TRUE(encodeIn(b, asn1E_OrganizationalUnitNames, ous).empty());
    expectConstraint(b, "pvalue->n", 5);
    EXPECT_EQ(decodeStatus(asn1D_OrganizationalUnitNames, "30 0f 13 01 41 13 01 41 13 01 41 13 01 41 13 01 41"),
              ASN1_ERR_TOO_MANY);
    EXPECT_EQ(decodeStatus(asn1D_TeletexOrganizationalUnitNames, "30 0f 14 01 41 14 01 41 14 01 41 14 01 41 14 01 41"),
              ASN1_ERR_TOO_MANY);
    Context d;
    ASN1T_OrganizationalUnitNames none{};
    EXPECT_EQ(decode(d, asn1D_OrganizationalUnitNames, FromHex("30 00"), none), ASN1_ERR_CONSTRAINT);
    expectConstraint(d, "pvalue->n", 0);
    // a printable address line reports its element path whatever its index
    ASN1T_UnformattedPostalAddress_printable_address lines{};
    lines.n = 2;
    lines.elem[0] = "x";
    lines.elem[1] = "";
    Context e;
    EXPECT_TRUE(encodeIn(e, asn1E_UnformattedPostalAddress_printable_address, lines).empty());
    expectConstraint(e, "pvalue->elem[xx1]", 0);
    lines.n = 7;
    Context f;
    EXPECT_TRUE(encodeIn(f, asn1E_UnformattedPostalAddress_printable_address, lines).empty());
    expectConstraint(f, "pvalue->n", 7);
    std::string seven = "30 15";
    for (int i = 0; i < 7; ++i) seven += " 13 01 78";
    EXPECT_EQ(decodeStatus(asn1D_UnformattedPostalAddress_printable_address, seven), ASN1_ERR_TOO_MANY);
}

TEST(X400, ExtensionAttributes) {
    Bytes value = FromHex("13 01 41");
    ASN1T_ExtensionAttribute attr{256, {3, value.data()}};
    EXPECT_EQ(reencode(asn1E_ExtensionAttribute, attr), FromHex("30 0b a0 04 02 02 01 00 a1 03 13 01 41"));
    attr.extension_attribute_type = 257;
    Context c;
    EXPECT_TRUE(encodeIn(c, asn1E_ExtensionAttribute, attr).empty());
    expectConstraint(c, "pvalue->extension_attribute_type", 257);
    Context d;
    ASN1T_ExtensionAttribute back{};
    EXPECT_EQ(decode(d, asn1D_ExtensionAttribute, FromHex("30 0b a0 04 02 02 01 01 a1 03 13 01 41"), back),
              ASN1_ERR_CONSTRAINT);
    expectConstraint(d, "pvalue->extension_attribute_type", 257);
    EXPECT_EQ(decodeStatus(asn1D_ExtensionAttribute, "30 05 a1 03 13 01 41"), ASN1_ERR_MISSING);
    EXPECT_EQ(decodeStatus(asn1D_ExtensionAttribute, "30 07 a0 03 02 01 01 05 00"), ASN1_ERR_TOO_MANY);

    // type 5 before type 1 in the list comes out as type 1 first
    Context l;
    ASN1T_ExtensionAttribute five{5, {3, value.data()}}, one{1, {3, value.data()}};
    ASN1T_ExtensionAttributes list;
    rtDListInit(&list);
    rtDListAppend(&l, &list, &five);
    rtDListAppend(&l, &list, &one);
    EXPECT_EQ(encodeIn(l, asn1E_ExtensionAttributes, list),
              FromHex("31 18 30 0a a0 03 02 01 01 a1 03 13 01 41 30 0a a0 03 02 01 05 a1 03 13 01 41"));
    ASN1T_ExtensionAttributes empty;
    rtDListInit(&empty);
    Context m;
    EXPECT_TRUE(encodeIn(m, asn1E_ExtensionAttributes, empty).empty());
    expectConstraint(m, "pvalue->count", 0);
    EXPECT_EQ(decodeStatus(asn1D_ExtensionAttributes, "31 00"), ASN1_ERR_CONSTRAINT);
}

TEST(X400, SetsInAnyOrderWrittenInTagOrder) {
    ASN1T_TeletexPersonalName tpn{};
    tpn.surname = "A";
    EXPECT_EQ(reencode(asn1E_TeletexPersonalName, tpn), FromHex("31 05 a0 03 14 01 41"));
    Context c;
    ASN1T_TeletexPersonalName back{};
    ASSERT_EQ(decode(c, asn1D_TeletexPersonalName, FromHex("31 0a a2 03 14 01 42 a0 03 14 01 41"), back), 0);
    EXPECT_TRUE(back.m.initialsPresent);
    EXPECT_EQ(reencode(asn1E_TeletexPersonalName, back), FromHex("31 0a a0 03 14 01 41 a2 03 14 01 42"));
    struct Case {
        const char *der;
        int status;
    };
    const Case cases[] = {
        {"31 0a a0 03 13 01 41 a0 03 13 01 41", ASN1_ERR_SET_DUPLICATE},
        {"31 0a a0 03 13 01 41 a4 03 13 01 41", ASN1_ERR_NOT_IN_SET},
        {"31 05 a1 03 13 01 41", ASN1_ERR_MISSING},
        {"31 05 80 03 13 01 41", ASN1_ERR_NOT_IN_SET},  // the primitive [0] of RFC 5280's implicit form
    };
    for (const Case &k : cases) EXPECT_EQ(decodeStatus(asn1D_PersonalName, k.der), k.status) << k.der;

    ASN1T_PDSParameter pds{};
    pds.m.printable_stringPresent = pds.m.teletex_stringPresent = 1;
    pds.printable_string = "P";
    pds.teletex_string = "T";
    EXPECT_EQ(reencode(asn1E_StreetAddress, pds), FromHex("31 06 13 01 50 14 01 54"));
    Context d;
    ASN1T_PDSParameter pb{};
    ASSERT_EQ(decode(d, asn1D_UniquePostalName, FromHex("31 06 14 01 54 13 01 50"), pb), 0);
    EXPECT_TRUE(pb.m.printable_stringPresent && pb.m.teletex_stringPresent);
    EXPECT_EQ(decodeStatus(asn1D_PDSParameter, "31 00"), 0);
    EXPECT_EQ(decodeStatus(asn1D_PDSParameter, "31 05 33 03 13 01 50"), ASN1_ERR_NOT_IN_SET);
}

TEST(X400, NumbersCodesAndAddresses) {
    struct Tt {
        ASN1USINT v;
        const char *der;
    };
    for (const Tt &k : {Tt{0, "02 01 00"}, Tt{200, "02 02 00 c8"}, Tt{256, "02 02 01 00"}}) {
        ASN1USINT v = k.v;
        EXPECT_EQ(reencode(asn1E_TerminalType, v), FromHex(k.der));
    }
    ASN1USINT big = 257;
    Context c;
    EXPECT_TRUE(encodeIn(c, asn1E_TerminalType, big).empty());
    expectConstraint(c, "*pvalue", 257);
    EXPECT_EQ(decodeStatus(asn1D_TerminalType, "02 02 01 01"), ASN1_ERR_CONSTRAINT);

    ASN1T_PostalCode code{};
    code.t = 1;
    code.u.numeric_code = "12345";
    EXPECT_EQ(reencode(asn1E_PostalCode, code), FromHex("12 05 31 32 33 34 35"));
    EXPECT_EQ(decodeStatus(asn1D_PostalCode, "32 03 12 01 31"), ASN1_ERR_BAD_CHOICE);

    // SET OF octet strings: the shorter complete encoding first
    ASN1OCTET a1[] = {0x02}, a2[] = {0x01, 0x00};
    ASN1DynOctStr addrs[] = {{1, a1}, {2, a2}};
    ASN1T_PresentationAddress_nAddresses n{2, addrs};
    EXPECT_EQ(reencode(asn1E_PresentationAddress_nAddresses, n), FromHex("a3 09 31 07 04 01 02 04 02 01 00"));
    ASN1T_PresentationAddress_nAddresses none{0, nullptr};
    Context e;
    EXPECT_TRUE(encodeIn(e, asn1E_PresentationAddress_nAddresses, none).empty());
    expectConstraint(e, "pvalue->n", 0);
    Context f;
    ASN1T_PresentationAddress_nAddresses back{};
    ASSERT_EQ(decode(f, asn1D_PresentationAddress_nAddresses, FromHex("a3 09 31 07 04 02 01 00 04 01 02"), back), 0);
    EXPECT_EQ(back.n, 2u);
    EXPECT_EQ(reencode(asn1E_PresentationAddress_nAddresses, back), FromHex("a3 09 31 07 04 01 02 04 02 01 00"));

    EXPECT_EQ(decodeStatus(asn1D_PresentationAddress, "30 06 a3 04 31 02 04 00"), 0);
    EXPECT_EQ(decodeStatus(asn1D_PresentationAddress, "30 04 a0 02 04 00"), ASN1_ERR_MISSING);

    ASN1T_PresentationAddress psap{};
    psap.nAddresses = n;
    ASN1T_ExtendedNetworkAddress ena{};
    ena.t = T_ExtendedNetworkAddress_psap_address;
    ena.u.psap_address = &psap;
    EXPECT_EQ(reencode(asn1E_ExtendedNetworkAddress, ena), FromHex("a0 0d 30 0b a3 09 31 07 04 01 02 04 02 01 00"));
    EXPECT_EQ(decodeStatus(asn1D_ExtendedNetworkAddress, "80 00"), ASN1_ERR_BAD_CHOICE);
    Context g;
    ASN1T_ExtendedNetworkAddress e163{};
    ASSERT_EQ(decode(g, asn1D_ExtendedNetworkAddress, FromHex("30 0a a0 03 12 01 31 a1 03 12 01 32"), e163), 0);
    EXPECT_EQ(e163.t, T_ExtendedNetworkAddress_e163_4_address);
    EXPECT_TRUE(e163.u.e163_4_address->m.sub_addressPresent);
    EXPECT_EQ(decodeStatus(asn1D_ExtendedNetworkAddress_e163_4_address, "30 05 a1 03 12 01 32"), ASN1_ERR_MISSING);
    EXPECT_EQ(decodeStatus(asn1D_ExtendedNetworkAddress_e163_4_address, "30 0a a0 03 12 01 31 a0 03 12 01 32"),
              ASN1_ERR_TOO_MANY);
}

TEST(X400, OrAddressPositions) {
    // standard attributes, then directly the extension attributes
    const char *der = "30 13 30 04 62 02 13 00 31 0b 30 09 a0 03 02 01 01 a1 02 05 00";
    Context c;
    ASN1T_ORAddress addr{};
    ASSERT_EQ(decode(c, asn1D_ORAddress, FromHex(der), addr), 0);
    EXPECT_FALSE(addr.m.built_in_domain_defined_attributesPresent);
    EXPECT_TRUE(addr.m.extension_attributesPresent);
    EXPECT_EQ(decodeStatus(asn1D_ORAddress, "30 00"), ASN1_ERR_MISSING);
    // [3] before [1] among the standard attributes
    EXPECT_EQ(decodeStatus(asn1D_BuiltInStandardAttributes, "30 0a a3 03 13 01 41 a1 03 13 01 41"), ASN1_ERR_TOO_MANY);
    // a country name whose code is an IA5String is no component at all
    EXPECT_EQ(decodeStatus(asn1D_BuiltInStandardAttributes, "30 05 61 03 16 01 41"), ASN1_ERR_TOO_MANY);
    // a network address in RFC 5280's implicit form: no NumericString inside the [0]
    EXPECT_EQ(decodeStatus(asn1D_BuiltInStandardAttributes, "30 06 80 04 31 32 33 34"), ASN1_ERR_TAG_MISMATCH);
    // selectors out of order: the [0] reaches the nAddresses place
    EXPECT_EQ(decodeStatus(asn1D_PresentationAddress, "30 0e a1 02 04 00 a0 02 04 00 a3 04 31 02 04 00"),
              ASN1_ERR_TAG_MISMATCH);
}

// ---------------------------------------------------------------------------------------------
// ESS signing-certificate attributes

TEST(X509Ess, OptionalMembersByPosition) {
    ASN1OCTET hash[20] = {};
    ASN1T_ESSCertIDv2 id{};
    id.certHash = {20, hash};
    Bytes bare = reencode(asn1E_ESSCertIDv2, id);
    EXPECT_EQ(Bytes(bare.begin(), bare.begin() + 4), FromHex("30 16 04 14"));
    id.m.hashAlgorithmPresent = 1;
    id.hashAlgorithm.algorithm = oid({2, 16, 840, 1, 101, 3, 4, 2, 1});
    EXPECT_EQ(reencode(asn1E_ESSCertIDv2, id).size(), bare.size() + 13);
    Context c;
    ASN1T_ESSCertIDv2 back{};
    ASSERT_EQ(decode(c, asn1D_ESSCertIDv2, bare, back), 0);
    EXPECT_FALSE(back.m.hashAlgorithmPresent);
    EXPECT_EQ(back.hashAlgorithm.algorithm.numids, 0u);
    // certHash then issuerSerial: the OCTET STRING is first offered to hashAlgorithm
    Context d;
    ASN1T_ESSCertIDv2 withSerial{};
    ASSERT_EQ(decode(d, asn1D_ESSCertIDv2, FromHex("30 0b 04 00 30 07 30 02 82 00 02 01 05"), withSerial), 0);
    EXPECT_FALSE(withSerial.m.hashAlgorithmPresent);
    EXPECT_TRUE(withSerial.m.issuerSerialPresent);
    EXPECT_STREQ(withSerial.issuerSerial.serialNumber, "0x05");

    ASN1T_SigningCertificate sc{};
    rtDListInit(&sc.certs);
    EXPECT_EQ(reencode(asn1E_SigningCertificate, sc), FromHex("30 02 30 00"));
    EXPECT_EQ(decodeStatus(asn1D_SigningCertificate, "30 02 30 00"), 0);

    EXPECT_EQ(decodeStatus(asn1D_IssuerSerial, "30 02 30 00"), ASN1_ERR_MISSING);
    EXPECT_EQ(decodeStatus(asn1D_IssuerSerial, "30 07 30 00 02 01 01 04 00"), ASN1_ERR_TOO_MANY);
    Context e;
    ASN1T_IssuerSerial is{};
    ASSERT_EQ(decode(e, asn1D_IssuerSerial, FromHex("30 08 30 00 02 01 01 03 01 00"), is), 0);
    EXPECT_TRUE(is.m.issuerUIDPresent);
    EXPECT_EQ(decodeStatus(asn1D_OtherHashAlgAndValue, "30 06 30 04 06 02 2a 03"), ASN1_ERR_MISSING);
}

TEST(X509Ess, OtherHashAlternatives) {
    for (ASN1UINT t : {0u, 3u}) {
        ASN1T_OtherHash h{};
        h.t = t;
        Context c;
        EXPECT_TRUE(encodeIn(c, asn1E_OtherHash, h).empty());
        EXPECT_EQ(c.status(), ASN1_ERR_BAD_CHOICE);
    }
    EXPECT_EQ(decodeStatus(asn1D_OtherHash, "24 00"), ASN1_ERR_BAD_CHOICE);
    Context c;
    ASN1T_OtherHash h{};
    std::string der = "04 14";
    for (int i = 0; i < 20; ++i) der += " 5a";
    ASSERT_EQ(decode(c, asn1D_OtherHash, FromHex(der), h), 0);
    EXPECT_EQ(h.t, T_OtherHash_sha1Hash);
    EXPECT_EQ(h.u.sha1Hash->numocts, 20u);

    // a copied otherHash alternative is a structure of its own on the target heap
    Context s;
    ASN1T_OtherCertID src{};
    ASSERT_EQ(decode(s, asn1D_OtherCertID, FromHex("30 0a 30 08 30 04 06 02 2a 03 04 00"), src), 0);
    ASSERT_EQ(src.otherCertHash.t, T_OtherHash_otherHash);
    Context t;
    ASN1T_OtherCertID dst{};
    asn1Copy_OtherCertID(&t, &src, &dst);
    EXPECT_NE(dst.otherCertHash.u.otherHash, src.otherCertHash.u.otherHash);
    EXPECT_EQ(rtMemHeapCheckPtr(&t, dst.otherCertHash.u.otherHash), 1);
    s.held.Reset();
    EXPECT_EQ(reencode(asn1E_OtherCertID, dst), FromHex("30 0a 30 08 30 04 06 02 2a 03 04 00"));
}

// ---------------------------------------------------------------------------------------------
// DSA, Diffie-Hellman and RSA

TEST(X509Dss, IntegersHeldIn32Bits) {
    std::string p128 = "02 81 80 7f";
    for (int i = 0; i < 127; ++i) p128 += " 11";
    EXPECT_EQ(decodeStatus(asn1D_Dss_Parms, "30 81 89 " + p128 + " 02 01 05 02 01 02"), ASN1_ERR_INT_TOO_BIG);
    EXPECT_EQ(decodeStatus(asn1D_DomainParameters, "30 81 89 " + p128 + " 02 01 05 02 01 02"), ASN1_ERR_INT_TOO_BIG);
    EXPECT_EQ(decodeStatus(asn1D_Dss_Parms, "30 06 02 01 17 02 01 05"), ASN1_ERR_MISSING);
    EXPECT_EQ(decodeStatus(asn1D_Dss_Parms, "30 0c 02 01 17 02 01 05 02 01 0b 02 01 01"), ASN1_ERR_TOO_MANY);
    Context c;
    ASN1T_Dss_Sig_Value sig{};
    ASSERT_EQ(decode(c, asn1D_Dss_Sig_Value, FromHex("30 06 02 01 01 02 01 02"), sig), 0);
    EXPECT_EQ(sig.r, 1);
    EXPECT_EQ(sig.s, 2);

    struct Case {
        const char *der;
        int status;
        bool j;
        bool validation;
    };
    const Case cases[] = {
        {"30 09 02 01 17 02 01 05 02 01 0b", 0, false, false},
        {"30 0c 02 01 17 02 01 05 02 01 0b 02 01 02", 0, true, false},
        {"30 12 02 01 17 02 01 05 02 01 0b 30 07 03 02 00 ff 02 01 07", 0, false, true},
        {"30 0b 02 01 17 02 01 05 02 01 0b 04 00", ASN1_ERR_TOO_MANY, false, false},
    };
    for (const Case &k : cases) {
        Context d;
        ASN1T_DomainParameters dp{};
        EXPECT_EQ(decode(d, asn1D_DomainParameters, FromHex(k.der), dp), k.status) << k.der;
        if (k.status) continue;
        EXPECT_EQ(dp.m.jPresent, k.j);
        EXPECT_EQ(dp.m.validationParmsPresent, k.validation);
    }
    EXPECT_EQ(decodeStatus(asn1D_ValidationParms, "30 03 02 01 07"), ASN1_ERR_TAG_MISMATCH);
}

TEST(X509Rsa, ModulusAsBigIntegerText) {
    Bytes der = readFixture("rfc5280-c1-ca-cert.der");
    Context c;
    ASN1T_Certificate cert{};
    ASSERT_EQ(decode(c, asn1D_Certificate, der, cert), 0);
    const ASN1DynBitStr &key = cert.tbsCertificate.subjectPublicKeyInfo.subjectPublicKey;
    Context k;
    ASN1T_RsaPubKey rsa{};
    xd_setp(&k, key.data, key.numbits / 8);
    ASSERT_EQ(asn1D_RsaPubKey(&k, &rsa, ASN1EXPL, 0), 0);
    EXPECT_EQ(std::string(rsa.modulus).substr(0, 3), "0x0");  // a leading zero octet kept the sign
    EXPECT_EQ(rsa.publicExponent, 65537);
    EXPECT_EQ(reencode(asn1E_RsaPubKey, rsa), Bytes(key.data, key.data + key.numbits / 8));
}

// ---------------------------------------------------------------------------------------------
// GOST algorithm-parameter choices

TEST(X509GostParameters, NullOrTheParameterStructure) {
    ASN1T__gost2012_256_PubKey_Type null{};
    null.t = 1;
    for (ASN1TagType tagging : {ASN1EXPL, ASN1IMPL}) {
        Context c;
        EXPECT_EQ(encodeIn(c, asn1E__gost2012_256_PubKey_Type, null, tagging), FromHex("05 00"));
    }
    Context c;
    ASN1T__gost2012_512_PubKey_Type back{};
    ASSERT_EQ(decode(c, asn1D__gost2012_512_PubKey_Type, FromHex("05 00"), back), 0);
    EXPECT_EQ(back.t, 1u);
    EXPECT_EQ(decodeStatus(asn1D__gost2001PubKey_Type, "06 03 2a 85 03"), ASN1_ERR_BAD_CHOICE);
    EXPECT_EQ(decodeStatus(asn1D__gostR341194DigestParams_Type, "30 05 06 03 2a 85 03"), ASN1_ERR_BAD_CHOICE);
    Context d;
    ASN1T__gostR341194DigestParams_Type digest{};
    ASSERT_EQ(decode(d, asn1D__gostR341194DigestParams_Type, FromHex("06 07 2a 85 03 02 02 1e 01"), digest), 0);
    EXPECT_EQ(digest.t, 2u);
    ASN1T__gost94WithGostR34102001Sign_Type zero{};
    Context e;
    EXPECT_TRUE(encodeIn(e, asn1E__gost94WithGostR34102001Sign_Type, zero).empty());
    EXPECT_EQ(e.status(), ASN1_ERR_BAD_CHOICE);
}

TEST(X509GostParameters, CertificateParametersAndCopies) {
    Bytes der = readFixture("openssl-gost2012-256-cert.der");
    Context c;
    ASN1T_Certificate cert{};
    ASSERT_EQ(decode(c, asn1D_Certificate, der, cert), 0);
    const ASN1OpenType &open = cert.tbsCertificate.subjectPublicKeyInfo.algorithm.parameters;
    Context p;
    ASN1T__gost2012_256_PubKey_Type params{};
    xd_setp(&p, open.data, open.numocts);
    ASSERT_EQ(asn1D__gost2012_256_PubKey_Type(&p, &params, ASN1EXPL, 0), 0);
    ASSERT_EQ(params.t, 2u);
    ASN1OBJID paramSetA = oid({1, 2, 643, 2, 2, 35, 1});  // Korvel-A
    EXPECT_TRUE(rtOidEqual(&params.u.params->publicKeyParamSet, &paramSetA));
    EXPECT_EQ(reencode(asn1E__gost2012_256_PubKey_Type, params), Bytes(open.data, open.data + open.numocts));

    // selector 1 copies no structure, selector 2 a new one on the target heap
    Context t;
    ASN1T__gost2001PubKey_Type one{}, oneCopy{};
    one.t = 1;
    asn1Copy__gost2001PubKey_Type(&t, &one, &oneCopy);
    EXPECT_EQ(oneCopy.t, 1u);
    EXPECT_EQ(oneCopy.u.params, nullptr);
    ASN1T__gost2012_256_PubKey_Type copy{};
    asn1Copy__gost2012_256_PubKey_Type(&t, &params, &copy);
    EXPECT_NE(copy.u.params, params.u.params);
    EXPECT_EQ(rtMemHeapCheckPtr(&t, copy.u.params), 1);
    p.held.Reset();
    EXPECT_TRUE(rtOidEqual(&copy.u.params->publicKeyParamSet, &paramSetA));
}

// ---------------------------------------------------------------------------------------------
// Hand-written members and the object identifier type

TEST(X509NullParams, ExplicitAndImplicit) {
    Context c;
    xe_setp(&c, nullptr, 0);
    EXPECT_EQ(asn1E_NULLParams_(&c, nullptr, ASN1EXPL), 2);
    EXPECT_EQ(Bytes(xe_getp(&c), xe_getp(&c) + 2), FromHex("05 00"));
    EXPECT_EQ(asn1E_NULLParams_(&c, nullptr, ASN1IMPL), 0);
    struct Case {
        const char *der;
        ASN1TagType tagging;
        int status;
        size_t consumed;
    };
    const Case cases[] = {{"05 00", ASN1EXPL, 0, 2},
                          {"05 01 00", ASN1EXPL, ASN1_ERR_BAD_LENGTH, 2},
                          {"04 00", ASN1EXPL, ASN1_ERR_TAG_MISMATCH, 0},
                          {"04 00", ASN1IMPL, 0, 0}};
    for (const Case &k : cases) {
        Context d;
        Bytes in = FromHex(k.der);
        xd_setp(&d, in.data(), in.size());
        EXPECT_EQ(asn1D_NULLParams_(&d, nullptr, k.tagging, 0), k.status) << k.der;
        if (k.status != ASN1_ERR_TAG_MISMATCH) {
            EXPECT_EQ(d.c.buffer.byteIndex, k.consumed) << k.der;
        }
        EXPECT_EQ(d.status(), k.status);
    }
}

CERT_PUBLIC_KEY_INFO publicKeyInfo(const char *oidText, Bytes &params, Bytes &key, DWORD unusedBits) {
    CERT_PUBLIC_KEY_INFO info{};
    info.Algorithm.pszObjId = const_cast<LPSTR>(oidText);
    info.Algorithm.Parameters = {static_cast<DWORD>(params.size()), params.data()};
    info.PublicKey = {static_cast<DWORD>(key.size()), key.data(), unusedBits};
    return info;
}

TEST(X509PublicKeyInfo, ConvertsAndCopiesEveryOctet) {
    Bytes params = FromHex("30 0b 06 09 2a 85 03 07 01 02 01 01 01");
    Bytes key(67, 0x42);
    key[0] = 0x04;
    key[1] = 0x40;
    CERT_PUBLIC_KEY_INFO info = publicKeyInfo("1.2.643.7.1.1.1.1", params, key, 5);
    Context c;
    ASN1T_SubjectPublicKeyInfo spki{};
    ASSERT_EQ(ms2ac_SubjectPublicKeyInfo(&c, &info, &spki), 1);
    ASN1OBJID expected = oid({1, 2, 643, 7, 1, 1, 1, 1});
    EXPECT_EQ(spki.algorithm.algorithm.numids, 8u);
    EXPECT_TRUE(rtOidEqual(&spki.algorithm.algorithm, &expected));
    EXPECT_EQ(spki.subjectPublicKey.numbits, 536u);  // whatever the unused-bits count says
    Bytes der = reencode(asn1E_SubjectPublicKeyInfo, spki);
    // the source's buffers may go at once
    std::fill(params.begin(), params.end(), 0);
    std::fill(key.begin(), key.end(), 0);
    EXPECT_EQ(reencode(asn1E_SubjectPublicKeyInfo, spki), der);
    EXPECT_EQ(Bytes(der.begin() + 2, der.begin() + 2 + 2 + 10 + 13),
              FromHex("30 17 06 08 2a 85 03 07 01 01 01 01 30 0b 06 09 2a 85 03 07 01 02 01 01 01"));
}

TEST(X509PublicKeyInfo, EmptyParametersAndBadIdentifiers) {
    Bytes none, key = FromHex("00 01");
    CERT_PUBLIC_KEY_INFO info = publicKeyInfo("1.2.643.7.1.1.1.1", none, key, 0);
    Context c;
    ASN1T_SubjectPublicKeyInfo spki{};
    ASSERT_EQ(ms2ac_SubjectPublicKeyInfo(&c, &info, &spki), 1);
    EXPECT_TRUE(spki.algorithm.m.parametersPresent);
    EXPECT_EQ(spki.algorithm.parameters.numocts, 0u);
    EXPECT_EQ(reencode(asn1E_SubjectPublicKeyInfo, spki),
              FromHex("30 11 30 0a 06 08 2a 85 03 07 01 01 01 01 03 03 00 00 01"));
    std::string many = "1";
    for (int i = 0; i < 128; ++i) many += ".1";
    for (const char *bad : {"1.2.643.7.1.1.1.x", "1.2.x643", many.c_str()}) {
        ASN1T_SubjectPublicKeyInfo out{};
        info.Algorithm.pszObjId = const_cast<LPSTR>(bad);
        EXPECT_EQ(ms2ac_SubjectPublicKeyInfo(&c, &info, &out), 0) << bad;
        EXPECT_TRUE(out.algorithm.m.parametersPresent);
        EXPECT_LE(out.algorithm.algorithm.numids, 128u);
        EXPECT_EQ(c.status(), 0);  // nothing recorded
    }
}

TEST(X509ObjectIdentifier, IdCodecs) {
    ASN1OBJID one = oid({1}), three = oid({3, 1}), under = oid({1, 40}), good = oid({2, 999, 3});
    for (ASN1OBJID *bad : {&one, &three, &under}) {
        Context c;
        EXPECT_TRUE(encodeIn(c, asn1E_ID, *bad).empty());
        EXPECT_EQ(c.status(), ASN1_ERR_BAD_OBJID);
    }
    EXPECT_EQ(reencode(asn1E_ID, good), FromHex("06 03 88 37 03"));
    Context c;
    ASN1OBJID back{};
    ASSERT_EQ(decode(c, asn1D_ID, FromHex("06 03 88 37 03"), back), 0);
    EXPECT_TRUE(rtOidEqual(&back, &good));
    asn1Copy_ID(&c, &back, &back);
    EXPECT_TRUE(rtOidEqual(&back, &good));
    EXPECT_EQ(decodeStatus(asn1D_ID, "04 01 00"), ASN1_ERR_TAG_MISMATCH);
}

}  // namespace

}  // namespace x509_test
