// The frame every provider entry point runs around its core operation: admission to a live provider,
// the call context, the handle locks (container first) and a clone's own lock, the stack scratch arena,
// the self-test gate, the wipe of the arena and the reduction of the error to the entry's own set. An entry
// refuses through KVC_REFUSE (provider/kvtrace.h), which the layers below the frame share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "provider/arena.h"
#include "provider/handles.h"
#include "provider/kvtrace.h"
#include "provider/provider.h"

/* The codes an entry may report as they are, and what any other code becomes. */
struct KvCErrorSet {
    const DWORD *codes;
    size_t count;
    DWORD fallback;
};

/* The 25 sets, one per entry point. */
extern const KvCErrorSet kvcErrorsAcquireContext, kvcErrorsReleaseContext, kvcErrorsGetProvParam, kvcErrorsSetProvParam,
    kvcErrorsGenKey, kvcErrorsDestroyKey, kvcErrorsCreateHash, kvcErrorsDestroyHash, kvcErrorsEncrypt, kvcErrorsDecrypt,
    kvcErrorsDeriveKey, kvcErrorsDuplicateKey, kvcErrorsDuplicateHash, kvcErrorsExportKey, kvcErrorsGenRandom,
    kvcErrorsGetHashParam, kvcErrorsGetKeyParam, kvcErrorsGetUserKey, kvcErrorsHashData, kvcErrorsHashSessionKey,
    kvcErrorsImportKey, kvcErrorsSetHashParam, kvcErrorsSetKeyParam, kvcErrorsSignHash, kvcErrorsVerifySignature;

/* A code of the set as it is, any other as the set's fallback. */
DWORD KvCReduceError(const KvCErrorSet &set, DWORD code);

/* The pointer checks of the entries ("Invalid param ptrs"): an output handle pointer non-null and a multiple
   of 8, an in/out length pointer non-null and a multiple of 4, a data pointer null only for no data. */
inline bool KvCValidHandleOut(const void *p) { return p != nullptr && (reinterpret_cast<uintptr_t>(p) & 7) == 0; }
inline bool KvCValidLengthPtr(const DWORD *p) { return p != nullptr && (reinterpret_cast<uintptr_t>(p) & 3) == 0; }
inline bool KvCValidData(const void *p, DWORD length) { return p != nullptr || length == 0; }

/* The packet array the data entries take under flag 2 (KVC_PACKET_ARRAY) outside the packet mode and with
   data: at most KVC_MAX_PACKETS packets, each of at most KVC_MAX_PACKET_LENGTH bytes and with a buffer unless
   it is empty. */
#define KVC_PACKET_ARRAY 0x2u
#define KVC_MAX_PACKETS 1022u
#define KVC_MAX_PACKET_LENGTH 0x7FFFFFFEull
struct KvCPacket {
    BYTE *data;
    uint64_t length;
};
bool KvCIsPacketArray(DWORD flags, const void *data);
inline bool KvCValidPacket(const KvCPacket &packet) {
    return packet.length <= KVC_MAX_PACKET_LENGTH && (packet.data != nullptr || packet.length == 0);
}

/* The self-test groups the gate of the data entries (hashing, encryption) checks. */
#define KVC_DATA_GATE_GROUPS 1u

/* The lock request of a provider handle as the container of an entry. */
inline CSPHandleLock KvCContainerRequest(HCRYPTPROV hProv, CRWLockMode_ mode) {
    return CSPHandleLock{hProv,      static_cast<DWORD>(mode), CRYPT_OBJECT_KIND_CONTAINER, nullptr, NTE_BAD_UID,
                         NTE_BAD_UID};
}

/* Lock requests of a key handle (lock error NTE_BAD_KEY; missing error NTE_BAD_KEY when required, else 0)
   and of a hash handle (errors NTE_BAD_HASH when required, else 0). */
inline CSPHandleLock KvCKeyRequest(HCRYPTKEY hKey, CRWLockMode_ mode, bool required = true) {
    return CSPHandleLock{hKey,    static_cast<DWORD>(mode),   CRYPT_OBJECT_KIND_ANY_KEY,
                         nullptr, required ? NTE_BAD_KEY : 0, NTE_BAD_KEY};
}
inline CSPHandleLock KvCHashRequest(HCRYPTHASH hHash, CRWLockMode_ mode, bool required = true) {
    return CSPHandleLock{hHash,   static_cast<DWORD>(mode),    CRYPT_OBJECT_KIND_HASH,
                         nullptr, required ? NTE_BAD_HASH : 0, NTE_BAD_HASH};
}

/* Hands out a handle for a new object of the container; when none can be had the object is destroyed, the
   error kept and the line ": KvCSPNewHandle failed" written. */
bool KvCIssueHandle(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, _CRYPT_OBJECT_HEADER_ *object, ULONG_PTR *out);

/* The destroy retry of the destroy entries: the step with the container locked for reading, and while it
   answers ERROR_BUSY again locked for writing; the pair up to 19 times. */
typedef DWORD (*KvCDestroyStep)(void *hCSP, HCRYPTPROV hProv, ULONG_PTR handle, CRWLockMode_ containerMode);
DWORD KvCRetryDestroy(KvCDestroyStep step, void *hCSP, HCRYPTPROV hProv, ULONG_PTR handle);

/* Which extension area an entry lends: that of a key of these algorithms (locked for writing), and for a
   hash by its family the area of its GOST R 34.11-94 step context, of its GOST R 34.11-2012 context, or of
   the cipher context of its MAC. */
bool KvCKeyLendsExtension(ALG_ID algId);
enum class KvCHashArea { None, GR3411_94, GR3411_2012, CipherMac };
KvCHashArea KvCHashExtensionArea(ALG_ID algId);

/* Tests see each core operation an entry starts (null: none). */
typedef void (*KvCCoreObserver)(const char *entry);
void KvCSetCoreObserverForTesting(KvCCoreObserver observer);

class KvCEntryFrame {
public:
    KvCEntryFrame(void *hCSP, const char *entry, const KvCErrorSet &errors);
    ~KvCEntryFrame();
    KvCEntryFrame(const KvCEntryFrame &) = delete;
    KvCEntryFrame &operator=(const KvCEntryFrame &) = delete;

    bool admitted() const { return scope_.admitted(); }
    _KV_CALL_CTX_ *ctx() { return &ctx_; }

    /* Locks the requests as one set, then a clone's own lock: 0, or the code to return unreduced. */
    DWORD Lock(CSPHandleLock **requests, DWORD count);
    /* Lends the call context an extension area of a cipher or hash context, when it has none yet. */
    void LendExtension(DWORD size, void *area);
    /* Installs the arena on the entry's stack when the call context has none. */
    void UseArena();
    /* Marks the start of the core operation. */
    void Core() const;
    /* The self-test gate; its code is left in the call context. */
    bool Gate(DWORD groups);
    /* Wipes the arena and takes it back from the call context. */
    void WipeArena();
    /* Unlocks and reduces: 0 on success, else the call context's error through the entry's set. */
    DWORD Leave(bool ok);
    /* A code that bypasses the reduction (lock failures, a busy clone). */
    DWORD LeaveUnreduced(DWORD code);

private:
    void Unlock();

    KvCEntryScope scope_;
    _KV_CALL_CTX_ ctx_;
    const char *entry_;
    const KvCErrorSet &errors_;
    std::optional<CSPHandleLocks> locks_;
    bool cloneLocked_ = false;
    bool arenaInstalled_ = false;
    ScratchArena arena_;
};
