#include "relay/smtp_delivery.hpp"

#include <algorithm>
#include <chrono>
#include <functional>
#include <iterator>
#include <mutex>

#include <sqlite3.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/files.hpp"
#include "common/gmime.hpp"
#include "common/hidden_address.hpp"
#include "common/random.hpp"
#include "core/db_async.hpp"
#include "core/logging.hpp"
#include "core/pop3_uid.hpp"
#include "core/runtime.hpp"
#include "common/text.hpp"

namespace corvane {
namespace {

constexpr std::string_view kLogModule = "smtp_relay";
namespace asio = boost::asio;

// Data-mode lines are short in practice; this bounds a line only while an
// over-large mail is read to its end and dropped.
constexpr std::size_t kDropLineLimit = 1000;
constexpr int kNameAttempts = 32;

std::string join_crlf(const std::vector<std::string>& lines, std::size_t from = 0) {
    std::size_t size = 0;
    for (std::size_t i = from; i < lines.size(); ++i) size += lines[i].size() + 2;
    std::string out;
    out.reserve(size);
    for (std::size_t i = from; i < lines.size(); ++i) {
        if (i > from) out.append("\r\n");
        out.append(lines[i]);
    }
    return out;
}

// ---- GMime helpers ------------------------------------------------------------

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
using RowResult = Result<std::pair<std::int64_t, std::int64_t>>;  // pop3_uid and row id

// The number and the insert of one row, in the caller's transaction.
RowResult insert_row(Db& d, const OutboxRow& row) {
    std::int64_t uid = TRY(next_pop3_uid(d));
    TRY(d.execute("INSERT INTO outbox (message_id, employee_id, from_addr, to_addr, subject, file_path, sent_at, "
                  "pop3_uid) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                  row.message_id, row.employee_id, row.from_addr, row.to_addr, row.subject, row.file_path,
                  row.sent_at, uid));
    return std::pair{uid, d.last_insert_rowid()};
}

// The outbox rows of the sessions that deliver at the same time go to the
// database together: the session that finds no write of its pool under way
// submits one job, which inserts every row queued by then in one
// transaction, each under a savepoint of its own so that a refused row
// fails only its own delivery. One commit, with its file syncs, then
// serves several mails; each session still has its row committed before
// its mail goes upstream.
class OutboxRows {
public:
    using Done = std::move_only_function<void(RowResult)>;

    static OutboxRows& instance() {
        static OutboxRows rows;
        return rows;
    }

    void add(const DbPool& pool, OutboxRow row, Done done) {
        std::lock_guard lock(mutex_);
        queued_.push_back(Entry{pool, std::move(row), std::move(done)});
        if (std::find(writing_.begin(), writing_.end(), pool) != writing_.end()) return;
        writing_.push_back(pool);
        submit(pool);
    }

private:
    struct Entry {
        DbPool pool;
        OutboxRow row;
        Done done;
    };

