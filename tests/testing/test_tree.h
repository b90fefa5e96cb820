// A temporary base directory for the working tree of one test process, chosen before the first test
// runs and removed after the last. The tree's paths are built once per process, so every test of the
// process shares it.
#pragma once

#include <string>

#include <gtest/gtest.h>

// Set in a process started for one test with its own tree (zt_provider_testing's fresh processes).
#define TEST_TREE_OWN_PROCESS_ENV "ZT_FRESH_PROCESS_TEST"

namespace test_tree {

// The base directory that ZENTARO_BASE_DIR names for this process.
const std::string &base();
// For a process that runs no tests (a benchmark): makes the tree now, as the tests' environment would, points
// ZENTARO_BASE_DIR at it and answers its path; removed when the process exits. Without it such a process would
// work in the user's settings folder.
const std::string &base_without_tests();
// A fresh, empty temporary directory (removed with the base).
std::string fresh_directory(const char *label);
// Registers a global environment whose SetUp runs once the tree is in place. gtest sets environments up in
// the order they were registered, and static initialisers run in no fixed order across files, so one
// registered directly may write its settings into the shared default tree, where other test processes
// running at the same time read them.
::testing::Environment *add_environment_in_tree(::testing::Environment *environment);
// Registers the tree for a test executable that reaches the configuration store but names nothing else of
// the tree (a static library's member is linked only when named); call it from a static initialiser.
bool use_own_tree();

}  // namespace test_tree
