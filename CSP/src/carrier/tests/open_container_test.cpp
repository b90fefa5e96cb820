// The open-container record: its owner key, the name and file of its cross-process lock, its making, release
// and re-making, and the two small helpers.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <winapi/errors.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <support/users.h>

#include "carrier/context.h"
#include "carrier/open_container.h"
#include "fresh_process.h"
#include "provider_fixture.h"
#include "test_tree.h"

namespace {

using zt::provider::testing::CallWithArena;
using zt::provider::testing::RunInFreshProcess;

constexpr DWORD kMachineKeySet = KCAR_OPEN_MACHINE_KEYSET;

std::string UserId() {
    char id[256] = {};
    DWORD length = sizeof id - 1;
    EXPECT_EQ(support_user_id(&length, id), 0u);
    return id;
}

std::string Text(_KV_CALL_CTX_ *ctx, char *owned) {
    const std::string text = owned != nullptr ? owned : "(none)";
    rFreeMemory(ctx, owned, KV_POOL_DATA);
    return text;
}

carrier_names Names(const char *container, const char *type = "", const char *unique = nullptr,
                    const char *folder = nullptr) {
    carrier_names names{};
    names.container_name = const_cast<char *>(container);
    std::strncpy(names.carrier_type, type, sizeof names.carrier_type - 1);
    names.media_unique = const_cast<char *>(unique);
    names.folder = const_cast<char *>(folder);
    return names;
}

TEST(UserKey, IsTheLetterOfTheKeySetAndTheUsersIdOrTheGivenText) {
    CallWithArena call;
    char *sid = nullptr;
    ASSERT_EQ(makeSID(call.ctx(), kMachineKeySet, nullptr, &sid), 0u);
    EXPECT_EQ(Text(call.ctx(), sid), "M" + UserId());
    ASSERT_EQ(makeSID(call.ctx(), 0, nullptr, &sid), 0u);
    EXPECT_EQ(Text(call.ctx(), sid), "U" + UserId());
    ASSERT_EQ(makeSID(call.ctx(), kMachineKeySet, "Ugiven", &sid), 0u);
    EXPECT_EQ(Text(call.ctx(), sid), "Ugiven");
}

TEST(LockName, IsMadeOfThePrefixTheUserKeyFromLevelFourAndTheNames) {
    CallWithArena call;
    const std::string machine = UBI_MUTEX_CONTAINER_PREFIX_1, user = UBI_MUTEX_CONTAINER_PREFIX_2;
    const carrier_names named = Names("box"), unnamed = Names(nullptr, "FLASH", "42", "box.000"), bare = Names(nullptr);
    struct Row {
        DWORD level, flags;
        const carrier_names *names;
        std::string expected;
    } rows[] = {
        {1, kMachineKeySet, &named, machine + "_box"},
        {1, 0, &named, user + "_box"},
        {3, 0, &named, user + "_box"},
        {4, 0, &named, user + "_Uuser_box"},
        {4, kMachineKeySet, &named, machine + "_box"},
        {1, 0, &unnamed, user + "_FLASH_42_box.000"},
        {1, 0, &bare, user + "_"},
        {1, 0, nullptr, user + "_"},
    };
    for (const Row &row : rows) {
        call.ctx()->provider->protectionLevel = row.level;
        EXPECT_EQ(Text(call.ctx(), zt::carrier::CarrierLockName(call.ctx(), row.flags, "Uuser", row.names)),
                  row.expected)
            << row.level << " " << row.flags;
    }
    // A name of 1024 characters or more keeps its last 1023.
    const std::string longName(1100, 'x');
    const carrier_names longNames = Names(longName.c_str());
    const std::string cut = Text(call.ctx(), zt::carrier::CarrierLockName(call.ctx(), 0, "U", &longNames));
    EXPECT_EQ(cut.size(), 1023u);
    const std::string full = user + "_" + longName;
    EXPECT_EQ(cut, full.substr(full.size() - 1023));
}

TEST(ContainerNameCopy, TakesAtMost260Characters) {
    CallWithArena call;
    const std::string fits(260, 'a'), over(261, 'a'), huge(5000, 'a');
    EXPECT_EQ(Text(call.ctx(), asn_get_container_name(call.ctx(), fits.c_str())), fits);
    EXPECT_EQ(asn_get_container_name(call.ctx(), over.c_str()), nullptr);
    EXPECT_EQ(asn_get_container_name(call.ctx(), huge.c_str()), nullptr);
    EXPECT_EQ(asn_get_container_name(call.ctx(), nullptr), nullptr);
}

TEST(CopyData, ReportsTheLengthAndRefusesAShortTarget) {
    const char source[] = "abcdef";
    char target[8] = {};
    DWORD size = 3;
    EXPECT_EQ(copy_data(source, 6, target, &size), static_cast<DWORD>(ERROR_MORE_DATA));
    EXPECT_EQ(size, 6u);
    EXPECT_EQ(target[0], 0) << "nothing copied";
    size = 0;
    EXPECT_EQ(copy_data(source, 6, nullptr, &size), 0u);
    EXPECT_EQ(size, 6u);
    size = sizeof target;
    EXPECT_EQ(copy_data(source, 6, target, &size), 0u);
    EXPECT_EQ(size, 6u);
    EXPECT_EQ(std::string(target, 6), "abcdef");
}

TEST(OpenContainerRecord, StartsFromTheContextAndIsMadeAgainForTheSameUserAndList) {
    CallWithArena call;
    rdr_list list{};
    const carrier_names names = Names("record");
    current_params *params = nullptr;
    ASSERT_EQ(create_new_current_params(call.ctx(), 0, "Uowner", &names, nullptr, &list, 0x2AA, &params), 0u);
    EXPECT_STREQ(params->sid, "Uowner");
    EXPECT_STREQ(params->names->container_name, "record");
    EXPECT_NE(params->names->container_name, names.container_name) << "the names are copied";
    EXPECT_EQ(params->header_version, 2u);
    EXPECT_EQ(params->secure_level, 1u);
    EXPECT_EQ(params->auth_positions, 0x2AA);
    EXPECT_EQ(params->auth_positions_default, 0x2AAu);
    EXPECT_EQ(params->password_retry_left, 10);
    EXPECT_EQ(params->keys[0].key.attributes, 1u);
    EXPECT_EQ(params->keys[1].key.attributes2, 1u);
    EXPECT_NE(params->carrier_mutex, nullptr);
    EXPECT_EQ(params->rdr_list, &list);

    current_params *old = params;
    _CRYPT_CONTAINER_ container{};
    ASSERT_EQ(remake_current_params(call.ctx(), &container, &params), 0u);
    EXPECT_NE(params, old);
    EXPECT_STREQ(params->sid, "Uowner");
    EXPECT_EQ(params->names->container_name, nullptr) << "a new empty names record";
    EXPECT_EQ(params->auth_positions, 0x2AA);
    EXPECT_EQ(params->rdr_list, &list);
    EXPECT_EQ(remake_current_params(call.ctx(), &container, nullptr), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    delete_current_params(call.ctx(), &container, params, FALSE, FALSE);
    delete_current_params(call.ctx(), &container, nullptr, FALSE, FALSE);
}

std::string LockFile(_KV_CALL_CTX_ *ctx, DWORD flags, const carrier_names &names, const char *sid) {
    char *name = zt::carrier::CarrierLockName(ctx, flags, sid, &names);
    char path[1100] = {};
    EXPECT_EQ(ubi_mutex_lockfile_path(name, path, sizeof path), 0);
    rFreeMemory(ctx, name, KV_POOL_DATA);
    return path;
}

TEST(ContainerLock, AFileCarryingTheUserKeyIsTheOwnersAloneAndOthersAreSharedWithoutExecuteBits) {
    RunInFreshProcess([] {
        CallWithArena call;
        call.ctx()->provider->protectionLevel = 4;
        for (const auto &[flags, mode] : {std::pair<DWORD, unsigned>{0, 0600}, {kMachineKeySet, 0666}}) {
            const carrier_names names = Names("modes");
            current_params *params = nullptr;
            const mode_t before = umask(022);
            ASSERT_EQ(create_new_current_params(call.ctx(), flags, nullptr, &names, nullptr, nullptr, 0, &params), 0u);
            umask(before);
            struct stat status {};
            ASSERT_EQ(stat(LockFile(call.ctx(), flags, names, params->sid).c_str(), &status), 0);
            EXPECT_EQ(status.st_mode & 0777, mode) << std::oct << status.st_mode;
            delete_current_params(call.ctx(), nullptr, params, FALSE, FALSE);
        }
    });
}

TEST(ContainerLock, ASymbolicLinkAtTheLockPathIsNeitherFollowedNorTruncated) {
    RunInFreshProcess([] {
        CallWithArena call;
        const carrier_names names = Names("planted");
        const std::string target = test_tree::fresh_directory("target") + "/victim";
        std::ofstream(target) << "keep";
        ASSERT_EQ(chmod(target.c_str(), 0640), 0);
        const std::string path = LockFile(call.ctx(), 0, names, nullptr);
        ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0) << path;
        current_params *params = nullptr;
        EXPECT_EQ(create_new_current_params(call.ctx(), 0, nullptr, &names, nullptr, nullptr, 0, &params),
                  static_cast<DWORD>(NTE_FAIL));
        EXPECT_EQ(params, nullptr);
        std::ifstream in(target);
        std::string content;
        in >> content;
        EXPECT_EQ(content, "keep");
        struct stat status {};
        ASSERT_EQ(stat(target.c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 0777, 0640u);
    });
}

// Three rounds of "start" and "end" lines written under the container's lock, with a pause between them.
void WriteUnderLock(_KV_CALL_CTX_ *ctx, const std::string &log, const char *who) {
    const carrier_names names = Names("serialised");
    current_params *params = nullptr;
    ASSERT_EQ(create_new_current_params(ctx, 0, nullptr, &names, nullptr, nullptr, 0, &params), 0u);
    for (int round = 0; round < 3; ++round) {
        ASSERT_EQ(ubi_mutex_lock(params->carrier_mutex), 0u);
        std::ofstream(log, std::ios::app) << "start " << who << "\n";
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        std::ofstream(log, std::ios::app) << "end " << who << "\n";
        ubi_mutex_unlock(params->carrier_mutex);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    delete_current_params(ctx, nullptr, params, FALSE, FALSE);
}

TEST(ContainerLock, TwoProcessesOpeningOneContainerTakeItsLockInTurn) {
    RunInFreshProcess([] {
        CallWithArena call;
        const std::string log = test_tree::fresh_directory("serialised") + "/log";
        const pid_t child = fork();
        ASSERT_NE(child, -1);
        if (child == 0) {
            WriteUnderLock(call.ctx(), log, "child");
            _exit(testing::Test::HasFailure() ? 1 : 0);
        }
        WriteUnderLock(call.ctx(), log, "parent");
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        std::ifstream in(log);
        std::string what, who, openedBy;
        int lines = 0;
        while (in >> what >> who) {
            ++lines;
            if (what == "start") {
                EXPECT_TRUE(openedBy.empty()) << who << " started inside " << openedBy << "'s turn";
                openedBy = who;
            } else {
                EXPECT_EQ(openedBy, who);
                openedBy.clear();
            }
        }
        EXPECT_EQ(lines, 12);
    });
}

}  // namespace
