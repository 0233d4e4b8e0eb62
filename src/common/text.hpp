// Small text helpers shared by the protocol and page code.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace corvane {

// Equal ignoring ASCII letter case (protocol keywords, header names).
bool ascii_iequals(std::string_view a, std::string_view b);

// `s` with the ASCII capitals A-Z made small (other bytes as they are).
std::string ascii_lower(std::string_view s);
// `s` with the ASCII small letters a-z made capitals (other bytes as they are).
std::string ascii_upper(std::string_view s);

// `text` begins with `prefix`, ignoring ASCII letter case.
bool ascii_istarts_with(std::string_view text, std::string_view prefix);

// The name of the header field that `line` begins: the text before its colon
// without the white space allowed in front of the colon, all of it visible
// characters; empty when the line begins no field.
std::string_view header_field_name(std::string_view line);

// Space, tab, line feed, carriage return, vertical tab, form feed.
constexpr bool is_ascii_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// `s` without the ASCII white space (is_ascii_space) at both ends.
std::string_view trim_ascii_space(std::string_view s);

// The next word of `s` at or after `pos`, words being separated by ASCII
// white space (is_ascii_space); moves `pos` past it. Empty when no word follows.
std::string_view next_word(std::string_view s, std::size_t& pos);

// The length of the well-formed UTF-8 sequence at `s[i]`, or 0 when the
// bytes there are not one (overlong forms, surrogates and code points above
// U+10FFFF are not). `*valid_prefix` receives the length of the longest
// prefix that could still have started a valid sequence (at least 1): the
// bytes that one replacement character stands for.
std::size_t utf8_sequence_length(std::string_view s, std::size_t i, std::size_t* valid_prefix = nullptr);

// True when `text` is well-formed UTF-8.
bool is_valid_utf8(std::string_view text);

// The bytes as UTF-8 text: every maximal invalid subpart (a cut or faulty
// sequence, a stray byte) becomes one U+FFFD; NUL bytes and everything after
// them are kept.
std::string utf8_make_valid(std::string_view bytes);

}  // namespace corvane
