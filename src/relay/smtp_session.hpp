// The relay's command session over one connection: the greeting, the
// command table, AUTH LOGIN and the hand-over of a received mail to
// delivery, over any SmtpStream.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/error.hpp"
#include "core/config.hpp"
#include "core/database.hpp"
#include "net/login_penalty.hpp"
#include "relay/smtp_relay.hpp"

namespace corvane {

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
boost::asio::awaitable<Status> handle_smtp_session(SmtpStream& stream, std::string peer, SmtpConfig smtp, DbPool db,
                                                   UpstreamTransport transport = {}, net::LoginGate login = {});

}  // namespace corvane
