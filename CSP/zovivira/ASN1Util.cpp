// Helpers between the generated ASN.1 values and the layer's own types.
#include "zovivira/ASN1Util.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <new>
#include <vector>

#include <asn1data/cms.h>
#include <asn1rt/scoped_context.h>
#include <support/codepage.h>
#include <support/lasterror.h>

#include "korvel.h"
#include "zovivira/ASN1Traits.h"
#include "zovivira/capi.h"
#include "zovivira/exceptions.h"

ASN1OBJID asn1data::id_Korvel_algorithms = ::id_Korvel;

namespace {

const char kWhiteSpace[] = " \t\n\r";
const char kBadInteger[] = "decode integer failed";
const char kOutOfMemory[] = "out of memory";

void *HeapAlloc(ASN1CTXT *ctxt, size_t size, bool zeroed) {
    void *block = zeroed ? rtMemHeapAllocZ(ctxt, size) : rtMemHeapAlloc(ctxt, size);
    if (block == nullptr) throw CAException(kOutOfMemory, __FILE__, __LINE__);
    return block;
}

bool IsWhiteSpace(char c) { return c != '\0' && std::strchr(kWhiteSpace, c) != nullptr; }

}  // namespace

std::string Asn1RuntimeErrorText(const ASN1CTXT &ctxt) {
    return "ASN.1 runtime error " + std::to_string(ctxt.errInfo.status);
}

void str1cpy(char *dst, const ASN1OBJID &oid, unsigned long size, const char *message) {
    if (rtOidToStr(oid.numids, oid.subid, dst, size) == nullptr) throw Asn1DecodeException(message, __FILE__, __LINE__);
}

int str2oid(const char *text, ASN1OBJID *oid) {
    if (text == nullptr) return 1;
    ASN1OBJID result;
    result.numids = 0;
    const char *cursor = text;
    for (;;) {
        // The value holds 128 arcs; a longer text cannot be represented.
        if (result.numids == ASN_K_MAXSUBIDS) return 1;
        char *end = nullptr;
        errno = 0;
        const unsigned long arc = std::strtoul(cursor, &end, 0);
        if (end == cursor || errno == ERANGE || arc > UINT32_MAX) return 1;
        result.subid[result.numids++] = static_cast<ASN1UINT>(arc);
        cursor = end;
        while (IsWhiteSpace(*cursor)) ++cursor;
        if (*cursor == '\0') break;
        if (*cursor != '.') return 1;
        ++cursor;
    }
    rtSetOID(oid, &result);
    return 0;
}

ASN1OBJID str2oid(const char *text) {
    ASN1OBJID oid;
    if (str2oid(text, &oid) != 0) throw CAException("Can't convert str to oid.", __FILE__, __LINE__);
    return oid;
}

int oid2str(std::string &out, const ASN1OBJID *oid) {
    char buffer[512];
    if (oid == nullptr || rtOidToStr(oid->numids, oid->subid, buffer, sizeof buffer) == nullptr) return 0;
    out = buffer;
    return 1;
}

asn1data::ASN1T_AlgorithmIdentifier *ASN1T_AlgorithmIdentifier_set(ASN1CTXT *ctxt, const char *oid,
                                                                   const unsigned char *params, unsigned len) {
    auto *value = static_cast<asn1data::ASN1T_AlgorithmIdentifier *>(
        HeapAlloc(ctxt, sizeof(asn1data::ASN1T_AlgorithmIdentifier), true));
    asn1data::ASN1T_AlgorithmIdentifier local;
    if (str2oid(oid, &local.algorithm) != 0) throw Asn1DecodeException("str2oid failed", __FILE__, __LINE__);
    if (len > 0) {
        auto *copy = static_cast<ASN1OCTET *>(HeapAlloc(ctxt, len, false));
        std::memcpy(copy, params, len);
        local.m.parametersPresent = 1;
        local.parameters.numocts = len;
        local.parameters.data = copy;
        // Known algorithms get their parameters in typed form, which also proves them well formed.
        if (asn1data::asn1DTC_AlgorithmIdentifier(ctxt, &local) < 0)
            throw Asn1DecodeException("decode algorithm parameters failed", __FILE__, __LINE__);
    }
    asn1data::asn1Copy_AlgorithmIdentifier(ctxt, &local, value);
    return value;
}

