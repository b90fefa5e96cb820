// The shared encode and decode paths of the OID-function encoders and decoders over the generated
// codecs: parameter checks, one codec context per call, the buffer and allocation rules.
#include "asn1c_objects.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include <support/lasterror.h>
#include <support/memory.h>
#include <winapi/errors.h>

#include "allocators.h"
#include "fail.h"
#include "trace.h"
#include "zovivira/capi.h"

namespace zt::capi {
namespace {

bool EncodeParametersValid(DWORD encoding, LPCSTR type, const void *info, DWORD flags, void *out, DWORD *size) {
    constexpr char kName[] = "ValidateCommonEncodeObjectParameterList";
    if ((encoding & X509_ASN_ENCODING) == 0)
        return Fail(kName, ERROR_INVALID_PARAMETER, "Unsupported encoding !(X509_ASN_ENCODING&dwCertEncodingType)");
    if (type == nullptr) return Fail(kName, ERROR_INVALID_PARAMETER, "Unsupported struct type !lpszStructType");
    if (info == nullptr) return Fail(kName, ERROR_INVALID_PARAMETER, "pvStructInfo is 0");
    if ((flags & ~CRYPT_ENCODE_ALLOC_FLAG) != 0)
        return Fail(kName, NTE_BAD_FLAGS, "Unsupported dwFlags (%ld), only CRYPT_ENCODE_ALLOC_FLAG is allowed",
                    static_cast<long>(flags));
    if ((flags & CRYPT_ENCODE_ALLOC_FLAG) != 0 && out == nullptr)
        return Fail(kName, ERROR_INVALID_PARAMETER, "CRYPT_ENCODE_ALLOC_FLAG is set but pvEncoded is 0");
    if (size == nullptr) return Fail(kName, ERROR_INVALID_PARAMETER, "pcbEncoded is 0");
    return true;
}

bool DecodeParametersValid(DWORD encoding, LPCSTR type, const BYTE *data, DWORD length, DWORD flags, void *out,
                           DWORD *size) {
    constexpr char kName[] = "ValidateCommonDecodeObjectParameterList";
    if ((encoding & X509_ASN_ENCODING) == 0)
        return Fail(kName, ERROR_INVALID_PARAMETER, "Unsupported encoding !(X509_ASN_ENCODING&dwCertEncodingType)");
    if (type == nullptr) return Fail(kName, ERROR_INVALID_PARAMETER, "Unsupported struct type !lpszStructType");
    if (data == nullptr || length == 0) return Fail(kName, ERROR_INVALID_PARAMETER, "Encoded data is not supplied");
    if ((flags & ~CRYPT_DECODE_ALLOC_FLAG) != 0)
        return Fail(kName, NTE_BAD_FLAGS, "Unsupported dwFlags (%ld), only CRYPT_DECODE_ALLOC_FLAG is allowed",
                    static_cast<long>(flags));
    if ((flags & CRYPT_DECODE_ALLOC_FLAG) != 0 && out == nullptr)
        return Fail(kName, ERROR_INVALID_PARAMETER, "CRYPT_DECODE_ALLOC_FLAG is set but pvStructInfo is 0");
    if (size == nullptr) return Fail(kName, ERROR_INVALID_PARAMETER, "pcbStructInfo is 0");
    return true;
}

}  // namespace

BOOL InitializeAsn1cContext(ASN1ScopedContext *context) {
    if (const int result = context->Reset(); result != 0)
        return Fail(__func__, CRYPT_E_ASN1_ERROR, "call to rtInitContext() failed, result = %d", result);
    return TRUE;
}

BOOL Asn1cObjectEncode(ASN1CTXT *ctxt, void *value, Asn1cEncodeFun encode, DWORD *length) {
    if (const int result = xe_setp(ctxt, nullptr, 0); result != 0)
        return Fail(__func__, CRYPT_E_ASN1_ERROR, "call to xe_setp() failed, result = %d", result);
    const int result = encode(ctxt, value, ASN1EXPL);
    if (result <= 0) return Fail(__func__, CRYPT_E_ASN1_ERROR, "call to encodeFun() failed, result = %d", result);
    *length = static_cast<DWORD>(result);
    return TRUE;
}

BOOL Asn1cObjectDecode(ASN1CTXT *ctxt, const BYTE *data, DWORD length, void *value, Asn1cDecodeFun decode) {
    if (const int result = xd_setp(ctxt, data, length); result != 0)
        return Fail(__func__, CRYPT_E_ASN1_ERROR, "call to xd_setp() failed, result = %d", result);
    if (const int result = decode(ctxt, value, ASN1EXPL, 0); result != 0)
        return Fail(__func__, CRYPT_E_ASN1_ERROR, "call to decodeFun() failed, result = %d", result);
    return TRUE;
}

BOOL Asn1cObjectEncodeContextAlloc(ASN1CTXT *ctxt, void *value, Asn1cEncodeFun encode, BYTE **out, DWORD *length) {
    if (!Asn1cObjectEncode(ctxt, value, encode, length)) return FALSE;
    auto *copy = static_cast<BYTE *>(rtMemHeapAlloc(ctxt, *length));
    if (copy == nullptr) return Fail(__func__, NTE_NO_MEMORY, "ASN1MALLOC() failed");
    std::memcpy(copy, xe_getp(ctxt), *length);
    *out = copy;
    return TRUE;
}

BOOL CryptEncodeObjectContextAlloc(ASN1CTXT *ctxt, DWORD dwCertEncodingType, LPCSTR lpszStructType,
                                   const void *pvStructInfo, BYTE **out, DWORD *length) {
    DWORD size = 0;
    if (!CryptEncodeObject(dwCertEncodingType, lpszStructType, pvStructInfo, nullptr, &size))
        return Fail(__func__, GetLastError(), "call to CryptEncodeObject() failed, result = %d",
                    static_cast<int>(GetLastError()));
    auto *buffer = static_cast<BYTE *>(rtMemHeapAlloc(ctxt, size != 0 ? size : 1));
    if (buffer == nullptr) return Fail(__func__, NTE_NO_MEMORY, "ASN1MALLOC() failed");
    if (!CryptEncodeObject(dwCertEncodingType, lpszStructType, pvStructInfo, buffer, &size))
        return Fail(__func__, GetLastError(), "call to CryptEncodeObject() failed, result = %d",
                    static_cast<int>(GetLastError()));
    *out = buffer;
    *length = size;
    return TRUE;
}

BOOL CryptDecodeObjectContextAlloc(ASN1CTXT *ctxt, DWORD dwCertEncodingType, LPCSTR lpszStructType,
                                   const BYTE *pbEncoded, DWORD cbEncoded, DWORD dwFlags, void **out) {
    DWORD size = 0;
    if (!CryptDecodeObject(dwCertEncodingType, lpszStructType, pbEncoded, cbEncoded, dwFlags, nullptr, &size))
        return Fail(__func__, GetLastError(), "call to CryptDecodeObject() failed, result = %d",
                    static_cast<int>(GetLastError()));
    // Decoded structures hold pointers: the block is aligned as the heap aligns every block.
    void *buffer = rtMemHeapAlloc(ctxt, size != 0 ? size : 1);
    if (buffer == nullptr) return Fail(__func__, NTE_NO_MEMORY, "ASN1MALLOC() failed");
    if (!CryptDecodeObject(dwCertEncodingType, lpszStructType, pbEncoded, cbEncoded, dwFlags, buffer, &size))
        return Fail(__func__, GetLastError(), "call to CryptDecodeObject() failed, result = %d",
                    static_cast<int>(GetLastError()));
    *out = buffer;
    return TRUE;
}

BOOL FillAsn1cEncodedObject(ASN1CTXT *ctxt, const BYTE *data, DWORD length, size_t value_size, Asn1cDecodeFun decode,
                            void **value) {
    *value = rtMemHeapAllocZ(ctxt, value_size);
    if (*value == nullptr) return Fail(__func__, NTE_NO_MEMORY, "ASN1MALLOCZ() failed");
    return Asn1cObjectDecode(ctxt, data, length, *value, decode);
}

BOOL ObjectEncodeEx(void *value, Asn1cEncodeFun encode, EncodeFillFun fill, DWORD dwCertEncodingType,
                    LPCSTR lpszStructType, const void *pvStructInfo, DWORD dwFlags, PCRYPT_ENCODE_PARA pEncodePara,
                    void *pvEncoded, DWORD *pcbEncoded) {
    if (!EncodeParametersValid(dwCertEncodingType, lpszStructType, pvStructInfo, dwFlags, pvEncoded, pcbEncoded))
        return FALSE;
    Allocator allocator{};
    ChooseAllocator(pEncodePara, AllocatorRule::OidFunction, allocator);
    ASN1ScopedContext context(ASN1ScopedContext::Unready{});
    if (!InitializeAsn1cContext(&context)) return FALSE;
    DWORD length = 0;
    if (!fill(context.get(), pvStructInfo, value) || !Asn1cObjectEncode(context.get(), value, encode, &length))
        return FALSE;
    const BYTE *der = xe_getp(context.get());
    if (pvEncoded == nullptr) {
        *pcbEncoded = length;
        return TRUE;
    }
    if (dwFlags & CRYPT_ENCODE_ALLOC_FLAG) {
        auto *buffer = static_cast<BYTE *>(allocator.alloc(length));
        if (buffer == nullptr) return Fail(__func__, NTE_NO_MEMORY, "pfnAlloc() failed");
        std::memcpy(buffer, der, length);
        *static_cast<BYTE **>(pvEncoded) = buffer;
        *pcbEncoded = length;
        return TRUE;
    }
    if (*pcbEncoded < length) {
        *pcbEncoded = length;
        return Fail(__func__, ERROR_MORE_DATA, "pvEncoded length is too small");
    }
    std::memcpy(pvEncoded, der, length);
    *pcbEncoded = length;
    return TRUE;
}

BOOL ObjectDecodeEx(void *value, Asn1cDecodeFun decode, DecodeSizeFun size_of, DecodeFillFun fill,
                    DWORD dwCertEncodingType, LPCSTR lpszStructType, const BYTE *pbEncoded, DWORD cbEncoded,
                    DWORD dwFlags, PCRYPT_DECODE_PARA pDecodePara, void *pvStructInfo, DWORD *pcbStructInfo) {
    if (!DecodeParametersValid(dwCertEncodingType, lpszStructType, pbEncoded, cbEncoded, dwFlags, pvStructInfo,
                               pcbStructInfo))
        return FALSE;
    Allocator allocator{};
    ChooseAllocator(pDecodePara, AllocatorRule::OidFunction, allocator);
    ASN1ScopedContext context(ASN1ScopedContext::Unready{});
    if (!InitializeAsn1cContext(&context)) return FALSE;
    DWORD size = 0;
    void *aux = nullptr;
    if (!Asn1cObjectDecode(context.get(), pbEncoded, cbEncoded, value, decode) ||
        !size_of(context.get(), value, &size, &aux))
        return FALSE;
    if (pvStructInfo == nullptr) {
        *pcbStructInfo = size;
        return TRUE;
    }
    const bool allocate = (dwFlags & CRYPT_DECODE_ALLOC_FLAG) != 0;
    BYTE *buffer = static_cast<BYTE *>(pvStructInfo);
    if (allocate) {
        buffer = static_cast<BYTE *>(allocator.alloc(size));
        if (buffer == nullptr) return Fail(__func__, NTE_NO_MEMORY, "pfnAlloc() failed");
    } else if (*pcbStructInfo < size) {
        *pcbStructInfo = size;
        return Fail(__func__, ERROR_MORE_DATA, "pvStructInfo length is too small");
    }
    if (!fill(context.get(), value, buffer, size, aux)) {
        if (allocate) allocator.release(buffer);
        return FALSE;
    }
    if (allocate) *static_cast<BYTE **>(pvStructInfo) = buffer;
    *pcbStructInfo = size;
    return TRUE;
}

}  // namespace zt::capi
