// A secret text (a password, a PIN) kept as a std::string for the readers that take one, wiped when it is
// replaced or goes. Apart from secmem.h, so that the holders of bytes stay free of <string>.
#pragma once

#include <string>

namespace zt {

class SecretString {
public:
    SecretString() = default;
    // Takes the text over; the characters a short text leaves inside the string it came from are wiped there.
    explicit SecretString(std::string &&text) noexcept;
    ~SecretString() { Wipe(text_); }
    SecretString(SecretString &&other) noexcept : SecretString(static_cast<std::string &&>(other.text_)) {}
    SecretString &operator=(SecretString &&other) noexcept;
    SecretString(const SecretString &) = delete;
    SecretString &operator=(const SecretString &) = delete;

    const std::string &value() const { return text_; }

    // Every character the string can hold, not only its length: what a shorter text left behind goes too.
    // The string is empty afterwards.
    static void Wipe(std::string &text) noexcept;

private:
    std::string text_;
};

}  // namespace zt
