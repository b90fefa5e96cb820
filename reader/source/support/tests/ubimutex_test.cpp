// Named mutexes between threads and between processes.
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <string>

#include <gtest/gtest.h>
#include <winapi/errors.h>

#include "support/paths.h"
#include "support/ubimutex.h"
#include "syslog_capture.h"
#include "test_tree.h"
#include "child_process.h"

namespace fs = std::filesystem;

namespace {

std::string lock_dir() { return std::string(csp_get_paths()->path[CSP_PATH_DATA_ROOT]) + "/tmp/"; }

DWORD disabled_setting(const char *path, long *value) {
    if (std::string(path) != UBI_MUTEX_DISABLE_FILE_MUTEXES_SETTING) return 2;
    *value = 1;
    return 0;
}

}  // namespace

TEST(UbiMutex, SameNameSameObjectAndReferenceCounted) {
    TUbiMutex_ *a = nullptr, *b = nullptr, *c = nullptr;
    ASSERT_EQ(ubi_mutex_open(&a, "shared_name", UBI_MUTEX_BY_NAME), 0);
    ASSERT_EQ(ubi_mutex_open(&b, "shared_name", UBI_MUTEX_BY_NAME), 0);
    ASSERT_EQ(ubi_mutex_open(&c, "other_name", UBI_MUTEX_BY_NAME), 0);
    EXPECT_EQ(a, b);
    EXPECT_NE(a, c);
    EXPECT_EQ(a->refcount, 2);
    EXPECT_EQ(std::string(a->name), lock_dir() + ".shared_name");
    EXPECT_TRUE(fs::exists(a->name));
    EXPECT_EQ(ubi_mutex_close(a), 0);
    EXPECT_EQ(b->refcount, 1);
    EXPECT_EQ(ubi_mutex_close(b), 0);
    EXPECT_EQ(ubi_mutex_close(c), 0);
    EXPECT_TRUE(fs::exists(lock_dir() + ".shared_name"));  // lock files stay
}

TEST(UbiMutex, LockFileNameMapping) {
    struct Case {
        const char *name;
        const char *file;
    };
    const Case cases[] = {
        {"carrier/containers/key\xC1"
         "1",
         ".keyB1"},
        {"\x80\xBF\xFF\x7F-",
         ".A.."
         "\x7F"
         "-"},
        {"plain", ".plain"},
    };
    for (const Case &c : cases) {
        char path[1024];
        ASSERT_EQ(ubi_mutex_lockfile_path(c.name, path, sizeof path), 0);
        EXPECT_EQ(std::string(path), lock_dir() + c.file) << c.name;
    }
    char path[1024];
    ASSERT_EQ(ubi_mutex_lockfile_path(std::string(400, 'n').c_str(), path, sizeof path), 0);
    EXPECT_EQ(fs::path(path).filename().string().size(), 255u);  // the file system's longest name
}

TEST(UbiMutex, RelockFailsAndArgumentsAreChecked) {
    TUbiMutex_ *m = nullptr;
    ASSERT_EQ(ubi_mutex_open(&m, "relock", UBI_MUTEX_BY_NAME), 0);
    EXPECT_EQ(ubi_mutex_lock(m), 0u);
    EXPECT_EQ(ubi_mutex_lock(m), SCARD_W_CANCELLED_BY_USER);
    EXPECT_EQ(ubi_mutex_unlock(m), 0);
#ifndef __SANITIZE_THREAD__  // the sanitizer stops on the unlock of a mutex not held, which is the case checked
    EXPECT_NE(ubi_mutex_unlock(m), 0);  // not held
#endif
    EXPECT_EQ(ubi_mutex_close(m), 0);

    EXPECT_EQ(ubi_mutex_open(nullptr, "x", 0), EINVAL);
    EXPECT_EQ(ubi_mutex_open(&m, nullptr, 0), EINVAL);
    EXPECT_EQ(ubi_mutex_open(&m, "x", 2), EINVAL);
    EXPECT_EQ(ubi_mutex_lock(nullptr), SCARD_W_CANCELLED_BY_USER);
    EXPECT_EQ(ubi_mutex_unlock(nullptr), EINVAL);
    EXPECT_EQ(ubi_mutex_close(nullptr), EINVAL);
}

TEST(UbiMutex, ByLockFilePath) {
    TUbiMutex_ *m = nullptr;
    EXPECT_EQ(ubi_mutex_open(&m, (lock_dir() + ".never-created").c_str(), UBI_MUTEX_BY_LOCKFILE), ENOENT);
    EXPECT_EQ(errno, ENOENT);
    TUbiMutex_ *by_name = nullptr;
    ASSERT_EQ(ubi_mutex_open(&by_name, "by_path", UBI_MUTEX_BY_NAME), 0);
    ASSERT_EQ(ubi_mutex_open(&m, by_name->name, UBI_MUTEX_BY_LOCKFILE), 0);
    EXPECT_EQ(m, by_name);  // the path is the key of both
    EXPECT_EQ(ubi_mutex_close(m), 0);
    EXPECT_EQ(ubi_mutex_close(by_name), 0);
}

