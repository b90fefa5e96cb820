// The algorithm descriptions the provider lists: the descriptor of each algorithm (its default length among
// them) with the range of lengths and the names.
#include "provider/alginfo.h"

#include <iterator>

#include <capi/algorithms.h>

namespace {

// A listed algorithm without a descriptor does not compile.
consteval DWORD DefaultBits(ALG_ID id) {
    if (!zt::alg::IsKnown(id)) throw "a listed algorithm has a descriptor";
    return zt::alg::BitsOf(id);
}

// Name lengths count the terminating NUL.
#define ALG_INFO(id, minBits, maxBits, name, longName) \
    { id, DefaultBits(id), minBits, maxBits, 0, sizeof(name), name, sizeof(longName), longName }

}  // namespace

extern "C" {

const AlgInfo AlgInfo_Table[AlgInfo_Count] = {
    ALG_INFO(CALG_G28147, 256, 256, "GOST 28147-89", "GOST 28147-89"),
    ALG_INFO(CALG_GR3412_2015_M, 256, 256, "GR 34.12 64 M", "GOST R 34.12-2015 64 Magma"),
    ALG_INFO(CALG_GR3412_2015_K, 256, 256, "GR 34.12 128 K", "GOST R 34.12-2015 128 Kuznyechik"),
    ALG_INFO(CALG_GR3411, 256, 256, "GOST R 34.11-94", "GOST R 34.11-1994 256"),
    ALG_INFO(CALG_GR3411_2012_256, 256, 256, "GR 34.11-2012 256", "GOST R 34.11-2012 256"),
    ALG_INFO(CALG_GR3411_2012_512, 512, 512, "GR 34.11-2012 512", "GOST R 34.11-2012 512"),
    ALG_INFO(CALG_GR3411_HMAC, 256, 256, "GR34.11-94 256 HMAC", "GOST R 34.11-1994 256 HMAC"),
    ALG_INFO(CALG_GR3411_2012_256_HMAC, 256, 256, "GR34.11-12 256 HMAC", "GOST R 34.11-2012 256 HMAC"),
    ALG_INFO(CALG_GR3411_2012_512_HMAC, 512, 512, "GR34.11-12 512 HMAC", "GOST R 34.11-2012 512 HMAC"),
    ALG_INFO(CALG_RC2, 40, 128, "RC2", "RSA Data Security's RC2"),
    ALG_INFO(CALG_RC4, 40, 128, "RC4", "RSA Data Security's RC4"),
    ALG_INFO(CALG_DES, 56, 56, "DES", "Data Encryption Standard (DES)"),
    ALG_INFO(CALG_3DES_112, 112, 112, "3DES TWO KEY", "Two Key Triple DES"),
    ALG_INFO(CALG_3DES, 168, 168, "3DES", "Three Key Triple DES"),
    ALG_INFO(CALG_SHA1, 160, 160, "SHA-1", "Secure Hash Algorithm (SHA-1)"),
    ALG_INFO(CALG_SHA_224, 224, 224, "SHA-224", "Secure Hash Algorithm 224 (SHA-224)"),
    ALG_INFO(CALG_SHA_256, 256, 256, "SHA-256", "Secure Hash Algorithm 256 (SHA-256)"),
    ALG_INFO(CALG_SHA_384, 384, 384, "SHA-384", "Secure Hash Algorithm 384 (SHA-384)"),
    ALG_INFO(CALG_SHA_512, 512, 512, "SHA-512", "Secure Hash Algorithm 512 (SHA-512)"),
    ALG_INFO(CALG_MD2, 128, 128, "MD2", "Message Digest 2 (MD2)"),
    ALG_INFO(CALG_MD4, 128, 128, "MD4", "Message Digest 4 (MD4)"),
    ALG_INFO(CALG_MD5, 128, 128, "MD5", "Message Digest 5 (MD5)"),
    ALG_INFO(CALG_HMAC, 0, 0, "HMAC", "Hugo's MAC (HMAC)"),
    ALG_INFO(CALG_SSL3_SHAMD5, 288, 288, "SSL3 SHAMD5", "SSL3 SHAMD5"),
    ALG_INFO(CALG_CMAC, 0, 0, "CMAC", "Message Authentication Code"),
    ALG_INFO(CALG_RSA_SIGN, 384, 16384, "RSA_SIGN", "RSA Signature"),
    ALG_INFO(CALG_RSA_KEYX, 384, 16384, "RSA_KEYX", "RSA Key Exchange"),
    ALG_INFO(CALG_ECDSA, 384, 768, "ECDSA_SIGN", "EC Digital Signature Algorithm"),
    ALG_INFO(CALG_ECDH, 384, 768, "ECDH_KEYX", "EC DH Key Exchange Algorithm"),
    ALG_INFO(CALG_ECDH_EPHEM, 384, 768, "ECDH_EPHEM_KEYX", "EC DH EPHEM Key Exchange Algorithm"),
    ALG_INFO(CALG_AES_128, 128, 128, "AES 128", "Advanced Encryption Standard 128-bit"),
    ALG_INFO(CALG_AES_192, 192, 192, "AES 192", "Advanced Encryption Standard 192-bit"),
    ALG_INFO(CALG_AES_256, 256, 256, "AES 256", "Advanced Encryption Standard 256-bit"),
    ALG_INFO(CALG_G28147_IMIT, 8, 32, "GOST 28147-89 MAC", "GOST 28147-89 MAC"),
    ALG_INFO(CALG_GR3413_2015_M_IMIT, 8, 64, "GR 34.13 64 M MAC", "GOST R 34.13-2015 64 Magma MAC"),
    ALG_INFO(CALG_GR3413_2015_K_IMIT, 8, 128, "GR 34.13 128 K MAC", "GOST R 34.13-2015 128 Kuznyechik MAC"),
    ALG_INFO(CALG_GR3410EL, 512, 512, "GOST R 34.10-2001", "GOST R 34.10-2001 256"),
    ALG_INFO(CALG_GR3410EL_12_256, 512, 512, "GR 34.10-2012 256", "GOST R 34.10-2012 256"),
    ALG_INFO(CALG_GR3410EL_12_512, 1024, 1024, "GR 34.10-2012 512", "GOST R 34.10-2012 512"),
    ALG_INFO(CALG_DH_EL_SF, 512, 512, "DH 34.10-2001", "GOST R 34.10-2001 256 DH"),
    ALG_INFO(CALG_DH_EL_EPHEM, 512, 512, "DH 34.10-2001", "GOST R 34.10-2001 256 DH"),
    ALG_INFO(CALG_DH_GR3410_12_256_SF, 512, 512, "DH 34.10-2012 256", "GOST R 34.10-2012 256 DH"),
    ALG_INFO(CALG_DH_GR3410_12_256_EPHEM, 512, 512, "DH 34.10-2012 256", "GOST R 34.10-2012 256 DH"),
    ALG_INFO(CALG_DH_GR3410_12_512_SF, 1024, 1024, "DH 34.10-2012 512", "GOST R 34.10-2012 512 DH"),
    ALG_INFO(CALG_DH_GR3410_12_512_EPHEM, 1024, 1024, "DH 34.10-2012 512", "GOST R 34.10-2012 512 DH"),
};

}  // extern "C"

