// Setting, changing, unblocking and forgetting the passwords of a container and its carrier, and protecting a
// container by another container's key. A credential is changed, reset or unblocked only once the engine has seen
// the carrier accept the authorising credential: a card that never asks for a login would otherwise let anyone
// replace its PIN.
#include <cstddef>
#include <cstring>

#include <gost/keymaterial.h>
#include <secmem/secmem.h>
#include <support/registry.h>
#include <winapi/errors.h>

#include "carrier/authentication.h"
#include "carrier/context.h"
#include "carrier/layer.h"
#include "carrier/logins.h"
#include "carrier/names.h"
#include "carrier/open_container.h"
#include "carrier/password_cache.h"
#include "carrier/password_window.h"
#include "carrier/pin_changes.h"
#include "carrier/reader_calls.h"
#include "carrier/sespake.h"
#include "container/header.h"
#include "container/key_sets.h"
#include "container/load_container.h"
#include "container/open_close.h"
#include "provider/compare.h"
#include "provider/container_record.h"
#include "provider/provparams_carrier.h"

namespace {

constexpr DWORD kMaxPassword = 160;
constexpr DWORD kMainKindIsTwo = 0x20;
constexpr DWORD kVerifyInEngine = 0x80;
constexpr DWORD kClearsTries = 0x1000;
constexpr DWORD kUnblockAnyKind = 0x2000;
constexpr DWORD kRestoresLogin = 0x4000 | 0x8000;
constexpr DWORD kSavePassword = 0x1000;
constexpr DWORD kVerifyOnly = 0xF0000000u;
constexpr DWORD kMachineKeyset = 0x20;
constexpr DWORD kKeepSavedPasswords = 0x2000;
constexpr DWORD kSoftwarePassword = 0x30;
constexpr DWORD kShowAsLogin = 3, kShowKeepCached = 2;
constexpr DWORD kOwnPassword = 1, kProtectingContainer = 2;
constexpr DWORD kProtectingOpenedHere = 0x01;
constexpr DWORD kSetPasswordFlag = SET_INFO_PASSWORD;
constexpr DWORD kReadWrite = 3;
constexpr char kSavedPasswordsMachine[] = "\\global\\KeyDevices\\passwords";

// Presence bits of the kinds 1..5 in auth_flags.
constexpr DWORD kPresence[] = {0x04, 0x02, 0x01, 0x08, 0x10};

// The kind numbers 1..5 of the change-auth command and of the record's slots: a kind code shifted down.
constexpr DWORD kUnblockingNumber = KCAR_AUTH_KIND_UNBLOCKING >> 4, kPinNumber = KCAR_AUTH_KIND_PIN >> 4,
                kContainerNumber = KCAR_AUTH_KIND_CONTAINER >> 4;

DWORD KindOf(DWORD type) { return (type >> 4) & 0x0F; }
DWORD MethodOf(DWORD type) { return type & 0x0F; }
DWORD CodeOf(DWORD kind) { return kind << 4; }
bool Present(const current_params *params, DWORD kind) {
    return kind >= 1 && kind <= 5 && (params->auth_flags & kPresence[kind - 1]) != 0;
}
DWORD TypeOf(const current_params *params, DWORD kind) { return params->auth_params[kind - 1].auth_type; }
DWORD MainKind(const current_params *params) {
    return (params->auth_flags & kMainKindIsTwo) != 0 ? kPinNumber : kContainerNumber;
}
DWORD UnblockingKind(const current_params *params) {
    if ((params->auth_flags & 0x04) != 0) return kUnblockingNumber;
    if ((params->auth_flags & 0x02) != 0 && (params->auth_flags & 0x40) != 0) return kPinNumber;
    return 0;
}
bool SoftwareMain(const current_params *params) {
    return Present(params, kContainerNumber) && MethodOf(TypeOf(params, kContainerNumber)) == KCAR_AUTH_METHOD_ENGINE;
}
bool Silent(const _CRYPT_CONTAINER_ *container) { return (container->acquireFlags & KCAR_OPEN_SILENT) != 0; }
bool VerifyOnly(const _CRYPT_CONTAINER_ *container) { return container->acquireFlags >= kVerifyOnly; }
bool CarrierOnly(const current_params *params) {
    return params->names != nullptr && (params->names->flags & CARRIER_ONLY) != 0;
}
bool ToBeCreated(const current_params *params) { return (params->state_flags & STATE_NEW) != 0; }
bool LoginRequest(DWORD rc) { return rc >= RDR_REQUEST_LOGIN_10 && rc <= RDR_REQUEST_LOGIN_50 && (rc & 0x0F) == 0; }
DWORD LoginAsked(DWORD rc) { return LoginRequest(rc) ? SCARD_W_CARD_NOT_AUTHENTICATED : rc; }

// A password text the carrier can take: printable ASCII only, at most 160 bytes.
DWORD CheckText(const char *text) {
    const size_t length = strnlen(text, kMaxPassword + 1);
    if (length > kMaxPassword) return SCARD_E_INVALID_CHV;
    for (size_t i = 0; i < length; ++i)
        if (static_cast<unsigned char>(text[i]) < 0x20 || static_cast<unsigned char>(text[i]) > 0x7E)
            return SCARD_E_INVALID_CHV;
    return 0;
}

using zt::carrier::Answer;

// The lock of the container's open context around an operation; the reader is given back on every path.
template <typename Step>
DWORD Locked(_KV_CALL_CTX_ *ctx, current_params *params, Step step) {
    if (const DWORD rc = ubi_mutex_lock(params->carrier_mutex); rc != 0) return rc;
    const DWORD rc = step();
    car_release_reader(params);
    ubi_mutex_unlock(params->carrier_mutex);
    (void)ctx;
    return rc;
}

current_params *OpenOf(_CRYPT_CONTAINER_ *container) {
    return container != nullptr ? static_cast<current_params *>(container->carrier) : nullptr;
}

struct OwnedPassword {
    _KV_CALL_CTX_ *ctx;
    kcar_password *password = nullptr;
    ~OwnedPassword() {
        if (password != nullptr) DeletePassword(ctx, password);
    }
};

// Releases the pending key set and the unmasked key copies on every path of a rewrite.
struct SetRelease {
    _KV_CALL_CTX_ *ctx;
    current_params *params;
    ~SetRelease() {
        DeleteSetInfo(ctx, params);
        clear_unmasked_keys_info(ctx, params);
    }
};

// Makes sure the carrier has accepted the authorising credential before a change that brings no password for it:
// already logged in (or, for SESPAKE, a secure-messaging context of the kind), else authenticated now from what
// is cached, saved or asked. Nothing is changed when that fails.
DWORD EnsureAuthorised(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD type) {
    const DWORD code = CodeOf(KindOf(type));
    if (MethodOf(type) == 3) {
        if (is_exist_sm_context(ctx, container, params, code, nullptr) != 0) return 0;
    } else if (car_get_auth_state(ctx, container, params, code) == 0) {
        return 0;
    }
    // A silent context cannot ask: the carrier stays unauthenticated, and that is what the caller hears.
    const DWORD rc = LoginAsked(PerformAuth(ctx, container, params, type));
    return rc == static_cast<DWORD>(NTE_SILENT_CONTEXT) ? static_cast<DWORD>(SCARD_W_CARD_NOT_AUTHENTICATED) : rc;
}

// The software container's password rewritten: the keys read, a new set with a fresh salt, written under P.
DWORD RewriteSoftwarePassword(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params,
                              kcar_password *password, bool nonempty) {
    if (CarrierOnly(params)) return SCARD_E_NO_KEY_CONTAINER;
    DWORD fileSet = 0;
    if (!load_exportable_container(ctx, container, params, &fileSet)) return zt::carrier::LastErrorOr(ctx, NTE_FAIL);
    if (const DWORD rc = MakeSameSetInfo(ctx, container, params, params->header_version, 1); rc != 0) return rc;
    set_info *set = params->set_info;
    if (nonempty) {
        set->flags |= kSetPasswordFlag;
        params->password_mac_valid = 0;
    } else {
        set->flags &= static_cast<uint8_t>(~kSetPasswordFlag);
    }
    set->auth_source = kOwnPassword;
    set->changes |= SET_CHANGE_ALL;
    const DWORD rc = SetSoftwarePasswordWithSetContainer(ctx, container, params, nonempty ? password : nullptr);
    if (rc != 0) return rc;
    if (nonempty)
        params->auth_state |= 0x08;
    else
        params->auth_state &= static_cast<uint8_t>(~0x08);
    // A saved default password would no longer open the container: the next open would spend an attempt on it.
    car_passwd_default_clear(ctx, container, params);
    return 0;
}

}  // namespace

