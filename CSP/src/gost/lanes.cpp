// The serial modes and MACs over several independent messages under one key. Each message keeps to its own
// routine for the bytes before its first block boundary and after its last whole block; the whole blocks
// between run in steps, each step forming one register per message side by side in a buffer and
// encrypting them in one wide call (as ECB runs consecutive blocks), so that the rounds of one message
// overlap those of the others. The transforms are the ones the one-message routines and ECB run, over the
// key's two shares: no branch or table index depends on the key, only on lengths and the count of messages.
#include "gost/lanes.h"

#include <algorithm>
#include <cstring>

#include <capi/algorithms.h>
#include <secmem/secmem.h>
#include <winapi/errors.h>

#include "block_internal.h"
#include "gost/gr3413.h"
#include "gost/keymaterial.h"
#include "gost/modes.h"

namespace zt::gost {
namespace {

// Up to this many lanes a step runs the portable four-block transform (in calls of four) rather than a wider
// chosen one, for 64-bit and 128-bit blocks: measured where the chosen call starts to cost less.
constexpr DWORD kFewLanes64 = 4, kFewLanes128 = 8;

// The part of a lane that runs in steps: whole blocks from `at`, `blocks` of them.
struct Bulk {
    const Lane *lane;
    DWORD at;
    DWORD blocks;
};

// The CBC or CFB register of a GOST R 34.13 context when its blocks are slices of it (whole blocks from a
// block boundary), else 0; GOST 28147-89 has 8 bytes of state at position 0.
DWORD SlicedRing(const CContext *c, DWORD n) {
    if (c->algId == CALG_G28147) return 8;
    const DWORD m = c->ivLength;
    if (m < n || m > CCONTEXT_STATE_BYTES || m % n != 0 || (c->position % m) % n != 0) return 0;
    return m;
}

// Runs bytes of one lane alone, through its mode's one-message routine.
BOOL RunAlone(_KV_CALL_CTX_ *ctx, LaneMode mode, const Lane &lane, DWORD at, DWORD length, const void *tables) {
    if (length == 0) return TRUE;
    BYTE *data = lane.data + at;
    switch (mode) {
    case LaneMode::Imit28147:
        return CContextG28147Imit_OLD(ctx, data, length, lane.context, tables, 0);
    case LaneMode::Cmac:
        return lane.mask != nullptr ? CContextGR3413ImitMask(ctx, data, lane.mask + at, length, lane.context, tables)
                                    : CContextGR3413Imit_O(ctx, data, length, lane.context, tables, 0);
    case LaneMode::CbcEncrypt:
        return CContextG28147EncryptCBC_O(ctx, data, length, lane.context, tables, 0);
    case LaneMode::CfbEncrypt:
        return CContextG28147EncryptCFB_O(ctx, data, length, lane.context, tables, 0);
    }
    return FALSE;
}

// The bytes a lane runs alone before its whole blocks can run in steps: up to its block boundary, and for
// the CMAC the first block of a message (the one not encrypted before its data is added).
DWORD HeadOf(LaneMode mode, const CContext *c, DWORD n, DWORD length) {
    const DWORD r = static_cast<DWORD>(c->processed % n);
    DWORD head = r == 0 ? 0 : std::min(length, n - r);
    if (mode == LaneMode::Cmac && c->processed == 0) head = std::min(length, n);
    return head;
}

// Whether a lane at a block boundary can run its whole blocks in steps.
bool Steppable(LaneMode mode, const CContext *c, DWORD n) {
    if (mode == LaneMode::CbcEncrypt) return SlicedRing(c, n) != 0;
    if (mode == LaneMode::CfbEncrypt && c->algId != CALG_G28147)
        return c->segmentLength == n && c->processed % n == 0 && SlicedRing(c, n) != 0;
    return true;
}

// The register a step encrypts for a block of a lane.
void FormRegister(LaneMode mode, const Bulk &b, DWORD n, BYTE *reg) {
    CContext *c = b.lane->context;
    const BYTE *block = b.lane->data + b.at;
    switch (mode) {
    case LaneMode::Imit28147:
        std::memcpy(reg, c->gamma, 8);
        XorBlock(reg, block, 8);
        break;
    case LaneMode::Cmac:
        std::memcpy(reg, c->gamma, n);
        break;
    case LaneMode::CbcEncrypt:
    case LaneMode::CfbEncrypt:
        if (mode == LaneMode::CfbEncrypt && c->algId == CALG_G28147) {
            std::memcpy(reg, c->gamma, 8);
        } else {
            const DWORD m = SlicedRing(c, n);
            std::memcpy(reg, c->state + (c->algId == CALG_G28147 ? 0 : c->position % m), n);
        }
        if (mode == LaneMode::CbcEncrypt) XorBlock(reg, block, n);
        break;
    }
}

// The encrypted register back into the lane: its MAC register, or its block and chaining register.
void TakeRegister(LaneMode mode, const Bulk &b, DWORD n, const BYTE *reg) {
    CContext *c = b.lane->context;
    BYTE *block = b.lane->data + b.at;
    switch (mode) {
    case LaneMode::Imit28147:
        std::memcpy(c->gamma, reg, 8);
        return;
    case LaneMode::Cmac:
        std::memcpy(c->gamma, reg, n);
        XorBlock(c->gamma, block, n);
        if (b.lane->mask != nullptr) XorBlock(c->gamma, b.lane->mask + b.at, n);
        return;
    case LaneMode::CbcEncrypt:
    case LaneMode::CfbEncrypt: {
        if (mode == LaneMode::CbcEncrypt)
            std::memcpy(block, reg, n);
        else
            XorBlock(block, reg, n);
        if (c->algId == CALG_G28147) {
            std::memcpy(mode == LaneMode::CbcEncrypt ? c->state : c->gamma, block, 8);
            return;
        }
        // GOST R 34.13: the ciphertext into the ring's slice, which moves on a block; CFB keeps the gamma.
        const DWORD m = SlicedRing(c, n), position = static_cast<DWORD>(c->position % m);
        std::memcpy(c->state + position, block, n);
        c->position = (position + n) % m;
        if (mode == LaneMode::CfbEncrypt) std::memcpy(c->gamma, reg, n);
        return;
    }
    }
}

// The whole blocks of the lanes in steps. A step with one lane left runs the one-block transform; with up to
// a few, the portable four-block transform (few); with more, the cipher's wide transform, over as many
// wide calls as the lanes fill (the slots past the last lane hold whatever the buffer held: their output is
// not read).
void RunSteps(LaneMode mode, const BlockCipher &cipher, const BlockCipher &few, Bulk *bulk, DWORD active) {
    const DWORD n = cipher.n;
    alignas(64) BYTE regs[kMaxWideBytes];
    std::memset(regs, 0, sizeof regs);
    while (active != 0) {
        for (DWORD i = 0; i < active; ++i) FormRegister(mode, bulk[i], n, regs + i * n);
        if (active == 1 || cipher.transformWide == nullptr) {
            for (DWORD i = 0; i < active; ++i) cipher(regs + i * n);
        } else {
            const DWORD fewLanes = n == 16 ? kFewLanes128 : kFewLanes64;
            const BlockCipher &wide = active <= fewLanes && few.transformWide != nullptr ? few : cipher;
            for (DWORD i = 0; i < active; i += wide.wide) wide.transformWide(wide, regs + i * n);
        }
        for (DWORD i = 0; i < active;) {
            TakeRegister(mode, bulk[i], n, regs + i * n);
            bulk[i].at += n;
            if (--bulk[i].blocks != 0) {
                ++i;
                continue;
            }
            // A finished lane gives its slot to the last one; the registers are formed afresh each step.
            --active;
            std::memcpy(regs + i * n, regs + active * n, n);
            bulk[i] = bulk[active];
        }
    }
    zt::SecureWipe(regs, sizeof regs);
}

BOOL RunLanesOnOneKey(_KV_CALL_CTX_ *ctx, LaneMode mode, const Lane *lanes, DWORD count, const void *tables,
                      bool portable) {
    const CContext *first = lanes[0].context;
    // The masked CMAC checks its context on each call, as the one-message routine does, empty ones too.
    for (DWORD i = 0; i < count; ++i)
        if (mode == LaneMode::Cmac && lanes[i].mask != nullptr && !CContextVerifyContext(lanes[i].context, tables)) {
            rSetLastError(ctx, NTE_FAIL);
            return FALSE;
        }
    // As the one-message routines, empty messages need no key.
    DWORD total = 0;
    for (DWORD i = 0; i < count; ++i) total |= lanes[i].length;
    if (total == 0) return TRUE;
    const Path path = portable ? Path::Portable : Path::Chosen;
    BlockCipher cipher;
    Setup setup = Setup::Run;
    if (mode == LaneMode::Imit28147) {
        if (!Gost28147ImitFor(first, tables, &cipher, path)) setup = Setup::Fail;
    } else {
        setup = PrepareCipher(ctx, first, tables, true, &cipher, path);
    }
    if (setup == Setup::Fail) {
        rSetLastError(ctx, NTE_BAD_KEY_STATE);
        return FALSE;
    }
    // An algorithm without a transform runs each lane alone (its data counted and left as it is).
    if (setup == Setup::Skip) {
        for (DWORD i = 0; i < count; ++i)
            if (!RunAlone(ctx, mode, lanes[i], 0, lanes[i].length, tables)) return FALSE;
        return TRUE;
    }
    const DWORD n = cipher.n;
    Bulk bulk[kMaxLanes];
    DWORD active = 0;
    for (DWORD i = 0; i < count; ++i) {
        const Lane &lane = lanes[i];
        const DWORD head = HeadOf(mode, lane.context, n, lane.length);
        if (!RunAlone(ctx, mode, lane, 0, head, tables)) return FALSE;
        const DWORD blocks = (lane.length - head) / n;
        if (blocks == 0 || !Steppable(mode, lane.context, n)) {
            if (!RunAlone(ctx, mode, lane, head, lane.length - head, tables)) return FALSE;
            continue;
        }
        bulk[active++] = Bulk{&lane, head, blocks};
    }
    // On the portable path the cipher prepared above is the portable one already.
    BlockCipher few = cipher;
    if (!portable) {
        if (mode == LaneMode::Imit28147)
            Gost28147ImitFor(first, tables, &few, Path::Portable);
        else
            PrepareCipher(ctx, first, tables, true, &few, Path::Portable);
    }
    Bulk stepping[kMaxLanes];
    std::copy(bulk, bulk + active, stepping);
    RunSteps(mode, cipher, few, stepping, active);
    for (DWORD i = 0; i < active; ++i) {
        const Lane &lane = *bulk[i].lane;
        const DWORD end = bulk[i].at + bulk[i].blocks * n;
        CountData(lane.context, bulk[i].blocks * n);
        if (!RunAlone(ctx, mode, lane, end, lane.length - end, tables)) return FALSE;
    }
    return TRUE;
}

// Whether two lanes run under one key: the same key material, or key material of the same value.
bool OnOneKey(const CContext *a, const CContext *b) {
    if (a->key == b->key) return true;
    return a->key != nullptr && b->key != nullptr && CmpKeyMaterial(a->key, b->key) == 1;
}

}  // namespace

BOOL RunLanes(_KV_CALL_CTX_ *ctx, LaneMode mode, const Lane *lanes, DWORD count, const void *tables, bool portable) {
    if (count > kMaxLanes) {
        rSetLastError(ctx, NTE_BAD_LEN);
        return FALSE;
    }
    if (count == 0) return TRUE;
    const CContext *first = lanes[0].context;
    for (DWORD i = 0; i < count; ++i)
        if (lanes[i].context == nullptr || lanes[i].context->algId != first->algId ||
            (lanes[i].data == nullptr && lanes[i].length != 0)) {
            rSetLastError(ctx, NTE_BAD_DATA);
            return FALSE;
        }
    if (mode == LaneMode::CbcEncrypt) {
        const DWORD n = first->algId == CALG_G28147 ? 8 : CContextBlockLength(first->algId);
        for (DWORD i = 0; i < count; ++i)
            if (lanes[i].length % n != 0) {
                rSetLastError(ctx, NTE_BAD_DATA);
                return FALSE;
            }
    }
    // The lanes of each key run together, in the order of their first lane; one wide call takes one key.
    Lane group[kMaxLanes];
    bool taken[kMaxLanes] = {};
    for (DWORD i = 0; i < count; ++i) {
        if (taken[i]) continue;
        DWORD size = 0;
        for (DWORD j = i; j < count; ++j)
            if (!taken[j] && OnOneKey(lanes[i].context, lanes[j].context)) {
                group[size++] = lanes[j];
                taken[j] = true;
            }
        if (!RunLanesOnOneKey(ctx, mode, group, size, tables, portable)) return FALSE;
    }
    return TRUE;
}

}  // namespace zt::gost
