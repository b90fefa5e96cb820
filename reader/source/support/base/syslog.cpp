// Writing to the system log, through a sink that tests can replace.
#include "support/syslog.h"

#include <pthread.h>
#include <sys/time.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <ctime>

namespace {

void system_log_sink(int priority, const char *line) { syslog(priority, "%s", line); }

std::atomic<TSupportSyslogSink> current_sink{system_log_sink};

}  // namespace

extern "C" {

TSupportSyslogSink support_syslog_set_sink(TSupportSyslogSink sink) {
    return current_sink.exchange(sink ? sink : system_log_sink);
}

void support_syslog_write(int priority, const char *line) { current_sink.load()(priority, line); }
}

namespace support {

void syslog_event(int priority, const char *ident, const char *func, int line, const char *format, ...) {
    const int saved_errno = errno;
    struct timeval now {};
    gettimeofday(&now, nullptr);
    struct tm local {};
    char clock[32] = "";
    if (localtime_r(&now.tv_sec, &local)) strftime(clock, sizeof clock, "%T", &local);

    char text[2048];
    int used = snprintf(text, sizeof text, "%s%s%s.%06ld %s:%d p:%d t:0x%p ", ident, *ident ? " " : "", clock,
                        static_cast<long>(now.tv_usec), func, line, static_cast<int>(getpid()),
                        reinterpret_cast<void *>(pthread_self()));
    if (used >= 0 && static_cast<size_t>(used) < sizeof text) {
        va_list args;
        va_start(args, format);
        vsnprintf(text + used, sizeof text - used, format, args);
        va_end(args);
    }
    support_syslog_write(priority, text);
    errno = saved_errno;
}

}  // namespace support
