// A reader with a display that hashes what it is sent, as one family of PC/SC readers does: it answers the
// commands of class F0 instruction 01 itself (start, data, finish), "shows" the data it hashes in its log, and
// passes every other command to the card in it. The user's answer on the reader is scripted; by default the
// user confirms.
#pragma once

#include <stdint.h>

#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "cardsim/card.h"

namespace cardsim {

class HashReader {
public:
    // The steps, as P2 of the reader's commands.
    static constexpr uint8_t kStart = 1, kData = 2, kFinish = 3;

    explicit HashReader(TransmitFn card) : card_(std::move(card)) {}
    ~HashReader();
    HashReader(const HashReader &) = delete;
    HashReader &operator=(const HashReader &) = delete;

    Exchange Transmit(const Bytes &apdu);

    // The next command of the step is answered with these bytes instead (66 00: the user declines the finish).
    void Script(uint8_t step, const Bytes &answer) { scripted_[step] = answer; }
    void DeclineNextFinish() { Script(kFinish, {0x66, 0x00}); }
    // The reader's commands in the order received, and the data each finished hash showed.
    const std::vector<Bytes> &Commands() const { return commands_; }
    const std::vector<Bytes> &Shown() const { return shown_; }

private:
    struct Hash {
        void *context = nullptr;
        Bytes shown;
    };
    Answer Process(const Command &command);

    TransmitFn card_;
    std::map<uint8_t, Hash> hashes_;  // by the handle the start answered
    uint8_t nextHandle_ = 0x41;
    std::map<uint8_t, Bytes> scripted_;
    std::vector<Bytes> commands_;
    std::vector<Bytes> shown_;
};

}  // namespace cardsim