// ---- The change-authentication command --------------------------------------------------------------------------

static_assert(offsetof(kcar_change_auth_command, operation) == 0);
static_assert(offsetof(kcar_change_auth_command, target) == 1);
static_assert(offsetof(kcar_change_auth_command, target_password) == 2);
static_assert(offsetof(kcar_change_auth_command, authoriser) == 163);
static_assert(offsetof(kcar_change_auth_command, authoriser_password) == 164);
static_assert(sizeof(kcar_change_auth_command) == 325);

namespace {

// A kind number of the command as its type word: 0 for none, or an error for a kind the container lacks.
DWORD CommandType(const current_params *params, BYTE number, DWORD *type) {
    *type = 0;
    if (number == 0) return 0;
    if (number > 5 || !Present(params, number)) return NTE_BAD_TYPE;
    *type = TypeOf(params, number);
    return 0;
}

// Both members of the command checked as their kinds allow before any operation runs.
DWORD CheckMember(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, BYTE number, DWORD *type) {
    if (const DWORD rc = CommandType(params, number, type); rc != 0) return rc;
    if (*type == 0) return 0;
    if (!prefix_pp_auth(ctx, container, params, *type, FALSE)) return zt::carrier::LastErrorOr(ctx, NTE_FAIL);
    if (*type == kSoftwarePassword && params->auth_source != kOwnPassword) return NTE_BAD_TYPE;
    return 0;
}

// A password field of the command as a terminated text, wiped when it goes.
struct CommandText {
    explicit CommandText(const char (&field)[161]) {
        length = strnlen(field, sizeof field);
        std::memcpy(text.data(), field, length < kMaxPassword ? length : kMaxPassword);
    }
    zt::SecretArray<char, kMaxPassword + 1> text;
    size_t length;
};

DWORD ChangeAuthOperation(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params,
                          const kcar_change_auth_command &command, DWORD flags) {
    if (VerifyOnly(container)) return NTE_KEYSET_ENTRY_BAD;
    DWORD target = 0, authoriser = 0;
    if (const DWORD rc = CheckMember(ctx, container, params, command.target, &target); rc != 0) return rc;
    if (target != 0 && KindOf(target) == kContainerNumber && ToBeCreated(params)) return NTE_BAD_TYPE;
    if (const DWORD rc = CheckMember(ctx, container, params, command.authoriser, &authoriser); rc != 0) return rc;
    if (authoriser != 0 && flags != 0 && KindOf(authoriser) != MainKind(params)) return NTE_BAD_FLAGS;
    const CommandText authorising(command.authoriser_password);
    const size_t authoriserLength = authorising.length;
    switch (command.operation) {
    case KCAR_AUTH_SET: {
        if (target == 0 && authoriser == 0) return NTE_BAD_TYPE;
        if (authoriser != 0 && authoriserLength > kMaxPassword) return SCARD_E_INVALID_CHV;
        if (target == 0) return ShowTextPassword(ctx, container, params, authoriser, authorising.text.data(), flags);
        const CommandText text(command.target_password);
        if (text.length > kMaxPassword) return ERROR_INVALID_PARAMETER;
        if (const DWORD rc = CheckText(text.text.data()); rc != 0) return rc;
        return change_main_password(ctx, container, params, authoriser,
                                    authoriser != 0 ? authorising.text.data() : nullptr, target, text.text.data());
    }
    case KCAR_AUTH_WINDOW:
        if (Silent(container)) return NTE_SILENT_CONTEXT;
        if (target == 0 && authoriser == 0) return NTE_BAD_TYPE;
        if (target != 0) {
            if (MethodOf(target) != 1) return change_password_wnd(ctx, container, params, authoriser, target);
            if (authoriser != 0) return NTE_BAD_TYPE;
            return car_self_change(ctx, container, params, target);
        }
        if (ToBeCreated(params) && KindOf(authoriser) == kContainerNumber)
            return create_container_password_wnd(ctx, container, params);
        {
            DeleteMyPassword(ctx, params, authoriser);
            DWORD unblocking = 0;
            const DWORD rc = check_password_wnd(ctx, container, params, authoriser, &unblocking);
            if (rc == SCARD_W_CHV_BLOCKED && unblocking == 0) return UnlockAuth(ctx, container, params, authoriser);
            return rc;
        }
    case KCAR_AUTH_FORGET:
        if (authoriser == 0 || target != 0) return NTE_BAD_TYPE;
        if (authoriser == TypeOf(params, MainKind(params))) {
            for (carrier_key_slot &slot : params->keys) {
                DestroyKeyMaterial(ctx, slot.key.private_key);
                slot.key.private_key = nullptr;
                slot.unmasked = 0;
            }
        }
        DeleteMyPassword(ctx, params, authoriser);
        return 0;
    case KCAR_AUTH_CLEAR_TRIES: {
        if ((params->auth_flags & kClearsTries) == 0) return SCARD_E_UNSUPPORTED_FEATURE;
        if (authoriser != 0 && KindOf(authoriser) != 1) return NTE_BAD_TYPE;
        if (target == 0) return NTE_BAD_TYPE;
        DWORD rc = 0;
        if (authoriser != 0 && authoriserLength != 0)
            rc = ShowTextPassword(ctx, container, params, authoriser, authorising.text.data(), 0);
        else
            rc = EnsureAuthorised(ctx, container, params, Present(params, 1) ? TypeOf(params, 1) : target);
        if (rc != 0) return rc;
        if (const DWORD cleared = car_clear_tries(ctx, container, params, target); cleared != 0) return cleared;
        DeleteMyPassword(ctx, params, target);
        return 0;
    }
    case KCAR_AUTH_RESTORE_LOGIN: {
        if ((params->auth_flags & kRestoresLogin) == 0) return SCARD_E_UNSUPPORTED_FEATURE;
        if (target == 0 || KindOf(target) != 2) return NTE_BAD_TYPE;
        if (authoriser != 0 && KindOf(authoriser) != 1 && KindOf(authoriser) != 2) return NTE_BAD_TYPE;
        DWORD rc = 0;
        if (authoriser != 0 && authoriserLength != 0) {
            rc = ShowTextPassword(ctx, container, params, authoriser, authorising.text.data(), flags);
        } else {
            const DWORD kind = Present(params, 1) ? 1 : 2;
            rc = EnsureAuthorised(ctx, container, params, TypeOf(params, kind));
        }
        if (rc != 0) return rc;
        if (const DWORD restored = car_restore_default_login(ctx, container, params); restored != 0) return restored;
        DeleteMyPassword(ctx, params, TypeOf(params, 2));
        return 0;
    }
    default:
        return ERROR_INVALID_PARAMETER;
    }
}

DWORD AsProviderAnswer(DWORD rc) {
    return rc == ERROR_NOT_SUPPORTED || rc == NTE_NOT_SUPPORTED ? SCARD_E_UNSUPPORTED_FEATURE : rc;
}

}  // namespace

