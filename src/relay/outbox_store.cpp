#include "relay/outbox_store.hpp"

#include <algorithm>
#include <functional>
#include <iterator>
#include <mutex>

#include <unistd.h>

#include <sqlite3.h>

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/files.hpp"
#include "common/text.hpp"
#include "common/time_text.hpp"
#include "core/pop3_uid.hpp"
#include "core/runtime.hpp"

namespace corvane {
namespace {

namespace asio = boost::asio;

// ---- outbox rows -------------------------------------------------------------------

struct OutboxRow {
    std::string message_id;
    std::int64_t employee_id = 0;
    std::string from_addr;
    std::string to_addr;
    std::string subject;
    std::string file_path;
    std::string sent_at;
};
using RowIds = std::pair<std::int64_t, std::int64_t>;  // pop3_uid and row id
using RowsResult = Result<std::vector<RowIds>>;        // the rows of one mail

// The numbers and the inserts of one mail's rows, in the caller's transaction.
RowsResult insert_rows(Db& d, const std::vector<OutboxRow>& rows) {
    std::vector<RowIds> ids;
    for (const OutboxRow& row : rows) {
        std::int64_t uid = TRY(next_pop3_uid(d));
        TRY(d.execute("INSERT INTO outbox (message_id, employee_id, from_addr, to_addr, subject, file_path, sent_at, "
                      "pop3_uid) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                      row.message_id, row.employee_id, row.from_addr, row.to_addr, row.subject, row.file_path,
                      row.sent_at, uid));
        ids.emplace_back(uid, d.last_insert_rowid());
    }
    return ids;
}

// The outbox rows of the sessions that deliver at the same time go to the
// database together: the session that finds no write of its pool under way
// submits one job, which inserts every mail queued by then in one
// transaction, each mail's rows under a savepoint of their own, so that a
// mail the database refuses (a UNIQUE conflict, a trigger) fails only its
// own delivery. One commit, with its file syncs, then serves several mails;
// each session still has its rows committed before its mail goes upstream.
//
// Some errors undo the whole transaction instead of one statement (a
// trigger's RAISE(ROLLBACK), an I/O error, a full disk, no memory): SQLite
// is then back in autocommit mode. The mail whose insert did that fails,
// and the others, whose rows went with the transaction, are written again
// in a fresh one. A COMMIT that fails fails every mail of its transaction.
class OutboxRows {
public:
    using Done = std::move_only_function<void(RowsResult)>;

    static OutboxRows& instance() {
        static OutboxRows rows;
        return rows;
    }

    void add(const DbPool& pool, std::vector<OutboxRow> rows, Done done) {
        std::lock_guard lock(mutex_);
        queued_.push_back(Entry{pool, std::move(rows), std::move(done)});
        if (std::find(writing_.begin(), writing_.end(), pool) != writing_.end()) return;
        writing_.push_back(pool);
        submit(pool);
    }

private:
    struct Entry {
        DbPool pool;
        std::vector<OutboxRow> rows;
        Done done;
    };

    // Called with mutex_ held.
    void submit(const DbPool& pool) {
        pool.submit([this, pool](Db* db, const Error* failure) {
            std::vector<Entry> batch = take(pool);
            std::vector<RowsResult> results;
            results.reserve(batch.size());
            if (failure) {
                for (std::size_t i = 0; i < batch.size(); ++i) results.push_back(fail(*failure));
            } else {
                results = write(*db, batch);
            }
            for (std::size_t i = 0; i < batch.size(); ++i) batch[i].done(std::move(results[i]));
            std::lock_guard lock(mutex_);
            bool more = std::any_of(queued_.begin(), queued_.end(), [&](const Entry& e) { return e.pool == pool; });
            if (more)
                submit(pool);  // a job of its own, so that other jobs of the pool run in between
            else
                writing_.erase(std::find(writing_.begin(), writing_.end(), pool));
        });
    }

    std::vector<Entry> take(const DbPool& pool) {
        std::lock_guard lock(mutex_);
        std::vector<Entry> batch;
        auto mine = std::stable_partition(queued_.begin(), queued_.end(),
                                          [&](const Entry& e) { return !(e.pool == pool); });
        std::move(mine, queued_.end(), std::back_inserter(batch));
        queued_.erase(mine, queued_.end());
        return batch;
    }

    static bool in_transaction(Db& d) { return !sqlite3_get_autocommit(d.handle()); }

