// Messages and warnings of the carrier layer and of readers, and the close requests of message windows.
#pragma once

#include <support/rdr.h>
#include <winapi/crypt.h>

#include "carrier/open_container.h"
#include "provider/callctx.h"
#include "provider/container_record.h"

/* A reader's interrogation routine: nonzero once the event the user was asked for has happened. */
typedef DWORD (*KCAR_INTERROGATION)(void *argument);

/* Entry 5 of the readers' callback table: a reader's message in the process code page, kind 1..3; with an
   interrogation routine and its argument the box closes itself when the routine reports its event. */
DWORD Carrier_ShowMessage(const char *text, KCAR_INTERROGATION routine, void *argument, DWORD kind,
                          TRdrProviderContext_ context);
/* The interrogation thread's body over its arguments (routine, argument, close-request word, message mutex). */
DWORD generic_callback_interrogation(void *args);
/* The event routine of a reader message: 0 once the box has closed or its close request was taken. */
DWORD kvui_message_event_same_process(void *openContainer, void *mutex);
/* 1 once when a close request of the container's automatic window was pending, else 0. */
DWORD kcar_should_close_autownd(_CRYPT_CONTAINER_ *container);

namespace zt::carrier {

/* The close request of a message window, raised 0 -> 1 and taken 1 -> 0 by compare-and-swap with a full barrier. */
bool RaiseCloseRequest(volatile DWORD *word);
bool TakeCloseRequest(volatile DWORD *word);

}  // namespace zt::carrier

DWORD carrier_wnd_warning_ex(_KV_CALL_CTX_ *ctx, HANDLE parent, DWORD message, DWORD kind);
DWORD carrier_wnd_read(_KV_CALL_CTX_ *ctx, const VTableProvStruc *window);
DWORD carrier_wnd_write(_KV_CALL_CTX_ *ctx, const VTableProvStruc *window, current_params *params,
                        struct set_info *set);
DWORD downgrade_secure_level_wnd(_KV_CALL_CTX_ *ctx, const VTableProvStruc *window);
DWORD ask_unknown_format(_KV_CALL_CTX_ *ctx, const VTableProvStruc *window);
DWORD carrier_delete_parts(_KV_CALL_CTX_ *ctx, const VTableProvStruc *window, current_params *params);
DWORD change_expiring_sespake_password(_KV_CALL_CTX_ *ctx, const VTableProvStruc *window);
DWORD auto_format_warning(_KV_CALL_CTX_ *ctx, const VTableProvStruc *window, DWORD first, DWORD second);
