// The inpaspot and KST applets of the simulator.
#include "cardsim/applet_cards.h"

#include <algorithm>

namespace cardsim {
namespace {

enum class Op {
    Unknown,
    Serial,
    FolderCount,
    PinParams,
    OpenFile,
    DeselectFile,
    Size,
    Close,
    ChangeSize,
    Delete,
    Read,
    Write,
    OpenFolder,
    ClearFolder,
    Verify,
    ChangePin,
    Logout,
};

// What differs between the two families: the AID, the instruction bytes and the status words.
struct Family {
    Bytes aid;
    uint16_t needPin, blocked, beyondEnd, noFile;
    bool sizeAfterResize;  // CHANGE SIZE answers the resulting size
    bool fixedFiles;  // the files come with the folders: none is made, clearing empties them
    Op (*decode)(const Command &command);
};

Op DecodeInpaspot(const Command &c) {
    switch (c.ins) {
    case 0xC4:
        return Op::Serial;
    case 0xC2:
        return c.p1 == 0x03 ? Op::PinParams : Op::FolderCount;
    case 0xE0:
        return Op::OpenFile;
    case 0xE6:
        return Op::Size;
    case 0xE2:
        return Op::Close;
    case 0xE8:
        return Op::ChangeSize;
    case 0xE4:
        return Op::Delete;
    case 0xEA:
        return Op::Read;
    case 0xEC:
        return Op::Write;
    case 0xD0:
        return Op::OpenFolder;
    case 0xD4:
        return Op::ClearFolder;
    case 0x20:
        return Op::Verify;
    case 0x24:
        return Op::ChangePin;
    case 0x22:
        return Op::Logout;
    default:
        return Op::Unknown;
    }
}

Op DecodeKst(const Command &c) {
    switch (c.ins) {
    case 0xCA:
        return c.p1 == 0x01 ? Op::Serial : c.p1 == 0x02 ? Op::FolderCount : Op::Unknown;
    case 0xA4:
        return c.p2 == 0 ? Op::DeselectFile : Op::OpenFile;
    case 0xB2:
        return Op::Size;
    case 0xB0:
        return Op::Read;
    case 0xD0:
        return Op::Write;
    case 0xD2:
        return Op::ChangeSize;
    case 0xA2:
        return Op::OpenFolder;
    case 0x0C:
        return Op::ClearFolder;
    case 0x20:
        return c.data.empty() ? Op::Logout : Op::Verify;
    case 0x24:
        return Op::ChangePin;
    default:
        return Op::Unknown;
    }
}

const Family kInpaspot{{0xF6, 0x43, 0x49, 0x4E, 0x50, 0x41, 0x53, 0x50, 0x4F, 0x54, 0x01},
                       kSecurityNotSatisfied,
                       kPinBlocked,
                       kOffsetBeyondEnd,
                       kConditionsNotSatisfied,
                       true,
                       false,
                       DecodeInpaspot};
const Family kKst{{0xF6, 0x4D, 0x6F, 0x72, 0x70, 0x68, 0x6F, 0x4B, 0x73, 0x74, 0x01},
                  kConditionsNotSatisfied,
                  kRetriesLeft,
                  kWrongData,
                  kFileNotFound,
                  false,
                  true,
                  DecodeKst};

constexpr size_t kPinLength = 8;

Bytes Size2(size_t size) { return {static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size)}; }

class Applet : public Personality {
public:
    Applet(const Family &family, AppletSetup setup) : family_(family), setup_(std::move(setup)) {}
    Bytes Atr() const override { return setup_.atr; }
    void PowerCycled() override {
        applet_ = folder_ = file_ = nullptr;
        pending_ = 0;
    }

    std::optional<Answer> Proprietary(Card &card, const Command &command) override {
        if (command.cla == 0x00 && command.ins == 0xA4 && command.p1 == 0x04 && command.data == family_.aid) {
            applet_ = card.MasterFile().Child(kAppletFolder);
            folder_ = applet_;
            file_ = nullptr;
            pending_ = 0;
            return Reply(kOk);
        }
        if (command.cla != 0x80) return std::nullopt;
        if (applet_ == nullptr) return Reply(kInsNotSupported);
        return Run(card, command);
    }

private:
    size_t Offset(const Command &c) const { return static_cast<size_t>(c.p1 << 8 | c.p2); }
    bool Verified(Card &card) const {
        const Pin *pin = card.FindPin(kAppletPin);
        return pin != nullptr && pin->verified;
    }

