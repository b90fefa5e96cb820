// UrlRetriever: its settings, results and the one transfer it performs through the libcurl binding.
#include "http/url_retriever.h"

#include <cstdio>
#include <cstring>
#include <new>

#include <curl/curl.h>
#include <support/registry.h>
#include <winapi/errors.h>

#include "curl_binding.h"
#include "curl_codes.h"
#include "curl_form.h"

namespace UrlRetrieverInternal {

size_t UrlRetrieverWriteCallback(char *data, size_t size, size_t count, void *body);
size_t UrlRetrieverHeaderWriteCallback(char *data, size_t size, size_t count, void *header);

namespace {

constexpr DWORD kNoLibrary = 0x80029C4Au;
constexpr const char *kUserAgent = "UrlRetriever (Mozilla MSIE 6 Win 2000)";
constexpr const char *kMachineStoreType = "CERT_SHA1_HASH_PROP_ID:CERT_SYSTEM_STORE_LOCAL_MACHINE:MY";
constexpr const char *kUserStoreType = "CERT_SHA1_HASH_PROP_ID:CERT_SYSTEM_STORE_CURRENT_USER:MY";
constexpr size_t kThumbprintLength = 40;
// FILETIME of 1970-01-01 and FILETIME units per second.
constexpr uint64_t kUnixEpoch = 116444736000000000ull;
constexpr uint64_t kTicksPerSecond = 10000000ull;

// size × count, or false when it does not fit: libcurl never asks for that, but the callbacks do not
// rely on it.
bool Product(size_t size, size_t count, size_t *total) { return !__builtin_mul_overflow(size, count, total); }

template <typename Container>
size_t Append(Container *to, const char *data, size_t size, size_t count, size_t cap) {
    size_t total = 0;
    // A short answer tells libcurl to stop; exceptions must not cross into it.
    if (!Product(size, count, &total) || to->size() > cap || total > cap - to->size()) return 0;
    try {
        to->insert(to->end(), data, data + total);
    } catch (...) {
        return 0;
    }
    return total;
}

// The callbacks of a transfer under the reply cap (UrlRetriever::kFlagCapReply).
size_t CappedWriteCallback(char *data, size_t size, size_t count, void *body) {
    return Append(static_cast<std::vector<unsigned char> *>(body), data, size, count, UrlRetriever::kReplyCap);
}
size_t CappedHeaderWriteCallback(char *data, size_t size, size_t count, void *header) {
    return Append(static_cast<std::string *>(header), data, size, count, UrlRetriever::kReplyCap);
}

// Only a plain-http proxy: any other scheme would make libcurl run its own TLS or a socket protocol.
bool IsHttpProxy(const std::string &address) {
    size_t scheme_end = address.find("://");
    return scheme_end == std::string::npos || (scheme_end == 4 && strncasecmp(address.c_str(), "http", 4) == 0);
}

// The request's extra header lines, freed on every way out.
class HeaderList {
public:
    ~HeaderList() { release(); }
    // False when a line cannot be added; what was built is then freed.
    bool build(const std::vector<std::string> &lines) {
        for (const std::string &line : lines) {
            curl_slist *longer = curl_global_handle.curl_slist_append(list_, line.c_str());
            if (longer == nullptr) {
                release();
                return false;
            }
            list_ = longer;
        }
        return true;
    }
    void release() {
        if (list_ != nullptr) curl_global_handle.curl_slist_free_all(list_);
        list_ = nullptr;
    }
    curl_slist *get() const { return list_; }

private:
    curl_slist *list_ = nullptr;
};

// The request's form, freed on every way out.
class Form {
public:
    ~Form() { release(); }
    curl_httppost **out() { return &form_; }
    void release() {
        if (form_ != nullptr) curl_global_handle.curl_formfree(form_);
        form_ = nullptr;
    }
    curl_httppost *get() const { return form_; }

private:
    curl_httppost *form_ = nullptr;
};

}  // namespace

size_t UrlRetrieverWriteCallback(char *data, size_t size, size_t count, void *body) {
    return Append(static_cast<std::vector<unsigned char> *>(body), data, size, count, SIZE_MAX);
}

size_t UrlRetrieverHeaderWriteCallback(char *data, size_t size, size_t count, void *header) {
    return Append(static_cast<std::string *>(header), data, size, count, SIZE_MAX);
}

}  // namespace UrlRetrieverInternal

using namespace UrlRetrieverInternal;

IUrlRetriever::~IUrlRetriever() = default;

UrlRetriever::UrlRetriever() = default;
UrlRetriever::~UrlRetriever() = default;

void UrlRetriever::set_timeout(unsigned milliseconds) { timeout_ = milliseconds; }
void UrlRetriever::set_flags(unsigned flags) { flags_ |= flags; }
void UrlRetriever::set_proxy_addr(const char *address) { proxyAddress_ = address != nullptr ? address : ""; }
void UrlRetriever::set_proxy_auth(const char *credentials) {
    proxyCredentials_ = credentials != nullptr ? credentials : "";
}
void UrlRetriever::set_last_modified(FILETIME time) {
    lastModified_ = time;
    lastModifiedSet_ = 1;
}
void UrlRetriever::set_postfields(const FormFields &fields) { postFields_ = &fields; }
void UrlRetriever::set_headers(const std::vector<std::string> &headers) { headers_ = &headers; }

