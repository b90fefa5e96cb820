#include "file_faults.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>

namespace {

std::atomic<int> fchmod_error{0};

}  // namespace

namespace file_faults {

void fail_next_fchmod(int error) { fchmod_error = error; }

}  // namespace file_faults

extern "C" int fchmod(int fd, mode_t mode) noexcept {
    if (const int error = fchmod_error.exchange(0); error != 0) {
        errno = error;
        return -1;
    }
    static const auto real = reinterpret_cast<int (*)(int, mode_t)>(dlsym(RTLD_NEXT, "fchmod"));
    return real(fd, mode);
}
