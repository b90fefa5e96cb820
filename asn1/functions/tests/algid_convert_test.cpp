// Algorithm-identifier lookups and their conversions to and from parameters.
#include "algid_convert.h"

#include "codec_test_util.h"
#include "eckey.h"

#include <gtest/gtest.h>

#include <string>

namespace algid_convert_test {

namespace {

ASN1OBJID oidOf(const char *dotted) {
    ASN1OBJID o{};
    EXPECT_EQ(rtStrToOid(dotted, &o), 0) << dotted;
    return o;
}

std::string dotted(const ASN1OBJID *o) {
    if (!o) return "null";
    std::string s;
    for (ASN1UINT i = 0; i < o->numids; ++i) s += (i ? "." : "") + std::to_string(o->subid[i]);
    return s;
}

TEST(AlgorithmTable, LookupsByAlgorithmIdStopAtTheFirstRow) {
    struct Case {
        ALG_ID id;
        const char *keyOid;
        DWORD spec;
        const char *publicKeyOid;
    };
    const Case cases[] = {
        {0x2E23, "1.2.643.2.2.19", 2, "1.2.643.2.2.19"},
        {0xAA24, "1.2.643.2.2.98", 1, "1.2.643.2.2.19"},
        {0xAA25, "1.2.643.2.2.98", 0, "1.2.643.2.2.19"},
        {0x2E49, "1.2.643.7.1.1.1.1", 2, "1.2.643.7.1.1.1.1"},
        {0xAA46, "1.2.643.7.1.1.6.1", 1, "1.2.643.7.1.1.1.1"},
        {0xAA47, "1.2.643.7.1.1.6.1", 0, "1.2.643.7.1.1.1.1"},
        {0x2E3D, "1.2.643.7.1.1.1.2", 2, "1.2.643.7.1.1.1.2"},
        {0xAA42, "1.2.643.7.1.1.6.2", 1, "1.2.643.7.1.1.1.2"},
        {0xAA43, "1.2.643.7.1.1.6.2", 0, "1.2.643.7.1.1.1.2"},
        {0x2400, "1.2.840.113549.1.1.1", 2, "1.2.840.113549.1.1.1"},
        {0xA400, "1.2.840.113549.1.1.1", 1, "1.2.840.113549.1.1.1"},
        {0x2203, "1.2.840.10045.2.1", 2, "1.2.840.10045.2.1"},
        {0xAA05, "1.3.132.1.12", 1, "1.2.840.10045.2.1"},
        {0xAE06, "1.3.132.1.12", 0, "1.2.840.10045.2.1"},
        {0x6601, "1.3.14.3.2.7", 1, "1.3.14.3.2.7"},
        {0x6603, "1.2.840.113549.3.7", 1, "1.2.840.113549.3.7"},
        {0x6609, "1.2.643.2.2.31.112", 1, "1.2.643.2.2.31.112"},
        {0x6615, "1.2.643.2.2.31.111", 1, "1.2.643.2.2.31.111"},
        {0x6602, "1.2.840.113549.3.2", 1, "1.2.840.113549.3.2"},
        {0x6801, "1.2.840.113549.3.4", 1, "1.2.840.113549.3.4"},
        {0x660E, "2.16.840.1.101.3.4.1.2", 1, "2.16.840.1.101.3.4.1.2"},
        {0x660F, "2.16.840.1.101.3.4.1.22", 1, "2.16.840.1.101.3.4.1.22"},
        {0x6610, "2.16.840.1.101.3.4.1.42", 1, "2.16.840.1.101.3.4.1.42"},  // never the CCM row
        {0x6631, "1.2.643.7.1.1.5.2", 1, "1.2.643.7.1.1.5.2"},
        {0x6630, "1.2.643.7.1.1.5.1", 1, "1.2.643.7.1.1.5.1"},
        {0x661E, "1.2.643.2.2.22", 1, "1.2.643.2.2.22"},  // the MAC, not a parameter set
        {0x1234, "null", 0, "null"},
    };
    for (const Case &k : cases) {
        EXPECT_EQ(dotted(AlgID_2_ASN1OBJID(k.id)), k.keyOid) << std::hex << k.id;
        EXPECT_EQ(AlgID_2_KeySpec(k.id), k.spec) << std::hex << k.id;
        EXPECT_EQ(dotted(AlgID_2_SIGN_ASN1OBJID(k.id)), k.publicKeyOid) << std::hex << k.id;
    }
}

TEST(AlgorithmTable, LookupsByOid) {
    struct Case {
        const char *oid;
        ALG_ID byKeyOid;
    };
    const Case cases[] = {
        {"1.2.840.113549.1.1.1", 0x2400}, {"1.2.643.2.2.98", 0xAA24},      {"1.2.643.7.1.1.6.1", 0xAA46},
        {"1.2.643.7.1.1.6.2", 0xAA42},    {"1.3.132.1.12", 0xAA05},        {"2.16.840.1.101.3.4.1.47", 0x6610},
        {"1.2.643.2.2.31.17", 0x661E},    {"1.2.643.7.1.2.5.1.1", 0x661E}, {"1.2.643.2.2.31.0", 0},
        {"1.2.643.2.2.19", 0x2E23},
    };
    for (const Case &k : cases) {
        ASN1OBJID o = oidOf(k.oid);
        EXPECT_EQ(ASN1OBJID_2_AlgID(&o), k.byKeyOid) << k.oid;
        const ASN1OBJID *own = get_const_PASN1OBJID(&o);
        if (k.byKeyOid) {
            ASSERT_NE(own, nullptr) << k.oid;
            EXPECT_NE(own, &o);
            EXPECT_EQ(dotted(own), k.oid);
        } else {
            EXPECT_EQ(own, nullptr) << k.oid;
        }
    }
    struct SpecCase {
        const char *oid;
        DWORD spec;
        ALG_ID id;
    };
    const SpecCase specCases[] = {
        {"1.2.643.2.2.19", 2, 0x2E23},    {"1.2.643.2.2.19", 1, 0xAA24},
        {"1.2.643.2.2.19", 0, 0xAA25},    {"1.2.643.7.1.1.1.1", 0, 0xAA47},
        {"1.2.643.7.1.1.1.2", 1, 0xAA42}, {"1.2.840.10045.2.1", 1, 0xAA05},
        {"1.2.840.10045.2.1", 0, 0xAE06}, {"1.2.840.113549.1.1.1", 1, 0xA400},
        {"1.2.643.2.2.98", 1, 0},         {"1.2.643.2.2.22", 1, 0x661E},
        {"1.2.643.2.2.22", 2, 0},
    };
    for (const SpecCase &k : specCases) {
        ASN1OBJID o = oidOf(k.oid);
        EXPECT_EQ(SIGN_ASN1OBJID_AND_SPEC_2_AlgID(&o, k.spec), k.id) << k.oid << " spec " << k.spec;
    }
}

TEST(GostDigestParameters, DigestSetForAKeySet) {
    struct Case {
        const char *keySet;
        const char *digestSet;  // null: absent
        const char *expected;
    };
    const Case cases[] = {
        {"1.2.643.2.2.35.1", nullptr, "null"},
        {"1.2.643.2.2.35.1", "1.2.643.2.2.30.1", "1.2.643.2.2.30.1"},
        {"1.2.643.7.1.2.1.1.2", nullptr, "1.2.643.7.1.1.2.2"},
        {"1.2.643.7.1.2.1.1.1", nullptr, "1.2.643.7.1.1.2.2"},
        {"1.2.643.7.1.2.1.2.3", nullptr, "1.2.643.7.1.1.2.3"},
        {"1.2.3.4", nullptr, "null"},
    };
    for (const Case &k : cases) {
        ASN1T_GostR3410_2012_PublicKeyParameters p{};
        p.publicKeyParamSet = oidOf(k.keySet);
        if (k.digestSet) {
            p.m.digestParamSetPresent = 1;
            p.digestParamSet = oidOf(k.digestSet);
        }
        EXPECT_EQ(dotted(GetGR3410DigestParam(&p)), k.expected) << k.keySet;
    }
    EXPECT_EQ(GetGR3410DigestParam(nullptr), nullptr);

    struct WriteCase {
        const char *keySet;
        DWORD mode;
        int write;
    };
    const WriteCase writes[] = {
        {"1.2.643.7.1.2.1.1.3", 1, 0}, {"1.2.643.2.2.36.0", 0, 1},    {"1.2.643.7.1.2.1.2.1", 1, 1},
        {"1.2.643.7.1.2.1.2.1", 0, 0}, {"1.2.643.7.1.2.1.1.0", 2, 0}, {"1.2.3.4", 0, 1},
    };
    for (const WriteCase &k : writes) {
        ASN1OBJID o = oidOf(k.keySet);
        EXPECT_EQ(ShouldWriteDigestParamSet(&o, k.mode), k.write) << k.keySet << " mode " << k.mode;
    }
    EXPECT_EQ(ShouldWriteDigestParamSet(nullptr, 0), 1);
}

// The DER that b_2_AlgorithmIdentifier leaves in the parameters, or "fail".
std::string parametersOf(ALG_ID id, const char *keySet, const char *digestSet, const char *cipherSet, DWORD flag) {
    Context out;
    ASN1OBJID k = keySet ? oidOf(keySet) : ASN1OBJID{}, d = digestSet ? oidOf(digestSet) : ASN1OBJID{},
              c = cipherSet ? oidOf(cipherSet) : ASN1OBJID{};
    ASN1T_AlgorithmIdentifier ai{};
    if (!b_2_AlgorithmIdentifier(nullptr, &out, id, keySet ? &k : nullptr, digestSet ? &d : nullptr,
                                 cipherSet ? &c : nullptr, &ai, flag))
        return "fail";
    EXPECT_TRUE(ai.m.parametersPresent);
    EXPECT_EQ(dotted(&ai.algorithm), dotted(AlgID_2_ASN1OBJID(id)));
    static const char digits[] = "0123456789abcdef";
    std::string hexText;
    for (ASN1UINT i = 0; i < ai.parameters.numocts; ++i) {
        if (i) hexText += ' ';
        hexText += digits[ai.parameters.data[i] >> 4];
        hexText += digits[ai.parameters.data[i] & 15];
    }
    return hexText;
}

TEST(AlgorithmIdentifierFromAlgId, ExactParameters) {
    const std::string set256A = "06 09 2a 85 03 07 01 02 01 01 01";
    const std::string digest256 = "06 08 2a 85 03 07 01 01 02 02";
    const std::string setA2001 = "06 07 2a 85 03 02 02 23 01";
    const std::string digest94 = "06 07 2a 85 03 02 02 1e 01";
    const std::string cipherA = "06 07 2a 85 03 02 02 1f 01";
    struct Case {
        const char *what;
        ALG_ID id;
        const char *keySet, *digestSet, *cipherSet;
        DWORD flag;
        std::string der;
    };
    const Case cases[] = {
        {"256 A, ISO cipher, no digest", 0x2E49, "1.2.643.7.1.2.1.1.1", nullptr, "1.2.643.7.1.2.5.1.1", 0,
         "30 0b " + set256A},
        {"256 A, cipher A, digest", 0x2E49, "1.2.643.7.1.2.1.1.1", nullptr, "1.2.643.2.2.31.1", 1,
         "30 1e " + set256A + " " + digest256 + " " + cipherA},
        {"256 A, cipher A, flag 0", 0x2E49, "1.2.643.7.1.2.1.1.1", nullptr, "1.2.643.2.2.31.1", 0, "30 0b " + set256A},
        {"2001 A, defaults", 0x2E23, "1.2.643.2.2.35.1", nullptr, nullptr, 1, "30 12 " + setA2001 + " " + digest94},
        {"2001 A, default cipher given", 0x2E23, "1.2.643.2.2.35.1", nullptr, "1.2.643.2.2.31.1", 1,
         "30 12 " + setA2001 + " " + digest94},
        {"agreement-only 2001 folds into 2001", 0xAA25, "1.2.643.2.2.35.1", nullptr, nullptr, 1,
         "30 12 " + setA2001 + " " + digest94},
        {"256 legacy B never carries a cipher", 0xAA46, "1.2.643.7.1.2.1.1.2", nullptr, "1.2.643.2.2.31.1", 0,
         "30 0b 06 09 2a 85 03 07 01 02 01 01 02"},
        {"512 A digest default", 0x2E3D, "1.2.643.7.1.2.1.2.1", nullptr, nullptr, 1,
         "30 15 06 09 2a 85 03 07 01 02 01 02 01 06 08 2a 85 03 07 01 01 02 03"},
        {"ECDSA named curve", 0x2203, "1.2.840.10045.3.1.7", nullptr, nullptr, 0, "06 08 2a 86 48 ce 3d 03 01 07"},
        {"ECDH folds into ECDSA", 0xAE06, "1.3.132.0.34", nullptr, nullptr, 0, "06 05 2b 81 04 00 22"},
        {"RSA exchange: NULL", 0xA400, nullptr, nullptr, nullptr, 0, "05 00"},
        {"AES-256: no parameters", 0x6610, nullptr, nullptr, nullptr, 0, "fail"},
        {"GOST 28147: no parameters", 0x661E, "1.2.643.2.2.35.1", nullptr, nullptr, 1, "fail"},
        {"unknown id", 0x1234, "1.2.643.2.2.35.1", nullptr, nullptr, 1, "fail"},
        {"GOST key without key set", 0x2E23, nullptr, nullptr, nullptr, 1, "fail"},
    };
    for (const Case &k : cases)
        EXPECT_EQ(parametersOf(k.id, k.keySet, k.digestSet, k.cipherSet, k.flag), k.der) << k.what;
}

TEST(AlgorithmIdentifierFromAlgId, FailureLeavesTheOutputAndReplacedParametersAreFreed) {
    Context out;
    ASN1T_AlgorithmIdentifier ai{};
    ai.algorithm = oidOf("1.2.3");
    EXPECT_EQ(b_2_AlgorithmIdentifier(nullptr, &out, 0x6610, nullptr, nullptr, nullptr, &ai, 0), 0);
    EXPECT_EQ(dotted(&ai.algorithm), "1.2.3");
    EXPECT_FALSE(ai.m.parametersPresent);

    // A second call on the same output, sharing the caller's heap for the temporary work.
    Context caller;
    ASN1OBJID curve = oidOf("1.2.840.10045.3.1.7");
    ASSERT_EQ(b_2_AlgorithmIdentifier(&caller, &out, 0x2203, &curve, nullptr, nullptr, &ai, 0), 1);
    const ASN1OCTET *first = ai.parameters.data;
    EXPECT_TRUE(rtMemHeapCheckPtr(&out, first));
    ASSERT_EQ(b_2_AlgorithmIdentifier(&caller, &out, 0x2400, nullptr, nullptr, nullptr, &ai, 0), 1);
    EXPECT_EQ(ai.parameters.numocts, 2u);
    EXPECT_EQ(dotted(&ai.algorithm), "1.2.840.113549.1.1.1");
}

struct ReadBack {
    int result = -1;
    DWORD digestPresent = 7;
    std::string algorithm, keySet, digestSet, cipherSet;
};

ReadBack readBack(const char *algorithm, const std::string &parameters) {
    Context ctx;
    ASN1T_AlgorithmIdentifier ai{};
    ai.algorithm = oidOf(algorithm);
    Bytes der = FromHex(parameters);
    if (!der.empty()) {
        ai.m.parametersPresent = 1;
        ai.parameters = {static_cast<ASN1UINT>(der.size()), der.data()};
    }
    ASN1OBJID a{}, k{}, d{}, c{};
    ReadBack r;
    r.result = AlgorithmIdentifier_2_b(&ctx, &ai, &a, &d, &c, &k, &r.digestPresent);
    r.algorithm = dotted(&a);
    r.keySet = dotted(&k);
    r.digestSet = dotted(&d);
    r.cipherSet = dotted(&c);
    return r;
}

TEST(AlgorithmIdentifierToParameters, ReadsSetsAndSuppliesDefaults) {
    const std::string setA2001 = "06 07 2a 85 03 02 02 23 01";
    const std::string digest94 = "06 07 2a 85 03 02 02 1e 01";
    const std::string setB256 = "06 09 2a 85 03 07 01 02 01 01 02";
    const std::string digest256 = "06 08 2a 85 03 07 01 01 02 02";
    const std::string cipherB = "06 07 2a 85 03 02 02 1f 02";

    ReadBack r = readBack("1.2.643.2.2.19", "30 12 " + setA2001 + " " + digest94);
    EXPECT_EQ(r.result, 1);
    EXPECT_EQ(r.digestPresent, 1u);
    EXPECT_EQ(r.keySet, "1.2.643.2.2.35.1");
    EXPECT_EQ(r.digestSet, "1.2.643.2.2.30.1");
    EXPECT_EQ(r.cipherSet, "1.2.643.2.2.31.1");
    EXPECT_EQ(r.algorithm, "1.2.643.2.2.19");

    r = readBack("1.2.643.7.1.1.1.1", "30 0b " + setB256);
    EXPECT_EQ(r.result, 1);
    EXPECT_EQ(r.digestPresent, 0u);
    EXPECT_EQ(r.digestSet, "1.2.643.7.1.1.2.2");
    EXPECT_EQ(r.cipherSet, "1.2.643.7.1.2.5.1.1");

    r = readBack("1.2.643.7.1.1.1.1", "30 1e 06 09 2a 85 03 07 01 02 01 01 01 " + digest256 + " " + cipherB);
    EXPECT_EQ(r.result, 1);
    EXPECT_EQ(r.cipherSet, "1.2.643.2.2.31.2");

    r = readBack("1.2.643.7.1.1.1.1", "");
    EXPECT_EQ(r.result, 1);
    EXPECT_EQ(r.algorithm, "1.2.643.7.1.1.1.1");
    EXPECT_EQ(r.keySet, "");  // untouched

    struct Refused {
        const char *what, *algorithm;
        std::string parameters;
    };
    const Refused refused[] = {
        {"2001 key without digest set", "1.2.643.2.2.19", "30 09 " + setA2001},
        {"256 B key with digest set", "1.2.643.7.1.1.1.1", "30 15 " + setB256 + " " + digest256},
        {"RSA NULL", "1.2.840.113549.1.1.1", "05 00"},
        {"ECDSA curve", "1.2.840.10045.2.1", "06 08 2a 86 48 ce 3d 03 01 07"},
        {"unknown key set", "1.2.643.7.1.1.1.1", "30 04 06 02 2a 03"},
    };
    for (const Refused &k : refused) {
        ReadBack b = readBack(k.algorithm, k.parameters);
        EXPECT_EQ(b.result, 0) << k.what;
        EXPECT_EQ(b.keySet, "") << k.what;
        EXPECT_EQ(b.algorithm, "") << k.what;
    }
    EXPECT_EQ(AlgorithmIdentifier_2_b(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 1);
}

TEST(AlgorithmIdentifierToParameters, RoundTripsWhatItWrites) {
    struct Case {
        ALG_ID id;
        const char *keySet, *cipherSet;
        DWORD flag;
    };
    const Case cases[] = {{0x2E23, "1.2.643.2.2.35.2", "1.2.643.2.2.31.3", 1},
                          {0x2E49, "1.2.643.7.1.2.1.1.1", "1.2.643.2.2.31.1", 1},
                          {0x2E3D, "1.2.643.7.1.2.1.2.2", nullptr, 0},
                          {0xAA46, "1.2.643.7.1.2.1.1.4", nullptr, 0}};
    for (const Case &k : cases) {
        Context ctx;
        ASN1OBJID key = oidOf(k.keySet), cipher = k.cipherSet ? oidOf(k.cipherSet) : ASN1OBJID{};
        ASN1T_AlgorithmIdentifier ai{};
        ASSERT_EQ(
            b_2_AlgorithmIdentifier(nullptr, &ctx, k.id, &key, nullptr, k.cipherSet ? &cipher : nullptr, &ai, k.flag),
            1);
        ASN1OBJID a{}, d{}, c{}, s{};
        ASSERT_EQ(AlgorithmIdentifier_2_b(&ctx, &ai, &a, &d, &c, &s, nullptr), 1) << std::hex << k.id;
        EXPECT_EQ(dotted(&s), k.keySet);
        if (k.cipherSet) {
            EXPECT_EQ(dotted(&c), k.cipherSet);
        }
    }
}

TEST(PrivateKeyAttributes, BitsAndFlags) {
    struct Case {
        DWORD flags, spec;
        ASN1UINT numbits;
        ASN1OCTET octet;
    };
    const Case cases[] = {
        {0x1, 1, 3, 0xa0},          {0x0, 2, 0, 0x00},          {0x2000, 2, 6, 0x04},
        {0x8000 | 0x2, 0, 7, 0x72}, {0x1 | 0x2000, 1, 3, 0xa0},  // 0x2000 only counts for signature keys
    };
    for (const Case &k : cases) {
        ASN1T_KrvPrivateKeyAttributes bits{};
        set_private_key_attribute(&bits, k.flags, k.spec);
        EXPECT_EQ(bits.numbits, k.numbits) << std::hex << k.flags << " " << k.spec;
        EXPECT_EQ(bits.data[0], k.octet) << std::hex << k.flags << " " << k.spec;
        DWORD flags = 0xdead, spec = 0xdead;
        ASSERT_EQ(get_private_key_attribute(&bits, &flags, &spec), 1);
        EXPECT_EQ(spec, k.spec);
        EXPECT_EQ(flags, k.spec == 2 ? k.flags : (k.flags & ~0x2000u));
    }
    // Longer counts shrink only where the top set bit is cleared.
    ASN1T_KrvPrivateKeyAttributes wide{7, {0xff}};
    set_private_key_attribute(&wide, 0x1, 1);
    EXPECT_EQ(wide.numbits, 6u);
    EXPECT_EQ(wide.data[0], 0xa0);

    ASN1T_KrvPrivateKeyAttributes bad{4, {0xd0}};  // bits 0, 1 and 3
    DWORD flags = 0, spec = 0xdead;
    EXPECT_EQ(get_private_key_attribute(&bad, &flags, &spec), 0);
    EXPECT_EQ(flags, 0x3u);
    EXPECT_EQ(spec, 0xdeadu);
}

TEST(BlobBuilding, MeasureThenWrite) {
    const ASN1OCTET a[] = {1, 2, 3}, b[] = {4, 5};
    DWORD total = 0;
    b2e_STR(nullptr, &total, a, sizeof a);
    b2e_STR(nullptr, &total, b, sizeof b);
    EXPECT_EQ(total, 5u);
    ASN1OCTET out[5] = {};
    ASN1OCTET *cursor = out;
    b2e_STR(&cursor, nullptr, a, sizeof a);
    b2e_STR(&cursor, nullptr, b, sizeof b);
    EXPECT_EQ(cursor, out + 5);
    EXPECT_EQ(Bytes(out, out + 5), (Bytes{1, 2, 3, 4, 5}));
}

}  // namespace

}  // namespace algid_convert_test
