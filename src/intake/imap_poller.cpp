#include "intake/imap_poller.hpp"

#include <algorithm>
#include <chrono>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include <glib.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "common/files.hpp"
#include "core/logging.hpp"
#include "intake/mail_store.hpp"
#include "net/imap_client.hpp"
#include "core/runtime.hpp"
#include "common/text.hpp"

namespace corvane {
namespace {

using namespace boost::asio::experimental::awaitable_operators;

constexpr std::string_view kLogModule = "imap_poller";

// A server that stops answering must not hold the intake for ever.
constexpr auto kConnectTimeout = std::chrono::seconds(30);
constexpr auto kIoTimeout = std::chrono::seconds(120);
// Longer periods than this are taken as this (the timer arithmetic must not overflow).
constexpr std::uint64_t kMaxPollSeconds = 10ull * 365 * 24 * 3600;
// How long a stop lets a cycle run on to its next safe point and clean-up.
constexpr auto kIntakeStopLimit = std::chrono::seconds(10);

ImapAccount account_of(const ImapConfig& imap) { return {imap.host, imap.port, imap.username, imap.password}; }

bool has_seen_flag(const imap::Response& r) {
    const imap::Value* flags = r.fetch_item("FLAGS");
    if (!flags || !flags->is_list()) return false;
    return std::any_of(flags->items.begin(), flags->items.end(), [](const imap::Value& f) { return f.is_atom("\\Seen"); });
}

// A logged-in connection with INBOX selected.
Result<std::pair<imap::Client, imap::SelectInfo>> open_inbox(const ImapAccount& account) {
    TlsClientOptions options;
    options.connect_timeout = kConnectTimeout;
    options.io_timeout = kIoTimeout;
    auto client = TRY(imap::Client::connect(account.host, account.port, options));
    TRY(client.login(account.username, account.password));
    auto info = TRY(client.select("INBOX"));
    return std::pair{std::move(client), info};
}

Result<std::uint32_t> state_number(const boost::json::object& obj, std::string_view key) {
    auto it = obj.find(key);
    if (it == obj.end()) return failf("missing field `{}`", key);
    const auto& v = it->value();
    if (v.is_uint64() && v.get_uint64() <= 0xFFFFFFFFull) return static_cast<std::uint32_t>(v.get_uint64());
    if (v.is_int64() && v.get_int64() >= 0 && v.get_int64() <= 0xFFFFFFFFll) return static_cast<std::uint32_t>(v.get_int64());
    return failf("invalid value for `{}`: expected a number from 0 to 4294967295", key);
}

}  // namespace

// ---- state file ------------------------------------------------------------

std::string sync_state_json(const ImapSyncState& state) {
    return fmt::format("{{\n  \"uidvalidity\": {},\n  \"last_seen_uid\": {}\n}}", state.uidvalidity,
                       state.last_seen_uid);
}

Result<ImapSyncState> parse_sync_state(std::string_view text) {
    boost::system::error_code ec;
    boost::json::value doc = boost::json::parse(text, ec);
    if (ec) return failf("invalid IMAP state file: {}", ec.message());
    if (!doc.is_object()) return fail("invalid IMAP state file: expected an object");
    const auto& obj = doc.get_object();
    auto uidvalidity = state_number(obj, "uidvalidity");
    if (!uidvalidity) return failf("invalid IMAP state file: {}", uidvalidity.error());
    auto last = state_number(obj, "last_seen_uid");
    if (!last) return failf("invalid IMAP state file: {}", last.error());
    return ImapSyncState{*uidvalidity, *last};
}

Result<ImapSyncState> load_sync_state() {
    auto text = read_file(kImapStatePath);
    if (!text || !g_utf8_validate(text->data(), static_cast<gssize>(text->size()), nullptr)) return ImapSyncState{};
    return parse_sync_state(*text);
}

Status save_sync_state(const ImapSyncState& state, Flush flush) {
    return write_file_atomic(kImapStatePath, sync_state_json(state), 0644, flush);
}

// ---- batches -----------------------------------------------------------------

UidBatch uid_batch_from(std::uint32_t start, std::uint32_t highest) {
    std::uint64_t end = std::min<std::uint64_t>(std::uint64_t{start} + kUidBatchSize - 1, highest);
    return {start, static_cast<std::uint32_t>(end)};
}

std::vector<UidBatch> uid_batches(std::uint32_t last_seen, std::uint32_t highest) {
    std::vector<UidBatch> out;
    if (highest == 0 || last_seen >= highest) return out;
    std::uint32_t start = last_seen + 1;
    while (true) {
        out.push_back(uid_batch_from(start, highest));
        if (out.back().end == highest) return out;
        start = out.back().end + 1;
    }
}

// ---- IMAP jobs -----------------------------------------------------------------

Result<imap::Client*> InboxConnection::open() {
    if (client_) return &*client_;
    auto [client, info] = TRY(open_inbox(account_));
    // UIDs name the same mails only under the same UIDVALIDITY.
    if (info.uidvalidity != uidvalidity_)
        return failf("SELECT failed: the UIDVALIDITY of INBOX changed from {} to {}", uidvalidity_, info.uidvalidity);
    client_.emplace(std::move(client));
    return &*client_;
}

Status InboxConnection::logout() {
    if (!client_) return {};
    Status done = client_->logout();
    client_.reset();
    return done;
}

Result<std::pair<std::uint32_t, std::uint32_t>> query_mailbox_status(ImapAccount account) {
    auto [client, info] = TRY(open_inbox(account));
    auto uids = TRY(client.uid_search("ALL"));
    TRY(client.logout());
    std::uint32_t highest = uids.empty() ? 0 : *std::max_element(uids.begin(), uids.end());
    return std::pair{info.uidvalidity, highest};
}

Result<std::vector<EnvelopeEntry>> fetch_envelopes(InboxConnection& conn, std::uint32_t start, std::uint32_t end) {
    auto responses = TRY(conn.run([&](imap::Client& client) {
        return client.uid_fetch(fmt::format("{}:{}", start, end), "(UID ENVELOPE FLAGS)");
    }));
    std::vector<EnvelopeEntry> entries;
    entries.reserve(responses.size());
    for (const auto& r : responses) {
        EnvelopeEntry e;
        if (const imap::Value* uid = r.fetch_item("UID")) e.uid = uid->as_u32();
        const imap::Value* env = r.fetch_item("ENVELOPE");
        if (env && env->is_list() && env->items.size() >= 10 && env->items[9].is_string() &&
            !message_id_missing(env->items[9].text))
            e.message_id = utf8_make_valid(env->items[9].text);
        e.seen = has_seen_flag(r);
        entries.push_back(std::move(e));
    }
    return entries;
}

Result<FetchedMail> fetch_full_mail(InboxConnection& conn, std::uint32_t uid, bool* sent) {
    auto responses = TRY(conn.run([&](imap::Client& client) {
        if (sent) *sent = true;
        return client.uid_fetch(fmt::format("{}", uid), "(RFC822 FLAGS)");
    }));
    FetchedMail mail;
    // The last response that carries the message counts; an unsolicited flag
    // update arriving after it must not blank the message.
    const imap::Response* chosen = nullptr;
    for (const auto& r : responses)
        if (r.fetch_item("RFC822") || r.fetch_item("BODY[]")) chosen = &r;
    if (!chosen && !responses.empty()) chosen = &responses.back();
    if (chosen) {
        const imap::Value* body = chosen->fetch_item("RFC822");
        if (!body) body = chosen->fetch_item("BODY[]");
        if (body && body->is_string()) mail.raw = body->text;
        mail.seen = has_seen_flag(*chosen);
    }
    return mail;
}

Status store_seen_flag(InboxConnection& conn, std::uint32_t uid) {
    return conn.run([&](imap::Client& client) { return client.uid_store(fmt::format("{}", uid), "+FLAGS (\\Seen)"); });
}

Status clear_seen_flag(InboxConnection& conn, std::uint32_t uid) {
    return conn.run([&](imap::Client& client) { return client.uid_store(fmt::format("{}", uid), "-FLAGS (\\Seen)"); });
}

// ---- the cycle -----------------------------------------------------------------

namespace {

// \Seen upstream for a stored mail; a refused flag store is ignored (the
// mail is stored all the same).
void mark_as_seen(InboxConnection& conn, std::uint32_t uid) { (void)store_seen_flag(conn, uid); }

// How far an entry got before its rows: passed over, failed, taken whole
// (fetched and parsed), or prepared (its files written and flushed).
struct StoredBefore {};  // its Message-ID is stored already: not fetched
struct CheckFailed {
    Error error;  // the duplicate check's database error
};
struct FetchFailed {
    Error error;
    bool sent = false;  // the fetch (which sets \Seen upstream) went out
};
struct GoneUpstream {};  // the fetch returned no message text: the UID is gone
struct Unparsable {
    Error error;
};
struct WholeMail {
    std::string raw;
    GPtr<GMimeMessage> message;
    bool fetch_seen = false;  // the full fetch's FLAGS hold \Seen: no flag to store
};
struct FilesFailed {
    Error error;  // fetched and parsed; its files could not be written
};
struct Prepared {
    PreparedMail mail;
    bool fetch_seen = false;
};
using MailStage =
    std::variant<StoredBefore, CheckFailed, FetchFailed, GoneUpstream, Unparsable, WholeMail, FilesFailed, Prepared>;

// Whether the mail's fetch, which sets \Seen upstream, went out.
bool fetch_went_out(const MailStage& mail) {
    if (std::holds_alternative<StoredBefore>(mail) || std::holds_alternative<CheckFailed>(mail)) return false;
    const auto* failed = std::get_if<FetchFailed>(&mail);
    return !failed || failed->sent;
}

// The duplicate check of an entry's envelope Message-ID: its answer, and
// the job that gives it, run on the database connection on its own
// (submit) or first thing in another job (run, which also answers when that
// job got no connection).
class StoredCheck {
public:
    using Found = Result<std::optional<std::int64_t>>;
    explicit StoredCheck(const EnvelopeEntry& entry) : id_(entry.message_id) {
        if (!id_) promise_->set_value(std::optional<std::int64_t>{});
    }
    void submit(const DbPool& db) {
        if (id_) db.submit([*this](Db* conn, const Error* failure) mutable { answer(conn, failure); });
    }
    void run(Db* conn, const Error* failure) {
        if (id_) answer(conn, failure);
    }
    // Waits for the answer.
    Found get() const { return answer_.get(); }

private:
    void answer(Db* conn, const Error* failure) {
        promise_->set_value(failure ? Found(fail(*failure)) : conn->query_i64(kFindStoredMailSql, *id_));
    }
    std::optional<std::string> id_;
    std::shared_ptr<std::promise<Found>> promise_ = std::make_shared<std::promise<Found>>();
    std::shared_future<Found> answer_ = promise_->get_future().share();
};

// The state file's move past the mails dealt with so far, written once: by
// a blocking job beside the next commit, or else by that commit before its
// COMMIT, so that a crash never leaves more than the one mail committed last
// behind the file.
class ProgressWrite {
public:
    explicit ProgressWrite(std::optional<ImapSyncState> state) : state_(state) {}
    Status ensure() {
        std::lock_guard lock(mutex_);
        if (state_) written_ = save_sync_state(*std::exchange(state_, std::nullopt), Flush::Later);
        return written_;
    }

private:
    std::mutex mutex_;
    std::optional<ImapSyncState> state_;  // still to write
    Status written_;
};

// What the mails dealt with still need: the state file moved past them, and
// \Seen upstream for those whose fetch did not show it. Done by the next jobs.
struct Pending {
    std::optional<ImapSyncState> progress;
    std::vector<std::uint32_t> to_mark;
};

// On the connection: the entry checked (its envelope's Message-ID), fetched
// and parsed.
MailStage take_mail(InboxConnection& conn, const EnvelopeEntry& entry, const StoredCheck& check) {
    auto found = check.get();
    if (!found) return CheckFailed{found.error()};
    if (found->has_value()) return StoredBefore{};
    bool sent = false;
    Result<FetchedMail> fetched = fetch_full_mail(conn, *entry.uid, &sent);
    if (!fetched) return FetchFailed{fetched.error(), sent};
    if (fetched->raw.empty()) return GoneUpstream{};
    auto parsed = parse_mail(fetched->raw);
    if (!parsed) return Unparsable{parsed.error()};
    return WholeMail{std::move(fetched->raw), std::move(*parsed), fetched->seen};
}

// The files of a whole mail written and flushed; other stages stay as they are.
void write_files(MailStage& stage, const EnvelopeEntry& entry) {
    auto* whole = std::get_if<WholeMail>(&stage);
    if (!whole) return;
    // Whether the mail was read is what the envelope showed before this
    // intake fetched it: the full fetch sets \Seen itself.
    auto prepared = prepare_mail(whole->message.get(), whole->raw, entry.seen);
    bool fetch_seen = whole->fetch_seen;
    if (prepared)
        stage = Prepared{std::move(*prepared), fetch_seen};
    else
        stage = FilesFailed{prepared.error()};
}

// A batch that stops saves the progress made so far, flushed; the cycle
// then ends with the error that stopped it.
boost::asio::awaitable<void> save_at_stop(const ImapSyncState& state) {
    Status saved = co_await run_blocking([state] { return save_sync_state(state); });
    if (!saved) LOG_ERROR(fmt::format("Failed to save the IMAP state: {}", saved.error()));
}

// The walk through the mails of one batch on its connection, as a pipeline:
// while the rows of one mail commit, the next mail's files are written and
// flushed and the mail after it is checked, fetched and parsed. Rows still
// commit one mail after another in ascending UID order, each decision
// (duplicate check and assignment) in the job of its own commit, after the
// commit before it.
class BatchWalk {
public:
    BatchWalk(ImapPoller& poller, InboxConnection& conn, ImapSyncState& state,
              const std::vector<EnvelopeEntry>& entries)
        : poller_(poller), conn_(conn), state_(state), entries_(entries) {}

