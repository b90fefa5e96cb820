// What the carrier-interface sources share: the call trace, the handling of "not supported" answers and
// the local password copies of the fallbacks.
#pragma once

#include <secmem/secmem.h>

#include <cstring>

#include <winapi/errors.h>

#include "support/rdr.h"
#include "support/trace.h"

namespace support::rdr {

// The support library's own trace context (module "support").
extern TSupportDbContext_ *trace_context;

// Every wrapper notes its call at DB_CALL, with its name and source line.
#define RDR_TRACE_CALL()                                                                                          \
    do {                                                                                                          \
        if (support_print_is(::support::rdr::trace_context, SUPPORT_DB_ALL_SINKS(DB_CALL)))                       \
            support_cprint_print_N_DB_CALL(::support::rdr::trace_context, "(...)", __FILE__, __LINE__, __func__); \
    } while (0)

// Statuses with which a module says it lacks a function; the fallbacks then try an older one.
inline bool lacks_function(DWORD status) { return status == ERROR_NOT_SUPPORTED || status == NTE_NOT_SUPPORTED; }

// A wrapper for which a missing function is no failure.
inline DWORD unsupported_is_success(DWORD status) { return status == ERROR_NOT_SUPPORTED ? 0 : status; }

inline bool file_success(DWORD status) { return status == 0 || status == RDR_STATUS_PARTIAL; }

inline uint64_t text_length(const char *text) { return text ? strlen(text) : 0; }

// A password copied for an older function id: at most 160 characters, wiped when it goes.
class LocalPassword {
public:
    LocalPassword() = default;
    LocalPassword(const LocalPassword &) = delete;
    LocalPassword &operator=(const LocalPassword &) = delete;

    // Copies the password (null stays null); false when it is too long.
    bool assign(const char *password) {
        if (!password) return true;
        const size_t length = strlen(password);
        if (length > RDR_PASSWORD_MAX) return false;
        memcpy(text_.data(), password, length);
        text_[length] = 0;
        length_ = length;
        given_ = true;
        return true;
    }
    const char *text() const { return given_ ? text_.data() : nullptr; }
    uint64_t length() const { return length_; }
    char *buffer() { return text_.data(); }

private:
    zt::SecretArray<char, RDR_PASSWORD_MAX + 1> text_;
    uint64_t length_ = 0;
    bool given_ = false;
};

inline bool too_long(const char *password) { return password && strlen(password) > RDR_PASSWORD_MAX; }

}  // namespace support::rdr
