// The text a flow shows or logs for a failure: the error's own description.
#pragma once

#include <exception>
#include <string>

namespace quillon::flows {

// Empty for a null error or one that is not an exception.
inline std::string errorText(const std::exception_ptr &error) {
    try {
        if (error) std::rethrow_exception(error);
    } catch (const std::exception &exception) {
        return exception.what();
    } catch (...) {}
    return {};
}

}  // namespace quillon::flows
