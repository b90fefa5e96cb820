// Retrieval of objects by URL (URL cache first, then the HTTP retriever) and the posting of PKI requests.
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <vector>

#include <http/url_retriever.h>
#include <support/codepage.h>
#include <support/lasterror.h>
#include <winapi/errors.h>
#include <zovivira/exceptions.h>

#include "chain/retrieval.h"
#include "fail.h"
#include "trace.h"
#include "url_cache.h"
#include "url_retrieval.h"
#include "zovivira/ASN1Blob.h"
#include "zovivira/capi.h"
#include "zovivira/store_helpers.h"

using zt::capi::Fail;
using zt::capi::Guarded;

namespace {

constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
constexpr DWORD kInvalidArgs = static_cast<DWORD>(E_INVALIDARG);
constexpr DWORD kUndecodable = 1359;  // ERROR_INTERNAL_ERROR: content that gives no object
constexpr DWORD kUnknownFailure = 0x80040205;
// A failed download says why, in the codes a CryptoAPI caller meets on Windows: an HTTP status as
// 0x80190000 + status (HTTP_E_STATUS_*), an error of the HTTP client (12000 range: unknown host, refused
// connection, time-out, untrusted server ...) as its HRESULT 0x80070000 + error. Anything else (no libcurl, a
// redirect loop) stays "not found".
constexpr DWORD kHttpStatusFirst = 100;
constexpr DWORD kHttpStatusLast = 599;
constexpr DWORD kHttpStatusBase = 0x80190000;
constexpr DWORD kInternetErrorFirst = 12000;
constexpr DWORD kInternetErrorLast = 12999;
constexpr DWORD kWin32ErrorBase = 0x80070000;

class RetrieveObjectException : public std::exception {
public:
    RetrieveObjectException(const char *text, DWORD code) : text_(text), code_(code) {}
    const char *what() const noexcept override { return text_; }
    DWORD code() const { return code_; }

private:
    const char *text_;
    DWORD code_;
};

DWORD DownloadFailure(DWORD error) {
    if (error >= kHttpStatusFirst && error <= kHttpStatusLast) return kHttpStatusBase + error;
    if (error >= kInternetErrorFirst && error <= kInternetErrorLast) return kWin32ErrorBase + error;
    return CRYPT_E_NOT_FOUND;
}

DWORD LastErrorOr(DWORD fallback) {
    const DWORD e = GetLastError();
    return e != 0 ? e : fallback;
}

class RetrieveObjectByUrl {
public:
    RetrieveObjectByUrl(uintptr_t type, DWORD flags)
        : type_(type),
          network_((flags & CRYPT_CACHE_ONLY_RETRIEVAL) == 0),
          certOrCrl_(type == kUrlObjectCertificate || type == kUrlObjectCrl),
          cacheable_(certOrCrl_ || type == kUrlObjectPkcs7),
          lookup_(certOrCrl_ && (flags & CRYPT_WIRE_ONLY_RETRIEVAL) == 0),
          cacheResult_(cacheable_ && (flags & CRYPT_DONT_CACHE_RESULT) == 0),
          returnStore_((flags & CRYPT_RETRIEVE_MULTIPLE_OBJECTS) != 0 || type == kUrlObjectPkcs7),
          flags_(flags),
          func_(ContextFuncFactory::CreateContextFunc(type)) {
        if (lookup_ || cacheResult_) cache_ = std::make_unique<UrlCache>(type, cacheResult_);
    }

    static void CheckArgs(const char *url, void **out, uintptr_t type, DWORD flags) {
        const bool typeOk =
            type == kUrlObjectBlob || type == kUrlObjectCertificate || type == kUrlObjectCrl || type == kUrlObjectPkcs7;
        if (url == nullptr || out == nullptr || !typeOk || flags > 15 ||
            ((flags & CRYPT_RETRIEVE_MULTIPLE_OBJECTS) && type == kUrlObjectBlob) || !IsRetrievableUrl(url))
            throw RetrieveObjectException("Invalid args in CryptRetrieveObjectByUrlA", kInvalidArgs);
    }

