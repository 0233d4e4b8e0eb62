#pragma once
// Shared by the POP3 and SMTP listeners (Asio; include only in their
// translation units).

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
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

// What a stop runs to close a listener: the closing is handed to the
// executor (a strand) that the listener's accept loop runs on, so that it
// never races the loop's own use of the acceptor; a listener already gone is
// left alone.
inline std::function<void()> close_listener_on(boost::asio::any_io_executor loop,
                                               const std::shared_ptr<boost::asio::ip::tcp::acceptor>& listener) {
    return [loop = std::move(loop), weak = std::weak_ptr(listener)] {
        boost::asio::post(loop, [weak] {
            if (auto open = weak.lock()) {
                boost::system::error_code ignored;
                open->close(ignored);
            }
        });
    };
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