    // A stop ends the walk between two mails, after the commit of the one
    // whose rows were committing, and puts back what was taken ahead as a
    // failure does; the batch's end then saves the state as usual.
    boost::asio::awaitable<Status> run() {
        Status done;
        for (std::size_t i = 0; i < entries_.size() && done && !stop_requested(); ++i) done = co_await step(i);
        // What the last mails left: their \Seen and the state file (the
        // batch's end or stop writes it again, flushed).
        ProgressWrite progress(std::exchange(pending_.progress, std::nullopt));
        auto to_mark = std::exchange(pending_.to_mark, {});
        Status written = co_await run_blocking([this, &progress, &to_mark] {
            for (std::uint32_t uid : to_mark) mark_as_seen(conn_, uid);
            return progress.ensure();
        });
        if (done && !written) done = fail(written.error());
        if (!done || stop_requested()) co_await abandon();
        if (!done) co_await save_at_stop(state_);
        co_return done;
    }

private:
    // An entry after the current one, taken or prepared beside the commits before it.
    struct Ahead {
        EnvelopeEntry entry;
        MailStage stage;
    };

    // Entry i, in its turn: made ready here unless that happened beside the commits before it.
    boost::asio::awaitable<Status> step(std::size_t i) {
        const EnvelopeEntry& entry = entries_[i];
        if (ahead_.empty()) {
            StoredCheck check(entry);
            check.submit(poller_.db);
            ProgressWrite progress(std::exchange(pending_.progress, std::nullopt));
            auto to_mark = std::exchange(pending_.to_mark, {});
            struct Alone {
                Status progress;
                std::optional<MailStage> stage;  // nothing when the state file could not be written
            };
            Alone alone = co_await run_blocking([this, &progress, &to_mark, &entry, &check] {
                Alone out{progress.ensure(), std::nullopt};
                for (std::uint32_t uid : to_mark) mark_as_seen(conn_, uid);
                if (!out.progress) return out;
                out.stage = take_mail(conn_, entry, check);
                write_files(*out.stage, entry);
                return out;
            });
            if (!alone.progress) co_return alone.progress;
            ahead_.push_back({entry, std::move(*alone.stage)});
        } else if (std::holds_alternative<WholeMail>(ahead_.front().stage)) {
            // Taken ahead; no commit ran beside it to write its files.
            Ahead& front = ahead_.front();
            co_await run_blocking([&front] {
                write_files(front.stage, front.entry);
                return true;
            });
        }
        MailStage mail = std::move(ahead_.front().stage);
        ahead_.pop_front();
        std::uint32_t uid = *entry.uid;
        if (std::holds_alternative<StoredBefore>(mail)) {
            // A mail stored before is only marked seen.
            log_stored_before(uid, *entry.message_id);
            passed(uid, !entry.seen);
            co_return Status{};
        }
        if (const auto* failed = std::get_if<CheckFailed>(&mail)) co_return fail(failed->error);
        if (const auto* failed = std::get_if<FetchFailed>(&mail)) {
            if (failed->sent) put_back_unseen(entry);
            LOG_ERROR(fmt::format("Failed to fetch full mail {}: {}", uid, failed->error));
            co_return fail(Error(fmt::format("Failed to fetch full mail {}: {}", uid, failed->error)));
        }
        if (std::holds_alternative<GoneUpstream>(mail)) {
            // Expunged since its envelope was fetched: nothing to store; it counts as taken.
            LOG_WARN(fmt::format("Mail {} returned no message text (gone upstream); nothing stored", uid));
            passed(uid, false);
            co_return Status{};
        }
        if (const auto* unparsable = std::get_if<Unparsable>(&mail)) {
            put_back_unseen(entry);
            co_return fail(Error(fmt::format("Failed to parse mail {}: {}", uid, unparsable->error)));
        }
        if (const auto* failed = std::get_if<FilesFailed>(&mail)) co_return store_failed(entry, failed->error);
        co_return co_await commit(i, std::get<Prepared>(mail));
    }

