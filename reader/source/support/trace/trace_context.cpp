// Trace contexts: creation, the one-time read of their configuration, and the level and user test.
#include <sched.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <winapi/errors.h>

#include "support/registry.h"
#include "support/trace.h"
#include "support/users.h"
#include "trace_line.h"
#include "trace_sinks.h"

static_assert(sizeof(TSupportDbContext_) == SUPPORT_DB_CONTEXT_SIZE, "the context's layout is part of its interface");

namespace support::trace {

namespace {

constexpr uint32_t kUnconfiguredLevel = 0x1F;
constexpr uint32_t kUnconfiguredFormat = 0x1FF;
constexpr int32_t kConfigured = 1;
constexpr int32_t kReading = -1;  // one thread reads the configuration; the others wait for it

// A path that does not fit is left empty, so that its value falls back to the default rather than
// being read from a cut (and so different) path.
template <size_t N>
void build_path(char (&path)[N], const char *module, const char *suffix) {
    const int written = snprintf(path, N, "\\config\\debug\\%s%s", module, suffix);
    if (written < 0 || static_cast<size_t>(written) >= N) path[0] = '\0';
}

DWORD fill_common(TSupportDbContext_ *context, uint64_t *size, const char *module, uint32_t default_level,
                  uint32_t default_format) {
    if (!size) return ERROR_INVALID_PARAMETER;
    if (!context) {
        *size = SUPPORT_DB_CONTEXT_SIZE;
        return ERROR_SUCCESS;
    }
    if (*size < SUPPORT_DB_CONTEXT_SIZE) {
        *size = SUPPORT_DB_CONTEXT_SIZE;
        return ERROR_INVALID_PARAMETER;
    }
    if (!module) return ERROR_INVALID_PARAMETER;
    memset(context, 0, sizeof *context);
    context->level = kUnconfiguredLevel;
    context->format = kUnconfiguredFormat;
    context->default_level = default_level;
    context->default_format = default_format;
    context->module = module;
    build_path(context->level_path, module, "");
    build_path(context->format_path, module, "_fmt");
    build_path(context->users_path, module, "_users");
    context->size = SUPPORT_DB_CONTEXT_SIZE;
    return ERROR_SUCCESS;
}

bool is_digit(char ch) { return ch >= '0' && ch <= '9'; }

// "100-200,300": ranges separated by ",", bounds by "-" or ":", a lone number being a range of one.
// The parse stops at the first fault and keeps what it stored before it.
void parse_user_ranges(const char *text, TSupportDbContext_ &context) {
    context.user_range_count = 0;
    uint64_t number = 0;
    bool have_digits = false, have_low = false;
    uint32_t low = 0;
    for (const char *p = text; context.user_range_count < SUPPORT_DB_MAX_USER_RANGES; ++p) {
        const char ch = *p;
        if (is_digit(ch)) {
            number = number * 10 + static_cast<uint64_t>(ch - '0');
            if (number > UINT32_MAX) return;  // no user id is that large: the text is malformed
            have_digits = true;
            continue;
        }
        if (!have_digits) return;
        if (ch == ':' || ch == '-') {
            if (have_low) return;
            low = static_cast<uint32_t>(number);
            have_low = true;
        } else if (ch == ',' || ch == '\0') {
            const auto high = static_cast<uint32_t>(number);
            context.user_ranges[context.user_range_count++] = {have_low ? low : high, high};
            have_low = false;
        } else {
            return;
        }
        if (ch == '\0') return;
        number = 0;
        have_digits = false;
    }
}

uint32_t configured_number(const char *path, uint32_t fallback) {
    long value = 0;
    if (!path[0] || support_registry_get_long(path, &value) != ERROR_SUCCESS) return fallback;
    return static_cast<uint32_t>(value);
}

void read_configuration(TSupportDbContext_ &context) {
    ErrorKeeper keep;
    context.level = configured_number(context.level_path, context.default_level);
    context.format = configured_number(context.format_path, context.default_format);
    char users[256] = {};
    DWORD length = sizeof users - 1;
    if (context.users_path[0] && support_registry_get_string(context.users_path, &length, users) == ERROR_SUCCESS) {
        users[sizeof users - 1] = '\0';
        parse_user_ranges(users, context);
    }
}

// The context this thread is configuring, so that a trace line made by the store while it reads does
// not wait for itself.
thread_local const TSupportDbContext_ *being_configured = nullptr;

// False only for a call made on behalf of the context's own configuration read.
bool ensure_configured(TSupportDbContext_ &context) {
    std::atomic_ref<int32_t> state(context.configured);
    if (state.load(std::memory_order_acquire) == kConfigured) return true;
    int32_t expected = 0;
    if (state.compare_exchange_strong(expected, kReading, std::memory_order_acq_rel)) {
        const TSupportDbContext_ *outer = being_configured;
        being_configured = &context;
        read_configuration(context);
        being_configured = outer;
        state.store(kConfigured, std::memory_order_release);
        return true;
    }
    if (being_configured == &context) return false;
    while (state.load(std::memory_order_acquire) != kConfigured) sched_yield();
    return true;
}

bool user_is_excluded(const TSupportDbContext_ &context) {
    ErrorKeeper keep;
    uint32_t uid = 0;
    if (support_user_id_ex(nullptr, nullptr, &uid, nullptr) != ERROR_SUCCESS) return false;
    for (uint32_t i = 0; i < context.user_range_count; ++i)
        if (context.user_ranges[i].low <= uid && uid <= context.user_ranges[i].high) return true;
    return false;
}

}  // namespace

}  // namespace support::trace