    void *FindObject(const std::string &url, DWORD timeout) {
        FILETIME lastModified{};
        if (lookup_ && cache_) {
            if (CachedUrlObject *entry = cache_->FindItem(url)) {
                if (cache_->IsTimeValid(*entry)) {
                    if (returnStore_) return CreateMemoryStore(entry->Contexts());
                    return const_cast<void *>(func_->DuplicateContext(entry->context));
                }
                lastModified = entry->documentTime;
            }
        }
        if (network_) {
            FILETIME documentTime{};
            const std::vector<unsigned char> bytes = DownloadFromNetwork(url, lastModified, timeout, documentTime);
            void *result = ProcessNetworkData(bytes);
            if (result != nullptr && cacheResult_ && cache_) {
                if (returnStore_)
                    cache_->CacheStore(url, documentTime, static_cast<HCERTSTORE>(result));
                else
                    cache_->CacheItem(url, documentTime, result);
            }
            if (result != nullptr) return result;
        }
        throw RetrieveObjectException("Object not found", CRYPT_E_NOT_FOUND);
    }

private:
    std::vector<unsigned char> DownloadFromNetwork(const std::string &url, FILETIME lastModified, DWORD timeout,
                                                   FILETIME &documentTime) {
        UrlRetriever retriever;
        retriever.set_flags(flags_ | UrlRetriever::kFlagCapReply);
        retriever.set_timeout(timeout != 0 ? timeout : kDefaultDownloadTimeoutMs);
        if (lastModified.dwLowDateTime != 0 || lastModified.dwHighDateTime != 0)
            retriever.set_last_modified(lastModified);
        if (!retriever.retrieve_url(url.c_str())) {
            const DWORD error = retriever.get_error();
            zt::capi::TraceError("DownloadFromNetwork", "() UrlRetriever failed (CURLcode: %d URL: %s).",
                                 static_cast<int>(error), url.c_str());
            if (error == 12030)
                zt::capi::TraceError("DownloadFromNetwork", "() the reply may have passed the cap of %u bytes.",
                                     static_cast<unsigned>(UrlRetriever::kReplyCap));
            throw RetrieveObjectException("DownloadFromNetwork failed", DownloadFailure(error));
        }
        documentTime = retriever.last_modified();
        const unsigned char *data = retriever.get_data();
        return std::vector<unsigned char>(data, data + retriever.get_data_len());
    }

    void *ProcessNetworkData(const std::vector<unsigned char> &bytes) {
        if (bytes.empty()) throw RetrieveObjectException("invalid args in ProcessNetworkData", kInvalidArgs);
        if (certOrCrl_) return ProcessCertificateOrCrl(bytes);
        if (type_ == kUrlObjectBlob) return ProcessBlob(bytes);
        return ProcessPKCS7(bytes);
    }

    void *ProcessCertificateOrCrl(const std::vector<unsigned char> &bytes) {
        // Servers hand out DER, PEM and bare base64 alike.
        std::vector<BYTE> der(bytes.size());
        DWORD length = static_cast<DWORD>(der.size());
        if (ATL2::CertReadPKIObject(bytes.data(), static_cast<DWORD>(bytes.size()), der.data(), &length) != 0)
            length = 0;
        der.resize(length);
        SetLastError(0);
        const void *context =
            der.empty() ? nullptr : func_->CreateContext(kEncoding, der.data(), static_cast<DWORD>(der.size()));
        if (context != nullptr) return returnStore_ ? CreateMemoryStore(context, true) : const_cast<void *>(context);
        if (type_ == kUrlObjectCertificate && (flags_ & CRYPT_RETRIEVE_MULTIPLE_OBJECTS)) return ProcessPKCS7(bytes);
        throw RetrieveObjectException("error creating context", LastErrorOr(kUndecodable));
    }

