// The SmartPark functional carrier applet of the simulator.
#include "cardsim/smartpark_card.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <string>

#include "cardsim/card_crypto.h"

namespace cardsim {
namespace {

const std::string kApplet = "SMARTPARK_FKC";
constexpr uint8_t kFolderHigh = 0xF3;
constexpr uint16_t kHeaderFile = 0xF20B, kDefFile = 0xF103, kKeyLoadFile = 0xF203;
constexpr size_t kMacLength = 32, kSaltLength = 16, kGenerationData = 32;
constexpr uint16_t kFreeId = kDataNotFound;  // a folder id nothing uses
constexpr uint16_t kNoKey = 0x6A83;

class SmartPark : public Personality {
public:
    SmartPark(const SmartParkSetup &setup, std::shared_ptr<FkcApplet> applet)
        : setup_(setup), applet_(applet ? std::move(applet) : std::make_shared<FkcApplet>()) {
        std::copy(std::begin(setup.counters), std::end(setup.counters), std::begin(applet_->counters));
        const std::string *passwords[] = {&setup.userPassword, &setup.secondPassword};
        for (int i = 0; i < 2; ++i) {
            Role &r = roles_[i];
            r.set = setup.sespakeSet;
            r.ind = static_cast<uint8_t>(i + 1);
            r.salt.assign(kSaltLength, static_cast<uint8_t>(0x51 + i));
            r.salt[0] = static_cast<uint8_t>(i);
            r.owned = true;  // the owner set both passwords
            crypto::SespakePasswordPoint(r.set, *passwords[i], r.salt, r.ind, r.qpw);
            std::copy(std::begin(setup.counters), std::end(setup.counters), std::begin(r.counters));
        }
        setup_.userPassword.assign(setup_.userPassword.size(), '\0');
        setup_.secondPassword.assign(setup_.secondPassword.size(), '\0');
    }
    ~SmartPark() override {
        EndExchange();
        EndLoad();
        for (Role &r : roles_) crypto::Wipe(r.qpw);
    }
    SmartPark(const SmartPark &) = delete;
    SmartPark &operator=(const SmartPark &) = delete;

    Bytes Atr() const override { return setup_.atr; }
    void PowerCycled() override {
        Deselect();
        crypto::Wipe(applet_->sessionKeys);
        applet_->sessionEnded = true;
    }

    std::optional<Answer> Proprietary(Card &, const Command &c) override {
        if (c.ins == 0xC0) return std::nullopt;
        if (c.cla == 0x00 && c.ins == 0xA4 && c.p1 == 0x04) return SelectApplet(c);
        if (!selected_) return Reply(kInsNotSupported);
        if (c.cla == 0x00) {
            switch (c.ins) {
            case 0xA4:
                return SelectFile(c);
            case 0xB0:
                return Read(c);
            case 0xD6:
                return present_ != 0 ? Write(c) : Reply(kSecurityNotSatisfied);
            default:
                return Reply(kInsNotSupported);
            }
        }
        if (c.cla != 0x80) return Reply(kClaNotSupported);
        switch (c.ins) {
        case 0xB2:
            return Record(c);
        case 0x80:
            return CountersOf(c);
        case 0xB0:
            return Flags();
        case 0xFE:
            return Answer{{0x53, 0x50, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05}};
        case 0xA4:
            return SelectFolder(c);
        case 0x84:
            return c.p1 == 0x01 ? FirstStep(c) : SecondStep(c);
        case 0x88:
            Logout();
            return Answer{};
        default:
            break;
        }
        if (present_ == 0) return Reply(kSecurityNotSatisfied);
        switch (c.ins) {
        case 0x86:
            return SetPassword(c);
        case 0xDA:
            return CreateFolder(c);
        case 0x8A:
            return RemoveFolder();
        case 0x46:
            return c.p1 == 0x01 ? LoadedPoint(c) : Generate(c);
        case 0x8E:
            return LoadKey(c);
        case 0x2A:
            return Sign(c);
        case 0x82:
            return Agree(c);
        default:
            return Reply(kInsNotSupported);
        }
    }

private:
    struct Role {
        uint8_t set = 0, ind = 0;
        Bytes salt, qpw;
        bool owned = false;
        uint32_t counters[3] = {};
    };

