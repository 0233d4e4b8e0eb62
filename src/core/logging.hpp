// The process-wide logger: targets, levels, the environment filter, the line
// format, the console output and the non-blocking daily log file.
//
// Every source file that logs names its module once:
//     namespace { constexpr std::string_view kLogModule = "pop3_server"; }
// and logs with the macros below. The target of an event is the program's
// root ("Corvane" or "brevin") followed by "::" and the module, or the root
// alone when the module is empty:
//     LOG_INFO("POP3 server listening", log::display("addr", addr));
//     LOG_ERROR(fmt::format("Failed to store mail {}: {}", uid, e));
// The message expression and the fields are evaluated only when the event
// passes the filter.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>

#include "common/error.hpp"

namespace corvane::log {

enum class Level : int { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// One name=value pair of an event.
struct Field {
    std::string name;
    std::string text;  // already in its written form
};

// The quoted, escaped form of a text, as plain text fields are written.
std::string quoted(std::string_view text);

// A plain field: texts are written quoted and escaped, numbers and booleans plainly.
template <class T>
Field field(std::string_view name, const T& value) {
    if constexpr (std::is_same_v<T, bool>) {
        return Field{std::string(name), value ? "true" : "false"};
    } else if constexpr (std::is_arithmetic_v<T>) {
        return Field{std::string(name), fmt::format("{}", value)};
    } else {
        return Field{std::string(name), quoted(std::string_view(value))};
    }
}

// A field marked for display: written as its display text, without quotes.
template <class T>
Field display(std::string_view name, const T& value) {
    return Field{std::string(name), fmt::format("{}", value)};
}

// The root of every target of this process: "Corvane" (default) or "brevin".
void set_program(std::string_view root);

bool enabled(Level level, std::string_view module);
void emit(Level level, std::string_view module, int line, std::string_view message,
          std::initializer_list<Field> fields = {});

// Formats one line as it is written to the file (no colour codes); exposed
// for tests. `micros_since_epoch` is the UTC time of the event.
std::string format_line(std::int64_t micros_since_epoch, Level level, int line,
                        std::string_view message, std::initializer_list<Field> fields);

// The name of the log-filter environment variable.
inline constexpr const char* kFilterVariable = "CORVANE_LOG";

// The module whose events the console run limits to errors (the cookie
// session store of the web console).
inline constexpr std::string_view kWebSessionModule = "web_admin::session";

// Releasing the guard stops the file writer after the queued lines are
// written (waiting about one second at most).
class FlushGuard {
public:
    virtual ~FlushGuard() = default;
};

// The error of init_logging and init_console_logging when a process-wide
// logger is installed already.
inline constexpr std::string_view kLoggerInstalledMessage = "a process-wide logger is already installed";

struct LoggingOptions {
    // Adds the directive that limits the web session component to errors.
    bool limit_web_sessions = true;
};

// Creates logs/<YYYY-MM>/<DD>.log (UTC), starts the file writer and installs
// the process-wide logger writing to standard output and the file.
Result<std::unique_ptr<FlushGuard>> init_logging(LoggingOptions options = {});

// Installs a logger that writes to standard output only (Brevin).
Status init_console_logging();

}  // namespace corvane::log

#define CORVANE_LOG_(level, msg, ...)                                                       \
    do {                                                                                    \
        if (::corvane::log::enabled(level, kLogModule))                                     \
            ::corvane::log::emit(level, kLogModule, __LINE__, (msg) __VA_OPT__(, {__VA_ARGS__})); \
    } while (0)

#define LOG_ERROR(msg, ...) CORVANE_LOG_(::corvane::log::Level::Error, msg __VA_OPT__(, ) __VA_ARGS__)
#define LOG_WARN(msg, ...) CORVANE_LOG_(::corvane::log::Level::Warn, msg __VA_OPT__(, ) __VA_ARGS__)
#define LOG_INFO(msg, ...) CORVANE_LOG_(::corvane::log::Level::Info, msg __VA_OPT__(, ) __VA_ARGS__)
#define LOG_DEBUG(msg, ...) CORVANE_LOG_(::corvane::log::Level::Debug, msg __VA_OPT__(, ) __VA_ARGS__)
#define LOG_TRACE(msg, ...) CORVANE_LOG_(::corvane::log::Level::Trace, msg __VA_OPT__(, ) __VA_ARGS__)
