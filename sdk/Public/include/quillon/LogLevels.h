// What the SDK writes to the system log; set with the entry class's setLogLevel.
#pragma once

#include "OptionSet.h"

#include <winapi/export.h>

namespace quillon {

struct ZT_EXPORT LogLevels : OptionSet<LogLevels> {
    using OptionSet::OptionSet;
    // Every message of the SDK.
    static const LogLevels debug;
    // Together with debug, also the messages that carry secrets (PINs, passwords, activation codes).
    static const LogLevels keys;
};

inline constexpr LogLevels LogLevels::debug{1};
inline constexpr LogLevels LogLevels::keys{2};

}  // namespace quillon

QUILLON_OPTION_SET_HASH(quillon::LogLevels)
