// The admin web server's bounds, and its task body with bounds other than
// the built-in ones (tests). run_admin_server (components.hpp) uses the
// defaults.
#pragma once

#include <chrono>

#include <boost/asio/awaitable.hpp>

#include "common/error.hpp"
#include "core/components.hpp"

namespace corvane::web {

struct ServerLimits {
    // Each request's header, its body and the wait for the next request on a
    // kept-alive connection must each arrive within this time, however the
    // bytes are spread over it; the same bounds each answer's write.
    std::chrono::milliseconds idle_timeout = std::chrono::seconds(60);
};

boost::asio::awaitable<Status> run_admin_server_with(AppState state, ServerLimits limits);

}  // namespace corvane::web
