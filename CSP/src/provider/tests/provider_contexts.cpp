// Contexts of the default provider for the tests.
#include "provider_contexts.h"

#include <gtest/gtest.h>

#include <ios>

#include <support/lasterror.h>

#include "carrier_standin.h"

namespace zt::provider::testing {

BOOL AcquireContext(HCRYPTPROV_CSP *handle, const char *container, DWORD flags, DWORD type) {
    VTableProvStruc description = TestDescription(type);
    return KvCSP_GetFunctionTable()->CPAcquireContext(handle, container, flags, &description);
}

HCRYPTPROV_CSP Acquire(const char *container, DWORD flags, DWORD type) {
    HCRYPTPROV_CSP handle = 0;
    EXPECT_TRUE(AcquireContext(&handle, container, flags, type)) << std::hex << GetLastError();
    return handle;
}

void AcquireVerify(HCRYPTPROV_CSP *handle, DWORD type) {
    *handle = 0;
    ASSERT_TRUE(AcquireContext(handle, nullptr, CRYPT_VERIFYCONTEXT, type)) << std::hex << GetLastError();
}

HCRYPTPROV_CSP AcquireOnStandIn(const char *container, DWORD flags, DWORD type) {
    CarrierStandIn::Instance().Install();
    return Acquire(container, flags, type);
}

VerifyContext::VerifyContext(DWORD type) {
    rInitCallCtx(&ctx_, KvGetDefaultCSP());
    if (!AcquireContext(&handle_, nullptr, CRYPT_VERIFYCONTEXT, type)) return;
    container_ = static_cast<_CRYPT_CONTAINER_ *>(
        KvCSPGetHandle(&ctx_, static_cast<DWORD>(handle_), CRYPT_OBJECT_KIND_CONTAINER, CRWLOCK_NONE));
    if (container_ != nullptr)
        KvCSPReleaseHandle(&ctx_, reinterpret_cast<_CRYPT_OBJECT_HEADER_ *>(container_), CRWLOCK_NONE);
}

bool VerifyContext::Release() {
    if (handle_ == 0) return true;
    const bool released = KvCSP_GetFunctionTable()->CPReleaseContext(handle_, 0) != FALSE;
    handle_ = 0;
    container_ = nullptr;
    return released;
}

}  // namespace zt::provider::testing
