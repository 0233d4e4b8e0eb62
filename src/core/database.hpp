// The SQLite access layer: one connection served by a worker thread of its
// own (DbPool), statements with positional parameters, rows read by column
// name, and the schema migration run by open_database.
//
// Every SQL job runs on the pool's thread in arrival order:
//     auto rows = pool.call([&](Db& db) -> Result<std::vector<Employee>> { ... });  // blocking
//     auto r = co_await db_call(pool, [..](Db& db) -> Result<T> { ... });             // db_async.hpp
// Writes of many callers at once may share one transaction (submit_batched,
// db_batched_call), and so may short reads (submit_read, db_read_call).
// A job that cannot start within 30 s gets kPoolTimeoutMessage. While
// another process holds a lock, a job waits for it until 5 s after it was
// queued (its own busy time-out, not added to the wait of the jobs before
// it), then fails as busy (is_database_busy). A short
// read may instead run at once on the caller's thread while the connection
// is free (call_here_if_idle), still one user at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace corvane {

inline constexpr std::string_view kPoolTimeoutMessage = "pool timed out while waiting for an open connection";

class Db;

// One prepared statement. Parameters are positional, counted from 1.
// Column getters read the current row by column name: a NULL reads as 0 or
// the empty text (or an absent optional); another type is a decoding error
// naming the column; a missing column fails with
// "no column found for name: <name>".
class Statement {
public:
    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&& other) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement();

    Statement& bind(int index, std::int64_t value);
    Statement& bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
    Statement& bind(int index, bool value) { return bind(index, static_cast<std::int64_t>(value ? 1 : 0)); }
    Statement& bind(int index, double value);
    Statement& bind(int index, std::string_view value);
    Statement& bind(int index, const std::string& value) { return bind(index, std::string_view(value)); }
    Statement& bind(int index, const char* value) { return bind(index, std::string_view(value)); }
    Statement& bind(int index, std::nullopt_t);
    Statement& bind_blob(int index, std::string_view bytes);
    template <class T>
    Statement& bind(int index, const std::optional<T>& value) {
        return value ? bind(index, *value) : bind(index, std::nullopt);
    }
    // Binds the arguments to parameters 1, 2, ...
    template <class... A>
    Statement& bind_all(const A&... args) {
        int i = 0;
        (bind(++i, args), ...);
        return *this;
    }

    // Advances to the next row: true when a row is there, false when done.
    Result<bool> step();
    // Steps until done, discarding rows.
    Status run();
    // Clears the bindings and rewinds, ready to run again.
    void reset();

    Result<std::int64_t> get_i64(std::string_view column) const;
    Result<std::optional<std::int64_t>> get_opt_i64(std::string_view column) const;
    Result<double> get_f64(std::string_view column) const;
    Result<std::string> get_text(std::string_view column) const;
    Result<std::optional<std::string>> get_opt_text(std::string_view column) const;
    Result<std::string> get_blob(std::string_view column) const;
    // By position, for queries like SELECT MAX(x) or COUNT(*).
    Result<std::optional<std::int64_t>> get_opt_i64(int index) const;
    bool has_column(std::string_view column) const;

private:
    friend class Db;
    Statement(Db* db, sqlite3_stmt* stmt, bool cached) : db_(db), stmt_(stmt), cached_(cached) {}
    Result<int> column_index(std::string_view column) const;
    void close();
    void note_bind(int rc);

    Db* db_ = nullptr;
    sqlite3_stmt* stmt_ = nullptr;
    bool cached_ = false;
    int bind_rc_ = 0;  // the first failed bind, reported by step()
};

// The open connection, lent to one job at a time.
class Db {
public:
    // Opens an existing file read-write (never creates it), with foreign
    // keys on and a busy timeout of 5 s (see set_busy_deadline).
    static Result<std::unique_ptr<Db>> open(const std::string& file_path);
    ~Db();
    Db(const Db&) = delete;
    Db& operator=(const Db&) = delete;

