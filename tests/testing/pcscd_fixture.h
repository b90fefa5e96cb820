// A private PC/SC stack for a test: its own pcscd with vsmartcard-vpcd's virtual readers (behind a front that has
// pcscd look for card events every few milliseconds), and the card simulator program holding cards in their slots.
//
// pcscd keeps its socket in /run/pcscd, so it runs in a mount namespace of its own with a temporary folder
// bound there; the test process and its children reach it through PCSCLITE_CSOCK_NAME, which pcsc-lite reads
// once per process: one fixture per process (a test that needs one runs in a fresh process). Both programs are
// stopped by pid when the fixture ends, and die with the test process otherwise (pcscd by the parent-death
// signal, the simulator at the end of its input), taking the namespace and its mounts with them.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <json/json.h>

namespace zt::testing {

// The folder of this process's pcscd socket ("/tmp/zt-pcscd-*"), made on the first call, which also points
// pcsc-lite at the socket there: call it before the process's first PC/SC call.
std::string PcscSocketFolder();

// The processes of the stack of the folder still running once they had time to end (a pid of 0 stands for
// a mount of the folder): empty when the stack left nothing behind.
std::vector<pid_t> PcscStackLeftovers(const std::string &folder);

// What the stack lacks on this machine (pcscd, unshare with a mount namespace, the vpcd driver), or "".
std::string PcscStackMissing();

// Skips the test when the stack is missing; fails it instead under ZT_REQUIRE_PEERS=1.
#define ZT_REQUIRE_PCSC_STACK()                                                                  \
    do {                                                                                         \
        std::string missing_ = ::zt::testing::PcscStackMissing();                                \
        if (!missing_.empty()) {                                                                 \
            if (::zt::testing::PeersRequired()) FAIL() << "ZT_REQUIRE_PEERS=1 and " << missing_; \
            GTEST_SKIP() << missing_;                                                            \
        }                                                                                        \
    } while (0)
bool PeersRequired();

// Resets the card in the reader as another application may: a shared connection given back with SCARD_RESET_CARD.
// Whatever session the card held, a login included, is gone. Works from any process that reaches the stack.
bool ResetCardInReader(const std::string &reader);

struct SimulatedCard {
    std::string name;
    std::string atr;  // hexadecimal
    std::string family = {};  // a family of the simulator's applet cards ("inpaspot" ...), or a plain card
};

// ATRs of two card models: one offering T=1, one offering T=0 only.
constexpr const char *kAtrT1 = "3B8B015275746F6B656E20445320C1";
constexpr const char *kAtrT0 = "3B9C96005275746F6B656E4543507363";

// vpcd keeps its state per slot number, not per reader: two of its readers in one pcscd would share their
// slots. The fixture therefore runs one virtual reader, and its two slots stand for two readers.
class PcscdFixture {
public:
    // Starts pcscd with one virtual reader of the friendly name and the simulator with the cards, the card named
    // in `inserted[i]` (or none for "") in slot i (one or two slots); waits until pcsc-lite lists the slots and
    // sees the cards. Check ok() (the test fails with the reason when it is false).
    PcscdFixture(const std::vector<SimulatedCard> &cards, const std::string &reader,
                 const std::vector<std::string> &inserted);
    ~PcscdFixture();
    PcscdFixture(const PcscdFixture &) = delete;
    PcscdFixture &operator=(const PcscdFixture &) = delete;

    bool ok() const { return ok_; }
    // The name pcsc-lite gives a slot ("<friendly name> 00 0<slot>"), the reader a test sees.
    std::string readerName(size_t slot) const;
    const std::string &folder() const { return folder_; }
    pid_t pcscdPid() const { return pcscd_; }
    pid_t simulatorPid() const { return simulator_; }

    // One command to the simulator, one answer (a failure is reported unless `ok` is false).
    Json::Value command(Json::Value request);
    void insert(size_t reader, const std::string &card);
    void remove(size_t reader);
    // Removes the reader's card and puts another in its place, each step once pcsc-lite has seen it.
    void swap(size_t reader, const std::string &card);
    // Scripts a fault of the simulator (kind and fields as the simulator takes them) for the n-th command to come.
    void fault(const std::string &card, Json::Value fault, unsigned n = 1);
    // The card's log: pairs of command and answer, in hexadecimal.
    std::vector<std::pair<std::string, std::string>> log(const std::string &card);
    void clearLog(const std::string &card);

    // Waits until pcsc-lite sees a card in the reader, or none.
    bool waitCard(size_t reader, bool present);
    // Stops pcscd, and starts it again on the same socket and readers (the simulator's slots are then empty).
    void stopPcscd();
    bool startPcscd();

private:
    bool startSimulator(const std::vector<SimulatedCard> &cards, const std::vector<std::string> &inserted);
    bool waitReaders();

    bool ok_ = false;
    std::string folder_;
    std::string reader_;
    size_t slots_ = 0;
    std::vector<std::string> names_;
    uint16_t port_ = 0;
    pid_t pcscd_ = -1;
    pid_t simulator_ = -1;
    FILE *commands_ = nullptr;
    FILE *answers_ = nullptr;
};

}  // namespace zt::testing
