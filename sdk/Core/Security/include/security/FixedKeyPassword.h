// The one password of the keys that need no PIN: the keys the service delivers at registration, the
// key of a kInit code that needs no activation code and the stored authentication key. It is a
// setting of the engine's configuration, shared with the engine's raw imports and with the service,
// never a constant of the SDK nor user input.
#pragma once

#include <optional>

#include <secmem/secret_string.h>

namespace quillon {

// A password text, wiped when it goes.
using SecretText = zt::SecretString;

// Read from the configuration at each call; nothing (and an error line) when the setting is missing.
std::optional<SecretText> fixedKeyPassword();

}  // namespace quillon