BOOL kcar_change_auth(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, const void *data, DWORD flags) {
    current_params *params = OpenOf(container);
    const auto *command = static_cast<const kcar_change_auth_command *>(data);
    if (params == nullptr || command == nullptr || container->generator == nullptr) return Answer(ctx, NTE_BAD_TYPE);
    const DWORD rc = Locked(ctx, params, [&] { return ChangeAuthOperation(ctx, container, params, *command, flags); });
    return Answer(ctx, AsProviderAnswer(rc));
}

// ---- Password records of the provider ---------------------------------------------------------------------------

BOOL kcar_set_pin(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, const void *data, DWORD flags) {
    const auto *record = static_cast<const KvCPinRecord *>(data);
    if (record == nullptr) return Answer(ctx, NTE_BAD_KEY_STATE);
    if (record->kind == KVC_PIN_WINDOW) return Answer(ctx, kcar_pin_window(ctx, container, record, FALSE));
    current_params *params = OpenOf(container);
    if (params == nullptr) return Answer(ctx, NTE_BAD_KEY_STATE);
    const DWORD rc = Locked(ctx, params, [&]() -> DWORD {
        DWORD kind = MainKind(params);
        if (CarrierOnly(params)) {
            if (!Present(params, 2)) return NTE_BAD_KEY_STATE;
            kind = 2;
        }
        const DWORD type = TypeOf(params, kind);
        if (!prefix_pp_auth(ctx, container, params, type, record->kind == KVC_PIN_NONE))
            return zt::carrier::LastErrorOr(ctx, NTE_FAIL);
        switch (record->kind) {
        case KVC_PIN_TEXT:
            return ShowTextPassword(ctx, container, params, type, record->u.pin != nullptr ? record->u.pin : "", flags);
        case KVC_PIN_NONE:
            return Logout(ctx, container, params);
        case KVC_PIN_QUERY:
            if (ToBeCreated(params) && KindOf(type) == kContainerNumber)
                return create_container_password_wnd(ctx, container, params);
            clear_all_authentication_info(ctx, container, params, type);
            return 0;
        default:
            return ERROR_INVALID_PARAMETER;
        }
    });
    return Answer(ctx, rc);
}

