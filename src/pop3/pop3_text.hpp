// The text of the POP3 wire, apart from any connection: command lines cut
// from the received bytes, their words and numbers, and the RETR reply.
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

// The next white-space separated word of `s` starting at `pos`; moves `pos` past it.
std::string_view next_command_word(std::string_view s, std::size_t& pos);

// A signed 64-bit decimal number with an optional sign, nothing else.
std::optional<std::int64_t> parse_message_number(std::string_view s);

// The password of a PASS line: everything after the command word and one
// separator, so that passwords holding spaces work; empty when only white
// space follows.
std::string password_argument(std::string_view line);

// With hiding on: every address of the From, Reply-To, Sender and Return-Path
// headers becomes HIDDEN_ADDRESS_PLACEHOLDER, and a display name holding an
// address is dropped; every line of the result ends in CR LF where the
// original line ended in a line feed.
std::string hide_sender_addresses(std::string_view text);

// "+OK {octets} octets", the text byte-stuffed and the terminating line.
std::string format_retr_reply(std::string_view text);

// "+OK {octets} octets", the text byte-stuffed and the terminating line.
std::string format_retr_reply(std::string_view text);

}  // namespace corvane
