// The Rutoken tokens' functional key carrier mode: the token's own commands (CLA 80), TLV-framed, big-endian numbers.
// Authentication is SESPAKE against auth blocks named by 16-bit ids (F001 the second role's, F002 the user's), each
// with its parameter set, point index, salt, password point and counters.
//
// Plain: the mode (00 CA 01 8C: five bytes, bit 5 of the fifth set), the token's info (80 21 01 00: a TLV list of
// 41..46, 4A [PIN-set bits] [mode bits], 4C [serial, 4 bytes], 4D, 4E, 73, 75, 76 [the user's block id], then two
// bytes that are not elements), an auth block (80 24 02 00 with 70 02 [id]: 70, 8A, 53 [set], 64 [point index],
// 65 [salt], 52 and the counters 41, 44 (4 bytes each) and 45 (1 byte)), the exchange (80 24 03 00: 67 [value]
// 66 [u1] 70 [id] answers 68 [u2]; 80 24 03 01: 69 [host's MAC] 67 [value] 70 [id] answers 69 [card's MAC]; a wrong
// MAC is 6996, exhausted counters 6983), the folder enumeration (80 22 01 00 first, 01 next: 51 [name]; 6A82 after
// the last), a folder's opening (80 22 05 00 with 51 [name]: 51, 8A and 70 [the auth block it names]), file sizes
// (80 26 05 [file]: 80 02 [size]), reading (80 26 01 [file] [offset, 2 bytes]) and logout (80 24 06 00).
//
// Under the user's channel: the same opening and reading with P1 02, 04 and 00, the folder's confirmation (80 22
// 05 01), a password point (80 24 00 00: 53 64 65 63 [X Y] 70 [block]), folder creation (80 22 00 00 with 51 [name])
// and removal of the current one (80 22 03 00), writing (80 26 02 [file] [offset] [data]), resizing (80 26 03 [file]
// [size]), key generation (80 23 03 [slot] with 53 [curve id] 52 01 01 58 [usage]; 80 23 04 [slot] answers X Y [slot]),
// signature (80 25 00 [slot]: the hash; answers r s) and agreement (80 25 05 [slot]: peer X Y, UKM, the host's
// 32-byte mask; answers the VKO key plus the mask word by word). The files of a folder are 00 "cert.key",
// 02 "header.key" and 03 "def.key".
#pragma once

#include <memory>
#include <string>

#include "cardsim/card.h"
#include "cardsim/fkc_card.h"

namespace cardsim {

struct RutokenFkcSetup {
    Bytes atr;
    std::string userPassword = "12345678", secondPassword = "87654321";
    // The user's salt, as the host's setting has it by default.
    Bytes userSalt = {0x52, 0x54, 0x46, 0x4B, 0x43, 0x2D, 0x55, 0x53, 0x45, 0x52, 0x2D, 0x53, 0x41, 0x4C, 0x54, 0x31};
    uint8_t sespakeSet = 2;
    uint32_t counters[3] = {10, 10, 100};
    uint8_t serial[4] = {0x12, 0x34, 0x56, 0x78};
};

std::unique_ptr<Card> MakeRutokenFkcCard(const RutokenFkcSetup &setup, std::shared_ptr<FkcApplet> applet);

}  // namespace cardsim
