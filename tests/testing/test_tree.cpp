// A temporary working tree for the test process.
#include "test_tree.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "support/sandbox.h"

namespace test_tree {
namespace {

std::string make_temporary(const std::string &pattern) {
    std::string path = pattern + "XXXXXX";
    if (!mkdtemp(path.data())) abort();
    // Other identities the tests act for must reach the tree.
    chmod(path.c_str(), 0755);
    return path;
}

class TreeEnvironment;
TreeEnvironment *environment();

class TreeEnvironment : public testing::Environment {
public:
    // Made in SetUp, not at load, so that merely listing the tests leaves nothing behind; kept across
    // repeated runs, since the tree's paths are fixed for the process; removed when the process exits.
    void SetUp() override {
        if (!base_.empty()) return;
        // A process started for one test with a tree of its own keeps it; its starter removes it.
        const char *given = std::getenv(SUPPORT_BASE_DIR_ENV);
        if (std::getenv(TEST_TREE_OWN_PROCESS_ENV) != nullptr && given != nullptr) {
            base_ = given;
            return;
        }
        base_ = make_temporary("/tmp/zt-support-");
        owner_ = getpid();
        setenv(SUPPORT_BASE_DIR_ENV, base_.c_str(), 1);
        atexit([] {
            if (getpid() == environment()->owner_) std::filesystem::remove_all(environment()->base_);
        });
    }
    const std::string &base() const { return base_; }

private:
    std::string base_;
    pid_t owner_ = 0;
};

TreeEnvironment *environment() {
    static TreeEnvironment *registered =
        static_cast<TreeEnvironment *>(testing::AddGlobalTestEnvironment(new TreeEnvironment));
    return registered;
}

const bool registered_at_load = environment() != nullptr;

}  // namespace

const std::string &base() { return environment()->base(); }

const std::string &base_without_tests() {
    environment()->SetUp();
    return environment()->base();
}

std::string fresh_directory(const char *label) { return make_temporary(base() + "/" + label + "-"); }

bool use_own_tree() { return environment() != nullptr; }

::testing::Environment *add_environment_in_tree(::testing::Environment *later) {
    environment();
    return testing::AddGlobalTestEnvironment(later);
}

}  // namespace test_tree
