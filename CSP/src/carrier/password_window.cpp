// The password window: the configuration handed to the user interface, the window context and state, the three
// callbacks through which the dialog reads the attempts left and presents or sets passwords while it runs, the
// four window requests (ask, change, change every password, new container password) and the PIN information
// the dialog reads.
#include <pthread.h>

#include <cstring>
#include <string>

#include <secmem/secmem.h>
#include <support/codepage.h>
#include <support/memory.h>
#include <support/registry.h>
#include <support/undo.h>
#include <winapi/errors.h>

#include "carrier/auth_params.h"
#include "carrier/authentication.h"
#include "carrier/carrier_files.h"
#include "carrier/catalogue.h"
#include "carrier/layer.h"
#include "carrier/logins.h"
#include "carrier/open_container.h"
#include "carrier/password_cache.h"
#include "carrier/password_window.h"
#include "carrier/pin_changes.h"
#include "carrier/reader_calls.h"
#include "carrier/split_parts.h"
#include "container/container_info.h"
#include "container/header.h"
#include "container/key_sets.h"
#include "container/load_container.h"
#include "provider/arena.h"
#include "provider/kvtrace.h"
#include "provider/provparams_carrier.h"
#include "random/screen.h"

using zt::carrier::AuthKindOf;
using zt::carrier::AuthMethodOf;
using zt::carrier::MainAuthKind;
using zt::carrier::UnblockingAuthKind;

namespace {

constexpr DWORD kInvalidState = 5023;  // ERROR_INVALID_STATE: the state does not allow the request
constexpr DWORD kFunctionFailed = 1627;
constexpr DWORD kUnblockByChange = 0x2000, kResetThroughUnblocking = 0x10000, kChangeChecksOld = 0x80;
constexpr DWORD kMaxPassword = 160;
constexpr char kAlwaysAskSetting[] = "\\local\\KeyDevices\\always_request_token_password";

// The dialog's window handle while one of its callbacks runs on this thread: the callbacks of two windows on two
// threads must not parent each other's dialogs.
thread_local HANDLE savedWindow = nullptr;

auth_param &ParamOf(current_params *params, DWORD kind) { return params->auth_params[KCAR_AUTH_INDEX(kind)]; }

bool Present(const current_params *params, DWORD kind) {
    kind &= 0xF0;
    return kind >= KCAR_AUTH_KIND_UNBLOCKING && kind <= KCAR_AUTH_KIND_OTHER_2 &&
           params->auth_params[KCAR_AUTH_INDEX(kind)].auth_type != 0;
}

bool Silent(const _CRYPT_CONTAINER_ *container) {
    return container != nullptr && (container->acquireFlags & KCAR_OPEN_SILENT) != 0;
}

bool CarrierOnly(const current_params *params) {
    return params->names != nullptr && (params->names->flags & CARRIER_ONLY) != 0;
}

bool LoginRequest(DWORD code) {
    return code >= RDR_REQUEST_LOGIN_10 && code <= RDR_REQUEST_LOGIN_50 && (code & 0xF) == 0;
}
DWORD RequestKind(DWORD code) { return code & 0xF0; }

kcar_window_state *LinkOf(const _CRYPT_CONTAINER_ *container) {
    return container != nullptr ? static_cast<kcar_window_state *>(container->carrierState[KVC_STATE_PASSWORD_WINDOW])
                                : nullptr;
}

// The texts of one configuration, each in UTF-8 and owned by the record; the first failure is kept.
class Texts {
public:
    Texts(_KV_CALL_CTX_ *ctx, const char *provider) : ctx_(ctx), provider_(provider != nullptr ? provider : "") {}
    DWORD error() const { return error_; }

    char *Message(DWORD number) {
        if (error_ != 0) return nullptr;
        char *text = kcar_get_export_utf8_string(ctx_, number);
        if (text == nullptr) error_ = NTE_PROVIDER_DLL_FAIL;
        return text;
    }
    // A header: the message filled with the provider name and the password term.
    char *Header(DWORD number, const char *term) {
        char *text = Message(number);
        if (text != nullptr && include_strings_to_string(ctx_, &text, provider_, term != nullptr ? term : "") != 0) {
            rFreeMemory(ctx_, text, KV_POOL_DATA);
            text = nullptr;
            error_ = NTE_NO_MEMORY;
        }
        return text;
    }
    // A name or term of the engine's code page in UTF-8; none stays none.
    char *Local(const char *value) {
        if (error_ != 0 || value == nullptr) return nullptr;
        char *text = nullptr;
        if (pcallctx_2utf8cpy(ctx_, &text, value) == nullptr) error_ = NTE_NO_MEMORY;
        return text;
    }

private:
    _KV_CALL_CTX_ *ctx_;
    const char *provider_;
    DWORD error_ = 0;
};

char *&TextField(CRYPTOAPI_PASSWORD_FKC_WND_CONFIG *record, int index) {
    char **fields[] = {&record->title,          &record->header_ask,        &record->header_change,
                       &record->header_unblock, &record->header_ask_change, &record->phrase,
                       &record->text_2090,      &record->reader_term,       &record->reader_name,
                       &record->carrier_term,   &record->carrier_name,      &record->container_term,
                       &record->container_name, &record->main_term,         &record->text_2079,
                       &record->unblock_term};
    return *fields[index];
}
constexpr int kTextFields = 16;

void Rows(CRYPTOAPI_PASSWORD_FKC_WND_CONFIG *record, Texts &texts, int first, DWORD type, bool asked) {
    const DWORD method = AuthMethodOf(type);
    const auto row = [&](int number, DWORD message) {
        record->rows[number - 1].shown = 1;
        record->rows[number - 1].label = texts.Message(message);
    };
    row(first, 2119);
    if (asked && type != (KCAR_AUTH_KIND_CONTAINER | KCAR_AUTH_METHOD_ENGINE)) row(first + 1, 2120);
    if (method == 2 || method == 3) row(first + 2, 2121);
    if (method == 3) {
        row(first + 3, 2122);
        row(first + 4, 2123);
    }
}

uint16_t Length16(DWORD value) { return static_cast<uint16_t>(value > 0xFFFF ? 0xFFFF : value); }

// Runs one window callback: its own call context with its scratch area, the dialog's handle put in place of the
// application's for any window opened meanwhile, and all of it undone afterwards.
class WindowCallback {
public:
    WindowCallback(PWDFKC_CONTEXT *context, uint64_t window) : context_(context) {
        rInitCallCtx(&ctx_, context->provider);
        arena_ = new zt::provider::ScopedScratchArena(&ctx_);
        container_ = context->state != nullptr ? context->state->container : nullptr;
        if (container_ != nullptr && container_->description != nullptr) {
            savedReturn_ = container_->description->FuncReturnhWnd;
            container_->description->FuncReturnhWnd = get_saved_hwnd;
        }
        savedWindow = reinterpret_cast<HANDLE>(window);
    }
    ~WindowCallback() {
        if (container_ != nullptr && container_->description != nullptr)
            container_->description->FuncReturnhWnd = savedReturn_;
        savedWindow = nullptr;
        delete arena_;
    }
    WindowCallback(const WindowCallback &) = delete;
    WindowCallback &operator=(const WindowCallback &) = delete;

