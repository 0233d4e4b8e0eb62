// What the relay does with an accepted mail: receive the text, resolve a
// reply to the hidden-sender placeholder, keep an outbox copy per recipient
// (outbox_store.hpp) and send it upstream (upstream_send.hpp), then answer
// the client.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/error.hpp"
#include "common/time_text.hpp"
#include "core/config.hpp"
#include "core/database.hpp"
#include "net/upstream_message.hpp"
#include "relay/delivery_report.hpp"
#include "relay/smtp_relay.hpp"
#include "relay/smtp_session.hpp"

namespace corvane {

// The text of one mail after DATA.
struct MailText {
    enum class End {
        Complete,  // the terminating line
        Closed,    // the peer closed before the terminating line: nothing to deliver
        TooLarge,  // more than kSmtpMaxMessageSize; read to its end and dropped
        TimedOut,
    };
    End end = End::Complete;
    // The lines without their line ends, after dot-unstuffing, joined with
    // CR LF, with no line end after the last.
    std::string text;
};

// Reads the mail text up to the line ".", undoing the dot-stuffing, into one
// buffer. The text is bytes: 8-bit text in any charset is kept as received.
boost::asio::awaitable<Result<MailText>> receive_mail_text(net::LineReader& reader);

struct MailHeaders {
    std::string subject;
    std::optional<std::string> in_reply_to;
    MailLayout layout;  // where the body begins
};
MailHeaders scan_mail_headers(std::string_view text);
// The received text with what delivery reads from its header.
ReceivedMail received_mail(std::string text);

struct ReplyOrigin {
    std::string from_addr;
    std::string file_path;
};
// The stored mail with that Message-ID when it is assigned to the employee.
Result<std::optional<ReplyOrigin>> fetch_reply_origin_row(Db& db, const std::string& message_id,
                                                          std::int64_t employee_id);
// Where a reply to the stored mail goes: the mailboxes of the Reply-To of
// its file (the header block read from `file_path`), else its From; never
// the placeholder itself (empty when that is all it names).
std::vector<std::string> reply_origin_recipients(const ReplyOrigin& origin);

bool is_hidden_placeholder(std::string_view recipient);

// Each recipient once, in the order first given: two texts naming the same
// address (compared without regard to case) are one recipient.
std::vector<std::string> distinct_recipients(std::vector<std::string> recipients);

struct ResolvedRecipients {
    std::vector<std::string> recipients;
    // A placeholder was addressed but the answered mail is not known.
    bool unresolved_placeholder = false;
    // The recipients the placeholder stands for: hidden from the employee.
    std::vector<std::string> hidden;
};
// A placeholder answering a stored mail assigned to the sending employee
// becomes that mail's reply address(es) where it stood; the other recipients
// stay. Every recipient comes once.
boost::asio::awaitable<Result<ResolvedRecipients>> resolve_hidden_recipients(std::vector<std::string> recipients,
                                                                              const std::optional<std::string>& in_reply_to,
                                                                              std::int64_t employee_id,
                                                                              const DbPool& db);

// The reply to a mail that could not be kept (a file, a row, a full disk):
// nothing of it is stored or sent.
inline constexpr std::string_view kStoreFailedReply = "451 4.3.0 Mail could not be stored, try again later";

// What became of a mail's recipients.
struct DeliveryOutcome {
    std::size_t delivered = 0;
    std::vector<FailedRecipient> failed;
    // The upstream refused the account's log-in (its reply): the recipients
    // after it were not tried.
    std::optional<std::string> login_refusal;
};

// The final reply: 250 when at least one recipient got the mail (the
// sender's delivery report names the others); otherwise 451 for a refused
// log-in or any temporary failure, 554 when every failure was permanent.
std::string delivery_reply(const DeliveryOutcome& outcome);

// Delivers the received text and writes the final reply; a mail that some
// recipients did not get puts a delivery report in the sender's mailbox.
// Only a failed write of the reply is an error.
boost::asio::awaitable<Status> deliver_mail(SmtpSession& session, const SmtpConfig& smtp, const DbPool& db,
                                            std::string text, net::LineStream& writer,
                                            const UpstreamTransport& transport);

}  // namespace corvane
