// The GOST parameter and key-transport codecs, on real certificates and edge cases.
#include "gost.h"
#include "gosttransport.h"

#include "codec_test_util.h"

#include <gtest/gtest.h>
#include <winapi/gost_oids.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <winapi/alg_id.h>

namespace gost_test {

namespace {

Bytes readFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// The complete parameters element of the subject public key of a DER certificate.
Bytes spkiParameters(const Bytes &cert) {
    Context ctx;
    xd_setp(&ctx, cert.data(), cert.size());
    ASN1TagType tag;
    int len;
    auto enter = [&] { return xd_tag_len(&ctx, &tag, &len, XM_ADVANCE) == 0; };
    auto skip = [&] {
        if (!enter()) return false;
        ctx.c.buffer.byteIndex += static_cast<size_t>(len);
        return true;
    };
    if (!enter() || !enter()) return {};  // Certificate, TBSCertificate
    if (xd_peekTagIs(&ctx, 0xA0000000u) && !skip()) return {};  // version
    for (int i = 0; i < 5; ++i)  // serial, signature, issuer, validity, subject
        if (!skip()) return {};
    if (!enter() || !enter() || !skip()) return {};  // SubjectPublicKeyInfo, AlgorithmIdentifier, algorithm
    size_t start = ctx.c.buffer.byteIndex;
    if (!skip()) return {};
    return Bytes(cert.begin() + static_cast<long>(start), cert.begin() + static_cast<long>(ctx.c.buffer.byteIndex));
}

bool sameOid(const ASN1OBJID &a, const ASN1OBJID &b) { return rtOidEqual(&a, &b) != 0; }

// Encodes with tagging 1 and tells whether the encoder refused the value without writing anything.
template <class T>
int refusedStatus(int (*enc)(ASN1CTXT *, T *, ASN1TagType), T &value, bool *wroteNothing) {
    Context ctx;
    xe_setp(&ctx, nullptr, 0);
    size_t before = ctx.c.buffer.byteIndex;
    int status = enc(&ctx, &value, ASN1EXPL);
    *wroteNothing = ctx.c.buffer.byteIndex == before;
    return status;
}

TEST(GostPublicKeyParameters, RealCertificatesDecodeAndReencodeIdentically) {
    struct Case {
        const char *file;
        bool is2001;
        const ASN1OBJID *keySet, *digestSet;  // digestSet null: absent
    };
    const Case cases[] = {
        {"gost2001-A-cert.der", true, &id_GostR3410_2001_Korvel_A_ParamSet, &id_GostR3411_94_KorvelParamSet},
        {"gost2012-256-A-cert.der", false, &id_GostR3410_2001_Korvel_A_ParamSet, &id_tc26_gost3411_2012_256},
        {"gost2012-512-A-cert.der", false, &id_tc26_gost_3410_2012_512_paramSetA, &id_tc26_gost3411_2012_512},
        {"gost2012-512-C-cert.der", false, &id_tc26_gost_3410_2012_512_paramSetC, nullptr},
        {"rfc9215-256-paramseta-cert.der", false, &id_tc26_gost_3410_2012_256_paramSetA, nullptr},
        {"rfc9215-256-testparam-cert.der", false, &id_GostR3410_2001_TestParamSet, &id_tc26_gost3411_2012_256},
        {"rfc9215-512-testparam-cert.der", false, &id_tc26_gost_3410_2012_512_paramSetTest, nullptr},
    };
    for (const Case &k : cases) {
        Bytes params = spkiParameters(readFile(std::string(ZT_TEST_VECTORS) + "/gost-certs/" + k.file));
        ASSERT_FALSE(params.empty()) << k.file;
        Context ctx;
        if (k.is2001) {
            ASN1T_GostR3410_2001_PublicKeyParameters p{};
            ASSERT_EQ(decode(ctx, asn1D_GostR3410_2001_PublicKeyParameters, params, p), 0) << k.file;
            EXPECT_FALSE(p.m.encryptionParamSetPresent) << k.file;
            EXPECT_TRUE(sameOid(p.publicKeyParamSet, *k.keySet)) << k.file;
            EXPECT_TRUE(sameOid(p.digestParamSet, *k.digestSet)) << k.file;
            EXPECT_EQ(encode(asn1E_GostR3410_2001_PublicKeyParameters, p), params) << k.file;
        } else {
            ASN1T_GostR3410_2012_PublicKeyParameters p{};
            ASSERT_EQ(decode(ctx, asn1D_GostR3410_2012_PublicKeyParameters, params, p), 0) << k.file;
            EXPECT_TRUE(sameOid(p.publicKeyParamSet, *k.keySet)) << k.file;
            EXPECT_EQ(p.m.digestParamSetPresent, k.digestSet != nullptr) << k.file;
            if (k.digestSet) {
                EXPECT_TRUE(sameOid(p.digestParamSet, *k.digestSet)) << k.file;
            }
            EXPECT_FALSE(p.m.encryptionParamSetPresent) << k.file;
            EXPECT_EQ(encode(asn1E_GostR3410_2012_PublicKeyParameters, p), params) << k.file;
        }
    }
}

const char *const kSetA2001 = "06 07 2a 85 03 02 02 23 01";  // 1.2.643.2.2.35.1
const char *const kDigest94 = "06 07 2a 85 03 02 02 1e 01";  // 1.2.643.2.2.30.1
const char *const kCipherA = "06 07 2a 85 03 02 02 1f 01";  // 1.2.643.2.2.31.1

TEST(GostPublicKeyParameters, PresenceFollowsTheElementsGiven) {
    {
        Context ctx;
        ASN1T_GostR3410_2001_PublicKeyParameters p{};
        ASSERT_EQ(decode(ctx, asn1D_GostR3410_2001_PublicKeyParameters,
                         FromHex(std::string("30 12") + kSetA2001 + kDigest94), p),
                  0);
        EXPECT_FALSE(p.m.encryptionParamSetPresent);
    }
    {
        Context ctx;
        ASN1T_GostR3410_2001_PublicKeyParameters p{};
        Bytes three = FromHex(std::string("30 1b") + kSetA2001 + kDigest94 + kCipherA);
        ASSERT_EQ(decode(ctx, asn1D_GostR3410_2001_PublicKeyParameters, three, p), 0);
        EXPECT_TRUE(p.m.encryptionParamSetPresent);
        EXPECT_TRUE(sameOid(p.encryptionParamSet, id_Gost28147_89_Korvel_A_ParamSet));
        EXPECT_EQ(encode(asn1E_GostR3410_2001_PublicKeyParameters, p), three);
    }
    {
        Context ctx;
        ASN1T_GostR3410_2001_PublicKeyParameters p{};
        EXPECT_EQ(decode(ctx, asn1D_GostR3410_2001_PublicKeyParameters, FromHex(std::string("30 09") + kSetA2001), p),
                  ASN1_ERR_MISSING);
    }
    {
        // One OID after the key set is always taken for the digest set, even when it names a cipher set.
        Context ctx;
        ASN1T_GostR3410_2012_PublicKeyParameters p{};
        ASSERT_EQ(decode(ctx, asn1D_GostR3410_2012_PublicKeyParameters,
                         FromHex(std::string("30 12") + kSetA2001 + kCipherA), p),
                  0);
        EXPECT_TRUE(p.m.digestParamSetPresent);
        EXPECT_FALSE(p.m.encryptionParamSetPresent);
        EXPECT_TRUE(sameOid(p.digestParamSet, id_Gost28147_89_Korvel_A_ParamSet));
    }
}

TEST(GostFixedSizeStrings, SizesOutsideTheConstraint) {
    Bytes octets(130, 0x5a);
    auto key = [](ASN1UINT n) {
        return [n](const Bytes &o) {
            ASN1T_Gost28147_89_Key k{};
            k.numocts = n;
            memcpy(k.data, o.data(), n);
            int status;
            encode(asn1E_Gost28147_89_Key, k, &status);
            return status;
        };
    };
    auto decodeKey = [](size_t n) {
        return [n](const Bytes &o) {
            Bytes der = {0x04, static_cast<ASN1OCTET>(n)};
            der.insert(der.end(), o.begin(), o.begin() + static_cast<long>(n));
            Context ctx;
            ASN1T_Gost28147_89_Key k{};
            return decode(ctx, asn1D_Gost28147_89_Key, der, k);
        };
    };
    auto signature = [](ASN1UINT bits) {
        return [bits](const Bytes &o) {
            ASN1T_GostR3410_2001_CertificateSignature s{};
            s.numbits = bits;
            memcpy(s.data, o.data(), sizeof s.data);
            int status;
            encode(asn1E_GostR3410_2001_CertificateSignature, s, &status);
            return status;
        };
    };
    struct Case {
        const char *what;
        std::function<int(const Bytes &)> run;
        int status;
    };
    const Case cases[] = {
        {"key of 32", key(32), 0},
        {"key of 64", key(64), 0},
        {"key of 48", key(48), ASN1_ERR_CONSTRAINT},
        {"decode key of 48", decodeKey(48), ASN1_ERR_CONSTRAINT},
        {"decode key of 65", decodeKey(65), ASN1_ERR_STRING_OVERFLOW},
        {"decode key of 64", decodeKey(64), 0},
        {"signature of 255 bits", signature(255), ASN1_ERR_CONSTRAINT},
        {"signature of 256 bits", signature(256), 0},
        {"signature of 512 bits", signature(512), 0},
        {"signature of 513 bits", signature(513), ASN1_ERR_CONSTRAINT},
    };
    for (const Case &k : cases) EXPECT_EQ(k.run(octets), k.status) << k.what;
}

TEST(GostEncryptedKey, MacMustHoldFourOctets) {
    ASN1T_Gost28147_89_EncryptedKey k{};
    k.encryptedKey.numocts = 32;
    k.macKey.numocts = 3;
    bool wroteNothing = false;
    EXPECT_EQ(refusedStatus(asn1E_Gost28147_89_EncryptedKey, k, &wroteNothing), ASN1_ERR_CONSTRAINT);
    EXPECT_TRUE(wroteNothing);

    Bytes der = FromHex("30 27 04 20" + std::string(64, '1') + "04 03 aa bb cc");
    Context ctx;
    ASN1T_Gost28147_89_EncryptedKey d{};
    EXPECT_EQ(decode(ctx, asn1D_Gost28147_89_EncryptedKey, der, d), ASN1_ERR_CONSTRAINT);
    EXPECT_EQ(d.macKey.numocts, 3u);  // read before the check refused it
    ASSERT_GE(ctx.c.errInfo.parmcnt, 1u);
    EXPECT_STREQ(ctx.c.errInfo.parms[0].text, "pvalue->macKey.numocts");

    k.macKey.numocts = 4;
    k.m.maskKeyPresent = 1;
    k.maskKey.numocts = 32;
    Bytes good = encode(asn1E_Gost28147_89_EncryptedKey, k);
    ASSERT_EQ(good.size(), 2u + 34 + 34 + 6);
    EXPECT_EQ(good[36], 0x80);  // maskKey under [0] IMPLICIT
    Context back;
    ASN1T_Gost28147_89_EncryptedKey r{};
    ASSERT_EQ(decode(back, asn1D_Gost28147_89_EncryptedKey, good, r), 0);
    EXPECT_TRUE(r.m.maskKeyPresent);
}

TEST(GostBlobParameters, UnknownTrailingElementsComeBackUnchanged) {
    Bytes der = FromHex(std::string("30 11") + kCipherA + "02 01 05 04 03 01 02 03");
    Context ctx;
    ASN1T_Gost28147_89_BlobParameters p{};
    ASSERT_EQ(decode(ctx, asn1D_Gost28147_89_BlobParameters, der, p), 0);
    EXPECT_EQ(p.extElem1.count, 2u);
    EXPECT_EQ(encode(asn1E_Gost28147_89_BlobParameters, p), der);
}

TEST(GostHashState, AccumulatedLengthChoice) {
    Bytes len64(64, 0x11);
    ASN1DynOctStr s{64, len64.data()};
    ASN1T_HashAccTextLen v{};
    v.t = T_HashAccTextLen_gost2012Len;
    v.u.gost2012Len = &s;
    Bytes der = encode(asn1E_HashAccTextLen, v);
    Bytes head = FromHex("a0 42 04 40");
    ASSERT_EQ(der.size(), 68u);
    EXPECT_TRUE(std::equal(head.begin(), head.end(), der.begin()));

    v.t = 3;
    int status;
    encode(asn1E_HashAccTextLen, v, &status);
    EXPECT_EQ(status, ASN1_ERR_BAD_CHOICE);
    for (const char *bad : {"a2 03 04 01 00", "80 03 04 01 00", "81 01 00"}) {
        Context ctx;
        ASN1T_HashAccTextLen d{};
        EXPECT_EQ(decode(ctx, asn1D_HashAccTextLen, FromHex(bad), d), ASN1_ERR_BAD_CHOICE) << bad;
    }
}

TEST(GostHashState, RequiredAndOptionalComponents) {
    const std::string five = "02 03 00 80 21 04 02 aa bb a1 03 04 01 08 04 01 cc";
    struct Case {
        const char *what;
        std::string der;
        int status;
    };
    const Case cases[] = {
        {"five required", "30 14 " + five + "02 01 00", 0},
        {"all eight",
         "30 23 02 03 00 80 1e 80 07 2a 85 03 02 02 1e 01 04 02 aa bb a1 03 04 01 08 04 01 cc 81 01 dd 82 01 ee 02 01 "
         "00",
         0},
        {"without flags", "30 11 " + five, ASN1_ERR_MISSING},
        {"a ninth element", "30 16 " + five + "02 01 00 05 00", ASN1_ERR_TOO_MANY},
        {"primitive [0] length", "30 14 02 03 00 80 21 04 02 aa bb 80 03 04 01 08 04 01 cc 02 01 00",
         ASN1_ERR_BAD_CHOICE},
    };
    for (const Case &k : cases) {
        Context ctx;
        ASN1T_HashStateBlob b{};
        Bytes der = FromHex(k.der);
        ASSERT_EQ(decode(ctx, asn1D_HashStateBlob, der, b), k.status) << k.what;
        if (k.status == 0) {
            EXPECT_EQ(encode(asn1E_HashStateBlob, b), der) << k.what;
        }
    }
    Context ctx;
    ASN1T_HashStateBlob b{};
    ASSERT_EQ(decode(ctx, asn1D_HashStateBlob, FromHex("30 14 " + five + "02 01 00"), b), 0);
    EXPECT_FALSE(b.m.hashParamSetPresent || b.m.controlSumPresent || b.m.hashValuePresent);
    EXPECT_EQ(b.algId, CALG_GR3411_2012_256);
}

TEST(GostKeyWrapParameters, UkmHasEightOctets) {
    ASN1T_Gost28147_89_KeyWrapParameters_ukm ukm{};
    ukm.numocts = 7;
    int status;
    encode(asn1E_Gost28147_89_KeyWrapParameters_ukm, ukm, &status);
    EXPECT_EQ(status, ASN1_ERR_CONSTRAINT);

    ASN1T_Gost28147_89_KeyWrapParameters p{};
    rtSetOID(&p.encryptionParamSet, &id_Gost28147_89_Korvel_A_ParamSet);
    p.m.ukmPresent = 1;
    p.ukm.numocts = 8;
    memset(p.ukm.data, 0x42, 8);
    Bytes der = encode(asn1E_Gost28147_89_KeyWrapParameters, p);
    EXPECT_EQ(der, FromHex(std::string("30 13") + kCipherA + "04 08 42 42 42 42 42 42 42 42"));
}

TEST(GostOidConstants, ValuesOfNote) {
    EXPECT_TRUE(sameOid(id_GostR3410_2001_KeyTransportSMIMECapability, id_GostR3410_2001));
    ASN1OBJID expect;
    ASSERT_EQ(rtStrToOid("1.2.643.7.1.1.7.2.1", &expect), 0);
    EXPECT_TRUE(sameOid(id_tc26_wrap_gost_3412_2015_K_kexp15, expect));
    ASSERT_EQ(rtStrToOid("1.2.643.7.1.1.5.1.2", &expect), 0);
    EXPECT_TRUE(sameOid(id_tc26_cipher_gost_3412_2015_M_ctr_acpkm_omac, expect));
}

// A typo in one of the CryptoAPI's dotted texts would name another algorithm or none: each text parses to the
// ASN.1 value of the same name.
TEST(GostOidConstants, CryptoApiTextsAreTheAsn1Values) {
#define ROW(name) \
    { szOID_##name, &id_##name }
    const struct {
        const char *text;
        const ASN1OBJID *value;
    } rows[] = {ROW(GostR3410_2001),
                ROW(GostR3410_2001DH),
                ROW(GostR3411_94_with_GostR3410_2001),
                ROW(GostR3410_2001_TestParamSet),
                ROW(GostR3410_2001_Korvel_A_ParamSet),
                ROW(GostR3410_2001_Korvel_B_ParamSet),
                ROW(GostR3410_2001_Korvel_C_ParamSet),
                ROW(GostR3410_2001_Korvel_XchA_ParamSet),
                ROW(GostR3410_2001_Korvel_XchB_ParamSet),
                ROW(GostR3410_2001_Korvel_ESDH),
                ROW(tc26_gost3410_2012_256),
                ROW(tc26_gost3410_2012_512),
                ROW(tc26_gost3411_2012_256),
                ROW(tc26_gost3411_2012_512),
                ROW(tc26_signwithdigest_gost3410_2012_256),
                ROW(tc26_signwithdigest_gost3410_2012_512),
                ROW(tc26_hmac_gost_3411_2012_256),
                ROW(tc26_hmac_gost_3411_2012_512),
                ROW(tc26_agreement_gost_3410_2012_256),
                ROW(tc26_agreement_gost_3410_2012_512),
                ROW(tc26_gost_3410_2012_256_paramSetTest),
                ROW(tc26_gost_3410_2012_256_paramSetA),
                ROW(tc26_gost_3410_2012_256_paramSetB),
                ROW(tc26_gost_3410_2012_256_paramSetC),
                ROW(tc26_gost_3410_2012_256_paramSetD),
                ROW(tc26_gost_3410_2012_512_paramSetTest),
                ROW(tc26_gost_3410_2012_512_paramSetA),
                ROW(tc26_gost_3410_2012_512_paramSetB),
                ROW(tc26_gost_3410_2012_512_paramSetC),
                ROW(GostR3411_94),
                ROW(hmac_GostR3411_94),
                ROW(GostR3411_94_TestParamSet),
                ROW(GostR3411_94_KorvelParamSet),
                ROW(Gost28147_89),
                ROW(Gost28147_89_MAC),
                ROW(Gost28147_89_TestParamSet),
                ROW(Gost28147_89_Korvel_A_ParamSet),
                ROW(Gost28147_89_Korvel_B_ParamSet),
                ROW(Gost28147_89_Korvel_C_ParamSet),
                ROW(Gost28147_89_Korvel_D_ParamSet),
                ROW(tc26_gost_28147_paramSetISO)};
#undef ROW
    for (const auto &row : rows) {
        ASN1OBJID parsed;
        ASSERT_EQ(rtStrToOid(row.text, &parsed), 0) << row.text;
        EXPECT_TRUE(sameOid(parsed, *row.value)) << row.text;
    }
}

TEST(GostKeyTransport, RealCmsRecipientsDecodeAndReencodeIdentically) {
    const std::string dir = std::string(ZT_TEST_VECTORS) + "/gost-keytransport/";
    {
        Bytes der = readFile(dir + "cms-gost2001-keytransport.der");
        ASSERT_FALSE(der.empty());
        Context ctx;
        ASN1T_GostR3410_KeyTransport kt{};
        ASSERT_EQ(decode(ctx, asn1D_GostR3410_KeyTransport, der, kt), 0);
        EXPECT_EQ(kt.sessionEncryptedKey.encryptedKey.numocts, 32u);
        EXPECT_FALSE(kt.sessionEncryptedKey.m.maskKeyPresent);
        ASSERT_TRUE(kt.m.transportParametersPresent);
        EXPECT_TRUE(sameOid(kt.transportParameters.encryptionParamSet, id_Gost28147_89_Korvel_A_ParamSet));
        EXPECT_TRUE(kt.transportParameters.m.ephemeralPublicKeyPresent);
        EXPECT_TRUE(sameOid(kt.transportParameters.ephemeralPublicKey.algorithm.algorithm, id_GostR3410_2001));
        EXPECT_EQ(kt.transportParameters.ukm.numocts, 8u);
        EXPECT_EQ(encode(asn1E_GostR3410_KeyTransport, kt), der);
    }
    {
        Bytes der = readFile(dir + "cms-gost2012-256-kexp15-keytransport.der");
        ASSERT_FALSE(der.empty());
        Context ctx;
        ASN1T_GostR3410_GostR3412_KeyTransport kt{};
        ASSERT_EQ(decode(ctx, asn1D_GostR3410_GostR3412_KeyTransport, der, kt), 0);
        EXPECT_EQ(kt.encryptedKey.numocts, 48u);
        EXPECT_TRUE(sameOid(kt.ephemeralPublicKey.algorithm.algorithm, id_tc26_gost3410_2012_256));
        ASSERT_TRUE(kt.m.ukmPresent);
        EXPECT_EQ(kt.ukm.numocts, 32u);
        EXPECT_EQ(encode(asn1E_GostR3410_GostR3412_KeyTransport, kt), der);
    }
}

TEST(GostKeyTransport, TransportParametersNeedAnEightOctetUkm) {
    Context ctx;
    ASN1T_GostR3410_TransportParameters p{};
    EXPECT_EQ(decode(ctx, asn1D_GostR3410_TransportParameters, FromHex(std::string("30 09") + kCipherA), p),
              ASN1_ERR_MISSING);
    Context seven;
    EXPECT_EQ(decode(seven, asn1D_GostR3410_TransportParameters,
                     FromHex(std::string("30 12") + kCipherA + "04 07 01 02 03 04 05 06 07"), p),
              ASN1_ERR_CONSTRAINT);
    ASN1T_GostR3410_TransportParameters_ukm ukm{};
    ukm.numocts = 9;
    int status;
    encode(asn1E_GostR3410_TransportParameters_ukm, ukm, &status);
    EXPECT_EQ(status, ASN1_ERR_CONSTRAINT);
}

}  // namespace

}  // namespace gost_test
