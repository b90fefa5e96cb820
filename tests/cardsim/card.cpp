// The ISO 7816-4 core of the simulated cards.
#include "cardsim/card.h"

#include <algorithm>
#include <iterator>

namespace cardsim {
namespace {

constexpr uint8_t kSelect = 0xA4;
constexpr uint8_t kReadBinary = 0xB0;
constexpr uint8_t kUpdateBinary = 0xD6;
constexpr uint8_t kCreateFile = 0xE0;
constexpr uint8_t kDeleteFile = 0xE4;
constexpr uint8_t kActivate = 0x44;
constexpr uint8_t kDeactivate = 0x04;
constexpr uint8_t kGetData = 0xCA;
constexpr uint8_t kVerify = 0x20;
constexpr uint8_t kResetRetryCounter = 0x2C;
constexpr uint8_t kGetResponse = 0xC0;

constexpr uint16_t kMasterFileId = 0x3F00;
constexpr size_t kMaxAnswer = 65536 + 2;

size_t LeValue(const Command &command, bool extended) {
    if (command.le < 0) return extended ? 65536 : 256;
    if (command.le == 0) return extended ? 65536 : 256;
    return static_cast<size_t>(command.le);
}

uint16_t Id(const uint8_t *bytes) { return static_cast<uint16_t>(bytes[0] << 8 | bytes[1]); }

// The BER-TLV objects of a template's value, one level: tag to value.
std::optional<std::map<uint8_t, Bytes>> Objects(const Bytes &value) {
    std::map<uint8_t, Bytes> objects;
    size_t at = 0;
    while (at < value.size()) {
        if (at + 2 > value.size()) return std::nullopt;
        uint8_t tag = value[at];
        size_t length = value[at + 1];
        at += 2;
        if (at + length > value.size()) return std::nullopt;
        objects[tag] = Bytes(value.begin() + at, value.begin() + at + length);
        at += length;
    }
    return objects;
}

class Plain : public Personality {
public:
    explicit Plain(Bytes atr) : atr_(std::move(atr)) {}
    Bytes Atr() const override { return atr_; }

private:
    Bytes atr_;
};

}  // namespace

void PutTlv(Bytes &out, uint8_t tag, const Bytes &value) {
    out.push_back(tag);
    out.push_back(static_cast<uint8_t>(value.size()));
    out.insert(out.end(), value.begin(), value.end());
}

Bytes Reversed(const uint8_t *bytes, size_t length) {
    return Bytes(std::make_reverse_iterator(bytes + length), std::make_reverse_iterator(bytes));
}

std::optional<Command> ParseCommand(const Bytes &apdu) {
    if (apdu.size() < 4) return std::nullopt;
    Command command{apdu[0], apdu[1], apdu[2], apdu[3], {}, -1};
    size_t rest = apdu.size() - 4;
    const uint8_t *body = apdu.data() + 4;
    if (rest == 0) return command;
    if (rest == 1) {
        command.le = body[0];
        return command;
    }
    if (body[0] != 0) {  // short form
        size_t lc = body[0];
        if (rest == 1 + lc) {
            command.data.assign(body + 1, body + 1 + lc);
        } else if (rest == 2 + lc) {
            command.data.assign(body + 1, body + 1 + lc);
            command.le = body[1 + lc];
        } else {
            return std::nullopt;
        }
        return command;
    }
    // Extended form: a zero byte, then Lc or Le in two bytes.
    if (rest == 3) {
        command.le = Id(body + 1);
        return command;
    }
    size_t lc = Id(body + 1);
    // A short command of 256 data bytes and Le, its Lc written 00 (the Rutoken PIN-pad's last hash piece).
    constexpr size_t kShortFull = 256;
    if (rest == 1 + kShortFull + 1 && rest != 3 + lc && rest != 5 + lc) {
        command.data.assign(body + 1, body + 1 + kShortFull);
        command.le = body[1 + kShortFull];
        return command;
    }
    if (lc == 0 || rest < 3 + lc) return std::nullopt;
    command.data.assign(body + 3, body + 3 + lc);
    if (rest == 3 + lc + 2) {
        command.le = Id(body + 3 + lc);
    } else if (rest != 3 + lc) {
        return std::nullopt;
    }
    return command;
}

Bytes Answer::Encode() const {
    Bytes out = data;
    out.push_back(static_cast<uint8_t>(status >> 8));
    out.push_back(static_cast<uint8_t>(status));
    return out;
}

std::optional<Fault::Kind> FaultKindByName(const std::string &name) {
    static const std::map<std::string, Fault::Kind> kinds{
        {"cut", Fault::Kind::Cut},
        {"lengthen", Fault::Kind::Lengthen},
        {"resize", Fault::Kind::Resize},
        {"status", Fault::Kind::ReplaceStatus},
        {"garbage", Fault::Kind::Garbage},
        {"chain61", Fault::Kind::Chain61},
        {"loop6c", Fault::Kind::Loop6C},
        {"remove_before", Fault::Kind::RemoveBefore},
        {"remove_after", Fault::Kind::RemoveAfter},
        {"refuse", Fault::Kind::Refuse},
    };
    auto found = kinds.find(name);
    if (found == kinds.end()) return std::nullopt;
    return found->second;
}

File *File::Child(uint16_t childId) const {
    for (const auto &child : children) {
        if (child->id == childId) return child.get();
    }
    return nullptr;
}

Bytes Personality::Fcp(const File &file) const {
    Bytes body;
    PutTlv(body, 0x82, {static_cast<uint8_t>(file.folder ? 0x38 : 0x01)});
    PutTlv(body, 0x83, {static_cast<uint8_t>(file.id >> 8), static_cast<uint8_t>(file.id)});
    if (!file.folder) {
        size_t size = file.data.size();
        PutTlv(body, 0x80, {static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size)});
    }
    if (!file.name.empty()) PutTlv(body, 0x84, file.name);
    PutTlv(body, 0x8A, {file.lifeCycle});
    PutTlv(body, 0x86, Bytes(file.access.begin(), file.access.end()));
    Bytes fcp;
    PutTlv(fcp, 0x62, body);
    return fcp;
}

