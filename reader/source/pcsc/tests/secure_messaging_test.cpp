// Secure messaging of the PC/SC reader against the simulator's card side: the host's ciphers and MAC are the
// engine's GOST 28147-89 (counter mode with key meshing, and the MAC begun afresh per message, as the carrier
// layer's services run them), the card's are OpenSSL's GOST engine, so every round trip is checked by a peer.
// The wrapping steps are checked alone on crafted answers.
#include <gtest/gtest.h>
#include <string.h>
#include <winapi/errors.h>

#include <json/json.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cardsim/secure_channel.h"
#include "carrier/carrier_files.h"
#include "carrier/provider_callbacks.h"
#include "carrier/reader_calls.h"
#include "cipher_support.h"
#include "gost/gr3413.h"
#include "gost/meshing.h"
#include "gost/modes.h"
#include "gost_engine.h"
#include "hex.h"
#include "pcsc/pcsc_reader.h"
#include "pcsc/reader_context.h"
#include "pcsc/smartcard_manager.h"
#include "pcsc/secure_messaging.h"
#include "pcsc_testing.h"
#include "provider_services.h"
#include "support/rdr.h"
#include "test_card_module.h"
#include "test_generators.h"

namespace zt::pcsc::testing {
namespace {

using cardsim::Bytes;
using zt::testing::FromHex;
using zt::testing::ToHex;

constexpr const char kSBox[] = "id-tc26-gost-28147-param-Z";  // 1.2.643.7.1.2.5.1.1

// The host's side of a session on the engine's primitives, as the carrier layer's services run it: a counter-mode
// context per direction on the same key and IV, whose stream goes on from call to call (no final step), and a MAC
// context cleared for every message.
class HostSession {
public:
    HostSession(const Bytes &cipherKey, const Bytes &macKey, const Bytes &iv) {
        for (CContext *&stream : {std::ref(encipher_), std::ref(decipher_)}) {
            stream = bench_.Context(CALG_G28147, cipherKey, random_.get(), false, kSBox);
            if (stream == nullptr) continue;
            memcpy(stream->iv, iv.data(), 8);
            memcpy(stream->state, iv.data(), 8);
            CContextG28147EncryptECB_O(bench_.ctx(), stream->state, 8, stream, bench_.SBox(kSBox), 1);
            stream->processed = 0;
        }
        mac_ = bench_.Context(CALG_G28147, macKey, random_.get(), false, kSBox);
    }
    ~HostSession() {
        for (CContext *context : {encipher_, decipher_, mac_})
            if (context != nullptr) CContextDestroyContext(bench_.ctx(), context);
    }
    bool ready() const { return encipher_ != nullptr && decipher_ != nullptr && mac_ != nullptr; }
    TRdrProviderContext_ context() { return {{reinterpret_cast<uint64_t>(this), 0, 0, 0, 0}}; }
    // The session is gone: every callback answers as the carrier layer's do without one.
    bool dropped = false;

    static TRdrProviderCallbacks_ Callbacks() {
        TRdrProviderCallbacks_ callbacks{};
        callbacks.words[RDR_CALLBACK_SM_ENCRYPT] = reinterpret_cast<uint64_t>(&Encrypt);
        callbacks.words[RDR_CALLBACK_SM_DECRYPT] = reinterpret_cast<uint64_t>(&Decrypt);
        callbacks.words[RDR_CALLBACK_SM_COMPUTE_MAC] = reinterpret_cast<uint64_t>(&Mac);
        return callbacks;
    }

private:
    static HostSession *Of(TRdrProviderContext_ context) { return reinterpret_cast<HostSession *>(context.words[0]); }
    DWORD Crypt(CContext *stream, const BYTE *source, uint64_t length, BYTE *destination,
                uint64_t *destinationLength) {
        if (dropped) return RDR_REQ_DROP_SM;
        if (destination == nullptr) {
            *destinationLength = length;
            return 0;
        }
        if (*destinationLength < length) {
            *destinationLength = length;
            return ERROR_MORE_DATA;
        }
        memmove(destination, source, length);
        *destinationLength = length;
        return CContextG28147Common1K(bench_.ctx(), destination, static_cast<DWORD>(length), stream,
                                      bench_.SBox(kSBox), GOST_MODE_CNT_SESSION)
                   ? 0
                   : NTE_FAIL;
    }
    static DWORD Encrypt(const BYTE *source, uint64_t length, BYTE *destination, uint64_t *destinationLength,
                         DWORD *word, TRdrProviderContext_ context) {
        *word = 0;
        return Of(context)->Crypt(Of(context)->encipher_, source, length, destination, destinationLength);
    }
    static DWORD Decrypt(void *, const BYTE *source, uint64_t length, BYTE *destination, uint64_t *destinationLength,
                         TRdrProviderContext_ context) {
        return Of(context)->Crypt(Of(context)->decipher_, source, length, destination, destinationLength);
    }
    static DWORD Mac(const BYTE *data, uint64_t length, BYTE *out, uint64_t *outLength, TRdrProviderContext_ context) {
        HostSession *self = Of(context);
        if (self->dropped) return RDR_REQ_DROP_SM;
        CContext *mac = self->mac_;
        memset(mac->state, 0, sizeof mac->state);
        memset(mac->gamma, 0, sizeof mac->gamma);
        mac->processed = 0;
        Bytes copy(data, data + length);
        if (!CContextG28147Common1K(self->bench_.ctx(), copy.data(), static_cast<DWORD>(length), mac,
                                    self->bench_.SBox(kSBox), GOST_MODE_IMIT))
            return NTE_FAIL;
        CContextG28147GetImitVal(out, mac, self->bench_.SBox(kSBox));
        *outLength = 4;
        return 0;
    }

