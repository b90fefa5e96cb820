// UrlRetriever against the loopback server: requests as they arrive, statuses, redirects, failures of
// the transfer, large bodies and the reply cap, concurrent retrievals.
#include <gtest/gtest.h>
#include <netdb.h>

#include <random>
#include <thread>

#include <http/url_retriever.h>
#include <winapi/errors.h>

#include "curl_binding.h"
#include "http_testing.h"
#include "loopback_server.h"
#include "multipart.h"

using http_testing::Body;
using http_testing::FileTimeValue;
using http_testing::HeaderText;
using loopback_http::Framing;
using loopback_http::LoopbackServer;
using loopback_http::Reply;
using loopback_http::Request;

namespace {

constexpr const char *kUserAgent = "UrlRetriever (Mozilla MSIE 6 Win 2000)";

// The status codes of the header blocks in a header text, in order.
std::vector<int> StatusesOf(const std::string &header_text) {
    std::vector<int> statuses;
    for (size_t at = 0; (at = header_text.find("HTTP/1.1 ", at)) != std::string::npos; at += 9) {
        statuses.push_back(std::stoi(header_text.substr(at + 9, 3)));
    }
    return statuses;
}

bool HasHeader(const Request &request, const char *name) { return request.Header(name).has_value(); }

}  // namespace

TEST(RetrieverTransfer, GetCarriesTheCallersHeaderLinesInOrderAndTheUserAgent) {
    LoopbackServer server;
    server.Script("/doc", Reply::Text(200, "the body"));
    std::vector<std::string> headers = {"X-First: 1", "Accept: text/plain", "X-Last: three words"};
    UrlRetriever retriever;
    retriever.set_headers(headers);
    ASSERT_TRUE(retriever.retrieve_url(server.Url("/doc?q=1").c_str()));
    EXPECT_EQ(Body(retriever), "the body");
    EXPECT_EQ(retriever.get_code(), 200);
    EXPECT_EQ(retriever.get_error(), 0u);
    EXPECT_EQ(retriever.get_connection_error(), 0u);
    EXPECT_EQ(retriever.is_modified(), 1);

    std::vector<Request> journal = server.Journal();
    ASSERT_EQ(journal.size(), 1u);
    EXPECT_EQ(journal[0].method, "GET");
    EXPECT_EQ(journal[0].target, "/doc?q=1");
    EXPECT_EQ(journal[0].Header("User-Agent"), kUserAgent);
    std::vector<std::string> ours;
    for (const std::string &line : journal[0].header_lines) {
        if (line.rfind("X-", 0) == 0 || line.rfind("Accept:", 0) == 0) ours.push_back(line);
    }
    EXPECT_EQ(ours, headers);
}

TEST(RetrieverTransfer, RawPostBodiesArriveByteExact) {
    std::mt19937 random(81);
    std::string megabyte(1 << 20, '\0');
    for (char &c : megabyte) c = static_cast<char>(random());
    for (size_t i = 0; i < megabyte.size(); i += 4096) megabyte[i] = '\0';

    LoopbackServer server;
    server.Script("/post", Reply::Text(200, "taken"));
    for (const std::string &body : {std::string(), std::string(1, '\0'), megabyte}) {
        SCOPED_TRACE(body.size());
        UrlRetriever retriever;
        retriever.set_postmessage(reinterpret_cast<const unsigned char *>(body.data()), body.size());
        retriever.set_raw_post(1);
        ASSERT_TRUE(retriever.retrieve_url(server.Url("/post").c_str()));
        Request request = server.Journal().back();
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(request.Header("Content-Length"), std::to_string(body.size()));
        EXPECT_TRUE(request.body == body);
        EXPECT_EQ(request.Header("Content-Type")->find("multipart"), std::string::npos);
    }
}

