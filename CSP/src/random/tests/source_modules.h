// Random-source modules for the tests: a silent one (type 5) and one that needs the user (type 4), each
// counting what it was asked for and able to fail; and the configuration that registers them.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include <winapi/types.h>

namespace zt::random::testing {

struct ScriptedSource {
    std::atomic<DWORD> fail{0};  // non-zero: the code every read answers
    std::atomic<int> reads{0};
    std::atomic<DWORD> lastLength{0};
    std::atomic<DWORD> totalBytes{0};
    std::vector<BYTE> lastBytes;  // what the last read handed out
    void Reset();
};

// Nickname "tsilent", type 5; nickname "tuser", type 4. Their bytes come from the operating system.
ScriptedSource &SilentSource();
ScriptedSource &UserSource();

// Registers a module under \CONFIG\Random\<nickname> (its library is found among the loader's built-in
// symbols) with an optional level.
void ConfigureSource(const std::string &nickname, int level = -1);
void RemoveSource(const std::string &nickname);
// Removes the sources that the delivered configuration registers, so that only the test's own remain.
void RemoveDeliveredSources();

}  // namespace zt::random::testing