    zt::gost::testing::CipherBench bench_;
    std::unique_ptr<zt::random::testing::TestGenerator> random_ = zt::random::testing::MakeDeterministicGenerator(7);
    CContext *encipher_ = nullptr;
    CContext *decipher_ = nullptr;
    CContext *mac_ = nullptr;
};

const Bytes kCipherKey = FromHex("b6286d31ccdcc8f1e1120bfc2e1734053010121adfa45ce076846e20253fe905");
const Bytes kMacKey = FromHex("95ea83121e3e55620c1aec539ec7053394b051a1233680a38fa8b951d0ce22a0");
const Bytes kIv = FromHex("e9c1d3d09ecebc4b");

Bytes Pattern(size_t length, uint8_t seed) {
    Bytes data(length);
    for (size_t i = 0; i < length; ++i) data[i] = static_cast<uint8_t>(seed + i * 13);
    return data;
}

// A simulated card behind the simulator's secure channel, in a reader of the PC/SC reader module that was handed
// the host session's callbacks with SUPSYS_FUN_PROVIDER_INFO. The card holds a 600-byte file 2F01 under its
// master file.
class SecureBench {
public:
    explicit SecureBench(bool pad, uint32_t protocol = READER_PROTOCOL_T1)
        : card_(cardsim::PlainPersonality(
              FromHex(protocol == READER_PROTOCOL_T1 ? zt::testing::kAtrT1 : zt::testing::kAtrT0))),
          channel_(card_.AsTransmit(), pad),
          host_(kCipherKey, kMacKey, kIv),
          linked_(
              "Virtual PCD 00 00", protocol,
              [this](const Bytes &apdu) {
                  Bytes sent = apdu;
                  if (corruptAt_ > 0 && static_cast<size_t>(corruptAt_) < sent.size()) sent[corruptAt_] ^= 0x01;
                  corruptAt_ = 0;
                  cardsim::Exchange exchange = channel_.Transmit(sent);
                  if (!replacement_.empty()) exchange.answer = std::move(replacement_);
                  replacement_.clear();
                  return exchange;
              },
              [this] { return card_.Powered(); }) {
        card_.AddFile(card_.MasterFile(), 0x2F01, Pattern(600, 1));
        card_.PowerOn();
        channel_.Start(kCipherKey, kMacKey, kIv);
        TRdrProviderInfoBlock_ info{host_.context(), HostSession::Callbacks()};
        EXPECT_EQ(supsys_call(linked_.instance(), SUPSYS_FUN_PROVIDER_INFO, &info), 0u);
        // No module is selected: the reader pads; a bench without padding says so itself.
        reader()->pad = pad ? 1 : 0;
        pcsc_fill_transport(reader(), nullptr, &transport_);
    }
    TPCSCContext_ *reader() { return linked_.reader(); }
    cardsim::Card &card() { return card_; }
    cardsim::SecureChannel &channel() { return channel_; }
    HostSession &host() { return host_; }
    const std::vector<Bytes> &Sent() const { return linked_.Sent(); }
    // The next command gets one bit flipped at the byte (above 0) on its way to the card.
    void CorruptNextCommand(long at) { corruptAt_ = at; }
    // The card reads the next command, but the reader gets this answer instead of the card's.
    void ReplaceNextAnswer(Bytes answer) { replacement_ = std::move(answer); }

