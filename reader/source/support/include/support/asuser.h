// File-system steps run as the thread's user, retried through the back-off while the system answers
// EINTR, EAGAIN or EINPROGRESS. Failures are written to the system log as "<name>:<line>" events.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <functional>

namespace support {

struct FileStep {
    const char *name;  // e.g. "support_an_mkdir"
    int line;
};

// Runs op (a system-call-like function: -1 and errno on failure) between support_thread_actualize_uids
// and support_thread_deactualize_uids. report_failure is called once for a final failure of op. Returns
// op's result with its errno; -1 with errno EPERM when the identity cannot be put in force.
int as_thread_user(const FileStep &step, const std::function<int()> &op,
                   const std::function<void(int result, int error)> &report_failure);

// mkdir(2) as the thread's user: 0 when made, -1 and errno otherwise (EEXIST is not logged).
int support_an_mkdir(const char *path, mode_t mode);
// chmod(2) as the thread's user.
int support_an_chmod(const char *path, mode_t mode);
// fopen(3) as the thread's user: the stream, or null with errno (the failure is logged).
FILE *support_an_fopen(const char *path, const char *mode);

}  // namespace support