    Answer Run(Card &card, const Command &c) {
        const Op op = family_.decode(c);
        switch (op) {
        case Op::Serial:
            return Reply(kOk, setup_.serial);
        case Op::FolderCount:
            return Reply(kOk, {0x00, static_cast<uint8_t>(setup_.folders)});
        case Op::PinParams:
            return Reply(kOk, setup_.pinParams);
        case Op::Verify:
            return Verify(card, c);
        case Op::Logout:
            if (Pin *pin = card.FindPin(kAppletPin)) pin->verified = false;
            return Reply(kOk);
        case Op::ChangePin: {
            if (!Verified(card)) return Reply(family_.needPin);
            if (c.data.size() < kPinLength) return Reply(kWrongLength);
            card.FindPin(kAppletPin)->value.assign(c.data.begin(), c.data.begin() + kPinLength);
            return Reply(kOk);
        }
        case Op::OpenFolder: {
            const size_t half = c.data.size() / 2;
            File *found = half == 1 ? applet_->Child(c.data[0]) : nullptr;
            if (found == nullptr || !found->folder) return Reply(kFileNotFound);
            folder_ = found;
            file_ = nullptr;
            pending_ = 0;
            return Reply(kOk);
        }
        case Op::Unknown:
            return Reply(kInsNotSupported);
        default:
            break;
        }
        if (folder_ == nullptr || folder_ == applet_) return Reply(family_.noFile);
        switch (op) {
        case Op::OpenFile: {
            // A missing file is made only for the PIN's holder: a reader looking round sees it missing.
            File *found = folder_->Child(c.p2);
            if (found == nullptr && (family_.fixedFiles || !Verified(card))) return Reply(kFileNotFound);
            // A file opened for the PIN's holder comes into being with its first size change: opened and left, it
            // leaves nothing behind.
            file_ = found;
            pending_ = found == nullptr ? c.p2 : 0;
            const size_t size = found != nullptr ? found->data.size() : 0;
            if (family_.sizeAfterResize) return Reply(kOk, {0, 0, Size2(size)[0], Size2(size)[1]});
            return Reply(kOk);
        }
        case Op::DeselectFile:
        case Op::Close:
            file_ = nullptr;
            pending_ = 0;
            return Reply(kOk);
        case Op::ClearFolder:
            if (!Verified(card)) return Reply(family_.needPin);
            if (family_.fixedFiles) {
                for (auto &file : folder_->children) file->data.clear();
            } else {
                folder_->children.clear();
            }
            file_ = nullptr;
            pending_ = 0;
            return Reply(kOk);
        case Op::Delete: {
            if (!Verified(card)) return Reply(family_.needPin);
            auto &files = folder_->children;
            auto found = std::find_if(files.begin(), files.end(), [&](const auto &f) { return f->id == c.p2; });
            if (found == files.end()) return Reply(kFileNotFound);
            if (found->get() == file_) file_ = nullptr;
            files.erase(found);
            return Reply(kOk);
        }
        default:
            break;
        }
        if (file_ == nullptr && pending_ != 0 && op == Op::ChangeSize && Verified(card))
            file_ = &card.AddFile(*folder_, pending_, {});
        if (file_ == nullptr && pending_ != 0) return PendingFile(op);
        if (file_ == nullptr) return Reply(family_.noFile);
        Bytes &data = file_->data;
        switch (op) {
        case Op::Size:
            return Reply(kOk, Size2(data.size()));
        case Op::ChangeSize: {
            if (!Verified(card)) return Reply(family_.needPin);
            data.resize(std::min(Offset(c), setup_.largestFile), 0);
            return family_.sizeAfterResize ? Reply(kOk, Size2(data.size())) : Reply(kOk);
        }
        case Op::Read: {
            const size_t offset = Offset(c);
            if (offset >= data.size()) return Reply(family_.beyondEnd);
            const size_t wanted = c.le <= 0 ? 256 : static_cast<size_t>(c.le);
            const size_t given = std::min(wanted, data.size() - offset);
            return Reply(kOk, Bytes(data.begin() + offset, data.begin() + offset + given));
        }
        case Op::Write: {
            if (!Verified(card)) return Reply(family_.needPin);
            const size_t offset = Offset(c);
            if (offset + c.data.size() > data.size()) return Reply(family_.beyondEnd);
            std::copy(c.data.begin(), c.data.end(), data.begin() + offset);
            return Reply(kOk);
        }
        default:
            return Reply(kInsNotSupported);
        }
    }

