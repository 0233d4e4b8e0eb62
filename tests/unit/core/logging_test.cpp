/*
 * Checks log line formatting, the level filter, the bounded line queue, the file writer and the
 * instance lock. format_line turns a time in microseconds, a level, a line number, a message and
 * fields into one newline-ended line, and the tests pin that text exactly, escapes included.
 * Filter::parse builds from a comma-separated spec a Filter whose level_for picks a target's
 * level. LineQueue feeds start_file_writer, whose guard drains the queue to a file descriptor once
 * released. try_lock_file locks a file exclusively without touching its bytes.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "core/log_filter.hpp"
#include "core/log_writer.hpp"
#include "core/logging.hpp"
#include "platform/instance_lock.hpp"

namespace corvane::log {
namespace {

// 2025-11-06T09:05:03.004211Z
constexpr std::int64_t kSample = 1762419903004211;

// Each row pins one full line. Levels are right-aligned to five characters, so INFO and WARN get a
// leading space. Micros -1 shows that times before the epoch step back to the previous second with
// .999999 rather than rounding toward zero.
TEST(LogLine, FormatsTimeLevelLineMessageAndFields) {
    struct Case {
        std::int64_t micros;
        Level level;
        int line;
        std::string message;
        std::vector<Field> fields;
        std::string expected;
    };
    const Case cases[] = {
        {kSample, Level::Info, 184, "Corvane starting...", {}, "2025-11-06T09:05:03.004211Z  INFO 184: Corvane starting...\n"},
        {kSample, Level::Error, 7, "x", {}, "2025-11-06T09:05:03.004211Z ERROR 7: x\n"},
        {kSample, Level::Warn, 7, "x", {}, "2025-11-06T09:05:03.004211Z  WARN 7: x\n"},
        {kSample, Level::Debug, 7, "x", {}, "2025-11-06T09:05:03.004211Z DEBUG 7: x\n"},
        {kSample, Level::Trace, 7, "x", {}, "2025-11-06T09:05:03.004211Z TRACE 7: x\n"},
        {0, Level::Info, 1, "epoch", {}, "1970-01-01T00:00:00.000000Z  INFO 1: epoch\n"},
        {-1, Level::Info, 1, "before", {}, "1969-12-31T23:59:59.999999Z  INFO 1: before\n"},
        // Last instant of a leap-year February, and a year past 9999.
        {951868799999999, Level::Info, 1, "m", {}, "2000-02-29T23:59:59.999999Z  INFO 1: m\n"},
        {253402300800000000, Level::Info, 1, "far", {}, "+10000-01-01T00:00:00.000000Z  INFO 1: far\n"},
        // Fields in statement order: display text bare, texts quoted, numbers and booleans plain.
        {kSample,
         Level::Info,
         2,
         "All services launched (skeleton)",
         {display("admin_addr", "127.0.0.1:8080"), field("pop3_port", 110), field("smtp_port", 25)},
         "2025-11-06T09:05:03.004211Z  INFO 2: All services launched (skeleton) admin_addr=127.0.0.1:8080 "
         "pop3_port=110 smtp_port=25\n"},
        {kSample,
         Level::Warn,
         3,
         "m",
         {field("user", std::string("a \"b\"\\\n")), field("ok", true), field("ratio", 0.5)},
         "2025-11-06T09:05:03.004211Z  WARN 3: m user=\"a \\\"b\\\"\\\\\\n\" ok=true ratio=0.5\n"},
    };
    for (const auto& c : cases) {
        std::string got;
        // The fields are spelled out as a braced list for each count, so only the counts 0 and 3
        // used above are handled; a new case with any other count fails instead of being skipped.
        switch (c.fields.size()) {
            case 0: got = format_line(c.micros, c.level, c.line, c.message, {}); break;
            case 3: got = format_line(c.micros, c.level, c.line, c.message, {c.fields[0], c.fields[1], c.fields[2]}); break;
            default: FAIL() << "case with " << c.fields.size() << " fields";
        }
        EXPECT_EQ(got, c.expected);
    }
}

TEST(LogLine, QuotedEscapesControlCharacters) {
    EXPECT_EQ(quoted("plain"), "\"plain\"");
    EXPECT_EQ(quoted(std::string_view("t\tr\r\0\x01\x7f", 7)), "\"t\\tr\\r\\0\\u{1}\\u{7f}\"");
    EXPECT_EQ(quoted("ünï"), "\"ünï\"");
}

// Unquoted text escapes \n, \r and other control bytes as \xHH but keeps tab, 0x7f and UTF-8. Text
// holding a newline and then something shaped like a log line still gives exactly one line. This
// applies to the message, display values and field names alike.
TEST(LogLine, ControlCharactersInMessagesAndFieldsStayOnOneLine) {
    struct Case {
        std::string text;
        std::string written;
    };
    const Case cases[] = {
        {"Eve\n2026-12-15T00:00:00.000000Z ERROR 1: Admin password reset",
         "Eve\\n2026-12-15T00:00:00.000000Z ERROR 1: Admin password reset"},
        {"bare\rreturn", "bare\\rreturn"},
        {std::string("nul\0esc\x1b bell\x07 us\x1f", 18), "nul\\x00esc\\x1b bell\\x07 us\\x1f"},
        {"tab\tkept, del\x7f and ü kept", "tab\tkept, del\x7f and ü kept"},
    };
    for (const auto& c : cases) {
        const std::string line =
            format_line(0, Level::Info, 7, c.text, {display("shown", c.text), Field{"raw\nname", c.text}});
        // {0} repeats the escaped text in the message and in both field positions.
        EXPECT_EQ(line, fmt::format("1970-01-01T00:00:00.000000Z  INFO 7: {0} shown={0} raw\\nname={0}\n", c.written));
        // The only newline allowed is the terminator.
        EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;
    }
    // A quoted field is escaped once only.
    EXPECT_EQ(format_line(0, Level::Warn, 1, "m", {field("from", std::string_view("a\nb"))}),
              "1970-01-01T00:00:00.000000Z  WARN 1: m from=\"a\\nb\"\n");
}

// A spec lists a bare level, which sets the default, or target=level items. An empty spec defaults
// to Info, level names ignore case, and spaces around items and around = are trimmed. level_for
// takes the directive whose target is the longest plain string prefix of the query, not one cut at
// ::. So Corvane::web covers Corvane::web_admin and brevin covers brevinx, while brevin:: is
// longer than brevin and misses it.
TEST(LogFilter, MostSpecificMatchingDirectiveDecides) {
    struct Case {
        std::string spec;
        std::string target;
        Level expected;
    };
    const Case cases[] = {
        {"", "Corvane", Level::Info},
        {"", "Corvane::pop3_server", Level::Info},
        {"debug", "Corvane::imap_poller", Level::Debug},
        {"DEBUG", "Corvane", Level::Debug},
        {"off", "Corvane", Level::Off},
        {"Corvane::pop3_server=trace", "Corvane::pop3_server", Level::Trace},
        {"Corvane::pop3_server=trace", "Corvane::smtp_relay", Level::Info},
        {"Corvane::pop3_server=trace", "Corvane", Level::Info},
        // A target directive covers every target that begins with its text.
        {"Corvane=warn", "Corvane::web_admin::session", Level::Warn},
        {"Corvane::web=debug", "Corvane::web_admin", Level::Debug},
        {"Corvane=warn,Corvane::web_admin=debug", "Corvane::web_admin::session", Level::Debug},
        {"Corvane::web_admin=debug,Corvane=warn", "Corvane::database", Level::Warn},
        {"error,Corvane::database=trace", "Corvane::pop3_server", Level::Error},
        {"trace,Corvane=error", "Corvane::database", Level::Error},
        // The later of two directives for one target holds; empty items are ignored.
        {",Corvane=warn,,Corvane=debug,", "Corvane", Level::Debug},
        {" info , Corvane::database = trace ", "Corvane::database", Level::Trace},
        {"brevin=error", "brevin::database", Level::Error},
        {"brevin=error", "brevinx", Level::Error},
        {"brevin::=error", "brevin", Level::Info},
    };
    for (const auto& c : cases) {
        Filter f = Filter::parse(c.spec);
        EXPECT_EQ(f.level_for(c.target), c.expected) << c.spec << " / " << c.target;
        // The root and module split of a target reads the same.
        auto sep = c.target.find("::");
        if (sep != std::string::npos) {
            EXPECT_EQ(f.level_for(c.target.substr(0, sep), c.target.substr(sep + 2)), c.expected)
                << c.spec << " / " << c.target;
        }
    }
}

// The callback gets each bad item's text; its reason is ignored here. A bad item is dropped while
// the items around it still apply, so =debug,warn gives Warn. An empty target, an empty level, an
// unknown level or a second = each make an item invalid.
TEST(LogFilter, InvalidDirectivesAreReportedAndSkipped) {
    struct Case {
        std::string spec;
        std::vector<std::string> invalid;
        Level corvane;
        Level pop3;
    };
    const Case cases[] = {
        {"info,bogus=loud,Corvane::pop3_server=trace", {"bogus=loud"}, Level::Info, Level::Trace},
        {"loud", {"loud"}, Level::Info, Level::Info},
        {"=debug,warn", {"=debug"}, Level::Warn, Level::Warn},
        {"Corvane::pop3_server=", {"Corvane::pop3_server="}, Level::Info, Level::Info},
        {"a=b=c,debug", {"a=b=c"}, Level::Debug, Level::Debug},
    };
    for (const auto& c : cases) {
        std::vector<std::string> seen;
        Filter f = Filter::parse(c.spec, [&](std::string_view d, std::string_view) { seen.emplace_back(d); });
        EXPECT_EQ(seen, c.invalid) << c.spec;
        EXPECT_EQ(f.level_for("Corvane"), c.corvane) << c.spec;
        EXPECT_EQ(f.level_for("Corvane", "pop3_server"), c.pop3) << c.spec;
    }
    // The warning puts the directive in double quotes.
    EXPECT_NE(invalid_directive_warning("bogus=loud", "unknown level").find("\"bogus=loud\""), std::string::npos);
}

// set_target replaces an existing target's level, and max_level is worked out again. Lowering the
// only trace directive to error leaves debug, from web_admin, as the most verbose level.
TEST(LogFilter, TargetDirectiveReplacesAndMaxLevelFollows) {
    Filter f = Filter::parse("Corvane::web_admin::session=trace,Corvane::web_admin=debug");
    EXPECT_EQ(f.max_level(), Level::Trace);
    f.set_target("Corvane::web_admin::session", Level::Error);
    EXPECT_EQ(f.level_for("Corvane", "web_admin::session"), Level::Error);
    EXPECT_EQ(f.level_for("Corvane", "web_admin"), Level::Debug);
    EXPECT_EQ(f.max_level(), Level::Debug);
    EXPECT_EQ(Filter::parse("").max_level(), Level::Info);
}

// With room for three, pushes 3 and 4 return false and count as drops. take_all moves every queued
// line out in order and frees the room. After close, push fails but take_all still drains what was
// left. It returns false only once the queue is both closed and empty.
TEST(LogQueue, DropsNewLinesWhenFullAndAfterClose) {
    LineQueue queue(3);
    std::vector<bool> accepted;
    for (int i = 0; i < 5; ++i) accepted.push_back(queue.push("line " + std::to_string(i) + "\n"));
    EXPECT_EQ(accepted, (std::vector<bool>{true, true, true, false, false}));
    EXPECT_EQ(queue.dropped(), 2u);

    std::deque<std::string> out;
    ASSERT_TRUE(queue.take_all(out));
    EXPECT_EQ(out, (std::deque<std::string>{"line 0\n", "line 1\n", "line 2\n"}));
    // Room again once the writer took them.
    EXPECT_TRUE(queue.push("line 5\n"));
    queue.close();
    EXPECT_FALSE(queue.push("line 6\n"));
    out.clear();
    ASSERT_TRUE(queue.take_all(out));  // what was queued before the close still drains
    EXPECT_EQ(out, (std::deque<std::string>{"line 5\n"}));
    EXPECT_FALSE(queue.take_all(out));
}

// The pid in the name keeps test processes running in parallel from sharing a file.
std::string temp_path(const char* name) {
    return ::testing::TempDir() + name + std::to_string(::getpid());
}

// The file is opened in append mode so the line from the earlier run stays first. Each of the 2000
// pushes must be accepted, so the queue's capacity or the running writer has to keep up. Leaving
// the inner scope destroys the guard, which must have written every queued line, in order, before
// the file is read back.
TEST(LogWriter, ReleasingTheGuardWritesOutQueuedLinesInOrder) {
    const std::string path = temp_path("corvane-log-writer-");
    std::remove(path.c_str());
    {
        std::ofstream(path) << "earlier run\n";
    }
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    auto queue = std::make_shared<LineQueue>(kLogQueueCapacity);
    std::string expected = "earlier run\n";
    {
        auto guard = start_file_writer(queue, fd);
        for (int i = 0; i < 2000; ++i) {
            std::string line = "line " + std::to_string(i) + "\n";
            expected += line;
            ASSERT_TRUE(queue->push(line));
        }
    }
    std::ifstream in(path);
    std::stringstream got;
    got << in.rdbuf();
    EXPECT_EQ(got.str(), expected);
    std::remove(path.c_str());
}

// try_lock_file fails only when the file cannot be opened. A file already locked yields a value
// whose locked is false. The lock lasts as long as its holder, and taking it must not truncate the
// file.
TEST(InstanceLock, SecondHolderIsRefusedAndTheFileKeepsItsBytes) {
    const std::string path = temp_path("corvane-instance-lock-");
    {
        std::ofstream(path) << "keep";
    }
    {
        auto first = try_lock_file(path.c_str());
        ASSERT_TRUE(first);
        EXPECT_TRUE(first->locked);
        auto second = try_lock_file(path.c_str());
        ASSERT_TRUE(second);
        EXPECT_FALSE(second->locked);
    }
    auto again = try_lock_file(path.c_str());
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->locked);  // closing the first released it
    std::ifstream in(path);
    std::string content;
    in >> content;
    EXPECT_EQ(content, "keep");
    std::remove(path.c_str());

    // The message carries the OS error number; a missing directory gives ENOENT, which is 2 on the
    // platforms this runs on.
    auto missing_dir = try_lock_file("/nonexistent-corvane-dir/delvora.lock");
    ASSERT_FALSE(missing_dir);
    EXPECT_NE(missing_dir.error().message().find("os error 2"), std::string::npos);
}

}  // namespace
}  // namespace corvane::log
