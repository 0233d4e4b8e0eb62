#include "net/upstream_message.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "common/gmime.hpp"
#include "common/text.hpp"

namespace corvane {
namespace {

// The address of a mailbox when it can be one: a local part and a domain,
// no white space and no angle brackets.
bool usable_address(const char* addr) {
    std::string_view a = addr ? addr : "";
    auto at = a.rfind('@');
    return at != std::string_view::npos && at != 0 && at + 1 != a.size() &&
           std::none_of(a.begin(), a.end(), [](char c) { return is_ascii_space(c) || c == '<' || c == '>'; });
}

// `text` when GMime reads it as exactly one mailbox with a usable address.
GPtr<InternetAddressMailbox> single_mailbox(const std::string& text) {
    auto list = adopt(internet_address_list_parse(nullptr, text.c_str()));
    if (!list || internet_address_list_length(list.get()) != 1) return nullptr;
    InternetAddress* address = internet_address_list_get_address(list.get(), 0);
    if (!INTERNET_ADDRESS_IS_MAILBOX(address)) return nullptr;
    auto* mailbox = INTERNET_ADDRESS_MAILBOX(address);
    if (!usable_address(internet_address_mailbox_get_addr(mailbox))) return nullptr;
    return retain(mailbox);
}

// The one mailbox of `text`: what GMime reads as one mailbox (a bare address,
// a quoted or encoded display name, a comment), or else a display name as
// written (a stored "Doe, John" included) before an address in angle
// brackets; GMime quotes such a name when it writes the header.
Result<GPtr<InternetAddressMailbox>> parse_mailbox(const std::string& text) {
    ensure_gmime();
    if (auto mailbox = single_mailbox(text)) return mailbox;
    std::string_view whole = trim_ascii_space(text);
    auto open = whole.rfind('<');
    if (whole.ends_with('>') && open != std::string_view::npos) {
        std::string addr(whole.substr(open + 1, whole.size() - open - 2));
        std::string name(trim_ascii_space(whole.substr(0, open)));
        auto bare = single_mailbox(addr);
        if (bare && name.find_first_of("<>") == std::string::npos)
            return adopt(INTERNET_ADDRESS_MAILBOX(
                internet_address_mailbox_new(name.c_str(), internet_address_mailbox_get_addr(bare.get()))));
    }
    return failf("invalid mailbox: {}", text);
}

// The configured account as the upstream From: its display name as set, its address as one mailbox.
Result<GPtr<InternetAddressMailbox>> sender_mailbox(const SmtpConfig& smtp) {
    ensure_gmime();
    auto address = single_mailbox(smtp.from_address);
    if (!address)
        return failf("invalid mailbox: {} <{}>", smtp.display_name, smtp.from_address);
    return adopt(INTERNET_ADDRESS_MAILBOX(
        internet_address_mailbox_new(smtp.display_name.c_str(), internet_address_mailbox_get_addr(address.get()))));
}

// The received MIME headers of the top-level part, unfolded; empty when
// the mail has neither Content-Type nor Content-Transfer-Encoding.
struct MimeHeaders {
    std::optional<std::string> content_type;
    std::optional<std::string> transfer_encoding;
};

MimeHeaders received_mime_headers(const ReceivedMail& mail) {
    MimeHeaders out;
    if (!mail.layout.separated) return out;  // no header block of its own
    for_each_header_field(mail.header(), [&](std::string_view name, std::string value) {
        std::optional<std::string>* target = ascii_iequals(name, "content-type")                ? &out.content_type
                                             : ascii_iequals(name, "content-transfer-encoding") ? &out.transfer_encoding
                                                                                                 : nullptr;
        if (target && !*target) *target = std::string(trim_ascii_space(value));
    });
    return out;
}

// The transfer encoding GMime chooses for `body` as text under the 7-bit
// constraint (none for 7-bit text), found by scanning it in place.
GMimeContentEncoding best_7bit_encoding(std::string_view body) {
    constexpr std::size_t kChunk = 64 * 1024;
    auto filter = adopt(g_mime_filter_best_new(GMIME_FILTER_BEST_ENCODING));
    char* out = nullptr;
    std::size_t out_len = 0, out_prespace = 0;
    for (std::size_t at = 0; at < body.size(); at += kChunk) {
        std::size_t n = std::min(kChunk, body.size() - at);
        // The filter only counts: it passes the bytes on unchanged.
        g_mime_filter_filter(filter.get(), const_cast<char*>(body.data() + at), n, 0, &out, &out_len, &out_prespace);
    }
    g_mime_filter_complete(filter.get(), nullptr, 0, 0, &out, &out_len, &out_prespace);
    return g_mime_filter_best_encoding(GMIME_FILTER_BEST(filter.get()), GMIME_ENCODING_CONSTRAINT_7BIT);
}

// The top-level part with `content`: the received body, or nothing when the
// body is sent after the header as it is. `plain_encoding`: the transfer
// encoding of a body without MIME headers of its own.
GPtr<GMimeObject> body_part(const MimeHeaders& mime, std::string_view content, GMimeContentEncoding plain_encoding) {
    auto stream = adopt(content.empty() ? g_mime_stream_mem_new()
                                        : g_mime_stream_mem_new_with_buffer(content.data(), content.size()));
    if (mime.content_type || mime.transfer_encoding) {
        // The body goes as received: its encoding is declared, not chosen.
        GMimeContentEncoding encoding = mime.transfer_encoding
                                            ? g_mime_content_encoding_from_string(mime.transfer_encoding->c_str())
                                            : GMIME_CONTENT_ENCODING_7BIT;
        if (encoding == GMIME_CONTENT_ENCODING_DEFAULT) encoding = GMIME_CONTENT_ENCODING_7BIT;
        auto part = adopt(g_mime_part_new());
        std::string type = mime.content_type ? *mime.content_type : std::string("text/plain; charset=us-ascii");
        auto content_type = adopt(g_mime_content_type_parse(nullptr, type.c_str()));
        g_mime_object_set_content_type(GMIME_OBJECT(part.get()), content_type.get());
        auto wrapper = adopt(g_mime_data_wrapper_new_with_stream(stream.get(), encoding));
        g_mime_part_set_content(part.get(), wrapper.get());
        g_mime_part_set_content_encoding(part.get(), encoding);
        return GPtr<GMimeObject>(GMIME_OBJECT(part.release()));
    }
    // Plain text: UTF-8, in the encoding that keeps it 7-bit on the wire.
    auto part = adopt(g_mime_text_part_new_with_subtype("plain"));
    auto wrapper = adopt(g_mime_data_wrapper_new_with_stream(stream.get(), GMIME_CONTENT_ENCODING_DEFAULT));
    g_mime_part_set_content(GMIME_PART(part.get()), wrapper.get());
    g_mime_text_part_set_charset(part.get(), "utf-8");
    g_mime_part_set_content_encoding(GMIME_PART(part.get()), plain_encoding);
    return GPtr<GMimeObject>(GMIME_OBJECT(part.release()));
}

// Calls line(begin, bytes, next) for each line of `text` (its offset, its
// bytes without the LF or CR LF, the offset past its line end) until it
// returns false; a text that ends with a line end has an empty last line.
template <class F>
void for_each_line(std::string_view text, F&& line) {
    std::size_t pos = 0;
    while (pos <= text.size()) {
        auto lf = text.find('\n', pos);
        std::size_t end = lf == std::string_view::npos ? text.size() : lf;
        std::string_view l = text.substr(pos, end - pos);
        if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
        std::size_t next = lf == std::string_view::npos ? text.size() : lf + 1;
        if (!line(pos, l, next) || lf == std::string_view::npos) return;
        pos = next;
    }
}

}  // namespace

MailLayout mail_layout(std::string_view text) {
    MailLayout layout{text.size(), 0, false};
    for_each_line(text, [&](std::size_t begin, std::string_view line, std::size_t next) {
        if (!line.empty()) return true;
        layout = MailLayout{begin, next, true};
        return false;
    });
    return layout;
}

void for_each_header_field(std::string_view header,
                           const std::function<void(std::string_view name, std::string value)>& field) {
    for_each_header_field(header, [](std::string_view) { return true; }, field);
}

void for_each_header_field(std::string_view header, const std::function<bool(std::string_view name)>& wanted,
                           const std::function<void(std::string_view name, std::string value)>& field) {
    std::optional<std::string_view> name;
    std::string value;
    auto flush = [&] {
        if (name) field(*name, std::move(value));
        name.reset();
        value.clear();
    };
    for_each_line(header, [&](std::size_t, std::string_view line, std::size_t) {
        if (line.empty()) return false;
        if (line[0] == ' ' || line[0] == '\t') {
            if (name) value.append(line);
            return true;
        }
        flush();
        auto colon = line.find(':');
        if (colon == std::string_view::npos) return true;
        std::string_view n = line.substr(0, colon);
        while (!n.empty() && (n.back() == ' ' || n.back() == '\t')) n.remove_suffix(1);
        if (n.empty() || n.find_first_of(" \t") != std::string_view::npos || !wanted(n)) return true;
        name = n;
        value.assign(line.substr(colon + 1));
        return true;
    });
    flush();
}

Status check_mailbox(const std::string& text) {
    auto parsed = parse_mailbox(text);
    if (!parsed) return fail(parsed.error());
    return {};
}

Status check_upstream_addresses(const SmtpConfig& smtp, const std::string& recipient) {
    if (auto from = sender_mailbox(smtp); !from) return fail(from.error());
    return check_mailbox(recipient);
}

Result<UpstreamMessage> build_upstream_message(const SmtpConfig& smtp, const std::string& recipient,
                                               const ReceivedMail& mail, SystemTime date, BodyPlacement placement) {
    auto from = sender_mailbox(smtp);
    if (!from) return fail(from.error());
    auto to = parse_mailbox(recipient);
    if (!to) return fail(to.error());

    auto message = adopt(g_mime_message_new(FALSE));
    if (!message) return fail("the upstream message could not be created");
    internet_address_list_add(g_mime_message_get_from(message.get()), INTERNET_ADDRESS(from->get()));
    internet_address_list_add(g_mime_message_get_addresses(message.get(), GMIME_ADDRESS_TYPE_TO),
                              INTERNET_ADDRESS(to->get()));

    // The subject is kept as the client wrote it, encoded words included;
    // decode them so they are encoded once, not twice.
    std::string subject = mail.subject.empty() ? std::string("(No Subject)") : mail.subject;
    GString_ decoded(g_mime_utils_header_decode_text(nullptr, subject.c_str()));
    g_mime_message_set_subject(message.get(), decoded ? decoded.get() : subject.c_str(), "utf-8");

    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(date.time_since_epoch()).count();
    GDateTime* when = g_date_time_new_from_unix_utc(seconds);
    g_mime_message_set_date(message.get(), when);
    g_date_time_unref(when);

    // A declared encoding, or 7-bit text, goes as received after the header
    // GMime writes; only a body that needs an encoding is copied into it.
    MimeHeaders mime = received_mime_headers(mail);
    std::string_view body = mail.body();
    const bool declared = mime.content_type || mime.transfer_encoding;
    const GMimeContentEncoding plain = declared ? GMIME_CONTENT_ENCODING_DEFAULT : best_7bit_encoding(body);
    const bool as_is = plain == GMIME_CONTENT_ENCODING_DEFAULT || plain == GMIME_CONTENT_ENCODING_7BIT;
    const bool apart = as_is || placement == BodyPlacement::Streamed;
    auto part = body_part(mime, apart ? std::string_view() : body, plain);
    g_mime_message_set_mime_part(message.get(), part.get());

    GMimeFormatOptions* options = g_mime_format_options_new();
    g_mime_format_options_set_newline_format(options, GMIME_NEWLINE_FORMAT_DOS);
    auto out = adopt(g_mime_stream_mem_new());
    ssize_t n = g_mime_object_write_to_stream(GMIME_OBJECT(message.get()), options, out.get());
    g_mime_format_options_free(options);
    if (n < 0) return fail("the upstream message could not be written");
    GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(out.get()));

