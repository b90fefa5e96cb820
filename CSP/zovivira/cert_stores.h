// Certificate stores inside the layer: the store record in its three roles (plain store, collection head,
// member node), the registry of live store handles, the pins that keep a record alive while an operation
// runs on it, the snapshot of a store's members, and the operations the store sources share: searching,
// adding, deleting, reading and writing the store file format.
//
// Locks: a collection's store mutex before a member's, a member's before an element's property mutex,
// that before the element's reference mutex. Every walk, add, delete and replacement of a member's lists
// holds the member's store mutex.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include <winapi/crypt.h>

struct CertEncoded;
struct TUbiMutex_;
namespace zt::capi {
class CertIndex;
}

// The store record; an HCERTSTORE is its address.
struct _CERT_STORE {
    DWORD kind = 0;  // after normalisation (7 -> 8, 9 -> 10, 12 -> 13); 11 a collection; 0 a member node
    std::atomic<DWORD> openFlags{0};
    HCRYPTPROV provider = 0;
    DWORD encoding = 0;
    FILE *file = nullptr;  // the open stream of a file-backed store
    std::atomic<LONG> refs{1};
    CertEncoded *certificates = nullptr;  // newest first
    CertEncoded *crls = nullptr;
    std::atomic<bool> changed{false};
    // The named mutex of a file-name or system-registry store: its name fixed at the open, the mutex opened
    // at the first lock (under lockOpening).
    std::string lockName;
    bool lockOfUser = false;
    TUbiMutex_ *namedMutex = nullptr;
    std::mutex lockOpening;
    std::recursive_mutex mutex;
    DWORD priority = 0;  // of a member node
    DWORD updateFlag = 0;
    _CERT_STORE *referenced = nullptr;  // a member node's store, a plain store itself, none in a collection
    _CERT_STORE *next = nullptr;  // the member chain: a collection's first node, a node's successor
    _CERT_STORE *prev = nullptr;
    std::wstring name;  // kept for system-registry stores only
    std::string path;  // the UTF-8 file of a file-name or system-registry store
    std::vector<std::vector<BYTE>> loadedGroups;  // its context groups as last read from the file
    std::atomic<bool> autoResync{false};
    bool defaultProvider = false;  // the provider is the default verify context the open took for itself
    zt::capi::CertIndex *index = nullptr;  // the find tables of the certificate list, made by the first find
    std::atomic<uint32_t> indexStamp{0};  // moved on by property sets that make the tables stale

    // Beside the callers' reference count: one pin while the store is open, one per operation under way
    // and one per member node or snapshot that holds it. The record is closed and freed at the last pin,
    // so a store closed under a running search goes only when the search ends.
    std::atomic<int32_t> pins{1};
    std::atomic<DWORD> closeFlags{0};
    std::atomic<bool> closed{false};
};