    static std::vector<RowsResult> write(Db& d, const std::vector<Entry>& batch) {
        std::vector<std::optional<RowsResult>> results(batch.size());
        // Each round either commits or ends with the mail that undid it
        // failed: at most one round per mail.
        while (true) {
            std::vector<std::size_t> open;
            for (std::size_t i = 0; i < batch.size(); ++i)
                if (!results[i]) open.push_back(i);
            if (open.empty()) break;
            if (Status begun = d.execute("BEGIN IMMEDIATE"); !begun) {
                for (std::size_t i : open) results[i] = fail(begun.error());
                break;
            }
            std::vector<std::pair<std::size_t, std::vector<RowIds>>> written;
            bool undone = false;
            for (std::size_t i : open) {
                Status saved = d.execute("SAVEPOINT outbox_mail");
                RowsResult r = saved ? insert_rows(d, batch[i].rows) : RowsResult(fail(saved.error()));
                if (!in_transaction(d)) {
                    // The transaction is gone, with the rows of `written`.
                    results[i] = fail(r ? Error("the outbox transaction was rolled back") : r.error());
                    undone = true;
                    break;
                }
                if (saved && !r) (void)d.execute("ROLLBACK TO outbox_mail");
                if (saved) (void)d.execute("RELEASE outbox_mail");
                if (r)
                    written.emplace_back(i, std::move(*r));
                else
                    results[i] = fail(r.error());
            }
            if (undone) continue;
            Status committed = d.execute("COMMIT");
            if (!committed && in_transaction(d)) (void)d.execute("ROLLBACK");
            for (auto& [i, ids] : written)
                results[i] = committed ? RowsResult(std::move(ids))
                                       : RowsResult(failf("the outbox rows could not be committed: {}", committed.error()));
        }
        std::vector<RowsResult> out;
        out.reserve(batch.size());
        for (auto& r : results) out.push_back(std::move(*r));
        return out;
    }

    std::mutex mutex_;
    std::vector<Entry> queued_;
    std::vector<DbPool> writing_;  // pools with a job of these rows submitted
};

// Awaits the insert of one mail's rows by the pool's next batch.
asio::awaitable<RowsResult> insert_outbox_rows(const DbPool& db, std::vector<OutboxRow> rows) {
    std::optional<RowsResult> out;
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [&](auto handler) {
            using Handler = std::decay_t<decltype(handler)>;
            auto held = std::make_shared<Handler>(std::move(handler));
            OutboxRows::instance().add(db, std::move(rows), [&out, held](RowsResult r) {
                out.emplace(std::move(r));
                auto ex = asio::get_associated_executor(*held);
                asio::post(ex, std::move(*held));
            });
        },
        asio::use_awaitable);
    co_return std::move(*out);
}

// ---- outbox copies -------------------------------------------------------------------


struct WrittenFile {
    std::string path;
    long long ms = 0;
    std::uint64_t r = 0;
    SystemTime now;
};

void remove_files(const std::vector<WrittenFile>& files) {
    for (const WrittenFile& f : files) ::unlink(f.path.c_str());
}

// One file per recipient, each with its own time reading; all or none.
Result<std::vector<WrittenFile>> write_outbox_files(std::size_t count, std::string_view content) {
    std::vector<WrittenFile> files;
    auto write_one = [&]() -> Status {
        SystemTime now = now_utc();
        long long ms = unix_millis(now);
        std::string folder = "./emails/outbox/" + month_text(now);
        TRY(create_dirs(folder));
        auto written = write_file_new_named(
            [&](std::uint64_t r) { return fmt::format("{}/sent_{}_{}.eml", folder, ms, r); }, content,
            FolderSync::Later);
        if (!written && is_exists_error(written.error())) return failf("no free outbox file name in {}", folder);
        if (!written) return fail(written.error());
        files.push_back(WrittenFile{std::move(written->path), ms, written->number, now});
        return {};
    };
    for (std::size_t i = 0; i < count; ++i) {
        if (Status st = write_one(); !st) {
            remove_files(files);
            return fail(st.error());
        }
    }
    std::vector<std::string> paths;
    for (const WrittenFile& f : files) paths.push_back(f.path);
    sync_dirs_of(paths);
    return files;
}

}  // namespace

asio::awaitable<Result<std::vector<OutboxCopy>>> store_outbox_copies(std::int64_t employee_id, const SmtpConfig& smtp,
                                                                     const std::vector<std::string>& recipients,
                                                                     const ReceivedMail& mail, const DbPool& db) {
    // On a blocking thread: the writes are flushed to disk.
    auto files = co_await run_blocking([&] { return write_outbox_files(recipients.size(), mail.text); });
    if (!files) co_return fail(files.error());

    std::vector<OutboxCopy> copies;
    std::vector<OutboxRow> rows;
    const std::string subject = utf8_make_valid(mail.subject);
    for (std::size_t i = 0; i < recipients.size(); ++i) {
        const WrittenFile& f = (*files)[i];
        OutboxCopy copy;
        copy.file_path = f.path;
        copy.message_id = fmt::format("<sent-{}-{}@corvane>", f.ms, f.r);
        copy.sent_at = db_timestamp_text(f.now);
        rows.push_back(OutboxRow{copy.message_id, employee_id, smtp.from_address, recipients[i],
                                 subject, copy.file_path, copy.sent_at});
        copies.push_back(std::move(copy));
    }
    auto inserted = co_await insert_outbox_rows(db, std::move(rows));
    if (!inserted) {
        // No row names them: they go with the rows.
        remove_files(*files);
        co_return fail(inserted.error());
    }
    for (std::size_t i = 0; i < copies.size(); ++i) {
        copies[i].pop3_uid = (*inserted)[i].first;
        copies[i].row_id = (*inserted)[i].second;
    }
    co_return copies;
}

}  // namespace corvane
