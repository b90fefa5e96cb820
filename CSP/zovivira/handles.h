// Provider, key and hash handles: the records behind them, the loaded-provider entries they count on,
// and the registry of live records that every handle is checked against before a record is read.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <utility>

#include <capi/cspi.h>

namespace zt::capi {

// One per loaded provider; lives until the process ends.
struct CSP_ENTRY {
    const KvFunctionTable *table;
    void *library;
    char *name;
    std::atomic<int32_t> references;
};

enum class HandleKind : uint32_t {
    provider = 0x11223344u,
    key = 0x33445566u,
    hash = 0x22334455u,
};

// One layout for provider, key and hash handles; the handle is the record's address | 3.
struct CAPI_HANDLE_RECORD {
    CAPI_HANDLE_RECORD *parent;  // the provider handle record a key or hash was made under
    HCRYPTPROV_CSP provider_context;
    HCRYPTKEY_CSP provider_key;
    HCRYPTHASH_CSP provider_hash;
    CSP_ENTRY *entry;  // the record holds one reference on it
    std::atomic<int32_t> references;
    std::atomic<uint32_t> check;
    DWORD acquire_flags;  // a provider handle's flags as its caller acquired it
};

// What a checked handle resolves to; copied out while the record was known to be alive.
struct Resolved {
    CAPI_HANDLE_RECORD *record = nullptr;
    CSP_ENTRY *entry = nullptr;
    HCRYPTPROV_CSP context = 0;
    ULONG_PTR own = 0;  // the provider's key or hash handle (0 for a provider handle)
    DWORD acquireFlags = 0;  // of a provider handle
};

ULONG_PTR HandleOf(const CAPI_HANDLE_RECORD *record);
// How many provider, key and hash records are alive: functions that find a provider for themselves leave
// it where it was.
size_t LiveRecordCount();

// A provider handle: live, counted, its context set. The main handle of a key or hash call: live, of
// that kind, its own handle set, and its parent a live provider handle with a context.
bool ResolveProvider(ULONG_PTR handle, Resolved &out);
bool ResolveObject(ULONG_PTR handle, HandleKind kind, Resolved &out);
// A second handle of a call (exchange key, public key, hash): 0 when allowed, else live, of that kind,
// its own handle set, under a provider handle that is still alive.
bool ResolveSecond(ULONG_PTR handle, HandleKind kind, bool optional, ULONG_PTR &own);

// A fresh zero-filled record of a kind with one reference, counted on the entry and known to the
// registry; null when memory runs out (nothing then counted).
CAPI_HANDLE_RECORD *CreateRecord(HandleKind kind, CAPI_HANDLE_RECORD *parent, CSP_ENTRY *entry);
// Forgets the record, gives its entry reference back and frees it.
void DestroyRecord(CAPI_HANDLE_RECORD *record);

// A record destroyed when the scope ends, also when a provider's slot throws, unless it was kept; the
// destruction leaves the thread's last error as it was.
class PendingRecord {
public:
    explicit PendingRecord(CAPI_HANDLE_RECORD *record) : record_(record) {}
    ~PendingRecord();
    PendingRecord(const PendingRecord &) = delete;
    PendingRecord &operator=(const PendingRecord &) = delete;
    CAPI_HANDLE_RECORD *Keep() { return std::exchange(record_, nullptr); }

private:
    CAPI_HANDLE_RECORD *record_;
};

// The provider-handle count: +1 only while the record is alive; -1 tells whether it was the last.
bool AddProviderReference(ULONG_PTR handle);
enum class Release { invalid, still_referenced, last };
Release ReleaseProviderReference(ULONG_PTR handle, Resolved &out);

// Takes a key or hash record out of the registry for its destruction: true for exactly one caller.
bool ClaimObject(CAPI_HANDLE_RECORD *record);

}  // namespace zt::capi
