#include "core/database.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include <sqlite3.h>

namespace corvane {
namespace {

constexpr std::size_t kStatementCacheSize = 100;
constexpr auto kAcquireTimeout = std::chrono::seconds(30);
constexpr auto kIdleTimeout = std::chrono::seconds(600);
constexpr auto kMaxLifetime = std::chrono::seconds(1800);
constexpr auto kBusyTimeout = std::chrono::seconds(5);
// A job whose busy deadline has passed before it runs still tries this long.
constexpr auto kBusyGrace = std::chrono::milliseconds(200);
// The pauses between attempts to take a lock, the last one repeated.
constexpr int kBusyPausesMs[] = {1, 2, 5, 10, 20, 50};

Error sqlite_error(sqlite3* db, int rc) {
    int ext = db ? sqlite3_extended_errcode(db) : rc;
    const char* msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    return Error(fmt::format("error returned from database: ({}) {}", ext, msg));
}

Error decode_error(std::string_view column, std::string_view expected, int actual) {
    static constexpr const char* names[] = {"", "INTEGER", "REAL", "TEXT", "BLOB", "NULL"};
    return Error(fmt::format("error occurred while decoding column \"{}\": mismatched types; expected {}, found {}",
                             column, expected, actual >= 1 && actual <= 5 ? names[actual] : "unknown"));
}

}  // namespace

// ---- Statement ----------------------------------------------------------

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      stmt_(std::exchange(other.stmt_, nullptr)),
      cached_(std::exchange(other.cached_, false)),
      bind_rc_(std::exchange(other.bind_rc_, SQLITE_OK)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
    if (this != &other) {
        close();
        db_ = std::exchange(other.db_, nullptr);
        stmt_ = std::exchange(other.stmt_, nullptr);
        cached_ = std::exchange(other.cached_, false);
        bind_rc_ = std::exchange(other.bind_rc_, SQLITE_OK);
    }
    return *this;
}

Statement::~Statement() { close(); }

void Statement::close() {
    if (!stmt_) return;
    if (cached_ && db_)
        db_->release(stmt_);
    else
        sqlite3_finalize(stmt_);
    stmt_ = nullptr;
}

void Statement::note_bind(int rc) {
    if (rc != SQLITE_OK && bind_rc_ == SQLITE_OK) bind_rc_ = rc;
}

Statement& Statement::bind(int index, std::int64_t value) {
    note_bind(sqlite3_bind_int64(stmt_, index, value));
    return *this;
}

Statement& Statement::bind(int index, double value) {
    note_bind(sqlite3_bind_double(stmt_, index, value));
    return *this;
}

Statement& Statement::bind(int index, std::string_view value) {
    // A null pointer would bind NULL; an empty text must stay an empty text.
    const char* data = value.data() ? value.data() : "";
    note_bind(sqlite3_bind_text64(stmt_, index, data, value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
    return *this;
}

Statement& Statement::bind(int index, std::nullopt_t) {
    note_bind(sqlite3_bind_null(stmt_, index));
    return *this;
}

Statement& Statement::bind_blob(int index, std::string_view bytes) {
    if (bytes.empty())
        note_bind(sqlite3_bind_zeroblob(stmt_, index, 0));  // a null pointer would bind NULL
    else
        note_bind(sqlite3_bind_blob64(stmt_, index, bytes.data(), bytes.size(), SQLITE_TRANSIENT));
    return *this;
}

Result<bool> Statement::step() {
    if (bind_rc_ != SQLITE_OK)
        return failf("error returned from database: ({}) {}", bind_rc_, sqlite3_errstr(bind_rc_));
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    Error e = sqlite_error(db_->handle(), rc);
    sqlite3_reset(stmt_);
    return fail(std::move(e));
}

Status Statement::run() {
    while (true) {
        bool row = TRY(step());
        if (!row) return {};
    }
}

void Statement::reset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    bind_rc_ = SQLITE_OK;
}

bool Statement::has_column(std::string_view column) const { return column_index(column).has_value(); }

Result<int> Statement::column_index(std::string_view column) const {
    int n = sqlite3_column_count(stmt_);
    for (int i = 0; i < n; ++i) {
        const char* name = sqlite3_column_name(stmt_, i);
        if (name && column == name) return i;
    }
    return failf("no column found for name: {}", column);
}

Result<std::optional<std::int64_t>> Statement::get_opt_i64(int i) const {
    int type = sqlite3_column_type(stmt_, i);
    if (type == SQLITE_NULL) return std::optional<std::int64_t>{};
    if (type != SQLITE_INTEGER) return fail(decode_error(sqlite3_column_name(stmt_, i), "INTEGER", type));
    return std::optional<std::int64_t>{sqlite3_column_int64(stmt_, i)};
}

Result<std::optional<std::int64_t>> Statement::get_opt_i64(std::string_view column) const {
    int i = TRY(column_index(column));
    return get_opt_i64(i);
}

Result<std::int64_t> Statement::get_i64(std::string_view column) const {
    auto v = TRY(get_opt_i64(column));
    return v.value_or(0);
}

Result<double> Statement::get_f64(std::string_view column) const {
    int i = TRY(column_index(column));
    int type = sqlite3_column_type(stmt_, i);
    if (type == SQLITE_NULL) return 0.0;
    if (type != SQLITE_FLOAT && type != SQLITE_INTEGER) return fail(decode_error(column, "REAL", type));
    return sqlite3_column_double(stmt_, i);
}

Result<std::optional<std::string>> Statement::get_opt_text(std::string_view column) const {
    int i = TRY(column_index(column));
    int type = sqlite3_column_type(stmt_, i);
    if (type == SQLITE_NULL) return std::optional<std::string>{};
    if (type != SQLITE_TEXT) return fail(decode_error(column, "TEXT", type));
    auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
    return std::optional<std::string>{std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, i)))};
}

