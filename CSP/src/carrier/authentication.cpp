// Authentication of an open container: presenting one password by its kind's method, the stored passwords tried
// before the user is asked (cached, the carrier's default, the saved default, the split or protecting container),
// asking through the password window, unblocking, logout, and the callback through which a reader fetches a
// cached password.
#include <cstring>
#include <string>

#include <gost/keymaterial.h>
#include <secmem/secmem.h>
#include <winapi/errors.h>

#include "carrier/auth_params.h"
#include "carrier/authentication.h"
#include "carrier/carrier_files.h"
#include "carrier/catalogue.h"
#include "carrier/context.h"
#include "carrier/guessed_pins.h"
#include "carrier/layer.h"
#include "carrier/logins.h"
#include "carrier/messages.h"
#include "carrier/names.h"
#include "carrier/open_container.h"
#include "carrier/password_cache.h"
#include "carrier/password_window.h"
#include "carrier/reader_calls.h"
#include "carrier/sespake.h"
#include "carrier/split_parts.h"
#include "container/container_info.h"
#include "container/header.h"
#include "container/key_protection.h"
#include "container/load_container.h"
#include "container/open_close.h"
#include "provider/compare.h"
#include "provider/kvtrace.h"
#include "provider/pool_secret.h"

using zt::carrier::AuthKindOf;
using zt::carrier::AuthMethodOf;
using zt::carrier::MainAuthKind;
using zt::carrier::UnblockingAuthKind;
namespace guesses = zt::carrier::guesses;

