// The private PC/SC stack of the tests as a program, for a shell script that needs a card: it starts pcscd with
// one virtual reader and the card simulator, runs the command with the stack's socket and reader names in its
// environment, and takes the stack down when the command ends.
//
//   pcsc_stack --reader NAME --card NAME=ATR[:FAMILY] ... --slot CARD|- [--slot CARD|-] -- COMMAND ARGUMENT...
//
// The command sees PCSCLITE_CSOCK_NAME (the private pcscd's socket) and ZT_READER_0 (and ZT_READER_1), the names
// pcsc-lite gives the slots. The exit status is the command's; 77 when this machine lacks the stack (the reason on
// the standard error), 70 when the stack does not come up.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "pcscd_fixture.h"

namespace {

constexpr int kMissing = 77;
constexpr int kBroken = 70;

int Usage(const char *program) {
    std::fprintf(stderr, "usage: %s --reader NAME --card NAME=ATR[:FAMILY] ... --slot CARD|- ... -- COMMAND...\n",
                 program);
    return 2;
}

}  // namespace

int main(int argc, char **argv) {
    std::string reader;
    std::vector<zt::testing::SimulatedCard> cards;
    std::vector<std::string> slots;
    int at = 1;
    for (; at + 1 < argc && std::string(argv[at]) != "--"; at += 2) {
        const std::string option = argv[at], value = argv[at + 1];
        if (option == "--reader") {
            reader = value;
        } else if (option == "--slot") {
            slots.push_back(value == "-" ? "" : value);
        } else if (option == "--card" && value.find('=') != std::string::npos) {
            const size_t equals = value.find('='), colon = value.find(':', equals);
            cards.push_back({value.substr(0, equals), value.substr(equals + 1, colon - equals - 1),
                             colon == std::string::npos ? "" : value.substr(colon + 1)});
        } else {
            return Usage(argv[0]);
        }
    }
    if (at + 1 >= argc || reader.empty() || slots.empty() || slots.size() > 2) return Usage(argv[0]);
    if (const std::string missing = zt::testing::PcscStackMissing(); !missing.empty()) {
        std::fprintf(stderr, "%s\n", missing.c_str());
        return kMissing;
    }
    zt::testing::PcscSocketFolder();
    zt::testing::PcscdFixture stack(cards, reader, slots);
    if (!stack.ok()) return kBroken;
    for (size_t slot = 0; slot < slots.size(); ++slot)
        setenv(("ZT_READER_" + std::to_string(slot)).c_str(), stack.readerName(slot).c_str(), 1);
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        execvp(argv[at + 1], argv + at + 1);
        std::perror(argv[at + 1]);
        _exit(127);
    }
    int status = 0;
    while (child > 0 && waitpid(child, &status, 0) < 0) {}
    return child > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : kBroken;
}
