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

bool is_id(LPCSTR type) { return reinterpret_cast<uintptr_t>(type) <= kLargestId; }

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
        return !is_id(type) && std::strcmp(type, oid) == 0;
    }
};

constexpr RouteKey by_oid(const char *oid) { return {0, oid}; }
constexpr RouteKey by_id(uintptr_t id) { return {id, nullptr}; }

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
BOOL oid_encoder(const EncodeCall &c) {
    return Encoder(c.encoding, c.given, c.info, c.encoded, c.size);
}

template <BOOL (*Decoder)(DWORD, LPCSTR, const BYTE *, DWORD, DWORD, void *, DWORD *)>
BOOL oid_decoder(const DecodeCall &c) {
    return Decoder(c.encoding, c.given, c.encoded, c.length, c.flags, c.info, c.size);
}

template <BOOL (*Decoder)(LPCSTR, const BYTE *, DWORD, DWORD, void *, DWORD *)>
BOOL id_decoder(const DecodeCall &c) {
    return Decoder(c.normalised, c.encoded, c.length, c.flags, c.info, c.size);
}

BOOL rsa_public_key_encoder(const EncodeCall &c) {
    return CRYPT_AsnEncodeRsaPubKey(c.encoding, c.given, c.info, 0, nullptr, c.encoded, c.size);
}

BOOL ecc_signature_encoder(const EncodeCall &c) {
    return x509eccSignatureEncode(c.encoding, c.info, c.encoded, c.size);
}