std::optional<Answer> Personality::Proprietary(Card &, const Command &) { return std::nullopt; }

std::shared_ptr<Personality> PlainPersonality(const Bytes &atr) { return std::make_shared<Plain>(atr); }

Card::Card(std::shared_ptr<Personality> personality)
    : personality_(std::move(personality)), master_(std::make_unique<File>()) {
    master_->id = kMasterFileId;
    master_->folder = true;
    currentFolder_ = master_.get();
}

bool Card::IsT0() const {
    Bytes atr = Atr();
    if (atr.size() < 2) return true;
    uint8_t y1 = atr[1] >> 4;
    size_t at = 2;
    for (uint8_t bit : {0x1, 0x2, 0x4}) {
        if (y1 & bit) ++at;
    }
    if (!(y1 & 0x8) || at >= atr.size()) return true;
    return (atr[at] & 0x0F) == 0;
}

void Card::Restart() {
    personality_->PowerCycled();
    for (auto &[reference, pin] : pins_) pin.verified = false;
    SelectFile(master_.get());
    pending_.clear();
    chainParts_.clear();
    loop6c_ = 0;
}

void Card::PowerOn() {
    Restart();
    powered_ = true;
    ++powerUps_;
    log_.push_back({{}, {}, "power on"});
}

void Card::PowerOff() {
    Restart();
    powered_ = false;
    log_.push_back({{}, {}, "power off"});
}

void Card::Reset() {
    Restart();
    powered_ = true;
    ++powerUps_;
    log_.push_back({{}, {}, "reset"});
}

File &Card::AddFolder(File &parent, uint16_t id, const Bytes &name) {
    auto file = std::make_unique<File>();
    file->id = id;
    file->folder = true;
    file->name = name;
    file->parent = &parent;
    parent.children.push_back(std::move(file));
    return *parent.children.back();
}

