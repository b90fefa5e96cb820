// User identities: lookups by name and id, the real and effective identity records and impersonation.
#include "support/users.h"

#include <dirent.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include <winapi/errors.h>

#include "support/snapshot.h"
#include "support/strerror.h"
#include "support/syslog.h"

namespace {

constexpr size_t kIdentSize = 1024;
constexpr int kLookupAttempts = 20;
constexpr size_t kLookupBufferSize = 1024;
constexpr uint32_t kNoId = static_cast<uint32_t>(-1);

struct IdentityRecord {
    uint32_t uid;
    uint32_t gid;
    char ident[kIdentSize];  // empty: computed on demand
    char hsm_dir[kIdentSize];  // the user directory name in HSM mode
};

// The process's identity state; a forked child builds a fresh one (uid2_as_new_process).
struct SupportEUIDInitializer {
    explicit SupportEUIDInitializer(bool is_static);

    bool is_static;
    bool key_ready = false;
    pthread_key_t key{};
    pthread_rwlock_t lock = PTHREAD_RWLOCK_INITIALIZER;
    pthread_once_t uids_once = PTHREAD_ONCE_INIT;
    DWORD real_error = 0;
    IdentityRecord real{};
    uint32_t in_force_uid = kNoId;  // the identity in force in the process (delayed mode)
    uint32_t in_force_gid = kNoId;
};

std::atomic<int> delayed_impersonate{0};
std::atomic<int> hsm_mode{0};
std::atomic<int> kb2_mode{0};

// Built on first use as well as at load, so that other modules' load-time code may already ask.
SupportEUIDInitializer &baseEUIDInitializer() {
    static SupportEUIDInitializer record(true);
    return record;
}
std::atomic<SupportEUIDInitializer *> child_record{nullptr};

SupportEUIDInitializer &process() {
    SupportEUIDInitializer *child = child_record.load();
    return child ? *child : baseEUIDInitializer();
}

const char *support_ident_() { return process().is_static ? "suid2" : ""; }

void uid2_as_new_process() {
    // The parent's record (its lock possibly held by a thread that does not exist here) is left alone.
    auto *fresh = new (std::nothrow) SupportEUIDInitializer(false);
    if (fresh) child_record.store(fresh);
}

const bool made_at_load = (baseEUIDInitializer(), true);

SupportEUIDInitializer::SupportEUIDInitializer(bool is_static_record) : is_static(is_static_record) {
    key_ready = pthread_key_create(&key, free) == 0;
    if (is_static) pthread_atfork(nullptr, nullptr, uid2_as_new_process);
}

class SignalsBlocked {
public:
    SignalsBlocked() {
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &saved_);
    }
    ~SignalsBlocked() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }

private:
    sigset_t saved_;
};

struct Lookup {
    bool found = false;
    uint32_t uid = 0, gid = 0;
    std::string name;
};

