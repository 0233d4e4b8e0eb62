// Hiding the sender in a served header block: the fields that name the
// sender are rewritten address by address, and the addresses found in them
// are then looked for in every other field.
#include "common/address_hiding.hpp"

#include <algorithm>
#include <functional>
#include <optional>
#include <set>
#include <utility>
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

// The sender addresses looked for in the other fields, in lower case; past
// its limit the set gives way to `any`: every address counts as one.
class SenderAddresses {
public:
    explicit SenderAddresses(std::size_t limit) : limit_(limit) {}

    void add(std::string address) {
        if (any_ || set_.contains(address)) return;
        bytes_ += address.size() + kEntryCost;
        if (bytes_ > limit_) return give_up();
        set_.insert(std::move(address));
    }
    // Too many to remember, or some could not be read: every address is hidden.
    void give_up() {
        any_ = true;
        set_ = {};
    }
    bool empty() const { return !any_ && set_.empty(); }
    bool matches(std::string_view address) const { return any_ || set_.contains(address); }

private:
    // What one remembered address costs beside its text: the node of the set
    // and the string's own header.
    static constexpr std::size_t kEntryCost = 64;
    std::set<std::string, std::less<>> set_;
    std::size_t limit_;
    std::size_t bytes_ = 0;
    bool any_ = false;
};

// The end of the domain behind the '@' at `at`: a domain literal through its
// ']', else its domain characters without a final full stop (that of a
// sentence); none when nothing of a domain follows.
std::optional<std::size_t> domain_end(std::string_view text, std::size_t at) {
    std::size_t end = at + 1;
    if (end < text.size() && text[end] == '[') {
        end = text.find(']', end);
        if (end == std::string_view::npos) return std::nullopt;
        return end + 1;
    }
    while (end < text.size() && is_domain_char(text[end])) ++end;
    while (end > at + 1 && text[end - 1] == '.') --end;
    if (end == at + 1) return std::nullopt;
    return end;
}