    // A file opened but not yet made is empty.
    Answer PendingFile(Op op) const {
        switch (op) {
        case Op::Size:
            return Reply(kOk, Size2(0));
        case Op::Read:
        case Op::Write:
            return Reply(family_.beyondEnd);
        default:
            return Reply(family_.needPin);
        }
    }

    // The PIN block's first 8 bytes count; a day number after them is taken as given.
    Answer Verify(Card &card, const Command &c) {
        Pin *pin = card.FindPin(kAppletPin);
        if (pin == nullptr) return Reply(kDataNotFound);
        if (pin->tries == 0) return Reply(family_.blocked);
        const size_t counted = std::min(c.data.size(), kPinLength);
        if (pin->Offer(Bytes(c.data.begin(), c.data.begin() + static_cast<long>(counted)))) return Reply(kOk);
        return Reply(static_cast<uint16_t>(kRetriesLeft | pin->tries));
    }

    const Family &family_;
    AppletSetup setup_;
    File *applet_ = nullptr;
    File *folder_ = nullptr;
    File *file_ = nullptr;
    uint16_t pending_ = 0;  // the number of a file opened but not yet made
};

// ---- MSKEY ----

constexpr uint16_t kMskeyFolder = 0x4D53;
constexpr uint16_t kMskeyShared = 0x07;
constexpr size_t kPinBlock = 8;

class Mskey : public Personality {
public:
    explicit Mskey(MskeySetup setup) : setup_(std::move(setup)) {}
    Bytes Atr() const override { return setup_.atr; }
    // 62 L 80 n size... 82 01 01 83 02 id: the size's length at byte 3, the size from byte 4.
    Bytes Fcp(const File &file) const override {
        Bytes body = {0x80, static_cast<uint8_t>(setup_.sizeFieldLength)};
        for (size_t i = setup_.sizeFieldLength; i-- > 0;)
            body.push_back(static_cast<uint8_t>(file.data.size() >> (8 * i)));
        body.insert(body.end(), {0x82, 0x01, static_cast<uint8_t>(file.folder ? 0x38 : 0x01), 0x83, 0x02,
                                 static_cast<uint8_t>(file.id >> 8), static_cast<uint8_t>(file.id)});
        Bytes fcp = {0x62, static_cast<uint8_t>(body.size())};
        fcp.insert(fcp.end(), body.begin(), body.end());
        return fcp;
    }
    std::optional<Answer> Proprietary(Card &card, const Command &c) override {
        Pin *pin = card.FindPin(kMskeyPin);
        if (c.cla == 0x80 && c.ins == 0x52) {
            if (pin != nullptr) pin->verified = false;
            return Reply(kOk);
        }
        if (c.cla == 0x00 && c.ins == 0x24) {
            if (pin == nullptr || !pin->verified) return Reply(kSecurityNotSatisfied);
            if (c.data.size() != kPinBlock) return Reply(kWrongLength);
            pin->value = c.data;
            return Reply(kOk);
        }
        return std::nullopt;
    }
    uint16_t Status(uint16_t status) const override {
        return status == kPinBlocked ? static_cast<uint16_t>(kRetriesLeft) : status;
    }

private:
    MskeySetup setup_;
};

// ---- Rosan ----

constexpr uint16_t kRosanFolder = 0x5200;
constexpr size_t kCplcLength = 45;
const Bytes kRosanAid = {0x52, 0x6F, 0x73, 0x61, 0x6E, 0x00, 0x01};
const Bytes kCardManagerAid = {0xA0, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00};

class Rosan : public Personality {
public:
    explicit Rosan(RosanSetup setup) : setup_(std::move(setup)) {
        if (setup_.cplc.empty()) {
            setup_.cplc.assign(kCplcLength, 0);
            setup_.cplc[3] = 0x40, setup_.cplc[4] = 0x90;
            setup_.cplc[15] = 1, setup_.cplc[16] = 2, setup_.cplc[17] = 3, setup_.cplc[18] = 4;
        }
    }
    Bytes Atr() const override { return setup_.atr; }
    void PowerCycled() override { applet_ = folder_ = file_ = nullptr; }

