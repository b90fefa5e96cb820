// CRL distribution points (X509_CRL_DIST_POINTS, extension 2.5.29.31) and the general names inside
// them, through the generated function codecs: the converters between CRL_DIST_POINTS_INFO and
// CRLDistPointsSyntax and the four exported entry points.
#include <cstring>
#include <cwchar>
#include <string>

#include <support/codepage.h>
#include <support/lasterror.h>
#include <winapi/errors.h>

#include "asn1c_objects.h"
#include "certext.h"
#include "x509.h"
#include "zovivira/capi.h"
#include "zovivira/exceptions.h"

namespace zt::capi {
namespace {

constexpr DWORD kAltNameInfoSize = sizeof(CERT_ALT_NAME_INFO);
constexpr size_t kOidTextSize = 512;
static_assert(sizeof(CRL_DIST_POINTS_INFO) == 16 && sizeof(CRL_DIST_POINT) == 64);
static_assert(sizeof(CERT_ALT_NAME_ENTRY) == 24 && sizeof(CERT_OTHER_NAME) == 24);

uint64_t Round8(uint64_t n) { return (n + 7) & ~uint64_t{7}; }

// The element DER of an x400Address, directoryName or ediPartyName, prepared by the size function.
struct EncodedName {
    DWORD length;
    BYTE *data;
};

// Two per distribution point: the full name's and the CRL issuer's encoded names, one per name.
struct PointAux {
    EncodedName *full_name;
    EncodedName *crl_issuer;
};

template <class T>
T *AllocElem(ASN1CTXT *ctxt) {
    return static_cast<T *>(rtMemHeapAllocZ(ctxt, sizeof(T)));
}

BOOL FillOid(ASN1CTXT *ctxt, const char *text, ASN1OBJID **out) {
    *out = AllocElem<ASN1OBJID>(ctxt);
    if (*out == nullptr) return Fail("GeneralName_FillAsn1cObject", NTE_NO_MEMORY, "ALLOC_ASN1ELEM() failed");
    if (text == nullptr || rtStrToOid(text, *out) != 0)
        return Fail("GeneralName_FillAsn1cObject", CRYPT_E_ASN1_ERROR, "rtStrToOid() failed");
    return TRUE;
}

BOOL FillText(ASN1CTXT *ctxt, LPCWSTR wide, const char **out) {
    const size_t chars = wide != nullptr ? std::wcslen(wide) : 0;
    auto *text = static_cast<char *>(rtMemHeapAlloc(ctxt, chars + 1));
    if (text == nullptr) return Fail("GeneralName_FillAsn1cObject", NTE_NO_MEMORY, "ASN1MALLOC() failed");
    text[0] = '\0';
    if (chars != 0 && safe_wcsrtombs(text, wide, static_cast<int>(chars + 1)) == 0)
        return Fail("GeneralName_FillAsn1cObject", ERROR_INVALID_PARAMETER, "Unsupported dwAltNameChoice");
    *out = text;
    return TRUE;
}

template <class T, int (*Decode)(ASN1CTXT *, T *, ASN1TagType, int)>
BOOL FillEncoded(ASN1CTXT *ctxt, const CERT_NAME_BLOB &blob, T **out) {
    void *value = nullptr;
    if (!FillAsn1cEncodedObject(ctxt, blob.pbData, blob.cbData, sizeof(T), ErasedDecoder<T, Decode>, &value))
        return FALSE;
    *out = static_cast<T *>(value);
    return TRUE;
}

BOOL FillGeneralName(ASN1CTXT *ctxt, const CERT_ALT_NAME_ENTRY &entry, ASN1T_GeneralName &name) {
    name.t = entry.dwAltNameChoice;
    switch (entry.dwAltNameChoice) {
    case CERT_ALT_NAME_OTHER_NAME: {
        auto *other = AllocElem<ASN1T_GeneralName_otherName>(ctxt);
        if (other == nullptr) return Fail("GeneralName_FillAsn1cObject", NTE_NO_MEMORY, "ALLOC_ASN1ELEM() failed");
        if (entry.pOtherName == nullptr || entry.pOtherName->pszObjId == nullptr ||
            rtStrToOid(entry.pOtherName->pszObjId, &other->type_id) != 0)
            return Fail("GeneralName_FillAsn1cObject", CRYPT_E_ASN1_ERROR, "rtStrToOid() failed");
        other->value = {entry.pOtherName->Value.cbData, entry.pOtherName->Value.pbData};
        name.u.otherName = other;
        return TRUE;
    }
    case CERT_ALT_NAME_RFC822_NAME:
        return FillText(ctxt, entry.pwszRfc822Name, &name.u.rfc822Name);
    case CERT_ALT_NAME_DNS_NAME:
        return FillText(ctxt, entry.pwszDNSName, &name.u.dNSName);
    case CERT_ALT_NAME_URL:
        return FillText(ctxt, entry.pwszURL, &name.u.uniformResourceIdentifier);
    case CERT_ALT_NAME_X400_ADDRESS:
        return FillEncoded<ASN1T_ORAddress, asn1D_ORAddress>(ctxt, entry.DirectoryName, &name.u.x400Address);
    case CERT_ALT_NAME_DIRECTORY_NAME:
        return FillEncoded<ASN1T_Name, asn1D_Name>(ctxt, entry.DirectoryName, &name.u.directoryName);
    case CERT_ALT_NAME_EDI_PARTY_NAME:
        return FillEncoded<ASN1T_EDIPartyName, asn1D_EDIPartyName>(ctxt, entry.DirectoryName, &name.u.ediPartyName);
    case CERT_ALT_NAME_IP_ADDRESS: {
        auto *octets = AllocElem<ASN1DynOctStr>(ctxt);
        if (octets == nullptr) return Fail("GeneralName_FillAsn1cObject", NTE_NO_MEMORY, "ALLOC_ASN1ELEM() failed");
        *octets = {entry.IPAddress.cbData, entry.IPAddress.pbData};
        name.u.iPAddress = octets;
        return TRUE;
    }
    case CERT_ALT_NAME_REGISTERED_ID:
        return FillOid(ctxt, entry.pszRegisteredID, &name.u.registeredID);
    default:
        return Fail("GeneralName_FillAsn1cObject", ERROR_INVALID_PARAMETER, "Unsupported dwAltNameChoice");
    }
}

// --- Decoding: sizes ---

// The size of a general name's item in the block (before rounding), preparing re-encoded elements.
BOOL GeneralNameItemSize(ASN1CTXT *ctxt, ASN1T_GeneralName &name, EncodedName &encoded, uint64_t &size) {
    char oid[kOidTextSize];
    switch (name.t) {
    case T_GeneralName_otherName:
        if (rtOidToStr(name.u.otherName->type_id.numids, name.u.otherName->type_id.subid, oid, sizeof oid) == nullptr)
            return Fail("GeneralNames_GetBufferSize", CRYPT_E_ASN1_ERROR, "unknown GeneralName choice value");
        size = sizeof(CERT_OTHER_NAME) + Round8(std::strlen(oid) + 1) + name.u.otherName->value.numocts;
        return TRUE;
    case T_GeneralName_rfc822Name:
    case T_GeneralName_dNSName:
    case T_GeneralName_uniformResourceIdentifier:
        size = 4 * uint64_t{std::strlen(name.u.rfc822Name)} + 4;
        return TRUE;
    case T_GeneralName_x400Address:
        if (!Asn1cObjectEncodeContextAlloc(ctxt, name.u.x400Address, ErasedEncoder<ASN1T_ORAddress, asn1E_ORAddress>,
                                           &encoded.data, &encoded.length))
            return FALSE;
        size = encoded.length;
        return TRUE;
    case T_GeneralName_directoryName:
        if (!Asn1cObjectEncodeContextAlloc(ctxt, name.u.directoryName, ErasedEncoder<ASN1T_Name, asn1E_Name>,
                                           &encoded.data, &encoded.length))
            return FALSE;
        size = encoded.length;
        return TRUE;
    case T_GeneralName_ediPartyName:
        if (!Asn1cObjectEncodeContextAlloc(ctxt, name.u.ediPartyName,
                                           ErasedEncoder<ASN1T_EDIPartyName, asn1E_EDIPartyName>, &encoded.data,
                                           &encoded.length))
            return FALSE;
        size = encoded.length;
        return TRUE;
    case T_GeneralName_iPAddress:
        size = name.u.iPAddress->numocts;
        return TRUE;
    case T_GeneralName_registeredID:
        if (rtOidToStr(name.u.registeredID->numids, name.u.registeredID->subid, oid, sizeof oid) == nullptr)
            return Fail("GeneralNames_GetBufferSize", CRYPT_E_ASN1_ERROR, "unknown GeneralName choice value");
        size = std::strlen(oid) + 1;
        return TRUE;
    default:
        return Fail("GeneralNames_GetBufferSize", CRYPT_E_ASN1_ERROR, "unknown GeneralName choice value");
    }
}

// --- Decoding: filling ---

// The block being filled, with the bytes used checked against the computed size at the end.
struct Cursor {
    BYTE *at;
    BYTE *end;

