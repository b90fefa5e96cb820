// The engine's side of the password-authenticated exchange with a card: the values both parties MAC and the
// choice of the fixed point a new password point is built on.
#include <cstring>

#include <gost/keymaterial.h>
#include <gost/masking.h>
#include <math/curve.h>
#include <math/curve_scalar.h>
#include <math/montgomery.h>
#include <secmem/secmem.h>
#include <winapi/alg_id.h>
#include <winapi/errors.h>

#include "carrier/open_container.h"
#include "carrier/password_cache.h"
#include "carrier/sespake.h"
#include "carrier/sespake_points.h"
#include "provider/hmac.h"

namespace {

constexpr DWORD kSaltLength = 16;
constexpr DWORD kMacLength = 32;
constexpr DWORD kReaderCoordinateOffset = 64;
constexpr DWORD kPbkdf2Iterations = 2000;
constexpr DWORD kAlphaDraws = 30;
constexpr DWORD kStepAnswerWithData = 0x252D0002;
constexpr DWORD kKeyLength = 32;

// The parameter sets that have fixed points: 32-byte sets index the short table, 64-byte ones the long table.
struct SpSet {
    DWORD arcs[9];
    DWORD count;
    DWORD length;
    DWORD index;
};
constexpr SpSet kSets[] = {
    {{1, 2, 643, 7, 1, 2, 1, 1, 1}, 9, 32, 0}, {{1, 2, 643, 2, 2, 35, 1}, 7, 32, 1},
    {{1, 2, 643, 2, 2, 35, 2}, 7, 32, 2},      {{1, 2, 643, 2, 2, 35, 3}, 7, 32, 3},
    {{1, 2, 643, 7, 1, 2, 1, 2, 1}, 9, 64, 0}, {{1, 2, 643, 7, 1, 2, 1, 2, 2}, 9, 64, 1},
    {{1, 2, 643, 7, 1, 2, 1, 2, 3}, 9, 64, 2},
};

// Tables a fault test puts in place of the built-in ones (none: the built-in tables).
const BYTE *gShortPoints = nullptr;
const BYTE *gLongPoints = nullptr;

const SpSet *SetOf(const KV_OID *oid) {
    if (oid == nullptr) return nullptr;
    for (const SpSet &set : kSets)
        if (oid->count == set.count && std::memcmp(oid->arcs, set.arcs, set.count * sizeof(DWORD)) == 0) return &set;
    return nullptr;
}

// v = p - v over the curve's words; zero stays zero so the result remains a field element.
void NegateCoordinate(const EllipticCurve *curve, uint64_t *v) {
    const DWORD words = curve->len / 8;
    bool zero = true;
    for (DWORD i = 0; i < words; ++i) zero = zero && v[i] == 0;
    if (zero) return;
    unsigned __int128 borrow = 0;
    for (DWORD i = 0; i < words; ++i) {
        const unsigned __int128 difference =
            static_cast<unsigned __int128>(curve->p[i]) - v[i] - static_cast<uint64_t>(borrow);
        v[i] = static_cast<uint64_t>(difference);
        borrow = (difference >> 64) != 0 ? 1 : 0;
    }
}

// A coordinate of internal (little-endian) order written big-endian.
void PutBigEndian(BYTE *out, const uint64_t *value, DWORD length) {
    const BYTE *bytes = reinterpret_cast<const BYTE *>(value);
    for (DWORD i = 0; i < length; ++i) out[i] = bytes[length - 1 - i];
}

EllipticPoint *CopyOf(_KV_CALL_CTX_ *ctx, const EllipticCurve *curve, const EllipticPoint *point) {
    EllipticPoint *copy = CreateEllipticPoint(ctx, nullptr, nullptr, nullptr, curve->len);
    if (copy != nullptr) CopyEllipticPoint(copy, point, curve);
    return copy;
}

bool IsEdwards(DWORD form) { return form == EC_FORM_EDWARDS_INVERTED || form == EC_FORM_EDWARDS_EXTENDED; }

// A usable point: on the curve and not the point at infinity.
bool Usable(_KV_CALL_CTX_ *ctx, const EllipticCurve *curve, const EllipticPoint *point) {
    return point->infinity == 0 && IsEllipticPoint_Common(ctx, point, curve) != 0;
}

// v = a point's coordinate read big-endian from the reader's buffer.
void GetBigEndian(uint64_t *value, const BYTE *in, DWORD length) {
    BYTE *bytes = reinterpret_cast<BYTE *>(value);
    for (DWORD i = 0; i < length; ++i) bytes[i] = in[length - 1 - i];
}

// The words of a little-endian number of `length` bytes: whole 32-bit words, the rest as a last word.
void LittleEndianWords(const BYTE *bytes, DWORD length, DWORD *words) {
    for (DWORD i = 0; i < (length + 3) / 4; ++i) {
        DWORD word = 0;
        for (DWORD j = 0; j < 4 && 4 * i + j < length; ++j) word |= static_cast<DWORD>(bytes[4 * i + j]) << (8 * j);
        words[i] = word;
    }
}

// k mod q for k below 2^(32 x words) and q above a fifth of that (every set here), so that k < 5q: four
// conditional subtractions, each made and kept or dropped without a branch on k.
void ReduceBelowOrder(DWORD *k, const DWORD *order, DWORD words) {
    for (int round = 0; round < 4; ++round) {
        DWORD difference[16];
        uint64_t borrow = 0;
        for (DWORD i = 0; i < words; ++i) {
            const uint64_t d = static_cast<uint64_t>(k[i]) - order[i] - borrow;
            difference[i] = static_cast<DWORD>(d);
            borrow = (d >> 63) & 1;
        }
        const DWORD keep = static_cast<DWORD>(0) - static_cast<DWORD>(borrow);  // all ones while k < q
        for (DWORD i = 0; i < words; ++i) k[i] = (k[i] & keep) | (difference[i] & ~keep);
        zt::SecureWipe(difference, sizeof difference);
    }
}

// R = P + Q into a fresh point of P's form, then moved into out.
bool AddInto(_KV_CALL_CTX_ *ctx, const EllipticCurve *curve, const EllipticPoint *p, const EllipticPoint *q,
             EllipticPoint *out) {
    EllipticPoint *sum = CopyOf(ctx, curve, p);
    if (sum == nullptr) return false;
    EllipticWorkArea work;
    const int added = AddElPoints_Common(ctx, sum, p, q, curve, &work);
    zt::SecureWipe(&work, sizeof work);
    if (added) CopyEllipticPoint(out, sum, curve);
    DestroyEllipticPoint(ctx, sum);
    return added != 0;
}

// The key share of multiplicative key material times 4, brought below 2^(8 x length) by subtracting q.
void TimesFour(KeyMaterial *key, const DWORD *order) {
    DWORD *k = reinterpret_cast<DWORD *>(key->keyShare->data);
    const DWORD words = key->keyShare->length / 4;
    DWORD overflow = 0;
    for (DWORD i = 0; i < words; ++i) {
        const DWORD next = k[i] >> 30;
        k[i] = (k[i] << 2) | overflow;
        overflow = next;
    }
    while (overflow != 0) {
        uint64_t borrow = 0;
        for (DWORD i = 0; i < words; ++i) {
            const uint64_t difference = static_cast<uint64_t>(k[i]) - order[i] - borrow;
            k[i] = static_cast<DWORD>(difference);
            borrow = (difference >> 63) & 1;
        }
        overflow -= static_cast<DWORD>(borrow);
    }
    CheckKeyMaterial(key);
}

}  // namespace