TEST(RetrieverTransfer, FormFieldsGiveWayToARawBodyAndOtherwiseMakeAMultipartForm) {
    LoopbackServer server;
    server.Script("/form", Reply::Text(200, ""));
    UrlRetriever::FormFields fields = {{"CURLOPT_POST", "1"}, {"blob", std::string("a\0b", 3)}};

    UrlRetriever raw;
    raw.set_postfields(fields);
    raw.set_postmessage("raw text");
    ASSERT_TRUE(raw.retrieve_url(server.Url("/form").c_str()));
    Request plain = server.Journal().back();
    EXPECT_EQ(plain.method, "POST");
    EXPECT_EQ(plain.body, "raw text");
    EXPECT_FALSE(loopback_http::ParseMultipart(plain).has_value());

    UrlRetriever form;
    form.set_postfields(fields);
    ASSERT_TRUE(form.retrieve_url(server.Url("/form").c_str()));
    Request multipart = server.Journal().back();
    EXPECT_EQ(multipart.method, "POST");
    std::optional<std::vector<loopback_http::FormPart>> parts = loopback_http::ParseMultipart(multipart);
    ASSERT_TRUE(parts.has_value());
    ASSERT_EQ(parts->size(), 2u);
    EXPECT_EQ((*parts)[0].name, "CURLOPT_POST");
    EXPECT_EQ((*parts)[0].content, "1");
    EXPECT_EQ((*parts)[1].name, "blob");
    EXPECT_EQ((*parts)[1].content, std::string("a\0b", 3));
}

TEST(RetrieverTransfer, AnEmptyRawPostIsAPostOfNothingWithoutAForm) {
    LoopbackServer server;
    server.Script("/empty", Reply::Text(200, ""));
    UrlRetriever::FormFields fields = {{"CURLOPT_POST", "1"}};
    UrlRetriever retriever;
    retriever.set_postfields(fields);
    retriever.set_raw_post(1);
    ASSERT_TRUE(retriever.retrieve_url(server.Url("/empty").c_str()));
    Request request = server.Journal().back();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.Header("Content-Length"), "0");
    EXPECT_EQ(request.body, "");
    EXPECT_EQ(request.Header("Content-Type")->find("boundary"), std::string::npos);
}

TEST(RetrieverTransfer, ALastModifiedTimeMakesNoConditionalRequest) {
    LoopbackServer server;
    server.Script("/doc", Reply::Text(200, "fresh"));
    UrlRetriever retriever;
    FILETIME time{};
    time.dwHighDateTime = 0x01D10BE0;  // 2015
    retriever.set_last_modified(time);
    ASSERT_TRUE(retriever.retrieve_url(server.Url("/doc").c_str()));
    Request request = server.Journal().back();
    EXPECT_FALSE(HasHeader(request, "If-Modified-Since"));
    EXPECT_FALSE(HasHeader(request, "If-Unmodified-Since"));
    EXPECT_EQ(retriever.is_modified(), 1);
}

TEST(RetrieverTransfer, StatusesOtherThan200And301AreTheError) {
    LoopbackServer server;
    server.Script("/gone", Reply::Text(404, "no such document"));
    server.Script("/same", Reply::Text(304, ""));
    server.Script("/oops", Reply::Text(500, "broken"));
    struct Case {
        const char *path;
        int64_t status;
    };
    for (Case c : {Case{"/gone", 404}, Case{"/same", 304}, Case{"/oops", 500}}) {
        SCOPED_TRACE(c.path);
        UrlRetriever retriever;
        EXPECT_FALSE(retriever.retrieve_url(server.Url(c.path).c_str()));
        EXPECT_EQ(retriever.get_code(), c.status);
        EXPECT_EQ(retriever.get_error(), static_cast<DWORD>(c.status));
        EXPECT_EQ(retriever.get_connection_error(), static_cast<DWORD>(c.status));
        EXPECT_EQ(retriever.is_modified(), 0);
    }
    UrlRetriever missing;
    missing.retrieve_url(server.Url("/gone").c_str());
    EXPECT_EQ(Body(missing), "no such document");
}

