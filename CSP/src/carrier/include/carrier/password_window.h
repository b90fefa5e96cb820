// The password window: its configuration and context, the callbacks it calls back and the answers it gives.
#pragma once

#include <pthread.h>
#include <stdint.h>

#include <winapi/crypt.h>

#include "carrier/open_container.h"
#include "provider/callctx.h"
#include "provider/container_record.h"

/* A PIN record of kind 8: the password window's own call (set, or change when forChange). */
DWORD kcar_pin_window(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, const struct KvCPinRecord *record,
                      BOOL forChange);

DWORD CallPasswordWindow(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD mode,
                         DWORD asked, DWORD unblocking, DWORD permission);
DWORD create_password_wnd(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params);
DWORD check_password_wnd(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD type,
                         DWORD *unblockingOffered);
DWORD change_password_wnd(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD authorising,
                          DWORD type);
DWORD change_every_password_wnd(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params);

/* One password window: the container it asks for, the mode and kinds, and the lock of its callbacks. */
struct kcar_window_state {
    _CRYPT_CONTAINER_ *container;
    current_params *params;
    DWORD mode;
    DWORD main_type;
    DWORD unblock_type;
    pthread_mutex_t lock;
};
/* The window context handed to the user interface and back to every callback. */
struct PWDFKC_CONTEXT {
    void *provider;
    kcar_window_state *state;
};

DWORD create_window_info(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD mode,
                         const auth_param *asked, const auth_param *unblocking, DWORD permission,
                         struct CRYPTOAPI_PASSWORD_FKC_WND_CONFIG **record);
void destroy_window_info(_KV_CALL_CTX_ *ctx, struct CRYPTOAPI_PASSWORD_FKC_WND_CONFIG *record);
DWORD create_window_context(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD mainType,
                            DWORD unblockType, DWORD mode, struct PWDFKC_CONTEXT **context);
DWORD get_main_auth_info(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD type,
                         DWORD unblockType, struct window_auth_info *info);
DWORD get_unblocking_auth_info(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, current_params *params, DWORD type,
                               struct window_auth_info *info);
DWORD GetPasswordFromWindow(_KV_CALL_CTX_ *ctx, current_params *params, const char *text, DWORD type, BOOL filter,
                            kcar_password **password);
DWORD kvui_callback_get_auth_info(struct PWDFKC_CONTEXT *context, uint64_t window, BYTE *info);
DWORD kvui_callback_set_password(struct PWDFKC_CONTEXT *context, uint64_t window, const struct window_answer *answer);
DWORD kvui_callback_set_container(struct PWDFKC_CONTEXT *context, uint64_t window, const struct window_answer *answer);
/* The window handle of the dialog whose callback runs on this thread. */
void get_saved_hwnd(HANDLE *window);
/* subtype bit 0x01 links the window to the container, 0 unlinks it; others change nothing. */
DWORD wnd_set_container_info(_CRYPT_CONTAINER_ *container, DWORD subtype, kcar_window_state *state);
DWORD wnd_set_password(_KV_CALL_CTX_ *ctx, kcar_window_state *state, const struct window_answer *answer);
DWORD wnd_set_container(_KV_CALL_CTX_ *ctx, kcar_window_state *state, const struct window_answer *answer);
DWORD wnd_get_auth_info(_KV_CALL_CTX_ *ctx, kcar_window_state *state, struct window_auth_info *info);
/* The window calls of the PIN records of type 8 (subtype 0..3, the record's window context, its answer): the
   set-PIN and change-PIN entry points route them here. */
BOOL kcar_window_pin_set(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, DWORD subtype,
                         struct PWDFKC_CONTEXT *context, const struct window_answer *answer);
BOOL kcar_window_pin_change(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, DWORD subtype,
                            struct PWDFKC_CONTEXT *context, const struct window_answer *answer);
BOOL kcar_pin_info(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, DWORD *length, BYTE *buffer);
