// One POP3 connection from its accept to its close: the greeting, the
// conversation, the idle and log-in limits, and the TLS handshake and
// farewell.
#include "pop3/pop3_connection.hpp"

#include <array>
#include <type_traits>
#include <functional>
#include <memory>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core/logging.hpp"
#include "net/line_stream.hpp"
#include "net/listener.hpp"
#include "net/tls_server.hpp"
#include "pop3/pop3_commands.hpp"
#include "pop3/pop3_text.hpp"

namespace corvane {
namespace {

constexpr std::string_view kLogModule = "pop3_server";

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

using TlsStream = net::TlsServerStream;

using net::net_error;

// Closes a connection whose peer has neither completed a command line nor
// taken our data for longer than the idle limit. Bytes of an unfinished line
// do not count, so a client that dribbles one byte at a time into an endless
// line is closed like a silent one; the time the server itself spends on a
// command (bcrypt, the database) does not count either. Shared by the
// connection and its watchdog; both run on the connection's strand.
struct IdleWatch {
    IdleWatch(const asio::any_io_executor& ex, std::chrono::milliseconds limit) : timer(ex), limit(limit) {}
    asio::steady_timer timer;
    std::chrono::milliseconds limit;
    Clock::time_point deadline;
    tcp::socket* socket = nullptr;
    bool busy = false;  // the server is working on a command
    bool done = false;
    bool fired = false;
    // Until the client has logged in: the time by which it must have. When it
    // passes, a pending read or handshake is cancelled (waiting_for_peer);
    // otherwise the connection sees it once its command or write is done.
    std::optional<Clock::time_point> login_deadline;
    bool login_handled = false;
    bool waiting_for_peer = false;
};

asio::awaitable<void> watch_idle(std::shared_ptr<IdleWatch> w) {
    while (!w->done) {
        const bool watch_login = w->login_deadline && !w->login_handled;
        w->timer.expires_at(watch_login ? std::min(w->deadline, *w->login_deadline) : w->deadline);
        boost::system::error_code ec;
        co_await w->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (w->done) break;
        if (watch_login && w->login_deadline && Clock::now() >= *w->login_deadline) {
            w->login_handled = true;
            if (w->waiting_for_peer) w->socket->cancel(ec);
            continue;
        }
        if (Clock::now() < w->deadline) continue;  // touched meanwhile
        if (w->busy) {
            // The reply that ends the work starts a new period anyway.
            w->deadline = Clock::now() + w->limit;
            continue;
        }
        w->fired = true;
        w->socket->close(ec);
        break;
    }
}

// Starts the watchdog; ends it when the connection ends.
class IdleGuard {
public:
    IdleGuard(tcp::socket& socket, std::chrono::milliseconds limit)
        : watch_(std::make_shared<IdleWatch>(socket.get_executor(), limit)) {
        watch_->socket = &socket;
        touch();
        asio::co_spawn(socket.get_executor(), watch_idle(watch_), asio::detached);
    }
    ~IdleGuard() {
        watch_->done = true;
        watch_->timer.cancel();
    }
    IdleGuard(const IdleGuard&) = delete;
    IdleGuard& operator=(const IdleGuard&) = delete;

    // A complete line came in, or the peer took our data: a new period.
    void touch() { watch_->deadline = Clock::now() + watch_->limit; }
    // A period of its own length (refusals, the TLS farewell).
    void touch(std::chrono::milliseconds limit) { watch_->deadline = Clock::now() + limit; }
    void set_busy(bool busy) { watch_->busy = busy; }
    bool fired() const { return watch_->fired; }

    // A read or the TLS handshake is pending.
    void set_waiting_for_peer(bool waiting) { watch_->waiting_for_peer = waiting; }
    void set_login_deadline(Clock::time_point at) {
        watch_->login_deadline = at;
        watch_->timer.cancel();  // the watch looks at the new deadline
    }
    void logged_in() { watch_->login_deadline.reset(); }
    bool login_due() const { return watch_->login_deadline && Clock::now() >= *watch_->login_deadline; }

