// The engine's screens as the random sources and the carrier layer reach them: the message windows, the
// random-seeding screen, the container and reader selection and the password dialog. The engine-screen
// subsystem fills the hooks; until then a message cannot be shown and every screen answers as cancelled.
// Tests put a scripted screen in their place.
#pragma once

#include <winapi/export.h>
#include <stddef.h>
#include <stdint.h>
#ifdef __cplusplus
#include <cstddef>
#endif

#include <ui/message_window.h>
#include <winapi/types.h>

#ifdef __cplusplus
extern "C" {
#endif

struct BIO_STATE;

/* One container of the container-selection window, as its enumeration fills it. */
typedef struct selectwnd_item {
    char container_name[256];
    char unique_name[256];
    char reader_name[256];
    char nickname[256];
    char connect[256];
    char connect_end; /* the NUL after a connect string of 256 characters */
    char reserved[255];
    BYTE info[2]; /* the container-information bytes, when the window asked for them */
} selectwnd_item;

/* The container-selection window's configuration: its enumeration of the containers to list. */
typedef struct selectwnd_config {
    DWORD size;
    DWORD flags;
    void *user_data;
    DWORD (*selectwnd_enum_open)(void *userData, void **state, DWORD flags);
    DWORD (*selectwnd_enum_next)(void *userData, void *state, selectwnd_item *item);
    DWORD (*selectwnd_enum_close)(void *userData, void *state);
} selectwnd_config;

/* The smallest out buffer of KvSelectContainer. */
#define KV_SELECT_CONTAINER_OUT 513u

struct PWDFKC_CONTEXT;

/* What the password dialog hands to its set-password and set-container callbacks. */
typedef struct window_answer {
    DWORD type;        /* type word of the kind the text belongs to */
    DWORD length;      /* of the text, its NUL included */
    const char *text;  /* UTF-8 */
    BYTE options;      /* 0x01 always ask the token password, 0x02 save the password */
    DWORD old_length;  /* of the old-password block */
    const BYTE *old_block; /* u32 type word (least significant byte first), then the old text and its NUL */
    BYTE reserved[16];
} window_answer;

/* What the get-auth-info callback fills for the dialog. */
typedef struct window_auth_info {
    DWORD tries_left;
    DWORD tries_max;
    DWORD sespake_second;
    DWORD sespake_third;
    DWORD sespake_first;
    BYTE zero1[12];
    DWORD unblock_tries_left;
    BYTE zero2[4];
    DWORD unblock_sespake_second;
    DWORD unblock_sespake_third;
    DWORD unblock_sespake_first;
    DWORD state;
} window_auth_info;

/* State bits of window_auth_info. */
#define KV_AUTH_BLOCKED 0x01u
#define KV_AUTH_UNBLOCK_BLOCKED 0x02u
#define KV_AUTH_MUST_ENTER 0x04u
#define KV_AUTH_UNBLOCK_MUST_ENTER 0x08u
#define KV_AUTH_READ_ONLY 0x10u

/* The password window's callbacks into the carrier layer (window context, the window handle given in the
   configuration, their record): 0 or a code. */
typedef DWORD (*KV_GET_AUTH_INFO)(struct PWDFKC_CONTEXT *context, uint64_t window, BYTE *info /* 56 bytes */);
typedef DWORD (*KV_SET_PASSWORD)(struct PWDFKC_CONTEXT *context, uint64_t window, const struct window_answer *answer);

/* An input row of the password window. */
typedef struct KV_PASSWORD_ROW {
    DWORD shown;
    const char *label;
} KV_PASSWORD_ROW;

/* The password window's configuration for one key carrier; texts in UTF-8. */
typedef struct CRYPTOAPI_PASSWORD_FKC_WND_CONFIG {
    uint64_t window_handle;
    uint16_t code_page;
    DWORD mode;
    BYTE mode_flags;
    BYTE keep_login_box;
    BYTE save_box;
    char *title;
    char *header_ask;
    char *header_change;
    char *header_unblock;
    char *header_ask_change;
    char *phrase;
    char *text_2090;
    char *reader_term;
    char *reader_name;
    char *carrier_term;
    char *carrier_name;
    char *container_term;
    char *container_name;
    DWORD unique_known;
    DWORD main_type;
    char *main_term;
    char *text_2079;
    void *reserved1;
    uint16_t main_min_length;
    uint16_t main_max_length;
    BYTE reserved2[16];
    DWORD unblock_type;
    char *unblock_term;
    void *reserved3[2];
    uint16_t unblock_min_length;
    uint16_t unblock_max_length;
    void *reserved4;
    KV_PASSWORD_ROW rows[13];
    KV_GET_AUTH_INFO get_auth_info;
    KV_SET_PASSWORD set_password;
    KV_SET_PASSWORD set_container;
} CRYPTOAPI_PASSWORD_FKC_WND_CONFIG;

#ifdef __cplusplus
static_assert(sizeof(window_answer) == 48 && offsetof(window_answer, options) == 16 &&
                  offsetof(window_answer, old_length) == 20 && offsetof(window_answer, old_block) == 24,
              "the dialog and the carrier layer share this layout");
static_assert(sizeof(window_auth_info) == 56 && offsetof(window_auth_info, sespake_first) == 16 &&
                  offsetof(window_auth_info, unblock_tries_left) == 32 &&
                  offsetof(window_auth_info, unblock_sespake_second) == 40 && offsetof(window_auth_info, state) == 52,
              "the dialog and the carrier layer share this layout");
static_assert(offsetof(CRYPTOAPI_PASSWORD_FKC_WND_CONFIG, code_page) == 8 &&
                  offsetof(CRYPTOAPI_PASSWORD_FKC_WND_CONFIG, mode) == 12 &&
                  offsetof(CRYPTOAPI_PASSWORD_FKC_WND_CONFIG, mode_flags) == 16 &&
                  offsetof(CRYPTOAPI_PASSWORD_FKC_WND_CONFIG, title) == 24,
              "the dialog and the carrier layer share this layout");
#endif

/* One text the password dialog asks of the user: in a mode (1..4), which entry (0 the current password, 1 the
   new one, 2 the new one again). The answer is UTF-8 with its options (0x01 ask every time, 0x02 save). */
typedef struct KV_PIN_ENTRY {
    DWORD mode;
    DWORD which;
    const window_auth_info *info;
    DWORD seconds[3]; /* "passwd_time", "passwd_show_time", "passwd_resume_time" */
    char text[161];
    BYTE options;
} KV_PIN_ENTRY;
#define KV_PIN_CURRENT 0u
#define KV_PIN_NEW 1u
#define KV_PIN_REPEAT 2u

typedef struct ENGINE_SCREEN_HOOKS {
    /* Shows the text and waits: 0, KV_MESSAGE_SHOWN_ANSWERED for a style with bit 0x80, or a code. */
    KV_DISPLAY_MESSAGE displayMessage;
    /* Shows the seeding screen, feeding every touch to bio_next_step until it answers 1: 0, or non-zero when
       the user cancelled. */
    int (*showDialog)(struct BIO_STATE *state);
    /* Lets the user choose one of the listed containers: 0 and its index, or non-zero for no choice. */
    int (*chooseContainer)(const selectwnd_item *items, size_t count, size_t *choice);
    /* Asks the user one text of the password dialog: 0 with the entry filled, non-zero when cancelled. */
    DWORD (*enterPin)(const CRYPTOAPI_PASSWORD_FKC_WND_CONFIG *config, KV_PIN_ENTRY *entry);
} ENGINE_SCREEN_HOOKS;

/* Installs the hooks (null: none); the previous ones are returned. */
ZT_EXPORT ENGINE_SCREEN_HOOKS KvSetEngineScreenHooks(const ENGINE_SCREEN_HOOKS *hooks);

/* The worker-side entries of the engine's screen library, which fills them when it is loaded and takes them back
   when it is unloaded; callable from any thread (each shows its dialog on the GUI thread and waits). Texts are
   Windows-1251. A PIN buffer's room is its maximum length: the entered bytes are cut to it, no NUL is added, and
   *length receives the bytes written. Without an application every entry answers as cancelled (0, or
   SCARD_W_CANCELLED_BY_USER for the functional carrier's PIN). A table of its own beside the hooks, so that the
   hooks' scripted responders keep their shape. */
typedef struct ENGINE_SCREEN_ENTRIES {
    /* 1 when OK was pressed, else 0. */
    int (*display_message)(const char *message);
    /* The button pressed (0 cancel, 1 OK); *save_password becomes the "Remember" switch (shown, changeable only
       with save_enabled). */
    int (*read_pin)(const char *title, const char *message, BYTE *pin, size_t *length, int save_enabled,
                    int *save_password);
    /* Two secure fields under the header, each cut to its buffer's room; the button pressed. */
    int (*read_pin_two_fields)(const void *unused, const char *header, BYTE *first, size_t *first_length,
                               BYTE *second, size_t *second_length);
    /* The 1-based index of the chosen item, 0 when cancelled. */
    int (*enum_containers)(const char *header, const char *const *items, size_t count);
    int (*fkc_read_pin)(void *ctx, void *fkc_info);
    /* 1 when the user agrees to add the root certificate of that thumbprint, else 0. */
    int (*verify_root_cert_thumbprint)(const char *thumbprint);
    /* display_message for a box that also closes by itself once *closed turns non-zero (read atomically, as
       another thread sets it): 1 when OK was pressed, 0 Cancel, KV_MESSAGE_CLOSED_BY_EVENT closed so. */
    int (*display_message_auto)(const char *message, const int *closed);
} ENGINE_SCREEN_ENTRIES;
#define KV_MESSAGE_CLOSED_BY_EVENT 2

/* Installs the entries (null: none); the previous ones are returned. */
ZT_EXPORT ENGINE_SCREEN_ENTRIES KvSetEngineScreenEntries(const ENGINE_SCREEN_ENTRIES *entries);
/* The entries installed now (all null without a screen library). */
ZT_EXPORT ENGINE_SCREEN_ENTRIES KvEngineScreenEntries(void);

/* Lists the containers of the configuration's enumeration and lets the user choose one: 0 and
   "\\.\<nickname>\<container>" in the out buffer (at least 513 bytes), E_INVALIDARG for a missing
   configuration or buffer, the enumeration's open or close error, SCARD_W_CANCELLED_BY_USER when nothing was
   chosen, ERROR_MORE_DATA when the name would not fit into 513 bytes. */
ZT_EXPORT DWORD KvSelectContainer(const selectwnd_config *config, char *name);
/* A reader-selection window: it walks the carrier layer's window protocol over the selection record and the
   configuration and answers 0 or a code. */
typedef DWORD (*KV_SELECT_READER_WINDOW)(void *selection, const void *config);
/* Puts a window in (null: none); the previous one is returned. No window exists on this platform: only tests
   put one in. */
ZT_EXPORT KV_SELECT_READER_WINDOW KvSetSelectReaderWindow(KV_SELECT_READER_WINDOW window);
/* The window put in, else E_NOTIMPL. */
ZT_EXPORT DWORD KvSelectReader(void *selection, const void *config);
/* The password dialog on the calling thread: NTE_INVALID_PARAMETER for a missing context, configuration or
   get-auth-info callback, E_UNEXPECTED-class 0x80040205 for an escaping exception, SCARD_W_CANCELLED_BY_USER when
   the user cancels (or no screen can ask), SCARD_W_CHV_BLOCKED when no attempt is left, NTE_FAIL for an unknown
   mode; else the last callback's answer. */
ZT_EXPORT DWORD KvQueryPinEx(struct PWDFKC_CONTEXT *context, const CRYPTOAPI_PASSWORD_FKC_WND_CONFIG *config);
/* Non-zero (cancelled) when no seeding screen exists. */
ZT_EXPORT int show_dialog(struct BIO_STATE *state);

#ifdef __cplusplus
}
#endif
