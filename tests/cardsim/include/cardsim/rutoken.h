// A simulated Rutoken: the Rutoken application on the ISO core, in the ECP, Lite or S dialect.
//
// The token answers its FCP templates as they were written, selects by FID, by path, first and next child and
// parent, keeps key files in crypto directories of its own (their paths are GET DATA objects 0x0121 to 0x0125),
// generates GOST key pairs, signs, agrees keys (VKO) and hashes through MSE and PSO with command chaining, all on
// OpenSSL's GOST engine but GOST R 34.11-94 with the test parameter set (gost94.h). Numbers travel little-endian:
// scalars, point coordinates, hashes to sign, signature halves and UKM. The S dialect sends FIDs and sizes low byte
// first and changes PINs with the plain new value.
#pragma once

#include <memory>
#include <utility>
#include <vector>

#include "cardsim/card.h"

namespace cardsim {

enum class RutokenDialect { Ecp, Lite, S };

// PINs of a fresh simulated token.
constexpr const char *kRutokenAdminPin = "87654321";
constexpr const char *kRutokenUserPin = "80615297";  // the factory value, as the policy says

// The PIN-pad's display and button: what each confirmed-signing transaction showed (its mode and data), and what
// the owner answers when asked to confirm.
struct RutokenPinPad {
    bool confirms = true;
    std::vector<std::pair<uint8_t, Bytes>> shown;
};

// The PIN-pad's macro transaction (begin 80 64, marker 80 66, end 80 65) is taken when a pinpad is given: every
// command after the begin must follow a marker whose checksum covers the transaction's marker and the command.
std::shared_ptr<Personality> RutokenPersonality(const Bytes &atr, RutokenDialect dialect,
                                                std::shared_ptr<RutokenPinPad> pinpad = {});

// Puts the token's fixed folders (1000/1004 container root, the file-system applet's root 1000/1003 or on the S
// dialect 0000/0000/0002, PKCS folders, crypto directories), its PINs (1 administrator, 2 user, 10 tries) and its
// information objects on a card of that personality. Files added without a template are answered with one the
// token makes up in its dialect.
void SetUpRutoken(Card &card, RutokenDialect dialect = RutokenDialect::Ecp);

}  // namespace cardsim
