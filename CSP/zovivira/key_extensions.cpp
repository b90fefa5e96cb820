// The OID-function members of key containers and certificates besides the signing-certificate
// attributes: the private-key usage period, the certificate store, derive counter and time-validity
// control mode kept as extensions of a container, the issuer sign tool of qualified certificates, and
// the ECC signature value.
#include <cstring>

#include <support/codepage.h>
#include <support/lasterror.h>
#include <support/supporttime.h>
#include <winapi/errors.h>

#include "certext.h"
#include "eckey.h"
#include "keycontainer.h"
#include "object_backends.h"
#include "oid_functions.h"
#include "qualified.h"
#include "zovivira/capi.h"

namespace zt::capi {
namespace {

constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

// --- Time ---

BOOL FileTimeToAsn1cGeneralizedTime(ASN1CTXT *ctxt, const FILETIME *time, const char **text) {
    SYSTEMTIME system{};
    if (!FileTimeToSystemTime(time, &system)) return FALSE;
    // Milliseconds are dropped: the value is written in whole seconds.
    const ASN1DateTime parts{
        system.wYear, system.wMonth, system.wDay, system.wHour, system.wMinute, system.wSecond, 0, 0, 1, 0};
    if (const int result = rtMakeGeneralizedTime(ctxt, &parts, text); result != 0)
        return Fail(__func__, CRYPT_E_ASN1_ERROR, "call to rtMakeGeneralizedTime() failed, result = %d", result);
    return TRUE;
}

bool LeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// Some issuers wrote a day past the end of its month (30 February): such a day runs on into the next
// month. Only a text that starts with the fourteen digits of date and time is repaired.
int TryFixBadDate(const char *text, ASN1DateTime &out) {
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    int fields[6] = {};
    const int widths[6] = {4, 2, 2, 2, 2, 2};
    const char *p = text;
    for (int f = 0; f < 6; ++f)
        for (int i = 0; i < widths[f]; ++i, ++p) {
            if (*p < '0' || *p > '9') return ASN1_ERR_BAD_VALUE;
            fields[f] = fields[f] * 10 + (*p - '0');
        }
    int &year = fields[0], &month = fields[1], &day = fields[2];
    if (month < 1 || month > 12) return ASN1_ERR_BAD_VALUE;
    const int length = month == 2 && LeapYear(year) ? 29 : kDays[month - 1];
    if (day <= length) return ASN1_ERR_BAD_VALUE;
    month += 1;
    day -= length;
    char rebuilt[32];
    std::snprintf(rebuilt, sizeof rebuilt, "%04d%02d%02d%02d%02d%02dZ", year, month, day, fields[3], fields[4],
                  fields[5]);
    return rtParseGeneralizedTime(nullptr, rebuilt, &out);
}

BOOL Asn1cGeneralizedTimeToFileTime(const char *text, FILETIME *time) {
    ASN1DateTime parts{};
    int result = rtParseGeneralizedTime(nullptr, text, &parts);
    if (result != 0 && text != nullptr) result = TryFixBadDate(text, parts);
    if (result != 0)
        return Fail(__func__, CRYPT_E_ASN1_ERROR, "call to rtParseGeneralizedTime() failed, result = %d", result);
    // Fractions of a second and a zone difference are not carried over.
    const SYSTEMTIME system{static_cast<WORD>(parts.year),
                            static_cast<WORD>(parts.month),
                            0,
                            static_cast<WORD>(parts.day),
                            static_cast<WORD>(parts.hour),
                            static_cast<WORD>(parts.minute),
                            static_cast<WORD>(parts.second),
                            0};
    if (!SystemTimeToFileTime(&system, time))
        return Fail(__func__, GetLastError(), "call to SystemTimeToFileTime() failed");
    return TRUE;
}

// --- Private-key usage period ---

BOOL PrivateKeyUsagePeriod_FillAsn1cObject(ASN1CTXT *ctxt, const void *pvStructInfo, void *pvalue) {
    const auto &info = *static_cast<const KvCERT_PRIVATEKEY_USAGE_PERIOD *>(pvStructInfo);
    auto &value = *static_cast<ASN1T_PrivateKeyUsagePeriod *>(pvalue);
    if (info.pNotBefore != nullptr) {
        value.m.notBeforePresent = 1;
        if (!FileTimeToAsn1cGeneralizedTime(ctxt, info.pNotBefore, &value.notBefore)) return FALSE;
    }
    if (info.pNotAfter != nullptr) {
        value.m.notAfterPresent = 1;
        if (!FileTimeToAsn1cGeneralizedTime(ctxt, info.pNotAfter, &value.notAfter)) return FALSE;
    }
    return TRUE;
}

// The times are converted while sizing, so that a size query already refuses a time that does not parse.
BOOL PrivateKeyUsagePeriod_GetBufferSize(ASN1CTXT *ctxt, void *pvalue, DWORD *size, void **aux) {
    const auto &value = *static_cast<const ASN1T_PrivateKeyUsagePeriod *>(pvalue);
    auto *times = static_cast<FILETIME *>(rtMemHeapAllocZ(ctxt, 2 * sizeof(FILETIME)));
    if (times == nullptr) return Fail(__func__, NTE_NO_MEMORY, "ASN1MALLOC() failed");
    *size = sizeof(KvCERT_PRIVATEKEY_USAGE_PERIOD);
    if (value.m.notBeforePresent) {
        if (!Asn1cGeneralizedTimeToFileTime(value.notBefore, &times[0])) return FALSE;
        *size += sizeof(FILETIME);
    }
    if (value.m.notAfterPresent) {
        if (!Asn1cGeneralizedTimeToFileTime(value.notAfter, &times[1])) return FALSE;
        *size += sizeof(FILETIME);
    }
    *aux = times;
    return TRUE;
}

BOOL PrivateKeyUsagePeriod_FillBuffer(ASN1CTXT *, void *pvalue, BYTE *out, DWORD size, void *aux) {
    const auto &value = *static_cast<const ASN1T_PrivateKeyUsagePeriod *>(pvalue);
    const auto *times = static_cast<const FILETIME *>(aux);
    auto &info = *reinterpret_cast<KvCERT_PRIVATEKEY_USAGE_PERIOD *>(out);
    Cursor cursor{out, out + size};
    cursor.take(sizeof info);
    info = {};
    if (value.m.notBeforePresent) {
        info.pNotBefore = reinterpret_cast<FILETIME *>(cursor.take(sizeof(FILETIME)));
        *info.pNotBefore = times[0];
    }
    if (value.m.notAfterPresent) {
        info.pNotAfter = reinterpret_cast<FILETIME *>(cursor.take(sizeof(FILETIME)));
        *info.pNotAfter = times[1];
    }
    return CheckFilled(__func__, cursor);
}

// --- Certificate store ---

BOOL GostPrivateCertificateStore_FillAsn1cObject(ASN1CTXT *ctxt, const void *pvStructInfo, void *pvalue) {
    const auto &info = *static_cast<const CRYPT_SEQUENCE_OF_ANY *>(pvStructInfo);
    auto &value = *static_cast<ASN1T_GostPrivateCertificateStore *>(pvalue);
    rtDListInit(&value);
    if (info.cValue != 0 && info.rgValue == nullptr)
        return Fail(__func__, ERROR_INVALID_PARAMETER, "Malformed CRYPT_SEQUENCE_OF_ANY");
    for (DWORD i = 0; i < info.cValue; ++i) {
        const CRYPT_DER_BLOB &element = info.rgValue[i];
        // An element is one whole encoding: an empty one would vanish from the SET.
        if (element.cbData == 0 || element.pbData == nullptr)
            return Fail(__func__, ERROR_INVALID_PARAMETER, "Malformed CRYPT_SEQUENCE_OF_ANY");
        Asn1RTDListNode *node = rtDListNewNode(ctxt, sizeof(ASN1OpenType));
        if (node == nullptr) return Fail(__func__, NTE_NO_MEMORY, "ALLOC_ASN1ELEM() failed");
        *static_cast<ASN1OpenType *>(node->data) = {element.cbData, element.pbData};
        rtDListAppendNode(&value, node);
    }
    return TRUE;
}

BOOL GostPrivateCertificateStore_GetBufferSize(ASN1CTXT *, void *pvalue, DWORD *size, void **) {
    const auto &value = *static_cast<const ASN1T_GostPrivateCertificateStore *>(pvalue);
    uint64_t total = sizeof(CRYPT_SEQUENCE_OF_ANY) + uint64_t{sizeof(CRYPT_DER_BLOB)} * value.count;
    for (const Asn1RTDListNode *node = value.head; node != nullptr; node = node->next)
        total += static_cast<const ASN1OpenType *>(node->data)->numocts;
    return SizeOf(__func__, total, size);
}

BOOL GostPrivateCertificateStore_FillBuffer(ASN1CTXT *, void *pvalue, BYTE *out, DWORD size, void *) {
    const auto &value = *static_cast<const ASN1T_GostPrivateCertificateStore *>(pvalue);
    auto &info = *reinterpret_cast<CRYPT_SEQUENCE_OF_ANY *>(out);
    Cursor cursor{out, out + size};
    cursor.take(sizeof info);
    auto *elements = reinterpret_cast<CRYPT_DER_BLOB *>(cursor.take(uint64_t{sizeof(CRYPT_DER_BLOB)} * value.count));
    info = {value.count, value.count != 0 ? elements : nullptr};
    for (const Asn1RTDListNode *node = value.head; node != nullptr; node = node->next, ++elements) {
        const auto &element = *static_cast<const ASN1OpenType *>(node->data);
        cursor.blob(element.data, element.numocts, *elements);
    }
    return CheckFilled(__func__, cursor);
}

// --- Derive counter and time-validity control mode ---

BOOL PrivateKeyDeriveCounter_GetBufferSize(ASN1CTXT *, void *, DWORD *size, void **) {
    *size = sizeof(DWORD);
    return TRUE;
}

BOOL PrivateKeyDeriveCounter_FillBuffer(ASN1CTXT *, void *pvalue, BYTE *out, DWORD size, void *) {
    if (size != sizeof(DWORD)) return Fail(__func__, CRYPT_E_BAD_ENCODE, "Wrong buffer size");
    const DWORD counter = *static_cast<const ASN1T_UecSymmetricKeyDeriveCounter *>(pvalue);
    std::memcpy(out, &counter, sizeof counter);
    return TRUE;
}

BOOL PrivateKeyTimeValidityControlMode_GetBufferSize(ASN1CTXT *, void *, DWORD *size, void **) {
    *size = sizeof(KvPRIVATEKEY_TIME_VALIDITY_CONTROL_MODE);
    return TRUE;
}

BOOL PrivateKeyTimeValidityControlMode_FillBuffer(ASN1CTXT *, void *pvalue, BYTE *out, DWORD size, void *) {
    if (size != sizeof(KvPRIVATEKEY_TIME_VALIDITY_CONTROL_MODE))
        return Fail(__func__, CRYPT_E_BAD_ENCODE, "Wrong buffer size");
    const auto &bits = *static_cast<const ASN1T_PrivateKeyTimeValidityControlMode *>(pvalue);
    // A bit beyond the decoded length (rtTestBit answers -1) counts as clear.
    const KvPRIVATEKEY_TIME_VALIDITY_CONTROL_MODE mode{rtTestBit(bits.data, bits.numbits, 0) == 1,
                                                       rtTestBit(bits.data, bits.numbits, 1) == 1};
    std::memcpy(out, &mode, sizeof mode);
    return TRUE;
}

// --- Issuer sign tool ---

BOOL WideCharToUtf8String(ASN1CTXT *ctxt, LPCWSTR text, const char **out) {
    if (text == nullptr) return Fail(__func__, ERROR_INVALID_PARAMETER, "Malformed KvCERT_ISSUER_SIGN_TOOL");
    const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (size <= 0) {
        const DWORD code = GetLastError();
        return Fail(__func__, code, "WideCharToMultiByte failed (0x%x)", static_cast<unsigned>(code));
    }
    auto *utf8 = static_cast<char *>(rtMemHeapAlloc(ctxt, static_cast<size_t>(size)));
    if (utf8 == nullptr) return Fail(__func__, NTE_NO_MEMORY, "ASN1MALLOC() failed");
    if (WideCharToMultiByte(CP_UTF8, 0, text, -1, utf8, size, nullptr, nullptr) <= 0) {
        const DWORD code = GetLastError();
        return Fail(__func__, code, "WideCharToMultiByte failed (0x%x)", static_cast<unsigned>(code));
    }
    *out = utf8;
    return TRUE;
}

BOOL FmtUtf8Text(const char *text, LPWSTR out, int chars_with_nul) {
    if (MultiByteToWideChar(CP_UTF8, 0, text, -1, out, chars_with_nul) <= 0) {
        const DWORD code = GetLastError();
        return Fail(__func__, code, "MultiByteToWideChar failed (0x%x)", static_cast<unsigned>(code));
    }
    return TRUE;
}

BOOL IssuerSignTool_FillAsn1cObject(ASN1CTXT *ctxt, const void *pvStructInfo, void *pvalue) {
    const auto &info = *static_cast<const KvCERT_ISSUER_SIGN_TOOL *>(pvStructInfo);
    auto &value = *static_cast<ASN1T_IssuerSignTool *>(pvalue);
    return WideCharToUtf8String(ctxt, info.pwszSignTool, &value.signTool) &&
           WideCharToUtf8String(ctxt, info.pwszCATool, &value.cATool) &&
           WideCharToUtf8String(ctxt, info.pwszSignToolCert, &value.signToolCert) &&
           WideCharToUtf8String(ctxt, info.pwszCAToolCert, &value.cAToolCert);
}

BOOL IssuerSignToolLengths(const ASN1T_IssuerSignTool &value, int (&chars)[4]) {
    const char *texts[4] = {value.signTool, value.cATool, value.signToolCert, value.cAToolCert};
    for (int i = 0; i < 4; ++i) {
        chars[i] = rtUTF8Len(texts[i]);
        if (chars[i] < 0) return Fail("IssuerSignTool_GetBufferSize", CRYPT_E_ASN1_ERROR, "rtUTF8Len() failed");
    }
    return TRUE;
}

BOOL IssuerSignTool_GetBufferSize(ASN1CTXT *, void *pvalue, DWORD *size, void **) {
    int chars[4];
    if (!IssuerSignToolLengths(*static_cast<const ASN1T_IssuerSignTool *>(pvalue), chars)) return FALSE;
    uint64_t total = sizeof(KvCERT_ISSUER_SIGN_TOOL);
    for (int n : chars) total += (uint64_t(n) + 1) * sizeof(WCHAR);
    return SizeOf(__func__, total, size);
}

BOOL IssuerSignTool_FillBuffer(ASN1CTXT *, void *pvalue, BYTE *out, DWORD size, void *) {
    const auto &value = *static_cast<const ASN1T_IssuerSignTool *>(pvalue);
    int chars[4];
    if (!IssuerSignToolLengths(value, chars)) return FALSE;
    Cursor cursor{out, out + size};
    cursor.take(sizeof(KvCERT_ISSUER_SIGN_TOOL));
    LPWSTR strings[4];
    for (int i = 0; i < 4; ++i) strings[i] = reinterpret_cast<LPWSTR>(cursor.take((uint64_t(chars[i]) + 1) * 4));
    if (!CheckFilled(__func__, cursor)) return FALSE;
    const KvCERT_ISSUER_SIGN_TOOL info{strings[0], strings[1], strings[2], strings[3]};
    std::memcpy(out, &info, sizeof info);
    const char *texts[4] = {value.signTool, value.cATool, value.signToolCert, value.cAToolCert};
    for (int i = 0; i < 4; ++i)
        if (!FmtUtf8Text(texts[i], strings[i], chars[i] + 1)) return FALSE;
    return TRUE;
}

// --- ECC signature ---

int DecodeBigInteger(ASN1CTXT *ctxt, void *value, ASN1TagType tagging, int length) {
    return xd_bigint(ctxt, static_cast<const char **>(value), tagging, length);
}
int EncodeBigInteger(ASN1CTXT *ctxt, void *value, ASN1TagType tagging) {
    return xe_bigint(ctxt, *static_cast<const char **>(value), tagging);
}

// An unsigned little-endian integer as the runtime's integer text.
BOOL bigInteger_FillAsn1cObject(ASN1CTXT *ctxt, const CRYPT_UINT_BLOB &given, const char **text) {
    if (given.cbData == 0 || given.pbData == nullptr)
        return Fail(__func__, ERROR_INVALID_PARAMETER, "Malformed big integer");
    CRYPT_INTEGER_BLOB integer{given.cbData, given.pbData};
    // The encoder reads two's complement: a top bit set needs a zero byte in front to stay positive.
    if (given.pbData[given.cbData - 1] & 0x80) {
        auto *longer = static_cast<BYTE *>(rtMemHeapAlloc(ctxt, size_t{given.cbData} + 1));
        if (longer == nullptr) return Fail(__func__, NTE_NO_MEMORY, "ASN1MALLOC() failed");
        std::memcpy(longer, given.pbData, given.cbData);
        longer[given.cbData] = 0;
        integer = {given.cbData + 1, longer};
    }
    BYTE *der = nullptr;
    DWORD length = 0;
    if (!CryptEncodeObjectContextAlloc(ctxt, kEncoding, X509_MULTI_BYTE_INTEGER, &integer, &der, &length)) return FALSE;
    return Asn1cObjectDecode(ctxt, der, length, text, DecodeBigInteger);
}

// The little-endian bytes of an integer text without zero bytes at the most significant end (a zero keeps one).
BOOL bigInteger_GetBufferSize(ASN1CTXT *ctxt, const char *text, CRYPT_UINT_BLOB &out) {
    BYTE *der = nullptr;
    DWORD length = 0;
    if (!Asn1cObjectEncodeContextAlloc(ctxt, &text, EncodeBigInteger, &der, &length)) return FALSE;
    void *decoded = nullptr;
    if (!CryptDecodeObjectContextAlloc(ctxt, kEncoding, X509_MULTI_BYTE_INTEGER, der, length, 0, &decoded))
        return FALSE;
    out = *static_cast<const CRYPT_INTEGER_BLOB *>(decoded);
    while (out.cbData > 1 && out.pbData[out.cbData - 1] == 0) --out.cbData;
    return TRUE;
}

BOOL x509eccSignature_FillAsn1cObject(ASN1CTXT *ctxt, const void *pvStructInfo, void *pvalue) {
    const auto &info = *static_cast<const CERT_ECC_SIGNATURE *>(pvStructInfo);
    auto &value = *static_cast<ASN1T_ECDSA_Sig_Value *>(pvalue);
    return bigInteger_FillAsn1cObject(ctxt, info.r, &value.r) && bigInteger_FillAsn1cObject(ctxt, info.s, &value.s);
}

BOOL x509eccSignature_GetBufferSize(ASN1CTXT *ctxt, void *pvalue, DWORD *size, void **aux) {
    const auto &value = *static_cast<const ASN1T_ECDSA_Sig_Value *>(pvalue);
    auto *integers = static_cast<CRYPT_UINT_BLOB *>(rtMemHeapAllocZ(ctxt, 2 * sizeof(CRYPT_UINT_BLOB)));
    if (integers == nullptr) return Fail(__func__, NTE_NO_MEMORY, "ASN1MALLOC() failed");
    if (!bigInteger_GetBufferSize(ctxt, value.r, integers[0]) || !bigInteger_GetBufferSize(ctxt, value.s, integers[1]))
        return FALSE;
    *aux = integers;
    return SizeOf(__func__, sizeof(CERT_ECC_SIGNATURE) + uint64_t{integers[0].cbData} + integers[1].cbData, size);
}

BOOL x509eccSignature_FillBuffer(ASN1CTXT *, void *, BYTE *out, DWORD size, void *aux) {
    const auto *integers = static_cast<const CRYPT_UINT_BLOB *>(aux);
    auto &info = *reinterpret_cast<CERT_ECC_SIGNATURE *>(out);
    Cursor cursor{out, out + size};
    cursor.take(sizeof info);
    cursor.blob(integers[0].pbData, integers[0].cbData, info.r);
    cursor.blob(integers[1].pbData, integers[1].cbData, info.s);
    return CheckFilled(__func__, cursor);
}

}  // namespace
}  // namespace zt::capi

