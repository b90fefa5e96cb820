// The Rutoken tokens' functional key carrier mode of the simulator.
#include "cardsim/rutoken_fkc_card.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <optional>
#include <string>

#include "cardsim/card_crypto.h"

namespace cardsim {
namespace {

constexpr uint16_t kSecondBlock = 0xF001, kUserBlock = 0xF002;
// The token's commands by first parameter byte and instruction (class 0x80).
enum Instruction : uint16_t {
    kInfo = 0x0121,
    kBlockData = 0x0224,
    kSespakeStep = 0x0324,
    kLogout = 0x0624,
    kEnumerateFolders = 0x0122,
    kSelectFolder = 0x0522,
    kSizePlain = 0x0526,
    kReadPlain = 0x0126,
    kSetPassword = 0x0024,
    kOpenFolder = 0x0222,
    kSizeSealed = 0x0426,
    kReadSealed = 0x0026,
    kCreateFolder = 0x0022,
    kRemoveFolder = 0x0322,
    kWrite = 0x0226,
    kResize = 0x0326,
    kGenerate = 0x0323,
    kPublicKey = 0x0423,
    kSign = 0x0025,
    kAgree = 0x0525,
};
constexpr size_t kMacLength = 32, kSaltLength = 16, kMask = 32;
constexpr uint16_t kWrongPassword = 0x6996, kNoKey = 0x6A83;

// A number of the token is big-endian where the host keeps its own least significant byte first: each coordinate
// of a point turns over on its own.
Bytes TurnedCoordinates(const uint8_t *data, size_t length) {
    Bytes turned(data, data + 2 * length);
    std::reverse(turned.begin(), turned.begin() + static_cast<long>(length));
    std::reverse(turned.begin() + static_cast<long>(length), turned.end());
    return turned;
}

// The command's elements: one-byte tags and lengths.
std::optional<Bytes> Element(const Bytes &data, uint8_t tag) {
    for (size_t at = 0; at + 2 <= data.size();) {
        const size_t length = data[at + 1];
        if (at + 2 + length > data.size()) break;
        if (data[at] == tag)
            return Bytes(data.begin() + static_cast<long>(at + 2), data.begin() + static_cast<long>(at + 2 + length));
        at += 2 + length;
    }
    return std::nullopt;
}
Bytes BigEndian(uint32_t value) {
    return {static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 8),
            static_cast<uint8_t>(value)};
}

const char *FileName(uint8_t id) {
    switch (id) {
    case 0x00:
        return "cert.key";
    case 0x02:
        return "header.key";
    case 0x03:
        return "def.key";
    default:
        return nullptr;
    }
}

class RutokenFkc : public Personality {
public:
    RutokenFkc(const RutokenFkcSetup &setup, std::shared_ptr<FkcApplet> applet)
        : setup_(setup), applet_(applet ? std::move(applet) : std::make_shared<FkcApplet>()) {
        std::copy(std::begin(setup.counters), std::end(setup.counters), std::begin(applet_->counters));
        const std::string *passwords[] = {&setup.userPassword, &setup.secondPassword};
        for (int i = 0; i < 2; ++i) {
            Block &b = blocks_[i];
            b.id = i == 0 ? kUserBlock : kSecondBlock;
            b.set = setup.sespakeSet;
            b.ind = 1;
            if (i == 0) {
                b.salt = setup.userSalt;
            } else {
                b.salt.assign(kSaltLength, 0x5A);
            }
            crypto::SespakePasswordPoint(b.set, *passwords[i], b.salt, b.ind, b.qpw);
            std::copy(std::begin(setup.counters), std::end(setup.counters), std::begin(b.counters));
        }
        setup_.userPassword.assign(setup_.userPassword.size(), '\0');
        setup_.secondPassword.assign(setup_.secondPassword.size(), '\0');
    }
    ~RutokenFkc() override {
        EndExchange();
        for (Block &b : blocks_) crypto::Wipe(b.qpw);
    }
    RutokenFkc(const RutokenFkc &) = delete;
    RutokenFkc &operator=(const RutokenFkc &) = delete;

