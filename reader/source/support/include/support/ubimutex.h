// Named inter-process mutexes: a thread mutex orders the threads of this process, a lockf(3) lock on a
// lock file "<data root>/tmp/.<name>" orders the processes. Mutexes are shared by name within the
// process and reference-counted. The thread mutex is error-checking, so locking a mutex the thread
// already holds fails instead of deadlocking.
#pragma once

#include <pthread.h>
#include <stdint.h>

#include <winapi/export.h>
#include <winapi/types.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct TUbiMutex_ {
    pthread_mutex_t mutex;
    int32_t fd; /* -1: no lock file */
    char name[1028]; /* the lock file's path, or the name of a mutex without a file */
    struct TUbiMutex_ *next, *prev; /* the process-wide list */
    int32_t refcount;
} TUbiMutex_;

#define UBI_MUTEX_BY_NAME 0 /* the name is a mutex name */
#define UBI_MUTEX_BY_LOCKFILE 1 /* the name is the path of an existing lock file */

/* Prefixes of the carrier layer's container-lock names. With the setting
   \config\Parameters\disable_container_filemutexes non-zero, such mutexes lock only within the process. */
#define UBI_MUTEX_CONTAINER_PREFIX_1 "5e1c0b8a-3f6d-4a27-9c41-7d2e8f0a6b13"
#define UBI_MUTEX_CONTAINER_PREFIX_2 "a93f27d4-0c5b-4e81-b6f2-1d8c4e7a2590"
#define UBI_MUTEX_DISABLE_FILE_MUTEXES_SETTING "\\config\\Parameters\\disable_container_filemutexes"

/* Reads a number from the configuration store: 0 and the value, or an error code (value untouched). */
typedef DWORD (*TUbiMutexSettingReader)(const char *path, long *value);

/* The configuration store plugs its reader in here; until then file mutexes are never disabled. The
   setting is read again on the next open after a reader is installed. */
ZT_EXPORT void ubi_mutex_set_setting_reader(TUbiMutexSettingReader reader);

/* 0 and the mutex; 22 (EINVAL) for a null argument or an unknown mode; 12 (ENOMEM); else the errno of the
   failing file-system call (also left in errno). Lock files are never opened through a symbolic link (ELOOP)
   nor truncated; one created here is readable and writable by every user and executable by none. */
ZT_EXPORT int ubi_mutex_open(TUbiMutex_ **mutex, const char *name, int mode);
/* As ubi_mutex_open with mode 0, with the permissions a lock file it creates gets (execute bits dropped; any
   existing file keeps its own): 0600 for a lock whose name carries a user's identity. */
ZT_EXPORT int ubi_mutex_open_guarded(TUbiMutex_ **mutex, const char *name, unsigned permissions);
/* 0, or 0x8010006E for null or when the thread mutex or the file lock cannot be taken. */
ZT_EXPORT DWORD ubi_mutex_lock(TUbiMutex_ *mutex);
/* 22 for null; the thread mutex's error, else the file lock's result. */
ZT_EXPORT int ubi_mutex_unlock(TUbiMutex_ *mutex);
/* Drops one reference and frees the mutex at the last; 22 for null, 1 when the list cannot be locked. */
ZT_EXPORT int ubi_mutex_close(TUbiMutex_ *mutex);

/* lockf(descriptor, lock ? F_LOCK : F_ULOCK, 0) with every signal blocked, retried on EINTR. */
ZT_EXPORT int support_n_lockf(int fd, int lock);
/* 0, or 1 when any step fails. */
ZT_EXPORT int support_mutex_init_recursive(pthread_mutex_t *mutex);

/* A named mutex kept outside the list (the configuration store's "registry_lock"): a recursive thread
   mutex and the lock file "<data root>/tmp/.<name>", opened as ubi_mutex_open opens its lock files. 0 or the errno of the failing step; the caller re-creates it in a forked child. */
int ubi_mutex_init_unlisted(TUbiMutex_ *mutex, const char *name);
void ubi_mutex_destroy_unlisted(TUbiMutex_ *mutex);

/* The lock-file path of a mutex name: 0, or the errno of the file-system query. */
int ubi_mutex_lockfile_path(const char *name, char *path, size_t size);

#ifdef __cplusplus
}
#endif
