#include "intake/imap_poller.hpp"

#include <algorithm>
#include <chrono>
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
#include "core/db_async.hpp"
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
        if (env && env->is_list() && env->items.size() >= 10 && env->items[9].is_string())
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

boost::asio::awaitable<void> mark_as_seen(InboxConnection& conn, std::uint32_t uid) {
    (void)co_await run_blocking([&conn, uid] { return store_seen_flag(conn, uid); });
}

constexpr const char* kFindStoredSql = "SELECT id FROM inbox WHERE message_id = ?";

// What the take of a mail (its full fetch and its parse) came to.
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
    bool seen = false;  // the full fetch's FLAGS hold \Seen: no flag to store
};
using TakenMail = std::variant<FetchFailed, GoneUpstream, Unparsable, WholeMail>;

// Whether the take sent the fetch that sets \Seen upstream.
bool fetch_went_out(const TakenMail& mail) {
    const auto* failed = std::get_if<FetchFailed>(&mail);
    return !failed || failed->sent;
}

TakenMail take_mail(InboxConnection& conn, std::uint32_t uid) {
    bool sent = false;
    Result<FetchedMail> mail = fetch_full_mail(conn, uid, &sent);
    if (!mail) return FetchFailed{mail.error(), sent};
    if (mail->raw.empty()) return GoneUpstream{};
    auto parsed = parse_mail(mail->raw);
    if (!parsed) return Unparsable{parsed.error()};
    return WholeMail{std::move(mail->raw), std::move(*parsed), mail->seen};
}

// The whole take of the next entry, run while the mail before it is stored,
// so that the store of a mail (its files flushed, its rows committed)
// overlaps the full fetch and the parse of the next. The mail waits for its
// turn: mails are still checked, stored and logged one after another in
// ascending UID order. An entry whose Message-ID is stored already is not
// fetched (a stored mail costs no IMAP command but its envelope's); whether
// a mail taken ahead is stored is still decided by the duplicate check after
// the store before it. One that a stop of the batch leaves untaken is put
// back as it was upstream.
class FetchAhead {
public:
    FetchAhead(InboxConnection& conn, const DbPool& db) : conn_(conn), db_(db) {}

    // Takes `next` ahead; run beside the store of the mail before it.
    boost::asio::awaitable<void> start(EnvelopeEntry next) {
        entry_ = std::move(next);
        mail_ = co_await run_blocking([this] { return take_ahead(*entry_); });
    }

    // Whether a whole mail (fetched and parsed) waits for `entry`.
    bool holds_whole(const EnvelopeEntry& entry) const {
        return waits_for(entry) && mail_ && std::holds_alternative<WholeMail>(*mail_);
    }

    // The mail taken ahead for `entry`, if any; the fetch ahead is then free.
    std::optional<TakenMail> take(const EnvelopeEntry& entry) {
        std::optional<TakenMail> out;
        if (waits_for(entry)) out = std::move(mail_);
        entry_.reset();
        mail_.reset();
        return out;
    }

    // The batch stops before the mail taken ahead is taken. Its fetch
    // (RFC822 is not a peek) set \Seen upstream, and the next cycle fetches
    // it again and must find the mailbox as it was: a mail whose envelope
    // said unseen gets its \Seen taken off again. Only a failure is logged.
    boost::asio::awaitable<void> abandon() {
        std::optional<EnvelopeEntry> entry = std::exchange(entry_, std::nullopt);
        std::optional<TakenMail> mail = std::exchange(mail_, std::nullopt);
        if (!entry || !mail || entry->seen || !fetch_went_out(*mail)) co_return;
        std::uint32_t uid = *entry->uid;
        Status cleared = co_await run_blocking([this, uid] { return clear_seen_flag(conn_, uid); });
        if (!cleared)
            LOG_WARN(fmt::format("Failed to take the seen flag off mail {}, fetched ahead but not taken: {}", uid,
                                 cleared.error()));
    }

private:
    bool waits_for(const EnvelopeEntry& entry) const { return entry_ && entry_->uid == entry.uid; }

    // Nothing when the entry's Message-ID is stored already: the fetch ahead is called off.
    std::optional<TakenMail> take_ahead(const EnvelopeEntry& entry) {
        if (entry.message_id) {
            auto found = db_.call([&](Db& db_conn) { return db_conn.query_i64(kFindStoredSql, *entry.message_id); });
            if (found && found->has_value()) return std::nullopt;
        }
        return take_mail(conn_, *entry.uid);
    }

    InboxConnection& conn_;
    const DbPool& db_;
    std::optional<EnvelopeEntry> entry_;  // the entry taken ahead
    std::optional<TakenMail> mail_;       // its take; nothing when called off
};

// The duplicate check: the id of the stored mail with this Message-ID, if any.
boost::asio::awaitable<Result<std::optional<std::int64_t>>> find_stored(const ImapPoller& poller, std::string id) {
    auto check_job = [id = std::move(id)](Db& conn) { return conn.query_i64(kFindStoredSql, id); };
    co_return co_await db_call(poller.db, std::move(check_job));
}

// The state after the mail `uid` was stored or passed over, renamed into
// place: a restart after a crash takes up at the first mail not yet handled.
Status note_progress(ImapSyncState& state, std::uint32_t uid) {
    state.last_seen_uid = std::max(state.last_seen_uid, uid);
    return save_sync_state(state, Flush::Later);
}

