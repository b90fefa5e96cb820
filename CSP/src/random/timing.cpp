// The generators' timing sources: the compound time, the timing events mixed into seed updates and output
// keys, and the clock-jitter seed used when no stored or physical seed exists.
#include <time.h>

#include <cstring>

#include <gost/ccontext.h>
#include <secmem/secmem.h>
#include <winapi/errors.h>

#include "provider/csp.h"
#include "provider/kvtrace.h"
#include "random/prsg.h"

namespace {

bool ReadCounter(const KvC_CONFIG_ &config, uint64_t *ticks) {
    *ticks = 0;
    return config.tickCounter != nullptr && config.tickCounter(ticks, config.timeUserData) == 0 && *ticks != 0;
}

// Reads of a counter that does not move before the time counts as unavailable (instead of waiting forever).
constexpr int kCounterReads = 1 << 20;

// A time of day and a counter reading taken after the counter moved on from the one before it.
bool ReadAdvancedTime(const KvC_CONFIG_ &config, KvC_TIME_VALUE_ *time, uint64_t *counter) {
    uint64_t first = 0;
    if (config.timeOfDay(time, config.timeUserData) != 0 || !ReadCounter(config, &first)) return false;
    for (int read = 0; read < kCounterReads; ++read) {
        if (!ReadCounter(config, counter)) return false;
        if (*counter != first) return true;
    }
    return false;
}

uint64_t WallNanoseconds() {
    struct timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000000ull + static_cast<uint64_t>(now.tv_nsec);
}

uint64_t CounterOrZero(const KvC_CONFIG_ &config) {
    uint64_t ticks = 0;
    if (config.tickCounter != nullptr) config.tickCounter(&ticks, config.timeUserData);
    return ticks;
}

// v mod 15 by folding with end-around carry: 64 -> 32 -> 16 -> 8 -> 4 bits.
DWORD FoldMod15(uint64_t v) {
    uint64_t x = (v & 0xFFFFFFFFull) + (v >> 32);
    x = (x & 0xFFFFFFFFull) + (x >> 32);
    x = (x & 0xFFFF) + (x >> 16);
    x = (x & 0xFFFF) + (x >> 16);
    x = (x & 0xFF) + (x >> 8);
    x = (x & 0xFF) + (x >> 8);
    x = (x & 0xF) + (x >> 4);
    x = (x & 0xF) + (x >> 4);
    while (x > 14) x -= 15;
    return static_cast<DWORD>(x);
}

// Two readings of the clock, each with the counter after it, repeated until the clock moved between them.
struct ClockPair {
    uint64_t firstTime, firstCount, secondTime, secondCount;
};
ClockPair ReadClockPair(const KvC_CONFIG_ &config) {
    ClockPair pair{};
    do {
        pair.firstTime = WallNanoseconds();
        pair.firstCount = CounterOrZero(config);
        pair.secondTime = WallNanoseconds();
        pair.secondCount = CounterOrZero(config);
    } while (pair.firstTime == pair.secondTime);
    return pair;
}

DWORD JitterSample(const KvC_CONFIG_ &config) {
    const ClockPair before = ReadClockPair(config);
    while (WallNanoseconds() == before.secondTime) {}
    const ClockPair after = ReadClockPair(config);
    const struct timespec millisecond = {0, 1000000};
    nanosleep(&millisecond, nullptr);
    return FoldMod15((after.firstCount + after.secondCount - before.firstCount - before.secondCount) ^
                     (after.secondTime - before.secondTime));
}

void AddLe32(BYTE *at, DWORD value) {
    DWORD word;
    std::memcpy(&word, at, 4);
    word += value;
    std::memcpy(at, &word, 4);
}

}  // namespace

extern "C" {

DWORD KvCGetCompoundTime(_KV_CALL_CTX_ *ctx, uint64_t *time) {
    const KvC_CONFIG_ &config = ctx->provider->config;
    KvC_TIME_VALUE_ now{};
    uint64_t counter = 0;
    if (config.tickCounter == nullptr || !ReadAdvancedTime(config, &now, &counter)) return ERROR_NOT_SUPPORTED;
    *time = (static_cast<uint64_t>(now.tv_sec) << 32) + static_cast<uint64_t>(now.tv_usec) + counter;
    return 0;
}

DWORD InitRootRandomSeed(const KvC_CONFIG_ *config, BYTE *buffer, DWORD length) {
    std::memset(buffer, 0, length);
    for (DWORD nibble = 0; nibble < 2 * length; ++nibble) {
        DWORD value = 0;
        for (int sample = 0; sample < 4; ++sample) value ^= JitterSample(*config);
        buffer[nibble / 2] ^= static_cast<BYTE>((value & 0xF) << (4 * (nibble % 2)));
    }
    return 0;
}

BOOL GetRandomEvents(_KV_CALL_CTX_ *ctx, PRSGenerator *generator, BYTE *events, const BYTE *source, DWORD length) {
    uint64_t compound = 0;
    if (KvCGetCompoundTime(ctx, &compound) != 0) {
        return KVC_REFUSE(ctx, NTE_FAIL, "KvCGetCompoundTime failed");
    }
    if (source == nullptr) {
        return KVC_REFUSE(ctx, NTE_FAIL, "GetRandomEvents failed");
    }
    std::memcpy(events, source, length);
    const KvC_CONFIG_ &config = ctx->provider->config;
    KvC_TIME_VALUE_ second{}, third{};
    uint64_t counter2 = 0, counter3 = 0;
    if (!ReadAdvancedTime(config, &second, &counter2) || !ReadAdvancedTime(config, &third, &counter3)) {
        return KVC_REFUSE(ctx, NTE_FAIL, "KvCGetCompoundTime failed");
    }
    uint64_t head;
    std::memcpy(&head, events, 8);
    head += compound;
    std::memcpy(events, &head, 8);
    AddLe32(events + 8, static_cast<DWORD>(second.tv_usec) + static_cast<DWORD>(counter2));
    AddLe32(events + 12, static_cast<DWORD>(third.tv_usec) + static_cast<DWORD>(counter3));
    if (generator != nullptr && generator->seedCipher != nullptr) {
        auto cfb = ctx->provider->gostFunctions.cipherModes.CContextG28147EncryptCFB_O;
        if (!cfb(ctx, events, length, generator->seedCipher, generator->sBoxTable, 4)) return FALSE;
    }
    return TRUE;
}

}  // extern "C"
