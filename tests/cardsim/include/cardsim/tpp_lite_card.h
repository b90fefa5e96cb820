// The simulated Token++ lite: an ISO 7816-4 file system whose files are made from the host's FCP templates (the
// compact access mode 8C with a condition per operation: 00 always, any other the user PIN), an 8-character user
// PIN changed with CHANGE REFERENCE DATA, the card data template (GET DATA 02 66: the unique name in object 45, the
// PIN state's status word in object 67), the free space (GET DATA FF 21) and, when the setup gives one, the factory
// PIN in file 3000 under the master file.
#pragma once

#include <memory>
#include <string>

#include "cardsim/card.h"

namespace cardsim {

struct TppLiteSetup {
    Bytes atr;
    std::string pin = "12345678";
    std::string factoryPin;  // empty: no file 3000
    std::string unique = "TPPLITE0001";
    uint8_t tries = 3;
    uint32_t freeSpace = 0x8000;
};

constexpr uint8_t kTppLiteUserPin = 1;

std::unique_ptr<Card> MakeTppLiteCard(const TppLiteSetup &setup);

}  // namespace cardsim
