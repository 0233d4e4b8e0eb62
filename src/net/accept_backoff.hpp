#pragma once
// Shared by the POP3 and SMTP listeners (Asio; include only in their
// translation units).

#include <chrono>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "common/error.hpp"
#include "platform/open_files.hpp"

namespace corvane::net {

// An error of the network layer, worded like the operating system's errors.
inline Error net_error(const boost::system::error_code& ec) {
    if (ec.category() == boost::system::system_category()) return os_error(ec.value());
    return Error(ec.message());
}

// Out of descriptors (or kernel buffers) the listener itself is sound, and
// the ready listener would make an immediate retry spin: the loop pauses
// briefly and accepts again. Such spells come in bursts while descriptors
// are freed and taken again, so the error is logged at most once a minute.
inline bool is_exhaustion(const boost::system::error_code& ec) {
    return ec.category() == boost::system::system_category() && platform::is_resource_exhaustion(ec.value());
}

class AcceptBackoff {
public:
    static constexpr auto kPause = std::chrono::milliseconds(100);
    static constexpr auto kLogInterval = std::chrono::minutes(1);

    // True when this spell should be logged.
    bool should_log() {
        const auto now = std::chrono::steady_clock::now();
        if (logged_ && now - *logged_ < kLogInterval) return false;
        logged_ = now;
        return true;
    }

    static boost::asio::awaitable<void> pause(const boost::asio::any_io_executor& ex) {
        boost::asio::steady_timer timer(ex, kPause);
        co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    }

private:
    std::optional<std::chrono::steady_clock::time_point> logged_;
};

}  // namespace corvane::net
