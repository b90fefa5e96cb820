// The engine's side of the password-authenticated exchange with a card: the values both parties MAC and the
// choice of the fixed point a new password point is built on.
#include <cstring>

#include <math/curve.h>
#include <secmem/secmem.h>
#include <winapi/alg_id.h>
#include <winapi/errors.h>

#include "carrier/carrier.h"
#include "provider/hmac.h"

namespace {

constexpr DWORD kSaltLength = 16;
constexpr DWORD kMacLength = 32;
constexpr DWORD kNoValueInRange = 0x8009001D;
constexpr DWORD kReaderCoordinateOffset = 64;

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

void WipeAndDestroy(_KV_CALL_CTX_ *ctx, const EllipticCurve *curve, EllipticPoint *point) {
    if (point == nullptr) return;
    for (uint64_t *coordinate : {point->x, point->y, point->z, point->t})
        if (coordinate != nullptr) zt::SecureWipe(coordinate, curve->len);
    DestroyEllipticPoint(ctx, point);
}

}  // namespace

EllipticPoint *get_inverse_point(_KV_CALL_CTX_ *ctx, const EllipticCurve *curve, const EllipticPoint *point) {
    if (curve == nullptr || point == nullptr || point->form > EC_FORM_MONTGOMERY) return nullptr;
    EllipticPoint *negative = CopyOf(ctx, curve, point);
    if (negative == nullptr) return nullptr;
    if (!NormalizeElPoint(ctx, curve, negative)) {
        WipeAndDestroy(ctx, curve, negative);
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
    WipeAndDestroy(ctx, curve, copy);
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
    return kNoValueInRange;
}
