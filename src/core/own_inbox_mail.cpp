/*
 * Stores a mail the gateway writes itself as an inbox mail: first a new file under the current
 * month's folder, off the event loop, then its inbox row in one database transaction. One clock
 * reading names the folder, the file and the row's received_at time. The file stays only if the
 * row commits.
 */
#include "core/own_inbox_mail.hpp"

#include <utility>

#include <fmt/format.h>

#include "common/files.hpp"
#include "common/time_text.hpp"
#include "core/db_async.hpp"
#include "core/pop3_uid.hpp"
#include "core/runtime.hpp"

namespace corvane {

boost::asio::awaitable<Result<StoredInboxMail>> store_own_inbox_mail(const DbPool& db, OwnInboxMail mail) {
    const SystemTime now = now_utc();
    const std::string folder = "./emails/inbox/" + month_text(now);
    const long long ms = unix_millis(now);
    // The lambdas capture locals by reference; the coroutine frame keeps them alive across the
    // co_await.
    auto written = co_await run_blocking([&]() -> Result<NamedFile> {
        TRY(create_dirs(folder));
        return write_file_new_named([&](std::uint64_t r) { return fmt::format("{}/{}_{}.eml", folder, ms, r); },
                                    mail.bytes);
    });
    if (!written) co_return fail(written.error());
    // Removed again unless its row commits.
    UnclaimedFiles file;
    file.add(written->path);

    StoredInboxMail stored;
    stored.file_path = written->path;
    const std::string received_at = db_timestamp_text(now);
    auto row = co_await db_call(db, [&](Db& d) -> Status {
        // The pop3_uid is read and inserted inside the same transaction, as next_pop3_uid requires
        // of its callers.
        auto transaction = TRY(Transaction::begin(d, Transaction::Lock::Immediate));
        stored.pop3_uid = TRY(next_pop3_uid(d));
        TRY(d.execute("INSERT INTO inbox (message_id, employee_id, from_addr, to_addr, subject, file_path, "
                      "received_at, is_read, pop3_uid) VALUES (?, ?, ?, ?, ?, ?, ?, 0, ?)",
                      mail.message_id, mail.employee_id, mail.from_addr, mail.to_addr, mail.subject, stored.file_path,
                      received_at, stored.pop3_uid));
        stored.row_id = d.last_insert_rowid();
        return transaction.commit();
    });
    // Returning here destroys `file` without keep(), so the written mail file is removed again.
    if (!row) co_return fail(row.error());
    file.keep();
    co_return stored;
}

}  // namespace corvane
