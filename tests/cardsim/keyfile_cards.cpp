// The simulator's cards with key files of fixed size: RIC, OSCAR, Magistra, MPCOS-EMV, Gemalto and Novacard.
#include "cardsim/keyfile_cards.h"

#include <algorithm>

namespace cardsim {
namespace {

constexpr uint16_t kMagistraFolder = 0x7F10;
constexpr uint16_t kMagistraNumberFile = 0x0100;
constexpr uint16_t kGemaltoFile7 = 0x3F03, kGemaltoFile8 = 0x3F04;
constexpr uint16_t kNovaShared = 0x0B07;
constexpr size_t kBlock = 8, kPacked = 4;
constexpr size_t kCplcLength = 45, kCplcSerial = 15;
constexpr size_t kDescriptorLength = 16;
const Bytes kSerial = {0x0A, 0x0B, 0x0C, 0x0D};
const Bytes kKvcsp = {'K', 'V', 'C', 'S', 'P'};

bool IsRic(KeyfileFamily f) {
    return f == KeyfileFamily::Ric || f == KeyfileFamily::Oscar || f == KeyfileFamily::Oscar2 ||
           f == KeyfileFamily::Magistra;
}
bool IsEmv(KeyfileFamily f) { return f == KeyfileFamily::Mpcos || f == KeyfileFamily::Gemalto; }

// The text padded to 8 bytes.
Bytes Padded(const std::string &text, uint8_t padding) {
    Bytes block(kBlock, padding);
    std::copy_n(text.begin(), std::min(text.size(), kBlock), block.begin());
    return block;
}
// Two characters to a byte, by their low four bits.
Bytes Packed(const Bytes &block) {
    Bytes packed(kPacked);
    for (size_t i = 0; i < kPacked && 2 * i + 1 < block.size(); ++i)
        packed[i] = static_cast<uint8_t>((block[2 * i] & 0x0F) << 4 | (block[2 * i + 1] & 0x0F));
    return packed;
}

File *FindEf(File &from, uint16_t id) {
    for (const auto &child : from.children) {
        if (!child->folder && child->id == id) return child.get();
        if (child->folder)
            if (File *found = FindEf(*child, id)) return found;
    }
    return nullptr;
}

class Keyfile : public Personality {
public:
    Keyfile(KeyfileFamily family, KeyfileSetup setup) : family_(family), setup_(std::move(setup)) {
        constexpr size_t kUnitByte = 12;
        unit_ = family_ == KeyfileFamily::Gemalto ||
                        (family_ == KeyfileFamily::Mpcos &&
                         (setup_.atr.size() <= kUnitByte || setup_.atr[kUnitByte] != 0x41))
                    ? 4
                    : 1;
    }
    Bytes Atr() const override { return setup_.atr; }
    size_t Unit() const { return unit_; }

    Bytes Fcp(const File &file) const override {
        const size_t size = file.data.size();
        if (IsEmv(family_)) {
            Bytes descriptor(std::max(setup_.descriptorLength, kDescriptorLength), 0);
            descriptor[2] = static_cast<uint8_t>(file.id >> 8), descriptor[3] = static_cast<uint8_t>(file.id);
            descriptor[6] = static_cast<uint8_t>(size >> 8), descriptor[7] = static_cast<uint8_t>(size);
            descriptor.resize(setup_.descriptorLength);
            Bytes answer = {0x85, static_cast<uint8_t>(descriptor.size())};
            answer.insert(answer.end(), descriptor.begin(), descriptor.end());
            return answer;
        }
        if (family_ == KeyfileFamily::Magistra) {
            // 62 L 80 02 size: the size's length at byte 3.
            return {0x62, 0x07, 0x80, 0x02, static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size), 0x82, 0x01,
                    static_cast<uint8_t>(file.folder ? 0x38 : 0x01)};
        }
        if (family_ == KeyfileFamily::Oscar || family_ == KeyfileFamily::Oscar2) {
            return {0x6F, 0x0B, 0x82, 0x01, 0x01, 0x83, 0x02, static_cast<uint8_t>(file.id >> 8),
                    static_cast<uint8_t>(file.id), 0x80, 0x02, static_cast<uint8_t>(size >> 8),
                    static_cast<uint8_t>(size)};
        }
        return Personality::Fcp(file);
    }

