// The carrier's login traffic: logging in with a password or the carrier's own credentials, changing passwords
// under a login, restoring the default login, clearing the wrong-password counter, the login state and the
// carrier's default password, the SESPAKE and key-algorithm lists, and the default password saved for a carrier
// in the configuration store (always sealed by the support runtime).
#include <cstring>

#include <secmem/secmem.h>
#include <support/codepage.h>
#include <support/rdr.h>
#include <winapi/errors.h>

#include "carrier/authentication.h"
#include "carrier/catalogue.h"
#include "carrier/layer.h"
#include "carrier/logins.h"
#include "carrier/open_container.h"
#include "carrier/reader_calls.h"
#include "container/curve_maps.h"

namespace {

using zt::carrier::ReaderRounds;
using zt::carrier::RoundEnd;

constexpr DWORD kMaxPassword = 160;
constexpr DWORD kPostRestoreLogin = 4, kPostClearTries = 5;
constexpr DWORD kUniquePrefix = 0x200, kMainIs20 = 0x20;

DWORD AppletFirst(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params) {
    if ((params->reader_state & READER_APPLET) != 0) return 0;
    return crdr_select_applet(ctx, container, params, params->applet_index);
}

bool IsLoginRequest(DWORD code) {
    return code >= RDR_REQUEST_LOGIN_10 && code <= RDR_REQUEST_LOGIN_50 && (code & 0xF) == 0;
}

// A password on its way to a carrier that takes UTF-8: the local text (Windows-1251 in this runtime) in UTF-8 in
// a buffer of its own; both buffers are wiped whatever happens.
class CarrierText {
public:
    CarrierText() = default;
    CarrierText(const CarrierText &) = delete;
    CarrierText &operator=(const CarrierText &) = delete;

    // The text to send: the given one, or its UTF-8 form; 0x8010002A when either is over 160 bytes.
    DWORD Prepare(const current_params *params, DWORD kind, const char *password, const char **out) {
        *out = password;
        if (password == nullptr || params->auth_params[KCAR_AUTH_INDEX(kind)].u.password.utf8_passwords == 0 ||
            zt::carrier::Utf8Locale())
            return 0;
        const size_t length = strnlen(password, kMaxPassword + 1);
        if (length > kMaxPassword) return SCARD_E_INVALID_CHV;
        std::memcpy(local_.data(), password, length);
        local_[length] = '\0';
        if (length == 0) {
            utf8_[0] = '\0';
            *out = utf8_.data();
            return 0;
        }
        const int units =
            MultiByteToWideChar(CP_ACP, 0, local_.data(), -1, wide_.data(), static_cast<int>(wide_.size()));
        if (units <= 0) return SCARD_E_INVALID_CHV;
        const int bytes = WideCharToMultiByte(CP_UTF8, 0, wide_.data(), -1, nullptr, 0, nullptr, nullptr);
        if (bytes <= 0 || static_cast<DWORD>(bytes - 1) > kMaxPassword) return SCARD_E_INVALID_CHV;
        if (WideCharToMultiByte(CP_UTF8, 0, wide_.data(), -1, utf8_.data(), utf8_.size(), nullptr, nullptr) <= 0)
            return SCARD_E_INVALID_CHV;
        *out = utf8_.data();
        return 0;
    }

private:
    zt::SecretArray<char, kMaxPassword + 1> local_;
    zt::SecretArray<char, kMaxPassword + 1> utf8_;
    zt::SecretArray<wchar_t, kMaxPassword + 1> wide_;
};

// Sets a post-action for a login the carrier demands, unless another one is pending.
bool SetPostAction(current_params *params, DWORD action, DWORD arg) {
    if (params->post_action != 0) return false;
    params->post_action = action;
    params->post_action_done = 0;
    params->post_action_arg.words[0] = arg;
    return true;
}

// The rounds of an operation that leaves itself behind as a post-action when the carrier demands a login of one
// of the given kinds: 0 when the login performed it.
template <typename Call>
DWORD WithPostAction(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD action, DWORD arg,
                     bool kind20Too, Call call) {
    bool performed = false;
    const DWORD rc = ReaderRounds(ctx, container, params, 0, [&](RoundEnd *end) {
        const DWORD code = call();
        if (code == 0) return code;
        *end = RoundEnd::Finish;
        if (code == RDR_REQUEST_LOGIN_10 || (kind20Too && code == RDR_REQUEST_LOGIN_20)) {
            if (!SetPostAction(params, action, arg)) return DWORD{NTE_FAIL};
        }
        const DWORD handled = RdrHandler(ctx, container, params, code);
        if (params->post_action == action) {
            params->post_action = 0;
            if (params->post_action_done != 0) {
                performed = true;
                return DWORD{0};
            }
        }
        if (handled != 0) return handled;
        *end = RoundEnd::Retry;
        return code;
    });
    return performed ? 0 : rc;
}

// The saved-password section's names: the carrier type, the unique text and the folder part.
struct SavedNames {
    bool machine = false;
    const char *type = "";
    const char *unique = "";
    const char *folder = "";
};

SavedNames SavedNamesOf(_CRYPT_CONTAINER_ *container, const current_params *params) {
    SavedNames names;
    names.machine = container != nullptr && (container->acquireFlags & KCAR_OPEN_MACHINE_KEYSET) != 0;
    if (params->names == nullptr) return names;
    names.type = params->names->carrier_type;
    if (params->names->media_unique != nullptr)
        names.unique =
            get_unique_for_password_string(params->names->media_unique, (params->auth_flags & kUniquePrefix) != 0);
    if ((params->auth_flags & kMainIs20) == 0) {
        const char *folder = (params->universal_flags & UNIVERSAL_HAS_FOLDERS) != 0 && params->names->folder != nullptr
                                 ? params->names->folder
                                 : params->names->container_name;
        if (folder != nullptr) names.folder = folder;
    }
    return names;
}

}  // namespace

