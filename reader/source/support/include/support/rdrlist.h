// The reader list (modules under "\CONFIG\KeyDevices\") and the carrier list (modules under
// "\CONFIG\KeyCarriers\") that it owns: every reader instance carries the carrier list as its item value,
// so that a reader module can find the carrier module that matches an inserted card.
#pragma once

#include <winapi/export.h>
#include <winapi/types.h>

#include "support/supsys.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The list modules' tables: 12 entries for readers, 6 for carriers. */
ZT_EXPORT extern const TSupSysFunctionTable_ RDR_TABLE;
ZT_EXPORT extern const TSupSysFunctionTable_ MEDIA_TABLE;

/* Creates the reader list, and the carrier list inside it. */
ZT_EXPORT DWORD rdr_register_start(TSupSysList_ **list);
/* A carrier list of its own, not tied to a reader list. */
ZT_EXPORT DWORD rdr_media_register_start(TSupSysList_ **list);
/* The kind of carrier a reader takes (at most 255 characters) into a 256-byte buffer. */
ZT_EXPORT DWORD rdr_info_carrier_type(const TSupSysContext_ *reader, char *buffer);

#ifdef __cplusplus
}
#endif
