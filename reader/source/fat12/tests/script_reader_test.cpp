// The script reader: items registered from their configuration path, a real /bin/sh script run on lock and
// unlock with the reader's environment, and every way a script can fail.
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <winapi/errors.h>

#include "fat12_internal.h"
#include "reader_fixture.h"
#include "support/rdr.h"
#include "support/registry.h"
#include "support/users.h"
#include "test_tree.h"

namespace {

using reader_test::ReadFile;
using reader_test::WriteScript;

constexpr char kItem[] = "\\CONFIG\\KeyDevices\\Stick";

// A context registered directly, as the registry's own item holds it (not a duplicate).
TFat12Context_ *RegisterDirectly(const std::string &section, DWORD *status) {
    TSupSysRegisterBlock_ block{nullptr, 0, nullptr, section.size(), section.c_str()};
    *status = zt::reader::RegisterItem(nullptr, &block);
    return static_cast<TFat12Context_ *>(block.handler_context);
}

bool MutexFree() {
    char path[4096];
    if (ubi_mutex_lockfile_path("fat12_lock", path, sizeof(path)) != 0) return false;
    return reader_test::InChild([&] {
               const int fd = open(path, O_RDWR);
               return fd >= 0 && lockf(fd, F_TLOCK, 0) == 0 ? 0 : 1;
           }) == 0;
}

class ScriptReader : public testing::Test {
protected:
    void SetUp() override {
        folder_ = test_tree::fresh_directory("script");
        chmod(folder_.c_str(), 0755);
        script_ = folder_ + "/stick.sh";
        ASSERT_EQ(support_registry_put_string((std::string(kItem) + "\\DLL").c_str(), "librdrfat12.so"), 0u);
        ASSERT_EQ(support_registry_put_section((std::string(kItem) + "\\Default").c_str()), 0u);
        ASSERT_EQ(support_registry_put_string((std::string(kItem) + "\\Script").c_str(), "stick"), 0u);
        ASSERT_EQ(support_registry_put_string("\\config\\apppath\\stick", script_.c_str()), 0u);
    }
    void TearDown() override {
        support_registry_delete_section(kItem, nullptr);
        support_registry_delete_param("\\config\\apppath\\stick", nullptr);
    }
    // The script answers `answer` on "lock" (and records each argument it was run with).
    void Script(const std::string &lockBody, const std::string &unlockBody = "exit 0") {
        WriteScript(script_, "echo \"$1\" >> " + folder_ + "/runs\nif [ \"$1\" = lock ]; then\n" + lockBody +
                                 "\nelse\n" + unlockBody + "\nfi");
    }
    static DWORD Lock(TFat12Context_ *reader) { return zt::reader::ScriptLock(reader, nullptr); }

