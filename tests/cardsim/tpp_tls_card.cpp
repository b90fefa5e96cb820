// The simulated Token++ tls and VPN-Key-TLS on the ISO core (tpp_tls_card.h).
#include "cardsim/tpp_tls_card.h"

#include <algorithm>

#include "cardsim/card_crypto.h"
#include "cardsim/fkc_card.h"

namespace cardsim {
namespace {

constexpr size_t kTokenLength = 8;
constexpr uint8_t kApplets = 5;
constexpr uint16_t kFirstFolder = 0x1000;
constexpr uint16_t kButtonWait = 0x6402;
// A command without the session token of the login in force: the host is to log in and repeat it.
constexpr uint16_t kLoginAgain = 0x6702;
const Bytes kAppletStem = {'I', 'C', '_', 'K', 'v', '_', 'F', 'K', 'C', '_'};
const Bytes kTppApplet = {'I', 'C', '_', 'K', 'v', '_', 'F', 'K', 'C', '_', 'L', 'I', 'T', 'E'};
constexpr uint8_t kSespakeTries = 10;

struct Key {
    uint32_t type = 0;
    std::string oid;
    Bytes secret, point;
    ~Key() { crypto::Wipe(secret); }
};

// The key type and OID of a parameter set as the host numbers them (the carrier curve ids); GOST sets only.
bool CurveOf(uint8_t set, Key &key) {
    const FkcCurve curve = FkcCurveOf(set, false);
    if (curve.type == 0 || curve.type == 4) return false;
    key.type = curve.type;
    key.oid = curve.oid;
    return true;
}

class TppTls : public Personality {
public:
    TppTls(const TppTlsSetup &setup, std::shared_ptr<TppTlsState> state) : setup_(setup), state_(std::move(state)) {
        if (setup_.sespake) crypto::SespakePasswordPoint(setup_.sespakeSet, setup_.pin, setup_.salt, setup_.ind, qpw_);
    }
    ~TppTls() override {
        EndExchange();
        crypto::Wipe(qpw_);
    }
    Bytes Atr() const override { return setup_.atr; }
    void PowerCycled() override {
        if (present_ || !state_->sessionKeys.empty()) state_->sessionEnded = true;
        crypto::Wipe(state_->sessionKeys);
        present_ = false;
        EndExchange();
        state_->token.clear();
        holding_ = false;
        next_ = 0;
    }

