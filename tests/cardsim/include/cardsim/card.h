// A simulated smart card: the ISO 7816-4 core every card family of the simulator is built on.
//
// The core keeps a master file with dedicated and elementary files under 16-bit identifiers, PIN objects with
// retry counters, GET DATA objects and the access condition of each file operation, and answers SELECT, READ
// BINARY, UPDATE BINARY, CREATE FILE, DELETE FILE, ACTIVATE, DEACTIVATE, GET DATA, VERIFY, RESET RETRY COUNTER
// and GET RESPONSE. What differs between card families (the ATR, the layout of file control parameters,
// proprietary commands, status words) comes from a Personality. A card whose ATR offers T=0 first behaves as
// T=0 cards do: an answer to a command that carried data waits for GET RESPONSE (61xx), and a wrong Le is
// answered with the right one (6Cxx). Faults may be scripted per command, and every exchange is logged.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace cardsim {

using Bytes = std::vector<uint8_t>;

// Status words of the core.
enum Status : uint16_t {
    kOk = 0x9000,
    kEndOfFile = 0x6282,
    kWrongLength = 0x6700,
    kSecurityNotSatisfied = 0x6982,
    kPinBlocked = 0x6983,
    kConditionsNotSatisfied = 0x6985,
    kNoCurrentEf = 0x6986,
    kWrongData = 0x6A80,
    kFileNotFound = 0x6A82,
    kNotEnoughSpace = 0x6A84,
    kWrongP1P2 = 0x6A86,
    kDataNotFound = 0x6A88,
    kFileExists = 0x6A89,
    kOffsetBeyondEnd = 0x6B00,
    kInsNotSupported = 0x6D00,
    kClaNotSupported = 0x6E00,
    kMoreData = 0x6100,  // | the number of bytes waiting
    kRetriesLeft = 0x63C0,  // | the tries left
    kWrongLe = 0x6C00,  // | the right Le
};

// One command, its Le absent (-1) or given (0 stands for the maximum: 256, or 65536 in the extended form).
struct Command {
    uint8_t cla = 0, ins = 0, p1 = 0, p2 = 0;
    Bytes data;
    long le = -1;
};
std::optional<Command> ParseCommand(const Bytes &apdu);

struct Answer {
    Bytes data;
    uint16_t status = kOk;
    Bytes Encode() const;
};

// The answer of a status word, after data or without any.
inline Answer Reply(uint16_t status, Bytes data = {}) { return Answer{std::move(data), status}; }

// A simple-TLV object (one-byte tag and length) appended to `out`.
void PutTlv(Bytes &out, uint8_t tag, const Bytes &value);

// The bytes in the opposite order: a card keeps its numbers big-endian where the host keeps its own least
// significant byte first.
Bytes Reversed(const uint8_t *bytes, size_t length);
inline Bytes Reversed(const Bytes &bytes) { return Reversed(bytes.data(), bytes.size()); }

// File operations that carry an access condition: the PIN reference that must be verified, kAlways or kNever.
enum class Operation { Read, Update, Create, Delete, Activate };
constexpr size_t kOperations = 5;
constexpr uint8_t kAlways = 0x00;
constexpr uint8_t kNever = 0xFF;

// Life cycle states as ISO 7816-4 encodes them.
constexpr uint8_t kActivated = 0x05;
constexpr uint8_t kDeactivated = 0x04;

struct File {
    uint16_t id = 0;
    bool folder = false;
    Bytes name;  // a dedicated file's application name
    Bytes data;  // an elementary file's contents: its size is the file size
    Bytes fcp;  // the file control parameters as written, for a personality that answers them as they came
    uint8_t lifeCycle = kActivated;
    std::array<uint8_t, kOperations> access{};  // all kAlways
    File *parent = nullptr;
    std::vector<std::unique_ptr<File>> children;

    File *Child(uint16_t childId) const;
};

struct Pin {
    Bytes value;
    Bytes unblock;  // the value that resets the counter; empty: no unblocking
    uint8_t maxTries = 3;
    uint8_t tries = 3;
    bool verified = false;
    // A token's private keys sign and agree only while this PIN is verified, as a real token's do; off by default,
    // for the tests that drive single commands.
    bool guardsKeys = false;

    // A value presented for the PIN: a match verifies it and restores its tries, a miss ends the verified state
    // and costs a try. The caller answers a PIN already blocked before it offers anything.
    bool Offer(const Bytes &offered);
};

// A fault to apply to one command.
struct Fault {
    enum class Kind {
        Cut,  // the answer keeps its first `length` bytes
        Lengthen,  // filler bytes before the status word make the answer `length` bytes long (at most 65538)
        Resize,  // the answer's data is cut or filled up to `length` bytes; its status word stays
        ReplaceStatus,  // the answer is the status word `status` alone
        Garbage,  // the answer is `length` bytes of no meaning
        Chain61,  // the answer's data comes in `count` parts, each fetched with GET RESPONSE
        Loop6C,  // the command, and its repetitions with the Le asked for, are answered 6Cxx `count` times
        RemoveBefore,  // the card is removed before the command reaches it: the command changes nothing
        RemoveAfter,  // the card is removed once the answer has been given
        Refuse,  // the card answers the status word `status` without running the command
    };
    Kind kind = Kind::Cut;
    size_t length = 0;
    uint16_t status = 0;
    size_t count = 1;
};
std::optional<Fault::Kind> FaultKindByName(const std::string &name);

