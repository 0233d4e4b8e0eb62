// What the relay does with an accepted mail: receive the text, resolve a
// reply to the hidden-sender placeholder, keep an outbox copy per recipient
// and send it upstream, then answer the client.
#pragma once

#include <cstdint>
#include <future>
#include <memory>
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
boost::asio::awaitable<Result<MailText>> receive_mail_text(SmtpLineReader& reader);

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
Result<std::optional<ReplyOrigin>> fetch_reply_origin_row(Db& db, const std::string& message_id);
// Where a reply to the stored mail goes: the mailboxes of the Reply-To of
// its file (the header block read from `file_path`), else its From.
std::vector<std::string> reply_origin_recipients(const ReplyOrigin& origin);

bool is_hidden_placeholder(std::string_view recipient);

// Each recipient once, in the order first given: two texts naming the same
// address (compared without regard to case) are one recipient.
std::vector<std::string> distinct_recipients(std::vector<std::string> recipients);

struct ResolvedRecipients {
    std::vector<std::string> recipients;
    // A placeholder was addressed but the answered mail is not known.
    bool unresolved_placeholder = false;
};
// A placeholder answering a stored mail becomes that mail's reply address(es)
// where it stood; the other recipients stay. Every recipient comes once.
boost::asio::awaitable<Result<ResolvedRecipients>> resolve_hidden_recipients(std::vector<std::string> recipients,
                                                                              const std::optional<std::string>& in_reply_to,
                                                                              const DbPool& db);

struct OutboxCopy {
    std::string file_path;
    std::string message_id;
    std::string sent_at;
    std::int64_t pop3_uid = 0;
    std::int64_t row_id = 0;
};
// Keeps the mail whole or not at all: one outbox file per recipient (never
// replacing one), then all their rows in one transaction. On any failure no
// file and no row of the mail stays.
boost::asio::awaitable<Result<std::vector<OutboxCopy>>> store_outbox_copies(const SmtpSession& session,
                                                                            const SmtpConfig& smtp,
                                                                            const std::vector<std::string>& recipients,
                                                                            const ReceivedMail& mail, const DbPool& db);

// The reply to a mail that could not be kept (a file, a row, a full disk):
// nothing of it is stored or sent.
inline constexpr std::string_view kStoreFailedReply = "451 4.3.0 Mail could not be stored, try again later";

enum class UpstreamResult { Sent, Transient, Permanent };

// The upstream send of one recipient, on the relay's own upstream threads.
// The first recipient's is started before the mail's outbox copies are
// stored, so that its connection, TLS handshake, greeting and log-in overlap
// the files and the rows while the message is built; the message is handed
// over only once release(true) says the copies are stored. After release(false), or when the
// send is dropped unreleased, the conversation ends with nothing sent.
class UpstreamSend {
public:
    static UpstreamSend start(const boost::asio::any_io_executor& ex, const SmtpConfig& smtp, std::string recipient,
                              std::shared_ptr<const ReceivedMail> mail, UpstreamTransport transport);
    void release(bool stored);
    // After release(true): a failed send is logged and returned as its kind;
    // only a failure to build the message is an error.
    boost::asio::awaitable<Result<UpstreamResult>> finish(const SmtpSession& session);

private:
    struct State;
    std::shared_ptr<State> state_;
    std::promise<bool> release_;
};

// The final reply for a delivery in which `failed` of `total` recipients
// could not be sent, `permanent_only` when every failure was a 5xx refusal.
std::string delivery_reply(std::size_t failed, std::size_t total, bool permanent_only);

// Delivers the received text and writes the final reply; only a failed
// write of that reply is an error.
boost::asio::awaitable<Status> deliver_mail(SmtpSession& session, const SmtpConfig& smtp, const DbPool& db,
                                            std::string text, SmtpStream& writer, const UpstreamTransport& transport);

}  // namespace corvane
