// Small text helpers shared by the protocol and page code.
#pragma once

#include <string>
#include <string_view>

namespace corvane {

// Equal ignoring ASCII letter case (protocol keywords, header names).
bool ascii_iequals(std::string_view a, std::string_view b);

// The bytes as UTF-8 text: every invalid sequence becomes U+FFFD; NUL
// bytes and everything after them are kept.
std::string utf8_make_valid(std::string_view bytes);

}  // namespace corvane
