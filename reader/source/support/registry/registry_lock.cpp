// The configuration store's lock across threads and processes, reopened in a forked child.
#include "registry_lock.h"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <winapi/errors.h>

#include "support/strerror.h"
#include "support/ubimutex.h"

namespace {

TUbiMutex_ reg_ubi_named_mutex;
bool reg_mutex_ready = false;
int lock_depth = 0;  // guarded by the mutex's thread mutex
pthread_once_t si_once = PTHREAD_ONCE_INIT;
pthread_mutex_t si_open_mutex = PTHREAD_MUTEX_INITIALIZER;

// Without its lock the store cannot keep processes from overwriting each other's changes, so a
// store call fails while the lock cannot be made; the next call tries again rather than ending the
// host process.
void si_at_new_process() {
    lock_depth = 0;
    reg_mutex_ready = false;
    if (const int rc = ubi_mutex_init_unlisted(&reg_ubi_named_mutex, "registry_lock"); rc != 0) {
        fprintf(stderr, "int_ubi_mutex_open(\"registry_lock\") failed: %s\n", support_strerror(rc));
        return;
    }
    reg_mutex_ready = true;
}

bool si_ensure_open() {
    pthread_mutex_lock(&si_open_mutex);
    if (!reg_mutex_ready) si_at_new_process();
    const bool ready = reg_mutex_ready;
    pthread_mutex_unlock(&si_open_mutex);
    return ready;
}

// The child holds none of the parent's locks and may have been forked while another thread held the
// thread mutex: it starts over with a fresh mutex and its own lock file descriptor.
void si_child_after_fork() {
    if (reg_mutex_ready && reg_ubi_named_mutex.fd >= 0) close(reg_ubi_named_mutex.fd);
    pthread_mutex_init(&si_open_mutex, nullptr);
    si_at_new_process();
}

// Made on first use rather than at load, so that a process can choose its working tree first.
void si_once_init() { pthread_atfork(nullptr, nullptr, si_child_after_fork); }

}  // namespace

namespace support {

DWORD registry_lock() {
    pthread_once(&si_once, si_once_init);
    if (!si_ensure_open()) return SCARD_W_CANCELLED_BY_USER;
    if (pthread_mutex_lock(&reg_ubi_named_mutex.mutex) != 0) return SCARD_W_CANCELLED_BY_USER;
    if (lock_depth == 0 && support_n_lockf(reg_ubi_named_mutex.fd, 1) != 0) {
        pthread_mutex_unlock(&reg_ubi_named_mutex.mutex);
        return SCARD_W_CANCELLED_BY_USER;
    }
    ++lock_depth;
    return 0;
}

void registry_unlock() {
    if (lock_depth <= 0) return;  // a key carried into a forked child holds no lock there
    if (--lock_depth == 0) support_n_lockf(reg_ubi_named_mutex.fd, 0);
    pthread_mutex_unlock(&reg_ubi_named_mutex.mutex);
}

}  // namespace support