    _KV_CALL_CTX_ *ctx() { return &ctx_; }
    _CRYPT_CONTAINER_ *container() const { return container_; }
    DWORD Result(BOOL ok) { return ok ? 0 : zt::carrier::LastErrorOr(&ctx_, NTE_FAIL); }

private:
    PWDFKC_CONTEXT *context_;
    _KV_CALL_CTX_ ctx_{};
    zt::provider::ScopedScratchArena *arena_ = nullptr;
    _CRYPT_CONTAINER_ *container_ = nullptr;
    CRYPT_RETURN_HWND savedReturn_ = nullptr;
};

// The window state's lock for one operation, with the reader released when it ends.
class StateLock {
public:
    explicit StateLock(kcar_window_state *state) : state_(state) { pthread_mutex_lock(&state_->lock); }
    ~StateLock() {
        if (state_->params != nullptr) car_release_reader(state_->params);
        pthread_mutex_unlock(&state_->lock);
    }
    StateLock(const StateLock &) = delete;
    StateLock &operator=(const StateLock &) = delete;

private:
    kcar_window_state *state_;
};

// What both answers need: the window still open and the answer's kind one the container has.
bool Answerable(const kcar_window_state *state, const window_answer *answer) {
    const current_params *params = state->params;
    return answer != nullptr && params != nullptr && (params->state_flags & STATE_WINDOW_OPEN) != 0 &&
           Present(params, answer->type);
}

// A window request's result as the caller sees it.
DWORD FromWindow(DWORD rc) { return rc == kInvalidState ? SCARD_W_SECURITY_VIOLATION : rc; }

// The PIN record a window's callback hands to the PIN calls.
KvCPinRecord WindowRecord(BYTE subtype, PWDFKC_CONTEXT *context, const window_answer *answer) {
    KvCPinRecord record{};
    record.kind = KVC_PIN_WINDOW;
    record.u.window.subtype = subtype;
    record.u.window.context = context;
    record.u.window.answer = answer;
    return record;
}

}  // namespace

void get_saved_hwnd(HANDLE *window) {
    if (window != nullptr) *window = savedWindow;
}

// ---- The configuration ---------------------------------------------------------------------------------------------

void destroy_window_info(_KV_CALL_CTX_ *ctx, CRYPTOAPI_PASSWORD_FKC_WND_CONFIG *record) {
    if (record == nullptr) return;
    for (int i = 0; i < kTextFields; ++i) rFreeMemory(ctx, TextField(record, i), KV_POOL_DATA);
    for (KV_PASSWORD_ROW &row : record->rows) rFreeMemory(ctx, const_cast<char *>(row.label), KV_POOL_DATA);
    rFreeMemory(ctx, record, KV_POOL_DATA);
}

