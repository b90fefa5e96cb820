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

namespace {

constexpr char kStepEnv[] = "ZT_TEST_FRESH_STEP";

// Starts this binary on the current test alone, over the given tree; true when it ended with status 0.
bool RunCopy(const std::string &tree, int step) {
    const std::string name = CurrentTestName(), stepText = std::to_string(step);
    std::string filter = "--gtest_filter=" + name;
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == -1) {
        ADD_FAILURE() << "fork failed";
        return false;
    }
    if (child == 0) {
        setenv(SUPPORT_BASE_DIR_ENV, tree.c_str(), 1);
        setenv(TEST_TREE_OWN_PROCESS_ENV, name.c_str(), 1);
        setenv(kStepEnv, stepText.c_str(), 1);
        char self[] = "/proc/self/exe";
        char *const argv[] = {self, filter.data(), nullptr};
        execv(self, argv);
        _exit(127);
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child) {
        ADD_FAILURE() << "waitpid failed";
        return false;
    }
    const bool passed = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    EXPECT_TRUE(passed) << "the fresh process of " << name << " (step " << step << ") ended with status 0x" << std::hex
                        << status;
    return passed;
}

[[noreturn]] void EndCopy() {
    std::fflush(nullptr);
    std::exit(::testing::Test::HasFailure() ? 1 : 0);
}

}  // namespace

void RunInFreshProcess(const std::function<void()> &body) {
    if (InFreshProcess()) {
        body();
        EndCopy();
    }
    RunCopy(test_tree::fresh_directory("fresh"), 0);
}

void RunInFreshProcessOver(const std::string &tree, const std::function<void()> &body) {
    if (InFreshProcess()) {
        body();
        EndCopy();
    }
    RunCopy(tree, 0);
}

void RunStepsInFreshProcesses(int steps, const std::function<void(int step)> &body) {
    if (InFreshProcess()) {
        const char *step = std::getenv(kStepEnv);
        body(step != nullptr ? std::atoi(step) : 0);
        EndCopy();
    }
    const std::string tree = test_tree::fresh_directory("fresh");
    for (int step = 0; step < steps && RunCopy(tree, step); ++step) {}
}

}  // namespace zt::provider::testing
