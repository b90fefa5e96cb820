// What the PC/SC reader module's source files share: its handlers and the helpers several of them use.
#pragma once

#include <winapi/types.h>

#include "pcsc/reader_context.h"
#include "pcsc/smartcard_manager.h"

struct TSupportResource_;

namespace zt::pcsc {

// The reader request of the carrier layer that asks for an applet to be selected first (the carrier layer sits
// above the readers, so its code is repeated here).
inline constexpr DWORD kRequestSelectApplet = 0x252D1302u;

// The catalogue "librdrpcsc.cat".
extern TSupportResource_ kPcscResource;

// The reader's context behind the opaque pointer of the dispatcher.
inline TPCSCContext_ *Of(void *context) { return static_cast<TPCSCContext_ *>(context); }

// The module that answers for the reader: the selected one, else the first attached.
inline TModuleListElem_ *Target(const TPCSCContext_ *reader) {
    return reader->selected != nullptr ? reader->selected : reader->modules;
}
// The call passed to the target module: 50 when there is none or it lacks the function.
DWORD PassToModule(const TPCSCContext_ *reader, DWORD id, void *block);
// Detaches every card module (each told to disconnect), forgets the selection and frees the ATR.
void DetachCarriers(TPCSCContext_ *reader);

// Context life, registration, lock and the call wrapper (pcsc_reader.cpp).
DWORD Register(void *context, void *block);
DWORD Unregister(void *context, void *block);
DWORD Duplicate(void *context, void *block);
DWORD FreeHandlerContext(void *context, void *block);
DWORD CallWrapper(void *context, void *block);
DWORD Lock(void *context, void *block);
DWORD Unlock(void *context, void *block);
DWORD GetParam(void *context, void *block);
DWORD ProviderInfo(void *context, void *block);
DWORD SmState(void *context, void *block);

// The hash-showing readers, recognised by name, and the carrier hash they compute (pcsc_hash_reader.cpp).
bool is_hash_reader(const char *name);
DWORD HashInit(void *context, void *block);
DWORD HashData(void *context, void *block);
DWORD HashValue(void *context, void *block);
DWORD HashDestroy(void *context, void *block);

// What the reader tells about itself, and the enumeration of the PC/SC readers (pcsc_info.cpp).
DWORD InfoNickname(void *context, void *block);
DWORD InfoName(void *context, void *block);
DWORD InfoInstance(void *context, void *block);
DWORD InfoIds(void *context, void *block);
DWORD ReaderFlags(void *context, void *block);
DWORD GroupFlags(void *context, void *block);
DWORD AppletTerm(void *context, void *block);
DWORD CarrierType(void *context, void *block);
DWORD GroupEnumOpen(void *context, void *block);
DWORD GroupEnumNext(void *context, void *block);
DWORD GroupEnumClose(void *context, void *block);

// Card modules behind the reader (pcsc_carrier.cpp).
DWORD ConnectCarrier(void *context, void *block);
DWORD DisconnectCarrier(void *context, void *block);
DWORD SelectApplet(void *context, void *block);
DWORD FolderEnumOpen(void *context, void *block);
DWORD FolderEnumNext(void *context, void *block);
DWORD FolderEnumClose(void *context, void *block);

}  // namespace zt::pcsc