Result<std::string> Statement::get_text(std::string_view column) const {
    auto v = TRY(get_opt_text(column));
    return v.value_or(std::string());
}

Result<std::string> Statement::get_blob(std::string_view column) const {
    int i = TRY(column_index(column));
    int type = sqlite3_column_type(stmt_, i);
    if (type == SQLITE_NULL) return std::string();
    if (type != SQLITE_BLOB) return fail(decode_error(column, "BLOB", type));
    auto* p = static_cast<const char*>(sqlite3_column_blob(stmt_, i));
    auto n = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, i));
    return n ? std::string(p, n) : std::string();
}

// ---- Db -----------------------------------------------------------------

// The prepared statements with their SQL texts. Lending one out and taking
// it back only flips its mark and its use stamp: a job's statements cost no
// allocation once they are prepared.
struct Db::Cache {
    struct Entry {
        std::string sql;
        sqlite3_stmt* stmt = nullptr;
        bool lent = false;
        std::uint64_t used = 0;  // the stamp of its last return; the lowest idle one goes first
    };
    std::vector<Entry> entries;
    std::uint64_t clock = 0;

    Entry* find(sqlite3_stmt* stmt) {
        for (auto& e : entries)
            if (e.stmt == stmt) return &e;
        return nullptr;
    }
};

Result<std::unique_ptr<Db>> Db::open(const std::string& file_path) {
    sqlite3* raw = nullptr;
    int rc = sqlite3_open_v2(file_path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        Error e = sqlite_error(raw, rc);
        sqlite3_close(raw);
        return fail(std::move(e));
    }
    std::unique_ptr<Db> db(new Db(raw));
    sqlite3_extended_result_codes(raw, 1);
    sqlite3_busy_handler(raw, &Db::busy_wait, db.get());
    TRY(db->exec_script("PRAGMA foreign_keys = ON;"));
    // Reading the schema proves the file is a database.
    TRY(db->exec_script("SELECT count(*) FROM sqlite_master;"));
    return db;
}

Db::Db(sqlite3* db) : db_(db), cache_(std::make_unique<Cache>()) {}

Db::~Db() {
    if (cache_)
        for (auto& e : cache_->entries) sqlite3_finalize(e.stmt);
    sqlite3_close_v2(db_);
}

