// A provider record with a default configuration, and a call with a scratch arena, for the tests.
#include "provider_fixture.h"

#include <cstring>

namespace zt::provider::testing {

KvC_CONFIG_ DefaultTestConfig() {
    KvC_CONFIG_ config{};
    config.size = KVC_CONFIG_DEFAULT_SIZE;
    stdInitMemory(&config.memoryFunctions, nullptr, 0);
    config.moduleName = "kvcsp";
    config.traceFormat = 23;
    config.lockInit = kv_rwlock_init;
    config.lockDestroy = kv_rwlock_destroy;
    config.lockRead = kv_rwlock_rdlock;
    config.lockWrite = kv_rwlock_wrlock;
    config.lockUnlock = kv_rwlock_unlock;
    config.timeOfDay = kv_get_time_of_day;
    config.tickCounter = kv_read_tsc;
    config.TesterPeriod = 100500;
    config.TesterTimeout = 100500;
    return config;
}

TestProvider::TestProvider(const KvC_CONFIG_ &config) : csp_(std::make_unique<CRYPT_CSP>()) {
    std::memset(csp_.get(), 0, sizeof(CRYPT_CSP));
    KvCInstallProviderServices(csp_.get(), &config);
}

CallWithArena::CallWithArena() {
    rInitCallCtx(&ctx_, provider_.csp());
    scope_ = std::make_unique<ScopedScratchArena>(&ctx_);
}

}  // namespace zt::provider::testing
