// The text of the POP3 wire: command lines and their words, and the RETR
// reply (the sender hiding and the byte-stuffed body).
#include "pop3/pop3_text.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "common/gmime.hpp"
#include "common/hidden_address.hpp"
#include "common/text.hpp"

namespace corvane {

// The next white-space separated word of `s` starting at `pos`; moves `pos` past it.
std::string_view next_command_word(std::string_view s, std::size_t& pos) {
    while (pos < s.size() && is_ascii_space(s[pos])) ++pos;
    std::size_t start = pos;
    while (pos < s.size() && !is_ascii_space(s[pos])) ++pos;
    return s.substr(start, pos - start);
}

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
    next_command_word(line, pos);
    if (pos < line.size()) ++pos;  // the one separator
    std::string_view rest = line.substr(pos);
    if (trim_ascii_space(rest).empty()) return {};
    return std::string(rest);
}

Pop3LineBuffer::Next Pop3LineBuffer::next(std::string& line) {
    if (too_long_) return Next::TooLong;
    std::string_view rest = std::string_view(pending_).substr(start_);
    std::size_t lf = rest.find('\n');
    if (lf == std::string_view::npos) {
        // One byte more than the limit may be the CR of a line end still on its way.
        if (rest.size() > kMaxLine + 1) {
            too_long_ = true;
            return Next::TooLong;
        }
        pending_.erase(0, start_);
        start_ = 0;
        return Next::NeedMore;
    }
    std::size_t end = lf;
    if (end > 0 && rest[end - 1] == '\r') --end;
    if (end > kMaxLine) {
        too_long_ = true;
        return Next::TooLong;
    }
    line = utf8_make_valid(rest.substr(0, end));
    start_ += lf + 1;
    return Next::Line;
}

bool is_pop3_quit(std::string_view line) {
    std::size_t pos = 0;
    return ascii_iequals(next_command_word(line, pos), "quit");
}

namespace {

// From:, Reply-To:, Sender: and Return-Path: at the very start of a header line.
bool is_sender_header(std::string_view line) {
    return ascii_istarts_with(line, "from:") || ascii_istarts_with(line, "reply-to:") || ascii_istarts_with(line, "sender:") ||
           ascii_istarts_with(line, "return-path:");
}

bool is_continuation(std::string_view line) { return !line.empty() && (line.front() == ' ' || line.front() == '\t'); }

// An '@' with something other than white space on both sides, in the text
// as written or in its decoded encoded words.
bool holds_address(std::string_view text) {
    const auto found = [](std::string_view t) {
        for (std::size_t at = t.find('@'); at != std::string_view::npos; at = t.find('@', at + 1))
            if (at > 0 && at + 1 < t.size() && !is_ascii_space(t[at - 1]) && !is_ascii_space(t[at + 1])) return true;
        return false;
    };
    if (found(text)) return true;
    if (text.find("=?") == std::string_view::npos) return false;
    ensure_gmime();
    GString_ decoded(g_mime_utils_header_decode_text(nullptr, std::string(text).c_str()));
    return decoded && found(decoded.get());
}

std::string_view leading_space(std::string_view t) {
    std::size_t n = 0;
    while (n < t.size() && is_ascii_space(t[n])) ++n;
    return t.substr(0, n);
}

std::string_view trailing_space(std::string_view t) {
    std::size_t n = t.size();
    while (n > 0 && is_ascii_space(t[n - 1])) --n;
    return t.substr(n);
}

// One mailbox (or group name) of an address header, between separators.
struct AddressPart {
    std::string_view text;
    std::size_t open = std::string_view::npos;   // the angle address's '<' in `text`
    std::size_t close = std::string_view::npos;  // and its '>'
};

// Cuts a header value at the commas, colons and semicolons that stand
// outside quoted strings, comments and angle brackets; `separators` gets the
// separator after each part (none after the last).
std::vector<AddressPart> address_parts(std::string_view value, std::string& separators) {
    std::vector<AddressPart> parts;
    AddressPart part;
    std::size_t start = 0;
    bool quoted = false, angle = false;
    int comment = 0;
    for (std::size_t i = 0; i < value.size(); ++i) {
        char c = value[i];
        if ((quoted || comment > 0) && c == '\\') {
            ++i;
        } else if (quoted) {
            quoted = c != '"';
        } else if (comment > 0) {
            comment += c == '(' ? 1 : c == ')' ? -1 : 0;
        } else if (c == '"') {
            quoted = true;
        } else if (c == '(') {
            comment = 1;
        } else if (angle) {
            if (c == '>') {
                angle = false;
                part.close = i - start;
            }
        } else if (c == '<' && part.open == std::string_view::npos) {
            angle = true;
            part.open = i - start;
        } else if (c == ',' || c == ';' || c == ':') {
            part.text = value.substr(start, i - start);
            if (part.close == std::string_view::npos) part.open = std::string_view::npos;
            parts.push_back(part);
            separators += c;
            part = AddressPart{};
            start = i + 1;
        }
    }
    part.text = value.substr(start);
    if (part.close == std::string_view::npos) part.open = std::string_view::npos;
    parts.push_back(part);
    return parts;
}

// The value of a From, Reply-To, Sender or Return-Path field (folds as
// CR LF) with every address replaced by the placeholder. Without any angle
// address the whole value becomes one space and the placeholder; otherwise
// each angle address is replaced, display names and comments stay unless
// they hold an address, and every bare address is replaced as well.
std::string hide_field_value(std::string_view value) {
    std::string separators;
    auto parts = address_parts(value, separators);
    if (std::none_of(parts.begin(), parts.end(), [](const AddressPart& p) { return p.open != std::string_view::npos; }))
        return " " + std::string(HIDDEN_ADDRESS_PLACEHOLDER);
    std::string out;
    for (std::size_t k = 0; k < parts.size(); ++k) {
        std::string_view t = parts[k].text;
        if (parts[k].open != std::string_view::npos) {
            std::string_view name = t.substr(0, parts[k].open), rest = t.substr(parts[k].close + 1);
            out += holds_address(name) ? leading_space(name) : name;
            out += '<';
            out += HIDDEN_ADDRESS_PLACEHOLDER;
            out += '>';
            out += holds_address(rest) ? trailing_space(rest) : rest;
        } else if (trim_ascii_space(t).empty() || (k < separators.size() && separators[k] == ':' && !holds_address(t))) {
            out += t;  // nothing, or the name of a group
        } else {
            out += leading_space(t);
            out += HIDDEN_ADDRESS_PLACEHOLDER;
            out += trailing_space(t);
        }
        if (k < separators.size()) out += separators[k];
    }
    return out;
}

}  // namespace

