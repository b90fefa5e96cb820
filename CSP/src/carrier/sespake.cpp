// The password-authenticated exchange with a card: authentication that ends in secure messaging, a new password
// point, the check of the card's authentication counters and the end of secure messaging.
#include <cstring>

#include <gost/keymaterial.h>
#include <math/curve.h>
#include <math/curve_scalar.h>
#include <secmem/secmem.h>
#include <winapi/alg_id.h>
#include <winapi/errors.h>

#include "carrier/auth_params.h"
#include "carrier/carrier_files.h"
#include "carrier/logins.h"
#include "carrier/messages.h"
#include "carrier/open_container.h"
#include "carrier/password_cache.h"
#include "carrier/password_window.h"
#include "carrier/reader_calls.h"
#include "carrier/sespake.h"
#include "container/curve_maps.h"
#include "provider/compare.h"
#include "provider/hash.h"
#include "provider/hmac.h"
#include "provider/kvtrace.h"
#include "provider/session_key.h"
#include "random/prsg.h"

namespace {

using zt::carrier::ReaderRounds;
using zt::carrier::RoundEnd;

using CreateSessionKeyFn = CRYPT_KEY_OBJECT *(*)(_KV_CALL_CTX_ *, _CRYPT_CONTAINER_ *, ALG_ID, void *, DWORD,
                                                 CRYPT_PARAMS *, DWORD, DWORD);
using CreateHashFn = CRYPT_HASH_OBJECT *(*)(_KV_CALL_CTX_ *, _CRYPT_CONTAINER_ *, ALG_ID, void *, DWORD,
                                            CRYPT_PARAMS_ENTRY *);
using PrfFn = BOOL (*)(_KV_CALL_CTX_ *, _CRYPT_CONTAINER_ *, const KeyMaterial *, ALG_ID, const KV_DATA_PIECE *, DWORD,
                       BYTE *, DWORD);

constexpr DWORD kSaltLength = 16;
constexpr DWORD kSaltDraws = 30;
constexpr DWORD kExpandedLength = 64;
constexpr char kExpansionLabel[] = "key expansion";
// Permissions of the secure-messaging keys: used inside the process only, never exported.
constexpr DWORD kInternalKey =
    CRYPT_KEY_PERM_ENCRYPT | CRYPT_KEY_PERM_DECRYPT | CRYPT_KEY_PERM_READ | CRYPT_KEY_PERM_MAC;
constexpr DWORD kSilent = 0x40;
const ASN1OBJID kIsoParamSet = {9, {1, 2, 643, 7, 1, 2, 5, 1, 1}};
// The exchange multiplies points met once: a table of odd multiples built for each.
constexpr DWORD kMultiplication = EC_TAB_ODD;

template <typename Fn>
Fn Slot(const _CRYPT_CONTAINER_ *container, KvCCarrierCallbackSlot slot) {
    return reinterpret_cast<Fn>(container->callbacks[slot]);
}

auth_param &ParamOf(current_params *params, DWORD kind) { return params->auth_params[KCAR_AUTH_INDEX(kind)]; }

bool HasRoutines(const _CRYPT_CONTAINER_ *container) {
    for (KvCCarrierCallbackSlot slot :
         {KVC_CALLBACK_COMPUTE_FULL_HASH, KVC_CALLBACK_CREATE_SESSION_KEY, KVC_CALLBACK_DESTROY_SESSION_KEY,
          KVC_CALLBACK_ENCRYPT_BLOCK_DATA, KVC_CALLBACK_DECRYPT_BLOCK_DATA, KVC_CALLBACK_PRF_COMMON,
          KVC_CALLBACK_PBKDF2, KVC_CALLBACK_GOSTR3411_HMAC, KVC_CALLBACK_CREATE_HASH, KVC_CALLBACK_DESTROY_HASH})
        if (container->callbacks[slot] == nullptr) return false;
    return true;
}

// The curve's own form for the reader when it takes points so, else the Weierstrass form.
DWORD ReaderForm(const current_params *params, const EllipticCurve *curve) {
    return (params->fkc_flags & FKC_SESPAKE_OWN_FORM) != 0 ? curve->form : EC_FORM_WEIERSTRASS;
}

void Reverse(BYTE *out, const BYTE *in, DWORD length) {
    for (DWORD i = 0; i < length; ++i) out[i] = in[length - 1 - i];
}

// The 64 bytes of secure-messaging key material expanded from K.
DWORD ExpandSharedKey(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, const KeyMaterial *shared,
                      BYTE expanded[kExpandedLength]) {
    BYTE seed[sizeof kExpansionLabel - 1 + 64] = {};
    std::memcpy(seed, kExpansionLabel, sizeof kExpansionLabel - 1);
    const KV_DATA_PIECE piece = {sizeof seed, seed};
    return Slot<PrfFn>(container, KVC_CALLBACK_PRF_COMMON)(ctx, container, shared, CALG_GR3411_2012_256, &piece, 1,
                                                           expanded, kExpandedLength)
               ? 0
               : static_cast<DWORD>(NTE_FAIL);
}

// One attempt of the exchange on a captured reader: 0 once secure messaging is on.
DWORD SespakeAttempt(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params,
                     const kcar_password *password) {
    const DWORD kind = password->auth_type & 0xF0;
    auth_param &param = ParamOf(params, kind);
    if (!HasRoutines(container)) return NTE_FAIL;
    if (is_exist_sm_context(ctx, container, params, kind, password->text)) {
        car_set_sm_state(ctx, container, params, 1, kind);
        params->sm_kind = kind;
        return 0;
    }
    delete_sm_context_from_cache(ctx, params);
    if (params->reader != nullptr) car_set_sm_state(ctx, container, params, 0, 0);
    car_logout(ctx, container, params);
    if (const DWORD rc = prepare_for_auth(ctx, container, params, kind, &car_get_sespake_counters, nullptr); rc != 0)
        return rc;

    BYTE cardSalt[kSaltLength], salt[kSaltLength];
    BYTE ind = 0;
    if (const DWORD rc = rdr_get_sespake_randoms(params->reader, kind, cardSalt, &ind); rc != 0) return rc;
    Reverse(salt, cardSalt, kSaltLength);

    CRYPT_PARAMS *set = param.u.sespake.sespake_params;
    const EllipticCurve *curve = set->curve;
    if (curve == nullptr) return NTE_FAIL;
    const DWORD mode = kMultiplication;
    auto pbkdf2 = Slot<kcar_pbkdf2>(container, KVC_CALLBACK_PBKDF2);
    EllipticPoint *qpw = nullptr, *u1 = nullptr, *u2 = nullptr;
    KeyMaterial *alpha = nullptr, *shared = nullptr;
    DWORD rc = create_Qpw(ctx, container, password, curve, set->oid, mode, salt, ind, pbkdf2, &qpw);
    if (rc == 0)
        rc = create_alpha(ctx, container->generator, reinterpret_cast<const DWORD *>(curve->qCopy), curve->len,
                          set->oid, &make_random_wrap, &alpha);
    if (rc == 0) {
        u1 = CreateEllipticPoint(ctx, nullptr, nullptr, nullptr, curve->len);
        u2 = CreateEllipticPoint(ctx, nullptr, nullptr, nullptr, curve->len);
        rc = u1 != nullptr && u2 != nullptr ? create_u1(ctx, curve, alpha, mode, qpw, u1)
                                            : static_cast<DWORD>(NTE_NO_MEMORY);
    }
    DWORD value = 0;
    if (rc == 0 && !make_random_wrap(ctx, container->generator, reinterpret_cast<BYTE *>(&value), sizeof value, 0,
                                     nullptr))
        rc = NTE_FAIL;
    if (rc == 0)
        rc = perform_step1_sespake(ctx, params->reader, kind, value, curve, &rdr_sespake_first_step,
                                   ReaderForm(params, curve), u1, u2);
    DWORD bad = 0;
    if (rc == 0)
        rc = make_sespake_key(ctx, container, curve, mode, qpw, u2, alpha,
                              Slot<kcar_full_hash>(container, KVC_CALLBACK_COMPUTE_FULL_HASH), &shared, &bad);
    if (rc == 0 && (u1->form == EC_FORM_EDWARDS || u2->form == EC_FORM_EDWARDS)) rc = ERROR_NOT_SUPPORTED;
    if (rc == 0 && (!NormalizeElPointToWeierstrass(ctx, curve, u1) || !NormalizeElPointToWeierstrass(ctx, curve, u2)))
        rc = NTE_FAIL;
    BYTE ours[32], theirs[32] = {}, expected[32];
    auto hmac = Slot<kcar_sespake_hmac>(container, KVC_CALLBACK_GOSTR3411_HMAC);
    if (rc == 0) rc = compute_sespake_hmac(ctx, container, 0x01, ind, salt, u1, u2, curve->len, shared, hmac, ours);
    if (rc == 0) rc = rdr_sespake_second_step(params->reader, password->auth_type, value, ours, theirs);
    if (rc == 0) rc = compute_sespake_hmac(ctx, container, 0x02, ind, salt, u1, u2, curve->len, shared, hmac, expected);
    if (rc == 0 && bad != 0) rc = SCARD_W_SECURITY_VIOLATION;
    if (rc == 0 && CmpMemory(theirs, expected, sizeof expected) != CMP_MEMORY_EQUAL) rc = SCARD_W_WRONG_CHV;
    CRYPT_KEY_OBJECT *cipher = nullptr;
    CRYPT_HASH_OBJECT *mac = nullptr;
    BYTE expanded[kExpandedLength];
    if (rc == 0) rc = ExpandSharedKey(ctx, container, shared, expanded);
    if (rc == 0) rc = make_sm_keys(ctx, container, expanded, param.u.sespake.sespake_cipher_params, &cipher, &mac);
    zt::SecureWipe(expanded, sizeof expanded);
    if (rc == 0) {
        rc = add_sm_to_cache(ctx, container, params, kind, password->text, pbkdf2, mac, cipher);
        if (rc != 0) {
            Slot<kcar_hash_destroy>(container, KVC_CALLBACK_DESTROY_HASH)(ctx, mac);
            Slot<kcar_key_destroy>(container, KVC_CALLBACK_DESTROY_SESSION_KEY)(ctx, cipher);
        }
    }
    if (rc == 0) {
        car_set_sm_state(ctx, container, params, 1, kind);
        params->sm_kind = kind;
    }
    zt::SecureWipe(salt, sizeof salt);
    zt::SecureWipe(expected, sizeof expected);
    DestroyEllipticPoint(ctx, qpw);
    DestroyEllipticPoint(ctx, u1);
    DestroyEllipticPoint(ctx, u2);
    if (alpha != nullptr) DestroyKeyMaterial(ctx, alpha);
    if (shared != nullptr) DestroyKeyMaterial(ctx, shared);
    return rc;
}

void ClearSespakeParams(auth_param &param) {
    param.u.sespake.sespake_alg_id = 0;
    param.u.sespake.sespake_hash_params = nullptr;
    param.u.sespake.sespake_cipher_params = nullptr;
}

bool ReaderRequest(DWORD rc) {
    return rc == 0x252D1210 || rc == 0x252D1220 || rc == 0x252D1230 || rc == 0x252D1240 || rc == 0x252D1250;
}

}  // namespace