using namespace zt::capi;

extern "C" {

ZT_OID_ENCODE_FORMS(PrivateKeyUsagePeriod, PrivateKeyUsagePeriod, PrivateKeyUsagePeriod)
ZT_OID_DECODE_FORMS(PrivateKeyUsagePeriod, PrivateKeyUsagePeriod, PrivateKeyUsagePeriod)
ZT_OID_ENCODE_FORMS(GostPrivateCertificateStore, GostPrivateCertificateStore, GostPrivateCertificateStore)
ZT_OID_DECODE_FORMS(GostPrivateCertificateStore, GostPrivateCertificateStore, GostPrivateCertificateStore)
ZT_OID_DECODE_FORMS(PrivateKeyDeriveCounter, UecSymmetricKeyDeriveCounter, PrivateKeyDeriveCounter)
ZT_OID_DECODE_FORMS(GostPrivateKeyTimeValidityControlMode, PrivateKeyTimeValidityControlMode,
                    PrivateKeyTimeValidityControlMode)
ZT_OID_ENCODE_FORMS(IssuerSignTool, IssuerSignTool, IssuerSignTool)
ZT_OID_DECODE_FORMS(IssuerSignTool, IssuerSignTool, IssuerSignTool)

BOOL x509eccSignatureEncode(DWORD dwCertEncodingType, const void *pvStructInfo, BYTE *pbEncoded, DWORD *pcbEncoded) {
    return Guarded(__func__, FALSE, [&]() -> BOOL {
        ASN1T_ECDSA_Sig_Value value{};
        return ObjectEncodeEx(&value, ErasedEncoder<ASN1T_ECDSA_Sig_Value, asn1E_ECDSA_Sig_Value>,
                              x509eccSignature_FillAsn1cObject, dwCertEncodingType, X509_ECC_SIGNATURE, pvStructInfo, 0,
                              nullptr, pbEncoded, pcbEncoded);
    });
}

// The caller's flags are not used: the block is always the caller's.
BOOL x509eccSignatureDecode(DWORD dwCertEncodingType, const BYTE *pbEncoded, DWORD cbEncoded, void *pvStructInfo,
                            DWORD *pcbStructInfo) {
    return Guarded(__func__, FALSE, [&]() -> BOOL {
        ASN1T_ECDSA_Sig_Value value{};
        return ObjectDecodeEx(&value, ErasedDecoder<ASN1T_ECDSA_Sig_Value, asn1D_ECDSA_Sig_Value>,
                              x509eccSignature_GetBufferSize, x509eccSignature_FillBuffer, dwCertEncodingType,
                              X509_ECC_SIGNATURE, pbEncoded, cbEncoded, 0, nullptr, pvStructInfo, pcbStructInfo);
    });
}

}  // extern "C"
