// Retrieval by URL against the loopback HTTP server, the URL cache in the current user's store "cache"
// (also across processes) and the posting of PKI requests.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <support/lasterror.h>
#include <support/registry.h>
#include <winapi/errors.h>
#include <winapi/sspi.h>

#include "chain/retrieval.h"
#include "http/url_retriever.h"
#include "cms/messages.h"
#include "chain_testing.h"
#include "fresh_process.h"
#include "loopback_server.h"
#include "url_cache.h"
#include "zovivira/ASN1Blob.h"

using namespace chain_testing;
using loopback_http::LoopbackServer;
using loopback_http::Reply;

namespace {

// The message layer fills the CryptoAPI layer's table (for PKCS#7 stores) when its object is linked in.
[[maybe_unused]] const auto kMessageLayer = &CryptMsgClose;

constexpr DWORD kInvalidArg = static_cast<DWORD>(E_INVALIDARG);
// What a failed download says, as a Windows caller meets it.
constexpr DWORD kHttpNotFound = 0x80190194;  // HTTP 404
constexpr DWORD kHttpServerError = 0x801901F4;  // HTTP 500
constexpr DWORD kUnknownHost = 0x80072EE7;  // HRESULT of ERROR_INTERNET_NAME_NOT_RESOLVED
constexpr DWORD kRefused = 0x80072EFD;  // HRESULT of ERROR_INTERNET_CANNOT_CONNECT
constexpr DWORD kUnsupportedScheme = 0x80072EE6;  // HRESULT of ERROR_INTERNET_UNRECOGNIZED_SCHEME
constexpr DWORD kBrokenTransfer = 0x80072EFE;  // HRESULT of ERROR_INTERNET_CONNECTION_ABORTED
constexpr DWORD kTimeout = 0x80072EE2;  // HRESULT of ERROR_INTERNET_TIMEOUT
const char *const kMaxElements = "\\config\\Zovivira\\cache_settings\\max_elements";

std::string Text(const Bytes &b) { return std::string(b.begin(), b.end()); }

std::string Pem(const Bytes &der, const char *label) {
    CACMPT_BLOB blob(der.data(), static_cast<unsigned>(der.size()));
    const CACMPT_BLOB b64 = blob.toBase64();
    std::string body(reinterpret_cast<const char *>(b64.data), b64.length);
    return label != nullptr ? std::string("-----BEGIN ") + label + "-----\n" + body + "-----END " + label + "-----\n"
                            : body;
}

// The output of a command (the OpenSSL tool makes the PKCS#7 bundles).
Bytes Run(const std::string &command) {
    Bytes out;
    FILE *pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return out;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.insert(out.end(), buffer, buffer + n);
    pclose(pipe);
    return out;
}

Bytes Pkcs7Of(const std::vector<std::string> &names) {
    std::string command = "openssl crl2pkcs7 -nocrl -outform DER";
    for (const std::string &name : names)
        command += " -certfile <(openssl x509 -inform DER -in " + FixturePath(name + ".der") + ")";
    return Run("bash -c '" + command + "'");
}

Bytes EncodedOf(const void *object, bool crl) {
    if (crl) {
        auto c = static_cast<PCCRL_CONTEXT>(object);
        return Bytes(c->pbCrlEncoded, c->pbCrlEncoded + c->cbCrlEncoded);
    }
    auto c = static_cast<PCCERT_CONTEXT>(object);
    return Bytes(c->pbCertEncoded, c->pbCertEncoded + c->cbCertEncoded);
}

size_t Requests(const LoopbackServer &server, const std::string &path) {
    size_t n = 0;
    for (const auto &r : server.Journal()) n += r.Path() == path;
    return n;
}

BOOL Retrieve(const std::string &url, uintptr_t type, DWORD flags, void **out) {
    *out = nullptr;
    return CryptRetrieveObjectByUrlA(url.c_str(), reinterpret_cast<LPCSTR>(type), flags, 3000, out, nullptr, nullptr,
                                     nullptr, nullptr);
}

void Release(void *object, uintptr_t type, DWORD flags) {
    if (object == nullptr) return;
    if (type == kUrlObjectPkcs7 || (flags & 1))
        CertCloseStore(object, 0);
    else if (type == kUrlObjectCrl)
        CertFreeCRLContext(static_cast<PCCRL_CONTEXT>(object));
    else if (type == kUrlObjectCertificate)
        CertFreeCertificateContext(static_cast<PCCERT_CONTEXT>(object));
    else
        std::free(object);
}

// DER of a tag and its contents (definite length).
Bytes DerOf(BYTE tag, const Bytes &contents) {
    Bytes out{tag};
    const size_t n = contents.size();
    if (n < 0x80) {
        out.push_back(static_cast<BYTE>(n));
    } else {
        Bytes length;
        for (size_t v = n; v != 0; v >>= 8) length.insert(length.begin(), static_cast<BYTE>(v));
        out.push_back(static_cast<BYTE>(0x80 | length.size()));
        out.insert(out.end(), length.begin(), length.end());
    }
    out.insert(out.end(), contents.begin(), contents.end());
    return out;
}

// The elements of a DER SEQUENCE, each whole (tag, length, contents).
std::vector<Bytes> ElementsOf(const Bytes &sequence) {
    std::vector<Bytes> out;
    size_t at = 1, n = sequence[at++];
    if (n & 0x80) {
        const size_t count = n & 0x7F;
        n = 0;
        for (size_t i = 0; i < count; ++i) n = n << 8 | sequence[at++];
    }
    for (const size_t end = at + n; at < end;) {
        const size_t start = at++;
        size_t length = sequence[at++];
        if (length & 0x80) {
            const size_t count = length & 0x7F;
            length = 0;
            for (size_t i = 0; i < count; ++i) length = length << 8 | sequence[at++];
        }
        at += length;
        out.emplace_back(sequence.begin() + static_cast<long>(start), sequence.begin() + static_cast<long>(at));
    }
    return out;
}

// The CRL with its nextUpdate taken out (its signature no longer verifies; caching does not look at it).
Bytes WithoutNextUpdate(const Bytes &crl) {
    std::vector<Bytes> outer = ElementsOf(crl), tbs = ElementsOf(outer[0]);
    // version, signature, issuer, thisUpdate, nextUpdate, ...
    tbs.erase(tbs.begin() + 4);
    Bytes contents;
    for (const Bytes &e : tbs) contents.insert(contents.end(), e.begin(), e.end());
    outer[0] = DerOf(0x30, contents);
    contents.clear();
    for (const Bytes &e : outer) contents.insert(contents.end(), e.begin(), e.end());
    return DerOf(0x30, contents);
}

}  // namespace

