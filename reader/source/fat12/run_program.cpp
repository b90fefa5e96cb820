// Outside programs of the readers (mount, umount and the reader script): started by argument vector with
// no shell and no search, waited for with a deadline, their answer read from a pipe.
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <vector>

#include "fat12_internal.h"
#include "support/registry.h"

extern char **environ;

namespace zt::reader {

namespace {

// The first wait is longer than the deadline so that a program that answers at the last moment is still
// read; every later wait takes only what is left.
constexpr int kFirstWaitMs = 5500;
// After the answer's end the program is polled for its exit in these steps.
constexpr int kExitPollMs = 10;

int64_t NowMs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t{now.tv_sec} * 1000 + now.tv_nsec / 1000000;
}

// What the child needs, all prepared before fork: after fork only async-signal-safe calls are made.
struct ChildPlan {
    const char *const *argv;
    const char *const *envp;
    int output;  // the pipe's write end, or -1 for /dev/null
    long descriptors;  // one past the highest descriptor to close where close_range is missing
    bool dropIds;
    bool setGroups;
    std::vector<gid_t> groups;
    uid_t uid;
    gid_t gid;
};

[[noreturn]] void RunChild(const ChildPlan &plan) {
    const int null = open("/dev/null", O_RDWR);
    if (null < 0) _exit(1);
    if (dup2(null, STDIN_FILENO) < 0 || dup2(plan.output >= 0 ? plan.output : null, STDOUT_FILENO) < 0 ||
        dup2(null, STDERR_FILENO) < 0)
        _exit(1);
    // No descriptor of the engine (key files, lock files, the configuration) reaches the program.
    if (syscall(SYS_close_range, 3u, ~0u, 0u) != 0) {
        for (long fd = 3; fd < plan.descriptors; ++fd) close(static_cast<int>(fd));
    }
    if (plan.dropIds) {
        // Groups before the user: once the user id is dropped, the groups can no longer be changed.
        if (plan.setGroups && setgroups(plan.groups.size(), plan.groups.data()) != 0) _exit(1);
        if (setresgid(plan.gid, plan.gid, plan.gid) != 0) _exit(1);
        if (setresuid(plan.uid, plan.uid, plan.uid) != 0) _exit(1);
    }
    execve(plan.argv[0], const_cast<char *const *>(plan.argv),
           const_cast<char *const *>(plan.envp != nullptr ? plan.envp : environ));
    _exit(1);
}

// The real user's groups; only a privileged process may set them, an unprivileged one keeps its own.
void PlanIds(ChildPlan &plan) {
    plan.uid = getuid();
    plan.gid = getgid();
    plan.setGroups = geteuid() == 0;
    if (!plan.setGroups) return;
    plan.groups.assign(1, plan.gid);
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? size : 16384);
    passwd entry{}, *found = nullptr;
    if (getpwuid_r(plan.uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return;
    int count = 64;
    std::vector<gid_t> groups(count);
    if (getgrouplist(entry.pw_name, plan.gid, groups.data(), &count) < 0) {
        groups.resize(count);
        if (getgrouplist(entry.pw_name, plan.gid, groups.data(), &count) < 0) return;
    }
    groups.resize(count);
    plan.groups = groups;
}

// Reads what is ready, at most about one pipe's worth a call, so that a program writing without end still
// meets its deadline.
void Collect(int fd, bool capture, std::string &output, bool &ended) {
    constexpr int kChunksPerCall = 128;
    char chunk[512];
    for (int chunks = 0; chunks < kChunksPerCall; ++chunks) {
        const ssize_t got = read(fd, chunk, sizeof(chunk));
        if (got > 0) {
            if (capture && output.size() < kOutputLimit)
                output.append(chunk, std::min<size_t>(got, kOutputLimit - output.size()));
            continue;
        }
        if (got == 0 || (errno != EINTR && errno != EAGAIN)) ended = true;
        if (got < 0 && errno == EINTR) continue;
        return;
    }
}

int ExitStatus(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

}  // namespace

bool IsRunnable(const std::string &path) {
    struct stat info {};
    return !path.empty() && path[0] == '/' && stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
           access(path.c_str(), X_OK) == 0;
}

std::string ConfigString(const std::string &path) {
    char buffer[kOutputLimit + 1] = {};
    DWORD length = kOutputLimit;
    if (support_registry_get_string(path.c_str(), &length, buffer) != 0) return {};
    return buffer;
}

int RunProgram(const ProgramRun &run, std::string *output) {
    if (output != nullptr) output->clear();
    int pipeEnds[2] = {-1, -1};
    if (pipe2(pipeEnds, O_CLOEXEC) != 0) return -1;
    if (fcntl(pipeEnds[0], F_SETFL, fcntl(pipeEnds[0], F_GETFL) | O_NONBLOCK) != 0) {
        close(pipeEnds[0]);
        close(pipeEnds[1]);
        return -1;
    }
    const long descriptors = sysconf(_SC_OPEN_MAX);
    ChildPlan plan{run.argv, run.envp, pipeEnds[1], descriptors > 0 ? descriptors : 1024, run.asRealUser, false, {},
                   0,        0};
    if (run.asRealUser) PlanIds(plan);

    const pid_t child = fork();
    if (child == 0) RunChild(plan);
    close(pipeEnds[1]);
    if (child < 0) {
        close(pipeEnds[0]);
        return -1;
    }

    std::string collected;
    const int64_t start = NowMs();
    bool outputEnded = false, first = true;
    int status = 0;
    pid_t ended = 0;
    for (;;) {
        int wait = -1;
        if (run.deadlineMs >= 0) {
            const int64_t left = run.deadlineMs - (NowMs() - start);
            wait = first ? kFirstWaitMs : static_cast<int>(left > 0 ? left : 0);
        }
        if (outputEnded && (wait < 0 || wait > kExitPollMs)) wait = kExitPollMs;
        first = false;
        pollfd watched{outputEnded ? -1 : pipeEnds[0], POLLIN, 0};
        const int ready = poll(&watched, 1, wait);
        if (ready > 0) Collect(pipeEnds[0], run.capture, collected, outputEnded);
        if (ready < 0 && errno != EINTR) outputEnded = true;
        ended = waitpid(child, &status, WNOHANG);
        if (ended == child) break;
        if (ended < 0 && errno != EINTR) break;
        if (run.deadlineMs >= 0 && NowMs() - start >= run.deadlineMs) {
            kill(child, SIGKILL);
            // Reaped at once, so that no zombie outlives the call.
            while (waitpid(child, &status, 0) < 0 && errno == EINTR) {}
            close(pipeEnds[0]);
            return -1;
        }
    }
    int result = ended == child ? ExitStatus(status) : -1;
    if (result == 0 && !outputEnded) Collect(pipeEnds[0], run.capture, collected, outputEnded);
    close(pipeEnds[0]);
    if (result == 0 && output != nullptr) *output = collected;
    return result;
}

}  // namespace zt::reader
