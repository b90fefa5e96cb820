// The fat12 reader: a drive registered from the configuration, mounted by a configured program while the
// reader is locked, and one process at a time between lock and unlock.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>

#include <gtest/gtest.h>
#include <winapi/errors.h>

#include "reader_fixture.h"
#include "support/rdr.h"
#include "support/registry.h"
#include "support/ubimutex.h"
#include "test_tree.h"

namespace {

using reader_test::ReadFile;

class Fat12 : public testing::Test {
protected:
    void SetUp() override {
        folder_ = test_tree::fresh_directory("fat12");
        ASSERT_EQ(support_registry_put_string("\\CONFIG\\KeyDevices\\FAT12\\DLL", "librdrfat12.so"), 0u);
        ASSERT_EQ(support_registry_put_section("\\CONFIG\\KeyDevices\\FAT12\\FAT12_0\\Default"), 0u);
        for (const char *program : {"mount", "umount"}) {
            const std::string script = folder_ + "/" + program;
            // Each argument bracketed, so that the vector's boundaries show; the exit status from a file.
            reader_test::WriteScript(script, std::string("for a in \"$@\"; do printf '[%s]' \"$a\"; done >> ") +
                                                 folder_ + "/" + program + ".record\necho >> " + folder_ + "/" +
                                                 program + ".record\nexit $(cat " + folder_ +
                                                 "/status 2>/dev/null "
                                                 "|| echo 0)");
            ASSERT_EQ(
                support_registry_put_string((std::string("\\config\\apppath\\") + program).c_str(), script.c_str()),
                0u);
        }
        list_ = std::make_unique<reader_test::ReaderList>();
        drive_ = list_->Find("FAT12_0");
        ASSERT_NE(drive_, nullptr);
        TSupSysConnectBlock_ connect{};
        ASSERT_EQ(supsys_call(drive_, SUPSYS_FUN_CONNECT, &connect), 0u);
        base_ = reader_test::BasePath(drive_);
    }
    void TearDown() override {
        if (drive_ != nullptr) {
            rdr_unlock(drive_);
            supsys_context_free(drive_);
        }
        list_.reset();
        support_registry_delete_section("\\CONFIG\\KeyDevices\\FAT12", nullptr);
        support_registry_delete_param("\\config\\apppath\\mount", nullptr);
        support_registry_delete_param("\\config\\apppath\\umount", nullptr);
    }
    DWORD Lock(const TSupSysContext_ *drive) {
        TRdrProviderContext_ words{};
        return rdr_lock(drive, &words);
    }
    // Whether another process could take the readers' lock now.
    static bool MutexFree() {
        char path[4096];
        if (ubi_mutex_lockfile_path("fat12_lock", path, sizeof(path)) != 0) return false;
        return reader_test::InChild([&] {
                   const int fd = open(path, O_RDWR);
                   return fd >= 0 && lockf(fd, F_TLOCK, 0) == 0 ? 0 : 1;
               }) == 0;
    }

