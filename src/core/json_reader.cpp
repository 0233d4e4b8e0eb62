/*
 * Implements the pull reader: each Reader method consumes bytes of s_ by advancing the cursor i_,
 * and on a fault records an index and message through fail_at and returns false, so callers only
 * propagate false and ask error() for the positioned text afterwards. Nested containers pass
 * through enter and leave, which keep depth_ under a fixed limit. Numbers come out as unsigned,
 * signed or float, and the helpers at the top render strings and numbers for type-error messages.
 */
#include "core/json_reader.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include "common/text.hpp"

namespace corvane::json_reader {

namespace {

// enter refuses a new container once 128 are open, so the 129th nested '[' or '{' fails with the
// recursion message.
constexpr int kMaxDepth = 128;

// ---------------------------------------------------------------------------
// UTF-8

void append_utf8(std::string& out, std::uint32_t cp) {
    // Encodes one code point as UTF-8 in one to four bytes; for example 0xE9 becomes 0xC3 (0xC0 |
    // 0xE9 >> 6) then 0xA9 (0x80 | 0x29).
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// ---------------------------------------------------------------------------
// Texts used in error messages

// A text as it appears in a type error: in double quotes, with quotation
// marks, backslashes and control characters escaped.
std::string quoted_for_message(std::string_view s) {
    std::string out = "\"";
    std::size_t i = 0;
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        std::uint32_t cp = c;
        std::size_t len = 1;
        if (c >= 0x80) {
            len = utf8_sequence_length(s, i);
            if (len == 0) len = 1;  // cannot happen: the text was checked
            // A multibyte sequence is decoded so that C1 controls can be recognised: the lead byte
            // keeps its low bits under the mask 0x7F >> len (0x1F for two bytes, 0x0F for three,
            // 0x07 for four) and each continuation byte adds six more.
            cp = len == 1 ? c : c & (0x7Fu >> len);
            for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3Fu);
        }
        switch (cp) {
            case '\0': out += "\\0"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            case '\n': out += "\\n"; break;
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            default:
                if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F)) {
                    out += fmt::format("\\u{{{:x}}}", cp);
                } else {
                    out.append(s.substr(i, len));
                }
        }
        i += len;
    }
    out += '"';
    return out;
}

// The shortest text that reads back as `v`: plain decimal with at least one
// fraction digit for moderate magnitudes ("995.0", "0.001"), else scientific
// ("1.8446744073709552e19", "1e-7").
std::string float_text(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";
    char buf[64];
    // Scientific format with no precision gives the shortest digits that read back as v, e.g.
    // 995.0 as 9.95e+02; those digits and the exponent are laid out again below.
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
    std::string out;
    if (sci.front() == '-') {
        out += '-';
        sci.remove_prefix(1);
    }
    std::size_t e = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e))
        if (c != '.') digits += c;
    int exponent = 0;
    std::string_view exp_text = sci.substr(e + 1);
    if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
    std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);

    const int length = static_cast<int>(digits.size());
    const int kk = exponent + 1;  // 10^(kk-1) <= |v| < 10^kk
    // k counts the zeros between the digits and the decimal point: 995.0 gives digits '995', kk 3
    // and k 0, so the first branch writes '995.0'; 1.5 gives digits '15', kk 1 and k -1, so the
    // second writes '1.5'.
    const int k = kk - length;
    if (k >= 0 && kk <= 16) {
        out += digits;
        out.append(static_cast<std::size_t>(k), '0');
        out += ".0";
    } else if (kk > 0 && kk <= 16) {
        out += digits.substr(0, static_cast<std::size_t>(kk));
        out += '.';
        out += digits.substr(static_cast<std::size_t>(kk));
    } else if (kk > -5 && kk <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-kk), '0');
        out += digits;
    } else {
        out += digits.front();
        if (length > 1) {
            out += '.';
            out += digits.substr(1);
        }
        out += fmt::format("e{}", kk - 1);
    }
    return out;
}

}  // namespace

std::string number_for_message(const Number& n) {
    switch (n.kind) {
        case Number::Unsigned: return fmt::format("integer `{}`", n.u);
        case Number::Signed: return fmt::format("integer `{}`", n.i);
        case Number::Float: break;
    }
    return fmt::format("floating point `{}`", float_text(n.f));
}

