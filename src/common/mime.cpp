#include "common/mime.hpp"

#include <algorithm>
#include <string>
#include <cstring>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/text.hpp"

namespace corvane {
namespace {

// The mark parse_mail leaves on a message whose body it did not read.
constexpr const char* kBodyUnreadKey = "corvane-body-unread";

// One line of `text` from `pos`: `whole` with its line break, `bare` without.
struct Line {
    std::string_view whole, bare;
};

Line line_at(std::string_view text, std::size_t pos) {
    std::size_t eol = text.find('\n', pos);
    std::size_t end = eol == std::string_view::npos ? text.size() : eol + 1;
    Line line{text.substr(pos, end - pos), text.substr(pos, end - pos)};
    while (!line.bare.empty() && (line.bare.back() == '\n' || line.bare.back() == '\r')) line.bare.remove_suffix(1);
    return line;
}

// The fields of the top-level header that readers of a mail look up, and
// those the parser reads the body by: a fixed few, so that a block of many
// differently named fields costs no more than its first of each of these.
bool kept_field(std::string_view name) {
    constexpr std::string_view kKept[] = {"From",
                                          "To",
                                          "Subject",
                                          "Message-ID",
                                          "Date",
                                          "MIME-Version",
                                          "Content-Type",
                                          "Content-Transfer-Encoding",
                                          "Content-Disposition",
                                          "Content-ID",
                                          "Content-Description",
                                          "Content-Location",
                                          "Content-Base",
                                          "Content-Language"};
    return std::any_of(std::begin(kKept), std::end(kKept), [&](std::string_view k) { return ascii_iequals(name, k); });
}

// One kept field of the top-level header as sent, its folded lines included.
struct KeptField {
    std::string_view text;
    bool content = false;  // a Content- field
};

// What the top-level header block gives the parse.
struct TopHeader {
    std::vector<KeptField> fields;
    std::size_t body_start = 0;            // where the body begins in the raw bytes
    std::string_view blank_line = "\r\n";  // the empty line that ends the block
    bool past_limit = false;               // the block is longer than the limit
};

// Reads the fields that begin within the first `limit` bytes of the header
// block, up to the limit; a block longer than that (up to its empty line) is
// past the limit.
// Lines that begin no field and continue none are passed over. Without any
// field before the first empty line, the whole of `raw` is the body, unless
// the block is that empty line alone.
TopHeader read_top_header(std::string_view raw, std::size_t limit) {
    TopHeader top;
    std::unordered_set<std::string> seen;
    bool any_field = false;
    KeptField* open = nullptr;  // the kept field the next folded line continues
    std::size_t pos = 0;
    while (pos < raw.size()) {
        Line line = line_at(raw, pos);
        if (pos >= limit && !(line.bare.empty() && pos == limit)) {
            top.past_limit = true;
            top.body_start = raw.size();
            return top;
        }
        if (line.bare.empty()) {
            top.blank_line = line.whole;
            top.body_start = any_field || pos == 0 ? pos + line.whole.size() : 0;
            return top;
        }
        // A line that runs past the limit is read up to it, and ends the read.
        if (pos + line.whole.size() > limit) {
            line.whole = line.whole.substr(0, limit - pos);
            while (line.whole.ends_with('\r')) line.whole.remove_suffix(1);
            line.bare = line.whole;
            top.past_limit = true;
            top.body_start = raw.size();
        }
        pos += line.whole.size();
        if (line.bare.empty()) {  // cut before its first byte
        } else if (line.bare.front() == ' ' || line.bare.front() == '\t') {
            if (open) open->text = std::string_view(open->text.data(), open->text.size() + line.whole.size());
        } else if (std::string_view name = header_field_name(line.bare); name.empty()) {
            open = nullptr;
        } else {
            open = nullptr;
            any_field = true;
            if (kept_field(name) && seen.insert(ascii_lower(name)).second) {
                top.fields.push_back({line.whole, ascii_istarts_with(name, "Content-")});
                open = &top.fields.back();
            }
        }
        if (top.past_limit) return top;
    }
    top.body_start = any_field ? raw.size() : 0;
    return top;
}

// Every boundary parameter value in `text`, a header's lines.
void collect_boundaries(std::string_view text, std::unordered_set<std::string>& out) {
    constexpr std::string_view kName = "boundary";
    for (std::size_t pos = 0; pos + kName.size() <= text.size(); ++pos) {
        if ((text[pos] | 0x20) != 'b' || !ascii_istarts_with(text.substr(pos), kName)) continue;
        std::size_t i = pos + kName.size();
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
        if (i >= text.size() || text[i] != '=') continue;
        ++i;
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
        std::string value;
        if (i < text.size() && text[i] == '"') {
            for (++i; i < text.size() && text[i] != '"' && text[i] != '\n'; ++i) {
                if (text[i] == '\\' && i + 1 < text.size()) ++i;
                value += text[i];
            }
        } else {
            while (i < text.size() && !std::strchr(" \t\r\n;", text[i])) value += text[i++];
        }
        if (!value.empty()) out.insert(std::move(value));
        pos = i - 1;
    }
}

// True when `line` is a Content-Type field naming a mail (a forwarded one):
// the body below that header is a header block and a body again.
bool names_a_mail(std::string_view line) {
    std::string_view name = header_field_name(line);
    if (!ascii_iequals(name, "Content-Type")) return false;
    std::string_view type = trim_ascii_space(line.substr(line.find(':') + 1));
    return ascii_istarts_with(type, "message/rfc822") || ascii_istarts_with(type, "message/news") ||
           ascii_istarts_with(type, "message/global");
}

// How much of `body` the parse may read: all of it, or up to the delimiter
// line of the first part past the part count or the part header bytes (the
// header blocks of the parts and of the mails forwarded in them).
// Delimiters are the boundaries declared in the headers read so far: more
// than the parser will use (it knows only those of the multiparts it is
// inside), never fewer, and no more than the header bytes within the limits
// hold, whatever the text of the parts says.
std::size_t readable_body(std::string_view header, std::string_view body, const MailLimits& limits) {
    std::unordered_set<std::string> boundaries;
    collect_boundaries(header, boundaries);
    bool in_header = false;    // reading a header block below the top-level one
    bool mail_below = false;   // the header being read names a mail
    for (std::size_t pos = 0; pos < header.size();) {
        Line line = line_at(header, pos);
        pos += line.whole.size();
        in_header = in_header || names_a_mail(line.bare);
    }
    if (boundaries.empty() && !in_header) return body.size();
    std::size_t parts = 0, header_bytes = 0;
    std::size_t part_start = 0;  // the delimiter line of the part being read
    for (std::size_t pos = 0; pos < body.size();) {
        Line line = line_at(body, pos);
        std::size_t at = pos;
        pos += line.whole.size();
        if (line.bare.starts_with("--")) {
            std::string_view rest = line.bare.substr(2);
            while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\t')) rest.remove_suffix(1);
            if (boundaries.contains(std::string(rest))) {
                if (++parts > limits.max_parts) return at;
                part_start = at;
                in_header = true;
                mail_below = false;
                continue;
            }
            if (rest.ends_with("--") && boundaries.contains(std::string(rest.substr(0, rest.size() - 2)))) {
                in_header = false;
                continue;
            }
        }
        if (!in_header) continue;
        if (line.bare.empty()) {
            in_header = std::exchange(mail_below, false);
            continue;
        }
        mail_below = mail_below || names_a_mail(line.bare);
        header_bytes += line.whole.size();
        if (header_bytes > limits.max_part_headers) return part_start;
        collect_boundaries(line.whole, boundaries);
    }
    return body.size();
}

GPtr<GMimeMessage> parse_bytes(GByteArray* bytes) {
    auto stream = adopt(g_mime_stream_mem_new_with_byte_array(bytes));  // owns the bytes
    auto parser = adopt(g_mime_parser_new_with_stream(stream.get()));
    return adopt(g_mime_parser_construct_message(parser.get(), nullptr));
}

void append(GByteArray* bytes, std::string_view text) {
    g_byte_array_append(bytes, reinterpret_cast<const guint8*>(text.data()), static_cast<guint>(text.size()));
}

}  // namespace

Result<GPtr<GMimeMessage>> parse_mail(std::string_view raw, const MailLimits& limits) {
    ensure_gmime();
    if (raw.empty()) return adopt(g_mime_message_new(FALSE));
    // The parser is given the kept header fields and the readable body only:
    // its objects for every header line and part cost many times their bytes.
    TopHeader top = read_top_header(raw, limits.max_header_block);
    std::string_view body = raw.substr(top.body_start);
    GByteArray* bytes = g_byte_array_new();
    std::string header;  // the kept fields; without a body, no Content- field
    for (const KeptField& field : top.fields) {
        if (top.past_limit && field.content) continue;
        header.append(field.text);
        if (!field.text.ends_with('\n')) header += "\r\n";
    }
    append(bytes, header);
    append(bytes, top.past_limit ? std::string_view("\r\n") : top.blank_line);
    if (!top.past_limit) append(bytes, body.substr(0, readable_body(header, body, limits)));
    auto message = parse_bytes(bytes);
    // A header the parser refuses: the bytes are read as a body below an
    // empty header rather than stopping the intake at them.
    if (!message && !top.past_limit) {
        bytes = g_byte_array_new();
        append(bytes, "\r\n");
        append(bytes, raw);
        message = parse_bytes(bytes);
    }
    if (!message) return fail("the message cannot be parsed");
    if (top.past_limit) g_object_set_data(G_OBJECT(message.get()), kBodyUnreadKey, GINT_TO_POINTER(1));
    return message;
}

bool mail_body_unread(GMimeMessage* message) {
    return message && g_object_get_data(G_OBJECT(message), kBodyUnreadKey) != nullptr;
}

std::string header_value(GMimeObject* object, const char* name) {
    const char* value = g_mime_object_get_header(object, name);
    return value ? std::string(value) : std::string();
}

}  // namespace corvane
