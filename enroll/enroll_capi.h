// What the enrollment objects' two halves share when they call the CryptoAPI.
#pragma once

#include <cms/messages.h>
#include <zovivira/capi.h>
#include <zovivira/owned.h>

namespace zt::enroll {

constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

inline HRESULT LastError() { return static_cast<HRESULT>(GetLastError()); }

inline void CloseMessage(HCRYPTMSG message) { CryptMsgClose(message); }
using OwnedMessage = zt::capi::Owned<HCRYPTMSG, CloseMessage>;

}  // namespace zt::enroll
