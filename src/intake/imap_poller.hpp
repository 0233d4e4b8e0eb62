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
#include "core/components.hpp"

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
// Replaces the file atomically.
Status save_sync_state(const ImapSyncState& state);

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

// The blocking jobs: each opens its own connection, logs in, selects INBOX,
// runs one command and logs out.
Result<std::pair<std::uint32_t, std::uint32_t>> query_mailbox_status(ImapAccount account);  // (uidvalidity, highest)
Result<std::vector<EnvelopeEntry>> fetch_envelopes(ImapAccount account, std::uint32_t start, std::uint32_t end);
Result<FetchedMail> fetch_full_mail(ImapAccount account, std::uint32_t uid);
Status store_seen_flag(ImapAccount account, std::uint32_t uid);
// "UID STORE {uid} -FLAGS (\\Seen)": puts back the unseen state of a mail
// that a fetch ahead marked seen but the batch did not take.
Status clear_seen_flag(ImapAccount account, std::uint32_t uid);

// One cycle, and the cycle with its effect on imap_connected and the log.
boost::asio::awaitable<Status> incremental_sync(ImapPoller& poller);
boost::asio::awaitable<void> sync_new_mail(ImapPoller& poller);

}  // namespace corvane
