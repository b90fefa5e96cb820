// The FKC emulator card of the simulator.
#include "cardsim/fkc_card.h"

#include <string.h>

#include <algorithm>
#include <iterator>

#include "cardsim/card_crypto.h"

namespace cardsim {
namespace {

constexpr uint8_t kSelectTag = 0x86, kFileSizeTag = 0x81, kCreateTag = 0x85;
constexpr uint8_t kSespakeKind = 0x03;
constexpr uint8_t kNoParamSet = 0xFF;
constexpr uint8_t kCreateFolder = 0x01;
constexpr uint8_t kGetResponse = 0xC0;
constexpr size_t kKeyDescription = 26;
constexpr uint16_t kNoKey = 0x6A83;  // ISO's "record not found"
// What the emulator does not play: the family's "not supported" (6D00 and 6A88 ask the host to select the applet
// again, which would only repeat the command).
constexpr uint16_t kNotPlayed = 0x6A70;
// The family's request to log in with the user PIN and repeat the command: what the card answers to a command that
// needs the user while nobody is logged in, also after a power cycle ended the session the host logged in to.
constexpr uint16_t kLogInUser = 0x6702;

}  // namespace

FkcCurve FkcCurveOf(uint8_t id, bool gost2001) {
    const uint32_t gost256 = gost2001 ? 1 : 2;
    switch (id) {
    case 1:
        return {gost256, "1.2.643.2.2.35.2"};
    case 2:
        return {gost256, "1.2.643.2.2.35.1"};
    case 3:
        return {gost256, "1.2.643.2.2.35.3"};
    case 4:
        return {2, "1.2.643.7.1.2.1.1.1"};
    case 9:
        return {3, "1.2.643.7.1.2.1.2.1"};
    case 10:
        return {3, "1.2.643.7.1.2.1.2.2"};
    case 11:
        return {3, "1.2.643.7.1.2.1.2.3"};
    case 12:
        return {4, "1.2.840.10045.3.1.1"};
    case 13:
        return {4, "1.3.132.0.33"};
    case 14:
        return {4, "1.2.840.10045.3.1.7"};
    case 15:
        return {4, "1.3.132.0.34"};
    default:
        return {0, nullptr};
    }
}

namespace {

class FkcPersonality_ : public Personality {
public:
    FkcPersonality_(const FkcSetup &setup, std::shared_ptr<FkcApplet> applet)
        : setup_(setup), applet_(applet ? std::move(applet) : std::make_shared<FkcApplet>()) {
        applet_->triesLeft.emplace(kFkcUserRole, setup.tries);
        applet_->triesLeft.emplace(kFkcSecondRole, setup.tries);
        applet_->pins.emplace(kFkcUserRole, setup.userPin);
        applet_->pins.emplace(kFkcSecondRole, setup.secondPin);
        std::copy(std::begin(setup.counters), std::end(setup.counters), std::begin(applet_->counters));
        if (setup.kind == kSespakeKind)
            crypto::SespakePasswordPoint(setup.sespakeSet, setup.userPin, setup.salt, setup.ind, qpw_);
    }

    ~FkcPersonality_() override { EndHash(); }
    FkcPersonality_(const FkcPersonality_ &) = delete;
    FkcPersonality_ &operator=(const FkcPersonality_ &) = delete;

    Bytes Atr() const override { return setup_.atr; }
    void PowerCycled() override {
        Deselect();
        EndLoad();
        EndExchange();
        crypto::Wipe(applet_->sessionKeys);
        applet_->sessionEnded = true;
    }

