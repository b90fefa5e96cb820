// Key pairs and signatures through the provider's forwarders: the published GOST R 34.10 vectors verified
// under public-key blobs, private keys of known value installed into a verify context signing and giving
// their published public keys back, ECDSA on P-256 and P-384 against OpenSSL in both directions, the exact
// signature lengths, strict DER decoding of ECDSA signatures and the refusals of public blobs.
#include <gtest/gtest.h>

// The peer keys use OpenSSL's EC_KEY interface, deprecated but simplest for raw key values.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <gost/keymaterial.h>
#include <math/curve.h>
#include <support/lasterror.h>
#include <winapi/alg_id.h>
#include <winapi/errors.h>

#include "fresh_process.h"
#include "gost_engine.h"
#include "provider/arena.h"
#include "provider/container.h"
#include "provider/entries.h"
#include "provider/handles.h"
#include "provider/key_convert.h"
#include "provider/key_pairs.h"
#include "provider/provider.h"
#include "provider/signatures.h"
#include "provider/tester.h"
#include "sign_peer.h"
#include "provider_calls.h"
#include "vectors.h"

using zt::provider::testing::AcquireVerify;
using zt::provider::testing::Failure;
using zt::provider::testing::Reversed;
using zt::provider::testing::Table;

namespace {

using Bytes = std::vector<BYTE>;
using zt::testing::FromHex;
using zt::testing::ToHex;
using zt::testing::Vector;
using zt::testing::VectorsOf;

// A big-endian number as little-endian bytes of a length.
Bytes LittleEndian(const std::string &hex, size_t length) {
    Bytes le = Reversed(FromHex(hex));
    le.resize(length, 0);
    return le;
}

std::string CurveOid(const std::string &name) {
    const auto sets = VectorsOf("curves.vec", name);
    return sets.empty() ? std::string() : sets.front().Text("OID");
}

Bytes OidDer(const std::string &dotted) {
    std::vector<uint32_t> arcs;
    size_t at = 0;
    while (at < dotted.size()) {
        const size_t dot = dotted.find('.', at);
        arcs.push_back(static_cast<uint32_t>(std::stoul(dotted.substr(at, dot - at))));
        at = dot == std::string::npos ? dotted.size() : dot + 1;
    }
    Bytes body;
    auto put = [&](uint32_t v) {
        Bytes rev{static_cast<BYTE>(v & 0x7F)};
        while (v >>= 7) rev.push_back(static_cast<BYTE>(0x80 | (v & 0x7F)));
        body.insert(body.end(), rev.rbegin(), rev.rend());
    };
    put(arcs[0] * 40 + arcs[1]);
    for (size_t i = 2; i < arcs.size(); ++i) put(arcs[i]);
    Bytes der{0x06, static_cast<BYTE>(body.size())};
    der.insert(der.end(), body.begin(), body.end());
    return der;
}

void PutWord(Bytes &b, DWORD v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<BYTE>(v >> (8 * i)));
}

// A PUBLICKEYBLOB as the format gives it: head, parameter DER, X and Y little-endian.
Bytes PublicBlob(ALG_ID algId, const std::string &curveOid, const Bytes &x, const Bytes &y, WORD reserved = 0,
                 const char *digestOid = nullptr) {
    Bytes blob{6, 0x20, static_cast<BYTE>(reserved), static_cast<BYTE>(reserved >> 8)};
    PutWord(blob, algId);
    PutWord(blob, CRYPT_KEY_PAIR_MAGIC);
    PutWord(blob, static_cast<DWORD>(16 * x.size()));
    if (algId == CALG_ECDSA) {
        const Bytes oid = OidDer(curveOid);
        blob.insert(blob.end(), oid.begin(), oid.end());
    } else {
        Bytes body = OidDer(curveOid);
        if (digestOid != nullptr) {
            const Bytes d = OidDer(digestOid);
            body.insert(body.end(), d.begin(), d.end());
        }
        blob.push_back(0x30);
        blob.push_back(static_cast<BYTE>(body.size()));
        blob.insert(blob.end(), body.begin(), body.end());
    }
    blob.insert(blob.end(), x.begin(), x.end());
    blob.insert(blob.end(), y.begin(), y.end());
    return blob;
}

class Signatures : public ::testing::Test {
protected:
    void SetUp() override {
        KvCInstallKeyFamilies(nullptr);
        InstallKeyObjects();
        InstallKeyPairs();
        HCRYPTPROV_CSP handle = 0;
        ASSERT_NO_FATAL_FAILURE(AcquireVerify(&handle));
        prov_ = handle;
        rInitCallCtx(&ctx_, KvGetDefaultCSP());
        // No screen answers the GOST R 34.10-2001 signing warning here; its own tests show it.
        KvGetDefaultCSP()->warning_time_sign_2001 = UINT64_MAX;
        container_ = static_cast<_CRYPT_CONTAINER_ *>(
            KvCSPGetHandle(&ctx_, static_cast<DWORD>(prov_), CRYPT_OBJECT_KIND_CONTAINER, CRWLOCK_NONE));
        ASSERT_NE(container_, nullptr);
        KvCSPReleaseHandle(&ctx_, reinterpret_cast<_CRYPT_OBJECT_HEADER_ *>(container_), CRWLOCK_NONE);
    }
    void TearDown() override { EXPECT_TRUE(Table()->CPReleaseContext(prov_, 0)); }

    HCRYPTHASH HashOfValue(ALG_ID algId, const Bytes &value) {
        HCRYPTHASH hash = 0;
        EXPECT_TRUE(Table()->CPCreateHash(prov_, algId, 0, 0, &hash)) << std::hex << GetLastError();
        EXPECT_TRUE(Table()->CPSetHashParam(prov_, hash, HP_HASHVAL, value.data(), 0)) << std::hex << GetLastError();
        return hash;
    }
    HCRYPTKEY Import(const Bytes &blob, DWORD *error = nullptr) {
        HCRYPTKEY key = 0;
        SetLastError(0);
        const BOOL ok = Table()->CPImportKey(prov_, blob.data(), static_cast<DWORD>(blob.size()), 0, 0, &key);
        if (error != nullptr) *error = ok ? 0 : GetLastError();
        return ok ? key : 0;
    }
    // The result of verifying: 0 or the code.
    DWORD Verify(HCRYPTHASH hash, const Bytes &signature, HCRYPTKEY key, DWORD flags = 0) {
        SetLastError(0);
        if (Table()->CPVerifySignature(prov_, hash, signature.data(), static_cast<DWORD>(signature.size()), key,
                                       nullptr, flags))
            return 0;
        return GetLastError();
    }
    // Installs a private key of known value (big-endian hex) as the context's key of its algorithm.
    bool Install(ALG_ID algId, const std::string &oid, const std::string &dHex, DWORD attributes = 0) {
        zt::provider::ScopedScratchArena arena(&ctx_);
        zt::provider::KvOidBuffer parsed;
        if (!zt::provider::TextToOid(oid.c_str(), &parsed)) return false;
        CRYPT_PARAMS *params = connect_container_lpcrypt_params(&ctx_, 0, parsed.AsOid());
        if (params == nullptr || params->curve == nullptr) return false;
        const Bytes d = LittleEndian(dHex, params->curve->len);
        KeyMaterial *material =
            CreateUserKeyMaterial(&ctx_, container_->generator, d.data(), static_cast<DWORD>(d.size()), KEY_OPTION_MASK,
                                  KEY_MASK_MULGFQ, params->oid, 0);
        if (material == nullptr) return false;
        CRYPT_KEY_OBJECT *key = CreateCommonKeyFromImportedEllipticPrivateKeyMaterial(
            &ctx_, container_, material, algId, attributes, parsed.AsOid(), nullptr, 0);
        if (key == nullptr) return false;
        DestroyCryptObject(&ctx_, container_, &key->header);
        return true;
    }
    Bytes ExportPublic(HCRYPTKEY key, DWORD flags = 0) {
        DWORD length = 0;
        EXPECT_TRUE(Table()->CPExportKey(prov_, key, 0, 6, flags, nullptr, &length)) << std::hex << GetLastError();
        Bytes blob(length);
        EXPECT_TRUE(Table()->CPExportKey(prov_, key, 0, 6, flags, blob.data(), &length)) << std::hex << GetLastError();
        blob.resize(length);
        return blob;
    }
    Bytes Sign(HCRYPTHASH hash, DWORD keySpec = AT_SIGNATURE, DWORD flags = 0) {
        DWORD length = 0;
        EXPECT_TRUE(Table()->CPSignHash(prov_, hash, keySpec, nullptr, flags, nullptr, &length))
            << std::hex << GetLastError();
        Bytes signature(length);
        EXPECT_TRUE(Table()->CPSignHash(prov_, hash, keySpec, nullptr, flags, signature.data(), &length))
            << std::hex << GetLastError();
        signature.resize(length);
        return signature;
    }

