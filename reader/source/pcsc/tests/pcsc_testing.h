// What the tests of the smart-card manager share: a reader context as the PC/SC reader module keeps one, and
// the simulated cards they put into the fixture's readers.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "cardsim/card.h"
#include "pcsc/reader_context.h"
#include "pcsc/smartcard_manager.h"
#include "pcscd_fixture.h"
#include "support/supsys.h"

namespace zt::pcsc::testing {

// A reader context for a reader name; remember() takes the card's ATR and protocol as a connected carrier's.
class ReaderContext {
public:
    explicit ReaderContext(const std::string &reader);
    ReaderContext(const ReaderContext &) = delete;
    ReaderContext &operator=(const ReaderContext &) = delete;

    TPCSCContext_ *get() { return &context_; }
    DWORD remember(TSharedSmartcard_ *card);

private:
    std::string name_;
    std::vector<uint8_t> atr_;
    TPCSCContext_ context_;
};

// Runs the body in a fresh process (the manager and pcsc-lite's socket name are per process), then checks that
// its private pcscd and simulator ended and left no mount, whatever became of the body.
void RunOverPrivatePcscd(const std::function<void()> &body);

// Two cards: "t1" with a T=1 ATR, "t0" with a T=0 one.
std::vector<zt::testing::SimulatedCard> TwoCards();

// The simulator's answer to a command sent with transmit, in hexadecimal ("" on a failure, its code in *code).
std::string Exchange(TSharedSmartcard_ *card, const std::string &command, DWORD *code = nullptr);

// A simulated card's exchange as the reader's card link gives it: a card removed before answering fails, and an
// answer longer than the receive limit (*answerLength) is refused as pcsc-lite refuses it.
DWORD LinkAnswer(const cardsim::Exchange &exchange, BYTE *answer, DWORD *answerLength);

// A reader instance of the PC/SC reader module (its function table over a context of the name) whose card link
// is a simulated exchange: a card, or a simulated device in front of one. The card counts as present while
// `present` says so; every command sent is kept.
class LinkedReader {
public:
    using Transmit = std::function<cardsim::Exchange(const cardsim::Bytes &)>;
    LinkedReader(const std::string &name, uint32_t protocol, Transmit transmit, std::function<bool()> present);
    LinkedReader(const LinkedReader &) = delete;
    LinkedReader &operator=(const LinkedReader &) = delete;

    const TSupSysContext_ *instance() const { return &instance_; }
    TPCSCContext_ *reader() { return &reader_; }
    const std::vector<cardsim::Bytes> &Sent() const { return sent_; }

private:
    static DWORD Exchange(void *user, TPCSCContext_ *, const BYTE *command, DWORD length, BYTE *answer,
                          DWORD *answerLength);
    static DWORD Status(void *user, TPCSCContext_ *);

    std::string name_;
    Transmit transmit_;
    std::function<bool()> present_;
    std::vector<cardsim::Bytes> sent_;
    TPcscCardLink_ link_{};
    TPCSCContext_ reader_{};
    TSupSysContext_ instance_{};
};

// The reader list of the configuration as it stands.
class ReaderList {
public:
    ReaderList();
    ~ReaderList();
    ReaderList(const ReaderList &) = delete;
    ReaderList &operator=(const ReaderList &) = delete;
    TSupSysContext_ *find(const std::string &nickname) const;
    // The instances whose carrier type is "SCARD".
    std::vector<std::string> cardReaders() const;

private:
    TSupSysList_ *list_ = nullptr;
};

// One reader instance of the list, freed at the end.
struct Reader {
    Reader(const ReaderList &list, const std::string &nickname) : instance(list.find(nickname)) {}
    ~Reader();
    Reader(const Reader &) = delete;
    Reader &operator=(const Reader &) = delete;
    TPCSCContext_ *context() const { return static_cast<TPCSCContext_ *>(instance->handler_context); }
    TSupSysContext_ *instance;
};

}  // namespace zt::pcsc::testing
