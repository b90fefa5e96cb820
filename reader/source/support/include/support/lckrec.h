// The lock-order recorder: a debugging aid that keeps, per thread, the stack of locks the thread holds.
//
// Lock users push a record when they take a lock and pop it when they release it; checkpoints compare the
// depth with the depth they expect. Violations (release out of order, release of a lock not held, a lock
// taken twice, locks left held, overflow of the stack) go to the system log and may abort the process.
// Three values of the configuration store, read once per process, switch it:
//   "\config\Parameters\DisableLckRec"               non-zero: the recorder records nothing
//   "\config\Parameters\EnableLckRecAbortThread"     non-zero: reports without the no-abort flag abort
//   "\config\Parameters\EnableLckRecCheckRecursion"  0 off; 1 recursion reported; 2 and more recursion,
//                                                    reversal and double-unlock reports may abort
#pragma once

#include <stdint.h>

#include <winapi/export.h>
#include <winapi/types.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SUPPORT_LCKREC_ENTRIES 64 /* at most 63 are used */

typedef void (*TSupportLckRecRelease_)(uint64_t key);

typedef struct TSupportLckRecEntry_ {
    uint64_t key;
    TSupportLckRecRelease_ release;
} TSupportLckRecEntry_;

/* One per thread, zero-filled on the thread's first use and freed at its exit. */
typedef struct TSupportLckRec_ {
    TSupportLckRecEntry_ entries[SUPPORT_LCKREC_ENTRIES];
    uint32_t depth;
    uint32_t check; /* "Check": mismatches found by checkpoints and thread exit */
    uint32_t recursion; /* "Recursion" */
    uint64_t last_recursive; /* the key of the last recursion reported */
    uint32_t reversal; /* "Prev Reversal" */
    uint32_t null_key; /* "Null" */
    uint32_t double_unlock; /* "DoubleUnlock" */
    uint32_t underflow; /* "Underflow" */
    uint32_t overflow; /* "Overflow" */
} TSupportLckRec_;

ZT_EXPORT void support_lckrec_push_slr_impl(uint64_t key, TSupportLckRecRelease_ release);
ZT_EXPORT void support_lckrec_pop_slr_impl(uint64_t key);
/* 0 when the depth is as expected (or the recorder is disabled); 0x8009001D after reporting a mismatch;
   87 when the thread has no record. */
ZT_EXPORT DWORD support_lckrec_check_slr_impl(DWORD no_abort, DWORD expected_depth);
/* As the check; a depth above the expectation also releases the surplus locks, top first. */
ZT_EXPORT DWORD support_lckrec_flush_slr_impl(DWORD no_abort, DWORD expected_depth);
/* The calling thread's depth (0 when disabled). */
ZT_EXPORT DWORD support_lckrec_top_slr_impl(void);

/* The argument test the operations share: 0 when the call may proceed, else 87 after a report. */
ZT_EXPORT DWORD support_lckrec_debug_arg(DWORD no_abort, uint64_t key, uint64_t second, TSupportLckRec_ *record,
                                         DWORD needed_depth, DWORD extra_room);
/* One report line to the system log; aborts when the flag is 0 and aborting is enabled. */
ZT_EXPORT void support_lckrec_debug(DWORD no_abort, const TSupportLckRec_ *record, const char *message, DWORD first,
                                    DWORD second, DWORD third);

void slr_once_init(void);
void slr_as_new_process(void);
void slr_thread_destruct(void *record);

#ifdef __cplusplus
}
#endif
