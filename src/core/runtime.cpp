/*
 * Process-wide runtime services built on function-local statics. A fixed pool runs blocking jobs,
 * and a separate pool starts threads only as queued jobs outnumber idle ones. StopHold
 * registrations, each with a time limit, let a stop wait a bounded time for work in progress.
 * request_stop sets the stop flag and runs every registered listener closer. A listener registered
 * after that closes at once. A counter of blocking jobs in flight lets shutdown poll until they
 * are done.
 */
#include "core/runtime.hpp"

#include <algorithm>
#include <map>
#include <mutex>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "platform/cpu_count.hpp"

namespace corvane {

namespace {
// How often waits on a count look again.
constexpr auto kCountPollInterval = std::chrono::milliseconds(5);

// The limit of each StopHold held now, by its id.
struct StopHolds {
    std::mutex mutex;
    std::uint64_t next_id = 0;
    std::map<std::uint64_t, std::chrono::milliseconds> limits;
};

StopHolds& stop_holds() {
    static StopHolds holds;
    return holds;
}

std::atomic<bool>& stop_flag() {
    static std::atomic<bool> requested{false};
    return requested;
}

// Whether a hold is still held that a stop begun `elapsed` ago waits for.
bool stop_waits_for_a_hold(std::chrono::steady_clock::duration elapsed) {
    auto& holds = stop_holds();
    std::lock_guard lock(holds.mutex);
    // A hold with a 200 ms limit still counts at 150 ms elapsed but not at 200 ms, so each hold
    // delays the stop only up to its own limit.
    return std::ranges::any_of(holds.limits, [elapsed](const auto& hold) { return elapsed < hold.second; });
}

bool no_stop_hold() {
    auto& holds = stop_holds();
    std::lock_guard lock(holds.mutex);
    return holds.limits.empty();
}
}  // namespace

bool CompletionGate::abandoned(const boost::asio::execution_context* context) const {
    return std::ranges::find(abandoned_, context) != abandoned_.end();
}

void CompletionGate::abandon(const boost::asio::execution_context& context) {
    std::lock_guard lock(mutex_);
    // Each context is listed once, however often it is abandoned.
    if (!abandoned(&context)) abandoned_.push_back(&context);
}

void CompletionGate::forget(const boost::asio::execution_context& context) {
    std::vector<std::move_only_function<void()>> doomed;
    {
        std::lock_guard lock(mutex_);
        std::erase(abandoned_, &context);
        // Every kept handler of this context is taken out, not just the first.
        for (auto it = kept_.begin(); it != kept_.end();) {
            if (it->first != &context) {
                ++it;
                continue;
            }
            doomed.push_back(std::move(it->second));
            it = kept_.erase(it);
        }
    }
    // Destroyed outside the lock: a handler's frame may hand back results itself.
    doomed.clear();
}

CompletionGate& completion_gate() {
    static CompletionGate gate;
    return gate;
}

boost::asio::thread_pool& blocking_pool() {
    // Blocking jobs wait on the network (IMAP, connection tests) or burn CPU
    // (bcrypt); a generous pool keeps one slow peer from holding the others.
    static boost::asio::thread_pool pool(std::max(16u, 4 * platform::allowed_cpu_count()));
    return pool;
}

void DemandPool::post(Job job) {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
    // A new thread starts only when the queued jobs outnumber the idle threads and the limit
    // allows, e.g. one idle thread and two queued jobs; otherwise one waiting thread is woken.
    if (jobs_.size() > free_ && threads_.size() < max_threads_) {
        threads_.emplace_back([this] { work(); });
    } else {
        wake_.notify_one();
    }
}

void DemandPool::work() {
    std::unique_lock lock(mutex_);
    while (true) {
        // free_ counts threads waiting here, so that post can tell whether an idle thread will
        // take the new job.
        ++free_;
        wake_.wait(lock, [&] { return !jobs_.empty() || ending_; });
        --free_;
        // Reached empty only when ending_ is set, so threads exit only through join.
        if (jobs_.empty()) return;
        Job job = std::move(jobs_.front());
        jobs_.pop_front();
        ++running_;
        lock.unlock();
        job();
        job = nullptr;  // what it holds goes before the job counts as done
        lock.lock();
        --running_;
        if (running_ == 0 && jobs_.empty()) idle_.notify_all();
    }
}

bool DemandPool::wait_idle(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    // True once nothing runs or is queued within `limit`; false on timeout.
    return idle_.wait_for(lock, limit, [&] { return running_ == 0 && jobs_.empty(); });
}

void DemandPool::join() {
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(mutex_);
        ending_ = true;
        threads.swap(threads_);
    }
    wake_.notify_all();
    // A thread ends only once the queue is empty: every job posted before runs.
    for (auto& t : threads) t.join();
    std::lock_guard lock(mutex_);
    // Cleared after the threads are gone, so a later post starts new threads and the pool can be
    // used again.
    ending_ = false;
}

