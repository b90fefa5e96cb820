// A temporary private folder and child processes re-running the test binary, for the platform tests.
#include "HostTesting.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>

#include "hex.h"

extern char **environ;

namespace host::testing {
namespace {

constexpr const char *childVariable = "QL_TEST_CHILD";
constexpr int resultDescriptor = 3;

std::map<std::string, int (*)()> &bodies() {
    static std::map<std::string, int (*)()> registry;
    return registry;
}

// Removes the temporary tree when the process that made it ends.
struct TemporaryTree {
    std::filesystem::path root;
    pid_t owner = 0;
    ~TemporaryTree() {
        std::error_code error;
        if (!root.empty() && owner == getpid()) std::filesystem::remove_all(root, error);
    }
};

TemporaryTree &tree() {
    static TemporaryTree instance;
    return instance;
}

std::string variable(const char *name) {
    const char *value = std::getenv(name);
    return value ? value : "";
}

// In a child, runs its body before any test and ends the process with the body's result.
class ChildDispatch : public ::testing::Environment {
public:
    void SetUp() override {
        const std::string name = variable(childVariable);
        if (name.empty()) return;
        // The results go to the pipe on descriptor 3, not to what gtest printed before.
        std::cout.flush();
        std::fflush(stdout);
        dup2(resultDescriptor, STDOUT_FILENO);
        const auto it = bodies().find(name);
        const int code = it == bodies().end() ? 99 : it->second();
        std::cout.flush();
        std::fflush(nullptr);
        std::_Exit(code);
    }
};

[[maybe_unused]] ::testing::Environment *const dispatch = ::testing::AddGlobalTestEnvironment(new ChildDispatch);

}  // namespace

ChildRegistrar::ChildRegistrar(const char *name, int (*body)()) { bodies()[name] = body; }

std::filesystem::path testRoot() {
    TemporaryTree &t = tree();
    if (!t.root.empty()) return t.root;
    if (const std::string root = variable("QL_TEST_ROOT"); !root.empty()) {
        t.root = root;
        return t.root;
    }
    std::string pattern = (std::filesystem::temp_directory_path() / "ql-device-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot make a temporary folder");
    t.root = pattern;
    t.owner = getpid();
    return t.root;
}

const HostEnvironment &useTestEnvironment() {
    static const bool once = [] {
        const std::filesystem::path root = testRoot();
        HostEnvironment environment;
        const std::string bundle = variable("QL_TEST_BUNDLE");
        if (bundle != "-") environment.bundleIdentifier = bundle.empty() ? "org.quillon.tests" : bundle;
        if (const std::string model = variable("QL_TEST_MODEL"); !model.empty()) environment.model = model;
        if (const std::string version = variable("QL_TEST_SHORT_VERSION"); !version.empty())
            environment.shortVersion = version;
        environment.documents = root / "Documents";
        environment.privateFolder = root / "Private";
        // Tests must never reach the user's own folders.
        if (!setEnvironment(environment) && host::environment().privateFolder != environment.privateFolder)
            std::abort();
        return true;
    }();
    (void)once;
    return environment();
}

std::filesystem::path freshFolder(const std::string &name) {
    const std::filesystem::path folder = testRoot() / "fresh" / name;
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    return folder;
}

int startChild(const std::string &name, const EnvironmentVariables &variables, int &output) {
    std::vector<std::string> entries;
    for (char **e = environ; *e; ++e) entries.emplace_back(*e);
    entries.push_back(std::string(childVariable) + "=" + name);
    entries.push_back("QL_TEST_ROOT=" + testRoot().string());
    for (const auto &[key, value] : variables) entries.push_back(key + "=" + value);
    // getenv returns the first match: keep only the last entry of each name.
    std::vector<std::string> unique;
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
        const std::string key = it->substr(0, it->find('='));
        bool seen = false;
        for (const std::string &kept : unique) seen = seen || kept.substr(0, kept.find('=')) == key;
        if (!seen) unique.push_back(*it);
    }
    std::vector<char *> envp;
    for (std::string &entry : unique) envp.push_back(entry.data());
    envp.push_back(nullptr);
    int pipeFds[2];
    if (pipe(pipeFds) != 0) return -1;
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        // Out of the way of descriptor 3 first, whichever numbers the pipe got.
        const int write = fcntl(pipeFds[1], F_DUPFD, 10);
        close(pipeFds[0]);
        close(pipeFds[1]);
        dup2(write, resultDescriptor);
        close(write);
        const int quiet = open("/dev/null", O_WRONLY);
        dup2(quiet, STDOUT_FILENO);
        char program[] = "/proc/self/exe";
        char *argv[] = {program, nullptr};
        execve(program, argv, envp.data());
        std::_Exit(127);
    }
    close(pipeFds[1]);
    output = pipeFds[0];
    return pid;
}

ChildResult waitChild(int pid, int output) {
    ChildResult result;
    char buffer[4096];
    ssize_t got;
    while ((got = read(output, buffer, sizeof buffer)) > 0) result.output.append(buffer, static_cast<std::size_t>(got));
    close(output);
    int status = 0;
    if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
    return result;
}

ChildResult runChild(const std::string &name, const EnvironmentVariables &variables) {
    int output = -1;
    const int pid = startChild(name, variables, output);
    if (pid < 0) return {};
    return waitChild(pid, output);
}

int runForked(const std::function<int()> &body) {
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) std::_Exit(body());
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

std::string shellOutput(const std::string &command) {
    std::string output;
    if (FILE *pipe = popen(command.c_str(), "r")) {
        char buffer[4096];
        std::size_t got;
        while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, got);
        pclose(pipe);
    }
    return output;
}

std::string hex(std::span<const std::uint8_t> bytes) { return zt::testing::ToHex(bytes.data(), bytes.size()); }

std::vector<std::uint8_t> fromHex(const std::string &text) { return zt::testing::FromHex(text); }

std::vector<std::uint8_t> plain(const zt::SecretBytes &secret) { return {secret.begin(), secret.end()}; }

std::optional<std::vector<std::uint8_t>> plain(const std::optional<zt::SecretBytes> &secret) {
    if (!secret) return std::nullopt;
    return plain(*secret);
}

zt::SecretBytes secret(std::string_view text) { return zt::SecretBytes::copyOf(text.data(), text.size()); }

}  // namespace host::testing
