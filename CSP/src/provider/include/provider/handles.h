// The handle table: every object a caller can name (container contexts, keys, hashes) is reached by a
// checked 32-bit handle with a shared/exclusive lock that never blocks; destruction waits for the last
// holder. CSPHandleLocks locks the set of handles of one entry point, container first.
#pragma once

#include <winapi/errors.h>

#include "provider/csp.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Object kinds of the object header. */
#define CRYPT_OBJECT_KIND_KEY 1u
#define CRYPT_OBJECT_KIND_PUBLIC_KEY 2u
#define CRYPT_OBJECT_KIND_CONTAINER 4u
#define CRYPT_OBJECT_KIND_ANY_KEY 5u /* lock type only: any key kind */
#define CRYPT_OBJECT_KIND_HASH 6u
#define CRYPT_OBJECT_KIND_KEY_8 8u

/* The header's handle while the object is being destroyed. */
#define CRYPT_HANDLE_DESTROYING 0xFFFFF22Fu

/* The range of well-formed handle values (their eight nibbles also XOR to 0xF). */
#define CSP_HANDLE_MIN 0x0100002Bu
#define CSP_HANDLE_MAX 0xFEFFFFFFu

/* State word of a slot. */
#define CSP_SLOT_IN_USE 0x1u
#define CSP_SLOT_SHARED 0x2u
#define CSP_SLOT_GUARDED 0x4u
#define CSP_SLOT_DELETE_PENDING 0x8u
#define CSP_SLOT_COUNT_ONE 0x10u
#define CSP_SLOT_COUNT_MASK 0xFFF0u
#define CSP_SLOT_COUNT_MAX 4095u
#define CSP_SLOT_TAG_MASK 0xFFFF0000u

/* Acquire flags of a container that the table reads. */
#define CRYPT_CONTAINER_UNGUARDED 0x00010000u
#define CRYPT_CONTAINER_NO_READ_LOCK 0x00100000u

/* Win32 codes of the table. ERROR_SERVICE_MARKED_FOR_DELETE only tells a releasing thread that it was the
   last holder of a handle pending deletion; 1741, 1759 and 1756 are the results of removing a handle from its
   container. */
#define CSP_REMOVE_NULL_ARGUMENT 1741u
#define CSP_REMOVE_NOT_LOCKED 1759u
#define CSP_REMOVE_OTHER_CONTAINER 1756u

/* The start of every object a handle can name. */
typedef struct _CRYPT_OBJECT_HEADER_ {
    DWORD objectClass;
    DWORD kind;
    volatile DWORD handle;
    DWORD handleIssued;
    uint64_t links[2];
    ALG_ID algId;
} _CRYPT_OBJECT_HEADER_;

/* The container context (its full record is in container.h). */
typedef struct _CRYPT_CONTAINER_ _CRYPT_CONTAINER_;

typedef enum CRWLockMode_ {
    CRWLOCK_NONE = 1,
    CRWLOCK_READ_OPT = 2,
    CRWLOCK_READ = 3,
    CRWLOCK_DESTROY = 4,
    CRWLOCK_WRITE = 5
} CRWLockMode_;

BOOL KvCSPInitHandleTable(_KV_CALL_CTX_ *ctx, DWORD usePlatformLocks);
void KvCSPFreeHandleTable(_KV_CALL_CTX_ *ctx);
void TODO_XXX_NOBOUNDSCHECKER_AddLockFreeList(_KV_CALL_CTX_ *ctx, _CRYPT_OBJECT_HEADER_ *object,
                                              _CRYPT_CONTAINER_ *container);
DWORD TODO_XXX_NOBOUNDSCHECKER_RemoveLockFreeList(_KV_CALL_CTX_ *ctx, _CRYPT_OBJECT_HEADER_ *object,
                                                  _CRYPT_CONTAINER_ *container);
DWORD KvCSPNewHandle(_KV_CALL_CTX_ *ctx, _CRYPT_OBJECT_HEADER_ *object, _CRYPT_CONTAINER_ *container);
void *KvCSPGetHandle(_KV_CALL_CTX_ *ctx, DWORD handle, DWORD type, CRWLockMode_ mode);
void KvCSPReleaseHandle(_KV_CALL_CTX_ *ctx, _CRYPT_OBJECT_HEADER_ *object, CRWLockMode_ mode);
DWORD KvCSPDelLockedHandle(_KV_CALL_CTX_ *ctx, DWORD handle);
void KvCSPFreeAllContexts(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container);

/* The handle mask of an object kind or lock type: 5 for every key kind, else the kind itself. */
DWORD KvCSPHandleMask(DWORD type);

/* Destroying the objects behind handles: keys and hashes by their object class (TRUE when the class is
   known, even when the object could not leave its container and was kept), and the container. */
BOOL DestroyCryptObject(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, _CRYPT_OBJECT_HEADER_ *object);
BOOL DestroyContainer(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container);
/* Stamps an object with the class of its algorithm and its kind, installs its handle and counts it into the
   container: the new count. Takes it out again: TRUE when its handle was released. */
LONG AddCryptObjToContainer(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, ALG_ID algId, DWORD kind,
                            _CRYPT_OBJECT_HEADER_ *object);
BOOL DelCryptObjFromContainer(_KV_CALL_CTX_ *ctx, _CRYPT_CONTAINER_ *container, _CRYPT_OBJECT_HEADER_ *object);

#ifdef __cplusplus
}
#endif

#include "provider/container_record.h"

#ifdef __cplusplus
/* One handle that an entry point wants locked. */
struct CSPHandleLock {
    uint64_t handle;
    DWORD mode;
    DWORD type;
    void *object;
    DWORD missingError;
    DWORD lockError;

    /* Destroys the locked object of this entry and forgets it. */
    BOOL Delete(_KV_CALL_CTX_ *ctx);
};

/* The handles of one entry point, locked in array order and released in reverse. */
class CSPHandleLocks {
public:
    CSPHandleLocks(_KV_CALL_CTX_ *ctx, CSPHandleLock **locks, DWORD count) : ctx_(ctx), locks_(locks), count_(count) {}
    BOOL AcquireLocks();
    void ReleaseLocks();

private:
    bool Trivial() const { return count_ == 0 || (count_ == 1 && locks_[0] == nullptr); }

    _KV_CALL_CTX_ *ctx_;
    CSPHandleLock **locks_;
    DWORD count_;
};
#endif
