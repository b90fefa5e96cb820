// The back end's easy-handle entries in the HTTP retriever's binding table: setopt keeps the options of TLS,
// redirects, proxies and the time-out for itself, and perform runs each hop through curl_multi on the calling
// thread, an https hop as plain HTTP to the pump's loopback socket, following redirects as libcurl would.
#include <strings.h>

#include <cstdarg>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "curl_backend.h"
#include "curl_binding.h"
#include "curl_pump.h"

namespace zt::ssp::curl {
namespace {

using UrlRetrieverInternal::EasyEntries;

constexpr int kMaxRedirectsUnlimited = -1;

EasyEntries libcurl{};

// The transfer as the caller set it, and the hop under way.
struct Shim {
    std::string url;
    bool follow = false;
    long maxRedirects = kMaxRedirectsUnlimited;
    std::string proxy;
    std::string proxyCredentials;
    long timeoutMs = 0;
    curl_slist *headers = nullptr;
    TransferSsl ssl;
    bool post = false;

    curl_write_callback write = nullptr;
    void *writeData = nullptr;
    curl_write_callback header = nullptr;
    void *headerData = nullptr;

    // The hop's status line and Location, as its header lines pass.
    long hopStatus = 0;
    std::string hopLocation;
};

std::mutex shims_mutex;
std::map<CURL *, std::unique_ptr<Shim>> shims;

Shim *Find(CURL *handle) {
    std::lock_guard<std::mutex> lock(shims_mutex);
    auto found = shims.find(handle);
    return found == shims.end() ? nullptr : found->second.get();
}

bool Followed(const Shim &shim) {
    return shim.follow && shim.hopStatus >= 300 && shim.hopStatus < 400 && shim.hopStatus != 304 &&
           !shim.hopLocation.empty();
}

std::string Trim(std::string text) {
    size_t begin = text.find_first_not_of(" \t\r\n");
    size_t end = text.find_last_not_of(" \t\r\n");
    return begin == std::string::npos ? std::string() : text.substr(begin, end - begin + 1);
}

size_t WriteBody(char *data, size_t size, size_t count, void *shimData) {
    Shim &shim = *static_cast<Shim *>(shimData);
    // The body of a response that is followed is dropped, as libcurl drops it.
    if (Followed(shim)) return size * count;
    if (shim.write == nullptr) return size * count;
    return shim.write(data, size, count, shim.writeData);
}

size_t WriteHeader(char *data, size_t size, size_t count, void *shimData) {
    Shim &shim = *static_cast<Shim *>(shimData);
    std::string line(data, size * count);
    if (line.size() > 5 && strncasecmp(line.c_str(), "HTTP/", 5) == 0) {
        size_t space = line.find(' ');
        shim.hopStatus = space == std::string::npos ? 0 : std::strtol(line.c_str() + space + 1, nullptr, 10);
        shim.hopLocation.clear();
    } else if (line.size() > 9 && strncasecmp(line.c_str(), "Location:", 9) == 0 && shim.hopStatus >= 300 &&
               shim.hopStatus < 400 && shim.hopLocation.empty()) {
        shim.hopLocation = Trim(line.substr(9));
    }
    if (shim.header == nullptr) return size * count;
    return shim.header(data, size, count, shim.headerData);
}

CURL *Init() {
    CURL *handle = libcurl.init();
    if (handle == nullptr) return nullptr;
    try {
        std::lock_guard<std::mutex> lock(shims_mutex);
        shims[handle] = std::make_unique<Shim>();
    } catch (...) {
        libcurl.cleanup(handle);
        return nullptr;
    }
    return handle;
}

void Cleanup(CURL *handle) {
    {
        std::lock_guard<std::mutex> lock(shims_mutex);
        shims.erase(handle);
    }
    libcurl.cleanup(handle);
}

// The retriever's form still comes through libcurl's older form option, which libcurl marks deprecated.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
CURLcode Setopt(CURL *handle, long option, ...) {
    va_list arguments;
    va_start(arguments, option);
    const UrlRetrieverInternal::SetoptValue value = UrlRetrieverInternal::TakeSetoptValue(option, arguments);
    va_end(arguments);
    const long number = value.number;
    void *const pointer = value.pointer;

    Shim *shim = Find(handle);
    auto text = [&] { return pointer != nullptr ? std::string(static_cast<const char *>(pointer)) : std::string(); };
    if (shim != nullptr) {
        switch (option) {
        case CURLOPT_URL:
            shim->url = text();
            return CURLE_OK;
        case CURLOPT_SSLCERT:
            shim->ssl.certificate = text();
            return CURLE_OK;
        case CURLOPT_SSLCERTTYPE:
            shim->ssl.certificateType = text();
            return CURLE_OK;
        case CURLOPT_KEYPASSWD: {
            const char *password = static_cast<const char *>(pointer);
            shim->ssl.keyPassword =
                password != nullptr ? SecretBytes::copyOf(password, std::strlen(password) + 1) : SecretBytes();
            return CURLE_OK;
        }
        case CURLOPT_SSL_VERIFYPEER:
            shim->ssl.verifyPeer = number != 0;
            return CURLE_OK;
        case CURLOPT_SSL_VERIFYHOST:
            shim->ssl.verifyHost = number;
            return CURLE_OK;
        case CURLOPT_SSL_SESSIONID_CACHE:
            shim->ssl.sessionIdCache = number != 0;
            return CURLE_OK;
        case CURLOPT_FOLLOWLOCATION:
            shim->follow = number != 0;
            return CURLE_OK;
        case CURLOPT_MAXREDIRS:
            shim->maxRedirects = number;
            return CURLE_OK;
        case CURLOPT_PROXY:
            shim->proxy = text();
            return CURLE_OK;
        case CURLOPT_PROXYUSERPWD:
            shim->proxyCredentials = text();
            return CURLE_OK;
        case CURLOPT_TIMEOUT:
            shim->timeoutMs = number * 1000;
            return CURLE_OK;
        case CURLOPT_TIMEOUT_MS:
            shim->timeoutMs = number;
            return CURLE_OK;
        case CURLOPT_HTTPHEADER:
            shim->headers = static_cast<curl_slist *>(pointer);
            return CURLE_OK;
        case CURLOPT_WRITEFUNCTION:
            shim->write = reinterpret_cast<curl_write_callback>(pointer);
            return CURLE_OK;
        case CURLOPT_WRITEDATA:
            shim->writeData = pointer;
            return CURLE_OK;
        case CURLOPT_HEADERFUNCTION:
            shim->header = reinterpret_cast<curl_write_callback>(pointer);
            return CURLE_OK;
        case CURLOPT_HEADERDATA:
            shim->headerData = pointer;
            return CURLE_OK;
        case CURLOPT_POSTFIELDS:
        case CURLOPT_COPYPOSTFIELDS:
        case CURLOPT_HTTPPOST:
        case CURLOPT_MIMEPOST:
            shim->post = true;
            break;
        case CURLOPT_POST:
            shim->post = number != 0;
            break;
        case CURLOPT_HTTPGET:
            shim->post = number == 0 && shim->post;
            break;
        default:
            break;
        }
    }
    return UrlRetrieverInternal::PassSetopt(libcurl.setopt, handle, option, value);
}
#pragma GCC diagnostic pop

// The parts of a hop's URL; the scheme in lower case.
struct ParsedUrl {
    std::string scheme;
    std::string host;
    unsigned port = 0;
    std::string path;  // path and query
};

std::optional<ParsedUrl> Parse(const std::string &url) {
    CURLU *parts = curl_url();
    if (parts == nullptr) return std::nullopt;
    std::optional<ParsedUrl> parsed;
    char *scheme = nullptr, *host = nullptr, *port = nullptr, *path = nullptr, *query = nullptr;
    if (curl_url_set(parts, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
        curl_url_get(parts, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(parts, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(parts, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK &&
        curl_url_get(parts, CURLUPART_PATH, &path, 0) == CURLUE_OK) {
        ParsedUrl result;
        result.scheme = scheme;
        for (char &c : result.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        result.host = host;
        // An IPv6 literal comes in brackets; the pump and the package take the bare address.
        if (result.host.size() > 2 && result.host.front() == '[' && result.host.back() == ']') {
            result.host = result.host.substr(1, result.host.size() - 2);
        }
        result.port = static_cast<unsigned>(std::strtoul(port, nullptr, 10));
        result.path = path;
        if (curl_url_get(parts, CURLUPART_QUERY, &query, 0) == CURLUE_OK) result.path += std::string("?") + query;
        parsed = result;
    }
    for (char *part : {scheme, host, port, path, query}) curl_free(part);
    curl_url_cleanup(parts);
    return parsed;
}

// The Location resolved against the hop's own URL, as libcurl resolves it; empty when it does not resolve.
std::string Resolve(const std::string &base, const std::string &location) {
    CURLU *parts = curl_url();
    if (parts == nullptr) return {};
    std::string resolved;
    char *url = nullptr;
    if (curl_url_set(parts, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
        curl_url_set(parts, CURLUPART_URL, location.c_str(), CURLU_URLENCODE) == CURLUE_OK &&
        curl_url_get(parts, CURLUPART_URL, &url, 0) == CURLUE_OK) {
        resolved = url;
    }
    curl_free(url);
    curl_url_cleanup(parts);
    return resolved;
}

// Host:port of a proxy text ("http://host:port", "host:port", "host"); the port 1080 when none, as libcurl.
bool ProxyAuthority(const std::string &proxy, std::string *host, unsigned *port) {
    std::string withScheme = proxy.find("://") == std::string::npos ? "http://" + proxy : proxy;
    CURLU *parts = curl_url();
    if (parts == nullptr) return false;
    char *h = nullptr, *p = nullptr;
    bool ok = curl_url_set(parts, CURLUPART_URL, withScheme.c_str(), 0) == CURLUE_OK &&
              curl_url_get(parts, CURLUPART_HOST, &h, 0) == CURLUE_OK;
    if (ok) {
        *host = h;
        *port = curl_url_get(parts, CURLUPART_PORT, &p, 0) == CURLUE_OK ? std::strtoul(p, nullptr, 10) : 1080;
    }
    curl_free(h);
    curl_free(p);
    curl_url_cleanup(parts);
    return ok;
}

// The caller's header lines, with a Host line of the original URL unless the caller wrote one.
class HopHeaders {
public:
    ~HopHeaders() {
        if (list_ != nullptr) curl_slist_free_all(list_);
    }
    curl_slist *Build(const curl_slist *caller, const std::string &host) {
        bool callerHost = false;
        for (const curl_slist *line = caller; line != nullptr; line = line->next) {
            if (strncasecmp(line->data, "Host:", 5) == 0) callerHost = true;
            if (!Append(line->data)) return nullptr;
        }
        if (!callerHost && !Append(("Host: " + host).c_str())) return nullptr;
        return list_;
    }

private:
    bool Append(const char *line) {
        curl_slist *longer = curl_slist_append(list_, line);
        if (longer == nullptr) return false;
        list_ = longer;
        return true;
    }
    curl_slist *list_ = nullptr;
};

// Runs the easy handle to its end through a multi handle, with the pump's sockets in the wait.
CURLcode Drive(CURL *handle, Pump *pump) {
    CURLM *multi = curl_multi_init();
    if (multi == nullptr) return CURLE_OUT_OF_MEMORY;
    CURLcode result = CURLE_OK;
    if (curl_multi_add_handle(multi, handle) != CURLM_OK) {
        curl_multi_cleanup(multi);
        return CURLE_OUT_OF_MEMORY;
    }
    for (;;) {
        int running = 0;
        if (curl_multi_perform(multi, &running) != CURLM_OK) {
            result = CURLE_OUT_OF_MEMORY;
            break;
        }
        if (pump != nullptr) pump->Step();
        if (running == 0) break;
        std::vector<curl_waitfd> extra;
        int limit = 1000;
        if (pump != nullptr) {
            extra = pump->WaitSet();
            limit = pump->WaitLimit();
        }
        if (curl_multi_wait(multi, extra.data(), static_cast<unsigned>(extra.size()), limit, nullptr) != CURLM_OK) {
            result = CURLE_OUT_OF_MEMORY;
            break;
        }
        if (pump != nullptr) pump->Step();
    }
    int left = 0;
    while (CURLMsg *message = curl_multi_info_read(multi, &left)) {
        if (message->msg == CURLMSG_DONE && message->easy_handle == handle) result = message->data.result;
    }
    curl_multi_remove_handle(multi, handle);
    curl_multi_cleanup(multi);
    return result;
}

CURLcode Hop(CURL *handle, Shim &shim, const std::string &url, const Deadline &deadline) {
    CURLcode code;
    if (deadline.set) {
        long left = deadline.PollMilliseconds();
        if (left <= 0) return CURLE_OPERATION_TIMEDOUT;
        if ((code = libcurl.setopt(handle, CURLOPT_TIMEOUT_MS, left)) != CURLE_OK) return code;
    }
    shim.hopStatus = 0;
    shim.hopLocation.clear();
    std::optional<ParsedUrl> parsed = Parse(url);
    if (!parsed || parsed->scheme != "https") {
        // Not https: libcurl's own, with the caller's proxy and header lines.
        libcurl.setopt(handle, CURLOPT_OPENSOCKETFUNCTION, nullptr);
        libcurl.setopt(handle, CURLOPT_CONNECT_TO, nullptr);
        libcurl.setopt(handle, CURLOPT_FORBID_REUSE, 0L);
        libcurl.setopt(handle, CURLOPT_FRESH_CONNECT, 0L);
        // The caller's proxy or none: never one libcurl would take from the environment.
        code = libcurl.setopt(handle, CURLOPT_PROXY, shim.proxy.c_str());
        if (code != CURLE_OK) return code;
        if (!shim.proxyCredentials.empty() &&
            (code = libcurl.setopt(handle, CURLOPT_PROXYUSERPWD, shim.proxyCredentials.c_str())) != CURLE_OK)
            return code;
        if ((code = libcurl.setopt(handle, CURLOPT_HTTPHEADER, shim.headers)) != CURLE_OK) return code;
        if ((code = libcurl.setopt(handle, CURLOPT_URL, url.c_str())) != CURLE_OK) return code;
        return Drive(handle, nullptr);
    }

    const bool ipv6 = parsed->host.find(':') != std::string::npos;
    const std::string bracketed = ipv6 ? "[" + parsed->host + "]" : parsed->host;
    const std::string plainUrl = "http://" + bracketed + ":" + std::to_string(parsed->port) + parsed->path;
    const std::string hostLine = parsed->port == 443 ? bracketed : bracketed + ":" + std::to_string(parsed->port);
    shim.ssl.host = parsed->host;

    HopTarget target;
    target.host = parsed->host;
    target.port = parsed->port;
    std::string connectTo;
    if (!shim.proxy.empty()) {
        std::string proxyHost;
        unsigned proxyPort = 0;
        if (!ProxyAuthority(shim.proxy, &proxyHost, &proxyPort)) return CURLE_COULDNT_RESOLVE_PROXY;
        target.viaProxy = true;
        target.proxyCredentials = shim.proxyCredentials;
        if (proxyHost.find(':') != std::string::npos && proxyHost.front() != '[') proxyHost = "[" + proxyHost + "]";
        connectTo = "::" + proxyHost + ":" + std::to_string(proxyPort);
    }
    Pump pump(shim.ssl, target, deadline);
    // A miss costs no connection.
    if (!pump.ChooseCertificate()) return CURLE_SSL_CERTPROBLEM;

    HopHeaders headers;
    curl_slist *lines = headers.Build(shim.headers, hostLine);
    if (lines == nullptr) return CURLE_OUT_OF_MEMORY;
    curl_slist connectList{connectTo.data(), nullptr};
    // libcurl must never send this hop to a proxy itself: the request would leave in plaintext.
    if ((code = libcurl.setopt(handle, CURLOPT_PROXY, "")) != CURLE_OK ||
        (code = libcurl.setopt(handle, CURLOPT_CONNECT_TO, connectTo.empty() ? nullptr : &connectList)) != CURLE_OK ||
        (code = libcurl.setopt(handle, CURLOPT_HTTPHEADER, lines)) != CURLE_OK ||
        // Never a connection libcurl keeps from a plain hop to the same host and port: this one must be the pump's.
        (code = libcurl.setopt(handle, CURLOPT_FRESH_CONNECT, 1L)) != CURLE_OK ||
        (code = libcurl.setopt(handle, CURLOPT_FORBID_REUSE, 1L)) != CURLE_OK ||
        (code = libcurl.setopt(handle, CURLOPT_OPENSOCKETFUNCTION, &Pump::OpenSocket)) != CURLE_OK ||
        (code = libcurl.setopt(handle, CURLOPT_OPENSOCKETDATA, &pump)) != CURLE_OK ||
        (code = libcurl.setopt(handle, CURLOPT_URL, plainUrl.c_str())) != CURLE_OK) {
        return code;
    }
    code = Drive(handle, &pump);
    libcurl.setopt(handle, CURLOPT_OPENSOCKETFUNCTION, nullptr);
    libcurl.setopt(handle, CURLOPT_CONNECT_TO, nullptr);
    libcurl.setopt(handle, CURLOPT_HTTPHEADER, nullptr);
    if (code != CURLE_OK && pump.ConnectFailure() != CURLE_OK) return pump.ConnectFailure();
    return code;
}

CURLcode Perform(CURL *handle) {
    Shim *found = Find(handle);
    if (found == nullptr) return libcurl.perform(handle);
    Shim &shim = *found;
    const Deadline deadline = shim.timeoutMs > 0 ? Deadline::After(shim.timeoutMs) : Deadline{};
    CURLcode code;
    if ((code = libcurl.setopt(handle, CURLOPT_FOLLOWLOCATION, 0L)) != CURLE_OK ||
        (code = libcurl.setopt(handle, CURLOPT_WRITEFUNCTION, &WriteBody)) != CURLE_OK ||
        (code = libcurl.setopt(handle, CURLOPT_WRITEDATA, &shim)) != CURLE_OK ||
        (code = libcurl.setopt(handle, CURLOPT_HEADERFUNCTION, &WriteHeader)) != CURLE_OK ||
        (code = libcurl.setopt(handle, CURLOPT_HEADERDATA, &shim)) != CURLE_OK) {
        return code;
    }
    std::string url = shim.url;
    for (long redirects = 0;; ++redirects) {
        code = Hop(handle, shim, url, deadline);
        if (code != CURLE_OK || !Followed(shim)) return code;
        if (shim.maxRedirects != kMaxRedirectsUnlimited && redirects >= shim.maxRedirects) {
            return CURLE_TOO_MANY_REDIRECTS;
        }
        std::string next = Resolve(url, shim.hopLocation);
        if (next.empty()) return CURLE_URL_MALFORMAT;
        const long status = shim.hopStatus;
        if (shim.post && (status == 301 || status == 302 || status == 303)) {
            if ((code = libcurl.setopt(handle, CURLOPT_HTTPGET, 1L)) != CURLE_OK) return code;
            shim.post = false;
        }
        url = next;
    }
}

}  // namespace

namespace {

// Keeps libcurl's entries, for the shim to forward to, and puts the shim's in their place.
void Install(EasyEntries *entries) {
    libcurl = *entries;
    *entries = {&Init, &Cleanup, &Setopt, &Perform};
}

}  // namespace

bool RegisterCurlBackEnd() {
    UrlRetrieverInternal::SetEasyEntriesHook(&Install);
    return true;
}

namespace {

// Every https transfer of the retriever goes through the package from the moment the engine is loaded.
const bool registeredAtLoad = RegisterCurlBackEnd();

}  // namespace

}  // namespace zt::ssp::curl
