// The reader-selection window: the reader records it lists, its icon cache, its callbacks and its configuration.
#pragma once

#include <stdint.h>

#include <winapi/crypt.h>

#include "carrier/context.h"
#include "carrier/lists.h"
#include "carrier/open_container.h"
#include "provider/callctx.h"
#include "provider/container_record.h"

#define ICSR_ICONS 5
#define ICSR_UNITS 10

/* One reader as the selection window lists it; texts in the engine's code page (pool 3). The icon keys belong
   to the window's icon cache. */
typedef struct ICSR {
    char *reader_label;
    char *unit_term;
    uint64_t icon_count;
    const char *icon_keys[ICSR_ICONS];
    uint64_t unit_count;
    DWORD unit_status[ICSR_UNITS];
    char *unit_label[ICSR_UNITS];
    char *unit_text[ICSR_UNITS];
} ICSR;

/* A reader icon kept in the selection window's icon cache, keyed by the reader label, a NUL and the icon
   number 0..4. */
typedef struct reader_icon {
    HANDLE icon;
    DWORD chunks_sent;
} reader_icon;

/* The numbered request of the selection window's protocol. */
typedef struct wnd_request {
    DWORD type;
    void *first;
    void *second;
    DWORD values[3];
} wnd_request;

/* What the window hands back to its callbacks: the first fields of the selection record. */
typedef struct kvui_window_info {
    void *provider;
    _CRYPT_CONTAINER_ *container;
} kvui_window_info;

/* The selection record of one reader-selection window; it begins as the window's information record. */
typedef struct reader_selection {
    void *provider;
    _CRYPT_CONTAINER_ *container;
    HANDLE list_notifier;
    car_tree icon_cache;
    DWORD open_flags;
    const carrier_names *names;
    DWORD auth_positions;
    struct rdr_list *rdr_list;
    struct current_params *chosen;
} reader_selection;

/* The reader-selection window's configuration; texts in UTF-8 but the title. */
typedef struct reader_select_config {
    uint64_t parent_window;
    uint16_t code_page;
    DWORD open_flags;
    char *title;
    char *prompt;
    char *second_prompt;
    char *default_reader;
    DWORD (*list_open)(const kvui_window_info *info, void *argument, BYTE *buffer);
    DWORD (*list_next)(const kvui_window_info *info, void *argument, DWORD *size, BYTE *buffer);
    DWORD (*list_free)(const kvui_window_info *info, void *argument);
    DWORD (*delete_hselreader)(const kvui_window_info *info, void *argument, void *entry);
    DWORD (*set_answer)(const kvui_window_info *info, void *argument, void *entry, DWORD applet);
    DWORD (*set_default)(const kvui_window_info *info, void *argument, void *entry);
    DWORD (*icon_transmit)
    (const kvui_window_info *info, void *argument, const void *iconKey, DWORD width, DWORD height, DWORD bits,
     DWORD *size, BYTE *buffer);
    char provider_name[256];
} reader_select_config;

void done_icsr_info(_KV_CALL_CTX_ *ctx, ICSR *record);
uint64_t ICSRGetSize(_KV_CALL_CTX_ *ctx, const ICSR *record);

/* The icon cache's order (a car_less): by the reader label, then by the icon number. */
int reader_icon_comparator(const void *a, const void *b);
void reader_icon_terminator(_KV_CALL_CTX_ *ctx, void *icon);

DWORD kvui_callback_list_open(const kvui_window_info *info, void *argument, BYTE *buffer);
DWORD kvui_callback_list_next(const kvui_window_info *info, void *argument, DWORD *size, BYTE *buffer);
DWORD kvui_callback_list_free(const kvui_window_info *info, void *argument);
DWORD kvui_callback_set_answer(const kvui_window_info *info, void *argument, void *entry, DWORD applet);
DWORD kvui_callback_set_default(const kvui_window_info *info, void *argument, void *entry);
DWORD kvui_callback_delete_hselreader(const kvui_window_info *info, void *argument, void *entry);
DWORD kvui_callback_icon_transmit(const kvui_window_info *info, void *argument, const void *iconKey, DWORD width,
                                  DWORD height, DWORD bits, DWORD *size, BYTE *buffer);

DWORD select_reader_from_wnd(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, const carrier_names *names,
                             rdr_list *list, DWORD positions, current_params **params);
char *get_string_with_container(_KV_CALL_CTX_ *ctx, const char *name, const char *second, DWORD message);
char *pcallctx_tchar2utf8(_KV_CALL_CTX_ *ctx, const char *text);
DWORD kcar_get_wnd_list(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, DWORD *length, BYTE *buffer, DWORD mode);
DWORD kcar_get_wnd_reader_icon(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, DWORD *length, BYTE *buffer,
                               DWORD mode);
DWORD kcar_set_wnd_reader_info(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, const void *request);
DWORD make_new_trid(void *source, DWORD *value, struct PRSGenerator *generator);

namespace zt::carrier {

/* Writes the record's serialized form (ICSRGetSize bytes) for a reader entry; 234 for a short buffer. */
DWORD SerializeIcsr(_KV_CALL_CTX_ *ctx, const ICSR *record, const void *entry, BYTE *buffer, uint64_t size);

}  // namespace zt::carrier