boost::asio::awaitable<Status> note_progress_of(ImapSyncState& state, std::uint32_t uid) {
    co_return co_await run_blocking([&state, uid] { return note_progress(state, uid); });
}

// A batch that stops saves the progress made so far, flushed; the cycle
// then ends with the error that stopped it.
boost::asio::awaitable<void> save_at_stop(const ImapSyncState& state) {
    Status saved = co_await run_blocking([state] { return save_sync_state(state); });
    if (!saved) LOG_ERROR(fmt::format("Failed to save the IMAP state: {}", saved.error()));
}

// The walk through the mails of one batch on its connection.
struct BatchWalk {
    ImapPoller& poller;
    InboxConnection& conn;
    ImapSyncState& state;
    FetchAhead ahead;
};

// A whole mail to the store, the next entry (if any) taken ahead meanwhile;
// then its \Seen upstream, unless the full fetch showed it already.
boost::asio::awaitable<Status> store_entry(BatchWalk& walk, const EnvelopeEntry& entry, const WholeMail& mail,
                                           const EnvelopeEntry* next) {
    std::uint32_t uid = *entry.uid;
    // Whether the mail was read is what the envelope showed before this
    // intake fetched it: the full fetch sets \Seen itself.
    struct Stored {
        Status stored, progress;
    };
    auto store_job = [&walk, &mail, &entry, uid] {
        Stored out{store_mail(walk.poller, mail.message.get(), mail.raw, entry.seen), {}};
        if (out.stored) out.progress = note_progress(walk.state, uid);
        return out;
    };
    Stored stored;
    if (next)
        stored = co_await (run_blocking(std::move(store_job)) && walk.ahead.start(*next));
    else
        stored = co_await run_blocking(std::move(store_job));
    if (!stored.stored) {
        LOG_ERROR(fmt::format("Failed to store mail {}: {}", uid, stored.stored.error()));
        co_return fail(Error(fmt::format("Failed to store mail {}: {}", uid, stored.stored.error())));
    }
    if (!mail.seen) co_await mark_as_seen(walk.conn, uid);
    co_return stored.progress;
}

// One entry: passed over (marked seen) when its Message-ID is stored
// already, taken and stored otherwise; the state moves past it.
boost::asio::awaitable<Status> sync_entry(BatchWalk& walk, const EnvelopeEntry& entry, const EnvelopeEntry* next) {
    std::uint32_t uid = *entry.uid;
    // A mail taken ahead whole goes to the store, whose own first step is
    // the duplicate check; for the others the check decides whether to take
    // the mail at all.
    bool stored_before = false;
    if (entry.message_id && !walk.ahead.holds_whole(entry)) {
        auto found = co_await find_stored(walk.poller, *entry.message_id);
        if (!found) co_return fail(found.error());
        stored_before = found->has_value();
    }
    std::optional<TakenMail> taken = walk.ahead.take(entry);
    if (stored_before) {
        // A take ahead of it is dropped: a mail stored before is only marked seen.
        if (!entry.seen) co_await mark_as_seen(walk.conn, uid);
        co_return co_await note_progress_of(walk.state, uid);
    }
    if (!taken) taken.emplace(co_await run_blocking([&walk, uid] { return take_mail(walk.conn, uid); }));

    if (const auto* failed = std::get_if<FetchFailed>(&*taken)) {
        LOG_ERROR(fmt::format("Failed to fetch full mail {}: {}", uid, failed->error));
        co_return fail(Error(fmt::format("Failed to fetch full mail {}: {}", uid, failed->error)));
    }
    if (std::holds_alternative<GoneUpstream>(*taken)) {
        // Expunged since its envelope was fetched: nothing to store; it counts as taken.
        LOG_WARN(fmt::format("Mail {} returned no message text (gone upstream); nothing stored", uid));
        co_return co_await note_progress_of(walk.state, uid);
    }
    if (const auto* unparsable = std::get_if<Unparsable>(&*taken))
        co_return fail(Error(fmt::format("Failed to parse mail {}: {}", uid, unparsable->error)));
    co_return co_await store_entry(walk, entry, std::get<WholeMail>(*taken), next);
}

// The mails of one batch on its connection, in ascending UID order, the
// state moving past each one as it is stored or passed over. A mail that
// cannot be fetched, parsed or stored stops the batch before it, so the
// next cycle tries it again.
boost::asio::awaitable<Status> sync_entries(ImapPoller& poller, InboxConnection& conn, ImapSyncState& state,
                                            std::vector<EnvelopeEntry>& entries) {
    std::erase_if(entries, [](const EnvelopeEntry& e) { return !e.uid; });
    std::stable_sort(entries.begin(), entries.end(),
                     [](const EnvelopeEntry& a, const EnvelopeEntry& b) { return *a.uid < *b.uid; });
    BatchWalk walk{poller, conn, state, FetchAhead(conn, poller.db)};
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const EnvelopeEntry* next = i + 1 < entries.size() ? &entries[i + 1] : nullptr;
        Status done = co_await sync_entry(walk, entries[i], next);
        if (!done) {
            co_await walk.ahead.abandon();
            co_await save_at_stop(state);
            co_return done;
        }
    }
    co_return Status{};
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
        co_await sync_new_mail(poller);
        next += period;
    }
}

}  // namespace corvane