    // Prepares a statement; up to 100 are kept prepared and reused.
    Result<Statement> prepare(std::string_view sql);
    // Runs one or more statements without parameters.
    Status exec_script(std::string_view sql);
    // Prepares, binds and runs a statement that returns no rows.
    template <class... A>
    Status execute(std::string_view sql, const A&... args) {
        auto st = TRY(prepare(sql));
        st.bind_all(args...);
        return st.run();
    }
    // Runs a query that yields one integer (COUNT, MAX); NULL or no row is nullopt.
    template <class... A>
    Result<std::optional<std::int64_t>> query_i64(std::string_view sql, const A&... args) {
        auto st = TRY(prepare(sql));
        st.bind_all(args...);
        if (!TRY(st.step())) return std::optional<std::int64_t>{};
        return st.get_opt_i64(0);
    }
    std::int64_t last_insert_rowid() const;
    // Rows changed by the last INSERT, UPDATE or DELETE.
    std::int64_t changes() const;
    sqlite3* handle() const { return db_; }
    // A transaction is open (BEGIN ran and no COMMIT or ROLLBACK ended it,
    // nor an error that undid it all).
    bool in_transaction() const;

    // The engine's error for the last failed call, as the database error text.
    Error last_error() const;

    // While another process holds a lock, a statement waits for it until
    // `deadline` (but always a moment); without one, 5 s from the start of
    // each wait. The pool sets it from the time a job was queued.
    void set_busy_deadline(std::optional<std::chrono::steady_clock::time_point> deadline) { busy_deadline_ = deadline; }
    // How many times a statement has had to wait for another process's lock.
    std::uint64_t lock_waits() const { return lock_waits_; }

private:
    friend class Statement;
    explicit Db(sqlite3* db);
    void release(sqlite3_stmt* stmt);
    static int busy_wait(void* self, int count);

    sqlite3* db_ = nullptr;
    std::optional<std::chrono::steady_clock::time_point> busy_deadline_;
    std::chrono::steady_clock::time_point busy_since_{};
    std::uint64_t lock_waits_ = 0;
    struct Cache;
    std::unique_ptr<Cache> cache_;
};

// One transaction on a connection. A guard that goes without commit() (an
// early return, a failed statement) rolls back what is still open; a failed
// commit does the same. SQL errors that undo the whole transaction (a
// trigger's RAISE(ROLLBACK), an I/O error, a full disk) leave nothing open,
// which Db::in_transaction tells.
class Transaction {
public:
    enum class Lock {
        Deferred,   // BEGIN: the write lock is taken by the first write
        Immediate,  // BEGIN IMMEDIATE: the write lock at once
    };
    static Result<Transaction> begin(Db& db, Lock lock = Lock::Deferred);
    Transaction(Transaction&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
    Transaction& operator=(Transaction&&) = delete;
    ~Transaction() { roll_back(); }

    Status commit();
    // Rolls back what is still open; nothing once the transaction is gone.
    void roll_back();

private:
    explicit Transaction(Db& db) : db_(&db) {}
    Db* db_ = nullptr;  // null once ended
};

// A savepoint inside the open transaction: keep() makes its work part of the
// transaction; a savepoint that goes unkept undoes its own work only. Once
// the transaction is gone neither touches the connection.
class Savepoint {
public:
    static Result<Savepoint> begin(Db& db);
    Savepoint(Savepoint&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
    Savepoint& operator=(Savepoint&&) = delete;
    ~Savepoint();

    Status keep();

private:
    explicit Savepoint(Db& db) : db_(&db) {}
    Db* db_ = nullptr;  // null once kept
};

// The shared handle to the pool of one connection. Copies share the pool.
class DbPool {
public:
    // Move-only, so a job can carry a coroutine's completion handler.
    using Job = std::move_only_function<void(Db* db, const Error* failure)>;

    DbPool() = default;
    // Opens the pool on the file and its first connection at once.
    static Result<DbPool> connect(const std::string& file_path);

    // Runs `job` on the pool's thread with the connection; waits for the
    // result. A job that does not get the connection within 30 s, or whose
    // connection cannot be (re)opened, returns that error instead.
    template <class F>
    auto call(F&& f) const -> std::invoke_result_t<F&, Db&> {
        using R = std::invoke_result_t<F&, Db&>;
        std::promise<R> promise;
        auto future = promise.get_future();
        submit([&](Db* db, const Error* failure) {
            if (failure)
                promise.set_value(R(std::unexpected(*failure)));
            else
                promise.set_value(f(*db));
        });
        return future.get();
    }