DWORD car_simple_login(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD kind,
                       const char *password, DWORD *tries) {
    if (params == nullptr || tries == nullptr) return ERROR_INVALID_PARAMETER;
    CarrierText text;
    const char *sent = nullptr;
    if (const DWORD rc = text.Prepare(params, kind, password, &sent); rc != 0) return rc;
    return ReaderRounds(ctx, container, params, 0,
                        [&](RoundEnd *) { return rdr_login_ex(params->reader, kind & 0xF0, sent, tries); });
}

DWORD car_self_login(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD kind) {
    if (params == nullptr) return ERROR_INVALID_PARAMETER;
    return ReaderRounds(ctx, container, params, 0,
                        [&](RoundEnd *) { return rdr_self_login_ex(params->reader, kind & 0xF0); });
}

DWORD car_self_change(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD kind) {
    if (params == nullptr) return ERROR_INVALID_PARAMETER;
    return ReaderRounds(ctx, container, params, 0,
                        [&](RoundEnd *) { return rdr_self_change(params->reader, kind & 0xF0); });
}

DWORD car_restore_default_login(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params) {
    if (params == nullptr) return ERROR_INVALID_PARAMETER;
    return WithPostAction(ctx, container, params, kPostRestoreLogin, 0, true,
                          [&] { return rdr_restore_default_login(params->reader); });
}

DWORD car_clear_tries(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD kind) {
    if (params == nullptr) return ERROR_INVALID_PARAMETER;
    return WithPostAction(ctx, container, params, kPostClearTries, kind, false,
                          [&] { return rdr_clear_tries(params->reader, kind); });
}

DWORD car_change_password_under_login(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params,
                                      const kcar_password *oldPassword, const kcar_password *newPassword,
                                      DWORD serveLogin) {
    if (params == nullptr || oldPassword == nullptr) return ERROR_INVALID_PARAMETER;
    const DWORD oldKind = oldPassword->auth_type;
    const DWORD newKind = newPassword != nullptr ? newPassword->auth_type : 0;
    CarrierText oldText, newText;
    const char *oldSent = nullptr, *newSent = nullptr;
    if (const DWORD rc = oldText.Prepare(params, oldKind, oldPassword->text, &oldSent); rc != 0) return rc;
    if (const DWORD rc =
            newText.Prepare(params, oldKind, newPassword != nullptr ? newPassword->text : nullptr, &newSent);
        rc != 0)
        return rc;
    return ReaderRounds(ctx, container, params, 0, [&](RoundEnd *end) {
        const DWORD code = rdr_auth_change(params->reader, oldKind & 0xF0, oldSent, newKind, newSent);
        if (serveLogin == 0 && IsLoginRequest(code)) *end = RoundEnd::Finish;
        return code;
    });
}

