// The directories of the engine's working tree, and the logical roots of configuration paths and
// carrier names (\LOCAL, \GLOBAL, \PROTECTED_LOCAL ...) turned into directories.
#pragma once

#include <winapi/export.h>
#include <winapi/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Entries of TCspPaths_ (each formatted "%s/%s" from a directory and a name; entries under the data root
   therefore carry a doubled separator, which the file system ignores). */
enum TCspPathIndex_ {
    CSP_PATH_BASE = 0, /* "<base>/" */
    CSP_PATH_ETC = 1, /* "<data root>//etc": hives \config and \cryptography */
    CSP_PATH_DATA_ROOT = 2, /* "<data root>//": lock files of named mutexes */
    CSP_PATH_READER_BASE = 3, /* "<base>/": base folder of one reader module's carriers */
    CSP_PATH_USERS = 4, /* "<data root>//users": per-user and global data */
    CSP_PATH_DSRF = 5, /* "<data root>//dsrf": random-seed files */
    CSP_PATH_KEYS = 6, /* "<data root>//keys": protected key folders */
    CSP_PATH_BASE_2 = 7, /* "<base>/" */
    CSP_PATH_LOCALE_CP1251 = 8, /* "<data root>//locale/ru_RU.CP1251" */
    CSP_PATH_LOCALE_CP866 = 9, /* "<data root>//locale/ru_RU.CP866" */
    CSP_PATH_LOCALE_MESSAGES = 10, /* "<data root>//locale/default/LC_MESSAGES": the catalogue directory */
    CSP_PATH_LOCALE_ISO8859_5 = 11,
    CSP_PATH_LOCALE_KOI8_R = 12,
    CSP_PATH_LOCALE_UTF8 = 13,
    CSP_PATH_BASE_3 = 14,
    CSP_PATH_BASE_4 = 15,
    CSP_PATH_COUNT = 16
};

/* The data root is "<base>/../Documents/krvcsp/" (or ".../Library/Caches/krvcsp/"); the base is the
   Documents folder that make_csp_directories reports. */
typedef struct TCspPaths_ {
    char *path[CSP_PATH_COUNT];
} TCspPaths_;

/* The table, built on the first call (which also sets up the working tree) and never freed; null only
   when memory ran out on that first call. */
ZT_EXPORT TCspPaths_ *csp_get_paths(void);

/* Turns a logical path into a directory, creating missing folders below the root's directory as the
   thread's user. A null output or a size of 0 asks for the length only (nothing is created). 0, 87 (no
   root matched, or *size not above the length), 0x8009001D (text after the root not starting with "\",
   no user directory, a folder that cannot be made) or 0x8009000E. */
ZT_EXPORT DWORD support_path2dir(const char *logical_path, DWORD *size, char *output);

/* The directories of the logical roots, each ending with "/", made on the first support_path2dir. */
extern const char *SUPPORT_REGISTRY_DIR_LOCAL;
extern const char *SUPPORT_REGISTRY_DIR_GLOBAL;
extern const char *SUPPORT_REGISTRY_DIR_PROTECTED_LOCAL;
extern const char *SUPPORT_REGISTRY_DIR_PROTECTED_GLOBAL;
extern const char *SUPPORT_REGISTRY_DIR_PROTECTED_FKC_LOCAL;
extern const char *SUPPORT_REGISTRY_DIR_PROTECTED_FKC_GLOBAL;

#ifdef __cplusplus
}
#endif
