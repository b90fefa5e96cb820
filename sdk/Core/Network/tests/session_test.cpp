// The service session: the failure table and the reply headers from scripted engine results, what
// the log may show, and real exchanges with the test service whose failures release the signing key.
#include <network/FutureExtensions.h>
#include <network/Request.h>
#include <network/VessaURLSession.h>

#include <bridge/libvessa.h>
#include <bridge/url_retrieving.h>
#include <extensions/Extensions.h>
#include <logging/Logger.h>
#include <models/ModelFields.h>

#include <DeviceTesting.h>
#include <HostTesting.h>

#include "NetworkTesting.h"
#include "vessa_service.h"

#include <gtest/gtest.h>

namespace quillon::session_test {
namespace {

using testing::wait;

Request::Call getCall(const std::string &path) {
    Request::Call call;
    call.logMessage = "Test call";
    call.path = {path};
    return call;
}

Data bytes(std::string_view text) { return Data(text.begin(), text.end()); }

struct Seen {
    std::string url;
    std::vector<std::string> headers;
    bool isPost = false;
    std::optional<Data> body;
};

class Session : public ::testing::Test {
protected:
    void SetUp() override { host::testing::useTestEnvironment(); }
    void TearDown() override {
        VessaURLSession::setRetrieverForTesting({});
        VessaURLSession::setTimeoutForTesting(testing::kTransferLimitSeconds);
        Logger::setLevel(LogLevels());
    }
    // The engine's result the next exchanges get, and what they were asked.
    void script(CSPRetrievingResult result) {
        VessaURLSession::setRetrieverForTesting([this, result](const std::string &url,
                                                               const std::vector<std::string> &headers, bool isPost,
                                                               const std::optional<Data> &body, std::uint64_t) {
            seen_ = {url, headers, isPost, body};
            return std::make_shared<CSPRetrievingResult>(result);
        });
    }
    Result<VessaURLSession::Response> get(const std::string &target = "https://vessa.test/v1") {
        return wait(Request(Endpoint(*URL::make(target), {"policy"}), Request::HTTPMethod::get).perform());
    }
    std::vector<std::string> lines(oslog::LogType type) const {
        std::vector<std::string> found;
        for (const oslog::Record &record : capture_.records())
            if (record.type == type && record.category == "Network") found.push_back(record.message);
        return found;
    }

