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

}  // namespace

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