TEST(UbiMutex, DisabledContainerMutexesLockOnlyInProcess) {
    const std::string container = std::string(UBI_MUTEX_CONTAINER_PREFIX_1) + "-container";
    fs::remove(lock_dir() + "." + container);
    ubi_mutex_set_setting_reader(disabled_setting);
    TUbiMutex_ *m = nullptr, *other = nullptr;
    ASSERT_EQ(ubi_mutex_open(&m, container.c_str(), UBI_MUTEX_BY_NAME), 0);
    ASSERT_EQ(ubi_mutex_open(&other, "not_a_container", UBI_MUTEX_BY_NAME), 0);
    ubi_mutex_set_setting_reader(nullptr);
    EXPECT_EQ(m->fd, -1);
    EXPECT_EQ(std::string(m->name), container);
    EXPECT_FALSE(fs::exists(lock_dir() + "." + container));
    EXPECT_GE(other->fd, 0);
    EXPECT_EQ(ubi_mutex_lock(m), 0u);
    EXPECT_EQ(ubi_mutex_unlock(m), 0);
    EXPECT_EQ(ubi_mutex_close(m), 0);
    EXPECT_EQ(ubi_mutex_close(other), 0);

    // Without the setting the same name has its lock file.
    ASSERT_EQ(ubi_mutex_open(&m, container.c_str(), UBI_MUTEX_BY_NAME), 0);
    EXPECT_GE(m->fd, 0);
    EXPECT_EQ(ubi_mutex_close(m), 0);
}

TEST(UbiMutex, ForkedChildBlocksUntilTheParentUnlocks) {
    TUbiMutex_ *m = nullptr;
    ASSERT_EQ(ubi_mutex_open(&m, "across_processes", UBI_MUTEX_BY_NAME), 0);
    ASSERT_EQ(ubi_mutex_lock(m), 0u);
    int acquired[2];
    ASSERT_EQ(pipe(acquired), 0);
    const pid_t child = fork();
    if (child == 0) {
        TUbiMutex_ *own = nullptr;
        if (ubi_mutex_open(&own, "across_processes", UBI_MUTEX_BY_NAME) != 0 || own == m) _exit(1);
        if (ubi_mutex_lock(own) != 0) _exit(2);
        const char byte = 'x';
        if (write(acquired[1], &byte, 1) != 1) _exit(3);
        _exit(ubi_mutex_unlock(own) == 0 && ubi_mutex_close(own) == 0 ? 0 : 4);
    }
    close(acquired[1]);
    pollfd waiting{acquired[0], POLLIN, 0};
    EXPECT_EQ(poll(&waiting, 1, 300), 0) << "the child took the lock the parent holds";
    EXPECT_EQ(ubi_mutex_unlock(m), 0);
    EXPECT_EQ(poll(&waiting, 1, 5000), 1);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    close(acquired[0]);
    EXPECT_EQ(ubi_mutex_close(m), 0);
}