// Key usage is written as the minimal bit string: the unused bits are recounted from the last byte
// (the caller's count is not trusted), stopping at 7 for an all-zero byte.
BOOL key_usage_encoder(const EncodeCall &c) {
    if (c.info == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    CRYPT_BIT_BLOB bits = *static_cast<const CRYPT_BIT_BLOB *>(c.info);
    bits.cUnusedBits = 0;
    if (bits.cbData != 0) {
        const BYTE last = bits.pbData[bits.cbData - 1];
        while (bits.cUnusedBits < 7 && ((last >> bits.cUnusedBits) & 1) == 0) ++bits.cUnusedBits;
    }
    return CryptEncodeObject(c.encoding, X509_BITS, &bits, c.encoded, c.size);
}

BOOL rsa_public_key_decoder(const DecodeCall &c) {
    return CRYPT_AsnDecodeRsaPubKey(c.encoding, c.given, c.encoded, c.length, c.flags, nullptr, c.info, c.size);
}

BOOL ecc_signature_decoder(const DecodeCall &c) {
    return x509eccSignatureDecode(c.encoding, c.encoded, c.length, c.info, c.size);
}

BOOL crl_dist_points_decoder(const DecodeCall &c) {
    return DIzeDllCrlDistributionPointsDecode(c.encoding, kCrlDistPointsOid, c.encoded, c.length, c.flags, c.info,
                                              c.size);
}

struct EncodeRoute {
    RouteKey key;
    EncodeBackEnd back_end;
};

// In the order they are tried; anything else goes to the predefined-structure codec.
constexpr EncodeRoute kEncodeRoutes[] = {
    {by_oid("1.2.643.2.2.37.3.1"), oid_encoder<DIzeDllGostPrivateCertificateStoreEncode>},
    {by_oid("1.2.643.2.2.37.3.2"), oid_encoder<DIzeDllGostPrivateCertificateStoreEncode>},
    {by_oid("1.2.643.2.2.37.3.3"), oid_encoder<DIzeDllGostPrivateCertificateStoreEncode>},
    {by_oid("{272ED084-4C55-42A9-AD88-A1502D9ED755}"), oid_encoder<DIzeDllSigningCertificateEncode>},
    {by_oid("{42AB327A-BE56-4899-9B81-1BF2F3C5E154}"), oid_encoder<DIzeDllSigningCertificateV2Encode>},
    {by_oid("{410F6306-0ADE-4485-80CC-462DEB3AD109}"), oid_encoder<DIzeDllOtherSigningCertificateEncode>},
    {by_oid("{E36FC6F5-4880-4CB7-BA51-1FCD92CA1453}"), oid_encoder<DIzeDllPrivateKeyUsagePeriodEncode>},
    {by_id(35), oid_encoder<DIzeDllCrlDistributionPointsEncode>},
    {by_id(19), rsa_public_key_encoder},
    {by_oid("1.2.643.100.112"), oid_encoder<DIzeDllIssuerSignToolEncode>},
    {by_id(47), ecc_signature_encoder},
    {by_id(64), oid_encoder<CertTemplateExtEncode>},
    {by_id(74), oid_encoder<DIzeDllX509AlgorithmIdentifierEncode>},
    {by_id(14), key_usage_encoder},
};

struct DecodeRoute {
    RouteKey key;
    DecodeBackEnd back_end;
};

constexpr DecodeRoute kDecodeRoutes[] = {
    {by_oid("1.2.643.2.2.37.3.1"), oid_decoder<DIzeDllGostPrivateCertificateStoreDecode>},
    {by_oid("1.2.643.2.2.37.3.2"), oid_decoder<DIzeDllGostPrivateCertificateStoreDecode>},
    {by_oid("1.2.643.2.2.37.3.3"), oid_decoder<DIzeDllGostPrivateCertificateStoreDecode>},
    {by_oid("1.2.643.2.2.37.3.5"), oid_decoder<DIzeDllPrivateKeyUsagePeriodDecode>},
    {by_oid("1.2.643.2.2.37.3.6"), oid_decoder<DIzeDllPrivateKeyDeriveCounterDecode>},
    {by_oid("1.2.643.2.2.37.3.9"), oid_decoder<DIzeDllPrivateKeyUsagePeriodDecode>},
    {by_oid("1.2.643.2.2.37.3.10"), oid_decoder<DIzeDllPrivateKeyUsagePeriodDecode>},
    {by_oid("1.2.643.2.2.37.3.11"), oid_decoder<DIzeDllGostPrivateKeyTimeValidityControlModeDecode>},
    {by_oid("{272ED084-4C55-42A9-AD88-A1502D9ED755}"), oid_decoder<DIzeDllSigningCertificateDecode>},
    {by_oid("{42AB327A-BE56-4899-9B81-1BF2F3C5E154}"), oid_decoder<DIzeDllSigningCertificateV2Decode>},
    {by_oid("{410F6306-0ADE-4485-80CC-462DEB3AD109}"), oid_decoder<DIzeDllOtherSigningCertificateDecode>},
    {by_oid("{E36FC6F5-4880-4CB7-BA51-1FCD92CA1453}"), oid_decoder<DIzeDllPrivateKeyUsagePeriodDecode>},
    {by_id(16), id_decoder<DIzeDllCertPolicyDecode>},
    {by_id(22), id_decoder<DIzeDllPKCSAttributeDecode>},
    {by_id(54), id_decoder<DIzeDllIssuingDistPointDecode>},
    {by_id(500), id_decoder<DIzeDllPKCSSignerInfoDecode>},
    {by_id(501), id_decoder<DIzeDllPKCSSignerInfoDecode>},
    {by_id(19), rsa_public_key_decoder},
    {by_id(35), crl_dist_points_decoder},
    {by_oid("1.2.643.100.112"), oid_decoder<DIzeDllIssuerSignToolDecode>},
    {by_id(47), ecc_signature_decoder},
};

template <class Route, size_t N>
const Route *find_route(const Route (&routes)[N], LPCSTR type) {
    for (const Route &route : routes)
        if (route.key.matches(type)) return &route;
    return nullptr;
}

BOOL fail(DWORD code) {
    SetLastError(code);
    return FALSE;
}

// The predefined-structure codec's encode, with its failures narrowed to the codes callers act on.
BOOL predefined_encode(LPCSTR type, const void *info, BYTE *encoded, DWORD *size) {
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
    if (is_id(lpszStructType)) return lpszStructType;
    for (const OidToId &entry : kNormalisedOids)
        if (std::strcmp(lpszStructType, entry.oid) == 0) return reinterpret_cast<LPCSTR>(entry.id);
    return lpszStructType;
}

BOOL CryptEncodeObjectInternal(DWORD dwCertEncodingType, LPCSTR lpszStructType, const void *pvStructInfo,
                               BYTE *pbEncoded, DWORD *pcbEncoded) {
    const LPCSTR type = NormalizeStructType(lpszStructType);
    if (type == nullptr) return fail(ERROR_INVALID_PARAMETER);
    if (const EncodeRoute *route = find_route(kEncodeRoutes, type))
        return route->back_end({dwCertEncodingType, lpszStructType, pvStructInfo, pbEncoded, pcbEncoded});
    return predefined_encode(type, pvStructInfo, pbEncoded, pcbEncoded);
}

}  // namespace zt::capi