File &Card::AddFile(File &parent, uint16_t id, const Bytes &data) {
    auto file = std::make_unique<File>();
    file->id = id;
    file->data = data;
    file->parent = &parent;
    parent.children.push_back(std::move(file));
    return *parent.children.back();
}

void Card::AddPin(uint8_t reference, const Bytes &value, uint8_t tries, const Bytes &unblock) {
    pins_[reference] = Pin{value, unblock, tries, tries, false};
}

bool Pin::Offer(const Bytes &offered) {
    verified = offered == value;
    if (verified)
        tries = maxTries;
    else if (tries > 0)
        --tries;
    return verified;
}

Pin *Card::FindPin(uint8_t reference) {
    auto found = pins_.find(reference);
    return found == pins_.end() ? nullptr : &found->second;
}

bool Card::Allowed(const File &file, Operation operation) const {
    uint8_t condition = file.access[static_cast<size_t>(operation)];
    if (condition == kAlways) return true;
    if (condition == kNever) return false;
    auto found = pins_.find(condition);
    return found != pins_.end() && found->second.verified;
}

void Card::ScriptFault(size_t n, const Fault &fault) { faults_.emplace(commands_ + n, fault); }

Exchange Card::Transmit(const Bytes &apdu) {
    if (!powered_) return Exchange{};
    ++commands_;
    std::vector<Fault> faults;
    for (auto [at, end] = faults_.equal_range(commands_); at != end; ++at) faults.push_back(at->second);
    faults_.erase(commands_);
    for (auto at = prefixFaults_.begin(); at != prefixFaults_.end();) {
        if (apdu.size() < at->first.size() || !std::equal(at->first.begin(), at->first.end(), apdu.begin())) {
            ++at;
            continue;
        }
        faults.push_back(at->second);
        at = prefixFaults_.erase(at);
    }

    for (const Fault &fault : faults) {
        if (fault.kind == Fault::Kind::RemoveBefore) {
            log_.push_back({apdu, {}, {}});
            powered_ = false;
            return Exchange{std::nullopt, true};
        }
    }
    std::optional<Command> command = ParseCommand(apdu);
    Answer answer;
    const auto refusal = std::find_if(faults.begin(), faults.end(),
                                      [](const Fault &fault) { return fault.kind == Fault::Kind::Refuse; });
    if (refusal != faults.end()) {
        answer = Reply(refusal->status);
    } else if (!command) {
        answer = Reply(kWrongLength);
    } else if (loop6c_ > 0 && std::equal(loopHeader_.begin(), loopHeader_.end(), apdu.begin())) {
        --loop6c_;
        answer = Reply(static_cast<uint16_t>(kWrongLe | (command->le & 0xFF)));
    } else {
        loop6c_ = 0;
        answer = Process(*command);
    }
    Bytes encoded = answer.Encode();
    bool removeAfter = false;
    for (const Fault &fault : faults) {
        if (fault.kind == Fault::Kind::RemoveAfter) {
            removeAfter = true;
        } else {
            encoded = ApplyFault(fault, command ? &*command : nullptr, answer);
            break;
        }
    }
    log_.push_back({apdu, encoded, {}});
    if (removeAfter) powered_ = false;
    return Exchange{encoded, removeAfter};
}

