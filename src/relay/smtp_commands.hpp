// The text of the relay's SMTP wire, apart from any connection: which
// command a line names, the address of a RCPT TO, and the session's replies.
#pragma once

#include <string>
#include <string_view>

namespace corvane {

enum class SmtpCommand { Hello, AuthLogin, MailFrom, RcptTo, Data, Rset, Noop, Quit, Unknown };

// The command a line (without its line end) names, ignoring ASCII letter
// case: EHLO, HELO, AUTH LOGIN, MAIL FROM: and RCPT TO: begin the line (what
// follows is their argument), DATA, RSET, NOOP and QUIT are all of it.
SmtpCommand recognise_smtp_command(std::string_view line);

// The RCPT TO address: after "RCPT TO:", trimmed, angle brackets at either end removed.
std::string rcpt_address(std::string_view line);

// The replies of the command session, without their CR LF.
namespace smtp_reply {
inline constexpr std::string_view kGreeting = "220 Corvane ESMTP Ready";
inline constexpr std::string_view kHello = "250-Corvane\r\n250-AUTH LOGIN\r\n250 OK";
inline constexpr std::string_view kOk = "250 OK";
inline constexpr std::string_view kStartMailText = "354 End data with <CR><LF>.<CR><LF>";
inline constexpr std::string_view kBye = "221 Bye";
inline constexpr std::string_view kBadSequence = "503 Bad sequence of commands";
inline constexpr std::string_view kNotImplemented = "502 Command not implemented";
inline constexpr std::string_view kLineTooLong = "500 5.5.2 Line too long";
inline constexpr std::string_view kTooManyRecipients = "452 4.5.3 Too many recipients";
inline constexpr std::string_view kRecipientTooLong = "501 5.1.3 Recipient address too long";
inline constexpr std::string_view kMessageTooLarge = "552 5.3.4 Message size exceeds fixed maximum message size";
// AUTH LOGIN: the prompts ("Username:" and "Password:" in base64) and the outcomes.
inline constexpr std::string_view kUsernamePrompt = "334 VXNlcm5hbWU6";
inline constexpr std::string_view kPasswordPrompt = "334 UGFzc3dvcmQ6";
inline constexpr std::string_view kLoggedIn = "235 Authentication successful";
inline constexpr std::string_view kLoginRefused = "535 Authentication credentials invalid";
inline constexpr std::string_view kLoginUnavailable = "454 4.7.0 Temporary authentication failure";
// The farewells of a connection the relay closes.
inline constexpr std::string_view kIdleTimeout = "421 4.4.2 Idle timeout";
inline constexpr std::string_view kLoginTimeout = "421 4.4.2 Log-in time out";
// Its slot went to a newer connection before it logged in.
inline constexpr std::string_view kTooManyConnections = "421 4.3.2 Too many connections";
}  // namespace smtp_reply

}  // namespace corvane
