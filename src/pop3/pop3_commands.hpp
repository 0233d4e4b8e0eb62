// The POP3 command table. A Pop3Session is fed one command line at a time by
// handle_pop3_command and answers with the reply text; the sockets are
// pop3_connection's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/error.hpp"
#include "core/config.hpp"
#include "core/database.hpp"
#include "net/login_penalty.hpp"
#include "pop3/pop3_mail_stream.hpp"
#include "pop3/pop3_read_marks.hpp"

namespace corvane {

enum class Pop3State : int { Authorization = 0, Transaction = 1, Update = 2 };

// One message of the mailbox as listed when the connection logged in.
struct Pop3Message {
    std::int64_t id = 0;  // the inbox row
    std::int64_t pop3_uid = 0;  // also its unique-id for UIDL: never changes, not even by reassignment
    std::string file_path;
    bool read_noted = false;  // served in this connection and noted as read
};

// A RETR whose text is being sent: the connection takes it part by part
// (next_retr_part).
struct Pop3Retrieval {
    Pop3MailStream text;
    std::size_t message = 0;  // its index in the snapshot
    bool unread = false;      // the row was unread when the RETR began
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
    // The name of the accepted USER: the penalty counts failures per name.
    std::string user_name{};
    Pop3ReadMarks read_marks{};
    std::optional<Pop3Retrieval> retrieval{};  // set by RETR's "+OK"
};

// The reply to one command line (given without its line end), every reply
// line ending in CR LF; or an error that ends the connection without a reply.
boost::asio::awaitable<Result<std::string>> handle_pop3_command(Pop3Session& session, std::string line);

// The next part of a RETR reply after its "+OK" line, appended to `out`;
// false once the text and its terminating line have all been given: the
// retrieval is then over and the mail noted as read.
boost::asio::awaitable<Result<bool>> next_retr_part(Pop3Session& session, std::string& out);

// At the end of the connection, whatever ended it: writes the read marks
// that are still to be written.
boost::asio::awaitable<Status> end_pop3_session(Pop3Session& session);

// "Failed to read mail file: {e}"
Error map_mail_file_read_error(const Error& e);

// A row {id, pop3_uid, file_path} of the mailbox listing.
Result<Pop3Message> decode_pop3_message_row(const Statement& row);

}  // namespace corvane
