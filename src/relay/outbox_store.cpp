#include "relay/outbox_store.hpp"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/post.hpp>

#include "common/files.hpp"
#include "common/random.hpp"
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

// ---- outbox files --------------------------------------------------------------------

// Names drawn for one file before "no free outbox file name" (each a random
// number in the folder of the month and millisecond).
constexpr int kOutboxNameAttempts = 32;

struct WrittenFile {
    std::string path;
    long long ms = 0;
    std::uint64_t r = 0;
    SystemTime now;
};

// The files of one mail as they are written: each created under its own
// name (never replacing a file), open until its bytes are flushed, and
// removed again unless their rows are committed.
class NewFiles {
public:
    NewFiles() = default;
    NewFiles(const NewFiles&) = delete;
    NewFiles& operator=(const NewFiles&) = delete;
    ~NewFiles() { close_all(); }

    // A new file in `folder` with `content`, not yet flushed.
    Status add(const std::string& folder, SystemTime now, std::string_view content) {
        const long long ms = unix_millis(now);
        for (int attempt = 0; attempt < kOutboxNameAttempts; ++attempt) {
            const std::uint64_t r = thread_random(1000, 9998);
            std::string path = fmt::format("{}/sent_{}_{}.eml", folder, ms, r);
            int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            if (fd < 0 && errno == EEXIST) continue;
            if (fd < 0) return failf("cannot write {}: {}", path, last_os_error());
            unclaimed_.add(path);
            fds_.push_back(fd);
            if (Status st = write_all(fd, content); !st) return failf("cannot write {}: {}", path, st.error());
            files_.push_back(WrittenFile{std::move(path), ms, r, now});
            return {};
        }
        return failf("no free outbox file name in {}", folder);
    }

    // Flushes every file's bytes; the caller flushes their names.
    Status flush() {
        for (std::size_t i = 0; i < fds_.size(); ++i)
            if (::fsync(fds_[i]) != 0) return failf("cannot write {}: {}", files_[i].path, last_os_error());
        close_all();
        return {};
    }

    const std::vector<std::string>& paths() const { return unclaimed_.paths(); }
    // The files, whose rows are to be written, and their removal unless those commit.
    std::pair<std::vector<WrittenFile>, UnclaimedFiles> take() {
        return {std::move(files_), std::move(unclaimed_)};
    }

private:
    void close_all() {
        for (int fd : fds_) ::close(fd);
        fds_.clear();
    }

    std::vector<WrittenFile> files_;
    UnclaimedFiles unclaimed_;
    std::vector<int> fds_;
};

// The flush of the new files' folder entries, run on another thread of the
// blocking pool while the caller flushes the files' bytes: the two flushes
// wait on the disk at the same time. The caller then does it itself if no
// thread has taken it up yet, so it never waits on a free pool thread.
class FolderFlush {
public:
    explicit FolderFlush(std::vector<std::string> paths) : state_(std::make_shared<State>()) {
        state_->paths = std::move(paths);
        asio::post(blocking_pool(), [state = state_] { state->run(); });
    }
    FolderFlush(const FolderFlush&) = delete;
    FolderFlush& operator=(const FolderFlush&) = delete;
    // Returns once the folders are flushed.
    void wait() {
        if (state_->run()) return;
        std::unique_lock lock(state_->mutex);
        state_->ended.wait(lock, [this] { return state_->done; });
    }

private:
    struct State {
        std::vector<std::string> paths;
        std::atomic<bool> taken{false};
        std::mutex mutex;
        std::condition_variable ended;
        bool done = false;

        // False when another thread has taken it.
        bool run() {
            if (taken.exchange(true)) return false;
            sync_dirs_of(paths);
            {
                std::lock_guard lock(mutex);
                done = true;
            }
            ended.notify_all();
            return true;
        }
    };
    std::shared_ptr<State> state_;
};