    // Cancels a pending read or handshake of the connection (run on its strand).
    std::function<void()> canceller() const {
        return [w = watch_] {
            boost::system::error_code ec;
            if (!w->done && w->waiting_for_peer) w->socket->cancel(ec);
        };
    }

private:
    std::shared_ptr<IdleWatch> watch_;
};


// What a plain socket takes or holds at once (net::write_at_once,
// net::read_at_once); a TLS stream takes and reads nothing here.
template <class Stream>
std::size_t write_at_once(Stream& stream, std::string_view bytes, boost::system::error_code& ec) {
    if constexpr (std::is_same_v<Stream, tcp::socket>)
        return net::write_at_once(stream, bytes, ec);
    else
        return 0;
}

template <class Stream>
std::size_t read_at_once(Stream& stream, asio::mutable_buffer buffer, boost::system::error_code& ec) {
    if constexpr (std::is_same_v<Stream, tcp::socket>)
        return net::read_at_once(stream, buffer, ec);
    else
        return 0;
}

// The next bytes from the peer: at once when they are there, otherwise
// through the reactor.
template <class Stream>
asio::awaitable<std::pair<boost::system::error_code, std::size_t>> receive(Stream& stream, IdleGuard& idle,
                                                                          asio::mutable_buffer buffer) {
    boost::system::error_code ec;
    const std::size_t n = read_at_once(stream, buffer, ec);
    if (n > 0 || ec) co_return std::pair{ec, n};
    idle.set_waiting_for_peer(true);
    auto [async_ec, m] = co_await stream.async_read_some(buffer, asio::as_tuple(asio::use_awaitable));
    idle.set_waiting_for_peer(false);
    co_return std::pair{async_ec, m};
}

// `activity`: the reply counts as activity of the connection (see converse).
template <class Stream>
asio::awaitable<Status> send(Stream& stream, IdleGuard& idle, std::string_view bytes, bool activity = true) {
    if (activity) idle.touch();
    boost::system::error_code ec;
    bytes.remove_prefix(write_at_once(stream, bytes, ec));
    if (!ec && !bytes.empty()) {
        auto [async_ec, n] = co_await asio::async_write(stream, asio::buffer(bytes.data(), bytes.size()),
                                                        asio::as_tuple(asio::use_awaitable));
        (void)n;
        ec = async_ec;
    }
    if (ec) co_return fail(net_error(ec));
    if (activity) idle.touch();
    co_return Status{};
}

constexpr std::string_view kTooMany = "-ERR Too many connections\r\n";

// A newer connection took this one's slot before it logged in.
bool lost_slot(const Pop3Session& session) {
    return session.state == Pop3State::Authorization && session.login.slot && session.login.slot->evicted();
}

template <class Stream>
asio::awaitable<Status> make_room(Stream& stream, IdleGuard& idle, const std::string& peer) {
    LOG_INFO(fmt::format("POP3 connection from {} closed to make room for a newer one", peer));
    (void)co_await send(stream, idle, kTooMany);
    co_return Status{};
}

// The connection did not log in in time.
template <class Stream>
asio::awaitable<Status> log_in_time_out(Stream& stream, IdleGuard& idle, const std::string& peer) {
    LOG_INFO(fmt::format("POP3 connection from {} closed: no log-in in time", peer));
    (void)co_await send(stream, idle, "-ERR Log-in time out\r\n");
    co_return Status{};
}

// A command's reply; after RETR's "+OK" line the mail's text, sent in parts
// as it is read, the first part with the line.
template <class Stream>
asio::awaitable<Status> send_reply(Stream& stream, IdleGuard& idle, Pop3Session& session, std::string reply,
                                   bool activity) {
    while (session.retrieval) {
        auto more = co_await next_retr_part(session, reply);
        if (!more) co_return fail(more.error());
        if (!*more) break;
        if (auto st = co_await send(stream, idle, reply, activity); !st) co_return st;
        reply.clear();
    }
    if (reply.empty()) co_return Status{};
    co_return co_await send(stream, idle, reply, activity);
}

// The conversation after the greeting's stream is ready: success when it
// ended by QUIT, by the peer or by a limit; an error otherwise.
template <class Stream>
asio::awaitable<Status> converse_lines(Stream& stream, IdleGuard& idle, Pop3Session& session, const std::string& peer) {
    if (lost_slot(session)) co_return co_await make_room(stream, idle, peer);
    if (auto st = co_await send(stream, idle, "+OK Corvane POP3 Ready\r\n"); !st) co_return st;
    Pop3LineBuffer lines;
    std::array<char, 4096> chunk{};
    std::string line;
    while (true) {
        Pop3LineBuffer::Next next;
        while ((next = lines.next(line)) == Pop3LineBuffer::Next::Line) {
            // Before log-in only an accepted command counts as activity: a
            // client cannot hold its slot with refused ones.
            const bool before_login = session.state == Pop3State::Authorization;
            if (!before_login) idle.touch();
            idle.set_busy(true);
            auto answer = co_await handle_pop3_command(session, line);
            idle.set_busy(false);
            if (!answer) co_return fail(answer.error());
            if (lost_slot(session))
                co_return co_await make_room(stream, idle, peer);
            if (session.state == Pop3State::Authorization && idle.login_due())
                co_return co_await log_in_time_out(stream, idle, peer);
            if (session.state != Pop3State::Authorization) idle.logged_in();
            const bool activity = !before_login || answer->starts_with("+OK");
            if (auto st = co_await send_reply(stream, idle, session, std::move(*answer), activity); !st) co_return st;
            if (is_pop3_quit(line)) co_return Status{};
        }
        if (next == Pop3LineBuffer::Next::TooLong) {
            co_return co_await send(stream, idle, "-ERR Line too long\r\n");
        }
        if (lost_slot(session))
            co_return co_await make_room(stream, idle, peer);
        if (session.state == Pop3State::Authorization && idle.login_due())
            co_return co_await log_in_time_out(stream, idle, peer);
        // No touch here: the bytes of an unfinished line do not keep the connection.
        auto [ec, n] = co_await receive(stream, idle, asio::buffer(chunk));
        if (n > 0) lines.append(std::string_view(chunk.data(), n));
        if (ec) {
            if (net::is_peer_close(ec)) co_return Status{};
            if (idle.fired()) {
                LOG_INFO(fmt::format("POP3 connection from {} closed after being idle", peer));
                co_return Status{};
            }
            if (lost_slot(session))
                co_return co_await make_room(stream, idle, peer);
            if (session.state == Pop3State::Authorization && idle.login_due())
                co_return co_await log_in_time_out(stream, idle, peer);
            co_return fail(net_error(ec));
        }
    }
}

// The conversation, and then the read marks it left written, however it ended.
template <class Stream>
asio::awaitable<Status> converse(Stream& stream, IdleGuard& idle, Pop3Session& session, const std::string& peer) {
    Status st = co_await converse_lines(stream, idle, session, peer);
    if (Status ended = co_await end_pop3_session(session); !ended)
        LOG_ERROR(fmt::format("POP3 read marks from {} not written: {}", peer, ended.error()));
    co_return st;
}

void close_socket(tcp::socket& socket) {
    boost::system::error_code ec;
    socket.shutdown(tcp::socket::shutdown_both, ec);
    socket.close(ec);
}

constexpr auto kRefusalTime = std::chrono::seconds(10);
constexpr auto kTlsCloseTime = std::chrono::seconds(5);

// The log-in deadline of a connection served, counted from its accept (now);
// losing its slot cancels what the connection waits for.
net::LoginGate login_gate(const std::string& peer, std::shared_ptr<net::LoginPenalty> penalty,
                          std::shared_ptr<net::ConnectionSlot> slot, IdleGuard& idle, const Pop3Limits& limits) {
    const auto deadline = Clock::now() + limits.login_timeout;
    idle.set_login_deadline(deadline);
    slot->on_evict(idle.canceller());
    return net::LoginGate{std::move(penalty), net::client_address(peer), deadline, std::move(slot)};
}

}  // namespace

asio::awaitable<void> serve_pop3_connection(tcp::socket socket, std::string peer, DbPool db, SystemConfig system,
                                            std::shared_ptr<net::ConnectionSlot> slot, Pop3Limits limits,
                                            std::shared_ptr<net::LoginPenalty> penalty) {
    IdleGuard idle(socket, slot ? limits.idle_timeout : kRefusalTime);
    if (!slot) {
        (void)co_await send(socket, idle, kTooMany);
        close_socket(socket);
        co_return;
    }
    net::LoginGate login = login_gate(peer, std::move(penalty), std::move(slot), idle, limits);
    Pop3Session session{.user_id = {}, .deletions = {}, .system = std::move(system), .db = std::move(db),
                        .login = std::move(login)};
    Status st = co_await converse(socket, idle, session, peer);
    if (!st) LOG_ERROR(fmt::format("POP3 session error from {}: {}", peer, st.error()));
    close_socket(socket);
}

asio::awaitable<void> serve_pop3_tls_connection(tcp::socket socket, std::string peer, DbPool db, SystemConfig system,
                                                std::shared_ptr<asio::ssl::context> tls,
                                                std::shared_ptr<net::ConnectionSlot> slot, Pop3Limits limits,
                                                std::shared_ptr<net::LoginPenalty> penalty) {
    TlsStream stream(std::move(socket), *tls);
    IdleGuard idle(stream.next_layer(), slot ? limits.idle_timeout : kRefusalTime);
    // The log-in deadline runs from the accept: the handshake is part of it.
    // A connection still in its handshake can lose its slot like any other
    // that has not logged in; it is closed without a reply.
    std::optional<net::LoginGate> login;
    if (slot) login = login_gate(peer, std::move(penalty), slot, idle, limits);
    idle.set_waiting_for_peer(true);
    auto [hs] = co_await stream.async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
    idle.set_waiting_for_peer(false);
    if (hs && slot && slot->evicted()) {
        LOG_INFO(fmt::format("POP3 SSL connection from {} closed in its handshake to make room for a newer one", peer));
        close_socket(stream.next_layer());
        co_return;
    }
    if (hs) {
        LOG_ERROR(fmt::format("TLS handshake failed from {}: {}", peer, net_error(hs)));
        close_socket(stream.next_layer());
        co_return;
    }
    if (!slot) {
        (void)co_await send(stream, idle, kTooMany);
    } else {
        Pop3Session session{.user_id = {}, .deletions = {}, .system = std::move(system), .db = std::move(db),
                            .login = std::move(*login)};
        Status st = co_await converse(stream, idle, session, peer);
        if (!st) LOG_ERROR(fmt::format("POP3 SSL session error from {}: {}", peer, st.error()));
    }
    if (stream.next_layer().is_open()) {
        // Say goodbye at the TLS layer, but never wait long for the peer's answer.
        idle.touch(kTlsCloseTime);
        auto [sd] = co_await stream.async_shutdown(asio::as_tuple(asio::use_awaitable));
        (void)sd;
    }
    close_socket(stream.next_layer());
}

}  // namespace corvane
