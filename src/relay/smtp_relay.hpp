// The SMTP relay through which employees send mail upstream: the listeners
// (plain and implicit TLS) and one task per connection, which runs the
// command session (smtp_session.hpp).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "common/error.hpp"
#include "core/config.hpp"
#include "core/database.hpp"
#include "net/login_penalty.hpp"
#include "net/smtp_client.hpp"

namespace corvane {

// Bounds of the public port (the session's own: smtp_session.hpp).
inline constexpr std::size_t kSmtpMaxMessageSize = 50u * 1024 * 1024;  // mail text as received
// A connection is closed ("421 4.4.2 Idle timeout") when this long has passed
// since the last complete line it sent (command, prompt answer or line of
// mail text) or the last reply it took; bytes of an unfinished line do not
// count, nor does the time the relay itself works (bcrypt, the upstream send).
// Before log-in only a line whose reply is 2xx or 3xx (an accepted command)
// and such a reply count.
inline constexpr std::chrono::seconds kSmtpIdleTimeout{5 * 60};
// A connection not logged in this long after its accept (the TLS handshake
// included) is answered "421 4.4.2 Log-in time out" and closed.
inline constexpr std::chrono::seconds kSmtpLoginTimeout{3 * 60};
// Connections served at once, plain and TLS together. One more takes the
// slot of the oldest connection that has neither logged in nor a password
// check under way (that one is answered "421 4.3.2 Too many connections" and
// closed); when there is none it is refused so itself. Twice the thousand clients the relay is
// load-tested with, so reconnect churn (a closed connection keeps its place
// until its task has seen the close) never turns an employee away, while the
// descriptors and the idle memory (about 24 KiB a connection) stay bounded
// and fit, beside the POP3 server's, under the common hard limit of 4,096
// descriptors.
inline constexpr std::size_t kSmtpMaxConnections = 2048;

// The bounds above, as the relay applies them; tests pass smaller ones.
struct SmtpLimits {
    std::size_t max_connections = kSmtpMaxConnections;
    std::chrono::milliseconds idle_timeout = kSmtpIdleTimeout;
    std::chrono::milliseconds login_timeout = kSmtpLoginTimeout;
    // The slowing of failed AUTH LOGIN checks when the relay makes its own
    // table (SmtpRelay::penalty is null).
    net::LoginPenaltySettings penalty{};
};

struct SmtpRelay {
    SmtpConfig smtp;
    SystemConfig system;
    DbPool db;
    bool tls = false;  // system.enable_ssl when the relay was built
    std::shared_ptr<net::LoginPenalty> penalty;  // shared with the POP3 server
};

SmtpRelay create_smtp_relay(SmtpConfig smtp, DbPool db, SystemConfig system,
                            std::shared_ptr<net::LoginPenalty> penalty = {});
boost::asio::awaitable<Status> run_smtp_relay(SmtpRelay relay);
// run_smtp_relay with other limits (tests).
boost::asio::awaitable<Status> run_smtp_relay_with(SmtpRelay relay, SmtpLimits limits);

// Sends one finished message (`head`, then `body`) upstream; blocking. The
// relay's own is smtp_send_mail; tests substitute a recorder.
using UpstreamTransport =
    std::function<SmtpOutcome(const SmtpServer& server, std::string_view envelope_from, std::string_view envelope_to,
                              std::string_view head, std::string_view body)>;

}  // namespace corvane
