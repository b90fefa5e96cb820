// The back-off between attempts of a call that failed with EAGAIN or EINTR: a yield, then sleeps with signals held, and
// a log line on a storm.
#include "support/backoff.h"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <bit>
#include <cerrno>

#include "support/strerror.h"
#include "support/syslog.h"

extern "C" void support_EagnEintr_try(DWORD attempt, const char *caller, sigset_t *saved_place, sigset_t **saved_ref,
                                      int *storm) {
    if (attempt == 0) return;
    const int saved_errno = errno;
    const unsigned k = static_cast<unsigned>(std::bit_width(attempt)) / 8;
    if (k == 0) {
        sched_yield();
    } else {
        if (saved_ref && !*saved_ref && saved_place) {
            sigset_t all;
            sigfillset(&all);
            if (pthread_sigmask(SIG_SETMASK, &all, saved_place) == 0) *saved_ref = saved_place;
        }
        usleep(3000 * k + 1000);
        if (k >= 2 && storm && *storm == 0) {
            *storm = static_cast<int>(attempt);
            support::syslog_event(SUPPORT_SYSLOG_ERROR, "", "support_EagnEintr_try", 122,
                                  "EINTR/EAGAIN storm detect by %s(), retry=%d errno = %s(%d)%s", caller ? caller : "",
                                  static_cast<int>(attempt), support_strerror(saved_errno), saved_errno, "");
        }
    }
    errno = saved_errno;
}

namespace support {

void Backoff::restore() {
    if (saved_ref_) {
        pthread_sigmask(SIG_SETMASK, saved_ref_, nullptr);
        saved_ref_ = nullptr;
    }
}

}  // namespace support
