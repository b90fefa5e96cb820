// The simulated cards' cryptography over OpenSSL: keys are made by the GOST engine and kept as their scalars; a
// signature or agreement rebuilds the engine's key from the scalar on the key's curve.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "cardsim/card_crypto.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/engine.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/obj_mac.h>
#include <openssl/objects.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>

#include <winapi/alg_id.h>

#include "cardsim/peer_curve.h"
#include "vectors.h"

namespace cardsim::crypto {
namespace {

constexpr size_t kHalf = 64;

ENGINE *Engine() {
    static ENGINE *engine = [] {
        ENGINE_load_builtin_engines();
        ENGINE *e = ENGINE_by_id("gost");
        if (e != nullptr && !ENGINE_init(e)) {
            ENGINE_free(e);
            e = nullptr;
        }
        // Keys of the engine's types need its ASN.1 methods, which nothing registers in a process that loads no
        // OpenSSL configuration naming the engine.
        if (e != nullptr) ENGINE_register_pkey_asn1_meths(e);
        return e;
    }();
    return engine;
}

int NidOfType(uint32_t type) {
    switch (type) {
    case 1:
        return NID_id_GostR3410_2001;
    case 2:
        return NID_id_GostR3410_2012_256;
    case 3:
        return NID_id_GostR3410_2012_512;
    default:
        return NID_undef;
    }
}

size_t LengthOfType(uint32_t type) { return type == 3 ? 64 : 32; }

struct PkeyFree {
    void operator()(EVP_PKEY *key) const { EVP_PKEY_free(key); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
struct CtxFree {
    void operator()(EVP_PKEY_CTX *ctx) const { EVP_PKEY_CTX_free(ctx); }
};
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, CtxFree>;
struct BnFree {
    void operator()(BIGNUM *n) const { BN_clear_free(n); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

// A fresh key of the engine on the curve (an ECDSA key: of OpenSSL's EC); its scalar may then be replaced.
Pkey Generate(uint32_t type, const std::string &oid) {
    if (type == 4) {
        EC_KEY *ec = EC_KEY_new_by_curve_name(OBJ_txt2nid(oid.c_str()));
        Pkey made(EVP_PKEY_new());
        if (ec == nullptr || made == nullptr || EC_KEY_generate_key(ec) != 1 ||
            EVP_PKEY_assign_EC_KEY(made.get(), ec) != 1) {
            EC_KEY_free(ec);
            return nullptr;
        }
        return made;
    }
    const int nid = NidOfType(type);
    if (nid == NID_undef || Engine() == nullptr) return nullptr;
    PkeyCtx ctx(EVP_PKEY_CTX_new_id(nid, Engine()));
    EVP_PKEY *made = nullptr;
    if (ctx == nullptr || EVP_PKEY_keygen_init(ctx.get()) <= 0 ||
        EVP_PKEY_CTX_ctrl_str(ctx.get(), "paramset", oid.c_str()) <= 0 || EVP_PKEY_keygen(ctx.get(), &made) <= 0)
        return nullptr;
    return Pkey(made);
}

EC_KEY *EcOf(EVP_PKEY *key) { return static_cast<EC_KEY *>(EVP_PKEY_get0(key)); }

Bytes BigEndian(const BIGNUM *n, size_t length) {
    std::vector<uint8_t> out(length);
    BN_bn2binpad(n, out.data(), static_cast<int>(length));
    return out;
}

// The engine's key of a card key (the private scalar set, the public point made from it).
Pkey KeyOf(uint32_t type, const std::string &oid, const Bytes &secret) {
    Pkey made = Generate(type, oid);
    if (made == nullptr) return nullptr;
    EC_KEY *ec = EcOf(made.get());
    const EC_GROUP *group = EC_KEY_get0_group(ec);
    Bn d(BN_bin2bn(secret.data(), static_cast<int>(secret.size()), nullptr));
    EC_POINT *q = EC_POINT_new(group);
    const bool ok = d != nullptr && q != nullptr && EC_POINT_mul(group, q, d.get(), nullptr, nullptr, nullptr) == 1 &&
                    EC_KEY_set_private_key(ec, d.get()) == 1 && EC_KEY_set_public_key(ec, q) == 1;
    EC_POINT_free(q);
    return ok ? std::move(made) : nullptr;
}

// A public key of the engine on the key's curve at the point X || Y (big-endian, length each).
Pkey PeerOf(uint32_t type, const std::string &oid, const uint8_t *x, const uint8_t *y, size_t length) {
    Pkey made = Generate(type, oid);
    if (made == nullptr) return nullptr;
    EC_KEY *ec = EcOf(made.get());
    Bn bx(BN_bin2bn(x, static_cast<int>(length), nullptr)), by(BN_bin2bn(y, static_cast<int>(length), nullptr));
    // Without the fresh key's scalar, which the point would be checked against.
    EC_KEY_set_private_key(ec, nullptr);
    if (EC_KEY_set_public_key_affine_coordinates(ec, bx.get(), by.get()) != 1) return nullptr;
    return made;
}

void Fill(uint32_t type, EVP_PKEY *made, Bytes &secret, Bytes &point) {
    const EC_KEY *ec = EcOf(made);
    const size_t length = LengthOfType(type);
    secret = BigEndian(EC_KEY_get0_private_key(ec), length);
    Bn x(BN_new()), y(BN_new());
    EC_POINT_get_affine_coordinates(EC_KEY_get0_group(ec), EC_KEY_get0_public_key(ec), x.get(), y.get(), nullptr);
    point = BigEndian(x.get(), length);
    const Bytes yb = BigEndian(y.get(), length);
    point.insert(point.end(), yb.begin(), yb.end());
}

std::vector<uint8_t> Reversed(const uint8_t *bytes, size_t length) {
    std::vector<uint8_t> out(bytes, bytes + length);
    std::reverse(out.begin(), out.end());
    return out;
}

struct BnCtxFree {
    void operator()(BN_CTX *c) const { BN_CTX_free(c); }
};

// x(k*G) mod q on the key's group.
Bn XOfMultiple(const EC_GROUP *group, const BIGNUM *k, BN_CTX *bn) {
    EC_POINT *p = EC_POINT_new(group);
    Bn x(BN_new());
    const bool ok = p != nullptr && EC_POINT_mul(group, p, k, nullptr, nullptr, bn) == 1 &&
                    EC_POINT_get_affine_coordinates(group, p, x.get(), nullptr, bn) == 1 &&
                    BN_nnmod(x.get(), x.get(), EC_GROUP_get0_order(group), bn) == 1;
    EC_POINT_free(p);
    return ok ? std::move(x) : nullptr;
}

Bn RandomBelow(const BIGNUM *q) {
    Bn k(BN_new());
    do {
        BN_rand_range(k.get(), q);
    } while (BN_is_zero(k.get()));
    return k;
}

// The reader's ids of the seven parameter sets.
struct SpCurveOf {
    uint32_t id;
    const char *oid;
};
constexpr SpCurveOf kSpCurves[] = {{4, "1.2.643.7.1.2.1.1.1"}, {2, "1.2.643.2.2.35.1"},    {1, "1.2.643.2.2.35.2"},
                                   {3, "1.2.643.2.2.35.3"},    {9, "1.2.643.7.1.2.1.2.1"}, {10, "1.2.643.7.1.2.1.2.2"},
                                   {11, "1.2.643.7.1.2.1.2.3"}};

struct GroupFree {
    void operator()(EC_GROUP *g) const { EC_GROUP_free(g); }
};
struct PointFree {
    void operator()(EC_POINT *p) const { EC_POINT_clear_free(p); }
};
using Group = std::unique_ptr<EC_GROUP, GroupFree>;
using Point = std::unique_ptr<EC_POINT, PointFree>;
using BnCtx = std::unique_ptr<BN_CTX, BnCtxFree>;

// What the card knows of a parameter set, read once from the project's vector files: the fields of its curves.vec
// section and its fixed points Q(1..4) of sespake.vec (affine Weierstrass X then Y, big-endian).
struct SpSetData {
    std::map<std::string, std::string> curve;
    std::vector<std::vector<uint8_t>> points;
};

const std::map<std::string, SpSetData> &SpSets() {
    static const std::map<std::string, SpSetData> sets = [] {
        std::map<std::string, SpSetData> made;
        try {
            for (const zt::testing::Vector &v : zt::testing::ReadVectors("curves.vec"))
                if (v.Has("OID") && v.Has("P")) made[v.Text("OID")].curve = v.fields;
            for (const zt::testing::Vector &v : zt::testing::VectorsOf("sespake.vec", "SESPAKE-Point")) {
                std::vector<std::vector<uint8_t>> &points = made[v.Text("OID")].points;
                const size_t index = std::stoul(v.Text("Index"));
                if (points.size() < index) points.resize(index);
                points[index - 1] = v.Hex("X");
                const std::vector<uint8_t> y = v.Hex("Y");
                points[index - 1].insert(points[index - 1].end(), y.begin(), y.end());
            }
        } catch (const std::exception &) {
            made.clear();  // a card without its files knows no set
        }
        return made;
    }();
    return sets;
}

const SpSetData *SpSetOf(uint32_t id) {
    for (const SpCurveOf &c : kSpCurves) {
        if (c.id != id) continue;
        const auto found = SpSets().find(c.oid);
        return found != SpSets().end() && !found->second.curve.empty() ? &found->second : nullptr;
    }
    return nullptr;
}

Bn SpNumber(const std::map<std::string, std::string> &fields, const char *name) {
    BIGNUM *n = nullptr;
    const auto found = fields.find(name);
    if (found == fields.end() || BN_hex2bn(&n, found->second.c_str()) == 0) return nullptr;
    return Bn(n);
}

// The curve of a reader id in Weierstrass form over curves.vec's parameters (OpenSSL's generic curve arithmetic),
// with its coordinate length and the Edwards constants s = (e - d)/4 and t = (e + d)/6 when points travel in the
// curve's own form.
struct SpCurve {
    Group group;
    size_t length = 0;
    Bn s, t;
    const SpSetData *set = nullptr;
};

bool SpCurveFor(uint32_t id, bool ownForm, SpCurve &curve, BN_CTX *bn) {
    curve.set = SpSetOf(id);
    if (curve.set == nullptr) return false;
    const std::map<std::string, std::string> &fields = curve.set->curve;
    curve.group.reset(NewPeerCurve(fields, bn));
    if (curve.group == nullptr) return false;
    curve.length = fields.at("P").size() / 2;
    if (ownForm && fields.count("E") != 0) {
        Bn p = SpNumber(fields, "P"), e = SpNumber(fields, "E"), d = SpNumber(fields, "D"), four(BN_new()),
           six(BN_new());
        if (p == nullptr || e == nullptr || d == nullptr) return false;
        BN_set_word(four.get(), 4);
        BN_set_word(six.get(), 6);
        curve.s.reset(BN_new());
        curve.t.reset(BN_new());
        BN_mod_sub(curve.s.get(), e.get(), d.get(), p.get(), bn);
        BN_mod_add(curve.t.get(), e.get(), d.get(), p.get(), bn);
        BN_mod_inverse(four.get(), four.get(), p.get(), bn);
        BN_mod_inverse(six.get(), six.get(), p.get(), bn);
        BN_mod_mul(curve.s.get(), curve.s.get(), four.get(), p.get(), bn);
        BN_mod_mul(curve.t.get(), curve.t.get(), six.get(), p.get(), bn);
    }
    return true;
}

Bn Prime(const SpCurve &curve, BN_CTX *bn) {
    Bn p(BN_new());
    EC_GROUP_get_curve(curve.group.get(), p.get(), nullptr, nullptr, bn);
    return p;
}

// A point of the reader's 128-byte form (X at 0, Y at 64, big-endian), in the curve's own form when the card
// takes points so: the engine's affine inverted Edwards coordinates (1/u, 1/v) of RFC 7836's (u, v).
Point SpReadPoint(const SpCurve &curve, const uint8_t *buffer, BN_CTX *bn) {
    Bn x(BN_bin2bn(buffer, static_cast<int>(curve.length), nullptr));
    Bn y(BN_bin2bn(buffer + kHalf, static_cast<int>(curve.length), nullptr));
    if (curve.s != nullptr) {
        // x = s (Y + 1)/(Y - 1) + t, y = (x - t) X.
        Bn p = Prime(curve, bn), num(BN_new()), den(BN_new()), wx(BN_new()), wy(BN_new());
        BN_mod_add(num.get(), y.get(), BN_value_one(), p.get(), bn);
        BN_mod_sub(den.get(), y.get(), BN_value_one(), p.get(), bn);
        if (BN_mod_inverse(den.get(), den.get(), p.get(), bn) == nullptr) return nullptr;
        BN_mod_mul(num.get(), num.get(), den.get(), p.get(), bn);
        BN_mod_mul(num.get(), num.get(), curve.s.get(), p.get(), bn);
        BN_mod_add(wx.get(), num.get(), curve.t.get(), p.get(), bn);
        BN_mod_mul(wy.get(), num.get(), x.get(), p.get(), bn);
        x = std::move(wx);
        y = std::move(wy);
    }
    Point point(EC_POINT_new(curve.group.get()));
    if (EC_POINT_set_affine_coordinates(curve.group.get(), point.get(), x.get(), y.get(), bn) != 1) return nullptr;
    return point;
}

// Affine Weierstrass X then Y, big-endian.
std::vector<uint8_t> SpAffine(const SpCurve &curve, const EC_POINT *point, BN_CTX *bn) {
    Bn x(BN_new()), y(BN_new());
    if (EC_POINT_get_affine_coordinates(curve.group.get(), point, x.get(), y.get(), bn) != 1) return {};
    std::vector<uint8_t> out = BigEndian(x.get(), curve.length), second = BigEndian(y.get(), curve.length);
    out.insert(out.end(), second.begin(), second.end());
    return out;
}

bool SpWritePoint(const SpCurve &curve, const EC_POINT *point, uint8_t *buffer, BN_CTX *bn) {
    std::memset(buffer, 0, 2 * kHalf);
    Bn x(BN_new()), y(BN_new());
    if (EC_POINT_get_affine_coordinates(curve.group.get(), point, x.get(), y.get(), bn) != 1) return false;
    if (curve.s != nullptr) {
        // X = y/(x - t), Y = (x - t + s)/(x - t - s).
        Bn p = Prime(curve, bn), w(BN_new()), den(BN_new()), ex(BN_new()), ey(BN_new());
        BN_mod_sub(w.get(), x.get(), curve.t.get(), p.get(), bn);
        if (BN_mod_inverse(den.get(), w.get(), p.get(), bn) == nullptr) return false;
        BN_mod_mul(ex.get(), y.get(), den.get(), p.get(), bn);
        BN_mod_sub(den.get(), w.get(), curve.s.get(), p.get(), bn);
        if (BN_mod_inverse(den.get(), den.get(), p.get(), bn) == nullptr) return false;
        BN_mod_add(ey.get(), w.get(), curve.s.get(), p.get(), bn);
        BN_mod_mul(ey.get(), ey.get(), den.get(), p.get(), bn);
        x = std::move(ex);
        y = std::move(ey);
    }
    BN_bn2binpad(x.get(), buffer, static_cast<int>(curve.length));
    BN_bn2binpad(y.get(), buffer + kHalf, static_cast<int>(curve.length));
    return true;
}

Point SpPointOf(const SpCurve &curve, const std::vector<uint8_t> &affine, BN_CTX *bn) {
    Bn x(BN_bin2bn(affine.data(), static_cast<int>(curve.length), nullptr));
    Bn y(BN_bin2bn(affine.data() + curve.length, static_cast<int>(curve.length), nullptr));
    Point point(EC_POINT_new(curve.group.get()));
    if (EC_POINT_set_affine_coordinates(curve.group.get(), point.get(), x.get(), y.get(), bn) != 1) return nullptr;
    return point;
}

std::vector<uint8_t> SpDigest(int nid, const std::vector<uint8_t> &data) {
    std::vector<uint8_t> out(EVP_MAX_MD_SIZE);
    unsigned length = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &length, ENGINE_get_digest(Engine(), nid), Engine());
    out.resize(length);
    return out;
}

// PBKDF2 with HMAC Streebog-512 of the GOST engine, 2000 iterations.
std::vector<uint8_t> SpPbkdf2(const std::string &password, const std::vector<uint8_t> &salt, size_t length) {
    std::vector<uint8_t> out(length);
    if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
                          static_cast<int>(salt.size()), 2000, ENGINE_get_digest(Engine(), NID_id_GostR3411_2012_512),
                          static_cast<int>(length), out.data()) != 1)
        return {};
    return out;
}

// A coordinate pair of big-endian affine form in the engine's internal (little-endian) order.
void SpAppendLittle(std::vector<uint8_t> &out, const std::vector<uint8_t> &affine, size_t length) {
    for (size_t half = 0; half < 2; ++half)
        for (size_t i = length; i-- > 0;) out.push_back(affine[half * length + i]);
}

Bytes SpMac(uint8_t direction, uint8_t ind, const Bytes &salt, const Bytes &key, const Bytes &u1, const Bytes &u2,
            size_t length) {
    Bytes message = {direction, 0, 0, 0, 0, ind};
    message.insert(message.end(), salt.rbegin(), salt.rend());
    SpAppendLittle(message, u1, length);
    SpAppendLittle(message, u2, length);
    std::vector<uint8_t> mac(EVP_MAX_MD_SIZE);
    unsigned macLength = 0;
    if (HMAC(ENGINE_get_digest(Engine(), NID_id_GostR3411_2012_256), key.data(), static_cast<int>(key.size()),
             message.data(), message.size(), mac.data(), &macLength) == nullptr)
        return {};
    mac.resize(macLength);
    return mac;
}

}  // namespace

size_t KeyLength(uint32_t type) { return LengthOfType(type); }

bool GenerateKey(uint32_t type, const std::string &oid, Bytes &secret, Bytes &point) {
    Pkey made = Generate(type, oid);
    if (made == nullptr) return false;
    Fill(type, made.get(), secret, point);
    return true;
}

bool PointOf(uint32_t type, const std::string &oid, const Bytes &secret, Bytes &point) {
    Pkey made = KeyOf(type, oid, secret);
    if (made == nullptr) return false;
    Bytes scalar;
    Fill(type, made.get(), scalar, point);
    Wipe(scalar);
    return true;
}

bool Sign(uint32_t type, const std::string &oid, const Bytes &secret, const Bytes &hash, Bytes &r, Bytes &s) {
    const size_t length = LengthOfType(type);
    Pkey pkey = KeyOf(type, oid, secret);
    if (pkey == nullptr || hash.size() != length) return false;
    if (type == 4) {
        // The provider holds an ECDSA hash in the digest's own order and reverses it on the way like any value:
        // the card signs the digest as it was, and r and s leave big-endian.
        const Bytes digest = Reversed(hash.data(), length);
        ECDSA_SIG *sig = ECDSA_do_sign(digest.data(), static_cast<int>(length), EcOf(pkey.get()));
        if (sig == nullptr) return false;
        r = BigEndian(ECDSA_SIG_get0_r(sig), length);
        s = BigEndian(ECDSA_SIG_get0_s(sig), length);
        ECDSA_SIG_free(sig);
        return true;
    }
    PkeyCtx ctx(EVP_PKEY_CTX_new(pkey.get(), Engine()));
    // The engine reads the hash least significant byte first, the card takes it the other way round.
    const Bytes digest = Reversed(hash.data(), length);
    Bytes signature(2 * length);
    size_t signatureLength = signature.size();
    if (ctx == nullptr || EVP_PKEY_sign_init(ctx.get()) <= 0 ||
        EVP_PKEY_sign(ctx.get(), signature.data(), &signatureLength, digest.data(), digest.size()) <= 0 ||
        signatureLength != 2 * length)
        return false;
    // The engine gives s then r.
    r.assign(signature.begin() + static_cast<long>(length), signature.end());
    s.assign(signature.begin(), signature.begin() + static_cast<long>(length));
    return true;
}

bool Verify(uint32_t type, const std::string &oid, const Bytes &point, const Bytes &hash, const Bytes &r,
            const Bytes &s) {
    const size_t length = LengthOfType(type);
    if (type == 4 || point.size() != 2 * length || hash.size() != length || r.size() != length || s.size() != length)
        return false;
    Pkey peer = PeerOf(type, oid, point.data(), point.data() + length, length);
    if (peer == nullptr) return false;
    PkeyCtx ctx(EVP_PKEY_CTX_new(peer.get(), Engine()));
    const Bytes digest = Reversed(hash.data(), length);
    Bytes signature(s);
    signature.insert(signature.end(), r.begin(), r.end());
    return ctx != nullptr && EVP_PKEY_verify_init(ctx.get()) > 0 &&
           EVP_PKEY_verify(ctx.get(), signature.data(), signature.size(), digest.data(), digest.size()) == 1;
}

bool SignStepOne(uint32_t type, const std::string &oid, const Bytes &secret, const Bytes &hash, Bytes &r, Bytes &s,
                 Bytes &t3, Nonces &nonces) {
    const size_t length = LengthOfType(type);
    Pkey pkey = KeyOf(type, oid, secret);
    if (pkey == nullptr || hash.size() != length) return false;
    const EC_KEY *ec = EcOf(pkey.get());
    const EC_GROUP *group = EC_KEY_get0_group(ec);
    const BIGNUM *q = EC_GROUP_get0_order(group);
    std::unique_ptr<BN_CTX, BnCtxFree> bn(BN_CTX_new());
    Bn e(BN_bin2bn(hash.data(), static_cast<int>(length), nullptr));
    BN_nnmod(e.get(), e.get(), q, bn.get());
    if (BN_is_zero(e.get())) BN_one(e.get());
    Bn k, rn;
    do {
        k = RandomBelow(q);
        rn = XOfMultiple(group, k.get(), bn.get());
    } while (rn != nullptr && BN_is_zero(rn.get()));
    if (rn == nullptr) return false;
    Bn sn(BN_new()), rd(BN_new()), ke(BN_new());
    BN_mod_mul(rd.get(), rn.get(), EC_KEY_get0_private_key(ec), q, bn.get());
    BN_mod_mul(ke.get(), k.get(), e.get(), q, bn.get());
    BN_mod_add(sn.get(), rd.get(), ke.get(), q, bn.get());
    Bn kPrime = RandomBelow(q);
    Bn t3n = XOfMultiple(group, kPrime.get(), bn.get());
    if (t3n == nullptr) return false;
    r = BigEndian(rn.get(), length);
    s = BigEndian(sn.get(), length);
    t3 = BigEndian(t3n.get(), length);
    nonces.k = BigEndian(k.get(), length);
    nonces.kPrime = BigEndian(kPrime.get(), length);
    return true;
}

bool SignStepTwo(uint32_t type, const std::string &oid, const Bytes &h, const Nonces &nonces, bool offByOne,
                 Bytes &t2) {
    const size_t length = LengthOfType(type);
    Pkey made = Generate(type, oid);
    if (made == nullptr || h.size() != length) return false;
    const BIGNUM *q = EC_GROUP_get0_order(EC_KEY_get0_group(EcOf(made.get())));
    std::unique_ptr<BN_CTX, BnCtxFree> bn(BN_CTX_new());
    Bn hn(BN_bin2bn(h.data(), static_cast<int>(length), nullptr));
    Bn k(BN_bin2bn(nonces.k.data(), static_cast<int>(nonces.k.size()), nullptr));
    Bn kPrime(BN_bin2bn(nonces.kPrime.data(), static_cast<int>(nonces.kPrime.size()), nullptr));
    Bn t2n(BN_new());
    BN_mod_mul(t2n.get(), hn.get(), k.get(), q, bn.get());
    BN_mod_add(t2n.get(), t2n.get(), kPrime.get(), q, bn.get());
    if (offByOne) BN_add_word(t2n.get(), 1);
    t2 = BigEndian(t2n.get(), length);
    return true;
}

bool Agree(uint32_t type, const std::string &oid, const Bytes &secret, const uint8_t *x, const uint8_t *y,
           const Bytes &ukm, uint8_t out[32]) {
    const size_t length = LengthOfType(type);
    Pkey own = KeyOf(type, oid, secret);
    Pkey peer = own != nullptr ? PeerOf(type, oid, x, y, length) : nullptr;
    if (peer == nullptr) return false;
    PkeyCtx ctx(EVP_PKEY_CTX_new(own.get(), Engine()));
    Bytes reversedUkm(ukm.rbegin(), ukm.rend());
    uint8_t shared[64];
    size_t sharedLength = sizeof shared;
    const bool ok = ctx != nullptr && EVP_PKEY_derive_init(ctx.get()) > 0 &&
                    EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) > 0 &&
                    EVP_PKEY_CTX_ctrl(ctx.get(), -1, -1, EVP_PKEY_CTRL_SET_IV, static_cast<int>(reversedUkm.size()),
                                      reversedUkm.data()) > 0 &&
                    EVP_PKEY_derive(ctx.get(), shared, &sharedLength) > 0 && sharedLength == 32;
    if (ok) std::memcpy(out, shared, 32);
    OPENSSL_cleanse(shared, sizeof shared);
    return ok;
}

void MaskAgreed(uint8_t agreed[32], const uint8_t mask[32]) {
    for (size_t word = 0; word < 32; word += 4) {
        uint32_t a = 0, b = 0;
        for (size_t i = 4; i-- > 0;) {
            a = a << 8 | agreed[word + i];
            b = b << 8 | mask[word + i];
        }
        a += b;
        for (size_t i = 0; i < 4; ++i, a >>= 8) agreed[word + i] = static_cast<uint8_t>(a);
    }
}

void *HashStart(uint32_t algId) {
    const int nid = algId == CALG_SHA1              ? NID_sha1
                    : algId == CALG_GR3411          ? NID_id_GostR3411_94
                    : algId == CALG_GR3411_2012_256 ? NID_id_GostR3411_2012_256
                    : algId == CALG_GR3411_2012_512 ? NID_id_GostR3411_2012_512
                                                    : NID_undef;
    if (nid == NID_undef) return nullptr;
    const EVP_MD *md = nid == NID_sha1 ? EVP_sha1() : ENGINE_get_digest(Engine(), nid);
    EVP_MD_CTX *ctx = md != nullptr ? EVP_MD_CTX_new() : nullptr;
    if (ctx == nullptr || EVP_DigestInit_ex(ctx, md, nid == NID_sha1 ? nullptr : Engine()) != 1) {
        EVP_MD_CTX_free(ctx);
        return nullptr;
    }
    return ctx;
}

bool HashUpdate(void *hash, const void *data, size_t length) {
    return EVP_DigestUpdate(static_cast<EVP_MD_CTX *>(hash), data, length) == 1;
}

bool HashFinish(void *hash, uint8_t *value, unsigned *length) {
    return EVP_DigestFinal_ex(static_cast<EVP_MD_CTX *>(hash), value, length) == 1;
}

void HashFree(void *hash) { EVP_MD_CTX_free(static_cast<EVP_MD_CTX *>(hash)); }

CounterStream::CounterStream(const Bytes &key, const Bytes &iv) : context_(EVP_CIPHER_CTX_new()) {
    const EVP_CIPHER *cipher = Engine() != nullptr ? ENGINE_get_cipher(Engine(), OBJ_sn2nid("gost89-cnt-12")) : nullptr;
    auto *context = static_cast<EVP_CIPHER_CTX *>(context_);
    if (context == nullptr || cipher == nullptr || key.size() != 32 || iv.size() != 8 ||
        EVP_EncryptInit_ex(context, cipher, Engine(), key.data(), iv.data()) != 1) {
        EVP_CIPHER_CTX_free(context);
        context_ = nullptr;
    }
}

CounterStream::~CounterStream() { EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX *>(context_)); }

