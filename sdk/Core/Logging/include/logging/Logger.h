// The SDK's diagnostic output: one subsystem, seven categories, one process-wide level.
// Nothing is written until a level is set. A message is built only when its level is enabled,
// so the callers pass a function that builds it rather than a finished text.
#pragma once

#include <oslog/oslog.h>
#include <quillon/LogLevels.h>
#include <winapi/export.h>

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace quillon {

// Exported for the SDK's screen library, which logs through the same level and categories.
class ZT_EXPORT Logger {
public:
    // debug goes to the system log's debug type; standard, error and debug need the `debug` level.
    enum class MessageType { standard, error, sensitive, debug };

    // The subsystem of every log object: the SDK's reverse-domain identifier.
    static constexpr std::string_view subsystem = "org.quillon.sdk";

    static LogLevels level();
    // Written only by the entry class's setLogLevel.
    static void setLevel(LogLevels level);

    static const oslog::Log &unmanaged();
    static const oslog::Log &common();
    static const oslog::Log &storage();
    static const oslog::Log &security();
    static const oslog::Log &network();
    static const oslog::Log &keychain();
    static const oslog::Log &users();

    // standard, error and debug need `debug`; sensitive needs `debug` together with `keys`.
    static bool isEnabled(MessageType type);

    // Writes `message` if its type is enabled; an absent message writes nothing.
    static void print(std::optional<std::string_view> message, const oslog::Log &log, MessageType type);

    // The same, building the message only when it will be written: `build` returns the text.
    template <class Build>
    requires std::is_invocable_v<Build>
    static void print(Build &&build, const oslog::Log &log, MessageType type) {
        if (isEnabled(type)) write(std::string_view(std::forward<Build>(build)()), log, type);
    }

    // The ordinary logging sites: `message` is a text or a function that builds one.
    template <class Message>
    static void standard(const oslog::Log &log, Message &&message) {
        print(std::forward<Message>(message), log, MessageType::standard);
    }
    template <class Message>
    static void error(const oslog::Log &log, Message &&message) {
        print(std::forward<Message>(message), log, MessageType::error);
    }
    // Lines that carry secrets: written only with debug and keys both set.
    template <class Message>
    static void sensitive(const oslog::Log &log, Message &&message) {
        print(std::forward<Message>(message), log, MessageType::sensitive);
    }

private:
    static void write(std::string_view message, const oslog::Log &log, MessageType type);
};

}  // namespace quillon
