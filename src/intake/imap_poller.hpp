// The intake of the gateway: on a timer, fetches the mail that is new in the
// upstream INBOX, stores it and marks it seen upstream, remembering how far
// it got in the IMAP state file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/error.hpp"
#include "common/files.hpp"
#include "core/components.hpp"
#include "net/imap_client.hpp"

namespace corvane {

// How far the poller got: the UIDVALIDITY of INBOX when the state was last
// written and the highest UID dealt with.
struct ImapSyncState {
    std::uint32_t uidvalidity = 0;
    std::uint32_t last_seen_uid = 0;
    bool operator==(const ImapSyncState&) const = default;
};

inline constexpr const char* kImapStatePath = "data/imap_state.json";

// The state file's text: pretty-printed, 2-space indent, no final line feed.
std::string sync_state_json(const ImapSyncState& state);
// Both keys required (any order, other keys ignored), numbers 0..4294967295.
Result<ImapSyncState> parse_sync_state(std::string_view text);
// A missing or unreadable file is the state {0, 0}; one that does not parse is an error.
Result<ImapSyncState> load_sync_state();
// Replaces the file atomically: renamed into place after each mail stored
// under a generated Message-ID (Flush::Later), and flushed to disk as well
// at the end of each range.
Status save_sync_state(const ImapSyncState& state, Flush flush = Flush::Now);

// A range of UID numbers fetched with one command.
struct UidBatch {
    std::uint32_t start = 0;
    std::uint32_t end = 0;
    bool operator==(const UidBatch&) const = default;
};
inline constexpr std::uint32_t kUidBatchSize = 500;
// The batch beginning at `start` (start <= highest).
UidBatch uid_batch_from(std::uint32_t start, std::uint32_t highest);
// Every batch from last_seen + 1 up to highest, in order.
std::vector<UidBatch> uid_batches(std::uint32_t last_seen, std::uint32_t highest);

// The upstream account of one blocking job.
struct ImapAccount {
    std::string host;
    std::uint16_t port = 0;
    std::string username;
    std::string password;
};

struct EnvelopeEntry {
    std::optional<std::string> message_id;
    std::optional<std::uint32_t> uid;
    bool seen = false;
};

struct FetchedMail {
    std::string raw;  // empty when no message text came (the UID is gone)
    bool seen = false;
};

// The one IMAP connection of a range of UIDs: opened (TLS, LOGIN, SELECT
// "INBOX") by the first command that needs it, used by every command of the
// range, and closed by LOGOUT at the range's end. A command that fails
// closes it, and the next command opens a fresh one. Every SELECT must
// report the UIDVALIDITY the cycle works with. One blocking job at a time
// uses it.
class InboxConnection {
public:
    InboxConnection(ImapAccount account, std::uint32_t uidvalidity)
        : account_(std::move(account)), uidvalidity_(uidvalidity) {}

    // Runs `command` (imap::Client& -> Result) on the open connection,
    // opening one first when none is open; a failure closes it.
    template <class F>
    auto run(F command) -> decltype(command(std::declval<imap::Client&>())) {
        auto client = open();
        if (!client) return fail(client.error());
        auto result = command(**client);
        if (!result) client_.reset();
        return result;
    }

    // LOGOUT, when a connection is open; a refused LOGOUT is an error.
    Status logout();

private:
    Result<imap::Client*> open();

    ImapAccount account_;
    std::uint32_t uidvalidity_;
    std::optional<imap::Client> client_;
};

// The IMAP jobs of a cycle. The status query has a connection of its own;
// the others run on the connection of their range.
Result<std::pair<std::uint32_t, std::uint32_t>> query_mailbox_status(ImapAccount account);  // (uidvalidity, highest)
Result<std::vector<EnvelopeEntry>> fetch_envelopes(InboxConnection& conn, std::uint32_t start, std::uint32_t end);
// `sent`, when given, tells whether the command went out (it sets \Seen upstream).
Result<FetchedMail> fetch_full_mail(InboxConnection& conn, std::uint32_t uid, bool* sent = nullptr);
Status store_seen_flag(InboxConnection& conn, std::uint32_t uid);
// "UID STORE {uid} -FLAGS (\Seen)": puts back the unseen state of a mail
// that a fetch ahead marked seen but the batch did not take.
Status clear_seen_flag(InboxConnection& conn, std::uint32_t uid);

// One cycle, and the cycle with its effect on imap_connected and the log.
boost::asio::awaitable<Status> incremental_sync(ImapPoller& poller);
boost::asio::awaitable<void> sync_new_mail(ImapPoller& poller);

}  // namespace corvane