std::string hide_sender_addresses(std::string_view text) {
    // The text as lines without their line ends; `ended` tells whether a line
    // feed followed.
    struct Line {
        std::string_view text;
        bool ended;
    };
    std::vector<Line> lines;
    for (std::size_t pos = 0; pos < text.size();) {
        std::size_t lf = text.find('\n', pos);
        if (lf == std::string_view::npos) {
            lines.push_back({text.substr(pos), false});
            break;
        }
        std::string_view l = text.substr(pos, lf - pos);
        if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
        lines.push_back({l, true});
        pos = lf + 1;
    }

    std::string out;
    out.reserve(text.size() + 64);
    const auto emit = [&out](std::string_view l, bool ended) {
        out += l;
        if (ended) out += "\r\n";
    };
    bool in_headers = true;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].text.empty()) in_headers = false;
        if (!in_headers || !is_sender_header(lines[i].text)) {
            emit(lines[i].text, lines[i].ended);
            continue;
        }
        // The header field: its first line and the continuation lines of a folded header.
        std::size_t last = i;
        while (last + 1 < lines.size() && is_continuation(lines[last + 1].text)) ++last;

        // The whole field with its folds, rewritten as one text.
        std::string field(lines[i].text);
        for (std::size_t k = i + 1; k <= last; ++k) field.append("\r\n").append(lines[k].text);
        std::size_t colon = field.find(':') + 1;
        std::string rewritten = field.substr(0, colon) + hide_field_value(std::string_view(field).substr(colon));
        emit(rewritten, lines[last].ended);
        i = last;
    }
    return out;
}

std::string format_retr_reply(std::string_view text) {
    std::string out = fmt::format("+OK {} octets\r\n", text.size());
    out.reserve(out.size() + text.size() + text.size() / 64 + 8);
    std::size_t pos = 0;
    while (pos < text.size()) {
        if (text[pos] == '.') out += '.';
        std::size_t lf = text.find('\n', pos);
        std::size_t end = lf == std::string_view::npos ? text.size() : lf + 1;
        out.append(text.substr(pos, end - pos));
        pos = end;
    }
    // A text that already ends its last line with CR LF needs only the full
    // stop; otherwise the last line is ended first.
    if (!text.empty() && !text.ends_with("\r\n")) out += "\r\n";
    out += ".\r\n";
    return out;
}

}  // namespace corvane