    Role *RoleOf(uint8_t p2) { return p2 == 0x01 ? &roles_[0] : p2 == 0x02 ? &roles_[1] : nullptr; }
    void Logout() {
        present_ = 0;
        EndExchange();
    }
    void Deselect() {
        Logout();
        selected_ = false;
        folder_ = -1;
        file_ = 0;
    }
    const std::string *Folder() const { return folder_ < 0 ? nullptr : &slots_[static_cast<size_t>(folder_)]; }
    Bytes *File() {
        const std::string *folder = Folder();
        if (folder == nullptr || file_ == 0) return nullptr;
        return &applet_->folders[*folder][file_ == kHeaderFile ? "header.key" : "def.key"];
    }
    std::map<uint8_t, FkcKey> &Keys() { return applet_->keys[Folder() != nullptr ? *Folder() : ""]; }

    Answer SelectApplet(const Command &c) {
        if (std::string(c.data.begin(), c.data.end()) != kApplet) return Reply(kFileNotFound);
        selected_ = true;
        return Answer{};
    }

    // The applet's flags: bit 0 of the first byte, a SESPAKE applet.
    static Answer Flags() {
        Bytes flags(13, 0);
        flags[0] = 0x01;
        return Answer{flags};
    }

    Answer Record(const Command &c) {
        const Role *r = RoleOf(c.p2);
        if (r == nullptr) return Reply(kFileNotFound);
        Bytes answer = {r->set, r->ind};
        answer.insert(answer.end(), r->salt.begin(), r->salt.end());
        answer.push_back(r->owned ? 0x01 : 0x00);
        answer.push_back('1');
        return Answer{answer};
    }

    Answer CountersOf(const Command &c) {
        const Role *r = RoleOf(c.p2);
        if (r == nullptr || c.p1 != 0x02) return Reply(kWrongP1P2);
        Bytes answer = {static_cast<uint8_t>(r->counters[2])};
        for (const uint32_t value : {r->counters[1], r->counters[0]})
            for (int shift = 24; shift >= 0; shift -= 8) answer.push_back(static_cast<uint8_t>(value >> shift));
        return Answer{answer};
    }

    Answer SelectFolder(const Command &c) {
        if (c.data.size() != 2 || c.data[0] != kFolderHigh || c.data[1] >= slots_.size()) return Reply(kFileNotFound);
        const std::string &name = slots_[c.data[1]];
        if (name.empty()) return Reply(kFreeId);
        folder_ = c.data[1];
        file_ = 0;
        return Answer{Bytes(name.begin(), name.end())};
    }

    Answer SelectFile(const Command &c) {
        if (Folder() == nullptr || c.data.size() != 2) return Reply(kFileNotFound);
        const uint16_t id = static_cast<uint16_t>(c.data[0] << 8 | c.data[1]);
        // The key-loading file takes the first share; its FCP says so (82 starting 11) and gives no size.
        if (id == kKeyLoadFile) {
            EndLoad();
            loadSelected_ = true;
            return Answer{{0x62, 0x03, 0x82, 0x01, 0x11}};
        }
        if (id != kHeaderFile && id != kDefFile) return Reply(kFileNotFound);
        file_ = id;
        const size_t length = Content(*File());
        return Answer{{0x62, 0x07, 0x82, 0x01, 0x01, 0x80, 0x02, static_cast<uint8_t>(length >> 8),
                       static_cast<uint8_t>(length)}};
    }
    // The content's length, as the file's first two bytes keep it.
    static size_t Content(const Bytes &file) {
        return file.size() < 2 ? 0 : static_cast<size_t>(file[0] << 8 | file[1]);
    }

