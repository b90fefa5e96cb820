// Tests whose body needs a process of its own: a provider is made once per process (none after its
// teardown, none in a forked child), and the default provider reads the settings of its own tree.
#pragma once

#include <functional>
#include <string>

namespace zt::provider::testing {

// Runs the body in a freshly started copy of this test binary that runs only the current test, with a
// working tree of its own under ZENTARO_BASE_DIR; the body writes its settings before its first provider
// call. The child exits with status 0 when the body recorded no failure; the test fails on any other end.
void RunInFreshProcess(const std::function<void()> &body);
// The same over the given working tree, which must exist (a test of how the tree's path shows needs a path of its
// own choosing).
void RunInFreshProcessOver(const std::string &tree, const std::function<void()> &body);

// Runs the body in fresh copies one after another, each given its step number (0, 1 ...), all over one working
// tree: what a step leaves in files is what the next process finds. Stops at the first step that fails.
void RunStepsInFreshProcesses(int steps, const std::function<void(int step)> &body);

// True inside such a copy.
bool InFreshProcess();

}  // namespace zt::provider::testing
