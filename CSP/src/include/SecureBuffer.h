// The owned buffer that carries passwords and PINs between the CA clients, the enrollment objects and the CA
// screens: its bytes are wiped before they are released, whether it goes, is emptied or takes other bytes.
#pragma once

#include <cstddef>
#include <cstring>
#include <type_traits>
#include <utility>

#include <secmem/secmem.h>

template <class T>
class CSecureBufferT {
    static_assert(std::is_trivially_copyable_v<T>, "only plain values can be wiped as bytes");

public:
    CSecureBufferT() = default;
    // count zero values.
    explicit CSecureBufferT(size_t count) : count_(count) {
        if (count) bytes_.resize(count * sizeof(T));
    }
    // A copy of count values at values.
    CSecureBufferT(const T *values, size_t count) : CSecureBufferT(count) {
        if (count) std::memcpy(bytes_.data(), values, count * sizeof(T));
    }
    // A copy of a secret is made on purpose, through copy(), never by an assignment.
    CSecureBufferT(const CSecureBufferT &) = delete;
    CSecureBufferT &operator=(const CSecureBufferT &) = delete;

    // Takes a copy of source's values; the new values are in place before the old ones are wiped, so a copy of
    // the buffer itself leaves it as it is.
    void copy(const CSecureBufferT &source) {
        if (&source == this) return;
        CSecureBufferT fresh(source.data(), source.count_);
        swap(fresh);
    }
    // Wipes and frees the values; the buffer is empty afterwards.
    void reset() {
        bytes_.reset();
        count_ = 0;
    }
    void swap(CSecureBufferT &other) noexcept {
        std::swap(bytes_, other.bytes_);
        std::swap(count_, other.count_);
    }

    T *data() { return count_ ? reinterpret_cast<T *>(bytes_.data()) : nullptr; }
    const T *data() const { return count_ ? reinterpret_cast<const T *>(bytes_.data()) : nullptr; }
    size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }

private:
    // The shared holder wipes the values before it gives them back.
    zt::SecretBytes bytes_;
    size_t count_ = 0;
};
