// Awaiting SQL jobs from coroutines without blocking a runtime worker.
#pragma once

#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "core/database.hpp"
#include "core/runtime.hpp"

namespace corvane {

// db_call and db_read_call: `f` queued by `submit`, a DbPool member.
template <class F>
auto db_call_by(const DbPool& pool, void (DbPool::*submit)(DbPool::Job) const, F f)
    -> boost::asio::awaitable<std::invoke_result_t<F&, Db&>> {
    using R = std::invoke_result_t<F&, Db&>;
    auto launch = [&pool, submit](auto run) {
        (pool.*submit)([run = std::move(run)](Db* db, const Error* failure) mutable { run(db, failure); });
    };
    auto job = [f = std::move(f)](Db* db, const Error* failure) mutable -> R {
        if (failure) return R(std::unexpected(*failure));
        return f(*db);
    };
    return run_elsewhere<R>(std::move(launch), std::move(job));
}

// co_await db_call(pool, [](Db& db) -> Result<T> { ... });
// The job runs on the pool's thread; the coroutine resumes on its own
// executor (run_elsewhere, with its rule for jobs that capture by value).
template <class F>
auto db_call(const DbPool& pool, F f) -> boost::asio::awaitable<std::invoke_result_t<F&, Db&>> {
    return db_call_by(pool, &DbPool::submit, std::move(f));
}

// co_await db_read_call(pool, [..](Db& db) -> Result<T> { ... }): a short
// read that may share a read transaction with the reads queued next to it
// (DbPool::submit_read); otherwise as db_call.
template <class F>
auto db_read_call(const DbPool& pool, F f) -> boost::asio::awaitable<std::invoke_result_t<F&, Db&>> {
    return db_call_by(pool, &DbPool::submit_read, std::move(f));
}

// co_await db_batched_call(pool, [..](Db& db) -> Result<T> { ... }): the
// write joins the pool's next batch (DbPool::submit_batched) and may run more
// than once; the value is that of its committed run.
template <class F>
auto db_batched_call(const DbPool& pool, F f) -> boost::asio::awaitable<std::invoke_result_t<F&, Db&>> {
    using R = std::invoke_result_t<F&, Db&>;
    auto launch = [&pool, f = std::move(f)](auto run) mutable {
        auto value = std::make_shared<std::optional<R>>();
        pool.submit_batched(
            [value, f = std::move(f)](Db& db) mutable -> Status {
                R r = f(db);
                if (!r) return fail(r.error());
                value->emplace(std::move(r));
                return {};
            },
            [value, run = std::move(run)](Status outcome) mutable {
                run(outcome ? std::move(**value) : R(std::unexpected(outcome.error())));
            });
    };
    return run_elsewhere<R>(std::move(launch), [](R r) { return r; });
}

}  // namespace corvane
