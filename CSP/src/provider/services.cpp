// Installation of the provider's services from its configuration.
#include <algorithm>
#include <cstring>

#include <winapi/errors.h>

#include "provider/csp.h"

extern "C" {

DWORD KvCInstallProviderServices(CRYPT_CSP *csp, const KvC_CONFIG_ *config) {
    DWORD size = config->size == 0 ? KVC_CONFIG_MIN_SIZE : config->size;
    if (size < KVC_CONFIG_MIN_SIZE || size > KVC_CONFIG_MAX_SIZE) return ERROR_INVALID_PARAMETER;
    std::memcpy(&csp->config, config, std::min<DWORD>(size, sizeof(KvC_CONFIG_)));
    csp->config.size = size;
    csp->kind = KVC_KIND_PROVIDER;

    KvC_CONFIG_ &own = csp->config;
    csp->usePlatformLocks =
        (own.lockInit != nullptr && own.lockDestroy != nullptr && own.lockWrite != nullptr && own.lockUnlock != nullptr)
            ? 1
            : 0;
    if (csp->usePlatformLocks == 1 && own.lockRead == nullptr) own.lockRead = own.lockWrite;

    if (own.interlockedExchangeAdd == nullptr || own.interlockedCASL == nullptr || own.interlockedCASLL == nullptr) {
        if (own.nonSMP != 0) {
            own.interlockedExchangeAdd = KvInterlockedNONSMPExchangeAdd;
            own.interlockedCASL = KvInterlockedNONSMPCASL;
            own.interlockedCASLL = KvInterlockedNONSMPCASLL;
        } else {
            own.interlockedExchangeAdd = KvInterlockedExchangeAdd;
            own.interlockedCASL = KvInterlockedCASL;
            own.interlockedCASLL = KvInterlockedCASLL;
        }
    }
    csp->protectionLevel = 1;
    return 0;
}
}