TEST(UrlRetrieval, RefusedArgumentsAndUrlsMakeNoRequest) {
    ASSERT_TRUE(LoadCert("rsa-root"));
    LoopbackServer server;
    server.Script("/c", Reply::Text(200, Text(Fixture("rsa-root.der"))));
    const std::string good = server.Url("/c");
    struct Case {
        std::string url;
        uintptr_t type;
        DWORD flags;
    };
    const std::vector<Case> cases = {
        {good, 3, 0},  // trust lists are not retrieved
        {good, 5, 0},
        {good, kUrlObjectBlob, 1},  // several objects need a store
        {good, kUrlObjectCertificate, 0x10},
        {"ldap://127.0.0.1/cn=x", 1, 0},
        {"file:///etc/passwd", 1, 0},
        {"ftp://127.0.0.1/x", 1, 0},
        {"http://", 1, 0},
        {"http:///x", 1, 0},
        {"", 1, 0},
        {good + " x", 1, 0},
        {good + "\r\nX: y", 1, 0},
        {good + "?" + std::string(5000, 'a'), 1, 0},
    };
    for (const Case &c : cases) {
        void *out = reinterpret_cast<void *>(1);
        SetLastError(0);
        EXPECT_FALSE(Retrieve(c.url, c.type, c.flags, &out)) << c.url.substr(0, 40) << " " << c.type;
        EXPECT_EQ(GetLastError(), kInvalidArg) << c.url.substr(0, 40);
    }
    EXPECT_FALSE(CryptRetrieveObjectByUrlA(nullptr, reinterpret_cast<LPCSTR>(1), 0, 0, nullptr, nullptr, nullptr,
                                           nullptr, nullptr));
    // A character outside the single-byte code page is refused rather than cut.
    std::wstring wide(good.begin(), good.end());
    wide += L"\x4E2D";
    void *out = nullptr;
    EXPECT_FALSE(CryptRetrieveObjectByUrlW(wide.c_str(), reinterpret_cast<LPCSTR>(1), 0, 3000, &out, nullptr, nullptr,
                                           nullptr, nullptr));
    EXPECT_EQ(GetLastError(), kInvalidArg);
    EXPECT_TRUE(server.Journal().empty());
    // The uppercase scheme is still http.
    std::string upper = "HTTP" + good.substr(4);
    ASSERT_TRUE(Retrieve(upper, kUrlObjectCertificate, 8, &out)) << std::hex << GetLastError();
    Release(out, kUrlObjectCertificate, 8);
}