DWORD make_sm_keys(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, const BYTE *expanded, CRYPT_PARAMS *set,
                   CRYPT_KEY_OBJECT **cipher, CRYPT_HASH_OBJECT **mac) {
    if (container == nullptr || expanded == nullptr || cipher == nullptr || mac == nullptr)
        return ERROR_INVALID_PARAMETER;
    *cipher = nullptr;
    *mac = nullptr;
    auto create = Slot<CreateSessionKeyFn>(container, KVC_CALLBACK_CREATE_SESSION_KEY);
    auto destroy = Slot<kcar_key_destroy>(container, KVC_CALLBACK_DESTROY_SESSION_KEY);
    auto createHash = Slot<CreateHashFn>(container, KVC_CALLBACK_CREATE_HASH);
    if (create == nullptr || destroy == nullptr || createHash == nullptr) return NTE_FAIL;
    // The source bytes are the caller's; the key objects take copies of them.
    BYTE *source = const_cast<BYTE *>(expanded);
    DWORD rc = 0;
    *cipher = create(ctx, container, CALG_G28147, source, SESSION_SOURCE_BYTES, set, kInternalKey, 0);
    CRYPT_SESSION_KEY *part = *cipher != nullptr ? GostSessionPart(*cipher) : nullptr;
    if (part == nullptr) {
        rc = NTE_FAIL;
    } else {
        part->mode = SESSION_MODE_CNT;
        std::memset(part->context->iv, 0, 8);
        rc = set_oid_to_session_key(ctx, *cipher, &kIsoParamSet);
    }
    CRYPT_KEY_OBJECT *macKey = nullptr;
    if (rc == 0) {
        macKey = create(ctx, container, CALG_G28147, source + 32, SESSION_SOURCE_BYTES, set, kInternalKey, 0);
        rc = macKey != nullptr ? set_oid_to_session_key(ctx, macKey, &kIsoParamSet) : static_cast<DWORD>(NTE_FAIL);
    }
    if (rc == 0) {
        *mac = createHash(ctx, container, CALG_G28147_IMIT, macKey, 0, nullptr);
        if (*mac == nullptr) rc = NTE_FAIL;
    }
    if (macKey != nullptr) destroy(ctx, macKey);
    if (rc != 0 && *cipher != nullptr) {
        destroy(ctx, *cipher);
        *cipher = nullptr;
    }
    return rc;
}

