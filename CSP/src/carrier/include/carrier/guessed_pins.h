// Passwords the carrier layer tries on a user's behalf (a carrier's default PIN, a saved default password) and
// what cards said of them. A card counts every refused PIN against its owner: a guess it refused once is not
// offered to it again in this process, one value goes to the card at most once per authentication, and no guess
// goes to a card that has told us it has few tries left. The memory is process-wide, shared by every thread, keyed
// by the card's identity (its carrier type and unique name) and holds digests of the guesses, never their texts.
#pragma once

#include <array>
#include <string>

#include <winapi/crypt.h>

#include "carrier/open_container.h"

namespace zt::carrier::guesses {

// A guess's digest, salted once per process and bound to its card and authentication kind.
using Digest = std::array<BYTE, 32>;

// A card that tells fewer tries than this gets no guess: its last tries are left to its owner.
constexpr DWORD kFewestTriesForGuess = 3;
// A tries count of this or above says none was given (a login's preset, which a carrier that reports none leaves).
constexpr DWORD kNoTriesCount = 0x8000;

// The identity of the open container's card, or "" when its carrier names none (nothing is then remembered).
std::string CardOf(const current_params *params);

Digest DigestOf(const std::string &card, DWORD kind, const char *text);

// Whether the card refused this guess before, in this process.
bool Refused(const std::string &card, const Digest &guess);
// Whether the card refused any guess in this process.
bool AnyRefused(const std::string &card);
// Whether the card's last word on the kind's tries was a count below kFewestTriesForGuess.
bool FewTriesLeft(const std::string &card, DWORD kind);

// What the card answered to a password of the kind presented to it (a guess or the user's own): a refusal of a
// guess is remembered; a tries count it gave is kept (kNoTriesCount and above: none given); an acceptance forgets the
// count and any refusal of that value, which the card now holds.
void Answered(const std::string &card, DWORD kind, const Digest *guess, DWORD result, DWORD tries);

// Forgets everything (for tests that start a fresh story in one process).
void ForgetAll();

// The values presented in one authentication, with what the card answered to each.
class Attempt {
public:
    // The answer already given to this value in this attempt, or false.
    bool Seen(const Digest &guess, DWORD *result) const;
    void Note(const Digest &guess, DWORD result);

private:
    static constexpr int kRoom = 2;  // the carrier's default and the saved default
    Digest seen_[kRoom] = {};
    DWORD results_[kRoom] = {};
    int count_ = 0;
};

}  // namespace zt::carrier::guesses