TEST(RetrieverTransfer, LastModifiedOfTheDocumentIsReadAsAFileTime) {
    LoopbackServer server;
    Reply dated = Reply::Text(200, "dated");
    dated.header_lines.push_back("Last-Modified: Wed, 21 Oct 2015 07:28:00 GMT");
    server.Script("/dated", dated);
    server.Script("/undated", Reply::Text(200, "undated"));

    UrlRetriever withTime;
    ASSERT_TRUE(withTime.retrieve_url(server.Url("/dated").c_str()));
    EXPECT_EQ(withTime.is_modified(), 1);
    EXPECT_EQ(FileTimeValue(withTime.last_modified()), 130898860800000000ull);

    UrlRetriever withoutTime;
    FILETIME reference{};
    reference.dwLowDateTime = 12345;
    withoutTime.set_last_modified(reference);
    ASSERT_TRUE(withoutTime.retrieve_url(server.Url("/undated").c_str()));
    EXPECT_EQ(withoutTime.is_modified(), 1);
    EXPECT_EQ(FileTimeValue(withoutTime.last_modified()), 0u);
}

TEST(RetrieverTransfer, TenRedirectsAreFollowedAndTheEleventhFails) {
    LoopbackServer server;
    server.Script("/final", Reply::Text(200, "arrived"));
    server.ScriptRedirectChain("/ten", 10, "/final");
    server.ScriptRedirectChain("/eleven", 11, "/final");

    UrlRetriever ten;
    ASSERT_TRUE(ten.retrieve_url(server.Url("/ten/0").c_str()));
    EXPECT_EQ(Body(ten), "arrived");
    EXPECT_EQ(ten.get_code(), 200);
    std::string text = HeaderText(ten);
    std::vector<int> expected(10, 302);
    expected.push_back(200);
    EXPECT_EQ(StatusesOf(text), expected);
    size_t previous = 0;
    for (int i = 1; i <= 10; ++i) {
        std::string location = i < 10 ? "Location: /ten/" + std::to_string(i) : std::string("Location: /final");
        size_t at = text.find(location);
        ASSERT_NE(at, std::string::npos) << location;
        EXPECT_GT(at, previous);
        previous = at;
    }

    UrlRetriever eleven;
    EXPECT_FALSE(eleven.retrieve_url(server.Url("/eleven/0").c_str()));
    EXPECT_EQ(eleven.get_error(), NTE_FAIL);
    EXPECT_EQ(server.Journal().size(), 11u + 11u);
}

TEST(RetrieverTransfer, AFinal301WithoutLocationSucceedsAsNotModified) {
    LoopbackServer server;
    server.Script("/moved", Reply::Text(301, "moved, but where"));
    UrlRetriever retriever;
    ASSERT_TRUE(retriever.retrieve_url(server.Url("/moved").c_str()));
    EXPECT_EQ(retriever.get_code(), 301);
    EXPECT_EQ(retriever.is_modified(), 0);
    EXPECT_EQ(retriever.get_error(), 0u);
    EXPECT_EQ(retriever.get_connection_error(), 0u);
}

TEST(RetrieverTransfer, RedirectsAndUrlsOfOtherSchemesAreRefused) {
    LoopbackServer server;
    server.Script("/to-file", Reply::Redirect(302, "file:///etc/passwd"));
    server.Script("/to-dict", Reply::Redirect(301, "dict://127.0.0.1:" + std::to_string(server.port()) + "/x"));
    for (const char *path : {"/to-file", "/to-dict"}) {
        SCOPED_TRACE(path);
        UrlRetriever retriever;
        EXPECT_FALSE(retriever.retrieve_url(server.Url(path).c_str()));
        EXPECT_EQ(retriever.get_error(), 12006u);
        EXPECT_EQ(retriever.get_data_len(), 0u);
    }
    EXPECT_EQ(server.Journal().size(), 2u);

    std::string port = std::to_string(server.port());
    for (std::string url : {"https://127.0.0.1:" + port + "/doc", "HTTPS://127.0.0.1:" + port + "/doc",
                            std::string("file:///etc/passwd"), "ftp://127.0.0.1:" + port + "/doc"}) {
        SCOPED_TRACE(url);
        UrlRetriever retriever;
        EXPECT_FALSE(retriever.retrieve_url(url.c_str()));
        EXPECT_EQ(retriever.get_error(), 12006u);
        EXPECT_EQ(retriever.get_data_len(), 0u);
    }
    UrlRetriever viaTlsProxy;
    viaTlsProxy.set_proxy_addr(("https://127.0.0.1:" + port).c_str());
    EXPECT_FALSE(viaTlsProxy.retrieve_url(server.Url("/doc").c_str()));
    EXPECT_EQ(viaTlsProxy.get_error(), 12006u);
    EXPECT_EQ(server.Accepted(), 2u);
}