namespace zt::capi {

constexpr DWORD kStoreMessage = 1;
constexpr DWORD kStoreMemory = 2;
constexpr DWORD kStoreFile = 3;
constexpr DWORD kStoreRegistry = 4;
constexpr DWORD kStorePkcs7 = 5;
constexpr DWORD kStoreSerialized = 6;
constexpr DWORD kStoreFileNameA = 7;
constexpr DWORD kStoreFileName = 8;
constexpr DWORD kStoreSystemA = 9;
constexpr DWORD kStoreSystem = 10;
constexpr DWORD kStoreCollection = 11;
constexpr DWORD kStoreSystemRegistryA = 12;
constexpr DWORD kStoreSystemRegistry = 13;

constexpr DWORD kBothEncodings = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

// --- Lifetime ---

// The live store of a handle, pinned for the caller; null (87) for a NULL, closed or forged handle.
_CERT_STORE *ResolveStore(HCERTSTORE handle);
// A pin on a store the caller reaches through something that holds it; false once it is being freed.
bool TryPinStore(_CERT_STORE *store);
void PinStore(_CERT_STORE *store);
// Drops a pin; the last closes and frees the record.
void UnpinStore(_CERT_STORE *store);

// A pin held for the length of a scope.
class StorePin {
public:
    StorePin() = default;
    explicit StorePin(_CERT_STORE *store) : store_(store) {}
    ~StorePin() {
        if (store_ != nullptr) UnpinStore(store_);
    }
    StorePin(StorePin &&other) noexcept : store_(other.store_) { other.store_ = nullptr; }
    StorePin(const StorePin &) = delete;
    StorePin &operator=(const StorePin &) = delete;
    _CERT_STORE *get() const { return store_; }
    explicit operator bool() const { return store_ != nullptr; }

private:
    _CERT_STORE *store_ = nullptr;
};

// A new store record of a kind with one reference and one pin, entered into the registry; null (8).
_CERT_STORE *CreateStoreRecord(DWORD kind, DWORD encoding, HCRYPTPROV provider, DWORD flags);
// Drops one caller reference (CertCloseStore's count rule); the store closes when the count drops below
// one or with the force flag. FALSE (0x8009200F) with the check flag while references remain.
BOOL CloseStoreReference(_CERT_STORE *store, DWORD flags);
// CertDuplicateStore on a record the caller holds.
void DuplicateStore(_CERT_STORE *store);

// The first node a walk over a store visits: a collection's first member node, or a plain store itself.
// The caller holds the store's mutex.
_CERT_STORE *GetFirstStoreInCollection(_CERT_STORE *store);

// One member of a walk: its store (pinned by the snapshot) and update flag.
struct StoreMember {
    _CERT_STORE *store;
    DWORD updateFlag;
};

// The member stores of a store in node order, pinned while the snapshot lives: a plain store alone
// (update flag 1), a collection's members as they stood when the snapshot was taken.
class StoreMembers {
public:
    explicit StoreMembers(_CERT_STORE *store);
    ~StoreMembers();
    StoreMembers(const StoreMembers &) = delete;
    StoreMembers &operator=(const StoreMembers &) = delete;
    const std::vector<StoreMember> &list() const { return members_; }

private:
    std::vector<StoreMember> members_;
};

// --- Elements in stores ---

// Makes a new element of a kind at the head of a member's list with a copy of the bytes; null (8 or 87
// for another kind). The caller holds the member's mutex.
CertEncoded *AddElementBytes(_CERT_STORE *member, DWORD kind, const BYTE *bytes, DWORD length);
// Takes an element out of its member's lists (the caller holds that member's mutex); the store's share
// is dropped, and the element keeps its place for searches that continue after it.
void DeleteElement(_CERT_STORE *member, CertEncoded *element);

// --- Searching ---

// Whether an element is identical to a source element: a certificate by its bytes and overlapping
// encoding types, a CRL by the existing-CRL rule. The caller holds the member's mutex.
bool IsIdenticalElement(CertEncoded *candidate, const void *sourceContext);
// The first element of a member identical to the source (the caller holds the member's mutex), or null.
CertEncoded *FindIdenticalInMember(_CERT_STORE *member, const void *sourceContext);

// --- Adding ---

// Adds a certificate or CRL context with a disposition (the checks of the exported functions done).
BOOL AddContextToStore(_CERT_STORE *store, const void *context, DWORD disposition, const void **out);

// --- The store file format ---

// Reads a byte string in the store file format into a store (the 8 header bytes included).
BOOL ReadStoreBytes(_CERT_STORE *store, const BYTE *bytes, DWORD length);
// The store file format of a store: its members' certificates, then their CRLs, then the end element.
BOOL SerializeStore(_CERT_STORE *store, std::vector<BYTE> &out);
// CertSaveStoreToFile: the content made first, then the stream rewound, truncated and written; the stream
// is closed in every case.
BOOL SaveStoreToStream(_CERT_STORE *store, DWORD encoding, DWORD saveAs, FILE *stream);
// Parses one context group at the start of bytes into a new element of the store; the group's size is
// reported. Lengths past the end fail with `pastEnd`, a group without a context element with
// `noContext`. The caller holds the store's mutex.
CertEncoded *CreateCertFromBlobAndAddToStore(_CERT_STORE *store, const BYTE *bytes, DWORD length, DWORD &used,
                                             DWORD pastEnd, DWORD noContext);

// Resynchronises the members of a store with their backing files (nothing to re-read for the members
// that no file backs).
BOOL ResyncStore(_CERT_STORE *store);

// The hook that a member write of a certificate asks before the element enters the member (the user's
// confirmation of his root store). FALSE refuses the write.
// The user's root store asks by default; the previous hook is returned.
using WriteConfirmation = BOOL (*)(_CERT_STORE *member, const void *certificateContext);
WriteConfirmation InstallWriteConfirmation(WriteConfirmation hook);
// The member write of a certificate or CRL (the confirmation included). A refresh from the backing file
// writes also into a read-only member: only writes that must reach the file are refused there.
BOOL MemberWrite(_CERT_STORE *member, const void *source, const void **out, bool refresh = false);

}  // namespace zt::capi