    static void *ProcessBlob(const std::vector<unsigned char> &bytes) {
        auto *block = static_cast<BYTE *>(std::malloc(bytes.size() + 32));
        if (block == nullptr) throw RetrieveObjectException("malloc error", 8);
        auto *array = reinterpret_cast<CRYPT_BLOB_ARRAY *>(block);
        auto *blob = reinterpret_cast<CRYPT_DATA_BLOB *>(block + 16);
        array->cBlob = 1;
        array->rgBlob = blob;
        blob->cbData = static_cast<DWORD>(bytes.size());
        blob->pbData = block + 32;
        std::memcpy(block + 32, bytes.data(), bytes.size());
        return block;
    }

    static void *ProcessPKCS7(const std::vector<unsigned char> &bytes) {
        CRYPT_DATA_BLOB blob{static_cast<DWORD>(bytes.size()), const_cast<BYTE *>(bytes.data())};
        SetLastError(0);
        HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_PKCS7, kEncoding, 0, 0, &blob);
        if (store == nullptr)
            throw RetrieveObjectException("can't create store from PKCS7 message", LastErrorOr(kUndecodable));
        return store;
    }

    void *CreateMemoryStore(const void *context, bool release) {
        void *store = nullptr;
        try {
            store = CreateMemoryStore(std::vector<const void *>{context});
        } catch (...) {
            if (release) func_->FreeContext(context);
            throw;
        }
        if (release) func_->FreeContext(context);
        return store;
    }

    // A memory store with copies of the contexts, in their order.
    void *CreateMemoryStore(const std::vector<const void *> &contexts) {
        SetLastError(0);
        HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
        for (const void *context : contexts) {
            if (store == nullptr || !func_->AddContextToStore(store, context, CERT_STORE_ADD_ALWAYS, nullptr)) {
                const DWORD error = LastErrorOr(kUndecodable);
                if (store != nullptr) CertCloseStore(store, 0);
                throw RetrieveObjectException("can't create memory store", error);
            }
        }
        return store;
    }

    uintptr_t type_;
    bool network_;
    bool certOrCrl_;
    bool cacheable_;
    bool lookup_;
    bool cacheResult_;
    bool returnStore_;
    DWORD flags_;
    std::unique_ptr<ContextFunc> func_;
    std::unique_ptr<UrlCache> cache_;
};

// A wide text as single-byte text of code page 0: false when longer than 254 characters or holding a
// character the code page lacks, where a cut text would have gone out.
bool NarrowText(const wchar_t *text, std::string &out) {
    out.clear();
    if (text == nullptr) return true;
    const size_t n = std::wcslen(text);
    if (n > kMaxPkiRequestText) return false;
    if (n == 0) return true;
    char buffer[kMaxPkiRequestText + 1] = {};
    BOOL usedDefault = FALSE;
    const int written =
        WideCharToMultiByte(CP_ACP, 0, text, static_cast<int>(n), buffer, sizeof buffer - 1, nullptr, &usedDefault);
    if (written != static_cast<int>(n) || usedDefault) return false;
    out.assign(buffer, written);
    return true;
}

}  // namespace

bool IsRetrievableUrl(const char *url) {
    const size_t n = strnlen(url, kMaxUrlLength + 1);
    if (n == 0 || n > kMaxUrlLength) return false;
    for (size_t k = 0; k < n; ++k) {
        const auto c = static_cast<unsigned char>(url[k]);
        if (c <= 0x20 || c == 0x7F) return false;
    }
    auto startsWith = [&](const char *scheme) { return strncasecmp(url, scheme, std::strlen(scheme)) == 0; };
    size_t host;
    if (startsWith("http://"))
        host = 7;
    else if (startsWith("https://"))
        host = 8;
    else
        return false;
    // A URL must name a host.
    return host < n && std::strchr("/?#", url[host]) == nullptr;
}