    std::optional<Answer> Proprietary(Card &card, const Command &c) override {
        if (c.cla != 0x00) return std::nullopt;
        switch (c.ins) {
        case 0xCA:
            return c.p1 == 0x01 ? GetData(c) : std::nullopt;
        case 0xA4:
            return Select(card, c);
        case 0x20:
            return Verify(card, c);
        case 0x70:
            state_->token.clear();
            present_ = false;
            return Reply(kOk);
        case 0x80:
            if (!setup_.sespake) return Reply(kInsNotSupported);
            return c.p1 == 0x50 && c.p2 == 0x01   ? FirstStep(c)
                   : c.p1 == 0x50 && c.p2 == 0x00 ? SecondStep(c)
                                                  : Reply(kWrongP1P2);
        case 0xB0:
            return Read(card, c);
        default:
            break;
        }
        // Everything below changes the card or uses a key: the token first.
        if (c.ins == 0x2A && c.p1 == 0x9E && c.data.empty()) {
            // The bare header of a held signature ends the card's wait.
            if (holding_) ++state_->bareHeaders;
            holding_ = false;
            return Reply(kOk);
        }
        if (setup_.sespake) {
            if (!present_) return Reply(kLoginAgain);
        } else if (state_->token.empty() || c.data.size() < kTokenLength ||
                   !std::equal(state_->token.begin(), state_->token.end(), c.data.begin())) {
            return Reply(kLoginAgain);
        }
        const Bytes d(c.data.begin() + (setup_.sespake ? 0 : kTokenLength), c.data.end());
        if (c.ins == 0x24 && c.p1 == 0x01 && c.p2 == 0x10) {
            state_->clock = d;
            return Reply(kOk);
        }
        if (c.ins == 0xE0) return Create(card, d);
        if (c.ins == 0xD0) return Write(card, c, d, !setup_.sespake);
        if (c.ins == 0x0A) return Resize(card, d);
        if (c.ins == 0xE4) return Delete(card, c);
        if (c.ins == 0xDA) return Reply(kOk);
        if (c.ins == 0x46) return Generate(card, d);
        if (c.ins == 0x2A && c.p1 == 0x9E && c.p2 == 0x9A) return Sign(card, d);
        if (c.ins == 0x2A && c.p1 == 0x80 && c.p2 == 0x81) return Agree(card, d);
        return Reply(kInsNotSupported);
    }

private:
    std::optional<Answer> GetData(const Command &c) {
        switch (c.p2) {
        case 0x09:
            return Answer{{kApplets}, kOk};
        case 0x0A:
            return Answer{{static_cast<uint8_t>(setup_.button ? 1 : 0)}, kOk};
        case 0x0B:
            NotePoll();
            return Answer{{static_cast<uint8_t>(state_->buttonPressed ? 1 : 0)}, kOk};
        case 0x08:
            return Answer{{0x0F, 0x00, 0x00, 0x00}, kOk};
        case 0x03:  // makes keys, agrees, folders named by their containers; a Token++ talks in secure messaging
            return Answer{{static_cast<uint8_t>(setup_.sespake ? 0x2D : 0x25), 0x00, 0x00, 0x00}, kOk};
        case 0x00:
        case 0x80:  // the SESPAKE counters, big-endian
            return Answer{{0, 0, 0, counter_, 0, 0, 0, kSespakeTries, 0, 0, 0, 100}, kOk};
        case 0x05:
            return Answer{{0x22, 0x00, 0x00, 0x00}, kOk};
        case 0x07:
        case 0x87:
            return Reply(kOk);
        case 0xF0:
            return Answer{Bytes(setup_.unique.begin(), setup_.unique.end()), kOk};
        default:
            return Reply(kDataNotFound);
        }
    }

    // Each applet has folders of its own: a container is found on the applet that made it only.
    bool Visible(const File &child) const {
        const auto owner = owners_.find(child.id);
        return child.folder && owner != owners_.end() && owner->second == applet_;
    }
    File *Folder(Card &card, const Bytes &name) {
        for (const auto &child : card.MasterFile().children)
            if (Visible(*child) && child->name == name) return child.get();
        return nullptr;
    }

    Answer Select(Card &card, const Command &c) {
        if (c.p1 == 0x04 && setup_.sespake) {
            if (c.data != kTppApplet) return Reply(kFileNotFound);
            applet_ = 1;
            card.MakeCurrent(&card.MasterFile());
            Bytes answer{0x03, setup_.sespakeSet, setup_.ind, 0x10};
            answer.insert(answer.end(), setup_.salt.begin(), setup_.salt.end());
            return Answer{answer, kOk};
        }
        if (c.p1 == 0x04) {
            if (c.data.size() != kAppletStem.size() + 1 ||
                !std::equal(kAppletStem.begin(), kAppletStem.end(), c.data.begin()) || c.data.back() < 1 ||
                c.data.back() > kApplets)
                return Reply(kFileNotFound);
            applet_ = c.data.back();
            card.MakeCurrent(&card.MasterFile());
            return Answer{{0x02, 0x06, 0x08}, kOk};
        }
        if (c.p1 == 0x01) {
            File *folder = Folder(card, c.data);
            if (folder == nullptr) return Reply(kFileNotFound);
            card.MakeCurrent(folder);
            return Answer{c.data, kOk};
        }
        if (c.p1 == 0x00 && c.data.empty()) {
            next_ = (c.p2 & 0x02) != 0 ? next_ + 1 : 0;
            std::vector<File *> folders;
            for (const auto &child : card.MasterFile().children)
                if (Visible(*child)) folders.push_back(child.get());
            if (next_ >= folders.size()) return Reply(kFileNotFound);
            return Answer{folders[next_]->name, kOk};
        }
        if (c.p1 == 0x02 && c.data.size() == 2) {
            const uint16_t id = static_cast<uint16_t>(c.data[1] << 8 | c.data[0]);
            File *file = card.CurrentFolder()->Child(id);
            if (file == nullptr || file->folder) return Reply(kFileNotFound);
            card.MakeCurrent(file);
            const size_t size = file->data.size();
            return Answer{{static_cast<uint8_t>(size), static_cast<uint8_t>(size >> 8)}, kOk};
        }
        return Reply(kWrongP1P2);
    }

