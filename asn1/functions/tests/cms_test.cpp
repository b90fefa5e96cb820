// The CMS module where it departs from RFC 5652: attribute sets of at least one element and other sets
// that may be empty, DER order of every SET OF, the RFC 2630 certificate and CRL sets, the raw certificate
// set, CHOICEs told by their whole tag, the content that is always there, the AES IV in place and the
// PBKDF2 parameter checks.
#include "cms.h"

#include "codec_test_util.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace cms_test {

namespace {

const Bytes kSha256 = FromHex("300B 0609608648016503040201");
const Bytes kRsaSha256 = FromHex("300D 06092A864886F70D01010B 0500");
const Bytes kDataOid = FromHex("06092A864886F70D010701");

// A signer info of the given version, identified by key identifier 01 02, with the given attribute
// sets in place of its [0] and [1].
Bytes signerInfo(ASN1OCTET version, const Bytes &signedAttrs = {}, const Bytes &unsignedAttrs = {}) {
    return tlv(0x30, FromHex("0201") + Bytes{version} + FromHex("80020102") + kSha256 + signedAttrs + kRsaSha256 +
                         FromHex("0402AABB") + unsignedAttrs);
}

// Decodes in as the CHOICE T; an alternative that failed leaves no number set.
template <class T, int (*D)(ASN1CTXT *, T *, ASN1TagType, int)>
int choiceStatus(const Bytes &in) {
    Context ctx;
    T value{};
    int stat = decode(ctx, D, in, value);
    if (stat) {
        EXPECT_EQ(value.t, 0u);
    }
    return stat;
}

std::string firstParm(Context &ctx) { return ctx.c.errInfo.parmcnt ? ctx.c.errInfo.parms[0].text : ""; }

}  // namespace

// An attribute set with its bit set over an empty list is refused before anything is written, and an
// empty set on the wire after it was read; both name the count.
TEST(CmsModule, AttributeSetsNeedOneElement) {
    ASN1T_SignerInfo value{};
    {
        Context ctx;
        ASSERT_EQ(decode(ctx, asn1D_SignerInfo, signerInfo(1), value), 0);
        value.m.signedAttrsPresent = 1;
        Context enc;
        xe_setp(&enc, nullptr, 0);
        EXPECT_EQ(asn1E_SignerInfo(&enc, &value, ASN1EXPL), ASN1_ERR_CONSTRAINT);
        expectConstraint(enc, "pvalue->count", 0);
    }
    for (Bytes set : {FromHex("A000"), FromHex("A100")}) {
        Bytes in = set[0] == 0xA0 ? signerInfo(1, set) : signerInfo(1, {}, set);
        Context ctx;
        ASN1T_SignerInfo v{};
        EXPECT_EQ(decode(ctx, asn1D_SignerInfo, in, v), ASN1_ERR_CONSTRAINT);
        expectConstraint(ctx, "pvalue->count", 0);
    }
    // the five sets alone, with their SET tag
    for (auto dec : {asn1D_SignedAttributes, asn1D_UnsignedAttributes, asn1D_UnauthAttributes, asn1D_AuthAttributes,
                     asn1D_UnprotectedAttributes}) {
        Context ctx;
        Asn1RTDList list{};
        EXPECT_EQ(decode(ctx, dec, FromHex("3100"), list), ASN1_ERR_CONSTRAINT);
        expectConstraint(ctx, "pvalue->count", 0);
    }
}

// Recipient infos, signer infos, digest algorithms, the certificate sets and the CRL set may be empty.
TEST(CmsModule, OtherSetsMayBeEmpty) {
    const Bytes empty = FromHex("3100");
    int status = -1;
    EXPECT_EQ(reencode(asn1D_RecipientInfos, asn1E_RecipientInfos, empty, &status), empty) << status;
    EXPECT_EQ(reencode(asn1D_SignerInfos, asn1E_SignerInfos, empty, &status), empty) << status;
    EXPECT_EQ(reencode(asn1D_DigestAlgorithmIdentifiers, asn1E_DigestAlgorithmIdentifiers, empty, &status), empty)
        << status;
    EXPECT_EQ(reencode(asn1D_CertificateSet, asn1E_CertificateSet, empty, &status), empty) << status;
    EXPECT_EQ(reencode(asn1D_CertificateSetRaw, asn1E_CertificateSetRaw, empty, &status), empty) << status;
    EXPECT_EQ(reencode(asn1D_CertificateRevocationLists, asn1E_CertificateRevocationLists, empty, &status), empty)
        << status;
    EXPECT_EQ(reencode(asn1D_RecipientEncryptedKeys, asn1E_RecipientEncryptedKeys, FromHex("3000"), &status),
              FromHex("3000"))
        << status;
    Context ctx;
    ASN1T_RecipientInfos list{};
    ASSERT_EQ(decode(ctx, asn1D_RecipientInfos, empty, list), 0);
    EXPECT_EQ(list.count, 0u);
}