DWORD create_window_info(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD mode,
                         const auth_param *asked, const auth_param *unblocking, DWORD permission,
                         CRYPTOAPI_PASSWORD_FKC_WND_CONFIG **out) {
    if (params == nullptr || asked == nullptr || out == nullptr || params->names == nullptr ||
        params->names->reader_name == nullptr)
        return ERROR_INVALID_PARAMETER;
    *out = nullptr;
    const DWORD type = asked->auth_type;
    const DWORD kind = AuthKindOf(type);
    if ((AuthMethodOf(type) == KCAR_AUTH_METHOD_ENGINE || AuthMethodOf(type) == KCAR_AUTH_METHOD_CARRIER_LOGIN) &&
        type != (KCAR_AUTH_KIND_CONTAINER | KCAR_AUTH_METHOD_ENGINE))
        return ERROR_INVALID_PARAMETER;
    auto *record = static_cast<CRYPTOAPI_PASSWORD_FKC_WND_CONFIG *>(
        rAllocMemory(ctx, sizeof(CRYPTOAPI_PASSWORD_FKC_WND_CONFIG), KV_POOL_DATA));
    if (record == nullptr) return NTE_NO_MEMORY;
    std::memset(record, 0, sizeof *record);
    support::UndoUnlessKept destroyRecord([&] { destroy_window_info(ctx, record); });
    const bool software = zt::carrier::SoftwarePasswordAuth(params);
    const bool isMain = kind == MainAuthKind(params);
    const DWORD unblockType = unblocking != nullptr ? unblocking->auth_type : 0;
    const char *provider =
        container != nullptr && container->description != nullptr ? container->description->pszProvName : nullptr;
    Texts texts(ctx, provider);
    support_wnd_language_update();
    record->code_page = 65001;
    record->mode = mode;
    if (get_full_title(ctx, 2100, &record->title) != 0) return NTE_PROVIDER_DLL_FAIL;
    record->header_ask = texts.Header(kind == KCAR_AUTH_KIND_CONTAINER ? 2102 : 2101, asked->term);
    record->header_change =
        texts.Header(kind == KCAR_AUTH_KIND_CONTAINER ? (software ? 2104 : 2105) : 2103, asked->term);
    if (unblocking != nullptr) {
        DWORD message = 2106;
        if ((params->auth_flags & kResetThroughUnblocking) != 0 && (mode == 2 || mode == 3) && isMain)
            message = 2163;
        else if (mode == 3)
            message = kind == KCAR_AUTH_KIND_CONTAINER ? 2108 : 2107;
        record->header_unblock = texts.Header(message, unblocking->term);
    }
    record->header_ask_change = texts.Header(software ? 2109 : 2110, asked->term);
    if (AuthMethodOf(type) == KCAR_AUTH_METHOD_CARRIER_PASSWORD) record->phrase = texts.Local(asked->u.password.phrase);
    record->text_2090 = texts.Message(2090);
    record->reader_term = texts.Message(2117);
    record->reader_name = texts.Local(params->names->reader_name);
    record->carrier_term = texts.Message(2112);
    record->unique_known = params->names->media_unique != nullptr ? 1 : 0;
    record->carrier_name =
        params->names->media_unique != nullptr ? texts.Local(params->names->media_unique) : texts.Message(2114);
    if (kind == KCAR_AUTH_KIND_CONTAINER) {
        record->container_term = texts.Message(2092);
        record->container_name = texts.Local(params->names->container_name);
    }
    record->main_type = type;
    record->main_term = texts.Local(asked->term);
    record->text_2079 = texts.Message(2079);
    record->main_min_length = Length16(asked->min_length);
    record->main_max_length = Length16(asked->max_length);
    if (unblocking != nullptr) {
        record->unblock_type = unblockType;
        record->unblock_term = texts.Local(unblocking->term);
        record->unblock_min_length = Length16(unblocking->min_length);
        record->unblock_max_length = Length16(unblocking->max_length);
    }
    Rows(record, texts, 1, type, true);
    if (unblocking != nullptr) Rows(record, texts, 9, unblockType, false);
    if (texts.error() != 0) return texts.error();

    if (isMain) {
        const bool fkc = (params->universal_flags & UNIVERSAL_FKC) != 0;
        BYTE keep = 0x01;
        if (fkc) {
            DWORD always = 0;
            support_registry_get_bool(kAlwaysAskSetting, &always);
            if (params->disable_cache_passwords == 0) keep |= 0x02;
            if (always != 0 || params->disable_cache_passwords != 0) keep |= 0x04;
        }
        record->keep_login_box = keep;
        const bool keepForced = (keep & 0x04) != 0 && (keep & 0x02) == 0;
        record->save_box = static_cast<BYTE>(0x01 | (params->disable_saved_passwords == 0 && !keepForced ? 0x02 : 0));
    }
    const bool offered = unblocking != nullptr;
    if (mode == 4)
        record->mode_flags = static_cast<BYTE>(0x01 | (offered ? 0x02 : 0));
    else if (mode == 3)
        record->mode_flags = 0x02;
    else
        record->mode_flags = static_cast<BYTE>((offered ? 0x02 : 0) | (permission != 0 ? 0x01 : 0));

    window_auth_info info{};
    if (mode != 4 && offered) {
        if (const DWORD rc = get_unblocking_auth_info(ctx, container, params, unblockType, &info); rc != 0) return rc;
    }
    if (const DWORD rc = get_main_auth_info(ctx, container, params, type, unblockType, &info); rc != 0) {
        if (rc != SCARD_E_READ_ONLY_CARD) return rc;
        info.state |= KV_AUTH_MUST_ENTER;
    }
    if ((info.state & KV_AUTH_BLOCKED) != 0 && (mode == 1 || mode == 2)) {
        if (!offered) return SCARD_W_CHV_BLOCKED;
        mode = 3;
    }
    if ((info.state & KV_AUTH_UNBLOCK_BLOCKED) != 0 && mode == 3) return SCARD_W_CHV_BLOCKED;
    if (mode == 2) {
        if ((params->auth_flags & kResetThroughUnblocking) != 0 && isMain) {
            if (!offered) return SCARD_W_CARD_NOT_AUTHENTICATED;
            if ((info.state & KV_AUTH_UNBLOCK_MUST_ENTER) != 0) mode = 3;
        } else if ((info.state & KV_AUTH_MUST_ENTER) != 0) {
            if ((record->mode_flags & 0x01) == 0) return SCARD_W_CARD_NOT_AUTHENTICATED;
            mode = 4;
        }
    }
    record->mode = mode;
    record->window_handle = reinterpret_cast<uint64_t>(zt::carrier::ParentWindowOf(container));
    destroyRecord.Keep();
    *out = record;
    return 0;
}

// ---- The authentication information shown ------------------------------------------------------------------------

