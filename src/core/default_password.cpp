/*
 * Fetches the admin employee's password hash on the SQL pool's thread, then verifies the built-in
 * default password against it on the blocking pool, so neither step holds the coroutine's runtime
 * worker.
 */
#include "core/default_password.hpp"

#include <optional>
#include <string>

#include "common/password.hpp"
#include "core/config.hpp"
#include "core/db_async.hpp"
#include "core/runtime.hpp"

namespace corvane {

boost::asio::awaitable<bool> admin_has_default_password(DbPool pool) {
    auto hash = co_await db_call(pool, [](Db& db) -> Result<std::optional<std::string>> {
        auto st = TRY(db.prepare("SELECT password_hash FROM employees WHERE username = 'admin'"));
        if (!TRY(st.step())) return std::optional<std::string>();
        return std::optional<std::string>(TRY(st.get_text("password_hash")));
    });
    if (!hash || !*hash) co_return false;
    // (A named job: g++ 12 destroys a lambda temporary of a co_await
    // expression twice.)
    const std::string stored = **hash;
    // Capturing stored by reference works because stored lives in the coroutine frame until
    // run_blocking's result has been awaited.
    auto verify_job = [&stored] { return verify_password(kDefaultAdminPassword, stored); };
    co_return co_await run_blocking(verify_job);
}

}  // namespace corvane
