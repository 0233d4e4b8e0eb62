// The pools of blocking threads, the bridge that brings a job's result back
// to its coroutine, the hand-back of results to a runtime that drops its
// tasks, and the wait of a stop for held work.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "core/app_runtime.hpp"
#include "core/runtime.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;

TEST(DemandPoolTest, StartsAThreadPerWaitingJobUpToItsLimitAndRunsEveryJob) {
    DemandPool pool(3);
    std::promise<void> open;
    std::shared_future<void> gate = open.get_future().share();
    std::atomic<int> running{0};
    std::atomic<int> most{0};
    std::atomic<int> done{0};
    for (int i = 0; i < 8; ++i)
        pool.post([&, gate] {
            const int now = running.fetch_add(1) + 1;
            int seen = most.load();
            while (now > seen && !most.compare_exchange_weak(seen, now)) {
            }
            gate.wait();
            running.fetch_sub(1);
            done.fetch_add(1);
        });
    // Three jobs run side by side, the other five wait for a thread.
    for (int i = 0; i < 200 && running.load() < 3; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(running.load(), 3);
    EXPECT_FALSE(pool.wait_idle(20ms));
    open.set_value();
    EXPECT_TRUE(pool.wait_idle(5s));
    EXPECT_EQ(done.load(), 8);
    EXPECT_EQ(most.load(), 3);

    // After a join, the pool takes jobs again.
    pool.join();
    std::promise<void> ran;
    pool.post([&] { ran.set_value(); });
    EXPECT_EQ(ran.get_future().wait_for(5s), std::future_status::ready);
}

TEST(DemandPoolTest, JoinLetsEveryPostedJobFinish) {
    std::atomic<int> done{0};
    {
        DemandPool pool(2);
        for (int i = 0; i < 6; ++i)
            pool.post([&] {
                std::this_thread::sleep_for(10ms);
                done.fetch_add(1);
            });
        pool.join();
        EXPECT_EQ(done.load(), 6);
    }
}

// A job that ends while its runtime drops its tasks leaves the coroutine it
// would resume with the gate, which destroys it with the runtime; the
// runtime goes only once the job has handed its result back.
TEST(CompletionGateTest, AResultArrivingWhileTheRuntimeDropsItsTasksIsKeptAndGoesWithTheRuntime) {
    boost::asio::thread_pool pool(1);
    std::promise<void> started;
    std::promise<void> release;
    auto released = release.get_future().share();
    auto alive = std::make_shared<int>(1);
    std::weak_ptr<int> frame_state = alive;
    std::thread late;
    {
        AppRuntime runtime(2);
        boost::asio::co_spawn(
            runtime.context(),
            [&, held = std::move(alive), released]() -> boost::asio::awaitable<void> {
                co_await run_blocking_on(pool, [&] {
                    started.set_value();
                    released.wait();
                });
                ADD_FAILURE() << "the coroutine was resumed after its runtime dropped its tasks";
                (void)held;
            },
            boost::asio::detached);
        started.get_future().wait();
        runtime.abandon_tasks();
        EXPECT_FALSE(frame_state.expired());  // suspended in the job, not queued
        late = std::thread([&] {
            std::this_thread::sleep_for(50ms);
            release.set_value();
        });
        // The destructor waits for the job and then drops the kept frame.
    }
    late.join();
    EXPECT_TRUE(frame_state.expired());
    EXPECT_EQ(blocking_jobs_in_flight().load(), 0);
    pool.join();
}

// A job run elsewhere gives its value, or what it threw, back to the
// coroutine on the coroutine's own thread, whether the job ends before the
// coroutine awaits it or after.
TEST(AwayJobTest, TheResultComesBackOnTheCoroutinesOwnThread) {
    boost::asio::thread_pool pool(1);
    boost::asio::io_context io;
    const auto io_thread = std::this_thread::get_id();
    auto launch = [&pool](auto run) { boost::asio::post(pool, std::move(run)); };
    auto done = boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<std::vector<std::string>> {
            std::vector<std::string> out;
            out.push_back(std::to_string(co_await run_elsewhere<int>(launch, [] { return 1; })));
            EXPECT_EQ(std::this_thread::get_id(), io_thread);

            std::promise<void> ended;
            auto launch_noting_the_end = [&pool, &ended](auto run) {
                boost::asio::post(pool, [run = std::move(run), &ended]() mutable {
                    run();
                    ended.set_value();
                });
            };
            auto early = AwayJob<std::string>::start(launch_noting_the_end, [] { return std::string("2"); });
            ended.get_future().wait();
            out.push_back(co_await early.result());
            EXPECT_EQ(std::this_thread::get_id(), io_thread);

            try {
                co_await run_elsewhere<void>(launch, [] { throw std::runtime_error("3"); });
            } catch (const std::runtime_error& e) {
                out.push_back(e.what());
            }
            EXPECT_EQ(std::this_thread::get_id(), io_thread);
            co_return out;
        },
        boost::asio::use_future);
    io.run();
    EXPECT_EQ(done.get(), (std::vector<std::string>{"1", "2", "3"}));
    pool.join();
}

TEST(StopHoldTest, TheWaitEndsWhenTheLastHoldGoesOrAtItsLimit) {
    boost::asio::io_context context;
    auto hold = std::make_unique<StopHold>();
    auto waited = boost::asio::co_spawn(context, wait_for_stop_holds(30ms), boost::asio::use_future);
    context.run();
    EXPECT_FALSE(waited.get());

    context.restart();
    auto second = boost::asio::co_spawn(context, wait_for_stop_holds(5s), boost::asio::use_future);
    std::thread release([&] {
        std::this_thread::sleep_for(30ms);
        hold.reset();
    });
    context.run();
    release.join();
    EXPECT_TRUE(second.get());
}

TEST(StopHoldTest, AHoldHoldsTheWaitOnlyUpToItsOwnLimit) {
    boost::asio::io_context context;
    StopHold short_hold(30ms);
    const auto start = std::chrono::steady_clock::now();
    auto waited = boost::asio::co_spawn(context, wait_for_stop_holds(20s), boost::asio::use_future);
    context.run();
    EXPECT_FALSE(waited.get());  // still held, but no longer waited for
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

}  // namespace
}  // namespace corvane