    HCRYPTPROV prov_ = 0;
    _KV_CALL_CTX_ ctx_{};
    _CRYPT_CONTAINER_ *container_ = nullptr;
};

ALG_ID AlgorithmOf(const std::string &qx) { return qx.size() > 64 ? 0x2E3D : 0x2E49; }
ALG_ID HashOf(const std::string &qx) { return qx.size() > 64 ? 0x8022 : 0x8021; }

// The store keeps a twisted Edwards test curve of its own under 1.2.643.7.1.2.1.2.0, not the RFC 7091
// example curve, so the published 512-bit examples (RFC 7091 section 7.2 and RFC 9215) cannot be checked
// against that OID; the curve routines' tests check them on the example curve.
bool UsableSet(const std::string &oid) { return !oid.empty() && oid != "1.2.643.7.1.2.1.2.0"; }

TEST_F(Signatures, PublishedGostSignaturesVerifyUnderPublicKeyBlobsAndAlteredOnesAreRefused) {
    int checked = 0;
    for (const char *section : {"GOST-R-34.10-Sign", "GOST-R-34.10-Verify"}) {
        for (const Vector &v : VectorsOf("gost3410.vec", section)) {
            const std::string oid = CurveOid(v.Text("Curve"));
            if (!UsableSet(oid)) continue;
            SCOPED_TRACE(v.Text("Curve") + " " + v.Text("Qx").substr(0, 16));
            const size_t L = v.Text("Qx").size() / 2;
            const ALG_ID algId = AlgorithmOf(v.Text("Qx"));
            const Bytes blob = PublicBlob(algId, oid, LittleEndian(v.Text("Qx"), L), LittleEndian(v.Text("Qy"), L));
            const HCRYPTKEY key = Import(blob);
            ASSERT_NE(key, 0u) << std::hex << GetLastError();
            const Bytes value = v.Has("Digest") ? v.Hex("Digest") : LittleEndian(v.Text("E"), L);
            const Bytes signature = Reversed(v.Hex("Signature"));
            const HCRYPTHASH hash = HashOfValue(HashOf(v.Text("Qx")), value);
            const bool valid = !v.Has("Valid") || v.Text("Valid") == "1";
            EXPECT_EQ(Verify(hash, signature, key), valid ? 0u : NTE_BAD_SIGNATURE);
            if (valid) {
                Bytes altered = signature;
                altered[L / 2] ^= 1;
                EXPECT_EQ(Verify(hash, altered, key), static_cast<DWORD>(NTE_BAD_SIGNATURE));
                // Only the exact length: 2L - 1 and 2L + 1 bytes and L bytes are refused.
                for (size_t n : {2 * L - 1, 2 * L + 1, L}) {
                    Bytes resized = signature;
                    resized.resize(n, 0);
                    EXPECT_EQ(Verify(hash, resized, key), static_cast<DWORD>(NTE_BAD_SIGNATURE)) << n;
                }
                // The imported key exports the blob's point.
                const Bytes exported = ExportPublic(key);
                ASSERT_GE(exported.size(), 2 * L);
                EXPECT_TRUE(std::equal(blob.end() - 2 * L, blob.end(), exported.end() - 2 * L));
            }
            Table()->CPDestroyHash(prov_, hash);
            ++checked;
        }
    }
    EXPECT_GE(checked, 10);
}

TEST_F(Signatures, KeysInstalledFromPublishedPrivateKeysGiveTheirPublicKeysAndSignVerifiably) {
    std::map<std::string, bool> installed;  // one signature key per context
    int checked = 0;
    for (const Vector &v : VectorsOf("gost3410.vec", "GOST-R-34.10-Sign")) {
        const std::string oid = CurveOid(v.Text("Curve"));
        if (!UsableSet(oid) || !v.Has("D")) continue;
        SCOPED_TRACE(v.Text("Curve"));
        TearDown();
        SetUp();
        const size_t L = v.Text("Qx").size() / 2;
        ASSERT_TRUE(Install(AlgorithmOf(v.Text("Qx")), oid, v.Text("D"))) << std::hex << ctx_.lastError;
        HCRYPTKEY user = 0;
        ASSERT_TRUE(Table()->CPGetUserKey(prov_, AT_SIGNATURE, &user)) << std::hex << GetLastError();
        const Bytes exported = ExportPublic(user);
        const Bytes expected =
            PublicBlob(AlgorithmOf(v.Text("Qx")), oid, LittleEndian(v.Text("Qx"), L), LittleEndian(v.Text("Qy"), L));
        ASSERT_GE(exported.size(), 2 * L);
        EXPECT_TRUE(std::equal(expected.end() - 2 * L, expected.end(), exported.end() - 2 * L));
        // Signed with the installed key, verified with the user key and with the imported public blob.
        const HCRYPTHASH hash = HashOfValue(HashOf(v.Text("Qx")), LittleEndian(v.Text("E"), L));
        const Bytes signature = Sign(hash);
        ASSERT_EQ(signature.size(), 2 * L);
        EXPECT_EQ(Verify(hash, signature, user), 0u);
        const HCRYPTKEY imported = Import(exported);
        ASSERT_NE(imported, 0u);
        EXPECT_EQ(Verify(hash, signature, imported), 0u);
        // A second signature key cannot be installed into the same context.
        EXPECT_FALSE(Install(AlgorithmOf(v.Text("Qx")), oid, v.Text("D")));
        EXPECT_EQ(ctx_.lastError, static_cast<DWORD>(NTE_PERM));
        Table()->CPDestroyHash(prov_, hash);
        ++checked;
    }
    EXPECT_GE(checked, 5);
}

TEST_F(Signatures, SigningRefusesWrongKeySpecsHashesAndFlags) {
    const std::string d = "7a929ade789bb9be10ed359dd39a72c11b60961f49397eee1d19ce9891ec3b28";
    ASSERT_TRUE(Install(0x2E49, "1.2.643.2.2.35.1", d));
    const Bytes value(32, 0x5A);
    const HCRYPTHASH h256 = HashOfValue(0x8021, value);
    HCRYPTHASH h512 = 0;
    ASSERT_TRUE(Table()->CPCreateHash(prov_, 0x8022, 0, 0, &h512));
    DWORD length = 0;
    struct Case {
        HCRYPTHASH hash;
        DWORD keySpec;
        DWORD flags;
        DWORD expected;
    } cases[] = {
        {h256, 3, 0, NTE_BAD_KEYSET},
        {h512, AT_SIGNATURE, 0, NTE_BAD_ALGID},
        {h256, AT_SIGNATURE, CRYPT_SIGN_RAW_ECDSA, NTE_BAD_FLAGS},
        {h256, AT_KEYEXCHANGE, 0, NTE_NO_KEY},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(
            Failure([&] { return Table()->CPSignHash(prov_, c.hash, c.keySpec, nullptr, c.flags, nullptr, &length); }),
            c.expected)
            << c.keySpec << " " << c.flags;
    }
    // Flag 0x10 on a container without an audit extension.
    EXPECT_EQ(Failure([&] {
                  return Table()->CPSignHash(prov_, h256, AT_SIGNATURE, nullptr, CRYPT_SIGN_AUDITED, nullptr, &length);
              }),
              static_cast<DWORD>(NTE_BAD_FLAGS));
    // A short buffer gets the length with ERROR_MORE_DATA.
    Bytes small(10);
    length = static_cast<DWORD>(small.size());
    EXPECT_EQ(
        Failure([&] { return Table()->CPSignHash(prov_, h256, AT_SIGNATURE, nullptr, 0, small.data(), &length); }),
        static_cast<DWORD>(ERROR_MORE_DATA));
    EXPECT_EQ(length, 64u);
    Table()->CPDestroyHash(prov_, h256);
    Table()->CPDestroyHash(prov_, h512);
}

