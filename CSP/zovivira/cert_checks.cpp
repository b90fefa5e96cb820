// Small checks over the published certificate structures: integers and public keys compared as they
// are encoded.
#include <cstring>

#include "zovivira/capi.h"
#include "zovivira/exceptions.h"

namespace {

bool SameBytes(const BYTE *a, DWORD aLength, const BYTE *b, DWORD bLength) {
    return aLength == bLength && (aLength == 0 || std::memcmp(a, b, aLength) == 0);
}

bool SameText(const char *a, const char *b) {
    if (a == nullptr || b == nullptr) return a == b;
    return std::strcmp(a, b) == 0;
}

}  // namespace

extern "C" {

// No normalisation: {0x00, 0x01} and {0x01} are different integers here.
BOOL CertCompareIntegerBlob(PCRYPT_INTEGER_BLOB pInt1, PCRYPT_INTEGER_BLOB pInt2) {
    return zt::capi::Guarded(__func__, FALSE, [&]() -> BOOL {
        if (pInt1 == nullptr || pInt2 == nullptr) return FALSE;
        return SameBytes(pInt1->pbData, pInt1->cbData, pInt2->pbData, pInt2->cbData);
    });
}

// The unused-bit counts of the key bit strings are not compared; the encoding type plays no part.
BOOL CertComparePublicKeyInfo(DWORD /*dwCertEncodingType*/, PCERT_PUBLIC_KEY_INFO pPublicKey1,
                              PCERT_PUBLIC_KEY_INFO pPublicKey2) {
    return zt::capi::Guarded(__func__, FALSE, [&]() -> BOOL {
        if (pPublicKey1 == nullptr || pPublicKey2 == nullptr) return FALSE;
        const CRYPT_ALGORITHM_IDENTIFIER &a = pPublicKey1->Algorithm, &b = pPublicKey2->Algorithm;
        return SameText(a.pszObjId, b.pszObjId) &&
               SameBytes(a.Parameters.pbData, a.Parameters.cbData, b.Parameters.pbData, b.Parameters.cbData) &&
               SameBytes(pPublicKey1->PublicKey.pbData, pPublicKey1->PublicKey.cbData, pPublicKey2->PublicKey.pbData,
                         pPublicKey2->PublicKey.cbData);
    });
}

}  // extern "C"