    // Runs `f` at once on the calling thread when the connection is free
    // (see run_here_if_idle) and returns its result; nothing otherwise, and
    // nothing when another process's lock kept it from running: the caller
    // then queues it, so that the waiting is the worker's, not its own.
    template <class F>
    auto call_here_if_idle(F&& f) const -> std::optional<std::invoke_result_t<F&, Db&>> {
        using R = std::invoke_result_t<F&, Db&>;
        std::optional<R> out;
        Job here = [&](Db* db, const Error* failure) {
            if (failure)
                out.emplace(std::unexpected(*failure));
            else
                out.emplace(f(*db));
        };
        run_here_if_idle(here);
        if (out && !*out && is_database_busy(out->error())) out.reset();
        return out;
    }

    // Queues `job`; it runs on the pool's thread with either the connection
    // or the failure that kept it from getting one. Never runs inline.
    void submit(Job job) const;

    // Writes that many sessions make at the same time (the relay's outbox
    // rows) go to the database together: the writer that finds no batch of
    // the pool under way submits one job, which runs every write queued by
    // then in one transaction, each under a savepoint of its own, so that a
    // write the database refuses (a UNIQUE conflict, a trigger) fails alone.
    // One commit, with its file syncs, then serves several writers, and each
    // still has its work committed before it goes on. Writes queued while a
    // batch runs go in the next one, a job of its own, so that the pool's
    // other jobs run in between.
    //
    // Some errors undo the whole transaction instead of one statement (a
    // trigger's RAISE(ROLLBACK), an I/O error, a full disk, no memory): the
    // write that did that fails, and the others, whose work went with the
    // transaction, run again in a fresh one; so `write` may run more than
    // once, and only its last run counts. A COMMIT that fails fails every
    // write of its transaction. `done` gets the outcome on the pool's
    // thread; without a connection every write of the batch fails.
    using BatchWrite = std::move_only_function<Status(Db& db)>;
    using BatchDone = std::move_only_function<void(Status outcome)>;
    void submit_batched(BatchWrite write, BatchDone done) const;

    // Queues a short read (a SELECT by key) like submit. Reads queued one
    // right after the other while the connection is busy run together, as
    // one job in one read transaction, so that taking the file's lock and
    // checking its journal is paid once for all of them: a read joins the
    // last job of the queue when that is a group of reads not yet started,
    // and so never overtakes a job queued before it nor sees the database
    // as it was before that job ran. Each read keeps its own busy and
    // acquire time-outs, counted from its arrival, and a read that fails
    // (even one whose error undoes the transaction) fails alone: the next
    // one starts a fresh transaction. `read` must not write.
    void submit_read(Job read) const;

    // Runs `job` at once on the calling thread, as the worker would, when
    // the connection is free (no job running, none queued) and returns
    // true; otherwise returns false without running it. Arrival order and
    // one user of the connection at a time still hold. For short jobs only
    // (a read by key): the calling thread waits for it, and while another
    // process holds the lock for a moment at most (the busy wait's grace),
    // after which the job fails as busy. Reads (submit_read)
    // queued while it runs are next in line: they run here too, right
    // after it, unless it had to wait for another process's lock.
    bool run_here_if_idle(Job& job) const;

    // How long a job may wait for the connection (30 s unless changed);
    // tests shorten it.
    void set_acquire_timeout(std::chrono::milliseconds timeout) const;

    explicit operator bool() const { return static_cast<bool>(impl_); }
    // Copies of one pool are equal.
    bool operator==(const DbPool& other) const { return impl_ == other.impl_; }

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

// The error says the database stayed locked by another user past the busy
// time-out, or the job never got the connection: a temporary state, not a
// fault of the request.
bool is_database_busy(const Error& e);

// Opens (creating folder and empty file when missing) and migrates the
// database at `path`, as the console run, the service run and Brevin do.
Result<DbPool> open_database(const std::string& path);

struct Employee {
    std::int64_t id = 0;
    std::string username;
    std::string password_hash;
    std::optional<std::string> display_name;
    std::int64_t is_active = 0;
    std::int64_t accepts_mail_distribution = 0;
    std::optional<std::string> created_at;
    bool operator==(const Employee&) const = default;
};

// The columns decode_employee_row reads.
inline constexpr std::string_view kEmployeeColumns =
    "id, username, password_hash, display_name, is_active, accepts_mail_distribution, created_at";
Result<Employee> decode_employee_row(const Statement& row);
// The employees that `clause` (a WHERE and ORDER BY without parameters)
// selects, in its order.
Result<std::vector<Employee>> select_employees(Db& db, std::string_view clause);

}  // namespace corvane
