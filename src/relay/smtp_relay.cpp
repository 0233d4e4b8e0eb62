// The relay's listeners, accept loops and connection tasks, and the stream
// adapters that give the session TCP or TLS bytes with an idle limit.
#include "relay/smtp_relay.hpp"

#include <atomic>
#include <exception>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core/logging.hpp"
#include "core/runtime.hpp"
#include "net/accept_backoff.hpp"
#include "net/tls_server.hpp"
#include "platform/open_files.hpp"
#include "relay/smtp_session.hpp"

namespace corvane {
namespace {

constexpr std::string_view kLogModule = "smtp_relay";
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using TlsStream = net::TlsServerStream;

using net::is_exhaustion;
using net::net_error;

std::string exception_text(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& x) {
        return x.what();
    } catch (...) {
        return "unknown failure";
    }
}

std::string peer_text(const tcp::endpoint& ep) {
    if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
    return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

// What the listeners share: the limits, the slots of open connections and
// the penalty of failed log-ins.
struct RelayShared {
    SmtpLimits limits;
    std::shared_ptr<net::ConnectionSlots> slots;
    std::shared_ptr<net::LoginPenalty> penalty;
};

// A connection turned away gets this long to take its "421".
constexpr std::chrono::milliseconds kRefusalTime = std::chrono::seconds(10);

using WatchClock = asio::steady_timer::clock_type;

// Cancels the connection's pending operation once the idle time has passed
// since the last complete line received or the last write taken (see
// kSmtpIdleTimeout). Runs on the connection's strand.
struct Watchdog {
    Watchdog(const asio::any_io_executor& ex, std::chrono::milliseconds limit)
        : timer(ex), limit(limit), deadline(WatchClock::now() + limit) {}
    asio::steady_timer timer;
    std::chrono::milliseconds limit;
    WatchClock::time_point deadline;
    // A read, a write or the TLS handshake is pending: the relay waits for
    // the peer. Otherwise the relay is working and the peer waits for it.
    bool waiting = true;
    // A read or the TLS handshake is pending: a log-in deadline that passes
    // ends it. A pending write is left to finish; the next read sees it.
    bool reading = true;
    bool expired = false;
    bool done = false;
    // Until the client has logged in: the time by which it must have (see
    // kSmtpLoginTimeout). Once it passed, login_expired: the next read (or
    // the pending one, which is cancelled) times out.
    std::optional<WatchClock::time_point> login_deadline;
    bool login_expired = false;
    bool authenticated = false;
    bool lost_slot = false;  // a newer connection took the slot

    void touch() { deadline = WatchClock::now() + limit; }
    void stop() {
        done = true;
        timer.cancel();
    }
};

asio::awaitable<void> watch(std::shared_ptr<Watchdog> dog, tcp::socket& socket) {
    while (!dog->done) {
        dog->timer.expires_at(dog->login_deadline ? std::min(dog->deadline, *dog->login_deadline) : dog->deadline);
        co_await dog->timer.async_wait(asio::as_tuple(asio::use_awaitable));
        if (dog->done) break;
        const bool login_due = dog->login_deadline && WatchClock::now() >= *dog->login_deadline;
        if (login_due) {
            dog->login_deadline.reset();
            dog->login_expired = true;
        } else if (WatchClock::now() < dog->deadline) {
            continue;  // touched meanwhile
        }
        if (login_due && !dog->reading) continue;  // the relay's next read sees it
        if (!dog->waiting) {
            // The reply that ends the relay's work starts a new period anyway.
            dog->touch();
            continue;
        }
        dog->expired = true;
        boost::system::error_code ignored;
        socket.cancel(ignored);
        // The session may still answer "421"; give it one more period.
        dog->touch();
        dog->timer.expires_at(dog->deadline);
        co_await dog->timer.async_wait(asio::as_tuple(asio::use_awaitable));
        if (!dog->done) socket.close(ignored);
        break;
    }
}

template <class S>
class AsioSmtpStream final : public SmtpStream {
public:
    AsioSmtpStream(S& stream, Watchdog& dog) : stream_(stream), dog_(dog) {}

    asio::awaitable<Result<Read>> read_some(char* data, std::size_t capacity) override {
        if (dog_.expired || dog_.login_expired || dog_.lost_slot) co_return Read{0, true};
        // No touch: only a complete line (line_received) starts a new period.
        dog_.waiting = dog_.reading = true;
        auto [ec, n] = co_await stream_.async_read_some(asio::buffer(data, capacity), asio::as_tuple(asio::use_awaitable));
        dog_.waiting = dog_.reading = false;
        if (dog_.expired || dog_.login_expired || dog_.lost_slot) co_return Read{0, true};
        if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) co_return Read{0, false};
        if (ec) co_return fail(net_error(ec));
        co_return Read{n, false};
    }

    asio::awaitable<Result<bool>> write_all(std::string_view bytes) override {
        bool was_expired = dog_.expired;
        // Before log-in only an accepted command counts as activity: a
        // client cannot hold its slot with refused ones.
        const bool activity = dog_.authenticated || bytes.starts_with('2') || bytes.starts_with('3');
        if (activity) dog_.touch();
        dog_.waiting = true;
        auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(bytes.data(), bytes.size()),
                                                  asio::as_tuple(asio::use_awaitable));
        (void)n;
        dog_.waiting = false;
        // A write that the watchdog had to cancel timed out; the farewell
        // after an idle read gets its own period.
        if (dog_.expired && !was_expired) co_return false;
        if (activity) dog_.touch();
        if (ec) co_return fail(net_error(ec));
        co_return true;
    }

