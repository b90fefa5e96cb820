#include "registry_lock.h"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <winapi/errors.h>

#include "support/strerror.h"
#include "support/ubimutex.h"

namespace {

TUbiMutex_ reg_ubi_named_mutex;
int lock_depth = 0;  // guarded by the mutex's thread mutex
pthread_once_t si_once = PTHREAD_ONCE_INIT;

// Without its lock the store cannot keep processes from overwriting each other's changes.
void si_at_new_process() {
    lock_depth = 0;
    if (const int rc = ubi_mutex_init_unlisted(&reg_ubi_named_mutex, "registry_lock"); rc != 0) {
        fprintf(stderr, "int_ubi_mutex_open(\"registry_lock\") failed: %s\n", support_strerror(rc));
        exit(rc);
    }
}

// The child holds none of the parent's locks and may have been forked while another thread held the
// thread mutex: it starts over with a fresh mutex and its own lock file descriptor.
void si_child_after_fork() {
    if (reg_ubi_named_mutex.fd >= 0) close(reg_ubi_named_mutex.fd);
    si_at_new_process();
}

// Made on first use rather than at load, so that a process can choose its working tree first.
void si_once_init() {
    si_at_new_process();
    pthread_atfork(nullptr, nullptr, si_child_after_fork);
}

}  // namespace

namespace support {

DWORD registry_lock() {
    pthread_once(&si_once, si_once_init);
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