    std::optional<Answer> Proprietary(Card &, const Command &c) override {
        if (c.ins == kGetResponse) return std::nullopt;  // the core hands out what a T=0 answer left waiting
        if (c.cla != 0x00) return Reply(kClaNotSupported);
        if (c.ins == 0xA4 && c.p1 == 0x04) return SelectApplet(c);
        if (!selected_) return Reply(kInsNotSupported);
        switch (c.ins) {
        case 0x20:
            return Verify(c);
        case 0x22:
            verified_ = 0;
            return Answer{};
        case 0x24:
            return c.p1 == 0x01 && c.p2 == 0x08   ? ChangePin(c)
                   : c.p1 == 0x01 && c.p2 == 0x18 ? RestorePin(c)
                   : c.p1 == 0x01 && c.p2 == 0x03 ? LoadKey(c, false)
                   : c.p1 == 0x01 && c.p2 == 0x83 ? LoadKey(c, true)
                                                  : Reply(kWrongP1P2);
        case 0x26:
            return ResetTries(c);
        case 0xA4:
            return c.p1 == 0x01   ? SelectFolder(c)
                   : c.p1 == 0x00 ? NextFolder(c)
                   : c.p1 == 0x02 ? SelectFile(c)
                                  : Reply(kWrongP1P2);
        case 0xE0:
            return Create(c);
        case 0xB0:
            return Read(c);
        case 0xD0:
            return Write(c);
        case 0xE4:
            return Delete(c);
        case 0x0A:
            return ChangeSize(c);
        case 0x46:
            return Generate(c);
        case 0xCA:
            return GetData(c);
        case 0xDA:
            return PutData(c);
        case 0x2A:
            if (c.p1 == 0x80 && c.p2 == 0x00) return Agree(c);
            if (c.p1 == 0x9E && (c.p2 == 0x9C || c.p2 == 0x9D)) return WeakSign(c);
            return c.p1 == 0x9E && c.p2 == 0x00 ? Sign(c) : Reply(kWrongP1P2);
        case 0xEA:
            return Hash(c);
        case 0x80:
            if (setup_.kind != kSespakeKind) return Reply(kNotPlayed);
            return c.p1 == 0x40 && c.p2 == 0x01   ? SespakeFirstStep(c)
                   : c.p1 == 0x50 && c.p2 == 0x00 ? SespakeSecondStep(c)
                                                  : Reply(kNotPlayed);
        default:
            return Reply(kNotPlayed);
        }
    }

private:
    using Folder = std::map<std::string, Bytes>;

    void EndHash() {
        if (hash_ != nullptr) crypto::HashFree(hash_);
        hash_ = nullptr;
    }
    void Deselect() {
        EndHash();
        selected_ = false;
        verified_ = 0;
        folder_.clear();
        file_.clear();
        listed_ = 0;
    }
    Folder *CurrentFolder() {
        const auto found = applet_->folders.find(folder_);
        return folder_.empty() || found == applet_->folders.end() ? nullptr : &found->second;
    }
    Bytes *CurrentFile() {
        Folder *folder = CurrentFolder();
        if (folder == nullptr || file_.empty()) return nullptr;
        const auto found = folder->find(file_);
        return found == folder->end() ? nullptr : &found->second;
    }
    // The keys of the current folder (of the applet itself before a folder is selected).
    std::map<uint8_t, FkcKey> &FolderKeys() { return applet_->keys[folder_]; }
    bool UserVerified() const { return (verified_ & kFkcUserRole) != 0; }

    Answer SelectApplet(const Command &c) {
        // Authentication type, functional flag, the unique value and its zero.
        if (c.data.size() < 3 || c.data.back() != 0) return Reply(kWrongData);
        if ((c.data[0] & 0x0F) != setup_.kind) return Reply(kFileNotFound);
        // The host selects the applet at every connection: a selection of the applet already selected keeps its
        // session (the PINs presented, the running hash); a power cycle ends it.
        selected_ = true;
        Bytes body = {0x17, 0x01, setup_.kind};
        if (setup_.kind == kSespakeKind) {
            // The user's parameter set, point index and salt; the second role has none.
            body.insert(body.end(), {0x20, 0x01, setup_.sespakeSet, 0x21, 0x01, setup_.ind, 0x23, 0x10});
            body.insert(body.end(), setup_.salt.begin(), setup_.salt.end());
            body.insert(body.end(), {0x30, 0x01, kNoParamSet});
        } else {
            for (uint8_t base : {0x20, 0x30, 0x40})
                body.insert(body.end(), {static_cast<uint8_t>(base | 0x02), 0x01, setup_.longestPin,
                                         static_cast<uint8_t>(base | 0x04), 0x01, setup_.shortestPin});
        }
        Bytes answer = {kSelectTag, static_cast<uint8_t>(body.size())};
        answer.insert(answer.end(), body.begin(), body.end());
        return Answer{answer};
    }

