// The password window context over the carrier layer's configuration. Every copy of a PIN made here is wiped
// before it is freed, and no PIN or PIN length reaches a trace.
#include "dialogs/window_context.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include <random/bio.h>
#include <secmem/secmem.h>
#include <support/codepage.h>
#include <winapi/errors.h>

namespace {

char *Copy(const char *text) {
    if (text == nullptr) return nullptr;
    const size_t size = std::strlen(text) + 1;
    auto *copy = static_cast<char *>(std::malloc(size));
    if (copy != nullptr) std::memcpy(copy, text, size);
    return copy;
}

void FreeBytes(void *, void *bytes, unsigned long) { std::free(bytes); }

// Wipes a text of the given size (its zero included) and gives it back to the C heap, which the records'
// texts come from.
void Release(const void *text, size_t size) {
    const zt::SecretBytes adopted(const_cast<void *>(text), size, FreeBytes, nullptr, 0);
}

// A copy of a text of the configuration, or null without one.
template <typename Field>
char *CopyOf(const KVUIFKCWndPasswdContext_ *context, Field field) {
    if (context == nullptr || context->config == nullptr) return nullptr;
    return Copy(field(*context->config));
}

bool AsksOld(DWORD mode) { return mode == KV_WINDOW_ASK || mode == KV_WINDOW_UNBLOCK || mode == KV_WINDOW_ASK_CHANGE; }
bool SetsNew(DWORD mode) { return mode >= KV_WINDOW_CHANGE && mode <= KV_WINDOW_ASK_CHANGE; }

struct Descriptor {
    DWORD kind;
    const char *term;
    int minimum, maximum;
};

// The limits are signed 16-bit numbers.
Descriptor User(const CRYPTOAPI_PASSWORD_FKC_WND_CONFIG &config) {
    return {config.main_type, config.main_term, static_cast<int16_t>(config.main_min_length),
            static_cast<int16_t>(config.main_max_length)};
}

// The PIN asked in the mode: the unblocking PIN when unblocking, the user's otherwise.
Descriptor Asked(const CRYPTOAPI_PASSWORD_FKC_WND_CONFIG &config, DWORD mode) {
    if (mode != KV_WINDOW_UNBLOCK) return User(config);
    return {config.unblock_type, config.unblock_term, static_cast<int16_t>(config.unblock_min_length),
            static_cast<int16_t>(config.unblock_max_length)};
}

// The UTF-8 form of a text by the locale rule of std_2utf8lcpy; false when it does not convert.
bool ToUtf8(const char *text, std::string &out) {
    out.clear();
    if (support::utf8_locale()) {
        out = text;
        return true;
    }
    const int wide = MultiByteToWideChar(CP_ACP, 0, text, -1, nullptr, 0);
    if (wide <= 0) return false;
    std::wstring units(static_cast<size_t>(wide), L'\0');
    MultiByteToWideChar(CP_ACP, 0, text, -1, units.data(), wide);
    const int narrow = WideCharToMultiByte(CP_UTF8, 0, units.data(), wide, nullptr, 0, nullptr, nullptr);
    if (narrow > 0) {
        out.resize(static_cast<size_t>(narrow));
        WideCharToMultiByte(CP_UTF8, 0, units.data(), wide, out.data(), narrow, nullptr, nullptr);
        out.resize(std::strlen(out.c_str()));
    }
    zt::SecureWipe(units.data(), units.size() * sizeof(wchar_t));
    return narrow > 0;
}

// A wiped-on-exit UTF-8 copy of a PIN in freshly allocated memory; null when it cannot be made.
char *Utf8Copy(const char *text, size_t *length) {
    std::string converted;
    char *copy = ToUtf8(text, converted) ? Copy(converted.c_str()) : nullptr;
    *length = copy != nullptr ? converted.size() : 0;
    zt::SecureWipe(converted.data(), converted.size());
    return copy;
}

// The record for one call of a callback, freed with the wiping of its PINs whichever way the call ends.
struct Param {
    KVUIPasswdParam_ record{};
    ~Param() { free_pass_param_struct(&record); }
};

DWORD Locked(KVUIFKCWndPasswdContext_ *context) {
    if ((context->config->mode_flags & KV_WINDOW_MAY_UNBLOCK) != 0 &&
        (context->mode == KV_WINDOW_ASK || context->mode == KV_WINDOW_ASK_CHANGE)) {
        context->mode = KV_WINDOW_UNBLOCK;
        return KV_CONFIRM_TO_UNBLOCK;
    }
    context->last_error = SCARD_W_CHV_BLOCKED;
    return KV_CONFIRM_BLOCKED;
}

DWORD Failed(KVUIFKCWndPasswdContext_ *context, DWORD code) {
    context->last_error = code;
    return KV_CONFIRM_FAILED;
}

// The old PIN alone to the present-PIN callback.
DWORD PresentOld(KVUIFKCWndPasswdContext_ *context, uint64_t window, const char *old, int save, int option) {
    const CRYPTOAPI_PASSWORD_FKC_WND_CONFIG &config = *context->config;
    Param param;
    if (const DWORD rc =
            init_pass_param_struct(Asked(config, context->mode).kind, old, save, option, 0, nullptr, &param.record);
        rc != 0)
        return Failed(context, rc);
    const DWORD rc = config.set_password(context->carrier, window, &param.record);
    if (rc == 0) return KV_CONFIRM_DONE;
    if (rc == SCARD_W_CHV_BLOCKED) return Locked(context);
    if (rc != SCARD_W_WRONG_CHV) return Failed(context, rc);
    KVUIAuthInfo_ info{};
    if (const DWORD refreshed = config.get_auth_info(context->carrier, window, reinterpret_cast<BYTE *>(&info));
        refreshed != 0)
        return Failed(context, refreshed);
    if ((info.state & KV_AUTH_UNBLOCK_BLOCKED) != 0) {
        context->last_error = SCARD_W_CHV_BLOCKED;
        return KV_CONFIRM_BLOCKED;
    }
    if ((info.state & KV_AUTH_BLOCKED) != 0 && context->mode != KV_WINDOW_UNBLOCK) return Locked(context);
    return KV_CONFIRM_WRONG;
}

// The new PIN, with the old one in its old block, to the change-PIN callback.
DWORD PresentNew(KVUIFKCWndPasswdContext_ *context, uint64_t window, const char *old, const char *fresh, int save,
                 int option) {
    const CRYPTOAPI_PASSWORD_FKC_WND_CONFIG &config = *context->config;
    Param param;
    if (const DWORD rc = init_pass_param_struct(Asked(config, context->mode).kind, old, save, option, User(config).kind,
                                                fresh, &param.record);
        rc != 0)
        return Failed(context, rc);
    const DWORD rc = config.set_container(context->carrier, window, &param.record);
    if (rc == 0) return KV_CONFIRM_DONE;
    if (rc == SCARD_E_INVALID_CHV) return KV_CONFIRM_REFUSED;
    if (rc == SCARD_W_CARD_NOT_AUTHENTICATED && context->mode == KV_WINDOW_CHANGE) {
        if ((config.mode_flags & KV_WINDOW_MAY_ASK_FIRST) != 0) {
            context->mode = KV_WINDOW_ASK_CHANGE;
            return KV_CONFIRM_MODE_CHANGED;
        }
        if ((config.mode_flags & KV_WINDOW_MAY_UNBLOCK) != 0) {
            context->mode = KV_WINDOW_UNBLOCK;
            return KV_CONFIRM_MODE_CHANGED;
        }
    }
    return Failed(context, rc);
}

}  // namespace

