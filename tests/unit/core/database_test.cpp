#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "core/database.hpp"
#include "core/database_migrate.hpp"
#include "embedded/core_login_attempts_by_address_sql.hpp"
#include "embedded/core_schema_sql.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;

class DatabaseTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "corvane-db-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    std::string path(const std::string& name) const { return (dir_ / name).string(); }

    // A second connection of its own for arranging and checking rows.
    std::unique_ptr<Db> raw(const std::string& file) {
        auto db = Db::open(file);
        EXPECT_TRUE(db) << db.error().message();
        return std::move(*db);
    }

    // A migrated database file, and a connection of its own on it.
    std::unique_ptr<Db> fresh(const std::string& name) {
        auto pool = open_database(path(name));
        EXPECT_TRUE(pool) << pool.error().message();
        return raw(path(name));
    }

    std::vector<std::string> names(Db& db, std::string_view type) {
        auto st = db.prepare("SELECT name FROM sqlite_master WHERE type = ? AND name NOT LIKE 'sqlite_%' ORDER BY rowid");
        EXPECT_TRUE(st);
        st->bind(1, type);
        std::vector<std::string> out;
        while (*st->step()) out.push_back(*st->get_text("name"));
        return out;
    }

    std::string schema_dump(Db& db) {
        auto st = db.prepare("SELECT type || ' ' || name || ' ' || coalesce(sql, '') AS line FROM sqlite_master ORDER BY name");
        std::string out;
        while (*st->step()) out += *st->get_text("line") + "\n";
        return out;
    }

    fs::path dir_;
};

TEST_F(DatabaseTest, FreshFileGetsTheWholeSchemaAndOneBookkeepingRow) {
    // A relative path lands below the current directory, folders included.
    auto previous = fs::current_path();
    fs::current_path(dir_);
    auto pool = open_database("data/sub/delvora.db");
    fs::current_path(previous);
    ASSERT_TRUE(pool) << pool.error().message();
    ASSERT_TRUE(fs::is_regular_file(dir_ / "data/sub/delvora.db"));

    auto db = raw(path("data/sub/delvora.db"));
    EXPECT_EQ(names(*db, "table"),
              (std::vector<std::string>{"schema_migrations", "employees", "inbox", "outbox", "attachments",
                                        "assignment_rules", "conversation_history", "login_attempts"}));
    EXPECT_EQ(names(*db, "index"),
              (std::vector<std::string>{
                  "idx_inbox_employee", "idx_inbox_received", "idx_inbox_message_id", "idx_inbox_employee_deleted",
                  "idx_inbox_employee_uid_deleted", "idx_inbox_deleted_received", "idx_inbox_is_read",
                  "idx_inbox_pop3_uid", "idx_inbox_employee_read_deleted", "idx_outbox_employee", "idx_outbox_sent",
                  "idx_outbox_message_id", "idx_outbox_deleted_sent", "idx_outbox_pop3_uid", "idx_attachments_mail",
                  "idx_assignment_rules_type_active_priority", "idx_assignment_rules_employee",
                  "idx_conversation_sender", "idx_conversation_sender_contact", "idx_conversation_employee",
                  "idx_employees_username_active", "idx_employees_is_active", "idx_employees_active_distribution",
                  "idx_login_attempts_username"}));

    auto st = db->prepare("SELECT version, description, success, checksum, execution_time FROM schema_migrations");
    ASSERT_TRUE(st);
    ASSERT_TRUE(*st->step());
    EXPECT_EQ(*st->get_i64("version"), 1);
    EXPECT_EQ(*st->get_text("description"), "init");
    EXPECT_EQ(*st->get_i64("success"), 1);
    EXPECT_EQ(*st->get_blob("checksum"), sha384(embedded::core_schema_sql));
    EXPECT_EQ(st->get_blob("checksum")->size(), 48u);
    EXPECT_GE(*st->get_i64("execution_time"), 0);
    ASSERT_TRUE(*st->step());
    EXPECT_EQ(*st->get_i64("version"), 2);
    EXPECT_EQ(*st->get_text("description"), "login attempts by address");
    EXPECT_EQ(*st->get_blob("checksum"), sha384(embedded::core_login_attempts_by_address_sql));
    EXPECT_FALSE(*st->step());

    // Defaults and constraints of the schema, seen through the pool.
    auto checked = pool->call([](Db& d) -> Status {
        TRY(d.execute("INSERT INTO employees (username, password_hash) VALUES (?, ?)", "ann", "h"));
        auto e = TRY(d.prepare("SELECT * FROM employees"));
        EXPECT_TRUE(*e.step());
        auto row = TRY(decode_employee_row(e));
        EXPECT_EQ(row.is_active, 1);
        EXPECT_EQ(row.accepts_mail_distribution, 1);
        EXPECT_TRUE(row.created_at.has_value());
        return {};
    });
    EXPECT_TRUE(checked) << checked.error().message();
    auto orphan = pool->call([](Db& d) {
        return d.execute("INSERT INTO inbox (message_id, employee_id, from_addr, to_addr, file_path, received_at, "
                         "pop3_uid) VALUES ('<m>', 99, 'a', 'b', 'f', 't', 1)");
    });
    ASSERT_FALSE(orphan);
    EXPECT_NE(orphan.error().message().find("FOREIGN KEY constraint failed"), std::string::npos);
    auto bad_type = pool->call([](Db& d) {
        return d.execute("INSERT INTO attachments (mail_type, mail_id, filename, file_path) VALUES ('x', 1, 'f', 'p')");
    });
    EXPECT_FALSE(bad_type);
}