// One user-database lookup, by name or by id, with every signal blocked and interrupted calls retried.
// 0 (found or not), or 0x80090010 when the database cannot answer.
DWORD lookup_user(const char *by_name, uint32_t by_uid, Lookup &out) {
    const char *step = by_name ? "support_n_getpwnam_r" : "support_n_getpwuid_r";
    const int line = by_name ? 52 : 78;
    const std::string key = by_name ? by_name : std::to_string(by_uid);
    SignalsBlocked blocked;
    for (int attempt = 1; attempt <= kLookupAttempts; ++attempt) {
        struct passwd entry {
        }, *result = nullptr;
        char buffer[kLookupBufferSize];
        errno = 0;
        const int rc = by_name ? getpwnam_r(by_name, &entry, buffer, sizeof buffer, &result)
                               : getpwuid_r(by_uid, &entry, buffer, sizeof buffer, &result);
        if (rc == 0 || rc == ENOENT || rc == ESRCH) {
            if (result) {
                out.found = true;
                out.uid = result->pw_uid;
                out.gid = result->pw_gid;
                out.name = result->pw_name;
            }
            return 0;
        }
        if (rc != EINTR) {
            support::syslog_event(SUPPORT_SYSLOG_ERROR, support_ident_(), step, line,
                                  "%s(%s, 0x%p, 0x%p, %lu, 0x%p) = %d fail %s(%d)%s",
                                  by_name ? "getpwnam_r" : "getpwuid_r", key.c_str(), static_cast<void *>(&entry),
                                  static_cast<void *>(buffer), static_cast<unsigned long>(sizeof buffer),
                                  static_cast<void *>(&result), rc, support_strerror(rc), rc, "");
            return NTE_PERM;
        }
        if (attempt == kLookupAttempts) {
            support::syslog_event(SUPPORT_SYSLOG_ERROR, support_ident_(), step, line,
                                  "Error: EINTR/-1 retry exceeded by %s(), retry=%d errno = %s(%d)%s", step, attempt,
                                  support_strerror(rc), rc, "");
            break;
        }
        support::syslog_event(SUPPORT_SYSLOG_DEBUG, support_ident_(), step, line,
                              "Info: detect %s() retry=%d errno = %s(%d)%s", step, attempt, support_strerror(rc), rc,
                              "");
    }
    return NTE_PERM;
}

// The user of an id as the thread's operation snapshot first saw it: every store file an operation
// opens names its folder and its lock after the user, and each lookup reads the whole user database.
struct KeptLookup {
    uint64_t snapshot = 0;
    uint32_t uid = 0;
    Lookup found;
};
thread_local KeptLookup kept_lookup;

DWORD lookup_user_by_id(uint32_t uid, Lookup &out) {
    const uint64_t snapshot = support::snapshot_in_force();
    if (snapshot != 0 && kept_lookup.snapshot == snapshot && kept_lookup.uid == uid) {
        out = kept_lookup.found;
        return 0;
    }
    const DWORD rc = lookup_user(nullptr, uid, out);
    if (rc == 0 && snapshot != 0) kept_lookup = KeptLookup{snapshot, uid, out};
    return rc;
}

DWORD support_user_id_(uint32_t uid, uint32_t gid, char *ident) {
    if (!hsm_mode.load()) {
        Lookup found;
        const DWORD rc = lookup_user_by_id(uid, found);
        if (rc != 0) return rc;
        if (found.found) {
            snprintf(ident, kIdentSize, "%s", found.name.c_str());
            return 0;
        }
    }
    snprintf(ident, kIdentSize, "%d.%d", static_cast<int>(uid), static_cast<int>(gid));
    return 0;
}

void make_real_record() {
    SupportEUIDInitializer &p = process();
    p.real.uid = getuid();
    p.real.gid = getgid();
    p.real_error = support_user_id_(p.real.uid, p.real.gid, p.real.ident);
}

// The process's real identity, made once on first use; null when its identifier cannot be found.
const IdentityRecord *real_record(DWORD &error) {
    SupportEUIDInitializer &p = process();
    pthread_once(&p.uids_once, make_real_record);
    error = p.real_error;
    return error == 0 ? &p.real : nullptr;
}

// The calling thread's record (delayed mode), a copy of the real identity on first use.
IdentityRecord *thread_record(DWORD &error) {
    SupportEUIDInitializer &p = process();
    if (!p.key_ready) {
        error = NTE_NO_MEMORY;
        return nullptr;
    }
    if (auto *record = static_cast<IdentityRecord *>(pthread_getspecific(p.key))) return record;
    const IdentityRecord *real = real_record(error);
    if (!real) return nullptr;
    auto *record = static_cast<IdentityRecord *>(malloc(sizeof(IdentityRecord)));
    if (!record || pthread_setspecific(p.key, record) != 0) {
        free(record);
        error = NTE_NO_MEMORY;
        return nullptr;
    }
    *record = *real;
    return record;
}

