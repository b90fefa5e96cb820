// The handle table. Lookups take no lock: the directory and its segments never move while the provider
// lives, every change of a slot's state word is one compare-and-swap, and an object's pointers are read
// only through a successful lock of its slot.
#include "provider/handles.h"

#include <zlib.h>

#include <random/prsg.h>
#include <winapi/errors.h>

#include "provider/kvtrace.h"
#include "provider/rwlock.h"

namespace {

constexpr DWORD kSlotsPerSegment = 256;
constexpr int kProbes = 7;
constexpr int kFirstPassRounds = 7;
constexpr int kDeadInterlocked = 30000;
constexpr int kDestroyAttempts = 3000;
constexpr LONG kDefaultSegments = 128;
constexpr LONG kFirstSegments = 16;
constexpr LONG kLargestDirectory = 16384;

CSPHandleTable &Table(_KV_CALL_CTX_ *ctx) { return ctx->provider->handleTable; }

DWORD NibbleXor(DWORD value) {
    value ^= value >> 16;
    value ^= value >> 8;
    value ^= value >> 4;
    return value & 0xF;
}

bool WellFormed(DWORD value) { return value >= CSP_HANDLE_MIN && value <= CSP_HANDLE_MAX && NibbleXor(value) == 0xF; }

// The value with its top nibble chosen so that all eight nibbles XOR to 0xF.
DWORD WithCheckNibble(DWORD value) {
    const DWORD low = value & 0x0FFFFFFFu;
    return low | ((NibbleXor(low) ^ 0xF) << 28);
}

DWORD Log2(LONG power) { return static_cast<DWORD>(__builtin_ctz(static_cast<unsigned>(power))); }

DWORD LoadState(const CSPHandle_ *slot) { return static_cast<DWORD>(__atomic_load_n(&slot->state, __ATOMIC_ACQUIRE)); }
DWORD Count(DWORD state) { return (state & CSP_SLOT_COUNT_MASK) >> 4; }
bool Shared(DWORD state) { return (state & CSP_SLOT_SHARED) != 0; }

bool SwapState(_KV_CALL_CTX_ *ctx, CSPHandle_ *slot, DWORD newState, DWORD oldState) {
    return KvC_INTERLOCKED_CASL(ctx, &slot->state, static_cast<LONG>(newState), static_cast<LONG>(oldState)) != 0;
}

// The object and container pointers of a slot are written by the thread that holds the slot and read by
// others after their own lock; atomic accesses keep those reads defined when a destroyer clears them.
void *LoadObject(CSPHandle_ *slot) { return __atomic_load_n(&slot->object, __ATOMIC_ACQUIRE); }
_CRYPT_CONTAINER_ *LoadContainer(CSPHandle_ *slot) { return __atomic_load_n(&slot->container, __ATOMIC_ACQUIRE); }
void StorePointers(CSPHandle_ *slot, void *object, _CRYPT_CONTAINER_ *container) {
    __atomic_store_n(&slot->container, container, __ATOMIC_RELEASE);
    __atomic_store_n(&slot->object, object, __ATOMIC_RELEASE);
}
DWORD LoadHandle(const CSPHandle_ *slot) { return __atomic_load_n(&slot->handle, __ATOMIC_ACQUIRE); }

CSPHandle_ **Directory(CSPHandleTable &table) { return table.segments; }
CSPHandle_ *LoadSegment(CSPHandleTable &table, LONG index) {
    return __atomic_load_n(&table.segments[index], __ATOMIC_ACQUIRE);
}

// The slot a well-formed value leads to: the segment by the middle bits, the slot by the low byte.
CSPHandle_ *FindSlot(_KV_CALL_CTX_ *ctx, DWORD value) {
    if (!WellFormed(value)) return nullptr;
    CSPHandleTable &table = Table(ctx);
    if (table.segments == nullptr) return nullptr;
    const LONG segmentIndex = static_cast<LONG>((value >> 8) & static_cast<DWORD>(table.maxSegments - 1));
    CSPHandle_ *segment = LoadSegment(table, segmentIndex);
    return segment != nullptr ? &segment[value & 0xFF] : nullptr;
}

bool IsKeyKind(DWORD kind) {
    return kind == CRYPT_OBJECT_KIND_KEY || kind == CRYPT_OBJECT_KIND_PUBLIC_KEY || kind == CRYPT_OBJECT_KIND_KEY_8;
}

_CRYPT_OBJECT_HEADER_ *Header(void *object) { return static_cast<_CRYPT_OBJECT_HEADER_ *>(object); }
_CRYPT_CONTAINER_ *AsContainer(void *object) { return static_cast<_CRYPT_CONTAINER_ *>(object); }

// Mode 2 on a guarded container: no container lock when it was acquired without read locks, else a read lock.
CRWLockMode_ EffectiveContainerMode(CRWLockMode_ mode, const _CRYPT_CONTAINER_ *container) {
    if (mode != CRWLOCK_READ_OPT) return mode;
    return container->noReadLock != 0 ? CRWLOCK_NONE : CRWLOCK_READ;
}

DWORD UnlockSlot(_KV_CALL_CTX_ *ctx, CSPHandle_ *slot, DWORD value, DWORD signal);
DWORD LckF_UnlockHandle(_KV_CALL_CTX_ *ctx, DWORD value, DWORD signal);
DWORD Wait_DestroyHandle(_KV_CALL_CTX_ *ctx, DWORD value, CRWLockMode_ mode);

// Unlocks a hold on the slot's own handle and finishes a deletion that this hold kept pending.
void ReleaseSlotHold(_KV_CALL_CTX_ *ctx, DWORD value) {
    if (LckF_UnlockHandle(ctx, value, ERROR_SERVICE_MARKED_FOR_DELETE) == ERROR_SERVICE_MARKED_FOR_DELETE)
        Wait_DestroyHandle(ctx, value, CRWLOCK_NONE);
}

DWORD LckF_InitHandle(_KV_CALL_CTX_ *ctx, DWORD value, _CRYPT_OBJECT_HEADER_ *object, _CRYPT_CONTAINER_ *container) {
    CSPHandle_ *slot = FindSlot(ctx, value);
    if (slot == nullptr) return ERROR_INTERNAL_ERROR;
    CSPHandleTable &table = Table(ctx);
    const bool guarded = table.usePlatformLocks != 0 && object->kind == CRYPT_OBJECT_KIND_CONTAINER &&
                         (AsContainer(object)->acquireFlags & CRYPT_CONTAINER_UNGUARDED) == 0;
    // Claimed: held exclusively, or for a guarded container shared with a count of one.
    const DWORD claimed =
        (value & CSP_SLOT_TAG_MASK) |
        (guarded ? CSP_SLOT_COUNT_ONE | CSP_SLOT_GUARDED | CSP_SLOT_SHARED | CSP_SLOT_IN_USE : CSP_SLOT_IN_USE);
    for (;;) {
        const DWORD old = LoadState(slot);
        if (old & CSP_SLOT_IN_USE) return ERROR_BUSY;
        if (SwapState(ctx, slot, claimed, old)) break;
    }
    __atomic_store_n(&slot->handle, value, __ATOMIC_RELEASE);
    const LONG live = KvC_INTERLOCKED_INCREMENT(ctx, &table.liveHandles);
    if (live > table.maxSegments * static_cast<LONG>(kSlotsPerSegment) / 2) {
        KVC_TRACE_ERROR(ctx, ": Table handle overflow: nEntries=%d nMaxSegments=%d", live, table.maxSegments);
        KvC_INTERLOCKED_DECREMENT(ctx, &table.liveHandles);
        // The slot holds no object: give it back so that it can be used again.
        SwapState(ctx, slot, 0, claimed);
        return NTE_NO_MEMORY;
    }
    StorePointers(slot, object, container);
    __atomic_store_n(&object->handle, value, __ATOMIC_RELEASE);
    return LckF_UnlockHandle(ctx, value, ERROR_INTERNAL_ERROR);
}

// Takes a hold on the slot of a value: shared, or exclusive for mode 5 on an unguarded slot.
DWORD LckF_LockHandle(_KV_CALL_CTX_ *ctx, DWORD value, CRWLockMode_ mode, DWORD callerError, CSPHandle_ **slotOut) {
    CSPHandle_ *slot = FindSlot(ctx, value);
    if (slot == nullptr) return callerError;
    for (int failedSwaps = 0;;) {
        const DWORD old = LoadState(slot);
        if ((old & CSP_SLOT_TAG_MASK) != (value & CSP_SLOT_TAG_MASK) || (old & CSP_SLOT_IN_USE) == 0 ||
            (old & CSP_SLOT_DELETE_PENDING) != 0)
            return callerError;
        DWORD desired;
        if (mode == CRWLOCK_WRITE && (old & CSP_SLOT_GUARDED) == 0) {
            if (!Shared(old) || Count(old) != 0) return ERROR_BUSY;
            desired = old & ~CSP_SLOT_SHARED;
        } else {
            if (!Shared(old) || Count(old) >= CSP_SLOT_COUNT_MAX) return ERROR_BUSY;
            desired = old + CSP_SLOT_COUNT_ONE;
        }
        if (Shared(desired) == (Count(desired) == 0)) return ERROR_INTERNAL_ERROR;
        if (SwapState(ctx, slot, desired, old)) break;
        if (++failedSwaps >= kDeadInterlocked) {
            KVC_TRACE_ERROR(ctx, ": Dead interlocked");
            return ERROR_INTERNAL_ERROR;
        }
    }
    const DWORD installed = LoadHandle(slot);
    if (installed == value) {
        *slotOut = slot;
        return 0;
    }
    // A stale value whose tag equals that of the handle now installed: the hold just taken belongs to
    // that other handle, so it is given back before the call fails.
    KVC_TRACE_INTERNAL_ERROR(ctx);
    if (UnlockSlot(ctx, slot, value, ERROR_SERVICE_MARKED_FOR_DELETE) == ERROR_SERVICE_MARKED_FOR_DELETE)
        Wait_DestroyHandle(ctx, installed, CRWLOCK_NONE);
    return ERROR_INTERNAL_ERROR;
}

// Gives back one hold on a slot whose tag is that of value: a shared count, or the exclusive hold. The
// signal comes back instead when the caller is the last holder of a handle pending deletion.
DWORD UnlockSlot(_KV_CALL_CTX_ *ctx, CSPHandle_ *slot, DWORD value, DWORD signal) {
    for (;;) {
        const DWORD old = LoadState(slot);
        if ((old & CSP_SLOT_TAG_MASK) != (value & CSP_SLOT_TAG_MASK) || (old & CSP_SLOT_IN_USE) == 0 ||
            (Shared(old) && Count(old) == 0)) {
            KVC_TRACE_INTERNAL_ERROR(ctx);
            return ERROR_INTERNAL_ERROR;
        }
        DWORD desired;
        if (Shared(old)) {
            if (Count(old) == 1 && (old & CSP_SLOT_DELETE_PENDING) != 0) return signal;
            desired = old - CSP_SLOT_COUNT_ONE;
        } else {
            if (old & CSP_SLOT_DELETE_PENDING) return signal;
            desired = old | CSP_SLOT_SHARED;
        }
        if (SwapState(ctx, slot, desired, old)) return 0;
    }
}

DWORD LckF_UnlockHandle(_KV_CALL_CTX_ *ctx, DWORD value, DWORD signal) {
    CSPHandle_ *slot = FindSlot(ctx, value);
    if (slot == nullptr || LoadHandle(slot) != value) return signal;
    return UnlockSlot(ctx, slot, value, signal);
}

// Frees the slot when the caller is its only holder; else puts the pointers back (ERROR_BUSY).
DWORD LckF_DestroyHandle(_KV_CALL_CTX_ *ctx, CSPHandle_ *slot, DWORD value) {
    if (LoadHandle(slot) != value) {
        KVC_TRACE_INTERNAL_ERROR(ctx);
        return ERROR_INTERNAL_ERROR;
    }
    void *object = LoadObject(slot);
    _CRYPT_CONTAINER_ *container = LoadContainer(slot);
    StorePointers(slot, nullptr, nullptr);
    for (;;) {
        const DWORD old = LoadState(slot);
        const bool soleHolder = Shared(old) ? Count(old) == 1 : Count(old) == 0;
        if ((old & CSP_SLOT_TAG_MASK) != (value & CSP_SLOT_TAG_MASK) || (old & CSP_SLOT_IN_USE) == 0 || !soleHolder) {
            StorePointers(slot, object, container);
            return soleHolder ? ERROR_INTERNAL_ERROR : ERROR_BUSY;
        }
        if (SwapState(ctx, slot, old & (CSP_SLOT_GUARDED | CSP_SLOT_DELETE_PENDING), old)) {
            KvC_INTERLOCKED_DECREMENT(ctx, &Table(ctx).liveHandles);
            return 0;
        }
    }
}

void LckF_SetSuspendToDelete(_KV_CALL_CTX_ *ctx, CSPHandle_ *slot, DWORD value) {
    for (;;) {
        const DWORD old = LoadState(slot);
        if ((old & CSP_SLOT_TAG_MASK) != (value & CSP_SLOT_TAG_MASK)) return;
        if (SwapState(ctx, slot, old | CSP_SLOT_DELETE_PENDING, old)) return;
    }
}

// Lets the threads that are inside the container finish: gives up the caller's own hold, then waits for
// the read lock and for the write lock.
void DrainContainerLock(_KV_CALL_CTX_ *ctx, KvC_RWLOCK_ *lock) {
    if (lock == nullptr) return;
    KvC_RWLOCK_UNLOCK(ctx, lock);
    KvC_RWLOCK_RDLOCK(ctx, lock);
    KvC_RWLOCK_UNLOCK(ctx, lock);
    KvC_RWLOCK_WRLOCK(ctx, lock);
    KvC_RWLOCK_UNLOCK(ctx, lock);
}

DWORD Wait_Destructor(_KV_CALL_CTX_ *ctx, void *object, _CRYPT_CONTAINER_ *container) {
    if (object == nullptr) {
        KVC_TRACE_INTERNAL_ERROR(ctx);
        return ERROR_INTERNAL_ERROR;
    }
    _CRYPT_OBJECT_HEADER_ *header = Header(object);
    __atomic_store_n(&header->handle, CRYPT_HANDLE_DESTROYING, __ATOMIC_RELEASE);
    const DWORD kind = header->kind;
    if (IsKeyKind(kind) || kind == CRYPT_OBJECT_KIND_HASH) {
        if (container != nullptr && !DestroyCryptObject(ctx, container, header)) return rGetLastError(ctx);
        return 0;
    }
    if (kind == CRYPT_OBJECT_KIND_CONTAINER) return DestroyContainer(ctx, AsContainer(object)) ? 0 : rGetLastError(ctx);
    KVC_TRACE_ERROR(ctx, ": Unknown object type. dwType=#0x%lx.", static_cast<unsigned long>(kind));
    return ERROR_INTERNAL_ERROR;
}

// Destroys a handle that the caller holds, and its object once the last holder has let go.
DWORD Wait_DestroyHandle(_KV_CALL_CTX_ *ctx, DWORD value, CRWLockMode_ mode) {
    CSPHandle_ *slot = FindSlot(ctx, value);
    if (slot == nullptr) {
        KVC_TRACE_INTERNAL_ERROR(ctx);
        return ERROR_INTERNAL_ERROR;
    }
    KvC_RWLOCK_ *drain = nullptr;
    if ((LoadState(slot) & CSP_SLOT_GUARDED) != 0 && mode != CRWLOCK_NONE) {
        void *object = LoadObject(slot);
        if (object == nullptr || Header(object)->kind != CRYPT_OBJECT_KIND_CONTAINER) {
            KVC_TRACE_INTERNAL_ERROR(ctx);
            return ERROR_INTERNAL_ERROR;
        }
        const CRWLockMode_ effective = EffectiveContainerMode(mode, AsContainer(object));
        if (effective == CRWLOCK_READ || effective == CRWLOCK_DESTROY || effective == CRWLOCK_WRITE) {
            drain = &AsContainer(object)->lock;
        } else if (effective != CRWLOCK_NONE) {
            KVC_TRACE_INTERNAL_ERROR(ctx);
            return ERROR_INTERNAL_ERROR;
        }
    }
    void *object = LoadObject(slot);
    _CRYPT_CONTAINER_ *container = LoadContainer(slot);
    DWORD rc = LckF_DestroyHandle(ctx, slot, value);
    if (rc == 0) {
        DrainContainerLock(ctx, drain);
        return Wait_Destructor(ctx, object, container);
    }
    if (rc != ERROR_BUSY) return rc;

    LckF_SetSuspendToDelete(ctx, slot, value);
    DrainContainerLock(ctx, drain);
    for (int attempt = 0; attempt < kDestroyAttempts; ++attempt) {
        rc = LckF_DestroyHandle(ctx, slot, value);
        if (rc == 0) return Wait_Destructor(ctx, object, container);
        if (rc != ERROR_BUSY) return rc;
    }
    for (int attempt = 0; attempt < kDestroyAttempts; ++attempt) {
        rc = LckF_UnlockHandle(ctx, value, ERROR_SERVICE_MARKED_FOR_DELETE);
        if (rc == 0) return 0;  // other holders remain; the last one destroys
        if (rc == ERROR_SERVICE_MARKED_FOR_DELETE) {
            rc = LckF_DestroyHandle(ctx, slot, value);
            if (rc == 0) return Wait_Destructor(ctx, object, container);
        }
        if (rc != ERROR_BUSY) return rc;
    }
    KVC_TRACE_INTERNAL_ERROR(ctx);
    return ERROR_INTERNAL_ERROR;
}

bool KindMatchesType(DWORD kind, DWORD type) {
    if (type == CRYPT_OBJECT_KIND_CONTAINER || type == CRYPT_OBJECT_KIND_HASH) return kind == type;
    return IsKeyKind(kind);
}

bool KnownType(DWORD type) {
    return IsKeyKind(type) || type == CRYPT_OBJECT_KIND_ANY_KEY || type == CRYPT_OBJECT_KIND_CONTAINER ||
           type == CRYPT_OBJECT_KIND_HASH;
}

// Locks a handle of the expected type and, for a guarded container, the container's lock of the mode.
DWORD Wait_LockHandle(_KV_CALL_CTX_ *ctx, DWORD value, DWORD type, CRWLockMode_ mode, DWORD callerError,
                      CSPHandle_ **slotOut) {
    CSPHandle_ *slot = nullptr;
    const DWORD rc = LckF_LockHandle(ctx, value, mode, callerError, &slot);
    if (rc != 0) return rc;
    void *object = LoadObject(slot);
    bool accepted = false;
    if (object == nullptr) {
        KVC_TRACE_INTERNAL_ERROR(ctx);
    } else if (!KnownType(type)) {
        KVC_TRACE_ERROR(ctx, ": Unknown handle type. dwHandle=#0x%x, dwType=#0x%x.", value, type);
        KVC_TRACE_INTERNAL_ERROR(ctx);
    } else {
        accepted = KindMatchesType(Header(object)->kind, type);
    }
    if (!accepted) {
        ReleaseSlotHold(ctx, value);
        return callerError;
    }
    if ((LoadState(slot) & CSP_SLOT_GUARDED) != 0) {
        _CRYPT_CONTAINER_ *container = AsContainer(object);
        const CRWLockMode_ effective = EffectiveContainerMode(mode, container);
        if (effective == CRWLOCK_WRITE) KvC_RWLOCK_WRLOCK(ctx, &container->lock);
        if (effective == CRWLOCK_READ) KvC_RWLOCK_RDLOCK(ctx, &container->lock);
    }
    *slotOut = slot;
    return 0;
}

// The next handle candidate: the CRC-32 of the incremented counter, redrawn until it lies in range.
DWORD NextCandidate(_KV_CALL_CTX_ *ctx) {
    for (;;) {
        const DWORD counter = static_cast<DWORD>(KvC_INTERLOCKED_INCREMENT(ctx, &Table(ctx).handleCounter));
        const BYTE bytes[4] = {static_cast<BYTE>(counter), static_cast<BYTE>(counter >> 8),
                               static_cast<BYTE>(counter >> 16), static_cast<BYTE>(counter >> 24)};
        const DWORD candidate = static_cast<DWORD>(crc32(0, bytes, sizeof bytes));
        if (candidate >= CSP_HANDLE_MIN && candidate <= CSP_HANDLE_MAX) return candidate;
    }
}

enum class Round { Installed, Busy, Exhausted, Failed };

// One round: a fresh candidate and up to seven probes from its start position.
Round ProbeRound(_KV_CALL_CTX_ *ctx, _CRYPT_OBJECT_HEADER_ *object, _CRYPT_CONTAINER_ *container, DWORD *error) {
    CSPHandleTable &table = Table(ctx);
    const DWORD candidate = NextCandidate(ctx);
    const DWORD lowBits = 8 + Log2(table.maxSegments);
    const DWORD high = lowBits >= 32 ? 0 : candidate & ~((1u << lowBits) - 1);
    const DWORD span =
        static_cast<DWORD>(__atomic_load_n(&table.allocatedSegments, __ATOMIC_ACQUIRE)) * kSlotsPerSegment;
    DWORD offset = (candidate - high) % span;
    for (int probe = 0; probe < kProbes; ++probe, offset = (offset + 1) % span) {
        const DWORD value = WithCheckNibble(high + offset);
        CSPHandle_ *slot = FindSlot(ctx, value);
        if (slot == nullptr || (LoadState(slot) & CSP_SLOT_IN_USE) != 0) continue;
        const DWORD rc = LckF_InitHandle(ctx, value, object, container);
        if (rc == 0) return Round::Installed;
        if (rc == ERROR_BUSY) return Round::Busy;
        *error = rc;
        return Round::Failed;
    }
    return Round::Exhausted;
}

// Adds a segment when the table may grow and a third of its slots are live.
void LckF_SetHS(_KV_CALL_CTX_ *ctx) {
    CSPHandleTable &table = Table(ctx);
    const LONG allocated = __atomic_load_n(&table.allocatedSegments, __ATOMIC_ACQUIRE);
    if (allocated >= table.maxSegments) return;
    if (__atomic_load_n(&table.liveHandles, __ATOMIC_ACQUIRE) < allocated * static_cast<LONG>(kSlotsPerSegment) / 3)
        return;
    auto *segment = static_cast<CSPHandle_ *>(rAllocMemory(ctx, kSlotsPerSegment * sizeof(CSPHandle_), KV_POOL_DATA));
    if (segment == nullptr) return;
    LONG index = 0;
    while (index < table.maxSegments && LoadSegment(table, index) != nullptr) ++index;
    if (index >= table.maxSegments) {
        if (__atomic_load_n(&table.allocatedSegments, __ATOMIC_ACQUIRE) > table.maxSegments)
            KVC_TRACE_INTERNAL_ERROR(ctx);
        rFreeMemory(ctx, segment, KV_POOL_DATA);
        return;
    }
    auto *entry = reinterpret_cast<volatile LONGLONG *>(&Directory(table)[index]);
    if (KvC_INTERLOCKED_CASLL(ctx, entry, static_cast<LONGLONG>(reinterpret_cast<uintptr_t>(segment)), 0) == 0) {
        rFreeMemory(ctx, segment, KV_POOL_DATA);
        return;
    }
    KvC_INTERLOCKED_INCREMENT(ctx, &table.allocatedSegments);
}

// Runs rounds until a handle is installed, one fails, or the rounds run out (Exhausted).
Round RunRounds(_KV_CALL_CTX_ *ctx, _CRYPT_OBJECT_HEADER_ *object, _CRYPT_CONTAINER_ *container, bool secondPass,
                DWORD *error) {
    for (LONG round = 0;; ++round) {
        const LONG rounds = secondPass ? __atomic_load_n(&Table(ctx).allocatedSegments, __ATOMIC_ACQUIRE) *
                                             static_cast<LONG>(kSlotsPerSegment)
                                       : kFirstPassRounds;
        if (round >= rounds) return Round::Exhausted;
        const Round result = ProbeRound(ctx, object, container, error);
        if (result == Round::Installed || result == Round::Failed) return result;
    }
}

// The six swap checks of the self-test on one kind of word.
template <class Word, class Swap>
bool SwapSelfTestPasses(Swap swap) {
    struct Step {
        Word start, desired, expected;
        bool swaps;
        Word after;
    };
    const Step steps[] = {{0, 1, 0, true, 1},     {0, -1, 0, true, -1}, {-1, 0, -1, true, 0},
                          {-1, -2, -1, true, -2}, {1, 2, 0, false, 1},  {-2, -3, -1, false, -2}};
    for (const Step &step : steps) {
        volatile Word word = step.start;
        if ((swap(&word, step.desired, step.expected) != 0) != step.swaps || word != step.after) return false;
    }
    return true;
}

bool InterlockedSelfTest(_KV_CALL_CTX_ *ctx) {
    if (!SwapSelfTestPasses<LONG>(
            [ctx](volatile LONG *w, LONG d, LONG e) { return KvC_INTERLOCKED_CASL(ctx, w, d, e); })) {
        KVC_TRACE_ERROR(ctx, ": CASL fail");
        return false;
    }
    if (!SwapSelfTestPasses<LONGLONG>(
            [ctx](volatile LONGLONG *w, LONGLONG d, LONGLONG e) { return KvC_INTERLOCKED_CASLL(ctx, w, d, e); })) {
        KVC_TRACE_ERROR(ctx, ": CASPTR fail");
        return false;
    }
    volatile LONG word = 0x01DF5E76;
    if (KvC_INTERLOCKED_EXCHANGE_ADD(ctx, &word, 0x1033C4D6) != 0x01DF5E76 || word != 0x1213234C) {
        KVC_TRACE_ERROR(ctx, ": ADD fail");
        return false;
    }
    word = -31415;
    if (KvC_INTERLOCKED_INCREMENT(ctx, &word) != -31414 || word != -31414) {
        KVC_TRACE_ERROR(ctx, ": INC fail");
        return false;
    }
    word = 0;
    if (KvC_INTERLOCKED_DECREMENT(ctx, &word) != -1 || word != -1) {
        KVC_TRACE_ERROR(ctx, ": DEC fail");
        return false;
    }
    return true;
}

// The compound time that seeds the handle counter; eight zero bytes when the clock cannot give one.
void CompoundTimeSeedBytes(_KV_CALL_CTX_ *ctx, BYTE bytes[8]) {
    uint64_t time = 0;
    if (KvCGetCompoundTime(ctx, &time) != 0) time = 0;
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<BYTE>(time >> (8 * i));
}

LONG SegmentsFor(DWORD maxHandles) {
    if (maxHandles == 0) return kDefaultSegments;
    LONG segments = kFirstSegments;
    while (static_cast<uint64_t>(maxHandles) > static_cast<uint64_t>(segments) * kSlotsPerSegment &&
           segments < kLargestDirectory)
        segments *= 2;
    return segments;
}

}  // namespace

