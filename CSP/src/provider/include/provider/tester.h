// The self-test gate: the provider keeps the result of its last self-test run with its time, refreshes
// it on a detached tester thread every TesterPeriod seconds, and refuses calls while the result shows a
// failed test or is older than TesterTimeout and a fresh run fails.
#pragma once

#include "provider/csp.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The result word in which every test passed, and the cleared word. */
#define TEST_OK 0x3fffffffu
#define TEST_ZERO 0u
/* All four test groups. */
#define TESTER_ALL_GROUPS 15u
/* Ticks of the counter (nanoseconds) within which the gate does not read the clock again. */
#define TESTER_TICK_WINDOW 160481039ull
#define TESTER_PERIOD_CEILING 900u
#define TESTER_PERIOD_FALLBACK 600u
#define TESTER_TIMEOUT_FALLBACK 900u

BOOL SetTester(_KV_CALL_CTX_ *ctx, DWORD runFirst);
void TesterPass(_KV_CALL_CTX_ *ctx, DWORD groups);
BOOL StoreTesterFlags(_KV_CALL_CTX_ *ctx, DWORD *word);
BOOL QueryTester(_KV_CALL_CTX_ *ctx, DWORD groups);
BOOL StopTester(_KV_CALL_CTX_ *ctx);
BOOL StartTesterThread(_KV_CALL_CTX_ *ctx);
BOOL StopTesterThread(void);
void *TesterThread(void *provider);

/* One self-test run over the given groups: clears in *flags the bit of every failed test. */
BOOL TesterPassGetFlags(_KV_CALL_CTX_ *ctx, DWORD groups, DWORD *flags);

/* Provider parameter 145 (PP_SELFTEST): the 32-byte report of a self-test run. Flag 8 reports every test as
   passed, 4 every test as failed; flag 2 stores the result as the provider's self-test state. FALSE with
   NTE_BAD_SIGNATURE when the build value is missing, the store failed or a test failed. */
BOOL GetSelfTestReport(_KV_CALL_CTX_ *ctx, BYTE *data, DWORD *length, DWORD flags);

/* In a forked child the tester thread does not exist: forget it, with fresh synchronisation objects. */
void TesterForgetThreadInChild(void);

/* Tests replace the run with their own (null restores it). */
typedef BOOL (*TesterRunHook)(_KV_CALL_CTX_ *ctx, DWORD groups, DWORD *flags);
void SetTesterRunHookForTesting(TesterRunHook hook);

#ifdef __cplusplus
}
#endif
