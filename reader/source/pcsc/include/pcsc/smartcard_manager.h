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

#include "pcsc/reader_context.h"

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
// After an exchange the card did not finish: true when pcscd reports the card gone from its reader (or taken out
// and put back), waiting a while for its news; false while the card stays.
bool card_left_reader(const TSharedSmartcard_ *card);
// The send and receive records are pcsc-lite's (zt::pcsc::T0Pci and the like); the result is unmapped.
DWORD transmit(TSharedSmartcard_ *card, const void *send_pci, const BYTE *command, DWORD command_length,
               void *receive_pci, BYTE *answer, DWORD *answer_length);
