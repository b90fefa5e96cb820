// Named mutexes shared between processes through lock files, with their per-process list.
#include "support/ubimutex.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <winapi/errors.h>

#include "support/paths.h"
#include "support/strerror.h"
#include "support/syslog.h"

namespace {

constexpr int kLockfAttempts = 20;
constexpr char kNameAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_.";
static_assert(sizeof kNameAlphabet == 65, "64 characters for the 6 low bits of a byte");

TUbiMutex_ *named_mutex_list = nullptr;
pthread_mutex_t base_global_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t *pglobal_mutex = &base_global_mutex;
pthread_once_t named_mutex_once = PTHREAD_ONCE_INIT;

std::atomic<TUbiMutexSettingReader> setting_reader{nullptr};
std::atomic<int> no_create_cont_file_mutexes{-1};  // -1: not read yet

// The child owns none of the parent's lockf locks and must not touch its nodes: it forgets the list
// (the nodes stay allocated, they may still be referenced) and opens its mutexes afresh.
void named_mutex_child() {
    auto *fresh = static_cast<pthread_mutex_t *>(malloc(sizeof(pthread_mutex_t)));
    if (!fresh || pthread_mutex_init(fresh, nullptr) != 0) {
        free(fresh);
        named_mutex_list = nullptr;
        pglobal_mutex = nullptr;
        return;
    }
    pthread_mutex_lock(fresh);
    for (TUbiMutex_ *node = named_mutex_list; node; node = node->next) {
        if (node->fd >= 0) close(node->fd);
        node->fd = -1;
    }
    named_mutex_list = nullptr;
    pglobal_mutex = fresh;
    pthread_mutex_unlock(fresh);
}

void named_mutex_init() { pthread_atfork(nullptr, nullptr, named_mutex_child); }

bool container_file_mutexes_disabled() {
    int known = no_create_cont_file_mutexes.load();
    if (known < 0) {
        long value = 0;
        TUbiMutexSettingReader reader = setting_reader.load();
        if (!reader || reader(UBI_MUTEX_DISABLE_FILE_MUTEXES_SETTING, &value) != 0) value = 0;
        known = value != 0;
        no_create_cont_file_mutexes.store(known);
    }
    return known != 0;
}

bool is_container_lock_name(const char *name) {
    return strncmp(name, UBI_MUTEX_CONTAINER_PREFIX_1, 36) == 0 || strncmp(name, UBI_MUTEX_CONTAINER_PREFIX_2, 36) == 0;
}

int init_error_checking(pthread_mutex_t *mutex) {
    pthread_mutexattr_t attributes;
    int rc = pthread_mutexattr_init(&attributes);
    if (rc != 0) return rc;
    rc = pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_ERRORCHECK);
    if (rc == 0) rc = pthread_mutex_init(mutex, &attributes);
    pthread_mutexattr_destroy(&attributes);
    return rc;
}

void free_node(TUbiMutex_ *node) {
    if (node->fd >= 0) close(node->fd);
    pthread_mutex_destroy(&node->mutex);
    free(node);
}

void unlink_node(TUbiMutex_ *node) {
    if (node->prev)
        node->prev->next = node->next;
    else
        named_mutex_list = node->next;
    if (node->next) node->next->prev = node->prev;
}

void log_lockf(int priority, int fd, int lock, int rc, int error) {
    support::syslog_event(priority, "", "support_n_lockf", 113, "%s(%d, %d, %lld) = %d fail %s(%d)%s", "lockf", fd,
                          lock ? F_LOCK : F_ULOCK, 0LL, rc, support_strerror(error), error, "");
}

// Lock files that every user of the installation shares: read and write for all, execute for none.
constexpr unsigned kSharedLockPermissions = 0666;

// Opens a lock file: mode 1 takes an existing one, mode 0 creates it when missing. Never through a symbolic link
// (a link planted at the name would redirect the lock, or with a creation touch another file) and never
// truncating; the permissions are set only on a file made here, so that another owner's file is left as it is.
// -1 with errno when it cannot be opened.
int open_lock_file(const char *path, int mode, unsigned permissions) {
    if (mode == UBI_MUTEX_BY_LOCKFILE) return open(path, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    int fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, permissions);
    if (fd >= 0) {
        // Past the process's umask, so that other users can take the lock too.
        fchmod(fd, permissions);
        return fd;
    }
    if (errno != EEXIST) return -1;
    return open(path, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
}

int open_named(TUbiMutex_ **mutex, const char *name, int mode, unsigned permissions);

}  // namespace

