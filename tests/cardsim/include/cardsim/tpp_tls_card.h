// The simulated Token++ tls and VPN-Key-TLS: five applets of one functional carrier (GET DATA 01 09 counts them,
// SELECT "IC_Kv_FKC_" and the applet's number answers 02 and the PIN lengths 6 and 8), a 6-character user PIN whose
// VERIFY answers an 8-byte session token, and that token as the first eight data bytes of every command that changes
// the card or uses a key (6702, log in and repeat, when it is missing or wrong). Containers are folders by name (dedicated files of the
// core, numbered from 1000 in the order made), their header file 0900 made, sized and written by the host; key pairs
// are made on the card per folder, numbered in the order made, sign and agree there (the agreed key plus the host's
// 32-byte agreement value, word by word, when the host sends one). The clock command is recorded.
// The token's button: a signature waits for it (6402) until GET DATA 01 0B has reported it pressed; the bare header of
// the signature ends the wait.
//
// With `sespake` the card is a Token++: one applet, "IC_Kv_FKC_LITE", whose selection answers 03, the SESPAKE
// parameter set, the point index, 10 and the salt; the user is present after the two SESPAKE steps (00 80 50 01 and
// 00 80 50 00, party B on the password point of the setup's PIN), which also derive the keys of the secure
// messaging that begins with the next command (sessionKeys); commands carry no token but need the user present
// (6702 otherwise), and the write carries its bytes alone. A wrong MAC costs a try of the counter (63Cx).
#pragma once

#include <map>
#include <memory>
#include <string>

#include "cardsim/card.h"

namespace cardsim {

struct TppTlsSetup {
    Bytes atr;
    std::string pin = "123456";
    uint8_t tries = 3;
    std::string unique = "TPPTLS0001";
    bool button = true;  // the token has a button
    bool sespake = false;  // a Token++
    uint8_t sespakeSet = 4;
    Bytes salt = {0x5A, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    uint8_t ind = 1;
};

// What a test may look at and steer.
struct TppTlsState {
    Bytes token;  // empty while logged out
    Bytes clock;  // the last clock command's eight bytes after the token
    bool buttonPressed = true;  // what GET DATA 01 0B answers
    int buttonWaits = 0;  // signatures held for the button
    int bareHeaders = 0;  // waits ended by the bare header
    // A Token++'s secure messaging: the keys (cipher, then MAC) of the exchange that just succeeded, for what stands
    // in front of the card to start its session with, and whether a power cycle ended the session.
    Bytes sessionKeys;
    bool sessionEnded = false;
    int exchanges = 0;  // SESPAKE exchanges completed
};

std::unique_ptr<Card> MakeTppTlsCard(const TppTlsSetup &setup, std::shared_ptr<TppTlsState> state = nullptr);

}  // namespace cardsim
