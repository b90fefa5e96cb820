// Records the error and crucial lines that a provider writes to its trace context.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "provider/csp.h"

namespace zt::provider::testing {

// Gives the provider a trace context of its own whose error lines (and, when asked, call lines) are kept
// here; the provider's context comes back when the recorder goes (unless the provider was torn down
// meanwhile).
class TraceRecorder {
public:
    explicit TraceRecorder(CRYPT_CSP *csp, bool callLines = false);
    ~TraceRecorder();
    TraceRecorder(const TraceRecorder &) = delete;
    TraceRecorder &operator=(const TraceRecorder &) = delete;

    bool Contains(const std::string &text) const;
    // Waits until a line written on any thread contains the text; false when none did within the limit.
    bool WaitFor(const std::string &text, std::chrono::milliseconds limit) const;
    std::vector<std::string> Lines() const;

private:
    static void Record(void *self, const char *module, DWORD level, const char *text, const void *data, DWORD length);

    CRYPT_CSP *csp_;
    TSupportDbContext_ *own_;
    TSupportDbContext_ *original_;
    mutable std::mutex mutex_;
    mutable std::condition_variable written_;
    std::vector<std::string> lines_;
};

}  // namespace zt::provider::testing
