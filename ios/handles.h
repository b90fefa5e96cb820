// Owners of the provider objects that live inside one bridge call, so that every path destroys them.
#pragma once

#include "zovivira/capi.h"

namespace zt::bridge {

class HashObject {
public:
    HashObject() = default;
    ~HashObject() {
        if (handle_ != 0) CryptDestroyHash(handle_);
    }
    HashObject(const HashObject &) = delete;
    HashObject &operator=(const HashObject &) = delete;
    HCRYPTHASH *out() { return &handle_; }
    HCRYPTHASH get() const { return handle_; }

private:
    HCRYPTHASH handle_ = 0;
};

class KeyObject {
public:
    KeyObject() = default;
    explicit KeyObject(HCRYPTKEY handle) : handle_(handle) {}
    ~KeyObject() {
        if (handle_ != 0) CryptDestroyKey(handle_);
    }
    KeyObject(const KeyObject &) = delete;
    KeyObject &operator=(const KeyObject &) = delete;
    HCRYPTKEY *out() { return &handle_; }
    HCRYPTKEY get() const { return handle_; }
    // Hands the key to the caller, who then owns it.
    HCRYPTKEY release() {
        HCRYPTKEY handle = handle_;
        handle_ = 0;
        return handle;
    }

private:
    HCRYPTKEY handle_ = 0;
};

}  // namespace zt::bridge
