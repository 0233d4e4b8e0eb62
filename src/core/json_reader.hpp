// The strict JSON reader of the configuration file: a single pass over the
// text with no document tree. The caller pulls each value from the reader as
// it maps it, so the first fault met (syntax or mapping) ends the read and is
// reported at the place where reading stopped, as "<message> at line <n>
// column <m>". Nesting is bounded, positions are computed only once an error
// occurs, and every scan moves forward, so hostile input costs time linear in
// its size.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace corvane::json_reader {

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

// A number as a type error shows it: "integer `7`", "floating point `1.5`".
std::string number_for_message(const Number& n);

inline bool is_digit(int c) { return c >= '0' && c <= '9'; }

class Reader {
public:
    explicit Reader(std::string_view text) : s_(text) {}

    // The error of the failed read, with its position.
    [[nodiscard]] Error error() const;

    // Skips white space; returns the next byte without taking it, or -1 at the end.
    int peek_ws();
    [[nodiscard]] int peek() const { return i_ < s_.size() ? static_cast<unsigned char>(s_[i_]) : -1; }
    void take() { ++i_; }
    [[nodiscard]] bool at_end() const { return i_ >= s_.size(); }

    // Fails at the place reading stopped.
    bool fail_here(std::string_view message) { return fail_at(i_, message); }
    // Fails at the byte looked at but not taken.
    bool fail_next(std::string_view message) { return fail_at(std::min(i_ + 1, s_.size()), message); }

    // Opening and closing a container (object or array) at the next byte.
    bool enter();
    void leave() { --depth_; }

    // The end of the text: only white space may follow the value.
    bool finish() {
        if (peek_ws() >= 0) return fail_next(kTrailingCharacters);
        return true;
    }

    // Reads the rest of a literal whose first letter was taken.
    bool ident(std::string_view rest);

    // Reads a string whose opening quotation mark was taken; appends its text
    // to `out` unless that is null. `strict` rejects unpaired surrogates
    // (texts that are mapped must be valid Unicode).
    bool string(std::string* out, bool strict = true);

    // Reads a number at the next byte ('-' or a digit). With `evaluate`
    // false only its form is checked.
    bool number(Number& out, bool evaluate = true);

    // Reads a value that is not mapped: it must be well-formed, nothing more.
    bool skip_value();

    // Shared by mapped records and skipped containers: steps to the next
    // member or element, or reports the end ('}' or ']' left untaken).
    // Returns 1 for another item, 0 at the end, -1 on error.
    int next_item(bool& first, char close);

    // Reads an object member name (at its opening quotation mark) and the colon after it.
    bool key(std::string* out, bool strict = true) {
        take();
        return string(out, strict);
    }
    bool colon();

    // After the last element of an array that was mapped onto a record.
    bool end_of_array();

    // A value of the wrong kind at the next byte: reads it when it is a
    // scalar (so that the message can show it) and fails with
    // "invalid type: <found>, expected <expected>".
    bool invalid_type(std::string_view expected);

private:
    bool fail_at(std::size_t index, std::string_view message);

    // Reads the rest of an escape sequence; the backslash was taken.
    bool escape(std::string* out, bool strict);

    bool hex4(std::uint32_t& value);

    // "\u" was taken. A leading surrogate must be followed by an escaped
    // trailing one; together they name one character.
    bool unicode_escape(std::string* out, bool strict);

    bool skip_container(char close);

    std::string_view s_;
    std::size_t i_ = 0;
    int depth_ = 0;
    std::size_t error_index_ = 0;
    std::string message_;
};

}  // namespace corvane::json_reader