    Answer Read(const Command &c) {
        Bytes *file = File();
        if (file == nullptr) return Reply(kNoCurrentEf);
        const size_t at = static_cast<size_t>(c.p1) << 8 | c.p2;
        if (at > file->size()) return Reply(kOffsetBeyondEnd);
        const size_t n = std::min(c.le <= 0 ? size_t{256} : static_cast<size_t>(c.le), file->size() - at);
        return Answer{Bytes(file->begin() + static_cast<long>(at), file->begin() + static_cast<long>(at + n))};
    }

    Answer Write(const Command &c) {
        Bytes *file = File();
        if (file == nullptr) return Reply(kNoCurrentEf);
        const size_t at = static_cast<size_t>(c.p1) << 8 | c.p2;
        if (at + c.data.size() > file->size()) file->resize(at + c.data.size());
        std::copy(c.data.begin(), c.data.end(), file->begin() + static_cast<long>(at));
        // A new length keeps only what it covers.
        if (at == 0 && c.data.size() == 2) file->resize(2 + Content(*file));
        return Answer{};
    }

    Answer FirstStep(const Command &c) {
        EndExchange();
        Role *r = RoleOf(c.p2);
        if (r == nullptr) return Reply(kWrongP1P2);
        if (r->counters[0] == 0) return Reply(kPinBlocked);
        const size_t length = c.data.size() >= 4 ? (c.data.size() - 4) / 2 : 0;
        if (length != 32 || c.data.size() != 4 + 2 * length) return Reply(kWrongLength);
        uint8_t u1[128] = {}, u2[128] = {};
        std::copy_n(c.data.begin() + 4, length, u1);
        std::copy_n(c.data.begin() + 4 + static_cast<long>(length), length, u1 + 64);
        crypto::SespakeStep made;
        if (crypto::SespakeFirstStep(r->set, false, u1, r->qpw, {}, false, made, u2) != crypto::Outcome::Ok)
            return Reply(kWrongData);
        exchange_ = std::move(made);
        exchangeValue_.assign(c.data.begin(), c.data.begin() + 4);
        exchangeRole_ = c.p2;
        Bytes answer(u2, u2 + length);
        answer.insert(answer.end(), u2 + 64, u2 + 64 + length);
        return Answer{answer};
    }

    Answer SecondStep(const Command &c) {
        Role *r = RoleOf(c.p2);
        const bool pending = r != nullptr && !exchange_.key.empty() && exchangeRole_ == c.p2 &&
                             c.data.size() == 4 + kMacLength &&
                             std::equal(exchangeValue_.begin(), exchangeValue_.end(), c.data.begin());
        if (!pending) {
            EndExchange();
            return Reply(kConditionsNotSatisfied);
        }
        const Bytes expected =
            crypto::SespakeMac(r->set, 0x01, r->ind, r->salt, exchange_.key, exchange_.u1, exchange_.u2);
        if (expected.size() != kMacLength || !std::equal(expected.begin(), expected.end(), c.data.begin() + 4)) {
            EndExchange();
            if (r->counters[0] > 0) --r->counters[0];
            return Reply(r->counters[0] == 0
                             ? uint16_t{kPinBlocked}
                             : static_cast<uint16_t>(kRetriesLeft | std::min<uint32_t>(r->counters[0], 0x0F)));
        }
        Bytes mac = crypto::SespakeMac(r->set, 0x02, r->ind, r->salt, exchange_.key, exchange_.u1, exchange_.u2);
        applet_->sessionKeys = crypto::SecureMessagingKeys(exchange_.key);
        applet_->sessionEnded = false;
        r->counters[0] = setup_.counters[0];
        present_ = c.p2;
        EndExchange();
        return Answer{mac};
    }

    void EndExchange() {
        crypto::Wipe(exchange_.key);
        exchange_ = {};
        exchangeValue_.clear();
        exchangeRole_ = 0;
    }