    UpstreamMessage result;
    result.envelope_from = smtp.from_address;
    result.envelope_to = internet_address_mailbox_get_addr(to->get());
    result.head.assign(reinterpret_cast<const char*>(bytes->data), bytes->len);
    if (apart) result.body = body;
    if (!as_is && apart)
        result.encoding =
            plain == GMIME_CONTENT_ENCODING_BASE64 ? BodyEncoding::Base64 : BodyEncoding::QuotedPrintable;
    return result;
}

// The filters GMime writes an encoded text part through: the encoder, then
// CR LF line ends.
struct UpstreamMessageReader::Encoder {
    GPtr<GMimeFilter> encode;
    GPtr<GMimeFilter> newline;
    std::string_view out;  // encoded bytes not yet read; they lie in the filters' buffers
    bool done = false;
};

UpstreamMessageReader::UpstreamMessageReader(const UpstreamMessage& message)
    : head_(message.head), body_(message.body) {
    if (message.encoding == BodyEncoding::AsIs) return;
    ensure_gmime();
    encoder_ = std::make_unique<Encoder>();
    const GMimeContentEncoding encoding = message.encoding == BodyEncoding::Base64
                                              ? GMIME_CONTENT_ENCODING_BASE64
                                              : GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE;
    encoder_->encode = adopt(g_mime_filter_basic_new(encoding, TRUE));
    encoder_->newline = adopt(g_mime_filter_unix2dos_new(FALSE));
}

