// The tester thread and the self-test gate in front of every entry.
#include "provider/tester.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <ctime>

#include <winapi/crypt.h>
#include <winapi/errors.h>

#include "provider/arena.h"
#include "provider/clock.h"
#include "provider/kvtrace.h"
#include "provider/rwlock.h"
#include "random/selftests.h"

namespace {

constexpr int kGateRunBudget = 10001;
constexpr size_t kTesterStackSize = 0x200000;

// One tester thread per process.
std::atomic<bool> testerThreadStarted{false};
pthread_t hTesterThread;
pthread_mutex_t tester_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t tester_stopping = PTHREAD_COND_INITIALIZER;
pthread_mutex_t tester_loop = PTHREAD_MUTEX_INITIALIZER;
std::atomic<int> tester_should_stop{0};

std::atomic<TesterRunHook> runHook{nullptr};

// The spin variant of the provider's lock can refuse one attempt: try again at once until it is taken.
void TakeTesterLock(_KV_CALL_CTX_ *ctx, bool write) {
    KvC_RWLOCK_ *lock = &ctx->provider->TesterLock;
    while (!(write ? KvC_RWLOCK_WRLOCK(ctx, lock) : KvC_RWLOCK_RDLOCK(ctx, lock))) {}
}

// A fresh result from a run on the calling thread.
bool RunAndStore(_KV_CALL_CTX_ *ctx) {
    DWORD word = TEST_OK;
    TesterPassGetFlags(ctx, TESTER_ALL_GROUPS, &word);
    return StoreTesterFlags(ctx, &word) != FALSE;
}

}  // namespace

