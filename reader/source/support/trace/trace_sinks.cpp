// Where trace lines go: the system log at the severity of their level.
#include "trace_sinks.h"

#include <pthread.h>

#include <cstdio>

#include "support/syslog.h"

namespace support::trace {

namespace {

// Trace lines keep the system log's default facility; only the severity is chosen.
constexpr int kSeverityError = 3;
constexpr int kSeverityInfo = 6;

template <int Severity>
void simple_to_syslog(void *, const char *text) {
    support_syslog_write(Severity, text);
}

void simple_to_stdout(void *, const char *text) { puts(text); }

// Only the title reaches the log: the bytes are the caller's and may be anything.
void hex_title_to_syslog(const char *, const char *title, DWORD, const void *) {
    support_syslog_write(kSeverityError, title ? title : " hex:");
}

template <int Severity>
void extended_to_syslog(void *, const char *, DWORD, const char *text, const void *, DWORD) {
    support_syslog_write(Severity, text);
}

void extended_to_stdout(void *, const char *, DWORD, const char *text, const void *, DWORD) { puts(text); }

}  // namespace

const SimpleEmitterSet &default_simple_emitters() {
    static const SimpleEmitterSet set{simple_to_syslog<kSeverityInfo>, simple_to_syslog<kSeverityError>,
                                      simple_to_stdout, simple_to_syslog<kSeverityError>, hex_title_to_syslog};
    return set;
}

const ExtendedEmitterSet &default_extended_emitters() {
    static const ExtendedEmitterSet set{extended_to_syslog<kSeverityInfo>, extended_to_syslog<kSeverityError>,
                                        extended_to_stdout, extended_to_syslog<kSeverityError>, nullptr};
    return set;
}

}  // namespace support::trace

extern "C" uint64_t get_thread_id(void) { return static_cast<uint64_t>(pthread_self()); }
