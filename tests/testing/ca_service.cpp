// Starting, commanding and stopping the CA test service.
#include "ca_service.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

#include "json_lines.h"

extern char **environ;

namespace ca_testing {

CaService::CaService() {
    int toService[2];
    int fromService[2];
    if (pipe2(toService, O_CLOEXEC) != 0 || pipe2(fromService, O_CLOEXEC) != 0) {
        std::perror("pipe2");
        std::abort();
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, toService[0], 0);
    posix_spawn_file_actions_adddup2(&actions, fromService[1], 1);
    // The GOST engine's configuration goes to the service alone, never into the test process.
    std::vector<std::string> variables{std::string("OPENSSL_CONF=") + ZT_CA_SERVICE_OPENSSL_CONF};
    for (char **variable = environ; *variable; ++variable)
        if (std::strncmp(*variable, "OPENSSL_CONF=", 13) != 0) variables.emplace_back(*variable);
    std::vector<char *> environment;
    for (std::string &variable : variables) environment.push_back(variable.data());
    environment.push_back(nullptr);
    std::string parent = std::to_string(getpid());
    char program[] = ZT_CA_TEST_SERVICE;
    char *argv[] = {program, parent.data(), nullptr};
    const int spawned = posix_spawn(&pid_, program, &actions, nullptr, argv, environment.data());
    posix_spawn_file_actions_destroy(&actions);
    close(toService[0]);
    close(fromService[1]);
    if (spawned != 0) {
        std::fprintf(stderr, "cannot start %s: %d\n", program, spawned);
        std::abort();
    }
    commands_ = fdopen(toService[1], "w");
    answers_ = fdopen(fromService[0], "r");
    const std::string ready = zt::testing::ReadLine(answers_);
    if (ready.rfind("READY ", 0) != 0) {
        std::fprintf(stderr, "the CA test service did not start: \"%s\"\n", ready.c_str());
        std::abort();
    }
    port_ = static_cast<uint16_t>(std::atoi(ready.c_str() + 6));
}

CaService::~CaService() {
    kill(pid_, SIGTERM);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {}
    std::fclose(commands_);
    std::fclose(answers_);
}

std::string CaService::url(const std::string &path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

Json::Value CaService::command(const Json::Value &command) {
    Json::Value answer;
    std::string text;
    if (!zt::testing::ExchangeJsonLine(commands_, answers_, command, answer, text))
        ADD_FAILURE() << "the service answered \"" << text.substr(0, 200) << "\"";
    return answer;
}

Json::Value CaService::checked(Json::Value request) {
    Json::Value answer = command(request);
    if (!answer["ok"].asBool()) ADD_FAILURE() << request["command"].asString() << ": " << answer["error"].asString();
    return answer;
}

void CaService::reset() {
    Json::Value request;
    request["command"] = "reset";
    checked(request);
}

void CaService::outcomes(const std::vector<std::string> &outcomes) {
    Json::Value request;
    request["command"] = "outcomes";
    request["outcomes"] = Json::Value(Json::arrayValue);
    for (const std::string &outcome : outcomes) request["outcomes"].append(outcome);
    checked(request);
}

void CaService::approve(long requestId) {
    Json::Value request;
    request["command"] = "approve";
    request["id"] = static_cast<Json::Int64>(requestId);
    checked(request);
}

void CaService::script(const Json::Value &reply) {
    Json::Value request;
    request["command"] = "script";
    request["reply"] = reply;
    checked(request);
}

uint16_t CaService::listenTls(const std::string &name) {
    Json::Value request;
    request["command"] = "tls";
    request["name"] = name;
    return static_cast<uint16_t>(checked(request)["port"].asUInt());
}

Json::Value CaService::journal() {
    Json::Value request;
    request["command"] = "journal";
    return checked(request)["journal"];
}

Json::Value CaService::issued() {
    Json::Value request;
    request["command"] = "issued";
    return checked(request)["issued"];
}

Json::Value CaService::ca() {
    Json::Value request;
    request["command"] = "ca";
    return checked(request);
}

std::string CaService::Unbase64(const std::string &text) {
    static const std::string kDigits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string bytes;
    uint32_t group = 0;
    int bits = 0;
    for (char c : text) {
        const size_t value = kDigits.find(c);
        if (value == std::string::npos) continue;  // line ends and padding
        group = (group << 6) | static_cast<uint32_t>(value);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            bytes.push_back(static_cast<char>((group >> bits) & 0xff));
        }
    }
    return bytes;
}

}  // namespace ca_testing