extern "C" {

void SetTesterRunHookForTesting(TesterRunHook hook) { runHook.store(hook); }

BOOL TesterPassGetFlags(_KV_CALL_CTX_ *ctx, DWORD groups, DWORD *flags) {
    if (TesterRunHook hook = runHook.load()) return hook(ctx, groups, flags);
    RunSelfTests(ctx, groups, flags);
    return TRUE;
}

BOOL SetTester(_KV_CALL_CTX_ *ctx, DWORD runFirst) {
    CRYPT_CSP *csp = ctx->provider;
    if (!KvC_RWLOCK_INIT(ctx, &csp->TesterLock, 1)) return FALSE;
    if (runFirst != 0) {
        if (!RunAndStore(ctx)) return FALSE;
    } else {
        // The provider is not shared yet: no lock.
        csp->TesterTime = static_cast<int64_t>(time(nullptr));
        csp->TesterFlags = TEST_OK;
    }
    KvC_CONFIG_ &config = csp->config;
    if (config.TesterPeriod > TESTER_PERIOD_CEILING) config.TesterPeriod = TESTER_PERIOD_FALLBACK;
    if (config.TesterTimeout == 0 || config.TesterTimeout > TESTER_PERIOD_CEILING)
        config.TesterTimeout = TESTER_TIMEOUT_FALLBACK;
    if (config.TesterPeriod == 0) return TRUE;
    return StartTesterThread(ctx);
}

void TesterPass(_KV_CALL_CTX_ *ctx, DWORD groups) {
    DWORD word = TEST_OK;
    TesterPassGetFlags(ctx, groups, &word);
    StoreTesterFlags(ctx, &word);
}

// Every write is read back at once (volatile reads the compiler keeps), so that a memory fault cannot
// leave TEST_OK behind unless the faulty read itself showed it.
BOOL StoreTesterFlags(_KV_CALL_CTX_ *ctx, DWORD *word) {
    CRYPT_CSP *csp = ctx->provider;
    volatile DWORD *flags = &csp->TesterFlags;
    volatile DWORD *result = word;
    BOOL stored = TRUE;
    TakeTesterLock(ctx, true);
    csp->TesterTime = static_cast<int64_t>(time(nullptr));
    *flags = TEST_ZERO;
    const DWORD cleared = *flags;
    if (cleared != TEST_ZERO) {
        stored = cleared == TEST_OK ? FALSE : TRUE;
    } else {
        *flags = TEST_OK;
        if (*flags != TEST_OK) {
            *flags = TEST_ZERO;
        } else {
            *flags = *result & TEST_OK;
            *result = TEST_ZERO;
            if ((*result & TEST_OK) != TEST_ZERO) {
                *flags = TEST_ZERO;
            } else {
                *result = TEST_OK;
                const bool first = *result == TEST_OK;
                *result = TEST_OK;
                if (!first || *result != TEST_OK) *flags = TEST_ZERO;
            }
        }
    }
    if ((*flags & ~TEST_OK) != 0) KVC_TRACE_ERROR(ctx, "FAIL: TesterFlags 0x%x", static_cast<unsigned>(*flags));
    KvC_RWLOCK_UNLOCK(ctx, &csp->TesterLock);
    return stored;
}

BOOL QueryTester(_KV_CALL_CTX_ *ctx, DWORD) {
    CRYPT_CSP *csp = ctx->provider;
    const KvC_CONFIG_ &config = csp->config;
    const DWORD savedError = ctx->lastError;
    bool write = false;
    int budget = kGateRunBudget;
    for (;;) {
        TakeTesterLock(ctx, write);
        const DWORD flags = csp->TesterFlags;
        int64_t age = 0;
        uint64_t ticks = 0;
        const bool haveTicks = config.tickCounter != nullptr && config.tickCounter(&ticks, config.timeUserData) == 0;
        // Within the tick window of the last clock reading the result counts as fresh.
        const bool fresh = haveTicks && ticks != csp->TesterCounter && ticks - csp->TesterCounter < TESTER_TICK_WINDOW;
        if (!fresh) {
            if (!write) {
                KvC_RWLOCK_UNLOCK(ctx, &csp->TesterLock);
                write = true;
                continue;
            }
            if (haveTicks) csp->TesterCounter = ticks;
            age = static_cast<int64_t>(time(nullptr)) - csp->TesterTime;
        }
        KvC_RWLOCK_UNLOCK(ctx, &csp->TesterLock);

        if (age > static_cast<int64_t>(config.TesterTimeout)) {
            if (budget == 0) {
                return KVC_REFUSE(ctx, NTE_FAIL, "nRetryCount exceeded, hCSP=%p", static_cast<void *>(csp));
            }
            --budget;
            if (!RunAndStore(ctx)) {
                return KVC_REFUSE(ctx, NTE_FAIL, "TesterPass failed, hCSP=%p", static_cast<void *>(csp));
            }
            continue;
        }
        if ((flags & TEST_OK) == TEST_OK) {
            rSetLastError(ctx, savedError);
            return TRUE;
        }
        return KVC_REFUSE(ctx, CRYPT_E_SECURITY_SETTINGS, "FAIL: Flags 0x%x, hCSP=%p", static_cast<unsigned>(flags),
                          static_cast<void *>(csp));
    }
}

BOOL StopTester(_KV_CALL_CTX_ *ctx) {
    CRYPT_CSP *csp = ctx->provider;
    BOOL stopped = TRUE;
    if (csp->config.TesterPeriod != 0) stopped = StopTesterThread();
    KvC_RWLOCK_DESTROY(ctx, &csp->TesterLock);
    return stopped;
}

BOOL StartTesterThread(_KV_CALL_CTX_ *ctx) {
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) {
        KVC_TRACE_ERROR(ctx, ": pthread_attr_init failed");
        return FALSE;
    }
    // The thread inherits the creator's signal mask: it starts with SIGINT blocked.
    sigset_t interrupt, previous;
    sigemptyset(&interrupt);
    sigaddset(&interrupt, SIGINT);
    const bool masked = pthread_sigmask(SIG_BLOCK, &interrupt, &previous) == 0;
    if (!masked) KVC_TRACE_ERROR(ctx, ": pthread_sigmask failed");
    if (pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED) != 0)
        KVC_TRACE_ERROR(ctx, ": pthread_attr_setdetachstate failed");
    if (pthread_attr_setscope(&attributes, PTHREAD_SCOPE_SYSTEM) != 0)
        KVC_TRACE_ERROR(ctx, ": pthread_attr_setscope failed");
    if (pthread_attr_setstacksize(&attributes, kTesterStackSize) != 0)
        KVC_TRACE_ERROR(ctx, ": pthread_attr_setstacksize failed");
    pthread_t thread;
    if (pthread_create(&thread, &attributes, TesterThread, ctx->provider) != 0) {
        KVC_TRACE_ERROR(ctx, ": tester thread not started");
        if (masked) pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        pthread_attr_destroy(&attributes);
        return FALSE;
    }
    hTesterThread = thread;
    testerThreadStarted.store(true);
    pthread_attr_destroy(&attributes);
    if (masked && pthread_sigmask(SIG_SETMASK, &previous, nullptr) != 0)
        KVC_TRACE_ERROR(ctx, ": pthread_sigmask failed");
    return TRUE;
}

