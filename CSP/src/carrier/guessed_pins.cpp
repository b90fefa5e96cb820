// The process-wide memory of guessed passwords that cards refused and of the tries the cards reported.
#include <sys/random.h>

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include <gost/streebog.h>
#include <secmem/secmem.h>
#include <winapi/alg_id.h>
#include <winapi/errors.h>

#include "carrier/guessed_pins.h"

namespace zt::carrier::guesses {
namespace {

struct Memory {
    std::mutex lock;
    bool salted = false;
    BYTE salt[32] = {};
    std::set<std::pair<std::string, Digest>> refused;
    std::set<std::pair<std::string, DWORD>> refusedKinds;  // the kinds of those refusals
    std::map<std::pair<std::string, DWORD>, DWORD> tries;
};

Memory &TheMemory() {
    static Memory memory;
    return memory;
}

// The salt keeps a digest from telling which short PIN it came from to anyone who reads the process.
void SaltOnce(Memory &memory) {
    if (memory.salted) return;
    size_t done = 0;
    while (done < sizeof memory.salt) {
        const ssize_t got = getrandom(memory.salt + done, sizeof memory.salt - done, 0);
        if (got <= 0) break;
        done += static_cast<size_t>(got);
    }
    memory.salted = true;
}

}  // namespace

std::string CardOf(const current_params *params) {
    if (params == nullptr || params->names == nullptr || params->names->media_unique == nullptr ||
        params->names->media_unique[0] == '\0')
        return {};
    return std::string(params->names->carrier_type,
                       strnlen(params->names->carrier_type, sizeof params->names->carrier_type)) +
           '\n' + params->names->media_unique;
}

Digest Hash(std::initializer_list<std::string_view> parts) {
    GostHashFunctions slots{};
    set_SLOW_HASH(&slots);
    // The context carries its tables: too large for a thread's stack.
    const auto context = std::make_unique<StreebogSimpleContext>();
    Digest digest{};
    const BYTE separator = 0;
    bool ok = HContextStribogInitSimple(CALG_GR3411_2012_256, context.get());
    for (const std::string_view part : parts) {
        ok = ok &&
             HContextStribogHashSimpleStep(&slots, reinterpret_cast<const BYTE *>(part.data()),
                                           static_cast<DWORD>(part.size()), context.get()) &&
             HContextStribogHashSimpleStep(&slots, &separator, 1, context.get());
    }
    ok = ok && HContextStribogGetHashValSimple(&slots, context.get(), digest.data(), CALG_GR3411_2012_256);
    zt::SecureWipe(context.get(), sizeof *context);
    // A digest that could not be made stands for no value: it matches nothing remembered.
    if (!ok) digest.fill(0);
    return digest;
}

Digest DigestOf(const std::string &card, DWORD kind, const char *text) {
    BYTE salt[sizeof Memory::salt];
    const zt::WipeOnExit wipeSalt(salt);
    {
        Memory &memory = TheMemory();
        const std::lock_guard<std::mutex> hold(memory.lock);
        SaltOnce(memory);
        std::memcpy(salt, memory.salt, sizeof salt);
    }
    const char kindByte = static_cast<char>(kind & 0xF0);
    return Hash({std::string_view(reinterpret_cast<const char *>(salt), sizeof salt), card,
                 std::string_view(&kindByte, 1), text != nullptr ? std::string_view(text, strnlen(text, 4096)) : ""});
}

bool RefusedHere(const std::string &card, DWORD kind) {
    if (card.empty()) return false;
    Memory &memory = TheMemory();
    const std::lock_guard<std::mutex> hold(memory.lock);
    return memory.refusedKinds.count({card, kind & 0xF0}) != 0;
}

bool Refused(const std::string &card, const Digest &guess) {
    if (card.empty()) return false;
    Memory &memory = TheMemory();
    const std::lock_guard<std::mutex> hold(memory.lock);
    return memory.refused.count({card, guess}) != 0;
}

bool AnyRefused(const std::string &card) {
    if (card.empty()) return false;
    Memory &memory = TheMemory();
    const std::lock_guard<std::mutex> hold(memory.lock);
    const auto found = memory.refused.lower_bound({card, Digest{}});
    return found != memory.refused.end() && found->first == card;
}

bool FewTriesLeft(const std::string &card, DWORD kind) {
    if (card.empty()) return false;
    Memory &memory = TheMemory();
    const std::lock_guard<std::mutex> hold(memory.lock);
    const auto found = memory.tries.find({card, kind & 0xF0});
    return found != memory.tries.end() && found->second < kFewestTriesForGuess;
}

void Answered(const std::string &card, DWORD kind, const Digest *guess, DWORD result, DWORD tries) {
    if (card.empty()) return;
    Memory &memory = TheMemory();
    const std::lock_guard<std::mutex> hold(memory.lock);
    const std::pair<std::string, DWORD> key{card, kind & 0xF0};
    if (result == 0) {
        memory.tries.erase(key);
        memory.refusedKinds.erase(key);
        if (guess != nullptr) memory.refused.erase({card, *guess});
        return;
    }
    if (result != SCARD_W_WRONG_CHV && result != SCARD_W_CHV_BLOCKED) return;
    if (guess != nullptr) {
        memory.refused.insert({card, *guess});
        memory.refusedKinds.insert(key);
    }
    if (result == SCARD_W_CHV_BLOCKED) {
        memory.tries[key] = 0;
    } else if (tries < kNoTriesCount) {
        memory.tries[key] = tries;
    }
}

void ForgetAll() {
    Memory &memory = TheMemory();
    const std::lock_guard<std::mutex> hold(memory.lock);
    memory.refused.clear();
    memory.refusedKinds.clear();
    memory.tries.clear();
}

bool Attempt::Seen(const Digest &guess, DWORD *result) const {
    for (int i = 0; i < count_; ++i) {
        if (seen_[i] != guess) continue;
        if (result != nullptr) *result = results_[i];
        return true;
    }
    return false;
}

void Attempt::Note(const Digest &guess, DWORD result) {
    if (count_ == kRoom) return;
    seen_[count_] = guess;
    results_[count_++] = result;
}

}  // namespace zt::carrier::guesses
