// The multi-thread runtime: one io_context run by one thread per CPU the process may use.
#pragma once

#include <memory>
#include <thread>
#include <vector>

#include "platform/memory_return.hpp"

namespace boost::asio {
class io_context;
}

namespace corvane {

class AppRuntime {
public:
    // Starts `threads` workers (0: one per CPU the process may use). Throws
    // std::system_error when a thread cannot be started.
    explicit AppRuntime(unsigned threads = 0);
    AppRuntime(const AppRuntime&) = delete;
    AppRuntime& operator=(const AppRuntime&) = delete;
    // Stops the context, joins the workers and waits for the blocking jobs
    // still in flight (each ends at its own time-out); tasks still alive are
    // abandoned (their frames are destroyed with the context).
    ~AppRuntime();

    boost::asio::io_context& context() { return *context_; }

    // Stops the workers and destroys every task that waits on the context:
    // their listeners and connections close now. A task suspended in a
    // blocking job goes when the job hands its result back (queued until
    // the destructor, which waits for it).
    void abandon_tasks();

private:
    void stop_workers();
    struct Work;
    std::unique_ptr<boost::asio::io_context> context_;
    std::unique_ptr<Work> work_;
    std::vector<std::thread> workers_;
    platform::MemoryReturn memory_return_;
};

}  // namespace corvane
