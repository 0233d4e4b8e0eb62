// The text of the POP3 wire, apart from any connection: how command lines
// are cut from the received bytes, their words and numbers, and the RETR text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "net/line_stream.hpp"

namespace corvane {

// The longest command line accepted, without its line end.
inline constexpr std::size_t kPop3MaxLine = 8192;

// How command lines are cut from the received bytes: a line ends in CR LF or
// a bare LF; a line over kPop3MaxLine is refused as soon as it passes it (the
// connection answers and closes); invalid UTF-8 is replaced by U+FFFD; bytes
// after the last line feed when the client closes are no command.
inline constexpr net::LineRules kPop3LineRules{
    .overlong = net::LineRules::Overlong::Refuse, .one_cr = true, .repair_utf8 = true, .unended_last_line = false};

// True when the line's command word is QUIT in any letter case: the
// connection closes after the reply.
bool is_pop3_quit(std::string_view line);

// A signed 64-bit decimal number with an optional sign, nothing else.
std::optional<std::int64_t> parse_message_number(std::string_view s);

// The password of a PASS line: everything after the command word and one
// separator, so that passwords holding spaces work; empty when only white
// space follows.
std::string password_argument(std::string_view line);

// Where the header block of a mail text ends: the offset of its first empty
// line (a line feed, or CR LF, at the start of a line); nothing when `text`
// has none (all of it is header block, or more of it has to be read).
std::optional<std::size_t> find_header_end(std::string_view text);

// find_header_end over a text read in pieces: feed each piece in turn; the
// offset returned is counted from the start of the text, and may stand one
// byte before the piece (a CR at a line start that ended the piece before).
class HeaderEndFinder {
public:
    std::optional<std::uint64_t> feed(std::string_view piece);
    // The last byte fed is a CR at the start of a line: whether it starts
    // the empty line only the next byte tells.
    bool holds_cr() const { return state_ == State::Cr; }

private:
    enum class State { LineStart, Cr, InLine };
    State state_ = State::LineStart;
    std::uint64_t offset_ = 0;  // of the next piece
};

// A mail text in the form RETR sends it, fed in pieces of any size: a line
// (at the start and after each line feed) that begins with a full stop gets
// one more in front; with `crlf_line_ends` a line feed without a CR before
// it gets one. `finish` ends a text that does not end in CR LF with CR LF
// and adds the terminating line.
class Pop3StuffedText {
public:
    explicit Pop3StuffedText(bool crlf_line_ends) : crlf_(crlf_line_ends) {}
    void feed(std::string_view text, std::string& out);
    void finish(std::string& out);

private:
    bool crlf_;
    bool line_start_ = true;
    bool empty_ = true;
    char last_ = 0, before_last_ = 0;  // the text's last two bytes as served
};

}  // namespace corvane