    Seen seen_;
    oslog::Capture capture_;
};

const std::string kServerError = R"({"error":"not_found","errorDescription":"No such user","errorSource":"users"})";

TEST_F(Session, FailuresMapInTheTablesOrder) {
    struct Row {
        const char *name;
        std::uint64_t status;
        std::uint32_t errorCode, connectionErrorCode;
        std::optional<std::string> header, body;
        std::optional<VessaError> error;  // none: success
        std::string errorLine;
    };
    const std::string described = "No such user (not_found, users)";
    const Row rows[] = {
        {"404 with the error object", 404, 404, 404, "HTTP/1.1 404 Not Found\r\n", kServerError,
         VessaError::networkError(404, described), described},
        {"engine codes 0", 404, 0, 0, std::nullopt, kServerError, VessaError::networkError(0, described), described},
        {"500 without JSON", 500, 500, 500, std::nullopt, "<html>oops</html>", VessaError::internalError(),
         "Undefined error"},
        {"500 with two members", 500, 500, 500, std::nullopt, R"({"error":"x","errorDescription":"y"})",
         VessaError::internalError(), "Undefined error"},
        {"a table code wins", 500, 12029, 12029, std::nullopt, kServerError, VessaError::errorFromWinCode(12029),
         VessaError::errorFromWinCode(12029)->what()},
        {"then the connection code", 503, 503, 12030, std::nullopt, kServerError, VessaError::errorFromWinCode(12030),
         VessaError::errorFromWinCode(12030)->what()},
        {"a 200 status line succeeds", 302, 302, 12030, "HTTP/1.1 302 Found\r\nHTTP/1.1 200 OK\r\n", "{}", std::nullopt,
         ""},
        {"200 despite an engine code", 200, 12002, 12002, std::nullopt, "{}", std::nullopt, ""},
        {"200 with an empty body", 200, 0, 0, std::nullopt, "", std::nullopt, ""},
        {"200 without a body", 200, 0, 0, std::nullopt, std::nullopt, VessaError::internalError(), "Undefined error"},
        {"cut short after its 200 line", 0, 12030, 12030, "HTTP/1.1 200 OK\r\n", "{\"a\"",
         VessaError::errorFromWinCode(12030), VessaError::errorFromWinCode(12030)->what()},
        {"no status at all", 0, 12007, 12007, std::nullopt, std::nullopt, VessaError::errorFromWinCode(12007),
         VessaError::errorFromWinCode(12007)->what()},
    };
    Logger::setLevel(LogLevels::debug);
    for (const Row &row : rows) {
        CSPRetrievingResult result;
        result.httpCode = row.status;
        result.errorCode = row.errorCode;
        result.connectionErrorCode = row.connectionErrorCode;
        if (row.header) result.header = bytes(*row.header);
        if (row.body) result.data = bytes(*row.body);
        script(result);
        capture_.clear();
        const auto reply = get();
        const auto error = testing::vessaError(reply);
        EXPECT_EQ(error, row.error) << row.name;
        if (!row.error) {
            ASSERT_TRUE(reply.isSuccess()) << row.name;
            EXPECT_EQ(reply.value().data, bytes(*row.body)) << row.name;
            EXPECT_TRUE(lines(oslog::LogType::error).empty()) << row.name;
        } else {
            EXPECT_EQ(lines(oslog::LogType::error), std::vector<std::string>{row.errorLine}) << row.name;
        }
    }
}

TEST_F(Session, ReplyHeadersKeepOnlyLinesOfOneNameAndOneValue) {
    CSPRetrievingResult result;
    result.httpCode = 200;
    result.data = bytes("{}");
    result.header = bytes(
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nDate: Tue, 15 Dec 2026 10:00:00 GMT\r\n"
        "X-Twice: 1\r\nX-Twice: 2\r\nx-twice: 3\r\nBlank:   \r\n: empty name\r\nKvVessa-TotalPageCount:  7 \r\n\r\n");
    script(result);
    const auto reply = get();
    ASSERT_TRUE(reply.isSuccess());
    EXPECT_EQ(reply.value().headers, (std::map<std::string, std::string>{{"Blank", ""},
                                                                         {"Content-Type", "application/json"},
                                                                         {"KvVessa-TotalPageCount", "7"},
                                                                         {"X-Twice", "2"},
                                                                         {"x-twice", "3"}}));
}

TEST_F(Session, LogsTheRequestWithoutItsSecretsAndCopiesItForTheCall) {
    CSPRetrievingResult result;
    result.httpCode = 200;
    result.data = bytes(R"({"reply":"secret-nonce"})");
    script(result);
    const std::string body = R"({"pinCode":"123456"})";
    const auto send = [&](const char *target) {
        capture_.clear();
        Request request(Endpoint(*URL::make(target), {"operations", "sign"}), Request::HTTPMethod::post);
        request.setBody(bytes(body), Request::BodyDataType::json);
        request.setHeader("Quillon kid-1:" + std::string(44, 'H') + ":" + std::string(44, 'N'),
                          Request::HeaderFieldKey::authorizationHeader);
        EXPECT_TRUE(wait(request.perform()).isSuccess());
    };
    Logger::setLevel(LogLevels::debug);
    send("https://vessa.test/v1");
    EXPECT_EQ(seen_.url, "https://vessa.test/v1/operations/sign");
    EXPECT_TRUE(seen_.isPost);
    EXPECT_EQ(seen_.body, bytes(body));
    EXPECT_EQ(seen_.headers[0], "Authorization: Quillon kid-1:" + std::string(44, 'H') + ":" + std::string(44, 'N'));
    EXPECT_EQ(lines(oslog::LogType::defaultType),
              (std::vector<std::string>{"Performing POST request to https://vessa.test/v1/operations/sign",
                                        "Headers:\nAuthorization: Quillon kid-1:<redacted>\nContent-Length: 20\n"
                                        "Content-Type: application/json",
                                        "Response: 0\n"}));
    for (const oslog::Record &record : capture_.records()) {
        EXPECT_EQ(record.message.find("123456"), std::string::npos);
        EXPECT_EQ(record.message.find("HHHH"), std::string::npos);
        EXPECT_EQ(record.message.find("secret-nonce"), std::string::npos);
    }

    Logger::setLevel(LogLevels{LogLevels::debug, LogLevels::keys});
    send("https://vessa.test/v1");
    EXPECT_EQ(lines(oslog::LogType::info),
              (std::vector<std::string>{"Data: " + body, R"(Data: {"reply":"secret-nonce"})"}));

    // An endpoint without URL still reaches the engine, with an empty URL.
    Logger::setLevel(LogLevels::debug);
    capture_.clear();
    EXPECT_TRUE(get("https://vessa.test:bad/v1").isSuccess());
    EXPECT_EQ(seen_.url, "");
    EXPECT_EQ(lines(oslog::LogType::defaultType).front(), "Performing GET request to ");
}

// Real exchanges with the test service: each failure arrives as its VessaError, decoding failures as
// the coder's, and in every case the signing key is released once, before the result is seen.
class SessionWithService : public Session {
protected:
    Future<Data> call(const std::string &path) { return Request::send(*URL::make(service_.url("/v1")), getCall(path)); }
    KeyDataHandle key() { return testing::engineKeyOfValue(Data(32, 0x33)); }

