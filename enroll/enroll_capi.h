// What the enrollment objects' two halves share when they call the CryptoAPI.
#pragma once

#include <cms/messages.h>
#include <zovivira/capi.h>
#include <zovivira/owned.h>

namespace zt::enroll {

constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

// The find flag that asks the store to compare GOST public keys by algorithm family, parameter set and public
// point rather than byte for byte, so that a certificate whose CA wrote the key's parameters differently still
// finds its placeholder. Passed for the GOST provider types from provider version 1024 on.
constexpr DWORD kGostKeyIdentityFind = 0x80000000u;

inline HRESULT LastError() { return static_cast<HRESULT>(GetLastError()); }

inline void CloseMessage(HCRYPTMSG message) { CryptMsgClose(message); }
using OwnedMessage = zt::capi::Owned<HCRYPTMSG, CloseMessage>;

}  // namespace zt::enroll
