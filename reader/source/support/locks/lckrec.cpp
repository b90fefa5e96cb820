// The lock-order recorder: each thread's held locks, checked against the expected order at each checkpoint.
#include "support/lckrec.h"

#include <pthread.h>

#include <atomic>
#include <cstdlib>

#include <winapi/errors.h>

#include "lckrec_settings.h"
#include "support/registry.h"
#include "support/syslog.h"

namespace {

constexpr DWORD kBadArgument = 87;

struct Settings {
    std::atomic<long> disabled{0};
    std::atomic<long> abort_thread{0};
    std::atomic<long> check_recursion{0};
};

Settings settings;
pthread_once_t once = PTHREAD_ONCE_INIT;
std::atomic<bool> initialised{false};
pthread_key_t record_key;

long read_setting(const char *path) {
    long value = 0;
    if (support_registry_get_long(path, &value) != 0) return 0;
    return value;
}

void read_settings() {
    settings.disabled = read_setting("\\config\\Parameters\\DisableLckRec");
    settings.abort_thread = read_setting("\\config\\Parameters\\EnableLckRecAbortThread");
    settings.check_recursion = read_setting("\\config\\Parameters\\EnableLckRecCheckRecursion");
    if (settings.disabled || settings.abort_thread || settings.check_recursion)
        support::syslog_event(SUPPORT_SYSLOG_DEBUG, "", "slr_once_init", 194,
                              "DisableLckRec=%ld EnableLckRecAbortThread=%ld EnableLckRecCheckRecursion=%ld %s%s",
                              settings.disabled.load(), settings.abort_thread.load(), settings.check_recursion.load(),
                              "release", "");
}

bool disabled() { return settings.disabled != 0; }

// Reports that may abort only when the recursion check is set to 2 or more.
DWORD strict_no_abort() { return settings.check_recursion < 2 ? 1 : 0; }

void set_up() { pthread_once(&once, slr_once_init); }

// The calling thread's record, made zero-filled on first use; null when it cannot be made.
TSupportLckRec_ *thread_record() {
    auto *record = static_cast<TSupportLckRec_ *>(pthread_getspecific(record_key));
    if (record) return record;
    record = static_cast<TSupportLckRec_ *>(calloc(1, sizeof(TSupportLckRec_)));
    if (record && pthread_setspecific(record_key, record) != 0) {
        free(record);
        record = nullptr;
    }
    return record;
}

// Pops the entries above the given depth, top first, calling each release function with its key.
void release_down_to(TSupportLckRec_ *record, uint32_t depth) {
    while (record->depth > depth) {
        const TSupportLckRecEntry_ entry = record->entries[--record->depth];
        if (entry.key && entry.release) entry.release(entry.key);
    }
}

DWORD checkpoint(DWORD no_abort, DWORD expected, bool flush) {
    set_up();
    TSupportLckRec_ *record = thread_record();
    if (disabled()) return 0;
    if (support_lckrec_debug_arg(no_abort, 1, 1, record, 0, 0) != 0) return kBadArgument;
    if (record->depth == expected) return 0;
    if (record->depth > expected)
        support_lckrec_debug(no_abort, record, "support_lckrec_debug_check_leak: Possible locks leak", record->depth,
                             expected, 0);
    else
        support_lckrec_debug(no_abort, record, "support_lckrec_debug_check_double: Possible Double Unlock",
                             record->depth, expected, 0);
    ++record->check;
    if (flush && record->depth > expected) release_down_to(record, expected);
    return NTE_PROVIDER_DLL_FAIL;
}

}  // namespace

namespace support::lckrec {

void reread_settings() {
    set_up();
    read_settings();
}

}  // namespace support::lckrec

