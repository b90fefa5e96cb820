// Runs a test's body in a freshly started copy of the test binary, with a working tree of its own.
#include "fresh_process.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "support/sandbox.h"
#include "test_tree.h"

namespace zt::provider::testing {
namespace {

std::string CurrentTestName() {
    const ::testing::TestInfo *info = ::testing::UnitTest::GetInstance()->current_test_info();
    return std::string(info->test_suite_name()) + "." + info->name();
}

}  // namespace

bool InFreshProcess() {
    const char *marker = std::getenv(TEST_TREE_OWN_PROCESS_ENV);
    return marker != nullptr && CurrentTestName() == marker;
}

void RunInFreshProcess(const std::function<void()> &body) {
    if (InFreshProcess()) {
        body();
        std::fflush(nullptr);
        std::exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    const std::string name = CurrentTestName();
    const std::string tree = test_tree::fresh_directory("fresh");
    std::string filter = "--gtest_filter=" + name;
    std::fflush(nullptr);
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        setenv(SUPPORT_BASE_DIR_ENV, tree.c_str(), 1);
        setenv(TEST_TREE_OWN_PROCESS_ENV, name.c_str(), 1);
        char self[] = "/proc/self/exe";
        char *const argv[] = {self, filter.data(), nullptr};
        execv(self, argv);
        _exit(127);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the fresh process of " << name << " ended with status 0x" << std::hex << status;
}

}  // namespace zt::provider::testing