TEST_F(DatabaseTest, SecondOpenChangesNothing) {
    const std::string file = path("delvora.db");
    ASSERT_TRUE(open_database(file));
    auto db = raw(file);
    std::string schema = schema_dump(*db);
    auto row = [&] {
        auto st = db->prepare("SELECT version || installed_on || execution_time AS r FROM schema_migrations");
        std::string out;
        while (*st->step()) out += *st->get_text("r") + ";";
        return out;
    };
    std::string before = row();
    auto again = open_database(file);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(schema_dump(*db), schema);
    EXPECT_EQ(row(), before);
}

TEST_F(DatabaseTest, BookkeepingProblemsEndTheOpenOrAreRepairedOnce) {
    struct Case {
        const char* name;
        const char* arrange;
        const char* error;  // empty: the open succeeds
        std::vector<std::int64_t> versions_after;
    };
    const Case cases[] = {
        {"one unknown version is removed",
         "INSERT INTO schema_migrations (version, description, success, checksum, execution_time) "
         "VALUES (7, 'later', TRUE, x'00', 1)",
         "", {1, 2}},
        {"of two unknown versions only the first is removed",
         "INSERT INTO schema_migrations (version, description, success, checksum, execution_time) "
         "VALUES (7, 'later', TRUE, x'00', 1), (8, 'later still', TRUE, x'00', 1)",
         "migration 8 was previously applied but is missing in the resolved migrations", {1, 2, 8}},
        {"a changed checksum is refused", "UPDATE schema_migrations SET checksum = x'0102' WHERE version = 1",
         "migration 1 was previously applied but has been modified", {1, 2}},
        {"a failed migration is refused", "UPDATE schema_migrations SET success = FALSE WHERE version = 1",
         "migration 1 is partially applied; fix and remove row from `schema_migrations` table", {1, 2}},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = path(fmt::format("case{}.db", n++));
        ASSERT_TRUE(open_database(file));
        auto db = raw(file);
        ASSERT_TRUE(db->exec_script(c.arrange));
        auto opened = open_database(file);
        if (*c.error) {
            ASSERT_FALSE(opened);
            EXPECT_EQ(opened.error().message(), c.error);
        } else {
            EXPECT_TRUE(opened) << opened.error().message();
        }
        auto st = db->prepare("SELECT version FROM schema_migrations ORDER BY version");
        std::vector<std::int64_t> versions;
        while (*st->step()) versions.push_back(*st->get_i64("version"));
        EXPECT_EQ(versions, c.versions_after);
    }
}

TEST_F(DatabaseTest, FailingMigrationLeavesNoTrace) {
    const std::string file = path("x.db");
    ASSERT_TRUE(open_database(file));
    auto db = raw(file);
    const Migration broken[] = {
        embedded_migrations()[0],
        embedded_migrations()[1],
        {3, "broken", "CREATE TABLE extra (id INTEGER); INSERT INTO nowhere VALUES (1);", sha384("x")},
    };
    auto st = run_migrations(*db, broken);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().message().starts_with("while executing migrations: ")) << st.error().message();
    EXPECT_NE(st.error().message().find("no such table: nowhere"), std::string::npos);
    EXPECT_EQ(names(*db, "table").size(), 8u);  // no table "extra"
    EXPECT_EQ(*db->query_i64("SELECT COUNT(*) FROM schema_migrations"), 2);
    // The connection is not left inside the failed transaction.
    EXPECT_TRUE(db->exec_script("BEGIN; COMMIT;"));
}