DemandPool& upstream_send_pool() {
    static DemandPool pool(kMaxUpstreamSendThreads);
    return pool;
}

StopHold::StopHold(std::chrono::milliseconds limit) {
    auto& holds = stop_holds();
    std::lock_guard lock(holds.mutex);
    // A fresh id per hold lets the destructor erase exactly its own entry, even when two holds
    // share a limit.
    id_ = holds.next_id++;
    holds.limits.emplace(id_, limit);
}

StopHold::~StopHold() {
    auto& holds = stop_holds();
    std::lock_guard lock(holds.mutex);
    holds.limits.erase(id_);
}

boost::asio::awaitable<bool> wait_for_stop_holds(std::chrono::milliseconds limit) {
    const auto start = std::chrono::steady_clock::now();
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    while (true) {
        const auto elapsed = std::chrono::steady_clock::now() - start;
        // Stops polling once the overall limit passes or no hold is still inside its own limit.
        if (elapsed >= limit || !stop_waits_for_a_hold(elapsed)) break;
        timer.expires_after(kCountPollInterval);
        co_await timer.async_wait(boost::asio::use_awaitable);
    }
    // False when holds remain after their limits or after `limit` ran out.
    co_return no_stop_hold();
}

void request_stop() {
    stop_flag().store(true);
    close_listeners_for_stop();
}

bool stop_requested() { return stop_flag().load(); }

namespace {

struct ListenerClosers {
    std::mutex mutex;
    bool closed = false;
    std::uint64_t next_id = 0;
    std::map<std::uint64_t, std::function<void()>> closers;
};

ListenerClosers& listener_closers() {
    static ListenerClosers closers;
    return closers;
}

}  // namespace

ListenerStopClose::ListenerStopClose(std::function<void()> close) {
    auto& all = listener_closers();
    std::lock_guard lock(all.mutex);
    id_ = all.next_id++;
    // After a stop the closer runs at once and is not registered; the destructor's erase of this
    // id then finds nothing.
    if (all.closed) {
        close();
        return;
    }
    all.closers.emplace(id_, std::move(close));
}

ListenerStopClose::~ListenerStopClose() {
    auto& all = listener_closers();
    std::lock_guard lock(all.mutex);
    all.closers.erase(id_);
}

void close_listeners_for_stop() {
    auto& all = listener_closers();
    std::lock_guard lock(all.mutex);
    all.closed = true;
    // Closers run under the registry lock, so a closer must not construct or destroy a
    // ListenerStopClose itself; later calls find the map empty and close nothing twice.
    for (auto& [id, close] : all.closers) close();
    all.closers.clear();
}

bool listeners_closed_for_stop() {
    auto& all = listener_closers();
    std::lock_guard lock(all.mutex);
    return all.closed;
}

std::atomic<int>& blocking_jobs_in_flight() {
    static std::atomic<int> count{0};
    return count;
}

bool wait_for_blocking_jobs(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    // Polls every millisecond; with the count above zero at the deadline it returns false, even
    // for a zero limit.
    while (blocking_jobs_in_flight().load() > 0) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

void wait_for_blocking_jobs() {
    while (blocking_jobs_in_flight().load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

}  // namespace corvane
