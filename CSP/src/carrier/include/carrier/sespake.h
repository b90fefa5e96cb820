// SESPAKE: the authentication and password change on a carrier, and the curve steps of the exchange.
#pragma once

#include <stdint.h>

#include <support/supsys.h>
#include <winapi/crypt.h>

#include "carrier/context.h"
#include "carrier/open_container.h"
#include "provider/callctx.h"
#include "provider/container_record.h"

struct KV_OID;

DWORD ReadSMList(_KV_CALL_CTX_ *ctx, const char *path, kcar_id_list *list);
DWORD init_prefer_list(kcar_context *context, kcar_id_list *list, DWORD fkc);
DWORD init_ban_list(kcar_context *context, kcar_id_list *list);
void list_done(kcar_id_list *list);
DWORD find_suitable_id(_KV_CALL_CTX_ *ctx, const kcar_id_list *preferred, const kcar_id_list *banned,
                       const kcar_id_list *card, struct CRYPT_PARAMS **params);

DWORD car_authentication_sespake(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params,
                                 const kcar_password *password);
DWORD car_change_password_sespake(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params,
                                  const kcar_password *password, DWORD retry);
DWORD change_sespake_password_if_necessary(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params,
                                           DWORD kind);
void drop_sm(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params);
/* Where the channel is off but this process's exchange of the kind on the carrier is kept in the cache (a release
   ended the channel, not the session): the channel is switched on again for that session, nonzero. A card that no
   longer knows the session refuses the next secure command, and the logout that follows drops it. */
DWORD resume_sm(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD kind);
/* The secure-messaging keys from the 64 bytes the exchange expands its shared key into (cipher key, then MAC key):
   the cipher key in counter mode from a zero IV and the MAC object over the MAC key, both on the parameter set
   1.2.643.7.1.2.5.1.1; 0, 87 or NTE_FAIL, and nothing made on a failure. */
DWORD make_sm_keys(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, const BYTE *expanded, struct CRYPT_PARAMS *set,
                   struct CRYPT_KEY_OBJECT **cipher, struct CRYPT_HASH_OBJECT **mac);

/* The container's HMAC over GOST R 34.11 (GOSTR3411_HMAC's shape). */
typedef BOOL (*kcar_sespake_hmac)(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, const struct KeyMaterial *key,
                                  ALG_ID digest, const struct KV_DATA_PIECE *pieces, DWORD count, BYTE *out,
                                  DWORD *length);
/* A random routine of make_random_wrap's shape. */
typedef BOOL (*kcar_random_wrap)(_KV_CALL_CTX_ *ctx, struct PRSGenerator *generator, BYTE *buffer, DWORD length,
                                 DWORD flags, void *extra);

/* A new point -P (normalised in P's form), or none. */
struct EllipticPoint *get_inverse_point(_KV_CALL_CTX_ *ctx, const struct EllipticCurve *curve,
                                        const struct EllipticPoint *point);
/* The 128-byte reader form of a point: affine X big-endian at 0 and Y at 64, in the point's own form or, from an
   Edwards form, in Weierstrass form 0; 160 for a point off the curve or at infinity, NTE_FAIL for other forms. */
DWORD convert_point_to_rdr(_KV_CALL_CTX_ *ctx, const struct EllipticCurve *curve, const struct EllipticPoint *point,
                           DWORD form, BYTE *out);
/* The 32-byte MAC of an exchange: direction 0x01 (ours) or 0x02 (the card's), over the direction, four zero bytes,
   ind, the 16 salt bytes (engine order) and u1.X, u1.Y, u2.X, u2.Y (affine Weierstrass, internal byte order,
   coordinateLength bytes each), keyed with the shared key; 0, 87 or NTE_FAIL. */
DWORD compute_sespake_hmac(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, BYTE direction, BYTE ind, const BYTE *salt,
                           const struct EllipticPoint *u1, const struct EllipticPoint *u2, DWORD coordinateLength,
                           const struct KeyMaterial *sharedKey, kcar_sespake_hmac hmac, BYTE *out);
