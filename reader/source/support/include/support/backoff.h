// Back-off of retry loops over system calls that fail with EINTR or EAGAIN.
//
// A loop calls support_EagnEintr_try after each interrupted attempt (0, 1, 2 ...) and tries again.
// Attempts 1 to 127 only yield; from 128 on the thread's signals are blocked once (the previous mask goes
// to *saved_place and *saved_ref points at it) and the thread sleeps 3000 * (bit length / 8) + 1000 us;
// from 32768 on the storm flag is set to the attempt number and one line goes to the system log. The loop
// stops and fails once *storm is set, and restores the saved mask before returning (support::Backoff
// below does both).
#pragma once

#include <signal.h>

#include <winapi/export.h>
#include <winapi/types.h>

#ifdef __cplusplus
extern "C" {
#endif

ZT_EXPORT void support_EagnEintr_try(DWORD attempt, const char *caller, sigset_t *saved_place, sigset_t **saved_ref,
                                     int *storm);

#ifdef __cplusplus
}

namespace support {

// The state of one retry loop; restores the signal mask the back-off saved when it goes out of scope.
class Backoff {
public:
    explicit Backoff(const char *caller) : caller_(caller) {}
    ~Backoff() { restore(); }
    Backoff(const Backoff &) = delete;
    Backoff &operator=(const Backoff &) = delete;

    // Waits before the next attempt; false once a storm is detected and the loop must give up.
    bool next() {
        support_EagnEintr_try(attempt_++, caller_, &saved_, &saved_ref_, &storm_);
        return storm_ == 0;
    }
    void restore();
    DWORD attempts() const { return attempt_; }

private:
    const char *caller_;
    DWORD attempt_ = 0;
    sigset_t saved_{};
    sigset_t *saved_ref_ = nullptr;
    int storm_ = 0;
};

}  // namespace support
#endif
