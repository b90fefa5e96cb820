// CryptEncodeObject(Ex) and CryptDecodeObject(Ex): the one door between CryptoAPI structures and DER.
// They own no codec: the structure type is normalised, a route table picks the back end (an OID
// encoder or decoder, or the predefined-structure codec), and the CryptoAPI calling conventions
// (size query, caller buffer, allocation on the caller's behalf) are applied around it.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include <support/lasterror.h>
#include <winapi/errors.h>

#include "allocators.h"
#include "fail.h"
#include "object_backends.h"
#include "object_coding.h"
#include "predefined_codec.h"
#include "trace.h"
#include "zovivira/capi.h"
#include "zovivira/exceptions.h"

namespace zt::capi {
namespace {

constexpr uintptr_t kLargestId = 0xFFFF;
constexpr LPCSTR kCrlDistPointsOid = "2.5.29.31";
constexpr DWORD kAnyX509Encoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
constexpr DWORD kLargestCodecDecodeFlags = CRYPT_DECODE_NOCOPY_FLAG | CRYPT_DECODE_TO_BE_SIGNED_FLAG;

bool IsId(LPCSTR type) { return reinterpret_cast<uintptr_t>(type) <= kLargestId; }

struct OidToId {
    const char *oid;
    uintptr_t id;
};

// The extension and attribute OIDs that the predefined-structure codec knows under a structure id.
constexpr OidToId kNormalisedOids[] = {
    {"2.5.29.19", 15},
    {"1.2.840.113549.1.9.15", 42},
    {"2.5.29.7", 12},
    {"2.5.29.8", 12},
    {"2.5.29.17", 12},
    {"2.5.29.18", 12},
    {"1.3.6.1.5.5.7.1.1", 32},
    {"2.5.29.1", 9},
    {"2.5.29.35", 31},
    {"2.5.29.31", 35},
    {"2.5.29.21", 29},
    {"2.5.29.20", 27},
    {"2.5.29.37", 36},
    {"2.5.29.15", 14},
    {"1.3.6.1.4.1.311.2.1.14", 5},
    {"1.2.840.113549.1.9.5", 17},
    {"2.5.29.32", 16},
    {"1.3.6.1.4.1.311.21.10", 16},
    {"2.5.29.36", 57},
    {"1.3.6.1.4.1.311.21.12", 57},
    {"1.3.6.1.4.1.311.21.7", 64},
};

// A route matches a structure id or, when `oid` is set, a structure-type text.
struct RouteKey {
    uintptr_t id;
    const char *oid;