DWORD copy_out(const char *text, DWORD *length, char *buffer) {
    const size_t needed = strlen(text);
    if (buffer && *length != 0) {
        if (*length < needed) {
            *length = static_cast<DWORD>(needed);
            return NTE_NO_MEMORY;
        }
        memcpy(buffer, text, needed + 1);
    }
    *length = static_cast<DWORD>(needed);
    return 0;
}

// The identifier in force for the calling thread.
DWORD current_ident(char *ident) {
    if (!delayed_impersonate.load()) return support_user_id_(geteuid(), getegid(), ident);
    DWORD error = 0;
    IdentityRecord *record = thread_record(error);
    if (!record) return error;
    if (!record->ident[0]) {
        error = support_user_id_(record->uid, record->gid, record->ident);
        if (error != 0) return error;
    }
    memcpy(ident, record->ident, kIdentSize);
    return 0;
}

void log_identity(int line, const char *format, uint32_t id, int error) {
    support::syslog_event(SUPPORT_SYSLOG_ERROR, support_ident_(), "support_impersonate_user_", line, format,
                          static_cast<int>(id), support_strerror(error), error, "");
}

DWORD support_impersonate_user_(uint32_t uid, uint32_t gid) {
    if (setegid(gid) != 0) {
        log_identity(255, "setegid(%d): fail %s(%d)%s", gid, errno);
        return NTE_PERM;
    }
    if (seteuid(uid) != 0) {
        log_identity(263, "seteuid(%d): fail %s(%d)%s", uid, errno);
        if (setegid(getgid()) != 0) log_identity(268, "setegid(%d): fail %s(%d)%s", getgid(), errno);
        return NTE_PERM;
    }
    return 0;
}

// Back to the real ids where the ids in force differ; the user first, since it carries the privilege.
DWORD switch_to_real(uint32_t in_force_uid, uint32_t in_force_gid, const IdentityRecord &real) {
    if (in_force_uid != real.uid && seteuid(real.uid) != 0) {
        log_identity(__LINE__, "seteuid(%d): fail %s(%d)%s", real.uid, errno);
        return NTE_PERM;
    }
    if (in_force_gid != real.gid && setegid(real.gid) != 0) {
        log_identity(__LINE__, "setegid(%d): fail %s(%d)%s", real.gid, errno);
        return NTE_PERM;
    }
    return 0;
}

// "uid.gid" with both parts decimal, at most 32766, and a part of value 0 written as "0".
bool parse_uids(const char *text, uint32_t &uid, uint32_t &gid) {
    if (strlen(text) >= 63) return false;
    const char *dot = strchr(text, '.');
    if (!dot) return false;
    auto part = [](const char *begin, const char *end, uint32_t &value) {
        if (begin == end || end - begin > 5) return false;
        unsigned long number = 0;
        for (const char *c = begin; c < end; ++c) {
            if (*c < '0' || *c > '9') return false;
            number = number * 10 + static_cast<unsigned long>(*c - '0');
        }
        if (number > 32766 || (number == 0 && end - begin != 1)) return false;
        value = static_cast<uint32_t>(number);
        return true;
    };
    return part(text, dot, uid) && part(dot + 1, dot + strlen(dot), gid);
}

bool per_operation_switching() { return delayed_impersonate.load() && !kb2_mode.load(); }

void log_lock_failure(int line, const char *what, int rc) {
    support::syslog_event(SUPPORT_SYSLOG_ERROR, support_ident_(), "support_thread_actualize_uids_imp", line,
                          "%s fail %s(%d)%s", what, support_strerror(rc), rc, "");
}

}  // namespace

struct TSupportDir_ {
    DIR *dir;
    char *path;
};

