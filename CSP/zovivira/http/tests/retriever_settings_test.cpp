// UrlRetriever's settings as a request shows them: a fresh object, the three forms of the raw body, and
// what context_init keeps and drops.
#include <gtest/gtest.h>

#include <http/url_retriever.h>

#include "http_testing.h"
#include "loopback_server.h"
#include "multipart.h"

using http_testing::Body;
using http_testing::FileTimeValue;
using http_testing::HeaderText;
using loopback_http::LoopbackServer;
using loopback_http::Reply;
using loopback_http::Request;

TEST(RetrieverSettings, AFreshObjectHoldsNoResults) {
    UrlRetriever retriever;
    EXPECT_EQ(retriever.get_error(), 0u);
    EXPECT_EQ(retriever.get_code(), 0);
    EXPECT_EQ(retriever.get_data_len(), 0u);
    EXPECT_EQ(retriever.get_header_len(), 0u);
    EXPECT_STREQ(retriever.get_header(), "");
    EXPECT_EQ(retriever.is_modified(), 0);
    EXPECT_EQ(FileTimeValue(retriever.last_modified()), 0u);
    // No status yet: the transfer counts as not delivered.
    EXPECT_EQ(retriever.get_connection_error(), 12030u);
}

TEST(RetrieverSettings, EachFormOfTheRawBodyReplacesItExactly) {
    LoopbackServer server;
    server.Script("/echo", Reply::Text(200, ""));
    static const unsigned char bytes[] = {'b', 0, 'y', 0xFF};
    struct Case {
        const char *label;
        void (*set)(UrlRetriever &);
        const char *method;
        std::string body;
    };
    const Case cases[] = {
        {"bytes", [](UrlRetriever &r) { r.set_postmessage(bytes, sizeof bytes); }, "POST",
         std::string(reinterpret_cast<const char *>(bytes), sizeof bytes)},
        {"null bytes", [](UrlRetriever &r) { r.set_postmessage(static_cast<const unsigned char *>(nullptr), 5); },
         "GET", ""},
        {"text", [](UrlRetriever &r) { r.set_postmessage("text\0not sent"); }, "POST", "text"},
        {"null text",
         [](UrlRetriever &r) {
             r.set_postmessage("earlier");
             r.set_postmessage(static_cast<const char *>(nullptr));
         },
         "GET", ""},
        {"string", [](UrlRetriever &r) { r.set_postmessage(std::string("st\0ring", 7)); }, "POST",
         std::string("st\0ring", 7)},
        {"empty string",
         [](UrlRetriever &r) {
             r.set_postmessage("earlier");
             r.set_postmessage(std::string());
         },
         "GET", ""},
        {"last one wins",
         [](UrlRetriever &r) {
             r.set_postmessage("a longer first body");
             r.set_postmessage("second");
         },
         "POST", "second"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        UrlRetriever retriever;
        c.set(retriever);
        ASSERT_TRUE(retriever.retrieve_url(server.Url("/echo").c_str()));
        Request request = server.Journal().back();
        EXPECT_EQ(request.method, c.method);
        EXPECT_TRUE(request.body == c.body);
    }
}

TEST(RetrieverSettings, ContextInitDropsTheBodiesAndHeaderLinesAndKeepsTheRest) {
    LoopbackServer server;
    server.Script("/first", Reply::Text(404, "first body"));
    server.Script("/second", Reply::Text(200, "second body"));
    std::vector<std::string> headers = {"X-Request: first"};
    UrlRetriever::FormFields fields = {{"field", "value"}};
    UrlRetriever retriever;
    retriever.set_headers(headers);
    retriever.set_postfields(fields);
    retriever.set_postmessage("raw body");
    ASSERT_FALSE(retriever.retrieve_url(server.Url("/first").c_str()));
    size_t headerLength = retriever.get_header_len();

    retriever.context_init();
    EXPECT_EQ(retriever.get_data_len(), 0u);
    EXPECT_EQ(retriever.get_header_len(), headerLength);
    EXPECT_EQ(retriever.get_error(), 404u);
    EXPECT_EQ(retriever.get_code(), 404);

    // The raw body and the header lines are gone, the form stays; the error is never reset.
    EXPECT_TRUE(retriever.retrieve_url(server.Url("/second").c_str()));
    Request second = server.Journal().back();
    EXPECT_EQ(second.method, "POST");
    EXPECT_FALSE(second.Header("X-Request").has_value());
    std::optional<std::vector<loopback_http::FormPart>> parts = loopback_http::ParseMultipart(second);
    ASSERT_TRUE(parts.has_value());
    ASSERT_EQ(parts->size(), 1u);
    EXPECT_EQ((*parts)[0].content, "value");
    EXPECT_EQ(Body(retriever), "second body");
    EXPECT_EQ(retriever.get_code(), 200);
    EXPECT_EQ(retriever.get_error(), 404u);
    EXPECT_EQ(retriever.get_connection_error(), 404u);
    EXPECT_GT(retriever.get_header_len(), headerLength);
    EXPECT_EQ(HeaderText(retriever).find("HTTP/1.1 404"), 0u);
}

TEST(RetrieverSettings, ContextInitEndsAnEmptyRawPost) {
    LoopbackServer server;
    server.Script("/doc", Reply::Text(200, ""));
    UrlRetriever retriever;
    retriever.set_raw_post(1);
    ASSERT_TRUE(retriever.retrieve_url(server.Url("/doc").c_str()));
    EXPECT_EQ(server.Journal().back().method, "POST");
    retriever.context_init();
    ASSERT_TRUE(retriever.retrieve_url(server.Url("/doc").c_str()));
    EXPECT_EQ(server.Journal().back().method, "GET");
}
