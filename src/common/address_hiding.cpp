// Hiding the sender in a served header block: the fields that name the
// sender are rewritten address by address, and the addresses found in them
// are then looked for in every other field.
#include "common/address_hiding.hpp"

#include <algorithm>
#include <functional>
#include <optional>
#include <set>
#include <vector>

#include "common/gmime.hpp"
#include "common/hidden_address.hpp"
#include "common/text.hpp"

namespace corvane {
namespace {

bool is_continuation(std::string_view line) { return !line.empty() && (line.front() == ' ' || line.front() == '\t'); }

bool is_ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A character of an unquoted local part (RFC 5322 atext, and the dots between atoms).
bool is_local_char(char c) {
    return is_ascii_alnum(c) || std::string_view("!#$%&'*+-/=?^_`{|}~.").find(c) != std::string_view::npos;
}

bool is_domain_char(char c) { return is_ascii_alnum(c) || c == '-' || c == '.' || c == '_'; }

// The field name of a header line: the text before its colon without the
// white space allowed in front of the colon; empty when the line has no
// colon or the name holds white space.
std::string_view field_name(std::string_view line) {
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return {};
    std::string_view name = line.substr(0, colon);
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
    if (name.empty() || std::any_of(name.begin(), name.end(), [](char c) { return is_ascii_space(c); })) return {};
    return name;
}

bool is_hidden_field(std::string_view name) {
    return std::any_of(std::begin(kHiddenAddressHeaders), std::end(kHiddenAddressHeaders),
                       [name](std::string_view h) { return ascii_iequals(name, h); });
}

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

// Every address written in `value` (local part and domain around each '@',
// a quoted local part included), in lower case, added to `out`.
void collect_addresses(std::string_view value, std::set<std::string, std::less<>>& out) {
    for (std::size_t at = value.find('@'); at != std::string_view::npos; at = value.find('@', at + 1)) {
        std::size_t start = at;
        if (start > 0 && value[start - 1] == '"') {
            std::size_t open = start >= 2 ? value.rfind('"', start - 2) : std::string_view::npos;
            while (open != std::string_view::npos && open > 0 && value[open - 1] == '\\')
                open = value.rfind('"', open - 1);
            if (open == std::string_view::npos || open + 1 >= start) continue;
            start = open;
        } else {
            while (start > 0 && is_local_char(value[start - 1])) --start;
        }
        std::size_t end = at + 1;
        if (end < value.size() && value[end] == '[') {
            end = value.find(']', end);
            if (end == std::string_view::npos) continue;
            ++end;
        } else {
            while (end < value.size() && is_domain_char(value[end])) ++end;
            while (end > at + 1 && value[end - 1] == '.') --end;  // the full stop of a sentence
        }
        if (start == at || end == at + 1) continue;
        out.insert(ascii_lower(value.substr(start, end - start)));
    }
}

// The longest local part looked for in front of an '@' (an address holds at
// most 256 octets), which keeps the search linear in hostile input.
constexpr std::size_t kMaxLocalPart = 256;

// Whether an address may start right after `before`: not inside a longer
// local part ('=' ends a tag name and '_' stands for a space in an encoded
// word, so both may stand in front).
bool may_precede_address(char before) {
    return !(is_ascii_alnum(before) || before == '.' || before == '-' || before == '+');
}

// `field` with each occurrence of one of `addresses` (lower case) replaced
// by the placeholder: at each '@', the whole domain behind it and the
// longest local part in front of it that make one of them, standing apart
// from the text around (not the tail or head of a longer address).
std::string replace_occurrences(std::string_view field, const std::set<std::string, std::less<>>& addresses) {
    const std::string lower = ascii_lower(field);
    const std::string_view text(lower);
    std::string out;
    std::size_t done = 0;
    for (std::size_t at = text.find('@'); at != std::string_view::npos; at = text.find('@', at + 1)) {
        std::size_t end = at + 1;
        while (end < text.size() && is_domain_char(text[end])) ++end;
        while (end > at + 1 && text[end - 1] == '.') --end;
        if (end == at + 1 || at == 0 || at <= done) continue;
        std::optional<std::size_t> found;
        const auto try_start = [&](std::size_t p) {
            if ((p == 0 || may_precede_address(text[p - 1])) && addresses.contains(text.substr(p, end - p))) found = p;
        };
        if (text[at - 1] == '"') {
            std::size_t open = at >= 2 ? text.rfind('"', at - 2) : std::string_view::npos;
            if (open != std::string_view::npos && at - open <= kMaxLocalPart && open >= done) try_start(open);
        } else {
            for (std::size_t p = at; p > done && at - p < kMaxLocalPart && is_local_char(text[p - 1]); --p) try_start(p - 1);
        }
        if (!found) continue;
        out.append(field.substr(done, *found - done));
        out += HIDDEN_ADDRESS_PLACEHOLDER;
        done = end;
        at = end - 1;
    }
    out.append(field.substr(done));
    return out;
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

// The value of a sender field (folds as CR LF) with every address replaced
// by the placeholder. Without any angle address the whole value becomes one
// space and the placeholder; otherwise each angle address is replaced (a
// null one, "<>", stays), display names and comments stay unless they hold
// an address, and every bare address is replaced as well.
std::string hide_field_value(std::string_view value) {
    std::string separators;
    auto parts = address_parts(value, separators);
    if (std::none_of(parts.begin(), parts.end(), [](const AddressPart& p) { return p.open != std::string_view::npos; }))
        return " " + std::string(HIDDEN_ADDRESS_PLACEHOLDER);
    std::string out;
    for (std::size_t k = 0; k < parts.size(); ++k) {
        std::string_view t = parts[k].text;
        const std::size_t open = parts[k].open, close = parts[k].close;
        if (open != std::string_view::npos && trim_ascii_space(t.substr(open + 1, close - open - 1)).empty()) {
            out += t;  // the null address
        } else if (open != std::string_view::npos) {
            std::string_view name = t.substr(0, open), rest = t.substr(close + 1);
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

// A field of the header block: its lines joined by CR LF.
struct Field {
    std::string text;
    bool hidden = false;  // a sender field
    bool ended = true;    // its last line ended by a line feed
};

std::vector<Field> split_fields(std::string_view headers) {
    std::vector<Field> fields;
    for (std::size_t pos = 0; pos < headers.size();) {
        std::size_t lf = headers.find('\n', pos);
        std::size_t end = lf == std::string_view::npos ? headers.size() : lf;
        std::string_view line = headers.substr(pos, end - pos);
        if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        pos = lf == std::string_view::npos ? headers.size() : lf + 1;
        if (is_continuation(line) && !fields.empty()) {
            fields.back().text.append("\r\n").append(line);
        } else {
            fields.push_back(Field{std::string(line), is_hidden_field(field_name(line))});
        }
        fields.back().ended = lf != std::string_view::npos;
    }
    return fields;
}

}  // namespace

std::string hide_header_addresses(std::string_view headers) {
    std::vector<Field> fields = split_fields(headers);
    std::set<std::string, std::less<>> addresses;
    for (const Field& f : fields)
        if (f.hidden) collect_addresses(std::string_view(f.text).substr(f.text.find(':') + 1), addresses);

    std::string out;
    out.reserve(headers.size() + 256);
    for (const Field& f : fields) {
        if (f.hidden) {
            std::size_t colon = f.text.find(':') + 1;
            out.append(f.text, 0, colon);
            out += hide_field_value(std::string_view(f.text).substr(colon));
        } else {
            out += addresses.empty() ? f.text : replace_occurrences(f.text, addresses);
        }
        if (f.ended) out += "\r\n";
    }
    return out;
}

}  // namespace corvane