    std::optional<Answer> Proprietary(Card &card, const Command &c) override {
        if (c.cla == 0x00 && c.ins == 0xA4 && c.p1 == 0x04) {
            if (c.data == kRosanAid) {
                applet_ = folder_ = card.MasterFile().Child(kRosanFolder);
                file_ = nullptr;
                return Reply(kOk);
            }
            if (c.data == kCardManagerAid) {
                applet_ = folder_ = file_ = nullptr;
                return Reply(kOk, {0x6F, 0x00});
            }
            return Reply(kFileNotFound);
        }
        if (c.cla == 0x80 && c.ins == 0xCA && c.p1 == 0x9F && c.p2 == 0x7F) return Reply(kOk, setup_.cplc);
        if (c.cla != 0xB0) return std::nullopt;
        if (applet_ == nullptr) return Reply(kWrongP1P2);
        switch (c.ins) {
        case 0xA4:
            return Select(c);
        case 0x20:
            return Verify(card, c);
        case 0x24:
            return Change(card, c);
        case 0xB0:
        case 0xD0:
            return Io(card, c);
        default:
            return Reply(kInsNotSupported);
        }
    }

private:
    Answer Select(const Command &c) {
        if (c.p1 == 0x01) {
            File *found = c.p2 == 0 ? applet_ : applet_->Child(c.p2);
            if (found == nullptr) return Reply(kFileNotFound);
            folder_ = found;
            file_ = nullptr;
            return Reply(kOk);
        }
        if (c.p1 != 0x02) return Reply(kWrongP1P2);
        // The root holds folders only: a file asked for there is missing.
        file_ = folder_->Child(c.p2);
        if (file_ != nullptr && file_->folder) file_ = nullptr;
        if (file_ == nullptr) return Reply(kFileNotFound);
        return Reply(kOk, Size2(file_->data.size()));
    }
    static uint8_t Reference(uint8_t kindByte) { return kindByte == 1 ? kRosanAdminPin : kRosanUserPin; }
    // With the kind byte alone: the counter, 9000 once verified.
    Answer Verify(Card &card, const Command &c) {
        if (c.data.empty()) return Reply(kWrongLength);
        Pin *pin = card.FindPin(Reference(c.data[0]));
        if (c.data.size() == 1) {
            if (pin->verified) return Reply(kOk);
            return Reply(static_cast<uint16_t>(kRetriesLeft | pin->tries));
        }
        if (pin->tries == 0) return Reply(kRetriesLeft);
        if (pin->Offer(Bytes(c.data.begin() + 1, c.data.end()))) return Reply(kOk);
        return Reply(static_cast<uint16_t>(kRetriesLeft | pin->tries));
    }
    Answer Change(Card &card, const Command &c) {
        if (c.data.size() < 2) return Reply(kWrongLength);
        Pin *pin = card.FindPin(Reference(c.data[0]));
        const Pin *admin = card.FindPin(kRosanAdminPin);
        if (!pin->verified && !admin->verified) return Reply(kSecurityNotSatisfied);
        pin->value.assign(c.data.begin() + 1, c.data.end());
        pin->tries = pin->maxTries;
        return Reply(kOk);
    }
    Answer Io(Card &card, const Command &c) {
        if (file_ == nullptr) return Reply(0x6709);
        const size_t offset = static_cast<size_t>(c.p1 << 8 | c.p2);
        Bytes &data = file_->data;
        if (c.ins == 0xB0) {
            if (c.data.size() != 1 || offset + c.data[0] > data.size()) return Reply(kNotEnoughSpace);
            return Reply(kOk, Bytes(data.begin() + offset, data.begin() + offset + c.data[0]));
        }
        if (!card.FindPin(kRosanUserPin)->verified) return Reply(kSecurityNotSatisfied);
        if (offset + c.data.size() > data.size()) return Reply(kNotEnoughSpace);
        std::copy(c.data.begin(), c.data.end(), data.begin() + offset);
        return Reply(kOk);
    }

