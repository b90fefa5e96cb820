// What the engine knows of each algorithm identifier, one descriptor per identifier: its family, the state
// a hash object of it carries, its length, whether it is a MAC, an HMAC, an export key or an ephemeral
// pair, and the kind of parameter set it takes; and the questions the engine asks of an identifier, each
// answered from that table. The names are those of <winapi/alg_id.h>.
//
// The table is a list macro, so that one list makes both the records and the switch that finds one: a
// question about an identifier compiles to a table look-up, cheap enough for every call of a hot path.
#pragma once

#include <stdint.h>

#include <capi/param_kinds.h>
#include <winapi/alg_id.h>
#include <winapi/types.h>

namespace zt::alg {

// Families group identifiers that share an algorithm: the cipher of a session key (its export and
// diversified forms included), the digest a hash object computes, the curve and size of a key pair.
enum class Family : uint8_t {
    None,
    // Session keys.
    Gost28147,
    Symmetric512,
    Magma,
    Kuznyechik,
    Diversified,
    GostTlsKey,
    Uec,
    AgreedKey,
    Des,
    TripleDes,
    Rc2,
    Rc4,
    Aes,
    GenericSecret,
    // Hash objects.
    ForeignDigest,
    ForeignMac,
    Gr3411,
    Streebog,
    GostMac,
    MgmTag,
    TlsPrf,
    TlsKeyBlock,
    Pbkdf2,
    FeedbackKdf,
    // Key pairs and TLS keys.
    Gost2001,
    Gost2012_256,
    Gost2012_512,
    Ecdsa,
    Rsa,
    TlsMaster,
    TlsKey,
};

// The state a hash object of an identifier carries; those after Gr3411_2012 are the keyed and
// output-only objects.
enum class HashArea : uint8_t {
    None,
    Foreign,
    ShaMd5,
    Gr3411,
    Gr3411_2012,
    ForeignHmac,
    CipherMac,
    GostMac,
    Pbkdf2,
    FeedbackKdf,
    Tls
};

inline constexpr uint8_t kMac = 0x01;
inline constexpr uint8_t kHmac = 0x02;
inline constexpr uint8_t kExport = 0x04;
inline constexpr uint8_t kEphemeral = 0x08;

struct Descriptor {
    ALG_ID id;
    Family family;
    HashArea area;
    // The key's length (of a pair: its public key), or the value's of a hash: the default length the
    // provider lists; 0 where none is fixed.
    uint16_t bits;
    uint8_t flags;
    // CRYPT_PARAMS_KIND_* of the parameter set the algorithm takes.
    uint8_t paramKind;
};

// clang-format off
#define ZT_ALGORITHM_TABLE(ROW)                                                                                        \
    /*  identifier                           family         area         bits  flags       set kind */                 \
    ROW(CALG_ECDSA,                          Ecdsa,         None,        512,  0,          EC)                         \
    ROW(CALG_RSA_SIGN,                       Rsa,           None,        1024, 0,          NONE)                       \
    ROW(CALG_GR3410EL,                       Gost2001,      None,        512,  0,          SIGN_EL_2001)               \
    ROW(CALG_GR3410EL_12_512,                Gost2012_512,  None,        1024, 0,          SIGN_EL512)                 \
    ROW(CALG_GR3410EL_12_256,                Gost2012_256,  None,        512,  0,          SIGN_EL_2012)               \
    ROW(CALG_SCHANNEL_MASTER_HASH,           TlsKeyBlock,   Tls,         256,  0,          NONE)                       \
    ROW(CALG_SCHANNEL_MAC_KEY,               TlsKey,        None,        0,    0,          NONE)                       \
    ROW(CALG_TLS1_MASTER,                    TlsMaster,     None,        0,    0,          NONE)                       \
    ROW(CALG_SCHANNEL_ENC_KEY,               TlsKey,        None,        0,    0,          NONE)                       \
    ROW(CALG_DES,                            Des,           None,        56,   0,          NONE)                       \
    ROW(CALG_RC2,                            Rc2,           None,        128,  0,          NONE)                       \
    ROW(CALG_3DES,                           TripleDes,     None,        168,  0,          NONE)                       \
    ROW(CALG_3DES_112,                       TripleDes,     None,        112,  0,          NONE)                       \
    ROW(CALG_AES_128,                        Aes,           None,        128,  0,          NONE)                       \
    ROW(CALG_AES_192,                        Aes,           None,        192,  0,          NONE)                       \
    ROW(CALG_AES_256,                        Aes,           None,        256,  0,          NONE)                       \
    ROW(CALG_GENERIC_SECRET,                 GenericSecret, None,        64,   0,          NONE)                       \
    ROW(CALG_G28147,                         Gost28147,     None,        256,  0,          CIPHER)                     \
    ROW(CALG_PRO_EXPORT,                     Gost28147,     None,        256,  kExport,    CIPHER)                     \
    ROW(CALG_SIMPLE_EXPORT,                  Gost28147,     None,        256,  kExport,    CIPHER)                     \
    ROW(CALG_PRO12_EXPORT,                   Gost28147,     None,        256,  kExport,    CIPHER)                     \
    ROW(CALG_SYMMETRIC_512,                  Symmetric512,  None,        512,  0,          CIPHER)                     \
    ROW(CALG_DIVERS_KDF_TREE,                Diversified,   None,        256,  0,          CIPHER)                     \
    ROW(CALG_KEXP15_MAGMA,                   Magma,         None,        512,  kExport,    MAGMA)                      \
    ROW(CALG_KEXP15_KUZNYECHIK,              Kuznyechik,    None,        512,  kExport,    KUZNYECHIK)                 \
    ROW(CALG_DIVERS_G28147,                  Diversified,   None,        256,  0,          CIPHER)                     \
    ROW(CALG_DIVERS_COUNTER,                 Diversified,   None,        256,  0,          CIPHER)                     \
    ROW(CALG_DIVERS_KDF,                     Diversified,   None,        256,  0,          CIPHER)                     \
    ROW(CALG_GR3412_2015_M,                  Magma,         None,        256,  0,          MAGMA)                      \
    ROW(CALG_GR3412_2015_K,                  Kuznyechik,    None,        256,  0,          KUZNYECHIK)                 \
    ROW(CALG_RC4,                            Rc4,           None,        128,  0,          NONE)                       \
    ROW(CALG_TLS_GOST_MAC_KEY,               GostTlsKey,    None,        256,  0,          NONE)                       \
    ROW(CALG_TLS_GOST_ENC_KEY,               GostTlsKey,    None,        256,  0,          NONE)                       \
    ROW(CALG_MD2,                            ForeignDigest, Foreign,     128,  0,          NONE)                       \
    ROW(CALG_MD4,                            ForeignDigest, Foreign,     128,  0,          NONE)                       \
    ROW(CALG_MD5,                            ForeignDigest, Foreign,     128,  0,          NONE)                       \
    ROW(CALG_SHA1,                           ForeignDigest, Foreign,     160,  0,          NONE)                       \
    ROW(CALG_MAC,                            ForeignMac,    CipherMac,   0,    kMac,       NONE)                       \
    ROW(CALG_SSL3_SHAMD5,                    ForeignDigest, ShaMd5,      288,  0,          NONE)                       \
    ROW(CALG_HMAC,                           ForeignMac,    ForeignHmac, 0,    kHmac,      NONE)                       \
    ROW(CALG_TLS1PRF,                        TlsPrf,        Tls,         0,    0,          NONE)                       \
    ROW(CALG_SHA_256,                        ForeignDigest, Foreign,     256,  0,          NONE)                       \
    ROW(CALG_SHA_384,                        ForeignDigest, Foreign,     384,  0,          NONE)                       \
    ROW(CALG_SHA_512,                        ForeignDigest, Foreign,     512,  0,          NONE)                       \
    ROW(CALG_GR3411,                         Gr3411,        Gr3411,      256,  0,          HASH)                       \
    ROW(CALG_G28147_IMIT,                    GostMac,       GostMac,     32,   kMac,       CIPHER)                     \
    ROW(CALG_TLS_KEY_BLOCK_GR3411,           TlsKeyBlock,   Tls,         256,  0,          NONE)                       \
    ROW(CALG_GR3411_2012_256,                Streebog,      Gr3411_2012, 256,  0,          HASH_2012_256)              \
    ROW(CALG_GR3411_2012_512,                Streebog,      Gr3411_2012, 512,  0,          HASH_2012_512)              \
    ROW(CALG_GR3411_HMAC,                    Gr3411,        Gr3411,      256,  kHmac,      HASH)                       \
    ROW(CALG_GR3411_HMAC_REVERSED,           Gr3411,        Gr3411,      256,  kHmac,      HASH)                       \
    ROW(CALG_GR3411_KEYED,                   Gr3411,        Gr3411,      256,  0,          HASH)                       \
    ROW(CALG_TLS1PRF_2012,                   TlsPrf,        Tls,         0,    0,          NONE)                       \
    ROW(CALG_GR3411_2012_256_HMAC,           Streebog,      Gr3411_2012, 256,  kHmac,      HASH_2012_256)              \
    ROW(CALG_GR3411_2012_512_HMAC,           Streebog,      Gr3411_2012, 512,  kHmac,      HASH_2012_512)              \
    ROW(CALG_TLS_KEY_BLOCK_2012_256,         TlsKeyBlock,   Tls,         256,  0,          NONE)                       \
    ROW(CALG_GR3411_HMAC_KEY_VALUE,          Gr3411,        Gr3411,      256,  kHmac,      HASH)                       \
    ROW(CALG_GR3411_2012_256_HMAC_KEY_VALUE, Streebog,      Gr3411_2012, 256,  kHmac,      HASH_2012_256)              \
    ROW(CALG_GR3411_2012_512_HMAC_KEY_VALUE, Streebog,      Gr3411_2012, 512,  kHmac,      HASH_2012_512)              \
    ROW(CALG_PBKDF2_2012_512,                Pbkdf2,        Pbkdf2,      0,    0,          NONE)                       \
    ROW(CALG_PBKDF2_2012_256,                Pbkdf2,        Pbkdf2,      0,    0,          NONE)                       \
    ROW(CALG_GR3413_2015_M_IMIT,             GostMac,       GostMac,     64,   kMac,       MAGMA)                      \
    ROW(CALG_GR3413_2015_K_IMIT,             GostMac,       GostMac,     128,  kMac,       KUZNYECHIK)                 \
    ROW(CALG_CMAC,                           ForeignMac,    CipherMac,   0,    kMac,       NONE)                       \
    ROW(CALG_PBKDF2,                         Pbkdf2,        Pbkdf2,      0,    0,          NONE)                       \
    ROW(CALG_PBKDF2_GR3411,                  Pbkdf2,        Pbkdf2,      0,    0,          NONE)                       \
    ROW(CALG_MGM_TAG,                        MgmTag,        GostMac,     0,    kMac,       NONE)                       \
    ROW(CALG_RETAIL_MAC,                     ForeignMac,    CipherMac,   0,    kMac,       NONE)                       \
    ROW(CALG_FEEDBACK_KDF_GR3411,            FeedbackKdf,   FeedbackKdf, 0,    0,          NONE)                       \
    ROW(CALG_FEEDBACK_KDF_2012_256,          FeedbackKdf,   FeedbackKdf, 0,    0,          NONE)                       \
    ROW(CALG_FEEDBACK_KDF_2012_512,          FeedbackKdf,   FeedbackKdf, 0,    0,          NONE)                       \
    ROW(CALG_SHA_224,                        ForeignDigest, Foreign,     224,  0,          NONE)                       \
    ROW(CALG_UEC_SPLIT_HASH,                 Gr3411,        Gr3411,      256,  0,          HASH)                       \
    ROW(CALG_UEC_GATHER_HASH,                Gr3411,        Gr3411,      256,  0,          HASH)                       \
    ROW(CALG_RSA_KEYX,                       Rsa,           None,        1024, 0,          NONE)                       \
    ROW(CALG_AGREED_KEY,                     AgreedKey,     None,        256,  0,          NONE)                       \
    ROW(CALG_ECDH,                           Ecdsa,         None,        512,  0,          EC)                         \
    ROW(CALG_DH_EL_SF,                       Gost2001,      None,        512,  0,          DH_EL_2001)                 \
    ROW(CALG_DH_EL_EPHEM,                    Gost2001,      None,        512,  kEphemeral, DH_EL_2001)                 \
    ROW(CALG_DH_GR3410_12_512_SF,            Gost2012_512,  None,        1024, 0,          DH_EL512)                   \
    ROW(CALG_DH_GR3410_12_512_EPHEM,         Gost2012_512,  None,        1024, kEphemeral, DH_EL512)                   \
    ROW(CALG_DH_GR3410_12_256_SF,            Gost2012_256,  None,        512,  0,          DH_EL_2012)                 \
    ROW(CALG_DH_GR3410_12_256_EPHEM,         Gost2012_256,  None,        512,  kEphemeral, DH_EL_2012)                 \
    ROW(CALG_ECDH_EPHEM,                     Ecdsa,         None,        512,  kEphemeral, EC)                         \
    ROW(CALG_UEC_MASTER,                     Uec,           None,        256,  0,          NONE)                       \
    ROW(CALG_UEC_MASTER_LOCAL,               Uec,           None,        256,  0,          NONE)
// clang-format on

// The descriptor of an identifier; an unknown one gets the empty descriptor (id 0, family None).
constexpr Descriptor Describe(ALG_ID id) {
#define ZT_ALG_CASE(name, family, area, bits, flags, kind) \
    case name:                                             \
        return Descriptor{name, Family::family, HashArea::area, bits, flags, CRYPT_PARAMS_KIND_##kind};
    switch (id) {
        ZT_ALGORITHM_TABLE(ZT_ALG_CASE)
    default:
        return Descriptor{};
    }
#undef ZT_ALG_CASE
}

// One field of an identifier's descriptor, each by a switch of its own: a switch that yields constants
// compiles to a look-up table, where one that yields whole records becomes a call and a jump.
#define ZT_ALG_FIELD(name, type, value) \
    constexpr type name(ALG_ID id) {    \
        switch (id) {                   \
            ZT_ALGORITHM_TABLE(value)   \
        default:                        \
            return type{};              \
        }                               \
    }
#define ZT_ALG_FAMILY(name, family, area, bits, flags, kind) \
    case name:                                               \
        return Family::family;
#define ZT_ALG_AREA(name, family, area, bits, flags, kind) \
    case name:                                             \
        return HashArea::area;
#define ZT_ALG_BITS(name, family, area, bits, flags, kind) \
    case name:                                             \
        return bits;
#define ZT_ALG_FLAGS(name, family, area, bits, flags, kind) \
    case name:                                              \
        return flags;
#define ZT_ALG_KIND(name, family, area, bits, flags, kind) \
    case name:                                             \
        return CRYPT_PARAMS_KIND_##kind;
ZT_ALG_FIELD(FamilyOf, Family, ZT_ALG_FAMILY)
ZT_ALG_FIELD(HashAreaOf, HashArea, ZT_ALG_AREA)
ZT_ALG_FIELD(BitsOf, DWORD, ZT_ALG_BITS)
ZT_ALG_FIELD(FlagsOf, uint8_t, ZT_ALG_FLAGS)
ZT_ALG_FIELD(ParamKindOf, DWORD, ZT_ALG_KIND)
#undef ZT_ALG_FIELD
#undef ZT_ALG_FAMILY
#undef ZT_ALG_AREA
#undef ZT_ALG_BITS
#undef ZT_ALG_FLAGS
#undef ZT_ALG_KIND

constexpr bool IsKnown(ALG_ID id) { return FamilyOf(id) != Family::None; }
constexpr bool IsMac(ALG_ID id) { return (FlagsOf(id) & kMac) != 0; }
constexpr bool IsHmac(ALG_ID id) { return (FlagsOf(id) & kHmac) != 0; }
constexpr bool IsExport(ALG_ID id) { return (FlagsOf(id) & kExport) != 0; }
constexpr bool IsEphemeral(ALG_ID id) { return (FlagsOf(id) & kEphemeral) != 0; }

// The class an object of the identifier belongs to: the identifier's own, but the agreed key is a session key.
constexpr DWORD ObjectClassOf(ALG_ID id) { return id == CALG_AGREED_KEY ? ALG_CLASS_DATA_ENCRYPT : GET_ALG_CLASS(id); }

// ---- Session keys --------------------------------------------------------------------------------------

// GOST 28147-89, Magma and Kuznyechik keys as such (not their export forms).
constexpr bool IsGostCipher(ALG_ID id) {
    const Family f = FamilyOf(id);
    return (f == Family::Gost28147 || f == Family::Magma || f == Family::Kuznyechik) && !IsExport(id);
}
// Magma and Kuznyechik keys (GOST R 34.12-2015).
constexpr bool IsGR3412(ALG_ID id) { return IsGostCipher(id) && FamilyOf(id) != Family::Gost28147; }
// The GOST 28147-89 key and its three export forms.
constexpr bool IsGost28147Key(ALG_ID id) { return FamilyOf(id) == Family::Gost28147; }
// The export keys that wrap with GOST 28147-89 (RFC 4357, plain, KDF), and those of KExp15.
constexpr bool IsGostExport(ALG_ID id) { return IsExport(id) && FamilyOf(id) == Family::Gost28147; }
constexpr bool IsKExp15(ALG_ID id) { return IsExport(id) && FamilyOf(id) != Family::Gost28147; }

// Keys that encrypt with the GOST modes: the ciphers and the two diversified forms that keep a cipher context.
constexpr bool IsGostEncryptionKey(ALG_ID id) {
    return IsGostCipher(id) || id == CALG_DIVERS_G28147 || id == CALG_DIVERS_KDF;
}
// The GOST secrets a key object may hold as such: GOST 28147-89 with its export forms, the 512-bit secret,
// Magma, Kuznyechik and every key of the vendor class (UEC masters).
constexpr bool IsGostSecret(ALG_ID id) {
    return IsGost28147Key(id) || FamilyOf(id) == Family::Symmetric512 || IsGR3412(id) ||
           GET_ALG_CLASS(id) == ALG_CLASS_VENDOR;
}
// The GOST keys a simple blob carries: the ciphers, the 512-bit secret and every key of the vendor class.
constexpr bool IsWrappableGostKey(ALG_ID id) {
    return IsGostCipher(id) || FamilyOf(id) == Family::Symmetric512 || GET_ALG_CLASS(id) == ALG_CLASS_VENDOR;
}

// The foreign session keys: the ciphers and the generic secret that has none.
constexpr bool IsForeignSessionKey(ALG_ID id) {
    switch (FamilyOf(id)) {
    case Family::Des:
    case Family::TripleDes:
    case Family::Rc2:
    case Family::Rc4:
    case Family::Aes:
    case Family::GenericSecret:
        return true;
    default:
        return false;
    }
}
// The foreign ciphers, block and stream.
constexpr bool IsForeignCipher(ALG_ID id) { return IsForeignSessionKey(id) && FamilyOf(id) != Family::GenericSecret; }
constexpr bool IsForeignBlockCipher(ALG_ID id) { return IsForeignCipher(id) && FamilyOf(id) != Family::Rc4; }
// The keys that wrap foreign keys: the foreign ciphers and the RSA exchange pair.
constexpr bool IsForeignWrapKey(ALG_ID id) { return IsForeignCipher(id) || id == CALG_RSA_KEYX; }
// DES and both triple DES.
constexpr bool IsDes(ALG_ID id) { return FamilyOf(id) == Family::Des || FamilyOf(id) == Family::TripleDes; }
constexpr bool IsAes(ALG_ID id) { return FamilyOf(id) == Family::Aes; }
// RC2 and RC4, whose key length is the caller's choice.
constexpr bool IsRc(ALG_ID id) { return FamilyOf(id) == Family::Rc2 || FamilyOf(id) == Family::Rc4; }

// ---- Hash objects --------------------------------------------------------------------------------------

// The HMACs over GOST R 34.11-94 and GOST R 34.11-2012.
constexpr bool IsGostHmac(ALG_ID id) {
    const HashArea area = HashAreaOf(id);
    return IsHmac(id) && (area == HashArea::Gr3411 || area == HashArea::Gr3411_2012);
}
// The GOST MACs computed in a cipher context: GOST 28147-89 imitation and the GOST R 34.13-2015 MACs.
constexpr bool IsGostCipherMac(ALG_ID id) { return FamilyOf(id) == Family::GostMac; }
// GOST R 34.11-2012 objects by their digest's length (the digest, its HMACs).
constexpr bool IsStreebog256(ALG_ID id) { return HashAreaOf(id) == HashArea::Gr3411_2012 && BitsOf(id) == 256; }
constexpr bool IsStreebog512(ALG_ID id) { return HashAreaOf(id) == HashArea::Gr3411_2012 && BitsOf(id) == 512; }
// The foreign digests OpenSSL computes, the SSL3 SHA-MD5 value among them.
constexpr bool IsForeignDigest(ALG_ID id) { return FamilyOf(id) == Family::ForeignDigest; }
constexpr bool IsTlsPrf(ALG_ID id) { return FamilyOf(id) == Family::TlsPrf; }
constexpr bool IsTlsKeyBlock(ALG_ID id) { return FamilyOf(id) == Family::TlsKeyBlock; }
// Objects whose value is as long as the caller asks: the TLS PRFs, PBKDF2 and the feedback KDFs.
constexpr bool IsOutputOnly(ALG_ID id) {
    const HashArea area = HashAreaOf(id);
    return IsTlsPrf(id) || area == HashArea::Pbkdf2 || area == HashArea::FeedbackKdf;
}

// ---- Key pairs -----------------------------------------------------------------------------------------

constexpr bool IsRsa(ALG_ID id) { return FamilyOf(id) == Family::Rsa; }
// ECDSA and ECDH pairs, the ephemeral ECDH pair among them.
constexpr bool IsEcdsa(ALG_ID id) { return FamilyOf(id) == Family::Ecdsa; }
// The GOST R 34.10 pairs: signature, exchange and ephemeral, of 2001 and of 2012.
constexpr bool IsGostPair(ALG_ID id) {
    const Family f = FamilyOf(id);
    return f == Family::Gost2001 || f == Family::Gost2012_256 || f == Family::Gost2012_512;
}
// ECDSA and the static ECDH pair: the keys that sign by ECDSA.
constexpr bool IsStaticEcdsa(ALG_ID id) { return IsEcdsa(id) && !IsEphemeral(id); }
// The pairs on elliptic curves: the GOST ones and ECDSA/ECDH.
constexpr bool IsCurvePair(ALG_ID id) { return IsGostPair(id) || IsEcdsa(id); }
// The GOST pairs that are kept: signature and static exchange pairs.
constexpr bool IsStaticGostPair(ALG_ID id) { return IsGostPair(id) && !IsEphemeral(id); }
constexpr bool IsGost2001(ALG_ID id) { return FamilyOf(id) == Family::Gost2001; }
constexpr bool IsGostSignatureKey(ALG_ID id) { return IsGostPair(id) && GET_ALG_CLASS(id) == ALG_CLASS_SIGNATURE; }
constexpr bool IsGostExchangeKey(ALG_ID id) { return IsGostPair(id) && GET_ALG_CLASS(id) == ALG_CLASS_KEY_EXCHANGE; }

// The signature identifier of a pair's family, whose parameters its exchange and ephemeral pairs share;
// 0 for an identifier that is no pair.
constexpr ALG_ID SignatureOf(ALG_ID id) {
    switch (FamilyOf(id)) {
    case Family::Gost2001:
        return CALG_GR3410EL;
    case Family::Gost2012_256:
        return CALG_GR3410EL_12_256;
    case Family::Gost2012_512:
        return CALG_GR3410EL_12_512;
    case Family::Ecdsa:
        return CALG_ECDSA;
    case Family::Rsa:
        return CALG_RSA_SIGN;
    default:
        return 0;
    }
}

}  // namespace zt::alg
