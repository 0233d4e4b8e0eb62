// The admin web server's bounds, and its task body with bounds other than
// the built-in ones (tests). run_admin_server (components.hpp) uses the
// defaults.
#pragma once

#include <chrono>
#include <cstddef>

#include <boost/asio/awaitable.hpp>

#include "common/error.hpp"
#include "core/components.hpp"

namespace corvane::web {

inline constexpr std::chrono::milliseconds kIdleTimeout = std::chrono::seconds(60);
inline constexpr std::chrono::milliseconds kRequestTimeout = std::chrono::seconds(30);
inline constexpr std::size_t kMaxConnections = 256;
inline constexpr std::size_t kMaxConnectionsPerAddress = 32;

struct ServerLimits {
    // The first bytes of a request (on a new or a kept-alive connection),
    // its header and its body must each arrive within this time, however
    // the bytes are spread over it; the same bounds each answer's write.
    std::chrono::milliseconds idle_timeout = kIdleTimeout;
    // From its first byte, a request's header and body together must have
    // arrived within this time, or the connection is closed.
    std::chrono::milliseconds request_timeout = kRequestTimeout;
    // Connections served at once. One more takes the place of the oldest
    // connection that has not sent a whole request head (a new one, or a
    // kept-alive one waiting for its next request) of the client address
    // that holds the most such connections; that one is closed. When every
    // connection is at a request, the new one is closed as it is accepted.
    std::size_t max_connections = kMaxConnections;
    // Connections of one client address at once; more are closed as they
    // are accepted.
    std::size_t max_connections_per_address = kMaxConnectionsPerAddress;
};

boost::asio::awaitable<Status> run_admin_server_with(AppState state, ServerLimits limits);

}  // namespace corvane::web
