// Base64 of RFC 4648: the standard alphabet with padding, and the URL-safe
// alphabet without padding.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corvane {

std::string base64_encode(std::string_view bytes);
// Strict: standard alphabet, canonical padding required, no white space;
// nullopt on any deviation (including non-zero trailing bits).
std::optional<std::string> base64_decode(std::string_view text);
std::string base64url_encode_nopad(std::string_view bytes);

}  // namespace corvane
