/* The dotted object identifiers of the GOST algorithms and parameter sets, as the CryptoAPI's text arguments
 * take them (CryptFindOIDInfo, CRYPT_ALGORITHM_IDENTIFIER.pszObjId, CryptExportPublicKeyInfoEx ...). Each name is
 * szOID_ followed by the engine's own name of the identifier without its id_ prefix, so that szOID_X and the
 * ASN.1 value id_X are one identifier. */
#pragma once

/* GOST R 34.10-2001 */
#define szOID_GostR3410_2001 "1.2.643.2.2.19"
#define szOID_GostR3410_2001DH "1.2.643.2.2.98"
#define szOID_GostR3411_94_with_GostR3410_2001 "1.2.643.2.2.3"
#define szOID_GostR3410_2001_TestParamSet "1.2.643.2.2.35.0"
#define szOID_GostR3410_2001_Korvel_A_ParamSet "1.2.643.2.2.35.1"
#define szOID_GostR3410_2001_Korvel_B_ParamSet "1.2.643.2.2.35.2"
#define szOID_GostR3410_2001_Korvel_C_ParamSet "1.2.643.2.2.35.3"
#define szOID_GostR3410_2001_Korvel_XchA_ParamSet "1.2.643.2.2.36.0"
#define szOID_GostR3410_2001_Korvel_XchB_ParamSet "1.2.643.2.2.36.1"
#define szOID_GostR3410_2001_Korvel_ESDH "1.2.643.2.2.96"

/* GOST R 34.10-2012 and GOST R 34.11-2012 */
#define szOID_tc26_gost3410_2012_256 "1.2.643.7.1.1.1.1"
#define szOID_tc26_gost3410_2012_512 "1.2.643.7.1.1.1.2"
#define szOID_tc26_gost3411_2012_256 "1.2.643.7.1.1.2.2"
#define szOID_tc26_gost3411_2012_512 "1.2.643.7.1.1.2.3"
#define szOID_tc26_signwithdigest_gost3410_2012_256 "1.2.643.7.1.1.3.2"
#define szOID_tc26_signwithdigest_gost3410_2012_512 "1.2.643.7.1.1.3.3"
#define szOID_tc26_hmac_gost_3411_2012_256 "1.2.643.7.1.1.4.1"
#define szOID_tc26_hmac_gost_3411_2012_512 "1.2.643.7.1.1.4.2"
#define szOID_tc26_agreement_gost_3410_2012_256 "1.2.643.7.1.1.6.1"
#define szOID_tc26_agreement_gost_3410_2012_512 "1.2.643.7.1.1.6.2"
#define szOID_tc26_gost_3410_2012_256_paramSetTest "1.2.643.7.1.2.1.1.0"
#define szOID_tc26_gost_3410_2012_256_paramSetA "1.2.643.7.1.2.1.1.1"
#define szOID_tc26_gost_3410_2012_256_paramSetB "1.2.643.7.1.2.1.1.2"
#define szOID_tc26_gost_3410_2012_256_paramSetC "1.2.643.7.1.2.1.1.3"
#define szOID_tc26_gost_3410_2012_256_paramSetD "1.2.643.7.1.2.1.1.4"
#define szOID_tc26_gost_3410_2012_512_paramSetTest "1.2.643.7.1.2.1.2.0"
#define szOID_tc26_gost_3410_2012_512_paramSetA "1.2.643.7.1.2.1.2.1"
#define szOID_tc26_gost_3410_2012_512_paramSetB "1.2.643.7.1.2.1.2.2"
#define szOID_tc26_gost_3410_2012_512_paramSetC "1.2.643.7.1.2.1.2.3"

/* GOST R 34.11-94 */
#define szOID_GostR3411_94 "1.2.643.2.2.9"
#define szOID_hmac_GostR3411_94 "1.2.643.2.2.10"
#define szOID_GostR3411_94_TestParamSet "1.2.643.2.2.30.0"
#define szOID_GostR3411_94_KorvelParamSet "1.2.643.2.2.30.1"

/* GOST 28147-89: the cipher and its parameter sets, which the public-key parameters of GOST keys may name */
#define szOID_Gost28147_89 "1.2.643.2.2.21"
#define szOID_Gost28147_89_MAC "1.2.643.2.2.22"
#define szOID_Gost28147_89_TestParamSet "1.2.643.2.2.31.0"
#define szOID_Gost28147_89_Korvel_A_ParamSet "1.2.643.2.2.31.1"
#define szOID_Gost28147_89_Korvel_B_ParamSet "1.2.643.2.2.31.2"
#define szOID_Gost28147_89_Korvel_C_ParamSet "1.2.643.2.2.31.3"
#define szOID_Gost28147_89_Korvel_D_ParamSet "1.2.643.2.2.31.4"
#define szOID_tc26_gost_28147_paramSetISO "1.2.643.7.1.2.5.1.1"
