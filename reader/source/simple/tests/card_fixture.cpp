// The tests' attachment of a card module to a simulated card.
#include "card_fixture.h"

#include <gtest/gtest.h>
#include <string.h>
#include <winapi/errors.h>

#include <cctype>

#include "hex.h"
#include "pcsc_testing.h"

namespace zt::simple::testing {
namespace {

std::string Upper(std::string text) {
    for (char &c : text) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return text;
}

}  // namespace

AttachedModule::AttachedModule(const TSupSysFunctionTable_ *table, std::unique_ptr<cardsim::Card> card)
    : table_(table), card_(std::move(card)) {
    link_ = {Exchange, Status, this};
    reader_.link = &link_;
    reader_.protocol = card_->IsT0() ? READER_PROTOCOL_T0 : READER_PROTOCOL_T1;
    atr_ = card_->Atr();
    reader_.atr = atr_.data();
    reader_.atr_len = static_cast<uint32_t>(atr_.size());
    pcsc_fill_transport(&reader_, nullptr, &transport_);
    TSupSysRegisterBlock_ registration{};
    EXPECT_EQ(call(SUPSYS_FUN_REGISTER, &registration), 0u);
    context_ = registration.handler_context;
    EXPECT_EQ(call(SUPSYS_FUN_CONNECT_CARRIER_MODULE, &transport_), 0u);
    EXPECT_EQ(transport_.carrier_count, 1u);
    card_->ClearLog();
}

AttachedModule::~AttachedModule() { call(SUPSYS_FUN_UNREGISTER, nullptr); }

DWORD AttachedModule::call(uint32_t id, void *block) {
    for (uint64_t i = 0; i < table_->count; ++i)
        if (static_cast<uint32_t>(table_->entries[i].id) == id) return table_->entries[i].handler(context_, block);
    return ERROR_NOT_SUPPORTED;
}

std::vector<std::string> AttachedModule::sent() {
    std::vector<std::string> commands;
    for (const cardsim::LogEntry &entry : card_->Log())
        if (entry.event.empty()) commands.push_back(Upper(zt::testing::ToHex(entry.command)));
    card_->ClearLog();
    return commands;
}

DWORD AttachedModule::openFolder(const char *name) {
    TRdrFolderOpenBlock_ open{name != nullptr ? strlen(name) : 0, name, {8, RDR_MODE_READ, {}}};
    return call(SUPSYS_FUN_FOLDER_OPEN, &open);
}

DWORD AttachedModule::openFile(uint32_t number) {
    TRdrFileOpenBlock_ open{{8, RDR_MODE_READ | RDR_MODE_WRITE, {}}, 0, nullptr, number};
    return call(SUPSYS_FUN_FILE_OPEN, &open);
}

DWORD AttachedModule::read(uint64_t offset, uint64_t count, std::vector<uint8_t> &into, uint64_t *left) {
    into.assign(count, 0);
    TRdrFileIoBlock_ io{offset, count, into.data()};
    const DWORD status = call(SUPSYS_FUN_FILE_READ, &io);
    into.resize(count - io.length);
    if (left != nullptr) *left = io.length;
    return status;
}

DWORD AttachedModule::write(uint64_t offset, const std::vector<uint8_t> &data, uint64_t *left) {
    std::vector<uint8_t> copy = data;
    TRdrFileIoBlock_ io{offset, copy.size(), copy.data()};
    const DWORD status = call(SUPSYS_FUN_FILE_WRITE, &io);
    if (left != nullptr) *left = io.length;
    return status;
}

DWORD AttachedModule::login(const char *pin, uint32_t kind, uint32_t *tries) {
    return login(pin, pin != nullptr ? strlen(pin) : 0, kind, tries);
}

DWORD AttachedModule::login(const char *pin, uint64_t length, uint32_t kind, uint32_t *tries) {
    TRdrLoginBlock_ block{kind, length, pin, 0};
    const DWORD status = call(SUPSYS_FUN_LOGIN, &block);
    if (tries != nullptr) *tries = block.word;
    return status;
}

DWORD AttachedModule::chsize(uint64_t &size) {
    TSupSysSizeBlock_ block{size};
    const DWORD status = call(SUPSYS_FUN_FILE_CHSIZE, &block);
    size = block.size;
    return status;
}

DWORD AttachedModule::size(uint64_t &size) {
    TSupSysSizeBlock_ block{0};
    const DWORD status = call(SUPSYS_FUN_FILE_SIZE, &block);
    size = block.size;
    return status;
}

DWORD AttachedModule::Exchange(void *user, TPCSCContext_ *, const BYTE *command, DWORD length, BYTE *answer,
                               DWORD *answerLength) {
    return zt::pcsc::testing::LinkAnswer(
        static_cast<AttachedModule *>(user)->card_->Transmit(cardsim::Bytes(command, command + length)), answer,
        answerLength);
}

DWORD AttachedModule::Status(void *user, TPCSCContext_ *) {
    return static_cast<AttachedModule *>(user)->card_->Powered() ? 0 : SCARD_W_REMOVED_CARD;
}

}  // namespace zt::simple::testing