DWORD get_main_auth_info(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD type,
                         DWORD unblockType, window_auth_info *info) {
    if (params == nullptr || info == nullptr) return ERROR_INVALID_PARAMETER;
    bool askState = true;
    switch (AuthMethodOf(type)) {
    case 0:
        if (AuthKindOf(type) != KCAR_AUTH_KIND_CONTAINER) return ERROR_INVALID_PARAMETER;
        info->tries_left = params->password_retry_left > 0 ? static_cast<DWORD>(params->password_retry_left) : 0;
        info->tries_max = 10;
        if (info->tries_left == 0) info->state |= KV_AUTH_BLOCKED;
        if ((params->auth_state & 0x08) != 0 && (params->state_flags & STATE_HAS_KEYS) != 0 &&
            params->keys[0].key.private_key == nullptr)
            info->state |= KV_AUTH_MUST_ENTER;
        askState = false;
        break;
    case 1:
        return ERROR_INVALID_PARAMETER;
    case 2:
        info->tries_max = 10;
        info->tries_left = ParamOf(params, AuthKindOf(type)).u.password.tries_left;
        break;
    case 3: {
        DWORD counters[3] = {};
        if (const DWORD rc = car_get_sespake_counters(ctx, container, params, type, counters); rc != 0) return rc;
        if (counters[0] == 0 || counters[1] == 0) return SCARD_W_CHV_BLOCKED;
        info->sespake_first = counters[0];
        info->sespake_second = counters[1];
        info->sespake_third = counters[2];
        DWORD least = 10;
        for (DWORD counter : counters) least = counter < least ? counter : least;
        info->tries_left = info->tries_max = least;
        if (least == 0) info->state |= KV_AUTH_BLOCKED;
        break;
    }
    default:
        askState = false;
        break;
    }
    if (askState) {
        const DWORD rc = car_get_auth_state(ctx, container, params, type);
        if (rc == ERROR_FILE_NOT_FOUND || rc == NTE_NOT_SUPPORTED) {
            info->state |= KV_AUTH_MUST_ENTER;
        } else if (rc == SCARD_E_READ_ONLY_CARD) {
            info->state |= KV_AUTH_READ_ONLY;
        } else if (LoginRequest(rc)) {
            if (unblockType != 0 && RequestKind(rc) == AuthKindOf(unblockType))
                info->state |= KV_AUTH_BLOCKED;
            else if (RequestKind(rc) == AuthKindOf(type))
                info->state |= KV_AUTH_MUST_ENTER;
            else
                return kInvalidState;
        } else if (rc != 0) {
            return rc;
        }
    }
    if ((info->state & (KV_AUTH_MUST_ENTER | KV_AUTH_BLOCKED)) == KV_AUTH_MUST_ENTER &&
        AutoAuth(ctx, container, params, type) == 0)
        info->state &= ~KV_AUTH_MUST_ENTER;
    return 0;
}

DWORD get_unblocking_auth_info(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD type,
                               window_auth_info *info) {
    if (params == nullptr || info == nullptr) return ERROR_INVALID_PARAMETER;
    if (AuthKindOf(type) == KCAR_AUTH_KIND_CONTAINER || AuthMethodOf(type) == KCAR_AUTH_METHOD_ENGINE ||
        AuthMethodOf(type) == KCAR_AUTH_METHOD_CARRIER_LOGIN)
        return ERROR_INVALID_PARAMETER;
    DWORD left = 3;
    if (AuthMethodOf(type) == KCAR_AUTH_METHOD_CARRIER_PASSWORD) {
        left = ParamOf(params, AuthKindOf(type)).u.password.tries_left;
    } else if (AuthMethodOf(type) == KCAR_AUTH_METHOD_SESPAKE) {
        DWORD counters[3] = {};
        if (const DWORD rc = car_get_sespake_counters(ctx, container, params, type, counters); rc != 0) return rc;
        info->unblock_sespake_first = counters[0];
        info->unblock_sespake_second = counters[1];
        info->unblock_sespake_third = counters[2];
        left = counters[0];
        for (DWORD counter : counters) left = counter < left ? counter : left;
    }
    info->unblock_tries_left = left;
    const DWORD rc = car_get_auth_state(ctx, container, params, type);
    if (rc == SCARD_W_CHV_BLOCKED)
        info->state |= KV_AUTH_UNBLOCK_BLOCKED;
    else if (rc == SCARD_W_CARD_NOT_AUTHENTICATED || (LoginRequest(rc) && RequestKind(rc) == AuthKindOf(type)))
        info->state |= KV_AUTH_UNBLOCK_MUST_ENTER;
    else if (rc != 0 && rc != NTE_NOT_SUPPORTED)
        return kInvalidState;
    if (left == 0) info->state |= KV_AUTH_UNBLOCK_BLOCKED;
    return 0;
}

// ---- The window and its context ----------------------------------------------------------------------------------

DWORD create_window_context(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD mainType,
                            DWORD unblockType, DWORD mode, PWDFKC_CONTEXT **out) {
    if (out == nullptr) return ERROR_INVALID_PARAMETER;
    *out = nullptr;
    auto *context = static_cast<PWDFKC_CONTEXT *>(rAllocMemory(ctx, sizeof(PWDFKC_CONTEXT), KV_POOL_DATA));
    auto *state = static_cast<kcar_window_state *>(rAllocMemory(ctx, sizeof(kcar_window_state), KV_POOL_DATA));
    if (context == nullptr || state == nullptr) {
        rFreeMemory(ctx, context, KV_POOL_DATA);
        rFreeMemory(ctx, state, KV_POOL_DATA);
        return NTE_NO_MEMORY;
    }
    std::memset(state, 0, sizeof *state);
    if (pthread_mutex_init(&state->lock, nullptr) != 0) {
        rFreeMemory(ctx, context, KV_POOL_DATA);
        rFreeMemory(ctx, state, KV_POOL_DATA);
        return NTE_FAIL;
    }
    state->container = container;
    state->params = params;
    state->mode = mode;
    state->main_type = mainType;
    state->unblock_type = unblockType;
    context->provider = ctx->provider;
    context->state = state;
    *out = context;
    return 0;
}

