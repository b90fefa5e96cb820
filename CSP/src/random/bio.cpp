// The touch collector "BIO_GUI": two 4-bit samples from each touch (its position mixed with the interval
// before it), tested for entropy, poker and runs before they are handed out.
#include "random/bio.h"

#include <sys/time.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <secmem/secmem.h>
#include <support/registry.h>
#include <support/resource.h>
#include <support/ubimutex.h>
#include <winapi/errors.h>

#include "random/module_answers.h"
#include "random/rndm.h"
#include "random/screen.h"

namespace {

constexpr double kPokerLimit = 30.57;
constexpr double kMinEntropyBits = 3.0;
constexpr double kRunsBound = 3.090232;

double EntropyBits(const DWORD *values, uint64_t m) {
    std::map<DWORD, uint64_t> counts;
    for (uint64_t i = 0; i < m; ++i)
        if (values[i] != 0) ++counts[values[i]];
    double h = 0;
    for (const auto &[value, f] : counts) h -= static_cast<double>(f) * std::log(static_cast<double>(f) / m);
    return h / static_cast<double>(m) / std::log(2.0);
}

bool RunsPass(const std::vector<int> &bits) {
    if (bits.empty()) return true;
    double u = 0, v = 0, w = 1;
    for (size_t i = 0; i < bits.size(); ++i) {
        (bits[i] != 0 ? u : v) += 1;
        if (i != 0 && bits[i] != bits[i - 1]) w += 1;
    }
    const double a = 2 * u * v / (u + v) + 1;
    const double spread = kRunsBound * std::sqrt((a - 2) * (a - 1) / (u + v - 1));
    return !(std::fabs(w - a) > spread);
}

// Bit p of a byte counted from its most significant bit.
int Bit(BYTE b, DWORD p) { return (b >> (7 - p)) & 1; }

bool AllRunsPass(const BYTE *out, uint64_t n) {
    for (DWORD t : {1u, 2u, 4u, 8u})
        for (DWORD j = 0; j < t; ++j) {
            std::vector<int> bits;
            for (uint64_t k = 0; k < n; ++k)
                for (DWORD p = j; p < 8; p += t) bits.push_back(Bit(out[k], p));
            if (!RunsPass(bits)) return false;
        }
    for (DWORD j = 0; j < 16; ++j) {
        std::vector<int> bits;
        for (uint64_t k = 0; k < n; k += 2) {
            if (j < 8)
                bits.push_back(Bit(out[k], j));
            else if (k + 1 < n)
                bits.push_back(Bit(out[k + 1], j - 8));
        }
        if (!RunsPass(bits)) return false;
    }
    return true;
}

// The output's four 4-bit streams: high nibble, low nibble, bits 7,6,3,2 and bits 5,4,1,0.
bool StreamsPass(const BYTE *out, uint64_t n) {
    std::vector<BYTE> stream(n);
    auto pick = [&](auto f) {
        for (uint64_t k = 0; k < n; ++k) stream[k] = static_cast<BYTE>(f(out[k]));
        return check_result_halfbytes(stream.data(), n) != 0;
    };
    const bool ok = pick([](BYTE b) { return b >> 4; }) && pick([](BYTE b) { return b & 0xF; }) &&
                    pick([](BYTE b) { return ((b >> 4) & 0xC) | ((b >> 2) & 0x3); }) &&
                    pick([](BYTE b) { return ((b >> 2) & 0xC) | (b & 0x3); });
    zt::SecureWipe(stream.data(), stream.size());
    return ok;
}

bool RunPasses(BIO_STATE *s) {
    const uint64_t m = s->collected;
    if (EntropyBits(s->xValues, m) < kMinEntropyBits || EntropyBits(s->yValues, m) < kMinEntropyBits ||
        EntropyBits(s->delays, m) < kMinEntropyBits || !check_result_halfbytes(s->nibbles, m))
        return false;
    for (uint64_t j = 0; j < s->outputLength; ++j)
        s->packedOutput[j] = static_cast<BYTE>(s->nibbles[2 * j] << 4 | s->nibbles[2 * j + 1]);
    return StreamsPass(s->packedOutput, s->outputLength) && AllRunsPass(s->packedOutput, s->outputLength);
}

DWORD NowMilliseconds() {
    struct timeval now {};
    gettimeofday(&now, nullptr);
    return static_cast<DWORD>(static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_usec) / 1000);
}

// The module's handler context: a small buffer, its length byte and a mutex.
struct BioContext {
    BYTE buffer[4] = {};
    BYTE length = 4;
    std::mutex mutex;
};

SUPPORT_DEFINE_RESOURCE(BIO_RESOURCE, BIO_once_init, "librdrrndmbio_gui.cat", "Zentaro");

DWORD bio_instance(void *, void *block) {
    if (block == nullptr) return ERROR_INVALID_PARAMETER;
    *static_cast<TSupportResource_ **>(block) = &BIO_RESOURCE;
    return 0;
}

// A copy of an instance gets a context of its own; freeing an instance frees its context.
DWORD bio_dup(void *, void *block) {
    if (block == nullptr) return ERROR_INVALID_PARAMETER;
    auto *context = new (std::nothrow) BioContext;
    if (context == nullptr) return NTE_NO_MEMORY;
    *static_cast<void **>(block) = context;
    return 0;
}

DWORD bio_free(void *context, void *) {
    delete static_cast<BioContext *>(context);
    return 0;
}

DWORD bio_nickname(void *, void *block) { return zt::random::AnswerNickname(block, "BIO_GUI"); }

DWORD bio_type(void *, void *block) { return zt::random::AnswerType(block, RNDM_TYPE_ENGINE); }

