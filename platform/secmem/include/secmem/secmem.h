// Wiping secrets: the one function that overwrites secret bytes and the holder that owns them for a
// scope. Every component that keeps keys, passwords or intermediate values of either wipes through these,
// so that no wipe can be dropped by the optimiser as a dead store before a free.
#pragma once

#include <cstddef>

namespace zt {

// Overwrites size bytes at data with zeros in a way the compiler keeps even when the memory is freed right
// after; a non-zero fill then leaves that byte in every position (a pattern some callers look for).
void SecureWipe(void *data, size_t size, unsigned char fill = 0);

// Secret bytes owned for a scope and wiped when they go. They come zeroed from the heap, or are adopted
// from another allocator (a pool of the provider), to which release hands them back after the wipe.
class SecretBytes {
public:
    using Release = void (*)(void *owner, void *bytes, unsigned long tag);

    SecretBytes() = default;
    explicit SecretBytes(size_t size) { resize(size); }
    // Adopts bytes from an allocator; null bytes stand for a failed allocation (the holder is then empty).
    SecretBytes(void *bytes, size_t size, Release release, void *owner, unsigned long tag);
    ~SecretBytes() { reset(); }
    SecretBytes(SecretBytes &&other) noexcept { *this = static_cast<SecretBytes &&>(other); }
    SecretBytes &operator=(SecretBytes &&other) noexcept;
    SecretBytes(const SecretBytes &) = delete;
    SecretBytes &operator=(const SecretBytes &) = delete;

    // Wipes and gives back what is held, then holds size zero bytes from the heap.
    void resize(size_t size);
    // Wipes and gives back what is held.
    void reset();

    unsigned char *data() { return bytes_; }
    const unsigned char *data() const { return bytes_; }
    size_t size() const { return size_; }
    bool empty() const { return bytes_ == nullptr; }
    explicit operator bool() const { return bytes_ != nullptr; }

private:
    unsigned char *bytes_ = nullptr;
    size_t size_ = 0;
    Release release_ = nullptr;
    void *owner_ = nullptr;
    unsigned long tag_ = 0;
};

}  // namespace zt
