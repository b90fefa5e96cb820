#include "service_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include <gtest/gtest.h>

#include "json_lines.h"

extern char **environ;

namespace zt::testing {

ServiceProcess::ServiceProcess(const char *program, const char *label, const std::string &variable) {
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
    std::vector<std::string> variables;
    const std::string name = variable.substr(0, variable.find('=') + 1);
    if (!variable.empty()) variables.push_back(variable);
    for (char **entry = environ; *entry; ++entry)
        if (name.empty() || std::string(*entry).rfind(name, 0) != 0) variables.emplace_back(*entry);
    std::vector<char *> environment;
    for (std::string &entry : variables) environment.push_back(entry.data());
    environment.push_back(nullptr);
    std::string path = program;
    std::string parent = std::to_string(getpid());
    char *argv[] = {path.data(), parent.data(), nullptr};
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
    const std::string ready = ReadLine(answers_);
    if (ready.rfind("READY ", 0) != 0) {
        std::fprintf(stderr, "the %s did not start: \"%s\"\n", label, ready.c_str());
        std::abort();
    }
    port_ = static_cast<uint16_t>(std::atoi(ready.c_str() + 6));
}

ServiceProcess::~ServiceProcess() {
    kill(pid_, SIGTERM);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {}
    std::fclose(commands_);
    std::fclose(answers_);
}

std::string ServiceProcess::url(const std::string &path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

Json::Value ServiceProcess::command(const Json::Value &command) {
    Json::Value answer;
    std::string text;
    if (!ExchangeJsonLine(commands_, answers_, command, answer, text))
        ADD_FAILURE() << "the service answered \"" << text.substr(0, 200) << "\"";
    return answer;
}

}  // namespace zt::testing