namespace {

constexpr DWORD kMaxPassword = 160;
constexpr DWORD kOwnPassword = 1, kProtected = 2, kSplit = 3;
constexpr DWORD kFolderAuthenticates = 0x100, kFormatsAfterFailures = 0x400, kUnblockAgain = 0x800,
                kUnblockClears = 0x1000, kUnblockByChange = 0x2000;
constexpr DWORD kAutoFormatMessage = 2165;
// A carrier that keeps reporting the kind blocked while the unblocking password is accepted would loop for ever.
constexpr int kUnlockRounds = 10;

auth_param &ParamOf(current_params *params, DWORD kind) { return params->auth_params[KCAR_AUTH_INDEX(kind)]; }

bool CarrierOnly(const current_params *params) {
    return params->names != nullptr && (params->names->flags & CARRIER_ONLY) != 0;
}

bool HasPassword(const current_params *params) { return (params->auth_state & 0x08) != 0; }

bool LoginRequest(DWORD code) {
    return code >= RDR_REQUEST_LOGIN_10 && code <= RDR_REQUEST_LOGIN_50 && (code & 0xF) == 0;
}

// The password record's text area compared whole, without an early exit.
bool SameText(const kcar_password *a, const kcar_password *b) {
    return CmpMemory(a->text, b->text, kMaxPassword) == CMP_MEMORY_EQUAL;
}

DWORD CheckSoftwarePassword(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params,
                            const kcar_password *password) {
    if (!HasPassword(params)) return 0;
    if (params->password_retry_left < 1) return SCARD_W_CHV_BLOCKED;
    --params->password_retry_left;
    const ALG_ID algId = params->keys[0].key.alg_id;
    const ASN1OBJID *oid = params->password_mac_oid != nullptr
                               ? params->password_mac_oid
                               : get_password_imito_objid(algId, params->header_version, params->key_protection[0]);
    BYTE value[sizeof params->password_mac] = {};
    const zt::WipeOnExit wipe(value);
    rSetLastError(ctx, 0);
    if (oid == nullptr ||
        !get_passwd_universal_mac(ctx, container, algId, oid, params->header_version, params->password_salt,
                                  params->password_salt_len, params->key_protection[0], params->key_protection[1],
                                  password->text, value))
        return zt::carrier::LastErrorOr(ctx, NTE_FAIL);
    DWORD length = get_password_imito_length(oid);
    if (length == 0 || length > sizeof value) length = sizeof value;
    if (CmpMemory(value, params->password_mac, length) != CMP_MEMORY_EQUAL) return SCARD_W_WRONG_CHV;
    const kcar_context *context = zt::carrier::ContextOf(ctx);
    params->password_retry_left = static_cast<int32_t>(context != nullptr ? context->password_retry : 5);
    return 0;
}

// The warning that the carrier formats itself after more failures: shown in a window at most once per context;
// a silent container, or a window that could not be shown, leaves it in the trace.
void WarnIfAutoFormat(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD type,
                      DWORD result) {
    if (params->password_shown != 0 || (params->auth_flags & kFormatsAfterFailures) == 0) return;
    if (result != SCARD_W_WRONG_CHV && result != SCARD_W_CHV_BLOCKED) return;
    if (AuthKindOf(type) != UnblockingAuthKind(params)) return;
    if (container != nullptr && (container->acquireFlags & KCAR_OPEN_SILENT) == 0 &&
        auto_format_warning(ctx, container->description, 0, 0) == 1) {
        params->password_shown = 1;
        return;
    }
    char *text = kcar_get_export_tchar_string(ctx, kAutoFormatMessage);
    TSupportDbContext_ *trace = KvCTraceContext(ctx);
    if (support_print_is(trace, SUPPORT_DB_ALL_SINKS(DB_WARN)))
        support_cprint_print_N_DB_WARN(trace, "%s", __FILE__, __LINE__, "warn_if_auto_format",
                                       text != nullptr ? text : "the carrier formats itself after further failures");
    rFreeMemory(ctx, text, KV_POOL_DATA);
}

DWORD SaveAsDefault(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params,
                    const kcar_password *password) {
    if (params->disable_saved_passwords != 0) return 0;
    char copy[kMaxPassword + 1] = {};
    const zt::WipeOnExit wipe(copy);
    std::memcpy(copy, password->text, strnlen(password->text, kMaxPassword));
    return zt::carrier::SaveDefaultPassword(ctx, container, params, copy);
}

// The protecting container opened by this context, and its load.
DWORD OpenProtecting(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params) {
    if (params->enc_container_name == nullptr || container == nullptr) return SCARD_W_WRONG_CHV;
    void *opened = nullptr;
    if (!kcar_open(ctx, container, params->enc_container_name, container->acquireFlags & 0x60, &opened) ||
        opened == nullptr)
        return SCARD_W_WRONG_CHV;
    auto *protecting = static_cast<current_params *>(opened);
    if (!ins_kcar_load_container(ctx, container, protecting)) {
        kcar_close(ctx, container, opened);
        return SCARD_W_WRONG_CHV;
    }
    params->enc_parent = protecting;
    params->auth_state |= 0x01;
    return 0;
}

// Whether a password of the type goes to the card, which counts its refusals against its owner.
bool CardChecks(DWORD type) {
    return AuthMethodOf(type) == KCAR_AUTH_METHOD_CARRIER_PASSWORD || AuthMethodOf(type) == KCAR_AUTH_METHOD_SESPAKE;
}

// A record of a card's refusal that could not be put in place or removed: the trace says why.
void TraceRecordFailure(_KV_CALL_CTX_ *ctx, const std::string &problem) {
    if (!problem.empty()) KVC_TRACE_ERROR(ctx, ": the record of refused PIN guesses %s.", problem.c_str());
}

// What a card said of a password it was given, for the guesses to come: its count of tries, and on acceptance
// that the value (a guess it once refused, if the PIN was set back to it) is right again, and that its counter is
// full, so that later processes may guess again.
void CardAnswered(_KV_CALL_CTX_ *ctx, const current_params *params, DWORD kind, const kcar_password *password, DWORD rc,
                  DWORD tries) {
    const std::string card = guesses::CardOf(params);
    if (card.empty()) return;
    if (rc != 0) {
        guesses::Answered(card, kind, nullptr, rc, tries);
        return;
    }
    TraceRecordFailure(ctx, guesses::ForgetStoredRefusal(card, kind));
    if (!guesses::AnyRefused(card)) {
        guesses::Answered(card, kind, nullptr, 0, tries);
        return;
    }
    const guesses::Digest digest = guesses::DigestOf(card, kind, password->text);
    guesses::Answered(card, kind, &digest, 0, tries);
}

// Whether the card has fewer tries left than a guess may take: as it tells now where it can without spending one,
// else as it told in its last refusal in this process.
bool FewTriesLeft(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD type,
                  const std::string &card) {
    DWORD left = 0;
    if (car_get_tries_left(ctx, container, params, type, &left) == 0) return left < guesses::kFewestTriesForGuess;
    return guesses::FewTriesLeft(card, AuthKindOf(type));
}

// Whether an earlier process of the user saw the card refuse a guess of the kind since its last good login. Each
// new process would otherwise spend one more of the owner's tries on the same guess. A record that cannot be read
// counts as one: a guess not made costs nothing, a wrong one costs a try.
bool RefusedEarlier(_KV_CALL_CTX_ *ctx, const std::string &card, DWORD kind) {
    if (card.empty() || guesses::RefusedHere(card, kind)) return false;
    std::string why;
    switch (guesses::StoredRefusal(card, kind, &why)) {
    case guesses::Stored::kNone:
        return false;
    case guesses::Stored::kRefused:
        return true;
    case guesses::Stored::kUnreadable:
        break;
    }
    KVC_TRACE_ERROR(ctx, ": no PIN is guessed on the card: its record of refused guesses %s.", why.c_str());
    return true;
}

// A password guessed on the user's behalf, presented and kept on success. A card is not given a guess it refused
// before, nor a value this attempt gave it already (its answer then stands), nor any guess once it has told of
// few tries left or refused one in an earlier process, nor one whose refusal could not be recorded for the
// processes to come: those tries are its owner's, and a PIN blocked by guesses locks the owner out of the keys.
DWORD PresentGuess(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD type,
                   const char *text, guesses::Attempt *attempt) {
    const bool checked = CardChecks(type);
    const std::string card = checked ? guesses::CardOf(params) : std::string();
    const guesses::Digest digest = checked ? guesses::DigestOf(card, AuthKindOf(type), text) : guesses::Digest{};
    DWORD earlier = 0;
    if (checked && attempt != nullptr && attempt->Seen(digest, &earlier)) return earlier;
    if (guesses::Refused(card, digest)) return SCARD_W_WRONG_CHV;
    // Not the card's refusal: a saved default answered so would be deleted untried.
    if (checked && RefusedEarlier(ctx, card, AuthKindOf(type))) return SCARD_W_CARD_NOT_AUTHENTICATED;
    if (checked && FewTriesLeft(ctx, container, params, type, card)) return SCARD_W_CARD_NOT_AUTHENTICATED;
    guesses::PreparedRecord refusal;
    if (checked) {
        if (const std::string why = refusal.Prepare(card, AuthKindOf(type)); !why.empty()) {
            KVC_TRACE_ERROR(ctx, ": no PIN is guessed on the card: its refusal could not be recorded, as %s.",
                            why.c_str());
            return SCARD_W_CARD_NOT_AUTHENTICATED;
        }
    }
    kcar_password *record = nullptr;
    DWORD rc = CreateNewPassword(ctx, params, type, text, &record);
    if (rc == 0) rc = ShowPassword(ctx, container, params, record, 2);
    DeletePassword(ctx, record);
    if (!checked) return rc;
    guesses::Answered(card, AuthKindOf(type), &digest, rc, guesses::kNoTriesCount);
    if (rc == SCARD_W_WRONG_CHV || rc == SCARD_W_CHV_BLOCKED) TraceRecordFailure(ctx, refusal.Keep());
    if (attempt != nullptr) attempt->Note(digest, rc);
    return rc;
}

// The saved default password of the main kind: presented when it can be, deleted when it cannot.
DWORD TrySavedDefault(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD type,
                      guesses::Attempt *attempt) {
    char *saved = nullptr;
    DWORD rc = car_get_default_passwd(ctx, container, params, &saved);
    if (rc == SCARD_W_SECURITY_VIOLATION) {
        // A value longer than any password can never be right: it goes, and the user is asked.
        car_passwd_default_clear(ctx, container, params);
        return rc;
    }
    if (rc != 0 || saved == nullptr) return rc != 0 ? rc : ERROR_FILE_NOT_FOUND;
    rc = PresentGuess(ctx, container, params, type, saved, attempt);
    zt::provider::ReleasePoolSecret(ctx, saved, strnlen(saved, kMaxPassword + 1), KV_POOL_DATA);
    if (rc == SCARD_W_WRONG_CHV || rc == SCARD_W_CHV_BLOCKED || rc == SCARD_E_INVALID_CHV)
        car_passwd_default_clear(ctx, container, params);
    return rc;
}

// The carrier's default password of the kind, presented as a guess.
DWORD DefaultPasswordFromMedia(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD kind,
                               guesses::Attempt *attempt) {
    if (params == nullptr) return ERROR_INVALID_PARAMETER;
    DWORD exists = 0;
    if (const DWORD rc = car_is_default_password(ctx, container, params, kind, &exists); rc != 0) return rc;
    if (exists == 0) return ERROR_NOT_SUPPORTED;
    char text[kMaxPassword + 1] = {};
    const zt::WipeOnExit wipe(text);
    if (const DWORD rc = car_get_default_password(ctx, container, params, kind, text, kMaxPassword); rc != 0) return rc;
    return PresentGuess(ctx, container, params, ParamOf(params, kind & 0xF0).auth_type, text, attempt);
}

DWORD MainType(const current_params *params) {
    return params->auth_params[KCAR_AUTH_INDEX(MainAuthKind(params))].auth_type;
}

}  // namespace

