// The Rutoken personality of the card simulator.
#include "cardsim/rutoken.h"

#include <winapi/alg_id.h>

#include <algorithm>
#include <cstring>

#include "cardsim/card_crypto.h"
#include "cardsim/gost94.h"
#include "cardsim/micron.h"

namespace cardsim {
namespace {

constexpr uint8_t kSelect = 0xA4, kReadBinary = 0xB0, kCreateFile = 0xE0, kDeleteFile = 0xE4, kGetData = 0xCA,
                  kResetRetryCounter = 0x2C, kChangeReferenceData = 0x24, kGenerateKeyPair = 0x46, kMse = 0x22,
                  kPso = 0x2A, kGetResponse = 0xC0, kResetAccess = 0x40;
constexpr uint8_t kChained = 0x10;
constexpr uint8_t kAdmin = 1, kUser = 2;
constexpr uint8_t kKeyDescriptor = 0x10;
constexpr uint8_t kProtectedFile = 0x01;
constexpr uint8_t kEnvironmentKind = 0x1F;
constexpr uint8_t kPublicKind = 0x10;
constexpr uint16_t kMasterFile = 0x3F00;

// The crypto directories: 1000/1000/60xx, by the GET DATA tag that names them.
constexpr uint16_t kAppFolder = 0x1000;
struct CryptoDir {
    uint8_t tag;
    uint16_t folder;
};
// The private keys' folder is the one PKCS#11 software reaches by its fixed path.
constexpr CryptoDir kCryptoDirs[] = {{0x22, 0x6001}, {0x21, 0x6003}, {0x23, 0x6002},
                                     {0x24, 0x6004}, {0x25, 0x6006}, {0x00, 0x6005}};
constexpr uint16_t kPublicDir = 0x6001, kEnvironmentDir = 0x6003, kPrivateDir = 0x6002;

// The simple-TLV objects of a template's value: tag to value; nullopt when an object runs past the end.
std::optional<std::map<uint8_t, Bytes>> Objects(const uint8_t *value, size_t length) {
    std::map<uint8_t, Bytes> objects;
    for (size_t at = 0; at < length;) {
        if (length - at < 2 || value[at + 1] > length - at - 2) return std::nullopt;
        objects[value[at]] = Bytes(value + at + 2, value + at + 2 + value[at + 1]);
        at += 2 + value[at + 1];
    }
    return objects;
}

const char *OidOf(size_t size, uint8_t templ) {
    if (size == 64) return templ == 0x20 ? "1.2.643.7.1.2.1.2.1" : templ == 0x30 ? "1.2.643.7.1.2.1.2.2" : nullptr;
    switch (templ) {
    case 0x10:
        return "1.2.643.2.2.35.0";
    case 0x20:
        return "1.2.643.2.2.35.1";
    case 0x30:
        return "1.2.643.2.2.35.2";
    case 0x40:
        return "1.2.643.2.2.35.3";
    case 0xF0:
        return "1.2.643.7.1.2.1.1.1";
    default:
        return nullptr;
    }
}

// The PIN-pad transaction's checksum: a 32-bit register, the data's bits shifted in from the top of each byte, the
// polynomial added whenever the top bit falls out.
uint32_t PinPadCheckSum(uint32_t seed, const Bytes &data) {
    uint32_t sum = seed;
    for (const uint8_t byte : data) {
        for (int bit = 7; bit >= 0; --bit) {
            const bool top = (sum & 0x80000000u) != 0;
            if (top) sum ^= 0x5EBB20E3u;
            sum = sum << 1 | ((byte >> bit) & 1u);
        }
    }
    return sum;
}

// A command's bytes as the host sent them (short form; Lc of 256 data bytes written 00).
Bytes Encoded(const Command &command) {
    Bytes bytes{command.cla, command.ins, command.p1, command.p2};
    if (!command.data.empty()) {
        bytes.push_back(static_cast<uint8_t>(command.data.size()));
        bytes.insert(bytes.end(), command.data.begin(), command.data.end());
    }
    if (command.le >= 0) bytes.push_back(static_cast<uint8_t>(command.le));
    return bytes;
}

class Rutoken : public Personality {
public:
    Rutoken(Bytes atr, RutokenDialect dialect, std::shared_ptr<RutokenPinPad> pinpad, bool micron = false)
        : atr_(std::move(atr)),
          dialect_(dialect),
          pinpad_(std::move(pinpad)),
          micron_(micron ? std::make_unique<MicronApplication>() : nullptr) {}
    ~Rutoken() override { DropHash(); }