// A mail's outbox files, on disk, and their removal unless their rows commit.
struct OutboxFiles {
    std::vector<WrittenFile> files;
    UnclaimedFiles unclaimed;
};

// One file per recipient, each with its own time reading; all or none. When
// it returns, every file's bytes and name are on disk.
Result<OutboxFiles> write_outbox_files(std::size_t count, std::string_view content) {
    NewFiles files;
    for (std::size_t i = 0; i < count; ++i) {
        SystemTime now = now_utc();
        std::string folder = "./emails/outbox/" + month_text(now);
        TRY(create_dirs(folder));
        TRY(files.add(folder, now, content));
    }
    FolderFlush names(files.paths());
    Status bytes = files.flush();
    names.wait();
    if (!bytes) return fail(bytes.error());
    auto [written, unclaimed] = files.take();
    return OutboxFiles{std::move(written), std::move(unclaimed)};
}

// The copies of the written files and the rows that will name them.
struct Planned {
    std::vector<OutboxCopy> copies;
    std::vector<OutboxRow> rows;
};

Planned plan_copies(const std::vector<WrittenFile>& files, std::int64_t employee_id, const SmtpConfig& smtp,
                    const std::vector<std::string>& recipients, const std::string& subject) {
    Planned out;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const WrittenFile& f = files[i];
        OutboxCopy copy;
        copy.file_path = f.path;
        copy.message_id = fmt::format("<sent-{}-{}@corvane>", f.ms, f.r);
        copy.sent_at = db_timestamp_text(f.now);
        out.rows.push_back(OutboxRow{copy.message_id, employee_id, smtp.from_address, recipients[i], subject,
                                     copy.file_path, copy.sent_at});
        out.copies.push_back(std::move(copy));
    }
    return out;
}

}  // namespace

asio::awaitable<Result<std::vector<OutboxCopy>>> store_outbox_copies(std::int64_t employee_id, const SmtpConfig& smtp,
                                                                     const std::vector<std::string>& recipients,
                                                                     const ReceivedMail& mail, const DbPool& db,
                                                                     StoreOutcome told) {
    using Stored = Result<std::vector<OutboxCopy>>;
    const std::string subject = utf8_make_valid(mail.subject);
    // One job from the files to the rows: a blocking thread writes and
    // flushes the files, then queues the rows' insert itself; the thread
    // that learns the outcome tells it and hands the copies back. The
    // coroutine waits meanwhile, so the references stay good.
    auto launch = [&, told = std::move(told)](auto run) mutable {
        auto job = [&, told = std::move(told), run = std::move(run)]() mutable {
            auto files = write_outbox_files(recipients.size(), mail.text);
            if (!files) {
                if (told) told(false);
                run(Stored(fail(files.error())));
            } else {
                auto planned =
                    std::make_shared<Planned>(plan_copies(files->files, employee_id, smtp, recipients, subject));
                auto ids = std::make_shared<std::vector<RowIds>>();
                db.submit_batched(
                    [planned, ids](Db& d) -> Status {
                        *ids = TRY(insert_rows(d, planned->rows));
                        return {};
                    },
                    [planned, ids, unclaimed = std::move(files->unclaimed), told = std::move(told),
                     run = std::move(run)](Status outcome) mutable {
                        // No row names them: they go with the rows.
                        if (outcome)
                            unclaimed.keep();
                        else
                            unclaimed.discard();
                        if (told) told(outcome.has_value());
                        if (!outcome) return run(Stored(fail(outcome.error())));
                        for (std::size_t i = 0; i < planned->copies.size(); ++i) {
                            planned->copies[i].pop3_uid = (*ids)[i].first;
                            planned->copies[i].row_id = (*ids)[i].second;
                        }
                        run(Stored(std::move(planned->copies)));
                    });
            }
        };
        blocking_launch(blocking_pool())(std::move(job));
    };
    co_return co_await run_elsewhere<Stored>(std::move(launch), [](Stored stored) { return stored; });
}

}  // namespace corvane
