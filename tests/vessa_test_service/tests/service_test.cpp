// The Vessa test service's own checks: refusals with the error object, the journal, scripted replies as
// they go on the wire, and the service's life beside the test process.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "pdf.h"
#include "vessa_service.h"

namespace vessa_testing {
namespace {

// Sends the bytes on a new connection and answers everything that comes back until the service closes.
std::string Exchange(uint16_t port, const std::string &bytes) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(s, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    EXPECT_EQ(send(s, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    shutdown(s, SHUT_WR);
    std::string reply;
    char chunk[65536];
    for (ssize_t got; (got = recv(s, chunk, sizeof chunk, 0)) > 0;) reply.append(chunk, static_cast<size_t>(got));
    close(s);
    return reply;
}

// False once the process is gone or has ended unreaped.
bool Alive(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    size_t name = line.rfind(')');
    return name != std::string::npos && name + 2 < line.size() && line[name + 2] != 'Z';
}

int StatusOf(const std::string &reply) { return reply.size() > 12 ? std::atoi(reply.c_str() + 9) : 0; }

std::string BodyOf(const std::string &reply) {
    size_t end = reply.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : reply.substr(end + 4);
}

TEST(VessaTestService, RefusesEachMalformedRequestWithTheErrorObjectAndServesTheNext) {
    struct Case {
        const char *name;
        std::string request;
        int status;
        const char *verdict;
    };
    const std::string big(70 * 1024, 'a');
    const Case cases[] = {
        {"request line without version", "GET /v1/echo\r\n\r\n", 400, "malformed request line"},
        {"request line with a bad target", "GET v1/echo HTTP/1.1\r\n\r\n", 400, "malformed request line"},
        {"duplicated length", "POST /v1/echo HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 1\r\n\r\nx", 400,
         "duplicated Content-Length"},
        {"negative length", "POST /v1/echo HTTP/1.1\r\nContent-Length: -1\r\n\r\n", 400, "bad Content-Length"},
        {"chunked body", "POST /v1/echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\n\r\n", 400,
         "transfer coding refused"},
        {"header without colon", "GET /v1/echo HTTP/1.1\r\nX-Bad\r\n\r\n", 400, "header line without colon"},
        {"header with CR", "GET /v1/echo HTTP/1.1\r\nX-Bad: a\rb\r\n\r\n", 400, "header line with CR, LF or NUL"},
        {"header with NUL", std::string("GET /v1/echo HTTP/1.1\r\nX-Bad: a\0b\r\n\r\n", 38), 400,
         "header line with CR, LF or NUL"},
        {"head too large", "GET /v1/echo HTTP/1.1\r\nX-Big: " + big + "\r\n\r\n", 400, "request head too large"},
        {"body too large", "POST /v1/echo HTTP/1.1\r\nContent-Length: 67108865\r\n\r\n", 400, "request body too large"},
        {"body cut short", "POST /v1/echo HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc", 400, "request body cut short"},
        {"unknown path", "GET /v1/nowhere HTTP/1.1\r\n\r\n", 404, "unknown path"},
        {"wrong method", "PUT /v1/echo HTTP/1.1\r\n\r\n", 405, "method not allowed"},
    };
    VessaService service;
    for (const Case &c : cases) {
        service.reset();
        std::string reply = Exchange(service.port(), c.request);
        EXPECT_EQ(StatusOf(reply), c.status) << c.name;
        Json::Value error;
        std::string errors;
        std::istringstream body(BodyOf(reply));
        ASSERT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), body, &error, &errors)) << c.name;
        EXPECT_EQ(error["errorDescription"].asString(), c.verdict) << c.name;
        EXPECT_TRUE(error["error"].isString() && error["errorSource"].isString()) << c.name;
        std::string after = Exchange(service.port(), "POST /v1/echo HTTP/1.1\r\nContent-Length: 2\r\n\r\nok");
        EXPECT_EQ(StatusOf(after), 200) << "after " << c.name;
        EXPECT_EQ(BodyOf(after), "ok");
        Json::Value journal = service.journal();
        ASSERT_EQ(journal.size(), 2u) << c.name;
        EXPECT_EQ(journal[0]["verdict"].asString(), c.verdict) << c.name;
        EXPECT_EQ(journal[0]["status"].asInt(), c.status) << c.name;
        EXPECT_EQ(journal[1]["verdict"].asString(), "accepted");
    }
}

TEST(VessaTestService, JournalsTheRequestAsItArrivedAndDecoded) {
    VessaService service;
    service.script(Json::Value(Json::objectValue));  // any request: 200, empty body
    std::string wire =
        "POST /v1/a%2Fb/c?b=%20x&a=1&flag HTTP/1.1\r\nX-One: 1\r\nx-two:  two \r\n"
        "Content-Length: 3\r\n\r\n" +
        std::string("\x01\x00\x02", 3);
    EXPECT_EQ(StatusOf(Exchange(service.port(), wire)), 200);
    Json::Value journal = service.journal();
    ASSERT_EQ(journal.size(), 1u);
    const Json::Value &entry = journal[0];
    EXPECT_EQ(entry["method"].asString(), "POST");
    EXPECT_EQ(entry["target"].asString(), "/v1/a%2Fb/c?b=%20x&a=1&flag");
    Json::FastWriter writer;
    EXPECT_EQ(writer.write(entry["segments"]), "[\"v1\",\"a/b\",\"c\"]\n");
    EXPECT_EQ(writer.write(entry["query"]), "[[\"b\",\" x\"],[\"a\",\"1\"],[\"flag\",\"\"]]\n");
    EXPECT_EQ(writer.write(entry["headers"]), "[\"X-One: 1\",\"x-two:  two \",\"Content-Length: 3\"]\n");
    EXPECT_EQ(VessaService::body(entry), std::string("\x01\x00\x02", 3));
    EXPECT_EQ(entry["verdict"].asString(), "accepted");
    EXPECT_EQ(entry["status"].asInt(), 200);
}

TEST(VessaTestService, ScriptedRepliesGoOutFirstInFirstOutAsWritten) {
    struct Case {
        const char *name;
        const char *script;  // JSON
        std::string expected;  // the whole reply on the wire
    };
    const Case cases[] = {
        {"status and body", R"({"status": 404, "body": "gone"})",
         "HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\nConnection: close\r\n\r\ngone"},
        {"raw status line and header lines verbatim",
         R"({"statusLine": "HTTP/1.1 299 Odd", "headers": ["X-A: 1", "broken header"]})",
         "HTTP/1.1 299 Odd\r\nX-A: 1\r\nbroken header\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
        {"generated body, short by two", R"({"bodyLength": 5, "shortBy": 2})",
         "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\n" + VessaService::generatedBody(3)},
        {"redirect", R"({"redirectTo": "/v1/next"})",
         "HTTP/1.1 301 Moved Permanently\r\nLocation: http://127.0.0.1:PORT/v1/next\r\nContent-Length: "
         "0\r\nConnection: close\r\n\r\n"},
        {"closed without reply", R"({"close": true})", ""},
    };
    VessaService service;
    for (const Case &c : cases) {
        Json::Value reply;
        std::istringstream text(c.script);
        ASSERT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), text, &reply, nullptr));
        service.script(reply);
    }
    for (const Case &c : cases) {
        std::string expected = c.expected;
        if (size_t at = expected.find("PORT"); at != std::string::npos) {
            expected.replace(at, 4, std::to_string(service.port()));
        }
        EXPECT_EQ(Exchange(service.port(), "GET /v1/any HTTP/1.1\r\n\r\n"), expected) << c.name;
    }
    EXPECT_EQ(StatusOf(Exchange(service.port(), "GET /v1/any HTTP/1.1\r\n\r\n")), 404) << "the script is used up";

    // A reply bound to a method and path waits for its request; others pass it by.
    Json::Value bound;
    bound["method"] = "POST";
    bound["path"] = "/v1/bound";
    bound["status"] = 202;
    service.script(bound);
    EXPECT_EQ(StatusOf(Exchange(service.port(), "GET /v1/bound HTTP/1.1\r\n\r\n")), 404);
    EXPECT_EQ(StatusOf(Exchange(service.port(), "POST /v1/bound HTTP/1.1\r\n\r\n")), 202);
}