    Bytes Atr() const override { return atr_; }
    Bytes Fcp(const File &file) const override;
    std::optional<Answer> Proprietary(Card &card, const Command &command) override;
    // A transaction and a hash in progress end with the power.
    void PowerCycled() override {
        DropHash();
        transaction_ = {};
        inMicron_ = false;
        if (micron_ != nullptr) micron_->Restart();
    }

private:
    bool LowFirst() const { return dialect_ == RutokenDialect::S; }
    uint16_t Fid(const uint8_t *bytes) const {
        return LowFirst() ? static_cast<uint16_t>(bytes[1] << 8 | bytes[0])
                          : static_cast<uint16_t>(bytes[0] << 8 | bytes[1]);
    }
    static File *Folder(Card &card, uint16_t dir) {
        File *app = card.MasterFile().Child(kAppFolder);
        File *crypto = app != nullptr ? app->Child(kAppFolder) : nullptr;
        return crypto != nullptr ? crypto->Child(dir) : nullptr;
    }
    static File *KeyFile(Card &card, uint16_t dir, uint8_t id) {
        File *folder = Folder(card, dir);
        return folder != nullptr ? folder->Child(id) : nullptr;
    }
    // The key attributes (tag 0x85) and size of a key file, or false.
    static bool KeyOf(const File &file, uint8_t &kind, uint8_t &templ) {
        if (file.fcp.size() < 2) return false;
        auto objects = Objects(file.fcp.data() + 2, file.fcp.size() - 2);
        if (!objects || objects->count(0x85) == 0 || (*objects)[0x85].size() < 2) return false;
        kind = (*objects)[0x85][0];
        templ = (*objects)[0x85][1];
        return true;
    }
    void DropHash() {
        if (hash_ != nullptr) crypto::HashFree(hash_);
        hash_ = nullptr;
        gost94_.reset();
    }

    Answer Select(Card &card, const Command &command);
    // Selection of an application by its identifier, on a token that carries the micron application.
    Answer SelectApplication(Card &card, const Command &command);
    Answer Read(Card &card, const Command &command);
    Answer Create(Card &card, const Command &command);
    Answer Delete(Card &card, const Command &command);
    Answer ChangeReferenceData(Card &card, const Command &command);
    Answer Generate(Card &card, const Command &command);
    Answer Mse(Card &card, const Command &command);
    Answer Pso(Card &card, const Command &command);
    // The PIN-pad's transaction: begin, markers, hash pieces, sign, end.
    std::optional<Answer> Transaction(Card &card, const Command &command);
    Answer TransactionSign(Card &card);

