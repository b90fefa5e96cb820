// The provider of a test process, made once with KvCCreateProvider and kept for the process, and a call
// context on it.
#pragma once

#include <provider/csp.h>
#include <provider/provider.h>

namespace zt::random::testing {

CRYPT_CSP *ProcessProvider();

class OnProvider {
public:
    OnProvider() { rInitCallCtx(&ctx_, ProcessProvider()); }
    _KV_CALL_CTX_ *ctx() { return &ctx_; }
    CRYPT_CSP *csp() { return ctx_.provider; }

private:
    _KV_CALL_CTX_ ctx_{};
};

}  // namespace zt::random::testing
