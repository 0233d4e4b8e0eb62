// The read marks of a POP3 connection and their writer.
#include "pop3/pop3_read_marks.hpp"

#include <optional>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "core/db_async.hpp"
#include "core/logging.hpp"

namespace corvane {
namespace {

constexpr std::string_view kLogModule = "pop3_server";

namespace asio = boost::asio;

}  // namespace

// Shared through a shared_ptr by the owner and by each detached writer coroutine, so a writer
// still waiting keeps it alive.
struct Pop3ReadMarks::State {
    explicit State(std::chrono::milliseconds interval) : interval(interval) {}
    std::chrono::milliseconds interval;
    std::vector<std::int64_t> pending;
    std::int64_t employee_id = 0;
    bool writer = false;                   // a writer waits for its time
    bool stopped = false;                  // the connection has ended
    // Points at the waiting writer's local timer so that write_last can cancel it; cleared when
    // the wait ends, before that timer is gone.
    asio::steady_timer* timer = nullptr;  // the waiting writer's

    // Notes whose write failed go first, before the ones taken since.
    void give_back(std::vector<std::int64_t> rows) {
        // Failed rows {3,4} with pending {5} become {3,4,5}.
        rows.insert(rows.end(), pending.begin(), pending.end());
        pending = std::move(rows);
    }
};

Pop3ReadMarks::Pop3ReadMarks(std::chrono::milliseconds interval) : state_(std::make_shared<State>(interval)) {}

// The first note spawns one writer; notes made during its interval only join pending, so one
// database write carries them all. Once stopped, no writer is spawned.
void Pop3ReadMarks::note(const asio::any_io_executor& ex, const DbPool& db, std::int64_t employee_id,
                         std::int64_t row) {
    state_->pending.push_back(row);
    // Each note overwrites the employee id; every write uses the latest one for all its rows.
    state_->employee_id = employee_id;
    if (state_->writer || state_->stopped) return;
    state_->writer = true;
    asio::co_spawn(ex, write_after_interval(state_, db), asio::detached);
}

std::vector<std::int64_t> Pop3ReadMarks::take() { return std::exchange(state_->pending, {}); }

void Pop3ReadMarks::give_back(std::vector<std::int64_t> rows) { state_->give_back(std::move(rows)); }

// Setting stopped first makes a writer woken by the cancel return without writing, so these rows
// are written here and only once.
asio::awaitable<Status> Pop3ReadMarks::write_last(const DbPool& db) {
    state_->stopped = true;
    if (state_->timer) state_->timer->cancel();
    const std::int64_t employee_id = state_->employee_id;
    std::vector<std::int64_t> rows = take();
    if (rows.empty()) co_return Status{};
    auto job = [employee_id, rows = std::move(rows)](Db& d) { return write_mailbox_changes(d, employee_id, rows, {}); };
    co_return co_await db_call(db, std::move(job));
}

asio::awaitable<void> Pop3ReadMarks::write_after_interval(std::shared_ptr<State> state, DbPool db) {
    asio::steady_timer timer(co_await asio::this_coro::executor, state->interval);
    state->timer = &timer;
    boost::system::error_code ec;
    // A cancel lands in ec instead of throwing; either way the code below runs.
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    state->timer = nullptr;
    // Cleared before the database call, so a note made during the write spawns the next writer.
    state->writer = false;
    if (state->stopped || state->pending.empty()) co_return;
    const std::int64_t employee_id = state->employee_id;
    std::vector<std::int64_t> rows = std::exchange(state->pending, {});
    auto job = [employee_id, rows](Db& d) { return write_mailbox_changes(d, employee_id, rows, {}); };
    Status written = co_await db_call(db, std::move(job));
    if (!written) {
        // Kept for the next write.
        LOG_ERROR(fmt::format("POP3 read marks not written yet: {}", written.error()));
        state->give_back(std::move(rows));
    }
}

// Both lists go into one transaction; the first failing statement returns its error without a
// commit. The is_read = 0 condition leaves rows that are already read untouched.
Status write_mailbox_changes(Db& db, std::int64_t employee_id, const std::vector<std::int64_t>& read,
                             const std::vector<std::int64_t>& deleted) {
    if (read.empty() && deleted.empty()) return {};
    auto transaction = TRY(Transaction::begin(db, Transaction::Lock::Immediate));
    for (std::int64_t row : read)
        TRY(db.execute("UPDATE inbox SET is_read = 1 WHERE id = ? AND employee_id = ? AND is_read = 0", row,
                       employee_id));
    for (std::int64_t row : deleted)
        TRY(db.execute("UPDATE inbox SET is_deleted = 1 WHERE id = ? AND employee_id = ?", row, employee_id));
    return transaction.commit();
}

}  // namespace corvane
