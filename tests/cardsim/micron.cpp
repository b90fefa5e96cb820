// The micron application of the simulated Rutoken: its file system, PIN objects and GOST keys.
#include "cardsim/micron.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <tuple>

#include "cardsim/card_crypto.h"
#include "cardsim/rutoken.h"

namespace cardsim {
namespace {

constexpr uint8_t kSelect = 0xA4, kCreateFile = 0xE0, kDeleteFile = 0xE4, kActivate = 0x44, kGenerate = 0x46,
                  kChangeReference = 0x24, kResetRetryCounter = 0x2C, kMse = 0x22, kPso = 0x2A, kVerify = 0x20,
                  kGetResponse = 0xC0;
// The micron dialect's own words.
constexpr uint16_t kDeactivatedFile = 0x6283, kNotAllowed = 0x6900, kWrongFileKind = 0x6981, kBadParameters = 0x6A87;
constexpr uint8_t kCreation = 0x01;
constexpr uint8_t kFolderDescriptor = 0x38, kObjectDescriptor = 0x11;
constexpr uint8_t kGostKeyKind = 0x21, kPinKind = 0x00;
constexpr uint16_t kRealMf = 0x3F00, kMicronParent = 0x3F02, kMicronMf = 0x3F01, kPinObjects = 0xF000;
constexpr uint16_t kKeyPath[] = {kMicronParent, kMicronMf, 0x0001, 0x1000};
constexpr uint16_t kPublicKeys = 0x6001, kPrivateKeys = 0x6002;

// Access modes: the standard bits, and the proprietary codes (0x80 set) matched whole.
constexpr uint8_t kModeCreate = 0x06, kModeDeleteSelf = 0x40, kModeActivate = 0x10, kModeUpdate = 0x02,
                  kModeSign = 0x88, kModeUnblock = 0x90;

// Simple-TLV objects in order (constructed ones kept whole); nullopt when one runs past the end.
std::optional<std::vector<std::pair<uint8_t, Bytes>>> Objects(const uint8_t *value, size_t length) {
    std::vector<std::pair<uint8_t, Bytes>> objects;
    for (size_t at = 0; at < length;) {
        if (length - at < 2 || value[at + 1] > length - at - 2) return std::nullopt;
        objects.emplace_back(value[at], Bytes(value + at + 2, value + at + 2 + value[at + 1]));
        at += 2 + value[at + 1];
    }
    return objects;
}
std::optional<std::vector<std::pair<uint8_t, Bytes>>> Objects(const Bytes &value) {
    return Objects(value.data(), value.size());
}
const Bytes *Find(const std::vector<std::pair<uint8_t, Bytes>> &objects, uint8_t tag) {
    for (const auto &[t, v] : objects) {
        if (t == tag) return &v;
    }
    return nullptr;
}

// The template's top-level objects, or nullopt.
std::optional<std::vector<std::pair<uint8_t, Bytes>>> TemplateOf(const Bytes &fcp) {
    if (fcp.size() < 2 || fcp[0] != 0x62 || fcp[1] != fcp.size() - 2) return std::nullopt;
    return Objects(fcp.data() + 2, fcp.size() - 2);
}

// The proprietary block's byte values by tag.
std::map<uint8_t, Bytes> Proprietary(const File &file) {
    std::map<uint8_t, Bytes> out;
    auto objects = TemplateOf(file.fcp);
    const Bytes *block = objects ? Find(*objects, 0xA5) : nullptr;
    if (block == nullptr) return out;
    if (auto inner = Objects(*block)) {
        for (auto &[tag, value] : *inner) out[tag] = value;
    }
    return out;
}

// A rule: always, never, a PIN, or either of two rules.
std::string RuleText(const uint8_t *rule, size_t length) {
    auto objects = Objects(rule, length);
    if (!objects || objects->size() != 1) return "?";
    const auto &[tag, value] = objects->front();
    if (tag == 0x90) return "always";
    if (tag == 0x97) return "never";
    if (tag == 0xA4 && value.size() == 3 && value[0] == 0x83 && value[1] == 0x01) return std::to_string(value[2]);
    if (tag == 0xA0) {
        auto inner = Objects(value);
        if (!inner || inner->size() != 2) return "?";
        std::string text;
        for (const auto &[t, v] : *inner) {
            Bytes one{t, static_cast<uint8_t>(v.size())};
            one.insert(one.end(), v.begin(), v.end());
            text += (text.empty() ? "" : "|") + RuleText(one.data(), one.size());
        }
        return text;
    }
    return "?";
}

bool RuleGrants(Card &card, const std::string &rule) {
    for (size_t at = 0; at <= rule.size();) {
        const size_t bar = std::min(rule.find('|', at), rule.size());
        const std::string one = rule.substr(at, bar - at);
        if (one == "always") return true;
        if (one != "never" && one != "?") {
            const Pin *pin = card.FindPin(static_cast<uint8_t>(std::stoi(one)));
            if (pin != nullptr && pin->verified) return true;
        }
        at = bar + 1;
    }
    return false;
}

// A file in its creation state takes every command; an activated one what its attributes of the mode allow.
bool Granted(Card &card, const File &file, uint8_t mode) {
    if (file.lifeCycle != kActivated || file.fcp.empty()) return true;
    for (const auto &[attributeMode, rule] : MicronAccessRules(file)) {
        const bool covers =
            (mode & 0x80) != 0 ? attributeMode == mode : (attributeMode & 0x80) == 0 && (attributeMode & mode) != 0;
        if (covers && RuleGrants(card, rule)) return true;
    }
    return false;
}

File *Walk(Card &card, const std::vector<uint16_t> &path) {
    File *at = &card.MasterFile();
    for (uint16_t fid : path) {
        at = at != nullptr && at->folder ? at->Child(fid) : nullptr;
    }
    return at;
}
File *KeyFolder(Card &card, uint16_t folder) {
    std::vector<uint16_t> path(std::begin(kKeyPath), std::end(kKeyPath));
    path.push_back(folder);
    return Walk(card, path);
}
File *KeyFile(Card &card, uint16_t folder, uint8_t id) {
    File *dir = KeyFolder(card, folder);
    return dir != nullptr ? dir->Child(id) : nullptr;
}
File *PinObject(Card &card, uint8_t reference) {
    return Walk(card, {kMicronParent, kMicronMf, static_cast<uint16_t>(kPinObjects | reference)});
}

const char *OidOf(uint8_t paramset) {
    switch (paramset) {
    case 2:
        return "1.2.643.2.2.35.1";
    case 3:
        return "1.2.643.2.2.35.2";
    case 4:
        return "1.2.643.2.2.35.3";
    default:
        return nullptr;
    }
}

Bytes FcpOf(const File &file) {
    if (!file.fcp.empty()) return file.fcp;
    return {0x62,
            0x07,
            0x82,
            0x01,
            static_cast<uint8_t>(file.folder ? kFolderDescriptor : 0x01),
            0x83,
            0x02,
            static_cast<uint8_t>(file.id >> 8),
            static_cast<uint8_t>(file.id)};
}

uint16_t Fid(const uint8_t *bytes) { return static_cast<uint16_t>(bytes[0] << 8 | bytes[1]); }

}  // namespace

std::vector<std::pair<uint8_t, std::string>> MicronAccessRules(const File &file) {
    std::vector<std::pair<uint8_t, std::string>> rules;
    auto objects = TemplateOf(file.fcp);
    const Bytes *attributes = objects ? Find(*objects, 0xA0) : nullptr;
    if (attributes == nullptr) return rules;
    auto list = Objects(*attributes);
    if (!list) return {{0, "?"}};
    for (const auto &[tag, value] : *list) {
        if (tag != 0xAB || value.size() < 3 || value[0] != 0x80 || value[1] != 0x01) return {{0, "?"}};
        rules.emplace_back(value[2], RuleText(value.data() + 3, value.size() - 3));
    }
    return rules;
}

std::optional<Answer> MicronApplication::Process(Card &card, const Command &command) {
    if (command.cla != 0x00) return Reply(kClaNotSupported);
    switch (command.ins) {
    case kSelect:
        return Select(card, command);
    case kCreateFile:
        return Create(card, command);
    case kDeleteFile:
        return Delete(card, command);
    case kActivate:
        return Activate(card);
    case kGenerate:
        return Generate(card, command);
    case kChangeReference:
        return command.p1 == 0x03 ? Put(card, command) : ChangePin(card, command);
    case kResetRetryCounter:
        return Unblock(card, command);
    case kMse:
        return Mse(command);
    case kPso:
        return Pso(card, command);
    case kVerify:
    case kGetResponse:
        return std::nullopt;
    default:
        return Reply(kInsNotSupported);
    }
}

Answer MicronApplication::Select(Card &card, const Command &command) {
    const Bytes &data = command.data;
    File *folder = card.CurrentFolder();
    File *found = nullptr;
    const bool withFcp = command.p2 == 0x04 || command.p2 == 0x06;
    if (command.p1 == 0x03) {
        if (folder->parent == nullptr) return Reply(kFileNotFound);
        card.MakeCurrent(folder->parent);
        return Reply(kOk);
    }
    if (command.p1 == 0x00 && (command.p2 == 0x04 || command.p2 == 0x06) && data.empty()) {
        // A walk over the current folder's children, without selecting them. The step is taken only with the
        // answer, so that a T=0 command repeated with the Le asked for does not step twice.
        const size_t index = command.p2 == 0x04 ? 0 : next_;
        if ((command.p2 == 0x06 && listed_ != folder) || index >= folder->children.size()) {
            return Reply(kFileNotFound);
        }
        const Bytes fcp = FcpOf(*folder->children[index]);
        const size_t le = command.le <= 0 ? 256 : static_cast<size_t>(command.le);
        if (card.IsT0() && command.le >= 0 && le != fcp.size()) {
            return Reply(static_cast<uint16_t>(kWrongLe | fcp.size()));
        }
        listed_ = folder;
        next_ = index + 1;
        return Answer{fcp, kOk};
    }
    if (data.empty() || data.size() % 2 != 0) return Reply(kBadParameters);
    if (command.p1 == 0x00 && data.size() == 2 && Fid(data.data()) == kRealMf) {
        found = &card.MasterFile();
    } else if (command.p1 == 0x01 && data.size() == 2) {
        found = folder->Child(Fid(data.data()));
    } else if (command.p1 == 0x08 || command.p1 == 0x09) {
        found = command.p1 == 0x08 ? &card.MasterFile() : folder;
        for (size_t i = 0; found != nullptr && i < data.size(); i += 2) {
            found = found->folder ? found->Child(Fid(&data[i])) : nullptr;
        }
    } else {
        return Reply(kWrongP1P2);
    }
    if (found == nullptr) return Reply(kFileNotFound);
    card.MakeCurrent(found);
    if (found->lifeCycle == kDeactivated) return Reply(kDeactivatedFile);
    return withFcp ? Answer{FcpOf(*found), kOk} : Reply(kOk);
}

Answer MicronApplication::Create(Card &card, const Command &command) {
    auto objects = TemplateOf(command.data);
    if (!objects) return Reply(kWrongData);
    const Bytes *descriptor = Find(*objects, 0x82);
    const Bytes *fid = Find(*objects, 0x83);
    if (descriptor == nullptr || descriptor->size() != 1 || fid == nullptr || fid->size() != 2) {
        return Reply(kWrongData);
    }
    const uint16_t id = Fid(fid->data());
    const bool folder = (*descriptor)[0] == kFolderDescriptor;
    File *parent = card.CurrentFolder();
    if (parent->Child(id) != nullptr) return Reply(kFileExists);
    if (!Granted(card, *parent, kModeCreate)) return Reply(kSecurityNotSatisfied);
    size_t size = 0;
    if (const Bytes *given = Find(*objects, 0x80)) {
        for (uint8_t byte : *given) size = size << 8 | byte;
    }
    File probe;
    probe.fcp = command.data;
    if (MicronAccessRules(probe) == std::vector<std::pair<uint8_t, std::string>>{{0, "?"}}) return Reply(kWrongData);
    std::map<uint8_t, Bytes> proprietary = Proprietary(probe);
    if ((*descriptor)[0] == kObjectDescriptor) {
        const Bytes &kind = proprietary[0x85], &reference = proprietary[0x87];
        if (kind.size() != 1 || reference.size() != 1) return Reply(kWrongData);
        if (kind[0] == kGostKeyKind && (proprietary[0x8E].size() != 1 || OidOf(proprietary[0x8E][0]) == nullptr)) {
            return Reply(kWrongData);
        }
        if (kind[0] == kPinKind) {
            const Bytes &tries = proprietary[0x89];
            if (tries.size() != 1 || tries[0] == 0) return Reply(kWrongData);
            card.AddPin(reference[0], {}, tries[0]);
        }
    }
    File &made = folder ? card.AddFolder(*parent, id) : card.AddFile(*parent, id, Bytes(size, 0));
    made.fcp = command.data;
    made.lifeCycle = kCreation;
    card.MakeCurrent(&made);
    return Reply(kOk);
}

Answer MicronApplication::Delete(Card &card, const Command &command) {
    if (command.data.size() != 2) return Reply(kBadParameters);
    File *parent = card.CurrentFolder();
    File *file = parent->Child(Fid(command.data.data()));
    if (file == nullptr) return Reply(kFileNotFound);
    if (!Granted(card, *file, kModeDeleteSelf)) return Reply(kSecurityNotSatisfied);
    card.MakeCurrent(parent);
    auto &siblings = parent->children;
    siblings.erase(
        std::find_if(siblings.begin(), siblings.end(), [&](const auto &child) { return child.get() == file; }));
    listed_ = nullptr;
    return Reply(kOk);
}

Answer MicronApplication::Activate(Card &card) {
    File *file = card.CurrentFile() != nullptr ? card.CurrentFile() : card.CurrentFolder();
    if (!Granted(card, *file, kModeActivate)) return Reply(kSecurityNotSatisfied);
    file->lifeCycle = kActivated;
    return Reply(kOk);
}

Answer MicronApplication::Generate(Card &card, const Command &command) {
    if (command.p1 == 0x81) {
        File *key = KeyFile(card, kPublicKeys, command.p2 & 0x3F);
        if (key == nullptr) return Reply(kFileNotFound);
        if (key->data.empty()) return Reply(kDataNotFound);
        return Answer{key->data, kOk};
    }
    if (command.p1 != 0x00 || command.p2 != 0x00) return Reply(kWrongP1P2);
    File *key = card.CurrentFile();
    if (key == nullptr) return Reply(kWrongFileKind);
    std::map<uint8_t, Bytes> proprietary = Proprietary(*key);
    if (proprietary[0x85] != Bytes{kGostKeyKind} || proprietary[0x87].size() != 1 ||
        (proprietary[0x87][0] & 0x40) == 0 || proprietary[0x8E].size() != 1) {
        return Reply(kNotAllowed);
    }
    if (!Granted(card, *key, kModeUpdate)) return Reply(kSecurityNotSatisfied);
    Bytes secret, point;
    if (!crypto::GenerateKey(2, OidOf(proprietary[0x8E][0]), secret, point)) return Reply(kWrongData);
    key->data = Reversed(secret.data(), 32);
    crypto::Wipe(secret);
    Bytes answer = Reversed(point.data(), 32);
    const Bytes y = Reversed(point.data() + 32, 32);
    answer.insert(answer.end(), y.begin(), y.end());
    return Answer{answer, kOk};
}

Answer MicronApplication::Put(Card &card, const Command &command) {
    File *key = card.CurrentFile();
    if (key == nullptr) return Reply(kWrongFileKind);
    std::map<uint8_t, Bytes> proprietary = Proprietary(*key);
    if (proprietary[0x85] != Bytes{kGostKeyKind} || proprietary[0x87].size() != 1 ||
        (proprietary[0x87][0] & 0x80) == 0) {
        return Reply(kNotAllowed);
    }
    if (command.data.size() != 64) return Reply(kWrongLength);
    if (!Granted(card, *key, kModeUpdate)) return Reply(kSecurityNotSatisfied);
    key->data = command.data;
    return Reply(kOk);
}

Answer MicronApplication::ChangePin(Card &card, const Command &command) {
    if (command.p1 != 0x01) return Reply(kWrongP1P2);
    Pin *pin = card.FindPin(command.p2);
    File *object = PinObject(card, command.p2);
    if (pin == nullptr || object == nullptr) return Reply(kDataNotFound);
    if (command.data.empty()) return Reply(kBadParameters);
    if (!Granted(card, *object, kModeUpdate)) return Reply(kSecurityNotSatisfied);
    pin->value = command.data;
    pin->tries = pin->maxTries;
    return Reply(kOk);
}

Answer MicronApplication::Unblock(Card &card, const Command &command) {
    if (command.p1 != 0x03) return Reply(kWrongP1P2);
    Pin *pin = card.FindPin(command.p2);
    File *object = PinObject(card, command.p2);
    if (pin == nullptr || object == nullptr) return Reply(kDataNotFound);
    if (!Granted(card, *object, kModeUnblock)) return Reply(kSecurityNotSatisfied);
    pin->tries = pin->maxTries;
    return Reply(kOk);
}

Answer MicronApplication::Mse(const Command &command) {
    const Bytes &data = command.data;
    if (command.p2 != 0xB6) return Reply(kWrongP1P2);
    const uint8_t mark = command.p1 == 0x41 ? 0x40 : command.p1 == 0x81 ? 0x80 : 0;
    if (mark == 0) return Reply(kWrongP1P2);
    if (data.size() != 3 || data[0] != 0x83 || data[1] != 0x01 || (data[2] & 0xC0) != mark) {
        return Reply(kBadParameters);
    }
    (mark == 0x40 ? signKey_ : verifyKey_) = data[2] & 0x3F;
    return Reply(kOk);
}

Answer MicronApplication::Pso(Card &card, const Command &command) {
    const Bytes &data = command.data;
    const bool sign = command.p1 == 0x9E && command.p2 == 0x9A;
    if (!sign && !(command.p1 == 0x00 && command.p2 == 0xA8)) return Reply(kWrongP1P2);
    File *key = KeyFile(card, sign ? kPrivateKeys : kPublicKeys, sign ? signKey_ : verifyKey_);
    if (key == nullptr) return Reply(kNotAllowed);
    std::map<uint8_t, Bytes> proprietary = Proprietary(*key);
    const char *oid = proprietary[0x8E].size() == 1 ? OidOf(proprietary[0x8E][0]) : nullptr;
    if (oid == nullptr || key->data.size() != (sign ? 32u : 64u)) return Reply(kNotAllowed);
    if (sign) {
        if (!Granted(card, *key, kModeSign)) return Reply(kSecurityNotSatisfied);
        if (data.size() != 32) return Reply(kWrongLength);
        Bytes secret = Reversed(key->data.data(), 32), r, s;
        const bool done = crypto::Sign(2, oid, secret, Reversed(data.data(), 32), r, s);
        crypto::Wipe(secret);
        if (!done) return Reply(kWrongData);
        Answer answer{Reversed(r.data(), 32), kOk};
        const Bytes second = Reversed(s.data(), 32);
        answer.data.insert(answer.data.end(), second.begin(), second.end());
        return answer;
    }
    // 9A hash 9E signature, 32 and 64 bytes.
    if (data.size() != 100 || data[0] != 0x9A || data[1] != 32 || data[34] != 0x9E || data[35] != 64) {
        return Reply(kWrongData);
    }
    Bytes point = Reversed(key->data.data(), 32);
    const Bytes y = Reversed(key->data.data() + 32, 32);
    point.insert(point.end(), y.begin(), y.end());
    const bool valid = crypto::Verify(2, oid, point, Reversed(data.data() + 2, 32), Reversed(data.data() + 36, 32),
                                      Reversed(data.data() + 68, 32));
    return Reply(valid ? kOk : kWrongData);
}

void SetUpMicron(Card &card) {
    const auto rule = [](uint8_t pin) -> Bytes {
        if (pin == 0) return {0x90, 0x00};
        if (pin == 0xFF) return {0x97, 0x00};
        return {0xA4, 0x03, 0x83, 0x01, pin};
    };
    const auto attributes = [](std::initializer_list<std::pair<uint8_t, Bytes>> list) {
        Bytes body;
        for (const auto &[mode, r] : list) {
            body.insert(body.end(), {0xAB, static_cast<uint8_t>(3 + r.size()), 0x80, 0x01, mode});
            body.insert(body.end(), r.begin(), r.end());
        }
        Bytes out{0xA0, static_cast<uint8_t>(body.size())};
        out.insert(out.end(), body.begin(), body.end());
        return out;
    };
    const auto fcp = [](uint8_t descriptor, uint16_t id, const Bytes &security, const Bytes &proprietary) {
        Bytes body{0x82, 0x01, descriptor, 0x83, 0x02, static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id)};
        body.insert(body.end(), security.begin(), security.end());
        body.insert(body.end(), proprietary.begin(), proprietary.end());
        Bytes out{0x62, static_cast<uint8_t>(body.size())};
        out.insert(out.end(), body.begin(), body.end());
        return out;
    };
    Bytes either{0xA0, 0x0A};
    const Bytes admin = rule(kMicronAdminPin), user = rule(kMicronUserPin);
    either.insert(either.end(), admin.begin(), admin.end());
    either.insert(either.end(), user.begin(), user.end());