Bytes Card::ApplyFault(const Fault &fault, const Command *command, Answer answer) {
    Bytes encoded = answer.Encode();
    switch (fault.kind) {
    case Fault::Kind::Cut:
        encoded.resize(std::min(encoded.size(), fault.length));
        return encoded;
    case Fault::Kind::Lengthen: {
        size_t length = std::min(std::max(fault.length, encoded.size()), kMaxAnswer);
        encoded.insert(encoded.end() - 2, length - encoded.size(), 0xA5);
        return encoded;
    }
    case Fault::Kind::Resize:
        answer.data.resize(std::min(fault.length, kMaxAnswer - 2), 0xA5);
        return answer.Encode();
    case Fault::Kind::ReplaceStatus:
        return Answer{{}, fault.status}.Encode();
    case Fault::Kind::Garbage: {
        Bytes garbage(std::min(fault.length, kMaxAnswer));
        for (size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<uint8_t>(0x5A ^ (i * 37));
        return garbage;
    }
    case Fault::Kind::Chain61: {
        // A T=0 card has already put the data aside for GET RESPONSE.
        if (answer.data.empty() && !pending_.empty()) answer = Answer{pending_, pendingStatus_};
        if (answer.data.empty()) return encoded;
        // Parts as even as the data allows; every part holds one byte at least.
        size_t parts = std::max<size_t>(1, std::min(fault.count, answer.data.size()));
        chainParts_.clear();
        for (size_t i = 0; i < parts; ++i) {
            chainParts_.push_back(answer.data.size() / parts + (i < answer.data.size() % parts ? 1 : 0));
        }
        pending_ = answer.data;
        pendingStatus_ = answer.status;
        return Reply(static_cast<uint16_t>(kMoreData | (chainParts_.front() & 0xFF))).Encode();
    }
    case Fault::Kind::Loop6C:
        if (command) {
            loop6c_ = fault.count > 0 ? fault.count - 1 : 0;
            loopHeader_ = {command->cla, command->ins, command->p1, command->p2};
        }
        return Reply(static_cast<uint16_t>(kWrongLe | (answer.data.size() & 0xFF))).Encode();
    case Fault::Kind::RemoveBefore:
    case Fault::Kind::RemoveAfter:
    case Fault::Kind::Refuse:
        break;
    }
    return encoded;
}

Answer Card::Process(const Command &command) {
    File *const folder = currentFolder_, *const file = currentFile_;
    Answer answer = Execute(command);
    // A T=0 card that answers 6Cxx asks for the command again with the right Le and has not carried it out: a
    // relative select (first or next child) would otherwise step twice.
    if (IsT0() && (answer.status & 0xFF00) == kWrongLe && answer.data.empty()) {
        currentFolder_ = folder;
        currentFile_ = file;
    }
    return answer;
}

Answer Card::Execute(const Command &command) {
    if (command.ins != kGetResponse) {
        pending_.clear();
        chainParts_.clear();
    }
    if (std::optional<Answer> own = personality_->Proprietary(*this, command)) {
        return own->data.empty() ? *own : Deliver(command, std::move(*own));
    }
    if (command.cla & 0x80) return Reply(personality_->Status(kClaNotSupported));
    Answer answer;
    switch (command.ins) {
    case kSelect:
        answer = Select(command);
        break;
    case kReadBinary:
        answer = ReadBinary(command);
        break;
    case kUpdateBinary:
        answer = UpdateBinary(command);
        break;
    case kCreateFile:
        answer = CreateFile(command);
        break;
    case kDeleteFile:
        answer = DeleteFile(command);
        break;
    case kActivate:
        answer = SetLifeCycle(command, kActivated);
        break;
    case kDeactivate:
        answer = SetLifeCycle(command, kDeactivated);
        break;
    case kGetData:
        answer = GetData(command);
        break;
    case kVerify:
        answer = Verify(command);
        break;
    case kResetRetryCounter:
        answer = ResetRetryCounter(command);
        break;
    case kGetResponse:
        return GetResponse(command);
    default:
        answer = Reply(kInsNotSupported);
        break;
    }
    answer.status = personality_->Status(answer.status);
    if (answer.data.empty()) return answer;
    return Deliver(command, std::move(answer));
}

Answer Card::Deliver(const Command &command, Answer answer) {
    if (!IsT0()) return answer;
    if (!command.data.empty() || command.le < 0) {
        pending_ = answer.data;
        pendingStatus_ = answer.status;
        return Reply(static_cast<uint16_t>(kMoreData | (std::min<size_t>(pending_.size(), 256) & 0xFF)));
    }
    if (LeValue(command, false) != answer.data.size() && answer.data.size() < 256) {
        return Reply(static_cast<uint16_t>(kWrongLe | answer.data.size()));
    }
    return answer;
}

Answer Card::GetResponse(const Command &command) {
    if (pending_.empty()) return Reply(kConditionsNotSatisfied);
    size_t part = chainParts_.empty() ? pending_.size() : chainParts_.front();
    size_t le = LeValue(command, false);
    if (IsT0() && le > part && part < 256) return Reply(static_cast<uint16_t>(kWrongLe | part));
    size_t given = std::min(le, part);
    Answer answer{Bytes(pending_.begin(), pending_.begin() + given), pendingStatus_};
    pending_.erase(pending_.begin(), pending_.begin() + given);
    if (!chainParts_.empty()) {
        chainParts_.front() -= given;
        if (chainParts_.front() == 0) chainParts_.erase(chainParts_.begin());
    }
    if (!pending_.empty()) {
        size_t next = chainParts_.empty() ? pending_.size() : chainParts_.front();
        answer.status = static_cast<uint16_t>(kMoreData | (std::min<size_t>(next, 256) & 0xFF));
    } else {
        chainParts_.clear();
    }
    return answer;
}

void Card::SelectFile(File *file) {
    if (file->folder) {
        currentFolder_ = file;
        currentFile_ = nullptr;
    } else {
        currentFolder_ = file->parent;
        currentFile_ = file;
    }
}

Answer Card::Select(const Command &command) {
    const Bytes &data = command.data;
    File *found = nullptr;
    switch (command.p1) {
    case 0x00:  // by identifier: the master file, a child of the current folder, or one of its siblings
        if (data.empty() || (data.size() == 2 && Id(data.data()) == kMasterFileId)) {
            found = master_.get();
        } else if (data.size() == 2) {
            uint16_t id = Id(data.data());
            found = currentFolder_->Child(id);
            if (!found && currentFolder_->parent) found = currentFolder_->parent->Child(id);
        } else {
            return Reply(kWrongLength);
        }
        break;
    case 0x01:  // a dedicated file under the current folder
    case 0x02:  // an elementary file under the current folder; without data, its first or next child
        if (command.p1 == 0x02 && data.empty()) {
            occurrence_ = (command.p2 & 0x03) == 0x02 ? occurrence_ + 1 : 0;
            if (occurrence_ < currentFolder_->children.size()) {
                found = currentFolder_->children[occurrence_].get();
                // The folder stays current while its children are walked.
                Answer answer{personality_->Fcp(*found), kOk};
                if (!found->folder) currentFile_ = found;
                return (command.p2 & 0x0C) == 0x0C ? Reply(kOk) : answer;
            }
            return Reply(kFileNotFound);
        }
        if (data.size() != 2) return Reply(kWrongLength);
        found = currentFolder_->Child(Id(data.data()));
        if (found && found->folder != (command.p1 == 0x01)) found = nullptr;
        break;
    case 0x03:  // the parent of the current folder
        found = currentFolder_->parent;
        break;
    case 0x04: {  // by application name, first or next occurrence over the whole card
        std::vector<File *> named;
        std::vector<File *> pending{master_.get()};
        while (!pending.empty()) {
            File *file = pending.back();
            pending.pop_back();
            if (file->folder && !file->name.empty() && file->name.size() >= data.size() &&
                std::equal(data.begin(), data.end(), file->name.begin())) {
                named.push_back(file);
            }
            for (auto it = file->children.rbegin(); it != file->children.rend(); ++it) pending.push_back(it->get());
        }
        occurrence_ = (command.p2 & 0x03) == 0x02 ? occurrence_ + 1 : 0;
        if (occurrence_ < named.size()) found = named[occurrence_];
        break;
    }
    case 0x08:  // a path from the master file
    case 0x09: {  // a path from the current folder
        if (data.empty() || data.size() % 2 != 0) return Reply(kWrongLength);
        File *at = command.p1 == 0x08 ? master_.get() : currentFolder_;
        for (size_t i = 0; at && i < data.size(); i += 2) at = at->folder ? at->Child(Id(&data[i])) : nullptr;
        found = at;
        break;
    }
    default:
        return Reply(kWrongP1P2);
    }
    if (!found) return Reply(kFileNotFound);
    SelectFile(found);
    if ((command.p2 & 0x0C) == 0x0C) return Reply(kOk);
    return Answer{personality_->Fcp(*found), kOk};
}

Answer Card::ReadBinary(const Command &command) {
    File *file = currentFile_;
    size_t offset = static_cast<size_t>((command.p1 & 0x7F) << 8 | command.p2);
    if (command.p1 & 0x80) {  // a short identifier in P1, the offset in P2
        // A short identifier is the low five bits of an elementary file's identifier.
        file = nullptr;
        for (const auto &child : currentFolder_->children) {
            if (!child->folder && (child->id & 0x1F) == (command.p1 & 0x1F)) file = child.get();
        }
        offset = command.p2;
        if (!file) return Reply(kFileNotFound);
        SelectFile(file);
    }
    if (!file) return Reply(kNoCurrentEf);
    if (file->lifeCycle == kDeactivated) return Reply(kConditionsNotSatisfied);
    if (!Allowed(*file, Operation::Read)) return Reply(kSecurityNotSatisfied);
    if (offset > file->data.size()) return Reply(kOffsetBeyondEnd);
    size_t available = file->data.size() - offset;
    size_t le = LeValue(command, command.le > 255);
    if (IsT0() && le != available && (le < available || available < 256)) {
        return Reply(static_cast<uint16_t>(kWrongLe | (std::min<size_t>(available, 256) & 0xFF)));
    }
    size_t given = std::min(le, available);
    Answer answer{Bytes(file->data.begin() + offset, file->data.begin() + offset + given), kOk};
    if (given < le) answer.status = kEndOfFile;
    return answer;
}

Answer Card::UpdateBinary(const Command &command) {
    if (!currentFile_) return Reply(kNoCurrentEf);
    if (currentFile_->lifeCycle == kDeactivated) return Reply(kConditionsNotSatisfied);
    if (!Allowed(*currentFile_, Operation::Update)) return Reply(kSecurityNotSatisfied);
    size_t offset = static_cast<size_t>((command.p1 & 0x7F) << 8 | command.p2);
    if (offset > currentFile_->data.size()) return Reply(kOffsetBeyondEnd);
    if (offset + command.data.size() > currentFile_->data.size()) return Reply(kNotEnoughSpace);
    std::copy(command.data.begin(), command.data.end(), currentFile_->data.begin() + offset);
    return Reply(kOk);
}

Answer Card::CreateFile(const Command &command) {
    if (command.data.size() < 2 || command.data[0] != 0x62) return Reply(kWrongData);
    auto objects = Objects(Bytes(command.data.begin() + 2, command.data.end()));
    if (!objects || command.data[1] != command.data.size() - 2) return Reply(kWrongData);
    auto descriptor = objects->find(0x82);
    auto id = objects->find(0x83);
    if (descriptor == objects->end() || descriptor->second.empty() || id == objects->end() || id->second.size() != 2) {
        return Reply(kWrongData);
    }
    if (!Allowed(*currentFolder_, Operation::Create)) return Reply(kSecurityNotSatisfied);
    uint16_t fileId = Id(id->second.data());
    if (currentFolder_->Child(fileId) || fileId == kMasterFileId) return Reply(kFileExists);
    bool folder = descriptor->second[0] == 0x38;
    File &file = folder ? AddFolder(*currentFolder_, fileId) : AddFile(*currentFolder_, fileId, {});
    if (auto size = objects->find(0x80); size != objects->end() && !folder) {
        size_t value = 0;
        for (uint8_t byte : size->second) value = value << 8 | byte;
        file.data.assign(value, 0);
    }
    if (auto name = objects->find(0x84); name != objects->end()) file.name = name->second;
    if (auto access = objects->find(0x86); access != objects->end() && access->second.size() == kOperations) {
        std::copy(access->second.begin(), access->second.end(), file.access.begin());
    }
    if (auto state = objects->find(0x8A); state != objects->end() && state->second.size() == 1) {
        file.lifeCycle = state->second[0];
    }
    SelectFile(&file);
    return Reply(kOk);
}

Answer Card::DeleteFile(const Command &command) {
    File *file = nullptr;
    if (command.data.empty()) {
        file = currentFile_ ? currentFile_ : currentFolder_;
    } else if (command.data.size() == 2) {
        file = currentFolder_->Child(Id(command.data.data()));
    } else {
        return Reply(kWrongLength);
    }
    if (!file) return Reply(kFileNotFound);
    if (file == master_.get()) return Reply(kConditionsNotSatisfied);
    if (!Allowed(*file, Operation::Delete)) return Reply(kSecurityNotSatisfied);
    File *parent = file->parent;
    SelectFile(parent);
    auto &siblings = parent->children;
    siblings.erase(
        std::find_if(siblings.begin(), siblings.end(), [&](const auto &child) { return child.get() == file; }));
    return Reply(kOk);
}

Answer Card::SetLifeCycle(const Command &command, uint8_t state) {
    File *file = currentFile_ ? currentFile_ : currentFolder_;
    if (command.data.size() == 2) file = currentFolder_->Child(Id(command.data.data()));
    if (!file) return Reply(kFileNotFound);
    if (!Allowed(*file, Operation::Activate)) return Reply(kSecurityNotSatisfied);
    file->lifeCycle = state;
    return Reply(kOk);
}

Answer Card::GetData(const Command &command) {
    auto found = dataObjects_.find(static_cast<uint16_t>(command.p1 << 8 | command.p2));
    if (found == dataObjects_.end()) return Reply(kDataNotFound);
    return Answer{found->second, kOk};
}

Answer Card::Verify(const Command &command) {
    Pin *pin = FindPin(command.p2);
    if (!pin) return Reply(kDataNotFound);
    if (command.p1 == 0xFF) {  // logout
        pin->verified = false;
        return Reply(kOk);
    }
    if (command.p1 != 0x00) return Reply(kWrongP1P2);
    if (pin->tries == 0) return Reply(kPinBlocked);
    if (command.data.empty()) {
        return pin->verified ? Reply(kOk) : Reply(static_cast<uint16_t>(kRetriesLeft | pin->tries));
    }
    if (pin->Offer(command.data)) return Reply(kOk);
    if (pin->tries == 0) return Reply(kPinBlocked);
    return Reply(static_cast<uint16_t>(kRetriesLeft | pin->tries));
}

// P1 00: the unblocking value then the new PIN; P1 01: the unblocking value alone.
Answer Card::ResetRetryCounter(const Command &command) {
    Pin *pin = FindPin(command.p2);
    if (!pin || pin->unblock.empty()) return Reply(kDataNotFound);
    if (command.p1 != 0x00 && command.p1 != 0x01) return Reply(kWrongP1P2);
    const Bytes &data = command.data;
    if (data.size() < pin->unblock.size() || !std::equal(pin->unblock.begin(), pin->unblock.end(), data.begin())) {
        return Reply(kSecurityNotSatisfied);
    }
    if (command.p1 == 0x00) {
        if (data.size() == pin->unblock.size()) return Reply(kWrongLength);
        pin->value.assign(data.begin() + static_cast<long>(pin->unblock.size()), data.end());
    } else if (data.size() != pin->unblock.size()) {
        return Reply(kWrongLength);
    }
    pin->tries = pin->maxTries;
    return Reply(kOk);
}

}  // namespace cardsim