DWORD CallPasswordWindow(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD mode,
                         DWORD asked, DWORD unblocking, DWORD permission) {
    if (params == nullptr || !Present(params, asked)) return ERROR_INVALID_PARAMETER;
    if (Silent(container)) return NTE_SILENT_CONTEXT;
    if ((params->state_flags & STATE_WINDOW_OPEN) != 0) return NTE_INVALID_PARAMETER;
    const bool useUnblocking =
        unblocking != 0 && AuthKindOf(unblocking) != AuthKindOf(asked) && Present(params, unblocking);
    CRYPTOAPI_PASSWORD_FKC_WND_CONFIG *record = nullptr;
    if (const DWORD rc =
            create_window_info(ctx, container, params, mode, &ParamOf(params, AuthKindOf(asked)),
                               useUnblocking ? &ParamOf(params, AuthKindOf(unblocking)) : nullptr, permission, &record);
        rc != 0)
        return rc;
    record->get_auth_info = kvui_callback_get_auth_info;
    record->set_password = kvui_callback_set_password;
    record->set_container = kvui_callback_set_container;
    PWDFKC_CONTEXT *context = nullptr;
    if (const DWORD rc = create_window_context(ctx, container, params, asked, useUnblocking ? unblocking : 0,
                                               record->mode, &context);
        rc != 0) {
        destroy_window_info(ctx, record);
        return rc;
    }
    params->state_flags |= STATE_WINDOW_OPEN;
    car_release_reader(params);
    const DWORD rc = KvQueryPinEx(context, record);
    if (container != nullptr && LinkOf(container) == context->state)
        container->carrierState[KVC_STATE_PASSWORD_WINDOW] = nullptr;
    params->state_flags &= static_cast<uint16_t>(~STATE_WINDOW_OPEN);
    destroy_window_info(ctx, record);
    pthread_mutex_destroy(&context->state->lock);
    rFreeMemory(ctx, context->state, KV_POOL_DATA);
    rFreeMemory(ctx, context, KV_POOL_DATA);
    return rc;
}

// ---- The window requests -------------------------------------------------------------------------------------------

DWORD create_password_wnd(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params) {
    if (params == nullptr) return ERROR_INVALID_PARAMETER;
    const DWORD type = ParamOf(params, KCAR_AUTH_KIND_CONTAINER).auth_type;
    const set_info *set = params->set_info;
    const bool asksPassword = set != nullptr && set->auth_source == 1 && (set->flags & SET_INFO_PASSWORD) != 0;
    if (AuthMethodOf(type) == KCAR_AUTH_METHOD_ENGINE) {
        if ((params->universal_flags & UNIVERSAL_FKC) != 0) return NTE_NOT_SUPPORTED;
        if (!asksPassword) return 0;
    } else if (AuthMethodOf(type) == KCAR_AUTH_METHOD_CARRIER_LOGIN) {
        return 0;
    }
    kcar_password *cached = nullptr;
    GetMyPassword(ctx, container, params, type, &cached);
    if (cached != nullptr) {
        DeletePassword(ctx, cached);
        return 0;
    }
    if (Silent(container) && asksPassword && AuthMethodOf(type) == KCAR_AUTH_METHOD_ENGINE) {
        params->set_info->flags &= static_cast<uint8_t>(~SET_INFO_PASSWORD);
        return 0;
    }
    DWORD mode = 2, offered = 0;
    if (AuthMethodOf(type) != KCAR_AUTH_METHOD_ENGINE && Present(params, KCAR_AUTH_KIND_PIN)) {
        offered = ParamOf(params, KCAR_AUTH_KIND_PIN).auth_type;
        mode = 3;
        kcar_password *kept = nullptr;
        GetMyPassword(ctx, container, params, offered, &kept);
        if (kept != nullptr) {
            DeletePassword(ctx, kept);
            mode = 2;
        } else if (GetDefaultPasswordFromMedia(ctx, container, params, offered) == 0) {
            mode = 2;
        }
    }
    if (Silent(container)) return NTE_SILENT_CONTEXT;
    return FromWindow(CallPasswordWindow(ctx, container, params, mode, type, offered, 0));
}

DWORD check_password_wnd(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD type,
                         DWORD *unblockingOffered) {
    if (params == nullptr) return ERROR_INVALID_PARAMETER;
    if (unblockingOffered != nullptr) *unblockingOffered = 0;
    if (CarrierOnly(params) && AuthKindOf(type) == KCAR_AUTH_KIND_CONTAINER) return SCARD_E_NO_KEY_CONTAINER;
    const DWORD unblockingKind = UnblockingAuthKind(params);
    const DWORD unblocking = unblockingKind != 0 ? ParamOf(params, unblockingKind).auth_type : 0;
    const bool offered = (params->auth_flags & kUnblockByChange) != 0 && unblocking != 0 &&
                         unblocking != ParamOf(params, AuthKindOf(type)).auth_type;
    if (unblockingOffered != nullptr) *unblockingOffered = offered ? 1 : 0;
    const DWORD state = car_get_auth_state(ctx, container, params, type);
    if (state == 0 || state == kFunctionFailed || state == SCARD_W_CANCELLED_BY_USER) return state;
    return FromWindow(CallPasswordWindow(ctx, container, params, 1, type, offered ? unblocking : 0, 0));
}

DWORD change_password_wnd(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD authorising,
                          DWORD type) {
    if (params == nullptr) return ERROR_INVALID_PARAMETER;
    const DWORD unblockingKind = UnblockingAuthKind(params);
    const DWORD usable = unblockingKind != 0 && (params->auth_flags & kUnblockByChange) != 0
                             ? ParamOf(params, unblockingKind).auth_type
                             : 0;
    const bool resetThrough = (params->auth_flags & kResetThroughUnblocking) != 0;
    const DWORD main = MainAuthKind(params);
    DWORD mode = 2, offered = 0;
    if (authorising != 0) {
        if (resetThrough && AuthKindOf(authorising) == main) return NTE_INVALID_PARAMETER;
        if (AuthKindOf(authorising) != AuthKindOf(type)) {
            if (usable == 0 || authorising != usable) return NTE_INVALID_PARAMETER;
            mode = 3;
            offered = usable;
        }
    } else {
        offered = usable;
        if ((params->auth_flags & kChangeChecksOld) != 0)
            mode = zt::carrier::PasswordPosition(params, type) <= 1 ? 4 : 2;
    }
    const DWORD permission = !resetThrough || AuthKindOf(type) != main ? 1 : 0;
    return FromWindow(CallPasswordWindow(ctx, container, params, mode, type, offered, permission));
}