BOOL kcar_change_pin(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, const void *data, DWORD flags) {
    (void)flags;
    const auto *record = static_cast<const KvCPinRecord *>(data);
    if (record != nullptr && record->kind == KVC_PIN_WINDOW)
        return Answer(ctx, kcar_pin_window(ctx, container, record, TRUE));
    current_params *params = OpenOf(container);
    if (params == nullptr || record == nullptr) return Answer(ctx, NTE_BAD_KEY_STATE);
    const DWORD rc = Locked(ctx, params, [&]() -> DWORD {
        const DWORD main = TypeOf(params, MainKind(params));
        if (!prefix_pp_auth(ctx, container, params, main, FALSE)) return zt::carrier::LastErrorOr(ctx, NTE_FAIL);
        switch (record->kind) {
        case KVC_PIN_TEXT: {
            const char *text = record->u.pin != nullptr ? record->u.pin : "";
            if (const DWORD checked = CheckText(text); checked != 0) return checked;
            return change_main_password(ctx, container, params, 0, nullptr, main, text);
        }
        case KVC_PIN_QUERY:
            if (Silent(container)) return NTE_SILENT_CONTEXT;
            if (KindOf(main) == kContainerNumber && CarrierOnly(params)) return SCARD_E_NO_KEY_CONTAINER;
            return change_password_wnd(ctx, container, params, 0, main);
        case KVC_PIN_NONE:
            return change_main_password(ctx, container, params, 0, nullptr, main, "");
        default:
            return NTE_BAD_DATA;
        }
    });
    return Answer(ctx, rc);
}