TEST_F(Signatures, PublicBlobsAreCheckedBeforeAKeyIsMade) {
    const std::string oid = "1.2.643.2.2.35.1";
    zt::provider::ScopedScratchArena arena(&ctx_);
    zt::provider::KvOidBuffer parsed;
    ASSERT_TRUE(zt::provider::TextToOid(oid.c_str(), &parsed));
    CRYPT_PARAMS *params = connect_container_lpcrypt_params(&ctx_, 0, parsed.AsOid());
    ASSERT_NE(params, nullptr);
    // The base point of the curve in Weierstrass form, from the published set.
    const Vector set = VectorsOf("curves.vec", "id-GostR3410-2001-Korvel-A-ParamSet").front();
    const Bytes gx = LittleEndian(set.Text("X"), 32), gy = LittleEndian(set.Text("Y"), 32);
    Bytes offCurve = gy;
    offCurve[0] ^= 1;
    const Bytes good = PublicBlob(0x2E49, oid, gx, gy);
    Bytes version3 = good;
    version3[1] = 3;
    Bytes type8 = good;
    type8[0] = 8;
    Bytes badMagic = good;
    badMagic[8] ^= 1;
    Bytes badAlg = good;
    badAlg[4] = 0x01;
    struct Case {
        const char *name;
        Bytes blob;
        DWORD expected;
    } cases[] = {
        {"base point", good, NTE_BAD_DATA},
        {"off the curve", PublicBlob(0x2E49, oid, gx, offCurve), NTE_BAD_DATA},
        {"zero point", PublicBlob(0x2E49, oid, Bytes(32), Bytes(32)), NTE_BAD_DATA},
        {"version 3", version3, NTE_BAD_DATA},
        {"type 8", type8, NTE_BAD_TYPE},
        {"magic", badMagic, NTE_BAD_DATA},
        {"algorithm", badAlg, NTE_BAD_KEY},
        {"short", Bytes(good.begin(), good.begin() + 12), NTE_BAD_ALGID},
        {"unknown set", PublicBlob(0x2E49, "1.2.3.4", gx, gy), NTE_BAD_DATA},
    };
    for (const Case &c : cases) {
        DWORD error = 0;
        EXPECT_EQ(Import(c.blob, &error), 0u) << c.name;
        EXPECT_EQ(error, c.expected) << c.name;
    }
}

// ---- ECDSA against OpenSSL ------------------------------------------------------------------------------

struct EcKey {
    EC_KEY *key = nullptr;
    ~EcKey() { EC_KEY_free(key); }
};

Bytes BnBytes(const BIGNUM *n, size_t length) {
    Bytes out(length);
    BN_bn2binpad(n, out.data(), static_cast<int>(length));
    return out;
}

TEST_F(Signatures, EcdsaSignaturesAgreeWithOpenSslBothWays) {
    struct Curve {
        int nid;
        const char *oid;
        size_t L;
    } curves[] = {{NID_X9_62_prime256v1, "1.2.840.10045.3.1.7", 32}, {NID_secp384r1, "1.3.132.0.34", 48}};
    for (const Curve &c : curves) {
        SCOPED_TRACE(c.oid);
        TearDown();
        SetUp();
        EcKey peer;
        peer.key = EC_KEY_new_by_curve_name(c.nid);
        ASSERT_EQ(EC_KEY_generate_key(peer.key), 1);
        char *dHex = BN_bn2hex(EC_KEY_get0_private_key(peer.key));
        ASSERT_TRUE(Install(0x2203, c.oid, dHex));
        OPENSSL_free(dHex);
        BIGNUM *x = BN_new(), *y = BN_new();
        EC_POINT_get_affine_coordinates(EC_KEY_get0_group(peer.key), EC_KEY_get0_public_key(peer.key), x, y, nullptr);
        const Bytes blob = PublicBlob(0x2203, c.oid, Reversed(BnBytes(x, c.L)), Reversed(BnBytes(y, c.L)));
        BN_free(x);
        BN_free(y);
        HCRYPTKEY user = 0;
        ASSERT_TRUE(Table()->CPGetUserKey(prov_, AT_SIGNATURE, &user));
        EXPECT_EQ(ExportPublic(user), blob) << "the installed key exports OpenSSL's public key";

        const Bytes message = {'a', 'b', 'c'};
        Bytes digest(SHA256_DIGEST_LENGTH);
        SHA256(message.data(), message.size(), digest.data());
        HCRYPTHASH hash = 0;
        ASSERT_TRUE(Table()->CPCreateHash(prov_, 0x800C, 0, 0, &hash));
        ASSERT_TRUE(Table()->CPHashData(prov_, hash, message.data(), static_cast<DWORD>(message.size()), 0));
        DWORD size = 0;
        ASSERT_TRUE(Table()->CPSignHash(prov_, hash, AT_SIGNATURE, nullptr, 0, nullptr, &size));
        EXPECT_EQ(size, 2 * c.L + 8);
        // Ours, reversed DER: OpenSSL reads it after turning it round.
        const Bytes ours = Sign(hash);
        ASSERT_FALSE(ours.empty());
        EXPECT_EQ(ours.back(), 0x30) << "the first byte of the DER is last";
        const Bytes der = Reversed(ours);
        EXPECT_EQ(ECDSA_verify(0, digest.data(), static_cast<int>(digest.size()), der.data(),
                               static_cast<int>(der.size()), peer.key),
                  1);
        // Raw r || s little-endian with flag 0x8.
        const Bytes raw = Sign(hash, AT_SIGNATURE, CRYPT_SIGN_RAW_ECDSA);
        ASSERT_EQ(raw.size(), 2 * c.L);
        ECDSA_SIG *sig = ECDSA_SIG_new();
        ECDSA_SIG_set0(sig, BN_lebin2bn(raw.data(), static_cast<int>(c.L), nullptr),
                       BN_lebin2bn(raw.data() + c.L, static_cast<int>(c.L), nullptr));
        EXPECT_EQ(ECDSA_do_verify(digest.data(), static_cast<int>(digest.size()), sig, peer.key), 1);
        ECDSA_SIG_free(sig);
        // OpenSSL's signature verifies under the public blob; altered, it is refused.
        Bytes theirs(ECDSA_size(peer.key));
        unsigned int theirLength = 0;
        ASSERT_EQ(ECDSA_sign(0, digest.data(), static_cast<int>(digest.size()), theirs.data(), &theirLength, peer.key),
                  1);
        theirs.resize(theirLength);
        const HCRYPTKEY imported = Import(blob);
        ASSERT_NE(imported, 0u);
        EXPECT_EQ(Verify(hash, Reversed(theirs), imported), 0u);
        Bytes altered = Reversed(theirs);
        altered[2] ^= 1;
        EXPECT_EQ(Verify(hash, altered, imported), static_cast<DWORD>(NTE_BAD_SIGNATURE));
        Table()->CPDestroyHash(prov_, hash);
    }
}

TEST_F(Signatures, EcdsaSignatureDerIsReadStrictly) {
    // r = 1, s = 0x80 (needs its leading zero), reversed as the provider writes them.
    const Bytes good = {0x30, 0x07, 0x02, 0x01, 0x01, 0x02, 0x02, 0x00, 0x80};
    BYTE *decoded = DecodeEcdsaSignature(&ctx_, Reversed(good).data(), static_cast<DWORD>(good.size()), 64);
    ASSERT_NE(decoded, nullptr);
    EXPECT_EQ(decoded[0], 1);
    EXPECT_EQ(decoded[32], 0x80);
    rFreeMemory(&ctx_, decoded, KV_POOL_DATA);
    const std::vector<Bytes> bad = {
        {0x30, 0x06, 0x02, 0x01, 0x01, 0x02, 0x01, 0x80},  // negative s
        {0x30, 0x08, 0x02, 0x02, 0x00, 0x01, 0x02, 0x02, 0x00, 0x80},  // padded r
        {0x30, 0x05, 0x02, 0x00, 0x02, 0x01, 0x01},  // empty r
        {0x30, 0x07, 0x02, 0x01, 0x01, 0x02, 0x02, 0x00, 0x80, 0x00},  // trailing byte
        {0x30, 0x08, 0x02, 0x01, 0x01, 0x02, 0x02, 0x00, 0x80},  // wrong length
        {0x31, 0x07, 0x02, 0x01, 0x01, 0x02, 0x02, 0x00, 0x80},  // not a SEQUENCE
    };
    for (const Bytes &der : bad) {
        EXPECT_EQ(DecodeEcdsaSignature(&ctx_, Reversed(der).data(), static_cast<DWORD>(der.size()), 64), nullptr);
    }
    // An integer longer than the half is refused.
    Bytes longR = {0x30, 0x26, 0x02, 0x21, 0x01};
    longR.resize(2 + 2 + 0x21, 0x11);
    longR.insert(longR.end(), {0x02, 0x01, 0x01});
    EXPECT_EQ(DecodeEcdsaSignature(&ctx_, Reversed(longR).data(), static_cast<DWORD>(longR.size()), 64), nullptr);
}

