// The text of the POP3 wire: command lines and their words, and the
// byte-stuffed text of the RETR reply.
#include "pop3/pop3_text.hpp"

#include "common/text.hpp"

namespace corvane {

// A signed 64-bit decimal number with an optional sign, nothing else.
std::optional<std::int64_t> parse_message_number(std::string_view s) {
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return std::nullopt;
    // Accumulate as a negative number so that INT64_MIN fits.
    std::int64_t value = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        int digit = c - '0';
        if (value < (INT64_MIN + digit) / 10) return std::nullopt;
        value = value * 10 - digit;
    }
    if (!negative) {
        if (value == INT64_MIN) return std::nullopt;
        value = -value;
    }
    return value;
}

// The password is everything after the command word and one separator, so
// that passwords holding spaces work.
std::string password_argument(std::string_view line) {
    std::size_t pos = 0;
    next_word(line, pos);
    if (pos < line.size()) ++pos;  // the one separator
    std::string_view rest = line.substr(pos);
    if (trim_ascii_space(rest).empty()) return {};
    return std::string(rest);
}

bool is_pop3_quit(std::string_view line) {
    std::size_t pos = 0;
    return ascii_iequals(next_word(line, pos), "quit");
}

std::optional<std::size_t> find_header_end(std::string_view text) {
    if (auto end = HeaderEndFinder().feed(text)) return static_cast<std::size_t>(*end);
    return std::nullopt;
}

std::optional<std::uint64_t> HeaderEndFinder::feed(std::string_view piece) {
    for (std::size_t i = 0; i < piece.size();) {
        switch (state_) {
            case State::LineStart:
                if (piece[i] == '\n') return offset_ + i;
                if (piece[i] == '\r') {
                    state_ = State::Cr;
                    ++i;
                } else {
                    state_ = State::InLine;
                }
                break;
            case State::Cr:
                if (piece[i] == '\n') return offset_ + i - 1;
                state_ = State::InLine;
                break;
            case State::InLine: {
                const std::size_t lf = piece.find('\n', i);
                if (lf == std::string_view::npos) {
                    i = piece.size();
                } else {
                    state_ = State::LineStart;
                    i = lf + 1;
                }
                break;
            }
        }
    }
    offset_ += piece.size();
    return std::nullopt;
}

namespace {
// What finish() may add: a line end and the terminating line.
constexpr std::size_t kTerminatorRoom = 5;
}  // namespace

void Pop3StuffedText::feed(std::string_view text, std::string& out) {
    if (text.empty()) return;
    const std::size_t first = out.size();
    // Room for the text, a stuffed dot or CR on a line in 32 and the
    // terminating line, so that the piece is appended line by line without
    // the reply growing (and being copied) again and again.
    out.reserve(first + text.size() + text.size() / 32 + kTerminatorRoom);
    std::size_t pos = 0;
    while (pos < text.size()) {
        if (line_start_ && text[pos] == '.') out += '.';
        line_start_ = false;
        std::size_t lf = text.find('\n', pos);
        if (lf == std::string_view::npos) {
            out.append(text.substr(pos));
            break;
        }
        out.append(text.substr(pos, lf - pos));
        // The byte before this line feed: in this piece, or the last one served.
        const char before = lf > 0 ? text[lf - 1] : last_;
        if (crlf_ && before != '\r') out += '\r';
        out += '\n';
        line_start_ = true;
        pos = lf + 1;
    }
    const std::size_t added = out.size() - first;
    before_last_ = added >= 2 ? out[out.size() - 2] : last_;
    last_ = out.back();
    empty_ = false;
}

void Pop3StuffedText::finish(std::string& out) {
    if (!empty_ && !(before_last_ == '\r' && last_ == '\n')) out += "\r\n";
    out += ".\r\n";
}

}  // namespace corvane
