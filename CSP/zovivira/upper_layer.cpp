// The table of functions that the layers above the CryptoAPI layer install when the library loads.
#include "zovivira/upper_layer.h"

#include <mutex>

#include <support/lasterror.h>
#include <winapi/errors.h>

#include "fail.h"

namespace zt::capi {
namespace {

std::mutex &TableMutex() {
    static std::mutex *mutex = new std::mutex;  // installs may run from other components' static objects
    return *mutex;
}

UpperLayerTable &Table() {
    static UpperLayerTable *installed = new UpperLayerTable{};
    return *installed;
}

template <class Entry>
void Install(Entry &slot, Entry entry) {
    if (entry != nullptr) slot = entry;
}

}  // namespace

void InstallUpperLayer(const UpperLayerTable &entries) {
    std::lock_guard lock(TableMutex());
    UpperLayerTable &installed = Table();
    Install(installed.CMSAddMessageCertificatesToStore, entries.CMSAddMessageCertificatesToStore);
    Install(installed.CMSAddMessageCRLsToStore, entries.CMSAddMessageCRLsToStore);
    Install(installed.CryptSignMessage, entries.CryptSignMessage);
    Install(installed.CryptMsgOpenToDecode, entries.CryptMsgOpenToDecode);
    Install(installed.CryptMsgUpdate, entries.CryptMsgUpdate);
    Install(installed.CryptMsgGetParam, entries.CryptMsgGetParam);
    Install(installed.CryptMsgClose, entries.CryptMsgClose);
    Install(installed.PFXImportCertStore, entries.PFXImportCertStore);
    Install(installed.CertGetCertificateChain, entries.CertGetCertificateChain);
    Install(installed.CertFreeCertificateChain, entries.CertFreeCertificateChain);
}

UpperLayerTable UpperLayer() {
    std::lock_guard lock(TableMutex());
    return Table();
}

HCRYPTMSG DecodeWholeMessage(const UpperLayerTable &upper, const BYTE *data, DWORD length) {
    if (upper.CryptMsgOpenToDecode == nullptr || upper.CryptMsgUpdate == nullptr || upper.CryptMsgGetParam == nullptr ||
        upper.CryptMsgClose == nullptr) {
        return Fail(ERROR_NOT_SUPPORTED);
    }
    HCRYPTMSG message =
        upper.CryptMsgOpenToDecode(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0, 0, 0, nullptr, nullptr);
    if (message == nullptr || upper.CryptMsgUpdate(message, data, length, TRUE)) return message;
    const DWORD code = GetLastError();
    upper.CryptMsgClose(message);
    return Fail(code);
}

}  // namespace zt::capi
