// The line reader over an in-memory stream: lines however the bytes arrive,
// the length limit, the end of the input.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "net/line_stream.hpp"
#include "net/memory_stream.hpp"

namespace corvane {
namespace {

using Kind = net::LineReader::Kind;

struct Got {
    Kind kind;
    std::string text;
    bool operator==(const Got&) const = default;
};

// Every line of `input` read `chunk` bytes at a time, up to the end of the input.
std::vector<Got> lines_of(const std::string& input, std::size_t chunk, std::size_t max_length) {
    boost::asio::io_context io;
    auto done = boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<std::vector<Got>> {
            testing::MemoryStream stream(input, chunk);
            net::LineReader reader(stream);
            std::vector<Got> out;
            for (int i = 0; i < 100; ++i) {
                auto line = co_await reader.read_line(max_length);
                if (!line) {
                    ADD_FAILURE() << line.error().message();
                    break;
                }
                out.push_back({line->kind, line->text});
                if (line->kind == Kind::Closed) break;
            }
            co_return out;
        },
        boost::asio::use_future);
    io.run();
    return done.get();
}

TEST(LineReader, CutsLinesHoweverTheBytesArrive) {
    struct Case {
        std::string input;
        std::vector<Got> lines;
    };
    const Got closed{Kind::Closed, ""};
    const Case cases[] = {
        {"NOOP\r\nSTAT\r\n", {{Kind::Line, "NOOP"}, {Kind::Line, "STAT"}, closed}},
        {"USER a\nPASS b c\n", {{Kind::Line, "USER a"}, {Kind::Line, "PASS b c"}, closed}},  // bare line feeds
        {"\r\n  \r\n", {{Kind::Line, ""}, {Kind::Line, "  "}, closed}},                     // empty lines are lines
        {"LIST\r\nQUIT", {{Kind::Line, "LIST"}, {Kind::Line, "QUIT"}, closed}},             // last line without its end
        {"", {closed}},
    };
    for (const auto& c : cases)
        for (std::size_t chunk : {1u, 3u, 4096u}) EXPECT_EQ(lines_of(c.input, chunk, 64), c.lines) << c.input << chunk;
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

}  // namespace
}  // namespace corvane