    // Before log-in the reply decides whether the line counted (write_all).
    void line_received() override {
        if (dog_.authenticated) dog_.touch();
    }
    void logged_in() override {
        dog_.authenticated = true;
        dog_.login_deadline.reset();
        dog_.login_expired = false;
    }
    bool login_timed_out() const override { return dog_.login_expired; }
    bool lost_slot() const override { return dog_.lost_slot; }

private:
    S& stream_;
    Watchdog& dog_;
};

std::chrono::milliseconds idle_limit(const std::shared_ptr<net::ConnectionSlot>& slot, const RelayShared& shared) {
    return slot ? shared.limits.idle_timeout : kRefusalTime;
}

// Starts the log-in deadline of a connection served, counted from its
// accept (now); the gate slows its failed log-ins. Losing the slot to a
// newer connection ends a pending read or handshake.
net::LoginGate login_gate(const std::shared_ptr<Watchdog>& dog, tcp::socket& socket, const std::string& peer,
                          std::shared_ptr<net::ConnectionSlot> slot, const RelayShared& shared) {
    const auto deadline = WatchClock::now() + shared.limits.login_timeout;
    dog->login_deadline = deadline;
    slot->on_evict([dog, &socket] {
        if (dog->done || dog->authenticated) return;
        dog->lost_slot = true;
        boost::system::error_code ignored;
        if (dog->waiting) socket.cancel(ignored);
    });
    return net::LoginGate{shared.penalty, net::client_address(peer), deadline, std::move(slot)};
}

asio::awaitable<void> serve_smtp_connection(tcp::socket socket, std::string peer, SmtpConfig smtp, DbPool db,
                                            std::shared_ptr<RelayShared> shared) {
    auto slot = shared->slots->take(socket.get_executor());
    auto dog = std::make_shared<Watchdog>(socket.get_executor(), idle_limit(slot, *shared));
    net::LoginGate login;
    if (slot) login = login_gate(dog, socket, peer, slot, *shared);
    asio::co_spawn(socket.get_executor(), watch(dog, socket), asio::detached);
    AsioSmtpStream<tcp::socket> stream(socket, *dog);
    if (!slot) {
        (void)co_await stream.write_all("421 4.3.2 Too many connections\r\n");
    } else {
        Status st = co_await handle_smtp_session(stream, std::move(peer), std::move(smtp), std::move(db), {},
                                                 std::move(login));
        if (!st) LOG_ERROR(fmt::format("SMTP session error: {}", st.error()));
    }
    dog->stop();
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
}

