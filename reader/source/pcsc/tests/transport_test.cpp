// The APDU transport that card modules talk through: APDUs built from a header with their Lc and Le, the
// 61xx and 6Cxx rules, the mapper, bad card answers and the TLV searches. The byte-exact table runs on
// simulated T=0 and T=1 cards in this process (under the transport's card link) and again through pcscd.
#include <gtest/gtest.h>
#include <winapi/errors.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cardsim/card.h"
#include "hex.h"
#include "pcsc/reader_context.h"
#include "pcsc/smartcard_manager.h"
#include "pcsc_testing.h"

namespace zt::pcsc::testing {
namespace {

using zt::testing::FromHex;
using zt::testing::ToHex;

constexpr uint16_t kNotMapped = 0;

// Hexadecimal as the tests' helpers write it.
std::string Hex(const std::string &text) { return ToHex(FromHex(text)); }
std::vector<std::string> Hex(const std::vector<std::string> &texts) {
    std::vector<std::string> normal;
    for (const std::string &text : texts) normal.push_back(Hex(text));
    return normal;
}
// What the tests' mapper answers for any status word it is given.
constexpr DWORD kMapped = SCARD_W_SECURITY_VIOLATION;

// A card of the simulator program's kind ("t0" or "t1"), optionally with more files, behind the card link.
class LinkedCard {
public:
    explicit LinkedCard(const char *atr) : card_(cardsim::PlainPersonality(FromHex(atr))) {
        card_.AddFile(card_.MasterFile(), 0x0101, {1, 2, 3, 4, 5, 6, 7, 8});
        card_.AddFolder(card_.MasterFile(), 0x1000, {0xA0, 0x00, 0x00, 0x00, 0x01});
        card_.AddPin(1, {'1', '2', '3', '4'}, 3, {'1', '2', '3', '4', '5', '6', '7', '8'});
        card_.PowerOn();
        card_.ClearLog();
        link_ = {Exchange, Status, this};
        reader_.link = &link_;
        reader_.protocol = card_.IsT0() ? READER_PROTOCOL_T0 : READER_PROTOCOL_T1;
        pcsc_fill_transport(&reader_, nullptr, &transport_);
    }
    cardsim::Card &card() { return card_; }
    TPCSCContext_ *reader() { return &reader_; }
    const TReaderTransport_ &transport() const { return transport_; }
    std::vector<std::string> commands() const {
        std::vector<std::string> sent;
        for (const cardsim::LogEntry &entry : card_.Log()) sent.push_back(ToHex(entry.command));
        return sent;
    }

private:
    static DWORD Exchange(void *user, TPCSCContext_ *, const BYTE *command, DWORD length, BYTE *answer,
                          DWORD *answerLength) {
        return LinkAnswer(static_cast<LinkedCard *>(user)->card_.Transmit(cardsim::Bytes(command, command + length)),
                          answer, answerLength);
    }
    static DWORD Status(void *user, TPCSCContext_ *) {
        return static_cast<LinkedCard *>(user)->card_.Powered() ? 0 : SCARD_W_REMOVED_CARD;
    }