    Answer SetPassword(const Command &c) {
        Role *r = RoleOf(c.p2);
        const size_t head = 2 + kSaltLength;
        if (r == nullptr || c.data.size() != head + 64) return Reply(kWrongLength);
        uint8_t point[128] = {};
        std::copy_n(c.data.begin() + head, 32, point);
        std::copy_n(c.data.begin() + static_cast<long>(head + 32), 32, point + 64);
        Bytes taken;
        if (crypto::SespakeTakePoint(c.data[0], false, point, taken) != crypto::Outcome::Ok) return Reply(kWrongData);
        crypto::Wipe(r->qpw);
        r->qpw = std::move(taken);
        r->set = c.data[0];
        r->ind = c.data[1];
        r->salt.assign(c.data.begin() + 2, c.data.begin() + static_cast<long>(head));
        r->owned = true;
        return Answer{};
    }

    Answer CreateFolder(const Command &c) {
        const std::string name(c.data.begin(), c.data.end());
        if (name.empty() || std::find(slots_.begin(), slots_.end(), name) != slots_.end()) return Reply(kFileExists);
        const auto free = std::find(slots_.begin(), slots_.end(), std::string());
        if (free == slots_.end()) return Reply(kNotEnoughSpace);
        // The new folder is the current one.
        *free = name;
        folder_ = free - slots_.begin();
        file_ = 0;
        applet_->folders[name];
        return Answer{};
    }

    Answer RemoveFolder() {
        const std::string *folder = Folder();
        if (folder == nullptr) return Reply(kNoCurrentEf);
        applet_->folders.erase(*folder);
        applet_->keys.erase(*folder);
        slots_[static_cast<size_t>(folder_)].clear();
        folder_ = -1;
        file_ = 0;
        return Answer{};
    }

    Answer Generate(const Command &c) {
        const FkcCurve curve = FkcCurveOf(c.p2, false);
        if (c.p1 != 0x00 || curve.type == 0 || curve.type > 2) return Reply(kWrongP1P2);
        if (c.data.size() != 4 + kGenerationData || c.data[0] != 0xA6) return Reply(kWrongData);
        FkcKey key;
        key.type = curve.type;
        key.oid = curve.oid;
        key.curveId = c.p2;
        if (!crypto::GenerateKey(key.type, key.oid, key.secret, key.point)) return Reply(kConditionsNotSatisfied);
        std::map<uint8_t, FkcKey> &keys = Keys();
        const uint8_t slot = static_cast<uint8_t>(keys.size());
        Bytes answer = key.point;
        answer.push_back(slot);
        keys[slot] = key;
        return Answer{answer};
    }

    // A key loaded in two steps (80 8E 01, then 02, with the key-loading file selected before the first): each
    // carries a share of the private key, least significant byte first; the key is the first share less the
    // second, word by word (32 bits, no borrow), as the host masks it. Step 2 answers the key's slot.
    Answer LoadKey(const Command &c) {
        const FkcCurve curve = FkcCurveOf(c.p2, false);
        if (curve.type == 0 || curve.type > 2 || (c.p1 != 0x01 && c.p1 != 0x02)) return Reply(kWrongP1P2);
        const size_t n = crypto::KeyLength(curve.type);
        if (c.data.size() != n || n % 4 != 0) {
            EndLoad();
            return Reply(kWrongLength);
        }
        if (c.p1 == 0x01) {
            const bool ready = loadSelected_;
            EndLoad();
            if (!ready) return Reply(kConditionsNotSatisfied);
            loadShare_ = c.data;
            loadCurve_ = c.p2;
            return Answer{};
        }
        if (loadShare_.size() != n || loadCurve_ != c.p2) {
            EndLoad();
            return Reply(kConditionsNotSatisfied);
        }
        FkcKey key;
        key.type = curve.type;
        key.oid = curve.oid;
        key.curveId = c.p2;
        key.secret.resize(n);
        for (size_t at = 0; at < n; at += 4) {
            uint32_t a = 0, b = 0;
            for (size_t i = 4; i-- > 0;) {
                a = a << 8 | loadShare_[at + i];
                b = b << 8 | c.data[at + i];
            }
            const uint32_t value = a - b;
            for (size_t i = 0; i < 4; ++i) key.secret[n - 1 - at - i] = static_cast<uint8_t>(value >> (8 * i));
        }
        EndLoad();
        if (!crypto::PointOf(key.type, key.oid, key.secret, key.point)) return Reply(kWrongData);
        std::map<uint8_t, FkcKey> &keys = Keys();
        const uint8_t slot = static_cast<uint8_t>(keys.size());
        keys[slot] = key;
        loaded_ = slot;
        return Answer{{slot}};
    }
    // 80 46 01: the public key of the key loaded last.
    Answer LoadedPoint(const Command &c) {
        const FkcKey *key = loaded_ < 0 ? nullptr : KeyAt(static_cast<uint8_t>(loaded_));
        if (key == nullptr || key->curveId != c.p2 || !c.data.empty()) return Reply(kConditionsNotSatisfied);
        return Answer{key->point};
    }
    void EndLoad() {
        crypto::Wipe(loadShare_);
        loadSelected_ = false;
    }