DWORD ShowPassword(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params,
                   const kcar_password *password, DWORD options) {
    if (params == nullptr || password == nullptr) return ERROR_INVALID_PARAMETER;
    const DWORD type = password->auth_type;
    const DWORD kind = AuthKindOf(type);
    if (kind < KCAR_AUTH_KIND_UNBLOCKING || kind > KCAR_AUTH_KIND_OTHER_2) return ERROR_INVALID_PARAMETER;
    if ((options & 0x1) != 0) {
        kcar_password *cached = nullptr;
        const DWORD rc = GetMyPassword(ctx, container, params, type, &cached);
        if (rc != 0 && rc != ERROR_FILE_NOT_FOUND) return rc;
        if (cached != nullptr) {
            const bool same = SameText(cached, password);
            DeletePassword(ctx, cached);
            return same ? 0 : SCARD_W_WRONG_CHV;
        }
    }
    const bool software = kind == KCAR_AUTH_KIND_CONTAINER && zt::carrier::SoftwarePasswordAuth(params);
    DWORD rc = 0;
    switch (AuthMethodOf(type)) {
    case 3:
        rc = car_authentication_sespake(ctx, container, params, password);
        CardAnswered(ctx, params, kind, password, rc, guesses::kNoTriesCount);
        break;
    case 2: {
        const auth_param &param = ParamOf(params, kind);
        if (param.max_length < 1 || param.max_length > kMaxPassword) {
            rc = SCARD_E_INVALID_CHV;
            break;
        }
        DWORD tries = guesses::kNoTriesCount;
        rc = car_simple_login(ctx, container, params, type, password->text, &tries);
        if (rc == SCARD_W_WRONG_CHV) {
            ParamOf(params, kind).u.password.tries_left = tries;
            rc = tries == 0 ? SCARD_W_CHV_BLOCKED : SCARD_W_WRONG_CHV;
        }
        CardAnswered(ctx, params, kind, password, rc, tries);
        break;
    }
    case 1:
        WarnIfAutoFormat(ctx, container, params, type, 0);
        return 0;
    case 0:
        rc = kind != KCAR_AUTH_KIND_CONTAINER ? NTE_FAIL
             : software                       ? CheckSoftwarePassword(ctx, container, params, password)
                                              : 0;
        break;
    default:
        // A method this layer does not know checks nothing: it must not open the keys.
        return NTE_FAIL;
    }
    if (rc == 0 && (options & 0x2) != 0) {
        rc = SetMyPassword(ctx, container, params, password);
        if (rc == 0 && software) params->password_mac_valid = 1;
    }
    if (rc == 0 && (options & 0x4) != 0 && kind == MainAuthKind(params))
        rc = SaveAsDefault(ctx, container, params, password);
    WarnIfAutoFormat(ctx, container, params, type, rc);
    return rc;
}

