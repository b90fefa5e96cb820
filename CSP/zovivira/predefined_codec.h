// The codec of the CryptoAPI's predefined structure types (certificates, CRLs, requests, names,
// extensions, alternative names, key identifiers, times and numbers), hand-written over the BER
// primitives. A decode gives one block: the structure first, then everything it points to.
#pragma once

#include <winapi/crypt.h>

#include "ber_primitives.h"

namespace zt::capi {

// fSinglePass: *pcbStructInfo is the size an earlier size query gave for the same input and is the
// bound of the one filling pass. A failure for any reason but the buffer size leaves CRYPT_E_ASN1_ERROR.
BOOL KvDecodeObject(BOOL fSinglePass, LPCSTR lpszStructType, const BYTE *pbEncoded, DWORD cbEncoded, DWORD dwFlags,
                    void *pvStructInfo, DWORD *pcbStructInfo);
// One structure of a type into a decode target whose pFixed is the structure's start (sizing or filling).
BOOL KvDecodeObjectInternal(LPCSTR lpszStructType, const BYTE *pbEncoded, DWORD cbEncoded,
                            ber::ASN1DecodeTarget *target);
// A structure type as a number: the small number itself, or that of "2.5.29.14" (25), "2.5.29.20" (27)
// and "2.5.29.21" (29); 0 for any other text.
uintptr_t PredefinedNumericType(LPCSTR lpszStructType);

// Encodes a structure of a type: with a null pbEncoded it measures, else *pcbEncoded is the buffer's
// size. *pcbEncoded receives the measured length or the bytes written, on failure too. Null arguments
// fail with 87, a buffer that is too small with ERROR_MORE_DATA.
BOOL KvEncodeObject(LPCSTR lpszStructType, const void *pvStructInfo, BYTE *pbEncoded, DWORD *pcbEncoded);

// The size of the structure of a type, 0 for a type this codec does not decode.
DWORD PredefinedStructureSize(LPCSTR lpszStructType);

}  // namespace zt::capi
