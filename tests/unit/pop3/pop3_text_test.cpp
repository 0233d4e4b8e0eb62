// The parts of the POP3 server that work on text alone: cutting received
// bytes into command lines, hiding sender addresses, and the RETR reply.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/hidden_address.hpp"
#include "pop3/pop3_commands.hpp"
#include "pop3/pop3_text.hpp"

namespace corvane {
namespace {

const std::string H(HIDDEN_ADDRESS_PLACEHOLDER);

// Feeds the chunks one after the other and collects every line.
std::vector<std::string> lines_of(const std::vector<std::string>& chunks, bool* too_long = nullptr) {
    Pop3LineBuffer buf;
    std::vector<std::string> out;
    std::string line;
    for (const auto& c : chunks) {
        buf.append(c);
        Pop3LineBuffer::Next n;
        while ((n = buf.next(line)) == Pop3LineBuffer::Next::Line) out.push_back(line);
        if (n == Pop3LineBuffer::Next::TooLong) {
            if (too_long) *too_long = true;
            break;
        }
    }
    return out;
}

TEST(Pop3LineBuffer, CutsLinesIndependentOfHowTheyArrive) {
    struct Case {
        std::vector<std::string> chunks;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {{"NOOP\r\n"}, {"NOOP"}},
        {{"NOOP\r\nSTAT\r\n"}, {"NOOP", "STAT"}},                 // two in one read
        {{"NO", "OP\r", "\n"}, {"NOOP"}},                         // one split over three
        {{"USER a\nPASS b c\n"}, {"USER a", "PASS b c"}},         // bare line feeds
        {{"LIST\r\nRE", "TR 1\r\nQUIT"}, {"LIST", "RETR 1"}},     // unfinished last line waits
        {{"\r\n", "  \r\n"}, {"", "  "}},                         // empty lines are lines
        {{"USER a\xff" "b\r\n"}, {"USER a\xEF\xBF\xBD" "b"}},     // invalid UTF-8 replaced
        {{"USER \xC3\xA9\r\n"}, {"USER \xC3\xA9"}},               // valid UTF-8 kept
        {{"X \xE2\x82\r\n"}, {"X \xEF\xBF\xBD"}},                 // cut sequence: one replacement
    };
    for (const auto& c : cases) {
        bool too_long = false;
        EXPECT_EQ(lines_of(c.chunks, &too_long), c.lines) << c.chunks.front();
        EXPECT_FALSE(too_long);
    }
}

TEST(Pop3LineBuffer, RefusesLinesOverTheLimit) {
    const std::string longest(Pop3LineBuffer::kMaxLine, 'a');
    bool too_long = false;
    EXPECT_EQ(lines_of({longest + "\r\n"}, &too_long), std::vector<std::string>{longest});
    EXPECT_FALSE(too_long);

    // Over the limit, whether the line end has come or not.
    for (const auto& chunks : std::vector<std::vector<std::string>>{
             {"NOOP\r\n" + longest + "a\r\n"},
             {"NOOP\r\n", longest, "aa"},
         }) {
        too_long = false;
        EXPECT_EQ(lines_of(chunks, &too_long), std::vector<std::string>{"NOOP"});
        EXPECT_TRUE(too_long);
    }
}

TEST(Pop3Quit, OnlyTheWordQuitInAnyCase) {
    for (const char* yes : {"QUIT", "quit", " Quit ", "qUiT extra"}) EXPECT_TRUE(is_pop3_quit(yes)) << yes;
    for (const char* no : {"QUITTING", "QUI", "", "NOOP QUIT"}) EXPECT_FALSE(is_pop3_quit(no)) << no;
}

TEST(HideSenderAddresses, RewritesFromAndReplyToHeadersOnly) {
    struct Case {
        const char* name;
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"display name and angle address", "From: Ann Lee <ann@example.com>\r\n\r\nbody\r\n",
         "From: Ann Lee <" + H + ">\r\n\r\nbody\r\n"},
        {"bare address", "From: ann@example.com\r\n\r\nx", "From: " + H + "\r\n\r\nx"},
        {"upper-case reply-to", "REPLY-TO: \"B\" <b@example.com>\r\n\r\n", "REPLY-TO: \"B\" <" + H + ">\r\n\r\n"},
        {"lower-case from, no space", "from:ann@example.com\r\n\r\n", "from: " + H + "\r\n\r\n"},
        {"to and cc untouched", "To: t@example.com\r\nCc: <c@example.com>\r\n\r\n",
         "To: t@example.com\r\nCc: <c@example.com>\r\n\r\n"},
        {"sender and return-path", "Sender: s@example.com\r\nReturn-Path: <john.doe@gmail.test>\r\n\r\n",
         "Sender: " + H + "\r\nReturn-Path: <" + H + ">\r\n\r\n"},
        {"a display name that is the address is dropped",
         "From: \"john.doe@gmail.test\" <john.doe@gmail.test>\r\n\r\n", "From: <" + H + ">\r\n\r\n"},
        {"an encoded display name holding the address is dropped",
         "From: =?utf-8?q?john.doe=40gmail.test?= <john.doe@gmail.test>\r\n\r\n", "From: <" + H + ">\r\n\r\n"},
        {"a name with a spaced at sign stays", "From: Tom @ Home <t@example.com>\r\n\r\n",
         "From: Tom @ Home <" + H + ">\r\n\r\n"},
        {"every address of a list", "From: a@outside.test, B <b@outside.test>,\r\n \"C, D\" <c@outside.test>\r\n\r\n",
         "From: " + H + ", B <" + H + ">,\r\n \"C, D\" <" + H + ">\r\n\r\n"},
        {"a comment holding the address is dropped", "From: Ann <ann@example.com> (ann@example.com)\r\n\r\n",
         "From: Ann <" + H + ">\r\n\r\n"},
        {"brackets inside a quoted name", "Reply-To: \"x <y> z\" <r@example.com>\r\n\r\n",
         "Reply-To: \"x <y> z\" <" + H + ">\r\n\r\n"},
        {"a group", "From: Team: a@example.com, B <b@example.com>;\r\n\r\n",
         "From: Team: " + H + ", B <" + H + ">;\r\n\r\n"},
        {"body untouched", "Subject: s\r\n\r\nFrom: x@example.com\r\n", "Subject: s\r\n\r\nFrom: x@example.com\r\n"},
        {"folded, address on the first line",
         "From: Ann <ann@example.com>\r\n (comment)\r\nTo: t@example.com\r\n\r\n",
         "From: Ann <" + H + ">\r\n (comment)\r\nTo: t@example.com\r\n\r\n"},
        {"folded, address on the continuation line",
         "From: =?UTF-8?B?QW5uIExlZQ==?=\r\n <ann@example.com>\r\nTo: t@example.com\r\n\r\n",
         "From: =?UTF-8?B?QW5uIExlZQ==?=\r\n <" + H + ">\r\nTo: t@example.com\r\n\r\n"},
        {"folded, bare addresses", "From: a@example.com,\r\n\tb@example.com\r\n\r\n", "From: " + H + "\r\n\r\n"},
        {"bare line feeds become CR LF", "From: a@example.com\nTo: t\n\nbody\n", "From: " + H + "\r\nTo: t\r\n\r\nbody\r\n"},
        {"no final line end stays so", "Subject: s\r\n\r\nlast", "Subject: s\r\n\r\nlast"},
        {"name must start the line", "X-From: a@example.com\r\n\r\n", "X-From: a@example.com\r\n\r\n"},
        {"bytes that are not UTF-8 pass", "From: \xff <a@example.com>\r\n\r\n\xfe\r\n",
         "From: \xff <" + H + ">\r\n\r\n\xfe\r\n"},
        {"empty", "", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(hide_sender_addresses(c.in), c.out) << c.name;
}

TEST(RetrReply, StuffsDotsAndEndsWithTheTerminator) {
    struct Case {
        const char* name;
        std::string text;
        std::string reply;
    };
    const Case cases[] = {
        {"CR LF ended", "A: b\r\n\r\nhi\r\n", "+OK 12 octets\r\nA: b\r\n\r\nhi\r\n.\r\n"},
        {"lone full stop line", "a\r\n.\r\nb\r\n", "+OK 9 octets\r\na\r\n..\r\nb\r\n.\r\n"},
        {"dot at the very start", ".x\r\n", "+OK 4 octets\r\n..x\r\n.\r\n"},
        {"no final line end", "a\r\n.", "+OK 4 octets\r\na\r\n..\r\n.\r\n"},
        {"bare line feeds", "a\n.b\n", "+OK 5 octets\r\na\n..b\n\r\n.\r\n"},
        {"empty", "", "+OK 0 octets\r\n.\r\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_retr_reply(c.text), c.reply) << c.name;
}

TEST(MailFileReadError, NamesTheCause) {
    EXPECT_EQ(map_mail_file_read_error(Error("No such file or directory (os error 2)")).message(),
              "Failed to read mail file: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace corvane
