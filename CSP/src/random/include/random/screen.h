// The engine's screens as the random sources reach them: the message window and the random-seeding screen.
// The engine-screen subsystem fills the hooks; until then a message cannot be shown and the seeding screen
// answers as cancelled. Tests put a scripted screen in their place.
#pragma once

#include <winapi/export.h>
#include <winapi/types.h>

#ifdef __cplusplus
extern "C" {
#endif

struct BIO_STATE;

typedef struct KV_MESSAGE_RECORD {
    uint64_t ownerWindow;
    uint16_t language;
    uint16_t style;
    uint64_t reserved;
    const char *text; /* UTF-8 */
} KV_MESSAGE_RECORD;

#define KV_MESSAGE_STYLE_ANSWERED 0x80u
#define KV_MESSAGE_SHOWN_ANSWERED 0x74F5u

typedef struct ENGINE_SCREEN_HOOKS {
    /* Shows the text and waits: 0, KV_MESSAGE_SHOWN_ANSWERED for a style with bit 0x80, or a code. */
    DWORD (*displayMessage)(const KV_MESSAGE_RECORD *record);
    /* Shows the seeding screen, feeding every touch to bio_next_step until it answers 1: 0, or non-zero when
       the user cancelled. */
    int (*showDialog)(struct BIO_STATE *state);
} ENGINE_SCREEN_HOOKS;

/* Installs the hooks (null: none); the previous ones are returned. */
ZT_EXPORT ENGINE_SCREEN_HOOKS KvSetEngineScreenHooks(const ENGINE_SCREEN_HOOKS *hooks);

/* E_INVALIDARG for no record; SCARD_W_CANCELLED_BY_USER when no screen can show it. */
ZT_EXPORT DWORD KvDisplayMessageEx(const KV_MESSAGE_RECORD *record);
/* Non-zero (cancelled) when no seeding screen exists. */
ZT_EXPORT int show_dialog(struct BIO_STATE *state);

#ifdef __cplusplus
}
#endif