    Bytes Atr() const override { return setup_.atr; }
    void PowerCycled() override {
        Logout();
        folder_.clear();
        enumerated_ = 0;
        crypto::Wipe(applet_->sessionKeys);
        applet_->sessionEnded = true;
    }

    std::optional<Answer> Proprietary(Card &, const Command &c) override {
        if (c.ins == 0xC0) return std::nullopt;
        if (c.cla == 0x00 && c.ins == 0xCA && c.p1 == 0x01 && c.p2 == 0x8C)
            return Answer{{0x00, 0x00, 0x00, 0x00, 0x20}};
        if (c.cla != 0x80) return Reply(kClaNotSupported);
        const uint16_t command = static_cast<uint16_t>(c.p1 << 8 | c.ins);
        switch (command) {
        case kInfo:
            return Info();
        case kBlockData:
            return BlockData(c);
        case kSespakeStep:
            return c.p2 == 0x00 ? FirstStep(c) : SecondStep(c);
        case kLogout:
            Logout();
            return Answer{};
        case kEnumerateFolders:
            return Enumerate(c);
        case kSelectFolder:
            if (c.p2 == 0x01) return present_ == kUserBlock ? Answer{} : Reply(kSecurityNotSatisfied);
            return OpenFolder(c);
        case kSizePlain:
            return Size(c);
        case kReadPlain:
            return Read(c);
        default:
            break;
        }
        // The rest takes the channel: sealed, after an exchange.
        if (present_ == 0 || !applet_->sealed) return Reply(kSecurityNotSatisfied);
        switch (command) {
        case kSetPassword:
            return SetPassword(c);
        case kOpenFolder:
            return OpenFolder(c);
        case kSizeSealed:
            return Size(c);
        case kReadSealed:
            return Read(c);
        default:
            break;
        }
        if (present_ != kUserBlock) return Reply(kSecurityNotSatisfied);
        switch (command) {
        case kCreateFolder:
            return CreateFolder(c);
        case kRemoveFolder:
            return RemoveFolder();
        case kWrite:
            return Write(c);
        case kResize:
            return Resize(c);
        case kGenerate:
            return Generate(c);
        case kPublicKey:
            return PublicKey(c);
        case kSign:
            return Sign(c);
        case kAgree:
            return Agree(c);
        default:
            return Reply(kInsNotSupported);
        }
    }

private:
    struct Block {
        uint16_t id = 0;
        uint8_t set = 0, ind = 0;
        Bytes salt, qpw;
        bool owned = true;  // the owner set both passwords
        uint32_t counters[3] = {};
    };

    Block *BlockOf(const std::optional<Bytes> &id) {
        if (!id || id->size() != 2) return nullptr;
        const uint16_t value = static_cast<uint16_t>((*id)[0] << 8 | (*id)[1]);
        for (Block &b : blocks_)
            if (b.id == value) return &b;
        return nullptr;
    }
    void Logout() {
        present_ = 0;
        EndExchange();
    }

    Answer Info() const {
        Bytes out;
        for (const uint8_t tag : {0x41, 0x42, 0x43, 0x44, 0x45, 0x46}) PutTlv(out, tag, {0x01});
        const uint8_t pinBits = static_cast<uint8_t>((blocks_[1].owned ? 0x01 : 0) | (blocks_[0].owned ? 0x02 : 0));
        PutTlv(out, 0x4A, {pinBits, 0x02});  // the token makes keys; it takes none
        PutTlv(out, 0x4C, Bytes(std::begin(setup_.serial), std::end(setup_.serial)));
        PutTlv(out, 0x4D, {0x01});
        PutTlv(out, 0x4E, {0x01});
        PutTlv(out, 0x73, {0x01});
        PutTlv(out, 0x75, {0x01});
        PutTlv(out, 0x76, {static_cast<uint8_t>(kUserBlock >> 8), static_cast<uint8_t>(kUserBlock)});
        out.push_back(0x00);
        out.push_back(0x00);
        return Answer{out};
    }

