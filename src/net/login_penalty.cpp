/*
 * Throttles password checks per client address and per user name, and runs the checks on the
 * blocking pool through a round-robin queue of addresses. A LoginAttempt joins its address's queue
 * with a ticket and polls. The queue head may go when the address has no recent failures and fewer
 * than clean_parallel checks running; otherwise it may go only when nothing runs and the
 * exponential delay since the last failure has passed, and in either case its name must be within
 * its failure share or past the name's own delay. finish records the outcome, updates failure
 * counts and the trusted address-name pairs, and wakes the new head. All LoginPenalty tables are
 * guarded by one mutex, and wake callbacks run only after it is released.
 */
#include "net/login_penalty.hpp"

#include <algorithm>
#include <limits>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/runtime.hpp"
#include "platform/cpu_count.hpp"

namespace corvane::net {

namespace asio = boost::asio;

// A waiting check looks at the table at least this often, even unwoken.
constexpr auto kLongestSleep = std::chrono::seconds(1);

// The password checks of all addresses: one queue per address, served in
// turn by at most `threads` jobs on the blocking pool.
class CheckQueue : public std::enable_shared_from_this<CheckQueue> {
public:
    using Job = std::move_only_function<void()>;

    // threads_ caps how many work() loops can be posted at once.
    explicit CheckQueue(unsigned threads) : threads_(threads) {}

    void submit(const std::string& address, Job job) {
        // Whether to start a worker is decided under the lock; the post happens after the lock is
        // released.
        bool start = false;
        {
            std::lock_guard lock(mutex_);
            auto& queue = pending_[address];
            // An address joins turns_ only when its queue goes from empty to non-empty, so it
            // appears there at most once.
            if (queue.empty()) turns_.push_back(address);
            queue.push_back(std::move(job));
            // When threads_ workers are already running, no new one is posted: a running worker
            // keeps draining turns_ until it is empty and will reach this job.
            if (working_ < threads_) {
                ++working_;
                start = true;
            }
        }
        // shared_from_this keeps the queue alive while a posted worker runs; LoginPenalty's
        // constructor creates it through make_shared.
        if (start) asio::post(blocking_pool(), [self = shared_from_this()] { self->work(); });
    }

private:
    // Round robin: each pass takes one job from the address at the front and, if that address has
    // more, sends it to the back. Address A with jobs a1, a2 and B with b1 run as a1, b1, a2.
    void work() {
        while (true) {
            Job job;
            {
                std::lock_guard lock(mutex_);
                if (turns_.empty()) {
                    // working_ drops under the same lock that submit reads it under, so a job
                    // submitted after this point sees the free place and posts a new worker.
                    --working_;
                    return;
                }
                std::string address = std::move(turns_.front());
                turns_.pop_front();
                auto it = pending_.find(address);
                // Each address in turns_ has a non-empty deque in pending_, so it is valid and
                // front() exists.
                job = std::move(it->second.front());
                it->second.pop_front();
                if (it->second.empty())
                    pending_.erase(it);
                else
                    turns_.push_back(std::move(address));
            }
            // The job runs outside the lock, so submits and other workers go on meanwhile.
            job();
        }
    }

