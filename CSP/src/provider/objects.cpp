// What the key objects lend the containers: the user keys of a carrier, duplicates and the release of a
// key pair held in memory; nothing until the object layer installs them.
#include <atomic>

#include "provider/container.h"

namespace {

const KvCKeyObjectFunctions noKeyObjects{};
std::atomic<const KvCKeyObjectFunctions *> keyObjects{nullptr};

}  // namespace

extern "C" {

const KvCKeyObjectFunctions *KvCKeyObjects(void) {
    const KvCKeyObjectFunctions *functions = keyObjects.load(std::memory_order_acquire);
    return functions != nullptr ? functions : &noKeyObjects;
}

void KvCInstallKeyObjectFunctions(const KvCKeyObjectFunctions *functions) {
    keyObjects.store(functions, std::memory_order_release);
}

}  // extern "C"
