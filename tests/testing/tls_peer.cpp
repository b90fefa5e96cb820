// The s_server runner and the certificate maker: children get the engine's configuration in their
// environment; the test process keeps its own.
#include "tls_peer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

namespace tls_peer {
namespace {

// The engines folder OpenSSL reports (`openssl version -e`).
std::string EnginesDirectory() {
    std::string folder = "/usr/lib/x86_64-linux-gnu/engines-3";
    if (FILE *pipe = popen("openssl version -e 2>/dev/null", "r")) {
        char line[512] = {};
        if (fgets(line, sizeof line, pipe) != nullptr) {
            std::string text(line);
            const size_t open = text.find('"'), close = text.rfind('"');
            if (open != std::string::npos && close > open) folder = text.substr(open + 1, close - open - 1);
        }
        pclose(pipe);
    }
    return folder;
}

// Starts the program (openssl unless named) with the arguments, the engine's configuration (if asked for) in its
// environment, stdin and stdout piped.
int Spawn(const std::string &folder, const std::vector<std::string> &arguments, int *input, int *output,
          bool gostEngine = true, const char *program = "openssl") {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return -1;
    const std::string config = gostEngine ? WriteGostConfig(folder) : std::string();
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(out[1], 2);
        // Nothing of the test process reaches the program: a listening socket of an in-process server would be
        // taken for the program's own, and would outlive the server that closes it.
        close_range(3, ~0u, 0);
        if (chdir(folder.c_str()) != 0) _exit(127);
        if (gostEngine)
            setenv("OPENSSL_CONF", config.c_str(), 1);
        else
            unsetenv("OPENSSL_CONF");
        std::vector<char *> argv;
        argv.push_back(const_cast<char *>(program));
        for (const std::string &argument : arguments) argv.push_back(const_cast<char *>(argument.c_str()));
        argv.push_back(nullptr);
        execvp(program, argv.data());
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    *input = in[1];
    *output = out[0];
    return pid;
}

// The port of the process's listening socket that takes loopback connections (on 127.0.0.1 or any address), found
// among the kernel's TCP sockets by the inodes of its descriptors: a program told to listen on port 0 need not
// print the port it got. 0 while it has none.
int ListeningPort(int pid) {
    const std::string process = "/proc/" + std::to_string(pid);
    std::set<std::string> inodes;
    std::error_code error;
    for (std::filesystem::directory_iterator at(process + "/fd", error), end; !error && at != end;
         at.increment(error)) {
        const std::string target = std::filesystem::read_symlink(at->path(), error).string();
        if (!error && target.rfind("socket:[", 0) == 0) inodes.insert(target.substr(8, target.size() - 9));
    }
    for (const char *family : {"/net/tcp", "/net/tcp6"}) {
        std::ifstream table(process + family);
        std::string line;
        std::getline(table, line);
        while (std::getline(table, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
            const std::string address = local.substr(0, local.find(':'));
            const bool loopback = address.find_first_not_of('0') == std::string::npos || address == "0100007F";
            if (state == "0A" && loopback && inodes.count(inode) != 0)
                return static_cast<int>(std::stoul(local.substr(local.find(':') + 1), nullptr, 16));
        }
    }
    return 0;
}

int Run(const std::string &folder, const std::vector<std::string> &arguments, std::string *printed = nullptr,
        bool gostEngine = true) {
    int input = -1, output = -1;
    const int pid = Spawn(folder, arguments, &input, &output, gostEngine);
    if (pid < 0) return -1;
    close(input);
    char buffer[4096];
    ssize_t n;
    while ((n = read(output, buffer, sizeof buffer)) > 0)
        if (printed != nullptr) printed->append(buffer, static_cast<size_t>(n));
    close(output);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

std::string WriteGostConfig(const std::string &folder) {
    const std::string path = folder + "/openssl-gost.cnf";
    std::ofstream out(path);
    out << "openssl_conf = openssl_def\n[openssl_def]\nengines = engine_section\n"
        << "[engine_section]\ngost = gost_section\n[gost_section]\nengine_id = gost\n"
        << "dynamic_path = " << EnginesDirectory() << "/gost.so\ndefault_algorithms = ALL\n";
    return path;
}

bool GostEngineLoads(const std::string &folder) {
    std::string printed;
    return Run(folder, {"engine", "gost"}, &printed) == 0 && printed.find("gost") != std::string::npos;
}

std::vector<unsigned char> MakeCertificate(const std::string &folder, const std::string &stem,
                                           const std::string &algorithm, const std::string &paramset, bool gostEngine) {
    std::vector<std::string> arguments = {"req", "-x509", "-newkey", algorithm};
    if (!paramset.empty()) {
        arguments.push_back("-pkeyopt");
        arguments.push_back("paramset:" + paramset);
    }
    for (const char *argument : {"-nodes", "-days", "2", "-subj", "/CN=localhost"}) arguments.push_back(argument);
    for (const std::string &argument : {std::string("-keyout"), stem + ".key", std::string("-out"), stem + ".pem"})
        arguments.push_back(argument);
    if (Run(folder, arguments, nullptr, gostEngine) != 0) return {};
    if (Run(folder, {"x509", "-in", stem + ".pem", "-outform", "DER", "-out", stem + ".der"}, nullptr, gostEngine) != 0)
        return {};
    std::ifstream in(folder + "/" + stem + ".der", std::ios::binary);
    return std::vector<unsigned char>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

int RunClient(const std::string &folder, const std::string &program, const std::vector<std::string> &arguments,
              const std::string &input, std::string *printed, bool gostEngine, int seconds) {
    int in = -1, out = -1;
    const int pid = Spawn(folder, arguments, &in, &out, gostEngine, program.c_str());
    if (pid < 0) return -1;
    signal(SIGPIPE, SIG_IGN);
    // The input stays open until the client ends: some clients close their connection at its end.
    (void)!write(in, input.data(), input.size());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    bool stopped = false;
    char buffer[65536];
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            kill(pid, SIGKILL);
            stopped = true;
            break;
        }
        pollfd wait{out, POLLIN, 0};
        if (poll(&wait, 1, static_cast<int>(left.count())) <= 0) continue;
        const ssize_t n = read(out, buffer, sizeof buffer);
        if (n <= 0) break;
        if (printed != nullptr) printed->append(buffer, static_cast<size_t>(n));
    }
    close(out);
    close(in);
    int status = 0;
    waitpid(pid, &status, 0);
    return !stopped && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

Server::Server(const std::string &folder, const std::vector<std::string> &arguments, bool gostEngine) {
    std::vector<std::string> all = {"s_server", "-accept", "127.0.0.1:0"};
    all.insert(all.end(), arguments.begin(), arguments.end());
    pid_ = Spawn(folder, all, &input_, &output_, gostEngine);
    WaitUntilListening([this](const std::string &text) {
        const size_t accept = text.find("ACCEPT ");
        const size_t end = accept == std::string::npos ? accept : text.find('\n', accept);
        if (end == std::string::npos) return 0;
        const std::string line = text.substr(accept, end - accept);
        return std::atoi(line.substr(line.rfind(':') + 1).c_str());
    });
}

Server::Server(const std::string &folder, const std::string &program, const std::vector<std::string> &arguments) {
    // Port 0: the kernel picks the port as the program binds, so no other process can take it in between, as it
    // could a port found free here and released before the program starts.
    pid_ = Spawn(folder, arguments, &input_, &output_, false, program.c_str());
    WaitUntilListening([this](const std::string &) { return ListeningPort(pid_); });
}

void Server::WaitUntilListening(const std::function<int(const std::string &)> &portOf) {
    if (pid_ < 0) return;
    fcntl(output_, F_SETFL, fcntl(output_, F_GETFL) | O_NONBLOCK);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        if ((port_ = portOf(output())) != 0) return;
        pollfd wait{output_, POLLIN, 0};
        poll(&wait, 1, 100);
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return;
        }
    }
}

Server::~Server() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
    }
    if (input_ >= 0) close(input_);
    if (output_ >= 0) close(output_);
}