TEST(UbiMutex, ChildStartsWithFreshUsableMutexes) {
    TUbiMutex_ *m = nullptr;
    ASSERT_EQ(ubi_mutex_open(&m, "inherited", UBI_MUTEX_BY_NAME), 0);
    // The thread mutex is held while forking, as another thread of a real process might hold it.
    ASSERT_EQ(pthread_mutex_lock(&m->mutex), 0);
    const int status = in_child([m] {
        if (m->fd != -1) return 1;  // the inherited node no longer holds the descriptor
        TUbiMutex_ *own = nullptr, *again = nullptr;
        if (ubi_mutex_open(&own, "inherited", UBI_MUTEX_BY_NAME) != 0 || own == m) return 2;
        if (ubi_mutex_open(&again, "inherited", UBI_MUTEX_BY_NAME) != 0 || again != own) return 3;
        if (ubi_mutex_lock(own) != 0 || ubi_mutex_unlock(own) != 0) return 4;
        if (ubi_mutex_close(again) != 0 || ubi_mutex_close(own) != 0) return 5;
        return 0;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(pthread_mutex_unlock(&m->mutex), 0);
    EXPECT_GE(m->fd, 0);  // the parent's node is untouched
    EXPECT_EQ(ubi_mutex_lock(m), 0u);
    EXPECT_EQ(ubi_mutex_unlock(m), 0);
    EXPECT_EQ(ubi_mutex_close(m), 0);
}

// Every way a lock file is made: a link planted at its name is not followed, an existing file is not truncated,
// and a new one carries no execute bit and only the permissions asked for.
TEST(UbiMutex, LockFilesFollowNoLinkKeepTheirContentsAndCarryNoExecuteBit) {
    struct Opener {
        const char *name;
        unsigned permissions;
        std::function<int(TUbiMutex_ *unlisted, TUbiMutex_ **listed)> open;
    };
    const Opener openers[] = {
        {"listed_lock", 0666,
         [](TUbiMutex_ *, TUbiMutex_ **m) { return ubi_mutex_open(m, "listed_lock", UBI_MUTEX_BY_NAME); }},
        {"own_lock", 0600, [](TUbiMutex_ *, TUbiMutex_ **m) { return ubi_mutex_open_guarded(m, "own_lock", 0700); }},
        {"unlisted_lock", 0666,
         [](TUbiMutex_ *unlisted, TUbiMutex_ **) { return ubi_mutex_init_unlisted(unlisted, "unlisted_lock"); }},
    };
    const std::string victim = lock_dir() + "victim";
    for (const Opener &opener : openers) {
        SCOPED_TRACE(opener.name);
        const std::string file = lock_dir() + "." + opener.name;
        const auto close = [](TUbiMutex_ *unlisted, TUbiMutex_ *listed) {
            if (listed != nullptr) {
                EXPECT_EQ(ubi_mutex_close(listed), 0);
            }
            if (unlisted->fd >= 0) ubi_mutex_destroy_unlisted(unlisted);
        };
        fs::remove(file);
        { std::ofstream(victim, std::ios::trunc) << "keep"; }
        fs::permissions(victim, fs::perms::owner_read | fs::perms::owner_write);
        fs::create_symlink(victim, file);
        TUbiMutex_ unlisted{};
        unlisted.fd = -1;
        TUbiMutex_ *listed = nullptr;
        EXPECT_EQ(opener.open(&unlisted, &listed), ELOOP);
        close(&unlisted, listed);
        EXPECT_EQ(fs::file_size(victim), 4u) << "the link's target is left as it was";
        EXPECT_EQ(fs::status(victim).permissions(), fs::perms::owner_read | fs::perms::owner_write);

        fs::remove(file);
        listed = nullptr;
        ASSERT_EQ(opener.open(&unlisted, &listed), 0);
        close(&unlisted, listed);
        EXPECT_EQ(static_cast<unsigned>(fs::status(file).permissions()), opener.permissions);

        { std::ofstream(file, std::ios::trunc) << "held"; }
        listed = nullptr;
        ASSERT_EQ(opener.open(&unlisted, &listed), 0);
        close(&unlisted, listed);
        EXPECT_EQ(fs::file_size(file), 4u) << "an existing lock file is not truncated";
    }
}

TEST(UbiMutex, UnlistedRecursiveMutex) {
    TUbiMutex_ registry{};
    ASSERT_EQ(ubi_mutex_init_unlisted(&registry, "registry_lock_test"), 0);
    EXPECT_EQ(std::string(registry.name), lock_dir() + ".registry_lock_test");
    EXPECT_EQ(ubi_mutex_lock(&registry), 0u);
    EXPECT_EQ(ubi_mutex_lock(&registry), 0u);
    EXPECT_EQ(ubi_mutex_unlock(&registry), 0);
    EXPECT_EQ(ubi_mutex_unlock(&registry), 0);
    ubi_mutex_destroy_unlisted(&registry);
    EXPECT_EQ(registry.fd, -1);
}

TEST(UbiMutex, FailedFileLockReleasesTheThreadMutexAndIsLogged) {
    SyslogCapture log;
    TUbiMutex_ *m = nullptr;
    ASSERT_EQ(ubi_mutex_open(&m, "broken_file", UBI_MUTEX_BY_NAME), 0);
    log.clear();  // the working tree's set-up on first use
    const int fd = m->fd;
    m->fd = 9999;  // not an open descriptor
    EXPECT_EQ(ubi_mutex_lock(m), SCARD_W_CANCELLED_BY_USER);
    EXPECT_EQ(pthread_mutex_trylock(&m->mutex), 0);
    EXPECT_EQ(pthread_mutex_unlock(&m->mutex), 0);
    m->fd = fd;
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].first, 35);
    EXPECT_TRUE(std::regex_match(
        lines[0].second, std::regex(R"(.* support_n_lockf:113 p:\d+ t:0x\S+ lockf\(9999, 1, 0\) = -1 fail .*\(9\)$)")))
        << lines[0].second;
    EXPECT_EQ(ubi_mutex_close(m), 0);
}