DWORD AutoAuth(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD code) {
    if (params == nullptr) return ERROR_INVALID_PARAMETER;
    const DWORD kind = code & 0xF0;
    if (kind < KCAR_AUTH_KIND_UNBLOCKING || kind > KCAR_AUTH_KIND_OTHER_2) return code;
    if ((params->universal_flags & UNIVERSAL_FKC) != 0 && params->disable_cache_passwords != 0) return code;
    const DWORD type = ParamOf(params, kind).auth_type;
    const bool software = zt::carrier::SoftwarePasswordAuth(params);
    if (AuthKindOf(type) == KCAR_AUTH_KIND_CONTAINER) {
        if (const DWORD rc = car_my_folder_open(ctx, container, params); rc != 0) return rc;
    }
    if (AuthMethodOf(type) == KCAR_AUTH_METHOD_CARRIER_LOGIN) return car_self_login(ctx, container, params, type);
    if (AuthKindOf(type) == KCAR_AUTH_KIND_CONTAINER && (params->state_flags & STATE_NEEDS_PASSWORD) != 0) return code;

    kcar_password *cached = nullptr;
    if (const DWORD rc = GetMyPassword(ctx, container, params, type, &cached); rc != 0 && rc != ERROR_FILE_NOT_FOUND)
        return rc;
    if (cached != nullptr) {
        if (AuthKindOf(type) == KCAR_AUTH_KIND_CONTAINER && software && params->auth_source == kOwnPassword) {
            DeletePassword(ctx, cached);
            return 0;
        }
        const DWORD rc = ShowPassword(ctx, container, params, cached, 0);
        DeletePassword(ctx, cached);
        if (rc != SCARD_W_WRONG_CHV) {
            if ((params->state_flags & STATE_WINDOW_OPEN) == 0 && rc == SCARD_W_CHV_BLOCKED)
                return UnlockAuth(ctx, container, params, type);
            return rc;
        }
        DeleteMyPassword(ctx, params, type);
    }
    guesses::Attempt attempt;
    if (kind == KCAR_AUTH_KIND_UNBLOCKING || kind == KCAR_AUTH_KIND_PIN) {
        if (DefaultPasswordFromMedia(ctx, container, params, type, &attempt) == 0) return 0;
    }
    if (kind == MainAuthKind(params) && (!CarrierOnly(params) || kind != KCAR_AUTH_KIND_CONTAINER)) {
        if (TrySavedDefault(ctx, container, params, type, &attempt) == 0) return 0;
    }
    if (CarrierOnly(params)) return code;
    if (type == (KCAR_AUTH_KIND_CONTAINER | KCAR_AUTH_METHOD_ENGINE)) {
        if (params->auth_source == kSplit) {
            const DWORD rc = verify_nk_password(ctx, container, params);
            if (rc != 0) {
                carrier_part_of_free(ctx, container, params->parts);
                params->parts = nullptr;
            }
            return rc;
        }
        if (params->auth_source == kProtected) {
            if ((params->state_flags & STATE_NEW) != 0 && params->enc_parent != nullptr) return 0;
            if (params->enc_parent != nullptr)
                return enc_compare_name(ctx, container, params->enc_parent, params->enc_container_name)
                           ? 0
                           : SCARD_W_WRONG_CHV;
            return OpenProtecting(ctx, container, params);
        }
    }
    if (software && !HasPassword(params)) return 0;
    return code;
}