    template <class Value>
    void expectReleasedBeforeTheResult(const Future<Value> &source, const KeyDataHandle &handle,
                                       const std::function<void(const Result<Value> &)> &check) {
        // The engine hands a released handle's number out again.
        bridge_.clear();
        bool releasedFirst = false;
        const Future<Value> freed = free(source, handle);
        freed.observe([&, handle](const Result<Value> &) { releasedFirst = bridge_.releases(handle.handle) == 1; });
        check(wait(freed));
        EXPECT_TRUE(releasedFirst);
        EXPECT_EQ(bridge_.releases(handle.handle), 1);
        VessaHandle engine;
        engine.handle = handle.handle;
        EXPECT_FALSE(libvessa::generateHMAC(engine, {1}));
    }

    vessa_testing::VessaService service_;
    testing::RecordingBridge bridge_;
};

TEST_F(SessionWithService, BrokenRepliesAndUnreachableServices) {
    struct Row {
        const char *name;
        Json::Value reply;
        std::int64_t code;
    };
    const auto scripted = [](const char *json) {
        Json::Value value;
        Json::Reader().parse(json, value);
        return value;
    };
    const Row rows[] = {
        {"a body shorter than its length", scripted(R"({"body":"{\"a\":1}","shortBy":3})"), 12030},
        {"closed without a reply", scripted(R"({"close":true})"), 12030},
        {"a body beyond the bound", scripted(R"({"bodyLength":67108865})"), 12030},
        {"a stall beyond the timeout", scripted(R"({"delayMs":2500,"body":"{}"})"), 12002},
        {"404 without a body", scripted(R"({"status":404})"), 404},
    };
    for (const Row &row : rows) {
        VessaURLSession::setTimeoutForTesting(row.code == 12002 ? 1 : testing::kTransferLimitSeconds);
        service_.script(row.reply);
        const KeyDataHandle handle = key();
        expectReleasedBeforeTheResult<Data>(call("policy"), handle, [&](const Result<Data> &result) {
            const auto error = testing::vessaError(result);
            ASSERT_TRUE(error) << row.name;
            if (row.code == 404) {
                EXPECT_EQ(*error, VessaError::internalError()) << row.name;
            } else {
                ASSERT_TRUE(error->network()) << row.name;
                EXPECT_EQ(error->network()->code, row.code) << row.name;
            }
        });
    }
    service_.script(
        scripted(R"({"status":500,"body":"{\"error\":\"e\",\"errorDescription\":\"d\",\"errorSource\":\"s\"}"})"));
    const auto served = wait(call("policy"));
    EXPECT_EQ(testing::vessaError(served), VessaError::networkError(500, "d (e, s)"));
    const auto unknown = wait(call("nowhere"));
    EXPECT_EQ(testing::vessaError(unknown),
              VessaError::networkError(404, "unknown path (not_found, vessa-test-service)"));

    const KeyDataHandle handle = key();
    // Nothing listens on port 1 of the loopback address.
    const auto refused = Request::send(*URL::make("http://127.0.0.1:1/v1"), getCall("policy"));
    expectReleasedBeforeTheResult<Data>(refused, handle, [](const Result<Data> &result) {
        const auto error = testing::vessaError(result);
        ASSERT_TRUE(error && error->network());
        EXPECT_EQ(error->network()->code, 12029);
    });
}

TEST_F(SessionWithService, BadJsonFromTheServiceGivesTheCodersError) {
    struct Row {
        const char *body;
        bool unwrapFailsAsMissingData;
    };
    const Row rows[] = {
        {R"({"signTemplateId":"t","certId":5,"pinCode":"p"})", true},
        {R"({"signTemplateId":"t",)", false},
        {"not json", false},
    };
    for (const Row &row : rows) {
        Json::Value reply;
        reply["body"] = row.body;
        service_.script(reply);
        const KeyDataHandle handle = key();
        expectReleasedBeforeTheResult<VessaSignParams>(
            decode<VessaSignParams>(call("policy")), handle, [&](const Result<VessaSignParams> &result) {
                ASSERT_FALSE(result.isSuccess());
                EXPECT_THROW(std::rethrow_exception(result.error()), DecodingError) << row.body;
            });
        service_.script(reply);
        const auto unwrapped = wait(unwrap(call("policy"), "devices"));
        if (row.unwrapFailsAsMissingData)
            EXPECT_EQ(testing::vessaError(unwrapped), VessaError::missingRequiredData());
        else
            EXPECT_THROW(std::rethrow_exception(unwrapped.error()), DecodingError) << row.body;
    }
}

}  // namespace
}  // namespace quillon::session_test