    // The rows of entry i's prepared mail. Beside them: on the connection
    // the \Seen of the mails before and the take of the first entry not yet
    // taken; off it the state file and the files of the next mail, taken
    // before. When nothing was taken before, the connection takes the next
    // two and writes the files of the first.
    boost::asio::awaitable<Status> commit(std::size_t i, Prepared& prepared) {
        Ahead* taken_next = ahead_.empty() ? nullptr : &ahead_.front();
        std::vector<const EnvelopeEntry*> to_take;
        for (std::size_t k = taken_next ? i + 2 : i + 1; k <= i + 2 && k < entries_.size(); ++k)
            to_take.push_back(&entries_[k]);
        // Their duplicate checks run first in the job of this commit.
        std::vector<StoredCheck> checks;
        for (const EnvelopeEntry* entry : to_take) checks.emplace_back(*entry);

        auto progress = std::make_shared<ProgressWrite>(std::exchange(pending_.progress, std::nullopt));
        auto to_mark = std::exchange(pending_.to_mark, {});
        // As db_call, but the checks are answered also when the job gets no connection.
        auto launch = [this](auto run) {
            poller_.db.submit([run = std::move(run)](Db* conn, const Error* failure) mutable { run(conn, failure); });
        };
        auto commit_job = [this, &prepared, progress, &checks](Db* conn, const Error* failure) -> Result<CommittedMail> {
            for (StoredCheck& check : checks) check.run(conn, failure);
            if (failure) return fail(*failure);
            return commit_mail(*conn, *poller_.engine, prepared.mail, [&progress] { return progress->ensure(); });
        };
        auto [committed, taken, written] = co_await (
            run_elsewhere<Result<CommittedMail>>(std::move(launch), std::move(commit_job)) &&
            run_blocking([this, &to_mark, &to_take, &checks, taken_next] {
                for (std::uint32_t uid : to_mark) mark_as_seen(conn_, uid);
                std::vector<MailStage> stages;
                for (std::size_t k = 0; k < to_take.size(); ++k) {
                    // The one after is taken only when the next one is ready to
                    // commit; after a stop, no mail is taken any more.
                    if (stop_requested()) break;
                    if (k > 0 && !std::holds_alternative<Prepared>(stages.front())) break;
                    stages.push_back(take_mail(conn_, *to_take[k], checks[k]));
                    if (k == 0 && !taken_next) write_files(stages.front(), *to_take[k]);
                }
                return stages;
            }) &&
            run_blocking([&progress, taken_next] {
                Status out = progress->ensure();
                if (out && taken_next) write_files(taken_next->stage, taken_next->entry);
                return out;
            }));
        for (std::size_t k = 0; k < taken.size(); ++k) ahead_.push_back({*to_take[k], std::move(taken[k])});
        // A failed state write fails the commit as well (it runs before the COMMIT).
        if (!written) {
            put_back_unseen(entries_[i]);
            co_return written;
        }
        if (!committed) co_return store_failed(entries_[i], committed.error());
        if (committed->duplicate) log_stored_before(*entries_[i].uid, prepared.mail.message_id);
        log_stored_mail(prepared.mail, *committed);
        passed(*entries_[i].uid, !prepared.fetch_seen, prepared.mail.generated_message_id);
        co_return Status{};
    }

