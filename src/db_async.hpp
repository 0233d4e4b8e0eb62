// Awaiting SQL jobs from coroutines without blocking a runtime worker.
#pragma once

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "database.hpp"

namespace corvane {

// co_await db_call(pool, [](Db& db) -> Result<T> { ... });
// The job runs on the pool's thread; the coroutine resumes on its own executor.
template <class F>
auto db_call(const DbPool& pool, F f) -> boost::asio::awaitable<std::invoke_result_t<F&, Db&>> {
    using R = std::invoke_result_t<F&, Db&>;
    std::optional<R> out;
    co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
        [&](auto handler) {
            pool.submit([&out, &f, handler = std::move(handler)](Db* db, const Error* failure) mutable {
                if (failure)
                    out.emplace(std::unexpected(*failure));
                else
                    out.emplace(f(*db));
                auto ex = boost::asio::get_associated_executor(handler);
                boost::asio::post(ex, std::move(handler));
            });
        },
        boost::asio::use_awaitable);
    co_return std::move(*out);
}

}  // namespace corvane