bool CounterStream::Apply(uint8_t *data, size_t length) {
    int written = 0;
    return context_ != nullptr && (length == 0 || (EVP_EncryptUpdate(static_cast<EVP_CIPHER_CTX *>(context_), data,
                                                                     &written, data, static_cast<int>(length)) == 1 &&
                                                   static_cast<size_t>(written) == length));
}

bool Imit(const Bytes &key, const uint8_t *data, size_t length, uint8_t out[4]) {
    constexpr int kSetKey = 0x1000 + 4;  // EVP_MD_CTRL_SET_KEY of the engine
    const EVP_MD *md = Engine() != nullptr ? ENGINE_get_digest(Engine(), OBJ_sn2nid("gost-mac-12")) : nullptr;
    EVP_MD_CTX *context = EVP_MD_CTX_new();
    unsigned char value[EVP_MAX_MD_SIZE];
    unsigned int valueLength = 0;
    const bool ok =
        md != nullptr && context != nullptr && EVP_DigestInit_ex(context, md, Engine()) == 1 &&
        EVP_MD_CTX_ctrl(context, kSetKey, static_cast<int>(key.size()), const_cast<uint8_t *>(key.data())) > 0 &&
        EVP_DigestUpdate(context, data, length) == 1 && EVP_DigestFinal_ex(context, value, &valueLength) == 1 &&
        valueLength == 4;
    EVP_MD_CTX_free(context);
    if (ok) std::memcpy(out, value, 4);
    return ok;
}