// ---- The change logic -------------------------------------------------------------------------------------------

DWORD change_main_password(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD authorising,
                           const char *authorisingText, DWORD target, const char *text) {
    if (params == nullptr) return ERROR_INVALID_PARAMETER;
    SetRelease release{ctx, params};
    OwnedPassword fresh{ctx};
    const bool losesPassword = text == nullptr || (text[0] == '\0' && SoftwareMain(params));
    if (!losesPassword) {
        if (const DWORD rc = CreateNewPassword(ctx, params, target, text, &fresh.password); rc != 0) return rc;
    }
    if (ToBeCreated(params) && KindOf(target) == kContainerNumber) {
        if (text != nullptr && text[0] != '\0') {
            if (const DWORD rc = CheckText(text); rc != 0) return rc;
        }
        if (fresh.password != nullptr) {
            if (const DWORD rc = SetMyPassword(ctx, container, params, fresh.password); rc != 0) return rc;
        }
        params->auth_source = kOwnPassword;
        params->password_mac_valid = 0;
        if (SoftwareMain(params)) {
            if (text != nullptr && text[0] != '\0')
                params->auth_state |= 0x08;
            else
                params->auth_state &= static_cast<uint8_t>(~0x08);
        }
        return 0;
    }
    if ((params->universal_flags & UNIVERSAL_FKC) != 0 || target != kSoftwarePassword) {
        OwnedPassword old{ctx};
        if (authorising != 0) {
            if (KindOf(authorising) != KindOf(target) && KindOf(authorising) != 1) return NTE_BAD_TYPE;
            if (authorisingText != nullptr) {
                if (const DWORD rc = CreateNewPassword(ctx, params, authorising, authorisingText, &old.password);
                    rc != 0)
                    return rc;
            }
        }
        const DWORD rc = ChangeAuthenthification(ctx, container, params, authorising, old.password, fresh.password);
        if ((params->reader_state & READER_LOGOUT_AFTER_FKC) != 0) {
            Logout(ctx, container, params);
            params->reader_state &= static_cast<uint8_t>(~READER_LOGOUT_AFTER_FKC);
        }
        return rc;
    }
    // The software container's own password: proved already by loading its keys.
    return RewriteSoftwarePassword(ctx, container, params, fresh.password, text != nullptr && text[0] != '\0');
}