asn1data::ASN1T_AlgorithmIdentifier *ASN1T_AlgorithmIdentifier_set(ASN1CTXT *ctxt, const char *oid,
                                                                   const CACMPT_BLOB *params) {
    if (params == nullptr) return ASN1T_AlgorithmIdentifier_set(ctxt, oid, nullptr, 0);
    return ASN1T_AlgorithmIdentifier_set(ctxt, oid, params->data, params->length);
}

asn1data::ASN1T_AlgorithmIdentifier *ASN1T_AlgorithmIdentifier_set(ASN1CTXT *ctxt, unsigned long long hProv,
                                                                   unsigned keySpec) {
    constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
    const auto provider = static_cast<HCRYPTPROV>(hProv);
    DWORD size = 0;
    if (!CryptExportPublicKeyInfo(provider, keySpec, kEncoding, nullptr, &size))
        throw CryptException(GetLastError(), __FILE__, __LINE__);
    std::vector<BYTE> block;
    try {
        block.resize(size);
    } catch (const std::bad_alloc &) {
        throw CAException("out of memory", __FILE__, __LINE__);
    }
    auto *info = reinterpret_cast<CERT_PUBLIC_KEY_INFO *>(block.data());
    if (!CryptExportPublicKeyInfo(provider, keySpec, kEncoding, info, &size))
        throw CryptException(GetLastError(), __FILE__, __LINE__);
    const CRYPT_OID_INFO *signature = KvCryptGetDefaultSignatureOIDInfo(info->Algorithm.pszObjId);
    if (signature == nullptr || signature->pszOID == nullptr)
        throw CryptException(static_cast<DWORD>(NTE_BAD_ALGID), __FILE__, __LINE__);
    return ASN1T_AlgorithmIdentifier_set(ctxt, signature->pszOID, nullptr, 0);
}

void ASN1T_AlgorithmIdentifier_get(CACMPT_AlgorithmIdentifier &out, const asn1data::ASN1T_AlgorithmIdentifier &in) {
    if (rtOidToStr(in.algorithm.numids, in.algorithm.subid, out.algorithm, sizeof out.algorithm - 1) == nullptr)
        throw CAException("oid to str failed.", __FILE__, __LINE__);
    if (!in.m.parametersPresent) {
        out.parameters.length = 0;
    } else if (in.parameters.numocts == 0) {
        // A value copied for a known algorithm keeps only the typed parameters (none for a NULL):
        // encode them again. Other algorithms have nothing to encode and give the empty blob.
        asn1data::ASN1T_AlgorithmIdentifier typed;
        typed.m = in.m;
        typed.algorithm = in.algorithm;
        static_cast<Asn1TObject &>(typed.parameters) = in.parameters;
        ASN1ScopedContext ctxt;
        if (!ctxt.ready()) throw CAException(kOutOfMemory, __FILE__, __LINE__);
        if (asn1data::asn1ETC_AlgorithmIdentifier(ctxt.get(), &typed) <= 0) typed.parameters.numocts = 0;
        out.parameters.assign(typed.parameters.data, typed.parameters.numocts);
    } else {
        out.parameters.assign(in.parameters.data, in.parameters.numocts);
    }
}

std::string SmallBitStringToString(const unsigned *values, const char **names, unsigned long count, unsigned bits) {
    return SmallBitStringToBasicString(values, names, count, bits);
}

unsigned SmallBitStringFromString(const unsigned *values, const char **names, unsigned long count, const char *text,
                                  const char *noneText) {
    if (text == nullptr) return 0;
    const std::string stripped = strip_white_space(text);
    if (stripped.empty() || (noneText != nullptr && stripped == noneText)) return 0;
    unsigned bits = 0;
    size_t start = 0;
    for (;;) {
        const size_t bar = stripped.find('|', start);
        const std::string piece = strip_white_space(stripped.substr(start, bar - start));
        unsigned long i = 0;
        while (i < count && piece != names[i]) ++i;
        bits |= i < count ? values[i] : static_cast<unsigned>(std::strtoul(piece.c_str(), nullptr, 0));
        if (bar == std::string::npos) break;
        start = bar + 1;
    }
    return bits;
}

std::string strip_white_space(const std::string &text) {
    const size_t first = text.find_first_not_of(kWhiteSpace);
    if (first == std::string::npos) return std::string();
    const size_t last = text.find_last_not_of(kWhiteSpace);
    return text.substr(first, last - first + 1);
}

