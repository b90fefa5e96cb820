// The table of functions that the layers above the CryptoAPI layer install when the library loads.
#include "zovivira/upper_layer.h"

#include <mutex>

namespace zt::capi {
namespace {

std::mutex &TableMutex() {
    static std::mutex *mutex = new std::mutex;  // installs may run from other components' static objects
    return *mutex;
}

UpperLayerTable &table() {
    static UpperLayerTable *installed = new UpperLayerTable{};
    return *installed;
}

template <class Entry>
void install(Entry &slot, Entry entry) {
    if (entry != nullptr) slot = entry;
}

}  // namespace

void InstallUpperLayer(const UpperLayerTable &entries) {
    std::lock_guard lock(TableMutex());
    UpperLayerTable &installed = table();
    install(installed.CMSAddMessageCertificatesToStore, entries.CMSAddMessageCertificatesToStore);
    install(installed.CMSAddMessageCRLsToStore, entries.CMSAddMessageCRLsToStore);
    install(installed.CryptSignMessage, entries.CryptSignMessage);
}

UpperLayerTable UpperLayer() {
    std::lock_guard lock(TableMutex());
    return table();
}

}  // namespace zt::capi
