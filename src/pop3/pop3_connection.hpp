// One POP3 connection, plain or over implicit TLS, from its accept to its
// close. Used by the server's accept loops.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "core/config.hpp"
#include "core/database.hpp"
#include "net/connection_slots.hpp"
#include "net/line_stream.hpp"
#include "net/login_penalty.hpp"
#include "pop3/pop3_commands.hpp"
#include "pop3/pop3_server.hpp"

namespace corvane {

// The conversation over `stream` from the greeting on, and then the read
// marks it left written, however it ended: success when it ended by QUIT, by
// the peer or by a limit; an error otherwise.
boost::asio::awaitable<Status> converse_pop3(net::LineStream& stream, Pop3Session& session, const std::string& peer);

// Serves one accepted plain connection; without a slot (the server is full),
// or once a newer connection took its slot before it logged in, it answers
// "-ERR Too many connections" and closes.
boost::asio::awaitable<void> serve_pop3_connection(boost::asio::ip::tcp::socket socket, std::string peer, DbPool db,
                                                   SystemConfig system, std::shared_ptr<net::ConnectionSlot> slot,
                                                   Pop3Limits limits, std::shared_ptr<net::LoginPenalty> penalty);

// The same over implicit TLS: the handshake first, the TLS farewell last.
boost::asio::awaitable<void> serve_pop3_tls_connection(boost::asio::ip::tcp::socket socket, std::string peer,
                                                       DbPool db, SystemConfig system,
                                                       std::shared_ptr<boost::asio::ssl::context> tls,
                                                       std::shared_ptr<net::ConnectionSlot> slot, Pop3Limits limits,
                                                       std::shared_ptr<net::LoginPenalty> penalty);

}  // namespace corvane