    Status store_failed(const EnvelopeEntry& entry, const Error& e) {
        put_back_unseen(entry);
        LOG_ERROR(fmt::format("Failed to store mail {}: {}", *entry.uid, e));
        return fail(Error(fmt::format("Failed to store mail {}: {}", *entry.uid, e)));
    }

    static void log_stored_before(std::uint32_t uid, std::string_view message_id) {
        LOG_INFO(fmt::format("Mail {} skipped: its Message-ID {} is stored already", uid, message_id));
    }

    // A mail fetched (which set \Seen upstream, even when the fetch failed
    // part-way) but not stored, whatever stopped it: when its envelope said
    // unseen, the batch's end takes the flag off again.
    void put_back_unseen(const EnvelopeEntry& entry) {
        if (!entry.seen) unseen_not_stored_.push_back(*entry.uid);
    }

    // The state moves past `uid` (stored or passed over); its \Seen, when
    // asked, follows. The state file is written at the end of the batch,
    // and at once after a mail stored under a generated Message-ID: a
    // restart after a crash meets every other mail again as stored (its row
    // holds its Message-ID), but nothing would recognise that one.
    void passed(std::uint32_t uid, bool mark_seen, bool write_state = false) {
        state_.last_seen_uid = std::max(state_.last_seen_uid, uid);
        if (write_state) pending_.progress = state_;
        if (mark_seen) pending_.to_mark.push_back(uid);
    }

