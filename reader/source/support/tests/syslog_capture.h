// Takes the runtime's system-log lines for the life of the object.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "support/syslog.h"

class SyslogCapture {
public:
    SyslogCapture() {
        previous_ = support_syslog_set_sink(&SyslogCapture::take);
        clear();
    }
    ~SyslogCapture() { support_syslog_set_sink(previous_); }

    static std::vector<std::pair<int, std::string>> lines() {
        std::lock_guard<std::mutex> hold(mutex());
        return store();
    }
    static void clear() {
        std::lock_guard<std::mutex> hold(mutex());
        store().clear();
    }

private:
    static void take(int priority, const char *line) {
        std::lock_guard<std::mutex> hold(mutex());
        store().emplace_back(priority, line);
    }
    static std::mutex &mutex() {
        static std::mutex m;
        return m;
    }
    static std::vector<std::pair<int, std::string>> &store() {
        static std::vector<std::pair<int, std::string>> s;
        return s;
    }
    TSupportSyslogSink previous_;
};