    Answer Verify(Card &card, const Command &c) {
        Pin *pin = card.FindPin(1);
        if (pin->tries == 0) return Reply(static_cast<uint16_t>(kRetriesLeft));
        if (!pin->Offer(c.data)) {
            state_->token.clear();
            return Reply(static_cast<uint16_t>(kRetriesLeft | pin->tries));
        }
        state_->token.assign(kTokenLength, 0);
        crypto::RandomBytes(state_->token.data(), kTokenLength);
        return Answer{state_->token, kOk};
    }

    static Answer Read(Card &card, const Command &c) {
        File *file = card.CurrentFile();
        if (file == nullptr) return Reply(kNoCurrentEf);
        const size_t offset = static_cast<size_t>(c.p1 << 8 | c.p2);
        if (offset > file->data.size()) return Reply(kOffsetBeyondEnd);
        const size_t wanted = c.le <= 0 ? 256 : static_cast<size_t>(c.le);
        const size_t given = std::min(wanted, file->data.size() - offset);
        return Answer{Bytes(file->data.begin() + static_cast<long>(offset),
                            file->data.begin() + static_cast<long>(offset + given)),
                      kOk};
    }

    Answer Create(Card &card, const Bytes &d) {
        if (d.size() >= 2 && d[0] == 0x01 && d.size() == 2u + d[1]) {
            const Bytes name(d.begin() + 2, d.end());
            if (Folder(card, name) != nullptr) return Reply(kFileExists);
            File &folder = card.AddFolder(card.MasterFile(), folderIds_++);
            folder.name = name;
            owners_[folder.id] = applet_;
            return Reply(kOk);
        }
        if (d.size() == 4 && d[0] == 0x00 && d[1] == 0x02) {
            const uint16_t id = static_cast<uint16_t>(d[3] << 8 | d[2]);
            File &folder = *card.CurrentFolder();
            if (folder.Child(id) != nullptr) return Reply(kFileExists);
            card.MakeCurrent(&card.AddFile(folder, id, {}));
            return Reply(kOk);
        }
        return Reply(kWrongData);
    }

    // The TLS models count their bytes in a byte of their own; a Token++ sends them alone.
    static Answer Write(Card &card, const Command &c, const Bytes &d, bool counted) {
        File *file = card.CurrentFile();
        if (file == nullptr) return Reply(kNoCurrentEf);
        if (counted && (d.empty() || d.size() != 1u + d[0])) return Reply(kWrongLength);
        const size_t offset = static_cast<size_t>(c.p1 << 8 | c.p2), n = counted ? d[0] : d.size();
        if (file->data.size() < offset + n) file->data.resize(offset + n);
        std::copy(d.end() - static_cast<long>(n), d.end(), file->data.begin() + static_cast<long>(offset));
        return Answer{{static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8)}, kOk};
    }

    static Answer Resize(Card &card, const Bytes &d) {
        File *file = card.CurrentFile();
        if (file == nullptr) return Reply(kNoCurrentEf);
        if (d.size() != 2) return Reply(kWrongLength);
        file->data.resize(static_cast<size_t>(d[1] << 8 | d[0]));
        return Reply(kOk);
    }

