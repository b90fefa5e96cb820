// The micron application of a simulated Rutoken of models 8 and 9: a second card application beside the Rutoken
// one, selected by its identifier, with its own file system below 3F02/3F01, PIN objects 9 (user) and 11
// (administrator), GOST key objects, signature and verification on OpenSSL's GOST engine. Its files carry the
// security attributes of their CREATE FILE template (access mode byte and rule: always, never, a PIN or either
// of two), enforced once a file is activated. It answers in its own dialect: 6283 for a deactivated file, 6900
// for a command its file does not take, 6981 for a command on the wrong kind of file, 6A87 for data its
// parameters do not allow.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cardsim/card.h"

namespace cardsim {

constexpr uint8_t kMicronUserPin = 9;
constexpr uint8_t kMicronAdminPin = 11;

// A Rutoken of the ECP dialect that also carries the micron application.
std::shared_ptr<Personality> RutokenMicronPersonality(const Bytes &atr);

// The micron file system as a format leaves it (root folders, the key folders, both PIN objects with the Rutoken
// PINs' values and 10 tries), all activated, on a card set up as a Rutoken.
void SetUpMicron(Card &card);

// The access rules a micron file was created with, each as (access mode, rule) with the rule written "always",
// "never", a PIN number, or two of them joined by "|".
std::vector<std::pair<uint8_t, std::string>> MicronAccessRules(const File &file);

class MicronApplication {
public:
    // Null: a command the core answers (VERIFY).
    std::optional<Answer> Process(Card &card, const Command &command);
    void Restart() { *this = MicronApplication(); }

private:
    Answer Select(Card &card, const Command &command);
    Answer Create(Card &card, const Command &command);
    Answer Delete(Card &card, const Command &command);
    Answer Activate(Card &card);
    Answer Generate(Card &card, const Command &command);
    Answer Put(Card &card, const Command &command);
    Answer ChangePin(Card &card, const Command &command);
    Answer Unblock(Card &card, const Command &command);
    Answer Mse(const Command &command);
    Answer Pso(Card &card, const Command &command);

    File *listed_ = nullptr;  // the folder a first/next walk runs in
    size_t next_ = 0;
    uint8_t signKey_ = 0, verifyKey_ = 0;
};

}  // namespace cardsim