void Server::command(const std::string &line) {
    const std::string text = line + "\n";
    if (input_ >= 0) (void)!write(input_, text.data(), text.size());
}

bool Server::WaitUntilCommandsRead(int seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (;;) {
        // Both ends of a pipe answer how much it holds.
        int pending = 0;
        if (input_ < 0 || pid_ < 0 || ioctl(input_, FIONREAD, &pending) != 0) return false;
        if (pending == 0) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        // A pipe signals no reader's progress to the writer: look again a moment later.
        poll(nullptr, 0, 1);
    }
}

bool Server::WaitForOutput(const std::string &text, size_t times, int seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    auto held = [&] {
        const std::string printed = output();
        size_t found = 0;
        for (size_t at = printed.find(text); at != std::string::npos && found < times; at = printed.find(text, at + 1))
            ++found;
        return found == times;
    };
    while (!held()) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (output_ < 0 || left.count() <= 0) return false;
        pollfd wait{output_, POLLIN, 0};
        poll(&wait, 1, static_cast<int>(left.count()));
        // The server has gone and closed its output: nothing more will come.
        if ((wait.revents & POLLHUP) != 0 && (wait.revents & POLLIN) == 0) return held();
    }
    return true;
}

std::string Server::output() {
    char buffer[4096];
    ssize_t n;
    while (output_ >= 0 && (n = read(output_, buffer, sizeof buffer)) > 0)
        printed_.append(buffer, static_cast<size_t>(n));
    return printed_;
}

}  // namespace tls_peer
