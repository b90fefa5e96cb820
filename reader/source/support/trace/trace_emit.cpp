// Emission: support_print to the sinks that the level mask enables, and the direct emitters of each sink.
#include <cstdarg>

#include "support/trace.h"
#include "trace_line.h"

namespace support::trace {

namespace {

struct SinkEmitters {
    TSupportDbExtEmitter_ extended;
    TSupportDbEmitter_ simple;
};

void hand(const TSupportDbContext_ &context, SinkEmitters sink, DWORD level, const char *text, const void *data,
          DWORD length) {
    if (sink.extended)
        sink.extended(context.user_data, context.module, level, text, data, length);
    else if (sink.simple)
        sink.simple(context.user_data, text);
}

bool dumps_wanted(const TSupportDbContext_ &context, const void *data, DWORD length) {
    return data && length != 0 && (context.format & SUPPORT_DB_FMT_HEX);
}

// The e, d, c and fifth sinks: the line when there is a message, then the dump lines.
void to_dumping_sink(const TSupportDbContext_ &context, SinkEmitters sink, DWORD level, const LineParts &parts,
                     const char *format, const char *line, const void *data, DWORD length) {
    if (format) hand(context, sink, level, line, data, length);
    if (!dumps_wanted(context, data, length)) return;
    for_each_dump_line(context, parts, data, length,
                       [&](const char *dump) { hand(context, sink, level, dump, nullptr, 0); });
}

enum class Direct { d, e, c, el };

TSupportDbEmitter_ direct_emitter(const TSupportDbContext_ &context, Direct sink) {
    switch (sink) {
    case Direct::d:
        return context.d_emitter;
    case Direct::e:
        return context.e_emitter;
    case Direct::c:
        return context.c_emitter;
    case Direct::el:
        return context.el_emitter;
    }
    return nullptr;
}

// The el family hands its emitter the module name where the others hand the user data.
void *direct_argument(const TSupportDbContext_ &context, Direct sink) {
    return sink == Direct::el ? const_cast<char *>(context.module) : context.user_data;
}

LineParts direct_parts(Direct sink, const char *file, int line, const char *function) {
    return LineParts{sink == Direct::e, function, file, line};
}

void direct_print(TSupportDbContext_ *context, Direct sink, const char *format, const char *file, int line,
                  const char *function, va_list args) {
    if (!context) return;
    const TSupportDbEmitter_ emitter = direct_emitter(*context, sink);
    if (!emitter) return;
    ErrorKeeper keep;
    char text[kLineChars + 1];
    compose_line(*context, direct_parts(sink, file, line, function), format, args, text);
    emitter(direct_argument(*context, sink), text);
}

void compose_title_line(const TSupportDbContext_ &context, const LineParts &parts, char (&text)[kLineChars + 1],
                        const char *format, ...) {
    va_list args;
    va_start(args, format);
    compose_line(context, parts, format, args, text);
    va_end(args);
}

void direct_hex(TSupportDbContext_ *context, Direct sink, const char *file, int line, const char *function,
                const char *title, const void *data, DWORD count) {
    if (!context) return;
    ErrorKeeper keep;
    const bool dumps = (context->format & SUPPORT_DB_FMT_HEX) != 0;
    if (sink == Direct::el) {
        if (!dumps) return;
        if (context->el_hex_emitter) {
            context->el_hex_emitter(context->module, title, count, data);
            return;
        }
    }
    const TSupportDbEmitter_ emitter = direct_emitter(*context, sink);
    if (!emitter) return;
    void *argument = direct_argument(*context, sink);
    const LineParts parts = direct_parts(sink, file, line, function);
    char text[kLineChars + 1];
    // The title is text, never a format.
    compose_title_line(*context, parts, text, "%s", title ? title : " hex:");
    emitter(argument, text);
    if (!dumps_wanted(*context, data, count)) return;
    for_each_dump_line(*context, parts, data, count, [&](const char *dump) { emitter(argument, dump); });
}

}  // namespace

}  // namespace support::trace

using namespace support::trace;

extern "C" {

void support_print(TSupportDbContext_ *context, DWORD level, const char *format, const void *data, DWORD length,
                   const char *file, int line, const char *function, va_list args) {
    if (!context) return;
    ErrorKeeper keep;
    const TSupportDbContext_ &c = *context;
    const LineParts parts{level == DB_ERROR, function, file, line};
    char text[kLineChars + 1];
    compose_line(c, parts, format, args, text);

    const uint32_t mask = c.level;
    if (mask & (level << 6))
        to_dumping_sink(c, {c.e_ext_emitter, c.e_emitter}, level, parts, format, text, data, length);
    if (mask & level) to_dumping_sink(c, {c.d_ext_emitter, c.d_emitter}, level, parts, format, text, data, length);
    if (mask & (level << 12))
        to_dumping_sink(c, {c.c_ext_emitter, c.c_emitter}, level, parts, format, text, data, length);
    if (mask & (level << 24)) hand(c, {c.el_ext_emitter, c.el_emitter}, level, text, data, length);
    if (mask & (level << 18))
        to_dumping_sink(c, {c.fifth_ext_emitter, nullptr}, level, parts, format, text, data, length);
}

#define SUPPORT_DB_DIRECT_FAMILY(sink)                                                                             \
    void support_##sink##print_print(TSupportDbContext_ *context, const char *format, const char *file, int line,  \
                                     const char *function, va_list args) {                                         \
        direct_print(context, Direct::sink, format, file, line, function, args);                                   \
    }                                                                                                              \
    void support_##sink##print_print_(TSupportDbContext_ *context, const char *format, const char *file, int line, \
                                      const char *function, ...) {                                                 \
        va_list args;                                                                                              \
        va_start(args, function);                                                                                  \
        direct_print(context, Direct::sink, format, file, line, function, args);                                   \
        va_end(args);                                                                                              \
    }                                                                                                              \
    void support_##sink##print_hex(TSupportDbContext_ *context, const char *file, int line, const char *function,  \
                                   const char *title, const void *data, DWORD count) {                             \
        direct_hex(context, Direct::sink, file, line, function, title, data, count);                               \
    }
SUPPORT_DB_DIRECT_FAMILY(d)
SUPPORT_DB_DIRECT_FAMILY(e)
SUPPORT_DB_DIRECT_FAMILY(c)
SUPPORT_DB_DIRECT_FAMILY(el)
#undef SUPPORT_DB_DIRECT_FAMILY

}  // extern "C"