// Sets come out in DER order whatever the order of their lists; decoding keeps the wire order; the
// recipient encrypted keys, a SEQUENCE OF, keep theirs.
TEST(CmsModule, SetsAreWrittenInDerOrder) {
    const Bytes a = signerInfo(3), b = signerInfo(1);
    Context ctx;
    ASN1T_SignerInfos infos{};
    ASSERT_EQ(decode(ctx, asn1D_SignerInfos, tlv(0x31, a + b), infos), 0);
    ASSERT_EQ(infos.count, 2u);
    EXPECT_EQ(static_cast<ASN1T_SignerInfo *>(infos.head->data)->version, 3u);  // wire order kept
    EXPECT_EQ(encode(asn1E_SignerInfos, infos), tlv(0x31, b + a));

    // the second key sorts first, but a SEQUENCE OF keeps the list order
    const Bytes rek1 = FromHex("300A A005 0403010203 0401AA"), rek0 = FromHex("300A A005 0403000000 0401BB");
    const Bytes seqOf = tlv(0x30, rek1 + rek0);
    int status = 0;
    EXPECT_EQ(reencode(asn1D_RecipientEncryptedKeys, asn1E_RecipientEncryptedKeys, seqOf, &status), seqOf) << status;
}

// Certificates and CRLs as RFC 2630 has them: [2] and [3] are no certificate alternatives, and a CRL set
// holds certificate lists only.
TEST(CmsModule, CertificateAndCrlSetsOfRfc2630) {
    const Bytes head = FromHex("020101 3100 300B") + kDataOid;
    struct Case {
        Bytes tail;
        int status;
    } cases[] = {
        {FromHex("A005 A203020100 3100"), ASN1_ERR_BAD_CHOICE},  // version-2 attribute certificate
        {FromHex("A005 A303060100 3100"), ASN1_ERR_BAD_CHOICE},  // other certificate format
        {FromHex("A102 A100 3100"), ASN1_ERR_TAG_MISMATCH},  // other revocation information
    };
    for (const Case &c : cases) {
        Context ctx;
        ASN1T_SignedData value{};
        EXPECT_EQ(decode(ctx, asn1D_SignedData, tlv(0x30, head + c.tail), value), c.status);
    }
    for (const Bytes &set : {FromHex("3105 A203020100"), FromHex("3105 A303060100")}) {
        Context ctx;
        ASN1T_CertificateSet value{};
        EXPECT_EQ(decode(ctx, asn1D_CertificateSet, set, value), ASN1_ERR_BAD_CHOICE);
    }
}

// A raw certificate keeps its signed part byte for byte, a non-minimal length included, and a copy
// holds its own duplicate of those octets.
TEST(CmsModule, RawCertificateKeepsItsSignedOctets) {
    const Bytes raw = tlv(0x30, FromHex("30 81 03 020105") + FromHex("3005 06032A0304") + FromHex("030200FF"));
    const Bytes signedData = tlv(0x30, FromHex("020101 3100 300B") + kDataOid + tlv(0xA0, raw) + FromHex("3100"));
    int status = 0;
    EXPECT_EQ(reencode(asn1D_SignedData, asn1E_SignedData, signedData, &status), signedData) << status;

    Context target;
    ASN1T_SignedData copy{};
    const ASN1OCTET *sourceOctets = nullptr;
    {
        Context ctx;
        ASN1T_SignedData value{};
        ASSERT_EQ(decode(ctx, asn1D_SignedData, signedData, value), 0);
        ASSERT_TRUE(value.m.certificatesPresent);
        auto *choice = static_cast<ASN1T_CertificateChoicesRaw *>(value.certificates.head->data);
        ASSERT_EQ(choice->t, static_cast<ASN1UINT>(T_CertificateChoicesRaw_certRaw));
        EXPECT_EQ(Bytes(choice->u.certRaw->toBeSigned.data,
                        choice->u.certRaw->toBeSigned.data + choice->u.certRaw->toBeSigned.numocts),
                  FromHex("30 81 03 020105"));
        sourceOctets = choice->u.certRaw->toBeSigned.data;
        asn1Copy_SignedData(&target, &value, &copy);
        auto *copied = static_cast<ASN1T_CertificateChoicesRaw *>(copy.certificates.head->data);
        EXPECT_NE(copied->u.certRaw->toBeSigned.data, sourceOctets);
    }
    EXPECT_EQ(encode(asn1E_SignedData, copy), signedData);
}