TEST(UrlRetrieval, FormsOfACertificateGiveOneContextAndFailuresTheirCodes) {
    ClearUrlCache();
    const Bytes der = Fixture("rsa-ca.der");
    LoopbackServer server;
    server.Script("/der", Reply::Text(200, Text(der)));
    server.Script("/pem", Reply::Text(200, Pem(der, "CERTIFICATE")));
    server.Script("/b64", Reply::Text(200, Pem(der, nullptr)));
    server.Script("/junk", Reply::Text(200, "not a certificate"));
    server.Script("/empty", Reply::Text(200, ""));
    for (const char *path : {"/der", "/pem", "/b64"}) {
        void *out = nullptr;
        ASSERT_TRUE(Retrieve(server.Url(path), kUrlObjectCertificate, 8, &out)) << path << std::hex << GetLastError();
        EXPECT_EQ(EncodedOf(out, false), der) << path;
        Release(out, kUrlObjectCertificate, 0);
    }
    struct Case {
        const char *path;
        DWORD flags;
        DWORD code;
    };
    // Code 0: the decoder's own error.
    for (const Case &c : {Case{"/missing", 0, kHttpNotFound}, Case{"/junk", 0, 0}, Case{"/empty", 0, kInvalidArg},
                          Case{"/never", 2, CRYPT_E_NOT_FOUND}}) {
        void *out = nullptr;
        EXPECT_FALSE(Retrieve(server.Url(c.path), kUrlObjectCertificate, c.flags, &out)) << c.path;
        if (c.code != 0)
            EXPECT_EQ(GetLastError(), c.code) << c.path;
        else
            EXPECT_TRUE(GetLastError() != 0 && GetLastError() != CRYPT_E_NOT_FOUND) << std::hex << GetLastError();
    }
    EXPECT_EQ(Requests(server, "/missing"), 1u);
    EXPECT_EQ(Requests(server, "/never"), 0u);  // cache only: nothing goes out
}

TEST(UrlRetrieval, BundlesStoresAndRawData) {
    const Bytes bundle = Pkcs7Of({"rsa-root", "rsa-ca", "rsa-ee"});
    ASSERT_FALSE(bundle.empty());
    LoopbackServer server;
    server.Script("/p7", Reply::Text(200, Text(bundle)));
    server.Script("/one", Reply::Text(200, Text(Fixture("rsa-ee.der"))));
    auto count = [](void *store) {
        int n = 0;
        PCCERT_CONTEXT c = nullptr;
        while ((c = CertEnumCertificatesInStore(static_cast<HCERTSTORE>(store), c)) != nullptr) ++n;
        return n;
    };
    void *out = nullptr;
    ASSERT_TRUE(Retrieve(server.Url("/p7"), kUrlObjectCertificate, 1 | 8, &out)) << std::hex << GetLastError();
    EXPECT_EQ(count(out), 3);
    Release(out, 1, 1);
    ASSERT_TRUE(Retrieve(server.Url("/p7"), kUrlObjectPkcs7, 8, &out)) << std::hex << GetLastError();
    EXPECT_EQ(count(out), 3);
    Release(out, kUrlObjectPkcs7, 0);
    ASSERT_TRUE(Retrieve(server.Url("/one"), kUrlObjectCertificate, 1 | 8, &out));
    EXPECT_EQ(count(out), 1);
    Release(out, 1, 1);
    // Raw data: one block, the blob record at 16 and the bytes at 32.
    ASSERT_TRUE(Retrieve(server.Url("/one"), kUrlObjectBlob, 0, &out));
    const auto *block = static_cast<const BYTE *>(out);
    const auto *array = static_cast<const CRYPT_BLOB_ARRAY *>(out);
    ASSERT_EQ(array->cBlob, 1u);
    EXPECT_EQ(reinterpret_cast<const BYTE *>(array->rgBlob), block + 16);
    EXPECT_EQ(array->rgBlob->pbData, block + 32);
    EXPECT_EQ(Bytes(array->rgBlob->pbData, array->rgBlob->pbData + array->rgBlob->cbData), Fixture("rsa-ee.der"));
    Release(out, kUrlObjectBlob, 0);
}

