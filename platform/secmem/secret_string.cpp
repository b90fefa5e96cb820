// The secret text over the one wipe.
#include "secmem/secret_string.h"

#include "secmem/secmem.h"

namespace zt {

SecretString::SecretString(std::string &&text) noexcept : text_(static_cast<std::string &&>(text)) { Wipe(text); }

SecretString &SecretString::operator=(SecretString &&other) noexcept {
    if (this == &other) return *this;
    Wipe(text_);
    text_ = static_cast<std::string &&>(other.text_);
    Wipe(other.text_);
    return *this;
}

void SecretString::Wipe(std::string &text) noexcept {
    // Growing to the capacity never reallocates, so the whole buffer, in the object or on the heap, is wiped
    // where it lies.
    text.resize(text.capacity());
    SecureWipe(text.data(), text.size());
    text.clear();
}

}  // namespace zt