Result<Statement> Db::prepare(std::string_view sql) {
    for (auto& e : cache_->entries) {
        if (!e.lent && e.sql == sql) {
            e.lent = true;
            return Statement(this, e.stmt, true);
        }
    }
    sqlite3_stmt* st = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &st, &tail);
    if (rc != SQLITE_OK) return fail(sqlite_error(db_, rc));
    if (!st) return fail("error returned from database: empty statement");
    cache_->entries.push_back(Cache::Entry{std::string(sql), st, true, 0});
    return Statement(this, st, true);
}

void Db::release(sqlite3_stmt* st) {
    Cache::Entry* entry = cache_->find(st);
    if (!entry) {
        sqlite3_finalize(st);
        return;
    }
    sqlite3_reset(st);
    sqlite3_clear_bindings(st);
    entry->lent = false;
    entry->used = ++cache_->clock;
    // Over the bound: the idle statements that went unused longest go.
    auto& entries = cache_->entries;
    while (entries.size() > kStatementCacheSize) {
        auto oldest = entries.end();
        for (auto it = entries.begin(); it != entries.end(); ++it)
            if (!it->lent && (oldest == entries.end() || it->used < oldest->used)) oldest = it;
        if (oldest == entries.end()) break;
        sqlite3_finalize(oldest->stmt);
        entries.erase(oldest);
    }
}

Status Db::exec_script(std::string_view sql) {
    std::string text(sql);
    char* err = nullptr;
    int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &err);
    if (rc != SQLITE_OK) {
        std::string msg = err ? err : sqlite3_errstr(rc);
        sqlite3_free(err);
        return failf("error returned from database: ({}) {}", sqlite3_extended_errcode(db_), msg);
    }
    return {};
}

bool Db::in_transaction() const { return !sqlite3_get_autocommit(db_); }

// ---- Transaction, Savepoint ------------------------------------------------

Result<Transaction> Transaction::begin(Db& db, Lock lock) {
    TRY(db.execute(lock == Lock::Immediate ? "BEGIN IMMEDIATE" : "BEGIN"));
    return Transaction(db);
}

Status Transaction::commit() {
    Db* db = std::exchange(db_, nullptr);
    if (!db) return failf("the transaction has ended");
    Status committed = db->execute("COMMIT");
    if (!committed && db->in_transaction()) (void)db->execute("ROLLBACK");
    return committed;
}

void Transaction::roll_back() {
    Db* db = std::exchange(db_, nullptr);
    if (db && db->in_transaction()) (void)db->execute("ROLLBACK");
}

Result<Savepoint> Savepoint::begin(Db& db) {
    TRY(db.execute("SAVEPOINT corvane_point"));
    return Savepoint(db);
}

Status Savepoint::keep() {
    Db* db = std::exchange(db_, nullptr);
    if (!db) return failf("the savepoint has ended");
    if (!db->in_transaction()) return {};
    return db->execute("RELEASE corvane_point");
}

Savepoint::~Savepoint() {
    if (!db_ || !db_->in_transaction()) return;
    (void)db_->execute("ROLLBACK TO corvane_point");
    (void)db_->execute("RELEASE corvane_point");
}

int Db::busy_wait(void* self, int count) {
    auto* db = static_cast<Db*>(self);
    const auto now = std::chrono::steady_clock::now();
    if (count == 0) {
        db->busy_since_ = now;
        ++db->lock_waits_;
    }
    const auto deadline = db->busy_deadline_ ? std::max(*db->busy_deadline_, db->busy_since_ + kBusyGrace)
                                             : db->busy_since_ + kBusyTimeout;
    if (now >= deadline) return 0;
    const auto pause = std::chrono::milliseconds(kBusyPausesMs[std::min<std::size_t>(
        static_cast<std::size_t>(count), std::size(kBusyPausesMs) - 1)]);
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    return 1;
}

