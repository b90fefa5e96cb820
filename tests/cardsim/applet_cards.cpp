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
                       DecodeInpaspot};
const Family kKst{{0xF6, 0x4D, 0x6F, 0x72, 0x70, 0x68, 0x6F, 0x4B, 0x73, 0x74, 0x01},
                  kConditionsNotSatisfied,
                  kRetriesLeft,
                  kWrongData,
                  kFileNotFound,
                  false,
                  DecodeKst};

constexpr size_t kPinLength = 8;

Answer Reply(uint16_t status, Bytes data = {}) { return Answer{std::move(data), status}; }
Bytes Size2(size_t size) { return {static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size)}; }

class Applet : public Personality {
public:
    Applet(const Family &family, AppletSetup setup) : family_(family), setup_(std::move(setup)) {}
    Bytes Atr() const override { return setup_.atr; }
    void PowerCycled() override { applet_ = folder_ = file_ = nullptr; }

    std::optional<Answer> Proprietary(Card &card, const Command &command) override {
        if (command.cla == 0x00 && command.ins == 0xA4 && command.p1 == 0x04 && command.data == family_.aid) {
            applet_ = card.MasterFile().Child(kAppletFolder);
            folder_ = applet_;
            file_ = nullptr;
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
            File *found = folder_->Child(c.p2);
            if (found == nullptr) found = &card.AddFile(*folder_, c.p2, {});
            file_ = found;
            if (family_.sizeAfterResize)
                return Reply(kOk, {0, 0, Size2(found->data.size())[0], Size2(found->data.size())[1]});
            return Reply(kOk);
        }
        case Op::DeselectFile:
        case Op::Close:
            file_ = nullptr;
            return Reply(kOk);
        case Op::ClearFolder:
            if (!Verified(card)) return Reply(family_.needPin);
            folder_->children.clear();
            file_ = nullptr;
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

    // The PIN block's first 8 bytes count; a day number after them is taken as given.
    Answer Verify(Card &card, const Command &c) {
        Pin *pin = card.FindPin(kAppletPin);
        if (pin == nullptr) return Reply(kDataNotFound);
        if (pin->tries == 0) return Reply(family_.blocked);
        if (c.data.size() >= kPinLength && Bytes(c.data.begin(), c.data.begin() + kPinLength) == pin->value) {
            pin->tries = pin->maxTries;
            pin->verified = true;
            return Reply(kOk);
        }
        pin->verified = false;
        --pin->tries;
        return Reply(static_cast<uint16_t>(kRetriesLeft | pin->tries));
    }

    const Family &family_;
    AppletSetup setup_;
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
    for (unsigned i = 0; i < std::min(setup.folders, 16u); ++i) card->AddFolder(applet, static_cast<uint16_t>('A' + i));
    card->AddPin(kAppletPin, setup.pin, setup.tries);
    card->PowerOn();
    card->ClearLog();
    return card;
}

File *AppletFolder(Card &card, char letter) {
    File *applet = card.MasterFile().Child(kAppletFolder);
    return applet != nullptr ? applet->Child(static_cast<uint16_t>(letter)) : nullptr;
}

}  // namespace cardsim