    cardsim::Card card_;
    TPcscCardLink_ link_{};
    TPCSCContext_ reader_{};
    TReaderTransport_ transport_{};
};

struct Mapped {
    uint16_t status = kNotMapped;
};

DWORD RecordingMapper(uint16_t status, void *argument) {
    static_cast<Mapped *>(argument)->status = status;
    return kMapped;
}

struct Fault {
    const char *kind;  // a fault kind of the simulator, or nullptr
    const char *status;
    size_t length, count;
};

struct Row {
    const char *what;
    const char *card;  // "t0" or "t1"
    const char *header;
    std::string data;  // hexadecimal
    long le;  // -1: no answer expected
    Fault fault;
    std::vector<std::string> commands;  // what the card received, in order
    const char *answer;  // the data copied, or nullptr when only the status word counts
    uint16_t mapped;  // the status word the mapper saw
    DWORD result;
};

const std::string kHundredFifty = std::string(300, 'A');  // 150 bytes of 0xAA
const std::string kThreeHundred = kHundredFifty + kHundredFifty;
constexpr const char *kMasterFcpBytes = "621182013883023F008A010586050000000000";
constexpr const char *kFileBytes = "0102030405060708";

const std::vector<Row> &Table() {
    static const std::vector<Row> rows = {
        {"T=0 case 2 with Le 00: the 6Cxx asks again with the header alone", "t0", "00B08100", "", 0, {},
         {"00B0810000", "00B0810008"}, kFileBytes, kNotMapped, 0},
        {"T=0 case 4 sends no Le; the 61xx is fetched and joined without its status word", "t0", "00A40000", "3F00", 0,
         {}, {"00A40000023F00", "00C0000013"}, kMasterFcpBytes, kNotMapped, 0},
        {"T=1 case 2 sends its Le", "t1", "00B08100", "", 8, {}, {"00B0810008"}, kFileBytes, kNotMapped, 0},
        {"300 data bytes carry Lc 00 01 2C", "t1", "00D60000", kThreeHundred, -1, {},
         {"00D6000000012C" + kThreeHundred}, nullptr, 0x6A84, kMapped},
        {"T=1 case 4 sends one Le byte: 300 as 2C", "t1", "00A40000", "3F00", 300, {}, {"00A40000023F002C"}, kMasterFcpBytes,
         kNotMapped, 0},
        {"the mapper gets 6982", "t1", "00B08100", "", 8, {"status", "6982", 0, 1}, {"00B0810008"}, nullptr, 0x6982,
         kMapped},
    };
    return rows;
}

// Runs a row through a transport; the card's log is read by the caller.
void RunRow(const Row &row, const TReaderTransport_ &transport) {
    SCOPED_TRACE(row.what);
    const std::vector<uint8_t> header = FromHex(row.header), data = FromHex(row.data);
    std::vector<uint8_t> answer(row.le < 0 ? 0 : row.le == 0 ? 256 : row.le, 0xEE);
    uint64_t length = row.le < 0 ? 0 : static_cast<uint64_t>(row.le);
    Mapped mapped;
    const DWORD result = transport.SendSimpleAPDU(
        transport.reader, 0, RecordingMapper, header.data(), data.empty() ? nullptr : data.data(), data.size(),
        row.le < 0 ? nullptr : answer.data(), row.le < 0 ? nullptr : &length, &mapped);
    EXPECT_EQ(result, row.result);
    EXPECT_EQ(mapped.status, row.mapped);
    if (row.answer != nullptr) {
        EXPECT_EQ(ToHex(answer.data(), length), Hex(row.answer));
    }
}

TEST(ApduTransport, BuildsApdusAndFollows61xxAnd6CxxByteForByte) {
    LinkedCard t0(zt::testing::kAtrT0), t1(zt::testing::kAtrT1);
    for (const Row &row : Table()) {
        LinkedCard &card = std::string(row.card) == "t0" ? t0 : t1;
        card.card().ClearLog();
        if (row.fault.kind != nullptr) {
            cardsim::Fault fault;
            fault.kind = *cardsim::FaultKindByName(row.fault.kind);
            fault.status = static_cast<uint16_t>(std::stoul(row.fault.status, nullptr, 16));
            fault.length = row.fault.length;
            fault.count = row.fault.count;
            card.card().ScriptFault(1, fault);
        }
        RunRow(row, card.transport());
        EXPECT_EQ(card.commands(), Hex(row.commands)) << row.what;
    }
}

TEST(ApduTransport, TheTableHoldsThroughPcscdOnAT0AndAT1Card) {
    ZT_REQUIRE_PCSC_STACK();
    RunOverPrivatePcscd([] {
        zt::testing::PcscdFixture stack(TwoCards(), "Cardsim Transport", {"t1", "t0"});
        ASSERT_TRUE(stack.ok());
        std::vector<std::unique_ptr<ReaderContext>> readers;
        for (size_t slot : {0u, 1u}) {
            readers.push_back(std::make_unique<ReaderContext>(stack.readerName(slot)));
            TSharedSmartcard_ *card = nullptr;
            ASSERT_EQ(get_shared_smartcardhandle(readers.back()->get(), 3, &card), 0u);
            ASSERT_EQ(readers.back()->remember(card), 0u);
            readers.back()->get()->shared_card = card;
            // No carrier is connected: the transport runs on the lock's card alone.
            readers.back()->get()->atr = nullptr;
        }
        for (const Row &row : Table()) {
            TPCSCContext_ *reader = readers[std::string(row.card) == "t1" ? 0 : 1]->get();
            stack.clearLog(row.card);
            if (row.fault.kind != nullptr) {
                Json::Value fault;
                fault["kind"] = row.fault.kind;
                fault["status"] = row.fault.status;
                stack.fault(row.card, fault);
            }
            TReaderTransport_ transport;
            pcsc_fill_transport(reader, nullptr, &transport);
            RunRow(row, transport);
            std::vector<std::string> commands;
            for (const auto &[command, answer] : stack.log(row.card)) commands.push_back(Hex(command));
            EXPECT_EQ(commands, Hex(row.commands)) << row.what;
        }
        for (auto &reader : readers) {
            TPCSCContext_ *context = reader->get();
            EXPECT_EQ(context->transaction_open, 1u);
            EXPECT_EQ(end_transaction(context, context->shared_card), 0u);
            EXPECT_EQ(release_shared_smartcardhandle(context->shared_card, 0), 0u);
        }
    });
}

// A card that wants 0x20 bytes: 6C 20 is asked again with P3 20 into a buffer of exactly 34 bytes.
TEST(ApduTransport, A6CxxResendReceivesExactlyTheAnnouncedLength) {
    for (size_t lengthened : {34u, 35u}) {
        LinkedCard t0(zt::testing::kAtrT0);
        t0.card().AddFile(t0.card().MasterFile(), 0x0102, cardsim::Bytes(0x20, 0x5C));
        cardsim::Fault fault;
        fault.kind = cardsim::Fault::Kind::Lengthen;
        fault.length = lengthened;
        t0.card().ScriptFault(2, fault);
        const BYTE header[] = {0x00, 0xB0, 0x82, 0x00};
        BYTE answer[256];
        uint64_t length = 0;
        Mapped mapped;
        const DWORD result = t0.transport().SendSimpleAPDU(t0.reader(), 0, RecordingMapper, header, nullptr, 0, answer,
                                                           &length, &mapped);
        EXPECT_EQ(t0.commands(), Hex(std::vector<std::string>{"00B0820000", "00B0820020"}));
        EXPECT_EQ(result, lengthened == 34 ? 0u : ERROR_MORE_DATA);
        if (lengthened == 34) {
            EXPECT_EQ(length, 32u);
        }
    }
}

// A card that answers 61 FF after 255 bytes for ever.
DWORD EndlessChain(void *, TPCSCContext_ *, const BYTE *, DWORD, BYTE *answer, DWORD *answerLength) {
    if (*answerLength < 257) return SCARD_E_INSUFFICIENT_BUFFER;
    std::fill(answer, answer + 255, 0x11);
    answer[255] = 0x61;
    answer[256] = 0xFF;
    *answerLength = 257;
    return 0;
}
DWORD Present(void *, TPCSCContext_ *) { return 0; }

TEST(ApduTransport, BadAnswersGiveClearCodesAndNoReadPastABuffer) {
    const BYTE select[] = {0x00, 0xA4, 0x00, 0x00}, master[] = {0x3F, 0x00};
    {
        SCOPED_TRACE("an answer of one byte");
        LinkedCard t1(zt::testing::kAtrT1);
        t1.card().ScriptFault(1, {cardsim::Fault::Kind::Cut, 1, 0, 1});
        BYTE answer[32];
        uint64_t length = sizeof(answer);
        EXPECT_EQ(t1.transport().SendSimpleAPDU(t1.reader(), 0, nullptr, select, master, 2, answer, &length, nullptr),
                  NTE_FAIL);
    }
    {
        SCOPED_TRACE("a raw answer longer than the caller's buffer");
        LinkedCard t1(zt::testing::kAtrT1);
        const BYTE command[] = {0x00, 0xA4, 0x00, 0x00, 0x02, 0x3F, 0x00, 0x00};
        BYTE answer[4];
        uint64_t length = sizeof(answer);
        EXPECT_EQ(t1.transport().SendAPDU(t1.reader(), command, sizeof(command), answer, &length), ERROR_MORE_DATA);
        EXPECT_EQ(length, 21u);
    }
    {
        SCOPED_TRACE("a 61xx chain that never ends stops at 64 KiB");
        TPcscCardLink_ endless{EndlessChain, Present, nullptr};
        TPCSCContext_ reader{};
        reader.link = &endless;
        reader.protocol = READER_PROTOCOL_T1;
        TReaderTransport_ transport;
        pcsc_fill_transport(&reader, nullptr, &transport);
        std::vector<BYTE> answer(255);
        uint64_t length = answer.size();
        Mapped mapped;
        EXPECT_EQ(transport.SendSimpleAPDU(&reader, 0, RecordingMapper, select, nullptr, 0, answer.data(), &length,
                                           &mapped),
                  kMapped);
        EXPECT_EQ(mapped.status, 0x61FF);
        EXPECT_EQ(length, 255u * 257u);  // one more part would pass 65,536 bytes
    }
    {
        SCOPED_TRACE("a card that answers 6Cxx for ever is asked once again");
        LinkedCard t1(zt::testing::kAtrT1);
        t1.card().ScriptFault(1, {cardsim::Fault::Kind::Loop6C, 0, 0, 5});
        const BYTE read[] = {0x00, 0xB0, 0x81, 0x00};
        BYTE answer[256];
        uint64_t length = 0;
        Mapped mapped;
        EXPECT_EQ(t1.transport().SendSimpleAPDU(t1.reader(), 0, RecordingMapper, read, nullptr, 0, answer, &length,
                                                &mapped),
                  kMapped);
        EXPECT_EQ(mapped.status, 0x6C08);
        EXPECT_EQ(t1.commands(), Hex(std::vector<std::string>{"00B0810000", "00B0810008"}));
    }
    {
        SCOPED_TRACE("a 6Cxx above the caller's buffer copies no more than the buffer holds");
        LinkedCard t0(zt::testing::kAtrT0);
        t0.card().AddFile(t0.card().MasterFile(), 0x0102, cardsim::Bytes(0x20, 0x5C));
        const BYTE read[] = {0x00, 0xB0, 0x82, 0x00};
        std::vector<BYTE> answer(4);
        uint64_t length = answer.size();
        Mapped mapped;
        EXPECT_EQ(t0.transport().SendSimpleAPDU(t0.reader(), 0, RecordingMapper, read, nullptr, 0, answer.data(),
                                                &length, &mapped),
                  0u);
        EXPECT_EQ(length, 32u);  // the whole length is told, four bytes are copied
    }
}

TEST(ApduTransport, RefusesWhatItCannotSend) {
    LinkedCard t1(zt::testing::kAtrT1);
    const TReaderTransport_ &transport = t1.transport();
    // SELECT without an answer: only a status word comes back.
    const BYTE header[] = {0x00, 0xA4, 0x00, 0x0C}, data[] = {0x3F, 0x00};
    BYTE answer[8];
    uint64_t length = sizeof(answer), tooLong = 65537;
    EXPECT_EQ(transport.SendSimpleAPDU(t1.reader(), 0, nullptr, header, data, 0, answer, &length, nullptr),
              ERROR_INVALID_PARAMETER);
    EXPECT_EQ(transport.SendSimpleAPDU(t1.reader(), 0, nullptr, header, nullptr, 2, answer, &length, nullptr),
              ERROR_INVALID_PARAMETER);
    EXPECT_EQ(transport.SendSimpleAPDU(t1.reader(), 0, nullptr, header, nullptr, 0, answer, nullptr, nullptr),
              ERROR_INVALID_PARAMETER);
    EXPECT_EQ(transport.SendSimpleAPDU(t1.reader(), 0, nullptr, header, nullptr, 0, answer, &tooLong, nullptr),
              ERROR_INVALID_PARAMETER);
    EXPECT_EQ(transport.SendSimpleAPDU(t1.reader(), 1, nullptr, header, data, 2, answer, &length, nullptr), NTE_FAIL);
    uint64_t small = 1;
    EXPECT_EQ(transport.SendAPDU(t1.reader(), header, sizeof(header), answer, &small), ERROR_INVALID_PARAMETER);
    t1.reader()->protocol = 0;
    EXPECT_EQ(transport.SendSimpleAPDU(t1.reader(), 0, nullptr, header, data, 2, answer, &length, nullptr),
              SCARD_E_COMM_ERROR);
    t1.reader()->protocol = READER_PROTOCOL_T1;
    EXPECT_TRUE(t1.commands().empty());
    // Without a mapper the module gets the raw answer, and without a buffer for it nothing.
    EXPECT_EQ(transport.SendSimpleAPDU(t1.reader(), 0, nullptr, header, data, 2, nullptr, nullptr, nullptr),
              SCARD_W_UNSUPPORTED_CARD);
    const BYTE read[] = {0x00, 0xB0, 0x81, 0x00};
    EXPECT_EQ(transport.SendSimpleAPDU(t1.reader(), 0, nullptr, read, nullptr, 0, answer, &length, nullptr), 0u);
    EXPECT_EQ(ToHex(answer, length), Hex(kFileBytes));  // as much as the buffer holds: no room for the status word
    EXPECT_EQ(transport.GetCardStatus(t1.reader()), 0u);
    t1.card().PowerOff();
    EXPECT_EQ(transport.GetCardStatus(t1.reader()), SCARD_W_REMOVED_CARD);
}

TEST(ApduTransport, TlvSearchesFindTheirElementAndNeverReadPastTheData) {
    LinkedCard card(zt::testing::kAtrT1);
    const TReaderTransport_ &transport = card.transport();
    struct Case {
        const char *what;
        bool ber;
        uint8_t tag, number, inner;
        const char *data;
        uint64_t capacity;
        DWORD result;
        const char *value;
    } const cases[] = {
        {"simple: tag 2 with room for its byte", false, 0x02, 0, 0, "0102AABB0201CC", 1, READER_TLV_FOUND, "CC"},
        {"simple: no room", false, 0x02, 0, 0, "0102AABB0201CC", 0, READER_TLV_NOT_FOUND, nullptr},
        {"simple: a tag byte FF ends the walk", false, 0x02, 0, 0, "FF000201CC", 1, READER_TLV_NOT_FOUND, nullptr},
        {"simple: a length past the end", false, 0x02, 0, 0, "0105AABB0201CC", 8, READER_TLV_NOT_FOUND, nullptr},
        {"simple: a value running past the end", false, 0x02, 0, 0, "0102AABB0209CC", 16, READER_TLV_NOT_FOUND,
         nullptr},
        {"simple: a tag without its length", false, 0x02, 0, 0, "0102AABB02", 16, READER_TLV_NOT_FOUND, nullptr},
        {"BER: a long-form template", true, 0x03, 0x0F, 0x84, "6F810584 03A00001", 3, READER_TLV_FOUND, "A00001"},
        {"BER: a two-byte tag", true, 0x02, 0x20, 0x84, "5F2003840101", 1, READER_TLV_FOUND, "01"},
        {"BER: a three-byte tag", true, 0x02, 0x81, 0x84, "5F8101038401 01", 1, READER_TLV_NOT_FOUND, nullptr},
        {"BER: 0x82 with one length byte", true, 0x03, 0x0F, 0x84, "6F8205", 8, READER_TLV_NOT_FOUND, nullptr},
        {"BER: 0x88 with its bytes missing", true, 0x03, 0x0F, 0x84, "6F88000000", 8, READER_TLV_NOT_FOUND, nullptr},
        {"BER: 0x89 is no length", true, 0x03, 0x0F, 0x84, "6F89", 8, READER_TLV_NOT_FOUND, nullptr},
        {"BER: another tag", true, 0x03, 0x0E, 0x84, "6F03840101", 8, READER_TLV_NOT_FOUND, nullptr},
        {"BER: a lone long-tag byte", true, 0x02, 0x20, 0x84, "5F", 8, READER_TLV_NOT_FOUND, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string hex = c.data;
        hex.erase(std::remove(hex.begin(), hex.end(), ' '), hex.end());
        // The data sits alone in its buffer, so that a read past it is a fault the sanitizer sees.
        const std::vector<uint8_t> bytes = FromHex(hex);
        std::unique_ptr<BYTE[]> data(new BYTE[bytes.size()]);
        std::copy(bytes.begin(), bytes.end(), data.get());
        std::unique_ptr<BYTE[]> value(new BYTE[c.capacity + 1]);
        TTlvSearch_ search{c.tag, c.number, c.inner, bytes.size(), data.get(), c.capacity, value.get()};
        EXPECT_EQ((c.ber ? transport.ber_tlv_search : transport.simple_tlv_search)(&search), c.result);
        if (c.value != nullptr) {
            EXPECT_EQ(ToHex(value.get(), search.value_length), Hex(c.value));
        }
    }
}

}  // namespace
}  // namespace zt::pcsc::testing