// An issuer bundle fetched once answers later retrievals of its URL from the cache with every certificate it
// brought, also after the server has gone; a fresh bundle replaces the entry whole.
TEST(UrlRetrieval, ABundleIsServedWholeFromTheCache) {
    ClearUrlCache();
    const Bytes three = Pkcs7Of({"rsa-root", "rsa-ca", "rsa-ee"}), two = Pkcs7Of({"rsa-root", "rsa-ca"});
    ASSERT_FALSE(three.empty());
    ASSERT_FALSE(two.empty());
    LoopbackServer server;
    server.Script("/p7", Reply::Text(200, Text(three)));
    auto encodings = [](void *store) {
        std::multiset<Bytes> found;
        for (PCCERT_CONTEXT c = nullptr; (c = CertEnumCertificatesInStore(static_cast<HCERTSTORE>(store), c));)
            found.insert(Bytes(c->pbCertEncoded, c->pbCertEncoded + c->cbCertEncoded));
        return found;
    };
    const std::multiset<Bytes> all = {Fixture("rsa-root.der"), Fixture("rsa-ca.der"), Fixture("rsa-ee.der")};
    const std::string url = server.Url("/p7");
    void *out = nullptr;
    ASSERT_TRUE(Retrieve(url, kUrlObjectCertificate, CRYPT_RETRIEVE_MULTIPLE_OBJECTS, &out)) << std::hex
                                                                                              << GetLastError();
    EXPECT_EQ(encodings(out), all);
    Release(out, kUrlObjectCertificate, CRYPT_RETRIEVE_MULTIPLE_OBJECTS);
    server.Script("/p7", Reply::Text(200, Text(two)));
    for (DWORD flags : {0u, DWORD{CRYPT_CACHE_ONLY_RETRIEVAL}}) {
        SCOPED_TRACE(flags);
        ASSERT_TRUE(Retrieve(url, kUrlObjectCertificate, CRYPT_RETRIEVE_MULTIPLE_OBJECTS | flags, &out));
        EXPECT_EQ(encodings(out), all);
        Release(out, kUrlObjectCertificate, CRYPT_RETRIEVE_MULTIPLE_OBJECTS);
    }
    EXPECT_EQ(Requests(server, "/p7"), 1u);
    // Fetched again over the wire: the smaller bundle takes the entry's place, none of the first stays behind.
    ASSERT_TRUE(Retrieve(url, kUrlObjectCertificate, CRYPT_RETRIEVE_MULTIPLE_OBJECTS | CRYPT_WIRE_ONLY_RETRIEVAL, &out));
    Release(out, kUrlObjectCertificate, CRYPT_RETRIEVE_MULTIPLE_OBJECTS);
    server.Stop();
    ASSERT_TRUE(Retrieve(url, kUrlObjectCertificate, CRYPT_RETRIEVE_MULTIPLE_OBJECTS | CRYPT_CACHE_ONLY_RETRIEVAL, &out));
    EXPECT_EQ(encodings(out), (std::multiset<Bytes>{Fixture("rsa-root.der"), Fixture("rsa-ca.der")}));
    Release(out, kUrlObjectCertificate, CRYPT_RETRIEVE_MULTIPLE_OBJECTS);
}

TEST(UrlRetrieval, RedirectsOutsideHttpLongChainsAndHugeBodiesFail) {
    LoopbackServer server;
    server.Script("/huge", Reply::Pattern(UrlRetriever::kReplyCap + 1, 7, loopback_http::Framing::kChunked));
    server.Script("/file", Reply::Redirect(302, "file:///etc/passwd"));
    server.ScriptRedirectChain("/r", 11, "/target");
    server.Script("/target", Reply::Text(200, Text(Fixture("rsa-ee.der"))));
    // The capped body is cut (a broken transfer) unless a loaded machine lets the 3 s time-out come first.
    const struct {
        const char *path;
        DWORD code;
        DWORD orCode;
    } cases[] = {{"/file", kUnsupportedScheme, kUnsupportedScheme},
                 {"/r/0", CRYPT_E_NOT_FOUND, CRYPT_E_NOT_FOUND},
                 {"/huge", kBrokenTransfer, kTimeout}};
    for (const auto &c : cases) {
        void *out = nullptr;
        EXPECT_FALSE(Retrieve(server.Url(c.path), kUrlObjectCertificate, 8, &out)) << c.path;
        const DWORD error = GetLastError();
        EXPECT_TRUE(error == c.code || error == c.orCode) << c.path << std::hex << " " << error;
    }
    EXPECT_EQ(Requests(server, "/target"), 0u);
}

