// Folder and mode changes and file opening made as the thread's user, retried on transient errors and logged step by step.
#include "support/asuser.h"

#include <sys/stat.h>

#include <cerrno>

#include "support/backoff.h"
#include "support/strerror.h"
#include "support/syslog.h"
#include "support/users.h"

namespace support {
namespace {

bool transient(int error) { return error == EINTR || error == EAGAIN || error == EINPROGRESS; }

void log_identity_step(const FileStep &step, const char *which, DWORD rc, int error) {
    syslog_event(SUPPORT_SYSLOG_ERROR, "", step.name, step.line, "%s() %s() rc=%d errno = %s(%d)%s", step.name, which,
                 static_cast<int>(rc), support_strerror(error), error, "");
}

std::function<void(int, int)> log_path_step(const char *call, const char *path, mode_t mode, const FileStep &step) {
    return [=](int result, int error) {
        if (error == EEXIST && call[0] == 'm') return;  // an existing folder is what mkdir was after
        syslog_event(SUPPORT_SYSLOG_DEBUG, "", step.name, step.line, "%s(%s, 0%o) = %d fail %s(%d)%s", call, path,
                     static_cast<unsigned>(mode), result, support_strerror(error), error, "");
    };
}

}  // namespace

int as_thread_user(const FileStep &step, const std::function<int()> &op,
                   const std::function<void(int result, int error)> &report_failure) {
    Backoff backoff(step.name);
    for (;;) {
        const DWORD entered = support_thread_actualize_uids();
        if (entered != 0) {
            const int error = errno;
            log_identity_step(step, "support_thread_actualize_uids", entered, error);
            // Only an interrupted switch is worth another try; a refused one stays refused.
            if (transient(error) && backoff.next()) continue;
            backoff.restore();
            errno = EPERM;
            return -1;
        }
        errno = 0;
        const int result = op();
        const int error = errno;
        if (const DWORD left = support_thread_deactualize_uids(); left != 0) {
            log_identity_step(step, "support_thread_deactualize_uids", left, errno);
        }
        if (result == -1 && transient(error) && backoff.next()) continue;
        if (result == -1) report_failure(result, error);
        backoff.restore();
        errno = error;
        return result;
    }
}

int support_an_mkdir(const char *path, mode_t mode) {
    const FileStep step{"support_an_mkdir", 53};
    return as_thread_user(
        step, [&] { return mkdir(path, mode); }, log_path_step("mkdir", path, mode, step));
}

int support_an_chmod(const char *path, mode_t mode) {
    const FileStep step{"support_an_chmod", 45};
    return as_thread_user(
        step, [&] { return chmod(path, mode); }, log_path_step("chmod", path, mode, step));
}

FILE *support_an_fopen(const char *path, const char *mode) {
    const FileStep step{"support_an_fopen", 87};
    FILE *stream = nullptr;
    const auto report = [&](int, int error) {
        syslog_event(SUPPORT_SYSLOG_DEBUG, "", step.name, step.line, "%s(\"%s\", \"%s\") = 0x%p fail %s(%d)%s", "fopen",
                     path, mode, static_cast<void *>(stream), support_strerror(error), error, "");
    };
    const int rc = as_thread_user(
        step, [&] { return (stream = fopen(path, mode)) ? 0 : -1; }, report);
    return rc == 0 ? stream : nullptr;
}

}  // namespace support
