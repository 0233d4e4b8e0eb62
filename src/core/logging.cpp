/*
 * Formats each event as one text line and writes it to standard output and, when a log file was
 * opened, to the file writer's queue. init_logging or init_console_logging builds a Logger from
 * the program root, the environment filter and the colour choice, then publishes it once through
 * an atomic pointer. enabled and emit read that pointer on every event and do nothing until it is
 * set. A line is the UTC time, the padded level, the source line, the escaped message and the
 * name=value fields, with colour codes only on the console copy.
 */
#include "core/logging.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "common/files.hpp"
#include "core/log_filter.hpp"
#include "core/log_writer.hpp"

namespace corvane::log {
namespace {

// The installed logger. It is created once and never freed: events may be
// logged from any thread until the process ends.
struct Logger {
    // Copied from g_program when the logger is built, so set_program called afterwards does not
    // change this logger's targets.
    std::string root;
    Filter filter;
    bool console_colours = false;
    std::shared_ptr<LineQueue> file;  // null when there is no log file
};

// Set at most once, by install; the acquire loads in enabled and emit pair with its acq_rel
// exchange, so they see a fully built Logger.
std::atomic<const Logger*> g_logger{nullptr};
// Read only when a logger is built, so set_program must run before init_logging or
// init_console_logging.
std::string g_program = "Corvane";

// Indexed by the Level value, Off through Trace, so both tables must keep the enum's order; every
// level text is five characters wide so that the columns line up.
constexpr std::string_view kLevelText[] = {"  OFF", "ERROR", " WARN", " INFO", "DEBUG", "TRACE"};
constexpr std::string_view kLevelColour[] = {"", "\x1b[31m", "\x1b[33m", "\x1b[32m", "\x1b[34m", "\x1b[35m"};
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kItalic = "\x1b[3m";
constexpr std::string_view kReset = "\x1b[0m";

// Days since 1970-01-01 to the proleptic Gregorian date.
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
    // Counting years from March puts any leap day at the end of a year, and 146097 is the number
    // of days in 400 Gregorian years. For z=0: era 4, doe 135080, yoe 369, doy 306, mp 10, d 1, m
    // 1, and y becomes 1970 because m <= 2.
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    if (m <= 2) ++y;
}

void append_time(std::string& out, std::int64_t micros) {
    std::int64_t secs = micros / 1'000'000;
    std::int64_t frac = micros % 1'000'000;
    // Floor division for times before the epoch: micros=-1 gives secs -1 and frac 999999, then
    // days -1 and in_day 86399, which is 23:59:59.999999 on the day before the epoch.
    if (frac < 0) {
        frac += 1'000'000;
        --secs;
    }
    std::int64_t days = secs / 86'400;
    std::int64_t in_day = secs % 86'400;
    if (in_day < 0) {
        in_day += 86'400;
        --days;
    }
    std::int64_t year;
    unsigned month, day;
    civil_from_days(days, year, month, day);
    auto it = std::back_inserter(out);
    if (year > 9999) out += '+';
    fmt::format_to(it, "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", year, month, day, in_day / 3600,
                   in_day / 60 % 60, in_day % 60, frac);
}

// Appends `text` with its control characters written out (CR, LF and the
// other C0 controls except tab as \r, \n, \xNN), so that one event is one
// line whatever a mail or a peer put into it.
void append_escaped(std::string& out, std::string_view text) {
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // Bytes from 0x20 up, including DEL and every byte of a UTF-8 sequence, pass through
        // unchanged; a 0x01 byte becomes the four characters \x01.
        if (byte >= 0x20 || c == '\t') {
            out += c;
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\n') {
            out += "\\n";
        } else {
            fmt::format_to(std::back_inserter(out), "\\x{:02x}", byte);
        }
    }
}

void append_line(std::string& out, std::int64_t micros, Level level, int line, std::string_view message,
                 std::initializer_list<Field> fields, bool colours) {
    // The plain form is "<time> ERROR 42: message name=value"; the coloured form has the same text
    // with escape codes around the time, the level, the line number, the field names and each '='.
    const auto lv = static_cast<std::size_t>(level);
    if (colours) out += kDim;
    append_time(out, micros);
    if (colours) {
        out += kReset;
        out += ' ';
        out += kLevelColour[lv];
        out += kLevelText[lv];
        out += kReset;
        out += ' ';
        out += kDim;
        fmt::format_to(std::back_inserter(out), "{}:", line);
        out += kReset;
    } else {
        out += ' ';
        out += kLevelText[lv];
        fmt::format_to(std::back_inserter(out), " {}:", line);
    }
    out += ' ';
    append_escaped(out, message);
    for (const auto& f : fields) {
        out += ' ';
        if (colours) {
            out += kItalic;
            append_escaped(out, f.name);
            out += kReset;
            out += kDim;
            out += '=';
            out += kReset;
        } else {
            append_escaped(out, f.name);
            out += '=';
        }
        // Escaped once more, so a field's control characters cannot break the line even when
        // field() has already quoted the text.
        append_escaped(out, f.text);
    }
    out += '\n';
}