    File &parent = card.AddFolder(card.MasterFile(), kMicronParent);
    File &mf = card.AddFolder(parent, kMicronMf);
    mf.fcp = fcp(kFolderDescriptor, kMicronMf,
                 attributes({{0x50, rule(0)}, {0x06, either}, {0x08, rule(0xFF)}, {0x88, rule(0xFF)}}), {});
    const auto text = [](const char *value) { return Bytes(value, value + std::strlen(value)); };
    for (const auto &[reference, value, changer, unblocker] :
         {std::tuple{kMicronAdminPin, kRutokenAdminPin, admin, rule(0xFF)},
          std::tuple{kMicronUserPin, kRutokenUserPin, either, admin}}) {
        const uint16_t id = static_cast<uint16_t>(kPinObjects | reference);
        card.AddFile(mf, id, {}).fcp =
            fcp(kObjectDescriptor, id,
                attributes({{0x02, changer}, {0x14, rule(0)}, {0x88, rule(0)}, {0x48, rule(0xFF)}, {0x90, unblocker}}),
                {0xA5, 0x0D, 0x85, 0x01, kPinKind, 0x87, 0x01, reference, 0x89, 0x01, 0x0A, 0x86, 0x02, 0x08, 0x00});
        card.AddPin(reference, text(value), 10);
    }
    File &root = card.AddFolder(mf, 0x0001);
    root.fcp = fcp(kFolderDescriptor, 0x0001,
                   attributes({{0x10, rule(0)},
                               {0x08, rule(0xFF)},
                               {0x88, rule(0xFF)},
                               {0x40, rule(kMicronAdminPin)},
                               {0x06, rule(kMicronUserPin)}}),
                   {});
    const Bytes regular = attributes({{0x10, rule(0)}, {0x48, rule(0xFF)}, {0x88, rule(0xFF)}, {0x06, user}});
    File &crypto = card.AddFolder(root, 0x1000);
    crypto.fcp = fcp(kFolderDescriptor, 0x1000, regular, {});
    for (uint16_t id : {kPublicKeys, kPrivateKeys})
        card.AddFolder(crypto, id).fcp = fcp(kFolderDescriptor, id, regular, {});
    card.ClearLog();
}

}  // namespace cardsim
