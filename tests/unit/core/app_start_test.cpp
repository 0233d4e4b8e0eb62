#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/app_start.hpp"

namespace corvane {
namespace {
namespace asio = boost::asio;

// A component body that ends with `result` once its gate is opened.
struct Gate {
    explicit Gate(asio::io_context& io) : timer(io, asio::steady_timer::time_point::max()) {}
    asio::steady_timer timer;
    void open() { timer.cancel(); }
};

asio::awaitable<Status> gated_body(Gate& gate, Status result) {
    co_await gate.timer.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return result;
}

// Bodies are plain functions returning the coroutine: a coroutine lambda's
// captures die with the lambda, before the task runs.
std::function<asio::awaitable<Status>()> gated(Gate& gate, Status result) {
    return [&gate, result] { return gated_body(gate, result); };
}

asio::awaitable<Status> throwing_body() {
    co_await asio::this_coro::executor;
    throw std::runtime_error("bad state");
}

class WaitForComponents : public ::testing::Test {
protected:
    // Starts the wait on app.tasks; the result lands in `outcome`.
    void start_wait() {
        asio::co_spawn(io, app.wait_for_components(), [this](std::exception_ptr ep, Status s) {
            ASSERT_FALSE(ep);
            outcome = std::move(s);
        });
        settle();  // every task now waits at its gate
    }
    void settle() {
        io.restart();
        io.poll();
    }

    asio::io_context io;
    RunningApp app;
    std::optional<Status> outcome;
};

TEST_F(WaitForComponents, ResultsAreTakenInSpawnOrder) {
    Gate first(io), second(io);
    app.tasks.push_back(spawn_component(io.get_executor(), "IMAP poller", gated(first, Status{}), ""));
    app.tasks.push_back(
        spawn_component(io.get_executor(), "POP3 server", gated(second, fail("cannot bind")), ""));
    start_wait();

    second.open();  // the later task fails first ...
    settle();
    EXPECT_FALSE(outcome) << "a failure behind a running task must wait";

    first.open();  // ... and is seen once the task before it ended well
    settle();
    ASSERT_TRUE(outcome);
    ASSERT_FALSE(*outcome);
    EXPECT_EQ(outcome->error().message(), "cannot bind");
}

TEST_F(WaitForComponents, SuccessOfEveryTaskAndExceptionsAsErrors) {
    Gate a(io), b(io);
    app.tasks.push_back(spawn_component(io.get_executor(), "POP3 server", gated(a, Status{}), ""));
    app.tasks.push_back(spawn_component(io.get_executor(), "SMTP relay", gated(b, Status{}), ""));
    start_wait();
    a.open();
    b.open();
    settle();
    ASSERT_TRUE(outcome);
    EXPECT_TRUE(*outcome);

    RunningApp other;
    other.tasks.push_back(spawn_component(io.get_executor(), "SMTP relay", throwing_body, ""));
    std::optional<Status> thrown;
    asio::co_spawn(io, other.wait_for_components(), [&](std::exception_ptr, Status s) { thrown = std::move(s); });
    settle();
    ASSERT_TRUE(thrown);
    ASSERT_FALSE(*thrown);
    EXPECT_EQ(thrown->error().message(), "SMTP relay task failed: bad state");
}

TEST(AdminAddress, JoinsAddressAndPortWithAColon) {
    EXPECT_EQ(admin_address_text(AdminConfig{8080, "127.0.0.1", "", ""}), "127.0.0.1:8080");
    EXPECT_EQ(admin_address_text(AdminConfig{8080, "::1", "", ""}), "::1:8080");
}

}  // namespace
}  // namespace corvane