DWORD car_get_default_password(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD kind,
                               char *buffer, DWORD size) {
    if (buffer == nullptr || params == nullptr || size > kMaxPassword) return ERROR_INVALID_PARAMETER;
    if (const DWORD rc = AppletFirst(ctx, container, params); rc != 0) return rc;
    char local[kMaxPassword + 1] = {};
    char converted[kMaxPassword + 1] = {};
    wchar_t wide[kMaxPassword + 1] = {};
    const zt::WipeOnExit wipeLocal(local), wipeConverted(converted), wipeWide(wide);
    DWORD rc = ReaderRounds(ctx, container, params, 0, [&](RoundEnd *) {
        uint64_t capacity = size;
        return rdr_get_default_password(params->reader, kind, local, &capacity);
    });
    if (rc != 0) return rc;
    const char *text = local;
    if (params->auth_params[KCAR_AUTH_INDEX(kind)].u.password.utf8_passwords != 0 && !zt::carrier::Utf8Locale()) {
        if (MultiByteToWideChar(CP_UTF8, 0, local, -1, wide, static_cast<int>(std::size(wide))) <= 0 ||
            WideCharToMultiByte(CP_ACP, 0, wide, -1, converted, sizeof converted, nullptr, nullptr) <= 0)
            return SCARD_E_INVALID_CHV;
        text = converted;
    }
    const size_t length = strnlen(text, size);
    std::memcpy(buffer, text, length);
    if (length < size || size == 0) buffer[length] = '\0';
    return 0;
}

DWORD car_get_auth_state(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD kind) {
    if (params == nullptr) return ERROR_INVALID_PARAMETER;
    if ((params->universal_flags & UNIVERSAL_FKC) != 0 && params->disable_cache_passwords != 0)
        return NTE_NOT_SUPPORTED;
    return ReaderRounds(ctx, container, params, 0, [&](RoundEnd *end) {
        const DWORD code = rdr_get_auth_state(params->reader, kind & 0xF0);
        if (code == 0 && (kind & 0x0F) == 3) {
            *end = RoundEnd::Finish;
            return DWORD{NTE_NOT_SUPPORTED};
        }
        if (IsLoginRequest(code) || code == SCARD_W_CHV_BLOCKED || code == SCARD_W_CANCELLED_BY_USER ||
            code == SCARD_W_CARD_NOT_AUTHENTICATED)
            *end = RoundEnd::Finish;
        return code;
    });
}

DWORD car_get_tries_left(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD kind,
                         DWORD *tries) {
    if (params == nullptr || tries == nullptr) return ERROR_INVALID_PARAMETER;
    return ReaderRounds(ctx, container, params, 0, [&](RoundEnd *end) {
        const DWORD code = rdr_get_tries_left(params->reader, kind & 0xF0, tries);
        if (IsLoginRequest(code)) *end = RoundEnd::Finish;
        return code;
    });
}

DWORD car_get_sespake_counters(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD kind,
                               DWORD counters[3]) {
    if (params == nullptr || counters == nullptr) return ERROR_INVALID_PARAMETER;
    return ReaderRounds(ctx, container, params, 0,
                        [&](RoundEnd *) { return rdr_get_sespake_counters(params->reader, kind, counters); });
}

