// The system-log sink of the support runtime.
//
// Every line that the runtime writes to the system log goes through one replaceable function, so that a
// host without a log daemon, or a test, can take the lines instead. Priorities are syslog priorities
// (facility and severity together): the runtime writes facility 4 (LOG_AUTH) with severity 3 for errors
// and 7 for retries and failed steps.
#pragma once

#include <winapi/export.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SUPPORT_SYSLOG_ERROR 35 /* LOG_AUTH | LOG_ERR */
#define SUPPORT_SYSLOG_INFO 38 /* LOG_AUTH | LOG_INFO */
#define SUPPORT_SYSLOG_DEBUG 39 /* LOG_AUTH | LOG_DEBUG */

typedef void (*TSupportSyslogSink)(int priority, const char *line);

/* Installs a sink (null puts back the default, which is syslog(3)); returns the sink that was in place. */
ZT_EXPORT TSupportSyslogSink support_syslog_set_sink(TSupportSyslogSink sink);

/* Hands one complete line to the current sink. */
ZT_EXPORT void support_syslog_write(int priority, const char *line);

#ifdef __cplusplus
}

namespace support {

// Writes "<ident><blank>HH:MM:SS.uuuuuu <func>:<line> p:<pid> t:0x<thread> <message>" to the sink: the
// event-line layout that the runtime's file, identity and lock steps share. An empty ident gives the
// line without ident and blank.
void syslog_event(int priority, const char *ident, const char *func, int line, const char *format, ...)
    __attribute__((format(printf, 5, 6)));

}  // namespace support
#endif