asio::awaitable<void> serve_smtp_tls_connection(tcp::socket socket, std::string peer, SmtpConfig smtp, DbPool db,
                                                std::shared_ptr<asio::ssl::context> tls,
                                                std::shared_ptr<RelayShared> shared) {
    auto slot = shared->slots->take(socket.get_executor());
    auto dog = std::make_shared<Watchdog>(socket.get_executor(), idle_limit(slot, *shared));
    TlsStream tls_stream(std::move(socket), *tls);
    // The log-in deadline runs from the accept: the handshake is part of it.
    net::LoginGate login;
    if (slot) login = login_gate(dog, tls_stream.next_layer(), peer, slot, *shared);
    asio::co_spawn(tls_stream.get_executor(), watch(dog, tls_stream.next_layer()), asio::detached);

    auto [ec] = co_await tls_stream.async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
    dog->waiting = dog->reading = false;
    if (ec && dog->lost_slot) {
        LOG_INFO("SMTP SSL connection closed in its handshake to make room for a newer one", log::display("peer", peer));
    } else if (ec) {
        LOG_ERROR(fmt::format("TLS handshake failed: {}",
                              dog->expired || dog->login_expired ? Error("timed out") : net_error(ec)));
    } else {
        AsioSmtpStream<TlsStream> stream(tls_stream, *dog);
        if (!slot) {
            (void)co_await stream.write_all("421 4.3.2 Too many connections\r\n");
        } else {
            Status st = co_await handle_smtp_session(stream, std::move(peer), std::move(smtp), std::move(db), {},
                                                     std::move(login));
            if (!st) LOG_ERROR(fmt::format("SMTP SSL session error: {}", st.error()));
        }
    }
    dog->stop();
    boost::system::error_code ignored;
    tls_stream.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
}

// Logs at most once a minute; see AcceptBackoff.
asio::awaitable<void> pause_accepting(tcp::acceptor& listener, const boost::system::error_code& ec,
                                      std::string_view what, net::AcceptBackoff& backoff) {
    if (backoff.should_log()) LOG_ERROR(fmt::format("{}: {}", what, net_error(ec)));
    co_await net::AcceptBackoff::pause(listener.get_executor());
}

asio::awaitable<Status> accept_smtp_connections(tcp::acceptor bound, SmtpConfig smtp, DbPool db,
                                                std::shared_ptr<RelayShared> shared) {
    // On a stop the listener closes at once; the loop then ends quietly.
    auto listening = std::make_shared<tcp::acceptor>(std::move(bound));
    tcp::acceptor& listener = *listening;
    const ListenerStopClose on_stop(net::close_listener_on(co_await asio::this_coro::executor, listening));
    net::AcceptBackoff backoff;
    while (true) {
        auto [ec, socket] = co_await listener.async_accept(asio::make_strand(listener.get_executor()),
                                                           asio::as_tuple(asio::use_awaitable));
        if (ec && is_exhaustion(ec)) {
            co_await pause_accepting(listener, ec, "SMTP listener accept error", backoff);
            continue;
        }
        if (ec && listeners_closed_for_stop()) co_return Status{};
        if (ec) {
            LOG_ERROR(fmt::format("SMTP listener accept error: {}", net_error(ec)));
            co_return Status{};
        }
        boost::system::error_code pec;
        auto ep = socket.remote_endpoint(pec);
        std::string peer = pec ? std::string("unknown") : peer_text(ep);
        auto ex = socket.get_executor();
        asio::co_spawn(ex, serve_smtp_connection(std::move(socket), std::move(peer), smtp, db, shared), asio::detached);
    }
}

asio::awaitable<Status> accept_smtp_tls_connections(tcp::acceptor bound, std::shared_ptr<asio::ssl::context> tls,
                                                    SmtpConfig smtp, DbPool db, std::shared_ptr<RelayShared> shared) {
    // On a stop the listener closes at once; the loop then ends quietly.
    auto listening = std::make_shared<tcp::acceptor>(std::move(bound));
    tcp::acceptor& listener = *listening;
    const ListenerStopClose on_stop(net::close_listener_on(co_await asio::this_coro::executor, listening));
    net::AcceptBackoff backoff;
    while (true) {
        auto [ec, socket] = co_await listener.async_accept(asio::make_strand(listener.get_executor()),
                                                           asio::as_tuple(asio::use_awaitable));
        if (ec && is_exhaustion(ec)) {
            co_await pause_accepting(listener, ec, "SMTP SSL listener accept error", backoff);
            continue;
        }
        if (ec && listeners_closed_for_stop()) co_return Status{};
        if (ec) co_return fail(net_error(ec));
        boost::system::error_code pec;
        auto ep = socket.remote_endpoint(pec);
        std::string peer = pec ? std::string("unknown") : peer_text(ep);
        auto ex = socket.get_executor();
        asio::co_spawn(ex, serve_smtp_tls_connection(std::move(socket), std::move(peer), smtp, db, tls, shared),
                       asio::detached);
    }
}