    Answer Delete(Card &card, const Command &c) {
        File *file = c.p1 == 0x01 ? card.CurrentFile() : card.CurrentFolder();
        if (file == nullptr || file == &card.MasterFile()) return Reply(kFileNotFound);
        if (file->folder) {
            keys_.erase(file->id);
            owners_.erase(file->id);
        }
        File *parent = file->parent;
        card.MakeCurrent(parent);
        auto &siblings = parent->children;
        siblings.erase(
            std::find_if(siblings.begin(), siblings.end(), [&](const auto &child) { return child.get() == file; }));
        return Reply(kOk);
    }

    std::map<uint8_t, Key> &FolderKeys(Card &card) { return keys_[card.CurrentFolder()->id]; }

    Answer Generate(Card &card, const Bytes &d) {
        if (d.size() != 2) return Reply(kWrongLength);
        Key key;
        if (!CurveOf(d[0], key)) return Reply(kWrongData);
        if (!crypto::GenerateKey(key.type, key.oid, key.secret, key.point)) return Reply(kConditionsNotSatisfied);
        std::map<uint8_t, Key> &keys = FolderKeys(card);
        const uint8_t number = static_cast<uint8_t>(keys.size());
        Bytes answer{number, static_cast<uint8_t>(key.point.size())};
        answer.insert(answer.end(), key.point.begin(), key.point.end());
        keys[number] = std::move(key);
        return Answer{answer, kOk};
    }

    Answer Sign(Card &card, const Bytes &d) {
        if (d.size() < 2 || d.size() != 2u + d[1]) return Reply(kWrongLength);
        auto found = FolderKeys(card).find(d[0]);
        if (found == FolderKeys(card).end()) return Reply(kDataNotFound);
        if (setup_.button && !holding_) {
            holding_ = true;
            ++state_->buttonWaits;
            return Reply(kButtonWait);
        }
        if (setup_.button && !pressedSeen_) return Reply(kButtonWait);
        holding_ = false;
        pressedSeen_ = false;
        Bytes r, s;
        const Bytes hash(d.begin() + 2, d.end());
        if (!crypto::Sign(found->second.type, found->second.oid, found->second.secret, hash, r, s))
            return Reply(kConditionsNotSatisfied);
        r.insert(r.end(), s.begin(), s.end());
        return Answer{r, kOk};
    }

    Answer Agree(Card &card, const Bytes &d) {
        size_t at = 0;
        if (d.size() < 2) return Reply(kWrongLength);
        auto found = FolderKeys(card).find(d[at++]);
        if (found == FolderKeys(card).end()) return Reply(kDataNotFound);
        const size_t u = d[at++];
        if (d.size() < at + u + 1) return Reply(kWrongLength);
        const Bytes ukm(d.begin() + static_cast<long>(at), d.begin() + static_cast<long>(at + u));
        at += u;
        const size_t length = d[at++] / 2;
        if (length != crypto::KeyLength(found->second.type) || d.size() < at + 2 * length) return Reply(kWrongLength);
        uint8_t out[32];
        if (!crypto::Agree(found->second.type, found->second.oid, found->second.secret, d.data() + at,
                           d.data() + at + length, ukm, out))
            return Reply(kWrongData);
        // The agreement value, when there is one, masks the key: each 32-bit word, low byte first, is added.
        at += 2 * length;
        if (d.size() > at && d[at] == sizeof out && d.size() == at + 1 + sizeof out)
            crypto::MaskAgreed(out, &d[at + 1]);
        return Answer{Bytes(out, out + sizeof out), kOk};
    }