DWORD PerformAuth(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD kind) {
    if (params == nullptr) return ERROR_INVALID_PARAMETER;
    kind &= 0xF0;
    if (kind < KCAR_AUTH_KIND_UNBLOCKING || kind > KCAR_AUTH_KIND_OTHER_2) return NTE_FAIL;
    const DWORD type = ParamOf(params, kind).auth_type;
    if (type == 0) return NTE_FAIL;
    DWORD result = AutoAuth(ctx, container, params, kind);
    if (result == kind) {
        if (AuthKindOf(type) == KCAR_AUTH_KIND_CONTAINER && (params->state_flags & STATE_NEEDS_PASSWORD) != 0) {
            if (CarrierOnly(params)) return SCARD_E_NO_KEY_CONTAINER;
            if (params->set_info == nullptr) return NTE_FAIL;
            if (AuthMethodOf(type) != KCAR_AUTH_METHOD_ENGINE ||
                (params->set_info->auth_source == kOwnPassword && (params->set_info->flags & SET_INFO_PASSWORD) != 0)) {
                if (const DWORD rc = create_password_wnd(ctx, container, params); rc != 0) return rc;
            }
            params->state_flags &= static_cast<uint16_t>(~STATE_NEEDS_PASSWORD);
            result = 0;
        } else if ((params->state_flags & STATE_WINDOW_OPEN) != 0) {
            return SCARD_W_CARD_NOT_AUTHENTICATED;
        } else {
            DWORD unblocking = 0;
            result = check_password_wnd(ctx, container, params, type, &unblocking);
            if (unblocking == 0 && result == SCARD_W_CHV_BLOCKED) result = UnlockAuth(ctx, container, params, type);
        }
    }
    if (result == 0 && AuthMethodOf(type) == KCAR_AUTH_METHOD_SESPAKE)
        return change_sespake_password_if_necessary(ctx, container, params, kind);
    return result;
}

