// The unified system log stand-in: logs by subsystem and category, written through a replaceable sink.
#include "oslog/oslog.h"

#include <syslog.h>

namespace oslog {
namespace {

struct SinkSlot {
    std::mutex mutex;
    Sink sink;
};

SinkSlot &slot() {
    static SinkSlot instance;
    return instance;
}

int priorityOf(LogType type) {
    switch (type) {
    case LogType::defaultType:
        return LOG_NOTICE;
    case LogType::info:
        return LOG_INFO;
    case LogType::debug:
        return LOG_DEBUG;
    case LogType::error:
        return LOG_ERR;
    case LogType::fault:
        return LOG_CRIT;
    }
    return LOG_NOTICE;
}

}  // namespace

void write(const Log &log, LogType type, std::string_view message) {
    Record record{log.subsystem(), log.category(), type, std::string(message)};
    SinkSlot &s = slot();
    // Lines are delivered one at a time so that a sink sees whole lines in order.
    std::lock_guard lock(s.mutex);
    if (s.sink)
        s.sink(record);
    else
        syslogSink(record);
}

Sink setSink(Sink sink) {
    SinkSlot &s = slot();
    std::lock_guard lock(s.mutex);
    std::swap(s.sink, sink);
    return sink;
}

void syslogSink(const Record &record) {
    ::syslog(priorityOf(record.type), "[%s:%s] %s", record.subsystem.c_str(), record.category.c_str(),
             record.message.c_str());
}

Capture::Capture() {
    previous_ = setSink([this](const Record &record) {
        std::lock_guard lock(mutex_);
        records_.push_back(record);
    });
}

Capture::~Capture() { setSink(std::move(previous_)); }

std::vector<Record> Capture::records() const {
    std::lock_guard lock(mutex_);
    return records_;
}

void Capture::clear() {
    std::lock_guard lock(mutex_);
    records_.clear();
}

}  // namespace oslog