std::int64_t now_micros() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

void write_stdout(const std::string& text) {
    // One call under the stream's own lock keeps lines of different threads whole.
    flockfile(stdout);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    funlockfile(stdout);
}

bool colours_wanted() {
    const char* v = std::getenv("NO_COLOR");
    // Colours are on unless NO_COLOR is set to a non-empty value; an empty NO_COLOR still allows
    // them.
    return v == nullptr || *v == '\0';
}

Filter filter_from_environment() {
    const char* spec = std::getenv(kFilterVariable);
    // An unset variable parses as an empty list, which leaves info for all targets; each bad
    // directive is written to standard error and skipped.
    return Filter::parse(spec ? spec : "", [](std::string_view directive, std::string_view reason) {
        std::string warning = invalid_directive_warning(directive, reason);
        std::fwrite(warning.data(), 1, warning.size(), stderr);
    });
}

Status install(std::unique_ptr<Logger> logger) {
    const Logger* expected = nullptr;
    // Only the first install succeeds; when it fails the unique_ptr still owns the new logger and
    // frees it.
    if (!g_logger.compare_exchange_strong(expected, logger.get(), std::memory_order_acq_rel))
        return fail(std::string(kLoggerInstalledMessage));
    logger.release();
    return {};
}

}  // namespace

std::string quoted(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    for (char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
                    fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}",
                                   static_cast<unsigned>(static_cast<unsigned char>(c)));
                else
                    out += c;
        }
    }
    out += '"';
    return out;
}

void set_program(std::string_view root) { g_program = std::string(root); }

bool enabled(Level level, std::string_view module) {
    const Logger* logger = g_logger.load(std::memory_order_acquire);
    // max_level is a cheap upper bound checked before the target lookup, e.g. with every directive
    // at info a debug event is refused at once.
    if (logger == nullptr || level == Level::Off || level > logger->filter.max_level()) return false;
    return level <= logger->filter.level_for(logger->root, module);
}

void emit(Level level, std::string_view module, int line, std::string_view message,
          std::initializer_list<Field> fields) {
    const Logger* logger = g_logger.load(std::memory_order_acquire);
    if (logger == nullptr || level == Level::Off) return;
    (void)module;  // the target decides in enabled(); it is not part of the line
    const std::int64_t micros = now_micros();
    // Three cases: with colours, the coloured line goes to standard output and a plain line is
    // built only for a file; without colours, one plain line serves both outputs.
    if (logger->console_colours) {
        std::string coloured;
        append_line(coloured, micros, level, line, message, fields, true);
        write_stdout(coloured);
    }
    if (!logger->console_colours || logger->file) {
        std::string plain;
        append_line(plain, micros, level, line, message, fields, false);
        // Written to standard output before the same string is moved into the queue.
        if (!logger->console_colours) write_stdout(plain);
        if (logger->file) logger->file->push(std::move(plain));
    }
}

std::string format_line(std::int64_t micros_since_epoch, Level level, int line, std::string_view message,
                        std::initializer_list<Field> fields) {
    std::string out;
    append_line(out, micros_since_epoch, level, line, message, fields, false);
    return out;
}

Result<std::unique_ptr<FlushGuard>> init_logging(LoggingOptions options) {
    // The directories come first because the file is opened by path with O_CREAT and no
    // directories.
    TRY(create_dirs("logs"));
    // One clock reading for both texts, so month folder and day always agree.
    std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char month[16], day[8];
    std::strftime(month, sizeof month, "%Y-%m", &utc);
    std::strftime(day, sizeof day, "%d", &utc);
    const std::string folder = std::string("logs/") + month;
    TRY(create_dirs(folder));
    const std::string file = fmt::format("{}/{}.log", folder, day);
    // O_APPEND keeps each batch at the file end, O_NOFOLLOW refuses a symbolic link as the day
    // file, and a new file is readable by its owner only.
    int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return fail(last_os_error());

    auto queue = std::make_shared<LineQueue>(kLogQueueCapacity);
    // If install fails below, guard is destroyed on return, which closes the queue, and the writer
    // thread then closes fd.
    auto guard = start_file_writer(queue, fd);

    auto logger = std::make_unique<Logger>();
    logger->root = g_program;
    logger->filter = filter_from_environment();
    if (options.limit_web_sessions)
        logger->filter.set_target(fmt::format("{}::{}", g_program, kWebSessionModule), Level::Error);
    logger->console_colours = colours_wanted();
    logger->file = std::move(queue);
    TRY(install(std::move(logger)));
    return guard;
}

// Builds the logger without a file queue, so emit writes standard output only.
Status init_console_logging() {
    auto logger = std::make_unique<Logger>();
    logger->root = g_program;
    logger->filter = filter_from_environment();
    logger->console_colours = colours_wanted();
    return install(std::move(logger));
}

}  // namespace corvane::log
