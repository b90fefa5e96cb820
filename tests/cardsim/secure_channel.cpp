// The card's side of secure messaging on OpenSSL, written from the wrapping formats alone: it shares no code
// with the reader's side it talks to.
#include "cardsim/secure_channel.h"

#include <cstring>

namespace cardsim {
namespace {

constexpr uint8_t kGetResponse = 0xC0;
constexpr size_t kMac = 4;

// The plain commands a card that refuses plain ones in its session still takes: SELECT, the exchange's steps,
// GET RESPONSE, GET DATA and logout.
bool PlainInSession(uint8_t ins) {
    for (const uint8_t taken : {uint8_t{0xA4}, uint8_t{0x80}, kGetResponse, uint8_t{0xCA}, uint8_t{0x22}})
        if (ins == taken) return true;
    return false;
}

// 0x80 and zeros up to the next multiple of 8 above the length, 16 bytes at least.
void Pad(Bytes &data) {
    const size_t size = std::max<size_t>(16, (data.size() / 8 + 1) * 8);
    data.push_back(0x80);
    data.resize(size, 0);
}

// The padding within the last 16 bytes taken off; false when there is none.
bool Unpad(Bytes &data) {
    const size_t stop = data.size() > 16 ? data.size() - 16 : 0;
    for (size_t at = data.size(); at > stop; --at) {
        if (data[at - 1] == 0x80) {
            data.resize(at - 1);
            return true;
        }
        if (data[at - 1] != 0) return false;
    }
    return false;
}

}  // namespace

void SecureChannel::Start(const Bytes &cipherKey, const Bytes &macKey, const Bytes &iv) {
    commands_ = std::make_unique<crypto::CounterStream>(cipherKey, iv);
    answers_ = std::make_unique<crypto::CounterStream>(cipherKey, iv);
    macKey_ = macKey;
}

Exchange SecureChannel::Transmit(const Bytes &apdu) {
    if (apdu.size() == 5 && apdu[0] == 0x00 && apdu[1] == kGetResponse && !waiting_.empty()) {
        Bytes answer;
        answer.swap(waiting_);
        return Exchange{answer, false};
    }
    if (apdu.size() < 4 || apdu[0] != kSecureClass) {
        if (refusePlain_ && commands_ && apdu.size() >= 4 && !PlainInSession(apdu[1]))
            return Exchange{Reply(kNoSession).Encode(), false};
        return card_(apdu);
    }
    const std::optional<Command> command = ParseCommand(apdu);
    if (!command) return Exchange{Reply(kWrongLength).Encode(), false};
    if (!commands_) return Exchange{Reply(kNoSession).Encode(), false};
    if (armed_.at != 0 && ++secured_ == armed_.at) {
        const SecureFault fault = armed_;
        armed_ = SecureFault{};
        if (fault.bare) {
            Drop();
            return Exchange{Reply(kNoSession).Encode(), false};
        }
        tamperAt_ = fault.tamper;
    }
    if (askLe_ >= 0) {
        const int wanted = askLe_;
        askLe_ = -1;
        if (command->le != wanted) return Exchange{Reply(static_cast<uint16_t>(kWrongLe | wanted)).Encode(), false};
    }
    return Unwrap(*command);
}

// Deciphers and checks a secure command's field in place: the inner command is left.
bool SecureChannel::Open(Bytes &data) {
    if (data.empty() || (pad_ && data.size() % 8 != 0) || !commands_->Apply(data.data(), data.size())) return false;
    if (pad_ && !Unpad(data)) return false;
    if (data.size() < kMac + 4) return false;
    const size_t inner = data.size() - kMac;
    uint8_t mac[kMac];
    if (!crypto::Imit(macKey_, data.data(), inner, mac) || std::memcmp(mac, data.data() + inner, kMac) != 0)
        return false;
    data.resize(inner);
    return !pad_ || Unpad(data);
}

Bytes SecureChannel::Seal(const Bytes &answer) {
    Bytes sealed = answer;
    if (pad_) Pad(sealed);
    uint8_t mac[kMac] = {};
    crypto::Imit(macKey_, sealed.data(), sealed.size(), mac);
    sealed.insert(sealed.end(), mac, mac + kMac);
    if (pad_) Pad(sealed);
    answers_->Apply(sealed.data(), sealed.size());
    if (tamperAt_ >= 0 && static_cast<size_t>(tamperAt_) < sealed.size()) sealed[tamperAt_] ^= 0x01;
    tamperAt_ = -1;
    sealed.push_back(0x90);
    sealed.push_back(0x00);
    return sealed;
}

Exchange SecureChannel::Unwrap(const Command &command) {
    Bytes inner = command.data;
    if (!Open(inner)) {
        Drop();
        return Exchange{Reply(kBadSecureData).Encode(), false};
    }
    read_.push_back(inner);
    Exchange exchange = card_(inner);
    if (!exchange.answer) return exchange;
    Bytes sealed = Seal(*exchange.answer);
    if (deferNext_) {
        deferNext_ = false;
        waiting_ = sealed;
        return Exchange{Reply(static_cast<uint16_t>(kMoreData | ((sealed.size() - 2) & 0xFF))).Encode(),
                        exchange.removed};
    }
    return Exchange{sealed, exchange.removed};
}

}  // namespace cardsim