extern "C" {

DWORD KvCSPHandleMask(DWORD type) {
    return (IsKeyKind(type) || type == CRYPT_OBJECT_KIND_ANY_KEY) ? CRYPT_OBJECT_KIND_ANY_KEY : type;
}

BOOL KvCSPInitHandleTable(_KV_CALL_CTX_ *ctx, DWORD usePlatformLocks) {
    if (!InterlockedSelfTest(ctx)) return FALSE;
    CSPHandleTable &table = Table(ctx);
    BYTE seed[8];
    CompoundTimeSeedBytes(ctx, seed);
    table.handleCounter = static_cast<LONG>(crc32(0, seed, sizeof seed));
    table.MaxHandles = ctx->provider->config.MaxHandles;
    table.maxSegments = SegmentsFor(table.MaxHandles);
    table.allocatedSegments = 0;
    table.liveHandles = 0;
    table.usePlatformLocks = usePlatformLocks;
    table.segments = static_cast<CSPHandle_ **>(
        rAllocMemory(ctx, static_cast<uint64_t>(table.maxSegments) * sizeof(CSPHandle_ *), KV_POOL_DATA));
    if (table.segments == nullptr) return FALSE;
    table.segments[0] =
        static_cast<CSPHandle_ *>(rAllocMemory(ctx, kSlotsPerSegment * sizeof(CSPHandle_), KV_POOL_DATA));
    if (table.segments[0] == nullptr) {
        rFreeMemory(ctx, table.segments, KV_POOL_DATA);
        table.segments = nullptr;
        return FALSE;
    }
    table.allocatedSegments = 1;
    return TRUE;
}

void KvCSPFreeHandleTable(_KV_CALL_CTX_ *ctx) {
    CSPHandleTable &table = Table(ctx);
    if (table.segments != nullptr) {
        for (LONG i = 0; i < table.maxSegments; ++i) rFreeMemory(ctx, table.segments[i], KV_POOL_DATA);
        rFreeMemory(ctx, table.segments, KV_POOL_DATA);
    }
    table.segments = nullptr;
    table.allocatedSegments = 0;
    table.liveHandles = 0;
}

void TODO_XXX_NOBOUNDSCHECKER_AddLockFreeList(_KV_CALL_CTX_ *ctx, _CRYPT_OBJECT_HEADER_ *object,
                                              _CRYPT_CONTAINER_ *container) {
    DWORD error = NTE_NO_MEMORY;
    Round result = RunRounds(ctx, object, container, false, &error);
    if (result == Round::Exhausted) {
        LckF_SetHS(ctx);
        result = RunRounds(ctx, object, container, true, &error);
    }
    if (result == Round::Installed) return;
    KVC_TRACE_ERROR(ctx, ": Type=%d Err=0x%lx", static_cast<int>(object->kind), static_cast<unsigned long>(error));
    rSetLastError(ctx, error == NTE_NO_MEMORY ? NTE_NO_MEMORY : ERROR_INTERNAL_ERROR);
}

DWORD TODO_XXX_NOBOUNDSCHECKER_RemoveLockFreeList(_KV_CALL_CTX_ *ctx, _CRYPT_OBJECT_HEADER_ *object,
                                                  _CRYPT_CONTAINER_ *container) {
    if (object == nullptr || container == nullptr) return CSP_REMOVE_NULL_ARGUMENT;
    const DWORD value = __atomic_load_n(&object->handle, __ATOMIC_ACQUIRE);
    if (value == 0 || value == CRYPT_HANDLE_DESTROYING) {
        object->handle = 0;
        return 0;
    }
    CSPHandle_ *slot = nullptr;
    if (LckF_LockHandle(ctx, value, CRWLOCK_WRITE, NTE_SYS_ERR, &slot) != 0 &&
        LckF_LockHandle(ctx, value, CRWLOCK_READ, NTE_SYS_ERR, &slot) != 0)
        return CSP_REMOVE_NOT_LOCKED;
    if (LoadContainer(slot) != container) {
        LckF_UnlockHandle(ctx, value, ERROR_INTERNAL_ERROR);
        return CSP_REMOVE_OTHER_CONTAINER;
    }
    const DWORD rc = LckF_DestroyHandle(ctx, slot, value);
    // The object lives on outside the table: it no longer names the freed slot.
    if (rc == 0) object->handle = 0;
    return rc;
}

DWORD KvCSPNewHandle(_KV_CALL_CTX_ *ctx, _CRYPT_OBJECT_HEADER_ *object, _CRYPT_CONTAINER_ *container) {
    if (object->handle == 0) TODO_XXX_NOBOUNDSCHECKER_AddLockFreeList(ctx, object, container);
    if (object->handle == 0) return 0;
    object->handleIssued = 1;
    return object->handle ^ KvCSPHandleMask(object->kind);
}

void *KvCSPGetHandle(_KV_CALL_CTX_ *ctx, DWORD handle, DWORD type, CRWLockMode_ mode) {
    CSPHandle_ *slot = nullptr;
    const DWORD rc = Wait_LockHandle(ctx, handle ^ KvCSPHandleMask(type), type, mode, ERROR_INVALID_PARAMETER, &slot);
    if (rc != 0) {
        rSetLastError(ctx, rc);
        return nullptr;
    }
    return LoadObject(slot);
}

void KvCSPReleaseHandle(_KV_CALL_CTX_ *ctx, _CRYPT_OBJECT_HEADER_ *object, CRWLockMode_ mode) {
    const DWORD value = __atomic_load_n(&object->handle, __ATOMIC_ACQUIRE);
    CSPHandle_ *slot = FindSlot(ctx, value);
    if (slot == nullptr) {
        KVC_TRACE_INTERNAL_ERROR(ctx);
        return;
    }
    if ((LoadState(slot) & CSP_SLOT_GUARDED) != 0) {
        // Only the modes that took the container's lock give it back.
        const CRWLockMode_ effective = EffectiveContainerMode(mode, reinterpret_cast<_CRYPT_CONTAINER_ *>(object));
        if (effective != CRWLOCK_NONE) KvC_RWLOCK_UNLOCK(ctx, &reinterpret_cast<_CRYPT_CONTAINER_ *>(object)->lock);
    }
    ReleaseSlotHold(ctx, value);
}

DWORD KvCSPDelLockedHandle(_KV_CALL_CTX_ *ctx, DWORD handle) {
    return Wait_DestroyHandle(ctx, handle, CRWLOCK_DESTROY);
}

void KvCSPFreeAllContexts(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container) {
    if (container != nullptr && __atomic_load_n(&container->objectCount, __ATOMIC_ACQUIRE) <= 0) return;
    CSPHandleTable &table = Table(ctx);
    if (table.segments == nullptr) return;
    const LONG allocated = __atomic_load_n(&table.allocatedSegments, __ATOMIC_ACQUIRE);
    for (LONG s = 0; s < allocated; ++s) {
        CSPHandle_ *segment = LoadSegment(table, s);
        if (segment == nullptr) continue;
        for (DWORD i = 0; i < kSlotsPerSegment; ++i) {
            CSPHandle_ *slot = &segment[i];
            if (LoadObject(slot) == nullptr) continue;
            if (container != nullptr && LoadContainer(slot) != container) continue;
            const DWORD value = LoadHandle(slot);
            CSPHandle_ *locked = nullptr;
            if (LckF_LockHandle(ctx, value, CRWLOCK_WRITE, NTE_SYS_ERR, &locked) != 0 &&
                LckF_LockHandle(ctx, value, CRWLOCK_READ, NTE_SYS_ERR, &locked) != 0) {
                KVC_TRACE_ERROR(ctx, ": pProv=%p", static_cast<void *>(container));
                continue;
            }
            if (container == nullptr || LoadContainer(slot) == container)
                Wait_DestroyHandle(ctx, value, CRWLOCK_NONE);
            else
                LckF_UnlockHandle(ctx, value, ERROR_INTERNAL_ERROR);
        }
    }
}

}  // extern "C"