TEST(RetrieverTransfer, ASecondRetrievalAppendsToTheFirst) {
    LoopbackServer server;
    server.Script("/a", Reply::Text(200, "first|"));
    server.Script("/b", Reply::Pattern(3, 7, Framing::kChunked));
    UrlRetriever retriever;
    ASSERT_TRUE(retriever.retrieve_url(server.Url("/a").c_str()));
    ASSERT_TRUE(retriever.retrieve_url(server.Url("/b").c_str()));
    unsigned char tail[3];
    loopback_http::FillPattern(7, 0, tail, 3);
    EXPECT_EQ(Body(retriever), "first|" + std::string(reinterpret_cast<char *>(tail), 3));
    EXPECT_EQ(StatusesOf(HeaderText(retriever)), (std::vector<int>{200, 200}));
}

TEST(RetrieverTransfer, FailuresOfTheTransferGiveTheirCodes) {
    LoopbackServer server;
    server.Script("/stall", Reply::Stall());
    server.Script("/hang-up", Reply::CloseWithoutAnswer());
    Reply cut = Reply::Text(200, "short");
    cut.header_lines.push_back("Content-Length: 100");
    server.Script("/cut", cut);
    http_testing::ClosedPort closed;
    struct Case {
        std::string url;
        unsigned timeout;
        DWORD error;
    };
    const Case cases[] = {
        {"http://no-such-host.invalid/doc", 0, 12007},
        {"http://127.0.0.1:" + std::to_string(closed.port()) + "/doc", 0, 12029},
        {server.Url("/stall"), 300, 12002},
        {server.Url("/hang-up"), 0, 12030},
        {server.Url("/cut"), 0, 12030},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.url);
        UrlRetriever retriever;
        retriever.set_timeout(c.timeout);
        EXPECT_FALSE(retriever.retrieve_url(c.url.c_str()));
        EXPECT_EQ(retriever.get_error(), c.error);
        EXPECT_EQ(retriever.get_connection_error(), c.error);
        EXPECT_EQ(retriever.get_code(), 0);
    }
}

TEST(RetrieverTransfer, TheTestsResolveLoopbackNamesOnly) {
    addrinfo *found = nullptr;
    EXPECT_EQ(getaddrinfo("example.com", "80", nullptr, &found), EAI_NONAME);
    ASSERT_EQ(getaddrinfo("localhost", "80", nullptr, &found), 0);
    freeaddrinfo(found);
}

TEST(RetrieverTransfer, AThumbprintOfTheWrongLengthFailsBeforeAnyConnection) {
    LoopbackServer server;
    for (size_t length : {39u, 41u, 0u}) {
        SCOPED_TRACE(length);
        UrlRetriever retriever;
        retriever.set_client_cert(std::string(length, 'a').c_str(), 0);
        EXPECT_FALSE(retriever.retrieve_url(server.Url("/doc").c_str()));
        EXPECT_EQ(retriever.get_error(), 12169u);
    }
    EXPECT_EQ(server.Accepted(), 0u);

    UrlRetriever cleared;
    cleared.set_client_cert("short", 1);
    cleared.set_client_cert(nullptr, 0);
    EXPECT_FALSE(cleared.retrieve_url(server.Url("/doc").c_str()));
    EXPECT_EQ(cleared.get_error(), 404u);
}

TEST(RetrieverTransfer, AProxyGetsTheAbsoluteTargetAndTheCredentials) {
    LoopbackServer proxy;
    proxy.EnableProxy("agent:s3cret pass");
    proxy.Script("/doc", Reply::Text(200, "through the proxy"));
    UrlRetriever retriever;
    retriever.set_proxy_addr(proxy.Url("").c_str());
    retriever.set_proxy_auth("agent:s3cret pass");
    ASSERT_TRUE(retriever.retrieve_url("http://origin.example/doc?x=1"));
    EXPECT_EQ(Body(retriever), "through the proxy");
    Request request = proxy.Journal().back();
    EXPECT_EQ(request.target, "http://origin.example/doc?x=1");
    EXPECT_EQ(request.Header("Proxy-Authorization"), "Basic " + loopback_http::Base64("agent:s3cret pass"));

    UrlRetriever wrong;
    wrong.set_proxy_addr(proxy.Url("").c_str());
    wrong.set_proxy_auth("agent:guess");
    EXPECT_FALSE(wrong.retrieve_url("http://origin.example/doc"));
    EXPECT_EQ(wrong.get_error(), 407u);
}