void RandomBytes(uint8_t *buffer, size_t length) { RAND_bytes(buffer, static_cast<int>(length)); }

void Wipe(Bytes &secret) {
    OPENSSL_cleanse(secret.data(), secret.size());
    secret.clear();
}

void Wipe(void *secret, size_t length) { OPENSSL_cleanse(secret, length); }

bool SespakePasswordPoint(uint32_t curveId, const std::string &password, const Bytes &cardSalt, uint8_t ind,
                          Bytes &point) {
    BnCtx bn(BN_CTX_new());
    SpCurve curve;
    if (!SpCurveFor(curveId, false, curve, bn.get()) || ind < 1 || ind > curve.set->points.size() ||
        curve.set->points[ind - 1].size() != 2 * curve.length)
        return false;
    Point q = SpPointOf(curve, curve.set->points[ind - 1], bn.get());
    const Bytes salt(cardSalt.rbegin(), cardSalt.rend());
    Bytes f = SpPbkdf2(password, salt, curve.length);
    Bn k(BN_lebin2bn(f.data(), static_cast<int>(f.size()), nullptr));
    Wipe(f);
    Point qpw(EC_POINT_new(curve.group.get()));
    if (q == nullptr || EC_POINT_mul(curve.group.get(), qpw.get(), nullptr, q.get(), k.get(), bn.get()) != 1)
        return false;
    point = SpAffine(curve, qpw.get(), bn.get());
    return !point.empty();
}

