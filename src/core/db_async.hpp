// Awaiting SQL jobs from coroutines without blocking a runtime worker.
#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/database.hpp"
#include "core/runtime.hpp"

namespace corvane {

// co_await db_call(pool, [](Db& db) -> Result<T> { ... });
// The job runs on the pool's thread; the coroutine resumes on its own executor.
// g++ 12 destroys a temporary of the awaited expression twice when its type
// has a destructor: a job that captures by value anything but plain numbers
// and pointers (a string, a vector) must be a named variable, moved in:
//     auto job = [name](Db& db) -> Result<T> { ... };
//     auto r = co_await db_call(pool, std::move(job));
// The same holds for run_blocking (runtime.hpp).
template <class F>
auto db_call(const DbPool& pool, F f) -> boost::asio::awaitable<std::invoke_result_t<F&, Db&>> {
    using R = std::invoke_result_t<F&, Db&>;
    std::optional<R> out;
    co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
        [&](auto handler) {
            // DbPool::Job is a std::function, which needs a copyable target;
            // the completion handler is move-only, so it travels in a shared_ptr.
            using Handler = std::decay_t<decltype(handler)>;
            auto held = std::make_shared<Handler>(std::move(handler));
            pool.submit([&out, &f, held](Db* db, const Error* failure) {
                if (failure)
                    out.emplace(std::unexpected(*failure));
                else
                    out.emplace(f(*db));
                completion_gate().hand_back(std::move(*held));
            });
        },
        boost::asio::use_awaitable);
    co_return std::move(*out);
}

// co_await db_batched_call(pool, [..](Db& db) -> Result<T> { ... }): the
// write joins the pool's next batch (DbPool::submit_batched) and may run more
// than once; the value is that of its committed run.
template <class F>
auto db_batched_call(const DbPool& pool, F f) -> boost::asio::awaitable<std::invoke_result_t<F&, Db&>> {
    using R = std::invoke_result_t<F&, Db&>;
    std::optional<R> out;
    co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
        [&](auto handler) {
            using Handler = std::decay_t<decltype(handler)>;
            auto held = std::make_shared<Handler>(std::move(handler));
            pool.submit_batched(
                [&out, &f](Db& db) -> Status {
                    R r = f(db);
                    if (!r) return fail(r.error());
                    out.emplace(std::move(r));
                    return {};
                },
                [&out, held](Status outcome) {
                    if (!outcome) out.emplace(std::unexpected(outcome.error()));
                    completion_gate().hand_back(std::move(*held));
                });
        },
        boost::asio::use_awaitable);
    co_return std::move(*out);
}

}  // namespace corvane
