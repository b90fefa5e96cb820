// The card's side of secure messaging, in front of any simulated card: a command 84 00 00 00 Lc E is deciphered,
// its 4-byte MAC checked and the inner command run by the card; the card's answer (data and status word) is
// padded, MACed, enciphered and sent as E' 90 00. Plain commands reach the card untouched.
//
// Ciphering and MAC are OpenSSL's (card_crypto.h). Each direction runs a counter stream of its own from the same
// key and IV, as the carrier layer's services do (they encipher under the session key and decipher under a copy
// of it made before either was used, each without final step): every command's cipher text continues where the
// last command's ended, every answer's where the last answer's ended. A
// secure command the card cannot read (bad length, padding or MAC) ends the session and is answered 69 88; while
// no session runs, every secure command is answered 69 82.
#pragma once

#include <stdint.h>

#include <memory>
#include <utility>
#include <vector>

#include "cardsim/card.h"
#include "cardsim/card_crypto.h"

namespace cardsim {

// The class byte of a sealed command.
constexpr uint8_t kSecureClass = 0x84;

// A fault a session meets at its nth secure command (1: the first; 0: none): a bare 69 82 in place of the answer, as
// from a card that lost the session (the command is not run and the session ends), or one bit of the answer flipped
// at the byte `tamper` (counted from its start).
struct SecureFault {
    size_t at = 0;
    bool bare = false;
    long tamper = -1;
};

class SecureChannel {
public:
    static constexpr uint16_t kNoSession = 0x6982, kBadSecureData = 0x6988;

    SecureChannel(TransmitFn card, bool pad) : card_(std::move(card)), pad_(pad) {}

    // A session on the keys (32 bytes each) and the counter's IV (8 bytes).
    void Start(const Bytes &cipherKey, const Bytes &macKey, const Bytes &iv);
    void Drop() {
        commands_.reset();
        answers_.reset();
    }
    bool Running() const { return commands_ != nullptr; }

    Exchange Transmit(const Bytes &apdu);

    // The next secure answer waits for GET RESPONSE behind 61 xx.
    void DeferNextAnswer() { deferNext_ = true; }
    // The next secure command is refused with 6C xx (the right Le) unless its Le already is xx; only under T=1.
    void AskLeNext(uint8_t le) { askLe_ = le; }
    // The next secure answer gets one bit flipped at the byte (counted from its start).
    void TamperNextAnswer(size_t at) { tamperAt_ = at; }
    // The fault meets the nth secure command from now on.
    void Arm(const SecureFault &fault) {
        armed_ = fault;
        secured_ = 0;
    }
    // While the session runs, a plain command is refused with 69 82 unless it selects, runs an exchange, reads
    // GET DATA or a waiting answer, or logs out: the card honours its user only inside the session.
    void RefusePlain(bool refuse) { refusePlain_ = refuse; }

    // The plain commands the card read from secure commands, in order.
    const std::vector<Bytes> &Read() const { return read_; }

private:
    Exchange Unwrap(const Command &command);
    bool Open(Bytes &data);
    Bytes Seal(const Bytes &answer);

    TransmitFn card_;
    bool pad_;
    std::unique_ptr<crypto::CounterStream> commands_, answers_;
    Bytes macKey_;
    bool deferNext_ = false;
    int askLe_ = -1;
    long tamperAt_ = -1;
    bool refusePlain_ = false;
    SecureFault armed_;
    size_t secured_ = 0;  // the secure commands since the fault was armed
    Bytes waiting_;  // a deferred secure answer
    std::vector<Bytes> read_;
};

}  // namespace cardsim