    std::optional<Answer> Proprietary(Card &card, const Command &c) override {
        if (IsRic(family_)) return Ric(card, c);
        return PackedFamily(card, c);
    }

    // Novacard knows a blocked PIN as 63C0.
    uint16_t Status(uint16_t status) const override {
        return family_ == KeyfileFamily::Novacard && status == kPinBlocked ? static_cast<uint16_t>(kRetriesLeft)
                                                                            : status;
    }

private:
    // A PIN compared as the card keeps it; a blocked one answers `blocked`.
    static Answer Check(Pin &pin, const Bytes &offered, uint16_t blocked) {
        if (pin.tries == 0) return Reply(blocked);
        if (pin.Offer(offered)) return Reply(kOk);
        if (pin.tries == 0) return Reply(blocked);
        return Reply(static_cast<uint16_t>(kRetriesLeft | pin.tries));
    }

    std::optional<Answer> Ric(Card &card, const Command &c) {
        Pin *pin = card.FindPin(kKeyfileUserPin);
        if (c.cla != 0x00) return std::nullopt;
        if (c.ins == 0xA4 && c.p1 == 0x00 && c.p2 == 0x00 && c.data == Bytes{0x00, 0x01}) return Reply(kOk);
        if (c.ins == 0xA4 && c.p1 == 0x08) {
            // Back to the root: the login ends.
            pin->verified = false;
            card.MakeCurrent(&card.MasterFile());
            return Reply(kOk);
        }
        if (c.ins == 0x20 && c.p1 == 0x00 && c.p2 == 0x00) return Check(*pin, c.data, kPinBlocked);
        const bool change = (c.ins == 0xDC && c.p1 == 0x00 && (family_ == KeyfileFamily::Ric)) ||
                            (c.ins == 0x42 && (family_ == KeyfileFamily::Oscar || family_ == KeyfileFamily::Oscar2)) ||
                            (c.ins == 0x24 && c.p1 == 0x01 && family_ == KeyfileFamily::Magistra);
        if (change) {
            if (!pin->verified) return Reply(kSecurityNotSatisfied);
            if (c.data.size() != kBlock) return Reply(kWrongLength);
            pin->value = c.data;
            return Reply(kOk);
        }
        return std::nullopt;
    }

    std::optional<Answer> PackedFamily(Card &card, const Command &c) {
        Pin *user = card.FindPin(kKeyfileUserPin);
        if (c.ins == 0xA4 && c.p1 == 0x04 && c.data == kKvcsp && family_ == KeyfileFamily::Novacard) {
            card.MakeCurrent(&card.MasterFile());
            return Reply(kOk);
        }
        if (c.cla == 0x00 && c.ins == 0xA4 && c.p1 == 0x02) {
            if (c.data.size() != 2) return Reply(kWrongLength);
            File *found = FindEf(card.MasterFile(), static_cast<uint16_t>(c.data[0] << 8 | c.data[1]));
            if (found == nullptr) return Reply(kFileNotFound);
            card.MakeCurrent(found);
            return Reply(kOk, Fcp(*found));
        }
        if (c.cla == 0x00 && (c.ins == 0xB0 || c.ins == 0xD6)) return Io(card, c);
        if (c.cla == 0x80 && c.ins == 0xC0 && c.p1 == 0x02 && c.p2 == 0xA1 && IsEmv(family_))
            return Reply(kOk, setup_.serial);
        if (c.ins == 0xCA && c.p1 == 0x9F && c.p2 == 0x7F && family_ == KeyfileFamily::Novacard) {
            Bytes cplc(kCplcLength, 0);
            std::copy(setup_.serial.begin(), setup_.serial.end(), cplc.begin() + kCplcSerial);
            return Reply(kOk, cplc);
        }
        if (c.ins == 0x20) {
            Pin *pin = c.p2 == 0x01 && family_ == KeyfileFamily::Gemalto ? card.FindPin(kKeyfileAdminPin) : user;
            const Bytes offered = family_ == KeyfileFamily::Novacard ? c.data : Packed(c.data);
            const uint16_t blocked = family_ == KeyfileFamily::Novacard ? kRetriesLeft : kPinBlocked;
            return Check(*pin, offered, blocked);
        }
        if (c.ins == 0x24) return Change(card, c);
        return std::nullopt;
    }

