#include "relay/outbox_store.hpp"

#include <utility>

#include <unistd.h>

#include "common/files.hpp"
#include "common/text.hpp"
#include "common/time_text.hpp"
#include "core/db_async.hpp"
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

// Awaits the insert of one mail's rows: the sessions that deliver at the
// same time share one transaction and its commit, each mail's rows under a
// savepoint of their own (DbPool::submit_batched).
asio::awaitable<RowsResult> insert_outbox_rows(const DbPool& db, std::vector<OutboxRow> rows) {
    auto job = [rows = std::move(rows)](Db& d) { return insert_rows(d, rows); };
    return db_batched_call(db, std::move(job));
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
