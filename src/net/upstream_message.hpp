// The mail as it goes to the upstream SMTP account, built from the lines a
// client sent: shared by the relay and the console's test send.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/time_text.hpp"
#include "core/config.hpp"

namespace corvane {

// A mail as received after DATA.
struct ReceivedMail {
    std::vector<std::string> lines;  // without line ends, after dot-unstuffing
    std::string subject;
    std::optional<std::string> in_reply_to;
    std::string body;  // the body lines joined with CR LF
};

// The index of the first empty line (the end of the header), or lines.size()
// when there is none.
std::size_t header_end(const std::vector<std::string>& lines);

// The value of the header field whose first line is lines[i], after `name`
// characters, unfolded: its continuation lines are joined on without their
// line breaks. `i` moves to the field's last line.
std::string unfolded_value(const std::vector<std::string>& lines, std::size_t& i, std::size_t end, std::size_t name);

// The mail as it goes upstream: From the configured account, To the
// recipient, the subject (or "(No Subject)"), a Date, and the body; the
// received MIME-Version, Content-Type and Content-Transfer-Encoding headers
// are carried with the body unchanged. Fails when a mailbox does not parse.
// The addresses are GMime's: a display name is quoted where it needs it
// ("Doe, John" <doe@example.com>, "Acme (Support)" <...>).
struct UpstreamMessage {
    std::string envelope_from;
    std::string envelope_to;
    std::string text;  // header and body, CR LF line ends
};
Result<UpstreamMessage> build_upstream_message(const SmtpConfig& smtp, const std::string& recipient,
                                               const ReceivedMail& mail, SystemTime date);
// Reads `text` as one mailbox the way build_upstream_message reads the sender
// and the recipient; the error says why it is none.
Status check_mailbox(const std::string& text);
// The configured sender and `recipient` both read as mailboxes.
Status check_upstream_addresses(const SmtpConfig& smtp, const std::string& recipient);

}  // namespace corvane
