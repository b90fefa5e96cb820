// The reader context and card helpers of the smart-card manager's tests.
#include "pcsc_testing.h"

#include <gtest/gtest.h>
#include <winapi/errors.h>

#include <algorithm>
#include <filesystem>

#include "fresh_process.h"
#include "hex.h"
#include "pcsc/pcsc_reader.h"
#include "pcsc/scard.h"
#include "support/modules.h"
#include "support/rdr.h"
#include "support/rdrlist.h"

namespace zt::pcsc::testing {

ReaderContext::ReaderContext(const std::string &reader) : name_(reader) { context_.reader_name = name_.data(); }

DWORD ReaderContext::remember(TSharedSmartcard_ *card) {
    DWORD state = 0, protocol = 0;
    BYTE atr[36];
    DWORD length = sizeof(atr);
    DWORD result = get_card_info_by_handle(card, &state, &protocol, atr, &length);
    if (result != 0) return result;
    atr_.assign(atr, atr + length);
    context_.atr = atr_.data();
    context_.atr_len = length;
    context_.protocol = protocol;
    return 0;
}

void RunOverPrivatePcscd(const std::function<void()> &body) {
    std::string folder = zt::testing::PcscSocketFolder();
    zt::provider::testing::RunInFreshProcess(body);
    EXPECT_TRUE(zt::testing::PcscStackLeftovers(folder).empty()) << "the stack of " << folder << " left processes";
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
}

DWORD LinkAnswer(const cardsim::Exchange &exchange, BYTE *answer, DWORD *answerLength) {
    if (!exchange.answer) return SCARD_W_REMOVED_CARD;
    if (exchange.answer->size() > *answerLength) return SCARD_E_INSUFFICIENT_BUFFER;
    std::copy(exchange.answer->begin(), exchange.answer->end(), answer);
    *answerLength = static_cast<DWORD>(exchange.answer->size());
    return 0;
}

LinkedReader::LinkedReader(const std::string &name, uint32_t protocol, Transmit transmit, std::function<bool()> present)
    : name_(name), transmit_(std::move(transmit)), present_(std::move(present)) {
    link_ = {Exchange, Status, this};
    reader_.reader_name = name_.data();
    reader_.link = &link_;
    reader_.protocol = protocol;
    instance_.table = pcsc_reader_get_table();
    instance_.handler_context = &reader_;
}

DWORD LinkedReader::Exchange(void *user, TPCSCContext_ *, const BYTE *command, DWORD length, BYTE *answer,
                             DWORD *answerLength) {
    auto *self = static_cast<LinkedReader *>(user);
    self->sent_.emplace_back(command, command + length);
    return LinkAnswer(self->transmit_(self->sent_.back()), answer, answerLength);
}

DWORD LinkedReader::Status(void *user, TPCSCContext_ *) {
    return static_cast<LinkedReader *>(user)->present_() ? 0 : SCARD_W_REMOVED_CARD;
}

std::vector<zt::testing::SimulatedCard> TwoCards() {
    return {{"t1", zt::testing::kAtrT1}, {"t0", zt::testing::kAtrT0}};
}

std::string Exchange(TSharedSmartcard_ *card, const std::string &command, DWORD *code) {
    std::vector<uint8_t> apdu = zt::testing::FromHex(command);
    BYTE answer[258];
    DWORD length = sizeof(answer);
    DWORD protocol = 0, state = 0;
    get_card_info_by_handle(card, &state, &protocol, nullptr, nullptr);
    const void *pci = protocol == 1 ? T0Pci() : T1Pci();
    DWORD result = transmit(card, pci, apdu.data(), static_cast<DWORD>(apdu.size()), nullptr, answer, &length);
    if (code) *code = result;
    return result == 0 ? zt::testing::ToHex(answer, length) : "";
}

ReaderList::ReaderList() {
    EXPECT_NE(pcsc_reader_get_table(), nullptr);  // links the module's built-in getters
    EXPECT_EQ(rdr_register_start(&list_), 0u);
    EXPECT_EQ(supsys_register_all(list_), 0u);
}

ReaderList::~ReaderList() { supsys_unregister_all(list_, 1); }

TSupSysContext_ *ReaderList::find(const std::string &nickname) const {
    TSupSysContext_ *instance = nullptr;
    return supsys_find_nickname(list_, nickname.c_str(), &instance) == 0 ? instance : nullptr;
}

std::vector<std::string> ReaderList::cardReaders() const {
    std::vector<std::string> nicknames;
    TSupSysFind_ *find = nullptr;
    if (supsys_find_open(list_, &find) != 0) return {"<open failed>"};
    TSupSysContext_ *instance = nullptr;
    while (supsys_find_next(find, &instance) == 0) {
        char type[SUPSYS_TEXT_BUFFER] = {}, nickname[SUPSYS_TEXT_BUFFER] = {};
        if (rdr_info_carrier_type(instance, type) == 0 && std::string(type) == "SCARD" &&
            supsys_nickname(instance, nickname) == 0) {
            nicknames.emplace_back(nickname);
        }
        supsys_context_free(instance);
    }
    supsys_find_close(find);
    return nicknames;
}

Reader::~Reader() { supsys_context_free(instance); }

}  // namespace zt::pcsc::testing