TEST(ContainerPermission, UsesMapToTheirBitsPerKeySpec) {
    EXPECT_EQ(GetContainerPermission(0, 0, 16), 1u);
    EXPECT_EQ(GetContainerPermission(1, 0x7F, 16), 0u);
    EXPECT_EQ(GetContainerPermission(3, 0x7F, 2), 0u);
    struct Case {
        DWORD keySpec, use;
        BYTE bit;
    } cases[] = {{1, 2, 0x02}, {2, 2, 0x04}, {1, 4, 0x08}, {2, 4, 0x10}, {1, 8, 0x20}, {2, 8, 0x40}};
    for (const Case &c : cases) {
        EXPECT_EQ(GetContainerPermission(c.keySpec, c.bit, c.use), 1u) << c.keySpec << " " << c.use;
        EXPECT_EQ(GetContainerPermission(c.keySpec, static_cast<BYTE>(0x7F & ~c.bit), c.use), 0u);
    }
}

}  // namespace

namespace {

std::string TextParam(HCRYPTPROV prov, HCRYPTKEY key, DWORD param, DWORD *error) {
    DWORD length = 0;
    SetLastError(0);
    if (!Table()->CPGetKeyParam(prov, key, param, nullptr, &length, 0)) {
        *error = GetLastError();
        return {};
    }
    std::string text(length, '\0');
    if (!Table()->CPGetKeyParam(prov, key, param, reinterpret_cast<BYTE *>(text.data()), &length, 0)) {
        *error = GetLastError();
        return {};
    }
    *error = 0;
    return text.c_str();
}

TEST_F(Signatures, CompressedPointsAndKeyPairParametersRoundTrip) {
    const std::string d = "7a929ade789bb9be10ed359dd39a72c11b60961f49397eee1d19ce9891ec3b28";
    ASSERT_TRUE(Install(0x2E49, "1.2.643.7.1.2.1.1.1", d));
    HCRYPTKEY user = 0;
    ASSERT_TRUE(Table()->CPGetUserKey(prov_, AT_SIGNATURE, &user));
    const Bytes full = ExportPublic(user);
    const Bytes compressed = ExportPublic(user, CRYPT_EXPORT_COMPRESSED);
    // 0x108 bits: a 33-byte point after the parameters.
    DWORD bits;
    std::memcpy(&bits, compressed.data() + 12, 4);
    EXPECT_EQ(bits, 0x108u);
    EXPECT_EQ(compressed.size(), full.size() - 31);
    const HCRYPTKEY expanded = Import(compressed);
    ASSERT_NE(expanded, 0u) << std::hex << GetLastError();
    EXPECT_EQ(ExportPublic(expanded), full);
    // Parameters of the pair as text.
    DWORD error = 0;
    EXPECT_EQ(TextParam(prov_, user, 105, &error), "1.2.643.7.1.2.1.1.1");
    EXPECT_EQ(TextParam(prov_, user, 103, &error), "1.2.643.7.1.1.2.2");
    Bytes fp(8);
    DWORD fpLength = 8;
    ASSERT_TRUE(Table()->CPGetKeyParam(prov_, user, 107, fp.data(), &fpLength, 0));
    EXPECT_TRUE(std::equal(fp.begin(), fp.end(), full.end() - 64));
    // The parameter OIDs of a pair with a value cannot change.
    EXPECT_EQ(Failure([&] {
                  return Table()->CPSetKeyParam(prov_, user, 105, reinterpret_cast<const BYTE *>("1.2.643.2.2.35.1"),
                                                0);
              }),
              static_cast<DWORD>(NTE_PERM));
    EXPECT_EQ(Failure([&] { return Table()->CPSetKeyParam(prov_, user, 14, nullptr, 0); }),
              static_cast<DWORD>(NTE_PERM));
}

TEST_F(Signatures, AnEphemeralPairWithoutValueTakesItsSetsAndThenItsValue) {
    HCRYPTKEY pair = 0;
    ASSERT_TRUE(Table()->CPGenKey(prov_, 0xAA43, CRYPT_KEY_CREATE_PREGEN, &pair)) << std::hex << GetLastError();
    const auto oid = [](const char *text) { return reinterpret_cast<const BYTE *>(text); };
    struct Case {
        DWORD param;
        const char *value;
        DWORD expected;
    } cases[] = {
        // A 512-bit set on a 1024-bit pair: NTE_BAD_LEN, which the entry's error set reports as NTE_FAIL.
        {106, "1.2.643.2.2.35.1", NTE_FAIL},
        {106, "1.2.643.2.2.30.1", NTE_BAD_TYPE},  // a hash set
        {106, "1.2.3.4", NTE_BAD_TYPE},
        {104, nullptr, NTE_FAIL},
        {20, "1.2.643.7.1.2.1.2.2", NTE_BAD_TYPE},
    };
    for (const Case &c : cases)
        EXPECT_EQ(Failure([&] { return Table()->CPSetKeyParam(prov_, pair, c.param, oid(c.value), 0); }), c.expected)
            << c.param << " " << (c.value != nullptr ? c.value : "none");
    ASSERT_TRUE(Table()->CPSetKeyParam(prov_, pair, 106, oid("1.2.643.7.1.2.1.2.2"), 0)) << std::hex << GetLastError();
    ASSERT_TRUE(Table()->CPSetKeyParam(prov_, pair, 104, oid("1.2.643.7.1.2.5.1.1"), 0)) << std::hex << GetLastError();
    // KP_X's data is a {length, bytes} blob holding a private key of the curve's length.
    BYTE shortValue[1] = {'x'};
    const CRYPT_DATA_BLOB wrongValues[] = {{sizeof shortValue, shortValue}, {64, nullptr}};
    for (const CRYPT_DATA_BLOB &value : wrongValues)
        EXPECT_EQ(
            Failure([&] { return Table()->CPSetKeyParam(prov_, pair, 14, reinterpret_cast<const BYTE *>(&value), 0); }),
            static_cast<DWORD>(NTE_BAD_DATA))
            << value.cbData;
    ASSERT_TRUE(Table()->CPSetKeyParam(prov_, pair, 14, nullptr, 0)) << std::hex << GetLastError();
    DWORD error = 0;
    EXPECT_EQ(TextParam(prov_, pair, 106, &error), "1.2.643.7.1.2.1.2.2");
    EXPECT_EQ(TextParam(prov_, pair, 104, &error), "1.2.643.7.1.2.5.1.1");
    const Bytes blob = ExportPublic(pair);
    EXPECT_EQ(blob.size() > 128 ? blob[4] : 0, 0x3D) << "normalised to the signature algorithm";
    const HCRYPTKEY imported = Import(blob);
    ASSERT_NE(imported, 0u) << std::hex << GetLastError();
    EXPECT_EQ(ExportPublic(imported), blob);
}

TEST_F(Signatures, KeyPairParameterRefusalsByFamily) {
    ASSERT_TRUE(
        Install(0x2203, "1.2.840.10045.3.1.7", "c9afa9d845ba75166b5c215767b1d6934e50c3db36e89b127b8a622b120f6721"));
    HCRYPTKEY user = 0;
    ASSERT_TRUE(Table()->CPGetUserKey(prov_, AT_SIGNATURE, &user));
    DWORD error = 0;
    TextParam(prov_, user, 105, &error);
    EXPECT_EQ(error, static_cast<DWORD>(NTE_BAD_TYPE)) << "an ECDSA pair answers only the fingerprint";
    Bytes fp(8);
    DWORD length = 8;
    EXPECT_TRUE(Table()->CPGetKeyParam(prov_, user, 107, fp.data(), &length, 0));
}

}  // namespace

