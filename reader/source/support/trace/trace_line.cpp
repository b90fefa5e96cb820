// Composing bounded trace lines: the prefix, the formatted text and hex dumps, keeping errno and the last error.
#include "trace_line.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "support/lasterror.h"

namespace support::trace {

void BoundedText::append(const char *format, ...) {
    va_list args;
    va_start(args, format);
    append_v(format, args);
    va_end(args);
}

void BoundedText::append_v(const char *format, va_list args) {
    if (full()) return;
    const int written = vsnprintf(buffer_ + used_, chars_ - used_ + 1, format, args);
    if (written < 0) {
        buffer_[used_] = '\0';
        return;
    }
    used_ += static_cast<size_t>(written) < chars_ - used_ ? static_cast<size_t>(written) : chars_ - used_;
}

namespace {

// The part of a source-file text after its last "\" or "/", whichever comes later.
const char *file_base_name(const char *file) {
    const char *base = file;
    for (const char *p = file; *p; ++p)
        if (*p == '/' || *p == '\\') base = p + 1;
    return base;
}

}  // namespace

void compose_prefix(const TSupportDbContext_ &context, const LineParts &parts, BoundedText &text) {
    if (context.format & SUPPORT_DB_FMT_MODULE) text.append("<%s>", context.module);
    if ((context.format & SUPPORT_DB_FMT_THREAD) && context.thread_id)
        text.append("0x%lx:", static_cast<unsigned long>(context.thread_id()));
    if ((context.format & SUPPORT_DB_FMT_FUNCTION) && parts.function)
        text.append("%s%c", parts.function, parts.error_mark ? '!' : ' ');
}

void compose_line(const TSupportDbContext_ &context, const LineParts &parts, const char *format, va_list args,
                  char (&buffer)[kLineChars + 1]) {
    BoundedText text(buffer, kLineChars);
    compose_prefix(context, parts, text);
    if ((context.format & SUPPORT_DB_FMT_MESSAGE) && format) text.append_v(format, args);
    if ((context.format & SUPPORT_DB_FMT_LOCATION) && parts.file && parts.line != 0)
        text.append(" (%s:%d)", file_base_name(parts.file), parts.line);
}

void compose_dump_line(const char *prefix, size_t index, const unsigned char *bytes, size_t count,
                       char (&buffer)[kDumpLineChars + 1]) {
    BoundedText text(buffer, kDumpLineChars);
    text.append("%s%02lX0:", prefix, static_cast<unsigned long>(index));
    for (size_t i = 0; i < count; ++i) text.append("%02X ", bytes[i]);
}

ErrorKeeper::ErrorKeeper() : last_error_(support_get_last_error()), errno_(errno) {}

ErrorKeeper::~ErrorKeeper() {
    support_set_last_error(last_error_);
    errno = errno_;
}

}  // namespace support::trace
