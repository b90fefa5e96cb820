// What a file or blob holds, found by trying readers in a fixed order (the first that accepts the bytes
// decides), and the CRL distribution-point URLs of a certificate as one packed array.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <memory>
#include <vector>

#include <support/codepage.h>
#include <support/lasterror.h>
#include <winapi/errors.h>

#include "fail.h"
#include "trace.h"
#include "zovivira/capi.h"
#include "zovivira/exceptions.h"
#include "zovivira/upper_layer.h"

namespace zt::capi {
namespace {

constexpr DWORD kBothEncodings = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
constexpr char kCrlDistributionPoints[] = "2.5.29.31";

struct FreeDeleter {
    void operator()(void *memory) const { std::free(memory); }
};
using Malloced = std::unique_ptr<BYTE, FreeDeleter>;

// Decodes into a buffer from malloc (size query first), always with both encodings; the caller frees it.
BOOL DecodeObjectToNewBuffer(LPCSTR type, const BYTE *data, DWORD length, DWORD flags, Malloced *out, DWORD *size) {
    *size = 0;
    if (!CryptDecodeObject(kBothEncodings, type, data, length, flags, nullptr, size)) return FALSE;
    Malloced buffer(static_cast<BYTE *>(std::malloc(*size == 0 ? 1 : *size)));
    if (!buffer) return Fail(ERROR_NOT_ENOUGH_MEMORY);
    if (!CryptDecodeObject(kBothEncodings, type, data, length, flags, buffer.get(), size)) return FALSE;
    *out = std::move(buffer);
    return TRUE;
}

// Hands a store out, or closes it when the caller wants none.
void HandOutStore(HCERTSTORE store, HCERTSTORE *out) {
    if (out != nullptr)
        *out = store;
    else
        CertCloseStore(store, 0);
}

BOOL OpenObjectAsPkcs7(DWORD length, const BYTE *data, DWORD expectedType, HCRYPTMSG *msgOut, HCERTSTORE *storeOut) {
    const UpperLayerTable upper = UpperLayer();
    HCRYPTMSG message = DecodeWholeMessage(upper, data, length);
    if (message == nullptr) return FALSE;
    DWORD type = 0, typeSize = sizeof type;
    bool opened = upper.CryptMsgGetParam(message, CMSG_TYPE_PARAM, 0, &type, &typeSize);
    if (opened && type != expectedType) opened = Fail(CRYPT_E_INVALID_MSG_TYPE);
    HCERTSTORE store = nullptr;
    if (opened && storeOut != nullptr) {
        store = CertOpenStore(CERT_STORE_PROV_MSG, kBothEncodings, 0, 0, message);
        opened = store != nullptr;
    }
    if (!opened) {
        const DWORD code = GetLastError();
        upper.CryptMsgClose(message);
        return Fail(code);
    }
    if (storeOut != nullptr) *storeOut = store;
    if (msgOut != nullptr)
        *msgOut = message;
    else
        upper.CryptMsgClose(message);
    return TRUE;
}

// Rows 7 to 10 of the readers, over one memory store.
BOOL AddToMemoryStore(HCERTSTORE store, DWORD flag, const BYTE *data, DWORD length, const void **context) {
    switch (flag) {
    case CERT_QUERY_CONTENT_FLAG_CERT:
        return CertAddEncodedCertificateToStore(store, kBothEncodings, data, length, CERT_STORE_ADD_ALWAYS,
                                                reinterpret_cast<PCCERT_CONTEXT *>(context));
    case CERT_QUERY_CONTENT_FLAG_CRL:
        return CertAddEncodedCRLToStore(store, kBothEncodings, data, length, CERT_STORE_ADD_ALWAYS,
                                        reinterpret_cast<PCCRL_CONTEXT *>(context));
    case CERT_QUERY_CONTENT_FLAG_SERIALIZED_CERT:
        return CertAddSerializedElementToStore(store, data, length, CERT_STORE_ADD_ALWAYS, 0,
                                               CERT_STORE_CERTIFICATE_CONTEXT_FLAG, nullptr, context);
    default:
        return CertAddSerializedElementToStore(store, data, length, CERT_STORE_ADD_ALWAYS, 0,
                                               CERT_STORE_CRL_CONTEXT_FLAG, nullptr, context);
    }
}

BOOL CryptQueryBinaryBlob(DWORD length, const BYTE *data, DWORD expected, DWORD *encoding, DWORD *content,
                          HCERTSTORE *storeOut, HCRYPTMSG *msgOut, const void **contextOut) {
    if (encoding == nullptr || content == nullptr) return Fail(ERROR_INTERNAL_ERROR);
    if (expected & CERT_QUERY_CONTENT_FLAG_SERIALIZED_STORE) {
        CRYPT_DATA_BLOB blob{length, const_cast<BYTE *>(data)};
        if (HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SERIALIZED, 0, 0, 0, &blob)) {
            HandOutStore(store, storeOut);
            *encoding = kBothEncodings;
            *content = CERT_QUERY_CONTENT_SERIALIZED_STORE;
            return TRUE;
        }
    }
    for (const auto &[flag, kind] :
         {std::pair{CERT_QUERY_CONTENT_FLAG_PFX, CERT_QUERY_CONTENT_PFX},
          std::pair{CERT_QUERY_CONTENT_FLAG_PFX_AND_LOAD, CERT_QUERY_CONTENT_PFX_AND_LOAD}}) {
        if ((expected & flag) == 0) continue;
        const auto import = UpperLayer().PFXImportCertStore;
        if (import == nullptr) {
            SetLastError(ERROR_NOT_SUPPORTED);
            continue;
        }
        CRYPT_DATA_BLOB blob{length, const_cast<BYTE *>(data)};
        if (HCERTSTORE store = import(&blob, nullptr, PKCS12_NO_PERSIST_KEY)) {
            HandOutStore(store, kind == CERT_QUERY_CONTENT_PFX_AND_LOAD ? storeOut : nullptr);
            *encoding = X509_ASN_ENCODING;
            *content = kind;
            return TRUE;
        }
    }
    if ((expected & CERT_QUERY_CONTENT_FLAG_PKCS7_SIGNED) &&
        OpenObjectAsPkcs7(length, data, CMSG_SIGNED, msgOut, storeOut)) {
        *encoding = kBothEncodings;
        *content = CERT_QUERY_CONTENT_PKCS7_SIGNED;
        return TRUE;
    }
    if ((expected & CERT_QUERY_CONTENT_FLAG_PKCS7_UNSIGNED) &&
        OpenObjectAsPkcs7(length, data, CMSG_HASHED, msgOut, nullptr)) {
        *encoding = kBothEncodings;
        *content = CERT_QUERY_CONTENT_PKCS7_UNSIGNED;
        return TRUE;
    }
    if (expected & CERT_QUERY_CONTENT_FLAG_PKCS10) {
        Malloced certificate, request;
        DWORD size = 0;
        if (DecodeObjectToNewBuffer(X509_CERT, data, length, CRYPT_DECODE_NOCOPY_FLAG, &certificate, &size)) {
            const auto *signedContent = reinterpret_cast<const CERT_SIGNED_CONTENT_INFO *>(certificate.get());
            if (DecodeObjectToNewBuffer(X509_CERT_REQUEST_TO_BE_SIGNED, signedContent->ToBeSigned.pbData,
                                        signedContent->ToBeSigned.cbData, 3, &request, &size)) {
                *encoding = X509_ASN_ENCODING;
                *content = CERT_QUERY_CONTENT_PKCS10;
                return TRUE;
            }
        }
    }
    constexpr DWORD kStoreRows[][2] = {
        {CERT_QUERY_CONTENT_FLAG_CERT, CERT_QUERY_CONTENT_CERT},
        {CERT_QUERY_CONTENT_FLAG_CRL, CERT_QUERY_CONTENT_CRL},
        {CERT_QUERY_CONTENT_FLAG_SERIALIZED_CERT, CERT_QUERY_CONTENT_SERIALIZED_CERT},
        {CERT_QUERY_CONTENT_FLAG_SERIALIZED_CRL, CERT_QUERY_CONTENT_SERIALIZED_CRL},
    };
    DWORD storeFlags = 0;
    for (const auto &row : kStoreRows) storeFlags |= row[0];
    if ((expected & storeFlags) == 0) return FALSE;
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    if (store == nullptr) return FALSE;
    for (const auto &row : kStoreRows) {
        if ((expected & row[0]) == 0 || !AddToMemoryStore(store, row[0], data, length, contextOut)) continue;
        HandOutStore(store, storeOut);
        *encoding = X509_ASN_ENCODING;
        *content = row[1];
        return TRUE;
    }
    const DWORD code = GetLastError();
    CertCloseStore(store, 0);
    return Fail(code);
}

// The whole file in memory: E_FAIL when it cannot be read or is empty.
BOOL ReadObjectFile(LPCWSTR path, std::vector<BYTE> *bytes) {
    const int size = WideCharToMultiByte(CP_UTF8, 0, path, -1, nullptr, 0, nullptr, nullptr);
    if (size <= 0) return Fail(static_cast<DWORD>(E_FAIL));
    std::vector<char> narrow(static_cast<size_t>(size));
    if (WideCharToMultiByte(CP_UTF8, 0, path, -1, narrow.data(), size, nullptr, nullptr) == 0)
        return Fail(static_cast<DWORD>(E_FAIL));
    std::unique_ptr<FILE, int (*)(FILE *)> file(std::fopen(narrow.data(), "rb"), std::fclose);
    if (!file || std::fseek(file.get(), 0, SEEK_END) != 0) return Fail(static_cast<DWORD>(E_FAIL));
    const long length = std::ftell(file.get());
    if (length < 1 || length > static_cast<long>(UINT32_MAX) || std::fseek(file.get(), 0, SEEK_SET) != 0)
        return Fail(static_cast<DWORD>(E_FAIL));
    try {
        bytes->resize(static_cast<size_t>(length));
    } catch (const std::bad_alloc &) {
        return Fail(ERROR_NOT_ENOUGH_MEMORY);
    }
    if (std::fread(bytes->data(), 1, bytes->size(), file.get()) != bytes->size())
        return Fail(static_cast<DWORD>(E_FAIL));
    return TRUE;
}

// Base64 text (narrow, else wide) decoded with the size query, then queried as binary.
template <class Char, class Convert>
BOOL QueryBase64(const Char *text, DWORD characters, Convert convert, DWORD expected, DWORD *encoding, DWORD *content,
                 HCERTSTORE *store, HCRYPTMSG *msg, const void **context) {
    DWORD size = 0;
    if (!convert(text, characters, CRYPT_STRING_BASE64_ANY, nullptr, &size, nullptr, nullptr)) return FALSE;
    Malloced binary(static_cast<BYTE *>(std::malloc(size == 0 ? 1 : size)));
    if (!binary) return Fail(ERROR_NOT_ENOUGH_MEMORY);
    if (!convert(text, characters, CRYPT_STRING_BASE64_ANY, binary.get(), &size, nullptr, nullptr)) return FALSE;
    return CryptQueryBinaryBlob(size, binary.get(), expected, encoding, content, store, msg, context);
}

BOOL QueryObject(DWORD objectType, const void *object, DWORD expectedContent, DWORD expectedFormat, DWORD flags,
                 DWORD *encodingOut, DWORD *contentOut, DWORD *formatOut, HCERTSTORE *storeOut, HCRYPTMSG *msgOut,
                 const void **contextOut) {
    if (object == nullptr || flags != 0) return Fail(static_cast<DWORD>(E_INVALIDARG));
    if (storeOut != nullptr) *storeOut = nullptr;
    if (msgOut != nullptr) *msgOut = nullptr;
    if (contextOut != nullptr) *contextOut = nullptr;
    std::vector<BYTE> fromFile;
    const BYTE *data = nullptr;
    DWORD length = 0;
    if (objectType == CERT_QUERY_OBJECT_FILE) {
        if (!ReadObjectFile(static_cast<LPCWSTR>(object), &fromFile)) return FALSE;
        data = fromFile.data();
        length = static_cast<DWORD>(fromFile.size());
    } else if (objectType == CERT_QUERY_OBJECT_BLOB) {
        const auto *blob = static_cast<const CRYPT_DATA_BLOB *>(object);
        if (blob->cbData == 0 || blob->pbData == nullptr) return Fail(static_cast<DWORD>(E_INVALIDARG));
        data = blob->pbData;
        length = blob->cbData;
    } else {
        return Fail(static_cast<DWORD>(E_INVALIDARG));
    }
    DWORD encoding = 0, content = 0, format = 0;
    if ((expectedFormat & CERT_QUERY_FORMAT_FLAG_BINARY) &&
        CryptQueryBinaryBlob(length, data, expectedContent, &encoding, &content, storeOut, msgOut, contextOut)) {
        format = CERT_QUERY_FORMAT_BINARY;
    } else if (expectedFormat & CERT_QUERY_FORMAT_FLAG_BASE64_ENCODED) {
        if (QueryBase64(reinterpret_cast<const char *>(data), length, CryptStringToBinaryA, expectedContent, &encoding,
                        &content, storeOut, msgOut, contextOut) ||
            (length >= sizeof(WCHAR) &&
             QueryBase64(reinterpret_cast<const WCHAR *>(data), length / sizeof(WCHAR), CryptStringToBinaryW,
                         expectedContent, &encoding, &content, storeOut, msgOut, contextOut)))
            format = CERT_QUERY_FORMAT_BASE64_ENCODED;
    }
    if (format == 0) return FALSE;
    if (encodingOut != nullptr) *encodingOut = encoding;
    if (contentOut != nullptr) *contentOut = content;
    if (formatOut != nullptr) *formatOut = format;
    return TRUE;
}

// The wide strings of the alternative-name entries that carry one; other entries have no URL to give.
const WCHAR *UrlText(const CERT_ALT_NAME_ENTRY &entry) {
    switch (entry.dwAltNameChoice) {
    case CERT_ALT_NAME_RFC822_NAME:
    case CERT_ALT_NAME_DNS_NAME:
    case CERT_ALT_NAME_URL:
        return entry.pwszURL;
    default:
        return nullptr;
    }
}

BOOL GetObjectUrl(LPCSTR urlOid, const void *para, CRYPT_URL_ARRAY *array, DWORD *arraySize) {
    if (urlOid != URL_OID_CERTIFICATE_CRL_DIST_POINT || para == nullptr || arraySize == nullptr)
        return Fail(ERROR_INVALID_PARAMETER);
    const auto *certificate = static_cast<PCCERT_CONTEXT>(para);
    const CERT_INFO *info = certificate->pCertInfo;
    const CERT_EXTENSION *extension = nullptr;
    for (DWORD i = 0; i < info->cExtension && extension == nullptr; ++i)
        if (std::strcmp(info->rgExtension[i].pszObjId, kCrlDistributionPoints) == 0) extension = &info->rgExtension[i];
    if (extension == nullptr) return Fail(ERROR_NOT_FOUND);
    Malloced decoded;
    DWORD decodedSize = 0;
    if (!DecodeObjectToNewBuffer(kCrlDistributionPoints, extension->Value.pbData, extension->Value.cbData, 0, &decoded,
                                 &decodedSize))
        return FALSE;
    const auto *points = reinterpret_cast<const CRL_DIST_POINTS_INFO *>(decoded.get());
    std::vector<const WCHAR *> urls;
    size_t size = sizeof(CRYPT_URL_ARRAY);
    for (DWORD i = 0; i < points->cDistPoint; ++i) {
        const CRL_DIST_POINT_NAME &name = points->rgDistPoint[i].DistPointName;
        if (name.dwDistPointNameChoice != CRL_DIST_POINT_FULL_NAME) continue;
        for (DWORD j = 0; j < name.FullName.cAltEntry; ++j)
            if (const WCHAR *url = UrlText(name.FullName.rgAltEntry[j])) {
                urls.push_back(url);
                size += sizeof(LPWSTR) + (std::wcslen(url) + 1) * sizeof(WCHAR);
            }
    }
    if (size > UINT32_MAX) return Fail(ERROR_NOT_ENOUGH_MEMORY);
    if (array == nullptr) {
        *arraySize = static_cast<DWORD>(size);
        return TRUE;
    }
    if (*arraySize < size) return Fail(ERROR_MORE_DATA);
    std::memset(array, 0, *arraySize);
    auto *pointers = reinterpret_cast<LPWSTR *>(array + 1);
    auto *text = reinterpret_cast<WCHAR *>(pointers + urls.size());
    array->cUrl = static_cast<DWORD>(urls.size());
    array->rgwszUrl = pointers;
    for (size_t i = 0; i < urls.size(); ++i) {
        pointers[i] = text;
        const size_t characters = std::wcslen(urls[i]) + 1;
        std::memcpy(text, urls[i], characters * sizeof(WCHAR));
        text += characters;
    }
    *arraySize = static_cast<DWORD>(size);
    return TRUE;
}

}  // namespace
}  // namespace zt::capi