BOOL CryptRetrieveObjectByUrlA(LPCSTR pszUrl, LPCSTR pszObjectOid, DWORD dwRetrievalFlags, DWORD dwTimeout,
                               LPVOID *ppvObject, HANDLE, void *, LPVOID, void *) {
    const auto type = reinterpret_cast<uintptr_t>(pszObjectOid);
    try {
        RetrieveObjectByUrl::CheckArgs(pszUrl, ppvObject, type, dwRetrievalFlags);
        RetrieveObjectByUrl retrieval(type, dwRetrievalFlags);
        *ppvObject = retrieval.FindObject(pszUrl, dwTimeout);
        return TRUE;
    } catch (const RetrieveObjectException &e) {
        zt::capi::TraceError("CryptRetrieveObjectByUrlA", "%s, error code : %x", e.what(), e.code());
        SetLastError(e.code());
    } catch (...) {
        zt::capi::TraceError("CryptRetrieveObjectByUrlA", "! Unknown exception caught");
        SetLastError(kUnknownFailure);
    }
    return FALSE;
}

BOOL CryptRetrieveObjectByUrlW(LPCWSTR pszUrl, LPCSTR pszObjectOid, DWORD dwRetrievalFlags, DWORD dwTimeout,
                               LPVOID *ppvObject, HANDLE hAsyncRetrieve, void *pCredentials, LPVOID pvVerify,
                               void *pAuxInfo) {
    return Guarded(__func__, FALSE, [&]() -> BOOL {
        std::string url;
        if (pszUrl != nullptr) {
            if (std::wcslen(pszUrl) > kMaxUrlLength || !NarrowTextUnbounded(pszUrl, url)) {
                zt::capi::TraceError("CryptRetrieveObjectByUrlW", "%s, error code : %x",
                                     "Invalid args in CryptRetrieveObjectByUrlA", kInvalidArgs);
                return Fail(kInvalidArgs);
            }
        }
        return CryptRetrieveObjectByUrlA(pszUrl != nullptr ? url.c_str() : nullptr, pszObjectOid, dwRetrievalFlags,
                                         dwTimeout, ppvObject, hAsyncRetrieve, pCredentials, pvVerify, pAuxInfo);
    });
}

bool NarrowTextUnbounded(const wchar_t *text, std::string &out) {
    out.clear();
    const size_t n = std::wcslen(text);
    if (n == 0) return true;
    std::vector<char> buffer(n * 2 + 1);
    BOOL usedDefault = FALSE;
    const int written = WideCharToMultiByte(CP_ACP, 0, text, static_cast<int>(n), buffer.data(),
                                            static_cast<int>(buffer.size()), nullptr, &usedDefault);
    if (written <= 0 || usedDefault) return false;
    out.assign(buffer.data(), written);
    return true;
}

int SendPKIRequest(const wchar_t *url, const wchar_t *header1, const wchar_t *header2, const wchar_t *proxy,
                   const wchar_t *proxyCredentials, const CRYPT_DATA_BLOB *request, CACMPT_BLOB *reply) {
    std::string u, h1, h2, p, c;
    if (url == nullptr || request == nullptr || reply == nullptr || !NarrowText(url, u) || !NarrowText(header1, h1) ||
        !NarrowText(header2, h2) || !NarrowText(proxy, p) || !NarrowText(proxyCredentials, c))
        return static_cast<int>(kInvalidArgs);
    try {
        UrlRetriever retriever;
        if (proxy != nullptr) retriever.set_proxy_addr(p.c_str());
        if (proxyCredentials != nullptr) retriever.set_proxy_auth(c.c_str());
        const std::vector<std::string> headers{h1, h2};
        retriever.set_headers(headers);
        retriever.set_timeout(kPkiRequestTimeoutMs);
        retriever.set_flags(UrlRetriever::kFlagCapReply);
        retriever.set_postmessage(request->pbData, request->cbData);
        retriever.set_raw_post(1);
        if (!retriever.retrieve_url(u.c_str())) {
            const DWORD error = retriever.get_error();
            return error <= 511 || error >= 0x80000000u ? static_cast<int>(error) : 456;
        }
        reply->assign(retriever.get_data(), static_cast<unsigned>(retriever.get_data_len()));
        return 200;
    } catch (const std::bad_alloc &) {
        return 8;
    }
}
