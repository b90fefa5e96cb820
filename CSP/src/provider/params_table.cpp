// The built-in table of parameter sets: every known set with its kind and flags, in the order in which
// the store lists them. S-boxes of the published sets are written as their rows K1..K8 (RFC 4357,
// RFC 7836); the others in packed form. Curve rows take their values from the curve table, so rows that
// name one curve share its values.
#include <cstring>

#include <gost/streebog.h>
#include <math/curve.h>
#include <random/selftests.h>
#include <winapi/crypt.h>

#include "provider/params.h"

namespace {

// Dotted OID text as a template argument, so that every row naming an OID shares one record.
template <size_t L>
struct OidText {
    char text[L] = {};
    consteval OidText(const char (&s)[L]) {
        for (size_t i = 0; i < L; ++i) text[i] = s[i];
    }
    consteval DWORD Arcs() const {
        DWORD n = 1;
        for (size_t i = 0; i + 1 < L; ++i) n += text[i] == '.' ? 1 : 0;
        return n;
    }
};

template <DWORD N>
struct OidRecord {
    DWORD count;
    DWORD arcs[N];
};

template <OidText T>
struct OidOf {
    static constexpr OidRecord<T.Arcs()> record = [] {
        OidRecord<T.Arcs()> r{T.Arcs(), {}};
        DWORD arc = 0;
        for (const char c : T.text) {
            if (c == '.' || c == '\0')
                ++arc;
            else
                r.arcs[arc] = r.arcs[arc] * 10 + static_cast<DWORD>(c - '0');
        }
        return r;
    }();
};

template <OidText T>
const KV_OID *Oid() {
    static_assert(sizeof(OidOf<T>::record) == sizeof(DWORD) * (1 + T.Arcs()), "an OID is its count and its arcs");
    return reinterpret_cast<const KV_OID *>(&OidOf<T>::record);
}

// A packed S-box: byte 4x + k holds K(2k+1)[x] in its high half and K(2k+2)[x] in its low half.
struct PackedSBox {
    BYTE bytes[64] = {};
};

consteval BYTE Nibble(char c) {
    if (c >= '0' && c <= '9') return static_cast<BYTE>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<BYTE>(c - 'a' + 10);
    throw "not a hexadecimal digit";
}

// From the rows K1..K8 as printed: digit x of Ki is the output of Ki for input x.
consteval PackedSBox FromRows(const char (&k1)[17], const char (&k2)[17], const char (&k3)[17], const char (&k4)[17],
                              const char (&k5)[17], const char (&k6)[17], const char (&k7)[17], const char (&k8)[17]) {
    const char *rows[8] = {k1, k2, k3, k4, k5, k6, k7, k8};
    PackedSBox s;
    for (int x = 0; x < 16; ++x)
        for (int k = 0; k < 4; ++k)
            s.bytes[4 * x + k] = static_cast<BYTE>(Nibble(rows[2 * k][x]) << 4 | Nibble(rows[2 * k + 1][x]));
    return s;
}

// From the packed bytes in stored order.
consteval PackedSBox FromPacked(const char (&hex)[129]) {
    PackedSBox s;
    for (int i = 0; i < 64; ++i) s.bytes[i] = static_cast<BYTE>(Nibble(hex[2 * i]) << 4 | Nibble(hex[2 * i + 1]));
    return s;
}

// RFC 4357 section 11.2 and RFC 5831 section 7 (hash), RFC 4357 section 11.1 (cipher), RFC 7836 Appendix C.
constexpr PackedSBox kHashTest =
    FromRows("4a92d80e6b1c7f53", "eb4c6dfa23810759", "581da342efc7609b", "7da1089fe46cb253", "6c715fd84a9e03b2",
             "4ba0721d36859cfe", "db413f590ae7682c", "1fd057a4923e6b8c");
constexpr PackedSBox kHashKorvel =
    FromRows("a4568137dce092bf", "5f402db91763cea8", "7fce94103b526a8d", "4a7c0f28e165db93", "764b9c2a180efd35",
             "7624d9f0a15b8ec3", "de41705a3c8f629b", "13a95b4f867ed02c");
constexpr PackedSBox kCipherTest =
    FromRows("42f59108e3bcd7a6", "c9fe813a274d60b5", "d8ec739a15246f0b", "e9b25f710dc6a438", "3e59680dab7c21f4",
             "8f6b19c5d37a0e24", "9bc0367548ef1a2d", "c652b09d3e7af418");
constexpr PackedSBox kCipherA =
    FromRows("96328b17a4efc0d5", "37e98af0526cb4d1", "e462b3d8cf5a0719", "e7acd13902b4f856", "b5198df0e423c7a6",
             "3adc120b75948fe6", "1d297a608c45f3be", "baf50ce8623917d4");
constexpr PackedSBox kCipherB =
    FromRows("84b135092eacd67f", "012a4d5c973fb86e", "ec0a92db758f3614", "750db6123acf4e98", "27cf95ab140d68e3",
             "83264debc17fa095", "52ab91c374d06f8e", "04be8371a296fd5c");
constexpr PackedSBox kCipherC =
    FromRows("1bc29d0f458ea763", "017db4528efc9a63", "825049fa37cd6e1b", "36015da8b297efc4", "8db0451293ce6fa7",
             "c9b18e247365a0fd", "a968de20f35b41c7", "7405a2fec61bd938");
constexpr PackedSBox kCipherD =
    FromRows("fc2a645079ed1b83", "b634cfe27d805a91", "1cb0fe65ad489372", "15eca70d62b493f8", "0c89d2ab73654ef1",
             "80f325eb1a47c9d6", "306f1e92d8c4ba57", "1a68fb04c3597d2e");
constexpr PackedSBox kParamZ = FromRows("c462a5b9e8d703f1", "68239a5c1e47bd0f", "b3582fade174c960", "c821d4f670a53e9b",
                                        "7f5a816d093eb42c", "5df692cab78143e0", "8e25691cf4b0da37", "17ed05834fa69cb2");

constexpr PackedSBox kHash2 = FromPacked(
    "6057321e4b1303390539b8c5c1c42ca62d4bcd4088e860545c6c79b2faae5e91762194daaf95478bb282fb6ce3bd15e397f6da7814daa60dde"
    "7f"
    "e12f39008ff7");
constexpr PackedSBox kHash3 = FromPacked(
    "89cca46b658768d023f45909d2bdfa5438718e8e5d26061f77982fa5f1a2ece8cfd543f1460e32cabb4b9042141a77bca033d176ec50b5239e"
    "69"
    "1d370aefcb9d");
constexpr PackedSBox kHash4 = FromPacked(
    "3135dbad8a2313deeb898737bf54fef8997160b17400e996f06e2405c3cd422048f8b1c2acb6a56bd59b788307af5f796e4a3c4c16eccd142d"
    "d7"
    "0aef5212965a");
constexpr PackedSBox kCipher5 = FromPacked(
    "a348c8fce15c9de9229b8f9af9c2bac6bf0a64b04ce6ac0eddf5f63b186e17475e8fe35467bd05639527202870304ba2caa459813479de7586"
    "d1"
    "31dd0b13721f");
constexpr PackedSBox kCipher7 = FromPacked(
    "b17a09474735e20e8e1f6beca997bc1d9b2e9059734b34b40fd385883cf9463f1082c3ca65a8ff2224c1ad96f66c5870ed50d1635a0477abc8"
    "b6"
    "1ed5d2ed2af1");
constexpr PackedSBox kCipher13 = FromPacked(
    "ccfbc2fc42b724da64d3ea192b8c3d66ae5940be736ebf05990093edb09d0890eda6d9ab86356c5ff11fa63258ea51240ac215c715718e78df"
    "28"
    "f78137447b43");
constexpr PackedSBox kCipher14 = FromPacked(
    "a396b4e625723e0a6b54dc8f4c0b0314c0e32f735fd87aa8b287e155f8a19660e91c85dd8dba522ed62fa74711f0189104694d323e45f0fb97"
    "3e"
    "cbcc7acd69b9");
constexpr PackedSBox kCipher15 = FromPacked(
    "ed7c59d96b5097f12f9871bc46252c6bcc83a28614cd3d15b31a40c2f9bee80da2e71b308534b39e97d686e75aabff530841c42831f20aaade"
    "69"
    "d57f700f6e44");
constexpr PackedSBox kCipher16 = FromPacked(
    "a9b042e78372c669c19e082a46cb35f168e5935cfa4d5f1f1538aaa05eaaeccdeff1777827d42486dc071143bb5c8ed50263fd323d1fd00490"
    "26"
    "699b7489bbbe");
constexpr PackedSBox kCipher17 = FromPacked(
    "eb4f71328789ddb4ce7d979f45c40e4c212a222bf638a0ce5c53597d19acca80a897bf5563eb1bf39f06e4aab0b133110d6e66663a128cd8d4"
    "d5"
    "f50772f048e9");

// The start vector of every hash set.
constexpr BYTE kZeroStartVector[32] = {};

// The matrix of Kuznyechik's linear map L (sixteen steps of R), column c the image of the unit vector e_c.
struct LMatrix {
    BYTE bytes[256] = {};
};

consteval BYTE GfMul(BYTE a, BYTE b) {
    BYTE r = 0;
    for (; b != 0; b >>= 1) {
        if (b & 1) r ^= a;
        a = static_cast<BYTE>((a << 1) ^ ((a & 0x80) ? 0xC3 : 0));
    }
    return r;
}

consteval LMatrix KuznyechikL() {
    constexpr BYTE l[16] = {148, 32, 133, 16, 194, 192, 1, 251, 1, 192, 194, 16, 133, 32, 148, 1};
    LMatrix m;
    for (int c = 0; c < 16; ++c) {
        BYTE e[16] = {};
        e[c] = 1;
        for (int round = 0; round < 16; ++round) {
            BYTE x = 0;
            for (int i = 0; i < 16; ++i) x ^= GfMul(e[i], l[i]);
            for (int i = 15; i > 0; --i) e[i] = e[i - 1];
            e[0] = x;
        }
        for (int r = 0; r < 16; ++r) m.bytes[16 * r + c] = e[r];
    }
    return m;
}

constexpr LMatrix kKuznyechikL = KuznyechikL();

// Hexadecimal text as bytes in text order.
template <size_t N>
struct Bytes {
    BYTE bytes[N] = {};
};

template <size_t L>
consteval Bytes<(L - 1) / 2> FromHex(const char (&hex)[L]) {
    Bytes<(L - 1) / 2> out;
    for (size_t i = 0; i < (L - 1) / 2; ++i)
        out.bytes[i] = static_cast<BYTE>(Nibble(hex[2 * i]) << 4 | Nibble(hex[2 * i + 1]));
    return out;
}

// Known answers of the hash self-tests: the digests of the messages "This is message, length=32 bytes" and
// "Suppose the original message has length = 50 bytes" under each marked hash set. Those of the test set
// 1.2.643.2.2.30.0 are the examples published with GOST R 34.11-94; the others were computed with OpenSSL's
// GOST provider (md_gost94, md_gost12_256, md_gost12_512).
constexpr Bytes<32> kHashTestDigests[2] = {FromHex("b1c466d37519b82e8319819ff32595e047a28cb6f83eff1c6916a815a637fffa"),
                                           FromHex("471aba57a60a770d3a76130635c1fbea4ef14de51f78b4ae57dd893b62f55208")};
constexpr Bytes<32> kHashKorvelDigests[2] = {
    FromHex("2cefc2f7b7bdc514e18ea57fa74ff357e7fa17d652c75f69cb1be7893ede48eb"),
    FromHex("c3730c5cbccacf915ac292676f21e8bd4ef75331d9405e5f1a61dc3130a65011")};
constexpr Bytes<32> kStreebog256Digests[2] = {
    FromHex("6fa8592b1cd28ca72d87e7d413d8b3de31077098bed3818d98f6f79bac5cc645"),
    FromHex("a3ed85322e1a1479b605a752b1d487fd138863aa1ea67a91e157aa53fce796f3")};
constexpr Bytes<64> kStreebog512Digests[2] = {
    FromHex("eeb2c35b760457d290022fc060e29500122ccdbd73b834ec04048d6de75e942f"
            "c52df86fa0ddddfce882b8dbda573ffba0232903c4c057b76624962809c184bf"),
    FromHex("275557a47dcfcb8235ff029b74837f0441efe41aed12c207313e83b27abd1e6a"
            "9d892713bc30a16bf947d46a59bbbb3a33ee33385391c73675e7d0c360213540")};

constexpr DWORD kModeCounter = 3;
constexpr DWORD kModeCfb = 4;

KV_PARAM_VALUE Value(const void *data, size_t length) {
    return {static_cast<DWORD>(length), static_cast<const BYTE *>(data)};
}

template <OidText T>
OID_PARAMS_ROW Hash(DWORD flags, const PackedSBox &sbox) {
    OID_PARAMS_ROW row{};
    row.oid = Oid<T>();
    row.kind = CRYPT_PARAMS_KIND_HASH;
    row.flags = flags;
    row.table = Value(sbox.bytes, sizeof sbox.bytes);
    row.startVector = Value(kZeroStartVector, sizeof kZeroStartVector);
    return row;
}

template <OidText T>
OID_PARAMS_ROW Cipher(DWORD kind, DWORD flags, const PackedSBox &sbox, DWORD keyMeshing = 1, DWORD mode = kModeCfb,
                      ALG_ID algId = CALG_PRO_EXPORT) {
    OID_PARAMS_ROW row{};
    row.oid = Oid<T>();
    row.kind = kind;
    row.flags = flags;
    row.table = Value(sbox.bytes, sizeof sbox.bytes);
    row.keyMeshing = keyMeshing;
    row.cipherMode = mode;
    row.algId = algId;
    return row;
}

// A curve row: the values of the curve table's first entry under the named curve's OID.
template <OidText T>
OID_PARAMS_ROW Curve(DWORD kind, DWORD flags, const char *sameCurveAs = T.text) {
    OID_PARAMS_ROW row{};
    for (const EllipticCurveParamsEntry &entry : EllipticCurvesParams) {
        if (std::strcmp(entry.oidText, sameCurveAs) == 0) {
            row = entry.params;
            break;
        }
    }
    row.oid = Oid<T>();
    row.kind = kind;
    row.flags = flags;
    return row;
}

// A marked row with the two values its self-tests compare with: a hash set's digests of the two test messages,
// a signature set's test signature and test public key. Each value is a byte array or a Bytes record.
template <class TestValue>
OID_PARAMS_ROW WithSelfTest(OID_PARAMS_ROW row, const TestValue (&values)[2]) {
    static_assert(sizeof(TestValue) % 32 == 0, "a test value is a whole digest, signature or point");
    row.selfTest[0] = Value(&values[0], sizeof(TestValue));
    row.selfTest[1] = Value(&values[1], sizeof(TestValue));
    return row;
}

// A row of the GOST R 34.11-2012 and GOST R 34.12-2015 kinds: its table, if any, and for the ciphers
// their mode without key meshing.
template <OidText T>
OID_PARAMS_ROW Tables(DWORD kind, DWORD flags, KV_PARAM_VALUE table = {}) {
    OID_PARAMS_ROW row{};
    row.oid = Oid<T>();
    row.kind = kind;
    row.flags = flags;
    row.table = table;
    if (kind == CRYPT_PARAMS_KIND_KUZNYECHIK || kind == CRYPT_PARAMS_KIND_MAGMA) row.cipherMode = kModeCfb;
    return row;
}

// The fourteen cipher sets of kinds 31 and 50, in table order.
template <DWORD Kind>
struct CipherSets {
    static OID_PARAMS_ROW Row(int i, DWORD flags) {
        switch (i) {
        case 0:
            return Cipher<"1.2.643.2.2.31.1">(Kind, flags, kCipherA);
        case 1:
            return Cipher<"1.2.643.2.2.31.2">(Kind, flags, kCipherB);
        case 2:
            return Cipher<"1.2.643.2.2.31.3">(Kind, flags, kCipherC);
        case 3:
            return Cipher<"1.2.643.2.2.31.4">(Kind, flags, kCipherD);
        case 4:
            return Cipher<"1.2.643.2.2.31.5">(Kind, flags, kCipher5);
        case 5:
            return Cipher<"1.2.643.2.2.31.7">(Kind, flags, kCipher7);
        case 6:
            return Cipher<"1.2.643.2.2.31.6">(Kind, flags, kHashTest);
        case 7:
            return Cipher<"1.2.643.7.1.2.5.1.1">(Kind, flags, kParamZ);
        case 8:
            return Cipher<"1.2.643.2.2.31.12">(Kind, flags, kParamZ);
        case 9:
            return Cipher<"1.2.643.2.2.31.13">(Kind, flags, kCipher13);
        case 10:
            return Cipher<"1.2.643.2.2.31.14">(Kind, flags, kCipher14);
        case 11:
            return Cipher<"1.2.643.2.2.31.15">(Kind, flags, kCipher15);
        case 12:
            return Cipher<"1.2.643.2.2.31.16">(Kind, flags, kCipher16);
        default:
            return Cipher<"1.2.643.2.2.31.17">(Kind, flags, kCipher17);
        }
    }
};

constexpr DWORD kHidden = CRYPT_PARAMS_FLAG_HIDDEN;
constexpr DWORD kDefault = CRYPT_PARAMS_FLAG_DEFAULT;
constexpr DWORD kSelfTest = CRYPT_PARAMS_FLAG_SELF_TEST;
constexpr DWORD kSignSelfTest = CRYPT_PARAMS_FLAG_SIGN_SELF_TEST;

using C31 = CipherSets<CRYPT_PARAMS_KIND_CIPHER>;
using C50 = CipherSets<CRYPT_PARAMS_KIND_CIPHER_2012>;

}  // namespace