DWORD change_every_password_wnd(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params) {
    if (params == nullptr) return ERROR_INVALID_PARAMETER;
    for (DWORD kind = 0x10; kind <= KCAR_AUTH_KIND_OTHER_2; kind += 0x10) {
        const DWORD type = ParamOf(params, kind).auth_type;
        if (type == 0) continue;
        if (const DWORD rc = change_password_wnd(ctx, container, params, 0, type); rc != 0) return rc;
    }
    return 0;
}

// ---- The callbacks ---------------------------------------------------------------------------------------------

DWORD kvui_callback_get_auth_info(PWDFKC_CONTEXT *context, uint64_t window, BYTE *info) {
    if (context == nullptr || info == nullptr) return NTE_INVALID_PARAMETER;
    std::memset(info, 0, sizeof(window_auth_info));
    WindowCallback call(context, window);
    const KvCPinRecord link = WindowRecord(1, context, nullptr);
    if (!kcar_set_pin(call.ctx(), call.container(), &link, 0)) return call.Result(FALSE);
    DWORD length = sizeof(window_auth_info);
    return call.Result(kcar_pin_info(call.ctx(), call.container(), &length, info));
}

DWORD kvui_callback_set_password(PWDFKC_CONTEXT *context, uint64_t window, const window_answer *answer) {
    if (context == nullptr) return NTE_INVALID_PARAMETER;
    WindowCallback call(context, window);
    const KvCPinRecord record = WindowRecord(3, context, answer);
    return call.Result(kcar_set_pin(call.ctx(), call.container(), &record, 0));
}

DWORD kvui_callback_set_container(PWDFKC_CONTEXT *context, uint64_t window, const window_answer *answer) {
    if (context == nullptr) return NTE_INVALID_PARAMETER;
    WindowCallback call(context, window);
    const KvCPinRecord record = WindowRecord(3, context, answer);
    return call.Result(kcar_change_pin(call.ctx(), call.container(), &record, 0));
}

// ---- The window operations of the PIN records --------------------------------------------------------------------

DWORD wnd_set_container_info(_CRYPT_CONTAINER_ *container, DWORD subtype, kcar_window_state *state) {
    if (container == nullptr) return ERROR_INVALID_PARAMETER;
    if ((subtype & 0x01) != 0)
        container->carrierState[KVC_STATE_PASSWORD_WINDOW] = state;
    else if (subtype == 0)
        container->carrierState[KVC_STATE_PASSWORD_WINDOW] = nullptr;
    return 0;
}

DWORD wnd_get_auth_info(_KV_CALL_CTX_ *ctx, kcar_window_state *state, window_auth_info *info) {
    if (state == nullptr) return NTE_BAD_UID;
    if (info == nullptr) return ERROR_INVALID_PARAMETER;
    StateLock lock(state);
    current_params *params = state->params;
    if (params == nullptr || (params->state_flags & STATE_WINDOW_OPEN) == 0 || !Present(params, state->main_type) ||
        (state->unblock_type != 0 && !Present(params, state->unblock_type)))
        return ERROR_INVALID_PARAMETER;
    info->state = 0;
    DWORD rc = 0;
    if (state->unblock_type != 0 && AuthKindOf(state->unblock_type) != AuthKindOf(state->main_type))
        rc = get_unblocking_auth_info(ctx, state->container, params, state->unblock_type, info);
    if (rc == 0) rc = get_main_auth_info(ctx, state->container, params, state->main_type, state->unblock_type, info);
    return rc == SCARD_W_CHV_BLOCKED || rc == SCARD_W_CARD_NOT_AUTHENTICATED ? kInvalidState : rc;
}

DWORD GetPasswordFromWindow(_KV_CALL_CTX_ *ctx, current_params *params, const char *text, DWORD type, BOOL filter,
                            kcar_password **password) {
    if (text == nullptr || password == nullptr || params == nullptr) return NTE_NO_MEMORY;
    char local[kMaxPassword * 2 + 2] = {};
    wchar_t wide[kMaxPassword + 2] = {};
    const zt::WipeOnExit wipeLocal(local), wipeWide(wide);
    const char *taken = text;
    if (!zt::carrier::Utf8Locale()) {
        if (MultiByteToWideChar(CP_UTF8, 0, text, -1, wide, static_cast<int>(std::size(wide))) <= 0 ||
            WideCharToMultiByte(CP_ACP, 0, wide, -1, local, sizeof local, nullptr, nullptr) <= 0)
            return SCARD_E_INVALID_CHV;
        taken = local;
    }
    if (filter != FALSE) {
        if (const DWORD rc = password_filter(taken); rc != 0) return rc;
    }
    return CreateNewPassword(ctx, params, type, taken, password);
}

