// The password window context: what a password window keeps while it is open over the carrier layer's
// configuration, the readers of its texts, limits and counters, and the OK button's logic that checks what was
// typed, presents it to the carrier and moves between the window's modes. No screen: the front-ends and the
// engine's own dialog logic build on it.
#pragma once

#include <winapi/export.h>

#include <random/screen.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The window modes: ask the PIN, change it, unblock it (the unblocking PIN, then a new PIN), ask and change. */
#define KV_WINDOW_ASK 1u
#define KV_WINDOW_CHANGE 2u
#define KV_WINDOW_UNBLOCK 3u
#define KV_WINDOW_ASK_CHANGE 4u

/* Bits of the configuration's mode_flags: a change may become ask-and-change when the carrier wants the PIN
   first; the window may switch to unblocking when the PIN is locked. */
#define KV_WINDOW_MAY_ASK_FIRST 0x01u
#define KV_WINDOW_MAY_UNBLOCK 0x02u

/* Results of on_confirmation. */
#define KV_CONFIRM_DONE 0u
#define KV_CONFIRM_WRONG 3u
#define KV_CONFIRM_OLD_SHORT 5u
#define KV_CONFIRM_OLD_LONG 6u
#define KV_CONFIRM_NEW_SHORT 7u
#define KV_CONFIRM_NEW_LONG 8u
#define KV_CONFIRM_MISMATCH 9u
#define KV_CONFIRM_TO_UNBLOCK 10u
#define KV_CONFIRM_MODE_CHANGED 12u
#define KV_CONFIRM_FAILED 13u
#define KV_CONFIRM_BLOCKED 14u
#define KV_CONFIRM_REFUSED 17u

/* The number of rows of the tries-counter table. */
#define KV_WINDOW_COUNTERS 13u

/* The records under the names the window front-ends use. */
typedef window_answer KVUIPasswdParam_;
typedef window_auth_info KVUIAuthInfo_;

typedef struct KVUIFKCWndPasswdContext_ {
    struct PWDFKC_CONTEXT *carrier;
    const CRYPTOAPI_PASSWORD_FKC_WND_CONFIG *config;
    DWORD last_error; /* left by on_confirmation when it answers KV_CONFIRM_FAILED or KV_CONFIRM_BLOCKED */
    DWORD passwd_time;
    DWORD passwd_show_time;
    DWORD passwd_time_copy;
    DWORD passwd_resume_time;
    KVUIAuthInfo_ *auth_info; /* owned */
    DWORD mode;
} KVUIFKCWndPasswdContext_;

/* Zeroes the context, then fills it over the configuration (NTE_INVALID_PARAMETER without a context, carrier
   context, configuration or get-auth-info callback; NTE_NO_MEMORY; else the callback's code). */
ZT_EXPORT DWORD init_window_context(KVUIFKCWndPasswdContext_ *context, struct PWDFKC_CONTEXT *carrier,
                                    const CRYPTOAPI_PASSWORD_FKC_WND_CONFIG *config);
ZT_EXPORT void done_window_context(KVUIFKCWndPasswdContext_ *context);
ZT_EXPORT DWORD update_auth_info(struct PWDFKC_CONTEXT *carrier, const CRYPTOAPI_PASSWORD_FKC_WND_CONFIG *config,
                                 KVUIAuthInfo_ *info);
/* The tries left of the PIN asked (the unblocking PIN in mode 3), read afresh: 0, ERROR_INVALID_PARAMETER or the
   callback's code. */
ZT_EXPORT DWORD get_lowest_counter(KVUIFKCWndPasswdContext_ *context, DWORD *tries);
/* *secure = 1 when the password's entropy per character is at least the minimum; an empty one never is. */
ZT_EXPORT DWORD is_passwd_secure(const char *password, int *secure, double minimum);
/* qsort's order of is_passwd_secure: the characters as signed bytes. */
int TCHAR_COMPARE(const void *left, const void *right);

/* Each text getter answers a copy to free(), or null when the context, its configuration or the text is missing
   or the mode has none. */
ZT_EXPORT char *get_old_password_term(const KVUIFKCWndPasswdContext_ *context);
ZT_EXPORT char *get_new_password_term(const KVUIFKCWndPasswdContext_ *context);
ZT_EXPORT int need_old_password(const KVUIFKCWndPasswdContext_ *context);
ZT_EXPORT int need_new_passwords(const KVUIFKCWndPasswdContext_ *context);
ZT_EXPORT char *get_header_string(const KVUIFKCWndPasswdContext_ *context);
ZT_EXPORT char *get_title_string(const KVUIFKCWndPasswdContext_ *context);
ZT_EXPORT char *get_reader_term(const KVUIFKCWndPasswdContext_ *context);
ZT_EXPORT char *kvui_get_reader_name(const KVUIFKCWndPasswdContext_ *context);
ZT_EXPORT char *get_carrier_term(const KVUIFKCWndPasswdContext_ *context);
ZT_EXPORT char *kvui_get_carrier_name(const KVUIFKCWndPasswdContext_ *context);
ZT_EXPORT char *get_container_term(const KVUIFKCWndPasswdContext_ *context);
ZT_EXPORT char *kvui_get_container_name(const KVUIFKCWndPasswdContext_ *context);
ZT_EXPORT DWORD is_exist_unique(const KVUIFKCWndPasswdContext_ *context);
/* Null also for an index of KV_WINDOW_COUNTERS or more. */
ZT_EXPORT char *get_counter_name_by_id(const KVUIFKCWndPasswdContext_ *context, DWORD id);
/* The limits of the PIN asked / of the new PIN (either output may be null): 0, ERROR_INVALID_PARAMETER without a
   context or configuration, ERROR_INVALID_STATE when the mode asks no such PIN. */
ZT_EXPORT DWORD get_ask_pass_restrictions(const KVUIFKCWndPasswdContext_ *context, int *maximum, int *minimum);
ZT_EXPORT DWORD get_new_pass_restrictions(const KVUIFKCWndPasswdContext_ *context, int *maximum, int *minimum);

/* The OK button: checks the texts the mode needs, presents them to the carrier and answers a KV_CONFIRM_ code;
   the context's mode may change to 3 or 4. */
ZT_EXPORT DWORD on_confirmation(KVUIFKCWndPasswdContext_ *context, uint64_t window, const char *old_pin,
                                const char *new_pin, const char *confirmation, int save, int option);

/* Builds the record for the carrier: the new PIN with the old one in the old block, else the old PIN alone (texts
   in UTF-8). 0 or NTE_NO_MEMORY; free it with free_pass_param_struct. */
DWORD init_pass_param_struct(DWORD old_kind, const char *old_pin, int save, int option, DWORD new_kind,
                             const char *new_pin, KVUIPasswdParam_ *record);
/* Wipes and frees the record's text and old block. */
void free_pass_param_struct(KVUIPasswdParam_ *record);
/* Copies at most maximum bytes of the source as UTF-8 (unchanged in a UTF-8 locale, else from the engine's code
   page) when the whole copy and its zero fit; the destination, or null. */
char *std_2utf8lcpy(char *destination, const char *source, size_t size, size_t maximum);

#ifdef __cplusplus
}
#endif
