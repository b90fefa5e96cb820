// The card of the test reader: a functional key carrier that makes and keeps private keys, signs (in one step,
// or in two steps with host key data) and agrees keys, and gives random bytes. Its cryptography runs on OpenSSL's
// GOST engine and OpenSSL's curve arithmetic; it shares no code with the engine under test. Values cross the
// card interface big-endian, as a card takes them.
#pragma once

#include <stdint.h>

#include <map>
#include <string>
#include <vector>

namespace test_reader {

struct CardKey {
    uint32_t type = 0;  // 1 GOST R 34.10-2001, 2 2012-256, 3 2012-512, 4 ECDSA
    uint32_t keySpec = 0;
    uint32_t agreement = 0;
    uint32_t algId = 0;
    uint32_t curveId = 0;  // the reader's id of the curve
    uint32_t permissions = 0;  // permission bits beside the two the key's uses give (1 signs, 2 agrees)
    std::string oid;  // the curve's OID, dotted
    std::vector<uint8_t> secret;  // the private key, big-endian
    std::vector<uint8_t> point;  // X then Y, each the curve's length, big-endian
};

// The card's SESPAKE password point of one kind: the reader's curve id, the salt as the card keeps it, the point
// index, the password point (affine Weierstrass X then Y, big-endian) and the three authentication counters.
struct SespakeSlot {
    uint32_t curveId = 0;
    std::vector<uint8_t> salt;
    uint8_t ind = 0;
    std::vector<uint8_t> point;
    uint32_t counters[3] = {10, 10, 100};
};

struct Card {
    enum class Rng { Good, Constant, Absent };
    // The curve ids the card makes keys on (its key algorithm list).
    std::vector<uint32_t> curveIds{1, 2, 3, 4, 9, 10, 11, 14};
    std::map<std::string, CardKey> keys;  // by "<folder>#<key number>": key numbers count within a folder
    // Where the keys are kept between processes ("" in memory only).
    std::string store;
    bool loaded = false;
    Rng rng = Rng::Good;
    uint32_t rngBlock = 32;  // random bytes per call
    // A step-two value off by one (a faulty card), and a key number other than the one asked for.
    bool badStepTwo = false;
    // A hash that stops taking data (the card hashes with fkc_flags 0x10), and one whose value is off by a bit.
    bool hashTakesNothing = false;
    bool hashValueOff = false;
    bool wrongKeyNumber = false;
    // A card that tells nothing of the keys it holds (50): the certificate beside a key describes it.
    bool describesByCertificate = false;
    // The hash the card was last asked to sign, as it came; the transaction of a pending two-step signature.
    std::vector<uint8_t> lastHash;
    uint32_t pendingTrid = 0;
    uint32_t pendingSlot = 0;
    // The first share of a key being imported, big-endian.
    std::vector<uint8_t> pendingShare;
    // The two nonces k and k' of the pending two-step signature, big-endian.
    std::vector<uint8_t> pendingNonce;
    std::vector<uint8_t> pendingSecondNonce;

    // SESPAKE, party B of the exchange: the password points by kind, points in the curve's own form (fkc_flags
    // 0x80), a card that answers u2 = Q_PW, the first steps served, and the card whose MAC is off by a bit, the
    // pending exchange (its kind, value, shared key K_B, u1 and u2 in affine Weierstrass form). The card's curves
    // are those of curves.vec and its fixed points those of sespake.vec (the project's copies), read by the card
    // itself. A scripted beta (big-endian, below q) serves the next first step in place of a random one; the
    // first step leaves its Src (the shared point's coordinates least significant byte first) for a test to read.
    std::map<uint32_t, SespakeSlot> sespake;
    bool sespakeOwnForm = false;
    std::vector<uint8_t> sespakeBeta;
    std::vector<uint8_t> sespakeSrc;
    bool sespakeAnswersQpw = false;
    bool sespakeBadMac = false;
    int sespakeFirstSteps = 0;
    uint32_t pendingKind = 0;
    uint32_t pendingValue = 0;
    std::vector<uint8_t> pendingKey, pendingU1, pendingU2;
    // The time spent in the card's own calls (its cryptography, which a benchmark sets apart from the engine's).
    double seconds = 0;
};

// The card's answers to the reader calls, each over its block.
namespace card {
uint32_t NewKey(Card &card, const std::string &folder, void *block);
uint32_t KeySet(Card &card, const std::string &folder, void *block);
uint32_t Sign(Card &card, const std::string &folder, void *block);
uint32_t PublicKey(Card &card, const std::string &folder, void *block);
uint32_t WeakSign1(Card &card, const std::string &folder, void *block);
uint32_t WeakSign2(Card &card, const std::string &folder, void *block);
uint32_t Agree(Card &card, const std::string &folder, void *block);
uint32_t Random(Card &card, void *block);
uint32_t HashInit(Card &card, void *block);
uint32_t HashData(Card &card, void *block);
uint32_t HashValue(Card &card, void *block);
uint32_t HashDestroy(Card &card, void *block);
uint32_t SespakeCounters(Card &card, void *block);
uint32_t SespakeInfo(Card &card, void *block);
uint32_t SespakeSet(Card &card, void *block);
uint32_t SespakeChallenge(Card &card, void *block);
// Stores the password point F(password, salt, 2000) x Q(ind) for a kind as the card's owner would, Q(ind) being
// the vector file's point; salt in the card's order. False when the curve or the point is unknown.
bool SetSespakePassword(Card &card, uint32_t kind, uint32_t curveId, const std::string &password,
                        const std::vector<uint8_t> &cardSalt, uint8_t ind);
// Lower-case hexadecimal digits, two per byte, first byte first.
std::string Hex(const std::vector<uint8_t> &bytes);
}  // namespace card

}  // namespace test_reader