std::int64_t Db::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
std::int64_t Db::changes() const { return sqlite3_changes64(db_); }
Error Db::last_error() const { return sqlite_error(db_, sqlite3_errcode(db_)); }

// ---- DbPool -------------------------------------------------------------

namespace {

using Clock = std::chrono::steady_clock;

// What the pool's two threads share. The threads hold it by shared_ptr, so
// it outlives the last DbPool handle even when that handle is dropped on one
// of them (inside a job).
struct PoolState {
    // Reads queued one after the other (submit_read), run by one job.
    struct ReadGroup {
        struct Read {
            Clock::time_point arrived;
            DbPool::Job job;
        };
        std::vector<Read> reads;
    };

    struct Queued {
        Clock::time_point arrived;
        DbPool::Job job;
        ReadGroup* reads = nullptr;  // the group that `job` runs, when it is one (owned by `job`)
    };

    std::string path;
    std::mutex mutex;
    std::condition_variable work_ready;  // the worker: a job arrived or stop
    std::condition_variable watch;  // the watchdog: a job has to wait, the time-out changed, or stop
    std::deque<Queued> queue;
    Clock::duration acquire_timeout = kAcquireTimeout;
    bool stopping = false;
    bool running = false;  // a thread holds the connection: the worker with a job, or run_here_if_idle
    bool watching = false;  // the watchdog sleeps until a queued job's deadline

    // The batched writes waiting for the next batch (submit_batched).
    struct Batched {
        DbPool::BatchWrite write;
        DbPool::BatchDone done;
    };
    std::mutex batch_mutex;  // taken before `mutex`, never after
    std::vector<Batched> batched;
    bool batch_under_way = false;  // a batch job is queued or running

    // Touched only by the thread that set `running`.
    std::unique_ptr<Db> conn;
    Clock::time_point opened_at{};
    Clock::time_point last_used{};

    // Returns the live connection, reopening it when it was closed, has
    // aged out or fails its liveness test.
    Result<Db*> acquire() {
        auto now = Clock::now();
        if (conn && (now - opened_at > kMaxLifetime || now - last_used > kIdleTimeout)) conn.reset();
        if (conn && !conn->query_i64("SELECT 1")) conn.reset();  // a kept statement: nothing parsed per job
        if (!conn) {
            auto opened = Db::open(path);
            if (!opened) return fail(opened.error());
            conn = std::move(*opened);
            opened_at = now;
        }
        return conn.get();
    }

    // Runs the jobs one at a time in arrival order. After a stop request
    // the jobs already queued still run. While run_here_if_idle holds the
    // connection the worker waits; the holder wakes it when it is done.
    void run_worker() {
        std::unique_lock lock(mutex);
        while (true) {
            if (queue.empty() || running) {
                if (stopping && queue.empty()) return;
                // Close the idle connection when nothing arrives for a while.
                if (!work_ready.wait_for(lock, kIdleTimeout, [&] { return !running && (stopping || !queue.empty()); }) &&
                    conn && !running) {
                    running = true;
                    lock.unlock();
                    conn.reset();
                    lock.lock();
                    running = false;
                }
                continue;
            }
            Queued item = std::move(queue.front());
            queue.pop_front();
            running = true;
            lock.unlock();
            if (auto db = acquire(); !db) {
                item.job(nullptr, &db.error());
            } else {
                // The busy wait counts from the job's arrival: a job queued
                // behind one that waited never waits that time again.
                (*db)->set_busy_deadline(item.arrived + kBusyTimeout);
                item.job(*db, nullptr);
                (*db)->set_busy_deadline(std::nullopt);
                last_used = Clock::now();
            }
            item.job = nullptr;  // whatever the job holds is released outside the lock
            lock.lock();
            running = false;
        }
    }