std::string tostring(const wchar_t *text) {
    if (text == nullptr || *text == L'\0') return std::string();
    const size_t length = std::wcslen(text);
    std::vector<char> buffer(length + 1);
    if (WideCharToMultiByte(CP_ACP, 0, text, -1, buffer.data(), static_cast<int>(buffer.size()), nullptr, nullptr) == 0)
        throw CAException("Can't convert wide text.", __FILE__, __LINE__);
    return std::string(buffer.data());
}

std::wstring towstring(const char *text) {
    if (text == nullptr || *text == '\0') return std::wstring();
    const int size = MultiByteToWideChar(CP_ACP, 0, text, -1, nullptr, 0);
    std::vector<wchar_t> buffer(size > 0 ? size : 1);
    if (size == 0 || MultiByteToWideChar(CP_ACP, 0, text, -1, buffer.data(), size) == 0)
        throw CAException("Can't convert narrow text.", __FILE__, __LINE__);
    return std::wstring(buffer.data());
}

std::wstring towstring(int number) { return towstring(std::to_string(number).c_str()); }

unsigned char hextodgt(char digit) {
    if (digit >= '0' && digit <= '9') return static_cast<unsigned char>(digit - '0');
    if (digit >= 'a' && digit <= 'f') return static_cast<unsigned char>(digit - 'a' + 10);
    if (digit >= 'A' && digit <= 'F') return static_cast<unsigned char>(digit - 'A' + 10);
    throw Asn1DecodeException(kBadInteger, __FILE__, __LINE__);
}

void ASN1T_BigInt_get(const char *text, unsigned char *buf, int n) {
    if (n > 0) std::memset(buf, 0, static_cast<size_t>(n));
    const size_t length = std::strlen(text);
    if (length == 0) return;
    if (length < 3 || text[0] != '0' || text[1] != 'x') throw Asn1DecodeException(kBadInteger, __FILE__, __LINE__);
    const char *digits = text + 2;
    size_t count = length - 2;
    // An odd number of digits is the form with a leading "0" that keeps the value non-negative.
    if (count % 2 == 1) {
        if (digits[0] != '0') throw Asn1DecodeException(kBadInteger, __FILE__, __LINE__);
        ++digits;
        --count;
    }
    for (int out = n - 1; count >= 2 && out >= 0; count -= 2, --out)
        buf[out] = static_cast<unsigned char>(hextodgt(digits[count - 2]) << 4 | hextodgt(digits[count - 1]));
}

void ASN1T_BigInt_set(char *out, const unsigned char *bytes, int n) {
    static const char kDigits[] = "0123456789abcdef";
    *out++ = '0';
    *out++ = 'x';
    if (bytes == nullptr || n <= 0) {
        *out++ = '0';
    } else {
        if (bytes[0] >= 0x80) *out++ = '0';
        for (int i = 0; i < n; ++i) {
            *out++ = kDigits[bytes[i] >> 4];
            *out++ = kDigits[bytes[i] & 0x0F];
        }
    }
    *out = '\0';
}

void ASN1T_BigInt_inc(unsigned char *bytes, int n, int skip) {
    if (n <= 0) return;
    const int first = skip > 0 ? skip : 0;
    for (int i = n - 1;; --i) {
        if (bytes[i] != 0xFF) {
            ++bytes[i];
            return;
        }
        bytes[i] = 0x00;
        // The carry stops at the first byte it may reach; past it, it is dropped.
        if (i <= first) return;
    }
}

CACMPT_BigInteger StringToBigInteger(const std::string &text) {
    const size_t size = text.size() >= 4 ? (text.size() - 2) / 2 : 1;
    std::vector<unsigned char> bytes(size);
    ASN1T_BigInt_get(text.c_str(), bytes.data(), static_cast<int>(size));
    return CACMPT_BigInteger(bytes.data(), static_cast<unsigned>(size));
}

std::string BigIntegerToString(const CACMPT_BigInteger &value) {
    std::vector<char> text(2 * static_cast<size_t>(value.length) + 4);
    ASN1T_BigInt_set(text.data(), value.data, static_cast<int>(value.length));
    return std::string(text.data());
}

CACMPT_BigInteger ASN1StringToBigInteger(const char *text) { return StringToBigInteger(text); }

char *BigIntegerToASN1String(ASN1CTXT *ctxt, const CACMPT_BigInteger &value) {
    const std::string text = BigIntegerToString(value);
    auto *copy = static_cast<char *>(HeapAlloc(ctxt, text.size() + 1, false));
    std::memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}