namespace zt::carrier {
void SetSespakePointsForTests(const BYTE *short_points, const BYTE *long_points) {
    gShortPoints = short_points;
    gLongPoints = long_points;
}
}  // namespace zt::carrier

EllipticPoint *get_inverse_point(_KV_CALL_CTX_ *ctx, const EllipticCurve *curve, const EllipticPoint *point) {
    if (curve == nullptr || point == nullptr || point->form > EC_FORM_MONTGOMERY) return nullptr;
    EllipticPoint *negative = CopyOf(ctx, curve, point);
    if (negative == nullptr) return nullptr;
    if (!NormalizeElPoint(ctx, curve, negative)) {
        DestroyEllipticPoint(ctx, negative);
        return nullptr;
    }
    // -(x, y) is (x, -y) on a Weierstrass or Montgomery curve and (-x, y) on an Edwards one.
    const bool edwards = negative->form == EC_FORM_EDWARDS || negative->form == EC_FORM_EDWARDS_INVERTED ||
                         negative->form == EC_FORM_EDWARDS_EXTENDED;
    NegateCoordinate(curve, edwards ? negative->x : negative->y);
    if (negative->form == EC_FORM_EDWARDS_EXTENDED && negative->t != nullptr) NegateCoordinate(curve, negative->t);
    return negative;
}