DWORD car_get_sespake_oid(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD kind,
                          struct CRYPT_PARAMS **set) {
    if (params == nullptr || set == nullptr) return ERROR_INVALID_PARAMETER;
    if (const DWORD rc = AppletFirst(ctx, container, params); rc != 0) return rc;
    if ((kind & 0xF0) == KCAR_AUTH_KIND_CONTAINER && (params->state_flags & 0x0040) != 0) return NTE_FAIL;
    DWORD id = 0;
    const DWORD rc = ReaderRounds(ctx, container, params, 0, [&](RoundEnd *end) {
        const DWORD code = rdr_get_sespake_id(params->reader, kind, &id);
        if (code == 0x252D0001u) {
            *end = RoundEnd::Finish;
            return DWORD{NTE_FAIL};
        }
        return code;
    });
    if (rc != 0) return rc;
    CRYPT_PARAMS *found = IDg_2_LPCRYPT_PARAMS(ctx, id, 0);
    if (found == nullptr) return zt::carrier::LastErrorOr(ctx, NTE_FAIL);
    *set = found;
    return 0;
}

DWORD car_userkey_oids_list(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD **ids,
                            DWORD *count) {
    if (params == nullptr || ids == nullptr || count == nullptr) return ERROR_INVALID_PARAMETER;
    DWORD *array = nullptr;
    uint64_t number = 0;
    const DWORD rc = ReaderRounds(ctx, container, params, 0, [&](RoundEnd *end) {
        rFreeMemory(ctx, array, KV_POOL_DATA);
        array = nullptr;
        number = 0;
        if (const DWORD code = rdr_get_userkey_algids(params->reader, nullptr, &number); code != 0) return code;
        array = static_cast<DWORD *>(rAllocMemory(ctx, (number != 0 ? number : 1) * sizeof(DWORD), KV_POOL_DATA));
        if (array == nullptr) {
            *end = RoundEnd::Finish;
            return DWORD{NTE_NO_MEMORY};
        }
        std::memset(array, 0, (number != 0 ? number : 1) * sizeof(DWORD));
        return rdr_get_userkey_algids(params->reader, array, &number);
    });
    if (rc != 0) {
        rFreeMemory(ctx, array, KV_POOL_DATA);
        return rc;
    }
    *ids = array;
    *count = static_cast<DWORD>(number);
    return 0;
}

DWORD car_passwd_default_clear(_KV_CALL_CTX_ *, _CRYPT_CONTAINER_ *container, current_params *params) {
    if (params == nullptr) return ERROR_INVALID_PARAMETER;
    const SavedNames names = SavedNamesOf(container, params);
    return rdr_passwd_default_clear(params->reader, names.machine, names.type, names.unique, names.folder);
}

DWORD car_get_default_passwd(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, char **text) {
    if (params == nullptr || text == nullptr) return ERROR_INVALID_PARAMETER;
    *text = nullptr;
    if (params->disable_saved_passwords != 0) return NTE_PERM;
    const SavedNames names = SavedNamesOf(container, params);
    // The stored value may be longer than a password: it is read whole (one more byte than any password) so
    // that its length shows.
    char buffer[kMaxPassword + 2] = {};
    const zt::WipeOnExit wipe(buffer);
    uint64_t length = kMaxPassword + 1;
    const DWORD rc =
        rdr_passwd_default_get(params->reader, names.machine, names.type, names.unique, names.folder, &length, buffer);
    if (rc == NTE_NOT_SUPPORTED || rc == ERROR_FILE_NOT_FOUND) return ERROR_FILE_NOT_FOUND;
    if (rc != 0) return rc;
    if (length > kMaxPassword) return SCARD_W_SECURITY_VIOLATION;
    auto *copy = static_cast<char *>(rAllocMemory(ctx, length + 1, KV_POOL_DATA));
    if (copy == nullptr) return NTE_NO_MEMORY;
    std::memcpy(copy, buffer, length);
    copy[length] = '\0';
    *text = copy;
    return 0;
}

namespace zt::carrier {

DWORD SaveDefaultPassword(_KV_CALL_CTX_ *, _CRYPT_CONTAINER_ *container, current_params *params, const char *text) {
    const SavedNames names = SavedNamesOf(container, params);
    return rdr_passwd_default_set(params->reader, names.machine, names.type, names.unique, names.folder, text);
}

}  // namespace zt::carrier
