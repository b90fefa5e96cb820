// Passwords the carrier layer tries on a user's behalf (a carrier's default PIN, a saved default password) and
// what cards said of them. A card counts every refused PIN against its owner: a guess it refused once is not
// offered to it again in this process, one value goes to the card at most once per authentication, and no guess
// goes to a card that has told us it has few tries left. The memory is process-wide, shared by every thread, keyed
// by the card's identity (its carrier type and unique name) and holds digests of the guesses, never their texts.
//
// A process that ends forgets all that, and an application may well run each operation in a process of its own.
// So a refusal is also recorded for the user, in a file of the working tree that only the user can read: while
// the record stands, later processes give that card no guess of the kind at all, until a login on the card
// succeeds (which fills its counter again); and where no record could be kept, no guess is made. The record holds
// no password, not even a digest of one.
#pragma once

#include <array>
#include <initializer_list>
#include <string>
#include <string_view>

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
// The GOST R 34.11-2012 256 digest of the parts, each followed by a zero byte; all zeros when it cannot be made.
Digest Hash(std::initializer_list<std::string_view> parts);

// Whether the card refused this guess before, in this process.
bool Refused(const std::string &card, const Digest &guess);
// Whether the card refused any guess in this process.
bool AnyRefused(const std::string &card);
// Whether the card's last word on the kind's tries was a count below kFewestTriesForGuess.
bool FewTriesLeft(const std::string &card, DWORD kind);
// Whether the card refused a guess of the kind in this process since its last good login here: this process then
// knows which values it refused, and the user's record adds nothing.
bool RefusedHere(const std::string &card, DWORD kind);

// What the card answered to a password of the kind presented to it (a guess or the user's own): a refusal of a
// guess is remembered; a tries count it gave is kept (kNoTriesCount and above: none given); an acceptance forgets the
// count and any refusal of that value, which the card now holds.
void Answered(const std::string &card, DWORD kind, const Digest *guess, DWORD result, DWORD tries);

// Forgets everything this process learnt (for tests that start a fresh story in one process); the user's records
// stay.
void ForgetAll();

// The user's record that the card refused a guess of the kind since its last good login.
enum class Stored {
    kNone,  // no record: guessing goes on as in a first process
    kRefused,  // a record
    kUnreadable,  // something stands where the record would, and cannot be read: taken as a record
};
// `why` (optional) says what is wrong with the file, then names it, when the answer is kUnreadable.
Stored StoredRefusal(const std::string &card, DWORD kind, std::string *why);
// Removes the record after a good login; "" when it is gone or was never there, else what failed, then the file.
std::string ForgetStoredRefusal(const std::string &card, DWORD kind);

// The record of a refusal, written beside its place before the guess is made and put there if the card refuses
// it: a guess whose refusal could not be recorded would be made again by every later process, each time at the
// cost of one of the owner's tries, so a guess is made only where its record stands ready. Processes that record
// at once lose nothing: each card and kind has a file of its own, put in place whole. A record not put in place
// is removed.
class PreparedRecord {
public:
    PreparedRecord() = default;
    ~PreparedRecord() { Drop(); }
    PreparedRecord(const PreparedRecord &) = delete;
    PreparedRecord &operator=(const PreparedRecord &) = delete;

    // "" when the record stands ready (or the card names no identity, for which nothing is remembered), else why
    // no record can be kept, then the folder or file at fault.
    std::string Prepare(const std::string &card, DWORD kind);
    // Puts the record in place; "" or what failed, then the file.
    std::string Keep();

private:
    void Drop();
    std::string path_, staged_;
};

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