DWORD wnd_set_password(_KV_CALL_CTX_ *ctx, kcar_window_state *state, const window_answer *answer) {
    if (state == nullptr) return NTE_BAD_UID;
    StateLock lock(state);
    if (!Answerable(state, answer)) return ERROR_INVALID_PARAMETER;
    current_params *params = state->params;
    _CRYPT_CONTAINER_ *container = state->container;
    const DWORD kind = AuthKindOf(answer->type);
    const DWORD type = ParamOf(params, kind).auth_type;
    kcar_password *record = nullptr;
    DWORD rc = answer->text != nullptr && answer->length != 0
                   ? GetPasswordFromWindow(ctx, params, answer->text, type, FALSE, &record)
                   : CreateNewPassword(ctx, params, type, "", &record);
    if (rc != 0) return rc;
    const bool keepAsking = (answer->options & 0x01) != 0;
    const bool save = (answer->options & 0x02) != 0;
    support_registry_put_bool(kAlwaysAskSetting, keepAsking ? 1 : 0);
    rc = ShowPassword(ctx, container, params, record, save ? 7 : 3);
    if (rc == 0) {
        params->reader_state = static_cast<uint8_t>(keepAsking ? params->reader_state | READER_LOGOUT_AFTER_FKC
                                                               : params->reader_state & ~READER_LOGOUT_AFTER_FKC);
        if (kind == AuthKindOf(state->main_type)) rc = perform_post_action(ctx, container, params);
        if (rc == 0 && !save && kind == MainAuthKind(params)) car_passwd_default_clear(ctx, container, params);
    }
    if (LoginRequest(rc))
        rc = kind == AuthKindOf(state->main_type) && state->unblock_type != 0 &&
                     RequestKind(rc) == AuthKindOf(state->unblock_type)
                 ? SCARD_W_CHV_BLOCKED
                 : kInvalidState;
    DeletePassword(ctx, record);
    return rc;
}

namespace {

// The old-password block of an answer: none, or the authorising kind's record.
DWORD OldPassword(_KV_CALL_CTX_ *ctx, current_params *params, const window_answer *answer, DWORD *authorising,
                  kcar_password **old) {
    *authorising = 0;
    *old = nullptr;
    if (answer->old_length == 0 && answer->old_block == nullptr) return 0;
    const BYTE *block = answer->old_block;
    const DWORD length = answer->old_length;
    if (block == nullptr || length <= 4 || block[length - 1] != 0) return ERROR_INVALID_PARAMETER;
    for (DWORD i = 4; i + 1 < length; ++i)
        if (block[i] == 0) return ERROR_INVALID_PARAMETER;
    const DWORD kind = block[0];
    if (kind < KCAR_AUTH_KIND_UNBLOCKING) return 0;
    if (kind >= 0x60 || !Present(params, kind)) return ERROR_INVALID_PARAMETER;
    *authorising = ParamOf(params, kind & 0xF0).auth_type;
    return GetPasswordFromWindow(ctx, params, reinterpret_cast<const char *>(block + 4), *authorising, FALSE, old);
}

// A new software container password: handed to the pending key set, or written at once with a key set of its own.
DWORD SetSoftwarePassword(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params,
                          const window_answer *answer, DWORD authorising, const kcar_password *old) {
    const bool pending = params->set_info != nullptr;
    if (!pending) {
        if (!load_exportable_container(ctx, container, params, nullptr)) return zt::carrier::LastErrorOr(ctx, NTE_FAIL);
        if (const DWORD rc = MakeSameSetInfo(ctx, container, params, params->header_version, TRUE); rc != 0) {
            clear_unmasked_keys_info(ctx, params);
            return rc;
        }
    }
    const auto release = [&](DWORD rc) {
        if (!pending) {
            DeleteSetInfo(ctx, params);
            clear_unmasked_keys_info(ctx, params);
        }
        return rc;
    };
    if (old != nullptr) {
        if (const DWORD rc = DoSoftwareAuthentication(ctx, container, params, authorising, old); rc != 0)
            return release(rc);
    }
    kcar_password *record = nullptr;
    set_info *set = params->set_info;
    if (answer->text != nullptr && answer->length > 1) {
        if (const DWORD rc = GetPasswordFromWindow(ctx, params, answer->text,
                                                   ParamOf(params, KCAR_AUTH_KIND_CONTAINER).auth_type, TRUE, &record);
            rc != 0)
            return release(rc);
        set->flags |= SET_INFO_PASSWORD;
    } else {
        set->flags &= static_cast<uint8_t>(~SET_INFO_PASSWORD);
    }
    params->password_mac_valid = 0;
    set->auth_source = 1;
    if (pending) {
        DeletePassword(ctx, set->new_password);
        set->new_password = record;
        return 0;
    }
    const DWORD rc = SetSoftwarePasswordWithSetContainer(ctx, container, params, record);
    DeletePassword(ctx, record);
    return release(rc);
}

}  // namespace

DWORD wnd_set_container(_KV_CALL_CTX_ *ctx, kcar_window_state *state, const window_answer *answer) {
    if (state == nullptr) return NTE_BAD_UID;
    StateLock lock(state);
    if (!Answerable(state, answer)) return ERROR_INVALID_PARAMETER;
    current_params *params = state->params;
    _CRYPT_CONTAINER_ *container = state->container;
    DWORD authorising = 0;
    kcar_password *old = nullptr;
    if (const DWORD rc = OldPassword(ctx, params, answer, &authorising, &old); rc != 0) return rc;
    const DWORD kind = AuthKindOf(answer->type);
    const DWORD type = ParamOf(params, kind).auth_type;
    const DWORD method = AuthMethodOf(type);
    DWORD rc = 0;
    if (method == KCAR_AUTH_METHOD_CARRIER_LOGIN ||
        (method == KCAR_AUTH_METHOD_ENGINE && kind != KCAR_AUTH_KIND_CONTAINER)) {
        rc = ERROR_INVALID_PARAMETER;
    } else if (method == 2 || method == 3) {
        kcar_password *record = nullptr;
        rc = answer->text != nullptr && answer->length > 1
                 ? GetPasswordFromWindow(ctx, params, answer->text, type, TRUE, &record)
                 : CreateNewPassword(ctx, params, type, "", &record);
        if (rc == 0) rc = ChangeAuthenthification(ctx, container, params, authorising, old, record);
        DeletePassword(ctx, record);
        if (LoginRequest(rc)) {
            if (RequestKind(rc) == AuthKindOf(state->main_type))
                rc = SCARD_W_CARD_NOT_AUTHENTICATED;
            else if (state->unblock_type != 0 && RequestKind(rc) == AuthKindOf(state->unblock_type))
                rc = SCARD_W_CHV_BLOCKED;
            else
                rc = kInvalidState;
        }
    } else {
        rc = SetSoftwarePassword(ctx, container, params, answer, authorising, old);
    }
    DeletePassword(ctx, old);
    return rc;
}