namespace {

// GOST R 34.10 both ways with OpenSSL's GOST engine. The engine reads a digest as a little-endian integer,
// as the provider reads HP_HASHVAL, and writes s | r big-endian: the provider's r | s little-endian is that
// string reversed; its points are big-endian, the blob's little-endian.
TEST_F(Signatures, GostSignaturesAgreeWithTheGostEngineBothWays) {
    ZT_NEED_GOST_ENGINE();
    // tc26 256 B, C and D are the curves of 1.2.643.2.2.35.1-3, which the engine knows by those OIDs.
    struct Set {
        const char *engineAlgorithm;
        const char *engineOid;
        const char *oid;
        ALG_ID algId;
        ALG_ID hashAlg;
    } sets[] = {
        {"gost2001", "1.2.643.2.2.35.1", "1.2.643.2.2.35.1", 0x2E23, 0x801E},
        {"gost2001", "1.2.643.2.2.35.2", "1.2.643.2.2.35.2", 0x2E23, 0x801E},
        {"gost2001", "1.2.643.2.2.35.3", "1.2.643.2.2.35.3", 0x2E23, 0x801E},
        {"gost2001", "1.2.643.2.2.36.0", "1.2.643.2.2.36.0", 0x2E23, 0x801E},
        {"gost2001", "1.2.643.2.2.36.1", "1.2.643.2.2.36.1", 0x2E23, 0x801E},
        {"gost2012_256", "1.2.643.7.1.2.1.1.1", "1.2.643.7.1.2.1.1.1", 0x2E49, 0x8021},
        {"gost2012_256", "1.2.643.2.2.35.1", "1.2.643.7.1.2.1.1.2", 0x2E49, 0x8021},
        {"gost2012_256", "1.2.643.2.2.35.2", "1.2.643.7.1.2.1.1.3", 0x2E49, 0x8021},
        {"gost2012_256", "1.2.643.2.2.35.3", "1.2.643.7.1.2.1.1.4", 0x2E49, 0x8021},
        {"gost2012_512", "1.2.643.7.1.2.1.2.1", "1.2.643.7.1.2.1.2.1", 0x2E3D, 0x8022},
        {"gost2012_512", "1.2.643.7.1.2.1.2.2", "1.2.643.7.1.2.1.2.2", 0x2E3D, 0x8022},
        {"gost2012_512", "1.2.643.7.1.2.1.2.3", "1.2.643.7.1.2.1.2.3", 0x2E3D, 0x8022},
    };
    const Bytes message = {'m', 'e', 's', 's', 'a', 'g', 'e'};
    for (const Set &set : sets) {
        SCOPED_TRACE(set.oid);
        TearDown();
        SetUp();
        const auto peer = zt::math::testing::PeerSigner::Gost(set.engineAlgorithm, set.engineOid);
        const size_t L = peer.FieldBytes();
        ASSERT_TRUE(Install(set.algId, set.oid, ToHex(peer.PrivateKey()))) << std::hex << ctx_.lastError;
        HCRYPTKEY user = 0;
        ASSERT_TRUE(Table()->CPGetUserKey(prov_, AT_SIGNATURE, &user));
        const Bytes blob = PublicBlob(set.algId, set.oid, Reversed(peer.PublicX()), Reversed(peer.PublicY()));
        const Bytes exported = ExportPublic(user);
        ASSERT_GE(exported.size(), 2 * L);
        EXPECT_TRUE(std::equal(blob.end() - 2 * L, blob.end(), exported.end() - 2 * L)) << "the engine's Q";

        HCRYPTHASH hash = 0;
        ASSERT_TRUE(Table()->CPCreateHash(prov_, set.hashAlg, 0, 0, &hash));
        ASSERT_TRUE(Table()->CPHashData(prov_, hash, message.data(), static_cast<DWORD>(message.size()), 0));
        Bytes digest(L);
        DWORD length = static_cast<DWORD>(digest.size());
        ASSERT_TRUE(Table()->CPGetHashParam(prov_, hash, HP_HASHVAL, digest.data(), &length, 0));
        const Bytes ours = Sign(hash);
        ASSERT_EQ(ours.size(), 2 * L);
        EXPECT_TRUE(peer.Verify(digest, Reversed(ours))) << "the engine verifies ours";
        const HCRYPTKEY imported = Import(blob);
        ASSERT_NE(imported, 0u) << std::hex << GetLastError();
        EXPECT_EQ(Verify(hash, Reversed(peer.Sign(digest)), imported), 0u) << "ours verifies the engine's";
        Table()->CPDestroyHash(prov_, hash);
    }
}

}  // namespace

namespace {

int64_t fixedSeconds = 0;
DWORD FixedTime(KvC_TIME_VALUE_ *time, void *) {
    time->tv_sec = fixedSeconds;
    time->tv_usec = 0;
    return 0;
}

constexpr int64_t kLastMinuteOf2019 = 1577836740;  // 2019-12-31 23:59 UTC
constexpr int64_t kFirstSecondOf2020 = 1577836800;  // 2020-01-01 00:00 UTC
constexpr uint64_t kUnixEpochAsFileTime = 116444736000000000ull;

// The policy on GOST R 34.10-2001 signatures and the trust of public keys under StrengthenedKeyUsageControl,
// on the process's provider with its clock replaced.
TEST_F(Signatures, Gost2001SigningFollowsTheDatePolicyAndUntrustedKeysAreRefused) {
    zt::provider::testing::RunInFreshProcess([this] {
        CRYPT_CSP *csp = KvGetDefaultCSP();
        ASSERT_NE(csp, nullptr);
        // The tester thread reads the clock on its own: it stops before the clock is swapped under it.
        ASSERT_TRUE(StopTesterThread());
        csp->config.timeOfDay = FixedTime;
        csp->StrengthenedKeyUsageControl = 1;
        const Vector v = VectorsOf("gost3410.vec", "GOST-R-34.10-Sign").front();
        const std::string oid = CurveOid(v.Text("Curve"));
        ASSERT_TRUE(Install(0x2E23, oid, v.Text("D")));
        const HCRYPTHASH hash = HashOfValue(0x801E, LittleEndian(v.Text("E"), 32));
        Bytes signature(64);
        DWORD length = 64;
        auto sign = [&] {
            length = 64;
            return Table()->CPSignHash(prov_, hash, AT_SIGNATURE, nullptr, 0, signature.data(), &length);
        };
        fixedSeconds = kLastMinuteOf2019;
        EXPECT_TRUE(sign()) << std::hex << GetLastError();
        fixedSeconds = kFirstSecondOf2020;
        EXPECT_EQ(Failure(sign), static_cast<DWORD>(NTE_PERM));
        // A forbid time of its own decides, whatever the strengthened control says.
        csp->forbidTimeSign2001Set = 1;
        csp->forbid_time_sign_2001 = kUnixEpochAsFileTime + 10000000ull * (kFirstSecondOf2020 + 3600);
        EXPECT_TRUE(sign()) << std::hex << GetLastError();
        fixedSeconds = kFirstSecondOf2020 + 3600;
        EXPECT_EQ(Failure(sign), static_cast<DWORD>(NTE_PERM));
        csp->forbidTimeSign2001Set = 0;

        // A public key from a blob is trusted only with the blob's mark or the call's flag.
        fixedSeconds = kLastMinuteOf2019;
        ASSERT_TRUE(sign());
        const size_t L = 32;
        const Bytes x = LittleEndian(v.Text("Qx"), L), y = LittleEndian(v.Text("Qy"), L);
        const HCRYPTKEY plain = Import(PublicBlob(0x2E23, oid, x, y));
        const HCRYPTKEY marked = Import(PublicBlob(0x2E23, oid, x, y, CRYPT_KEY_PAIR_TRUSTED_BLOB));
        ASSERT_NE(plain, 0u);
        ASSERT_NE(marked, 0u);
        EXPECT_EQ(Verify(hash, signature, plain), static_cast<DWORD>(NTE_BAD_PUBLIC_KEY));
        EXPECT_EQ(Verify(hash, signature, plain, CRYPT_VERIFY_TRUST), 0u);
        EXPECT_EQ(Verify(hash, signature, marked), 0u);
        HCRYPTKEY user = 0;
        ASSERT_TRUE(Table()->CPGetUserKey(prov_, AT_SIGNATURE, &user));
        EXPECT_EQ(Verify(hash, signature, user), 0u) << "a pair holding its private key is trusted";
    });
}

}  // namespace

