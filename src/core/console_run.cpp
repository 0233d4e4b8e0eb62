#include "core/console_run.hpp"

#include <csignal>
#include <exception>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "core/app_start.hpp"
#include "core/logging.hpp"
#include "core/runtime.hpp"

namespace corvane {
namespace asio = boost::asio;

namespace {

constexpr std::string_view kLogModule = "";

asio::awaitable<void> wait_for_ctrl_c(asio::signal_set& signals) {
    auto [ec, signal] = co_await signals.async_wait(asio::as_tuple(asio::use_awaitable));
    (void)signal;
    if (ec) throw boost::system::system_error(ec);  // abandoned: the other wait won
    LOG_INFO("Received shutdown signal, stopping services...");
}

}  // namespace

asio::awaitable<Status> run_console_mode() {
    // The listener is in place before anything is announced, so a Ctrl+C
    // that follows "Press Ctrl+C" is always seen.
    asio::signal_set signals(co_await asio::this_coro::executor);
    boost::system::error_code ec;
    signals.add(SIGINT, ec);
    if (!ec) signals.add(SIGTERM, ec);
    if (ec) fatal("Failed to listen for shutdown signal");

    auto app = co_await start_app(StartOptions{});
    if (!app) co_return fail(app.error());

    using namespace asio::experimental::awaitable_operators;
    auto first = co_await (wait_for_ctrl_c(signals) || (*app)->wait_for_components());
    Status result;
    if (first.index() == 0) {
        LOG_INFO("Shutdown signal received, exiting...");
        // The listeners close at once; deliveries under way finish and
        // answer their clients first, and the intake ends its cycle after the
        // mail whose rows commit, putting back what it fetched ahead.
        request_stop();
        co_await wait_for_stop_holds(kStopDrainLimit);
    } else {
        result = std::move(std::get<1>(first));
    }
    // Releasing the run's state writes out the queued log lines and closes
    // the lock file; the component tasks are abandoned, not stopped.
    app->reset();
    co_return result;
}

Status run_console_mode_on(asio::io_context& runtime) {
    auto done = asio::co_spawn(runtime, run_console_mode(), asio::use_future);
    Status result;
    try {
        result = done.get();
    } catch (const std::exception& e) {
        result = fail(fmt::format("console run failed: {}", e.what()));
    }
    // An upstream send whose delivery has ended (its mail withheld) still
    // says goodbye to the upstream server before the process leaves.
    (void)upstream_send_pool().wait_idle(kStopDrainLimit);
    return result;
}

}  // namespace corvane
