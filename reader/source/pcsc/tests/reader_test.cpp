// The PC/SC reader module through the support runtime: reader instances registered from pcscd's readers, and the
// test card modules attached behind them by the simulated card's ATR, driven through the rdr_* calls.
#include <gtest/gtest.h>
#include <winapi/errors.h>

#include <algorithm>
#include <string>
#include <vector>

#include "pcsc/pcsc_reader.h"
#include "pcsc/reader_context.h"
#include "pcsc_testing.h"
#include "support/rdr.h"
#include "support/rdrlist.h"
#include "test_card_module.h"

namespace zt::pcsc::testing {
namespace {

using zt::testing::PcscdFixture;

// The carrier layer's request to select an applet first (its header is above the readers).
constexpr DWORD kSelectAppletFirst = 0x252D1302u;
constexpr DWORD kUniqueNames = 1;
constexpr const char *kFullMask = "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFF";

std::vector<std::string> Folders(const TSupSysContext_ *instance, DWORD flags, DWORD *status) {
    std::vector<std::string> names;
    TRdrFolderEnum_ *handle = nullptr;
    uint64_t longest = 0;
    *status = rdr_folder_enum_open(instance, &handle, &longest, nullptr, flags);
    if (*status != 0) return names;
    std::string buffer(longest + 1, '\0');
    while (rdr_folder_enum_next(handle, buffer.data()) == 0) names.emplace_back(buffer.c_str());
    EXPECT_EQ(rdr_folder_enum_close(handle), 0u);
    return names;
}

std::string UniqueName(const TSupSysContext_ *instance, DWORD *status) {
    char buffer[64] = {};
    uint64_t length = sizeof(buffer) - 1;
    *status = rdr_unique_get(instance, &length, buffer);
    return buffer;
}

// mskey and gemfkc match the T=1 card; gemfkc lists its folders, mskey has them configured; t0only matches the
// other card's ATR but under a mask that the T=1 card does not fit.
std::vector<CardModule> Modules() {
    return {{"mskey", CardModuleKind::Plain, zt::testing::kAtrT1, kFullMask, "A\\B"},
            {"gemfkc", CardModuleKind::Listing, zt::testing::kAtrT1, kFullMask, ""},
            {"t0only", CardModuleKind::Listing, "3B000000", "FF000000", ""}};
}

TEST(PcscReader, ANameOf300CharactersGivesANicknameOfItsLast255) {
    TSupSysContext_ instance{};
    instance.table = pcsc_reader_get_table();
    std::string name;
    for (int i = 0; i < 300; ++i) name += static_cast<char>('a' + i % 26);
    TSupSysRegisterBlock_ registration{nullptr, name.size(), name.c_str(), 0, nullptr};
    ASSERT_EQ(supsys_call(&instance, SUPSYS_FUN_REGISTER, &registration), 0u);
    instance.handler_context = registration.handler_context;
    char nickname[SUPSYS_TEXT_BUFFER] = {};
    ASSERT_EQ(supsys_call(&instance, SUPSYS_FUN_INFO_NICKNAME, nickname), 0u);
    EXPECT_EQ(std::string(nickname), name.substr(45));
    // No module is attached: the name is the reader's, an id the reader lacks is nobody's.
    char text[400] = {};
    TSupSysStringBlock_ block{sizeof(text) - 1, text};
    EXPECT_EQ(supsys_call(&instance, SUPSYS_FUN_INFO_NAME, &block), 0u);
    EXPECT_EQ(std::string(text), name);
    EXPECT_EQ(supsys_call(&instance, SUPSYS_FUN_UNIQUE_GET, &block), ERROR_NOT_SUPPORTED);
    TRdrParamBlock_ param{RDR_PARAM_UNIVERSAL_FLAGS, 0};
    EXPECT_EQ(supsys_call(&instance, SUPSYS_FUN_GET_PARAM, &param), kSelectAppletFirst);
    TSupSysRegisterBlock_ nameless{};
    EXPECT_EQ(supsys_call(&instance, SUPSYS_FUN_REGISTER, &nameless), ERROR_INVALID_PARAMETER);
    TSupSysFlagWord_ unregister{1};
    EXPECT_EQ(supsys_call(&instance, SUPSYS_FUN_UNREGISTER, &unregister), 0u);
}

TEST(PcscReader, TellsItsFlagsCarrierTypeAndCatalogue) {
    struct Case {
        const TSupSysFunctionTable_ *table;
        uint64_t group;
        DWORD result;
        BYTE bits;
        uint64_t count;
    } const cases[] = {
        {pcsc_reader_get_table(), SUPSYS_FLAG_GROUP_SYSTEM, 0, 0xC0, 2},
        {pcsc_reader_get_table(), SUPSYS_FLAG_GROUP_MODULE, 0, 0x00, 6},
        {pcsc_reader_get_table(), SUPSYS_FLAG_GROUP_SUPPORT, 0, 0xC0, 3},
        {pcsc_reader_get_table(), 2, ERROR_NOT_SUPPORTED, 0xAA, 8},
        {pcsc_reader_get_group_table(), SUPSYS_FLAG_GROUP_SYSTEM, 0, 0xC0, 2},
        {pcsc_reader_get_group_table(), SUPSYS_FLAG_GROUP_MODULE, 0, 0x04, 6},
        {pcsc_reader_get_group_table(), SUPSYS_FLAG_GROUP_SUPPORT, 0, 0xC0, 3},
        {pcsc_reader_get_group_table(), 2, ERROR_INVALID_PARAMETER, 0xAA, 8},
    };
    for (const Case &c : cases) {
        TSupSysContext_ instance{};
        instance.table = c.table;
        BYTE bits = 0xAA;
        TSupSysFlagBlock_ block{c.group, 8, &bits};
        EXPECT_EQ(supsys_call(&instance, SUPSYS_FUN_INFO_FLAGS, &block), c.result);
        EXPECT_EQ(bits, c.bits);
        EXPECT_EQ(block.count, c.count);
    }
    TSupSysContext_ instance{};
    instance.table = pcsc_reader_get_table();
    char type[SUPSYS_TEXT_BUFFER] = {};
    EXPECT_EQ(rdr_info_carrier_type(&instance, type), 0u);
    EXPECT_EQ(std::string(type), "SCARD");
    TSupportResource_ *catalogue = nullptr;
    EXPECT_EQ(supsys_call(&instance, SUPSYS_FUN_INFO_INSTANCE, &catalogue), 0u);
    EXPECT_NE(catalogue, nullptr);
    void *copy = &instance;
    EXPECT_EQ(supsys_call(&instance, SUPSYS_FUN_CONTEXT_DUP, &copy), 0u);  // nothing to copy
    EXPECT_EQ(copy, &instance);
    EXPECT_EQ(supsys_call(&instance, SUPSYS_FUN_CONTEXT_FREE, nullptr), 0u);
}

TEST(PcscReader, WithoutPcscdTheEnumerationFailsAndNoCardReaderRegisters) {
    RunOverPrivatePcscd([] {
        TSupSysContext_ group{};
        group.table = pcsc_reader_get_group_table();
        TSupSysGroupEnum_ enumeration{};
        uint16_t checksum = 0;
        EXPECT_EQ(supsys_group_enum_open(&group, &enumeration, &checksum), NTE_FAIL);
        ReaderList list;
        EXPECT_TRUE(list.cardReaders().empty());
    });
}

TEST(PcscReader, EveryPcscReaderBecomesAReaderInstanceNamedAfterIt) {
    ZT_REQUIRE_PCSC_STACK();
    RunOverPrivatePcscd([] {
        PcscdFixture stack(TwoCards(), "Cardsim Register", {"t1", ""});
        ASSERT_TRUE(stack.ok());
        ReaderList list;
        std::vector<std::string> readers = list.cardReaders();
        std::sort(readers.begin(), readers.end());
        EXPECT_EQ(readers, (std::vector<std::string>{stack.readerName(0), stack.readerName(1)}));
    });
}

TEST(PcscReader, AttachesTheMatchingCardModulesAndPassesThemItsCalls) {
    ZT_REQUIRE_PCSC_STACK();
    RunOverPrivatePcscd([] {
        PcscdFixture stack(TwoCards(), "Cardsim Modules", {"t1", "t0"});
        ASSERT_TRUE(stack.ok());
        RegisterCardModules(Modules());
        ReaderList list;
        Reader reader(list, stack.readerName(0));
        ASSERT_NE(reader.instance, nullptr);
        const TSupSysContext_ *instance = reader.instance;

        ASSERT_EQ(rdr_lock(instance, nullptr), 0u);
        ClearCardModuleEvents();
        DWORD carriers = 0;
        ASSERT_EQ(rdr_connect_carrier(instance, &carriers), 0u);
        EXPECT_EQ(carriers, 2u);
        // The fkc module comes first, though the enumeration found mskey first; each read the card on attaching.
        EXPECT_EQ(CardModuleEvents(), (std::vector<std::string>{"connect gemfkc 0", "connect mskey 0"}));
        TRdrParamBlock_ param{RDR_PARAM_UNIVERSAL_FLAGS, 0};
        EXPECT_EQ(supsys_call(instance, SUPSYS_FUN_GET_PARAM, &param), kSelectAppletFirst);
        DWORD status = 0;
        EXPECT_EQ(Folders(instance, 0, &status), std::vector<std::string>{});
        EXPECT_EQ(status, kSelectAppletFirst);

        struct Case {
            DWORD applet;
            DWORD selected;
            const char *event;
            std::vector<std::string> folders;
            DWORD unique;
            const char *name;
            DWORD uniqueFolders;
        } const cases[] = {
            {0, 0, "select gemfkc 0", {"F1", "F2"}, 0, "gemfkc-01020304", 0},
            {1, 0, "select mskey 0", {"A", "B"}, ERROR_NOT_SUPPORTED, "", NTE_TOKEN_KEYSET_STORAGE_FULL},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(c.event);
            ClearCardModuleEvents();
            ASSERT_EQ(rdr_select_applet(instance, c.applet), c.selected);
            EXPECT_EQ(CardModuleEvents(), std::vector<std::string>{c.event});
            EXPECT_EQ(Folders(instance, 0, &status), c.folders);
            EXPECT_EQ(status, 0u);
            Folders(instance, kUniqueNames, &status);
            EXPECT_EQ(status, c.uniqueFolders);
            EXPECT_EQ(UniqueName(instance, &status), c.name);
            EXPECT_EQ(status, c.unique);
        }
        EXPECT_EQ(rdr_select_applet(instance, 2), ERROR_FILE_NOT_FOUND);

        // The card stays connected across an unlock while the carrier is; the next unlock after the disconnect
        // gives it back.
        ASSERT_EQ(rdr_unlock(instance), 0u);
        EXPECT_NE(reader.context()->shared_card, nullptr);
        EXPECT_EQ(reader.context()->transaction_open, 0u);
        ASSERT_EQ(rdr_lock(instance, nullptr), 0u);
        ClearCardModuleEvents();
        EXPECT_EQ(rdr_disconnect_carrier(instance), 0u);
        EXPECT_EQ(CardModuleEvents(), (std::vector<std::string>{"disconnect gemfkc", "disconnect mskey"}));
        EXPECT_EQ(reader.context()->atr, nullptr);
        EXPECT_EQ(supsys_call(instance, SUPSYS_FUN_UNIQUE_GET, nullptr), ERROR_NOT_SUPPORTED);
        EXPECT_EQ(rdr_unlock(instance), 0u);
        EXPECT_EQ(reader.context()->shared_card, nullptr);

        // No module fits the other card.
        Reader other(list, stack.readerName(1));
        ASSERT_NE(other.instance, nullptr);
        ASSERT_EQ(rdr_lock(other.instance, nullptr), 0u);
        EXPECT_EQ(rdr_connect_carrier(other.instance, &carriers), SCARD_W_UNSUPPORTED_CARD);
        EXPECT_EQ(other.context()->atr, nullptr);
        EXPECT_EQ(other.context()->modules, nullptr);
        EXPECT_EQ(rdr_unlock(other.instance), 0u);
        EXPECT_EQ(other.context()->shared_card, nullptr);
    });
}

// An ATR of 33 bytes (pcsc-lite's longest) does not fit the reader's ATR field: it is refused, never cut and
// then matched against a module registered with its first 32 bytes.
TEST(PcscReader, AnAtrLongerThanTheReadersFieldIsRefused) {
    ZT_REQUIRE_PCSC_STACK();
    RunOverPrivatePcscd([] {
        const std::string atr = "3BFF110000C00AF1FE4500B1FE453F0300" "0102030405060708090A0B0C0D0E0F";
        std::vector<uint8_t> bytes = zt::testing::FromHex(atr);
        uint8_t check = 0;
        for (size_t i = 1; i < bytes.size(); ++i) check ^= bytes[i];
        bytes.push_back(check);
        ASSERT_EQ(bytes.size(), 33u);
        const std::string full = zt::testing::ToHex(bytes);
        PcscdFixture stack({{"long", full}}, "Cardsim Long", {"long"});
        ASSERT_TRUE(stack.ok());
        RegisterCardModules({{"cut", CardModuleKind::Listing, full.substr(0, 64), std::string(64, 'F'), ""}});
        ReaderList list;
        Reader reader(list, stack.readerName(0));
        ASSERT_NE(reader.instance, nullptr);
        ASSERT_EQ(rdr_lock(reader.instance, nullptr), 0u);
        DWORD carriers = 0;
        EXPECT_EQ(rdr_connect_carrier(reader.instance, &carriers), SCARD_W_UNSUPPORTED_CARD);
        EXPECT_EQ(reader.context()->atr, nullptr);
        EXPECT_EQ(reader.context()->modules, nullptr);
        EXPECT_EQ(rdr_unlock(reader.instance), 0u);
    });
}

// Lock, connect and unlock after a removal: every step's failure leaves the reader free, and the reinserted
// card is connected afresh.
void ReconnectsAfterwards(PcscdFixture &stack, const Reader &reader) {
    EXPECT_EQ(reader.context()->atr, nullptr);
    EXPECT_EQ(reader.context()->modules, nullptr);
    EXPECT_EQ(reader.context()->transaction_open, 0u);
    EXPECT_EQ(reader.context()->shared_card, nullptr);
    stack.insert(0, "t1");
    ASSERT_TRUE(stack.waitCard(0, true));
    ASSERT_EQ(rdr_lock(reader.instance, nullptr), 0u);
    DWORD carriers = 0;
    EXPECT_EQ(rdr_connect_carrier(reader.instance, &carriers), 0u);
    EXPECT_EQ(carriers, 2u);
    EXPECT_EQ(rdr_disconnect_carrier(reader.instance), 0u);
    EXPECT_EQ(rdr_unlock(reader.instance), 0u);
}

TEST(PcscReader, ACardRemovedAfterTheLockOrInsideATransactionFreesTheReader) {
    ZT_REQUIRE_PCSC_STACK();
    RunOverPrivatePcscd([] {
        PcscdFixture stack(TwoCards(), "Cardsim Removal", {"t1"});
        ASSERT_TRUE(stack.ok());
        RegisterCardModules(Modules());
        ReaderList list;
        Reader reader(list, stack.readerName(0));
        ASSERT_NE(reader.instance, nullptr);
        DWORD carriers = 0;
        {
            SCOPED_TRACE("removed between the lock and the first exchange");
            ASSERT_EQ(rdr_lock(reader.instance, nullptr), 0u);
            stack.remove(0);
            ASSERT_TRUE(stack.waitCard(0, false));
            EXPECT_EQ(rdr_connect_carrier(reader.instance, &carriers), SCARD_W_REMOVED_CARD);
            rdr_unlock(reader.instance);
            ReconnectsAfterwards(stack, reader);
        }
        {
            SCOPED_TRACE("removed inside a transaction");
            ASSERT_EQ(rdr_lock(reader.instance, nullptr), 0u);
            ASSERT_EQ(rdr_connect_carrier(reader.instance, &carriers), 0u);
            ASSERT_EQ(rdr_select_applet(reader.instance, 0), 0u);
            EXPECT_EQ(reader.context()->transaction_open, 1u);
            Json::Value removal;
            removal["kind"] = "remove_before";
            stack.fault("t1", removal);
            // The module hears that the card went, not that it answered without a status word.
            DWORD status = 0;
            UniqueName(reader.instance, &status);
            EXPECT_EQ(status, SCARD_W_REMOVED_CARD);
            ASSERT_TRUE(stack.waitCard(0, false));
            rdr_unlock(reader.instance);
            EXPECT_EQ(reader.context()->transaction_open, 0u);
            EXPECT_EQ(rdr_disconnect_carrier(reader.instance), 0u);
            EXPECT_EQ(rdr_unlock(reader.instance), 0u);
            ReconnectsAfterwards(stack, reader);
        }
    });
}

}  // namespace
}  // namespace zt::pcsc::testing