    Answer BlockData(const Command &c) {
        const Block *b = BlockOf(Element(c.data, 0x70));
        if (b == nullptr) return Reply(kFileNotFound);
        Bytes out;
        PutTlv(out, 0x70, {static_cast<uint8_t>(b->id >> 8), static_cast<uint8_t>(b->id)});
        PutTlv(out, 0x8A, {0x01});
        PutTlv(out, 0x53, {b->set});
        PutTlv(out, 0x64, {b->ind});
        PutTlv(out, 0x65, b->salt);
        PutTlv(out, 0x52, {0x01});
        PutTlv(out, 0x41, BigEndian(b->counters[0]));
        PutTlv(out, 0x44, BigEndian(b->counters[1]));
        PutTlv(out, 0x45, {static_cast<uint8_t>(b->counters[2])});
        return Answer{out};
    }

    Answer FirstStep(const Command &c) {
        EndExchange();
        Block *b = BlockOf(Element(c.data, 0x70));
        const std::optional<Bytes> value = Element(c.data, 0x67), u1 = Element(c.data, 0x66);
        if (b == nullptr) return Reply(kFileNotFound);
        if (b->counters[0] == 0) return Reply(kPinBlocked);
        if (!value || value->size() != 4 || !u1 || u1->size() != 64) return Reply(kWrongLength);
        const Bytes turned = TurnedCoordinates(u1->data(), 32);
        uint8_t in[128] = {}, out[128] = {};
        std::copy_n(turned.begin(), 32, in);
        std::copy_n(turned.begin() + 32, 32, in + 64);
        crypto::SespakeStep made;
        if (crypto::SespakeFirstStep(b->set, false, in, b->qpw, {}, false, made, out) != crypto::Outcome::Ok)
            return Reply(kWrongData);
        exchange_ = std::move(made);
        exchangeValue_ = *value;
        exchangeBlock_ = b->id;
        Bytes u2(out, out + 32);
        u2.insert(u2.end(), out + 64, out + 96);
        Bytes answer;
        PutTlv(answer, 0x68, TurnedCoordinates(u2.data(), 32));
        return Answer{answer};
    }

    Answer SecondStep(const Command &c) {
        Block *b = BlockOf(Element(c.data, 0x70));
        const std::optional<Bytes> value = Element(c.data, 0x67), mac = Element(c.data, 0x69);
        const bool pending = b != nullptr && !exchange_.key.empty() && exchangeBlock_ == b->id && value &&
                             *value == exchangeValue_ && mac && mac->size() == kMacLength;
        if (!pending) {
            EndExchange();
            return Reply(kConditionsNotSatisfied);
        }
        const Bytes expected =
            crypto::SespakeMac(b->set, 0x01, b->ind, b->salt, exchange_.key, exchange_.u1, exchange_.u2);
        if (expected != *mac) {
            EndExchange();
            if (b->counters[0] > 0) --b->counters[0];
            return Reply(b->counters[0] == 0 ? uint16_t{kPinBlocked} : kWrongPassword);
        }
        Bytes answer;
        PutTlv(answer, 0x69,
               crypto::SespakeMac(b->set, 0x02, b->ind, b->salt, exchange_.key, exchange_.u1, exchange_.u2));
        applet_->sessionKeys = crypto::SecureMessagingKeys(exchange_.key);
        applet_->sessionEnded = false;
        b->counters[0] = setup_.counters[0];
        present_ = b->id;
        EndExchange();
        return Answer{answer};
    }

    void EndExchange() {
        crypto::Wipe(exchange_.key);
        exchange_ = {};
        exchangeValue_.clear();
        exchangeBlock_ = 0;
    }

    Answer SetPassword(const Command &c) {
        Block *b = BlockOf(Element(c.data, 0x70));
        const std::optional<Bytes> set = Element(c.data, 0x53), ind = Element(c.data, 0x64),
                                   salt = Element(c.data, 0x65), point = Element(c.data, 0x63);
        if (b == nullptr || !set || set->size() != 1 || !ind || ind->size() != 1 || !salt ||
            salt->size() != kSaltLength || !point || point->size() != 64)
            return Reply(kWrongData);
        const Bytes turned = TurnedCoordinates(point->data(), 32);
        uint8_t in[128] = {};
        std::copy_n(turned.begin(), 32, in);
        std::copy_n(turned.begin() + 32, 32, in + 64);
        Bytes taken;
        if (crypto::SespakeTakePoint((*set)[0], false, in, taken) != crypto::Outcome::Ok) return Reply(kWrongData);
        crypto::Wipe(b->qpw);
        b->qpw = std::move(taken);
        b->set = (*set)[0];
        b->ind = (*ind)[0];
        b->salt = *salt;
        b->owned = true;
        return Answer{};
    }