// Each way a download fails leaves its own code, and each code has a text: a refused connection, an HTTP error
// status, a host name that does not resolve (.invalid never does, with or without a network).
TEST(UrlRetrieval, FailedDownloadsSayWhatHappened) {
    ClearUrlCache();
    LoopbackServer server;
    server.Script("/broken", Reply::Text(500, "broken"));
    const std::string missing = server.Url("/missing");
    const std::string broken = server.Url("/broken");
    LoopbackServer stopped;
    const std::string refused = stopped.Url("/c");
    stopped.Stop();
    const struct {
        std::string url;
        DWORD code;
    } cases[] = {{missing, kHttpNotFound},
                 {broken, kHttpServerError},
                 {refused, kRefused},
                 {"http://zt-retrieval.invalid/c", kUnknownHost}};
    for (const auto &c : cases) {
        for (uintptr_t type : {kUrlObjectCertificate, kUrlObjectBlob}) {
            void *out = nullptr;
            SetLastError(0);
            EXPECT_FALSE(Retrieve(c.url, type, 8, &out)) << c.url;
            EXPECT_EQ(GetLastError(), c.code) << c.url << std::hex << " " << GetLastError();
        }
        char text[512] = {};
        EXPECT_GT(CSP_FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, c.code, 0,
                                     text, sizeof text, nullptr),
                  0u)
            << std::hex << c.code;
    }
}

TEST(UrlRetrieval, CachedObjectsServeWithoutRequestAndStaleCrlsAreReplaced) {
    ClearUrlCache();
    LoopbackServer server;
    const Bytes current = Fixture("policy/pkup-crl-2025060100.der");  // thisUpdate 2025, nextUpdate 2045
    const Bytes future = Fixture("policy/pkup-crl-2027060100.der");  // not valid before mid-2027
    server.Script("/crl", Reply::Text(200, Text(current)));
    server.Script("/cert", Reply::Text(200, Text(Fixture("rsa-ee.der"))));
    const std::string crlUrl = server.Url("/crl");
    {
        // A copy that is not valid now sits in the cache under the URL.
        Crl stale(CertCreateCRLContext(kEncoding, future.data(), static_cast<DWORD>(future.size())));
        UrlCache cache(kUrlObjectCrl, true);
        ASSERT_TRUE(cache.enabled());
        EXPECT_EQ(cache.CacheItem(crlUrl, {}, stale.get()),
                  static_cast<DWORD>(SEC_E_CONTEXT_EXPIRED));  // never cached while invalid
        EXPECT_EQ(cache.CacheItemNoTimeCheck(crlUrl, {}, stale.get()), 0u);
    }
    void *out = nullptr;
    ASSERT_TRUE(Retrieve(crlUrl, kUrlObjectCrl, 0, &out)) << std::hex << GetLastError();
    EXPECT_EQ(EncodedOf(out, true), current);
    Release(out, kUrlObjectCrl, 0);
    EXPECT_EQ(Requests(server, "/crl"), 1u);
    {
        UrlCache cache(kUrlObjectCrl, false);
        CachedUrlObject *entry = cache.FindItem(crlUrl);
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(EncodedOf(entry->context, true), current);
    }
    // Now current: served from the cache, as a context and as a store, also in cache-only mode.
    for (DWORD flags : {0u, 1u, 2u}) {
        ASSERT_TRUE(Retrieve(crlUrl, kUrlObjectCrl, flags, &out)) << flags;
        Release(out, kUrlObjectCrl, flags);
    }
    EXPECT_EQ(Requests(server, "/crl"), 1u);
    // Wire only goes out again.
    ASSERT_TRUE(Retrieve(crlUrl, kUrlObjectCrl, 4, &out));
    Release(out, kUrlObjectCrl, 4);
    EXPECT_EQ(Requests(server, "/crl"), 2u);
    // A certificate fetched once is served from the cache after the server has gone.
    ASSERT_TRUE(Retrieve(server.Url("/cert"), kUrlObjectCertificate, 0, &out));
    Release(out, kUrlObjectCertificate, 0);
    const std::string certUrl = server.Url("/cert");
    // A CRL without nextUpdate is never cached: each retrieval goes out.
    const Bytes open = WithoutNextUpdate(current);
    ASSERT_EQ(ElementsOf(ElementsOf(open)[0]).size() + 1, ElementsOf(ElementsOf(current)[0]).size());
    server.Script("/open", Reply::Text(200, Text(open)));
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(Retrieve(server.Url("/open"), kUrlObjectCrl, 0, &out)) << std::hex << GetLastError();
        EXPECT_EQ(EncodedOf(out, true), open);
        Release(out, kUrlObjectCrl, 0);
    }
    EXPECT_EQ(Requests(server, "/open"), 2u);
    EXPECT_EQ(UrlCache(kUrlObjectCrl, false).FindItem(server.Url("/open")), nullptr);
    server.Stop();
    ASSERT_TRUE(Retrieve(certUrl, kUrlObjectCertificate, 0, &out)) << std::hex << GetLastError();
    EXPECT_EQ(EncodedOf(out, false), Fixture("rsa-ee.der"));
    Release(out, kUrlObjectCertificate, 0);
}