DWORD convert_point_to_rdr(_KV_CALL_CTX_ *ctx, const EllipticCurve *curve, const EllipticPoint *point, DWORD form,
                           BYTE *out) {
    if (curve == nullptr || point == nullptr || out == nullptr) return ERROR_INVALID_PARAMETER;
    if (point->infinity != 0 || !IsEllipticPoint_Common(ctx, point, curve)) return ERROR_BAD_ARGUMENTS;
    const bool edwards = point->form == EC_FORM_EDWARDS_INVERTED || point->form == EC_FORM_EDWARDS_EXTENDED;
    if (form != point->form && !(edwards && form == EC_FORM_WEIERSTRASS)) return NTE_FAIL;
    EllipticPoint *copy = CopyOf(ctx, curve, point);
    if (copy == nullptr) return NTE_NO_MEMORY;
    const int normalised =
        form == point->form ? NormalizeElPoint(ctx, curve, copy) : NormalizeElPointToWeierstrass(ctx, curve, copy);
    DWORD rc = NTE_FAIL;
    if (normalised) {
        std::memset(out, 0, 2 * kReaderCoordinateOffset);
        PutBigEndian(out, copy->x, curve->len);
        PutBigEndian(out + kReaderCoordinateOffset, copy->y, curve->len);
        rc = 0;
    }
    DestroyEllipticPoint(ctx, copy);
    return rc;
}

DWORD compute_sespake_hmac(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, BYTE direction, BYTE ind,
                           const BYTE *salt, const EllipticPoint *u1, const EllipticPoint *u2,
                           DWORD coordinateLength, const KeyMaterial *sharedKey, kcar_sespake_hmac hmac, BYTE *out) {
    if (salt == nullptr || u1 == nullptr || u2 == nullptr || sharedKey == nullptr || hmac == nullptr ||
        out == nullptr || (coordinateLength != 32 && coordinateLength != 64))
        return ERROR_INVALID_PARAMETER;
    // The coordinates are words of the machine's order, which is the engine's internal byte order.
    BYTE head[1 + 4 + 1 + kSaltLength] = {direction, 0, 0, 0, 0, ind};
    std::memcpy(head + 6, salt, kSaltLength);
    const KV_DATA_PIECE pieces[] = {{sizeof head, head},
                                    {coordinateLength, reinterpret_cast<const BYTE *>(u1->x)},
                                    {coordinateLength, reinterpret_cast<const BYTE *>(u1->y)},
                                    {coordinateLength, reinterpret_cast<const BYTE *>(u2->x)},
                                    {coordinateLength, reinterpret_cast<const BYTE *>(u2->y)}};
    DWORD length = kMacLength;
    const BOOL made = hmac(ctx, container, sharedKey, CALG_GR3411_2012_256, pieces, 5, out, &length);
    // The salt of a password point is part of what an observer must not link to the password.
    zt::SecureWipe(head, sizeof head);
    return made && length == kMacLength ? 0 : NTE_FAIL;
}

DWORD get_new_ind(_KV_CALL_CTX_ *ctx, PRSGenerator *generator, DWORD flags, DWORD tries, kcar_random_wrap random,
                  BYTE *ind) {
    if (random == nullptr || ind == nullptr) return ERROR_INVALID_PARAMETER;
    for (DWORD draw = 0; draw < tries; ++draw) {
        BYTE byte = 0;
        if (!random(ctx, generator, &byte, 1, flags, nullptr)) return NTE_FAIL;
        // Index 4 is kept for points the card was given otherwise; new passwords use 1..3.
        if ((byte & 3) != 0) {
            *ind = static_cast<BYTE>(byte & 3);
            return 0;
        }
    }
    return NTE_PROVIDER_DLL_FAIL;
}