extern "C" {

void ubi_mutex_set_setting_reader(TUbiMutexSettingReader reader) {
    setting_reader.store(reader);
    no_create_cont_file_mutexes.store(-1);
}

int ubi_mutex_lockfile_path(const char *name, char *path, size_t size) {
    const TCspPaths_ *paths = csp_get_paths();
    if (!paths || !paths->path[CSP_PATH_DATA_ROOT]) return ENOMEM;
    const char *root = paths->path[CSP_PATH_DATA_ROOT];
    struct statvfs limits;
    if (statvfs(root, &limits) != 0) return errno;
    const char *slash = strrchr(name, '/');
    const char *last = slash ? slash + 1 : name;
    size_t keep = strlen(last);
    if (limits.f_namemax > 0 && keep > limits.f_namemax - 1) keep = limits.f_namemax - 1;
    const int prefix = snprintf(path, size, "%s/tmp/.", root);
    if (prefix < 0 || static_cast<size_t>(prefix) >= size) return ENAMETOOLONG;
    size_t at = static_cast<size_t>(prefix);
    for (size_t i = 0; i < keep && at + 1 < size; ++i) {
        const unsigned char byte = static_cast<unsigned char>(last[i]);
        path[at++] = byte >= 0x80 ? kNameAlphabet[byte & 0x3F] : static_cast<char>(byte);
    }
    path[at] = '\0';
    return 0;
}

int ubi_mutex_open(TUbiMutex_ **mutex, const char *name, int mode) {
    if (!mutex || !name || mode < 0 || mode > UBI_MUTEX_BY_LOCKFILE) return errno = EINVAL;
    return open_named(mutex, name, mode, kSharedLockPermissions);
}

int ubi_mutex_open_guarded(TUbiMutex_ **mutex, const char *name, unsigned permissions) {
    if (!mutex || !name) return errno = EINVAL;
    return open_named(mutex, name, UBI_MUTEX_BY_NAME, permissions & 0666);
}

}  // extern "C"

namespace {

int open_named(TUbiMutex_ **mutex, const char *name, int mode, unsigned permissions) {
    pthread_once(&named_mutex_once, named_mutex_init);

    char key[1024];
    bool with_file = true;
    if (mode == UBI_MUTEX_BY_LOCKFILE) {
        snprintf(key, sizeof key, "%s", name);
    } else if (is_container_lock_name(name) && container_file_mutexes_disabled()) {
        snprintf(key, sizeof key, "%s", name);
        with_file = false;
    } else if (const int rc = ubi_mutex_lockfile_path(name, key, sizeof key); rc != 0) {
        return errno = rc;
    }

    pthread_mutex_t *list_mutex = pglobal_mutex;
    if (!list_mutex) return errno = ENOMEM;
    if (const int rc = pthread_mutex_lock(list_mutex); rc != 0) return errno = rc;
    for (TUbiMutex_ *node = named_mutex_list; node; node = node->next) {
        if (strcmp(node->name, key) == 0) {
            __atomic_add_fetch(&node->refcount, 1, __ATOMIC_SEQ_CST);
            *mutex = node;
            pthread_mutex_unlock(list_mutex);
            return 0;
        }
    }
    auto *node = static_cast<TUbiMutex_ *>(calloc(1, sizeof(TUbiMutex_)));
    if (!node || init_error_checking(&node->mutex) != 0) {
        free(node);
        pthread_mutex_unlock(list_mutex);
        return errno = ENOMEM;
    }
    node->fd = -1;
    node->refcount = 1;
    snprintf(node->name, sizeof node->name, "%s", key);
    if (with_file) {
        node->fd = open_lock_file(key, mode, permissions);
        if (node->fd < 0) {
            const int error = errno;
            free_node(node);
            pthread_mutex_unlock(list_mutex);
            return errno = error;
        }
    }
    node->next = named_mutex_list;
    if (named_mutex_list) named_mutex_list->prev = node;
    named_mutex_list = node;
    *mutex = node;
    pthread_mutex_unlock(list_mutex);
    return 0;
}

}  // namespace