extern "C" {

BOOL CryptQueryObject(DWORD dwObjectType, const void *pvObject, DWORD dwExpectedContentTypeFlags,
                      DWORD dwExpectedFormatTypeFlags, DWORD dwFlags, DWORD *pdwMsgAndCertEncodingType,
                      DWORD *pdwContentType, DWORD *pdwFormatType, HCERTSTORE *phCertStore, HCRYPTMSG *phMsg,
                      const void **ppvContext) {
    return zt::capi::Guarded(__func__, FALSE, [&, function = __func__]() -> BOOL {
        const BOOL done = zt::capi::QueryObject(dwObjectType, pvObject, dwExpectedContentTypeFlags,
                                                dwExpectedFormatTypeFlags, dwFlags, pdwMsgAndCertEncodingType,
                                                pdwContentType, pdwFormatType, phCertStore, phMsg, ppvContext);
        if (!done) zt::capi::TraceFailed(function);
        return done;
    });
}

BOOL CryptGetObjectUrl(LPCSTR pszUrlOid, LPVOID pvPara, DWORD /*dwFlags*/, PCRYPT_URL_ARRAY pUrlArray,
                       DWORD *pcbUrlArray, PCRYPT_URL_INFO /*pUrlInfo*/, DWORD * /*pcbUrlInfo*/,
                       LPVOID /*pvReserved*/) {
    return zt::capi::Guarded(
        __func__, FALSE, [&]() -> BOOL { return zt::capi::GetObjectUrl(pszUrlOid, pvPara, pUrlArray, pcbUrlArray); });
}

}  // extern "C"