// The content of a content info is always written, an empty one as A0 00, and is required.
TEST(CmsModule, ContentInfoAlwaysHasItsContent) {
    ASN1T_ContentInfo value{};
    value.contentType = oid({1, 2, 840, 113549, 1, 7, 1});
    const Bytes want = tlv(0x30, kDataOid + FromHex("A000"));
    expectRoundTrip(asn1E_ContentInfo, asn1D_ContentInfo, asn1Copy_ContentInfo, value, want);

    struct Case {
        Bytes in;
        int status;
    } cases[] = {
        {tlv(0x30, kDataOid), ASN1_ERR_MISSING},
        {tlv(0x30, kDataOid + FromHex("0400")), ASN1_ERR_TOO_MANY},
        {tlv(0x30, kDataOid + FromHex("A1020400")), ASN1_ERR_TOO_MANY},
    };
    for (const Case &c : cases) {
        Context ctx;
        ASN1T_ContentInfo v{};
        EXPECT_EQ(decode(ctx, asn1D_ContentInfo, c.in, v), c.status);
    }
    // an empty content inside a list leaves the next element alone
    Context ctx;
    ASN1T_ContentInfo v{};
    const Bytes two = tlv(0x30, kDataOid + FromHex("A000")) + FromHex("0500");
    xd_setp(&ctx, two.data(), two.size());
    ASSERT_EQ(asn1D_ContentInfo(&ctx, &v, ASN1EXPL, 0), 0);
    EXPECT_EQ(v.content.numocts, 0u);
    EXPECT_EQ(ctx.c.buffer.byteIndex, two.size() - 2);
}

// Encrypted content under its implicit [0] in segments, definite and indefinite, is joined, and written back
// primitive; its segments' headers are never read as content.
TEST(CmsModule, SegmentedEncryptedContentIsJoined) {
    const Bytes algorithm = FromHex("300B 0609608648016503040102");
    const Bytes primitive = tlv(0x30, kDataOid + algorithm + FromHex("8003616263"));
    for (const Bytes &segments : {FromHex("A007 04026162 040163"), FromHex("A080 04026162 040163 0000")}) {
        Context ctx;
        ASN1T_EncryptedContentInfo v{};
        ASSERT_EQ(decode(ctx, asn1D_EncryptedContentInfo, tlv(0x30, kDataOid + algorithm + segments), v), 0);
        ASSERT_TRUE(v.m.encryptedContentPresent);
        EXPECT_EQ(Bytes(v.encryptedContent.data, v.encryptedContent.data + v.encryptedContent.numocts),
                  FromHex("616263"));
        EXPECT_EQ(encode(asn1E_EncryptedContentInfo, v), primitive);
    }
}

// A key agreement without its [0] originator reads the rest and then misses it.
TEST(CmsModule, KeyAgreementNeedsItsOriginator) {
    const Bytes rest = FromHex("3005 06032A0304") + FromHex("3000");
    Context ctx;
    ASN1T_KeyAgreeRecipientInfo value{};
    EXPECT_EQ(decode(ctx, asn1D_KeyAgreeRecipientInfo, tlv(0x30, FromHex("020103") + rest), value), ASN1_ERR_MISSING);
    const Bytes whole = tlv(0x30, FromHex("020103 A004 80020102 A1030401AA") + rest);
    int status = 0;
    EXPECT_EQ(reencode(asn1D_KeyAgreeRecipientInfo, asn1E_KeyAgreeRecipientInfo, whole, &status), whole) << status;
}

