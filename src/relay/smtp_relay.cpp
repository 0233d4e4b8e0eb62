// The relay's listeners and connection tasks: its choices of ports, TLS
// context, limits and activity rules over the shared listener and stream.
#include "relay/smtp_relay.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/logging.hpp"
#include "net/listener.hpp"
#include "net/tls_server.hpp"
#include "platform/open_files.hpp"
#include "relay/smtp_session.hpp"

namespace corvane {
namespace {

constexpr std::string_view kLogModule = "smtp_relay";
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using TlsStream = net::TlsServerStream;

using net::net_error;

// What the listeners share: the limits, the slots of open connections and
// the penalty of failed log-ins.
struct RelayShared {
    SmtpLimits limits;
    std::shared_ptr<net::ConnectionSlots> slots;
    std::shared_ptr<net::LoginPenalty> penalty;
};

// A connection turned away gets this long to take its "421".
constexpr std::chrono::milliseconds kRefusalTime = std::chrono::seconds(10);

using net::Watchdog;

// Before log-in only an accepted command counts as activity.
bool accepted_reply(std::string_view reply) { return reply.starts_with('2') || reply.starts_with('3'); }

// A connection that got a slot gets the configured idle timeout; one refused for lack of a slot
// gets only kRefusalTime (10 s) to take its "421" before the watchdog closes it.
std::chrono::milliseconds idle_limit(const std::shared_ptr<net::ConnectionSlot>& slot, const RelayShared& shared) {
    return slot ? shared.limits.idle_timeout : kRefusalTime;
}

// Arms the log-in deadline on the watchdog with the relay's log-in timeout, the shared penalty
// table, the peer and its slot, so a slow or evicted log-in can end the connection.
net::LoginGate login_gate(const std::shared_ptr<Watchdog>& dog, tcp::socket& socket, const std::string& peer,
                          std::shared_ptr<net::ConnectionSlot> slot, const RelayShared& shared) {
    return net::watch_login(dog, socket, shared.limits.login_timeout, shared.penalty, peer, std::move(slot));
}

// Serves one accepted plain connection as a detached task: one watchdog bounds the whole
// connection, then it is either refused with "421" or handed to the command session, and is always
// shut down at the end.
asio::awaitable<void> serve_smtp_connection(tcp::socket socket, std::string peer, std::shared_ptr<net::ConnectionSlot> slot,
                                            SmtpConfig smtp, DbPool db, std::shared_ptr<RelayShared> shared) {
    auto dog = std::make_shared<Watchdog>(socket.get_executor(), idle_limit(slot, *shared));
    net::LoginGate login;
    // Only a connection holding a slot gets a log-in gate; a refused one is only told "421", so it
    // has no deadline beyond kRefusalTime.
    if (slot) login = login_gate(dog, socket, peer, slot, *shared);
    net::start_watch(dog, socket);
    // Wraps the socket so reads and writes feed the watchdog; accepted_reply decides which replies
    // count as activity before log-in.
    net::WatchedStream<tcp::socket> stream(socket, *dog, accepted_reply);
    // No slot means the accept loop refused this connection; the write's result is ignored because
    // the connection is closed right after anyway.
    if (!slot) {
        (void)co_await stream.write_all("421 4.3.2 Too many connections\r\n");
    } else {
        Status st = co_await handle_smtp_session(stream, std::move(peer), std::move(smtp), std::move(db), {},
                                                 std::move(login));
        // The session's error can only be logged: the detached task has no caller to return it to.
        if (!st) LOG_ERROR(fmt::format("SMTP session error: {}", st.error()));
    }
    // The watchdog is stopped before the shutdown, and the shutdown's error is dropped, since the
    // peer may already have closed.
    dog->stop();
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
}

// The TLS twin of serve_smtp_connection; the difference is that the handshake runs first, under
// the same watchdog and log-in deadline.
asio::awaitable<void> serve_smtp_tls_connection(tcp::socket socket, std::string peer,
                                                std::shared_ptr<net::ConnectionSlot> slot, SmtpConfig smtp, DbPool db,
                                                std::shared_ptr<asio::ssl::context> tls,
                                                std::shared_ptr<RelayShared> shared) {
    auto dog = std::make_shared<Watchdog>(socket.get_executor(), idle_limit(slot, *shared));
    // The socket is moved into the TLS stream, so from here it is reached only through
    // next_layer().
    TlsStream tls_stream(std::move(socket), *tls);
    // The log-in deadline runs from the accept: the handshake is part of it.
    net::LoginGate login;
    if (slot) login = login_gate(dog, tls_stream.next_layer(), peer, slot, *shared);
    net::start_watch(dog, tls_stream.next_layer());

    auto ec = co_await net::tls_handshake(tls_stream, *dog);
    // lost_slot means this connection was evicted in favour of a newer one while it was still in
    // its handshake; that is logged as info, not as an error.
    if (ec && dog->lost_slot) {
        LOG_INFO("SMTP SSL connection closed in its handshake to make room for a newer one", log::display("peer", peer));
    } else if (ec) {
        // When the watchdog's idle or log-in deadline ran out, the handshake's own socket error is
        // replaced by "timed out".
        LOG_ERROR(fmt::format("TLS handshake failed: {}",
                              dog->expired || dog->login_expired ? Error("timed out") : net_error(ec)));
    } else {
        net::WatchedStream<TlsStream> stream(tls_stream, *dog, accepted_reply);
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
    // Only the TCP layer is shut down; no TLS close is sent.
    tls_stream.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
}

// The plain listener logs an accept error and ends with success; the TLS
// listener ends with the error.
net::AcceptRules accept_rules(const RelayShared& shared, std::string_view what, net::AcceptRules::OnError on_error) {
    return net::AcceptRules{
        .log_error = [what](const boost::system::error_code& ec) {
            LOG_ERROR(fmt::format("{}: {}", what, net_error(ec)));
        },
        .on_error = on_error,
        .slots = shared.slots,
    };
}

// Tags the two accept loops so the first one to end can be told apart in run_smtp_relay_with.
enum Loop { kPlain, kTls };

}  // namespace

SmtpRelay create_smtp_relay(SmtpConfig smtp, DbPool db, SystemConfig system,
                            std::shared_ptr<net::LoginPenalty> penalty) {
    bool tls = system.enable_ssl;
    return SmtpRelay{std::move(smtp), std::move(system), std::move(db), tls, std::move(penalty)};
}

// Runs the relay with the default SmtpLimits.
asio::awaitable<Status> run_smtp_relay(SmtpRelay relay) { co_return co_await run_smtp_relay_with(std::move(relay), {}); }

asio::awaitable<Status> run_smtp_relay_with(SmtpRelay relay, SmtpLimits limits) {
    auto ex = co_await asio::this_coro::executor;
    auto shared = std::make_shared<RelayShared>();
    shared->limits = limits;
    // One slot table serves both listeners, so max_connections counts plain and TLS connections
    // together.
    shared->slots = std::make_shared<net::ConnectionSlots>(limits.max_connections);
    // A penalty table passed in is shared with whoever passed it; otherwise the relay makes its
    // own from limits.penalty.
    shared->penalty = relay.penalty ? relay.penalty : std::make_shared<net::LoginPenalty>(limits.penalty);
    // Every connection holds a descriptor: take all the room the system grants.
    platform::raise_open_file_limit();

    // The address string is only for the log line; the listener is bound by port alone.
    std::string addr = fmt::format("0.0.0.0:{}", relay.smtp.relay_port);
    auto plain = net::bind_listener(ex, relay.smtp.relay_port);
    // A failed bind, or below a failed TLS bind or certificate load, returns before any accept
    // loop has started.
    if (!plain) co_return fail(plain.error());
    LOG_INFO(fmt::format("SMTP relay listening on {}", addr));

    net::AcceptLoops loops(ex);
    if (relay.tls) {
        std::string tls_addr = fmt::format("0.0.0.0:{}", relay.smtp.ssl_port);
        auto listener = net::bind_listener(ex, relay.smtp.ssl_port);
        if (!listener) co_return fail(listener.error());
        // The certificate and key paths are relative to the working directory.
        auto context = load_server_tls("data/server.crt", "data/server.key");
        if (!context) co_return fail(context.error());
        LOG_INFO(fmt::format("SMTP SSL relay listening on {}", tls_addr));
        // The TLS loop ends with the error on an accept failure. Each accepted connection gets its
        // own detached task, and the captured shared pointer keeps the limits, slots and penalty
        // alive while any such task runs.
        loops.start(kTls, net::accept_connections(
                              std::move(*listener),
                              accept_rules(*shared, "SMTP SSL listener accept error", net::AcceptRules::OnError::Fail),
                              [shared, smtp = relay.smtp, db = relay.db, tls = *context](net::Accepted c) {
                                  auto ex = c.socket.get_executor();
                                  asio::co_spawn(ex,
                                                 serve_smtp_tls_connection(std::move(c.socket), std::move(c.peer),
                                                                           std::move(c.slot), smtp, db, tls, shared),
                                                 asio::detached);
                              }));
    }
    // The plain loop logs an accept error and ends with success.
    loops.start(kPlain, net::accept_connections(
                            std::move(*plain),
                            accept_rules(*shared, "SMTP listener accept error", net::AcceptRules::OnError::LogAndEnd),
                            [shared, smtp = relay.smtp, db = relay.db](net::Accepted c) {
                                auto ex = c.socket.get_executor();
                                asio::co_spawn(ex,
                                               serve_smtp_connection(std::move(c.socket), std::move(c.peer),
                                                                     std::move(c.slot), smtp, db, shared),
                                               asio::detached);
                            }));

    // The relay's result is decided by whichever loop ends first.
    auto end = co_await loops.first_end();
    if (!end) co_return fail(end.error());
    // An exception in the plain loop fails the relay, its message naming it "Main" only when a TLS
    // listener also runs; an ordinary end is success.
    if (end->loop == kPlain) {
        if (end->abnormal)
            co_return failf("{}: {}", relay.tls ? "Main SMTP listener error" : "SMTP listener error",
                            net::exception_text(end->abnormal));
        co_return Status{};
    }
    if (end->abnormal) co_return failf("SSL SMTP listener error: {}", net::exception_text(end->abnormal));
    // An accept error that ended the TLS loop fails the relay.
    if (!end->result) co_return failf("SSL SMTP listener error: {}", end->result.error());
    // Only a stop ends the TLS loop without an error: the relay ends with it.
    co_return Status{};
}

}  // namespace corvane
