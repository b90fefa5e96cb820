// The SDK's logger: levels, categories and the system log.
#include "logging/Logger.h"

#include <atomic>

namespace quillon {
namespace {

// The host may set the level from any thread while others log: an atomic keeps that defined.
std::atomic<std::int64_t> currentLevel{0};

const oslog::Log &logFor(const char *category) {
    // Each caller below keeps its own function-local static, created once on first use.
    return *new oslog::Log(std::string(Logger::subsystem), category);
}

oslog::LogType logTypeOf(Logger::MessageType type) {
    switch (type) {
    case Logger::MessageType::standard:
        return oslog::LogType::defaultType;
    case Logger::MessageType::error:
        return oslog::LogType::error;
    case Logger::MessageType::sensitive:
        return oslog::LogType::info;
    case Logger::MessageType::debug:
        return oslog::LogType::debug;
    }
    return oslog::LogType::defaultType;
}

}  // namespace

LogLevels Logger::level() { return LogLevels(currentLevel.load(std::memory_order_relaxed)); }

void Logger::setLevel(LogLevels level) { currentLevel.store(level.rawValue, std::memory_order_relaxed); }

const oslog::Log &Logger::unmanaged() {
    static const oslog::Log &log = logFor("Unmanaged");
    return log;
}
const oslog::Log &Logger::common() {
    static const oslog::Log &log = logFor("Common");
    return log;
}
const oslog::Log &Logger::storage() {
    static const oslog::Log &log = logFor("Storage");
    return log;
}
const oslog::Log &Logger::security() {
    static const oslog::Log &log = logFor("Security");
    return log;
}
const oslog::Log &Logger::network() {
    static const oslog::Log &log = logFor("Network");
    return log;
}
const oslog::Log &Logger::keychain() {
    static const oslog::Log &log = logFor("Keychain");
    return log;
}
const oslog::Log &Logger::users() {
    static const oslog::Log &log = logFor("Users");
    return log;
}

bool Logger::isEnabled(MessageType type) {
    const LogLevels current = level();
    if (!current.contains(LogLevels::debug)) return false;
    return type != MessageType::sensitive || current.contains(LogLevels::keys);
}

void Logger::print(std::optional<std::string_view> message, const oslog::Log &log, MessageType type) {
    if (message && isEnabled(type)) write(*message, log, type);
}

void Logger::write(std::string_view message, const oslog::Log &log, MessageType type) {
    oslog::write(log, logTypeOf(type), message);
}

}  // namespace quillon
