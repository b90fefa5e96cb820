// The owned buffer that carries passwords and PINs between the CA clients, the enrollment objects and the CA
// screens: its bytes are wiped before they are released, whether it goes, is emptied or takes other bytes.
#pragma once

#include <cstddef>
#include <cstring>
#include <type_traits>

#include <secmem/secmem.h>

template <class T>
class CSecureBufferT {
    static_assert(std::is_trivially_copyable_v<T>, "only plain values can be wiped as bytes");

public:
    CSecureBufferT() = default;
    // count zero values.
    explicit CSecureBufferT(size_t count) { adopt(count ? new T[count]() : nullptr, count); }
    // A copy of count values at values.
    CSecureBufferT(const T *values, size_t count) : CSecureBufferT(count) {
        if (count) std::memcpy(data_, values, count * sizeof(T));
    }
    ~CSecureBufferT() { reset(); }
    // A copy of a secret is made on purpose, through copy(), never by an assignment.
    CSecureBufferT(const CSecureBufferT &) = delete;
    CSecureBufferT &operator=(const CSecureBufferT &) = delete;

    // Takes a copy of source's values; the new values are in place before the old ones are wiped, so a copy of
    // the buffer itself leaves it as it is.
    void copy(const CSecureBufferT &source) {
        if (&source == this) return;
        CSecureBufferT fresh(source.data_, source.size_);
        swap(fresh);
    }
    // Wipes and frees the values; the buffer is empty afterwards.
    void reset() { adopt(nullptr, 0); }
    void swap(CSecureBufferT &other) noexcept {
        T *data = data_;
        data_ = other.data_;
        other.data_ = data;
        const size_t size = size_;
        size_ = other.size_;
        other.size_ = size;
    }

    T *data() { return data_; }
    const T *data() const { return data_; }
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

private:
    void adopt(T *data, size_t size) {
        if (data_) {
            zt::SecureWipe(data_, size_ * sizeof(T));
            delete[] data_;
        }
        data_ = data;
        size_ = size;
    }

    T *data_ = nullptr;
    size_t size_ = 0;
};