    Answer Verify(const Command &c) {
        if (c.data.empty()) return Reply(kWrongLength);
        const uint8_t role = c.data[0] & 0xF0;
        const auto tries = applet_->triesLeft.find(role);
        if (tries == applet_->triesLeft.end()) return Reply(kWrongData);
        if (tries->second == 0) return Reply(kRetriesLeft);
        if (std::string(c.data.begin() + 1, c.data.end()) != applet_->pins[role]) {
            --tries->second;
            verified_ &= static_cast<uint8_t>(~role);
            return Reply(static_cast<uint16_t>(kRetriesLeft | tries->second));
        }
        tries->second = setup_.tries;
        verified_ |= role;
        return Answer{};
    }

    // The role a PIN command names, or 0.
    uint8_t RoleOf(const Command &c) const {
        if (c.data.empty()) return 0;
        const uint8_t role = c.data[0] & 0xF0;
        return applet_->pins.count(role) != 0 ? role : 0;
    }

    Answer ChangePin(const Command &c) {
        const uint8_t role = RoleOf(c);
        if (role == 0) return Reply(kWrongData);
        if ((verified_ & (role | kFkcSecondRole)) == 0) return Reply(kSecurityNotSatisfied);
        const std::string pin(c.data.begin() + 1, c.data.end());
        if (pin.size() < setup_.shortestPin || pin.size() > setup_.longestPin) return Reply(kWrongLength);
        applet_->pins[role] = pin;
        applet_->triesLeft[role] = setup_.tries;
        return Answer{};
    }

    Answer ResetTries(const Command &c) {
        const uint8_t role = RoleOf(c);
        if (role == 0) return Reply(kWrongData);
        if ((verified_ & kFkcSecondRole) == 0) return Reply(kSecurityNotSatisfied);
        applet_->triesLeft[role] = setup_.tries;
        return Answer{};
    }

    Answer RestorePin(const Command &c) {
        if (RoleOf(c) != kFkcUserRole) return Reply(kWrongData);
        if ((verified_ & kFkcSecondRole) == 0) return Reply(kSecurityNotSatisfied);
        applet_->pins[kFkcUserRole] = setup_.userPin;
        applet_->triesLeft[kFkcUserRole] = setup_.tries;
        return Answer{};
    }

    static Answer Text(const std::string &text) { return Answer{Bytes(text.begin(), text.end())}; }
    // The host reads the carrier's words in its own (little-endian) order.
    static Answer Word(uint32_t word) {
        return Answer{{static_cast<uint8_t>(word), static_cast<uint8_t>(word >> 8), static_cast<uint8_t>(word >> 16),
                       static_cast<uint8_t>(word >> 24)}};
    }

