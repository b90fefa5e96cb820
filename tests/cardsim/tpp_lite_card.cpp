// The simulated Token++ lite on the ISO core: what the core does otherwise is here, the rest is the core's.
#include "cardsim/tpp_lite_card.h"

#include <algorithm>

namespace cardsim {
namespace {

constexpr uint8_t kDedicated = 0x38;
constexpr uint16_t kFactoryPinFile = 0x3000;
constexpr size_t kPinLength = 8;

uint8_t Condition(uint8_t given) { return given == 0x00 ? kAlways : kTppLiteUserPin; }

class TppLite : public Personality {
public:
    explicit TppLite(const TppLiteSetup &setup) : setup_(setup) {}
    Bytes Atr() const override { return setup_.atr; }

    // The record as the host made it, with the size the file has now.
    Bytes Fcp(const File &file) const override {
        Bytes body;
        const size_t size = file.folder ? 0 : file.data.size();
        PutTlv(body, 0x80, {static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size)});
        PutTlv(body, 0x82, {static_cast<uint8_t>(file.folder ? kDedicated : 0x01)});
        PutTlv(body, 0x83, {static_cast<uint8_t>(file.id >> 8), static_cast<uint8_t>(file.id)});
        PutTlv(body, 0x8A, {0x00});
        const bool made = file.fcp.size() == 4;
        PutTlv(body, 0x8C, made ? file.fcp : Bytes{0x87, 0x00, 0x00, 0x00});
        Bytes fcp;
        PutTlv(fcp, 0x62, body);
        return fcp;
    }

    std::optional<Answer> Proprietary(Card &card, const Command &command) override {
        if (command.cla != 0x00) return std::nullopt;
        if (command.ins == 0xE0) return Create(card, command);
        if (command.ins == 0xD0) return Write(card, command);
        if (command.ins == 0x24 && command.p1 == 0x00) return Change(card, command);
        if (command.ins == 0xE4 && command.data == Bytes{0x3F, 0x00}) return Reset(card);
        if (command.ins == 0xE4 && command.data.size() == 2) return Delete(card, command);
        if (command.ins == 0xCA && command.p1 == 0x02 && command.p2 == 0x66) return CardData(card);
        if (command.ins == 0xCA && command.p1 == 0xFF && command.p2 == 0x21) {
            Bytes space;
            const uint32_t free = setup_.freeSpace;
            PutTlv(space, 0x82,
                   {static_cast<uint8_t>(free >> 24), static_cast<uint8_t>(free >> 16), static_cast<uint8_t>(free >> 8),
                    static_cast<uint8_t>(free)});
            return Answer{space, kOk};
        }
        return std::nullopt;
    }

private:
    // CREATE FILE with the host's 22-byte template: size, descriptor, identifier, life cycle, access mode 87.
    static Answer Create(Card &card, const Command &command) {
        const Bytes &d = command.data;
        if (d.size() != 22 || d[0] != 0x62 || d[1] != 0x14 || d[2] != 0x80 || d[6] != 0x82 || d[9] != 0x83 ||
            d[16] != 0x8C || d[17] != 0x04)
            return Reply(kWrongData);
        File &folder = *card.CurrentFolder();
        if (!card.Allowed(folder, Operation::Create)) return Reply(kSecurityNotSatisfied);
        const uint16_t id = static_cast<uint16_t>(d[11] << 8 | d[12]);
        if (folder.Child(id) != nullptr || id == 0x3F00) return Reply(kFileExists);
        const bool dedicated = (d[8] & kDedicated) == kDedicated;
        File &file = dedicated ? card.AddFolder(folder, id) : card.AddFile(folder, id, Bytes((d[4] << 8) | d[5], 0));
        file.fcp.assign(d.begin() + 18, d.end());
        const uint8_t first = Condition(d[19]), second = Condition(d[20]), third = Condition(d[21]);
        auto &access = file.access;
        if (dedicated) {
            access[static_cast<size_t>(Operation::Delete)] = first;
            access[static_cast<size_t>(Operation::Create)] = second;
        } else {
            access[static_cast<size_t>(Operation::Read)] = first;
            access[static_cast<size_t>(Operation::Update)] = second;
            access[static_cast<size_t>(Operation::Delete)] = third;
        }
        return Reply(kOk);
    }

