// The GOST functional carrier applet of the Gemalto and NXP cards: it authenticates only by SESPAKE, for the user
// (0x20) and the second role (0x10) each with its own parameter set, point index, salt, password and counters, and
// keeps folders that hold one file, "header.key", and the keys made in them.
//
// Selection (00 A4 04 00 with the applet's identifier) answers 38 bytes: each role's [parameter set] [point index]
// [salt, 16 bytes], user first, then two zero bytes. GET DATA 00 CA 9F 00 answers the 8 bytes of the unique name,
// 00 CA 01 05 two bytes whose second has bit 0 set while the user keeps the password the card was issued with and
// bit 1 while the second role does; 00 CA 01 80 (user) and 40 (second) the role's three counters (12 bytes,
// big-endian); 00 CA 01 A0 the default folder's name (6A88 without one). SESPAKE: step 1 00 80 40 01 (user) or 60 01
// (second), [4-byte value] [u1 X] [u1 Y], answers u2 behind the family's offset byte (Gemalto one, NXP none); step 2
// 00 80 50 00 or 70 00, [value] [host's MAC], answers the card's MAC, makes the role present and derives the secure
// messaging keys; a wrong MAC costs a try (63Cx), exhausted counters refuse step 1.
//
// Only a present role may set a password point (00 24 01 05 user, 24 second: [set] [point index] [salt] [X] [Y]),
// create a folder (00 E0 00 00, the name and its zero), set the default folder (00 DA 01 A0), delete the current
// folder (00 E4 00 00) or its file (00 E4 01 00), write (00 D0, the offset in P1 P2; answers the count, 2 bytes),
// resize (00 0A 00 00, 2 bytes), make a key (00 46 [curve id] [slot]: answers [offset byte] X Y [slot]), agree
// (00 2A 80 [slot]: [UKM length] [UKM] [peer X] [peer Y]; answers the engine's 32-byte VKO key) or sign. Reading is
// free: folder selection (00 A4 01 00 with the name and its zero), the enumeration (00 A4 00 00 first, 02 next; 6A82
// after the last), the file's selection (00 A4 02 00, its size in 2 bytes; the folder's file comes into being on its
// first selection) and 00 B0.
//
// The signature is the two-step scheme the host checks: 00 2A 9E 9C ([slot] [4-byte transaction] [hash]) answers a
// GOST R 34.10 signature r, s and t3 = x(k'G) mod q; 00 2A 9E 9D ([slot] [transaction] [the host's h]) answers
// t2 = k' + h k mod q for the transaction of step one. Values are big-endian, as the host reverses its own.
#pragma once

#include <memory>
#include <string>

#include "cardsim/card.h"
#include "cardsim/fkc_card.h"

namespace cardsim {

struct GemFkcRole {
    uint8_t sespakeSet = 2, ind = 1;
    Bytes salt;
    std::string password;
    uint32_t counters[3] = {10, 10, 100};
};

struct GemFkcSetup {
    Bytes atr;
    bool nxp = false;  // NXP's applet identifier and no offset byte; otherwise Gemalto's
    Bytes unique = {0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE};
    GemFkcRole user{2, 1, {0x47, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, "12345678"};
    GemFkcRole second{2, 2, {0x53, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, "87654321"};
};

// The applet's state that a test or the simulator looks at is FkcApplet's: folders with "header.key", the keys by
// folder, the default folder, the user's counters, and the session keys after an exchange.
struct GemFkcState {
    uint8_t present = 0;  // the roles whose exchange succeeded since the selection
    uint8_t issued = 0x30;  // the roles still on the password the card was issued with
    size_t firstSteps = 0;  // SESPAKE first steps the card answered
};

std::shared_ptr<Personality> GemFkcPersonality(const GemFkcSetup &setup, std::shared_ptr<FkcApplet> applet,
                                               std::shared_ptr<GemFkcState> state = nullptr);
std::unique_ptr<Card> MakeGemFkcCard(const GemFkcSetup &setup, std::shared_ptr<FkcApplet> applet,
                                     std::shared_ptr<GemFkcState> state = nullptr);

}  // namespace cardsim
