// The line reader over an in-memory stream: lines however the bytes arrive,
// under the relay's rules and POP3's, the length limit, the end of the input.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "net/line_stream.hpp"
#include "net/memory_stream.hpp"
#include "pop3/pop3_text.hpp"

namespace corvane {
namespace {

using Kind = net::LineReader::Kind;

struct Got {
    Kind kind;
    std::string text;
    bool operator==(const Got&) const = default;
};

const net::LineRules kRelay{};

// Every line of `input` read `chunk` bytes at a time, up to the end of the
// input, or up to the second TooLong of a reader that refuses over-long
// lines (it stays refused). With a gate, the input from `gate_at` on waits.
std::vector<Got> lines_of(const std::string& input, std::size_t chunk, std::size_t max_length,
                          net::LineRules rules = kRelay, std::shared_ptr<testing::Gate> gate = nullptr,
                          std::size_t gate_at = std::string::npos) {
    boost::asio::io_context io;
    auto done = boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<std::vector<Got>> {
            testing::MemoryStream stream(input, chunk, gate, gate_at);
            net::LineReader reader(stream, rules);
            std::vector<Got> out;
            int refusals = 0;
            for (int i = 0; i < 100; ++i) {
                auto line = co_await reader.read_line(max_length);
                if (!line) {
                    ADD_FAILURE() << line.error().message();
                    break;
                }
                out.push_back({line->kind, line->text});
                if (line->kind == Kind::Closed) break;
                if (line->kind == Kind::TooLong && rules.overlong == net::LineRules::Overlong::Refuse &&
                    ++refusals == 2)
                    break;
            }
            co_return out;
        },
        boost::asio::use_future);
    io.run();
    return done.get();
}

TEST(LineReader, CutsLinesHoweverTheBytesArrive) {
    struct Case {
        net::LineRules rules;
        std::string input;
        std::vector<Got> lines;
    };
    const Got closed{Kind::Closed, ""};
    const auto line = [](std::string text) { return Got{Kind::Line, std::move(text)}; };
    const net::LineRules pop3 = kPop3LineRules;
    // Each input is also cut into reads of one and of three bytes.
    const Case cases[] = {
        {kRelay, "NOOP\r\nSTAT\r\n", {line("NOOP"), line("STAT"), closed}},
        {kRelay, "USER a\nPASS b c\n", {line("USER a"), line("PASS b c"), closed}},  // bare line feeds
        {kRelay, "\r\n  \r\n", {line(""), line("  "), closed}},                     // empty lines are lines
        {kRelay, "LIST\r\nQUIT", {line("LIST"), line("QUIT"), closed}},             // last line without its end
        {kRelay, "", {closed}},
        {kRelay, "a\r\r\n", {line("a"), closed}},                                    // every CR at the end goes
        {kRelay, "USER a\xff" "b\r\n", {line("USER a\xff" "b"), closed}},            // bytes kept as they came

        {pop3, "NOOP\r\n", {line("NOOP"), closed}},
        {pop3, "NOOP\r\nSTAT\r\n", {line("NOOP"), line("STAT"), closed}},  // two in one read
        {pop3, "USER a\nPASS b c\n", {line("USER a"), line("PASS b c"), closed}},
        {pop3, "LIST\r\nRETR 1\r\nQUIT", {line("LIST"), line("RETR 1"), closed}},  // unfinished last line: no command
        {pop3, "\r\n  \r\n", {line(""), line("  "), closed}},
        {pop3, "a\r\r\n", {line("a\r"), closed}},                                        // exactly one CR goes
        {pop3, "USER a\xff" "b\r\n", {line("USER a\xEF\xBF\xBD" "b"), closed}},          // invalid UTF-8 replaced
        {pop3, "USER \xC3\xA9\r\n", {line("USER \xC3\xA9"), closed}},                    // valid UTF-8 kept
        {pop3, "X \xE2\x82\r\n", {line("X \xEF\xBF\xBD"), closed}},                      // cut sequence: one replacement
        {pop3, "", {closed}},
    };
    for (const auto& c : cases)
        for (std::size_t chunk : {1u, 3u, 4096u})
            EXPECT_EQ(lines_of(c.input, chunk, 64, c.rules), c.lines) << c.input << " " << chunk;
}

TEST(LineReader, DropsALineOverTheLimitUpToItsEnd) {
    const std::string longest(16, 'a');
    for (std::size_t chunk : {1u, 5u, 4096u}) {
        EXPECT_EQ(lines_of(longest + "\r\n" + longest + "b\r\nNOOP\r\n", chunk, longest.size()),
                  (std::vector<Got>{{Kind::Line, longest}, {Kind::TooLong, ""}, {Kind::Line, "NOOP"}, {Kind::Closed, ""}}))
            << chunk;
        EXPECT_EQ(lines_of(std::string(100, 'x'), chunk, longest.size()),
                  (std::vector<Got>{{Kind::TooLong, ""}, {Kind::Closed, ""}}))
            << chunk;
    }
}

// POP3's rules: a line over the limit is refused as soon as it passes it,
// whether its line end has come or not, and nothing more is read.
TEST(LineReader, RefusesALineOverTheLimitAtOnce) {
    const std::string longest(kPop3MaxLine, 'a');
    const Got noop{Kind::Line, "NOOP"}, refused{Kind::TooLong, ""};
    for (std::size_t chunk : {1u, 4096u}) {
        EXPECT_EQ(lines_of(longest + "\r\n", chunk, kPop3MaxLine, kPop3LineRules),
                  (std::vector<Got>{{Kind::Line, longest}, {Kind::Closed, ""}}))
            << chunk;
        EXPECT_EQ(lines_of("NOOP\r\n" + longest + "a\r\nNOOP\r\n", chunk, kPop3MaxLine, kPop3LineRules),
                  (std::vector<Got>{noop, refused, refused}))
            << chunk;
        // Without its line end: the bytes after the limit's are never waited for.
        const std::string start = "NOOP\r\n" + longest + "aa";
        auto gate = std::make_shared<testing::Gate>();
        EXPECT_EQ(lines_of(start + "a\r\nNOOP\r\n", chunk, kPop3MaxLine, kPop3LineRules, gate, start.size()),
                  (std::vector<Got>{noop, refused, refused}))
            << chunk;
        EXPECT_EQ(gate->waiting, 0u) << chunk;
    }
}

}  // namespace
}  // namespace corvane