using namespace support::trace;

extern "C" {

DWORD support_print_init_ex(TSupportDbContext_ *context, uint64_t *size, void *, const char *module,
                            uint32_t default_level, uint32_t default_format, TSupportDbEmitter_ d, TSupportDbEmitter_ e,
                            TSupportDbEmitter_ c, TSupportDbEmitter_ el, uint64_t reserved1, uint64_t reserved2,
                            uint64_t reserved3, TSupportDbHexEmitter_ el_hex, TSupportDbThreadId_ thread_id,
                            void *user_data) {
    const DWORD result = fill_common(context, size, module, default_level, default_format);
    if (result != ERROR_SUCCESS || !context) return result;
    context->d_emitter = d;
    context->e_emitter = e;
    context->c_emitter = c;
    context->el_emitter = el;
    context->reserved[0] = reserved1;
    context->reserved[1] = reserved2;
    context->reserved[2] = reserved3;
    context->el_hex_emitter = el_hex;
    context->thread_id = thread_id;
    context->user_data = user_data;
    return ERROR_SUCCESS;
}

DWORD support_print_init_ex2(TSupportDbContext_ *context, uint64_t *size, void *, const char *module,
                             uint32_t default_level, uint32_t default_format, TSupportDbExtEmitter_ d,
                             TSupportDbExtEmitter_ e, TSupportDbExtEmitter_ c, TSupportDbExtEmitter_ el,
                             TSupportDbExtEmitter_ fifth, TSupportDbThreadId_ thread_id, void *user_data) {
    const DWORD result = fill_common(context, size, module, default_level, default_format);
    if (result != ERROR_SUCCESS || !context) return result;
    context->d_ext_emitter = d;
    context->e_ext_emitter = e;
    context->c_ext_emitter = c;
    context->el_ext_emitter = el;
    context->fifth_ext_emitter = fifth;
    context->thread_id = thread_id;
    context->user_data = user_data;
    return ERROR_SUCCESS;
}

TSupportDbContext_ *support_print_init(void *reserved, const char *module, uint32_t default_level,
                                       uint32_t default_format) {
    auto *context = static_cast<TSupportDbContext_ *>(malloc(sizeof(TSupportDbContext_)));
    if (!context) return nullptr;
    uint64_t size = sizeof *context;
    const SimpleEmitterSet &emitters = default_simple_emitters();
    if (support_print_init_ex(context, &size, reserved, module, default_level, default_format, emitters.d, emitters.e,
                              emitters.c, emitters.el, 0, 0, 0, emitters.el_hex, get_thread_id,
                              nullptr) != ERROR_SUCCESS) {
        free(context);
        return nullptr;
    }
    return context;
}

TSupportDbContext_ *support_print_init2(void *reserved, const char *module, uint32_t default_level,
                                        uint32_t default_format) {
    auto *context = static_cast<TSupportDbContext_ *>(malloc(sizeof(TSupportDbContext_)));
    if (!context) return nullptr;
    uint64_t size = sizeof *context;
    const ExtendedEmitterSet &emitters = default_extended_emitters();
    if (support_print_init_ex2(context, &size, reserved, module, default_level, default_format, emitters.d, emitters.e,
                               emitters.c, emitters.el, emitters.fifth, get_thread_id, nullptr) != ERROR_SUCCESS) {
        free(context);
        return nullptr;
    }
    return context;
}

DWORD support_print_done(TSupportDbContext_ *context) {
    free(context);
    return ERROR_SUCCESS;
}

DWORD support_print_done_ex(TSupportDbContext_ *) { return ERROR_SUCCESS; }

BOOL support_print_is(TSupportDbContext_ *context, DWORD level_mask) {
    if (!context || !ensure_configured(*context)) return 0;
    if (!(context->level & level_mask)) return 0;
    if (context->user_range_count == 0) return 1;
    return user_is_excluded(*context) ? 0 : 1;
}

}  // extern "C"

DbTraceInitializer::DbTraceInitializer(const char *module, TSupportDbContext_ *&context) : context_(&context) {
    support_print_done(context);
    context = nullptr;
    context = support_print_init2(nullptr, module, 0, 0x1FF);
}

DbTraceInitializer::DbTraceInitializer(const char *module, TSupportDbContext_ *&context, SimpleEmitters)
    : context_(&context) {
    support_print_done(context);
    context = nullptr;
    context = support_print_init(nullptr, module, 0, 0x7F);
}

DbTraceInitializer::~DbTraceInitializer() {
    support_print_done(*context_);
    *context_ = nullptr;
}