    Answer GetData(const Command &c) {
        if (c.p1 != 0x01) return Reply(kWrongP1P2);
        switch (c.p2) {
        case 0xF0:
            return Text(setup_.unique);
        case 0x01:
            return Text(setup_.userPin);
        case 0xA0:
            return Text(applet_->defaultFolder);
        case 0xD0:
            return Describe(c);
        case 0x03:
            return Answer{setup_.fkcFlags};
        case 0x04:
            return Answer{{setup_.cryptFlags}};
        case 0x05:
            return Word(setup_.passwordFlags);
        case 0x06:
            return Word(setup_.universalFlags);
        case 0xB0:
            return Answer{{11, 1, 2, 3, 4, 9, 10, 11, 12, 13, 14, 15}};
        case 0xC0:
            if (c.data.size() != 4) return Reply(kWrongLength);
            return Word((c.data[0] & 0xF0) | setup_.kind);
        case 0x80: {
            if (setup_.kind != kSespakeKind) return Reply(kNotPlayed);
            Bytes counters;
            for (const uint32_t counter : applet_->counters)
                counters.insert(counters.end(),
                                {static_cast<uint8_t>(counter >> 24), static_cast<uint8_t>(counter >> 16),
                                 static_cast<uint8_t>(counter >> 8), static_cast<uint8_t>(counter)});
            return Answer{counters};
        }
        default:
            return Reply(kNotPlayed);
        }
    }

    // Request bytes: pair, then ALG_ID, curve id, OID's curve and variant, agreement, point, mark, each 0 or 1;
    // the elements follow in that order.
    Answer Describe(const Command &c) {
        if (c.data.size() != 7) return Reply(kWrongLength);
        // The host names the pair here (1 exchange, 2 signature), not the key's number.
        const auto found = std::find_if(FolderKeys().begin(), FolderKeys().end(),
                                        [&](const auto &held) { return held.second.kind == c.data[0]; });
        if (found == FolderKeys().end()) return Reply(kNoKey);
        const FkcKey &key = found->second;
        Bytes body;
        if (c.data[1] != 0)
            body.insert(body.end(), {0x20, 0x04, static_cast<uint8_t>(key.algId), static_cast<uint8_t>(key.algId >> 8),
                                     static_cast<uint8_t>(key.algId >> 16), static_cast<uint8_t>(key.algId >> 24)});
        if (c.data[2] != 0) body.insert(body.end(), {0x21, 0x01, key.curveId});
        if (c.data[3] != 0) body.insert(body.end(), {0x25, 0x01, key.curveId, 0x26, 0x01, key.exchangeSet});
        if (c.data[4] != 0) body.insert(body.end(), {0x27, 0x01, key.agreement});
        if (c.data[5] != 0) {
            const uint8_t length = static_cast<uint8_t>(key.point.size() / 2);
            body.insert(body.end(), {0x22, 0x01, length, 0x23, length});
            body.insert(body.end(), key.point.begin(), key.point.begin() + length);
            body.insert(body.end(), {0x24, length});
            body.insert(body.end(), key.point.begin() + length, key.point.end());
        }
        if (c.data[6] != 0) body.insert(body.end(), {0x28, 0x01, key.marked});
        if (body.size() > 0xFF) return Reply(kWrongLength);
        Bytes answer = {kSelectTag, static_cast<uint8_t>(body.size())};
        answer.insert(answer.end(), body.begin(), body.end());
        return Answer{answer};
    }

    Answer PutData(const Command &c) {
        if (c.p1 != 0x01 || c.p2 != 0xA0) return Reply(kWrongP1P2);
        if (!UserVerified()) return Reply(kLogInUser);
        applet_->defaultFolder.assign(c.data.begin(), c.data.end());
        return Answer{};
    }

    Answer SelectFolder(const Command &c) {
        const std::string name(c.data.begin(), c.data.end());
        if (applet_->folders.count(name) == 0) return Reply(kFileNotFound);
        folder_ = name;
        file_.clear();
        return Answer{};
    }

    // P2 00 names the first folder, 02 the next one.
    Answer NextFolder(const Command &c) {
        listed_ = c.p2 == 0x00 ? 0 : listed_ + 1;
        if (listed_ >= applet_->folders.size()) return Reply(kFileNotFound);
        const std::string &name = std::next(applet_->folders.begin(), static_cast<long>(listed_))->first;
        return Answer{Bytes(name.begin(), name.end())};
    }