DWORD bio_register(void *, void *block) {
    if (block == nullptr) return ERROR_INVALID_PARAMETER;
    auto *context = new (std::nothrow) BioContext;
    if (context == nullptr) return NTE_NO_MEMORY;
    static_cast<TSupSysRegisterBlock_ *>(block)->handler_context = context;
    return 0;
}

DWORD bio_unregister(void *context, void *block) {
    if (block == nullptr) return ERROR_INVALID_PARAMETER;
    delete static_cast<BioContext *>(context);
    return 0;
}

DWORD bio_rndm(void *context, void *block) {
    auto *request = static_cast<TSupSysRandomBlock_ *>(block);
    if (context == nullptr || request == nullptr || request->buffer == nullptr || request->length < BIO_MIN_LENGTH)
        return ERROR_INVALID_PARAMETER;
    const uint64_t n = request->length;
    BIO_STATE state{};
    state.moduleContext = context;
    state.needed = state.remaining = state.outputLength = n;
    state.output = state.packedOutput = request->buffer;
    state.progressMaximum = 100;
    state.totalTime = state.totalTimeCopy = get_sys_user_time("bio_time", 600);
    state.showTime = get_sys_user_time("bio_show_time", 60);
    zt::SecretBytes nibbles(2 * n), arrays(12 * n);
    if (nibbles.empty() || arrays.empty()) return NTE_NO_MEMORY;
    state.nibbles = nibbles.data();
    state.xValues = reinterpret_cast<DWORD *>(arrays.data());
    state.yValues = state.xValues + n;
    state.delays = state.yValues + n;
    TUbiMutex_ *mutex = nullptr;
    if (ubi_mutex_open(&mutex, "kvcsp_bio_mutex", UBI_MUTEX_BY_NAME) != 0) return NTE_PROVIDER_DLL_FAIL;
    if (ubi_mutex_lock(mutex) != 0) {
        ubi_mutex_close(mutex);
        return NTE_PROVIDER_DLL_FAIL;
    }
    const int cancelled = show_dialog(&state);
    ubi_mutex_unlock(mutex);
    ubi_mutex_close(mutex);
    return cancelled != 0 ? SCARD_W_CANCELLED_BY_USER : state.result;
}

constexpr TSupSysFunction_ kFunctions[] = {
    {SUPSYS_FUN_INFO_NICKNAME, bio_nickname},
    {SUPSYS_FUN_INFO_INSTANCE, bio_instance},
    {SUPSYS_FUN_CONTEXT_DUP, bio_dup},
    {SUPSYS_FUN_CONTEXT_FREE, bio_free},
    {SUPSYS_FUN_INFO_FLAGS, zt::random::AnswerModuleFlags},
    {SUPSYS_FUN_INFO_VERSIONSUPPORT, info_versionsupport},
    {SUPSYS_FUN_RANDOM_TYPE, bio_type},
    {SUPSYS_FUN_REGISTER, bio_register},
    {SUPSYS_FUN_UNREGISTER, bio_unregister},
    {SUPSYS_FUN_RANDOM, bio_rndm},
};
static_assert(supsys_table_sorted(kFunctions), "the dispatcher searches sorted tables");
const TSupSysFunctionTable_ kTable = {std::size(kFunctions), kFunctions};

}  // namespace

extern "C" {

const TSupSysFunctionTable_ *bio_gui_rndm_get_table(void) { return &kTable; }

int check_result_halfbytes(const BYTE *nibbles, uint64_t count) {
    if (count == 0) return 0;
    uint64_t counts[16] = {};
    for (uint64_t i = 0; i < count; ++i) ++counts[nibbles[i] & 0xF];
    double squares = 0;
    for (uint64_t c : counts) squares += static_cast<double>(c) * static_cast<double>(c);
    return 16.0 * squares / static_cast<double>(count) - static_cast<double>(count) < kPokerLimit ? 1 : 0;
}

DWORD get_sys_user_time(const char *name, DWORD fallback) {
    long value = 0;
    for (const char *root : {"\\local\\KeyDevices\\", "\\global\\KeyDevices\\"}) {
        if (support_registry_get_long((std::string(root) + name).c_str(), &value) == 0) {
            // The setting is a 32-bit number; a negative one means "no limit".
            const auto setting = static_cast<int32_t>(value);
            return setting < 0 ? 2147483647u : static_cast<DWORD>(setting);
        }
    }
    return fallback;
}

int bio_next_step(BIO_STATE *s, DWORD kind, DWORD interval, DWORD x, DWORD y) {
    if (s == nullptr) return 0;
    const DWORD now = NowMilliseconds();
    s->olderTime = s->previousTime;
    s->previousTime = now;
    s->olderInterval = s->previousInterval;
    s->previousInterval = interval;
    if (kind != 8 && s->primed < 2) {
        ++s->primed;
        return 0;
    }
    const DWORD e = s->olderInterval;
    s->delay = e;
    const uint64_t k = s->collected;
    s->xValues[k] = x & 0xFF;
    s->yValues[k] = y & 0xFF;
    s->delays[k] = e;
    s->nibbles[2 * k] = static_cast<BYTE>((x ^ (e >> 4)) & 0xF);
    s->nibbles[2 * k + 1] = static_cast<BYTE>((y ^ e) & 0xF);
    ++s->collected;
    --s->remaining;
    if (s->remaining != 0) return 0;
    s->result = 0;
    if (RunPasses(s)) return 1;
    s->remaining = s->needed;
    s->collected = 0;
    s->restarted = 1;
    return 0;
}

}  // extern "C"
