// The POP3 server from which employees fetch the mail assigned to them.
//
// The protocol logic is kept apart from the sockets: a Pop3Session is fed
// one command line at a time by handle_pop3_command and answers with the
// reply text, and Pop3LineBuffer cuts the received bytes into command lines.
// The listeners, the accept loops and the per-connection tasks live in
// pop3_server.cpp (run_pop3_server is declared in components.hpp).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/error.hpp"
#include "core/config.hpp"
#include "core/database.hpp"
#include "net/login_penalty.hpp"

namespace corvane {

enum class Pop3State : int { Authorization = 0, Transaction = 1, Update = 2 };

// One message of the mailbox as listed when the connection logged in.
struct Pop3Message {
    std::int64_t id = 0;  // the inbox row
    std::int64_t pop3_uid = 0;
    std::string file_path;
};

// The state of one connection.
struct Pop3Session {
    std::optional<std::int64_t> user_id;  // set by an accepted USER
    std::vector<std::int64_t> deletions;  // DELE marks (message numbers) in order, applied by QUIT
    SystemConfig system;
    DbPool db;
    Pop3State state = Pop3State::Authorization;
    net::LoginGate login;  // the penalty that a failed PASS feeds
    // The mailbox taken at the successful PASS: message number n is
    // messages[n - 1] for the rest of the connection (RFC 1939's fixed
    // maildrop); rows stored or reassigned meanwhile show in the next one.
    std::vector<Pop3Message> messages{};
};

// The reply to one command line (given without its line end), every reply
// line ending in CR LF; or an error that ends the connection without a reply.
boost::asio::awaitable<Result<std::string>> handle_pop3_command(Pop3Session& session, std::string line);

// True when the line's command word is QUIT in any letter case: the
// connection closes after the reply.
bool is_pop3_quit(std::string_view line);

// Cuts received bytes into command lines ended by CR LF or a bare LF.
class Pop3LineBuffer {
public:
    // The longest command line accepted, without its line end.
    static constexpr std::size_t kMaxLine = 8192;

    enum class Next { Line, NeedMore, TooLong };

    void append(std::string_view bytes) { pending_.append(bytes); }
    // Line: `line` holds the next command without its line end (invalid UTF-8
    // replaced by U+FFFD). TooLong: the line exceeds kMaxLine; nothing more
    // can be read from this buffer.
    Next next(std::string& line);

private:
    std::string pending_;
    std::size_t start_ = 0;
    bool too_long_ = false;
};

// Limits of the public port.
struct Pop3Limits {
    // Connections served at once over both listeners; one more is answered
    // "-ERR Too many connections" and closed.
    std::uint32_t max_connections = 100;
    // A connection that neither sends nor takes data this long is closed.
    // Before log-in only an accepted command (a "+OK" reply) counts.
    std::chrono::milliseconds idle_timeout = std::chrono::minutes(10);
    // A connection not logged in this long after its accept (the TLS
    // handshake included) is answered "-ERR Log-in time out" and closed.
    std::chrono::milliseconds login_timeout = std::chrono::minutes(3);
    // The slowing of failed PASS checks, per client address.
    net::LoginPenaltySettings penalty{};
};

// run_pop3_server with limits other than the configured ones (tests).
boost::asio::awaitable<Status> run_pop3_server_with(Pop3Config pop3, SystemConfig system, DbPool db,
                                                    Pop3Limits limits);

// "Failed to read mail file: {e}"
Error map_mail_file_read_error(const Error& e);

// With hiding on: every address of the From, Reply-To, Sender and Return-Path
// headers becomes HIDDEN_ADDRESS_PLACEHOLDER, and a display name holding an
// address is dropped; every line of the result ends in CR LF where the
// original line ended in a line feed.
std::string hide_sender_addresses(std::string_view text);

// "+OK {octets} octets", the text byte-stuffed and the terminating line.
std::string format_retr_reply(std::string_view text);

// A row {id, pop3_uid, file_path} of the mailbox listing.
Result<Pop3Message> decode_pop3_message_row(const Statement& row);

}  // namespace corvane