namespace {

TEST_F(Signatures, SeveralHashValuesAreSignedInOrderAndVerifiedTogether) {
    ASSERT_TRUE(
        Install(0x2E49, "1.2.643.2.2.35.1", "7a929ade789bb9be10ed359dd39a72c11b60961f49397eee1d19ce9891ec3b28"));
    Bytes values(64);
    for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<BYTE>(3 * i + 1);
    HCRYPTHASH both = 0;
    ASSERT_TRUE(Table()->CPCreateHash(prov_, 0x8021, 0, 0x02000008, &both)) << std::hex << GetLastError();
    ASSERT_TRUE(Table()->CPSetHashParam(prov_, both, HP_HASHVAL, values.data(), 0)) << std::hex << GetLastError();
    const Bytes signatures = Sign(both);
    ASSERT_EQ(signatures.size(), 128u);
    HCRYPTKEY user = 0;
    ASSERT_TRUE(Table()->CPGetUserKey(prov_, AT_SIGNATURE, &user));
    EXPECT_EQ(Verify(both, signatures, user), 0u);
    // Each signature is that of its own value.
    for (int i = 0; i < 2; ++i) {
        const HCRYPTHASH one = HashOfValue(0x8021, Bytes(values.begin() + 32 * i, values.begin() + 32 * (i + 1)));
        EXPECT_EQ(Verify(one, Bytes(signatures.begin() + 64 * i, signatures.begin() + 64 * (i + 1)), user), 0u) << i;
        Table()->CPDestroyHash(prov_, one);
    }
    Bytes swapped(signatures.begin() + 64, signatures.end());
    swapped.insert(swapped.end(), signatures.begin(), signatures.begin() + 64);
    EXPECT_EQ(Verify(both, swapped, user), static_cast<DWORD>(NTE_BAD_SIGNATURE));
    Table()->CPDestroyHash(prov_, both);
}

TEST_F(Signatures, ExportChecksItsFlagsAndReportsTheNeededLength) {
    ASSERT_TRUE(
        Install(0x2E49, "1.2.643.2.2.35.1", "7a929ade789bb9be10ed359dd39a72c11b60961f49397eee1d19ce9891ec3b28"));
    HCRYPTKEY user = 0;
    ASSERT_TRUE(Table()->CPGetUserKey(prov_, AT_SIGNATURE, &user));
    DWORD length = 0;
    EXPECT_EQ(Failure([&] { return Table()->CPExportKey(prov_, user, 0, 7, 1, nullptr, &length); }),
              static_cast<DWORD>(NTE_BAD_FLAGS));
    EXPECT_EQ(Failure([&] { return Table()->CPExportKey(prov_, user, 0, 6, 0, nullptr, nullptr); }),
              static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    const Bytes full = ExportPublic(user);
    Bytes small(full.size() - 1);
    length = static_cast<DWORD>(small.size());
    EXPECT_EQ(Failure([&] { return Table()->CPExportKey(prov_, user, 0, 6, 0, small.data(), &length); }),
              static_cast<DWORD>(ERROR_MORE_DATA));
    EXPECT_EQ(length, full.size()) << "the needed length is written back on failure too";
    EXPECT_EQ(Failure([&] { return Table()->CPExportKey(prov_, user, 0, 8, 0, nullptr, &length); }),
              static_cast<DWORD>(NTE_BAD_TYPE));
}

}  // namespace

namespace {

// An AES-128 key derived from the SHA-256 of a secret: its value is the digest's first 16 bytes.
HCRYPTKEY DerivedAesKey(HCRYPTPROV prov, Bytes *value) {
    const Bytes secret = {'w', 'r', 'a', 'p'};
    Bytes digest(SHA256_DIGEST_LENGTH);
    SHA256(secret.data(), secret.size(), digest.data());
    value->assign(digest.begin(), digest.begin() + 16);
    HCRYPTHASH hash = 0;
    EXPECT_TRUE(Table()->CPCreateHash(prov, 0x800C, 0, 0, &hash));
    EXPECT_TRUE(Table()->CPHashData(prov, hash, secret.data(), static_cast<DWORD>(secret.size()), 0));
    HCRYPTKEY key = 0;
    EXPECT_TRUE(Table()->CPDeriveKey(prov, 0x660E, hash, 128u << 16, &key)) << std::hex << GetLastError();
    Table()->CPDestroyHash(prov, hash);
    return key;
}

TEST_F(Signatures, EcdsaPrivateKeysTravelAsEcPrivateKeyUnderAnAesKeyThatOpenSslReads) {
    const char *d = "c9afa9d845ba75166b5c215767b1d6934e50c3db36e89b127b8a622b120f6721";
    ASSERT_TRUE(Install(0x2203, "1.2.840.10045.3.1.7", d, CRYPT_KEY_CREATE_EXPORTABLE));
    HCRYPTKEY user = 0;
    ASSERT_TRUE(Table()->CPGetUserKey(prov_, AT_SIGNATURE, &user));
    const Bytes publicBlob = ExportPublic(user);
    Bytes aesValue;
    const HCRYPTKEY aes = DerivedAesKey(prov_, &aesValue);
    ASSERT_NE(aes, 0u);
    DWORD length = 0;
    ASSERT_TRUE(Table()->CPExportKey(prov_, user, aes, 7, 0, nullptr, &length)) << std::hex << GetLastError();
    Bytes blob(length);
    ASSERT_TRUE(Table()->CPExportKey(prov_, user, aes, 7, 0, blob.data(), &length)) << std::hex << GetLastError();
    blob.resize(length);
    EXPECT_EQ(blob[0], 7);
    EXPECT_EQ(blob[1], 0x20);
    // OpenSSL decrypts the body (AES-128-CBC, zero IV, PKCS#7 padding) and reads the same key.
    EVP_CIPHER_CTX *cipher = EVP_CIPHER_CTX_new();
    const BYTE iv[16] = {};
    Bytes der(blob.size());
    int n = 0, tail = 0;
    ASSERT_EQ(EVP_DecryptInit_ex(cipher, EVP_aes_128_cbc(), nullptr, aesValue.data(), iv), 1);
    ASSERT_EQ(EVP_DecryptUpdate(cipher, der.data(), &n, blob.data() + 8, static_cast<int>(blob.size() - 8)), 1);
    ASSERT_EQ(EVP_DecryptFinal_ex(cipher, der.data() + n, &tail), 1);
    EVP_CIPHER_CTX_free(cipher);
    der.resize(n + tail);
    const BYTE *p = der.data();
    EC_KEY *read = d2i_ECPrivateKey(nullptr, &p, static_cast<long>(der.size()));
    ASSERT_NE(read, nullptr);
    char *readD = BN_bn2hex(EC_KEY_get0_private_key(read));
    std::string lower(readD);
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    EXPECT_EQ(lower, d);
    EXPECT_EQ(EC_GROUP_get_curve_name(EC_KEY_get0_group(read)), NID_X9_62_prime256v1);
    OPENSSL_free(readD);
    EC_KEY_free(read);

    // Back into a fresh context under the same key, and an ECPrivateKey that OpenSSL encrypted.
    TearDown();
    SetUp();
    const HCRYPTKEY aes2 = DerivedAesKey(prov_, &aesValue);
    HCRYPTKEY imported = 0;
    ASSERT_TRUE(Table()->CPImportKey(prov_, blob.data(), static_cast<DWORD>(blob.size()), aes2, 0, &imported))
        << std::hex << GetLastError();
    HCRYPTKEY user2 = 0;
    ASSERT_TRUE(Table()->CPGetUserKey(prov_, AT_SIGNATURE, &user2));
    EXPECT_EQ(ExportPublic(user2), publicBlob);
    // A changed body is refused and leaves no key.
    Bytes changed = blob;
    changed[9] ^= 1;
    TearDown();
    SetUp();
    const HCRYPTKEY aes3 = DerivedAesKey(prov_, &aesValue);
    EXPECT_FALSE(Table()->CPImportKey(prov_, changed.data(), static_cast<DWORD>(changed.size()), aes3, 0, &imported));
    EXPECT_FALSE(Table()->CPGetUserKey(prov_, AT_SIGNATURE, &user2));
}

// The standard output of a shell command line (whose parts the test writes itself), and its exit status.
std::string Shell(const std::string &command, int *status) {
    std::string out;
    FILE *pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        *status = -1;
        return out;
    }
    char chunk[256];
    size_t n = 0;
    while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) out.append(chunk, n);
    *status = pclose(pipe);
    return out;
}

Bytes ReadFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string &path, const BYTE *data, size_t size) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char *>(data), static_cast<std::streamsize>(size));
}

// A scratch directory for the command-line tool's files, removed with its contents.
struct ScratchDir {
    std::string path;
    ScratchDir() {
        char name[] = "/tmp/zt-ecdsa-XXXXXX";
        if (mkdtemp(name) != nullptr) path = name;
    }
    ~ScratchDir() {
        if (!path.empty()) std::filesystem::remove_all(path);
    }
};

