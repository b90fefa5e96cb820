// The Gemalto and NXP functional carrier applet of the simulator.
#include "cardsim/gem_fkc_card.h"

#include <string.h>

#include <algorithm>
#include <iterator>
#include <map>

#include "cardsim/card_crypto.h"

namespace cardsim {
namespace {

const Bytes kGemaltoApplet = {'K', 'o', 'r', 'v', 'l', 'F', 'K', 'C', 0x01};
const Bytes kNxpApplet = {0xA0, 0x00, 0x00, 0x00, 0x03, 0x01};
constexpr char kKeyFile[] = "header.key";
constexpr uint8_t kOffsetByte = 0x04;
constexpr size_t kMacLength = 32, kSaltLength = 16, kSelectionLength = 38;
constexpr uint16_t kNoKey = 0x6A83;
constexpr uint16_t kNotPlayed = 0x6A70;
constexpr uint8_t kGetResponse = 0xC0;

Bytes TwoBytes(size_t n) { return {static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)}; }

// A name the host sends with its zero byte.
bool TakeName(const Bytes &data, std::string &name) {
    if (data.size() < 2 || data.back() != 0) return false;
    name.assign(data.begin(), data.end() - 1);
    return name.find('\0') == std::string::npos;
}

class GemFkc : public Personality {
public:
    GemFkc(const GemFkcSetup &setup, std::shared_ptr<FkcApplet> applet, std::shared_ptr<GemFkcState> state)
        : setup_(setup),
          applet_(applet ? std::move(applet) : std::make_shared<FkcApplet>()),
          state_(state ? std::move(state) : std::make_shared<GemFkcState>()) {
        std::copy(std::begin(setup.user.counters), std::end(setup.user.counters), std::begin(applet_->counters));
        for (auto [role, given] : {std::pair{kFkcUserRole, &setup_.user}, std::pair{kFkcSecondRole, &setup_.second}}) {
            Role &r = roles_[role];
            r.setup = *given;
            crypto::SespakePasswordPoint(given->sespakeSet, given->password, given->salt, given->ind, r.qpw);
            // The card keeps the password's point only.
            r.setup.password.assign(r.setup.password.size(), '\0');
        }
        setup_.user.password.assign(setup_.user.password.size(), '\0');
        setup_.second.password.assign(setup_.second.password.size(), '\0');
    }
    ~GemFkc() override {
        EndExchange();
        EndSignature();
        for (auto &[role, r] : roles_) crypto::Wipe(r.qpw);
    }
    GemFkc(const GemFkc &) = delete;
    GemFkc &operator=(const GemFkc &) = delete;

    Bytes Atr() const override { return setup_.atr; }
    void PowerCycled() override {
        Deselect();
        crypto::Wipe(applet_->sessionKeys);
        applet_->sessionEnded = true;
    }

    std::optional<Answer> Proprietary(Card &, const Command &c) override {
        if (c.ins == kGetResponse) return std::nullopt;
        if (c.cla != 0x00) return Reply(kClaNotSupported);
        if (c.ins == 0xA4 && c.p1 == 0x04) return SelectApplet(c);
        if (!selected_) return Reply(kInsNotSupported);
        switch (c.ins) {
        case 0xCA:
            return GetData(c);
        case 0x80:
            return c.p2 == 0x01 && (c.p1 == 0x40 || c.p1 == 0x60)   ? FirstStep(c)
                   : c.p2 == 0x00 && (c.p1 == 0x50 || c.p1 == 0x70) ? SecondStep(c)
                                                                    : Reply(kWrongP1P2);
        case 0x22:
            Logout();
            return Answer{};
        case 0xA4:
            return c.p1 == 0x00   ? NextFolder(c)
                   : c.p1 == 0x01 ? SelectFolder(c)
                   : c.p1 == 0x02 ? SelectFile()
                                  : Reply(kWrongP1P2);
        case 0xB0:
            return Read(c);
        default:
            break;
        }
        // What follows needs the channel the exchange opened.
        if (state_->present == 0) return Reply(kSecurityNotSatisfied);
        switch (c.ins) {
        case 0x24:
            return c.p1 == 0x01 && (c.p2 == 0x05 || c.p2 == 0x24) ? SetPassword(c) : Reply(kWrongP1P2);
        case 0xE0:
            return CreateFolder(c);
        case 0xDA:
            return SetDefault(c);
        case 0xE4:
            return Delete(c);
        case 0xD0:
            return Write(c);
        case 0x0A:
            return ChangeSize(c);
        case 0x46:
            return Generate(c);
        case 0x2A:
            if (c.p1 == 0x80) return Agree(c);
            if (c.p1 == 0x9E && c.p2 == 0x9C) return SignFirst(c);
            if (c.p1 == 0x9E && c.p2 == 0x9D) return SignSecond(c);
            return Reply(kWrongP1P2);
        default:
            return Reply(kNotPlayed);
        }
    }

private:
    using Folder = std::map<std::string, Bytes>;
    struct Role {
        GemFkcRole setup;
        Bytes qpw;
    };

