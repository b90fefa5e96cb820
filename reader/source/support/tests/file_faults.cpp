// An interposer that makes chosen file calls fail, for the tests of the store's error paths.
#include "file_faults.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>
#include <utility>

namespace {

std::mutex armed_mutex;
std::string armed_prefix;
int armed_error = 0;

// The name of the file behind a descriptor, without its folder.
std::string file_name(int fd) {
    char target[4096];
    const ssize_t length = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target - 1);
    if (length <= 0) return {};
    const std::string path(target, static_cast<size_t>(length));
    return path.substr(path.rfind('/') + 1);
}

// The error to fail this call with, disarming; 0 to let it through.
int take_fault(int fd) {
    const std::lock_guard<std::mutex> lock(armed_mutex);
    if (armed_error == 0 || file_name(fd).rfind(armed_prefix, 0) != 0) return 0;
    return std::exchange(armed_error, 0);
}

}  // namespace

namespace file_faults {

void fail_next_fchmod(const char *name_prefix, int error) {
    const std::lock_guard<std::mutex> lock(armed_mutex);
    armed_prefix = name_prefix;
    armed_error = error;
}

}  // namespace file_faults

extern "C" int fchmod(int fd, mode_t mode) noexcept {
    if (const int error = take_fault(fd); error != 0) {
        errno = error;
        return -1;
    }
    static const auto real = reinterpret_cast<int (*)(int, mode_t)>(dlsym(RTLD_NEXT, "fchmod"));
    return real(fd, mode);
}