UpstreamMessageReader::~UpstreamMessageReader() = default;

std::size_t UpstreamMessageReader::read(char* out, std::size_t capacity) {
    auto give = [&](std::string_view& from) {
        std::size_t n = std::min(capacity, from.size());
        std::memcpy(out, from.data(), n);
        from.remove_prefix(n);
        return n;
    };
    if (!head_.empty()) return give(head_);
    if (!encoder_) return give(body_);
    // A piece of the body at a time through both filters; the last piece
    // completes them.
    constexpr std::size_t kPiece = 64 * 1024;
    Encoder& e = *encoder_;
    while (e.out.empty() && !e.done) {
        std::string_view piece = body_.substr(0, kPiece);
        body_.remove_prefix(piece.size());
        const bool last = body_.empty();
        char* in = const_cast<char*>(piece.data());
        std::size_t len = piece.size(), prespace = 0;
        for (GMimeFilter* f : {e.encode.get(), e.newline.get()}) {
            char* filtered = nullptr;
            std::size_t filtered_len = 0, filtered_prespace = 0;
            if (last)
                g_mime_filter_complete(f, in, len, prespace, &filtered, &filtered_len, &filtered_prespace);
            else
                g_mime_filter_filter(f, in, len, prespace, &filtered, &filtered_len, &filtered_prespace);
            in = filtered;
            len = filtered_len;
            prespace = filtered_prespace;
        }
        e.out = std::string_view(in, len);
        e.done = last;
    }
    return give(e.out);
}

