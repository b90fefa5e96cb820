// The simulator program as a user meets it: what it says about a family it has no card of, and about a card that
// left its reader because the driver closed the connection (pcscd stopped). The driver's side is played here by a
// listening socket that speaks vpcd's protocol, so no pcscd is needed.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "hex.h"

namespace {

constexpr const char *kAtr = "3B8B015275746F6B656E20445320C1";
constexpr int kPatienceMs = 10000;

// The program with its three standard streams piped to the test.
class Simulator {
public:
    explicit Simulator(const std::vector<std::string> &arguments) {
        int in[2], out[2], err[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            dup2(err[1], 2);
            std::vector<char *> argv{const_cast<char *>(ZT_CARDSIM_PROGRAM)};
            for (const std::string &argument : arguments) argv.push_back(const_cast<char *>(argument.c_str()));
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        close(err[1]);
        in_ = in[1];
        out_ = out[0];
        err_ = err[0];
    }
    ~Simulator() {
        CloseInput();
        if (pid_ > 0 && status_ < 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        for (int stream : {out_, err_})
            if (stream >= 0) close(stream);
    }

    void Write(const std::string &line) { ASSERT_EQ(write(in_, line.data(), line.size()), ssize_t(line.size())); }
    void CloseInput() {
        if (in_ >= 0) close(in_);
        in_ = -1;
    }
    // The next line of standard output (fd 1) or error (fd 2), without its end; "" when none came in time.
    std::string Line(int which) {
        const int stream = which == 1 ? out_ : err_;
        std::string &kept = which == 1 ? outKept_ : errKept_;
        for (;;) {
            const size_t end = kept.find('\n');
            if (end != std::string::npos) {
                std::string line = kept.substr(0, end);
                kept.erase(0, end + 1);
                return line;
            }
            pollfd wait{stream, POLLIN, 0};
            char buffer[4096];
            if (poll(&wait, 1, kPatienceMs) <= 0) return "";
            const ssize_t got = read(stream, buffer, sizeof buffer);
            if (got <= 0) return "";
            kept.append(buffer, static_cast<size_t>(got));
        }
    }
    // The exit status once the program ends; whatever it still wrote on its standard error goes to `rest`.
    int Wait(std::string &rest) {
        CloseInput();
        rest = errKept_;
        char buffer[4096];
        for (ssize_t got; (got = read(err_, buffer, sizeof buffer)) > 0;) rest.append(buffer, static_cast<size_t>(got));
        int status = 0;
        if (waitpid(pid_, &status, 0) != pid_) return -1;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return status_;
    }

private:
    pid_t pid_ = -1;
    int in_ = -1, out_ = -1, err_ = -1;
    int status_ = -1;
    std::string outKept_, errKept_;
};

TEST(CardsimProgram, AFamilyItHasNoCardOfIsNamedWithTheFamiliesItHas) {
    Simulator unknown({"--card", std::string("x=") + kAtr + ":rutokn", "--slot", "35963=x"});
    std::string said;
    EXPECT_EQ(unknown.Wait(said), 2);
    std::smatch found;
    ASSERT_TRUE(
        std::regex_search(said, found, std::regex("cardsim: no card family \"rutokn\"; the families: (.*) \\(")))
        << said;
    EXPECT_NE(said.find("usage: cardsim"), std::string::npos) << said;

    // Every family named makes a card: one program holds a card of each.
    std::vector<std::string> arguments;
    std::istringstream families(found[1].str());
    for (std::string family; families >> family;) {
        arguments.insert(arguments.end(), {"--card", family + "=" + kAtr + ":" + family});
    }
    EXPECT_GE(arguments.size(), 2 * 20u) << said;
    EXPECT_NE(std::find(arguments.begin(), arguments.end(), std::string("rutoken=") + kAtr + ":rutoken"),
              arguments.end());
    arguments.insert(arguments.end(), {"--slot", "35963"});
    Simulator every(arguments);
    EXPECT_EQ(every.Line(1), "READY");
    EXPECT_EQ(every.Wait(said), 0) << said;
}

// A listening socket on loopback standing for the driver of one slot.
class Driver {
public:
    Driver() {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (bind(listener_, reinterpret_cast<sockaddr *>(&address), size) != 0 || listen(listener_, 1) != 0 ||
            getsockname(listener_, reinterpret_cast<sockaddr *>(&address), &size) != 0)
            return;
        port_ = ntohs(address.sin_port);
    }
    ~Driver() {
        Hang();
        close(listener_);
    }
    uint16_t port() const { return port_; }
    // Takes the simulator's connection, as the driver does when a card is inserted.
    bool Accept() {
        pollfd wait{listener_, POLLIN, 0};
        if (poll(&wait, 1, kPatienceMs) <= 0) return false;
        card_ = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        return card_ >= 0;
    }
    // One control byte (power on 1, the ATR 4 ...); the answer's bytes, hexadecimal, when one is awaited.
    std::string Control(uint8_t control, bool answered) {
        const uint8_t message[] = {0, 1, control};
        if (send(card_, message, sizeof message, MSG_NOSIGNAL) != ssize_t(sizeof message)) return "unsent";
        if (!answered) return "";
        uint8_t length[2];
        if (!Read(length, 2)) return "unanswered";
        std::vector<uint8_t> answer(static_cast<size_t>(length[0] << 8 | length[1]));
        if (!Read(answer.data(), answer.size())) return "cut";
        return zt::testing::ToHex(answer);
    }
    // Closes the connection, as the driver does when pcscd stops.
    void Hang() {
        if (card_ >= 0) close(card_);
        card_ = -1;
    }

private:
    bool Read(uint8_t *into, size_t length) {
        while (length > 0) {
            pollfd wait{card_, POLLIN, 0};
            if (poll(&wait, 1, kPatienceMs) <= 0) return false;
            const ssize_t got = recv(card_, into, length, 0);
            if (got <= 0) return false;
            into += got;
            length -= static_cast<size_t>(got);
        }
        return true;
    }

    int listener_ = -1;
    int card_ = -1;
    uint16_t port_ = 0;
};

TEST(CardsimProgram, ACardTheDriverLetGoIsReportedWithTheCommandThatPutsItBack) {
    Driver driver;
    ASSERT_NE(driver.port(), 0);
    const std::string slot = std::to_string(driver.port());
    Simulator simulator({"--card", std::string("token=") + kAtr + ":rutoken", "--slot", slot + "=token"});
    ASSERT_TRUE(driver.Accept());
    driver.Control(1, false);  // pcscd powers the card up
    ASSERT_EQ(simulator.Line(1), "READY");

    driver.Hang();
    EXPECT_EQ(simulator.Line(2),
              "cardsim: pcscd closed the connection of slot " + slot +
                  " (it stopped, restarted, or quit a minute after its last client): card token is out of its reader");
    const std::string insert = "{\"op\":\"insert\",\"slot\":" + slot + ",\"card\":\"token\"}";
    EXPECT_EQ(simulator.Line(2), "cardsim: once pcscd runs again, the line " + insert +
                                     " on the standard input puts it back, with what "
                                     "is written on it");

    // The line the user is given puts the card back into the slot.
    simulator.Write(insert + "\n");
    ASSERT_TRUE(driver.Accept());
    EXPECT_EQ(simulator.Line(1), "{\"ok\":true}");
    EXPECT_EQ(driver.Control(4, true), zt::testing::ToHex(zt::testing::FromHex(kAtr)));

    // A card the simulator takes out itself, at the end of its input, is no news.
    std::string rest;
    EXPECT_EQ(simulator.Wait(rest), 0);
    EXPECT_EQ(rest, "");
}

}  // namespace
