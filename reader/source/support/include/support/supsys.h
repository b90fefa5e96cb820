// The plug-in dispatcher: module tables called by function id, module instances, the lists of registered
// instances with their enumerations, and the questions every module answers (names, strings, flags,
// company, icons) with their fallbacks to the module's message catalogue.
//
// Results are 32-bit codes, 0 for success: 87 a missing argument, 50 the module has no such function,
// 0x8009000E out of memory, 0x8009001D a module failure (also every exception a handler throws).
//
// Text outputs: the caller passes a capacity in characters and a buffer of capacity + 1 bytes, or a null
// buffer to learn the length; at most capacity characters are copied, the byte at index capacity is
// cleared, and the length of the whole text is returned, also when it was cut.
//
// Every instance a caller receives (from an enumeration or a registration) is its own duplicate, freed
// with supsys_context_free.
#pragma once

#include <pthread.h>
#include <stdint.h>

#include <winapi/export.h>
#include <winapi/types.h>

#include "support/supsys_ids.h"

#ifdef __cplusplus
extern "C" {
#endif

struct TSupportResource_;

typedef struct TSupSysFunction_ {
    uint64_t id; /* only the low 32 bits take part in the search */
    TSupSysHandler_ handler;
} TSupSysFunction_;

/* Constant data of the module, sorted by ascending id. */
typedef struct TSupSysFunctionTable_ {
    uint64_t count;
    const TSupSysFunction_ *entries;
} TSupSysFunctionTable_;

#define SUPSYS_ATR_MAX 32

/* Instance states; only "above 7" (connected) matters to the dispatcher itself. */
#define SUPSYS_STATE_PLAIN_UNINIT 1u /* without configured connect; REGISTER answered 1154 */
#define SUPSYS_STATE_PLAIN_FAILED 2u /* as 1, REGISTER failed (non-strict) */
#define SUPSYS_STATE_PLAIN_READY 3u /* as 1, initialised */
#define SUPSYS_STATE_CONNECT_UNINIT 4u /* for a configured connect section; REGISTER answered 1154 */
#define SUPSYS_STATE_CONNECT_FAILED 5u /* as 4, REGISTER failed (non-strict) */
#define SUPSYS_STATE_CONNECT_READY 6u /* as 4, initialised, connect not validated or refused */
#define SUPSYS_STATE_CONNECT_VALID 7u /* as 4, connect accepted */
#define SUPSYS_STATE_CONNECTED 8u

struct TSupSysList_;

typedef struct TSupSysContext_ {
    void *handler_context;
    uint64_t item_value; /* attached by the list module; see supsys_owner_context */
    const TSupSysFunctionTable_ *table;
    struct TSupSysList_ *list;
    char *registered_name;
    char *connect;
    uint32_t state;
    char group_name[SUPSYS_TEXT_BUFFER];
    uint64_t atr_length;
    BYTE atr[SUPSYS_ATR_MAX];
    uint64_t mask_length;
    BYTE mask[SUPSYS_ATR_MAX];
} TSupSysContext_;

/* Item flags */
#define SUPSYS_ITEM_DELETED 0x1u
#define SUPSYS_ITEM_SEEN 0x2u

typedef struct TSupSysListItem_ {
    TSupSysContext_ *instance;
    struct TSupSysListItem_ *next;
    void *library;
    uint32_t references; /* enumerations standing on the item */
    uint32_t flags;
} TSupSysListItem_;

typedef struct TSupSysCheckNode_ {
    TSupSysContext_ *instance;
    struct TSupSysCheckNode_ *next;
} TSupSysCheckNode_;

typedef struct TSupSysList_ {
    TSupSysListItem_ **items;
    TSupSysContext_ list_module;
    pthread_mutex_t refresh_mutex; /* taken before the item mutex */
    pthread_mutex_t item_mutex; /* the chain, every item's references and flags */
    void *notification; /* change notification does not exist here: always null */
    TSupSysCheckNode_ *check_list;
    uint16_t marks;
} TSupSysList_;

/* Filters answer 0 for a match. */
typedef int (*TSupSysFilter_)(void *user_data, const TSupSysContext_ *instance);
typedef int (*TSupSysContextFilter_)(void *caller_context, void *user_data, const TSupSysContext_ *instance);

typedef struct TSupSysFind_ {
    TSupSysListItem_ *current; /* a reference is held on it */
    void *user_data;
    TSupSysFilter_ filter;
    TSupSysContextFilter_ context_filter;
    TSupSysList_ *list;
} TSupSysFind_;

/* Catalogue kinds of the built-in id rows */
#define SUPSYS_KIND_TEXT 0u /* 0 name, 1 nickname, 4 group name, 5 name of flag-5 modules, 6 applet term */
#define SUPSYS_KIND_ICON 2u
#define SUPSYS_KIND_LIST_TEXT 6u /* 1 table-getter suffix, 2 group-getter suffix */
#define SUPSYS_KIND_EXTRA_ICON 7u
#define SUPSYS_KIND_CARRIER_TYPE 0x400u

/* Dispatch */
/* The SUPSYS_FUN_INFO_VERSIONSUPPORT handler of every module: the interface version it speaks
   (TSupSysVersionBlock_ out: SUPSYS_MODULE_VERSION, then 0); 87 without a block. */
ZT_EXPORT DWORD info_versionsupport(void *context, void *block);
ZT_EXPORT DWORD supsys_call(const TSupSysContext_ *instance, DWORD id, void *block);
ZT_EXPORT DWORD supsys_fun(const TSupSysContext_ *instance, DWORD id);

/* Connection */
ZT_EXPORT DWORD supsys_connect(TSupSysContext_ *instance);
ZT_EXPORT DWORD supsys_connect_valid(const TSupSysContext_ *instance, const char *connect);
ZT_EXPORT DWORD supsys_disconnect(const TSupSysContext_ *instance);
ZT_EXPORT DWORD supsys_connect_current(const TSupSysContext_ *instance, size_t *length, char *buffer);
ZT_EXPORT DWORD supsys_connect2standart(DWORD *port, const char *connect);
/* 2 when the instance has none; 234 with the needed length when the buffer is short. */
ZT_EXPORT DWORD supsys_atr_current(const TSupSysContext_ *instance, BYTE *buffer, size_t *length);
ZT_EXPORT DWORD supsys_mask_current(const TSupSysContext_ *instance, BYTE *buffer, size_t *length);

/* Names and texts */
ZT_EXPORT DWORD supsys_register_name(const TSupSysContext_ *instance, size_t *length, char *buffer);
ZT_EXPORT DWORD supsys_default_register_name(const TSupSysContext_ *instance, size_t *length, char *buffer,
                                             const char *connect);
ZT_EXPORT DWORD support_default_internal_register_name(const TSupSysContext_ *instance, size_t *length, char *buffer,
                                                       const char *connect);
ZT_EXPORT DWORD supsys_nickname(const TSupSysContext_ *instance, char *buffer /* 256 bytes */);
ZT_EXPORT DWORD supsys_name(const TSupSysContext_ *instance, size_t *length, char *buffer);
ZT_EXPORT DWORD supsys_applet_term(const TSupSysContext_ *instance, char *buffer /* 256 bytes */);
ZT_EXPORT DWORD supsys_get_string_from_module(const TSupSysContext_ *instance, char *buffer /* 256 bytes */, DWORD id,
                                              DWORD kind, DWORD index);
ZT_EXPORT DWORD supsys_get_string(const TSupSysContext_ *instance, DWORD kind, DWORD index, size_t *length,
                                  char *buffer);
ZT_EXPORT DWORD supsys_get_ids(const TSupSysContext_ *instance, DWORD kind, DWORD index, DWORD *number);
ZT_EXPORT DWORD supsys_get_instance(const TSupSysContext_ *instance, struct TSupportResource_ **resource);
/* The catalogue's message: the length given is the size of the buffer in bytes, the terminator included; the
   text is cut to fit and the length of the whole text returned (a returned length not below the size given says
   it was cut). 4316 when the catalogue cannot be opened or read or the message is absent. */
ZT_EXPORT DWORD support_resource_string(const struct TSupportResource_ *resource, DWORD number, char *buffer,
                                        size_t *length);
ZT_EXPORT DWORD support_resource_company(const struct TSupportResource_ *resource, char *buffer, size_t *length);
ZT_EXPORT DWORD supsys_company(const TSupSysContext_ *instance, size_t *length, char *buffer);

/* Flags */
ZT_EXPORT DWORD supsys_flags(const TSupSysContext_ *instance, uint64_t group, size_t *count, BYTE *bits);
ZT_EXPORT DWORD supsys_flag(const TSupSysContext_ *instance, uint64_t group, DWORD bit, BOOL *result);
ZT_EXPORT DWORD supsys_flag_ex(const TSupSysContext_ *instance, uint64_t group, DWORD bit, BOOL default_value,
                               BOOL *result);

/* Icons (none exist on this platform) */
ZT_EXPORT DWORD supsys_icon(const TSupSysContext_ *instance, HANDLE *icon);
ZT_EXPORT DWORD supsys_icons(const TSupSysContext_ *instance, HANDLE *icons, DWORD count);

/* Instances */
ZT_EXPORT DWORD supsys_context_dup(const TSupSysContext_ *instance, TSupSysContext_ **copy);
ZT_EXPORT DWORD supsys_context_free(TSupSysContext_ *instance);
ZT_EXPORT DWORD supsys_enable(TSupSysContext_ *instance, const char *connect, const char *registered_name, BOOL enable);
ZT_EXPORT uint64_t supsys_owner_context(const TSupSysContext_ *instance);

/* Enumerations */
ZT_EXPORT DWORD supsys_find_open(TSupSysList_ *list, TSupSysFind_ **find);
ZT_EXPORT DWORD supsys_find_open_ext(TSupSysList_ *list, TSupSysFind_ **find, void *user_data, TSupSysFilter_ filter);
ZT_EXPORT DWORD supsys_find_open_ext_cc(TSupSysList_ *list, TSupSysFind_ **find, void *user_data,
                                        TSupSysContextFilter_ filter);
/* 0x80100017 at the end. */
ZT_EXPORT DWORD supsys_find_next(TSupSysFind_ *find, TSupSysContext_ **instance);
ZT_EXPORT DWORD supsys_find_next_cc(void *caller_context, TSupSysFind_ *find, TSupSysContext_ **instance);
ZT_EXPORT DWORD supsys_find_close(TSupSysFind_ *find);
ZT_EXPORT DWORD supsys_find_nickname(TSupSysList_ *list, const char *nickname, TSupSysContext_ **instance);
ZT_EXPORT DWORD supsys_parse_internal_name(TSupSysList_ *list, const char *internal_name, TSupSysContext_ **instance);

/* Group modules and the check list of a refresh */
ZT_EXPORT DWORD supsys_clear_check_list(TSupSysList_ *list);
ZT_EXPORT DWORD supsys_add_ctx_to_check_list(TSupSysList_ *list, const TSupSysContext_ *instance);
ZT_EXPORT DWORD supsys_get_item_marks(TSupSysList_ *list, uint16_t *marks);
ZT_EXPORT DWORD supsys_group_enum_open(TSupSysContext_ *group, TSupSysGroupEnum_ *enumeration, uint16_t *checksum);
ZT_EXPORT DWORD supsys_group_enum_close(TSupSysContext_ *group, TSupSysGroupEnum_ *enumeration);

#ifdef __cplusplus
}

// Module tables are searched by binary search; a module checks its table at build time with
// static_assert(supsys_table_sorted(entries)).
template <size_t N>
constexpr bool supsys_table_sorted(const TSupSysFunction_ (&entries)[N]) {
    for (size_t i = 1; i < N; ++i)
        if (static_cast<uint32_t>(entries[i - 1].id) >= static_cast<uint32_t>(entries[i].id)) return false;
    return true;
}
#endif
