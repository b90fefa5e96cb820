// The system clock, or the moment a test fixed.
#include "system/Clock.h"

#include <atomic>
#include <chrono>

namespace quillon {
namespace {

// Read from every thread that builds a request, so both halves are atomic.
std::atomic<bool> isFixed{false};
std::atomic<double> fixedSeconds{0};

}  // namespace

double Clock::now() {
    if (isFixed.load(std::memory_order_acquire)) return fixedSeconds.load(std::memory_order_relaxed);
    const auto sinceEpoch = std::chrono::system_clock::now().time_since_epoch();
    return std::chrono::duration<double>(sinceEpoch).count();
}

void Clock::setFixed(std::optional<double> seconds) {
    if (seconds) fixedSeconds.store(*seconds, std::memory_order_relaxed);
    isFixed.store(seconds.has_value(), std::memory_order_release);
}

}  // namespace quillon