    std::string folder_, base_;
    std::unique_ptr<reader_test::ReaderList> list_;
    TSupSysContext_ *drive_ = nullptr;
};

TEST_F(Fat12, TheDriveIsAFolderOfTheDataTreeNamedByItsNumber) {
    EXPECT_EQ(base_.substr(base_.size() - 3), "/0/");
    char name[64] = {};
    size_t length = sizeof(name) - 1;
    ASSERT_EQ(supsys_name(drive_, &length, name), 0u);
    EXPECT_EQ(std::string(name), "Removable disk 0");
    TSupSysConnectBlock_ connect{};
    EXPECT_EQ(supsys_call(drive_, SUPSYS_FUN_CONNECT, &connect), ERROR_INVALID_PARAMETER);  // already connected
}

TEST_F(Fat12, LockMountsByArgumentVectorAndUnlockUnmounts) {
    ASSERT_EQ(Lock(drive_), 0u);
    EXPECT_EQ(Lock(drive_), 0u);  // a locked reader answers at once
    const std::string expected = getuid() == 0
                                     ? "[-o][uid=" + std::to_string(geteuid()) + "][-o][umask=077][" + base_ + "]\n"
                                     : "[" + base_ + "]\n";
    EXPECT_EQ(ReadFile(folder_ + "/mount.record"), expected);
    EXPECT_FALSE(MutexFree());
    ASSERT_EQ(rdr_unlock(drive_), 0u);
    EXPECT_EQ(ReadFile(folder_ + "/umount.record"), "[" + base_ + "]\n");
    EXPECT_TRUE(MutexFree());
}

TEST_F(Fat12, AFailedMountLeavesTheReaderUnlockedAndTheMutexFree) {
    std::ofstream(folder_ + "/status") << "1\n";
    EXPECT_EQ(Lock(drive_), SCARD_E_READER_UNAVAILABLE);
    EXPECT_TRUE(MutexFree());
    EXPECT_EQ(rdr_unlock(drive_), 0u);
    EXPECT_FALSE(std::filesystem::exists(folder_ + "/umount.record"));
}

// Ordered by marker files: the first process writes its marker before it unlocks, so the second, whose
// lock may return only after that unlock, must find it.
TEST_F(Fat12, ASecondProcessLocksOnlyAfterTheFirstUnlocks) {
    const std::string locked = folder_ + "/first.locked", release = folder_ + "/release",
                      unlocking = folder_ + "/first.unlocking", trying = folder_ + "/second.trying";
    const auto waitFor = [](const std::string &path) {
        while (!std::filesystem::exists(path)) usleep(1000);
    };
    // Each process registers its drive itself, as separate programs do.
    const auto ownDrive = [] {
        auto *list = new reader_test::ReaderList;
        TSupSysContext_ *drive = list->Find("FAT12_0");
        TSupSysConnectBlock_ connect{};
        if (drive != nullptr) supsys_call(drive, SUPSYS_FUN_CONNECT, &connect);
        return drive;
    };
    const pid_t first = fork();
    if (first == 0) {
        TSupSysContext_ *drive = ownDrive();
        if (drive == nullptr || Lock(drive) != 0) _exit(1);
        std::ofstream(locked) << "";
        waitFor(release);
        std::ofstream(unlocking) << "";
        _exit(rdr_unlock(drive) == 0 ? 0 : 2);
    }
    waitFor(locked);
    const pid_t second = fork();
    if (second == 0) {
        TSupSysContext_ *drive = ownDrive();
        std::ofstream(trying) << "";
        if (drive == nullptr || Lock(drive) != 0) _exit(1);
        const bool ordered = std::filesystem::exists(unlocking);
        rdr_unlock(drive);
        _exit(ordered ? 0 : 3);
    }
    waitFor(trying);
    usleep(100000);
    std::ofstream(release) << "";
    int status = 0;
    ASSERT_EQ(waitpid(first, &status, 0), first);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    ASSERT_EQ(waitpid(second, &status, 0), second);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(Fat12, TheSnapshotHoldsSeveralHundredFolders) {
    std::filesystem::create_directories(base_);
    std::set<std::string> made;
    char name[16];
    for (int i = 0; i < 300; ++i) {
        snprintf(name, sizeof(name), "cont%03d.k", i);
        ASSERT_TRUE(std::filesystem::create_directory(base_ + name));
        made.insert(name);
    }
    std::filesystem::create_directory(base_ + "bad_name");
    TRdrFolderEnum_ *handle = nullptr;
    uint64_t longest = 0;
    ASSERT_EQ(rdr_folder_enum_open(drive_, &handle, &longest, nullptr, 0), 0u);
    // The listing is taken at open: what goes later is still answered.
    std::filesystem::remove_all(base_);
    std::string buffer(longest + 1, '\0');
    std::set<std::string> listed;
    while (rdr_folder_enum_next(handle, buffer.data()) == 0) listed.insert(buffer.c_str());
    EXPECT_EQ(rdr_folder_enum_close(handle), 0u);
    EXPECT_EQ(listed, made);
}

}  // namespace
