#include "net/upstream_message.hpp"

#include <algorithm>
#include <chrono>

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

MimeHeaders received_mime_headers(const std::vector<std::string>& lines) {
    MimeHeaders out;
    std::size_t end = header_end(lines);
    if (end == lines.size()) return out;  // no header block of its own
    for (std::size_t i = 0; i < end; ++i) {
        std::optional<std::string>* target = nullptr;
        std::size_t name = 0;
        if (ascii_istarts_with(lines[i], "content-type:")) {
            target = &out.content_type;
            name = 13;
        } else if (ascii_istarts_with(lines[i], "content-transfer-encoding:")) {
            target = &out.transfer_encoding;
            name = 26;
        }
        if (!target || *target) continue;
        *target = std::string(trim_ascii_space(unfolded_value(lines, i, end, name)));
    }
    return out;
}

GPtr<GMimeObject> body_part(const std::vector<std::string>& lines, const std::string& body) {
    MimeHeaders mime = received_mime_headers(lines);
    auto stream = adopt(g_mime_stream_mem_new_with_buffer(body.data(), body.size()));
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
    g_mime_part_set_content_encoding(
        GMIME_PART(part.get()), g_mime_part_get_best_content_encoding(GMIME_PART(part.get()), GMIME_ENCODING_CONSTRAINT_7BIT));
    return GPtr<GMimeObject>(GMIME_OBJECT(part.release()));
}

}  // namespace

std::size_t header_end(const std::vector<std::string>& lines) {
    return static_cast<std::size_t>(std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
                                        return l.empty();
                                    }) -
                                    lines.begin());
}

std::string unfolded_value(const std::vector<std::string>& lines, std::size_t& i, std::size_t end, std::size_t name) {
    std::string value = lines[i].substr(name);
    while (i + 1 < end && !lines[i + 1].empty() && (lines[i + 1][0] == ' ' || lines[i + 1][0] == '\t'))
        value += lines[++i];
    return value;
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
                                               const ReceivedMail& mail, SystemTime date) {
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

    auto part = body_part(mail.lines, mail.body);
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
    result.text.assign(reinterpret_cast<const char*>(bytes->data), bytes->len);
    return result;
}

}  // namespace corvane