// The same travel checked with the openssl command line: our export decrypted by "openssl enc -d" and read
// by "openssl ec", and keys that "openssl ecparam" made and "openssl enc" encrypted imported.
TEST_F(Signatures, EcdsaPrivateKeysTravelBothWaysWithTheOpenSslCommandLine) {
    int status = 0;
    Shell("openssl version", &status);
    if (status != 0) GTEST_SKIP() << "no openssl command";
    ScratchDir dir;
    ASSERT_FALSE(dir.path.empty());
    const std::string zeroIv(32, '0');
    struct Curve {
        const char *name, *oid;
        size_t L;
    } curves[] = {{"prime256v1", "1.2.840.10045.3.1.7", 32}, {"secp384r1", "1.3.132.0.34", 48}};
    for (const Curve &c : curves) {
        SCOPED_TRACE(c.name);
        const std::string key = dir.path + "/key.der", encrypted = dir.path + "/key.enc";
        Shell("openssl ecparam -name " + std::string(c.name) + " -genkey -noout -outform DER -out " + key, &status);
        ASSERT_EQ(status, 0);
        // The private key as OpenSSL prints it, and its public point from the SubjectPublicKeyInfo.
        std::string text = Shell("openssl ec -inform DER -in " + key + " -text -noout 2>/dev/null", &status);
        ASSERT_EQ(status, 0);
        const Bytes spki = FromHex(Shell(
            "openssl ec -inform DER -in " + key + " -pubout -outform DER 2>/dev/null | od -An -v -tx1 | tr -d ' \\n'",
            &status));
        ASSERT_GE(spki.size(), 2 * c.L);
        const Bytes x(spki.end() - 2 * static_cast<long>(c.L), spki.end() - static_cast<long>(c.L));
        const Bytes y(spki.end() - static_cast<long>(c.L), spki.end());
        const Bytes expectedPublic = PublicBlob(0x2203, c.oid, Reversed(x), Reversed(y));

        // Imported from "openssl enc" under the AES key (the ECPrivateKey carries its public key too).
        TearDown();
        SetUp();
        Bytes aesValue;
        const HCRYPTKEY aes = DerivedAesKey(prov_, &aesValue);
        ASSERT_NE(aes, 0u);
        Shell(
            "openssl enc -aes-128-cbc -K " + ToHex(aesValue) + " -iv " + zeroIv + " -in " + key + " -out " + encrypted,
            &status);
        ASSERT_EQ(status, 0);
        Bytes blob{7, 0x20, 0, 0, 0x03, 0x22, 0, 0};
        const Bytes body = ReadFile(encrypted);
        blob.insert(blob.end(), body.begin(), body.end());
        HCRYPTKEY imported = 0;
        ASSERT_TRUE(Table()->CPImportKey(prov_, blob.data(), static_cast<DWORD>(blob.size()), aes, 0, &imported))
            << std::hex << GetLastError();
        HCRYPTKEY user = 0;
        ASSERT_TRUE(Table()->CPGetUserKey(prov_, AT_SIGNATURE, &user));
        EXPECT_EQ(ExportPublic(user), expectedPublic);

        // Exported again under an exportable install of the same value, decrypted and read by the command line.
        TearDown();
        SetUp();
        const size_t privAt = text.find("priv:"), pubAt = text.find("pub:");
        ASSERT_NE(privAt, std::string::npos);
        std::string dHex;
        for (char ch : text.substr(privAt + 5, pubAt - privAt - 5))
            if (std::isxdigit(static_cast<unsigned char>(ch))) dHex.push_back(ch);
        ASSERT_TRUE(Install(0x2203, c.oid, dHex, CRYPT_KEY_CREATE_EXPORTABLE));
        ASSERT_TRUE(Table()->CPGetUserKey(prov_, AT_SIGNATURE, &user));
        const HCRYPTKEY aes2 = DerivedAesKey(prov_, &aesValue);
        DWORD length = 0;
        ASSERT_TRUE(Table()->CPExportKey(prov_, user, aes2, 7, 0, nullptr, &length)) << std::hex << GetLastError();
        Bytes exported(length);
        ASSERT_TRUE(Table()->CPExportKey(prov_, user, aes2, 7, 0, exported.data(), &length));
        exported.resize(length);
        WriteFile(encrypted, exported.data() + 8, exported.size() - 8);
        const std::string read = Shell("openssl enc -d -aes-128-cbc -K " + ToHex(aesValue) + " -iv " + zeroIv +
                                           " -in " + encrypted + " | openssl ec -inform DER -text -noout 2>/dev/null",
                                       &status);
        ASSERT_EQ(status, 0);
        // The same private key and curve; our form carries no public key, so OpenSSL derives it.
        EXPECT_EQ(read.substr(read.find("priv:"), read.find("pub:") - read.find("priv:")),
                  text.substr(privAt, pubAt - privAt));
        EXPECT_NE(read.find(std::string("ASN1 OID: ") + (c.L == 32 ? "prime256v1" : "secp384r1")), std::string::npos);
        EXPECT_EQ(read.substr(read.find("pub:")), text.substr(pubAt));
    }
}

// A point whose X has zero upper words is written at the curve's full length and reads back. Written with both
// halves on the length of X's non-zero words, it loses the upper bytes of Y: such a blob is refused as a point
// off the curve rather than read as another key.
TEST_F(Signatures, APointWithASmallXTravelsAtFullLength) {
    const std::string oid = "1.2.643.2.2.35.1";
    HCRYPTKEY small = 0;
    Bytes x(32);
    for (BYTE candidate = 2; candidate < 200 && small == 0; ++candidate) {
        x[0] = candidate;
        Bytes compressed = PublicBlob(0x2E49, oid, x, {0x02});
        const DWORD bits = 8 * 33;  // a compressed point of a 256-bit key
        std::memcpy(compressed.data() + 12, &bits, 4);
        small = Import(compressed);
    }
    ASSERT_NE(small, 0u);
    SCOPED_TRACE(static_cast<int>(x[0]));
    const Bytes full = ExportPublic(small);
    DWORD bits = 0;
    std::memcpy(&bits, full.data() + 12, 4);
    EXPECT_EQ(bits, 512u);
    const Bytes point(full.end() - 64, full.end());
    EXPECT_TRUE(std::equal(x.begin(), x.end(), point.begin())) << "X on 32 bytes, its upper ones zero";
    const HCRYPTKEY again = Import(full);
    ASSERT_NE(again, 0u);
    EXPECT_EQ(ExportPublic(again), full);
    // Both halves on the 4 bytes of X's one non-zero word: Y loses its upper bytes and the point is refused.
    Bytes cut(full.begin(), full.end() - 64);
    cut.insert(cut.end(), point.begin(), point.begin() + 4);
    cut.insert(cut.end(), point.begin() + 32, point.begin() + 36);
    DWORD error = 0;
    EXPECT_EQ(Import(cut, &error), 0u);
    EXPECT_EQ(error, static_cast<DWORD>(NTE_BAD_DATA));
}

// The blob body writer called directly: a size pass that adds what the writing pass writes, the cursor moved
// by that much, and its refusals.
TEST_F(Signatures, TheBlobBodyWriterSizesWritesAndRefuses) {
    ASSERT_TRUE(Install(0x2E3D, "1.2.643.7.1.2.1.2.1", "12345678"));
    HCRYPTKEY user = 0;
    ASSERT_TRUE(Table()->CPGetUserKey(prov_, AT_SIGNATURE, &user));
    zt::provider::ScopedScratchArena arena(&ctx_);
    auto *key = static_cast<CRYPT_KEY_OBJECT *>(
        KvCSPGetHandle(&ctx_, static_cast<DWORD>(user), CRYPT_OBJECT_KIND_ANY_KEY, CRWLOCK_READ));
    ASSERT_NE(key, nullptr);
    for (DWORD flags : {0u, static_cast<DWORD>(CRYPT_EXPORT_COMPRESSED)}) {
        const Bytes entry = ExportPublic(user, flags);
        DWORD size = 5;  // sizes are added to what the caller has
        ASSERT_TRUE(b2e_CRYPT_COMMON_KEY(&ctx_, nullptr, &size, key, container_, nullptr, 6, flags));
        EXPECT_EQ(size, 5 + entry.size());
        Bytes written(entry.size() + 4, 0xEE);
        BYTE *cursor = written.data();
        DWORD length = 0;
        ASSERT_TRUE(b2e_CRYPT_COMMON_KEY(&ctx_, &cursor, &length, key, container_, nullptr, 6, flags))
            << std::hex << ctx_.lastError;
        EXPECT_EQ(length, entry.size());
        EXPECT_EQ(cursor, written.data() + entry.size());
        EXPECT_TRUE(std::equal(entry.begin(), entry.end(), written.begin()));
        EXPECT_EQ(written.back(), 0xEE) << "nothing beyond the body";
    }
    DWORD size = 0;
    SetLastError(0);
    EXPECT_FALSE(b2e_CRYPT_COMMON_KEY(&ctx_, nullptr, &size, key, container_, nullptr, 8, 0));
    EXPECT_EQ(ctx_.lastError, static_cast<DWORD>(NTE_BAD_TYPE));
    // The wrapped private key needs an exchange key; unknown kinds are refused.
    EXPECT_FALSE(b2e_CRYPT_COMMON_KEY(&ctx_, nullptr, &size, key, container_, nullptr, 7, 0));
    EXPECT_EQ(ctx_.lastError, static_cast<DWORD>(NTE_BAD_KEY_STATE));
    EXPECT_FALSE(b2e_KeyMaterial(&ctx_, nullptr, &size, container_, nullptr, 64, nullptr, 3));
    EXPECT_EQ(ctx_.lastError, static_cast<DWORD>(NTE_BAD_FLAGS));
    KvCSPReleaseHandle(&ctx_, &key->header, CRWLOCK_READ);
}

}  // namespace

