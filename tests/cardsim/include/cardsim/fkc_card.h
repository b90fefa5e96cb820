// The FKC emulator card: an applet that keeps named folders of named files and plays the carrier kind its
// selection asks for. This first personality answers the PIN kind only: one PIN per role (user 0x20, second
// 0x10) with its own counter, the selection's TLV answer with the PIN lengths of the three auth blocks, folder
// selection, enumeration and creation, file selection with its 16-bit size, reading, writing, size changes,
// deleting and clearing. Creating, writing, resizing and deleting need the user PIN; reading and listing are free.
// A selection that asks for another carrier kind finds no applet. CHANGE (00 24 01 08: role, new PIN) needs that
// role's PIN or the second one; RESET TRIES (00 26 00 00: role) and RESTORE (00 24 01 18: role, back to the
// setup's PIN) need the second PIN. GET DATA 00 CA 01 answers the unique name (P2 F0), the user's first PIN (01)
// and the default folder (A0), which PUT DATA 00 DA 01 A0 sets under the user PIN.
//
// Keys: GENERATE (00 46 00 00 with the 26-byte description) makes a pair on the curve the description's curve id
// names (the GOST sets 1 to 4 and 9 to 11 on the GOST engine, the foreign curves 12 to 15 on OpenSSL's EC) in
// the slot of its key kind (one key per kind on the card, replaced by a new one) and answers X, Y and the slot;
// GET DATA 00 CA 01 D0 (slot and six request bytes) describes a key as the 86 TLV; SIGN (00 2A 9E 00: selector, slot,
// hash) signs the hash as an integer, big-endian, and answers r || s; AGREE (00 2A 80 00: selector, slot, UKM length,
// UKM, peer X and Y of the key's length) answers the 32-byte VKO key of the engine. The three need the user PIN. HASH
// (00 EA, P1 0 starts on the 4-byte ALG_ID, little-endian; P1 1 takes [n] [2 bytes] [n bytes] and answers the count
// taken; P1 2 answers [length] [value]) hashes on OpenSSL and needs no PIN.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "cardsim/card.h"

namespace cardsim {

struct FkcSetup {
    Bytes atr;
    std::string userPin = "12345678";
    std::string secondPin = "87654321";
    uint8_t tries = 3;
    uint8_t longestPin = 16, shortestPin = 4;
    size_t largestFile = 0xFFFE;  // FF FF answers an unknown size
    std::string unique = "FKC0001";  // what the unique name answers
};

constexpr uint8_t kFkcUserRole = 0x20, kFkcSecondRole = 0x10;

// A key pair made on the card: the simulator's key type and the parameter set's OID (card_crypto.h), the scalar
// (wiped with the key) and the point X || Y, big-endian.
struct FkcKey {
    uint32_t type = 0;
    std::string oid;
    uint32_t algId = 0;  // as the description gave them
    uint8_t curveId = 0, exchangeSet = 0, agreement = 0, marked = 0;
    Bytes secret, point;
    ~FkcKey();
};

// The applet's state, for a test to look at.
struct FkcApplet {
    std::map<std::string, std::map<std::string, Bytes>> folders;
    std::map<uint8_t, uint8_t> triesLeft;  // by role
    std::map<uint8_t, std::string> pins;  // by role
    std::map<uint8_t, FkcKey> keys;  // by key kind (the slot number)
    std::string defaultFolder;
};

std::shared_ptr<Personality> FkcPersonality(const FkcSetup &setup, std::shared_ptr<FkcApplet> applet);
std::unique_ptr<Card> MakeFkcCard(const FkcSetup &setup, std::shared_ptr<FkcApplet> applet = nullptr);

}  // namespace cardsim