DWORD UnlockAuth(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD type) {
    if (params == nullptr) return ERROR_INVALID_PARAMETER;
    const DWORD unblocking = UnblockingAuthKind(params);
    const DWORD u = unblocking != 0 ? ParamOf(params, unblocking).auth_type : 0;
    if (unblocking == 0 || u == 0 || AuthKindOf(u) == AuthKindOf(type)) return SCARD_W_CHV_BLOCKED;
    const DWORD suspended = params->post_action;
    params->post_action = 0;
    DWORD result = SCARD_W_CHV_BLOCKED;
    if ((params->auth_flags & kUnblockByChange) != 0) {
        result = change_password_wnd(ctx, container, params, u, type);
    } else if ((params->auth_flags & (kUnblockAgain | kUnblockClears)) != 0) {
        for (int round = 0; result == SCARD_W_CHV_BLOCKED; ++round) {
            if (round == kUnlockRounds) break;
            clear_all_authentication_info(ctx, container, params, type);
            if ((result = PerformAuth(ctx, container, params, u)) != 0) break;
            if ((params->auth_flags & kUnblockClears) != 0 &&
                (result = car_clear_tries(ctx, container, params, type)) != 0)
                break;
            result = PerformAuth(ctx, container, params, type);
        }
    }
    params->post_action = suspended;
    return result;
}

DWORD DoSoftwareAuthentication(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD type,
                               const kcar_password *password) {
    if (params == nullptr) return ERROR_INVALID_PARAMETER;
    if (type != 0 && password != nullptr) return ShowPassword(ctx, container, params, password, 3);
    if (type == 0 || AuthKindOf(type) != KCAR_AUTH_KIND_CONTAINER) return 0;
    const DWORD rc = AutoAuth(ctx, container, params, RDR_REQUEST_LOGIN_30);
    return LoginRequest(rc) ? SCARD_W_CARD_NOT_AUTHENTICATED : rc;
}

DWORD GetDefaultPasswordFromMedia(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params,
                                  DWORD kind) {
    return DefaultPasswordFromMedia(ctx, container, params, kind, nullptr);
}

