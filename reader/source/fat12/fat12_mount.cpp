// Locking a fat12 reader mounts its drive at the base path; unlocking unmounts it. The named mutex is held
// from a successful lock to the unlock, so one process at a time uses a removable medium.
#include <unistd.h>

#include <string>
#include <vector>

#include <winapi/errors.h>

#include "fat12_internal.h"
#include "support/users.h"

namespace zt::reader {

namespace {

constexpr char kMountPath[] = "\\config\\apppath\\mount";
constexpr char kUnmountPath[] = "\\config\\apppath\\umount";

std::string Program(const char *setting, const char *fallback) {
    const std::string configured = ConfigString(setting);
    return configured.empty() ? fallback : configured;
}

// The mount program runs with the process's own identity (mounting needs it), never the impersonated one:
// the thread's impersonation is ended around it and taken up again by uid and gid afterwards.
int RunAsProcess(const std::vector<const char *> &argv) {
    uint32_t uid = 0, gid = 0;
    if (support_user_id_ex(nullptr, nullptr, &uid, &gid) != 0) return -1;
    if (support_revert_to_self() != 0) return -1;
    int result = -1;
    if (support_thread_actualize_uids() == 0) {
        result = RunProgram({argv.data(), nullptr, false, false, -1}, nullptr);
        support_thread_deactualize_uids();
    }
    support_impersonate_user_by_uids(uid, gid);
    return result;
}

}  // namespace

DWORD Mount(void *context, void *) {
    auto *reader = static_cast<TFat12Context_ *>(context);
    if (reader == nullptr || reader->base_path == nullptr) return ERROR_INVALID_PARAMETER;
    if (reader->locked) return 0;
    if (ubi_mutex_lock(reader->mutex) != 0) return SCARD_W_CANCELLED_BY_USER;

    const std::string program = Program(kMountPath, "/bin/mount");
    uint32_t uid = 0, gid = 0;
    std::string owner;
    std::vector<const char *> argv{program.c_str()};
    // A root process mounts the medium for the user it acts for, readable by that user alone.
    if (getuid() == 0 && support_user_id_ex(nullptr, nullptr, &uid, &gid) == 0) {
        owner = "uid=" + std::to_string(uid);
        argv.insert(argv.end(), {"-o", owner.c_str(), "-o", "umask=077"});
    }
    argv.push_back(reader->base_path);
    argv.push_back(nullptr);
    if (!IsRunnable(program) || RunAsProcess(argv) != 0) {
        ubi_mutex_unlock(reader->mutex);
        return SCARD_E_READER_UNAVAILABLE;
    }
    reader->locked = 1;
    return 0;
}

DWORD Unmount(void *context, void *) {
    auto *reader = static_cast<TFat12Context_ *>(context);
    if (reader == nullptr) return ERROR_INVALID_PARAMETER;
    if (!reader->locked) return 0;
    const std::string program = Program(kUnmountPath, "/bin/umount");
    if (reader->base_path != nullptr && IsRunnable(program)) {
        const std::vector<const char *> argv{program.c_str(), reader->base_path, nullptr};
        RunAsProcess(argv);
    }
    reader->locked = 0;
    ubi_mutex_unlock(reader->mutex);
    return 0;
}

}  // namespace zt::reader