extern "C" {

DWORD init_window_context(KVUIFKCWndPasswdContext_ *context, PWDFKC_CONTEXT *carrier,
                          const CRYPTOAPI_PASSWORD_FKC_WND_CONFIG *config) {
    if (context == nullptr) return NTE_INVALID_PARAMETER;
    *context = KVUIFKCWndPasswdContext_{};
    if (carrier == nullptr || config == nullptr || config->get_auth_info == nullptr) return NTE_INVALID_PARAMETER;
    context->carrier = carrier;
    context->config = config;
    context->passwd_time = get_sys_user_time("passwd_time", 600);
    context->passwd_show_time = get_sys_user_time("passwd_show_time", 60);
    context->passwd_time_copy = context->passwd_time;
    context->passwd_resume_time = get_sys_user_time("passwd_resume_time", 0);
    context->mode = config->mode;
    context->auth_info = static_cast<KVUIAuthInfo_ *>(std::calloc(1, sizeof(KVUIAuthInfo_)));
    if (context->auth_info == nullptr) return NTE_NO_MEMORY;
    if (const DWORD rc = update_auth_info(carrier, config, context->auth_info); rc != 0) {
        std::free(context->auth_info);
        context->auth_info = nullptr;
        return rc;
    }
    return 0;
}

void done_window_context(KVUIFKCWndPasswdContext_ *context) {
    if (context == nullptr) return;
    std::free(context->auth_info);
    context->auth_info = nullptr;
}

DWORD update_auth_info(PWDFKC_CONTEXT *carrier, const CRYPTOAPI_PASSWORD_FKC_WND_CONFIG *config, KVUIAuthInfo_ *info) {
    return config->get_auth_info(carrier, config->window_handle, reinterpret_cast<BYTE *>(info));
}

DWORD get_lowest_counter(KVUIFKCWndPasswdContext_ *context, DWORD *tries) {
    if (context == nullptr || context->config == nullptr || tries == nullptr) return ERROR_INVALID_PARAMETER;
    KVUIAuthInfo_ info{};
    if (const DWORD rc = context->config->get_auth_info(context->carrier, 0, reinterpret_cast<BYTE *>(&info)); rc != 0)
        return rc;
    *tries = context->mode == KV_WINDOW_UNBLOCK ? info.unblock_tries_left : info.tries_left;
    return 0;
}

int TCHAR_COMPARE(const void *left, const void *right) {
    const auto a = *static_cast<const signed char *>(left), b = *static_cast<const signed char *>(right);
    return a > b ? 1 : a < b ? -1 : 0;
}

DWORD is_passwd_secure(const char *password, int *secure, double minimum) {
    const size_t length = password != nullptr ? std::strlen(password) : 0;
    if (secure == nullptr) return ERROR_INVALID_PARAMETER;
    *secure = 0;
    if (length == 0) return 0;
    zt::SecretBytes copy = zt::SecretBytes::copyOf(password, length);
    if (copy.empty()) return NTE_NO_MEMORY;
    const auto *sorted = reinterpret_cast<const char *>(copy.data());
    std::qsort(copy.data(), length, 1, TCHAR_COMPARE);
    double entropy = 0;
    for (size_t start = 0; start < length;) {
        size_t end = start;
        while (end < length && sorted[end] == sorted[start]) ++end;
        const double p = static_cast<double>(end - start) / static_cast<double>(length);
        entropy -= p * std::log2(p);
        start = end;
    }
    *secure = minimum <= entropy ? 1 : 0;
    return 0;
}

char *get_old_password_term(const KVUIFKCWndPasswdContext_ *context) {
    if (context == nullptr || context->config == nullptr || !AsksOld(context->mode)) return nullptr;
    return Copy(Asked(*context->config, context->mode).term);
}

char *get_new_password_term(const KVUIFKCWndPasswdContext_ *context) {
    if (context == nullptr || context->config == nullptr || !SetsNew(context->mode)) return nullptr;
    return Copy(context->config->main_term);
}

int need_old_password(const KVUIFKCWndPasswdContext_ *context) {
    return context != nullptr && AsksOld(context->mode) ? 1 : 0;
}

int need_new_passwords(const KVUIFKCWndPasswdContext_ *context) {
    return context != nullptr && SetsNew(context->mode) ? 1 : 0;
}

char *get_header_string(const KVUIFKCWndPasswdContext_ *context) {
    if (context == nullptr) return nullptr;
    const DWORD mode = context->mode;
    return CopyOf(context, [mode](const CRYPTOAPI_PASSWORD_FKC_WND_CONFIG &config) -> const char * {
        switch (mode) {
        case KV_WINDOW_ASK:
            return config.header_ask;
        case KV_WINDOW_CHANGE:
            return config.header_change;
        case KV_WINDOW_UNBLOCK:
            return config.header_unblock;
        case KV_WINDOW_ASK_CHANGE:
            return config.header_ask_change;
        default:
            return nullptr;
        }
    });
}

#define ZT_WINDOW_TEXT(getter, field)                                                                         \
    char *getter(const KVUIFKCWndPasswdContext_ *context) {                                                   \
        return CopyOf(context, [](const CRYPTOAPI_PASSWORD_FKC_WND_CONFIG &config) { return config.field; }); \
    }
ZT_WINDOW_TEXT(get_title_string, title)
ZT_WINDOW_TEXT(get_reader_term, reader_term)
ZT_WINDOW_TEXT(kvui_get_reader_name, reader_name)
ZT_WINDOW_TEXT(get_carrier_term, carrier_term)
ZT_WINDOW_TEXT(kvui_get_carrier_name, carrier_name)
ZT_WINDOW_TEXT(get_container_term, container_term)
ZT_WINDOW_TEXT(kvui_get_container_name, container_name)
#undef ZT_WINDOW_TEXT

DWORD is_exist_unique(const KVUIFKCWndPasswdContext_ *context) {
    return context != nullptr && context->config != nullptr ? context->config->unique_known : 0;
}

char *get_counter_name_by_id(const KVUIFKCWndPasswdContext_ *context, DWORD id) {
    if (context == nullptr || context->config == nullptr || id >= KV_WINDOW_COUNTERS) return nullptr;
    const KV_PASSWORD_ROW &row = context->config->rows[id];
    return row.shown != 0 ? Copy(row.label) : nullptr;
}

DWORD get_ask_pass_restrictions(const KVUIFKCWndPasswdContext_ *context, int *maximum, int *minimum) {
    if (context == nullptr || context->config == nullptr) return ERROR_INVALID_PARAMETER;
    if (!AsksOld(context->mode)) return ERROR_INVALID_STATE;
    const Descriptor asked = Asked(*context->config, context->mode);
    if (maximum != nullptr) *maximum = asked.maximum;
    if (minimum != nullptr) *minimum = asked.minimum;
    return 0;
}

DWORD get_new_pass_restrictions(const KVUIFKCWndPasswdContext_ *context, int *maximum, int *minimum) {
    if (context == nullptr || context->config == nullptr) return ERROR_INVALID_PARAMETER;
    if (!SetsNew(context->mode)) return ERROR_INVALID_STATE;
    const Descriptor user = User(*context->config);
    if (maximum != nullptr) *maximum = user.maximum;
    if (minimum != nullptr) *minimum = user.minimum;
    return 0;
}

DWORD on_confirmation(KVUIFKCWndPasswdContext_ *context, uint64_t window, const char *old_pin, const char *new_pin,
                      const char *confirmation, int save, int option) {
    if (context == nullptr || context->config == nullptr) return KV_CONFIRM_FAILED;
    const DWORD mode = context->mode;
    if ((mode == KV_WINDOW_ASK && old_pin == nullptr) ||
        (SetsNew(mode) && (new_pin == nullptr || confirmation == nullptr)) ||
        ((mode == KV_WINDOW_UNBLOCK || mode == KV_WINDOW_ASK_CHANGE) && old_pin == nullptr))
        return KV_CONFIRM_FAILED;
    if (old_pin != nullptr) {
        const Descriptor asked = Asked(*context->config, mode);
        const size_t length = std::strlen(old_pin);
        if (length < static_cast<size_t>(std::max(asked.minimum, 0))) return KV_CONFIRM_OLD_SHORT;
        if (asked.maximum >= 0 && length > static_cast<size_t>(asked.maximum)) return KV_CONFIRM_OLD_LONG;
    }
    if (new_pin != nullptr) {
        const Descriptor user = User(*context->config);
        const size_t length = std::strlen(new_pin);
        if (length < static_cast<size_t>(std::max(user.minimum, 0))) return KV_CONFIRM_NEW_SHORT;
        if (user.maximum >= 0 && length > static_cast<size_t>(user.maximum)) return KV_CONFIRM_NEW_LONG;
        if (confirmation != nullptr && std::strcmp(new_pin, confirmation) != 0) return KV_CONFIRM_MISMATCH;
    }
    if (old_pin != nullptr) {
        if (const DWORD rc = PresentOld(context, window, old_pin, save, option); rc != KV_CONFIRM_DONE) return rc;
    }
    if (new_pin == nullptr) return KV_CONFIRM_DONE;
    return PresentNew(context, window, old_pin, new_pin, save, option);
}

DWORD init_pass_param_struct(DWORD old_kind, const char *old_pin, int save, int option, DWORD new_kind,
                             const char *new_pin, KVUIPasswdParam_ *record) {
    if (record == nullptr) return ERROR_INVALID_PARAMETER;
    record->text = nullptr;
    record->length = 0;
    record->old_block = nullptr;
    record->old_length = 0;
    record->options =
        static_cast<BYTE>((record->options & ~0x03u) | (save != 0 ? 0x02u : 0) | (option != 0 ? 0x01u : 0));
    const bool withOld = old_pin != nullptr && old_kind != 0;
    const bool withNew = new_pin != nullptr && new_kind != 0;
    if (!withOld && !withNew) return 0;
    size_t length = 0;
    char *text = Utf8Copy(withNew ? new_pin : old_pin, &length);
    if (text == nullptr) return NTE_NO_MEMORY;
    record->type = withNew ? new_kind : old_kind;
    record->text = text;
    record->length = static_cast<DWORD>(length + 1);
    if (!withNew || !withOld) return 0;
    size_t oldLength = 0;
    char *old = Utf8Copy(old_pin, &oldLength);
    auto *block = old != nullptr ? static_cast<BYTE *>(std::malloc(oldLength + 5)) : nullptr;
    if (block == nullptr) {
        Release(old, oldLength + 1);
        free_pass_param_struct(record);
        return NTE_NO_MEMORY;
    }
    for (int i = 0; i < 4; ++i) block[i] = static_cast<BYTE>(old_kind >> (8 * i));
    std::memcpy(block + 4, old, oldLength + 1);
    Release(old, oldLength + 1);
    record->old_block = block;
    record->old_length = static_cast<DWORD>(oldLength + 5);
    return 0;
}

void free_pass_param_struct(KVUIPasswdParam_ *record) {
    if (record == nullptr) return;
    Release(record->text, record->length);
    Release(record->old_block, record->old_length);
    record->text = nullptr;
    record->length = 0;
    record->old_block = nullptr;
    record->old_length = 0;
}

char *std_2utf8lcpy(char *destination, const char *source, size_t size, size_t maximum) {
    if (destination == nullptr || source == nullptr) return nullptr;
    const std::string part(source, strnlen(source, maximum));
    std::string converted;
    const bool made = ToUtf8(part.c_str(), converted);
    char *answer = nullptr;
    if (made && converted.size() < size) {
        std::memcpy(destination, converted.c_str(), converted.size() + 1);
        answer = destination;
    }
    zt::SecureWipe(converted.data(), converted.size());
    return answer;
}

}  // extern "C"
