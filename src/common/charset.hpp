// The text of a MIME part in UTF-8, whatever charset it declares.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corvane {

// `bytes` read in `charset` (a Content-Type charset parameter, in any
// spelling GMime knows: "windows-1252", "cp1252", "latin1", ...) as UTF-8.
// Without a charset, and for UTF-8 and US-ASCII, the bytes themselves with
// every invalid sequence replaced by U+FFFD. nullopt when the converter
// knows no such charset or the bytes are not valid in it.
std::optional<std::string> charset_to_utf8(std::string_view bytes, const char* charset);

}  // namespace corvane
