// The relay's command session over one connection: the greeting, the
// command table, AUTH LOGIN and the hand-over of a received mail to
// delivery, over any net::LineStream, so the same code serves TCP, TLS and
// in-memory streams (tests, fuzzing).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/error.hpp"
#include "core/config.hpp"
#include "core/database.hpp"
#include "net/line_stream.hpp"
#include "net/login_penalty.hpp"
#include "relay/smtp_relay.hpp"

namespace corvane {

// The longest command line, without CR LF ("500 5.5.2 Line too long").
inline constexpr std::size_t kSmtpMaxLineLength = 4096;
// Recipients of one mail (the 101st and later: "452 4.5.3 Too many
// recipients") and the longest recipient address kept ("501 5.1.3 Recipient
// address too long"): a client may name them before it logs in, so together
// with the line bound they bound the memory a connection holds.
inline constexpr std::size_t kSmtpMaxRecipients = 100;
inline constexpr std::size_t kSmtpMaxRecipientLength = 256;

enum class SmtpState {
    LoggedOut,  // commands, but no mail text yet: DATA needs a log-in
    LoggedIn,   // commands after a successful AUTH LOGIN
    MailText,   // after DATA's "354": the lines are the mail text up to "."
};

// The state of one connection.
struct SmtpSession {
    SmtpState state = SmtpState::LoggedOut;
    std::optional<std::int64_t> employee_id;  // set by a successful AUTH LOGIN
    std::vector<std::string> recipients;      // of the next mail; emptied by MAIL FROM, RSET and the end of a mail text
    std::string peer;
};

// The command session over one connection. `transport` defaults to
// smtp_send_mail; `login` slows failed AUTH LOGIN checks (none by default).
boost::asio::awaitable<Status> handle_smtp_session(net::LineStream& stream, std::string peer, SmtpConfig smtp,
                                                   DbPool db, UpstreamTransport transport = {},
                                                   net::LoginGate login = {});

// Writes one reply line with its CR LF; a write that times out is an error.
boost::asio::awaitable<Status> write_smtp_reply(net::LineStream& stream, std::string_view reply);

}  // namespace corvane
