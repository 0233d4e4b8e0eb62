// What the start-up hands to the four component tasks.
#pragma once

#include <atomic>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "intake/assignment_engine.hpp"
#include "common/error.hpp"
#include "core/config.hpp"
#include "core/database.hpp"

namespace corvane {

namespace net {
class LoginPenalty;
}

// Shared flag: true after an IMAP cycle that ended without error, false after a failed one.
using ImapConnectedFlag = std::shared_ptr<std::atomic<bool>>;

// The IMAP poller's own copies and handles (imap_poller.cpp).
struct ImapPoller {
    ImapConfig imap;
    SystemConfig system;
    DbPool db;
    std::shared_ptr<AssignmentEngine> engine;
    ImapConnectedFlag imap_connected;
};

// The state every web handler receives (web_admin/).
struct AppState {
    Config config;
    DbPool db;
    std::shared_ptr<AssignmentEngine> engine;
    ImapConnectedFlag imap_connected;
};

// Component bodies; each returns only on a failure of its own, except the
// IMAP poller, which never returns.
boost::asio::awaitable<Status> run_imap_poller(ImapPoller poller);
// `penalty`: the table of failed log-ins that the POP3 server and the relay share.
boost::asio::awaitable<Status> run_pop3_server(Pop3Config pop3, SystemConfig system, DbPool db,
                                               std::shared_ptr<net::LoginPenalty> penalty);
boost::asio::awaitable<Status> run_admin_server(AppState state);
// The SMTP relay: built by create_smtp_relay (smtp_relay.hpp), run by run_smtp_relay.

}  // namespace corvane
