// The provider's read/write lock: a platform lock, or a spin lock made of one 32-bit word that holds
// the reader count, or 0xFFFFFFFF while a writer holds it.
#pragma once

#include "provider/callctx.h"

#ifdef __cplusplus
extern "C" {
#endif

#define KVC_RWLOCK_STORAGE_SIZE 256u
#define KVC_RWLOCK_WRITER 0xFFFFFFFFu

typedef struct KvC_RWLOCK_ {
    DWORD mode; /* 1 platform lock, 0 spin lock */
    volatile LONG spinState;
    BYTE storage[KVC_RWLOCK_STORAGE_SIZE] __attribute__((aligned(8)));
} KvC_RWLOCK_;

BOOL KvC_RWLOCK_INIT(_KV_CALL_CTX_ *ctx, KvC_RWLOCK_ *lock, DWORD wantPlatform);
void KvC_RWLOCK_DESTROY(_KV_CALL_CTX_ *ctx, KvC_RWLOCK_ *lock);
BOOL KvC_RWLOCK_WRLOCK(_KV_CALL_CTX_ *ctx, KvC_RWLOCK_ *lock);
BOOL KvC_RWLOCK_RDLOCK(_KV_CALL_CTX_ *ctx, KvC_RWLOCK_ *lock);
BOOL KvC_RWLOCK_UNLOCK(_KV_CALL_CTX_ *ctx, KvC_RWLOCK_ *lock);

LONG KvC_INTERLOCKED_EXCHANGE_ADD(_KV_CALL_CTX_ *ctx, volatile LONG *target, LONG value);
LONG KvC_INTERLOCKED_INCREMENT(_KV_CALL_CTX_ *ctx, volatile LONG *target);
LONG KvC_INTERLOCKED_DECREMENT(_KV_CALL_CTX_ *ctx, volatile LONG *target);
int KvC_INTERLOCKED_CASL(_KV_CALL_CTX_ *ctx, volatile LONG *target, LONG newValue, LONG expected);
int KvC_INTERLOCKED_CASLL(_KV_CALL_CTX_ *ctx, volatile LONGLONG *target, LONGLONG newValue, LONGLONG expected);

#ifdef __cplusplus
}
#endif