extern "C" {

BOOL CryptEncodeObject(DWORD dwCertEncodingType, LPCSTR lpszStructType, const void *pvStructInfo, BYTE *pbEncoded,
                       DWORD *pcbEncoded) {
    return zt::capi::guarded(__func__, FALSE, [&, function = __func__]() -> BOOL {
        // The second, sizing call below writes through the size pointer.
        if (pcbEncoded == nullptr) {
            SetLastError(ERROR_INVALID_PARAMETER);
            zt::capi::trace_failed(function);
            return FALSE;
        }
        if (zt::capi::CryptEncodeObjectInternal(dwCertEncodingType, lpszStructType, pvStructInfo, pbEncoded,
                                                pcbEncoded))
            return TRUE;
        // A failed call still tells the caller how much room the encoding needs.
        const DWORD code = GetLastError();
        zt::capi::CryptEncodeObjectInternal(dwCertEncodingType, lpszStructType, pvStructInfo, nullptr, pcbEncoded);
        SetLastError(code);
        zt::capi::trace_failed(function);
        return FALSE;
    });
}

BOOL CryptDecodeObject(DWORD dwCertEncodingType, LPCSTR lpszStructType, const BYTE *pbEncoded, DWORD cbEncoded,
                       DWORD dwFlags, void *pvStructInfo, DWORD *pcbStructInfo) {
    return zt::capi::guarded(__func__, FALSE, [&, function = __func__]() -> BOOL {
        using namespace zt::capi;
        const LPCSTR type = NormalizeStructType(lpszStructType);
        BOOL done = FALSE;
        if (type == nullptr || pbEncoded == nullptr || cbEncoded == 0 || pcbStructInfo == nullptr) {
            SetLastError(ERROR_INVALID_PARAMETER);
        } else if (const DecodeRoute *route = find_route(kDecodeRoutes, type)) {
            done = route->back_end(
                {dwCertEncodingType, lpszStructType, type, pbEncoded, cbEncoded, dwFlags, pvStructInfo, pcbStructInfo});
        } else if ((dwCertEncodingType & kAnyX509Encoding) == 0 || dwFlags > kLargestCodecDecodeFlags) {
            SetLastError(ERROR_INVALID_PARAMETER);
        } else {
            done = KvDecodeObject(FALSE, type, pbEncoded, cbEncoded, dwFlags, pvStructInfo, pcbStructInfo);
        }
        if (!done) trace_failed(function);
        return done;
    });
}

BOOL CryptEncodeObjectEx(DWORD dwCertEncodingType, LPCSTR lpszStructType, const void *pvStructInfo, DWORD dwFlags,
                         PCRYPT_ENCODE_PARA pEncodePara, void *pvEncoded, DWORD *pcbEncoded) {
    return zt::capi::guarded(__func__, FALSE, [&, function = __func__]() -> BOOL {
        using namespace zt::capi;
        if ((dwFlags & ~CRYPT_ENCODE_ALLOC_FLAG) != 0) {
            SetLastError(ERROR_INVALID_PARAMETER);
            trace_failed(function);
            return FALSE;
        }
        if (dwFlags == 0)
            return CryptEncodeObject(dwCertEncodingType, lpszStructType, pvStructInfo, static_cast<BYTE *>(pvEncoded),
                                     pcbEncoded);
        Allocator allocator{};
        if (pvEncoded == nullptr || !ChooseAllocator(pEncodePara, AllocatorRule::EntryPoint, allocator)) {
            SetLastError(ERROR_INVALID_PARAMETER);
            trace_failed(function);
            return FALSE;
        }
        DWORD size = 0;
        if (!CryptEncodeObject(dwCertEncodingType, lpszStructType, pvStructInfo, nullptr, &size)) return FALSE;
        auto *buffer = static_cast<BYTE *>(allocator.alloc(size));
        if (buffer == nullptr) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            trace_failed(function);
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
    return zt::capi::guarded(__func__, FALSE, [&, function = __func__]() -> BOOL {
        using namespace zt::capi;
        if ((dwFlags & CRYPT_DECODE_ALLOC_FLAG) == 0)
            return CryptDecodeObject(dwCertEncodingType, lpszStructType, pbEncoded, cbEncoded, dwFlags, pvStructInfo,
                                     pcbStructInfo);
        const DWORD flags = dwFlags & ~CRYPT_DECODE_ALLOC_FLAG;
        Allocator allocator{};
        if (pvStructInfo == nullptr || !ChooseAllocator(pDecodePara, AllocatorRule::EntryPoint, allocator)) {
            SetLastError(ERROR_INVALID_PARAMETER);
            trace_failed(function);
            return FALSE;
        }
        DWORD size = 0;
        if (!CryptDecodeObject(dwCertEncodingType, lpszStructType, pbEncoded, cbEncoded, flags, nullptr, &size))
            return FALSE;
        // A structure of no bytes still gets a buffer the caller can free.
        void *buffer = allocator.alloc(size == 0 ? 1 : size);
        if (buffer == nullptr) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            trace_failed(function);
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