    std::vector<std::string> Names() const {
        std::vector<std::string> names;
        for (const auto &entry : applet_->folders) names.push_back(entry.first);
        return names;
    }

    Answer Enumerate(const Command &c) {
        if (c.p2 == 0x00) enumerated_ = 0;
        const std::vector<std::string> names = Names();
        if (enumerated_ >= names.size()) return Reply(kFileNotFound);
        const std::string &name = names[enumerated_++];
        Bytes answer;
        PutTlv(answer, 0x51, Bytes(name.begin(), name.end()));
        return Answer{answer};
    }

    Answer OpenFolder(const Command &c) {
        const std::optional<Bytes> name = Element(c.data, 0x51);
        if (!name || applet_->folders.count(std::string(name->begin(), name->end())) == 0) return Reply(kFileNotFound);
        folder_.assign(name->begin(), name->end());
        Bytes answer;
        PutTlv(answer, 0x51, *name);
        PutTlv(answer, 0x8A, {0x01});
        PutTlv(answer, 0x70, {static_cast<uint8_t>(kUserBlock >> 8), static_cast<uint8_t>(kUserBlock)});
        return Answer{answer};
    }

    Answer CreateFolder(const Command &c) {
        const std::optional<Bytes> name = Element(c.data, 0x51);
        if (!name || name->empty()) return Reply(kWrongData);
        const std::string folder(name->begin(), name->end());
        if (applet_->folders.count(folder) != 0) return Reply(kFileExists);
        applet_->folders[folder];
        folder_ = folder;
        return Answer{};
    }

    Answer RemoveFolder() {
        if (folder_.empty()) return Reply(kNoCurrentEf);
        applet_->folders.erase(folder_);
        applet_->keys.erase(folder_);
        folder_.clear();
        return Answer{};
    }

    // A folder's files exist from its creation; one nothing was written to is empty and not listed.
    Bytes *File(uint8_t id, bool make) {
        const char *name = FileName(id);
        if (folder_.empty() || name == nullptr) return nullptr;
        std::map<std::string, Bytes> &files = applet_->folders[folder_];
        const auto found = files.find(name);
        if (found != files.end()) return &found->second;
        return make ? &files[name] : nullptr;
    }

    Answer Size(const Command &c) {
        if (folder_.empty() || FileName(c.p2) == nullptr) return Reply(kFileNotFound);
        const Bytes *file = File(c.p2, false);
        const size_t size = file == nullptr ? 0 : file->size();
        Bytes answer;
        PutTlv(answer, 0x80, {static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size)});
        return Answer{answer};
    }

    Answer Read(const Command &c) {
        if (folder_.empty() || FileName(c.p2) == nullptr) return Reply(kFileNotFound);
        if (c.data.size() != 2) return Reply(kWrongLength);
        static const Bytes kEmpty;
        const Bytes *file = File(c.p2, false);
        const Bytes &content = file == nullptr ? kEmpty : *file;
        const size_t at = static_cast<size_t>(c.data[0] << 8 | c.data[1]);
        if (at > content.size()) return Reply(kOffsetBeyondEnd);
        const size_t n = std::min(c.le <= 0 ? size_t{256} : static_cast<size_t>(c.le), content.size() - at);
        return Answer{Bytes(content.begin() + static_cast<long>(at), content.begin() + static_cast<long>(at + n))};
    }

    Answer Write(const Command &c) {
        Bytes *file = File(c.p2, true);
        if (file == nullptr) return Reply(kFileNotFound);
        if (c.data.size() < 2) return Reply(kWrongLength);
        const size_t at = static_cast<size_t>(c.data[0] << 8 | c.data[1]);
        const size_t n = c.data.size() - 2;
        if (at + n > file->size()) file->resize(at + n);
        std::copy(c.data.begin() + 2, c.data.end(), file->begin() + static_cast<long>(at));
        return Answer{};
    }