    // One secure exchange of a whole command; the answer with its status word.
    DWORD Secure(const Bytes &command, Bytes *answer, uint64_t room = 258) {
        answer->assign(room, 0);
        uint64_t length = room;
        const DWORD result =
            transport_.SendSecureAPDU(reader(), command.data(), command.size(), answer->data(), &length);
        answer->resize(result == 0 || result == RDR_REQ_DROP_SM ? length : 0);
        return result;
    }
    // An exchange of the transport's APDU builder, secure or plain: the answer's data (none expected without an
    // answer buffer), its status word apart.
    DWORD Simple(bool secure, const std::string &header, const Bytes &data, uint64_t expected, Bytes *answer,
                 uint16_t *status) {
        const Bytes head = FromHex(header);
        if (answer != nullptr) answer->assign(expected == 0 ? 256 : expected, 0);
        uint64_t length = expected;
        *status = 0x9000;
        const DWORD result = transport_.SendSimpleAPDU(
            reader(), secure ? 1 : 0,
            [](uint16_t word, void *argument) -> DWORD {
                *static_cast<uint16_t *>(argument) = word;
                return SCARD_W_SECURITY_VIOLATION;
            },
            head.data(), data.empty() ? nullptr : data.data(), data.size(),
            answer != nullptr ? answer->data() : nullptr, answer != nullptr ? &length : nullptr, status);
        if (answer != nullptr) answer->resize(result == 0 && length <= answer->size() ? length : 0);
        return result;
    }

private:
    cardsim::Card card_;
    cardsim::SecureChannel channel_;
    HostSession host_;
    LinkedReader linked_;
    TReaderTransport_ transport_{};
    long corruptAt_ = 0;
    Bytes replacement_;
};

class ReaderSecureMessagingPeer : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override { ZT_NEED_GOST_ENGINE(); }
};

TEST(ReaderSecureMessaging, PaddedSizesAndPaddingRemoval) {
    const struct {
        uint64_t length, padded;
    } sizes[] = {{0, 16}, {7, 16}, {15, 16}, {16, 24}, {23, 24}, {24, 32}, {234, 240}};
    for (const auto &size : sizes) EXPECT_EQ(sizeWithPadding(size.length), size.padded) << size.length;

    uint64_t needed = 0;
    EXPECT_EQ(addPadding(nullptr, 5, &needed), 0u);
    EXPECT_EQ(needed, 16u);
    BYTE buffer[24];
    memset(buffer, 0xEE, sizeof buffer);
    uint64_t room = 15;
    EXPECT_EQ(addPadding(buffer, 5, &room), ERROR_MORE_DATA);
    EXPECT_EQ(room, 16u);
    EXPECT_EQ(addPadding(buffer, 5, &room), 0u);
    EXPECT_EQ(ToHex(buffer, 17), "eeeeeeeeee8000000000000000000000ee");

    const struct {
        const char *data;
        uint64_t length;
    } unpadded[] = {
        {"0102038000000000", 3},
        {"80", 0},  // an empty text and no padding are one answer: invalid
        {"01020304050607080910111213141516171819202122232425", 0},  // no 0x80 among the last 16 bytes
        {"018000000000000000000000000000000000", 0},  // the 0x80 lies 17 bytes back
        {"01028000000000000000000000000000", 2},
        {"0102800001", 0},  // 0x80 followed by something else
        {"", 0},
    };
    for (const auto &test : unpadded) {
        const Bytes data = FromHex(test.data);
        EXPECT_EQ(lengthWithoutPadding(data.data(), data.size()), test.length) << test.data;
    }
}

// The steps on crafted answers: the "cipher" leaves the bytes as they are and the "MAC" is the XOR of every
// fourth byte, so that any plain text can be laid out.
DWORD SameBytes(void *, const BYTE *source, uint64_t length, BYTE *destination, uint64_t *destinationLength,
                TRdrProviderContext_) {
    if (destination != nullptr) memmove(destination, source, length);
    *destinationLength = length;
    return 0;
}
DWORD SameBytesOut(const BYTE *source, uint64_t length, BYTE *destination, uint64_t *destinationLength, DWORD *word,
                   TRdrProviderContext_ context) {
    *word = 0;
    return SameBytes(nullptr, source, length, destination, destinationLength, context);
}
DWORD XorMac(const BYTE *data, uint64_t length, BYTE *out, uint64_t *outLength, TRdrProviderContext_) {
    memset(out, 0, 4);
    for (uint64_t i = 0; i < length; ++i) out[i % 4] ^= data[i];
    *outLength = 4;
    return 0;
}

Bytes Sealed(const std::string &plainHex, bool pad) {
    Bytes text = FromHex(plainHex);
    auto padTo = [](Bytes &data) {
        const uint64_t size = sizeWithPadding(data.size());
        data.push_back(0x80);
        data.resize(size, 0);
    };
    if (pad) padTo(text);
    BYTE mac[4];
    uint64_t macLength = 4;
    XorMac(text.data(), text.size(), mac, &macLength, {});
    text.insert(text.end(), mac, mac + 4);
    if (pad) padTo(text);
    text.push_back(0x90);
    text.push_back(0x00);
    return text;
}

TEST(ReaderSecureMessaging, DecryptedAnswersAreCheckedBeforeUse) {
    const struct {
        const char *name;
        Bytes answer;
        bool pad;
        DWORD result;
        const char *plain;
    } cases[] = {
        {"padded", Sealed("0102039000", true), true, 0, "0102039000"},
        {"unpadded", Sealed("0102039000", false), false, 0, "0102039000"},
        {"status word alone", Sealed("6A82", true), true, 0, "6A82"},
        {"12 bytes with padding", FromHex("0102030405060708090A9000"), true, SCARD_W_SECURITY_VIOLATION, ""},
        {"7 bytes without", FromHex("01020304059000"), false, SCARD_W_SECURITY_VIOLATION, ""},
        {"not ending 90 00",
         [] {
             Bytes b = Sealed("0102039000", true);
             b.back() = 0x01;
             return b;
         }(),
         true, SCARD_W_SECURITY_VIOLATION, ""},
        {"no 0x80 in the last 16 bytes", FromHex("0102030405060708090A0B0C0D0E0F109000"), true,
         SCARD_W_SECURITY_VIOLATION, ""},
        {"too short for its MAC after unpadding",
         FromHex("01028000000000000000000000000000"
                 "9000"),
         true, SCARD_W_SECURITY_VIOLATION, ""},
        {"MAC and status word only",
         FromHex("9000"
                 "00000000"
                 "9000"),
         false, SCARD_W_SECURITY_VIOLATION, ""},
        {"wrong MAC",
         [] {
             Bytes b = Sealed("0102039000", false);
             b[5] ^= 0x40;
             return b;
         }(),
         false, SCARD_W_SECURITY_VIOLATION, ""},
        {"inner padding missing", Sealed("0102030405060708090A0B0C0D0E0F10", false), true, SCARD_W_SECURITY_VIOLATION,
         ""},
    };
    for (const auto &test : cases) {
        SCOPED_TRACE(test.name);
        BYTE out[64];
        uint64_t outLength = sizeof out;
        EXPECT_EQ(MakeDecryptedAnswer(XorMac, SameBytes, test.pad ? 1 : 0, test.answer.data(), test.answer.size(), out,
                                      &outLength, {}),
                  test.result);
        if (test.result == 0) {
            EXPECT_EQ(ToHex(out, outLength), ToHex(FromHex(test.plain)));
        }
    }

    const Bytes answer = Sealed("0102039000", true);
    BYTE out[4];
    uint64_t outLength = sizeof out;
    EXPECT_EQ(MakeDecryptedAnswer(XorMac, SameBytes, 1, answer.data(), answer.size(), out, &outLength, {}),
              SCARD_E_INSUFFICIENT_BUFFER);
    EXPECT_EQ(outLength, 5u);
    EXPECT_EQ(MakeDecryptedAnswer(nullptr, SameBytes, 1, answer.data(), answer.size(), out, &outLength, {}),
              NTE_BAD_DATA);
}

TEST(ReaderSecureMessaging, SecureCommandsHaveTheirSizeAndLimits) {
    BYTE out[256];
    const Bytes five = FromHex("00B0000004");
    const struct {
        uint32_t pad;
        uint64_t length;
        DWORD result;
        uint64_t total;
    } cases[] = {
        {1, 5, 0, 5 + 24},         {0, 5, 0, 5 + 9},     {1, 234, 0, 5 + 248},
        {1, 235, NTE_BAD_DATA, 0}, {0, 246, 0, 5 + 250}, {0, 247, NTE_BAD_DATA, 0},
    };
    for (const auto &test : cases) {
        SCOPED_TRACE(::testing::Message() << "pad " << test.pad << ", " << test.length << " bytes");
        Bytes command = Pattern(test.length, 3);
        if (test.length == 5) command = five;
        uint64_t outLength = sizeof out;
        EXPECT_EQ(
            MakeSecureCommand(XorMac, SameBytesOut, test.pad, command.data(), command.size(), out, &outLength, {}),
            test.result);
        if (test.result != 0) continue;
        EXPECT_EQ(outLength, test.total);
        EXPECT_EQ(ToHex(out, 5), ToHex(FromHex("84000000")) + ToHex(Bytes{static_cast<uint8_t>(test.total - 5)}));
        EXPECT_EQ(ToHex(out + 5, command.size()), ToHex(command));
    }
    uint64_t small = 255;
    EXPECT_EQ(MakeSecureCommand(XorMac, nullptr, 1, five.data(), five.size(), out, &small, {}), NTE_FAIL);
    uint64_t room = sizeof out;
    EXPECT_EQ(MakeSecureCommand(XorMac, nullptr, 1, five.data(), five.size(), out, &room, {}), NTE_BAD_DATA);
}

// The commands on the wire and the card's reading of them, on both protocols, with and without padding.
TEST_P(ReaderSecureMessagingPeer, TheCardReadsEverySecureCommand) {
    const bool pad = GetParam();
    for (const uint32_t protocol : {READER_PROTOCOL_T1, READER_PROTOCOL_T0}) {
        SCOPED_TRACE(protocol == READER_PROTOCOL_T1 ? "T=1" : "T=0");
        SecureBench bench(pad, protocol);
        ASSERT_TRUE(bench.host().ready());
        Bytes answer;
        const Bytes five = FromHex("00B0000004");
        EXPECT_EQ(bench.Secure(five, &answer), 0u);
        const size_t field = pad ? 24 : 9;
        const size_t total = 5 + field + (protocol == READER_PROTOCOL_T1 ? 1 : 0);
        ASSERT_EQ(bench.Sent().size(), 1u);
        EXPECT_EQ(bench.Sent()[0].size(), total);
        EXPECT_EQ(ToHex(Bytes(bench.Sent()[0].begin(), bench.Sent()[0].begin() + 5)),
                  ToHex(FromHex("84000000")) + ToHex(Bytes{static_cast<uint8_t>(field)}));
        ASSERT_EQ(bench.channel().Read().size(), 1u);
        EXPECT_EQ(ToHex(bench.channel().Read()[0]), ToHex(five));
        const std::optional<Bytes> plain = bench.card().Transmit(five).answer;
        ASSERT_TRUE(plain.has_value());
        EXPECT_EQ(ToHex(answer), ToHex(*plain));

        const Bytes longest = [&] {
            Bytes c = FromHex("00D60000");
            const size_t data = (pad ? 234 : 246) - 5;
            c.push_back(static_cast<uint8_t>(data));
            const Bytes filler = Pattern(data, 9);
            c.insert(c.end(), filler.begin(), filler.end());
            return c;
        }();
        EXPECT_EQ(bench.Secure(longest, &answer), 0u);
        EXPECT_LE(bench.Sent().back().size(), 256u);
        ASSERT_EQ(bench.channel().Read().size(), 2u);
        EXPECT_EQ(ToHex(bench.channel().Read()[1]), ToHex(longest));
        Bytes tooLong = longest;
        tooLong.push_back(0);
        EXPECT_EQ(bench.Secure(tooLong, &answer), NTE_BAD_DATA);
        EXPECT_EQ(bench.Sent().size(), 2u);
    }
}

// Plain and secure exchanges in any order keep the streams of both directions in step (the answers' well past
// its first key meshing at 1 KiB), including 61xx and 6Cxx on the secure command and a plain answer fetched with
// secure GET RESPONSEs.
TEST_P(ReaderSecureMessagingPeer, PlainAndSecureExchangesInterleave) {
    const bool pad = GetParam();
    SecureBench bench(pad);
    ASSERT_TRUE(bench.host().ready());
    const Bytes file = Pattern(600, 1);
    Bytes answer;
    uint16_t status = 0;
    ASSERT_EQ(bench.Simple(false, "00A4000C", {0x2F, 0x01}, 0, nullptr, &status), 0u);
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE(round);
        const size_t offset = round * 30, length = 100 + round * 10;
        const std::string header =
            "00B0" + ToHex(Bytes{static_cast<uint8_t>(offset >> 8), static_cast<uint8_t>(offset)});
        if (round == 3) bench.channel().DeferNextAnswer();
        if (round == 4) bench.channel().AskLeNext(static_cast<uint8_t>(length));
        if (round == 7) {
            cardsim::Fault chain;
            chain.kind = cardsim::Fault::Kind::Chain61;
            chain.count = 3;
            bench.card().ScriptFault(1, chain);
        }
        const bool secure = round % 3 != 2;
        ASSERT_EQ(bench.Simple(secure, header, {}, length, &answer, &status), 0u);
        const Bytes expected(file.begin() + offset, file.begin() + offset + length);
        EXPECT_EQ(ToHex(answer), ToHex(expected));
    }
    size_t secure = 0;
    for (const Bytes &sent : bench.Sent()) secure += sent[0] == 0x84 ? 1 : 0;
    // Eight secure reads, one sent twice for its Le, and three secure GET RESPONSEs for the chained answer.
    EXPECT_EQ(secure, 8u + 1u + 3u);
    EXPECT_EQ(bench.channel().Read().size(), 8u + 3u);
}