extern "C" {

DWORD ubi_mutex_lock(TUbiMutex_ *mutex) {
    if (!mutex || pthread_mutex_lock(&mutex->mutex) != 0) return SCARD_W_CANCELLED_BY_USER;
    if (mutex->fd >= 0 && support_n_lockf(mutex->fd, 1) != 0) {
        pthread_mutex_unlock(&mutex->mutex);
        return SCARD_W_CANCELLED_BY_USER;
    }
    return 0;
}

int ubi_mutex_unlock(TUbiMutex_ *mutex) {
    if (!mutex) return EINVAL;
    const int file_rc = mutex->fd >= 0 ? support_n_lockf(mutex->fd, 0) : 0;
    const int thread_rc = pthread_mutex_unlock(&mutex->mutex);
    return thread_rc != 0 ? thread_rc : file_rc;
}

int ubi_mutex_close(TUbiMutex_ *mutex) {
    if (!mutex) return EINVAL;
    pthread_mutex_t *list_mutex = pglobal_mutex;
    if (!list_mutex || pthread_mutex_lock(list_mutex) != 0) return 1;
    if (__atomic_sub_fetch(&mutex->refcount, 1, __ATOMIC_SEQ_CST) == 0) {
        unlink_node(mutex);
        free_node(mutex);
    }
    return pthread_mutex_unlock(list_mutex) != 0 ? 1 : 0;
}

int support_n_lockf(int fd, int lock) {
    sigset_t all, saved;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &saved);
    int rc = 0;
    for (int attempt = 1; attempt <= kLockfAttempts; ++attempt) {
        errno = -1;
        rc = lockf(fd, lock ? F_LOCK : F_ULOCK, 0);
        if (rc == 0) break;
        const int error = errno;
        if (error != EINTR && error != -1) {
            log_lockf(SUPPORT_SYSLOG_ERROR, fd, lock, rc, error);
            break;
        }
        if (attempt == kLockfAttempts) {
            support::syslog_event(SUPPORT_SYSLOG_ERROR, "", "support_n_lockf", 113,
                                  "Error: EINTR/-1 retry exceeded by %s(), retry=%d errno = %s(%d)%s",
                                  "support_n_lockf", attempt, support_strerror(error), error, "");
            break;
        }
        log_lockf(SUPPORT_SYSLOG_DEBUG, fd, lock, rc, error);
        support::syslog_event(SUPPORT_SYSLOG_DEBUG, "", "support_n_lockf", 113,
                              "Info: detect %s() retry=%d errno = %s(%d)%s", "support_n_lockf", attempt,
                              support_strerror(error), error, "");
    }
    const int error = errno;
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    errno = error;
    return rc;
}

int support_mutex_init_recursive(pthread_mutex_t *mutex) {
    pthread_mutexattr_t attributes;
    if (!mutex || pthread_mutexattr_init(&attributes) != 0) return 1;
    const bool ok = pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE) == 0 &&
                    pthread_mutex_init(mutex, &attributes) == 0;
    pthread_mutexattr_destroy(&attributes);
    return ok ? 0 : 1;
}

int ubi_mutex_init_unlisted(TUbiMutex_ *mutex, const char *name) {
    if (!mutex || !name) return EINVAL;
    memset(mutex, 0, sizeof *mutex);
    mutex->fd = -1;
    if (support_mutex_init_recursive(&mutex->mutex) != 0) return ENOMEM;
    int rc = ubi_mutex_lockfile_path(name, mutex->name, sizeof mutex->name);
    if (rc == 0) {
        mutex->fd = open_lock_file(mutex->name, UBI_MUTEX_BY_NAME, kSharedLockPermissions);
        if (mutex->fd < 0) rc = errno;
    }
    if (rc != 0)
        pthread_mutex_destroy(&mutex->mutex);
    else
        mutex->refcount = 1;
    return rc;
}

void ubi_mutex_destroy_unlisted(TUbiMutex_ *mutex) {
    if (!mutex) return;
    if (mutex->fd >= 0) close(mutex->fd);
    mutex->fd = -1;
    pthread_mutex_destroy(&mutex->mutex);
}
}