Outcome SespakeTakePoint(uint32_t curveId, bool ownForm, const uint8_t *buffer, Bytes &point) {
    BnCtx bn(BN_CTX_new());
    SpCurve curve;
    if (!SpCurveFor(curveId, ownForm, curve, bn.get())) return Outcome::BadInput;
    Point read = SpReadPoint(curve, buffer, bn.get());
    if (read == nullptr || EC_POINT_is_on_curve(curve.group.get(), read.get(), bn.get()) != 1) return Outcome::BadInput;
    point = SpAffine(curve, read.get(), bn.get());
    return Outcome::Ok;
}

Outcome SespakeFirstStep(uint32_t curveId, bool ownForm, const uint8_t *u1Buffer, const Bytes &qpwPoint,
                         const Bytes &betaGiven, bool answersQpw, SespakeStep &step, uint8_t *u2Buffer) {
    BnCtx bn(BN_CTX_new());
    SpCurve curve;
    if (!SpCurveFor(curveId, ownForm, curve, bn.get())) return Outcome::Failed;
    const EC_GROUP *group = curve.group.get();
    Point u1 = SpReadPoint(curve, u1Buffer, bn.get());
    Point qpw = SpPointOf(curve, qpwPoint, bn.get());
    if (u1 == nullptr || qpw == nullptr || EC_POINT_is_on_curve(group, u1.get(), bn.get()) != 1)
        return Outcome::BadInput;
    const BIGNUM *q = EC_GROUP_get0_order(group);
    Bn beta = betaGiven.empty() ? RandomBelow(q)
                                : Bn(BN_bin2bn(betaGiven.data(), static_cast<int>(betaGiven.size()), nullptr));
    Point u2(EC_POINT_new(group)), shared(EC_POINT_new(group));
    if (answersQpw)
        EC_POINT_copy(u2.get(), qpw.get());
    else
        EC_POINT_mul(group, u2.get(), beta.get(), qpw.get(), BN_value_one(), bn.get());
    // K_B = H(m/q x beta x (u1 + Q_PW)).
    Bn cofactor(BN_dup(EC_GROUP_get0_cofactor(group)));
    BN_mod_mul(beta.get(), beta.get(), cofactor.get(), q, bn.get());
    EC_POINT_add(group, shared.get(), u1.get(), qpw.get(), bn.get());
    EC_POINT_mul(group, shared.get(), nullptr, shared.get(), beta.get(), bn.get());
    Bytes affine = SpAffine(curve, shared.get(), bn.get()), little;
    if (affine.empty()) return Outcome::Failed;
    SpAppendLittle(little, affine, curve.length);
    step.key = SpDigest(NID_id_GostR3411_2012_256, little);
    step.src = little;
    step.u1 = SpAffine(curve, u1.get(), bn.get());
    step.u2 = SpAffine(curve, u2.get(), bn.get());
    return SpWritePoint(curve, u2.get(), u2Buffer, bn.get()) ? Outcome::Ok : Outcome::Failed;
}

