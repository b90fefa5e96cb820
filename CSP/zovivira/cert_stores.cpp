// Certificate stores: the registry of live store handles and the pins that keep a record while it is
// used, CertOpenStore for the memory, empty, serialized, message and collection kinds, closing and
// freeing with the contexts detached or released, duplication, control, and collections with their
// members in order of priority.
#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <unordered_set>

#include <support/codepage.h>
#include <support/lasterror.h>
#include <support/snapshot.h>
#include <support/ubimutex.h>
#include <winapi/errors.h>

#include "cert_elements.h"
#include "cert_index.h"
#include "cert_stores.h"
#include "fail.h"
#include "store_files.h"
#include "trace.h"
#include "zovivira/capi.h"
#include "zovivira/exceptions.h"
#include "zovivira/upper_layer.h"

namespace zt::capi {
namespace {

constexpr size_t kLongestStoreName = 1023;  // wide characters of a system-registry store's name
constexpr DWORD kDefaultStoreProviderType = 75;

// The store handles handed out and not yet closed. A handle is looked up here before its record is read;
// a store leaves it when it is closed, before its record can be freed.
struct StoreRegistry {
    std::mutex mutex;
    std::unordered_set<const _CERT_STORE *> live;
};

StoreRegistry &Registry() {
    static StoreRegistry *instance = new StoreRegistry;  // never destroyed: stores may close during exit
    return *instance;
}

bool PlainStore(const _CERT_STORE *store) { return store->kind != kStoreCollection; }

bool FileBacked(DWORD kind) { return kind == kStoreFile || kind == kStoreFileName || kind == kStoreSystemRegistry; }

// The first write-back that failed on this thread since CertCloseStore began: the store (or a member of
// it) is freed at its last pin, which the closing call itself drops, and its close reports the failure.
thread_local DWORD writeBackFailure = ERROR_SUCCESS;

// The close work, run at the last pin: a collection gives back its members, a file-backed store its file;
// then the store itself goes.
void DestroyStore(_CERT_STORE *store);

void FreeCertStore(_CERT_STORE *store, DWORD flags) {
    const bool force = (flags & CERT_CLOSE_STORE_FORCE_FLAG) != 0;
    for (CertEncoded *head : {store->certificates, store->crls}) {
        for (CertEncoded *element = head; element != nullptr;) {
            CertEncoded *next = element->next;
            if (force) ReleaseContextCompletely(element);
            DetachElement(element);
            element->next = element->prev = nullptr;
            FreeCertEncoded(element, 0);
            element = next;
        }
    }
    store->certificates = store->crls = nullptr;
    DeleteCertIndex(store->index);
    store->index = nullptr;
    const bool keepProvider = (store->openFlags & CERT_STORE_NO_CRYPT_RELEASE_FLAG) != 0 && !store->defaultProvider;
    if (store->provider != 0 && !keepProvider) CryptReleaseContext(store->provider, 0);
    if (store->namedMutex != nullptr) ubi_mutex_close(store->namedMutex);
    delete store;
}

void DestroyStore(_CERT_STORE *store) {
    const DWORD flags = store->closeFlags.load();
    if (store->kind == kStoreCollection) {
        for (_CERT_STORE *node = store->next; node != nullptr;) {
            _CERT_STORE *next = node->next;
            CloseStoreReference(node->referenced, flags);
            UnpinStore(node->referenced);
            delete node;
            node = next;
        }
        store->next = nullptr;
    }
    if (!CloseStoreFile(store) && writeBackFailure == ERROR_SUCCESS) writeBackFailure = GetLastError();
    FreeCertStore(store, flags);
}

// Takes a store out of the registry once and gives up its open pin.
void CloseStore(_CERT_STORE *store, DWORD flags) {
    if (store->closed.exchange(true)) return;
    store->closeFlags = flags;
    {
        StoreRegistry &r = Registry();
        std::lock_guard lock(r.mutex);
        r.live.erase(store);
    }
    UnpinStore(store);
}

// The wide form of a store name or path: the A kinds' UTF-8 converted.
bool WideParameter(const void *pvPara, bool narrow, std::wstring &out) {
    if (!narrow) {
        out = static_cast<const WCHAR *>(pvPara);
        return true;
    }
    const auto *text = static_cast<const char *>(pvPara);
    const int units = MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
    if (units <= 0) return false;
    out.assign(static_cast<size_t>(units), L'\0');
    if (MultiByteToWideChar(CP_UTF8, 0, text, -1, out.data(), units) <= 0) return false;
    out.resize(static_cast<size_t>(units) - 1);
    return true;
}

// The store provider's open: argument checks, the provider, the record and the kind's own loading.
_CERT_STORE *STCertDllOpenStoreProv(DWORD kind, bool narrow, DWORD encoding, HCRYPTPROV provider, DWORD flags,
                                    const void *pvPara) {
    static constexpr DWORD kKinds[] = {kStoreMemory,     kStoreFile,     kStoreRegistry,       kStorePkcs7,
                                       kStoreSerialized, kStoreFileName, kStoreSystemRegistry, kStoreCollection};
    if (std::find(std::begin(kKinds), std::end(kKinds), kind) == std::end(kKinds) ||
        (pvPara == nullptr && kind != kStoreMemory && kind != kStoreCollection) ||
        (provider == 0 && flags == CERT_STORE_NO_CRYPT_RELEASE_FLAG)) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    std::wstring name;
    if (kind == kStoreFileName || kind == kStoreSystemRegistry) {
        if (!WideParameter(pvPara, narrow, name)) return nullptr;
        if (kind == kStoreSystemRegistry && name.size() > kLongestStoreName) return Fail(ERROR_INSUFFICIENT_BUFFER);
    }
    bool defaultProvider = false;
    if (provider == 0) {
        provider = KvCAPI_I_GetDefaultProvider(kDefaultStoreProviderType);
        if (provider == 0) return nullptr;
        defaultProvider = true;
    }
    _CERT_STORE *store = CreateStoreRecord(kind, encoding, provider, flags);
    if (store == nullptr) {
        if (defaultProvider) CryptReleaseContext(provider, 0);
        return nullptr;
    }
    store->defaultProvider = defaultProvider;
    if (kind == kStoreSystemRegistry) store->name = name;

    BOOL loaded = TRUE;
    if (kind == kStoreSerialized) {
        const auto *blob = static_cast<const CRYPT_DATA_BLOB *>(pvPara);
        loaded = ReadStoreBytes(store, blob->pbData, blob->cbData);
    } else if (kind == kStorePkcs7 || FileBacked(kind)) {
        loaded = OpenFileBackedStore(store, kind == kStoreFileName ? static_cast<const void *>(name.c_str()) : pvPara);
    }
    if (!loaded) {
        // Nothing of a half-made store is kept or written anywhere.
        const DWORD code = GetLastError();
        store->openFlags |= CERT_STORE_READONLY_FLAG;
        CloseStore(store, CERT_CLOSE_STORE_FORCE_FLAG);
        return Fail(code);
    }
    if ((flags & CERT_STORE_DELETE_FLAG) != 0) {
        // A store opened to be deleted is not kept; the kinds without a file have nothing to delete.
        const DWORD code = FileBacked(kind) ? GetLastError() : ERROR_SUCCESS;
        CloseStore(store, 0);
        return Fail(code);
    }
    return store;
}

// A message store: a memory store filled by the message layer with the message's certificates and CRLs.
_CERT_STORE *OpenMessageStore(DWORD encoding, HCRYPTPROV provider, DWORD flags, const void *message) {
    const UpperLayerTable upper = UpperLayer();
    if (message == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    if (upper.CMSAddMessageCertificatesToStore == nullptr || upper.CMSAddMessageCRLsToStore == nullptr)
        return Fail(ERROR_NOT_SUPPORTED);
    _CERT_STORE *store =
        STCertDllOpenStoreProv(kStoreMemory, false, encoding, provider, flags & ~CERT_STORE_READONLY_FLAG, nullptr);
    if (store == nullptr) return nullptr;
    auto *msg = const_cast<void *>(message);
    upper.CMSAddMessageCertificatesToStore(msg, store);
    upper.CMSAddMessageCRLsToStore(msg, store);
    return store;
}

// Adds one plain store to a collection whose mutex the caller holds.
BOOL AddMember(_CERT_STORE *collection, _CERT_STORE *sibling, DWORD updateFlag, DWORD priority) {
    for (_CERT_STORE *node = collection->next; node != nullptr; node = node->next) {
        if (node->referenced == sibling) return Fail(ERROR_CALL_NOT_IMPLEMENTED);
    }
    auto *node = new (std::nothrow) _CERT_STORE;
    if (node == nullptr) return Fail(ERROR_NOT_ENOUGH_MEMORY);
    node->referenced = sibling;
    node->priority = priority;
    node->updateFlag = updateFlag;
    DuplicateStore(sibling);
    PinStore(sibling);
    // Before the first member of a lower priority: equal priorities keep the order of adding.
    _CERT_STORE **link = &collection->next;
    _CERT_STORE *before = nullptr;
    while (*link != nullptr && (*link)->priority >= priority) {
        before = *link;
        link = &(*link)->next;
    }
    node->next = *link;
    node->prev = before;
    if (node->next != nullptr) node->next->prev = node;
    *link = node;
    return TRUE;
}

// Unlinks the node of a member from a collection whose mutex the caller holds; null when absent.
_CERT_STORE *UnlinkMember(_CERT_STORE *collection, const _CERT_STORE *sibling) {
    for (_CERT_STORE *node = collection->next; node != nullptr; node = node->next) {
        if (node->referenced != sibling) continue;
        if (node->prev != nullptr)
            node->prev->next = node->next;
        else
            collection->next = node->next;
        if (node->next != nullptr) node->next->prev = node->prev;
        return node;
    }
    return nullptr;
}

void ReleaseMemberNode(_CERT_STORE *node) {
    CloseStoreReference(node->referenced, 0);
    UnpinStore(node->referenced);
    delete node;
}

BOOL AddStoreToCollection(_CERT_STORE *collection, HCERTSTORE hSibling, DWORD updateFlag, DWORD priority) {
    if (updateFlag >= 2) return Fail(ERROR_INVALID_PARAMETER);
    if (collection->kind != kStoreCollection) return Fail(static_cast<DWORD>(E_INVALIDARG));
    if (hSibling == nullptr || hSibling == collection) return TRUE;
    StorePin sibling(ResolveStore(hSibling));
    if (!sibling) return FALSE;
    if (PlainStore(sibling.get())) {
        std::lock_guard lock(collection->mutex);
        return AddMember(collection, sibling.get(), updateFlag, priority);
    }
    // A collection's members are added one by one, in their order, from a snapshot taken under its mutex
    // (so that two collections added to each other never hold both mutexes).
    StoreMembers members(sibling.get());
    std::lock_guard lock(collection->mutex);
    for (const StoreMember &member : members.list())
        if (!AddMember(collection, member.store, updateFlag, priority)) return FALSE;
    return TRUE;
}

void RemoveStoreFromCollection(_CERT_STORE *collection, HCERTSTORE hSibling) {
    if (collection->kind != kStoreCollection || hSibling == nullptr || hSibling == collection) return;
    _CERT_STORE *node = nullptr;
    {
        std::lock_guard lock(collection->mutex);
        node = UnlinkMember(collection, static_cast<const _CERT_STORE *>(hSibling));
    }
    if (node != nullptr) {
        ReleaseMemberNode(node);
        return;
    }
    StorePin sibling(ResolveStore(hSibling));
    if (!sibling || PlainStore(sibling.get())) return;
    StoreMembers members(sibling.get());
    for (const StoreMember &member : members.list()) {
        {
            std::lock_guard lock(collection->mutex);
            node = UnlinkMember(collection, member.store);
        }
        if (node != nullptr) ReleaseMemberNode(node);
    }
}

}  // namespace

_CERT_STORE *ResolveStore(HCERTSTORE handle) {
    auto *store = static_cast<_CERT_STORE *>(handle);
    StoreRegistry &r = Registry();
    {
        std::lock_guard lock(r.mutex);
        if (store != nullptr && r.live.count(store) != 0 && TryPinStore(store)) return store;
    }
    return Fail(ERROR_INVALID_PARAMETER);
}

bool TryPinStore(_CERT_STORE *store) {
    int32_t pins = store->pins.load();
    while (pins > 0)
        if (store->pins.compare_exchange_weak(pins, pins + 1)) return true;
    return false;
}

void PinStore(_CERT_STORE *store) { store->pins.fetch_add(1); }

void UnpinStore(_CERT_STORE *store) {
    if (store->pins.fetch_sub(1) == 1) DestroyStore(store);
}

_CERT_STORE *CreateStoreRecord(DWORD kind, DWORD encoding, HCRYPTPROV provider, DWORD flags) {
    auto *store = new (std::nothrow) _CERT_STORE;
    if (store == nullptr) return Fail(ERROR_NOT_ENOUGH_MEMORY);
    store->kind = kind;
    store->encoding = encoding;
    store->provider = provider;
    store->openFlags = flags;
    store->referenced = kind == kStoreCollection ? nullptr : store;
    StoreRegistry &r = Registry();
    try {
        std::lock_guard lock(r.mutex);
        r.live.insert(store);
    } catch (const std::bad_alloc &) {
        delete store;
        return Fail(ERROR_NOT_ENOUGH_MEMORY);
    }
    return store;
}

BOOL CloseStoreReference(_CERT_STORE *store, DWORD flags) {
    const LONG left = store->refs.fetch_sub(1) - 1;
    if (left < 1 || (flags & CERT_CLOSE_STORE_FORCE_FLAG) != 0) {
        store->refs = 0;
        CloseStore(store, flags);
        return TRUE;
    }
    if ((flags & CERT_CLOSE_STORE_CHECK_FLAG) != 0) return Fail(CRYPT_E_PENDING_CLOSE);
    return TRUE;
}

void DuplicateStore(_CERT_STORE *store) { store->refs.fetch_add(1); }

_CERT_STORE *GetFirstStoreInCollection(_CERT_STORE *store) {
    return store->kind == kStoreCollection ? store->next : store;
}

StoreMembers::StoreMembers(_CERT_STORE *store) {
    std::lock_guard lock(store->mutex);
    for (_CERT_STORE *node = GetFirstStoreInCollection(store); node != nullptr;
         node = node == store ? nullptr : node->next) {
        _CERT_STORE *member = node->referenced;
        if (member != nullptr) PinStore(member);
        members_.push_back({member, node == store ? 1u : node->updateFlag});
    }
}

StoreMembers::~StoreMembers() {
    for (const StoreMember &member : members_)
        if (member.store != nullptr) UnpinStore(member.store);
}

BOOL ResyncStore(_CERT_STORE *store) {
    StoreMembers members(store);
    BOOL all = TRUE;
    for (const StoreMember &member : members.list()) {
        // Memory, message and serialized members have nothing to read again: they stay as they are.
        if (member.store != nullptr && FileBacked(member.store->kind) && !ResyncFileMember(member.store)) all = FALSE;
    }
    return all;
}

}  // namespace zt::capi

using namespace zt::capi;

extern "C" {

HCERTSTORE CertOpenStore(LPCSTR lpszStoreProvider, DWORD dwEncodingType, HCRYPTPROV_LEGACY hCryptProv, DWORD dwFlags,
                         const void *pvPara) {
    return Guarded(__func__, static_cast<HCERTSTORE>(nullptr), [&]() -> HCERTSTORE {
        // A system store is two files, each named and locked after the user in its own folder.
        const support::OperationSnapshot snapshot;
        const auto providerKind = reinterpret_cast<uintptr_t>(lpszStoreProvider);
        _CERT_STORE *store = nullptr;
        if (providerKind == kStoreMessage) {
            store = OpenMessageStore(dwEncodingType, hCryptProv, dwFlags, pvPara);
        } else if (providerKind == kStoreSystemA || providerKind == kStoreSystem) {
            store = OpenSystemStore(providerKind == kStoreSystemA, dwEncodingType, hCryptProv, dwFlags, pvPara);
        } else {
            DWORD kind = providerKind > 0xFFFF ? 0 : static_cast<DWORD>(providerKind);
            const bool narrow = kind == kStoreFileNameA || kind == kStoreSystemRegistryA;
            if (kind == kStoreFileNameA) kind = kStoreFileName;
            if (kind == kStoreSystemRegistryA) kind = kStoreSystemRegistry;
            store = STCertDllOpenStoreProv(kind, narrow, dwEncodingType, hCryptProv, dwFlags, pvPara);
        }
        if (store == nullptr && GetLastError() != ERROR_SUCCESS) TraceFailed(__func__);
        return store;
    });
}

BOOL CertCloseStore(HCERTSTORE hCertStore, DWORD dwFlags) {
    return Guarded(__func__, FALSE, [&]() -> BOOL {
        const DWORD outer = writeBackFailure;
        writeBackFailure = ERROR_SUCCESS;
        BOOL done = FALSE;
        {
            StorePin store(ResolveStore(hCertStore));
            done = store && CloseStoreReference(store.get(), dwFlags);
        }
        if (done && writeBackFailure != ERROR_SUCCESS) {
            SetLastError(writeBackFailure);
            done = FALSE;
        }
        writeBackFailure = outer;
        if (!done) TraceFailed(__func__);
        return done;
    });
}

HCERTSTORE CertDuplicateStore(HCERTSTORE hCertStore) {
    return Guarded(__func__, static_cast<HCERTSTORE>(nullptr), [&]() -> HCERTSTORE {
        StorePin store(ResolveStore(hCertStore));
        if (!store) {
            TraceFailed(__func__);
            return nullptr;
        }
        DuplicateStore(store.get());
        return store.get();
    });
}

BOOL CertControlStore(HCERTSTORE hCertStore, DWORD /*dwFlags*/, DWORD dwCtrlType, const void * /*pvCtrlPara*/) {
    return Guarded(__func__, FALSE, [&]() -> BOOL {
        StorePin store(ResolveStore(hCertStore));
        BOOL done = FALSE;
        if (!store) {
        } else if ((dwCtrlType & CERT_STORE_CTRL_RESYNC) != 0) {
            done = ResyncStore(store.get());
        } else if ((dwCtrlType & CERT_STORE_CTRL_AUTO_RESYNC) != 0) {
            store.get()->autoResync = true;
            done = TRUE;
        } else {
            SetLastError(ERROR_INVALID_PARAMETER);
        }
        if (!done) TraceFailed(__func__);
        return done;
    });
}

BOOL CertAddStoreToCollection(HCERTSTORE hCollectionStore, HCERTSTORE hSiblingStore, DWORD dwUpdateFlags,
                              DWORD dwPriority) {
    return Guarded(__func__, FALSE, [&]() -> BOOL {
        StorePin collection(ResolveStore(hCollectionStore));
        return collection && AddStoreToCollection(collection.get(), hSiblingStore, dwUpdateFlags, dwPriority);
    });
}

void CertRemoveStoreFromCollection(HCERTSTORE hCollectionStore, HCERTSTORE hSiblingStore) {
    Guarded(__func__, [&] {
        StorePin collection(ResolveStore(hCollectionStore));
        if (collection) RemoveStoreFromCollection(collection.get(), hSiblingStore);
    });
}

PCCERT_CONTEXT CertGetIssuerCertificateFromStore(HCERTSTORE, PCCERT_CONTEXT, PCCERT_CONTEXT, DWORD *) {
    return Guarded(__func__, static_cast<PCCERT_CONTEXT>(nullptr),
                   []() -> PCCERT_CONTEXT { return Fail(CRYPT_E_NOT_FOUND); });
}

}  // extern "C"
