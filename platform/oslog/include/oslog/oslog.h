// A small stand-in for the platform's unified system log: log objects named by a subsystem and
// a category, typed messages, and one process-wide sink. Every line keeps its subsystem and
// category. The default sink is syslog; a Capture replaces it for as long as it lives.
#pragma once

#include <winapi/export.h>

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace oslog {

// The kinds of the unified log, in increasing severity.
enum class LogType { defaultType, info, debug, error, fault };

// A log object: where its lines go and how they are filed.
class ZT_EXPORT Log {
public:
    Log(std::string subsystem, std::string category)
        : subsystem_(std::move(subsystem)), category_(std::move(category)) {}
    const std::string &subsystem() const { return subsystem_; }
    const std::string &category() const { return category_; }

private:
    std::string subsystem_;
    std::string category_;
};

struct Record {
    std::string subsystem;
    std::string category;
    LogType type;
    std::string message;

    bool operator==(const Record &) const = default;
};

using Sink = std::function<void(const Record &)>;

// Writes one message; the text is taken as it is, never as a format.
ZT_EXPORT void write(const Log &log, LogType type, std::string_view message);

// Installs a sink for every later line and returns the one it replaces; an empty sink restores
// the default.
ZT_EXPORT Sink setSink(Sink sink);

// The default sink: one syslog line "[subsystem:category] message" with the type's priority.
ZT_EXPORT void syslogSink(const Record &record);

// Collects every line written while it lives (tests read them back).
class ZT_EXPORT Capture {
public:
    Capture();
    ~Capture();
    Capture(const Capture &) = delete;
    Capture &operator=(const Capture &) = delete;

    std::vector<Record> records() const;
    void clear();

private:
    mutable std::mutex mutex_;
    std::vector<Record> records_;
    Sink previous_;
};

}  // namespace oslog
