// The hash-showing reader: the carrier hash computed by the simulator's reader through the support runtime's
// carrier-hash calls, the reader's commands byte by byte, its answers good and bad, the names it is known by, and
// a card module that hashes itself winning over the reader.
#include <gtest/gtest.h>
#include <winapi/alg_id.h>
#include <winapi/errors.h>

#include <string>
#include <vector>

#include "cardsim/card_crypto.h"
#include "cardsim/hash_reader.h"
#include "carrier/hashing.h"
#include "hex.h"
#include "pcsc/pcsc_reader.h"
#include "pcsc/reader_context.h"
#include "pcsc/smartcard_manager.h"
#include "pcsc_testing.h"
#include "provider_services.h"
#include "support/rdr.h"
#include "test_card_module.h"

namespace zt::pcsc::testing {
namespace {

using cardsim::Bytes;
using cardsim::HashReader;
using zt::testing::FromHex;
using zt::testing::ToHex;

constexpr const char *kHashReaderName = "Virtual Nimbrel Pellmark 100 00 00";
constexpr DWORD kAlgorithms[] = {CALG_SHA1, CALG_GR3411, CALG_GR3411_2012_256, CALG_GR3411_2012_512};

// A simulated card in a simulated reader of the name, behind the PC/SC reader module's table.
class ReaderBench {
public:
    explicit ReaderBench(const std::string &name = kHashReaderName)
        : card_(cardsim::PlainPersonality(FromHex(zt::testing::kAtrT1))),
          hashReader_(card_.AsTransmit()),
          linked_(
              name, READER_PROTOCOL_T1, [this](const Bytes &apdu) { return hashReader_.Transmit(apdu); },
              [this] { return card_.Powered(); }) {
        card_.PowerOn();
    }
    const TSupSysContext_ *instance() const { return linked_.instance(); }
    TPCSCContext_ *reader() { return linked_.reader(); }
    HashReader &hashReader() { return hashReader_; }

private:
    cardsim::Card card_;
    HashReader hashReader_;
    LinkedReader linked_;
};

// OpenSSL's value of the data, as `openssl dgst` gives it.
Bytes OpenSslHash(DWORD algorithm, const Bytes &data) {
    void *hash = cardsim::crypto::HashStart(algorithm);
    EXPECT_NE(hash, nullptr);
    if (hash == nullptr) return {};
    uint8_t value[64];
    unsigned length = 0;
    EXPECT_TRUE(cardsim::crypto::HashUpdate(hash, data.data(), data.size()));
    EXPECT_TRUE(cardsim::crypto::HashFinish(hash, value, &length));
    cardsim::crypto::HashFree(hash);
    return Bytes(value, value + length);
}

Bytes Data(size_t length) {
    Bytes data(length);
    for (size_t i = 0; i < length; ++i) data[i] = static_cast<uint8_t>(i * 7 + 3);
    return data;
}

// The value of the data through the support runtime's carrier-hash calls, or the first failure.
DWORD CarrierHash(const TSupSysContext_ *instance, DWORD algorithm, const Bytes &data, Bytes *value) {
    TRdrHash_ *hash = nullptr;
    DWORD result = rdr_crypt_hash_init(instance, algorithm, &hash);
    if (result != 0) return result;
    uint64_t taken = 0;
    result = rdr_crypt_hash_data(instance, hash, data.data(), data.size(), &taken);
    if (result == 0) {
        BYTE buffer[RDR_HASH_VALUE_MAX];
        uint64_t length = sizeof(buffer);
        result = rdr_crypt_hash_getval(instance, hash, buffer, &length);
        if (result == 0) value->assign(buffer, buffer + length);
    }
    const DWORD destroyed = rdr_crypt_hash_destroy(instance, hash);
    return result != 0 ? result : destroyed;
}

TEST(HashReader, ValuesEqualOpenSslsForEveryAlgorithmAndShowTheWholeData) {
    for (const DWORD algorithm : kAlgorithms) {
        for (const size_t length : {0u, 1u, 224u, 225u, 500u, 10000u}) {
            SCOPED_TRACE(::testing::Message() << std::hex << algorithm << std::dec << ", " << length << " bytes");
            ReaderBench bench;
            const Bytes data = Data(length);
            Bytes value;
            ASSERT_EQ(CarrierHash(bench.instance(), algorithm, data, &value), 0u);
            EXPECT_EQ(ToHex(value), ToHex(OpenSslHash(algorithm, data)));
            ASSERT_EQ(bench.hashReader().Shown().size(), 1u);
            EXPECT_TRUE(bench.hashReader().Shown()[0] == data);
        }
    }
}

TEST(HashReader, A512BitHashOf500BytesGoesAsStartThreeDataCommandsAndFinish) {
    ReaderBench bench;
    Bytes value;
    ASSERT_EQ(CarrierHash(bench.instance(), CALG_GR3411_2012_512, Data(500), &value), 0u);
    const std::vector<Bytes> &commands = bench.hashReader().Commands();
    ASSERT_EQ(commands.size(), 5u);
    EXPECT_EQ(ToHex(commands[0]), "f001050100");
    const Bytes handle{commands[1][5]};
    for (size_t i = 1; i <= 3; ++i) EXPECT_EQ(ToHex(Bytes(commands[i].begin(), commands[i].begin() + 4)), "f0010502");
    EXPECT_EQ(commands[1][4], 225);
    EXPECT_EQ(commands[2][4], 225);
    EXPECT_EQ(commands[3][4], 53);
    EXPECT_EQ(commands[3].size(), 5u + 53u);
    EXPECT_EQ(ToHex(commands[4]), "f001050301" + ToHex(handle) + "00");
    EXPECT_EQ(value.size(), 64u);
}

// The reader's answers to one of its commands, and what the carrier hash makes of them. The finish is received
// with room for the value and the status word only, so a longer answer is the transport's 234.
TEST(HashReader, ReaderAnswersGiveTheirCodes) {
    const std::string value64(128, 'A');
    struct Case {
        const char *name;
        uint8_t step;
        std::string answer;
        DWORD expected;
    } cases[] = {
        {"start not supported", HashReader::kStart, "6B00", ERROR_NOT_SUPPORTED},
        {"start with a wrong class", HashReader::kStart, "6E00", ERROR_INVALID_PARAMETER},
        {"start of another status", HashReader::kStart, "6A80", ERROR_INVALID_PARAMETER},
        {"start without a handle", HashReader::kStart, "9000", ERROR_INVALID_PARAMETER},
        {"start with two handle bytes", HashReader::kStart, "41429000", ERROR_INVALID_PARAMETER},
        {"start of one byte", HashReader::kStart, "90", ERROR_INVALID_PARAMETER},
        {"data refused", HashReader::kData, "6700", ERROR_INVALID_PARAMETER},
        {"data declined", HashReader::kData, "6600", SCARD_W_CANCELLED_BY_USER},
        {"finish declined by the user", HashReader::kFinish, "6600", SCARD_W_CANCELLED_BY_USER},
        {"finish one byte short", HashReader::kFinish, value64.substr(2) + "9000", ERROR_INVALID_PARAMETER},
        {"finish of the status word alone", HashReader::kFinish, "9000", ERROR_INVALID_PARAMETER},
        {"finish one byte long", HashReader::kFinish, value64 + "AA9000", ERROR_MORE_DATA},
        {"finish of the value length", HashReader::kFinish, value64 + "9000", 0},
    };
    for (const Case &test : cases) {
        SCOPED_TRACE(test.name);
        ReaderBench bench;
        bench.hashReader().Script(test.step, FromHex(test.answer));
        Bytes value;
        EXPECT_EQ(CarrierHash(bench.instance(), CALG_GR3411_2012_512, Data(10), &value), test.expected);
        if (test.expected == 0) {
            EXPECT_EQ(ToHex(value), ToHex(FromHex(value64)));
        }
    }
}

// The reader's handlers as the carrier layer's hashing reaches them, block by block.
struct ReaderHash {
    explicit ReaderHash(ReaderBench &bench, DWORD algorithm = CALG_GR3411_2012_256) : bench(bench) {
        TRdrHashInitBlock_ init{algorithm, nullptr};
        EXPECT_EQ(supsys_call(bench.instance(), SUPSYS_FUN_HASH_INIT, &init), 0u);
        handle = init.handle;
    }
    DWORD data(const Bytes &bytes, uint64_t *taken) {
        TRdrHashDataBlock_ block{handle, bytes.size(), bytes.data(), 0};
        const DWORD result = supsys_call(bench.instance(), SUPSYS_FUN_HASH_DATA, &block);
        *taken = block.taken;
        return result;
    }
    DWORD value(Bytes *out) {
        TRdrHashValueBlock_ block{handle, {}, 0};
        const DWORD result = supsys_call(bench.instance(), SUPSYS_FUN_HASH_GETVAL, &block);
        out->assign(block.value, block.value + block.length);
        return result;
    }
    DWORD destroy() { return supsys_call(bench.instance(), SUPSYS_FUN_HASH_DESTROY, handle); }
    ReaderBench &bench;
    void *handle = nullptr;
};

size_t Finishes(const HashReader &reader) {
    size_t count = 0;
    for (const Bytes &command : reader.Commands()) count += command.size() > 3 && command[3] == HashReader::kFinish;
    return count;
}

TEST(HashReader, ADeclinedFinishLeavesTheHashOpenAndTheValueIsReadOnce) {
    ReaderBench bench;
    ReaderHash hash(bench);
    ASSERT_NE(hash.handle, nullptr);
    uint64_t taken = 0;
    const Bytes data = Data(300);
    EXPECT_EQ(hash.data(data, &taken), 0u);
    EXPECT_EQ(taken, 224u);
    EXPECT_EQ(hash.data(Bytes(data.begin() + 224, data.end()), &taken), 0u);
    EXPECT_EQ(taken, 76u);
    bench.hashReader().DeclineNextFinish();
    Bytes value;
    EXPECT_EQ(hash.value(&value), SCARD_W_CANCELLED_BY_USER);
    EXPECT_EQ(hash.value(&value), 0u);
    EXPECT_EQ(ToHex(value), ToHex(OpenSslHash(CALG_GR3411_2012_256, data)));
    EXPECT_EQ(hash.value(&value), 0u);
    EXPECT_EQ(Finishes(bench.hashReader()), 2u);
    // The value was read: no more data, and destroy sends nothing.
    EXPECT_EQ(hash.data(data, &taken), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(taken, 0u);
    const size_t sent = bench.hashReader().Commands().size();
    EXPECT_EQ(hash.destroy(), 0u);
    EXPECT_EQ(bench.hashReader().Commands().size(), sent);
}

TEST(HashReader, DestroyFinishesAnUnfinishedHashAndReportsTheFinish) {
    ReaderBench bench;
    ReaderHash finished(bench, CALG_SHA1);
    uint64_t taken = 0;
    EXPECT_EQ(finished.data(Data(5), &taken), 0u);
    EXPECT_EQ(finished.destroy(), 0u);
    EXPECT_EQ(Finishes(bench.hashReader()), 1u);
    ASSERT_EQ(bench.hashReader().Shown().size(), 1u);
    EXPECT_TRUE(bench.hashReader().Shown()[0] == Data(5));

    ReaderHash declined(bench, CALG_SHA1);
    bench.hashReader().DeclineNextFinish();
    EXPECT_EQ(declined.destroy(), SCARD_W_CANCELLED_BY_USER);
    EXPECT_EQ(Finishes(bench.hashReader()), 2u);
}

TEST(HashReader, AnUnknownAlgorithmIsNotSupportedAndSendsNothing) {
    ReaderBench bench;
    TRdrHashInitBlock_ init{CALG_GR3411_2012_256 + 0x10, nullptr};
    EXPECT_EQ(supsys_call(bench.instance(), SUPSYS_FUN_HASH_INIT, &init), ERROR_NOT_SUPPORTED);
    EXPECT_EQ(init.handle, nullptr);
    EXPECT_TRUE(bench.hashReader().Commands().empty());
}

// A card module behind the reader: it answers parameter 3 with `flags` (0x01) and, when it hashes on its card,
// the hash calls with its own handle.
constexpr uint32_t kModuleFlags = 0x01;
int gModuleHashCalls = 0;
int gModuleHandle = 0;
DWORD ModuleParam(void *, void *block) {
    static_cast<TRdrParamBlock_ *>(block)->value = kModuleFlags;
    return 0;
}
DWORD ModuleParamRefused(void *, void *) { return NTE_BAD_TYPE; }
DWORD ModuleHashInit(void *, void *block) {
    ++gModuleHashCalls;
    static_cast<TRdrHashInitBlock_ *>(block)->handle = &gModuleHandle;
    return 0;
}
DWORD ModuleHashData(void *, void *block) {
    ++gModuleHashCalls;
    auto *data = static_cast<TRdrHashDataBlock_ *>(block);
    data->taken = data->length;
    return 0;
}
DWORD ModuleHashCall(void *, void *) {
    ++gModuleHashCalls;
    return 0;
}
constexpr TSupSysFunction_ kHashingModule[] = {
    {SUPSYS_FUN_GET_PARAM, ModuleParam},       {SUPSYS_FUN_HASH_INIT, ModuleHashInit},
    {SUPSYS_FUN_HASH_DATA, ModuleHashData},    {SUPSYS_FUN_HASH_GETVAL, ModuleHashCall},
    {SUPSYS_FUN_HASH_DESTROY, ModuleHashCall},
};
constexpr TSupSysFunction_ kFlagsOnlyModule[] = {{SUPSYS_FUN_GET_PARAM, ModuleParam}};
constexpr TSupSysFunction_ kRefusingModule[] = {{SUPSYS_FUN_GET_PARAM, ModuleParamRefused}};
static_assert(supsys_table_sorted(kHashingModule));
constexpr TSupSysFunctionTable_ kCardHashingTable{std::size(kHashingModule), kHashingModule};
constexpr TSupSysFunctionTable_ kFlagsOnlyTable{std::size(kFlagsOnlyModule), kFlagsOnlyModule};
constexpr TSupSysFunctionTable_ kFlagsRefusingTable{std::size(kRefusingModule), kRefusingModule};

// The module selected behind the bench's reader.
struct SelectedModule {
    SelectedModule(ReaderBench &bench, const TSupSysFunctionTable_ *table) : reader(bench.reader()) {
        module.table = table;
        element.module = &module;
        reader->modules = reader->selected = &element;
    }
    ~SelectedModule() { reader->modules = reader->selected = nullptr; }
    TPCSCContext_ *reader;
    TSupSysContext_ module{};
    TModuleListElem_ element{};
};

TEST(HashReader, AModuleThatHashesItselfIsAskedInstead) {
    ReaderBench bench;
    SelectedModule selected(bench, &kCardHashingTable);
    gModuleHashCalls = 0;
    Bytes value;
    EXPECT_EQ(CarrierHash(bench.instance(), CALG_GR3411_2012_256, Data(300), &value), 0u);
    EXPECT_EQ(gModuleHashCalls, 4);
    EXPECT_TRUE(bench.hashReader().Commands().empty());
}

TEST(HashReader, TheReaderIsKnownByItsNameAndAnnouncesItsHashing) {
    struct Case {
        const char *name;
        bool hashes;
    } cases[] = {
        {kHashReaderName, true},
        {"NIMBREL Pellmark", true},
        {"Nimbrel Pellmark", true},
        {"Virtual Pellmark 100 00 00", false},
        {"Virtual nimbrel pellmark 00 00", false},
        {"Virtual PCD 00 00", false},
    };
    for (const Case &test : cases) {
        SCOPED_TRACE(test.name);
        ReaderBench bench(test.name);
        TRdrHashInitBlock_ init{CALG_SHA1, nullptr};
        const DWORD started = supsys_call(bench.instance(), SUPSYS_FUN_HASH_INIT, &init);
        EXPECT_EQ(started, test.hashes ? 0u : ERROR_NOT_SUPPORTED);
        if (started == 0) {
            EXPECT_EQ(supsys_call(bench.instance(), SUPSYS_FUN_HASH_DESTROY, init.handle), 0u);
        }
        EXPECT_EQ(bench.hashReader().Commands().size(), test.hashes ? 2u : 0u);
        {
            SelectedModule selected(bench, &kFlagsOnlyTable);
            TRdrParamBlock_ flags{RDR_PARAM_FKC_FLAGS, 0};
            EXPECT_EQ(supsys_call(bench.instance(), SUPSYS_FUN_GET_PARAM, &flags), 0u);
            EXPECT_EQ(flags.value, test.hashes ? kModuleFlags | RDR_FKC_HASHES_ON_READER : kModuleFlags);
            TRdrParamBlock_ other{RDR_PARAM_FKC_CRYPT_FLAGS, 0};
            EXPECT_EQ(supsys_call(bench.instance(), SUPSYS_FUN_GET_PARAM, &other), 0u);
            EXPECT_EQ(other.value, kModuleFlags);
        }
        SelectedModule refusing(bench, &kFlagsRefusingTable);
        TRdrParamBlock_ refused{RDR_PARAM_FKC_FLAGS, 0};
        EXPECT_EQ(supsys_call(bench.instance(), SUPSYS_FUN_GET_PARAM, &refused), static_cast<DWORD>(NTE_BAD_TYPE));
        EXPECT_EQ(refused.value, 0u);
    }
}

// The simulator program's answer to an operation on the card "t1".
Json::Value SimulatorCommand(zt::testing::PcscdFixture &stack, const char *op) {
    Json::Value command;
    command["op"] = op;
    command["card"] = "t1";
    return stack.command(command);
}

// Through pcscd: a simulated card in a virtual reader whose friendly name makes pcsc-lite's name a hash-showing
// reader's; the simulator program answers as that reader, shows the data and confirms, then declines.
TEST(HashReader, ThroughPcscdTheReaderIsKnownByItsPcscName) {
    ZT_REQUIRE_PCSC_STACK();
    RunOverPrivatePcscd([] {
        zt::testing::PcscdFixture stack(TwoCards(), "Cardsim Nimbrel Pellmark 100", {"t1"});
        ASSERT_TRUE(stack.ok());
        ASSERT_TRUE(SimulatorCommand(stack, "hash-reader")["ok"].asBool());
        ReaderContext context(stack.readerName(0));
        TPCSCContext_ *reader = context.get();
        TSharedSmartcard_ *card = nullptr;
        ASSERT_EQ(get_shared_smartcardhandle(reader, 3, &card), 0u);
        ASSERT_EQ(context.remember(card), 0u);
        reader->shared_card = card;
        reader->atr = nullptr;
        TSupSysContext_ instance{};
        instance.table = pcsc_reader_get_table();
        instance.handler_context = reader;

        const Bytes data = Data(500);
        Bytes value;
        ASSERT_EQ(CarrierHash(&instance, CALG_GR3411_2012_512, data, &value), 0u);
        EXPECT_EQ(ToHex(value), ToHex(OpenSslHash(CALG_GR3411_2012_512, data)));
        const Json::Value seen = SimulatorCommand(stack, "hash-log");
        ASSERT_EQ(seen["shown"].size(), 1u);
        EXPECT_EQ(seen["shown"][0].asString(), ToHex(data));
        EXPECT_EQ(seen["commands"].size(), 5u);  // start, three data commands, finish

        ASSERT_TRUE(SimulatorCommand(stack, "hash-decline")["ok"].asBool());
        EXPECT_EQ(CarrierHash(&instance, CALG_SHA1, data, &value), SCARD_W_CANCELLED_BY_USER);
        EXPECT_EQ(end_transaction(reader, reader->shared_card), 0u);
        EXPECT_EQ(release_shared_smartcardhandle(reader->shared_card, 0), 0u);
    });
}

// The carrier layer's hashing over pcscd: behind the hash-showing reader, a card module that answers parameter 3
// with 0 leaves the hashing to the reader, which announces it; the carrier's hash handle then runs on the reader,
// its value is OpenSSL's, and a declined finish is the carrier's answer.
TEST(HashReader, ThroughPcscdTheCarrierLayerHashesOnTheReader) {
    ZT_REQUIRE_PCSC_STACK();
    RunOverPrivatePcscd([] {
        zt::testing::PcscdFixture stack(TwoCards(), "Cardsim Nimbrel Pellmark 100", {"t1"});
        ASSERT_TRUE(stack.ok());
        ASSERT_TRUE(SimulatorCommand(stack, "hash-reader")["ok"].asBool());
        RegisterCardModules(
            {{"plainfkc", CardModuleKind::NothingOnCard, zt::testing::kAtrT1, "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFF", ""}});
        ReaderList list;
        Reader reader(list, stack.readerName(0));
        ASSERT_NE(reader.instance, nullptr);
        ASSERT_EQ(rdr_lock(reader.instance, nullptr), 0u);
        DWORD carriers = 0;
        ASSERT_EQ(rdr_connect_carrier(reader.instance, &carriers), 0u);
        ASSERT_EQ(rdr_select_applet(reader.instance, 0), 0u);
        TRdrParamBlock_ flags{RDR_PARAM_FKC_FLAGS, 0};
        ASSERT_EQ(supsys_call(reader.instance, SUPSYS_FUN_GET_PARAM, &flags), 0u);
        EXPECT_EQ(flags.value, RDR_FKC_HASHES_ON_READER);
        ASSERT_EQ(rdr_unlock(reader.instance), 0u);

        zt::carrier::testing::RecordOnReader record(reader.instance);
        _KV_CALL_CTX_ *ctx = record.ctx();
        _CRYPT_CONTAINER_ &container = *record.container();
        current_params &params = *record.params();
        params.fkc_flags = flags.value;
        const Bytes data = Data(500);
        // The value as the provider hands it to be checked: OpenSSL's passes, a changed one does not.
        auto check = [&](DWORD algorithm, bool changed) {
            void *hash = nullptr;
            DWORD result = kcar_hash_init(ctx, &container, &params, algorithm, &hash);
            if (result != 0) return result;
            result = kcar_hash_data(ctx, &container, &params, hash, data.data(), static_cast<DWORD>(data.size()));
            if (result == 0) {
                Bytes value = OpenSslHash(algorithm, data);
                if (changed) value[0] ^= 1;
                result = kcar_hash_check_hashval(ctx, &container, &params, hash, value.data(),
                                                 static_cast<DWORD>(value.size()));
            }
            const DWORD destroyed = kcar_hash_handle_destroy(ctx, &container, &params, &hash);
            EXPECT_EQ(hash, nullptr);
            return result != 0 ? result : destroyed;
        };
        for (const DWORD algorithm : kAlgorithms) {
            SCOPED_TRACE(algorithm);
            EXPECT_EQ(check(algorithm, false), 0u);
            EXPECT_EQ(check(algorithm, true), static_cast<DWORD>(NTE_BAD_HASH));
        }
        const Json::Value seen = SimulatorCommand(stack, "hash-log");
        ASSERT_EQ(seen["shown"].size(), 2 * std::size(kAlgorithms));
        EXPECT_EQ(seen["shown"][0].asString(), ToHex(data));

        ASSERT_TRUE(SimulatorCommand(stack, "hash-decline")["ok"].asBool());
        EXPECT_EQ(check(CALG_GR3411_2012_256, false), static_cast<DWORD>(SCARD_W_CANCELLED_BY_USER));
        EXPECT_EQ(params.reader_state, 0u);  // every call gave the reader back
    });
}

}  // namespace
}  // namespace zt::pcsc::testing
