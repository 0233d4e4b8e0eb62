#include "intake/imap_poller.hpp"

#include <algorithm>
#include <chrono>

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

boost::asio::awaitable<Status> mark_as_seen(InboxConnection& conn, std::uint32_t uid) {
    co_return co_await run_blocking([&conn, uid] { return store_seen_flag(conn, uid); });
}

constexpr const char* kFindStoredSql = "SELECT id FROM inbox WHERE message_id = ?";

// A mail fetched and parsed, ready for its store.
struct TakenMail {
    Status fetched;     // the fetch's error
    bool gone = false;  // the fetch returned no message text: the UID is gone
    Status parsed;      // the parser's error
    std::string raw;
    GPtr<GMimeMessage> message;
    bool seen = false;        // the full fetch's FLAGS hold \Seen: no flag to store
    bool fetch_sent = false;  // the fetch (which sets \Seen upstream) went out
    bool called_off = false;  // meant to be fetched ahead, but found stored already
};

TakenMail take_mail(InboxConnection& conn, std::uint32_t uid) {
    TakenMail out;
    Result<FetchedMail> mail = fetch_full_mail(conn, uid, &out.fetch_sent);
    if (!mail) {
        out.fetched = fail(mail.error());
        return out;
    }
    out.seen = mail->seen;
    if (mail->raw.empty()) {
        out.gone = true;
        return out;
    }
    auto parsed = parse_mail(mail->raw);
    if (!parsed) {
        out.parsed = fail(parsed.error());
        return out;
    }
    out.message = std::move(*parsed);
    out.raw = std::move(mail->raw);
    return out;
}

// The whole take of the next entry while the mail before it is stored. An
// entry whose Message-ID is stored already is not fetched (a stored mail
// costs no IMAP command but its envelope's); whether the mail is taken is
// still decided by the duplicate check after the store before it.
TakenMail take_mail_ahead(InboxConnection& conn, const DbPool& db, const EnvelopeEntry& entry) {
    if (entry.message_id) {
        auto found = db.call([&](Db& db_conn) { return db_conn.query_i64(kFindStoredSql, *entry.message_id); });
        if (found && found->has_value()) {
            TakenMail skipped;
            skipped.called_off = true;
            return skipped;
        }
    }
    return take_mail(conn, *entry.uid);
}