DWORD ChangeAuthenthification(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params,
                              DWORD authorising, const kcar_password *old, const kcar_password *fresh) {
    if (params == nullptr || fresh == nullptr) return NTE_INVALID_PARAMETER;
    if (authorising != 0 && old != nullptr && old->auth_type != authorising) return NTE_INVALID_PARAMETER;
    const DWORD target = fresh->auth_type;
    if (authorising != 0 && KindOf(authorising) != KindOf(target)) {
        const DWORD unblocking = UnblockingKind(params);
        if (unblocking == 0 || KindOf(authorising) != unblocking || TypeOf(params, unblocking) == 0 ||
            (params->auth_flags & kUnblockAnyKind) == 0)
            return NTE_INVALID_PARAMETER;
    }
    const bool mainAuthoriser = authorising != 0 && KindOf(authorising) == MainKind(params);
    const DWORD login = RDR_REQUEST_MASK | 0x200 | CodeOf(KindOf(authorising));
    DWORD rc = 0;
    switch (MethodOf(target)) {
    case 3:
        if (authorising != 0 && old != nullptr) {
            rc = ShowPassword(ctx, container, params, old, kShowKeepCached);
        } else if (mainAuthoriser) {
            rc = LoginAsked(AutoAuth(ctx, container, params, login));
        } else {
            // No authorising password: the carrier must have seen the target's own credential first.
            rc = EnsureAuthorised(ctx, container, params, authorising != 0 ? authorising : target);
        }
        if (rc == 0) rc = car_change_password_sespake(ctx, container, params, fresh, 0);
        // The process's session cache vouched for the password, yet this context's module may hold no channel of
        // its own: it then asks for the login before sending anything. The cached password gives it, and the new
        // point goes once more; without one the request goes back to the caller as before.
        if (LoginRequest(rc) && KindOf(rc) == KindOf(target)) {
            const DWORD login = AutoAuth(ctx, container, params, rc);
            rc = login == 0 ? car_change_password_sespake(ctx, container, params, fresh, 0) : login;
        }
        if (is_exist_sm_context(ctx, container, params, CodeOf(KindOf(target)), nullptr) != 0)
            drop_sm(ctx, container, params);
        break;
    case 2:
        if ((params->auth_flags & kVerifyInEngine) != 0) {
            if (authorising != 0 && old != nullptr) {
                rc = ChangeSimpleWithAuthentication(ctx, container, params, fresh, old);
                break;
            }
            rc = ChangeSimpleWithVerifyAuthType(ctx, container, params, fresh, authorising != 0 ? authorising : target);
            const DWORD unblocking = UnblockingKind(params);
            const DWORD unblockingLogin = RDR_REQUEST_MASK | 0x200 | CodeOf(unblocking);
            if ((rc == SCARD_W_CARD_NOT_AUTHENTICATED || rc == SCARD_W_CHV_BLOCKED || rc == unblockingLogin) &&
                authorising == 0 && unblocking != 0 && unblocking != KindOf(target))
                rc = ChangeSimpleWithVerifyAuthType(ctx, container, params, fresh, TypeOf(params, unblocking));
            break;
        }
        if (authorising != 0 && old != nullptr)
            rc = ShowPassword(ctx, container, params, old, kShowKeepCached);
        else if (mainAuthoriser)
            rc = LoginAsked(AutoAuth(ctx, container, params, login));
        else
            rc = EnsureAuthorised(ctx, container, params, authorising != 0 ? authorising : target);
        if (rc == 0) rc = car_change_password_under_login(ctx, container, params, fresh, nullptr, authorising == 0);
        break;
    case 0:
        if (authorising != 0 && old != nullptr)
            rc = ShowPassword(ctx, container, params, old, kShowAsLogin);
        else if (authorising != 0 && KindOf(authorising) == kContainerNumber)
            rc = LoginAsked(AutoAuth(ctx, container, params, RDR_REQUEST_LOGIN_30));
        break;
    default:
        return NTE_INVALID_PARAMETER;
    }
    if (rc != 0) return rc;
    if (const DWORD kept = SetMyPassword(ctx, container, params, fresh); kept != 0) return kept;
    if (target == kSoftwarePassword) params->password_mac_valid = 0;
    if (KindOf(target) == MainKind(params)) car_passwd_default_clear(ctx, container, params);
    return 0;
}

DWORD ChangeSimpleWithAuthentication(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params,
                                     const kcar_password *fresh, const kcar_password *old) {
    if (params == nullptr || fresh == nullptr || old == nullptr) return ERROR_INVALID_PARAMETER;
    kcar_password *cached = nullptr;
    const DWORD got = GetMyPassword(ctx, container, params, old->auth_type, &cached);
    if (got != 0 && got != ERROR_FILE_NOT_FOUND) return got;
    if (got == 0 && cached != nullptr) {
        // Over the whole text area in constant time: the comparison must not tell how much of it matched.
        const bool same = CmpMemory(cached->text, old->text, sizeof cached->text) == CMP_MEMORY_EQUAL;
        DeletePassword(ctx, cached);
        if (!same) return SCARD_W_WRONG_CHV;
    }
    if (const DWORD rc = car_change_password_under_login(ctx, container, params, fresh, old, 0); rc != 0) return rc;
    return SetMyPassword(ctx, container, params, fresh);
}