extern "C" const OID_PARAMS_ROW mOID_Params[] = {
    // GOST R 34.11-94 hash.
    WithSelfTest(Hash<"1.2.643.2.2.30.0">(kHidden | kSelfTest, kHashTest), kHashTestDigests),
    WithSelfTest(Hash<"1.2.643.2.2.30.1">(kDefault | kSignSelfTest | kSelfTest, kHashKorvel), kHashKorvelDigests),
    Hash<"1.2.643.2.2.30.2">(kHidden, kHash2),
    Hash<"1.2.643.2.2.30.3">(kHidden, kHash3),
    Hash<"1.2.643.2.2.30.4">(kHidden, kHash4),
    // GOST 28147-89.
    Cipher<"1.2.643.2.2.31.0">(CRYPT_PARAMS_KIND_CIPHER, kHidden | kSelfTest, kCipherTest, 0, kModeCounter,
                               CALG_SIMPLE_EXPORT),
    C31::Row(0, kDefault | kSignSelfTest),
    C31::Row(1, 0),
    C31::Row(2, 0),
    C31::Row(3, 0),
    C31::Row(4, 0),
    C31::Row(5, 0),
    C31::Row(6, 0),
    C31::Row(7, 0),
    C31::Row(8, 0),
    C31::Row(9, 0),
    C31::Row(10, 0),
    C31::Row(11, 0),
    C31::Row(12, 0),
    C31::Row(13, 0),
    // GOST 28147-89 with the 2012 algorithms.
    C50::Row(0, 0),
    C50::Row(1, 0),
    C50::Row(2, 0),
    C50::Row(3, 0),
    C50::Row(4, 0),
    C50::Row(5, 0),
    C50::Row(6, 0),
    C50::Row(7, kDefault | kSignSelfTest),
    C50::Row(8, 0),
    C50::Row(9, 0),
    C50::Row(10, 0),
    C50::Row(11, 0),
    C50::Row(12, 0),
    C50::Row(13, 0),
    // GOST R 34.10-2001 signature.
    Curve<"1.2.643.2.2.35.0">(CRYPT_PARAMS_KIND_SIGN_EL_2001, kHidden),
    WithSelfTest(Curve<"1.2.643.2.2.35.1">(CRYPT_PARAMS_KIND_SIGN_EL_2001, 0xF), SelfTestSignValues2001A),
    WithSelfTest(Curve<"1.2.643.2.2.35.2">(CRYPT_PARAMS_KIND_SIGN_EL_2001, kSelfTest), SelfTestSignValues2001B),
    WithSelfTest(Curve<"1.2.643.2.2.35.3">(CRYPT_PARAMS_KIND_SIGN_EL_2001, kSelfTest), SelfTestSignValues2001C),
    Curve<"1.2.643.2.2.36.0">(CRYPT_PARAMS_KIND_SIGN_EL_2001, 0),
    Curve<"1.2.643.2.2.36.1">(CRYPT_PARAMS_KIND_SIGN_EL_2001, 0),
    // GOST R 34.10-2001 key agreement.
    Curve<"1.2.643.2.2.36.0">(CRYPT_PARAMS_KIND_DH_EL_2001, kDefault | kSignSelfTest),
    Curve<"1.2.643.2.2.36.1">(CRYPT_PARAMS_KIND_DH_EL_2001, 0),
    Curve<"1.2.643.2.2.35.1">(CRYPT_PARAMS_KIND_DH_EL_2001, 0),
    Curve<"1.2.643.2.2.35.2">(CRYPT_PARAMS_KIND_DH_EL_2001, 0),
    Curve<"1.2.643.2.2.35.3">(CRYPT_PARAMS_KIND_DH_EL_2001, 0),
    // GOST R 34.10-2012 256-bit signature.
    Curve<"1.2.643.2.2.35.0">(CRYPT_PARAMS_KIND_SIGN_EL_2012, kHidden),
    Curve<"1.2.643.2.2.35.1">(CRYPT_PARAMS_KIND_SIGN_EL_2012, 0xE),
    Curve<"1.2.643.2.2.35.2">(CRYPT_PARAMS_KIND_SIGN_EL_2012, 0),
    Curve<"1.2.643.2.2.35.3">(CRYPT_PARAMS_KIND_SIGN_EL_2012, 0),
    Curve<"1.2.643.2.2.36.0">(CRYPT_PARAMS_KIND_SIGN_EL_2012, 0),
    Curve<"1.2.643.2.2.36.1">(CRYPT_PARAMS_KIND_SIGN_EL_2012, 0),
    Curve<"1.2.643.7.1.2.1.1.0">(CRYPT_PARAMS_KIND_SIGN_EL_2012, kHidden),
    WithSelfTest(Curve<"1.2.643.7.1.2.1.1.1">(CRYPT_PARAMS_KIND_SIGN_EL_2012, kSelfTest), SelfTestSignValues256A),
    Curve<"1.2.643.7.1.2.1.1.2">(CRYPT_PARAMS_KIND_SIGN_EL_2012, 0, "1.2.643.2.2.35.1"),
    Curve<"1.2.643.7.1.2.1.1.3">(CRYPT_PARAMS_KIND_SIGN_EL_2012, 0, "1.2.643.2.2.35.2"),
    Curve<"1.2.643.7.1.2.1.1.4">(CRYPT_PARAMS_KIND_SIGN_EL_2012, 0, "1.2.643.2.2.35.3"),
    // GOST R 34.10-2012 256-bit key agreement.
    Curve<"1.2.643.2.2.36.0">(CRYPT_PARAMS_KIND_DH_EL_2012, kDefault | kSignSelfTest),
    Curve<"1.2.643.2.2.36.1">(CRYPT_PARAMS_KIND_DH_EL_2012, 0),
    Curve<"1.2.643.7.1.2.1.1.0">(CRYPT_PARAMS_KIND_DH_EL_2012, kHidden),
    Curve<"1.2.643.7.1.2.1.1.1">(CRYPT_PARAMS_KIND_DH_EL_2012, 0),
    Curve<"1.2.643.7.1.2.1.1.2">(CRYPT_PARAMS_KIND_DH_EL_2012, 0, "1.2.643.2.2.35.1"),
    Curve<"1.2.643.7.1.2.1.1.3">(CRYPT_PARAMS_KIND_DH_EL_2012, 0, "1.2.643.2.2.35.2"),
    Curve<"1.2.643.7.1.2.1.1.4">(CRYPT_PARAMS_KIND_DH_EL_2012, 0, "1.2.643.2.2.35.3"),
    Curve<"1.2.643.2.2.35.1">(CRYPT_PARAMS_KIND_DH_EL_2012, 0),
    Curve<"1.2.643.2.2.35.2">(CRYPT_PARAMS_KIND_DH_EL_2012, 0),
    Curve<"1.2.643.2.2.35.3">(CRYPT_PARAMS_KIND_DH_EL_2012, 0),
    // GOST R 34.10-2012 512-bit signature and key agreement.
    Curve<"1.2.643.7.1.2.1.2.0">(CRYPT_PARAMS_KIND_SIGN_EL512, kHidden),
    WithSelfTest(Curve<"1.2.643.7.1.2.1.2.1">(CRYPT_PARAMS_KIND_SIGN_EL512, 0xF), SelfTestSignValues512A),
    WithSelfTest(Curve<"1.2.643.7.1.2.1.2.2">(CRYPT_PARAMS_KIND_SIGN_EL512, kSelfTest), SelfTestSignValues512B),
    WithSelfTest(Curve<"1.2.643.7.1.2.1.2.3">(CRYPT_PARAMS_KIND_SIGN_EL512, kSelfTest), SelfTestSignValues512C),
    Curve<"1.2.643.7.1.2.1.2.0">(CRYPT_PARAMS_KIND_DH_EL512, kHidden),
    Curve<"1.2.643.7.1.2.1.2.1">(CRYPT_PARAMS_KIND_DH_EL512, kDefault | kSignSelfTest),
    Curve<"1.2.643.7.1.2.1.2.2">(CRYPT_PARAMS_KIND_DH_EL512, 0),
    Curve<"1.2.643.7.1.2.1.2.3">(CRYPT_PARAMS_KIND_DH_EL512, 0),
    // GOST R 34.11-2012 and GOST R 34.12-2015 tables.
    WithSelfTest(Tables<"1.2.643.7.1.1.2.3">(CRYPT_PARAMS_KIND_HASH_2012_512, kHidden | kDefault | kSelfTest),
                 kStreebog512Digests),
    WithSelfTest(Tables<"1.2.643.7.1.1.2.2">(CRYPT_PARAMS_KIND_HASH_2012_256, kHidden | kDefault | kSelfTest,
                                             Value(StreebogMatrixA, sizeof StreebogMatrixA)),
                 kStreebog256Digests),
    Tables<"1.2.643.7.1.1.5.2">(CRYPT_PARAMS_KIND_KUZNYECHIK, kDefault | kSelfTest,
                                Value(kKuznyechikL.bytes, sizeof kKuznyechikL.bytes)),
    Tables<"1.2.643.7.1.1.5.1">(CRYPT_PARAMS_KIND_MAGMA, kDefault | kSelfTest,
                                Value(kParamZ.bytes, sizeof kParamZ.bytes)),
    // NIST and SEC curves.
    Curve<"1.2.840.10045.3.1.1">(CRYPT_PARAMS_KIND_EC, 0),
    Curve<"1.3.132.0.33">(CRYPT_PARAMS_KIND_EC, 0),
    Curve<"1.2.840.10045.3.1.7">(CRYPT_PARAMS_KIND_EC, kDefault | kSignSelfTest),
    Curve<"1.3.132.0.34">(CRYPT_PARAMS_KIND_EC, 0),
    {},
};