// A database of the first schema only: its console lock-out rows carry the
// empty address, and a name may now have a row per address.
TEST_F(DatabaseTest, LoginAttemptsOfAnEarlierDatabaseMigrateToTheEmptyAddress) {
    const std::string file = path("early.db");
    std::ofstream{file};
    {
        auto db = raw(file);
        ASSERT_TRUE(run_migrations(*db, embedded_migrations().first(1)));
        ASSERT_TRUE(db->execute("INSERT INTO login_attempts (username, failed_count, locked_until) VALUES (?, 3, ?)",
                                "admin", "2030-01-01T00:00:00+00:00"));
    }
    ASSERT_TRUE(open_database(file));
    auto db = raw(file);
    auto st = db->prepare("SELECT username, client_address, failed_count, locked_until FROM login_attempts");
    ASSERT_TRUE(st);
    ASSERT_TRUE(*st->step());
    EXPECT_EQ(*st->get_text("username"), "admin");
    EXPECT_EQ(*st->get_text("client_address"), "");
    EXPECT_EQ(*st->get_i64("failed_count"), 3);
    EXPECT_EQ(*st->get_text("locked_until"), "2030-01-01T00:00:00+00:00");
    EXPECT_FALSE(*st->step());
    const char* insert = "INSERT INTO login_attempts (username, client_address, failed_count) VALUES (?, ?, 1)";
    EXPECT_TRUE(db->execute(insert, "admin", "127.0.0.2"));
    EXPECT_FALSE(db->execute(insert, "admin", "127.0.0.2"));  // one row per name and address
}

TEST_F(DatabaseTest, PathNamingAFolderCannotBeOpened) {
    fs::create_directories(dir_ / "folder.db");
    auto opened = open_database(path("folder.db"));
    ASSERT_FALSE(opened);
    EXPECT_NE(opened.error().message().find("unable to open database file"), std::string::npos)
        << opened.error().message();
}

TEST_F(DatabaseTest, EmployeeRowsDecodeNullsAndNameBadColumns) {
    const std::string file = path("e.db");
    auto pool = open_database(file);
    ASSERT_TRUE(pool);
    auto db = raw(file);
    ASSERT_TRUE(db->exec_script(
        "INSERT INTO employees (id, username, password_hash, display_name, is_active, accepts_mail_distribution, "
        "created_at) VALUES (5, 'bob', 'hash', NULL, NULL, NULL, NULL);"
        "INSERT INTO employees (id, username, password_hash, display_name, is_active) VALUES "
        "(6, 'eve', 'hash', 'Eve', 'yes');"));

    auto st = db->prepare("SELECT * FROM employees WHERE id = 5");
    ASSERT_TRUE(*st->step());
    auto bob = decode_employee_row(*st);
    ASSERT_TRUE(bob) << bob.error().message();
    EXPECT_EQ(*bob, (Employee{5, "bob", "hash", std::nullopt, 0, 0, std::nullopt}));

    auto eve = db->prepare("SELECT * FROM employees WHERE id = 6");
    ASSERT_TRUE(*eve->step());
    auto bad = decode_employee_row(*eve);
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().message().find("\"is_active\""), std::string::npos) << bad.error().message();

    auto partial = db->prepare("SELECT id, username, password_hash, display_name FROM employees");
    ASSERT_TRUE(*partial->step());
    auto missing = decode_employee_row(*partial);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "no column found for name: is_active");
}

TEST_F(DatabaseTest, CallerWaitingTooLongForTheConnectionGetsTheTimeOut) {
    auto pool = open_database(path("t.db"));
    ASSERT_TRUE(pool);
    pool->set_acquire_timeout(std::chrono::milliseconds(20));

    std::promise<void> holding;
    std::promise<void> release;
    auto released = release.get_future().share();
    std::promise<bool> holder_saw_release;
    pool->submit([&](Db*, const Error*) {
        holding.set_value();
        // Holds the connection until the waiting caller has its answer.
        holder_saw_release.set_value(released.wait_for(std::chrono::seconds(10)) == std::future_status::ready);
    });
    holding.get_future().wait();
    auto waited = pool->call([](Db&) -> Status { return {}; });
    release.set_value();
    ASSERT_FALSE(waited);
    EXPECT_EQ(waited.error().message(), kPoolTimeoutMessage);
    EXPECT_TRUE(holder_saw_release.get_future().get()) << "the waiting caller was answered only after the holder";

    // The connection serves the next caller as before.
    auto after = pool->call([](Db& db) { return db.query_i64("SELECT 41 + 1"); });
    ASSERT_TRUE(after);
    EXPECT_EQ(**after, 42);
}

// Holds the pool's connection from a job until release(): the jobs queued
// meanwhile have to wait.
class ConnectionHolder {
public:
    explicit ConnectionHolder(const DbPool& pool) {
        pool.submit([this](Db*, const Error*) {
            holding_.set_value();
            saw_release_.set_value(released_.wait_for(std::chrono::seconds(10)) == std::future_status::ready);
        });
        holding_.get_future().wait();
    }
    void release() { release_.set_value(); }
    // Whether the job ended on release() rather than on its own time limit.
    bool saw_release() { return saw_release_.get_future().get(); }

private:
    std::promise<void> holding_, release_;
    std::shared_future<void> released_ = release_.get_future().share();
    std::promise<bool> saw_release_;
};