/* The index of a new password point: random bytes until one gives byte & 3 nonzero, at most `tries` draws;
   0, NTE_FAIL when a draw fails, 0x8009001D when every draw gave 0. */
DWORD get_new_ind(_KV_CALL_CTX_ *ctx, struct PRSGenerator *generator, DWORD flags, DWORD tries, kcar_random_wrap random,
                  BYTE *ind);
/* The container's one-call hash (ComputeFullHash's shape). */
typedef DWORD (*kcar_full_hash)(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, ALG_ID algId, const BYTE *data,
                                DWORD length, BYTE *out, DWORD *outLength);
/* The reader's first SESPAKE step (rdr_sespake_first_step's shape). */
typedef DWORD (*kcar_sespake_step)(const TSupSysContext_ *reader, DWORD kind, DWORD value, uint64_t first,
                                   uint64_t second);
/* The fixed point Q(ind) of a parameter set as a new projective Weierstrass point (X : Y : 1); 87 for a set
   without points or ind outside 1..4. */
DWORD create_Qs(_KV_CALL_CTX_ *ctx, DWORD ind, const KV_OID *curveOid, struct EllipticPoint **point);
/* Q_PW = F(password, salt, 2000) x Q(ind) in the curve's working form (a new point). */
DWORD create_Qpw(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, const kcar_password *password,
                 const struct EllipticCurve *curve, const KV_OID *curveOid, DWORD mode, const BYTE *salt, BYTE ind,
                 kcar_pbkdf2 pbkdf2, struct EllipticPoint **point);
/* A random scalar 0 < alpha < q as masked key material (multiplicative mod q over the curve's order);
   0x8009001D after 30 rejected draws. */
DWORD create_alpha(_KV_CALL_CTX_ *ctx, struct PRSGenerator *generator, const DWORD *order, DWORD length,
                   const KV_OID *curveOid, kcar_random_wrap random, struct KeyMaterial **alpha);
/* u1 = alpha x P - Q_PW into u1 (a point of the curve's length). */
DWORD create_u1(_KV_CALL_CTX_ *ctx, const struct EllipticCurve *curve, const struct KeyMaterial *alpha, DWORD mode,
                const struct EllipticPoint *qpw, struct EllipticPoint *u1);
/* Sends u1 in the reader form and reads the card's u2 into u2 (in the curve's working form). */
DWORD perform_step1_sespake(_KV_CALL_CTX_ *ctx, const TSupSysContext_ *reader, DWORD kind, DWORD value,
                            const struct EllipticCurve *curve, kcar_sespake_step step, DWORD form,
                            const struct EllipticPoint *u1, struct EllipticPoint *u2);
/* 1 when the point cannot serve as the shared point (infinity, or an Edwards point with Z = 0 and X or Y 0). */
DWORD is_bad_point(const struct EllipticCurve *curve, const struct EllipticPoint *point);
/* K = H(m/q x alpha x (u2 - Q_PW)) as 32-byte masked key material; *bad is 1 when the shared point was unusable
   (the computation then ran on with the base point so that it takes the same course). */
DWORD make_sespake_key(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, const struct EllipticCurve *curve, DWORD mode,
                       const struct EllipticPoint *qpw, const struct EllipticPoint *u2, const struct KeyMaterial *alpha,
                       kcar_full_hash hash, struct KeyMaterial **key, DWORD *bad);
typedef DWORD (*kcar_counters_routine)(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params,
                                       DWORD kind, DWORD counters[3]);
/* 0 when the counters could be read and none is 0; the routine's error; SCARD_W_CHV_BLOCKED otherwise. */
DWORD prepare_for_auth(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD kind,
                       kcar_counters_routine counters, void *extra);

namespace zt::carrier {

/* A fault seam: tables read in place of SaltPublic and SaltPublic64 (same layout), so that a test can offer a
   point off its curve; null puts the built-in table back. */
void SetSespakePointsForTests(const BYTE *short_points, const BYTE *long_points);

}  // namespace zt::carrier