DWORD ChangeSimpleWithVerifyAuthType(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params,
                                     const kcar_password *fresh, DWORD authorising) {
    if (const DWORD rc = PerformAuth(ctx, container, params, authorising); rc != 0) return rc;
    kcar_password *cached = nullptr;
    if (const DWORD rc = GetMyPassword(ctx, container, params, authorising, &cached); rc != 0) return rc;
    if (cached == nullptr) return SCARD_W_CARD_NOT_AUTHENTICATED;
    const DWORD rc = ChangeSimpleWithAuthentication(ctx, container, params, fresh, cached);
    DeletePassword(ctx, cached);
    return rc;
}

// ---- New container passwords ------------------------------------------------------------------------------------

DWORD SetNewHardwareContainerPassword(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params) {
    if (params == nullptr || container == nullptr) return ERROR_INVALID_PARAMETER;
    const DWORD forgotten = DeleteMyPassword(ctx, params, TypeOf(params, kContainerNumber));
    if (forgotten != 0 && forgotten != ERROR_FILE_NOT_FOUND) return forgotten;
    if (Silent(container)) return ERROR_PASSWORD_EXPIRED;
    return create_container_password_wnd(ctx, container, params);
}

DWORD create_container_password_wnd(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params) {
    if (params == nullptr || container == nullptr) return ERROR_INVALID_PARAMETER;
    if (Silent(container)) return NTE_SILENT_CONTEXT;
    if (VerifyOnly(container)) return NTE_KEYSET_ENTRY_BAD;
    const DWORD type = TypeOf(params, kContainerNumber);
    kcar_password *cached = nullptr;
    const DWORD got = GetMyPassword(ctx, container, params, type, &cached);
    if (got != 0 && got != ERROR_FILE_NOT_FOUND) return got;
    if (got == 0 && cached != nullptr) {
        DeletePassword(ctx, cached);
        DeleteMyPassword(ctx, params, type);
        return NTE_BAD_TYPE;
    }
    if (!SoftwareMain(params)) return create_password_wnd(ctx, container, params);
    if (const DWORD rc = MakeSameSetInfo(ctx, container, params, params->header_version, 1); rc != 0) return rc;
    const DWORD rc = create_password_wnd(ctx, container, params);
    if (rc == 0) params->password_mac_valid = 0;
    DeleteSetInfo(ctx, params);
    return rc;
}

// ---- Protection by another container ----------------------------------------------------------------------------

BOOL ins_kcar_set_pin_enc(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params,
                          current_params *protecting) {
    if (!ToBeCreated(params) && !synchronize_container_info(ctx, container, params)) return FALSE;
    if ((params->state_flags & STATE_HAS_KEYS) != 0) {
        if (params->enc_container_name == nullptr) return Answer(ctx, NTE_BAD_KEY_STATE);
        if (!enc_compare_name(ctx, container, protecting, params->enc_container_name))
            return Answer(ctx, SCARD_W_WRONG_CHV);
        params->enc_parent = protecting;
        return TRUE;
    }
    if (params->auth_source == kOwnPassword) Logout(ctx, container, params);
    char *name = enc_get_container_name(ctx, protecting);
    if (name == nullptr) return FALSE;
    rFreeMemory(ctx, params->enc_container_name, KV_POOL_DATA);
    params->enc_container_name = name;
    params->auth_source = kProtectingContainer;
    params->enc_parent = protecting;
    return TRUE;
}

BOOL kcar_set_pin_enc(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, const void *data, DWORD flags) {
    (void)flags;
    current_params *params = OpenOf(container);
    auto *protecting = static_cast<current_params *>(const_cast<void *>(data));
    if (params == nullptr || protecting == nullptr) return Answer(ctx, ERROR_INVALID_PARAMETER);
    const DWORD rc = Locked(ctx, params, [&]() -> DWORD {
        if (CarrierOnly(params)) return SCARD_E_NO_KEY_CONTAINER;
        return ins_kcar_set_pin_enc(ctx, container, params, protecting) ? 0u : zt::carrier::LastErrorOr(ctx, NTE_FAIL);
    });
    return Answer(ctx, rc);
}