Result<tcp::acceptor> bind_listener(const asio::any_io_executor& ex, std::uint16_t port) {
    tcp::acceptor acceptor(ex);
    tcp::endpoint endpoint(asio::ip::address_v4::any(), port);
    boost::system::error_code ec;
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail(net_error(ec));
    return acceptor;
}

enum class Loop { Plain, Tls };
struct LoopEnd {
    Loop loop;
    std::exception_ptr exception;
    Status status;
};
using EndChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, LoopEnd)>;

}  // namespace

SmtpRelay create_smtp_relay(SmtpConfig smtp, DbPool db, SystemConfig system,
                            std::shared_ptr<net::LoginPenalty> penalty) {
    bool tls = system.enable_ssl;
    return SmtpRelay{std::move(smtp), std::move(system), std::move(db), tls, std::move(penalty)};
}

asio::awaitable<Status> run_smtp_relay(SmtpRelay relay) { co_return co_await run_smtp_relay_with(std::move(relay), {}); }

asio::awaitable<Status> run_smtp_relay_with(SmtpRelay relay, SmtpLimits limits) {
    auto ex = co_await asio::this_coro::executor;
    auto shared = std::make_shared<RelayShared>();
    shared->limits = limits;
    shared->slots = std::make_shared<net::ConnectionSlots>(limits.max_connections);
    shared->penalty = relay.penalty ? relay.penalty : std::make_shared<net::LoginPenalty>(limits.penalty);
    // Every connection holds a descriptor: take all the room the system grants.
    platform::raise_open_file_limit();

    std::string addr = fmt::format("0.0.0.0:{}", relay.smtp.relay_port);
    auto plain = bind_listener(ex, relay.smtp.relay_port);
    if (!plain) co_return fail(plain.error());
    LOG_INFO(fmt::format("SMTP relay listening on {}", addr));

    auto ends = std::make_shared<EndChannel>(ex, 2);
    auto report = [ends](Loop loop) {
        return [ends, loop](std::exception_ptr e, Status st) {
            ends->try_send(boost::system::error_code{}, LoopEnd{loop, e, std::move(st)});
        };
    };

    if (relay.tls) {
        std::string tls_addr = fmt::format("0.0.0.0:{}", relay.smtp.ssl_port);
        auto listener = bind_listener(ex, relay.smtp.ssl_port);
        if (!listener) co_return fail(listener.error());
        auto context = load_server_tls("data/server.crt", "data/server.key");
        if (!context) co_return fail(context.error());
        LOG_INFO(fmt::format("SMTP SSL relay listening on {}", tls_addr));
        asio::co_spawn(asio::make_strand(ex), accept_smtp_tls_connections(std::move(*listener), *context, relay.smtp, relay.db, shared),
                       report(Loop::Tls));
    }
    asio::co_spawn(asio::make_strand(ex), accept_smtp_connections(std::move(*plain), relay.smtp, relay.db, shared), report(Loop::Plain));

    auto [ec, end] = co_await ends->async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return fail(net_error(ec));
    if (end.loop == Loop::Plain) {
        if (end.exception)
            co_return failf("{}: {}", relay.tls ? "Main SMTP listener error" : "SMTP listener error",
                            exception_text(end.exception));
        co_return Status{};
    }
    std::string why = end.exception      ? exception_text(end.exception)
                      : !end.status ? end.status.error().message()
                                    : std::string("the listener stopped");
    co_return failf("SSL SMTP listener error: {}", why);
}

}  // namespace corvane