    Answer Create(const Command &c) {
        if (c.data.size() < 4 || c.data[0] != kCreateTag || c.data[1] != c.data.size() - 2) return Reply(kWrongData);
        if (!UserVerified()) return Reply(kLogInUser);
        const std::string name(c.data.begin() + 3, c.data.end());
        if (c.data[2] == kCreateFolder) {
            if (!applet_->folders.emplace(name, Folder{}).second) return Reply(kFileExists);
            return Answer{};
        }
        Folder *folder = CurrentFolder();
        if (folder == nullptr) return Reply(kNoCurrentEf);
        if (!folder->emplace(name, Bytes{}).second) return Reply(kFileExists);
        return Answer{};
    }

    Answer SelectFile(const Command &c) {
        Folder *folder = CurrentFolder();
        if (folder == nullptr) return Reply(kNoCurrentEf);
        const auto found = folder->find(std::string(c.data.begin(), c.data.end()));
        if (found == folder->end()) return Reply(kFileNotFound);
        file_ = found->first;
        const size_t size = found->second.size();
        return Answer{{kFileSizeTag, 0x02, static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size)}};
    }

    static size_t Offset(const Command &c) { return static_cast<size_t>(c.p1) << 8 | c.p2; }

    Answer Read(const Command &c) {
        const Bytes *file = CurrentFile();
        if (file == nullptr) return Reply(kNoCurrentEf);
        const size_t at = Offset(c);
        if (at > file->size()) return Reply(kOffsetBeyondEnd);
        const size_t wanted = c.le <= 0 ? 256 : static_cast<size_t>(c.le);
        const size_t n = std::min(wanted, file->size() - at);
        return Answer{Bytes(file->begin() + static_cast<long>(at), file->begin() + static_cast<long>(at + n))};
    }

    Answer Write(const Command &c) {
        Bytes *file = CurrentFile();
        if (file == nullptr) return Reply(kNoCurrentEf);
        if (!UserVerified()) return Reply(kLogInUser);
        const size_t at = Offset(c);
        if (at > file->size()) return Reply(kOffsetBeyondEnd);
        if (at + c.data.size() > setup_.largestFile) return Reply(kNotEnoughSpace);
        if (at + c.data.size() > file->size()) file->resize(at + c.data.size());
        std::copy(c.data.begin(), c.data.end(), file->begin() + static_cast<long>(at));
        const size_t n = c.data.size();
        return Answer{{static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)}};
    }

    // The new size, big-endian in two bytes; a file grows with zero bytes.
    Answer ChangeSize(const Command &c) {
        Bytes *file = CurrentFile();
        if (file == nullptr) return Reply(kNoCurrentEf);
        if (c.data.size() != 2) return Reply(kWrongLength);
        if (!UserVerified()) return Reply(kLogInUser);
        const size_t size = static_cast<size_t>(c.data[0]) << 8 | c.data[1];
        if (size > setup_.largestFile) return Reply(kNotEnoughSpace);
        file->resize(size);
        return Answer{};
    }

    // The 26-byte description of GENERATE and LOAD KEY: 86 xx, then 20 01 kind, 21 01 curve id, 22 01
    // 2001-generation flag, 23 04 ALG_ID, 24 01, 25 01, 28 01. False for a malformed one or a curve the card does not
    // know.
    static bool TakeDescription(const uint8_t *d, FkcKey &key) {
        if (d[0] != 0x86 || d[2] != 0x20 || d[5] != 0x21 || d[8] != 0x22) return false;
        const FkcCurve curve = FkcCurveOf(d[7], d[10] != 0);
        if (curve.type == 0) return false;
        key.kind = d[4];
        key.type = curve.type;
        key.oid = curve.oid;
        key.curveId = d[7];
        key.algId = static_cast<uint32_t>(d[13] | d[14] << 8 | d[15] << 16 | d[16] << 24);
        key.exchangeSet = d[19];
        key.agreement = d[22];
        key.marked = d[25];
        return true;
    }

