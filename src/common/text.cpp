/*
 * Provides ASCII case and white-space helpers for protocol keywords and header lines, plus UTF-8
 * checking and repair. utf8_sequence_length is the one decoder of a sequence. is_valid_utf8 calls
 * it for each non-ASCII byte after skipping ASCII eight bytes at a time. utf8_make_valid calls it
 * again, only for text that failed that check, to copy valid sequences and replace each faulty
 * stretch it reports through valid_prefix.
 */
#include "common/text.hpp"

#include <cstdint>
#include <cstring>

namespace corvane {

namespace {

// The single-char form that the string helpers share; every byte outside A-Z, including those at
// or above 0x80, passes through unchanged.
constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    return true;
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = ascii_lower(c);
    return out;
}

std::string ascii_upper(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

bool ascii_istarts_with(std::string_view text, std::string_view prefix) {
    // The size check comes first so substr never shortens the prefix; an empty prefix matches any
    // text.
    return text.size() >= prefix.size() && ascii_iequals(text.substr(0, prefix.size()), prefix);
}

std::string_view header_field_name(std::string_view line) {
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return {};
    std::string_view name = line.substr(0, colon);
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
    for (char c : name)
        if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return {};
    return name;
}

std::string_view trim_ascii_space(std::string_view s) {
    while (!s.empty() && is_ascii_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_ascii_space(s.back())) s.remove_suffix(1);
    return s;
}

// White space is skipped first, so in trailing space the word is empty and pos ends at s.size().
std::string_view next_word(std::string_view s, std::size_t& pos) {
    while (pos < s.size() && is_ascii_space(s[pos])) ++pos;
    std::size_t start = pos;
    while (pos < s.size() && !is_ascii_space(s[pos])) ++pos;
    return s.substr(start, pos - start);
}

std::size_t utf8_sequence_length(std::string_view s, std::size_t i, std::size_t* valid_prefix) {
    // s[i] is read without a bounds check, so i must be below s.size(); the later bytes are
    // checked against the size.
    auto byte = [&](std::size_t k) -> unsigned { return static_cast<unsigned char>(s[k]); };
    unsigned b0 = byte(i);
    if (valid_prefix) *valid_prefix = 1;
    if (b0 < 0x80) return 1;
    std::size_t len;
    unsigned lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        if (b0 == 0xE0) lo = 0xA0;  // no overlong forms
        if (b0 == 0xED) hi = 0x9F;  // no surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        if (b0 == 0xF0) lo = 0x90;  // no overlong forms
        if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
        // Any other lead byte is invalid: 80-BF are continuation bytes, C0 and C1 could only begin
        // overlong forms, and F5-FF lie beyond U+10FFFF.
        return 0;
    }
    for (std::size_t k = 1; k < len; ++k) {
        // A sequence cut off by the end of the text is invalid; valid_prefix still counts the
        // bytes that matched.
        if (i + k >= s.size()) return 0;
        unsigned b = byte(i + k);
        if (k == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return 0;
        // Example: E2 82 followed by 'A' fails at k = 2 with valid_prefix 2, so one replacement
        // covers E2 82 and 'A' is read next.
        if (valid_prefix) *valid_prefix = k + 1;
    }
    return len;
}

bool is_valid_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        // Fast path over ASCII, eight bytes at a time.
        while (text.size() - i >= 8) {
            std::uint64_t word;
            std::memcpy(&word, text.data() + i, 8);
            // memcpy reads the word without any alignment requirement; a byte with its high bit
            // set stops the skip, and the byte-wise code takes over there.
            if (word & 0x8080808080808080ull) break;
            i += 8;
        }
        if (i >= text.size()) break;
        if (static_cast<unsigned char>(text[i]) < 0x80) {
            ++i;
            continue;
        }
        // Only reached for a byte at or above 0x80, so the result is 0 or a length of 2 to 4.
        std::size_t len = utf8_sequence_length(text, i);
        if (len == 0) return false;
        i += len;
    }
    return true;
}

std::string utf8_make_valid(std::string_view bytes) {
    // Valid input is copied unchanged; only failing text is scanned a second time.
    if (is_valid_utf8(bytes)) return std::string(bytes);
    std::string out;
    // Each replacement is three bytes and may stand for a single one, hence the small extra room.
    out.reserve(bytes.size() + 8);
    std::size_t i = 0;
    while (i < bytes.size()) {
        std::size_t prefix = 1;
        std::size_t len = utf8_sequence_length(bytes, i, &prefix);
        if (len == 0) {
            // After the replacement the scan resumes right after the bytes that still looked like
            // a sequence, so the byte that broke it is tried again as a new start.
            out += "\xEF\xBF\xBD";
            i += prefix;
        } else {
            out.append(bytes.substr(i, len));
            i += len;
        }
    }
    return out;
}

}  // namespace corvane