// While another connection holds the file exclusively, every queued job
// fails as busy within its own busy time-out (5 s) counted from its
// arrival: one queued behind a waiting job does not wait that long again.
TEST_F(DatabaseTest, JobsQueuedBehindABusyOneFailWithinTheirOwnBusyTimeOut) {
    auto pool = open_database(path("t.db"));
    ASSERT_TRUE(pool);
    auto holder = raw(path("t.db"));
    ASSERT_TRUE(holder->exec_script("BEGIN EXCLUSIVE;"));
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::future<std::pair<Result<std::optional<std::int64_t>>, std::chrono::steady_clock::duration>>> jobs;
    for (int i = 0; i < 3; ++i)
        jobs.push_back(std::async(std::launch::async, [&pool, start] {
            auto r = pool->call([](Db& db) { return db.query_i64("SELECT COUNT(*) FROM employees"); });
            return std::pair{std::move(r), std::chrono::steady_clock::now() - start};
        }));
    for (auto& job : jobs) {
        auto [result, took] = job.get();
        ASSERT_FALSE(result);
        EXPECT_TRUE(is_database_busy(result.error())) << result.error().message();
        EXPECT_LT(took, std::chrono::milliseconds(7500));
    }
    ASSERT_TRUE(holder->exec_script("ROLLBACK;"));
    auto after = pool->call([](Db& db) { return db.query_i64("SELECT COUNT(*) FROM employees"); });
    EXPECT_TRUE(after) << after.error().message();

    const std::pair<const char*, bool> messages[] = {
        {"error returned from database: (5) database is locked", true},
        {"error returned from database: (517) database is locked", true},
        {"error returned from database: (6) database table is locked", false},
        {"error returned from database: (19) UNIQUE constraint failed: employees.username", false},
        {"database is locked", false},
    };
    for (auto [message, busy] : messages) EXPECT_EQ(is_database_busy(Error(message)), busy) << message;
    EXPECT_TRUE(is_database_busy(Error(std::string(kPoolTimeoutMessage))));
}

TEST_F(DatabaseTest, EveryCallerThatWaitsGetsTheTimeOutWhateverTheWatchdogWasDoing) {
    auto pool = open_database(path("w.db"));
    ASSERT_TRUE(pool);
    auto quick = [&] { return pool->call([](Db& db) { return db.query_i64("SELECT 7"); }); };
    auto expect_timeout = [](const Result<std::optional<std::int64_t>>& r) {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), kPoolTimeoutMessage);
    };

    // Twice in a row, with calls that never waited in between: the watchdog
    // goes back to sleeping without a deadline and is woken again.
    pool->set_acquire_timeout(std::chrono::milliseconds(20));
    for (int round = 0; round < 2; ++round) {
        ConnectionHolder holder(*pool);
        auto waited = quick();
        holder.release();
        expect_timeout(waited);
        EXPECT_TRUE(holder.saw_release());
        for (int i = 0; i < 3; ++i) ASSERT_TRUE(quick());
    }

    // A caller queued while the watchdog still sleeps towards the deadline
    // of a job the worker took meanwhile: nothing wakes it for the new one,
    // and it still answers it in time.
    pool->set_acquire_timeout(std::chrono::milliseconds(1500));
    std::optional<ConnectionHolder> first(std::in_place, *pool);
    std::promise<void> taken;
    pool->submit([&](Db*, const Error*) { taken.set_value(); });
    first->release();
    taken.get_future().wait();
    ASSERT_TRUE(first->saw_release());
    ConnectionHolder second(*pool);
    auto waited = quick();
    second.release();
    expect_timeout(waited);
    EXPECT_TRUE(second.saw_release());
    EXPECT_EQ(**quick(), 7);
}