extern "C" {

void slr_thread_destruct(void *value) {
    auto *record = static_cast<TSupportLckRec_ *>(value);
    if (!record) return;
    if (record->depth > 0) {
        support_lckrec_debug(1, record, "support_lckrec_debug_check_leak: Possible locks leak", record->depth, 0, 0);
        ++record->check;
        release_down_to(record, 0);
    }
    free(record);
}

void slr_as_new_process(void) { pthread_key_create(&record_key, slr_thread_destruct); }

void slr_once_init(void) {
    pthread_atfork(nullptr, nullptr, slr_as_new_process);
    pthread_key_create(&record_key, slr_thread_destruct);
    initialised = true;
    read_settings();
}

void support_lckrec_debug(DWORD no_abort, const TSupportLckRec_ *record, const char *message, DWORD first, DWORD second,
                          DWORD third) {
    const TSupportLckRec_ none{};
    const TSupportLckRec_ &counters = record ? *record : none;
    support::syslog_event(SUPPORT_SYSLOG_DEBUG, "", "support_lckrec_debug", 233,
                          "INTERNAL ERROR, %s %u %u %u Prev Reversal=%d Recursion=%d Null=%d DoubleUnlock=%d "
                          "Check=%d Underflow=%d Overflow=%d uDntAbr=%u%s",
                          message, first, second, third, static_cast<int>(counters.reversal),
                          static_cast<int>(counters.recursion), static_cast<int>(counters.null_key),
                          static_cast<int>(counters.double_unlock), static_cast<int>(counters.check),
                          static_cast<int>(counters.underflow), static_cast<int>(counters.overflow), no_abort, "");
    if (no_abort == 0 && settings.abort_thread != 0) abort();
}

DWORD support_lckrec_debug_arg(DWORD no_abort, uint64_t key, uint64_t second, TSupportLckRec_ *record,
                               DWORD needed_depth, DWORD extra_room) {
    if (second == 0 || !record) {
        support_lckrec_debug(no_abort, record, "support_lckrec_debug_arg: Bad locks/arg", 0, needed_depth, extra_room);
        return kBadArgument;
    }
    if (key == 0) {
        if (settings.check_recursion <= 1) no_abort = 1;
        support_lckrec_debug(no_abort, record, "support_lckrec_debug_arg: Null (not initialized) lock", 0, needed_depth,
                             extra_room);
        ++record->null_key;
        return kBadArgument;
    }
    if (record->depth < needed_depth) {
        if (settings.check_recursion <= 1 && record->reversal > 0) no_abort = 1;
        support_lckrec_debug(no_abort, record, "support_lckrec_debug_arg: Underflow locks records", record->depth,
                             needed_depth, extra_room);
        ++record->underflow;
        return kBadArgument;
    }
    if (record->depth >= SUPPORT_LCKREC_ENTRIES - extra_room) {
        support_lckrec_debug(no_abort, record, "support_lckrec_debug_arg: Overflow locks records", record->depth,
                             needed_depth, extra_room);
        ++record->overflow;
        return kBadArgument;
    }
    return 0;
}

void support_lckrec_push_slr_impl(uint64_t key, TSupportLckRecRelease_ release) {
    set_up();
    TSupportLckRec_ *record = thread_record();
    if (disabled()) return;
    if (support_lckrec_debug_arg(0, key, reinterpret_cast<uint64_t>(release), record, 0, 1) != 0) return;

    if (settings.check_recursion != 0 && record->depth > 0) {
        uint32_t count = 0;
        uint32_t deepest = 0;
        for (uint32_t i = record->depth; i-- > 0;) {
            if (record->entries[i].key != key) continue;
            ++count;
            deepest = i;
        }
        if (count > 0) {
            if (record->recursion == 0 || record->last_recursive != key) {
                support_lckrec_debug(settings.check_recursion == 1 ? 1 : 0, record,
                                     "support_lckrec_debug_push: Recursion locks", record->depth, deepest, count);
                record->last_recursive = key;
            }
            ++record->recursion;
        }
    }
    record->entries[record->depth++] = TSupportLckRecEntry_{key, release};
}

void support_lckrec_pop_slr_impl(uint64_t key) {
    if (disabled()) return;
    set_up();
    TSupportLckRec_ *record = thread_record();
    if (support_lckrec_debug_arg(0, key, 1, record, 1, 0) != 0) return;

    for (uint32_t i = record->depth; i-- > 0;) {
        if (record->entries[i].key != key) continue;
        if (i + 1 == record->depth) {
            --record->depth;
        } else {
            support_lckrec_debug(strict_no_abort(), record,
                                 "support_lckrec_debug_pop: Reversal unlock or don't unlocked some locks",
                                 record->depth, i + 1, 0);
            ++record->reversal;
            record->depth = i;
        }
        return;
    }
    support_lckrec_debug(strict_no_abort(), record, "support_lckrec_debug_pop: Reversal or double unlock",
                         record->depth, 0, 0);
    ++record->double_unlock;
}

DWORD support_lckrec_check_slr_impl(DWORD no_abort, DWORD expected_depth) {
    return checkpoint(no_abort, expected_depth, false);
}

DWORD support_lckrec_flush_slr_impl(DWORD no_abort, DWORD expected_depth) {
    if (disabled()) return 0;
    return checkpoint(no_abort, expected_depth, true);
}

DWORD support_lckrec_top_slr_impl(void) {
    set_up();
    TSupportLckRec_ *record = thread_record();
    if (disabled() || !record) return 0;
    return record->depth;
}

}  // extern "C"
