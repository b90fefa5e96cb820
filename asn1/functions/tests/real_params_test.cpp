// The function codecs on the real DSA, Diffie-Hellman, RSA and GOST values that the class codecs
// read too (tests/vectors): the same octets come back, except for the values that the function
// codecs hold as 32-bit integers (DSA and X9.42 domain parameters, DSA signature values), which they
// refuse with -33.
#include "codec_test_util.h"
#include "gost.h"
#include "x509.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>

namespace real_params_test {

namespace {

Bytes vector(const std::string &file) {
    std::ifstream in(std::string(ZT_TEST_VECTORS) + "/" + file, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

size_t elementSize(const Bytes &der, size_t pos) {
    size_t n = der.at(pos + 1);
    if (!(n & 0x80)) return 2 + n;
    size_t length = 0;
    for (size_t i = 0; i < (n & 0x7F); ++i) length = length << 8 | der.at(pos + 2 + i);
    return 2 + (n & 0x7F) + length;
}

// The complete element that follows the first occurrence of `marker` in `der`.
Bytes elementAfter(const Bytes &der, const Bytes &marker) {
    auto at = std::search(der.begin(), der.end(), marker.begin(), marker.end());
    if (at == der.end()) return {};
    size_t pos = static_cast<size_t>(at - der.begin()) + marker.size();
    return Bytes(der.begin() + pos, der.begin() + pos + elementSize(der, pos));
}

template <class T>
void reencodes(int (*dec)(ASN1CTXT *, T *, ASN1TagType, int), int (*enc)(ASN1CTXT *, T *, ASN1TagType),
               const Bytes &der) {
    ASSERT_GT(der.size(), 2u);
    Context ctx;
    T value{};
    ASSERT_EQ(decode(ctx, dec, der, value), 0);
    EXPECT_EQ(encode(enc, value), der);
}

TEST(RealParameters, FunctionCodecsKeepTheOctets) {
    for (const char *file : {"foreign-keys/rsa-2048-pub.der", "foreign-keys/rsa-4096-pub.der"}) {
        SCOPED_TRACE(file);
        reencodes(asn1D_RsaPubKey, asn1E_RsaPubKey, vector(file));
    }
    Bytes cert = vector("gost-certs/gost2001-A-cert.der");
    Bytes params = elementAfter(cert, FromHex("06 06 2A 85 03 02 02 13"));
    reencodes(asn1D_GostR3410_2001_PublicKeyParameters, asn1E_GostR3410_2001_PublicKeyParameters, params);
    Bytes key = elementAfter(cert, params);
    ASSERT_GT(key.size(), 3u);
    reencodes(asn1D_GostR3410_2001_PublicKey, asn1E_GostR3410_2001_PublicKey, Bytes(key.begin() + 3, key.end()));
    reencodes(asn1D_GostR3410_2001_CertificateSignature, asn1E_GostR3410_2001_CertificateSignature,
              Bytes(cert.end() - 67, cert.end()));
    Bytes cert512 = vector("gost-certs/gost2012-512-A-cert.der");
    reencodes(asn1D_GostR3410_2012_PublicKeyParameters, asn1E_GostR3410_2012_PublicKeyParameters,
              elementAfter(cert512, FromHex("06 08 2A 85 03 07 01 01 01 02")));
    Bytes transport = vector("gost-keytransport/cms-gost2001-keytransport.der");
    reencodes(asn1D_Gost28147_89_EncryptedKey, asn1E_Gost28147_89_EncryptedKey,
              Bytes(transport.begin() + 3, transport.begin() + 45));
    reencodes(asn1D_Gost28147_89_Parameters, asn1E_Gost28147_89_Parameters,
              elementAfter(vector("gost-keytransport/openssl-cms-gost89.der"), FromHex("06 06 2A 85 03 02 02 15")));
    reencodes(asn1D_Gost28147_89_Parameters, asn1E_Gost28147_89_Parameters,
              elementAfter(vector("gost-pkcs12/openssl-gost89.p12"), FromHex("06 06 2A 85 03 02 02 15")));
}

TEST(RealParameters, ValuesOfRealSizeDoNotFitTheFunctionCodecs) {
    Context dsaCtx, sigCtx, dhCtx;
    ASN1T_Dss_Parms dsa{};
    EXPECT_EQ(decode(dsaCtx, asn1D_Dss_Parms, vector("foreign-keys/dsa-params.der"), dsa), ASN1_ERR_INT_TOO_BIG);
    ASN1T_Dss_Sig_Value sig{};
    EXPECT_EQ(decode(sigCtx, asn1D_Dss_Sig_Value, vector("foreign-keys/dsa-sig.der"), sig), ASN1_ERR_INT_TOO_BIG);
    ASN1T_DomainParameters dh{};
    EXPECT_EQ(decode(dhCtx, asn1D_DomainParameters, vector("foreign-keys/dhx-params.der"), dh), ASN1_ERR_INT_TOO_BIG);
}

}  // namespace

}  // namespace real_params_test