Bytes SespakeMac(uint32_t curveId, uint8_t direction, uint8_t ind, const Bytes &salt, const Bytes &key, const Bytes &u1,
                 const Bytes &u2) {
    BnCtx bn(BN_CTX_new());
    SpCurve curve;
    if (!SpCurveFor(curveId, false, curve, bn.get())) return {};
    return SpMac(direction, ind, salt, key, u1, u2, curve.length);
}

Bytes SecureMessagingKeys(const Bytes &key) {
    // TLS1-PRF over Streebog-256, P_hash(K, "key expansion" || 64 zero bytes) for 64 bytes.
    const EVP_MD *md = Engine() != nullptr ? ENGINE_get_digest(Engine(), NID_id_GostR3411_2012_256) : nullptr;
    if (md == nullptr) return {};
    static constexpr char kLabel[] = "key expansion";
    Bytes seed(kLabel, kLabel + sizeof kLabel - 1);
    seed.resize(seed.size() + 64, 0);
    Bytes out, a = seed, block(EVP_MAX_MD_SIZE);
    unsigned length = 0;
    while (out.size() < 64) {
        if (HMAC(md, key.data(), static_cast<int>(key.size()), a.data(), a.size(), block.data(), &length) == nullptr)
            return {};
        a.assign(block.begin(), block.begin() + length);
        Bytes input = a;
        input.insert(input.end(), seed.begin(), seed.end());
        if (HMAC(md, key.data(), static_cast<int>(key.size()), input.data(), input.size(), block.data(), &length) ==
            nullptr)
            return {};
        out.insert(out.end(), block.begin(), block.begin() + length);
    }
    out.resize(64);
    Wipe(block);
    return out;
}

}  // namespace cardsim::crypto
