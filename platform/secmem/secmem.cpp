// The wipe over OpenSSL's cleanse, whose stores the compiler may not remove, and the secret-bytes holder.
#include "secmem/secmem.h"

#include <openssl/crypto.h>

#include <cstring>
#include <new>

namespace zt {

void SecureWipe(void *data, size_t size, unsigned char fill) {
    if (data == nullptr || size == 0) return;
    OPENSSL_cleanse(data, size);
    if (fill == 0) return;
    std::memset(data, fill, size);
    // The secret is gone already; the barrier only keeps the fill pattern from being dropped before a free.
    __asm__ __volatile__("" : : "r"(data) : "memory");
}

SecretBytes::SecretBytes(void *bytes, size_t size, Release release, void *owner, unsigned long tag)
    : bytes_(static_cast<unsigned char *>(bytes)),
      size_(bytes != nullptr ? size : 0),
      release_(release),
      owner_(owner),
      tag_(tag) {}

SecretBytes &SecretBytes::operator=(SecretBytes &&other) noexcept {
    if (this == &other) return *this;
    reset();
    bytes_ = other.bytes_;
    size_ = other.size_;
    release_ = other.release_;
    owner_ = other.owner_;
    tag_ = other.tag_;
    fill_ = other.fill_;
    other.bytes_ = nullptr;
    other.size_ = 0;
    other.release_ = nullptr;
    other.fill_ = 0;
    return *this;
}

SecretBytes SecretBytes::copyOf(const void *bytes, size_t size) {
    SecretBytes copy(size);
    if (size != 0) std::memcpy(copy.bytes_, bytes, size);
    return copy;
}

void SecretBytes::resize(size_t size) {
    reset();
    bytes_ = new unsigned char[size == 0 ? 1 : size]();
    size_ = size;
}

void SecretBytes::reset() {
    if (bytes_ == nullptr) return;
    SecureWipe(bytes_, size_, fill_);
    if (release_ != nullptr) {
        release_(owner_, bytes_, tag_);
    } else {
        delete[] bytes_;
    }
    bytes_ = nullptr;
    size_ = 0;
    release_ = nullptr;
    fill_ = 0;
}

}  // namespace zt
