// The algorithm descriptions of the provider (PROV_ENUMALGS_EX records) and the five algorithm lists
// that provider creation chooses from.
#pragma once

#include <winapi/crypt.h>

#include "provider/csp.h"

#ifdef __cplusplus
extern "C" {
#endif

// An algorithm description is the record PP_ENUMALGS_EX hands out.
typedef PROV_ENUMALGS_EX AlgInfo;

/* Positions of the descriptions in AlgInfo_Table. */
enum AlgInfoIndex {
    AlgInfo_G28147,
    AlgInfo_GR3412_2015_M,
    AlgInfo_GR3412_2015_K,
    AlgInfo_GR3411,
    AlgInfo_GR3411_12_256,
    AlgInfo_GR3411_12_512,
    AlgInfo_GR3411_HMAC,
    AlgInfo_GR3411_12_256_HMAC,
    AlgInfo_GR3411_12_512_HMAC,
    AlgInfo_RC2,
    AlgInfo_RC4,
    AlgInfo_DES,
    AlgInfo_2DES,
    AlgInfo_3DES,
    AlgInfo_SHA1,
    AlgInfo_SHA_224,
    AlgInfo_SHA_256,
    AlgInfo_SHA_384,
    AlgInfo_SHA_512,
    AlgInfo_MD2,
    AlgInfo_MD4,
    AlgInfo_MD5,
    AlgInfo_HMAC,
    AlgInfo_SSL3_SHAMD5,
    AlgInfo_CMAC,
    AlgInfo_RSA_SIGN,
    AlgInfo_RSA_KEYX,
    AlgInfo_ECDSA,
    AlgInfo_ECDH,
    AlgInfo_ECDH_EPHEM,
    AlgInfo_AES_128,
    AlgInfo_AES_192,
    AlgInfo_AES_256,
    AlgInfo_G28147_MAC,
    AlgInfo_GR3413_2015_M_IMIT,
    AlgInfo_GR3413_2015_K_IMIT,
    AlgInfo_GR3410EL,
    AlgInfo_GR3410EL_12_256,
    AlgInfo_GR3410EL_12_512,
    AlgInfo_DH_EL_SF,
    AlgInfo_DH_EL_EPHEM,
    AlgInfo_DH_GR3410_12_256_SF,
    AlgInfo_DH_GR3410_12_256_EPHEM,
    AlgInfo_DH_GR3410_12_512_SF,
    AlgInfo_DH_GR3410_12_512_EPHEM,
    AlgInfo_Count
};

extern const AlgInfo AlgInfo_Table[AlgInfo_Count];

/* Fills the provider's five lists: the GOST lists with GOST R 34.12-2015 (11 entries) or without (7). */
void KvCSetAlgorithmLists(CRYPT_CSP *csp, BOOL withGR3412);

#ifdef __cplusplus
}
static_assert(sizeof(AlgInfo) == 88, "a PROV_ENUMALGS_EX record");
#endif