void UrlRetriever::set_postmessage(const unsigned char *bytes, size_t length) {
    if (bytes == nullptr) length = 0;
    rawBody_.assign(bytes, bytes + length);
}
void UrlRetriever::set_postmessage(const char *text) {
    if (text == nullptr) {
        rawBody_.clear();
        return;
    }
    set_postmessage(reinterpret_cast<const unsigned char *>(text), std::strlen(text));
}
void UrlRetriever::set_postmessage(const std::string &body) {
    set_postmessage(reinterpret_cast<const unsigned char *>(body.data()), body.size());
}
void UrlRetriever::set_raw_post(int raw) { rawPost_ = raw != 0; }

void UrlRetriever::set_verify_server(int verify) { verifyServer_ = verify; }
void UrlRetriever::set_verify_host(int verify) { verifyHost_ = verify; }
void UrlRetriever::set_return_error_message(int value) { returnErrorMessage_ = value; }

void UrlRetriever::set_client_cert(const char *thumbprint, int machine) {
    if (thumbprint == nullptr) {
        useClientCert_ = 0;
        return;
    }
    thumbprint_ = thumbprint;
    useClientCert_ = 1;
    machineStore_ = machine != 0;
}

const unsigned char *UrlRetriever::get_data() const { return body_.data(); }
size_t UrlRetriever::get_data_len() const { return body_.size(); }
const char *UrlRetriever::get_header() const { return header_.c_str(); }
size_t UrlRetriever::get_header_len() const { return header_.size(); }
int64_t UrlRetriever::get_code() const { return code_; }
DWORD UrlRetriever::get_error() const { return error_; }
int UrlRetriever::is_modified() const { return modified_; }
FILETIME UrlRetriever::last_modified() const { return lastModified_; }

DWORD UrlRetriever::get_connection_error() const {
    if (error_ != 0) return error_;
    return code_ == 200 || code_ == 301 ? 0 : 12030;
}

void UrlRetriever::context_init() {
    rawBody_.clear();
    rawPost_ = 0;
    body_.clear();
    headers_ = nullptr;
}

bool UrlRetriever::Refuse(DWORD code) {
    error_ = code;
    return false;
}

bool UrlRetriever::retrieve_url(const char *url) {
    try {
        return Retrieve(url);
    } catch (const std::bad_alloc &) {
        return Refuse(ERROR_NOT_ENOUGH_MEMORY);
    }
}

