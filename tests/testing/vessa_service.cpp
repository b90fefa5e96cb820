// Starting, commanding and stopping the Vessa test service.
#include "vessa_service.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "json_lines.h"

extern char **environ;

namespace vessa_testing {
namespace {

void Check(const Json::Value &answer, const char *what) {
    if (!answer["ok"].asBool()) {
        ADD_FAILURE() << what << ": " << answer["error"].asString();
    }
}

}  // namespace

VessaService::VessaService() {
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
    std::string parent = std::to_string(getpid());
    char program[] = ZT_VESSA_TEST_SERVICE;
    char *argv[] = {program, parent.data(), nullptr};
    int spawned = posix_spawn(&pid_, program, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(toService[0]);
    close(fromService[1]);
    if (spawned != 0) {
        std::fprintf(stderr, "cannot start %s: %d\n", program, spawned);
        std::abort();
    }
    commands_ = fdopen(toService[1], "w");
    answers_ = fdopen(fromService[0], "r");
    std::string ready = zt::testing::ReadLine(answers_);
    if (ready.rfind("READY ", 0) != 0) {
        std::fprintf(stderr, "the Vessa test service did not start: \"%s\"\n", ready.c_str());
        std::abort();
    }
    port_ = static_cast<uint16_t>(std::atoi(ready.c_str() + 6));
}

VessaService::~VessaService() {
    kill(pid_, SIGTERM);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {}
    std::fclose(commands_);
    std::fclose(answers_);
}

std::string VessaService::url(const std::string &path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

Json::Value VessaService::command(const Json::Value &command) {
    Json::Value answer;
    std::string text;
    if (!zt::testing::ExchangeJsonLine(commands_, answers_, command, answer, text)) {
        ADD_FAILURE() << "the service answered \"" << text.substr(0, 200) << "\"";
    }
    return answer;
}

void VessaService::reset() {
    Json::Value request;
    request["command"] = "reset";
    Check(command(request), "reset");
}

void VessaService::script(const Json::Value &reply) {
    Json::Value request;
    request["command"] = "script";
    request["reply"] = reply;
    Check(command(request), "script");
}

uint16_t VessaService::listenTls(const std::string &chain, const std::string &end, const std::string &ciphers) {
    const std::string stem = std::string(ZT_TEST_VECTORS) + "/chains/policy/tls-" + chain + "-";
    Json::Value request;
    request["command"] = "tls";
    for (const std::string &name : {end, std::string("ca"), std::string("root")})
        request["certificates"].append(stem + name + ".pem");
    request["key"] = stem + "ee.key";
    request["ciphers"] = ciphers;
    const Json::Value answer = command(request);
    Check(answer, "tls");
    return static_cast<uint16_t>(answer["port"].asUInt());
}

std::vector<uint8_t> VessaService::root(const std::string &chain) {
    std::ifstream file(std::string(ZT_TEST_VECTORS) + "/chains/policy/tls-" + chain + "-root.der", std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(file), {});
}

Json::Value VessaService::journal() {
    Json::Value request;
    request["command"] = "journal";
    Json::Value answer = command(request);
    Check(answer, "journal");
    return answer["journal"];
}

std::string VessaService::generatedBody(uint64_t length) {
    std::string out(length, '\0');
    for (uint64_t p = 0; p < length; ++p) out[p] = static_cast<char>(((p ^ (p >> 8) ^ (p >> 16)) * 31 + 7) & 0xff);
    return out;
}

std::string VessaService::body(const Json::Value &entry) {
    std::string text = entry["body"].asString();
    std::string out(text.size() / 4 * 3 + 3, '\0');
    int length = EVP_DecodeBlock(reinterpret_cast<unsigned char *>(out.data()),
                                 reinterpret_cast<const unsigned char *>(text.data()), static_cast<int>(text.size()));
    if (length < 0) return {};
    out.resize(entry["bodyLength"].asUInt64());
    return out;
}

}  // namespace vessa_testing
