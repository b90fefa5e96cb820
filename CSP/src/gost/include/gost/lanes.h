// Several independent messages run side by side: the serial modes and MACs, whose one
// stream waits on each block's encryption, encrypt the registers of all messages in one wide call.
#pragma once

#include "gost/ccontext.h"

namespace zt::gost {

// The most messages one call takes.
constexpr DWORD kMaxLanes = 16;

// One message: its context (register, position and counters, on the key all lanes share) and its data,
// replaced in place by the encryption modes and only read by the MACs. mask, for the CMAC only, is XORed into
// the data as it is read (null: none), as CContextGR3413ImitMask does.
struct Lane {
    CContext *context;
    BYTE *data;
    const BYTE *mask;
    DWORD length;
};

enum class LaneMode {
    Imit28147,  // CContextG28147Imit_OLD
    Cmac,  // CContextGR3413Imit_O, or CContextGR3413ImitMask with a mask
    CbcEncrypt,  // CContextG28147EncryptCBC_O
    CfbEncrypt,  // CContextG28147EncryptCFB_O
};

// Runs each lane as the routine named beside its mode would run it alone, to the same data, registers and
// counters bit for bit; the contexts hold one algorithm. Lanes on one key value (copies of one context, or
// contexts on equal keys) run side by side; lanes on other keys run in groups of one key each. portable: the
// portable wide transforms, as the portable mode table runs. FALSE with the routine's error when a lane fails
// (lanes before it may have run); a CBC lane of a partial block fails before any runs.
BOOL RunLanes(_KV_CALL_CTX_ *ctx, LaneMode mode, const Lane *lanes, DWORD count, const void *tables, bool portable);

}  // namespace zt::gost
