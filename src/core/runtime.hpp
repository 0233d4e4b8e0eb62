// The pools of blocking threads, the bridge that awaits a job run on another
// thread without holding a runtime worker, and what a stop waits for.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace corvane {

// Where jobs of other threads hand their results back to a runtime. While a
// runtime drops its tasks (AppRuntime::abandon_tasks) nothing may be queued
// on its context; a result that arrives then is kept here instead and goes
// with the runtime.
class CompletionGate {
public:
    // Posts a completion handler to its executor, or keeps it (unrun) for
    // the runtime that is dropping its tasks.
    template <class Handler>
    void hand_back(Handler handler) {
        auto executor = boost::asio::get_associated_executor(handler);
        std::lock_guard lock(mutex_);
        const auto* context = context_of(executor);
        if (!abandoned(context)) {
            boost::asio::post(executor, std::move(handler));
            return;
        }
        kept_.emplace_back(context, [doomed = std::move(handler)]() mutable { (void)doomed; });
    }

    // From now on nothing is queued on `context`.
    void abandon(const boost::asio::execution_context& context);
    // Destroys what was kept for `context` and forgets it (when no job can
    // hand anything to it any more).
    void forget(const boost::asio::execution_context& context);

private:
    template <class Executor>
    static const boost::asio::execution_context* context_of(const Executor& executor) {
        return &boost::asio::query(executor, boost::asio::execution::context);
    }
    [[nodiscard]] bool abandoned(const boost::asio::execution_context* context) const;

    std::mutex mutex_;
    std::vector<const boost::asio::execution_context*> abandoned_;
    std::vector<std::pair<const boost::asio::execution_context*, std::move_only_function<void()>>> kept_;
};

CompletionGate& completion_gate();

// The process's pool of blocking threads (created on first use).
boost::asio::thread_pool& blocking_pool();

// Threads for jobs that wait on a remote peer: a thread is started when a
// job arrives and no thread is free, up to `max_threads` (later jobs wait
// for a free one), so the pool is as large as the most jobs that ran at once.
class DemandPool {
public:
    using Job = std::move_only_function<void()>;
    explicit DemandPool(std::size_t max_threads) : max_threads_(max_threads) {}
    DemandPool(const DemandPool&) = delete;
    DemandPool& operator=(const DemandPool&) = delete;
    ~DemandPool() { join(); }

    void post(Job job);
    // Waits (at most `limit`) until no job waits or runs; true if none does.
    bool wait_idle(std::chrono::milliseconds limit);
    // Lets every job posted so far finish, then ends the threads. Jobs
    // posted later start threads anew.
    void join();

private:
    void work();

    const std::size_t max_threads_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::deque<Job> jobs_;
    std::vector<std::thread> threads_;
    std::size_t free_ = 0;     // threads waiting for a job
    std::size_t running_ = 0;  // jobs being run
    bool ending_ = false;
};

// The relay's upstream sends: each waits on the upstream server up to the
// send time-out at every step, so they get threads of their own and cannot
// take the blocking pool from the logins, the intake and the console.
inline constexpr std::size_t kMaxUpstreamSendThreads = 512;
DemandPool& upstream_send_pool();

// How long a stop lets running deliveries finish (above the upstream send
// time-out of 60 s, below the 180 s that `corvane stop` waits for the end).
inline constexpr std::chrono::seconds kStopDrainLimit{150};

// Held by work that a stop lets finish before the components go, for at
// most `limit` from the stop's start: a relay delivery, from its first
// upstream send to the client's reply; an intake cycle, up to its next safe
// point and its clean-up.
class StopHold {
public:
    explicit StopHold(std::chrono::milliseconds limit = kStopDrainLimit);
    ~StopHold();
    StopHold(const StopHold&) = delete;
    StopHold& operator=(const StopHold&) = delete;

private:
    std::uint64_t id_;
};

// Waits on the caller's executor until no StopHold is held, or every one
// still held is past its own limit, at most `limit`; true if none is held.
boost::asio::awaitable<bool> wait_for_stop_holds(std::chrono::milliseconds limit);

// The start of a stop: from now on stop_requested() is true (work that holds
// a StopHold looks at it to end at its next safe point), and the listeners
// close (close_listeners_for_stop).
void request_stop();
bool stop_requested();

// A stop closes the public listeners at once, before it waits for the work
// in hand, so that no session that starts meanwhile lengthens the wait. An
// accept loop holds a ListenerStopClose while it runs; `close` runs at most
// once, on the stopping thread, and must hand the closing to the loop's own
// executor.
class ListenerStopClose {
public:
    explicit ListenerStopClose(std::function<void()> close);
    ~ListenerStopClose();
    ListenerStopClose(const ListenerStopClose&) = delete;
    ListenerStopClose& operator=(const ListenerStopClose&) = delete;

private:
    std::uint64_t id_;
};

// Closes every listener that holds a ListenerStopClose now, and every one
// that registers later in this process.
void close_listeners_for_stop();
// Whether close_listeners_for_stop has run: an accept that fails then is the
// listener's end, not an error.
bool listeners_closed_for_stop();

// Jobs of blocking_launch (run_blocking_on, the upstream sends) that have not
// fully finished on their pool thread.
// A job hands its result back before it lets go of its copy of the caller's
// executor, so whoever destroys an io_context while jobs may still be out
// waits for this to reach zero first.
std::atomic<int>& blocking_jobs_in_flight();

