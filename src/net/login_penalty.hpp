// Failed log-ins on the public ports (POP3 USER and PASS, SMTP AUTH LOGIN)
// slow the client address they came from. One table serves both servers.
//
// An address with no failure on record runs up to `clean_parallel` password
// checks at once, so an office behind one address does not queue behind
// itself. Once it has failures on record its checks run one at a time, and
// after the k-th failure the next one starts no sooner than 2^(k-1) times the
// base delay (at most the maximum) after it. Checks of one address take their
// turns in arrival order; a waiting check is a timer on its connection's
// executor and holds no thread, and it waits before the database lookup and
// the bcrypt job. A success clears the failures against that user name only;
// the others stay until the forget time passes without a failure. The table
// is bounded: past its size, the idle address whose last failure is oldest
// is dropped. An unknown user name is a failure like a wrong password.
//
// A user name that logged in from an address within the trust time, and has
// not failed from there since, is checked from there at once: beside the
// address's queue and without its delay, one such check of the pair at a
// time (checks started together would all pass before the first failed). Failures of a user name from
// addresses it has no such log-in from are counted per name as well: past
// `name_failures` within the name window (checks under way from such
// addresses count toward it, as they may fail), its further checks from such
// addresses run one at a time and wait as a failing address's do (after the
// name's last failure), so guesses spread over many addresses are slowed
// while the name's owner still logs in from where they did before.
//
// The password checks themselves (bcrypt) run on a bounded number of threads
// of the blocking pool, taking the waiting addresses in turn, so a busy
// address delays another address's check by at most one check.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include <boost/asio/awaitable.hpp>

#include "common/password.hpp"
#include "net/connection_slots.hpp"

namespace corvane::net {

struct LoginPenaltySettings {
    std::chrono::milliseconds base_delay = std::chrono::seconds(1);  // after the first failure
    std::chrono::milliseconds max_delay = std::chrono::seconds(15);
    std::chrono::milliseconds forget_after = std::chrono::minutes(15);
    std::size_t max_addresses = 10000;
    // Checks at once from an address with no failure on record.
    unsigned clean_parallel = 4;
    // User names whose failures an address keeps apart; failures against
    // further names share one count that no success clears.
    std::size_t max_names = 64;
    // Password checks at once over all addresses (0: one per processor).
    unsigned check_threads = 0;
    // How long a log-in lets its name be checked at once from its address.
    std::chrono::milliseconds trusted_for = std::chrono::hours(24);
    std::size_t max_trusted = 10000;  // name and address pairs kept; the oldest log-in goes first
    // Failed checks a user name takes within the window from addresses it
    // has not logged in from, before its further checks from them wait.
    unsigned name_failures = 30;
    std::chrono::milliseconds name_window = std::chrono::minutes(1);
    std::size_t max_failing_names = 10000;
};

class CheckQueue;

class LoginPenalty {
public:
    using Clock = std::chrono::steady_clock;

    explicit LoginPenalty(LoginPenaltySettings settings = {});
    ~LoginPenalty();
    LoginPenalty(const LoginPenalty&) = delete;
    LoginPenalty& operator=(const LoginPenalty&) = delete;

    // The table on an explicit clock (the coroutine API below uses it).
    // join: a check of `address` queues for its turn; `wake` is called
    // (from any thread, never under the table's lock) when its turn may
    // have come. poll: the turn is given (go) or not yet; when only time
    // stands in the way, retry_at says until when.
    using Ticket = std::uint64_t;
    struct Turn {
        bool go = false;
        std::optional<Clock::time_point> retry_at;
    };
    Ticket join(const std::string& address, const std::string& user = {}, std::function<void()> wake = {});
    Turn poll(const std::string& address, Ticket ticket, Clock::time_point now);
    // A queued check that gave up waiting.
    void leave(const std::string& address, Ticket ticket);

    // A check of a name that logged in from the address lately: true when
    // it runs at now, beside the queue (finish it with `trusted`); false
    // while another such check of the pair is under way.
    bool trusted(const std::string& address, const std::string& user, Clock::time_point now);

    enum class Outcome { Success, Failure, NotChecked };
    // A check that had its turn ended.
    void finish(const std::string& address, const std::string& user, Outcome outcome, Clock::time_point now,
                bool trusted = false);

    // The wait owed after `failures` failures.
    std::chrono::milliseconds delay_after(unsigned failures) const;
    // Failures on record for the address (0 when clean or unknown).
    unsigned failures(const std::string& address, Clock::time_point now);
    // Failures of the name within the window from addresses it had not
    // logged in from.
    unsigned name_failures(const std::string& user, Clock::time_point now);
    std::size_t addresses() const;

