// The handler context of a PC/SC reader instance and the card modules attached behind it.
#pragma once

#include <stdint.h>

#include <winapi/types.h>

#include "cards/reader_transport.h"
#include "support/rdr.h"
#include "support/supsys.h"

struct TSharedSmartcard_;

// The dispositions a reader context keeps, by index: a first value, the end-of-transaction disposition, the
// release disposition, a last value.
enum TPcscDisposition_ : uint32_t {
    PCSC_DISPOSITION_FIRST = 0,
    PCSC_DISPOSITION_END_TRANSACTION = 1,
    PCSC_DISPOSITION_RELEASE = 2,
    PCSC_DISPOSITION_LAST = 3,
};

// What lies under the transport's exchanges: the shared card of the smart-card manager through pcscd, unless a
// test puts a card of its own there. `exchange` sends a command (the receive limit in *answer_length, the
// received length out); `status` answers 0 while the card is present.
struct TPcscCardLink_ {
    DWORD (*exchange)(void *user, TPCSCContext_ *reader, const BYTE *command, DWORD command_length, BYTE *answer,
                      DWORD *answer_length);
    DWORD (*status)(void *user, TPCSCContext_ *reader);
    void *user;
};

// One attached card module.
struct TModuleListElem_ {
    uint32_t dispositions[4] = {0, 0, 0, 1};
    TModuleListElem_ *next = nullptr;
    TSupSysContext_ *module = nullptr;  // a duplicate of the carrier list's instance, freed with the element
    char nickname[SUPSYS_TEXT_BUFFER] = {};
    uint32_t carrier_count = 0;
    uint32_t priority = 0;  // 10 for a nickname containing "fkc", else 5
    uint32_t applet_found = 0;  // its last applet selection did not answer "not found"
};

struct TPCSCContext_ {
    TRdrProviderContext_ provider_context{};
    // The provider's encrypt, decrypt and MAC callbacks for secure messaging, and whether it pads its blocks.
    TRdrSmEncrypt_ encrypt = nullptr;
    TRdrSmDecrypt_ decrypt = nullptr;
    TRdrSmComputeMac_ compute_mac = nullptr;
    uint32_t pad = 0;
    char *reader_name = nullptr;
    char nickname[SUPSYS_TEXT_BUFFER] = {};
    uint32_t protocol = 0;  // READER_PROTOCOL_T0 or READER_PROTOCOL_T1
    uint8_t *atr = nullptr;  // the connected card's ATR; null while no carrier is connected
    uint32_t atr_len = 0;
    uint32_t transaction_open = 0;
    uint32_t carrier_count = 0;
    TModuleListElem_ *modules = nullptr;  // in priority order
    TModuleListElem_ *selected = nullptr;
    TSharedSmartcard_ *shared_card = nullptr;  // from lock until released
    uint32_t dispositions[4] = {0, 0, 0, 1};
    const TPcscCardLink_ *link = nullptr;  // null: the shared card through pcscd
};

// Fills a transport for the context (the card module's answers preset), as the reader hands it to a module.
void pcsc_fill_transport(TPCSCContext_ *reader, const char *connect, TReaderTransport_ *transport);
