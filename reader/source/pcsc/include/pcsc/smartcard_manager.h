// The shared smart-card manager: the process's one PC/SC context and one shared connection per reader name,
// with reference counts, transactions that exclude the other reader contexts of the process, and the
// reconnects that keep a connection usable after a card reset or a restart of the PC/SC service.
//
// Lock order: SmartcardManagerLock (creation only), the map mutex, a card's transaction mutex, the context
// mutex. A card's transaction mutex is held from start_transaction to end_transaction, across calls.
#pragma once

#include <pthread.h>
#include <stdint.h>

#include <winapi/types.h>

#include <string>

// What the manager reads of a reader context of the PC/SC reader module.
struct TPCSCContext_ {
    char *reader_name = nullptr;
    uint32_t protocol = 0;  // 1 T=0, 2 T=1
    uint8_t *atr = nullptr;  // the connected card's ATR; null while no carrier is connected
    uint32_t atr_len = 0;
    // A first value, the end-of-transaction disposition, the release disposition, a last value.
    uint32_t dispositions[4] = {0, 0, 0, 1};
};

enum TPcscDisposition_ : uint32_t {
    PCSC_DISPOSITION_FIRST = 0,
    PCSC_DISPOSITION_END_TRANSACTION = 1,
    PCSC_DISPOSITION_RELEASE = 2,
    PCSC_DISPOSITION_LAST = 3,
};

// One shared connection.
struct TSharedSmartcard_ {
    uint64_t handle = 0;  // 0 while no card handle is held
    uint32_t active_protocol = 0;
    std::string reader_name;
    uint64_t refcount = 0;
    pthread_mutex_t transaction_mutex;
};

// PC/SC result to reader result.
DWORD scard_error(DWORD code);

// Each answers 0x80090020 when the manager cannot be created or any exception escapes; nothing is written
// through an output pointer on a failure.
DWORD get_shared_smartcardhandle(TPCSCContext_ *context, DWORD preferred_protocols, TSharedSmartcard_ **card);
DWORD release_shared_smartcardhandle(TSharedSmartcard_ *card, DWORD disposition);
DWORD list_readers(char *buffer, DWORD *length);
DWORD get_card_info_by_handle(TSharedSmartcard_ *card, DWORD *state, DWORD *protocol, BYTE *atr, DWORD *atr_len);
DWORD start_transaction(TPCSCContext_ *context, TSharedSmartcard_ *card);
DWORD end_transaction(TPCSCContext_ *context, TSharedSmartcard_ *card);
// The send and receive records are pcsc-lite's (zt::pcsc::T0Pci and the like); the result is unmapped.
DWORD transmit(TSharedSmartcard_ *card, const void *send_pci, const BYTE *command, DWORD command_length,
               void *receive_pci, BYTE *answer, DWORD *answer_length);
