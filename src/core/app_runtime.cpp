#include "core/app_runtime.hpp"

#include <algorithm>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "common/error.hpp"
#include "core/runtime.hpp"
#include "platform/cpu_count.hpp"

namespace corvane {
namespace {

void run_worker(boost::asio::io_context& ctx) {
    try {
        ctx.run();
    } catch (const std::exception& e) {
        // Every task catches its own failures; an exception here is a bug.
        fatal(fmt::format("Unhandled exception on a runtime worker: {}", e.what()));
    }
}

// An io_context whose pending work can be destroyed before the context goes.
class DroppableContext : public boost::asio::io_context {
public:
    using boost::asio::io_context::io_context;
    void drop_pending() { shutdown(); }
};

}  // namespace

struct AppRuntime::Work {
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard;
};

AppRuntime::AppRuntime(unsigned threads) {
    if (threads == 0) threads = platform::allowed_cpu_count();
    platform::limit_malloc_arenas(threads);
    context_ = std::make_unique<DroppableContext>(static_cast<int>(threads));
    work_ = std::make_unique<Work>(Work{boost::asio::make_work_guard(*context_)});
    try {
        workers_.reserve(threads);
        for (unsigned i = 0; i < threads; ++i) workers_.emplace_back([ctx = context_.get()] { run_worker(*ctx); });
    } catch (...) {
        context_->stop();
        for (auto& t : workers_) t.join();
        throw;
    }
}

void AppRuntime::stop_workers() {
    work_.reset();
    context_->stop();
    for (auto& t : workers_) t.join();
    workers_.clear();
}

void AppRuntime::abandon_tasks() {
    stop_workers();
    // A job that ends from now on leaves its result with the gate, so that
    // nothing is queued while the handlers go.
    completion_gate().abandon(*context_);
    static_cast<DroppableContext&>(*context_).drop_pending();
}

AppRuntime::~AppRuntime() {
    stop_workers();
    // A blocking job still out hands its result back when it ends: the
    // context may go only once none is left.
    wait_for_blocking_jobs();
    completion_gate().forget(*context_);
    context_.reset();
}

}  // namespace corvane