// CHOICEs are told by their whole tag: class, form and number.
TEST(CmsModule, ChoicesDispatchOnTheWholeTag) {
    struct Case {
        const char *what;
        int (*decode)(const Bytes &);
        Bytes in;
    };
    const Case cases[] = {
        {"constructed [0] key identifier", choiceStatus<ASN1T_SignerIdentifier, asn1D_SignerIdentifier>,
         FromHex("A004 04020102")},
        {"constructed [0] key identifier of an originator",
         choiceStatus<ASN1T_OriginatorIdentifierOrKey, asn1D_OriginatorIdentifierOrKey>, FromHex("A004 04020102")},
        {"primitive [1] originator key", choiceStatus<ASN1T_OriginatorIdentifierOrKey, asn1D_OriginatorIdentifierOrKey>,
         FromHex("8100")},
        {"primitive [0] recipient key identifier",
         choiceStatus<ASN1T_KeyAgreeRecipientIdentifier, asn1D_KeyAgreeRecipientIdentifier>, FromHex("80020102")},
        {"[0] recipient info", choiceStatus<ASN1T_RecipientInfo, asn1D_RecipientInfo>, FromHex("A003 020100")},
        {"[5] recipient info", choiceStatus<ASN1T_RecipientInfo, asn1D_RecipientInfo>, FromHex("A503 020100")},
        {"primitive [1] recipient info", choiceStatus<ASN1T_RecipientInfo, asn1D_RecipientInfo>, FromHex("8100")},
        {"primitive [0] extended certificate", choiceStatus<ASN1T_CertificateChoices, asn1D_CertificateChoices>,
         FromHex("8000")},
        {"constructed OCTET STRING salt", choiceStatus<ASN1T_PBKDF2_params_salt, asn1D_PBKDF2_params_salt>,
         FromHex("2404 0402AABB")},
    };
    for (const Case &c : cases) EXPECT_EQ(c.decode(c.in), ASN1_ERR_BAD_CHOICE) << c.what;
    // an alternative that fails inside leaves the number unset too
    EXPECT_EQ((choiceStatus<ASN1T_SignerIdentifier, asn1D_SignerIdentifier>(FromHex("3000"))), ASN1_ERR_MISSING);
    ASN1T_RecipientInfo bad{};
    bad.t = 6;
    int status = 0;
    EXPECT_TRUE(encode(asn1E_RecipientInfo, bad, &status).empty());
    EXPECT_EQ(status, ASN1_ERR_BAD_CHOICE);
}

// Versions are any unsigned value and never checked; open types stay as they came.
TEST(CmsModule, VersionsAndOpenTypesPassUnchanged) {
    const Bytes other = tlv(0x30, FromHex("06032A0304") + FromHex("3108 0C04746578740500"));
    const Bytes ori = tlv(0xA4, Bytes(other.begin() + 2, other.end()));
    int status = 0;
    EXPECT_EQ(reencode(asn1D_RecipientInfo, asn1E_RecipientInfo, ori, &status), ori) << status;

    const Bytes keyAttr = tlv(0x30, FromHex("06032A0304") + FromHex("A1031801FF"));
    EXPECT_EQ(reencode(asn1D_OtherKeyAttribute, asn1E_OtherKeyAttribute, keyAttr, &status), keyAttr) << status;
    const Bytes rkid = tlv(0x30, FromHex("0402ABCD 180F32303236313231343030303030305A") + keyAttr);
    EXPECT_EQ(reencode(asn1D_RecipientKeyIdentifier, asn1E_RecipientKeyIdentifier, rkid, &status), rkid) << status;

    const Bytes pwri = tlv(0xA3, FromHex("0205 00FFFFFFFF A0 05 06032A0304 3005 06032A0305 0401AA"));
    EXPECT_EQ(reencode(asn1D_RecipientInfo, asn1E_RecipientInfo, pwri, &status), pwri) << status;
    Context ctx;
    ASN1T_RecipientInfo v{};
    ASSERT_EQ(decode(ctx, asn1D_RecipientInfo, pwri, v), 0);
    EXPECT_EQ(v.u.pwri->version, 0xFFFFFFFFu);
}

