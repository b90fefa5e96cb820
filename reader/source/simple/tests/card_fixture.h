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
    cardsim::Bytes atr_;  // the card's ATR as the reader keeps it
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
// The RIC, OSCAR, Magistra, MPCOS-EMV, Gemalto and Novacard families offer T=1. MPCOS-EMV cards count file offsets
// in bytes when byte 12 of the ATR is 0x41, else in 4-byte units.
constexpr const char *kRicAtr = "3B88015249434341524431F4";
constexpr const char *kOscarAtr = "3B88014F53434152434431F3";
constexpr const char *kOscar2Atr = "3B88014F53434152434432F0";
constexpr const char *kMagistraAtr = "3B88014D414749535452419F";
constexpr const char *kMpcosByteAtr = "3B8A014D50434F53454D563141E7";
constexpr const char *kMpcosWordAtr = "3B8A014D50434F53454D563157F1";
constexpr const char *kGemaltoAtr = "3B880147454D414C544F31E1";
constexpr const char *kNovacardAtr = "3B88014E4F5641434152448B";

}  // namespace zt::simple::testing