    const FkcKey *KeyAt(uint8_t slot) {
        const auto found = Keys().find(slot);
        return found == Keys().end() ? nullptr : &found->second;
    }

    Answer Sign(const Command &c) {
        const FkcKey *key = KeyAt(c.p1);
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

    // The command carries no lengths: the UKM's 8 bytes, the peer's X and Y of the key's length, then the host's
    // 32-byte mask. The carrier reports masked agreement, so the secret never leaves the card bare: the answer is
    // the secret plus the mask, word by word (32 bits in host order, no carry), as the host unmasks it.
    Answer Agree(const Command &c) {
        constexpr size_t kUkm = 8, kAgreed = 32;
        const FkcKey *key = KeyAt(c.p1);
        if (key == nullptr) return Reply(kNoKey);
        const size_t length = key->point.size() / 2;
        if (c.data.size() != kUkm + 2 * length + kAgreed) return Reply(kWrongLength);
        const Bytes ukm = Reversed(Bytes(c.data.begin(), c.data.begin() + kUkm));
        Bytes agreed(kAgreed);
        if (!crypto::Agree(key->type, key->oid, key->secret, c.data.data() + kUkm, c.data.data() + kUkm + length, ukm,
                           agreed.data()))
            return Reply(kWrongData);
        const uint8_t *mask = c.data.data() + kUkm + 2 * length;
        for (size_t at = 0; at < kAgreed; at += 4) {
            uint32_t a = 0, b = 0;
            for (size_t i = 4; i-- > 0;) {
                a = a << 8 | agreed[at + i];
                b = b << 8 | mask[at + i];
            }
            a += b;
            for (size_t i = 0; i < 4; ++i, a >>= 8) agreed[at + i] = static_cast<uint8_t>(a);
        }
        return Answer{agreed};
    }

    SmartParkSetup setup_;
    std::shared_ptr<FkcApplet> applet_;
    std::array<Role, 2> roles_;
    std::array<std::string, 16> slots_;  // the folders' names by id F300 + index; empty: free
    bool selected_ = false;
    uint8_t present_ = 0;  // the role (record number) whose exchange succeeded
    long folder_ = -1;
    Bytes loadShare_;
    uint8_t loadCurve_ = 0;
    bool loadSelected_ = false;
    long loaded_ = -1;  // the slot of the key loaded last
    uint16_t file_ = 0;
    crypto::SespakeStep exchange_;
    Bytes exchangeValue_;
    uint8_t exchangeRole_ = 0;
};

}  // namespace

std::unique_ptr<Card> MakeSmartParkCard(const SmartParkSetup &setup, std::shared_ptr<FkcApplet> applet) {
    auto card = std::make_unique<Card>(std::make_shared<SmartPark>(setup, std::move(applet)));
    card->PowerOn();
    return card;
}

}  // namespace cardsim