DWORD create_Qs(_KV_CALL_CTX_ *ctx, DWORD ind, const KV_OID *curveOid, EllipticPoint **point) {
    if (point == nullptr) return ERROR_INVALID_PARAMETER;
    *point = nullptr;
    const SpSet *set = SetOf(curveOid);
    if (set == nullptr || ind < 1 || ind > 4) return ERROR_INVALID_PARAMETER;
    const BYTE *table = set->length == 32 ? (gShortPoints != nullptr ? gShortPoints : SaltPublic)
                                          : (gLongPoints != nullptr ? gLongPoints : SaltPublic64);
    const BYTE *entry = table + set->index * 8 * set->length + (ind - 1) * 2 * set->length;
    BYTE one[64] = {1};
    *point = CreateEllipticPoint(ctx, entry, entry + set->length, one, set->length);
    return *point != nullptr ? 0 : static_cast<DWORD>(NTE_NO_MEMORY);
}

DWORD create_Qpw(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, const kcar_password *password,
                 const EllipticCurve *curve, const KV_OID *curveOid, DWORD mode, const BYTE *salt, BYTE ind,
                 kcar_pbkdf2 pbkdf2, EllipticPoint **point) {
    if (password == nullptr || curve == nullptr || salt == nullptr || point == nullptr) return ERROR_INVALID_PARAMETER;
    *point = nullptr;
    EllipticPoint *fixed = nullptr;
    if (const DWORD rc = create_Qs(ctx, ind, curveOid, &fixed); rc != 0) return rc;
    EllipticPoint *q = CreateEllipticPoint(ctx, nullptr, nullptr, nullptr, curve->len);
    DWORD rc = q != nullptr ? 0 : static_cast<DWORD>(NTE_NO_MEMORY);
    if (rc == 0) {
        q->form = curve->form;
        if (!ElPointTransformUniversal(ctx, q, fixed, curve) || !Usable(ctx, curve, q)) rc = NTE_FAIL;
    }
    DestroyEllipticPoint(ctx, fixed);
    BYTE f[64];
    DWORD k[16];
    if (rc == 0)
        rc = compute_pbkdf2(ctx, container, reinterpret_cast<const BYTE *>(password->text),
                            static_cast<DWORD>(std::strlen(password->text)), salt, kSaltLength, kPbkdf2Iterations,
                            pbkdf2, f, curve->len);
    if (rc == 0) {
        LittleEndianWords(f, curve->len, k);
        // F x Q(ind) = (F mod q) x Q(ind); the multiplication takes scalars below the order.
        ReduceBelowOrder(k, reinterpret_cast<const DWORD *>(curve->qCopy), curve->len / 4);
        if (!EllipticTabMultiple(ctx, curve, q, nullptr, k, mode)) rc = NTE_FAIL;
    }
    zt::SecureWipe(f, sizeof f);
    zt::SecureWipe(k, sizeof k);
    if (rc != 0) {
        DestroyEllipticPoint(ctx, q);
        return rc;
    }
    *point = q;
    return 0;
}

DWORD create_alpha(_KV_CALL_CTX_ *ctx, PRSGenerator *generator, const DWORD *order, DWORD length,
                   const KV_OID *curveOid, kcar_random_wrap random, KeyMaterial **alpha) {
    if (order == nullptr || random == nullptr || alpha == nullptr || (length != 32 && length != 64))
        return ERROR_INVALID_PARAMETER;
    *alpha = nullptr;
    const DWORD words = length / 4;
    const DWORD top = order[words - 1];
    DWORD mask = 0xFFFFFFFFu;
    if ((top & 0x80000000u) == 0) {
        mask = 0;
        for (DWORD bit = top; bit != 0; bit >>= 1) mask = (mask << 1) | 1;
    }
    BYTE drawn[64];
    for (DWORD draw = 0; draw < kAlphaDraws; ++draw) {
        if (!random(ctx, generator, drawn, length, 0, nullptr)) {
            zt::SecureWipe(drawn, sizeof drawn);
            return NTE_FAIL;
        }
        KeyMaterial *key =
            CreateUserKeyMaterial(ctx, generator, drawn, length, KEY_OPTION_MASK, KEY_MASK_MULGFQ, curveOid, 0);
        if (key == nullptr) continue;  // a draw of zeros makes no material
        DWORD *share = reinterpret_cast<DWORD *>(key->keyShare->data);
        share[words - 1] &= mask;
        bool below = false, zero = true;
        for (DWORD i = 0; i < words; ++i) zero = zero && share[i] == 0;
        for (DWORD i = words; i-- > 0;) {
            if (share[i] != order[i]) {
                below = share[i] < order[i];
                break;
            }
        }
        if (below && !zero) {
            CheckKeyMaterial(key);
            zt::SecureWipe(drawn, sizeof drawn);
            *alpha = key;
            return 0;
        }
        DestroyKeyMaterial(ctx, key);
    }
    zt::SecureWipe(drawn, sizeof drawn);
    return NTE_PROVIDER_DLL_FAIL;
}

