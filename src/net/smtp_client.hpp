// A blocking client for the upstream SMTP account: implicit TLS (1.2 or
// later, certificate and host name verified, SNI), AUTH PLAIN or LOGIN as the
// server offers them, one conversation per call. Run it on the pool of
// blocking threads.
//
// When SSL_CERT_FILE is set its file is the only trust anchor (tests point it
// at their own authority); otherwise the system's trusted roots are used.
// Either is read once and shared by every send; each send is still a
// connection of its own, whose handshake resumes the thread's last TLS
// session with that server when the server allows it.
// Each thread keeps one client handle for its sends, so the upstream host
// name is looked up once a minute, not for every mail.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace corvane {

struct SmtpServer {
    std::string host;
    std::uint16_t port = 0;
    std::string username;
    std::string password;
    // Applies to connecting and to every wait for a reply or for the socket.
    std::chrono::seconds timeout{60};
    // The EHLO name; empty means smtp_helo_name().
    std::string helo_name;
};

struct SmtpFailure {
    // Permanent only when the server refused with a 5xx reply; connection,
    // TLS and time-out failures and 4xx replies are transient.
    bool permanent = false;
    // The last reply code the server sent, 0 when none was read.
    int reply_code = 0;
    std::string message;
    // The server's refusing reply as it sent it (the lines of a multi-line
    // reply joined by spaces); empty when none was read.
    std::string reply;
    // The server refused the account's log-in.
    bool login_refused = false;
};

// A failure of the conversation itself, not a refusal by the server.
inline SmtpFailure transient_failure(std::string message) {
    SmtpFailure f;
    f.message = std::move(message);
    return f;
}

using SmtpOutcome = std::expected<void, SmtpFailure>;

// Decides, once the whole message text has gone out and before the
// terminating dot that completes it, whether the mail is delivered:
// hand_over(true) blocks until that is known. On the way there the
// conversation asks hand_over(false), which returns false only when it is
// known already that the mail will not go, and then ends at once. A mail
// not completed ends with the connection closed before the dot, so that
// the server keeps nothing.
using SmtpHandOver = std::function<bool(bool wait)>;

// Sends one message (complete header and body, CR LF line ends) to one
// envelope recipient. A server that offers no AUTH is a failed send: the
// message is never handed over without logging in.
SmtpOutcome smtp_send_mail(const SmtpServer& server, std::string_view envelope_from,
                           std::string_view envelope_to, std::string_view message);
// The same with the message in two pieces sent one after the other, so that
// a large body goes from where it lies.
SmtpOutcome smtp_send_mail(const SmtpServer& server, std::string_view envelope_from,
                           std::string_view envelope_to, std::string_view head, std::string_view body);

// The message's bytes as they are made: up to `capacity` into `out` per
// call, 0 at the end.
using SmtpMessageSource = std::function<std::size_t(char* out, std::size_t capacity)>;
// Called once the server has taken the completed mail (a 2xx reply to its
// terminating dot), before the conversation ends with QUIT: the mail is
// delivered whatever follows.
using SmtpTaken = std::function<void()>;
// The same with the message read from `source` while it is sent. With
// `hand_over`, the conversation, the envelope and the text go while the
// caller still decides; the mail is completed only when it returns true,
// otherwise the send fails (transient) with "the message was withheld".
SmtpOutcome smtp_send_mail(const SmtpServer& server, std::string_view envelope_from,
                           std::string_view envelope_to, const SmtpMessageSource& source,
                           const SmtpHandOver& hand_over = {}, const SmtpTaken& taken = {});

// The machine's DNS host name, or "[127.0.0.1]" when it cannot be read.
std::string smtp_helo_name();

}  // namespace corvane