DWORD car_authentication_sespake(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params,
                                 const kcar_password *password) {
    if (container == nullptr || params == nullptr || password == nullptr) return ERROR_INVALID_PARAMETER;
    const DWORD kind = password->auth_type & 0xF0;
    if (kind < 0x10 || kind > 0x50) return ERROR_INVALID_PARAMETER;
    auth_param &param = ParamOf(params, kind);
    ClearSespakeParams(param);
    CRYPT_PARAMS *set = nullptr;
    if (const DWORD rc = car_get_sespake_oid(ctx, container, params, password->auth_type, &set); rc != 0) return rc;
    if (set == nullptr) return ERROR_INVALID_PARAMETER;
    param.u.sespake.sespake_params = set;
    if (const DWORD rc = make_other_sespake_params(ctx, &param); rc != 0) return rc;
    return ReaderRounds(ctx, container, params, 0,
                        [&](RoundEnd *) { return SespakeAttempt(ctx, container, params, password); });
}

DWORD car_change_password_sespake(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params,
                                  const kcar_password *password, DWORD retry) {
    if (container == nullptr || params == nullptr || password == nullptr) return ERROR_INVALID_PARAMETER;
    const DWORD kind = password->auth_type & 0xF0;
    if (kind < 0x10 || kind > 0x50) return ERROR_INVALID_PARAMETER;
    auth_param fresh{};
    if (const DWORD rc = car_get_new_sespake_oid(ctx, container, params, password->auth_type,
                                                 &fresh.u.sespake.sespake_params);
        rc != 0)
        return rc;
    if (const DWORD rc = make_other_sespake_params(ctx, &fresh); rc != 0) return rc;
    CRYPT_PARAMS *set = fresh.u.sespake.sespake_params;
    const EllipticCurve *curve = set->curve;
    if (curve == nullptr) return NTE_FAIL;
    DWORD curveId = 0;
    if (const DWORD rc = ec_oid_to_rdr_id(reinterpret_cast<const ASN1OBJID *>(set->oid), &curveId); rc != 0) return rc;
    auto pbkdf2 = Slot<kcar_pbkdf2>(container, KVC_CALLBACK_PBKDF2);
    const DWORD rc = ReaderRounds(ctx, container, params, zt::carrier::kRoundsLastCode, [&](RoundEnd *end) {
        BYTE salt[kSaltLength], cardSalt[kSaltLength], point[128];
        BYTE ind = 0;
        if (!make_random_wrap(ctx, container->generator, salt, kSaltLength, 0, nullptr)) {
            *end = RoundEnd::Finish;
            return DWORD{NTE_FAIL};
        }
        DWORD code = get_new_ind(ctx, container->generator, 0, kSaltDraws, &make_random_wrap, &ind);
        EllipticPoint *qpw = nullptr;
        if (code == 0)
            code = create_Qpw(ctx, container, password, curve, set->oid, kMultiplication, salt, ind, pbkdf2, &qpw);
        if (code == 0) code = convert_point_to_rdr(ctx, curve, qpw, ReaderForm(params, curve), point);
        DestroyEllipticPoint(ctx, qpw);
        if (code != 0) {
            zt::SecureWipe(salt, sizeof salt);
            zt::SecureWipe(point, sizeof point);
            *end = RoundEnd::Finish;
            return code;
        }
        Reverse(cardSalt, salt, kSaltLength);
        code = rdr_set_sespake_full(params->reader, kind, curveId, cardSalt, ind, point);
        zt::SecureWipe(salt, sizeof salt);
        zt::SecureWipe(point, sizeof point);
        // Without the retry flag the reader's requests go back to the caller's window as they are.
        if (code != 0 && retry == 0 && ReaderRequest(code)) *end = RoundEnd::Finish;
        return code;
    });
    if (rc != 0) return rc;
    auth_param &param = ParamOf(params, kind);
    param.u.sespake = fresh.u.sespake;
    return 0;
}

