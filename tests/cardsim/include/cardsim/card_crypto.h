// The cryptography of the simulated cards, on OpenSSL's GOST engine and OpenSSL's curve arithmetic: it shares no
// code with the engine under test. Keys are kept as their scalars; values cross this interface big-endian, as a
// card takes them, unless said otherwise.
//
// Key types: 1 GOST R 34.10-2001, 2 GOST R 34.10-2012 256-bit, 3 GOST R 34.10-2012 512-bit, 4 ECDSA (of OpenSSL's
// EC, on the curve the OID names).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace cardsim::crypto {

using Bytes = std::vector<uint8_t>;

size_t KeyLength(uint32_t type);

// A fresh key on the curve of the OID: its scalar and its point X || Y. False when the engine or the curve is
// missing.
bool GenerateKey(uint32_t type, const std::string &oid, Bytes &secret, Bytes &point);
// The point of a scalar.
bool PointOf(uint32_t type, const std::string &oid, const Bytes &secret, Bytes &point);

// A one-step signature of a hash: (r, s).
bool Sign(uint32_t type, const std::string &oid, const Bytes &secret, const Bytes &hash, Bytes &r, Bytes &s);

// Whether (r, s) is a signature of the hash under the point X || Y (GOST types only).
bool Verify(uint32_t type, const std::string &oid, const Bytes &point, const Bytes &hash, const Bytes &r,
            const Bytes &s);

// Step one of a two-step signature: a GOST R 34.10 signature (r, s) under a nonce k kept for step two, with
// t3 = x(k'*G) mod q for a second nonce k'. Step two: t2 = k' + h*k mod q for the host's value h (one more when
// `offByOne`, as a faulty card gives it).
struct Nonces {
    Bytes k, kPrime;
};
bool SignStepOne(uint32_t type, const std::string &oid, const Bytes &secret, const Bytes &hash, Bytes &r, Bytes &s,
                 Bytes &t3, Nonces &nonces);
bool SignStepTwo(uint32_t type, const std::string &oid, const Bytes &h, const Nonces &nonces, bool offByOne, Bytes &t2);

// VKO of the key and the peer's point (X, Y of the key's length) with the UKM: the engine's 32-byte key, least
// significant byte first. False for a point off the curve or a failure.
bool Agree(uint32_t type, const std::string &oid, const Bytes &secret, const uint8_t *x, const uint8_t *y,
           const Bytes &ukm, uint8_t out[32]);
// The agreed key as a token reports it masked: the host's 32-byte mask added to each 32-bit word of the key, least
// significant byte first, without carry between the words.
void MaskAgreed(uint8_t agreed[32], const uint8_t mask[32]);

// Hashing by ALG_ID: SHA-1 (0x8004) of OpenSSL, GOST R 34.11-94 (0x801E) and both Streebogs (0x8021, 0x8022) of
// the GOST engine. HashStart gives null for another id or a failure.
void *HashStart(uint32_t algId);
bool HashUpdate(void *hash, const void *data, size_t length);
bool HashFinish(void *hash, uint8_t *value, unsigned *length);
void HashFree(void *hash);

// GOST 28147-89 in counter mode with key meshing on the parameter set 1.2.643.7.1.2.5.1.1 (the engine's
// gost89-cnt-12), as one running stream over every call: the first call starts it from the IV.
class CounterStream {
public:
    CounterStream(const Bytes &key, const Bytes &iv);
    ~CounterStream();
    CounterStream(const CounterStream &) = delete;
    CounterStream &operator=(const CounterStream &) = delete;
    // False when the engine lacks the cipher.
    bool Apply(uint8_t *data, size_t length);

private:
    void *context_;
};
// The 4-byte GOST 28147-89 MAC (the engine's gost-mac-12, the same parameter set) of the data; false on a failure.
bool Imit(const Bytes &key, const uint8_t *data, size_t length, uint8_t out[4]);

void RandomBytes(uint8_t *buffer, size_t length);
// Wipe a secret so that the compiler cannot drop it (the vector is emptied too).
void Wipe(Bytes &secret);
void Wipe(void *secret, size_t length);

// SESPAKE, party B, on the parameter sets the cards know by their reader ids (curves.vec and sespake.vec, the
// project's copies). A point travels as the reader's 128-byte form (X at 0, Y at 64, big-endian), in the curve's
// own form (affine inverted Edwards coordinates) when `ownForm` is set; a card keeps points as affine
// Weierstrass X then Y.
enum class Outcome { Ok, BadInput, Failed };
// The password point F(password, salt, 2000) x Q(ind), Q(ind) being the vector file's point; salt in the card's
// order. False when the curve or the point is unknown.
bool SespakePasswordPoint(uint32_t curveId, const std::string &password, const Bytes &cardSalt, uint8_t ind,
                          Bytes &point);
// A point of the reader's form checked to be on the curve.
Outcome SespakeTakePoint(uint32_t curveId, bool ownForm, const uint8_t *buffer, Bytes &point);
// The first step: u2 = beta x Q_PW (Q_PW itself when `answersQpw`) written to `u2Buffer`, and
// K_B = H(m/q x beta x (u1 + Q_PW)); beta is random unless given. Src is the shared point's coordinates least
// significant byte first.
struct SespakeStep {
    Bytes key, src, u1, u2;
};
Outcome SespakeFirstStep(uint32_t curveId, bool ownForm, const uint8_t *u1Buffer, const Bytes &qpw, const Bytes &beta,
                         bool answersQpw, SespakeStep &step, uint8_t *u2Buffer);
// The MAC of a direction (1 the host's, 2 the card's) over the exchange; empty on a failure.
Bytes SespakeMac(uint32_t curveId, uint8_t direction, uint8_t ind, const Bytes &salt, const Bytes &key, const Bytes &u1,
                 const Bytes &u2);

// The 64 bytes of secure-messaging keys a session derives from the exchange's K (cipher key, then MAC key).
Bytes SecureMessagingKeys(const Bytes &key);

}  // namespace cardsim::crypto