// A tampered secure answer is refused; the streams stay in step, so the next exchange works.
TEST_P(ReaderSecureMessagingPeer, ATamperedAnswerIsRefused) {
    const bool pad = GetParam();
    SecureBench bench(pad);
    ASSERT_TRUE(bench.host().ready());
    Bytes answer;
    uint16_t status = 0;
    ASSERT_EQ(bench.Simple(false, "00A4000C", {0x2F, 0x01}, 0, nullptr, &status), 0u);
    const Bytes read = FromHex("00B0000008");
    // The answer is eight data bytes and 90 00 (10 bytes), padded to 16 when padding, then the MAC.
    const size_t mac = pad ? 16 : 10;
    for (const size_t at : {size_t{0}, size_t{9}, mac, mac + 3}) {
        SCOPED_TRACE(at);
        bench.channel().TamperNextAnswer(at);
        EXPECT_EQ(bench.Secure(read, &answer), SCARD_W_SECURITY_VIOLATION);
        EXPECT_EQ(bench.Secure(read, &answer), 0u);
        EXPECT_EQ(ToHex(answer), ToHex(Pattern(8, 1)) + ToHex(FromHex("9000")));
    }
    // No secure answer is 300 bytes long: the exchange refuses it before anything is deciphered.
    Bytes tooLong = Pattern(300, 3);
    tooLong.insert(tooLong.end(), {0x90, 0x00});
    bench.ReplaceNextAnswer(tooLong);
    EXPECT_EQ(bench.Secure(read, &answer), static_cast<DWORD>(ERROR_MORE_DATA));
    EXPECT_TRUE(answer.empty());
}

