// Algorithm identifiers with their parameters resolved through the algorithm set, digest info and
// the NULL parameters.
#include "asn1data/algorithms.h"
#include "class_test_util.h"
#include "pkixobjects.h"

#include <gtest/gtest.h>

#include <string>

namespace algorithms_test {

using namespace asn1data;

namespace {

TEST(AlgorithmIdentifier, ParametersByAlgorithm) {
    struct Case {
        const char *what;
        Octets input;
        bool present;
    } cases[] = {
        {"GOST R 34.10-2012 key without parameters",
         {0x30, 0x0A, 0x06, 0x08, 0x2A, 0x85, 0x03, 0x07, 0x01, 0x01, 0x01, 0x01},
         false},
        {"sha1WithRSAEncryption, NULL",
         {0x30, 0x0D, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x05, 0x05, 0x00},
         true},
        {"unknown algorithm, parameters kept open",
         {0x30, 0x09, 0x06, 0x02, 0x2A, 0x03, 0x30, 0x03, 0x02, 0x01, 0x07},
         true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASN1BERDecodeBuffer in(c.input.data(), c.input.size());
        ASN1T_AlgorithmIdentifier alg;
        ASSERT_EQ(decode<ASN1C_AlgorithmIdentifier>(in, alg), 0);
        EXPECT_EQ(alg.m.parametersPresent, c.present ? 1u : 0u);
        EXPECT_EQ(alg.parameters.decoded, nullptr);
        Octets der;
        ASSERT_GT(encode<ASN1C_AlgorithmIdentifier>(alg, &der), 0);
        EXPECT_EQ(der, c.input);

        ASN1BEREncodeBuffer other;
        ASN1C_DigestAlgorithmIdentifier ctl(other, alg);
        ASN1T_AlgorithmIdentifier *copy = ctl.getCopy();
        ASSERT_NE(copy, nullptr);
        ASSERT_GT(encode<ASN1C_DigestAlgorithmIdentifier>(*copy, &der), 0);
        EXPECT_EQ(der, c.input);
    }
}

TEST(AlgorithmIdentifier, FixtureSignatureAlgorithmsReencodeUnchanged) {
    // the signature algorithm of each certificate: GOST without parameters, RSA with NULL, ECDSA
    for (const char *file :
         {"x509/rfc5280-c1-ca-cert.der", "x509/openssl-ec-cert.der", "x509/openssl-gost2012-512-cert.der",
          "gost-certs/gost2001-A-cert.der", "gost-certs/gost2012-256-A-cert.der"}) {
        SCOPED_TRACE(file);
        Octets cert = readFile(std::string(ZT_TEST_VECTORS) + "/" + file);
        ASSERT_GT(cert.size(), 8u);
        Octets der = signedParts(cert, false).signature;
        ASN1BERDecodeBuffer in(der.data(), der.size());
        ASN1T_AlgorithmIdentifier alg;
        ASSERT_EQ(decode<ASN1C_AlgorithmIdentifier>(in, alg), 0);
        Octets back;
        ASSERT_GT(encode<ASN1C_AlgorithmIdentifier>(alg, &back), 0);
        EXPECT_EQ(back, der);
    }
}

TEST(AlgorithmIdentifier, NullParametersAreWrittenWithoutATypedValue) {
    ASN1T_AlgorithmIdentifier alg;
    rtStrToOid("1.2.840.113549.1.1.1", &alg.algorithm);
    alg.m.parametersPresent = 1;
    Octets der;
    ASSERT_GT(encode<ASN1C_AlgorithmIdentifier>(alg, &der), 0);
    EXPECT_EQ(der, (Octets{0x30, 0x0D, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01, 0x05, 0x00}));
    alg.m.parametersPresent = 0;
    ASSERT_GT(encode<ASN1C_AlgorithmIdentifier>(alg, &der), 0);
    EXPECT_EQ(der.size(), 13u) << "no NULL is added for absent parameters";

    // parameters that are no NULL fail with the NULL decoder's status
    const Octets notNull = {0x30, 0x0D, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01, 0x04, 0x00};
    ASN1BERDecodeBuffer in(notNull.data(), notNull.size());
    Failure f{};
    EXPECT_EQ(decode<ASN1C_AlgorithmIdentifier>(in, alg, &f), ASN1_ERR_TAG_MISMATCH);
    EXPECT_EQ(f.status, ASN1_ERR_TAG_MISMATCH);
}

TEST(AlgorithmIdentifier, AlgorithmWithoutParameterTypeWritesTheOidAlone) {
    // dsa-with-sha1 with parameters marked present: the encode constraint records a length of 0
    const Octets params = {0x05, 0x00};
    ASN1T_AlgorithmIdentifier alg;
    rtStrToOid("1.2.840.10040.4.3", &alg.algorithm);
    alg.m.parametersPresent = 1;
    alg.parameters.numocts = 2;
    alg.parameters.data = params.data();
    Octets der;
    ASSERT_GT(encode<ASN1C_AlgorithmIdentifier>(alg, &der), 0);
    EXPECT_EQ(der, (Octets{0x30, 0x09, 0x06, 0x07, 0x2A, 0x86, 0x48, 0xCE, 0x38, 0x04, 0x03}));
    EXPECT_EQ(alg.parameters.numocts, 0u);

    // decoding keeps such parameters as an open type
    const Octets input = {0x30, 0x0B, 0x06, 0x07, 0x2A, 0x86, 0x48, 0xCE, 0x38, 0x04, 0x03, 0x05, 0x00};
    ASN1BERDecodeBuffer in(input.data(), input.size());
    ASN1T_AlgorithmIdentifier back;
    ASSERT_EQ(decode<ASN1C_AlgorithmIdentifier>(in, back), 0);
    EXPECT_EQ(back.m.parametersPresent, 1u);
    EXPECT_EQ(back.parameters.numocts, 2u);
    EXPECT_EQ(back.parameters.decoded, nullptr);
}

TEST(AlgorithmIdentifier, StructureFailures) {
    struct Case {
        Octets input;
        int status;
    } cases[] = {
        {{0x30, 0x00}, ASN1_ERR_MISSING},
        {{0x30, 0x08, 0x06, 0x02, 0x2A, 0x03, 0x05, 0x00, 0x05, 0x00}, ASN1_ERR_TOO_MANY},
    };
    for (const Case &c : cases) {
        ASN1BERDecodeBuffer in(c.input.data(), c.input.size());
        ASN1T_AlgorithmIdentifier alg;
        EXPECT_EQ(decode<ASN1C_AlgorithmIdentifier>(in, alg), c.status);
    }
}

TEST(DigestInfo, RoundTripAndMissingDigest) {
    const Octets input = {0x30, 0x0F, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E, 0x03,
                          0x02, 0x1A, 0x05, 0x00, 0x04, 0x02, 0xAB, 0xCD};
    ASN1BERDecodeBuffer in(input.data(), input.size());
    ASN1T_DigestInfo info;
    ASSERT_EQ(decode<ASN1C_DigestInfo>(in, info), 0);
    EXPECT_EQ(info.digestAlgorithm.m.parametersPresent, 1u);
    EXPECT_EQ(info.digest.numocts, 2u);
    Octets der;
    ASSERT_GT(encode<ASN1C_DigestInfo>(info, &der), 0);
    EXPECT_EQ(der, input);

    const Octets missing = {0x30, 0x0B, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E, 0x03, 0x02, 0x1A, 0x05, 0x00};
    ASN1BERDecodeBuffer in2(missing.data(), missing.size());
    ASN1T_DigestInfo partial;
    EXPECT_EQ(decode<ASN1C_DigestInfo>(in2, partial), ASN1_ERR_MISSING);
}

TEST(NULLParams, CodecsAndControlClass) {
    ASN1BEREncodeBuffer out;
    ASN1C_NULLParams ctl(out);
    ASSERT_EQ(ctl.Encode(), 2);
    EXPECT_EQ(Octets(out.getMsgPtr(), out.getMsgPtr() + 2), (Octets{0x05, 0x00}));
    ASSERT_EQ(out.init(), 0);
    EXPECT_EQ(asn1E_NULLParams_(out.getCtxtPtr(), nullptr, ASN1IMPL), 0);

    struct Case {
        Octets input;
        int status;
    } cases[] = {{{0x05, 0x00}, 0}, {{0x05, 0x01, 0x00}, ASN1_ERR_BAD_LENGTH}, {{0x04, 0x00}, ASN1_ERR_TAG_MISMATCH}};
    for (const Case &c : cases) {
        ASN1BERDecodeBuffer in(c.input.data(), c.input.size());
        ASN1C_NULLParams dctl(in);
        EXPECT_EQ(dctl.Decode(), c.status);
        ASN1C_NULLParams twin(dctl);
        EXPECT_EQ(twin.getContext(), dctl.getContext());
        ASSERT_EQ(in.init(), 0);
        EXPECT_EQ(asn1D_NULLParams_(in.getCtxtPtr(), nullptr, ASN1EXPL, 0), c.status);
        ASSERT_EQ(in.init(), 0);
        EXPECT_EQ(asn1D_NULLParams_(in.getCtxtPtr(), nullptr, ASN1IMPL, 0), 0);
        EXPECT_EQ(in.getCtxtPtr()->buffer.byteIndex, 0u);
    }
}

}  // namespace

}  // namespace algorithms_test
