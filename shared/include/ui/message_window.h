// The engine's message window as every layer that asks the user reaches it: the record a message is shown
// from and the entry point's declaration. The CryptoAPI layer finds the entry point by name, and a caller
// that names it through this declaration passes the record the screen reads, field for field.
#pragma once

#include <winapi/export.h>
#include <stddef.h>
#include <stdint.h>

#include <winapi/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* What a screen runs beside a message that may close itself: the open container it was given and a mutex
   (a pthread_mutex_t) that the screen holds while the box is open; 0 when the box is to close (or has closed). */
typedef DWORD (*KV_MESSAGE_EVENT)(void *openContainer, void *mutex);

/* The four bytes after the style are padding that no side reads. */
typedef struct KV_MESSAGE_RECORD {
    uint64_t ownerWindow;
    uint16_t language;
    uint16_t style;
    const char *title; /* UTF-8, or null for the screen's own */
    const char *text; /* UTF-8 */
    KV_MESSAGE_EVENT event; /* null for a box only the user closes */
} KV_MESSAGE_RECORD;

#define KV_MESSAGE_STYLE_ANSWERED 0x80u
#define KV_MESSAGE_SHOWN_ANSWERED 0x74F5u

/* The type of KvDisplayMessageEx and of a screen's message hook. */
typedef DWORD (*KV_DISPLAY_MESSAGE)(const KV_MESSAGE_RECORD *record);

/* E_INVALIDARG for no record; SCARD_W_CANCELLED_BY_USER when no screen can show it. */
ZT_EXPORT DWORD KvDisplayMessageEx(const KV_MESSAGE_RECORD *record);
/* The same for a message that may close itself (the open container is the carrier layer's record). */
ZT_EXPORT DWORD KvDisplayMessageAuto(void *openContainer, const KV_MESSAGE_RECORD *record);

#ifdef __cplusplus
}

static_assert(sizeof(KV_MESSAGE_RECORD) == 40 && offsetof(KV_MESSAGE_RECORD, language) == 8 &&
                  offsetof(KV_MESSAGE_RECORD, style) == 10 && offsetof(KV_MESSAGE_RECORD, title) == 16 &&
                  offsetof(KV_MESSAGE_RECORD, text) == 24 && offsetof(KV_MESSAGE_RECORD, event) == 32,
              "every caller of the message window and every screen share this layout");
#endif
