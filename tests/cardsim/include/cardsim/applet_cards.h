// Simulated cards of the simple applet families: an applet under the master file that keeps containers in
// one-letter folders of numbered files, spoken to by proprietary commands, with one PIN and its try counter.
//
// The inpaspot and KST applets differ in their AID, the instruction bytes and the status words. Both keep folders A
// to D as dedicated files whose identifier is the letter, the files as elementary files whose identifier is the file
// number. On the inpaspot applet the PIN's holder may open a missing file (the modules send no open mode; to anyone
// else it is missing), which comes into being, empty, with its first size change; a KST card's folders carry their
// files 1 to 10 from personalisation, empty, and a KST card never makes or removes a file (clearing a folder empties
// its files). Reading is free; writing, changing a size, deleting and clearing need the PIN.
#pragma once

#include <memory>
#include <string>

#include "cardsim/card.h"

namespace cardsim {

enum class AppletFamily { Inpaspot, Kst };

struct AppletSetup {
    Bytes atr;
    Bytes serial = {0x12, 0x34, 0xAB, 0xCD};
    unsigned folders = 4;  // what FOLDER COUNT answers; folders "A" on up to the fourth exist
    Bytes pin = {'1', '2', '3', '4', '5', '6', '1', '1'};  // as the card compares it: padded to 8 bytes
    uint8_t tries = 3;
    Bytes pinParams = Bytes(9, 0);  // inpaspot's PIN PARAMETERS answer
    size_t largestFile = 4096;  // a size change beyond it stops there
};

// The PIN's reference in the core's PIN list.
constexpr uint8_t kAppletPin = 1;
// The dedicated file that holds the applet.
constexpr uint16_t kAppletFolder = 0x5000;

std::shared_ptr<Personality> AppletPersonality(AppletFamily family, const AppletSetup &setup);
// A powered card of the family with its applet, folders and PIN.
std::unique_ptr<Card> MakeAppletCard(AppletFamily family, const AppletSetup &setup);
// The files a KST folder carries from personalisation: 1 to this number.
constexpr uint16_t kKstFiles = 10;
// The folder of a letter, or null.
File *AppletFolder(Card &card, char letter);

// The MSKEY applet on the ISO core: the applet is the dedicated file named "MSKEYKC", folder letter n holds its
// files 1 to 6 at identifiers 16n + 1 to 16n + 6 and every folder shares file 07; files have fixed sizes, which
// the selection answers at byte 3 (the length of the size) and byte 4 on. The user PIN (reference 7D, padded to
// 8 bytes) guards updates; a blocked PIN answers 63C0.
struct MskeySetup {
    Bytes atr;
    Bytes serial = {0x0A, 0x0B, 0x0C, 0x0D};
    std::string folders = "AB";  // the letters whose files exist
    size_t fileSize = 1024;
    size_t sizeFieldLength = 2;  // what the selection answers as the length of the size
    Bytes pin = {'1', '2', '3', '4', '5', '6', '1', '1'};
    uint8_t tries = 3;
};
constexpr uint8_t kMskeyPin = 0x7D;
std::unique_ptr<Card> MakeMskeyCard(const MskeySetup &setup);
// The elementary file of an identifier under the applet, or null.
File *MskeyFile(Card &card, uint16_t id);

// The Rosan applet: folders 1 to `folders` under the applet, each with files 1 to 7 of fixed sizes, commands of
// class B0, an administrator PIN (kind byte 1) and a user PIN (kind byte 0) with their own counters; the user PIN
// guards writes. The card manager answers its production data (CPLC) with the fabricator at bytes 3 and 4 and the
// serial number at 15 to 18.
struct RosanSetup {
    Bytes atr;
    unsigned folders = 3;
    size_t fileSize = 1000;
    Bytes adminPin = {'8', '7', '6', '5', '4', '3', '2', '1'};
    Bytes userPin = {'1', '2', '3', '4', '5', '6'};
    uint8_t tries = 3;
    Bytes cplc;  // empty: 45 bytes with fabricator 4090 and serial 01020304
};
constexpr uint8_t kRosanAdminPin = 1, kRosanUserPin = 2;
std::unique_ptr<Card> MakeRosanCard(const RosanSetup &setup);
// The file of a folder number and file number, or null.
File *RosanFile(Card &card, unsigned folder, unsigned number);

}  // namespace cardsim