void fillIssuerAndSerialNumber(ASN1CTXT *ctxt, asn1data::ASN1T_IssuerAndSerialNumber **out,
                               const CERT_NAME_BLOB &issuer, const CRYPT_INTEGER_BLOB &serial) {
    // Handed out at once, so that what is built before a failure goes with the caller's context.
    auto *value = new (HeapAlloc(ctxt, sizeof(asn1data::ASN1T_IssuerAndSerialNumber), true))
        asn1data::ASN1T_IssuerAndSerialNumber();
    *out = value;

    // The encoder turns the little-endian serial into a DER INTEGER without redundant sign bytes.
    constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
    DWORD size = 0;
    if (!CryptEncodeObject(kEncoding, X509_MULTI_BYTE_INTEGER, &serial, nullptr, &size)) ZT_THROW_CRYPT(GetLastError());
    std::vector<BYTE> integer(size);
    if (!CryptEncodeObject(kEncoding, X509_MULTI_BYTE_INTEGER, &serial, integer.data(), &size))
        ZT_THROW_CRYPT(GetLastError());
    {
        ASN1BERDecodeBuffer buffer(integer.data(), size);
        const char *text = nullptr;
        asn1data::ASN1C_CertificateSerialNumber control(buffer, text);
        if (control.Decode() != 0) throw Asn1Exception(Asn1RuntimeErrorText(*buffer.getCtxtPtr()), __FILE__, __LINE__);
        if (rtCopyCharStr(ctxt, text, &value->serialNumber) != 0)
            throw Asn1Exception(Asn1RuntimeErrorText(*ctxt), __FILE__, __LINE__);
    }

    ASN1BERDecodeBuffer buffer(issuer.pbData, issuer.cbData);
    asn1data::ASN1T_Name name;
    asn1data::ASN1C_Name control(buffer, name);
    if (issuer.pbData == nullptr || control.Decode() != 0)
        throw Asn1Exception(Asn1RuntimeErrorText(*buffer.getCtxtPtr()), __FILE__, __LINE__);
    asn1data::asn1Copy_Name(ctxt, &name, &value->issuer);
}

void ASN1SignatureToBlob(CACMPT_BLOB &out, const ASN1TDynBitStr &sig, bool reverse) {
    if (sig.numbits > UINT32_MAX - 7) throw Asn1DecodeException("signature too long", __FILE__, __LINE__);
    const unsigned length = (sig.numbits + 7) / 8;
    std::vector<unsigned char> bytes(length);
    for (unsigned j = 0; j < length; ++j) bytes[reverse ? length - 1 - j : j] = sig.data[j];
    out.assign(bytes.data(), length);
}

CACMPT_BLOB toOctetString(const CACMPT_BLOB &bytes) {
    ASN1ScopedContext ctxt;
    if (!ctxt.ready()) throw CAException(kOutOfMemory, __FILE__, __LINE__);
    if (xe_setp(ctxt.get(), nullptr, 0) != 0)
        throw Asn1Exception(Asn1RuntimeErrorText(*ctxt.get()), __FILE__, __LINE__);
    const int length = xe_octstr(ctxt.get(), bytes.data, bytes.length, ASN1EXPL);
    if (length < 0) throw Asn1Exception(Asn1RuntimeErrorText(*ctxt.get()), __FILE__, __LINE__);
    return CACMPT_BLOB(xe_getp(ctxt.get()), static_cast<unsigned>(length));
}

CACMPT_BLOB fromOctetString(const unsigned char *der, unsigned long n) {
    ASN1ScopedContext ctxt;
    if (!ctxt.ready()) throw CAException(kOutOfMemory, __FILE__, __LINE__);
    if (xd_setp(ctxt.get(), der, n) != 0) throw Asn1Exception(Asn1RuntimeErrorText(*ctxt.get()), __FILE__, __LINE__);
    // The contents cannot be longer than the encoding that holds them.
    const ASN1UINT room = n > UINT32_MAX ? UINT32_MAX : static_cast<ASN1UINT>(n);
    std::vector<unsigned char> buffer(room > 0 ? room : 1);
    ASN1UINT count = room;
    if (xd_octstr_s(ctxt.get(), buffer.data(), &count, ASN1EXPL, 0) != 0)
        throw Asn1Exception(Asn1RuntimeErrorText(*ctxt.get()), __FILE__, __LINE__);
    return CACMPT_BLOB(buffer.data(), count);
}
