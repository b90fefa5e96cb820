// Reader-writer spin locks and the interlocked operations of the provider's services.
#include "provider/rwlock.h"

#include <pthread.h>

#include <winapi/errors.h>

#include "provider/csp.h"

namespace {

const KvC_CONFIG_ &Config(const _KV_CALL_CTX_ *ctx) { return ctx->provider->config; }

int CompareAndSwap(_KV_CALL_CTX_ *ctx, KvC_RWLOCK_ *lock, DWORD newValue, DWORD expected) {
    return Config(ctx).interlockedCASL(&lock->spinState, static_cast<LONG>(newValue), static_cast<LONG>(expected));
}

// The lock word as the next compare-and-swap expects it. Other threads swap it meanwhile, so it is read as an atomic
// (a plain read beside their writes is a data race); the swap checks the value, so no ordering is needed here.
DWORD SpinState(const KvC_RWLOCK_ *lock) {
    return static_cast<DWORD>(__atomic_load_n(&lock->spinState, __ATOMIC_RELAXED));
}

}  // namespace

extern "C" {

BOOL KvC_RWLOCK_INIT(_KV_CALL_CTX_ *ctx, KvC_RWLOCK_ *lock, DWORD wantPlatform) {
    lock->mode = (wantPlatform != 0 && ctx->provider->usePlatformLocks != 0) ? 1 : 0;
    lock->spinState = 0;
    if (lock->mode == 1) {
        DWORD code = Config(ctx).lockInit(lock->storage, KVC_RWLOCK_STORAGE_SIZE, Config(ctx).lockUserData);
        if (code != 0) {
            rSetLastError(ctx, code);
            return FALSE;
        }
    }
    return TRUE;
}

void KvC_RWLOCK_DESTROY(_KV_CALL_CTX_ *ctx, KvC_RWLOCK_ *lock) {
    if (lock->mode == 1) Config(ctx).lockDestroy(lock->storage);
}

BOOL KvC_RWLOCK_WRLOCK(_KV_CALL_CTX_ *ctx, KvC_RWLOCK_ *lock) {
    if (lock->mode == 1) {
        Config(ctx).lockWrite(lock->storage);
        return TRUE;
    }
    return CompareAndSwap(ctx, lock, KVC_RWLOCK_WRITER, 0) != 0 ? TRUE : FALSE;
}

BOOL KvC_RWLOCK_RDLOCK(_KV_CALL_CTX_ *ctx, KvC_RWLOCK_ *lock) {
    if (lock->mode == 1) {
        Config(ctx).lockRead(lock->storage);
        return TRUE;
    }
    for (;;) {
        DWORD state = SpinState(lock);
        if (state == KVC_RWLOCK_WRITER) return FALSE;
        if (CompareAndSwap(ctx, lock, state + 1, state) != 0) return TRUE;
    }
}

BOOL KvC_RWLOCK_UNLOCK(_KV_CALL_CTX_ *ctx, KvC_RWLOCK_ *lock) {
    if (lock->mode == 1) {
        Config(ctx).lockUnlock(lock->storage);
        return TRUE;
    }
    if (CompareAndSwap(ctx, lock, 0, KVC_RWLOCK_WRITER) != 0) return TRUE;
    for (;;) {
        DWORD state = SpinState(lock);
        if (state == KVC_RWLOCK_WRITER) return FALSE;
        if (CompareAndSwap(ctx, lock, state - 1, state) != 0) return TRUE;
    }
}

LONG KvC_INTERLOCKED_EXCHANGE_ADD(_KV_CALL_CTX_ *ctx, volatile LONG *target, LONG value) {
    return Config(ctx).interlockedExchangeAdd(target, value);
}

LONG KvC_INTERLOCKED_INCREMENT(_KV_CALL_CTX_ *ctx, volatile LONG *target) {
    return Config(ctx).interlockedExchangeAdd(target, 1) + 1;
}

LONG KvC_INTERLOCKED_DECREMENT(_KV_CALL_CTX_ *ctx, volatile LONG *target) {
    return Config(ctx).interlockedExchangeAdd(target, -1) - 1;
}

int KvC_INTERLOCKED_CASL(_KV_CALL_CTX_ *ctx, volatile LONG *target, LONG newValue, LONG expected) {
    return Config(ctx).interlockedCASL(target, newValue, expected);
}

int KvC_INTERLOCKED_CASLL(_KV_CALL_CTX_ *ctx, volatile LONGLONG *target, LONGLONG newValue, LONGLONG expected) {
    return Config(ctx).interlockedCASLL(target, newValue, expected);
}

LONG KvInterlockedExchangeAdd(volatile LONG *target, LONG value) {
    return __atomic_fetch_add(target, value, __ATOMIC_SEQ_CST);
}

int KvInterlockedCASL(volatile LONG *target, LONG newValue, LONG expected) {
    return __atomic_compare_exchange_n(target, &expected, newValue, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST) ? 1 : 0;
}

int KvInterlockedCASLL(volatile LONGLONG *target, LONGLONG newValue, LONGLONG expected) {
    return __atomic_compare_exchange_n(target, &expected, newValue, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST) ? 1 : 0;
}

LONG KvInterlockedNONSMPExchangeAdd(volatile LONG *target, LONG value) {
    LONG old = *target;
    *target = static_cast<LONG>(static_cast<DWORD>(old) + static_cast<DWORD>(value));
    return old;
}

int KvInterlockedNONSMPCASL(volatile LONG *target, LONG newValue, LONG expected) {
    if (*target != expected) return 0;
    *target = newValue;
    return 1;
}

int KvInterlockedNONSMPCASLL(volatile LONGLONG *target, LONGLONG newValue, LONGLONG expected) {
    if (*target != expected) return 0;
    *target = newValue;
    return 1;
}

DWORD kv_rwlock_init(void *storage, DWORD size, void *) {
    static_assert(sizeof(pthread_rwlock_t) <= 200, "the platform lock fits the smallest accepted storage");
    if (size < 200) return NTE_NO_MEMORY;
    return static_cast<DWORD>(pthread_rwlock_init(static_cast<pthread_rwlock_t *>(storage), nullptr));
}

DWORD kv_rwlock_destroy(void *storage) {
    return static_cast<DWORD>(pthread_rwlock_destroy(static_cast<pthread_rwlock_t *>(storage)));
}

DWORD kv_rwlock_wrlock(void *storage) {
    return static_cast<DWORD>(pthread_rwlock_wrlock(static_cast<pthread_rwlock_t *>(storage)));
}

DWORD kv_rwlock_rdlock(void *storage) {
    return static_cast<DWORD>(pthread_rwlock_rdlock(static_cast<pthread_rwlock_t *>(storage)));
}

DWORD kv_rwlock_unlock(void *storage) {
    return static_cast<DWORD>(pthread_rwlock_unlock(static_cast<pthread_rwlock_t *>(storage)));
}
}