namespace {

#define A(name) &AlgInfo_Table[AlgInfo_##name]

// Each GOST list: cipher, hash, signature, the two key agreements, MAC, then (with GOST R 34.12-2015)
// Magma, Kuznyechik and their MACs, and the HMAC last.
const AlgInfo *const DefaultAlgsInfo01[] = {A(G28147),      A(GR3411),     A(GR3410EL),   A(DH_EL_SF),
                                            A(DH_EL_EPHEM), A(G28147_MAC), A(GR3411_HMAC)};
const AlgInfo *const DefaultAlgsInfo12_256[] = {
    A(G28147),     A(GR3411_12_256),     A(GR3410EL_12_256), A(DH_GR3410_12_256_SF), A(DH_GR3410_12_256_EPHEM),
    A(G28147_MAC), A(GR3411_12_256_HMAC)};
const AlgInfo *const DefaultAlgsInfo12_512[] = {
    A(G28147),     A(GR3411_12_512),     A(GR3410EL_12_512), A(DH_GR3410_12_512_SF), A(DH_GR3410_12_512_EPHEM),
    A(G28147_MAC), A(GR3411_12_512_HMAC)};
const AlgInfo *const DefaultAlgsInfo01_GR3412[] = {
    A(G28147),        A(GR3411),        A(GR3410EL),           A(DH_EL_SF),           A(DH_EL_EPHEM), A(G28147_MAC),
    A(GR3412_2015_M), A(GR3412_2015_K), A(GR3413_2015_M_IMIT), A(GR3413_2015_K_IMIT), A(GR3411_HMAC)};
const AlgInfo *const DefaultAlgsInfo12_256_GR3412[] = {A(G28147),
                                                       A(GR3411_12_256),
                                                       A(GR3410EL_12_256),
                                                       A(DH_GR3410_12_256_SF),
                                                       A(DH_GR3410_12_256_EPHEM),
                                                       A(G28147_MAC),
                                                       A(GR3412_2015_M),
                                                       A(GR3412_2015_K),
                                                       A(GR3413_2015_M_IMIT),
                                                       A(GR3413_2015_K_IMIT),
                                                       A(GR3411_12_256_HMAC)};
const AlgInfo *const DefaultAlgsInfo12_512_GR3412[] = {A(G28147),
                                                       A(GR3411_12_512),
                                                       A(GR3410EL_12_512),
                                                       A(DH_GR3410_12_512_SF),
                                                       A(DH_GR3410_12_512_EPHEM),
                                                       A(G28147_MAC),
                                                       A(GR3412_2015_M),
                                                       A(GR3412_2015_K),
                                                       A(GR3413_2015_M_IMIT),
                                                       A(GR3413_2015_K_IMIT),
                                                       A(GR3411_12_512_HMAC)};
const AlgInfo *const DefaultAlgsInfo_RSA_AES[] = {
    A(RC2), A(RC4), A(DES),         A(2DES), A(3DES),     A(SHA_256),  A(SHA_384), A(SHA_512), A(SHA1),    A(MD2),
    A(MD4), A(MD5), A(SSL3_SHAMD5), A(CMAC), A(RSA_SIGN), A(RSA_KEYX), A(HMAC),    A(AES_128), A(AES_192), A(AES_256)};
const AlgInfo *const DefaultAlgsInfo_ECDSA_AES[] = {
    A(RC2),     A(RC4),  A(DES),        A(2DES), A(3DES),    A(SHA_256),     A(SHA_384),
    A(SHA_512), A(SHA1), A(MD2),        A(MD4),  A(MD5),     A(SSL3_SHAMD5), A(CMAC),
    A(ECDSA),   A(ECDH), A(ECDH_EPHEM), A(HMAC), A(AES_128), A(AES_192),     A(AES_256)};

#undef A

static_assert(std::size(DefaultAlgsInfo01) == 7 && std::size(DefaultAlgsInfo01_GR3412) == 11);
static_assert(std::size(DefaultAlgsInfo_RSA_AES) == 20 && std::size(DefaultAlgsInfo_ECDSA_AES) == 21);

template <size_t N>
KvC_ALG_LIST_ List(const AlgInfo *const (&entries)[N]) {
    return KvC_ALG_LIST_{entries, static_cast<DWORD>(N)};
}

}  // namespace

extern "C" void KvCSetAlgorithmLists(CRYPT_CSP *csp, BOOL withGR3412) {
    csp->algs2001 = withGR3412 ? List(DefaultAlgsInfo01_GR3412) : List(DefaultAlgsInfo01);
    csp->algs2012_256 = withGR3412 ? List(DefaultAlgsInfo12_256_GR3412) : List(DefaultAlgsInfo12_256);
    csp->algs2012_512 = withGR3412 ? List(DefaultAlgsInfo12_512_GR3412) : List(DefaultAlgsInfo12_512);
    csp->algsRsaAes = List(DefaultAlgsInfo_RSA_AES);
    csp->algsEcdsaAes = List(DefaultAlgsInfo_ECDSA_AES);
    csp->gr3412Absent = withGR3412 ? 0 : 1;
}