BOOL kcar_window_pin_set(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, DWORD subtype, PWDFKC_CONTEXT *context,
                         const window_answer *answer) {
    DWORD rc = 0;
    if (subtype == 3 || subtype == 2) {
        kcar_window_state *state = subtype == 3 ? (context != nullptr ? context->state : nullptr) : LinkOf(container);
        rc = state == nullptr ? static_cast<DWORD>(NTE_BAD_UID) : wnd_set_password(ctx, state, answer);
    } else if (subtype <= 1) {
        rc = wnd_set_container_info(container, subtype, context != nullptr ? context->state : nullptr);
    }
    return rc == 0 ? TRUE : KVC_REFUSE(ctx, rc);
}

BOOL kcar_window_pin_change(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, DWORD subtype, PWDFKC_CONTEXT *context,
                            const window_answer *answer) {
    if (subtype != 2 && subtype != 3) return TRUE;
    kcar_window_state *state = subtype == 3 ? (context != nullptr ? context->state : nullptr) : LinkOf(container);
    const DWORD rc = state == nullptr ? static_cast<DWORD>(NTE_BAD_UID) : wnd_set_container(ctx, state, answer);
    return rc == 0 ? TRUE : KVC_REFUSE(ctx, rc);
}

DWORD kcar_pin_window(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, const KvCPinRecord *record, BOOL forChange) {
    if (record == nullptr) return NTE_BAD_KEY_STATE;
    const auto &window = record->u.window;
    const BOOL done = forChange ? kcar_window_pin_change(ctx, container, window.subtype, window.context, window.answer)
                                : kcar_window_pin_set(ctx, container, window.subtype, window.context, window.answer);
    return done ? 0 : zt::carrier::LastErrorOr(ctx, NTE_FAIL);
}

// ---- The PIN information ---------------------------------------------------------------------------------------

namespace {

DWORD PinInfoOfContainer(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD *length,
                         BYTE *buffer) {
    if (CarrierOnly(params)) return SCARD_E_NO_KEY_CONTAINER;
    if ((params->state_flags & STATE_NEW) == 0 && !synchronize_container_info(ctx, container, params))
        return zt::carrier::LastErrorOr(ctx, NTE_FAIL);
    BYTE out[16 + 4096] = {};
    DWORD size = 16;
    if (params->auth_source == 2) {
        if (params->enc_container_name == nullptr) return NTE_BAD_FLAGS;
        const size_t name = strnlen(params->enc_container_name, 4096);
        if (name >= 4096) return NTE_BAD_FLAGS;
        out[0] = 1;
        std::memcpy(out + 4, params->enc_container_name, name);
        size = static_cast<DWORD>(name + 16);
    } else if (params->auth_source == 3) {
        // A split still to be written is described by the parts being created.
        if ((params->state_flags & STATE_NEW) == 0 && params->nk_params != nullptr)
            return nk_info(params->nk_params, length, buffer);
        auth_params_nk *made = nullptr;
        if (const DWORD rc = kv_make_auth_params_nk(ctx, params->parts, &made); rc != 0) return rc;
        const DWORD rc = nk_info(made, length, buffer);
        free_auth_params_nk(ctx, made);
        return rc;
    } else {
        const DWORD main = MainAuthKind(params);
        const auth_param &param = ParamOf(params, main);
        BYTE state = 0;
        if (zt::carrier::SoftwarePasswordAuth(params)) {
            state = (params->auth_state & 0x08) == 0 ? 5 : 0;
        } else if (main == KCAR_AUTH_KIND_PIN) {
            DWORD isDefault = 0;
            if (car_is_default_password(ctx, container, params, KCAR_AUTH_KIND_PIN, &isDefault) == 0 && isDefault != 0)
                state = 5;
        }
        out[0] = state;
        const DWORD words[3] = {param.min_length, param.max_length, param.auth_type};
        for (int w = 0; w < 3; ++w)
            for (int i = 0; i < 4; ++i) out[4 + 4 * w + i] = static_cast<BYTE>(words[w] >> (8 * i));
    }
    if (buffer == nullptr) {
        *length = size;
        return 0;
    }
    if (*length < size) {
        *length = size;
        return ERROR_MORE_DATA;
    }
    std::memcpy(buffer, out, size);
    *length = size;
    return 0;
}

}  // namespace

BOOL kcar_pin_info(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, DWORD *length, BYTE *buffer) {
    if (length == nullptr) return KVC_REFUSE(ctx, ERROR_INVALID_PARAMETER);
    if (kcar_window_state *state = LinkOf(container); state != nullptr) {
        const DWORD needed = sizeof(window_auth_info);
        if (buffer == nullptr) {
            *length = needed;
            return TRUE;
        }
        if (*length < needed) {
            *length = needed;
            return KVC_REFUSE(ctx, ERROR_MORE_DATA);
        }
        *length = needed;
        const DWORD rc = wnd_get_auth_info(ctx, state, reinterpret_cast<window_auth_info *>(buffer));
        return rc == 0 ? TRUE : KVC_REFUSE(ctx, rc);
    }
    current_params *params = container != nullptr ? static_cast<current_params *>(container->carrier) : nullptr;
    if (params == nullptr || params->carrier_mutex == nullptr) return KVC_REFUSE(ctx, NTE_BAD_FLAGS);
    if (const DWORD rc = ubi_mutex_lock(params->carrier_mutex); rc != 0) return KVC_REFUSE(ctx, rc);
    const DWORD rc = PinInfoOfContainer(ctx, container, params, length, buffer);
    car_release_reader(params);
    ubi_mutex_unlock(params->carrier_mutex);
    return rc == 0 ? TRUE : KVC_REFUSE(ctx, rc);
}
