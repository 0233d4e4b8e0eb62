/*
 * Formats and parses UTC times held as nanosecond counts since the epoch. split turns a time into
 * a broken-down UTC calendar time and a non-negative nanosecond remainder. The database and RFC
 * 3339 texts share its date_time text and the shortest exact fraction. parse_rfc3339 reads a time
 * with any offset back into UTC.
 */
#include "common/time_text.hpp"

#include <ctime>

#include <fmt/format.h>

namespace corvane {
namespace {

struct Parts {
    std::tm tm{};
    long long nanos = 0;
};

Parts split(SystemTime t) {
    auto ns = t.time_since_epoch().count();
    long long secs = ns / 1000000000;
    // Division truncates toward zero, so times before the epoch leave a negative remainder;
    // borrowing a second fixes it: -1.5 s gives -1 s and -500000000 ns, then -2 s and 500000000
    // ns.
    long long frac = ns % 1000000000;
    if (frac < 0) {
        frac += 1000000000;
        --secs;
    }
    Parts p;
    std::time_t tt = static_cast<std::time_t>(secs);
    // gmtime_r writes into p.tm rather than a shared static buffer, so threads do not interfere.
    gmtime_r(&tt, &p.tm);
    p.nanos = frac;
    return p;
}

std::string fraction(long long f) {
    // Whole seconds get no fraction; otherwise the fraction uses the fewest of 3, 6 or 9 digits
    // that lose nothing: 250000000 ns gives ".250", 123000 gives ".000123", 1500 gives
    // ".000001500".
    if (f == 0) return {};
    if (f % 1000000 == 0) return fmt::format(".{:03}", f / 1000000);
    if (f % 1000 == 0) return fmt::format(".{:06}", f / 1000);
    return fmt::format(".{:09}", f);
}

std::string date_time(const std::tm& tm, char sep) {
    // tm_year counts from 1900 and tm_mon from 0; years past 9999 simply take more digits.
    return fmt::format("{:04}-{:02}-{:02}{}{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, sep,
                       tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace

SystemTime now_utc() { return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()); }

std::string db_timestamp_text(SystemTime t) {
    Parts p = split(t);
    return date_time(p.tm, ' ') + fraction(p.nanos);
}

std::string rfc3339_text(SystemTime t) {
    Parts p = split(t);
    return date_time(p.tm, 'T') + fraction(p.nanos) + "+00:00";
}

std::optional<SystemTime> parse_rfc3339(std::string_view s) {
    // Reads exactly n digits at pos into out, failing if the text is too short or any character is
    // not a digit.
    auto digits = [&](std::size_t pos, std::size_t n, int& out) {
        if (pos + n > s.size()) return false;
        out = 0;
        for (std::size_t i = pos; i < pos + n; ++i) {
            if (s[i] < '0' || s[i] > '9') return false;
            out = out * 10 + (s[i] - '0');
        }
        return true;
    };
    int y, mo, d, h, mi, se;
    // The size check comes before any of s[4] to s[18] is read; 20 is the shortest form, seconds
    // followed by a one-character Z.
    if (!digits(0, 4, y) || s.size() < 20 || s[4] != '-' || !digits(5, 2, mo) || s[7] != '-' || !digits(8, 2, d) ||
        (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !digits(11, 2, h) || s[13] != ':' || !digits(14, 2, mi) ||
        s[16] != ':' || !digits(17, 2, se))
        return std::nullopt;
    // Only ranges are checked: second 60 admits a leap second, and a day such as February 31 goes
    // to timegm, which carries it into March.
    if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 60) return std::nullopt;
    std::size_t pos = 19;
    long long nanos = 0;
    if (pos < s.size() && s[pos] == '.') {
        ++pos;
        std::size_t start = pos;
        // Digits are weighted from 10^8 down and those past the ninth add nothing: ".5" gives
        // 500000000 ns.
        long long scale = 100000000;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
            if (scale > 0) nanos += (s[pos] - '0') * scale;
            scale /= 10;
            ++pos;
        }
        if (pos == start) return std::nullopt;
    }
    // A Z or a numeric offset is required; a time with neither is refused.
    if (pos >= s.size()) return std::nullopt;
    int offset_min = 0;
    if (s[pos] == 'Z' || s[pos] == 'z') {
        ++pos;
    } else if (s[pos] == '+' || s[pos] == '-') {
        int oh, om;
        if (!digits(pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(pos + 4, 2, om))
            return std::nullopt;
        // "+05:30" gives 330 minutes and "-05:30" gives -330.
        offset_min = (oh * 60 + om) * (s[pos] == '-' ? -1 : 1);
        pos += 6;
    } else {
        return std::nullopt;
    }
    if (pos != s.size()) return std::nullopt;
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = se;
    // timegm reads tm as UTC, and subtracting the offset converts the local time: 12:00+02:00
    // becomes 10:00 UTC.
    long long secs = static_cast<long long>(timegm(&tm)) - offset_min * 60LL;
    return SystemTime(std::chrono::nanoseconds(secs * 1000000000LL + nanos));
}

std::string month_text(SystemTime t) {
    Parts p = split(t);
    return fmt::format("{:04}-{:02}", p.tm.tm_year + 1900, p.tm.tm_mon + 1);
}

long long unix_millis(SystemTime t) {
    // duration_cast truncates toward zero, so 1.5 ms before the epoch gives -1.
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

}  // namespace corvane
