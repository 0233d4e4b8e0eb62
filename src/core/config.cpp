// The configuration file: a strict JSON reader that maps straight onto the
// record tree, and the pretty-printing writer.
//
// The reader is a single pass over the text with no document tree: each
// record pulls its members from the reader as they come, so the first fault
// met (syntax or mapping) ends the load and is reported at the place where
// reading stopped. Nesting is bounded (kMaxDepth), positions are computed only
// once an error occurs, and every scan moves forward, so hostile input costs
// time linear in its size.
#include "core/config.hpp"

#include <unistd.h>

#include <array>
#include <bitset>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <span>
#include <type_traits>

#include "common/files.hpp"
#include "common/text.hpp"

namespace corvane {

std::string default_timezone() { return "UTC"; }
std::string default_date_format() { return "YYYY-MM-DD HH:mm:ss"; }

Config default_config() {
    Config c;
    c.app = {"Corvane", "1.1.0"};
    c.database = {"data/delvora.db"};
    c.imap = {"imap.corvane-mail.example.com", 993, "office@corvane-mail.example.com", "hazelnut", true, 300};
    c.smtp = {"smtp.corvane-mail.example.com",
              587,
              "office@corvane-mail.example.com",
              "hazelnut",
              "no-reply@corvane-mail.example.com",
              "Corvane",
              25,
              false,
              465,
              "data/server.crt",
              "data/server.key"};
    c.pop3 = {110, 995, 100, true, "data/server.crt", "data/server.key"};
    c.admin = {8080, "127.0.0.1", "admin", std::string(kDefaultAdminPassword)};
    c.system = {1, "data/attachments", "data/mails", "info", false, false, default_timezone(), default_date_format()};
    return c;
}

namespace {

// ---------------------------------------------------------------------------
// UTF-8

void append_utf8(std::string& out, std::uint32_t cp) {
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

// ---------------------------------------------------------------------------
// The reader

constexpr int kMaxDepth = 128;

constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kInvalidNumber = "invalid number";
constexpr std::string_view kInvalidEscape = "invalid escape";
constexpr std::string_view kTrailingComma = "trailing comma";
constexpr std::string_view kTrailingCharacters = "trailing characters";

struct Number {
    enum Kind { Unsigned, Signed, Float } kind = Unsigned;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0;
};

std::string number_for_message(const Number& n) {
    switch (n.kind) {
        case Number::Unsigned: return fmt::format("integer `{}`", n.u);
        case Number::Signed: return fmt::format("integer `{}`", n.i);
        case Number::Float: break;
    }
    return fmt::format("floating point `{}`", float_text(n.f));
}

bool is_digit(int c) { return c >= '0' && c <= '9'; }

class Reader {
public:
    explicit Reader(std::string_view text) : s_(text) {}

    // The error of the failed read, with its position.
    [[nodiscard]] Error error() const {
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

    // Skips white space; returns the next byte without taking it, or -1 at the end.
    int peek_ws() {
        while (i_ < s_.size()) {
            char c = s_[i_];
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return static_cast<unsigned char>(c);
            ++i_;
        }
        return -1;
    }
    [[nodiscard]] int peek() const { return i_ < s_.size() ? static_cast<unsigned char>(s_[i_]) : -1; }
    void take() { ++i_; }
    [[nodiscard]] bool at_end() const { return i_ >= s_.size(); }

    // Fails at the place reading stopped.
    bool fail_here(std::string_view message) { return fail_at(i_, message); }
    // Fails at the byte looked at but not taken.
    bool fail_next(std::string_view message) { return fail_at(std::min(i_ + 1, s_.size()), message); }

    // Opening and closing a container (object or array) at the next byte.
    bool enter() {
        if (depth_ >= kMaxDepth) return fail_next("recursion limit exceeded");
        ++depth_;
        ++i_;
        return true;
    }
    void leave() { --depth_; }

    // The end of the text: only white space may follow the value.
    bool finish() {
        if (peek_ws() >= 0) return fail_next(kTrailingCharacters);
        return true;
    }

    // Reads the rest of a literal whose first letter was taken.
    bool ident(std::string_view rest) {
        for (char expected : rest) {
            if (at_end()) return fail_here(kEofValue);
            if (s_[i_++] != expected) return fail_here("expected ident");
        }
        return true;
    }

    // Reads a string whose opening quotation mark was taken; appends its text
    // to `out` unless that is null. `strict` rejects unpaired surrogates
    // (texts that are mapped must be valid Unicode).
    bool string(std::string* out, bool strict = true) {
        std::size_t start = i_;
        auto flush = [&] {
            if (out) out->append(s_.data() + start, i_ - start);
        };
        for (;;) {
            while (i_ < s_.size()) {
                unsigned char c = static_cast<unsigned char>(s_[i_]);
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

    // Reads a number at the next byte ('-' or a digit). With `evaluate`
    // false only its form is checked.
    bool number(Number& out, bool evaluate = true) {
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
            if (is_digit(peek())) return fail_next(kInvalidNumber);
        } else if (first >= '1' && first <= '9') {
            significand = static_cast<std::uint64_t>(first - '0');
            magnitude = 1;
            while (is_digit(peek())) {
                auto digit = static_cast<std::uint64_t>(s_[i_] - '0');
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
            if (magnitude + exponent > 0) return fail_here("number out of range");
            out.f = negative ? -0.0 : 0.0;
        } else if (res.ec != std::errc() || res.ptr != s_.data() + i_) {
            return fail_here(kInvalidNumber);  // cannot happen: the form was checked
        }
        return true;
    }

    // Reads a value that is not mapped: it must be well-formed, nothing more.
    bool skip_value() {
        int c = peek_ws();
        switch (c) {
            case -1: return fail_next(kEofValue);
            case 'n': take(); return ident("ull");
            case 't': take(); return ident("rue");
            case 'f': take(); return ident("alse");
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

    // Shared by mapped records and skipped containers: steps to the next
    // member or element, or reports the end ('}' or ']' left untaken).
    // Returns 1 for another item, 0 at the end, -1 on error.
    int next_item(bool& first, char close) {
        const bool object = close == '}';
        int c = peek_ws();
        if (c == close) return 0;
        std::string_view fault;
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
            if (c == close) fault = kTrailingComma;
            else if (c < 0) fault = kEofValue;
            else if (object && c != '"') fault = "key must be a string";
            else return 1;
        }
        fail_next(fault);
        return -1;
    }

    // Reads an object member name (at its opening quotation mark) and the colon after it.
    bool key(std::string* out, bool strict = true) {
        take();
        return string(out, strict);
    }
    bool colon() {
        int c = peek_ws();
        if (c == ':') {
            take();
            return true;
        }
        return fail_next(c < 0 ? kEofObject : "expected `:`");
    }

    // After the last element of an array that was mapped onto a record.
    bool end_of_array() {
        int c = peek_ws();
        if (c == ']') {
            take();
            return true;
        }
        if (c == ',') {
            take();
            return fail_next(peek_ws() == ']' ? kTrailingComma : kTrailingCharacters);
        }
        return fail_next(c < 0 ? kEofList : kTrailingCharacters);
    }

    // A value of the wrong kind at the next byte: reads it when it is a
    // scalar (so that the message can show it) and fails with
    // "invalid type: <found>, expected <expected>".
    bool invalid_type(std::string_view expected) {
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

private:
    bool fail_at(std::size_t index, std::string_view message) {
        error_index_ = index;
        message_ = message;
        return false;
    }

    // Reads the rest of an escape sequence; the backslash was taken.
    bool escape(std::string* out, bool strict) {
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

    bool hex4(std::uint32_t& value) {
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

    // "\u" was taken. A leading surrogate must be followed by an escaped
    // trailing one; together they name one character.
    bool unicode_escape(std::string* out, bool strict) {
        std::uint32_t cp;
        if (!hex4(cp)) return false;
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

    bool skip_container(char close) {
        if (!enter()) return false;
        bool first = true;
        for (;;) {
            int r = next_item(first, close);
            if (r < 0) return false;
            if (r == 0) break;
            if (close == '}' && !(key(nullptr, false) && colon())) return false;
            if (!skip_value()) return false;
        }
        take();
        leave();
        return true;
    }

    std::string_view s_;
    std::size_t i_ = 0;
    int depth_ = 0;
    std::size_t error_index_ = 0;
    std::string message_;
};

// ---------------------------------------------------------------------------
// Mapping values onto the records

bool read_value(Reader& r, std::string& out) {
    int c = r.peek_ws();
    if (c < 0) return r.fail_next(kEofValue);
    if (c != '"') return r.invalid_type("a string");
    r.take();
    out.clear();
    return r.string(&out);
}

bool read_value(Reader& r, bool& out) {
    int c = r.peek_ws();
    if (c < 0) return r.fail_next(kEofValue);
    if (c == 't' || c == 'f') {
        r.take();
        if (!r.ident(c == 't' ? "rue" : "alse")) return false;
        out = c == 't';
        return true;
    }
    return r.invalid_type("a boolean");
}

template <class T>
constexpr std::string_view kIntegerName = std::is_same_v<T, std::uint16_t>   ? "u16"
                                          : std::is_same_v<T, std::uint32_t> ? "u32"
                                          : std::is_same_v<T, std::uint64_t> ? "u64"
                                                                             : "i64";

template <class T>
    requires std::is_integral_v<T> && (!std::is_same_v<T, bool>)
bool read_value(Reader& r, T& out) {
    static_assert(kIntegerName<T> != "i64" || std::is_same_v<T, std::int64_t>);
    int c = r.peek_ws();
    if (c < 0) return r.fail_next(kEofValue);
    if (c != '-' && !is_digit(c)) return r.invalid_type(kIntegerName<T>);
    Number n;
    if (!r.number(n)) return false;
    using Limits = std::numeric_limits<T>;
    bool in_range = false;
    switch (n.kind) {
        case Number::Float:
            return r.fail_here(fmt::format("invalid type: {}, expected {}", number_for_message(n), kIntegerName<T>));
        case Number::Unsigned:
            in_range = n.u <= static_cast<std::uint64_t>(Limits::max());
            if (in_range) out = static_cast<T>(n.u);
            break;
        case Number::Signed:
            in_range = n.i >= static_cast<std::int64_t>(Limits::min());
            if (in_range) out = static_cast<T>(n.i);
            break;
    }
    if (!in_range)
        return r.fail_here(fmt::format("invalid value: {}, expected {}", number_for_message(n), kIntegerName<T>));
    return true;
}

void write_value(std::string& out, std::string_view text);
void write_value(std::string& out, bool v) { out += v ? "true" : "false"; }
template <class T>
    requires std::is_integral_v<T> && (!std::is_same_v<T, bool>)
void write_value(std::string& out, T v) {
    out += fmt::format("{}", v);
}

template <class R>
struct FieldSpec {
    std::string_view name;
    bool required;
    bool (*read)(Reader&, R&);
    void (*write)(std::string&, const R&, int indent);
};

template <class R>
struct RecordSpec {
    std::string_view name;
    std::span<const FieldSpec<R>> fields;
    // The record with the values that keys absent from the file take.
    R (*absent)();
};

template <class R>
bool read_record(Reader& r, const RecordSpec<R>& spec, R& out);
template <class R>
void write_record(std::string& out, const RecordSpec<R>& spec, const R& record, int indent);

const RecordSpec<AppConfig>& spec_of(const AppConfig&);
const RecordSpec<DatabaseConfig>& spec_of(const DatabaseConfig&);
const RecordSpec<ImapConfig>& spec_of(const ImapConfig&);
const RecordSpec<SmtpConfig>& spec_of(const SmtpConfig&);
const RecordSpec<Pop3Config>& spec_of(const Pop3Config&);
const RecordSpec<AdminConfig>& spec_of(const AdminConfig&);
const RecordSpec<SystemConfig>& spec_of(const SystemConfig&);
const RecordSpec<Config>& spec_of(const Config&);

template <class R>
concept Record = requires(const R& record) { spec_of(record); };

template <Record R>
bool read_value(Reader& r, R& out) {
    return read_record(r, spec_of(out), out);
}
template <Record R>
void write_value(std::string& out, const R& record, int indent) {
    write_record(out, spec_of(record), record, indent);
}

template <class V>
void write_any(std::string& out, const V& v, int indent) {
    if constexpr (requires { write_value(out, v, indent); }) {
        write_value(out, v, indent);
    } else {
        write_value(out, v);
    }
}

template <auto Member, class R>
constexpr FieldSpec<R> key(std::string_view name, bool required = true) {
    return {name, required, [](Reader& r, R& rec) { return read_value(r, rec.*Member); },
            [](std::string& out, const R& rec, int indent) { write_any(out, rec.*Member, indent); }};
}

// Members in declaration order: the order of the file and of missing-key reports.
constexpr FieldSpec<AppConfig> kAppFields[] = {
    key<&AppConfig::name, AppConfig>("name"),
    key<&AppConfig::version, AppConfig>("version"),
};
constexpr FieldSpec<DatabaseConfig> kDatabaseFields[] = {
    key<&DatabaseConfig::path, DatabaseConfig>("path"),
};
constexpr FieldSpec<ImapConfig> kImapFields[] = {
    key<&ImapConfig::host, ImapConfig>("host"),
    key<&ImapConfig::port, ImapConfig>("port"),
    key<&ImapConfig::username, ImapConfig>("username"),
    key<&ImapConfig::password, ImapConfig>("password"),
    key<&ImapConfig::use_tls, ImapConfig>("use_tls"),
    key<&ImapConfig::poll_interval, ImapConfig>("poll_interval"),
};
constexpr FieldSpec<SmtpConfig> kSmtpFields[] = {
    key<&SmtpConfig::host, SmtpConfig>("host"),
    key<&SmtpConfig::port, SmtpConfig>("port"),
    key<&SmtpConfig::username, SmtpConfig>("username"),
    key<&SmtpConfig::password, SmtpConfig>("password"),
    key<&SmtpConfig::from_address, SmtpConfig>("from_address"),
    key<&SmtpConfig::display_name, SmtpConfig>("display_name"),
    key<&SmtpConfig::relay_port, SmtpConfig>("relay_port"),
    key<&SmtpConfig::enable_ssl, SmtpConfig>("enable_ssl", false),
    key<&SmtpConfig::ssl_port, SmtpConfig>("ssl_port", false),
    key<&SmtpConfig::ssl_cert_path, SmtpConfig>("ssl_cert_path", false),
    key<&SmtpConfig::ssl_key_path, SmtpConfig>("ssl_key_path", false),
};
constexpr FieldSpec<Pop3Config> kPop3Fields[] = {
    key<&Pop3Config::port, Pop3Config>("port"),
    key<&Pop3Config::tls_port, Pop3Config>("tls_port"),
    key<&Pop3Config::max_connections, Pop3Config>("max_connections"),
    key<&Pop3Config::enable_tls, Pop3Config>("enable_tls"),
    key<&Pop3Config::ssl_cert_path, Pop3Config>("ssl_cert_path", false),
    key<&Pop3Config::ssl_key_path, Pop3Config>("ssl_key_path", false),
};
constexpr FieldSpec<AdminConfig> kAdminFields[] = {
    key<&AdminConfig::port, AdminConfig>("port"),
    key<&AdminConfig::bind_address, AdminConfig>("bind_address"),
    key<&AdminConfig::username, AdminConfig>("username"),
    key<&AdminConfig::password, AdminConfig>("password"),
};
constexpr FieldSpec<SystemConfig> kSystemFields[] = {
    key<&SystemConfig::default_employee_id, SystemConfig>("default_employee_id"),
    key<&SystemConfig::attachment_dir, SystemConfig>("attachment_dir"),
    key<&SystemConfig::mail_dir, SystemConfig>("mail_dir"),
    key<&SystemConfig::log_level, SystemConfig>("log_level"),
    key<&SystemConfig::hide_external_addresses, SystemConfig>("hide_external_addresses", false),
    key<&SystemConfig::enable_ssl, SystemConfig>("enable_ssl", false),
    key<&SystemConfig::timezone, SystemConfig>("timezone", false),
    key<&SystemConfig::date_format, SystemConfig>("date_format", false),
};
constexpr FieldSpec<Config> kConfigFields[] = {
    key<&Config::app, Config>("app"),       key<&Config::database, Config>("database"),
    key<&Config::imap, Config>("imap"),     key<&Config::smtp, Config>("smtp"),
    key<&Config::pop3, Config>("pop3"),     key<&Config::admin, Config>("admin"),
    key<&Config::system, Config>("system"),
};

template <class R>
R plain() {
    return R{};
}
SystemConfig system_absent() {
    SystemConfig s;
    s.timezone = default_timezone();
    s.date_format = default_date_format();
    return s;
}

// clang-format off
const RecordSpec<AppConfig>& spec_of(const AppConfig&) { static constexpr RecordSpec<AppConfig> s{"AppConfig", kAppFields, plain}; return s; }
const RecordSpec<DatabaseConfig>& spec_of(const DatabaseConfig&) { static constexpr RecordSpec<DatabaseConfig> s{"DatabaseConfig", kDatabaseFields, plain}; return s; }
const RecordSpec<ImapConfig>& spec_of(const ImapConfig&) { static constexpr RecordSpec<ImapConfig> s{"ImapConfig", kImapFields, plain}; return s; }
const RecordSpec<SmtpConfig>& spec_of(const SmtpConfig&) { static constexpr RecordSpec<SmtpConfig> s{"SmtpConfig", kSmtpFields, plain}; return s; }
const RecordSpec<Pop3Config>& spec_of(const Pop3Config&) { static constexpr RecordSpec<Pop3Config> s{"Pop3Config", kPop3Fields, plain}; return s; }
const RecordSpec<AdminConfig>& spec_of(const AdminConfig&) { static constexpr RecordSpec<AdminConfig> s{"AdminConfig", kAdminFields, plain}; return s; }
const RecordSpec<SystemConfig>& spec_of(const SystemConfig&) { static constexpr RecordSpec<SystemConfig> s{"SystemConfig", kSystemFields, system_absent}; return s; }
const RecordSpec<Config>& spec_of(const Config&) { static constexpr RecordSpec<Config> s{"Config", kConfigFields, plain}; return s; }
// clang-format on

constexpr std::size_t kMaxFields = 16;
static_assert(std::size(kSmtpFields) <= kMaxFields && std::size(kSystemFields) <= kMaxFields);

// A record is an object of its keys, or an array of its values in
// declaration order.
template <class R>
bool read_record(Reader& r, const RecordSpec<R>& spec, R& out) {
    const auto& fields = spec.fields;
    int c = r.peek_ws();
    if (c < 0) return r.fail_next(kEofValue);
    if (c != '{' && c != '[') return r.invalid_type(fmt::format("struct {}", spec.name));
    const char close = c == '{' ? '}' : ']';
    if (!r.enter()) return false;
    out = spec.absent();

    // Errors of the record as a whole are reported after its closing bracket
    // when that is next.
    auto fail_record = [&](std::string message) {
        if (r.peek_ws() == close) r.take();
        return r.fail_here(message);
    };

    bool first = true;
    if (close == ']') {
        std::size_t count = 0;
        bool ended = false;
        for (const auto& field : fields) {
            int item = ended ? 0 : r.next_item(first, ']');
            if (item < 0) return false;
            if (item == 0) {
                ended = true;
                if (!field.required) continue;
                return fail_record(fmt::format("invalid length {}, expected struct {} with {} element{}", count,
                                               spec.name, fields.size(), fields.size() == 1 ? "" : "s"));
            }
            if (!field.read(r, out)) return false;
            ++count;
        }
        if (!r.end_of_array()) return false;
        r.leave();
        return true;
    }

    std::bitset<kMaxFields> present;
    std::string name;
    for (;;) {
        int item = r.next_item(first, '}');
        if (item < 0) return false;
        if (item == 0) break;
        name.clear();
        if (!r.key(&name)) return false;
        std::size_t index = 0;
        while (index < fields.size() && fields[index].name != name) ++index;
        if (index < fields.size() && present[index]) return fail_record(fmt::format("duplicate field `{}`", name));
        if (!r.colon()) return false;
        if (index == fields.size()) {
            if (!r.skip_value()) return false;
            continue;
        }
        present[index] = true;
        if (!fields[index].read(r, out)) return false;
    }
    for (std::size_t k = 0; k < fields.size(); ++k) {
        if (fields[k].required && !present[k]) return fail_record(fmt::format("missing field `{}`", fields[k].name));
    }
    r.take();  // '}'
    r.leave();
    return true;
}

// ---------------------------------------------------------------------------
// The writer

// A JSON string. Text that is not valid UTF-8 (which the file could not hold)
// has each faulty sequence replaced by U+FFFD, so what is saved always loads.
void write_value(std::string& out, std::string_view text) {
    const std::string valid = utf8_make_valid(text);
    out += '"';
    for (char ch : valid) {
        unsigned char c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                if (c < 0x20) out += fmt::format("\\u{:04x}", c);
                else out += ch;
        }
    }
    out += '"';
}

template <class R>
void write_record(std::string& out, const RecordSpec<R>& spec, const R& record, int indent) {
    out += '{';
    bool first = true;
    for (const auto& field : spec.fields) {
        out += first ? "\n" : ",\n";
        first = false;
        out.append(static_cast<std::size_t>(indent + 2), ' ');
        write_value(out, field.name);
        out += ": ";
        field.write(out, record, indent + 2);
    }
    out += '\n';
    out.append(static_cast<std::size_t>(indent), ' ');
    out += '}';
}

}  // namespace

Result<Config> parse_config(std::string_view text) {
    if (!is_valid_utf8(text)) return fail("stream did not contain valid UTF-8");
    Reader reader(text);
    Config config;
    if (!read_record(reader, spec_of(config), config) || !reader.finish()) return fail(reader.error());
    return config;
}

Result<Config> load_config(const std::string& path) {
    std::string text = TRY(read_file(path));
    return parse_config(text);
}

std::string config_to_json(const Config& config) {
    std::string out;
    out.reserve(1536);
    write_record(out, spec_of(config), config, 0);
    return out;
}

// The file holds passwords: it is readable by its owner only. It is written
// beside its final name and renamed into place, so a crash or a full disk
// leaves the previous file intact rather than a truncated one.
namespace {
// The file a path names in the end: a symbolic link (also one to another
// link) is followed to its final target, relative targets taken from the
// link's folder. A missing target is the path to create.
Result<std::string> final_target(const std::string& path) {
    constexpr int kMaxLinks = 40;  // as the kernel's own limit
    std::string current = path;
    for (int i = 0; i < kMaxLinks; ++i) {
        std::array<char, 4096> buf{};
        const ssize_t n = ::readlink(current.c_str(), buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINVAL || errno == ENOENT) return current;  // not a link, or nothing there
            return fail(last_os_error());
        }
        if (static_cast<std::size_t>(n) >= buf.size()) return fail(os_error(ENAMETOOLONG));
        std::string target(buf.data(), static_cast<std::size_t>(n));
        if (target.front() != '/') {
            const auto slash = current.rfind('/');
            if (slash != std::string::npos) target = current.substr(0, slash + 1) + target;
        }
        current = std::move(target);
    }
    return fail(os_error(ELOOP));
}
}  // namespace

Status save_config(const std::string& path, const Config& config) {
    // Written beside the link's target and renamed onto it: the link stays
    // and its target receives the bytes.
    const std::string target = TRY(final_target(path));
    return write_file_atomic(target, config_to_json(config), 0600);
}

Status ensure_data_dir() { return create_dirs("data"); }

namespace {
// A variable that is set is used as it is, also when empty; one whose value
// is not valid UTF-8 counts as unset.
std::string path_from(const char* variable) {
    const char* v = std::getenv(variable);
    if (v == nullptr || !is_valid_utf8(v)) return kDefaultConfigPath;
    return v;
}
}  // namespace

std::string console_config_path() { return path_from("CORVANE_CONFIG"); }
std::string service_config_path() { return path_from("DELVORA_CONFIG"); }

}  // namespace corvane