Error Reader::error() const {
    // Line counted from 1; column = bytes read on that line.
    std::size_t line_start = 0;
    std::size_t line = 1;
    for (std::size_t k = 0; k < error_index_; ++k) {
        if (s_[k] == '\n') {
            ++line;
            line_start = k + 1;
        }
    }
    return Error(fmt::format("{} at line {} column {}", message_, line, error_index_ - line_start));
}

int Reader::peek_ws() {
    while (i_ < s_.size()) {
        char c = s_[i_];
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return static_cast<unsigned char>(c);
        ++i_;
    }
    return -1;
}

bool Reader::enter() {
    if (depth_ >= kMaxDepth) return fail_next("recursion limit exceeded");
    ++depth_;
    ++i_;
    return true;
}

bool Reader::ident(std::string_view rest) {
    for (char expected : rest) {
        if (at_end()) return fail_here(kEofValue);
        // The cursor advances before the comparison, so in "nulx" the failure lands just past the
        // x.
        if (s_[i_++] != expected) return fail_here("expected ident");
    }
    return true;
}

bool Reader::string(std::string* out, bool strict) {
    std::size_t start = i_;
    // Plain bytes are appended in runs from start up to the cursor rather than one at a time; with
    // out null the string is only validated.
    auto flush = [&] {
        if (out) out->append(s_.data() + start, i_ - start);
    };
    for (;;) {
        while (i_ < s_.size()) {
            unsigned char c = static_cast<unsigned char>(s_[i_]);
            // Only the closing quote, a backslash or a raw byte below 0x20 ends a run; bytes 0x80
            // and above pass through unchanged.
            if (c == '"' || c == '\\' || c < 0x20) break;
            ++i_;
        }
        if (at_end()) return fail_here(kEofString);
        char c = s_[i_];
        if (c == '"') {
            flush();
            ++i_;
            return true;
        }
        if (c == '\\') {
            flush();
            ++i_;
            if (!escape(out, strict)) return false;
            start = i_;
            continue;
        }
        ++i_;
        return fail_here("control character (\\u0000-\\u001F) found while parsing a string");
    }
}

