// A temporary base directory for the working tree of one test process, chosen before the first test
// runs and removed after the last. The tree's paths are built once per process, so every test of the
// process shares it.
#pragma once

#include <string>

// Set in a process started for one test with its own tree (zt_provider_testing's fresh processes).
#define TEST_TREE_OWN_PROCESS_ENV "ZT_FRESH_PROCESS_TEST"

namespace test_tree {

// The base directory that ZENTARO_BASE_DIR names for this process.
const std::string &base();
// A fresh, empty temporary directory (removed with the base).
std::string fresh_directory(const char *label);

}  // namespace test_tree
