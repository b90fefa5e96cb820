// Contexts of the default provider acquired through its forwarders, as the CryptoAPI layer acquires them for
// a caller: the description of the calling provider they pass, a verify-only context with the container
// record behind its handle (for tests that call the provider's internal functions on a live container), and
// contexts on named containers of the carrier stand-in. Tests that need a process of their own run their body
// through RunInFreshProcess (fresh_process.h).
#pragma once

#include "provider/container.h"
#include "provider/entries.h"
#include "provider/provider.h"

namespace zt::provider::testing {

// The description of the calling provider that CPAcquireContext takes.
VTableProvStruc TestDescription(DWORD type = 80, const char *name = "Test Provider", DWORD version = 3);

// Acquires a context under the test description: the forwarder's result, its last error left in the thread.
BOOL AcquireContext(HCRYPTPROV_CSP *handle, const char *container, DWORD flags, DWORD type = 80);
// The same as a step of a test: the handle, or 0 with a test failure that gives the code.
HCRYPTPROV_CSP Acquire(const char *container, DWORD flags, DWORD type = 80);
// A verify-only context; a failure is fatal to the test (ASSERT_NO_FATAL_FAILURE) and leaves *handle 0.
void AcquireVerify(HCRYPTPROV_CSP *handle, DWORD type = 80);
// A context on a named container of the carrier stand-in, which is put in force first (flags as the caller
// gives them: CRYPT_NEWKEYSET makes the container).
HCRYPTPROV_CSP AcquireOnStandIn(const char *container, DWORD flags, DWORD type = 80);

// A verify-only context with its call context and the container record behind its handle, released at the end.
class VerifyContext {
public:
    explicit VerifyContext(DWORD type = 80);
    ~VerifyContext() { Release(); }
    VerifyContext(const VerifyContext &) = delete;
    VerifyContext &operator=(const VerifyContext &) = delete;

    // Releases the context (and every object of its container): the forwarder's result.
    bool Release();
    _KV_CALL_CTX_ *ctx() { return &ctx_; }
    _CRYPT_CONTAINER_ *container() const { return container_; }
    HCRYPTPROV_CSP handle() const { return handle_; }

private:
    _KV_CALL_CTX_ ctx_{};
    HCRYPTPROV_CSP handle_ = 0;
    _CRYPT_CONTAINER_ *container_ = nullptr;
};

}  // namespace zt::provider::testing
