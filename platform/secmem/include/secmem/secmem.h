// Wiping secrets: the one function that overwrites secret bytes, the holder that owns them for a scope, a
// fixed-size array wiped when it goes and a guard that wipes memory it does not own. Every component that keeps
// keys, passwords or intermediate values of either wipes through these, so that no wipe can be dropped by the
// optimiser as a dead store before a free, nor skipped by an early return or an exception.
#pragma once

#include <cstddef>
#include <type_traits>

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

    // A heap copy of size bytes at bytes: copies are made on purpose, never by an assignment.
    static SecretBytes copyOf(const void *bytes, size_t size);

    // Wipes and gives back what is held, then holds size zero bytes from the heap.
    void resize(size_t size);
    // Wipes and gives back what is held.
    void reset();
    // The wipe of the bytes held now leaves fill in every position instead of zero: the mark some owners leave
    // in the memory they give back.
    void wipeWith(unsigned char fill) { fill_ = fill; }

    unsigned char *data() { return bytes_; }
    const unsigned char *data() const { return bytes_; }
    size_t size() const { return size_; }
    bool empty() const { return bytes_ == nullptr; }
    explicit operator bool() const { return bytes_ != nullptr; }
    // A contiguous range, so that a span of const bytes reads the secret where it lies.
    unsigned char *begin() { return bytes_; }
    unsigned char *end() { return bytes_ + size_; }
    const unsigned char *begin() const { return bytes_; }
    const unsigned char *end() const { return bytes_ + size_; }

private:
    unsigned char *bytes_ = nullptr;
    size_t size_ = 0;
    Release release_ = nullptr;
    void *owner_ = nullptr;
    unsigned long tag_ = 0;
    unsigned char fill_ = 0;
};

// A fixed number of secret values in place (on the stack or inside a record), zeroed when made and wiped when
// they go. No heap is involved, so it fits the cipher and hash paths. A copy is a second secret, wiped in turn.
template <class T, size_t N>
class SecretArray {
    static_assert(std::is_trivially_copyable_v<T> && N > 0, "only plain values can be wiped as bytes");

public:
    SecretArray() = default;
    SecretArray(const SecretArray &) = default;
    SecretArray &operator=(const SecretArray &) = default;
    ~SecretArray() { SecureWipe(items_, sizeof items_); }

    T *data() { return items_; }
    const T *data() const { return items_; }
    static constexpr size_t size() { return N; }
    T &operator[](size_t i) { return items_[i]; }
    const T &operator[](size_t i) const { return items_[i]; }
    // The values as bytes, for callers that fill or read words through byte routines.
    unsigned char *bytes() { return reinterpret_cast<unsigned char *>(items_); }
    const unsigned char *bytes() const { return reinterpret_cast<const unsigned char *>(items_); }
    T *begin() { return items_; }
    T *end() { return items_ + N; }
    const T *begin() const { return items_; }
    const T *end() const { return items_ + N; }

private:
    T items_[N] = {};
};

// Wipes memory it does not own when the scope it guards ends, by whatever way: one declaration replaces the
// wipes repeated before every early return.
class WipeOnExit {
public:
    WipeOnExit(void *data, size_t size) : data_(data), size_(size) {}
    // The whole of a plain object or array; a pointer is refused, since its own bytes are rarely what is meant.
    template <class T>
    explicit WipeOnExit(T &object) : WipeOnExit(&object, sizeof object) {
        static_assert(std::is_trivially_copyable_v<T> && !std::is_pointer_v<T>, "wipe the object a pointer names");
    }
    ~WipeOnExit() { SecureWipe(data_, size_); }
    WipeOnExit(const WipeOnExit &) = delete;
    WipeOnExit &operator=(const WipeOnExit &) = delete;

private:
    void *data_;
    size_t size_;
};

}  // namespace zt
