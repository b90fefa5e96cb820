// Composition of trace lines into bounded buffers: pieces that do not fit are cut, never written past.
#pragma once

#include <cstdarg>
#include <cstddef>

#include "support/trace.h"

namespace support::trace {

// A message line holds at most this many characters (its buffer one more).
constexpr size_t kLineChars = 256;
constexpr size_t kDumpBytesPerLine = 16;
// A dump line: a full prefix, the index ("%02X0:" of a 32-bit index) and 16 byte pairs of 3 characters.
constexpr size_t kDumpLineChars = kLineChars + 10 + 3 * kDumpBytesPerLine;

// A text that grows by printf-style pieces, each cut to the room left.
class BoundedText {
public:
    BoundedText(char *buffer, size_t chars) : buffer_(buffer), chars_(chars) { buffer_[0] = '\0'; }
    void append(const char *format, ...) __attribute__((format(printf, 2, 3)));
    void append_v(const char *format, va_list args);
    bool full() const { return used_ >= chars_; }
    size_t size() const { return used_; }
    const char *c_str() const { return buffer_; }

private:
    char *buffer_;
    size_t chars_;
    size_t used_ = 0;
};

struct LineParts {
    bool error_mark;  // "!" after the function name
    const char *function;  // may be null
    const char *file;  // may be null: no location suffix
    int line;
};

// The prefix that both message lines and dump lines start with.
void compose_prefix(const TSupportDbContext_ &context, const LineParts &parts, BoundedText &text);

// A message line: prefix, the formatted message and the location suffix, as the format flags ask.
void compose_line(const TSupportDbContext_ &context, const LineParts &parts, const char *format, va_list args,
                  char (&buffer)[kLineChars + 1]);

// The prefix, "%02X0:" with the line's index, then each byte as two hexadecimal digits and a blank.
void compose_dump_line(const char *prefix, size_t index, const unsigned char *bytes, size_t count,
                       char (&buffer)[kDumpLineChars + 1]);

// Calls emit(line) once per 16 bytes of data.
template <typename Emit>
void for_each_dump_line(const TSupportDbContext_ &context, const LineParts &parts, const void *data, size_t length,
                        Emit &&emit) {
    if (!data || length == 0) return;
    char prefix_buffer[kLineChars + 1];
    BoundedText prefix(prefix_buffer, kLineChars);
    compose_prefix(context, parts, prefix);
    const auto *bytes = static_cast<const unsigned char *>(data);
    char line[kDumpLineChars + 1];
    for (size_t offset = 0, index = 0; offset < length; offset += kDumpBytesPerLine, ++index) {
        const size_t count = length - offset < kDumpBytesPerLine ? length - offset : kDumpBytesPerLine;
        compose_dump_line(prefix.c_str(), index, bytes + offset, count, line);
        emit(static_cast<const char *>(line));
    }
}

// Keeps the thread's last error and errno across a tracing call.
class ErrorKeeper {
public:
    ErrorKeeper();
    ~ErrorKeeper();
    ErrorKeeper(const ErrorKeeper &) = delete;
    ErrorKeeper &operator=(const ErrorKeeper &) = delete;

private:
    DWORD last_error_;
    int errno_;
};

}  // namespace support::trace