// The loop mutex is taken before anything else: a stop either finds the thread outside (and the thread
// then sees the stop flag and leaves without touching the provider) or waits until it has left the loop.
void *TesterThread(void *provider) {
    pthread_mutex_lock(&tester_loop);
    if (tester_should_stop.load() != 0) {
        pthread_mutex_unlock(&tester_loop);
        return nullptr;
    }
    _KV_CALL_CTX_ ctx;
    rInitCallCtx(&ctx, provider);
    ScratchArena arena;
    ScratchArenaInstall(&ctx, &arena);
    KvC_TIME_VALUE_ now{};
    bool clock = KvC_GET_TIME(&ctx, &now) != FALSE;
    while (clock) {
        const DWORD period = ctx.provider->config.TesterPeriod;
        struct timespec deadline;
        deadline.tv_sec = static_cast<time_t>(now.tv_sec + period);
        deadline.tv_nsec = static_cast<long>(now.tv_usec * 1000);
        pthread_mutex_lock(&tester_mutex);
        if (tester_should_stop.load() != 0) {
            pthread_mutex_unlock(&tester_mutex);
            break;
        }
        while (pthread_cond_timedwait(&tester_stopping, &tester_mutex, &deadline) == 0 &&
               tester_should_stop.load() == 0) {}
        pthread_mutex_unlock(&tester_mutex);
        if (tester_should_stop.load() != 0) break;
        TesterPass(&ctx, TESTER_ALL_GROUPS);
        clock = KvC_GET_TIME(&ctx, &now) != FALSE;
    }
    if (!clock) KVC_TRACE_ERROR(&ctx, ": KvC_GetTimeOfDay_Callback not supported");
    ScratchArenaWipe(&ctx);
    pthread_mutex_unlock(&tester_loop);
    return nullptr;
}

// The stop is final for the process. The mutexes stay usable: a thread that has been created but has
// not yet reached its loop still takes the loop mutex, sees the stop and leaves.
BOOL StopTesterThread(void) {
    if (!testerThreadStarted.load()) return TRUE;
    pthread_mutex_lock(&tester_mutex);
    tester_should_stop.store(1);
    const int broadcast = pthread_cond_broadcast(&tester_stopping);
    pthread_mutex_unlock(&tester_mutex);
    if (broadcast != 0) return FALSE;
    pthread_mutex_lock(&tester_loop);
    pthread_mutex_unlock(&tester_loop);
    testerThreadStarted.store(false);
    return TRUE;
}

void TesterForgetThreadInChild(void) {
    pthread_mutex_init(&tester_mutex, nullptr);
    pthread_mutex_init(&tester_loop, nullptr);
    pthread_cond_init(&tester_stopping, nullptr);
    testerThreadStarted.store(false);
}

}  // extern "C"
