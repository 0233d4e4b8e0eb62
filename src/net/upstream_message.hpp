// The mail as it goes to the upstream SMTP account, built from the text a
// client sent: shared by the relay and the console's test send.
//
// A mail's text is one byte buffer, never a string per line: a mail of empty
// lines has millions of them. What the header and the body need is found by
// scanning the buffer.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/time_text.hpp"
#include "core/config.hpp"

namespace corvane {

// Where the header block of a mail text ends and its body begins: the header
// lines are those before the first empty line; without an empty line there
// is no header block of its own and the body is the whole text.
struct MailLayout {
    std::size_t header_end = 0;  // the header block is text[0, header_end), line ends included
    std::size_t body_begin = 0;  // the body is text[body_begin, end)
    bool separated = false;      // an empty line ended a header block
};
// Lines end with LF or CR LF.
MailLayout mail_layout(std::string_view text);

// Calls `field` for each header field of `header` (lines ending with LF or
// CR LF; it stops at the first empty line) with the name as written (white
// space before the colon removed) and the value after the colon, unfolded:
// continuation lines are joined on without their line breaks. A line that is
// neither a field nor a continuation is skipped.
void for_each_header_field(std::string_view header,
                           const std::function<void(std::string_view name, std::string value)>& field);
// The same for the fields whose name `wanted` accepts: the values of the
// others are never put together (a header line may be as long as the mail).
void for_each_header_field(std::string_view header, const std::function<bool(std::string_view name)>& wanted,
                           const std::function<void(std::string_view name, std::string value)>& field);

// A mail as received after DATA.
struct ReceivedMail {
    // The lines without their line ends, after dot-unstuffing, joined with
    // CR LF, with no line end after the last: the outbox copy's bytes.
    std::string text;
    MailLayout layout;
    std::string subject;
    std::optional<std::string> in_reply_to;

    std::string_view header() const { return std::string_view(text).substr(0, layout.header_end); }
    std::string_view body() const { return std::string_view(text).substr(layout.body_begin); }
};

// The mail as it goes upstream: From the configured account, To the
// recipient, the subject (or "(No Subject)"), a Date, and the body; the
// received MIME-Version, Content-Type and Content-Transfer-Encoding headers
// are carried with the body unchanged. Fails when a mailbox does not parse.
// The addresses are GMime's: a display name is quoted where it needs it
// ("Doe, John" <doe@example.com>, "Acme (Support)" <...>).
//
// The body goes as received wherever its bytes can (a declared transfer
// encoding, or 7-bit text): `body` then points into the mail's text, which
// must outlive the message. A body that needs an encoding of its own is
// copied, encoded, into `head` (BodyPlacement::InHead), or stays where it
// is and is encoded on its way out (BodyPlacement::Streamed, read through
// UpstreamMessageReader): a large mail is then never held twice.
enum class BodyEncoding { AsIs, QuotedPrintable, Base64 };
enum class BodyPlacement { InHead, Streamed };
struct UpstreamMessage {
    std::string envelope_from;
    std::string envelope_to;
    std::string head;       // the header block and its empty line (or the whole message)
    std::string_view body;  // sent after `head`
    BodyEncoding encoding = BodyEncoding::AsIs;  // how `body` is encoded on its way
};
Result<UpstreamMessage> build_upstream_message(const SmtpConfig& smtp, const std::string& recipient,
                                               const ReceivedMail& mail, SystemTime date,
                                               BodyPlacement placement = BodyPlacement::InHead);

// The message's bytes as they go upstream, a piece at a time: `head`, then
// the body, encoded as it is read (the same bytes GMime writes for it).
class UpstreamMessageReader {
public:
    explicit UpstreamMessageReader(const UpstreamMessage& message);
    ~UpstreamMessageReader();
    UpstreamMessageReader(const UpstreamMessageReader&) = delete;
    UpstreamMessageReader& operator=(const UpstreamMessageReader&) = delete;

    // Up to `capacity` bytes into `out`; 0 once everything was read.
    std::size_t read(char* out, std::size_t capacity);

private:
    struct Encoder;
    std::string_view head_;
    std::string_view body_;  // not yet read (or not yet encoded)
    std::unique_ptr<Encoder> encoder_;
};

// The whole message as one text.
std::string upstream_message_text(const UpstreamMessage& message);
// Reads `text` as one mailbox the way build_upstream_message reads the sender
// and the recipient; the error says why it is none.
Status check_mailbox(const std::string& text);
// The configured sender and `recipient` both read as mailboxes.
Status check_upstream_addresses(const SmtpConfig& smtp, const std::string& recipient);
// The address of the one mailbox `text` names, as build_upstream_message
// would send to it; nothing when `text` is not one mailbox.
std::optional<std::string> mailbox_address(const std::string& text);
// Each mailbox of an address-list header value (the members of a group
// included), as a recipient text: the display name, decoded and quoted where
// it needs it, before the address in angle brackets, or the bare address.
std::vector<std::string> mailbox_texts(const std::string& header_value);

}  // namespace corvane
