// Endpoints and requests: the URL text, escaping checked on the target that reaches the test service,
// the body and header helpers, and the interactor's base URL.
#include <network/APIInteractor.h>
#include <network/Endpoint.h>
#include <network/Request.h>

#include <logging/Logger.h>

#include "NetworkTesting.h"
#include "vessa_service.h"

#include <gtest/gtest.h>

namespace quillon::endpoint_test {
namespace {

URL url(const std::string &text) { return *URL::make(text); }

TEST(Endpoint, JoinsComponentsAndQueryItems) {
    struct Row {
        std::string base;
        std::vector<std::string> path;
        std::vector<QueryItem> query;
        std::optional<std::string> expected;
    };
    const Row rows[] = {
        {"https://vessa.test/v1", {"certificates", "create"}, {}, "https://vessa.test/v1/certificates/create"},
        {"https://vessa.test/v1/", {"devices"}, {}, "https://vessa.test/v1/devices"},
        {"https://vessa.test", {"v1"}, {}, "https://vessa.test/v1"},
        {"https://vessa.test/v1",
         {"history"},
         {{"count", "10"}, {"bookmark", std::nullopt}, {"codes", "1,2"}},
         "https://vessa.test/v1/history?count=10&bookmark&codes=1,2"},
        {"https://vessa.test/v1?old=1#top", {"policy"}, {}, "https://vessa.test/v1/policy"},
        {"https://[::1]:8443/v1", {"a b"}, {}, "https://[::1]:8443/v1/a%20b"},
        {"https://vessa.test:port/v1", {"policy"}, {}, std::nullopt},
        {"https://[::1/v1", {"policy"}, {}, std::nullopt},
    };
    for (const Row &row : rows) EXPECT_EQ(Endpoint(url(row.base), row.path, row.query).url(), row.expected) << row.base;
}

TEST(Endpoint, EachComponentReachesTheServiceAsOneSegmentAndEachQueryValueWhole) {
    vessa_testing::VessaService service;
    const std::vector<std::string> texts = {"/",         "?", "#", "%", ".",      "..", "a b",
                                            "Кириллица", "&", "=", "+", "a/../b", "%2F"};
    for (const std::string &text : texts) {
        service.reset();
        const Endpoint endpoint(url(service.url("/v1")), {"data", text, "preview"},
                                {{"type", text}, {text, "raw"}, {"list", "a,b"}});
        testing::wait(Request(endpoint, Request::HTTPMethod::get).perform());
        const Json::Value journal = service.journal();
        ASSERT_EQ(journal.size(), 1u) << text;
        const Json::Value &segments = journal[0]["segments"];
        ASSERT_EQ(segments.size(), 4u) << text << " " << journal[0]["target"].asString();
        EXPECT_EQ(segments[2].asString(), text);
        const Json::Value &query = journal[0]["query"];
        ASSERT_EQ(query.size(), 3u) << journal[0]["target"].asString();
        EXPECT_EQ(query[0][1].asString(), text);
        EXPECT_EQ(query[1][0].asString(), text);
        EXPECT_NE(journal[0]["target"].asString().find("list=a,b"), std::string::npos);
    }
}

TEST(Request, BodyAndHeaders) {
    using H = Request::HeaderFieldKey;
    struct Row {
        const char *name;
        void (*apply)(Request &);
        std::vector<std::string> headers;
        std::optional<Data> body;
    };
    const Row rows[] = {
        {"fresh", [](Request &) {}, {}, std::nullopt},
        {"json",
         [](Request &r) { r.setBody(Data(10, 1), Request::BodyDataType::json); },
         {"Content-Length: 10", "Content-Type: application/json"},
         Data(10, 1)},
        {"octets",
         [](Request &r) { r.setBody(Data(3, 2), Request::BodyDataType::octetStream); },
         {"Content-Length: 3", "Content-Type: application/octet-stream"},
         Data(3, 2)},
        {"absent bytes change nothing",
         [](Request &r) {
             r.setBody(Data(2, 1), Request::BodyDataType::json);
             r.setBody(std::nullopt, Request::BodyDataType::octetStream);
         },
         {"Content-Length: 2", "Content-Type: application/json"},
         Data(2, 1)},
        {"a second body replaces",
         [](Request &r) {
             r.setBody(Data(2, 1), Request::BodyDataType::json);
             r.setBody(Data{}, Request::BodyDataType::octetStream);
         },
         {"Content-Length: 0", "Content-Type: application/octet-stream"},
         Data{}},
        {"header set and replaced",
         [](Request &r) {
             r.setHeader("one", H::authorizationHeader);
             r.setHeader("two", H::authorizationHeader);
             r.setHeader("u", H::uploadHeader);
         },
         {"Authorization: two", "TRUV-UPLOAD: u"},
         std::nullopt},
        {"absent value removes",
         [](Request &r) {
             r.setHeader("one", H::authorizationHeader);
             r.setHeader(std::nullopt, H::authorizationHeader);
         },
         {},
         std::nullopt},
    };
    for (const Row &row : rows) {
        Request request(Endpoint(url("https://vessa.test/v1"), {"echo"}), Request::HTTPMethod::post);
        row.apply(request);
        EXPECT_EQ(request.headersDescription(), row.headers) << row.name;
        EXPECT_EQ(request.body(), row.body) << row.name;
        EXPECT_FALSE(request.authorization());
    }
    EXPECT_EQ(rawValue(Request::HTTPMethod::post), "POST");
}

TEST(APIInteractionManager, GivesANewInteractorOfVersionOne) {
    oslog::Capture capture;
    Logger::setLevel(LogLevels::debug);
    for (const auto &[base, expected] : {std::pair{"https://vessa.test/api", "https://vessa.test/api/v1"},
                                         std::pair{"https://vessa.test/api/", "https://vessa.test/api/v1"},
                                         std::pair{"https://vessa.test", "https://vessa.test/v1"}})
        EXPECT_EQ(APIInteractionManager::interactor(url(base))->apiURL().absoluteString(), expected);
    Logger::setLevel(LogLevels());
    ASSERT_EQ(capture.records().size(), 3u);
    EXPECT_EQ(capture.records()[0].message, "Setting an API interactor");
    EXPECT_EQ(capture.records()[0].category, "Network");
}

}  // namespace
}  // namespace quillon::endpoint_test
