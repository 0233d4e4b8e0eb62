// The POP3 server: its plain and TLS listeners and their accept loops.
#include "pop3/pop3_server.hpp"

#include <memory>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/components.hpp"
#include "core/logging.hpp"
#include "net/listener.hpp"
#include "net/tls_server.hpp"
#include "platform/open_files.hpp"
#include "pop3/pop3_connection.hpp"

namespace corvane {
namespace {

constexpr std::string_view kLogModule = "pop3_server";

namespace asio = boost::asio;

// The slots count the connections of both listeners together.
struct ServerShared {
    // One instance per server run, held by both accept handlers through a shared_ptr and handed to
    // each connection they spawn.
    DbPool db;
    SystemConfig system;
    Pop3Limits limits;
    // Sized from limits.max_connections; each accepted connection carries its own slot (c.slot)
    // into its coroutine.
    std::shared_ptr<net::ConnectionSlots> slots;
    // Either the table passed to run_pop3_server_with or one built from limits.penalty.
    std::shared_ptr<net::LoginPenalty> penalty;
};

// The plain listener logs an accept error and ends with success; the TLS
// listener ends with the error.
net::AcceptRules accept_rules(const ServerShared& shared, std::string_view what, net::AcceptRules::OnError on_error) {
    // The two listeners' rules differ only in `what` and `on_error`; no_delay is set for both.
    return net::AcceptRules{
        .log_error = [what](const boost::system::error_code& ec) {
            // `what` is a string_view captured by value, so the text it views must outlive the
            // accept loop; both callers pass string literals.
            LOG_ERROR(fmt::format("{}: {}", what, net::net_error(ec)));
        },
        .on_error = on_error,
        .no_delay = true,
        .slots = shared.slots,
    };
}

// Tags each accept loop so that first_end can report which one stopped.
enum Loop { kPlain, kTls };

}  // namespace

asio::awaitable<Status> run_pop3_server_with(Pop3Config pop3, SystemConfig system, DbPool db, Pop3Limits limits,
                                             std::shared_ptr<net::LoginPenalty> penalty) {
    auto ex = co_await asio::this_coro::executor;
    // Every connection holds a descriptor: take all the room the system grants.
    platform::raise_open_file_limit();

    // The plain listener is bound first: if its port cannot be taken, the server ends before any
    // TLS setup or accept loop.
    auto plain = net::bind_listener(ex, pop3.port);
    if (!plain) co_return fail(plain.error());
    LOG_INFO(fmt::format("POP3 server listening on 0.0.0.0:{}", pop3.port));

    // TLS needs both the system-wide switch and POP3's own; with either off, only the plain port
    // listens and tls_port and the certificate paths are not used.
    const bool with_tls = system.enable_ssl && pop3.enable_tls;
    // A table that is passed in is used as is, and limits.penalty is then ignored.
    if (!penalty) penalty = std::make_shared<net::LoginPenalty>(limits.penalty);
    auto shared = std::make_shared<ServerShared>(
        ServerShared{.db = std::move(db), .system = std::move(system), .limits = limits,
                     .slots = std::make_shared<net::ConnectionSlots>(limits.max_connections), .penalty = std::move(penalty)});
    net::AcceptLoops loops(ex);

    if (with_tls) {
        // Binding the TLS port and loading the certificate and key both happen before any accept
        // loop starts, so a failure here returns without serving a connection on either port.
        auto tls_listener = net::bind_listener(ex, pop3.tls_port);
        if (!tls_listener) co_return fail(tls_listener.error());
        auto loaded = load_server_tls(pop3.ssl_cert_path, pop3.ssl_key_path);
        if (!loaded) co_return fail(loaded.error());
        LOG_INFO(fmt::format("POP3 SSL server listening on 0.0.0.0:{}", pop3.tls_port));
        // Started before the plain loop; with OnError::Fail an accept error ends this loop with
        // that error, which the end handling below turns into the server's failure.
        loops.start(kTls, net::accept_connections(
                              std::move(*tls_listener),
                              accept_rules(*shared, "POP3 SSL listener accept error", net::AcceptRules::OnError::Fail),
                              [shared, tls = std::move(*loaded)](net::Accepted c) {
                                  auto ex = c.socket.get_executor();
                                  // Detached: the loop goes on accepting at once, and the
                                  // connection's result is never reported back to the server.
                                  asio::co_spawn(ex,
                                                 serve_pop3_tls_connection(std::move(c.socket), std::move(c.peer),
                                                                           shared->db, shared->system, tls,
                                                                           std::move(c.slot), shared->limits,
                                                                           shared->penalty),
                                                 asio::detached);
                              }));
    }
    // With OnError::LogAndEnd, an accept error is logged and the loop ends with success.
    loops.start(kPlain, net::accept_connections(
                            std::move(*plain),
                            accept_rules(*shared, "POP3 listener accept error", net::AcceptRules::OnError::LogAndEnd),
                            [shared](net::Accepted c) {
                                auto ex = c.socket.get_executor();
                                asio::co_spawn(ex,
                                               serve_pop3_connection(std::move(c.socket), std::move(c.peer), shared->db,
                                                                     shared->system, std::move(c.slot), shared->limits,
                                                                     shared->penalty),
                                               asio::detached);
                            }));

    // The server's result comes from whichever loop ends first.
    auto end = co_await loops.first_end();
    if (!end) co_return fail(end.error());
    // When the plain loop ends first, an exception is reported under the listener's name ("Main"
    // when a TLS listener runs beside it); otherwise its own result is returned, which after a
    // logged accept error is success.
    if (end->loop == kPlain) {
        if (end->abnormal)
            co_return failf("{}: {}", with_tls ? "Main POP3 listener error" : "POP3 listener error",
                            net::exception_text(end->abnormal));
        co_return end->result;
    }
    // When the TLS loop ends first, an exception or an error result fails the server; a successful
    // end returns success.
    if (end->abnormal) co_return failf("SSL POP3 listener error: {}", net::exception_text(end->abnormal));
    if (!end->result) co_return failf("SSL POP3 listener error: {}", end->result.error());
    co_return Status{};
}

asio::awaitable<Status> run_pop3_server(Pop3Config pop3, SystemConfig system, DbPool db,
                                        std::shared_ptr<net::LoginPenalty> penalty) {
    // Default limits (10-minute idle, 3-minute log-in, default penalty settings), with only the
    // connection cap taken from the configuration.
    Pop3Limits limits;
    limits.max_connections = pop3.max_connections;
    co_return co_await run_pop3_server_with(std::move(pop3), std::move(system), std::move(db), limits,
                                            std::move(penalty));
}

}  // namespace corvane
