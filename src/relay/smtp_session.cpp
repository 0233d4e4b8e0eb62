// The relay's command session: greeting, the command table, AUTH LOGIN and
// the hand-over to delivery, over any net::LineStream.
#include "relay/smtp_session.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/base64.hpp"
#include "common/text.hpp"
#include "core/db_async.hpp"
#include "core/logging.hpp"
#include "relay/smtp_commands.hpp"
#include "relay/smtp_delivery.hpp"

namespace corvane {
namespace {

constexpr std::string_view kLogModule = "smtp_relay";
namespace asio = boost::asio;

}  // namespace

// ---- helpers ---------------------------------------------------------------

asio::awaitable<Status> write_smtp_reply(net::LineStream& stream, std::string_view reply) {
    std::string bytes;
    bytes.reserve(reply.size() + 2);
    bytes.append(reply).append("\r\n");
    auto written = co_await stream.write_all(bytes);
    if (!written) co_return fail(written.error());
    if (!*written) co_return fail("timed out writing to the client");
    co_return Status{};
}

// ---- the session -------------------------------------------------------------

namespace {

const Error kInvalidUtf8("stream did not contain valid UTF-8");

// What the command handlers work on: one connection and its session.
struct Conversation {
    net::LineStream& stream;
    net::LineReader& reader;
    SmtpSession& session;
    const SmtpConfig& smtp;
    const DbPool& db;
    const UpstreamTransport& transport;
    const net::LoginGate& login;
};

// Whether the session goes on after a step.
enum class Next { Continue, End };

// Writes a reply and goes on.
asio::awaitable<Result<Next>> reply(net::LineStream& stream, std::string_view text) {
    if (auto w = co_await write_smtp_reply(stream, text); !w) co_return fail(w.error());
    co_return Next::Continue;
}

// Writes a farewell and ends the session.
asio::awaitable<Result<Next>> farewell(net::LineStream& stream, std::string_view text) {
    if (auto w = co_await write_smtp_reply(stream, text); !w) co_return fail(w.error());
    co_return Next::End;
}

// The farewell of a read that timed out.
std::string_view timeout_reply(const net::LineStream& stream) {
    if (stream.lost_slot()) return smtp_reply::kTooManyConnections;
    return stream.login_timed_out() ? smtp_reply::kLoginTimeout : smtp_reply::kIdleTimeout;
}

// Decodes one base64 word of AUTH LOGIN; anything that is not canonical
// base64 gives the empty text.
std::string decode_login_word(std::string_view word) {
    auto bytes = base64_decode(word);
    return bytes ? utf8_make_valid(*bytes) : std::string();
}

struct AuthRow {
    std::int64_t id = 0;
    std::string password_hash;
};

// The log-in record of an active employee.
Result<std::optional<AuthRow>> fetch_auth_row(Db& db, const std::string& username) {
    auto st = TRY(db.prepare("SELECT id, password_hash FROM employees WHERE username = ? AND is_active = 1"));
    st.bind(1, username);
    if (!TRY(st.step())) return std::optional<AuthRow>();
    AuthRow row;
    row.id = TRY(st.get_i64("id"));
    row.password_hash = TRY(st.get_text("password_hash"));
    return std::optional<AuthRow>(std::move(row));
}

// ---- the commands

asio::awaitable<Result<Next>> on_hello(Conversation& c, const std::string&) {
    co_return co_await reply(c.stream, smtp_reply::kHello);
}

// AUTH LOGIN with its prompts. Ends the session only on a read or write
// error, invalid UTF-8, a database error or an idle client.
asio::awaitable<Result<Next>> on_auth_login(Conversation& c, const std::string& line) {
    net::LineStream& stream = c.stream;
    // The words after AUTH LOGIN: the user name and the password, each optional.
    std::size_t pos = 0;
    next_word(line, pos);
    next_word(line, pos);
    std::string username = decode_login_word(next_word(line, pos));
    std::string password = decode_login_word(next_word(line, pos));

    // One prompt and its answer.
    struct Answer {
        enum { Value, Refused, Idle } kind = Value;
        std::string text;
    };
    auto ask = [&](std::string_view prompt) -> asio::awaitable<Result<Answer>> {
        if (auto w = co_await write_smtp_reply(stream, prompt); !w) co_return fail(w.error());
        auto answer = co_await c.reader.read_line(kSmtpMaxLineLength);
        if (!answer) co_return fail(answer.error());
        switch (answer->kind) {
            case net::LineReader::Kind::Closed:
                co_return Answer{};  // counts as an empty answer
            case net::LineReader::Kind::TooLong:
                if (auto w = co_await write_smtp_reply(stream, smtp_reply::kLineTooLong); !w) co_return fail(w.error());
                co_return Answer{Answer::Refused, {}};
            case net::LineReader::Kind::TimedOut:
                if (auto w = co_await write_smtp_reply(stream, timeout_reply(stream)); !w) co_return fail(w.error());
                co_return Answer{Answer::Idle, {}};
            case net::LineReader::Kind::Line:
                break;
        }
        if (!is_valid_utf8(answer->text)) co_return fail(kInvalidUtf8);
        co_return Answer{Answer::Value, decode_login_word(answer->text)};
    };

    for (auto [value, prompt] : {std::pair{&username, smtp_reply::kUsernamePrompt},
                                 std::pair{&password, smtp_reply::kPasswordPrompt}}) {
        if (!value->empty()) continue;
        auto answer = co_await ask(prompt);
        if (!answer) co_return fail(answer.error());
        if (answer->kind == Answer::Idle) co_return Next::End;
        if (answer->kind == Answer::Refused) co_return Next::Continue;
        *value = std::move(answer->text);
    }

    // A client address that failed before waits its turn first, before the
    // lookup and before the bcrypt job takes a thread.
    net::LoginAttempt attempt(c.login, username);
    switch (co_await attempt.wait_turn()) {
        case net::LoginAttempt::Wait::Go:
            break;
        case net::LoginAttempt::Wait::TooLate:
            co_return co_await farewell(stream, smtp_reply::kLoginTimeout);
        case net::LoginAttempt::Wait::Evicted:
            co_return co_await farewell(stream, smtp_reply::kTooManyConnections);
    }
    auto row = co_await db_call(c.db, [&username](Db& d) { return fetch_auth_row(d, username); });
    // A busy database is no failed log-in: the turn goes back uncounted.
    if (!row && is_database_busy(row.error())) co_return co_await reply(stream, smtp_reply::kLoginUnavailable);
    if (!row) co_return fail(row.error());
    // An unknown or inactive user name costs the same check as a wrong password.
    std::optional<std::string_view> hash;
    if (*row) hash = (*row)->password_hash;
    const bool verified = co_await attempt.check(password, hash);
    attempt.finish(verified);
    if (!verified) co_return co_await reply(stream, smtp_reply::kLoginRefused);
    c.session.employee_id = (*row)->id;
    c.session.state = SmtpState::LoggedIn;
    stream.logged_in();
    co_return co_await reply(stream, smtp_reply::kLoggedIn);
}

asio::awaitable<Result<Next>> on_mail_from(Conversation& c, const std::string&) {
    c.session.recipients.clear();
    co_return co_await reply(c.stream, smtp_reply::kOk);
}

asio::awaitable<Result<Next>> on_rcpt_to(Conversation& c, const std::string& line) {
    if (c.session.recipients.size() >= kSmtpMaxRecipients)
        co_return co_await reply(c.stream, smtp_reply::kTooManyRecipients);
    std::string address = rcpt_address(line);
    if (address.size() > kSmtpMaxRecipientLength) co_return co_await reply(c.stream, smtp_reply::kRecipientTooLong);
    c.session.recipients.push_back(std::move(address));
    co_return co_await reply(c.stream, smtp_reply::kOk);
}

asio::awaitable<Result<Next>> on_data(Conversation& c, const std::string&) {
    if (c.session.recipients.empty()) co_return co_await reply(c.stream, smtp_reply::kBadSequence);
    c.session.state = SmtpState::MailText;
    co_return co_await reply(c.stream, smtp_reply::kStartMailText);
}

asio::awaitable<Result<Next>> on_rset(Conversation& c, const std::string&) {
    c.session.recipients.clear();
    co_return co_await reply(c.stream, smtp_reply::kOk);
}

asio::awaitable<Result<Next>> on_noop(Conversation& c, const std::string&) {
    co_return co_await reply(c.stream, smtp_reply::kOk);
}

asio::awaitable<Result<Next>> on_quit(Conversation& c, const std::string&) {
    co_return co_await farewell(c.stream, smtp_reply::kBye);
}

asio::awaitable<Result<Next>> on_unknown(Conversation& c, const std::string&) {
    co_return co_await reply(c.stream, smtp_reply::kNotImplemented);
}

// One command: its handler, and whether it is answered "503 Bad sequence of
// commands" before a log-in instead.
struct CommandEntry {
    SmtpCommand command;
    asio::awaitable<Result<Next>> (*handler)(Conversation&, const std::string& line);
    bool needs_login;
};

constexpr CommandEntry kCommands[] = {
    {SmtpCommand::Hello, on_hello, false},         {SmtpCommand::AuthLogin, on_auth_login, false},
    {SmtpCommand::MailFrom, on_mail_from, false},  {SmtpCommand::RcptTo, on_rcpt_to, false},
    {SmtpCommand::Data, on_data, true},            {SmtpCommand::Rset, on_rset, false},
    {SmtpCommand::Noop, on_noop, false},           {SmtpCommand::Quit, on_quit, false},
    {SmtpCommand::Unknown, on_unknown, false},
};

const CommandEntry& command_entry(SmtpCommand command) {
    return *std::ranges::find(kCommands, command, &CommandEntry::command);
}

// ---- the steps of the session

// One command line and its answer.
asio::awaitable<Result<Next>> serve_command(Conversation& c) {
    auto read = co_await c.reader.read_line(kSmtpMaxLineLength);
    if (!read) co_return fail(read.error());
    switch (read->kind) {
        case net::LineReader::Kind::Closed:
            co_return Next::End;
        case net::LineReader::Kind::TimedOut:
            co_return co_await farewell(c.stream, timeout_reply(c.stream));
        case net::LineReader::Kind::TooLong:
            co_return co_await reply(c.stream, smtp_reply::kLineTooLong);
        case net::LineReader::Kind::Line:
            break;
    }
    const std::string& line = read->text;
    if (!is_valid_utf8(line)) co_return fail(kInvalidUtf8);
    const CommandEntry& entry = command_entry(recognise_smtp_command(line));
    if (entry.needs_login && c.session.state == SmtpState::LoggedOut)
        co_return co_await reply(c.stream, smtp_reply::kBadSequence);
    co_return co_await entry.handler(c, line);
}

// The mail text after DATA, and its delivery.
asio::awaitable<Result<Next>> serve_mail_text(Conversation& c) {
    auto text = co_await receive_mail_text(c.reader);
    if (!text) co_return fail(text.error());
    // Read up to its end: what follows is a command again.
    c.session.state = SmtpState::LoggedIn;
    switch (text->end) {
        case MailText::End::Closed:
            LOG_WARN("SMTP client closed the connection before the end of the mail text; nothing was delivered",
                     log::display("peer", c.session.peer));
            co_return Next::End;
        case MailText::End::TimedOut:
            co_return co_await farewell(c.stream, smtp_reply::kIdleTimeout);
        case MailText::End::TooLarge:
            c.session.recipients.clear();
            co_return co_await reply(c.stream, smtp_reply::kMessageTooLarge);
        case MailText::End::Complete:
            break;
    }
    if (auto d = co_await deliver_mail(c.session, c.smtp, c.db, std::move(text->text), c.stream, c.transport); !d)
        co_return fail(d.error());
    co_return Next::Continue;
}

}  // namespace

asio::awaitable<Status> handle_smtp_session(net::LineStream& stream, std::string peer, SmtpConfig smtp, DbPool db,
                                            UpstreamTransport transport, net::LoginGate login) {
    net::LineReader reader(stream);
    SmtpSession session;
    session.peer = std::move(peer);
    Conversation c{stream, reader, session, smtp, db, transport, login};

    if (auto w = co_await write_smtp_reply(stream, smtp_reply::kGreeting); !w) co_return w;
    while (true) {
        // Not a conditional expression: g++ 12 destroys the result of a
        // co_await in one of its branches twice.
        Result<Next> next = Next::End;
        if (session.state == SmtpState::MailText)
            next = co_await serve_mail_text(c);
        else
            next = co_await serve_command(c);
        if (!next) co_return fail(next.error());
        if (*next == Next::End) co_return Status{};
    }
}

}  // namespace corvane
