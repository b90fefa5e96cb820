// The phases of a test that runs as several processes of an application: each phase is this test again in a
// fresh copy of the program, over the working tree the first one made.
#pragma once

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace capi_phases {

// The phase this process runs, from the variable that names it; empty in the first process.
inline std::string Current(const char *variable) {
    const char *phase = std::getenv(variable);
    return phase != nullptr ? phase : "";
}

// Starts the current test in a fresh copy of the program with the phase in the variable, over the tree; -1 when
// it could not. The copy inherits the descriptors that are not closed on exec.
inline pid_t Start(const std::string &tree, const char *variable, const char *phase) {
    const testing::TestInfo *info = testing::UnitTest::GetInstance()->current_test_info();
    std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        setenv("ZENTARO_BASE_DIR", tree.c_str(), 1);
        setenv(variable, phase, 1);
        char self[] = "/proc/self/exe";
        char *const argv[] = {self, filter.data(), nullptr};
        execv(self, argv);
        _exit(127);
    }
    return child;
}

// Waits for a copy Start began; it must end well.
inline void Wait(pid_t child, const char *phase) {
    ASSERT_NE(child, -1) << phase;
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << phase << " ended with 0x" << std::hex << status;
}

// Runs the current test in a fresh copy of the program with the phase in the variable, over the tree.
inline void Run(const std::string &tree, const char *variable, const char *phase) {
    Wait(Start(tree, variable, phase), phase);
}

// A fresh working tree under /tmp for the phases, removed with the object whatever the phases did.
class Tree {
public:
    explicit Tree(const char *label) {
        std::string pattern = std::string("/tmp/") + label + "-XXXXXX";
        if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
    }
    ~Tree() {
        if (!path_.empty()) std::filesystem::remove_all(path_);
    }
    Tree(const Tree &) = delete;
    Tree &operator=(const Tree &) = delete;
    // Empty when the folder could not be made.
    const std::string &path() const { return path_; }

private:
    std::string path_;
};

}  // namespace capi_phases
