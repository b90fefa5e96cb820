// The configuration store's storage: one INI-like hive file per hive, keys found by a forward scan, and
// every change made by writing a complete new copy of the file and renaming it over the old one. All
// access from the opening to the closing of a key runs under the "registry_lock" named mutex.
//
// Most callers want the path-based functions of support/registry.h; these are the key-level steps
// beneath them, for callers that must do several steps under one lock (read, change, write back).
#pragma once

#include <stdint.h>
#include <stdio.h>

#include <winapi/errors.h>
#include <winapi/export.h>
#include <winapi/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Type codes of stored values. */
#define SUPPORT_REG_TYPE_NONE 0
#define SUPPORT_REG_TYPE_STRING 1
#define SUPPORT_REG_TYPE_LONG 2
#define SUPPORT_REG_TYPE_BOOL 4
#define SUPPORT_REG_TYPE_HEX 8
#define SUPPORT_REG_TYPE_SUBKEY 16
#define SUPPORT_REG_TYPE_MULTI_STRING 32
#define SUPPORT_REG_TYPE_LONG_LONG 64

/* Access bits of an open key. */
#define SUPPORT_REG_READ 0x1u
#define SUPPORT_REG_WRITE 0x2u
#define SUPPORT_REG_DELETE 0x8u
#define SUPPORT_REG_ENUMERATE 0x40u
#define SUPPORT_REG_CREATE 0x1000u
#define SUPPORT_REG_UPDATE_BITS 0x2Eu /* any of these opens the hive file for update */

/* Internal flags of an open key. */
#define SUPPORT_REG_SHARED 0x1u /* shares another key's lock: closing it does not release the lock */
#define SUPPORT_REG_WHOLE_BLOCK 0x2u /* find the whole block of the key's descendants */
#define SUPPORT_REG_TAKE_FILE 0x4u /* take over the stream given at opening */

typedef struct TSupportRegistryKey_ {
    FILE *file;
    DWORD access;
    char *file_path;
    char *key_path; /* names separated by "\"; empty for the hive's root */
    long section_pos; /* the key's section line, or where it belongs when the key has none */
    long values_pos; /* the first value line; -1 when the key has no section of its own */
    int32_t depth; /* names in key_path */
    int32_t section_depth;
    int32_t matched;
    DWORD flags;
} TSupportRegistryKey_;

typedef struct TSupportRegistryValue_ {
    char *value; /* the value text a reader decodes (after the "hex:", "msz:" or "ll:" prefix) */
    char *name;
    DWORD type;
} TSupportRegistryValue_;

/* errno to a store result: 0, 2 (ENOENT, ENODEV, ENOTDIR), 0x8009000E, 0x80090010 (EACCES), else 0x8009001D. */
ZT_EXPORT DWORD support_registry_error(int error);

/* Opens a key by its full path ("\<hive>\<names>"), taking "registry_lock" until support_registry_close. */
ZT_EXPORT DWORD support_registry_open(const char *path, DWORD access, TSupportRegistryKey_ **key);
/* Opens a key below an open one (relative path or null for the same key); the result shares the parent's
   lock (SUPPORT_REG_SHARED), or owns it when flags carry SUPPORT_REG_TAKE_FILE. */
ZT_EXPORT DWORD support_registry_reopen(TSupportRegistryKey_ *parent, const char *relative, DWORD access,
                                        TSupportRegistryKey_ **key, DWORD flags);
ZT_EXPORT DWORD support_registry_close(TSupportRegistryKey_ *key);

/* The next logical line (malloc'd, the caller frees it), or null at the end of the file or on failure. */
ZT_EXPORT char *support_registry_read_string(FILE *file);
/* The next section line: its position, its path (malloc'd, names joined by "\") and depth; 2 at the end,
   0x8009001D for a malformed section line. */
ZT_EXPORT DWORD support_registry_search_section(FILE *file, long *position, char **path, int32_t *depth);
/* Leading names of key_path equal to those of section_path. */
ZT_EXPORT int32_t support_registry_compare_section(const char *key_path, const char *section_path);
ZT_EXPORT DWORD support_registry_set_section(TSupportRegistryKey_ *key);
/* Value lines from the current position up to the next section line; name null takes the next one. The
   position is the end of the line found, or of the last value line passed when none is found (2). Text
   and name are malloc'd. */
ZT_EXPORT DWORD support_registry_search_param(FILE *file, const char *name, long *position, char **value_text,
                                              char **value_name, DWORD *type);
ZT_EXPORT DWORD support_registry_find_(TSupportRegistryKey_ *key, const char *name, TSupportRegistryValue_ **value);