// A mail fetched ahead while the one before it is stored.
struct MailAhead {
    std::uint32_t uid = 0;
    TakenMail mail;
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

// The fetch ahead of a mail (RFC822 is not a peek) set \Seen on it upstream.
// When the batch stops before that mail is taken, the next cycle fetches it
// again and must find the mailbox as it was: a mail whose envelope said
// unseen gets its \Seen taken off again. Only a failure is logged.
boost::asio::awaitable<void> undo_fetch_ahead(InboxConnection& conn, const EnvelopeEntry& entry,
                                              const TakenMail& mail) {
    if (entry.seen || !mail.fetch_sent) co_return;
    Status cleared = co_await run_blocking([&conn, uid = *entry.uid] { return clear_seen_flag(conn, uid); });
    if (!cleared)
        LOG_WARN(fmt::format("Failed to take the seen flag off mail {}, fetched ahead but not taken: {}", *entry.uid,
                             cleared.error()));
}

// A batch that stops saves the progress made so far, flushed; the cycle
// then ends with the error that stopped it.
boost::asio::awaitable<void> save_at_stop(const ImapSyncState& state) {
    Status saved = co_await run_blocking([state] { return save_sync_state(state); });
    if (!saved) LOG_ERROR(fmt::format("Failed to save the IMAP state: {}", saved.error()));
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

    // The store of a mail (its files flushed, its rows committed) overlaps
    // the whole take of the next entry (its full fetch on the connection,
    // and its parse); the mail taken ahead waits for its turn, so mails are
    // still checked, stored and logged one after another in ascending UID
    // order. One taken ahead that the duplicate check then finds stored is
    // dropped; one that a stop of the batch leaves untaken is put back as it
    // was upstream.
    std::optional<MailAhead> ahead;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const EnvelopeEntry& entry = entries[i];
        std::uint32_t uid = *entry.uid;
        std::optional<TakenMail> taken_ahead;
        if (ahead && ahead->uid == uid && !ahead->mail.called_off) taken_ahead = std::move(ahead->mail);
        ahead.reset();
        // A mail taken ahead whole goes to the store, whose own first step is
        // the duplicate check; for the others the check decides whether to
        // take the mail at all.
        bool ready = taken_ahead && taken_ahead->fetched && !taken_ahead->gone && taken_ahead->parsed;
        bool stored_before = false;
        if (entry.message_id && !ready) {
            auto found = co_await find_stored(poller, *entry.message_id);
            if (!found) {
                if (taken_ahead) co_await undo_fetch_ahead(conn, entry, *taken_ahead);
                co_await save_at_stop(state);
                co_return fail(found.error());
            }
            stored_before = found->has_value();
        }
        Status progress;
        if (stored_before) {
            if (!entry.seen) (void)co_await mark_as_seen(conn, uid);
            progress = co_await run_blocking([&state, uid] { return note_progress(state, uid); });
        } else {
            if (!taken_ahead) taken_ahead.emplace(co_await run_blocking([&conn, uid] { return take_mail(conn, uid); }));
            TakenMail taken = std::move(*taken_ahead);
            if (!taken.fetched) {
                LOG_ERROR(fmt::format("Failed to fetch full mail {}: {}", uid, taken.fetched.error()));
                co_await save_at_stop(state);
                co_return fail(Error(fmt::format("Failed to fetch full mail {}: {}", uid, taken.fetched.error())));
            }
            if (taken.gone) {
                // Expunged since its envelope was fetched: nothing to store; it counts as taken.
                LOG_WARN(fmt::format("Mail {} returned no message text (gone upstream); nothing stored", uid));
                progress = co_await run_blocking([&state, uid] { return note_progress(state, uid); });
            } else if (!taken.parsed) {
                co_await save_at_stop(state);
                co_return fail(Error(fmt::format("Failed to parse mail {}: {}", uid, taken.parsed.error())));
            } else {
                // Whether the mail was read is what the envelope showed before
                // this intake fetched it: the full fetch sets \Seen itself.
                struct Stored {
                    Status stored, progress;
                };
                auto store_job = [&poller, &taken, &state, &entry, uid] {
                    Stored out{store_mail(poller, taken.message.get(), taken.raw, entry.seen), {}};
                    if (out.stored) out.progress = note_progress(state, uid);
                    return out;
                };
                Stored stored;
                if (i + 1 < entries.size()) {
                    auto ahead_job = [&conn, db = poller.db, next = entries[i + 1]] {
                        return take_mail_ahead(conn, db, next);
                    };
                    auto both = co_await (run_blocking(std::move(store_job)) && run_blocking(std::move(ahead_job)));
                    stored = std::move(std::get<0>(both));
                    ahead.emplace(MailAhead{*entries[i + 1].uid, std::move(std::get<1>(both))});
                } else {
                    stored = co_await run_blocking(std::move(store_job));
                }
                if (!stored.stored) {
                    LOG_ERROR(fmt::format("Failed to store mail {}: {}", uid, stored.stored.error()));
                    if (ahead) co_await undo_fetch_ahead(conn, entries[i + 1], ahead->mail);
                    co_await save_at_stop(state);
                    co_return fail(Error(fmt::format("Failed to store mail {}: {}", uid, stored.stored.error())));
                }
                progress = std::move(stored.progress);
                if (!taken.seen) (void)co_await mark_as_seen(conn, uid);
            }
        }
        if (!progress) {
            if (ahead) co_await undo_fetch_ahead(conn, entries[i + 1], ahead->mail);
            co_await save_at_stop(state);
            co_return fail(progress.error());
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

    std::uint32_t start = state.last_seen_uid + 1;
    while (true) {
        UidBatch batch = uid_batch_from(start, highest);
        Status done = co_await sync_batch(poller, state, batch);
        if (!done) co_return done;
        if (batch.end == highest) break;
        start = batch.end + 1;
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
