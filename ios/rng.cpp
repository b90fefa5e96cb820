// The start of the engine's random generator for the SDK. The work runs later on the main queue, because the
// provider may show its seeding screen there; nobody waits for it, so its failure can only be logged.
#include <cstdio>
#include <string>

#include <dispatch/dispatch_queue.h>
#include <support/lasterror.h>
#include <support/syslog.h>
#include "zovivira/capi.h"
#include "zovivira/owned.h"

#include "bridge/libvessa.h"

namespace {

constexpr DWORD kGostProviderType = 80;
// CRYPT_VERIFYCONTEXT without CRYPT_SILENT: the provider may ask the user for entropy.
constexpr DWORD kVerifyContextShowingScreens = 0xF0000000;

// The failure of a call as the bridge reports it: the call and the code it left.
CSPException Failed(const char *call) {
    char reason[96];
    std::snprintf(reason, sizeof reason, "Error during %s. Error code: %d", call, static_cast<int>(GetLastError()));
    return CSPException("RNG Error", reason);
}

void StartRandomGenerator() {
    zt::capi::OwnedProvider provider;
    if (!CryptAcquireContextA(provider.out(), nullptr, nullptr, kGostProviderType, kVerifyContextShowingScreens))
        throw Failed("CryptAcquireContext");
    if (!CryptSetProvParam(provider.get(), PP_USE_HARDWARE_RNG, nullptr, 0)) throw Failed("CryptSetProvParam");
    provider.reset();
    std::printf("CryptSetProvParam succeeded.\n");
    std::fflush(stdout);
}

}  // namespace

void CSPRNG::initRNG() {
    support_syslog_write(SUPPORT_SYSLOG_INFO, "Showing RNG");
    DispatchQueue::main().async([] {
        try {
            StartRandomGenerator();
        } catch (const CSPException &failure) {
            // An exception escaping a queue item would end the process.
            const std::string line = "[CSPRNG] " + failure.name() + ": " + failure.what();
            support_syslog_write(SUPPORT_SYSLOG_ERROR, line.c_str());
        }
    });
}