bool Reader::number(Number& out, bool evaluate) {
    const std::size_t start = i_;
    bool negative = false;
    if (s_[i_] == '-') {
        negative = true;
        ++i_;
    }
    if (at_end()) return fail_here(kEofValue);
    char first = s_[i_++];
    std::uint64_t significand = 0;
    bool is_float = false;  // a fraction, an exponent, or too large for 64 bits
    // Decimal exponent of the first significant digit, for telling
    // overflow from underflow.
    long long magnitude = 0;
    if (first == '0') {
        // A zero may not be followed by another digit, so '01' fails at its second byte while '0',
        // '0.5' and '0e3' go on.
        if (is_digit(peek())) return fail_next(kInvalidNumber);
    } else if (first >= '1' && first <= '9') {
        significand = static_cast<std::uint64_t>(first - '0');
        magnitude = 1;
        while (is_digit(peek())) {
            auto digit = static_cast<std::uint64_t>(s_[i_] - '0');
            // Once another digit would pass the 64-bit maximum the number is marked float and the
            // significand stops growing; 18446744073709551616 is therefore read later as a double.
            if (!is_float && significand > (std::numeric_limits<std::uint64_t>::max() - digit) / 10)
                is_float = true;
            if (!is_float) significand = significand * 10 + digit;
            ++magnitude;
            ++i_;
        }
    } else {
        return fail_here(kInvalidNumber);
    }
    if (peek() == '.') {
        ++i_;
        if (!is_digit(peek())) return fail_next(at_end() ? kEofValue : kInvalidNumber);
        bool leading = magnitude == 0;
        while (is_digit(peek())) {
            // Zeros right after the point in a number whose integer part is 0 lower magnitude, so
            // '0.001' ends with magnitude -2.
            if (leading && s_[i_] == '0') --magnitude;
            else leading = false;
            ++i_;
        }
        is_float = true;
    }
    long long exponent = 0;
    if (peek() == 'e' || peek() == 'E') {
        ++i_;
        bool exp_negative = false;
        if (peek() == '+' || peek() == '-') exp_negative = s_[i_++] == '-';
        if (at_end()) return fail_here(kEofValue);
        if (!is_digit(s_[i_++])) return fail_here(kInvalidNumber);
        exponent = s_[i_ - 1] - '0';
        while (is_digit(peek())) {
            // Exponent digits past the cap are still consumed but no longer added, so the value
            // cannot overflow long long and magnitude + exponent keeps its sign.
            if (exponent < 100000000) exponent = exponent * 10 + (s_[i_] - '0');
            ++i_;
        }
        if (exp_negative) exponent = -exponent;
        is_float = true;
    }
    if (!evaluate) return true;

    if (!is_float) {
        if (!negative) {
            out.kind = Number::Unsigned;
            out.u = significand;
            return true;
        }
        constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;  // -INT64_MIN
        // Negative integers fit i64 down to -2^63; a magnitude of exactly 2^63 maps straight to
        // the minimum because negating it as int64 would overflow.
        if (significand <= kMinMagnitude) {
            out.kind = Number::Signed;
            out.i = significand == kMinMagnitude ? std::numeric_limits<std::int64_t>::min()
                                                 : -static_cast<std::int64_t>(significand);
            return true;
        }
        // Below the range of i64: read as a floating point value.
    }
    out.kind = Number::Float;
    auto res = std::from_chars(s_.data() + start, s_.data() + i_, out.f);
    if (res.ec == std::errc::result_out_of_range) {
        // An out-of-range result is split by magnitude + exponent: '1e400' gives 1 + 400 > 0 and
        // fails, while '0.001e-400' gives -2 - 400 and becomes a zero carrying the number's sign.
        if (magnitude + exponent > 0) return fail_here("number out of range");
        out.f = negative ? -0.0 : 0.0;
    } else if (res.ec != std::errc() || res.ptr != s_.data() + i_) {
        return fail_here(kInvalidNumber);  // cannot happen: the form was checked
    }
    return true;
}

bool Reader::skip_value() {
    int c = peek_ws();
    switch (c) {
        case -1: return fail_next(kEofValue);
        case 'n': take(); return ident("ull");
        case 't': take(); return ident("rue");
        case 'f': take(); return ident("alse");
        // Skipped strings are read non-strictly, so unpaired surrogate escapes in unmapped values
        // are accepted.
        case '"': take(); return string(nullptr, false);
        case '[': return skip_container(']');
        case '{': return skip_container('}');
        default:
            if (c == '-' || is_digit(c)) {
                Number ignored;
                return number(ignored, false);
            }
            return fail_next("expected value");
    }
}

int Reader::next_item(bool& first, char close) {
    const bool object = close == '}';
    int c = peek_ws();
    if (c == close) return 0;
    std::string_view fault;
    // A comma counts only between items; before the first item it takes the next branch and is
    // then rejected as a non-string key in an object, or by the value reader in an array.
    if (c == ',' && !first) {
        take();
        c = peek_ws();
    } else if (c >= 0) {
        if (!first) fault = object ? "expected `,` or `}`" : "expected `,` or `]`";
        first = false;
    } else {
        fault = object ? kEofObject : kEofList;
    }
    if (fault.empty()) {
        // After a comma the next byte decides: ']' as in "[1,]" is a trailing comma, the end of
        // text is an EOF error, and in an object anything but a quote is a bad key.
        if (c == close) fault = kTrailingComma;
        else if (c < 0) fault = kEofValue;
        else if (object && c != '"') fault = "key must be a string";
        else return 1;
    }
    fail_next(fault);
    return -1;
}

bool Reader::colon() {
    int c = peek_ws();
    if (c == ':') {
        take();
        return true;
    }
    return fail_next(c < 0 ? kEofObject : "expected `:`");
}

bool Reader::end_of_array() {
    int c = peek_ws();
    if (c == ']') {
        take();
        return true;
    }
    // A comma after the last mapped element fails either way: before ']' it is a trailing comma,
    // otherwise the array holds more elements than the record takes.
    if (c == ',') {
        take();
        return fail_next(peek_ws() == ']' ? kTrailingComma : kTrailingCharacters);
    }
    return fail_next(c < 0 ? kEofList : kTrailingCharacters);
}