// One exchange, or a power event ("power on", "power off", "reset") with no command.
struct LogEntry {
    Bytes command;
    Bytes answer;  // empty when the card was removed before answering
    std::string event;
};

class Card;

// What makes a card family: filled family by family.
class Personality {
public:
    virtual ~Personality() = default;
    virtual Bytes Atr() const = 0;
    // The file control parameters a SELECT answers; the default is ISO 7816-4's FCP template.
    virtual Bytes Fcp(const File &file) const;
    // A command the family answers itself (a proprietary one, or a standard one it answers otherwise); its
    // answer keeps to the T=0 rules as the core's do.
    virtual std::optional<Answer> Proprietary(Card &card, const Command &command);
    // The family's status word in place of one of the core's.
    virtual uint16_t Status(uint16_t status) const { return status; }
    // Power-on and reset: what the family keeps apart from the core (a selected applet) starts afresh.
    virtual void PowerCycled() {}
};

// A card with a given ATR and the core's behaviour only.
std::shared_ptr<Personality> PlainPersonality(const Bytes &atr);

// The outcome of one exchange: the answer, unless the card was removed before answering, and whether the card
// was removed (after answering, or instead of it).
struct Exchange {
    std::optional<Bytes> answer;
    bool removed = false;
};
// Whatever answers a command: a card, or a simulated device standing in front of one.
using TransmitFn = std::function<Exchange(const Bytes &)>;

class Card {
public:
    explicit Card(std::shared_ptr<Personality> personality);

    Bytes Atr() const { return personality_->Atr(); }
    // True when the ATR offers T=0 first (or names no protocol).
    bool IsT0() const;
    // Power-on and reset end every PIN's verified state and select the master file; an answer waiting for
    // GET RESPONSE is dropped.
    void PowerOn();
    void PowerOff();
    void Reset();
    bool Powered() const { return powered_; }
    // How often the card was powered up or reset: a card nobody powered up yet is not in use in its reader.
    unsigned PowerUps() const { return powerUps_; }

    Exchange Transmit(const Bytes &apdu);
    // The card's exchange as a function, for a device put in front of it.
    TransmitFn AsTransmit() {
        return [this](const Bytes &apdu) { return Transmit(apdu); };
    }

    // Scripts a fault for the n-th command from now (1: the next one).
    void ScriptFault(size_t n, const Fault &fault);
    // Scripts a fault for the next command that begins with these bytes, wherever it comes.
    void ScriptFaultOn(const Bytes &prefix, const Fault &fault) { prefixFaults_.emplace_back(prefix, fault); }
    const std::vector<LogEntry> &Log() const { return log_; }
    void ClearLog() { log_.clear(); }

    // Setting the card up.
    File &MasterFile() { return *master_; }
    File &AddFolder(File &parent, uint16_t id, const Bytes &name = {});
    File &AddFile(File &parent, uint16_t id, const Bytes &data);
    void AddPin(uint8_t reference, const Bytes &value, uint8_t tries, const Bytes &unblock = {});
    Pin *FindPin(uint8_t reference);
    void SetData(uint16_t tag, const Bytes &value) { dataObjects_[tag] = value; }
    // A GET DATA object, or null.
    const Bytes *Data(uint16_t tag) const {
        auto found = dataObjects_.find(tag);
        return found == dataObjects_.end() ? nullptr : &found->second;
    }
    File *CurrentFolder() const { return currentFolder_; }
    File *CurrentFile() const { return currentFile_; }
    // What a SELECT of the file makes current (for a personality that selects in its own way).
    void MakeCurrent(File *file) { SelectFile(file); }
    // True when the access condition of the operation on the file is met.
    bool Allowed(const File &file, Operation operation) const;

private:
    Answer Process(const Command &command);
    Answer Execute(const Command &command);
    Answer Select(const Command &command);
    Answer ReadBinary(const Command &command);
    Answer UpdateBinary(const Command &command);
    Answer CreateFile(const Command &command);
    Answer DeleteFile(const Command &command);
    Answer SetLifeCycle(const Command &command, uint8_t state);
    void Restart();
    Answer GetData(const Command &command);
    Answer Verify(const Command &command);
    Answer ResetRetryCounter(const Command &command);
    Answer GetResponse(const Command &command);
    // The T=0 rules for an answer with data: 61xx when the command carried data, 6Cxx for a wrong Le.
    Answer Deliver(const Command &command, Answer answer);
    Bytes ApplyFault(const Fault &fault, const Command *command, Answer answer);
    void SelectFile(File *file);

    std::shared_ptr<Personality> personality_;
    std::unique_ptr<File> master_;
    File *currentFolder_ = nullptr;
    File *currentFile_ = nullptr;
    std::map<uint8_t, Pin> pins_;
    std::map<uint16_t, Bytes> dataObjects_;
    bool powered_ = false;
    unsigned powerUps_ = 0;
    Bytes pending_;  // data waiting for GET RESPONSE
    uint16_t pendingStatus_ = kOk;
    std::vector<size_t> chainParts_;  // sizes of the parts of a scripted 61xx chain still to come
    size_t loop6c_ = 0;  // 6Cxx answers still to give for the header below
    std::array<uint8_t, 4> loopHeader_{};
    size_t occurrence_ = 0;  // the last child or application name a first/next SELECT gave
    size_t commands_ = 0;
    std::multimap<size_t, Fault> faults_;  // by the number of the command they apply to
    std::vector<std::pair<Bytes, Fault>> prefixFaults_;  // by the bytes their command begins with
    std::vector<LogEntry> log_;
};

}  // namespace cardsim