std::string upstream_message_text(const UpstreamMessage& message) {
    std::string text;
    UpstreamMessageReader reader(message);
    char chunk[16 * 1024];
    while (std::size_t n = reader.read(chunk, sizeof chunk)) text.append(chunk, n);
    return text;
}

std::optional<std::string> mailbox_address(const std::string& text) {
    auto mailbox = parse_mailbox(text);
    if (!mailbox) return std::nullopt;
    return std::string(internet_address_mailbox_get_addr(mailbox->get()));
}

std::vector<std::string> mailbox_texts(const std::string& header_value) {
    ensure_gmime();
    std::vector<std::string> out;
    auto add = [&](InternetAddressList* list, auto& self) -> void {
        for (int i = 0; list && i < internet_address_list_length(list); ++i) {
            InternetAddress* address = internet_address_list_get_address(list, i);
            if (INTERNET_ADDRESS_IS_GROUP(address)) {
                self(internet_address_group_get_members(INTERNET_ADDRESS_GROUP(address)), self);
                continue;
            }
            if (!INTERNET_ADDRESS_IS_MAILBOX(address) ||
                !usable_address(internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(address))))
                continue;
            GString_ text(internet_address_to_string(address, nullptr, FALSE));
            if (text) out.emplace_back(text.get());
        }
    };
    auto list = adopt(internet_address_list_parse(nullptr, header_value.c_str()));
    add(list.get(), add);
    return out;
}

}  // namespace corvane
