// The private PC/SC stack of a test: pcscd in a mount namespace of its own, vpcd's readers, the card simulator.
#include "pcscd_fixture.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <winscard.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include <gtest/gtest.h>

#include "json_lines.h"

namespace zt::testing {
namespace {

constexpr const char *kPcscd = "/usr/sbin/pcscd";
constexpr const char *kUnshare = "/usr/bin/unshare";
constexpr const char *kDriver = ZT_VPCD_DRIVER;
constexpr auto kPatience = std::chrono::seconds(20);

// Runs a program with the arguments, its output dropped; its exit status, or -1.
int Run(const std::vector<std::string> &argv) {
    pid_t child = fork();
    if (child < 0) return -1;
    if (child == 0) {
        int null = open("/dev/null", O_RDWR);
        dup2(null, 1);
        dup2(null, 2);
        std::vector<char *> args;
        for (const std::string &arg : argv) args.push_back(const_cast<char *>(arg.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {}
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A port on 127.0.0.1 whose successor is free too: vpcd listens on one port per slot, two slots per reader.
// The sockets stay bound in `held` until the configuration is written.
uint16_t FreePortPair(std::vector<int> &held) {
    for (int attempt = 0; attempt < 50; ++attempt) {
        int first = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        bind(first, reinterpret_cast<sockaddr *>(&address), sizeof(address));
        getsockname(first, reinterpret_cast<sockaddr *>(&address), &length);
        uint16_t port = ntohs(address.sin_port);
        int second = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        address.sin_port = htons(static_cast<uint16_t>(port + 1));
        bool pair = port < 0xFFFF && bind(second, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0;
        held.push_back(first);
        held.push_back(second);
        if (pair) return port;
    }
    return 0;
}

void Stop(pid_t &pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    pid = -1;
}

// Waits until the file appears in the folder (pcscd's socket), without polling the disk.
bool WaitForFile(const std::string &folder, const std::string &name) {
    int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    inotify_add_watch(watch, folder.c_str(), IN_CREATE | IN_MOVED_TO);
    auto deadline = std::chrono::steady_clock::now() + kPatience;
    bool found = false;
    while (!(found = std::filesystem::exists(folder + "/" + name)) && std::chrono::steady_clock::now() < deadline) {
        pollfd wait{watch, POLLIN, 0};
        poll(&wait, 1, 1000);
        char events[4096];
        while (read(watch, events, sizeof(events)) > 0) {}
    }
    close(watch);
    return found;
}

// A process's command line; empty when the process is gone, also when it goes while the line is read (a stream
// would throw on that read's ESRCH).
std::string CommandLineOf(const std::filesystem::path &process) {
    std::string line;
    const int file = open((process / "cmdline").c_str(), O_RDONLY | O_CLOEXEC);
    if (file < 0) return line;
    char buffer[4096];
    for (ssize_t count; (count = read(file, buffer, sizeof buffer)) > 0;)
        line.append(buffer, static_cast<size_t>(count));
    close(file);
    return line;
}

}  // namespace

std::string PcscSocketFolder() {
    static const std::string folder = [] {
        // A process started by a test over the same stack keeps its parent's folder.
        const char *inherited = std::getenv("PCSCLITE_CSOCK_NAME");
        std::string socket = inherited ? inherited : "";
        if (socket.rfind("/tmp/zt-pcscd-", 0) == 0 && socket.size() > 11 &&
            socket.compare(socket.size() - 11, 11, "/pcscd.comm") == 0) {
            return socket.substr(0, socket.size() - 11);
        }
        char name[] = "/tmp/zt-pcscd-XXXXXX";
        std::string made = mkdtemp(name) ? name : "/tmp/zt-pcscd-unmade";
        // pcsc-lite takes the socket's name from the environment once per process; the test's children too.
        setenv("PCSCLITE_CSOCK_NAME", (made + "/pcscd.comm").c_str(), 1);
        return made;
    }();
    std::filesystem::create_directories(folder);
    return folder;
}

std::vector<pid_t> PcscStackLeftovers(const std::string &folder) {
    std::vector<pid_t> left;
    for (const auto &entry : std::filesystem::directory_iterator("/proc")) {
        std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string line = CommandLineOf(entry.path());
        if (line.find(folder) == std::string::npos) continue;
        pid_t pid = static_cast<pid_t>(std::stol(name));
        if (pid == getpid()) continue;
        // A process on its way out (pcscd after its parent's death) is waited for through a pidfd.
        int handle = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
        if (handle < 0) continue;
        pollfd wait{handle, POLLIN, 0};
        if (poll(&wait, 1, static_cast<int>(std::chrono::milliseconds(kPatience).count())) <= 0) left.push_back(pid);
        close(handle);
    }
    std::ifstream mounts("/proc/self/mountinfo");
    for (std::string line; std::getline(mounts, line);) {
        if (line.find(folder) != std::string::npos) left.push_back(0);
    }
    return left;
}

bool PeersRequired() {
    const char *value = std::getenv("ZT_REQUIRE_PEERS");
    return value && std::string(value) == "1";
}

std::string PcscStackMissing() {
    static const std::string missing = []() -> std::string {
        if (access(kPcscd, X_OK) != 0) return "pcscd is not installed (Debian package pcscd)";
        if (access(kDriver, R_OK) != 0) return "the vpcd driver is not installed (Debian package vsmartcard-vpcd)";
        if (access(ZT_CARDSIM_PROGRAM, X_OK) != 0) return "the card simulator program is not built";
        if (access(ZT_IFD_QUICK_POLL, R_OK) != 0) return "the quick-polling reader driver module is not built";
        if (access(kUnshare, X_OK) != 0 || Run({kUnshare, "-m", "true"}) != 0) {
            return "unshare -m is refused here (a mount namespace needs root)";
        }
        return "";
    }();
    return missing;
}

bool ResetCardInReader(const std::string &reader) {
    SCARDCONTEXT context = 0;
    if (SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context) != SCARD_S_SUCCESS) return false;
    SCARDHANDLE card = 0;
    DWORD protocol = 0;
    bool reset = SCardConnect(context, reader.c_str(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card,
                              &protocol) == SCARD_S_SUCCESS;
    if (reset) reset = SCardDisconnect(card, SCARD_RESET_CARD) == SCARD_S_SUCCESS;
    SCardReleaseContext(context);
    return reset;
}

PcscdFixture::PcscdFixture(const std::vector<SimulatedCard> &cards, const std::string &reader,
                           const std::vector<std::string> &inserted)
    : reader_(reader), slots_(inserted.size()) {
    folder_ = PcscSocketFolder();
    std::filesystem::create_directories(folder_ + "/conf");
    if (slots_ < 1 || slots_ > 2) {
        ADD_FAILURE() << "the virtual reader has one or two slots";
        return;
    }
    std::vector<int> held;
    port_ = FreePortPair(held);
    std::ofstream conf(folder_ + "/conf/reader");
    conf << "FRIENDLYNAME \"" << reader_ << "\"\n"
         << "DEVICENAME /dev/null:0x" << std::hex << port_ << "\n"
         << "LIBPATH " << ZT_IFD_QUICK_POLL << "\n"
         << "CHANNELID 0x" << port_ << std::dec << "\n";
    conf.close();
    for (int socket : held) close(socket);
    if (!startPcscd()) return;
    ok_ = startSimulator(cards, inserted);
    for (size_t i = 0; ok_ && i < inserted.size(); ++i) {
        if (!inserted[i].empty() && !waitCard(i, true)) {
            ADD_FAILURE() << "pcsc-lite does not see the card in " << readerName(i);
            ok_ = false;
        }
    }
}

PcscdFixture::~PcscdFixture() {
    if (commands_) std::fclose(commands_);
    Stop(simulator_);
    if (answers_) std::fclose(answers_);
    Stop(pcscd_);
    if (!folder_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
}

std::string PcscdFixture::readerName(size_t reader) const { return names_.at(reader); }

bool PcscdFixture::startPcscd() {
    std::string script =
        "[ -d /run/pcscd ] || { mount -t tmpfs zt-pcscd /run && mkdir /run/pcscd; } && "
        "mount --bind \"$0\" /run/pcscd && exec " +
        std::string(kPcscd) + " -f -c \"$0/conf\"";
    std::string log = folder_ + "/pcscd.log";
    // A socket left by a pcscd that did not end cleanly would be taken for the new one's.
    unlink((folder_ + "/pcscd.comm").c_str());
    pid_t parent = getpid();
    pid_t child = fork();
    if (child < 0) {
        ADD_FAILURE() << "fork failed";
        return false;
    }
    if (child == 0) {
        // pcscd, its namespace and the bind mount end with the test process, whatever ends it.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent) _exit(1);
        int output = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        dup2(output, 1);
        dup2(output, 2);
        execl(kUnshare, kUnshare, "-m", "sh", "-c", script.c_str(), folder_.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    pcscd_ = child;
    if (!WaitForFile(folder_, "pcscd.comm") || !waitReaders()) {
        std::ifstream text(log);
        std::stringstream logged;
        logged << text.rdbuf();
        ADD_FAILURE() << "pcscd did not come up; its log:\n" << logged.str();
        return false;
    }
    return true;
}

void PcscdFixture::stopPcscd() { Stop(pcscd_); }

bool PcscdFixture::waitReaders() {
    auto deadline = std::chrono::steady_clock::now() + kPatience;
    SCARDCONTEXT context = 0;
    // The socket exists from pcscd's bind; until its listen a connection is refused, so the first contact is
    // tried again for a moment.
    while (SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context) != SCARD_S_SUCCESS) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        poll(nullptr, 0, 20);
    }
    bool listed = false;
    while (!listed && std::chrono::steady_clock::now() < deadline) {
        char names[4096];
        DWORD length = sizeof(names);
        std::string all;
        if (SCardListReaders(context, nullptr, names, &length) == SCARD_S_SUCCESS) all.assign(names, length);
        // pcscd names a slot "<friendly name> <reader number> <slot number>".
        names_.assign(slots_, "");
        for (size_t at = 0; at < all.size() && all[at] != '\0'; at += std::strlen(all.c_str() + at) + 1) {
            std::string name(all.c_str() + at);
            for (size_t slot = 0; slot < slots_; ++slot) {
                std::string suffix = " 0" + std::to_string(slot);
                if (name.size() == reader_.size() + 6 && name.rfind(reader_ + " ", 0) == 0 &&
                    name.compare(name.size() - 3, 3, suffix) == 0) {
                    names_[slot] = name;
                }
            }
        }
        listed = std::find(names_.begin(), names_.end(), "") == names_.end();
        if (!listed) {
            // Blocks until the reader list changes, or a second passes.
            SCARD_READERSTATE notification{};
            notification.szReader = "\\\\?PnP?\\Notification";
            notification.dwCurrentState = static_cast<DWORD>(std::count(all.begin(), all.end(), '\0')) << 16;
            SCardGetStatusChange(context, 1000, &notification, 1);
        }
    }
    SCardReleaseContext(context);
    return listed;
}

bool PcscdFixture::startSimulator(const std::vector<SimulatedCard> &cards, const std::vector<std::string> &inserted) {
    // The label names the stack in process listings, where a check for leftovers looks for it.
    std::vector<std::string> args{ZT_CARDSIM_PROGRAM, "--label", folder_};
    for (const SimulatedCard &card : cards) {
        args.push_back("--card");
        args.push_back(card.name + "=" + card.atr + (card.family.empty() ? "" : ":" + card.family));
    }
    for (size_t slot = 0; slot < slots_; ++slot) {
        args.push_back("--slot");
        args.push_back(std::to_string(port_ + slot) + (inserted[slot].empty() ? "" : "=" + inserted[slot]));
    }
    int toSimulator[2];
    int fromSimulator[2];
    if (pipe2(toSimulator, O_CLOEXEC) != 0 || pipe2(fromSimulator, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe2 failed";
        return false;
    }
    std::fflush(nullptr);
    pid_t child = fork();
    if (child == 0) {
        // The simulator ends at the end of its input, which the test process's death closes.
        dup2(toSimulator[0], 0);
        dup2(fromSimulator[1], 1);
        std::vector<char *> argv;
        for (std::string &arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(toSimulator[0]);
    close(fromSimulator[1]);
    if (child < 0) {
        close(toSimulator[1]);
        close(fromSimulator[0]);
        ADD_FAILURE() << "fork failed";
        return false;
    }
    simulator_ = child;
    commands_ = fdopen(toSimulator[1], "w");
    answers_ = fdopen(fromSimulator[0], "r");
    std::string ready = ReadLine(answers_);
    if (ready != "READY") {
        ADD_FAILURE() << "the card simulator did not start: \"" << ready << "\"";
        return false;
    }
    return true;
}

Json::Value PcscdFixture::command(Json::Value request) {
    Json::Value answer;
    std::string text;
    if (!ExchangeJsonLine(commands_, answers_, request, answer, text) || !answer["ok"].asBool()) {
        ADD_FAILURE() << "the card simulator answered \"" << text << "\" to " << request.toStyledString();
    }
    return answer;
}

void PcscdFixture::insert(size_t reader, const std::string &card) {
    Json::Value request;
    request["op"] = "insert";
    request["slot"] = port_ + static_cast<uint16_t>(reader);
    request["card"] = card;
    command(request);
}

void PcscdFixture::remove(size_t reader) {
    Json::Value request;
    request["op"] = "remove";
    request["slot"] = port_ + static_cast<uint16_t>(reader);
    command(request);
}

void PcscdFixture::swap(size_t reader, const std::string &card) {
    // pcscd notices a card only at its next look at the slot: a swap it does not see would leave the old card's session
    // in place.
    remove(reader);
    if (!waitCard(reader, false)) ADD_FAILURE() << "pcsc-lite still sees a card in " << readerName(reader);
    insert(reader, card);
    if (!waitCard(reader, true)) ADD_FAILURE() << "pcsc-lite does not see the card in " << readerName(reader);
}

void PcscdFixture::fault(const std::string &card, Json::Value fault, unsigned n) {
    fault["op"] = "fault";
    fault["card"] = card;
    fault["at"] = n;
    command(fault);
}

std::vector<std::pair<std::string, std::string>> PcscdFixture::log(const std::string &card) {
    Json::Value request;
    request["op"] = "log";
    request["card"] = card;
    std::vector<std::pair<std::string, std::string>> entries;
    Json::Value answer = command(request);
    for (const Json::Value &entry : answer["log"]) entries.emplace_back(entry[0].asString(), entry[1].asString());
    return entries;
}

void PcscdFixture::clearLog(const std::string &card) {
    Json::Value request;
    request["op"] = "clear";
    request["card"] = card;
    command(request);
}

bool PcscdFixture::waitCard(size_t reader, bool present) {
    SCARDCONTEXT context = 0;
    if (SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context) != SCARD_S_SUCCESS) return false;
    std::string name = readerName(reader);
    SCARD_READERSTATE state{};
    state.szReader = name.c_str();
    state.dwCurrentState = SCARD_STATE_UNAWARE;
    auto deadline = std::chrono::steady_clock::now() + kPatience;
    bool reached = false;
    while (!reached && std::chrono::steady_clock::now() < deadline) {
        // Blocks until the reader's state changes, or a second passes.
        LONG result = SCardGetStatusChange(context, 1000, &state, 1);
        if (result != SCARD_S_SUCCESS && result != SCARD_E_TIMEOUT) break;
        state.dwCurrentState = state.dwEventState & ~SCARD_STATE_CHANGED;
        reached = ((state.dwEventState & SCARD_STATE_PRESENT) != 0) == present &&
                  (state.dwEventState & (SCARD_STATE_EMPTY | SCARD_STATE_PRESENT)) != 0;
    }
    SCardReleaseContext(context);
    return reached;
}

}  // namespace zt::testing
