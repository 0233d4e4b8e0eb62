/*
 * Binds TCP listeners and runs coroutine accept loops that hand each new connection, on a strand
 * of its own and with an optional connection slot, to a serve callback. accept_connections keeps
 * the acceptor in a shared_ptr so that a stop hook can hold it weakly and post its close to the
 * loop's executor. Accept errors fall into three cases: resource exhaustion pauses and retries
 * with throttled logging, a stop's close ends the loop quietly, and anything else follows
 * AcceptRules::on_error. AcceptLoops spawns each loop's task on a strand and reports each finish
 * through a two-place channel, so first_end returns whichever loop ended first.
 */
#include "net/listener.hpp"

#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "core/runtime.hpp"
#include "platform/open_files.hpp"

namespace corvane::net {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// How long an accept loop waits after an accept error it retries.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);

// What a stop runs to close a listener: the closing is handed to the
// executor (a strand) that the listener's accept loop runs on, so that it
// never races the loop's own use of the acceptor; a listener already gone is
// left alone.
std::function<void()> close_listener_on(asio::any_io_executor loop, const std::shared_ptr<tcp::acceptor>& listener) {
    // The acceptor is captured weakly, so the stop hook can outlive the accept loop: once the
    // coroutine frame drops its shared_ptr, lock fails and the posted close does nothing.
    return [loop = std::move(loop), weak = std::weak_ptr(listener)] {
        asio::post(loop, [weak] {
            if (auto open = weak.lock()) {
                // Close errors are discarded; the loop learns of the close from its pending accept
                // failing.
                boost::system::error_code ignored;
                open->close(ignored);
            }
        });
    };
}

// Logs at most once a minute; see AcceptRules::log_error.
asio::awaitable<void> pause_accepting(tcp::acceptor& listener, const boost::system::error_code& ec,
                                      const AcceptRules& rules, LogThrottle& throttle) {
    // Only the log line is throttled. The 100 ms pause happens on every call, so each error in a
    // burst still waits.
    if (throttle.due()) rules.log_error(ec);
    asio::steady_timer timer(listener.get_executor(), kAcceptPause);
    // as_tuple keeps a cancelled or failed wait from throwing out of the coroutine; the wait's
    // result is ignored either way.
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace

Error net_error(const boost::system::error_code& ec) {
    // System-category codes keep their numeric value through os_error; a code of any other
    // category is reduced to its message text.
    if (ec.category() == boost::system::system_category()) return os_error(ec.value());
    return Error(ec.message());
}

bool is_exhaustion(const boost::system::error_code& ec) {
    // Only system-category codes are checked, so a library-specific code that happens to share a
    // number is never taken for exhaustion.
    return ec.category() == boost::system::system_category() && platform::is_resource_exhaustion(ec.value());
}

bool LogThrottle::due() {
    const auto now = std::chrono::steady_clock::now();
    // The first call returns true because last_ is empty. With a one-minute interval, calls at 0
    // s, 30 s and 61 s return true, false, true; only a true result moves the reference time.
    if (last_ && now - *last_ < kInterval) return false;
    last_ = now;
    return true;
}

Result<tcp::acceptor> bind_listener(const asio::any_io_executor& ex, const tcp::endpoint& endpoint) {
    tcp::acceptor acceptor(ex);
    boost::system::error_code ec;
    // Each step runs only if every earlier one succeeded, so ec ends up holding the first failure;
    // on failure the local acceptor is destroyed, closing whatever was opened.
    acceptor.open(endpoint.protocol(), ec);
    // Set before bind, so that a restarted server can bind a port that still has connections in
    // TIME_WAIT.
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    // v6_only stops an IPv6 listener from also taking IPv4-mapped connections, so it can share its
    // port number with a separate IPv4 listener.
    if (!ec && endpoint.address().is_v6()) acceptor.set_option(asio::ip::v6_only(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail(net_error(ec));
    return acceptor;
}

Result<tcp::acceptor> bind_listener(const asio::any_io_executor& ex, std::uint16_t port) {
    return bind_listener(ex, tcp::endpoint(asio::ip::address_v4::any(), port));
}

std::string peer_text(const tcp::endpoint& ep) {
    if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
    return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

std::string peer_text(const tcp::socket& socket) {
    boost::system::error_code ec;
    auto ep = socket.remote_endpoint(ec);
    // remote_endpoint fails on a socket whose peer is gone; the error-code overload keeps that
    // from throwing.
    return ec ? std::string("unknown") : peer_text(ep);
}

std::string exception_text(const std::exception_ptr& e) {
    try {
        // Rethrowing is the only way to reach the stored exception's type; anything not derived
        // from std::exception gets the generic text.
        std::rethrow_exception(e);
    } catch (const std::exception& x) {
        return x.what();
    } catch (...) {
        return "unknown error";
    }
}

asio::awaitable<Status> accept_connections(tcp::acceptor bound, AcceptRules rules, std::function<void(Accepted)> serve) {
    // The coroutine frame holds the only strong reference for the loop's lifetime;
    // close_listener_on keeps just a weak one.
    auto listening = std::make_shared<tcp::acceptor>(std::move(bound));
    tcp::acceptor& listener = *listening;
    std::optional<ListenerStopClose> on_stop;
    // The stop hook posts to this coroutine's own executor, so the close runs where the loop runs;
    // the hook lives until the coroutine returns.
    if (rules.closed_by_stop) on_stop.emplace(close_listener_on(co_await asio::this_coro::executor, listening));
    LogThrottle throttle;
    while (true) {
        // Each connection runs on a strand of its own, shared with its watchdog.
        auto [ec, accepted] = co_await listener.async_accept(asio::make_strand(listener.get_executor()),
                                                             asio::as_tuple(asio::use_awaitable));
        // Exhaustion is tested before on_error is consulted, so running out of descriptors never
        // ends the loop, whatever the rules say.
        if (ec && is_exhaustion(ec)) {
            co_await pause_accepting(listener, ec, rules, throttle);
            continue;
        }
        // A stop closes the listener, which fails the pending accept; listeners_closed_for_stop
        // tells that apart from a genuine error so that the loop ends with success.
        if (ec && rules.closed_by_stop && listeners_closed_for_stop()) co_return Status{};
        if (ec) {
            switch (rules.on_error) {
                case AcceptRules::OnError::LogAndEnd:
                    rules.log_error(ec);
                    co_return Status{};
                case AcceptRules::OnError::Fail:
                    co_return fail(net_error(ec));
                case AcceptRules::OnError::PauseAndRetry:
                    // An aborted operation or a closed acceptor would fail again immediately, so
                    // retrying would only spin; those errors end the loop instead.
                    if (ec == asio::error::operation_aborted || !listener.is_open()) co_return fail(net_error(ec));
                    co_await pause_accepting(listener, ec, rules, throttle);
                    continue;
            }
        }
        // The socket already runs on the fresh strand passed to async_accept.
        tcp::socket socket(std::move(accepted));
        if (rules.no_delay) {
            boost::system::error_code ignored;
            // A failure to set TCP_NODELAY is ignored; the connection is served anyway.
            socket.set_option(tcp::no_delay(true), ignored);
        }
        boost::system::error_code no_peer;
        // The endpoint is read once and used for both texts. A peer already gone yields "unknown"
        // and an empty address, and the connection is still handed on.
        const tcp::endpoint ep = socket.remote_endpoint(no_peer);
        std::string peer = no_peer ? std::string("unknown") : peer_text(ep);
        std::string address = no_peer ? std::string() : ep.address().to_string();
        std::shared_ptr<ConnectionSlot> slot;
        // Slots are counted by client address; a peer that could not be read is counted under the
        // empty address.
        if (rules.slots) slot = rules.slots->take(socket.get_executor(), address);
        // The next accept waits until serve returns, so serve must only start the connection's
        // work.
        serve(Accepted{std::move(socket), std::move(peer), std::move(address), std::move(slot)});
    }
}

// Room for both loops' ends, so that neither report waits.
struct AcceptLoops::Channel {
    // A capacity of 2 lets both loops' completion handlers try_send without waiting, even when no
    // one is receiving.
    explicit Channel(const asio::any_io_executor& ex) : channel(ex, 2) {}
    asio::experimental::concurrent_channel<void(boost::system::error_code, End)> channel;
};

// The channel is shared so that completion handlers can keep it alive after this object is gone.
AcceptLoops::AcceptLoops(const asio::any_io_executor& ex) : ex_(ex), ends_(std::make_shared<Channel>(ex)) {}

void AcceptLoops::start(int loop, asio::awaitable<Status> task) {
    // Each loop gets a strand of its own from ex_. When the task throws, e is set and result is
    // default-constructed, so End carries both.
    asio::co_spawn(asio::make_strand(ex_), std::move(task), [ends = ends_, loop](std::exception_ptr e, Status result) {
        ends->channel.try_send(boost::system::error_code{}, End{loop, e, std::move(result)});
    });
}

asio::awaitable<Result<AcceptLoops::End>> AcceptLoops::first_end() {
    // as_tuple turns a channel error into ec rather than an exception. One call takes one end; a
    // second call would return the other loop's end.
    auto [ec, end] = co_await ends_->channel.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return fail(net_error(ec));
    co_return std::move(end);
}

}  // namespace corvane::net