    Answer Resize(const Command &c) {
        Bytes *file = File(c.p2, true);
        if (file == nullptr) return Reply(kFileNotFound);
        if (c.data.size() != 2) return Reply(kWrongLength);
        file->resize(static_cast<size_t>(c.data[0] << 8 | c.data[1]));
        return Answer{};
    }

    std::map<uint8_t, FkcKey> &Keys() { return applet_->keys[folder_]; }
    const FkcKey *KeyAt(uint8_t slot) {
        const auto found = Keys().find(slot);
        return found == Keys().end() ? nullptr : &found->second;
    }

    Answer Generate(const Command &c) {
        const std::optional<Bytes> curveId = Element(c.data, 0x53);
        if (folder_.empty()) return Reply(kNoCurrentEf);
        if (!curveId || curveId->size() != 1) return Reply(kWrongData);
        const FkcCurve curve = FkcCurveOf((*curveId)[0], false);
        if (curve.type == 0 || curve.type == 4) return Reply(kWrongData);
        FkcKey key;
        key.type = curve.type;
        key.oid = curve.oid;
        key.curveId = (*curveId)[0];
        if (!crypto::GenerateKey(key.type, key.oid, key.secret, key.point)) return Reply(kConditionsNotSatisfied);
        Keys()[c.p2] = key;
        return Answer{};
    }

    Answer PublicKey(const Command &c) {
        const FkcKey *key = KeyAt(c.p2);
        if (key == nullptr) return Reply(kNoKey);
        Bytes answer = TurnedCoordinates(key->point.data(), key->point.size() / 2);
        answer.push_back(c.p2);
        return Answer{answer};
    }

    Answer Sign(const Command &c) {
        const FkcKey *key = KeyAt(c.p2);
        if (key == nullptr) return Reply(kNoKey);
        if (c.data.size() != key->point.size() / 2) return Reply(kWrongLength);
        Bytes r, s;
        if (!crypto::Sign(key->type, key->oid, key->secret, Reversed(c.data), r, s))
            return Reply(kConditionsNotSatisfied);
        Bytes answer = Reversed(r);
        const Bytes low = Reversed(s);
        answer.insert(answer.end(), low.begin(), low.end());
        return Answer{answer};
    }

    // The peer's point, the UKM (what is left) and the host's mask: the token reports masked agreement, so the
    // secret never leaves it bare; the answer is the secret plus the mask, word by word (32 bits in host order, no
    // carry), as the host unmasks it.
    Answer Agree(const Command &c) {
        constexpr size_t kAgreed = 32;
        const FkcKey *key = KeyAt(c.p2);
        if (key == nullptr) return Reply(kNoKey);
        const size_t length = key->point.size() / 2;
        if (c.data.size() <= 2 * length + kMask) return Reply(kWrongLength);
        const Bytes peer = TurnedCoordinates(c.data.data(), length);
        const Bytes ukm =
            Reversed(Bytes(c.data.begin() + static_cast<long>(2 * length), c.data.end() - static_cast<long>(kMask)));
        Bytes agreed(kAgreed);
        if (!crypto::Agree(key->type, key->oid, key->secret, peer.data(), peer.data() + length, ukm, agreed.data()))
            return Reply(kWrongData);
        crypto::MaskAgreed(agreed.data(), c.data.data() + c.data.size() - kMask);
        return Answer{agreed};
    }

    RutokenFkcSetup setup_;
    std::shared_ptr<FkcApplet> applet_;
    std::array<Block, 2> blocks_;  // the user's, then the second role's
    uint16_t present_ = 0;  // the block whose exchange succeeded
    std::string folder_;
    size_t enumerated_ = 0;
    crypto::SespakeStep exchange_;
    Bytes exchangeValue_;
    uint16_t exchangeBlock_ = 0;
};

}  // namespace

std::unique_ptr<Card> MakeRutokenFkcCard(const RutokenFkcSetup &setup, std::shared_ptr<FkcApplet> applet) {
    auto card = std::make_unique<Card>(std::make_shared<RutokenFkc>(setup, std::move(applet)));
    card->PowerOn();
    return card;
}

}  // namespace cardsim
