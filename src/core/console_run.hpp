// The console run: the life of Corvane in a console, ended by Ctrl+C.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "common/error.hpp"

namespace boost::asio {
class io_context;
}

namespace corvane {

// Starts everything, then waits for Ctrl+C (SIGINT or SIGTERM) or for the
// component results; success after Ctrl+C.
boost::asio::awaitable<Status> run_console_mode();

// Runs run_console_mode on the runtime and waits for its end on the calling thread.
Status run_console_mode_on(boost::asio::io_context& runtime);

}  // namespace corvane