bool UrlRetriever::Retrieve(const char *url) {
    if (!curl_global_handle.CURLAvailable()) {
        return Refuse(kNoLibrary);
    }
    const CURLGlobalInit &curl = curl_global_handle;

    CURLhandle easy;
    if (!easy.init()) return false;
    CURL *handle = easy.get();
    modified_ = 0;

    DWORD useSignals = 1;
    if (support_registry_get_bool("\\config\\Parameters\\CurlUseSignals", &useSignals) == 0 && useSignals == 0) {
        curl.curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    }

    // URLs come from certificates and from servers' redirects: only http may be fetched, never files,
    // directories or other local services libcurl could reach. https is the TLS back end's to take.
    CURLcode code = curl.curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http");
    if (code == CURLE_OK) code = curl.curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http");
    if (code != CURLE_OK) return Refuse(CurlCodeToError(code));

    bool capped = (flags_ & kFlagCapReply) != 0;
    if ((code = curl.curl_easy_setopt(handle, CURLOPT_URL, url)) != CURLE_OK) return Refuse(CurlCodeToError(code));
    if ((code = curl.curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L)) != CURLE_OK)
        return Refuse(CurlCodeToError(code));
    if ((code = curl.curl_easy_setopt(handle, CURLOPT_MAXREDIRS, 10L)) != CURLE_OK)
        return Refuse(CurlCodeToError(code));
    if ((code = curl.curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION,
                                      capped ? &CappedWriteCallback : &UrlRetrieverWriteCallback)) != CURLE_OK) {
        return Refuse(CurlCodeToError(code));
    }
    if ((code = curl.curl_easy_setopt(handle, CURLOPT_WRITEDATA, &body_)) != CURLE_OK)
        return Refuse(CurlCodeToError(code));
    if (timeout_ != 0) {
        code = curl.curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_));
        if (code != CURLE_OK) return Refuse(CurlCodeToError(code));
    }
    if (!proxyAddress_.empty() && !IsHttpProxy(proxyAddress_))
        return Refuse(CurlCodeToError(CURLE_UNSUPPORTED_PROTOCOL));
    // Only the proxy the caller names: an empty text keeps libcurl from taking one from http_proxy, https_proxy
    // or all_proxy, where an https proxy would put the connection on libcurl's own TLS.
    if ((code = curl.curl_easy_setopt(handle, CURLOPT_PROXY, proxyAddress_.c_str())) != CURLE_OK)
        return Refuse(CurlCodeToError(code));
    if (!proxyCredentials_.empty()) {
        code = curl.curl_easy_setopt(handle, CURLOPT_PROXYUSERPWD, proxyCredentials_.c_str());
        if (code != CURLE_OK) return Refuse(CurlCodeToError(code));
    }
    if (lastModifiedSet_) {
        uint64_t ticks = (uint64_t{lastModified_.dwHighDateTime} << 32) | lastModified_.dwLowDateTime;
        long seconds = static_cast<long>((ticks - kUnixEpoch) / kTicksPerSecond);
        if ((code = curl.curl_easy_setopt(handle, CURLOPT_TIMEVALUE, seconds)) != CURLE_OK)
            return Refuse(CurlCodeToError(code));
    }
    // The document's time is a nicety: a libcurl that cannot report it still transfers.
    curl.curl_easy_setopt(handle, CURLOPT_FILETIME, 1L);

    if (!verifyServer_) {
        if ((code = curl.curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 0L)) != CURLE_OK) {
            std::printf("%d \n", static_cast<int>(code));
            return Refuse(CurlCodeToError(code));
        }
    }
    if (!verifyHost_) {
        if ((code = curl.curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 0L)) != CURLE_OK)
            return Refuse(CurlCodeToError(code));
    }
    if (useClientCert_) {
        if (thumbprint_.size() != kThumbprintLength) return Refuse(CurlCodeToError(CURLE_SSL_CERTPROBLEM));
        code = curl.curl_easy_setopt(handle, CURLOPT_SSLCERTTYPE, machineStore_ ? kMachineStoreType : kUserStoreType);
        if (code == CURLE_OK) code = curl.curl_easy_setopt(handle, CURLOPT_SSLCERT, thumbprint_.c_str());
        if (code != CURLE_OK) return Refuse(CurlCodeToError(code));
    }

    // A request without the header lines or the form it was asked with is not that request: both fail
    // the retrieval when they cannot be built.
    HeaderList headerList;
    if (headers_ != nullptr && !headers_->empty()) {
        if (!headerList.build(*headers_)) return Refuse(CurlCodeToError(CURLE_OUT_OF_MEMORY));
        if ((code = curl.curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headerList.get())) != CURLE_OK) {
            return Refuse(CurlCodeToError(code));
        }
    }
    Form form;
    if (postFields_ != nullptr) {
        if ((code = BuildForm(*postFields_, form.out())) != CURLE_OK) return Refuse(CurlCodeToError(code));
        if ((code = SetForm(handle, form.get())) != CURLE_OK) return Refuse(CurlCodeToError(code));
    }
    // Set after the form, so that a raw body makes a plain POST even with form fields.
    if (!rawBody_.empty() || rawPost_) {
        static const char kEmpty[] = "";
        const void *bytes = rawBody_.empty() ? static_cast<const void *>(kEmpty) : rawBody_.data();
        code = curl.curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE, static_cast<long>(rawBody_.size()));
        if (code == CURLE_OK) code = curl.curl_easy_setopt(handle, CURLOPT_POSTFIELDS, bytes);
        if (code != CURLE_OK) return Refuse(CurlCodeToError(code));
    }
    if ((code = curl.curl_easy_setopt(handle, CURLOPT_USERAGENT, kUserAgent)) != CURLE_OK)
        return Refuse(CurlCodeToError(code));
    if ((code = curl.curl_easy_setopt(handle, CURLOPT_WRITEHEADER, &header_)) != CURLE_OK)
        return Refuse(CurlCodeToError(code));
    code = curl.curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION,
                                 capped ? &CappedHeaderWriteCallback : &UrlRetrieverHeaderWriteCallback);
    if (code != CURLE_OK) return Refuse(CurlCodeToError(code));

    size_t bodyBefore = body_.size();
    size_t headerBefore = header_.size();
    code = curl.curl_easy_perform(handle);
    form.release();
    headerList.release();
    if (code != CURLE_OK) {
        // Past the cap nothing of this reply is kept: a part of it must not pass for the whole.
        if (capped && code == CURLE_WRITE_ERROR) {
            body_.resize(bodyBefore);
            header_.resize(headerBefore);
        }
        return Refuse(CurlCodeToError(code));
    }

    long status = 0;
    if ((code = curl.curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status)) != CURLE_OK)
        return Refuse(CurlCodeToError(code));
    code_ = status;
    long documentTime = -1;
    CURLcode timeCode = curl.curl_easy_getinfo(handle, CURLINFO_FILETIME, &documentTime);
    if (timeCode != CURLE_OK) documentTime = -1;

    if (code_ == 0 || code_ == 200) modified_ = 1;
    if (code_ != 0 && code_ != 200 && code_ != 301) {
        return Refuse(static_cast<DWORD>(code_));
    }
    uint64_t ticks = documentTime < 0 ? 0 : static_cast<uint64_t>(documentTime) * kTicksPerSecond + kUnixEpoch;
    lastModified_.dwLowDateTime = static_cast<DWORD>(ticks);
    lastModified_.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
    if (timeCode != CURLE_OK) return Refuse(CurlCodeToError(timeCode));
    return true;
}