    RosanSetup setup_;
    File *applet_ = nullptr;
    File *folder_ = nullptr;
    File *file_ = nullptr;
};

}  // namespace

std::shared_ptr<Personality> AppletPersonality(AppletFamily family, const AppletSetup &setup) {
    return std::make_shared<Applet>(family == AppletFamily::Inpaspot ? kInpaspot : kKst, setup);
}

std::unique_ptr<Card> MakeAppletCard(AppletFamily family, const AppletSetup &setup) {
    auto card = std::make_unique<Card>(AppletPersonality(family, setup));
    File &applet = card->AddFolder(card->MasterFile(), kAppletFolder);
    for (unsigned i = 0; i < std::min(setup.folders, 16u); ++i) {
        File &folder = card->AddFolder(applet, static_cast<uint16_t>('A' + i));
        if (family == AppletFamily::Kst)
            for (uint16_t number = 1; number <= kKstFiles; ++number) card->AddFile(folder, number, {});
    }
    card->AddPin(kAppletPin, setup.pin, setup.tries);
    card->PowerOn();
    card->ClearLog();
    return card;
}

File *AppletFolder(Card &card, char letter) {
    File *applet = card.MasterFile().Child(kAppletFolder);
    return applet != nullptr ? applet->Child(static_cast<uint16_t>(letter)) : nullptr;
}

std::unique_ptr<Card> MakeMskeyCard(const MskeySetup &setup) {
    auto card = std::make_unique<Card>(std::make_shared<Mskey>(setup));
    File &applet = card->AddFolder(card->MasterFile(), kMskeyFolder, {'M', 'S', 'K', 'E', 'Y', 'K', 'C'});
    const auto add = [&](uint16_t id) {
        File &file = card->AddFile(applet, id, Bytes(setup.fileSize, 0));
        file.access[static_cast<size_t>(Operation::Update)] = kMskeyPin;
    };
    for (char letter : setup.folders)
        for (uint16_t number = 1; number <= 6; ++number) add(static_cast<uint16_t>((letter - 'A') * 16 + number));
    add(kMskeyShared);
    card->AddPin(kMskeyPin, setup.pin, setup.tries);
    card->SetData(0x0100, setup.serial);
    card->PowerOn();
    card->ClearLog();
    return card;
}

File *MskeyFile(Card &card, uint16_t id) {
    File *applet = card.MasterFile().Child(kMskeyFolder);
    return applet != nullptr ? applet->Child(id) : nullptr;
}

std::unique_ptr<Card> MakeRosanCard(const RosanSetup &setup) {
    auto card = std::make_unique<Card>(std::make_shared<Rosan>(setup));
    File &applet = card->AddFolder(card->MasterFile(), kRosanFolder);
    for (unsigned folder = 1; folder <= setup.folders; ++folder) {
        File &made = card->AddFolder(applet, static_cast<uint16_t>(folder));
        for (uint16_t number = 1; number <= 7; ++number) card->AddFile(made, number, Bytes(setup.fileSize, 0));
    }
    card->AddPin(kRosanAdminPin, setup.adminPin, setup.tries);
    card->AddPin(kRosanUserPin, setup.userPin, setup.tries);
    card->PowerOn();
    card->ClearLog();
    return card;
}

File *RosanFile(Card &card, unsigned folder, unsigned number) {
    File *applet = card.MasterFile().Child(kRosanFolder);
    File *found = applet != nullptr ? applet->Child(static_cast<uint16_t>(folder)) : nullptr;
    return found != nullptr ? found->Child(static_cast<uint16_t>(number)) : nullptr;
}

}  // namespace cardsim
