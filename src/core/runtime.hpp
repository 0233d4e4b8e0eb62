// The pool of blocking threads and the helper that awaits a job on it
// without holding a runtime worker.
#pragma once

#include <atomic>
#include <chrono>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace corvane {

// The process's pool of blocking threads (created on first use).
boost::asio::thread_pool& blocking_pool();

// Jobs of run_blocking_on that have not fully finished on their pool thread.
// A job hands its result back before it lets go of its copy of the caller's
// executor, so whoever destroys an io_context while jobs may still be out
// waits for this to reach zero first.
std::atomic<int>& blocking_jobs_in_flight();

// Waits (at most `limit`) until no blocking job is in flight; true if none is.
bool wait_for_blocking_jobs(std::chrono::milliseconds limit);

// co_await run_blocking_on(pool, [&] { return slow_call(); }): the job runs
// on `pool`; for work that can block for a long time (a stalled peer) and
// must not take the shared pool's threads from everybody else.
template <class F>
auto run_blocking_on(boost::asio::thread_pool& pool, F f) -> boost::asio::awaitable<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    std::optional<std::conditional_t<std::is_void_v<R>, bool, R>> out;
    std::exception_ptr error;
    co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
        [&](auto handler) {
            blocking_jobs_in_flight().fetch_add(1);
            boost::asio::post(pool, [&, handler = std::move(handler)]() mutable {
                try {
                    if constexpr (std::is_void_v<R>) {
                        f();
                        out.emplace(true);
                    } else {
                        out.emplace(f());
                    }
                } catch (...) {
                    error = std::current_exception();
                }
                {
                    auto ex = boost::asio::get_associated_executor(handler);
                    boost::asio::post(ex, std::move(handler));
                }
                blocking_jobs_in_flight().fetch_sub(1);
            });
        },
        boost::asio::use_awaitable);
    if (error) std::rethrow_exception(error);
    if constexpr (!std::is_void_v<R>) co_return std::move(*out);
}

// co_await run_blocking([&] { return slow_call(); });
template <class F>
auto run_blocking(F f) -> boost::asio::awaitable<std::invoke_result_t<F&>> {
    return run_blocking_on(blocking_pool(), std::move(f));
}

}  // namespace corvane
