// The user store's own failure, passed on to the host as the platform's storage errors are: the
// database's extended result code and its message.
#pragma once

#include <winapi/export.h>

#include <stdexcept>
#include <string>

namespace quillon {

class ZT_EXPORT StoreError : public std::runtime_error {
public:
    StoreError(int code, std::string message);

    // The database's extended result code (5 busy, 11 corrupt, 26 not a database ...).
    int code() const { return code_; }
    // The low byte of the code: the primary result.
    int primaryCode() const { return code_ & 0xff; }
    const std::string &message() const { return message_; }

private:
    int code_;
    std::string message_;
};

}  // namespace quillon