// What a command prints and its exit status.
std::pair<std::string, int> Shell(const std::string &command) {
    std::string out;
    FILE *pipe = popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) return {"", -1};
    char chunk[4096];
    for (size_t got; (got = fread(chunk, 1, sizeof chunk, pipe)) > 0;) out.append(chunk, got);
    const int status = pclose(pipe);
    return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

// qpdf, a reader of its own, checks the structure and the cross-reference table strictly: any repair it
// would have to make is a warning and a non-zero exit.
TEST(VessaTestService, ItsPdfsPassAnIndependentStrictCheck) {
    const std::vector<std::string> rows[] = {
        {},
        {"Page 1"},
        {"(paren) \\ back\\slash", "\xd0\xa1\xd1\x82\xd1\x80. 2", "", "Page 4 of four"},
    };
    const std::string path = ::testing::TempDir() + "vessa-service-pdf-check.pdf";
    for (const auto &texts : rows) {
        const std::string pdf = vessa_service::WritePdf(texts);
        std::ofstream(path, std::ios::binary) << pdf;
        const auto [check, status] = Shell("qpdf --check '" + path + "'");
        EXPECT_EQ(status, 0) << check;
        EXPECT_NE(check.find("No syntax or stream encoding errors found"), std::string::npos) << check;
        EXPECT_EQ(Shell("qpdf --show-npages '" + path + "'").first, std::to_string(texts.size()) + "\n");
        // Each page is Letter.
        const auto [json, jsonStatus] = Shell("qpdf --json=2 --json-key=pages --json-key=qpdf '" + path + "'");
        ASSERT_EQ(jsonStatus, 0) << json;
        Json::Value parsed;
        std::istringstream in(json);
        ASSERT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), in, &parsed, nullptr)) << json;
        ASSERT_EQ(parsed["pages"].size(), texts.size());
        for (const Json::Value &page : parsed["pages"]) {
            const Json::Value &box = parsed["qpdf"][1]["obj:" + page["object"].asString()]["value"]["/MediaBox"];
            EXPECT_EQ(Json::FastWriter().write(box), "[0,0,612,792]\n") << json;
        }
        for (const std::string &text : texts) {
            const bool plain = std::all_of(text.begin(), text.end(), [](char c) {
                return std::isalnum(static_cast<unsigned char>(c)) || c == ' ';
            });
            if (plain) {
                EXPECT_NE(pdf.find("(" + text + ") Tj"), std::string::npos) << text;
            }
        }
    }
    std::remove(path.c_str());
}