extern "C" {

void support_set_impersonate(int delayed, int hsm, int kb2) {
    delayed_impersonate.store(delayed);
    hsm_mode.store(hsm);
    kb2_mode.store(kb2);
}

DWORD support_user_id(DWORD *length, char *buffer) {
    if (!length) return ERROR_INVALID_PARAMETER;
    char ident[kIdentSize];
    const DWORD rc = current_ident(ident);
    return rc != 0 ? rc : copy_out(ident, length, buffer);
}

DWORD support_user_name(char *buffer, DWORD *length) { return support_user_id(length, buffer); }

DWORD support_user_id_ex(DWORD *length, char *buffer, uint32_t *uid, uint32_t *gid) {
    if ((!uid && !gid) || (buffer && !length)) return ERROR_INVALID_PARAMETER;
    uint32_t user = geteuid(), group = getegid();
    if (delayed_impersonate.load()) {
        DWORD error = 0;
        const IdentityRecord *record = thread_record(error);
        if (!record) return error;
        user = record->uid;
        group = record->gid;
    }
    if (uid) *uid = user;
    if (gid) *gid = group;
    return length ? support_user_id(length, buffer) : 0;
}

DWORD support_user_dir(DWORD *length, char *buffer) {
    if (!length) return ERROR_INVALID_PARAMETER;
    if (!hsm_mode.load()) return support_user_id(length, buffer);
    char name[kIdentSize];
    if (delayed_impersonate.load()) {
        DWORD error = 0;
        IdentityRecord *record = thread_record(error);
        if (!record) return error;
        snprintf(record->hsm_dir, kIdentSize, "%d.%d", static_cast<int>(record->gid), static_cast<int>(record->gid));
        memcpy(name, record->hsm_dir, kIdentSize);
    } else {
        snprintf(name, sizeof name, "%d.%d", static_cast<int>(getegid()), static_cast<int>(getegid()));
    }
    return copy_out(name, length, buffer);
}

DWORD support_impersonate_user(const char *user) {
    if (!user) return ERROR_INVALID_PARAMETER;
    uint32_t uid = 0, gid = 0;
    const bool by_ids = parse_uids(user, uid, gid);
    if (!by_ids) {
        Lookup found;
        if (lookup_user(user, 0, found) != 0 || !found.found) return NTE_PERM;
        uid = found.uid;
        gid = found.gid;
    }
    if (!delayed_impersonate.load()) return support_impersonate_user_by_uids(uid, gid);
    DWORD error = 0;
    IdentityRecord *record = thread_record(error);
    if (!record) return error;
    record->uid = uid;
    record->gid = gid;
    if (hsm_mode.load())
        snprintf(record->ident, kIdentSize, "%d.%d", static_cast<int>(uid), static_cast<int>(gid));
    else
        snprintf(record->ident, kIdentSize, "%s", by_ids ? "" : user);
    return 0;
}

DWORD support_impersonate_user_by_uids(uint32_t uid, uint32_t gid) {
    if (!delayed_impersonate.load()) {
        // Acting for a second user starts from the real identity, which alone may switch again.
        const DWORD rc = switch_to_real(geteuid(), getegid(), IdentityRecord{getuid(), getgid(), {}, {}});
        return rc != 0 ? rc : support_impersonate_user_(uid, gid);
    }
    DWORD error = 0;
    IdentityRecord *record = thread_record(error);
    if (!record) return error;
    record->uid = uid;
    record->gid = gid;
    if (hsm_mode.load())
        snprintf(record->ident, kIdentSize, "%d.%d", static_cast<int>(uid), static_cast<int>(gid));
    else
        record->ident[0] = '\0';
    return 0;
}

DWORD support_revert_to_self(void) {
    if (!delayed_impersonate.load()) {
        return switch_to_real(geteuid(), getegid(), IdentityRecord{getuid(), getgid(), {}, {}});
    }
    DWORD error = 0;
    IdentityRecord *record = thread_record(error);
    const IdentityRecord *real = record ? real_record(error) : nullptr;
    if (!real) return error;
    *record = *real;
    return 0;
}

DWORD support_thread_actualize_uids(void) {
    if (!per_operation_switching()) return 0;
    DWORD error = 0;
    const IdentityRecord *mine = thread_record(error);
    const IdentityRecord *real = mine ? real_record(error) : nullptr;
    if (!real) return error;
    SupportEUIDInitializer &p = process();
    for (int attempt = 1; attempt <= 3; ++attempt) {
        if (const int rc = pthread_rwlock_rdlock(&p.lock); rc != 0) {
            log_lock_failure(565, "pthread_rwlock_rdlock()", rc);
            return static_cast<DWORD>(rc);
        }
        if (p.in_force_uid == mine->uid && p.in_force_gid == mine->gid) return 0;
        pthread_rwlock_unlock(&p.lock);
        if (const int rc = pthread_rwlock_wrlock(&p.lock); rc != 0) {
            log_lock_failure(580, "pthread_rwlock_wrlock()", rc);
            return static_cast<DWORD>(rc);
        }
        DWORD rc = switch_to_real(p.in_force_uid, p.in_force_gid, *real);
        if (rc == 0) rc = support_impersonate_user_(mine->uid, mine->gid);
        if (rc != 0) {
            p.in_force_uid = p.in_force_gid = kNoId;
            pthread_rwlock_unlock(&p.lock);
            return rc;
        }
        p.in_force_uid = mine->uid;
        p.in_force_gid = mine->gid;
        if (attempt == 3) return 0;
        pthread_rwlock_unlock(&p.lock);
    }
    return 0;
}

DWORD support_thread_deactualize_uids(void) {
    if (!per_operation_switching()) return 0;
    const int rc = pthread_rwlock_unlock(&process().lock);
    if (rc != 0) {
        support::syslog_event(SUPPORT_SYSLOG_ERROR, support_ident_(), "support_thread_deactualize_uids", 625,
                              "pthread_mutex_unlock() fail %s(%d)%s", support_strerror(rc), rc, "");
    }
    return static_cast<DWORD>(rc);
}

DWORD support_opendir(const char *path, DWORD *max_path, TSupportDir_ **handle) {
    if (!path || !handle) return ERROR_INVALID_PARAMETER;
    DIR *dir = opendir(path);
    if (!dir) return ERROR_INVALID_PARAMETER;
    auto *opened = static_cast<TSupportDir_ *>(malloc(sizeof(TSupportDir_)));
    char *copy = strdup(path);
    if (!opened || !copy) {
        free(opened);
        free(copy);
        closedir(dir);
        return NTE_NO_MEMORY;
    }
    if (max_path) {
        const long limit = pathconf(path, _PC_PATH_MAX);
        *max_path = limit > 0 ? static_cast<DWORD>(limit) : 1024;
    }
    opened->dir = dir;
    opened->path = copy;
    *handle = opened;
    return 0;
}

DWORD support_nextent(TSupportDir_ *handle, char *name, int *kind) {
    if (!handle || !name || !kind) return ERROR_INVALID_PARAMETER;
    errno = 0;
    const struct dirent *entry = readdir(handle->dir);
    if (!entry) return errno == 0 ? ERROR_FILE_NOT_FOUND : ERROR_INVALID_PARAMETER;
    *kind = 0;
    if (entry->d_name[0] != '.') {
        const size_t size = strlen(handle->path) + strlen(entry->d_name) + 2;
        char *path = static_cast<char *>(malloc(size));
        if (!path) return NTE_NO_MEMORY;
        snprintf(path, size, "%s/%s", handle->path, entry->d_name);
        if (support_thread_actualize_uids() == 0) {
            struct stat st;
            const bool examined = stat(path, &st) == 0;
            support_thread_deactualize_uids();
            if (examined) *kind = S_ISDIR(st.st_mode) ? 2 : 1;
        }
        free(path);
    }
    strcpy(name, entry->d_name);
    return 0;
}

DWORD support_closedir(TSupportDir_ *handle) {
    if (handle) {
        closedir(handle->dir);
        free(handle->path);
        free(handle);
    }
    return 0;
}
}