    BYTE *take(uint64_t size) {
        BYTE *start = at;
        at += Round8(size);
        return start;
    }
};

BOOL FillGeneralNameItem(const ASN1T_GeneralName &name, const EncodedName &encoded, CERT_ALT_NAME_ENTRY &entry,
                         Cursor &cursor) {
    entry.dwAltNameChoice = name.t;
    switch (name.t) {
    case T_GeneralName_otherName: {
        char oid[kOidTextSize];
        rtOidToStr(name.u.otherName->type_id.numids, name.u.otherName->type_id.subid, oid, sizeof oid);
        const size_t oid_size = std::strlen(oid) + 1;
        const ASN1OpenType &value = name.u.otherName->value;
        BYTE *item = cursor.take(sizeof(CERT_OTHER_NAME) + Round8(oid_size) + value.numocts);
        auto *other = reinterpret_cast<CERT_OTHER_NAME *>(item);
        char *text = reinterpret_cast<char *>(item + sizeof(CERT_OTHER_NAME));
        std::memcpy(text, oid, oid_size);
        BYTE *octets = item + sizeof(CERT_OTHER_NAME) + Round8(oid_size);
        if (value.numocts != 0) std::memcpy(octets, value.data, value.numocts);
        *other = {text, {value.numocts, value.numocts != 0 ? octets : nullptr}};
        entry.pOtherName = other;
        return TRUE;
    }
    case T_GeneralName_rfc822Name:
    case T_GeneralName_dNSName:
    case T_GeneralName_uniformResourceIdentifier: {
        const size_t chars = std::strlen(name.u.rfc822Name);
        auto *wide = reinterpret_cast<WCHAR *>(cursor.take(4 * uint64_t{chars} + 4));
        wide[0] = 0;
        if (chars != 0) safe_mbsrtowcs(wide, name.u.rfc822Name, static_cast<int>(chars + 1));
        wide[chars] = 0;
        entry.pwszURL = wide;
        return TRUE;
    }
    case T_GeneralName_x400Address:
    case T_GeneralName_directoryName:
    case T_GeneralName_ediPartyName: {
        BYTE *item = cursor.take(encoded.length);
        std::memcpy(item, encoded.data, encoded.length);
        entry.DirectoryName = {encoded.length, item};
        return TRUE;
    }
    case T_GeneralName_iPAddress: {
        const ASN1DynOctStr &octets = *name.u.iPAddress;
        BYTE *item = cursor.take(octets.numocts);
        if (octets.numocts != 0) std::memcpy(item, octets.data, octets.numocts);
        entry.IPAddress = {octets.numocts, octets.numocts != 0 ? item : nullptr};
        return TRUE;
    }
    case T_GeneralName_registeredID: {
        char oid[kOidTextSize];
        rtOidToStr(name.u.registeredID->numids, name.u.registeredID->subid, oid, sizeof oid);
        const size_t size = std::strlen(oid) + 1;
        char *text = reinterpret_cast<char *>(cursor.take(size));
        std::memcpy(text, oid, size);
        entry.pszRegisteredID = text;
        return TRUE;
    }
    default:
        return Fail("GeneralNames_FillBuffer", CRYPT_E_ASN1_ERROR, "unknown GeneralName choice value");
    }
}

const ASN1T_GeneralName &NameOf(const Asn1RTDListNode *node) {
    return *static_cast<const ASN1T_GeneralName *>(node->data);
}

BOOL GeneralNames_FillAsn1cObject(ASN1CTXT *ctxt, const CERT_ALT_NAME_INFO *info, ASN1T_GeneralNames *names) {
    rtDListInit(names);
    if (info->cAltEntry == 0) return TRUE;
    if (info->rgAltEntry == nullptr) return Fail(__func__, ERROR_INVALID_PARAMETER, "Malformed CERT_ALT_NAME_INFO");
    for (DWORD i = 0; i < info->cAltEntry; ++i) {
        auto *name = AllocElem<ASN1T_GeneralName>(ctxt);
        if (name == nullptr || rtDListAppend(ctxt, names, name) == nullptr)
            return Fail(__func__, NTE_NO_MEMORY, "ALLOC_ASN1ELEM() failed");
        if (!FillGeneralName(ctxt, info->rgAltEntry[i], *name)) return FALSE;
    }
    return TRUE;
}

BOOL GeneralNames_GetBufferSize(ASN1CTXT *ctxt, ASN1T_GeneralNames *names, uint64_t *size, EncodedName **aux) {
    *size = kAltNameInfoSize + uint64_t{sizeof(CERT_ALT_NAME_ENTRY)} * names->count;
    *aux = static_cast<EncodedName *>(rtMemHeapAllocZ(ctxt, sizeof(EncodedName) * (names->count + 1)));
    if (*aux == nullptr) return Fail(__func__, NTE_NO_MEMORY, "ASN1MALLOCZ() failed");
    size_t i = 0;
    for (Asn1RTDListNode *node = names->head; node != nullptr; node = node->next, ++i) {
        uint64_t item = 0;
        if (!GeneralNameItemSize(ctxt, *static_cast<ASN1T_GeneralName *>(node->data), (*aux)[i], item)) return FALSE;
        *size += Round8(item);
    }
    return TRUE;
}

BOOL GeneralNames_FillBuffer(const ASN1T_GeneralNames *names, CERT_ALT_NAME_INFO *info, Cursor &cursor,
                             const EncodedName *aux) {
    info->cAltEntry = names->count;
    info->rgAltEntry = names->count != 0 ? reinterpret_cast<CERT_ALT_NAME_ENTRY *>(cursor.at) : nullptr;
    cursor.at += sizeof(CERT_ALT_NAME_ENTRY) * names->count;
    size_t i = 0;
    for (const Asn1RTDListNode *node = names->head; node != nullptr; node = node->next, ++i)
        if (!FillGeneralNameItem(NameOf(node), aux[i], info->rgAltEntry[i], cursor)) return FALSE;
    return TRUE;
}

BOOL CrlDistributionPoints_FillAsn1cObject(ASN1CTXT *ctxt, const void *pvStructInfo, void *value) {
    const auto *info = static_cast<const CRL_DIST_POINTS_INFO *>(pvStructInfo);
    auto *points = static_cast<ASN1T_CRLDistPointsSyntax *>(value);
    rtDListInit(points);
    if (info->cDistPoint != 0 && info->rgDistPoint == nullptr)
        return Fail(__func__, ERROR_INVALID_PARAMETER, "Malformed CRL_DIST_POINTS_INFO");
    for (DWORD i = 0; i < info->cDistPoint; ++i) {
        const CRL_DIST_POINT &given = info->rgDistPoint[i];
        auto *point = AllocElem<ASN1T_DistributionPoint>(ctxt);
        if (point == nullptr || rtDListAppend(ctxt, points, point) == nullptr)
            return Fail(__func__, NTE_NO_MEMORY, "ALLOC_ASN1ELEM() failed");
        if (given.DistPointName.dwDistPointNameChoice == CRL_DIST_POINT_FULL_NAME) {
            point->m.distributionPointPresent = 1;
            point->distributionPoint.t = T_DistributionPointName_fullName;
            point->distributionPoint.u.fullName = AllocElem<ASN1T_GeneralNames>(ctxt);
            if (point->distributionPoint.u.fullName == nullptr)
                return Fail(__func__, NTE_NO_MEMORY, "ALLOC_ASN1ELEM() failed");
            if (!GeneralNames_FillAsn1cObject(ctxt, &given.DistPointName.FullName, point->distributionPoint.u.fullName))
                return FALSE;
        }
        if (given.ReasonFlags.cbData != 0 && given.ReasonFlags.pbData != nullptr) {
            if (given.ReasonFlags.cbData > 2 || given.ReasonFlags.cUnusedBits > 7)
                return Fail(__func__, ERROR_INVALID_PARAMETER, "Malformed CRL_DIST_POINTS_INFO");
            point->m.reasonsPresent = 1;
            point->reasons.numbits = given.ReasonFlags.cbData * 8 - given.ReasonFlags.cUnusedBits;
            std::memcpy(point->reasons.data, given.ReasonFlags.pbData, given.ReasonFlags.cbData);
        }
        if (given.CRLIssuer.cAltEntry != 0 && given.CRLIssuer.rgAltEntry != nullptr) {
            point->m.cRLIssuerPresent = 1;
            if (!GeneralNames_FillAsn1cObject(ctxt, &given.CRLIssuer, &point->cRLIssuer)) return FALSE;
        }
    }
    return TRUE;
}

BOOL CrlDistributionPoints_GetBufferSize(ASN1CTXT *ctxt, void *value, DWORD *size, void **aux) {
    auto *points = static_cast<ASN1T_CRLDistPointsSyntax *>(value);
    auto *names = static_cast<PointAux *>(rtMemHeapAllocZ(ctxt, sizeof(PointAux) * (points->count + 1)));
    if (names == nullptr) return Fail(__func__, NTE_NO_MEMORY, "ASN1MALLOCZ() failed");
    uint64_t s = sizeof(CRL_DIST_POINTS_INFO) + uint64_t{sizeof(CRL_DIST_POINT)} * points->count;
    size_t i = 0;
    for (Asn1RTDListNode *node = points->head; node != nullptr; node = node->next, ++i) {
        auto &point = *static_cast<ASN1T_DistributionPoint *>(node->data);
        uint64_t g = 0;
        if (point.m.distributionPointPresent && point.distributionPoint.t == T_DistributionPointName_fullName) {
            if (!GeneralNames_GetBufferSize(ctxt, point.distributionPoint.u.fullName, &g, &names[i].full_name))
                return FALSE;
            s += g - kAltNameInfoSize;
        }
        if (point.m.reasonsPresent) s = (s + (point.reasons.numbits + 7) / 8 + 7) & ~uint64_t{7};
        if (point.m.cRLIssuerPresent) {
            if (!GeneralNames_GetBufferSize(ctxt, &point.cRLIssuer, &g, &names[i].crl_issuer)) return FALSE;
            s += g - kAltNameInfoSize;
        }
    }
    if (s > UINT32_MAX) return Fail(__func__, CRYPT_E_ASN1_ERROR, "Wrong buffer size");
    *size = static_cast<DWORD>(s);
    *aux = names;
    return TRUE;
}

BOOL CrlDistributionPoints_FillBuffer(ASN1CTXT *, void *value, BYTE *out, DWORD size, void *aux) {
    const auto *points = static_cast<const ASN1T_CRLDistPointsSyntax *>(value);
    const auto *names = static_cast<const PointAux *>(aux);
    auto *info = reinterpret_cast<CRL_DIST_POINTS_INFO *>(out);
    std::memset(out, 0, sizeof(CRL_DIST_POINTS_INFO) + sizeof(CRL_DIST_POINT) * points->count);
    info->cDistPoint = points->count;
    info->rgDistPoint = reinterpret_cast<CRL_DIST_POINT *>(out + sizeof(CRL_DIST_POINTS_INFO));
    Cursor cursor{out + sizeof(CRL_DIST_POINTS_INFO) + sizeof(CRL_DIST_POINT) * points->count, out + size};
    size_t i = 0;
    for (const Asn1RTDListNode *node = points->head; node != nullptr; node = node->next, ++i) {
        const auto &point = *static_cast<const ASN1T_DistributionPoint *>(node->data);
        CRL_DIST_POINT &result = info->rgDistPoint[i];
        if (point.m.distributionPointPresent) {
            switch (point.distributionPoint.t) {
            case T_DistributionPointName_fullName:
                result.DistPointName.dwDistPointNameChoice = CRL_DIST_POINT_FULL_NAME;
                if (!GeneralNames_FillBuffer(point.distributionPoint.u.fullName, &result.DistPointName.FullName, cursor,
                                             names[i].full_name))
                    return FALSE;
                break;
            case T_DistributionPointName_nameRelativeToCRLIssuer:
                result.DistPointName.dwDistPointNameChoice = CRL_DIST_POINT_ISSUER_RDN_NAME;
                break;
            default:
                return Fail("DistributionPointName_FillBuffer", CRYPT_E_ASN1_ERROR,
                            "unknown DistributionPointName choice value");
            }
        }
        if (point.m.reasonsPresent) {
            const DWORD octets = (point.reasons.numbits + 7) / 8;
            BYTE *bits = cursor.take(octets);
            if (octets != 0) std::memcpy(bits, point.reasons.data, octets);
            result.ReasonFlags = {octets, octets != 0 ? bits : nullptr, octets * 8 - point.reasons.numbits};
        }
        if (point.m.cRLIssuerPresent &&
            !GeneralNames_FillBuffer(&point.cRLIssuer, &result.CRLIssuer, cursor, names[i].crl_issuer))
            return FALSE;
    }
    if (cursor.at != cursor.end) return Fail(__func__, CRYPT_E_BAD_ENCODE, "Wrong buffer size");
    return TRUE;
}

}  // namespace
}  // namespace zt::capi