TEST(VessaTestService, RefusesASeededDocumentWithoutItsParts) {
    VessaService service;
    const char *specs[] = {
        R"({"command":"document","title":"T","pages":[]})",
        R"({"command":"document","id":"d","title":"T","pages":"one"})",
        R"({"command":"document","id":"d","title":"T","pages":[1]})",
        R"({"command":"document","id":"d","title":"T","pages":["a"],"notPdf":[-1]})",
        R"({"command":"document","id":"d","title":"T","pages":["a"],"totalPageCount":2})",
        R"({"command":"document","id":"d","title":"T","pages":["a"],"totalPageCount":"1\r\nX-Injected: 1"})",
    };
    for (const char *spec : specs) {
        Json::Value command;
        std::istringstream text(spec);
        ASSERT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), text, &command, nullptr));
        EXPECT_FALSE(service.command(command)["ok"].asBool()) << spec;
    }
    Json::Value sound;
    std::istringstream text(R"({"command":"document","id":"d","title":"T","pages":["a"],"totalPageCount":null})");
    ASSERT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), text, &sound, nullptr));
    EXPECT_TRUE(service.command(sound)["ok"].asBool());
}

TEST(VessaTestService, TwoServicesListenOnDifferentPorts) {
    VessaService first;
    VessaService second;
    EXPECT_NE(first.port(), second.port());
    EXPECT_NE(first.port(), 0);
}

TEST(VessaTestService, EndsWhenTheProcessThatStartedItEnds) {
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Started and left running: only the child's death can end it.
        auto *service = new VessaService();
        pid_t pid = service->pid();
        (void)!write(report[1], &pid, sizeof pid);
        _exit(0);
    }
    close(report[1]);
    pid_t service = 0;
    ASSERT_EQ(read(report[0], &service, sizeof service), static_cast<ssize_t>(sizeof service));
    close(report[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // The service was the child's: it ends with it, and is then gone or a zombie of whoever adopted it.
    while (Alive(service)) std::this_thread::yield();
}

}  // namespace
}  // namespace vessa_testing
