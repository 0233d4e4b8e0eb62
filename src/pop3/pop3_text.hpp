// The text of the POP3 wire, apart from any connection: command lines cut
// from the received bytes, their words and numbers, and the RETR text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane {

// Cuts received bytes into command lines ended by CR LF or a bare LF.
class Pop3LineBuffer {
public:
    // The longest command line accepted, without its line end.
    static constexpr std::size_t kMaxLine = 8192;

    enum class Next { Line, NeedMore, TooLong };

    void append(std::string_view bytes) { pending_.append(bytes); }
    // Line: `line` holds the next command without its line end (invalid UTF-8
    // replaced by U+FFFD). TooLong: the line exceeds kMaxLine; nothing more
    // can be read from this buffer.
    Next next(std::string& line);

private:
    std::string pending_;
    std::size_t start_ = 0;
    bool too_long_ = false;
};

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
