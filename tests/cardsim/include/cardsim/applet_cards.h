// Simulated cards of the simple applet families: an applet under the master file that keeps containers in
// one-letter folders of numbered files, spoken to by proprietary commands, with one PIN and its try counter.
//
// The inpaspot and KST applets differ in their AID, the instruction bytes and the status words; both make a file
// when it is opened (the modules send no open mode) and keep folders A to D as dedicated files whose identifier is
// the letter, the files as elementary files whose identifier is the file number. Reading is free; writing, changing
// a size, deleting and clearing need the PIN.
#pragma once

#include <memory>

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
// The folder of a letter, or null.
File *AppletFolder(Card &card, char letter);

}  // namespace cardsim