// The card reads no tampered command: it ends its session and answers a bare status word, which the reader
// turns into a request for a new session.
TEST_P(ReaderSecureMessagingPeer, TheCardRefusesATamperedCommand) {
    const bool pad = GetParam();
    const Bytes read = FromHex("00B0000008");
    // The field's first byte (the plain command), its MAC's first byte, and its last byte (padding when padding).
    for (const long at : {5L, pad ? 5L + 16 : 5L + 5, pad ? 5L + 23 : 5L + 8}) {
        SCOPED_TRACE(at);
        SecureBench bench(pad, READER_PROTOCOL_T0);
        ASSERT_TRUE(bench.host().ready());
        Bytes answer;
        bench.CorruptNextCommand(at);
        EXPECT_EQ(bench.Secure(read, &answer), RDR_REQ_DROP_SM);
        EXPECT_EQ(ToHex(answer), ToHex(FromHex("6988")));
        EXPECT_FALSE(bench.channel().Running());
        EXPECT_TRUE(bench.channel().Read().empty());
    }
}

// A bare status word where a secure answer belongs drops the session, and so does a host without one; a card
// whose answers do not fit, and bad calls, are refused before anything is sent.
TEST_P(ReaderSecureMessagingPeer, WithoutASessionTheCarrierLayerIsAskedForANewOne) {
    SecureBench bench(GetParam());
    ASSERT_TRUE(bench.host().ready());
    Bytes answer;
    bench.channel().Drop();
    EXPECT_EQ(bench.Secure(FromHex("00B0000008"), &answer), RDR_REQ_DROP_SM);
    EXPECT_EQ(ToHex(answer), ToHex(FromHex("6982")));

    bench.channel().Start(kCipherKey, kMacKey, kIv);
    bench.host().dropped = true;
    const size_t sent = bench.Sent().size();
    EXPECT_EQ(bench.Secure(FromHex("00B0000008"), &answer), RDR_REQ_DROP_SM);
    EXPECT_EQ(bench.Sent().size(), sent);

    BYTE buffer[8];
    uint64_t length = sizeof buffer;
    const BYTE header[] = {0x00, 0xB0, 0x00};
    EXPECT_EQ(SendSecureAPDU(bench.reader(), header, sizeof header, buffer, &length), ERROR_INVALID_PARAMETER);
    length = 1;
    EXPECT_EQ(SendSecureAPDU(bench.reader(), header, 4, buffer, &length), ERROR_INVALID_PARAMETER);
    bench.reader()->decrypt = nullptr;
    length = sizeof buffer;
    EXPECT_EQ(SendSecureAPDU(bench.reader(), header, 4, buffer, &length), NTE_FAIL);
    EXPECT_EQ(bench.Sent().size(), sent);
}

