// Sessions, their cache in each credentials record, and the release of sessions, credentials and
// contexts, whose lifetimes are tied by reference counts; the registries of live handles.
#include <atomic>
#include <cstring>
#include <mutex>
#include <unordered_set>

#include <secmem/secmem.h>
#include <support/memory.h>
#include <support/secret_blocks.h>
#include <support/supporttime.h>
#include <zovivira/capi.h>

#include "chain/chain.h"
#include "records.h"
#include "sspkv.h"
#include "trace.h"

namespace zt::ssp {
namespace {

constexpr int64_t kSessionLifetime = 1200;

std::atomic<int64_t (*)()> clockOverride{nullptr};

std::mutex handleMutex;
std::unordered_set<const void *> &CredentialsHandles() {
    static auto *set = new std::unordered_set<const void *>;
    return *set;
}
std::unordered_set<const void *> &ContextHandles() {
    static auto *set = new std::unordered_set<const void *>;
    return *set;
}

KvSSPCredentials *listHead = nullptr;

wchar_t *CopyWide(const wchar_t *text) {
    const size_t length = std::wcslen(text) + 1;
    auto *copy = static_cast<wchar_t *>(KvSUPAllocMemory(length * sizeof(wchar_t)));
    if (copy != nullptr) std::memcpy(copy, text, length * sizeof(wchar_t));
    return copy;
}

// Unlinks a cached session under the caller's hold of the cache lock; the cache's reference stays with the
// caller, who drops it.
void Unlink(KvSSPSession *session) {
    KvSSPCredentials *credentials = session->credentials;
    if (session->previous != nullptr)
        session->previous->next = session->next;
    else
        credentials->cacheHead = session->next;
    if (session->next != nullptr)
        session->next->previous = session->previous;
    else
        credentials->cacheTail = session->previous;
    session->next = session->previous = nullptr;
    session->cached = 0;
    --credentials->cacheCount;
}

void FreeBlobs(CRYPT_DATA_BLOB *blobs, DWORD count) {
    for (DWORD i = 0; blobs != nullptr && i < count; ++i) KvSUPFreeMemory(blobs[i].pbData);
    KvSUPFreeMemory(blobs);
}

void DestroyKey(KvSSPCredentials *credentials, HCRYPTKEY &key) {
    if (key != 0 && !SSPKvDestroyKey(credentials, key))
        TraceError("KvDeleteKvSSPContext", " SSPKvDestroyKey() failed!");
    key = 0;
}

void DestroyHash(KvSSPCredentials *credentials, HCRYPTHASH &hash) {
    if (hash != 0 && !SSPKvDestroyHash(credentials, hash))
        TraceError("KvDeleteKvSSPContext", " SSPKvDestroyHash() failed!");
    hash = 0;
}

}  // namespace

std::shared_mutex KvSecHandleTableLock;

int64_t SessionClock() {
    if (auto clock = clockOverride.load(); clock != nullptr) return clock();
    TSupportTime_ now = {};
    support_gettimeofday(&now);
    return now.tv_sec;
}

void SetSessionClock(int64_t (*clock)()) { clockOverride = clock; }

void LinkCredentials(KvSSPCredentials *credentials) {
    std::unique_lock lock(KvSecHandleTableLock);
    credentials->listNext = listHead;
    credentials->listPrevious = nullptr;
    if (listHead != nullptr) listHead->listPrevious = credentials;
    listHead = credentials;
}

void UnlinkCredentials(KvSSPCredentials *credentials) {
    std::unique_lock lock(KvSecHandleTableLock);
    if (credentials->listPrevious == nullptr && listHead != credentials) return;  // never linked
    if (credentials->listPrevious != nullptr)
        credentials->listPrevious->listNext = credentials->listNext;
    else
        listHead = credentials->listNext;
    if (credentials->listNext != nullptr) credentials->listNext->listPrevious = credentials->listPrevious;
    credentials->listNext = credentials->listPrevious = nullptr;
}

KvSSPCredentials *KvSSPFindCredentialsBySHA1(const BYTE *thumbprint, DWORD length) {
    if (thumbprint == nullptr || length == 0) return nullptr;
    std::shared_lock lock(KvSecHandleTableLock);
    for (KvSSPCredentials *credentials = listHead; credentials != nullptr; credentials = credentials->listNext) {
        if (credentials->certificate == nullptr) continue;
        BYTE hash[20];
        DWORD size = sizeof hash;
        if (!CertGetCertificateContextProperty(credentials->certificate, CERT_SHA1_HASH_PROP_ID, hash, &size) ||
            size != length || std::memcmp(hash, thumbprint, length) != 0)
            continue;
        // Handed out with a reference: a release on another thread must not free the record under the caller.
        credentials->references.fetch_add(1);
        return credentials;
    }
    return nullptr;
}

bool UsableHandle(const SecHandle *handle) {
    return handle != nullptr && reinterpret_cast<uintptr_t>(handle) % 8 == 0 && handle->dwUpper != 0 &&
           handle->dwUpper != ~ULONG_PTR{0};
}

void RegisterCredentialsHandle(KvSSPCredentials *credentials) {
    std::lock_guard lock(handleMutex);
    CredentialsHandles().insert(credentials);
}

bool UnregisterCredentialsHandle(KvSSPCredentials *credentials) {
    std::lock_guard lock(handleMutex);
    return CredentialsHandles().erase(credentials) != 0;
}

KvSSPCredentials *ReferenceCredentialsHandle(const CredHandle *handle) {
    if (!UsableHandle(handle)) return nullptr;
    auto *credentials = reinterpret_cast<KvSSPCredentials *>(handle->dwUpper);
    std::lock_guard lock(handleMutex);
    if (CredentialsHandles().count(credentials) == 0) return nullptr;
    credentials->references.fetch_add(1);
    return credentials;
}

void RegisterContextHandle(KvSSPContext *context) {
    std::lock_guard lock(handleMutex);
    ContextHandles().insert(context);
}

bool UnregisterContextHandle(KvSSPContext *context) {
    std::lock_guard lock(handleMutex);
    return ContextHandles().erase(context) != 0;
}

KvSSPContext *ContextOfHandle(const CtxtHandle *handle) {
    if (!UsableHandle(handle)) return nullptr;
    auto *context = reinterpret_cast<KvSSPContext *>(handle->dwUpper);
    std::lock_guard lock(handleMutex);
    return ContextHandles().count(context) != 0 ? context : nullptr;
}

KvSSPSession *KvSSPCreateSession(KvSSPCredentials *credentials, const wchar_t *targetName, DWORD suiteId,
                                 DWORD protocol, DWORD clientSession, DWORD offeredVersion) {
    if (credentials == nullptr) return nullptr;
    KvSSPSession *session = NewRecord<KvSSPSession>();
    if (session == nullptr) return nullptr;
    session->references = 1;
    if (targetName != nullptr) {
        session->targetName = CopyWide(targetName);
        if (session->targetName == nullptr) {
            FreeRecord(session);
            return nullptr;
        }
    }
    session->suite = get_cipher_by_id(credentials->enabled, suiteId);
    if (session->suite == nullptr && (suiteId == 0x0031 || suiteId == 0x0032))
        session->suite = get_cipher_by_id(get_all_ciphers(), suiteId);
    credentials->references.fetch_add(1);
    session->credentials = credentials;
    session->protocol = protocol != 0 ? protocol : credentials->protocol;
    session->clientSession = clientSession;
    session->offeredVersion = offeredVersion;
    for (BYTE i = 0; i < credentials->enabled[0]; ++i)
        set_enabled_sigpairs_by_cipher(&session->sigpairs, &g_ciphers[credentials->enabled[i + 1]]);
    return session;
}

KvSSPSession *KvSSPLookupSession(KvSSPCredentials *credentials, const void *key, DWORD keyLength, BOOL) {
    // Every lookup hands out a reference and takes the lock for writing: a session found without one could
    // be freed by an eviction on another thread while the caller reads it.
    if (credentials == nullptr || key == nullptr) return nullptr;
    KvSSPSession *expired = nullptr;
    KvSSPSession *found = nullptr;
    {
        std::unique_lock lock(credentials->cacheLock);
        for (KvSSPSession *session = credentials->cacheHead; session != nullptr; session = session->next) {
            if (session->credentials != credentials) continue;
            bool match;
            if (keyLength != 0)
                match = session->clientSession == 0 && session->sessionIdLength == keyLength &&
                        std::memcmp(session->sessionId, key, keyLength) == 0;
            else
                match = session->clientSession != 0 && session->targetName != nullptr &&
                        std::wcscmp(session->targetName, static_cast<const wchar_t *>(key)) == 0;
            if (!match) continue;
            if (session->insertedAt + session->lifetime >= SessionClock()) {
                session->references.fetch_add(1);
                found = session;
            } else {
                Unlink(session);
                expired = session;
            }
            break;
        }
    }
    if (expired != nullptr) KvDeleteKvSSPSession(expired);
    return found;
}

void KvSSPInsertSession(KvSSPSession *session) {
    KvSSPCredentials *credentials = session->credentials;
    if (session->cached != 0 || session->sessionIdLength == 0 || credentials->sessionLimit == 0) return;
    KvSSPSession *evicted[8];
    size_t evictedCount = 0;
    {
        std::unique_lock lock(credentials->cacheLock);
        while (credentials->cacheCount >= credentials->sessionLimit && credentials->cacheTail != nullptr) {
            KvSSPSession *oldest = credentials->cacheTail;
            Unlink(oldest);
            if (evictedCount < sizeof evicted / sizeof evicted[0])
                evicted[evictedCount++] = oldest;
            else
                KvDeleteKvSSPSession(oldest);
        }
        session->cached = 1;
        session->references.fetch_add(1);
        session->previous = nullptr;
        session->next = credentials->cacheHead;
        if (credentials->cacheHead != nullptr) credentials->cacheHead->previous = session;
        credentials->cacheHead = session;
        if (credentials->cacheTail == nullptr) credentials->cacheTail = session;
        session->insertedAt = SessionClock();
        session->lifetime = kSessionLifetime;
        ++credentials->cacheCount;
    }
    for (size_t i = 0; i < evictedCount; ++i) KvDeleteKvSSPSession(evicted[i]);
}

void KvSSPExtractCachedSessionNoLock(KvSSPSession *session) {
    if (session == nullptr || session->cached == 0) return;
    Unlink(session);
}

void KvSSPExtractCachedSession(KvSSPSession *session) {
    if (session == nullptr || session->credentials == nullptr) return;
    bool extracted = false;
    {
        std::unique_lock lock(session->credentials->cacheLock);
        if (session->cached != 0) {
            Unlink(session);
            extracted = true;
        }
    }
    if (extracted) KvDeleteKvSSPSession(session);
}

SECURITY_STATUS KvSSPRestartSession(KvSSPContext *context) {
    KvSSPSession *old = context->session;
    KvSSPExtractCachedSession(old);
    KvSSPSession *fresh = KvSSPCreateSession(old->credentials, old->targetName, old->suite ? old->suite->id : 0,
                                             old->protocol, old->clientSession, old->offeredVersion);
    if (fresh == nullptr) return SEC_E_INSUFFICIENT_MEMORY;
    context->session = fresh;
    context->resumed = 0;
    KvDeleteKvSSPSession(old);
    return SEC_E_OK;
}

void KvSSPChangeSessionCredentials(KvSSPContext *context, KvSSPCredentials *credentials) {
    KvSSPSession *session = context->session;
    KvSSPCredentials *old = session->credentials;
    if (old == credentials) return;
    credentials->references.fetch_add(1);
    // Keys of the old record stay in use until the next cipher-state switch: the context's references keep it,
    // each with a reference of its own, and that switch replaces them.
    const bool keysInUse = context->readSuite != nullptr || context->writeSuite != nullptr;
    for (KvSSPCredentials **slot :
         {&context->writeCredentials, &context->readCredentials, &context->otherCredentials}) {
        if (*slot != old) continue;
        if (keysInUse)
            old->references.fetch_add(1);
        else
            *slot = credentials;
    }
    session->credentials = credentials;
    session->protocol = credentials->protocol;
    session->sigpairs = 0;
    for (BYTE i = 0; i < credentials->enabled[0]; ++i)
        set_enabled_sigpairs_by_cipher(&session->sigpairs, &g_ciphers[credentials->enabled[i + 1]]);
    KvDeleteKvSSPCredentials(old, TRUE);
}

SECURITY_STATUS KvDeleteKvSSPSession(KvSSPSession *session) {
    if (session == nullptr || session->references.fetch_sub(1) != 1) return 0;
    KvSSPCredentials *credentials = session->credentials;
    if (session->premasterSecret != 0) SSPKvDestroyKey(credentials, session->premasterSecret);
    if (session->masterSecret != 0) SSPKvDestroyKey(credentials, session->masterSecret);
    if (session->peerCertificate != nullptr) CertFreeCertificateContext(session->peerCertificate);
    if (session->peerChain != nullptr) CertCloseStore(session->peerChain, 0);
    KvSUPFreeMemory(session->serverEndPoint.data);
    KvSUPFreeMemory(session->tlsUnique.data);
    KvSUPFreeMemory(session->targetName);
    FreeBlobs(session->issuers, session->issuerCount);
    SecureWipe(session->randoms, sizeof session->randoms);
    FreeRecord(session);
    if (credentials != nullptr) KvDeleteKvSSPCredentials(credentials, TRUE);
    return 0;
}

SECURITY_STATUS KvDeleteKvSSPCredentials(KvSSPCredentials *credentials, BOOL) {
    // Groups of alternative server credentials come with the server records; a record here stands alone.
    if (credentials == nullptr || credentials->references.fetch_sub(1) != 1) return 0;
    UnlinkCredentials(credentials);
    KvSSPSession *sessions = nullptr;
    {
        std::unique_lock lock(credentials->cacheLock);
        while (credentials->cacheHead != nullptr) {
            KvSSPSession *session = credentials->cacheHead;
            Unlink(session);
            session->next = sessions;
            sessions = session;
        }
    }
    // A cached session holds a reference on its credentials, so none is cached when the last one goes;
    // the list is empty here unless a session was cached under other credentials.
    while (sessions != nullptr) {
        KvSSPSession *next = sessions->next;
        KvDeleteKvSSPSession(sessions);
        sessions = next;
    }
    if (credentials->rootStore != nullptr) CertCloseStore(credentials->rootStore, 0);
    if (credentials->ownChain != nullptr) CertFreeCertificateChain(credentials->ownChain);
    if (credentials->certificate != nullptr) CertFreeCertificateContext(credentials->certificate);
    SSPKvReleaseContext(credentials, 0);
    FreeCryptUserData(credentials->keyProvider, credentials->keyProviderRelease);
    FreeBlobs(credentials->issuers, credentials->issuerCount);
    KvSUPFreeMemory(credentials->supportedAlgs);
    FreeRecord(credentials);
    return 0;
}

SECURITY_STATUS KvDeleteKvSSPContext(KvSSPContext *context) {
    if (context == nullptr) return 0;
    KvSSPCredentials *session = context->session != nullptr ? context->session->credentials : nullptr;
    KvSSPCredentials *read = context->readCredentials != nullptr ? context->readCredentials : session;
    KvSSPCredentials *write = context->writeCredentials != nullptr ? context->writeCredentials : session;
    KvSUPFreeMemory(context->messageLog);
    SecureWipe(context->ownVerify, sizeof context->ownVerify);
    SecureWipe(context->peerVerify, sizeof context->peerVerify);
    DestroyHash(session, context->keyBlockHash);
    DestroyKey(read, context->readKey);
    DestroyKey(read, context->readMacKey);
    DestroyKey(write, context->writeKey);
    DestroyKey(write, context->writeMacKey);
    for (HCRYPTKEY &key : context->aeadKeys) DestroyKey(session, key);
    for (HCRYPTKEY &key : context->keyTree) DestroyKey(session, key);
    DestroyHash(read, context->readMac);
    DestroyHash(write, context->writeMac);
    for (KvSSPCredentials *credentials :
         {context->writeCredentials, context->readCredentials, context->otherCredentials})
        if (credentials != nullptr && credentials != session) KvDeleteKvSSPCredentials(credentials, FALSE);
    // The cache of credentials an import made would keep its session, and the session the credentials, for ever.
    if (context->madeCredentials != 0) KvSSPExtractCachedSession(context->session);
    KvDeleteKvSSPSession(context->session);
    // Unsent or unread handshake messages may hold key-exchange bodies.
    for (RecordBuffer &buffer : context->outgoing) support::ReleaseSupportSecret(buffer.data, buffer.length);
    for (RecordBuffer &buffer : context->incoming) support::ReleaseSupportSecret(buffer.data, buffer.length);
    KvSUPFreeMemory(context->alpn);
    KvSUPFreeMemory(context->npn);
    KvSUPFreeMemory(context->selectedAlpn);
    KvSUPFreeMemory(context->selectedNpn);
    FreeRecord(context);
    return 0;
}

}  // namespace zt::ssp