BOOL kcar_change_pin_enc(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, const void *data, DWORD flags) {
    (void)flags;
    current_params *params = OpenOf(container);
    auto *protecting = static_cast<current_params *>(const_cast<void *>(data));
    if (params == nullptr || protecting == nullptr) return Answer(ctx, ERROR_INVALID_PARAMETER);
    if (protecting == params) return Answer(ctx, SCARD_E_INVALID_CHV);
    const DWORD rc = Locked(ctx, params, [&]() -> DWORD {
        if (CarrierOnly(params)) return SCARD_E_NO_KEY_CONTAINER;
        if ((params->universal_flags & UNIVERSAL_FKC) != 0) return NTE_BAD_KEY_STATE;
        if (ToBeCreated(params))
            return ins_kcar_set_pin_enc(ctx, container, params, protecting) ? 0u
                                                                            : zt::carrier::LastErrorOr(ctx, NTE_FAIL);
        SetRelease release{ctx, params};
        DWORD fileSet = 0;
        if (!load_exportable_container(ctx, container, params, &fileSet))
            return zt::carrier::LastErrorOr(ctx, NTE_FAIL);
        if (const DWORD made = MakeSameSetInfo(ctx, container, params, params->header_version, 0); made != 0)
            return made;
        set_info *set = params->set_info;
        set->flags &= static_cast<uint8_t>(~SET_INFO_AUTH_STATE);
        set->flags &= static_cast<uint8_t>(~kSetPasswordFlag);
        set->enc_parent = protecting;
        set->auth_source = kProtectingContainer;
        set->changes |= SET_CHANGE_ALL;
        if (const DWORD written = SetSoftwarePasswordWithSetContainer(ctx, container, params, nullptr); written != 0)
            return written;
        params->enc_parent = set->enc_parent;
        params->auth_state &= static_cast<uint8_t>(~kProtectingOpenedHere);
        params->auth_source = kProtectingContainer;
        return 0;
    });
    return Answer(ctx, rc);
}

void clear_passwd_enc(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params) {
    if (params == nullptr) return;
    if (params->enc_parent != nullptr && (params->auth_state & kProtectingOpenedHere) != 0)
        close_carrier_with_cache(ctx, container, params->enc_parent);
    params->auth_state &= static_cast<uint8_t>(~kProtectingOpenedHere);
    params->enc_parent = nullptr;
    rFreeMemory(ctx, params->enc_container_name, KV_POOL_DATA);
    params->enc_container_name = nullptr;
}

// ---- Saved passwords --------------------------------------------------------------------------------------------

BOOL kcar_clear_passwd(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, const void *data, DWORD flags) {
    (void)data;
    if (ctx == nullptr || container == nullptr) return Answer(ctx, NTE_FAIL);
    if (!VerifyOnly(container)) {
        current_params *params = OpenOf(container);
        if (params == nullptr) return Answer(ctx, NTE_FAIL);
        const DWORD rc = Locked(ctx, params, [&] { return car_passwd_default_clear(ctx, container, params); });
        return Answer(ctx, rc);
    }
    if (kcar_context *context = zt::carrier::ContextOf(ctx); context != nullptr) {
        clear_sm_cache(ctx, context);
        clear_password_cache(ctx, context);
    }
    if ((flags & kKeepSavedPasswords) != 0) return TRUE;
    const bool machine = (container->acquireFlags & kMachineKeyset) != 0;
    if (machine) {
        // The machine's saved passwords are everyone's: only a caller who may write that section deletes them.
        DWORD access = kReadWrite;
        const DWORD checked = support_registry_check_access(kSavedPasswordsMachine, &access);
        if (checked == ERROR_FILE_NOT_FOUND) return TRUE;
        if (checked != 0 || access != kReadWrite) return Answer(ctx, NTE_PERM);
    }
    return Answer(ctx, rdr_passwd_default_clear_all(machine ? 1 : 0));
}

BOOL kcar_set_disable_passwords(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, const void *data, DWORD value) {
    (void)data;
    current_params *params = OpenOf(container);
    if (params == nullptr) return Answer(ctx, ERROR_INVALID_PARAMETER);
    const DWORD rc = Locked(ctx, params, [&]() -> DWORD {
        if (value == 0 && params->disable_saved_passwords != 0) return NTE_PERM;
        params->disable_saved_passwords = value;
        return 0;
    });
    return Answer(ctx, rc);
}
