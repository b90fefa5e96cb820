// The hash-showing reader of the simulator: its hashing is OpenSSL's (card_crypto.h), never the engine's.
#include "cardsim/hash_reader.h"

#include <winapi/alg_id.h>

#include "cardsim/card_crypto.h"

namespace cardsim {
namespace {

constexpr uint8_t kClass = 0xF0;
constexpr uint8_t kInstruction = 0x01;
constexpr uint16_t kWrongP1 = kOffsetBeyondEnd;  // 6B 00: an algorithm the reader lacks

// The reader's algorithm codes (P1).
uint32_t AlgorithmOf(uint8_t code) {
    switch (code) {
    case 1:
        return CALG_GR3411;
    case 2:
        return CALG_SHA1;
    case 4:
        return CALG_GR3411_2012_256;
    case 5:
        return CALG_GR3411_2012_512;
    default:
        return 0;
    }
}

}  // namespace

HashReader::~HashReader() {
    for (auto &[handle, hash] : hashes_) crypto::HashFree(hash.context);
}

Exchange HashReader::Transmit(const Bytes &apdu) {
    if (apdu.size() < 4 || apdu[0] != kClass || apdu[1] != kInstruction) return card_(apdu);
    commands_.push_back(apdu);
    if (auto scripted = scripted_.find(apdu[3]); scripted != scripted_.end()) {
        Bytes answer = scripted->second;
        scripted_.erase(scripted);
        return Exchange{answer, false};
    }
    std::optional<Command> command = ParseCommand(apdu);
    return Exchange{command ? Process(*command).Encode() : Reply(kWrongLength).Encode(), false};
}

Answer HashReader::Process(const Command &command) {
    const uint32_t algorithm = AlgorithmOf(command.p1);
    if (algorithm == 0) return Reply(kWrongP1);
    if (command.p2 == kStart) {
        void *context = crypto::HashStart(algorithm);
        if (context == nullptr) return Reply(kWrongP1);
        const uint8_t handle = nextHandle_++;
        crypto::HashFree(hashes_[handle].context);
        hashes_[handle] = Hash{context, {}};
        return Answer{{handle}, kOk};
    }
    if (command.data.empty()) return Reply(kWrongLength);
    auto found = hashes_.find(command.data[0]);
    if (found == hashes_.end()) return Reply(kWrongData);
    Hash &hash = found->second;
    if (command.p2 == kData) {
        hash.shown.insert(hash.shown.end(), command.data.begin() + 1, command.data.end());
        if (!crypto::HashUpdate(hash.context, command.data.data() + 1, command.data.size() - 1))
            return Reply(kWrongData);
        return Reply(kOk);
    }
    if (command.p2 != kFinish) return Reply(kWrongP1P2);
    uint8_t value[64];
    unsigned length = 0;
    const bool done = crypto::HashFinish(hash.context, value, &length);
    shown_.push_back(hash.shown);
    crypto::HashFree(hash.context);
    hashes_.erase(found);
    if (!done) return Reply(kWrongData);
    return Answer{Bytes(value, value + length), kOk};
}

}  // namespace cardsim