    std::string folder_, script_;
};

TEST_F(ScriptReader, ItemsRegisterByTheirConfigurationPath) {
    struct Case {
        std::string section;
        DWORD status;
        const char *itemPath;
        const char *nickname;
    } const cases[] = {
        {"\\config\\keydevices\\Stick\\Default", 0, "\\config\\keydevices\\Stick", "Stick"},
        {"\\CONFIG\\KeyDevices\\Stick", 0, "\\CONFIG\\KeyDevices\\Stick", "Stick"},
        {"\\CONFIG\\KeyCarriers\\Stick\\Default", SCARD_E_READER_UNAVAILABLE, nullptr, nullptr},
        {"\\CONFIG\\KeyDevices\\" + std::string(256, 'n') + "\\Default", SCARD_E_READER_UNAVAILABLE, nullptr, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.section);
        DWORD status = 0;
        TFat12Context_ *reader = RegisterDirectly(c.section, &status);
        EXPECT_EQ(status, c.status);
        if (c.status != 0) {
            EXPECT_EQ(reader, nullptr);
            continue;
        }
        ASSERT_NE(reader, nullptr);
        EXPECT_STREQ(reader->item_path, c.itemPath);
        EXPECT_STREQ(reader->nickname, c.nickname);
        EXPECT_STREQ(reader->connect, "");
        zt::reader::Unregister(reader, nullptr);
    }
    char carrier[264] = {};
    const char *path = "\\config\\KEYDEVICES\\Stick\\Default";
    memcpy(carrier + 256, &path, sizeof(path));
    EXPECT_EQ(zt::reader::CarrierType(nullptr, carrier), 0u);
    EXPECT_STREQ(carrier, "Stick");
    path = nullptr;
    memcpy(carrier + 256, &path, sizeof(path));
    EXPECT_EQ(zt::reader::CarrierType(nullptr, carrier), ERROR_NOT_SUPPORTED);
}

TEST_F(ScriptReader, TheScriptsFolderHoldsTheContainersAndSurvivesTheUnlock) {
    const std::string keys = test_tree::fresh_directory("stick-keys");
    Script("echo " + keys);
    reader_test::ReaderList list;
    TSupSysContext_ *stick = list.Find("Stick");
    ASSERT_NE(stick, nullptr);
    TRdrProviderContext_ words{};
    ASSERT_EQ(rdr_lock(stick, &words), 0u);
    EXPECT_EQ(reader_test::BasePath(stick), keys + "/");
    EXPECT_FALSE(MutexFree());
    DWORD carriers = 0;
    ASSERT_EQ(rdr_connect_carrier(stick, &carriers), 0u);
    EXPECT_EQ(carriers, 1u);
    ASSERT_EQ(rdr_folder_open(stick, TRUE, "onstick"), 0u);
    ASSERT_EQ(rdr_file_open(stick, "w", "header.key", 3), 0u);
    uint64_t done = 0;
    ASSERT_EQ(rdr_file_write(stick, 0, 4, "head", &done), 0u);
    ASSERT_EQ(rdr_file_close(stick), 0u);
    EXPECT_EQ(ReadFile(keys + "/onstick/header.key"), "head");
    ASSERT_EQ(rdr_disconnect_carrier(stick), 0u);
    ASSERT_EQ(rdr_unlock(stick), 0u);
    EXPECT_EQ(ReadFile(folder_ + "/runs"), "lock\nunlock\n");
    EXPECT_EQ(reader_test::BasePath(stick), keys + "/");
    EXPECT_TRUE(MutexFree());
    supsys_context_free(stick);
}

TEST_F(ScriptReader, TheEnvironmentHoldsTheTableEntriesInOrder) {
    const std::string record = folder_ + "/environment";
    Script("tr '\\000' '\\n' < /proc/$$/environ > " + record + "\necho " + folder_);
    DWORD status = 0;
    TFat12Context_ *reader = RegisterDirectly("\\CONFIG\\KeyDevices\\Stick\\Default", &status);
    ASSERT_EQ(status, 0u);
    uint32_t euid = 0, egid = 0;
    ASSERT_EQ(support_user_id_ex(nullptr, nullptr, &euid, &egid), 0u);
    const std::string ids = "nickname=Stick\nconnect=\nuid=" + std::to_string(getuid()) +
                            "\ngid=" + std::to_string(getgid()) + "\neuid=" + std::to_string(euid) +
                            "\negid=" + std::to_string(egid) + "\n";

    ASSERT_EQ(Lock(reader), 0u);
    EXPECT_EQ(ReadFile(record), "volume_serial=00000000\npath_to_item=\\CONFIG\\KeyDevices\\Stick\n" + ids);
    ASSERT_EQ(zt::reader::ScriptUnlock(reader, nullptr), 0u);

    ASSERT_EQ(zt::reader::ConnectCarrier(reader, nullptr), 0u);
    ASSERT_EQ(Lock(reader), 0u);
    EXPECT_EQ(ReadFile(record), "path=" + folder_ +
                                    "/\nvolume_serial=ffffffff\nvolume_label=\npath_to_item=\\CONFIG\\" +
                                    "KeyDevices\\Stick\n" + ids);
    ASSERT_EQ(zt::reader::ScriptUnlock(reader, nullptr), 0u);
    ASSERT_EQ(zt::reader::DisconnectCarrier(reader, nullptr), 0u);
    ASSERT_EQ(Lock(reader), 0u);
    EXPECT_EQ(ReadFile(record),
              "path=" + folder_ + "/\nvolume_serial=ffffffff\npath_to_item=\\CONFIG\\" + "KeyDevices\\Stick\n" + ids);
    ASSERT_EQ(zt::reader::ScriptUnlock(reader, nullptr), 0u);
    zt::reader::Unregister(reader, nullptr);
}

TEST_F(ScriptReader, EveryBadAnswerFailsTheLockAndFreesTheMutex) {
    const std::string file = folder_ + "/plain";
    std::ofstream(file) << "x";
    struct Case {
        const char *what;
        std::string body;
    } const cases[] = {
        {"exit status", "echo " + folder_ + "\nexit 3"},
        {"a file", "echo " + file},
        {"an empty line", "echo\necho " + folder_},
        {"no newline in 2000 bytes", "head -c 2000 /dev/zero | tr '\\000' /"},
        {"a missing folder", "echo " + folder_ + "/missing"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Script(c.body);
        std::filesystem::remove(folder_ + "/runs");
        DWORD status = 0;
        TFat12Context_ *reader = RegisterDirectly("\\CONFIG\\KeyDevices\\Stick\\Default", &status);
        ASSERT_EQ(status, 0u);
        EXPECT_EQ(Lock(reader), SCARD_E_READER_UNAVAILABLE);
        EXPECT_EQ(reader->base_path, nullptr);
        EXPECT_TRUE(MutexFree());
        // Unlocking a reader whose lock failed runs nothing.
        EXPECT_EQ(zt::reader::ScriptUnlock(reader, nullptr), 0u);
        EXPECT_EQ(ReadFile(folder_ + "/runs"), "lock\n");
        zt::reader::Unregister(reader, nullptr);
    }
}

// A silent script and one that never stops writing are both stopped at the deadline.
TEST_F(ScriptReader, AScriptPastItsDeadlineIsKilledAndReaped) {
    zt::reader::SetScriptDeadline(300);
    for (const std::string &body : {std::string("exec sleep 10"), "exec yes " + folder_}) {
        SCOPED_TRACE(body);
        Script(body);
        DWORD status = 0;
        TFat12Context_ *reader = RegisterDirectly("\\CONFIG\\KeyDevices\\Stick\\Default", &status);
        ASSERT_EQ(status, 0u);
        EXPECT_EQ(Lock(reader), SCARD_E_READER_UNAVAILABLE);
        errno = 0;
        EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
        EXPECT_EQ(errno, ECHILD);
        EXPECT_TRUE(MutexFree());
        zt::reader::Unregister(reader, nullptr);
    }
    zt::reader::SetScriptDeadline(5000);
}

TEST_F(ScriptReader, UnlockIgnoresTheScriptsStatus) {
    Script("echo " + folder_, "exit 5");
    DWORD status = 0;
    TFat12Context_ *reader = RegisterDirectly("\\CONFIG\\KeyDevices\\Stick\\Default", &status);
    ASSERT_EQ(status, 0u);
    ASSERT_EQ(Lock(reader), 0u);
    EXPECT_EQ(zt::reader::ScriptUnlock(reader, nullptr), 0u);
    EXPECT_EQ(ReadFile(folder_ + "/runs"), "lock\nunlock\n");
    EXPECT_TRUE(MutexFree());
    zt::reader::Unregister(reader, nullptr);
}

// The script runs with the process's real ids, all three of each, whatever the effective ones are.
TEST_F(ScriptReader, TheScriptRunsWithTheRealIds) {
    if (getuid() != 0) GTEST_SKIP() << "needs root to set the real ids apart";
    const std::string out = test_tree::fresh_directory("ids");
    chmod(out.c_str(), 0777);
    Script("grep -E '^(Uid|Gid):' /proc/self/status > " + out + "/ids\necho " + out);
    const int result = reader_test::InChild([&] {
        if (setgroups(0, nullptr) != 0 || setresgid(100, 0, 0) != 0 || setresuid(1, 0, 0) != 0) return 10;
        DWORD status = 0;
        TFat12Context_ *reader = RegisterDirectly("\\CONFIG\\KeyDevices\\Stick\\Default", &status);
        if (status != 0) return 11;
        const DWORD locked = Lock(reader);
        zt::reader::ScriptUnlock(reader, nullptr);
        return locked == 0 ? 0 : 12;
    });
    ASSERT_EQ(result, 0);
    EXPECT_EQ(ReadFile(out + "/ids"), "Uid:\t1\t1\t1\t1\nGid:\t100\t100\t100\t100\n");
}

}  // namespace
