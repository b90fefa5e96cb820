// A point in time of the PKI object model: 100-nanosecond ticks since 1601-01-01 UTC, the FILETIME scale,
// kept as whole microseconds.
#pragma once

#include <winapi/export.h>
#include <winapi/types.h>

#include "pki/Blob.h"

namespace Korvel {

class ZT_EXPORT CDateTime {
public:
    explicit CDateTime(FILETIME time);
    // Unix seconds and microseconds; 0 gives 1970-01-01.
    CDateTime(long seconds, unsigned int microseconds);
    CDateTime(long long seconds, unsigned int microseconds);
    CDateTime(const CDateTime &other) = default;
    CDateTime &operator=(const CDateTime &other) = default;
    static CDateTime Now();
    FILETIME getFileTime() const;
    // "dd.mm.yyyy hh:mm:ss", with ".mmm" or ".mmmuuu" when there is a fraction; printed as stored (UTC).
    CStringProxy tostring() const;

private:
    static CDateTime FromTicks(unsigned long long ticks);
    unsigned long long ticks() const { return static_cast<unsigned long long>(high_) << 32 | low_; }
    unsigned int high_ = 0;
    unsigned int low_ = 0;
};

}  // namespace Korvel
