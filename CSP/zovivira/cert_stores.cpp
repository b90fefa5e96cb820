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
#include <support/ubimutex.h>
#include <winapi/errors.h>

#include "cert_elements.h"
#include "cert_stores.h"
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

StoreRegistry &registry() {
    static StoreRegistry *instance = new StoreRegistry;  // never destroyed: stores may close during exit
    return *instance;
}

bool plain_store(const _CERT_STORE *store) { return store->kind != kStoreCollection; }

bool file_backed(DWORD kind) { return kind == kStoreFile || kind == kStoreFileName || kind == kStoreSystemRegistry; }

// The close work, run at the last pin: a collection gives back its members, a file-backed store its file;
// then the store itself goes.
void destroy_store(_CERT_STORE *store);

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
    const bool keep_provider = (store->open_flags & CERT_STORE_NO_CRYPT_RELEASE_FLAG) != 0 && !store->default_provider;
    if (store->provider != 0 && !keep_provider) CryptReleaseContext(store->provider, 0);
    if (store->named_mutex != nullptr) ubi_mutex_close(store->named_mutex);
    delete store;
}

void destroy_store(_CERT_STORE *store) {
    const DWORD flags = store->close_flags.load();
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
    CloseStoreFile(store);
    FreeCertStore(store, flags);
}

// Takes a store out of the registry once and gives up its open pin.
void close_store(_CERT_STORE *store, DWORD flags) {
    if (store->closed.exchange(true)) return;
    store->close_flags = flags;
    {
        StoreRegistry &r = registry();
        std::lock_guard lock(r.mutex);
        r.live.erase(store);
    }
    UnpinStore(store);
}

// The wide form of a store name or path: the A kinds' UTF-8 converted.
bool wide_parameter(const void *pvPara, bool narrow, std::wstring &out) {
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
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::wstring name;
    if (kind == kStoreFileName || kind == kStoreSystemRegistry) {
        if (!wide_parameter(pvPara, narrow, name)) return nullptr;
        if (kind == kStoreSystemRegistry && name.size() > kLongestStoreName) {
            SetLastError(ERROR_INSUFFICIENT_BUFFER);
            return nullptr;
        }
    }
    bool default_provider = false;
    if (provider == 0) {
        provider = KvCAPI_I_GetDefaultProvider(kDefaultStoreProviderType);
        if (provider == 0) return nullptr;
        default_provider = true;
    }
    _CERT_STORE *store = CreateStoreRecord(kind, encoding, provider, flags);
    if (store == nullptr) {
        if (default_provider) CryptReleaseContext(provider, 0);
        return nullptr;
    }
    store->default_provider = default_provider;
    if (kind == kStoreSystemRegistry) store->name = name;

    BOOL loaded = TRUE;
    if (kind == kStoreSerialized) {
        const auto *blob = static_cast<const CRYPT_DATA_BLOB *>(pvPara);
        loaded = ReadStoreBytes(store, blob->pbData, blob->cbData);
    } else if (kind == kStorePkcs7 || file_backed(kind)) {
        loaded = OpenFileBackedStore(store, kind == kStoreFileName ? static_cast<const void *>(name.c_str()) : pvPara);
    }
    if (!loaded) {
        // Nothing of a half-made store is kept or written anywhere.
        const DWORD code = GetLastError();
        store->open_flags |= CERT_STORE_READONLY_FLAG;
        close_store(store, CERT_CLOSE_STORE_FORCE_FLAG);
        SetLastError(code);
        return nullptr;
    }
    if ((flags & CERT_STORE_DELETE_FLAG) != 0) {
        // A store opened to be deleted is not kept; the kinds without a file have nothing to delete.
        const DWORD code = file_backed(kind) ? GetLastError() : ERROR_SUCCESS;
        close_store(store, 0);
        SetLastError(code);
        return nullptr;
    }
    return store;
}