DWORD ShowTextPassword(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD kind,
                       const char *text, DWORD flags) {
    if (params == nullptr) return ERROR_INVALID_PARAMETER;
    const auth_param &param = ParamOf(params, kind & 0xF0);
    if (text != nullptr) {
        const size_t length = strnlen(text, kMaxPassword + 1);
        if (length > param.max_length || (param.min_length != 0 && length < param.min_length))
            return SCARD_E_INVALID_CHV;
    }
    kcar_password *record = nullptr;
    if (const DWORD rc = CreateNewPassword(ctx, params, param.auth_type, text != nullptr ? text : "", &record); rc != 0)
        return rc;
    const bool software = zt::carrier::SoftwarePasswordAuth(params);
    DWORD rc = 0;
    bool present = true;
    if (AuthKindOf(param.auth_type) == KCAR_AUTH_KIND_CONTAINER) {
        if (CarrierOnly(params)) {
            rc = SCARD_E_NO_KEY_CONTAINER;
            present = false;
        } else if ((params->state_flags & STATE_NEW) != 0) {
            present = false;
            if (record->text[0] != '\0' && password_filter(record->text) != 0) {
                rc = SCARD_E_INVALID_CHV;
            } else if ((rc = SetMyPassword(ctx, container, params, record)) == 0) {
                params->auth_source = kOwnPassword;
                params->password_mac_valid = 0;
                if (software)
                    params->auth_state = static_cast<uint8_t>(record->text[0] != '\0' ? params->auth_state | 0x08
                                                                                      : params->auth_state & ~0x08);
            }
        } else if (!synchronize_container_info(ctx, container, params)) {
            rc = zt::carrier::LastErrorOr(ctx, NTE_FAIL);
            present = false;
        } else if (software && !HasPassword(params) && record->text[0] != '\0') {
            rc = SCARD_W_WRONG_CHV;
            present = false;
        }
    }
    if (present) {
        if ((flags & 0x1000) != 0)
            rc = AuthKindOf(param.auth_type) != MainAuthKind(params) ? NTE_BAD_FLAGS
                                                                     : ShowPassword(ctx, container, params, record, 7);
        else
            rc = ShowPassword(ctx, container, params, record, 3);
    }
    DeletePassword(ctx, record);
    return rc;
}

DWORD Logout(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params) {
    if (params == nullptr) return ERROR_INVALID_PARAMETER;
    const DWORD main = MainType(params);
    DWORD rc = 0;
    if (!zt::carrier::SoftwarePasswordAuth(params)) {
        if ((params->fkc_flags & FKC_SECURE_MESSAGING) != 0) drop_sm(ctx, container, params);
        rc = car_logout(ctx, container, params);
    }
    if (MainType(params) == main) {
        for (carrier_key_slot &slot : params->keys) {
            DestroyKeyMaterial(ctx, slot.key.private_key);
            slot.key.private_key = nullptr;
            slot.unmasked = 0;
        }
    }
    DeleteMyPassword(ctx, params, main);
    return rc;
}

void clear_all_authentication_info(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params,
                                   DWORD type) {
    if (params == nullptr) return;
    if (AuthKindOf(type) != KCAR_AUTH_KIND_CONTAINER || !zt::carrier::SoftwarePasswordAuth(params)) {
        DeleteMyPassword(ctx, params, type);
        return;
    }
    switch (params->auth_source) {
    case 0:
    case kOwnPassword:
        params->auth_source = kOwnPassword;
        DeleteMyPassword(ctx, params, type);
        break;
    case kProtected:
        if ((params->auth_state & 0x01) != 0 && params->enc_parent != nullptr)
            kcar_close(ctx, container, params->enc_parent);
        params->auth_state &= static_cast<uint8_t>(~0x01);
        params->enc_parent = nullptr;
        rFreeMemory(ctx, params->enc_container_name, KV_POOL_DATA);
        params->enc_container_name = nullptr;
        params->auth_source = kOwnPassword;
        break;
    case kSplit:
        free_auth_params_nk(ctx, params->nk_params);
        params->nk_params = nullptr;
        params->auth_source = kOwnPassword;
        break;
    default:
        break;
    }
}

BOOL prefix_pp_auth(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD type,
                    BOOL carrierOnlyAllowed) {
    if (container == nullptr || params == nullptr || container->generator == nullptr)
        return KVC_REFUSE(ctx, NTE_BAD_KEY_STATE);
    if (container->acquireFlags >= KVC_VERIFY_CONTEXT_FLOOR) return KVC_REFUSE(ctx, NTE_KEYSET_ENTRY_BAD);
    if (AuthKindOf(type) != KCAR_AUTH_KIND_CONTAINER) return TRUE;
    if (CarrierOnly(params)) return carrierOnlyAllowed || KVC_REFUSE(ctx, SCARD_E_NO_KEY_CONTAINER);
    if ((params->state_flags & STATE_NEW) != 0) return TRUE;
    if (zt::carrier::SoftwarePasswordAuth(params)) {
        params->state_flags &= static_cast<uint16_t>(~STATE_INFO_CURRENT);
        return synchronize_container_info(ctx, container, params);
    }
    return TRUE;
}