DWORD change_sespake_password_if_necessary(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params,
                                           DWORD kind) {
    if (params == nullptr) return ERROR_INVALID_PARAMETER;
    DWORD counters[3] = {};
    if (const DWORD rc = car_get_sespake_counters(ctx, container, params, kind, counters); rc != 0) return rc;
    if (counters[0] >= 4 && counters[1] > 3) return 0;
    TSupportDbContext_ *trace = KvCTraceContext(ctx);
    if (support_print_is(trace, SUPPORT_DB_ALL_SINKS(DB_WARN)))
        support_cprint_print_N_DB_WARN(
            trace, "%s", __FILE__, __LINE__, "change_sespake_password_if_necessary",
            "Authentication counters are about to expire Please, change password to reset them.");
    if (container == nullptr || (container->acquireFlags & kSilent) != 0) return 0;
    if (!change_expiring_sespake_password(ctx, container->description)) return 0;
    const DWORD rc = change_password_wnd(ctx, container, params, 0, ParamOf(params, kind).auth_type);
    return rc == SCARD_W_CANCELLED_BY_USER ? 0 : rc;
}

DWORD resume_sm(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD kind) {
    if (params == nullptr || params->reader == nullptr || params->sm_kind != 0 ||
        (params->universal_flags & UNIVERSAL_FKC) == 0 || (params->fkc_flags & FKC_SECURE_MESSAGING) == 0)
        return 0;
    const DWORD type = ParamOf(params, kind).auth_type;
    if (type == 0 || zt::carrier::AuthMethodOf(type) != KCAR_AUTH_METHOD_SESPAKE) return 0;
    if (get_sm_from_cache_ex(ctx, container, params, kind, nullptr, TRUE) == nullptr) return 0;
    car_set_sm_state(ctx, container, params, 1, kind);
    params->sm_kind = kind;
    return 1;
}

void drop_sm(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params) {
    if (params == nullptr) return;
    delete_sm_context_from_cache(ctx, params);
    if (params->reader != nullptr) car_set_sm_state(ctx, container, params, 0, 0);
}
