// Signing-certificate attribute values: the certificate identifiers of both ESS versions and of CAdES,
// their optional components tried in order, the other-hash CHOICE and deep copies.
#include "asn1data/ess.h"
#include "class_test_util.h"

#include <gtest/gtest.h>

#include <cstring>

namespace ess_test {

using namespace asn1data;

namespace {

// ESSCertIDv2 { certHash } and the same with id-sha256 before it.
const char *kHashOnly = "30 06 04 04 01 02 03 04";
const char *kSha256AndHash = "30 15 30 0D 06 09 60 86 48 01 65 03 04 02 01 05 00 04 04 01 02 03 04";
// IssuerSerial { issuer: one dNSName "a", serialNumber 5 }
const char *kIssuerSerial = "30 08 30 03 82 01 61 02 01 05";

TEST(EssCertIdV2, HashAlgorithmIsWrittenExactlyWhenItsBitIsSet) {
    ASN1T_ESSCertIDv2 id;
    ASN1OCTET hash[] = {1, 2, 3, 4};
    id.certHash = ASN1TDynOctStr(sizeof hash, hash);
    ASSERT_EQ(rtStrToOid("2.16.840.1.101.3.4.2.1", &id.hashAlgorithm.algorithm), 0);
    Octets out;
    ASSERT_GT(encode<ASN1C_ESSCertIDv2>(id, &out), 0);
    EXPECT_EQ(out, FromHex(kHashOnly)) << "bit 0 clear: no algorithm, whatever it holds";

    id.m.hashAlgorithmPresent = 1;
    id.hashAlgorithm.m.parametersPresent = 1;
    ASN1OCTET null[] = {0x05, 0x00};  // SHA-256 is in no algorithm set: its parameters stay as octets
    id.hashAlgorithm.parameters.numocts = sizeof null;
    id.hashAlgorithm.parameters.data = null;
    ASSERT_GT(encode<ASN1C_ESSCertIDv2>(id, &out), 0);
    EXPECT_EQ(out, FromHex(kSha256AndHash)) << "id-sha256 is written too: the default is the caller's business";
}

TEST(EssCertIdV2, OptionalComponentsAreTriedInOrder) {
    struct Case {
        const char *what;
        Octets input;
        unsigned algorithmBit, serialBit, hashOctets;
    } cases[] = {
        {"certHash alone", FromHex(kHashOnly), 0, 0, 4},
        {"hashAlgorithm and certHash", FromHex(kSha256AndHash), 1, 0, 4},
        {"certHash and issuerSerial: the OCTET STRING is first tried as the algorithm",
         FromHex("30 10 04 04 01 02 03 04 30 08 30 03 82 01 61 02 01 05"), 0, 1, 4},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASN1BERDecodeBuffer in(c.input.data(), c.input.size());
        ASN1T_ESSCertIDv2 id;
        ASSERT_EQ(decode<ASN1C_ESSCertIDv2>(in, id), 0);
        EXPECT_EQ(id.m.hashAlgorithmPresent, c.algorithmBit);
        EXPECT_EQ(id.m.issuerSerialPresent, c.serialBit);
        EXPECT_EQ(id.certHash.numocts, c.hashOctets);
        if (!c.algorithmBit) {
            EXPECT_EQ(id.hashAlgorithm.algorithm.numids, 0u) << "never filled in as id-sha256";
        }
        if (c.serialBit) {
            EXPECT_STREQ(id.issuerSerial.serialNumber, "0x05");
        }
        Octets back;
        ASSERT_GT(encode<ASN1C_ESSCertIDv2>(id, &back), 0);
        EXPECT_EQ(back, c.input);
    }
}

TEST(EssCertId, HashOfAnyLength) {
    for (unsigned n : {0u, 20u, 32u}) {
        SCOPED_TRACE(n);
        Octets hash(n, 0xA5);
        ASN1T_ESSCertID id;
        id.certHash = ASN1TDynOctStr(n, hash.data());
        Octets out;
        ASSERT_GT(encode<ASN1C_ESSCertID>(id, &out), 0);
        ASSERT_EQ(out.size(), 4 + n);
        ASN1BERDecodeBuffer in(out.data(), out.size());
        ASN1T_ESSCertID back;
        ASSERT_EQ(decode<ASN1C_ESSCertID>(in, back), 0);
        ASSERT_EQ(back.certHash.numocts, n);
        EXPECT_EQ(n == 0 || std::memcmp(back.certHash.data, hash.data(), n) == 0, true);
    }
}

TEST(SigningCertificate, EmptyCertificateListWithoutPolicies) {
    ASN1T_SigningCertificate value;
    Octets out;
    ASSERT_GT(encode<ASN1C_SigningCertificate>(value, &out), 0);
    EXPECT_EQ(out, FromHex("30 02 30 00"));
    ASN1BERDecodeBuffer in(out.data(), out.size());
    ASN1T_SigningCertificate back;
    ASSERT_EQ(decode<ASN1C_SigningCertificate>(in, back), 0);
    EXPECT_EQ(back.certs.count, 0u);
    EXPECT_EQ(back.m.policiesPresent, 0u);
}

TEST(SigningCertificateTypes, DecodeStatuses) {
    struct Case {
        const char *what;
        const char *input;
        int status;
        int kind;  // 0 IssuerSerial, 1 OtherHashAlgAndValue, 2 OtherHash, 3 SigningCertificateV2
    } cases[] = {
        {"issuer alone", "30 02 30 00", ASN1_ERR_MISSING, 0},
        {"an OCTET STRING as third element", "30 09 30 00 02 01 05 04 02 00 AA", ASN1_ERR_TOO_MANY, 0},
        {"a BIT STRING as third element", "30 09 30 00 02 01 05 03 02 00 AA", 0, 0},
        {"no serial number", "30 05 30 00 04 01 05", ASN1_ERR_TAG_MISMATCH, 0},
        {"algorithm without hash value", "30 09 30 07 06 05 2B 0E 03 02 1A", ASN1_ERR_MISSING, 1},
        {"a third element", "30 0D 30 07 06 05 2B 0E 03 02 1A 04 00 04 00", ASN1_ERR_TOO_MANY, 1},
        {"a constructed OCTET STRING", "24 00", ASN1_ERR_BAD_CHOICE, 2},
        {"an INTEGER", "02 01 00", ASN1_ERR_BAD_CHOICE, 2},
        {"a policy list after the certificates", "30 04 30 00 30 00", 0, 3},
        {"a third list", "30 06 30 00 30 00 30 00", ASN1_ERR_TOO_MANY, 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Octets der = FromHex(c.input);
        ASN1BERDecodeBuffer in(der.data(), der.size());
        int stat = 0;
        if (c.kind == 0) {
            ASN1T_IssuerSerial v;
            stat = decode<ASN1C_IssuerSerial>(in, v);
            if (stat == 0) {
                EXPECT_EQ(v.m.issuerUIDPresent, 1u);
            }
        } else if (c.kind == 1) {
            ASN1T_OtherHashAlgAndValue v;
            stat = decode<ASN1C_OtherHashAlgAndValue>(in, v);
        } else if (c.kind == 2) {
            ASN1T_OtherHash v;
            stat = decode<ASN1C_OtherHash>(in, v);
            EXPECT_EQ(v.t, 0u);
        } else {
            ASN1T_SigningCertificateV2 v;
            stat = decode<ASN1C_SigningCertificateV2>(in, v);
            if (stat == 0) {
                EXPECT_EQ(v.m.policiesPresent, 1u);
            }
        }
        EXPECT_EQ(stat, c.status);
        if (c.status) {
            EXPECT_EQ(in.getCtxtPtr()->errInfo.status, c.status) << "recorded in the context";
        }
    }
}

TEST(OtherHash, SelectorsAndAlternatives) {
    for (ASN1UINT t : {0u, 3u}) {
        ASN1T_OtherHash bad;
        bad.t = t;
        Failure f{};
        EXPECT_EQ(encode<ASN1C_OtherHash>(bad, nullptr, &f), ASN1_ERR_BAD_CHOICE) << t;
    }
    Octets sha1 = FromHex("04 14 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10 11 12 13");
    ASN1BERDecodeBuffer in(sha1.data(), sha1.size());
    ASN1T_OtherHash h;
    ASSERT_EQ(decode<ASN1C_OtherHash>(in, h), 0);
    ASSERT_EQ(h.t, static_cast<ASN1UINT>(T_OtherHash_sha1Hash));
    ASSERT_NE(h.u.sha1Hash, nullptr);
    EXPECT_EQ(h.u.sha1Hash->numocts, 20u);
    EXPECT_TRUE(rtMemHeapCheckPtr(in.getCtxtPtr(), h.u.sha1Hash)) << "the alternative lives on the context heap";
    Octets back;
    ASSERT_GT(encode<ASN1C_OtherHash>(h, &back), 0);
    EXPECT_EQ(back, sha1);
}

TEST(OtherCertId, CopyIsIndependentOfItsSource) {
    Octets der = FromHex(
        "30 1A 30 0E 30 09 06 05 2B 0E 03 02 1A 05 00 04 01 AA"
        "30 08 30 03 82 01 61 02 01 05");
    ASN1BERDecodeBuffer in(der.data(), der.size());
    ASN1T_OtherCertID source;
    ASN1C_OtherCertID control(in, source);
    ASSERT_EQ(control.Decode(), 0);
    ASSERT_EQ(source.otherCertHash.t, static_cast<ASN1UINT>(T_OtherHash_otherHash));

    ASN1T_OtherCertID *copy = control.newCopy();
    ASSERT_NE(copy, nullptr);
    ASSERT_EQ(copy->otherCertHash.t, static_cast<ASN1UINT>(T_OtherHash_otherHash));
    ASSERT_NE(copy->otherCertHash.u.otherHash, source.otherCertHash.u.otherHash);
    EXPECT_NE(copy->otherCertHash.u.otherHash->hashValue.data, source.otherCertHash.u.otherHash->hashValue.data);
    const_cast<ASN1OCTET *>(source.otherCertHash.u.otherHash->hashValue.data)[0] = 0x55;
    EXPECT_EQ(copy->otherCertHash.u.otherHash->hashValue.data[0], 0xAA);
    EXPECT_NE(copy->issuerSerial.serialNumber, source.issuerSerial.serialNumber);
    EXPECT_STREQ(copy->issuerSerial.serialNumber, "0x05");

    ASN1BEREncodeBuffer out;
    ASN1C_OtherCertID again(out, *copy);
    int len = again.Encode();
    ASSERT_GT(len, 0);
    EXPECT_EQ(Octets(out.getMsgPtr(), out.getMsgPtr() + len), der);
    delete copy;
}

TEST(IssuerSerial, FreeLeavesTheSerialNumberToTheHeap) {
    Octets der = FromHex(kIssuerSerial);
    ASN1BERDecodeBuffer in(der.data(), der.size());
    ASN1T_IssuerSerial value;
    ASSERT_EQ(decode<ASN1C_IssuerSerial>(in, value), 0);
    const char *serial = value.serialNumber;
    asn1Free_IssuerSerial(in.getCtxtPtr(), &value);
    EXPECT_TRUE(rtMemHeapCheckPtr(in.getCtxtPtr(), serial));
    EXPECT_STREQ(serial, "0x05");
}

TEST(SeqOfTypes, AssignmentDeepCopiesIntoTheTargetHeap) {
    Octets der = FromHex("30 0C 30 04 04 02 01 02 30 04 04 02 03 04");
    ASN1BERDecodeBuffer in(der.data(), der.size());
    ASN1T__SeqOfESSCertID source;
    ASN1C__SeqOfESSCertID from(in, source);
    ASSERT_EQ(from.Decode(), 0);
    ASSERT_EQ(source.count, 2u);

    ASN1BEREncodeBuffer out;
    ASN1T__SeqOfESSCertID target;
    ASN1C__SeqOfESSCertID to(out, target);
    to = from;
    to = from;  // the target is emptied first
    ASSERT_EQ(target.count, 2u);
    auto *first = static_cast<ASN1T_ESSCertID *>(target.head->data);
    EXPECT_TRUE(rtMemHeapCheckPtr(out.getCtxtPtr(), first->certHash.data));
    EXPECT_NE(first->certHash.data, static_cast<ASN1T_ESSCertID *>(source.head->data)->certHash.data);
    int len = to.Encode();
    ASSERT_GT(len, 0);
    EXPECT_EQ(Octets(out.getMsgPtr(), out.getMsgPtr() + len), der);
}

TEST(SeqOfTypes, ExhaustedHeapFailsTheElement) {
    Octets der = FromHex("30 0C 30 04 04 02 01 02 30 04 04 02 03 04");
    ASN1BERDecodeBuffer in(der.data(), der.size());
    ASSERT_EQ(in.init(), 0);
    rtMemHeapSetLimit(in.getCtxtPtr(), 1);
    ASN1T__SeqOfESSCertID list;
    EXPECT_EQ(asn1D__SeqOfESSCertID(in.getCtxtPtr(), &list, ASN1EXPL, 0), ASN1_ERR_NO_MEMORY);
    EXPECT_EQ(list.count, 0u);
}

}  // namespace

}  // namespace ess_test