    uint8_t Offset() const { return setup_.nxp ? 0 : 1; }
    Role &RoleOf(uint8_t p1) { return roles_[(p1 & 0x20) != 0 ? kFkcSecondRole : kFkcUserRole]; }
    uint8_t RoleId(const Role &r) const { return &r == &roles_.at(kFkcUserRole) ? kFkcUserRole : kFkcSecondRole; }
    uint32_t *Counters(Role &r) { return RoleId(r) == kFkcUserRole ? applet_->counters : r.setup.counters; }

    void Logout() {
        state_->present = 0;
        EndExchange();
        EndSignature();
    }
    void Deselect() {
        Logout();
        selected_ = false;
        folder_.clear();
        listed_ = 0;
    }
    Folder *CurrentFolder() {
        const auto found = applet_->folders.find(folder_);
        return folder_.empty() || found == applet_->folders.end() ? nullptr : &found->second;
    }
    Bytes *KeyFile() {
        Folder *folder = CurrentFolder();
        if (folder == nullptr) return nullptr;
        const auto found = folder->find(kKeyFile);
        return found == folder->end() ? nullptr : &found->second;
    }
    std::map<uint8_t, FkcKey> &Keys() { return applet_->keys[folder_]; }

    Answer SelectApplet(const Command &c) {
        if (c.data != (setup_.nxp ? kNxpApplet : kGemaltoApplet)) return Reply(kFileNotFound);
        // A selection of the applet already selected keeps its session; a power cycle ends it.
        selected_ = true;
        Bytes answer;
        for (uint8_t role : {kFkcUserRole, kFkcSecondRole}) {
            const GemFkcRole &r = roles_[role].setup;
            answer.push_back(r.sespakeSet);
            answer.push_back(r.ind);
            answer.insert(answer.end(), r.salt.begin(), r.salt.end());
        }
        answer.resize(kSelectionLength);
        return Answer{answer};
    }

    Answer GetData(const Command &c) {
        if (c.p1 == 0x9F && c.p2 == 0x00) return Answer{setup_.unique};
        if (c.p1 != 0x01) return Reply(kWrongP1P2);
        switch (c.p2) {
        case 0x05: {
            const uint8_t flags = static_cast<uint8_t>(((state_->issued & kFkcUserRole) != 0 ? 0x01 : 0x00) |
                                                       ((state_->issued & kFkcSecondRole) != 0 ? 0x02 : 0x00));
            return Answer{{0x00, flags}};
        }
        case 0x80:
        case 0x40: {
            const uint32_t *counters = Counters(RoleOf(c.p2 == 0x40 ? 0x60 : 0x40));
            Bytes answer;
            for (int i = 0; i < 3; ++i)
                for (int shift = 24; shift >= 0; shift -= 8)
                    answer.push_back(static_cast<uint8_t>(counters[i] >> shift));
            return Answer{answer};
        }
        case 0xA0:
            if (applet_->defaultFolder.empty()) return Reply(kDataNotFound);
            return Answer{Bytes(applet_->defaultFolder.begin(), applet_->defaultFolder.end())};
        default:
            return Reply(kDataNotFound);
        }
    }