    // The batch stops before the mails taken ahead are stored: their files
    // go (a prepared mail removes them), and since their fetch (RFC822 is
    // not a peek) set \Seen upstream, a mail whose envelope said unseen gets
    // it taken off again, as does the mail that failed, so that the
    // next cycle finds the mailbox as it was. Only a failure is logged.
    boost::asio::awaitable<void> abandon() {
        std::vector<std::uint32_t> put_back = std::exchange(unseen_not_stored_, {});
        for (const Ahead& a : ahead_)
            if (!a.entry.seen && fetch_went_out(a.stage)) put_back.push_back(*a.entry.uid);
        ahead_.clear();
        for (std::uint32_t uid : put_back) {
            Status cleared = co_await run_blocking([this, uid] { return clear_seen_flag(conn_, uid); });
            if (!cleared)
                LOG_WARN(fmt::format("Failed to take the seen flag off mail {}, fetched ahead but not taken: {}", uid,
                                     cleared.error()));
        }
    }

    ImapPoller& poller_;
    InboxConnection& conn_;
    ImapSyncState& state_;
    const std::vector<EnvelopeEntry>& entries_;
    Pending pending_;
    std::deque<Ahead> ahead_;  // the entries after the current one, in order (two at most)
    std::vector<std::uint32_t> unseen_not_stored_;  // see put_back_unseen
};

// The mails of one batch on its connection, in ascending UID order, the
// state moving past each one as it is stored or passed over. A mail that
// cannot be fetched, parsed or stored stops the batch before it, so the
// next cycle tries it again.
boost::asio::awaitable<Status> sync_entries(ImapPoller& poller, InboxConnection& conn, ImapSyncState& state,
                                            std::vector<EnvelopeEntry>& entries) {
    std::erase_if(entries, [](const EnvelopeEntry& e) { return !e.uid; });
    std::stable_sort(entries.begin(), entries.end(),
                     [](const EnvelopeEntry& a, const EnvelopeEntry& b) { return *a.uid < *b.uid; });
    BatchWalk walk(poller, conn, state, entries);
    co_return co_await walk.run();
}

// One batch on one connection: the envelope fetch, then every mail; LOGOUT
// at its end, whether it ran to its end or stopped.
boost::asio::awaitable<Status> sync_batch(ImapPoller& poller, ImapSyncState& state, const UidBatch& batch) {
    InboxConnection conn(account_of(poller.imap), state.uidvalidity);
    auto entries = co_await run_blocking([&conn, batch] { return fetch_envelopes(conn, batch.start, batch.end); });
    Status done;
    if (entries)
        done = co_await sync_entries(poller, conn, state, *entries);
    else
        done = fail(entries.error());
    Status logged_out = co_await run_blocking([&conn] { return conn.logout(); });
    if (!done) co_return done;

    Status saved = co_await run_blocking([state] { return save_sync_state(state); });
    if (!saved) co_return fail(saved.error());
    LOG_INFO("Synced IMAP batch", log::field("start", batch.start), log::field("end", batch.end),
             log::field("last_seen", state.last_seen_uid));
    co_return logged_out;
}

}  // namespace

boost::asio::awaitable<Status> incremental_sync(ImapPoller& poller) {
    auto loaded = load_sync_state();
    if (!loaded) co_return fail(loaded.error());
    ImapSyncState state = *loaded;

    auto status_job = [account = account_of(poller.imap)] { return query_mailbox_status(account); };
    auto status = co_await run_blocking(std::move(status_job));
    if (!status) co_return fail(status.error());
    auto [uidvalidity, highest] = *status;

    if (state.uidvalidity != uidvalidity) {
        LOG_WARN("UIDVALIDITY changed, resetting last_seen_uid", log::field("previous", state.uidvalidity),
                 log::field("current", uidvalidity));
        state = {uidvalidity, 0};
    }
    if (highest == 0 || state.last_seen_uid >= highest) {
        LOG_DEBUG("No new mails to sync", log::field("last_seen", state.last_seen_uid), log::field("highest", highest));
        co_return Status{};
    }

    for (const UidBatch& batch : uid_batches(state.last_seen_uid, highest)) {
        if (stop_requested()) break;
        Status done = co_await sync_batch(poller, state, batch);
        if (!done) co_return done;
    }
    co_return Status{};
}

boost::asio::awaitable<void> sync_new_mail(ImapPoller& poller) {
    Status result = co_await incremental_sync(poller);
    if (result) {
        poller.imap_connected->store(true);
    } else {
        poller.imap_connected->store(false);
        LOG_ERROR(fmt::format("IMAP incremental sync failed: {}", result.error()));
        LOG_ERROR(fmt::format("IMAP fetch failed: {}", result.error()));
    }
}

boost::asio::awaitable<Status> run_imap_poller(ImapPoller poller) {
    std::uint64_t seconds = poller.imap.poll_interval;
    if (seconds == 0) {
        LOG_WARN("IMAP poll_interval is 0; polling every 1 second instead");
        seconds = 1;
    }
    auto period = std::chrono::seconds(std::min(seconds, kMaxPollSeconds));
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    // Ticks fall on a fixed schedule; a cycle that overruns it makes the
    // missed ticks fire at once, one after another.
    auto next = std::chrono::steady_clock::now();
    while (true) {
        timer.expires_at(next);
        co_await timer.async_wait(boost::asio::use_awaitable);
        {
            // Taken before the stop is looked at: a stop either keeps this
            // cycle from starting or waits for it.
            StopHold cycle(kIntakeStopLimit);
            if (!stop_requested()) co_await sync_new_mail(poller);
        }
        next += period;
    }
}

}  // namespace corvane