    // Old packed PIN, then the new one. Gemalto: P2 1 changes the administrator's PIN, P1 1 sets the user's under
    // the administrator's.
    Answer Change(Card &card, const Command &c) {
        if (c.data.size() != 2 * kPacked) return Reply(kWrongLength);
        Pin *user = card.FindPin(kKeyfileUserPin);
        Pin *admin = card.FindPin(kKeyfileAdminPin);
        Pin *target = family_ == KeyfileFamily::Gemalto && c.p2 == 0x01 ? admin : user;
        Pin *checker = family_ == KeyfileFamily::Gemalto && (c.p1 == 0x01 || c.p2 == 0x01) ? admin : user;
        const uint16_t blocked = family_ == KeyfileFamily::Novacard ? kRetriesLeft : kPinBlocked;
        Answer checked = Check(*checker, Bytes(c.data.begin(), c.data.begin() + kPacked), blocked);
        if (checked.status != kOk) return checked;
        target->value.assign(c.data.begin() + kPacked, c.data.end());
        target->tries = target->maxTries;
        return Reply(kOk);
    }

    // P1 P2 is the index of a unit; writes need the user's PIN.
    Answer Io(Card &card, const Command &c) {
        File *file = card.CurrentFile();
        if (file == nullptr) return Reply(kNoCurrentEf);
        const size_t offset = static_cast<size_t>(c.p1 << 8 | c.p2) * unit_;
        Bytes &data = file->data;
        if (c.ins == 0xB0) {
            if (offset >= data.size()) return Reply(kOffsetBeyondEnd);
            const size_t wanted = c.le <= 0 ? 256 : static_cast<size_t>(c.le);
            if (offset + wanted > data.size()) return Reply(kWrongLength);
            return Reply(kOk, Bytes(data.begin() + offset, data.begin() + offset + wanted));
        }
        if (!card.Allowed(*file, Operation::Update)) return Reply(kSecurityNotSatisfied);
        if (offset + c.data.size() > data.size()) return Reply(kNotEnoughSpace);
        std::copy(c.data.begin(), c.data.end(), data.begin() + offset);
        return Reply(kOk);
    }

    KeyfileFamily family_;
    KeyfileSetup setup_;
    size_t unit_ = 1;
};

void Guard(File &file) { file.access[static_cast<size_t>(Operation::Update)] = kKeyfileUserPin; }

}  // namespace

bool KeyfileFamilyByName(const std::string &name, KeyfileFamily &family) {
    static const std::pair<const char *, KeyfileFamily> kNames[] = {
        {"ric", KeyfileFamily::Ric},           {"oscar", KeyfileFamily::Oscar},
        {"oscar2", KeyfileFamily::Oscar2},     {"magistra", KeyfileFamily::Magistra},
        {"mpcosemv", KeyfileFamily::Mpcos},    {"gemalto", KeyfileFamily::Gemalto},
        {"novacard", KeyfileFamily::Novacard},
    };
    for (const auto &[known, value] : kNames) {
        if (name == known) {
            family = value;
            return true;
        }
    }
    return false;
}

std::shared_ptr<Personality> KeyfilePersonality(KeyfileFamily family, const KeyfileSetup &setup) {
    KeyfileSetup completed = setup;
    if (completed.serial.empty()) {
        completed.serial = kSerial;
        if (IsEmv(family)) completed.serial.insert(completed.serial.end(), {0x01, 0x02, 0x03, 0x04});
    }
    return std::make_shared<Keyfile>(family, completed);
}