    // Step 1: the exchange's value and u1 (X, Y of the set's length); the answer is u2 behind the offset byte.
    Answer FirstStep(const Command &c) {
        EndExchange();
        Role &r = RoleOf(c.p1);
        if (Counters(r)[0] == 0) return Reply(kRetriesLeft);
        const size_t length = c.data.size() >= 4 ? (c.data.size() - 4) / 2 : 0;
        if ((length != 32 && length != 64) || c.data.size() != 4 + 2 * length) return Reply(kWrongLength);
        uint8_t u1[128] = {}, u2[128] = {};
        std::copy_n(c.data.begin() + 4, length, u1);
        std::copy_n(c.data.begin() + 4 + static_cast<long>(length), length, u1 + 64);
        crypto::SespakeStep made;
        if (crypto::SespakeFirstStep(r.setup.sespakeSet, false, u1, r.qpw, {}, false, made, u2) != crypto::Outcome::Ok)
            return Reply(kWrongData);
        ++state_->firstSteps;
        exchange_ = std::move(made);
        exchangeValue_.assign(c.data.begin(), c.data.begin() + 4);
        exchangeRole_ = RoleId(r);
        Bytes answer(Offset(), kOffsetByte);
        answer.insert(answer.end(), u2, u2 + length);
        answer.insert(answer.end(), u2 + 64, u2 + 64 + length);
        return Answer{answer};
    }

    // Step 2: the value again and the host's MAC; the card's MAC, and the role's channel from the next command.
    Answer SecondStep(const Command &c) {
        Role &r = RoleOf(c.p1);
        const bool pending = !exchange_.key.empty() && exchangeRole_ == RoleId(r) && c.data.size() == 4 + kMacLength &&
                             std::equal(exchangeValue_.begin(), exchangeValue_.end(), c.data.begin());
        if (!pending) {
            EndExchange();
            return Reply(kConditionsNotSatisfied);
        }
        const GemFkcRole &s = r.setup;
        const Bytes expected =
            crypto::SespakeMac(s.sespakeSet, 0x01, s.ind, s.salt, exchange_.key, exchange_.u1, exchange_.u2);
        uint32_t *counters = Counters(r);
        if (expected.size() != kMacLength || !std::equal(expected.begin(), expected.end(), c.data.begin() + 4)) {
            EndExchange();
            if (counters[0] > 0) --counters[0];
            return Reply(static_cast<uint16_t>(kRetriesLeft | std::min<uint32_t>(counters[0], 0x0F)));
        }
        Bytes mac = crypto::SespakeMac(s.sespakeSet, 0x02, s.ind, s.salt, exchange_.key, exchange_.u1, exchange_.u2);
        applet_->sessionKeys = crypto::SecureMessagingKeys(exchange_.key);
        applet_->sessionEnded = false;
        counters[0] = (RoleId(r) == kFkcUserRole ? setup_.user : setup_.second).counters[0];
        state_->present = RoleId(r);
        EndExchange();
        return Answer{mac};
    }

    void EndExchange() {
        crypto::Wipe(exchange_.key);
        exchange_ = {};
        exchangeValue_.clear();
        exchangeRole_ = 0;
    }

    // A new password point for the role: [set] [point index] [salt] [X] [Y], as the host computed it.
    Answer SetPassword(const Command &c) {
        Role &r = RoleOf(c.p2 == 0x24 ? 0x60 : 0x40);
        const size_t head = 2 + kSaltLength;
        const size_t length = c.data.size() > head ? (c.data.size() - head) / 2 : 0;
        if ((length != 32 && length != 64) || c.data.size() != head + 2 * length) return Reply(kWrongLength);
        uint8_t point[128] = {};
        std::copy_n(c.data.begin() + head, length, point);
        std::copy_n(c.data.begin() + static_cast<long>(head + length), length, point + 64);
        Bytes taken;
        if (crypto::SespakeTakePoint(c.data[0], false, point, taken) != crypto::Outcome::Ok) return Reply(kWrongData);
        crypto::Wipe(r.qpw);
        r.qpw = std::move(taken);
        r.setup.sespakeSet = c.data[0];
        r.setup.ind = c.data[1];
        r.setup.salt.assign(c.data.begin() + 2, c.data.begin() + static_cast<long>(head));
        state_->issued &= static_cast<uint8_t>(~RoleId(r));
        return Answer{};
    }