    // Called with mutex_ held.
    void submit(const DbPool& pool) {
        pool.submit([this, pool](Db* db, const Error* failure) {
            std::vector<Entry> batch = take(pool);
            std::vector<RowResult> results;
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

    static std::vector<RowResult> write(Db& d, const std::vector<Entry>& batch) {
        std::vector<RowResult> results;
        if (Status begun = d.execute("BEGIN IMMEDIATE"); !begun) {
            for (std::size_t i = 0; i < batch.size(); ++i) results.push_back(fail(begun.error()));
            return results;
        }
        std::optional<Error> undone;  // a failure undid the whole transaction (a full disk)
        for (const Entry& e : batch) {
            if (undone) {
                results.push_back(fail(*undone));
                continue;
            }
            Status saved = d.execute("SAVEPOINT outbox_row");
            RowResult r = saved ? insert_row(d, e.row) : RowResult(fail(saved.error()));
            if (saved && !r) (void)d.execute("ROLLBACK TO outbox_row");
            if (saved) (void)d.execute("RELEASE outbox_row");
            if (!r && sqlite3_get_autocommit(d.handle())) undone = r.error();
            results.push_back(std::move(r));
        }
        Status committed = undone ? Status(fail(*undone)) : d.execute("COMMIT");
        if (!committed) {
            if (!sqlite3_get_autocommit(d.handle())) (void)d.execute("ROLLBACK");
            for (RowResult& r : results)
                if (r) r = fail(committed.error());
        }
        return results;
    }

    std::mutex mutex_;
    std::vector<Entry> queued_;
    std::vector<DbPool> writing_;  // pools with a job of these rows submitted
};

// Awaits the insert of `row` by the pool's next batch of outbox rows.
asio::awaitable<RowResult> insert_outbox_row(const DbPool& db, OutboxRow row) {
    std::optional<RowResult> out;
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [&](auto handler) {
            using Handler = std::decay_t<decltype(handler)>;
            auto held = std::make_shared<Handler>(std::move(handler));
            OutboxRows::instance().add(db, std::move(row), [&out, held](RowResult r) {
                out.emplace(std::move(r));
                auto ex = asio::get_associated_executor(*held);
                asio::post(ex, std::move(*held));
            });
        },
        asio::use_awaitable);
    co_return std::move(*out);
}

}  // namespace

// ---- reception -------------------------------------------------------------------

asio::awaitable<Result<MailText>> receive_mail_text(SmtpLineReader& reader) {
    MailText text;
    std::size_t received = 0;
    bool too_large = false;
    while (true) {
        std::size_t budget = too_large ? kDropLineLimit
                                       : (received < kSmtpMaxMessageSize ? kSmtpMaxMessageSize - received : 0);
        auto read = co_await reader.read_line(budget);
        if (!read) co_return fail(read.error());
        switch (read->kind) {
            case SmtpLineReader::Kind::Closed:
                // The client never finished the mail: nothing is delivered.
                text.end = MailText::End::Closed;
                text.lines.clear();
                co_return text;
            case SmtpLineReader::Kind::TimedOut:
                text.end = MailText::End::TimedOut;
                text.lines.clear();
                co_return text;
            case SmtpLineReader::Kind::TooLong:
                if (!too_large) {
                    too_large = true;
                    text.lines.clear();
                    text.lines.shrink_to_fit();
                }
                continue;
            case SmtpLineReader::Kind::Line:
                break;
        }
        std::string& line = read->text;
        if (line == ".") {
            text.end = too_large ? MailText::End::TooLarge : MailText::End::Complete;
            co_return text;
        }
        if (too_large) continue;
        received += read->wire_size;
        if (received > kSmtpMaxMessageSize) {
            too_large = true;
            text.lines.clear();
            text.lines.shrink_to_fit();
            continue;
        }
        if (!line.empty() && line[0] == '.') line.erase(0, 1);
        text.lines.push_back(std::move(line));
    }
}

MailHeaders scan_mail_headers(const std::vector<std::string>& lines) {
    MailHeaders out;
    std::size_t end = header_end(lines);
    for (std::size_t i = 0; i < end; ++i) {
        if (ascii_istarts_with(lines[i], "subject:")) {
            out.subject = std::string(trim_ascii_space(unfolded_value(lines, i, end, 8)));
        } else if (ascii_istarts_with(lines[i], "in-reply-to:")) {
            std::string unfolded = unfolded_value(lines, i, end, 12);
            std::string_view value = trim_ascii_space(unfolded);
            auto open = value.find('<');
            auto close = open == std::string_view::npos ? open : value.find('>', open);
            if (close != std::string_view::npos)
                out.in_reply_to = std::string(value.substr(open, close - open + 1));
            else if (!out.in_reply_to && !value.empty())
                out.in_reply_to = std::string(value);
        }
    }
    out.body = end == lines.size() ? join_crlf(lines) : join_crlf(lines, end + 1);
    return out;
}

// ---- recipients ------------------------------------------------------------------

bool is_hidden_placeholder(std::string_view recipient) { return ascii_iequals(recipient, HIDDEN_ADDRESS_PLACEHOLDER); }

Result<std::optional<ReplyOrigin>> fetch_reply_origin_row(Db& db, const std::string& message_id) {
    auto st = TRY(db.prepare("SELECT from_addr, file_path FROM inbox WHERE message_id = ?"));
    st.bind(1, message_id);
    if (!TRY(st.step())) return std::optional<ReplyOrigin>();
    ReplyOrigin row;
    row.from_addr = TRY(st.get_text("from_addr"));
    row.file_path = TRY(st.get_text("file_path"));
    return std::optional<ReplyOrigin>(std::move(row));
}

asio::awaitable<Result<ResolvedRecipients>> resolve_hidden_recipients(std::vector<std::string> recipients,
                                                                       const std::optional<std::string>& in_reply_to,
                                                                       const DbPool& db) {
    ResolvedRecipients out;
    if (std::none_of(recipients.begin(), recipients.end(), [](const std::string& r) { return is_hidden_placeholder(r); })) {
        out.recipients = std::move(recipients);
        co_return out;
    }
    if (in_reply_to) {
        std::string id = *in_reply_to;
        auto row = co_await db_call(db, [&id](Db& d) { return fetch_reply_origin_row(d, id); });
        if (!row) co_return fail(row.error());
        if (*row) {
            // The answer goes to the sender of the answered mail alone.
            out.recipients.push_back((*row)->from_addr);
            co_return out;
        }
    }
    out.unresolved_placeholder = true;
    co_return out;
}

// ---- outbox copy -------------------------------------------------------------------

asio::awaitable<Result<OutboxCopy>> store_outbox_copy(const SmtpSession& session, const SmtpConfig& smtp,
                                                      const std::string& recipient, const ReceivedMail& mail,
                                                      const DbPool& db) {
    SystemTime now = now_utc();
    long long ms = unix_millis(now);
    std::string folder = "./emails/outbox/" + month_text(now);
    std::string content = join_crlf(mail.lines);

    // Folder and file on a blocking thread: the write is flushed to disk.
    auto written = co_await run_blocking([&]() -> Result<std::pair<std::string, std::uint64_t>> {
        TRY(create_dirs(folder));
        for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
            std::uint64_t r = thread_random(1000, 9998);
            std::string path = fmt::format("{}/sent_{}_{}.eml", folder, ms, r);
            Status st = write_file_new(path, content);
            if (st) return std::pair{path, r};
            if (!is_exists_error(st.error())) return failf("cannot write {}: {}", path, st.error());
        }
        return failf("no free outbox file name in {}", folder);
    });
    if (!written) co_return fail(written.error());