bool Reader::invalid_type(std::string_view expected) {
    std::string found;
    int c = peek();
    std::string text;
    Number n;
    switch (c) {
        case 'n':
            take();
            if (!ident("ull")) return false;
            found = "null";
            break;
        case 't':
            take();
            if (!ident("rue")) return false;
            found = "boolean `true`";
            break;
        case 'f':
            take();
            if (!ident("alse")) return false;
            found = "boolean `false`";
            break;
        case '"':
            take();
            if (!string(&text)) return false;
            found = "string " + quoted_for_message(text);
            break;
        // Containers are not read, so the error points at their opening byte, while a scalar is
        // consumed first and the error falls just after it.
        case '[': found = "sequence"; break;
        case '{': found = "map"; break;
        default:
            if (c == '-' || is_digit(c)) {
                if (!number(n)) return false;
                found = number_for_message(n);
                break;
            }
            return fail_next("expected value");
    }
    return fail_here(fmt::format("invalid type: {}, expected {}", found, expected));
}

bool Reader::fail_at(std::size_t index, std::string_view message) {
    error_index_ = index;
    message_ = message;
    return false;
}

bool Reader::escape(std::string* out, bool strict) {
    if (at_end()) return fail_here(kEofString);
    char c = s_[i_++];
    char plain;
    switch (c) {
        case '"': plain = '"'; break;
        case '\\': plain = '\\'; break;
        case '/': plain = '/'; break;
        case 'b': plain = '\b'; break;
        case 'f': plain = '\f'; break;
        case 'n': plain = '\n'; break;
        case 'r': plain = '\r'; break;
        case 't': plain = '\t'; break;
        case 'u': return unicode_escape(out, strict);
        default: return fail_here(kInvalidEscape);
    }
    if (out) *out += plain;
    return true;
}

bool Reader::hex4(std::uint32_t& value) {
    // With fewer than four bytes left the cursor jumps to the end so the EOF error is placed
    // there; a non-hex digit skips all four, putting the error after the escape.
    if (s_.size() - i_ < 4) {
        i_ = s_.size();
        return fail_here(kEofString);
    }
    value = 0;
    for (int k = 0; k < 4; ++k) {
        char h = s_[i_ + static_cast<std::size_t>(k)];
        unsigned d;
        if (h >= '0' && h <= '9') d = static_cast<unsigned>(h - '0');
        else if (h >= 'a' && h <= 'f') d = static_cast<unsigned>(h - 'a' + 10);
        else if (h >= 'A' && h <= 'F') d = static_cast<unsigned>(h - 'A' + 10);
        else {
            i_ += 4;
            return fail_here(kInvalidEscape);
        }
        value = value * 16 + d;
    }
    i_ += 4;
    return true;
}

bool Reader::unicode_escape(std::string* out, bool strict) {
    std::uint32_t cp;
    if (!hex4(cp)) return false;
    // In non-strict mode only the four hex digits are checked and nothing is appended.
    if (!strict) return true;
    constexpr std::string_view kLone = "lone leading surrogate in hex escape";
    if (cp >= 0xDC00 && cp <= 0xDFFF) return fail_here(kLone);
    if (cp >= 0xD800 && cp <= 0xDBFF) {
        for (char expected : {'\\', 'u'}) {
            if (at_end()) return fail_here(kEofString);
            if (s_[i_++] != expected) return fail_here("unexpected end of hex escape");
        }
        std::uint32_t low;
        if (!hex4(low)) return false;
        if (low < 0xDC00 || low > 0xDFFF) return fail_here(kLone);
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    if (out) append_utf8(*out, cp);
    return true;
}

bool Reader::skip_container(char close) {
    if (!enter()) return false;
    bool first = true;
    for (;;) {
        int r = next_item(first, close);
        if (r < 0) return false;
        if (r == 0) break;
        if (close == '}' && !(key(nullptr, false) && colon())) return false;
        if (!skip_value()) return false;
    }
    // next_item left the closing byte untaken; it is taken here before the depth is released.
    take();
    leave();
    return true;
}

}  // namespace corvane::json_reader