    Answer NextFolder(const Command &c) {
        listed_ = c.p2 == 0x00 ? 0 : listed_ + 1;
        if (listed_ >= applet_->folders.size()) return Reply(kFileNotFound);
        const std::string &name = std::next(applet_->folders.begin(), static_cast<long>(listed_))->first;
        return Answer{Bytes(name.begin(), name.end())};
    }

    Answer SelectFolder(const Command &c) {
        std::string name;
        if (!TakeName(c.data, name)) return Reply(kWrongData);
        if (applet_->folders.count(name) == 0) return Reply(kFileNotFound);
        folder_ = name;
        return Answer{};
    }

    Answer CreateFolder(const Command &c) {
        std::string name;
        if (!TakeName(c.data, name)) return Reply(kWrongData);
        if (!applet_->folders.emplace(name, Folder{}).second) return Reply(kFileExists);
        return Answer{};
    }

    Answer SetDefault(const Command &c) {
        std::string name;
        if (c.p1 != 0x01 || c.p2 != 0xA0 || !TakeName(c.data, name)) return Reply(kWrongData);
        applet_->defaultFolder = name;
        return Answer{};
    }

    // The folder's one file comes into being on its first selection.
    Answer SelectFile() {
        Folder *folder = CurrentFolder();
        if (folder == nullptr) return Reply(kNoCurrentEf);
        return Answer{TwoBytes((*folder)[kKeyFile].size())};
    }

    static size_t At(const Command &c) { return static_cast<size_t>(c.p1) << 8 | c.p2; }

    Answer Read(const Command &c) {
        const Bytes *file = KeyFile();
        if (file == nullptr) return Reply(kNoCurrentEf);
        const size_t at = At(c);
        if (at > file->size()) return Reply(kOffsetBeyondEnd);
        const size_t n = std::min(c.le <= 0 ? size_t{256} : static_cast<size_t>(c.le), file->size() - at);
        return Answer{Bytes(file->begin() + static_cast<long>(at), file->begin() + static_cast<long>(at + n))};
    }

    Answer Write(const Command &c) {
        Bytes *file = KeyFile();
        if (file == nullptr) return Reply(kNoCurrentEf);
        const size_t at = At(c);
        if (at > file->size()) return Reply(kOffsetBeyondEnd);
        if (at + c.data.size() > file->size()) file->resize(at + c.data.size());
        std::copy(c.data.begin(), c.data.end(), file->begin() + static_cast<long>(at));
        return Answer{TwoBytes(c.data.size())};
    }

    Answer ChangeSize(const Command &c) {
        Bytes *file = KeyFile();
        if (file == nullptr) return Reply(kNoCurrentEf);
        if (c.data.size() != 2) return Reply(kWrongLength);
        file->resize(static_cast<size_t>(c.data[0]) << 8 | c.data[1]);
        return Answer{};
    }

    // P1 00 the current folder with its file and keys, P1 01 its file.
    Answer Delete(const Command &c) {
        Folder *folder = CurrentFolder();
        if (folder == nullptr) return Reply(kNoCurrentEf);
        if (c.p1 == 0x01) {
            if (folder->erase(kKeyFile) == 0) return Reply(kFileNotFound);
            return Answer{};
        }
        applet_->folders.erase(folder_);
        applet_->keys.erase(folder_);
        if (applet_->defaultFolder == folder_) applet_->defaultFolder.clear();
        folder_.clear();
        return Answer{};
    }

    // P1 names the curve, P2 the slot; the key-generation data is the host's and not needed to make the pair.
    Answer Generate(const Command &c) {
        const FkcCurve curve = FkcCurveOf(c.p1, false);
        if (curve.type == 0 || curve.type == 4) return Reply(kWrongP1P2);
        FkcKey key;
        key.type = curve.type;
        key.oid = curve.oid;
        key.curveId = c.p1;
        if (!crypto::GenerateKey(key.type, key.oid, key.secret, key.point)) return Reply(kConditionsNotSatisfied);
        Bytes answer(Offset(), kOffsetByte);
        answer.insert(answer.end(), key.point.begin(), key.point.end());
        answer.push_back(c.p2);
        Keys()[c.p2] = key;
        return Answer{answer};
    }

