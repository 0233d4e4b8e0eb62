// Text forms of time stamps stored in the database and shown in names.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace corvane {

using SystemTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

SystemTime now_utc();

// "YYYY-MM-DD HH:MM:SS" plus ".fff", ".ffffff" or ".fffffffff" when the
// sub-second part is not zero (the shortest of the three that is exact).
std::string db_timestamp_text(SystemTime t);

// RFC 3339 in UTC with the same fraction rule and the offset "+00:00".
std::string rfc3339_text(SystemTime t);
// Parses RFC 3339 (any offset); nullopt when the text is not one.
std::optional<SystemTime> parse_rfc3339(std::string_view text);

// "YYYY-MM" of the UTC date.
std::string month_text(SystemTime t);
// Milliseconds since the Unix epoch.
long long unix_millis(SystemTime t);

}  // namespace corvane