    Bytes atr_;
    RutokenDialect dialect_;
    std::shared_ptr<RutokenPinPad> pinpad_;
    struct {
        bool open = false;
        uint8_t mode = 0, algorithm = 0, key = 0;
        Bytes marker;
        std::optional<uint32_t> checksum;  // the last marker's, for the command after it
        Bytes data;  // the piece hashed so far
        Bytes value;  // the last hash
        bool shown = false;
    } transaction_;
    uint8_t signKey_ = 0;
    uint8_t agreeKey_ = 0, agreeAlgorithm_ = 0;
    Bytes ukm_;
    void *hash_ = nullptr;  // a hash of OpenSSL's engine, or
    std::unique_ptr<Gost94> gost94_;  // GOST R 34.11-94 with the test parameter set
    std::unique_ptr<MicronApplication> micron_;
    bool inMicron_ = false;
};

Bytes Rutoken::Fcp(const File &file) const {
    if (!file.fcp.empty()) return file.fcp;
    const uint16_t size = file.folder ? 0 : static_cast<uint16_t>(file.data.size());
    const auto two = [this](uint16_t value) {
        return LowFirst() ? Bytes{static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)}
                          : Bytes{static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
    };
    Bytes body;
    const auto put = [&body](uint8_t tag, const Bytes &value) {
        body.push_back(tag);
        body.push_back(static_cast<uint8_t>(value.size()));
        body.insert(body.end(), value.begin(), value.end());
    };
    put(0x82, {static_cast<uint8_t>(file.folder ? 0x38 : 0x01), 0x00});
    put(0x80, two(size));
    put(0x83, two(file.id));
    put(0x86, Bytes(15, 0));
    Bytes fcp{0x62, static_cast<uint8_t>(body.size())};
    fcp.insert(fcp.end(), body.begin(), body.end());
    return fcp;
}

std::optional<Answer> Rutoken::Proprietary(Card &card, const Command &command) {
    if (micron_ != nullptr) {
        if (command.cla == 0x00 && command.ins == kSelect && command.p1 == 0x04)
            return SelectApplication(card, command);
        if (inMicron_) return micron_->Process(card, command);
    }
    if (pinpad_ != nullptr) {
        if (std::optional<Answer> answer = Transaction(card, command)) return answer;
    }
    if (command.cla == 0x80 && command.ins == kResetAccess) {
        for (uint8_t reference : {kAdmin, kUser}) {
            if (Pin *pin = card.FindPin(reference)) pin->verified = false;
        }
        return Reply(kOk);
    }
    if ((command.cla & ~kChained) != 0) return std::nullopt;
    switch (command.ins) {
    case kGetResponse:
        return std::nullopt;
    case kSelect:
        return Select(card, command);
    case kReadBinary:
        return Read(card, command);
    case kCreateFile:
        return Create(card, command);
    case kDeleteFile:
        return Delete(card, command);
    case kGetData:
        if (command.p1 == 0x01 && command.p2 == 0x13) {
            Bytes path;
            for (File *at = card.CurrentFolder(); at != nullptr && at->id != kMasterFile; at = at->parent) {
                path.insert(path.begin(), {static_cast<uint8_t>(at->id >> 8), static_cast<uint8_t>(at->id)});
            }
            return Answer{path, kOk};
        }
        return std::nullopt;
    case kResetRetryCounter: {
        Pin *admin = card.FindPin(kAdmin);
        Pin *user = card.FindPin(kUser);
        if (admin == nullptr || user == nullptr || !admin->verified) return Reply(kSecurityNotSatisfied);
        user->tries = user->maxTries;
        return Reply(kOk);
    }
    case kChangeReferenceData:
        return ChangeReferenceData(card, command);
    case kGenerateKeyPair:
        return Generate(card, command);
    case kMse:
        return Mse(card, command);
    case kPso:
        return Pso(card, command);
    default:
        return std::nullopt;
    }
}

Answer Rutoken::Select(Card &card, const Command &command) {
    const Bytes &data = command.data;
    File *folder = card.CurrentFolder();
    File *found = nullptr;
    if (command.p1 == 0x03) {  // the parent: answered without FCP
        if (folder->parent == nullptr) return Reply(kFileNotFound);
        card.MakeCurrent(folder->parent);
        return Reply(kOk);
    }
    if (command.p1 == 0x00 && command.p2 == 0x04 && data.empty()) {  // the current folder's first child
        if (folder->children.empty()) return Reply(kFileNotFound);
        found = folder->children.front().get();
    } else if (command.p1 == 0x00 && command.p2 == 0x06 && data.size() == 2) {  // the child after the one given
        auto &children = folder->children;
        auto at = std::find_if(children.begin(), children.end(),
                               [&](const auto &child) { return child->id == Fid(data.data()); });
        if (at == children.end() || ++at == children.end()) return Reply(kFileNotFound);
        found = at->get();
    } else if (command.p1 == 0x00 && data.size() == 2) {
        const uint16_t id = Fid(data.data());
        if (id == kMasterFile) {
            found = &card.MasterFile();
        } else {
            found = folder->Child(id);
            if (found == nullptr && folder->parent != nullptr) found = folder->parent->Child(id);
        }
    } else if (command.p1 == 0x08 && !data.empty() && data.size() % 2 == 0) {
        File *at = &card.MasterFile();
        for (size_t i = 0; at != nullptr && i < data.size(); i += 2) {
            at = at->folder ? at->Child(Fid(&data[i])) : nullptr;
        }
        found = at;
    } else {
        return Reply(kWrongP1P2);
    }
    if (found == nullptr) return Reply(kFileNotFound);
    card.MakeCurrent(found);
    return Answer{Fcp(*found), kOk};
}

Answer Rutoken::SelectApplication(Card &card, const Command &command) {
    static const Bytes kMicronAid{0xA0, 0x00, 0x00, 0x01, 0x51, 0x00, 0x00, 0x00};
    static const Bytes kRutokenAid{0xF0, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00};
    if (command.data != kMicronAid && command.data != kRutokenAid) return Reply(kFileNotFound);
    // Each application keeps its own logins: a switch ends every one.
    for (uint8_t reference : {kAdmin, kUser, kMicronUserPin, kMicronAdminPin}) {
        if (Pin *pin = card.FindPin(reference)) pin->verified = false;
    }
    inMicron_ = command.data == kMicronAid;
    micron_->Restart();
    card.MakeCurrent(&card.MasterFile());
    return Reply(kOk);
}

// READ BINARY gives what is asked for, up to the end of the file, on either protocol.
Answer Rutoken::Read(Card &card, const Command &command) {
    File *file = card.CurrentFile();
    if (file == nullptr) return Reply(kNoCurrentEf);
    if (!card.Allowed(*file, Operation::Read)) return Reply(kSecurityNotSatisfied);
    const size_t offset = static_cast<size_t>(command.p1 << 8 | command.p2);
    if (offset > file->data.size()) return Reply(kOffsetBeyondEnd);
    const size_t wanted = command.le <= 0 ? 256 : static_cast<size_t>(command.le);
    const size_t given = std::min(wanted, file->data.size() - offset);
    Answer answer{
        Bytes(file->data.begin() + static_cast<long>(offset), file->data.begin() + static_cast<long>(offset + given)),
        kOk};
    if (given < wanted) answer.status = kEndOfFile;
    return answer;
}

Answer Rutoken::Create(Card &card, const Command &command) {
    const Bytes &data = command.data;
    if (data.size() < 2 || data[0] != 0x62 || data[1] != data.size() - 2) return Reply(kWrongData);
    auto objects = Objects(data.data() + 2, data.size() - 2);
    if (!objects || (*objects)[0x82].empty() || (*objects)[0x83].size() != 2) return Reply(kWrongData);
    const uint16_t id = Fid((*objects)[0x83].data());
    const bool folder = (*objects)[0x82][0] == 0x38;
    size_t size = 0;
    if (objects->count(0x80) != 0 && (*objects)[0x80].size() == 2) size = Fid((*objects)[0x80].data());
    // Key and environment files go to the token's directory of their kind, wherever the host stands.
    File *parent = card.CurrentFolder();
    if (objects->count(0x85) != 0 && !(*objects)[0x85].empty()) {
        const uint8_t kind = (*objects)[0x85][0];
        parent = Folder(card, kind == kEnvironmentKind    ? kEnvironmentDir
                              : (kind & kPublicKind) != 0 ? kPublicDir
                                                          : kPrivateDir);
        if (parent == nullptr) return Reply(kFileNotFound);
    }
    if (parent->Child(id) != nullptr || id == kMasterFile) return Reply(kFileExists);
    if (!card.Allowed(*parent, Operation::Create)) return Reply(kSecurityNotSatisfied);
    File &made = folder ? card.AddFolder(*parent, id) : card.AddFile(*parent, id, Bytes(size, 0));
    made.fcp = data;
    // A file the host marks protected (bit 0 of the first security byte, in both dialects) is read and written
    // under the user PIN only.
    const Bytes &security = (*objects)[0x86];
    if (!folder && !security.empty() && (security[0] & kProtectedFile) != 0) {
        made.access[static_cast<size_t>(Operation::Read)] = kUser;
        made.access[static_cast<size_t>(Operation::Update)] = kUser;
    }
    card.MakeCurrent(&made);
    return Reply(kOk);
}

Answer Rutoken::Delete(Card &card, const Command &command) {
    File *file = nullptr;
    if (command.data.empty()) {
        file = card.CurrentFile() != nullptr ? card.CurrentFile() : card.CurrentFolder();
    } else if (command.data.size() == 2) {
        file = card.CurrentFolder()->Child(Fid(command.data.data()));
    } else {
        return Reply(kWrongLength);
    }
    if (file == nullptr) return Reply(kFileNotFound);
    if (file == &card.MasterFile()) return Reply(kConditionsNotSatisfied);
    if (!card.Allowed(*file, Operation::Delete)) return Reply(kSecurityNotSatisfied);
    File *parent = file->parent;
    card.MakeCurrent(parent);
    auto &siblings = parent->children;
    siblings.erase(
        std::find_if(siblings.begin(), siblings.end(), [&](const auto &child) { return child.get() == file; }));
    return Reply(kOk);
}

// P2 names a PIN to change; P2 0 over a key or environment file writes its value.
Answer Rutoken::ChangeReferenceData(Card &card, const Command &command) {
    const Bytes &data = command.data;
    Bytes value;
    if (dialect_ == RutokenDialect::S && command.p2 != 0) {
        value = data;
    } else {
        if (data.size() < 6 || data[0] != 0x80 || data[1] != 0x02 || data[2] != 0x00 || data[3] != data.size() - 6 ||
            (data[4] != 0xA5 && data[4] != 0xA6) || data[5] != data[3]) {
            return Reply(kWrongData);
        }
        value.assign(data.begin() + 6, data.end());
    }
    File *file = card.CurrentFile();
    if (command.p2 == 0 && file != nullptr && file->fcp.size() > 4 && file->fcp[2] == 0x82 &&
        file->fcp[4] == kKeyDescriptor) {
        if (value.size() > file->data.size()) return Reply(kNotEnoughSpace);
        std::copy(value.begin(), value.end(), file->data.begin());
        return Reply(kOk);
    }
    const uint8_t reference = command.p2 == 0 ? kUser : command.p2;
    Pin *pin = card.FindPin(reference);
    Pin *admin = card.FindPin(kAdmin);
    if (pin == nullptr || value.empty()) return Reply(kDataNotFound);
    if (!pin->verified && (admin == nullptr || !admin->verified)) return Reply(kSecurityNotSatisfied);
    pin->value = value;
    pin->tries = pin->maxTries;
    return Reply(kOk);
}

Answer Rutoken::Generate(Card &card, const Command &command) {
    File *publicKey = KeyFile(card, kPublicDir, command.p2);
    if (publicKey == nullptr) return Reply(kFileNotFound);
    if (command.p1 == 0x81) return Answer{publicKey->data, kOk};
    if (command.p1 != 0x80) return Reply(kWrongP1P2);
    File *privateKey = KeyFile(card, kPrivateDir, command.p2);
    uint8_t kind = 0, templ = 0;
    if (privateKey == nullptr || !KeyOf(*privateKey, kind, templ)) return Reply(kFileNotFound);
    const size_t size = privateKey->data.size();
    const char *oid = OidOf(size, templ);
    Bytes secret, point;
    if (oid == nullptr || publicKey->data.size() != 2 * size ||
        !crypto::GenerateKey(size == 32 ? 2 : 3, oid, secret, point)) {
        return Reply(kWrongData);
    }
    privateKey->data = Reversed(secret.data(), size);
    crypto::Wipe(secret);
    publicKey->data = Reversed(point.data(), size);
    const Bytes y = Reversed(point.data() + size, size);
    publicKey->data.insert(publicKey->data.end(), y.begin(), y.end());
    return Answer{publicKey->data, kOk};
}

Answer Rutoken::Mse(Card &card, const Command &command) {
    const Bytes &data = command.data;
    if (command.p1 == 0xF3) {  // restore the key-agreement environment kept in the environment file
        File *environment = KeyFile(card, kEnvironmentDir, command.p2);
        if (environment == nullptr) return Reply(kFileNotFound);
        const Bytes &e = environment->data;
        if (e.size() < 26 || e[10] != 0x84 || e[13] != 0x80 || e[16] != 0x87 || e[17] != 0x08) {
            return Reply(kConditionsNotSatisfied);
        }
        agreeKey_ = e[12];
        agreeAlgorithm_ = e[15];
        ukm_.assign(e.begin() + 18, e.begin() + 26);
        return Reply(kOk);
    }
    if (command.p1 != 0x41) return Reply(kWrongP1P2);
    auto objects = Objects(data.data(), data.size());
    if (!objects) return Reply(kWrongData);
    if (command.p2 == 0xB6) {
        if ((*objects)[0x84].size() != 1) return Reply(kWrongData);
        signKey_ = (*objects)[0x84][0];
        return Reply(kOk);
    }
    if (command.p2 != 0xAA) return Reply(kWrongP1P2);
    DropHash();
    uint32_t algorithm = 0;
    if (objects->count(0x8B) != 0) {
        if ((*objects)[0x8B] == Bytes{0x20}) {
            gost94_ = Gost94::ForParameterSet("id-GostR3411-94-TestParamSet");
            return Reply(gost94_ != nullptr ? kOk : kConditionsNotSatisfied);
        }
        if ((*objects)[0x8B] != Bytes{0xA0}) return Reply(kWrongData);
        algorithm = CALG_GR3411;
    } else if ((*objects)[0x80] == Bytes{0x02}) {
        algorithm = CALG_GR3411_2012_256;
    } else if ((*objects)[0x80] == Bytes{0x01}) {
        algorithm = CALG_GR3411_2012_512;
    } else {
        return Reply(kWrongData);
    }
    hash_ = crypto::HashStart(algorithm);
    return Reply(hash_ != nullptr ? kOk : kConditionsNotSatisfied);
}

Answer Rutoken::Pso(Card &card, const Command &command) {
    const Bytes &data = command.data;
    const uint16_t operation = static_cast<uint16_t>(command.p1 << 8 | command.p2);
    if (operation == 0x9080 && gost94_ != nullptr) {
        gost94_->Update(data.data(), data.size());
        if (command.cla & kChained) return Reply(kOk);
        const std::array<uint8_t, 32> value = gost94_->Finish();
        DropHash();
        return Answer{Bytes(value.begin(), value.end()), kOk};
    }
    if (operation == 0x9080) {
        if (hash_ == nullptr) return Reply(kConditionsNotSatisfied);
        if (!crypto::HashUpdate(hash_, data.data(), data.size())) return Reply(kWrongData);
        if (command.cla & kChained) return Reply(kOk);
        uint8_t value[64];
        unsigned length = 0;
        const bool done = crypto::HashFinish(hash_, value, &length);
        DropHash();
        if (!done) return Reply(kWrongData);
        return Answer{Bytes(value, value + length), kOk};
    }
    const bool sign = operation == 0x9E9A;
    if (!sign && operation != 0x8086) return Reply(kWrongP1P2);
    if (const Pin *user = card.FindPin(kUser); user != nullptr && user->guardsKeys && !user->verified)
        return Reply(kSecurityNotSatisfied);
    File *privateKey = KeyFile(card, kPrivateDir, sign ? signKey_ : agreeKey_);
    uint8_t kind = 0, templ = 0;
    if (privateKey == nullptr || !KeyOf(*privateKey, kind, templ)) return Reply(kFileNotFound);
    const size_t size = privateKey->data.size();
    const char *oid = OidOf(size, templ);
    if (oid == nullptr) return Reply(kConditionsNotSatisfied);
    Bytes secret = Reversed(privateKey->data.data(), size);
    Answer answer;
    if (sign) {
        Bytes r, s;
        if (data.size() != size || !crypto::Sign(size == 32 ? 2 : 3, oid, secret, Reversed(data.data(), size), r, s)) {
            answer = Reply(kWrongData);
        } else {
            answer.data = Reversed(r.data(), size);
            const Bytes second = Reversed(s.data(), size);
            answer.data.insert(answer.data.end(), second.begin(), second.end());
        }
    } else {
        // The key-agreement variant: GOST R 34.10-2001's VKO for algorithm 0, else GOST R 34.10-2012's.
        const uint32_t type = size == 64 ? 3 : agreeAlgorithm_ == 0x00 ? 1 : 2;
        uint8_t agreed[32];
        if (data.size() != 2 * size ||
            !crypto::Agree(type, oid, secret, Reversed(data.data(), size).data(),
                           Reversed(data.data() + size, size).data(), Reversed(ukm_.data(), ukm_.size()), agreed)) {
            answer = Reply(kWrongData);
        } else {
            answer.data.assign(agreed, agreed + sizeof agreed);
        }
        crypto::Wipe(agreed, sizeof agreed);
    }
    crypto::Wipe(secret);
    return answer;
}

constexpr uint8_t kBegin = 0x64, kEnd = 0x65, kMarker = 0x66;
constexpr size_t kMarkerLength = 16;
constexpr uint16_t kCancelled = 0x6FB3;

std::optional<Answer> Rutoken::Transaction(Card &card, const Command &command) {
    const bool proprietary = command.cla == 0x80;
    if (proprietary && command.ins == kBegin) {
        const Bytes &data = command.data;
        if (data.size() != 6 || data[0] != 0x80 || data[3] != 0x84) return Reply(kWrongData);
        transaction_ = {};
        transaction_.open = true;
        transaction_.mode = command.p1;
        transaction_.algorithm = data[2];
        transaction_.key = data[5];
        for (size_t i = 0; i < kMarkerLength; ++i) transaction_.marker.push_back(static_cast<uint8_t>(0xA0 + 7 * i));
        return Answer{transaction_.marker, kOk};
    }
    if (!transaction_.open) return std::nullopt;
    if (proprietary && command.ins == kMarker) {
        const Bytes &data = command.data;
        if (data.size() != kMarkerLength + 4 ||
            !std::equal(transaction_.marker.begin(), transaction_.marker.end(), data.begin()))
            return Reply(kWrongData);
        transaction_.checksum = static_cast<uint32_t>(data[16] << 24 | data[17] << 16 | data[18] << 8 | data[19]);
        return Reply(kOk);
    }
    // Every other command of the transaction comes after its marker, whose checksum covers it.
    if (!transaction_.checksum) return Reply(kConditionsNotSatisfied);
    const uint32_t expected = *transaction_.checksum;
    transaction_.checksum.reset();
    if (PinPadCheckSum(PinPadCheckSum(0, transaction_.marker), Encoded(command)) != expected) return Reply(kWrongData);
    if (proprietary && command.ins == kEnd) {
        transaction_ = {};
        return Reply(kOk);
    }
    if ((command.cla & ~kChained) != 0 || command.ins != kPso) return Reply(kConditionsNotSatisfied);
    if (command.p1 == 0x9E && command.p2 == 0x9A) return TransactionSign(card);
    if (command.p1 != 0x90 || command.p2 != 0x80) return Reply(kWrongP1P2);
    transaction_.data.insert(transaction_.data.end(), command.data.begin(), command.data.end());
    if (command.cla & kChained) return Reply(kOk);
    // The first data of the transaction is what the device shows; every piece ends with its hash.
    if (!transaction_.shown) {
        pinpad_->shown.emplace_back(transaction_.mode, transaction_.data);
        transaction_.shown = true;
    }
    const uint32_t algorithm = transaction_.algorithm == 0x02   ? CALG_GR3411_2012_256
                               : transaction_.algorithm == 0x01 ? CALG_GR3411_2012_512
                                                                : CALG_GR3411;
    void *hash = crypto::HashStart(algorithm);
    uint8_t value[64];
    unsigned length = 0;
    const bool done = hash != nullptr && crypto::HashUpdate(hash, transaction_.data.data(), transaction_.data.size()) &&
                      crypto::HashFinish(hash, value, &length);
    if (hash != nullptr) crypto::HashFree(hash);
    transaction_.data.clear();
    if (!done) return Reply(kWrongData);
    transaction_.value.assign(value, value + length);
    return Answer{transaction_.value, kOk};
}

Answer Rutoken::TransactionSign(Card &card) {
    const uint8_t key = transaction_.key;
    const Bytes hash = transaction_.value;
    transaction_ = {};
    if (hash.empty()) return Reply(kConditionsNotSatisfied);
    if (!pinpad_->confirms) return Reply(kCancelled);
    File *privateKey = KeyFile(card, kPrivateDir, key);
    uint8_t kind = 0, templ = 0;
    if (privateKey == nullptr || !KeyOf(*privateKey, kind, templ)) return Reply(kFileNotFound);
    const size_t size = privateKey->data.size();
    const char *oid = OidOf(size, templ);
    if (oid == nullptr || hash.size() != size) return Reply(kConditionsNotSatisfied);
    Bytes secret = Reversed(privateKey->data.data(), size), r, s;
    // The token's hash value is in the order its signature command takes a hash in.
    const bool signed_ = crypto::Sign(size == 32 ? 2 : 3, oid, secret, Reversed(hash.data(), size), r, s);
    crypto::Wipe(secret);
    if (!signed_) return Reply(kWrongData);
    Answer answer{Reversed(r.data(), size), kOk};
    const Bytes second = Reversed(s.data(), size);
    answer.data.insert(answer.data.end(), second.begin(), second.end());
    return answer;
}

}  // namespace

std::shared_ptr<Personality> RutokenPersonality(const Bytes &atr, RutokenDialect dialect,
                                                std::shared_ptr<RutokenPinPad> pinpad) {
    return std::make_shared<Rutoken>(atr, dialect, std::move(pinpad));
}

std::shared_ptr<Personality> RutokenMicronPersonality(const Bytes &atr) {
    return std::make_shared<Rutoken>(atr, RutokenDialect::Ecp, nullptr, true);
}

void SetUpRutoken(Card &card, RutokenDialect dialect) {
    File &app = card.AddFolder(card.MasterFile(), kAppFolder);
    card.AddFolder(app, 0x1004);
    // The file-system applet's root, where the S dialect names it and where the others do.
    if (dialect == RutokenDialect::S) {
        card.AddFolder(card.AddFolder(card.AddFolder(card.MasterFile(), 0x0000), 0x0000), 0x0002);
    } else {
        card.AddFolder(app, 0x1003);
    }
    File &pkcs = card.AddFolder(app, 0x1001);
    card.AddFolder(pkcs, 0x8001);
    File &crypto = card.AddFolder(app, kAppFolder);
    for (const CryptoDir &dir : kCryptoDirs) {
        card.AddFolder(crypto, dir.folder);
        if (dir.tag != 0) {
            card.SetData(
                static_cast<uint16_t>(0x0100 | dir.tag),
                {0x10, 0x00, 0x10, 0x00, static_cast<uint8_t>(dir.folder >> 8), static_cast<uint8_t>(dir.folder)});
        }
    }
    const auto text = [](const char *value) { return Bytes(value, value + std::strlen(value)); };
    card.AddPin(kAdmin, text(kRutokenAdminPin), 10);
    card.AddPin(kUser, text(kRutokenUserPin), 10);
    // Version 20 (byte 4), the authentication policy (byte 6: both may change the user PIN, still the default).
    card.SetData(0x0189, {0x01, 0x02, 0x03, 0x04, 20, 0x06, 0x03, 0x08, 0x09, 0x0A, 0x0B, 0x0C});
    card.SetData(0x018C, {0x02, 0x00, 0x00, 0x00, 0x10});
    // 64 KiB free, in the dialect's byte order.
    card.SetData(0x018A, dialect == RutokenDialect::S ? Bytes{0x00, 0x00, 0x01, 0x00} : Bytes{0x00, 0x01, 0x00, 0x00});
    card.SetData(0x0181, {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08});
    // PIN policies: tries, minimum length, bit 7 of the third byte the UTF-8 flag.
    card.SetData(0x0101, {0x62, 0x05, 0x85, 0x03, 0x0A, 0x08, 0x00});
    card.SetData(0x0102, {0x62, 0x05, 0x85, 0x03, 0x0A, 0x06, 0x80});
    card.ClearLog();
}

}  // namespace cardsim