    // DELETE FILE by identifier finds what a SELECT by identifier finds: the current folder itself, one of its
    // children, or one of its siblings.
    static Answer Delete(Card &card, const Command &command) {
        const uint16_t id = static_cast<uint16_t>(command.data[0] << 8 | command.data[1]);
        File *folder = card.CurrentFolder();
        File *file = folder->id == id && folder->parent != nullptr ? folder : folder->Child(id);
        if (file == nullptr && folder->parent != nullptr) file = folder->parent->Child(id);
        if (file == nullptr) return Reply(kFileNotFound);
        if (!card.Allowed(*file, Operation::Delete)) return Reply(kSecurityNotSatisfied);
        File *parent = file->parent;
        card.MakeCurrent(parent);
        auto &siblings = parent->children;
        siblings.erase(
            std::find_if(siblings.begin(), siblings.end(), [&](const auto &child) { return child.get() == file; }));
        return Reply(kOk);
    }

    // WRITE BINARY as UPDATE BINARY: the files keep their sizes.
    static Answer Write(Card &card, const Command &command) {
        File *file = card.CurrentFile();
        if (file == nullptr) return Reply(kNoCurrentEf);
        if (!card.Allowed(*file, Operation::Update)) return Reply(kSecurityNotSatisfied);
        const size_t offset = static_cast<size_t>((command.p1 & 0x7F) << 8 | command.p2);
        if (offset + command.data.size() > file->data.size()) return Reply(kNotEnoughSpace);
        std::copy(command.data.begin(), command.data.end(), file->data.begin() + static_cast<long>(offset));
        return Reply(kOk);
    }

    // The current PIN, then the new one.
    static Answer Change(Card &card, const Command &command) {
        Pin *pin = card.FindPin(command.p2);
        if (pin == nullptr) return Reply(kDataNotFound);
        if (pin->tries == 0) return Reply(kPinBlocked);
        if (command.data.size() != 2 * kPinLength) return Reply(kWrongLength);
        if (!pin->Offer(Bytes(command.data.begin(), command.data.begin() + kPinLength)))
            return Reply(pin->tries == 0 ? uint16_t{kPinBlocked} : static_cast<uint16_t>(kRetriesLeft | pin->tries));
        pin->value.assign(command.data.begin() + kPinLength, command.data.end());
        return Reply(kOk);
    }

    // The factory state: an empty master file, the PIN of the setup again.
    Answer Reset(Card &card) {
        card.MasterFile().children.clear();
        card.MakeCurrent(&card.MasterFile());
        PutFactoryPin(card);
        Pin *pin = card.FindPin(kTppLiteUserPin);
        pin->value.assign(setup_.pin.begin(), setup_.pin.end());
        pin->tries = pin->maxTries;
        pin->verified = false;
        return Reply(kOk);
    }

    Answer CardData(Card &card) const {
        Bytes name;
        PutTlv(name, 0x81, Bytes(setup_.unique.begin(), setup_.unique.end()));
        Bytes nested;
        PutTlv(nested, 0x73, name);
        const Pin *pin = card.FindPin(kTppLiteUserPin);
        const uint16_t state = pin->tries == 0 ? kPinBlocked : pin->verified ? kOk : kSecurityNotSatisfied;
        Bytes status;
        PutTlv(status, 0x85, {static_cast<uint8_t>(state >> 8), static_cast<uint8_t>(state)});
        Bytes pinState;
        PutTlv(pinState, 0x73, status);
        Bytes objects;
        PutTlv(objects, 0x45, nested);
        PutTlv(objects, 0x67, pinState);
        Bytes inner;
        PutTlv(inner, 0x73, objects);
        Bytes data;
        PutTlv(data, 0x66, inner);
        return Answer{data, kOk};
    }

public:
    void PutFactoryPin(Card &card) const {
        if (setup_.factoryPin.empty()) return;
        card.AddFile(card.MasterFile(), kFactoryPinFile, Bytes(setup_.factoryPin.begin(), setup_.factoryPin.end()));
    }

private:
    TppLiteSetup setup_;
};

}  // namespace

std::unique_ptr<Card> MakeTppLiteCard(const TppLiteSetup &setup) {
    auto personality = std::make_shared<TppLite>(setup);
    auto card = std::make_unique<Card>(personality);
    card->AddPin(kTppLiteUserPin, Bytes(setup.pin.begin(), setup.pin.end()), setup.tries);
    personality->PutFactoryPin(*card);
    card->PowerOn();
    return card;
}

}  // namespace cardsim