    // A key of a kind the folder holds replaces it under its number; another takes the next number.
    uint8_t PlaceKey(const FkcKey &key) {
        std::map<uint8_t, FkcKey> &keys = FolderKeys();
        uint8_t number = static_cast<uint8_t>(keys.size());
        for (const auto &[held, kept] : keys)
            if (kept.kind == key.kind) number = held;
        keys[number] = key;
        return number;
    }

    Answer Generate(const Command &c) {
        FkcKey key;
        if (c.data.size() != kKeyDescription || !TakeDescription(c.data.data(), key)) return Reply(kWrongData);
        if (!UserVerified()) return Reply(kLogInUser);
        if (!crypto::GenerateKey(key.type, key.oid, key.secret, key.point)) return Reply(kConditionsNotSatisfied);
        Bytes answer = key.point;
        answer.push_back(PlaceKey(key));
        return Answer{answer};
    }

    // LOAD KEY in two steps (00 24 01 03, then 83): 31 [n] [a share of the private key, least significant byte
    // first], the first step followed by the key's description. The key is the first share less the second, word by
    // word (32 bits, no borrow), as the host masks it; step 2 answers the key's number (4 bytes, host order).
    Answer LoadKey(const Command &c, bool second) {
        const Bytes &d = c.data;
        const size_t n = d.size() >= 2 ? d[1] : 0;
        if (d.size() != 2 + n + (second ? 0 : kKeyDescription) || d[0] != 0x31 || n == 0 || n % 4 != 0) {
            EndLoad();
            return Reply(kWrongData);
        }
        if (!UserVerified()) return Reply(kLogInUser);
        Bytes share(std::make_reverse_iterator(d.begin() + static_cast<long>(2 + n)),
                    std::make_reverse_iterator(d.begin() + 2));
        if (!second) {
            EndLoad();
            if (!TakeDescription(d.data() + 2 + n, loading_)) {
                crypto::Wipe(share);
                return Reply(kWrongData);
            }
            loadShare_ = std::move(share);
            return Answer{};
        }
        FkcKey key = loading_;
        const bool pending = loadShare_.size() == n;
        if (pending) {
            key.secret.resize(n);
            for (size_t at = 0; at < n; at += 4) {
                uint32_t a = 0, b = 0;
                for (size_t i = 0; i < 4; ++i) {
                    a = a << 8 | loadShare_[at + i];
                    b = b << 8 | share[at + i];
                }
                const uint32_t value = a - b;
                for (size_t i = 0; i < 4; ++i) key.secret[at + i] = static_cast<uint8_t>(value >> (24 - 8 * i));
            }
        }
        crypto::Wipe(share);
        EndLoad();
        if (!pending) return Reply(kConditionsNotSatisfied);
        if (n != crypto::KeyLength(key.type) || !crypto::PointOf(key.type, key.oid, key.secret, key.point))
            return Reply(kWrongData);
        return Word(PlaceKey(key));
    }

    void EndLoad() {
        crypto::Wipe(loadShare_);
        loading_ = FkcKey{};
    }

    Answer Sign(const Command &c) {
        if (c.data.size() < 3) return Reply(kWrongLength);
        if (!UserVerified()) return Reply(kLogInUser);
        const auto key = FolderKeys().find(c.data[1]);
        if (key == FolderKeys().end()) return Reply(kNoKey);
        const Bytes hash(c.data.begin() + 2, c.data.end());
        Bytes r, s;
        if (!crypto::Sign(key->second.type, key->second.oid, key->second.secret, hash, r, s))
            return Reply(kConditionsNotSatisfied);
        r.insert(r.end(), s.begin(), s.end());
        return Answer{r};
    }

