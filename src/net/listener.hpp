// The listening side of the public ports and the console: binding a
// listener, the accept loop with its back-off and connection places, the
// texts a connection is logged by, and the report of how a server's accept
// loops ended. Asio; include only in the servers' translation units.
#pragma once

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "common/error.hpp"
#include "net/connection_slots.hpp"

namespace corvane::net {

// An error of the network layer, worded like the operating system's errors.
Error net_error(const boost::system::error_code& ec);

// Out of descriptors (or kernel buffers) the listener itself is sound, and
// the ready listener would make an immediate retry spin: the loop pauses
// briefly and accepts again.
bool is_exhaustion(const boost::system::error_code& ec);

// True at most once per interval: for events that come in bursts.
class LogThrottle {
public:
    static constexpr auto kInterval = std::chrono::minutes(1);
    bool due();

private:
    std::optional<std::chrono::steady_clock::time_point> last_;
};

// A listener on `endpoint` (an IPv6 one takes IPv6 only), ready to accept.
Result<boost::asio::ip::tcp::acceptor> bind_listener(const boost::asio::any_io_executor& ex,
                                                     const boost::asio::ip::tcp::endpoint& endpoint);
// The same on every IPv4 address.
Result<boost::asio::ip::tcp::acceptor> bind_listener(const boost::asio::any_io_executor& ex, std::uint16_t port);

// "host:port", "[v6 address]:port"; "unknown" for a socket without a peer.
std::string peer_text(const boost::asio::ip::tcp::endpoint& endpoint);
std::string peer_text(const boost::asio::ip::tcp::socket& socket);
// What a failed task threw, for its log line.
std::string exception_text(const std::exception_ptr& e);

// One accepted connection, on a strand of its own. `slot` is its place
// among the listener's connections: null when there was none (the
// connection is to be turned away) or when the listener counts none.
struct Accepted {
    boost::asio::ip::tcp::socket socket;
    std::string peer;     // peer_text
    std::string address;  // the peer's address alone; empty without a peer
    std::shared_ptr<ConnectionSlot> slot;
};

// What a listener's accept loop does besides accepting.
struct AcceptRules {
    // Logs an accept error. While descriptors run out, the loop pauses
    // briefly and retries; such spells come in bursts while descriptors are
    // freed and taken again, so they are logged at most once a minute.
    std::function<void(const boost::system::error_code&)> log_error;
    // Any other accept error (not the stop's close of the listener):
    enum class OnError {
        LogAndEnd,      // logged; the loop ends with success
        Fail,           // the loop ends with the error
        PauseAndRetry,  // as when out of descriptors; a closed listener ends the loop with the error
    };
    OnError on_error = OnError::Fail;
    // A stop of the program closes the listener at once (ListenerStopClose);
    // the loop then ends quietly.
    bool closed_by_stop = true;
    // Replies go out at once: a reply's last segment must not wait for the
    // client's delayed acknowledgement of the one before.
    bool no_delay = false;
    // The places every accepted connection takes one of, counted by its
    // client address (null: none counted).
    std::shared_ptr<ConnectionSlots> slots;
};

// Accepts connections on `listener` until it fails or a stop closes it,
// handing each to `serve` (which starts its task and returns).
boost::asio::awaitable<Status> accept_connections(boost::asio::ip::tcp::acceptor listener, AcceptRules rules,
                                                  std::function<void(Accepted)> serve);

// The accept loops of one server (its plain and its TLS listener), each on a
// strand of its own; the server ends when the first of them ends.
class AcceptLoops {
public:
    struct End {
        int loop = 0;                // the number `start` was given
        std::exception_ptr abnormal;  // the task itself failed (cancelled)
        Status result;
    };

    explicit AcceptLoops(const boost::asio::any_io_executor& ex);
    void start(int loop, boost::asio::awaitable<Status> task);
    boost::asio::awaitable<Result<End>> first_end();

private:
    struct Channel;
    boost::asio::any_io_executor ex_;
    std::shared_ptr<Channel> ends_;
};

}  // namespace corvane::net