    // Answers the jobs that waited longer than the acquire time-out for the
    // connection, while the worker is still busy with an earlier one.
    // It is woken only when a job has to wait: one queued behind a running
    // or queued job while it has no deadline to sleep towards. A job the
    // worker takes never wakes it; a deadline that went with a job taken
    // meanwhile only makes it look again, at the new oldest job.
    void run_watchdog() {
        std::unique_lock lock(mutex);
        while (!stopping) {
            if (queue.empty()) {
                watching = false;
                watch.wait(lock);
                continue;
            }
            auto now = Clock::now();
            auto deadline = queue.front().arrived + acquire_timeout;
            if (now < deadline) {
                watching = true;
                watch.wait_until(lock, deadline);
                continue;
            }
            std::vector<DbPool::Job> expired;
            while (!queue.empty() && queue.front().arrived + acquire_timeout <= now) {
                Queued& front = queue.front();
                if (front.reads) {
                    // A group's reads arrived one by one: only those that
                    // waited too long are answered, the others keep waiting.
                    auto& reads = front.reads->reads;
                    auto waiting = std::find_if(reads.begin(), reads.end(), [&](const ReadGroup::Read& read) {
                        return read.arrived + acquire_timeout > now;
                    });
                    for (auto it = reads.begin(); it != waiting; ++it) expired.push_back(std::move(it->job));
                    reads.erase(reads.begin(), waiting);
                    if (!reads.empty()) {
                        front.arrived = reads.front().arrived;
                        break;
                    }
                } else {
                    expired.push_back(std::move(front.job));
                }
                queue.pop_front();
            }
            lock.unlock();
            const Error timeout{std::string(kPoolTimeoutMessage)};
            for (auto& job : expired) job(nullptr, &timeout);
            expired.clear();
            lock.lock();
        }
    }
};

// Queues a job, and a read either in the group of reads at the queue's end
// or as the first of a new group.
class Enqueue {
public:
    explicit Enqueue(PoolState& state) : state_(state), lock_(state.mutex), now_(Clock::now()) {}
    ~Enqueue() {
        lock_.unlock();
        if (worker_idle_) state_.work_ready.notify_one();
        if (wake_watchdog_) state_.watch.notify_one();
    }

    // The arrival time of what is queued.
    Clock::time_point now() const { return now_; }

    void job(DbPool::Job job, PoolState::ReadGroup* reads = nullptr) {
        worker_idle_ = !state_.running && state_.queue.empty();
        // A job the idle worker takes at once needs no watch; a waiting one
        // needs the watchdog only when it sleeps without a deadline.
        wake_watchdog_ = !worker_idle_ && !state_.watching;
        if (wake_watchdog_) state_.watching = true;
        state_.queue.push_back(PoolState::Queued{now_, std::move(job), reads});
    }

