// One POP3 connection, plain or over implicit TLS, from its accept to its
// close. Used by the server's accept loops.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "core/config.hpp"
#include "core/database.hpp"
#include "net/login_penalty.hpp"
#include "pop3/pop3_server.hpp"

namespace corvane {

// Counts the connections being served; the count drops when it goes away.
class ConnectionSlot {
public:
    explicit ConnectionSlot(std::shared_ptr<std::atomic<std::uint32_t>> count) : count_(std::move(count)) {}
    ~ConnectionSlot() {
        if (count_) count_->fetch_sub(1);
    }
    ConnectionSlot(ConnectionSlot&& o) noexcept : count_(std::move(o.count_)) {}
    ConnectionSlot& operator=(ConnectionSlot&&) = delete;

private:
    std::shared_ptr<std::atomic<std::uint32_t>> count_;
};

// Serves one accepted plain connection; without a slot (the server is full)
// it answers "-ERR Too many connections" and closes.
boost::asio::awaitable<void> serve_pop3_connection(boost::asio::ip::tcp::socket socket, std::string peer, DbPool db,
                                                   SystemConfig system, std::optional<ConnectionSlot> slot,
                                                   Pop3Limits limits, std::shared_ptr<net::LoginPenalty> penalty);

// The same over implicit TLS: the handshake first, the TLS farewell last.
boost::asio::awaitable<void> serve_pop3_tls_connection(boost::asio::ip::tcp::socket socket, std::string peer,
                                                       DbPool db, SystemConfig system,
                                                       std::shared_ptr<boost::asio::ssl::context> tls,
                                                       std::optional<ConnectionSlot> slot, Pop3Limits limits,
                                                       std::shared_ptr<net::LoginPenalty> penalty);

}  // namespace corvane