// A message store: a memory store filled by the message layer with the message's certificates and CRLs.
_CERT_STORE *open_message_store(DWORD encoding, HCRYPTPROV provider, DWORD flags, const void *message) {
    const UpperLayerTable upper = UpperLayer();
    if (message == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (upper.CMSAddMessageCertificatesToStore == nullptr || upper.CMSAddMessageCRLsToStore == nullptr) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    _CERT_STORE *store =
        STCertDllOpenStoreProv(kStoreMemory, false, encoding, provider, flags & ~CERT_STORE_READONLY_FLAG, nullptr);
    if (store == nullptr) return nullptr;
    auto *msg = const_cast<void *>(message);
    upper.CMSAddMessageCertificatesToStore(msg, store);
    upper.CMSAddMessageCRLsToStore(msg, store);
    return store;
}

// Adds one plain store to a collection whose mutex the caller holds.
BOOL add_member(_CERT_STORE *collection, _CERT_STORE *sibling, DWORD update_flag, DWORD priority) {
    for (_CERT_STORE *node = collection->next; node != nullptr; node = node->next) {
        if (node->referenced == sibling) {
            SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
            return FALSE;
        }
    }
    auto *node = new (std::nothrow) _CERT_STORE;
    if (node == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    node->referenced = sibling;
    node->priority = priority;
    node->update_flag = update_flag;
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
_CERT_STORE *unlink_member(_CERT_STORE *collection, const _CERT_STORE *sibling) {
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

void release_member_node(_CERT_STORE *node) {
    CloseStoreReference(node->referenced, 0);
    UnpinStore(node->referenced);
    delete node;
}

BOOL add_store_to_collection(_CERT_STORE *collection, HCERTSTORE hSibling, DWORD update_flag, DWORD priority) {
    if (update_flag >= 2) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (collection->kind != kStoreCollection) {
        SetLastError(static_cast<DWORD>(E_INVALIDARG));
        return FALSE;
    }
    if (hSibling == nullptr || hSibling == collection) return TRUE;
    StorePin sibling(ResolveStore(hSibling));
    if (!sibling) return FALSE;
    if (plain_store(sibling.get())) {
        std::lock_guard lock(collection->mutex);
        return add_member(collection, sibling.get(), update_flag, priority);
    }
    // A collection's members are added one by one, in their order, from a snapshot taken under its mutex
    // (so that two collections added to each other never hold both mutexes).
    StoreMembers members(sibling.get());
    std::lock_guard lock(collection->mutex);
    for (const StoreMember &member : members.list())
        if (!add_member(collection, member.store, update_flag, priority)) return FALSE;
    return TRUE;
}

void remove_store_from_collection(_CERT_STORE *collection, HCERTSTORE hSibling) {
    if (collection->kind != kStoreCollection || hSibling == nullptr || hSibling == collection) return;
    _CERT_STORE *node = nullptr;
    {
        std::lock_guard lock(collection->mutex);
        node = unlink_member(collection, static_cast<const _CERT_STORE *>(hSibling));
    }
    if (node != nullptr) {
        release_member_node(node);
        return;
    }
    StorePin sibling(ResolveStore(hSibling));
    if (!sibling || plain_store(sibling.get())) return;
    StoreMembers members(sibling.get());
    for (const StoreMember &member : members.list()) {
        {
            std::lock_guard lock(collection->mutex);
            node = unlink_member(collection, member.store);
        }
        if (node != nullptr) release_member_node(node);
    }
}

}  // namespace

_CERT_STORE *ResolveStore(HCERTSTORE handle) {
    auto *store = static_cast<_CERT_STORE *>(handle);
    StoreRegistry &r = registry();
    {
        std::lock_guard lock(r.mutex);
        if (store != nullptr && r.live.count(store) != 0 && TryPinStore(store)) return store;
    }
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
}

bool TryPinStore(_CERT_STORE *store) {
    int32_t pins = store->pins.load();
    while (pins > 0)
        if (store->pins.compare_exchange_weak(pins, pins + 1)) return true;
    return false;
}

void PinStore(_CERT_STORE *store) { store->pins.fetch_add(1); }

void UnpinStore(_CERT_STORE *store) {
    if (store->pins.fetch_sub(1) == 1) destroy_store(store);
}

_CERT_STORE *CreateStoreRecord(DWORD kind, DWORD encoding, HCRYPTPROV provider, DWORD flags) {
    auto *store = new (std::nothrow) _CERT_STORE;
    if (store == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    store->kind = kind;
    store->encoding = encoding;
    store->provider = provider;
    store->open_flags = flags;
    store->referenced = kind == kStoreCollection ? nullptr : store;
    StoreRegistry &r = registry();
    try {
        std::lock_guard lock(r.mutex);
        r.live.insert(store);
    } catch (const std::bad_alloc &) {
        delete store;
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    return store;
}

BOOL CloseStoreReference(_CERT_STORE *store, DWORD flags) {
    const LONG left = store->refs.fetch_sub(1) - 1;
    if (left < 1 || (flags & CERT_CLOSE_STORE_FORCE_FLAG) != 0) {
        store->refs = 0;
        close_store(store, flags);
        return TRUE;
    }
    if ((flags & CERT_CLOSE_STORE_CHECK_FLAG) != 0) {
        SetLastError(CRYPT_E_PENDING_CLOSE);
        return FALSE;
    }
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
        members_.push_back({member, node == store ? 1u : node->update_flag});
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
        if (member.store != nullptr && file_backed(member.store->kind) && !ResyncFileMember(member.store)) all = FALSE;
    }
    return all;
}

}  // namespace zt::capi

using namespace zt::capi;

extern "C" {

HCERTSTORE CertOpenStore(LPCSTR lpszStoreProvider, DWORD dwEncodingType, HCRYPTPROV_LEGACY hCryptProv, DWORD dwFlags,
                         const void *pvPara) {
    return guarded(__func__, static_cast<HCERTSTORE>(nullptr), [&]() -> HCERTSTORE {
        const auto provider_kind = reinterpret_cast<uintptr_t>(lpszStoreProvider);
        _CERT_STORE *store = nullptr;
        if (provider_kind == kStoreMessage) {
            store = open_message_store(dwEncodingType, hCryptProv, dwFlags, pvPara);
        } else if (provider_kind == kStoreSystemA || provider_kind == kStoreSystem) {
            store = OpenSystemStore(provider_kind == kStoreSystemA, dwEncodingType, hCryptProv, dwFlags, pvPara);
        } else {
            DWORD kind = provider_kind > 0xFFFF ? 0 : static_cast<DWORD>(provider_kind);
            const bool narrow = kind == kStoreFileNameA || kind == kStoreSystemRegistryA;
            if (kind == kStoreFileNameA) kind = kStoreFileName;
            if (kind == kStoreSystemRegistryA) kind = kStoreSystemRegistry;
            store = STCertDllOpenStoreProv(kind, narrow, dwEncodingType, hCryptProv, dwFlags, pvPara);
        }
        if (store == nullptr && GetLastError() != ERROR_SUCCESS) trace_failed(__func__);
        return store;
    });
}

BOOL CertCloseStore(HCERTSTORE hCertStore, DWORD dwFlags) {
    return guarded(__func__, FALSE, [&]() -> BOOL {
        StorePin store(ResolveStore(hCertStore));
        const BOOL done = store && CloseStoreReference(store.get(), dwFlags);
        if (!done) trace_failed(__func__);
        return done;
    });
}

HCERTSTORE CertDuplicateStore(HCERTSTORE hCertStore) {
    return guarded(__func__, static_cast<HCERTSTORE>(nullptr), [&]() -> HCERTSTORE {
        StorePin store(ResolveStore(hCertStore));
        if (!store) {
            trace_failed(__func__);
            return nullptr;
        }
        DuplicateStore(store.get());
        return store.get();
    });
}

BOOL CertControlStore(HCERTSTORE hCertStore, DWORD /*dwFlags*/, DWORD dwCtrlType, const void * /*pvCtrlPara*/) {
    return guarded(__func__, FALSE, [&]() -> BOOL {
        StorePin store(ResolveStore(hCertStore));
        BOOL done = FALSE;
        if (!store) {
        } else if ((dwCtrlType & CERT_STORE_CTRL_RESYNC) != 0) {
            done = ResyncStore(store.get());
        } else if ((dwCtrlType & CERT_STORE_CTRL_AUTO_RESYNC) != 0) {
            store.get()->auto_resync = true;
            done = TRUE;
        } else {
            SetLastError(ERROR_INVALID_PARAMETER);
        }
        if (!done) trace_failed(__func__);
        return done;
    });
}

BOOL CertAddStoreToCollection(HCERTSTORE hCollectionStore, HCERTSTORE hSiblingStore, DWORD dwUpdateFlags,
                              DWORD dwPriority) {
    return guarded(__func__, FALSE, [&]() -> BOOL {
        StorePin collection(ResolveStore(hCollectionStore));
        return collection && add_store_to_collection(collection.get(), hSiblingStore, dwUpdateFlags, dwPriority);
    });
}

void CertRemoveStoreFromCollection(HCERTSTORE hCollectionStore, HCERTSTORE hSiblingStore) {
    guarded(__func__, 0, [&] {
        StorePin collection(ResolveStore(hCollectionStore));
        if (collection) remove_store_from_collection(collection.get(), hSiblingStore);
        return 0;
    });
}

PCCERT_CONTEXT CertGetIssuerCertificateFromStore(HCERTSTORE, PCCERT_CONTEXT, PCCERT_CONTEXT, DWORD *) {
    SetLastError(CRYPT_E_NOT_FOUND);
    return nullptr;
}

}  // extern "C"
