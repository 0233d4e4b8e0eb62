// Failed log-ins on the public ports (POP3 PASS, SMTP AUTH LOGIN) slow the
// client address they came from.
//
// After the k-th failure in a row from one address, that address's next
// check waits until 2^(k-1) times the base delay (at most the maximum) has
// passed since that failure, and its checks then run one at a time, so that
// many connections from one address guess no faster than one. The wait is a
// timer on the connection's executor: it holds no thread, and it comes
// before the database lookup and the bcrypt job. A success from the address,
// or the forget time without a failure, clears it. The table is bounded: past
// its size, the address whose last failure is oldest is dropped.
#pragma once

#include <chrono>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>

#include "common/password.hpp"

namespace corvane::net {

struct LoginPenaltySettings {
    std::chrono::milliseconds base_delay = std::chrono::seconds(1);  // after the first failure
    std::chrono::milliseconds max_delay = std::chrono::seconds(15);
    std::chrono::milliseconds forget_after = std::chrono::minutes(15);
    std::size_t max_addresses = 10000;
};

class LoginPenalty {
public:
    using Clock = std::chrono::steady_clock;

    explicit LoginPenalty(LoginPenaltySettings settings = {}) : settings_(settings) {}

    // Whether a check from `address` may run at `now`. `claimed`: the check
    // holds the address's one turn and must be ended by finish or release.
    struct Turn {
        bool go = true;
        bool claimed = false;
        Clock::time_point retry_at;  // when !go: ask again then
    };
    Turn try_turn(const std::string& address, Clock::time_point now);

    // The check ended: a success clears the address, a failure counts.
    void finish(const std::string& address, bool claimed, bool success, Clock::time_point now);
    // A claimed turn that ended without a check.
    void release(const std::string& address);

    // The wait owed after `failures` failures in a row.
    std::chrono::milliseconds delay_after(unsigned failures) const;
    std::size_t addresses() const;

private:
    struct Entry {
        unsigned failures = 0;
        Clock::time_point last_failure;
        bool checking = false;  // a claimed check is running
        std::list<std::string>::iterator age;
    };

    LoginPenaltySettings settings_;
    mutable std::mutex mutex_;
    std::unordered_map<std::string, Entry> entries_;
    std::list<std::string> by_age_;  // oldest last failure first
};

// What one connection's log-in checks go through: the penalty of its
// client's address, the time by which it must have logged in, and the hash
// that an unknown user's password is checked against (it must outlive the
// connection; tests and fuzzing pass a cheap one). Without a penalty nothing
// waits.
struct LoginGate {
    std::shared_ptr<LoginPenalty> penalty;
    std::string address;
    LoginPenalty::Clock::time_point deadline = LoginPenalty::Clock::time_point::max();
    std::string_view dummy_hash = kDummyPasswordHash;
};

// One log-in check's turn; a turn taken and not finished is released.
class LoginAttempt {
public:
    explicit LoginAttempt(const LoginGate& gate) : gate_(gate) {}
    ~LoginAttempt();
    LoginAttempt(const LoginAttempt&) = delete;
    LoginAttempt& operator=(const LoginAttempt&) = delete;

    // Waits until the check may run; false when the gate's deadline comes first.
    boost::asio::awaitable<bool> wait_turn();
    void finish(bool success);

private:
    const LoginGate& gate_;
    bool claimed_ = false;
};

// The address part of a peer text "host:port" or "[v6 address]:port".
std::string client_address(std::string_view peer);

}  // namespace corvane::net
