// The user the engine works for, acting for another user, and directory enumeration as that user.
//
// Direct mode (the default) switches the process's effective user and group at once. Delayed mode lets
// each thread choose a user and puts that identity in force around each file operation, between
// support_thread_actualize_uids and support_thread_deactualize_uids, under a read/write lock that lets
// threads of one identity work together.
//
// Size rules of the identifier outputs: *length is a capacity in characters, the buffer has *length + 1
// bytes; without a buffer (or with *length 0) only the length is answered; a capacity below the
// identifier's length gives 0x8009000E and the needed length.
#pragma once

#include <stdint.h>

#include <winapi/export.h>
#include <winapi/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* delayed: 0 direct mode, else delayed; hsm: identifiers and user directories from the ids; kb2: no
   per-operation identity switching. */
ZT_EXPORT void support_set_impersonate(int delayed, int hsm, int kb2);

ZT_EXPORT DWORD support_user_id(DWORD *length, char *buffer);
ZT_EXPORT DWORD support_user_name(char *buffer, DWORD *length);
/* 87 when both id outputs are null or a buffer comes without a length. */
ZT_EXPORT DWORD support_user_id_ex(DWORD *length, char *buffer, uint32_t *uid, uint32_t *gid);
/* The name of the user's directory below "users" and "keys". */
ZT_EXPORT DWORD support_user_dir(DWORD *length, char *buffer);

/* user: a login name, or user id "." group id in decimal. 87 for null; 0x80090010 for an unknown name
   or a failed switch. */
ZT_EXPORT DWORD support_impersonate_user(const char *user);
ZT_EXPORT DWORD support_impersonate_user_by_uids(uint32_t uid, uint32_t gid);
ZT_EXPORT DWORD support_revert_to_self(void);

/* Around every file operation; both return 0 at once in direct mode. */
ZT_EXPORT DWORD support_thread_actualize_uids(void);
ZT_EXPORT DWORD support_thread_deactualize_uids(void);

typedef struct TSupportDir_ TSupportDir_;

/* *max_path (optional) receives the longest path the directory allows (1024 without a limit). */
ZT_EXPORT DWORD support_opendir(const char *path, DWORD *max_path, TSupportDir_ **handle);
/* The next entry's name (the buffer holds max_path bytes) and kind: 0 for names beginning with "." and
   entries that cannot be examined, 2 for a directory, 1 for anything else. 2 (ERROR_FILE_NOT_FOUND) at
   the end, 87 for a null argument or a read error. */
ZT_EXPORT DWORD support_nextent(TSupportDir_ *handle, char *name, int *kind);
ZT_EXPORT DWORD support_closedir(TSupportDir_ *handle);

#ifdef __cplusplus
}
#endif