std::unique_ptr<Card> MakeKeyfileCard(KeyfileFamily family, const KeyfileSetup &setup) {
    auto personality = KeyfilePersonality(family, setup);
    auto card = std::make_unique<Card>(personality);
    File &master = card->MasterFile();
    const Bytes serial = setup.serial.empty() ? kSerial : setup.serial;
    const auto add = [&](File &parent, uint16_t id, size_t size) { Guard(card->AddFile(parent, id, Bytes(size, 0))); };
    std::vector<uint16_t> folders = setup.folders;
    switch (family) {
    case KeyfileFamily::Ric:
    case KeyfileFamily::Oscar:
    case KeyfileFamily::Oscar2:
        if (folders.empty()) folders = {0x0B00, 0x0B10};
        for (uint16_t base : folders) {
            if (family == KeyfileFamily::Oscar2) {
                add(master, static_cast<uint16_t>(base + 3), setup.privateSize);
                add(master, static_cast<uint16_t>(base + 6), setup.publicSize);
                continue;
            }
            for (uint16_t n = 1; n <= 10; ++n) add(master, static_cast<uint16_t>(base + n), setup.fileSize);
        }
        card->SetData(0x0100, serial);
        card->AddPin(kKeyfileUserPin, Padded(setup.pin, '1'), setup.tries);
        break;
    case KeyfileFamily::Magistra: {
        File &kvcsp = card->AddFolder(master, kMagistraFolder, kKvcsp);
        card->AddFile(kvcsp, kMagistraNumberFile, serial);
        for (uint16_t n = 7; n <= 10; ++n) add(kvcsp, static_cast<uint16_t>(0x100 | n), setup.fileSize);
        for (char letter : setup.letters)
            for (uint16_t n = 1; n <= 6; ++n)
                add(kvcsp, static_cast<uint16_t>(0x100 | ((letter - 'A') % 16) * 16 | n), setup.fileSize);
        card->AddPin(kKeyfileUserPin, Padded(setup.pin, '1'), setup.tries);
        break;
    }
    case KeyfileFamily::Mpcos:
    case KeyfileFamily::Gemalto: {
        const bool gemalto = family == KeyfileFamily::Gemalto;
        for (const auto &[name, id] : setup.named) {
            File &folder = card->AddFolder(master, id, Bytes(name.begin(), name.end()));
            for (uint16_t n = 1; n <= 10; ++n) {
                if (gemalto && (n == 7 || n == 8)) continue;
                add(folder, static_cast<uint16_t>(id + n + (gemalto ? 0 : 1)), setup.fileSize);
            }
        }
        if (gemalto) {
            add(master, kGemaltoFile7, setup.fileSize);
            add(master, kGemaltoFile8, setup.fileSize);
        }
        card->AddPin(kKeyfileUserPin, Packed(Padded(setup.pin, gemalto ? '0' : '1')), setup.tries);
        if (gemalto) card->AddPin(kKeyfileAdminPin, Packed(Padded(setup.adminPin, '0')), setup.tries);
        break;
    }
    case KeyfileFamily::Novacard:
        if (folders.empty()) folders = {0x1A2B};
        for (uint16_t id : folders) {
            File &folder = card->AddFolder(master, id);
            for (uint16_t n = 1; n <= 10; ++n) {
                if (n == 7) continue;
                add(folder, static_cast<uint16_t>(id + n), setup.fileSize);
            }
        }
        add(master, kNovaShared, setup.fileSize);
        card->AddPin(kKeyfileUserPin, Packed(Padded(setup.pin, '1')), setup.tries);
        break;
    }
    card->PowerOn();
    card->ClearLog();
    return card;
}

File *KeyfileFile(Card &card, uint16_t id) { return FindEf(card.MasterFile(), id); }

}  // namespace cardsim
