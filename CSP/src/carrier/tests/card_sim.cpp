// The card of the test reader over OpenSSL: keys are made by the GOST engine and kept as their scalars; a
// signature or agreement rebuilds the engine's key from the scalar on the key's curve.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "card_sim.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/engine.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/obj_mac.h>
#include <openssl/objects.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include <winapi/alg_id.h>
#include <winapi/errors.h>

#include "peer_curve.h"
#include "support/rdr.h"
#include "support/supsys.h"
#include "vectors.h"

namespace test_reader::card {
namespace {

constexpr uint32_t kNotSupported = 50;
constexpr uint32_t kBadParameter = 87;

ENGINE *Engine() {
    static ENGINE *engine = [] {
        ENGINE_load_builtin_engines();
        ENGINE *e = ENGINE_by_id("gost");
        if (e != nullptr && !ENGINE_init(e)) {
            ENGINE_free(e);
            e = nullptr;
        }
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

std::vector<uint8_t> Bytes(const BIGNUM *n, size_t length) {
    std::vector<uint8_t> out(length);
    BN_bn2binpad(n, out.data(), static_cast<int>(length));
    return out;
}

// The engine's key of a card key (the private scalar set, the public point made from it).
Pkey KeyOf(const CardKey &key) {
    Pkey made = Generate(key.type, key.oid);
    if (made == nullptr) return nullptr;
    EC_KEY *ec = EcOf(made.get());
    const EC_GROUP *group = EC_KEY_get0_group(ec);
    Bn d(BN_bin2bn(key.secret.data(), static_cast<int>(key.secret.size()), nullptr));
    EC_POINT *q = EC_POINT_new(group);
    const bool ok = d != nullptr && q != nullptr && EC_POINT_mul(group, q, d.get(), nullptr, nullptr, nullptr) == 1 &&
                    EC_KEY_set_private_key(ec, d.get()) == 1 && EC_KEY_set_public_key(ec, q) == 1;
    EC_POINT_free(q);
    return ok ? std::move(made) : nullptr;
}

// A public key of the engine on the key's curve at the point X || Y (big-endian, length each).
Pkey PeerOf(const CardKey &key, const uint8_t *x, const uint8_t *y, size_t length) {
    Pkey made = Generate(key.type, key.oid);
    if (made == nullptr) return nullptr;
    EC_KEY *ec = EcOf(made.get());
    Bn bx(BN_bin2bn(x, static_cast<int>(length), nullptr)), by(BN_bin2bn(y, static_cast<int>(length), nullptr));
    // Without the fresh key's scalar, which the point would be checked against.
    EC_KEY_set_private_key(ec, nullptr);
    if (EC_KEY_set_public_key_affine_coordinates(ec, bx.get(), by.get()) != 1) return nullptr;
    return made;
}

void Fill(CardKey &key, EVP_PKEY *made) {
    const EC_KEY *ec = EcOf(made);
    const size_t length = LengthOfType(key.type);
    key.secret = Bytes(EC_KEY_get0_private_key(ec), length);
    Bn x(BN_new()), y(BN_new());
    EC_POINT_get_affine_coordinates(EC_KEY_get0_group(ec), EC_KEY_get0_public_key(ec), x.get(), y.get(), nullptr);
    key.point = Bytes(x.get(), length);
    const std::vector<uint8_t> yb = Bytes(y.get(), length);
    key.point.insert(key.point.end(), yb.begin(), yb.end());
}

std::vector<uint8_t> Unhex(const std::string &text) {
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        bytes.push_back(static_cast<uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
    return bytes;
}

// The keys live in the card's store file, so that another process finds the card as this one left it.
void Load(Card &card) {
    if (card.loaded) return;
    card.loaded = true;
    if (card.store.empty()) return;
    std::ifstream in(card.store);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string number;
        CardKey key;
        std::string secret, point;
        if (fields >> number >> key.type >> key.keySpec >> key.agreement >> key.algId >> key.curveId >>
            key.permissions >> key.oid >> secret >> point) {
            key.secret = Unhex(secret);
            key.point = Unhex(point);
            card.keys[number] = key;
        }
    }
}

void Save(const Card &card) {
    if (card.store.empty()) return;
    std::ofstream out(card.store, std::ios::trunc);
    for (const auto &[number, key] : card.keys)
        out << number << ' ' << key.type << ' ' << key.keySpec << ' ' << key.agreement << ' ' << key.algId << ' '
            << key.curveId << ' ' << key.permissions << ' ' << key.oid << ' ' << Hex(key.secret) << ' '
            << Hex(key.point) << '\n';
}

std::string Slot(const std::string &folder, uint32_t number) { return folder + "#" + std::to_string(number); }

const CardKey *Find(Card &card, const std::string &folder, uint32_t number) {
    Load(card);
    const auto found = card.keys.find(Slot(folder, number));
    return found != card.keys.end() ? &found->second : nullptr;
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

}  // namespace

std::string Hex(const std::vector<uint8_t> &bytes) {
    std::string text;
    char pair[3];
    for (uint8_t b : bytes) {
        std::snprintf(pair, sizeof pair, "%02x", b);
        text += pair;
    }
    return text;
}

uint32_t NewKey(Card &card, const std::string &folder, void *block) {
    auto *gen = static_cast<TRdrKeyGenBlock_ *>(block);
    Load(card);
    if (gen->a12 == nullptr || gen->a3 == nullptr) return kBadParameter;
    if (std::find(card.curveIds.begin(), card.curveIds.end(), gen->a2) == card.curveIds.end()) return kBadParameter;
    CardKey key;
    key.type = gen->a4;
    key.keySpec = gen->a5;
    key.agreement = gen->a6;
    key.algId = gen->a7;
    key.curveId = gen->a2;
    key.oid = static_cast<const char *>(gen->a3);
    Pkey made = Generate(key.type, key.oid);
    if (made == nullptr) return NTE_FAIL;
    Fill(key, made.get());
    const size_t length = LengthOfType(key.type);
    auto *out = static_cast<uint8_t *>(gen->a12);
    std::memset(out, 0, 128);
    std::memcpy(out, key.point.data(), length);
    std::memcpy(out + 64, key.point.data() + length, length);
    const uint32_t number = gen->a11;
    card.keys[Slot(folder, number)] = key;
    Save(card);
    if (card.wrongKeyNumber) gen->a11 = number + 1;
    return 0;
}

// A key imported as two additive shares (the key is the first less the second): step one
// keeps the first, step two joins them and takes the key when its point is the one given.
uint32_t KeySet(Card &card, const std::string &folder, void *block) {
    auto *set = static_cast<TRdrKeySetBlock_ *>(block);
    Load(card);
    if (set->a2 == nullptr || set->a4 == nullptr || set->a6 == nullptr || set->a3 == 0 || set->a3 > 64)
        return kBadParameter;
    const auto *share = static_cast<const uint8_t *>(set->a2);
    if (set->step == 1) {
        card.pendingShare.assign(share, share + set->a3);
        return 0;
    }
    if (card.pendingShare.size() != set->a3) return NTE_FAIL;
    CardKey key;
    key.type = set->a7;
    key.keySpec = set->a8;
    key.agreement = set->a9;
    key.algId = set->a10;
    key.curveId = set->a5;
    key.oid = static_cast<const char *>(set->a6);
    const size_t length = LengthOfType(key.type);
    if (length != set->a3) return kBadParameter;
    // The shares are taken apart word by word (32 bits, no borrow between words), as the provider masks them.
    key.secret.resize(length);
    for (size_t at = 0; at < length; at += 4) {
        uint32_t a = 0, b = 0;
        for (size_t i = 0; i < 4; ++i) {
            a = a << 8 | card.pendingShare[at + i];
            b = b << 8 | share[at + i];
        }
        const uint32_t d = a - b;
        for (size_t i = 0; i < 4; ++i) key.secret[at + i] = static_cast<uint8_t>(d >> (24 - 8 * i));
    }
    OPENSSL_cleanse(card.pendingShare.data(), card.pendingShare.size());
    card.pendingShare.clear();
    Pkey made = KeyOf(key);
    if (made == nullptr) return NTE_FAIL;
    Fill(key, made.get());
    const auto *point = static_cast<const uint8_t *>(set->a4);
    if (std::memcmp(key.point.data(), point, length) != 0 ||
        std::memcmp(key.point.data() + length, point + 64, length) != 0)
        return kBadParameter;
    card.keys[Slot(folder, set->a12)] = key;
    Save(card);
    return 0;
}

// What the card tells of a key: its point (X then Y, 64 bytes each), its curve's OID, whether it agrees, its
// parameter set (the reader's curve id) and ALG_ID, its permissions (1 signs, 2 agrees, and its own bits).
uint32_t PublicKey(Card &card, const std::string &folder, void *block) {
    auto *ask = static_cast<TRdrPubKeyBlock_ *>(block);
    const CardKey *key = Find(card, folder, ask->key_number);
    if (key == nullptr) return NTE_NO_KEY;
    const size_t length = key->point.size() / 2;
    switch (ask->what) {
    case RDR_PUBKEY_KEY:
        if (ask->public_key == nullptr || ask->first < 128) {
            ask->first = 128;
            return ERROR_MORE_DATA;
        }
        std::memset(ask->public_key, 0, 128);
        std::memcpy(ask->public_key, key->point.data(), length);
        std::memcpy(ask->public_key + 64, key->point.data() + length, length);
        ask->first = 128;
        return 0;
    case RDR_PUBKEY_OID:
        if (ask->oid == nullptr || ask->first < key->oid.size() + 1) return ERROR_MORE_DATA;
        std::memcpy(ask->oid, key->oid.c_str(), key->oid.size() + 1);
        ask->first = static_cast<uint32_t>(key->oid.size());
        return 0;
    case RDR_PUBKEY_ABLE_DH:
        ask->able_dh = key->agreement;
        return 0;
    case RDR_PUBKEY_PARAMS:
        ask->first = key->curveId;
        ask->second = key->algId;
        return 0;
    case RDR_PUBKEY_PERMISSIONS:
        ask->permissions = 1 | (key->agreement != 0 ? 2 : 0) | key->permissions;
        return 0;
    default:
        return kBadParameter;
    }
}

uint32_t Sign(Card &card, const std::string &folder, void *block) {
    auto *sign = static_cast<TRdrSignatureBlock_ *>(block);
    const CardKey *key = Find(card, folder, sign->a2);
    if (key == nullptr || key->keySpec != sign->a3) return NTE_NO_KEY;
    const size_t length = LengthOfType(key->type);
    if (sign->a5 == nullptr || sign->a6 != length || sign->a7 == nullptr || sign->a9 == nullptr) return kBadParameter;
    const auto *hash = static_cast<const uint8_t *>(sign->a5);
    card.lastHash.assign(hash, hash + length);
    Pkey pkey = KeyOf(*key);
    if (pkey == nullptr) return NTE_FAIL;
    if (key->type == 4) {
        // The provider holds an ECDSA hash in the digest's own order and reverses it on the way like any value:
        // the card signs the digest as it was, and r and s leave big-endian.
        const std::vector<uint8_t> digest = Reversed(hash, length);
        ECDSA_SIG *sig = ECDSA_do_sign(digest.data(), static_cast<int>(length), EcOf(pkey.get()));
        if (sig == nullptr) return NTE_FAIL;
        BN_bn2binpad(ECDSA_SIG_get0_r(sig), static_cast<uint8_t *>(sign->a7), static_cast<int>(length));
        BN_bn2binpad(ECDSA_SIG_get0_s(sig), static_cast<uint8_t *>(sign->a9), static_cast<int>(length));
        ECDSA_SIG_free(sig);
        sign->a8 = sign->a10 = length;
        return 0;
    }
    PkeyCtx ctx(EVP_PKEY_CTX_new(pkey.get(), Engine()));
    // The engine reads the hash least significant byte first, the card takes it the other way round.
    const std::vector<uint8_t> digest = Reversed(static_cast<const uint8_t *>(sign->a5), length);
    std::vector<uint8_t> signature(2 * length);
    size_t signatureLength = signature.size();
    if (ctx == nullptr || EVP_PKEY_sign_init(ctx.get()) <= 0 ||
        EVP_PKEY_sign(ctx.get(), signature.data(), &signatureLength, digest.data(), digest.size()) <= 0 ||
        signatureLength != 2 * length)
        return NTE_FAIL;
    // The engine gives s then r.
    std::memcpy(sign->a7, signature.data() + length, length);
    std::memcpy(sign->a9, signature.data(), length);
    sign->a8 = sign->a10 = length;
    return 0;
}

// Step one of a two-step signature: a GOST R 34.10 signature (r, s) under a nonce k kept for step two, with
// t3 = x(k'*G) mod q for a second nonce k'.
uint32_t WeakSign1(Card &card, const std::string &folder, void *block) {
    auto *sign = static_cast<TRdrWeakSignature1Block_ *>(block);
    const CardKey *key = Find(card, folder, sign->a3);
    if (key == nullptr || key->keySpec != sign->a4) return NTE_NO_KEY;
    const size_t length = LengthOfType(key->type);
    if (sign->a6 == nullptr || sign->a7 != length || sign->a8 == nullptr || sign->a10 == nullptr ||
        sign->a12 == nullptr)
        return kBadParameter;
    Pkey pkey = KeyOf(*key);
    if (pkey == nullptr) return NTE_FAIL;
    const EC_KEY *ec = EcOf(pkey.get());
    const EC_GROUP *group = EC_KEY_get0_group(ec);
    const BIGNUM *q = EC_GROUP_get0_order(group);
    std::unique_ptr<BN_CTX, BnCtxFree> bn(BN_CTX_new());
    const auto *hash = static_cast<const uint8_t *>(sign->a6);
    card.lastHash.assign(hash, hash + length);
    Bn e(BN_bin2bn(hash, static_cast<int>(length), nullptr));
    BN_nnmod(e.get(), e.get(), q, bn.get());
    if (BN_is_zero(e.get())) BN_one(e.get());
    Bn k, r;
    do {
        k = RandomBelow(q);
        r = XOfMultiple(group, k.get(), bn.get());
    } while (r != nullptr && BN_is_zero(r.get()));
    Bn s(BN_new()), rd(BN_new()), ke(BN_new());
    BN_mod_mul(rd.get(), r.get(), EC_KEY_get0_private_key(ec), q, bn.get());
    BN_mod_mul(ke.get(), k.get(), e.get(), q, bn.get());
    BN_mod_add(s.get(), rd.get(), ke.get(), q, bn.get());
    Bn kPrime = RandomBelow(q);
    Bn t3 = XOfMultiple(group, kPrime.get(), bn.get());
    if (r == nullptr || t3 == nullptr) return NTE_FAIL;
    BN_bn2binpad(r.get(), static_cast<uint8_t *>(sign->a8), static_cast<int>(length));
    BN_bn2binpad(s.get(), static_cast<uint8_t *>(sign->a10), static_cast<int>(length));
    BN_bn2binpad(t3.get(), static_cast<uint8_t *>(sign->a12), static_cast<int>(length));
    sign->a9 = sign->a11 = sign->a13 = length;
    card.pendingTrid = sign->a2;
    card.pendingSlot = sign->a3;
    card.pendingNonce = Bytes(k.get(), length);
    card.pendingSecondNonce = Bytes(kPrime.get(), length);
    return 0;
}

// Step two: t2 = k' + h*k mod q for the host's value h.
uint32_t WeakSign2(Card &card, const std::string &folder, void *block) {
    auto *sign = static_cast<TRdrWeakSignature2Block_ *>(block);
    if (card.pendingNonce.empty() || sign->a2 != card.pendingTrid || sign->a5 != card.pendingSlot) return NTE_FAIL;
    const CardKey *key = Find(card, folder, sign->a5);
    if (key == nullptr) return NTE_NO_KEY;
    const size_t length = LengthOfType(key->type);
    if (sign->a3 == nullptr || sign->a4 != length || sign->a6 == nullptr) return kBadParameter;
    Pkey pkey = KeyOf(*key);
    if (pkey == nullptr) return NTE_FAIL;
    const BIGNUM *q = EC_GROUP_get0_order(EC_KEY_get0_group(EcOf(pkey.get())));
    std::unique_ptr<BN_CTX, BnCtxFree> bn(BN_CTX_new());
    Bn h(BN_bin2bn(static_cast<const uint8_t *>(sign->a3), static_cast<int>(length), nullptr));
    Bn k(BN_bin2bn(card.pendingNonce.data(), static_cast<int>(length), nullptr));
    Bn kPrime(BN_bin2bn(card.pendingSecondNonce.data(), static_cast<int>(length), nullptr));
    Bn t2(BN_new());
    BN_mod_mul(t2.get(), h.get(), k.get(), q, bn.get());
    BN_mod_add(t2.get(), t2.get(), kPrime.get(), q, bn.get());
    if (card.badStepTwo) BN_add_word(t2.get(), 1);
    BN_bn2binpad(t2.get(), static_cast<uint8_t *>(sign->a6), static_cast<int>(length));
    sign->a7 = length;
    OPENSSL_cleanse(card.pendingNonce.data(), card.pendingNonce.size());
    card.pendingNonce.clear();
    card.pendingSecondNonce.clear();
    return 0;
}

uint32_t Agree(Card &card, const std::string &folder, void *block) {
    auto *agree = static_cast<TRdrAgreementBlock_ *>(block);
    const CardKey *key = Find(card, folder, agree->a2);
    if (key == nullptr || key->keySpec != agree->a3) return NTE_NO_KEY;
    const size_t length = LengthOfType(key->type);
    if (agree->a4 == nullptr || agree->a6 == nullptr || agree->a7 == 0 || agree->a7 > 16 || agree->a8 == nullptr ||
        agree->a10 == nullptr || agree->a11 < 32)
        return kBadParameter;
    const auto *point = static_cast<const uint8_t *>(agree->a4);
    Pkey own = KeyOf(*key);
    Pkey peer = own != nullptr ? PeerOf(*key, point, point + 64, length) : nullptr;
    if (peer == nullptr) return kBadParameter;
    PkeyCtx ctx(EVP_PKEY_CTX_new(own.get(), Engine()));
    std::vector<uint8_t> ukm = Reversed(static_cast<const uint8_t *>(agree->a6), agree->a7);
    uint8_t secret[64];
    size_t secretLength = sizeof secret;
    if (ctx == nullptr || EVP_PKEY_derive_init(ctx.get()) <= 0 ||
        EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) <= 0 ||
        EVP_PKEY_CTX_ctrl(ctx.get(), -1, -1, EVP_PKEY_CTRL_SET_IV, static_cast<int>(ukm.size()), ukm.data()) <= 0 ||
        EVP_PKEY_derive(ctx.get(), secret, &secretLength) <= 0 || secretLength != 32)
        return NTE_FAIL;
    // The provider asks for the value with its mask added, least significant byte first.
    const auto *mask = static_cast<const uint8_t *>(agree->a8);
    // Word by word (32 bits, least significant byte first, no carry between words), as the provider unmasks it.
    auto *out = static_cast<uint8_t *>(agree->a10);
    for (size_t at = 0; at < 32; at += 4) {
        uint32_t v = 0, m = 0;
        std::memcpy(&v, secret + at, 4);
        std::memcpy(&m, mask + at, 4);
        v += m;
        std::memcpy(out + at, &v, 4);
    }
    OPENSSL_cleanse(secret, sizeof secret);
    agree->a11 = 32;
    return 0;
}

uint32_t Random(Card &card, void *block) {
    auto *random = static_cast<TSupSysRandomBlock_ *>(block);
    if (card.rng == Card::Rng::Absent) return kNotSupported;
    if (random->buffer == nullptr) {
        random->length = card.rngBlock;
        return 0;
    }
    random->length = std::min<uint64_t>(random->length, card.rngBlock);
    if (card.rng == Card::Rng::Constant)
        std::memset(random->buffer, 0x5A, random->length);
    else
        RAND_bytes(random->buffer, static_cast<int>(random->length));
    return 0;
}

// The card's hashes: SHA-1 of OpenSSL, GOST R 34.11-94 and both Streebogs of the GOST engine.
uint32_t HashInit(Card &, void *block) {
    auto *init = static_cast<TRdrHashInitBlock_ *>(block);
    const int nid = init->algid == CALG_SHA1              ? NID_sha1
                    : init->algid == CALG_GR3411          ? NID_id_GostR3411_94
                    : init->algid == CALG_GR3411_2012_256 ? NID_id_GostR3411_2012_256
                    : init->algid == CALG_GR3411_2012_512 ? NID_id_GostR3411_2012_512
                                                          : NID_undef;
    if (nid == NID_undef) return kBadParameter;
    const EVP_MD *md = nid == NID_sha1 ? EVP_sha1() : ENGINE_get_digest(Engine(), nid);
    EVP_MD_CTX *ctx = md != nullptr ? EVP_MD_CTX_new() : nullptr;
    if (ctx == nullptr || EVP_DigestInit_ex(ctx, md, nid == NID_sha1 ? nullptr : Engine()) != 1) {
        EVP_MD_CTX_free(ctx);
        return NTE_FAIL;
    }
    init->handle = ctx;
    return 0;
}

uint32_t HashData(Card &card, void *block) {
    auto *data = static_cast<TRdrHashDataBlock_ *>(block);
    if (data->handle == nullptr) return kBadParameter;
    if (card.hashTakesNothing) {
        data->taken = 0;
        return 0;
    }
    if (EVP_DigestUpdate(static_cast<EVP_MD_CTX *>(data->handle), data->data, data->length) != 1) return NTE_FAIL;
    data->taken = data->length;
    return 0;
}

uint32_t HashValue(Card &card, void *block) {
    auto *value = static_cast<TRdrHashValueBlock_ *>(block);
    unsigned length = 0;
    if (value->handle == nullptr ||
        EVP_DigestFinal_ex(static_cast<EVP_MD_CTX *>(value->handle), value->value, &length) != 1)
        return NTE_FAIL;
    if (card.hashValueOff) value->value[length - 1] ^= 1;
    value->length = length;
    return 0;
}

uint32_t HashDestroy(Card &, void *block) {
    EVP_MD_CTX_free(static_cast<EVP_MD_CTX *>(block));
    return 0;
}

// ---- SESPAKE, party B ------------------------------------------------------------------------------------------

namespace {

constexpr size_t kHalf = 64;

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

bool SpCurveFor(const Card &card, uint32_t id, SpCurve &curve, BN_CTX *bn) {
    curve.set = SpSetOf(id);
    if (curve.set == nullptr) return false;
    const std::map<std::string, std::string> &fields = curve.set->curve;
    curve.group.reset(NewPeerCurve(fields, bn));
    if (curve.group == nullptr) return false;
    curve.length = fields.at("P").size() / 2;
    if (card.sespakeOwnForm && fields.count("E") != 0) {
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
    std::vector<uint8_t> out = Bytes(x.get(), curve.length), second = Bytes(y.get(), curve.length);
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

std::vector<uint8_t> SpMac(uint8_t direction, const SespakeSlot &slot, const std::vector<uint8_t> &key,
                           const std::vector<uint8_t> &u1, const std::vector<uint8_t> &u2, size_t length) {
    std::vector<uint8_t> message = {direction, 0, 0, 0, 0, slot.ind};
    message.insert(message.end(), slot.salt.rbegin(), slot.salt.rend());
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

bool SetSespakePassword(Card &card, uint32_t kind, uint32_t curveId, const std::string &password,
                        const std::vector<uint8_t> &cardSalt, uint8_t ind) {
    BnCtx bn(BN_CTX_new());
    SpCurve curve;
    if (!SpCurveFor(card, curveId, curve, bn.get()) || ind < 1 || ind > curve.set->points.size() ||
        curve.set->points[ind - 1].size() != 2 * curve.length)
        return false;
    Point q = SpPointOf(curve, curve.set->points[ind - 1], bn.get());
    const std::vector<uint8_t> salt(cardSalt.rbegin(), cardSalt.rend());
    std::vector<uint8_t> f = SpPbkdf2(password, salt, curve.length);
    Bn k(BN_lebin2bn(f.data(), static_cast<int>(f.size()), nullptr));
    Point qpw(EC_POINT_new(curve.group.get()));
    if (q == nullptr ||
        EC_POINT_mul(curve.group.get(), qpw.get(), nullptr, q.get(), k.get(), bn.get()) != 1)
        return false;
    SespakeSlot &slot = card.sespake[kind & 0xF0];
    slot.curveId = curveId;
    slot.salt = cardSalt;
    slot.ind = ind;
    slot.point = SpAffine(curve, qpw.get(), bn.get());
    return !slot.point.empty();
}

uint32_t SespakeCounters(Card &card, void *block) {
    auto *counters = static_cast<TRdrSespakeCountersBlock_ *>(block);
    const auto found = card.sespake.find(counters->kind_group & 0xF0);
    if (found == card.sespake.end()) return kNotSupported;
    auto big = [](uint32_t v) { return __builtin_bswap32(v); };
    counters->first = big(found->second.counters[0]);
    counters->second_third =
        big(found->second.counters[1]) | static_cast<uint64_t>(big(found->second.counters[2])) << 32;
    return 0;
}

uint32_t SespakeInfo(Card &card, void *block) {
    auto *auth = static_cast<TRdrAuthBlock_ *>(block);
    const auto found = card.sespake.find(auth->kind & 0xF0);
    if (found == card.sespake.end()) return kNotSupported;
    if (auth->selector == RDR_AUTH_SESPAKE_ID) {
        auth->identifier = found->second.curveId;
        return 0;
    }
    if (auth->selector != RDR_AUTH_SESPAKE_RANDOMS || auth->data == nullptr) return kNotSupported;
    std::memcpy(auth->data, found->second.salt.data(), found->second.salt.size());
    auth->value = found->second.ind;
    return 0;
}

uint32_t SespakeSet(Card &card, void *block) {
    auto *auth = static_cast<TRdrAuthBlock_ *>(block);
    if (auth->selector != RDR_AUTH_SET_SESPAKE_FULL || auth->data == nullptr || auth->last.pointer == nullptr)
        return kBadParameter;
    BnCtx bn(BN_CTX_new());
    SpCurve curve;
    if (!SpCurveFor(card, auth->identifier, curve, bn.get())) return kBadParameter;
    Point point = SpReadPoint(curve, static_cast<const uint8_t *>(auth->last.pointer), bn.get());
    if (point == nullptr || EC_POINT_is_on_curve(curve.group.get(), point.get(), bn.get()) != 1) return kBadParameter;
    SespakeSlot &slot = card.sespake[auth->kind & 0xF0];
    slot.curveId = auth->identifier;
    const auto *salt = static_cast<const uint8_t *>(auth->data);
    slot.salt.assign(salt, salt + 16);
    slot.ind = static_cast<uint8_t>(auth->value);
    slot.point = SpAffine(curve, point.get(), bn.get());
    return 0;
}

uint32_t SespakeChallenge(Card &card, void *block) {
    const uint32_t step = static_cast<TRdrSespakeFirstBlock_ *>(block)->step;
    const uint32_t kind = static_cast<TRdrSespakeFirstBlock_ *>(block)->kind & 0xF0;
    const auto found = card.sespake.find(kind);
    if (found == card.sespake.end()) return kNotSupported;
    SespakeSlot &slot = found->second;
    BnCtx bn(BN_CTX_new());
    SpCurve curve;
    if (!SpCurveFor(card, slot.curveId, curve, bn.get())) return NTE_FAIL;
    const EC_GROUP *group = curve.group.get();
    if (step == 1) {
        auto *first = static_cast<TRdrSespakeFirstBlock_ *>(block);
        ++card.sespakeFirstSteps;
        Point u1 = SpReadPoint(curve, reinterpret_cast<const uint8_t *>(first->first), bn.get());
        Point qpw = SpPointOf(curve, slot.point, bn.get());
        if (u1 == nullptr || qpw == nullptr || EC_POINT_is_on_curve(group, u1.get(), bn.get()) != 1)
            return kBadParameter;
        const BIGNUM *q = EC_GROUP_get0_order(group);
        Bn beta = card.sespakeBeta.empty()
                      ? RandomBelow(q)
                      : Bn(BN_bin2bn(card.sespakeBeta.data(), static_cast<int>(card.sespakeBeta.size()), nullptr));
        OPENSSL_cleanse(card.sespakeBeta.data(), card.sespakeBeta.size());
        card.sespakeBeta.clear();
        Point u2(EC_POINT_new(group)), shared(EC_POINT_new(group));
        if (card.sespakeAnswersQpw)
            EC_POINT_copy(u2.get(), qpw.get());
        else
            EC_POINT_mul(group, u2.get(), beta.get(), qpw.get(), BN_value_one(), bn.get());
        // K_B = H(m/q x beta x (u1 + Q_PW)).
        Bn cofactor(BN_dup(EC_GROUP_get0_cofactor(group)));
        BN_mod_mul(beta.get(), beta.get(), cofactor.get(), q, bn.get());
        EC_POINT_add(group, shared.get(), u1.get(), qpw.get(), bn.get());
        EC_POINT_mul(group, shared.get(), nullptr, shared.get(), beta.get(), bn.get());
        std::vector<uint8_t> affine = SpAffine(curve, shared.get(), bn.get()), little;
        if (affine.empty()) return NTE_FAIL;
        SpAppendLittle(little, affine, curve.length);
        card.pendingKey = SpDigest(NID_id_GostR3411_2012_256, little);
        card.sespakeSrc = little;
        card.pendingKind = kind;
        card.pendingValue = first->value;
        card.pendingU1 = SpAffine(curve, u1.get(), bn.get());
        card.pendingU2 = SpAffine(curve, u2.get(), bn.get());
        return SpWritePoint(curve, u2.get(), reinterpret_cast<uint8_t *>(first->second), bn.get()) ? 0 : NTE_FAIL;
    }
    auto *second = static_cast<TRdrSespakeSecondBlock_ *>(block);
    if (card.pendingKind != kind || card.pendingValue != second->value || card.pendingKey.empty()) return kBadParameter;
    const std::vector<uint8_t> expected =
        SpMac(0x01, slot, card.pendingKey, card.pendingU1, card.pendingU2, curve.length);
    const std::vector<uint8_t> key = std::move(card.pendingKey);
    card.pendingKey.clear();
    if (expected.size() != 32) return NTE_FAIL;
    // A card that answered u2 = Q_PW has no key to check with; it answers anyway.
    if (!card.sespakeAnswersQpw && std::memcmp(expected.data(), second->first, 32) != 0) {
        if (slot.counters[0] > 0) --slot.counters[0];
        return SCARD_W_WRONG_CHV;
    }
    std::vector<uint8_t> mac = SpMac(0x02, slot, key, card.pendingU1, card.pendingU2, curve.length);
    if (mac.size() != 32) return NTE_FAIL;
    if (card.sespakeBadMac) mac[0] ^= 1;
    std::memcpy(second->second, mac.data(), 32);
    return 0;
}

}  // namespace test_reader::card