DWORD car_my_folder_open_with_restore_auth(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params) {
    if (params == nullptr) return ERROR_INVALID_PARAMETER;
    if ((params->auth_flags & (0x01 | kFolderAuthenticates)) == (0x01 | kFolderAuthenticates)) {
        const DWORD rc = AutoAuth(ctx, container, params, 0x30);
        return rc == 0x30 ? 0 : rc;
    }
    return car_my_folder_open(ctx, container, params);
}

DWORD Carrier_GetCachedPassword(BYTE kind, kcar_password_buffer *buffer, TRdrProviderContext_ context) {
    auto *ctx = reinterpret_cast<_KV_CALL_CTX_ *>(context.words[0]);
    auto *params = reinterpret_cast<current_params *>(context.words[1]);
    auto *container = reinterpret_cast<_CRYPT_CONTAINER_ *>(context.words[2]);
    if (ctx == nullptr || params == nullptr || container == nullptr || buffer == nullptr ||
        (kind & 0xF0) < KCAR_AUTH_KIND_UNBLOCKING || (kind & 0xF0) > KCAR_AUTH_KIND_OTHER_2)
        return ERROR_INVALID_PARAMETER;
    const DWORD type = ParamOf(params, kind & 0xF0).auth_type;
    if (type == 0 || AuthMethodOf(type) == KCAR_AUTH_METHOD_ENGINE || AuthMethodOf(type) == KCAR_AUTH_METHOD_SESPAKE)
        return NTE_BAD_KEY_STATE;
    kcar_password *cached = nullptr;
    if (const DWORD rc = GetMyPassword(ctx, container, params, type, &cached); rc != 0) return rc;
    if (cached == nullptr) return ERROR_FILE_NOT_FOUND;
    const size_t length = strnlen(cached->text, kMaxPassword);
    DWORD rc = 0;
    if (buffer->text != nullptr) {
        if (buffer->length >= length) {
            std::memcpy(buffer->text, cached->text, length);
            buffer->text[length] = '\0';
        } else {
            rc = ERROR_MORE_DATA;
        }
    }
    buffer->length = length;
    DeletePassword(ctx, cached);
    return rc;
}

BOOL enc_compare_name(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *protecting, const char *name) {
    if (protecting == nullptr || name == nullptr) return FALSE;
    char *containerName = enc_get_container_name(ctx, protecting);
    if (containerName == nullptr) return FALSE;
    char *unique = nullptr;
    void *saved = container != nullptr ? container->carrier : nullptr;
    // The unique name is asked of the protecting context, through the container object that carries it.
    if (container != nullptr) container->carrier = protecting;
    const BOOL haveUnique = container != nullptr && kcar_get_unique_name(ctx, container, protecting, &unique);
    if (container != nullptr) container->carrier = saved;
    const bool same =
        (haveUnique && unique != nullptr && std::strcmp(unique, name) == 0) || std::strcmp(containerName, name) == 0;
    rFreeMemory(ctx, unique, KV_POOL_DATA);
    rFreeMemory(ctx, containerName, KV_POOL_DATA);
    return same ? TRUE : FALSE;
}

const char *get_unique_for_password_string(const char *text, BOOL strip) {
    if (strip == FALSE || text == nullptr) return text;
    const char *last = std::strrchr(text, '_');
    return last != nullptr && last != text ? last + 1 : text;
}

DWORD password_filter(const char *text) {
    if (text == nullptr) return SCARD_E_INVALID_CHV;
    for (const char *at = text; *at != '\0'; ++at)
        if (static_cast<unsigned char>(*at) < 0x20 || static_cast<unsigned char>(*at) > 0x7E)
            return SCARD_E_INVALID_CHV;
    return 0;
}
