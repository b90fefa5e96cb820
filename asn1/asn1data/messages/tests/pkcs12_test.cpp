// PKCS#8 keys, the PKCS#9 bag attributes and PKCS#12 files as class codecs: the statuses of each
// structure, the DEFAULT iteration count, bag values resolved by their identifiers (recursively, and
// kept as octets where no object knows the identifier), attribute sets written in DER order, the
// BMPString bounds, the object sets' lookups and the nesting bound.
#include "asn1data/pkcs12members.h"
#include "msg_test_util.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace pkcs12_test {

using namespace asn1data;

namespace {

const Octets kDataType = FromHex("06 09 2A 86 48 86 F7 0D 01 07 01");
// SHA-1 with NULL parameters, and a two-octet digest.
const Octets kDigestInfo = tlv(0x30, tlv(0x30, FromHex("06 05 2B 0E 03 02 1A 05 00")) + FromHex("04 02 AA BB"));
const Octets kMacSalt = FromHex("04 02 01 02");
const Octets kAuthSafe = tlv(0x30, kDataType + tlv(0xA0, FromHex("04 00")));
const Octets kRsaAlg = FromHex("30 0D 06 09 2A 86 48 86 F7 0D 01 01 01 05 00");
const Octets kKey = FromHex("04 03 01 02 03");
const Octets kX509CertId = FromHex("06 0A 2A 86 48 86 F7 0D 01 09 16 01");

Octets bagOid(unsigned n) { return FromHex("06 0B 2A 86 48 86 F7 0D 01 0C 0A 01") + Octets{static_cast<ASN1OCTET>(n)}; }
Octets macData(const Octets &iterations) { return tlv(0x30, kDigestInfo + kMacSalt + iterations); }

template <class C, class T>
Octets encoded(T &value, Failure *failure = nullptr) {
    Octets out;
    encode<C>(value, &out, failure);
    return out;
}

// ---- MAC data, parameters and the PFX

TEST(MacData, IterationsDefaultToOneAndOneIsNeverWritten) {
    struct Case {
        const char *what;
        Octets der;
        ASN1INT iterations;
        bool rewrittenAlike;
    } cases[] = {
        {"absent", macData({}), 1, true},
        {"2048", macData(FromHex("02 02 08 00")), 2048, true},
        {"an explicit 1, left out when written", macData(FromHex("02 01 01")), 1, false},
        {"0: judged by the key derivation", macData(FromHex("02 01 00")), 0, true},
        {"negative", macData(FromHex("02 01 FF")), -1, true},
        {"2^31-1", macData(FromHex("02 04 7F FF FF FF")), 2147483647, true},
    };
    for (Case &c : cases) {
        SCOPED_TRACE(c.what);
        Decoded<ASN1C_MacData, ASN1T_MacData> d(c.der);
        ASSERT_EQ(d.status, 0);
        EXPECT_EQ(d.value.iterations, c.iterations);
        EXPECT_EQ(d.encoded(), c.rewrittenAlike ? c.der : macData({}));
    }
    ASN1T_MacData fresh;
    EXPECT_EQ(fresh.iterations, 1);
    Decoded<ASN1C_MacData, ASN1T_MacData> d(macData(FromHex("02 02 08 00")));
    const Octets again = d.encoded();
    EXPECT_EQ(Octets(again.end() - 4, again.end()), FromHex("02 02 08 00"));
}

TEST(PbeParams, AnyCountDecodes) {
    for (const char *count : {"02 01 00", "02 01 80", "02 04 7F FF FF FF", "02 02 08 00"}) {
        SCOPED_TRACE(count);
        roundTrip<ASN1C_PbeParams, ASN1T_PbeParams>(
            tlv(0x30, FromHex("04 08 01 02 03 04 05 06 07 08") + FromHex(count)));
    }
    Decoded<ASN1C_PbeParams, ASN1T_PbeParams> negative(tlv(0x30, FromHex("04 00 02 01 80")));
    EXPECT_EQ(negative.value.iterations, -128);
    Decoded<ASN1C_PbeParams, ASN1T_PbeParams> alone(tlv(0x30, FromHex("04 00")));
    EXPECT_EQ(alone.status, ASN1_ERR_MISSING);
}

TEST(PFX, Statuses) {
    const Octets mac = macData(FromHex("02 02 08 00"));
    struct Case {
        const char *what;
        Octets der;
        int status;
        ASN1UINT version;
        bool mac;
    } cases[] = {
        {"version 3 with MAC data", tlv(0x30, FromHex("02 01 03") + kAuthSafe + mac), 0, 3, true},
        {"version 0: never checked", tlv(0x30, FromHex("02 01 00") + kAuthSafe + mac), 0, 0, true},
        {"no MAC data", tlv(0x30, FromHex("02 01 03") + kAuthSafe), 0, 3, false},
        {"a fourth element", tlv(0x30, FromHex("02 01 03") + kAuthSafe + mac + FromHex("05 00")), ASN1_ERR_TOO_MANY, 3,
         true},
        {"version alone", tlv(0x30, FromHex("02 01 03")), ASN1_ERR_MISSING, 3, false},
    };
    for (Case &c : cases) {
        SCOPED_TRACE(c.what);
        Decoded<ASN1C_PFX, ASN1T_PFX> d(c.der);
        EXPECT_EQ(d.status, c.status);
        if (c.status != 0) continue;
        EXPECT_EQ(d.value.version, c.version);
        EXPECT_EQ(d.value.m.macDataPresent, c.mac ? 1u : 0u);
        roundTrip<ASN1C_PFX, ASN1T_PFX>(c.der);
    }
}

// ---- bags

TEST(CertBag, Statuses) {
    const Octets cert = FromHex("04 03 01 02 03");
    struct Case {
        const char *what;
        Octets der;
        int status;
    } cases[] = {
        {"an X.509 certificate", tlv(0x30, kX509CertId + tlv(0xA0, cert)), 0},
        {"the value under a primitive [0]", tlv(0x30, kX509CertId + tlv(0x80, cert)), 0},
        {"the value under [1]", tlv(0x30, kX509CertId + tlv(0xA1, cert)), ASN1_ERR_TOO_MANY},
        {"certId only", tlv(0x30, kX509CertId), ASN1_ERR_MISSING},
        {"a value that is no OCTET STRING", tlv(0x30, kX509CertId + tlv(0xA0, FromHex("02 01 01"))),
         ASN1_ERR_TAG_MISMATCH},
    };
    for (Case &c : cases) {
        SCOPED_TRACE(c.what);
        Decoded<ASN1C_CertBag, ASN1T_CertBag> d(c.der);
        EXPECT_EQ(d.status, c.status);
    }
    Decoded<ASN1C_CertBag, ASN1T_CertBag> d(cases[0].der);
    auto *value = typed<ASN1TDynOctStr>(d.value.certValue);
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(octetsOf(*value), FromHex("01 02 03"));
    roundTrip<ASN1C_CertBag, ASN1T_CertBag>(cases[0].der);
}

TEST(CertBag, AnUnknownCertificateTypeKeepsItsOctets) {
    // 1.2.840.113549.1.9.22.2: an SDSI certificate, which no object types
    const Octets der = tlv(0x30, FromHex("06 0A 2A 86 48 86 F7 0D 01 09 16 02") + tlv(0xA0, FromHex("16 02 61 62")));
    Decoded<ASN1C_CertBag, ASN1T_CertBag> d(der);
    ASSERT_EQ(d.status, 0);
    EXPECT_EQ(d.value.certValue.decoded, nullptr);
    EXPECT_EQ(Octets(d.value.certValue.data, d.value.certValue.data + d.value.certValue.numocts),
              FromHex("16 02 61 62"));
    roundTrip<ASN1C_CertBag, ASN1T_CertBag>(der);
}

TEST(SafeBag, ValuesResolveByTheirBagIds) {
    const Octets certBag = tlv(0x30, kX509CertId + tlv(0xA0, FromHex("04 02 AA BB")));
    Decoded<ASN1C_SafeBag, ASN1T_SafeBag> cert(tlv(0x30, bagOid(3) + tlv(0xA0, certBag)));
    ASSERT_EQ(cert.status, 0);
    auto *bag = typed<ASN1T_CertBag>(cert.value.bagValue);
    ASSERT_NE(bag, nullptr);
    auto *octets = typed<ASN1TDynOctStr>(bag->certValue);
    ASSERT_NE(octets, nullptr);
    EXPECT_EQ(octetsOf(*octets), FromHex("AA BB"));
    roundTrip<ASN1C_SafeBag, ASN1T_SafeBag>(cert.der);

    // 1.3.6.1.4.1.311.17.4: a protected password, which no secret type holds
    const Octets secretBag = tlv(0x30, FromHex("06 09 2B 06 01 04 01 82 37 11 04") + tlv(0xA0, FromHex("04 02 70 77")));
    Decoded<ASN1C_SafeBag, ASN1T_SafeBag> secret(tlv(0x30, bagOid(5) + tlv(0xA0, secretBag)));
    ASSERT_EQ(secret.status, 0);
    auto *sb = typed<ASN1T_SecretBag>(secret.value.bagValue);
    ASSERT_NE(sb, nullptr);
    EXPECT_EQ(sb->secretValue.decoded, nullptr);
    EXPECT_EQ(Octets(sb->secretValue.data, sb->secretValue.data + sb->secretValue.numocts), FromHex("04 02 70 77"));
    roundTrip<ASN1C_SafeBag, ASN1T_SafeBag>(secret.der);

    // a key bag whose value is no private key fails as the key's decoder does
    Decoded<ASN1C_SafeBag, ASN1T_SafeBag> bad(tlv(0x30, bagOid(1) + tlv(0xA0, FromHex("04 02 01 02"))));
    EXPECT_EQ(bad.status, ASN1_ERR_TAG_MISMATCH);
    // 1.2.840.113549.1.12.10.1.7 names no bag: its value stays octets
    Decoded<ASN1C_SafeBag, ASN1T_SafeBag> unknown(tlv(0x30, bagOid(7) + tlv(0xA0, FromHex("04 02 01 02"))));
    ASSERT_EQ(unknown.status, 0);
    EXPECT_EQ(unknown.value.bagValue.decoded, nullptr);
    roundTrip<ASN1C_SafeBag, ASN1T_SafeBag>(unknown.der);
}

TEST(SafeBag, AttributesAndTheirValuesAreWrittenInAscendingOrder) {
    // localKeyId (.21) before friendlyName (.20), of equal lengths; and two key ids, the larger first
    const Octets keyId = tlv(0x30, FromHex("06 09 2A 86 48 86 F7 0D 01 09 15") + tlv(0x31, FromHex("04 02 00 41")));
    const Octets name = tlv(0x30, FromHex("06 09 2A 86 48 86 F7 0D 01 09 14") + tlv(0x31, FromHex("1E 02 00 41")));
    const Octets twoIds =
        tlv(0x30, FromHex("06 09 2A 86 48 86 F7 0D 01 09 15") + tlv(0x31, FromHex("04 01 02 04 01 01")));
    const Octets value = tlv(0xA0, FromHex("04 02 01 02"));
    Decoded<ASN1C_SafeBag, ASN1T_SafeBag> d(tlv(0x30, bagOid(7) + value + tlv(0x31, keyId + name)));
    ASSERT_EQ(d.status, 0);
    EXPECT_EQ(d.encoded(), tlv(0x30, bagOid(7) + value + tlv(0x31, name + keyId)));
    auto &first = at<ASN1T_PKCS12Attribute>(d.value.bagAttributes, 1);
    auto *text = typed<Asn116BitCharString>(at<Asn1TObject>(first.attrValues, 0));
    ASSERT_NE(text, nullptr);
    ASSERT_EQ(text->nchars, 1u);
    EXPECT_EQ(text->data[0], u'A');

    Decoded<ASN1C_PKCS12Attribute, ASN1T_PKCS12Attribute> ids(twoIds);
    ASSERT_EQ(ids.status, 0);
    EXPECT_EQ(ids.encoded(),
              tlv(0x30, FromHex("06 09 2A 86 48 86 F7 0D 01 09 15") + tlv(0x31, FromHex("04 01 01 04 01 02"))));
}

TEST(PKCS12Attribute, LocalMachineHoldsOneNull) {
    const Octets der = tlv(0x30, FromHex("06 09 2B 06 01 04 01 82 37 11 02") + tlv(0x31, FromHex("05 00")));
    Decoded<ASN1C_PKCS12Attribute, ASN1T_PKCS12Attribute> d(der);
    ASSERT_EQ(d.status, 0);
    EXPECT_EQ(at<Asn1TObject>(d.value.attrValues, 0).decoded, nullptr);
    roundTrip<ASN1C_PKCS12Attribute, ASN1T_PKCS12Attribute>(der);
    Decoded<ASN1C_PKCS12Attribute, ASN1T_PKCS12Attribute> notNull(
        tlv(0x30, FromHex("06 09 2B 06 01 04 01 82 37 11 02") + tlv(0x31, FromHex("04 00"))));
    EXPECT_EQ(notNull.status, ASN1_ERR_TAG_MISMATCH);
}

TEST(SafeBag, NestingPastTheBoundEndsWithTooDeep) {
    // each level is a SafeBag of the safeContentsBag type around a SafeContents holding the next
    auto nested = [](int levels) {
        Octets inner = FromHex("30 00");
        for (int i = 0; i < levels; ++i) inner = tlv(0x30, tlv(0x30, bagOid(6) + tlv(0xA0, inner)));
        return inner;
    };
    Decoded<ASN1C_SafeContents, ASN1T_SafeContents> shallow(nested(8));
    EXPECT_EQ(shallow.status, 0);
    roundTrip<ASN1C_SafeContents, ASN1T_SafeContents>(shallow.der);
    Decoded<ASN1C_SafeContents, ASN1T_SafeContents> deep(nested(100));
    EXPECT_EQ(deep.status, ASN1_ERR_TOO_DEEP);
}

// ---- BMPStrings and key ids

TEST(BmpStrings, HoldOneTo255CharactersBothWays) {
    std::vector<ASN116BITCHAR> chars(256, u'x');
    for (ASN1UINT n : {0u, 1u, 255u, 256u}) {
        SCOPED_TRACE(n);
        const bool fits = n >= 1 && n <= 255;
        Asn116BitCharString value{n, chars.data()};
        Failure f{};
        Octets out;
        int len = encode<ASN1C__friendlyName_Type>(value, &out, &f);
        Failure g{};
        int len2 = encode<ASN1C__providerName_Type>(value, nullptr, &g);
        Octets chars16(2 * n, 0x00);
        for (size_t i = 1; i < chars16.size(); i += 2) chars16[i] = 'x';
        const Octets der = tlv(0x1E, chars16);
        Asn116BitCharString back{};
        ASN1BERDecodeBuffer in(der.data(), der.size());
        Failure h{};
        int stat = decode<ASN1C__friendlyName_Type>(in, back, &h);
        Asn116BitCharString back2{};
        ASN1BERDecodeBuffer in2(der.data(), der.size());
        int stat2 = decode<ASN1C__providerName_Type>(in2, back2);
        if (fits) {
            EXPECT_GT(len, 0);
            EXPECT_EQ(out, der);
            EXPECT_GT(len2, 0);
            EXPECT_EQ(stat, 0);
            EXPECT_EQ(back.nchars, n);
            EXPECT_EQ(stat2, 0);
        } else {
            for (const Failure &x : {f, g, h}) {
                EXPECT_EQ(x.status, ASN1_ERR_CONSTRAINT);
                EXPECT_EQ(x.path, "pvalue->nchars");
                EXPECT_EQ(x.value, static_cast<int64_t>(n));
            }
            EXPECT_LT(len, 0);
            EXPECT_LT(len2, 0);
            EXPECT_EQ(stat, ASN1_ERR_CONSTRAINT);
            EXPECT_EQ(stat2, ASN1_ERR_CONSTRAINT);
        }
    }
}

TEST(LocalKeyId, EmptyAndTwentyOctets) {
    roundTrip<ASN1C__localKeyId_Type, ASN1TDynOctStr>(FromHex("04 00"));
    roundTrip<ASN1C__localKeyId_Type, ASN1TDynOctStr>(tlv(0x04, Octets(20, 0x5A)));
}

// ---- PKCS#8

TEST(PrivateKeyInfo, Statuses) {
    const Octets attrA = tlv(0x30, FromHex("06 03 2A 03 04") + tlv(0x31, FromHex("02 01 01")));
    const Octets attrB = tlv(0x30, FromHex("06 03 2A 03 05") + tlv(0x31, FromHex("02 01 01")));
    struct Case {
        const char *what;
        Octets der;
        int status;
        bool attributes;
    } cases[] = {
        {"without attributes", tlv(0x30, FromHex("02 01 00") + kRsaAlg + kKey), 0, false},
        {"version 1: never checked", tlv(0x30, FromHex("02 01 01") + kRsaAlg + kKey), 0, false},
        {"with attributes", tlv(0x30, FromHex("02 01 00") + kRsaAlg + kKey + tlv(0xA0, attrA + attrB)), 0, true},
        {"a public key [1] at the fourth place",
         tlv(0x30, FromHex("02 01 01") + kRsaAlg + kKey + tlv(0x81, FromHex("00 01"))), ASN1_ERR_TOO_MANY, false},
        {"a fifth element", tlv(0x30, FromHex("02 01 00") + kRsaAlg + kKey + tlv(0xA0, attrA) + FromHex("05 00")),
         ASN1_ERR_TOO_MANY, true},
        {"two elements", tlv(0x30, FromHex("02 01 00") + kRsaAlg), ASN1_ERR_MISSING, false},
    };
    for (Case &c : cases) {
        SCOPED_TRACE(c.what);
        Decoded<ASN1C_PrivateKeyInfo, ASN1T_PrivateKeyInfo> d(c.der);
        EXPECT_EQ(d.status, c.status);
        if (c.status != 0) continue;
        EXPECT_EQ(d.value.m.attributesPresent, c.attributes ? 1u : 0u);
        roundTrip<ASN1C_PrivateKeyInfo, ASN1T_PrivateKeyInfo>(c.der);
        roundTrip<ASN1C_KeyBag, ASN1T_PrivateKeyInfo>(c.der);
    }
    // attributes held in descending order are written ascending
    Decoded<ASN1C_PrivateKeyInfo, ASN1T_PrivateKeyInfo> d(
        tlv(0x30, FromHex("02 01 00") + kRsaAlg + kKey + tlv(0xA0, attrB + attrA)));
    ASSERT_EQ(d.status, 0);
    EXPECT_EQ(d.encoded(), cases[2].der);
}

TEST(EncryptedPrivateKeyInfo, Statuses) {
    const Octets alg = FromHex("30 05 06 03 2A 03 04");
    struct Case {
        const char *what;
        Octets der;
        int status;
    } cases[] = {
        {"both parts", tlv(0x30, alg + kKey), 0},
        {"a third element", tlv(0x30, alg + kKey + FromHex("05 00")), ASN1_ERR_TOO_MANY},
        {"the algorithm alone", tlv(0x30, alg), ASN1_ERR_MISSING},
    };
    for (Case &c : cases) {
        SCOPED_TRACE(c.what);
        Decoded<ASN1C_EncryptedPrivateKeyInfo, ASN1T_EncryptedPrivateKeyInfo> d(c.der);
        EXPECT_EQ(d.status, c.status);
    }
    roundTrip<ASN1C_PKCS8ShroudedKeyBag, ASN1T_EncryptedPrivateKeyInfo>(cases[0].der);
}

// ---- object sets

TEST(ObjectSets, LookUpTheirMembersOnly) {
    struct Case {
        const char *oid;
        bool bag, cert, attr;
    } cases[] = {
        {"1.2.840.113549.1.12.10.1.1", true, false, false},  {"1.2.840.113549.1.12.10.1.6", true, false, false},
        {"1.2.840.113549.1.12.10.1.7", false, false, false}, {"1.2.840.113549.1.12.10.1", false, false, false},
        {"1.2.840.113549.1.9.22.1", false, true, false},     {"1.2.840.113549.1.9.22.2", false, false, false},
        {"1.2.840.113549.1.9.20", false, false, true},       {"1.2.840.113549.1.9.21", false, false, true},
        {"1.3.6.1.4.1.311.17.1", false, false, true},        {"1.3.6.1.4.1.311.17.2", false, false, true},
        {"1.3.6.1.4.1.311.17.3.9", false, false, true},      {"1.3.6.1.4.1.311.17.3.13", false, false, true},
        {"1.3.6.1.4.1.311.17.3.20", false, false, true},     {"1.3.6.1.4.1.311.17.3", false, false, false},
        {"1.3.6.1.4.1.311.17.4", false, false, false},       {"1.2.840.113549.1.9.25.2", false, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.oid);
        const ASN1TObjId id = oid(c.oid);
        BAG_TYPE *bag = PKCS12BagSet::instance(nullptr)->lookupObject(id);
        BAG_TYPE *cert = CertTypes::instance(nullptr)->lookupObject(id);
        ATTRIBUTE *attr = PKCS12AttrSet::instance(nullptr)->lookupObject(id);
        EXPECT_EQ(bag != nullptr, c.bag);
        EXPECT_EQ(cert != nullptr, c.cert);
        EXPECT_EQ(attr != nullptr, c.attr);
        EXPECT_EQ(CRLTypes::instance(nullptr)->lookupObject(id), nullptr);
        EXPECT_EQ(SecretTypes::instance(nullptr)->lookupObject(id), nullptr);
        if (bag) {
            EXPECT_TRUE(bag->id == id);
        }
        if (cert) {
            EXPECT_TRUE(cert->id == id);
        }
        if (attr) {
            EXPECT_TRUE(attr->id == id);
        }
    }
    EXPECT_NE(CRLTypes::instance(nullptr)->lookupObject(oid("1.2.840.113549.1.9.23.1")), nullptr);
    EXPECT_EQ(PKCS12BagSet::instance(nullptr)->numObjects(), 6u);
    EXPECT_EQ(CertTypes::instance(nullptr)->numObjects(), 1u);
    EXPECT_EQ(CRLTypes::instance(nullptr)->numObjects(), 1u);
    EXPECT_EQ(SecretTypes::instance(nullptr)->numObjects(), 0u);
    EXPECT_EQ(PKCS12AttrSet::instance(nullptr)->numObjects(), 7u);
    EXPECT_TRUE(pkcs_9_at_userPKCS12 == oid("2.16.840.1.113730.3.1.216"));
    EXPECT_TRUE(pbewithGR3411_94AndG28147_89_Korvel_A_ParamSet == oid("1.2.840.113549.1.12.1.80"));
}

TEST(ObjectSets, FirstUseFromManyThreadsMakesOneSet) {
    std::vector<std::thread> threads;
    std::atomic<int> go{0};
    const void *seen[16][5] = {};
    for (int t = 0; t < 16; ++t) {
        threads.emplace_back([&, t] {
            while (!go.load()) std::this_thread::yield();
            seen[t][0] = PKCS12BagSet::instance(nullptr);
            seen[t][1] = CertTypes::instance(nullptr);
            seen[t][2] = CRLTypes::instance(nullptr);
            seen[t][3] = SecretTypes::instance(nullptr);
            seen[t][4] = PKCS12AttrSet::instance(nullptr);
        });
    }
    go = 1;
    for (auto &t : threads) t.join();
    for (int t = 1; t < 16; ++t) {
        for (int s = 0; s < 5; ++s) EXPECT_EQ(seen[t][s], seen[0][s]);
    }
}

TEST(SafeContents, AssignmentCopiesEveryBagIntoTheTargetsContext) {
    const Octets secretBag =
        tlv(0x30, bagOid(5) + tlv(0xA0, tlv(0x30, FromHex("06 03 2A 03 04") + tlv(0xA0, FromHex("04 02 70 77")))));
    const Octets other = tlv(0x30, bagOid(7) + tlv(0xA0, FromHex("05 00")));
    Decoded<ASN1C_SafeContents, ASN1T_SafeContents> source(tlv(0x30, secretBag + other));
    ASSERT_EQ(source.status, 0);
    ASN1BEREncodeBuffer home;
    ASN1T_SafeContents target;
    ASN1C_SafeContents into(home, target);
    appendNew<ASN1T_SafeBag>(home.getCtxtPtr(), target);  // replaced, not kept
    ASN1C_SafeContents from(source.in, source.value);
    into = from;
    ASSERT_EQ(target.count, 2u);
    for (Asn1RTDListNode *n = target.head; n; n = n->next) {
        EXPECT_TRUE(rtMemHeapCheckPtr(home.getCtxtPtr(), n->data));
    }
    auto *copied = typed<ASN1T_SecretBag>(at<ASN1T_SafeBag>(target, 0).bagValue);
    ASSERT_NE(copied, nullptr);
    EXPECT_TRUE(rtMemHeapCheckPtr(home.getCtxtPtr(), copied));
    EXPECT_EQ(encoded<ASN1C_SafeContents>(target), source.der);
}

}  // namespace

}  // namespace pkcs12_test
