// A verify-only context of the default provider acquired through its forwarders, with the container record
// behind its handle, for tests that call the provider's internal functions on a live container.
#pragma once

#include "provider/container.h"
#include "provider/entries.h"
#include "provider/provider.h"

namespace zt::provider::testing {

class VerifyContext {
public:
    explicit VerifyContext(DWORD providerType = 80) {
        rInitCallCtx(&ctx_, KvGetDefaultCSP());
        VTableProvStruc vtable{};
        vtable.Version = 3;
        vtable.dwProvType = providerType;
        vtable.pszProvName = const_cast<char *>("Test Provider");
        if (!KvCSP_GetFunctionTable()->CPAcquireContext(&handle_, nullptr, 0xF0000000u, &vtable)) return;
        container_ = static_cast<_CRYPT_CONTAINER_ *>(
            KvCSPGetHandle(&ctx_, static_cast<DWORD>(handle_), CRYPT_OBJECT_KIND_CONTAINER, CRWLOCK_NONE));
        if (container_ != nullptr)
            KvCSPReleaseHandle(&ctx_, reinterpret_cast<_CRYPT_OBJECT_HEADER_ *>(container_), CRWLOCK_NONE);
    }
    ~VerifyContext() { Release(); }
    VerifyContext(const VerifyContext &) = delete;
    VerifyContext &operator=(const VerifyContext &) = delete;

    // Releases the context (and every object of its container): the forwarder's result.
    bool Release() {
        if (handle_ == 0) return true;
        const bool released = KvCSP_GetFunctionTable()->CPReleaseContext(handle_, 0) != FALSE;
        handle_ = 0;
        container_ = nullptr;
        return released;
    }
    _KV_CALL_CTX_ *ctx() { return &ctx_; }
    _CRYPT_CONTAINER_ *container() const { return container_; }
    HCRYPTPROV_CSP handle() const { return handle_; }

private:
    _KV_CALL_CTX_ ctx_{};
    HCRYPTPROV_CSP handle_ = 0;
    _CRYPT_CONTAINER_ *container_ = nullptr;
};

}  // namespace zt::provider::testing