// Through pcscd, to the simulator program's cards (file 0101 holds 01 .. 08) whose secure messaging the test
// started on the host session's keys: plain and secure exchanges in a row on a T=1 and a T=0 card, secure GET
// RESPONSEs for a T=0 card's waiting answer, and a dropped session.
TEST(ReaderSecureMessaging, ThroughPcscdTheSimulatedCardsReadEverySecureCommand) {
    ZT_REQUIRE_PCSC_STACK();
    ZT_NEED_GOST_ENGINE();
    RunOverPrivatePcscd([] {
        zt::testing::PcscdFixture stack(TwoCards(), "Cardsim Secure", {"t1", "t0"});
        ASSERT_TRUE(stack.ok());
        for (const size_t slot : {0u, 1u}) {
            const std::string name = slot == 0 ? "t1" : "t0";
            SCOPED_TRACE(name);
            Json::Value start;
            start["op"] = "secure";
            start["card"] = name;
            start["pad"] = slot == 0;
            start["cipher"] = ToHex(kCipherKey);
            start["mac"] = ToHex(kMacKey);
            start["iv"] = ToHex(kIv);
            ASSERT_TRUE(stack.command(start)["ok"].asBool());

            ReaderContext context(stack.readerName(slot));
            TPCSCContext_ *reader = context.get();
            TSharedSmartcard_ *card = nullptr;
            ASSERT_EQ(get_shared_smartcardhandle(reader, 3, &card), 0u);
            ASSERT_EQ(context.remember(card), 0u);
            reader->shared_card = card;
            reader->atr = nullptr;
            HostSession host(kCipherKey, kMacKey, kIv);
            ASSERT_TRUE(host.ready());
            TSupSysContext_ instance{};
            instance.table = pcsc_reader_get_table();
            instance.handler_context = reader;
            TRdrProviderInfoBlock_ info{host.context(), HostSession::Callbacks()};
            ASSERT_EQ(supsys_call(&instance, SUPSYS_FUN_PROVIDER_INFO, &info), 0u);
            reader->pad = slot == 0 ? 1 : 0;
            TReaderTransport_ transport;
            pcsc_fill_transport(reader, nullptr, &transport);

            const BYTE select[] = {0x00, 0xA4, 0x00, 0x00}, read[] = {0x00, 0xB0, 0x00, 0x00};
            const BYTE file[] = {0x01, 0x01};
            auto Run = [&](bool secure, const BYTE *header, const BYTE *data, uint64_t dataLength,
                           uint64_t expected) {
                BYTE answer[256];
                uint64_t length = expected;
                const DWORD result = transport.SendSimpleAPDU(reader, secure ? 1 : 0, nullptr, header, data,
                                                              dataLength, answer, &length, nullptr);
                return result == 0 ? ToHex(answer, length) : "error " + std::to_string(result);
            };
            const std::string contents = ToHex(Bytes{1, 2, 3, 4, 5, 6, 7, 8});
            EXPECT_EQ(Run(true, select, file, sizeof file, 0).substr(0, 2), "62");  // its FCP template
            EXPECT_EQ(Run(true, read, nullptr, 0, 8), contents);
            EXPECT_EQ(Run(false, read, nullptr, 0, 8), contents);
            EXPECT_EQ(Run(true, read, nullptr, 0, 8), contents);
            EXPECT_EQ(Run(false, select, file, sizeof file, 0).substr(0, 2), "62");
            EXPECT_EQ(Run(true, read, nullptr, 0, 8), contents);

            Json::Value log;
            log["op"] = "secure-log";
            log["card"] = name;
            const Json::Value readBack = stack.command(log)["read"];
            // Under T=0 the SELECT's answer waits for a GET RESPONSE, itself a secure command.
            EXPECT_EQ(readBack.size(), slot == 0 ? 4u : 5u) << readBack.toStyledString();
            EXPECT_EQ(readBack[0].asString(), ToHex(Bytes{0x00, 0xA4, 0x00, 0x00, 0x02, 0x01, 0x01}) +
                                                  (slot == 0 ? std::string("00") : std::string()));

            Json::Value drop;
            drop["op"] = "secure";
            drop["card"] = name;
            drop["drop"] = true;
            ASSERT_TRUE(stack.command(drop)["ok"].asBool());
            BYTE answer[16];
            uint64_t length = sizeof answer;
            const BYTE plain[] = {0x00, 0xB0, 0x00, 0x00, 0x08};
            EXPECT_EQ(transport.SendSecureAPDU(reader, plain, sizeof plain, answer, &length), RDR_REQ_DROP_SM);
            EXPECT_EQ(ToHex(answer, length), ToHex(Bytes{0x69, 0x82}));
            EXPECT_EQ(end_transaction(reader, reader->shared_card), 0u);
            EXPECT_EQ(release_shared_smartcardhandle(reader->shared_card, 0), 0u);
            reader->shared_card = nullptr;
        }
    });
}