    const unsigned threads_;
    std::mutex mutex_;
    std::unordered_map<std::string, std::deque<Job>> pending_;
    std::deque<std::string> turns_;  // the addresses with checks pending, next first
    unsigned working_ = 0;
};

namespace {

// Zero means automatic: the CPUs the process may use, but never fewer than 2 workers.
unsigned check_threads(const LoginPenaltySettings& settings) {
    if (settings.check_threads > 0) return settings.check_threads;
    return std::max(2u, platform::allowed_cpu_count());
}

}  // namespace

LoginPenalty::LoginPenalty(LoginPenaltySettings settings)
    : settings_(settings), checks_(std::make_shared<CheckQueue>(check_threads(settings))) {}

LoginPenalty::~LoginPenalty() = default;

std::chrono::milliseconds LoginPenalty::delay_after(unsigned failures) const {
    // Doubling from base_delay: with a base of 500 ms and a maximum of 8 s, failures 1 to 5 give
    // 0.5, 1, 2, 4 and 8 s, and any higher count gives 8 s. The loop stops at the maximum, so a
    // huge count cannot overflow delay.
    if (failures == 0) return std::chrono::milliseconds(0);
    auto delay = settings_.base_delay;
    for (unsigned i = 1; i < failures && delay < settings_.max_delay; ++i) delay *= 2;
    // The clamp catches the last doubling when it overshoots: a base of 3 s and a maximum of 8 s
    // gives 3, 6, then 12 clamped to 8.
    return std::min(delay, settings_.max_delay);
}

// Caller holds mutex_. Each entry stores its position in by_age_, so moving it to the back or
// erasing it takes constant time.
LoginPenalty::Entry& LoginPenalty::entry(const std::string& address) {
    auto it = entries_.find(address);
    if (it != entries_.end()) return it->second;
    // Past the bound the idle address whose last failure is oldest goes;
    // addresses with checks running or waiting stay (the connection limits
    // bound those).
    if (entries_.size() >= settings_.max_addresses) {
        // by_age_ runs oldest first, since new entries are appended and failing ones are spliced
        // to the end. When every entry is busy none is evicted, and the table grows past the
        // bound.
        for (auto old = by_age_.begin(); old != by_age_.end(); ++old) {
            auto e = entries_.find(*old);
            if (e->second.running == 0 && e->second.queue.empty()) {
                entries_.erase(e);
                by_age_.erase(old);
                break;
            }
        }
    }
    // A new entry starts at the newest end of by_age_.
    it = entries_.emplace(address, Entry{}).first;
    it->second.age = by_age_.insert(by_age_.end(), address);
    return it->second;
}

// After forget_after with no new failure the counts are reset. last_failure is left as it is,
// because a total of 0 skips the delay check in poll.
void LoginPenalty::forget_if_due(Entry& e, Clock::time_point now) const {
    if (e.total > 0 && now - e.last_failure >= settings_.forget_after) {
        e.by_name.clear();
        e.unnamed = 0;
        e.total = 0;
    }
}

// Returns a copy so that it can be called after the lock is released; an empty function means no
// one is waiting.
std::function<void()> LoginPenalty::head_wake(const Entry& e) {
    return e.queue.empty() ? std::function<void()>() : e.queue.front().wake;
}

// An entry goes only when it remembers no failures, runs nothing and has no waiters; its by_age_
// node is erased first, through the stored iterator.
void LoginPenalty::drop_if_idle(std::unordered_map<std::string, Entry>::iterator it) {
    const Entry& e = it->second;
    if (e.total > 0 || e.running > 0 || !e.queue.empty()) return;
    by_age_.erase(e.age);
    entries_.erase(it);
}

LoginPenalty::Ticket LoginPenalty::join(const std::string& address, const std::string& user,
                                        std::function<void()> wake) {
    std::lock_guard lock(mutex_);
    // Tickets only grow and identify the waiter to poll and leave; each address's queue is served
    // first in, first out.
    const Ticket ticket = next_ticket_++;
    entry(address).queue.push_back(Waiting{ticket, user, std::move(wake)});
    return ticket;
}

// ---- user names ---------------------------------------------------------

void LoginPenalty::trim(NameEntry& n, Clock::time_point now) const {
    while (!n.failures.empty() && now - n.failures.front() >= settings_.name_window) n.failures.pop_front();
}

bool LoginPenalty::name_allows(const std::string& user, Clock::time_point now,
                               std::optional<Clock::time_point>& retry_at) {
    // An empty name is never limited by name and never counted.
    if (user.empty()) return true;
    auto it = names_.find(user);
    if (it != names_.end()) {
        NameEntry& n = it->second;
        trim(n, now);
        // Checks under way count toward the share, as they may fail. Past
        // it the name's checks go one at a time, each after the delay a
        // failing address would owe.
        if (n.failures.size() + n.running >= settings_.name_failures) {
            // While a check of an over-share name runs, no other check of it may start. Otherwise
            // the next one waits delay_after(k) past the newest failure, k being how far past the
            // share it is: with name_failures 5 and 6 failures in the window, k is 2.
            if (n.running > 0) return false;
            const auto ready =
                n.failures.back() + delay_after(static_cast<unsigned>(n.failures.size() - settings_.name_failures + 1));
            if (now < ready) {
                retry_at = ready;
                return false;
            }
        }
    } else if (names_.size() >= settings_.max_failing_names) {
        // Full: the names with nothing running and the oldest failures go.
        for (auto x = names_.begin(); x != names_.end();) {
            // First sweep: names with nothing running whose failures have all left the window are
            // erased.
            trim(x->second, now);
            x = x->second.running == 0 && x->second.failures.empty() ? names_.erase(x) : std::next(x);
        }
        if (names_.size() >= settings_.max_failing_names) {
            // Still full: the name whose newest failure is oldest goes. Every name left with
            // nothing running still has failures after the sweep, so back() is valid. When all
            // names are running, none goes.
            auto oldest = names_.end();
            for (auto x = names_.begin(); x != names_.end(); ++x)
                if (x->second.running == 0 &&
                    (oldest == names_.end() || x->second.failures.back() < oldest->second.failures.back()))
                    oldest = x;
            if (oldest != names_.end()) names_.erase(oldest);
        }
    }
    // Creates the entry for a name seen for the first time; name_finished later takes back this
    // running count.
    ++names_[user].running;
    return true;
}

void LoginPenalty::name_finished(const std::string& user, Outcome outcome, Clock::time_point now) {
    // A name evicted meanwhile is simply ignored.
    if (user.empty()) return;
    auto it = names_.find(user);
    if (it == names_.end()) return;
    NameEntry& n = it->second;
    if (n.running > 0) --n.running;
    trim(n, now);
    if (outcome == Outcome::Failure) {
        n.failures.push_back(now);
        // Enough to reach the longest delay; older ones change nothing.
        while (n.failures.size() > settings_.name_failures + 32) n.failures.pop_front();
    }
    // A name with nothing running and no failures left in the window is dropped.
    if (n.running == 0 && n.failures.empty()) names_.erase(it);
}

// A NUL byte between the parts keeps ("ab", "c") and ("a", "bc") from sharing a key.
std::string LoginPenalty::pair_key(const std::string& address, const std::string& user) {
    std::string key = address;
    key += '\0';
    key += user;
    return key;
}

// login_of_ maps a key to its node in logins_, the trusted pairs ordered oldest login first.
void LoginPenalty::forget_login(const std::string& key) {
    if (auto it = login_of_.find(key); it != login_of_.end()) {
        logins_.erase(it->second);
        login_of_.erase(it);
    }
}

// Forgetting first moves a repeated login to the back with its new time. When the table is full
// the oldest login is dropped, and a max_trusted of 0 keeps no pairs.
void LoginPenalty::remember_login(const std::string& key, Clock::time_point now) {
    forget_login(key);
    if (settings_.max_trusted == 0) return;
    if (login_of_.size() >= settings_.max_trusted) {
        login_of_.erase(logins_.front().first);
        logins_.pop_front();
    }
    login_of_.emplace(key, logins_.insert(logins_.end(), {key, now}));
}

// A pair is trusted only within trusted_for of its last successful log-in. trusted_running_ lets
// only one trusted check per pair run at a time; a concurrent call gets false and queues, and
// wait_turn asks again on each pass. Expired pairs are forgotten here.
bool LoginPenalty::trusted(const std::string& address, const std::string& user, Clock::time_point now) {
    if (user.empty()) return false;
    std::lock_guard lock(mutex_);
    const std::string key = pair_key(address, user);
    auto it = login_of_.find(key);
    if (it == login_of_.end()) return false;
    if (now - it->second->second < settings_.trusted_for) return trusted_running_.insert(key).second;
    forget_login(key);
    return false;
}

// Counts only the failures still inside name_window.
unsigned LoginPenalty::name_failures(const std::string& user, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    auto it = names_.find(user);
    if (it == names_.end()) return 0;
    trim(it->second, now);
    return static_cast<unsigned>(it->second.failures.size());
}

LoginPenalty::Turn LoginPenalty::poll(const std::string& address, Ticket ticket, Clock::time_point now) {
    std::function<void()> wake_next;
    // A default Turn (go false, no retry_at) means poll again when woken or after the longest
    // sleep.
    Turn turn;
    {
        std::lock_guard lock(mutex_);
        auto it = entries_.find(address);
        if (it == entries_.end()) return turn;  // cannot happen for a joined ticket
        Entry& e = it->second;
        if (e.queue.empty() || e.queue.front().ticket != ticket) return turn;  // others are first
        forget_if_due(e, now);
        // A clean address runs up to clean_parallel checks at once. A failing one runs one at a
        // time, delay_after(total) after its last failure: with a 1 s base and total 3, that is 4
        // s.
        if (e.total == 0) {
            if (e.running >= settings_.clean_parallel) return turn;
        } else {
            if (e.running > 0) return turn;
            const auto ready = e.last_failure + delay_after(e.total);
            if (now < ready) {
                turn.retry_at = ready;
                return turn;
            }
        }
        // The name is checked last, so its running count rises only when the turn is actually
        // given; a name delay may set retry_at.
        if (!name_allows(e.queue.front().user, now, turn.retry_at)) return turn;
        e.queue.pop_front();
        ++e.running;
        turn.go = true;
        // Granting the turn makes the next waiter the head; waking it lets it poll now rather than
        // after up to a second, which matters when clean_parallel allows it to go too.
        wake_next = head_wake(e);
    }
    // Called outside the lock; the wake only posts to the waiter's executor.
    if (wake_next) wake_next();
    return turn;
}

// Removes the waiter from anywhere in the queue; only a new head needs waking.
void LoginPenalty::leave(const std::string& address, Ticket ticket) {
    std::function<void()> wake_next;
    {
        std::lock_guard lock(mutex_);
        auto it = entries_.find(address);
        if (it == entries_.end()) return;
        auto& queue = it->second.queue;
        auto w = std::find_if(queue.begin(), queue.end(), [ticket](const Waiting& x) { return x.ticket == ticket; });
        if (w == queue.end()) return;
        const bool was_first = w == queue.begin();
        queue.erase(w);
        if (was_first) wake_next = head_wake(it->second);
        // This may erase the entry, so it is not used afterwards.
        drop_if_idle(it);
    }
    if (wake_next) wake_next();
}

void LoginPenalty::finish(const std::string& address, const std::string& user, Outcome outcome, Clock::time_point now,
                          bool trusted) {
    std::function<void()> wake_next;
    {
        std::lock_guard lock(mutex_);
        Entry& e = entry(address);
        auto it = entries_.find(address);
        // Trusted checks were never counted in running or in the name's counts, so only their
        // trusted_running_ mark is cleared.
        if (!trusted) {
            if (e.running > 0) --e.running;
            name_finished(user, outcome, now);
        } else {
            trusted_running_.erase(pair_key(address, user));
        }
        if (!user.empty()) {
            // A log-in trusts the pair; a failure from there ends that.
            if (outcome == Outcome::Success)
                remember_login(pair_key(address, user), now);
            else if (outcome == Outcome::Failure)
                forget_login(pair_key(address, user));
        }
        // An old, expired streak is forgotten before counting, so it does not add to a new
        // failure.
        forget_if_due(e, now);
        if (outcome == Outcome::Failure) {
            auto name = e.by_name.find(user);
            // Per-name counts are kept for at most max_names names; failures of further names go
            // to unnamed, which a success never clears.
            if (name == e.by_name.end() && e.by_name.size() < settings_.max_names)
                name = e.by_name.emplace(user, 0).first;
            unsigned& count = name != e.by_name.end() ? name->second : e.unnamed;
            // Both counters stop at half of the unsigned maximum.
            if (count < std::numeric_limits<unsigned>::max() / 2) ++count;
            if (e.total < std::numeric_limits<unsigned>::max() / 2) ++e.total;
            e.last_failure = now;
            // Moves the address to the newest end of by_age_, so eviction in entry() prefers
            // addresses that failed least recently.
            by_age_.splice(by_age_.end(), by_age_, e.age);
        } else if (outcome == Outcome::Success) {
            // A success takes away only that name's failures: a total of 5, with 3 from alice and
            // 2 from bob, drops to 2 when alice logs in.
            if (auto name = e.by_name.find(user); name != e.by_name.end()) {
                e.total -= std::min(e.total, name->second);
                e.by_name.erase(name);
            }
        }
        // A running check just ended or the delay changed, so the head may now go.
        wake_next = head_wake(e);
        drop_if_idle(it);
    }
    if (wake_next) wake_next();
}

unsigned LoginPenalty::failures(const std::string& address, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(address);
    if (it == entries_.end()) return 0;
    forget_if_due(it->second, now);
    return it->second.total;
}

std::size_t LoginPenalty::addresses() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

// launch counts the job in blocking_jobs_in_flight before queueing it and uncounts it after it has
// run. check is held by reference, so it must outlive the await, as LoginAttempt::check's frame
// ensures.
asio::awaitable<bool> LoginPenalty::run_check(const std::string& address, std::function<bool()>& check) {
    auto launch = [this, &address](auto run) {
        blocking_jobs_in_flight().fetch_add(1);
        checks_->submit(address, [run = std::move(run)]() mutable {
            run();
            blocking_jobs_in_flight().fetch_sub(1);
        });
    };
    return run_elsewhere<bool>(std::move(launch), [&check] { return check(); });
}

// ---- LoginAttempt -------------------------------------------------------

LoginAttempt::~LoginAttempt() { end(LoginPenalty::Outcome::NotChecked); }

// running_ and checking_ are cleared before acting, so repeated calls, such as the destructor
// after finish, do nothing. The result is false only when the slot's logged_in returns false;
// as_user passes the name to the slot, otherwise an empty one is passed.
bool LoginAttempt::end(LoginPenalty::Outcome outcome, bool as_user) {
    if (running_) {
        running_ = false;
        gate_.penalty->finish(gate_.address, user_, outcome, LoginPenalty::Clock::now(), trusted_);
    }
    bool in = true;
    if (checking_) {
        checking_ = false;
        if (outcome == LoginPenalty::Outcome::Success) in = gate_.slot->logged_in(as_user ? user_ : std::string());
        gate_.slot->end_work();
    }
    return in;
}

// Marks the slot as at work; false when it was lost meanwhile.
bool LoginAttempt::begin_check() {
    // Without a slot there is nothing to mark, so the check may go.
    if (!gate_.slot) return true;
    checking_ = gate_.slot->begin_work();
    return checking_;
}

asio::awaitable<LoginAttempt::Wait> LoginAttempt::wait_turn() {
    const auto evicted = [this] { return gate_.slot && gate_.slot->evicted(); };
    if (evicted()) co_return Wait::Evicted;
    // Without a penalty there is no queue or delay; only the slot is marked.
    if (!gate_.penalty) co_return begin_check() ? Wait::Go : Wait::Evicted;
    using Clock = LoginPenalty::Clock;
    // Where the name logged in lately it goes at once (or, while another
    // check of the pair runs beside the queue, once that one has passed).
    const auto go_trusted = [this] {
        // running_ makes end call finish with trusted set, which clears the pair's
        // trusted_running_ mark.
        running_ = trusted_ = true;
        if (begin_check()) return Wait::Go;
        // The slot was lost, so the trusted mark is released without counting an outcome.
        end(LoginPenalty::Outcome::NotChecked);
        return Wait::Evicted;
    };
    if (gate_.penalty->trusted(gate_.address, user_, Clock::now())) co_return go_trusted();
    auto ex = co_await asio::this_coro::executor;
    // Shared so that the wake callbacks can hold it weakly; once the coroutine ends, later wakes
    // find it gone and do nothing.
    auto timer = std::make_shared<asio::steady_timer>(ex);
    // Woken from other threads: the timer is cancelled on its own executor.
    std::weak_ptr<asio::steady_timer> weak = timer;
    auto wake = [ex, weak] {
        asio::post(ex, [weak] {
            if (auto t = weak.lock()) t->cancel();
        });
    };
    const auto ticket = gate_.penalty->join(gate_.address, user_, wake);
    // The slot's waker cancels the timer without posting, so an eviction ends the current sleep
    // and the loop sees it at once.
    if (gate_.slot) gate_.slot->set_waker([weak] {
            if (auto t = weak.lock()) t->cancel();
        });
    // Leaves the queue unless the turn was given.
    struct Queued {
        const LoginGate& gate;
        LoginPenalty::Ticket ticket;
        bool queued = true;
        // Runs on every exit from the coroutine. The slot's waker is cleared before the timer is
        // destroyed, and a waiter that never got its turn leaves the queue.
        ~Queued() {
            if (gate.slot) gate.slot->set_waker({});
            if (queued) gate.penalty->leave(gate.address, ticket);
        }
    } queued{gate_, ticket};

    // Each pass rechecks eviction and trust, then polls. A wake cancels the timer; as_tuple
    // swallows the resulting operation_aborted, and the loop polls again.
    while (true) {
        if (evicted()) co_return Wait::Evicted;
        const auto now = Clock::now();
        if (gate_.penalty->trusted(gate_.address, user_, now)) co_return go_trusted();
        const auto turn = gate_.penalty->poll(gate_.address, ticket, now);
        if (turn.go) {
            // poll already removed the waiter from the queue, so Queued must not call leave.
            queued.queued = false;
            running_ = true;
            if (begin_check()) co_return Wait::Go;
            end(LoginPenalty::Outcome::NotChecked);
            co_return Wait::Evicted;
        }
        // The deadline is checked only after a failed poll, so a turn that is free at the deadline
        // is still taken.
        if (now >= gate_.deadline) co_return Wait::TooLate;
        auto until = std::min(gate_.deadline, now + kLongestSleep);
        // retry_at is kept at least 1 ms ahead so the wait never spins. With retry_at 300 ms away
        // it sleeps 300 ms; with it 3 s away it sleeps 1 s and polls again.
        if (turn.retry_at) until = std::min(until, std::max(*turn.retry_at, now + std::chrono::milliseconds(1)));
        timer->expires_at(until);
        co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    }
}

asio::awaitable<bool> LoginAttempt::check(std::string_view password, std::optional<std::string_view> hash) {
    // Captures the password views and this; both must stay valid until the await below completes.
    std::function<bool()> job = [password, hash, this] { return check_login_password(password, hash, gate_.dummy_hash); };
    // Without a penalty the check runs directly on the blocking pool, outside the per-address
    // queue.
    if (!gate_.penalty) co_return co_await run_blocking([&job] { return job(); });
    co_return co_await gate_.penalty->run_check(gate_.address, job);
}

void LoginAttempt::finish(bool success) {
    end(success ? LoginPenalty::Outcome::Success : LoginPenalty::Outcome::Failure);
}

bool LoginAttempt::finish_logged_in() { return end(LoginPenalty::Outcome::Success, true); }

std::string client_address(std::string_view peer) {
    if (!peer.empty() && peer.front() == '[') {
        auto close = peer.find(']');
        return std::string(close == std::string_view::npos ? peer : peer.substr(1, close - 1));
    }
    auto colon = peer.rfind(':');
    return std::string(colon == std::string_view::npos ? peer : peer.substr(0, colon));
}

}  // namespace corvane::net
