// The relay's command session: greeting, command recognition, AUTH LOGIN
// and the hand-over to delivery, over any SmtpStream.
#include <algorithm>
#include <array>
#include <cstring>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/base64.hpp"
#include "common/password.hpp"
#include "common/text.hpp"
#include "core/db_async.hpp"
#include "core/logging.hpp"
#include "core/runtime.hpp"
#include "relay/smtp_delivery.hpp"
#include "relay/smtp_relay.hpp"

namespace corvane {
namespace {

constexpr std::string_view kLogModule = "smtp_relay";
namespace asio = boost::asio;

constexpr std::size_t kReadChunk = 4 * 1024;

// Decodes one base64 word of AUTH LOGIN; anything that is not canonical
// base64 gives the empty text.
std::string decode_login_word(std::string_view word) {
    auto bytes = base64_decode(word);
    return bytes ? utf8_make_valid(*bytes) : std::string();
}

std::string strip_line_end(std::string_view s) {
    while (!s.empty() && (s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
    return std::string(s);
}

const Error kInvalidUtf8("stream did not contain valid UTF-8");

// The farewell of a connection whose slot a newer one took before it logged in.
constexpr std::string_view kTooManyConnections = "421 4.3.2 Too many connections";

// The farewell of a read that timed out.
std::string_view timeout_reply(const SmtpStream& stream) {
    if (stream.lost_slot()) return kTooManyConnections;
    return stream.login_timed_out() ? "421 4.4.2 Log-in time out" : "421 4.4.2 Idle timeout";
}

enum class Next { Continue, End };

// AUTH LOGIN with its prompts. Ends the session only on a read or write
// error, invalid UTF-8, a database error or an idle client.
asio::awaitable<Result<Next>> auth_login(SmtpSession& session, SmtpLineReader& reader, SmtpStream& stream,
                                          const std::string& line, const DbPool& db, const net::LoginGate& login) {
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
        auto answer = co_await reader.read_line(kSmtpMaxLineLength);
        if (!answer) co_return fail(answer.error());
        switch (answer->kind) {
            case SmtpLineReader::Kind::Closed:
                co_return Answer{};  // counts as an empty answer
            case SmtpLineReader::Kind::TooLong:
                if (auto w = co_await write_smtp_reply(stream, "500 5.5.2 Line too long"); !w) co_return fail(w.error());
                co_return Answer{Answer::Refused, {}};
            case SmtpLineReader::Kind::TimedOut:
                if (auto w = co_await write_smtp_reply(stream, timeout_reply(stream)); !w) co_return fail(w.error());
                co_return Answer{Answer::Idle, {}};
            case SmtpLineReader::Kind::Line:
                break;
        }
        if (!is_valid_utf8(answer->text)) co_return fail(kInvalidUtf8);
        co_return Answer{Answer::Value, decode_login_word(answer->text)};
    };

    for (auto [value, prompt] : {std::pair{&username, std::string_view("334 VXNlcm5hbWU6")},
                                 std::pair{&password, std::string_view("334 UGFzc3dvcmQ6")}}) {
        if (!value->empty()) continue;
        auto answer = co_await ask(prompt);
        if (!answer) co_return fail(answer.error());
        if (answer->kind == Answer::Idle) co_return Next::End;
        if (answer->kind == Answer::Refused) co_return Next::Continue;
        *value = std::move(answer->text);
    }

    // A client address that failed before waits its turn first, before the
    // lookup and before the bcrypt job takes a thread.
    net::LoginAttempt attempt(login, username);
    std::string_view refusal;
    switch (co_await attempt.wait_turn()) {
        case net::LoginAttempt::Wait::Go:
            break;
        case net::LoginAttempt::Wait::TooLate:
            refusal = "421 4.4.2 Log-in time out";
            break;
        case net::LoginAttempt::Wait::Evicted:
            refusal = kTooManyConnections;
            break;
    }
    if (!refusal.empty()) {
        if (auto w = co_await write_smtp_reply(stream, refusal); !w) co_return fail(w.error());
        co_return Next::End;
    }
    auto row = co_await db_call(db, [&username](Db& d) { return fetch_auth_row(d, username); });
    // A busy database is no failed log-in: the turn goes back uncounted.
    if (!row && is_database_busy(row.error())) {
        if (auto w = co_await write_smtp_reply(stream, "454 4.7.0 Temporary authentication failure"); !w)
            co_return fail(w.error());
        co_return Next::Continue;
    }
    if (!row) co_return fail(row.error());
    // An unknown or inactive user name costs the same check as a wrong password.
    std::optional<std::string_view> hash;
    if (*row) hash = (*row)->password_hash;
    const bool verified = co_await attempt.check(password, hash);
    attempt.finish(verified);
    if (verified) {
        session.employee_id = (*row)->id;
        stream.logged_in();
        if (auto w = co_await write_smtp_reply(stream, "235 Authentication successful"); !w) co_return fail(w.error());
    } else {
        if (auto w = co_await write_smtp_reply(stream, "535 Authentication credentials invalid"); !w)
            co_return fail(w.error());
    }
    co_return Next::Continue;
}

}  // namespace

// ---- helpers ---------------------------------------------------------------

asio::awaitable<Status> write_smtp_reply(SmtpStream& stream, std::string_view reply) {
    std::string bytes;
    bytes.reserve(reply.size() + 2);
    bytes.append(reply).append("\r\n");
    auto written = co_await stream.write_all(bytes);
    if (!written) co_return fail(written.error());
    if (!*written) co_return fail("timed out writing to the client");
    co_return Status{};
}


SmtpCommand recognise_smtp_command(std::string_view line) {
    if (ascii_istarts_with(line, "EHLO") || ascii_istarts_with(line, "HELO")) return SmtpCommand::Hello;
    if (ascii_istarts_with(line, "AUTH LOGIN")) return SmtpCommand::AuthLogin;
    if (ascii_istarts_with(line, "MAIL FROM:")) return SmtpCommand::MailFrom;
    if (ascii_istarts_with(line, "RCPT TO:")) return SmtpCommand::RcptTo;
    if (ascii_iequals(line, "DATA")) return SmtpCommand::Data;
    if (ascii_iequals(line, "RSET")) return SmtpCommand::Rset;
    if (ascii_iequals(line, "NOOP")) return SmtpCommand::Noop;
    if (ascii_iequals(line, "QUIT")) return SmtpCommand::Quit;
    return SmtpCommand::Unknown;
}

std::string rcpt_address(std::string_view line) {
    std::string_view address = trim_ascii_space(line.substr(std::min<std::size_t>(8, line.size())));
    while (!address.empty() && (address.front() == '<' || address.front() == '>')) address.remove_prefix(1);
    while (!address.empty() && (address.back() == '<' || address.back() == '>')) address.remove_suffix(1);
    return std::string(address);
}

Result<std::optional<AuthRow>> fetch_auth_row(Db& db, const std::string& username) {
    auto st = TRY(db.prepare("SELECT id, password_hash FROM employees WHERE username = ? AND is_active = 1"));
    st.bind(1, username);
    if (!TRY(st.step())) return std::optional<AuthRow>();
    AuthRow row;
    row.id = TRY(st.get_i64("id"));
    row.password_hash = TRY(st.get_text("password_hash"));
    return std::optional<AuthRow>(std::move(row));
}

// ---- line reader -------------------------------------------------------------

asio::awaitable<Result<SmtpLineReader::Line>> SmtpLineReader::read_line(std::size_t max_length) {
    bool dropping = false;  // the line passed the limit: its bytes are thrown away
    std::size_t dropped = 0;
    std::size_t scan = start_;
    while (true) {
        auto lf = buffer_.find('\n', scan);
        if (lf != std::string::npos) {
            std::string_view raw(buffer_.data() + start_, lf + 1 - start_);
            Line line;
            line.wire_size = dropped + raw.size();
            std::string text = strip_line_end(raw);
            start_ = lf + 1;
            stream_.line_received();
            if (dropping || text.size() > max_length) {
                line.kind = Kind::TooLong;
            } else {
                line.kind = Kind::Line;
                line.text = std::move(text);
            }
            co_return line;
        }
        std::size_t pending = buffer_.size() - start_;
        // Room for the line end past the limit; CR LF ends a line of exactly max_length.
        if (pending > max_length + 2) {
            dropping = true;
            dropped += pending;
            buffer_.clear();
            start_ = 0;
        } else if (start_ > 0 && (start_ >= buffer_.size() / 2 || buffer_.size() > kReadChunk * 4)) {
            buffer_.erase(0, start_);
            start_ = 0;
        }
        scan = buffer_.size();

        std::size_t old = buffer_.size();
        // Once the peer has closed, no read again: a socket read after the
        // end of its input may wait for ever.
        Result<SmtpStream::Read> got = SmtpStream::Read{};
        if (!closed_) {
            buffer_.resize(old + kReadChunk);
            got = co_await stream_.read_some(buffer_.data() + old, kReadChunk);
            if (!got) {
                buffer_.resize(old);
                co_return fail(got.error());
            }
            buffer_.resize(old + got->size);
        }
        if (got->timed_out) {
            co_return Line{Kind::TimedOut, {}, 0};
        }
        if (got->size == 0) {
            closed_ = true;
            // End of input: what is left is the last line, without a line feed.
            std::string_view rest(buffer_.data() + start_, buffer_.size() - start_);
            if (rest.empty() && !dropping) co_return Line{Kind::Closed, {}, 0};
            Line line;
            line.wire_size = dropped + rest.size();
            std::string text = strip_line_end(rest);
            buffer_.clear();
            start_ = 0;
            if (dropping || text.size() > max_length) {
                line.kind = Kind::TooLong;
            } else {
                line.kind = Kind::Line;
                line.text = std::move(text);
            }
            co_return line;
        }
    }
}

asio::awaitable<Result<SmtpStream::Read>> SmtpLineReader::fill() {
    // What is left untaken is at most a few bytes at the start of a line.
    if (start_ > 0) {
        buffer_.erase(0, start_);
        start_ = 0;
    }
    if (closed_) co_return SmtpStream::Read{};
    std::size_t old = buffer_.size();
    buffer_.resize(old + kReadChunk);
    auto got = co_await stream_.read_some(buffer_.data() + old, kReadChunk);
    if (!got) {
        buffer_.resize(old);
        co_return fail(got.error());
    }
    buffer_.resize(old + got->size);
    if (!got->timed_out && got->size == 0) closed_ = true;
    co_return *got;
}

// ---- the session -------------------------------------------------------------

asio::awaitable<Status> handle_smtp_session(SmtpStream& stream, std::string peer, SmtpConfig smtp, DbPool db,
                                            UpstreamTransport transport, net::LoginGate login) {
    SmtpLineReader reader(stream);
    SmtpSession session;
    session.peer = std::move(peer);

    if (auto w = co_await write_smtp_reply(stream, "220 Corvane ESMTP Ready"); !w) co_return w;

    while (true) {
        if (session.in_data) {
            auto text = co_await receive_mail_text(reader);
            if (!text) co_return fail(text.error());
            switch (text->end) {
                case MailText::End::Closed:
                    LOG_WARN("SMTP client closed the connection before the end of the mail text; nothing was delivered",
                             log::display("peer", session.peer));
                    co_return Status{};
                case MailText::End::TimedOut:
                    co_return co_await write_smtp_reply(stream, "421 4.4.2 Idle timeout");
                case MailText::End::TooLarge:
                    session.in_data = false;
                    session.recipients.clear();
                    if (auto w = co_await write_smtp_reply(stream, "552 5.3.4 Message size exceeds fixed maximum message size");
                        !w)
                        co_return w;
                    continue;
                case MailText::End::Complete:
                    break;
            }
            if (auto d = co_await deliver_mail(session, smtp, db, std::move(text->text), stream, transport); !d)
                co_return d;
            continue;
        }

        auto read = co_await reader.read_line(kSmtpMaxLineLength);
        if (!read) co_return fail(read.error());
        switch (read->kind) {
            case SmtpLineReader::Kind::Closed:
                co_return Status{};
            case SmtpLineReader::Kind::TimedOut:
                co_return co_await write_smtp_reply(stream, timeout_reply(stream));
            case SmtpLineReader::Kind::TooLong:
                if (auto w = co_await write_smtp_reply(stream, "500 5.5.2 Line too long"); !w) co_return w;
                continue;
            case SmtpLineReader::Kind::Line:
                break;
        }
        const std::string& line = read->text;
        if (!is_valid_utf8(line)) co_return fail(kInvalidUtf8);

        Status w;
        switch (recognise_smtp_command(line)) {
            case SmtpCommand::Hello:
                w = co_await write_smtp_reply(stream, "250-Corvane\r\n250-AUTH LOGIN\r\n250 OK");
                break;
            case SmtpCommand::AuthLogin: {
                auto next = co_await auth_login(session, reader, stream, line, db, login);
                if (!next) co_return fail(next.error());
                if (*next == Next::End) co_return Status{};
                break;
            }
            case SmtpCommand::MailFrom:
                session.recipients.clear();
                w = co_await write_smtp_reply(stream, "250 OK");
                break;
            case SmtpCommand::RcptTo: {
                if (session.recipients.size() >= kSmtpMaxRecipients) {
                    w = co_await write_smtp_reply(stream, "452 4.5.3 Too many recipients");
                    break;
                }
                std::string address = rcpt_address(line);
                if (address.size() > kSmtpMaxRecipientLength) {
                    w = co_await write_smtp_reply(stream, "501 5.1.3 Recipient address too long");
                    break;
                }
                session.recipients.push_back(std::move(address));
                w = co_await write_smtp_reply(stream, "250 OK");
                break;
            }
            case SmtpCommand::Data:
                if (session.employee_id && !session.recipients.empty()) {
                    session.in_data = true;
                    w = co_await write_smtp_reply(stream, "354 End data with <CR><LF>.<CR><LF>");
                } else {
                    w = co_await write_smtp_reply(stream, "503 Bad sequence of commands");
                }
                break;
            case SmtpCommand::Rset:
                session.recipients.clear();
                w = co_await write_smtp_reply(stream, "250 OK");
                break;
            case SmtpCommand::Noop:
                w = co_await write_smtp_reply(stream, "250 OK");
                break;
            case SmtpCommand::Quit:
                co_return co_await write_smtp_reply(stream, "221 Bye");
            case SmtpCommand::Unknown:
                w = co_await write_smtp_reply(stream, "502 Command not implemented");
                break;
        }
        if (!w) co_return w;
    }
}

}  // namespace corvane
