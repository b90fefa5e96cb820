// A card module instance attached to a simulated card in this process, through the PC/SC reader's own transport
// over its card link: the module's handlers are called as the dispatcher calls them, and the card logs what it
// received.
#pragma once

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "cardsim/card.h"
#include "pcsc/reader_context.h"
#include "support/rdr.h"

namespace zt::simple::testing {

class AttachedModule {
public:
    // Registers an instance of the table and attaches it to the card.
    AttachedModule(const TSupSysFunctionTable_ *table, std::unique_ptr<cardsim::Card> card);
    ~AttachedModule();
    AttachedModule(const AttachedModule &) = delete;
    AttachedModule &operator=(const AttachedModule &) = delete;

    // The handler's answer (50 when the table lacks the id).
    DWORD call(uint32_t id, void *block);
    cardsim::Card &card() { return *card_; }
    // The commands the card received since the last call of this, in hexadecimal.
    std::vector<std::string> sent();

    // The carrier layer's calls, with the blocks the rdr_* functions build.
    DWORD openFolder(const char *name);
    DWORD openFile(uint32_t number);
    DWORD read(uint64_t offset, uint64_t count, std::vector<uint8_t> &into, uint64_t *left = nullptr);
    DWORD write(uint64_t offset, const std::vector<uint8_t> &data, uint64_t *left = nullptr);
    DWORD login(const char *pin, uint32_t kind = 0x30, uint32_t *tries = nullptr);
    DWORD login(const char *pin, uint64_t length, uint32_t kind, uint32_t *tries);
    DWORD chsize(uint64_t &size);
    DWORD size(uint64_t &size);

private:
    static DWORD Exchange(void *user, TPCSCContext_ *, const BYTE *command, DWORD length, BYTE *answer,
                          DWORD *answerLength);
    static DWORD Status(void *user, TPCSCContext_ *);

    const TSupSysFunctionTable_ *table_;
    std::unique_ptr<cardsim::Card> card_;
    TPcscCardLink_ link_{};
    TPCSCContext_ reader_{};
    TReaderTransport_ transport_{};
    void *context_ = nullptr;
};

// The cards' ATRs, one per family: the inpaspot and KST families offer T=0, the MSKEY and Rosan families T=1.
constexpr const char *kInpaspotAtr = "3B888001495041535054303107";
constexpr const char *kKstAtr = "3B084B53544341524430";
constexpr const char *kMskeyAtr = "3B88014D534B45594B4331F9";
constexpr const char *kRosanAtr = "3B88015253414E4341524493";

}  // namespace zt::simple::testing
