// A provider object with the default configuration's services, for tests of code that takes a call context.
#pragma once

#include <memory>

#include "provider/arena.h"
#include "provider/csp.h"

namespace zt::provider::testing {

KvC_CONFIG_ DefaultTestConfig();

class TestProvider {
public:
    explicit TestProvider(const KvC_CONFIG_ &config = DefaultTestConfig());
    CRYPT_CSP *csp() { return csp_.get(); }

private:
    std::unique_ptr<CRYPT_CSP> csp_;
};

// A call context on a test provider with a scratch arena lent to it, as inside an entry point.
class CallWithArena {
public:
    CallWithArena();
    _KV_CALL_CTX_ *ctx() { return &ctx_; }
    ScratchArena &arena() { return scope_->arena(); }
    DWORD freeBytes() { return arena().freeBytes; }

private:
    TestProvider provider_;
    _KV_CALL_CTX_ ctx_{};
    std::unique_ptr<ScopedScratchArena> scope_;
};

}  // namespace zt::provider::testing
