// The FKC emulator card: an applet that keeps named folders of named files and plays the carrier kind its selection
// asks for. It plays the PIN kind, with one PIN per role (user 0x20, second 0x10) with its own counter, the selection's
// TLV answer with the PIN lengths of the three auth blocks, folder selection, enumeration and creation, file selection
// with its 16-bit size, reading, writing, size changes, deleting files and folders. Creating, writing, resizing and
// deleting need the user PIN (without it the card asks for it with 67 02); reading and listing are free. A selection
// that asks for another carrier kind finds no applet; a selection of the applet already selected keeps its session (the
// PINs presented, the running hash). CHANGE (00 24 01 08: role, new PIN) needs that role's PIN or the second one; RESET
// TRIES (00 26 00 00: role) and RESTORE (00 24 01 18: role, back to the setup's PIN) need the second PIN. GET DATA 00
// CA 01 answers the unique name (P2 F0), the user's first PIN (01), the default folder (A0), which PUT DATA 00 DA 01 A0
// sets under the user PIN, the flags words of the setup (03 to 06), the curve ids it makes keys on (B0: count, ids) and
// a role's password type (C0: the role, four bytes; the answer is the role with the applet's kind).
//
// Keys: GENERATE (00 46 00 00 with the 26-byte description) makes a pair on the curve the description's curve id names
// (the GOST sets 1 to 4 and 9 to 11 on the GOST engine, the foreign curves 12 to 15 on OpenSSL's EC) in the current
// folder (the applet's own keys before a folder is selected), numbered in the order made as the host numbers a
// container's keys (a key of a kind the folder holds replaces it under its number), and answers X, Y and the number;
// deleting the folder drops its keys; LOAD KEY (00 24 01 03 with 31 [n] [a share, least significant byte first] and the
// description, then 00 24 01 83 with the other share) takes a key the host masked, the first share less the second word
// by word, and answers its number in four bytes; GET DATA 00 CA 01 D0 (the pair, 1 exchange or 2 signature, and six
// request bytes) describes a key as the 86 TLV; SIGN (00 2A 9E 00: selector, number, hash) signs the hash as an
// integer, big-endian, and answers r || s; AGREE (00 2A 80 00: selector, number, UKM length, UKM, peer X and Y of the
// key's length) answers the 32-byte VKO key of the engine. These need the user PIN. HASH (00 EA, P1 0 starts on the
// 4-byte ALG_ID, little-endian; P1 1 takes [n] [2 bytes] [n bytes] and answers the count taken; P1 2 answers [length]
// [value]) hashes on OpenSSL and needs no PIN.
//
// Or the SESPAKE kind (FkcSespakeSetup): the selection answers the user's parameter set, point index and salt; step 1
// (00 80 40 01: a 4-byte value, the host's point) answers the card's point, step 2 (00 80 50 00: the value, the host's
// MAC) answers the card's MAC and makes the user present; a wrong MAC costs a try of the first counter (63Cx), an
// exhausted one refuses step 1. After step 2 the card derives the session keys from K (sessionKeys) for what stands in
// front of it to start secure messaging with; a power cycle ends the session.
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
    // What GET DATA 00 CA 01 answers for the carrier's flags (P2 03, 04, 05, 06), as the module reads them: the
    // card makes keys, hashes and agrees with 2001 and 2012 keys; no padding; the PIN is the container's authentication;
    // folders named by their containers, a password for a new one, a functional carrier.
    Bytes fkcFlags = {0x01, 0x01, 0x00, 0x00, 0x01, 0x00, 0x03, 0x00};
    uint8_t cryptFlags = 0;
    uint32_t passwordFlags = 0x22;
    uint32_t universalFlags = 0x01010101;
    // The applet's carrier kind: 2 PIN, 3 SESPAKE. A SESPAKE applet protects the user's PIN by the exchange on the
    // parameter set of the reader's id, with the salt (in the card's order) and the point index its selection
    // answers; its counters (GET DATA 80, big-endian) are the tries, then two the host weighs.
    uint8_t kind = 2;
    uint8_t sespakeSet = 4;
    Bytes salt = {0x5A, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    uint8_t ind = 1;
    uint32_t counters[3] = {10, 10, 100};
};

// The FKC emulator with a SESPAKE applet, which switches secure messaging on after the exchange.
FkcSetup FkcSespakeSetup(const Bytes &atr);

constexpr uint8_t kFkcUserRole = 0x20, kFkcSecondRole = 0x10;

// A key pair made on the card: the simulator's key type and the parameter set's OID (card_crypto.h), the scalar
// (wiped with the key) and the point X || Y, big-endian.
struct FkcKey {
    uint32_t type = 0;
    std::string oid;
    uint32_t algId = 0;  // as the description gave them
    uint8_t kind = 0, curveId = 0, exchangeSet = 0, agreement = 0, marked = 0;
    Bytes secret, point;
    ~FkcKey();
};

// The simulator's key type and parameter-set OID of a carrier curve id (1 to 4 and 9 to 11 GOST, 12 to 15 foreign);
// type 0 for an id the card does not know.
struct FkcCurve {
    uint32_t type;
    const char *oid;
};
FkcCurve FkcCurveOf(uint8_t id, bool gost2001);

// The applet's state, for a test to look at.
struct FkcApplet {
    std::map<std::string, std::map<std::string, Bytes>> folders;
    std::map<uint8_t, uint8_t> triesLeft;  // by role
    std::map<uint8_t, std::string> pins;  // by role
    std::map<std::string, std::map<uint8_t, FkcKey>> keys;  // by folder ("" for the applet's own), then number
    std::string defaultFolder;
    uint32_t counters[3] = {};  // a SESPAKE applet's, from the setup
    // Secure messaging's keys (cipher, then MAC) once an exchange succeeded, for whatever stands in front of the
    // card to start its session with; and whether a power cycle ended the session.
    Bytes sessionKeys;
    bool sessionEnded = false;
    // Whether the command the card reads now came sealed (for an applet that takes its channel commands only so).
    bool sealed = false;
    // The weak signatures (00 2A 9E 9C and 9D, by P2) are played on script: the answer a test gives (6A70 without
    // one), and the data the card last read for each.
    std::map<uint8_t, Bytes> weakAnswers, weakAsked;
};

std::shared_ptr<Personality> FkcPersonality(const FkcSetup &setup, std::shared_ptr<FkcApplet> applet);
std::unique_ptr<Card> MakeFkcCard(const FkcSetup &setup, std::shared_ptr<FkcApplet> applet = nullptr);

}  // namespace cardsim
