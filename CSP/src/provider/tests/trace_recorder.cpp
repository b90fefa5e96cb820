// Captures the trace lines a provider writes, for the tests that check them.
#include "trace_recorder.h"

#include <support/trace.h>

namespace zt::provider::testing {
namespace {

// Error lines (and call lines, written at the call and log levels) reach the fifth sink; the module name
// is one no configuration names.
// Crucial lines (with their tags) are kept with the error lines.
constexpr uint32_t kErrorsToFifthSink = (DB_ERROR | DB_CRUCIAL) << 18;
constexpr uint32_t kCallsToFifthSink = (DB_CALL | DB_LOG) << 18;
constexpr char kModule[] = "kvcsp-recorder";

}  // namespace

TraceRecorder::TraceRecorder(CRYPT_CSP *csp, bool callLines) : csp_(csp), original_(csp->trace) {
    uint64_t size = SUPPORT_DB_CONTEXT_SIZE;
    own_ = static_cast<TSupportDbContext_ *>(malloc(sizeof(TSupportDbContext_)));
    support_print_init_ex2(own_, &size, nullptr, kModule, kErrorsToFifthSink | (callLines ? kCallsToFifthSink : 0),
                           0x1F, nullptr, nullptr, nullptr, nullptr, Record, nullptr, this);
    csp_->trace = own_;
}

TraceRecorder::~TraceRecorder() {
    if (csp_->trace == own_) {
        csp_->trace = original_;
        support_print_done_ex(own_);
        free(own_);
    } else if (original_ != nullptr) {
        // The provider's teardown released the recorder's context in place of its own.
        support_print_done(original_);
    }
}

void TraceRecorder::Record(void *self, const char *, DWORD, const char *text, const void *, DWORD) {
    auto *recorder = static_cast<TraceRecorder *>(self);
    {
        std::lock_guard<std::mutex> lock(recorder->mutex_);
        recorder->lines_.emplace_back(text);
    }
    recorder->written_.notify_all();
}

namespace {

bool AnyContains(const std::vector<std::string> &lines, const std::string &text) {
    for (const std::string &line : lines)
        if (line.find(text) != std::string::npos) return true;
    return false;
}

}  // namespace

bool TraceRecorder::Contains(const std::string &text) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return AnyContains(lines_, text);
}

bool TraceRecorder::WaitFor(const std::string &text, std::chrono::milliseconds limit) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return written_.wait_for(lock, limit, [&] { return AnyContains(lines_, text); });
}

std::vector<std::string> TraceRecorder::Lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
}

}  // namespace zt::provider::testing
