// The configuration store: typed values under registry-style paths ("\<hive>\<key>\...\<value>").
//
// Every call opens the hive file, works under the "registry_lock" mutex and closes the file again, so a
// change made by another process is seen by the next call. Results: 0, 2 not found, 87 bad argument
// (paths longer than 1024 characters included), 1006 malformed or of another type, 0x8009000E,
// 0x80090010 no permission, 0x8009001D other failures. None sets the thread's last error.
//
// Reads never answer ERROR_MORE_DATA: a value longer than the given size is cut, the call returns 0 and
// reports the full size, and callers compare. Text outputs take a capacity in characters and a buffer of
// capacity + 1 bytes.
#pragma once

#include <stdint.h>

#include <winapi/export.h>
#include <winapi/types.h>

#include "support/registry_hive.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SUPPORT_REG_MAX_PATH 1024

typedef struct TSupportRegistrySearch_ {
    TSupportRegistryKey_ *key; /* holds the lock until support_registry_search_close */
    char *last_subkey;
    long position; /* the next line to read; -1 when there is nothing to read */
    int32_t mode; /* 0 values, else subkeys */
    void *given_names; /* the names given so far: each is given once */
} TSupportRegistrySearch_;

ZT_EXPORT DWORD support_registry_get_bool(const char *path, DWORD *flag);
ZT_EXPORT DWORD support_registry_get_long(const char *path, long *number);
ZT_EXPORT DWORD support_registry_get_long_long(const char *path, int64_t *number);
ZT_EXPORT DWORD support_registry_get_hex(const char *path, DWORD *size, BYTE *buffer);
ZT_EXPORT DWORD support_registry_get_string(const char *path, DWORD *length, char *buffer);
ZT_EXPORT DWORD support_registry_get_multi_string(const char *path, DWORD *length, char *buffer);
ZT_EXPORT DWORD support_registry_type(const char *path, DWORD *type, DWORD *size);
ZT_EXPORT DWORD support_registry_find(const char *path, TSupportRegistryValue_ **value);
/* No OID information is kept in the store: always 2. */
ZT_EXPORT DWORD support_registry_get_oid(const char *path, DWORD *length, char *buffer);
ZT_EXPORT DWORD support_registry_get_oidlen(const char *path, DWORD *length);

ZT_EXPORT DWORD support_registry_put_bool(const char *path, DWORD flag);
ZT_EXPORT DWORD support_registry_put_long(const char *path, long number);
ZT_EXPORT DWORD support_registry_put_long_long(const char *path, int64_t number);
ZT_EXPORT DWORD support_registry_put_hex(const char *path, DWORD size, const BYTE *data);
ZT_EXPORT DWORD support_registry_put_string(const char *path, const char *text);
/* list: NUL-terminated strings closed by an empty string. */
ZT_EXPORT DWORD support_registry_put_multi_string(const char *path, const char *list);

ZT_EXPORT DWORD support_registry_put_section(const char *key_path);
ZT_EXPORT DWORD support_registry_test_section(const char *key_path);
/* (key path, value name) or (value path, null). */
ZT_EXPORT DWORD support_registry_delete_param(const char *path, const char *name);
/* (key path, subkey name) or (subkey path, null): the subkey and all its descendants. */
ZT_EXPORT DWORD support_registry_delete_section(const char *path, const char *name);
ZT_EXPORT DWORD support_registry_check_access(const char *key_path, DWORD *access);
/* Splits a value path in place at its last "\": the key path and the value name point into it. */
ZT_EXPORT DWORD support_registry_split(char *path, char **key_path, char **name);

/* mode 0: values; other modes: subkeys (records of type 16). *max_name receives 1024. */
ZT_EXPORT DWORD support_registry_search_open(const char *key_path, TSupportRegistrySearch_ **search, DWORD *max_name,
                                             int32_t mode);
ZT_EXPORT DWORD support_registry_search_next(TSupportRegistrySearch_ *search, TSupportRegistryValue_ **value);
ZT_EXPORT DWORD support_registry_get_param(TSupportRegistrySearch_ *search, DWORD length, char *buffer);
ZT_EXPORT DWORD support_registry_search_close(TSupportRegistrySearch_ *search);
ZT_EXPORT DWORD support_registry_search_cmp(const TSupportRegistrySearch_ *a, const TSupportRegistrySearch_ *b);

ZT_EXPORT DWORD support_registry_value_name(const TSupportRegistryValue_ *value, DWORD *length, char *buffer);
ZT_EXPORT DWORD support_registry_value_type(const TSupportRegistryValue_ *value, DWORD *type, DWORD *size);
ZT_EXPORT DWORD support_registry_value_bool(const TSupportRegistryValue_ *value, DWORD *flag);
ZT_EXPORT DWORD support_registry_value_long(const TSupportRegistryValue_ *value, long *number);
ZT_EXPORT DWORD support_registry_value_long_long(const TSupportRegistryValue_ *value, int64_t *number);
ZT_EXPORT DWORD support_registry_value_hex(const TSupportRegistryValue_ *value, DWORD *size, BYTE *buffer);
ZT_EXPORT DWORD support_registry_value_string(const TSupportRegistryValue_ *value, DWORD *length, char *buffer);
ZT_EXPORT DWORD support_registry_value_multi_string(const TSupportRegistryValue_ *value, DWORD *length, char *buffer);
ZT_EXPORT DWORD support_registry_value_cpy(TSupportRegistryValue_ **copy, const TSupportRegistryValue_ *value);
ZT_EXPORT void support_registry_value_free(TSupportRegistryValue_ *value);

/* A value of another user's \local hive: the thread acts for that user meanwhile. */
ZT_EXPORT DWORD support_registry_put_long_as_user(const char *user, const char *relative_path, long number);
ZT_EXPORT DWORD support_registry_get_long_as_user(const char *user, const char *relative_path, long *number);

#ifdef __cplusplus
}
#endif
