// What hashing and verifying a signed object share: the default provider of an algorithm and the opening
// of a signed object with its signature algorithm's OID information.
#pragma once

#include <functional>

#include <asn1data/certificate.h>
#include <winapi/crypt.h>

#include "zovivira/capi.h"
#include "zovivira/owned.h"

namespace zt::capi {

// The default verify context for an algorithm; 0 with the last error set when there is none.
HCRYPTPROV DefaultProviderFor(ALG_ID algid);

// The words of a signature algorithm's extra data, each present only when the data reaches it.
struct SignatureWords {
    bool hasKeyAlg = false, hasFlags = false, hasProviderType = false;
    DWORD keyAlg = 0, flags = 0, providerType = 0;
};
SignatureWords WordsOf(const CRYPT_OID_INFO &info);

// Decodes a signed object (CRYPT_E_ASN1_ERROR when it does not decode), looks its signature algorithm up in
// the signature group and calls `use` with the provider (hProv, or one found for the algorithm and released
// afterwards). An algorithm OID too long to look up throws the layer's ASN.1 exception.
using SignedObjectUse =
    std::function<BOOL(HCRYPTPROV provider, const CRYPT_OID_INFO &info, const asn1data::ASN1T_SignedOpenType &object)>;
BOOL WithSignedObject(HCRYPTPROV hProv, const BYTE *encoded, DWORD length, const SignedObjectUse &use);

}  // namespace zt::capi