    OutboxCopy copy;
    copy.file_path = written->first;
    copy.message_id = fmt::format("<sent-{}-{}@corvane>", ms, written->second);
    copy.sent_at = db_timestamp_text(now);
    OutboxRow row{copy.message_id, session.employee_id.value_or(0), smtp.from_address, recipient,
                  utf8_make_valid(mail.subject), copy.file_path, copy.sent_at};
    auto inserted = co_await insert_outbox_row(db, std::move(row));
    if (!inserted) co_return fail(inserted.error());
    copy.pop3_uid = inserted->first;
    copy.row_id = inserted->second;
    co_return copy;
}

// ---- upstream ---------------------------------------------------------------------------

struct UpstreamSend::State {
    using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, Result<SmtpOutcome>)>;
    explicit State(const asio::any_io_executor& ex) : done(ex, 1) {}
    Channel done;  // the job's one result
};

UpstreamSend UpstreamSend::start(const asio::any_io_executor& ex, const SmtpConfig& smtp, std::string recipient,
                                 std::shared_ptr<const ReceivedMail> mail, UpstreamTransport transport) {
    UpstreamSend send;
    send.state_ = std::make_shared<State>(ex);
    SmtpServer server;
    server.host = smtp.host;
    server.port = smtp.port;
    server.username = smtp.username;
    server.password = smtp.password;
    server.timeout = std::chrono::seconds(60);

    // The job owns what it uses: the session may end (a failed store)
    // while it still waits on the upstream server.
    blocking_jobs_in_flight().fetch_add(1);
    upstream_send_pool().post([state = send.state_, server = std::move(server), smtp, mail = std::move(mail),
                               recipient = std::move(recipient), transport = std::move(transport),
                               released = send.release_.get_future()]() mutable {
        auto stored = [&released] {
            try {
                return released.get();
            } catch (const std::future_error&) {
                return false;  // dropped unreleased
            }
        };
        Result<SmtpOutcome> sent = [&]() -> Result<SmtpOutcome> {
            auto message = build_upstream_message(smtp, recipient, *mail, now_utc());
            if (!message) return fail(message.error());
            if (transport) {
                if (!stored()) return SmtpOutcome(std::unexpected(SmtpFailure{false, 0, "the message was withheld"}));
                return transport(server, message->envelope_from, message->envelope_to, message->text);
            }
            return smtp_send_mail(server, message->envelope_from, message->envelope_to, message->text, stored);
        }();
        completion_gate().run_unless_abandoned(state->done.get_executor(), [&] {
            state->done.try_send(boost::system::error_code{}, std::move(sent));
        });
        state.reset();
        blocking_jobs_in_flight().fetch_sub(1);
    });
    return send;
}

void UpstreamSend::release(bool stored) { release_.set_value(stored); }

asio::awaitable<Result<UpstreamResult>> UpstreamSend::finish(const SmtpSession& session) {
    auto [ec, sent] = co_await state_->done.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return failf("the upstream send was lost: {}", ec.message());
    if (!sent) co_return fail(sent.error());
    if (*sent) co_return UpstreamResult::Sent;
    LOG_ERROR(fmt::format("SMTP relay send failed: {}", sent->error().message), log::display("peer", session.peer));
    co_return sent->error().permanent ? UpstreamResult::Permanent : UpstreamResult::Transient;
}

std::string delivery_reply(std::size_t failed, std::size_t total, bool permanent_only) {
    if (failed == 0) return "250 Message accepted for delivery";
    if (permanent_only) return fmt::format("554 5.0.0 Upstream delivery refused for {} of {} recipients", failed, total);
    return fmt::format("451 4.4.0 Upstream delivery failed for {} of {} recipients", failed, total);
}

asio::awaitable<Status> deliver_mail(SmtpSession& session, const SmtpConfig& smtp, const DbPool& db,
                                     std::vector<std::string> lines, SmtpStream& writer,
                                     const UpstreamTransport& transport) {
    // A stop lets the delivery finish and answer.
    const StopHold stop_waits;
    // Shared with the upstream jobs, which may outlive a failed delivery.
    auto shared = std::make_shared<ReceivedMail>();
    ReceivedMail& mail = *shared;
    mail.lines = std::move(lines);
    MailHeaders headers = scan_mail_headers(mail.lines);
    mail.subject = std::move(headers.subject);
    mail.in_reply_to = std::move(headers.in_reply_to);
    mail.body = std::move(headers.body);
    auto ex = co_await asio::this_coro::executor;

    auto end_transaction = [&] {
        session.in_data = false;
        session.recipients.clear();
    };

    auto resolved = co_await resolve_hidden_recipients(session.recipients, mail.in_reply_to, db);
    if (!resolved) co_return fail(resolved.error());
    std::string reply;
    if (resolved->unresolved_placeholder) {
        reply = "550 5.1.1 Hidden recipient cannot be resolved: the reply must answer a stored message";
    } else if (resolved->recipients.empty()) {
        reply = "554 5.5.1 No valid recipients";
    } else {
        std::size_t failed = 0;
        bool permanent_only = true;
        for (const std::string& recipient : resolved->recipients) {
            // A recipient that cannot be an address is refused on its own.
            if (Status usable = check_upstream_addresses(smtp, recipient); !usable) {
                LOG_WARN(fmt::format("SMTP relay recipient refused: {}", usable.error()),
                         log::display("peer", session.peer));
                ++failed;
                continue;
            }
            auto upstream = UpstreamSend::start(ex, smtp, recipient, shared, transport);
            auto stored = co_await store_outbox_copy(session, smtp, recipient, mail, db);
            upstream.release(stored.has_value());
            if (!stored) co_return fail(stored.error());
            auto sent = co_await upstream.finish(session);
            if (!sent) co_return fail(sent.error());
            if (*sent == UpstreamResult::Sent) continue;
            ++failed;
            if (*sent == UpstreamResult::Transient) permanent_only = false;
        }
        reply = delivery_reply(failed, resolved->recipients.size(), permanent_only);
    }
    auto written = co_await write_smtp_reply(writer, reply);
    end_transaction();
    co_return written;
}

}  // namespace corvane
