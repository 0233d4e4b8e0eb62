// Provisional logger: standard output only, level "info" unless CORVANE_LOG
// names a single level. The full filter, colours and the file writer replace it.
#include "logging.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>

namespace corvane::log {
namespace {

// Only the level set by init_logging is read by enabled; the program name set through set_program
// appears in no line.
std::string g_program = "Corvane";
// Levels compare by their number, and a smaller number is more severe: enabled passes a level at
// or below this one, so Info lets Error, Warn and Info through.
Level g_level = Level::Info;

}  // namespace

std::string quoted(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
                    out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(static_cast<unsigned char>(c)));
                else
                    out += c;
        }
    }
    out += '"';
    return out;
}

void set_program(std::string_view root) { g_program = std::string(root); }

// The target argument plays no part in the decision.
bool enabled(Level level, std::string_view) { return level <= g_level; }

std::string format_line(std::int64_t micros, Level level, int line, std::string_view message,
                        std::initializer_list<Field> fields) {
    std::time_t secs = static_cast<std::time_t>(micros / 1000000);
    std::int64_t frac = micros % 1000000;
    // Division truncates toward zero, so a negative time is floored by hand: micros -1 gives secs
    // 0 and frac -1, then frac 999999 and secs -1, one microsecond before the epoch.
    if (frac < 0) {
        frac += 1000000;
        --secs;
    }
    std::tm tm{};
    gmtime_r(&secs, &tm);
    // Indexed by the level's number; the padding to five characters keeps the columns aligned.
    static constexpr const char* names[] = {"", "ERROR", " WARN", " INFO", "DEBUG", "TRACE"};
    std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z {} {}: {}", tm.tm_year + 1900,
                                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac,
                                  names[static_cast<int>(level)], line, message);
    // Each field's text is appended as it is; any quoting must already be in it, e.g. from
    // quoted().
    for (const auto& f : fields) {
        out += ' ';
        out += f.name;
        out += '=';
        out += f.text;
    }
    out += '\n';
    return out;
}

void emit(Level level, std::string_view, int line, std::string_view message, std::initializer_list<Field> fields) {
    auto now = std::chrono::duration_cast<std::chrono::microseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
    std::string text = format_line(now, level, line, message, fields);
    // One write followed by a flush puts each whole line out at once.
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

Result<std::unique_ptr<FlushGuard>> init_logging(LoggingOptions) {
    // Only the exact value "debug" changes the level; any other value leaves Info.
    if (const char* v = std::getenv(kFilterVariable); v && std::string_view(v) == "debug") g_level = Level::Debug;
    return std::make_unique<FlushGuard>();
}

Status init_console_logging() { return {}; }

}  // namespace corvane::log
