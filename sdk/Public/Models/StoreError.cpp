// The user store's failure as the host sees it.
#include <quillon/StoreError.h>

namespace quillon {

StoreError::StoreError(int code, std::string message)
    : std::runtime_error("The user store failed (" + std::to_string(code) + "): " + message),
      code_(code),
      message_(std::move(message)) {}

}  // namespace quillon