    // The key index leads the data in the host's order, as the module places it.
    Answer WeakSign(const Command &c) {
        if (c.data.size() < 4) return Reply(kWrongLength);
        if (!UserVerified()) return Reply(kLogInUser);
        uint32_t index = 0;
        memcpy(&index, c.data.data(), sizeof index);
        if (index > 0xFF || FolderKeys().count(static_cast<uint8_t>(index)) == 0) return Reply(kNoKey);
        applet_->weakAsked[c.p2] = c.data;
        const auto scripted = applet_->weakAnswers.find(c.p2);
        return scripted == applet_->weakAnswers.end() ? Reply(kNotPlayed) : Answer{scripted->second};
    }

    Answer Agree(const Command &c) {
        const Bytes &d = c.data;
        if (d.size() < 3 || d.size() < 3u + d[2]) return Reply(kWrongLength);
        if (!UserVerified()) return Reply(kLogInUser);
        const auto key = FolderKeys().find(d[1]);
        if (key == FolderKeys().end()) return Reply(kNoKey);
        const size_t length = key->second.point.size() / 2, at = 3u + d[2];
        if (d.size() < at + 2 * length) return Reply(kWrongLength);
        const Bytes ukm(d.begin() + 3, d.begin() + static_cast<long>(at));
        Bytes agreed(32);
        if (!crypto::Agree(key->second.type, key->second.oid, key->second.secret, d.data() + at, d.data() + at + length,
                           ukm, agreed.data()))
            return Reply(kWrongData);
        return Answer{agreed};
    }

    Answer Hash(const Command &c) {
        switch (c.p1) {
        case 0x00: {
            if (c.data.size() != 4) return Reply(kWrongLength);
            EndHash();
            const uint32_t algId =
                static_cast<uint32_t>(c.data[0] | c.data[1] << 8 | c.data[2] << 16 | c.data[3] << 24);
            hash_ = crypto::HashStart(algId);
            return hash_ != nullptr ? Answer{} : Reply(kWrongData);
        }
        case 0x01: {
            if (hash_ == nullptr) return Reply(kConditionsNotSatisfied);
            if (c.data.size() < 3 || c.data.size() != 3u + c.data[0]) return Reply(kWrongLength);
            if (!crypto::HashUpdate(hash_, c.data.data() + 3, c.data[0])) return Reply(kConditionsNotSatisfied);
            return Answer{{0x00, c.data[0]}};
        }
        case 0x02: {
            if (hash_ == nullptr) return Reply(kConditionsNotSatisfied);
            uint8_t value[64];
            unsigned length = 0;
            const bool done = crypto::HashFinish(hash_, value, &length);
            EndHash();
            if (!done) return Reply(kConditionsNotSatisfied);
            Bytes answer = {static_cast<uint8_t>(length)};
            answer.insert(answer.end(), value, value + length);
            return Answer{answer};
        }
        default:
            return Reply(kWrongP1P2);
        }
    }

    // Step 1: the exchange's 4-byte value, then the host's u1 as X and Y of the set's length; the answer is u2 so.
    Answer SespakeFirstStep(const Command &c) {
        EndExchange();
        if (applet_->counters[0] == 0) return Reply(kRetriesLeft);
        const size_t length = c.data.size() >= 4 ? (c.data.size() - 4) / 2 : 0;
        if ((length != 32 && length != 64) || c.data.size() != 4 + 2 * length) return Reply(kWrongLength);
        uint8_t u1[128] = {}, u2[128] = {};
        std::copy_n(c.data.begin() + 4, length, u1);
        std::copy_n(c.data.begin() + 4 + static_cast<long>(length), length, u1 + 64);
        crypto::SespakeStep made;
        if (crypto::SespakeFirstStep(setup_.sespakeSet, false, u1, qpw_, {}, false, made, u2) != crypto::Outcome::Ok)
            return Reply(kWrongData);
        exchange_ = std::move(made);
        exchangeValue_.assign(c.data.begin(), c.data.begin() + 4);
        Bytes answer(u2, u2 + length);
        answer.insert(answer.end(), u2 + 64, u2 + 64 + length);
        return Answer{answer};
    }