ZT_EXPORT DWORD old_support_registry_value_bool(const TSupportRegistryValue_ *value, DWORD *flag);
ZT_EXPORT DWORD old_support_registry_value_long(const TSupportRegistryValue_ *value, long *number);
ZT_EXPORT DWORD old_support_registry_value_long_long(const TSupportRegistryValue_ *value, int64_t *number);
ZT_EXPORT DWORD old_support_registry_value_hex(const TSupportRegistryValue_ *value, DWORD *size, BYTE *buffer);
ZT_EXPORT DWORD old_support_registry_value_string(const TSupportRegistryValue_ *value, DWORD *length, char *buffer);
ZT_EXPORT DWORD old_support_registry_value_multi_string(const TSupportRegistryValue_ *value, DWORD *length,
                                                        char *buffer);
ZT_EXPORT DWORD old_support_registry_value_name(const TSupportRegistryValue_ *value, DWORD *length, char *buffer);
ZT_EXPORT DWORD old_support_registry_value_type(const TSupportRegistryValue_ *value, DWORD *type, DWORD *size);
ZT_EXPORT DWORD old_support_registry_value_cpy(TSupportRegistryValue_ **copy, const TSupportRegistryValue_ *value);
ZT_EXPORT void old_support_registry_value_free(TSupportRegistryValue_ *value);

ZT_EXPORT DWORD support_registry_put_value(TSupportRegistryKey_ *key, const char *name, const char *value_text);
ZT_EXPORT DWORD support_registry_put_bool_(TSupportRegistryKey_ *key, const char *name, DWORD flag);
ZT_EXPORT DWORD support_registry_put_long_(TSupportRegistryKey_ *key, const char *name, long number);
ZT_EXPORT DWORD support_registry_put_long_long_(TSupportRegistryKey_ *key, const char *name, int64_t number);
ZT_EXPORT DWORD support_registry_put_hex_(TSupportRegistryKey_ *key, const char *name, DWORD size, const BYTE *data);
ZT_EXPORT DWORD support_registry_put_string_(TSupportRegistryKey_ *key, const char *name, const char *text);
ZT_EXPORT DWORD support_registry_put_multi_string_(TSupportRegistryKey_ *key, const char *name, const char *list);
ZT_EXPORT DWORD support_registry_insert_new_section(TSupportRegistryKey_ *key, DWORD flags);
ZT_EXPORT DWORD support_registry_delete_param_(TSupportRegistryKey_ *key, const char *name);
ZT_EXPORT DWORD support_registry_delete_section_(TSupportRegistryKey_ *key, const char *relative);
/* Rewrites the hive file with the bytes from start to end replaced by text (null: removed); a blank line
   first when asked (or when the line before ends in "\", which would take the text in); *position
   (optional) receives the position after the text. A hive file that is a symbolic link stays one: the file
   it names is replaced in its own folder. */
ZT_EXPORT DWORD support_registry_copy_block(TSupportRegistryKey_ *key, long start, long end, const char *text,
                                            int blank_line_first, long *position);
/* Writes a value text as lines: each piece between newlines ends with a newline, every piece after the
   first starts with two blanks. */
ZT_EXPORT int support_registry_put_value_(FILE *stream, const char *text);

#ifdef __cplusplus
}

#include <string>
#include <string_view>
#include <vector>

namespace support::registry {

// The grammar of hive files.
std::string encode_name(std::string_view name);
std::string encode_section(const std::vector<std::string> &names);
// One quoted string, unbroken.
std::string encode_string(std::string_view text);
// "<name> = <value text>" with the value text laid out for its type, lines joined by " \" and newline.
std::string encode_param(std::string_view name, std::string_view value_text);
// Value texts of each type, laid out for a value line whose encoded name has name_length characters.
std::string value_text_string(std::string_view text, size_t name_length);
std::string value_text_multi_string(const std::vector<std::string> &strings, size_t name_length);
std::string value_text_hex(const BYTE *data, size_t size, size_t name_length);

// Decodes one quoted string starting at text[at] (a double quote) and appends it to out; the index after
// its closing quote, or npos when it is not closed.
size_t decode_string(std::string_view text, size_t at, std::string &out);
// Section line: 0 and its names; 0x8009001D when malformed.
DWORD decode_section(std::string_view line, std::vector<std::string> &names);
// Value line: 0, its name and value text; 1006 when malformed.
DWORD decode_param(std::string_view line, std::string &name, std::string &value_text);
// Type code of a value text; *payload receives the text a reader decodes.
DWORD value_type(std::string_view value_text, std::string_view *payload);

// What support_registry_open and support_registry_find_ give for the value name of a key, without scanning
// the hive file again while its bytes are those of an earlier read.
DWORD find_value(const char *key_path, const char *name, TSupportRegistryValue_ **value);

// From the stream's position, the next section line of the key's own (a key's section may be written
// again further on): 0 with the stream on its value lines, 2 when there is none, 0x8009001D when malformed.
DWORD next_own_section(FILE *file, const char *key_path);

// Names compare without regard to ASCII case.
bool iequals(std::string_view a, std::string_view b);
// Names of a key path; empty names (repeated "\") are dropped.
std::vector<std::string> split_key_path(std::string_view path);

}  // namespace support::registry
#endif