DWORD create_u1(_KV_CALL_CTX_ *ctx, const EllipticCurve *curve, const KeyMaterial *alpha, DWORD mode,
                const EllipticPoint *qpw, EllipticPoint *u1) {
    if (curve == nullptr || alpha == nullptr || qpw == nullptr || u1 == nullptr) return ERROR_INVALID_PARAMETER;
    CopyEllipticPoint(u1, curve->basePoint, curve);
    if (!EllipticTabMultiple_mask(ctx, curve, u1, nullptr, alpha, mode)) return NTE_FAIL;
    EllipticPoint *negative = get_inverse_point(ctx, curve, qpw);
    if (negative == nullptr) return NTE_FAIL;
    const bool added = AddInto(ctx, curve, u1, negative, u1);
    DestroyEllipticPoint(ctx, negative);
    return added && Usable(ctx, curve, u1) ? 0 : static_cast<DWORD>(NTE_FAIL);
}

DWORD perform_step1_sespake(_KV_CALL_CTX_ *ctx, const TSupSysContext_ *reader, DWORD kind, DWORD value,
                            const EllipticCurve *curve, kcar_sespake_step step, DWORD form, const EllipticPoint *u1,
                            EllipticPoint *u2) {
    if (curve == nullptr || step == nullptr || u1 == nullptr || u2 == nullptr) return ERROR_INVALID_PARAMETER;
    BYTE sent[2 * kReaderCoordinateOffset], answer[2 * kReaderCoordinateOffset] = {};
    if (const DWORD rc = convert_point_to_rdr(ctx, curve, u1, form, sent); rc != 0) return rc;
    DWORD rc = step(reader, kind & 0xF0, value, reinterpret_cast<uint64_t>(sent), reinterpret_cast<uint64_t>(answer));
    if (rc == SCARD_W_CANCELLED_BY_USER) return SCARD_W_WRONG_CHV;
    if (rc != 0 && rc != kStepAnswerWithData) return rc;
    EllipticPoint *read = CreateEllipticPoint(ctx, nullptr, nullptr, nullptr, curve->len);
    if (read == nullptr) return NTE_NO_MEMORY;
    GetBigEndian(read->x, answer, curve->len);
    GetBigEndian(read->y, answer + kReaderCoordinateOffset, curve->len);
    read->z[0] = 1;
    read->form = form;
    rc = 0;
    if (form == EC_FORM_EDWARDS_EXTENDED && !GetEdwardsExtension(ctx, curve, read)) rc = NTE_FAIL;
    u2->form = curve->form;
    if (rc == 0 && (!ElPointTransformUniversal(ctx, u2, read, curve) || !Usable(ctx, curve, u2))) rc = NTE_FAIL;
    DestroyEllipticPoint(ctx, read);
    return rc;
}

DWORD is_bad_point(const EllipticCurve *curve, const EllipticPoint *point) {
    if (curve == nullptr || point == nullptr || point->infinity != 0) return 1;
    const DWORD words = curve->len / 8;
    auto zero = [words](const uint64_t *v) {
        uint64_t acc = 0;
        for (DWORD i = 0; i < words; ++i) acc |= v[i];
        return acc == 0;
    };
    // Projective Weierstrass coordinates hold the point at infinity as Z = 0.
    if (!IsEdwards(point->form)) return zero(point->z) ? 1 : 0;
    return zero(point->z) && (zero(point->x) || zero(point->y)) ? 1 : 0;
}