// Waits (at most `limit`) until no blocking job is in flight; true if none is.
bool wait_for_blocking_jobs(std::chrono::milliseconds limit);
// The same without a limit (every job ends at its own time-out).
void wait_for_blocking_jobs();

// ---- the async bridge ------------------------------------------------------

// A job that runs elsewhere (the blocking pool, the database's worker, an
// upstream send thread) and the coroutine that awaits what it returns: the
// one way work leaves a runtime's threads and comes back. The job's value,
// or what it threw, is kept until the coroutine awaits it; the coroutine
// then resumes on its own executor by way of the completion gate, never on
// the job's thread.
template <class R>
class AwayJob {
public:
    // Calls `launch(run)`, which sees that `run(args...)` is called once, on
    // another thread; `run` calls `job(args...)`. A `run` dropped uncalled
    // drops the coroutine that awaits it, unresumed.
    template <class Launch, class Job>
    static AwayJob start(Launch& launch, Job job) {
        AwayJob away;
        away.state_ = std::make_shared<State>();
        launch(Run<Job>(away.state_, std::move(job)));
        return away;
    }

    // Completes once the job has ended (at once if it has).
    boost::asio::awaitable<void> ended() {
        return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
            [state = state_](auto handler) {
                std::move_only_function<void()> resume = [handler = std::move(handler)]() mutable {
                    completion_gate().hand_back(std::move(handler));
                };
                std::unique_lock lock(state->mutex);
                if (!state->ended) {
                    state->waiting = std::move(resume);
                    return;
                }
                lock.unlock();
                resume();
            },
            boost::asio::use_awaitable);
    }
    // After ended(): what the job returned; what it threw is thrown here.
    R take() {
        if (state_->error) std::rethrow_exception(state_->error);
        if constexpr (!std::is_void_v<R>) return std::move(*state_->value);
    }
    boost::asio::awaitable<R> result() {
        co_await ended();
        co_return take();
    }

private:
    using Value = std::conditional_t<std::is_void_v<R>, bool, R>;
    struct State {
        std::mutex mutex;
        bool ended = false;
        std::move_only_function<void()> waiting;  // hands the awaiting coroutine back
        // Set by the job before `ended`; read by the coroutine after it.
        std::optional<Value> value;
        std::exception_ptr error;

        // The job has ended, or will never run (`ran` false).
        void end(bool ran) {
            std::move_only_function<void()> resume;
            {
                std::lock_guard lock(mutex);
                ended = ran;
                resume = std::move(waiting);
            }
            if (ran && resume) resume();
        }
    };

    template <class Job>
    class Run {
    public:
        Run(std::shared_ptr<State> state, Job job) : state_(std::move(state)), job_(std::move(job)) {}
        Run(Run&&) noexcept = default;
        Run& operator=(Run&&) = delete;
        ~Run() {
            if (state_) state_->end(false);
        }

        template <class... A>
        void operator()(A&&... args) {
            try {
                if constexpr (std::is_void_v<R>) {
                    (*job_)(std::forward<A>(args)...);
                    state_->value.emplace(true);
                } else {
                    state_->value.emplace((*job_)(std::forward<A>(args)...));
                }
            } catch (...) {
                state_->error = std::current_exception();
            }
            job_.reset();  // what it holds goes before the coroutine is handed back
            std::exchange(state_, nullptr)->end(true);
        }

    private:
        std::shared_ptr<State> state_;
        std::optional<Job> job_;
    };

    std::shared_ptr<State> state_;
};

// co_await run_elsewhere<R>(launch, job): AwayJob's start and result in one.
// g++ 12 destroys a temporary of the awaited expression twice when its type
// has a destructor: a job that captures by value anything but plain numbers
// and pointers (a string, a vector) must be a named variable, moved in:
//     auto job = [name](Db& db) -> Result<T> { ... };
//     auto r = co_await db_call(pool, std::move(job));
// The same holds for every helper built on this one (run_blocking,
// db_call, db_batched_call).
template <class R, class Launch, class Job>
boost::asio::awaitable<R> run_elsewhere(Launch launch, Job job) {
    auto away = AwayJob<R>::start(launch, std::move(job));
    co_await away.ended();
    co_return away.take();
}

// The launch (for AwayJob, run_elsewhere) of a job on `pool`, a thread_pool
// or a DemandPool, counted in blocking_jobs_in_flight until it is over.
template <class Pool>
auto blocking_launch(Pool& pool) {
    return [&pool](auto run) {
        blocking_jobs_in_flight().fetch_add(1);
        auto job = [run = std::move(run)]() mutable {
            run();
            blocking_jobs_in_flight().fetch_sub(1);
        };
        if constexpr (std::is_same_v<Pool, DemandPool>)
            pool.post(std::move(job));
        else
            boost::asio::post(pool, std::move(job));
    };
}

// co_await run_blocking_on(pool, [&] { return slow_call(); }): the job runs
// on `pool`; for work that can block for a long time (a stalled peer) and
// must not take the shared pool's threads from everybody else.
template <class F>
auto run_blocking_on(boost::asio::thread_pool& pool, F f) -> boost::asio::awaitable<std::invoke_result_t<F&>> {
    return run_elsewhere<std::invoke_result_t<F&>>(blocking_launch(pool), std::move(f));
}

// co_await run_blocking([&] { return slow_call(); });
template <class F>
auto run_blocking(F f) -> boost::asio::awaitable<std::invoke_result_t<F&>> {
    return run_blocking_on(blocking_pool(), std::move(f));
}

}  // namespace corvane