// The AES IV is 16 octets in place, in the primitive form only.
TEST(CmsModule, AesIvIsSixteenOctets) {
    ASN1T_AES_IV iv{};
    iv.numocts = 8;
    Context enc;
    xe_setp(&enc, nullptr, 0);
    EXPECT_EQ(asn1E_AES_IV(&enc, &iv, ASN1EXPL), ASN1_ERR_CONSTRAINT);
    expectConstraint(enc, "pvalue->numocts", 8);

    struct Case {
        Bytes in;
        int status;
    } cases[] = {
        {tlv(0x04, Bytes(8, 1)), ASN1_ERR_CONSTRAINT},
        {tlv(0x04, Bytes(17, 1)), ASN1_ERR_STRING_OVERFLOW},
        {tlv(0x24, tlv(0x04, Bytes(16, 1))), ASN1_ERR_TAG_MISMATCH},
        {tlv(0x04, Bytes(16, 1)), 0},
    };
    for (const Case &c : cases) {
        Context ctx;
        ASN1T_AES_IV v{};
        EXPECT_EQ(decode(ctx, asn1D_AES_IV, c.in, v), c.status);
        if (c.status == ASN1_ERR_CONSTRAINT) expectConstraint(ctx, "pvalue->numocts", 8);
    }
}

// PBKDF2: counts of 0 are refused on both sides (keyLength reported first on encode), the salt is an
// OCTET STRING or an algorithm, and prf is written whenever its bit is set.
TEST(CmsModule, Pbkdf2Parameters) {
    const Bytes salt = FromHex("0408 0102030405060708");
    const Bytes hmacSha1 = FromHex("300C 06082A864886F70D0207 0500");
    struct DecodeCase {
        Bytes contents;
        int status;
        const char *path;
    } decodes[] = {
        {salt + FromHex("020100"), ASN1_ERR_CONSTRAINT, "pvalue->iterationCount"},
        {salt + FromHex("020207D0 020100"), ASN1_ERR_CONSTRAINT, "pvalue->keyLength"},
        {FromHex("2404 0402AABB") + FromHex("020101"), ASN1_ERR_BAD_CHOICE, ""},
        {salt + FromHex("020500FFFFFFFF"), 0, ""},
    };
    for (const DecodeCase &c : decodes) {
        Context ctx;
        ASN1T_PBKDF2_params v{};
        EXPECT_EQ(decode(ctx, asn1D_PBKDF2_params, tlv(0x30, c.contents), v), c.status);
        if (c.status == ASN1_ERR_CONSTRAINT) expectConstraint(ctx, c.path, 0);
        if (c.status == 0) {
            EXPECT_EQ(v.iterationCount, 0xFFFFFFFFu);
            EXPECT_FALSE(v.m.prfPresent);
            EXPECT_FALSE(v.m.keyLengthPresent);
        }
    }

    const Bytes full = tlv(0x30, salt + FromHex("020207D0 020120") + hmacSha1);
    int status = 0;
    EXPECT_EQ(reencode(asn1D_PBKDF2_params, asn1E_PBKDF2_params, full, &status), full) << status;

    Context ctx;
    ASN1T_PBKDF2_params v{};
    ASSERT_EQ(decode(ctx, asn1D_PBKDF2_params, full, v), 0);
    ASSERT_TRUE(v.m.prfPresent && v.m.keyLengthPresent);
    struct EncodeCase {
        ASN1UINT iterations, keyLength;
        const char *path;
    } encodes[] = {{0, 32, "pvalue->iterationCount"}, {2000, 0, "pvalue->keyLength"}, {0, 0, "pvalue->keyLength"}};
    for (const EncodeCase &c : encodes) {
        v.iterationCount = c.iterations;
        v.keyLength = c.keyLength;
        Context enc;
        xe_setp(&enc, nullptr, 0);
        EXPECT_EQ(asn1E_PBKDF2_params(&enc, &v, ASN1EXPL), ASN1_ERR_CONSTRAINT);
        expectConstraint(enc, c.path, 0);
        EXPECT_EQ(firstParm(enc), c.path);
    }
}

}  // namespace cms_test