DWORD make_sespake_key(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, const EllipticCurve *curve, DWORD mode,
                       const EllipticPoint *qpw, const EllipticPoint *u2, const KeyMaterial *alpha,
                       kcar_full_hash hash, KeyMaterial **key, DWORD *bad) {
    if (curve == nullptr || qpw == nullptr || u2 == nullptr || alpha == nullptr || hash == nullptr ||
        key == nullptr || bad == nullptr)
        return ERROR_INVALID_PARAMETER;
    *key = nullptr;
    const DWORD *order = reinterpret_cast<const DWORD *>(curve->qCopy);
    KeyMaterial *s = DuplicateKeyMaterial_(ctx, nullptr, alpha, 0);
    if (s == nullptr) return NTE_NO_MEMORY;
    // The cofactor of the Edwards sets is 4.
    if (IsEdwards(curve->form)) TimesFour(s, order);
    EllipticPoint *t = CopyOf(ctx, curve, u2);
    EllipticPoint *negative = get_inverse_point(ctx, curve, qpw);
    DWORD rc = t != nullptr && negative != nullptr ? 0 : static_cast<DWORD>(NTE_NO_MEMORY);
    if (rc == 0 && !AddInto(ctx, curve, u2, negative, t)) {
        // The sum of a point and its negative is the point at infinity, which the addition may refuse to make.
        t->infinity = 1;
    }
    if (rc == 0) {
        *bad = is_bad_point(curve, t);
        if (*bad != 0) {
            // Runs on with the base point and s x alpha so that the exchange takes the same course.
            CopyEllipticPoint(t, curve->basePoint, curve);
            t->infinity = 0;
            // The multiplication counts its operands in 16-bit units.
            const int units = static_cast<int>(s->keyShare->length / 2);
            if (!mmul(ctx, reinterpret_cast<DWORD *>(s->keyShare->data), reinterpret_cast<DWORD *>(s->keyShare->data),
                      reinterpret_cast<const DWORD *>(alpha->keyShare->data), order, units) ||
                !mmul(ctx, reinterpret_cast<DWORD *>(s->maskShare->data), reinterpret_cast<DWORD *>(s->maskShare->data),
                      reinterpret_cast<const DWORD *>(alpha->maskShare->data), order, units))
                rc = NTE_FAIL;
            CheckKeyMaterial(s);
        }
    }
    if (rc == 0 && !EllipticTabMultiple_mask(ctx, curve, t, nullptr, s, mode)) rc = NTE_FAIL;
    if (rc == 0 && t->form == EC_FORM_EDWARDS) rc = ERROR_NOT_SUPPORTED;
    if (rc == 0 && !NormalizeElPointToWeierstrass(ctx, curve, t)) rc = NTE_FAIL;
    BYTE coordinates[2 * CURVE_MAX_LEN], value[kKeyLength];
    if (rc == 0) {
        std::memcpy(coordinates, t->x, curve->len);
        std::memcpy(coordinates + curve->len, t->y, curve->len);
        DWORD length = sizeof value;
        rc = hash(ctx, container, CALG_GR3411_2012_256, coordinates, 2 * curve->len, value, &length);
        if (rc == 0 && length != kKeyLength) rc = NTE_FAIL;
    }
    if (rc == 0) {
        *key = CreateUserKeyMaterial(ctx, container != nullptr ? container->generator : nullptr, value, kKeyLength,
                                     KEY_OPTION_MASK, 0, nullptr, 0);
        if (*key == nullptr) rc = NTE_NO_MEMORY;
    }
    zt::SecureWipe(coordinates, sizeof coordinates);
    zt::SecureWipe(value, sizeof value);
    DestroyEllipticPoint(ctx, t);
    DestroyEllipticPoint(ctx, negative);
    DestroyKeyMaterial(ctx, s);
    return rc;
}

DWORD prepare_for_auth(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD kind,
                       kcar_counters_routine counters, void *) {
    if (counters == nullptr) return ERROR_INVALID_PARAMETER;
    DWORD values[3] = {};
    if (const DWORD rc = counters(ctx, container, params, kind, values); rc != 0) return rc;
    return values[0] != 0 && values[1] != 0 && values[2] != 0 ? 0 : static_cast<DWORD>(SCARD_W_CHV_BLOCKED);
}