    bool matches(LPCSTR type) const {
        if (oid == nullptr) return reinterpret_cast<uintptr_t>(type) == id;
        return !IsId(type) && std::strcmp(type, oid) == 0;
    }
};

constexpr RouteKey ByOid(const char *oid) { return {0, oid}; }
constexpr RouteKey ById(uintptr_t id) { return {id, nullptr}; }

struct EncodeCall {
    DWORD encoding;
    LPCSTR given;  // the structure type as the caller gave it
    const void *info;
    BYTE *encoded;
    DWORD *size;
};
using EncodeBackEnd = BOOL (*)(const EncodeCall &);

struct DecodeCall {
    DWORD encoding;
    LPCSTR given;
    LPCSTR normalised;
    const BYTE *encoded;
    DWORD length;
    DWORD flags;
    void *info;
    DWORD *size;
};
using DecodeBackEnd = BOOL (*)(const DecodeCall &);

template <BOOL (*Encoder)(DWORD, LPCSTR, const void *, BYTE *, DWORD *)>
BOOL OidEncoder(const EncodeCall &c) {
    return Encoder(c.encoding, c.given, c.info, c.encoded, c.size);
}

template <BOOL (*Decoder)(DWORD, LPCSTR, const BYTE *, DWORD, DWORD, void *, DWORD *)>
BOOL OidDecoder(const DecodeCall &c) {
    return Decoder(c.encoding, c.given, c.encoded, c.length, c.flags, c.info, c.size);
}

template <BOOL (*Decoder)(LPCSTR, const BYTE *, DWORD, DWORD, void *, DWORD *)>
BOOL IdDecoder(const DecodeCall &c) {
    return Decoder(c.normalised, c.encoded, c.length, c.flags, c.info, c.size);
}

BOOL RsaPublicKeyEncoder(const EncodeCall &c) {
    return CRYPT_AsnEncodeRsaPubKey(c.encoding, c.given, c.info, 0, nullptr, c.encoded, c.size);
}

BOOL EccSignatureEncoder(const EncodeCall &c) { return x509eccSignatureEncode(c.encoding, c.info, c.encoded, c.size); }

// Key usage is written as the minimal bit string: the unused bits are recounted from the last byte
// (the caller's count is not trusted), stopping at 7 for an all-zero byte.
BOOL KeyUsageEncoder(const EncodeCall &c) {
    if (c.info == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    CRYPT_BIT_BLOB bits = *static_cast<const CRYPT_BIT_BLOB *>(c.info);
    bits.cUnusedBits = 0;
    if (bits.cbData != 0) {
        const BYTE last = bits.pbData[bits.cbData - 1];
        while (bits.cUnusedBits < 7 && ((last >> bits.cUnusedBits) & 1) == 0) ++bits.cUnusedBits;
    }
    return CryptEncodeObject(c.encoding, X509_BITS, &bits, c.encoded, c.size);
}

BOOL RsaPublicKeyDecoder(const DecodeCall &c) {
    return CRYPT_AsnDecodeRsaPubKey(c.encoding, c.given, c.encoded, c.length, c.flags, nullptr, c.info, c.size);
}

BOOL EccSignatureDecoder(const DecodeCall &c) {
    return x509eccSignatureDecode(c.encoding, c.encoded, c.length, c.info, c.size);
}

BOOL CrlDistPointsDecoder(const DecodeCall &c) {
    return DIzeDllCrlDistributionPointsDecode(c.encoding, kCrlDistPointsOid, c.encoded, c.length, c.flags, c.info,
                                              c.size);
}

struct EncodeRoute {
    RouteKey key;
    EncodeBackEnd back_end;
};

// In the order they are tried; anything else goes to the predefined-structure codec.
constexpr EncodeRoute kEncodeRoutes[] = {
    {ByOid("1.2.643.2.2.37.3.1"), OidEncoder<DIzeDllGostPrivateCertificateStoreEncode>},
    {ByOid("1.2.643.2.2.37.3.2"), OidEncoder<DIzeDllGostPrivateCertificateStoreEncode>},
    {ByOid("1.2.643.2.2.37.3.3"), OidEncoder<DIzeDllGostPrivateCertificateStoreEncode>},
    {ByOid("{272ED084-4C55-42A9-AD88-A1502D9ED755}"), OidEncoder<DIzeDllSigningCertificateEncode>},
    {ByOid("{42AB327A-BE56-4899-9B81-1BF2F3C5E154}"), OidEncoder<DIzeDllSigningCertificateV2Encode>},
    {ByOid("{410F6306-0ADE-4485-80CC-462DEB3AD109}"), OidEncoder<DIzeDllOtherSigningCertificateEncode>},
    {ByOid("{E36FC6F5-4880-4CB7-BA51-1FCD92CA1453}"), OidEncoder<DIzeDllPrivateKeyUsagePeriodEncode>},
    {ById(35), OidEncoder<DIzeDllCrlDistributionPointsEncode>},
    {ById(19), RsaPublicKeyEncoder},
    {ByOid("1.2.643.100.112"), OidEncoder<DIzeDllIssuerSignToolEncode>},
    {ById(47), EccSignatureEncoder},
    {ById(64), OidEncoder<CertTemplateExtEncode>},
    {ById(74), OidEncoder<DIzeDllX509AlgorithmIdentifierEncode>},
    {ById(14), KeyUsageEncoder},
};

struct DecodeRoute {
    RouteKey key;
    DecodeBackEnd back_end;
};

constexpr DecodeRoute kDecodeRoutes[] = {
    {ByOid("1.2.643.2.2.37.3.1"), OidDecoder<DIzeDllGostPrivateCertificateStoreDecode>},
    {ByOid("1.2.643.2.2.37.3.2"), OidDecoder<DIzeDllGostPrivateCertificateStoreDecode>},
    {ByOid("1.2.643.2.2.37.3.3"), OidDecoder<DIzeDllGostPrivateCertificateStoreDecode>},
    {ByOid("1.2.643.2.2.37.3.5"), OidDecoder<DIzeDllPrivateKeyUsagePeriodDecode>},
    {ByOid("1.2.643.2.2.37.3.6"), OidDecoder<DIzeDllPrivateKeyDeriveCounterDecode>},
    {ByOid("1.2.643.2.2.37.3.9"), OidDecoder<DIzeDllPrivateKeyUsagePeriodDecode>},
    {ByOid("1.2.643.2.2.37.3.10"), OidDecoder<DIzeDllPrivateKeyUsagePeriodDecode>},
    {ByOid("1.2.643.2.2.37.3.11"), OidDecoder<DIzeDllGostPrivateKeyTimeValidityControlModeDecode>},
    {ByOid("{272ED084-4C55-42A9-AD88-A1502D9ED755}"), OidDecoder<DIzeDllSigningCertificateDecode>},
    {ByOid("{42AB327A-BE56-4899-9B81-1BF2F3C5E154}"), OidDecoder<DIzeDllSigningCertificateV2Decode>},
    {ByOid("{410F6306-0ADE-4485-80CC-462DEB3AD109}"), OidDecoder<DIzeDllOtherSigningCertificateDecode>},
    {ByOid("{E36FC6F5-4880-4CB7-BA51-1FCD92CA1453}"), OidDecoder<DIzeDllPrivateKeyUsagePeriodDecode>},
    {ById(16), IdDecoder<DIzeDllCertPolicyDecode>},
    {ById(22), IdDecoder<DIzeDllPKCSAttributeDecode>},
    {ById(54), IdDecoder<DIzeDllIssuingDistPointDecode>},
    {ById(500), IdDecoder<DIzeDllPKCSSignerInfoDecode>},
    {ById(501), IdDecoder<DIzeDllPKCSSignerInfoDecode>},
    {ById(19), RsaPublicKeyDecoder},
    {ById(35), CrlDistPointsDecoder},
    {ByOid("1.2.643.100.112"), OidDecoder<DIzeDllIssuerSignToolDecode>},
    {ById(47), EccSignatureDecoder},
};

template <class Route, size_t N>
const Route *FindRoute(const Route (&routes)[N], LPCSTR type) {
    for (const Route &route : routes)
        if (route.key.matches(type)) return &route;
    return nullptr;
}

// The predefined-structure codec's encode, with its failures narrowed to the codes callers act on.
BOOL PredefinedEncode(LPCSTR type, const void *info, BYTE *encoded, DWORD *size) {
    if (KvEncodeObject(type, info, encoded, size)) {
        SetLastError(0);
        return TRUE;
    }
    const DWORD code = GetLastError();
    if (code != static_cast<DWORD>(E_INVALIDARG) && code != CRYPT_E_ASN1_CHOICE && code != ERROR_MORE_DATA)
        SetLastError(CRYPT_E_BAD_ENCODE);
    return FALSE;
}

}  // namespace

LPCSTR NormalizeStructType(LPCSTR lpszStructType) {
    if (IsId(lpszStructType)) return lpszStructType;
    for (const OidToId &entry : kNormalisedOids)
        if (std::strcmp(lpszStructType, entry.oid) == 0) return reinterpret_cast<LPCSTR>(entry.id);
    return lpszStructType;
}

BOOL CryptEncodeObjectInternal(DWORD dwCertEncodingType, LPCSTR lpszStructType, const void *pvStructInfo,
                               BYTE *pbEncoded, DWORD *pcbEncoded) {
    const LPCSTR type = NormalizeStructType(lpszStructType);
    if (type == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    if (const EncodeRoute *route = FindRoute(kEncodeRoutes, type))
        return route->back_end({dwCertEncodingType, lpszStructType, pvStructInfo, pbEncoded, pcbEncoded});
    return PredefinedEncode(type, pvStructInfo, pbEncoded, pcbEncoded);
}

}  // namespace zt::capi

extern "C" {

BOOL CryptEncodeObject(DWORD dwCertEncodingType, LPCSTR lpszStructType, const void *pvStructInfo, BYTE *pbEncoded,
                       DWORD *pcbEncoded) {
    return zt::capi::Guarded(__func__, FALSE, [&, function = __func__]() -> BOOL {
        // The second, sizing call below writes through the size pointer.
        if (pcbEncoded == nullptr) {
            SetLastError(ERROR_INVALID_PARAMETER);
            zt::capi::TraceFailed(function);
            return FALSE;
        }
        if (zt::capi::CryptEncodeObjectInternal(dwCertEncodingType, lpszStructType, pvStructInfo, pbEncoded,
                                                pcbEncoded))
            return TRUE;
        // A failed call still tells the caller how much room the encoding needs.
        const DWORD code = GetLastError();
        zt::capi::CryptEncodeObjectInternal(dwCertEncodingType, lpszStructType, pvStructInfo, nullptr, pcbEncoded);
        SetLastError(code);
        zt::capi::TraceFailed(function);
        return FALSE;
    });
}

BOOL CryptDecodeObject(DWORD dwCertEncodingType, LPCSTR lpszStructType, const BYTE *pbEncoded, DWORD cbEncoded,
                       DWORD dwFlags, void *pvStructInfo, DWORD *pcbStructInfo) {
    return zt::capi::Guarded(__func__, FALSE, [&, function = __func__]() -> BOOL {
        using namespace zt::capi;
        const LPCSTR type = NormalizeStructType(lpszStructType);
        BOOL done = FALSE;
        if (type == nullptr || pbEncoded == nullptr || cbEncoded == 0 || pcbStructInfo == nullptr) {
            SetLastError(ERROR_INVALID_PARAMETER);
        } else if (const DecodeRoute *route = FindRoute(kDecodeRoutes, type)) {
            done = route->back_end(
                {dwCertEncodingType, lpszStructType, type, pbEncoded, cbEncoded, dwFlags, pvStructInfo, pcbStructInfo});
        } else if ((dwCertEncodingType & kAnyX509Encoding) == 0 || dwFlags > kLargestCodecDecodeFlags) {
            SetLastError(ERROR_INVALID_PARAMETER);
        } else {
            done = KvDecodeObject(FALSE, type, pbEncoded, cbEncoded, dwFlags, pvStructInfo, pcbStructInfo);
        }
        if (!done) TraceFailed(function);
        return done;
    });
}

BOOL CryptEncodeObjectEx(DWORD dwCertEncodingType, LPCSTR lpszStructType, const void *pvStructInfo, DWORD dwFlags,
                         PCRYPT_ENCODE_PARA pEncodePara, void *pvEncoded, DWORD *pcbEncoded) {
    return zt::capi::Guarded(__func__, FALSE, [&, function = __func__]() -> BOOL {
        using namespace zt::capi;
        if ((dwFlags & ~CRYPT_ENCODE_ALLOC_FLAG) != 0) {
            SetLastError(ERROR_INVALID_PARAMETER);
            TraceFailed(function);
            return FALSE;
        }
        if (dwFlags == 0)
            return CryptEncodeObject(dwCertEncodingType, lpszStructType, pvStructInfo, static_cast<BYTE *>(pvEncoded),
                                     pcbEncoded);
        Allocator allocator{};
        if (pvEncoded == nullptr || !ChooseAllocator(pEncodePara, AllocatorRule::EntryPoint, allocator)) {
            SetLastError(ERROR_INVALID_PARAMETER);
            TraceFailed(function);
            return FALSE;
        }
        DWORD size = 0;
        if (!CryptEncodeObject(dwCertEncodingType, lpszStructType, pvStructInfo, nullptr, &size)) return FALSE;
        auto *buffer = static_cast<BYTE *>(allocator.alloc(size));
        if (buffer == nullptr) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            TraceFailed(function);
            return FALSE;
        }
        if (!CryptEncodeObject(dwCertEncodingType, lpszStructType, pvStructInfo, buffer, &size)) {
            allocator.release(buffer);
            return FALSE;
        }
        *static_cast<BYTE **>(pvEncoded) = buffer;
        if (pcbEncoded != nullptr) *pcbEncoded = size;
        SetLastError(0);
        return TRUE;
    });
}

BOOL CryptDecodeObjectEx(DWORD dwCertEncodingType, LPCSTR lpszStructType, const BYTE *pbEncoded, DWORD cbEncoded,
                         DWORD dwFlags, PCRYPT_DECODE_PARA pDecodePara, void *pvStructInfo, DWORD *pcbStructInfo) {
    return zt::capi::Guarded(__func__, FALSE, [&, function = __func__]() -> BOOL {
        using namespace zt::capi;
        if ((dwFlags & CRYPT_DECODE_ALLOC_FLAG) == 0)
            return CryptDecodeObject(dwCertEncodingType, lpszStructType, pbEncoded, cbEncoded, dwFlags, pvStructInfo,
                                     pcbStructInfo);
        const DWORD flags = dwFlags & ~CRYPT_DECODE_ALLOC_FLAG;
        Allocator allocator{};
        if (pvStructInfo == nullptr || !ChooseAllocator(pDecodePara, AllocatorRule::EntryPoint, allocator)) {
            SetLastError(ERROR_INVALID_PARAMETER);
            TraceFailed(function);
            return FALSE;
        }
        DWORD size = 0;
        if (!CryptDecodeObject(dwCertEncodingType, lpszStructType, pbEncoded, cbEncoded, flags, nullptr, &size))
            return FALSE;
        // A structure of no bytes still gets a buffer the caller can free.
        void *buffer = allocator.alloc(size == 0 ? 1 : size);
        if (buffer == nullptr) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            TraceFailed(function);
            return FALSE;
        }
        if (!CryptDecodeObject(dwCertEncodingType, lpszStructType, pbEncoded, cbEncoded, flags, buffer, &size)) {
            allocator.release(buffer);
            return FALSE;
        }
        *static_cast<void **>(pvStructInfo) = buffer;
        if (pcbStructInfo != nullptr) *pcbStructInfo = size;
        return TRUE;
    });
}

}  // extern "C"