    const FkcKey *KeyAt(uint8_t slot) {
        const auto found = Keys().find(slot);
        return found == Keys().end() ? nullptr : &found->second;
    }

    Answer Agree(const Command &c) {
        const Bytes &d = c.data;
        const FkcKey *key = KeyAt(c.p2);
        if (key == nullptr) return Reply(kNoKey);
        const size_t length = key->point.size() / 2;
        if (d.empty() || d.size() < 1u + d[0] + 2 * length) return Reply(kWrongLength);
        const size_t at = 1u + d[0];
        const Bytes ukm(d.begin() + 1, d.begin() + static_cast<long>(at));
        Bytes agreed(32);
        if (!crypto::Agree(key->type, key->oid, key->secret, d.data() + at, d.data() + at + length, ukm, agreed.data()))
            return Reply(kWrongData);
        return Answer{agreed};
    }

    // [slot] [transaction, 4 bytes] [value]
    const FkcKey *SignedBy(const Command &c, Bytes &value) {
        if (c.data.size() < 5) return nullptr;
        const FkcKey *key = KeyAt(c.data[0]);
        if (key == nullptr) return nullptr;
        value.assign(c.data.begin() + 5, c.data.end());
        return key;
    }

    Answer SignFirst(const Command &c) {
        EndSignature();
        Bytes hash;
        const FkcKey *key = SignedBy(c, hash);
        if (key == nullptr) return Reply(kNoKey);
        if (hash.size() != key->point.size() / 2) return Reply(kWrongLength);
        Bytes r, s, t3;
        if (!crypto::SignStepOne(key->type, key->oid, key->secret, hash, r, s, t3, nonces_))
            return Reply(kConditionsNotSatisfied);
        signing_.assign(c.data.begin(), c.data.begin() + 5);
        signingType_ = key->type;
        signingOid_ = key->oid;
        r.insert(r.end(), s.begin(), s.end());
        r.insert(r.end(), t3.begin(), t3.end());
        return Answer{r};
    }

    // Only the transaction that step one began, once.
    Answer SignSecond(const Command &c) {
        Bytes h;
        if (signing_.empty() || SignedBy(c, h) == nullptr ||
            !std::equal(signing_.begin(), signing_.end(), c.data.begin())) {
            EndSignature();
            return Reply(kConditionsNotSatisfied);
        }
        Bytes t2;
        const bool done = crypto::SignStepTwo(signingType_, signingOid_, h, nonces_, false, t2);
        EndSignature();
        return done ? Answer{t2} : Reply(kWrongLength);
    }

    void EndSignature() {
        crypto::Wipe(nonces_.k);
        crypto::Wipe(nonces_.kPrime);
        signing_.clear();
    }

    GemFkcSetup setup_;
    std::shared_ptr<FkcApplet> applet_;
    std::shared_ptr<GemFkcState> state_;
    std::map<uint8_t, Role> roles_;
    bool selected_ = false;
    std::string folder_;
    size_t listed_ = 0;
    crypto::SespakeStep exchange_;
    Bytes exchangeValue_;
    uint8_t exchangeRole_ = 0;
    crypto::Nonces nonces_;
    Bytes signing_;  // the slot and transaction of a signature's first step
    uint32_t signingType_ = 0;
    std::string signingOid_;
};

}  // namespace

std::shared_ptr<Personality> GemFkcPersonality(const GemFkcSetup &setup, std::shared_ptr<FkcApplet> applet,
                                               std::shared_ptr<GemFkcState> state) {
    return std::make_shared<GemFkc>(setup, std::move(applet), std::move(state));
}

std::unique_ptr<Card> MakeGemFkcCard(const GemFkcSetup &setup, std::shared_ptr<FkcApplet> applet,
                                     std::shared_ptr<GemFkcState> state) {
    auto card = std::make_unique<Card>(GemFkcPersonality(setup, std::move(applet), std::move(state)));
    card->PowerOn();
    return card;
}

}  // namespace cardsim
