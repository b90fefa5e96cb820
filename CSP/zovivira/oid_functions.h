// What the OID-function encoders and decoders of the signing-certificate attributes and the key
// extensions share: their four entry forms, the cursor that lays a decoded structure into its block, and
// the conversions that more than one member uses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include <asn1rt/asn1rt.h>
#include <winapi/crypt.h>

#include "asn1c_objects.h"
#include "zovivira/exceptions.h"

struct ASN1T_AlgorithmIdentifier;

namespace zt::capi {

// The block of a decoded structure being filled. Items are packed without padding; the bytes laid
// down are checked against the size computed before.
struct Cursor {
    BYTE *at;
    BYTE *end;
    BYTE *begin = nullptr;  // the block's start, for align8

    // Structures inside the variable data start on an 8-byte boundary of the block.
    void align8() { at = begin + ((at - begin + 7) & ~ptrdiff_t{7}); }

    BYTE *take(uint64_t size) {
        BYTE *start = at;
        at += size;
        return start;
    }
    // A copy of the bytes; an empty string is {0, null}.
    void blob(const BYTE *data, DWORD length, CRYPT_DATA_BLOB &out) {
        out = {length, length != 0 ? take(length) : nullptr};
        if (length != 0) std::memcpy(out.pbData, data, length);
    }
    char *text(const char *value, size_t size_with_nul) {
        char *out = reinterpret_cast<char *>(take(size_with_nul));
        std::memcpy(out, value, size_with_nul);
        return out;
    }
};

// "Wrong buffer size" unless the cursor stands exactly at the end of the block.
BOOL CheckFilled(const char *function, const Cursor &cursor);
// The size of a decoded structure as the entry points report it; "Wrong buffer size" beyond 32 bits.
BOOL SizeOf(const char *function, uint64_t size, DWORD *out);
// The Decode forms take no flags that need the Ex form's parameters.
BOOL RefuseAllocFlag(const char *function, DWORD dwFlags);

// Algorithm identifier of the function codecs: encode refers to the caller's parameters; decode lays
// the dotted text with its NUL, then the parameters.
BOOL AlgorithmIdentifier_FillAsn1cObject(ASN1CTXT *ctxt, const CRYPT_ALGORITHM_IDENTIFIER &given,
                                         ASN1T_AlgorithmIdentifier &value);
BOOL AlgorithmIdentifier_GetBufferSize(const ASN1T_AlgorithmIdentifier &value, uint64_t &size);
void AlgorithmIdentifier_FillBuffer(const ASN1T_AlgorithmIdentifier &value, CRYPT_ALGORITHM_IDENTIFIER &out,
                                    Cursor &cursor);

}  // namespace zt::capi

// The EncodeEx and Encode forms of a member over its generated encoder and its fill callback.
#define ZT_OID_ENCODE_FORMS(Member, Asn1Type, Callbacks)                                                          \
    BOOL DIzeDll##Member##EncodeEx(DWORD dwCertEncodingType, LPCSTR lpszStructType, const void *pvStructInfo,     \
                                   DWORD dwFlags, PCRYPT_ENCODE_PARA pEncodePara, void *pvEncoded,                \
                                   DWORD *pcbEncoded) {                                                           \
        return zt::capi::Guarded(__func__, FALSE, [&]() -> BOOL {                                                 \
            ASN1T_##Asn1Type value{};                                                                             \
            return zt::capi::ObjectEncodeEx(&value, zt::capi::ErasedEncoder<ASN1T_##Asn1Type, asn1E_##Asn1Type>,  \
                                            Callbacks##_FillAsn1cObject, dwCertEncodingType, lpszStructType,      \
                                            pvStructInfo, dwFlags, pEncodePara, pvEncoded, pcbEncoded);           \
        });                                                                                                       \
    }                                                                                                             \
    BOOL DIzeDll##Member##Encode(DWORD dwCertEncodingType, LPCSTR lpszStructType, const void *pvStructInfo,       \
                                 BYTE *pbEncoded, DWORD *pcbEncoded) {                                            \
        return DIzeDll##Member##EncodeEx(dwCertEncodingType, lpszStructType, pvStructInfo, 0, nullptr, pbEncoded, \
                                         pcbEncoded);                                                             \
    }

// The DecodeEx and Decode forms of a member over its generated decoder and its size and fill callbacks.
#define ZT_OID_DECODE_FORMS(Member, Asn1Type, Callbacks)                                                               \
    BOOL DIzeDll##Member##DecodeEx(DWORD dwCertEncodingType, LPCSTR lpszStructType, const BYTE *pbEncoded,             \
                                   DWORD cbEncoded, DWORD dwFlags, PCRYPT_DECODE_PARA pDecodePara, void *pvStructInfo, \
                                   DWORD *pcbStructInfo) {                                                             \
        return zt::capi::Guarded(__func__, FALSE, [&]() -> BOOL {                                                      \
            ASN1T_##Asn1Type value{};                                                                                  \
            return zt::capi::ObjectDecodeEx(&value, zt::capi::ErasedDecoder<ASN1T_##Asn1Type, asn1D_##Asn1Type>,       \
                                            Callbacks##_GetBufferSize, Callbacks##_FillBuffer, dwCertEncodingType,     \
                                            lpszStructType, pbEncoded, cbEncoded, dwFlags, pDecodePara, pvStructInfo,  \
                                            pcbStructInfo);                                                            \
        });                                                                                                            \
    }                                                                                                                  \
    BOOL DIzeDll##Member##Decode(DWORD dwCertEncodingType, LPCSTR lpszStructType, const BYTE *pbEncoded,               \
                                 DWORD cbEncoded, DWORD dwFlags, void *pvStructInfo, DWORD *pcbStructInfo) {           \
        if (!zt::capi::RefuseAllocFlag(__func__, dwFlags)) return FALSE;                                               \
        return DIzeDll##Member##DecodeEx(dwCertEncodingType, lpszStructType, pbEncoded, cbEncoded, dwFlags, nullptr,   \
                                         pvStructInfo, pcbStructInfo);                                                 \
    }