TEST(RetrieverTransfer, HundredMebibyteBodiesArriveWholeInEveryFraming) {
    constexpr uint64_t kSize = uint64_t{100} << 20;
    LoopbackServer server;
    server.Script("/length", Reply::Pattern(kSize, 1, Framing::kLength));
    server.Script("/chunked", Reply::Pattern(kSize, 2, Framing::kChunked));
    server.Script("/close", Reply::Pattern(kSize, 3, Framing::kClose));
    struct Case {
        const char *path;
        uint64_t seed;
    };
    for (Case c : {Case{"/length", 1}, Case{"/chunked", 2}, Case{"/close", 3}}) {
        SCOPED_TRACE(c.path);
        UrlRetriever retriever;
        ASSERT_TRUE(retriever.retrieve_url(server.Url(c.path).c_str()));
        ASSERT_EQ(retriever.get_data_len(), kSize);
        EXPECT_EQ(http_testing::Sha256Hex(retriever.get_data(), retriever.get_data_len()),
                  http_testing::PatternSha256Hex(c.seed, kSize));
    }
}

TEST(RetrieverTransfer, TheReplyCapStopsABodyBeyond64MiB) {
    constexpr uint64_t kCap = uint64_t{64} << 20;
    LoopbackServer server;
    server.Script("/at-cap", Reply::Pattern(kCap, 4, Framing::kLength));
    server.Script("/beyond", Reply::Pattern(kCap + (1 << 20), 5, Framing::kLength));
    server.Script("/beyond-close", Reply::Pattern(kCap + 1, 6, Framing::kClose));

    UrlRetriever atCap;
    atCap.set_flags(UrlRetriever::kFlagCapReply);
    ASSERT_TRUE(atCap.retrieve_url(server.Url("/at-cap").c_str()));
    EXPECT_EQ(http_testing::Sha256Hex(atCap.get_data(), atCap.get_data_len()), http_testing::PatternSha256Hex(4, kCap));

    for (const char *path : {"/beyond", "/beyond-close"}) {
        SCOPED_TRACE(path);
        UrlRetriever beyond;
        beyond.set_flags(UrlRetriever::kFlagCapReply);
        EXPECT_FALSE(beyond.retrieve_url(server.Url(path).c_str()));
        EXPECT_EQ(beyond.get_error(), 12030u);
        EXPECT_EQ(beyond.get_data_len(), 0u);
    }
}

TEST(RetrieverTransfer, ThreadsRetrieveTheirOwnBodiesWhileTheFirstBindingIsRaced) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 3;
    LoopbackServer server;
    for (int i = 0; i < kThreads; ++i) {
        Reply reply = Reply::Pattern((256 << 10) + i, 100 + i, i % 2 ? Framing::kChunked : Framing::kLength);
        reply.delay = std::chrono::milliseconds(5);
        server.Script("/t/" + std::to_string(i), reply);
    }
    UrlRetrieverInternal::ResetBindingForTesting(false);
    std::vector<std::string> digests(kThreads);
    std::vector<int> successes(kThreads, 0);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            for (int round = 0; round < kRounds; ++round) {
                UrlRetriever retriever;
                if (!retriever.retrieve_url(server.Url("/t/" + std::to_string(i)).c_str())) continue;
                std::string digest = http_testing::Sha256Hex(retriever.get_data(), retriever.get_data_len());
                if (round == 0) digests[i] = digest;
                if (digest == digests[i]) ++successes[i];
            }
        });
    }
    for (std::thread &thread : threads) thread.join();
    for (int i = 0; i < kThreads; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(successes[i], kRounds);
        EXPECT_EQ(digests[i], http_testing::PatternSha256Hex(100 + i, (256 << 10) + i));
    }
}