// Every address written in `value` (local part and domain around each '@',
// a quoted local part included), in lower case, added to `out`.
void collect_addresses(std::string_view value, SenderAddresses& out) {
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
        const std::optional<std::size_t> end = domain_end(value, at);
        if (start == at || !end) continue;
        out.add(ascii_lower(value.substr(start, *end - start)));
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
std::string replace_occurrences(std::string_view field, const SenderAddresses& addresses) {
    const std::string lower = ascii_lower(field);
    const std::string_view text(lower);
    std::string out;
    std::size_t done = 0;
    for (std::size_t at = text.find('@'); at != std::string_view::npos; at = text.find('@', at + 1)) {
        const std::optional<std::size_t> domain = domain_end(text, at);
        if (!domain || at == 0 || at <= done) continue;
        const std::size_t end = *domain;
        std::optional<std::size_t> found;
        const auto try_start = [&](std::size_t p) {
            if ((p == 0 || may_precede_address(text[p - 1])) && addresses.matches(text.substr(p, end - p))) found = p;
        };
        if (text[at - 1] == '"') {
            // The quote that opens the local part: one after a backslash is in it.
            std::size_t open = at >= 2 ? text.rfind('"', at - 2) : std::string_view::npos;
            while (open != std::string_view::npos && open > 0 && text[open - 1] == '\\') open = text.rfind('"', open - 1);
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
// outside quoted strings, comments and angle brackets, and gives each part
// to `visit` with the separator after it (0 after the last).
template <class Visit>
void for_each_address_part(std::string_view value, Visit&& visit) {
    AddressPart part;
    std::size_t start = 0;
    bool quoted = false, angle = false;
    int comment = 0;
    const auto give = [&](std::size_t end, char separator) {
        part.text = value.substr(start, end - start);
        if (part.close == std::string_view::npos) part.open = std::string_view::npos;
        visit(part, separator);
        part = AddressPart{};
        start = end + 1;
    };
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
            give(i, c);
        }
    }
    give(value.size(), 0);
}

// The value of a sender field (folds as CR LF) with every address replaced
// by the placeholder. Without any angle address the whole value becomes one
// space and the placeholder; otherwise each angle address is replaced (a
// null one, "<>", stays), display names and comments stay unless they hold
// an address, and every bare address is replaced as well.
std::string hide_field_value(std::string_view value) {
    bool angle = false;
    for_each_address_part(value, [&](const AddressPart& p, char) {
        angle = angle || p.open != std::string_view::npos;
    });
    if (!angle) return " " + std::string(HIDDEN_ADDRESS_PLACEHOLDER);
    std::string out;
    for_each_address_part(value, [&](const AddressPart& part, char separator) {
        std::string_view t = part.text;
        const std::size_t open = part.open, close = part.close;
        if (open != std::string_view::npos && trim_ascii_space(t.substr(open + 1, close - open - 1)).empty()) {
            out += t;  // the null address
        } else if (open != std::string_view::npos) {
            std::string_view name = t.substr(0, open), rest = t.substr(close + 1);
            out += holds_address(name) ? leading_space(name) : name;
            out += '<';
            out += HIDDEN_ADDRESS_PLACEHOLDER;
            out += '>';
            out += holds_address(rest) ? trailing_space(rest) : rest;
        } else if (trim_ascii_space(t).empty() || (separator == ':' && !holds_address(t))) {
            out += t;  // nothing, or the name of a group
        } else {
            out += leading_space(t);
            out += HIDDEN_ADDRESS_PLACEHOLDER;
            out += trailing_space(t);
        }
        if (separator != 0) out += separator;
    });
    return out;
}

// ---- The header block in pieces --------------------------------------------

// A part of a field as FieldCutter gives it: the field's lines joined by
// CR LF, its last line end not included.
struct FieldPart {
    std::string_view text;
    bool first = false;   // the field's start
    bool last = false;    // its end
    bool ended = false;   // with `last`: its last line ended by a line feed
    bool forced = false;  // cut where an address may stand across the cut
    bool sender = false;  // the field is a sender field
};

// How far apart two quotes may stand and still enclose the quoted local part
// of an address (replace_occurrences looks this far back, with room).
constexpr std::size_t kQuoteReach = kMaxLocalPart + 4;

// A field may be cut right after this character: it is no part of an
// unquoted address or of a domain literal's address ("[192.0.2.1]",
// "[IPv6:2001:db8::1]"), nor a quote, nor a CR that a line feed may still
// follow. (A cut between two quotes that enclose a local part is avoided apart.)
bool may_cut_after(char c) {
    return !is_local_char(c) && !is_domain_char(c) && c != '@' && c != '[' && c != ':' && c != '"' && c != '\r';
}

// Whether a field whose first line begins with `line` (all of it, or the
// part of it read when it outgrew the field limit) is a sender field. A name
// that the limit cut before its colon is taken for one when it is a sender
// field's name followed by blanks.
bool is_sender_field(std::string_view line, bool whole_line) {
    if (whole_line || line.find(':') != std::string_view::npos) return is_hidden_field(header_field_name(line));
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    return !line.empty() && std::none_of(line.begin(), line.end(), [](char c) { return is_ascii_space(c); }) &&
           is_hidden_field(line);
}

// Cuts a header block given in pieces into its fields, each given whole
// when it fits the limit, otherwise in parts (FieldPart).
class FieldCutter {
public:
    explicit FieldCutter(std::size_t limit) : limit_(std::max<std::size_t>(limit, 1)) {}

    template <class Give>
    void feed(std::string_view in, Give& give) {
        std::size_t i = 0;
        while (i < in.size()) {
            if (line_start_) {
                line_start_ = false;
                if (open_ && is_continuation(in.substr(i, 1))) {
                    buf_ += "\r\n";  // a continuation line
                } else {
                    if (open_) give_part(buf_.size(), true, true, false, give);
                    start_field();
                }
            }
            const std::size_t lf = in.find('\n', i);
            const std::size_t end = lf == std::string_view::npos ? in.size() : lf;
            while (i < end) {
                const std::size_t take = std::min(end - i, limit_ + 1 - std::min(buf_.size(), limit_));
                buf_.append(in.substr(i, take));
                i += take;
                // A CR at the end may still be part of the line end, which the field's size does not count.
                if (buf_.size() > limit_ + (buf_.back() == '\r' ? 1 : 0)) cut(give);
            }
            if (lf == std::string_view::npos) break;
            // The CR before a line feed is part of the line end (a CR that
            // may be one is never cut off: may_cut_after).
            if (!buf_.empty() && buf_.back() == '\r') buf_.pop_back();
            scanned_ = std::min(scanned_, buf_.size());
            if (!given_ && first_line_end_ == std::string::npos) first_line_end_ = buf_.size();
            line_start_ = true;
            i = lf + 1;
        }
    }

    // The end of the header block: gives the last field and readies the
    // next pass from the start.
    template <class Give>
    void finish(Give& give) {
        if (open_) give_part(buf_.size(), true, line_start_, false, give);
        open_ = false;
        line_start_ = true;
        buf_ = std::string();
    }

private:
    void start_field() {
        open_ = true;
        given_ = false;
        sender_ = false;
        buf_.clear();
        first_line_end_ = std::string::npos;
        scanned_ = 0;
        cut_ = candidate_ = 0;
        given_bytes_ = 0;
        quote_.reset();
        closing_.reset();
        last_ = 0;
    }

    // Finds the cuts among the bytes not looked at yet: cut_ is the last one
    // known to be safe. A cut after a quote is safe once it is clear that
    // the next quote is not the end of a quoted local part that the first
    // opens: that next quote is not followed by an '@', or stands too far.
    void scan() {
        for (; scanned_ < buf_.size(); ++scanned_) {
            const char c = buf_[scanned_];
            const std::size_t at = given_bytes_ + scanned_;  // in the field
            if (closing_) {
                if (c == '@' && at - *quote_ <= kQuoteReach) candidate_ = 0;  // a quoted local part
                confirm();
                quote_ = std::exchange(closing_, std::nullopt);
            }
            const bool escaped = std::exchange(last_, c) == '\\';
            if (c == '"' && !escaped) {
                (quote_ ? closing_ : quote_) = at;
            } else if (may_cut_after(c)) {
                if (!quote_ || at - *quote_ > kQuoteReach) cut_ = at + 1;
                else candidate_ = at + 1;
            }
            if (quote_ && !closing_ && at - *quote_ > kQuoteReach) confirm();
        }
    }

    void confirm() {
        cut_ = std::max(cut_, candidate_);
        candidate_ = 0;
    }

    // The field outgrew the limit: gives its bytes up to the last cut, or
    // all of them (forced) when there is none.
    template <class Give>
    void cut(Give& give) {
        scan();
        if (cut_ > given_bytes_) return give_part(cut_ - given_bytes_, false, false, false, give);
        // A CR at the end stays: a line feed may follow that makes it part of the line end.
        give_part(buf_.back() == '\r' ? buf_.size() - 1 : buf_.size(), false, false, true, give);
    }

    template <class Give>
    void give_part(std::size_t n, bool last, bool ended, bool forced, Give& give) {
        if (!given_) {
            const bool whole_line = first_line_end_ != std::string::npos || last;
            sender_ = is_sender_field(std::string_view(buf_).substr(0, whole_line ? first_line_end_ : buf_.size()),
                                      whole_line);
        }
        give(FieldPart{std::string_view(buf_).substr(0, n), !given_, last, ended, forced, sender_});
        given_ = true;
        buf_.erase(0, n);
        given_bytes_ += n;
        scanned_ -= std::min(scanned_, n);
        if (cut_ <= given_bytes_) cut_ = 0;
        if (candidate_ <= given_bytes_) candidate_ = 0;
    }

    std::size_t limit_;
    std::string buf_;             // the open field's bytes not given yet
    bool open_ = false;           // a field is open
    bool line_start_ = true;      // the next byte starts a line
    bool given_ = false;          // a part of the open field was given
    bool sender_ = false;         // the open field is a sender field
    std::size_t first_line_end_ = std::string::npos;  // in buf_, before the first part is given
    std::size_t given_bytes_ = 0;  // of the open field
    std::size_t scanned_ = 0;      // bytes of buf_ looked at for cuts
    // Offsets in the open field:
    std::size_t cut_ = 0;        // the end of the last safe cut (0: none)
    std::size_t candidate_ = 0;  // a later cut after quote_, safe unless the next quote ends a local part
    std::optional<std::size_t> quote_;    // the last quote
    std::optional<std::size_t> closing_;  // a quote after it whose next byte is not read yet
    char last_ = 0;                       // the byte scanned last (a backslash makes a quote no quote)
};

}  // namespace

struct HeaderBlockHider::Impl {
    explicit Impl(const HeaderHidingLimits& limits) : cutter(limits.field), addresses(limits.addresses) {}

    FieldCutter cutter;
    SenderAddresses addresses;
    bool in_name = false;   // a sender field given in parts: its colon is still to come
    bool dropping = false;  // the rest of the field given in parts is not served
    void learn(const FieldPart& part) {
        if (!part.sender) return;
        if (part.forced) addresses.give_up();  // an address may stand across the cut: every one counts
        std::string_view value = part.text;
        if (part.first) in_name = true;
        if (in_name) {
            const std::size_t colon = value.find(':');
            if (colon == std::string_view::npos) return;
            value.remove_prefix(colon + 1);
            in_name = false;
        }
        collect_addresses(value, addresses);
    }

    void rewrite(const FieldPart& part, std::string& o) {
        const std::string_view t = part.text;
        if (part.first) {
            in_name = true;
            dropping = false;
        }
        if (part.first && part.last) {
            // The whole field.
            if (part.sender) {
                const std::size_t colon = t.find(':') + 1;
                o.append(t.substr(0, colon));
                o += hide_field_value(t.substr(colon));
            } else {
                if (addresses.empty() || t.find('@') == std::string_view::npos) o += t;
                else o += replace_occurrences(t, addresses);
            }
        } else if (part.sender) {
            // Too long to be read whole: its name and colon, then the
            // placeholder in place of all of its value.
            if (in_name) {
                const std::size_t n = part.first ? t.find(':') : t.find_first_not_of(" \t");
                if (n == std::string_view::npos) {
                    o += t;  // the name, or the blanks before its colon
                } else {
                    o.append(t.substr(0, part.first ? n + 1 : n));
                    if (!part.first && t[n] == ':') o += ':';
                    in_name = false;
                }
            }
            if (part.last) {
                o += ' ';
                o += HIDDEN_ADDRESS_PLACEHOLDER;
            }
        } else if (addresses.empty()) {
            o += t;
        } else if (!dropping && part.forced) {
            o += HIDDEN_ADDRESS_PLACEHOLDER;
            dropping = true;
        } else if (!dropping) {
            if (t.find('@') == std::string_view::npos) o += t;
            else o += replace_occurrences(t, addresses);
        }
        if (part.last && part.ended) o += "\r\n";
    }
};

HeaderBlockHider::HeaderBlockHider(HeaderHidingLimits limits) : impl_(std::make_unique<Impl>(limits)) {}
HeaderBlockHider::HeaderBlockHider(HeaderBlockHider&& other) noexcept = default;
HeaderBlockHider& HeaderBlockHider::operator=(HeaderBlockHider&& other) noexcept = default;
HeaderBlockHider::~HeaderBlockHider() = default;

void HeaderBlockHider::learn(std::string_view piece) {
    auto give = [this](const FieldPart& part) { impl_->learn(part); };
    impl_->cutter.feed(piece, give);
}

void HeaderBlockHider::end_learning() {
    auto give = [this](const FieldPart& part) { impl_->learn(part); };
    impl_->cutter.finish(give);
}

void HeaderBlockHider::rewrite(std::string_view piece, std::string& out) {
    auto give = [this, &out](const FieldPart& part) { impl_->rewrite(part, out); };
    impl_->cutter.feed(piece, give);
}

void HeaderBlockHider::end_rewrite(std::string& out) {
    auto give = [this, &out](const FieldPart& part) { impl_->rewrite(part, out); };
    impl_->cutter.finish(give);
}

std::string hide_header_addresses(std::string_view headers, HeaderHidingLimits limits) {
    HeaderBlockHider hider(limits);
    hider.learn(headers);
    hider.end_learning();
    std::string out;
    out.reserve(headers.size() + 256);
    hider.rewrite(headers, out);
    hider.end_rewrite(out);
    return out;
}

}  // namespace corvane
