// The one place where algorithm identifiers (ALG_ID) get their names: the class, type and sub-id bits and
// every identifier the engine speaks, the CryptoAPI's own and the GOST ones. Each identifier has exactly one
// name here; code names an identifier and never writes its number (a test fails on a second definition).
// What the engine knows about each identifier (family, lengths, kinds) is in <capi/algorithms.h>.
#pragma once

/* Class, type and sub-id bits. */
#define GET_ALG_CLASS(x) ((x) & (7u << 13))
#define GET_ALG_TYPE(x) ((x) & (15u << 9))
#define GET_ALG_SID(x) ((x)&511u)

#define ALG_CLASS_ANY 0u
#define ALG_CLASS_SIGNATURE (1u << 13)
#define ALG_CLASS_MSG_ENCRYPT (2u << 13)
#define ALG_CLASS_DATA_ENCRYPT (3u << 13)
#define ALG_CLASS_HASH (4u << 13)
#define ALG_CLASS_KEY_EXCHANGE (5u << 13)
#define ALG_CLASS_VENDOR (6u << 13) /* the engine's own keys: UEC masters */
#define ALG_CLASS_ALL (7u << 13)

#define ALG_TYPE_ANY 0u
#define ALG_TYPE_DSS (1u << 9)
#define ALG_TYPE_RSA (2u << 9)
#define ALG_TYPE_BLOCK (3u << 9)
#define ALG_TYPE_STREAM (4u << 9)
#define ALG_TYPE_DH (5u << 9)
#define ALG_TYPE_SECURECHANNEL (6u << 9)
#define ALG_TYPE_ECDH (7u << 9)

/* Signature keys. */
#define CALG_DSS_SIGN 0x2200u
#define CALG_ECDSA 0x2203u
#define CALG_RSA_SIGN 0x2400u
#define CALG_GR3410EL 0x2E23u /* GOST R 34.10-2001 */
#define CALG_GR3410EL_12_512 0x2E3Du /* GOST R 34.10-2012, 512 bits */
#define CALG_GR3410EL_12_256 0x2E49u /* GOST R 34.10-2012, 256 bits */

/* TLS: the key block of a master key, the master key and the two keys cut from a key block. */
#define CALG_SCHANNEL_MASTER_HASH 0x4C02u
#define CALG_SCHANNEL_MAC_KEY 0x4C03u
#define CALG_TLS1_MASTER 0x4C06u
#define CALG_SCHANNEL_ENC_KEY 0x4C07u

/* Session keys: the foreign ciphers. */
#define CALG_DES 0x6601u
#define CALG_RC2 0x6602u
#define CALG_3DES 0x6603u
#define CALG_3DES_112 0x6609u
#define CALG_AES_128 0x660Eu
#define CALG_AES_192 0x660Fu
#define CALG_AES_256 0x6610u
#define CALG_GENERIC_SECRET 0x6615u /* a secret without a cipher */
#define CALG_RC4 0x6801u

/* Session keys: GOST. */
#define CALG_G28147_NO_MAC_CHECK 0x601Fu /* the wrap whose key is taken without its MAC check */
#define CALG_G28147 0x661Eu
/* Export keys: the key-encryption key diversified by RFC 4357, not at all, or by the KDF. */
#define CALG_PRO_EXPORT 0x661Fu
#define CALG_SIMPLE_EXPORT 0x6620u
#define CALG_PRO12_EXPORT 0x6621u
#define CALG_SYMMETRIC_512 0x6622u /* a 512-bit secret in a GOST 28147-89 context */
#define CALG_DIVERS_KDF_TREE 0x6623u
#define CALG_KEXP15_MAGMA 0x6624u
#define CALG_KEXP15_KUZNYECHIK 0x6625u
#define CALG_DIVERS_G28147 0x6626u /* the short-round GOST 28147-89 diversification */
#define CALG_DIVERS_COUNTER 0x6628u
#define CALG_DIVERS_KDF 0x662Du
#define CALG_GR3412_2015_M 0x6630u /* Magma */
#define CALG_GR3412_2015_K 0x6631u /* Kuznyechik */
#define CALG_TLS_GOST_MAC_KEY 0x6C03u
#define CALG_TLS_GOST_ENC_KEY 0x6C07u

