// The SmartPark functional carrier applet ("SMARTPARK_FKC"): SESPAKE only, its roles' data in records (1 the user's,
// 2 the second role's: [parameter set] [point index] [salt, 16 bytes] [password set, 1 byte] [curve family '1']),
// folders under the ids F300 to F30F named by what their selection answers (6A88 for a free id), and in a folder the
// files F20B ("header.key") and F103 ("def.key"), whose contents follow a two-byte length, and the key-loading file.
//
// Plain: selection (00 A4 04 0C), records (80 B2 00 01/02), counters (80 80 02 01/02: [third] [second, 4 bytes]
// [first, 4 bytes], big-endian), flags (80 B0 00 15, 13 bytes), unique name (80 FE 06 00, 8 bytes), folder selection
// (80 A4 00 0C F3 xx), file selection (00 A4 00 00 id: an FCP 62 with 82 01 01 and 80 02 [the content's length]),
// reading (00 B0 at the card offset), the exchange (80 84 01 or 02 [role]: [value] [u1] answers u2; [value] [MAC]
// answers the card's MAC) and logout (80 88). Under the channel only: a password point (80 86 01 [role]: [set] [point
// index] [salt] [X] [Y]), folder creation at the first free id (80 DA 00 86 name), folder removal (80 8A), writing
// (00 D6, the length at offset 0), key generation (80 46 00 [curve id], A6 22 94 20 and 32 bytes: X Y [slot]),
// signature (80 2A [slot] 00: the hash and r, s least significant byte first) and agreement (80 82 [slot] 00: the
// UKM least significant byte first, the peer's X and Y; the 32-byte VKO key).
#pragma once

#include <memory>

#include "cardsim/card.h"
#include "cardsim/fkc_card.h"

namespace cardsim {

struct SmartParkSetup {
    Bytes atr;
    std::string userPassword = "12345678", secondPassword = "87654321";
    uint8_t sespakeSet = 2;
    uint32_t counters[3] = {10, 10, 100};
};

// The applet's folders are FkcApplet's (by name, with "header.key" and "def.key"), its keys too.
std::unique_ptr<Card> MakeSmartParkCard(const SmartParkSetup &setup, std::shared_ptr<FkcApplet> applet);

}  // namespace cardsim