    // Runs `check` on the check threads in the address's turn.
    boost::asio::awaitable<bool> run_check(const std::string& address, std::function<bool()>& check);

private:
    struct Waiting {
        Ticket ticket;
        std::string user;
        std::function<void()> wake;
    };
    // The recent failures of one name from addresses it had no log-in from,
    // and its checks running from such addresses.
    struct NameEntry {
        std::deque<Clock::time_point> failures;  // oldest first, within the window
        unsigned running = 0;
    };
    struct Entry {
        std::unordered_map<std::string, unsigned> by_name;
        unsigned unnamed = 0;  // failures past max_names
        unsigned total = 0;
        Clock::time_point last_failure;
        unsigned running = 0;
        std::deque<Waiting> queue;
        std::list<std::string>::iterator age;
    };

    Entry& entry(const std::string& address);
    void forget_if_due(Entry& e, Clock::time_point now) const;
    // The wake of the check now first in line, if any.
    static std::function<void()> head_wake(const Entry& e);
    void drop_if_idle(std::unordered_map<std::string, Entry>::iterator it);
    // Whether the name lets a check start now; when only time stands in
    // the way, until when.
    bool name_allows(const std::string& user, Clock::time_point now, std::optional<Clock::time_point>& retry_at);
    void name_finished(const std::string& user, Outcome outcome, Clock::time_point now);
    void trim(NameEntry& n, Clock::time_point now) const;
    static std::string pair_key(const std::string& address, const std::string& user);
    void remember_login(const std::string& key, Clock::time_point now);
    void forget_login(const std::string& key);

    LoginPenaltySettings settings_;
    mutable std::mutex mutex_;
    std::unordered_map<std::string, Entry> entries_;
    std::list<std::string> by_age_;  // oldest last failure first
    std::unordered_map<std::string, NameEntry> names_;
    // Name and address pairs by their last log-in, oldest first.
    std::list<std::pair<std::string, Clock::time_point>> logins_;
    std::unordered_map<std::string, std::list<std::pair<std::string, Clock::time_point>>::iterator> login_of_;
    std::unordered_set<std::string> trusted_running_;  // pairs with a check beside the queue under way
    Ticket next_ticket_ = 1;
    std::shared_ptr<CheckQueue> checks_;
};

// What one connection's log-in checks go through: the penalty of its
// client's address, the time by which it must have logged in, its
// connection slot (a connection that loses its slot stops waiting), and the
// hash that an unknown user's password is checked against (it must outlive
// the connection; tests and fuzzing pass a cheap one). Without a penalty
// nothing waits.
struct LoginGate {
    std::shared_ptr<LoginPenalty> penalty;
    std::string address;
    LoginPenalty::Clock::time_point deadline = LoginPenalty::Clock::time_point::max();
    std::shared_ptr<ConnectionSlot> slot;
    std::string_view dummy_hash = kDummyPasswordHash;
};

// One log-in check's turn; a turn taken and not finished (the database was
// busy, the connection went) is given back without counting.
class LoginAttempt {
public:
    LoginAttempt(const LoginGate& gate, std::string user) : gate_(gate), user_(std::move(user)) {}
    ~LoginAttempt();
    LoginAttempt(const LoginAttempt&) = delete;
    LoginAttempt& operator=(const LoginAttempt&) = delete;

    enum class Wait { Go, TooLate, Evicted };
    // Waits until the check may run: TooLate when the gate's deadline comes
    // first, Evicted when the connection lost its slot.
    boost::asio::awaitable<Wait> wait_turn();
    // The bcrypt check, in the address's turn of the check threads. Without
    // a hash it costs the same and fails.
    boost::asio::awaitable<bool> check(std::string_view password, std::optional<std::string_view> hash);
    void finish(bool success);
    // A successful check whose connection logs in as the user, unless the
    // name holds the most logged-in connections of its slot's listener
    // (false: the slot stays as it was; the penalty counts a success).
    bool finish_logged_in();

private:
    bool end(LoginPenalty::Outcome outcome, bool as_user = false);
    bool begin_check();

    const LoginGate& gate_;
    std::string user_;
    bool running_ = false;   // the penalty's turn was given and not yet ended
    bool trusted_ = false;   // the turn came beside the queue
    bool checking_ = false;  // the slot counts a check under way
};

// The address part of a peer text "host:port" or "[v6 address]:port".
std::string client_address(std::string_view peer);

}  // namespace corvane::net