    // The read joins the group at the queue's end; false when there is none.
    bool join_reads(DbPool::Job& read) {
        if (state_.queue.empty() || !state_.queue.back().reads) return false;
        state_.queue.back().reads->reads.push_back({now_, std::move(read)});
        return true;
    }

private:
    PoolState& state_;
    std::unique_lock<std::mutex> lock_;
    const Clock::time_point now_;
    bool worker_idle_ = false;
    bool wake_watchdog_ = false;
};

void submit_job(PoolState& state, DbPool::Job job) { Enqueue(state).job(std::move(job)); }

// The reads of a group, in one read transaction when there are several. A
// read whose error undid the transaction leaves the next to open another.
void run_reads(Db* db, const Error* failure, std::vector<PoolState::ReadGroup::Read>& reads) {
    if (failure) {
        for (auto& read : reads) read.job(nullptr, failure);
        return;
    }
    std::optional<Transaction> transaction;
    for (auto& read : reads) {
        if (reads.size() > 1 && !db->in_transaction()) {
            transaction.reset();
            // Without a transaction the read runs on its own, as it would alone.
            if (auto begun = Transaction::begin(*db)) transaction.emplace(std::move(*begun));
        }
        db->set_busy_deadline(read.arrived + kBusyTimeout);
        read.job(db, nullptr);
        read.job = nullptr;  // what it holds goes at once, as with a job of its own
    }
    if (transaction) (void)transaction->commit();  // reads only: this ends the lock
}

// Each round either commits or ends with the write that undid it failed: at
// most one round per write.
std::vector<Status> run_batch(Db& db, std::vector<PoolState::Batched>& batch) {
    std::vector<std::optional<Status>> results(batch.size());
    while (true) {
        std::vector<std::size_t> open;
        for (std::size_t i = 0; i < batch.size(); ++i)
            if (!results[i]) open.push_back(i);
        if (open.empty()) break;
        auto transaction = Transaction::begin(db, Transaction::Lock::Immediate);
        if (!transaction) {
            for (std::size_t i : open) results[i] = fail(transaction.error());
            break;
        }
        std::vector<std::size_t> written;
        bool undone = false;
        for (std::size_t i : open) {
            auto point = Savepoint::begin(db);
            Status r = point ? batch[i].write(db) : Status(fail(point.error()));
            if (!db.in_transaction()) {
                // The transaction is gone, with the work of `written`.
                results[i] = fail(r ? Error("the batch's transaction was rolled back") : r.error());
                undone = true;
                break;
            }
            if (r) {
                (void)point->keep();
                written.push_back(i);
            } else {
                results[i] = fail(r.error());  // `point` undoes its work
            }
        }
        if (undone) continue;
        Status committed = transaction->commit();
        for (std::size_t i : written)
            results[i] = committed ? Status{} : Status(failf("the batched writes could not be committed: {}", committed.error()));
    }
    std::vector<Status> out;
    out.reserve(batch.size());
    for (auto& r : results) out.push_back(std::move(*r));
    return out;
}

// Called with batch_mutex held.
void submit_batch_job(const std::shared_ptr<PoolState>& state) {
    submit_job(*state, [state](Db* db, const Error* failure) {
        std::vector<PoolState::Batched> batch;
        {
            std::lock_guard lock(state->batch_mutex);
            batch.swap(state->batched);
        }
        std::vector<Status> results;
        if (failure)
            results.assign(batch.size(), Status(fail(*failure)));
        else
            results = run_batch(*db, batch);
        for (std::size_t i = 0; i < batch.size(); ++i) batch[i].done(std::move(results[i]));
        std::lock_guard lock(state->batch_mutex);
        if (!state->batched.empty())
            submit_batch_job(state);
        else
            state->batch_under_way = false;
    });
}

void stop_thread(std::thread& t) {
    if (!t.joinable()) return;
    if (t.get_id() == std::this_thread::get_id())
        t.detach();
    else
        t.join();
}

}  // namespace

struct DbPool::Impl {
    std::shared_ptr<PoolState> state;
    std::thread worker;
    std::thread watchdog;

    ~Impl() {
        {
            std::lock_guard lock(state->mutex);
            state->stopping = true;
        }
        state->work_ready.notify_all();
        state->watch.notify_all();
        stop_thread(watchdog);
        stop_thread(worker);
    }
};

Result<DbPool> DbPool::connect(const std::string& file_path) {
    auto state = std::make_shared<PoolState>();
    state->path = file_path;
    auto db = Db::open(file_path);
    if (!db) return fail(db.error());
    state->conn = std::move(*db);
    state->opened_at = state->last_used = Clock::now();
    auto impl = std::make_shared<Impl>();
    impl->state = state;
    impl->worker = std::thread([state] { state->run_worker(); });
    impl->watchdog = std::thread([state] { state->run_watchdog(); });
    DbPool pool;
    pool.impl_ = std::move(impl);
    return pool;
}

void DbPool::submit(Job job) const {
    if (!impl_) fatal("DbPool used before it was opened");
    submit_job(*impl_->state, std::move(job));
}


void DbPool::submit_batched(BatchWrite write, BatchDone done) const {
    if (!impl_) fatal("DbPool used before it was opened");
    const auto& state = impl_->state;
    std::lock_guard lock(state->batch_mutex);
    state->batched.push_back(PoolState::Batched{std::move(write), std::move(done)});
    if (state->batch_under_way) return;
    state->batch_under_way = true;
    submit_batch_job(state);
}