// The carrier layer's road through pcscd: a card module reads its unique name under secure messaging (a select and
// a read, with a plain read between); the PC/SC reader wraps its commands with the carrier layer's services under
// a session the test put into the record's cache from 64 key bytes, and the simulated card unwraps them on
// OpenSSL under the same bytes. A secure answer the reader cannot trust ends the call with 0x8010006A and leaves
// the session as it was. When the card ends the session (it dropped it, or a MAC it reads is wrong) the reader
// asks the carrier layer to log out; the layer drops its session and logs out once, and as the call cannot go on
// without a session that only an authentication sets up, it ends as not authenticated without sending anything.
// A new session on both sides carries the next call.
TEST(ReaderSecureMessaging, ThroughPcscdTheCarrierLayersSessionCarriesACardModulesCommands) {
    ZT_REQUIRE_PCSC_STACK();
    ZT_NEED_GOST_ENGINE();
    RunOverPrivatePcscd([] {
        zt::testing::PcscdFixture stack(TwoCards(), "Cardsim Secure", {"t1"});
        ASSERT_TRUE(stack.ok());
        RegisterCardModules(
            {{"smcard", CardModuleKind::SecureMessaging, zt::testing::kAtrT1, "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFF", ""}});
        ReaderList list;
        Reader reader(list, stack.readerName(0));
        ASSERT_NE(reader.instance, nullptr);
        zt::carrier::testing::RecordOnReader record(reader.instance);
        _KV_CALL_CTX_ *ctx = record.ctx();
        _CRYPT_CONTAINER_ *container = record.container();
        current_params *params = record.params();
        params->fkc_flags = FKC_SECURE_MESSAGING;
        ASSERT_EQ(crdr_select_applet(ctx, container, params, 0), 0u);
        ASSERT_EQ(car_set_provider_callbacks(ctx, container, params, &zt::carrier::CarrierProviderCallbacks()), 0u);
        EXPECT_EQ(reader.context()->pad, 1u);

        Bytes keys(64);
        for (size_t i = 0; i < keys.size(); ++i) keys[i] = static_cast<uint8_t>(0x4B * i + 5);
        const Bytes cipherKey(keys.begin(), keys.begin() + 32), macKey(keys.begin() + 32, keys.end());
        auto simulator = [&stack](const char *op, const char *key = nullptr, const Json::Value &value = {}) {
            Json::Value command;
            command["op"] = op;
            command["card"] = "t1";
            if (key != nullptr) command[key] = value;
            return stack.command(command);
        };
        // A new session on both sides; the card MACs under the key given.
        auto start = [&](const Bytes &cardMacKey) {
            Json::Value command;
            command["op"] = "secure";
            command["card"] = "t1";
            command["pad"] = true;
            command["cipher"] = ToHex(cipherKey);
            command["mac"] = ToHex(cardMacKey);
            command["iv"] = ToHex(Bytes(8, 0));
            if (!stack.command(command)["ok"].asBool()) return DWORD{NTE_FAIL};
            return zt::carrier::testing::StartSecureMessaging(ctx, container, params, 0x30, "card-pin", keys);
        };
        // The module's unique name, or the carrier call's code.
        auto unique = [&]() -> std::string {
            char buffer[64] = {};
            uint64_t length = sizeof buffer - 1;
            const DWORD rc = car_unique_get(ctx, container, params, &length, buffer);
            return rc == 0 ? std::string(buffer, length) : std::to_string(rc);
        };
        const std::string untrusted = std::to_string(SCARD_W_SECURITY_VIOLATION),
                          notAuthenticated = std::to_string(SCARD_W_CARD_NOT_AUTHENTICATED);
        auto readByCard = [&] { return simulator("secure-log")["read"].size(); };
        const std::string name = "smcard-01020304";

        ASSERT_EQ(start(macKey), 0u);
        EXPECT_EQ(unique(), name);
        ASSERT_TRUE(simulator("secure-next", "defer", true)["ok"].asBool());
        EXPECT_EQ(unique(), name);  // the select's answer behind 61 xx
        ASSERT_TRUE(simulator("secure-next", "le", 0x20)["ok"].asBool());
        EXPECT_EQ(unique(), name);  // the select refused with 6C 20
        const Json::Value read = simulator("secure-log")["read"];
        ASSERT_EQ(read.size(), 6u) << read.toStyledString();
        EXPECT_EQ(read[0].asString().substr(0, 14), ToHex(Bytes{0x00, 0xA4, 0x02, 0x0C, 0x02, 0x01, 0x01}));
        EXPECT_EQ(read[1].asString().substr(0, 8), ToHex(Bytes{0x00, 0xB0, 0x00, 0x00}));

        // A bit flipped in the MAC of the select's answer, then in its cipher text.
        for (const int at : {8, 0}) {
            ASSERT_TRUE(simulator("secure-next", "tamper", at)["ok"].asBool());
            EXPECT_EQ(unique(), untrusted) << at;
            EXPECT_EQ(unique(), name) << at;
        }

        const struct {
            const char *name;
            std::function<void()> end;
        } endings[] = {
            {"the card dropped the session", [&] { ASSERT_TRUE(simulator("secure", "drop", true)["ok"].asBool()); }},
            {"the card reads a wrong MAC", [&] { ASSERT_EQ(start(cipherKey), 0u); }},
        };
        for (const auto &ending : endings) {
            SCOPED_TRACE(ending.name);
            ending.end();
            const size_t before = readByCard();
            ClearCardModuleEvents();
            EXPECT_EQ(unique(), notAuthenticated);
            EXPECT_EQ(params->sm_kind, 0u);
            EXPECT_EQ(readByCard(), before);
            const std::vector<std::string> events = CardModuleEvents();
            EXPECT_EQ(std::count(events.begin(), events.end(), "logout smcard"), 1) << events.size();
            ASSERT_EQ(start(macKey), 0u);
            EXPECT_EQ(unique(), name);
        }
    });
}

