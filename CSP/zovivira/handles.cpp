// The handle records the CryptoAPI layer hands out, behind a registry of live records checked before any read.
#include "handles.h"

#include <mutex>
#include <new>
#include <shared_mutex>
#include <unordered_set>

#include <support/lasterror.h>

namespace zt::capi {
namespace {

constexpr ULONG_PTR kHandleBits = 3;

// The records handed out and not yet freed. A handle is looked up here before its record is read, and
// a record leaves it before it is freed, so a released or forged value never leads into freed memory.
struct Registry {
    std::shared_mutex mutex;
    std::unordered_set<const CAPI_HANDLE_RECORD *> live;
};

Registry &GlobalRegistry() {
    static Registry *instance = new Registry;  // never destroyed: handles may be checked during exit
    return *instance;
}

// The record a handle value names, when the value has the handle shape: low bits 3, not 3 itself, the
// address 8-byte aligned.
CAPI_HANDLE_RECORD *RecordOf(ULONG_PTR handle) {
    if ((handle & kHandleBits) != kHandleBits || handle == kHandleBits) return nullptr;
    const ULONG_PTR address = handle & ~kHandleBits;
    if ((address & 7) != 0) return nullptr;
    return reinterpret_cast<CAPI_HANDLE_RECORD *>(address);
}

// Callers hold the registry's lock.
bool LiveOfKind(const Registry &r, const CAPI_HANDLE_RECORD *record, HandleKind kind) {
    return record != nullptr && r.live.count(record) != 0 && record->references.load() >= 1 &&
           record->check.load() == static_cast<uint32_t>(kind);
}

bool LiveProvider(const Registry &r, const CAPI_HANDLE_RECORD *record) {
    return LiveOfKind(r, record, HandleKind::provider) && record->provider_context != 0;
}

ULONG_PTR OwnHandle(const CAPI_HANDLE_RECORD *record, HandleKind kind) {
    return kind == HandleKind::key ? record->provider_key : record->provider_hash;
}

}  // namespace

size_t LiveRecordCount() {
    Registry &r = GlobalRegistry();
    std::shared_lock lock(r.mutex);
    return r.live.size();
}

ULONG_PTR HandleOf(const CAPI_HANDLE_RECORD *record) { return reinterpret_cast<ULONG_PTR>(record) | kHandleBits; }

bool ResolveProvider(ULONG_PTR handle, Resolved &out) {
    CAPI_HANDLE_RECORD *record = RecordOf(handle);
    Registry &r = GlobalRegistry();
    std::shared_lock lock(r.mutex);
    if (!LiveProvider(r, record)) return false;
    out = Resolved{record, record->entry, record->provider_context, 0, record->acquire_flags};
    return true;
}

bool ResolveObject(ULONG_PTR handle, HandleKind kind, Resolved &out) {
    CAPI_HANDLE_RECORD *record = RecordOf(handle);
    Registry &r = GlobalRegistry();
    std::shared_lock lock(r.mutex);
    if (!LiveOfKind(r, record, kind) || !LiveProvider(r, record->parent)) return false;
    const ULONG_PTR own = OwnHandle(record, kind);
    if (own == 0) return false;
    out = Resolved{record, record->entry, record->parent->provider_context, own};
    return true;
}

bool ResolveSecond(ULONG_PTR handle, HandleKind kind, bool optional, ULONG_PTR &own) {
    own = 0;
    if (handle == 0) return optional;
    const CAPI_HANDLE_RECORD *record = RecordOf(handle);
    Registry &r = GlobalRegistry();
    std::shared_lock lock(r.mutex);
    if (!LiveOfKind(r, record, kind) || !LiveProvider(r, record->parent)) return false;
    own = OwnHandle(record, kind);
    return own != 0;
}

CAPI_HANDLE_RECORD *CreateRecord(HandleKind kind, CAPI_HANDLE_RECORD *parent, CSP_ENTRY *entry) {
    auto *record = new (std::nothrow) CAPI_HANDLE_RECORD{};
    if (record == nullptr) return nullptr;
    record->parent = parent;
    record->entry = entry;
    record->references.store(1);
    record->check.store(static_cast<uint32_t>(kind));
    Registry &r = GlobalRegistry();
    try {
        std::unique_lock lock(r.mutex);
        r.live.insert(record);
    } catch (const std::bad_alloc &) {
        delete record;
        return nullptr;
    }
    entry->references.fetch_add(1);
    return record;
}

void DestroyRecord(CAPI_HANDLE_RECORD *record) {
    Registry &r = GlobalRegistry();
    {
        std::unique_lock lock(r.mutex);
        r.live.erase(record);
        record->check.store(0);
        record->references.store(0);
    }
    record->entry->references.fetch_sub(1);
    delete record;
}

PendingRecord::~PendingRecord() {
    if (record_ == nullptr) return;
    const DWORD error = GetLastError();
    DestroyRecord(record_);
    SetLastError(error);
}

bool AddProviderReference(ULONG_PTR handle) {
    CAPI_HANDLE_RECORD *record = RecordOf(handle);
    Registry &r = GlobalRegistry();
    std::shared_lock lock(r.mutex);
    if (!LiveProvider(r, record)) return false;
    int32_t count = record->references.load();
    while (count >= 1)
        if (record->references.compare_exchange_weak(count, count + 1)) return true;
    return false;
}

Release ReleaseProviderReference(ULONG_PTR handle, Resolved &out) {
    CAPI_HANDLE_RECORD *record = RecordOf(handle);
    Registry &r = GlobalRegistry();
    std::shared_lock lock(r.mutex);
    if (!LiveProvider(r, record)) return Release::invalid;
    int32_t count = record->references.load();
    while (count >= 1) {
        if (record->references.compare_exchange_weak(count, count - 1)) {
            if (count > 1) return Release::still_referenced;
            out = Resolved{record, record->entry, record->provider_context, 0, record->acquire_flags};
            return Release::last;
        }
    }
    return Release::invalid;
}

bool ClaimObject(CAPI_HANDLE_RECORD *record) {
    Registry &r = GlobalRegistry();
    std::unique_lock lock(r.mutex);
    if (r.live.erase(record) == 0) return false;
    record->references.store(0);
    return true;
}

}  // namespace zt::capi