void DbPool::submit_read(Job read) const {
    if (!impl_) fatal("DbPool used before it was opened");
    Enqueue enqueue(*impl_->state);
    if (enqueue.join_reads(read)) return;
    auto group = std::make_unique<PoolState::ReadGroup>();
    PoolState::ReadGroup* reads = group.get();
    reads->reads.push_back({enqueue.now(), std::move(read)});
    enqueue.job([group = std::move(group)](Db* db, const Error* failure) { run_reads(db, failure, group->reads); },
                reads);
}

bool DbPool::run_here_if_idle(Job& job) const {
    if (!impl_) fatal("DbPool used before it was opened");
    auto& state = *impl_->state;
    {
        std::lock_guard lock(state.mutex);
        if (state.running || !state.queue.empty() || state.stopping) return false;
        state.running = true;
    }
    auto db = state.acquire();
    bool reads_here = false;
    if (!db) {
        job(nullptr, &db.error());
    } else {
        // The caller's thread serves other connections too: another
        // process's lock holds it for the grace at most (see busy_wait).
        const std::uint64_t waits = (*db)->lock_waits();
        (*db)->set_busy_deadline(Clock::now());
        job(*db, nullptr);
        (*db)->set_busy_deadline(std::nullopt);
        reads_here = (*db)->lock_waits() == waits;
        state.last_used = Clock::now();
    }
    bool queued;
    {
        std::unique_lock lock(state.mutex);
        // A group of reads that queued meanwhile is next in line anyway: it
        // runs here at once, without waking the worker for it and without
        // the hop to the worker's thread and back. Not after a job that had
        // to wait for another process's lock, though: the reads might wait
        // as well, and waiting is the worker's part, not the caller's.
        if (reads_here && !state.queue.empty() && state.queue.front().reads) {
            DbPool::Job reads = std::move(state.queue.front().job);
            state.queue.pop_front();
            lock.unlock();
            reads(*db, nullptr);
            (*db)->set_busy_deadline(std::nullopt);
            reads = nullptr;
            state.last_used = Clock::now();
            lock.lock();
        }
        state.running = false;
        queued = !state.queue.empty();
    }
    if (queued) state.work_ready.notify_one();  // jobs that came meanwhile wait for the worker
    return true;
}

void DbPool::set_acquire_timeout(std::chrono::milliseconds timeout) const {
    if (!impl_) fatal("DbPool used before it was opened");
    {
        std::lock_guard lock(impl_->state->mutex);
        impl_->state->acquire_timeout = timeout;
    }
    impl_->state->watch.notify_all();
}

bool is_database_busy(const Error& e) {
    if (e.message() == kPoolTimeoutMessage) return true;
    // sqlite_error's text: SQLITE_BUSY and its extended codes.
    constexpr std::string_view kPrefix = "error returned from database: (";
    const std::string& m = e.message();
    if (!m.starts_with(kPrefix)) return false;
    int code = 0;
    std::size_t i = kPrefix.size();
    for (; i < m.size() && m[i] >= '0' && m[i] <= '9' && code < 100000; ++i) code = code * 10 + (m[i] - '0');
    return i < m.size() && m[i] == ')' && (code & 0xff) == SQLITE_BUSY;
}

// ---- Rows ---------------------------------------------------------------

Result<Employee> decode_employee_row(const Statement& row) {
    Employee e;
    e.id = TRY(row.get_i64("id"));
    e.username = TRY(row.get_text("username"));
    e.password_hash = TRY(row.get_text("password_hash"));
    e.display_name = TRY(row.get_opt_text("display_name"));
    e.is_active = TRY(row.get_i64("is_active"));
    e.accepts_mail_distribution = TRY(row.get_i64("accepts_mail_distribution"));
    e.created_at = TRY(row.get_opt_text("created_at"));
    return e;
}

Result<std::vector<Employee>> select_employees(Db& db, std::string_view clause) {
    auto st = TRY(db.prepare(fmt::format("SELECT {} FROM employees {}", kEmployeeColumns, clause)));
    std::vector<Employee> out;
    while (TRY(st.step())) out.push_back(TRY(decode_employee_row(st)));
    return out;
}

}  // namespace corvane
