// Owners of CryptoAPI handles for a scope: providers, keys, hashes, stores and certificate contexts are
// released on every way out. The thread's last error survives the release, so that the code of a failure
// reaches the caller even when a handle is let go after it.
#pragma once

#include <utility>

#include <support/lasterror.h>

#include "zovivira/capi.h"

namespace zt::capi {

template <class Handle, void (*Release)(Handle)>
class Owned {
public:
    Owned() = default;
    explicit Owned(Handle handle) : handle_(handle) {}
    ~Owned() { reset(); }
    Owned(Owned &&other) noexcept : handle_(other.release()) {}
    Owned &operator=(Owned &&other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    Owned(const Owned &) = delete;
    Owned &operator=(const Owned &) = delete;

    Handle get() const { return handle_; }
    explicit operator bool() const { return handle_ != Handle{}; }
    // Where a creating call writes its handle; what was held before is released first.
    Handle *out() {
        reset();
        return &handle_;
    }
    // Hands the handle to the caller, who then owns it.
    Handle release() { return std::exchange(handle_, Handle{}); }
    // Releases what is held and holds handle in its place.
    void reset(Handle handle = Handle{}) {
        if (handle_ != Handle{}) {
            const DWORD code = GetLastError();
            Release(handle_);
            SetLastError(code);
        }
        handle_ = handle;
    }

private:
    Handle handle_{};
};

namespace release {
inline void Provider(HCRYPTPROV handle) { CryptReleaseContext(handle, 0); }
inline void Key(HCRYPTKEY handle) { CryptDestroyKey(handle); }
inline void Hash(HCRYPTHASH handle) { CryptDestroyHash(handle); }
inline void Store(HCERTSTORE handle) { CertCloseStore(handle, 0); }
inline void Certificate(PCCERT_CONTEXT handle) { CertFreeCertificateContext(handle); }
}  // namespace release

using OwnedProvider = Owned<HCRYPTPROV, release::Provider>;
using OwnedKey = Owned<HCRYPTKEY, release::Key>;
using OwnedHash = Owned<HCRYPTHASH, release::Hash>;
using OwnedStore = Owned<HCERTSTORE, release::Store>;
using OwnedCertificate = Owned<PCCERT_CONTEXT, release::Certificate>;

}  // namespace zt::capi