using namespace zt::capi;

extern "C" {

BOOL DIzeDllCrlDistributionPointsEncodeEx(DWORD dwCertEncodingType, LPCSTR lpszStructType, const void *pvStructInfo,
                                          DWORD dwFlags, PCRYPT_ENCODE_PARA pEncodePara, void *pvEncoded,
                                          DWORD *pcbEncoded) {
    return zt::capi::Guarded(__func__, FALSE, [&]() -> BOOL {
        ASN1T_CRLDistPointsSyntax value{};
        return ObjectEncodeEx(&value, ErasedEncoder<ASN1T_CRLDistPointsSyntax, asn1E_CRLDistPointsSyntax>,
                              CrlDistributionPoints_FillAsn1cObject, dwCertEncodingType, lpszStructType, pvStructInfo,
                              dwFlags, pEncodePara, pvEncoded, pcbEncoded);
    });
}

BOOL DIzeDllCrlDistributionPointsEncode(DWORD dwCertEncodingType, LPCSTR lpszStructType, const void *pvStructInfo,
                                        BYTE *pbEncoded, DWORD *pcbEncoded) {
    return zt::capi::Guarded(__func__, FALSE, [&]() -> BOOL {
        return DIzeDllCrlDistributionPointsEncodeEx(dwCertEncodingType, lpszStructType, pvStructInfo, 0, nullptr,
                                                    pbEncoded, pcbEncoded);
    });
}

BOOL DIzeDllCrlDistributionPointsDecodeEx(DWORD dwCertEncodingType, LPCSTR lpszStructType, const BYTE *pbEncoded,
                                          DWORD cbEncoded, DWORD dwFlags, PCRYPT_DECODE_PARA pDecodePara,
                                          void *pvStructInfo, DWORD *pcbStructInfo) {
    return zt::capi::Guarded(__func__, FALSE, [&]() -> BOOL {
        ASN1T_CRLDistPointsSyntax value{};
        return ObjectDecodeEx(&value, ErasedDecoder<ASN1T_CRLDistPointsSyntax, asn1D_CRLDistPointsSyntax>,
                              CrlDistributionPoints_GetBufferSize, CrlDistributionPoints_FillBuffer, dwCertEncodingType,
                              lpszStructType, pbEncoded, cbEncoded, dwFlags, pDecodePara, pvStructInfo, pcbStructInfo);
    });
}

BOOL DIzeDllCrlDistributionPointsDecode(DWORD dwCertEncodingType, LPCSTR lpszStructType, const BYTE *pbEncoded,
                                        DWORD cbEncoded, DWORD dwFlags, void *pvStructInfo, DWORD *pcbStructInfo) {
    return zt::capi::Guarded(__func__, FALSE, [&, function = __func__]() -> BOOL {
        if (dwFlags & CRYPT_DECODE_ALLOC_FLAG)
            return Fail(function, NTE_BAD_FLAGS, "Unsupported dwFlags (%ld), no flags supported (dwFlags must be 0)",
                        static_cast<long>(dwFlags));
        return DIzeDllCrlDistributionPointsDecodeEx(dwCertEncodingType, lpszStructType, pbEncoded, cbEncoded, dwFlags,
                                                    nullptr, pvStructInfo, pcbStructInfo);
    });
}

}  // extern "C"