TEST(UrlCacheStore, KeysStoresAndTheOffSwitch) {
    EXPECT_EQ(UrlCacheKey("HTTP://Host.Example:80/Path?Q"), "http://host.example:80/Path?Q");
    EXPECT_EQ(UrlCacheKey("http://User@HOST/a"), "http://User@host/a");
    zt::provider::testing::RunInFreshProcess([] {
        Cert a = LoadCert("rsa-root"), b = LoadCert("rsa-ca"), c = LoadCert("rsa-ee");
        {
            UrlCache cache(kUrlObjectCertificate, true);
            ASSERT_EQ(cache.CacheItem("http://Example.TEST/x", {}, a.get()), 0u);
            ASSERT_EQ(cache.CacheItem("http://example.test/x", {}, b.get()), 0u);  // the same entry
            ASSERT_EQ(cache.CacheItem("http://example.test/X", {}, c.get()), 0u);  // another one
            EXPECT_EQ(cache.size(), 2u);
            HCERTSTORE three = StoreOf({"gost256-root", "gost256-ca", "gost256-ee"});
            EXPECT_TRUE(cache.CacheStore("http://example.test/bundle", {}, three));
            CertCloseStore(three, 0);
        }
        UrlCache cache(kUrlObjectCertificate, false);
        EXPECT_EQ(cache.size(), 3u);
        ASSERT_NE(cache.FindItem("http://EXAMPLE.test/x"), nullptr);
        EXPECT_EQ(EncodedOf(cache.FindItem("http://example.test/x")->context, false), Fixture("rsa-ca.der"));
        // The bundle's entry holds every certificate of the store, read back from the persistent store.
        const CachedUrlObject *bundle = cache.FindItem("http://example.test/bundle");
        ASSERT_NE(bundle, nullptr);
        std::multiset<Bytes> held;
        for (const void *k : bundle->Contexts()) held.insert(EncodedOf(k, false));
        EXPECT_EQ(held, (std::multiset<Bytes>{Fixture("gost256-root.der"), Fixture("gost256-ca.der"),
                                              Fixture("gost256-ee.der")}));
    });
    for (long off : {0L, -1L}) {
        zt::provider::testing::RunInFreshProcess([off] {
            ASSERT_EQ(support_registry_put_long(kMaxElements, off), 0u);
            Cert a = LoadCert("rsa-root");
            UrlCache cache(kUrlObjectCertificate, true);
            EXPECT_FALSE(cache.enabled());
            EXPECT_EQ(cache.CacheItem("http://example.test/a", {}, a.get()), static_cast<DWORD>(SEC_E_INTERNAL_ERROR));
            EXPECT_EQ(cache.FindItem("http://example.test/a"), nullptr);
        });
    }
}

