// Simulated cards whose key files are made at personalisation and keep their sizes: the RIC, OSCAR and Magistra
// families, the MPCOS-EMV and Gemalto families and the Novacard family. One personality serves them all on the
// ISO core; what differs is where the folders and files lie, the file answers, the PIN commands and the way a
// PIN is compared (as an 8-byte block padded with '1', or packed two digits to a byte).
//
// Layouts (every folder holds its container files 1 to 6, and 7 to 10 where the family has them):
// - RIC, OSCAR: files base + n under the master file, one base per folder (0x0B00 and 0x0B10 by default); file
//   answers in template 0x62 (RIC) or 0x6F (OSCAR) with the size at tag 0x80. OSCAR2: the two card files
//   base + 3 (private) and base + 6 (public) of their own sizes. Serial by GET DATA 0100.
// - Magistra: the dedicated file "KVCSP" holds files 0x100 | (letter index * 16 + n) for its folders, the shared
//   files 0x107 to 0x10A and the card's number in file 0x100; file answers give the size's length at byte 3.
// - MPCOS-EMV, Gemalto: named dedicated files under the master file whose identifier is the folder's; their files
//   at folder + n + 1 (MPCOS-EMV) or folder + n (Gemalto, whose files 7 and 8 are 3F03 and 3F04 under the master
//   file); answers carry a 16-byte descriptor (tag 0x85). Files are addressed in units: 1 byte, or 4 on Gemalto
//   and on MPCOS-EMV cards whose ATR byte 12 is not 0x41. Gemalto has an administrator PIN besides the user's.
// - Novacard: dedicated files by identifier under the master file, files at folder + n, file 7 at 0x0B07; the
//   production data (CPLC) carries the serial at bytes 15 to 18.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cardsim/card.h"

namespace cardsim {

enum class KeyfileFamily { Ric, Oscar, Oscar2, Magistra, Mpcos, Gemalto, Novacard };
// The family of a name as the simulator program takes it ("ric", "oscar", "oscar2", "magistra", "mpcosemv",
// "gemalto", "novacard"); false for another name.
bool KeyfileFamilyByName(const std::string &name, KeyfileFamily &family);

struct KeyfileSetup {
    Bytes atr;
    // Empty: 0A 0B 0C 0D (4 bytes on RIC and OSCAR, 8 on MPCOS-EMV and Gemalto, from byte 15 of the CPLC).
    Bytes serial;
    // RIC, OSCAR, Novacard: the folders' identifiers (bases); empty: the family's default.
    std::vector<uint16_t> folders;
    // Magistra: the letters of its folders.
    std::string letters = "ABC";
    // MPCOS-EMV, Gemalto: the folders' names and identifiers.
    std::vector<std::pair<std::string, uint16_t>> named = {{"KEYS", 0x1000}};
    size_t fileSize = 1024;
    size_t privateSize = 1024, publicSize = 1024;  // OSCAR2's two card files
    std::string pin = "123456";
    std::string adminPin = "87654321";  // Gemalto
    uint8_t tries = 3;
    size_t descriptorLength = 16;  // MPCOS-EMV, Gemalto: the length of the descriptor the selections answer
};

constexpr uint8_t kKeyfileUserPin = 1, kKeyfileAdminPin = 2;

std::shared_ptr<Personality> KeyfilePersonality(KeyfileFamily family, const KeyfileSetup &setup);
// A powered card of the family with its folders, files and PINs.
std::unique_ptr<Card> MakeKeyfileCard(KeyfileFamily family, const KeyfileSetup &setup);
// The elementary file of an identifier anywhere on the card, or null.
File *KeyfileFile(Card &card, uint16_t id);

}  // namespace cardsim
