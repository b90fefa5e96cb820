// Message handles are live records: each open registers its context, the last close removes it, and every
// entry point looks a handle up here before anything is read through it.
#pragma once

#include <cstddef>

#include <winapi/crypt.h>

#include "CMSMessage.h"

namespace zt::cms {

// Makes the context a live handle (std::bad_alloc when the registry cannot grow).
HCRYPTMSG RegisterMessage(MessageContext *context);
// The live context of a handle, or null for a closed or forged one.
MessageContext *FindMessage(HCRYPTMSG handle);
// One more reference on a live handle; false for a closed or forged one.
bool DuplicateMessage(HCRYPTMSG handle);
// One reference fewer; the last leaves the registry before the context is deleted. False for a closed or
// forged handle. The thread's last error is kept.
bool CloseMessage(HCRYPTMSG handle);
// Live handles, for tests that check nothing is left behind.
size_t LiveMessages();

}  // namespace zt::cms
