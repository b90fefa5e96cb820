// GOST syntax through the class codecs: fixed-size strings, the encrypted key, blob and cipher
// parameters, public-key parameters, the hash-state blob, and the NULL-or-parameters choices of the
// GOST algorithms, on hand-built octets and on the parts of real GOST certificates and CMS messages.
#include "asn1data/gostparams.h"
#include "asn1data/gostsyntax.h"
#include "class_test_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <type_traits>

namespace gostsyntax_test {

using namespace asn1data;

namespace {

// An element with its tag, in definite form.
Octets tlv(ASN1OCTET tag, const Octets &body) {
    Octets out{tag};
    size_t n = body.size();
    if (n < 0x80) {
        out.push_back(static_cast<ASN1OCTET>(n));
    } else if (n < 0x100) {
        out.insert(out.end(), {0x81, static_cast<ASN1OCTET>(n)});
    } else {
        out.insert(out.end(), {0x82, static_cast<ASN1OCTET>(n >> 8), static_cast<ASN1OCTET>(n)});
    }
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

Octets cat(std::initializer_list<Octets> parts) {
    Octets out;
    for (const Octets &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

Octets filled(size_t n, ASN1OCTET first = 1) {
    Octets out(n);
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<ASN1OCTET>(first + i);
    return out;
}

const Octets kKeyParamSet = FromHex("06 07 2A 85 03 02 02 23 01");  // GOST R 34.10-2001 Korvel-A
const Octets kHashParamSet = FromHex("06 07 2A 85 03 02 02 1E 01");  // GOST R 34.11-94 Korvel
const Octets kCipherParamSet = FromHex("06 07 2A 85 03 02 02 1F 01");  // GOST 28147-89 Korvel-A

// Encodes a static string of `count` units and decodes the same count from its encoding; `encoded`
// and `decoded` are the statuses expected (0: success, and the value comes back unchanged).
template <class C, class T>
void checkStaticString(unsigned count, int encoded, int decoded, bool bits = false) {
    SCOPED_TRACE(count);
    const char *path = bits ? "pvalue->numbits" : "pvalue->numocts";
    size_t octets = bits ? (count + 7) / 8 : count;
    T value{};
    Octets data = filled(octets);
    if (octets <= sizeof value.data) {
        std::copy(data.begin(), data.end(), value.data);
    }
    if constexpr (requires { value.numbits; })
        value.numbits = count;
    else
        value.numocts = count;
    Octets der = bits ? tlv(0x03, cat({{static_cast<ASN1OCTET>(octets * 8 - count)}, data})) : tlv(0x04, data);
    if (octets <= sizeof value.data || encoded != 0) {
        Octets out;
        Failure f{};
        int len = encode<C>(value, &out, &f);
        if (encoded == 0) {
            EXPECT_GT(len, 0);
            EXPECT_EQ(out, der);
        } else {
            EXPECT_EQ(len, encoded);
            EXPECT_EQ(f.path, path);
            EXPECT_EQ(f.value, count);
        }
    }
    ASN1BERDecodeBuffer in(der.data(), der.size());
    T back{};
    Failure f{};
    EXPECT_EQ(decode<C>(in, back, &f), decoded);
    if (decoded == 0) {
        EXPECT_EQ(Octets(back.data, back.data + octets), data);
    } else if (decoded == ASN1_ERR_CONSTRAINT) {
        EXPECT_EQ(f.path, path);
    }
}

TEST(GostSyntax, StaticStringSizes) {
    const int bad = ASN1_ERR_CONSTRAINT, overlong = ASN1_ERR_STRING_OVERFLOW;
    for (unsigned n : {32u, 64u}) checkStaticString<ASN1C_Gost28147_89_Key, ASN1T_Gost28147_89_Key>(n, 0, 0);
    for (unsigned n : {16u, 48u}) checkStaticString<ASN1C_Gost28147_89_Key, ASN1T_Gost28147_89_Key>(n, bad, bad);
    checkStaticString<ASN1C_Gost28147_89_Key, ASN1T_Gost28147_89_Key>(65, bad, overlong);
    for (unsigned n : {1u, 2u, 3u, 4u}) checkStaticString<ASN1C_Gost28147_89_MAC, ASN1T_Gost28147_89_MAC>(n, 0, 0);
    checkStaticString<ASN1C_Gost28147_89_MAC, ASN1T_Gost28147_89_MAC>(0, bad, bad);
    checkStaticString<ASN1C_Gost28147_89_MAC, ASN1T_Gost28147_89_MAC>(5, bad, overlong);
    checkStaticString<ASN1C_Gost28147_89_UZ, ASN1T_Gost28147_89_UZ>(64, 0, 0);
    checkStaticString<ASN1C_Gost28147_89_UZ, ASN1T_Gost28147_89_UZ>(63, bad, bad);
    checkStaticString<ASN1C_Gost28147_89_IV, ASN1T_Gost28147_89_IV>(8, 0, 0);
    checkStaticString<ASN1C_Gost28147_89_IV, ASN1T_Gost28147_89_IV>(9, bad, overlong);
    for (unsigned n : {64u, 128u}) checkStaticString<ASN1C_GostR3410_PublicKey, ASN1T_GostR3410_PublicKey>(n, 0, 0);
    checkStaticString<ASN1C_GostR3410_PublicKey, ASN1T_GostR3410_PublicKey>(96, bad, bad);
    checkStaticString<ASN1C_GostR3410_2001_PublicKey, ASN1T_GostR3410_2001_PublicKey>(64, 0, 0);
    checkStaticString<ASN1C_GostR3410_2012_256_PublicKey, ASN1T_GostR3410_2012_256_PublicKey>(63, bad, bad);
    checkStaticString<ASN1C_GostR3410_2012_512_PublicKey, ASN1T_GostR3410_2012_512_PublicKey>(128, 0, 0);
    checkStaticString<ASN1C_GostR3410_2012_512_PublicKey, ASN1T_GostR3410_2012_512_PublicKey>(64, bad, bad);
    using Sig = ASN1T_GostR3410_2001_CertificateSignature;
    for (unsigned n : {256u, 512u}) checkStaticString<ASN1C_GostR3410_2001_CertificateSignature, Sig>(n, 0, 0, true);
    checkStaticString<ASN1C_GostR3410_2001_CertificateSignature, Sig>(255, bad, bad, true);
    checkStaticString<ASN1C_GostR3410_2001_CertificateSignature, Sig>(513, bad, overlong, true);
    for (unsigned n : {31u, 33u})
        checkStaticString<ASN1C_GostR3411_2012_256_Digest, ASN1T_GostR3411_2012_256_Digest>(n, bad,
                                                                                            n < 32 ? bad : overlong);
    checkStaticString<ASN1C_GostR3411_2012_512_Digest, ASN1T_GostR3411_2012_512_Digest>(64, 0, 0);
    checkStaticString<ASN1C_GostR3411_2012_512_Digest, ASN1T_GostR3411_2012_512_Digest>(65, bad, overlong);
    checkStaticString<ASN1C_GostR3411_94_Digest, ASN1T_GostR3411_94_Digest>(32, 0, 0);
}

TEST(GostSyntax, SignatureControlIsABitStringInPlace) {
    ASN1T_GostR3410_2001_CertificateSignature sig{};
    sig.numbits = 256;
    ASN1BEREncodeBuffer buf;
    ASN1C_GostR3410_2001_CertificateSignature ctl(buf, sig);
    EXPECT_EQ(ctl.set(0), 0);
    EXPECT_TRUE(ctl.get(0));
    EXPECT_EQ(sig.data[0], 0x80);
    EXPECT_EQ(ctl.set(511), 0);
    EXPECT_EQ(sig.numbits, 512u);
    EXPECT_EQ(ctl.set(512), ASN1_ERR_STRING_OVERFLOW) << "no growth past the 512 bits held in place";
    EXPECT_EQ(ctl.length(), 512u);

    ASN1T_GostR3410_2001_CertificateSignature other{};
    ASN1C_GostR3410_2001_CertificateSignature otherCtl(buf, other);
    otherCtl = ctl;
    EXPECT_EQ(other.numbits, 512u);
    EXPECT_TRUE(otherCtl.get(0) && otherCtl.get(511) && !otherCtl.get(1));
}

TEST(GostSyntax, EncryptedKey) {
    const Octets key = tlv(0x04, filled(32)), mask = tlv(0x80, filled(32, 0x40)), mac = tlv(0x04, filled(4, 0x90));
    struct Case {
        const char *what;
        Octets input;
        int status;
        const char *path;
    } cases[] = {
        {"key, mask and MAC", tlv(0x30, cat({key, mask, mac})), 0, ""},
        {"key and MAC", tlv(0x30, cat({key, mac})), 0, ""},
        {"constructed mask tag", tlv(0x30, cat({key, tlv(0xA0, filled(32, 0x40)), mac})), 0, ""},
        {"key only", tlv(0x30, key), ASN1_ERR_MISSING, ""},
        {"one element more", tlv(0x30, cat({key, mask, mac, FromHex("05 00")})), ASN1_ERR_TOO_MANY, ""},
        {"3-octet MAC", tlv(0x30, cat({key, tlv(0x04, filled(3))})), ASN1_ERR_CONSTRAINT, "pvalue->macKey.numocts"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASN1BERDecodeBuffer in(c.input.data(), c.input.size());
        ASN1T_Gost28147_89_EncryptedKey value;
        Failure f{};
        ASSERT_EQ(decode<ASN1C_Gost28147_89_EncryptedKey>(in, value, &f), c.status);
        if (c.status != 0) {
            if (*c.path) {
                EXPECT_EQ(f.path, c.path);
            }
            continue;
        }
        EXPECT_EQ(value.m.maskKeyPresent, c.input.size() > 2 + key.size() + mac.size() ? 1u : 0u);
        Octets der;
        ASSERT_GT(encode<ASN1C_Gost28147_89_EncryptedKey>(value, &der), 0);
        EXPECT_EQ(der, c.input[2 + key.size()] == 0xA0 ? tlv(0x30, cat({key, mask, mac})) : c.input);
    }

    // the MAC is checked before anything is written
    ASN1T_Gost28147_89_EncryptedKey value;
    value.encryptedKey.numocts = 32;
    value.macKey.numocts = 3;
    Failure f{};
    EXPECT_EQ(encode<ASN1C_Gost28147_89_EncryptedKey>(value, nullptr, &f), ASN1_ERR_CONSTRAINT);
    EXPECT_EQ(f.path, "pvalue->macKey.numocts");
    EXPECT_EQ(f.value, 3);
}

TEST(GostSyntax, BlobParametersKeepWhatFollowsTheParameterSet) {
    const Octets input = tlv(0x30, cat({kCipherParamSet, FromHex("02 01 05"), tlv(0xA3, FromHex("04 02 AA BB"))}));
    ASN1BERDecodeBuffer in(input.data(), input.size());
    ASN1T_Gost28147_89_BlobParameters value;
    ASSERT_EQ(decode<ASN1C_Gost28147_89_BlobParameters>(in, value), 0);
    EXPECT_EQ(value.extElem1.count, 2u);
    Octets der;
    ASSERT_GT(encode<ASN1C_Gost28147_89_BlobParameters>(value, &der), 0);
    EXPECT_EQ(der, input);

    ASN1BEREncodeBuffer other;
    ASN1C_Gost28147_89_BlobParameters ctl(other, value);
    ASN1T_Gost28147_89_BlobParameters *copy = ctl.getCopy();
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->extElem1.count, 2u);
    ASSERT_GT(encode<ASN1C_Gost28147_89_BlobParameters>(*copy, &der), 0);
    EXPECT_EQ(der, input);

    const Octets empty = FromHex("30 00");
    ASN1BERDecodeBuffer none(empty.data(), empty.size());
    ASN1T_Gost28147_89_BlobParameters nothing;
    EXPECT_EQ(decode<ASN1C_Gost28147_89_BlobParameters>(none, nothing), ASN1_ERR_MISSING);
}

TEST(GostSyntax, CipherParameters) {
    ASN1T_Gost3412_15_Encryption_Parameters ukm;
    Octets der;
    ASSERT_GT(encode<ASN1C_Gost3412_15_Encryption_Parameters>(ukm, &der), 0);
    EXPECT_EQ(der, FromHex("30 02 04 00"));

    const Octets iv = tlv(0x04, filled(8));
    struct Case {
        const char *what;
        Octets input;
        int status;
        bool gost89;  // Gost28147_89_Parameters, else the GOST R 34.12-2015 parameters
    } cases[] = {
        {"IV and parameter set", tlv(0x30, cat({iv, kCipherParamSet})), 0, true},
        {"IV only", tlv(0x30, iv), ASN1_ERR_MISSING, true},
        {"a third element", tlv(0x30, cat({iv, kCipherParamSet, FromHex("05 00")})), ASN1_ERR_TOO_MANY, true},
        {"7-octet IV", tlv(0x30, cat({tlv(0x04, filled(7)), kCipherParamSet})), ASN1_ERR_CONSTRAINT, true},
        {"UKM", tlv(0x30, tlv(0x04, filled(16))), 0, false},
        {"no UKM", FromHex("30 00"), ASN1_ERR_MISSING, false},
        {"two UKMs", tlv(0x30, cat({iv, iv})), ASN1_ERR_TOO_MANY, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASN1BERDecodeBuffer in(c.input.data(), c.input.size());
        int stat;
        if (c.gost89) {
            ASN1T_Gost28147_89_Parameters value;
            stat = decode<ASN1C_Gost28147_89_Parameters>(in, value);
            if (stat == 0) {
                ASSERT_GT(encode<ASN1C_Gost28147_89_Parameters>(value, &der), 0);
            }
        } else {
            ASN1T_Gost3412_15_Encryption_Parameters value;
            stat = decode<ASN1C_Gost3412_15_Encryption_Parameters>(in, value);
            if (stat == 0) {
                ASSERT_GT(encode<ASN1C_Gost3412_15_Encryption_Parameters>(value, &der), 0);
            }
        }
        ASSERT_EQ(stat, c.status);
        if (stat == 0) {
            EXPECT_EQ(der, c.input);
        }
    }
}

TEST(GostSyntax, PublicKeyParameters) {
    const Octets a = kKeyParamSet, b = kHashParamSet, e = kCipherParamSet, i = FromHex("02 01 01");
    struct Case {
        const char *what;
        Octets input;
        bool of2012;
        int status;
        unsigned flags;  // presence bits after a successful decode (bit 0 first)
    } cases[] = {
        {"2001, three identifiers", tlv(0x30, cat({a, b, e})), false, 0, 1},
        {"2001, no encryption set", tlv(0x30, cat({a, b})), false, 0, 0},
        {"2001, one identifier", tlv(0x30, a), false, ASN1_ERR_MISSING, 0},
        {"2001, four identifiers", tlv(0x30, cat({a, b, e, e})), false, ASN1_ERR_TOO_MANY, 0},
        {"2001, third element no identifier", tlv(0x30, cat({a, b, i})), false, ASN1_ERR_TOO_MANY, 0},
        {"2012, one identifier", tlv(0x30, a), true, 0, 0},
        {"2012, two identifiers", tlv(0x30, cat({a, b})), true, 0, 1},
        {"2012, three identifiers", tlv(0x30, cat({a, b, e})), true, 0, 3},
        {"2012, four identifiers", tlv(0x30, cat({a, b, e, e})), true, ASN1_ERR_TOO_MANY, 0},
        {"2012, empty", FromHex("30 00"), true, ASN1_ERR_MISSING, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASN1BERDecodeBuffer in(c.input.data(), c.input.size());
        Octets der;
        if (c.of2012) {
            ASN1T_GostR3410_2012_PublicKeyParameters value;
            ASSERT_EQ(decode<ASN1C_GostR3410_2012_PublicKeyParameters>(in, value), c.status);
            if (c.status) continue;
            EXPECT_EQ(value.m.digestParamSetPresent | value.m.encryptionParamSetPresent << 1, c.flags);
            ASSERT_GT(encode<ASN1C_GostR3410_2012_PublicKeyParameters>(value, &der), 0);
        } else {
            ASN1T_GostR3410_2001_PublicKeyParameters value;
            ASSERT_EQ(decode<ASN1C_GostR3410_2001_PublicKeyParameters>(in, value), c.status);
            if (c.status) continue;
            EXPECT_EQ(value.m.encryptionParamSetPresent, c.flags);
            ASSERT_GT(encode<ASN1C_GostR3410_2001_PublicKeyParameters>(value, &der), 0);
        }
        EXPECT_EQ(der, c.input);
    }

    // an encryption set without a digest set is written as the second identifier, and read back as one
    ASN1T_GostR3410_2012_PublicKeyParameters value;
    rtStrToOid("1.2.643.7.1.2.1.1.1", &value.publicKeyParamSet);
    rtStrToOid("1.2.643.2.2.31.1", &value.encryptionParamSet);
    value.m.encryptionParamSetPresent = 1;
    Octets der;
    ASSERT_GT(encode<ASN1C_GostR3410_2012_PublicKeyParameters>(value, &der), 0);
    EXPECT_EQ(der, tlv(0x30, cat({FromHex("06 09 2A 85 03 07 01 02 01 01 01"), e})));
    ASN1BERDecodeBuffer in(der.data(), der.size());
    ASN1T_GostR3410_2012_PublicKeyParameters back;
    ASSERT_EQ(decode<ASN1C_GostR3410_2012_PublicKeyParameters>(in, back), 0);
    EXPECT_EQ(back.m.digestParamSetPresent, 1u);
    EXPECT_EQ(back.m.encryptionParamSetPresent, 0u);
}

// A CHOICE refuses a tag of no alternative (keeping its selector), no selector, and a chosen
// alternative whose pointer is null.
template <class C, class T>
void checkChoiceRefusals(const Octets &refused, ASN1UINT pointerSelector) {
    ASN1BERDecodeBuffer in(refused.data(), refused.size());
    T value;
    EXPECT_EQ(decode<C>(in, value), ASN1_ERR_BAD_CHOICE);
    EXPECT_EQ(value.t, 0u);
    T unset;
    EXPECT_EQ(encode<C>(unset, nullptr), ASN1_ERR_BAD_CHOICE);
    unset.t = pointerSelector;
    EXPECT_EQ(encode<C>(unset, nullptr), ASN1_ERR_BAD_VALUE);
}

TEST(GostSyntax, HashAccTextLen) {
    ASN1TDynOctStr counter{64, nullptr};
    Octets octets = filled(64);
    counter.data = octets.data();
    ASN1T_HashAccTextLen value;
    value.t = T_HashAccTextLen_gost2012Len;
    value.u.gost2012Len = &counter;
    Octets der;
    ASSERT_GT(encode<ASN1C_HashAccTextLen>(value, &der), 0);
    EXPECT_EQ(der, cat({FromHex("A0 42 04 40"), octets}));

    ASN1BERDecodeBuffer in(der.data(), der.size());
    ASN1T_HashAccTextLen back;
    ASSERT_EQ(decode<ASN1C_HashAccTextLen>(in, back), 0);
    ASSERT_EQ(back.t, 1u);
    EXPECT_EQ(Octets(back.u.gost2012Len->data, back.u.gost2012Len->data + back.u.gost2012Len->numocts), octets);

    // only the constructed context tags choose an alternative; a failed decode keeps the selector
    for (const char *input : {"80 02 04 00", "81 02 04 00", "04 00"}) {
        SCOPED_TRACE(input);
        checkChoiceRefusals<ASN1C_HashAccTextLen, ASN1T_HashAccTextLen>(FromHex(input), T_HashAccTextLen_gost94Len);
    }
}

// The hash-state types and the GOST R 34.11-2012 digests are exchanged, never copied: no copy half.
static_assert(!std::is_copy_constructible_v<ASN1C_HashStateBlob>);
static_assert(!std::is_copy_constructible_v<ASN1C_HashAccTextLen>);
static_assert(!std::is_copy_constructible_v<ASN1C_GostR3411_2012_512_Digest>);
static_assert(std::is_copy_constructible_v<ASN1C_GostR3411_94_Digest>);

TEST(GostSyntax, HashStateBlob) {
    const Octets algId = FromHex("02 03 00 80 21"), chain = tlv(0x04, filled(64)),
                 len = tlv(0xA0, tlv(0x04, filled(64, 0)));
    const Octets buffer = tlv(0x04, filled(5)), flags = FromHex("02 01 03");
    const Octets paramSet = tlv(0x80, Octets(kHashParamSet.begin() + 2, kHashParamSet.end()));
    const Octets sum = tlv(0x81, filled(32)), hash = tlv(0x82, filled(32, 0x20));
    struct Case {
        const char *what;
        Octets input;
        int status;
        unsigned flags;
    } cases[] = {
        {"five elements", tlv(0x30, cat({algId, chain, len, buffer, flags})), 0, 0},
        {"eight elements", tlv(0x30, cat({algId, paramSet, chain, len, buffer, sum, hash, flags})), 0, 7},
        {"GOST R 34.11-94 state",
         tlv(0x30, cat({FromHex("02 03 00 80 1E"), paramSet, tlv(0x04, filled(32)), tlv(0xA1, tlv(0x04, filled(8))),
                        tlv(0x04, filled(32)), sum, flags})),
         0, 3},
        {"primitive length tag", tlv(0x30, cat({algId, chain, tlv(0x80, tlv(0x04, filled(64))), buffer, flags})),
         ASN1_ERR_BAD_CHOICE, 0},
        {"no flags", tlv(0x30, cat({algId, chain, len, buffer})), ASN1_ERR_MISSING, 0},
        {"a ninth element", tlv(0x30, cat({algId, paramSet, chain, len, buffer, sum, hash, flags, flags})),
         ASN1_ERR_TOO_MANY, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASN1BERDecodeBuffer in(c.input.data(), c.input.size());
        ASN1T_HashStateBlob value;
        ASSERT_EQ(decode<ASN1C_HashStateBlob>(in, value), c.status);
        if (c.status) continue;
        EXPECT_EQ(value.m.hashParamSetPresent | value.m.controlSumPresent << 1 | value.m.hashValuePresent << 2,
                  c.flags);
        Octets der;
        ASSERT_GT(encode<ASN1C_HashStateBlob>(value, &der), 0);
        EXPECT_EQ(der, c.input);
    }
}

// The NULL-or-parameters choices: NULL both ways, the parameters, a refused tag and a copy that
// outlives the heap of the value it was made from.
template <class C, class T>
void checkParameterChoice(const Octets &params, const Octets &refused) {
    const Octets null = FromHex("05 00");
    {
        ASN1BERDecodeBuffer in(null.data(), null.size());
        T value;
        ASSERT_EQ(decode<C>(in, value), 0);
        EXPECT_EQ(value.t, 1u);
        Octets der;
        ASSERT_EQ(encode<C>(value, &der), 2);
        EXPECT_EQ(der, null);
    }
    ASN1BEREncodeBuffer keeper;
    T *copy = nullptr;
    {
        ASN1BERDecodeBuffer in(params.data(), params.size());
        T value;
        ASSERT_EQ(decode<C>(in, value), 0);
        ASSERT_EQ(value.t, 2u);
        ASSERT_NE(value.u.params, nullptr);
        Octets der;
        ASSERT_GT(encode<C>(value, &der), 0);
        EXPECT_EQ(der, params);
        C ctl(keeper, value);
        copy = ctl.getCopy();
        ASSERT_NE(copy, nullptr);
        EXPECT_NE(copy->u.params, value.u.params);
    }
    Octets der;
    ASSERT_GT(encode<C>(*copy, &der), 0);
    EXPECT_EQ(der, params);

    checkChoiceRefusals<C, T>(refused, 2);
}

TEST(GostAlgorithmParameters, NullOrParameters) {
    const Octets p2001 = tlv(0x30, cat({kKeyParamSet, kHashParamSet, kCipherParamSet}));
    const Octets p2012 =
        tlv(0x30, cat({FromHex("06 09 2A 85 03 07 01 02 01 01 01"), FromHex("06 08 2A 85 03 07 01 01 02 02")}));
    const Octets pbe = tlv(0x30, cat({tlv(0x04, filled(16)), FromHex("02 02 07 D0"), tlv(0x04, filled(8))}));
    checkParameterChoice<ASN1C__gost2001PubKey_Type, ASN1T__gost2001PubKey_Type>(p2001, kKeyParamSet);
    checkParameterChoice<ASN1C__gost2001DHPubKey_Type, ASN1T__gost2001DHPubKey_Type>(p2001, kKeyParamSet);
    checkParameterChoice<ASN1C__gost94WithGostR34102001Sign_Type, ASN1T__gost94WithGostR34102001Sign_Type>(
        p2001, FromHex("04 00"));
    checkParameterChoice<ASN1C__gost2012_256_PubKey_Type, ASN1T__gost2012_256_PubKey_Type>(p2012, kKeyParamSet);
    checkParameterChoice<ASN1C__gost2012_256DH_PubKey_Type, ASN1T__gost2012_256DH_PubKey_Type>(p2012, FromHex("A0 00"));
    checkParameterChoice<ASN1C__gost2012_512_PubKey_Type, ASN1T__gost2012_512_PubKey_Type>(p2012, FromHex("02 01 00"));
    checkParameterChoice<ASN1C__gost2012_512DH_PubKey_Type, ASN1T__gost2012_512DH_PubKey_Type>(p2012, FromHex("31 00"));
    checkParameterChoice<ASN1C__gostR341194DigestParams_Type, ASN1T__gostR341194DigestParams_Type>(kHashParamSet,
                                                                                                   p2001);
    checkParameterChoice<ASN1C__pbeGost28147And3411_Type, ASN1T__pbeGost28147And3411_Type>(pbe, kKeyParamSet);
}

TEST(GostAlgorithmParameters, NullIsWrittenWhateverTheTagging) {
    ASN1T__gostR341194DigestParams_Type value;
    value.t = 1;
    for (ASN1TagType tagging : {ASN1EXPL, ASN1IMPL}) {
        ASN1BEREncodeBuffer out;
        ASSERT_EQ(out.init(), 0);
        ASSERT_EQ(asn1E__gostR341194DigestParams_Type(out.getCtxtPtr(), &value, tagging), 2);
        EXPECT_EQ(Octets(out.getMsgPtr(), out.getMsgPtr() + 2), FromHex("05 00"));
    }
}

TEST(GostAlgorithmParameters, FailedParametersStayAttached) {
    // a parameter SEQUENCE with one identifier: the 2001 decoder fails, the block stays on the value
    const Octets input = tlv(0x30, kKeyParamSet);
    ASN1BERDecodeBuffer in(input.data(), input.size());
    ASN1T__gost2001PubKey_Type value;
    EXPECT_EQ(decode<ASN1C__gost2001PubKey_Type>(in, value), ASN1_ERR_MISSING);
    EXPECT_EQ(value.t, 0u);
    EXPECT_NE(value.u.params, nullptr);
}

// The complete element that follows the first occurrence of `marker` in `der`.
Octets elementAfter(const Octets &der, const Octets &marker) {
    auto at = std::search(der.begin(), der.end(), marker.begin(), marker.end());
    if (at == der.end()) return {};
    size_t pos = static_cast<size_t>(at - der.begin()) + marker.size();
    return Octets(der.begin() + pos, der.begin() + elementAt(der, pos).end(pos));
}

Octets vector(const char *file) { return readFile(std::string(ZT_TEST_VECTORS) + "/" + file); }

template <class C, class T>
void reencodes(const Octets &der) {
    ASSERT_GT(der.size(), 2u);
    ASN1BERDecodeBuffer in(der.data(), der.size());
    T value{};
    ASSERT_EQ(decode<C>(in, value), 0);
    Octets back;
    ASSERT_GT(encode<C>(value, &back), 0);
    EXPECT_EQ(back, der);
}

TEST(GostSyntax, RealInputsReencodeUnchanged) {
    const Octets gost2001 = FromHex("06 06 2A 85 03 02 02 13"), gost2012_256 = FromHex("06 08 2A 85 03 07 01 01 01 01"),
                 gost2012_512 = FromHex("06 08 2A 85 03 07 01 01 01 02"), gost89 = FromHex("06 06 2A 85 03 02 02 15");
    {
        SCOPED_TRACE("GOST R 34.10-2001 certificate");
        Octets cert = vector("gost-certs/gost2001-A-cert.der");
        Octets params = elementAfter(cert, gost2001);
        reencodes<ASN1C_GostR3410_2001_PublicKeyParameters, ASN1T_GostR3410_2001_PublicKeyParameters>(params);
        reencodes<ASN1C__gost2001PubKey_Type, ASN1T__gost2001PubKey_Type>(params);
        Octets key = elementAfter(cert, params);  // BIT STRING { unused 0, OCTET STRING }
        ASSERT_GT(key.size(), 3u);
        reencodes<ASN1C_GostR3410_2001_PublicKey, ASN1T_GostR3410_2001_PublicKey>(Octets(key.begin() + 3, key.end()));
        Octets signature(cert.end() - 67, cert.end());
        reencodes<ASN1C_GostR3410_2001_CertificateSignature, ASN1T_GostR3410_2001_CertificateSignature>(signature);
    }
    for (const char *file : {"gost-certs/gost2012-256-A-cert.der", "gost-certs/gost2012-512-A-cert.der"}) {
        SCOPED_TRACE(file);
        Octets cert = vector(file);
        bool is512 = std::string(file).find("512") != std::string::npos;
        Octets params = elementAfter(cert, is512 ? gost2012_512 : gost2012_256);
        reencodes<ASN1C_GostR3410_2012_PublicKeyParameters, ASN1T_GostR3410_2012_PublicKeyParameters>(params);
        if (is512)
            reencodes<ASN1C__gost2012_512_PubKey_Type, ASN1T__gost2012_512_PubKey_Type>(params);
        else
            reencodes<ASN1C__gost2012_256_PubKey_Type, ASN1T__gost2012_256_PubKey_Type>(params);
        Octets key = elementAfter(cert, params);
        ASSERT_GT(key.size(), 4u);
        Octets octets(key.begin() + elementAt(key, 0).header + 1, key.end());
        reencodes<ASN1C_GostR3410_PublicKey, ASN1T_GostR3410_PublicKey>(octets);
        if (is512)
            reencodes<ASN1C_GostR3410_2012_512_PublicKey, ASN1T_GostR3410_2012_512_PublicKey>(octets);
        else
            reencodes<ASN1C_GostR3410_2012_256_PublicKey, ASN1T_GostR3410_2012_256_PublicKey>(octets);
    }
    {
        SCOPED_TRACE("GOST CMS message and PKCS#12");
        Octets transport = vector("gost-keytransport/cms-gost2001-keytransport.der");
        Octets key(transport.begin() + 3, transport.begin() + 3 + 42);
        reencodes<ASN1C_Gost28147_89_EncryptedKey, ASN1T_Gost28147_89_EncryptedKey>(key);
        Octets cms = vector("gost-keytransport/openssl-cms-gost89.der");
        reencodes<ASN1C_Gost28147_89_Parameters, ASN1T_Gost28147_89_Parameters>(elementAfter(cms, gost89));
        Octets pfx = vector("gost-pkcs12/openssl-gost89.p12");
        reencodes<ASN1C_Gost28147_89_Parameters, ASN1T_Gost28147_89_Parameters>(elementAfter(pfx, gost89));
    }
}

}  // namespace

}  // namespace gostsyntax_test