    // Step 2: the value again and the host's MAC; the answer is the card's MAC, and secure messaging on keys from
    // K starts with the next command. A wrong MAC costs a try.
    Answer SespakeSecondStep(const Command &c) {
        const bool pending = !exchange_.key.empty() && c.data.size() == 4 + 32 &&
                             std::equal(exchangeValue_.begin(), exchangeValue_.end(), c.data.begin());
        if (!pending) {
            EndExchange();
            return Reply(kConditionsNotSatisfied);
        }
        const Bytes expected = crypto::SespakeMac(setup_.sespakeSet, 0x01, setup_.ind, setup_.salt, exchange_.key,
                                                  exchange_.u1, exchange_.u2);
        if (expected.size() != 32 || !std::equal(expected.begin(), expected.end(), c.data.begin() + 4)) {
            EndExchange();
            if (applet_->counters[0] > 0) --applet_->counters[0];
            return Reply(static_cast<uint16_t>(kRetriesLeft | std::min<uint32_t>(applet_->counters[0], 0x0F)));
        }
        Bytes mac = crypto::SespakeMac(setup_.sespakeSet, 0x02, setup_.ind, setup_.salt, exchange_.key, exchange_.u1,
                                       exchange_.u2);
        applet_->sessionKeys = crypto::SecureMessagingKeys(exchange_.key);
        applet_->counters[0] = setup_.counters[0];
        verified_ |= kFkcUserRole;
        EndExchange();
        return Answer{mac};
    }

    void EndExchange() {
        crypto::Wipe(exchange_.key);
        exchange_ = {};
        exchangeValue_.clear();
    }

    // P1 01 deletes the current file, P1 00 the current folder with its files and keys.
    Answer Delete(const Command &c) {
        Folder *folder = CurrentFolder();
        if (folder == nullptr) return Reply(kNoCurrentEf);
        if (!UserVerified()) return Reply(kLogInUser);
        if (c.p1 == 0x00) {
            applet_->folders.erase(folder_);
            applet_->keys.erase(folder_);
            folder_.clear();
        } else {
            if (CurrentFile() == nullptr) return Reply(kNoCurrentEf);
            folder->erase(file_);
        }
        file_.clear();
        return Answer{};
    }

    FkcSetup setup_;
    std::shared_ptr<FkcApplet> applet_;
    bool selected_ = false;
    uint8_t verified_ = 0;  // the roles whose PIN was presented since the selection
    std::string folder_, file_;
    size_t listed_ = 0;  // the folder the enumeration named last
    void *hash_ = nullptr;  // the running hash of HASH
    Bytes loadShare_;  // the first share of the key LOAD KEY takes
    FkcKey loading_;  // and its description
    Bytes qpw_;  // a SESPAKE applet's password point
    crypto::SespakeStep exchange_;  // the exchange that step 1 began
    Bytes exchangeValue_;
};

}  // namespace

FkcKey::~FkcKey() { crypto::Wipe(secret); }

std::shared_ptr<Personality> FkcPersonality(const FkcSetup &setup, std::shared_ptr<FkcApplet> applet) {
    return std::make_shared<FkcPersonality_>(setup, std::move(applet));
}

FkcSetup FkcSespakeSetup(const Bytes &atr) {
    FkcSetup setup;
    setup.atr = atr;
    setup.kind = kSespakeKind;
    setup.fkcFlags[2] = 0x01;  // secure messaging
    return setup;
}

std::unique_ptr<Card> MakeFkcCard(const FkcSetup &setup, std::shared_ptr<FkcApplet> applet) {
    auto card = std::make_unique<Card>(FkcPersonality(setup, std::move(applet)));
    card->PowerOn();
    return card;
}

}  // namespace cardsim