/* Hashes, MACs and the objects that only produce output. */
#define CALG_MD2 0x8001u
#define CALG_MD4 0x8002u
#define CALG_MD5 0x8003u
#define CALG_SHA1 0x8004u
#define CALG_MAC 0x8005u /* CBC-MAC of a foreign block cipher */
#define CALG_SSL3_SHAMD5 0x8008u
#define CALG_HMAC 0x8009u
#define CALG_TLS1PRF 0x800Au
#define CALG_SHA_256 0x800Cu
#define CALG_SHA_384 0x800Du
#define CALG_SHA_512 0x800Eu
#define CALG_TLS_PRF_MD5_SHA1 0x800Fu /* the PRF digest of TLS 1.0 and 1.1 */
#define CALG_GR3411 0x801Eu
#define CALG_G28147_IMIT 0x801Fu
#define CALG_TLS_KEY_BLOCK_GR3411 0x8020u
#define CALG_GR3411_2012_256 0x8021u
#define CALG_GR3411_2012_512 0x8022u
#define CALG_GR3411_HMAC 0x8027u
#define CALG_GR3411_HMAC_REVERSED 0x8028u /* the key hashed last byte first */
#define CALG_GR3411_KEYED 0x802Fu /* carries a key for key derivation */
#define CALG_TLS1PRF_2012 0x8031u
#define CALG_GR3411_2012_256_HMAC 0x8034u
#define CALG_GR3411_2012_512_HMAC 0x8035u
#define CALG_TLS_KEY_BLOCK_2012_256 0x8036u
#define CALG_GR3411_HMAC_KEY_VALUE 0x8037u /* HMACs keyed by bytes, not by a key object */
#define CALG_GR3411_2012_256_HMAC_KEY_VALUE 0x8038u
#define CALG_GR3411_2012_512_HMAC_KEY_VALUE 0x8039u
#define CALG_PBKDF2_2012_512 0x803Au
#define CALG_PBKDF2_2012_256 0x803Bu
#define CALG_GR3413_2015_M_IMIT 0x803Cu
#define CALG_GR3413_2015_K_IMIT 0x803Du
#define CALG_CMAC 0x803Eu
#define CALG_PBKDF2 0x803Fu /* over a foreign digest's HMAC */
#define CALG_PBKDF2_GR3411 0x8040u
#define CALG_MGM_TAG 0x8041u
#define CALG_RETAIL_MAC 0x8042u /* ANSI X9.19 */
#define CALG_FEEDBACK_KDF_GR3411 0x804Au
#define CALG_FEEDBACK_KDF_2012_256 0x804Bu
#define CALG_FEEDBACK_KDF_2012_512 0x804Cu
#define CALG_SHA_224 0x811Du
#define CALG_UEC_SPLIT_HASH 0x9032u /* GOST R 34.11-94 carrying a UEC key */
#define CALG_UEC_GATHER_HASH 0x9033u /* GOST R 34.11-94 over the UEC master's components */

/* Key exchange and agreement. */
#define CALG_RSA_KEYX 0xA400u
#define CALG_AGREED_KEY 0xA621u
#define CALG_ECDH 0xAA05u
#define CALG_DH_EL_SF 0xAA24u
#define CALG_DH_EL_EPHEM 0xAA25u
#define CALG_DH_EL_KEK 0xAA28u /* key encryption under GOST R 34.10-2001 agreement */
#define CALG_DH_GR3410_12_512_KEK 0xAA3Fu
#define CALG_DH_GR3410_12_512_SF 0xAA42u
#define CALG_DH_GR3410_12_512_EPHEM 0xAA43u
#define CALG_DH_GR3410_12_256_SF 0xAA46u
#define CALG_DH_GR3410_12_256_EPHEM 0xAA47u
#define CALG_DH_GR3410_12_256_KEK 0xAA48u
#define CALG_ECDH_EPHEM 0xAE06u

/* The UEC master keys. */
#define CALG_UEC_MASTER 0xC62Eu
#define CALG_UEC_MASTER_LOCAL 0xC62Fu /* not handed to the container's UEC master input */
