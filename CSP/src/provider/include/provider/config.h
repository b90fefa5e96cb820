// The provider's start configuration and the services it supplies: memory, read/write locks,
// atomic operations and time. The provider reaches all of them through its copy of this record.
#pragma once

#include <winapi/export.h>
#include <winapi/types.h>

#include "provider/callctx.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Seconds and microseconds of the time of day. */
typedef struct KvC_TIME_VALUE_ {
    int64_t tv_sec;
    int64_t tv_usec;
} KvC_TIME_VALUE_;

typedef struct KvC_MEMORY_FUNCTIONS_ KvC_MEMORY_FUNCTIONS_;

typedef void (*KvC_VALIDATE_MEMORY_FN)(KvC_MEMORY_FUNCTIONS_ *table, ULONG_PTR a1, ULONG_PTR a2, ULONG_PTR a3,
                                       ULONG_PTR a4, ULONG_PTR a5);
typedef void (*KvC_DONE_MEMORY_FN)(KvC_MEMORY_FUNCTIONS_ *table);
typedef DWORD (*KvC_ALLOC_MEMORY_FN)(KvC_MEMORY_FUNCTIONS_ *table, uint64_t size, DWORD pool, DWORD threadId,
                                     void **memory);
typedef DWORD (*KvC_FREE_MEMORY_FN)(KvC_MEMORY_FUNCTIONS_ *table, void *memory, DWORD pool);
typedef void (*KvC_STAT_MEMORY_FN)(KvC_MEMORY_FUNCTIONS_ *table);

/* The memory-function table that a configuration points to. */
struct KvC_MEMORY_FUNCTIONS_ {
    KvC_VALIDATE_MEMORY_FN validate;
    KvC_DONE_MEMORY_FN done;
    KvC_ALLOC_MEMORY_FN allocate;
    KvC_FREE_MEMORY_FN free;
    KvC_STAT_MEMORY_FN statistics;
    ULONG_PTR reserved[2];
};

typedef LONG (*KvC_INTERLOCKED_ADD_FN)(volatile LONG *target, LONG value);
typedef int (*KvC_INTERLOCKED_CASL_FN)(volatile LONG *target, LONG newValue, LONG expected);
typedef int (*KvC_INTERLOCKED_CASLL_FN)(volatile LONGLONG *target, LONGLONG newValue, LONGLONG expected);

typedef DWORD (*KvC_LOCK_INIT_FN)(void *storage, DWORD size, void *userData);
typedef DWORD (*KvC_LOCK_OP_FN)(void *storage);

typedef DWORD (*KvC_TIME_OF_DAY_FN)(KvC_TIME_VALUE_ *time, void *userData);
typedef DWORD (*KvC_TICK_COUNTER_FN)(uint64_t *ticks, void *userData);

#define KVC_CONFIG_MIN_SIZE 648u
#define KVC_CONFIG_DEFAULT_SIZE 672u
#define KVC_CONFIG_MAX_SIZE 16383u

/* Start configuration handed to provider creation; begins with its own size. */
typedef struct KvC_CONFIG_ {
    DWORD size;
    KvC_MEMORY_FUNCTIONS_ *memoryFunctions;
    DWORD fastFunctionMode;
    DWORD cloneExtensionSize;
    DWORD functionMask;
    const char *moduleName;
    DWORD traceLevel;
    DWORD traceFormat;
    KvC_INTERLOCKED_ADD_FN interlockedExchangeAdd;
    KvC_INTERLOCKED_CASL_FN interlockedCASL;
    KvC_INTERLOCKED_CASLL_FN interlockedCASLL;
    KvC_LOCK_INIT_FN lockInit;
    KvC_LOCK_OP_FN lockDestroy;
    KvC_LOCK_OP_FN lockRead;
    KvC_LOCK_OP_FN lockWrite;
    KvC_LOCK_OP_FN lockUnlock;
    void *lockUserData;
    KvC_TIME_OF_DAY_FN timeOfDay;
    KvC_TICK_COUNTER_FN tickCounter;
    void *timeUserData;
    DWORD noPrecomputation;
    DWORD MaxHandles;
    DWORD TesterPeriod;
    DWORD TesterTimeout;
    DWORD nonSMP;
    BYTE reserved[504];
} KvC_CONFIG_;

/* Bit of the function mask that keeps call contexts from taking a clone's private area. */
#define KVC_FUNCMASK_NO_CLONE_EXTENSION 0x40000u

/* The standard memory functions: the process heap, pools alike. */
DWORD stdInitMemory(KvC_MEMORY_FUNCTIONS_ **table, const void *parameters, DWORD parameterSize);
void stdValidateMemory(KvC_MEMORY_FUNCTIONS_ *table, ULONG_PTR a1, ULONG_PTR a2, ULONG_PTR a3, ULONG_PTR a4,
                       ULONG_PTR a5);
void stdDoneMemory(KvC_MEMORY_FUNCTIONS_ *table);
DWORD stdAllocMemory(KvC_MEMORY_FUNCTIONS_ *table, uint64_t size, DWORD pool, DWORD threadId, void **memory);
DWORD stdFreeMemory(KvC_MEMORY_FUNCTIONS_ *table, void *memory, DWORD pool);
void stdStatMemory(KvC_MEMORY_FUNCTIONS_ *table);

/* The default configuration's lock and time functions. */
DWORD kv_rwlock_init(void *storage, DWORD size, void *userData);
DWORD kv_rwlock_destroy(void *storage);
DWORD kv_rwlock_wrlock(void *storage);
DWORD kv_rwlock_rdlock(void *storage);
DWORD kv_rwlock_unlock(void *storage);
DWORD kv_get_time_of_day(KvC_TIME_VALUE_ *time, void *userData);
DWORD kv_read_tsc(uint64_t *ticks, void *userData);

/* The provider's own interlocked functions: atomic with full barriers, and plain ones for one processor. */
LONG KvInterlockedExchangeAdd(volatile LONG *target, LONG value);
int KvInterlockedCASL(volatile LONG *target, LONG newValue, LONG expected);
int KvInterlockedCASLL(volatile LONGLONG *target, LONGLONG newValue, LONGLONG expected);
LONG KvInterlockedNONSMPExchangeAdd(volatile LONG *target, LONG value);
int KvInterlockedNONSMPCASL(volatile LONG *target, LONG newValue, LONG expected);
int KvInterlockedNONSMPCASLL(volatile LONGLONG *target, LONGLONG newValue, LONGLONG expected);

#ifdef __cplusplus
}
static_assert(sizeof(KvC_CONFIG_) == KVC_CONFIG_DEFAULT_SIZE, "the default configuration is 672 bytes");
#endif