INSTANTIATE_TEST_SUITE_P(Padding, ReaderSecureMessagingPeer, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &info) { return info.param ? "Padded" : "Unpadded"; });

// The hooks: the module sees the provider's block first, the reader keeps the three callbacks and the context
// words, and pads unless the module's crypto flags say otherwise.
DWORD gModuleInfoCalls = 0;
uint32_t gModuleCryptFlags = 0;
DWORD ModuleProviderInfo(void *, void *) {
    ++gModuleInfoCalls;
    return NTE_FAIL;  // ignored
}
DWORD ModuleFlags(void *, void *block) {
    auto *param = static_cast<TRdrParamBlock_ *>(block);
    if (param->param != RDR_PARAM_FKC_CRYPT_FLAGS) return NTE_BAD_TYPE;
    param->value = gModuleCryptFlags;
    return 0;
}
DWORD ModuleRefuses(void *, void *) { return NTE_BAD_TYPE; }
DWORD ModuleSmState(void *, void *) { return 0x1234; }
constexpr TSupSysFunction_ kSmFlagsModule[] = {{SUPSYS_FUN_GET_PARAM, ModuleFlags},
                                               {SUPSYS_FUN_PROVIDER_INFO, ModuleProviderInfo},
                                               {SUPSYS_FUN_SET_SM_STATE, ModuleSmState}};
constexpr TSupSysFunction_ kSmRefusingModule[] = {{SUPSYS_FUN_GET_PARAM, ModuleRefuses}};
constexpr TSupSysFunction_ kSmSilentModule[] = {{SUPSYS_FUN_PROVIDER_INFO, ModuleProviderInfo}};
static_assert(supsys_table_sorted(kSmFlagsModule));
constexpr TSupSysFunctionTable_ kSmFlagsTable{std::size(kSmFlagsModule), kSmFlagsModule};
constexpr TSupSysFunctionTable_ kSmRefusingTable{std::size(kSmRefusingModule), kSmRefusingModule};
constexpr TSupSysFunctionTable_ kSmSilentTable{std::size(kSmSilentModule), kSmSilentModule};

TEST(ReaderSecureMessaging, ProviderInfoKeepsTheCallbacksAndAsksWhetherToPad) {
    const struct {
        const char *name;
        const TSupSysFunctionTable_ *table;
        uint32_t flags;
        uint32_t pad;
        DWORD infoCalls;
        DWORD smState;
    } cases[] = {
        {"no module", nullptr, 0, 1, 0, ERROR_NOT_SUPPORTED},
        {"module without parameters", &kSmSilentTable, 0, 1, 1, ERROR_NOT_SUPPORTED},
        {"module refusing the parameter", &kSmRefusingTable, 0, 0, 0, ERROR_NOT_SUPPORTED},
        {"flags with padding", &kSmFlagsTable, 0x04, 1, 1, 0x1234},
        {"flags without padding", &kSmFlagsTable, 0x0B, 0, 1, 0x1234},
        {"padding bit beyond the first byte", &kSmFlagsTable, 0x0400, 0, 1, 0x1234},
    };
    for (const auto &test : cases) {
        SCOPED_TRACE(test.name);
        cardsim::Card card(cardsim::PlainPersonality(FromHex(zt::testing::kAtrT1)));
        LinkedReader linked(
            "Virtual PCD 00 00", READER_PROTOCOL_T1, [&](const Bytes &apdu) { return card.Transmit(apdu); },
            [] { return true; });
        TSupSysContext_ module{};
        TModuleListElem_ element{};
        if (test.table != nullptr) {
            module.table = test.table;
            element.module = &module;
            linked.reader()->modules = linked.reader()->selected = &element;
        }
        gModuleInfoCalls = 0;
        gModuleCryptFlags = test.flags;
        TRdrProviderInfoBlock_ info{{{11, 22, 33, 0, 0}}, HostSession::Callbacks()};
        EXPECT_EQ(supsys_call(linked.instance(), SUPSYS_FUN_PROVIDER_INFO, &info), 0u);
        EXPECT_EQ(gModuleInfoCalls, test.infoCalls);
        const TPCSCContext_ *reader = linked.reader();
        EXPECT_EQ(reader->pad, test.pad);
        EXPECT_EQ(reader->provider_context.words[2], 33u);
        EXPECT_EQ(reinterpret_cast<uint64_t>(reader->encrypt), info.callbacks.words[RDR_CALLBACK_SM_ENCRYPT]);
        EXPECT_EQ(reinterpret_cast<uint64_t>(reader->decrypt), info.callbacks.words[RDR_CALLBACK_SM_DECRYPT]);
        EXPECT_EQ(reinterpret_cast<uint64_t>(reader->compute_mac), info.callbacks.words[RDR_CALLBACK_SM_COMPUTE_MAC]);
        TSupSysSmStateBlock_ state{};
        EXPECT_EQ(supsys_call(linked.instance(), SUPSYS_FUN_SET_SM_STATE, &state), test.smState);
        linked.reader()->modules = linked.reader()->selected = nullptr;
    }
}

}  // namespace
}  // namespace zt::pcsc::testing
