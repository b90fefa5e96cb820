// The machinery the OID-function encoders and decoders share: a CryptoAPI structure becomes a value of
// a generated ASN.1 type that the generated encoder writes, or the generated decoder reads DER into such
// a value that becomes a CryptoAPI structure. One codec context per call holds every intermediate.
#pragma once

#include <asn1rt/asn1rt.h>
#include <asn1rt/scoped_context.h>
#include <winapi/crypt.h>

#include "fail.h"

namespace zt::capi {

using Asn1cEncodeFun = int (*)(ASN1CTXT *, void *value, ASN1TagType);
using Asn1cDecodeFun = int (*)(ASN1CTXT *, void *value, ASN1TagType, int);
// Encoding: the CryptoAPI structure into the generated value.
using EncodeFillFun = BOOL (*)(ASN1CTXT *, const void *info, void *value);
// Decoding: the size of the CryptoAPI block and data for the fill function, then the fill itself.
using DecodeSizeFun = BOOL (*)(ASN1CTXT *, void *value, DWORD *size, void **aux);
using DecodeFillFun = BOOL (*)(ASN1CTXT *, void *value, BYTE *out, DWORD size, void *aux);

// A generated codec with its typed value pointer erased.
template <class T, int (*Fun)(ASN1CTXT *, T *, ASN1TagType)>
int ErasedEncoder(ASN1CTXT *ctxt, void *value, ASN1TagType tagging) {
    return Fun(ctxt, static_cast<T *>(value), tagging);
}
template <class T, int (*Fun)(ASN1CTXT *, T *, ASN1TagType, int)>
int ErasedDecoder(ASN1CTXT *ctxt, void *value, ASN1TagType tagging, int length) {
    return Fun(ctxt, static_cast<T *>(value), tagging, length);
}

BOOL ObjectEncodeEx(void *value, Asn1cEncodeFun encode, EncodeFillFun fill, DWORD dwCertEncodingType,
                    LPCSTR lpszStructType, const void *pvStructInfo, DWORD dwFlags, PCRYPT_ENCODE_PARA pEncodePara,
                    void *pvEncoded, DWORD *pcbEncoded);
BOOL ObjectDecodeEx(void *value, Asn1cDecodeFun decode, DecodeSizeFun size, DecodeFillFun fill,
                    DWORD dwCertEncodingType, LPCSTR lpszStructType, const BYTE *pbEncoded, DWORD cbEncoded,
                    DWORD dwFlags, PCRYPT_DECODE_PARA pDecodePara, void *pvStructInfo, DWORD *pcbStructInfo);

// Readies the context afresh; a failure is refused with CRYPT_E_ASN1_ERROR and a trace line.
BOOL InitializeAsn1cContext(ASN1ScopedContext *context);
BOOL Asn1cObjectEncode(ASN1CTXT *ctxt, void *value, Asn1cEncodeFun encode, DWORD *length);
BOOL Asn1cObjectDecode(ASN1CTXT *ctxt, const BYTE *data, DWORD length, void *value, Asn1cDecodeFun decode);
BOOL Asn1cObjectEncodeContextAlloc(ASN1CTXT *ctxt, void *value, Asn1cEncodeFun encode, BYTE **out, DWORD *length);
// CryptEncodeObject / CryptDecodeObject into the context heap: a size query, then the call proper.
BOOL CryptEncodeObjectContextAlloc(ASN1CTXT *ctxt, DWORD dwCertEncodingType, LPCSTR lpszStructType,
                                   const void *pvStructInfo, BYTE **out, DWORD *length);
BOOL CryptDecodeObjectContextAlloc(ASN1CTXT *ctxt, DWORD dwCertEncodingType, LPCSTR lpszStructType,
                                   const BYTE *pbEncoded, DWORD cbEncoded, DWORD dwFlags, void **out);
BOOL FillAsn1cEncodedObject(ASN1CTXT *ctxt, const BYTE *data, DWORD length, size_t value_size, Asn1cDecodeFun decode,
                            void **value);

}  // namespace zt::capi
