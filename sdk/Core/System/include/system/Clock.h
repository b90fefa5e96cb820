// The SDK's one reading of "now": the time steps of the Authorization header, the approval
// request's time stamp, the registration's validity check and the handle cache's dates all ask it,
// so that a test can hold them all at one chosen moment.
#pragma once

#include <optional>

namespace quillon {

class Clock {
public:
    // Seconds since 1970-01-01 00:00 UTC, fractions included.
    static double now();
    // For tests: a fixed moment in place of the system's time, or (nothing) the system's again.
    static void setFixed(std::optional<double> seconds);
};

}  // namespace quillon
