// The card of the test reader: its answers to the reader calls over the card simulator's cryptography, and its
// keys kept between processes.
#include "card_sim.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include <winapi/errors.h>

#include "cardsim/card_crypto.h"
#include "support/rdr.h"
#include "support/supsys.h"

namespace test_reader::card {
namespace {

namespace crypto = cardsim::crypto;

constexpr uint32_t kNotSupported = 50;
constexpr uint32_t kBadParameter = 87;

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
    if (!crypto::GenerateKey(key.type, key.oid, key.secret, key.point)) return NTE_FAIL;
    const size_t length = crypto::KeyLength(key.type);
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
    const size_t length = crypto::KeyLength(key.type);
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
    crypto::Wipe(card.pendingShare);
    if (!crypto::PointOf(key.type, key.oid, key.secret, key.point)) return NTE_FAIL;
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
    // The queries name the exchange pair 1 and the signature pair 2, the slots 0 and 1 of the other calls.
    if (ask->key_number != 1 && ask->key_number != 2) return kBadParameter;
    const CardKey *key = Find(card, folder, ask->key_number - 1);
    if (key == nullptr) return NTE_NO_KEY;
    if (card.describesByCertificate) return ERROR_NOT_SUPPORTED;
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
    const size_t length = crypto::KeyLength(key->type);
    if (sign->a5 == nullptr || sign->a6 != length || sign->a7 == nullptr || sign->a9 == nullptr) return kBadParameter;
    const auto *hash = static_cast<const uint8_t *>(sign->a5);
    card.lastHash.assign(hash, hash + length);
    std::vector<uint8_t> r, s;
    if (!crypto::Sign(key->type, key->oid, key->secret, card.lastHash, r, s)) return NTE_FAIL;
    std::memcpy(sign->a7, r.data(), length);
    std::memcpy(sign->a9, s.data(), length);
    sign->a8 = sign->a10 = length;
    return 0;
}

// Step one of a two-step signature; the nonces wait on the card for step two.
uint32_t WeakSign1(Card &card, const std::string &folder, void *block) {
    auto *sign = static_cast<TRdrWeakSignature1Block_ *>(block);
    const CardKey *key = Find(card, folder, sign->a3);
    if (key == nullptr || key->keySpec != sign->a4) return NTE_NO_KEY;
    const size_t length = crypto::KeyLength(key->type);
    if (sign->a6 == nullptr || sign->a7 != length || sign->a8 == nullptr || sign->a10 == nullptr ||
        sign->a12 == nullptr)
        return kBadParameter;
    const auto *hash = static_cast<const uint8_t *>(sign->a6);
    card.lastHash.assign(hash, hash + length);
    std::vector<uint8_t> r, s, t3;
    crypto::Nonces nonces;
    if (!crypto::SignStepOne(key->type, key->oid, key->secret, card.lastHash, r, s, t3, nonces)) return NTE_FAIL;
    std::memcpy(sign->a8, r.data(), length);
    std::memcpy(sign->a10, s.data(), length);
    std::memcpy(sign->a12, t3.data(), length);
    sign->a9 = sign->a11 = sign->a13 = length;
    card.pendingTrid = sign->a2;
    card.pendingSlot = sign->a3;
    card.pendingNonce = std::move(nonces.k);
    card.pendingSecondNonce = std::move(nonces.kPrime);
    return 0;
}

uint32_t WeakSign2(Card &card, const std::string &folder, void *block) {
    auto *sign = static_cast<TRdrWeakSignature2Block_ *>(block);
    if (card.pendingNonce.empty() || sign->a2 != card.pendingTrid || sign->a5 != card.pendingSlot) return NTE_FAIL;
    const CardKey *key = Find(card, folder, sign->a5);
    if (key == nullptr) return NTE_NO_KEY;
    const size_t length = crypto::KeyLength(key->type);
    if (sign->a3 == nullptr || sign->a4 != length || sign->a6 == nullptr) return kBadParameter;
    const auto *h = static_cast<const uint8_t *>(sign->a3);
    crypto::Nonces nonces{std::move(card.pendingNonce), std::move(card.pendingSecondNonce)};
    card.pendingNonce.clear();
    card.pendingSecondNonce.clear();
    std::vector<uint8_t> t2;
    const bool made =
        crypto::SignStepTwo(key->type, key->oid, std::vector<uint8_t>(h, h + length), nonces, card.badStepTwo, t2);
    crypto::Wipe(nonces.k);
    crypto::Wipe(nonces.kPrime);
    if (!made) return NTE_FAIL;
    std::memcpy(sign->a6, t2.data(), length);
    sign->a7 = length;
    return 0;
}

uint32_t Agree(Card &card, const std::string &folder, void *block) {
    auto *agree = static_cast<TRdrAgreementBlock_ *>(block);
    const CardKey *key = Find(card, folder, agree->a2);
    if (key == nullptr || key->keySpec != agree->a3) return NTE_NO_KEY;
    // The block's size is the coordinate length, by which a card module lays out the peer point.
    if (agree->a4 == nullptr || agree->a6 == nullptr || agree->a7 == 0 || agree->a7 > 16 || agree->a8 == nullptr ||
        agree->a10 == nullptr || agree->a11 < 32 || agree->a5 != key->point.size() / 2)
        return kBadParameter;
    const auto *point = static_cast<const uint8_t *>(agree->a4);
    const auto *ukm = static_cast<const uint8_t *>(agree->a6);
    uint8_t secret[32];
    if (!crypto::Agree(key->type, key->oid, key->secret, point, point + 64, std::vector<uint8_t>(ukm, ukm + agree->a7),
                       secret))
        return kBadParameter;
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
    crypto::Wipe(secret, sizeof secret);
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
        crypto::RandomBytes(random->buffer, random->length);
    return 0;
}

uint32_t HashInit(Card &, void *block) {
    auto *init = static_cast<TRdrHashInitBlock_ *>(block);
    if (init->algid != CALG_SHA1 && init->algid != CALG_GR3411 && init->algid != CALG_GR3411_2012_256 &&
        init->algid != CALG_GR3411_2012_512)
        return kBadParameter;
    init->handle = crypto::HashStart(init->algid);
    return init->handle != nullptr ? 0 : NTE_FAIL;
}

uint32_t HashData(Card &card, void *block) {
    auto *data = static_cast<TRdrHashDataBlock_ *>(block);
    if (data->handle == nullptr) return kBadParameter;
    if (card.hashTakesNothing) {
        data->taken = 0;
        return 0;
    }
    if (!crypto::HashUpdate(data->handle, data->data, data->length)) return NTE_FAIL;
    data->taken = data->length;
    return 0;
}

uint32_t HashValue(Card &card, void *block) {
    auto *value = static_cast<TRdrHashValueBlock_ *>(block);
    unsigned length = 0;
    if (value->handle == nullptr || !crypto::HashFinish(value->handle, value->value, &length)) return NTE_FAIL;
    if (card.hashValueOff) value->value[length - 1] ^= 1;
    value->length = length;
    return 0;
}

uint32_t HashDestroy(Card &, void *block) {
    crypto::HashFree(block);
    return 0;
}

// ---- SESPAKE, party B ------------------------------------------------------------------------------------------

namespace {

constexpr uint32_t kWrongChv = SCARD_W_WRONG_CHV;

}  // namespace

bool SetSespakePassword(Card &card, uint32_t kind, uint32_t curveId, const std::string &password,
                        const std::vector<uint8_t> &cardSalt, uint8_t ind) {
    std::vector<uint8_t> point;
    if (!crypto::SespakePasswordPoint(curveId, password, cardSalt, ind, point)) return false;
    SespakeSlot &slot = card.sespake[kind & 0xF0];
    slot.curveId = curveId;
    slot.salt = cardSalt;
    slot.ind = ind;
    slot.point = std::move(point);
    return true;
}

uint32_t SespakeCounters(Card &card, void *block) {
    auto *counters = static_cast<TRdrSespakeCountersBlock_ *>(block);
    const auto found = card.sespake.find(counters->kind_group & 0xF0);
    if (found == card.sespake.end()) return kNotSupported;
    auto big = [](uint32_t v) { return __builtin_bswap32(v); };
    counters->first = big(found->second.counters[0]);
    counters->second_third = big(found->second.counters[1]) | static_cast<uint64_t>(big(found->second.counters[2]))
                                                                  << 32;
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
    std::vector<uint8_t> point;
    if (crypto::SespakeTakePoint(auth->identifier, card.sespakeOwnForm,
                                 static_cast<const uint8_t *>(auth->last.pointer), point) != crypto::Outcome::Ok)
        return kBadParameter;
    SespakeSlot &slot = card.sespake[auth->kind & 0xF0];
    slot.curveId = auth->identifier;
    const auto *salt = static_cast<const uint8_t *>(auth->data);
    slot.salt.assign(salt, salt + 16);
    slot.ind = static_cast<uint8_t>(auth->value);
    slot.point = std::move(point);
    return 0;
}

uint32_t SespakeChallenge(Card &card, void *block) {
    const uint32_t step = static_cast<TRdrSespakeFirstBlock_ *>(block)->step;
    const uint32_t kind = static_cast<TRdrSespakeFirstBlock_ *>(block)->kind & 0xF0;
    const auto found = card.sespake.find(kind);
    if (found == card.sespake.end()) return kNotSupported;
    SespakeSlot &slot = found->second;
    if (step == 1) {
        auto *first = static_cast<TRdrSespakeFirstBlock_ *>(block);
        ++card.sespakeFirstSteps;
        crypto::SespakeStep made;
        const crypto::Outcome outcome = crypto::SespakeFirstStep(
            slot.curveId, card.sespakeOwnForm, reinterpret_cast<const uint8_t *>(first->first), slot.point,
            card.sespakeBeta, card.sespakeAnswersQpw, made, reinterpret_cast<uint8_t *>(first->second));
        // A scripted beta serves one exchange that got as far as using it.
        if (outcome != crypto::Outcome::BadInput) crypto::Wipe(card.sespakeBeta);
        if (outcome != crypto::Outcome::Ok) return outcome == crypto::Outcome::BadInput ? kBadParameter : NTE_FAIL;
        card.pendingKey = std::move(made.key);
        card.sespakeSrc = std::move(made.src);
        card.pendingKind = kind;
        card.pendingValue = first->value;
        card.pendingU1 = std::move(made.u1);
        card.pendingU2 = std::move(made.u2);
        return 0;
    }
    auto *second = static_cast<TRdrSespakeSecondBlock_ *>(block);
    if (card.pendingKind != kind || card.pendingValue != second->value || card.pendingKey.empty()) return kBadParameter;
    const std::vector<uint8_t> expected =
        crypto::SespakeMac(slot.curveId, 0x01, slot.ind, slot.salt, card.pendingKey, card.pendingU1, card.pendingU2);
    const std::vector<uint8_t> key = std::move(card.pendingKey);
    card.pendingKey.clear();
    if (expected.size() != 32) return NTE_FAIL;
    // A card that answered u2 = Q_PW has no key to check with; it answers anyway.
    if (!card.sespakeAnswersQpw && std::memcmp(expected.data(), second->first, 32) != 0) {
        if (slot.counters[0] > 0) --slot.counters[0];
        return kWrongChv;
    }
    std::vector<uint8_t> mac =
        crypto::SespakeMac(slot.curveId, 0x02, slot.ind, slot.salt, key, card.pendingU1, card.pendingU2);
    if (mac.size() != 32) return NTE_FAIL;
    if (card.sespakeBadMac) mac[0] ^= 1;
    std::memcpy(second->second, mac.data(), 32);
    return 0;
}

}  // namespace test_reader::card