namespace {

// A public point as the blob of a P-256 public key.
Bytes P256Blob(const EC_GROUP *group, const EC_POINT *point) {
    BIGNUM *x = BN_new(), *y = BN_new();
    EC_POINT_get_affine_coordinates(group, point, x, y, nullptr);
    Bytes blob = PublicBlob(0x2203, "1.2.840.10045.3.1.7", Reversed(BnBytes(x, 32)), Reversed(BnBytes(y, 32)));
    BN_free(x);
    BN_free(y);
    return blob;
}

TEST_F(Signatures, APublicImportKeyMovesTheBlobsPointByItsOwn) {
    EC_GROUP *group = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
    BN_CTX *bn = BN_CTX_new();
    EC_POINT *a = EC_POINT_new(group), *b = EC_POINT_new(group), *expected = EC_POINT_new(group);
    BIGNUM *ka = BN_new(), *kb = BN_new();
    BN_set_word(ka, 12345);
    BN_set_word(kb, 67890);
    EC_POINT_mul(group, a, ka, nullptr, nullptr, bn);
    EC_POINT_mul(group, b, kb, nullptr, nullptr, bn);
    const HCRYPTKEY lender = Import(P256Blob(group, b));
    ASSERT_NE(lender, 0u);
    for (const DWORD flags : {0u, 0x400u}) {
        SCOPED_TRACE(flags);
        HCRYPTKEY moved = 0;
        const Bytes blob = P256Blob(group, a);
        ASSERT_TRUE(Table()->CPImportKey(prov_, blob.data(), static_cast<DWORD>(blob.size()), lender, flags, &moved))
            << std::hex << GetLastError();
        EC_POINT_copy(expected, b);
        if (flags != 0) EC_POINT_invert(group, expected, bn);
        EC_POINT_add(group, expected, a, expected, bn);
        EXPECT_EQ(ExportPublic(moved), P256Blob(group, expected)) << "the blob's point plus or minus the lender's";
    }
    // A point that cancels the lender's leaves nothing.
    EC_POINT_copy(expected, b);
    EC_POINT_invert(group, expected, bn);
    const Bytes cancelling = P256Blob(group, expected);
    HCRYPTKEY none = 0;
    EXPECT_FALSE(
        Table()->CPImportKey(prov_, cancelling.data(), static_cast<DWORD>(cancelling.size()), lender, 0, &none));
    // A blob on another curve than the lender's is refused.
    const Bytes other = PublicBlob(0x2203, "1.3.132.0.34", Bytes(48, 1), Bytes(48, 2));
    EXPECT_FALSE(Table()->CPImportKey(prov_, other.data(), static_cast<DWORD>(other.size()), lender, 0, &none));
    for (EC_POINT *p : {a, b, expected}) EC_POINT_free(p);
    BN_free(ka);
    BN_free(kb);
    BN_CTX_free(bn);
    EC_GROUP_free(group);
}

}  // namespace

namespace {

TEST_F(Signatures, ADescriptionContinuesTheHashAndMustBeGivenAgainToVerify) {
    ASSERT_TRUE(
        Install(0x2E49, "1.2.643.7.1.2.1.1.1", "7a929ade789bb9be10ed359dd39a72c11b60961f49397eee1d19ce9891ec3b28"));
    const Bytes message = {'d', 'o', 'c'};
    const wchar_t description[] = L"contract";
    auto fed = [&] {
        HCRYPTHASH hash = 0;
        EXPECT_TRUE(Table()->CPCreateHash(prov_, 0x8021, 0, 0, &hash));
        EXPECT_TRUE(Table()->CPHashData(prov_, hash, message.data(), static_cast<DWORD>(message.size()), 0));
        return hash;
    };
    const HCRYPTHASH signing = fed();
    DWORD length = 64;
    Bytes signature(64);
    ASSERT_TRUE(Table()->CPSignHash(prov_, signing, AT_SIGNATURE, reinterpret_cast<LPCWSTR>(description), 0,
                                    signature.data(), &length))
        << std::hex << GetLastError();
    HCRYPTKEY user = 0;
    ASSERT_TRUE(Table()->CPGetUserKey(prov_, AT_SIGNATURE, &user));
    const HCRYPTHASH withDescription = fed(), without = fed();
    SetLastError(0);
    EXPECT_TRUE(Table()->CPVerifySignature(prov_, withDescription, signature.data(), 64, user,
                                           reinterpret_cast<LPCWSTR>(description), 0))
        << std::hex << GetLastError();
    EXPECT_EQ(Verify(without, signature, user), static_cast<DWORD>(NTE_BAD_SIGNATURE));
    // A value set from outside cannot be continued: NTE_BAD_HASH_STATE, which the entry's error set reports
    // as its fallback NTE_NO_KEY.
    const HCRYPTHASH set = HashOfValue(0x8021, Bytes(32, 1));
    EXPECT_EQ(Failure([&] {
                  length = 64;
                  return Table()->CPSignHash(prov_, set, AT_SIGNATURE, reinterpret_cast<LPCWSTR>(description), 0,
                                             signature.data(), &length);
              }),
              static_cast<DWORD>(NTE_NO_KEY));
    for (HCRYPTHASH h : {signing, withDescription, without, set}) Table()->CPDestroyHash(prov_, h);
}

}  // namespace

namespace {

TEST_F(Signatures, ABarePointMakesABlobThatImportsAsItsKey) {
    const Vector v = VectorsOf("gost3410.vec", "GOST-R-34.10-Sign").at(2);  // generated on Korvel-A
    const std::string oid = CurveOid(v.Text("Curve"));
    Bytes point = LittleEndian(v.Text("Qx"), 32);
    const Bytes y = LittleEndian(v.Text("Qy"), 32);
    point.insert(point.end(), y.begin(), y.end());
    zt::provider::ScopedScratchArena arena(&ctx_);
    zt::provider::KvOidBuffer parsed;
    ASSERT_TRUE(zt::provider::TextToOid(oid.c_str(), &parsed));
    DWORD length = 0;
    ASSERT_TRUE(MakePublicBlobForOpenKey(&ctx_, container_, nullptr, 0xAA46, point.data(), 64, parsed.AsOid(), nullptr,
                                         &length));
    Bytes blob(length - 1);
    DWORD shortLength = static_cast<DWORD>(blob.size());
    EXPECT_FALSE(MakePublicBlobForOpenKey(&ctx_, container_, nullptr, 0xAA46, point.data(), 64, parsed.AsOid(),
                                          blob.data(), &shortLength));
    EXPECT_EQ(shortLength, length);
    blob.resize(length);
    ASSERT_TRUE(MakePublicBlobForOpenKey(&ctx_, container_, nullptr, 0xAA46, point.data(), 64, parsed.AsOid(),
                                         blob.data(), &length));
    DWORD algId;
    std::memcpy(&algId, blob.data() + 4, 4);
    EXPECT_EQ(algId, CALG_GR3410EL_12_256) << "normalised to the family's signature algorithm";
    const HCRYPTKEY key = Import(blob);
    ASSERT_NE(key, 0u) << std::hex << GetLastError();
    const Bytes exported = ExportPublic(key);
    EXPECT_TRUE(std::equal(point.begin(), point.end(), exported.end() - 64));
    EXPECT_FALSE(MakePublicBlobForOpenKey(&ctx_, container_, nullptr, 0xAA47, point.data(), 64, parsed.AsOid(), nullptr,
                                          &length));
}

}  // namespace
