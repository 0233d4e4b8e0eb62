// One POP3 connection from its accept to its close: the greeting, the
// conversation, POP3's rules for the idle and log-in limits, and the TLS
// handshake and farewell.
#include "pop3/pop3_connection.hpp"

#include <memory>
#include <utility>

#include <boost/asio/ssl.hpp>

#include "core/logging.hpp"
#include "net/listener.hpp"
#include "net/tls_server.hpp"
#include "pop3/pop3_text.hpp"

namespace corvane {
namespace {

constexpr std::string_view kLogModule = "pop3_server";

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

using TlsStream = net::TlsServerStream;

using net::net_error;

// A connection that neither sends a complete command line nor takes our
// data for longer than the idle limit is closed. Bytes of an unfinished line
// do not count, so a client that dribbles one byte at a time into an endless
// line is closed like a silent one; the time the server itself spends on a
// command (bcrypt, the database) does not count either. Before log-in only
// an accepted command (a "+OK" reply) counts.
bool accepted_reply(std::string_view reply) { return reply.starts_with("+OK"); }

constexpr auto kRefusalTime = std::chrono::seconds(10);
constexpr auto kTlsCloseTime = std::chrono::seconds(5);

// POP3 says no farewell at the idle limit: the socket closes at once.
std::shared_ptr<net::Watchdog> pop3_watchdog(tcp::socket& socket, bool served, const Pop3Limits& limits) {
    auto dog = std::make_shared<net::Watchdog>(socket.get_executor(), served ? limits.idle_timeout : kRefusalTime);
    dog->farewell_grace = false;
    dog->evict_cancels_write = false;
    return dog;
}

// Writes `bytes`; a write that the idle limit ended is an error.
asio::awaitable<Status> send(net::LineStream& stream, std::string_view bytes) {
    auto written = co_await stream.write_all(bytes);
    if (!written) co_return fail(written.error());
    if (!*written) co_return fail("timed out writing to the client");
    co_return Status{};
}

constexpr std::string_view kTooMany = "-ERR Too many connections\r\n";

// A newer connection took this one's slot before it logged in.
bool lost_slot(const Pop3Session& session) {
    return session.state == Pop3State::Authorization && session.login.slot && session.login.slot->evicted();
}

bool login_due(const Pop3Session& session, const net::LineStream& stream) {
    return session.state == Pop3State::Authorization && stream.login_timed_out();
}

asio::awaitable<Status> make_room(net::LineStream& stream, const std::string& peer) {
    LOG_INFO(fmt::format("POP3 connection from {} closed to make room for a newer one", peer));
    (void)co_await send(stream, kTooMany);
    co_return Status{};
}

// The connection did not log in in time.
asio::awaitable<Status> log_in_time_out(net::LineStream& stream, const std::string& peer) {
    LOG_INFO(fmt::format("POP3 connection from {} closed: no log-in in time", peer));
    (void)co_await send(stream, "-ERR Log-in time out\r\n");
    co_return Status{};
}

// A command's reply; after RETR's "+OK" line the mail's text, sent in parts
// as it is read, the first part with the line.
asio::awaitable<Status> send_reply(net::LineStream& stream, Pop3Session& session, std::string reply) {
    while (session.retrieval) {
        auto more = co_await next_retr_part(session, reply);
        if (!more) co_return fail(more.error());
        if (!*more) break;
        if (auto st = co_await send(stream, reply); !st) co_return st;
        reply.clear();
    }
    if (reply.empty()) co_return Status{};
    co_return co_await send(stream, reply);
}

// The conversation after the greeting's stream is ready: success when it
// ended by QUIT, by the peer or by a limit; an error otherwise.
asio::awaitable<Status> converse_lines(net::LineStream& stream, Pop3Session& session, const std::string& peer) {
    if (lost_slot(session)) co_return co_await make_room(stream, peer);
    if (auto st = co_await send(stream, "+OK Corvane POP3 Ready\r\n"); !st) co_return st;
    net::LineReader lines(stream, kPop3LineRules);
    while (true) {
        // Before waiting for the client (lines it sent ahead are answered first).
        if (!lines.line_waiting()) {
            if (lost_slot(session)) co_return co_await make_room(stream, peer);
            if (login_due(session, stream)) co_return co_await log_in_time_out(stream, peer);
        }
        // A complete line is activity once logged in; before, the reply decides.
        // The bytes of an unfinished line do not keep the connection.
        auto line = co_await lines.read_line(kPop3MaxLine);
        if (!line) co_return fail(line.error());
        switch (line->kind) {
            case net::LineReader::Kind::Line:
                break;
            case net::LineReader::Kind::TooLong:
                co_return co_await send(stream, "-ERR Line too long\r\n");
            case net::LineReader::Kind::Closed:
                co_return Status{};  // the peer closed the connection
            case net::LineReader::Kind::TimedOut:
                if (stream.idle_timed_out()) {
                    LOG_INFO(fmt::format("POP3 connection from {} closed after being idle", peer));
                    co_return Status{};
                }
                if (lost_slot(session) || stream.lost_slot()) co_return co_await make_room(stream, peer);
                if (login_due(session, stream)) co_return co_await log_in_time_out(stream, peer);
                co_return Status{};
        }
        const bool quit = is_pop3_quit(line->text);
        auto answer = co_await handle_pop3_command(session, std::move(line->text));
        if (!answer) co_return fail(answer.error());
        if (lost_slot(session)) co_return co_await make_room(stream, peer);
        if (login_due(session, stream)) co_return co_await log_in_time_out(stream, peer);
        if (session.state != Pop3State::Authorization) stream.logged_in();
        if (auto st = co_await send_reply(stream, session, std::move(*answer)); !st) co_return st;
        if (quit) co_return Status{};
    }
}

void close_socket(tcp::socket& socket) {
    boost::system::error_code ec;
    socket.shutdown(tcp::socket::shutdown_both, ec);
    socket.close(ec);
}

}  // namespace

asio::awaitable<Status> converse_pop3(net::LineStream& stream, Pop3Session& session, const std::string& peer) {
    Status st = co_await converse_lines(stream, session, peer);
    if (Status ended = co_await end_pop3_session(session); !ended)
        LOG_ERROR(fmt::format("POP3 read marks from {} not written: {}", peer, ended.error()));
    co_return st;
}

namespace {

// The conversation of a connection served; `what` names it in the log line of an error.
asio::awaitable<void> serve_session(net::LineStream& stream, const std::string& peer, DbPool db, SystemConfig system,
                                    net::LoginGate login, std::string_view what) {
    Pop3Session session{.user_id = {}, .deletions = {}, .system = std::move(system), .db = std::move(db),
                        .login = std::move(login)};
    Status st = co_await converse_pop3(stream, session, peer);
    if (!st) LOG_ERROR(fmt::format("{} error from {}: {}", what, peer, st.error()));
}

}  // namespace

asio::awaitable<void> serve_pop3_connection(tcp::socket socket, std::string peer, DbPool db, SystemConfig system,
                                            std::shared_ptr<net::ConnectionSlot> slot, Pop3Limits limits,
                                            std::shared_ptr<net::LoginPenalty> penalty) {
    auto dog = pop3_watchdog(socket, slot != nullptr, limits);
    net::LoginGate login;
    if (slot) login = net::watch_login(dog, socket, limits.login_timeout, std::move(penalty), peer, std::move(slot));
    net::start_watch(dog, socket);
    net::WatchedStream<tcp::socket> stream(socket, *dog, accepted_reply);
    if (!login.slot) {
        (void)co_await send(stream, kTooMany);
    } else {
        co_await serve_session(stream, peer, std::move(db), std::move(system), std::move(login), "POP3 session");
    }
    dog->stop();
    close_socket(socket);
}

asio::awaitable<void> serve_pop3_tls_connection(tcp::socket socket, std::string peer, DbPool db, SystemConfig system,
                                                std::shared_ptr<asio::ssl::context> tls,
                                                std::shared_ptr<net::ConnectionSlot> slot, Pop3Limits limits,
                                                std::shared_ptr<net::LoginPenalty> penalty) {
    TlsStream tls_stream(std::move(socket), *tls);
    auto dog = pop3_watchdog(tls_stream.next_layer(), slot != nullptr, limits);
    // The log-in deadline runs from the accept: the handshake is part of it.
    // A connection still in its handshake can lose its slot like any other
    // that has not logged in; it is closed without a reply.
    net::LoginGate login;
    if (slot) login = net::watch_login(dog, tls_stream.next_layer(), limits.login_timeout, std::move(penalty), peer, slot);
    net::start_watch(dog, tls_stream.next_layer());
    auto hs = co_await net::tls_handshake(tls_stream, *dog);
    if (hs && slot && slot->evicted()) {
        LOG_INFO(fmt::format("POP3 SSL connection from {} closed in its handshake to make room for a newer one", peer));
    } else if (hs) {
        LOG_ERROR(fmt::format("TLS handshake failed from {}: {}", peer, net_error(hs)));
    } else {
        net::WatchedStream<TlsStream> stream(tls_stream, *dog, accepted_reply);
        if (!slot) {
            (void)co_await send(stream, kTooMany);
        } else {
            co_await serve_session(stream, peer, std::move(db), std::move(system), std::move(login), "POP3 SSL session");
        }
        // Say goodbye at the TLS layer, but never wait long for the peer's answer.
        if (tls_stream.next_layer().is_open()) co_await net::tls_farewell(tls_stream, *dog, kTlsCloseTime);
    }
    dog->stop();
    close_socket(tls_stream.next_layer());
}

}  // namespace corvane
