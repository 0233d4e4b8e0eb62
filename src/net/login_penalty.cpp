#include "net/login_penalty.hpp"

#include <algorithm>
#include <limits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace corvane::net {

namespace asio = boost::asio;

std::chrono::milliseconds LoginPenalty::delay_after(unsigned failures) const {
    if (failures == 0) return std::chrono::milliseconds(0);
    auto delay = settings_.base_delay;
    for (unsigned i = 1; i < failures && delay < settings_.max_delay; ++i) delay *= 2;
    return std::min(delay, settings_.max_delay);
}

LoginPenalty::Turn LoginPenalty::try_turn(const std::string& address, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(address);
    if (it == entries_.end()) return Turn{};
    Entry& e = it->second;
    if (e.checking) return Turn{false, false, now + delay_after(e.failures)};
    if (now - e.last_failure >= settings_.forget_after) {
        by_age_.erase(e.age);
        entries_.erase(it);
        return Turn{};
    }
    const auto ready = e.last_failure + delay_after(e.failures);
    if (now < ready) return Turn{false, false, ready};
    e.checking = true;
    return Turn{true, true, {}};
}

void LoginPenalty::finish(const std::string& address, bool claimed, bool success, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(address);
    if (success) {
        if (it != entries_.end()) {
            by_age_.erase(it->second.age);
            entries_.erase(it);
        }
        return;
    }
    if (it == entries_.end()) {
        if (settings_.max_addresses == 0) return;
        while (entries_.size() >= settings_.max_addresses) {
            entries_.erase(by_age_.front());
            by_age_.pop_front();
        }
        it = entries_.emplace(address, Entry{}).first;
        it->second.age = by_age_.insert(by_age_.end(), address);
    } else {
        by_age_.splice(by_age_.end(), by_age_, it->second.age);
    }
    Entry& e = it->second;
    if (e.failures > 0 && now - e.last_failure >= settings_.forget_after) e.failures = 0;
    if (e.failures < std::numeric_limits<unsigned>::max()) ++e.failures;
    e.last_failure = now;
    if (claimed) e.checking = false;
}

void LoginPenalty::release(const std::string& address) {
    std::lock_guard lock(mutex_);
    if (auto it = entries_.find(address); it != entries_.end()) it->second.checking = false;
}

std::size_t LoginPenalty::addresses() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

LoginAttempt::~LoginAttempt() {
    if (claimed_) gate_.penalty->release(gate_.address);
}

asio::awaitable<bool> LoginAttempt::wait_turn() {
    if (!gate_.penalty) co_return true;
    using Clock = LoginPenalty::Clock;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (true) {
        const auto now = Clock::now();
        const auto turn = gate_.penalty->try_turn(gate_.address, now);
        if (turn.go) {
            claimed_ = turn.claimed;
            co_return true;
        }
        const bool too_late = turn.retry_at >= gate_.deadline;
        // Never sooner than a millisecond from now, so that a zero delay cannot spin.
        timer.expires_at(too_late ? gate_.deadline : std::max(turn.retry_at, now + std::chrono::milliseconds(1)));
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        if (too_late) co_return false;
    }
}

void LoginAttempt::finish(bool success) {
    if (!gate_.penalty) return;
    gate_.penalty->finish(gate_.address, claimed_, success, LoginPenalty::Clock::now());
    claimed_ = false;
}

std::string client_address(std::string_view peer) {
    if (!peer.empty() && peer.front() == '[') {
        auto close = peer.find(']');
        return std::string(close == std::string_view::npos ? peer : peer.substr(1, close - 1));
    }
    auto colon = peer.rfind(':');
    return std::string(colon == std::string_view::npos ? peer : peer.substr(0, colon));
}

}  // namespace corvane::net
