// What the enrollment objects' two halves share when they call the CryptoAPI.
#pragma once

#include <vector>

#include <cms/messages.h>
#include <zovivira/capi.h>
#include <zovivira/owned.h>

namespace zt::enroll {

constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

inline HRESULT LastError() { return static_cast<HRESULT>(GetLastError()); }
// The thread's last error, or the fallback when a failing call left none.
inline HRESULT LastErrorOr(HRESULT fallback) {
    const DWORD code = GetLastError();
    return code != 0 ? static_cast<HRESULT>(code) : fallback;
}

inline void CloseMessage(HCRYPTMSG message) { CryptMsgClose(message); }
using OwnedMessage = zt::capi::Owned<HCRYPTMSG, CloseMessage>;

// The bytes replaced by an attached SignedData over them, signed by the certificate's key (held by the provider)
// with the digest that goes with the key's algorithm, carrying the certificate; the thread's last error at the
// first failing call.
HRESULT WrapInSignedData(PCCERT_CONTEXT signerCertificate, HCRYPTPROV key, DWORD keySpec,
                         std::vector<unsigned char> &bytes);

}  // namespace zt::enroll