    // Step 1: the exchange's 4-byte value, 2L, then the host's u1 as X and Y; the answer is u2 so.
    Answer FirstStep(const Command &c) {
        EndExchange();
        if (counter_ == 0) return Reply(static_cast<uint16_t>(kRetriesLeft));
        const size_t length = c.data.size() >= 5 ? c.data[4] / 2u : 0;
        if ((length != 32 && length != 64) || c.data.size() != 5 + 2 * length) return Reply(kWrongLength);
        uint8_t u1[128] = {}, u2[128] = {};
        std::copy_n(c.data.begin() + 5, length, u1);
        std::copy_n(c.data.begin() + 5 + static_cast<long>(length), length, u1 + 64);
        crypto::SespakeStep made;
        if (crypto::SespakeFirstStep(setup_.sespakeSet, false, u1, qpw_, {}, false, made, u2) != crypto::Outcome::Ok)
            return Reply(kWrongData);
        exchange_ = std::move(made);
        exchangeValue_.assign(c.data.begin(), c.data.begin() + 4);
        Bytes answer(u2, u2 + length);
        answer.insert(answer.end(), u2 + 64, u2 + 64 + length);
        return Answer{answer, kOk};
    }

    // Step 2: the value again, 20 and the host's MAC; the answer is the card's MAC, the user present and secure
    // messaging on keys from K from the next command. A wrong MAC costs a try.
    Answer SecondStep(const Command &c) {
        const bool pending = !exchange_.key.empty() && c.data.size() == 4 + 1 + 32 && c.data[4] == 0x20 &&
                             std::equal(exchangeValue_.begin(), exchangeValue_.end(), c.data.begin());
        if (!pending) {
            EndExchange();
            return Reply(kConditionsNotSatisfied);
        }
        const Bytes expected = crypto::SespakeMac(setup_.sespakeSet, 0x01, setup_.ind, setup_.salt, exchange_.key,
                                                  exchange_.u1, exchange_.u2);
        if (expected.size() != 32 || !std::equal(expected.begin(), expected.end(), c.data.begin() + 5)) {
            EndExchange();
            if (counter_ > 0) --counter_;
            return Reply(static_cast<uint16_t>(kRetriesLeft | counter_));
        }
        Bytes mac = crypto::SespakeMac(setup_.sespakeSet, 0x02, setup_.ind, setup_.salt, exchange_.key, exchange_.u1,
                                       exchange_.u2);
        state_->sessionKeys = crypto::SecureMessagingKeys(exchange_.key);
        counter_ = kSespakeTries;
        present_ = true;
        ++state_->exchanges;
        EndExchange();
        return Answer{mac, kOk};
    }

    void EndExchange() {
        crypto::Wipe(exchange_.key);
        exchange_ = {};
        exchangeValue_.clear();
    }

    // The button poll: a press is seen once by the signature held for it.
    void NotePoll() {
        if (holding_ && state_->buttonPressed) pressedSeen_ = true;
    }

    TppTlsSetup setup_;
    std::shared_ptr<TppTlsState> state_;
    std::map<uint16_t, std::map<uint8_t, Key>> keys_;  // by folder, then number
    uint16_t folderIds_ = kFirstFolder;
    std::map<uint16_t, uint8_t> owners_;  // folder to the applet that made it
    uint8_t applet_ = 1;  // the one selected last
    size_t next_ = 0;
    bool holding_ = false, pressedSeen_ = false;
    // A Token++'s SESPAKE: the password point, the exchange step 1 began, the user's presence and the tries.
    Bytes qpw_;
    crypto::SespakeStep exchange_;
    Bytes exchangeValue_;
    bool present_ = false;
    uint8_t counter_ = kSespakeTries;
};

}  // namespace

std::unique_ptr<Card> MakeTppTlsCard(const TppTlsSetup &setup, std::shared_ptr<TppTlsState> state) {
    if (state == nullptr) state = std::make_shared<TppTlsState>();
    auto card = std::make_unique<Card>(std::make_shared<TppTls>(setup, state));
    card->AddPin(1, Bytes(setup.pin.begin(), setup.pin.end()), setup.tries);
    card->PowerOn();
    return card;
}

}  // namespace cardsim