TEST_F(DatabaseTest, AJobRunsOnTheCallersThreadOnlyWhileTheConnectionIsFree) {
    auto pool = open_database(path("h.db"));
    ASSERT_TRUE(pool);
    const auto caller = std::this_thread::get_id();

    // Free: the job runs at once, here, with the connection. The worker may
    // still be finishing the open's own job for a moment, so that is awaited.
    std::optional<Result<bool>> here;
    for (int i = 0; i < 200 && !here; ++i) {
        here = pool->call_here_if_idle([&](Db& db) -> Result<bool> {
            return std::this_thread::get_id() == caller && TRY(db.query_i64("SELECT 5")) == 5;
        });
        if (!here) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(here && *here);
    EXPECT_TRUE(**here);

    // Held by a job of the worker: nothing runs here.
    {
        ConnectionHolder holder(*pool);
        bool ran = false;
        auto busy = pool->call_here_if_idle([&](Db&) -> Status {
            ran = true;
            return {};
        });
        holder.release();
        EXPECT_FALSE(busy);
        EXPECT_FALSE(ran);
        EXPECT_TRUE(holder.saw_release());
    }

    // A job queued while one runs here waits for it, then the worker runs it.
    std::vector<std::string> order;
    std::mutex order_mutex;
    const auto note = [&](std::string what) {
        std::lock_guard lock(order_mutex);
        order.push_back(std::move(what));
    };
    std::promise<void> queued_ran;
    const auto job = [&](Db&) -> Status {
        std::thread([&] {
            pool->submit([&](Db* db, const Error*) {
                note(db ? "queued" : "queued without connection");
                queued_ran.set_value();
            });
        }).join();
        // Would the queued job run now, it would come first.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        note("here");
        return {};
    };
    // The worker lets go of the connection a moment after the holder's job answered.
    std::optional<Status> inline_run;
    for (int i = 0; i < 1000 && !inline_run; ++i) {
        inline_run = pool->call_here_if_idle(job);
        if (!inline_run) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(inline_run);
    ASSERT_EQ(queued_ran.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(order, (std::vector<std::string>{"here", "queued"}));
}

TEST_F(DatabaseTest, PreparedStatementsAreReusedAndBounded) {
    auto db = fresh("s.db");
    auto open_statements = [&] {
        int n = 0;
        for (sqlite3_stmt* s = sqlite3_next_stmt(db->handle(), nullptr); s; s = sqlite3_next_stmt(db->handle(), s)) ++n;
        return n;
    };
    for (int i = 0; i < 5; ++i) {
        auto st = db->prepare("SELECT ? AS v");
        ASSERT_TRUE(st);
        if (i == 0) st->bind(1, std::int64_t{7});
        ASSERT_TRUE(*st->step());
        // A reused statement starts without the previous bindings.
        EXPECT_EQ(*st->get_opt_i64("v"), i == 0 ? std::optional<std::int64_t>(7) : std::nullopt);
    }
    EXPECT_EQ(open_statements(), 1);
    for (int i = 0; i < 150; ++i) ASSERT_TRUE(db->query_i64(fmt::format("SELECT {}", i)));
    EXPECT_EQ(open_statements(), 100);
    // The ones kept are those used last: one used again stays, the next oldest goes.
    ASSERT_TRUE(db->query_i64("SELECT 50"));
    ASSERT_TRUE(db->query_i64("SELECT 150"));
    std::set<std::string> kept;
    for (sqlite3_stmt* s = sqlite3_next_stmt(db->handle(), nullptr); s; s = sqlite3_next_stmt(db->handle(), s))
        kept.insert(sqlite3_sql(s));
    EXPECT_EQ(kept.size(), 100u);
    EXPECT_TRUE(kept.contains("SELECT 50") && kept.contains("SELECT 150") && kept.contains("SELECT 52"));
    EXPECT_FALSE(kept.contains("SELECT 51") || kept.contains("SELECT 49"));

    // Two statements of the same text may be open at once.
    auto a = db->prepare("SELECT 1 AS one");
    auto b = db->prepare("SELECT 1 AS one");
    ASSERT_TRUE(a && b);
    EXPECT_TRUE(*a->step());
    EXPECT_TRUE(*b->step());
}

// The rows of `table` (one INTEGER column `v`), in order.
std::vector<std::int64_t> values_of(Db& db, std::string_view table) {
    auto st = db.prepare(fmt::format("SELECT v FROM {} ORDER BY v", table));
    EXPECT_TRUE(st);
    std::vector<std::int64_t> out;
    while (*st->step()) out.push_back(*st->get_i64("v"));
    return out;
}

constexpr std::string_view kGuardedTable =
    "CREATE TABLE w (v INTEGER NOT NULL);"
    "CREATE TRIGGER refuse BEFORE INSERT ON w WHEN NEW.v < 0 BEGIN SELECT RAISE(ABORT, 'refused'); END;"
    "CREATE TRIGGER undo BEFORE INSERT ON w WHEN NEW.v >= 100 BEGIN SELECT RAISE(ROLLBACK, 'undone'); END;"
    "CREATE TABLE parent (id INTEGER PRIMARY KEY);"
    "CREATE TABLE child (v INTEGER REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED);";

TEST_F(DatabaseTest, ATransactionIsCommittedOrLeavesNothing) {
    auto db = fresh("t.db");
    ASSERT_TRUE(db->exec_script(kGuardedTable));
    auto insert = [&](std::int64_t v) { return db->execute("INSERT INTO w (v) VALUES (?)", v); };
    {
        auto t = Transaction::begin(*db, Transaction::Lock::Immediate);
        ASSERT_TRUE(t);
        EXPECT_TRUE(db->in_transaction());
        ASSERT_TRUE(insert(1));
        EXPECT_TRUE(t->commit());
        EXPECT_FALSE(db->in_transaction());
    }
    {
        // Gone without a commit: an early return.
        auto t = Transaction::begin(*db);
        ASSERT_TRUE(insert(2));
    }
    EXPECT_FALSE(db->in_transaction());
    {
        // The commit fails on a deferred foreign key: rolled back.
        auto t = Transaction::begin(*db);
        ASSERT_TRUE(insert(3));
        ASSERT_TRUE(db->execute("INSERT INTO child (v) VALUES (7)"));
        EXPECT_FALSE(t->commit());
        EXPECT_FALSE(db->in_transaction());
    }
    {
        // A statement undoes the whole transaction: the guard has nothing left.
        auto t = Transaction::begin(*db);
        ASSERT_TRUE(insert(4));
        EXPECT_FALSE(insert(100));
        EXPECT_FALSE(db->in_transaction());
    }
    {
        // Savepoints: one kept, one undone on its own, one in a savepoint undone with its outer one.
        auto t = Transaction::begin(*db);
        ASSERT_TRUE(insert(5));
        {
            auto kept = Savepoint::begin(*db);
            ASSERT_TRUE(kept);
            ASSERT_TRUE(insert(6));
            EXPECT_TRUE(kept->keep());
        }
        {
            auto dropped = Savepoint::begin(*db);
            ASSERT_TRUE(insert(7));
            {
                auto inner = Savepoint::begin(*db);
                ASSERT_TRUE(insert(8));
                EXPECT_TRUE(inner->keep());
            }
        }
        EXPECT_TRUE(db->in_transaction());
        {
            // After a statement that undid everything the savepoint touches nothing.
            auto gone = Savepoint::begin(*db);
            EXPECT_FALSE(insert(101));
            EXPECT_FALSE(db->in_transaction());
            EXPECT_TRUE(gone->keep());
        }
        EXPECT_FALSE(t->commit());
    }
    {
        auto t = Transaction::begin(*db);
        ASSERT_TRUE(insert(9));
        {
            auto dropped = Savepoint::begin(*db);
            ASSERT_TRUE(insert(10));
        }
        EXPECT_TRUE(t->commit());
    }
    EXPECT_EQ(values_of(*db, "w"), (std::vector<std::int64_t>{1, 9}));
    EXPECT_EQ(values_of(*db, "child"), std::vector<std::int64_t>{});
}

// The writes queued while the pool is busy run as one batch: each fails on
// its own, a write that undoes the transaction fails alone while the others
// run again, and a failed commit fails every write of its transaction.
TEST_F(DatabaseTest, BatchedWritesShareATransactionAndFailAlone) {
    fresh("w.db");
    auto pool = DbPool::connect(path("w.db"));
    ASSERT_TRUE(pool);
    ASSERT_TRUE(pool->call([](Db& db) { return db.exec_script(kGuardedTable); }));

    struct Case {
        std::string name;
        std::vector<std::string> writes;  // one statement each
        std::vector<bool> kept;
        std::vector<int> runs;
        std::vector<std::int64_t> rows;  // of w afterwards
    };
    const std::vector<Case> cases = {
        {"refused and undone",
         {"INSERT INTO w VALUES (1)", "INSERT INTO w VALUES (-1)", "INSERT INTO w VALUES (2)",
          "INSERT INTO w VALUES (100)", "INSERT INTO w VALUES (3)", "INSERT INTO w VALUES (101)",
          "INSERT INTO w VALUES (4)"},
         {true, false, true, false, true, false, true},
         {3, 1, 3, 1, 2, 1, 1},
         {1, 2, 3, 4}},
        {"failed commit",
         {"INSERT INTO w VALUES (5)", "INSERT INTO child VALUES (7)", "INSERT INTO w VALUES (6)"},
         {false, false, false},
         {1, 1, 1},
         {1, 2, 3, 4}},
        {"after a failed commit", {"INSERT INTO w VALUES (8)"}, {true}, {1}, {1, 2, 3, 4, 8}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The worker waits, so that every write is queued before the batch starts.
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        pool->submit([released](Db*, const Error*) { released.wait(); });
        std::vector<int> runs(c.writes.size());
        std::vector<std::optional<Status>> outcomes(c.writes.size());
        bool in_transaction = true;
        std::size_t left = c.writes.size();
        std::promise<void> all_done;
        for (std::size_t i = 0; i < c.writes.size(); ++i)
            pool->submit_batched(
                [&, i](Db& db) -> Status {
                    ++runs[i];
                    in_transaction = in_transaction && db.in_transaction();
                    return db.exec_script(c.writes[i]);
                },
                [&, i](Status outcome) {
                    outcomes[i] = std::move(outcome);
                    if (--left == 0) all_done.set_value();
                });
        release.set_value();
        all_done.get_future().wait();
        for (std::size_t i = 0; i < c.writes.size(); ++i) EXPECT_EQ(outcomes[i]->has_value(), c.kept[i]) << c.writes[i];
        EXPECT_EQ(runs, c.runs);
        EXPECT_TRUE(in_transaction);
        auto rows = pool->call([](Db& db) -> Result<std::vector<std::int64_t>> { return values_of(db, "w"); });
        EXPECT_EQ(*rows, c.rows);
    }
}

// What one queued read saw, and where it ran.
struct ReadSeen {
    Result<std::optional<std::int64_t>> value = std::optional<std::int64_t>{};
    bool in_transaction = false;
    std::thread::id thread;
};

// Queued reads, each answered into its ReadSeen, awaited together.
class QueuedReads {
public:
    explicit QueuedReads(const DbPool& pool) : pool_(pool) {}

    // Queues `sql` (one integer or none) as a read; `then` runs after it on
    // the same connection, still inside the read.
    void read(std::string sql, std::function<void(Db&)> then = {}) {
        std::size_t i;
        {
            std::lock_guard lock(mutex_);
            i = seen_.size();
            seen_.emplace_back();
            ++left_;
        }
        pool_.submit_read([this, i, sql = std::move(sql), then = std::move(then)](Db* db, const Error* failure) {
            ReadSeen seen;
            seen.thread = std::this_thread::get_id();
            if (failure) {
                seen.value = fail(*failure);
            } else {
                seen.in_transaction = db->in_transaction();
                seen.value = db->query_i64(sql);
                if (then) then(*db);
            }
            std::lock_guard lock(mutex_);
            seen_[i] = std::move(seen);
            if (--left_ == 0) done_.notify_all();
        });
    }
    // Waits until every read queued so far has answered.
    const std::deque<ReadSeen>& wait() {
        std::unique_lock lock(mutex_);
        EXPECT_TRUE(done_.wait_for(lock, std::chrono::seconds(10), [&] { return left_ == 0; }));
        return seen_;
    }
    bool answered(std::size_t i) {
        std::lock_guard lock(mutex_);
        return seen_[i].thread != std::thread::id{};
    }

private:
    const DbPool& pool_;
    std::mutex mutex_;
    std::condition_variable done_;
    std::deque<ReadSeen> seen_;
    std::size_t left_ = 0;
};

// The reads queued one after the other while the connection is busy run in
// one read transaction, each still on its own: a read that fails, even one
// that takes the transaction with it, fails alone, and the reads after it
// run in a fresh one.
TEST_F(DatabaseTest, ReadsQueuedTogetherShareATransactionAndFailAlone) {
    fresh("r.db");
    auto pool = DbPool::connect(path("r.db"));
    ASSERT_TRUE(pool);
    ASSERT_TRUE(pool->call([](Db& db) { return db.exec_script("CREATE TABLE r (v INTEGER); INSERT INTO r VALUES (1);"); }));

    ConnectionHolder holder(*pool);
    QueuedReads reads(*pool);
    reads.read("SELECT v FROM r");
    reads.read("SELECT v FROM no_such_table");
    reads.read("SELECT v + 1 FROM r");
    // A failure that ends the transaction (here by hand, as an I/O error would).
    reads.read("SELECT v + 2 FROM r", [](Db& db) { (void)db.exec_script("ROLLBACK;"); });
    reads.read("SELECT v + 3 FROM r");
    reads.read("SELECT v + 4 FROM r");
    holder.release();
    const auto& seen = reads.wait();
    EXPECT_TRUE(holder.saw_release());

    const std::optional<std::int64_t> values[] = {1, std::nullopt, 2, 3, 4, 5};
    for (std::size_t i = 0; i < seen.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(seen[i].in_transaction);
        if (!values[i]) {
            ASSERT_FALSE(seen[i].value);
            EXPECT_NE(seen[i].value.error().message().find("no such table: no_such_table"), std::string::npos);
        } else {
            ASSERT_TRUE(seen[i].value) << seen[i].value.error().message();
            EXPECT_EQ(*seen[i].value, values[i]);
        }
    }
    // Nothing is left open, and a read alone runs outside a transaction.
    QueuedReads alone(*pool);
    alone.read("SELECT v FROM r");
    EXPECT_FALSE(alone.wait()[0].in_transaction);
    EXPECT_FALSE(*pool->call([](Db& db) -> Result<bool> { return db.in_transaction(); }));
}

// A read sees what was committed before it was queued: a write the pool
// queued between two reads comes between them, while a write by another
// process is seen by every read that runs after its commit.
TEST_F(DatabaseTest, EachQueuedReadSeesTheRowAsItIsAtItsTurn) {
    fresh("c.db");
    auto pool = DbPool::connect(path("c.db"));
    ASSERT_TRUE(pool);
    ASSERT_TRUE(pool->call([](Db& db) { return db.exec_script("CREATE TABLE m (id INTEGER PRIMARY KEY, gone INTEGER);"); }));
    auto other = raw(path("c.db"));
    const std::string check = "SELECT count(*) FROM m WHERE id = 1 AND gone = 0";

    struct Case {
        std::string name;
        bool through_pool;  // the write queued on the pool, or committed by another connection
        std::vector<std::int64_t> counts;
    };
    const Case cases[] = {{"write queued between the reads", true, {1, 0, 0}},
                          {"write committed elsewhere while the reads wait", false, {0, 0, 0}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(other->exec_script("DELETE FROM m; INSERT INTO m VALUES (1, 0);"));
        ConnectionHolder holder(*pool);
        QueuedReads reads(*pool);
        reads.read(check);
        if (c.through_pool)
            pool->submit([](Db* db, const Error*) { ASSERT_TRUE(db->exec_script("UPDATE m SET gone = 1;")); });
        else
            ASSERT_TRUE(other->exec_script("UPDATE m SET gone = 1;"));
        reads.read(check);
        reads.read(check);
        holder.release();
        const auto& seen = reads.wait();
        EXPECT_TRUE(holder.saw_release());
        std::vector<std::int64_t> counts;
        for (const auto& r : seen) counts.push_back(r.value ? r.value->value_or(-1) : -2);
        EXPECT_EQ(counts, c.counts);
        // The last two always shared one transaction; the first did only
        // when no job of the pool came between.
        EXPECT_TRUE(seen[1].in_transaction && seen[2].in_transaction);
        EXPECT_EQ(seen[0].in_transaction, !c.through_pool);
    }
}

// Reads that queue while a job runs on the caller's thread run there right
// after it, unless the job had to wait for another process's lock; reads
// that waited past the acquire time-out get it, while the later ones of
// their group wait on.
TEST_F(DatabaseTest, QueuedReadsRunAfterTheCallersJobOrTimeOutOnTheirOwn) {
    auto pool = open_database(path("q.db"));
    ASSERT_TRUE(pool);
    auto other = raw(path("q.db"));
    for (const bool locked : {false, true}) {
        SCOPED_TRACE(locked ? "the job waited for a lock" : "the job ran at once");
        if (locked) {
            ASSERT_TRUE(other->exec_script("BEGIN EXCLUSIVE;"));
        }
        QueuedReads reads(*pool);
        const auto caller = std::this_thread::get_id();
        std::thread unlock;
        auto here = pool->call_here_if_idle([&](Db& db) -> Result<std::optional<std::int64_t>> {
            std::thread([&] {
                reads.read("SELECT 1");
                reads.read("SELECT 2");
            }).join();
            if (locked)
                unlock = std::thread([&] {
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                    EXPECT_TRUE(other->exec_script("ROLLBACK;"));
                });
            return db.query_i64("SELECT count(*) FROM employees");
        });
        if (unlock.joinable()) unlock.join();
        ASSERT_TRUE(here && *here);
        EXPECT_EQ(reads.answered(1), !locked);
        const auto& seen = reads.wait();
        for (const auto& r : seen) {
            EXPECT_EQ(r.thread == caller, !locked);
            EXPECT_TRUE(r.in_transaction);
        }
        EXPECT_EQ(**seen[1].value, 2);
    }

    pool->set_acquire_timeout(std::chrono::milliseconds(1000));
    ConnectionHolder holder(*pool);
    QueuedReads reads(*pool);
    reads.read("SELECT 1");
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    reads.read("SELECT 2");
    for (int i = 0; i < 500 && !reads.answered(0); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(reads.answered(0));
    EXPECT_FALSE(reads.answered(1));
    holder.release();
    const auto& seen = reads.wait();
    EXPECT_TRUE(holder.saw_release());
    ASSERT_FALSE(seen[0].value);
    EXPECT_EQ(seen[0].value.error().message(), kPoolTimeoutMessage);
    ASSERT_TRUE(seen[1].value) << seen[1].value.error().message();
    EXPECT_EQ(**seen[1].value, 2);
}

TEST_F(DatabaseTest, AReadOnTheCallersThreadLeavesAnotherProcesssLockToTheWorker) {
    auto pool = open_database(path("held.db"));
    ASSERT_TRUE(pool);
    auto other = raw(path("held.db"));
    ASSERT_TRUE(other->exec_script("BEGIN EXCLUSIVE;"));
    const auto count = [](Db& db) { return db.query_i64("SELECT count(*) FROM employees"); };
    // Not a busy failure after the whole busy time-out on the caller's
    // thread: nothing, so that the caller queues the read.
    EXPECT_FALSE(pool->call_here_if_idle(count).has_value());
    std::thread unlock([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_TRUE(other->exec_script("ROLLBACK;"));
    });
    auto queued = pool->call(count);
    unlock.join();
    ASSERT_TRUE(queued) << queued.error().message();
    EXPECT_TRUE(pool->call_here_if_idle(count).has_value());
}

TEST_F(DatabaseTest, TextAndBlobBindingsKeepEmptyValues) {
    auto db = fresh("b.db");
    auto st = db->prepare("SELECT typeof(?) AS t, typeof(?) AS b");
    ASSERT_TRUE(st);
    st->bind(1, std::string_view{}).bind_blob(2, std::string_view{});
    ASSERT_TRUE(*st->step());
    EXPECT_EQ(*st->get_text("t"), "text");
    EXPECT_EQ(*st->get_text("b"), "blob");

    auto out_of_range = db->prepare("SELECT ? AS v");
    out_of_range->bind(2, std::int64_t{1});
    EXPECT_FALSE(out_of_range->step());
}

}  // namespace
}  // namespace corvane
