// The POP3 server from which employees fetch the mail assigned to them.
//
// The protocol logic is kept apart from the sockets: pop3_text cuts the
// received bytes into command lines and formats replies, pop3_commands
// answers each line against the mailbox, pop3_connection runs one connection
// and this file's listeners accept them (run_pop3_server is declared in
// components.hpp).
#pragma once

#include <chrono>
#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include "common/error.hpp"
#include "core/config.hpp"
#include "core/database.hpp"
#include "net/login_penalty.hpp"

namespace corvane {

// Limits of the public port.
struct Pop3Limits {
    // Connections served at once over both listeners. One more takes the
    // slot of the oldest connection that has neither logged in nor a
    // password check under way (that one is answered "-ERR Too many
    // connections" and closed); when there is none it is refused so itself.
    std::uint32_t max_connections = 100;
    // A connection that neither sends nor takes data this long is closed.
    // Before log-in only an accepted command (a "+OK" reply) counts.
    std::chrono::milliseconds idle_timeout = std::chrono::minutes(10);
    // A connection not logged in this long after its accept (the TLS
    // handshake included) is answered "-ERR Log-in time out" and closed.
    std::chrono::milliseconds login_timeout = std::chrono::minutes(3);
    // The slowing of failed PASS checks, per client address, when the
    // server makes its own table (no shared one is given).
    net::LoginPenaltySettings penalty{};
};

// run_pop3_server with limits other than the configured ones (tests);
// `penalty`: the table shared with the relay (null: one of its own).
boost::asio::awaitable<Status> run_pop3_server_with(Pop3Config pop3, SystemConfig system, DbPool db,
                                                    Pop3Limits limits,
                                                    std::shared_ptr<net::LoginPenalty> penalty = {});

}  // namespace corvane
