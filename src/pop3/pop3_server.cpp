// The POP3 server: its plain and TLS listeners and their accept loops.
#include "pop3/pop3_server.hpp"

#include <exception>
#include <memory>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/components.hpp"
#include "core/logging.hpp"
#include "core/runtime.hpp"
#include "net/accept_backoff.hpp"
#include "net/tls_server.hpp"
#include "platform/open_files.hpp"
#include "pop3/pop3_connection.hpp"

namespace corvane {
namespace {

constexpr std::string_view kLogModule = "pop3_server";

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

using net::is_exhaustion;
using net::net_error;

// Replies go out at once: a reply's last segment must not wait for the
// client's delayed acknowledgement of the one before.
void prepare_socket(tcp::socket& socket) {
    boost::system::error_code ec;
    socket.set_option(tcp::no_delay(true), ec);
}

std::string peer_text(const tcp::socket& socket) {
    boost::system::error_code ec;
    auto ep = socket.remote_endpoint(ec);
    if (ec) return "unknown";
    if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
    return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

// The slots count the connections of both listeners together.
struct ServerShared {
    DbPool db;
    SystemConfig system;
    Pop3Limits limits;
    std::shared_ptr<net::ConnectionSlots> slots;
    std::shared_ptr<net::LoginPenalty> penalty;
};

Result<tcp::acceptor> bind_listener(const asio::any_io_executor& ex, std::uint16_t port) {
    tcp::acceptor acceptor(ex);
    boost::system::error_code ec;
    tcp::endpoint ep(asio::ip::address_v4::any(), port);
    acceptor.open(ep.protocol(), ec);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(ep, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail(net_error(ec));
    return acceptor;
}

// Each connection runs on a strand of its own, shared with its idle watchdog.
asio::any_io_executor connection_strand(tcp::acceptor& listener) { return asio::make_strand(listener.get_executor()); }

// Logs at most once a minute; see AcceptBackoff.
asio::awaitable<void> pause_accepting(tcp::acceptor& listener, const boost::system::error_code& ec,
                                      std::string_view what, net::AcceptBackoff& backoff) {
    if (backoff.should_log()) LOG_ERROR(fmt::format("{}: {}", what, net_error(ec)));
    co_await net::AcceptBackoff::pause(listener.get_executor());
}

// Ends with success after an accept error, which it logs.
asio::awaitable<Status> accept_pop3_connections(tcp::acceptor bound, std::shared_ptr<ServerShared> shared) {
    // On a stop the listener closes at once; the loop then ends quietly.
    auto listening = std::make_shared<tcp::acceptor>(std::move(bound));
    tcp::acceptor& listener = *listening;
    const ListenerStopClose on_stop(net::close_listener_on(co_await asio::this_coro::executor, listening));
    net::AcceptBackoff backoff;
    while (true) {
        auto [ec, socket] =
            co_await listener.async_accept(connection_strand(listener), asio::as_tuple(asio::use_awaitable));
        if (ec && is_exhaustion(ec)) {
            co_await pause_accepting(listener, ec, "POP3 listener accept error", backoff);
            continue;
        }
        if (ec && listeners_closed_for_stop()) co_return Status{};
        if (ec) {
            LOG_ERROR(fmt::format("POP3 listener accept error: {}", net_error(ec)));
            co_return Status{};
        }
        prepare_socket(socket);
        std::string peer = peer_text(socket);
        auto ex = socket.get_executor();
        auto slot = shared->slots->take(ex);
        asio::co_spawn(ex,
                       serve_pop3_connection(std::move(socket), std::move(peer), shared->db, shared->system,
                                             std::move(slot), shared->limits, shared->penalty),
                       asio::detached);
    }
}

// Ends with the accept error.
asio::awaitable<Status> accept_pop3_tls_connections(tcp::acceptor bound, std::shared_ptr<asio::ssl::context> tls,
                                                    std::shared_ptr<ServerShared> shared) {
    // On a stop the listener closes at once; the loop then ends quietly.
    auto listening = std::make_shared<tcp::acceptor>(std::move(bound));
    tcp::acceptor& listener = *listening;
    const ListenerStopClose on_stop(net::close_listener_on(co_await asio::this_coro::executor, listening));
    net::AcceptBackoff backoff;
    while (true) {
        auto [ec, socket] =
            co_await listener.async_accept(connection_strand(listener), asio::as_tuple(asio::use_awaitable));
        if (ec && is_exhaustion(ec)) {
            co_await pause_accepting(listener, ec, "POP3 SSL listener accept error", backoff);
            continue;
        }
        if (ec && listeners_closed_for_stop()) co_return Status{};
        if (ec) co_return fail(net_error(ec));
        prepare_socket(socket);
        std::string peer = peer_text(socket);
        auto ex = socket.get_executor();
        auto slot = shared->slots->take(ex);
        asio::co_spawn(ex,
                       serve_pop3_tls_connection(std::move(socket), std::move(peer), shared->db, shared->system, tls,
                                                 std::move(slot), shared->limits, shared->penalty),
                       asio::detached);
    }
}

std::string exception_text(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return ex.what();
    } catch (...) {
        return "unknown error";
    }
}

enum class Loop { Plain, Tls };

// How one accept loop's task ended.
struct LoopEnd {
    Loop loop = Loop::Plain;
    std::exception_ptr abnormal;  // the task itself failed (cancelled)
    Status result;
};

using LoopChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, LoopEnd)>;

}  // namespace

asio::awaitable<Status> run_pop3_server_with(Pop3Config pop3, SystemConfig system, DbPool db, Pop3Limits limits,
                                             std::shared_ptr<net::LoginPenalty> penalty) {
    auto ex = co_await asio::this_coro::executor;
    // Every connection holds a descriptor: take all the room the system grants.
    platform::raise_open_file_limit();

    auto plain = bind_listener(ex, pop3.port);
    if (!plain) co_return fail(plain.error());
    LOG_INFO(fmt::format("POP3 server listening on 0.0.0.0:{}", pop3.port));

    const bool with_tls = system.enable_ssl && pop3.enable_tls;
    if (!penalty) penalty = std::make_shared<net::LoginPenalty>(limits.penalty);
    auto shared = std::make_shared<ServerShared>(
        ServerShared{.db = std::move(db), .system = std::move(system), .limits = limits,
                     .slots = std::make_shared<net::ConnectionSlots>(limits.max_connections), .penalty = std::move(penalty)});
    auto ends = std::make_shared<LoopChannel>(ex, 2);
    const auto report = [ends](Loop loop) {
        return [ends, loop](std::exception_ptr e, Status result) {
            ends->try_send(boost::system::error_code{}, LoopEnd{loop, e, std::move(result)});
        };
    };

    if (with_tls) {
        auto tls_listener = bind_listener(ex, pop3.tls_port);
        if (!tls_listener) co_return fail(tls_listener.error());
        auto tls = load_server_tls(pop3.ssl_cert_path, pop3.ssl_key_path);
        if (!tls) co_return fail(tls.error());
        LOG_INFO(fmt::format("POP3 SSL server listening on 0.0.0.0:{}", pop3.tls_port));
        asio::co_spawn(asio::make_strand(ex), accept_pop3_tls_connections(std::move(*tls_listener), std::move(*tls), shared),
                       report(Loop::Tls));
    }
    asio::co_spawn(asio::make_strand(ex), accept_pop3_connections(std::move(*plain), shared), report(Loop::Plain));

    auto [ec, end] = co_await ends->async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return fail(net_error(ec));
    if (end.loop == Loop::Plain) {
        if (end.abnormal)
            co_return failf("{}: {}", with_tls ? "Main POP3 listener error" : "POP3 listener error",
                            exception_text(end.abnormal));
        co_return end.result;
    }
    if (end.abnormal) co_return failf("SSL POP3 listener error: {}", exception_text(end.abnormal));
    if (!end.result) co_return failf("SSL POP3 listener error: {}", end.result.error());
    co_return Status{};
}

asio::awaitable<Status> run_pop3_server(Pop3Config pop3, SystemConfig system, DbPool db,
                                        std::shared_ptr<net::LoginPenalty> penalty) {
    Pop3Limits limits;
    limits.max_connections = pop3.max_connections;
    co_return co_await run_pop3_server_with(std::move(pop3), std::move(system), std::move(db), limits,
                                            std::move(penalty));
}

}  // namespace corvane