BOOL CSPHandleLock::Delete(_KV_CALL_CTX_ *ctx) {
    if (object == nullptr) return TRUE;
    // The header keeps its handle until the object itself is destroyed: a holder that releases the
    // handle meanwhile finds the slot by it and, as the last one, finishes the deletion.
    const DWORD value = Header(object)->handle;
    object = nullptr;
    const DWORD rc = Wait_DestroyHandle(ctx, value, CRWLOCK_DESTROY);
    if (rc != 0) {
        rSetLastError(ctx, rc);
        return FALSE;
    }
    return TRUE;
}

BOOL CSPHandleLocks::AcquireLocks() {
    if (count_ == 1 && locks_[0] == nullptr) return TRUE;
    if (ctx_->provider == nullptr) return FALSE;
    const bool checkContainer = ctx_->provider->handle_check != 0 && count_ >= 2;
    _CRYPT_CONTAINER_ *owner = nullptr;
    bool ownerSeen = false;
    for (DWORD i = 0; i < count_; ++i) {
        CSPHandleLock *lock = locks_[i];
        if (lock == nullptr) continue;
        lock->object = nullptr;
        const DWORD handle = static_cast<DWORD>(lock->handle);
        const DWORD lockError = lock->lockError != 0 ? lock->lockError : ERROR_INVALID_PARAMETER;
        if (handle == 0) {
            if (static_cast<LONG>(lock->missingError) < 0) {
                rSetLastError(ctx_, lock->missingError);
                ReleaseLocks();
                return FALSE;
            }
            continue;
        }
        CSPHandle_ *slot = nullptr;
        const DWORD rc = Wait_LockHandle(ctx_, handle ^ KvCSPHandleMask(lock->type), lock->type,
                                         static_cast<CRWLockMode_>(lock->mode), lockError, &slot);
        if (rc != 0) {
            rSetLastError(ctx_, rc);
            ReleaseLocks();
            return FALSE;
        }
        lock->object = LoadObject(slot);
        if (!checkContainer) continue;
        bool broken = false;
        if (!ownerSeen) {
            ownerSeen = true;
            if (Header(lock->object)->kind != CRYPT_OBJECT_KIND_CONTAINER) {
                KVC_TRACE_ERROR(ctx_, "The first lock object must be a container. Error=0x%lx",
                                static_cast<unsigned long>(lockError));
                broken = true;
            }
            owner = AsContainer(lock->object);
        } else if (LoadContainer(slot) != owner) {
            KVC_TRACE_ERROR(ctx_,
                            "The lock object belongs to an another container. Change your program or define "
                            "handle_check=0 in config.ini. Error=0x%lx",
                            static_cast<unsigned long>(lockError));
            broken = true;
        }
        if (broken) {
            rSetLastError(ctx_, lockError);
            ReleaseLocks();
            return FALSE;
        }
    }
    return TRUE;
}

void CSPHandleLocks::ReleaseLocks() {
    if (Trivial() || ctx_->provider == nullptr) return;
    for (DWORD i = count_; i-- > 0;) {
        CSPHandleLock *lock = locks_[i];
        if (lock == nullptr || lock->object == nullptr) continue;
        KvCSPReleaseHandle(ctx_, Header(lock->object), static_cast<CRWLockMode_>(lock->mode));
        lock->object = nullptr;
    }
}