TEST(UrlCacheStore, LeastRecentlyUsedGoesAcrossProcessesAndALoweredMaximumPrunes) {
    zt::provider::testing::RunStepsInFreshProcesses(3, [](int step) {
        Cert a = LoadCert("rsa-root"), b = LoadCert("rsa-ca"), c = LoadCert("rsa-ee");
        if (step == 0) {
            ASSERT_EQ(support_registry_put_long(kMaxElements, 2), 0u);
            UrlCache cache(kUrlObjectCertificate, true);
            ASSERT_EQ(cache.CacheItem("http://example.test/a", {}, a.get()), 0u);
            ASSERT_EQ(cache.CacheItem("http://example.test/b", {}, b.get()), 0u);
            ASSERT_NE(cache.FindItem("http://example.test/a"), nullptr);  // b is now the least recently used
            ASSERT_EQ(cache.CacheItem("http://example.test/c", {}, c.get()), 0u);
            EXPECT_EQ(cache.size(), 2u);
            EXPECT_EQ(cache.FindItem("http://example.test/b"), nullptr);
        } else if (step == 1) {
            {
                UrlCache cache(kUrlObjectCertificate, false);
                EXPECT_EQ(cache.size(), 2u);
                EXPECT_NE(cache.FindItem("http://example.test/a"), nullptr);
                EXPECT_NE(cache.FindItem("http://example.test/c"), nullptr);
                EXPECT_EQ(cache.FindItem("http://example.test/b"), nullptr);
            }
            ASSERT_EQ(support_registry_put_long(kMaxElements, 1), 0u);
            UrlCache pruning(kUrlObjectCertificate, true);
            EXPECT_EQ(pruning.size(), 1u);
        } else {
            HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_REGISTRY_W, kEncoding, 0,
                                             CERT_SYSTEM_STORE_CURRENT_USER, L"cache");
            int n = 0;
            for (PCCERT_CONTEXT k = nullptr; (k = CertEnumCertificatesInStore(store, k)) != nullptr;) ++n;
            CertCloseStore(store, 0);
            EXPECT_EQ(n, 1);
        }
    });
}

TEST(PkiRequest, PostsTheRequestWithItsHeadersAndMapsFailures) {
    LoopbackServer server;
    server.Script("/ocsp", Reply::Text(200, std::string(5000, 'r')));
    server.Script("/fail", Reply::Text(500, "no"));
    const Bytes body = {0x30, 0x03, 0x02, 0x01, 0x00};
    CRYPT_DATA_BLOB request{static_cast<DWORD>(body.size()), const_cast<BYTE *>(body.data())};
    auto wide = [](const std::string &s) { return std::wstring(s.begin(), s.end()); };
    CACMPT_BLOB reply;
    EXPECT_EQ(SendPKIRequest(wide(server.Url("/ocsp")).c_str(), L"Content-Type: application/ocsp-request",
                             L"Accept: application/ocsp-response", nullptr, nullptr, &request, &reply),
              200);
    EXPECT_EQ(reply.length, 5000u);
    EXPECT_EQ(reply.capacity, 8192u);
    const auto journal = server.Journal();
    ASSERT_EQ(journal.size(), 1u);
    EXPECT_EQ(journal[0].method, "POST");
    EXPECT_EQ(journal[0].body, std::string(body.begin(), body.end()));
    int first = -1, second = -1;
    for (size_t k = 0; k < journal[0].header_lines.size(); ++k) {
        if (journal[0].header_lines[k] == "Content-Type: application/ocsp-request") first = static_cast<int>(k);
        if (journal[0].header_lines[k] == "Accept: application/ocsp-response") second = static_cast<int>(k);
    }
    EXPECT_GE(first, 0);
    EXPECT_GT(second, first);
    EXPECT_EQ(SendPKIRequest(wide(server.Url("/fail")).c_str(), L"A: 1", L"B: 2", nullptr, nullptr, &request, &reply),
              500);
    EXPECT_EQ(SendPKIRequest(L"http://127.0.0.1:1/x", L"A: 1", L"B: 2", nullptr, nullptr, &request, &reply), 456);
    const std::wstring longText(255, L'a');
    EXPECT_EQ(SendPKIRequest(longText.c_str(), L"A: 1", L"B: 2", nullptr, nullptr, &request, &reply),
              static_cast<int>(kInvalidArg));
    EXPECT_EQ(
        SendPKIRequest(wide(server.Url("/ocsp")).c_str(), L"A: \x4E2D", L"B: 2", nullptr, nullptr, &request, &reply),
        static_cast<int>(kInvalidArg));
    EXPECT_EQ(server.Journal().size(), 2u);
}
