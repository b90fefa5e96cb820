// The fixed key password, read through the engine's configuration store.
#include <security/FixedKeyPassword.h>

#include <logging/Logger.h>
#include <secmem/secmem.h>
#include <support/registry.h>

namespace quillon {
namespace {

constexpr char kSetting[] = "\\config\\Parameters\\BridgeRawKeyPassword";
constexpr DWORD kMaxLength = 256;

}  // namespace

std::optional<SecretText> fixedKeyPassword() {
    zt::SecretBytes buffer(kMaxLength);
    DWORD size = kMaxLength;
    if (support_registry_get_hex(kSetting, &size, buffer.data()) != 0 || size == 0 || size > kMaxLength) {
        Logger::error(Logger::security(), "The fixed key password is not configured");
        return std::nullopt;
    }
    return SecretText(std::string(reinterpret_cast<const char *>(buffer.data()), size));
}

}  // namespace quillon
