// The shared smart-card manager over the real PC/SC stack: a private pcscd, vpcd's virtual readers and the card
// simulator. The manager lives for the process and pcsc-lite names its socket once per process, so every test
// runs in a fresh process of its own.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>
#include <winapi/errors.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>
#include <thread>

#include "fresh_process.h"
#include "hex.h"
#include "pcsc/scard.h"
#include "pcsc_testing.h"

namespace zt::pcsc::testing {
namespace {

using zt::testing::PcscdFixture;

constexpr DWORD kAnyProtocol = 3;
constexpr DWORD kLeave = 0;
constexpr DWORD kReset = 1;
constexpr const char *kSelectMaster = "00A40000023F00";
constexpr const char *kMasterFcp =
    "621182013883023f008a01058605000000000090"
    "00";

// The names of a NUL-separated list.
std::vector<std::string> Names(const char *list, size_t length) {
    std::vector<std::string> names;
    for (size_t at = 0; at < length && list[at] != '\0'; at += names.back().size() + 1) names.emplace_back(list + at);
    return names;
}

// The reader names as pcsc_scan lists them ("0: NAME" per line).
std::vector<std::string> ScannedNames() {
    std::vector<std::string> names;
    FILE *scan = popen("pcsc_scan -r 2>/dev/null", "r");
    if (!scan) return names;
    char line[512];
    while (std::fgets(line, sizeof(line), scan)) {
        std::string text(line);
        size_t colon = text.find(": ");
        if (colon == std::string::npos) continue;
        text = text.substr(colon + 2);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        names.push_back(text);
    }
    pclose(scan);
    return names;
}

TEST(SmartcardManager, ListsTheReadersThatPcscScanShows) {
    ZT_REQUIRE_PCSC_STACK();
    RunOverPrivatePcscd([] {
        PcscdFixture stack(TwoCards(), "Cardsim Scan", {"t1", ""});
        ASSERT_TRUE(stack.ok());
        DWORD length = 0;
        ASSERT_EQ(list_readers(nullptr, &length), 0u);
        std::vector<char> list(length);
        ASSERT_EQ(list_readers(list.data(), &length), 0u);
        std::vector<std::string> ours = Names(list.data(), length);
        EXPECT_EQ(ours, ScannedNames());
        EXPECT_EQ(std::set<std::string>(ours.begin(), ours.end()).count(stack.readerName(1)), 1u);
    });
}

TEST(SmartcardManager, ConnectsWithTheProtocolTheAtrOffersAndTransmitsAsTheCardAnswers) {
    ZT_REQUIRE_PCSC_STACK();
    RunOverPrivatePcscd([] {
        PcscdFixture stack(TwoCards(), "Cardsim Models", {"t1", "t0"});
        ASSERT_TRUE(stack.ok());
        const struct {
            size_t reader;
            const char *card;
            DWORD protocol;
            const char *atr;
            const char *answer;
        } cases[] = {
            {0, "t1", 2, zt::testing::kAtrT1, kMasterFcp},
            {1, "t0", 1, zt::testing::kAtrT0, "6113"},  // the FCP (19 bytes) waits for GET RESPONSE
        };
        for (const auto &each : cases) {
            ReaderContext reader(stack.readerName(each.reader));
            TSharedSmartcard_ *card = nullptr;
            ASSERT_EQ(get_shared_smartcardhandle(reader.get(), kAnyProtocol, &card), 0u);
            DWORD state = 0, protocol = 0;
            BYTE atr[36];
            DWORD length = sizeof(atr);
            ASSERT_EQ(get_card_info_by_handle(card, &state, &protocol, atr, &length), 0u);
            EXPECT_EQ(protocol, each.protocol) << each.card;
            EXPECT_EQ(zt::testing::ToHex(atr, length), zt::testing::ToHex(zt::testing::FromHex(each.atr)));
            stack.clearLog(each.card);
            EXPECT_EQ(Exchange(card, kSelectMaster), each.answer);
            auto log = stack.log(each.card);
            ASSERT_EQ(log.size(), 1u);
            EXPECT_EQ(log[0].first, zt::testing::ToHex(zt::testing::FromHex(kSelectMaster)));
            EXPECT_EQ(log[0].second, each.answer);
            EXPECT_EQ(release_shared_smartcardhandle(card, kLeave), 0u);
        }
    });
}

TEST(SmartcardManager, TwoReaderContextsShareOneConnectionUntilTheSecondReleasesIt) {
    ZT_REQUIRE_PCSC_STACK();
    RunOverPrivatePcscd([] {
        PcscdFixture stack(TwoCards(), "Cardsim Shared", {"t1"});
        ASSERT_TRUE(stack.ok());
        ReaderContext first(stack.readerName(0)), second(stack.readerName(0));
        TSharedSmartcard_ *a = nullptr, *b = nullptr;
        ASSERT_EQ(get_shared_smartcardhandle(first.get(), kAnyProtocol, &a), 0u);
        ASSERT_EQ(get_shared_smartcardhandle(second.get(), kAnyProtocol, &b), 0u);
        EXPECT_EQ(a, b);
        EXPECT_EQ(a->refcount, 2u);
        stack.clearLog("t1");
        EXPECT_EQ(release_shared_smartcardhandle(a, kReset), 0u);
        EXPECT_EQ(Exchange(b, kSelectMaster), kMasterFcp);  // still connected, not reset
        for (const auto &[command, answer] : stack.log("t1")) EXPECT_NE(command, "#reset");
        EXPECT_EQ(release_shared_smartcardhandle(b, kReset), 0u);
        // The disposition of the last release reached the card.
        ASSERT_TRUE(stack.waitCard(0, true));
        bool reset = false;
        for (int attempt = 0; attempt < 50 && !reset; ++attempt) {
            for (const auto &[command, answer] : stack.log("t1")) reset |= command == "#reset";
            if (!reset) std::this_thread::yield();
        }
        EXPECT_TRUE(reset);
    });
}

TEST(SmartcardManager, ACardSwappedBetweenOperationsFailsTheNextTransactionStart) {
    ZT_REQUIRE_PCSC_STACK();
    RunOverPrivatePcscd([] {
        PcscdFixture stack(TwoCards(), "Cardsim Swap", {"t1"});
        ASSERT_TRUE(stack.ok());
        ReaderContext reader(stack.readerName(0));
        TSharedSmartcard_ *card = nullptr;
        ASSERT_EQ(get_shared_smartcardhandle(reader.get(), kAnyProtocol, &card), 0u);
        ASSERT_EQ(reader.remember(card), 0u);
        ASSERT_EQ(start_transaction(reader.get(), card), 0u);
        ASSERT_EQ(end_transaction(reader.get(), card), 0u);
        stack.swap(0, "t0");
        EXPECT_EQ(start_transaction(reader.get(), card), SCARD_W_REMOVED_CARD);
        release_shared_smartcardhandle(card, kLeave);
    });
}

TEST(SmartcardManager, ARemovalInsideATransactionFailsThatExchangeAndFreesTheTransaction) {
    ZT_REQUIRE_PCSC_STACK();
    RunOverPrivatePcscd([] {
        PcscdFixture stack(TwoCards(), "Cardsim Removal", {"t1"});
        ASSERT_TRUE(stack.ok());
        ReaderContext reader(stack.readerName(0));
        TSharedSmartcard_ *card = nullptr;
        ASSERT_EQ(get_shared_smartcardhandle(reader.get(), kAnyProtocol, &card), 0u);
        ASSERT_EQ(reader.remember(card), 0u);
        ASSERT_EQ(start_transaction(reader.get(), card), 0u);
        Json::Value removal;
        removal["kind"] = "remove_before";
        stack.fault("t1", removal);
        // The driver reports the lost card as an answer without a status word (pcsc-lite passes it on with
        // success) or as pcsc-lite's error code; either way no status word comes back.
        EXPECT_EQ(Exchange(card, kSelectMaster), "");
        ASSERT_TRUE(stack.waitCard(0, false));
        EXPECT_EQ(Exchange(card, kSelectMaster), "");
        EXPECT_EQ(end_transaction(reader.get(), card), SCARD_W_REMOVED_CARD);
        // The transaction mutex is free: another thread takes it (it waits for the card to come back).
        stack.insert(0, "t1");
        ASSERT_TRUE(stack.waitCard(0, true));
        DWORD started = 1, ended = 1;
        std::string answer;
        std::thread other([&] {
            started = start_transaction(reader.get(), card);
            answer = Exchange(card, kSelectMaster);
            ended = end_transaction(reader.get(), card);
        });
        other.join();
        EXPECT_EQ(started, 0u);
        EXPECT_EQ(answer, kMasterFcp);
        EXPECT_EQ(ended, 0u);
        // Another card in its place is not the context's.
        stack.swap(0, "t0");
        EXPECT_EQ(start_transaction(reader.get(), card), SCARD_W_REMOVED_CARD);
        release_shared_smartcardhandle(card, kLeave);
    });
}

// pcsc-lite gives a reader at most 16 handles, so the rounds outnumber them. This needs about fifteen seconds:
// pcscd notices a card coming or going only every 400 ms, twice a round.
TEST(SmartcardManager, RemovalsAndHardReconnectsBeyondPcscLitesHandleLimitLeakNoHandle) {
    ZT_REQUIRE_PCSC_STACK();
    RunOverPrivatePcscd([] {
        PcscdFixture stack(TwoCards(), "Cardsim Leak", {"t1"});
        ASSERT_TRUE(stack.ok());
        ReaderContext holder(stack.readerName(0)), other(stack.readerName(0));
        TSharedSmartcard_ *card = nullptr;
        ASSERT_EQ(get_shared_smartcardhandle(holder.get(), kAnyProtocol, &card), 0u);
        ASSERT_EQ(holder.remember(card), 0u);
        for (int round = 0; round < 17; ++round) {
            stack.remove(0);
            ASSERT_TRUE(stack.waitCard(0, false));
            TSharedSmartcard_ *none = nullptr;
            EXPECT_NE(get_shared_smartcardhandle(other.get(), kAnyProtocol, &none), 0u) << round;
            EXPECT_EQ(none, nullptr);
            stack.insert(0, "t1");
            ASSERT_TRUE(stack.waitCard(0, true));
            TSharedSmartcard_ *again = nullptr;
            ASSERT_EQ(get_shared_smartcardhandle(other.get(), kAnyProtocol, &again), 0u) << round;
            EXPECT_EQ(again, card);
            EXPECT_EQ(Exchange(card, kSelectMaster), kMasterFcp) << round;
            release_shared_smartcardhandle(again, kLeave);
        }
        release_shared_smartcardhandle(card, kLeave);
    });
}

TEST(SmartcardManager, WithoutPcscdEveryWrapperFailsAndTheNextCallAfterItStartsWorks) {
    ZT_REQUIRE_PCSC_STACK();
    RunOverPrivatePcscd([] {
        zt::testing::PcscSocketFolder();  // no pcscd there yet
        ReaderContext reader("Cardsim Late 00 00");  // the one reader's name once pcscd runs
        TSharedSmartcard_ sentinelCard;
        TSharedSmartcard_ *card = &sentinelCard;
        EXPECT_EQ(get_shared_smartcardhandle(reader.get(), kAnyProtocol, &card), NTE_FAIL);
        EXPECT_EQ(card, &sentinelCard);
        DWORD length = 100;
        char buffer[100] = "untouched";
        EXPECT_EQ(list_readers(buffer, &length), NTE_FAIL);
        EXPECT_EQ(length, 100u);
        EXPECT_STREQ(buffer, "untouched");
        DWORD state = 7, protocol = 7, atrLength = 36;
        BYTE atr[36] = {0x42};
        EXPECT_EQ(get_card_info_by_handle(&sentinelCard, &state, &protocol, atr, &atrLength), NTE_FAIL);
        EXPECT_EQ(state + protocol + atrLength + atr[0], 7u + 7u + 36u + 0x42u);
        EXPECT_EQ(start_transaction(reader.get(), &sentinelCard), NTE_FAIL);
        EXPECT_EQ(end_transaction(reader.get(), &sentinelCard), NTE_FAIL);
        EXPECT_EQ(release_shared_smartcardhandle(&sentinelCard, kLeave), NTE_FAIL);
        BYTE answer[8] = {0x42};
        DWORD answerLength = sizeof(answer);
        const BYTE command[] = {0, 0xA4, 0, 0};
        EXPECT_EQ(transmit(&sentinelCard, T1Pci(), command, 4, nullptr, answer, &answerLength), NTE_FAIL);
        EXPECT_EQ(answerLength, 8u);
        EXPECT_EQ(answer[0], 0x42);

        PcscdFixture stack(TwoCards(), "Cardsim Late", {"t1"});
        ASSERT_TRUE(stack.ok());
        ASSERT_EQ(get_shared_smartcardhandle(reader.get(), kAnyProtocol, &card), 0u);
        EXPECT_EQ(Exchange(card, kSelectMaster), kMasterFcp);
        release_shared_smartcardhandle(card, kLeave);
    });
}

TEST(SmartcardManager, SurvivesPcscdStoppedAndStartedAgainOnTheSameSocket) {
    ZT_REQUIRE_PCSC_STACK();
    RunOverPrivatePcscd([] {
        PcscdFixture stack(TwoCards(), "Cardsim Restart", {"t1"});
        ASSERT_TRUE(stack.ok());
        ReaderContext reader(stack.readerName(0));
        TSharedSmartcard_ *card = nullptr;
        ASSERT_EQ(get_shared_smartcardhandle(reader.get(), kAnyProtocol, &card), 0u);
        EXPECT_EQ(Exchange(card, kSelectMaster), kMasterFcp);
        release_shared_smartcardhandle(card, kLeave);
        stack.stopPcscd();
        ASSERT_TRUE(stack.startPcscd());
        stack.insert(0, "t1");
        ASSERT_TRUE(stack.waitCard(0, true));
        ASSERT_EQ(get_shared_smartcardhandle(reader.get(), kAnyProtocol, &card), 0u);
        EXPECT_EQ(Exchange(card, kSelectMaster), kMasterFcp);
        release_shared_smartcardhandle(card, kLeave);
    });
}

// Each party runs rounds of a transaction with three reads whose P2 names the party; the card's log must show
// the reads of one transaction together.
void TransactionRounds(const std::string &readerName, int party) {
    ReaderContext reader(readerName);
    TSharedSmartcard_ *card = nullptr;
    ASSERT_EQ(get_shared_smartcardhandle(reader.get(), kAnyProtocol, &card), 0u);
    char command[16];
    std::snprintf(command, sizeof(command), "00B000%02X01", party);
    for (int round = 0; round < 5; ++round) {
        ASSERT_EQ(start_transaction(reader.get(), card), 0u);
        for (int read = 0; read < 3; ++read) Exchange(card, command);
        ASSERT_EQ(end_transaction(reader.get(), card), 0u);
    }
    release_shared_smartcardhandle(card, kLeave);
}

void ExpectWholeBlocks(const std::vector<std::pair<std::string, std::string>> &log, size_t parties) {
    std::vector<std::string> reads;
    for (const auto &[command, answer] : log) {
        if (command.rfind("00b000", 0) == 0) reads.push_back(command);
    }
    ASSERT_EQ(reads.size(), parties * 15);
    for (size_t at = 0; at < reads.size(); at += 3) {
        EXPECT_TRUE(reads[at] == reads[at + 1] && reads[at] == reads[at + 2]) << "interleaved at read " << at;
    }
}

TEST(SmartcardManager, TransactionsOfTwoThreadsNeverInterleave) {
    ZT_REQUIRE_PCSC_STACK();
    RunOverPrivatePcscd([] {
        PcscdFixture stack(TwoCards(), "Cardsim Threads", {"t1"});
        ASSERT_TRUE(stack.ok());
        stack.clearLog("t1");
        std::thread first([&] { TransactionRounds(stack.readerName(0), 1); });
        std::thread second([&] { TransactionRounds(stack.readerName(0), 2); });
        first.join();
        second.join();
        ExpectWholeBlocks(stack.log("t1"), 2);
    });
}

TEST(SmartcardManager, TransactionsOfTwoProcessesNeverInterleave) {
    if (const char *party = std::getenv("ZT_PCSC_PARTY")) {
        // A party process, started by the test below with the reader's name.
        TransactionRounds(std::getenv("ZT_PCSC_READER"), std::atoi(party));
        std::exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    ZT_REQUIRE_PCSC_STACK();
    RunOverPrivatePcscd([] {
        PcscdFixture stack(TwoCards(), "Cardsim Processes", {"t1"});
        ASSERT_TRUE(stack.ok());
        stack.clearLog("t1");
        std::string filter =
            "--gtest_filter=" + std::string(::testing::UnitTest::GetInstance()->current_test_suite()->name()) + "." +
            ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::vector<pid_t> parties;
        for (int party = 1; party <= 2; ++party) {
            std::fflush(nullptr);
            pid_t child = fork();
            if (child == 0) {
                setenv("ZT_PCSC_PARTY", std::to_string(party).c_str(), 1);
                setenv("ZT_PCSC_READER", stack.readerName(0).c_str(), 1);
                execl("/proc/self/exe", "/proc/self/exe", filter.c_str(), static_cast<char *>(nullptr));
                _exit(127);
            }
            parties.push_back(child);
        }
        for (pid_t party : parties) {
            int status = 0;
            waitpid(party, &status, 0);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << std::hex << status;
        }
        ExpectWholeBlocks(stack.log("t1"), 2);
    });
}

TEST(PcscdFixture, LeavesNothingBehindWhenTheTestProcessDies) {
    ZT_REQUIRE_PCSC_STACK();
    std::string folder = zt::testing::PcscSocketFolder();
    std::fflush(nullptr);
    pid_t child = fork();
    if (child == 0) {
        PcscdFixture stack(TwoCards(), "Cardsim Dying", {"t1"});
        _exit(stack.ok() ? 3 : 4);  // no destructor runs
    }
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 3);
    EXPECT_TRUE(zt::testing::PcscStackLeftovers(folder).empty());
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
}

}  // namespace
}  // namespace zt::pcsc::testing
